#include "qm/image/geometry.h"

#include "qm/core/utf8.h"

#include <type_traits>

namespace qm {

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

bool Rect2::isValid() const {
    return m_left <= m_right && m_top <= m_bottom;
}

bool Rect2::contains(const Rect2& other) const {
    return other.m_left >= m_left && other.m_top >= m_top && m_right >= other.m_right &&
           m_bottom >= other.m_bottom;
}

bool Rect2::operator==(const Rect2& other) const {
    return float_eq(m_left, other.m_left) && float_eq(m_bottom, other.m_bottom) &&
           float_eq(m_right, other.m_right) && float_eq(m_top, other.m_top);
}

} // namespace qm
