#pragma once
// Threads and one-shot signals.
// - thread_t: a handle on one worker thread. The thread runs its entry function inside its own core
//   context (context_init before, context_term after, which also runs the thread-exit hooks such as
//   closing its database connection). The creating thread alone joins and releases the handle.
// - signal_t: a one-shot event with a small value, set by any thread and waited for by any number
//   of threads; it stays set until signal_reset.
// A null handle (failed allocation, or never created) is valid everywhere: joins on it succeed at
// once, waits on it fail at once.

#include "qm/core/base.h"
#include "qm/core/time.h"

namespace qm {

struct threadimpl_t;
struct signalimpl_t;

using thread_entry_fn = void (*)(void* user);

struct thread_t {
    threadimpl_t* impl = nullptr;
};

struct signal_t {
    signalimpl_t* impl = nullptr;
};

// ---- threads ----

// No thread.
void thread_init(thread_t& obj);
// Starts a thread named `name` (shown by the system's tools, cut to 15 bytes) that runs
// entry(user). False, with a null handle and an Error line, when the record cannot be made or the
// system refuses the thread. A handle still holding a thread is reported and left alone.
bool thread_create(thread_t& obj, const string_t& name, thread_entry_fn entry, void* user);
// True from creation until the entry function and the thread's clean-up have finished.
bool thread_is_running(const thread_t& obj);
// The name given at creation ("" for a null handle).
const string_t& thread_name(const thread_t& obj);
// Waits for the thread to end, then releases its record and nulls the handle: true. With a timeout
// above 0 (and a unit other than Infinite) gives up at the deadline: false, and the thread and its
// record stay. A timeout of 0 or less, or TimeUnit::Infinite, waits as long as it takes. True at
// once for a null handle.
bool thread_join(thread_t& obj, s64 timeout, TimeUnit unit);
// Releases the record of a thread that has ended (joining it first) or never started. A thread
// still running is reported and left alone.
void thread_term(thread_t& obj);

// ---- signals ----

// Creates the body; the handle stays null when the allocation fails.
void signal_init(signal_t& obj);
// Frees the body and nulls the handle.
void signal_term(signal_t& obj);
// Clears the value and the set flag.
void signal_reset(signal_t& obj);
// Sets the flag and the value, and wakes every waiter. The waiters are woken after the signal's lock
// is let go, so the signal must not be freed while a thread may still be setting it.
void signal_set(signal_t& obj, u8 value);
// Waits until the signal is set or the time is up; returns whether the set value is not 0. A
// timeout of 0 (or TimeUnit::Zero) only polls; TimeUnit::Infinite waits without limit. False on
// time-out and for a null handle. The flag stays set after the wait.
bool signal_wait(signal_t& obj, s64 timeout, TimeUnit unit);

// ---- giving the processor away ----

// A late yield within this many yields of the previous late one makes the caller keep its processor.
constexpr u32 YIELDKEEP_AGAIN = 8;

// A caller's own record of its yields, for thread_yield_unless_late.
struct yieldkeep_t {
    u64 keep_until = 0;                      // tick clock; until then the caller keeps the processor
    u32 yields_since_late = YIELDKEEP_AGAIN; // prompt yields since the last late one, up to that many
};

// Lets other runnable threads have this processor, unless the caller is within a while it keeps the
// processor. On this system a yield beside a busy thread can give that thread its whole turn
// (milliseconds). A yield that comes back only after `slow_us` is late; one late yield among many
// is the price of letting others run (a thread of lower priority sharing the processor gets its turn
// now and then), but a late yield soon after another one (within YIELDKEEP_AGAIN yields) means a
// busy thread shares the processor on equal terms: the caller then keeps it for `keep_ms`. Returns
// whether it yielded.
bool thread_yield_unless_late(yieldkeep_t& keep, s64 slow_us, s64 keep_ms);

} // namespace qm
