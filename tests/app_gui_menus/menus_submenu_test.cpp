// The sub-menus and the entries that reach outside their panel: orientations, presets (sorted,
// rebuilt when the store changes, applied to the menu's cameras), ratings, network modes, the camera
// controls' camera and the camera's latest photo; and the entries that follow state which arrives
// while the same record stays selected (a first preset, a first photo, a node becoming a network
// node).

#include "menus_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_presets.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/core/string.h"

#include <QMenu>
#include <QSignalSpy>

#include <gmock/gmock.h>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Drives the menus' sub-menus through their QActions, as a user's click would. The tests put rows
// in the database or a preset in the store, build a menu over an Actions object of its own, select
// a record through the menu's setter and trigger an entry. The outcome is then read from the
// database, the Actions, a signal spy or the recorded requests. Where state changes under a
// selected record, updateForSelection() has to run before the entries are read again. sub_texts
// gives an empty list for an absent sub-menu as well as for an empty one.
QStringList sub_texts(const QMenu& menu, const QString& subMenu) {
    QAction* holder = entry(menu, subMenu);
    return holder != nullptr && holder->menu() != nullptr ? entry_texts(*holder->menu()) : QStringList();
}

// Adds the preset through the application's store instead of by SQL, so that the store itself
// changes and the menu has a change to follow. ISO is the one setting it carries.
void save_preset(const char* name, const char* iso) {
    CameraPreset preset;
    preset.name = String(name);
    preset.settings[PRESETSETTING_ISO] = String(iso);
    AppContext().presets().add(preset);
}

// Camera 22 is never given to the menu. Its orientation is read after every trigger, so an entry
// that wrote to more cameras than the menu's own would fail here.
TEST_F(MenusTest, OrientationEntriesStoreTheirOrientationForTheMenusCamera) {
    sqlite3Script(cameraRow(21, "Ready") + cameraRow(22, "Ready"));
    Actions actions;
    CameraMenu menu(&actions, nullptr);
    // The texts are read before a camera is set: the list of orientations does not depend on the
    // selection.
    EXPECT_THAT(sub_texts(menu, "Set Orientation"),
                ElementsAre("None", "Rotate90", "Rotate180", "Rotate270"));
    menu.setCamera(CameraId(21));
    // "None" comes last because an untouched camera reads "None" too, as camera 22 shows. Here it
    // has to replace the stored "Rotate180"; in first place it would pass without a write.
    for (const char* text : {"Rotate90", "Rotate270", "Rotate180", "None"}) {
        SCOPED_TRACE(text);
        QAction* action = sub_entry(menu, "Set Orientation", text);
        ASSERT_NE(action, nullptr);
        action->trigger();
        EXPECT_EQ(sqlite3Query("SELECT orientation FROM camera_metadata WHERE camera_id = 21;"),
                  std::string(text) + "\n");
        EXPECT_EQ(sqlite3Query("SELECT orientation FROM camera_metadata WHERE camera_id = 22;"), "None\n");
    }
    // The values behind the texts, as the camera commands take them.
    std::vector<int> values;
    for (const QAction* action : entry(menu, "Set Orientation")->menu()->actions())
        values.push_back(int(action->data().value<Orientation>()));
    // In menu order None, Rotate90, Rotate180, Rotate270 carry 0, 3, 2, 1. The value behind
    // Rotate90 is 3 and behind Rotate270 is 1, so an entry's position cannot stand in for its
    // value.
    EXPECT_THAT(values, ElementsAre(0, 3, 2, 1));
}

TEST_F(MenusTest, PresetsAreListedByNameAndFollowTheStoreWhileTheCameraStaysSelected) {
    sqlite3Script(cameraRow(23, "Ready"));
    Actions actions;
    CameraMenu menu(&actions, nullptr);
    menu.setCamera(CameraId(23));
    EXPECT_FALSE(entry(menu, "Apply Preset")->isEnabled());
    EXPECT_THAT(sub_texts(menu, "Apply Preset"), IsEmpty());

    // The first preset: the menu opened before its change notice arrived still lists it after.
    save_preset("b", "100");
    // This call falls between the change and the tick() that delivers its notice. The call after
    // tick() must still bring the list up to date, whatever this one did.
    menu.updateForSelection();
    tick();
    menu.updateForSelection();
    EXPECT_THAT(sub_texts(menu, "Apply Preset"), ElementsAre("b"));
    EXPECT_TRUE(entry(menu, "Apply Preset")->isEnabled()) << "the same camera, now with a preset";

    save_preset("A", "200");
    save_preset("a", "400");
    tick();
    menu.updateForSelection();
    // Saved in the order b, A, a and listed as A, a, b, so the menu sorts by name. Names that
    // differ in case alone stay two entries.
    EXPECT_THAT(sub_texts(menu, "Apply Preset"), ElementsAre("A", "a", "b"));

    for (const char* name : {"a", "A", "b"})
        AppContext().presets().remove(String(name));
    tick();
    menu.updateForSelection();
    EXPECT_THAT(sub_texts(menu, "Apply Preset"), IsEmpty());
    EXPECT_FALSE(entry(menu, "Apply Preset")->isEnabled());
}

TEST_F(MenusTest, APresetEntryAppliesThePresetToTheMenusCameraOnly) {
    recordRequests();
    sqlite3Script(cameraRow(24, "Ready", false, localNode()) + cameraRow(25, "Ready", false, localNode()) +
                  "INSERT INTO camera_presets (id, name) VALUES (9, 'Portrait');"
                  "INSERT INTO camera_preset_settings (preset_id, setting_name, setting_value) VALUES"
                  " (9, 'iso', '800');");
    // The application's camera is 25 while the menu holds 24, so a request built from the wrong
    // selection would carry the wrong key.
    gui().actions()->selectCamera(CameraId(25));
    Actions actions;
    CameraMenu menu(&actions, nullptr);
    menu.setCamera(CameraId(24));
    QAction* portrait = sub_entry(menu, "Apply Preset", "Portrait");
    ASSERT_NE(portrait, nullptr);
    // The result is dropped on purpose: requests from the set-up must not count towards the single
    // one expected from the trigger. One setting for one camera makes one request.
    sentRequests();
    portrait->trigger();
    const std::vector<RequestRecorder::Request> requests = sentRequests();
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].name, "SetProperty");
    EXPECT_THAT(requests[0].json, HasSubstr("\"CameraKey\":\"Nikon|D7000|24\""));
    EXPECT_THAT(requests[0].json, HasSubstr("\"800\""));
}

TEST_F(MenusTest, RatingEntriesSetZeroToFiveStarsAndNeedAPhoto) {
    sqlite3Script(photoRow(31, 7, "Local Disk", true, true, false, "None", localNode()) +
                  "UPDATE photos SET rating = 3 WHERE id = 31;");
    Actions actions;
    PhotoMenu menu(&actions, nullptr);
    QAction* rating = entry(menu, "Set Rating");
    ASSERT_NE(rating, nullptr);
    EXPECT_THAT(entry_texts(*rating->menu()), ElementsAre("Clear", "1", "2", "3", "4", "5"));
    // The entry and the sub-menu it opens are two objects with their own enabled state, so both
    // are checked, with and without a photo.
    EXPECT_FALSE(rating->menu()->isEnabled());
    EXPECT_FALSE(rating->isEnabled());

    menu.setPhoto(PhotoId(31));
    EXPECT_TRUE(rating->menu()->isEnabled());
    EXPECT_TRUE(rating->isEnabled());
    // The row starts at 3 and no rating follows itself: 3, 0, 5, 1, 4, 2, 3, 0. Each trigger
    // therefore has to change the stored value, and "Clear" is stored as 0.
    for (const char* text : {"Clear", "5", "1", "4", "2", "3", "Clear"}) {
        SCOPED_TRACE(text);
        sub_entry(menu, "Set Rating", text)->trigger();
        const std::string stars = std::string(text) == "Clear" ? "0" : text;
        EXPECT_EQ(sqlite3Query("SELECT rating FROM photos WHERE id = 31;"), stars + "\n");
    }

    menu.setPhoto(PhotoId());
    EXPECT_FALSE(rating->menu()->isEnabled());
    EXPECT_FALSE(rating->isEnabled());
}

TEST_F(MenusTest, NetworkModeEntriesSetTheModeOfTheMenusNode) {
    const s64 local = localNode();
    Actions actions;
    NodeMenu menu(&actions, nullptr);
    EXPECT_THAT(sub_texts(menu, "Set Network Mode"), ElementsAre("P2P", "Master", "Slave"));
    menu.setNode(NodeId(local));
    // Each mode differs from the one before it, so the second and third triggers must overwrite a
    // stored mode. The column holds the same text as the entry.
    for (const char* mode : {"Master", "Slave", "P2P"}) {
        SCOPED_TRACE(mode);
        sub_entry(menu, "Set Network Mode", mode)->trigger();
        EXPECT_EQ(sqlite3Query("SELECT network_mode FROM nodes WHERE id = " + std::to_string(local) + ";"),
                  std::string(mode) + "\n");
    }
}

TEST_F(MenusTest, SelectInCameraControlsMovesTheApplicationsCameraNotThePanels) {
    sqlite3Script(cameraRow(26, "Ready") + cameraRow(27, "Disconnected"));
    Actions& application = *gui().actions();
    application.selectCamera(CameraId(26));
    Actions actions;
    CameraMenu menu(&actions, nullptr);
    // Camera 27 is disconnected, yet the entry must be enabled: selecting a camera for the
    // controls does not need it to be ready.
    menu.setCamera(CameraId(27));
    QAction* select = entry(menu, "Select in Camera Controls");
    ASSERT_TRUE(select->isEnabled());
    select->trigger();
    // The application moves from 26 to 27, while the menu's own Actions must still hold 27 as a
    // single selection.
    EXPECT_EQ(application.cameraId(), CameraId(27));
    EXPECT_EQ(actions.cameraId(), CameraId(27));
    EXPECT_EQ(actions.cameraSelection().mode, CAMERASELECTION_Single);
}

TEST_F(MenusTest, ViewLatestPhotoShowsTheCamerasNewestPhotoOnceItHasOne) {
    sqlite3Script(cameraRow(28, "Ready") + cameraRow(29, "Ready") +
                  photoRow(41, 29, "Local Disk", true, true, false));
    Actions actions;
    CameraMenu menu(&actions, nullptr);
    QSignalSpy views(&actions, &Actions::viewPhoto);
    menu.setCamera(CameraId(28));
    QAction* latest = entry(menu, "View Latest Photo");
    EXPECT_FALSE(latest->isEnabled());
    // Called directly, past the disabled entry: without a photo the method itself must neither
    // emit viewPhoto nor select anything. Photo 41 belongs to camera 29 and must not be picked up.
    menu.viewLatestPhoto();
    EXPECT_EQ(views.count(), 0);
    EXPECT_EQ(actions.photoSelection().mode, PHOTOSELECTION_None);

    // Photos arrive while the camera stays selected.
    sqlite3Script(photoRow(42, 28, "Local Disk", true, true, false) +
                  photoRow(44, 28, "Local Disk", true, true, false) +
                  photoRow(43, 29, "Local Disk", true, true, false));
    menu.updateForSelection();
    ASSERT_TRUE(latest->isEnabled());
    latest->trigger();
    ASSERT_EQ(views.count(), 1);
    // Camera 28 has photos 42 and 44. Photo 43 was inserted last but belongs to camera 29, so the
    // last row of the table would be the wrong answer.
    EXPECT_EQ(views.at(0).at(0).value<PhotoId>(), PhotoId(44));
    EXPECT_EQ(actions.photoId(), PhotoId(44));
    EXPECT_EQ(actions.cameraId(), CameraId(28));
}

TEST_F(MenusTest, NodeEntriesFollowTheNodeBecomingANetworkNodeWhileSelected) {
    sqlite3Script("INSERT INTO nodes (id, address, is_network) VALUES (51, '10.0.0.51', 0);");
    Actions actions;
    NodeMenu menu(&actions, nullptr);
    menu.setNode(NodeId(51));
    EXPECT_EQ(enabled_entries(menu), QStringList({"Rename", "Clean", "Set Network Mode"}));
    sqlite3Script("UPDATE nodes SET is_network = 1 WHERE id = 51;");
    menu.updateForSelection();
    EXPECT_EQ(enabled_entries(menu), kNodeEntries);
    sqlite3Script("UPDATE nodes SET is_network = 0 WHERE id = 51;");
    // Sets the id that is already selected. The menu has to read the node again and not skip the
    // call as no change, or the entries of a network node would remain.
    menu.setNode(NodeId(51));
    EXPECT_EQ(enabled_entries(menu), QStringList({"Rename", "Clean", "Set Network Mode"}));
}

TEST_F(MenusTest, HidingTheSelectedBarcodeSwapsHideAndUnhide) {
    sqlite3Script("INSERT INTO barcodes (id, uuid, info) VALUES (52, 'b52', 'X');");
    Actions actions;
    BarcodeMenu menu(&actions, nullptr);
    menu.setBarcode(BarcodeId(52));
    entry(menu, "Hide")->trigger();
    // The trigger changes the stored barcode, and the entries are read after a refresh with the
    // same barcode still selected.
    menu.updateForSelection();
    EXPECT_FALSE(entry(menu, "Hide")->isEnabled());
    EXPECT_TRUE(entry(menu, "Unhide")->isEnabled());
    entry(menu, "Unhide")->trigger();
    menu.updateForSelection();
    EXPECT_TRUE(entry(menu, "Hide")->isEnabled());
    EXPECT_FALSE(entry(menu, "Unhide")->isEnabled());
}

} // namespace
} // namespace qm::test
