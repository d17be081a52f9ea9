/*
 * Runs a deadline on a thread of its own. Starting arms it, and stopping sets a flag under the
 * mutex, wakes the thread and joins it. If the limit passes first, that thread prints the stacks
 * and aborts the process.
 */
#include "support/hangwatch.h"

#include "support/childprocess.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace qm::test {

void HangWatch::start(std::chrono::seconds limit, const char* what) {
    // Assigning to a std::thread that is still joinable would terminate the process, so a running
    // watch is joined first.
    stop();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = false;
    }
    m_thread = std::thread([this, limit, what] {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate also catches a stop made before this wait began, and it ignores spurious
        // wake-ups.
        if (m_wake.wait_for(lock, limit, [this] { return m_stopped; })) return;
        lock.unlock();
        expire(limit, what);
    });
}

void HangWatch::stop() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_wake.notify_all();
    // Not joinable when never started or already stopped, so stop can be called repeatedly.
    if (m_thread.joinable()) m_thread.join();
}

void HangWatch::expire(std::chrono::seconds limit, const char* what) {
    std::fprintf(stderr, "hang watch: %s still running after %lld s; the threads' stacks follow\n", what,
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    // gdb is a child of this process: let it attach where ptrace is restricted to ancestors.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const ChildResult gdb =
        run_child({"gdb", "-p", std::to_string(getpid()), "-batch", "-nx", "-ex", "thread apply all bt"});
    if (gdb.status < 0)
        std::fprintf(stderr, "hang watch: gdb could not be started\n");
    else
        std::fprintf(stderr, "%s%s", gdb.out.c_str(), gdb.err.c_str());
    std::fflush(stderr);
    std::abort();
}

} // namespace qm::test
