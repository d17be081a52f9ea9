// qm::hash_bytes over 64 MiB next to libfarmhash's Fingerprint32 on the same bytes in the same loop.
// Counter "speed_vs_farmhash": our throughput divided by farmhash's (goal: at least 0.95). The run
// fails when the two values differ.

#include "qm/core/context.h"
#include "qm/core/hash.h"

#include <benchmark/benchmark.h>
#include <farmhash.h>

#include <chrono>
#include <random>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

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

void BM_HashBytes64MiB(benchmark::State& state) {
    const std::vector<char>& bytes = span_64mib();
    double ours_ns = 0;
    double farm_ns = 0;
    bool ours_first = true;
    for (auto _ : state) {
        qm::u32 ours = 0;
        qm::u32 farm = 0;
        for (int pass = 0; pass < 2; pass++) {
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
        if (ours != farm) {
            state.SkipWithError("hash_bytes differs from util::Fingerprint32");
            break;
        }
    }
    const double total = double(state.iterations()) * double(bytes.size());
    state.counters["ours_GiB_per_s"] = ours_ns > 0 ? total / ours_ns * 1e9 / double(1 << 30) : 0;
    state.counters["farmhash_GiB_per_s"] = farm_ns > 0 ? total / farm_ns * 1e9 / double(1 << 30) : 0;
    state.counters["speed_vs_farmhash"] = ours_ns > 0 ? farm_ns / ours_ns : 0;
}
BENCHMARK(BM_HashBytes64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qm::context_term();
    return 0;
}
