#pragma once
// Copying a rectangular region of one pixel buffer into a rectangular region of another, scaled
// to the destination region's size: OpenCV's resize first (same pixel format on both sides), then
// the program's own nearest-neighbour copy, which also converts between pixel formats.
//
// The destination must already have its size, format and orientation (pixels_alloc); the blit
// fills its bytes through pixels_lock / pixels_unlock. Regions are Rect2 edges in pixels; a missing
// region means the whole image. Nothing here logs: a false result tells the caller.

#include "qm/core/base.h"

namespace qm {

class ImageContext;
class Rect2;
struct pixels_t;

// The resampling filter (its code is kept in options and messages).
enum FilterMode : u8 {
    FILTERMODE_Nearest = 0, // nearest neighbour
    FILTERMODE_Linear = 1,  // bilinear
    FILTERMODE_Lanczos = 2, // Lanczos over 8 × 8 neighbours
    FILTERMODE_Area = 3,    // pixel area relation
};

// Copies the source region into the destination region. Both regions are resolved first
// (ImageContext::resolveRegion); a region that is not inside its image, or that is narrower or
// lower than one pixel, fails the blit before any byte is written. Then OpenCV resizes with the
// filter when the formats are equal; otherwise (or when OpenCV fails) the CPU blitter copies with
// nearest neighbour whatever filter was asked for. True when one of them copied the region.
bool image_blit(ImageContext& context, const pixels_t& src, pixels_t& dst, FilterMode filter,
                const Rect2* src_rect = nullptr, const Rect2* dst_rect = nullptr);

// ---- the two blitters (regions already resolved) ----

// Nothing to set up: the blitters keep no state.
void ocvblitter_init();
void cpublitter_init();

// OpenCV's resize over the program's own bytes (no copy, no reallocation). False when the pixel
// formats differ, a region is unusable or OpenCV fails. A filter code above 3 is reported through
// the assertion handler and resizes bilinearly.
bool ocvblitter_blit(const pixels_t& src, pixels_t& dst, FilterMode filter, const Rect2& src_rect,
                     const Rect2& dst_rect);
// Nearest neighbour with format conversion: destination pixel (x, y) takes source pixel
// (trunc(x × sx), trunc(y × sy)) of the source region, sx and sy being the float ratios of the
// region widths and heights. Supported: RGBA_8888, RGB_888 and L_8 to any of these three (grey
// (2 × red + 4 × green + blue) >> 3, so white becomes 223; grey to colour repeats the grey, alpha
// 255); every pair with ABGR_8888 fails. Only FILTERMODE_Nearest is accepted (another filter is
// reported through the assertion handler and fails). The destination is unlocked in every case.
bool cpublitter_blit(const pixels_t& src, pixels_t& dst, FilterMode filter, const Rect2& src_rect,
                     const Rect2& dst_rect);

} // namespace qm
