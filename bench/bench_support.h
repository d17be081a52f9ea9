#pragma once
// Shared by the benchmarks:
//  - make_temp_folder: a fresh temporary folder for the files a benchmark writes;
//  - load_average / report_load: the machine's load, put beside a benchmark's figures as the
//    counters "load_1min" (the 1-minute load average) and "cores", since a busy machine makes every
//    ratio noisy;
//  - seconds_since: the seconds on the steady clock since a start;
//  - median: the middle of a list of figures (per-round ratios);
//  - run_rounds: rounds of ours and the reference whose sides time themselves, alternating which
//    goes first, with the per-round ratios' median;
//  - measure: rounds of ours and the reference timed here, alternating which goes first, reported
//    as "ours_ms", "ref_ms" and "ratio";
//  - run_benchmarks: the body of every benchmark's main, which also prints the load at its start
//    (in the context header) and at its end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>

namespace qm::bench {

// Makes a new folder "<TMPDIR or /tmp>/<prefix>-<six random characters>"; "" when it cannot.
inline std::string make_temp_folder(const char* prefix) {
    const char* base = std::getenv("TMPDIR");
    // mkdtemp replaces the last six characters of the name with random ones.
    std::string name = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-" + std::string(6, 'X');
    return mkdtemp(name.data()) ? name : std::string();
}

// The 1-, 5- and 15-minute load averages as "/proc/loadavg" gives them; -1 when unreadable.
inline double load_average(int which = 0) {
    double loads[3] = {-1, -1, -1};
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf %lf %lf", &loads[0], &loads[1], &loads[2]) != 3)
            loads[0] = loads[1] = loads[2] = -1;
        std::fclose(file);
    }
    return loads[which < 0 || which > 2 ? 0 : which];
}

inline std::string load_text() {
    char text[96];
    std::snprintf(text, sizeof(text), "%.2f %.2f %.2f (1, 5, 15 min) on %u cores", load_average(0),
                  load_average(1), load_average(2), std::thread::hardware_concurrency());
    return text;
}

// Counters "load_1min" and "cores" beside the benchmark's own figures.
inline void report_load(benchmark::State& state) {
    state.counters["load_1min"] = load_average(0);
    state.counters["cores"] = double(std::thread::hardware_concurrency());
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of the figures (0 for none); the list is reordered.
inline double median(std::vector<double>& values) {
    if (values.empty()) return 0;
    const size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + long(middle), values.end());
    double result = values[middle];
    if (values.size() % 2 == 0) {
        const double below = *std::max_element(values.begin(), values.begin() + long(middle));
        result = (result + below) / 2;
    }
    return result;
}

// What run_rounds measured: each side's total seconds, the median of the per-round ratios of ours
// to the reference's and whether every side succeeded.
struct Rounds {
    double ours_total = 0;
    double reference_total = 0;
    double ratio = 0;
    bool all_ok = true;
};

// One round per benchmark iteration: ours(seconds) and reference(seconds) each do their work, time
// it themselves into seconds and return false when it failed; which runs first alternates from
// round to round. The iteration's manual time is ours.
template <class Ours, class Reference>
Rounds run_rounds(benchmark::State& state, Ours& ours, Reference& reference) {
    Rounds rounds;
    std::vector<double> ratios;
    for (auto _ : state) {
        double ours_seconds = 0;
        double reference_seconds = 0;
        if (ratios.size() % 2 == 0) {
            rounds.all_ok = ours(ours_seconds) && reference(reference_seconds) && rounds.all_ok;
        } else {
            rounds.all_ok = reference(reference_seconds) && ours(ours_seconds) && rounds.all_ok;
        }
        rounds.ours_total += ours_seconds;
        rounds.reference_total += reference_seconds;
        if (reference_seconds > 0) ratios.push_back(ours_seconds / reference_seconds);
        state.SetIterationTime(ours_seconds);
    }
    rounds.ratio = median(ratios);
    return rounds;
}

// Runs ours() and reference() once each per benchmark iteration, timed here, alternating which goes
// first, and reports their mean times as "ours_ms" and "ref_ms", the median of the per-round
// ratios as "ratio" and the machine load. Each callable returns false when its step failed, which
// ends the benchmark with an error.
template <typename Ours, typename Reference>
void measure(benchmark::State& state, Ours&& ours, Reference&& reference) {
    using clock = std::chrono::steady_clock;
    double ours_ns = 0;
    double ref_ns = 0;
    std::vector<double> ratios;
    bool ours_first = true;
    for (auto _ : state) {
        double round[2] = {0, 0};
        for (int pass = 0; pass < 2; pass++) {
            const bool run_ours = (pass == 0) == ours_first;
            const auto start = clock::now();
            const bool ok = run_ours ? ours() : reference();
            round[run_ours ? 0 : 1] = std::chrono::duration<double, std::nano>(clock::now() - start).count();
            if (!ok) {
                state.SkipWithError(run_ours ? "our side failed" : "the reference failed");
                return;
            }
        }
        ours_first = !ours_first;
        ours_ns += round[0];
        ref_ns += round[1];
        if (round[1] > 0) ratios.push_back(round[0] / round[1]);
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = n > 0 ? ours_ns / n / 1e6 : 0;
    state.counters["ref_ms"] = n > 0 ? ref_ns / n / 1e6 : 0;
    state.counters["ratio"] = median(ratios);
    report_load(state);
}

// Initialises Google Benchmark with the command line, runs the chosen benchmarks and prints the
// machine load before and after them. The caller starts and ends whatever runtime they need.
inline int run_benchmarks(int argc, char** argv) {
    benchmark::AddCustomContext("machine load at start", load_text());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("machine load at end: %s\n", load_text().c_str());
    return 0;
}

} // namespace qm::bench
