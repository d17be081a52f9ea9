// A small program for the application tests, run as a child process:
//   app_probe restart <args...>          restarts itself with the same arguments and waits for the
//                                         new instance, which writes what it received to $QM_PROBE_OUT
//   app_probe restart-running <args...>  the same from inside a running core runtime
//   app_probe restart-missing <args...>  deletes its own executable, then restarts (the exec fails)
//   app_probe restart-locked <args...>   holds the working folder as the program holds its data
//                                         folder, ends the core runtime, then restarts; the new
//                                         instance also writes whether it took the folder
//   app_probe restart-locked-running ... the same with the runtime still running at the restart
//   app_probe restart-locked-after-exit  holds the working folder, starts the new instance to run once
//                                         this one has ended, prints whether it is seen waiting, then
//                                         ends at once (_exit) with its runtime still running
//   app_probe restart-locked-script -c -r <script>
//                                         runs the application as the program's entry does, on the
//                                         working folder as data folder, with a restart already asked
//                                         for (as a change of language asks); the script ends the run
//                                         and then does not stop
//   app_probe crash <signal>             starts the crash reporter, then crashes: "segv" writes
//                                         through null, "abort" aborts, others raise the signal
//   app_probe workers                     starts the application logic as a headless node would,
//                                         starts the image, barcode and backup threads, prints the
//                                         process's thread names ("thread: <name>") and ends in order
// The tests read its standard output, its exit status or signal, and the files it writes.

#include "qm/app/app_args.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/platform_glue.h"
#include "qm/app/productinfo.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "support/threadstate.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void report_exit_handler() {
    qm::console_printf("exit handler ran in %d\n", int(getpid()));
}

// The working folder as the program's data folder, claimed the way the program claims it (core
// runtime started); false when another process holds it.
bool lock_working_folder() {
    return qm::context_setup(qm::PRODUCTINFO_Orvanta.display_name, qm::PRODUCTINFO_Orvanta.version,
                             qm::CONTEXTFLAG_CurrentFolder | qm::CONTEXTFLAG_LockFolder);
}

// The restarted instance: its arguments, one per line, then the program it runs as.
int write_received(int argc, char** argv) {
    const char* out = std::getenv("QM_PROBE_OUT");
    if (!out) return 3;
    FILE* file = std::fopen(out, "w");
    if (!file) return 4;
    for (int i = 0; i < argc; ++i)
        std::fprintf(file, "arg[%d]=%s\n", i, argv[i]);
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[n > 0 ? n : 0] = '\0';
    std::fprintf(file, "exe=%s\n", exe);
    if (argc > 1 && std::strncmp(argv[1], "restart-locked", 14) == 0) {
        qm::context_init();
        const bool taken = lock_working_folder();
        qm::context_term();
        std::fprintf(file, "folder=%s\n", taken ? "taken" : "refused");
    }
    std::fclose(file);
    return 0;
}

int restart(int argc, char** argv) {
    setenv("QM_PROBE_RESTARTED", "1", 1);
    const pid_t pid = qm::restart_process(argc, argv);
    qm::console_printf("started %s\n", pid > 0 ? "yes" : "no");
    if (pid <= 0) return 1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 1;
    if (WIFEXITED(status))
        qm::console_printf("child exit %d\n", WEXITSTATUS(status));
    else
        qm::console_printf("child signal %d\n", WIFSIGNALED(status) ? WTERMSIG(status) : -1);
    return 0;
}

__attribute__((noinline, no_sanitize("address", "null"))) void write_through_null() {
    volatile int* volatile target = nullptr;
    *target = 1;
}

bool handler_is_default(int sig) {
    struct sigaction action;
    sigaction(sig, nullptr, &action);
    return action.sa_handler == SIG_DFL;
}

int crash(const char* kind) {
    qm::productinfo_set(&qm::PRODUCTINFO_Orvanta);
    qm::context_init();
    qm::context_setup(qm::PRODUCTINFO_Orvanta.display_name, qm::PRODUCTINFO_Orvanta.version,
                      qm::CONTEXTFLAG_CrashPath);
    qm::CrashReporter reporter;
    qm::console_printf("SIGINT %s, SIGTERM %s, SIGSEGV %s\n",
                       handler_is_default(SIGINT) ? "default" : "handled",
                       handler_is_default(SIGTERM) ? "default" : "handled",
                       handler_is_default(SIGSEGV) ? "default" : "handled");
    // The last log line before the crash: the crash handler writes it out.
    qm::log_printf(qm::LOGLEVEL_Info, qm::LOGCATEGORY_App, "crashing with %s", kind);
    if (std::strcmp(kind, "segv") == 0)
        write_through_null();
    else if (std::strcmp(kind, "abort") == 0)
        std::abort();
    else if (std::strcmp(kind, "bus") == 0)
        raise(SIGBUS);
    else if (std::strcmp(kind, "fpe") == 0)
        raise(SIGFPE);
    else if (std::strcmp(kind, "ill") == 0)
        raise(SIGILL);
    qm::context_term();
    return 0;
}

// The application's run and end as the program's entry has them, with the restart asked for before
// the run ends; the restarted instance writes what it received and whether it took the folder.
int restart_after_run(int argc, char** argv) {
    qm::productinfo_set(&qm::PRODUCTINFO_Orvanta);
    if (!qm::args_parse(argc, argv)) return 5;
    qm::context_init();
    if (!qm::context_setup(qm::PRODUCTINFO_Orvanta.display_name, qm::PRODUCTINFO_Orvanta.version,
                           qm::CONTEXTFLAG_CurrentFolder | qm::CONTEXTFLAG_LockFolder |
                               qm::CONTEXTFLAG_OpenLog))
        return 7;
    setenv("QM_PROBE_RESTARTED", "1", 1);
    qm::request_restart(true);
    // A script that does not stop is given up soon.
    qm::AppLogic::setScriptStopTimeout(200);
    const int result = qm::AppContext::run();
    qm::context_term();
    if (qm::restart_requested()) qm::restart_process(argc, argv);
    return result;
}

// The logic with the image, barcode and backup threads running, then the orderly end; the memory
// report of the runtime's end follows on standard output.
int workers() {
    qm::productinfo_set(&qm::PRODUCTINFO_Orvanta);
    std::string program = "app_probe", cli = "-c";
    char* args[] = {program.data(), cli.data(), nullptr};
    if (!qm::args_parse(2, args)) return 5;
    qm::context_init();
    qm::context_setup(qm::PRODUCTINFO_Orvanta.display_name, qm::PRODUCTINFO_Orvanta.version,
                      qm::CONTEXTFLAG_OpenLog);
    qm::gblCtx = qm::AppContextGlobal::create();
    if (!qm::gblCtx) return 6;
    qm::AppLogic& logic = qm::gblCtx->logic;
    logic.init();
    logic.startImageThread();
    logic.startBarcodeThread();
    logic.startBackupThread();
    {
        qm::ConsoleScope console;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(entry.path() / "comm");
            std::string name;
            std::getline(comm, name);
            std::printf("thread: %s\n", name.c_str());
        }
    }
    logic.shutdown();
    qm::memory_free(qm::gblCtx);
    qm::gblCtx = nullptr;
    qm::context_term();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("QM_PROBE_RESTARTED")) return write_received(argc, argv);
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (mode == "restart") return restart(argc, argv);
    if (mode == "restart-running") {
        qm::context_init();
        const int result = restart(argc, argv);
        qm::context_term();
        return result;
    }
    if (mode == "restart-locked" || mode == "restart-locked-running") {
        qm::context_init();
        if (!lock_working_folder()) return 7;
        if (mode == "restart-locked") qm::context_term();
        const int result = restart(argc, argv);
        if (mode == "restart-locked-running") qm::context_term();
        return result;
    }
    if (mode == "restart-locked-script") return restart_after_run(argc, argv);
    if (mode == "restart-locked-after-exit") {
        qm::context_init();
        if (!lock_working_folder()) return 7;
        setenv("QM_PROBE_RESTARTED", "1", 1);
        const pid_t pid = qm::restart_process_after_exit(argc, argv);
        qm::console_printf("started %s\n", pid > 0 ? "yes" : "no");
        qm::console_printf("new instance %s\n", qm::test::wait_until_reading(pid) ? "waits" : "did not wait");
        std::fflush(nullptr);
        _exit(0);
    }
    if (mode == "restart-missing") {
        std::atexit(&report_exit_handler);
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
        if (n <= 0) return 1;
        exe[n] = '\0';
        if (unlink(exe) != 0) return 1;
        return restart(argc, argv);
    }
    if (mode == "crash" && argc >= 3) return crash(argv[2]);
    if (mode == "workers") return workers();
    return 2;
}
