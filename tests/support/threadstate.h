#pragma once
// Waiting for another thread of the test program to block: a test that checks that a thread is
// held (at a latch, a signal, a full queue) waits until the thread sleeps in the kernel on a futex
// (a mutex, a condition or a signal wait), or in poll for a thread that waits on descriptors,
// instead of sleeping a while and hoping it got there.
// The thread must block only where the test expects: while the test waits, its own thread takes
// no lock another thread of the program could hold (the wait itself takes none and allocates
// nothing).

#include <sys/types.h>

#include <chrono>

namespace qm::test {

// The calling thread's kernel id, to hand to wait_until_blocked.
pid_t current_thread_id();
// Waits until thread `tid` of this process sleeps on a futex; false when the limit passes first or
// the thread has ended.
bool wait_until_blocked(pid_t tid, std::chrono::seconds limit = std::chrono::seconds(60));
// Waits until thread `tid` of this process sleeps in poll (waiting on descriptors); false as above.
bool wait_until_polling(pid_t tid, std::chrono::seconds limit = std::chrono::seconds(60));

} // namespace qm::test
