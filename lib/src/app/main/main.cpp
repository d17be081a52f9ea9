// The program's entry: the product record, the command line, the core runtime and its data folder
// (refused while another process runs on it), the application run and the restart after a change of
// the interface language.

#include "qm/app/app_args.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/productinfo.h"
#include "qm/core/context.h"
#include "qm/core/logconsole.h"

#include <sys/resource.h>

namespace {

// A node keeps one descriptor open per USB camera, beside its catalogue connections, sockets, wake
// descriptors and the files being downloaded; the soft limit on open files a session starts with
// (1024 on most systems) runs out near a thousand cameras. The soft limit goes up to the hard one:
// nothing in the program waits with select(), whose descriptor sets are what the low soft limit
// protects. A limit that cannot be raised stays as it is.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

int main(int argc, char** argv) {
    qm::productinfo_set(&qm::PRODUCTINFO_Orvanta);
    if (!qm::args_parse(argc, argv)) return 0;
    raise_open_file_limit();

    // The self-tests' results are the only lines on standard output; the log goes to standard error.
    if (qm::args_test()) qm::log_set_stderr(true);
    qm::context_init();
    // The crash path as well as the log files; a screenshot run keeps its data in the working folder.
    // One process per data folder: a second start on it ends before it touches any of its files.
    qm::u32 flags = qm::CONTEXTFLAG_OpenLog | qm::CONTEXTFLAG_CrashPath | qm::CONTEXTFLAG_LockFolder;
    if (qm::args_screenshot_dir()) flags |= qm::CONTEXTFLAG_CurrentFolder;
    if (!qm::context_setup(qm::PRODUCTINFO_Orvanta.display_name, qm::PRODUCTINFO_Orvanta.version, flags)) {
        // The windowed program may have been started from the desktop, where no console shows.
        if (!qm::args_cli() && !qm::args_test()) qm::gui_show_start_refused(argc, argv, qm::context_folder());
        qm::context_term();
        return 1;
    }

    // Without -c the program runs its windows.
    qm::logic_set_windowed(qm::gui_windowed());
    const int result = qm::AppContext::run();

    qm::context_term();
    if (qm::restart_requested()) qm::restart_process(argc, argv);
    return result;
}
