// The data phase of a 25 MB GetObject over PTP on USB, through the fake USB bus of the tests (the
// camera's bytes are handed out packet-exact from one buffer, as libusb copies them from the
// kernel), at the transfer sizes 64 KiB, 1 MiB and "-1" (the whole rest in one transfer). The
// reference in the same loop copies the same 25 MB from the fake bus's buffer into a buffer kept
// from round to round, as the session keeps its data buffer. Ours and the reference alternate which
// runs first; counters "ours_ms", "ref_ms", "ratio" (the median of the per-round ratios of our time
// to the reference's; goal at most 1.3 at 1 MiB) and the machine load.

#include "qm/cameratransport/usbtransport.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "testcamera/fakeusbbus.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;
using namespace qm;

constexpr size_t PHOTO_BYTES = 25000000;
constexpr u16 OP_GetObject = 0x1009;

void BM_UsbGetObject25MB(benchmark::State& state) {
    context_init();
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    {
        test::FakeUsbBus bus;
        auto photo = std::make_shared<test::Bytes>(PHOTO_BYTES);
        for (size_t i = 0; i < PHOTO_BYTES; ++i)
            (*photo)[i] = u8((i * 131) >> 7);
        const int device = bus.plug(test::fake_usb_camera(512, 64));
        bus.handleOperation(device, 0x1002, [](const test::FakeUsbCommand&) { return test::FakeUsbReply{}; });
        bus.handleOperation(device, 0x1003, [](const test::FakeUsbCommand&) { return test::FakeUsbReply{}; });
        bus.handleOperation(device, OP_GetObject,
                            [photo](const test::FakeUsbCommand&) { return test::FakeUsbReply{photo}; });

        Config key;
        key.bind(string_make("qmcamera.usb_transfer_size"), string_make("1048576"));
        key.setValue(string_make(std::to_string(state.range(0)).c_str()));

        usbdriver_t driver;
        usbdriver_init(driver);
        usbtransport_t session;
        usb_init(session);
        array_t<pnpid_t> ids;
        array_init(ids);
        mtpbuffer_t data;
        mtpbuffer_init(data);
        std::vector<u8> reference(PHOTO_BYTES);
        const bool opened = usbdriver_open(driver) && usbdriver_detect(driver, ids) && array_size(ids) == 1 &&
                            usb_open(session, array_get(ids, 0));

        auto ours = [&] {
            mtpparams_t params{}, response{};
            params.count = 1;
            params.values[0] = 1;
            u32 tid = 0;
            return usb_read(session, MTPPROTOCOL_Standard, OP_GetObject, params, response, tid, data) ==
                       0x2001 &&
                   mtpbuffer_payload_size(data) == PHOTO_BYTES;
        };
        auto theirs = [&] {
            std::memcpy(reference.data(), photo->data(), PHOTO_BYTES);
            benchmark::DoNotOptimize(reference.data());
            return true;
        };

        if (!opened) {
            state.SkipWithError("the session did not open");
        } else if (!ours() || !theirs() ||
                   std::memcmp(mtpbuffer_ptr(data), reference.data(), PHOTO_BYTES) != 0) {
            state.SkipWithError("the two sides disagree");
        } else {
            double ours_ns = 0, ref_ns = 0;
            std::vector<double> ratios;
            bool ours_first = true;
            for (auto _ : state) {
                double round[2] = {0, 0};
                for (int pass = 0; pass < 2; ++pass) {
                    const bool run_ours = (pass == 0) == ours_first;
                    const auto start = bench_clock::now();
                    const bool ok = run_ours ? ours() : theirs();
                    round[run_ours ? 0 : 1] =
                        std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
                    if (!ok) {
                        state.SkipWithError(run_ours ? "our side failed" : "the reference failed");
                        break;
                    }
                }
                ours_first = !ours_first;
                ours_ns += round[0];
                ref_ns += round[1];
                if (round[1] > 0) ratios.push_back(round[0] / round[1]);
            }
            const double n = double(state.iterations());
            state.counters["ours_ms"] = n > 0 ? ours_ns / n / 1e6 : 0;
            state.counters["ref_ms"] = n > 0 ? ref_ns / n / 1e6 : 0;
            state.counters["ratio"] = bench::median(ratios);
            bench::report_load(state);
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(PHOTO_BYTES));
        }

        usb_close(session, false);
        usb_term(session);
        for (u64 i = 0; i < array_size(ids); ++i)
            pnpid_term(array_get(ids, i));
        array_term(ids);
        usbdriver_close(driver);
        usbdriver_term(driver);
        mtpbuffer_free(data);
        key.unbind();
    }
    context_term();
}

BENCHMARK(BM_UsbGetObject25MB)
    ->ArgName("transfer_size")
    ->Arg(65536)
    ->Arg(1048576)
    ->Arg(-1)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
QM_BENCH_HEADLINE(BM_UsbGetObject25MB, {.row = "transfer_size:1048576",
                                        .counter = "ratio",
                                        .reference = "a memcpy of the same 25 MB from the fake bus's buffer",
                                        .goal = "<= 1.3"});
QM_BENCH_HEADLINE(BM_UsbGetObject25MB, {.counter = "ratio",
                                        .reference = "a memcpy of the same 25 MB from the fake bus's buffer",
                                        .goal = "none"});

} // namespace

int main(int argc, char** argv) {
    return qm::bench::run_benchmarks(argc, argv);
}
