// The camera panel with simulated cameras under the application's logic: a setting picked in the
// table reaches the camera and comes back through the catalogue; "Add Debug Camera" adds one to
// those there are.
// Also the PNGs of both panels for viewing.

#include "browser_fixture.h"

#include "qm/app/gui/dialog/dialog_cameralost.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/gui/widget/nodedbwidget.h"
#include "qm/core/config.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"
#include "support/gui/picture_check.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>

#include <memory>

namespace qm::test {
namespace {

// Runs a CameraDBWidget with simulated cameras in the fixture's application and checks each result
// from outside the widget, in the catalogue, the config values and the table model. The two config
// helpers reach a value by binding a Config to its key first. A change passes through several
// stages before the panel shows it, so the tests wait with tickUntil where they would otherwise
// read too early. The last test needs no running cameras: it seeds rows and checks that each text
// of the panels and their menus is drawn.
std::string config_value(const char* key) {
    Config config;
    config.bind(string_make(key), string_make(""));
    return string_cstr(config.value());
}

void set_config_value(const char* key, const char* value) {
    Config config;
    config.bind(string_make(key), string_make(""));
    config.setValue(string_make(value));
}

// Finds the row by camera id, so the tests don't rely on the table listing cameras in the order
// startRig returned them. Gives -1 when the camera isn't listed; check for that before building an
// index.
int row_of_camera(QTableView* table, CameraId cameraId) {
    for (int row = 0; row < table->model()->rowCount(); ++row)
        if (CameraGridModel::idFromIndex(table->model()->index(row, 0)) == cameraId) return row;
    return -1;
}

TEST_F(BrowserTest, StoragePickedInTheTableReachesTheSimulatedCamera) {
    const std::vector<CameraId> cameras = startRig(2);
    ASSERT_EQ(cameras.size(), 2U);
    auto panel = std::make_unique<CameraDBWidget>();
    panel->show();
    auto* table = panel->findChild<QTableView*>("table");
    // Rows arrive while the event loop runs, and row_of_camera looks only once, so both cameras
    // must be listed first.
    ASSERT_TRUE(tickUntil([&] { return table->model()->rowCount() == 2; }));
    const int row = row_of_camera(table, cameras[1]);
    ASSERT_GE(row, 0);
    // Column 22 holds the storage setting. The same index opens the editor here and is read again
    // below for the new text.
    const QModelIndex storage = table->model()->index(row, 22);
    table->setCurrentIndex(storage);
    table->edit(storage);
    // After edit(), indexWidget() returns the open editor of that cell; the cast gives null if it
    // is anything but a combo box.
    auto* editor = qobject_cast<QComboBox*>(table->indexWidget(storage));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(items(editor), QStringList({"Card", "Disk", "Both", "JPEG"}));
    EXPECT_EQ(editor->currentText(), "Disk");
    ASSERT_TRUE(pickInList(editor, "Card"));

    const std::string query =
        "SELECT value FROM camera_properties WHERE property_type = 'Storage' AND camera_id = " +
        std::to_string(cameras[1].value) + ";";
    // An empty answer makes find() return npos, so the wait goes on until the text starts with
    // Card. Waiting on the catalogue and the table separately shows at which stage a value got
    // stuck.
    EXPECT_TRUE(tickUntil([&] { return sqlite3Query(query).find("Card") == 0; })) << sqlite3Query(query);
    EXPECT_TRUE(tickUntil([&] { return storage.data().toString() == "Card"; }))
        << "the table shows the new value";
    const std::string other =
        "SELECT value FROM camera_properties WHERE property_type = 'Storage' AND camera_id = " +
        std::to_string(cameras[0].value) + ";";
    EXPECT_EQ(sqlite3Query(other).substr(0, 4), "Disk") << "the other camera keeps its storage";
}

// Each chosen folder adds one simulated camera to those there are, and none of them goes away.
TEST_F(BrowserTest, AddDebugCameraAddsOneSimulatedCameraPerChosenFolder) {
    // Every write that makes a camera Lost, however briefly and whenever in the test, leaves a row.
    ASSERT_TRUE(writer().execute(
        "CREATE TABLE lost_seen (camera_id INTEGER);"
        "CREATE TRIGGER lost_on_update AFTER UPDATE OF status ON cameras WHEN NEW.status = 'Lost' "
        "BEGIN INSERT INTO lost_seen VALUES (NEW.id); END;"
        "CREATE TRIGGER lost_on_insert AFTER INSERT ON cameras WHEN NEW.status = 'Lost' "
        "BEGIN INSERT INTO lost_seen VALUES (NEW.id); END;"));
    // The triggers are in place before the first camera is added, so they also record a Lost state
    // that comes and goes between two polls of readyCameras.
    auto panel = std::make_unique<CameraDBWidget>();
    panel->show();
    auto* button = panel->findChild<QPushButton*>("buttonAddDebugCamera");
    const QString working = QDir::currentPath();
    // canonicalPath() resolves the ".." parts and is empty for a folder that doesn't exist, hence
    // the assertion below.
    const QString photos = QDir(QM_TEST_DATA "/../../resources/demo-photos").canonicalPath();
    ASSERT_FALSE(photos.isEmpty());
    const auto add = [&](const QString& folder) {
        ModalAnswerer answer;
        answer.path(folder);
        // The click returns only once the folder box is closed, so the answer has to be queued
        // before it.
        button->click();
        EXPECT_EQ(answer.pending(), 0);
        EXPECT_EQ(answer.answeredTitles(), std::vector<QString>{"Select the folder to get simulated photos"})
            << "another box opened";
        EXPECT_EQ(QDir::currentPath(), working) << "the working folder is restored";
    };
    // Ticks until `count` cameras are Ready; false also when a camera turned Lost or a camera-lost
    // box showed meanwhile.
    bool lostOrShown = false;
    const auto readyCameras = [&](size_t count) {
        std::vector<CameraId> ready;
        const bool done = tickUntil([&] {
            ready.clear();
            for (const auto& [id, status] : SchemaContext().findCameraIdsWithStatus()) {
                if (status == CAMERASTATUS_Ready) ready.push_back(id);
                if (status == CAMERASTATUS_Lost) lostOrShown = true;
            }
            for (QWidget* window : QApplication::topLevelWidgets())
                if (window->isVisible() && qobject_cast<CameraLostDialog*>(window)) lostOrShown = true;
            // A loss ends the wait early with done true, so the separate check of lostOrShown is
            // what reports it. The flag is never reset, so later calls fail as well.
            return ready.size() >= count || lostOrShown;
        });
        EXPECT_FALSE(lostOrShown) << "a simulated camera was lost";
        EXPECT_TRUE(done) << ready.size() << " of " << count << " simulated cameras became Ready";
        // The wait accepts more than count cameras; callers compare this number exactly, so a
        // surplus one fails too.
        return ready.size();
    };

    add("");
    EXPECT_EQ(config_value("qmcamera.num_test_devices"), "0") << "Cancel sets nothing";

    // A value that is no count counts as none.
    set_config_value("qmcamera.num_test_devices", "abc");
    add(photos);
    EXPECT_EQ(config_value("qmcamera.num_test_devices"), "1");
    EXPECT_EQ(config_value("qmcamera.test_photo_path"), photos.toStdString());
    EXPECT_EQ(readyCameras(1), 1u);
    auto* table = panel->findChild<QTableView*>("table");
    EXPECT_TRUE(tickUntil([&] { return table->model()->rowCount() == 1; })) << "one row";

    add(photos);
    EXPECT_EQ(config_value("qmcamera.num_test_devices"), "2");
    EXPECT_EQ(readyCameras(2), 2u);
    EXPECT_TRUE(tickUntil([&] { return table->model()->rowCount() == 2; })) << "two rows";

    // Three from elsewhere (a script), then one more.
    ASSERT_EQ(startRig(3).size(), 3u);
    // The new count must start from the three cameras set elsewhere: 3 + 1 = 4. Going on from the
    // panel's own last count of 2 would give 3.
    add(photos);
    EXPECT_EQ(config_value("qmcamera.num_test_devices"), "4");
    EXPECT_EQ(readyCameras(4), 4u);
    EXPECT_EQ(sqlite3Query("SELECT count(*) FROM lost_seen;"), "0\n") << "a camera turned Lost on the way";
}

TEST_F(BrowserTest, PanelsAreGrabbedForViewing) {
    for (int i = 0; i < 3; ++i) {
        SeedCamera camera;
        camera.serial = "G" + std::to_string(i);
        camera.group = i ? "B" : "A";
        // G0 is Ready in group A, G1 Ready in group B and G2 Disconnected in group B, so the
        // picture shows two groups and two states.
        camera.status = i == 2 ? CAMERASTATUS_Disconnected : CAMERASTATUS_Ready;
        seedCamera(camera);
    }
    ASSERT_TRUE(
        writer().execute("INSERT INTO nodes (address, name, is_network, status) VALUES "
                         "('10.77.0.2', 'Studio', 1, 'Ready'), ('10.77.0.3', 'Annex', 1, 'Pending');"));
    tick();
    options().cameradbShowFilters = true;
    auto cameras = std::make_unique<CameraDBWidget>();
    cameras->show();
    EXPECT_EQ(texts_not_drawn(cameras.get(), picture(cameras.get(), "camera_panel")), std::vector<std::string>{});
    auto* button = cameras->findChild<QToolButton*>("buttonOptions");
    // popup() returns at once, unlike exec(), so the test can wait for the menu and grab it. The
    // point (0, height) is the button's lower left corner.
    button->menu()->popup(button->mapToGlobal(QPoint(0, button->height())));
    EXPECT_TRUE(tickUntil([&] { return button->menu()->isVisible(); }));
    EXPECT_EQ(entries_not_drawn(button->menu(), picture(button->menu(), "camera_panel_options")), std::vector<std::string>{});
    button->menu()->hide();

    auto nodes = std::make_unique<NodeDBWidget>();
    nodes->show();
    EXPECT_EQ(texts_not_drawn(nodes.get(), picture(nodes.get(), "network_panel")), std::vector<std::string>{});
    auto* options = nodes->findChild<QToolButton*>("buttonOptions");
    options->menu()->popup(options->mapToGlobal(QPoint(0, options->height())));
    EXPECT_TRUE(tickUntil([&] { return options->menu()->isVisible(); }));
    EXPECT_EQ(entries_not_drawn(options->menu(), picture(options->menu(), "network_panel_options")), std::vector<std::string>{});
    options->menu()->hide();
}

} // namespace
} // namespace qm::test
