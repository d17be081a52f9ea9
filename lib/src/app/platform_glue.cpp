// The crash reporter, the updater, process activities, the Dock icon and the Dropbox check, each
// through the platform in use.

#include "qm/app/platform_glue.h"

#include "qm/app/platform.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"

namespace qm {

namespace {

// The held process activity; one for the whole process.
void* s_activity = nullptr;

// All option bits of the lower 32 bits: user-initiated, idle system sleep disabled, and the rest.
constexpr u64 ACTIVITY_Options = 0xFFFFFFFFull;

} // namespace

// ---- crash reporter ----

CrashReporter::CrashReporter() {
    platform().startCrashReporter();
}

CrashReporter::~CrashReporter() = default;

// ---- updater ----

Updater::~Updater() {
    releaseController();
}

void Updater::start(bool automatic, const string_t& feedUrl) {
    m_automaticChecks = automatic;
    releaseController();
    UpdateController* controller = memory_new<UpdateController>(make_tag("upd"), 0);
    if (!controller) return;
    controller->feedUrl = feedUrl;
    controller->automaticChecks = m_automaticChecks;
    controller->automaticDownloads = false;
    String error;
    if (!platform().startUpdater(*controller, error))
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "update framework failed to start: %s",
                   string_cstr(error));
    m_controller = controller;
}

void Updater::checkForUpdates() {
    if (!m_controller) return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "update check pending");
    platform().checkForUpdates(*m_controller);
}

void Updater::releaseController() {
    if (!m_controller) return;
    memory_free(m_controller);
    m_controller = nullptr;
}

// ---- process activity and Dock icon ----

void macos_disable_app_nap() {
    if (s_activity) return;
    s_activity = platform().beginActivity(ACTIVITY_Options, "Listening to API socket");
    if (s_activity) log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "appnap disabled");
}

void macos_enable_app_nap() {
    if (!s_activity) return;
    platform().endActivity(s_activity);
    s_activity = nullptr;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "appnap enabled");
}

void macos_hide_dock_icon() {
    platform().setDockIconVisible(false);
}

void macos_show_dock_icon() {
    platform().setDockIconVisible(true);
}

// ---- running programs ----

bool macos_is_dropbox_running() {
    static const string_t s_dropbox = QM_STATIC_STRING("dropbox");
    Stringarray names;
    platform().runningApplicationNames(names);
    bool found = false;
    for (u64 i = 0; i < stringarray_size(names); ++i) {
        const string_t& name = stringarray_get(names, i);
        if (!string_eq_nocase(name, s_dropbox)) continue;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "found dropbox app: %s", string_cstr(name));
        found = true;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "dropbox running: %s", found ? "true" : "false");
    return found;
}

} // namespace qm
