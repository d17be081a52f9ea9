// The camera panel with simulated cameras under the application's logic: a setting picked in the
// table reaches the camera and comes back through the catalogue; "Add Debug Camera" adds one.
// Also the PNGs of both panels for viewing.

#include "browser_fixture.h"

#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/gui/widget/nodedbwidget.h"
#include "qm/core/config.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"

#include <QComboBox>
#include <QDir>
#include <QMenu>
#include <QPushButton>
#include <QTableView>
#include <QToolButton>

#include <memory>

namespace qm::test {
namespace {

std::string config_value(const char* key) {
    Config config;
    config.bind(string_make(key), string_make(""));
    return string_cstr(config.value());
}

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
    ASSERT_TRUE(tickUntil([&] { return table->model()->rowCount() == 2; }));
    const int row = row_of_camera(table, cameras[1]);
    ASSERT_GE(row, 0);
    const QModelIndex storage = table->model()->index(row, 22);
    table->setCurrentIndex(storage);
    table->edit(storage);
    auto* editor = qobject_cast<QComboBox*>(table->indexWidget(storage));
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(items(editor), QStringList({"Card", "Disk", "Both", "JPEG"}));
    EXPECT_EQ(editor->currentText(), "Disk");
    ASSERT_TRUE(pickInList(editor, "Card"));

    const std::string query =
        "SELECT value FROM camera_properties WHERE property_type = 'Storage' AND camera_id = " +
        std::to_string(cameras[1].value) + ";";
    EXPECT_TRUE(tickUntil([&] { return sqlite3Query(query).find("Card") == 0; })) << sqlite3Query(query);
    EXPECT_TRUE(tickUntil([&] { return storage.data().toString() == "Card"; }))
        << "the table shows the new value";
    const std::string other =
        "SELECT value FROM camera_properties WHERE property_type = 'Storage' AND camera_id = " +
        std::to_string(cameras[0].value) + ";";
    EXPECT_EQ(sqlite3Query(other).substr(0, 4), "Disk") << "the other camera keeps its storage";
}

TEST_F(BrowserTest, AddDebugCameraSetsTheKeysOnlyWhenAFolderIsChosen) {
    auto panel = std::make_unique<CameraDBWidget>();
    auto* button = panel->findChild<QPushButton*>("buttonAddDebugCamera");
    const QString working = QDir::currentPath();

    {
        ModalAnswerer answer;
        answer.path("");
        button->click();
        EXPECT_EQ(answer.pending(), 0);
        EXPECT_TRUE(answer.errors().empty());
        ASSERT_EQ(answer.answeredTitles().size(), 1U);
        EXPECT_EQ(answer.answeredTitles()[0], "Select the folder to get simulated photos");
    }
    EXPECT_EQ(config_value("qmcamera.num_test_devices"), "0") << "Cancel sets nothing";
    EXPECT_EQ(QDir::currentPath(), working);

    const QString photos = QDir(QM_TEST_DATA "/../../resources/demo-photos").canonicalPath();
    ASSERT_FALSE(photos.isEmpty());
    {
        ModalAnswerer answer;
        answer.path(photos);
        button->click();
        EXPECT_EQ(answer.pending(), 0);
        EXPECT_TRUE(answer.errors().empty());
    }
    EXPECT_EQ(config_value("qmcamera.num_test_devices"), "1");
    EXPECT_EQ(config_value("qmcamera.test_photo_path"), photos.toStdString());
    EXPECT_EQ(QDir::currentPath(), working) << "the working folder is restored";
    auto* table = panel->findChild<QTableView*>("table");
    EXPECT_TRUE(tickUntil([&] { return table->model()->rowCount() == 1; })) << "a simulated camera appears";
}

TEST_F(BrowserTest, PanelsAreGrabbedForViewing) {
    for (int i = 0; i < 3; ++i) {
        SeedCamera camera;
        camera.serial = "G" + std::to_string(i);
        camera.group = i ? "B" : "A";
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
    EXPECT_FALSE(grab(cameras.get(), "camera_panel").empty());
    auto* button = cameras->findChild<QToolButton*>("buttonOptions");
    button->menu()->popup(button->mapToGlobal(QPoint(0, button->height())));
    EXPECT_TRUE(tickUntil([&] { return button->menu()->isVisible(); }));
    EXPECT_FALSE(grab(button->menu(), "camera_panel_options").empty());
    button->menu()->hide();

    auto nodes = std::make_unique<NodeDBWidget>();
    nodes->show();
    EXPECT_FALSE(grab(nodes.get(), "network_panel").empty());
    auto* options = nodes->findChild<QToolButton*>("buttonOptions");
    options->menu()->popup(options->mapToGlobal(QPoint(0, options->height())));
    EXPECT_TRUE(tickUntil([&] { return options->menu()->isVisible(); }));
    EXPECT_FALSE(grab(options->menu(), "network_panel_options").empty());
    options->menu()->hide();
}

} // namespace
} // namespace qm::test
