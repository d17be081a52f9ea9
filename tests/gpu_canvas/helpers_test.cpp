// The drawing helpers, checked on the pixels of a canvas: a 2 × 2 texture of four colours under the
// eight orientations and with part of it selected, translucent textures, grids, the checkerboard,
// histogram curves and status labels. Every scene is saved as a PNG (tests/gpu_canvas_scenes in
// the build folder) for viewing.

#include "canvas_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/core/string.h"
#include "qm/image/histogram.h"
#include "qm/vg/vg.h"

#include <QDir>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace qm::test {
namespace {

// Drawing functions run inside real canvas frames here, and the resulting pixels are compared with
// colours worked out by hand. A test passes a function to the fixture's scene(), which lets the
// producer call it while the canvas paints and returns the framebuffer as an image. GPU resources,
// such as the shared 2 × 2 texture and the photos' histogram images, are made and freed inside
// such frames, where the NanoVG context is in use. The histogram image tests draw the same curves
// twice in one frame, directly and through the photo, and compare the two areas. The background
// option and the GPU context's font id are shared state, so code that changes them puts them back.
constexpr int CanvasWidth = 240;
// Probe points and rectangles below are written for this size. The paired histogram areas, with
// their 2-pixel margin, must stay inside it: the lowest one ends at 151.35, so rows up to 153 are
// read.
constexpr int CanvasHeight = 160;

// One canvas in a window; each scene is one frame drawn by the test's function over a background.
class HelpersTest : public ::testing::Test {
protected:
    // The old background is saved before it is changed, and m_canvas is still null at that point,
    // so the first setBackground only writes the option. The first paint attaches the canvas to
    // the GPU context; the assertion on ref_count stops a test whose canvas did not attach before
    // its body runs.
    void SetUp() override {
        m_saved = AppContext().options().preview.backgroundColour;
        setBackground(colour_t{0.0f, 0.0f, 0.0f, 1.0f});
        // The window is the Qt parent, but TearDown deletes the canvas explicitly. Deleting a
        // child widget removes it from its parent, so the window's destructor does not delete it
        // again.
        m_canvas = new NanoVGWidget(&m_window);
        m_canvas->setContentProducer(&m_producer);
        m_canvas->setGeometry(0, 0, CanvasWidth, CanvasHeight);
        m_window.resize(CanvasWidth, CanvasHeight);
        m_window.show();
        paint_canvas(*m_canvas);
        ASSERT_GE(canvas_gui().gpu().ref_count, 1);
    }
    // The order matters: the texture is deleted in a frame, which needs a live canvas, so this
    // comes before the canvas is deleted.
    void TearDown() override {
        if (m_texture != 0) {
            scene("", [this](NVGcontext* vg, gpu_t*, UIState*) { nvgDeleteImage(vg, m_texture); });
        }
        delete m_canvas;
        // Cleared before setBackground, which would otherwise call populateOptions through the
        // deleted canvas.
        m_canvas = nullptr;
        setBackground(m_saved);
    }

    // Writing the option is not enough once a canvas exists: populateOptions makes the canvas take
    // over the new value for its next frames.
    void setBackground(const colour_t& colour) {
        AppContext().options().preview.backgroundColour = colour;
        if (m_canvas) m_canvas->populateOptions();
    }

    // Draws one frame with the function and returns the framebuffer, saved under the name.
    QImage scene(const std::string& name, const std::function<void(NVGcontext*, gpu_t*, UIState*)>& draw) {
        // The wrapper captures the caller's function by reference, so it is valid just for the
        // paint below and is reset straight after it. Scenes must not be nested: an inner one
        // would replace the producer's function while it is running.
        m_producer.draw = [&](gpu_t* gpu, gpuview_t*, UIState* uistate) {
            draw(gpu->nanovg_ctx, gpu, uistate);
        };
        const QImage image = paint_canvas(*m_canvas);
        m_producer.draw = nullptr;
        // An empty name marks a helper frame that makes or frees resources, or a picture not worth
        // keeping. Scenes that share a name overwrite each other's PNG, so the last one stays on
        // disk.
        if (!name.empty()) {
            const QString folder = QStringLiteral(QM_BUILD_DIR "/tests/gpu_canvas_scenes");
            QDir().mkpath(folder);
            image.save(folder + "/" + QString::fromStdString(name) + ".png");
        }
        return image;
    }

    // The 2 × 2 texture: red, green on top; blue, white below.
    gputexture_t quadrants() {
        // The texture is made on first use and reused for the rest of the test; 0 means not made
        // yet. Call this outside a scene, because it may run a scene of its own.
        if (m_texture == 0) {
            // RGBA bytes, top row first: red, green, then blue, white. With image flags of 0
            // NanoVG filters linearly, so colours blend between the texel centres.
            const u8 pixels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
            scene("", [&](NVGcontext* vg, gpu_t*, UIState*) {
                m_texture = nvgCreateImageRGBA(vg, 2, 2, 0, pixels);
            });
        }
        // Just the image id is filled in; the other members stay zero. The returned value does not
        // own the image, which TearDown deletes through m_texture.
        gputexture_t texture{};
        texture.image = m_texture;
        return texture;
    }

    QWidget m_window;
    NanoVGWidget* m_canvas = nullptr;
    RecordingProducer m_producer;
    colour_t m_saved{};
    s32 m_texture = 0;
};

// Colour within a few steps per channel (antialiasing and rounding).
::testing::AssertionResult near_colour(const QImage& image, int x, int y, QColor expected,
                                       int tolerance = 3) {
    // The coordinates must lie inside the image, since Qt returns an invalid colour for others.
    // Alpha is not compared.
    const QColor seen = image.pixelColor(x, y);
    if (std::abs(seen.red() - expected.red()) <= tolerance &&
        std::abs(seen.green() - expected.green()) <= tolerance &&
        std::abs(seen.blue() - expected.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pixel (" << x << ", " << y << ") is (" << seen.red() << ", " << seen.green() << ", "
           << seen.blue() << "), expected (" << expected.red() << ", " << expected.green() << ", "
           << expected.blue() << ")";
}

const QColor R(255, 0, 0), G(0, 255, 0), B(0, 0, 255), W(255, 255, 255), Black(0, 0, 0);

// The four quadrants of a rectangle (top left, top right, bottom left, bottom right), sampled well
// inside each one.
void expect_quadrants(const QImage& image, const Rect2& r, const QColor (&expected)[4], const char* what) {
    // Texel centres of a 2 × 2 texture lie at 25% and 75% of the rectangle, and linear filtering
    // mixes colours between them. Sampling at 15% and 85% stays outside that zone. For a rectangle
    // from 30 to 150 this gives x 48 and 132.
    const int xs[2] = {int(r.left() + 0.15f * r.width()), int(r.left() + 0.85f * r.width())};
    const int ys[2] = {int(r.top() + 0.15f * r.height()), int(r.top() + 0.85f * r.height())};
    EXPECT_TRUE(near_colour(image, xs[0], ys[0], expected[0])) << what << " top left";
    EXPECT_TRUE(near_colour(image, xs[1], ys[0], expected[1])) << what << " top right";
    EXPECT_TRUE(near_colour(image, xs[0], ys[1], expected[2])) << what << " bottom left";
    EXPECT_TRUE(near_colour(image, xs[1], ys[1], expected[3])) << what << " bottom right";
}

TEST_F(HelpersTest, EachOrientationPutsEachColourInItsQuadrant) {
    // Taken before the first helper call, so that an assertion raised by a check inside that call
    // shows up in the comparison at the end.
    const u32 asserts = assert_thread_count();
    const gputexture_t texture = quadrants();
    // How each code shows the texture (R G / B W) as it is displayed.
    struct Case {
        // The last case passes 9, which is expected to show the texture unturned, like
        // ORIENTATION_None.
        Orientation orientation;
        // Top left, top right, bottom left, bottom right. For example, Rotate270 makes the right
        // column G, W the top row and the left column R, B the bottom row.
        QColor shown[4];
    } cases[] = {
        {ORIENTATION_None, {R, G, B, W}},      {ORIENTATION_Rotate270, {G, W, R, B}},
        {ORIENTATION_Rotate180, {W, B, G, R}}, {ORIENTATION_Rotate90, {B, R, W, G}},
        {ORIENTATION_FlipY, {B, W, R, G}},     {ORIENTATION_InverseTranspose, {W, G, B, R}},
        {ORIENTATION_FlipX, {G, R, W, B}},     {ORIENTATION_Transpose, {R, B, G, W}},
        {Orientation(9), {R, G, B, W}},
    };
    const Rect2 full = Rect2::fromEdges(0.0f, 0.0f, 1.0f, 1.0f);
    // Unequal sides expose a quarter turn that forgets to swap width and height: the colours would
    // then not fill their quadrants.
    const Rect2 dst = Rect2::fromEdges(30.0f, 20.0f, 150.0f, 100.0f); // wider than tall
    for (const Case& c : cases) {
        const std::string code = std::to_string(int(c.orientation));
        const QImage drawn = scene("texture_" + code, [&](NVGcontext* vg, gpu_t*, UIState*) {
            gpunanovg_draw_texture(vg, texture, full, dst, c.orientation, 1.0f);
        });
        expect_quadrants(drawn, dst, c.shown, ("draw_texture, code " + code).c_str());
        // The point lies left of the rectangle's edge at 30 and below its edge at 100, so a turned
        // texture that spills over either side can show here.
        EXPECT_TRUE(near_colour(drawn, 20, 110, Black)) << "nothing outside the destination, code " << code;

        // The same texture and orientation through a fill paint must give the same quadrants,
        // which ties the pattern's geometry to that of the direct drawing.
        const QImage painted = scene("pattern_" + code, [&](NVGcontext* vg, gpu_t*, UIState*) {
            nvgBeginPath(vg);
            nvg_rect(vg, dst);
            nvgFillPaint(vg, gpunanovg_image_pattern(vg, texture, full, dst, c.orientation));
            nvgFill(vg);
        });
        expect_quadrants(painted, dst, c.shown, ("image_pattern, code " + code).c_str());
    }
    EXPECT_EQ(assert_thread_count(), asserts)
        << "the first call's own check found nothing: " << assert_thread_last();
    EXPECT_TRUE(gpunanovg_check_pattern_geometry());
}

TEST_F(HelpersTest, APartOfTheTextureIsThePartAsDisplayed) {
    const gputexture_t texture = quadrants();
    struct Case {
        Orientation orientation;
        // Left, top, right, bottom in the texture as displayed, not as stored. Rotate90 displays B
        // R over W G, so the region from 0.5 to 1 on both axes is the green texel, although white
        // is stored there.
        f32 uv[4];
        QColor everywhere;
    } cases[] = {
        {ORIENTATION_None, {0.5f, 0.0f, 1.0f, 0.5f}, G},      // the top right quadrant
        {ORIENTATION_None, {0.0f, 0.5f, 0.5f, 1.0f}, B},      // the bottom left quadrant
        {ORIENTATION_Rotate180, {0.0f, 0.0f, 0.5f, 0.5f}, W}, // shown top left: the texture's bottom right
        {ORIENTATION_Rotate270, {0.0f, 0.0f, 0.5f, 0.5f}, G},
        {ORIENTATION_Rotate90, {0.5f, 0.5f, 1.0f, 1.0f}, G},
    };
    const Rect2 dst = Rect2::fromEdges(40.0f, 30.0f, 160.0f, 110.0f);
    for (const Case& c : cases) {
        const Rect2 uv = Rect2::fromEdges(c.uv[0], c.uv[1], c.uv[2], c.uv[3]);
        const QImage image =
            scene("part_" + std::to_string(int(c.orientation)), [&](NVGcontext* vg, gpu_t*, UIState*) {
                gpunanovg_draw_texture(vg, texture, uv, dst, c.orientation, 1.0f);
            });
        // One texel fills the destination: its colour is pure at the centre (filtering blends it
        // with its neighbours towards the edges).
        EXPECT_TRUE(near_colour(image, 100, 70, c.everywhere)) << "code " << int(c.orientation);
    }
}

TEST_F(HelpersTest, PatternGeometryMatchesTheFixedCases) {
    struct Case {
        // The pattern is the whole image laid out so that this region lands on the 200 × 100
        // rectangle. In the first case the region is half the image each way, so the extent is 200
        // / 0.5 = 400 by 100 / 0.5 = 200, and the origin is -0.25 × 400 = -100 and -0.25 × 200 =
        // -50.
        f32 uv[4];
        Orientation orientation;
        // A quarter turn swaps the extents and moves the origin to another corner. Rotate270
        // starts at (0, 100): after the turn the pattern's x axis runs up 100 pixels and its y
        // axis runs right 200, which covers the rectangle again.
        f32 origin_x, origin_y, extent_x, extent_y, degrees;
    } cases[] = {
        {{0.25f, 0.25f, 0.75f, 0.75f}, ORIENTATION_None, -100.0f, -50.0f, 400.0f, 200.0f, 0.0f},
        {{0.0f, 0.0f, 1.0f, 1.0f}, ORIENTATION_Rotate270, 0.0f, 100.0f, 100.0f, 200.0f, 270.0f},
        {{0.0f, 0.0f, 1.0f, 1.0f}, ORIENTATION_Rotate90, 200.0f, 0.0f, 100.0f, 200.0f, 90.0f},
        {{0.5f, 0.5f, 1.0f, 1.0f}, ORIENTATION_FlipX, 200.0f, 0.0f, -200.0f, 100.0f, 0.0f},
        {{0.0f, 0.0f, 1.0f, 1.0f}, Orientation(12), 0.0f, 0.0f, 200.0f, 100.0f, 0.0f},
    };
    for (const Case& c : cases) {
        const gpupattern_t p =
            gpunanovg_pattern_geometry(Rect2::fromEdges(c.uv[0], c.uv[1], c.uv[2], c.uv[3]),
                                       Rect2::fromSize(200.0f, 100.0f), c.orientation);
        EXPECT_FLOAT_EQ(p.origin_x, c.origin_x) << int(c.orientation);
        EXPECT_FLOAT_EQ(p.origin_y, c.origin_y) << int(c.orientation);
        EXPECT_FLOAT_EQ(p.extent_x, c.extent_x) << int(c.orientation);
        EXPECT_FLOAT_EQ(p.extent_y, c.extent_y) << int(c.orientation);
        // The angle is in radians and gets an absolute tolerance, because the conversion from
        // degrees here need not round as the helper's own value does.
        EXPECT_NEAR(p.angle, c.degrees * 3.14159265f / 180.0f, 1e-5f) << int(c.orientation);
    }
}

TEST_F(HelpersTest, AUvRegionOutsideTheUnitSquareIsReported) {
    const gputexture_t texture = quadrants();
    // Read after quadrants(), so the scene that makes the texture cannot add to the count.
    const u32 asserts = assert_thread_count();
    scene("", [&](NVGcontext* vg, gpu_t*, UIState*) {
        // The region runs to 1.5 on the x axis. The returned paint is not used, because the test
        // is about the assertion raised on the way.
        gpunanovg_image_pattern(vg, texture, Rect2::fromEdges(0.5f, 0.0f, 1.5f, 1.0f),
                                Rect2::fromSize(10, 10), ORIENTATION_None);
    });
    EXPECT_EQ(assert_thread_count(), asserts + 1);
    // The text of the asserted expression is matched literally, so rewording that condition in the
    // helper means changing this string too.
    EXPECT_NE(std::string(assert_thread_last()).find("(Rect2{1.0F, 1.0F}.contains(uv))"), std::string::npos);
}

TEST_F(HelpersTest, AlphaBelowOneIsTranslucentAndAboveOneIsOpaque) {
    const gputexture_t texture = quadrants();
    const Rect2 dst = Rect2::fromEdges(20.0f, 20.0f, 120.0f, 120.0f);
    const Rect2 full = Rect2::fromEdges(0.0f, 0.0f, 1.0f, 1.0f);
    struct Case {
        f32 alpha;
        // Over black the result is alpha times 255: 0.5 gives 127.5, rounded to 128. An alpha of
        // 1.5 must give the same 255 as 1.0.
        int red; // of the red quadrant over black
    } cases[] = {{0.5f, 128}, {1.0f, 255}, {1.5f, 255}};
    for (const Case& c : cases) {
        const QImage image = scene("alpha", [&](NVGcontext* vg, gpu_t*, UIState*) {
            gpunanovg_draw_texture(vg, texture, full, dst, ORIENTATION_None, c.alpha);
        });
        EXPECT_TRUE(near_colour(image, 30, 30, QColor(c.red, 0, 0))) << "alpha " << c.alpha;
        // The white quadrant scales its three channels alike, so a shift in hue would show here
        // and not in the red quadrant.
        EXPECT_TRUE(near_colour(image, 110, 110, QColor(c.red, c.red, c.red))) << "alpha " << c.alpha;
    }
}

// Grid lines are white on black, so the red channel is enough. Values from 40 to 200 are neither
// bright nor dark: a line smeared over two pixels at about 128 fails both functions.
bool bright(const QImage& image, int x, int y) {
    return image.pixelColor(x, y).red() > 200;
}
bool dark(const QImage& image, int x, int y) {
    return image.pixelColor(x, y).red() < 40;
}

TEST_F(HelpersTest, AOneByOneGridIsItsBorder) {
    const Rect2 r = Rect2::fromEdges(40.0f, 40.0f, 200.0f, 120.0f);
    const QImage image = scene("grid_1x1", [&](NVGcontext* vg, gpu_t*, UIState*) {
        gpunanovg_draw_grid(vg, r, 1, 1, colour_t{1.0f, 1.0f, 1.0f, 1.0f});
    });
    EXPECT_TRUE(bright(image, 40, 80)) << "left edge";
    // The rectangle's right edge is at 200 and its bottom edge at 120, so 199 and 119 are the last
    // pixels inside it. A border drawn outside the rectangle would miss them.
    EXPECT_TRUE(bright(image, 199, 80)) << "right edge";
    EXPECT_TRUE(bright(image, 120, 40)) << "top edge";
    EXPECT_TRUE(bright(image, 120, 119)) << "bottom edge";
    // The samples start 4 pixels in, clear of the border, and include x 120, where a line halving
    // the width would fall. The loop over y likewise includes 80. The assertion stops at the first
    // hit instead of reporting a whole line of them.
    for (int x = 44; x < 196; x += 4)
        ASSERT_TRUE(dark(image, x, 80)) << "no inner line at x " << x;
    for (int y = 44; y < 116; y += 4)
        ASSERT_TRUE(dark(image, 120, y)) << "no inner line at y " << y;
}

TEST_F(HelpersTest, GridStepsRoundHalvesAwayFromZero) {
    // 90 / 4 = 22.5 rounds to 23: lines at 23, 46 and 69 from the edge (not 22, 44, 66).
    const Rect2 r = Rect2::fromEdges(20.0f, 20.0f, 110.0f, 110.0f);
    const QImage image = scene("grid_4x4", [&](NVGcontext* vg, gpu_t*, UIState*) {
        gpunanovg_draw_grid(vg, r, 4, 4, colour_t{1.0f, 1.0f, 1.0f, 1.0f});
    });
    // The other coordinate is 30, which is 10 pixels into the rectangle and well away from the
    // first crossing line at 20 + 23 = 43.
    for (int step : {23, 46, 69}) {
        EXPECT_TRUE(bright(image, 20 + step, 30)) << "vertical line at " << step;
        EXPECT_TRUE(bright(image, 30, 20 + step)) << "horizontal line at " << step;
    }
    // These offsets lie between the expected lines: 33 between 23 and 46, 57 and 64 between 46 and
    // 69.
    for (int gap : {33, 57, 64}) {
        EXPECT_TRUE(dark(image, 20 + gap, 30)) << "no vertical line at " << gap;
        EXPECT_TRUE(dark(image, 30, 20 + gap)) << "no horizontal line at " << gap;
    }
    // One column: no vertical inner line, the rows still drawn.
    const QImage rows = scene("grid_3x1", [&](NVGcontext* vg, gpu_t*, UIState*) {
        // Rows come before columns in the arguments. Three rows of 90 / 3 = 30 pixels put a line
        // at y 20 + 30 = 50.
        gpunanovg_draw_grid(vg, r, 3, 1, colour_t{1.0f, 1.0f, 1.0f, 1.0f});
    });
    EXPECT_TRUE(bright(rows, 30, 50)) << "row line at 30";
    // x 50 is where three columns would have put a line, so swapped arguments fail here; y 40
    // keeps clear of the row line at 50.
    EXPECT_TRUE(dark(rows, 50, 40)) << "no column line";
}

TEST_F(HelpersTest, CheckerboardGreysSitOnTheirSquares) {
    const QColor light(128, 128, 128), darker(77, 77, 77);
    struct Case {
        const char* name;
        Rect2 r;
        // Neighbouring probes inside a rectangle are 20 pixels apart and land in squares of
        // different greys. The last probe lies outside: in the narrow case x 26 is past the
        // clipped edge at 22 and must stay background.
        struct Probe {
            int x, y;
            QColor colour;
        } probes[5];
    } cases[] = {
        {"checker_wide",
         Rect2::fromEdges(10.0f, 10.0f, 130.0f, 70.0f),
         {{15, 15, light}, {35, 15, darker}, {15, 35, darker}, {35, 35, light}, {5, 5, Black}}},
        // Narrower than one square: the even rows' first square, clipped.
        {"checker_narrow",
         Rect2::fromEdges(10.0f, 10.0f, 22.0f, 90.0f),
         {{15, 15, light}, {15, 35, darker}, {15, 55, light}, {20, 75, darker}, {26, 15, Black}}},
    };
    for (const Case& c : cases) {
        const QImage image =
            scene(c.name, [&](NVGcontext* vg, gpu_t*, UIState*) { gpunanovg_draw_checkerboard(vg, c.r); });
        for (const auto& probe : c.probes)
            EXPECT_TRUE(near_colour(image, probe.x, probe.y, probe.colour, 2)) << c.name;
    }
}

// A histogram of 256-pixel width: each channel's counts of values 0 to 255 set by a function.
struct HistogramFixture {
    histogram_t histogram{};
    // Each channel becomes a flat line at level / maximum of the height, for instance 50 / 100 for
    // half. The bins may be written just between lock and unlock.
    HistogramFixture(f32 maximum, f32 luminance, f32 red, f32 green, f32 blue) {
        histogramdata_t* data = nullptr;
        EXPECT_TRUE(histogram_lock(histogram, &data));
        const f32 levels[4] = {luminance, red, green, blue};
        const u32 offsets[4] = {HISTOGRAM_Luminance, HISTOGRAM_Red, HISTOGRAM_Green, HISTOGRAM_Blue};
        for (u32 c = 0; c < 4; ++c) {
            data->values[offsets[c]] = maximum; // the channel's largest count: never drawn
            for (u32 i = 1; i < HISTOGRAM_ChannelSize; ++i)
                data->values[offsets[c] + i] = levels[c];
        }
        // This is the value that the curves are scaled by, separate from the largest counts stored
        // in each channel's first bin.
        data->values[HISTOGRAM_ClippedMax] = maximum;
        histogram_unlock(histogram);
    }
    ~HistogramFixture() { histogram_release(histogram); }
};

TEST_F(HelpersTest, HistogramCurvesAddUpAndLeaveLuminanceOut) {
    // One pixel per value, and 100 high so that percentages read as pixels: a curve at half height
    // runs along y 70. The canvas is 240 wide, so the last 16 columns fall off it and the probes
    // stay left of them.
    const Rect2 r = Rect2::fromEdges(0.0f, 20.0f, 256.0f, 120.0f); // 100 high
    // Red and green at half height, blue empty, luminance at full height.
    HistogramFixture half(100.0f, 100.0f, 50.0f, 50.0f, 0.0f);
    const QImage image = scene("histogram", [&](NVGcontext* vg, gpu_t*, UIState*) {
        gpunanovg_draw_histogram(vg, half.histogram, r);
    });
    // Under the curves the red and green fills add (0.6 + 0.1, 0.1 + 0.6, 0.1 + 0.1).
    EXPECT_TRUE(near_colour(image, 128, 95, QColor(179, 179, 51), 4));
    // y 40 lies above the red and green curves at 70 but under a luminance curve at full height,
    // which would colour it.
    EXPECT_TRUE(near_colour(image, 128, 40, Black)) << "luminance is not drawn";
    EXPECT_TRUE(near_colour(image, 128, 10, Black)) << "nothing above the rectangle";
    // The channels' largest counts (at full height) are not points of the curves.
    for (int y = 25; y < 60; y += 5)
        EXPECT_TRUE(near_colour(image, 0, y, Black)) << "no spike at the left edge, y " << y;

    // A maximum of 0: flat curves along the bottom edge.
    HistogramFixture flat(0.0f, 100.0f, 50.0f, 50.0f, 50.0f);
    const QImage flat_image = scene("histogram_flat", [&](NVGcontext* vg, gpu_t*, UIState*) {
        gpunanovg_draw_histogram(vg, flat.histogram, r);
    });
    EXPECT_TRUE(near_colour(flat_image, 128, 95, Black));
    EXPECT_TRUE(near_colour(flat_image, 128, 60, Black));
    // 119 is the last row inside the rectangle, whose bottom edge is at 120. The sum of channels
    // is used because overlapping strokes mix their colours.
    const QColor bottom = flat_image.pixelColor(128, 119);
    EXPECT_GT(bottom.red() + bottom.green() + bottom.blue(), 200) << "the strokes along the bottom edge";
    EXPECT_TRUE(near_colour(flat_image, 128, 121, Black)) << "clipped to the rectangle";
}

// Bright text pixels (white on the box) in a strip of the image.
int white_pixels(const QImage& image, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const QColor c = image.pixelColor(x, y);
            // Blue is left out because the label's background already has some. A yellow dot would
            // count as white here, so the strip must not include the status dot. The right and
            // bottom bounds are exclusive.
            if (c.red() > 150 && c.green() > 150) n++;
        }
    return n;
}

TEST_F(HelpersTest, ALabelShowsBoxTextAndTheStatusDot) {
    // A blue background makes the translucent box measurable, which black would hide. TearDown
    // restores the saved option.
    setBackground(colour_t{0.0f, 0.0f, 1.0f, 1.0f});
    gpu_t& gpu = canvas_gui().gpu();
    ASSERT_GE(gpu.font_sans, 0) << "the sans font of the resources folder";
    // Over blue, the box (black at 0.6) leaves 0.4 blue; the dot is over the box.
    const QColor box(0, 0, 102);
    struct Case {
        const char* text;
        s32 status;
        f32 pulse;
        bool font;
        // For statuses 0 and 2 the pulse acts as the dot's opacity over the box: red at 0.5 gives
        // 128 in red and leaves 102 × 0.5 = 51 in blue. Statuses 3 and -1 expect the same grey at
        // pulses 0.2 and 0, so the pulse must not fade them.
        QColor dot;
        bool has_text;
    } cases[] = {
        {"Camera 12", 0, 1.0f, true, QColor(255, 0, 0), true},
        {"Camera 12", 0, 0.5f, true, QColor(128, 0, 51), true},
        {"Camera 12", 1, 1.0f, true, QColor(255, 255, 0), true},
        {"Camera 12", 2, 0.5f, true, QColor(0, 128, 51), true},
        {"Camera 12", 3, 0.2f, true, QColor(102, 102, 102), true},
        {"Camera 12", -1, 0.0f, true, QColor(102, 102, 102), true},
        {"", 2, 1.0f, true, QColor(0, 255, 0), false},
        {"Camera 12", 2, 1.0f, false, QColor(0, 255, 0), false},
    };
    for (const Case& c : cases) {
        const String text(c.text);
        // The font id belongs to the GPU context and outlives the frame, so it is kept here and
        // put back after drawing. Without that, later cases would lose their text.
        const s32 sans = gpu.font_sans;
        const QImage image =
            scene("label_" + std::to_string(c.status), [&](NVGcontext* vg, gpu_t* g, UIState* uistate) {
                // Set inside the frame, just before the label reads it, so that an earlier value
                // cannot decide the dot's colour.
                uistate->m_pulse = c.pulse;
                if (!c.font) g->font_sans = -1;
                gpunanovg_draw_label(vg, *g, *uistate, text, c.status, 40.0f, 50.0f);
                g->font_sans = sans;
            });
        const std::string what = std::string("\"") + c.text + "\" status " + std::to_string(c.status) +
                                 " pulse " + std::to_string(c.pulse) + (c.font ? "" : " without font");
        EXPECT_TRUE(near_colour(image, 46, 56, c.dot, 4)) << what << ": the dot";
        // The label is drawn at (40, 50), yet the box reaches up and left of that point, so (38,
        // 48) must already be box and not plain blue.
        EXPECT_TRUE(near_colour(image, 38, 48, box, 4)) << what << ": the box's corner";
        EXPECT_TRUE(near_colour(image, 30, 80, QColor(0, 0, 255))) << what << ": outside the box";
        // The strip starts at x 58, to the right of the dot probed at 46. Without text or font the
        // count must be exactly 0, because the box alone has no red or green.
        const int text_pixels = white_pixels(image, 58, 50, 140, 64);
        if (c.has_text) {
            EXPECT_GT(text_pixels, 20) << what << ": white text";
        } else {
            EXPECT_EQ(text_pixels, 0) << what << ": no text";
        }
    }
}

// ---- photo histogram images ----

// A histogram whose bins rise and fall unevenly, so its curves have peaks, valleys and steep edges.
struct JaggedHistogram {
    histogram_t histogram{};
    // Different seeds give different pictures, which the tests use to tell an old histogram from a
    // new one.
    explicit JaggedHistogram(u32 seed) {
        histogramdata_t* data = nullptr;
        EXPECT_TRUE(histogram_lock(histogram, &data));
        const u32 offsets[4] = {HISTOGRAM_Luminance, HISTOGRAM_Red, HISTOGRAM_Green, HISTOGRAM_Blue};
        for (u32 c = 0; c < 4; ++c) {
            // Ten times the scaling maximum set below: if this bin were taken as a point of the
            // curve or as its scale, the picture would change visibly.
            data->values[offsets[c]] = 1000.0f;
            for (u32 i = 1; i < HISTOGRAM_ChannelSize; ++i)
                data->values[offsets[c] + i] = f32((i * (37 + 11 * c) + seed * 53) % 101);
        }
        data->values[HISTOGRAM_ClippedMax] = 100.0f;
        histogram_unlock(histogram);
    }
    ~JaggedHistogram() { histogram_release(histogram); }
};

// A photo object of its own (outside the tracker) holding a histogram.
struct HistogramPhoto {
    // The photo may hold GPU images, so it is not freed by this struct. Each test that makes one
    // calls gpuphoto_free inside a last scene, and must not use the photo afterwards.
    gpuphoto_t* photo = gpuphoto_new();
    explicit HistogramPhoto(const histogram_t& histogram) { histogram_copy(photo->histogram, histogram); }
    void set(const histogram_t& histogram) { histogram_copy(photo->histogram, histogram); }
    // Counts the slots in use; an image id of 0 marks an empty slot.
    s32 loadedImages() const {
        s32 n = 0;
        for (const gpuhistogramimage_t& image : photo->histogram_images)
            n += image.image != 0 ? 1 : 0;
        return n;
    }
};

// The largest channel difference between the pixels of two same-sized rectangles (grown by 2 pixels
// for the curves' anti-aliased edges), and whether the first one differs from the plate anywhere.
struct Comparison {
    int largest = 0;
    // Guards against a comparison that passes because both areas are equally empty.
    bool drawn = false;
};
Comparison compare_areas(const QImage& image, const Rect2& a, const Rect2& b, QColor plate) {
    Comparison result;
    // Rounded outwards before the margin is added: a left edge of 3.3 starts reading at 3 - 2 = 1.
    // Both grown areas must lie inside the image.
    const int x0 = int(std::floor(a.left())) - 2;
    const int y0 = int(std::floor(a.top())) - 2;
    const int x1 = int(std::ceil(a.right())) + 2;
    const int y1 = int(std::ceil(a.bottom())) + 2;
    // The offset is cut to whole pixels, so the two rectangles must be a whole number of pixels
    // apart, such as 120. Otherwise the anti-aliased edges would not line up.
    const int dx = int(b.left() - a.left());
    const int dy = int(b.top() - a.top());
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const QColor p = image.pixelColor(x, y);
            const QColor q = image.pixelColor(x + dx, y + dy);
            result.largest = std::max({result.largest, std::abs(p.red() - q.red()),
                                       std::abs(p.green() - q.green()), std::abs(p.blue() - q.blue())});
            // The differences of the three channels are added up and must pass 60, so rounding
            // noise on the plate does not count as a curve.
            if (std::abs(p.red() - plate.red()) + std::abs(p.green() - plate.green()) +
                    std::abs(p.blue() - plate.blue()) >
                60)
                result.drawn = true;
        }
    }
    return result;
}

Rect2 shifted(const Rect2& r, f32 dx, f32 dy) {
    return Rect2::fromEdges(r.left() + dx, r.top() + dy, r.right() + dx, r.bottom() + dy);
}

const colour_t k_plate{0.15f, 0.2f, 0.25f, 1.0f};
// The same colour as k_plate in 8 bits: 0.15 × 255 = 38.25, 0.2 × 255 = 51 and 0.25 × 255 = 63.75.
// Change both together, or compare_areas takes the bare plate for a drawing.
const QColor k_plateColour(38, 51, 64);

// The plate under both rectangles, the curves at `direct` and the photo's image at `kept`.
void draw_pair(NVGcontext* vg, gpu_t& gpu, HistogramPhoto& photo, const histogram_t& histogram,
               const Rect2& direct, const Rect2& kept) {
    // An opaque plate under the whole canvas gives both copies the same backdrop, so their
    // translucent fills blend to the same colours.
    nvgBeginPath(vg);
    nvgRect(vg, 0.0f, 0.0f, f32(CanvasWidth), f32(CanvasHeight));
    nvgFillColor(vg, nvg_colour(k_plate));
    nvgFill(vg);
    gpunanovg_draw_histogram(vg, histogram, direct);
    gpunanovg_draw_photo_histogram(vg, gpu, *photo.photo, kept);
}

TEST_F(HelpersTest, AHistogramShownFromItsImageLooksLikeItsCurves) {
    struct Case {
        const char* name;
        Rect2 r; // the curves' rectangle; the image is drawn 120 pixels to its right
    };
    const Case cases[] = {
        {"whole pixels", Rect2::fromEdges(4.0f, 10.0f, 104.0f, 60.0f)},
        {"a thumbnail's corner", Rect2::fromEdges(40.8f, 80.0f, 96.0f, 100.0f)},
        {"fractions on both axes", Rect2::fromEdges(3.3f, 104.6f, 77.1f, 151.35f)},
    };
    JaggedHistogram jagged(1);
    for (const Case& c : cases) {
        // A new photo for each case starts without images, so the count after the loop belongs to
        // this rectangle alone.
        HistogramPhoto photo(jagged.histogram);
        const Rect2 kept = shifted(c.r, 120.0f, 0.0f);
        // The first frame has to make the image and the second can reuse it; both must match the
        // curves drawn directly beside it.
        for (const char* frame : {"made", "kept"}) {
            const QImage image =
                scene(std::string("histogram_image_") + frame, [&](NVGcontext* vg, gpu_t* gpu, UIState*) {
                    draw_pair(vg, *gpu, photo, jagged.histogram, c.r, kept);
                });
            const Comparison seen = compare_areas(image, c.r, kept, k_plateColour);
            EXPECT_TRUE(seen.drawn) << c.name << ", " << frame << ": the curves show";
            EXPECT_LE(seen.largest, 3) << c.name << ", " << frame << ": the image differs from the curves";
        }
        // Still one image after two frames of the same rectangle: the second frame did not fill
        // another slot.
        EXPECT_EQ(photo.loadedImages(), 1) << c.name;
        // Freed in a frame so that the photo's image is released while the canvas's context is in
        // use.
        scene("", [&](NVGcontext*, gpu_t*, UIState*) { gpuphoto_free(photo.photo); });
    }
}

TEST_F(HelpersTest, APhotoHistogramImageFollowsItsHistogramSizeAndPlace) {
    JaggedHistogram first(1);
    JaggedHistogram second(7);
    HistogramPhoto photo(first.histogram);
    const Rect2 r = Rect2::fromEdges(4.0f, 10.0f, 104.0f, 60.0f);
    const Rect2 kept = shifted(r, 120.0f, 0.0f);
    // Draws the given histogram directly and the photo's own one beside it, so it passes just when
    // the photo shows that histogram. The returned image lets the caller compare frames with each
    // other.
    const auto expect_like = [&](const char* what, const histogram_t& histogram, const Rect2& direct,
                                 const Rect2& shown) {
        const QImage image = scene("", [&](NVGcontext* vg, gpu_t* gpu, UIState*) {
            draw_pair(vg, *gpu, photo, histogram, direct, shown);
        });
        const Comparison seen = compare_areas(image, direct, shown, k_plateColour);
        EXPECT_TRUE(seen.drawn) << what;
        EXPECT_LE(seen.largest, 3) << what;
        return image;
    };
    const QImage before = expect_like("the first histogram", first.histogram, r, kept);
    // A new histogram of the same photo (as a decode reply brings) shows in the next frame.
    photo.set(second.histogram);
    const QImage after = expect_like("the second histogram", second.histogram, r, kept);
    int changed = 0;
    // The loops cover the inside of the photo's rectangle, 100 × 50 = 5000 pixels. Without this
    // count, two histograms that happened to look alike would let a stale image pass.
    for (int y = 10; y < 60; ++y)
        for (int x = 124; x < 224; ++x)
            changed += before.pixel(x, y) != after.pixel(x, y) ? 1 : 0;
    EXPECT_GT(changed, 100) << "the shown histogram changed";
    // Another size, and another place within a pixel.
    expect_like("a smaller rectangle", second.histogram, Rect2::fromEdges(4.0f, 10.0f, 60.0f, 30.0f),
                Rect2::fromEdges(124.0f, 10.0f, 180.0f, 30.0f));
    // Both rectangles move by the same half pixel, so they stay 120 apart for compare_areas, while
    // the curves fall differently on the pixel grid.
    expect_like("half a pixel on", second.histogram, shifted(r, 0.5f, 0.5f), shifted(kept, 0.5f, 0.5f));
    // Three different rectangles have been shown with the second histogram by now, yet two slots
    // are filled: an image for a new rectangle replaces an older one.
    EXPECT_EQ(photo.loadedImages(), 2) << "two sizes or places are kept";

    // Three places of one photo in one frame: two from images, the third drawn as curves; all alike.
    const Rect2 places[3] = {Rect2::fromEdges(124.0f, 4.0f, 224.0f, 40.0f),
                             Rect2::fromEdges(124.3f, 60.0f, 224.3f, 96.0f),
                             Rect2::fromEdges(124.6f, 110.0f, 224.6f, 146.0f)};
    const QImage image = scene("histogram_image_three", [&](NVGcontext* vg, gpu_t* gpu, UIState*) {
        nvgBeginPath(vg);
        nvgRect(vg, 0.0f, 0.0f, f32(CanvasWidth), f32(CanvasHeight));
        nvgFillColor(vg, nvg_colour(k_plate));
        nvgFill(vg);
        for (const Rect2& place : places) {
            // The direct copy sits 120 pixels to the left, at 4, 4.3 and 4.6, and keeps the
            // fraction of its place.
            gpunanovg_draw_histogram(vg, second.histogram, shifted(place, -120.0f, 0.0f));
            gpunanovg_draw_photo_histogram(vg, *gpu, *photo.photo, place);
        }
    });
    for (const Rect2& place : places) {
        const Comparison seen = compare_areas(image, shifted(place, -120.0f, 0.0f), place, k_plateColour);
        EXPECT_TRUE(seen.drawn) << "at y " << place.top();
        EXPECT_LE(seen.largest, 3) << "at y " << place.top();
    }
    scene("", [&](NVGcontext*, gpu_t*, UIState*) { gpuphoto_free(photo.photo); });
}

} // namespace
} // namespace qm::test
