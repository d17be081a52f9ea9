// The command line: parsing, usage and version texts, the getters, and the program's restart.

#include "qm/app/app_args.h"

#include "qm/app/productinfo.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace qm {

namespace {

// Turns the command line into one record for the whole program, prints the usage and version
// texts, and starts a further instance of the program. args_parse fills the record and the getters
// hand out what it last stored; its false result covers help, version and an option without its
// value. The restart flag stands apart: request_restart only sets it, while restart_process and
// restart_process_after_exit do the work through start_instance, by fork and exec.
args_t s_args;
std::atomic<bool> s_restart{false};

// This text is a printf format with one %s for the product identifier, so a literal percent sign
// in it must be doubled.
const char* const USAGE_Text = "Usage: %s [options]\n"
                               "Options:\n"
                               "  -c, --cli        Run in CLI mode\n"
                               "  -g, --grid       Enable GRID networking\n"
                               "  -a, --api        Enable External API\n"
                               "  -m, --minimised  Start minimised to System Tray\n"
                               "  -r, --run        Specifies a script file to run immediately\n"
                               "  -v, --version    Print version number and exit\n"
                               "  -h, --help       Show this help message and exit\n";

bool is_option(const char* arg, const char* short_form, const char* long_form) {
    return std::strcmp(arg, short_form) == 0 || std::strcmp(arg, long_form) == 0;
}

// The member pointer picks the field, so one null check serves all callers; without product
// information they print an empty text.
const char* info_text(const string_t productinfo_t::*field) {
    const productinfo_t* info = productinfo_get();
    QM_ASSERT(info != nullptr);
    return info ? string_cstr(info->*field) : "";
}

void print_version() {
    console_printf("%s (%s) linux-x64 %s\n", info_text(&productinfo_t::display_name),
                   info_text(&productinfo_t::bundle_identifier), info_text(&productinfo_t::version));
}

} // namespace

// Starts from a fresh record, so a second call keeps nothing of the first. The file and folder
// values are pointers into argv, which must outlive their use.
bool args_parse(int argc, char** argv) {
    s_args = args_t{};
    s_args.argc = argc;
    s_args.argv = argv;
    if (argc <= 1 || !argv) return true;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg) continue;
        if (is_option(arg, "-c", "--cli")) {
            s_args.cli = true;
        } else if (is_option(arg, "-g", "--grid")) {
            s_args.grid = true;
        } else if (is_option(arg, "-a", "--api")) {
            s_args.api = true;
        } else if (is_option(arg, "-m", "--minimised")) {
            s_args.minimised = true;
        } else if (is_option(arg, "-t", "--test")) {
            s_args.test = true;
        } else if (is_option(arg, "-r", "--run") || is_option(arg, "-s", "--screenshot")) {
            // With "--run" as the last of two arguments, i is 1 and i + 1 equals argc: there is no
            // value, and parsing fails.
            if (i + 1 >= argc || !argv[i + 1]) {
                console_printf("No value specified for parameter: %s\n", arg);
                return false;
            }
            (is_option(arg, "-r", "--run") ? s_args.runFile : s_args.screenshotDir) = argv[i + 1];
            // Steps over the value: after "--run a.js" at 1 and 2, the loop goes on at 3 and does
            // not report a.js as unknown. The value is taken as it stands, even if it begins with
            // a dash.
            ++i;
        } else if (is_option(arg, "-v", "--version")) {
            print_version();
            return false;
        } else if (is_option(arg, "-h", "--help")) {
            args_usage();
            return false;
        } else {
            console_printf("Ignoring unknown parameter: %s\n", arg);
        }
    }
    return true;
}

void args_usage() {
    console_printf(USAGE_Text, info_text(&productinfo_t::identifier));
}

// A reference to the stored count, because QCoreApplication keeps the one it is given for its
// whole life and may change it.
int& args_argc() {
    return s_args.argc;
}
char** args_argv() {
    return s_args.argv;
}
bool args_cli() {
    return s_args.cli;
}
bool args_grid() {
    return s_args.grid;
}
bool args_api() {
    return s_args.api;
}
bool args_minimised() {
    return s_args.minimised;
}
bool args_test() {
    return s_args.test;
}
const char* args_run_file() {
    return s_args.runFile;
}
const char* args_screenshot_dir() {
    return s_args.screenshotDir;
}

bool restart_requested() {
    return s_restart.load(std::memory_order_acquire);
}

// The release store pairs with the acquire load in restart_requested: a thread that sees the flag
// also sees what was written before it was set.
void request_restart(bool restart) {
    s_restart.store(restart, std::memory_order_release);
}

namespace {

// The new instance, at once or, with `afterExit`, once this process has ended: the child then waits
// for the end of a pipe whose other end only this process holds, and which its end closes.
pid_t start_instance(int argc, char** argv, bool afterExit) {
    if (argc < 1 || !argv || !argv[0]) return 0;
    // The entry point restarts after the core runtime has ended: run it for the path and the log.
    const bool started = !context_is_running();
    if (started) context_init();
    std::string executable;
    {
        FilepathScope path;
        filepath_executable(path);
        executable = filepath_cstr(path);
    }
    pid_t pid = 0;
    // pipe2 opens both ends with O_CLOEXEC, so a program started by exec does not inherit them. An
    // inherited write end would keep the child waiting after this process has ended.
    int ended[2] = {-1, -1};
    if (executable.empty()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "restart: the program's own path cannot be read");
    } else if (afterExit && ::pipe2(ended, O_CLOEXEC) != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "restart: failed to start %s: %s", executable.c_str(),
                   std::strerror(errno));
    } else {
        std::fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            // The child first closes its own copy of the write end; otherwise its read could never
            // reach the end of the pipe.
            if (afterExit) {
                ::close(ended[1]);
                char byte = 0;
                ssize_t n = 0;
                // Nothing is written to the pipe, so read blocks until this process ends and then
                // returns 0. An interrupted read is repeated; another error ends the wait.
                do {
                    n = ::read(ended[0], &byte, 1);
                } while (n != 0 && (n > 0 || errno == EINTR));
            }
            // execv returns only when it fails. _exit then leaves without running the exit
            // handlers and static destructors copied from the parent.
            execv(executable.c_str(), argv);
            _exit(127);
        }
        // The write end stays open until this process ends.
        if (afterExit) ::close(ended[0]);
        if (pid < 0) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "restart: failed to start %s: %s", executable.c_str(),
                       std::strerror(errno));
            if (afterExit) ::close(ended[1]);
            // Turns the -1 of fork into 0, the one value that tells callers nothing was started.
            pid = 0;
        } else {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "restart: started %s (process %d)%s",
                       executable.c_str(), int(pid), afterExit ? ", once this one has ended" : "");
        }
    }
    if (started) context_term();
    return pid;
}

} // namespace

pid_t restart_process(int argc, char** argv) {
    return start_instance(argc, argv, false);
}

pid_t restart_process_after_exit(int argc, char** argv) {
    return start_instance(argc, argv, true);
}

} // namespace qm
