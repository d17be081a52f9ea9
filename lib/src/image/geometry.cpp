/*
 * Does the rectangle and vector arithmetic for placing an image on screen and magnifying a part of
 * it. Rectangles are held as four edges with y growing downwards, and apart from set the methods
 * here leave their rectangle unchanged. The free functions build on them: compute_image_geometry
 * fits the image into the display, compute_loupe_uvrect turns a focus point into a region of the
 * stored image in 0 to 1 coordinates, and project_loupe_uvrect takes such a region back to the
 * screen. The orientation decides which axes swap or mirror between the two.
 */
#include "qm/image/geometry.h"

#include "qm/core/utf8.h"
#include "qm/image/orientation.h"
#include "qm/image/pixels.h"

#include <algorithm>
#include <cmath>

#include <type_traits>

namespace qm {

// These checks pin both types to bare floats without padding, which code that copies them as raw
// memory can rely on. A virtual method or an extra field would stop the build here.
static_assert(sizeof(Vec2) == 2 * sizeof(f32) && std::is_trivially_copyable_v<Vec2>);
static_assert(sizeof(Rect2) == 4 * sizeof(f32) && std::is_trivially_copyable_v<Rect2>);
static_assert(std::is_standard_layout_v<Vec2> && std::is_standard_layout_v<Rect2>);

Rect2 Rect2::fromEdges(f32 left, f32 top, f32 right, f32 bottom) {
    Rect2 r;
    r.set(left, top, right, bottom);
    return r;
}

Rect2 Rect2::fromSize(f32 width, f32 height) {
    return fromEdges(0.0f, 0.0f, width, height);
}

// Places a box of the given size around an anchor point. With x 100 and width 40, Left gives 100
// to 140, Right 60 to 100, and neither flag 80 to 120. Left wins over Right and Top over Bottom
// when both are set.
Rect2 Rect2::aligned(f32 x, f32 y, f32 width, f32 height, u32 flags) {
    f32 left = x - width * 0.5f;
    if (flags & RECTALIGN_Left) {
        left = x;
    } else if (flags & RECTALIGN_Right) {
        left = x - width;
    }
    f32 top = y - height * 0.5f;
    if (flags & RECTALIGN_Top) {
        top = y;
    } else if (flags & RECTALIGN_Bottom) {
        top = y - height;
    }
    return fromEdges(left, top, left + width, top + height);
}

void Rect2::set(f32 left, f32 top, f32 right, f32 bottom) {
    m_left = left;
    m_top = top;
    m_right = right;
    m_bottom = bottom;
}

// Empty rectangles pass, since equal edges are allowed. A NaN edge fails, because every comparison
// with NaN is false.
bool Rect2::isValid() const {
    return m_left <= m_right && m_top <= m_bottom;
}

// Shared edges count as inside, so a rectangle contains itself.
bool Rect2::contains(const Rect2& other) const {
    return other.m_left >= m_left && other.m_top >= m_top && m_right >= other.m_right &&
           m_bottom >= other.m_bottom;
}

bool Rect2::operator==(const Rect2& other) const {
    return float_eq(m_left, other.m_left) && float_eq(m_bottom, other.m_bottom) &&
           float_eq(m_right, other.m_right) && float_eq(m_top, other.m_top);
}

// All four edges are inclusive: a point on the border of two adjoining rectangles is in both.
bool Rect2::containsPoint(const Vec2& point) const {
    return m_left <= point.x() && m_top <= point.y() && point.x() <= m_right && point.y() <= m_bottom;
}

bool Rect2::operator!=(const Rect2& other) const {
    return !(m_left == other.m_left && m_top == other.m_top && m_right == other.m_right &&
             m_bottom == other.m_bottom);
}

// A rectangle without width or height reports 1, which spares callers a division by zero.
// Orientations that swap the axes give the ratio as seen after turning: 400 by 200 is 2 upright
// and 0.5 turned.
f32 Rect2::aspectRatio(Orientation orientation) const {
    const f32 w = width();
    const f32 h = height();
    if (w == 0.0f || h == 0.0f) return 1.0f;
    return orientation_swaps_axes(orientation) ? h / w : w / h;
}

Rect2 Rect2::expanded(f32 dx, f32 dy) const {
    f32 left = m_left - dx;
    f32 top = m_top - dy;
    f32 right = m_right + dx;
    f32 bottom = m_bottom + dy;
    // Negative amounts shrink, and edges that pass each other collapse to their midpoint so the
    // result stays valid. From 0 to 10 with dx -8 the edges become 8 and 2, and both end at 5.
    if (right < left) {
        left = right = (left - right) * 0.5f + right;
    }
    if (bottom < top) {
        top = bottom = (top - bottom) * 0.5f + bottom;
    }
    return fromEdges(left, top, right, bottom);
}

// Only the aspect ratio of this rectangle counts, not its size or position. A ratio of 2 in a 100
// by 100 frame takes the full width, gets height 50 and starts 25 below the frame's top; a ratio
// at or below the frame's takes the full height instead.
Rect2 Rect2::fittedInto(const Rect2& frame) const {
    const f32 ratio = aspectRatio(ORIENTATION_None);
    const f32 frameRatio = frame.aspectRatio(ORIENTATION_None);
    if (ratio <= frameRatio) {
        const f32 w = frame.height() * ratio;
        const f32 left = frame.m_left + (frame.width() - w) * 0.5f;
        return fromEdges(left, frame.m_top, left + w, frame.m_bottom);
    }
    const f32 h = frame.width() / ratio;
    const f32 top = frame.m_top + (frame.height() - h) * 0.5f;
    return fromEdges(frame.m_left, top, frame.m_right, top + h);
}

// Each edge is clamped on its own, so a rectangle wholly outside collapses onto the nearest
// border: 20 to 30 within 0 to 10 becomes 10 to 10.
Rect2 Rect2::clampedTo(const Rect2& bounds) const {
    auto clamp = [](f32 value, f32 low, f32 high) { return std::min(std::max(value, low), high); };
    return fromEdges(
        clamp(m_left, bounds.m_left, bounds.m_right), clamp(m_top, bounds.m_top, bounds.m_bottom),
        clamp(m_right, bounds.m_left, bounds.m_right), clamp(m_bottom, bounds.m_top, bounds.m_bottom));
}

// Moves each edge by the share that the same edge moved between before and after, measured in this
// rectangle's own size. If before is 0 to 100 and after 10 to 60, a span of 0 to 200 becomes 20 to
// 120. The size of before is the divisor, so it must not be zero.
Rect2 Rect2::mapped(const Rect2& before, const Rect2& after) const {
    QM_ASSERT_AS(before.contains(after), "before.contains(after)");
    const f32 w = width();
    const f32 h = height();
    const f32 bw = before.width();
    const f32 bh = before.height();
    return fromEdges(m_left + w * (after.m_left - before.m_left) / bw,
                     m_top + h * (after.m_top - before.m_top) / bh,
                     m_right + w * (after.m_right - before.m_right) / bw,
                     m_bottom + h * (after.m_bottom - before.m_bottom) / bh);
}

// The top left corner stays put; only width and height change places.
Rect2 Rect2::oriented(Orientation orientation) const {
    if (!orientation_swaps_axes(orientation)) return *this;
    return fromEdges(m_left, m_top, m_left + height(), m_top + width());
}

// The centre on one axis that keeps a span of `size` inside [low, high], as near to `wanted` as
// it may be; the middle of the bounds when the span does not fit.
static f32 clamp_centre(f32 wanted, f32 low, f32 high, f32 size) {
    const f32 first = low + size * 0.5f;
    const f32 last = high - size * 0.5f;
    // A span larger than the bounds puts the first allowed centre past the last one, so no
    // position fits and the middle is used.
    if (first > last) return low + (high - low) * 0.5f;
    if (wanted < first) return first;
    return std::min(wanted, last);
}

// Gives the shift that brings this rectangle's centre as near to the point as the bounds allow.
// For a span of 0 to 20 in bounds of 0 to 100 and a point at 95, the centre stops at 90 and the
// shift is 80.
Vec2 Rect2::centreOffset(const Vec2& point, const Rect2& bounds) const {
    const f32 w = width();
    const f32 h = height();
    const f32 cx = clamp_centre(point.x(), bounds.m_left, bounds.m_right, w);
    const f32 cy = clamp_centre(point.y(), bounds.m_top, bounds.m_bottom, h);
    return Vec2(cx - (m_left + w * 0.5f), cy - (m_top + h * 0.5f));
}

Rect2 Rect2::transformed(const Rect2& from, const Rect2& to, Orientation orientation) const {
    const bool swaps = orientation_swaps_axes(orientation);
    f32 sx = 1.0f;
    f32 sy = 1.0f;
    const f32 fw = from.width(), fh = from.height(), tw = to.width(), th = to.height();
    // One empty side in either rectangle leaves both scales at 1 instead of dividing by zero.
    if (fw != 0.0f && fh != 0.0f && tw != 0.0f && th != 0.0f) {
        sx = (swaps ? th : tw) / fw;
        sy = (swaps ? tw : th) / fh;
    }
    const f32 l = m_left, t = m_top, r = m_right, b = m_bottom;
    // A mirrored axis is measured back from the far edge of the target, and the two edges trade
    // roles so that left stays below right. Under Rotate180 with a scale of 2 and a target of 0 to
    // 200, 10 to 30 becomes 140 to 180.
    switch (orientation) {
    case ORIENTATION_Rotate270:
        return fromEdges(to.m_left + t * sx, to.m_bottom - r * sy, to.m_left + b * sx, to.m_bottom - l * sy);
    case ORIENTATION_Rotate180:
        return fromEdges(to.m_right - r * sx, to.m_bottom - b * sy, to.m_right - l * sx,
                         to.m_bottom - t * sy);
    case ORIENTATION_Rotate90:
        return fromEdges(to.m_right - b * sx, to.m_top + l * sy, to.m_right - t * sx, to.m_top + r * sy);
    case ORIENTATION_FlipY:
        return fromEdges(to.m_left + l * sx, to.m_bottom - b * sy, to.m_left + r * sx, to.m_bottom - t * sy);
    case ORIENTATION_InverseTranspose:
        return fromEdges(to.m_right - b * sx, to.m_bottom - r * sy, to.m_right - t * sx,
                         to.m_bottom - l * sy);
    case ORIENTATION_FlipX:
        return fromEdges(to.m_right - r * sx, to.m_top + t * sy, to.m_right - l * sx, to.m_top + b * sy);
    case ORIENTATION_Transpose:
        return fromEdges(to.m_left + t * sx, to.m_top + l * sy, to.m_left + b * sx, to.m_top + r * sy);
    default:
        return fromEdges(to.m_left + l * sx, to.m_top + t * sy, to.m_left + r * sx, to.m_top + b * sy);
    }
}

// Converts a displacement, not a position, so the origins of the rectangles play no part. It runs
// the opposite way to Rect2::transformed: the vector is given in the space of to and comes back in
// that of from. With Rotate180, from 200 wide and to 100 wide, 10 along x becomes -20.
Vec2 Vec2::transformed(const Rect2& from, const Rect2& to, Orientation orientation) const {
    f32 tw = to.width();
    f32 th = to.height();
    if (orientation_swaps_axes(orientation)) std::swap(tw, th);
    f32 fx = 1.0f;
    f32 fy = 1.0f;
    if (from.width() != 0.0f && from.height() != 0.0f && tw != 0.0f && th != 0.0f) {
        fx = from.width() / tw;
        fy = from.height() / th;
    }
    f32 x = m_x, y = m_y;
    // The cases read the members rather than the locals, so setting x first does not spoil the
    // value that y needs.
    switch (orientation) {
    case ORIENTATION_Rotate270:
        x = -m_y, y = m_x;
        break;
    case ORIENTATION_Rotate180:
        x = -m_x, y = -m_y;
        break;
    case ORIENTATION_Rotate90:
        x = m_y, y = -m_x;
        break;
    case ORIENTATION_FlipY:
        y = -m_y;
        break;
    case ORIENTATION_InverseTranspose:
        x = -m_y, y = -m_x;
        break;
    case ORIENTATION_FlipX:
        x = -m_x;
        break;
    case ORIENTATION_Transpose:
        x = m_y, y = m_x;
        break;
    default:
        break;
    }
    return Vec2(x * fx, y * fy);
}

// ---- scene functions ----

Rect2 surface_rect(const pixelinfo_t& info) {
    return Rect2::fromSize(f32(info.width), f32(info.height));
}

// Fits the whole image into the display and centres it, with the image's sides swapped first when
// it is shown turned. An image of 4000 by 3000 in 800 by 800 is limited by the width and becomes
// 800 by 600. The divisions need non-zero sides in both rectangles.
void compute_image_geometry(const pixelinfo_t& info, const Rect2& image_lsrect, const Rect2& display_ssrect,
                            Rect2& image_ssrect, Rect2& image_uvrect) {
    QM_ASSERT_AS(image_lsrect.isValid(), "rect_is_valid(image_lsrect)");
    QM_ASSERT_AS(display_ssrect.isValid(), "rect_is_valid(display_ssrect)");
    f32 iw = image_lsrect.width();
    f32 ih = image_lsrect.height();
    if (orientation_swaps_axes(info.orientation)) std::swap(iw, ih);
    const f32 dw = display_ssrect.width();
    const f32 dh = display_ssrect.height();
    f32 w = 0.0f, h = 0.0f;
    if (dw / dh >= iw / ih) {
        h = dh;
        w = iw * (dh / ih);
    } else {
        w = dw;
        h = ih * (dw / iw);
    }
    const f32 cx = display_ssrect.left() + dw * 0.5f;
    const f32 cy = display_ssrect.top() + dh * 0.5f;
    image_ssrect = Rect2::aligned(cx, cy, w, h, RECTALIGN_Centre);
    image_uvrect = Rect2::fromEdges(0.0f, 0.0f, 1.0f, 1.0f);
    QM_ASSERT_AS(image_ssrect.isValid(), "rect_is_valid(image_ssrect)");
    QM_ASSERT_AS(image_uvrect.isValid(), "rect_is_valid(image_uvrect)");
}

s32 clamp_loupe_scale(s32 scale) {
    return std::clamp(scale, 20, 400);
}

// Raises the scale until the loupe covers no more than the whole image on either axis. An image of
// 1000 by 1000 under a loupe of 500 by 300 at scale 40 has limits 2.5, 2 and 3.33; the smallest,
// 2, gives 50. The scale and the image's sides must be above zero.
s32 fit_loupe_scale(const pixelinfo_t& info, const Rect2& loupe_ssrect, s32 scale, bool clamp) {
    QM_ASSERT_AS(loupe_ssrect.isValid(), "rect_is_valid(loupe_ssrect)");
    f32 su = loupe_ssrect.width();
    f32 sv = loupe_ssrect.height();
    if (orientation_swaps_axes(info.orientation)) std::swap(su, sv);
    const f32 u_ratio = su / f32(info.width);
    const f32 v_ratio = sv / f32(info.height);
    const f32 smallest = std::min(std::min(100.0f / f32(scale), 1.0f / u_ratio), 1.0f / v_ratio);
    const s32 result = s32(std::ceil(100.0f / smallest));
    if (!clamp) return result;
    const s32 clamped_scale = clamp_loupe_scale(result);
    // The cap of 400 can pull the scale below the fitted value, so these checks require a loupe at
    // most four times the image on each axis.
    QM_ASSERT_AS(((100.0f / f32(clamped_scale)) * u_ratio) <= 1.0f,
                 "((100.0f / clamped_scale) * u_ratio) <= 1.0f");
    QM_ASSERT_AS(((100.0f / f32(clamped_scale)) * v_ratio) <= 1.0f,
                 "((100.0f / clamped_scale) * v_ratio) <= 1.0f");
    return clamped_scale;
}

// The lower end when below it, then not above the upper end.
static f32 clamp_uv(f32 value, f32 size) {
    // The size must not exceed 1, or the lower end would lie above the upper one. At exactly 1
    // both ends are 0.5.
    const f32 low = size * 0.5f;
    const f32 high = 1.0f - size * 0.5f;
    if (value < low) value = low;
    return std::min(value, high);
}

Rect2 compute_loupe_uvrect(const pixelinfo_t& info, const Rect2& loupe_ssrect, s32 scale, const Vec2& focus) {
    QM_ASSERT_AS(loupe_ssrect.isValid(), "rect_is_valid(loupe_ssrect)");
    const f32 u = focus.x(), v = focus.y();
    const f32 w = loupe_ssrect.width(), h = loupe_ssrect.height();
    f32 cx = u, cy = v, su = w, sv = h;
    // The focus is given on the image as displayed, and each case undoes the orientation to find
    // the same spot in the stored pixels. Where the axes swap, the loupe's sides swap too.
    switch (info.orientation) {
    case ORIENTATION_Rotate270:
        cx = 1.0f - v, cy = u, su = h, sv = w;
        break;
    case ORIENTATION_Rotate180:
        cx = 1.0f - u, cy = 1.0f - v;
        break;
    case ORIENTATION_Rotate90:
        cx = v, cy = 1.0f - u, su = h, sv = w;
        break;
    case ORIENTATION_FlipY:
        cy = 1.0f - v;
        break;
    case ORIENTATION_InverseTranspose:
        cx = 1.0f - v, cy = 1.0f - u, su = h, sv = w;
        break;
    case ORIENTATION_FlipX:
        cx = 1.0f - u;
        break;
    case ORIENTATION_Transpose:
        cx = v, cy = u, su = h, sv = w;
        break;
    default:
        break;
    }
    // At scale 100 one screen unit covers one image pixel: a loupe 200 wide over an image 1000
    // wide spans 0.2, and at scale 200 it spans 0.1.
    f32 uv_width = (su / f32(info.width)) * (100.0f / f32(scale));
    f32 uv_height = (100.0f / f32(scale)) * (sv / f32(info.height));
    // When the loupe would show more than the image holds, the larger side becomes 1 and the other
    // shrinks by the same factor, which keeps the proportions: 2.0 by 0.5 becomes 1.0 by 0.25.
    if (uv_width > 1.0f || uv_height > 1.0f) {
        if (uv_height <= uv_width) {
            uv_height = uv_height / uv_width;
            uv_width = 1.0f;
        } else {
            uv_width = uv_width / uv_height;
            uv_height = 1.0f;
        }
    }
    QM_ASSERT_AS(uv_width <= 1.0f, "uv_width <= 1.0f");
    QM_ASSERT_AS(uv_height <= 1.0f, "uv_height <= 1.0f");
    cx = clamp_uv(cx, uv_width);
    cy = clamp_uv(cy, uv_height);
    const Rect2 loupe_uvrect = Rect2::aligned(cx, cy, uv_width, uv_height, RECTALIGN_Centre);
    QM_ASSERT_AS(loupe_uvrect.isValid(), "rect_is_valid(loupe_uvrect)");
    QM_ASSERT_AS(Rect2::fromEdges(0.0f, 0.0f, 1.0f, 1.0f).contains(loupe_uvrect),
                 "rect_contains(qm_RECT_MAKE(0.0f, 0.0f, 1.0f, 1.0f), loupe_uvrect)");
    return loupe_uvrect;
}

Rect2 project_loupe_uvrect(const pixelinfo_t& info, const Rect2& image_ssrect, const Rect2& loupe_uvrect) {
    QM_ASSERT_AS(image_ssrect.isValid(), "rect_is_valid(image_ssrect)");
    QM_ASSERT_AS(loupe_uvrect.isValid(), "rect_is_valid(loupe_uvrect)");
    const f32 w = loupe_uvrect.width(), h = loupe_uvrect.height();
    const f32 cu = loupe_uvrect.left() + w * 0.5f;
    const f32 cv = loupe_uvrect.top() + h * 0.5f;
    f32 x = cu, y = cv, a = w, b = h;
    // Each case is the inverse of its namesake in compute_loupe_uvrect, so the two switches must
    // be changed together. Mapping the centre and the size, not the edges, avoids sorting edges
    // after a mirroring.
    switch (info.orientation) {
    case ORIENTATION_Rotate270:
        x = cv, y = 1.0f - cu, a = h, b = w;
        break;
    case ORIENTATION_Rotate180:
        x = 1.0f - cu, y = 1.0f - cv;
        break;
    case ORIENTATION_Rotate90:
        x = 1.0f - cv, y = cu, a = h, b = w;
        break;
    case ORIENTATION_FlipY:
        y = 1.0f - cv;
        break;
    case ORIENTATION_InverseTranspose:
        x = 1.0f - cv, y = 1.0f - cu, a = h, b = w;
        break;
    case ORIENTATION_FlipX:
        x = 1.0f - cu;
        break;
    case ORIENTATION_Transpose:
        x = cv, y = cu, a = h, b = w;
        break;
    default:
        break;
    }
    const f32 iw = image_ssrect.width(), ih = image_ssrect.height();
    const Rect2 loupe_ssrect = Rect2::aligned(image_ssrect.left() + x * iw, image_ssrect.top() + y * ih,
                                              a * iw, b * ih, RECTALIGN_Centre);
    QM_ASSERT_AS(loupe_ssrect.isValid(), "rect_is_valid(loupe_ssrect)");
    return loupe_ssrect;
}

} // namespace qm
