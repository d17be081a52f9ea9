// Firing a hundred cameras at once, the software part: 100 threads each wait on their own trigger
// latch and one release-all (interval 0) wakes them. Measured: the spread between the first and the
// last waiter waking. Reference in the same loop: 100 threads waiting on one condition variable
// woken by a bare notify_all. Counter "spread_vs_notify_all": latch spread divided by the reference
// spread (goal: at most 1.5).

#include "qm/cameratransport/transportcontext.h"
#include "qm/core/context.h"
#include "qm/core/log.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;
using namespace qm;

constexpr int WAITERS = 100;

// Waits until every waiter announced itself, then a little longer so that each one is blocked.
void wait_until_blocked(const std::atomic<int>& ready) {
    while (ready.load() < WAITERS)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

double spread_ns(const std::vector<bench_clock::time_point>& woke) {
    const auto [first, last] = std::minmax_element(woke.begin(), woke.end());
    return std::chrono::duration<double, std::nano>(*last - *first).count();
}

double latch_round() {
    TransportContext context;
    for (s32 n = 0; n < WAITERS; ++n)
        context.engageLatch(n);
    std::vector<bench_clock::time_point> woke(WAITERS);
    std::atomic<int> ready{0}, released{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < WAITERS; ++n) {
        threads.emplace_back([&, n] {
            ready++;
            if (context.waitLatch(n)) released++;
            woke[n] = bench_clock::now();
        });
    }
    wait_until_blocked(ready);
    context.releaseAllLatches(0);
    for (auto& t : threads)
        t.join();
    if (released.load() != WAITERS) return -1;
    return spread_ns(woke);
}

double notify_all_round() {
    std::mutex mutex;
    std::condition_variable cond;
    bool go = false;
    std::vector<bench_clock::time_point> woke(WAITERS);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < WAITERS; ++n) {
        threads.emplace_back([&, n] {
            std::unique_lock<std::mutex> lock(mutex);
            ready++;
            cond.wait(lock, [&] { return go; });
            lock.unlock();
            woke[n] = bench_clock::now();
        });
    }
    wait_until_blocked(ready);
    {
        std::lock_guard<std::mutex> lock(mutex);
        go = true;
    }
    cond.notify_all();
    for (auto& t : threads)
        t.join();
    return spread_ns(woke);
}

void BM_ReleaseAllLatchesWake(benchmark::State& state) {
    context_init();
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    TransportContext(true).open();
    double latch_total = 0, bare_total = 0;
    for (auto _ : state) {
        const double latch = latch_round();
        const double bare = notify_all_round();
        if (latch < 0) {
            state.SkipWithError("a waiter was not released");
            break;
        }
        latch_total += latch;
        bare_total += bare;
        state.SetIterationTime(latch / 1e9);
    }
    TransportContext().close();
    const double n = double(state.iterations());
    if (n > 0 && bare_total > 0) {
        state.counters["latch_spread_us"] = latch_total / n / 1000;
        state.counters["notify_all_spread_us"] = bare_total / n / 1000;
        state.counters["spread_vs_notify_all"] = latch_total / bare_total;
    }
    context_term();
}

BENCHMARK(BM_ReleaseAllLatchesWake)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

} // namespace
