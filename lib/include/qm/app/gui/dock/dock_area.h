#pragma once
// A dock area: a group of docks shown as tabs, one of them in front. Its title bar holds the tab
// bar ("dockAreaTabBar"), the tabs-menu button ("tabsMenuButton"), the button that floats the whole
// area ("detachGroupButton") and its close button ("dockAreaCloseButton"), as the manager's
// configuration (qm::DockConfigFlag) asks; tab close buttons are named "tabCloseButton".
// - GUI thread only. Made and owned by qm::DockManager. The manager's central area is the inner
//   window's central widget; every other area sits in a QDockWidget of the inner window that the
//   layer names "DockArea<n>" (its place, size and floating state are that QDockWidget's).
// - An area exists while it holds docks: moving its last dock away deletes it (the central area
//   stays). An area whose docks are all closed is hidden and keeps its place.
// - The title bar is hidden while no open dock shows a tab (an area holding only the central
//   placeholder). For an area in a QDockWidget it is that QDockWidget's title bar; a double-click
//   on it floats the area, or docks a floating one back.
// - Dragging with the left button (qm::DockManager shows the drop targets):
//   - a tab along the title bar moves its dock within the area (the saved state keeps the order);
//   - a tab out of the title bar by more than the platform's drag distance takes that one dock (a
//     dock without the Movable feature stays); a preview follows the pointer;
//   - the title bar's free part takes the whole area; a floating area's window follows the pointer,
//     as does the window of a floating area of one dock dragged by its tab. The central area, and
//     a docked area holding a dock that may not move, stay put; a floating one only moves its
//     window, without drop targets.
//   A drop on a target places the dock or area there: as tabs of that area in its centre, in a new
//   area beside it at its sides (a floating area offers its centre only), at that side of the
//   window at the window's edges. Elsewhere a dragged dock or area floats at the drop point (one
//   that may not float stays) and a floating window stays where it was moved. Escape cancels.

#include <QFrame>
#include <QList>
#include <QPoint>

class QDockWidget;
class QStackedWidget;
class QTabBar;
class QToolButton;
class QAbstractButton;
class QMouseEvent;

namespace qm {

class DockManager;
class DockWidget;

class DockAreaWidget : public QFrame {
    Q_OBJECT
public:
    ~DockAreaWidget() override;

    DockManager* dockManager() const { return m_manager; }
    // Whether this is the manager's central area (it can neither float nor be closed as a whole).
    bool isCentralWidgetArea() const { return m_holder == nullptr; }
    // Whether the area is a floating window.
    bool isFloating() const;

    // The docks, in tab order (closed ones included).
    const QList<DockWidget*>& dockWidgets() const { return m_docks; }
    int dockWidgetsCount() const { return m_docks.size(); }
    DockWidget* dockWidget(int index) const;
    int index(DockWidget* dock) const { return m_docks.indexOf(dock); }
    // The docks that are open, in tab order.
    QList<DockWidget*> openedDockWidgets() const;
    // The front dock (null when every dock is closed).
    DockWidget* currentDockWidget() const;
    int currentIndex() const { return m_current; }
    // Makes an open dock of this area the front tab; a closed dock or one of another area is
    // ignored.
    void setCurrentDockWidget(DockWidget* dock);

    // The title bar, for tests and the style sheet.
    QWidget* titleBar() const { return m_titleBar; }
    QTabBar* tabBar() const { return m_tabBar; }
    // The QDockWidget of the inner window that holds this area (null for the central area).
    QDockWidget* holder() const { return m_holder; }

    QSize sizeHint() const override;

public slots:
    // The close button: closes the whole area (every closable dock), or only the front tab when
    // the configuration says so.
    void closeArea();
    // Floats the whole area (the detach button and a double-click on the title bar). The central
    // area, and an area holding a dock that may not float, stay put.
    void setFloating();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend class DockManager;
    friend class DockWidget;
    DockAreaWidget(DockManager* manager, QDockWidget* holder);

    // Inserts the dock as a tab at index (-1: the end); it leaves the stacked content hidden.
    void insertDockWidget(int index, DockWidget* dock);
    // Takes the dock out of this area (the area may become empty).
    void removeDockWidget(DockWidget* dock);
    // Moves the dock at index from to index to (the front dock stays in front).
    void moveDockWidget(int from, int to);
    // Brings tab bar, buttons, stacked content and the area's visibility in line with the docks.
    void refresh();
    void setHolder(QDockWidget* holder);
    bool canFloat() const;
    // Whether the whole area may be dragged by its title bar (not the central area, every dock
    // movable).
    bool canMove() const;
    bool canClose() const;
    void setButtonState(QAbstractButton* button, bool wanted, bool enabled);
    void handleTabClicked(int index);
    void handleTabDoubleClicked(int index);
    void handleTabCloseClicked();
    void fillTabsMenu();
    // The mouse on the tab bar and on the title bar's free part: reorder, or a drag of the manager.
    bool handleTabBarMouse(QMouseEvent* event);
    bool handleTitleBarMouse(QMouseEvent* event);
    // The tab to move the pressed dock to for a pointer at x of the tab bar (-1: none).
    int reorderIndexAt(int x) const;
    // Ends the press: a drag cancelled by Escape ignores the rest of it.
    void endPress() {
        m_press = NoPress;
        m_pressedDock = nullptr;
    }

    enum Press { NoPress, TabPressed, Reordering, TitlePressed, Dragging, Cancelled };

    DockManager* m_manager;
    QDockWidget* m_holder;
    Press m_press = NoPress;
    DockWidget* m_pressedDock = nullptr;
    QPoint m_pressGlobal;
    QList<DockWidget*> m_docks;
    int m_current = -1;
    bool m_refreshing = false;
    QWidget* m_titleBar = nullptr;
    QTabBar* m_tabBar = nullptr;
    QToolButton* m_tabsMenuButton = nullptr;
    QToolButton* m_detachButton = nullptr;
    QToolButton* m_closeButton = nullptr;
    QStackedWidget* m_stack = nullptr;
};

} // namespace qm
