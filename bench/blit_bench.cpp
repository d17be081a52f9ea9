// Resampling and histograms on a 24-megapixel photo, each next to the same work done straight
// through the library or in a plain loop, in the same run:
//  - qm::image_blit of a 6000 × 4000 RGBA_8888 photo to 4096 × 2730 with Lanczos and to 3000 × 2000
//    with Linear (the first level and a halving step of the cached levels) against cv::resize of
//    matrices over the same bytes with the same filter; goal: time ratio at most 1.05;
//  - the CPU blitter's same-size RGBA_8888 → L_8 copy of that photo (the barcode scan's grey
//    copy) against cv::cvtColor with COLOR_RGBA2GRAY on one thread, as the blitter runs (the
//    weights differ, the work is the same: one grey byte from each pixel); goal: at most 2;
//  - qm::histogram_build of a 2048 × 1365 RGBA_8888 level against a plain loop filling four
//    integer arrays in one pass; goal: at most 1.2.
// Ours and the reference alternate which runs first; counters "ours_ms", "ref_ms", "ratio" (the
// median of the per-round ratios of our time to the reference's) and the machine load.

#include "qm/core/context.h"
#include "qm/image/blit.h"
#include "qm/image/geometry.h"
#include "qm/image/histogram.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include "test_photo.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <vector>

namespace {

bool make_destination(qm::pixels_t& pixels, qm::u32 width, qm::u32 height, qm::PixelFormat format) {
    qm::pixels_init(pixels);
    qm::u64 stride = 0;
    qm::u8* out = nullptr;
    if (!qm::pixels_alloc(pixels, width, height, format, qm::ORIENTATION_None) ||
        !qm::pixels_lock(pixels, nullptr, &stride, &out)) {
        return false;
    }
    qm::pixels_unlock(pixels);
    return true;
}

cv::Mat matrix_over(const qm::pixels_t& pixels, int type) {
    return cv::Mat(int(pixels.info.height), int(pixels.info.width), type,
                   const_cast<qm::u8*>(qm::pixels_region_ptr(pixels)), size_t(qm::pixels_stride(pixels)));
}

void resize_against_opencv(benchmark::State& state, qm::u32 width, qm::u32 height, qm::FilterMode filter,
                           int interpolation) {
    qm::pixels_t photo, ours, reference;
    if (!qm::bench::make_test_photo(photo, 6000, 4000, 5) || !make_destination(ours, width, height, qm::PIXELFORMAT_RGBA_8888) ||
        !make_destination(reference, width, height, qm::PIXELFORMAT_RGBA_8888)) {
        state.SkipWithError("cannot make the images");
    } else {
        qm::ImageContext context(true);
        const cv::Mat source = matrix_over(photo, CV_8UC4);
        cv::Mat target = matrix_over(reference, CV_8UC4);
        auto blit_ours = [&] { return qm::image_blit(context, photo, ours, filter); };
        auto blit_reference = [&] {
            cv::resize(source, target, target.size(), 0, 0, interpolation);
            return true;
        };
        // One untimed pass of each, which also checks that both give the same bytes.
        if (!blit_ours() || !blit_reference() ||
            std::memcmp(qm::pixels_region_ptr(ours), qm::pixels_region_ptr(reference),
                        qm::pixels_num_bytes(ours)) != 0) {
            state.SkipWithError("image_blit and cv::resize disagree");
        } else {
            qm::bench::measure(state, blit_ours, blit_reference);
        }
    }
    qm::pixels_term(photo);
    qm::pixels_term(ours);
    qm::pixels_term(reference);
}

void BM_BlitLanczos6000x4000To4096x2730(benchmark::State& state) {
    resize_against_opencv(state, 4096, 2730, qm::FILTERMODE_Lanczos, cv::INTER_LANCZOS4);
}

void BM_BlitLinear6000x4000To3000x2000(benchmark::State& state) {
    resize_against_opencv(state, 3000, 2000, qm::FILTERMODE_Linear, cv::INTER_LINEAR);
}

void BM_CpuBlitRgbaToGrey6000x4000(benchmark::State& state) {
    qm::pixels_t photo, ours, reference;
    if (!qm::bench::make_test_photo(photo, 6000, 4000, 5) || !make_destination(ours, 6000, 4000, qm::PIXELFORMAT_L_8) ||
        !make_destination(reference, 6000, 4000, qm::PIXELFORMAT_L_8)) {
        state.SkipWithError("cannot make the images");
    } else {
        const qm::Rect2 whole = qm::Rect2::fromSize(6000, 4000);
        const cv::Mat source = matrix_over(photo, CV_8UC4);
        cv::Mat target = matrix_over(reference, CV_8UC1);
        auto grey_ours = [&] {
            return qm::cpublitter_blit(photo, ours, qm::FILTERMODE_Nearest, whole, whole);
        };
        auto grey_reference = [&] {
            cv::cvtColor(source, target, cv::COLOR_RGBA2GRAY);
            return target.data == qm::pixels_region_ptr(reference);
        };
        // The CPU blitter runs on the calling thread alone; so does the reference here.
        const int threads = cv::getNumThreads();
        cv::setNumThreads(1);
        qm::bench::measure(state, grey_ours, grey_reference);
        cv::setNumThreads(threads);
    }
    qm::pixels_term(photo);
    qm::pixels_term(ours);
    qm::pixels_term(reference);
}

// The plain loop: four integer arrays filled in one pass over the pixels.
struct PlainCounts {
    qm::u64 bins[4][256];
};

void BM_HistogramBuild2048x1365(benchmark::State& state) {
    qm::pixels_t level;
    if (!qm::bench::make_test_photo(level, 2048, 1365, 5)) {
        state.SkipWithError("cannot make the level");
        qm::pixels_term(level);
        return;
    }
    qm::histogram_t histogram;
    qm::histogram_init(histogram);
    PlainCounts counts;
    const qm::u8* pixels = qm::pixels_region_ptr(level);
    const qm::u64 count = qm::u64(2048) * 1365;
    auto build_ours = [&] { return qm::histogram_build(nullptr, level, histogram); };
    auto build_reference = [&] {
        std::memset(&counts, 0, sizeof(counts));
        for (qm::u64 i = 0; i < count; i++) {
            const qm::u32 r = pixels[i * 4], g = pixels[i * 4 + 1], b = pixels[i * 4 + 2];
            counts.bins[0][(2 * r + 4 * g + b) >> 3]++;
            counts.bins[1][r]++;
            counts.bins[2][g]++;
            counts.bins[3][b]++;
        }
        benchmark::DoNotOptimize(counts);
        return true;
    };
    if (!build_ours() || !build_reference() ||
        histogram.data->values[qm::HISTOGRAM_Red + 1 + 100] != float(counts.bins[1][100])) {
        state.SkipWithError("histogram_build and the plain loop disagree");
    } else {
        qm::bench::measure(state, build_ours, build_reference);
    }
    qm::histogram_release(histogram);
    qm::pixels_term(level);
}

BENCHMARK(BM_BlitLanczos6000x4000To4096x2730)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
QM_BENCH_HEADLINE(BM_BlitLanczos6000x4000To4096x2730,
                  {.counter = "ratio",
                   .reference = "cv::resize with Lanczos of the same pixels",
                   .goal = "<= 1.05"});
BENCHMARK(BM_BlitLinear6000x4000To3000x2000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
QM_BENCH_HEADLINE(BM_BlitLinear6000x4000To3000x2000,
                  {.counter = "ratio",
                   .reference = "cv::resize with Linear of the same pixels",
                   .goal = "<= 1.05"});
BENCHMARK(BM_CpuBlitRgbaToGrey6000x4000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
QM_BENCH_HEADLINE(BM_CpuBlitRgbaToGrey6000x4000, {.counter = "ratio",
                                                  .reference = "cv::cvtColor RGBA to grey on one thread",
                                                  .goal = "<= 2"});
BENCHMARK(BM_HistogramBuild2048x1365)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
QM_BENCH_HEADLINE(BM_HistogramBuild2048x1365,
                  {.counter = "ratio",
                   .reference = "a plain loop filling four integer arrays in one pass",
                   .goal = "<= 1.2"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
