// qm::hash_bytes next to libfarmhash's Fingerprint32 on the same bytes in the same loop, the order
// of the two alternating: over 64 MiB, and over short inputs of 4, 8, 16, 24, 64 and 1024 bytes
// (batches of 4096 hashes at changing offsets, as names, keys and ids are hashed). Counter
// "speed_vs_farmhash": our throughput divided by farmhash's (goal: at least 0.95). The run fails
// when the two values differ.

#include "qm/core/context.h"
#include "qm/core/hash.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include <farmhash.h>

#include <chrono>
#include <random>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

// Both benchmarks read this buffer. It is filled on the first call and kept until the process
// ends. The fixed seed gives the same bytes on every run, so results can be compared between runs.
const std::vector<char>& span_64mib() {
    static const std::vector<char> bytes = [] {
        std::vector<char> v(std::size_t(64) << 20);
        std::mt19937_64 rng(2024);
        for (auto& b : v)
            b = char(rng());
        return v;
    }();
    return bytes;
}

// Each iteration times both hashes once over the whole buffer. The buffer is fetched before the
// loop, so filling it is never part of a measured time.
void BM_HashBytes64MiB(benchmark::State& state) {
    const std::vector<char>& bytes = span_64mib();
    double ours_ns = 0;
    double farm_ns = 0;
    bool ours_first = true;
    for (auto _ : state) {
        qm::u32 ours = 0;
        qm::u32 farm = 0;
        for (int pass = 0; pass < 2; pass++) {
            // With ours_first true, pass 0 runs ours and pass 1 farmhash; with it false, the two
            // swap. Flipping the flag after each iteration shares out any gain from running second
            // on a warm cache.
            const bool run_ours = (pass == 0) == ours_first;
            const auto start = bench_clock::now();
            if (run_ours) {
                ours = qm::hash_bytes(bytes.data(), bytes.size());
                benchmark::DoNotOptimize(ours);
            } else {
                farm = util::Fingerprint32(bytes.data(), bytes.size());
                benchmark::DoNotOptimize(farm);
            }
            const double ns = std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
            (run_ours ? ours_ns : farm_ns) += ns;
        }
        ours_first = !ours_first;
        // The values can only be compared here, once both passes have filled them in. The break is
        // needed because SkipWithError does not leave the loop itself.
        if (ours != farm) {
            state.SkipWithError("hash_bytes differs from util::Fingerprint32");
            break;
        }
    }
    const double total = double(state.iterations()) * double(bytes.size());
    // Bytes per nanosecond, scaled to GiB per second: one 64 MiB pass in 5 ms gives 12.5.
    state.counters["ours_GiB_per_s"] = ours_ns > 0 ? total / ours_ns * 1e9 / double(1 << 30) : 0;
    state.counters["farmhash_GiB_per_s"] = farm_ns > 0 ? total / farm_ns * 1e9 / double(1 << 30) : 0;
    // Both sides hash the same bytes, so the throughput ratio is the inverted time ratio: 10 ms
    // for farmhash against 8 ms for ours gives 1.25.
    state.counters["speed_vs_farmhash"] = ours_ns > 0 ? farm_ns / ours_ns : 0;
    qm::bench::report_load(state);
}
BENCHMARK(BM_HashBytes64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
QM_BENCH_HEADLINE(BM_HashBytes64MiB, {.counter = "speed_vs_farmhash",
                                      .reference = "libfarmhash Fingerprint32 of the same bytes",
                                      .goal = ">= 0.95"});

constexpr int kShortBatch = 4096;

// One batch of short hashes at offsets that step through the first MiB; the sum of the values
// keeps the calls from being optimised away and lets the two sides be compared.
template <typename Hash> double short_batch(const char* bytes, std::size_t size, qm::u32& sum, Hash&& hash) {
    qm::u32 total = 0;
    const auto start = bench_clock::now();
    // The step of 61 is odd, so successive inputs start at different alignments. The largest
    // offset is 4095 * 61 = 249795, which leaves room for the longest input of 1024 bytes within
    // the buffer.
    for (int i = 0; i < kShortBatch; ++i)
        total += hash(bytes + (std::size_t(i) * 61) % (std::size_t(1) << 20), size);
    const double ns = std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
    benchmark::DoNotOptimize(total);
    // Written after the clock has been read, so handing back the sum is not timed.
    sum = total;
    return ns;
}

// Times whole batches, because one short hash takes too little time for the clock to measure well.
// The input length comes from the Arg values registered below.
void BM_HashBytesShort(benchmark::State& state) {
    const std::vector<char>& bytes = span_64mib();
    const std::size_t size = std::size_t(state.range(0));
    auto ours = [](const char* p, std::size_t n) { return qm::hash_bytes(p, n); };
    auto farm = [](const char* p, std::size_t n) { return qm::u32(util::Fingerprint32(p, n)); };
    double ours_ns = 0, farm_ns = 0;
    bool ours_first = true;
    for (auto _ : state) {
        qm::u32 ours_sum = 0, farm_sum = 0;
        if (ours_first) {
            ours_ns += short_batch(bytes.data(), size, ours_sum, ours);
            farm_ns += short_batch(bytes.data(), size, farm_sum, farm);
        } else {
            farm_ns += short_batch(bytes.data(), size, farm_sum, farm);
            ours_ns += short_batch(bytes.data(), size, ours_sum, ours);
        }
        ours_first = !ours_first;
        // Both sides hash the same offsets, so equal hash functions must give equal sums.
        if (ours_sum != farm_sum) {
            state.SkipWithError("hash_bytes differs from util::Fingerprint32");
            break;
        }
    }
    // Every iteration runs one batch per side, so a batch of 40960 ns counts as 10 ns per hash.
    const double hashes = double(state.iterations()) * kShortBatch;
    state.counters["ours_ns_per_hash"] = hashes > 0 ? ours_ns / hashes : 0;
    state.counters["farmhash_ns_per_hash"] = hashes > 0 ? farm_ns / hashes : 0;
    state.counters["speed_vs_farmhash"] = ours_ns > 0 ? farm_ns / ours_ns : 0;
    qm::bench::report_load(state);
}
BENCHMARK(BM_HashBytesShort)
    ->ArgName("bytes")
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(24)
    ->Arg(64)
    ->Arg(1024)
    ->UseRealTime();
QM_BENCH_HEADLINE(BM_HashBytesShort, {.counter = "speed_vs_farmhash",
                                      .reference = "libfarmhash Fingerprint32 of the same bytes",
                                      .goal = "none"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    // The status is kept so that the context can be closed after the last benchmark and before
    // returning.
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
