#include "qm/image/imagecontext.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/image/imageformat.h"
#include "qm/image/pixels.h"

namespace qm {

// The image state of one thread. Closed at thread start.
struct imagetls_t {
    bool is_open = false;
};

namespace {

thread_local imagetls_t tls_image;

} // namespace

ImageContext::ImageContext(bool open) : m_tls(&tls_image) {
    if (open && !m_tls->is_open) this->open();
}

ImageContext::~ImageContext() = default;

void ImageContext::open() {
    QM_ASSERT_AS(m_tls->is_open == false, "m_tls.is_open == false");
    m_tls->is_open = true;
}

bool ImageContext::readInfo(const buffer_t& bytes, ImageFormat& format, pixelinfo_t& info, exif_t&) {
    format = IMAGEFORMAT_Unknown;
    pixelinfo_init(info);
    const ImageFormat detected = image_detect_format(bytes);
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "no image reader is available for %s data (%llu bytes)",
               ImageFormat_to_string(detected).cstr, (unsigned long long)buffer_num_bytes(bytes));
    return false;
}

bool ImageContext::decode(const buffer_t& bytes, ImageFormat& format, pixels_t&) {
    format = IMAGEFORMAT_Unknown;
    const ImageFormat detected = image_detect_format(bytes);
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "no image decoder is available for %s data (%llu bytes)",
               ImageFormat_to_string(detected).cstr, (unsigned long long)buffer_num_bytes(bytes));
    return false;
}

bool ImageContext::encode(ImageFormat format, const pixels_t& pixels, buffer_t&) {
    if (format != IMAGEFORMAT_JPEG) return false;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "no JPEG encoder is available for %ux%u pixels",
               pixels.info.width, pixels.info.height);
    return false;
}

u64 ImageContext::jpegLength(const buffer_t& bytes) {
    if (image_detect_format(bytes) != IMAGEFORMAT_JPEG) return 0;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "no JPEG reader is available to measure %llu bytes",
               (unsigned long long)buffer_num_bytes(bytes));
    return 0;
}

} // namespace qm
