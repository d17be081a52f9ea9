// Fills and strokes: the vertex lists and paints that reach the back end.

#include "vgtest.h"

#include "qm/vg/vg.h"

#include <cmath>
#include <cstring>

namespace qm::test {
namespace {

// Draws small shapes at several pixel ratios, with and without anti-aliasing, and checks the
// vertices, widths and paints handed to the back end. The usual path is recreate for the
// anti-aliasing setting, then frame, then state, path and fill or stroke, and last a look at the
// recorder's last call; frame comes second because a new context starts at ratio 1. Geometry is
// mostly checked by area: the area of a fill list, or that enclosed by one row of a strip, is
// compared with the area of the ideal shape moved in or out. A fill and a stroke may share one
// path, and several tests rely on that.
class VgFillStrokeTest : public VgTest {
protected:
    // The fringe is 1 / ratio units wide, so the offsets expected in the tests are multiples of
    // that; the frame size itself plays no part in them.
    void frame(f32 ratio) { nvgBeginFrame(m_ctx, 800, 600, ratio); }
};

// The three single rectangles are all 40 by 30 and differ in their left edge, at 10.25, 10 and
// 10.5. Whether that edge falls on a device pixel then depends on the ratio.
enum class Shape { Rect, PixelRect, HalfPixelRect, LShape, TwoRects };

// Area of a rectilinear polygon (area a, perimeter p) moved outwards by d (inwards for d < 0).
f64 offset_area(f64 a, f64 p, f64 d) {
    // The factor 4 is outer corners minus inner corners: 4 - 0 for a rectangle and 5 - 1 for the
    // L-shape. For 40 by 30 and d = 0.5 this gives 1200 + 70 + 1 = 1271 = 41 · 31.
    return a + p * d + 4 * d * d;
}

void add_shape(NVGcontext* ctx, Shape shape) {
    switch (shape) {
    case Shape::Rect:
        nvgRect(ctx, 10.25f, 10, 40, 30);
        break;
    case Shape::PixelRect:
        nvgRect(ctx, 10, 10, 40, 30);
        break;
    case Shape::HalfPixelRect:
        nvgRect(ctx, 10.5f, 10, 40, 30);
        break;
    // A bar of 10 by 40 and a foot of 30 by 10: area 700, perimeter 160. Its one inner corner
    // makes the path concave.
    case Shape::LShape:
        nvgMoveTo(ctx, 0, 0);
        nvgLineTo(ctx, 0, 40);
        nvgLineTo(ctx, 40, 40);
        nvgLineTo(ctx, 40, 30);
        nvgLineTo(ctx, 10, 30);
        nvgLineTo(ctx, 10, 0);
        nvgClosePath(ctx);
        break;
    // Both rectangles lie on whole pixels, yet they keep their fringe: the plain fill is for a
    // path that is a single rectangle.
    case Shape::TwoRects:
        nvgRect(ctx, 10, 10, 40, 30);
        nvgRect(ctx, 100, 10, 40, 30);
        break;
    }
}

TEST_F(VgFillStrokeTest, FillsGetTheirFringeByShapeAndAntiAliasing) {
    struct Case {
        const char* name;
        Shape shape;
        f32 ratio;
        s32 aa;
        f64 fill_inset;  // the fill list's offset inwards
        f64 inner_inset; // the fringe's left row, inwards
        // The u of the left row: 0.5 for a lone convex shape, whose strip is one fringe wide, and
        // 0 for the others, whose strip is two fringes wide. In both, u rises by 0.5 for each
        // fringe width up to 1 outside.
        f32 inner_u;
        f64 outer_outset; // the fringe's right row, outwards
        bool fringe;
    };
    // A rectangle whose edges lie on device pixel edges needs no fringe: a plain fill covers the
    // same pixels.
    const Case cases[] = {
        {"convex rectangle", Shape::Rect, 1, 1, 0.5, 0.5, 0.5f, 0.5, true},
        {"convex rectangle at ratio 2", Shape::Rect, 2, 1, 0.25, 0.25, 0.5f, 0.25, true},
        {"rectangle on whole pixels", Shape::PixelRect, 1, 1, 0, 0, 0, 0, false},
        {"rectangle on whole pixels at ratio 2", Shape::PixelRect, 2, 1, 0, 0, 0, 0, false},
        {"rectangle on half pixels", Shape::HalfPixelRect, 1, 1, 0.5, 0.5, 0.5f, 0.5, true},
        {"rectangle on half pixels at ratio 2", Shape::HalfPixelRect, 2, 1, 0, 0, 0, 0, false},
        {"L-shape", Shape::LShape, 1, 1, 0.5, 1.5, 0.0f, 0.5, true},
        {"L-shape at ratio 2", Shape::LShape, 2, 1, 0.25, 0.75, 0.0f, 0.25, true},
        {"two rectangles on whole pixels", Shape::TwoRects, 1, 1, 0.5, 1.5, 0.0f, 0.5, true},
        {"no anti-aliasing", Shape::Rect, 1, 0, 0, 0, 0, 0, false},
        {"L-shape without anti-aliasing", Shape::LShape, 2, 0, 0, 0, 0, 0, false},
    };
    // At ratio 1 the fringe is 1, so the convex fill moves in by 0.5 and its strip runs from 0.5
    // inside to 0.5 outside; the L-shape's strip starts 1.5 inside. Ratio 2 halves these. The edge
    // at 10.5 lies on device pixel 21 at ratio 2 and loses its fringe, while 10.25 lies at 20.5
    // and keeps it.
    for (const Case& c : cases) {
        recreate(c.aa);
        frame(c.ratio);
        nvgBeginPath(m_ctx);
        add_shape(m_ctx, c.shape);
        nvgFill(m_ctx);
        const VgRecordedCall& call = m_recorder.lastCall();
        ASSERT_EQ(call.kind, VgCallKind::Fill) << c.name;
        EXPECT_FLOAT_EQ(call.fringe, 1.0f / c.ratio) << c.name;
        // Each path of the two-rectangle case is again 40 by 30, so one area and perimeter serve
        // for every path in the call.
        const f64 area = c.shape == Shape::LShape ? 700 : 1200;
        const f64 perimeter = c.shape == Shape::LShape ? 160 : 140;
        for (const VgRecordedPath& path : call.paths) {
            EXPECT_NEAR(shoelace(path.fill, 0, 1, path.fill.size()),
                        offset_area(area, perimeter, -c.fill_inset), 1e-3)
                << c.name;
            // The fill's u of 0.5 equals that of the convex fringe's inner row, so the two lists
            // meet without a step in coverage.
            for (const NVGvertex& v : path.fill) {
                EXPECT_EQ(v.u, 0.5f) << c.name;
                EXPECT_EQ(v.v, 1.0f) << c.name;
            }
            if (!c.fringe) {
                EXPECT_TRUE(path.stroke.empty()) << c.name << ": no fringe";
                continue;
            }
            const std::vector<NVGvertex>& strip = path.stroke;
            // Two vertices for each point and two to close. This holds because the corners here
            // are right angles, and none is bevelled.
            ASSERT_EQ(strip.size(), size_t(2 * path.count + 2)) << c.name;
            EXPECT_NEAR(strip_row_area(strip, 0), offset_area(area, perimeter, -c.inner_inset), 1e-3)
                << c.name;
            EXPECT_NEAR(strip_row_area(strip, 1), offset_area(area, perimeter, c.outer_outset), 1e-3)
                << c.name;
            for (size_t i = 0; i < strip.size(); i++) {
                EXPECT_EQ(strip[i].u, i % 2 ? 1.0f : c.inner_u) << c.name << " vertex " << i;
                EXPECT_EQ(strip[i].v, 1.0f) << c.name;
            }
            // Closed by repeating the first two vertices.
            const size_t n = strip.size();
            EXPECT_EQ(strip[n - 2].x, strip[0].x) << c.name;
            EXPECT_EQ(strip[n - 2].y, strip[0].y) << c.name;
            EXPECT_EQ(strip[n - 1].x, strip[1].x) << c.name;
            EXPECT_EQ(strip[n - 1].y, strip[1].y) << c.name;
        }
        if (c.shape == Shape::Rect || c.shape == Shape::PixelRect || c.shape == Shape::HalfPixelRect) {
            EXPECT_EQ(call.paths[0].convex, 1) << c.name;
        }
        if (c.shape == Shape::LShape) {
            EXPECT_EQ(call.paths[0].convex, 0) << c.name;
        }
    }
}

TEST_F(VgFillStrokeTest, RectanglesOnWholePixelsKeepTheTurnAndThePathOfFlattenedOnes) {
    frame(1);
    const f32 xs[] = {10, 50, 50, 10};
    const f32 ys[] = {10, 10, 40, 40};
    // The same corners are walked both ways round, since a caller may give either; i mirrors k for
    // the reversed walk.
    for (const bool reversed : {false, true}) {
        // Offset 0 puts the rectangle on whole pixels, where the fringe is dropped; 0.25 moves it
        // between pixels, where the usual fill applies. Everything but the fringe has to agree.
        for (const f32 offset : {0.0f, 0.25f}) {
            nvgBeginPath(m_ctx);
            for (s32 k = 0; k < 4; k++) {
                const s32 i = reversed ? 3 - k : k;
                if (k == 0)
                    nvgMoveTo(m_ctx, xs[i] + offset, ys[i]);
                else
                    nvgLineTo(m_ctx, xs[i] + offset, ys[i]);
            }
            nvgClosePath(m_ctx);
            nvgFill(m_ctx);
            const VgRecordedCall fill = m_recorder.lastCall();
            ASSERT_EQ(fill.paths.size(), 1u);
            EXPECT_EQ(fill.paths[0].convex, 1);
            EXPECT_EQ(fill.paths[0].stroke.empty(), offset == 0.0f) << "fringe only between pixels";
            const std::vector<NVGvertex>& corners = fill.paths[0].fill;
            // The sign is negative for both input directions, so the direction is made uniform on
            // the whole-pixel route as well.
            EXPECT_LT(signed_shoelace(corners, 0, 1, corners.size()), 0.0)
                << "the turn of a flattened solid path; reversed " << reversed << ", offset " << offset;
            EXPECT_FLOAT_EQ(fill.bounds[0], 10 + offset);
            EXPECT_FLOAT_EQ(fill.bounds[3], 40);

            // The same path stroked after its fill is the outline a stroke alone gives.
            nvgStroke(m_ctx);
            // Copied, because another stroke is recorded before this one is read.
            const VgRecordedCall afterFill = m_recorder.lastCall();
            nvgBeginPath(m_ctx);
            nvgRect(m_ctx, 10 + offset, 10, 40, 30);
            nvgStroke(m_ctx);
            const VgRecordedCall alone = m_recorder.lastCall();
            ASSERT_EQ(afterFill.kind, VgCallKind::Stroke);
            ASSERT_EQ(afterFill.paths.size(), 1u);
            ASSERT_EQ(alone.paths.size(), 1u);
            // Comparing the vertex count and the outer area, not positions, leaves the starting
            // corner free. A mismatch would mean that the fill left the path in a form the stroke
            // cannot use.
            EXPECT_EQ(afterFill.paths[0].stroke.size(), alone.paths[0].stroke.size());
            EXPECT_NEAR(strip_row_area(afterFill.paths[0].stroke, 1), strip_row_area(alone.paths[0].stroke, 1),
                        1e-3);
        }
    }
}

TEST_F(VgFillStrokeTest, RoundedRectangleAreasMatchTheExactShape) {
    struct Case {
        f32 ratio;
        f32 r;
    };
    const Case cases[] = {{1, 4}, {1, 12}, {2, 4}, {2, 30}, {1.5f, 60}};
    const f64 pi = 3.14159265358979;
    const f32 w = 180, h = 120;
    for (const Case& c : cases) {
        frame(c.ratio);
        nvgBeginPath(m_ctx);
        nvgRoundedRect(m_ctx, 10, 20, w, h, c.r);
        nvgFill(m_ctx);
        const VgRecordedCall& call = m_recorder.lastCall();
        ASSERT_EQ(call.paths.size(), 1u);
        const VgRecordedPath& path = call.paths[0];
        EXPECT_EQ(path.convex, 1) << "ratio " << c.ratio << " r " << c.r;
        // The radius cannot exceed half the height. The case with r 60 reaches that limit, so its
        // short sides become half circles.
        const f64 r = std::fmin(c.r, h * 0.5f);
        const f64 d = 0.5 / c.ratio; // half a fringe
        // Each corner loses r² - πr²/4 against the square, hence (4 - π) r² for the four. Moving
        // the outline by off adds 2 · off to both sides and off to the radius: for r 4 and off
        // -0.5 that is 179 · 119 - 0.858 · 3.5², about 21290.5.
        const auto exact = [&](f64 off) {
            return (w + 2 * off) * (h + 2 * off) - (4 - pi) * (r + off) * (r + off);
        };
        // Arcs are flattened into chords, so the area may differ by 0.25 units along the corners'
        // total arc length 2πr: about 6.3 for r 4.
        const f64 tolerance = 0.25 * 2 * pi * r;
        EXPECT_NEAR(shoelace(path.fill, 0, 1, path.fill.size()), exact(-d), tolerance)
            << "fill list, ratio " << c.ratio << " r " << c.r;
        EXPECT_NEAR(strip_row_area(path.stroke, 1), exact(d), tolerance)
            << "outer fringe row, ratio " << c.ratio << " r " << c.r;
        // The fill list lies inside the fringe's outer row by one fringe width all round.
        EXPECT_NEAR(strip_row_area(path.stroke, 1) - shoelace(path.fill, 0, 1, path.fill.size()),
                    exact(d) - exact(-d), tolerance)
            << "ratio " << c.ratio << " r " << c.r;
    }
}

TEST_F(VgFillStrokeTest, SharpCornersGetBevelVertices) {
    struct Case {
        f32 degrees; // the angle at the tip of an isosceles triangle
        bool fill_bevel;
        bool stroke_bevel;
    };
    // A mitre is 1 / sin(angle / 2) times as long as the line is wide: 11.5 at 10 degrees, 3.9 at
    // 30, 2.6 at 45 and 2.2 at 55. Strokes use the state's limit, reset to 10, so just the first
    // case is bevelled. Fills bevel at 2.6 but not at 2.2, so they go by a lower limit of their
    // own.
    const Case cases[] = {
        {10, true, true}, {30, true, false}, {45, true, false}, {55, false, false}, {60, false, false}};
    for (const Case& c : cases) {
        frame(1);
        // The tip is 80 above the base, so half the base is 80 · tan(angle / 2), about 7 at 10
        // degrees and 46 at 60. The base corners stay at 60 degrees or more and are never
        // bevelled.
        const f32 half = 80 * std::tan(nvgDegToRad(c.degrees) * 0.5f);
        nvgBeginPath(m_ctx);
        nvgMoveTo(m_ctx, 100, 10);
        nvgLineTo(m_ctx, 100 - half, 90);
        nvgLineTo(m_ctx, 100 + half, 90);
        nvgClosePath(m_ctx);
        nvgFill(m_ctx);
        const VgRecordedPath fill = m_recorder.lastCall().paths[0];
        EXPECT_EQ(fill.nbevel, c.fill_bevel ? 1 : 0) << c.degrees;
        // The tip is the move-to point and so point 0. The flag is read before the stroke, which
        // works out the joins anew with its own limit.
        EXPECT_EQ(m_ctx->cache->points[0].flags & NVG_PT_BEVEL, c.fill_bevel ? NVG_PT_BEVEL : 0) << c.degrees;
        // A bevelled left turn writes eight fringe vertices instead of two.
        EXPECT_EQ(fill.stroke.size(), size_t(2 * 3 + 2 + (c.fill_bevel ? 6 : 0))) << c.degrees;
        // Stroking the path just filled has to give fresh bevel counts: at 30 and 45 degrees the
        // fill's count of 1 must fall to 0.
        nvgStroke(m_ctx);
        EXPECT_EQ(m_recorder.lastCall().paths[0].nbevel, c.stroke_bevel ? 1 : 0) << c.degrees;
    }
}

TEST_F(VgFillStrokeTest, StrokeWidthFollowsTheTransformAndThinLinesFade) {
    struct Case {
        const char* name;
        f32 ratio;
        f32 xform[6];
        f32 width;
        f32 expected_width;
        f32 alpha_factor;
    };
    // The width is multiplied by the mean of the two axis scales, (2 + 1) / 2 · 3 = 4.5 for the
    // x-only case, and kept within 0 to 200. A result below one fringe is drawn one fringe wide
    // with alpha times (width / fringe)²: 0.5 at ratio 1 gives 0.25, and so does 0.25 at ratio 2.
    // Zero and negative widths end at alpha 0.
    const Case cases[] = {
        {"plain", 1, {1, 0, 0, 1, 0, 0}, 3, 3, 1},
        {"scaled by 2", 1, {2, 0, 0, 2, 0, 0}, 3, 6, 1},
        {"scaled in x only", 1, {2, 0, 0, 1, 0, 0}, 3, 4.5f, 1},
        {"rotated", 1, {0, 1, -1, 0, 0, 0}, 3, 3, 1},
        {"too wide", 1, {1, 0, 0, 1, 0, 0}, 250, 200, 1},
        {"too wide after scaling", 1, {100, 0, 0, 100, 0, 0}, 3, 200, 1},
        {"half a pixel", 1, {1, 0, 0, 1, 0, 0}, 0.5f, 1, 0.25f},
        {"half a pixel at ratio 2", 2, {1, 0, 0, 1, 0, 0}, 0.25f, 0.5f, 0.25f},
        {"one pixel at ratio 2", 2, {1, 0, 0, 1, 0, 0}, 1, 1, 1},
        {"zero", 1, {1, 0, 0, 1, 0, 0}, 0, 1, 0},
        {"negative", 1, {1, 0, 0, 1, 0, 0}, -2, 1, 0},
    };
    for (const Case& c : cases) {
        frame(c.ratio);
        // Written after the frame has begun, which would reset it, and before the stroke, which
        // takes the scale from it.
        std::memcpy(state()->xform, c.xform, sizeof(c.xform));
        nvgStrokeWidth(m_ctx, c.width);
        nvgStrokeColor(m_ctx, nvgRGBAf(1, 0, 0, 0.8f));
        nvgBeginPath(m_ctx);
        nvgRect(m_ctx, 10, 10, 40, 30);
        nvgStroke(m_ctx);
        const VgRecordedCall& call = m_recorder.lastCall();
        ASSERT_EQ(call.kind, VgCallKind::Stroke) << c.name;
        EXPECT_FLOAT_EQ(call.strokeWidth, c.expected_width) << c.name;
        // Only alpha carries the fading: 0.8 · 0.25 = 0.2 for half a pixel, while red stays 1.
        EXPECT_FLOAT_EQ(call.paint.innerColor.a, 0.8f * c.alpha_factor) << c.name;
        EXPECT_FLOAT_EQ(call.paint.outerColor.a, 0.8f * c.alpha_factor) << c.name;
        EXPECT_FLOAT_EQ(call.paint.innerColor.r, 1.0f) << c.name;
        EXPECT_FLOAT_EQ(call.fringe, 1.0f / c.ratio) << c.name;
    }
}

TEST_F(VgFillStrokeTest, ClosedStrokesStraddleTheOutline) {
    struct Case {
        f32 ratio;
        s32 aa;
        f32 width;
        f64 half; // the rows' distance from the outline
        f32 u0, u1;
    };
    // Each row lies half the width plus half a fringe from the outline: 2 + 0.5 at ratio 1, 2 +
    // 0.25 at ratio 2, and 2 without anti-aliasing. The 0.5 wide line is first raised to one
    // fringe, giving 0.5 + 0.5 = 1. Without anti-aliasing both rows have u 0.5, so nothing fades
    // across the line.
    const Case cases[] = {
        {1, 1, 4, 2.5, 0, 1}, {2, 1, 4, 2.25, 0, 1}, {1, 0, 4, 2, 0.5f, 0.5f}, {1, 1, 0.5f, 1, 0, 1}};
    for (const Case& c : cases) {
        recreate(c.aa);
        frame(c.ratio);
        nvgStrokeWidth(m_ctx, c.width);
        nvgBeginPath(m_ctx);
        nvgRect(m_ctx, 10, 10, 40, 30);
        nvgStroke(m_ctx);
        const VgRecordedPath& path = m_recorder.lastCall().paths[0];
        EXPECT_TRUE(path.fill.empty());
        ASSERT_EQ(path.stroke.size(), 10u) << "four corners and the two closing vertices";
        // Even vertices form the inner row and odd ones the outer. For half = 2.5 the areas are 35
        // · 25 = 875 and 45 · 35 = 1575.
        EXPECT_NEAR(strip_row_area(path.stroke, 0), offset_area(1200, 140, -c.half), 1e-3) << c.width;
        EXPECT_NEAR(strip_row_area(path.stroke, 1), offset_area(1200, 140, c.half), 1e-3) << c.width;
        for (size_t i = 0; i < path.stroke.size(); i++) {
            EXPECT_EQ(path.stroke[i].u, i % 2 ? c.u1 : c.u0) << i;
            EXPECT_EQ(path.stroke[i].v, 1.0f) << i;
        }
        EXPECT_EQ(path.stroke[8].x, path.stroke[0].x);
        EXPECT_EQ(path.stroke[9].y, path.stroke[1].y);
    }
}

TEST_F(VgFillStrokeTest, OpenStrokesEndInButtCaps) {
    struct Case {
        const char* name;
        s32 aa;
        std::vector<NVGvertex> expected;
    };
    // A line from (10, 10) to (50, 10), 4 wide: half width 2 plus half a fringe; the caps' outer rows
    // (v 0) one fringe beyond rows set back half a fringe from the ends.
    const Case cases[] = {
        {"anti-aliased",
         1,
         {{9.5f, 7.5f, 0, 0},
          {9.5f, 12.5f, 1, 0},
          {10.5f, 7.5f, 0, 1},
          {10.5f, 12.5f, 1, 1},
          {49.5f, 7.5f, 0, 1},
          {49.5f, 12.5f, 1, 1},
          {50.5f, 7.5f, 0, 0},
          {50.5f, 12.5f, 1, 0}}},
        {"aliased",
         0,
         {{10, 8, 0.5f, 0},
          {10, 12, 0.5f, 0},
          {10, 8, 0.5f, 1},
          {10, 12, 0.5f, 1},
          {50, 8, 0.5f, 1},
          {50, 12, 0.5f, 1},
          {50, 8, 0.5f, 0},
          {50, 12, 0.5f, 0}}},
    };
    for (const Case& c : cases) {
        recreate(c.aa);
        frame(1);
        nvgStrokeWidth(m_ctx, 4);
        nvgBeginPath(m_ctx);
        nvgMoveTo(m_ctx, 10, 10);
        nvgLineTo(m_ctx, 50, 10);
        nvgStroke(m_ctx);
        const VgRecordedPath& path = m_recorder.lastCall().paths[0];
        EXPECT_EQ(path.closed, 0) << c.name;
        // Four vertices for each cap and none between, as the line has no inner points. Without
        // anti-aliasing the fringe has no width, so a cap's two pairs fall on the same place and
        // differ in v alone.
        ASSERT_EQ(path.stroke.size(), c.expected.size()) << c.name;
        for (size_t i = 0; i < c.expected.size(); i++) {
            EXPECT_FLOAT_EQ(path.stroke[i].x, c.expected[i].x) << c.name << " vertex " << i;
            EXPECT_FLOAT_EQ(path.stroke[i].y, c.expected[i].y) << c.name << " vertex " << i;
            EXPECT_EQ(path.stroke[i].u, c.expected[i].u) << c.name << " vertex " << i;
            EXPECT_EQ(path.stroke[i].v, c.expected[i].v) << c.name << " vertex " << i;
        }
    }

    // A polyline: caps at its ends, one pair of vertices at each point between.
    frame(1);
    nvgBeginPath(m_ctx);
    nvgMoveTo(m_ctx, 0, 100);
    // Neighbouring points are at least 3 units apart and the curve bends gently, so no point is
    // merged and no join is bevelled. The context is still the one without anti-aliasing from the
    // last case; the caps have four vertices either way.
    for (int i = 1; i < 256; i++)
        nvgLineTo(m_ctx, f32(i) * 3, 100 - 40 * std::sin(f32(i) * 0.05f));
    nvgStroke(m_ctx);
    const VgRecordedPath& curve = m_recorder.lastCall().paths[0];
    EXPECT_EQ(curve.count, 256);
    // Of 256 points, 254 lie between the ends: 4 + 508 + 4 = 516 vertices.
    EXPECT_EQ(curve.stroke.size(), size_t(4 + 2 * 254 + 4));
}

TEST_F(VgFillStrokeTest, SubmissionsCarryTheStatesPulseHighlightBlendScissorAndAlpha) {
    const s32 image = nvgCreateImageRGBA(m_ctx, 4, 4, 0, nullptr);
    // The new frame in each pass resets the state, so the alpha, blend and scissor of the fill
    // pass do not reach the stroke pass.
    for (bool stroke : {false, true}) {
        frame(1);
        NVGpaint paint = nvgImagePattern(m_ctx, 0, 0, 4, 4, 0, image, 0.8f);
        // These two values differ from the state's, so the record shows which of the two was used.
        paint.pulse = 0.9f;
        paint.highlight = 1;
        nvgFillPaint(m_ctx, paint);
        nvgStrokeColor(m_ctx, nvgRGBAf(0, 0, 1, 0.8f));
        nvgPulse(m_ctx, 0.3f);
        state()->alpha = 0.5f; // no setter reaches it
        nvgGlobalCompositeBlendFunc(m_ctx, NVG_ONE, NVG_ZERO);
        nvgScissor(m_ctx, 5, 6, 20, 10);
        nvgBeginPath(m_ctx);
        nvgRect(m_ctx, 0, 0, 30, 30);
        stroke ? nvgStroke(m_ctx) : nvgFill(m_ctx);
        const VgRecordedCall& call = m_recorder.lastCall();
        const char* name = stroke ? "stroke" : "fill";
        EXPECT_EQ(call.kind, stroke ? VgCallKind::Stroke : VgCallKind::Fill);
        EXPECT_FLOAT_EQ(call.paint.pulse, 0.3f) << name;
        EXPECT_EQ(call.paint.highlight, 0) << name << ": the state's highlight, not the paint's";
        // The paint's alpha times the state's: 0.8 · 0.5 = 0.4, for both colours.
        EXPECT_FLOAT_EQ(call.paint.innerColor.a, 0.4f) << name;
        EXPECT_FLOAT_EQ(call.paint.outerColor.a, 0.4f) << name;
        // The stroke has a solid paint, which carries no image; the pattern was set for fills
        // alone.
        EXPECT_EQ(call.paint.image, stroke ? 0 : image) << name;
        EXPECT_EQ(call.compositeOperation.srcRGB, NVG_ONE) << name;
        EXPECT_EQ(call.compositeOperation.dstAlpha, NVG_ZERO) << name;
        // The scissor's centre is 5 + 20 / 2 = 15 in x, and its half height is 10 / 2 = 5.
        EXPECT_FLOAT_EQ(call.scissor.xform[4], 15) << name;
        EXPECT_FLOAT_EQ(call.scissor.extent[1], 5) << name;
        // The alpha, pulse and highlight go into a copy of the paint. Writing them back would
        // multiply the alpha again at the next draw.
        EXPECT_FLOAT_EQ(state()->fill.pulse, 0.9f) << name << ": the state's paint itself is unchanged";
    }
    nvgDeleteImage(m_ctx, image);
}

TEST_F(VgFillStrokeTest, PathsWithFewerThanTwoPointsDrawNothing) {
    struct Case {
        const char* name;
        void (*add)(NVGcontext*);
    };
    // In the last case the points are 0.001 apart, below the distance tolerance of 0.01 at ratio
    // 1, so they merge into one.
    const Case cases[] = {
        {"lone move-to", [](NVGcontext* ctx) { nvgMoveTo(ctx, 20, 20); }},
        {"closed lone move-to",
         [](NVGcontext* ctx) {
             nvgMoveTo(ctx, 20, 20);
             nvgClosePath(ctx);
         }},
        {"a point merged into its move-to",
         [](NVGcontext* ctx) {
             nvgMoveTo(ctx, 20, 20);
             nvgLineTo(ctx, 20.001f, 20);
         }},
    };
    for (const Case& c : cases) {
        for (s32 aa : {1, 0}) {
            recreate(aa);
            frame(1);
            nvgBeginPath(m_ctx);
            // Added before and after the rectangle, the degenerate path becomes paths 0 and 2.
            // They still appear in the call, so the back end must accept paths with empty lists,
            // and the rectangle must keep its own vertices between them.
            c.add(m_ctx);
            nvgRect(m_ctx, 50, 50, 10, 10); // a real shape beside it
            c.add(m_ctx);
            nvgFill(m_ctx);
            // Copied, since it is read after the stroke has been recorded.
            const VgRecordedCall fill = m_recorder.lastCall();
            nvgStroke(m_ctx);
            const VgRecordedCall& stroke = m_recorder.lastCall();
            ASSERT_EQ(fill.paths.size(), 3u) << c.name;
            for (size_t p : {size_t(0), size_t(2)}) {
                EXPECT_LE(fill.paths[p].count, 1) << c.name;
                EXPECT_TRUE(fill.paths[p].fill.empty()) << c.name;
                EXPECT_TRUE(fill.paths[p].stroke.empty()) << c.name;
                EXPECT_TRUE(stroke.paths[p].fill.empty()) << c.name;
                EXPECT_TRUE(stroke.paths[p].stroke.empty()) << c.name;
            }
            EXPECT_EQ(fill.paths[1].fill.size(), 4u) << c.name;
            // The rectangle lies on whole pixels but shares its path with two others, so it keeps
            // a fringe of 4 · 2 + 2 = 10 vertices.
            EXPECT_EQ(fill.paths[1].stroke.size(), aa ? 10u : 0u) << c.name;
            EXPECT_EQ(stroke.paths[1].stroke.size(), 10u) << c.name;
        }
    }
}

TEST_F(VgFillStrokeTest, SteadyFramesAllocateNothing) {
    const auto draw_frame = [this] {
        // Clearing first makes the call count at the end that of a single frame.
        m_recorder.clearCalls();
        nvgBeginFrame(m_ctx, 1920, 1080, 1);
        for (int i = 0; i < 100; i++) {
            nvgBeginPath(m_ctx);
            nvgRoundedRect(m_ctx, f32(i % 10) * 190, f32(i / 10) * 100, 180, 120, 4);
            nvgFillColor(m_ctx, nvgRGBAf(0.2f, 0.2f, 0.2f, 1));
            nvgFill(m_ctx);
            nvgStrokeWidth(m_ctx, 1);
            nvgStroke(m_ctx);
        }
        nvgBeginPath(m_ctx);
        nvgMoveTo(m_ctx, 0, 1000);
        // The zigzag is computed from i alone, so each frame needs exactly the same room.
        for (int i = 1; i < 256; i++)
            nvgLineTo(m_ctx, f32(i) * 7, 1000 - f32((i * 37) % 200));
        nvgStroke(m_ctx);
        nvgEndFrame(m_ctx);
    };
    // The first frames let the buffers grow to the size this drawing needs; the third has to
    // manage with what is there.
    draw_frame();
    draw_frame();
    const u64 allocs = memory_stat(MEMSTAT_Allocs);
    draw_frame();
    EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs);
    // 100 fills, 100 strokes and the polyline make 201, which also shows that the measured frame
    // really drew.
    EXPECT_EQ(m_recorder.callCount(), 201u);
}

} // namespace
} // namespace qm::test
