// The built-in self-tests: their printed lines and result with the program's geometry functions and
// with one function made wrong for one vector, and the worked-out rows of their tables.

#include "qm/app/app_selftest.h"
#include "qm/core/utf8.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// A passing run is compared with this text as a whole, so an additional line or another order of
// the cases fails as well.
const char* const PASSED_LINES = "passed: SceneSurfaceRect\n"
                                 "passed: SceneComputeImageGeometry\n"
                                 "passed: SceneClampLoupeScale\n"
                                 "passed: SceneProjectLoupeUVRect\n"
                                 "passed: SceneComputeLoupeUVRect\n";

// ---- geometry functions that count their calls and go wrong for one chosen vector ----

enum Fn {
    // These values index s_calls and also choose the result to spoil. The two geometry values
    // belong to one function with two output rectangles: its calls are counted under
    // FN_GeometryScreen, while FN_GeometryTexture serves only to choose the second output.
    FN_Surface,
    FN_GeometryScreen,
    FN_GeometryTexture,
    FN_Fit,
    FN_Clamp,
    FN_Project,
    FN_UVRect,
    // Besides sizing s_calls, this value matches no function, so a default Breakage changes
    // nothing.
    FN_Count
};

// Chooses one function and the input for which its result is changed by delta. For example,
// {FN_Surface, 400, 3, 1.0f} moves the right edge from 400 to 401 for the 400 pixel wide image
// with orientation 3.
struct Breakage {
    Fn fn = FN_Count;
    u32 width = 0; // the vector's image width and orientation (clamp: the scale) ...
    u8 orientation = 0;
    f32 delta = 0.0f; // ... gets this added to its result's right edge (or scale)
};

// The breakage and the counters are globals because the replacements are plain functions, called
// through pointers that carry no context.
Breakage s_break;
u32 s_calls[FN_Count];

// An input is recognised by image width and orientation alone, so vectors that share both are all
// changed.
bool hits(Fn fn, const pixelinfo_t& info) {
    return s_break.fn == fn && info.width == s_break.width && u8(info.orientation) == s_break.orientation;
}

// Rebuilding the rectangle from its edges moves the right one by delta and leaves the other three
// in place.
Rect2 shifted(const Rect2& r) {
    return Rect2::fromEdges(r.left(), r.top(), r.right() + s_break.delta, r.bottom());
}

Rect2 counted_surface_rect(const pixelinfo_t& info) {
    ++s_calls[FN_Surface];
    const Rect2 r = surface_rect(info);
    return hits(FN_Surface, info) ? shifted(r) : r;
}

void counted_compute_image_geometry(const pixelinfo_t& info, const Rect2& image_lsrect,
                                    const Rect2& display_ssrect, Rect2& image_ssrect, Rect2& image_uvrect) {
    // One count covers both outputs, which are then spoiled independently, so that a test can tell
    // the check of the screen rectangle from that of the texture rectangle.
    ++s_calls[FN_GeometryScreen];
    compute_image_geometry(info, image_lsrect, display_ssrect, image_ssrect, image_uvrect);
    if (hits(FN_GeometryScreen, info)) image_ssrect = shifted(image_ssrect);
    if (hits(FN_GeometryTexture, info)) image_uvrect = shifted(image_uvrect);
}

s32 counted_fit_loupe_scale(const pixelinfo_t& info, const Rect2& loupe_ssrect, s32 scale, bool clamp) {
    ++s_calls[FN_Fit];
    const s32 result = fit_loupe_scale(info, loupe_ssrect, scale, clamp);
    // The cast cuts off the fraction, so a breakage of a scale needs a whole delta such as 1.0f;
    // 0.5f would change nothing.
    return hits(FN_Fit, info) ? result + s32(s_break.delta) : result;
}

s32 counted_clamp_loupe_scale(s32 scale) {
    ++s_calls[FN_Clamp];
    const s32 result = clamp_loupe_scale(scale);
    // There is no image here, so the width field holds the scale to match and the orientation is
    // ignored. With {FN_Clamp, 401, 0, 1.0f} the input 401 is clamped to 400 and returned as 401.
    return s_break.fn == FN_Clamp && u32(scale) == s_break.width ? result + s32(s_break.delta) : result;
}

Rect2 counted_project_loupe_uvrect(const pixelinfo_t& info, const Rect2& image_ssrect,
                                   const Rect2& loupe_uvrect) {
    ++s_calls[FN_Project];
    const Rect2 r = project_loupe_uvrect(info, image_ssrect, loupe_uvrect);
    return hits(FN_Project, info) ? shifted(r) : r;
}

Rect2 counted_compute_loupe_uvrect(const pixelinfo_t& info, const Rect2& loupe_ssrect, s32 scale,
                                   const Vec2& focus) {
    ++s_calls[FN_UVRect];
    const Rect2 r = compute_loupe_uvrect(info, loupe_ssrect, scale, focus);
    return hits(FN_UVRect, info) ? shifted(r) : r;
}

// The entries are positional and must follow the member order of selftestfunctions_t.
const selftestfunctions_t COUNTED = {
    &counted_surface_rect,      &counted_compute_image_geometry, &counted_fit_loupe_scale,
    &counted_clamp_loupe_scale, &counted_project_loupe_uvrect,   &counted_compute_loupe_uvrect,
};

class SelfTest : public CoreTest {
protected:
    // The replacement functions and the breakage are global state, so they are reset here, where
    // it also happens after a failed assertion, and do not reach the next test.
    void TearDown() override {
        selftest_set_functions(nullptr);
        s_break = Breakage();
        CoreTest::TearDown();
    }

    // Runs the self-tests with the counting functions and the breakage; returns the printed text.
    std::string runWith(const Breakage& breakage, s32& result) {
        s_break = breakage;
        // Clearing the counters before each run makes the counts checked afterwards those of a
        // single run.
        std::fill(std::begin(s_calls), std::end(s_calls), 0u);
        selftest_set_functions(&COUNTED);
        ::testing::internal::CaptureStdout();
        result = selftest_run();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(SelfTest, EveryCasePassesWithTheProgramsGeometry) {
    AssertCapture asserts;
    ::testing::internal::CaptureStdout();
    const s32 result = selftest_run();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), PASSED_LINES);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(asserts.count(), 0u) << "a vector broke a precondition: " << asserts.last();
}

TEST_F(SelfTest, OneWrongResultFailsItsCaseOnlyAndEveryVectorStillRuns) {
    // One run of the self-tests: what to spoil, and the error line and case that must result. Both
    // pointers are null when the change is too small to be noticed.
    struct Case {
        Breakage breakage;
        const char* errorLine; // nullptr: the difference is within the float tolerance
        const char* failedCase;
    };
    // The deltas are chosen to contradict the expected value. For example, clamping 19 gives 20,
    // and adding -1 returns 19, so the check for 20 fails. The error lines contain the checks'
    // positions and source text, so they have to change together with the self-tests.
    const Case cases[] = {
        {{FN_Surface, 400, 3, 1.0f},
         "ERROR: (SceneSurfaceRect:40) ASSERT_TRUE: rect_eq(rect, p.rect)",
         "SceneSurfaceRect"},
        {{FN_GeometryScreen, 100, 0, 1.0f},
         "ERROR: (SceneComputeImageGeometry:105) ASSERT_TRUE: rect_eq(image_ssrect, p.image_ssrect)",
         "SceneComputeImageGeometry"},
        {{FN_GeometryTexture, 6000, 0, 0.01f},
         "ERROR: (SceneComputeImageGeometry:106) ASSERT_TRUE: rect_eq(image_uvrect, p.image_uvrect)",
         "SceneComputeImageGeometry"},
        {{FN_Fit, 300, 0, 1.0f},
         "ERROR: (SceneClampLoupeScale:163) ASSERT_TRUE: clamped_scale == p.clamped_scale",
         "SceneClampLoupeScale"},
        {{FN_Clamp, 100, 0, 1.0f},
         "ERROR: (SceneClampLoupeScale:166) ASSERT_TRUE: clamp_loupe_scale(100) == 100",
         "SceneClampLoupeScale"},
        {{FN_Clamp, 400, 0, -1.0f},
         "ERROR: (SceneClampLoupeScale:167) ASSERT_TRUE: clamp_loupe_scale(400) == 400",
         "SceneClampLoupeScale"},
        {{FN_Clamp, 401, 0, 1.0f},
         "ERROR: (SceneClampLoupeScale:168) ASSERT_TRUE: clamp_loupe_scale(401) == 400",
         "SceneClampLoupeScale"},
        {{FN_Clamp, 20, 0, 1.0f},
         "ERROR: (SceneClampLoupeScale:169) ASSERT_TRUE: clamp_loupe_scale(20) == 20",
         "SceneClampLoupeScale"},
        {{FN_Clamp, 19, 0, -1.0f},
         "ERROR: (SceneClampLoupeScale:170) ASSERT_TRUE: clamp_loupe_scale(19) == 20",
         "SceneClampLoupeScale"},
        {{FN_Project, 400, 8, 0.5f},
         "ERROR: (SceneProjectLoupeUVRect:240) ASSERT_TRUE: rect_eq(loupe_ssrect, p.loupe_ssrect)",
         "SceneProjectLoupeUVRect"},
        {{FN_UVRect, 6000, 3, -0.001f},
         "ERROR: (SceneComputeLoupeUVRect:343) ASSERT_TRUE: rect_eq(loupe_uvrect, p.loupe_uvrect)",
         "SceneComputeLoupeUVRect"},
        // Within the tolerance of the float comparison: one part in ten million of 350, and of 1.
        {{FN_GeometryScreen, 100, 0, 350.0f * 1e-7f}, nullptr, nullptr},
        {{FN_UVRect, 6000, 3, -1e-7f}, nullptr, nullptr},
    };
    // The order must be the order in which the cases run, because the expected output is built
    // from it.
    const char* const names[] = {"SceneSurfaceRect", "SceneComputeImageGeometry", "SceneClampLoupeScale",
                                 "SceneProjectLoupeUVRect", "SceneComputeLoupeUVRect"};
    for (const Case& c : cases) {
        std::string expected;
        for (const char* name : names) {
            // The null test comes first because a std::string must not be made from a null
            // pointer.
            const bool failed = c.failedCase && std::string(name) == c.failedCase;
            // The error line is printed before the "failed:" line of its case, and the other cases
            // keep their "passed:" line.
            if (failed) expected += std::string(c.errorLine) + "\n";
            expected += std::string(failed ? "failed: " : "passed: ") + name + "\n";
        }
        // The start value -1 is neither of the accepted results.
        s32 result = -1;
        const std::string out = runWith(c.breakage, result);
        const std::string label = c.errorLine ? c.errorLine : "within tolerance";
        EXPECT_EQ(out, expected) << label;
        EXPECT_EQ(result, c.failedCase ? 1 : 0) << label;
        // Every vector of every case ran, the failing one included.
        EXPECT_EQ(s_calls[FN_Surface], 9u) << label;
        EXPECT_EQ(s_calls[FN_GeometryScreen], 22u) << label;
        EXPECT_EQ(s_calls[FN_Fit], 24u) << label;
        // Five calls match the five clamp breakages above: 100, 400, 401, 20 and 19.
        EXPECT_EQ(s_calls[FN_Clamp], 5u) << label;
        EXPECT_EQ(s_calls[FN_Project], 32u) << label;
        EXPECT_EQ(s_calls[FN_UVRect], 55u) << label;
    }
}

TEST_F(SelfTest, ARunAfterAFailedOneStartsAfresh) {
    s32 result = -1;
    runWith({FN_Surface, 400, 8, 1.0f}, result);
    ASSERT_EQ(result, 1);
    // Just the breakage is cleared. The counting functions stay installed, so the second run takes
    // the same path with unchanged results, and a failure left over from the first run would show.
    s_break = Breakage();
    ::testing::internal::CaptureStdout();
    result = selftest_run();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), PASSED_LINES);
    EXPECT_EQ(result, 0);
}

// ---- the rows worked out by hand ----

bool rect_is(const Rect2& r, f32 left, f32 top, f32 right, f32 bottom) {
    // The edges are compared with the float tolerance, since values such as 1/3 have no exact
    // float form.
    return float_eq(r.left(), left) && float_eq(r.top(), top) && float_eq(r.right(), right) &&
           float_eq(r.bottom(), bottom);
}

std::string text(const Rect2& r) {
    return "(" + std::to_string(r.left()) + ", " + std::to_string(r.top()) + ", " +
           std::to_string(r.right()) + ", " + std::to_string(r.bottom()) + ")";
}

// The pixel format is part of the match, so a row with the same size and orientation in another
// format is not taken.
bool same_image(const pixelinfo_t& info, u32 width, u32 height, u8 orientation) {
    return info.width == width && info.height == height && u8(info.orientation) == orientation &&
           info.format == PIXELFORMAT_RGBA_8888;
}

TEST_F(SelfTest, TheWorkedOutRowsStandInTheTables) {
    // Every orientation byte, 8 included, gives the stored size.
    const selftestvectors_t<selftestsurfacerect_t> surface = selftest_surface_rect_vectors();
    for (u8 orientation = 0; orientation <= 8; ++orientation) {
        const auto* end = surface.rows + surface.count;
        const auto* row = std::find_if(surface.rows, end, [&](const selftestsurfacerect_t& p) {
            return same_image(p.image, 400, 300, orientation);
        });
        // A missing row ends the test here, before the end pointer would be dereferenced.
        ASSERT_NE(row, end) << "orientation " << int(orientation);
        EXPECT_TRUE(rect_is(row->rect, 0, 0, 400, 300)) << int(orientation) << ": " << text(row->rect);
    }

    struct Geometry {
        u32 w, h;
        u8 o;
        f32 iw, ih, dw, dh; // image and display rectangles from (0, 0)
        f32 l, t, r, b;     // expected screen rectangle
    };
    // The image is fitted into the display and centred. For 400x300 in 300x400 the factor is
    // 300/400 = 0.75, giving 300x225, with (400 - 225) / 2 = 87.5 above it and the bottom edge at
    // 312.5. Orientation 1 swaps the sides first: 400x200 becomes 200x400, is scaled by 0.25 to
    // 50x100 in 600x100, and spans 275 to 325.
    const Geometry geometry[] = {
        {400, 300, 0, 400, 300, 300, 400, 0, 87.5f, 300, 312.5f},
        {100, 100, 0, 100, 100, 400, 300, 50, 0, 350, 300},
        {400, 300, 1, 400, 300, 400, 300, 87.5f, 0, 312.5f, 300},
        {400, 200, 1, 400, 200, 600, 100, 275, 0, 325, 100},
    };
    const selftestvectors_t<selftestimagegeometry_t> geometryTable = selftest_image_geometry_vectors();
    for (const Geometry& g : geometry) {
        const auto* end = geometryTable.rows + geometryTable.count;
        // The display rectangle belongs to the key, because the same image can stand in several
        // rows with different displays.
        const auto* row = std::find_if(geometryTable.rows, end, [&](const selftestimagegeometry_t& p) {
            return same_image(p.image, g.w, g.h, g.o) && rect_is(p.image_lsrect, 0, 0, g.iw, g.ih) &&
                   rect_is(p.display_ssrect, 0, 0, g.dw, g.dh);
        });
        ASSERT_NE(row, end) << g.w << "x" << g.h << " in " << g.dw << "x" << g.dh;
        EXPECT_TRUE(rect_is(row->image_ssrect, g.l, g.t, g.r, g.b)) << text(row->image_ssrect);
        // Fitting shows the whole image, so the texture rectangle is the full 0 to 1 range.
        EXPECT_TRUE(rect_is(row->image_uvrect, 0, 0, 1, 1)) << text(row->image_uvrect);
    }

    struct Scale {
        u32 w, h;
        u8 o;
        f32 lw, lh;
        s32 scale, expected;
    };
    // The lowest scale is the percentage at which the image still covers the loupe, rounded up.
    // For 400x300 and a 100x100 loupe, 100/300 = 33.3 % exceeds 100/400 = 25 %, so 33 becomes 34
    // while 34 stays. For 300x400 and 200x100 it is 200/300 = 66.7 %, hence 67; orientation 1
    // turns 400x300 into that same shape.
    const Scale scales[] = {
        {400, 300, 0, 100, 100, 33, 34},   {400, 300, 0, 100, 100, 34, 34}, {400, 300, 0, 100, 100, 100, 100},
        {400, 300, 0, 100, 100, 400, 400}, {300, 400, 0, 200, 100, 66, 67}, {400, 300, 1, 200, 100, 66, 67},
        {400, 300, 1, 200, 100, 400, 400},
    };
    const selftestvectors_t<selftestloupescale_t> scaleTable = selftest_loupe_scale_vectors();
    for (const Scale& s : scales) {
        const auto* end = scaleTable.rows + scaleTable.count;
        const auto* row = std::find_if(scaleTable.rows, end, [&](const selftestloupescale_t& p) {
            return same_image(p.image, s.w, s.h, s.o) && rect_is(p.loupe_ssrect, 0, 0, s.lw, s.lh) &&
                   p.scale == s.scale;
        });
        ASSERT_NE(row, end) << "scale " << s.scale;
        EXPECT_EQ(row->clamped_scale, s.expected) << "scale " << s.scale;
    }

    struct Project {
        u8 o;
        f32 sw, sh; // screen rectangle from (0, 0)
        f32 uv[4];  // loupe texture rectangle
        f32 expected[4];
    };
    // Without rotation the texture edges are multiplied by the screen size: 0.4 * 400 = 160 and
    // 0.4 * 300 = 120. For orientation 1, x follows v and y follows 1 - u: 0.1 * 300 = 30 and (1 -
    // 0.3) * 400 = 280. For orientation 3, x follows 1 - v and y follows u: (1 - 0.6) * 300 = 120
    // and 0.2 * 400 = 80.
    const Project projects[] = {
        {0, 400, 300, {0.4f, 0.4f, 0.6f, 0.6f}, {160, 120, 240, 180}},
        {1, 300, 400, {0.1f, 0.1f, 0.3f, 0.3f}, {30, 280, 90, 360}},
        {3, 300, 400, {0.2f, 0.2f, 0.4f, 0.6f}, {120, 80, 240, 160}},
    };
    const selftestvectors_t<selftestprojectloupe_t> projectTable = selftest_project_loupe_vectors();
    for (const Project& p : projects) {
        const auto* end = projectTable.rows + projectTable.count;
        const auto* row = std::find_if(projectTable.rows, end, [&](const selftestprojectloupe_t& v) {
            return same_image(v.image, 400, 300, p.o) && rect_is(v.image_ssrect, 0, 0, p.sw, p.sh) &&
                   rect_is(v.loupe_uvrect, p.uv[0], p.uv[1], p.uv[2], p.uv[3]);
        });
        ASSERT_NE(row, end) << "orientation " << int(p.o);
        EXPECT_TRUE(rect_is(row->loupe_ssrect, p.expected[0], p.expected[1], p.expected[2], p.expected[3]))
            << text(row->loupe_ssrect);
    }

    struct UV {
        u8 o;
        f32 x, y;
        s32 scale;
        f32 expected[4];
    };
    // At scale 100 a 100x100 loupe covers 100/400 = 0.25 by 100/300 = 1/3 of the image, so focus
    // 0.5 gives 0.375 to 0.625 across. At 200 both extents halve. A focus in a corner slides the
    // rectangle inside the image instead of shrinking it. The focus is in screen directions: at
    // orientation 2 the top left corner lies at the far end of both texture axes, so scale 50
    // gives 0.5 to 1 and 1/3 to 1.
    const UV uvs[] = {
        {0, 0.5f, 0.5f, 100, {0.375f, 1.0f / 3, 0.625f, 2.0f / 3}},
        {0, 0, 0, 100, {0, 0, 0.25f, 1.0f / 3}},
        {0, 0.5f, 0.5f, 200, {0.4375f, 5.0f / 12, 0.5625f, 7.0f / 12}},
        {0, 1, 1, 200, {0.875f, 5.0f / 6, 1, 1}},
        {1, 0, 0, 50, {0.5f, 0, 1, 2.0f / 3}},
        {2, 0, 0, 50, {0.5f, 1.0f / 3, 1, 1}},
    };
    const selftestvectors_t<selftestloupeuvrect_t> uvTable = selftest_loupe_uvrect_vectors();
    for (const UV& u : uvs) {
        const auto* end = uvTable.rows + uvTable.count;
        // The focus is compared exactly, which works because 0, 0.5 and 1 have exact float forms.
        const auto* row = std::find_if(uvTable.rows, end, [&](const selftestloupeuvrect_t& v) {
            return same_image(v.image, 400, 300, u.o) && rect_is(v.loupe_ssrect, 0, 0, 100, 100) &&
                   v.x == u.x && v.y == u.y && v.scale == u.scale;
        });
        ASSERT_NE(row, end) << "orientation " << int(u.o) << " scale " << u.scale;
        EXPECT_TRUE(rect_is(row->loupe_uvrect, u.expected[0], u.expected[1], u.expected[2], u.expected[3]))
            << text(row->loupe_uvrect);
    }
}

} // namespace
} // namespace qm::test
