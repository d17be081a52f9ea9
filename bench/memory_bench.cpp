// Allocation and release of 64 B to 64 KiB blocks through the tagged allocator, measured in the same
// loop as glibc malloc/free, the order of the two alternating. Counter "time_vs_malloc": our total
// time divided by malloc's total time, over all threads of the run (goal for one thread: at most 1.5).

#include "qm/core/context.h"
#include "qm/core/memory.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr int kBatch = 64;
constexpr qm::u32 kTag = qm::make_tag("bnc");

// Sizes 64 B .. 64 KiB: every power of two and a point between each pair.
constexpr qm::u64 kSizes[] = {64,   96,   128,  192,  256,   384,   512,   768,   1024,  1536, 2048,
                              3072, 4096, 6144, 8192, 12288, 16384, 24576, 32768, 49152, 65536};
constexpr int kNumSizes = int(sizeof(kSizes) / sizeof(kSizes[0]));

using bench_clock = std::chrono::steady_clock;

double run_qm(int first_size) {
    void* blocks[kBatch];
    const auto start = bench_clock::now();
    for (int i = 0; i < kBatch; i++) {
        blocks[i] = qm::memory_alloc(kSizes[(first_size + i) % kNumSizes], 0, kTag, 0);
        benchmark::DoNotOptimize(blocks[i]);
    }
    benchmark::ClobberMemory();
    for (int i = 0; i < kBatch; i++)
        qm::memory_free(blocks[i]);
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

double run_malloc(int first_size) {
    void* blocks[kBatch];
    const auto start = bench_clock::now();
    for (int i = 0; i < kBatch; i++) {
        blocks[i] = std::malloc(kSizes[(first_size + i) % kNumSizes]);
        benchmark::DoNotOptimize(blocks[i]);
    }
    benchmark::ClobberMemory();
    for (int i = 0; i < kBatch; i++)
        std::free(blocks[i]);
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

// The totals of every thread of one run, for the ratio of totals.
struct Totals {
    std::atomic<double> qm_ns{0}, malloc_ns{0};
    std::atomic<int> arrived{0};
};
Totals g_totals;

void BM_AllocFree64BTo64KiB(benchmark::State& state) {
    if (state.thread_index() == 0) {
        // Before the loop's start barrier: no thread of this run has added anything yet.
        g_totals.qm_ns = 0;
        g_totals.malloc_ns = 0;
        g_totals.arrived = 0;
    }
    double qm_ns = 0;
    double malloc_ns = 0;
    int first_size = int(state.thread_index()) % kNumSizes;
    bool qm_first = true;
    for (auto _ : state) {
        // Alternate the order so neither side always runs on the other's warm caches.
        if (qm_first) {
            qm_ns += run_qm(first_size);
            malloc_ns += run_malloc(first_size);
        } else {
            malloc_ns += run_malloc(first_size);
            qm_ns += run_qm(first_size);
        }
        qm_first = !qm_first;
        first_size = (first_size + 1) % kNumSizes;
    }
    // Every thread adds its totals and waits for the others, so each reports the same ratio.
    g_totals.qm_ns.fetch_add(qm_ns);
    g_totals.malloc_ns.fetch_add(malloc_ns);
    g_totals.arrived.fetch_add(1);
    while (g_totals.arrived.load() < state.threads())
        std::this_thread::yield();
    const double qm_total = g_totals.qm_ns.load(), malloc_total = g_totals.malloc_ns.load();
    const double pairs = double(state.iterations()) * kBatch;
    state.counters["qm_ns_per_pair"] = benchmark::Counter(qm_ns / pairs, benchmark::Counter::kAvgThreads);
    state.counters["malloc_ns_per_pair"] =
        benchmark::Counter(malloc_ns / pairs, benchmark::Counter::kAvgThreads);
    state.counters["time_vs_malloc"] =
        benchmark::Counter(malloc_total > 0 ? qm_total / malloc_total : 0, benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0) qm::bench::report_load(state);
}
BENCHMARK(BM_AllocFree64BTo64KiB)->Threads(1)->Threads(8)->UseRealTime();
QM_BENCH_HEADLINE(BM_AllocFree64BTo64KiB,
                  {.row = "threads:1",
                   .counter = "time_vs_malloc",
                   .reference = "glibc malloc/free of the same sizes in the same loop",
                   .goal = "<= 1.5"});
QM_BENCH_HEADLINE(BM_AllocFree64BTo64KiB,
                  {.row = "threads:8",
                   .counter = "time_vs_malloc",
                   .reference = "glibc malloc/free of the same sizes in the same loop",
                   .goal = "none"});

} // namespace

// The allocator works only while the core runtime runs.
int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
