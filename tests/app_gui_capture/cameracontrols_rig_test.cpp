// The camera controls panel driving three simulated cameras through the real camera thread: connect,
// disconnect, storage and shots, each from the panel's own widgets.

#include "cameracontrols_fixture.h"

#include "qm/schema/schema_context.h"

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>

#include <string>
#include <vector>

namespace qm::test {
namespace {

using CameraControlsRigTest = CameraControlsTest;

std::string trimmed(std::string text) {
    return text.substr(0, text.find_last_not_of('\n') + 1);
}

TEST_F(CameraControlsRigTest, ThreeSimulatedCamerasAreDrivenFromThePanel) {
    const std::vector<CameraId> cameras = startRig(3);
    ASSERT_EQ(cameras.size(), 3u);
    CameraControls panel;
    panel.show();
    tick();
    const CameraId shown = panel.shownCamera();
    ASSERT_TRUE(shown.isValid());
    const std::string id = std::to_string(shown.value);
    QComboBox* storage = combo(panel, CAMERAPROPERTYTYPE_Storage);
    // The simulated cameras offer the four storage modes and nothing else.
    EXPECT_EQ(items(storage), (QStringList{"Card", "Disk", "Both", "JPEG"}));
    EXPECT_TRUE(storage->isEnabled());
    EXPECT_EQ(combo(panel, CAMERAPROPERTYTYPE_Aperture)->count(), 0);

    // Storage "Card": the camera reports it and the row follows after the ticks.
    ASSERT_TRUE(pickInList(storage, "Card"));
    EXPECT_TRUE(tickUntil([&] {
        return trimmed(sqlite3Query("SELECT value FROM camera_properties WHERE camera_id = " + id +
                                    " AND property_type = 'Storage';")) == "Card" &&
               storage->currentText() == "Card";
    })) << "storage "
        << storage->currentText().toStdString();

    // Disconnect from the panel: the camera is Disconnected and every row empty and disabled.
    auto* connect = child<QPushButton>(panel, "buttonConnect");
    auto* disconnect = child<QPushButton>(panel, "buttonDisconnect");
    ASSERT_TRUE(disconnect->isEnabled());
    disconnect->click();
    ASSERT_TRUE(waitForStatus(shown, CAMERASTATUS_Disconnected));
    tick();
    for (int row = 0; row < CAMERAPROPERTYTYPE_Count; ++row) {
        EXPECT_EQ(combo(panel, CameraPropertyType(row))->count(), 0) << k_comboNames[row];
        EXPECT_FALSE(combo(panel, CameraPropertyType(row))->isEnabled()) << k_comboNames[row];
    }
    EXPECT_TRUE(connect->isEnabled());
    EXPECT_FALSE(child<QPushButton>(panel, "buttonShoot")->isEnabled());

    // Connect again: the rows are filled from the camera once more.
    connect->click();
    ASSERT_TRUE(waitForStatus(shown, CAMERASTATUS_Ready));
    const auto storedStorage = [&] {
        return QString::fromStdString(
            trimmed(sqlite3Query("SELECT value FROM camera_properties WHERE camera_id = " + id +
                                 " AND property_type = 'Storage';")));
    };
    EXPECT_TRUE(tickUntil([&] { return storage->count() == 4 && storage->currentText() == storedStorage(); }))
        << "items " << storage->count() << ", shown " << storage->currentText().toStdString() << ", stored "
        << storedStorage().toStdString();
    EXPECT_TRUE(storage->isEnabled());

    // Shoot with Multiple: every camera's photo is saved.
    child<QRadioButton>(panel, "radioMultipleCameras")->click();
    child<QPushButton>(panel, "buttonShoot")->click();
    std::vector<std::string> files;
    const bool saved = tickUntil([&] {
        files.clear();
        SchemaContext schema;
        for (const auto& [photoId, location] : schema.findPhotoIdsWithLocation()) {
            (void)location;
            const PhotoRecord photo = schema.getPhoto(photoId);
            if (photo.is_saved) files.push_back(string_cstr(photo.filename));
        }
        return files.size() >= 3;
    });
    ASSERT_TRUE(saved) << files.size() << " photos saved";
    EXPECT_EQ(trimmed(sqlite3Query("SELECT count(DISTINCT camera_id) FROM photos WHERE is_saved = 1;")), "3");
    for (const std::string& file : files)
        EXPECT_TRUE(QFileInfo(QString::fromStdString(file)).size() > 0) << file;
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

TEST_F(CameraControlsRigTest, ACameraThatTurnsUpWhileThePanelIsOpenFillsItsRows) {
    CameraControls panel;
    panel.show();
    const std::vector<CameraId> cameras = startRig(1);
    ASSERT_EQ(cameras.size(), 1u);
    QComboBox* storage = combo(panel, CAMERAPROPERTYTYPE_Storage);
    // The form's own four items are "Disk", "Card", "Both", "JPEG"; the camera offers "Card" first.
    EXPECT_TRUE(tickUntil(
        [&] {
            return panel.shownCamera() == cameras[0] &&
                   panel.row(CAMERAPROPERTYTYPE_Storage).propertyId.isValid() &&
                   items(storage) == QStringList({"Card", "Disk", "Both", "JPEG"});
        },
        10))
        << "shown " << panel.shownCamera().value << ", storage " << items(storage).join(",").toStdString();
    EXPECT_TRUE(storage->isEnabled());
}

} // namespace
} // namespace qm::test
