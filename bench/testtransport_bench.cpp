// GetObject of a 25 MB photo from a simulated test camera (the photo folder listed, the file read
// into the Data container the PTP device receives) with the simulated transfer time switched off
// through the sleeper, next to mapping the same file and copying it into a buffer kept from round
// to round, as the camera's container is. Goal: at most 1.2, so that benchmarks over simulated
// cameras measure the pipeline and not the simulation. Counters "ours_ms", "ref_ms", "ratio" (the
// median of the per-round ratios of our time to the reference's) and the machine load.
// The test transport reads the photo instead of mapping it (a photo file cut short while mapped
// would end the program), so the kernel copies it where the reference copies it itself. The floor,
// timed in the same run after the headline's rounds and against the same reference in rounds of the
// same kind, is the least of that work: the file read whole with read() into a buffer kept from
// round to round; "floor_ms", "floor_ratio" (the floor's time over the reference's,
// the best ratio a reader that does not map could reach) and "ours_vs_floor" (our ratio over the
// floor's) beside the ratio.

#include "qm/cameratransport/testtransport.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/timehooks.h"
#include "qm/mtp/mtpbuffer.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr size_t PHOTO_BYTES = 25000000;

void no_sleep(qm::s64, qm::TimeUnit) {}

bool write_photo(const std::string& path) {
    std::string bytes(PHOTO_BYTES, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 131) >> 7);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    return ::close(fd) == 0 && ok;
}

// The reference: map the file and copy it whole into the destination.
bool map_and_copy(const std::string& path, std::vector<qm::u8>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && st.st_size > 0;
    void* mapped = ok ? ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    ok = ok && mapped != MAP_FAILED;
    if (ok) {
        out.resize(size_t(st.st_size));
        std::memcpy(out.data(), mapped, size_t(st.st_size));
        ::munmap(mapped, size_t(st.st_size));
    }
    ::close(fd);
    return ok;
}

// The floor: read the file whole into the destination, as a reader that does not map must.
bool read_whole(const std::string& path, std::vector<qm::u8>& out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && st.st_size > 0;
    if (ok) {
        out.resize(size_t(st.st_size));
        for (size_t done = 0; ok && done < out.size();) {
            const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            ok = n > 0;
            if (ok) done += size_t(n);
        }
    }
    ::close(fd);
    return ok;
}

void BM_GetObject25MB(benchmark::State& state) {
    qm::context_init();
    qm::log_set_level(qm::LOGLEVEL_Info, qm::LOGCATEGORY_Camera, false); // one line per download
    const std::string folder = qm::bench::make_temp_folder("qm-bench");
    const std::string photo = folder + "/photo.jpg";
    if (folder.empty() || !write_photo(photo)) {
        state.SkipWithError("cannot write the photo");
        qm::context_term();
        return;
    }
    qm::Config key;
    key.bind(qm::string_make("qmcamera.test_photo_path"), qm::string_make(""));
    key.setValue(qm::string_make(folder.c_str()));
    qm::time_set_sleeper(no_sleep);

    qm::pnpid_t id;
    qm::pnpid_init(id);
    id.type = qm::TRANSPORTTYPE_Test;
    qm::string_copy_cstr(id.path, "test00");
    qm::string_copy_cstr(id.uid, "TEST_0_0_linux");
    qm::testtransport_t camera;
    qm::test_init(camera);
    qm::test_open(camera, id);
    qm::mtpbuffer_t data;
    qm::mtpbuffer_init(data);
    std::vector<qm::u8> reference, floor;

    auto ours = [&] {
        qm::mtpparams_t params{}, response{};
        params.count = 1;
        params.values[0] = 1;
        qm::u32 tid = 0;
        return qm::test_read(camera, qm::MTPPROTOCOL_Nikon, 0x1009, params, response, tid, data) == 0x2001 &&
               qm::mtpbuffer_payload_size(data) == PHOTO_BYTES;
    };
    auto theirs = [&] { return map_and_copy(photo, reference) && reference.size() == PHOTO_BYTES; };
    auto least = [&] { return read_whole(photo, floor) && floor.size() == PHOTO_BYTES; };

    // One untimed pass of each, which also checks that all three give the same bytes.
    if (!ours() || !theirs() || !least() ||
        std::memcmp(qm::mtpbuffer_ptr(data), reference.data(), PHOTO_BYTES) != 0 || floor != reference) {
        state.SkipWithError("the sides disagree");
    } else {
        // The headline's rounds first, as they run without the floor; then as many rounds of the
        // floor against the reference, in the same way.
        qm::bench::measure(state, ours, theirs);
        double floor_ns = 0;
        std::vector<double> floor_ratios;
        bool floor_first = true;
        for (qm::u64 i = 0; i < qm::u64(state.iterations()) && !state.error_occurred(); ++i) {
            double round[2] = {0, 0};
            if (const int failed = qm::bench::timed_round(least, theirs, floor_first, round); failed >= 0) {
                state.SkipWithError(failed == 0 ? "the floor failed" : "the reference failed");
                break;
            }
            floor_first = !floor_first;
            floor_ns += round[0];
            if (round[1] > 0) floor_ratios.push_back(round[0] / round[1]);
        }
        const double n = double(state.iterations());
        const double floor_ratio = qm::bench::median(floor_ratios);
        state.counters["floor_ms"] = n > 0 ? floor_ns / n / 1e6 : 0;
        state.counters["floor_ratio"] = floor_ratio;
        state.counters["ours_vs_floor"] = floor_ratio > 0 ? double(state.counters["ratio"]) / floor_ratio : 0;
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PHOTO_BYTES));
    }

    qm::mtpbuffer_free(data);
    qm::test_close(camera, false);
    qm::test_term(camera);
    qm::pnpid_term(id);
    qm::time_set_sleeper(nullptr);
    key.setValue(qm::string_make(""));
    key.unbind();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    qm::context_term();
}

BENCHMARK(BM_GetObject25MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
QM_BENCH_HEADLINE(BM_GetObject25MB, {.counter = "ratio",
                                     .reference = "mapping the same file and copying it into a kept buffer",
                                     .goal = "<= 1.2"});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
