/*
 * Checks the rectangle, vector and colour types by building values and comparing their parts as
 * exact floats. Rectangles go through one helper that compares the four edges and reports both
 * sets when they differ. Tables of cases cover anchor placement, containment and the tolerant
 * equality, including NaN edges. The colour test sets the components, clears them and reads them
 * back.
 */
#include "qm/image/colour.h"
#include "qm/image/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace qm;

namespace {

::testing::AssertionResult edges_are(const Rect2& r, f32 l, f32 t, f32 rt, f32 b) {
    // The comparison is exact, without the tolerance of Rect2's own ==, so small rounding errors
    // show. A NaN edge equals nothing and therefore fails.
    if (r.left() == l && r.top() == t && r.right() == rt && r.bottom() == b)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got (" << r.left() << ", " << r.top() << ", " << r.right() << ", " << r.bottom() << "), want ("
           << l << ", " << t << ", " << rt << ", " << b << ")";
}

} // namespace

TEST(Rect2Test, ConstructionAndAccessors) {
    EXPECT_TRUE(edges_are(Rect2(), 0, 0, 0, 0));
    const Rect2 r = Rect2::fromEdges(1, 2, 5, 10);
    EXPECT_TRUE(edges_are(r, 1, 2, 5, 10));
    EXPECT_EQ(r.width(), 4.0f);
    EXPECT_EQ(r.height(), 8.0f);
    EXPECT_EQ(r.topLeft().x(), 1.0f);
    EXPECT_EQ(r.topLeft().y(), 2.0f);
    EXPECT_EQ(r.bottomRight().x(), 5.0f);
    EXPECT_EQ(r.bottomRight().y(), 10.0f);
    EXPECT_TRUE(edges_are(Rect2::fromSize(7, 3), 0, 0, 7, 3));

    Rect2 s;
    s.set(-1, -2, 3, 4);
    EXPECT_TRUE(edges_are(s, -1, -2, 3, 4));
    s = r;
    EXPECT_TRUE(edges_are(s, 1, 2, 5, 10));

    const Vec2 v(3.5f, -2.0f);
    EXPECT_EQ(v.x(), 3.5f);
    EXPECT_EQ(v.y(), -2.0f);
    EXPECT_EQ(Vec2().x(), 0.0f);
}

TEST(Rect2Test, AlignedPlacesTheAnchorByFlags) {
    struct Case {
        u32 flags;
        f32 left, top;
    };
    // Anchor (10, 20), size 4 × 6.
    const Case cases[] = {
        {0, 8, 17},
        {RECTALIGN_Centre, 8, 17},
        {RECTALIGN_TopLeft, 10, 20},
        {RECTALIGN_Right | RECTALIGN_Bottom, 6, 14},
        {RECTALIGN_Left | RECTALIGN_Bottom, 10, 14},
        {RECTALIGN_Right | RECTALIGN_Top, 6, 20},
        {RECTALIGN_Left | RECTALIGN_Right | RECTALIGN_Top | RECTALIGN_Bottom, 10, 20},
    };
    // Without flags the anchor is the centre: 10 - 4 / 2 = 8 and 20 - 6 / 2 = 17. Right and Bottom
    // put the far edges on the anchor: 10 - 4 = 6 and 20 - 6 = 14. Where opposite flags are both
    // set, Left and Top win.
    for (const Case& c : cases) {
        EXPECT_TRUE(edges_are(Rect2::aligned(10, 20, 4, 6, c.flags), c.left, c.top, c.left + 4, c.top + 6))
            << "flags " << c.flags;
    }
}

TEST(Rect2Test, ValidityAndContainment) {
    // An empty rectangle is valid; one becomes invalid when an edge lies beyond its opposite on
    // either axis.
    EXPECT_TRUE(Rect2::fromEdges(0, 0, 0, 0).isValid());
    EXPECT_TRUE(Rect2::fromEdges(1, 1, 2, 2).isValid());
    EXPECT_FALSE(Rect2::fromEdges(2, 1, 1, 2).isValid());
    EXPECT_FALSE(Rect2::fromEdges(1, 2, 2, 1).isValid());

    const Rect2 outer = Rect2::fromEdges(0, 0, 10, 10);
    struct Case {
        Rect2 inner;
        bool inside;
    };
    // Shared edges count as inside, so a rectangle contains itself. Each of the four outside rows
    // crosses a single edge, and a NaN edge gives false because it compares false with everything.
    const Case cases[] = {
        {Rect2::fromEdges(0, 0, 10, 10), true},
        {Rect2::fromEdges(2, 3, 4, 5), true},
        {Rect2::fromEdges(-0.1f, 0, 5, 5), false},
        {Rect2::fromEdges(0, -0.1f, 5, 5), false},
        {Rect2::fromEdges(0, 0, 10.1f, 5), false},
        {Rect2::fromEdges(0, 0, 5, 10.1f), false},
        {Rect2::fromEdges(0, 0, std::nanf(""), 5), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outer.contains(c.inner), c.inside) << "(" << c.inner.left() << ", " << c.inner.top() << ", "
                                                     << c.inner.right() << ", " << c.inner.bottom() << ")";
    }
}

TEST(Rect2Test, EqualityToleratesFloatNoise) {
    const Rect2 a = Rect2::fromEdges(0.25f, 0.5f, 1000.0f, 0.75f);
    struct Case {
        const char* what;
        Rect2 b;
        bool equal;
    };
    // The tolerance scales with the size of the edge. Near 0.25 a difference of 0.0000005 passes
    // and 0.00002 does not; at 1000 a difference of 0.001 passes and 0.01 does not.
    const Case cases[] = {
        {"same", a, true},
        {"within tolerance below 1", Rect2::fromEdges(0.2500005f, 0.5000005f, 1000.0f, 0.7500005f), true},
        {"within relative tolerance", Rect2::fromEdges(0.25f, 0.5f, 1000.001f, 0.75f), true},
        {"left differs", Rect2::fromEdges(0.25002f, 0.5f, 1000.0f, 0.75f), false},
        {"top differs", Rect2::fromEdges(0.25f, 0.50002f, 1000.0f, 0.75f), false},
        {"right differs", Rect2::fromEdges(0.25f, 0.5f, 1000.01f, 0.75f), false},
        {"bottom differs", Rect2::fromEdges(0.25f, 0.5f, 1000.0f, 0.75002f), false},
        {"NaN edge", Rect2::fromEdges(0.25f, 0.5f, std::nanf(""), 0.75f), false},
    };
    for (const Case& c : cases) {
        // == and != are not opposites here: for the two rows within tolerance both are true, so
        // one cannot be rewritten as the negation of the other.
        EXPECT_EQ(a == c.b, c.equal) << c.what;
        // != is exact: any edge that is not the very same float differs.
        EXPECT_EQ(a != c.b, std::string(c.what) != "same") << c.what;
    }
}

TEST(ColourTest, InitClearAndComponents) {
    colour_t c;
    colour_init(c, 1.0f, 0.5f, 0.25f, 0.75f);
    EXPECT_EQ(colour_red(c), 1.0f);
    EXPECT_EQ(colour_green(c), 0.5f);
    EXPECT_EQ(colour_blue(c), 0.25f);
    EXPECT_EQ(colour_alpha(c), 0.75f);
    colour_clear(c);
    EXPECT_EQ(colour_red(c), 0.0f);
    EXPECT_EQ(colour_green(c), 0.0f);
    EXPECT_EQ(colour_blue(c), 0.0f);
    EXPECT_EQ(colour_alpha(c), 0.0f);
    colour_term(c);
}
