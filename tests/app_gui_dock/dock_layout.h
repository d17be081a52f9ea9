#pragma once
// Shared by the docking tests and their probe program:
//  - the configuration the GUI application gives the docking layer before its first manager;
//  - the main window's default layout built through the layer, each panel a label with its title;
//  - the arrangement description that the tests compare: one line per dock (its area, tab index,
//    front tab, open, floating) and one per area (its side of the centre, size and splitter sizes).

#include "qm/app/gui/dock/dock_area.h"
#include "qm/app/gui/dock/dock_manager.h"
#include "qm/app/gui/dock/dock_widget.h"

#include <string>
#include <vector>

namespace qm::test {

// The flag set the GUI application leaves in the configuration record.
u64 application_dock_config();
// Sets it (no manager may exist).
void apply_application_dock_config();

// The dock titles of the main window, in the order it creates them.
const std::vector<const char*>& main_window_dock_titles();

// Builds the default layout into an empty manager: the central placeholder "CentralWidget" (a label
// "Dock area"), every dock with a label of its title, placed, opened and raised as the main window
// does; `wide` stands for a primary screen at least 1500 pixels wide. Returns the central area.
DockAreaWidget* build_default_layout(DockManager& manager, bool wide);

// The arrangement, one line per dock in creation order, then one per area (named after its first
// dock: its side, and where it is shown its size, splitter sizes and place in the manager). Sides,
// sizes and places need the manager shown and laid out.
std::string describe_arrangement(const DockManager& manager);

// The side of the centre an area lies on: "centre", "left", "right", "bottom", "top", "floating"
// or "hidden".
std::string area_side(const DockManager& manager, const DockAreaWidget* area);

// The bytes under which a saved state holds a title or an area's name.
QByteArray saved_text(const QString& text);

// Lets pending layout, show and delete events run.
void settle();

} // namespace qm::test
