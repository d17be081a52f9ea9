// Strings against the standard library, each pair measured in the same loop, the order of the two
// alternating. Counters "time_vs_std": our time divided by the reference's.
//  - AppendChars: 1000 single-byte appends to a fresh string (growth by half) vs std::string.
//  - Copy/<bytes>: copying a text of 64 B, 1 KiB or 64 KiB (a shared block: no bytes are copied) vs a
//    std::string copy.
//  - FormatReused: formatting a short line into a reused string vs snprintf into a stack buffer.

#include "qm/core/context.h"
#include "qm/core/string.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int kAppends = 1000;
constexpr int kCopies = 64;
constexpr int kFormats = 64;

double elapsed_ns(bench_clock::time_point start) {
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

void report(benchmark::State& state, double qm_ns, double std_ns, double per_iteration) {
    const double n = double(state.iterations()) * per_iteration;
    state.counters["qm_ns"] = qm_ns / n;
    state.counters["std_ns"] = std_ns / n;
    state.counters["time_vs_std"] = std_ns > 0 ? qm_ns / std_ns : 0;
    qm::bench::report_load(state);
}

// Runs both sides once per iteration, ours first in every other one, and reports.
template <typename Ours, typename Reference>
void alternate(benchmark::State& state, double per_iteration, Ours&& ours, Reference&& reference) {
    double qm_ns = 0;
    double std_ns = 0;
    bool ours_first = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; ++side) {
            const bool run_ours = (side == 0) == ours_first;
            const auto start = bench_clock::now();
            if (run_ours)
                ours();
            else
                reference();
            (run_ours ? qm_ns : std_ns) += elapsed_ns(start);
        }
        ours_first = !ours_first;
    }
    report(state, qm_ns, std_ns, per_iteration);
}

void BM_AppendChars(benchmark::State& state) {
    alternate(
        state, 1,
        [] {
            qm::String s;
            for (int i = 0; i < kAppends; ++i)
                qm::string_append_char(s, char('a' + i % 26));
            benchmark::DoNotOptimize(s.cstr);
        },
        [] {
            std::string s;
            for (int i = 0; i < kAppends; ++i)
                s.push_back(char('a' + i % 26));
            benchmark::DoNotOptimize(s.data());
        });
}
BENCHMARK(BM_AppendChars);
QM_BENCH_HEADLINE(BM_AppendChars, {.counter = "time_vs_std", .reference = "std::string", .goal = "none"});

void BM_Copy(benchmark::State& state) {
    const std::string text(size_t(state.range(0)), 'x');
    qm::String source(text.c_str());
    alternate(
        state, kCopies,
        [&] {
            for (int i = 0; i < kCopies; ++i) {
                qm::String copy(source);
                benchmark::DoNotOptimize(copy.cstr);
            }
        },
        [&] {
            for (int i = 0; i < kCopies; ++i) {
                std::string copy(text);
                benchmark::DoNotOptimize(copy.data());
            }
        });
}
BENCHMARK(BM_Copy)->Arg(64)->Arg(1024)->Arg(65536);
QM_BENCH_HEADLINE(BM_Copy, {.counter = "time_vs_std", .reference = "a std::string copy", .goal = "none"});

void BM_FormatReused(benchmark::State& state) {
    qm::String s;
    char buffer[256];
    alternate(
        state, kFormats,
        [&] {
            for (int i = 0; i < kFormats; ++i) {
                qm::string_format(s, "camera %s: frame %d of %08x", "A1", i, 0xBEEFu + unsigned(i));
                benchmark::DoNotOptimize(s.cstr);
            }
        },
        [&] {
            for (int i = 0; i < kFormats; ++i) {
                std::snprintf(buffer, sizeof(buffer), "camera %s: frame %d of %08x", "A1", i,
                              0xBEEFu + unsigned(i));
                benchmark::DoNotOptimize(buffer);
            }
        });
}
BENCHMARK(BM_FormatReused);
QM_BENCH_HEADLINE(BM_FormatReused,
                  {.counter = "time_vs_std", .reference = "snprintf into a stack buffer", .goal = "none"});

} // namespace

// Strings allocate from the tagged allocator, which works only while the core runtime runs.
int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
