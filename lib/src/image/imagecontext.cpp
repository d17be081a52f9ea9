#include "qm/image/imagecontext.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/image/blit.h"
#include "qm/image/cr3.h"
#include "qm/image/exif.h"
#include "qm/image/geometry.h"
#include "qm/image/histogram.h"
#include "qm/image/imageformat.h"
#include "qm/image/jpeg.h"
#include "qm/image/opencv.h"
#include "qm/image/pixels.h"
#include "qm/image/raw.h"

namespace qm {

// The image state of one thread. Closed at thread start; opened by the first handle made with the
// open flag; its library objects are destroyed when the thread ends.
struct imagetls_t {
    bool is_open = false;
    jpegstate_t jpeg{};
    rawstate_t raw{};
    cr3state_t cr3{};
};

namespace {

void imagecontext_thread_exit();

// Holds the thread's state; its destructor is the thread's exit hook.
struct ThreadImageState {
    imagetls_t state;
    ~ThreadImageState() { imagecontext_thread_exit(); }
};

thread_local ThreadImageState t_image;

// Frees what the thread's decoders hold. Runs once, when the thread ends.
void imagecontext_thread_exit() {
    imagetls_t& state = t_image.state;
    jpeg_term(state.jpeg);
    raw_term(state.raw);
    cr3_term(state.cr3);
    state.is_open = false;
}

} // namespace

ImageContext::ImageContext(bool open) : m_tls(&t_image.state) {
    if (open && !m_tls->is_open) this->open();
}

ImageContext::~ImageContext() = default;

void ImageContext::open() {
    QM_ASSERT_AS(m_tls->is_open == false, "m_tls.is_open == false");
    if (m_tls->is_open) return;
    jpeg_init(m_tls->jpeg);
    raw_init(m_tls->raw);
    cr3_init(m_tls->cr3);
    ocv_init();
    ocvblitter_init();
    cpublitter_init();
    // The metadata engine last; a failure to start it is logged there and the state opens anyway.
    exif_engine_start();
    m_tls->is_open = true;
}

bool ImageContext::readInfo(const buffer_t& bytes, ImageFormat& format, pixelinfo_t& info, exif_t& exif) {
    exif_clear(exif);
    QM_ASSERT_AS(m_tls->is_open, "m_tls.is_open");
    if (!m_tls->is_open) return false;
    const ImageFormat detected = image_detect_format(bytes);
    ImageFormat found = IMAGEFORMAT_Unknown;
    const bool ok = (detected == IMAGEFORMAT_JPEG && jpeg_read_info(m_tls->jpeg, bytes, found, info)) ||
                    raw_read_info(m_tls->raw, bytes, found, info, exif) ||
                    cr3_read_info(m_tls->cr3, bytes, found, info, exif) || ocv_read_info();
    if (!ok) return false;
    if (!exif_is_valid(exif)) exif_read(exif, bytes);
    if (info.orientation == ORIENTATION_Count && exif_is_valid(exif))
        info.orientation = exif_orientation(exif);
    format = found;
    return true;
}

bool ImageContext::readJpegSize(const buffer_t& bytes, u32& width, u32& height) {
    QM_ASSERT_AS(m_tls->is_open, "m_tls.is_open");
    if (!m_tls->is_open || image_detect_format(bytes) != IMAGEFORMAT_JPEG) return false;
    ImageFormat found = IMAGEFORMAT_Unknown;
    pixelinfo_t info;
    if (!jpeg_read_info(m_tls->jpeg, bytes, found, info)) return false;
    width = info.width;
    height = info.height;
    return true;
}

bool ImageContext::decode(const buffer_t& bytes, ImageFormat& format, pixels_t& pixels) {
    format = IMAGEFORMAT_Unknown;
    QM_ASSERT_AS(m_tls->is_open, "m_tls.is_open");
    if (!m_tls->is_open) return false;
    const ImageFormat detected = image_detect_format(bytes);
    ImageFormat found = IMAGEFORMAT_Unknown;
    const bool ok = (detected == IMAGEFORMAT_JPEG && jpeg_decode(m_tls->jpeg, bytes, found, pixels)) ||
                    raw_decode(m_tls->raw, bytes, found, pixels) ||
                    cr3_decode(m_tls->cr3, bytes, found, pixels) || ocv_decode(bytes, found, pixels);
    if (!ok) return false;
    // The program's own files (the image cache's levels) carry one known segment: read it directly.
    if (pixels.info.orientation == ORIENTATION_Count && found == IMAGEFORMAT_JPEG)
        pixels.info.orientation = jpeg_own_orientation(bytes);
    if (pixels.info.orientation == ORIENTATION_Count) {
        exif_t exif;
        exif_init(exif);
        if (exif_read(exif, bytes)) pixels.info.orientation = exif_orientation(exif);
        exif_term(exif);
    }
    format = found;
    return true;
}

bool ImageContext::encode(ImageFormat format, const pixels_t& pixels, buffer_t& out) {
    if (format != IMAGEFORMAT_JPEG) return false;
    QM_ASSERT_AS(m_tls->is_open, "m_tls.is_open");
    if (!m_tls->is_open) return false;
    return jpeg_encode(m_tls->jpeg, pixels, out);
}

u64 ImageContext::jpegLength(const buffer_t& bytes) {
    if (image_detect_format(bytes) != IMAGEFORMAT_JPEG) return 0;
    return jpeg_stream_length(bytes);
}

bool ImageContext::resolveRegion(const pixels_t& pixels, const Rect2* rect, Rect2& out) {
    const Rect2 whole = Rect2::fromSize(f32(pixels.info.width), f32(pixels.info.height));
    const Rect2 region = rect ? *rect : whole;
    // Narrower or lower than one pixel is nothing to copy (and NaN edges fail both tests).
    if (!whole.contains(region) || !(region.width() >= 1.0f) || !(region.height() >= 1.0f)) return false;
    out = region;
    return true;
}

bool ImageContext::histogram(const pixels_t& pixels, histogram_t& out) {
    return histogram_build(m_tls, pixels, out);
}

} // namespace qm
