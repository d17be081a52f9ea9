// One event poll of 100 idle Canon test cameras from one camera thread.
//  - Ours: mtp_canon_poll_events on every device: the transport's notifications drained, one GetEvent
//    whose reply is the terminating record alone, read into the device's event buffer and decoded.
//  - Reference: the same round trip, bare: GetEvent through mtp_device_read into the thread's scratch
//    buffer, to the same cameras (100 round trips).
// The two sides alternate which runs first. Counters: "poll_us", "round_trips_us", "ratio" (median of
// the per-round ratios) and the machine load.

#include "test_cameras.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/canon/mtpcanon.h"
#include "testcamera/canonbody.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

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
    const auto start = std::chrono::steady_clock::now();
    for (auto& device : rig.devices)
        mtp_canon_poll_events(*device);
    seconds = bench::seconds_since(start);
    rig.forget_calls();
    return true;
}

bool round_trips(bench::CameraRig& rig, double& seconds) {
    MtpContext context;
    bool all = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto& device : rig.devices) {
        all = mtp_device_read(*device, context.buffer(), OP_GetEvent, mtpparams_t{}) && all;
    }
    seconds = bench::seconds_since(start);
    rig.forget_calls();
    return all;
}

void BM_CanonPoll100Cameras(benchmark::State& state) {
    bench::CameraRig rig;
    bench::run_camera_rounds(
        state, rig, set_up, "the Canon test cameras could not be opened and connected",
        [&](double& seconds) { return poll_all(rig, seconds); },
        [&](double& seconds) { return round_trips(rig, seconds); }, "a round trip failed", "poll_us",
        "round_trips_us");
}

} // namespace

BENCHMARK(BM_CanonPoll100Cameras)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
