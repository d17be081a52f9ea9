// Photo metadata on a 24 MB camera-like JPEG (EXIF with the shooting values and a thumbnail, an
// XMP packet, 24 MB of scan data), each next to the same work done straight through exiv2 in the
// same loop:
//  - qm::exif_read against Exiv2::ImageFactory::open of the bytes plus readMetadata (our side also
//    maps the values into the metadata record); goal: time ratio at most 1.2;
//  - qm::exif_write_fields of four texts against exiv2 writing the same eight keys (EXIF and XMP,
//    same types) through its own MemIo, the new file then copied out to the caller as ours hands
//    it over; goal: time ratio at most 1.2. Each side lets its new file go at the end of its turn,
//    so that neither side's file lies where the other side's save grows its own.
// The two sides alternate which runs first. Counters: "ours_ms", "ref_ms", "ratio" (the median of
// the per-round ratios of our time to the reference's), and the machine load.

#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/image/exif.h"
#include "qm/image/imagecontext.h"
#include "qm/image/jpeg.h"
#include "qm/image/pixels.h"

#include <benchmark/benchmark.h>
#include "bench_support.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t SCAN_BYTES = 24u << 20;

// A JPEG of the given size from qm's own encoder.
std::string small_jpeg(qm::u32 width, qm::u32 height) {
    qm::pixels_t pixels;
    qm::pixels_init(pixels);
    qm::u64 stride = 0;
    qm::u8* out = nullptr;
    std::string jpeg;
    if (qm::pixels_alloc(pixels, width, height, qm::PIXELFORMAT_RGBA_8888, qm::ORIENTATION_None) &&
        qm::pixels_lock(pixels, nullptr, &stride, &out)) {
        for (qm::u32 y = 0; y < height; y++)
            for (qm::u32 x = 0; x < width * 4; x++)
                out[y * stride + x] = qm::u8(x * 7 + y * 3);
        qm::pixels_unlock(pixels);
        qm::ImageContext image(true);
        qm::BufferScope bytes;
        if (image.encode(qm::IMAGEFORMAT_JPEG, pixels, bytes))
            jpeg.assign(reinterpret_cast<const char*>(qm::buffer_ptr(bytes)), qm::buffer_num_bytes(bytes));
    }
    qm::pixels_term(pixels);
    return jpeg;
}

// The photo: a small JPEG's segments up to its scan header, 24 MB of scan bytes (no 0xFF, so no
// marker), the end marker; then EXIF with a thumbnail and an XMP packet put in by exiv2.
const std::string& photo() {
    static const std::string file = []() -> std::string {
        const std::string base = small_jpeg(640, 480);
        const size_t sos = base.find("\xFF\xDA");
        if (base.empty() || sos == std::string::npos) return std::string();
        const size_t sos_length = (size_t(static_cast<unsigned char>(base[sos + 2])) << 8 |
                                   size_t(static_cast<unsigned char>(base[sos + 3]))) +
                                  2;
        std::string jpeg = base.substr(0, sos + sos_length);
        std::mt19937 rng(24);
        std::string scan(SCAN_BYTES, '\0');
        for (char& c : scan)
            c = char(rng() % 255);
        jpeg += scan + "\xFF\xD9";
        try {
            auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()),
                                                   long(jpeg.size()));
            image->readMetadata();
            Exiv2::ExifData& exif = image->exifData();
            exif["Exif.Image.Make"] = "Canon";
            exif["Exif.Image.Model"] = "Canon EOS R5";
            exif["Exif.Image.Orientation"] = uint16_t(6);
            exif["Exif.Photo.FNumber"] = Exiv2::URational(28, 10);
            exif["Exif.Photo.ExposureTime"] = Exiv2::URational(1, 250);
            exif["Exif.Photo.ISOSpeedRatings"] = uint16_t(400);
            exif["Exif.Photo.FocalLength"] = Exiv2::URational(50, 1);
            exif["Exif.Photo.DateTimeOriginal"] = "2024:05:01 10:20:30";
            exif["Exif.Photo.SubSecTimeOriginal"] = "12";
            exif["Exif.Photo.PixelXDimension"] = uint32_t(8192);
            exif["Exif.Photo.PixelYDimension"] = uint32_t(5464);
            const std::string thumb = small_jpeg(160, 120);
            Exiv2::ExifThumb(exif).setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(thumb.data()),
                                                    long(thumb.size()));
            Exiv2::XmpData& xmp = image->xmpData();
            xmp["Xmp.xmp.Rating"] = "3";
            xmp["Xmp.xmp.CreatorTool"] = "Camera firmware 1.8.1";
            xmp["Xmp.photoshop.DateCreated"] = "2024-05-01T10:20:30.12";
            image->writeMetadata();
            Exiv2::BasicIo& io = image->io();
            io.open();
            Exiv2::DataBuf all = io.read(long(io.size()));
            return std::string(reinterpret_cast<const char*>(all.pData_), size_t(all.size_));
        } catch (const Exiv2::AnyError&) {
            return std::string();
        }
    }();
    return file;
}

const char* const TEXTS[4] = {"CARD-7", "Studio A, set 3", "© 2024 Orvanta studio", "Camera 12"};

void BM_ExifRead24MB(benchmark::State& state) {
    const std::string& file = photo();
    if (file.empty()) return state.SkipWithError("cannot make the photo");
    qm::buffer_t bytes;
    qm::buffer_init_reference(bytes, file.data(), file.size());
    qm::exif_t exif;
    qm::exif_init(exif);
    auto read_ours = [&] { return qm::exif_read(exif, bytes) && exif.rating == 3; };
    auto read_reference = [&] {
        try {
            auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file.data()),
                                                   long(file.size()));
            image->readMetadata();
            benchmark::DoNotOptimize(image->exifData().count());
            return !image->xmpData().empty();
        } catch (const Exiv2::AnyError&) {
            return false;
        }
    };
    if (!read_ours() || !read_reference() || std::strcmp(qm::string_cstr(exif.aperture), "2.8") != 0) {
        state.SkipWithError("exif_read did not read the photo's values");
    } else {
        qm::bench::measure(state, read_ours, read_reference);
    }
    qm::exif_term(exif);
}

void BM_ExifWriteFields24MB(benchmark::State& state) {
    const std::string& file = photo();
    if (file.empty()) return state.SkipWithError("cannot make the photo");
    qm::stringarray_t texts;
    qm::stringarray_init(texts);
    for (const char* text : TEXTS)
        qm::stringarray_append(texts, qm::String(text));
    qm::BufferScope ours_bytes;
    std::vector<unsigned char> reference_bytes;
    // The first writes keep their files for the comparison below. In the measured rounds each side
    // lets its file go before the other side's turn, so neither side's file lies in the heap where
    // the other side's save builds its new file.
    bool keep_files = true;

    auto write_ours = [&] {
        qm::buffer_reference(ours_bytes, file.data(), file.size()); // the original again, no copy
        const bool ok =
            qm::exif_write_fields(ours_bytes, texts) && qm::buffer_num_bytes(ours_bytes) > SCAN_BYTES;
        if (!keep_files) qm::buffer_reference(ours_bytes, file.data(), file.size());
        return ok;
    };
    auto write_reference = [&] {
        try {
            auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(file.data()),
                                                   long(file.size()));
            image->readMetadata();
            Exiv2::ExifData& exif = image->exifData();
            Exiv2::XmpData& xmp = image->xmpData();
            Exiv2::CommentValue comment("charset=Ascii " + std::string(TEXTS[0]));
            exif["Exif.Photo.UserComment"].setValue(&comment);
            exif["Exif.Image.ImageDescription"] = TEXTS[1];
            exif["Exif.Image.Copyright"] = TEXTS[2];
            exif["Exif.Image.Artist"] = TEXTS[3];
            Exiv2::LangAltValue user_comment;
            user_comment.value_["x-default"] = TEXTS[0];
            xmp.add(Exiv2::XmpKey("Xmp.exif.UserComment"), &user_comment);
            Exiv2::LangAltValue description;
            description.value_["x-default"] = TEXTS[1];
            xmp.add(Exiv2::XmpKey("Xmp.dc.description"), &description);
            xmp.add(Exiv2::XmpKey("Xmp.tiff.Copyright"), Exiv2::XmpTextValue(TEXTS[2]).clone().get());
            Exiv2::XmpArrayValue creator(Exiv2::xmpSeq);
            creator.read(TEXTS[3]);
            xmp.add(Exiv2::XmpKey("Xmp.dc.creator"), &creator);
            image->writeMetadata();
            Exiv2::BasicIo& io = image->io();
            const Exiv2::byte* data = io.mmap(false);
            std::vector<unsigned char> bytes(data, data + io.size());
            io.munmap();
            const bool ok = bytes.size() > SCAN_BYTES;
            if (keep_files) reference_bytes.swap(bytes);
            return ok;
        } catch (const Exiv2::AnyError&) {
            return false;
        }
    };
    // Both sides give a file that holds the texts and the whole scan.
    if (!write_ours() || !write_reference() || qm::buffer_num_bytes(ours_bytes) < SCAN_BYTES ||
        std::abs(double(qm::buffer_num_bytes(ours_bytes)) - double(reference_bytes.size())) > 4096) {
        state.SkipWithError("exif_write_fields and exiv2 disagree");
    } else {
        keep_files = false;
        qm::buffer_reference(ours_bytes, file.data(), file.size());
        std::vector<unsigned char>().swap(reference_bytes);
        qm::bench::measure(state, write_ours, write_reference);
    }
    qm::stringarray_term(texts);
}

BENCHMARK(BM_ExifRead24MB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);
QM_BENCH_HEADLINE(BM_ExifRead24MB,
                  {.counter = "ratio",
                   .reference = "Exiv2::ImageFactory::open of the same bytes plus readMetadata",
                   .goal = "<= 1.2"});
BENCHMARK(BM_ExifWriteFields24MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
QM_BENCH_HEADLINE(BM_ExifWriteFields24MB,
                  {.counter = "ratio",
                   .reference = "exiv2 writing the same eight keys through its own MemIo",
                   .goal = "<= 1.2"});

} // namespace

int main(int argc, char** argv) {
    qm::context_init();
    // Every write logs its fields at Info: not in the figures.
    qm::log_set_level(qm::LOGLEVEL_Info, qm::LOGCATEGORY_Image, false);
    const int status = qm::bench::run_benchmarks(argc, argv);
    qm::context_term();
    return status;
}
#pragma GCC diagnostic pop
