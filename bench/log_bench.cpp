// Log lines per second into the log file, measured in the same loop as the same lines formatted with
// snprintf and written with fwrite into a plain file, the order of the two alternating. Both sides
// format each line (prefix and message) inside the timed loop; both flush each Error line at once
// and leave Info lines in the stream's buffer (the log flushes those at most once a minute).
// Standard output, which the log also writes, goes to /dev/null while the batches run. Counters:
// "qm_lines_per_s", "fwrite_lines_per_s" and "rate_vs_fwrite" (our rate divided by the reference's).

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int kBatch = 256;

std::string temp_folder() {
    std::string folder = qm::bench::make_temp_folder("qm-log-bench");
    return folder.empty() ? std::string("/tmp") : folder;
}

// Sends standard output to /dev/null for the scope.
class QuietStdout {
public:
    QuietStdout() {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
    ~QuietStdout() {
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
    }

private:
    int m_saved = -1;
};

double run_log(qm::u32 level, int first) {
    const auto start = bench_clock::now();
    for (int i = 0; i < kBatch; ++i)
        qm::log_printf(level, qm::LOGCATEGORY_Camera, "photo %d saved: /shoot/IMG_%04d.JPG (%d bytes)",
                       first + i, first + i, 24117248 + i);
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

double run_fwrite(FILE* file, qm::u32 level, int first) {
    const auto start = bench_clock::now();
    for (int i = 0; i < kBatch; ++i) {
        char prefix[96];
        const qm::u64 prefix_length =
            qm::log_format_prefix(prefix, sizeof(prefix), level, qm::LOGCATEGORY_Camera, 0);
        char line[256];
        const int length =
            std::snprintf(line, sizeof(line), "%.*s photo %d saved: /shoot/IMG_%04d.JPG (%d bytes)\n",
                          int(prefix_length), prefix, first + i, first + i, 24117248 + i);
        std::fwrite(line, 1, size_t(length), file);
        if (level & qm::LOGLEVEL_Error) std::fflush(file);
    }
    return std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
}

void BM_LogFileVsFwrite(benchmark::State& state) {
    const qm::u32 level = qm::u32(state.range(0));
    const std::string folder = temp_folder();
    const std::string log_path = folder + "/bench_log.txt";
    const std::string history_path = folder + "/bench_history.txt";
    const std::string reference_path = folder + "/reference.txt";
    FILE* reference = std::fopen(reference_path.c_str(), "wb");
    double qm_ns = 0, fwrite_ns = 0;
    {
        QuietStdout quiet;
        qm::log_open_file(qm::string_make(log_path.c_str()), qm::string_make(history_path.c_str()));
        int first = 0;
        bool qm_first = true;
        for (auto _ : state) {
            if (qm_first) {
                qm_ns += run_log(level, first);
                fwrite_ns += run_fwrite(reference, level, first);
            } else {
                fwrite_ns += run_fwrite(reference, level, first);
                qm_ns += run_log(level, first);
            }
            qm_first = !qm_first;
            first += kBatch;
        }
        qm::log_flush();
    }
    std::fclose(reference);
    std::remove(reference_path.c_str());
    std::remove(log_path.c_str());
    std::remove(history_path.c_str());
    rmdir(folder.c_str());

    const double lines = double(state.iterations()) * kBatch;
    const double qm_rate = qm_ns > 0 ? lines / (qm_ns * 1e-9) : 0;
    const double fwrite_rate = fwrite_ns > 0 ? lines / (fwrite_ns * 1e-9) : 0;
    state.counters["qm_lines_per_s"] = benchmark::Counter(qm_rate);
    state.counters["fwrite_lines_per_s"] = benchmark::Counter(fwrite_rate);
    state.counters["rate_vs_fwrite"] = benchmark::Counter(fwrite_rate > 0 ? qm_rate / fwrite_rate : 0);
    qm::bench::report_load(state);
}
BENCHMARK(BM_LogFileVsFwrite)
    ->ArgName("level")
    ->Arg(qm::LOGLEVEL_Info)
    ->Arg(qm::LOGLEVEL_Error)
    ->UseRealTime();
QM_BENCH_HEADLINE(BM_LogFileVsFwrite, {.counter = "rate_vs_fwrite",
                                       .reference = "fwrite of the same formatted lines to a file",
                                       .goal = "none"});

} // namespace

// The log writes to its file only while the core runtime runs.
int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
