// Runs of fills and triangles drawn as one: consecutive convex fills (and triangle calls) with the
// same paint, scissor, blend and texture become one recorded call, and draw the pixels they draw
// as separate calls; one-colour fills and strokes without scissor join one call whatever their
// colours and widths (the colour is in the vertices); anything else that differs starts a new call,
// and the order of calls is kept.

#include "vggl_fixture.h"
#include "vgharness/glharness.h"

#include "qm/vg/gl/vggl.h"
#include "qm/vg/vgcontext.h"
#include "support/core_fixture.h"
#include "vg/gl/vgglrecords.h"

#include <functional>
#include <string>
#include <vector>

namespace qm::test {
namespace {

constexpr int BATCH_CANVAS_SIZE = 96;

class VgGlBatchTest : public VgGlTest {
protected:
    // Draws one frame on a black canvas with every back-end path, expects it recorded as one call and
    // hands its pixels to `check`.
    static void check_one_call_frame(const std::function<void(NVGcontext*)>& draw,
                                     const std::function<void(const QImage&)>& check) {
        for (GlPath path : GlHarness::instance().paths()) {
            SCOPED_TRACE(gl_path_name(path));
            NVGcontext* vg = gl_create(path, FLAGS);
            ASSERT_NE(vg, nullptr);
            GlTarget target(BATCH_CANVAS_SIZE, BATCH_CANVAS_SIZE);
            target.bindAndClear(0, 0, 0, 255);
            nvgBeginFrame(vg, BATCH_CANVAS_SIZE, BATCH_CANVAS_SIZE, 1);
            draw(vg);
            EXPECT_EQ(backend(vg)->ncalls, 1);
            nvgEndFrame(vg);
            check(target.read());
            gl_delete(path, vg);
        }
    }
};

using Shape = std::function<void(NVGcontext*, s32 image, s32 otherImage)>;

// Each shape sets every state it depends on, so that it draws the same alone in a frame.
Shape rect_fill(f32 x, f32 y, f32 w, f32 h, NVGcolor colour) {
    return [=](NVGcontext* vg, s32, s32) {
        nvgBeginPath(vg);
        nvgRect(vg, x, y, w, h);
        nvgFillColor(vg, colour);
        nvgFill(vg);
    };
}

Shape round_fill(f32 x, f32 y, f32 w, f32 h, f32 r, NVGcolor colour) {
    return [=](NVGcontext* vg, s32, s32) {
        nvgBeginPath(vg);
        nvgRoundedRect(vg, x, y, w, h, r);
        nvgFillColor(vg, colour);
        nvgFill(vg);
    };
}

Shape triangle_fill(f32 cx, f32 cy, f32 size, NVGcolor colour) {
    return [=](NVGcontext* vg, s32, s32) {
        nvgBeginPath(vg);
        nvgMoveTo(vg, cx, cy - size / 2);
        nvgLineTo(vg, cx + size / 2, cy + size / 2);
        nvgLineTo(vg, cx - size / 2, cy + size / 2);
        nvgClosePath(vg);
        nvgFillColor(vg, colour);
        nvgFill(vg);
    };
}

Shape scissored(Shape shape, f32 x, f32 y, f32 w, f32 h) {
    return [=](NVGcontext* vg, s32 image, s32 otherImage) {
        nvgSave(vg);
        nvgScissor(vg, x, y, w, h);
        shape(vg, image, otherImage);
        nvgRestore(vg);
    };
}

Shape blended(Shape shape, s32 src, s32 dst) {
    return [=](NVGcontext* vg, s32 image, s32 otherImage) {
        nvgSave(vg);
        nvgGlobalCompositeBlendFunc(vg, src, dst);
        shape(vg, image, otherImage);
        nvgRestore(vg);
    };
}

Shape image_fill(f32 x, f32 y, f32 w, f32 h, bool other) {
    return [=](NVGcontext* vg, s32 image, s32 otherImage) {
        nvgBeginPath(vg);
        nvgRect(vg, x, y, w, h);
        nvgFillPaint(vg, nvgImagePattern(vg, 0, 0, BATCH_CANVAS_SIZE, BATCH_CANVAS_SIZE, 0,
                                         other ? otherImage : image, 1));
        nvgFill(vg);
    };
}

Shape rect_stroke(f32 x, f32 y, f32 w, f32 h, f32 width, NVGcolor colour) {
    return [=](NVGcontext* vg, s32, s32) {
        nvgBeginPath(vg);
        nvgRect(vg, x, y, w, h);
        nvgStrokeColor(vg, colour);
        nvgStrokeWidth(vg, width);
        nvgStroke(vg);
    };
}

// An open line that crosses itself: a translucent stroke of it covers the crossing twice.
Shape crossing_stroke(NVGcolor colour) {
    return [=](NVGcontext* vg, s32, s32) {
        nvgBeginPath(vg);
        nvgMoveTo(vg, 10, 10);
        nvgLineTo(vg, 80, 80.5f);
        nvgLineTo(vg, 80, 10);
        nvgLineTo(vg, 10, 80.5f);
        nvgStrokeColor(vg, colour);
        nvgStrokeWidth(vg, 5);
        nvgStroke(vg);
    };
}

// A concave outline: a stencil fill, not a convex one.
Shape concave_fill(f32 x, f32 y, f32 s, NVGcolor colour) {
    return [=](NVGcontext* vg, s32, s32) {
        nvgBeginPath(vg);
        nvgMoveTo(vg, x, y);
        nvgLineTo(vg, x + s, y);
        nvgLineTo(vg, x + s / 2, y + s / 2);
        nvgLineTo(vg, x + s, y + s);
        nvgLineTo(vg, x, y + s);
        nvgClosePath(vg);
        nvgFillColor(vg, colour);
        nvgFill(vg);
    };
}

struct BatchCase {
    const char* name;
    std::vector<Shape> shapes;
    s32 calls; // calls recorded for the whole frame
};

const NVGcolor PAINT_RED = nvgRGBAf(1, 0, 0, 1);
const NVGcolor PAINT_GREEN = nvgRGBAf(0, 1, 0, 1);
const NVGcolor HALF_BLUE = nvgRGBAf(0, 0, 1, 0.5f);

std::vector<BatchCase> batch_cases() {
    std::vector<BatchCase> cases;
    {
        // A grid of small tiles of one colour, at fractional positions (edges anti-aliased).
        BatchCase grid{"tiles of one colour", {}, 1};
        for (int i = 0; i < 48; i++)
            grid.shapes.push_back(
                rect_fill(2.3f + f32(i % 8) * 11.5f, 2.7f + f32(i / 8) * 15.2f, 8.6f, 11.4f, PAINT_RED));
        cases.push_back(grid);
    }
    {
        // Overlapping translucent fills of one colour blend over each other as separate ones do.
        BatchCase overlap{"overlapping translucent fills", {}, 1};
        for (int i = 0; i < 6; i++)
            overlap.shapes.push_back(
                round_fill(5.0f + f32(i) * 9.0f, 10.0f + f32(i) * 5.0f, 40, 30, 6, HALF_BLUE));
        overlap.shapes.push_back(triangle_fill(70, 70, 30.5f, HALF_BLUE));
        cases.push_back(overlap);
    }
    cases.push_back({"colours alternate, overlapping: one call, the order kept",
                     {round_fill(10, 10, 50, 50, 5, PAINT_RED), round_fill(30, 30, 50, 50, 5, PAINT_GREEN),
                      round_fill(20, 40, 40, 40, 8, PAINT_RED), round_fill(40, 5, 30, 70, 3, PAINT_GREEN)},
                     1});
    {
        // Boxes filled and outlined, each in a colour and stroke width of its own, as a canvas draws
        // its cameras' boxes.
        BatchCase boxes{"fills and strokes of many colours and widths", {}, 1};
        for (int i = 0; i < 12; i++) {
            const NVGcolor fill = nvgRGBAf(f32(i) / 12, 0.3f, 1 - f32(i) / 12, i % 3 ? 1 : 0.6f);
            const NVGcolor line = nvgRGBAf(1, f32(i) / 12, 0.2f, i % 2 ? 1 : 0.5f);
            const f32 x = 3.5f + f32(i % 4) * 23;
            const f32 y = 4.25f + f32(i / 4) * 30;
            boxes.shapes.push_back(round_fill(x, y, 22, 25, 3, fill));
            boxes.shapes.push_back(rect_stroke(x + 1, y + 2, 18, 20, i % 2 ? 1 : 2.5f, line));
        }
        cases.push_back(boxes);
    }
    cases.push_back({"a translucent stroke crossing itself and a fill over it",
                     {crossing_stroke(HALF_BLUE), round_fill(30, 30, 30, 30, 4, nvgRGBAf(1, 0, 0, 0.5f)),
                      crossing_stroke(nvgRGBAf(0, 1, 0, 0.4f))},
                     1});
    cases.push_back({"a scissored fill between strokes parts the run",
                     {rect_stroke(5, 5, 40, 40, 2, PAINT_RED),
                      scissored(rect_fill(5, 5, 80, 80, PAINT_GREEN), 20, 20, 40.5f, 40),
                      rect_stroke(30, 30, 50, 50, 1.5f, HALF_BLUE), rect_fill(60, 10, 20, 20, PAINT_RED)},
                     3});
    cases.push_back({"one colour under two scissors",
                     {scissored(rect_fill(5, 5, 80, 80, PAINT_RED), 0, 0, 40.5f, 96),
                      scissored(rect_fill(5, 5, 80, 80, PAINT_RED), 40.5f, 20, 56, 30),
                      scissored(rect_fill(10, 60, 70, 30, PAINT_RED), 40.5f, 20, 56, 30)},
                     2});
    cases.push_back(
        {"one colour under two blend functions",
         {rect_fill(5, 5, 50, 50, HALF_BLUE), blended(rect_fill(30, 30, 50, 50, HALF_BLUE), NVG_ONE, NVG_ONE),
          blended(rect_fill(20, 60, 50, 30, HALF_BLUE), NVG_ONE, NVG_ONE)},
         2});
    cases.push_back({"two images",
                     {image_fill(0, 0, 40, 40, false), image_fill(40, 0, 40, 40, false),
                      image_fill(20, 30, 40, 40, true), image_fill(0, 60, 40, 30, false)},
                     3});
    cases.push_back({"a stencil fill between fills of one colour",
                     {rect_fill(5, 5, 30, 30, PAINT_RED), concave_fill(20, 20, 40, PAINT_RED),
                      rect_fill(50, 50, 30, 30, PAINT_RED)},
                     3});
    return cases;
}

// A 96 × 96 image: a horizontal ramp in red, a vertical one in green, or (other) the other way.
s32 ramp_image(NVGcontext* vg, bool other) {
    std::vector<u8> data(BATCH_CANVAS_SIZE * BATCH_CANVAS_SIZE * 4);
    for (int y = 0; y < BATCH_CANVAS_SIZE; y++) {
        for (int x = 0; x < BATCH_CANVAS_SIZE; x++) {
            u8* p = &data[size_t(y * BATCH_CANVAS_SIZE + x) * 4];
            p[0] = u8((other ? y : x) * 255 / (BATCH_CANVAS_SIZE - 1));
            p[1] = u8((other ? x : y) * 255 / (BATCH_CANVAS_SIZE - 1));
            p[2] = other ? 200 : 40;
            p[3] = 255;
        }
    }
    return nvgCreateImageRGBA(vg, BATCH_CANVAS_SIZE, BATCH_CANVAS_SIZE, 0, data.data());
}

TEST_F(VgGlBatchTest, RunsOfOneStateDrawAsOneCallWithTheirSeparatePixels) {
    for (GlPath path : GlHarness::instance().paths()) {
        NVGcontext* vg = gl_create(path, FLAGS);
        ASSERT_NE(vg, nullptr) << gl_path_name(path);
        const s32 image = ramp_image(vg, false);
        const s32 otherImage = ramp_image(vg, true);
        GlTarget target(BATCH_CANVAS_SIZE, BATCH_CANVAS_SIZE);
        ASSERT_TRUE(target.valid());
        for (const BatchCase& c : batch_cases()) {
            SCOPED_TRACE(std::string(gl_path_name(path)) + ": " + c.name);

            // Each shape in a frame of its own, so each is a draw of its own.
            target.bindAndClear(30, 30, 30, 255);
            for (const Shape& shape : c.shapes) {
                nvgBeginFrame(vg, BATCH_CANVAS_SIZE, BATCH_CANVAS_SIZE, 1);
                shape(vg, image, otherImage);
                EXPECT_LE(backend(vg)->ncalls, 1);
                nvgEndFrame(vg);
            }
            const QImage separate = target.read();

            target.bindAndClear(30, 30, 30, 255);
            nvgBeginFrame(vg, BATCH_CANVAS_SIZE, BATCH_CANVAS_SIZE, 1);
            for (const Shape& shape : c.shapes)
                shape(vg, image, otherImage);
            EXPECT_EQ(backend(vg)->ncalls, c.calls);
            nvgEndFrame(vg);
            const QImage together = target.read();

            keep_png(together, std::string("batch ") + gl_path_name(path) + " " + c.name);
            ASSERT_EQ(together.size(), separate.size());
            int differing = 0;
            for (int y = 0; y < BATCH_CANVAS_SIZE; y++)
                for (int x = 0; x < BATCH_CANVAS_SIZE; x++)
                    if (pixel(together, x, y) != pixel(separate, x, y)) {
                        if (differing++ == 0) ADD_FAILURE() << "first differing pixel at " << x << "," << y;
                    }
            EXPECT_EQ(differing, 0) << "pixels that differ from the shapes drawn one by one";
            EXPECT_NE(pixel(together, BATCH_CANVAS_SIZE / 2, BATCH_CANVAS_SIZE / 2), (Rgba{30, 30, 30, 255}))
                << "the frame drew something";
        }
        nvgDeleteImage(vg, image);
        nvgDeleteImage(vg, otherImage);
        gl_delete(path, vg);
    }
}

TEST_F(VgGlBatchTest, ConvexFillsOfEitherWindingKeepTheirFacingAndFringe) {
    check_one_call_frame(
        [](NVGcontext* vg) {
            // A rectangle and the same outline wound the other way: the renderer turns both to its
            // own winding, and culling keeps both.
            nvgBeginPath(vg);
            nvgRect(vg, 10, 10, 30, 30);
            nvgFillColor(vg, PAINT_RED);
            nvgFill(vg);
            nvgBeginPath(vg);
            nvgMoveTo(vg, 50, 10);
            nvgLineTo(vg, 80, 10);
            nvgLineTo(vg, 80, 40);
            nvgLineTo(vg, 50, 40);
            nvgClosePath(vg);
            nvgFill(vg);
            // The top edge across the middle of a pixel row: that row half covered, once.
            nvgBeginPath(vg);
            nvgRect(vg, 10, 60.5f, 30, 29.5f);
            nvgFill(vg);
        },
        [](const QImage& image) {
            EXPECT_EQ(pixel(image, 25, 25), (Rgba{255, 0, 0, 255}));
            EXPECT_EQ(pixel(image, 65, 25), (Rgba{255, 0, 0, 255}));
            EXPECT_EQ(pixel(image, 25, 75), (Rgba{255, 0, 0, 255}));
            EXPECT_EQ(pixel(image, 65, 75), (Rgba{0, 0, 0, 255}));
            const std::array<int, 2> edge = band_range(image, 12, 60, 37, 60, 0);
            EXPECT_GE(edge[0], 120);
            EXPECT_LE(edge[1], 136);
            EXPECT_EQ(band_range(image, 12, 59, 37, 59, 0), (std::array<int, 2>{0, 0}));
        });
}

TEST_F(VgGlBatchTest, EveryOutlineOfARunDrawsItsOwnVertices) {
    // Runs keep each vertex of a fan or strip once and name its triangles by index: every outline
    // of a stroke, and every fill and fringe after others in one run, must draw from its own
    // vertices. A stroke of three separate outlines in one path, then fills after it in the run.
    check_one_call_frame(
        [](NVGcontext* vg) {
            nvgBeginPath(vg);
            nvgRect(vg, 10, 10, 20, 20);
            nvgRect(vg, 50, 10, 30, 20);
            nvgRect(vg, 10, 50, 20, 30);
            nvgStrokeColor(vg, PAINT_GREEN);
            nvgStrokeWidth(vg, 2);
            nvgStroke(vg);
            rect_fill(50, 50, 12, 12, PAINT_RED)(vg, 0, 0);
            round_fill(66, 66, 20, 20, 5, PAINT_RED)(vg, 0, 0);
        },
        [](const QImage& image) {
            struct Spot {
                int x, y;
                Rgba expected;
            };
            const Spot spots[] = {
                {20, 10, {0, 255, 0, 255}}, {30, 20, {0, 255, 0, 255}}, // the first outline's edges
                {65, 30, {0, 255, 0, 255}}, {80, 20, {0, 255, 0, 255}}, // the second's
                {10, 65, {0, 255, 0, 255}}, {20, 80, {0, 255, 0, 255}}, // the third's
                {20, 20, {0, 0, 0, 255}},   {65, 20, {0, 0, 0, 255}},   {20, 65, {0, 0, 0, 255}}, // inside
                {56, 56, {255, 0, 0, 255}}, {76, 76, {255, 0, 0, 255}},                           // the fills
                {64, 64, {0, 0, 0, 255}},   {90, 40, {0, 0, 0, 255}}, // between and beside them
            };
            for (const Spot& spot : spots)
                EXPECT_EQ(pixel(image, spot.x, spot.y), spot.expected) << "at " << spot.x << "," << spot.y;
        });
}

} // namespace
} // namespace qm::test
