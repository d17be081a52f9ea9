#pragma once
// The bench of the barcode and backup panel tests: the browser bench with catalogue rows written by
// the sqlite3 tool (another process, as an outside writer would) and read by the panels after
// Refresh, and the panels' widgets by name.

#include "browser_fixture.h"

#include "qm/app/gui/widget/widget_backup.h"
#include "qm/app/gui/widget/widget_barcodedb.h"

#include <QTableView>

#include <memory>
#include <string>
#include <vector>

namespace qm::test {

// One barcode row; an empty text or a negative number is written as NULL.
struct SeedBarcode {
    std::string info = "ABC123";
    std::string format = "QRCode";
    std::string origin = "PHOTO";
    std::string dateAdded = "2026-01-01 10:00:00";
    s64 photoId = -1;
    bool hidden = false;
    f32 left = 0.25f, top = 0.25f, right = 0.5f, bottom = 0.5f;
};

// One photo row for the backup list.
struct SeedBackupPhoto {
    std::string name = "photo";
    std::string location = "Local Disk";
    std::string backup = "Complete";
    std::string dateAdded = "2026-01-01 10:00:00";
    bool saved = true;
    bool hidden = false;
};

class BarcodePanelTest : public BrowserTest {
protected:
    // The rows written by the sqlite3 tool; their ids in order.
    std::vector<BarcodeId> seedBarcodes(const std::vector<SeedBarcode>& barcodes);
    std::vector<PhotoId> seedBackupPhotos(const std::vector<SeedBackupPhoto>& photos);
    // A photo row named `name` (saved, on the local disk) for a barcode to point at.
    PhotoId seedNamedPhoto(const std::string& name, const std::string& computedName);

    // The panels, shown (outside the windowed tests the barcode panel without its canvas).
    std::unique_ptr<BarcodeDBWidget> makeBarcodePanel();
    std::unique_ptr<BackupWidget> makeBackupPanel();
    // Clicks the panel's Refresh and lets the models read again.
    void refresh(QWidget* panel);

    template <typename T> static T* child(QWidget* panel, const char* name) {
        return panel->findChild<T*>(name);
    }
    static QTableView* table(QWidget* panel) { return child<QTableView>(panel, "table"); }
    // The texts of the table's column in row order.
    static QStringList columnTexts(QWidget* panel, int column);
    // Selects exactly the barcode's row as a user would; false when it is not shown.
    static bool selectBarcode(QWidget* panel, BarcodeId barcodeId);
    // Triggers the entry with the text in the button's menu; false when there is none.
    static bool triggerEntry(QWidget* panel, const char* button, const QString& entry);
};

} // namespace qm::test
