#pragma once
// Dragging docks and areas with the mouse: the drag in progress, the overlays that mark its drop
// targets and the preview that follows the pointer.
// - GUI thread only. A drag is made by qm::DockManager when a press on a tab or a title bar has
//   moved far enough, fed with the pointer's global positions by the area that got the press, and
//   ends with a drop, a cancel (Escape) or the manager's end.
// - The overlays and the preview are windows of their own above every other window, so a floating
//   window being dragged does not hide the targets; they never take the mouse or the focus.

#include "qm/app/gui/dock/dock_manager.h"

#include <QPointer>
#include <QWidget>

namespace qm {

// A translucent window over an area (its targets: Center as a tab of it, Left, Right, Top and
// Bottom beside it) or over the manager's window (a target at each of its edges). The target marks
// are child widgets named "dropTargetCenter", "dropTargetLeft", "dropTargetRight", "dropTargetTop"
// and "dropTargetBottom"; the window itself is "dockAreaOverlay" or "dockWindowOverlay".
class DockOverlay : public QWidget {
public:
    enum Kind { AreaTargets, WindowEdges };
    explicit DockOverlay(Kind kind);

    // Lies over the global rectangle showing the targets whose bits are set, none marked, above
    // every other window. False when it lay there already.
    bool cover(const QRect& global, int targets);
    // The shown target whose mark holds the global point (NoDockWidgetArea when none).
    DockWidgetArea targetAt(const QPoint& global) const;
    // Shades where a drop on the target lands (NoDockWidgetArea: nowhere).
    void setHighlight(DockWidgetArea target);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect landing(DockWidgetArea target) const;
    void updateMask();

    Kind m_kind;
    QList<QWidget*> m_marks;
    QRect m_covered;
    int m_targets = 0;
    DockWidgetArea m_highlight = NoDockWidgetArea;
};

// The drag in progress. Escape anywhere in the application cancels it.
class DockDrag : public QObject {
public:
    DockDrag(DockManager* manager, DockAreaWidget* area, DockWidget* dock);
    ~DockDrag() override;

    QPointer<DockAreaWidget> area; // the dragged area, or the area the dragged dock comes from
    QPointer<DockWidget> dock;     // the dragged dock
    bool wholeArea;                // the whole area is dragged (no dock)
    bool movesWindow = false;      // the dragged floating area's window follows the pointer
    bool mayDock = true;           // false: a floating window that may only move (a dock in it may not)
    QPoint hotSpot;                // the pointer's offset from the corner of the window it moves
    QPoint windowStart;            // where that window was when the drag began
    QSize size;                    // the size of a window floated by the drop
    DockOverlay areaOverlay{DockOverlay::AreaTargets};
    DockOverlay windowOverlay{DockOverlay::WindowEdges};
    QWidget* preview = nullptr; // follows the pointer unless a window does; owned
    QPoint previewHotSpot;

    // The target under the pointer: an area and where on it, or an edge of the window.
    QPointer<DockAreaWidget> targetArea;
    DockWidgetArea target = NoDockWidgetArea;
    bool windowEdge = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DockManager* m_manager;
};

} // namespace qm
