// What every context menu shares: the rows it takes from its table (whole rows from a selection
// model, each row once from a direct call), the pop-up that answers only an item view, the update
// that leaves the entries alone when nothing they depend on changed and disables them once when the
// selection is cleared, and the selection it sets, which is its own panel's and nobody else's.

#include "menus_fixture.h"

#include "qm/app/gui/gui_actions.h"
#include "qm/core/string.h"

#include <QItemSelectionModel>
#include <QMenu>
#include <QTableView>

#include <gmock/gmock.h>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Puts a camera menu beside a table of three cameras, with no camera panel around them. Nothing
// links the table to the menu at first: each test connects the selection signal or the pop-up
// signal, or calls the menu directly, depending on the path it checks.
class MenuFrameTest : public MenusTest {
protected:
    void SetUp() override {
        MenusTest::SetUp();
        // Cameras 11 and 12 share a state and 13 differs, so a test can change the record with or
        // without changing what the entries depend on.
        sqlite3Script(cameraRow(11, "Ready") + cameraRow(12, "Ready") + cameraRow(13, "Disconnected"));
        m_table = id_table<SCHEMATABLE_cameras>({11, 12, 13});
        m_viewHolder = std::make_unique<QTableView>();
        m_actionsHolder = std::make_unique<Actions>();
        m_menuHolder = std::make_unique<CameraMenu>(m_actionsHolder.get(), nullptr);
        m_view = m_viewHolder.get();
        m_actions = m_actionsHolder.get();
        m_menu = m_menuHolder.get();
        // The view creates its selection model here, so selection() and connectSelection() work
        // only after this line.
        m_view->setModel(m_table.get());
        m_view->setSelectionBehavior(QAbstractItemView::SelectItems);
        m_view->setSelectionMode(QAbstractItemView::ExtendedSelection);
        m_view->setContextMenuPolicy(Qt::CustomContextMenu);
        m_view->resize(400, 200);
    }
    // Releases users before what they use: the menu before its actions, the view before its model,
    // and the base class last, while the application still exists for the widgets.
    void TearDown() override {
        m_menuHolder.reset();
        m_actionsHolder.reset();
        m_viewHolder.reset();
        m_table.reset();
        MenusTest::TearDown();
    }
    QItemSelectionModel& selection() { return *m_view->selectionModel(); }
    // The signal passes only the cells that were newly selected or deselected, not the whole
    // selection.
    void connectSelection() {
        QObject::connect(m_view->selectionModel(), &QItemSelectionModel::selectionChanged, m_menu,
                         &CameraMenu::setCameraSelection);
    }

    // The view does not own its model, so the table is held here and must outlive the view.
    std::unique_ptr<QStandardItemModel> m_table;
    // Made in SetUp, once the application exists, and gone before it ends.
    std::unique_ptr<QTableView> m_viewHolder;
    std::unique_ptr<Actions> m_actionsHolder;
    std::unique_ptr<CameraMenu> m_menuHolder;
    // These three point into the holders above and are not valid after TearDown.
    QTableView* m_view = nullptr;
    Actions* m_actions = nullptr;
    CameraMenu* m_menu = nullptr;
};

// Camera 11 has all three cells selected and camera 12 only one of three, so the mode is Single
// with 11.
TEST_F(MenuFrameTest, ASelectionModelCountsOnlyRowsWhoseEveryCellIsSelected) {
    connectSelection();
    selection().select(m_table->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    selection().select(m_table->index(1, 1), QItemSelectionModel::Select);
    EXPECT_EQ(m_actions->cameraSelection().mode, CAMERASELECTION_Single);
    EXPECT_EQ(m_actions->cameraId(), CameraId(11));

    // This change reports row 2 alone, yet 11 and 13 are expected: the result cannot come from the
    // signal's arguments by themselves. Row 1, still partly selected, stays out.
    selection().select(m_table->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(m_actions->cameraSelection().mode, CAMERASELECTION_Multiple);
    EXPECT_THAT(m_actions->cameraSelection().cameraIds, ElementsAre(CameraId(11), CameraId(13)));
}

// With no selection model behind the call, the rows come from the selection passed in. All three
// cells of row 1 carry id 12, which must count once, giving Single and not Multiple.
TEST_F(MenuFrameTest, ADirectCallTakesEachRowOfTheSelectedCellsOnce) {
    m_menu->setCameraSelection(row_cells(*m_table, {1}), QItemSelection());
    EXPECT_EQ(m_actions->cameraSelection().mode, CAMERASELECTION_Single);
    EXPECT_EQ(m_actions->cameraId(), CameraId(12));
    // The lists are compared in order, so this also checks that the menu's entries follow
    // kCameraEntries.
    EXPECT_EQ(enabled_entries(*m_menu),
              all_but(kCameraEntries, {"Connect", "Apply Preset", "View Latest Photo"}));

    // Cells of two rows make two rows, whatever the order of the cells.
    QItemSelection cells;
    // Three cells, with row 2 ahead of row 0, must give two ids. Neither row is complete, which
    // does not matter in a direct call, unlike a change that comes from a selection model.
    cells.select(m_table->index(2, 2), m_table->index(2, 2));
    cells.select(m_table->index(0, 1), m_table->index(0, 2));
    m_menu->setCameraSelection(cells, QItemSelection());
    EXPECT_EQ(m_actions->cameraSelection().mode, CAMERASELECTION_Multiple);
    EXPECT_THAT(m_actions->cameraSelection().cameraIds,
                ::testing::UnorderedElementsAre(CameraId(11), CameraId(13)));
}

TEST_F(MenuFrameTest, OnlyAnItemViewCanPopTheMenuUpAndItsSelectedRowsAreTaken) {
    // connectSelection() is not called, so this selection can reach the actions only through
    // popupFromTable.
    selection().select(m_table->index(1, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QObject::connect(m_view, &QWidget::customContextMenuRequested, m_menu, &CameraMenu::popupFromTable);

    // A direct call and a request from a widget that is no item view: nothing at all.
    QWidget other;
    other.setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(&other, &QWidget::customContextMenuRequested, m_menu, &CameraMenu::popupFromTable);
    m_menu->popupFromTable(QPoint(5, 5));
    emit other.customContextMenuRequested(QPoint(5, 5));
    EXPECT_EQ(m_actions->cameraSelection().mode, CAMERASELECTION_None);
    EXPECT_FALSE(m_menu->isVisible());
    EXPECT_THAT(enabled_entries(*m_menu), IsEmpty());

    // The view's request: its selected rows, the entries of that camera, the menu at the point.
    m_view->show();
    // Emitting the signal stands in for a right-click. Camera 12 comes from the row selected
    // above; the point only places the menu.
    emit m_view->customContextMenuRequested(QPoint(20, 10));
    EXPECT_EQ(m_actions->cameraSelection().mode, CAMERASELECTION_Single);
    EXPECT_EQ(m_actions->cameraId(), CameraId(12));
    EXPECT_TRUE(m_menu->isVisible());
    EXPECT_THAT(enabled_entries(*m_menu), ::testing::Contains(QString("Shoot")));
    EXPECT_EQ(m_menu->activeAction(), nullptr) << "no entry under the pointer";
    // The pop-up does not block, so it is still open here and has to be closed by hand.
    m_menu->hide();
}

TEST_F(MenuFrameTest, ClearingTheSelectionDisablesEveryEntryOnceAndEmptiesTheCache) {
    connectSelection();
    selection().select(m_table->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    const QStringList ready = enabled_entries(*m_menu);
    EXPECT_THAT(ready, ::testing::Contains(QString("Shoot")));

    // The exact number of signals does not matter, only that the entries changed.
    EXPECT_GT(entry_changes(*m_menu, [&] { selection().clearSelection(); }), 0);
    EXPECT_THAT(enabled_entries(*m_menu), IsEmpty());
    // Called directly because clearing a selection model that is already empty emits no signal.
    // The entries are disabled by now, so a second clearing must not touch them.
    EXPECT_EQ(entry_changes(*m_menu, [&] { m_menu->setCameraSelection(QItemSelection(), QItemSelection()); }),
              0);
    EXPECT_THAT(enabled_entries(*m_menu), IsEmpty());
    EXPECT_THAT(hidden_entries(*m_menu), IsEmpty());

    // The same camera again finds the cache empty and enables its entries.
    selection().select(m_table->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // Had the state of camera 11 stayed cached through the clearing, this selection would look
    // unchanged and the entries would remain disabled.
    EXPECT_EQ(enabled_entries(*m_menu), ready);
}

// Going from 11 to 12 changes the record but not its state, and no entry may report a change: what
// decides is the state, not the id.
TEST_F(MenuFrameTest, ARecordInTheCachedStateLeavesTheEntriesAndAChangedStateSetsThem) {
    m_menu->setCamera(CameraId(11));
    const QStringList ready = enabled_entries(*m_menu);
    EXPECT_EQ(entry_changes(*m_menu, [&] { m_menu->setCamera(CameraId(12)); }), 0);
    EXPECT_EQ(entry_changes(*m_menu, [&] { m_menu->setCamera(CameraId(12)); }), 0);
    EXPECT_EQ(enabled_entries(*m_menu), ready);

    // The selected camera's status changes: the next update follows it.
    sqlite3Script("UPDATE cameras SET status = 'Disconnected' WHERE id = 12;");
    // The id is the same as in the call before, so the change is noticed only if the camera's
    // state is read again on each call.
    EXPECT_GT(entry_changes(*m_menu, [&] { m_menu->setCamera(CameraId(12)); }), 0);
    Actions other;
    // A new menu with its own actions has nothing cached, so it serves as the reference for a
    // disconnected camera without spelling out the entries.
    CameraMenu fresh(&other, nullptr);
    fresh.setCamera(CameraId(13));
    EXPECT_EQ(enabled_entries(*m_menu), enabled_entries(fresh)) << "as for a disconnected camera";
}

TEST_F(MenuFrameTest, TheMenuUpdatesWhenItIsAboutToShow) {
    // Selecting through the actions does not update the menu, so its entries stay disabled until
    // popup() triggers aboutToShow. Camera 13 is disconnected, hence "Connect" is expected.
    m_actions->selectCamera(CameraId(13));
    EXPECT_THAT(enabled_entries(*m_menu), IsEmpty());
    m_menu->popup(QPoint(0, 0));
    EXPECT_THAT(enabled_entries(*m_menu), ::testing::Contains(QString("Connect")));
    m_menu->hide();
}

TEST_F(MenuFrameTest, EachMenuSetsTheSelectionOfItsOwnActionsOnly) {
    sqlite3Script("INSERT INTO nodes (id, address) VALUES (61, '10.0.0.61');"
                  "INSERT INTO barcodes (id, uuid, info) VALUES (71, 'b71', 'X');" +
                  photoRow(81, 11, "Camera", false, true, false));
    Actions& application = *gui().actions();
    // The application's actions and `other` get selections of their own first, so that one
    // overwritten by the menus below would show. Photo 5 is just a marker; no row is inserted for
    // it here.
    application.selectCamera(CameraId(13));
    // Kept for comparison, because the application may already have a node selected, so None
    // cannot be assumed.
    const NodeSelection appNodes = application.nodeSelection();
    Actions other;
    other.selectPhoto(PhotoId(5));

    // Declared before the four menus that point to it, so it is destroyed after them.
    Actions own;
    CameraMenu cameras(&own, nullptr);
    PhotoMenu photos(&own, nullptr);
    NodeMenu nodes(&own, nullptr);
    BarcodeMenu barcodes(&own, nullptr);
    // All four menus write to the same `own`, so the checks below also show that selecting one
    // kind of record leaves the other kinds selected.
    cameras.setCamera(CameraId(11));
    photos.setPhoto(PhotoId(81));
    nodes.setNode(NodeId(61));
    barcodes.setBarcode(BarcodeId(71));

    EXPECT_EQ(own.cameraId(), CameraId(11));
    EXPECT_EQ(own.photoId(), PhotoId(81));
    EXPECT_EQ(own.nodeSelection().nodeId, NodeId(61));
    EXPECT_EQ(own.barcodeId(), BarcodeId(71));
    for (const QMenu* menu : std::initializer_list<const QMenu*>{&cameras, &photos, &nodes, &barcodes})
        EXPECT_THAT(enabled_entries(*menu), ::testing::Not(IsEmpty())) << menu->metaObject()->className();

    EXPECT_EQ(application.cameraId(), CameraId(13));
    EXPECT_EQ(application.photoSelection().mode, PHOTOSELECTION_None);
    EXPECT_EQ(application.barcodeSelection().mode, BARCODESELECTION_None);
    EXPECT_EQ(application.nodeSelection().nodeId, appNodes.nodeId);
    EXPECT_EQ(other.photoId(), PhotoId(5));
    EXPECT_EQ(other.cameraSelection().mode, CAMERASELECTION_None);
}

} // namespace
} // namespace qm::test
