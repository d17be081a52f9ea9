/*
 * Keeps an image as one tagged buffer plus a description of its size, format and orientation. Rows
 * are packed without padding, so stride, total size and region offsets are all computed from the
 * description instead of being stored. Writers allocate first, then lock, write through the
 * returned pointer and unlock; readers can ask for a region pointer directly. The description
 * therefore has to match the buffer, and the allocating and copying functions change it only once
 * the buffer step has succeeded.
 */
#include "qm/image/pixels.h"

#include "qm/core/buffer.h"
#include "qm/image/geometry.h"

namespace qm {

namespace {

constexpr u32 PIXELS_TAG = make_tag("pix");

// width × height × bytes per pixel; false when it does not fit in 64 bits.
bool image_bytes(u32 width, u32 height, PixelFormat format, u64& out) {
    // Two 32-bit factors cannot overflow 64 bits; only the multiplication by bytes per pixel needs
    // the check below.
    const u64 pixels = u64(width) * u64(height);
    const u64 bpp = pixelformat_bytes_per_pixel(format);
    // Dividing the limit avoids overflowing in the test itself. An unknown format has 0 bytes per
    // pixel, which skips the division and gives a size of 0.
    if (bpp != 0 && pixels > ~u64(0) / bpp) return false;
    out = pixels * bpp;
    return true;
}

// The byte offset of the region's first byte, or false when the region does not lie inside the
// image or its first byte lies beyond `available` bytes.
bool region_offset(const pixels_t& obj, const Rect2* region, u64 available, u64& out) {
    out = 0;
    if (!region) return true;
    const Rect2 whole =
        Rect2::aligned(0.0f, 0.0f, f32(obj.info.width), f32(obj.info.height), RECTALIGN_TopLeft);
    if (!whole.contains(*region)) return false;
    const u64 left = u64(region->left());
    const u64 top = u64(region->top());
    // In an RGB image 100 pixels wide the stride is 300, so a region at left 10, top 2 starts at
    // 300 * 2 + 3 * 10 = 630.
    out = pixels_stride(obj) * top + u64(pixelformat_bytes_per_pixel(obj.info.format)) * left;
    return out == 0 || out < available;
}

} // namespace

u32 pixelformat_bytes_per_pixel(PixelFormat format) {
    switch (format) {
    case PIXELFORMAT_RGB_888:
        return 3;
    case PIXELFORMAT_RGBA_8888:
    case PIXELFORMAT_ABGR_8888:
        return 4;
    case PIXELFORMAT_L_8:
        return 1;
    default:
        return 0;
    }
}

// ---- pixel info ----

void pixelinfo_init(pixelinfo_t& obj) {
    obj = pixelinfo_t{};
}

void pixelinfo_term(pixelinfo_t&) {}

void pixelinfo_set(pixelinfo_t& obj, u32 width, u32 height, PixelFormat format, Orientation orientation) {
    obj.width = width;
    obj.height = height;
    obj.format = format;
    obj.orientation = orientation;
}

bool pixelinfo_differs(const pixelinfo_t& a, const pixelinfo_t& b) {
    return a.width != b.width || a.height != b.height || a.format != b.format ||
           a.orientation != b.orientation;
}

// ---- life cycle ----

void pixels_init(pixels_t& obj) {
    buffer_init(obj.buffer);
    buffer_set_tag(obj.buffer, PIXELS_TAG);
    pixelinfo_init(obj.info);
}

void pixels_term(pixels_t& obj) {
    buffer_term(obj.buffer);
    // Sets the tag again after the buffer is terminated, as pixels_init does after initialising
    // it.
    buffer_set_tag(obj.buffer, PIXELS_TAG);
    pixelinfo_init(obj.info);
}

void pixels_clear(pixels_t& obj) {
    buffer_clear(obj.buffer);
    pixelinfo_init(obj.info);
}

bool pixels_copy(pixels_t& dst, const pixels_t& src) {
    // Copying an image onto itself must not reach the buffer copy, where source and destination
    // would be the same object.
    if (&dst == &src) return true;
    if (!buffer_copy_owned(dst.buffer, src.buffer)) return false;
    dst.info = src.info;
    return true;
}

// ---- queries ----

bool pixels_is_valid(const pixels_t& obj) {
    u64 needed = 0;
    if (obj.info.width == 0 || obj.info.height == 0 || pixelformat_bytes_per_pixel(obj.info.format) == 0) {
        return false;
    }
    if (!image_bytes(obj.info.width, obj.info.height, obj.info.format, needed)) return false;
    // A buffer larger than the image is accepted, since pixels_alloc_for_overwrite may keep a
    // longer block.
    return obj.buffer.ptr != nullptr && obj.buffer.num_bytes >= needed;
}

u64 pixels_stride(const pixels_t& obj) {
    return u64(obj.info.width) * pixelformat_bytes_per_pixel(obj.info.format);
}

const u8* pixels_region_ptr(const pixels_t& obj, const Rect2* region) {
    if (!pixels_is_valid(obj)) return nullptr;
    u64 offset = 0;
    if (!region_offset(obj, region, obj.buffer.num_bytes, offset)) return nullptr;
    return obj.buffer.ptr + offset;
}

// ---- writing ----

bool pixels_alloc(pixels_t& obj, u32 width, u32 height, PixelFormat format, Orientation orientation) {
    u64 needed = 0;
    if (!image_bytes(width, height, format, needed)) return false;
    // On failure the old description stays in place.
    if (!buffer_reserve(obj.buffer, needed)) return false;
    pixelinfo_set(obj.info, width, height, format, orientation);
    return true;
}

bool pixels_alloc_for_overwrite(pixels_t& obj, u32 width, u32 height, PixelFormat format,
                                Orientation orientation) {
    u64 needed = 0;
    if (!image_bytes(width, height, format, needed)) return false;
    if (needed > 0) {
        const u64 used = obj.buffer.num_bytes;
        // Asks for the larger of the new size and the bytes in use: with 1200 bytes in use and 300
        // needed, it locks 1200. A size of 0 skips the buffer and changes only the description.
        if (!buffer_lock_for_overwrite(obj.buffer, needed > used ? needed : used, nullptr)) return false;
        // A block kept keeps its bytes; a new one holds none yet.
        buffer_unlock(obj.buffer, obj.buffer.num_bytes);
    }
    pixelinfo_set(obj.info, width, height, format, orientation);
    return true;
}

// Locks the bytes of the whole image even when a region is given; the region only moves the
// returned pointer. The stride is written even on failure, while the pointer is then null.
bool pixels_lock(pixels_t& obj, const Rect2* region, u64* out_stride, u8** out_ptr) {
    if (out_ptr) *out_ptr = nullptr;
    if (out_stride) *out_stride = pixels_stride(obj);
    u64 needed = 0;
    if (!image_bytes(obj.info.width, obj.info.height, obj.info.format, needed) || needed == 0) return false;
    u64 offset = 0;
    // The region is checked before locking, so a refusal leaves no lock to release.
    if (!region_offset(obj, region, needed, offset)) return false;
    u8* ptr = nullptr;
    if (!buffer_lock(obj.buffer, needed, &ptr)) return false;
    if (out_ptr) *out_ptr = ptr + offset;
    return true;
}

void pixels_unlock(pixels_t& obj) {
    u64 needed = 0;
    // The byte count is computed again from the description, which must not change between lock
    // and unlock.
    if (!image_bytes(obj.info.width, obj.info.height, obj.info.format, needed)) needed = 0;
    buffer_unlock(obj.buffer, needed);
}

} // namespace qm
