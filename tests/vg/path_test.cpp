// Path commands and flattening: the command buffer, rectangles and rounded rectangles, and the
// points the flattening makes of them.

#include "vgtest.h"

#include "qm/vg/vg.h"

#include <algorithm>
#include <cstring>

namespace qm::test {
namespace {

class VgPathTest : public VgTest {
protected:
    void SetUp() override {
        VgTest::SetUp();
        nvgBeginFrame(m_ctx, 800, 600, 1);
    }
    // Flattens the current path (through a fill, and a stroke after it for a rectangle on whole
    // pixels, which is filled without flattening) and returns its points.
    std::vector<NVGpoint> flatten(s32 path = 0) {
        nvgFill(m_ctx);
        if (m_ctx->cache->npaths == 0) nvgStroke(m_ctx);
        EXPECT_GT(m_ctx->cache->npaths, path);
        return m_ctx->cache->npaths > path ? points(path) : std::vector<NVGpoint>();
    }
    // Writes commands straight into the buffer (for shapes no operation records).
    void appendRaw(std::initializer_list<f32> values) {
        for (f32 v : values)
            m_ctx->commands[m_ctx->ncommands++] = v;
    }
};

TEST_F(VgPathTest, CommandsAreTransformedWhenAppended) {
    const f32 xform[6] = {0, 2, -2, 0, 100, 50}; // (x, y) -> (100 - 2y, 50 + 2x)
    std::memcpy(state()->xform, xform, sizeof(xform));
    nvgBeginPath(m_ctx);
    nvgMoveTo(m_ctx, 3, 4);
    nvgLineTo(m_ctx, 5, 6);
    nvgClosePath(m_ctx);
    const std::vector<f32> expected = {f32(NVG_MOVETO), 92, 56, f32(NVG_LINETO), 88, 60, f32(NVG_CLOSE)};
    EXPECT_EQ(commands(), expected);
    EXPECT_EQ(m_ctx->commandx, 5.0f) << "the last point is kept untransformed";
    EXPECT_EQ(m_ctx->commandy, 6.0f);

    // A rounded rectangle's Bézier controls are transformed too: every point lands on the image
    // of the untransformed shape.
    nvgBeginPath(m_ctx);
    nvgRoundedRect(m_ctx, 0, 0, 10, 10, 3);
    const std::vector<f32> moved = commands();
    nvgReset(m_ctx);
    nvgBeginPath(m_ctx);
    nvgRoundedRect(m_ctx, 0, 0, 10, 10, 3);
    const std::vector<f32> plain = commands();
    ASSERT_EQ(moved.size(), plain.size());
    for (size_t i = 0; i < plain.size();) {
        const s32 code = s32(plain[i]);
        const size_t npoints = code == NVG_BEZIERTO ? 3 : (code == NVG_CLOSE ? 0 : 1);
        for (size_t p = 0; p < npoints; p++) {
            const f32 x = plain[i + 1 + 2 * p], y = plain[i + 2 + 2 * p];
            EXPECT_FLOAT_EQ(moved[i + 1 + 2 * p], 100 - 2 * y);
            EXPECT_FLOAT_EQ(moved[i + 2 + 2 * p], 50 + 2 * x);
        }
        i += 1 + 2 * npoints;
    }
}

TEST_F(VgPathTest, CommandBufferGrowsByHalfItsCapacity) {
    nvgBeginPath(m_ctx);
    ASSERT_EQ(m_ctx->ccommands, 256);
    nvgMoveTo(m_ctx, 0, 0);
    for (int i = 1; i < 85; i++)
        nvgLineTo(m_ctx, f32(i), f32(i));
    ASSERT_EQ(m_ctx->ncommands, 255);
    EXPECT_EQ(m_ctx->ccommands, 256);
    nvgLineTo(m_ctx, 85, 85);
    EXPECT_EQ(m_ctx->ccommands, 255 + 3 + 128);
    EXPECT_EQ(m_ctx->ncommands, 258);
    for (int i = 1; i <= 85; i++) {
        ASSERT_EQ(m_ctx->commands[3 * i], f32(NVG_LINETO)) << i;
        ASSERT_EQ(m_ctx->commands[3 * i + 1], f32(i)) << i;
    }

    // A rounded rectangle is one append of 44 values: one growth from 386 to 386 + 44 + 193 at most.
    nvgBeginPath(m_ctx);
    for (int i = 0; i < 114; i++)
        nvgLineTo(m_ctx, 0, 0);
    ASSERT_EQ(m_ctx->ncommands, 342);
    nvgRoundedRect(m_ctx, 0, 0, 10, 10, 2);
    EXPECT_EQ(m_ctx->ncommands, 386);
    EXPECT_EQ(m_ctx->ccommands, 386) << "exactly filled, no growth";
    nvgRoundedRect(m_ctx, 0, 0, 10, 10, 2);
    EXPECT_EQ(m_ctx->ccommands, 386 + 44 + 193);
}

TEST_F(VgPathTest, RectRecordsItsCornersInOrder) {
    nvgBeginPath(m_ctx);
    nvgRect(m_ctx, 1, 2, 3, 4);
    const std::vector<f32> expected = {f32(NVG_MOVETO), 1, 2, f32(NVG_LINETO), 1, 6, f32(NVG_LINETO), 4, 6,
                                       f32(NVG_LINETO), 4, 2, f32(NVG_CLOSE)};
    EXPECT_EQ(commands(), expected);
}

TEST_F(VgPathTest, RoundedRectWithTinyRadiiIsAPlainRect) {
    nvgBeginPath(m_ctx);
    nvgRect(m_ctx, 5, 6, 70, 80);
    const std::vector<f32> rect = commands();

    struct Case {
        f32 tl, tr, br, bl;
        size_t values;
    };
    const Case cases[] = {{0.09f, 0.09f, 0.09f, 0.09f, 13},
                          {0, 0, 0, 0, 13},
                          {0.09f, 0.1f, 0.09f, 0.09f, 44},
                          {0, 0, 0, 5, 44}};
    for (const Case& c : cases) {
        nvgBeginPath(m_ctx);
        nvgRoundedRectVarying(m_ctx, 5, 6, 70, 80, c.tl, c.tr, c.br, c.bl);
        EXPECT_EQ(commands().size(), c.values) << c.tl << " " << c.tr;
        if (c.values == 13) {
            EXPECT_EQ(commands(), rect);
        }
    }
}

// The corner points of a rounded rectangle's outline: where its sides start and end.
std::vector<std::pair<f32, f32>> side_ends(const std::vector<f32>& cmds) {
    std::vector<std::pair<f32, f32>> ends;
    for (size_t i = 0; i < cmds.size();) {
        const s32 code = s32(cmds[i]);
        if (code == NVG_MOVETO || code == NVG_LINETO) ends.emplace_back(cmds[i + 1], cmds[i + 2]);
        i += code == NVG_BEZIERTO ? 7 : (code == NVG_CLOSE ? 1 : 3);
    }
    return ends;
}

TEST_F(VgPathTest, RadiiBeyondHalfASideMeetAtItsCentreLine) {
    nvgBeginPath(m_ctx);
    nvgRoundedRect(m_ctx, 10, 20, 40, 16, 100);
    // Each radius is clamped per axis: 20 horizontally, 8 vertically.
    const std::vector<std::pair<f32, f32>> expected = {{10, 28}, {10, 28}, {30, 36}, {50, 28}, {30, 20}};
    EXPECT_EQ(side_ends(commands()), expected);

    // Flattened, the shape is the inscribed ellipse: no point outside the box, none doubled.
    const std::vector<NVGpoint> pts = flatten();
    for (const NVGpoint& p : pts) {
        const f32 ex = (p.x - 30) / 20, ey = (p.y - 28) / 8;
        EXPECT_NEAR(ex * ex + ey * ey, 1.0f, 0.01f) << p.x << ", " << p.y;
    }
}

TEST_F(VgPathTest, NegativeSizesMirrorTheCornerOffsets) {
    struct Case {
        f32 w, h;
    };
    const Case cases[] = {{-40, 30}, {40, -30}, {-40, -30}};
    for (const Case& c : cases) {
        const f32 x = 100, y = 50;
        nvgBeginPath(m_ctx);
        nvgRoundedRectVarying(m_ctx, x, y, std::fabs(c.w), std::fabs(c.h), 2, 5, 8, 11);
        const std::vector<f32> plain = commands();
        nvgBeginPath(m_ctx);
        nvgRoundedRectVarying(m_ctx, x, y, c.w, c.h, 2, 5, 8, 11);
        const std::vector<f32> mirrored = commands();
        ASSERT_EQ(plain.size(), mirrored.size());
        // Every coordinate is the plain one reflected about x (or y) on a negative side.
        for (size_t i = 0; i < plain.size();) {
            const s32 code = s32(plain[i]);
            const size_t n = code == NVG_BEZIERTO ? 3 : (code == NVG_CLOSE ? 0 : 1);
            for (size_t p = 0; p < n; p++) {
                const size_t ix = i + 1 + 2 * p, iy = ix + 1;
                EXPECT_FLOAT_EQ(mirrored[ix], c.w < 0 ? 2 * x - plain[ix] : plain[ix]) << c.w << " " << ix;
                EXPECT_FLOAT_EQ(mirrored[iy], c.h < 0 ? 2 * y - plain[iy] : plain[iy]) << c.h << " " << iy;
            }
            i += 1 + 2 * n;
        }
    }
}

TEST_F(VgPathTest, FlattenedCornersLieOnTheirQuarterCircles) {
    struct Case {
        f32 ratio;
        f32 r;
    };
    const Case cases[] = {{1, 4}, {1, 12}, {2, 10}, {2, 40}, {1.5f, 2}};
    const f32 x = 10, y = 20, w = 180, h = 120;
    for (const Case& c : cases) {
        nvgBeginFrame(m_ctx, 800, 600, c.ratio);
        nvgBeginPath(m_ctx);
        nvgRoundedRect(m_ctx, x, y, w, h, c.r);
        const std::vector<NVGpoint> pts = flatten();
        int on_arcs = 0;
        for (const NVGpoint& p : pts) {
            // The corner whose quadrant the point lies in, if any.
            const f32 cx = p.x < x + c.r ? x + c.r : (p.x > x + w - c.r ? x + w - c.r : -1);
            const f32 cy = p.y < y + c.r ? y + c.r : (p.y > y + h - c.r ? y + h - c.r : -1);
            if (cx < 0 || cy < 0) continue;
            on_arcs++;
            const f32 d = std::hypot(p.x - cx, p.y - cy);
            EXPECT_NEAR(d, c.r, c.r * 0.001f) << "ratio " << c.ratio << " r " << c.r;
        }
        EXPECT_GE(on_arcs, 4) << "ratio " << c.ratio << " r " << c.r;
    }
}

TEST_F(VgPathTest, SquareCornersOfARoundedRectangleFlattenToTheirCornerPoints) {
    // Three square corners and one round one: each square corner is one corner point of the
    // outline, and only the round corner adds points between the sides.
    nvgBeginPath(m_ctx);
    nvgRoundedRectVarying(m_ctx, 0, 0, 100, 60, 0, 0, 0, 10);
    const std::vector<NVGpoint> pts = flatten();
    for (const auto& corner : {std::pair<f32, f32>{0, 0}, {100, 0}, {100, 60}}) {
        const auto at = std::count_if(pts.begin(), pts.end(), [&](const NVGpoint& p) {
            return std::fabs(p.x - corner.first) < 1e-4f && std::fabs(p.y - corner.second) < 1e-4f;
        });
        EXPECT_EQ(at, 1) << corner.first << ", " << corner.second;
    }
    const auto onArc = std::count_if(pts.begin(), pts.end(), [](const NVGpoint& p) {
        return p.x < 10 && p.y > 50 && std::fabs(std::hypot(p.x - 10, p.y - 50) - 10) < 0.01f;
    });
    EXPECT_GE(onArc, 3) << "the round corner is flattened along its quarter circle";
    for (const NVGpoint& p : pts) {
        const bool onSide = std::fabs(p.x) < 1e-4f || std::fabs(p.x - 100) < 1e-4f ||
                            std::fabs(p.y) < 1e-4f || std::fabs(p.y - 60) < 1e-4f;
        const bool inRoundCorner = p.x <= 10 && p.y >= 50;
        EXPECT_TRUE(onSide || inRoundCorner) << p.x << ", " << p.y;
    }
    EXPECT_EQ(m_ctx->cache->paths[0].closed, 1);
}

TEST_F(VgPathTest, LastPointOnTheFirstClosesThePath) {
    struct Case {
        f32 ratio;
        f32 gap; // distance of the last point from the first
        s32 count;
        u8 closed;
    };
    const Case cases[] = {
        {1, 0.009f, 3, 1}, {1, 0.011f, 4, 0}, {2, 0.0049f, 3, 1}, {2, 0.0051f, 4, 0}, {1, 0, 3, 1},
    };
    for (const Case& c : cases) {
        nvgBeginFrame(m_ctx, 800, 600, c.ratio);
        nvgBeginPath(m_ctx);
        nvgMoveTo(m_ctx, 10, 10);
        nvgLineTo(m_ctx, 50, 10);
        nvgLineTo(m_ctx, 50, 50);
        nvgLineTo(m_ctx, 10 + c.gap, 10);
        flatten();
        ASSERT_EQ(m_ctx->cache->npaths, 1);
        EXPECT_EQ(m_ctx->cache->paths[0].count, c.count) << "gap " << c.gap << " ratio " << c.ratio;
        EXPECT_EQ(m_ctx->cache->paths[0].closed, c.closed) << "gap " << c.gap << " ratio " << c.ratio;
    }
}

TEST_F(VgPathTest, PointsWithinTheToleranceMergeKeepingBothFlags) {
    nvgBeginPath(m_ctx);
    nvgMoveTo(m_ctx, 10, 10);
    nvgLineTo(m_ctx, 10.005f, 10);
    nvgLineTo(m_ctx, 10, 40);
    nvgLineTo(m_ctx, 40, 40);
    const std::vector<NVGpoint> pts = flatten();
    ASSERT_EQ(pts.size(), 3u) << "the second point merged into the first";
    EXPECT_EQ(pts[0].x, 10.0f) << "the merged point keeps its place";

    // Curve points (no corner flag) and the line and curve ends around them (corner flag) merge
    // both ways when the tolerance is coarse: every merged point keeps the corner.
    m_ctx->distTol = 4.5f;
    nvgBeginPath(m_ctx);
    nvgRoundedRect(m_ctx, 0, 0, 100, 100, 10);
    const std::vector<NVGpoint> merged = flatten();
    m_ctx->distTol = 0.01f;
    nvgBeginPath(m_ctx);
    nvgRoundedRect(m_ctx, 0, 0, 100, 100, 10);
    const std::vector<NVGpoint> fine = flatten();
    ASSERT_LT(merged.size(), fine.size()) << "the coarse tolerance merged curve points";
    const auto corners = [](const std::vector<NVGpoint>& v) {
        return std::count_if(v.begin(), v.end(),
                             [](const NVGpoint& p) { return (p.flags & NVG_PT_CORNER) != 0; });
    };
    EXPECT_EQ(corners(fine), 8);
    EXPECT_EQ(corners(merged), 8) << "no corner lost in a merge";
}

TEST_F(VgPathTest, HigherRatiosFlattenFiner) {
    nvgBeginFrame(m_ctx, 800, 600, 1);
    nvgBeginPath(m_ctx);
    nvgRoundedRect(m_ctx, 0, 0, 100, 100, 10);
    const size_t at_ratio_1 = flatten().size();

    nvgBeginFrame(m_ctx, 800, 600, 2);
    EXPECT_FLOAT_EQ(m_ctx->tessTol, 0.125f);
    nvgBeginPath(m_ctx);
    nvgRoundedRect(m_ctx, 0, 0, 100, 100, 10);
    const std::vector<NVGpoint> at_ratio_2 = flatten();
    EXPECT_GT(at_ratio_2.size(), at_ratio_1);

    // The same as ratio 1 with the tolerances set by hand to 0.125 and 0.005.
    nvgBeginFrame(m_ctx, 800, 600, 1);
    m_ctx->tessTol = 0.125f;
    m_ctx->distTol = 0.005f;
    nvgBeginPath(m_ctx);
    nvgRoundedRect(m_ctx, 0, 0, 100, 100, 10);
    const std::vector<NVGpoint> by_hand = flatten();
    ASSERT_EQ(by_hand.size(), at_ratio_2.size());
    for (size_t i = 0; i < by_hand.size(); i++) {
        EXPECT_EQ(by_hand[i].x, at_ratio_2[i].x) << i;
        EXPECT_EQ(by_hand[i].y, at_ratio_2[i].y) << i;
    }
}

TEST_F(VgPathTest, CurvesThatNeverFlattenStopAfterTenLevels) {
    // With a zero tolerance no piece is ever flat enough: every curve ends in the depth limit and
    // contributes nothing, leaving the ends of the four sides.
    m_ctx->tessTol = 0;
    nvgBeginPath(m_ctx);
    nvgRoundedRect(m_ctx, 0, 0, 100, 100, 10);
    const std::vector<NVGpoint> pts = flatten();
    const std::vector<std::pair<f32, f32>> expected = {{0, 10}, {0, 90}, {90, 100}, {100, 10}, {10, 0}};
    ASSERT_EQ(pts.size(), expected.size());
    for (size_t i = 0; i < pts.size(); i++) {
        EXPECT_EQ(pts[i].x, expected[i].first) << i;
        EXPECT_EQ(pts[i].y, expected[i].second) << i;
    }

    // A circle of radius 1 (no merging): with a tolerance of 1e-13 its pieces become flat only
    // below level 10, which is never reached (rounding flattens a few sooner); with 1e-11 the
    // pieces of level 10, and none above, are flat: 1024 of them per quarter.
    struct Case {
        f32 tolerance;
        size_t min_points, max_points;
    };
    const Case cases[] = {{1e-13f, 5, 64}, {1e-11f, 4 * 512, 4 * 1024 + 5}};
    for (const Case& c : cases) {
        m_ctx->tessTol = c.tolerance;
        m_ctx->distTol = 0;
        nvgBeginPath(m_ctx);
        nvgRoundedRect(m_ctx, 0, 0, 2, 2, 1);
        const size_t n = flatten().size();
        EXPECT_GE(n, c.min_points) << c.tolerance;
        EXPECT_LE(n, c.max_points) << c.tolerance;
    }
}

TEST_F(VgPathTest, BezierCommandsWithoutAStartPointAreSkipped) {
    nvgBeginPath(m_ctx);
    appendRaw({f32(NVG_BEZIERTO), 0, 0, 10, 0, 10, 10, f32(NVG_MOVETO), 0, 0, f32(NVG_LINETO), 20, 0,
               f32(NVG_LINETO), 20, 20, f32(NVG_CLOSE)});
    const std::vector<NVGpoint> pts = flatten();
    EXPECT_EQ(m_ctx->cache->npaths, 1);
    EXPECT_EQ(pts.size(), 3u);
}

TEST_F(VgPathTest, ClockwisePathsAreReversedAndRectOrderIsKept) {
    struct Case {
        const char* name;
        std::vector<std::pair<f32, f32>> traced;
        std::vector<std::pair<f32, f32>> flattened;
    };
    const Case cases[] = {
        {"nvgRect's order",
         {{10.5f, 20}, {10.5f, 60}, {40.5f, 60}, {40.5f, 20}},
         {{10.5f, 20}, {10.5f, 60}, {40.5f, 60}, {40.5f, 20}}},
        {"the other way round",
         {{10.5f, 20}, {40.5f, 20}, {40.5f, 60}, {10.5f, 60}},
         {{10.5f, 60}, {40.5f, 60}, {40.5f, 20}, {10.5f, 20}}},
    };
    for (const Case& c : cases) {
        nvgBeginPath(m_ctx);
        nvgMoveTo(m_ctx, c.traced[0].first, c.traced[0].second);
        for (size_t i = 1; i < c.traced.size(); i++)
            nvgLineTo(m_ctx, c.traced[i].first, c.traced[i].second);
        nvgClosePath(m_ctx);
        const std::vector<NVGpoint> pts = flatten();
        ASSERT_EQ(pts.size(), c.flattened.size()) << c.name;
        for (size_t i = 0; i < pts.size(); i++) {
            EXPECT_EQ(pts[i].x, c.flattened[i].first) << c.name << " " << i;
            EXPECT_EQ(pts[i].y, c.flattened[i].second) << c.name << " " << i;
        }
        // Either way the fill is the rectangle inset by half a fringe (its edges lie between pixels).
        const VgRecordedCall& call = m_recorder.lastCall();
        EXPECT_NEAR(shoelace(call.paths[0].fill, 0, 1, call.paths[0].fill.size()), 29.0 * 39.0, 1e-3)
            << c.name;
        EXPECT_EQ(call.paths[0].convex, 1) << c.name;
    }
    nvgBeginPath(m_ctx);
    nvgRect(m_ctx, 10, 20, 30, 40);
    flatten();
    EXPECT_FLOAT_EQ(m_ctx->cache->bounds[0], 10);
    EXPECT_FLOAT_EQ(m_ctx->cache->bounds[1], 20);
    EXPECT_FLOAT_EQ(m_ctx->cache->bounds[2], 40);
    EXPECT_FLOAT_EQ(m_ctx->cache->bounds[3], 60);
}

TEST_F(VgPathTest, PathsAreFlattenedOnceAndExpandedForEveryDraw) {
    nvgBeginPath(m_ctx);
    nvgRect(m_ctx, 10, 10, 40, 40);
    nvgFill(m_ctx);
    const std::vector<NVGvertex> fill_first = m_recorder.lastCall().paths[0].fill;
    // Commands after the first draw do not reach the flattened path.
    nvgLineTo(m_ctx, 300, 300);
    nvgStrokeWidth(m_ctx, 6);
    nvgStroke(m_ctx);
    const VgRecordedCall stroke_after_fill = m_recorder.lastCall();
    EXPECT_EQ(stroke_after_fill.paths[0].count, 4) << "flattened once";
    EXPECT_TRUE(stroke_after_fill.paths[0].fill.empty()) << "a stroke has no fill list";
    nvgFill(m_ctx);
    EXPECT_EQ(m_recorder.lastCall().paths[0].fill.size(), fill_first.size());

    // The stroke after the fill is the stroke alone: its joins were redone for its own width.
    nvgBeginPath(m_ctx);
    nvgRect(m_ctx, 10, 10, 40, 40);
    nvgStroke(m_ctx);
    const VgRecordedCall& alone = m_recorder.lastCall();
    ASSERT_EQ(alone.paths[0].stroke.size(), stroke_after_fill.paths[0].stroke.size());
    for (size_t i = 0; i < alone.paths[0].stroke.size(); i++) {
        EXPECT_EQ(alone.paths[0].stroke[i].x, stroke_after_fill.paths[0].stroke[i].x) << i;
        EXPECT_EQ(alone.paths[0].stroke[i].y, stroke_after_fill.paths[0].stroke[i].y) << i;
    }
}

} // namespace
} // namespace qm::test
