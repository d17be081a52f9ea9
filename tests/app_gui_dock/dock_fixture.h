#pragma once
// The docking tests' fixture: one QApplication on the offscreen platform for the whole test program,
// the core runtime per test (CoreTest: no stray assertion, no block left alive), the GUI
// application's docking configuration set before each test's managers, and a manager shown at a
// fixed size so sides and sizes are laid out.

#include "dock_layout.h"
#include "support/core_fixture.h"

#include <memory>

namespace qm::test {

class DockTest : public CoreTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // A new manager shown at 1200 x 800 (owned by the fixture, deleted in TearDown).
    DockManager& shownManager();
    // A dock with a label of its title as content.
    DockWidget* labelDock(DockManager& manager, const char* title);

    std::unique_ptr<DockManager> m_manager;
};

} // namespace qm::test
