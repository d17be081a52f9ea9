// Canon benchmarks, each against a reference in the same run:
//  - BM_CanonPoll100Cameras: one event poll of 100 idle Canon test cameras from one camera thread
//    (mtp_canon_poll_events: the transport's notifications drained, one GetEvent whose reply is the
//    terminating record alone, read into the device's event buffer and decoded) against the same 100
//    GetEvent round trips, bare, into the thread's scratch buffer.
//  - BM_CanonPhasedDownload25MiB: a 25 MiB transfer from the camera's memory read by the Canon
//    download hook in phased GetPartialObject chunks of 1 MiB into the thread's scratch buffer,
//    against one GetObject of the same bytes from the same test camera into the same buffer.
//  - BM_CanonLiveViewFrame: one live view fetch of a 300 KB frame (the status, the GetViewFinderData
//    read, the block walk and the published, counted frame) against the bare GetViewFinderData round
//    trip plus a memcpy of the reply.
// The two sides alternate which runs first. Counters: the two sides' mean times, "ratio" (median of
// the per-round ratios) and the machine load.

#include "test_cameras.h"
#include "qm/mtp/canon/mtpcanon.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpobject.h"
#include "support/childprocess.h"
#include "testcamera/canonbody.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace qm;

namespace {

constexpr u16 OP_GetEvent = 0x9116;

bool set_up(bench::CameraRig& rig) {
    return rig.setUp(
        [](int i, test::TestCamera& camera) {
            test::CanonBodyOptions body_options;
            body_options.serial = std::to_string(3000 + i);
            return std::make_shared<test::CanonBody>(camera, body_options);
        },
        // The settings the camera reports at connect are read; from then on it is idle.
        [](mtpdevice_t& device) { mtp_canon_poll_events(device); });
}

bool poll_all(bench::CameraRig& rig, double& seconds) {
    return bench::time_devices(rig, seconds, [](mtpdevice_t& device) {
        mtp_canon_poll_events(device);
        return true;
    });
}

bool round_trips(bench::CameraRig& rig, double& seconds) {
    return bench::read_every_device(rig, seconds, OP_GetEvent);
}

void BM_CanonPoll100Cameras(benchmark::State& state) {
    bench::CameraRig rig;
    bench::run_camera_rounds(
        state, rig, set_up, "the Canon test cameras could not be opened and connected",
        [&](double& seconds) { return poll_all(rig, seconds); },
        [&](double& seconds) { return round_trips(rig, seconds); }, "a round trip failed", "poll_us",
        "round_trips_us");
}

// ---- one camera: downloads and live view ----

constexpr u16 OP_GetObject = 0x1009;
constexpr u16 OP_GetViewFinderData = 0x9153;
constexpr u32 TRANSFER_HANDLE = 0xFFFF0001;
constexpr u32 TRANSFER_BYTES = 25 * 1048576;

// A JPEG made by cjpeg from a noisy picture of the given size; empty when cjpeg is missing.
test::Bytes make_jpeg(const test::TempDir& folder, int width, int height, int quality) {
    std::string ppm = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::mt19937 random(11);
    for (int i = 0; i < width * height * 3; ++i)
        ppm.push_back(char(random() & 0xFF));
    if (!folder.write("frame.ppm", ppm)) return {};
    const test::ChildResult made = test::run_child({"cjpeg", "-quality", std::to_string(quality), "-outfile",
                                                    folder.file("frame.jpg"), folder.file("frame.ppm")});
    if (made.status != 0) return {};
    std::ifstream in(folder.file("frame.jpg"), std::ios::binary);
    return test::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct SingleRig {
    test::FakeClock clock;
    test::TempDir folder;
    test::TestCamera camera;
    std::unique_ptr<test::CanonBody> body;
    mtpdevice_t device{};
    mtpobject_t* transfer = nullptr;
    test::Bytes jpeg;

    bool setUp(bool liveview) {
        CameraContext options(true);
        SchemaContext schema(false);
        if (!schema.open(String(folder.file("catalogue.sqlite").c_str())) ||
            !schema.connection().execute(sqltext_schema())) {
            return false;
        }
        body = std::make_unique<test::CanonBody>(camera, test::CanonBodyOptions{.liveview = liveview});
        if (liveview) body->setProperty(0xD1B0, 2);
        mtp_device_init(device);
        const test::TestCallbacks cb = camera.callbacks();
        return mtp_device_open(device, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                               cb.engage_latch, cb.user) &&
               (device.is_open || mtp_device_connect(device));
    }

    // A photo of 25 MiB in the camera's memory, as a transfer request announces it.
    bool addTransfer() {
        std::mt19937 random(5);
        test::Bytes bytes(TRANSFER_BYTES);
        for (u8& byte : bytes)
            byte = u8(random());
        test::TestObject object = test::test_object_bytes(std::move(bytes), "IMG_0001.JPG");
        object.handle = TRANSFER_HANDLE;
        if (camera.addObject(object) != TRANSFER_HANDLE) return false;
        transfer = mtpobject_new();
        if (!transfer) return false;
        mtpobject_info(*transfer).handle = TRANSFER_HANDLE;
        mtpobject_info(*transfer).num_bytes = TRANSFER_BYTES;
        transfer->in_memory = true;
        transfer->exists = true;
        return true;
    }

    // Live view on, with a reply of about 300 KB: the JPEG and every other block.
    bool addFrame() {
        jpeg = make_jpeg(folder, 600, 420, 95);
        if (jpeg.empty()) return false;
        test::Bytes reply = test::canon_lv_image(jpeg);
        for (const test::Bytes& block :
             {test::canon_lv_words(4, {1}), test::canon_lv_words(5, {40, 50}),
              test::canon_lv_words(8, {0, 0}), test::canon_lv_words(13, {100, 200, 300, 400}),
              test::canon_lv_words(14, {6000, 4000})})
            reply.insert(reply.end(), block.begin(), block.end());
        body->queueViewFinder(reply);
        return mtp_canon_enable_liveview(device, true) && device.camera.liveview.is_enabled;
    }

    void tearDown() {
        if (transfer) mtpobject_delete(transfer);
        transfer = nullptr;
        if (device.is_open) mtp_device_close(device);
        mtp_device_reset_counters(device);
        mtp_device_term(device);
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
    }
};

// Runs ours and the reference of one camera rig; `prepare` adds what they read.
template <class Prepare, class Ours, class Reference>
void run_single(benchmark::State& state, bool liveview, Prepare prepare, Ours ours, Reference reference,
                const char* ours_counter, const char* reference_counter) {
    context_init();
    log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning, LOGCATEGORY_Camera, false);
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_DB, false);
    {
        SingleRig rig;
        if (!rig.setUp(liveview) || !prepare(rig)) {
            state.SkipWithError("the Canon test camera could not be set up (cjpeg needed for live view)");
        } else {
            auto ours_side = [&](double& seconds) { return ours(rig, seconds); };
            auto reference_side = [&](double& seconds) { return reference(rig, seconds); };
            const bench::Rounds rounds = bench::run_rounds(state, ours_side, reference_side);
            if (!rounds.all_ok) state.SkipWithError("a transfer or a frame failed");
            const double n = double(state.iterations());
            if (n > 0) {
                state.counters[ours_counter] = rounds.ours_total / n * 1e6;
                state.counters[reference_counter] = rounds.reference_total / n * 1e6;
                state.counters["ratio"] = rounds.ratio;
            }
            bench::report_load(state);
        }
        rig.tearDown();
    }
    context_term();
}

void BM_CanonPhasedDownload25MiB(benchmark::State& state) {
    run_single(
        state, false, [](SingleRig& rig) { return rig.addTransfer(); },
        [](SingleRig& rig, double& seconds) {
            MtpContext context;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = mtp_canon_download_object(rig.device, *rig.transfer, context.buffer());
            seconds = bench::seconds_since(start);
            rig.camera.clearTransactions();
            return ok && mtpbuffer_payload_size(context.buffer()) == TRANSFER_BYTES;
        },
        [](SingleRig& rig, double& seconds) {
            MtpContext context;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = mtp_device_read(rig.device, context.buffer(), OP_GetObject,
                                            mtpparams_t{1, {TRANSFER_HANDLE}});
            seconds = bench::seconds_since(start);
            rig.camera.clearTransactions();
            return ok && mtpbuffer_payload_size(context.buffer()) == TRANSFER_BYTES;
        },
        "phased_us", "get_object_us");
}

void BM_CanonLiveViewFrame(benchmark::State& state) {
    std::vector<u8> copy;
    run_single(
        state, true, [](SingleRig& rig) { return rig.addFrame(); },
        [](SingleRig& rig, double& seconds) {
            const u32 frames = rig.device.camera.liveview.num_frames;
            const auto start = std::chrono::steady_clock::now();
            mtp_canon_get_liveview_image(rig.device);
            seconds = bench::seconds_since(start);
            rig.camera.clearTransactions();
            return rig.device.camera.liveview.num_frames == frames + 1;
        },
        [&copy](SingleRig& rig, double& seconds) {
            MtpContext context;
            const auto start = std::chrono::steady_clock::now();
            const bool ok = mtp_device_read(rig.device, context.buffer(), OP_GetViewFinderData,
                                            mtpparams_t{1, {0x00100000}});
            const u64 size = mtpbuffer_payload_size(context.buffer());
            copy.resize(size);
            if (ok && size > 0) std::memcpy(copy.data(), mtpbuffer_ptr(context.buffer()), size);
            seconds = bench::seconds_since(start);
            rig.camera.clearTransactions();
            return ok && size > 300000;
        },
        "frame_us", "round_trip_us");
}

} // namespace

BENCHMARK(BM_CanonPhasedDownload25MiB)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_CanonPhasedDownload25MiB,
                  {.counter = "ratio",
                   .reference = "one GetObject of the same 25 MiB from the same test camera",
                   .goal = "<= 1.2"});
BENCHMARK(BM_CanonLiveViewFrame)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_CanonLiveViewFrame,
                  {.counter = "ratio",
                   .reference = "the bare GetViewFinderData round trip plus a memcpy of the reply",
                   .goal = "<= 1.2"});
BENCHMARK(BM_CanonPoll100Cameras)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_CanonPoll100Cameras, {.counter = "ratio",
                                           .reference = "100 bare GetEvent round trips to the same cameras",
                                           .goal = "<= 1.3"});

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
