#pragma once
// The platform services the application binds to: the crash handler, process activities (the
// system's throttling of background programs), the Dock icon, the list of running programs and the
// update controller. Platform is the interface; LinuxPlatform is the one this program runs on and a
// test installs a fake of its own with platform_set. All of it runs on the main thread; the
// platform in use must be changed only while no other thread calls it.

#include "qm/core/base.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"

namespace qm {

// The update controller: the feed address and the check settings. Ours never downloads or installs
// anything; updates of this program come as system packages.
class UpdateController {
public:
    virtual ~UpdateController() = default;

    String feedUrl;
    bool automaticChecks = false;
    bool automaticDownloads = false;
    bool started = false;
};

class Platform {
public:
    virtual ~Platform() = default;

    // Starts collecting crash reports (called by the crash reporter when the application context is
    // built). A second start keeps the first one's handlers.
    virtual void startCrashReporter() = 0;

    // Process activities: an opaque token while the system holds one for this process, else null.
    // beginActivity gives null when the system offers no activities.
    virtual void* beginActivity(u64 options, const char* reason) = 0;
    virtual void endActivity(void* token) = 0;

    // Shows or hides the program's Dock icon (with the menu bar).
    virtual void setDockIconVisible(bool visible) = 0;

    // Appends the names of the running programs; entries that cannot be read are skipped.
    virtual void runningApplicationNames(stringarray_t& names) = 0;

    // Starts the controller; false with the reason in `error` when it cannot start.
    virtual bool startUpdater(UpdateController& controller, String& error) = 0;
    // A check for updates that the user asked for.
    virtual void checkForUpdates(UpdateController& controller) = 0;

    // Called after a socket was refused access to the network (`kind` names the socket, "udp" for
    // node discovery): a platform that asks the user for local-network access may prompt here.
    virtual void requestNetworkPermission(const char* kind);
};

// Linux: crash reports through signal handlers into the core's crash path ("<id>_crash.dmp" in the
// data folder), no process activities and no Dock icon (both do nothing), running programs from
// /proc/<pid>/comm, and an update controller that only says how updates come.
class LinuxPlatform : public Platform {
public:
    void startCrashReporter() override;
    void* beginActivity(u64 options, const char* reason) override;
    void endActivity(void* token) override;
    void setDockIconVisible(bool visible) override;
    void runningApplicationNames(stringarray_t& names) override;
    bool startUpdater(UpdateController& controller, String& error) override;
    void checkForUpdates(UpdateController& controller) override;
    // Linux grants local-network access to every program: nothing to ask.
    void requestNetworkPermission(const char* kind) override;
};

// The platform in use: the process's LinuxPlatform unless a test installed another.
Platform& platform();
// Installs a platform (not owned); null restores the Linux one.
void platform_set(Platform* platform);

} // namespace qm
