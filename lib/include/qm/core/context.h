#pragma once
// The core context: process-wide state of the core runtime, started and ended by reference count
// (context_init / context_term, per thread and per process), and the per-thread record tls_t.
// The context may be stopped and started again inside one process; thread numbers then count
// from 0 again. A thread's tls_t belongs to that thread alone.

#include "qm/core/base.h"

namespace qm {

// The per-thread record. Made by context_init, or lazily by get_tls for threads that never started
// the runtime (those are freed by the process's last context_term).
struct tls_t {
    u32 id = 0;          // thread number printed in every log line; the first thread gets 0
    u8 log_reentry = 0;  // set while the thread is inside the log
    u8 assert_reentry = 0;
};

// Starts the core runtime on the calling thread (reference-counted).
void context_init();
// Ends it on the calling thread (reference-counted); the last end in the process writes the
// memory report and stops the runtime. Does nothing on a stopped runtime.
void context_term();
// True while the runtime runs (some context_init not yet matched).
bool context_is_running();
// The calling thread's record, created on first use.
tls_t& get_tls();
// The calling thread's number, or 0 when the runtime is stopped.
u32 thread_id();

// The process-wide empty string, returned wherever an accessor has no value to give.
const string_t& empty_string();

// A function run on a thread just before its record is released (for example to close the
// thread's database connection). Hooks run in the order they were added.
using thread_exit_hook_fn = void (*)();
void context_add_thread_exit_hook(thread_exit_hook_fn hook);

} // namespace qm
