#pragma once
// The bench of the photo browser panel tests: the browser bench with photo rows written through the
// test thread's catalogue connection and delivered by a tick, and the panel's widgets by name.

#include "browser_fixture.h"

#include "qm/app/gui/widget/widget_photodb.h"

#include <QTableView>

#include <memory>
#include <string>

namespace qm::test {

// One photo row to seed; empty texts and negative numbers are written as NULL.
struct SeedPhoto {
    std::string name{};
    std::string computedName = "computed";
    std::string location = "Local Disk";
    std::string format = "JPEG";
    std::string sessionName{};
    std::string dateAdded = "2026-01-01 10:00:00";
    std::string filename{};
    std::string shutter = "1/125";
    std::string aperture = "8";
    std::string iso = "100";
    std::string focal = "50";
    int width = 6000;
    int height = 4000;
    int rating = 0;
    int batch = 1;
    int session = 1;
    s64 bytes = 1024;
    s64 cameraId = -1;
    s64 nodeId = -1;
    bool hidden = false;
};

class PhotoPanelTest : public BrowserTest {
protected:
    // Writes the row (one transaction) and ticks so that the models see it; its id.
    PhotoId seedPhoto(const SeedPhoto& photo);
    // The panel, shown (outside the windowed tests without its canvas).
    std::unique_ptr<PhotoDBWidget> makePanel();

    template <typename T> static T* child(QWidget* panel, const char* name) {
        return panel->findChild<T*>(name);
    }
    static QTableView* table(QWidget* panel) { return child<QTableView>(panel, "table"); }
    // The table's row that shows the photo; -1 when it does not.
    static int rowOf(QWidget* panel, PhotoId photoId);
    // Selects exactly these photos' rows (in this order) as a user would with Ctrl-clicks.
    static void selectPhotos(QWidget* panel, const std::vector<PhotoId>& photos);
};

} // namespace qm::test
