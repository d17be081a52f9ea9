// The operations the screenshot steps share: table rows, filter buttons, button menus, the docks of
// the main window and the options dialog, each tolerating what is missing.

#include "generator_fixture.h"

#include "dock_layout.h"

#include "qm/app/gui/dialog/dialog_options.h"
#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"

#include <QDockWidget>
#include <QItemSelectionModel>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>

namespace qm::test {
namespace {

// selectedRows() counts a row only when all its columns are selected, so a single selected cell
// would give an empty list here.
std::vector<int> selected_rows(QTableView* table) {
    std::vector<int> rows;
    for (const QModelIndex& index : table->selectionModel()->selectedRows())
        rows.push_back(index.row());
    return rows;
}

TEST_F(GeneratorTest, TheSharedOperationsOnPanelWidgetsSkipWhatIsMissing) {
    ScreenshotGenerator* generator = makeGenerator(m_out.path());

    // selectTableRow: the row is selected only when the table has more rows than its number.
    struct RowCase {
        int rows;
        int row;
        std::vector<int> selected;
    };
    // Row numbers start at 0: with 3 rows the last is 2, so row 3 selects nothing, while with 4
    // rows it is the last one and is selected. An empty table and a negative row leave the
    // selection empty.
    const RowCase rowCases[] = {
        {3, 3, {}}, {4, 3, {3}}, {0, 0, {}}, {1, 0, {0}}, {5, -1, {}},
    };
    for (const RowCase& c : rowCases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, row " << c.row);
        QWidget panel;
        auto* table = new QTableView(&panel);
        QStandardItemModel model(c.rows, 2);
        table->setModel(&model);
        generator->selectTableRow(&panel, c.row);
        EXPECT_EQ(selected_rows(table), c.selected);
    }
    QWidget noTable;
    // These two calls have no expectation to check; they pass by returning from a panel without a
    // table and from a null panel.
    generator->selectTableRow(&noTable, 0);
    generator->selectTableRow(nullptr, 0);

    // checkFilterButton: only a checkable button that is not checked is checked.
    struct FilterCase {
        const char* name;
        bool checkable;
        bool checked;
        bool checkedAfter;
        int toggles;
    };
    // The toggle count adds what the end state can't show: a button that is already checked must
    // give 0 toggles, so switching it off and on again would fail even though it ends up checked.
    // The last case differs from the first only in its object name, which shows that the button is
    // found by that name.
    const FilterCase filterCases[] = {
        {"buttonFilters", true, false, true, 1},
        {"buttonFilters", true, true, true, 0},
        {"buttonFilters", false, false, false, 0},
        {"buttonOther", true, false, false, 0},
    };
    for (const FilterCase& c : filterCases) {
        SCOPED_TRACE(testing::Message()
                     << c.name << " checkable " << c.checkable << " checked " << c.checked);
        QWidget panel;
        auto* button = new QToolButton(&panel);
        button->setObjectName(QString::fromUtf8(c.name));
        button->setCheckable(c.checkable);
        button->setChecked(c.checked);
        int toggles = 0;
        // Connected after setChecked(), so the change made while preparing the case isn't counted.
        QObject::connect(button, &QAbstractButton::toggled, [&] { ++toggles; });
        generator->checkFilterButton(&panel);
        EXPECT_EQ(button->isChecked(), c.checkedAfter);
        EXPECT_EQ(toggles, c.toggles);
    }
    generator->checkFilterButton(nullptr);

    // openButtonMenu: a button without a menu leaves the next capture without menu and pressed look.
    QWidget host(window());
    // A widget with a parent is normally embedded in it; the flag makes the host a separate
    // top-level window that still belongs to the main window.
    host.setWindowFlag(Qt::Window);
    auto* layout = new QVBoxLayout(&host);
    auto* bare = new QToolButton(&host);
    auto* tool = new QToolButton(&host);
    auto* push = new QPushButton(QStringLiteral("Photo"), &host);
    layout->addWidget(bare);
    layout->addWidget(tool);
    layout->addWidget(push);
    QMenu toolMenu;
    toolMenu.addAction(QStringLiteral("First"));
    tool->setMenu(&toolMenu);
    QMenu pushMenu;
    pushMenu.addAction(QStringLiteral("Second"));
    push->setMenu(&pushMenu);
    // The buttons need their final place from the layout before a menu is opened, because the
    // menu's position is compared with theirs below.
    host.show();
    settle();

    // The button without a menu comes first, while no menu has been opened yet, so the null popup
    // and pressed button can't be mixed up with the state of a later case.
    generator->openButtonMenu(bare);
    EXPECT_EQ(generator->popup(), nullptr);
    EXPECT_EQ(generator->pressedButton(), nullptr);
    EXPECT_FALSE(bare->isDown());
    generator->openButtonMenu(nullptr);
    EXPECT_EQ(generator->popup(), nullptr);

    for (QAbstractButton* button :
         {static_cast<QAbstractButton*>(tool), static_cast<QAbstractButton*>(push)}) {
        QMenu* menu = button == tool ? &toolMenu : &pushMenu;
        generator->openButtonMenu(button);
        EXPECT_EQ(generator->popup(), menu);
        EXPECT_EQ(generator->pressedButton(), button);
        EXPECT_TRUE(button->isDown());
        EXPECT_TRUE(menu->isVisible());
        // The menu's top left corner meets the button's bottom left corner in screen coordinates:
        // a button 24 pixels high at y 100 puts the menu at y 124.
        EXPECT_EQ(menu->pos(), button->mapToGlobal(QPoint(0, button->height())));
        // No capture runs in this test, so the menu is closed and the button released by hand
        // before the next button's turn.
        menu->close();
        button->setDown(false);
    }
    delete generator;
}

TEST_F(GeneratorTest, FocusDockShowsOnlyThePanelAndGivesCameraControlsItsSizeHintWidth) {
    ScreenshotGenerator* generator = makeGenerator(m_out.path());
    DockManager* manager = window()->dockManager();
    ASSERT_NE(manager, nullptr);
    generator->resetLayout();
    generator->focusDock("Cameras");
    settle();

    for (const char* title : {"Filmstrip", "Loupe 1", "Loupe 2", "Live View 1"}) {
        DockWidget* dock = manager->findDockWidget(QString::fromUtf8(title));
        // A title that isn't found is passed over; a dock that exists must be closed.
        if (dock) {
            EXPECT_TRUE(dock->isClosed()) << title;
        }
    }
    DockWidget* cameras = manager->findDockWidget(QStringLiteral("Cameras"));
    ASSERT_NE(cameras, nullptr);
    EXPECT_FALSE(cameras->isClosed());
    // An open dock can still lie behind another tab of its area, so being the current one is
    // checked as well.
    EXPECT_EQ(cameras->dockAreaWidget()->currentDockWidget(), cameras);

    DockWidget* controls = manager->findDockWidget(QStringLiteral("Camera Controls"));
    ASSERT_NE(controls, nullptr);
    DockAreaWidget* area = controls->dockAreaWidget();
    ASSERT_NE(area, nullptr);
    ASSERT_NE(area->holder(), nullptr);
    // The larger of the two hints wins: with 300 for the area and 340 for its holder, the holder
    // must be exactly 340 wide.
    const int wanted = std::max(area->sizeHint().width(), area->holder()->minimumSizeHint().width());
    EXPECT_EQ(area->holder()->width(), wanted);

    // A missing dock is skipped: the layout stays as it is.
    generator->focusDock("No Such Dock");
    generator->raiseDock("No Such Dock");
    generator->hideDock("No Such Dock");
    generator->resetAndShowDock("No Such Dock");
    delete generator;
}

TEST_F(GeneratorTest, ThePhotoManagementLayoutNeedsThePhotosDock) {
    ScreenshotGenerator* generator = makeGenerator(m_out.path());
    DockManager* manager = window()->dockManager();
    ASSERT_NE(manager, nullptr);
    // Returns a copy of the step, or an empty one when the name isn't in the queue; the assertion
    // on its action then stops the test before an empty function is called.
    auto step = [&] {
        for (const ScreenshotGenerator::Step& s : generator->steps())
            if (std::string(s.name) == "photo_management") return s;
        return ScreenshotGenerator::Step();
    }();
    ASSERT_TRUE(step.action);
    auto dock = [&](const char* title) { return manager->findDockWidget(QString::fromUtf8(title)); };

    // The action is called directly, without the queue, its timers or a capture.
    step.action();
    settle();
    DockAreaWidget* photos = dock("Photos")->dockAreaWidget();
    ASSERT_NE(photos, nullptr);
    QList<DockWidget*> tabs = photos->openedDockWidgets();
    tabs.removeAll(manager->centralWidget()); // the placeholder of the centre shows no tab
    // The list comparison covers the order of the tabs too, not just which docks are open.
    EXPECT_EQ(tabs,
              (QList<DockWidget*>{dock("Photos"), dock("Cameras"), dock("Dashboard"), dock("Network")}));
    EXPECT_EQ(photos->currentDockWidget(), dock("Photos"));
    EXPECT_FALSE(dock("Session")->isClosed());
    EXPECT_FALSE(dock("Presets")->isClosed());
    EXPECT_NE(dock("Session")->dockAreaWidget(), photos);
    EXPECT_EQ(manager->innerWindow()->dockWidgetArea(dock("Session")->dockAreaWidget()->holder()),
              Qt::RightDockWidgetArea);
    EXPECT_TRUE(dock("Preview")->isClosed()) << "every other dock stays hidden";

    // Without a "Photos" dock nothing is placed after all docks were hidden.
    DockWidget* photosDock = dock("Photos");
    // The lookup no longer finds the dock under its new name. The pointer is taken beforehand, as
    // it is needed to give the old name back. The first action left these docks open, so finding
    // them closed afterwards shows that the second one hid them.
    photosDock->setObjectName(QStringLiteral("Photos (gone)"));
    step.action();
    settle();
    for (const char* title : {"Cameras", "Dashboard", "Network", "Session", "Presets"})
        EXPECT_TRUE(dock(title)->isClosed()) << title;
    photosDock->setObjectName(QStringLiteral("Photos"));
    delete generator;
}

TEST_F(GeneratorTest, EachOptionsStepOpensANewDialogThatTheCaptureClosesAndDeletes) {
    ScreenshotGenerator* generator = makeGenerator(m_out.path());
    // A QPointer turns null when its widget is deleted, which lets the test observe the deletion
    // without touching a dangling pointer.
    std::vector<QPointer<QWidget>> dialogs;
    QSize firstSize;
    // Replaces the generator's own queue, so just these two steps run.
    generator->steps() = {
        make_step("namepolicy",
                  [&] {
                      generator->openOptionsTab("tabNamePolicy");
                      dialogs.push_back(generator->captureWindow());
                      // Measured while the dialog still exists, and in device pixels, the unit of
                      // the saved picture: 700 x 500 at a ratio of 2 becomes 1400 x 1000.
                      firstSize = dialogs.back()->size() * dialogs.back()->devicePixelRatio();
                  }),
        make_step("externalapi",
                  [&] {
                      generator->openOptionsTab("tabExternalAPI");
                      dialogs.push_back(generator->captureWindow());
                  }),
    };
    generator->start();
    m_now += 60000;
    // One timer is fired, not all: it runs the first action but not yet the capture, the only
    // moment at which the open dialog can be examined.
    ASSERT_EQ(generator->fireNextTimer(), 500);
    ASSERT_EQ(dialogs.size(), 1u);
    ASSERT_FALSE(dialogs[0].isNull());
    auto* first = qobject_cast<OptionsDialog*>(dialogs[0].data());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->parentWidget(), window());
    EXPECT_TRUE(first->isVisible());
    auto* tabs = first->findChild<QTabWidget*>(QStringLiteral("tabs"));
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(tabs->currentWidget()->objectName(), QStringLiteral("tabNamePolicy"));

    // The remaining timers capture the first dialog, then open and capture the second. Only after
    // that may both pointers be null.
    fireAll(generator);
    settle();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_TRUE(dialogs[0].isNull()) << "the capture closed the dialog, which deleted itself";
    EXPECT_TRUE(dialogs[1].isNull());
    EXPECT_EQ(generator->captureWindow(), nullptr);
    // Each picture is the dialog's, not the main window's.
    const QImage image(QString::fromStdString(m_out.file("ov6_linux_namepolicy.png")));
    // The margin of 56 pixels on each side adds 112 to both dimensions, so a dialog of 700 x 500
    // pixels gives a picture of 812 x 612.
    EXPECT_EQ(image.size(), firstSize + QSize(112, 112));
    delete generator;
}

} // namespace
} // namespace qm::test
