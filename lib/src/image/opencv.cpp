#include "qm/image/opencv.h"

namespace qm {

bool ocv_read_info() {
    return false;
}

// OpenCV's image codecs are not linked into the image library, so no buffer decodes here: the
// decoder declines without a log line and the dispatch reports the failure.
bool ocv_decode(const buffer_t&, ImageFormat& out_format, pixels_t&) {
    out_format = IMAGEFORMAT_Unknown;
    return false;
}

} // namespace qm
