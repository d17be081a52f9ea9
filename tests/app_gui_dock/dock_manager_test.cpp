// The dock manager: placing docks beside areas or the manager's sides, tabs at an index, moving and
// finding docks, the central placeholder, floating, hiding with the floating windows, and the
// splitter sizes and size hint of an area.

#include "dock_fixture.h"

#include "support/logcapture.h"

#include "qm/core/log.h"

#include <QApplication>
#include <QDockWidget>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QTabBar>
#include <QTest>
#include <QToolButton>

namespace qm::test {
namespace {

// Runs the dock manager's operations on a shown window and judges them by area pointers, tab
// order, widget geometry and captured warnings. Most tests start from withCentre, which puts the
// central placeholder in first, then add label docks and act through the manager, an area, a dock
// or simulated mouse events. Layout, showing and deletion can be deferred, so the tests call
// settle before they read geometry. Where a case needs a fresh arrangement, the loop resets
// m_manager first, because titles must be unique within a manager and the cases reuse them.
class DockManagerTest : public DockTest {
protected:
    // A shown manager with the central placeholder.
    DockManager& withCentre() {
        DockManager& manager = shownManager();
        // The placeholder goes in before any other dock, so it is the first entry of dockWidgets()
        // and holds tab 0 of the central area. Tests that address tabs or docks by position depend
        // on this.
        manager.setCentralWidget(labelDock(manager, "CentralWidget"));
        return manager;
    }
    // Brings widgets with different parents into the manager's coordinates so that their edges can
    // be compared. mapTo needs the manager to be an ancestor of the widget.
    QRect rectIn(const DockManager& manager, const QWidget* widget) {
        return QRect(widget->mapTo(&manager, QPoint(0, 0)), widget->size());
    }
    // The docks in the area's own order, as strings that can be compared with an expected tab
    // order.
    std::vector<std::string> titles(const DockAreaWidget* area) {
        std::vector<std::string> out;
        for (DockWidget* dock : area->dockWidgets())
            out.push_back(dock->title().toStdString());
        return out;
    }
};

// Every case starts from the centre with one area "R" to its right and places a second dock,
// "New", so the result can be measured against both.
TEST_F(DockManagerTest, DocksGoBesideTheirTargetAreaOrToTheManagersSide) {
    enum Target { None, Centre, Right };
    // Kept apart from the requested side because the same side means different places for
    // different targets: LeftDockWidgetArea beside R gives LeftOfRight, but beside the centre or
    // with no target it gives SideLeft.
    enum Expect {
        LeftOfRight,
        RightOfRight,
        AboveRight,
        BelowRight,
        TabOfRight,
        SideLeft,
        SideTop,
        SideBottom,
        SideRight,
        TabOfCentre
    };
    struct Case {
        const char* name;
        DockWidgetArea where;
        Target target;
        Expect expect;
    };
    // With no target the side is that of the whole manager, and CenterDockWidgetArea then means a
    // tab in the central area.
    const Case cases[] = {
        {"left of an area", LeftDockWidgetArea, Right, LeftOfRight},
        {"right of an area", RightDockWidgetArea, Right, RightOfRight},
        {"above an area", TopDockWidgetArea, Right, AboveRight},
        {"below an area", BottomDockWidgetArea, Right, BelowRight},
        {"centre of an area", CenterDockWidgetArea, Right, TabOfRight},
        {"left of the centre", LeftDockWidgetArea, Centre, SideLeft},
        {"below the centre", BottomDockWidgetArea, Centre, SideBottom},
        {"left of the manager", LeftDockWidgetArea, None, SideLeft},
        {"right of the manager", RightDockWidgetArea, None, SideRight},
        {"top of the manager", TopDockWidgetArea, None, SideTop},
        {"centre of the manager", CenterDockWidgetArea, None, TabOfCentre},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_manager.reset();
        DockManager& manager = withCentre();
        DockAreaWidget* right =
            manager.addDockWidget(RightDockWidgetArea, labelDock(manager, "R"), manager.centralArea());
        DockWidget* dock = labelDock(manager, "New");
        // A null target stands for the manager itself rather than one of its areas.
        DockAreaWidget* target = c.target == Right    ? right
                                 : c.target == Centre ? manager.centralArea()
                                                      : nullptr;
        DockAreaWidget* area = manager.addDockWidget(c.where, dock, target);
        // The rectangles below mean nothing until the pending layout has run.
        settle();
        ASSERT_NE(area, nullptr);
        EXPECT_EQ(dock->dockAreaWidget(), area);
        EXPECT_EQ(area->currentDockWidget(), dock) << "a placed dock comes to the front";
        QRect got = rectIn(manager, area), beside = rectIn(manager, right),
              centre = rectIn(manager, manager.centralArea());
        switch (c.expect) {
        case LeftOfRight:
            // QRect::right() is the last pixel inside, so an area at x 0 that is 100 wide ends at
            // 99 and its neighbour can start at 100 at the earliest. Touching areas pass and
            // overlapping ones fail.
            EXPECT_LE(got.right(), beside.left());
            EXPECT_GE(got.left(), centre.right());
            // The new area lies between the centre and R, so it still counts as being on the
            // right.
            EXPECT_EQ(area_side(manager, area), "right");
            break;
        case RightOfRight:
            EXPECT_GE(got.left(), beside.right());
            break;
        case AboveRight:
            EXPECT_LE(got.bottom(), beside.top());
            // Equal left edges show that R's own column was split, rather than a row laid across
            // the window.
            EXPECT_EQ(got.left(), beside.left());
            EXPECT_EQ(area_side(manager, area), "right");
            break;
        case BelowRight:
            EXPECT_GE(got.top(), beside.bottom());
            EXPECT_EQ(got.left(), beside.left());
            break;
        case TabOfRight:
            // Joining as a tab makes no new area: the call returns R's area, with the new dock
            // after the one already there.
            EXPECT_EQ(area, right);
            EXPECT_EQ(titles(right), (std::vector<std::string>{"R", "New"}));
            break;
        case SideLeft:
            EXPECT_EQ(area_side(manager, area), "left");
            EXPECT_LE(got.right(), centre.left());
            break;
        case SideTop:
            EXPECT_EQ(area_side(manager, area), "top");
            EXPECT_LE(got.bottom(), centre.top());
            break;
        case SideBottom:
            EXPECT_EQ(area_side(manager, area), "bottom");
            EXPECT_GE(got.top(), centre.bottom());
            break;
        case SideRight:
            EXPECT_EQ(area_side(manager, area), "right");
            EXPECT_GE(got.left(), centre.right());
            break;
        case TabOfCentre:
            EXPECT_EQ(area, manager.centralArea());
            break;
        }
    }
}

// "New" first gets an area of its own on the right and is then moved into the tabs on the left, so
// each case checks both the insertion index and the clearing away of the area left behind.
TEST_F(DockManagerTest, TabsGoInAtTheirIndexAndMovedDocksLeaveTheirOldArea) {
    struct Case {
        int index;
        std::vector<std::string> order;
    };
    // The index is a position among the tabs already there: 2 puts "New" between B and C. Both -1
    // and 99, which lie outside 0 to 3, append it.
    const Case cases[] = {
        {0, {"New", "A", "B", "C"}},
        {2, {"A", "B", "New", "C"}},
        {-1, {"A", "B", "C", "New"}},
        {99, {"A", "B", "C", "New"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        m_manager.reset();
        DockManager& manager = withCentre();
        DockAreaWidget* area = manager.addDockWidget(LeftDockWidgetArea, labelDock(manager, "A"));
        manager.addDockWidgetTabToArea(labelDock(manager, "B"), area);
        manager.addDockWidgetTabToArea(labelDock(manager, "C"), area);
        DockWidget* moved = labelDock(manager, "New");
        // The move is expected to delete this area, so it is watched through a QPointer, which
        // turns null on deletion where a plain pointer would dangle.
        QPointer<DockAreaWidget> old = manager.addDockWidget(RightDockWidgetArea, moved);
        // The QDockWidget around the area is watched separately, since it has to go as well and
        // not stay behind empty.
        QPointer<QDockWidget> oldHolder = old->holder();
        EXPECT_EQ(manager.addDockWidgetTabToArea(moved, area, c.index), area);
        EXPECT_EQ(titles(area), c.order);
        EXPECT_EQ(area->currentDockWidget(), moved);
        // No settle() comes between the move and this check, so the area must already be gone when
        // addDockWidgetTabToArea returns.
        EXPECT_TRUE(old.isNull()) << "an area whose last dock left is deleted";
        EXPECT_TRUE(oldHolder.isNull());
        // The pointer is null by now, so this checks that the list has no null entry in the
        // deleted area's place.
        EXPECT_FALSE(manager.dockAreas().contains(old.data()));
        // The tab bar has its own count and texts, which must agree with the area's list of docks.
        EXPECT_EQ(area->tabBar()->count(), 4);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(area->tabBar()->tabText(i).toStdString(), c.order[size_t(i)]);
    }
    // The central area stays when its last movable dock leaves.
    DockManager& manager = *m_manager;
    // This is the manager of the last case, where the titles CentralWidget, A, B, C and New are
    // taken but "Tab" is free.
    DockWidget* tab = labelDock(manager, "Tab");
    manager.addDockWidget(CenterDockWidgetArea, tab);
    // Placing a dock that already has an area moves it. The placeholder stays behind, so the
    // central area is not emptied.
    manager.addDockWidget(BottomDockWidgetArea, tab);
    settle();
    EXPECT_TRUE(manager.dockAreas().contains(manager.centralArea()));
    EXPECT_EQ(area_side(manager, manager.centralArea()), "centre");
}

// The target is the very area that empties once its dock is taken out, so the place has to be kept
// although the area it refers to is deleted.
TEST_F(DockManagerTest, ADockPlacedBesideItsOwnOnlyAreaTakesThatAreasPlace) {
    for (DockWidgetArea where : {LeftDockWidgetArea, RightDockWidgetArea, BottomDockWidgetArea}) {
        SCOPED_TRACE(int(where));
        m_manager.reset();
        DockManager& manager = withCentre();
        DockWidget* alone = labelDock(manager, "Alone");
        // Guarded because the next call both takes this area as its target and deletes it.
        QPointer<DockAreaWidget> old =
            manager.addDockWidget(RightDockWidgetArea, alone, manager.centralArea());
        DockAreaWidget* area = manager.addDockWidget(where, alone, old);
        settle();
        EXPECT_TRUE(old.isNull()) << "the emptied area is gone";
        EXPECT_EQ(alone->dockAreaWidget(), area);
        // The answer is "right" for all three directions: even a dock sent to the left of its old
        // area has nothing but that area to be left of, and so ends up in its place.
        EXPECT_EQ(area_side(manager, area), "right") << "on the side its old area was";
        // Just the centre and the new area remain, with no empty one between them.
        EXPECT_EQ(manager.dockAreas().size(), 2);
    }
}

TEST_F(DockManagerTest, DocksAreFoundByTitleAndTitlesAreUnique) {
    DockManager& manager = withCentre();
    DockWidget* a = labelDock(manager, "Photos");
    DockWidget* b = labelDock(manager, "Loupe 1");
    EXPECT_EQ(manager.findDockWidget(QStringLiteral("Photos")), a);
    EXPECT_EQ(manager.findDockWidget(QStringLiteral("Loupe 1")), b);
    EXPECT_EQ(manager.findDockWidget(QStringLiteral("photos")), nullptr) << "titles are matched exactly";
    EXPECT_EQ(a->objectName(), QStringLiteral("Photos"));
    EXPECT_EQ(a->windowTitle(), QStringLiteral("Photos"));
    // The list is in creation order, with the placeholder from withCentre first.
    EXPECT_EQ(manager.dockWidgets(), (QList<DockWidget*>{manager.centralWidget(), a, b}));

    // Capturing starts after the valid docks were made, so the counts below belong to the two
    // refused calls.
    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
    EXPECT_EQ(manager.createDockWidget(QStringLiteral("Photos")), nullptr);
    EXPECT_EQ(manager.createDockWidget(QString()), nullptr);
    // Each refusal logs exactly one warning that gives its own reason, besides returning null.
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "dock \"Photos\" not created: a dock of that title exists"), 1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "dock \"\" not created: no title"), 1u) << log.text();
    // Still the placeholder and two docks: a refused call leaves nothing registered.
    EXPECT_EQ(manager.dockWidgets().size(), 3);
}

TEST_F(DockManagerTest, TheCentralPlaceholderHasNoTabAndNeitherClosesNorFloats) {
    DockManager& manager = withCentre();
    DockWidget* central = manager.centralWidget();
    DockAreaWidget* centre = manager.centralArea();
    settle();
    EXPECT_TRUE(centre->isCentralWidgetArea());
    // NoTab is the whole feature set, so the placeholder carries no flag that would let it close
    // or float.
    EXPECT_EQ(central->features(), DockWidget::DockWidgetFeatures(DockWidget::NoTab));
    EXPECT_FALSE(centre->titleBar()->isVisible()) << "no tab to show";

    // A refused request must leave no trace: the dock stays open and its toggle action stays
    // checked, so a menu built on that action would still agree with the dock.
    central->toggleView(false);
    EXPECT_FALSE(central->isClosed());
    EXPECT_TRUE(central->toggleViewAction()->isChecked());
    central->setFloating();
    EXPECT_FALSE(central->isFloating());
    // Null reports the refusal, and the next check shows that the placeholder was not taken out of
    // its area first.
    EXPECT_EQ(manager.addDockWidget(RightDockWidgetArea, central), nullptr);
    EXPECT_EQ(central->dockAreaWidget(), centre);

    DockWidget* tab = labelDock(manager, "Dashboard");
    manager.addDockWidget(CenterDockWidgetArea, tab, centre);
    settle();
    EXPECT_TRUE(centre->titleBar()->isVisible());
    // The placeholder keeps index 0 with its tab hidden, so the first dock a user sees in the
    // centre has index 1.
    EXPECT_FALSE(centre->tabBar()->isTabVisible(0));
    EXPECT_TRUE(centre->tabBar()->isTabVisible(1));
    // The central area cannot float or close as a whole: those buttons are hidden.
    EXPECT_FALSE(centre->titleBar()->findChild<QToolButton*>("detachGroupButton")->isVisible());
    EXPECT_FALSE(centre->titleBar()->findChild<QToolButton*>("dockAreaCloseButton")->isVisible());
    // Requests on the whole area are refused too, and they must not close the ordinary dock that
    // shares it with the placeholder.
    centre->setFloating();
    centre->closeArea();
    EXPECT_FALSE(centre->isFloating());
    EXPECT_FALSE(tab->isClosed());

    // Must exist before the second setCentralWidget, which returns null and raises exactly one
    // assertion.
    AssertCapture asserts;
    EXPECT_EQ(manager.setCentralWidget(labelDock(manager, "Second")), nullptr);
    EXPECT_EQ(asserts.count(), 1u);
    expectAssertions();
}

// The steps share one manager and build on each other: B leaves the first area here, so the later
// steps work on what is left, A and C.
TEST_F(DockManagerTest, FloatingMovesADockOrAWholeAreaIntoAWindow) {
    DockManager& manager = withCentre();
    DockAreaWidget* area = manager.addDockWidget(RightDockWidgetArea, labelDock(manager, "A"));
    DockWidget* b = labelDock(manager, "B");
    manager.addDockWidgetTabToArea(b, area);
    manager.addDockWidgetTabToArea(labelDock(manager, "C"), area);
    settle();

    // A double-click on a tab floats that dock alone.
    QTabBar* tabs = area->tabBar();
    // The tabs are A, B and C at 0, 1 and 2, so the click lands on B.
    QTest::mouseDClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(1).center());
    settle();
    ASSERT_TRUE(b->isFloating());
    EXPECT_NE(b->dockAreaWidget(), area);
    EXPECT_EQ(b->dockAreaWidget()->dockWidgetsCount(), 1);
    EXPECT_EQ(titles(area), (std::vector<std::string>{"A", "C"}));
    EXPECT_FALSE(area->isFloating());
    // A floating window takes its title from the dock in it.
    EXPECT_EQ(b->dockAreaWidget()->holder()->windowTitle(), QStringLiteral("B"));

    // Floating the only dock of an area floats the area itself.
    DockAreaWidget* alone = manager.addDockWidget(BottomDockWidgetArea, labelDock(manager, "D"));
    // With a single dock nothing has to be split off, so the same area moves into the window and
    // the pointer to it stays valid.
    manager.findDockWidget(QStringLiteral("D"))->setFloating();
    EXPECT_TRUE(alone->isFloating());
    EXPECT_EQ(manager.findDockWidget(QStringLiteral("D"))->dockAreaWidget(), alone);

    // The detach button floats the whole area; so does a double-click on the title bar's free part.
    auto* detach = area->titleBar()->findChild<QToolButton*>("detachGroupButton");
    ASSERT_TRUE(detach->isVisible());
    QTest::mouseClick(detach, Qt::LeftButton);
    EXPECT_TRUE(area->isFloating());
    EXPECT_EQ(titles(area), (std::vector<std::string>{"A", "C"}));
    // A floating group offers no Detach Group (it would do nothing); docked again, it offers it.
    EXPECT_FALSE(detach->isVisible()) << "a floating group offers Detach Group";
    // Docks the area through the QDockWidget around it rather than through the area, so the button
    // has to follow the holder's actual state and not just the area's own calls.
    area->holder()->setFloating(false);
    settle();
    EXPECT_FALSE(area->isFloating());
    EXPECT_TRUE(detach->isVisible()) << "the docked group lost Detach Group";
    QTest::mouseClick(detach, Qt::LeftButton);
    EXPECT_TRUE(area->isFloating());
    DockAreaWidget* other = manager.addDockWidget(LeftDockWidgetArea, labelDock(manager, "E"));
    settle();
    QTest::mouseDClick(other->titleBar(), Qt::LeftButton, Qt::NoModifier,
                       QPoint(other->titleBar()->width() / 2, other->titleBar()->height() / 2));
    EXPECT_TRUE(other->isFloating());

    // A dock that may not float stays; its area's detach button is hidden (disabled buttons hide).
    DockWidget* fixed = labelDock(manager, "Fixed");
    // The feature is removed before the dock is placed, so its area starts out unable to float.
    fixed->setFeature(DockWidget::DockWidgetFloatable, false);
    DockAreaWidget* fixedArea = manager.addDockWidget(LeftDockWidgetArea, fixed);
    settle();
    // Both ways are tried, through the dock and through its area, and neither may move it.
    fixed->setFloating();
    fixedArea->setFloating();
    EXPECT_FALSE(fixedArea->isFloating());
    EXPECT_FALSE(fixedArea->titleBar()->findChild<QToolButton*>("detachGroupButton")->isVisible());
}

TEST_F(DockManagerTest, AnAreaDraggedByItsTitleBarOutOfTheWindowFloatsAndADoubleClickDocksItBack) {
    DockManager& manager = withCentre();
    DockAreaWidget* area = manager.addDockWidget(BottomDockWidgetArea, labelDock(manager, "Filmstrip"));
    manager.addDockWidgetTabToArea(labelDock(manager, "Log"), area);
    settle();
    QWidget* bar = area->titleBar();
    // The free part of the title bar, right of the tabs.
    const QPoint free(area->tabBar()->geometry().right() + 40, bar->height() / 2);
    // With no child widget at this point, the press belongs to the title bar itself and not to a
    // tab or a button.
    ASSERT_EQ(bar->childAt(free), nullptr) << "a free spot on the title bar";

    QTest::mousePress(bar, Qt::LeftButton, Qt::NoModifier, free);
    // A press becomes a drag only after startDragDistance() pixels. With a distance of 10 this
    // moves 70 pixels up, well past it, yet from the bottom area it is still inside the window.
    QTest::mouseMove(bar, free + QPoint(0, -3 * QApplication::startDragDistance() - 40));
    settle();
    EXPECT_FALSE(area->isFloating()) << "the area keeps its place until it is dropped";
    // QTest takes positions relative to the widget, so the global drop point is mapped back to the
    // title bar. It has to lie outside the manager's window, or the release would not be a drop
    // away from it.
    QTest::mouseMove(bar, bar->mapFromGlobal(QPoint(1600, 300)));
    QTest::mouseRelease(bar, Qt::LeftButton, Qt::NoModifier, bar->mapFromGlobal(QPoint(1600, 300)));
    settle();
    ASSERT_TRUE(area->isFloating()) << "dropped away from the window, it floats";
    EXPECT_TRUE(area->holder()->geometry().contains(QPoint(1600, 300))) << "at the drop point";
    EXPECT_EQ(titles(area), (std::vector<std::string>{"Filmstrip", "Log"}));

    // The title bar travels with its area into the floating window, so the same widget and the
    // same free spot serve again.
    QTest::mouseDClick(bar, Qt::LeftButton, Qt::NoModifier, free);
    settle();
    EXPECT_FALSE(area->isFloating());
    EXPECT_EQ(area_side(manager, area), "bottom") << "back where it was";
}

// Tabs shortened while the window is narrow read in full again as soon as it is wide enough,
// without a click on them.
TEST_F(DockManagerTest, ElidedTabsReadInFullOnceTheWindowGrowsAgain) {
    DockManager& manager = defaultLayout();
    // The areas whose tabs do not show their whole texts: the tabs end short of the extent they
    // take at full length (the tab bar's preferred width).
    const auto elided = [&] {
        // Collects the front tab's text of each area with shortened tabs; an empty string means
        // that all visible tab bars read in full.
        std::string out;
        for (const DockAreaWidget* area : manager.dockAreas()) {
            const QTabBar* bar = area->tabBar();
            // A hidden tab bar has no layout worth measuring.
            if (!bar->isVisible()) continue;
            int end = 0;
            for (int i = 0; i < bar->count(); ++i) {
                // QRect::right() is the last pixel inside, so one is added to get the extent: a
                // tab at 0 that is 80 wide has right() 79 and ends at 80. Hidden tabs take no room
                // and are skipped.
                if (bar->isTabVisible(i)) end = std::max(end, bar->tabRect(i).right() + 1);
            }
            // For example, a preferred width of 240 with tabs ending at 200 means that 40 pixels
            // of text are cut.
            if (end < bar->sizeHint().width()) out += bar->tabText(bar->currentIndex()).toStdString() + " ";
        }
        return out;
    };
    // The starting point has to be free of shortened tabs, or the checks after growing would
    // compare with nothing known.
    ASSERT_EQ(elided(), "") << "at 1200 x 800";
    manager.resize(560, 800);
    settle();
    ASSERT_NE(elided(), "") << "a narrow window shortens some tabs";
    // First the original size, then a larger one; neither step clicks a tab or otherwise prompts
    // the bar to lay itself out again.
    for (const QSize size : {QSize(1200, 800), QSize(1600, 900)}) {
        manager.resize(size);
        settle();
        EXPECT_EQ(elided(), "") << "at " << size.width() << " x " << size.height();
    }
}

// A side area narrowed until its tabs are shortened gets the room its tabs need, taken from the
// centre, when the window grows (maximised) and when another of its docks opens; the centre keeps
// the rest.
TEST_F(DockManagerTest, ASideAreaWithShortenedTabsReadsInFullOnceThereIsRoom) {
    enum Then { WindowGrows, DockOpens };
    struct Case {
        const char* name;
        Then then;
    };
    const Case cases[] = {{"the window grows", WindowGrows}, {"a closed dock of the area opens", DockOpens}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_manager.reset();
        DockManager& manager = withCentre();
        DockAreaWidget* side = manager.addDockWidget(RightDockWidgetArea, labelDock(manager, "Session"));
        manager.addDockWidget(CenterDockWidgetArea, labelDock(manager, "Loupe 1"), side);
        DockWidget* opened = labelDock(manager, "Script Controls");
        manager.addDockWidget(CenterDockWidgetArea, opened, side);
        // Closed beforehand in this case, so the area is narrowed with two tabs showing and then
        // needs room for a third. In the other case all three tabs show from the start.
        if (c.then == DockOpens) opened->toggleView(false);
        manager.resize(1200, 800);
        settle();
        const QTabBar* bar = side->tabBar();
        // How many pixels the visible tabs fall short of their full length: a preferred width of
        // 240 with tabs ending at 100 gives 140, and 0 means that nothing is cut.
        const auto shortBy = [&] {
            int end = 0;
            for (int i = 0; i < bar->count(); ++i)
                if (bar->isTabVisible(i)) end = std::max(end, bar->tabRect(i).right() + 1);
            return bar->sizeHint().width() - end;
        };
        // The operator drags the area's edge until its tabs are shortened.
        ASSERT_TRUE(manager.setSplitterSizes(side, {1100, 100}));
        settle();
        // Without shortened tabs at this point, the check for 0 further down would prove nothing.
        ASSERT_GT(shortBy(), 0) << "the narrowed area shortens its tabs";

        // Growing from 1200 to 1600 adds 400 pixels to share out. Opening the dock leaves the
        // window at 1200, so the room has to come from the centre.
        if (c.then == WindowGrows) {
            manager.resize(1600, 900);
        } else {
            opened->toggleView(true);
        }
        settle();
        EXPECT_EQ(shortBy(), 0) << "the area is " << side->width() << " wide";
        // Guards against the opposite mistake, where the side area takes far more than its tabs
        // need.
        EXPECT_GT(manager.centralArea()->width(), 600) << "the centre keeps the rest";
    }
}

TEST_F(DockManagerTest, HidingTheManagerHidesFloatingAreasUntilItShowsAgain) {
    DockManager& manager = withCentre();
    DockAreaWidget* floating = manager.addDockWidget(RightDockWidgetArea, labelDock(manager, "Float"));
    DockAreaWidget* docked = manager.addDockWidget(LeftDockWidgetArea, labelDock(manager, "Docked"));
    floating->setFloating();
    settle();
    ASSERT_TRUE(floating->holder()->isVisible());

    manager.hideManagerAndFloatingWidgets();
    EXPECT_FALSE(manager.isVisible());
    // A floating holder is a window of its own, which Qt does not hide along with its parent, so
    // the manager has to hide it explicitly.
    EXPECT_FALSE(floating->holder()->isVisible());
    EXPECT_FALSE(docked->isVisible());

    manager.show();
    settle();
    EXPECT_TRUE(floating->holder()->isVisible());
    EXPECT_TRUE(docked->isVisible());
    // Being hidden with the manager is not the same as being closed: the dock keeps its open
    // state, so it can come back when the manager shows.
    EXPECT_FALSE(manager.findDockWidget(QStringLiteral("Float"))->isClosed());
}

TEST_F(DockManagerTest, SplitterSizesOfAnAreaBesideTheCentreAndItsSizeHint) {
    DockManager& manager = withCentre();
    DockWidget* controls = labelDock(manager, "Camera Controls");
    controls->setMinimumSizeHintMode(DockWidget::MinimumSizeHintFromContent);
    // A known minimum for the content gives the size hint a lower bound that can be tested. The
    // mode set above makes the dock take its minimum from this widget.
    controls->widget()->setMinimumSize(180, 120);
    DockAreaWidget* left = manager.addDockWidget(LeftDockWidgetArea, controls, manager.centralArea());
    DockAreaWidget* right =
        manager.addDockWidget(RightDockWidgetArea, labelDock(manager, "Presets"), manager.centralArea());
    manager.addDockWidget(CenterDockWidgetArea, labelDock(manager, "Dashboard"));
    settle();

    // The size hint covers the title bar and the front dock's content.
    QSize hint = left->sizeHint();
    EXPECT_GE(hint.width(), 180);
    // The title bar sits above the content, so their heights add up: a title bar hint of 24 would
    // require at least 144.
    EXPECT_GE(hint.height(), 120 + left->titleBar()->sizeHint().height());

    // The sizes of each pair below add up to this width; at 1200, the second case is {400, 800}.
    const int width = manager.innerWindow()->width();
    struct Case {
        DockAreaWidget* area;
        QList<int> set;
        int own; // the area's width afterwards
        // Sizes run from left to right, so an area left of the centre has its own width first and
        // one on the right has it second.
        bool first;
    };
    const Case cases[] = {
        {left, {hint.width(), width - hint.width()}, hint.width(), true},
        {left, {400, width - 400}, 400, true},
        {right, {width - 260, 260}, 260, false},
    };
    // The manager is not reset between cases, so the right area is sized while the left one still
    // has the width set before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own);
        EXPECT_TRUE(manager.setSplitterSizes(c.area, c.set));
        settle();
        // The width is measured on the holder, the widget that the window's layout actually sizes.
        EXPECT_EQ(c.area->holder()->width(), c.own);
        QList<int> sizes = manager.splitterSizes(c.area);
        ASSERT_EQ(sizes.size(), 2);
        EXPECT_EQ(c.first ? sizes[0] : sizes[1], c.own);
    }

    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Warning);
    // The three refused calls fail for different reasons: the centre has no splitter beside
    // itself, the list has three sizes, and there is no area. Each returns false and logs its own
    // warning once.
    EXPECT_FALSE(manager.setSplitterSizes(manager.centralArea(), {100, 100}));
    EXPECT_FALSE(manager.setSplitterSizes(left, {100, 100, 100}));
    EXPECT_FALSE(manager.setSplitterSizes(nullptr, {100, 100}));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "splitter sizes not set: the area is not beside the centre"), 1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "splitter sizes not set: two sizes expected"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "splitter sizes not set: no area of this manager"), 1u)
        << log.text();
    EXPECT_TRUE(manager.splitterSizes(manager.centralArea()).isEmpty());
    right->setFloating();
    // Once floating, the area no longer shares a splitter with the centre, so it has no sizes to
    // report, just as the central area has none.
    EXPECT_TRUE(manager.splitterSizes(right).isEmpty());
}

} // namespace
} // namespace qm::test
