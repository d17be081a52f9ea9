// The scan of a decoded 6000×4000 colour photo without a code (grey copy, then reads at halved
// sizes down to 375×250) next to one qm::barcode_read of the photo's grey image, the two
// alternating in the same loop. Counter "ratio": the scan's time over the single read's (goal: at
// most 1.5). The reader's log lines are switched off while measuring.

#include "qm/barcode/barcodereader.h"
#include "qm/barcode/barcodescan.h"
#include "qm/barcode/barcodescanner.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/image/blit.h"
#include "qm/image/geometry.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <random>

namespace {

constexpr qm::u32 WIDTH = 6000;
constexpr qm::u32 HEIGHT = 4000;

// A studio-like colour frame without a code: soft gradients with sensor noise.
bool make_colour_frame(qm::pixels_t& pixels) {
    qm::u64 stride = 0;
    qm::u8* out = nullptr;
    if (!qm::pixels_alloc(pixels, WIDTH, HEIGHT, qm::PIXELFORMAT_RGBA_8888, qm::ORIENTATION_None) ||
        !qm::pixels_lock(pixels, nullptr, &stride, &out)) {
        return false;
    }
    std::mt19937 rng(11);
    for (qm::u32 y = 0; y < HEIGHT; y++) {
        qm::u8* row = out + y * stride;
        for (qm::u32 x = 0; x < WIDTH; x++) {
            const qm::u8 noise = qm::u8(rng() & 7);
            row[4 * x + 0] = qm::u8(80 + (x / 50) % 70 + noise);
            row[4 * x + 1] = qm::u8(90 + (y / 40) % 60 + noise);
            row[4 * x + 2] = qm::u8(100 + (x / 30 + y / 30) % 50 + noise);
            row[4 * x + 3] = 255;
        }
    }
    qm::pixels_unlock(pixels);
    return true;
}

void BM_ScanColourPhotoWithoutCode(benchmark::State& state) {
    qm::pixels_t colour;
    qm::pixels_t grey;
    qm::pixels_init(colour);
    qm::pixels_init(grey);
    qm::ImageContext context(true);
    if (!make_colour_frame(colour) ||
        !qm::pixels_alloc(grey, WIDTH, HEIGHT, qm::PIXELFORMAT_L_8, qm::ORIENTATION_None) ||
        !qm::image_blit(context, colour, grey, qm::FILTERMODE_Nearest)) {
        state.SkipWithError("cannot build the test frame");
    } else {
        qm::BarcodeScanner scanner;
        qm::String text;
        qm::String format;
        qm::Rect2 location;
        const qm::string_t any{};
        // One untimed pass of each first, so that neither pays for the first touch of its memory.
        benchmark::DoNotOptimize(qm::barcodethread_scan_image(scanner, colour, any, text, format, location));
        benchmark::DoNotOptimize(qm::barcode_read(grey, any, text, format, location));
        qm::bench::measure(
            state,
            [&] { return !qm::barcodethread_scan_image(scanner, colour, any, text, format, location); },
            [&] { return !qm::barcode_read(grey, any, text, format, location); });
    }
    qm::pixels_term(grey);
    qm::pixels_term(colour);
}
BENCHMARK(BM_ScanColourPhotoWithoutCode)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
QM_BENCH_HEADLINE(BM_ScanColourPhotoWithoutCode, {.counter = "ratio",
                                                  .reference = "one barcode_read of the photo's grey image",
                                                  .goal = "<= 1.5"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    qm::log_set_level(qm::LOGLEVEL_Info | qm::LOGLEVEL_Verbose, qm::LOGCATEGORY_App, false);
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
