// The JPEG codec on a 24-megapixel camera-like photo (6000 × 4000, noise and hard edges, 4:2:0,
// quality 92), each next to the same work done straight through the library in the same loop:
//  - qm::jpeg_decode against tjDecompress2 to TJPF_RGBA (both accurate DCT, fancy upsampling,
//    into a destination reused between rounds); goal: time ratio at most 1.1;
//  - qm::jpeg_encode of the RGBA pixels against tjCompress2 (TJPF_RGBA, 4:2:0, quality 92, with
//    TJFLAG_ACCURATEDCT, since the codec encodes with the library's default accurate DCT; the
//    counter "ratio_vs_fastdct" compares with TurboJPEG's own fast-DCT default as well);
//    goal: time ratio at most 1.1;
//  - qm::jpeg_stream_length of the file against a memmem search for FF D9 over the same bytes;
//    goal: time ratio at most 1.5.
// The two sides alternate which runs first. Counters: "ours_ms", "ref_ms", "ratio" (the median
// of the per-round ratios of our time to the reference's), and the machine load. A run whose two
// sides disagree on the result is reported as an error.

#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/image/jpeg.h"
#include "qm/image/pixels.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"
#include "test_photo.h"

#include <turbojpeg.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

using bench_clock = std::chrono::steady_clock;

constexpr int WIDTH = 6000;
constexpr int HEIGHT = 4000;
constexpr int QUALITY = 92;

// The photo's RGBA pixels and its JPEG, made once.
struct Photo {
    qm::pixels_t pixels{};
    std::vector<unsigned char> jpeg;
    bool ok = false;
};

Photo& photo() {
    static Photo photo = [] {
        Photo p;
        if (!qm::bench::make_test_photo(p.pixels, WIDTH, HEIGHT, 42)) return p;
        tjhandle handle = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        if (handle && tjCompress2(handle, qm::pixels_region_ptr(p.pixels), WIDTH, 0, HEIGHT, TJPF_RGBA, &jpeg,
                                  &size, TJSAMP_420, QUALITY, TJFLAG_ACCURATEDCT) == 0) {
            p.jpeg.assign(jpeg, jpeg + size);
            p.ok = true;
        }
        tjFree(jpeg);
        if (handle) tjDestroy(handle);
        return p;
    }();
    return photo;
}

void BM_JpegDecode24MP(benchmark::State& state) {
    Photo& p = photo();
    if (!p.ok) return state.SkipWithError("cannot make the photo");
    qm::jpegstate_t codec;
    qm::jpeg_init(codec);
    qm::pixels_t ours;
    qm::pixels_init(ours);
    std::vector<unsigned char> reference(size_t(WIDTH) * HEIGHT * 4);
    tjhandle handle = tjInitDecompress();
    qm::buffer_t bytes;
    qm::buffer_init_reference(bytes, p.jpeg.data(), p.jpeg.size());
    qm::ImageFormat format = qm::IMAGEFORMAT_Unknown;

    auto decode_ours = [&] { return qm::jpeg_decode(codec, bytes, format, ours); };
    auto decode_reference = [&] {
        return tjDecompress2(handle, p.jpeg.data(), p.jpeg.size(), reference.data(), WIDTH, 0, HEIGHT,
                             TJPF_RGBA, 0) == 0;
    };
    // One untimed pass of each, which also checks that both give the same pixels.
    if (!decode_ours() || !decode_reference() ||
        std::memcmp(qm::pixels_region_ptr(ours), reference.data(), reference.size()) != 0) {
        state.SkipWithError("jpeg_decode and tjDecompress2 disagree");
    } else {
        qm::bench::measure(state, decode_ours, decode_reference);
    }
    tjDestroy(handle);
    qm::pixels_term(ours);
    qm::jpeg_term(codec);
}

void BM_JpegEncode24MP(benchmark::State& state) {
    Photo& p = photo();
    if (!p.ok) return state.SkipWithError("cannot make the photo");
    qm::jpegstate_t codec;
    qm::jpeg_init(codec);
    qm::BufferScope out;
    tjhandle handle = tjInitCompress();
    const unsigned char* source = qm::pixels_region_ptr(p.pixels);

    auto encode_with = [&](int flags) {
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        const bool ok = tjCompress2(handle, source, WIDTH, 0, HEIGHT, TJPF_RGBA, &jpeg, &size, TJSAMP_420,
                                    QUALITY, flags) == 0 &&
                        size > 0;
        tjFree(jpeg);
        return ok;
    };
    auto encode_ours = [&] { return qm::jpeg_encode(codec, p.pixels, out); };
    auto encode_reference = [&] { return encode_with(TJFLAG_ACCURATEDCT); };
    qm::bench::measure(state, encode_ours, encode_reference);

    // The same comparison once against TurboJPEG's fast-DCT default, for information.
    double fast_ns = 0, ours_ns = 0;
    for (int i = 0; i < 3; i++) {
        auto start = bench_clock::now();
        encode_with(0);
        fast_ns += std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
        start = bench_clock::now();
        encode_ours();
        ours_ns += std::chrono::duration<double, std::nano>(bench_clock::now() - start).count();
    }
    state.counters["ratio_vs_fastdct"] = fast_ns > 0 ? ours_ns / fast_ns : 0;
    tjDestroy(handle);
    qm::jpeg_term(codec);
}

void BM_JpegStreamLength24MP(benchmark::State& state) {
    Photo& p = photo();
    if (!p.ok) return state.SkipWithError("cannot make the photo");
    qm::buffer_t bytes;
    qm::buffer_init_reference(bytes, p.jpeg.data(), p.jpeg.size());
    static const unsigned char end_marker[2] = {0xFF, 0xD9};
    qm::u64 ours = 0;
    qm::u64 reference = 0;
    auto length_ours = [&] {
        ours = qm::jpeg_stream_length(bytes);
        benchmark::DoNotOptimize(ours);
        return ours != 0;
    };
    auto length_reference = [&] {
        const void* found = memmem(p.jpeg.data(), p.jpeg.size(), end_marker, 2);
        reference = found ? qm::u64(static_cast<const unsigned char*>(found) - p.jpeg.data()) + 2 : 0;
        benchmark::DoNotOptimize(reference);
        return reference != 0;
    };
    if (!length_ours() || !length_reference() || ours != reference || ours != p.jpeg.size()) {
        state.SkipWithError("jpeg_stream_length and memmem disagree");
        return;
    }
    qm::bench::measure(state, length_ours, length_reference);
}

BENCHMARK(BM_JpegDecode24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
QM_BENCH_HEADLINE(BM_JpegDecode24MP, {.counter = "ratio",
                                      .reference = "tjDecompress2 of the same JPEG to RGBA",
                                      .goal = "<= 1.1"});
BENCHMARK(BM_JpegEncode24MP)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
QM_BENCH_HEADLINE(BM_JpegEncode24MP,
                  {.counter = "ratio",
                   .reference = "tjCompress2 of the same pixels (4:2:0, quality 92, accurate DCT)",
                   .goal = "<= 1.1"});
BENCHMARK(BM_JpegStreamLength24MP)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
QM_BENCH_HEADLINE(BM_JpegStreamLength24MP, {.counter = "ratio",
                                            .reference = "a memmem search for FF D9 over the same bytes",
                                            .goal = "<= 1.5"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::pixels_term(photo().pixels);
    qm::context_term();
    return status;
}
