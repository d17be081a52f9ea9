// The menus in their table panels, offscreen: the camera, network and photo panels each carry their
// menu on their button and as the table's context menu, and the menu follows the rows selected in the
// table.

#include "menus_fixture.h"

#include "qm/app/gui/widget/cameradbwidget.h"
#include "qm/app/gui/widget/nodedbwidget.h"
#include "qm/app/gui/widget/widget_photodb.h"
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
template <typename Menu>
void check_panel_menu(QWidget* panel, const char* button, int row, const QStringList& enabled) {
    auto* table = panel->findChild<QTableView*>("table");
    ASSERT_NE(table, nullptr);
    auto* menu = qobject_cast<Menu*>(panel->findChild<QPushButton*>(button)->menu());
    ASSERT_NE(menu, nullptr) << button << " carries the menu";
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

} // namespace
} // namespace qm::test
