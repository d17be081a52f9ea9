// One update cycle of 100 connected cameras on one camera thread.
//  - UpdateCycleIdle: every camera is idle and its poll timer running, so a cycle sends nothing; the
//    cycle is reported in microseconds ("cycle_us"). A ratio to round trips would mean nothing.
//  - UpdateCyclePolled: every poll timer is stopped first, so each camera polls and refreshes its
//    settings. The reference replays the very transactions that cycle sent (the same operation
//    codes, parameters and data, to the same test cameras) as bare transport calls; the two sides
//    alternate which runs first (the reference of an odd round replays the previous round's
//    transactions, which are the same). Counter "cycle_vs_round_trips": the cycle's time divided
//    by the replay's.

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

#include "bench_support.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace qm;

namespace {

constexpr int CAMERAS = 100;

// A set of cameras and the devices connected to them, where devices[i] talks to cameras[i]. A
// device is opened with callbacks and a user pointer taken from its camera, so a camera must
// outlive its device and keep its address; the unique_ptrs keep both objects in place while the
// vectors grow.
struct Rig {
    test::FakeClock clock;
    test::TempDir folder;
    std::vector<std::unique_ptr<test::TestCamera>> cameras;
    std::vector<std::unique_ptr<mtpdevice_t>> devices;

    // Stops at the first failure and leaves what was built so far in the vectors. The caller then
    // has to run tearDown, as start() does.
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
            // Gives the cameras distinct serial numbers, 1000 to 1099, since maker and model are
            // the same for all.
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
                // This device is not in the vector yet, so tearDown would not reach it; it has to
                // be terminated here.
                mtp_device_term(*device);
                return false;
            }
            // One untimed update follows the connection, so the work of a device's first update
            // stays out of the measured cycles.
            mtp_device_update(*device);
            mtp_device_reset_counters(*device);
            cameras.push_back(std::move(camera));
            devices.push_back(std::move(device));
        }
        return true;
    }

    void tearDown() {
        // Devices are closed and terminated while their cameras still exist, because closing may
        // still go through the callbacks. The loop also copes with a setup that failed early, when
        // the vector holds fewer devices or none.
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

// The transactions one cycle sent, camera by camera.
using Recorded = std::vector<std::vector<test::TestTransaction>>;

// Moves the record out of the cameras: each list is copied, then cleared, so the next call returns
// just what was sent since this one. The position in the result is the camera's index, which
// replay() relies on.
Recorded take_transactions(Rig& rig) {
    Recorded recorded;
    for (auto& camera : rig.cameras) {
        recorded.push_back(camera->transactions());
        camera->clearTransactions();
    }
    return recorded;
}

size_t count_transactions(const Recorded& recorded) {
    size_t n = 0;
    for (const auto& list : recorded)
        n += list.size();
    return n;
}

// Replays the recorded transactions as bare transport calls to the same cameras; the seconds taken.
double replay(Rig& rig, const Recorded& recorded, mtpbuffer_t& buffer) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t c = 0; c < recorded.size(); ++c) {
        // List c goes back to the camera it was recorded from, since object handles and properties
        // belong to that camera.
        test::TestCamera& camera = *rig.cameras[c];
        for (const test::TestTransaction& tx : recorded[c]) {
            mtpparams_t params{};
            // At most 8 parameters are copied: a transaction with 3 gets count 3, one with 10
            // would get count 8. The values beyond the count stay zero from the initializer.
            params.count = u32(std::min<size_t>(tx.params.size(), 8));
            for (u32 i = 0; i < params.count; ++i)
                params.values[i] = tx.params[i];
            mtpparams_t response{};
            u32 transaction_id = 0;
            const MtpProtocol protocol = MtpProtocol(tx.protocol);
            // The direction of the data picks the transport call: reading into the buffer, writing
            // from it, or a command without a data phase.
            switch (tx.kind) {
            case test::TestDirection::DataIn:
                benchmark::DoNotOptimize(test::testcamera_read(protocol, tx.code, params, response,
                                                               transaction_id, buffer, &camera));
                break;
            case test::TestDirection::DataOut: {
                // The buffer is shared by all transactions, so it is emptied first; otherwise
                // bytes of an earlier one would be sent along. A transaction with no data is then
                // written with the empty buffer.
                mtpbuffer_reset(buffer);
                u8* out = nullptr;
                // Appending takes two steps: the lock hands out room for the bytes, the unlock
                // states how many were filled in. This copy falls inside the timed span.
                if (!tx.data_out.empty() && mtpbuffer_lock_append(buffer, tx.data_out.size(), &out)) {
                    std::memcpy(out, tx.data_out.data(), tx.data_out.size());
                    mtpbuffer_unlock_append(buffer, tx.data_out.size());
                }
                benchmark::DoNotOptimize(test::testcamera_write(protocol, tx.code, params, response,
                                                                transaction_id, buffer, &camera));
                break;
            }
            default:
                benchmark::DoNotOptimize(
                    test::testcamera_command(protocol, tx.code, params, response, transaction_id, &camera));
                break;
            }
        }
    }
    const double seconds = bench::seconds_since(start);
    // The replay talks to the same cameras as the devices do. Clearing their lists keeps its calls
    // from turning up in the next take_transactions(), where they would be replayed again and the
    // lists would grow from round to round.
    for (auto& camera : rig.cameras)
        camera->clearTransactions();
    return seconds;
}

// One cycle over every device; the seconds taken. With `poll` every poll timer is stopped first.
double cycle(Rig& rig, bool poll) {
    // The timers are stopped before the clock starts, so the cost of stopping them is not part of
    // the cycle.
    if (poll) {
        for (auto& device : rig.devices)
            timer_stop(device->poll_timer);
    }
    const auto start = std::chrono::steady_clock::now();
    for (auto& device : rig.devices)
        benchmark::DoNotOptimize(mtp_device_update(*device));
    // The time is taken before the counters are reset, which is housekeeping between cycles.
    const double seconds = bench::seconds_since(start);
    for (auto& device : rig.devices)
        mtp_device_reset_counters(*device);
    return seconds;
}

// Brings up the core runtime, then the rig. On success the caller owes a call to finish(); on
// false everything has been undone and the benchmark marked as skipped, so the caller must return
// at once without it.
bool start(benchmark::State& state, Rig& rig) {
    context_init();
    // Switches these log levels off, so that writing log lines does not weigh on the timings.
    log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning, LOGCATEGORY_Camera, false);
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_DB, false);
    if (rig.setUp()) return true;
    state.SkipWithError("the test cameras could not be opened and connected");
    rig.tearDown();
    context_term();
    return false;
}

void finish(Rig& rig) {
    // The rig object itself lives until the benchmark function returns, after the runtime has
    // ended. Its devices and cameras must therefore be released here, before context_term.
    rig.tearDown();
    context_term();
}

void BM_UpdateCycleIdle(benchmark::State& state) {
    Rig rig;
    if (!start(state, rig)) return;
    double cycle_total = 0;
    size_t sent_total = 0;
    for (auto _ : state) {
        const double seconds = cycle(rig, false);
        sent_total += count_transactions(take_transactions(rig));
        cycle_total += seconds;
        // The benchmark is registered with manual time, so just these seconds are reported;
        // collecting the transactions is left out.
        state.SetIterationTime(seconds);
    }
    const double n = double(state.iterations());
    if (n > 0) {
        // Seconds to microseconds per cycle: 200 cycles taking 0.01 s in total give 50.
        state.counters["cycle_us"] = cycle_total / n * 1e6;
        state.counters["transactions_per_cycle"] = double(sent_total) / n;
    }
    qm::bench::report_load(state);
    finish(rig);
}

void BM_UpdateCyclePolled(benchmark::State& state) {
    Rig rig;
    if (!start(state, rig)) return;
    MtpContext context;
    // One buffer, borrowed from the MTP context, serves all replays, so allocating a buffer object
    // per transaction does not burden the reference.
    mtpbuffer_t& buffer = context.buffer();
    // One cycle first, so that an odd round's reference has the transactions to replay.
    cycle(rig, true);
    // Also empties the cameras' lists of everything sent while connecting, so the first measured
    // round records its own cycle alone.
    Recorded last = take_transactions(rig);
    double cycle_total = 0, replay_total = 0;
    size_t sent_total = 0;
    bool cycle_first = true;
    for (auto _ : state) {
        double seconds = 0, reference = 0;
        // In both branches the transactions are taken straight after the cycle. Taking them after
        // the replay would find nothing, as replay() ends by clearing the lists.
        if (cycle_first) {
            seconds = cycle(rig, true);
            last = take_transactions(rig);
            reference = replay(rig, last, buffer);
        } else {
            reference = replay(rig, last, buffer);
            seconds = cycle(rig, true);
            last = take_transactions(rig);
        }
        cycle_first = !cycle_first;
        // Whichever side ran first, the list now holds this round's cycle, so each round is
        // counted once.
        sent_total += count_transactions(last);
        cycle_total += seconds;
        replay_total += reference;
        state.SetIterationTime(seconds);
    }
    const double n = double(state.iterations());
    if (n > 0 && replay_total > 0) {
        state.counters["cycle_us"] = cycle_total / n * 1e6;
        state.counters["round_trips_us"] = replay_total / n * 1e6;
        state.counters["transactions_per_cycle"] = double(sent_total) / n;
        // A ratio of totals rather than a mean of ratios: cycles of 0.30 s in all against replays
        // of 0.25 s give 1.2.
        state.counters["cycle_vs_round_trips"] = cycle_total / replay_total;
    }
    qm::bench::report_load(state);
    finish(rig);
}

} // namespace

// The iteration count is fixed, so the library does not search for one and the rig is not rebuilt
// for trial runs of other lengths.
BENCHMARK(BM_UpdateCycleIdle)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_UpdateCycleIdle,
                  {.counter = "cycle_us",
                   .reference = "microseconds of one cycle of 100 idle cameras (nothing sent)",
                   .goal = "none"});
// An even count, so that each side goes first in 25 of the 50 rounds.
BENCHMARK(BM_UpdateCyclePolled)->UseManualTime()->Iterations(50)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_UpdateCyclePolled,
                  {.counter = "cycle_vs_round_trips",
                   .reference = "the same transactions replayed as bare transport calls",
                   .goal = "none"});

// The core runtime is not started here: start() and finish() do that around each benchmark.
int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
