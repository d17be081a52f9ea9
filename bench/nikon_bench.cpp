// One event poll of 100 idle Nikon test cameras from one camera thread.
//  - Ours: mtp_nikon_poll_events on every device: the transport's notifications drained, DeviceReady
//    through the transport's own command call, an empty GetEvent read and parsed.
//  - Reference: the same two round trips, bare: DeviceReady through the transport's command call
//    and GetEvent through mtp_device_read, to the same cameras (200 round trips).
// The two sides alternate which runs first. Counters: "poll_us", "round_trips_us", "ratio" (median of
// the per-round ratios) and the machine load.

#include "test_cameras.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/nikon/mtpnikon.h"
#include "testcamera/nikonbody.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace qm;

namespace {

constexpr u16 OP_DeviceReady = 0x90C8;
constexpr u16 OP_GetEvent = 0x90C7;

bool set_up(bench::CameraRig& rig) {
    return rig.setUp(
        [](int i, test::TestCamera& camera) {
            test::NikonBodyOptions body_options;
            body_options.serial = std::to_string(3000 + i);
            return std::make_shared<test::NikonBody>(camera, body_options);
        },
        [](mtpdevice_t&) {});
}

bool poll_all(bench::CameraRig& rig, double& seconds) {
    return bench::time_devices(rig, seconds, [](mtpdevice_t& device) {
        mtp_nikon_poll_events(device);
        return true;
    });
}

bool round_trips(bench::CameraRig& rig, double& seconds) {
    MtpContext context;
    return bench::time_devices(rig, seconds, [&](mtpdevice_t& device) {
        mtpparams_t response{};
        u32 transaction_id = 0;
        const bool ready = device.command_fn(MtpProtocol(device.protocol), OP_DeviceReady, mtpparams_t{},
                                             response, transaction_id, device.user_data) == 0x2001;
        return mtp_device_read(device, context.buffer(), OP_GetEvent, mtpparams_t{}) && ready;
    });
}

void BM_NikonPoll100Cameras(benchmark::State& state) {
    bench::CameraRig rig;
    bench::run_camera_rounds(
        state, rig, set_up, "the Nikon test cameras could not be opened and connected",
        [&](double& seconds) { return poll_all(rig, seconds); },
        [&](double& seconds) { return round_trips(rig, seconds); }, "a round trip failed", "poll_us",
        "round_trips_us");
}

} // namespace

BENCHMARK(BM_NikonPoll100Cameras)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_NikonPoll100Cameras,
                  {.counter = "ratio",
                   .reference = "200 bare round trips (DeviceReady, GetEvent) to the same cameras",
                   .goal = "<= 2"});

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
