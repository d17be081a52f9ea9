#pragma once
// Waiting for another thread of the test program to block: a test that checks that a thread is
// held (at a latch, a signal, a full queue) waits until the thread sleeps in the kernel on a futex
// (a mutex, a condition or a signal wait), or in poll for a thread that waits on descriptors,
// instead of sleeping a while and hoping it got there.
// The thread must block only where the test expects: while the test waits, its own thread takes
// no lock another thread of the program could hold (the wait itself takes none and allocates
// nothing).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace qm::test {

// The calling thread's kernel id, to hand to wait_until_blocked.
pid_t current_thread_id();
// Waits until thread `tid` of this process sleeps on a futex; false when the limit passes first or
// the thread has ended.
bool wait_until_blocked(pid_t tid, std::chrono::seconds limit = std::chrono::seconds(60));
// Waits until thread `tid` of this process sleeps in poll (waiting on descriptors); false as above.
bool wait_until_polling(pid_t tid, std::chrono::seconds limit = std::chrono::seconds(60));

// Starts `body` on a new thread; returns once the thread has written its kernel id into `tid`.
template <typename Body> std::thread start_thread(pid_t& tid, Body body) {
    std::atomic<pid_t> id{0};
    std::thread thread([&id, body = std::move(body)]() mutable {
        id = current_thread_id();
        body();
    });
    while (id.load() == 0)
        std::this_thread::yield();
    tid = id.load();
    return thread;
}

} // namespace qm::test
