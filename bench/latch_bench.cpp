// Firing a hundred cameras at once, the software part: 100 threads each wait on their own trigger
// latch and one release-all (interval 0) wakes them. Measured: the spread between the first and the
// last waiter waking. Reference in the same loop: 100 threads waiting on one condition variable
// woken by a bare notify_all. A waiter counts as ready only once the kernel shows it blocked in a
// futex wait; the release comes when all 100 are. The two sides alternate which runs first. Counter
// "spread_vs_notify_all": the median over the rounds of latch spread divided by the reference
// spread of the same round (goal: at most 1.5).

#include "qm/cameratransport/transportcontext.h"
#include "qm/core/context.h"
#include "qm/core/log.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;
using namespace qm;

constexpr int WAITERS = 100;

pid_t this_thread_id() {
    return pid_t(::syscall(SYS_gettid));
}

// Whether the thread is asleep (state S) in a futex system call, where a blocked condition variable
// or latch wait ends: /proc gives a thread's state and the system call it is in.
bool is_blocked_in_futex(pid_t tid) {
    const std::string task = "/proc/self/task/" + std::to_string(tid);
    char stat[512] = {};
    if (FILE* file = std::fopen((task + "/stat").c_str(), "r")) {
        const size_t n = std::fread(stat, 1, sizeof(stat) - 1, file);
        std::fclose(file);
        stat[n] = 0;
    }
    // "pid (name) S ...": the state follows the last parenthesis.
    const char* close = std::strrchr(stat, ')');
    if (!close || close[1] != ' ' || close[2] != 'S') return false;
    FILE* file = std::fopen((task + "/syscall").c_str(), "r");
    if (!file) return false;
    long number = -1;
    const bool read = std::fscanf(file, "%ld", &number) == 1;
    std::fclose(file);
    return read && number == SYS_futex;
}

// Waits until every waiter has published its thread id and is blocked. False after 10 s.
bool wait_until_blocked(const std::vector<std::atomic<pid_t>>& tids) {
    const auto give_up = bench_clock::now() + std::chrono::seconds(10);
    for (const auto& tid : tids) {
        for (;;) {
            const pid_t id = tid.load();
            if (id != 0 && is_blocked_in_futex(id)) break;
            if (bench_clock::now() > give_up) return false;
            std::this_thread::yield();
        }
    }
    return true;
}

double spread_ns(const std::vector<bench_clock::time_point>& woke) {
    const auto [first, last] = std::minmax_element(woke.begin(), woke.end());
    return std::chrono::duration<double, std::nano>(*last - *first).count();
}

// One round of the latches; -1 when a waiter was not released or never blocked.
double latch_round() {
    TransportContext context;
    for (s32 n = 0; n < WAITERS; ++n)
        context.engageLatch(n);
    std::vector<bench_clock::time_point> woke(WAITERS);
    std::vector<std::atomic<pid_t>> tids(WAITERS);
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < WAITERS; ++n) {
        threads.emplace_back([&, n] {
            tids[n] = this_thread_id();
            if (context.waitLatch(n)) released++;
            woke[n] = bench_clock::now();
        });
    }
    const bool blocked = wait_until_blocked(tids);
    context.releaseAllLatches(0);
    for (auto& t : threads)
        t.join();
    if (!blocked || released.load() != WAITERS) return -1;
    return spread_ns(woke);
}

// One round of the reference; -1 when a waiter never blocked.
double notify_all_round() {
    std::mutex mutex;
    std::condition_variable cond;
    bool go = false;
    std::vector<bench_clock::time_point> woke(WAITERS);
    std::vector<std::atomic<pid_t>> tids(WAITERS);
    std::vector<std::thread> threads;
    for (int n = 0; n < WAITERS; ++n) {
        threads.emplace_back([&, n] {
            std::unique_lock<std::mutex> lock(mutex);
            tids[n] = this_thread_id();
            cond.wait(lock, [&] { return go; });
            lock.unlock();
            woke[n] = bench_clock::now();
        });
    }
    const bool blocked = wait_until_blocked(tids);
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    cond.notify_all();
    for (auto& t : threads)
        t.join();
    return blocked ? spread_ns(woke) : -1;
}

void BM_ReleaseAllLatchesWake(benchmark::State& state) {
    context_init();
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    TransportContext(true).open();
    double latch_total = 0, bare_total = 0;
    std::vector<double> ratios;
    bool latch_first = true;
    for (auto _ : state) {
        double latch = 0, bare = 0;
        if (latch_first) {
            latch = latch_round();
            bare = notify_all_round();
        } else {
            bare = notify_all_round();
            latch = latch_round();
        }
        latch_first = !latch_first;
        if (latch < 0 || bare < 0) {
            state.SkipWithError("a waiter never blocked or was not released");
            break;
        }
        latch_total += latch;
        bare_total += bare;
        if (bare > 0) ratios.push_back(latch / bare);
        state.SetIterationTime(latch / 1e9);
    }
    TransportContext().close();
    const double n = double(state.iterations());
    if (n > 0 && bare_total > 0) {
        state.counters["latch_spread_us"] = latch_total / n / 1000;
        state.counters["notify_all_spread_us"] = bare_total / n / 1000;
        state.counters["spread_vs_notify_all"] = qm::bench::median(ratios);
    }
    qm::bench::report_load(state);
    context_term();
}

BENCHMARK(BM_ReleaseAllLatchesWake)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_ReleaseAllLatchesWake,
                  {.counter = "spread_vs_notify_all",
                   .reference = "a bare condition variable notify_all of 100 waiting threads",
                   .goal = "<= 1.5"});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
