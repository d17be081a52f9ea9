#pragma once
// Shared by the benchmarks:
//  - make_temp_folder: a fresh temporary folder for the files a benchmark writes;
//  - load_average / report_load: the machine's load, put beside a benchmark's figures as the
//    counters "load_1min" (the 1-minute load average) and "cores", since a busy machine makes every
//    ratio noisy;
//  - median: the middle of a list of figures (per-round ratios);
//  - run_benchmarks: the body of every benchmark's main, which also prints the load at its start
//    (in the context header) and at its end.

#include <benchmark/benchmark.h>

#include <algorithm>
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
