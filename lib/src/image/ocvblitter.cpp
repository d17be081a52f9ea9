/*
 * Scales a rectangle of one image into a rectangle of another. image_blit first turns the optional
 * regions into concrete rectangles, then hands them to the OpenCV path, which wraps the pixel
 * memory of both images in matrices and resizes without an intermediate copy. When that path
 * declines or fails, the CPU blitter gets the same rectangles.
 */
#include "qm/image/blit.h"

#include "qm/image/geometry.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace qm {

namespace {

// The OpenCV matrix type of a pixel format; -1 for none.
int mat_type(PixelFormat format) {
    switch (format) {
    case PIXELFORMAT_RGB_888:
        return CV_8UC3;
    case PIXELFORMAT_RGBA_8888:
    // Both four-byte orders share a type because resizing treats the channels alike and the blit
    // demands equal formats.
    case PIXELFORMAT_ABGR_8888:
        return CV_8UC4;
    case PIXELFORMAT_L_8:
        return CV_8UC1;
    default:
        return -1;
    }
}

int interpolation_of(FilterMode filter) {
    switch (filter) {
    case FILTERMODE_Nearest:
        return cv::INTER_NEAREST;
    case FILTERMODE_Linear:
        return cv::INTER_LINEAR;
    case FILTERMODE_Lanczos:
        return cv::INTER_LANCZOS4;
    case FILTERMODE_Area:
        return cv::INTER_AREA;
    }
    QM_ASSERT_AS(filter <= FILTERMODE_Area, "filter <= FILTERMODE_Area");
    return cv::INTER_LINEAR;
}

} // namespace

void ocvblitter_init() {}

bool ocvblitter_blit(const pixels_t& src, pixels_t& dst, FilterMode filter, const Rect2& src_rect,
                     const Rect2& dst_rect) {
    if (src.info.format != dst.info.format) return false;
    const int type = mat_type(src.info.format);
    if (type < 0) return false;
    // The casts drop fractions, so a region 0.5 pixels wide becomes 0 and is refused below.
    const int src_width = int(src_rect.width());
    const int src_height = int(src_rect.height());
    const int dst_width = int(dst_rect.width());
    const int dst_height = int(dst_rect.height());
    if (src_width <= 0 || src_height <= 0 || dst_width <= 0 || dst_height <= 0) return false;
    const int interpolation = interpolation_of(filter);
    const u8* from = pixels_region_ptr(src, &src_rect);
    if (!from) return false;
    u64 dst_stride = 0;
    u8* to = nullptr;
    if (!pixels_lock(dst, &dst_rect, &dst_stride, &to)) return false;
    bool ok = false;
    try {
        // The step is the whole image's stride, so moving down a row skips the pixels outside the
        // region.
        const cv::Mat source(src_height, src_width, type, const_cast<u8*>(from), size_t(pixels_stride(src)));
        cv::Mat target(dst_height, dst_width, type, to, size_t(dst_stride));
        cv::resize(source, target, target.size(), 0, 0, interpolation);
        // Same size and type: OpenCV writes into the program's bytes and never reallocates.
        ok = target.data == to;
    } catch (...) {
        // Swallowing the exception lets control reach pixels_unlock, which must follow the
        // successful lock.
        ok = false;
    }
    pixels_unlock(dst);
    return ok;
}

bool image_blit(ImageContext& context, const pixels_t& src, pixels_t& dst, FilterMode filter,
                const Rect2* src_rect, const Rect2* dst_rect) {
    Rect2 from;
    Rect2 to;
    if (!context.resolveRegion(src, src_rect, from) || !context.resolveRegion(dst, dst_rect, to))
        return false;
    if (ocvblitter_blit(src, dst, filter, from, to)) return true;
    // The fallback uses nearest sampling whatever filter the caller asked for.
    return cpublitter_blit(src, dst, FILTERMODE_Nearest, from, to);
}

} // namespace qm
