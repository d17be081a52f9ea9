#pragma once
// The docking layer's configuration: one process-wide set of flag bits, chosen before the first
// qm::DockManager exists. A manager reads the flags when it is built and keeps them for its life;
// changing them while a manager exists is a broken precondition (reported, change ignored).
// - GUI thread only.
// - Bits the layer does not name are kept as given, so the configured value reads back whole.

#include "qm/core/base.h"

namespace qm {

enum DockConfigFlag : u64 {
    // Only the front tab of an area carries a close button.
    DOCKCONFIG_ActiveTabHasCloseButton = 0x1,
    // Every area's title bar has a close button ("dockAreaCloseButton").
    DOCKCONFIG_DockAreaHasCloseButton = 0x2,
    // The area's close button closes only its front tab (off: it closes the whole area).
    DOCKCONFIG_DockAreaCloseButtonClosesTab = 0x4,
    // Splitters resize their areas while they are dragged.
    DOCKCONFIG_OpaqueSplitterResize = 0x8,
    // The tabs' close buttons are tool buttons (off: push buttons).
    DOCKCONFIG_TabCloseButtonIsToolButton = 0x40,
    // Every tab carries a close button, front or not.
    DOCKCONFIG_AllTabsHaveCloseButton = 0x80,
    // The preview that follows the pointer while a dock or area is dragged shows a picture of its
    // content (off: only its title).
    DOCKCONFIG_DragPreviewShowsContentPixmap = 0x800,
    // Every area's title bar has a button that floats the whole area ("detachGroupButton").
    DOCKCONFIG_DockAreaHasUndockButton = 0x4000,
    // Every area's title bar has a menu button listing its open docks ("tabsMenuButton").
    DOCKCONFIG_DockAreaHasTabsMenuButton = 0x8000,
    // A title-bar button that cannot act is hidden instead of shown disabled.
    DOCKCONFIG_DockAreaHideDisabledButtons = 0x10000,
    // A floating area's window shows the icon of its front dock.
    DOCKCONFIG_FloatingContainerHasWidgetIcon = 0x80000,
};

// The flag set a fresh process starts with.
constexpr u64 DOCKCONFIG_Default = 0x1004C823;

// Replaces the whole flag set.
void dockconfig_set_flags(u64 flags);
// Switches the given bits on or off.
void dockconfig_set_flag(u64 flag, bool on);
// The current flag set.
u64 dockconfig_flags();
// Whether every bit of flag is on.
bool dockconfig_test(u64 flag);

} // namespace qm
