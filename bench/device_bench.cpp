// One update cycle of 100 idle connected cameras on one camera thread, next to the same number of
// bare PTP round trips to the same test cameras (GetDevicePropValue through the transport operation
// itself). Counter "cycle_vs_round_trips": the cycle's time divided by the round trips' time.
// A second run stops every poll timer first, so that each camera polls and refreshes its settings:
// its reference is as many bare round trips as that cycle sent.

#include "qm/camera/cameracontext.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/mtp/mtpbuffer.h"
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
            info.serial_number = std::to_string(1000 + i);
            camera->setDeviceInfo(info);
            camera->addStorage(test::TestStorageInfo{});
            camera->addProperty(test::test_prop_enum(0x5007, MTPDATATYPE_UINT16, 560, {280, 400, 560}));
            camera->addProperty(test::test_prop_enum(0x500D, MTPDATATYPE_UINT32, 40, {40, 4000, 25000}));
            camera->addProperty(test::test_prop_range(0x5001, MTPDATATYPE_UINT8, 80, 0, 100, 1, 0));
            auto device = std::make_unique<mtpdevice_t>();
            mtp_device_init(*device);
            const test::TestCallbacks cb = camera->callbacks();
            if (!mtp_device_open(*device, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                 cb.engage_latch, cb.user) ||
                !mtp_device_connect(*device)) {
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

    // Transactions the cameras have recorded so far.
    size_t transactions() const {
        size_t n = 0;
        for (const auto& camera : cameras) {
            n += camera->transactions().size();
        }
        return n;
    }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `round_trips` bare reads of FNumber's value, spread over the cameras.
double bare_round_trips(Rig& rig, size_t round_trips) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    mtpparams_t params{};
    params.count = 1;
    params.values[0] = 0x5007;
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < round_trips; ++i) {
        test::TestCamera& camera = *rig.cameras[i % rig.cameras.size()];
        mtpparams_t response{};
        u32 transaction_id = 0;
        benchmark::DoNotOptimize(test::testcamera_read(MTPPROTOCOL_Standard, 0x1015, params, response,
                                                       transaction_id, buffer, &camera));
    }
    return seconds_since(start);
}

void run(benchmark::State& state, bool poll) {
    context_init();
    log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning, LOGCATEGORY_Camera, false);
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_DB, false);
    Rig rig;
    if (!rig.setUp()) {
        state.SkipWithError("the test cameras could not be opened and connected");
        rig.tearDown();
        context_term();
        return;
    }
    double cycle_total = 0;
    double bare_total = 0;
    size_t sent_total = 0;
    for (auto _ : state) {
        for (auto& camera : rig.cameras) {
            camera->clearTransactions();
        }
        if (poll) {
            for (auto& device : rig.devices) {
                timer_stop(device->poll_timer);
            }
        }
        const auto start = std::chrono::steady_clock::now();
        for (auto& device : rig.devices) {
            benchmark::DoNotOptimize(mtp_device_update(*device));
        }
        const double cycle = seconds_since(start);
        for (auto& device : rig.devices) {
            mtp_device_reset_counters(*device);
        }
        const size_t sent = rig.transactions();
        const double bare = bare_round_trips(rig, sent > 0 ? sent : rig.devices.size());
        cycle_total += cycle;
        bare_total += bare;
        sent_total += sent;
        state.SetIterationTime(cycle);
    }
    const double n = double(state.iterations());
    if (n > 0 && bare_total > 0) {
        state.counters["cycle_us"] = cycle_total / n * 1e6;
        state.counters["round_trips_us"] = bare_total / n * 1e6;
        state.counters["transactions_per_cycle"] = double(sent_total) / n;
        state.counters["cycle_vs_round_trips"] = cycle_total / bare_total;
    }
    rig.tearDown();
    context_term();
}

void BM_UpdateCycleIdle(benchmark::State& state) {
    run(state, false);
}

void BM_UpdateCyclePolled(benchmark::State& state) {
    run(state, true);
}

} // namespace

BENCHMARK(BM_UpdateCycleIdle)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UpdateCyclePolled)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
