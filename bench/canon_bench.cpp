// One event poll of 100 idle Canon test cameras from one camera thread.
//  - Ours: mtp_canon_poll_events on every device: the transport's notifications drained, one GetEvent
//    whose reply is the terminating record alone, read into the device's event buffer and decoded.
//  - Reference: the same round trip, bare: GetEvent through mtp_device_read into the thread's scratch
//    buffer, to the same cameras (100 round trips).
// The two sides alternate which runs first. Counters: "poll_us", "round_trips_us", "ratio" (median of
// the per-round ratios) and the machine load.

#include "bench_support.h"
#include "qm/camera/cameracontext.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/canon/mtpcanon.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"
#include "testcamera/canonbody.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace qm;

namespace {

constexpr int CAMERAS = 100;
constexpr u16 OP_GetEvent = 0x9116;

struct Rig {
    test::FakeClock clock;
    test::TempDir folder;
    std::vector<std::unique_ptr<test::TestCamera>> cameras;
    std::vector<std::unique_ptr<test::CanonBody>> bodies;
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
            test::CanonBodyOptions body_options;
            body_options.serial = std::to_string(3000 + i);
            auto body = std::make_unique<test::CanonBody>(*camera, body_options);
            auto device = std::make_unique<mtpdevice_t>();
            mtp_device_init(*device);
            const test::TestCallbacks cb = camera->callbacks();
            const bool ok = mtp_device_open(*device, cb.command, cb.read, cb.write, cb.has_event,
                                            cb.pop_event, cb.engage_latch, cb.user) &&
                            mtp_device_connect(*device);
            if (ok) {
                // The settings the camera reports at connect are read; from then on it is idle.
                mtp_device_update(*device);
                mtp_canon_poll_events(*device);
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
};

void forget_calls(Rig& rig) {
    for (auto& camera : rig.cameras)
        camera->clearTransactions();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double poll_all(Rig& rig) {
    const auto start = std::chrono::steady_clock::now();
    for (auto& device : rig.devices)
        mtp_canon_poll_events(*device);
    const double seconds = seconds_since(start);
    forget_calls(rig);
    return seconds;
}

bool round_trips(Rig& rig, double& seconds) {
    MtpContext context;
    bool all = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto& device : rig.devices) {
        all = mtp_device_read(*device, context.buffer(), OP_GetEvent, mtpparams_t{}) && all;
    }
    seconds = seconds_since(start);
    forget_calls(rig);
    return all;
}

void BM_CanonPoll100Cameras(benchmark::State& state) {
    context_init();
    log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning, LOGCATEGORY_Camera, false);
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_DB, false);
    Rig rig;
    if (!rig.setUp()) {
        state.SkipWithError("the Canon test cameras could not be opened and connected");
        rig.tearDown();
        context_term();
        return;
    }
    double ours_total = 0;
    double bare_total = 0;
    std::vector<double> ratios;
    bool all_ok = true;
    for (auto _ : state) {
        double ours = 0;
        double bare = 0;
        if (ratios.size() % 2 == 0) {
            ours = poll_all(rig);
            all_ok = round_trips(rig, bare) && all_ok;
        } else {
            all_ok = round_trips(rig, bare) && all_ok;
            ours = poll_all(rig);
        }
        ours_total += ours;
        bare_total += bare;
        if (bare > 0) ratios.push_back(ours / bare);
        state.SetIterationTime(ours);
    }
    if (!all_ok) state.SkipWithError("a round trip failed");
    const double n = double(state.iterations());
    if (n > 0) {
        state.counters["poll_us"] = ours_total / n * 1e6;
        state.counters["round_trips_us"] = bare_total / n * 1e6;
        state.counters["ratio"] = bench::median(ratios);
    }
    bench::report_load(state);
    rig.tearDown();
    context_term();
}

} // namespace

BENCHMARK(BM_CanonPoll100Cameras)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
