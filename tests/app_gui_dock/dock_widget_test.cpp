// A dock: its content (never in a scroll area, taken out and put back), its minimum size, its
// toggle-view action, opening and closing in its area, and raising.

#include "dock_fixture.h"

#include <QAction>
#include <QLabel>
#include <QScrollArea>
#include <QTabBar>
#include <QVBoxLayout>

namespace qm::test {
namespace {

class DockWidgetTest : public DockTest {
protected:
    // A shown manager with the central placeholder and an area at the left holding A, B and C.
    DockAreaWidget* threeTabs() {
        DockManager& manager = shownManager();
        manager.setCentralWidget(labelDock(manager, "CentralWidget"));
        DockAreaWidget* area =
            manager.addDockWidget(LeftDockWidgetArea, labelDock(manager, "A"), manager.centralArea());
        manager.addDockWidgetTabToArea(labelDock(manager, "B"), area);
        manager.addDockWidgetTabToArea(labelDock(manager, "C"), area);
        settle();
        return area;
    }
};

TEST_F(DockWidgetTest, ContentIsHeldWithoutScrollAreaTakenOutAndPutBack) {
    DockAreaWidget* area = threeTabs();
    DockWidget* a = dock("A");
    a->raise();
    settle();
    QWidget* content = a->widget();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->parentWidget(), a);
    EXPECT_EQ(a->findChild<QScrollArea*>(), nullptr);
    EXPECT_TRUE(content->isVisible());

    // Taken out: the caller owns it; put back: shown in the dock again.
    QWidget* taken = a->takeWidget();
    EXPECT_EQ(taken, content);
    EXPECT_EQ(a->widget(), nullptr);
    EXPECT_EQ(taken->parentWidget(), nullptr);
    EXPECT_FALSE(taken->isVisible());
    a->setWidget(taken);
    settle();
    EXPECT_EQ(a->widget(), content);
    EXPECT_EQ(content->parentWidget(), a);
    EXPECT_TRUE(content->isVisible());

    // Taken by another window's layout (as a panel is shown alone), then put back.
    {
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(content);
        window.show();
        settle();
        EXPECT_EQ(content->parentWidget(), &window);
        a->setWidget(content);
        settle();
        EXPECT_EQ(content->parentWidget(), a);
        EXPECT_EQ(layout->count(), 0);
        EXPECT_EQ(a->widget(), content);
    }
    EXPECT_TRUE(content->isVisible());
    EXPECT_EQ(area->currentDockWidget(), a);

    // A new content releases the old one to the caller.
    auto* replacement = new QLabel(QStringLiteral("replacement"));
    a->setWidget(replacement);
    EXPECT_EQ(a->widget(), replacement);
    EXPECT_EQ(content->parentWidget(), nullptr);
    delete content;

    // A content destroyed by its owner leaves the dock empty.
    delete replacement;
    EXPECT_EQ(a->widget(), nullptr);
}

TEST_F(DockWidgetTest, MinimumSizeComesFromTheContentWhenAsked) {
    DockManager& manager = shownManager();
    DockWidget* dock = manager.createDockWidget(QStringLiteral("Preview"));
    auto* content = new QLabel(QStringLiteral("big"));
    content->setMinimumSize(300, 200);
    dock->setWidget(content);
    EXPECT_LT(dock->minimumSizeHint().width(), 300) << "by default a dock may be smaller than its content";
    dock->setMinimumSizeHintMode(DockWidget::MinimumSizeHintFromContent);
    EXPECT_GE(dock->minimumSizeHint().width(), 300);
    EXPECT_GE(dock->minimumSizeHint().height(), 200);
    manager.addDockWidget(LeftDockWidgetArea, dock);
    settle();
    EXPECT_GE(dock->width(), 300);
    EXPECT_GE(dock->height(), 200);
}

TEST_F(DockWidgetTest, ToggleViewActionFollowsTheDockAndOpensOrClosesIt) {
    DockAreaWidget* area = threeTabs();
    DockWidget* b = dock("B");
    QAction* action = b->toggleViewAction();
    EXPECT_EQ(action->text(), QStringLiteral("B"));
    EXPECT_TRUE(action->isCheckable());
    EXPECT_TRUE(action->isChecked());

    std::vector<bool> toggles;
    QObject::connect(b, &DockWidget::viewToggled, [&](bool open) { toggles.push_back(open); });
    action->trigger();
    EXPECT_TRUE(b->isClosed());
    EXPECT_FALSE(action->isChecked());
    EXPECT_FALSE(area->tabBar()->isTabVisible(1));
    EXPECT_EQ(b->dockAreaWidget(), area) << "a closed dock keeps its area";
    action->trigger();
    EXPECT_FALSE(b->isClosed());
    EXPECT_EQ(area->currentDockWidget(), b) << "an opened dock comes to the front";
    EXPECT_EQ(toggles, (std::vector<bool>{false, true}));

    // Closing every dock hides the area; opening one shows it again in the same place.
    for (const char* title : {"A", "B", "C"})
        dock(title)->toggleView(false);
    settle();
    EXPECT_EQ(area_side(*m_manager, area), "hidden");
    EXPECT_EQ(area->currentDockWidget(), nullptr);
    dock("C")->toggleView(true);
    settle();
    EXPECT_EQ(area_side(*m_manager, area), "left");
    EXPECT_EQ(area->currentDockWidget(), dock("C"));
    EXPECT_EQ(area->openedDockWidgets(), (QList<DockWidget*>{dock("C")}));
}

TEST_F(DockWidgetTest, ClosingTheFrontTabBringsItsNeighbourForward) {
    struct Case {
        const char* closed;
        const char* front; // before closing
        const char* next;
    };
    const Case cases[] = {
        {"A", "A", "B"}, // the tab after it
        {"C", "C", "B"}, // the last tab: the one before it
        {"B", "C", "C"}, // not the front tab: the front stays
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.closed);
        m_manager.reset();
        DockAreaWidget* area = threeTabs();
        dock(c.front)->raise();
        dock(c.closed)->toggleView(false);
        EXPECT_EQ(area->currentDockWidget(), dock(c.next));
        EXPECT_EQ(area->tabBar()->currentIndex(), area->index(dock(c.next)));
    }
}

TEST_F(DockWidgetTest, RaiseBringsAnOpenDockToTheFrontAndLeavesAClosedOneClosed) {
    DockAreaWidget* area = threeTabs();
    dock("A")->raise();
    EXPECT_EQ(area->currentDockWidget(), dock("A"));
    EXPECT_EQ(area->tabBar()->currentIndex(), 0);

    dock("B")->toggleView(false);
    dock("B")->raise();
    EXPECT_TRUE(dock("B")->isClosed());
    EXPECT_EQ(area->currentDockWidget(), dock("A"));

    // A click on a tab brings its dock forward as well.
    area->tabBar()->setCurrentIndex(2);
    EXPECT_EQ(area->currentDockWidget(), dock("C"));
}

TEST_F(DockWidgetTest, ADockWithoutTheClosableFeatureStaysOpen) {
    DockAreaWidget* area = threeTabs();
    DockWidget* a = dock("A");
    a->setFeature(DockWidget::DockWidgetClosable, false);
    a->toggleView(false);
    EXPECT_FALSE(a->isClosed());
    a->toggleViewAction()->trigger();
    EXPECT_FALSE(a->isClosed());
    EXPECT_TRUE(a->toggleViewAction()->isChecked());
    // Nor does its area close as a whole: the close button is hidden and does nothing.
    settle();
    area->closeArea();
    EXPECT_FALSE(a->isClosed());
    EXPECT_FALSE(dock("B")->isClosed());
}

} // namespace
} // namespace qm::test
