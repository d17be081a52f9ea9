#pragma once
// Shared by the benchmarks that drive 100 idle test cameras from one camera thread:
//  - CameraRig: the catalogue in a temporary folder, the test cameras (with their vendor bodies) and
//    the devices opened and connected to them; forget_calls clears what the cameras recorded;
//  - time_devices / read_every_device: one side of a round timed over every device of a rig, the
//    cameras' records cleared after it;
//  - run_camera_rounds: the body of such a benchmark, the logging quietened, the rig set up, rounds
//    of ours and the reference alternating and the rig taken down again.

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
#include <vector>

namespace qm::bench {

constexpr int TEST_CAMERAS = 100;

struct CameraRig {
    test::FakeClock clock;
    test::TempDir folder;
    std::vector<std::unique_ptr<test::TestCamera>> cameras;
    // The vendor bodies answering for the cameras (none for plain PTP cameras).
    std::vector<std::shared_ptr<void>> bodies;
    std::vector<std::unique_ptr<mtpdevice_t>> devices;

    // Makes TEST_CAMERAS cameras, each given to prepare(index, camera), which sets it up and returns
    // its body (or nullptr), then opens, connects and updates a device on each; connected(device)
    // runs before the device's counters are reset. False when a device could not be connected.
    template <class Prepare, class Connected> bool setUp(Prepare prepare, Connected connected) {
        CameraContext options(true);
        SchemaContext schema(false);
        if (!schema.open(String(folder.file("catalogue.sqlite").c_str())) ||
            !schema.connection().execute(sqltext_schema())) {
            return false;
        }
        for (int i = 0; i < TEST_CAMERAS; ++i) {
            auto camera = std::make_unique<test::TestCamera>();
            std::shared_ptr<void> body = prepare(i, *camera);
            auto device = std::make_unique<mtpdevice_t>();
            mtp_device_init(*device);
            const test::TestCallbacks cb = camera->callbacks();
            const bool ok = mtp_device_open(*device, cb.command, cb.read, cb.write, cb.has_event,
                                            cb.pop_event, cb.engage_latch, cb.user) &&
                            mtp_device_connect(*device);
            if (ok) {
                mtp_device_update(*device);
                connected(*device);
                mtp_device_reset_counters(*device);
            }
            cameras.push_back(std::move(camera));
            bodies.push_back(std::move(body));
            devices.push_back(std::move(device));
            if (!ok) return false;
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
        bodies.clear();
        cameras.clear();
        SchemaContext(false).close();
        CameraContext().close();
        MtpContext(false).close();
    }

    // The cameras forget the calls they recorded, so that neither side pays for the record growing.
    void forget_calls() {
        for (auto& camera : cameras)
            camera->clearTransactions();
    }
};

// Runs step(device) on every device of the rig in turn, timed into seconds; then the cameras forget
// the calls. False when a step returned false (the others still run).
template <class Step> bool time_devices(CameraRig& rig, double& seconds, Step step) {
    bool all = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto& device : rig.devices)
        all = step(*device) && all;
    seconds = seconds_since(start);
    rig.forget_calls();
    return all;
}

// The bare reference of a poll: one read of `operation` without parameters through mtp_device_read
// on every device, into the thread's scratch buffer, timed into seconds. False when a read failed.
inline bool read_every_device(CameraRig& rig, double& seconds, u16 operation) {
    MtpContext context;
    return time_devices(rig, seconds, [&](mtpdevice_t& device) {
        return mtp_device_read(device, context.buffer(), operation, mtpparams_t{});
    });
}

// Runs a benchmark over a rig: setup(rig) sets it up (false: the benchmark stops with
// setup_error); ours(seconds) and reference(seconds) are the two sides of a round, alternating as
// run_rounds does, and each returns false when its work failed (the benchmark then ends with
// failure_error). The counters ours_counter and reference_counter are the two sides' mean times in
// microseconds, "ratio" the median of the per-round ratios, beside the machine load.
template <class Setup, class Ours, class Reference>
void run_camera_rounds(benchmark::State& state, CameraRig& rig, Setup setup, const char* setup_error,
                       Ours ours, Reference reference, const char* failure_error, const char* ours_counter,
                       const char* reference_counter) {
    context_init();
    // The transaction lines are the same on both sides; keep them out of the terminal.
    log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning, LOGCATEGORY_Camera, false);
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_DB, false);
    if (!setup(rig)) {
        state.SkipWithError(setup_error);
        rig.tearDown();
        context_term();
        return;
    }
    const Rounds rounds = run_rounds(state, ours, reference);
    if (!rounds.all_ok) state.SkipWithError(failure_error);
    const double n = double(state.iterations());
    if (n > 0) {
        state.counters[ours_counter] = rounds.ours_total / n * 1e6;
        state.counters[reference_counter] = rounds.reference_total / n * 1e6;
        state.counters["ratio"] = rounds.ratio;
    }
    report_load(state);
    rig.tearDown();
    context_term();
}

} // namespace qm::bench
