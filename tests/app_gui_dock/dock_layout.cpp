/*
 * Builds the layout the docking tests start from and turns any arrangement of docks into text that
 * can be compared. A test applies the configuration, has build_default_layout() fill a manager,
 * changes something, calls settle() and takes describe_arrangement() before and after a save and
 * restore. Docks are found by title throughout, so titles must stay unique and spelled alike in
 * every list here.
 */
#include "dock_layout.h"

#include "qm/app/gui/dock/dock_config.h"

#include <QApplication>
#include <QDataStream>
#include <QDockWidget>
#include <QLabel>
#include <QMainWindow>

#include <sstream>

namespace qm::test {

// Computes the expected flags as plain bit arithmetic, without touching the global configuration.
// The list must stay in step with apply_application_dock_config(), which makes the same changes
// through the library's calls.
u64 application_dock_config() {
    u64 flags = DOCKCONFIG_Default;
    // Switching a flag on ORs its bit in, switching it off masks only that bit out, and the other
    // defaults survive. The type has to be 64 bits wide, since 0x100000000 is bit 32 and would be
    // lost in a 32-bit value.
    auto set = [&](u64 flag, bool on) { flags = on ? (flags | flag) : (flags & ~flag); };
    set(DOCKCONFIG_ActiveTabHasCloseButton, false);
    set(DOCKCONFIG_DockAreaHasCloseButton, true);
    set(DOCKCONFIG_DockAreaHasUndockButton, true);
    set(DOCKCONFIG_DockAreaHasTabsMenuButton, true);
    set(DOCKCONFIG_DockAreaCloseButtonClosesTab, false);
    set(DOCKCONFIG_DockAreaHideDisabledButtons, true);
    set(DOCKCONFIG_OpaqueSplitterResize, true);
    set(DOCKCONFIG_FloatingContainerHasWidgetIcon, true);
    set(0x100000000ull, true);
    set(DOCKCONFIG_AllTabsHaveCloseButton, true);
    set(DOCKCONFIG_TabCloseButtonIsToolButton, true);
    return flags;
}

void apply_application_dock_config() {
    // Starting from the defaults keeps flags changed by an earlier test from leaking into this
    // one.
    dockconfig_set_flags(DOCKCONFIG_Default);
    dockconfig_set_flag(DOCKCONFIG_ActiveTabHasCloseButton, false);
    dockconfig_set_flag(DOCKCONFIG_DockAreaHasCloseButton, true);
    dockconfig_set_flag(DOCKCONFIG_DockAreaHasUndockButton, true);
    dockconfig_set_flag(DOCKCONFIG_DockAreaHasTabsMenuButton, true);
    dockconfig_set_flag(DOCKCONFIG_DockAreaCloseButtonClosesTab, false);
    dockconfig_set_flag(DOCKCONFIG_DockAreaHideDisabledButtons, true);
    dockconfig_set_flag(DOCKCONFIG_OpaqueSplitterResize, true);
    dockconfig_set_flag(DOCKCONFIG_FloatingContainerHasWidgetIcon, true);
    dockconfig_set_flag(0x100000000ull, true);
    dockconfig_set_flag(DOCKCONFIG_AllTabsHaveCloseButton, true);
    dockconfig_set_flag(DOCKCONFIG_TabCloseButtonIsToolButton, true);
}

// The order here is the order in which the docks are created, not their tab order, which
// build_default_layout() sets. The central dock is left out because it is created separately.
const std::vector<const char*>& main_window_dock_titles() {
    static const std::vector<const char*> titles = {
        "Preview",         "Dashboard",   "Photos",      "Cameras",
        "Barcodes",        "Backup",      "Network",     "Camera Controls",
        "Script Controls", "Presets",     "Session",     "Trigger Controls",
        "Filmstrip",       "Log",         "Loupe 1",     "Loupe 2",
        "Live View 1",     "Live View 2", "Live View 3", "Live View 4"};
    return titles;
}

// Works in four steps whose order matters: create every dock, place them, open or close each, then
// choose the front tabs. With wide false, seven of the listed docks are open and all ten docks of
// the right area are closed; wide also opens Loupe 1 and Live View 1 there. Returns the central
// area.
DockAreaWidget* build_default_layout(DockManager& manager, bool wide) {
    DockWidget* central = manager.createDockWidget(QStringLiteral("CentralWidget"));
    auto* placeholder = new QLabel(QStringLiteral("Dock area"));
    placeholder->setAlignment(Qt::AlignCenter);
    central->setWidget(placeholder);
    // The central area has to exist first, because every other area is placed relative to it.
    DockAreaWidget* centre = manager.setCentralWidget(central);

    for (const char* title : main_window_dock_titles()) {
        DockWidget* dock = manager.createDockWidget(QString::fromUtf8(title));
        dock->setMinimumSizeHintMode(DockWidget::MinimumSizeHintFromContent);
        auto* label = new QLabel(QString::fromUtf8(title));
        label->setAlignment(Qt::AlignCenter);
        label->setMinimumSize(120, 80);
        dock->setWidget(label);
    }
    auto dock = [&](const char* title) { return manager.findDockWidget(QString::fromUtf8(title)); };

    // Dashboard goes in ahead of the loop, which gives the tab order CentralWidget, Dashboard,
    // Preview, Photos and so on. Tests compare against this order.
    manager.addDockWidget(CenterDockWidgetArea, dock("Dashboard"), centre);
    for (const char* title : {"Preview", "Photos", "Cameras", "Barcodes", "Backup", "Network"}) {
        manager.addDockWidgetTabToArea(dock(title), centre);
    }
    manager.addDockWidget(LeftDockWidgetArea, dock("Camera Controls"), centre);
    DockAreaWidget* bottom = manager.addDockWidget(BottomDockWidgetArea, dock("Filmstrip"), centre);
    manager.addDockWidgetTabToArea(dock("Log"), bottom);
    DockAreaWidget* right = manager.addDockWidget(RightDockWidgetArea, dock("Presets"), centre);
    for (const char* title : {"Session", "Trigger Controls", "Script Controls", "Loupe 1", "Loupe 2",
                              "Live View 1", "Live View 2", "Live View 3", "Live View 4"}) {
        manager.addDockWidgetTabToArea(dock(title), right);
    }
    // Names each dock of main_window_dock_titles() once, so no dock's open state is left to
    // chance; a title added there needs a row here.
    const std::vector<std::pair<const char*, bool>> views = {{"Preview", true},
                                                             {"Dashboard", true},
                                                             {"Photos", true},
                                                             {"Cameras", true},
                                                             {"Barcodes", false},
                                                             {"Backup", false},
                                                             {"Network", true},
                                                             {"Camera Controls", true},
                                                             {"Presets", false},
                                                             {"Session", false},
                                                             {"Trigger Controls", false},
                                                             {"Script Controls", false},
                                                             {"Filmstrip", true},
                                                             {"Log", false},
                                                             {"Loupe 1", false},
                                                             {"Loupe 2", false},
                                                             {"Live View 1", false},
                                                             {"Live View 2", false},
                                                             {"Live View 3", false},
                                                             {"Live View 4", false}};
    for (const auto& [title, on] : views)
        dock(title)->toggleView(on);
    if (wide) {
        dock("Loupe 1")->toggleView(true);
        dock("Live View 1")->toggleView(true);
    }
    // Raising comes last because opening docks can change which tab is in front. In the wide
    // layout Live View 1 is opened after Loupe 1 in the same area, and the raise below settles on
    // Loupe 1.
    dock("Dashboard")->raise();
    dock("Camera Controls")->raise();
    if (wide) dock("Loupe 1")->raise();
    return centre;
}

// Floating and central areas are answered before the holder is used: a floating area has no side
// to report, and the central one may have no holder. isVisibleTo() asks whether the area would
// show if the window did, so the answer does not depend on the window itself being shown.
std::string area_side(const DockManager& manager, const DockAreaWidget* area) {
    if (area->isFloating()) return "floating";
    if (area->isCentralWidgetArea()) return area->isVisibleTo(manager.innerWindow()) ? "centre" : "hidden";
    QDockWidget* holder = area->holder();
    if (!holder->isVisibleTo(manager.innerWindow())) return "hidden";
    switch (manager.innerWindow()->dockWidgetArea(holder)) {
    case Qt::LeftDockWidgetArea:
        return "left";
    case Qt::RightDockWidgetArea:
        return "right";
    case Qt::BottomDockWidgetArea:
        return "bottom";
    case Qt::TopDockWidgetArea:
        return "top";
    default:
        return "none";
    }
}

// Writes one line per dock, then one per area, so two arrangements are equal in all that is
// printed when the strings are equal. In the default layout Photos reads "Photos:
// area=CentralWidget tab=3 front=0 open=1 floating=0".
std::string describe_arrangement(const DockManager& manager) {
    std::ostringstream out;
    // An area is known by the title of its first dock, so moving another dock to the first tab
    // renames it in every line that mentions it.
    auto name = [](const DockAreaWidget* area) {
        return area && area->dockWidgetsCount() ? area->dockWidget(0)->title().toStdString()
                                                : std::string("-");
    };
    std::vector<const DockWidget*> docks;
    // The central dock is listed first and skipped in the loop, so it appears once.
    if (manager.centralWidget()) docks.push_back(manager.centralWidget());
    for (const DockWidget* dock : manager.dockWidgets()) {
        if (dock != manager.centralWidget()) docks.push_back(dock);
    }
    for (const DockWidget* dock : docks) {
        const DockAreaWidget* area = dock->dockAreaWidget();
        out << dock->title().toStdString() << ": area=" << name(area)
            << " tab=" << (area ? area->index(const_cast<DockWidget*>(dock)) : -1)
            << " front=" << (area && area->currentDockWidget() == dock) << " open=" << !dock->isClosed()
            << " floating=" << dock->isFloating() << "\n";
    }
    std::vector<std::string> areas;
    for (DockAreaWidget* area : manager.dockAreas()) {
        std::ostringstream line;
        std::string side = area_side(manager, area);
        line << "area " << name(area) << ": side=" << side;
        // Geometry is written for docked, visible areas only. The place and size of a floating
        // window are therefore not compared, and a test that cares about them must check them
        // itself.
        if (side != "hidden" && side != "floating") {
            line << " size=" << area->width() << "x" << area->height() << " splitter=";
            for (int size : const_cast<DockManager&>(manager).splitterSizes(area))
                line << size << ",";
            const QPoint at = area->mapTo(&manager, QPoint(0, 0));
            line << " at=" << at.x() << "," << at.y();
        }
        areas.push_back(line.str());
    }
    // Sorting makes the text independent of the order in which the manager lists its areas, which
    // may differ after a restore.
    std::sort(areas.begin(), areas.end());
    for (const std::string& line : areas)
        out << line << "\n";
    return out.str();
}

// Gives the bytes QDataStream writes for a string: a 32-bit length in bytes, then the text in
// big-endian UTF-16. "Log" becomes 10 bytes, a length of 6 and three two-byte characters. Because
// the length comes first, a search for a short title does not match the start of a longer one.
QByteArray saved_text(const QString& text) {
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << text;
    return bytes;
}

// Handling one event may post others, such as a layout request after a deletion, hence several
// rounds. The number is fixed, so this does not wait for timers that are still running.
void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, 0);
        // Deferred deletions are sent explicitly, because processEvents() does not deliver them
        // when deleteLater() was called outside a running event loop, as in these tests.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

} // namespace qm::test
