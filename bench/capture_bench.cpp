// Starting a capture on 100 idle connected test cameras from one thread, the camera thread's share
// of a shoot-all: qm::mtp_device_capture (task, drive-mode check, the generic capture hook) next to
// 100 bare InitiateCapture commands sent through qm::mtp_device_command to the same cameras. The
// cameras are in "Single Frame", so the drive-mode check sends nothing, and their captures make no
// objects, so both sides leave the cameras as they found them. Each round times both sides, the
// order alternating; the captures are finished outside the timed part. Counters: the two sides per
// 100 cameras in microseconds, "ratio" (the median of the per-round ratios; goal: at most 1.2) and
// the machine load.

#include "bench_support.h"
#include "qm/camera/cameracontext.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace qm;

namespace {

constexpr int CAMERAS = 100;
constexpr u16 OP_InitiateCapture = 0x100E;
constexpr u16 PROP_StillCaptureMode = 0x5013;

struct Rig {
    test::FakeClock clock;
    test::TempDir folder;
    std::vector<std::unique_ptr<test::TestCamera>> cameras;
    std::vector<std::unique_ptr<mtpdevice_t>> devices;

    bool setUp() {
        CameraContext options(true);
        SchemaContext schema(false);
        if (!schema.open(String(folder.file("catalogue.sqlite").c_str())) ||
            !schema.connection().execute(sqltext_schema())) {
            return false;
        }
        for (int i = 0; i < CAMERAS; ++i) {
            auto camera = std::make_unique<test::TestCamera>();
            test::TestDeviceInfo info;
            info.manufacturer = "Generic";
            info.model = "PTP Camera";
            info.serial_number = std::to_string(2000 + i);
            camera->setDeviceInfo(info);
            camera->addStorage(test::TestStorageInfo{});
            camera->addProperty(test::test_prop_enum(0x5007, MTPDATATYPE_UINT16, 560, {280, 400, 560}));
            camera->addProperty(test::test_prop_enum(PROP_StillCaptureMode, MTPDATATYPE_UINT16, 1, {1, 2}));
            camera->addProperty(test::test_prop_range(0x5001, MTPDATATYPE_UINT8, 80, 0, 100, 1, 0));
            test::TestCapture nothing;
            nothing.complete_event = false;
            camera->setDefaultCapture(nothing);
            auto device = std::make_unique<mtpdevice_t>();
            mtp_device_init(*device);
            const test::TestCallbacks cb = camera->callbacks();
            if (!mtp_device_open(*device, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                 cb.engage_latch, cb.user) ||
                !mtp_device_connect(*device)) {
                mtp_device_reset_counters(*device);
                mtp_device_term(*device);
                return false;
            }
            mtp_device_update(*device);
            mtp_device_reset_counters(*device);
            cameras.push_back(std::move(camera));
            devices.push_back(std::move(device));
        }
        return true;
    }

    void tearDown() {
        for (auto& device : devices) {
            mtp_device_close(*device);
            mtp_device_reset_counters(*device);
            mtp_device_term(*device);
        }
        devices.clear();
        cameras.clear();
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
    }
};

// The cameras forget the calls they recorded, so that neither side pays for the record growing.
void forget_calls(Rig& rig) {
    for (auto& camera : rig.cameras) {
        camera->clearTransactions();
    }
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Starts a capture task on every camera; the captures are finished afterwards, untimed. False when
// a capture did not start.
bool capture_all(Rig& rig, double& seconds) {
    const string_t name = QM_STATIC_STRING("shoot");
    bool all = true;
    const auto start = std::chrono::steady_clock::now();
    s32 task_id = 1;
    for (auto& device : rig.devices) {
        all = mtp_device_capture(*device, name, task_id++) && all;
    }
    seconds = seconds_since(start);
    for (auto& device : rig.devices) {
        if (device->camera.capture.is_pending) {
            mtp_device_capture_finished(*device, true);
        }
        mtp_device_reset_counters(*device);
    }
    forget_calls(rig);
    return all;
}

// The same shutter commands, bare.
bool command_all(Rig& rig, double& seconds) {
    mtpparams_t params{};
    params.count = 2;
    bool all = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto& device : rig.devices) {
        all = mtp_device_command(*device, OP_InitiateCapture, params) && all;
    }
    seconds = seconds_since(start);
    forget_calls(rig);
    return all;
}

void BM_CaptureStart100Cameras(benchmark::State& state) {
    context_init();
    // The transaction lines are the same on both sides; keep them out of the terminal.
    log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning, LOGCATEGORY_Camera, false);
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_DB, false);
    Rig rig;
    if (!rig.setUp()) {
        state.SkipWithError("the test cameras could not be opened and connected");
        rig.tearDown();
        context_term();
        return;
    }
    double ours_total = 0;
    double bare_total = 0;
    std::vector<double> ratios;
    bool round_ok = true;
    for (auto _ : state) {
        double ours = 0;
        double bare = 0;
        if (ratios.size() % 2 == 0) {
            round_ok = capture_all(rig, ours) && command_all(rig, bare) && round_ok;
        } else {
            round_ok = command_all(rig, bare) && capture_all(rig, ours) && round_ok;
        }
        ours_total += ours;
        bare_total += bare;
        if (bare > 0) ratios.push_back(ours / bare);
        state.SetIterationTime(ours);
    }
    if (!round_ok) {
        state.SkipWithError("a camera refused a capture");
    }
    const double n = double(state.iterations());
    if (n > 0) {
        state.counters["capture_us"] = ours_total / n * 1e6;
        state.counters["command_us"] = bare_total / n * 1e6;
        state.counters["ratio"] = bench::median(ratios);
    }
    bench::report_load(state);
    rig.tearDown();
    context_term();
}

} // namespace

BENCHMARK(BM_CaptureStart100Cameras)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
