#include "qm/image/opencv.h"

#include "qm/core/log.h"
#include "qm/image/imageformat.h"
#include "qm/image/jpeg.h"
#include "qm/image/pixels.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace qm {

namespace {

u32 read_be16(const u8* p) {
    return (u32(p[0]) << 8) | p[1];
}
u32 read_be32(const u8* p) {
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3];
}
u32 read_le16(const u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8);
}
u32 read_le24(const u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16);
}
u32 read_le32(const u8* p) {
    return read_le16(p) | (read_le16(p + 2) << 16);
}

// The width and height an image's header gives, read before the bytes reach OpenCV.
struct headersize_t {
    u32 width = 0;
    u32 height = 0;
};

// A JPEG's frame header: the image size and its number of colour components.
struct jpegframe_t {
    headersize_t size;
    u32 components = 0;
};

// The frame header that the marker walk from the start marker finds before the scan; false when
// it ends first or the bytes end inside it.
bool jpeg_read_frame(const buffer_t& bytes, jpegframe_t& out) {
    const u8* p = bytes.ptr;
    const u64 n = p ? bytes.num_bytes : 0;
    u64 pos = 2; // after the start marker
    while (pos + 1 < n && p[pos] == 0xFF) {
        u64 m = pos + 1;
        while (m < n && p[m] == 0xFF) // fill bytes
            m++;
        if (m >= n) return false;
        const u8 marker = p[m];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos = m + 1;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA || m + 2 >= n) return false;
        const u64 length = read_be16(p + m + 1);
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            // length, precision, height, width, components
            if (length < 8 || m + 8 >= n) return false;
            out.size.height = read_be16(p + m + 4);
            out.size.width = read_be16(p + m + 6);
            out.components = p[m + 8];
            return true;
        }
        pos = m + 1 + length;
    }
    return false;
}

// Whether JPEG bytes refused by the JPEG codec may be decoded here: only a whole CMYK (or YCCK)
// JPEG, whose colour space the codec does not convert. Any other refused JPEG is cut or corrupt,
// and OpenCV would fill its missing part with grey and report success.
bool jpeg_left_to_opencv(const buffer_t& bytes, headersize_t& out) {
    jpegframe_t frame;
    if (!jpeg_read_frame(bytes, frame) || frame.components != 4 || jpeg_stream_length(bytes) == 0)
        return false;
    out = frame.size;
    return true;
}

// Whether a PNG's chunks lead to its end chunk (IEND) inside the bytes. A cut PNG is refused
// before OpenCV, whose PNG library would print its complaint to standard error.
bool png_reaches_end(const buffer_t& bytes) {
    const u8* p = bytes.ptr;
    const u64 n = p ? bytes.num_bytes : 0;
    u64 pos = 8; // after the signature
    while (n >= 8 && pos <= n - 8) {
        const u64 length = read_be32(p + pos);
        if (std::memcmp(p + pos + 4, "IEND", 4) == 0) return true;
        pos += 12 + length; // length, type, data, CRC
    }
    return false;
}

// PNG: the header chunk (IHDR) must come first; its width and height are big-endian.
bool png_header_size(const u8* p, u64 n, headersize_t& out) {
    if (n < 24 || std::memcmp(p + 12, "IHDR", 4) != 0) return false;
    out.width = read_be32(p + 16);
    out.height = read_be32(p + 20);
    return true;
}

// Classic TIFF in either byte order: ImageWidth (256) and ImageLength (257) of the first
// directory, each a SHORT or a LONG. The directory and its entries must lie inside the bytes; a
// tag given twice counts with its larger value.
bool tiff_header_size(const u8* p, u64 n, headersize_t& out) {
    if (n < 8) return false;
    const bool big = p[0] == 'M';
    const auto u16_at = [&](u64 at) { return big ? read_be16(p + at) : read_le16(p + at); };
    const auto u32_at = [&](u64 at) { return big ? read_be32(p + at) : read_le32(p + at); };
    const u64 directory = u32_at(4);
    if (directory + 2 > n) return false;
    const u64 count = u16_at(directory);
    constexpr u64 entry_size = 12; // tag, type, count, value
    if (directory + 2 + count * entry_size > n) return false;
    bool has_width = false, has_length = false;
    for (u64 i = 0; i < count; i++) {
        const u64 entry = directory + 2 + i * entry_size;
        const u32 tag = u16_at(entry);
        if (tag != 256 && tag != 257) continue;
        const u32 type = u16_at(entry + 2);
        u32 value = 0;
        if (type == 3) // SHORT, at the start of the value field
            value = u16_at(entry + 8);
        else if (type == 4) // LONG
            value = u32_at(entry + 8);
        else
            return false;
        u32& field = tag == 256 ? out.width : out.height;
        bool& seen = tag == 256 ? has_width : has_length;
        field = seen ? std::max(field, value) : value;
        seen = true;
    }
    return has_width && has_length;
}

// BMP: the BITMAPINFOHEADER (or a later, longer header) holds a positive width and a signed
// height (negative for rows stored top-down).
bool bmp_header_size(const u8* p, u64 n, headersize_t& out) {
    constexpr u32 info_header_size = 40;
    if (n < 26 || p[0] != 'B' || p[1] != 'M' || read_le32(p + 14) < info_header_size) return false;
    const s32 width = s32(read_le32(p + 18));
    const s64 height = s32(read_le32(p + 22));
    if (width <= 0 || height == 0) return false;
    out.width = u32(width);
    out.height = u32(height < 0 ? -height : height);
    return true;
}

// PNM (P1 to P6): the first two numbers after the magic, whitespace and "#" comments skipped.
bool pnm_header_size(const u8* p, u64 n, headersize_t& out) {
    const auto space = [](u8 c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    if (n < 3 || p[0] != 'P' || p[1] < '1' || p[1] > '6' || !space(p[2])) return false;
    u64 pos = 2;
    const auto number = [&](u32& value) {
        while (pos < n) {
            if (space(p[pos])) {
                pos++;
            } else if (p[pos] == '#') {
                while (pos < n && p[pos] != '\n' && p[pos] != '\r')
                    pos++;
            } else {
                break;
            }
        }
        if (pos >= n || p[pos] < '0' || p[pos] > '9') return false;
        u64 v = 0;
        for (; pos < n && p[pos] >= '0' && p[pos] <= '9'; pos++) {
            v = v * 10 + u64(p[pos] - '0');
            if (v > UINT32_MAX) return false;
        }
        value = u32(v);
        return true;
    };
    return number(out.width) && number(out.height);
}

// WebP: the canvas size of its first chunk, a lossy frame (VP8), a lossless one (VP8L) or the
// extended header (VP8X).
bool webp_header_size(const u8* p, u64 n, headersize_t& out) {
    if (n < 30 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WEBP", 4) != 0) return false;
    const u8* chunk = p + 12;
    const u8* data = p + 20;
    if (std::memcmp(chunk, "VP8 ", 4) == 0) {
        // frame tag (3 bytes), start code, 14-bit width and height with a 2-bit scale each
        if (data[3] != 0x9D || data[4] != 0x01 || data[5] != 0x2A) return false;
        out.width = read_le16(data + 6) & 0x3FFF;
        out.height = read_le16(data + 8) & 0x3FFF;
        return true;
    }
    if (std::memcmp(chunk, "VP8L", 4) == 0) {
        // signature, then width - 1 and height - 1 in 14 bits each
        if (data[0] != 0x2F) return false;
        const u32 bits = read_le32(data + 1);
        out.width = (bits & 0x3FFF) + 1;
        out.height = ((bits >> 14) & 0x3FFF) + 1;
        return true;
    }
    if (std::memcmp(chunk, "VP8X", 4) == 0) {
        // flags, 3 reserved bytes, canvas width - 1 and height - 1 in 24 bits each
        out.width = read_le24(data + 4) + 1;
        out.height = read_le24(data + 7) + 1;
        return true;
    }
    return false;
}

// The size that the header of a format left to OpenCV gives. False for any other bytes (OpenCV
// also reads OpenEXR, JPEG 2000, DICOM, Radiance, Sun raster ...: those heavy readers would be
// reached only by outside bytes here) and for a header that cannot be read.
bool read_header_size(const buffer_t& bytes, headersize_t& out) {
    const u8* p = bytes.ptr;
    const u64 n = p ? bytes.num_bytes : 0;
    switch (image_detect_format(bytes)) {
    case IMAGEFORMAT_JPEG:
        return jpeg_left_to_opencv(bytes, out);
    case IMAGEFORMAT_PNG:
        return png_header_size(p, n, out) && png_reaches_end(bytes);
    case IMAGEFORMAT_TIFF:
        return tiff_header_size(p, n, out);
    default:
        return bmp_header_size(p, n, out) || pnm_header_size(p, n, out) || webp_header_size(p, n, out);
    }
}

// Copies OpenCV's rows into the locked pixels in red, green, blue (alpha) order, converting 16-bit
// samples to 8 bits. False for a depth other than 8 or 16 bits.
bool copy_rows(const cv::Mat& image, int channels, u8* first_row, u64 stride) {
    cv::Mat eight;
    const cv::Mat* source = &image;
    if (image.depth() == CV_16U) {
        // v / 257, rounded: 65535 → 255, 32896 → 128.
        image.convertTo(eight, CV_8U, 1.0 / 257.0);
        source = &eight;
    } else if (image.depth() != CV_8U) {
        return false;
    }
    cv::Mat target(image.rows, image.cols, CV_MAKETYPE(CV_8U, channels), first_row, size_t(stride));
    switch (channels) {
    case 1:
        source->copyTo(target);
        break;
    case 3:
        cv::cvtColor(*source, target, cv::COLOR_BGR2RGB);
        break;
    default:
        cv::cvtColor(*source, target, cv::COLOR_BGRA2RGBA);
        break;
    }
    // The conversions write into the pixels' own block; they must not have made another.
    return target.data == first_row;
}

} // namespace

void ocv_init() {
    static std::once_flag once;
    std::call_once(once, [] { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); });
}

bool ocv_read_info() {
    return false;
}

bool ocv_decode(const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels) {
    out_format = IMAGEFORMAT_Unknown;
    // OpenCV takes the encoded bytes as one row of int columns.
    if (!bytes.ptr || bytes.num_bytes == 0 || bytes.num_bytes > u64(INT_MAX)) return false;
    headersize_t size;
    if (!read_header_size(bytes, size)) return false;
    if (u64(size.width) * size.height > JPEG_MAX_DECODE_PIXELS) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image,
                   "image of %ux%u pixels is too large to decode (at most %llu)", size.width, size.height,
                   (unsigned long long)JPEG_MAX_DECODE_PIXELS);
        return false;
    }
    try {
        // The bytes are wrapped, not copied.
        const cv::Mat encoded(1, int(bytes.num_bytes), CV_8U, const_cast<u8*>(bytes.ptr));
        const cv::Mat image = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
        if (image.empty() || image.dims != 2) return false;
        const int channels = image.channels();
        PixelFormat format = PIXELFORMAT_Count;
        switch (channels) {
        case 1:
            format = PIXELFORMAT_L_8;
            break;
        case 3:
            format = PIXELFORMAT_RGB_888;
            break;
        case 4:
            format = PIXELFORMAT_RGBA_8888;
            break;
        default:
            return false;
        }
        if (image.depth() != CV_8U && image.depth() != CV_16U) return false;
        if (!pixels_alloc(out_pixels, u32(image.cols), u32(image.rows), format, ORIENTATION_Count)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Image,
                       "failed to reserve %dx%d pixels for a decoded image", image.cols, image.rows);
            return false;
        }
        u64 stride = 0;
        u8* first_row = nullptr;
        if (!pixels_lock(out_pixels, nullptr, &stride, &first_row)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Image,
                       "failed to reserve %dx%d pixels for a decoded image", image.cols, image.rows);
            pixels_clear(out_pixels);
            return false;
        }
        bool copied = false;
        try {
            copied = copy_rows(image, channels, first_row, stride);
        } catch (...) {
            pixels_unlock(out_pixels);
            pixels_clear(out_pixels);
            throw;
        }
        pixels_unlock(out_pixels);
        if (!copied) {
            pixels_clear(out_pixels);
            return false;
        }
        return true;
    } catch (const std::exception& e) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to open decode image (ocv)");
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "OpenCV: %s", e.what());
    } catch (...) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "failed to open decode image (ocv)");
    }
    return false;
}

} // namespace qm
