#pragma once
// Pixel buffers. A pixels_t is a byte buffer (tag "pix") plus its pixelinfo_t: width, height, pixel
// format and orientation. Rows are packed top row first: the stride is always width × bytes per
// pixel, and a full buffer holds stride × height bytes. Copies share the bytes (copy on write); the
// orientation is metadata only and never applied to the bytes. A buffer belongs to one thread at a
// time; shared bytes may cross threads. A zero-initialised pixels_t must be set up with pixels_init.
//
// Writing: pixels_alloc, then pixels_lock, write every row, then pixels_unlock.
// Reading: pixels_region_ptr and pixels_stride.
// Failures are returned (false or null) and not logged; the callers log.

#include "qm/core/base.h"
#include "qm/core/enums.h"

namespace qm {

class Rect2;

struct pixelinfo_t {
    u32 width = 0;
    u32 height = 0;
    PixelFormat format = PIXELFORMAT_Count;      // PIXELFORMAT_Count: no pixels
    Orientation orientation = ORIENTATION_Count; // ORIENTATION_Count: not known yet
};

struct pixels_t {
    buffer_t buffer{};
    pixelinfo_t info{};
};

// 3, 4, 4, 1 for the four pixel formats; 0 for any other code.
u32 pixelformat_bytes_per_pixel(PixelFormat format);

// ---- pixel info ----

// 0 × 0, no format, orientation not known.
void pixelinfo_init(pixelinfo_t& obj);
void pixelinfo_term(pixelinfo_t& obj);
void pixelinfo_set(pixelinfo_t& obj, u32 width, u32 height, PixelFormat format, Orientation orientation);
inline u32 pixelinfo_width(const pixelinfo_t& obj) {
    return obj.width;
}
inline u32 pixelinfo_height(const pixelinfo_t& obj) {
    return obj.height;
}
inline PixelFormat pixelinfo_format(const pixelinfo_t& obj) {
    return obj.format;
}
inline Orientation pixelinfo_orientation(const pixelinfo_t& obj) {
    return obj.orientation;
}
// True when any of the four fields differ (a texture made from a must then be made anew).
bool pixelinfo_differs(const pixelinfo_t& a, const pixelinfo_t& b);

// ---- life cycle ----

// Empty buffer with tag "pix" and the info of pixelinfo_init.
void pixels_init(pixels_t& obj);
// Releases the bytes; the info returns to that of pixelinfo_init.
void pixels_term(pixels_t& obj);
// No bytes (the block is kept for the next write, as buffer_clear keeps it) and the info reset.
void pixels_clear(pixels_t& obj);
// The destination shares the source's bytes and takes its info. False when memory runs out (the
// destination is then unchanged).
bool pixels_copy(pixels_t& dst, const pixels_t& src);

// ---- queries ----

// True when width, height and format describe pixels and the buffer holds all of them
// (stride × height bytes).
bool pixels_is_valid(const pixels_t& obj);
// width × bytes per pixel.
u64 pixels_stride(const pixels_t& obj);
inline u64 pixels_num_bytes(const pixels_t& obj) {
    return obj.buffer.num_bytes;
}
inline const pixelinfo_t& pixels_info(const pixels_t& obj) {
    return obj.info;
}
// The first byte of the region (the whole image when region is null). Null when the pixels are
// not valid (pixels_is_valid), or when the region does not lie inside (0, 0, width, height);
// a region outside the image is never clamped. The region's edges are truncated to whole pixels.
const u8* pixels_region_ptr(const pixels_t& obj, const Rect2* region = nullptr);

// ---- writing ----

// Makes room for width × height × bytes per pixel bytes without changing the bytes held, then
// stores the info. False (info unchanged) when the size does not fit in memory.
bool pixels_alloc(pixels_t& obj, u32 width, u32 height, PixelFormat format, Orientation orientation);
// As pixels_alloc for a writer that writes every pixel before any is read (a decoder, a resize): a
// new block is neither zeroed nor given the bytes held, which a large image would otherwise pay for
// in a pass over all of its memory. A writer that stops part way clears the pixels.
bool pixels_alloc_for_overwrite(pixels_t& obj, u32 width, u32 height, PixelFormat format,
                                Orientation orientation);
// Opens the buffer for writing with room for the whole image (in a block of its own, keeping the
// bytes held) and gives the stride and the region's first byte (the whole image when region is
// null). False, with *out_ptr null, when the info describes no pixels, the region does not lie
// inside the image, or memory runs out. Every successful lock is ended with pixels_unlock.
bool pixels_lock(pixels_t& obj, const Rect2* region, u64* out_stride, u8** out_ptr);
// Ends the write: the buffer now holds the whole image (stride × height bytes).
void pixels_unlock(pixels_t& obj);

} // namespace qm
