// One shot of every camera through the command, end to end: three simulated cameras on the real
// camera thread, each photo downloaded into the download folder byte for byte and recorded as saved.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/core/config.h"
#include "qm/schema/schema_context.h"
#include "support/childprocess.h"
#include "support/configset.h"
#include "support/gui/dialog_bench.h"

#include <gmock/gmock.h>

#include <QDir>
#include <QStringList>

#include <filesystem>
#include <string>
#include <vector>

namespace qm::test {

namespace {

class CameraShotTest : public DialogBench {
protected:
    // The settings go in after the base SetUp and come out before the base TearDown, in reverse
    // order: the device count returns to 0 before the photo folder is cleared.
    void SetUp() override {
        DialogBench::SetUp();
        set_config("qmcamera.test_photo_path", m_sources);
        set_config("qmcamera.num_test_devices", "3");
    }
    void TearDown() override {
        set_config("qmcamera.num_test_devices", "0");
        set_config("qmcamera.test_photo_path", "");
        DialogBench::TearDown();
    }

    const std::string m_sources = QM_TEST_DATA "/../../resources/demo-photos";
};

} // namespace

TEST_F(CameraShotTest, ShootingEveryCameraSavesEachPhotoAsTheCameraHoldsIt) {
    const std::string downloads = m_home.home() + "/shots";
    Options& options = AppContext().options();
    folder_set(options.photoPath, downloads.c_str());
    options.apply();

    // Each comparison adds 0 or 1, so the sum counts the ready cameras. It has to reach the 3 set
    // in SetUp before the shot, so that every simulated camera can take part.
    ASSERT_TRUE(tickUntil([] {
        int ready = 0;
        for (const auto& [id, status] : SchemaContext().findCameraIdsWithStatus())
            ready += status == CAMERASTATUS_Ready;
        return ready == 3;
    })) << "the simulated cameras did not become ready";

    Actions actions;
    // Calling front() needs a non-empty list, which the wait above has ensured.
    actions.selectAllCameras(SchemaContext().findCameraIdsWithStatus().front().first);
    actions.cameraShoot();
    ASSERT_TRUE(tickUntil([&] {
        return sqlite3Query("SELECT COUNT(*) FROM photos WHERE is_saved = 1;") == "3\n";
    })) << sqlite3Query("SELECT id, location, is_saved, filename FROM photos;");

    // Three rows from 3 cameras with 3 file names: one camera shooting twice would give 3|2|3, and
    // two photos sharing a file 3|3|2.
    EXPECT_EQ(
        sqlite3Query("SELECT COUNT(*), COUNT(DISTINCT camera_id), COUNT(DISTINCT filename) FROM photos;"),
        "3|3|3\n");
    EXPECT_EQ(sqlite3Query("SELECT DISTINCT location FROM photos;"), "Local Disk\n");
    std::vector<std::string> sources;
    for (const auto& entry : std::filesystem::directory_iterator(m_sources))
        sources.push_back(entry.path().string());
    // The query output ends in a newline, so without SkipEmptyParts three names would split into
    // four parts and the size check would fail.
    const QStringList files = QString::fromStdString(sqlite3Query("SELECT filename FROM photos ORDER BY id;"))
                                  .split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(files.size(), 3);
    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        EXPECT_TRUE(file.startsWith(QString::fromStdString(downloads + "/")))
            << "saved in the download folder";
        // The camera's file for a photo is one of the folder's files: the saved file equals one of them.
        int equal = 0;
        // cmp exits with 0 only when the bytes are the same. A sum of 0 means no source matches
        // the saved photo; the expected 1 also relies on the source files differing from one
        // another.
        for (const std::string& source : sources)
            equal += run_child({"cmp", "-s", source, file.toStdString()}).status == 0;
        EXPECT_EQ(equal, 1);
    }
}

} // namespace qm::test
