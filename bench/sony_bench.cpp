// One Sony property poll of 100 idle Sony Alpha test cameras from one camera thread.
//  - Ours: mtp_sony_read_all_properties on every device: GetDevicePropValues of 150 unchanged
//    records read, every record parsed into its entry with the Sony rules, and the value texts of
//    each computed before and after.
//  - Reference: the same round trip, bare: GetDevicePropValues through mtp_device_read, to the same
//    cameras (100 round trips of the same bytes).
// The two sides alternate which runs first. Counters: "poll_us", "round_trips_us", "ratio" (median of
// the per-round ratios) and the machine load.

#include "bench_support.h"
#include "qm/camera/cameracontext.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/sony/mtpsony.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"
#include "testcamera/sonybody.h"
#include "testcamera/testcamera.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace qm;

namespace {

constexpr int CAMERAS = 100;
constexpr int RECORDS = 150;
constexpr u16 OP_GetDevicePropValues = 0x9209;

struct Rig {
    test::FakeClock clock;
    test::TempDir folder;
    std::vector<std::unique_ptr<test::TestCamera>> cameras;
    std::vector<std::unique_ptr<test::SonyBody>> bodies;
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
            test::SonyBodyOptions body_options;
            body_options.serial = std::to_string(5000 + i);
            auto body = std::make_unique<test::SonyBody>(*camera, body_options);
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
            auto device = std::make_unique<mtpdevice_t>();
            mtp_device_init(*device);
            const test::TestCallbacks cb = camera->callbacks();
            const bool ok = mtp_device_open(*device, cb.command, cb.read, cb.write, cb.has_event,
                                            cb.pop_event, cb.engage_latch, cb.user) &&
                            mtp_device_connect(*device);
            if (ok) {
                mtp_device_update(*device);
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
        mtp_sony_read_all_properties(*device);
    const double seconds = seconds_since(start);
    forget_calls(rig);
    return seconds;
}

bool round_trips(Rig& rig, double& seconds) {
    MtpContext context;
    bool all = true;
    const auto start = std::chrono::steady_clock::now();
    for (auto& device : rig.devices) {
        all = mtp_device_read(*device, context.buffer(), OP_GetDevicePropValues, mtpparams_t{}) && all;
    }
    seconds = seconds_since(start);
    forget_calls(rig);
    return all;
}

void BM_SonyPoll100Cameras(benchmark::State& state) {
    context_init();
    log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning, LOGCATEGORY_Camera, false);
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_DB, false);
    Rig rig;
    if (!rig.setUp()) {
        state.SkipWithError("the Sony Alpha test cameras could not be opened and connected");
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

BENCHMARK(BM_SonyPoll100Cameras)->UseManualTime()->Iterations(300)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
