#pragma once
// Waiting for another thread of the test program to block: a test that checks that a thread is
// held (at a latch, a signal, a full queue) waits until the thread sleeps in the kernel on a futex
// (a mutex, a condition or a signal wait), or in poll for a thread that waits on descriptors,
// instead of sleeping a while and hoping it got there. The same for a program the test started
// that waits by sleeping in steps (the sqlite3 tool waiting for a lock).
// The thread must block only where the test expects: while the test waits, its own thread takes
// no lock another thread of the program could hold (the wait itself takes none and allocates
// nothing).

#include <sched.h>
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
// Waits until process `pid`, a program this test started, sleeps in a timed sleep (nanosleep);
// false when the limit passes first or the program has ended.
bool wait_until_napping(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60));
// Waits until process `pid`, a program this test started, sleeps reading a descriptor (read);
// false as above.
bool wait_until_reading(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60));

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

// A thread that never sleeps, on one processor with the calling thread: the calling thread is
// pinned to the first processor it may use and the busy thread starts there, so that the calling
// thread's yields hand the processor to it. The end stops the busy thread and gives the calling
// thread back its processors.
class BusyNeighbour {
public:
    BusyNeighbour();
    ~BusyNeighbour();
    BusyNeighbour(const BusyNeighbour&) = delete;
    BusyNeighbour& operator=(const BusyNeighbour&) = delete;
    // False when the calling thread could not be pinned: the test shows nothing then.
    bool pinned() const { return m_pinned; }
    // The processors the calling thread had, for threads of the test that run anywhere.
    const cpu_set_t& allowed() const { return m_allowed; }

private:
    cpu_set_t m_allowed{};
    bool m_pinned = false;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace qm::test
