#include "qm/image/opencv.h"

#include "qm/core/log.h"
#include "qm/image/imageformat.h"
#include "qm/image/jpeg.h"
#include "qm/image/pixels.h"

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

// The number of colour components in a JPEG's frame header; 0 when the marker walk finds no frame
// header before the scan or the end of the bytes.
u32 jpeg_frame_components(const buffer_t& bytes) {
    const u8* p = bytes.ptr;
    const u64 n = p ? bytes.num_bytes : 0;
    u64 pos = 2; // after the start marker
    while (pos + 1 < n && p[pos] == 0xFF) {
        u64 m = pos + 1;
        while (m < n && p[m] == 0xFF) // fill bytes
            m++;
        if (m >= n) return 0;
        const u8 marker = p[m];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos = m + 1;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA || m + 2 >= n) return 0;
        const u64 length = (u64(p[m + 1]) << 8) | p[m + 2];
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) return length >= 8 && m + 8 < n ? p[m + 8] : 0;
        pos = m + 1 + length;
    }
    return 0;
}

// Whether JPEG bytes refused by the JPEG codec may be decoded here: only a whole CMYK (or YCCK)
// JPEG, whose colour space the codec does not convert. Any other refused JPEG is cut or corrupt,
// and OpenCV would fill its missing part with grey and report success.
bool jpeg_left_to_opencv(const buffer_t& bytes) {
    return jpeg_frame_components(bytes) == 4 && jpeg_stream_length(bytes) != 0;
}

// Whether a PNG's chunks lead to its end chunk (IEND) inside the bytes. A cut PNG is refused
// before OpenCV, whose PNG library would print its complaint to standard error.
bool png_reaches_end(const buffer_t& bytes) {
    const u8* p = bytes.ptr;
    const u64 n = p ? bytes.num_bytes : 0;
    u64 pos = 8; // after the signature
    while (n >= 8 && pos <= n - 8) {
        const u64 length =
            (u64(p[pos]) << 24) | (u64(p[pos + 1]) << 16) | (u64(p[pos + 2]) << 8) | p[pos + 3];
        if (std::memcmp(p + pos + 4, "IEND", 4) == 0) return true;
        pos += 12 + length; // length, type, data, CRC
    }
    return false;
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
    const ImageFormat detected = image_detect_format(bytes);
    if (detected == IMAGEFORMAT_JPEG && !jpeg_left_to_opencv(bytes)) return false;
    if (detected == IMAGEFORMAT_PNG && !png_reaches_end(bytes)) return false;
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
