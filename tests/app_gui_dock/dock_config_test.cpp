// The docking configuration: the GUI application's flag set, the record refusing changes while a
// manager exists, and the title-bar and tab buttons each flag asks for.

#include "dock_fixture.h"

#include "qm/app/gui/dock/dock_config.h"

#include <QAction>
#include <QDockWidget>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QMenu>
#include <QPushButton>
#include <QTabBar>
#include <QToolButton>

namespace qm::test {
namespace {

// Checks how the docking flags, one record reached through free functions, shape the widgets a
// manager builds. The record takes changes only while no manager exists, so the tests that vary
// flags drop the fixture's manager first, set the flags, and then ask for a shown manager.
// Labelled docks are put into areas, the layout is settled, and the resulting buttons, icons and
// previews are found by index or object name and compared with what the flags ask for. The
// application's own flag set is the base that the button cases alter.
class DockConfigTest : public DockTest {};

TEST_F(DockConfigTest, TheApplicationsSwitchesLeaveTheirFlagSet) {
    // Starting from an empty record makes the comparison exact: a flag that the application's
    // set-up failed to switch on could not be hidden by one left over from before.
    dockconfig_set_flags(0);
    apply_application_dock_config();
    // 0x1004C823 without 0x1, with 0x8, 0x40, 0x80, 0x10000, 0x80000 and 0x100000000.
    EXPECT_EQ(dockconfig_flags(), 0x1100DC8EAull);
    // The same set as a plain value, which the button cases further down combine with other flags
    // without reading the record.
    EXPECT_EQ(application_dock_config(), 0x1100DC8EAull);
    EXPECT_TRUE(dockconfig_test(DOCKCONFIG_AllTabsHaveCloseButton | DOCKCONFIG_TabCloseButtonIsToolButton));
    EXPECT_FALSE(dockconfig_test(DOCKCONFIG_ActiveTabHasCloseButton));
    EXPECT_FALSE(dockconfig_test(DOCKCONFIG_DockAreaCloseButtonClosesTab));
}

// Both ways of writing, one flag or the whole set, have to be refused while a manager lives, and
// accepted again once it is gone.
TEST_F(DockConfigTest, TheFlagsCannotChangeWhileAManagerExists) {
    const u64 before = dockconfig_flags();
    {
        DockManager manager;
        // Each refused write raises one assertion, so the two calls below give a count of 2.
        // Checking only the flags would miss a refusal that happens silently.
        AssertCapture asserts;
        dockconfig_set_flag(DOCKCONFIG_DockAreaCloseButtonClosesTab, true);
        dockconfig_set_flags(0);
        EXPECT_EQ(asserts.count(), 2u);
        EXPECT_EQ(dockconfig_flags(), before);
        // The manager's own view of the flags must agree with the record after the refused writes.
        EXPECT_EQ(manager.configFlags(), before);
    }
    expectAssertions();
    // The inner block has ended and destroyed the manager, so the same call that was refused above
    // now takes effect and changes just this one bit.
    dockconfig_set_flag(DOCKCONFIG_DockAreaCloseButtonClosesTab, true);
    EXPECT_EQ(dockconfig_flags(), before | DOCKCONFIG_DockAreaCloseButtonClosesTab);
}

TEST_F(DockConfigTest, TitleBarAndTabButtonsFollowTheFlags) {
    const u64 app = application_dock_config();
    struct Case {
        const char* name;
        u64 flags;
        std::vector<bool> tabClose; // a visible close button on tabs A, B, C (A in front)
        const char* closeClass;     // class of the tab close buttons
        bool menu, detach, close;   // the area's buttons shown
        bool centreDetachShown;     // the central area's detach button (it cannot act)
        // Whether A, B and C are closed after a click on the area's close button. It is read only
        // when that button is shown, so the last row's values are not compared.
        std::vector<bool> closedAfterAreaClose;
    };
    // Each row starts from the application's set and changes only the flags it is about. With
    // DOCKCONFIG_DockAreaCloseButtonClosesTab added, for example, one click closes the front dock
    // A alone, giving true, false, false, where the plain set closes all three.
    const Case cases[] = {
        {"application", app, {true, true, true}, "QToolButton", true, true, true, false, {true, true, true}},
        {"only the front tab",
         (app & ~DOCKCONFIG_AllTabsHaveCloseButton) | DOCKCONFIG_ActiveTabHasCloseButton,
         {true, false, false},
         "QToolButton",
         true,
         true,
         true,
         false,
         {true, true, true}},
        {"no tab close buttons",
         app & ~(DOCKCONFIG_AllTabsHaveCloseButton | DOCKCONFIG_ActiveTabHasCloseButton),
         {false, false, false},
         "",
         true,
         true,
         true,
         false,
         {true, true, true}},
        {"push buttons",
         app & ~DOCKCONFIG_TabCloseButtonIsToolButton,
         {true, true, true},
         "QPushButton",
         true,
         true,
         true,
         false,
         {true, true, true}},
        {"close button closes the tab",
         app | DOCKCONFIG_DockAreaCloseButtonClosesTab,
         {true, true, true},
         "QToolButton",
         true,
         true,
         true,
         false,
         {true, false, false}},
        {"disabled buttons shown",
         app & ~DOCKCONFIG_DockAreaHideDisabledButtons,
         {true, true, true},
         "QToolButton",
         true,
         true,
         true,
         true,
         {true, true, true}},
        {"no area buttons",
         app & ~(DOCKCONFIG_DockAreaHasTabsMenuButton | DOCKCONFIG_DockAreaHasUndockButton |
                 DOCKCONFIG_DockAreaHasCloseButton),
         {true, true, true},
         "QToolButton",
         false,
         false,
         false,
         false,
         {false, false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old manager must go before the flags are written, otherwise the record would refuse
        // them and the case would run with the previous row's flags.
        m_manager.reset();
        dockconfig_set_flags(c.flags);
        DockManager& manager = shownManager();
        manager.setCentralWidget(labelDock(manager, "CentralWidget"));
        DockWidget* docks[] = {labelDock(manager, "A"), labelDock(manager, "B"), labelDock(manager, "C")};
        DockAreaWidget* area = manager.addDockWidget(RightDockWidgetArea, docks[0], manager.centralArea());
        manager.addDockWidgetTabToArea(docks[1], area);
        manager.addDockWidgetTabToArea(docks[2], area);
        manager.addDockWidget(CenterDockWidgetArea, labelDock(manager, "Dashboard"));
        // Adding tabs may change the front one, and both the front-tab row and the row that closes
        // a single tab expect A in front.
        docks[0]->raise();
        settle();

        QTabBar* tabs = area->tabBar();
        for (int i = 0; i < 3; ++i) {
            QWidget* button = tabs->tabButton(i, QTabBar::RightSide);
            // A tab without a button and a tab with a hidden button both count as not shown, so a
            // row does not depend on which of the two the tab bar uses.
            bool shown = button && button->isVisible();
            EXPECT_EQ(shown, c.tabClose[size_t(i)]) << "tab " << i;
            if (shown) {
                EXPECT_EQ(button->objectName(), QStringLiteral("tabCloseButton"));
                // This compares the exact class name, not inheritance. The empty name in the row
                // without tab buttons is never reached.
                EXPECT_STREQ(button->metaObject()->className(), c.closeClass);
            }
        }
        QWidget* bar = area->titleBar();
        // The area buttons are looked up even in the row that switches them off, so they must
        // exist as hidden children; a null result here would crash the test.
        EXPECT_EQ(bar->findChild<QToolButton*>("tabsMenuButton")->isVisible(), c.menu);
        EXPECT_EQ(bar->findChild<QToolButton*>("detachGroupButton")->isVisible(), c.detach);
        QToolButton* close = bar->findChild<QToolButton*>("dockAreaCloseButton");
        EXPECT_EQ(close->isVisible(), c.close);
        QToolButton* centreDetach =
            manager.centralArea()->titleBar()->findChild<QToolButton*>("detachGroupButton");
        EXPECT_EQ(centreDetach->isVisible(), c.centreDetachShown);
        // The central area's detach button stays disabled in every row; the flags decide only
        // whether it is visible.
        EXPECT_FALSE(centreDetach->isEnabled());

        if (c.close) {
            close->click();
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(docks[i]->isClosed(), c.closedAfterAreaClose[size_t(i)]) << i;
        }
    }
}

TEST_F(DockConfigTest, ATabCloseButtonClosesItsDockAndTheTabsMenuListsTheOpenDocks) {
    DockManager& manager = shownManager();
    DockWidget* a = labelDock(manager, "A");
    DockWidget* b = labelDock(manager, "B");
    DockWidget* c = labelDock(manager, "C");
    DockAreaWidget* area = manager.addDockWidget(LeftDockWidgetArea, a);
    manager.addDockWidgetTabToArea(b, area);
    manager.addDockWidgetTabToArea(c, area);
    settle();

    // Tabs keep the order in which the docks were added, so index 1 is B. The cast goes to the
    // common base class because a flag chooses between a tool button and a push button.
    auto* closeB = qobject_cast<QAbstractButton*>(area->tabBar()->tabButton(1, QTabBar::RightSide));
    ASSERT_NE(closeB, nullptr);
    closeB->click();
    EXPECT_TRUE(b->isClosed());
    EXPECT_FALSE(a->isClosed());
    EXPECT_FALSE(c->isClosed());

    QMenu* menu = area->titleBar()->findChild<QToolButton*>("tabsMenuButton")->menu();
    ASSERT_NE(menu, nullptr);
    // Raising the signal by hand stands in for opening the menu, so its entries can be read
    // without a popup on screen.
    emit menu->aboutToShow();
    QStringList entries;
    for (QAction* action : menu->actions())
        entries << action->text();
    EXPECT_EQ(entries, (QStringList{"A", "C"}));
    // The entries follow the tab order with the closed B left out, so the first one is A, and
    // triggering it must bring A to the front.
    menu->actions().first()->trigger();
    EXPECT_EQ(area->currentDockWidget(), a);
}

TEST_F(DockConfigTest, AFloatingAreasWindowShowsItsFrontDocksIconWhenAsked) {
    QPixmap red(16, 16);
    red.fill(Qt::red);
    const QIcon icon(red);
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "icon flag on" : "icon flag off");
        m_manager.reset();
        dockconfig_set_flag(DOCKCONFIG_FloatingContainerHasWidgetIcon, on);
        DockManager& manager = shownManager();
        DockWidget* dock = labelDock(manager, "Loupe 1");
        dock->setWindowIcon(icon);
        DockAreaWidget* area = manager.addDockWidget(RightDockWidgetArea, dock);
        dock->setFloating();
        settle();
        // The area pointer was taken before the dock floated. This confirms that the same area now
        // sits in a floating window, so that its holder's title and icon are the ones to check.
        ASSERT_TRUE(area->isFloating());
        EXPECT_EQ(area->holder()->windowTitle(), QStringLiteral("Loupe 1"));
        // Compares pixels, since the window may hold its own icon object. With the flag off, a
        // missing icon yields a null image, which also differs from the red square.
        const bool same = area->holder()->windowIcon().pixmap(16).toImage() == red.toImage();
        EXPECT_EQ(same, on);
    }
}

TEST_F(DockConfigTest, TheDragPreviewShowsTheDocksPictureWhenAsked) {
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "picture flag on" : "picture flag off");
        m_manager.reset();
        dockconfig_set_flag(DOCKCONFIG_DragPreviewShowsContentPixmap, on);
        DockManager& manager = shownManager();
        DockAreaWidget* area = manager.addDockWidget(LeftDockWidgetArea, labelDock(manager, "A"));
        manager.addDockWidgetTabToArea(labelDock(manager, "B"), area);
        settle();

        QTabBar* tabs = area->tabBar();
        MouseDrag mouse(tabs, tabs->tabRect(1).center());
        // Drags tab B to a point 120 pixels below its centre, out of the tab bar, so that the dock
        // leaves the tab row and a preview window appears.
        mouse.moveTo(tabs->mapToGlobal(tabs->tabRect(1).center()) + QPoint(0, 120));
        QWidget* preview = shown_window("dockDragPreview");
        ASSERT_NE(preview, nullptr) << "a preview follows the dragged dock";
        EXPECT_TRUE(preview->geometry().contains(mouse.at()));
        auto* picture = preview->findChild<QLabel*>("dockDragPreviewPicture");
        EXPECT_EQ(picture != nullptr, on);
        if (picture) {
            EXPECT_FALSE(picture->pixmap().isNull());
        }
        // Escape has to come before the release, because releasing first would end the drag as a
        // drop. Afterwards the preview must be gone and both docks still in the area.
        mouse.escape();
        mouse.release();
        settle();
        EXPECT_EQ(shown_window("dockDragPreview"), nullptr);
        EXPECT_EQ(area->dockWidgetsCount(), 2) << "Escape left the dock in its area";
    }
}

} // namespace
} // namespace qm::test
