// The OpenGL back end drawing: one table of scenes, each drawn on every path of the run into a
// framebuffer and checked pixel by pixel; the read-backs are kept as PNG files for review.

#include "vgharness/glharness.h"

#include "qm/vg/gl/vggl.h"
#include "qm/vg/vgcontext.h"
#include "support/core_fixture.h"
#include "vggl_fixture.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// Draws small scenes with the OpenGL back end and compares the read-back with values worked out by
// hand: exact colours, half-covered edges, areas and empty stencils. Each row of SCENES pairs a
// draw function with its check, and draw_scene() runs the draw in one frame on a new context and
// target, so a scene may leave transforms, scissors or images behind without reaching the next.
// One test checks the table on every path, one draws its own frame at ratio 2, and one repeats the
// table with NVG_DEBUG and expects no printed text.
class VgGlSceneTest : public VgGlTest {
protected:
    void SetUp() override {
        VgGlTest::SetUp();
        // A fatal assertion in the parent's SetUp() only leaves that function, so its failure must
        // be asked for here.
        if (HasFatalFailure()) return;
        // The tests loop over the paths, and with none to loop over they would pass without
        // drawing.
        ASSERT_FALSE(GlHarness::instance().paths().empty()) << "this run draws with no path";
    }
};

constexpr int SCENE_CANVAS_SIZE = 64;

// Both functions are plain pointers, so the lambdas in the table cannot capture; whatever check
// needs must come from the read-back, the stencil or constants.
struct Scene {
    const char* name;
    s32 flags;
    Rgba clear;
    void (*draw)(NVGcontext* vg);
    // Checks the read-back (top row first) and the stencil values after the frame.
    void (*check)(const QImage& image, const std::vector<u8>& stencil);
};

// Compares channel by channel in steps of 255. Left at 0 the tolerance demands the exact value;
// callers allow 1 or 2 where blending or partial coverage has to be rounded.
void expect_pixel(const QImage& image, int x, int y, Rgba expected, int tolerance = 0) {
    const Rgba actual = pixel(image, x, y);
    for (int c = 0; c < 4; c++) {
        EXPECT_NEAR(actual[c], expected[c], tolerance)
            << "pixel (" << x << ", " << y << ") channel " << c << ": (" << actual[0] << ", " << actual[1]
            << ", " << actual[2] << ", " << actual[3] << ")";
    }
}

// A 2 × 2 image: red, green on top; blue, white below.
s32 quadrant_image(NVGcontext* vg, s32 flags) {
    const u8 pixels[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    return nvgCreateImageRGBA(vg, 2, 2, flags, pixels);
}

// Always fills the canvas; ex and ey set the size of one copy of the image. At 64 each texel of a
// 2 by 2 image covers 32 pixels, at 32 only 16, and the image's repeat flags decide the rest.
void fill_with_image(NVGcontext* vg, s32 image, f32 ex, f32 ey) {
    nvgBeginPath(vg);
    nvgRect(vg, 0, 0, SCENE_CANVAS_SIZE, SCENE_CANVAS_SIZE);
    nvgFillPaint(vg, nvgImagePattern(vg, 0, 0, ex, ey, 0, image, 1));
    nvgFill(vg);
}

void expect_quadrants(const QImage& image, Rgba tl, Rgba tr, Rgba bl, Rgba br) {
    expect_pixel(image, 16, 16, tl);
    expect_pixel(image, 48, 16, tr);
    expect_pixel(image, 16, 48, bl);
    expect_pixel(image, 48, 48, br);
    // The two pixels on either side of the centre place the border between texels exactly between
    // 31 and 32 and show that nothing is blended across it.
    expect_pixel(image, 31, 31, tl);
    expect_pixel(image, 32, 32, br);
}

constexpr Rgba BLACK = {0, 0, 0, 255};
constexpr Rgba RED = {255, 0, 0, 255};
constexpr Rgba GREEN = {0, 255, 0, 255};
constexpr Rgba BLUE = {0, 0, 255, 255};
constexpr Rgba WHITE = {255, 255, 255, 255};

// The L-shape of area 700 at a fractional offset.
void l_shape(NVGcontext* vg) {
    // Two bars make the area: 10 by 40 and 30 by 10, that is 400 + 300. The inner corner at (10,
    // 30) makes the outline concave. The translation stays in the context's state after the call.
    nvgBeginPath(vg);
    nvgTranslate(vg, 10.3f, 7.6f);
    nvgMoveTo(vg, 0, 0);
    nvgLineTo(vg, 0, 40);
    nvgLineTo(vg, 40, 40);
    nvgLineTo(vg, 40, 30);
    nvgLineTo(vg, 10, 30);
    nvgLineTo(vg, 10, 0);
    nvgClosePath(vg);
}

// A stroke whose first and third segments cross at (32, 32).
void crossing_stroke(NVGcontext* vg) {
    // At x = 32 both the first and the third segment are at y = 32. With white at alpha 0.5 over
    // black, one layer gives 128 and two give about 191, which is how the scenes tell a crossing
    // drawn once from one drawn twice.
    nvgBeginPath(vg);
    nvgMoveTo(vg, 10, 20);
    nvgLineTo(vg, 54, 44);
    nvgLineTo(vg, 54, 20);
    nvgLineTo(vg, 10, 44);
    nvgStrokeWidth(vg, 4);
    nvgStrokeColor(vg, nvgRGBAf(1, 1, 1, 0.5f));
    nvgStroke(vg);
}

void draw_highlighted(NVGcontext* vg, f32 pulse) {
    // Left texel nearly black in red, right texel mid grey.
    const u8 pixels[] = {3, 128, 128, 255, 128, 128, 128, 255};
    // Nearest filtering keeps the two texels apart, each filling half of the canvas, so the checks
    // at x = 16 and x = 48 read one texel each.
    const s32 image = nvgCreateImageRGBA(vg, 2, 1, NVG_IMAGE_NEAREST, pixels);
    nvgPulse(vg, pulse);
    nvgHighlight(vg, 1);
    fill_with_image(vg, image, SCENE_CANVAS_SIZE, SCENE_CANVAS_SIZE);
}

const Scene SCENES[] = {
    {"edge on pixel boundaries is sharp", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         nvgBeginPath(vg);
         nvgRect(vg, 10, 10, 20, 20);
         nvgFillColor(vg, nvgRGBf(1, 0, 0));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>&) {
         // The rectangle spans 10 to 30, so columns 10 to 29 are full and 9 and 30 are untouched:
         // the anti-aliased fringe must add nothing when an edge lies on a pixel boundary.
         for (int y : {10, 20, 29}) {
             expect_pixel(image, 9, y, BLACK);
             expect_pixel(image, 10, y, RED);
             expect_pixel(image, 29, y, RED);
             expect_pixel(image, 30, y, BLACK);
         }
         expect_pixel(image, 20, 9, BLACK);
         expect_pixel(image, 20, 30, BLACK);
         // Whole bands: the first and last covered column and row are full, their neighbours empty.
         EXPECT_EQ(band_range(image, 10, 10, 10, 29, 0), (std::array<int, 2>{255, 255}));
         EXPECT_EQ(band_range(image, 10, 29, 29, 29, 0), (std::array<int, 2>{255, 255}));
         EXPECT_EQ(band_range(image, 9, 10, 9, 29, 0), (std::array<int, 2>{0, 0}));
         EXPECT_EQ(band_range(image, 10, 30, 29, 30, 0), (std::array<int, 2>{0, 0}));
     }},
    {"edge through pixel centres covers half", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         nvgBeginPath(vg);
         nvgRect(vg, 10.5f, 10, 20, 20);
         nvgFillColor(vg, nvgRGBf(1, 0, 0));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>&) {
         expect_pixel(image, 9, 20, BLACK);
         // The edges at 10.5 and 30.5 split columns 10 and 30 in the middle, giving half of 255,
         // and the tolerance allows for rounding in the coverage.
         expect_pixel(image, 10, 20, {128, 0, 0, 255}, 2);
         expect_pixel(image, 11, 20, RED);
         expect_pixel(image, 30, 20, {128, 0, 0, 255}, 2);
         expect_pixel(image, 31, 20, BLACK);
         // Half coverage all along both vertical edges (their corner pixels aside).
         for (int x : {10, 30}) {
             const std::array<int, 2> band = band_range(image, x, 11, x, 28, 0);
             EXPECT_GE(band[0], 126) << "column " << x;
             EXPECT_LE(band[1], 130) << "column " << x;
         }
     }},
    {"rounded rectangle covers its exact area", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         nvgBeginPath(vg);
         nvgRoundedRect(vg, 6.3f, 9.7f, 50, 40, 12);
         nvgFillColor(vg, nvgRGBf(1, 1, 1));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>&) {
         // The four corners lose (4 - pi) times the radius squared in all, here about 123.6 of
         // 2000, leaving about 1876.4. The sum is compared as pixels, so partly covered edge
         // pixels count by their share, and the tolerance is about 9.4.
         const double exact = 50.0 * 40.0 - (4.0 - 3.14159265358979) * 144.0;
         EXPECT_NEAR(channel_sum(image, 0), exact, exact * 0.005);
     }},
    {"L-shape covers its exact area", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         l_shape(vg);
         nvgFillColor(vg, nvgRGBf(1, 1, 1));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>&) { EXPECT_NEAR(channel_sum(image, 0), 700.0, 3.5); }},
    {"overlapping rectangles fill their overlap and leave no stencil", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         nvgBeginPath(vg);
         nvgRect(vg, 8, 8, 30, 30);
         nvgRect(vg, 24, 24, 30, 30);
         nvgFillColor(vg, nvgRGBAf(1, 0, 0, 0.5f));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>& stencil) {
         // Half-transparent red over black gives 128. The rectangles overlap from 24 to 38, and
         // blending them one after the other would give about 191 at (30, 30).
         expect_pixel(image, 12, 12, {128, 0, 0, 255}, 1);
         expect_pixel(image, 30, 30, {128, 0, 0, 255}, 1); // drawn once, not twice
         expect_pixel(image, 50, 50, {128, 0, 0, 255}, 1);
         expect_pixel(image, 50, 12, BLACK);
         int marked = 0;
         for (u8 s : stencil)
             marked += s != 0;
         EXPECT_EQ(marked, 0) << "stencil values left after the flush";
     }},
    {"crossing stroke overlaps without stencil strokes", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     crossing_stroke,
     [](const QImage& image, const std::vector<u8>&) {
         // Pixel (21, 26) lies on the first segment away from the crossing and serves as the
         // measure for one layer.
         const int single = pixel(image, 21, 26)[0];
         EXPECT_NEAR(single, 128, 3);
         EXPECT_GT(pixel(image, 32, 32)[0], single + 40) << "the crossing is drawn twice";
     }},
    {"crossing stroke is even with stencil strokes", NVG_ANTIALIAS | NVG_STENCIL_STROKES | NVG_SCISSORING,
     BLACK, crossing_stroke,
     [](const QImage& image, const std::vector<u8>& stencil) {
         // Same path and colour as the scene before; NVG_STENCIL_STROKES is the only difference,
         // and it must bring the crossing down to one layer.
         const int single = pixel(image, 21, 26)[0];
         EXPECT_NEAR(single, 128, 3);
         EXPECT_NEAR(pixel(image, 32, 32)[0], single, 3) << "the crossing is drawn once";
         int marked = 0;
         for (u8 s : stencil)
             marked += s != 0;
         EXPECT_EQ(marked, 0) << "stencil values left after the flush";
     }},
    {"image quadrants", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         fill_with_image(vg, quadrant_image(vg, NVG_IMAGE_NEAREST), SCENE_CANVAS_SIZE, SCENE_CANVAS_SIZE);
     },
     [](const QImage& image, const std::vector<u8>&) { expect_quadrants(image, RED, GREEN, BLUE, WHITE); }},
    {"image flipped", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         fill_with_image(vg, quadrant_image(vg, NVG_IMAGE_NEAREST | NVG_IMAGE_FLIPY), SCENE_CANVAS_SIZE,
                         SCENE_CANVAS_SIZE);
     },
     [](const QImage& image, const std::vector<u8>&) { expect_quadrants(image, BLUE, WHITE, RED, GREEN); }},
    {"image repeated", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         fill_with_image(vg, quadrant_image(vg, NVG_IMAGE_NEAREST | NVG_IMAGE_REPEATX | NVG_IMAGE_REPEATY),
                         32, 32);
     },
     [](const QImage& image, const std::vector<u8>&) {
         // One copy is 32 pixels wide, so (40, 8) falls on (8, 8) of the next copy and is red, and
         // (24, 40) falls on (24, 8) and is green.
         expect_pixel(image, 8, 8, RED);
         expect_pixel(image, 40, 8, RED);
         expect_pixel(image, 24, 40, GREEN);
         expect_pixel(image, 40, 56, BLUE);
         expect_pixel(image, 56, 56, WHITE);
     }},
    {"image filtered linearly", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) { fill_with_image(vg, quadrant_image(vg, 0), SCENE_CANVAS_SIZE, SCENE_CANVAS_SIZE); },
     [](const QImage& image, const std::vector<u8>&) {
         // Half way between the red and the green texel centres.
         const Rgba between = pixel(image, 31, 16);
         // The texel centres lie at x = 16 and 48 and the pixel's centre at 31.5, so red keeps
         // about 131 and green gets about 124; the tolerance of 8 covers this.
         EXPECT_NEAR(between[0], 128, 8);
         EXPECT_NEAR(between[1], 128, 8);
         expect_pixel(image, 2, 2, RED);
     }},
    {"mipmapped stripes minified", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         std::vector<u8> stripes(64 * 64 * 4);
         for (int i = 0; i < 64 * 64; i++) {
             // Columns alternate black and white. Drawn 8 pixels wide, each pixel spans eight
             // texels, four of each, whose mean is 127.5.
             const u8 v = (i % 64) % 2 ? 255 : 0;
             stripes[size_t(i) * 4 + 0] = stripes[size_t(i) * 4 + 1] = stripes[size_t(i) * 4 + 2] = v;
             stripes[size_t(i) * 4 + 3] = 255;
         }
         const s32 image = nvgCreateImageRGBA(vg, 64, 64, NVG_IMAGE_GENERATE_MIPMAPS, stripes.data());
         nvgBeginPath(vg);
         nvgRect(vg, 0, 0, 8, 8);
         nvgFillPaint(vg, nvgImagePattern(vg, 0, 0, 8, 8, 0, image, 1));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>&) {
         for (int y = 1; y < 7; y++)
             for (int x = 1; x < 7; x++)
                 EXPECT_NEAR(pixel(image, x, y)[0], 128, 8) << x << ", " << y;
     }},
    {"straight alpha is premultiplied in the shader", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         // The same bytes serve both images. Read as straight alpha, red becomes 255 × 128 / 255 =
         // 128 before blending; marked premultiplied, 255 is added as it stands and red stays
         // full.
         const u8 texel[] = {255, 0, 0, 128};
         const s32 straight = nvgCreateImageRGBA(vg, 1, 1, 0, texel);
         const s32 premultiplied = nvgCreateImageRGBA(vg, 1, 1, NVG_IMAGE_PREMULTIPLIED, texel);
         nvgBeginPath(vg);
         nvgRect(vg, 0, 0, 32, SCENE_CANVAS_SIZE);
         nvgFillPaint(vg, nvgImagePattern(vg, 0, 0, 32, SCENE_CANVAS_SIZE, 0, straight, 1));
         nvgFill(vg);
         nvgBeginPath(vg);
         nvgRect(vg, 32, 0, 32, SCENE_CANVAS_SIZE);
         nvgFillPaint(vg, nvgImagePattern(vg, 32, 0, 32, SCENE_CANVAS_SIZE, 0, premultiplied, 1));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>&) {
         expect_pixel(image, 16, 32, {128, 0, 0, 255}, 1);
         expect_pixel(image, 48, 32, RED, 1);
     }},
    {"alpha texture through triangles", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         const u8 coverage[16] = {200, 200, 200, 200, 200, 200, 200, 200,
                                  200, 200, 200, 200, 200, 200, 200, 200};
         const s32 image =
             vg->params.renderCreateTexture(vg->params.userPtr, NVG_TEXTURE_ALPHA, 4, 4, 0, coverage);
         NVGpaint paint = nvgImagePattern(vg, 0, 0, 4, 4, 0, image, 1);
         const NVGvertex verts[] = {{8, 8, 0, 0}, {56, 56, 1, 1}, {56, 8, 1, 0},
                                    {8, 8, 0, 0}, {8, 56, 0, 1},  {56, 56, 1, 1}};
         NVGstate* state = nvg_state(vg);
         // Goes straight to the back end, so the composite operation, scissor and fringe width
         // that the context would supply are taken from it by hand.
         vg->params.renderTriangles(vg->params.userPtr, &paint, state->compositeOperation, &state->scissor,
                                    verts, 6, vg->fringeWidth);
     },
     [](const QImage& image, const std::vector<u8>&) {
         expect_pixel(image, 32, 32, {200, 200, 200, 255}, 1);
         expect_pixel(image, 4, 32, BLACK);
     }},
    {"scissor ignored without scissoring", NVG_ANTIALIAS, BLACK,
     [](NVGcontext* vg) {
         // The same scissor as in the next scene, but the context lacks NVG_SCISSORING, so pixels
         // 2 and 16 must be fully red instead of clipped.
         nvgScissor(vg, 16.5f, 16, 31, 32);
         nvgBeginPath(vg);
         nvgRect(vg, 0, 0, SCENE_CANVAS_SIZE, SCENE_CANVAS_SIZE);
         nvgFillColor(vg, nvgRGBf(1, 0, 0));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>&) {
         expect_pixel(image, 2, 2, RED);
         expect_pixel(image, 16, 32, RED);
     }},
    {"scissor edge through pixel centres", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         // Spans x from 16.5 to 47.5 and y from 16 to 48: columns 16 and 47 are cut in half, while
         // rows 16 and 47 are whole.
         nvgScissor(vg, 16.5f, 16, 31, 32);
         nvgBeginPath(vg);
         nvgRect(vg, 0, 0, SCENE_CANVAS_SIZE, SCENE_CANVAS_SIZE);
         nvgFillColor(vg, nvgRGBf(1, 0, 0));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>&) {
         expect_pixel(image, 15, 32, BLACK);
         expect_pixel(image, 16, 32, {128, 0, 0, 255}, 2);
         expect_pixel(image, 17, 32, RED);
         expect_pixel(image, 47, 32, {128, 0, 0, 255}, 2);
         expect_pixel(image, 48, 32, BLACK);
         expect_pixel(image, 32, 15, BLACK);
         expect_pixel(image, 32, 16, RED);
         expect_pixel(image, 32, 47, RED);
         expect_pixel(image, 32, 48, BLACK);
         const std::array<int, 2> band = band_range(image, 16, 17, 16, 46, 0);
         EXPECT_GE(band[0], 126);
         EXPECT_LE(band[1], 130);
     }},
    {"highlight at pulse 1", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) { draw_highlighted(vg, 1); },
     [](const QImage& image, const std::vector<u8>&) {
         // At full pulse the dark left texel is inverted, 255 - 3 = 252 and 255 - 128 = 127, while
         // the mid grey on the right stays as it is.
         expect_pixel(image, 16, 32, {252, 127, 127, 255}, 1);
         expect_pixel(image, 48, 32, {128, 128, 128, 255}, 1);
     }},
    {"highlight at pulse 0", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) { draw_highlighted(vg, 0); },
     [](const QImage& image, const std::vector<u8>&) {
         expect_pixel(image, 16, 32, {3, 128, 128, 255}, 1);
         expect_pixel(image, 48, 32, {128, 128, 128, 255}, 1);
     }},
    {"blend one zero replaces", NVG_ANTIALIAS | NVG_SCISSORING, RED,
     [](NVGcontext* vg) {
         nvgGlobalCompositeBlendFunc(vg, NVG_ONE, NVG_ZERO);
         nvgBeginPath(vg);
         nvgRect(vg, 16, 16, 32, 32);
         nvgFillColor(vg, nvgRGBAf(0, 1, 0, 0.5f));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>&) {
         // The colour is multiplied by its alpha first, giving (0, 128, 0, 128), and replaces the
         // target whole, alpha included; source over would have kept half of the red and full
         // alpha.
         expect_pixel(image, 32, 32, {0, 128, 0, 128}, 1);
         expect_pixel(image, 4, 4, RED);
     }},
    {"blend destination colour multiplies",
     NVG_ANTIALIAS | NVG_SCISSORING,
     {200, 100, 50, 255},
     [](NVGcontext* vg) {
         nvgGlobalCompositeBlendFunc(vg, NVG_DST_COLOR, NVG_ZERO);
         nvgBeginPath(vg);
         nvgRect(vg, 16, 16, 32, 32);
         nvgFillColor(vg, nvgRGBAf(0.5f, 1, 1, 1));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>&) {
         expect_pixel(image, 32, 32, {100, 100, 50, 255}, 1);
     }},
    {"unknown blend factor is source over", NVG_ANTIALIAS | NVG_SCISSORING, RED,
     [](NVGcontext* vg) {
         // 3 is not one of the blend factors, and the whole pair gives way to source over: half
         // green over red gives (128, 128, 0) with full alpha, not the replacement that NVG_ZERO
         // would suggest.
         nvgGlobalCompositeBlendFunc(vg, 3, NVG_ZERO);
         nvgBeginPath(vg);
         nvgRect(vg, 16, 16, 32, 32);
         nvgFillColor(vg, nvgRGBAf(0, 1, 0, 0.5f));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>&) {
         expect_pixel(image, 32, 32, {128, 128, 0, 255}, 1);
     }},
    {"unknown image draws nothing", NVG_ANTIALIAS | NVG_SCISSORING, BLACK,
     [](NVGcontext* vg) {
         nvgBeginPath(vg);
         nvgRect(vg, 8, 8, 48, 48);
         // No image has the id 9999, and the fill is left out altogether, so the clear colour
         // remains inside and at the rectangle's edge.
         nvgFillPaint(vg, nvgImagePattern(vg, 0, 0, 64, 64, 0, 9999, 1));
         nvgFill(vg);
     },
     [](const QImage& image, const std::vector<u8>&) {
         expect_pixel(image, 32, 32, BLACK);
         expect_pixel(image, 8, 32, BLACK);
     }},
};

// Draws one scene at ratio 1 on the path and returns the read-back.
QImage draw_scene(GlPath path, const Scene& scene, s32 flags, std::vector<u8>* stencil) {
    // Takes the flags apart from the scene so that a caller can add to them, and reads the stencil
    // only when asked to.
    NVGcontext* vg = gl_create(path, flags);
    EXPECT_NE(vg, nullptr) << gl_path_name(path);
    // An ASSERT needs a function returning void, so this returns a null image instead, which the
    // caller can test.
    if (!vg) return QImage();
    GlTarget target(SCENE_CANVAS_SIZE, SCENE_CANVAS_SIZE);
    EXPECT_TRUE(target.valid());
    target.bindAndClear(scene.clear[0], scene.clear[1], scene.clear[2], scene.clear[3]);
    nvgBeginFrame(vg, SCENE_CANVAS_SIZE, SCENE_CANVAS_SIZE, 1);
    scene.draw(vg);
    nvgEndFrame(vg);
    QImage image = target.read();
    if (stencil) *stencil = target.readStencil();
    gl_delete(path, vg);
    return image;
}

TEST_F(VgGlSceneTest, ScenesDrawTheirPixelsOnEveryPath) {
    for (GlPath path : GlHarness::instance().paths()) {
        for (const Scene& scene : SCENES) {
            SCOPED_TRACE(std::string(gl_path_name(path)) + ": " + scene.name);
            std::vector<u8> stencil;
            const QImage image = draw_scene(path, scene, scene.flags, &stencil);
            ASSERT_FALSE(image.isNull());
            keep_png(image, std::string("scene ") + gl_path_name(path) + " " + scene.name);
            scene.check(image, stencil);
            EXPECT_EQ(gl_error(), 0u);
        }
    }
}

TEST_F(VgGlSceneTest, RatioTwoDrawsInDevicePixels) {
    for (GlPath path : GlHarness::instance().paths()) {
        SCOPED_TRACE(gl_path_name(path));
        NVGcontext* vg = gl_create(path, NVG_ANTIALIAS | NVG_SCISSORING);
        ASSERT_NE(vg, nullptr);
        GlTarget target(2 * SCENE_CANVAS_SIZE, 2 * SCENE_CANVAS_SIZE);
        target.bindAndClear(0, 0, 0, 255);
        // The canvas stays 64 by 64 in logical units while the target has 128 by 128 pixels;
        // shapes are given in logical units and doubled.
        nvgBeginFrame(vg, SCENE_CANVAS_SIZE, SCENE_CANVAS_SIZE, 2);
        nvgBeginPath(vg);
        nvgRect(vg, 10, 10, 20, 20); // device pixels 20..59
        nvgFillColor(vg, nvgRGBf(1, 0, 0));
        nvgFill(vg);
        nvgBeginPath(vg);
        nvgRoundedRect(vg, 34.3f, 8.7f, 26, 40, 7);
        nvgFillColor(vg, nvgRGBf(0, 1, 0));
        nvgFill(vg);
        nvgEndFrame(vg);
        const QImage image = target.read();
        keep_png(image, std::string("ratio 2 ") + gl_path_name(path));
        EXPECT_EQ(band_range(image, 20, 20, 20, 59, 0), (std::array<int, 2>{255, 255}));
        EXPECT_EQ(band_range(image, 59, 20, 59, 59, 0), (std::array<int, 2>{255, 255}));
        EXPECT_EQ(band_range(image, 19, 20, 19, 59, 0), (std::array<int, 2>{0, 0}));
        EXPECT_EQ(band_range(image, 60, 20, 60, 59, 0), (std::array<int, 2>{0, 0}));
        // The rounded rectangle covers four device pixels per logical pixel of its exact area.
        const double exact = 26.0 * 40.0 - (4.0 - 3.14159265358979) * 49.0;
        // About 998 logical pixels become about 3992 device pixels, and half a percent allows an
        // error of about 20.
        EXPECT_NEAR(channel_sum(image, 1), 4 * exact, 4 * exact * 0.005);
        gl_delete(path, vg);
    }
}

TEST_F(VgGlSceneTest, DebugChecksPrintNothingForTheWholeTable) {
    for (GlPath path : GlHarness::instance().paths()) {
        testing::internal::CaptureStdout();
        // The scenes with an unknown image and an unknown blend factor are included, so these
        // cases must be handled without a message as well.
        for (const Scene& scene : SCENES)
            draw_scene(path, scene, scene.flags | NVG_DEBUG, nullptr);
        // Text still held in stdio's buffer has to reach the capture before it is taken.
        std::fflush(stdout);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, "") << gl_path_name(path);
    }
}

} // namespace
} // namespace qm::test
