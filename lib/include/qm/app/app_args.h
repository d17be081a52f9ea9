#pragma once
// The program's command line and its restart.
// - args_t is one process-wide record, zero at load and written only by args_parse, which runs on
//   the main thread before any other thread exists; the getters may then be called from any thread.
// - The restart request is written on the GUI thread and read by the program's entry after the
//   event loop has ended.

#include "qm/core/base.h"

#include <sys/types.h>

namespace qm {

struct args_t {
    s32 argc = 0;                        // the argument count given to the entry point
    char** argv = nullptr;               // the argument vector given to the entry point (not copied)
    bool cli = false;                    // -c, --cli
    bool grid = false;                   // -g, --grid
    bool api = false;                    // -a, --api
    bool minimised = false;              // -m, --minimised
    bool test = false;                   // -t, --test
    const char* runFile = nullptr;       // the value of -r, --run (points into argv)
    const char* screenshotDir = nullptr; // the value of -s, --screenshot (points into argv)
};

// Parses the command line into the process-wide record, option by option in order. Unknown
// arguments are reported on standard output and skipped. False when the process must end at once
// with status 0: -v or -h was met (their text is printed), or -r/-s had no value (reported).
bool args_parse(int argc, char** argv);
// Prints the usage text, with the product's identifier as the program name, to standard output.
void args_usage();

// The stored count by reference: Qt's application constructors take it so.
int& args_argc();
char** args_argv();
bool args_cli();
bool args_grid();
bool args_api();
bool args_minimised();
bool args_test();
// The value of -r or -s, or null.
const char* args_run_file();
const char* args_screenshot_dir();

// Whether the program starts again once it has ended (after a change of the interface language).
bool restart_requested();
void request_restart(bool restart);

// Starts a new instance of the program with the same arguments and returns at once without waiting
// for it: the running executable's own path (from /proc/self/exe, so a program started by bare
// name through PATH comes back) is run with argv. The child's process id; 0 when nothing was
// started (argc below 1, a null argv or argv[0], an unreadable executable path or a failed fork,
// the last two logged). A child whose exec fails ends at once with status 127 without running exit
// handlers. Callable with the core runtime stopped.
pid_t restart_process(int argc, char** argv);
// The same for a process that ends with _exit right after, its core runtime still running and its
// data folder still held (a thread of its own could not be stopped): the new instance starts only
// once this process has ended, so that it finds the folder free. The caller must end the process:
// the new instance waits for that.
pid_t restart_process_after_exit(int argc, char** argv);

} // namespace qm
