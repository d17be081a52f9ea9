#pragma once
// Shared by the benchmarks:
//  - make_temp_folder: a fresh temporary folder for the files a benchmark writes;
//  - load_average / report_load: the machine's load, put beside a benchmark's figures as the
//    counters "load_1min" (the 1-minute load average) and "cores", since a busy machine makes every
//    ratio noisy;
//  - seconds_since: the seconds on the steady clock since a start;
//  - median: the middle of a list of figures (per-round ratios); percentile: the figure at a
//    fraction of the sorted list (p50, p99 of latencies);
//  - run_rounds: rounds of ours and the reference whose sides time themselves, alternating which
//    goes first, with the per-round ratios' median;
//  - timed_round: one round of ours and the reference timed here;
//  - measure: rounds of ours and the reference timed here, alternating which goes first, reported
//    as "ours_ms", "ref_ms" and "ratio";
//  - run_benchmarks: the body of every benchmark's main, which also prints the load at its start
//    (in the context header) and at its end;
//  - QM_BENCH_HEADLINE: the headline of a benchmark, declared next to its BENCHMARK(...) line: the
//    counter that is its figure, the reference in words and the goal, for the table that
//    tools/bench-summary.py makes of every benchmark after a run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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

// The figure at fraction p (0..1) of the sorted values (0 for none).
inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size() - 1) + 0.5));
    return values[index];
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

// The counters of run_rounds' result: "ratio" (the median of the per-round ratios) and "ours_ms",
// "ref_ms" (each side's mean time per round).
inline void report_rounds(benchmark::State& state, const Rounds& result) {
    const double n = double(state.iterations());
    state.counters["ratio"] = result.ratio;
    state.counters["ours_ms"] = n > 0 ? result.ours_total / n * 1e3 : 0;
    state.counters["ref_ms"] = n > 0 ? result.reference_total / n * 1e3 : 0;
}

// One round of ours() and reference(), timed here, `ours_first` deciding which runs first: their
// times in nanoseconds into round[0] (ours) and round[1]. The side that failed (0 ours, 1 the
// reference; the round then ends), or -1.
template <typename Ours, typename Reference>
int timed_round(Ours& ours, Reference& reference, bool ours_first, double round[2]) {
    using clock = std::chrono::steady_clock;
    for (int pass = 0; pass < 2; pass++) {
        const bool run_ours = (pass == 0) == ours_first;
        const auto start = clock::now();
        const bool ok = run_ours ? ours() : reference();
        round[run_ours ? 0 : 1] = std::chrono::duration<double, std::nano>(clock::now() - start).count();
        if (!ok) return run_ours ? 0 : 1;
    }
    return -1;
}

// Runs ours() and reference() once each per benchmark iteration, timed here, alternating which goes
// first, and reports their mean times as "ours_ms" and "ref_ms", the median of the per-round
// ratios as "ratio" and the machine load. Each callable returns false when its step failed, which
// ends the benchmark with an error.
template <typename Ours, typename Reference>
void measure(benchmark::State& state, Ours&& ours, Reference&& reference) {
    double ours_ns = 0;
    double ref_ns = 0;
    std::vector<double> ratios;
    bool ours_first = true;
    for (auto _ : state) {
        double round[2] = {0, 0};
        if (const int failed = timed_round(ours, reference, ours_first, round); failed >= 0) {
            state.SkipWithError(failed == 0 ? "our side failed" : "the reference failed");
            return;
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

// ---- headlines ----
// A headline names one row of the table or every row of a benchmark: the counter of the benchmark's
// results that is its figure ("ratio", "p50_vs_raw", or "real_time" for the time itself), what that
// figure is measured against, and the goal as a direction and a value ("<= 1.5", ">= 0.4") or "none"
// for a figure without a goal. A benchmark's rows are its argument and thread variants
// ("transfer_size:1048576", "threads:8", "40"): a declaration with `row` set holds for that row alone
// and wins over the benchmark's own. With every_repetition the goal must hold in each repetition,
// not only in their median. The run fails on a benchmark row without a headline.

struct Headline {
    const char* row = "";       // "" for every row of the benchmark
    const char* counter = "";   // the figure
    const char* reference = ""; // what the figure is measured against, in words
    const char* goal = "";      // "<= value", ">= value" or "none"
    bool every_repetition = false;
};

struct DeclaredHeadline {
    std::string benchmark;
    Headline headline;
};

inline std::vector<DeclaredHeadline>& declared_headlines() {
    static std::vector<DeclaredHeadline> list;
    return list;
}

inline std::string json_text(const char* text) {
    std::string out = "\"";
    for (const char* c = text; *c; ++c) {
        if (*c == '"' || *c == '\\') {
            out += '\\';
            out += *c;
        } else if (static_cast<unsigned char>(*c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", unsigned(static_cast<unsigned char>(*c)));
            out += escaped;
        } else {
            out += *c;
        }
    }
    return out + "\"";
}

// Writes every headline declared so far as a JSON list to the file QM_BENCH_HEADLINES names (nothing
// when it is unset), through a temporary sibling and a rename, so a reader never sees half a list.
// Declarations run before main, so the file is whole before the first benchmark starts, and a run
// that crashes still leaves it beside its results.
inline void write_headlines() {
    const char* path = std::getenv("QM_BENCH_HEADLINES");
    if (!path || !*path) return;
    std::string text = "[\n";
    bool first = true;
    for (const DeclaredHeadline& d : declared_headlines()) {
        const Headline& h = d.headline;
        text += std::string(first ? "" : ",\n") + "  {\"benchmark\": " + json_text(d.benchmark.c_str()) +
                ", \"row\": " + json_text(h.row) + ", \"counter\": " + json_text(h.counter) +
                ", \"reference\": " + json_text(h.reference) + ", \"goal\": " + json_text(h.goal) +
                ", \"every_repetition\": " + (h.every_repetition ? "true" : "false") + "}";
        first = false;
    }
    text += "\n]\n";
    const std::string temporary = std::string(path) + "." + std::to_string(getpid()) + ".tmp";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (!file) {
        std::fprintf(stderr, "cannot write the headlines to %s\n", temporary.c_str());
        return;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), path) != 0) {
        std::fprintf(stderr, "cannot write the headlines to %s\n", path);
        std::remove(temporary.c_str());
    }
}

inline bool declare_headline(const char* benchmark, const Headline& headline) {
    declared_headlines().push_back(DeclaredHeadline{benchmark, headline});
    write_headlines();
    return true;
}

} // namespace qm::bench

#define QM_BENCH_CONCAT_(a, b) a##b
#define QM_BENCH_CONCAT(a, b) QM_BENCH_CONCAT_(a, b)
// QM_BENCH_HEADLINE(BM_Function, {.counter = "ratio", .reference = "...", .goal = "<= 1.5"});
// The function must be the benchmark's own, so a declaration cannot name a benchmark that is gone.
#define QM_BENCH_HEADLINE(function, ...)                                                                   \
    [[maybe_unused]] static const bool QM_BENCH_CONCAT(qm_bench_headline_, __LINE__) =                     \
        (static_cast<void>(static_cast<void (*)(::benchmark::State&)>(&function)),                       \
         ::qm::bench::declare_headline(#function, ::qm::bench::Headline __VA_ARGS__))
