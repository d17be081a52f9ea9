// The menus in their table panels, offscreen: the camera, network, photo and barcode panels each
// carry their menu on their button and as the table's context menu, the backup panel's photo menu is
// its table's context menu, and the menu follows the rows selected in the table.

#include "menus_fixture.h"

#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/gui/widget/nodedbwidget.h"
#include "qm/app/gui/widget/widget_backup.h"
#include "qm/app/gui/widget/widget_barcodedb.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/app/gui/model/model_barcodegrid.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/core/string.h"

#include <QItemSelectionModel>
#include <QPushButton>
#include <QTableView>

#include <gmock/gmock.h>

namespace qm::test {
namespace {

using ::testing::IsEmpty;

template <typename Model, typename Id> int row_of(QTableView* table, Id id) {
    for (int row = 0; row < table->model()->rowCount(); ++row)
        if (Model::idFromIndex(table->model()->index(row, 0)) == id) return row;
    return -1;
}

// Selects the row in the table, then asks the table for its context menu: the button's menu is the
// one that pops up, with the entries of the selected record.
// A panel without a button (null) holds the menu as its child.
template <typename Menu>
void check_panel_menu(QWidget* panel, const char* button, int row, const QStringList& enabled) {
    auto* table = panel->findChild<QTableView*>("table");
    ASSERT_NE(table, nullptr);
    auto* menu = button ? qobject_cast<Menu*>(panel->findChild<QPushButton*>(button)->menu())
                        : panel->findChild<Menu*>();
    ASSERT_NE(menu, nullptr) << (button ? button : "the panel") << " carries the menu";
    EXPECT_EQ(table->contextMenuPolicy(), Qt::CustomContextMenu);
    EXPECT_THAT(enabled_entries(*menu), IsEmpty());

    table->selectionModel()->select(table->model()->index(row, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    EXPECT_EQ(enabled_entries(*menu), enabled) << "the selected row's entries";
    emit table->customContextMenuRequested(QPoint(10, 10));
    EXPECT_TRUE(menu->isVisible());
    menu->hide();

    table->selectionModel()->clearSelection();
    EXPECT_THAT(enabled_entries(*menu), IsEmpty());
}

TEST_F(MenusTest, TheCameraPanelsMenuFollowsItsTable) {
    SeedCamera seed;
    seed.status = CAMERASTATUS_Disconnected;
    const CameraId camera = seedCamera(seed);
    tick();
    auto panel = std::make_unique<CameraDBWidget>();
    panel->resize(900, 500);
    panel->show();
    auto* table = panel->findChild<QTableView*>("table");
    ASSERT_TRUE(tickUntil([&] { return row_of<CameraGridModel>(table, camera) >= 0; }));
    check_panel_menu<CameraMenu>(panel.get(), "buttonCamera", row_of<CameraGridModel>(table, camera),
                                 {"Connect", "Rename", "Rename Node", "Set Group", "Set Trigger Index",
                                  "Set Orientation", "Select in Camera Controls"});
}

TEST_F(MenusTest, TheNetworkPanelsMenuFollowsItsTable) {
    auto panel = std::make_unique<NodeDBWidget>();
    panel->resize(900, 500);
    panel->show();
    auto* table = panel->findChild<QTableView*>("table");
    const NodeId local(localNode());
    ASSERT_TRUE(tickUntil([&] { return row_of<NodeGridModel>(table, local) >= 0; }));
    check_panel_menu<NodeMenu>(panel.get(), "buttonNode", row_of<NodeGridModel>(table, local),
                               {"Rename", "Clean", "Set Network Mode"});
}

TEST_F(MenusTest, ThePhotoPanelsMenuFollowsItsTable) {
    ASSERT_TRUE(writer().execute(photoRow(61, 7, "Camera", false, true, false)));
    tick();
    auto panel = std::make_unique<PhotoDBWidget>();
    // No OpenGL offscreen: the canvas leaves the panel before it is shown.
    panel->canvas()->setParent(nullptr);
    panel->resize(900, 600);
    panel->show();
    auto* table = panel->findChild<QTableView*>("table");
    ASSERT_TRUE(tickUntil([&] { return row_of<PhotoGridModel>(table, PhotoId(61)) >= 0; }));
    check_panel_menu<PhotoMenu>(panel.get(), "buttonPhoto", row_of<PhotoGridModel>(table, PhotoId(61)),
                                {"Download", "Reshoot with same name", "Rename", "Recompute name", "Hide",
                                 "Set Rating", "Delete", "Delete and Rollback"});
    EXPECT_EQ(panel->actions()->photoId(), PhotoId()) << "cleared with the table";
}

TEST_F(MenusTest, TheBarcodePanelsMenuFollowsItsTable) {
    ASSERT_TRUE(writer().execute("INSERT INTO barcodes (id, uuid, is_hidden, info, photo_id) VALUES "
                                 "(71, 'barcode71', 0, 'ABC', NULL);"));
    tick();
    auto panel = std::make_unique<BarcodeDBWidget>();
    panel->canvas()->setParent(nullptr);
    panel->resize(900, 600);
    panel->show();
    auto* table = panel->findChild<QTableView*>("table");
    ASSERT_TRUE(tickUntil([&] { return row_of<BarcodeGridModel>(table, BarcodeId(71)) >= 0; }));
    check_panel_menu<BarcodeMenu>(panel.get(), "buttonBarcode",
                                  row_of<BarcodeGridModel>(table, BarcodeId(71)),
                                  {"Activate", "Hide", "Delete"});
}

TEST_F(MenusTest, TheBackupPanelsMenuFollowsItsTable) {
    ASSERT_TRUE(writer().execute(photoRow(81, 7, "Local Disk", true, true, false, "Pending")));
    tick();
    auto panel = std::make_unique<BackupWidget>();
    panel->resize(900, 600);
    panel->show();
    auto* table = panel->findChild<QTableView*>("table");
    ASSERT_TRUE(tickUntil([&] { return row_of<PhotoGridModel>(table, PhotoId(81)) >= 0; }));
    // The entries of that photo, as a menu of its own shows them.
    Actions own;
    PhotoMenu reference(&own, nullptr);
    reference.setPhoto(PhotoId(81));
    const QStringList entries = enabled_entries(reference);
    EXPECT_TRUE(entries.contains(QStringLiteral("Hide"))) << entries.join(", ").toStdString();
    check_panel_menu<PhotoMenu>(panel.get(), nullptr, row_of<PhotoGridModel>(table, PhotoId(81)), entries);
}

} // namespace
} // namespace qm::test
