// The rectangle operations and scene functions the image views share: the rows of the self-test
// tables, the eight orientations of a non-square rectangle, drags carried back into the image.

#include "qm/image/geometry.h"
#include "qm/image/pixels.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace qm;

namespace {

// Expected edges in the order left, top, right, bottom, kept as a plain aggregate so that table
// rows can be written in braces.
struct Edges {
    f32 l, t, r, b;
};

::testing::AssertionResult near_edges(const Rect2& got, const Edges& want, f32 tolerance = 1e-4f) {
    // Each edge is checked on its own and the tolerance is inclusive. A NaN edge makes its
    // comparison false, so it is reported as a failure.
    if (std::fabs(got.left() - want.l) <= tolerance && std::fabs(got.top() - want.t) <= tolerance &&
        std::fabs(got.right() - want.r) <= tolerance && std::fabs(got.bottom() - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "got (" << got.left() << ", " << got.top() << ", " << got.right() << ", " << got.bottom()
           << "), want (" << want.l << ", " << want.t << ", " << want.r << ", " << want.b << ")";
}

Rect2 rect(const Edges& e) {
    return Rect2::fromEdges(e.l, e.t, e.r, e.b);
}

// The orientation is a plain number so that tests can loop over codes and write them in tables.
pixelinfo_t info(u32 width, u32 height, u32 orientation) {
    pixelinfo_t i;
    pixelinfo_set(i, width, height, PIXELFORMAT_RGBA_8888, Orientation(orientation));
    return i;
}

class SceneTest : public test::CoreTest {};

} // namespace

TEST_F(SceneTest, SelfTestRowsOfTheSceneFunctions) {
    // The surface keeps the stored size under every code: 400 x 300 stays so even for the codes
    // that turn the image on its side.
    for (u32 code = 0; code <= 8; ++code)
        EXPECT_TRUE(near_edges(surface_rect(info(400, 300, code)), {0, 0, 400, 300})) << "code " << code;

    struct GeometryCase {
        u32 w, h, orientation;
        Edges display, want;
    };
    // The image is fitted into the display area and centred, with width and height swapped for
    // code 1. In the first row 400 x 300 in 300 x 400 scales by 0.75 to 300 x 225, leaving (400 -
    // 225) / 2 = 87.5 above and below. In the third, 400 x 200 turned is 200 x 400, which scales
    // by 0.25 to 50 x 100 and is centred at 275.
    const GeometryCase geometry[] = {
        {400, 300, 0, {0, 0, 300, 400}, {0, 87.5f, 300, 312.5f}},
        {400, 300, 1, {0, 0, 400, 300}, {87.5f, 0, 312.5f, 300}},
        {400, 200, 1, {0, 0, 600, 100}, {275, 0, 325, 100}},
        {100, 100, 0, {0, 0, 400, 300}, {50, 0, 350, 300}},
    };
    for (const auto& c : geometry) {
        Rect2 ss, uv;
        compute_image_geometry(info(c.w, c.h, c.orientation), Rect2::fromSize(f32(c.w), f32(c.h)),
                               rect(c.display), ss, uv);
        EXPECT_TRUE(near_edges(ss, c.want)) << c.w << "x" << c.h << " orientation " << c.orientation;
        // The texture rectangle stays the whole image; only the screen rectangle does the fitting.
        EXPECT_TRUE(near_edges(uv, {0, 0, 1, 1}));
    }

    // Single precision in the order of the operations: 100 / (100 / 34) is not 34 in doubles.
    struct FitCase {
        u32 w, h, orientation;
        f32 loupe_w, loupe_h;
        s32 scale, want;
    };
    // The smallest whole percentage at which the image still covers the loupe on both axes. A
    // height of 300 needs 100 / 300 = 33.3 %, so 33 rises to 34, while 34 and more are kept. With
    // a 200 x 100 loupe the 300-wide image needs 66.7 %, so 67; code 1 turns 400 x 300 into that
    // same case.
    const FitCase fits[] = {
        {400, 300, 0, 100, 100, 33, 34},   {400, 300, 0, 100, 100, 34, 34}, {400, 300, 0, 100, 100, 100, 100},
        {400, 300, 0, 100, 100, 400, 400}, {300, 400, 0, 200, 100, 66, 67}, {400, 300, 1, 200, 100, 66, 67},
    };
    for (const auto& c : fits) {
        EXPECT_EQ(fit_loupe_scale(info(c.w, c.h, c.orientation), Rect2::fromSize(c.loupe_w, c.loupe_h),
                                  c.scale, true),
                  c.want)
            << c.w << "x" << c.h << " orientation " << c.orientation << " scale " << c.scale;
    }

    // The allowed range is 20 to 400, both ends included.
    const s32 clamps[][2] = {{19, 20}, {20, 20}, {100, 100}, {400, 400}, {401, 400}};
    for (const auto& c : clamps)
        EXPECT_EQ(clamp_loupe_scale(c[0]), c[1]) << c[0];

    struct UvCase {
        u32 orientation;
        f32 u, v;
        s32 scale;
        Edges want;
    };
    // At 100 % a 100-pixel loupe covers 100 / 400 = 0.25 by 100 / 300 = 0.333 of the image,
    // centred on the focus. In the second row the region is 0.125 by 0.167 and is pushed back
    // inside from the corner. The focus is given in the displayed image and the result in the
    // stored one: the displayed top-left is the stored top-right under code 1 and the stored
    // bottom-right under code 2.
    const UvCase uvs[] = {
        {0, 0.5f, 0.5f, 100, {0.375f, 0.33333f, 0.625f, 0.66667f}},
        {0, 1, 1, 200, {0.875f, 0.83333f, 1, 1}},
        {1, 0, 0, 50, {0.5f, 0, 1, 0.66667f}},
        {2, 0, 0, 50, {0.5f, 0.33333f, 1, 1}},
    };
    for (const auto& c : uvs) {
        const Rect2 got = compute_loupe_uvrect(info(400, 300, c.orientation), Rect2::fromSize(100, 100),
                                               c.scale, Vec2(c.u, c.v));
        EXPECT_TRUE(near_edges(got, c.want))
            << "orientation " << c.orientation << " focus " << c.u << "," << c.v;
    }

    struct ProjectCase {
        u32 w, h, orientation;
        Edges image, uv, want;
    };
    // The way back, from stored coordinates to the screen. For code 1, x follows v and y follows 1
    // - u: v 0.1 to 0.3 gives x 30 to 90 of 300, and u 0.1 to 0.3 gives y 280 to 360 of 400. For
    // code 3, x follows 1 - v and y follows u.
    const ProjectCase projections[] = {
        {400, 300, 0, {0, 0, 400, 300}, {0.4f, 0.4f, 0.6f, 0.6f}, {160, 120, 240, 180}},
        {400, 300, 1, {0, 0, 300, 400}, {0.1f, 0.1f, 0.3f, 0.3f}, {30, 280, 90, 360}},
        {400, 300, 3, {0, 0, 300, 400}, {0.2f, 0.2f, 0.4f, 0.6f}, {120, 80, 240, 160}},
    };
    for (const auto& c : projections) {
        const Rect2 got = project_loupe_uvrect(info(c.w, c.h, c.orientation), rect(c.image), rect(c.uv));
        // These edges are pixels in the hundreds, where float rounding is coarser than in the unit
        // square, hence the wider tolerance.
        EXPECT_TRUE(near_edges(got, c.want, 1e-3f)) << "orientation " << c.orientation;
    }
}

TEST_F(SceneTest, LoupeRegionLargerThanTheImageShrinksToTheUnitSquare) {
    // A 400-pixel loupe over a 400 x 300 image at 50 %: the region would be 2 x 2.67 of the image.
    const Rect2 got =
        compute_loupe_uvrect(info(400, 300, 0), Rect2::fromSize(400, 400), 50, Vec2(0.9f, 0.1f));
    // Both sides shrink by the same factor until the taller one fits: 2.67 becomes 1 and 2 becomes
    // 0.75. The focus at 0.9 then pushes the region against the right edge, from 0.25 to 1.
    EXPECT_TRUE(near_edges(got, {0.25f, 0, 1, 1}));
    // Covering a 400-pixel height with 300 pixels needs 133.3 %, rounded up.
    EXPECT_EQ(fit_loupe_scale(info(400, 300, 0), Rect2::fromSize(400, 400), 50, false), 134);
}

TEST_F(SceneTest, TransformedPlacesANonSquareRectangleUnderEveryOrientation) {
    // A 100 x 50 image drawn twice its size: 200 x 100 for the even codes, 100 x 200 turned for the
    // odd ones. The rectangle (10, 5, 30, 25) lies near the image's top-left corner.
    const Rect2 from = Rect2::fromEdges(0, 0, 100, 50);
    const Rect2 wide = Rect2::fromEdges(1000, 2000, 1200, 2100);
    const Rect2 tall = Rect2::fromEdges(1000, 2000, 1100, 2200);
    const Rect2 r = Rect2::fromEdges(10, 5, 30, 25);
    struct Case {
        u32 code;
        Edges want;
    };
    // For code 1, x comes from the old y and y from the distance to the old right edge, both
    // doubled: x is 1000 + 2 * 5 = 1010 to 1000 + 2 * 25 = 1050, and y is 2000 + 2 * (100 - 30) =
    // 2140 to 2000 + 2 * (100 - 10) = 2180.
    const Case cases[] = {
        {0, {1020, 2010, 1060, 2050}}, // upright: top-left
        {1, {1010, 2140, 1050, 2180}}, // turned 270: bottom-left
        {2, {1140, 2050, 1180, 2090}}, // turned 180: bottom-right
        {3, {1050, 2020, 1090, 2060}}, // turned 90: top-right
        {4, {1020, 2050, 1060, 2090}}, // flipped top to bottom: bottom-left
        {5, {1050, 2140, 1090, 2180}}, // inverse transpose: bottom-right
        {6, {1140, 2010, 1180, 2050}}, // mirrored: top-right
        {7, {1010, 2020, 1050, 2060}}, // transpose: top-left
        {9, {1020, 2010, 1060, 2050}}, // unknown codes draw upright
    };
    for (const auto& c : cases) {
        // Odd codes swap the sides and need the tall target. Code 9 is odd too, but is drawn
        // upright, so the bound sends it to the wide one.
        const Rect2& to = (c.code % 2 == 1 && c.code < 8) ? tall : wide;
        EXPECT_TRUE(near_edges(r.transformed(from, to, Orientation(c.code)), c.want)) << "code " << c.code;
    }
    // A zero size anywhere scales by 1.
    EXPECT_TRUE(
        near_edges(r.transformed(Rect2::fromSize(0, 50), wide, ORIENTATION_None), {1010, 2005, 1030, 2025}));
}

TEST_F(SceneTest, DragCarriedIntoTheImageMovesTheRectangleWithTheMouse) {
    const Rect2 from = Rect2::fromEdges(0, 0, 100, 50);
    const Rect2 r = Rect2::fromEdges(10, 5, 30, 25);
    struct Case {
        u32 code;
        Rect2 to;
    };
    const Case cases[] = {
        {1, Rect2::fromEdges(1000, 2000, 1100, 2200)},
        {6, Rect2::fromEdges(1000, 2000, 1200, 2100)},
        {0, Rect2::fromEdges(1000, 2000, 1200, 2100)},
        {3, Rect2::fromEdges(1000, 2000, 1100, 2200)},
    };
    // Different lengths and opposite signs, so that swapped axes or a lost sign show up in the
    // result.
    const Vec2 drag(8, -6);
    for (const auto& c : cases) {
        const Orientation o = Orientation(c.code);
        const Rect2 drawn = r.transformed(from, c.to, o);
        // With the same arguments a rectangle goes from image to screen, but a vector goes from
        // screen to image. For code 1 the drag (8, -6) becomes (3, 4): screen x is twice image y,
        // and screen y falls by two for each step of image x.
        const Vec2 moved = drag.transformed(from, c.to, o);
        const Rect2 r2 = Rect2::fromEdges(r.left() + moved.x(), r.top() + moved.y(), r.right() + moved.x(),
                                          r.bottom() + moved.y());
        // The round trip: the rectangle moved inside the image and drawn again must lie exactly
        // one drag away from where it was drawn first.
        EXPECT_TRUE(
            near_edges(r2.transformed(from, c.to, o), {drawn.left() + drag.x(), drawn.top() + drag.y(),
                                                       drawn.right() + drag.x(), drawn.bottom() + drag.y()}))
            << "code " << c.code;
    }
    // Any zero size leaves the vector only turned.
    const Vec2 v = drag.transformed(Rect2(), Rect2::fromSize(10, 10), ORIENTATION_Rotate180);
    // Nothing is scaled here, only negated by the half turn, so exact comparison holds.
    EXPECT_EQ(v.x(), -8.0f);
    EXPECT_EQ(v.y(), 6.0f);
}

TEST_F(SceneTest, RectangleHelpers) {
    const Rect2 r = Rect2::fromEdges(10, 20, 50, 40); // 40 x 20

    // Shrinking beyond half the size collapses onto the centre line, never inverts.
    EXPECT_TRUE(near_edges(r.expanded(-30, -3), {30, 23, 30, 37}));
    EXPECT_TRUE(near_edges(r.expanded(-5, -15), {15, 30, 45, 30}));
    EXPECT_TRUE(near_edges(r.expanded(2, 1), {8, 19, 52, 41}));

    // The orientation decides which side counts as the width: 40 / 20 is 2 upright and 20 / 40 is
    // 0.5 turned. A rectangle without width gives 1.
    EXPECT_FLOAT_EQ(r.aspectRatio(ORIENTATION_None), 2.0f);
    EXPECT_FLOAT_EQ(r.aspectRatio(ORIENTATION_Rotate90), 0.5f);
    EXPECT_FLOAT_EQ(Rect2::fromEdges(5, 5, 5, 9).aspectRatio(ORIENTATION_None), 1.0f);
    // An empty rectangle fits as a square.
    EXPECT_TRUE(near_edges(Rect2().fittedInto(Rect2::fromEdges(0, 0, 200, 100)), {50, 0, 150, 100}));
    // Fitting also enlarges: 40 x 20 grows to 100 x 50 and is centred with 25 above and below.
    EXPECT_TRUE(near_edges(r.fittedInto(Rect2::fromEdges(0, 0, 100, 100)), {0, 25, 100, 75}));

    // A quarter turn swaps the sides but keeps the top-left corner, so 40 x 20 becomes 20 x 40 at
    // (10, 20).
    EXPECT_TRUE(near_edges(r.oriented(ORIENTATION_Rotate270), {10, 20, 30, 60}));
    EXPECT_TRUE(near_edges(r.oriented(ORIENTATION_Rotate180), {10, 20, 50, 40}));
    EXPECT_TRUE(near_edges(Rect2::fromEdges(-5, 30, 70, 35).clampedTo(r), {10, 30, 50, 35}));
    // The move that takes the first argument to the second is applied to the whole rectangle: 2 to
    // 4 out of 10 becomes 20 to 40 out of 100.
    EXPECT_TRUE(
        near_edges(Rect2::fromSize(100, 100).mapped(Rect2::fromSize(10, 10), Rect2::fromEdges(2, 5, 4, 10)),
                   {20, 50, 40, 100}));

    // The right and bottom edges belong to the rectangle.
    EXPECT_TRUE(r.containsPoint(Vec2(50, 40)));
    EXPECT_FALSE(r.containsPoint(Vec2(50.01f, 40)));

    // Exact inequality, unlike the tolerant ==.
    const Rect2 nudged = Rect2::fromEdges(10, 20, 50, 40.000004f);
    // Both this and the next check hold at once, so callers must not treat != as the negation of
    // ==.
    EXPECT_TRUE(nudged == r);
    EXPECT_TRUE(nudged != r);
    EXPECT_FALSE(Rect2(r) != r);
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const Rect2 withNan = Rect2::fromEdges(nan, 0, 1, 1);
    // The edges are compared as numbers; a comparison of the raw bytes would call this rectangle
    // equal to itself.
    EXPECT_TRUE(withNan != withNan);
}

TEST_F(SceneTest, CentreOffsetKeepsTheRectangleInsideItsBounds) {
    // The centre may go where the whole rectangle still fits: for 20 x 10 in these bounds, x 10 to
    // 90 and y 5 to 45.
    const Rect2 bounds = Rect2::fromEdges(0, 0, 100, 50);
    const Rect2 r = Rect2::fromEdges(0, 0, 20, 10); // centre (10, 5)
    struct Case {
        Vec2 point;
        Rect2 rect;
        f32 dx, dy;
    };
    const Case cases[] = {
        {Vec2(50, 25), r, 40, 20},   // inside: the centre goes to the point
        {Vec2(-30, 2), r, 0, 0},     // below the range: the lower ends (10, 5)
        {Vec2(500, 500), r, 80, 40}, // beyond: the upper ends (90, 45)
        // Wider than the bounds: that axis takes the bounds' centre, the other still follows.
        {Vec2(0, 30), Rect2::fromEdges(0, 0, 120, 10), -10, 25},
    };
    for (const auto& c : cases) {
        // The result is the distance to move, not the new position.
        const Vec2 got = c.rect.centreOffset(c.point, bounds);
        EXPECT_FLOAT_EQ(got.x(), c.dx) << c.point.x() << "," << c.point.y();
        EXPECT_FLOAT_EQ(got.y(), c.dy) << c.point.x() << "," << c.point.y();
    }
}

TEST_F(SceneTest, BrokenPreconditionsAreReportedAndStillComputed) {
    test::AssertCapture capture;
    expectAssertions();
    // The negative width breaks the precondition. The result is dropped because only the report
    // matters here.
    fit_loupe_scale(info(400, 300, 0), Rect2::fromEdges(0, 0, -10, 10), 100, false);
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_NE(capture.last().find("rect_is_valid(loupe_ssrect)"), std::string::npos) << capture.last();
    // Remembering the count lets the next check stand apart from the reports made so far.
    const u32 before = capture.count();
    const Rect2 m = Rect2::fromSize(10, 10).mapped(Rect2::fromSize(5, 5), Rect2::fromSize(6, 6));
    EXPECT_EQ(capture.count(), before + 1);
    EXPECT_NE(capture.last().find("before.contains(after)"), std::string::npos);
    // The broken precondition does not stop the mapping: 6 / 5 of 10 gives 12, beyond the original
    // rectangle.
    EXPECT_TRUE(near_edges(m, {0, 0, 12, 12}));
}
