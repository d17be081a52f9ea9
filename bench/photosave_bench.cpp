// Saving a downloaded 24 MB JPEG through qm::camera_save_photo with keep_unique into a folder that
// already holds the name and name_1 ... name_99 (so a free name is taken after 100 taken ones),
// next to the raw system calls that put the same bytes durably into a fresh name:
// open(O_CREAT|O_EXCL) + write + fdatasync + close. The two alternate each iteration, the saved
// files are removed outside the timing. Counter "ratio" = our time / reference time (goal <= 1.3),
// beside the machine load.
#include "qm/camera/photonaming.h"
#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/path.h"
#include "qm/core/string.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t PHOTO_BYTES = 24u << 20;
constexpr int TAKEN_NAMES = 100; // name, name_1 ... name_99

// A JPEG-shaped 24 MB buffer: start of image, one application segment, a scan of entropy-coded
// bytes (no 0xFF in them) and the end marker, so the save's stream check walks the whole scan.
void make_jpeg(qm::buffer_t& buffer) {
    std::string bytes(PHOTO_BYTES, '\0');
    const unsigned char head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',
                                  0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
                                  0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};
    for (size_t i = 0; i < sizeof(head); ++i)
        bytes[i] = char(head[i]);
    for (size_t i = sizeof(head); i < bytes.size() - 2; ++i)
        bytes[i] = char((i * 131 + (i >> 9)) % 255);
    bytes[bytes.size() - 2] = char(0xFF);
    bytes[bytes.size() - 1] = char(0xD9);
    qm::buffer_set(buffer, bytes.data(), bytes.size());
}

bool write_all(int fd, const char* bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, bytes, count);
        if (n <= 0) return false;
        bytes += n;
        count -= size_t(n);
    }
    return true;
}

// The reference: the bytes durably in a fresh file, nothing else.
bool raw_save(const std::string& path, const qm::buffer_t& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok =
        write_all(fd, reinterpret_cast<const char*>(bytes.ptr), bytes.num_bytes) && ::fdatasync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

void save_photos(benchmark::State& state) {
    const std::string folder = qm::bench::make_temp_folder("qm-bench-photo");
    if (folder.empty()) {
        state.SkipWithError("cannot create a temporary folder");
        return;
    }
    for (int n = 0; n < TAKEN_NAMES; ++n) {
        std::string taken = folder + "/shot";
        if (n > 0) taken.append(1, '_').append(std::to_string(n));
        taken.append(".jpg");
        const int fd = ::open(taken.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0) ::close(fd);
    }
    qm::BufferScope bytes;
    make_jpeg(bytes);
    const qm::String folder_text(folder.c_str());
    const qm::String name("shot");
    const qm::String extension(".jpg");
    const qm::String empty;

    using clock = std::chrono::steady_clock;
    double ours_seconds = 0, raw_seconds = 0;
    bool ok = true;
    bool ours_first = true;
    int iteration = 0;
    for (auto _ : state) {
        double ours = 0, raw = 0;
        const std::string reference = folder + "/reference_" + std::to_string(iteration++) + ".jpg";
        qm::String file_name;
        qm::FilepathScope path;
        for (int step = 0; step < 2; ++step) {
            const auto start = clock::now();
            if ((step == 0) == ours_first) {
                ok = qm::camera_save_photo(folder_text, empty, name, extension, true, file_name, path,
                                           bytes) &&
                     ok;
                ours = std::chrono::duration<double>(clock::now() - start).count();
            } else {
                ok = raw_save(reference, bytes) && ok;
                raw = std::chrono::duration<double>(clock::now() - start).count();
            }
        }
        ours_first = !ours_first;
        ours_seconds += ours;
        raw_seconds += raw;
        state.SetIterationTime(ours);
        ::unlink(qm::filepath_cstr(path));
        ::unlink(reference.c_str());
    }
    if (!ok) state.SkipWithError("a save failed");
    const double n = double(state.iterations());
    state.counters["ours_ms"] = 1000.0 * ours_seconds / n;
    state.counters["reference_ms"] = 1000.0 * raw_seconds / n;
    state.counters["ratio"] = raw_seconds > 0 ? ours_seconds / raw_seconds : 0;
    qm::bench::report_load(state);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PHOTO_BYTES));
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

void BM_SavePhotoKeepUnique24MB(benchmark::State& state) {
    qm::context_init();
    save_photos(state); // every record of the run is freed before the runtime ends
    qm::context_term();
}

BENCHMARK(BM_SavePhotoKeepUnique24MB)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0)
    ->Repetitions(3);
QM_BENCH_HEADLINE(BM_SavePhotoKeepUnique24MB,
                  {.counter = "ratio",
                   .reference = "open(O_CREAT|O_EXCL) + write + fdatasync + close of a fresh name",
                   .goal = "<= 1.3"});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
