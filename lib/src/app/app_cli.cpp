// The command-line application: the event loop of a headless node.

#include "qm/app/app_cli.h"

#include "qm/app/app_api.h"
#include "qm/app/app_args.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/resource.h"
#include "qm/core/string.h"

namespace qm {

// Runs a node without a window on Qt's event loop. A timer with interval zero fires whenever the
// loop has handled its waiting events, and each time the logic gets one tick. The change bits of
// that tick decide what follows: an exit ends the loop, a start runs the script named on the
// command line. Two more functions show the photo and log folders on the desktop.
CLIApplication::CLIApplication(int& argc, char** argv) : QCoreApplication(argc, argv) {
    connect(this, &QCoreApplication::aboutToQuit, this, &CLIApplication::handleQuit);
    connect(&m_timer, &QTimer::timeout, this, &CLIApplication::handleUpdate);
}

CLIApplication::~CLIApplication() {
    resource_cache_flush();
    m_timer.stop();
}

int CLIApplication::run() {
    m_timer.start(0);
    return exec();
}

void CLIApplication::handleQuit() {
    resource_cache_flush();
    m_timer.stop();
}

void CLIApplication::handleUpdate() {
    AppContext app;
    const u32 changes = app.logic().tick(16, TimeUnit::Milliseconds);
    // Exit is tested first: a tick that reports both exit and start quits without running the
    // script.
    if (changes & LOGICCHANGE_Exit) {
        QCoreApplication::quit();
    } else if (changes & LOGICCHANGE_Started) {
        const char* script = args_run_file();
        if (script && script[0] != '\0') {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "running script from command line: %s", script);
            app.api().runScript(string_make(script));
        }
    }
}

void CLIApplication::browsePhotos() {
    AppContext app;
    const string_t& folder = folder_string(app.options().photoPath);
    if (!filesys_exists(folder)) filesys_mkdir(folder);
    desktop_reveal_file(folder);
}

void CLIApplication::locateLog() {
    // Flushed first, so the log on disk is up to date when its folder opens.
    log_flush();
    desktop_reveal_file(context_folder());
}

} // namespace qm
