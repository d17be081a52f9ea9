#pragma once
// The docking layer of the main window: docks (qm::DockWidget) grouped in tabbed areas
// (qm::DockAreaWidget) around an optional central placeholder, arranged by the user, saved as a
// state and as named perspectives.
// - GUI thread only. The manager owns its areas and docks. Inside it an inner QMainWindow lays out
//   the areas: the central area is that window's central widget, every other area a QDockWidget of
//   it, split beside the others; floating areas are its floating QDockWidgets.
// - The user moves docks with the mouse: a tab dragged along its tab bar reorders the area; dragged
//   out of it, it takes that one dock along, and a dragged title bar takes the whole area. While
//   such a drag runs, translucent overlays mark the drop targets over the area under the pointer
//   (as a tab in the centre, beside it at each side) and over the window's edges; a drop on a
//   target places the dock or area there, a drop elsewhere floats it at the drop point, and
//   Escape cancels the drag and leaves everything as it was (see qm::DockAreaWidget).
// - The configuration (qm::dockconfig_*) is read when the manager is built.
// - A saved state is checked whole (marker, format, the caller's version, length, checksum, every
//   entry) before anything is changed: a damaged, foreign or other-version state is refused and the
//   arrangement stays as it was. Docks the state does not name keep their place.

#include "qm/core/base.h"

#include <QFrame>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QStringList>

class QDockWidget;
class QMainWindow;
class QSettings;

namespace qm {

class DockAreaWidget;
class DockDrag;
class DockWidget;
struct dockstate_t;

// Where a dock goes relative to a target area (or to the manager when there is none).
enum DockWidgetArea {
    NoDockWidgetArea = 0,
    LeftDockWidgetArea = 0x1,
    RightDockWidgetArea = 0x2,
    TopDockWidgetArea = 0x4,
    BottomDockWidgetArea = 0x8,
    CenterDockWidgetArea = 0x10,
};

class DockManager : public QFrame {
    Q_OBJECT
public:
    explicit DockManager(QWidget* parent = nullptr);
    ~DockManager() override;

    // A new dock with this title (also its object name), not yet placed. An empty title, or one
    // that a dock of this manager already has, is reported and gives null.
    DockWidget* createDockWidget(const QString& title);

    // Makes the dock the central placeholder: it goes into the central area, which the inner window
    // shows in its middle, and loses its tab, its close and its float features. Once only; returns
    // the central area (null when refused).
    DockAreaWidget* setCentralWidget(DockWidget* dock);
    DockWidget* centralWidget() const { return m_centralDock; }
    DockAreaWidget* centralArea() const { return m_centralArea; }

    // Places the dock (taking it out of its current area first):
    // - Center: as a tab of the target area at index (-1: the end); without a target, of the
    //   central area (the first area placed at Center becomes the central area when there is none).
    // - Left, Right, Top, Bottom: in a new area beside the target area. Beside the central area it
    //   lies next to the centre, inside the areas already at that side; without a target (or with a
    //   floating one) it goes to that edge of the manager's window, outside them, and spans that
    //   whole side.
    // The dock is opened and becomes its area's front tab. Returns the dock's area (null when
    // refused: a dock of another manager, the central placeholder).
    DockAreaWidget* addDockWidget(DockWidgetArea area, DockWidget* dock, DockAreaWidget* target = nullptr,
                                  int index = -1);
    // Places the dock as a tab of the area at index (-1: the end).
    DockAreaWidget* addDockWidgetTabToArea(DockWidget* dock, DockAreaWidget* area, int index = -1);

    // The dock of that title (null when none).
    DockWidget* findDockWidget(const QString& title) const;
    // Every dock, in the order they were created.
    const QList<DockWidget*>& dockWidgets() const { return m_docks; }
    // Every area, the central one first.
    QList<DockAreaWidget*> dockAreas() const;

    // The sizes of the splitter that holds the area, in its order (left to right, top to bottom):
    // an area docked at the left or top of the window is first and the rest of the window second; at
    // the right or bottom, the other way round. Empty for the central area and a floating one.
    QList<int> splitterSizes(DockAreaWidget* area) const;
    // Sets them (two sizes, in the order splitterSizes gives). False, with a log line, for the
    // central area, a floating area or a wrong number of sizes.
    bool setSplitterSizes(DockAreaWidget* area, const QList<int>& sizes);

    // The whole arrangement (areas, their docks and front tabs, closed docks, places, sizes,
    // floating windows) tagged with the caller's version.
    QByteArray saveState(int version = 0) const;
    // Restores a saved arrangement. False, with a Warning line and the arrangement unchanged, for an
    // empty, truncated, damaged or foreign state and for a state saved with another version. An area
    // left without docks (all it held were docks this window lacks, or its docks moved) is removed.
    bool restoreState(const QByteArray& state, int version = 0);

    // Saves the current arrangement as a perspective of that name, replacing one of the same name.
    void addPerspective(const QString& name);
    // Restores the perspective; false when there is none of that name or it cannot be restored.
    bool openPerspective(const QString& name);
    void removePerspective(const QString& name);
    // The perspective names in ascending order.
    QStringList perspectiveNames() const { return m_perspectives.keys(); }
    // Writes every perspective into the settings (group "DockPerspectives"), replacing what the
    // group held.
    void savePerspectives(QSettings& settings) const;
    // Replaces the perspectives by those in the settings; an entry that is not a state of this
    // layer is skipped with a Warning line.
    void loadPerspectives(QSettings& settings);

    // Hides the manager and every floating area (before the main window goes); showing the manager
    // again shows those floating areas again.
    void hideManagerAndFloatingWidgets();

    // The configuration flags read when the manager was built.
    u64 configFlags() const { return m_config; }
    // The inner window that lays out the areas.
    QMainWindow* innerWindow() const { return m_window; }

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend class DockAreaWidget;
    friend class DockWidget;
    friend class DockDrag;
    DockAreaWidget* newHolderArea(const QString& holderName);
    // A new empty area placed as addDockWidget places one at a side (where is not Center).
    DockAreaWidget* newSideArea(DockWidgetArea where, DockAreaWidget* target);
    // Moves a holder that the inner window has just put last at its side to the front of that side.
    void moveHolderToSideStart(QDockWidget* holder, Qt::DockWidgetArea side);
    void deleteAreaIfEmpty(DockAreaWidget* area);
    void detach(DockWidget* dock);
    void floatDock(DockWidget* dock);
    void floatArea(DockAreaWidget* area);
    // Moves every dock of the area (order, closed docks and front tab kept) into the target area
    // (Center) or into a new area placed as addDockWidget places one; the emptied area goes.
    DockAreaWidget* placeArea(DockAreaWidget* area, DockWidgetArea where, DockAreaWidget* target);
    bool applyState(const dockstate_t& state);
    // Widens every docked area whose tabs are shortened to the width its tabs need, taking the room
    // from the centre as far as the minimum sizes allow. Run when the window has grown and when a
    // dock opens, after the inner window has laid out (queued).
    void fitShortenedTabsLater();
    void fitShortenedTabs();

    // The drag of a dock (by its tab) or of a whole area (dock null, by its title bar), fed by the
    // area's mouse events (dock_drag.cpp). startDrag refuses (false) what may not move.
    bool startDrag(DockAreaWidget* area, DockWidget* dock, const QPoint& pressGlobal);
    void moveDrag(const QPoint& global);
    void dropDrag(const QPoint& global);
    void cancelDrag();
    // Hides the overlays and the preview and lets the drag go.
    void endDrag();
    bool isDragging() const { return m_drag != nullptr; }
    // The area whose window or place is under the global point, floating ones first (skip excluded).
    DockAreaWidget* areaAt(const QPoint& global, const DockAreaWidget* skip) const;

    QMainWindow* m_window = nullptr;
    QList<DockWidget*> m_docks;
    QList<DockAreaWidget*> m_areas;
    DockWidget* m_centralDock = nullptr;
    DockAreaWidget* m_centralArea = nullptr;
    QMap<QString, QByteArray> m_perspectives;
    QList<QPointer<QWidget>> m_hiddenFloating;
    u64 m_config;
    int m_nextHolder = 1;
    DockDrag* m_drag = nullptr;
};

} // namespace qm
