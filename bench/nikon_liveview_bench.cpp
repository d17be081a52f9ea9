// Nikon live view frames from one test camera, against references in the same run.
//  - BM_NikonLiveViewFrameHeldOffset: one frame fetch of a 300 KB live view reply with the JPEG
//    offset held (mtp_nikon_get_liveview_image: DeviceReady, the read, the format check, the header
//    and the publish) against the bare GetLiveViewImage round trip plus a memcpy of the frame.
//  - BM_NikonLiveViewFirstFrameSearch: the first frame of a model whose offset is 384 while the JPEG
//    starts at byte 200 (the held offset proves wrong, the search decodes the JPEG) against one
//    tjDecompress2 of the same JPEG.
// The two sides alternate which runs first. Counters: "ours_us", "reference_us", "ratio" (median of
// the per-round ratios) and the machine load.

#include "bench_support.h"
#include "qm/camera/cameracontext.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/nikon/mtpnikon.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"
#include "testcamera/nikonbody.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using namespace qm;

namespace {

constexpr u16 OP_GetLiveViewImage = 0x9203;

// A JPEG made by cjpeg from a noisy picture of the given size.
test::Bytes make_jpeg(const test::TempDir& folder, int width, int height, int quality) {
    // A binary PPM with one byte per sample, three samples per pixel: 600 x 420 needs 756,000
    // bytes after the header.
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    // The fixed seed gives the same noise, and so the same picture, on each run; figures from
    // different runs then compare like with like.
    std::mt19937 random(7);
    for (int i = 0; i < width * height * 3; ++i)
        ppm.push_back(char(random() & 0xFF));
    if (!folder.write("frame.ppm", ppm)) return {};
    const std::string command = "cjpeg -quality " + std::to_string(quality) + " -outfile '" +
                                folder.file("frame.jpg") + "' '" + folder.file("frame.ppm") + "'";
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream in(folder.file("frame.jpg"), std::ios::binary);
    // A file that cannot be read gives empty bytes, the same result as the failures above, so the
    // caller has one check for all of them.
    return test::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The camera is declared before the body built on it, so the body is destroyed first. The device
// is a plain struct with no cleanup of its own here: tearDown must run before the rig goes out of
// scope, also after a setUp that failed.
struct Rig {
    test::FakeClock clock;
    test::TempDir folder;
    test::TestCamera camera;
    std::unique_ptr<test::NikonBody> body;
    mtpdevice_t device{};
    test::Bytes jpeg;

    bool setUp(int width, int height, int quality, size_t jpeg_at) {
        jpeg = make_jpeg(folder, width, height, quality);
        if (jpeg.empty()) return false;
        CameraContext options(true);
        SchemaContext schema(false);
        if (!schema.open(String(folder.file("catalogue.sqlite").c_str())) ||
            !schema.connection().execute(sqltext_schema())) {
            return false;
        }
        test::NikonBodyOptions body_options;
        body_options.model = "D850";
        // The body has to offer 0x9203, since bare_frame sends that operation itself.
        body_options.extra_operations = {0x9201, 0x9202, 0x9203};
        body = std::make_unique<test::NikonBody>(camera, body_options);
        body->addLiveView();
        const std::vector<u16> words = {0, 0, 640, 424, 640, 424, 320, 212, 60, 40, 320, 212};
        // jpeg_at is where the JPEG really starts in the reply. It is independent of the offset
        // ours_frame later puts in the device, which lets a benchmark make the two agree or
        // differ.
        body->queueLiveViewFrame(test::nikon_liveview_frame(8, jpeg_at, words, jpeg));
        mtp_device_init(device);
        const test::TestCallbacks cb = camera.callbacks();
        // The chain stops at the first failure, so live view is enabled only on a device that has
        // opened and connected.
        if (!mtp_device_open(device, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                             cb.engage_latch, cb.user) ||
            !mtp_device_connect(device) || !mtp_nikon_enable_liveview(device, true)) {
            return false;
        }
        mtp_device_reset_counters(device);
        return true;
    }

    // Works after a partly finished setUp too: only an open device is closed. The device goes
    // first, while the camera behind its callbacks still exists, and the contexts are closed after
    // it.
    void tearDown() {
        if (device.is_open) mtp_device_close(device);
        mtp_device_reset_counters(device);
        mtp_device_term(device);
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
    }
};

// Times one fetch and returns seconds, or -1 when no frame came out. Success is read from the
// frame count, which must rise by exactly one.
double ours_frame(Rig& rig, s32 held_offset) {
    // Set before each fetch, outside the timed part, so that every round starts from the same held
    // offset whatever the previous fetch left there. Without it a corrected offset could carry
    // over and later rounds would no longer measure the search.
    rig.device.nikon.lv_offset = held_offset;
    const u32 frames = rig.device.camera.liveview.num_frames;
    const auto start = std::chrono::steady_clock::now();
    mtp_nikon_get_liveview_image(rig.device);
    const double seconds = bench::seconds_since(start);
    rig.camera.clearTransactions();
    return rig.device.camera.liveview.num_frames == frames + 1 ? seconds : -1;
}

double bare_frame(Rig& rig, std::vector<u8>& copy) {
    MtpContext context;
    const auto start = std::chrono::steady_clock::now();
    if (!mtp_device_read(rig.device, context.buffer(), OP_GetLiveViewImage, mtpparams_t{})) return -1;
    const u64 size = mtpbuffer_payload_size(context.buffer());
    // The caller keeps the vector between rounds, so with frames of one size only the first round
    // pays for the allocation.
    copy.resize(size);
    std::memcpy(copy.data(), mtpbuffer_ptr(context.buffer()), size);
    const double seconds = bench::seconds_since(start);
    rig.camera.clearTransactions();
    return seconds;
}

// Times the header parse, the buffer sizing and the decode together; returns -1 if either library
// call fails.
double reference_decode(tjhandle handle, const test::Bytes& jpeg, std::vector<u8>& pixels) {
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    const auto start = std::chrono::steady_clock::now();
    if (tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colourspace) !=
        0)
        return -1;
    pixels.resize(size_t(width) * size_t(height) * 4);
    // Pitch 0 means tightly packed rows, which matches the four bytes per pixel reserved above:
    // 640 x 424 takes 1,085,440 bytes.
    if (tjDecompress2(handle, jpeg.data(), jpeg.size(), pixels.data(), width, 0, height, TJPF_RGBA, 0) != 0)
        return -1;
    return bench::seconds_since(start);
}

// Both callables return seconds, negative for a failure. A failed round does not end the loop; it
// marks the whole run as an error afterwards.
template <typename Ours, typename Reference>
void run_rounds(benchmark::State& state, Ours ours_fn, Reference reference_fn) {
    double ours_total = 0;
    double reference_total = 0;
    std::vector<double> ratios;
    bool all_ok = true;
    for (auto _ : state) {
        double ours = 0;
        double reference = 0;
        // The count of ratios so far picks the order: even runs ours first, odd the reference
        // first. This spreads warm-up and cache effects over both sides.
        if (ratios.size() % 2 == 0) {
            ours = ours_fn();
            reference = reference_fn();
        } else {
            reference = reference_fn();
            ours = ours_fn();
        }
        all_ok = all_ok && ours >= 0 && reference >= 0;
        ours_total += ours;
        reference_total += reference;
        if (reference > 0) ratios.push_back(ours / reference);
        // Only our side becomes the benchmark's reported time; a failed round's -1 is replaced by
        // 0.
        state.SetIterationTime(ours > 0 ? ours : 0);
    }
    if (!all_ok) state.SkipWithError("a frame was not published or a reference step failed");
    const double n = double(state.iterations());
    if (n > 0) {
        // Seconds summed over the rounds become mean microseconds: 0.06 s over 300 rounds gives
        // 200.
        state.counters["ours_us"] = ours_total / n * 1e6;
        state.counters["reference_us"] = reference_total / n * 1e6;
        state.counters["ratio"] = bench::median(ratios);
    }
    bench::report_load(state);
}

// Database warnings are not touched, only its info messages. Both benchmarks call this after
// context_init and before the rig is set up.
void quiet_logs() {
    log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning, LOGCATEGORY_Camera, false);
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_DB, false);
}

void BM_NikonLiveViewFrameHeldOffset(benchmark::State& state) {
    context_init();
    quiet_logs();
    {
        // The inner block destroys the rig before context_term runs.
        Rig rig;
        // About 300 KB of JPEG at the D850's offset.
        if (!rig.setUp(600, 420, 95, 384)) {
            state.SkipWithError("the Nikon test camera could not be set up (cjpeg needed)");
        } else {
            // The whole reply counts: the JPEG plus the 384 bytes in front of it.
            state.counters["frame_bytes"] = double(rig.jpeg.size() + 384);
            std::vector<u8> copy;
            run_rounds(
                state, [&] { return ours_frame(rig, 384); }, [&] { return bare_frame(rig, copy); });
        }
        rig.tearDown();
    }
    context_term();
}

// The JPEG starts at byte 200 but the held offset is 384, which points 184 bytes into the JPEG
// data, so the held offset cannot find its start.
void BM_NikonLiveViewFirstFrameSearch(benchmark::State& state) {
    context_init();
    quiet_logs();
    {
        Rig rig;
        // One decompressor serves all reference rounds, so creating it is not part of the timing.
        // It may be null, hence the check before it is destroyed.
        tjhandle handle = tjInitDecompress();
        if (!rig.setUp(640, 424, 85, 200) || !handle) {
            state.SkipWithError("the Nikon test camera could not be set up (cjpeg needed)");
        } else {
            std::vector<u8> pixels;
            run_rounds(
                state, [&] { return ours_frame(rig, 384); },
                [&] { return reference_decode(handle, rig.jpeg, pixels); });
        }
        if (handle) tjDestroy(handle);
        rig.tearDown();
    }
    context_term();
}

} // namespace

// Manual time makes the library use the seconds given to SetIterationTime, leaving out the
// reference side. The fixed 300 rounds split evenly into 150 with each side first.
BENCHMARK(BM_NikonLiveViewFrameHeldOffset)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_NikonLiveViewFrameHeldOffset,
                  {.counter = "ratio",
                   .reference = "the bare GetLiveViewImage round trip plus a memcpy of the frame",
                   .goal = "<= 1.2"});
BENCHMARK(BM_NikonLiveViewFirstFrameSearch)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_NikonLiveViewFirstFrameSearch,
                  {.counter = "ratio", .reference = "one tjDecompress2 of the same JPEG", .goal = "<= 1.5"});

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
