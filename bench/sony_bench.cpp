// One Sony property poll of 100 idle Sony Alpha test cameras from one camera thread.
//  - Ours: mtp_sony_read_all_properties on every device: GetDevicePropValues of 150 unchanged
//    records read, every record parsed into its entry with the Sony rules, and the value texts of
//    each computed before and after.
//  - Reference: the same round trip, bare: GetDevicePropValues through mtp_device_read, to the same
//    cameras (100 round trips of the same bytes).
// The two sides alternate which runs first. Counters: "poll_us", "round_trips_us", "ratio" (median of
// the per-round ratios) and the machine load.

#include "test_cameras.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/sony/mtpsony.h"
#include "testcamera/sonybody.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

using namespace qm;

namespace {

constexpr int RECORDS = 150;
constexpr u16 OP_GetDevicePropValues = 0x9209;

bool set_up(bench::CameraRig& rig) {
    return rig.setUp(
        [](int i, test::TestCamera& camera) {
            test::SonyBodyOptions body_options;
            body_options.serial = std::to_string(5000 + i);
            auto body = std::make_shared<test::SonyBody>(camera, body_options);
            // 150 records with the driver's kinds of values: enumerations of 16 and 32 bits, ranges.
            for (int r = 0; r + 1 < RECORDS; ++r) {
                test::SonyProp prop;
                prop.code = u16(0xD300 + r);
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
                body->setProp(prop);
            }
            return body;
        },
        [](mtpdevice_t&) {});
}

bool poll_all(bench::CameraRig& rig, double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (auto& device : rig.devices)
        mtp_sony_read_all_properties(*device);
    seconds = bench::seconds_since(start);
    rig.forget_calls();
    return true;
}

bool round_trips(bench::CameraRig& rig, double& seconds) {
    MtpContext context;
    bool all = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto& device : rig.devices) {
        all = mtp_device_read(*device, context.buffer(), OP_GetDevicePropValues, mtpparams_t{}) && all;
    }
    seconds = bench::seconds_since(start);
    rig.forget_calls();
    return all;
}

void BM_SonyPoll100Cameras(benchmark::State& state) {
    bench::CameraRig rig;
    bench::run_camera_rounds(
        state, rig, set_up, "the Sony Alpha test cameras could not be opened and connected",
        [&](double& seconds) { return poll_all(rig, seconds); },
        [&](double& seconds) { return round_trips(rig, seconds); }, "a round trip failed", "poll_us",
        "round_trips_us");
}

} // namespace

BENCHMARK(BM_SonyPoll100Cameras)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
