#pragma once
// The services that bind the application to the platform (see platform.h for what each does on
// Linux): the crash reporter, the updater, the process activity that keeps a serving machine at
// full speed, the Dock icon and the check for a running Dropbox, which is known to disturb camera
// connections. Main thread only.

#include "qm/core/base.h"

namespace qm {

class UpdateController;

// The first member of the application context, so it covers the whole run. Its constructor starts
// the platform's crash reporter; the handlers stay until the process ends.
class CrashReporter {
public:
    CrashReporter();
    virtual ~CrashReporter();
};

class Updater {
public:
    Updater() = default;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;
    // Releases the controller.
    virtual ~Updater();

    // Creates and starts the controller with the feed address; automatic checks follow `automatic`,
    // automatic downloads are always off. A controller that fails to start is logged (Warning) and
    // kept, so a manual check still reaches it.
    void start(bool automatic, const string_t& feedUrl);
    // A check the user asked for: logs "update check pending" and asks the controller; does nothing
    // without a controller.
    void checkForUpdates();
    // Releases and clears the controller.
    void releaseController();

    bool automaticChecks() const { return m_automaticChecks; }
    UpdateController* controller() const { return m_controller; }

private:
    bool m_automaticChecks = false;
    UpdateController* m_controller = nullptr;
};

// Holds a process activity (logging "appnap disabled") unless one is held already or the platform
// offers none; the tick calls it while grid networking or the external API is on.
void macos_disable_app_nap();
// Ends the held activity, logging "appnap enabled"; nothing when none is held.
void macos_enable_app_nap();
// The Dock icon while the main window is hidden to the tray, and back.
void macos_hide_dock_icon();
void macos_show_dock_icon();
// Whether a program named "dropbox" (whole name, ASCII case ignored) runs; logs each match and the
// result.
bool macos_is_dropbox_running();

} // namespace qm
