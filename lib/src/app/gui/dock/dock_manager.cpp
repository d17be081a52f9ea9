/*
 * Keeps titled docks in tabbed areas around a centre and lets an inner QMainWindow do the layout:
 * the central area is that window's central widget, and other areas each sit in one of its
 * QDockWidgets, called the holder. Moves follow one pattern: detach the dock, find or make the
 * area, insert, refresh, then delete the old area if it is empty. Saving joins the inner window's
 * own bytes with a list of areas and dock titles. Restoring puts docks into areas by title and
 * holder name first, and only then hands the window its bytes. Perspectives are such saved states
 * kept by name.
 */
#include "qm/app/gui/dock/dock_manager.h"

#include "dock_drag.h"
#include "dock_private.h"
#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_config.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/core/log.h"

#include <QDockWidget>
#include <QMainWindow>
#include <QPointer>
#include <QResizeEvent>
#include <QSettings>
#include <QVBoxLayout>

namespace qm {

namespace {

// Goes into each perspective's header. Perspectives stored with another number fail to decode, so
// loadPerspectives skips them.
constexpr int PERSPECTIVE_VERSION = 0;
// Holder names such as "DockArea3" end up in saved states, and newHolderArea reads the number back
// from them.
const char* const HOLDER_PREFIX = "DockArea";
const char* const PERSPECTIVE_GROUP = "DockPerspectives";

// The QDockWidget of the inner window that holds one area. The area's title bar is its title bar:
// dragging the title bar's free part moves the area (Qt docks it where it is dropped, or leaves it
// floating), a double-click on it floats a docked area and docks a floating one back.
class DockHolder : public QDockWidget {
public:
    explicit DockHolder(QWidget* parent) : QDockWidget(parent) {
        // Closable is left out on purpose: docks are closed through their own closed state, which
        // the holder knows nothing of.
        setFeatures(QDockWidget::DockWidgetMovable | QDockWidget::DockWidgetFloatable);
    }
};

// NoDockWidgetArea stands for the centre as well as for unknown values, so callers deal with the
// centre before they treat that result as an error.
Qt::DockWidgetArea qt_side(DockWidgetArea area) {
    switch (area) {
    case LeftDockWidgetArea:
        return Qt::LeftDockWidgetArea;
    case RightDockWidgetArea:
        return Qt::RightDockWidgetArea;
    case TopDockWidgetArea:
        return Qt::TopDockWidgetArea;
    case BottomDockWidgetArea:
        return Qt::BottomDockWidgetArea;
    default:
        return Qt::NoDockWidgetArea;
    }
}

} // namespace

DockManager::DockManager(QWidget* parent) : QFrame(parent) {
    dockconfig_manager_added();
    m_config = dockconfig_flags();
    setObjectName(QStringLiteral("dockManager"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_window = new QMainWindow(this);
    m_window->setObjectName(QStringLiteral("dockContainer"));
    // A QMainWindow makes itself a top-level window even with a parent; plain widget flags embed
    // it in this frame's layout.
    m_window->setWindowFlags(Qt::Widget);
    m_window->setDockNestingEnabled(true);
    // This replaces the whole option set, so Qt's default tabbing of dock widgets is off: tabs
    // exist only inside an area, never between two holders.
    m_window->setDockOptions(QMainWindow::AllowNestedDocks);
    // The left and right sides run the full height: an area placed below the centre lies between
    // them, so it does not add its height to theirs.
    m_window->setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
    m_window->setCorner(Qt::BottomRightCorner, Qt::RightDockWidgetArea);
    layout->addWidget(m_window);
}

DockManager::~DockManager() {
    // The drag goes first, while the areas and docks still exist.
    delete m_drag;
    m_drag = nullptr;
    // The children go with the inner window; they must not call back into this manager.
    QList<DockWidget*> unplaced;
    // A dock is created without a parent, so one that is in no area would be deleted by nobody
    // else. Clearing m_manager keeps ~DockWidget from editing m_docks while the docks go.
    for (DockWidget* dock : m_docks) {
        if (!dock->m_area) unplaced << dock;
        dock->m_manager = nullptr;
    }
    for (DockAreaWidget* area : m_areas)
        area->m_manager = nullptr;
    m_docks.clear();
    m_areas.clear();
    qDeleteAll(unplaced);
    // Deleted here rather than left to the QWidget destructor, which would run only after this
    // class's members are gone.
    delete m_window;
    dockconfig_manager_removed();
}

// The title is a dock's key: findDockWidget and saved states go by it, and dockstate_decode
// refuses a state that names one twice. An empty or taken title therefore gives nullptr, which
// callers must expect. The new dock is in no area until it is added to one.
DockWidget* DockManager::createDockWidget(const QString& title) {
    if (title.isEmpty() || findDockWidget(title)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "dock \"%s\" not created: %s", qPrintable(title),
                   title.isEmpty() ? "no title" : "a dock of that title exists");
        return nullptr;
    }
    auto* dock = new DockWidget(title, this);
    m_docks << dock;
    return dock;
}

DockAreaWidget* DockManager::setCentralWidget(DockWidget* dock) {
    QM_ASSERT_AS(dock && dock->m_manager == this, "dock of this manager");
    QM_ASSERT_AS(!m_centralDock, "central placeholder set once");
    // Repeats the asserted conditions as a plain check, so a wrong call changes nothing even where
    // execution goes on past the assertions.
    if (!dock || dock->m_manager != this || m_centralDock) return nullptr;
    m_centralDock = dock;
    dock->m_features = DockWidget::NoTab;
    // addDockWidget may already have made the central area for a dock added to the centre. It is
    // then reused, and the placeholder goes in at position 0, before the tabs already there.
    if (!m_centralArea) {
        m_centralArea = new DockAreaWidget(this, nullptr);
        m_window->setCentralWidget(m_centralArea);
        // Put at the front, while holder areas are appended, so the central area comes first in
        // dockAreas and in saved states.
        m_areas.prepend(m_centralArea);
    }
    DockAreaWidget* old = dock->m_area;
    detach(dock);
    m_centralArea->insertDockWidget(0, dock);
    dock->setClosedState(false);
    // A front tab chosen earlier stays in front; the placeholder takes over only when there is
    // none.
    if (m_centralArea->m_current < 0) m_centralArea->m_current = 0;
    m_centralArea->refresh();
    deleteAreaIfEmpty(old);
    return m_centralArea;
}

// Makes an area in a new holder but does not place it: the caller must still add the holder to the
// inner window or split it off another. An empty name asks for a generated one; a restored state
// passes its own.
DockAreaWidget* DockManager::newHolderArea(const QString& holderName) {
    auto* holder = new DockHolder(m_window);
    QString name = holderName;
    if (name.isEmpty()) {
        name = QStringLiteral("%1%2").arg(QLatin1String(HOLDER_PREFIX)).arg(m_nextHolder++);
    } else if (name.startsWith(QLatin1String(HOLDER_PREFIX))) {
        bool ok = false;
        int n = name.mid(int(strlen(HOLDER_PREFIX))).toInt(&ok);
        // Keeps generated names clear of restored ones: after "DockArea7" arrives while the
        // counter is 3, the counter becomes 8 and the next new holder is "DockArea8".
        if (ok && n >= m_nextHolder) m_nextHolder = n + 1;
    }
    // QMainWindow finds its dock widgets by object name when it restores a state, so the name must
    // be set and be unique.
    holder->setObjectName(name);
    auto* area = new DockAreaWidget(this, holder);
    m_areas << area;
    return area;
}

// May leave the old area empty. Callers that can cause this remember the area beforehand and pass
// it to deleteAreaIfEmpty once the dock has its new place.
void DockManager::detach(DockWidget* dock) {
    if (dock->m_area) dock->m_area->removeDockWidget(dock);
}

void DockManager::deleteAreaIfEmpty(DockAreaWidget* area) {
    // Closed docks still count as content, so an area whose docks are all closed survives and they
    // can reopen in it. The central area stays even when empty.
    if (!area || area->isCentralWidgetArea() || !area->m_docks.isEmpty()) return;
    QDockWidget* holder = area->m_holder;
    m_areas.removeOne(area);
    m_window->removeDockWidget(holder);
    // Deleted at once, not later: callers must treat the area as gone from here on.
    delete holder;
}

// Makes an empty area at a side. With a docked, non-central target it splits that target's place;
// with the central area, a floating area or no target it uses the whole side of the inner window.
DockAreaWidget* DockManager::newSideArea(DockWidgetArea where, DockAreaWidget* target) {
    const Qt::DockWidgetArea side = qt_side(where);
    const bool across = where == LeftDockWidgetArea || where == RightDockWidgetArea;
    const Qt::Orientation along = across ? Qt::Horizontal : Qt::Vertical;
    const bool before = where == LeftDockWidgetArea || where == TopDockWidgetArea;
    DockAreaWidget* area = newHolderArea(QString());
    QDockWidget* holder = area->m_holder;
    if (target && !target->isCentralWidgetArea() && !target->isFloating()) {
        // A target the dock leaves empty still marks the place; it goes once the dock sits beside it.
        QDockWidget* beside = target->m_holder;
        // Measured before the split, which changes it.
        const int span = across ? beside->width() : beside->height();
        m_window->splitDockWidget(beside, holder, along);
        if (beside->isVisible() && span > 1) {
            // The two share the target's place, as its drop target showed.
            holder->show();
            // For a span of 401 the first holder gets 200 and the second 201, so no pixel is lost
            // to rounding.
            m_window->resizeDocks({beside, holder}, {span / 2, span - span / 2}, along);
        }
        // For a drop to the left of the target, Qt gives the order beside, holder. After the
        // exchange the new area is in beside and the target in holder. Both areas then have
        // another m_holder, and the target is saved under another name, so a holder pointer read
        // before this call may be out of date.
        if (before) {
            // Qt puts the new one after the target: the two areas change places instead.
            target->setParent(nullptr);
            area->setParent(nullptr);
            target->setHolder(holder);
            area->setHolder(beside);
        }
        return area;
    }
    // The inner window appends at a side: the outermost place at the right and bottom, next to the
    // centre at the left and top. The other end is the front of that side.
    m_window->addDockWidget(side, holder, along);
    const bool nextToCentre = target && target->isCentralWidgetArea();
    // Left without a target: appended next to the centre, so it moves to the front, the outer
    // edge. Left of the central area: already right. Right without a target: already outermost.
    // Right of the central area: moves to the front, next to the centre.
    if (nextToCentre != before) moveHolderToSideStart(holder, side);
    return area;
}

// Reorders a side by editing the window's saved bytes and restoring them. It works on the last
// entry of the side, so it must directly follow the addDockWidget call that appended the holder.
void DockManager::moveHolderToSideStart(QDockWidget* holder, Qt::DockWidgetArea side) {
    QByteArray state = m_window->saveState(0);
    WindowStateEdit edit = windowstate_move_last_first(&state, side);
    // The holder is alone at its side, so it is already at the start.
    if (edit == WINDOWSTATE_Unchanged) return;
    // Failure is not fatal: the area stays usable at the other end of its side, and only a warning
    // is logged.
    if (edit == WINDOWSTATE_Moved && m_window->restoreState(state, 0)) return;
    log_printf(
        LOGLEVEL_Warning, LOGCATEGORY_App,
        "dock area %s placed at the other end of its side: the window's layout could not be rearranged",
        qPrintable(holder->objectName()));
}

// The centre means a tab in the target, or in the central area when there is no target; a side
// means a new area of its own, for which index is not used. Returns the area the dock ended in, or
// nullptr when refused.
DockAreaWidget* DockManager::addDockWidget(DockWidgetArea where, DockWidget* dock, DockAreaWidget* target,
                                           int index) {
    QM_ASSERT_AS(dock && dock->m_manager == this, "dock of this manager");
    QM_ASSERT_AS(!target || target->m_manager == this, "target area of this manager");
    if (!dock || dock->m_manager != this || (target && target->m_manager != this)) return nullptr;
    if (dock == m_centralDock) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "the central dock \"%s\" stays in the central area",
                   qPrintable(dock->title()));
        return nullptr;
    }
    DockAreaWidget* old = dock->m_area;
    DockAreaWidget* area = nullptr;
    if (where == CenterDockWidgetArea) {
        area = target ? target : m_centralArea;
        if (!area) {
            m_centralArea = new DockAreaWidget(this, nullptr);
            m_window->setCentralWidget(m_centralArea);
            m_areas.prepend(m_centralArea);
            area = m_centralArea;
        }
        detach(dock);
        area->insertDockWidget(index, dock);
    } else {
        QM_ASSERT_AS(qt_side(where) != Qt::NoDockWidgetArea, "a known dock widget area");
        // Checked before the dock is detached, so a refused call leaves it where it was.
        if (qt_side(where) == Qt::NoDockWidgetArea) return nullptr;
        detach(dock);
        area = newSideArea(where, target);
        area->insertDockWidget(0, dock);
    }
    dock->setClosedState(false);
    // Asked of the area rather than taken from index, so it is right whatever position the
    // insertion chose.
    area->m_current = area->index(dock);
    area->refresh();
    // Comes last because old may have been the target that was split: it had to outlive
    // newSideArea, and its holder may have been exchanged there.
    if (old != area) deleteAreaIfEmpty(old);
    return area;
}

// Moves all docks of an area, as tabs into the target or into a new area at a side. The result is
// the area that holds them afterwards; the one passed in may be deleted, so callers must go on
// with the result.
DockAreaWidget* DockManager::placeArea(DockAreaWidget* area, DockWidgetArea where, DockAreaWidget* target) {
    if (where != CenterDockWidgetArea && qt_side(where) == Qt::NoDockWidgetArea) return nullptr;
    DockAreaWidget* into = where == CenterDockWidgetArea ? target : newSideArea(where, target);
    // Nothing to move when the centre is asked for without a target, or when an area is dropped on
    // itself.
    if (!into || into == area) return area;
    // Read before the loop, since taking docks out changes which one is in front.
    DockWidget* front = area->currentDockWidget();
    // A copy, because removeDockWidget changes the list being walked.
    const QList<DockWidget*> docks = area->m_docks;
    for (DockWidget* dock : docks) {
        area->removeDockWidget(dock);
        into->insertDockWidget(-1, dock);
    }
    if (front) into->m_current = into->index(front);
    into->refresh();
    deleteAreaIfEmpty(area);
    return into;
}

DockAreaWidget* DockManager::addDockWidgetTabToArea(DockWidget* dock, DockAreaWidget* area, int index) {
    QM_ASSERT_AS(area, "an area to add the tab to");
    if (!area) return nullptr;
    return addDockWidget(CenterDockWidgetArea, dock, area, index);
}

DockWidget* DockManager::findDockWidget(const QString& title) const {
    for (DockWidget* dock : m_docks) {
        if (dock->title() == title) return dock;
    }
    return nullptr;
}

QList<DockAreaWidget*> DockManager::dockAreas() const {
    return m_areas;
}

// The dock must be in an area; DockWidget::setFloating checks that before calling.
void DockManager::floatDock(DockWidget* dock) {
    DockAreaWidget* area = dock->m_area;
    // A dock alone in its area takes the whole area along, which keeps its holder and name instead
    // of leaving an empty one behind.
    if (!area->isCentralWidgetArea() && area->m_docks.size() == 1) {
        floatArea(area);
        return;
    }
    // The area left here is either central or still has other docks, so it needs no
    // deleteAreaIfEmpty.
    detach(dock);
    DockAreaWidget* floating = newHolderArea(QString());
    // The inner window must know the holder before it can float; the right side is only a formal
    // place for it.
    m_window->addDockWidget(Qt::RightDockWidgetArea, floating->m_holder);
    floating->insertDockWidget(0, dock);
    dock->setClosedState(false);
    floating->m_current = 0;
    floating->refresh();
    floating->m_holder->setFloating(true);
    floating->m_holder->show();
}

void DockManager::floatArea(DockAreaWidget* area) {
    if (!area->canFloat() || area->isFloating()) return;
    area->m_holder->setFloating(true);
    area->refresh();
}

// Gives the sizes in screen order, left to right or top to bottom. In a window 1000 wide, an area
// 300 wide at the right gives {700, 300}, at the left {300, 700}. The other number covers
// everything else along that axis, not just the centre. An area without a place beside the centre
// gives an empty list.
QList<int> DockManager::splitterSizes(DockAreaWidget* area) const {
    if (!area || area->isCentralWidgetArea() || area->isFloating() ||
        !area->m_holder->isVisibleTo(m_window)) {
        return {};
    }
    QDockWidget* holder = area->m_holder;
    Qt::DockWidgetArea side = m_window->dockWidgetArea(holder);
    bool across = side == Qt::LeftDockWidgetArea || side == Qt::RightDockWidgetArea;
    int own = across ? holder->width() : holder->height();
    int rest = (across ? m_window->width() : m_window->height()) - own;
    if (side == Qt::LeftDockWidgetArea || side == Qt::TopDockWidgetArea) return {own, rest};
    return {rest, own};
}

bool DockManager::setSplitterSizes(DockAreaWidget* area, const QList<int>& sizes) {
    if (!area || area->m_manager != this || area->isCentralWidgetArea() || area->isFloating() ||
        sizes.size() != 2) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "splitter sizes not set: %s",
                   !area || area->m_manager != this ? "no area of this manager"
                   : sizes.size() != 2              ? "two sizes expected"
                                                    : "the area is not beside the centre");
        return false;
    }
    QDockWidget* holder = area->m_holder;
    Qt::DockWidgetArea side = m_window->dockWidgetArea(holder);
    bool across = side == Qt::LeftDockWidgetArea || side == Qt::RightDockWidgetArea;
    bool first = side == Qt::LeftDockWidgetArea || side == Qt::TopDockWidgetArea;
    // Only the area's own entry is used: {700, 300} asks for 300 at the right side and 700 at the
    // left. Zero and negative sizes become 1.
    int own = qMax(1, first ? sizes[0] : sizes[1]);
    m_window->resizeDocks({holder}, {own}, across ? Qt::Horizontal : Qt::Vertical);
    return true;
}

// Docks that are in no area are not part of the state. The order of titles is the tab order, which
// applyState rebuilds.
QByteArray DockManager::saveState(int version) const {
    dockstate_t state;
    state.window = m_window->saveState(0);
    QStringList holders;
    for (DockAreaWidget* area : m_areas) {
        if (!area->isCentralWidgetArea()) holders << area->m_holder->objectName();
    }
    // The places the inner window keeps for areas that are gone would come back with every restore.
    if (!windowstate_keep_docks(&state.window, holders))
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "docking state saved with the places of removed areas");
    for (DockAreaWidget* area : m_areas) {
        dockstate_t::Area saved;
        saved.central = area->isCentralWidgetArea();
        if (!saved.central) saved.holder = area->m_holder->objectName();
        if (DockWidget* current = area->currentDockWidget()) saved.current = current->title();
        for (DockWidget* dock : area->m_docks) {
            saved.titles << dock->title();
            saved.closed << dock->isClosed();
        }
        state.areas << saved;
    }
    return dockstate_encode(state, version);
}

bool DockManager::restoreState(const QByteArray& bytes, int version) {
    dockstate_t state;
    if (!dockstate_decode(bytes, version, &state)) return false;
    // Checked before anything moves, so a state that cannot fit leaves the window untouched.
    for (const dockstate_t::Area& area : state.areas) {
        if (area.central && !m_centralArea) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
                       "docking state refused: it has a central area, this window has none");
            return false;
        }
    }
    // The present arrangement, taken through the same encoding, is what the window goes back to if
    // the new layout fails halfway.
    dockstate_t before;
    dockstate_decode(saveState(version), version, &before);
    if (applyState(state)) return true;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
               "docking state refused: the window could not take its layout");
    applyState(before);
    return false;
}

// Works in three steps whose order matters: docks go into areas, the window restores its layout,
// empty areas go. Docks the state does not name stay in their areas, which therefore survive too.
bool DockManager::applyState(const dockstate_t& state) {
    for (const dockstate_t::Area& saved : state.areas) {
        DockAreaWidget* area = saved.central ? m_centralArea : nullptr;
        for (DockAreaWidget* known : m_areas) {
            if (!area && !known->isCentralWidgetArea() && known->m_holder->objectName() == saved.holder)
                area = known;
        }
        if (!area) {
            area = newHolderArea(saved.holder);
            // The side is provisional: the holder only has to be in the window under its saved
            // name when restoreState looks for it.
            m_window->addDockWidget(Qt::LeftDockWidgetArea, area->m_holder);
        }
        // Counts the docks actually placed, not the titles read: for A, X, B with X missing here,
        // A goes to 0 and B to 1.
        int pos = 0;
        for (int i = 0; i < saved.titles.size(); ++i) {
            DockWidget* dock = findDockWidget(saved.titles[i]);
            // A title this window lacks is skipped; the placeholder stays in the central area.
            if (!dock || (dock == m_centralDock && !saved.central)) continue;
            if (dock->m_area == area) {
                area->m_docks.move(area->m_docks.indexOf(dock), pos);
            } else {
                if (dock->m_area) dock->m_area->removeDockWidget(dock);
                area->insertDockWidget(pos, dock);
            }
            bool closable = dock->features().testFlag(DockWidget::DockWidgetClosable);
            // A dock that may not be closed now comes back open, even if it was saved as closed.
            dock->setClosedState(saved.closed[i] && closable);
            ++pos;
        }
        DockWidget* current = findDockWidget(saved.current);
        area->m_current = current && current->m_area == area ? area->index(current) : -1;
        area->refresh();
    }
    // The result is kept, not returned at once: the clean-up below is needed after a failure too.
    bool ok = m_window->restoreState(state.window, 0);
    // Areas the docks left, and areas of the state whose docks this window lacks, go (once the
    // window took its layout, which names the latter).
    const QList<DockAreaWidget*> areas = m_areas;
    // Walks the copy, since deleteAreaIfEmpty takes areas out of m_areas.
    for (DockAreaWidget* area : areas)
        deleteAreaIfEmpty(area);
    // Refreshed a second time because restoreState may have floated or docked areas since the
    // first.
    for (DockAreaWidget* area : m_areas)
        area->refresh();
    return ok;
}

void DockManager::addPerspective(const QString& name) {
    if (name.isEmpty()) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "perspective not saved: no name");
        return;
    }
    // A perspective of the same name is replaced.
    m_perspectives.insert(name, saveState(PERSPECTIVE_VERSION));
}

bool DockManager::openPerspective(const QString& name) {
    auto it = m_perspectives.constFind(name);
    if (it == m_perspectives.constEnd()) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "no perspective \"%s\"", qPrintable(name));
        return false;
    }
    return restoreState(it.value(), PERSPECTIVE_VERSION);
}

void DockManager::removePerspective(const QString& name) {
    m_perspectives.remove(name);
}

void DockManager::savePerspectives(QSettings& settings) const {
    // Cleared first, otherwise a shorter list would leave old entries behind: writing 3 over 5
    // would keep the last two in the settings.
    settings.remove(QLatin1String(PERSPECTIVE_GROUP));
    settings.beginWriteArray(QLatin1String(PERSPECTIVE_GROUP), int(m_perspectives.size()));
    int i = 0;
    for (auto it = m_perspectives.constBegin(); it != m_perspectives.constEnd(); ++it, ++i) {
        settings.setArrayIndex(i);
        settings.setValue(QStringLiteral("Name"), it.key());
        settings.setValue(QStringLiteral("State"), it.value());
    }
    settings.endArray();
}

// Replaces the perspectives in memory, even when the settings hold none. Each entry is decoded
// only as a test and its bytes are kept as they are, so one damaged entry is skipped without
// losing the rest.
void DockManager::loadPerspectives(QSettings& settings) {
    m_perspectives.clear();
    int count = settings.beginReadArray(QLatin1String(PERSPECTIVE_GROUP));
    for (int i = 0; i < count; ++i) {
        settings.setArrayIndex(i);
        QString name = settings.value(QStringLiteral("Name")).toString();
        QByteArray bytes = settings.value(QStringLiteral("State")).toByteArray();
        dockstate_t state;
        if (name.isEmpty() || !dockstate_decode(bytes, PERSPECTIVE_VERSION, &state)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "saved perspective %d (\"%s\") skipped", i,
                       qPrintable(name));
            continue;
        }
        m_perspectives.insert(name, bytes);
    }
    settings.endArray();
}

void DockManager::hideManagerAndFloatingWidgets() {
    cancelDrag();
    m_hiddenFloating.clear();
    for (DockAreaWidget* area : m_areas) {
        // Floating holders are windows of their own and do not vanish with this frame. Only those
        // visible now are noted, so one that was already hidden is not brought up by showEvent.
        if (area->isFloating() && area->m_holder->isVisible()) {
            area->m_holder->hide();
            m_hiddenFloating << area->m_holder;
        }
    }
    hide();
}

void DockManager::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    QList<QPointer<QWidget>> floating;
    // Emptied before showing, so each holder is brought back once; the QPointer is null for a
    // holder deleted in the meantime.
    floating.swap(m_hiddenFloating);
    for (const QPointer<QWidget>& holder : floating) {
        if (holder) holder->show();
    }
}

void DockManager::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    // Only growth in width can give shortened tabs more room.
    if (event->size().width() > event->oldSize().width()) fitShortenedTabsLater();
}

void DockManager::fitShortenedTabsLater() {
    // Queued so that the widths are read after the current event is done and the layout has caught
    // up.
    QMetaObject::invokeMethod(this, &DockManager::fitShortenedTabs, Qt::QueuedConnection);
}

void DockManager::fitShortenedTabs() {
    for (DockAreaWidget* area : m_areas) {
        QDockWidget* holder = area->m_holder;
        if (!holder || area->isFloating() || !holder->isVisible() || !area->m_titleBar->isVisible()) continue;
        // Tabs run across the area: only the width of an area at the left or right side is its own.
        const Qt::DockWidgetArea side = m_window->dockWidgetArea(holder);
        if (side != Qt::LeftDockWidgetArea && side != Qt::RightDockWidgetArea) continue;
        // The title bar holds the tabs and the area's buttons: at its preferred width no tab is shortened.
        const int missing = area->m_titleBar->sizeHint().width() - area->m_titleBar->width();
        // Areas only grow here: with a title bar 200 wide that prefers 260, a holder of 210 is
        // asked to become 270.
        if (missing > 0) m_window->resizeDocks({holder}, {holder->width() + missing}, Qt::Horizontal);
    }
}

} // namespace qm
