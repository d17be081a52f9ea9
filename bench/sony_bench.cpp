// The Sony Alpha driver against the test body, with references in the same run.
// BM_SonyPoll100Cameras: one Sony property poll of 100 idle Sony Alpha test cameras from one camera
// thread.
//  - Ours: mtp_sony_read_all_properties on every device: GetDevicePropValues of 150 unchanged
//    records read, every record parsed into its entry with the Sony rules, and the value texts of
//    each computed before and after.
//  - Reference: the same round trip, bare: GetDevicePropValues through mtp_device_read, to the same
//    cameras (100 round trips of the same bytes).
// The two sides alternate which runs first. Counters: "poll_us", "round_trips_us", "ratio" (median of
// the per-round ratios) and the machine load.
// BM_SonyLiveViewFrame: one 1024 x 680 live view frame behind a 24-byte header, the image's offset
// already found.
//  - Ours: mtp_sony_get_liveview_image: GetObject(0xFFFFC002), the geometry, the format check at the
//    held offset, the frame stored and counted.
//  - Reference: the bare GetObject round trip of the same bytes plus a copy of them.
// Counters "ours_ms", "ref_ms", "ratio" and the machine load.
// BM_UmcPoll100Cameras: one poll of 100 idle Sony UMC test cameras from one camera thread.
//  - Ours: mtp_umc_poll_events on every device: the event drain, GetAllExtDevicePropInfo of 120
//    unchanged records walked into their entries, the bulb and zoom state, the focus and shot checks.
//  - Reference: the same exchange, bare: GetAllExtDevicePropInfo through mtp_device_read to the same
//    cameras. Counters "poll_us", "round_trips_us", "ratio" and the machine load.

#include "test_cameras.h"
#include "test_photo.h"
#include "qm/image/image.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/sony/mtpsony.h"
#include "qm/mtp/sony/mtpumc.h"
#include "testcamera/sonybody.h"
#include "testcamera/umcbody.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace qm;

namespace {

constexpr int RECORDS = 150;
constexpr u16 OP_GetDevicePropValues = 0x9209;
constexpr u16 OP_GetObject = 0x1009;
constexpr u16 OP_GetAllExtDevicePropInfo = 0x96F6;
constexpr int UMC_RECORDS = 120;
constexpr u32 LIVEVIEW = 0xFFFFC002;

// Gives the body `count` records from code `first` on, with the drivers' kinds of values in turn:
// enumerations of 32 and 16 bits and ranges. Prop is the body's record type.
template <class Prop, class Body> void add_props(Body& body, u16 first, int count) {
    for (int r = 0; r < count; ++r) {
        Prop prop;
        prop.code = u16(first + r);
        if (r % 3 == 0) {
            prop.type = MTPDATATYPE_UINT32;
            prop.current = 0x0001000F;
            prop.values = {0x0001000F, 0x0001001E, 0x000F000A, 0x0064000A};
        } else if (r % 3 == 1) {
            prop.current = 2;
            prop.values = {1, 2, 3, 4, 5, 6, 7, 8};
        } else {
            prop.form = 1;
            prop.current = 5600;
            prop.min = 2500;
            prop.max = 9900;
            prop.step = 100;
        }
        body.setProp(prop);
    }
}

bool set_up(bench::CameraRig& rig) {
    return rig.setUp(
        [](int i, test::TestCamera& camera) {
            test::SonyBodyOptions body_options;
            body_options.serial = std::to_string(5000 + i);
            auto body = std::make_shared<test::SonyBody>(camera, body_options);
            // 150 records with the driver's kinds of values.
            add_props<test::SonyProp>(*body, 0xD300, RECORDS - 1);
            return body;
        },
        [](mtpdevice_t&) {});
}

bool poll_all(bench::CameraRig& rig, double& seconds) {
    return bench::time_devices(rig, seconds, [](mtpdevice_t& device) {
        mtp_sony_read_all_properties(device);
        return true;
    });
}

bool round_trips(bench::CameraRig& rig, double& seconds) {
    return bench::read_every_device(rig, seconds, OP_GetDevicePropValues);
}

void BM_SonyPoll100Cameras(benchmark::State& state) {
    bench::CameraRig rig;
    bench::run_camera_rounds(
        state, rig, set_up, "the Sony Alpha test cameras could not be opened and connected",
        [&](double& seconds) { return poll_all(rig, seconds); },
        [&](double& seconds) { return round_trips(rig, seconds); }, "a round trip failed", "poll_us",
        "round_trips_us");
}

// A camera-like 1024 x 680 JPEG from the image encoder; empty when it cannot be made.
test::Bytes make_frame_jpeg() {
    pixels_t pixels;
    if (!bench::make_test_photo(pixels, 1024, 680, 11)) return {};
    image_t image{};
    image_init(image);
    buffer_t out{};
    buffer_init(out);
    test::Bytes bytes;
    if (image_set(image, IMAGEFORMAT_JPEG, pixels) && image_encode(image, out)) {
        const u8* data = static_cast<const u8*>(buffer_ptr(out));
        bytes.assign(data, data + buffer_num_bytes(out));
    }
    buffer_term(out);
    image_term(image);
    pixels_term(pixels);
    return bytes;
}

struct LiveViewRig {
    test::FakeClock clock;
    test::TempDir folder;
    test::TestCamera camera;
    std::unique_ptr<test::SonyBody> body;
    mtpdevice_t device{};

    bool setUp() {
        const test::Bytes jpeg = make_frame_jpeg();
        if (jpeg.empty()) return false;
        CameraContext options(true);
        SchemaContext schema(false);
        if (!schema.open(String(folder.file("catalogue.sqlite").c_str())) ||
            !schema.connection().execute(sqltext_schema())) {
            return false;
        }
        body = std::make_unique<test::SonyBody>(camera);
        test::Bytes payload(24, 0);
        payload.insert(payload.end(), jpeg.begin(), jpeg.end());
        body->setLiveView(payload);
        mtp_device_init(device);
        const test::TestCallbacks cb = camera.callbacks();
        if (!mtp_device_open(device, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                             cb.engage_latch, cb.user) ||
            !mtp_device_connect(device) || !mtp_sony_enable_liveview(device, true)) {
            return false;
        }
        mtp_sony_get_liveview_image(device); // finds the offset once
        camera.clearTransactions();
        mtp_device_reset_counters(device);
        return device.sony.liveview_offset == 24 && device.camera.liveview.num_frames == 1;
    }

    void tearDown() {
        if (device.is_open) mtp_device_close(device);
        mtp_device_reset_counters(device);
        mtp_device_term(device);
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
    }
};

void BM_SonyLiveViewFrame(benchmark::State& state) {
    context_init();
    log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning, LOGCATEGORY_Camera, false);
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_DB, false);
    {
        LiveViewRig rig;
        if (!rig.setUp()) {
            state.SkipWithError("the Sony Alpha test camera could not show live view");
        } else {
            std::vector<u8> copy;
            bench::measure(
                state,
                [&] {
                    const u32 frames = rig.device.camera.liveview.num_frames;
                    mtp_sony_get_liveview_image(rig.device);
                    rig.camera.clearTransactions();
                    return rig.device.camera.liveview.num_frames == frames + 1;
                },
                [&] {
                    MtpContext context;
                    if (!mtp_device_read(rig.device, context.buffer(), OP_GetObject,
                                         mtpparams_t{1, {LIVEVIEW}}))
                        return false;
                    const u64 size = mtpbuffer_payload_size(context.buffer());
                    copy.resize(size);
                    std::memcpy(copy.data(), mtpbuffer_ptr(context.buffer()), size);
                    rig.camera.clearTransactions();
                    return size > 0;
                });
        }
        rig.tearDown();
    }
    context_term();
}

bool set_up_umc(bench::CameraRig& rig) {
    return rig.setUp(
        [](int i, test::TestCamera& camera) {
            test::UmcBodyOptions body_options;
            body_options.serial = std::to_string(3000 + i);
            auto body = std::make_shared<test::UmcBody>(camera, body_options);
            body->setProp({.code = 0xD6CB, .current = 2, .values = {1, 2, 0x8004}});
            body->setProp({.code = 0xD6EC, .getset = 0, .form = 0});
            body->setLens(40, 0.0);
            // With ShootingFileInfo, MovieRecordingState and the three above: 120 records of the
            // driver's kinds of values.
            add_props<test::UmcProp>(*body, 0xD700, UMC_RECORDS - 5);
            return body;
        },
        [](mtpdevice_t&) {});
}

bool umc_poll_all(bench::CameraRig& rig, double& seconds) {
    return bench::time_devices(rig, seconds, [](mtpdevice_t& device) {
        mtp_umc_poll_events(device);
        return true;
    });
}

bool umc_round_trips(bench::CameraRig& rig, double& seconds) {
    return bench::read_every_device(rig, seconds, OP_GetAllExtDevicePropInfo);
}

void BM_UmcPoll100Cameras(benchmark::State& state) {
    bench::CameraRig rig;
    bench::run_camera_rounds(
        state, rig, set_up_umc, "the Sony UMC test cameras could not be opened and connected",
        [&](double& seconds) { return umc_poll_all(rig, seconds); },
        [&](double& seconds) { return umc_round_trips(rig, seconds); }, "a round trip failed", "poll_us",
        "round_trips_us");
}

} // namespace

BENCHMARK(BM_UmcPoll100Cameras)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_UmcPoll100Cameras,
                  {.counter = "ratio",
                   .reference = "bare GetAllExtDevicePropInfo round trips to the same cameras",
                   .goal = "<= 2"});
BENCHMARK(BM_SonyLiveViewFrame)->Iterations(2000)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_SonyLiveViewFrame,
                  {.counter = "ratio",
                   .reference = "the bare GetObject round trip plus a copy of the frame",
                   .goal = "<= 1.2"});
BENCHMARK(BM_SonyPoll100Cameras)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_SonyPoll100Cameras,
                  {.counter = "ratio",
                   .reference = "100 bare GetDevicePropValues round trips of the same bytes",
                   .goal = "<= 2"});

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
