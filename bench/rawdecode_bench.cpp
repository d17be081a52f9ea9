// The image context's decode of raw files that carry a 24-megapixel camera-like JPEG (6000 × 4000,
// noise and hard edges, quality 92), each next to the same JPEG decoded alone by qm::jpeg_decode in
// the same loop:
//  - a DNG (TIFF) with the JPEG as its preview and a small raw image: LibRaw opens the file and
//    hands over the thumbnail, which is then decoded; goal: time ratio at most 1.1;
//  - a CR3 with the JPEG as its first track's sample and a small PRVW preview: the box walk finds
//    the JPEG, decoded straight from the file's bytes; goal: time ratio at most 1.1.
// And qm::ocv_decode of a 24-megapixel RGBA PNG next to cv::imdecode of the same bytes alone
// (the difference is the channel swap and the copy into our pixels); goal: time ratio at most 1.15.
// The two sides alternate which runs first. Counters: "ours_ms", "ref_ms", "ratio" (the median of
// the per-round ratios of our time to the reference's), and the machine load. A run whose two sides
// give different pixels is reported as an error.

#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/image/imagecontext.h"
#include "qm/image/jpeg.h"
#include "qm/image/opencv.h"
#include "qm/image/pixels.h"
#include "rawfiles.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include "test_photo.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr qm::u32 WIDTH = 6000;
constexpr qm::u32 HEIGHT = 4000;

// The photo's RGBA pixels, its JPEG and the files carrying it, made once.
struct Files {
    qm::pixels_t pixels{};
    std::string jpeg, dng, cr3, png;
    bool ok = false;
};

Files& files() {
    static Files files = [] {
        Files f;
        if (!qm::bench::make_test_photo(f.pixels, WIDTH, HEIGHT, 42, false)) return f;

        qm::jpegstate_t codec;
        qm::jpeg_init(codec);
        qm::BufferScope jpeg;
        const bool encoded = qm::jpeg_encode(codec, f.pixels, jpeg);
        qm::jpeg_term(codec);
        if (!encoded) return f;
        f.jpeg.assign(reinterpret_cast<const char*>(qm::buffer_ptr(jpeg)), qm::buffer_num_bytes(jpeg));

        f.dng = qm::test::make_dng({f.jpeg, WIDTH, HEIGHT, 1});
        qm::test::Cr3Options cr3;
        cr3.trak_jpeg = f.jpeg;
        cr3.mdat_tail = std::string(1 << 20, '\x5A'); // stands for the raw data
        cr3.prvw_jpeg = f.jpeg.substr(0, 64);         // never chosen: the track's JPEG comes first
        f.cr3 = qm::test::make_cr3(cr3);

        cv::Mat bgra;
        cv::cvtColor(cv::Mat(int(HEIGHT), int(WIDTH), CV_8UC4, const_cast<qm::u8*>(qm::pixels_region_ptr(f.pixels)),
                             size_t(qm::pixels_stride(f.pixels))), bgra, cv::COLOR_RGBA2BGRA);
        std::vector<unsigned char> png;
        if (!cv::imencode(".png", bgra, png)) return f;
        f.png.assign(png.begin(), png.end());
        f.ok = true;
        return f;
    }();
    return files;
}

qm::buffer_t reference_to(const std::string& bytes) {
    qm::buffer_t buffer;
    qm::buffer_init_reference(buffer, bytes.data(), bytes.size());
    return buffer;
}

bool same_pixels(const qm::pixels_t& a, const qm::pixels_t& b) {
    return a.info.width == b.info.width && a.info.height == b.info.height && a.info.format == b.info.format &&
           qm::pixels_num_bytes(a) == qm::pixels_num_bytes(b) &&
           std::memcmp(qm::pixels_region_ptr(a), qm::pixels_region_ptr(b), qm::pixels_num_bytes(a)) == 0;
}

// The image context's decode of a raw file against jpeg_decode of the JPEG it carries.
void run_raw(benchmark::State& state, const std::string& file) {
    Files& f = files();
    if (!f.ok) return state.SkipWithError("cannot make the files");
    qm::ImageContext context(true);
    qm::jpegstate_t codec;
    qm::jpeg_init(codec);
    qm::pixels_t ours, reference;
    qm::pixels_init(ours);
    qm::pixels_init(reference);
    const qm::buffer_t file_bytes = reference_to(file);
    const qm::buffer_t jpeg_bytes = reference_to(f.jpeg);
    qm::ImageFormat ours_format = qm::IMAGEFORMAT_Unknown, reference_format = qm::IMAGEFORMAT_Unknown;
    auto decode_ours = [&] { return context.decode(file_bytes, ours_format, ours); };
    auto decode_reference = [&] { return qm::jpeg_decode(codec, jpeg_bytes, reference_format, reference); };
    // One untimed pass of each, which also checks that both give the same pixels.
    if (!decode_ours() || !decode_reference() || ours_format != qm::IMAGEFORMAT_Raw ||
        !same_pixels(ours, reference)) {
        state.SkipWithError("the raw decode and jpeg_decode disagree");
    } else {
        qm::bench::measure(state, decode_ours, decode_reference);
    }
    qm::pixels_term(ours);
    qm::pixels_term(reference);
    qm::jpeg_term(codec);
}

void BM_DecodeDngWith24MPPreview(benchmark::State& state) {
    run_raw(state, files().dng);
}

void BM_DecodeCr3With24MPTrack(benchmark::State& state) {
    run_raw(state, files().cr3);
}

void BM_OcvDecode24MPPng(benchmark::State& state) {
    Files& f = files();
    if (!f.ok) return state.SkipWithError("cannot make the files");
    qm::ocv_init();
    qm::pixels_t ours;
    qm::pixels_init(ours);
    const qm::buffer_t bytes = reference_to(f.png);
    const cv::Mat encoded(1, int(f.png.size()), CV_8U, f.png.data());
    cv::Mat reference;
    qm::ImageFormat format = qm::IMAGEFORMAT_Unknown;
    auto decode_ours = [&] { return qm::ocv_decode(bytes, format, ours); };
    auto decode_reference = [&] {
        reference = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
        return !reference.empty();
    };
    // One untimed pass of each: our pixels must be the source's RGBA (PNG is lossless).
    if (!decode_ours() || !decode_reference() || !same_pixels(ours, f.pixels)) {
        state.SkipWithError("ocv_decode does not give the source pixels");
    } else {
        qm::bench::measure(state, decode_ours, decode_reference);
    }
    qm::pixels_term(ours);
}

BENCHMARK(BM_DecodeDngWith24MPPreview)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
QM_BENCH_HEADLINE(BM_DecodeDngWith24MPPreview,
                  {.counter = "ratio", .reference = "jpeg_decode of the same JPEG alone", .goal = "<= 1.1"});
BENCHMARK(BM_DecodeCr3With24MPTrack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
QM_BENCH_HEADLINE(BM_DecodeCr3With24MPTrack,
                  {.counter = "ratio", .reference = "jpeg_decode of the same JPEG alone", .goal = "<= 1.1"});
BENCHMARK(BM_OcvDecode24MPPng)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
QM_BENCH_HEADLINE(BM_OcvDecode24MPPng,
                  {.counter = "ratio", .reference = "cv::imdecode of the same PNG alone", .goal = "<= 1.15"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::pixels_term(files().pixels);
    qm::context_term();
    return status;
}
