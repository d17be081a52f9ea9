// Starting a capture on 100 idle connected test cameras from one thread, the camera thread's share
// of a shoot-all: qm::mtp_device_capture (task, drive-mode check, the generic capture hook) next to
// 100 bare InitiateCapture commands sent through qm::mtp_device_command to the same cameras. The
// cameras are in "Single Frame", so the drive-mode check sends nothing, and their captures make no
// objects, so both sides leave the cameras as they found them. Each round times both sides, the
// order alternating; the captures are finished outside the timed part. Counters: the two sides per
// 100 cameras in microseconds, "ratio" (the median of the per-round ratios; goal: at most 1.2) and
// the machine load.

#include "test_cameras.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpdevice.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

using namespace qm;

namespace {

constexpr u16 OP_InitiateCapture = 0x100E;
constexpr u16 PROP_StillCaptureMode = 0x5013;

bool set_up(bench::CameraRig& rig) {
    return rig.setUp(
        [](int i, test::TestCamera& camera) {
            test::TestDeviceInfo info;
            info.manufacturer = "Generic";
            info.model = "PTP Camera";
            info.serial_number = std::to_string(2000 + i);
            camera.setDeviceInfo(info);
            camera.addStorage(test::TestStorageInfo{});
            camera.addProperty(test::test_prop_enum(0x5007, MTPDATATYPE_UINT16, 560, {280, 400, 560}));
            camera.addProperty(test::test_prop_enum(PROP_StillCaptureMode, MTPDATATYPE_UINT16, 1, {1, 2}));
            camera.addProperty(test::test_prop_range(0x5001, MTPDATATYPE_UINT8, 80, 0, 100, 1, 0));
            test::TestCapture nothing;
            nothing.complete_event = false;
            camera.setDefaultCapture(nothing);
            return std::shared_ptr<void>();
        },
        [](mtpdevice_t&) {});
}

// Starts a capture task on every camera; the captures are finished afterwards, untimed. False when
// a capture did not start.
bool capture_all(bench::CameraRig& rig, double& seconds) {
    const string_t name = QM_STATIC_STRING("shoot");
    bool all = true;
    const auto start = std::chrono::steady_clock::now();
    s32 task_id = 1;
    for (auto& device : rig.devices) {
        all = mtp_device_capture(*device, name, task_id++) && all;
    }
    seconds = bench::seconds_since(start);
    for (auto& device : rig.devices) {
        if (device->camera.capture.is_pending) {
            mtp_device_capture_finished(*device, true);
        }
        mtp_device_reset_counters(*device);
    }
    rig.forget_calls();
    return all;
}

// The same shutter commands, bare.
bool command_all(bench::CameraRig& rig, double& seconds) {
    mtpparams_t params{};
    params.count = 2;
    bool all = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto& device : rig.devices) {
        all = mtp_device_command(*device, OP_InitiateCapture, params) && all;
    }
    seconds = bench::seconds_since(start);
    rig.forget_calls();
    return all;
}

void BM_CaptureStart100Cameras(benchmark::State& state) {
    bench::CameraRig rig;
    bench::run_camera_rounds(
        state, rig, set_up, "the test cameras could not be opened and connected",
        [&](double& seconds) { return capture_all(rig, seconds); },
        [&](double& seconds) { return command_all(rig, seconds); }, "a camera refused a capture",
        "capture_us", "command_us");
}

} // namespace

BENCHMARK(BM_CaptureStart100Cameras)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_CaptureStart100Cameras,
                  {.counter = "ratio",
                   .reference = "100 bare InitiateCapture commands to the same cameras",
                   .goal = "<= 1.2"});

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
