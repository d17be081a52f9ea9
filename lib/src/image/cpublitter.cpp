/*
 * Copies a rectangle of one image into a rectangle of another on the CPU, picking the nearest
 * source pixel and converting between RGBA, RGB and 8-bit L pixels. cpublitter_blit locks the
 * destination, works out once per blit which source column and row each destination column and row
 * reads, and gathers this in a Plan. copy_converted then picks the conversion for the format pair,
 * and copy_rows and copy_row run it over the locked memory. A lock that was taken is released
 * whether or not the formats were supported.
 */
#include "qm/image/blit.h"

#include "qm/core/buffer.h"
#include "qm/image/geometry.h"
#include "qm/image/pixels.h"

#include <vector>

namespace qm {

namespace {

inline u8 grey_of(u32 r, u32 g, u32 b) {
    return u8((2 * r + 4 * g + b) >> 3);
}

// One destination row from the source row: columns[x] is the byte offset of the source pixel of
// destination column x.
template <u32 SrcBpp, u32 DstBpp, typename Convert>
void copy_row(const u8* src, u8* dst, const u64* columns, u32 width, bool identity, Convert convert) {
    // When each column reads the source column of the same index, the offsets are plain multiples
    // of the pixel size, so the table lookup is skipped.
    if (identity) {
        for (u32 x = 0; x < width; x++)
            convert(src + u64(x) * SrcBpp, dst + u64(x) * DstBpp);
    } else {
        for (u32 x = 0; x < width; x++)
            convert(src + columns[x], dst + u64(x) * DstBpp);
    }
}

// Everything the copy loops need, settled before they start. It owns nothing: dst may be written
// only until pixels_unlock, and columns and rows point into vectors local to cpublitter_blit.
struct Plan {
    const u8* src = nullptr;
    u64 src_stride = 0;
    u8* dst = nullptr;
    u64 dst_stride = 0;
    u32 width = 0;
    u32 height = 0;
    const u64* columns = nullptr;
    const u64* rows = nullptr; // byte offset of the source row of each destination row
    bool identity = false;     // columns[x] == x × source bytes per pixel
};

template <u32 SrcBpp, u32 DstBpp, typename Convert> void copy_rows(const Plan& plan, Convert convert) {
    for (u32 y = 0; y < plan.height; y++) {
        // Rows go through their table even when identity is set, because that flag covers columns
        // only: a blit may keep its width and still scale its height.
        copy_row<SrcBpp, DstBpp>(plan.src + plan.rows[y], plan.dst + u64(y) * plan.dst_stride, plan.columns,
                                 plan.width, plan.identity, convert);
    }
}

// The nine supported conversions; false for any other pair (nothing written).
bool copy_converted(PixelFormat from, PixelFormat to, const Plan& plan) {
    // The format pair is resolved once per blit, so the loops run with fixed pixel sizes and a
    // single conversion.
    switch (from) {
    case PIXELFORMAT_RGBA_8888:
        switch (to) {
        case PIXELFORMAT_RGBA_8888:
            copy_rows<4, 4>(plan,
                            [](const u8* s, u8* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = s[3]; });
            return true;
        case PIXELFORMAT_RGB_888:
            copy_rows<4, 3>(plan, [](const u8* s, u8* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2]; });
            return true;
        case PIXELFORMAT_L_8:
            copy_rows<4, 1>(plan, [](const u8* s, u8* d) { d[0] = grey_of(s[0], s[1], s[2]); });
            return true;
        default:
            return false;
        }
    case PIXELFORMAT_RGB_888:
        switch (to) {
        case PIXELFORMAT_RGBA_8888:
            // The source has no alpha, so each pixel becomes opaque with 255.
            copy_rows<3, 4>(plan,
                            [](const u8* s, u8* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255; });
            return true;
        case PIXELFORMAT_RGB_888:
            copy_rows<3, 3>(plan, [](const u8* s, u8* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2]; });
            return true;
        case PIXELFORMAT_L_8:
            copy_rows<3, 1>(plan, [](const u8* s, u8* d) { d[0] = grey_of(s[0], s[1], s[2]); });
            return true;
        default:
            return false;
        }
    case PIXELFORMAT_L_8:
        switch (to) {
        case PIXELFORMAT_RGBA_8888:
            copy_rows<1, 4>(plan, [](const u8* s, u8* d) { d[0] = d[1] = d[2] = s[0], d[3] = 255; });
            return true;
        case PIXELFORMAT_RGB_888:
            copy_rows<1, 3>(plan, [](const u8* s, u8* d) { d[0] = d[1] = d[2] = s[0]; });
            return true;
        case PIXELFORMAT_L_8:
            copy_rows<1, 1>(plan, [](const u8* s, u8* d) { d[0] = s[0]; });
            return true;
        default:
            return false;
        }
    default:
        return false;
    }
}

bool supported(PixelFormat format) {
    return format == PIXELFORMAT_RGBA_8888 || format == PIXELFORMAT_RGB_888 || format == PIXELFORMAT_L_8;
}

// Source index of destination index i: trunc(i × scale), kept inside the source image (float
// rounding must never reach past its last pixel).
u64 source_index(u32 i, f32 scale, u64 limit) {
    // Stretching 4 pixels to 8 gives scale 0.5 and the indexes 0, 0, 1, 1, 2, 2, 3, 3; shrinking 8
    // to 4 gives scale 2 and 0, 2, 4, 6. limit must be at least 1, because limit - 1 would wrap at
    // 0.
    const u64 index = u64(f32(i) * scale);
    return index < limit ? index : limit - 1;
}

} // namespace

void cpublitter_init() {}

bool cpublitter_blit(const pixels_t& src, pixels_t& dst, FilterMode filter, const Rect2& src_rect,
                     const Rect2& dst_rect) {
    // The filter is tested again below, so if execution gets past this assert, another filter
    // copies nothing and returns false.
    QM_ASSERT(filter == FILTERMODE_Nearest);
    const u8* from = pixels_region_ptr(src, &src_rect);
    // Returning here is fine without an unlock, since the destination is not locked yet.
    if (!from) return false;
    u64 dst_stride = 0;
    u8* to = nullptr;
    if (!pixels_lock(dst, &dst_rect, &dst_stride, &to)) return false;

    bool ok = false;
    const u32 width = u32(dst_rect.width());
    const u32 height = u32(dst_rect.height());
    if (filter == FILTERMODE_Nearest && supported(src.info.format) && supported(dst.info.format) &&
        width > 0 && height > 0) {
        // The truncated width and height are above 0 here, so neither division has a zero divisor.
        const f32 sx = src_rect.width() / dst_rect.width();
        const f32 sy = src_rect.height() / dst_rect.height();
        const u64 bpp = pixelformat_bytes_per_pixel(src.info.format);
        const u64 src_stride = pixels_stride(src);
        // Columns and rows left in the source image from the region's first pixel.
        const u64 columns_left = src.info.width - u64(src_rect.left());
        const u64 rows_left = src.info.height - u64(src_rect.top());
        std::vector<u64> columns(width);
        std::vector<u64> rows(height);
        bool identity = true;
        for (u32 x = 0; x < width; x++) {
            const u64 index = source_index(x, sx, columns_left);
            columns[x] = index * bpp;
            // A single column that differs, through scaling or the clamp in source_index, sends
            // all rows through the table.
            identity = identity && index == x;
        }
        for (u32 y = 0; y < height; y++)
            rows[y] = source_index(y, sy, rows_left) * src_stride;
        Plan plan;
        plan.src = from;
        plan.src_stride = src_stride;
        plan.dst = to;
        plan.dst_stride = dst_stride;
        plan.width = width;
        plan.height = height;
        plan.columns = columns.data();
        plan.rows = rows.data();
        plan.identity = identity;
        ok = copy_converted(src.info.format, dst.info.format, plan);
    }
    // Every path after a successful pixels_lock must reach this call, which is why failures above
    // only leave ok false.
    pixels_unlock(dst);
    return ok;
}

} // namespace qm
