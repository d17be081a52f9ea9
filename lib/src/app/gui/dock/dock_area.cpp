/*
 * Keeps a group of dock widgets in one place, with a tab for each, a stack showing the front one,
 * and a title bar with buttons. The list m_docks and the index m_current are the state; after
 * refresh, tab i stands for m_docks[i], and stack, buttons and holder agree with it. Removing,
 * moving or selecting a dock ends in refresh, while insertDockWidget leaves that to its caller.
 * Mouse events on both bars enter through eventFilter and drive m_press, which tells a click from
 * a reorder or a drag; the manager carries out the drag and the drop.
 */
#include "qm/app/gui/dock/dock_area.h"

#include "dock_private.h"
#include "qm/app/gui/dock/dock_config.h"
#include "qm/app/gui/dock/dock_widget.h"

#include <QApplication>
#include <QDockWidget>
#include <QEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace qm {

namespace {

QToolButton* make_title_button(QWidget* parent, const char* name, QStyle::StandardPixmap pixmap,
                               const QString& tip) {
    auto* button = new QToolButton(parent);
    button->setObjectName(QString::fromLatin1(name));
    button->setAutoRaise(true);
    button->setIcon(parent->style()->standardIcon(pixmap));
    button->setToolTip(tip);
    // Clicking the button leaves the keyboard focus where it was.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

} // namespace

// Builds the title bar, then the stack, and attaches the holder last, since setHolder moves the
// finished title bar and this widget into it. Without a holder the title bar stays at the top of
// the area's own layout.
DockAreaWidget::DockAreaWidget(DockManager* manager, QDockWidget* holder)
    : QFrame(nullptr), m_manager(manager), m_holder(nullptr) {
    setObjectName(QStringLiteral("dockArea"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_titleBar = new QFrame(this);
    m_titleBar->setObjectName(QStringLiteral("dockAreaTitleBar"));
    m_titleBar->installEventFilter(this);
    auto* bar = new QHBoxLayout(m_titleBar);
    bar->setContentsMargins(0, 0, 0, 0);
    bar->setSpacing(0);
    m_tabBar = new QTabBar(m_titleBar);
    m_tabBar->setObjectName(QStringLiteral("dockAreaTabBar"));
    m_tabBar->setExpanding(false);
    m_tabBar->setDrawBase(false);
    m_tabBar->setUsesScrollButtons(false);
    m_tabBar->setElideMode(Qt::ElideRight);
    m_tabBar->setFocusPolicy(Qt::NoFocus);
    bar->addWidget(m_tabBar);
    bar->addStretch(1);
    // The filter sees the tab bar's mouse events before the bar does, which is what allows
    // reordering and dragging to take them away from it.
    m_tabBar->installEventFilter(this);
    connect(m_tabBar, &QTabBar::currentChanged, this, &DockAreaWidget::handleTabClicked);
    connect(m_tabBar, &QTabBar::tabBarDoubleClicked, this, &DockAreaWidget::handleTabDoubleClicked);

    m_tabsMenuButton = make_title_button(m_titleBar, "tabsMenuButton", QStyle::SP_TitleBarUnshadeButton,
                                         tr("List All Tabs"));
    auto* menu = new QMenu(m_tabsMenuButton);
    m_tabsMenuButton->setMenu(menu);
    m_tabsMenuButton->setPopupMode(QToolButton::InstantPopup);
    // The menu is filled just before it opens, so it needs no update when docks change.
    connect(menu, &QMenu::aboutToShow, this, &DockAreaWidget::fillTabsMenu);
    bar->addWidget(m_tabsMenuButton);
    m_detachButton = make_title_button(m_titleBar, "detachGroupButton", QStyle::SP_TitleBarNormalButton,
                                       tr("Detach Group"));
    connect(m_detachButton, &QToolButton::clicked, this, &DockAreaWidget::setFloating);
    bar->addWidget(m_detachButton);
    m_closeButton = make_title_button(m_titleBar, "dockAreaCloseButton", QStyle::SP_TitleBarCloseButton,
                                      tr("Close Group"));
    connect(m_closeButton, &QToolButton::clicked, this, &DockAreaWidget::closeArea);
    bar->addWidget(m_closeButton);
    layout->addWidget(m_titleBar); // moves into the holder as its title bar (setHolder)

    m_stack = new QStackedWidget(this);
    m_stack->setObjectName(QStringLiteral("dockAreaContent"));
    layout->addWidget(m_stack, 1);
    setHolder(holder);
}

// The docks are children of the stack and are deleted after this body has run. Clearing their back
// pointers first keeps them from reaching an area that is half gone, and the manager must not keep
// it in its list either.
DockAreaWidget::~DockAreaWidget() {
    for (DockWidget* dock : m_docks)
        dock->m_area = nullptr;
    if (m_manager) m_manager->m_areas.removeOne(this);
}

bool DockAreaWidget::isFloating() const {
    return m_holder && m_holder->isFloating();
}

// Out of range, including the -1 that m_current holds when no dock is open, gives null.
DockWidget* DockAreaWidget::dockWidget(int index) const {
    return index >= 0 && index < m_docks.size() ? m_docks[index] : nullptr;
}

QList<DockWidget*> DockAreaWidget::openedDockWidgets() const {
    QList<DockWidget*> open;
    for (DockWidget* dock : m_docks) {
        if (!dock->isClosed()) open << dock;
    }
    return open;
}

DockWidget* DockAreaWidget::currentDockWidget() const {
    return dockWidget(m_current);
}

void DockAreaWidget::setCurrentDockWidget(DockWidget* dock) {
    int i = m_docks.indexOf(dock);
    // A dock that is not in this area, null included, is turned away before it is dereferenced. A
    // closed dock cannot come to the front.
    if (i < 0 || dock->isClosed()) return;
    m_current = i;
    refresh();
}

// Only the front dock counts, not the largest in the stack. A hidden title bar adds no height: a
// 200 by 100 dock under a title bar of 250 by 20 asks for 250 by 120, plus margins.
QSize DockAreaWidget::sizeHint() const {
    QSize content(0, 0);
    if (DockWidget* dock = currentDockWidget()) {
        content = dock->sizeHint().expandedTo(dock->minimumSizeHint());
    }
    QSize title = m_titleBar->isHidden() ? QSize(0, 0) : m_titleBar->sizeHint();
    QMargins margins = contentsMargins();
    return QSize(qMax(content.width(), title.width()) + margins.left() + margins.right(),
                 content.height() + title.height() + margins.top() + margins.bottom());
}

void DockAreaWidget::insertDockWidget(int index, DockWidget* dock) {
    // An index out of range appends.
    if (index < 0 || index > m_docks.size()) index = m_docks.size();
    m_docks.insert(index, dock);
    // The front dock moves up one place if the new one goes in at or before it: with m_current 1,
    // inserting at 0 makes it 2. Tabs and visibility stay as they were until refresh runs.
    if (m_current >= index) ++m_current;
    m_stack->addWidget(dock);
    dock->m_area = this;
}

void DockAreaWidget::removeDockWidget(DockWidget* dock) {
    int i = m_docks.indexOf(dock);
    if (i < 0) return;
    m_docks.removeAt(i);
    // This takes the dock out of the stack without deleting it.
    m_stack->removeWidget(dock);
    dock->m_area = nullptr;
    if (dock == m_pressedDock) {
        // A dock that leaves while its tab is pressed takes the rest of the press with it.
        m_pressedDock = nullptr;
        if (m_press == TabPressed || m_press == Reordering) m_press = Cancelled;
    }
    if (m_current > i) {
        --m_current;
    } else if (m_current == i) {
        // The tab after the removed one (now at its index) comes forward, else the one before.
        m_current = i < m_docks.size() ? i : m_docks.size() - 1;
    }
    refresh();
}

// The target is the index the dock has after the move. The front dock is remembered by pointer and
// looked up again: with A, B, C and B in front, moving 0 to 2 gives B, C, A and m_current 0. The
// stack keeps its own order, since it is switched by widget.
void DockAreaWidget::moveDockWidget(int from, int to) {
    if (from < 0 || from >= m_docks.size() || to < 0 || to >= m_docks.size() || from == to) return;
    DockWidget* front = currentDockWidget();
    m_docks.move(from, to);
    m_current = m_docks.indexOf(front);
    refresh();
}

// One dock that may not move holds the whole group in place. Closed docks count as well, because
// they would move along.
bool DockAreaWidget::canMove() const {
    if (isCentralWidgetArea() || m_docks.isEmpty()) return false;
    for (DockWidget* dock : m_docks) {
        if (!dock->features().testFlag(DockWidget::DockWidgetMovable)) return false;
    }
    return true;
}

bool DockAreaWidget::canFloat() const {
    if (isCentralWidgetArea() || m_docks.isEmpty()) return false;
    for (DockWidget* dock : m_docks) {
        if (!dock->features().testFlag(DockWidget::DockWidgetFloatable)) return false;
    }
    return true;
}

// With the tab-closing option the button concerns just the front dock. Otherwise every open dock
// must be closable, and closed ones are not asked.
bool DockAreaWidget::canClose() const {
    if (m_manager->configFlags() & DOCKCONFIG_DockAreaCloseButtonClosesTab) {
        DockWidget* dock = currentDockWidget();
        return dock && dock->features().testFlag(DockWidget::DockWidgetClosable);
    }
    QList<DockWidget*> open = openedDockWidgets();
    if (open.isEmpty()) return false;
    for (DockWidget* dock : open) {
        if (!dock->features().testFlag(DockWidget::DockWidgetClosable)) return false;
    }
    return true;
}

void DockAreaWidget::setButtonState(QAbstractButton* button, bool wanted, bool enabled) {
    bool hide_disabled = m_manager->configFlags() & DOCKCONFIG_DockAreaHideDisabledButtons;
    button->setEnabled(enabled);
    // A wanted but disabled button is greyed out, or hidden if the configuration says so. An
    // unwanted one is hidden either way.
    button->setVisible(wanted && (enabled || !hide_disabled));
}

// Brings the widgets into line with m_docks and m_current and may be called at any time. The flag
// stops nested calls, because changing tabs emits currentChanged and showing or hiding the holder
// can lead back here.
void DockAreaWidget::refresh() {
    if (m_refreshing) return;
    m_refreshing = true;
    const u64 config = m_manager->configFlags();

    // The front tab must be an open dock: keep it, else the first open one after it, else before it.
    if (!dockWidget(m_current) || m_docks[m_current]->isClosed()) {
        // For open A, closed B at the front, closed C and open D, the search starts at 1 and picks
        // D. Were D closed too, it would go back to A. With nothing open the pick stays -1.
        int from = qMax(m_current, 0), pick = -1;
        for (int i = from; i < m_docks.size() && pick < 0; ++i) {
            if (!m_docks[i]->isClosed()) pick = i;
        }
        for (int i = qMin(from, int(m_docks.size())) - 1; i >= 0 && pick < 0; --i) {
            if (!m_docks[i]->isClosed()) pick = i;
        }
        m_current = pick;
    }

    // Adding or dropping tabs at the end is enough, as the loop below rewrites the text, icon and
    // visibility of each one. Tabs of closed docks are hidden, not removed, to keep tab and dock
    // indices equal.
    while (m_tabBar->count() > m_docks.size())
        m_tabBar->removeTab(m_tabBar->count() - 1);
    while (m_tabBar->count() < m_docks.size())
        m_tabBar->addTab(QString());
    bool any_tab = false;
    for (int i = 0; i < m_docks.size(); ++i) {
        DockWidget* dock = m_docks[i];
        bool shown = !dock->isClosed() && !dock->features().testFlag(DockWidget::NoTab);
        any_tab = any_tab || shown;
        m_tabBar->setTabText(i, dock->title());
        m_tabBar->setTabIcon(i, dock->windowIcon());
        m_tabBar->setTabVisible(i, shown);

        bool closable = dock->features().testFlag(DockWidget::DockWidgetClosable);
        bool wanted = closable && shown &&
                      ((config & DOCKCONFIG_AllTabsHaveCloseButton) ||
                       ((config & DOCKCONFIG_ActiveTabHasCloseButton) && i == m_current));
        bool tool = config & DOCKCONFIG_TabCloseButtonIsToolButton;
        QWidget* button = m_tabBar->tabButton(i, QTabBar::RightSide);
        // A button is made the first time its tab needs one and then stays with that tab index,
        // whichever dock the tab stands for. The click handler therefore looks up the dock when it
        // is clicked.
        if (wanted && !button) {
            QAbstractButton* made;
            if (tool) {
                auto* toolButton = new QToolButton(m_tabBar);
                toolButton->setAutoRaise(true);
                made = toolButton;
            } else {
                auto* pushButton = new QPushButton(m_tabBar);
                pushButton->setFlat(true);
                made = pushButton;
            }
            made->setObjectName(QStringLiteral("tabCloseButton"));
            made->setIcon(style()->standardIcon(QStyle::SP_TitleBarCloseButton));
            made->setToolTip(tr("Close Tab"));
            made->setFocusPolicy(Qt::NoFocus);
            connect(made, &QAbstractButton::clicked, this, &DockAreaWidget::handleTabCloseClicked);
            m_tabBar->setTabButton(i, QTabBar::RightSide, made);
        } else if (button) {
            // Hidden, not deleted: this may run inside the button's own click.
            button->setVisible(wanted);
        }
    }
    // An open dock with NoTab may be in front although its tab is hidden; then just the stack
    // below switches to it.
    if (m_current >= 0 && m_tabBar->isTabVisible(m_current)) m_tabBar->setCurrentIndex(m_current);
    // A hidden tab bar does not tell its layout that its tabs changed.
    m_tabBar->updateGeometry();
    DockWidget* current = currentDockWidget();
    if (current) m_stack->setCurrentWidget(current);
    m_titleBar->setVisible(any_tab);

    setButtonState(m_tabsMenuButton, config & DOCKCONFIG_DockAreaHasTabsMenuButton, any_tab);
    // A floating group is detached already: the button would do nothing, so it is not offered.
    const bool floating = isFloating();
    setButtonState(m_detachButton, (config & DOCKCONFIG_DockAreaHasUndockButton) && !floating,
                   canFloat() && !floating);
    setButtonState(m_closeButton, config & DOCKCONFIG_DockAreaHasCloseButton, canClose());

    bool open = current != nullptr;
    if (m_holder) {
        m_holder->setFeatures(canFloat() ? QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable
                                         : QDockWidget::DockWidgetMovable);
        if (current) {
            m_holder->setWindowTitle(current->title());
            if (config & DOCKCONFIG_FloatingContainerHasWidgetIcon)
                m_holder->setWindowIcon(current->windowIcon());
        }
        // isVisibleTo asks whether the holder itself has been hidden, even while its parent is not
        // on screen. Setting the visibility only on a difference avoids needless show and hide
        // calls.
        if (m_holder->isVisibleTo(m_holder->parentWidget()) != open) m_holder->setVisible(open);
    } else {
        setVisible(open);
    }
    updateGeometry();
    m_refreshing = false;
}

void DockAreaWidget::setHolder(QDockWidget* holder) {
    m_holder = holder;
    if (holder) {
        // Floating or docked again, by any road: the title bar's buttons follow.
        connect(holder, &QDockWidget::topLevelChanged, this, &DockAreaWidget::refresh, Qt::UniqueConnection);
        // Moves the title bar out of the area's own layout into the holder. Both widgets change
        // parent here, which hides them, so they are shown again below.
        holder->setTitleBarWidget(m_titleBar);
        holder->setWidget(this);
        show();
        m_titleBar->setVisible(true);
    }
}

void DockAreaWidget::closeArea() {
    if (!canClose()) return;
    if (m_manager->configFlags() & DOCKCONFIG_DockAreaCloseButtonClosesTab) {
        // canClose has just confirmed that there is a front dock.
        currentDockWidget()->toggleView(false);
        return;
    }
    // The loop runs over a copy of the open docks. They are marked closed first and the widgets
    // are updated once afterwards.
    for (DockWidget* dock : openedDockWidgets())
        dock->setClosedState(true);
    refresh();
}

void DockAreaWidget::setFloating() {
    if (!canFloat()) return;
    m_manager->floatArea(this);
}

// Returning true keeps the event from the watched bar; the two mouse handlers decide that for
// themselves.
bool DockAreaWidget::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::MouseButtonRelease:
        if (watched == m_tabBar) return handleTabBarMouse(static_cast<QMouseEvent*>(event));
        if (watched == m_titleBar) return handleTitleBarMouse(static_cast<QMouseEvent*>(event));
        break;
    case QEvent::MouseButtonDblClick:
        if (watched == m_titleBar) {
            // A floating area's holder docks it back itself.
            if (isFloating()) return false;
            setFloating();
            return true;
        }
        break;
    default:
        break;
    }
    return QFrame::eventFilter(watched, event);
}

// Gives the index the pressed dock's tab should take for pointer position x in tab bar
// coordinates. The last tab whose condition holds wins, so a quick move can pass several at once,
// and hidden tabs are never a target. A pressed dock that is no longer here gives -1, which
// moveDockWidget ignores.
int DockAreaWidget::reorderIndexAt(int x) const {
    const int from = index(m_pressedDock);
    if (from < 0) return -1;
    const int width = m_tabBar->tabRect(from).width();
    int to = from;
    // The dragged tab takes the place of a neighbour once the pointer would lie on it there, so a
    // wide tab passing a narrow one does not swap back and forth.
    for (int i = from + 1; i < m_tabBar->count(); ++i) {
        if (m_tabBar->isTabVisible(i) && x >= m_tabBar->tabRect(i).right() + 1 - width) to = i;
    }
    for (int i = from - 1; i >= 0; --i) {
        if (m_tabBar->isTabVisible(i) && x < m_tabBar->tabRect(i).left() + width) to = i;
    }
    return to;
}

bool DockAreaWidget::handleTabBarMouse(QMouseEvent* event) {
    const QPoint global = event->globalPosition().toPoint();
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // A press during a running drag must not replace the dock or the starting point.
        if (event->button() != Qt::LeftButton || m_manager->isDragging()) return false;
        m_pressedDock = dockWidget(m_tabBar->tabAt(event->position().toPoint()));
        m_press = m_pressedDock ? TabPressed : NoPress;
        m_pressGlobal = global;
        return false; // the tab bar brings the tab to the front
    case QEvent::MouseMove: {
        if (m_press == Dragging) {
            m_manager->moveDrag(global);
            return true;
        }
        // A cancelled press swallows its moves, so the tab bar does not act on them.
        if (m_press == Cancelled) return true;
        if ((m_press != TabPressed && m_press != Reordering) || !(event->buttons() & Qt::LeftButton))
            return false;
        // The dock may have gone to another area since the press.
        if (!m_pressedDock || m_pressedDock->m_area != this) {
            endPress();
            return false;
        }
        const int distance = QApplication::startDragDistance();
        const QRect title(m_titleBar->mapToGlobal(QPoint(0, 0)), m_titleBar->size());
        // The title bar is widened by the drag distance on each side, so a slightly unsteady hand
        // still reorders instead of tearing the tab out.
        if (!title.adjusted(-distance, -distance, distance, distance).contains(global)) {
            // Out of the title bar: the dock goes with the pointer, if it may move.
            if (m_manager->startDrag(this, m_pressedDock, m_pressGlobal)) {
                m_press = Dragging;
                m_manager->moveDrag(global);
            }
            // If the manager refuses the drag, m_press stays unchanged: the next move outside asks
            // again, and coming back into the title bar carries on with reordering.
            return true;
        }
        // Below the drag distance this is still a click and the tab bar gets the move. With a
        // distance of 10, a move of 6 across and 3 down makes 9 and changes nothing.
        if (m_press == TabPressed && (global - m_pressGlobal).manhattanLength() < distance) return false;
        m_press = Reordering;
        moveDockWidget(index(m_pressedDock), reorderIndexAt(m_tabBar->mapFromGlobal(global).x()));
        return true;
    }
    case QEvent::MouseButtonRelease: {
        if (event->button() != Qt::LeftButton) return false;
        const Press was = m_press;
        // The press is ended before the drop, because members may be gone afterwards; the local
        // copy tells what it was.
        endPress();
        if (was != Dragging) return false;
        // The drop may delete this area; the tab bar, if it stays, still has to let its press go.
        QPointer<QTabBar> bar = m_tabBar;
        m_manager->dropDrag(global);
        if (bar) {
            // The tab bar saw the press but not this release, as the filter keeps it back. It gets
            // one at (-1, -1), outside its tabs.
            QMouseEvent release(QEvent::MouseButtonRelease, QPointF(-1, -1), QPointF(global), Qt::LeftButton,
                                Qt::NoButton, event->modifiers());
            QCoreApplication::sendEvent(bar, &release);
        }
        return true;
    }
    default:
        return false;
    }
}

bool DockAreaWidget::handleTitleBarMouse(QMouseEvent* event) {
    // The central area's title bar holds only its tabs: it never moves.
    if (isCentralWidgetArea()) return false;
    const QPoint global = event->globalPosition().toPoint();
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        if (event->button() != Qt::LeftButton || m_manager->isDragging()) return false;
        // Taken here, so the holder's own dragging never starts.
        m_press = TitlePressed;
        m_pressGlobal = global;
        return true;
    case QEvent::MouseMove:
        if (m_press == Dragging) {
            m_manager->moveDrag(global);
        } else if (m_press == TitlePressed && (event->buttons() & Qt::LeftButton) &&
                   (global - m_pressGlobal).manhattanLength() >= QApplication::startDragDistance()) {
            if (m_manager->startDrag(this, nullptr, m_pressGlobal)) {
                m_press = Dragging;
                m_manager->moveDrag(global);
            } else {
                // Unlike a tab press, a refused drag of the whole group is not tried again until
                // the next press.
                m_press = Cancelled;
            }
        }
        // Moves belonging to a press taken here are kept from the holder.
        return m_press != NoPress;
    case QEvent::MouseButtonRelease: {
        if (event->button() != Qt::LeftButton) return false;
        const Press was = m_press;
        endPress();
        if (was == Dragging) m_manager->dropDrag(global); // may delete this area
        // The result comes from the local copy, since the area may no longer exist.
        return was != NoPress;
    }
    default:
        return false;
    }
}

void DockAreaWidget::handleTabClicked(int index) {
    // refresh changes the current tab itself, and that signal must not be taken for a click.
    if (m_refreshing) return;
    DockWidget* dock = dockWidget(index);
    if (dock && !dock->isClosed()) setCurrentDockWidget(dock);
}

// A double click beside the tabs arrives with index -1 and detaches the whole group; one on a tab
// concerns that dock alone.
void DockAreaWidget::handleTabDoubleClicked(int index) {
    DockWidget* dock = dockWidget(index);
    if (dock) {
        dock->setFloating();
    } else {
        setFloating();
    }
}

void DockAreaWidget::handleTabCloseClicked() {
    for (int i = 0; i < m_tabBar->count(); ++i) {
        // The button carries no dock of its own, so it is matched by address, and the tab's index
        // then leads to the dock.
        if (m_tabBar->tabButton(i, QTabBar::RightSide) == sender()) {
            if (DockWidget* dock = dockWidget(i)) dock->toggleView(false);
            return;
        }
    }
}

void DockAreaWidget::fillTabsMenu() {
    QMenu* menu = m_tabsMenuButton->menu();
    menu->clear();
    for (DockWidget* dock : m_docks) {
        if (dock->isClosed() || dock->features().testFlag(DockWidget::NoTab)) continue;
        QAction* action = menu->addAction(dock->windowIcon(), dock->title());
        // The dock is the receiver, so the connection ends with it if it is deleted while the menu
        // still has the entry.
        connect(action, &QAction::triggered, dock, &DockWidget::raise);
    }
}

} // namespace qm
