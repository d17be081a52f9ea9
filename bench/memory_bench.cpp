// Allocation and release of 64 B to 64 KiB blocks through the tagged allocator, measured in the same
// loop as two references, the order of the three rotating:
//  - glibc malloc/free of the same sizes;
//  - the floor: the same blocks from posix_memalign with exactly the bookkeeping every tagged block
//    must have and nothing more: a 64-byte header with its leading guard, a trailing guard, one
//    live list under one lock, the allocation counter and the live counts with their peaks; the
//    release checks both guards and unlinks the block.
// Counters: "time_vs_malloc": our total time divided by malloc's, over all threads of the run (goal
// for one thread: at most 1.5); "floor_vs_malloc": the floor's over malloc's, what the bookkeeping
// itself costs; "ours_vs_floor": ours over the floor's, what the allocator adds beyond it (the index
// of live blocks that lets a release refuse a stale pointer without reading it, the record of recent
// releases for the double-release report, the shards).

#include "qm/core/context.h"
#include "qm/core/memory.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <malloc.h>
#include <sched.h>
#include <stdlib.h>

namespace {

constexpr int kBatch = 64;
constexpr qm::u32 kTag = qm::make_tag("bnc");

// Sizes 64 B .. 64 KiB: every power of two and a point between each pair.
constexpr qm::u64 kSizes[] = {64,   96,   128,  192,  256,   384,   512,   768,   1024,  1536, 2048,
                              3072, 4096, 6144, 8192, 12288, 16384, 24576, 32768, 49152, 65536};
constexpr int kNumSizes = int(sizeof(kSizes) / sizeof(kSizes[0]));

using bench_clock = std::chrono::steady_clock;

// Each side runs out of line, so the three are compiled alike and none is folded into the loop that
// rotates them.

[[gnu::noinline]] double run_qm(int first_size) {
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

[[gnu::noinline]] double run_malloc(int first_size) {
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

// ---- the floor ----

constexpr qm::u32 kFloorMagic = 0xDEADBEEF;

struct FloorHeader {
    FloorHeader* prev;
    FloorHeader* next;
    qm::u64 num_bytes;
    qm::u64 release_function, release_context, ref_count; // written as a block's header has them
    qm::u32 tag;
    qm::u32 seq;
    qm::u32 flags;
    qm::u32 magic;
};
static_assert(sizeof(FloorHeader) == 64, "the floor's header is as large as the allocator's");

struct Floor {
    std::atomic<bool> held{false};
    FloorHeader* head = nullptr;
    std::atomic<qm::u32> counter{0};
    std::atomic<qm::u64> live_blocks{0}, peak_blocks{0}, live_bytes{0}, peak_bytes{0};

    void lock() {
        int spins = 0;
        while (held.exchange(true, std::memory_order_acquire))
            while (held.load(std::memory_order_relaxed))
                if (++spins < 64)
                    __builtin_ia32_pause();
                else
                    sched_yield();
    }
    void unlock() { held.store(false, std::memory_order_release); }
};
Floor g_floor;

qm::u64 floor_trailer_offset(qm::u64 num_bytes) {
    return (64 + num_bytes + 3) & ~qm::u64(3);
}

void floor_raise(std::atomic<qm::u64>& peak, qm::u64 value) {
    qm::u64 seen = peak.load(std::memory_order_relaxed);
    while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

void* floor_alloc(qm::u64 num_bytes) {
    const qm::u64 size = ((floor_trailer_offset(num_bytes) + 4) + 7) & ~qm::u64(7);
    void* raw = nullptr;
    if (posix_memalign(&raw, 8, size) != 0) return nullptr;
    auto* h = static_cast<FloorHeader*>(raw);
    h->prev = nullptr;
    h->num_bytes = num_bytes;
    h->release_function = h->release_context = 0;
    h->ref_count = 1;
    h->tag = kTag;
    h->flags = 0;
    h->magic = kFloorMagic;
    std::memcpy(static_cast<qm::u8*>(raw) + floor_trailer_offset(num_bytes), &kFloorMagic, 4);
    g_floor.lock();
    h->next = g_floor.head;
    if (h->next) h->next->prev = h;
    g_floor.head = h;
    g_floor.unlock();
    h->seq = g_floor.counter.fetch_add(1, std::memory_order_relaxed);
    floor_raise(g_floor.peak_blocks, g_floor.live_blocks.fetch_add(1, std::memory_order_relaxed) + 1);
    floor_raise(g_floor.peak_bytes,
                g_floor.live_bytes.fetch_add(num_bytes, std::memory_order_relaxed) + num_bytes);
    return h + 1;
}

// False when a guard was overwritten (the block is then left alone).
bool floor_free(void* ptr) {
    auto* h = static_cast<FloorHeader*>(ptr) - 1;
    qm::u32 trailer;
    std::memcpy(&trailer, reinterpret_cast<qm::u8*>(h) + floor_trailer_offset(h->num_bytes), 4);
    if (h->magic != kFloorMagic || trailer != kFloorMagic) return false;
    g_floor.lock();
    if (h->prev)
        h->prev->next = h->next;
    else
        g_floor.head = h->next;
    if (h->next) h->next->prev = h->prev;
    g_floor.unlock();
    g_floor.live_blocks.fetch_sub(1, std::memory_order_relaxed);
    g_floor.live_bytes.fetch_sub(h->num_bytes, std::memory_order_relaxed);
    std::free(h);
    return true;
}

[[gnu::noinline]] double run_floor(int first_size) {
    void* blocks[kBatch];
    const auto start = bench_clock::now();
    for (int i = 0; i < kBatch; i++) {
        blocks[i] = floor_alloc(kSizes[(first_size + i) % kNumSizes]);
        benchmark::DoNotOptimize(blocks[i]);
    }
    benchmark::ClobberMemory();
    for (int i = 0; i < kBatch; i++)
        benchmark::DoNotOptimize(floor_free(blocks[i]));
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

// The totals of every thread of one run, for the ratio of totals.
struct Totals {
    std::atomic<double> qm_ns{0}, malloc_ns{0}, floor_ns{0};
    std::atomic<int> arrived{0};
};
Totals g_totals;

void BM_AllocFree64BTo64KiB(benchmark::State& state) {
    if (state.thread_index() == 0) {
        // Before the loop's start barrier: no thread of this run has added anything yet.
        g_totals.qm_ns = 0;
        g_totals.malloc_ns = 0;
        g_totals.floor_ns = 0;
        g_totals.arrived = 0;
    }
    double ns[3] = {0, 0, 0}; // ours, malloc, the floor
    int first_size = int(state.thread_index()) % kNumSizes;
    int first_side = 0;
    for (auto _ : state) {
        // Rotate the order so no side always runs on another's warm caches.
        for (int k = 0; k < 3; k++) {
            const int side = (first_side + k) % 3;
            ns[side] += side == 0   ? run_qm(first_size)
                        : side == 1 ? run_malloc(first_size)
                                    : run_floor(first_size);
        }
        first_side = (first_side + 1) % 3;
        first_size = (first_size + 1) % kNumSizes;
    }
    // Every thread adds its totals and waits for the others, so each reports the same ratios.
    g_totals.qm_ns.fetch_add(ns[0]);
    g_totals.malloc_ns.fetch_add(ns[1]);
    g_totals.floor_ns.fetch_add(ns[2]);
    g_totals.arrived.fetch_add(1);
    while (g_totals.arrived.load() < state.threads())
        std::this_thread::yield();
    const double qm_total = g_totals.qm_ns.load(), malloc_total = g_totals.malloc_ns.load(),
                 floor_total = g_totals.floor_ns.load();
    const double pairs = double(state.iterations()) * kBatch;
    const auto per_thread = [](double value) {
        return benchmark::Counter(value, benchmark::Counter::kAvgThreads);
    };
    state.counters["qm_ns_per_pair"] = per_thread(ns[0] / pairs);
    state.counters["malloc_ns_per_pair"] = per_thread(ns[1] / pairs);
    state.counters["floor_ns_per_pair"] = per_thread(ns[2] / pairs);
    state.counters["time_vs_malloc"] = per_thread(malloc_total > 0 ? qm_total / malloc_total : 0);
    state.counters["floor_vs_malloc"] = per_thread(malloc_total > 0 ? floor_total / malloc_total : 0);
    state.counters["ours_vs_floor"] = per_thread(floor_total > 0 ? qm_total / floor_total : 0);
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
    // The heap keeps what the batches release, as a running program's heap does once its released
    // large blocks have raised glibc's trim threshold. Left to the threshold's start value, glibc
    // may give the top of the heap back after a batch, and every side then pays page faults for it
    // again: whether it does depends on what the process did before, and decides the figures
    // instead of the allocators.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
