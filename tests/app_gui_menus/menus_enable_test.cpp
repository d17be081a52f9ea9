// Which entries each context menu enables, from catalogue rows written by the sqlite3 tool: the
// camera menu by the camera's status, mirror lock-up, stored presets and photos; the photo menu by
// where the photo is, whether it is saved here, an image, hidden and backed up; the node menu by
// whether the node is a network node; the barcode menu by whether it is hidden and its photo can be
// shown. Each table runs on a new menu per case and, where the rows can stand side by side, on one
// menu through all cases in turn, so what an earlier selection left never shows.

#include "menus_fixture.h"

#include "qm/app/gui/gui_actions.h"
#include "qm/core/string.h"

#include <QMenu>

#include <gmock/gmock.h>

namespace qm::test {
namespace {

// How a case selects its camera. Single goes through the menu's own setCamera; the others change
// the selection in Actions and then have the menu update itself from it.
enum class Pick { Single, Group, Multiple, All };

const char* pick_name(Pick pick) {
    switch (pick) {
    case Pick::Single:
        return "single";
    case Pick::Group:
        return "group";
    case Pick::Multiple:
        return "several";
    case Pick::All:
        return "all";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point here when one is added.
    return "?";
}

TEST_F(MenusTest, CameraMenuEnablesEntriesByStatusSelectionPresetsAndPhotos) {
    // The lists are compared as string lists, where order counts, so each expected list must name
    // its entries in the order of the menu.
    const QStringList& all = kCameraEntries;
    // What stays enabled for a single camera that is lost, absent or without a row. Connect is not
    // among them, which sets these cases apart from a disconnected camera.
    const QStringList absent = {"Rename", "Set Group", "Set Trigger Index", "Set Orientation",
                                "Select in Camera Controls"};
    struct Case {
        const char* name;
        Pick pick;
        const char* status; // null: no catalogue row for the camera
        bool mirrorLockup;
        bool presets;
        bool photo;
        QStringList enabled;
    };
    // For one camera the status decides most entries. For a group, several or all cameras it does
    // not: Connect is on around a Ready camera too, and only the rename entries are off for being
    // about one camera. Mirror lock-up turns Shoot off in both kinds, as the Ready camera among
    // several shows. Apply Preset also needs a stored preset, and View Latest Photo follows the
    // photo column in every case.
    const Case cases[] = {
        {"ready", Pick::Single, "Ready", false, true, true, all_but(all, {"Connect"})},
        {"busy with mirror lock-up, nothing stored", Pick::Single, "Busy", true, false, false,
         all_but(all, {"Shoot", "Connect", "Apply Preset", "View Latest Photo"})},
        {"error", Pick::Single, "Error", false, true, false, all_but(all, {"Connect", "View Latest Photo"})},
        {"disconnected",
         Pick::Single,
         "Disconnected",
         false,
         true,
         true,
         {"Connect", "Rename", "Rename Node", "Set Group", "Set Trigger Index", "Set Orientation",
          "Select in Camera Controls", "View Latest Photo"}},
        {"lost", Pick::Single, "Lost", false, true, false, absent},
        {"absent with a photo", Pick::Single, "Absent", false, true, true,
         absent + QStringList{"View Latest Photo"}},
        {"no row, photos of its id", Pick::Single, nullptr, false, true, true,
         absent + QStringList{"View Latest Photo"}},
        {"group around a disconnected camera", Pick::Group, "Disconnected", false, true, false,
         all_but(all, {"Rename", "Rename Node", "View Latest Photo"})},
        {"several around a camera with mirror lock-up", Pick::Multiple, "Ready", true, false, true,
         all_but(all, {"Shoot", "Rename", "Rename Node", "Apply Preset"})},
        {"all around an absent camera", Pick::All, "Absent", false, true, true,
         all_but(all, {"Rename", "Rename Node"})},
    };
    s64 id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " (" + pick_name(c.pick) + ")");
        // Each case has a camera of its own, from 101 on, so rows left by earlier cases do no
        // harm.
        ++id;
        // Presets belong to no camera, so the table is emptied for each case. Otherwise the preset
        // of the first case would still be there for the second, which expects none.
        std::string sql = "DELETE FROM camera_presets;";
        if (c.status != nullptr) sql += cameraRow(id, c.status, c.mirrorLockup);
        if (c.presets) sql += "INSERT INTO camera_presets (name) VALUES ('Studio');";
        // The photo's id is derived from the camera's, such as photo 1101 for camera 101, so it is
        // unique for each case.
        if (c.photo) sql += photoRow(1000 + id, id, "Local Disk", true, true, false);
        sqlite3Script(sql);

        Actions actions;
        CameraMenu menu(&actions, nullptr);
        EXPECT_EQ(entry_texts(menu), all);
        EXPECT_THAT(enabled_entries(menu), ::testing::IsEmpty()) << "before the first update";
        // The second row, 999, gives the several-cameras case its other camera. The case ids stay
        // far below it, so the two never meet.
        auto table = id_table<SCHEMATABLE_cameras>({id, 999});
        switch (c.pick) {
        case Pick::Single:
            menu.setCamera(CameraId(id));
            break;
        case Pick::Group:
            // The case's camera is named along with the group, so the menu is opened around that
            // camera. The assert after the switch relies on it.
            actions.selectCameraGroup(String("A"), CameraId(id));
            menu.updateForSelection();
            break;
        case Pick::Multiple:
            actions.selectCameraList({table->index(0, 0), table->index(1, 0)});
            menu.updateForSelection();
            // Makes sure that the two cells really gave a multiple selection. Taken as a single
            // one, the case would test another rule.
            ASSERT_EQ(actions.cameraSelection().mode, CAMERASELECTION_Multiple);
            break;
        case Pick::All:
            actions.selectAllCameras(CameraId(id));
            menu.updateForSelection();
            break;
        }
        // Every way of selecting must end on the case's camera. If it did not, the comparison
        // below would be about some other row.
        ASSERT_EQ(actions.cameraId(), CameraId(id));
        EXPECT_EQ(enabled_entries(menu), c.enabled);
        // Entries that do not apply are greyed out and stay visible, so the hidden list is empty
        // in every case.
        EXPECT_THAT(hidden_entries(menu), ::testing::IsEmpty());
    }
}

// One photo and the entries expected for it. When row is false nothing is written to the
// catalogue, and the columns above it have no effect.
struct PhotoCase {
    const char* name;
    const char* location;
    bool saved;
    bool image;
    bool hidden;
    const char* backup;
    bool row;
    QStringList enabled;
};

TEST_F(MenusTest, PhotoMenuEnablesEntriesByLocationSavedImageHiddenAndBackup) {
    const QStringList& all = kPhotoEntries;
    // The full set for an image saved on this machine. Other local cases are this list without
    // Backup, or differ by what a video or an unsaved file cannot offer.
    const QStringList localImage = {"Reshoot with same name", "View",   "Rename",         "Recompute name",
                                    "Scan for barcode",       "Hide",   "Set Rating",     "Delete",
                                    "Delete and Rollback",    "Backup", "Open in editor", "Browse to folder"};
    const QStringList onCamera = {
        "Download", "Reshoot with same name", "Rename", "Recompute name", "Hide", "Set Rating",
        "Delete",   "Delete and Rollback"};
    // Backup is on for None and Failed, so a failed one can be repeated, and off for Complete,
    // Pending and In Progress. A local photo that is not saved here gains Transfer and loses the
    // entries that need the file, such as View and Browse to folder. A photo without a row gets
    // the same entries as an image on the camera.
    const PhotoCase cases[] = {
        {"local saved image", "Local Disk", true, true, false, "None", true, localImage},
        {"local saved video",
         "Local Disk",
         true,
         false,
         false,
         "None",
         true,
         {"Rename", "Recompute name", "Hide", "Set Rating", "Delete", "Delete and Rollback", "Backup",
          "Open in editor", "Browse to folder"}},
        {"local image of another node",
         "Local Disk",
         false,
         true,
         false,
         "None",
         true,
         {"Transfer", "Reshoot with same name", "Rename", "Recompute name", "Hide", "Set Rating", "Delete",
          "Delete and Rollback", "Backup"}},
        {"backed up", "Local Disk", true, true, false, "Complete", true, all_but(localImage, {"Backup"})},
        {"backup pending", "Local Disk", true, true, false, "Pending", true, all_but(localImage, {"Backup"})},
        {"backup in progress", "Local Disk", true, true, false, "In Progress", true,
         all_but(localImage, {"Backup"})},
        {"backup failed", "Local Disk", true, true, false, "Failed", true, localImage},
        // A photo still on the camera may be deleted as well as deleted with a rollback.
        {"image on the camera", "Camera", false, true, false, "None", true, onCamera},
        {"hidden video on the camera",
         "Camera",
         false,
         false,
         true,
         "None",
         true,
         {"Download", "Rename", "Recompute name", "Unhide", "Set Rating", "Delete", "Delete and Rollback"}},
        {"hidden deleted photo", "Deleted", false, true, true, "None", true, {"Unhide", "Set Rating"}},
        {"orphaned photo", "Orphaned", true, true, false, "None", true, {"Hide", "Set Rating"}},
        {"no row", "Camera", false, true, false, "None", false, onCamera},
    };
    std::string sql;
    s64 id = 200;
    for (const PhotoCase& c : cases) {
        // The id advances for a case without a row too. The loop below counts again from 200, and
        // both must arrive at the same number: the first case is 201 and the one without a row
        // 212.
        ++id;
        if (c.row) sql += photoRow(id, 7, c.location, c.saved, c.image, c.hidden, c.backup);
    }
    // All rows can go in at once, because no photo case depends on what another one stores.
    sqlite3Script(sql);

    Actions shared;
    PhotoMenu oneMenu(&shared, nullptr);
    // The first pass uses a new menu for each case, the second takes one menu through them all. A
    // failure in the second pass alone means that an entry kept its state from the case before.
    for (const bool fresh : {true, false}) {
        id = 200;
        for (const PhotoCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fresh ? " (new menu)" : " (one menu)"));
            ++id;
            // Declared before the menu that is given its address, so it is destroyed after it.
            // Both are built in either pass, but used only in the first.
            Actions own;
            PhotoMenu freshMenu(&own, nullptr);
            PhotoMenu& menu = fresh ? freshMenu : oneMenu;
            EXPECT_EQ(entry_texts(menu), all);
            menu.setPhoto(PhotoId(id));
            EXPECT_EQ(enabled_entries(menu), c.enabled);
            EXPECT_THAT(hidden_entries(menu), ::testing::IsEmpty());
            QAction* rating = entry(menu, "Set Rating");
            ASSERT_NE(rating, nullptr);
            // The sub-menu is a widget with an enabled state of its own, apart from its entry's.
            // It can be checked in every case because Set Rating is in every expected list.
            EXPECT_TRUE(rating->menu()->isEnabled()) << "the rating sub-menu itself";
        }
    }

    // Several photos: the views of one photo are off, hiding and showing both on.
    Actions actions;
    PhotoMenu menu(&actions, nullptr);
    // 210 is the hidden deleted photo and 201 the saved local image from the table above. Entries
    // that either of them lacks on its own, such as Download, are on for the two together.
    auto table = id_table<SCHEMATABLE_photos>({210, 201});
    menu.setPhotoSelection(row_cells(*table, {0, 1}), QItemSelection());
    ASSERT_EQ(actions.photoSelection().mode, PHOTOSELECTION_Multiple);
    EXPECT_EQ(enabled_entries(menu), all_but(all, {"View", "Rename", "Open in editor", "Browse to folder"}));
}

TEST_F(MenusTest, NodeMenuEnablesEntriesByNetworkNodeAndSelection) {
    sqlite3Script(
        "INSERT INTO nodes (id, address, is_network) VALUES (301, '10.0.0.1', 1), (302, '10.0.0.2', 0);");
    const QStringList& all = kNodeEntries;
    const QStringList local = {"Rename", "Clean", "Set Network Mode"};
    struct Case {
        const char* name;
        // An initializer_list does not own its elements. They live as long as the table whose
        // initializer they are written in, so a case must not be kept beyond it.
        std::initializer_list<s64> rows;
        QStringList enabled;
    };
    // A node without a row counts as a local one. Several nodes are not narrowed by their rows:
    // neither 302 nor 399 is a network node, yet everything but Rename is on. The first node comes
    // again at the end to show that the shared menu turns entries back on.
    const Case cases[] = {
        {"network node", {301}, all},       {"local node", {302}, local},
        {"no row", {399}, local},           {"several", {302, 399}, all_but(all, {"Rename"})},
        {"network node again", {301}, all},
    };
    Actions shared;
    NodeMenu oneMenu(&shared, nullptr);
    for (const bool fresh : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fresh ? " (new menu)" : " (one menu)"));
            Actions own;
            NodeMenu freshMenu(&own, nullptr);
            NodeMenu& menu = fresh ? freshMenu : oneMenu;
            EXPECT_EQ(entry_texts(menu), all);
            // Looks at the new menu in both passes, because the shared one has already been
            // updated once the first case is through.
            EXPECT_THAT(enabled_entries(freshMenu), ::testing::IsEmpty()) << "before the first update";
            auto table = id_table<SCHEMATABLE_nodes>(c.rows);
            QItemSelection cells;
            // The rows are merged one at a time, so the same code selects one node or several.
            for (int row = 0; row < table->rowCount(); ++row)
                cells.merge(row_cells(*table, {row}), QItemSelectionModel::Select);
            menu.setNodeSelection(cells, QItemSelection());
            EXPECT_EQ(enabled_entries(menu), c.enabled);
            EXPECT_THAT(hidden_entries(menu), ::testing::IsEmpty());
        }
    }
}

TEST_F(MenusTest, BarcodeMenuEnablesEntriesByHiddenAndAViewablePhoto) {
    // Five photos that differ in what decides whether they can be shown. Photo 402 is on the local
    // disk but has an empty file name. Barcode 502 has no photo, and 508 points to photo 499, for
    // which no row is written.
    sqlite3Script(photoRow(401, 7, "Local Disk", true, true, false) +
                  photoRow(402, 7, "Local Disk", true, true, false, "None", -1, "") +
                  photoRow(403, 7, "Camera", false, true, false) +
                  photoRow(404, 7, "Orphaned", false, true, false) +
                  photoRow(405, 7, "Deleted", false, true, false) +
                  "INSERT INTO barcodes (id, uuid, is_hidden, info, photo_id) VALUES"
                  " (501, 'b1', 0, 'A', 401), (502, 'b2', 0, 'B', NULL), (503, 'b3', 0, 'C', 402),"
                  " (504, 'b4', 0, 'D', 403), (505, 'b5', 0, 'E', 404), (506, 'b6', 0, 'F', 405),"
                  " (507, 'b7', 1, 'G', 401), (508, 'b8', 0, 'H', 499);");
    const QStringList& all = kBarcodeEntries;
    // The entries of a visible barcode whose photo cannot be shown, whatever the reason. A barcode
    // without a row gets the same.
    const QStringList plain = {"Activate", "Hide", "Delete"};
    struct Case {
        const char* name;
        std::initializer_list<s64> rows;
        QStringList enabled;
    };
    // View photo is on only for 501 and 507, whose photo 401 is on the local disk and has a file
    // name. A single barcode offers either Hide or Unhide by its own state; several offer both,
    // and lose Activate and View photo even though 507 has both alone.
    const Case cases[] = {
        {"photo on the local disk", {501}, {"Activate", "View photo", "Hide", "Delete"}},
        {"no photo", {502}, plain},
        {"local photo without a file name", {503}, plain},
        {"photo on the camera", {504}, plain},
        {"orphaned photo", {505}, plain},
        {"deleted photo", {506}, plain},
        {"hidden, photo on the local disk", {507}, {"Activate", "View photo", "Unhide", "Delete"}},
        {"photo without a row", {508}, plain},
        {"barcode without a row", {599}, plain},
        {"several", {507, 502}, {"Hide", "Unhide", "Delete"}},
        {"photo on the local disk again", {501}, {"Activate", "View photo", "Hide", "Delete"}},
    };
    Actions shared;
    // Lives through both passes but is first used in the second. There the last case repeats the
    // first, after cases that turned View photo off.
    BarcodeMenu oneMenu(&shared, nullptr);
    for (const bool fresh : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fresh ? " (new menu)" : " (one menu)"));
            Actions own;
            BarcodeMenu freshMenu(&own, nullptr);
            BarcodeMenu& menu = fresh ? freshMenu : oneMenu;
            EXPECT_EQ(entry_texts(menu), all);
            auto table = id_table<SCHEMATABLE_barcodes>(c.rows);
            QItemSelection cells;
            for (int row = 0; row < table->rowCount(); ++row)
                cells.merge(row_cells(*table, {row}), QItemSelectionModel::Select);
            // The second argument is the deselected part. It is empty because the whole selection
            // is handed over as new each time.
            menu.setBarcodeSelection(cells, QItemSelection());
            EXPECT_EQ(enabled_entries(menu), c.enabled);
            EXPECT_THAT(hidden_entries(menu), ::testing::IsEmpty());
        }
    }
}

} // namespace
} // namespace qm::test
