#pragma once
// Geometry values of the image code: Vec2 (x, y) and Rect2 (four edges left, top, right, bottom,
// not position and size). Both are plain values of floats: trivially copyable, safe to copy between
// threads, and laid out as their floats in that order (a Rect2 is also its two corners, top-left
// and bottom-right). A default-constructed value is all zeros. Nothing here logs; broken
// preconditions go through the assertion handler and the result is still computed.
//
// The scene functions below place a photo in a view and compute the loupe's region. Rectangle names
// tell their space: *_ssrect in screen (canvas) pixels, *_lsrect in the image's own pixels, *_uvrect
// in the unit square over the image. Everything is single precision, pure, and runs on any thread.

#include "qm/core/base.h"
#include "qm/core/enums.h"

namespace qm {

class Rect2;
struct pixelinfo_t;

class Vec2 {
public:
    Vec2() = default;
    Vec2(f32 x, f32 y) : m_x(x), m_y(y) {}

    f32 x() const { return m_x; }
    f32 y() const { return m_y; }

    // A displacement in `to`'s space (a mouse drag over the drawn image) carried into `from`'s
    // pixel space under the orientation the image is drawn with: turned back, then scaled by
    // from's size over to's (to's width and height exchanged for the odd codes); any zero size
    // scales by 1.
    Vec2 transformed(const Rect2& from, const Rect2& to, Orientation orientation) const;

private:
    f32 m_x = 0.0f;
    f32 m_y = 0.0f;
};

// Flags of Rect2::aligned: where the anchor point lies on the rectangle. Without a horizontal
// (vertical) flag the anchor is the centre on that axis.
enum : u32 {
    RECTALIGN_Centre = 1,
    RECTALIGN_Top = 2,    // the anchor's y is the top edge
    RECTALIGN_Left = 4,   // the anchor's x is the left edge
    RECTALIGN_Bottom = 8, // the anchor's y is the bottom edge
    RECTALIGN_Right = 16, // the anchor's x is the right edge
    RECTALIGN_TopLeft = RECTALIGN_Top | RECTALIGN_Left,
};

class Rect2 {
public:
    Rect2() = default;
    ~Rect2() = default;
    Rect2(const Rect2&) = default;
    Rect2& operator=(const Rect2&) = default;

    static Rect2 fromEdges(f32 left, f32 top, f32 right, f32 bottom);
    // (0, 0, width, height).
    static Rect2 fromSize(f32 width, f32 height);
    // A width × height rectangle placed on the anchor (x, y) as the RECTALIGN_* flags say; with
    // RECTALIGN_TopLeft its top-left corner is (x, y). Flag 4 wins over 16, flag 2 over 8.
    static Rect2 aligned(f32 x, f32 y, f32 width, f32 height, u32 flags);

    void set(f32 left, f32 top, f32 right, f32 bottom);

    f32 left() const { return m_left; }
    f32 top() const { return m_top; }
    f32 right() const { return m_right; }
    f32 bottom() const { return m_bottom; }
    f32 width() const { return m_right - m_left; }
    f32 height() const { return m_bottom - m_top; }
    // (left, top) and (right, bottom).
    Vec2 topLeft() const { return Vec2(m_left, m_top); }
    Vec2 bottomRight() const { return Vec2(m_right, m_bottom); }

    // left <= right and top <= bottom (an empty rectangle is valid; a NaN edge is not).
    bool isValid() const;
    // Whether other lies inside this rectangle, edges included. False when an edge is NaN.
    bool contains(const Rect2& other) const;
    // Whether the point lies inside, edges included.
    bool containsPoint(const Vec2& point) const;
    // Each edge equal under float_eq (a NaN edge equals nothing).
    bool operator==(const Rect2& other) const;
    // Exact: false only when all four edges compare equal (a NaN edge always differs). Not the
    // negation of the tolerant ==.
    bool operator!=(const Rect2& other) const;

    // Width over height (height over width when the orientation exchanges axes); 1 when either
    // size is 0.
    f32 aspectRatio(Orientation orientation) const;
    // Grown by dx on both sides and dy on top and bottom. An axis that would turn inside out
    // (negative amounts beyond half the size) collapses onto its centre line.
    Rect2 expanded(f32 dx, f32 dy) const;
    // The largest rectangle of this one's aspect ratio (1 when degenerate) centred in frame.
    Rect2 fittedInto(const Rect2& frame) const;
    // Each edge clamped into bounds: left and right into [left, right], top and bottom likewise.
    Rect2 clampedTo(const Rect2& bounds) const;
    // The rectangle that `after` is within `before`, carried over onto this one. `before` must
    // contain `after` (reported, still computed).
    Rect2 mapped(const Rect2& before, const Rect2& after) const;
    // Width and height exchanged about the top-left corner when the orientation exchanges axes.
    Rect2 oriented(Orientation orientation) const;
    // The translation that moves this rectangle's centre onto point, clamped so that the
    // rectangle stays inside bounds; on an axis where it cannot fit, bounds' centre is used.
    Vec2 centreOffset(const Vec2& point, const Rect2& bounds) const;
    // This rectangle, in the pixel space of `from` (origin 0, 0; only from's size counts), drawn
    // into `to` under the orientation. Codes above 7 draw as None.
    Rect2 transformed(const Rect2& from, const Rect2& to, Orientation orientation) const;

private:
    f32 m_left = 0.0f;
    f32 m_top = 0.0f;
    f32 m_right = 0.0f;
    f32 m_bottom = 0.0f;
};

// ---- scene functions ----

// (0, 0, width, height) of the pixel information, whatever the orientation.
Rect2 surface_rect(const pixelinfo_t& info);
// Places a whole image (image_lsrect, displayed under info's orientation) in display_ssrect, as
// large as it fits and centred; the ratios equal fills the height. image_uvrect is the unit square.
// Both rectangles must be valid (reported).
void compute_image_geometry(const pixelinfo_t& info, const Rect2& image_lsrect, const Rect2& display_ssrect,
                            Rect2& image_ssrect, Rect2& image_uvrect);
// The loupe's zoom (percent) clamped to 20 ... 400.
s32 clamp_loupe_scale(s32 scale);
// The smallest usable zoom: the scale raised, when needed, to the zoom at which the whole image
// just spans the loupe; with clamp, then clamped to 20 ... 400.
s32 fit_loupe_scale(const pixelinfo_t& info, const Rect2& loupe_ssrect, s32 scale, bool clamp);
// The image region the loupe shows at the scale around the focus point (u, v) of the displayed
// image, kept inside the unit square.
Rect2 compute_loupe_uvrect(const pixelinfo_t& info, const Rect2& loupe_ssrect, s32 scale, const Vec2& focus);
// Where the loupe's region lies on the image drawn at image_ssrect.
Rect2 project_loupe_uvrect(const pixelinfo_t& info, const Rect2& image_ssrect, const Rect2& loupe_uvrect);

} // namespace qm
