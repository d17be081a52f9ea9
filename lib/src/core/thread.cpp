// Threads started inside the core runtime, and one-shot signals.
#include "qm/core/thread.h"

#include "core/wait_internal.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/core/threadhooks.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace qm {

// Record shared by the creator and its thread. The creator fills in name, entry and user before
// the start; the thread touches the record until it has released `lock` at its end, so it is freed
// only after pthread_join, or when the start failed.
struct threadimpl_t {
    pthread_t handle{};
    std::atomic<u8> running{0};
    string_t name{};
    thread_entry_fn entry = nullptr;
    void* user = nullptr;
    bool started = false; // the platform thread exists and must be joined
    std::mutex lock;
    std::condition_variable ended;

    ~threadimpl_t() { string_term(name); }
};

// `is_set` is kept apart from `value` because 0 is also a value that can be signalled.
struct signalimpl_t {
    u8 value = 0;
    bool is_set = false;
    std::mutex mutex;
    std::condition_variable cond;
};

namespace {

thread_start_fn g_thread_start = pthread_create;

// Caps only long waits; zero and negative results pass through, and signal_wait takes them as a
// request not to wait.
s64 wait_us(s64 timeout, TimeUnit unit) {
    s64 us = time_convert(timeout, unit, TimeUnit::Microseconds);
    return us > MAX_WAIT_US ? MAX_WAIT_US : us;
}

void* thread_main(void* arg) {
    threadimpl_t* t = static_cast<threadimpl_t*>(arg);
    // Linux takes thread names of at most 15 characters plus the zero byte and refuses longer
    // ones, so "worker-thread-number-1" is cut to "worker-thread-n". The zeroed array supplies the
    // terminator that strncpy leaves out.
    char label[16] = {};
    std::strncpy(label, string_cstr(t->name), sizeof(label) - 1);
    pthread_setname_np(pthread_self(), label);

    context_init();
    t->entry(t->user);
    // Ends the thread's context; the thread-exit hooks close its database connection first.
    context_term();

    // `running` changes under the lock so that a joiner cannot miss the wake-up between testing it
    // and falling asleep. It comes after context_term, so whoever sees 0 knows that the context
    // has ended too.
    std::lock_guard<std::mutex> lock(t->lock);
    t->running.store(0, std::memory_order_release);
    t->ended.notify_all();
    return nullptr;
}

} // namespace

// Null restores pthread_create. The pointer is read without a lock in thread_create, so it must
// not be changed while threads are being started.
void thread_set_start_hook(thread_start_fn start) {
    g_thread_start = start ? start : pthread_create;
}

void thread_init(thread_t& obj) {
    obj.impl = nullptr;
}

bool thread_create(thread_t& obj, const string_t& name, thread_entry_fn entry, void* user) {
    // An ended thread keeps its record until thread_join or thread_term, so the object can be used
    // again only after one of them.
    if (obj.impl) {
        QM_ASSERT_AS(!thread_is_running(obj), "thread_is_running(obj) == false");
        QM_ASSERT_AS(obj.impl == nullptr, "obj.impl == nullptr");
        return false;
    }
    QM_ASSERT(entry != nullptr);
    if (!entry) return false;
    threadimpl_t* t = memory_new<threadimpl_t>(make_tag("thr"), 0);
    if (!t) return false;
    string_init(t->name);
    string_copy(t->name, name);
    t->entry = entry;
    t->user = user;
    // Set before the start: a short thread could otherwise finish and store 0 first, and this
    // store would then mark it as running for good.
    t->running.store(1, std::memory_order_release);
    int rc = g_thread_start(&t->handle, nullptr, thread_main, t);
    if (rc != 0) {
        // The system refused: nothing runs, so nothing may look as if it did.
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to start thread %s: %d (%s)",
                   string_cstr(name), rc, std::strerror(rc));
        t->running.store(0, std::memory_order_release);
        memory_free(t);
        return false;
    }
    t->started = true;
    obj.impl = t;
    return true;
}

bool thread_is_running(const thread_t& obj) {
    return obj.impl && obj.impl->running.load(std::memory_order_acquire) != 0;
}

const string_t& thread_name(const thread_t& obj) {
    return obj.impl ? obj.impl->name : empty_string();
}

// A timed wait that runs out returns false and leaves the object as it was, so the join can be
// tried again. Without a thread the result is true.
bool thread_join(thread_t& obj, s64 timeout, TimeUnit unit) {
    threadimpl_t* t = obj.impl;
    if (!t) return true;
    if (unit != TimeUnit::Infinite) {
        const s64 us = wait_us(timeout, unit);
        if (us > 0) {
            std::unique_lock<std::mutex> lock(t->lock);
            bool ended = t->ended.wait_for(lock, std::chrono::microseconds(us),
                                           [t]() { return t->running.load(std::memory_order_acquire) == 0; });
            if (!ended) return false;
        }
    }
    // `running` is cleared while the thread still holds `lock`; only pthread_join shows that it
    // has let go of the record, which may then be freed.
    if (t->started) pthread_join(t->handle, nullptr);
    obj.impl = nullptr;
    memory_free(t);
    return true;
}

void thread_term(thread_t& obj) {
    threadimpl_t* t = obj.impl;
    if (!t) return;
    QM_ASSERT_AS(!thread_is_running(obj), "thread_is_running(obj) == false");
    // Freeing the record of a running thread would pull it from under that thread.
    if (thread_is_running(obj)) return;
    if (t->started) pthread_join(t->handle, nullptr);
    obj.impl = nullptr;
    memory_free(t);
}

void signal_init(signal_t& obj) {
    obj.impl = memory_new<signalimpl_t>(make_tag("sig"), 0);
}

void signal_term(signal_t& obj) {
    memory_free(obj.impl);
    obj.impl = nullptr;
}

// A waiter tests `is_set` again once it holds the mutex, so one that was woken but has not got
// that far goes back to waiting after a reset.
void signal_reset(signal_t& obj) {
    if (!obj.impl) return;
    std::lock_guard<std::mutex> lock(obj.impl->mutex);
    obj.impl->is_set = false;
    obj.impl->value = 0;
}

void signal_set(signal_t& obj, u8 value) {
    if (!obj.impl) return;
    {
        std::lock_guard<std::mutex> lock(obj.impl->mutex);
        obj.impl->is_set = true;
        obj.impl->value = value;
    }
    // Woken once the lock is free: a waiter woken while the setter still held it would only sleep
    // again on the lock and need a second wake-up.
    obj.impl->cond.notify_all();
}

// A set signal stays set until signal_reset, so later waits return at once. False can mean a
// timeout, a signal without a record or a signalled value of 0.
bool signal_wait(signal_t& obj, s64 timeout, TimeUnit unit) {
    signalimpl_t* s = obj.impl;
    if (!s) return false;
    std::unique_lock<std::mutex> lock(s->mutex);
    if (s->is_set) return s->value != 0;
    if (unit == TimeUnit::Infinite) {
        s->cond.wait(lock, [s]() { return s->is_set; });
        return s->value != 0;
    }
    const s64 us = wait_us(timeout, unit);
    if (us <= 0) return false;
    if (!s->cond.wait_for(lock, std::chrono::microseconds(us), [s]() { return s->is_set; })) return false;
    return s->value != 0;
}

// Returns whether it yielded. A yield that takes slow_us or longer, with fewer than
// YIELDKEEP_AGAIN quick ones since the last slow one, stops further yielding for keep_ms; after
// enough quick ones a single slow yield only restarts the count.
bool thread_yield_unless_late(yieldkeep_t& keep, s64 slow_us, s64 keep_ms) {
    if (time_ticks() < keep.keep_until) return false;
    const auto yielded = std::chrono::steady_clock::now();
    std::this_thread::yield();
    if (std::chrono::steady_clock::now() - yielded < std::chrono::microseconds(slow_us)) {
        if (keep.yields_since_late < YIELDKEEP_AGAIN) keep.yields_since_late++;
        return true;
    }
    if (keep.yields_since_late < YIELDKEEP_AGAIN)
        keep.keep_until = time_ticks() + time_to_ticks(keep_ms, TimeUnit::Milliseconds);
    keep.yields_since_late = 0;
    return true;
}

} // namespace qm
