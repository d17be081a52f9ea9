/*
 * Reads one barcode from a pixel buffer with ZXing. The pixels are wrapped in a view without
 * copying and tried as they are; if that finds nothing, an inverted copy is tried once with the
 * same hints. A valid result has its corners turned into fractions of the image's width and
 * height, and its text and format name are copied into the caller's strings before the location is
 * set. Each unsuccessful return of barcode_read goes through one helper that logs the elapsed time
 * and gives false.
 */
#include "qm/barcode/barcodereader.h"

#include "qm/core/enums.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/image/geometry.h"
#include "qm/image/pixels.h"

// Has to stand before the ZXing include: it makes the result's text() return UTF-8 in a
// std::string, which barcode_read stores and logs as it is.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <climits>
#include <exception>
#include <string>
#include <vector>

namespace qm {

namespace {

// The library's layout of a pixel format; None for a buffer without pixels.
ZXing::ImageFormat zxing_layout(PixelFormat format) {
    // The layout also settles the pixel stride in barcode_read: three bytes for RGB, four for RGBX
    // and XBGR, one for Lum. Any format not listed ends as None, on which barcode_read gives up
    // before it builds a view.
    switch (format) {
    case PIXELFORMAT_RGB_888:
        return ZXing::ImageFormat::RGB;
    case PIXELFORMAT_RGBA_8888:
        return ZXing::ImageFormat::RGBX; // the library ignores the fourth byte
    case PIXELFORMAT_ABGR_8888:
        return ZXing::ImageFormat::XBGR;
    case PIXELFORMAT_L_8:
        return ZXing::ImageFormat::Lum;
    default:
        return ZXing::ImageFormat::None;
    }
}

// The wanted formats: every format unless the text names a non-empty set.
ZXing::BarcodeFormats wanted_formats(const string_t& formats) {
    if (string_is_empty(formats)) return ZXing::BarcodeFormat::Any;
    // ZXing throws on a name it does not know, so one bad name widens the whole list: "QRCode,Foo"
    // reads every format, not just QR codes. The scan goes on with a warning instead of failing.
    try {
        const ZXing::BarcodeFormats parsed =
            ZXing::BarcodeFormatsFromString(std::string(formats.cstr, formats.length));
        if (!parsed.empty()) return parsed;
    } catch (const std::exception& e) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
                   "unknown barcode format in \"%s\", reading every format: %s", formats.cstr, e.what());
    }
    return ZXing::BarcodeFormat::Any;
}

// The settings favour finding a code over speed: other angles and reduced copies of the image are
// tried too, and the code need not fill the picture. A linear code has to read alike on two scan
// lines, which drops chance matches. Only the formats depend on the caller.
ZXing::DecodeHints reader_hints(const string_t& formats) {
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
        .setFormats(wanted_formats(formats));
    return hints;
}

f32 elapsed_ms(u64 start) {
    return time_from_ticks_float(time_ticks() - start, TimeUnit::Milliseconds);
}

// The inverted copy of the pixels (every byte of every row turned over, so dark codes on a light
// ground and light codes on a dark ground are read alike), in a buffer this thread keeps between
// reads. Null when its memory cannot be had.
const u8* inverted_copy(const u8* data, u64 row_bytes, u64 row_stride, u32 height) {
    // Grows to the largest image seen on this thread and never shrinks, so later reads of the same
    // size or smaller allocate nothing. The returned pointer holds only until the next call on the
    // same thread, which overwrites the bytes.
    thread_local std::vector<u8> s_inverted;
    const u64 size = row_bytes * height;
    try {
        if (s_inverted.size() < size) s_inverted.resize(size);
    } catch (const std::exception&) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "no memory for the inverted barcode image: %llu bytes",
                   static_cast<unsigned long long>(size));
        return nullptr;
    }
    u8* out = s_inverted.data();
    for (u32 y = 0; y < height; ++y) {
        // Rows are read at the source stride but written without padding. Five RGB pixels take 15
        // bytes; with a source stride of 16, row 1 is read at offset 16 and written at offset 15.
        // A view of the copy must therefore use row_bytes as its stride.
        const u8* src = data + u64(y) * row_stride;
        u8* dst = out + u64(y) * row_bytes;
        // The complement is computed as an int, so the cast cuts it back to one byte: 0x20 becomes
        // 0xDF. In four-byte formats the byte the library ignores is turned over as well.
        for (u64 x = 0; x < row_bytes; ++x)
            dst[x] = u8(~src[x]);
    }
    return out;
}

// An exception from the library becomes a default Result, which is not valid. The caller thus
// treats it like an image without a code, and a first read that throws is still followed by the
// inverted one.
ZXing::Result read_view(const ZXing::ImageView& view, const ZXing::DecodeHints& hints,
                        const pixelinfo_t& info) {
    try {
        return ZXing::ReadBarcode(view, hints);
    } catch (const std::exception& e) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "barcode reader failed on %ux%u %s image: %s", info.width,
                   info.height, PixelFormat_to_string(info.format).cstr, e.what());
        return ZXing::Result();
    }
}

bool not_found(u64 start) {
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_App, "no zxing barcode found within %.2fms",
               double(elapsed_ms(start)));
    return false;
}

} // namespace

bool barcode_read(const pixels_t& pixels, const string_t& formats, string_t& text, string_t& format,
                  Rect2& location) {
    const u64 start = time_ticks();

    const u8* data = pixels_region_ptr(pixels);
    if (!data) return not_found(start);

    const pixelinfo_t& info = pixels_info(pixels);
    const ZXing::ImageFormat layout = zxing_layout(info.format);
    QM_ASSERT(layout != ZXing::ImageFormat::None);
    if (layout == ZXing::ImageFormat::None) return not_found(start);

    const u64 pixel_stride = u64(ZXing::PixStride(layout));
    u64 row_stride = pixels_stride(pixels);
    // A stride of 0 is taken to mean rows without padding: 100 RGB pixels give 3 * 100 = 300
    // bytes.
    if (row_stride == 0) row_stride = pixel_stride * info.width;
    // The view takes its sizes as int, so the casts below depend on this check.
    if (info.width > u32(INT_MAX) || info.height > u32(INT_MAX) || row_stride > u64(INT_MAX)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "image too large to read barcodes from: %ux%u",
                   info.width, info.height);
        return not_found(start);
    }

    const ZXing::ImageView view(data, int(info.width), int(info.height), layout, int(row_stride),
                                int(pixel_stride));
    const ZXing::DecodeHints hints = reader_hints(formats);
    ZXing::Result result = read_view(view, hints, info);
    if (!result.isValid()) {
        // The library reads only dark codes on a light ground: a light code on a dark ground is
        // read from the inverted copy.
        const u64 row_bytes = pixel_stride * info.width;
        // Made only after the first read failed, so an image that reads at once costs no second
        // pass over its pixels.
        const u8* inverted = inverted_copy(data, row_bytes, row_stride, info.height);
        if (!inverted) return not_found(start);
        const ZXing::ImageView inverted_view(inverted, int(info.width), int(info.height), layout,
                                             int(row_bytes), int(pixel_stride));
        result = read_view(inverted_view, hints, info);
    }
    if (!result.isValid()) return not_found(start);

    const std::string found_text = result.text();
    const char* found_format = ZXing::ToString(result.format());
    const ZXing::PointI top_left = result.position().topLeft();
    const ZXing::PointI bottom_right = result.position().bottomRight();
    const f32 width = f32(info.width);
    const f32 height = f32(info.height);
    // The library may place a corner on the pixel just past the image's edge: the location never
    // leaves the image.
    const auto across = [width](int x) { return std::clamp(f32(x), 0.0f, width) / width; };
    // Works like across: in an image 100 pixels high, y = 101 is clamped to 100 and gives 1.0, and
    // y = 25 gives 0.25.
    const auto down = [height](int y) { return std::clamp(f32(y), 0.0f, height) / height; };
    // The corners follow the code's own orientation, so on a turned code the top left one may lie
    // to the right of or below the other. Minimum and maximum put them in order: in a 100x100
    // image, (90, 80) and (10, 20) give the edges 0.1, 0.2, 0.9 and 0.8.
    const Rect2 found_location = Rect2::fromEdges(
        across(std::min(top_left.x, bottom_right.x)), down(std::min(top_left.y, bottom_right.y)),
        across(std::max(top_left.x, bottom_right.x)), down(std::max(top_left.y, bottom_right.y)));

    log_printf(
        LOGLEVEL_Info, LOGCATEGORY_App,
        "zxing barcode result:\nimage:    %dx%d %s\ntext:     %s\nformat:   %u %s\nlocation: (%d, %d) - "
        "(%d, %d)",
        int(info.width), int(info.height), PixelFormat_to_string(info.format).cstr, found_text.c_str(),
        unsigned(result.format()), found_format, top_left.x, top_left.y, bottom_right.x, bottom_right.y);

    // Both strings are built in temporaries first, so a failure to build either leaves the
    // caller's text and format as they were. The chain stops at the first failing copy, and the
    // temporaries are released whichever step failed.
    string_t new_text;
    string_t new_format;
    string_init(new_text);
    string_init(new_format);
    const bool stored = string_copy_stdstring(new_text, found_text) &&
                        string_copy_cstr(new_format, found_format) && string_copy(text, new_text) &&
                        string_copy(format, new_format);
    string_term(new_text);
    string_term(new_format);
    if (!stored) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to store barcode text: %s", found_text.c_str());
        return not_found(start);
    }
    // Set only after both strings are stored, so the location is unchanged whenever this function
    // returns false.
    location = found_location;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "scanned zxing barcode in %.2fms: %s",
               double(elapsed_ms(start)), found_text.c_str());
    return true;
}

} // namespace qm
