#include "support/threadstate.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qm::test {

namespace {

constexpr long k_gone = -2;

// The number of the system call a thread sleeps in, from its /proc "syscall" file at `path`; -1
// while it runs, k_gone once it has ended.
long blocking_call(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return k_gone;
    char text[256];
    const ssize_t size = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (size <= 0) return -1;
    text[size] = 0;
    // "running", or the call's number and arguments ("-1 ..." outside a call).
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    return end == text ? -1 : number;
}

// The call thread `tid` of this process sleeps in.
long thread_call(pid_t tid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/syscall", int(tid));
    return blocking_call(path);
}

// The call process `pid` sleeps in; k_gone once it has ended, reaped or not.
long process_call(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return k_gone;
    char text[512];
    const ssize_t size = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (size <= 0) return k_gone;
    text[size] = 0;
    // "pid (name) state ...": an ended process that is not yet reaped is a zombie ('Z').
    const char* name_end = std::strrchr(text, ')');
    if (!name_end || name_end[1] != ' ' || name_end[2] == 'Z' || name_end[2] == 'X') return k_gone;
    std::snprintf(path, sizeof(path), "/proc/%d/syscall", int(pid));
    return blocking_call(path);
}

} // namespace

pid_t current_thread_id() {
    return pid_t(::syscall(SYS_gettid));
}

namespace {

// Waits until `call()` names a call `wanted` accepts.
template <typename Call, typename Wanted>
bool wait_until_in(std::chrono::seconds limit, Call call, Wanted wanted) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const long now = call();
        if (now >= 0 && wanted(now)) return true;
        if (now == k_gone || std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace

bool wait_until_blocked(pid_t tid, std::chrono::seconds limit) {
    return wait_until_in(
        limit, [tid] { return thread_call(tid); }, [](long call) { return call == SYS_futex; });
}

bool wait_until_polling(pid_t tid, std::chrono::seconds limit) {
    return wait_until_in(
        limit, [tid] { return thread_call(tid); },
        [](long call) { return call == SYS_poll || call == SYS_ppoll; });
}

bool wait_until_napping(pid_t pid, std::chrono::seconds limit) {
    if (pid <= 0) return false;
    return wait_until_in(
        limit, [pid] { return process_call(pid); },
        [](long call) { return call == SYS_nanosleep || call == SYS_clock_nanosleep; });
}

bool wait_until_reading(pid_t pid, std::chrono::seconds limit) {
    if (pid <= 0) return false;
    return wait_until_in(
        limit, [pid] { return process_call(pid); }, [](long call) { return call == SYS_read; });
}

BusyNeighbour::BusyNeighbour() {
    CPU_ZERO(&m_allowed);
    if (sched_getaffinity(0, sizeof(m_allowed), &m_allowed) != 0) return;
    int cpu = 0;
    while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &m_allowed))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    m_pinned = cpu < CPU_SETSIZE && sched_setaffinity(0, sizeof(one), &one) == 0;
    if (!m_pinned) return;
    // Started on the pinned thread, the busy thread has its processor.
    m_thread = std::thread([this] {
        while (!m_stop.load(std::memory_order_relaxed)) {
        }
    });
}

BusyNeighbour::~BusyNeighbour() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_pinned) sched_setaffinity(0, sizeof(m_allowed), &m_allowed);
}

} // namespace qm::test
