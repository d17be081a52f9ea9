#pragma once
// Geometry values of the image code: Vec2 (x, y) and Rect2 (four edges left, top, right, bottom,
// not position and size). Both are plain values of floats: trivially copyable, safe to copy between
// threads, and laid out as their floats in that order (a Rect2 is also its two corners, top-left
// and bottom-right). A default-constructed value is all zeros. Nothing here fails or logs.

#include "qm/core/base.h"

namespace qm {

class Vec2 {
public:
    Vec2() = default;
    Vec2(f32 x, f32 y) : m_x(x), m_y(y) {}

    f32 x() const { return m_x; }
    f32 y() const { return m_y; }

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
    // Each edge equal under float_eq (a NaN edge equals nothing).
    bool operator==(const Rect2& other) const;

private:
    f32 m_left = 0.0f;
    f32 m_top = 0.0f;
    f32 m_right = 0.0f;
    f32 m_bottom = 0.0f;
};

} // namespace qm
