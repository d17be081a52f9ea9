#pragma once
// The core context: the process-wide state of the core runtime, started and ended by reference
// count (context_init / context_term, per thread and per process), and the per-thread record tls_t.
// - The context may be stopped and started again inside one process; thread numbers then count
//   from 0 again, and a record made in an earlier run is never handed out again.
// - A thread's tls_t belongs to that thread alone. Threads that never called context_init get a
//   record lazily on first use; those records are freed by the process's last context_term.
// - Lock order: the context lock first, then the config, log and memory locks (memory innermost).

#include "qm/core/base.h"

namespace qm {

struct msgtls_t;

// The per-thread record (a block with tag "tls" and BUFFERFLAG_DoNotShare, never reported as a
// leak).
struct tls_t {
    u32 id = 0;              // thread number printed in every log line; the first thread gets 0
    u8 log_reentry = 0;      // set while the thread is inside the log
    u8 assert_reentry = 0;   // set while the thread reports an assertion
    string_t log_line{};     // the thread's log line buffer (2000 bytes reserved, reused per line)
    msgtls_t* msg = nullptr; // the thread's message state (router and channels); null until used
};

// Flags of context_setup.
enum : u32 {
    CONTEXTFLAG_OpenLog = 1,       // roll the history and open "<id>_log.txt" in the data folder
    CONTEXTFLAG_CrashPath = 2,     // record "<id>_crash.dmp" in the data folder as the crash path
    CONTEXTFLAG_CurrentFolder = 4, // the data folder is the working folder, not the user's
    CONTEXTFLAG_LockFolder = 8,    // hold "<id>.lock" in the data folder: one process per folder
};

// ---- life cycle ----

// Starts the core runtime on the calling thread (reference-counted). The first start in the
// process sets up memory, log, message and resource state.
void context_init();
// Ends it on the calling thread (reference-counted). The thread's last end runs the thread-exit
// hooks and frees its record; the last end in the process ends the message and resource state,
// the configuration keys, writes the memory report and closes the log. Does nothing on a stopped
// runtime.
void context_term();
// Names the application and sets up its data folder and files; called once by the program's start
// after the main thread's context_init. The data folder is $XDG_DATA_HOME/<name> (by default
// ~/.local/share/<name>), or the working folder with CONTEXTFLAG_CurrentFolder; it is created when
// missing. Logs the date and "<name> linux-x64 <version>" at Info.
// With CONTEXTFLAG_LockFolder the folder is claimed first, before any of its files is touched: an
// exclusive lock on "<id>.lock" in it (flock, not inherited by programs started later), held until
// the runtime's last end, so a restart started after that end finds it free. When another process
// holds it: an Error line naming the folder, nothing opened, and false. A file system that keeps no
// locks is reported with a Warning and the setup goes on.
bool context_setup(const string_t& name, const string_t& version, u32 flags);
// Stores the crash-dump path.
void context_set_crash_path(const string_t& path);

// ---- queries ----

// True while the runtime runs (some context_init not yet matched).
bool context_is_running();
// The calling thread's record, created on first use (lazily for threads that never called
// context_init). While the runtime is stopped: reported, and a zeroed record of the thread's own.
tls_t& get_tls();
// The calling thread's number, or 0 when the runtime is stopped.
u32 thread_id();

// The texts set by context_setup; each reports a stopped runtime and is empty until the setup.
// The data folder as a path text.
const string_t& context_folder();
// The full path of the current log file.
const string_t& context_log_path();
// The application name reduced to ASCII letters, digits and "_", in lower case ("orvanta6").
const string_t& context_app_id();
const string_t& context_version();
const string_t& context_crash_path();

// The process-wide empty string, returned wherever an accessor has no value to give.
const string_t& empty_string();

// ---- thread-exit hooks ----

// A function run on a thread when its last context_term begins, before its record is released
// (the database layer closes the thread's connection here). Hooks run in the order they were
// added; adding one twice keeps one. At most 16.
using thread_exit_hook_fn = void (*)();
void context_add_thread_exit_hook(thread_exit_hook_fn hook);

// ---- state of other core modules, set up and ended by the core context only ----

// The process-wide message state (name registry, routing tables) and a thread's message state.
void msg_context_init();
void msg_context_term();
void msg_tls_init(tls_t& tls);
void msg_tls_term(tls_t& tls);
// The shared resource state.
void resource_context_init();
void resource_context_term();

} // namespace qm
