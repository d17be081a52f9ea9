#pragma once
// The docking tests' fixture: one QApplication on the offscreen platform for the whole test program,
// the core runtime per test (CoreTest: no stray assertion, no block left alive), the GUI
// application's docking configuration set before each test's managers, and a manager shown at a
// fixed size so sides and sizes are laid out. Also the mouse drags the tests drive.

#include "dock_layout.h"
#include "support/core_fixture.h"

#include <QPoint>

#include <memory>

class QWidget;

namespace qm::test {

// The visible top-level window of that object name (null when none): the drag's overlays
// ("dockAreaOverlay", "dockWindowOverlay") and its preview ("dockDragPreview").
QWidget* shown_window(const char* name);

// A drag with the left button: pressed on a widget, moved through global points, then released or
// cancelled with Escape. Every event goes to the pressed widget, as the platform sends them while
// the button is held.
class MouseDrag {
public:
    MouseDrag(QWidget* source, const QPoint& local);
    void moveTo(const QPoint& global);
    void release();
    void escape();
    QPoint at() const { return m_at; }

private:
    QPoint local() const;
    QWidget* m_source;
    QPoint m_at;
};

class DockTest : public CoreTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // A new manager shown at 1200 x 800 (owned by the fixture, deleted in TearDown).
    DockManager& shownManager();
    // A dock with a label of its title as content.
    DockWidget* labelDock(DockManager& manager, const char* title);
    // A shown manager holding the main window's default layout (narrow screen).
    DockManager& defaultLayout();
    // The dock of that title in the fixture's manager.
    DockWidget* dock(const char* title) const;

    std::unique_ptr<DockManager> m_manager;
};

} // namespace qm::test
