// The Fujifilm driver against the test body, with a reference in the same run.
// BM_FujifilmPoll10Cameras: one poll of 10 idle connected Fujifilm test cameras from one camera
// thread (the first 10 of the rig's cameras).
//  - Ours: one update cycle of each device with its poll due: the Fujifilm poll (every bound
//    setting marked for a re-read, the event queue drained, GetNumObjects for a new photo) and the
//    re-read of the settings' properties with the Fujifilm description rules (the aperture list of
//    the lens, what can be written).
//  - Reference: the same operations with the same parameters, recorded from one such poll of each
//    camera, replayed bare through mtp_device_read and mtp_device_command_params to the same
//    cameras.
// The two sides alternate which runs first. Counters: "poll_us", "replay_us", "ratio" (median of
// the per-round ratios), "exchanges" (per poll of one camera) and the machine load.

#include "test_cameras.h"
#include "qm/mtp/fujifilm/mtpfujifilm.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "testcamera/fujifilmbody.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

using namespace qm;

namespace {

constexpr int POLLED = 10;

struct Exchange {
    test::TestDirection kind = test::TestDirection::None;
    u16 code = 0;
    mtpparams_t params{};
};

// What one poll of each camera sent, in order.
std::vector<std::vector<Exchange>> g_recorded;

void poll(mtpdevice_t& device) {
    timer_stop(device.poll_timer);
    mtp_device_update(device);
    mtp_device_reset_counters(device);
}

bool set_up(bench::CameraRig& rig) {
    const bool ok = rig.setUp(
        [](int i, test::TestCamera& camera) {
            test::FujifilmBodyOptions options;
            char serial[16];
            std::snprintf(serial, sizeof serial, "FF%05d", 10000 + i);
            options.serial = serial;
            return std::make_shared<test::FujifilmBody>(camera, options);
        },
        [](mtpdevice_t&) {});
    if (!ok) return false;
    g_recorded.assign(POLLED, {});
    for (int i = 0; i < POLLED; ++i) {
        poll(*rig.devices[i]); // settles what the first cycles still read
        rig.cameras[i]->clearTransactions();
        poll(*rig.devices[i]);
        for (const test::TestTransaction& t : rig.cameras[i]->transactions()) {
            if (t.kind == test::TestDirection::DataOut) return false; // an idle poll writes nothing
            Exchange exchange{t.kind, t.code, {}};
            for (const u32 value : t.params)
                exchange.params.values[exchange.params.count++] = value;
            g_recorded[i].push_back(exchange);
        }
    }
    rig.forget_calls();
    return !g_recorded[0].empty();
}

bool poll_all(bench::CameraRig& rig, double& seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < POLLED; ++i) {
        mtpdevice_t& device = *rig.devices[i];
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }
    seconds = bench::seconds_since(start);
    for (int i = 0; i < POLLED; ++i)
        mtp_device_reset_counters(*rig.devices[i]);
    rig.forget_calls();
    return true;
}

bool replay_all(bench::CameraRig& rig, double& seconds) {
    MtpContext context;
    bool all = true;
    mtpparams_t response{};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < POLLED; ++i) {
        mtpdevice_t& device = *rig.devices[i];
        for (const Exchange& exchange : g_recorded[i]) {
            all = (exchange.kind == test::TestDirection::DataIn
                       ? mtp_device_read(device, context.buffer(), exchange.code, exchange.params)
                       : mtp_device_command_params(device, exchange.code, exchange.params, response)) &&
                  all;
        }
    }
    seconds = bench::seconds_since(start);
    rig.forget_calls();
    return all;
}

void BM_FujifilmPoll10Cameras(benchmark::State& state) {
    bench::CameraRig rig;
    bench::run_camera_rounds(
        state, rig, set_up, "the Fujifilm test cameras could not be opened, connected and recorded",
        [&](double& seconds) { return poll_all(rig, seconds); },
        [&](double& seconds) { return replay_all(rig, seconds); }, "a replayed exchange failed", "poll_us",
        "replay_us");
    if (!g_recorded.empty()) state.counters["exchanges"] = double(g_recorded[0].size());
}

} // namespace

BENCHMARK(BM_FujifilmPoll10Cameras)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_FujifilmPoll10Cameras,
                  {.counter = "ratio",
                   .reference = "the same operations and parameters replayed bare on the same cameras",
                   .goal = "<= 1.3"});

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
