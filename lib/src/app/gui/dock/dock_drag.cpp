/*
 * Carries one mouse drag of a dock or a whole area from press to drop and paints the places it can
 * land. startDrag decides what is dragged and stores a DockDrag in m_drag; moveDrag moves the
 * window or the preview, asks two overlays which mark lies under the pointer and records the
 * answer in the drag; dropDrag acts on that record. Drop and cancel both finish in endDrag, which
 * clears m_drag, and without a drag these calls do nothing. The overlays take no mouse input, so
 * targets are found from geometry alone.
 */
#include "dock_drag.h"

#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_config.h"
#include "qm/app/gui/dock/dock_widget.h"

#include <QApplication>
#include <QDockWidget>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QPainter>
#include <QScreen>
#include <QTabBar>
#include <QVBoxLayout>

#include <algorithm>

namespace qm {

namespace {

constexpr int MARK_SIZE = 32;  // a target mark's side, at most
constexpr int MARK_GAP = 4;    // between the marks of an area's cross
constexpr int EDGE_MARGIN = 6; // between a window-edge mark and its edge
constexpr int PREVIEW_WIDTH = 280;
constexpr int PREVIEW_HEIGHT = 180;
constexpr int ALL_SIDES = LeftDockWidgetArea | RightDockWidgetArea | TopDockWidgetArea | BottomDockWidgetArea;

// The overlays and the preview: above every window, never taking the mouse or the focus.
const Qt::WindowFlags DRAG_WINDOW_FLAGS = Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                          Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus;

const char* mark_name(DockWidgetArea where) {
    switch (where) {
    case LeftDockWidgetArea:
        return "dropTargetLeft";
    case RightDockWidgetArea:
        return "dropTargetRight";
    case TopDockWidgetArea:
        return "dropTargetTop";
    case BottomDockWidgetArea:
        return "dropTargetBottom";
    default:
        return "dropTargetCenter";
    }
}

// The part of rect on the given side, fraction of its width or height (the whole rect for Center).
QRect side_part(const QRect& rect, DockWidgetArea where, double fraction) {
    // QRect::right() is left + width - 1, hence the + 1 for Right and Bottom: halving a rect of
    // width 100 at left 0 gives a right part from 99 - 50 + 1 = 50, just after the left part's 0
    // to 49.
    const int w = int(rect.width() * fraction), h = int(rect.height() * fraction);
    switch (where) {
    case LeftDockWidgetArea:
        return QRect(rect.left(), rect.top(), w, rect.height());
    case RightDockWidgetArea:
        return QRect(rect.right() - w + 1, rect.top(), w, rect.height());
    case TopDockWidgetArea:
        return QRect(rect.left(), rect.top(), rect.width(), h);
    case BottomDockWidgetArea:
        return QRect(rect.left(), rect.bottom() - h + 1, rect.width(), h);
    default:
        return rect;
    }
}

// One target: a small window picture whose shaded part says where the drop lands.
class DropMark : public QWidget {
public:
    DropMark(QWidget* parent, DockWidgetArea where) : QWidget(parent), m_where(where) {
        setObjectName(QString::fromLatin1(mark_name(where)));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    DockWidgetArea where() const { return m_where; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor accent = palette().color(QPalette::Highlight);
        // The half pixel inset centres the one pixel pen on the outermost pixels, so the
        // antialiased border is neither blurred over two rows nor clipped.
        QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        painter.setPen(QPen(accent.darker(140), 1));
        painter.setBrush(palette().color(QPalette::Base));
        painter.drawRoundedRect(frame, 4, 4);
        QRect inner = rect().adjusted(5, 5, -5, -5);
        painter.setPen(QPen(accent, 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRect(inner);
        painter.fillRect(side_part(inner, m_where, 0.5), accent);
    }

private:
    DockWidgetArea m_where;
};

// Where an area lies on the screen: its QDockWidget (docked or floating), or the central area itself.
QRect global_rect(const DockAreaWidget* area) {
    const QWidget* shown = area->holder() ? static_cast<const QWidget*>(area->holder()) : area;
    // mapToGlobal is used because the position in geometry() is relative to the parent while the
    // widget is docked.
    return QRect(shown->mapToGlobal(QPoint(0, 0)), shown->size());
}

// A window dropped with its frame at `rect`, kept inside the available part of the screen under the
// drop point (else the screen of `window`): no larger than that part, moved in as little as needed.
QRect fit_on_screen(QRect rect, const QPoint& drop, const QWidget* window) {
    QScreen* screen = QGuiApplication::screenAt(drop);
    // screenAt gives null when the drop point lies on no screen, such as a gap between monitors of
    // different heights.
    if (!screen && window) screen = window->screen();
    if (!screen) return rect;
    const QRect available = screen->availableGeometry();
    // The size is cut first because std::clamp needs an upper bound no lower than its lower one.
    // On a screen spanning 0 to 1919, a window 400 wide wanted at 1700 then moves to 1919 + 1 -
    // 400 = 1520.
    rect.setSize(rect.size().boundedTo(available.size()));
    rect.moveLeft(std::clamp(rect.left(), available.left(), available.right() + 1 - rect.width()));
    rect.moveTop(std::clamp(rect.top(), available.top(), available.bottom() + 1 - rect.height()));
    return rect;
}

// Places a floating holder: its frame (window-system decorations included) within the screen.
void place_floating(QDockWidget* holder, const QRect& wanted, const QPoint& drop, const QWidget* window) {
    const QMargins frame(holder->geometry().left() - holder->frameGeometry().left(),
                         holder->geometry().top() - holder->frameGeometry().top(),
                         holder->frameGeometry().right() - holder->geometry().right(),
                         holder->frameGeometry().bottom() - holder->geometry().bottom());
    // setGeometry places the window without its frame, so the margins are added for the fit and
    // taken off again. With a 30 pixel title bar and a screen top of 0, a wanted top of 0 means a
    // frame top of -30; that is pushed to 0 and the content starts at 30.
    holder->setGeometry(fit_on_screen(wanted + frame, drop, window) - frame);
}

// Asks the same widget that global_rect measures, so areaAt finds no area whose holder is hidden.
bool is_shown(const DockAreaWidget* area) {
    return area->holder() ? area->holder()->isVisible() : area->isVisible();
}

} // namespace

DockOverlay::DockOverlay(Kind kind) : QWidget(nullptr, DRAG_WINDOW_FLAGS), m_kind(kind) {
    setObjectName(QLatin1String(kind == AreaTargets ? "dockAreaOverlay" : "dockWindowOverlay"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_ShowWithoutActivating);
    for (DockWidgetArea where : {CenterDockWidgetArea, LeftDockWidgetArea, RightDockWidgetArea,
                                 TopDockWidgetArea, BottomDockWidgetArea}) {
        if (kind == WindowEdges && where == CenterDockWidgetArea) continue;
        // The overlay is the parent and so deletes the marks. Each entry must be a DropMark, since
        // cover and targetAt cast to it without a check.
        m_marks << new DropMark(this, where);
    }
}

bool DockOverlay::cover(const QRect& global, int targets) {
    // moveDrag calls this for each pointer move, so an unchanged rectangle and target set keeps
    // the highlight and the stacking order as they are. A hidden overlay takes the full path even
    // for the same rectangle.
    if (isVisible() && global == m_covered && targets == m_targets) return false;
    m_covered = global;
    m_targets = targets;
    m_highlight = NoDockWidgetArea;
    setGeometry(global);
    // A fifth of the shorter side, kept between 12 and MARK_SIZE: an area of 400 by 100 gets marks
    // of 20, one of 400 by 300 gets 32 instead of 60.
    const int size = qBound(12, qMin(global.width(), global.height()) / 5, MARK_SIZE);
    const QPoint centre(global.width() / 2, global.height() / 2);
    const int step = size + MARK_GAP;
    for (QWidget* widget : m_marks) {
        auto* mark = static_cast<DropMark*>(widget);
        QPoint at;
        if (m_kind == AreaTargets) {
            at = centre;
            switch (mark->where()) {
            case LeftDockWidgetArea:
                at.rx() -= step;
                break;
            case RightDockWidgetArea:
                at.rx() += step;
                break;
            case TopDockWidgetArea:
                at.ry() -= step;
                break;
            case BottomDockWidgetArea:
                at.ry() += step;
                break;
            default:
                break;
            }
        } else {
            // Distance from the window's edge to the mark's centre: 6 + 16 = 22 for a mark of 32.
            const int near = EDGE_MARGIN + size / 2;
            switch (mark->where()) {
            case LeftDockWidgetArea:
                at = QPoint(near, centre.y());
                break;
            case RightDockWidgetArea:
                at = QPoint(global.width() - 1 - near, centre.y());
                break;
            case TopDockWidgetArea:
                at = QPoint(centre.x(), near);
                break;
            default:
                at = QPoint(centre.x(), global.height() - 1 - near);
                break;
            }
        }
        // Up to here `at` is the mark's centre; setGeometry wants its top left corner.
        mark->setGeometry(at.x() - size / 2, at.y() - size / 2, size, size);
        mark->setVisible(targets & mark->where());
    }
    // The mask is built from the marks' geometry and hidden state, so it must follow the loop.
    updateMask();
    update();
    show();
    // This also lifts the overlay above the other one, which is why moveDrag needs the returned
    // value.
    raise();
    return true;
}

DockWidgetArea DockOverlay::targetAt(const QPoint& global) const {
    if (!isVisible()) return NoDockWidgetArea;
    // The marks were laid out relative to the rectangle given to cover, so the point is converted
    // with that same rectangle.
    const QPoint local = global - m_covered.topLeft();
    for (QWidget* widget : m_marks) {
        auto* mark = static_cast<DropMark*>(widget);
        if (!mark->isHidden() && mark->geometry().contains(local)) return mark->where();
    }
    return NoDockWidgetArea;
}

void DockOverlay::setHighlight(DockWidgetArea target) {
    if (target == m_highlight) return;
    m_highlight = target;
    // The mask has to take in the new landing before it is painted, or the shading would be
    // clipped away.
    updateMask();
    update();
}

// Half of an area, but a third of the manager's window, inside a 2 pixel inset. An area 404 wide
// shades 200 for Left, a window 1004 wide shades 333. Center shades the whole inset rect.
QRect DockOverlay::landing(DockWidgetArea target) const {
    if (target == NoDockWidgetArea) return QRect();
    if (m_kind == AreaTargets) return side_part(rect().adjusted(2, 2, -2, -2), target, 0.5);
    return side_part(rect().adjusted(2, 2, -2, -2), target, 1.0 / 3);
}

void DockOverlay::updateMask() {
    QRegion shown;
    for (QWidget* mark : m_marks) {
        // isHidden() reports the mark's own state. isVisible() would be false for all marks when
        // cover calls this before the overlay is first shown.
        if (!mark->isHidden()) shown += mark->geometry();
    }
    // Without a highlight the landing is an empty rect and adds nothing. If no mark is shown
    // either, a single pixel stands in, because setMask with an empty region removes the mask and
    // the whole window would count as shown.
    shown += landing(m_highlight);
    // Without a compositor the window's untouched pixels are not see-through: only the marks and
    // the shaded landing are part of it.
    setMask(shown.isEmpty() ? QRegion(0, 0, 1, 1) : shown);
}

void DockOverlay::paintEvent(QPaintEvent*) {
    QRect shade = landing(m_highlight);
    if (shade.isEmpty()) return;
    QPainter painter(this);
    QColor accent = palette().color(QPalette::Highlight);
    QColor fill = accent;
    fill.setAlpha(80);
    painter.fillRect(shade, fill);
    painter.setPen(QPen(accent, 2));
    // The 2 pixel pen is centred on the outline, so moving it in by one keeps the border within
    // the shaded rect and the mask.
    painter.drawRect(shade.adjusted(1, 1, -1, -1));
}

// wholeArea is fixed here because `dock` is a QPointer: should the dock be deleted during the
// drag, a null pointer alone would look like a drag of the whole area.
DockDrag::DockDrag(DockManager* manager, DockAreaWidget* area, DockWidget* dock)
    : QObject(manager), area(area), dock(dock), wholeArea(dock == nullptr), m_manager(manager) {
    qApp->installEventFilter(this);
}

DockDrag::~DockDrag() {
    // qApp is null once the application object is gone, which may happen before the manager that
    // owns this drag is deleted.
    if (qApp) qApp->removeEventFilter(this);
    // The preview is a window without a parent, so nothing else in Qt's ownership deletes it; the
    // overlays are members and go by themselves.
    delete preview;
}

bool DockDrag::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        // A finished drag lives on until its deferred deletion; comparing with m_drag keeps it
        // from swallowing Escape.
        if (key->key() == Qt::Key_Escape && m_manager->m_drag == this) {
            // The override is taken so that no shortcut on Escape fires; the press itself cancels.
            event->accept();
            if (event->type() == QEvent::KeyPress) m_manager->cancelDrag();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

// Returns false, with nothing changed, when a drag is already running, the area belongs to another
// manager, or the dock or area may not be moved. A null dock asks for the whole area.
bool DockManager::startDrag(DockAreaWidget* area, DockWidget* dock, const QPoint& pressGlobal) {
    if (m_drag || !area || area->m_manager != this) return false;
    if (dock) {
        if (dock == m_centralDock || !dock->features().testFlag(DockWidget::DockWidgetMovable)) return false;
        // The only dock of a floating area takes its window along.
        if (area->isFloating() && area->m_docks.size() == 1) dock = nullptr;
    }
    // A floating window moves even when a dock in it may not go elsewhere.
    if (!dock && !area->canMove() && !area->isFloating()) return false;

    auto* drag = new DockDrag(this, area, dock);
    QDockWidget* holder = area->m_holder;
    if (!dock && area->isFloating()) {
        drag->movesWindow = true;
        drag->mayDock = area->canMove();
        drag->windowStart = holder->pos();
        // pos() and move() both count from the window's frame, so the offset can be subtracted
        // directly later. A window at (100, 100) pressed at (130, 110) gives (30, 10); with the
        // pointer at (200, 200) it moves to (170, 190).
        drag->hotSpot = pressGlobal - holder->pos();
    } else {
        // The corner of the window a drop elsewhere floats: the pressed tab, or the area's title bar,
        // stays under the pointer.
        QWidget* shown = holder ? static_cast<QWidget*>(holder) : area;
        drag->size = shown->size();
        if (dock) {
            QRect tab = area->m_tabBar->tabRect(area->index(dock));
            drag->hotSpot = pressGlobal - area->m_tabBar->mapToGlobal(tab.topLeft());
        } else {
            drag->hotSpot = pressGlobal - shown->mapToGlobal(QPoint(0, 0));
        }
        auto* preview = new QFrame(nullptr, DRAG_WINDOW_FLAGS);
        preview->setObjectName(QStringLiteral("dockDragPreview"));
        preview->setAttribute(Qt::WA_TransparentForMouseEvents);
        preview->setAttribute(Qt::WA_ShowWithoutActivating);
        preview->setFrameShape(QFrame::Box);
        auto* layout = new QVBoxLayout(preview);
        layout->setContentsMargins(4, 2, 4, 4);
        layout->setSpacing(2);
        DockWidget* front = dock ? dock : area->currentDockWidget();
        layout->addWidget(new QLabel(front ? front->title() : QString(), preview));
        if (m_config & DOCKCONFIG_DragPreviewShowsContentPixmap) {
            QWidget* content = dock ? static_cast<QWidget*>(dock) : area;
            auto* picture = new QLabel(preview);
            picture->setObjectName(QStringLiteral("dockDragPreviewPicture"));
            // The picture is taken once, at the start of the drag. Its proportions are kept, so
            // content of 560 by 720 is scaled by a quarter to 140 by 180.
            picture->setPixmap(content->grab().scaled(PREVIEW_WIDTH, PREVIEW_HEIGHT, Qt::KeepAspectRatio,
                                                      Qt::SmoothTransformation));
            layout->addWidget(picture);
        }
        // The preview has to reach its final size before its width and height limit the hot spot
        // below.
        preview->adjustSize();
        drag->preview = preview;
        // The preview can be much smaller than the dragged area, so its own offset is kept within
        // it: a press 900 pixels along a title bar holds a 288 wide preview at 287. hotSpot stays
        // unlimited, as the floated window needs the true offset.
        drag->previewHotSpot = QPoint(qBound(0, drag->hotSpot.x(), preview->width() - 1),
                                      qBound(0, drag->hotSpot.y(), preview->height() - 1));
    }
    m_drag = drag;
    return true;
}

DockAreaWidget* DockManager::areaAt(const QPoint& global, const DockAreaWidget* skip) const {
    // Floating windows lie over the manager's window: they come first.
    for (int pass = 0; pass < 2; ++pass) {
        for (DockAreaWidget* area : m_areas) {
            // Pass 0 takes floating areas only, pass 1 the others. `skip` leaves out an area
            // dragged as a whole, which would otherwise be found under its own pointer.
            if (area == skip || area->isFloating() != (pass == 0) || !is_shown(area)) continue;
            if (global_rect(area).contains(global)) return area;
        }
    }
    return nullptr;
}

void DockManager::moveDrag(const QPoint& global) {
    DockDrag* drag = m_drag;
    if (!drag) return;
    // The area or dock can be deleted during the drag; its QPointer is then null and the drag is
    // given up.
    if (!drag->area || (!drag->wholeArea && !drag->dock)) {
        cancelDrag();
        return;
    }
    if (drag->movesWindow) {
        drag->area->m_holder->move(global - drag->hotSpot);
    } else if (drag->preview) {
        drag->preview->move(global - drag->previewHotSpot);
        // startDrag leaves the preview hidden, so it first appears at the pointer, after the move
        // above.
        if (!drag->preview->isVisible()) drag->preview->show();
    }

    // Only a whole area is skipped. A single dock may aim at the area it comes from, to land
    // beside the docks it leaves.
    DockAreaWidget* over =
        drag->mayDock ? areaAt(global, drag->wholeArea ? drag->area.data() : nullptr) : nullptr;
    const QRect window(m_window->mapToGlobal(QPoint(0, 0)), m_window->size());
    // A floating area under the pointer covers the manager's window, so the edge targets are not
    // offered through it.
    const bool overWindow =
        drag->mayDock && isVisible() && window.contains(global) && !(over && over->isFloating());
    bool areaMoved = false;
    if (over) {
        // A floating area is one window: docks join it as tabs, nothing goes beside it.
        areaMoved =
            drag->areaOverlay.cover(global_rect(over), over->isFloating() ? int(CenterDockWidgetArea)
                                                                          : ALL_SIDES | CenterDockWidgetArea);
    } else {
        drag->areaOverlay.hide();
    }
    if (overWindow) {
        // The window's edge targets stay above an area's shading.
        if (!drag->windowOverlay.cover(window, ALL_SIDES) && areaMoved) drag->windowOverlay.raise();
    } else {
        drag->windowOverlay.hide();
    }

    // targetAt looks at the marks as they are now, so both overlays must be placed or hidden
    // first. Where an edge mark and an area mark overlap, the edge wins.
    const DockWidgetArea edge = overWindow ? drag->windowOverlay.targetAt(global) : NoDockWidgetArea;
    const DockWidgetArea onArea =
        edge == NoDockWidgetArea && over ? drag->areaOverlay.targetAt(global) : NoDockWidgetArea;
    drag->windowOverlay.setHighlight(edge);
    drag->areaOverlay.setHighlight(onArea);
    drag->windowEdge = edge != NoDockWidgetArea;
    drag->target = drag->windowEdge ? edge : onArea;
    // At most one kind of target is recorded: with windowEdge set this is null, and with no mark
    // hit `target` is NoDockWidgetArea as well.
    drag->targetArea = onArea != NoDockWidgetArea ? over : nullptr;
}

void DockManager::dropDrag(const QPoint& global) {
    // Brings the target up to date with the release point. This can cancel the drag, so m_drag is
    // read only afterwards.
    moveDrag(global);
    DockDrag* drag = m_drag;
    if (!drag) return;
    QPointer<DockAreaWidget> area = drag->area;
    QPointer<DockWidget> dock = drag->dock;
    const bool wholeArea = drag->wholeArea;
    QPointer<DockAreaWidget> target = drag->targetArea;
    const DockWidgetArea where = drag->target;
    const bool edge = drag->windowEdge;
    const bool movesWindow = drag->movesWindow;
    // Where a newly floated window goes: a release at (500, 300) with a hot spot of (40, 10) puts
    // its corner at (460, 290).
    const QRect floated(global - drag->hotSpot, drag->size);
    // Everything needed was copied above. Ending the drag first means the layout changes below run
    // with m_drag null and the overlays hidden.
    endDrag();
    if (!area) return;

    if (!wholeArea) {
        if (!dock || !dock->m_area) return;
        if (edge) {
            // A null area stands for the edge of the manager's window, here and in placeArea.
            addDockWidget(where, dock, nullptr);
        } else if (target) {
            if (where == CenterDockWidgetArea && target == dock->m_area) return; // back where it was
            addDockWidget(where, dock, target);
        } else if (dock->features().testFlag(DockWidget::DockWidgetFloatable)) {
            floatDock(dock);
            // The holder is looked up through the dock after floatDock, not through the area the
            // dock came from, and only if the dock really floats.
            if (dock->isFloating()) place_floating(dock->m_area->m_holder, floated, global, m_window);
        }
        return;
    }
    if (edge) {
        placeArea(area, where, nullptr);
    } else if (target) {
        placeArea(area, where, target);
    } else if (!movesWindow && area->canFloat()) {
        // With movesWindow the window already lies where the pointer left it, so a drop on no
        // target needs no further step.
        floatArea(area);
        place_floating(area->m_holder, floated, global, m_window);
    }
}

void DockManager::cancelDrag() {
    DockDrag* drag = m_drag;
    if (!drag) return;
    if (drag->area) {
        // Only a moved window has to be put back; other drags have changed nothing but the preview
        // so far.
        if (drag->movesWindow) drag->area->m_holder->move(drag->windowStart);
        // Escape can arrive with the mouse button still down, so the area's press must not stay in
        // the Dragging state.
        if (drag->area->m_press == DockAreaWidget::Dragging) drag->area->m_press = DockAreaWidget::Cancelled;
    }
    endDrag();
}

void DockManager::endDrag() {
    DockDrag* drag = m_drag;
    if (!drag) return;
    // Cleared before anything is hidden, so a call back into the manager from here on finds no
    // drag to end twice.
    m_drag = nullptr;
    qApp->removeEventFilter(drag);
    drag->areaOverlay.hide();
    drag->windowOverlay.hide();
    if (drag->preview) drag->preview->hide();
    // Deferred because Escape reaches this point from inside the drag's own eventFilter, which
    // still has to return.
    drag->deleteLater();
}

} // namespace qm
