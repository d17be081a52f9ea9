// The safe save of a 25 MiB file through qm::file_save_bytes next to the raw system calls that do
// the same work (write a temporary sibling, fsync, rename, fsync the folder), measured in the same
// run and alternated each iteration. Counter "ratio" = reference time / our time (1.0: as fast).
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// 25 x 1,048,576 = 26,214,400 bytes.
constexpr size_t SAVE_BYTES = 25u << 20;

std::string make_folder() {
    return qm::bench::make_temp_folder("qm-bench");
}

bool write_all(int fd, const char* bytes, size_t count) {
    // A write may accept fewer bytes than asked, so the loop goes on from where it stopped: if 10
    // of 25 MiB were taken, the next call offers the other 15. An error or a result of 0 ends it
    // with false; a count of 0 succeeds without a call.
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n <= 0) return false;
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

// The reference: the system calls of a safe save and nothing else.
bool raw_safe_save(const std::string& folder, const std::string& target, const std::string& bytes) {
    // The temporary file lies beside the target because rename cannot move a file across file
    // systems.
    const std::string temp = target + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    // The data is synced before the rename; otherwise a crash could leave the target's name on a
    // file whose contents never reached the disk.
    bool ok = write_all(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
    // The close stands first so that it happens even when the write or sync failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Syncing the folder makes the new name itself durable; the file's own fsync does not promise
    // that.
    ok = ok && dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    return ok;
}

void BM_SafeSave25MiB(benchmark::State& state) {
    qm::context_init();
    const std::string folder = make_folder();
    if (folder.empty()) {
        state.SkipWithError("cannot create a temporary folder");
        qm::context_term();
        return;
    }
    std::string bytes(SAVE_BYTES, '\0');
    // Fills the buffer with a varying pattern, cut to one byte each: i = 100 gives 13100 >> 7 =
    // 102.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131) >> 7);
    // The names stay the same for all iterations, so from the second one on both sides replace an
    // existing file.
    const std::string ours_target = folder + "/ours.bin";
    const std::string raw_target = folder + "/reference.bin";

    using clock = std::chrono::steady_clock;
    double ours_seconds = 0, raw_seconds = 0;
    bool ok = true;
    bool ours_first = true;
    for (auto _ : state) {
        double ours = 0, raw = 0;
        for (int step = 0; step < 2; ++step) {
            const auto start = clock::now();
            // True for exactly one of the two steps. With ours_first set, step 0 is ours and step
            // 1 the reference; with it clear, step 0 is the reference and step 1 ours.
            if ((step == 0) == ours_first) {
                // The call stands before ok, so saves go on after a failure and the failure is
                // still remembered.
                ok = qm::file_save_bytes(ours_target.c_str(), bytes.data(), bytes.size(),
                                         qm::FILEFLAG_SafeSave) &&
                     ok;
                ours = std::chrono::duration<double>(clock::now() - start).count();
            } else {
                ok = raw_safe_save(folder, raw_target, bytes) && ok;
                raw = std::chrono::duration<double>(clock::now() - start).count();
            }
        }
        ours_first = !ours_first;
        ours_seconds += ours;
        raw_seconds += raw;
        state.SetIterationTime(ours);
    }
    if (!ok) state.SkipWithError("a save failed");
    const double n = double(state.iterations());
    state.counters["ours_ms"] = 1000.0 * ours_seconds / n;
    state.counters["reference_ms"] = 1000.0 * raw_seconds / n;
    // Higher is better here: 2.0 s for the reference against 2.5 s for ours gives 0.8.
    state.counters["ratio"] = ours_seconds > 0 ? raw_seconds / ours_seconds : 0;
    qm::bench::report_load(state);
    // The throughput is worked out from the manual time, so it describes our save alone.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(SAVE_BYTES));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    qm::context_term();
}

BENCHMARK(BM_SafeSave25MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);
QM_BENCH_HEADLINE(
    BM_SafeSave25MiB,
    {.counter = "ratio",
     .reference = "write of a temporary sibling, fsync, rename, folder fsync (reference time / ours)",
     .goal = ">= 0.9"});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
