// qm::barcode_read on a 6000×4000 grey image, with a QR code and without one, next to zxing-cpp's
// ReadBarcode called directly on the same bytes with the same reader options, in the same loop; when
// the direct read finds nothing, the reference also reads an inverted copy made by a plain loop (as
// our reader does for light codes on a dark ground). Counter "speed_vs_zxing": the reference's time
// divided by ours (goal: at least 0.91, ours at most 1.1 times the reference). The run fails when the
// two find different things. The reader's log lines are switched off while measuring.

#include "qm/barcode/barcodereader.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/image/geometry.h"
#include "qm/image/pixels.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr qm::u32 WIDTH = 6000;
constexpr qm::u32 HEIGHT = 4000;
const char* const QR_TEXT = "ORV-SUBJECT-0042";

// A grey studio-like frame: a soft gradient with sensor noise, and optionally a QR code card of
// 480 × 480 pixels on a white border.
void make_frame(qm::pixels_t& pixels, bool with_code) {
    qm::pixels_init(pixels);
    qm::u64 stride = 0;
    qm::u8* out = nullptr;
    if (!qm::pixels_alloc(pixels, WIDTH, HEIGHT, qm::PIXELFORMAT_L_8, qm::ORIENTATION_None) ||
        !qm::pixels_lock(pixels, nullptr, &stride, &out)) {
        return;
    }
    std::mt19937 rng(7);
    for (qm::u32 y = 0; y < HEIGHT; y++) {
        for (qm::u32 x = 0; x < WIDTH; x++)
            out[y * stride + x] = qm::u8(90 + (x / 40 + y / 60) % 60 + (rng() & 7));
    }
    if (with_code) {
        const ZXing::BitMatrix code = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                          .setMargin(4)
                                          .encode(std::string(QR_TEXT), 480, 480);
        const qm::u32 left = 2600;
        const qm::u32 top = 1700;
        for (int y = 0; y < code.height(); y++)
            for (int x = 0; x < code.width(); x++)
                out[(top + qm::u32(y)) * stride + left + qm::u32(x)] = code.get(x, y) ? 20 : 235;
    }
    qm::pixels_unlock(pixels);
}

// The reader options barcode_read sets, for the direct call.
ZXing::DecodeHints direct_hints() {
    ZXing::DecodeHints hints;
    hints.setTryHarder(true)
        .setTryRotate(true)
        .setTryDownscale(true)
        .setDownscaleThreshold(500)
        .setDownscaleFactor(3)
        .setIsPure(false)
        .setTryCode39ExtendedMode(false)
        .setValidateCode39CheckSum(false)
        .setValidateITFCheckSum(false)
        .setReturnCodabarStartEnd(false)
        .setReturnErrors(false)
        .setEanAddOnSymbol(ZXing::EanAddOnSymbol::Ignore)
        .setBinarizer(ZXing::Binarizer::LocalAverage)
        .setCharacterSet(std::string())
        .setMinLineCount(2)
        .setMaxNumberOfSymbols(255)
        .setFormats(ZXing::BarcodeFormat::Any);
    return hints;
}

void run(benchmark::State& state, bool with_code) {
    qm::pixels_t pixels;
    make_frame(pixels, with_code);
    if (!qm::pixels_is_valid(pixels)) {
        state.SkipWithError("cannot build the test frame");
        qm::pixels_term(pixels);
        return;
    }
    const ZXing::ImageView view(qm::pixels_region_ptr(pixels), int(WIDTH), int(HEIGHT),
                                ZXing::ImageFormat::Lum, int(qm::pixels_stride(pixels)), 1);
    const ZXing::DecodeHints hints = direct_hints();
    std::vector<qm::u8> inverted;
    // The reference: one read, and one of the inverted copy when the first found nothing.
    auto direct_read = [&]() {
        ZXing::Result result = ZXing::ReadBarcode(view, hints);
        if (result.isValid()) return result;
        const qm::u8* src = qm::pixels_region_ptr(pixels);
        const qm::u64 stride = qm::pixels_stride(pixels);
        inverted.resize(qm::u64(WIDTH) * HEIGHT);
        for (qm::u32 y = 0; y < HEIGHT; y++)
            for (qm::u32 x = 0; x < WIDTH; x++)
                inverted[qm::u64(y) * WIDTH + x] = qm::u8(255 - src[y * stride + x]);
        const ZXing::ImageView inverted_view(inverted.data(), int(WIDTH), int(HEIGHT),
                                             ZXing::ImageFormat::Lum, int(WIDTH), 1);
        return ZXing::ReadBarcode(inverted_view, hints);
    };
    qm::string_t text;
    qm::string_t format;
    qm::string_init(text);
    qm::string_init(format);
    qm::Rect2 location;

    // One untimed pass of each first, so that neither pays for the first touch of the frame.
    benchmark::DoNotOptimize(qm::barcode_read(pixels, qm::string_make(""), text, format, location));
    benchmark::DoNotOptimize(direct_read());

    double ours_ns = 0;
    double zxing_ns = 0;
    bool ours_first = true;
    for (auto _ : state) {
        bool ours_found = false;
        ZXing::Result direct;
        for (int pass = 0; pass < 2; pass++) {
            const bool run_ours = (pass == 0) == ours_first;
            const auto start = bench_clock::now();
            if (run_ours) {
                ours_found = qm::barcode_read(pixels, qm::string_make(""), text, format, location);
                benchmark::DoNotOptimize(ours_found);
            } else {
                direct = direct_read();
                benchmark::DoNotOptimize(direct);
            }
            const double ns = std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
            (run_ours ? ours_ns : zxing_ns) += ns;
        }
        ours_first = !ours_first;
        if (ours_found != direct.isValid() || ours_found != with_code ||
            (ours_found && direct.text() != qm::string_cstr(text))) {
            state.SkipWithError("barcode_read and ReadBarcode disagree");
            break;
        }
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = n > 0 ? ours_ns / n / 1e6 : 0;
    state.counters["zxing_ms"] = n > 0 ? zxing_ns / n / 1e6 : 0;
    state.counters["speed_vs_zxing"] = ours_ns > 0 ? zxing_ns / ours_ns : 0;
    qm::bench::report_load(state);
    qm::string_term(text);
    qm::string_term(format);
    qm::pixels_term(pixels);
}

void BM_BarcodeRead6000x4000WithQrCode(benchmark::State& state) {
    run(state, true);
}
void BM_BarcodeRead6000x4000WithoutCode(benchmark::State& state) {
    run(state, false);
}
BENCHMARK(BM_BarcodeRead6000x4000WithQrCode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
QM_BENCH_HEADLINE(BM_BarcodeRead6000x4000WithQrCode,
                  {.counter = "speed_vs_zxing",
                   .reference = "zxing-cpp ReadBarcode of the same image (and of its inverted copy)",
                   .goal = ">= 0.91"});
BENCHMARK(BM_BarcodeRead6000x4000WithoutCode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
QM_BENCH_HEADLINE(BM_BarcodeRead6000x4000WithoutCode,
                  {.counter = "speed_vs_zxing",
                   .reference = "zxing-cpp ReadBarcode of the same image and of its inverted copy",
                   .goal = ">= 0.91"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    qm::log_set_level(qm::LOGLEVEL_Info | qm::LOGLEVEL_Verbose, qm::LOGCATEGORY_App, false);
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
