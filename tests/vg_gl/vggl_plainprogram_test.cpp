// The plain programs: image fills that need nothing but the image (no scissor, no highlight, a paint
// keeping the axes, one convex outline) are drawn by the plain image program, one-colour convex
// fills and strokes without scissor by the plain colour program, textured triangles (text) without
// scissor or highlight by the plain triangles program; each gives exactly the pixels the general
// program gives them, and every other call stays with the general one. The reference for
// each frame is the same frame recorded for the general program alone, a call per shape.

#include "vggl_fixture.h"
#include "vgharness/glharness.h"

#include "qm/vg/gl/vggl.h"
#include "qm/vg/vgcontext.h"
#include "support/core_fixture.h"
#include "vg/gl/vgglrecords.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// Renders each drawing case twice in one context and target, once with the back end free to choose
// its program and once with generalOnly set, and requires the two read-backs to agree in every
// pixel. Before the first frame ends, the programs recorded for its calls are compared with the
// list the case expects. plain_cases() supplies the drawing functions and ramp_pixels() the image
// contents, while the test loops over the harness's paths with a new context and new images for
// each. The program is chosen while a frame is recorded, so generalOnly is switched only between
// frames.
constexpr int IMAGE_CANVAS_SIZE = 96;

class VgGlPlainProgramTest : public VgGlTest {};

constexpr s32 GENERAL = vggl::PROGRAM_GENERAL;
constexpr s32 IMAGE = vggl::PROGRAM_PLAIN_IMAGE;
constexpr s32 COLOR = vggl::PROGRAM_PLAIN_COLOR;
constexpr s32 TRIANGLES = vggl::PROGRAM_PLAIN_TRIANGLES;

// Image ids belonging to one context, so the test fills a new set for each path. Zero means not
// created, and the test stops if one of them is still zero after creation.
struct Images {
    s32 large = 0;    // 192 × 192 opaque ramps, drawn at half size as the live view draws its frame
    s32 straight = 0; // 96 × 96 with a varying alpha, not premultiplied
    s32 premul = 0;   // the same, marked premultiplied
    s32 flipped = 0;  // the large one, stored bottom row first
    s32 alpha = 0;    // 96 × 96 one-channel coverage, as the glyph atlas holds it
};

using Frame = std::function<void(NVGcontext*, const Images&)>;

// Starts a path of its own, so that one call gives one convex outline and nothing from an earlier
// shape joins it. The paint is given in canvas coordinates, apart from the rectangle, and so may
// begin elsewhere or end before the rectangle does.
void fill_rect(NVGcontext* vg, f32 x, f32 y, f32 w, f32 h, const NVGpaint& paint) {
    nvgBeginPath(vg);
    nvgRect(vg, x, y, w, h);
    nvgFillPaint(vg, paint);
    nvgFill(vg);
}

// An arrow-like outline with a notch on its right side: a fill of it goes through the stencil.
void concave_path(NVGcontext* vg) {
    // The corner at (48, 48) points inwards and makes the outline concave. At y = 40 the shape
    // reaches from x = 10 to x = 56, so it still covers pixel (40, 40), which the test looks at to
    // see that something was drawn.
    nvgBeginPath(vg);
    nvgMoveTo(vg, 10, 10);
    nvgLineTo(vg, 86, 10);
    nvgLineTo(vg, 48, 48);
    nvgLineTo(vg, 86, 86);
    nvgLineTo(vg, 10, 86);
    nvgClosePath(vg);
}

enum TriangleOption { PLAIN_QUAD, SCISSORED_QUAD, HIGHLIGHTED_QUAD };

// Two textured triangles as text hands its glyph quads to the back end: the rectangle x0, y0 .. x1, y1
// showing the whole image, tinted; scissored to the rectangle's left half or highlighted at full
// pulse as the option says.
void draw_triangles(NVGcontext* vg, s32 image, NVGcolor tint, f32 x0, f32 y0, f32 x1, f32 y1,
                    TriangleOption option = PLAIN_QUAD) {
    // Built by hand because the quad goes straight to the back end, past the path functions. The
    // pulse is 1 for each option, so only the highlight flag tells the highlighted quad from the
    // plain one.
    NVGpaint paint{};
    const f32 identity[6] = {1, 0, 0, 1, 0, 0};
    std::copy(identity, identity + 6, paint.xform);
    paint.image = image;
    paint.innerColor = paint.outerColor = tint;
    paint.highlight = option == HIGHLIGHTED_QUAD ? 1 : 0;
    paint.pulse = 1;
    NVGscissor scissor{};
    std::copy(identity, identity + 6, scissor.xform);
    // A negative extent stands for no scissor at all, which is what lets the plain quad go to the
    // plain program.
    scissor.extent[0] = scissor.extent[1] = -1;
    if (option == SCISSORED_QUAD) {
        // A scissor is held as a centre and half extents. For x0 = 4, x1 = 92, y0 = 4, y1 = 44 the
        // centre is (26, 24) and the half extents are 22 and 20, so x from 4 to 48 and the full
        // height remain.
        scissor.xform[4] = x0 + (x1 - x0) / 4;
        scissor.xform[5] = (y0 + y1) / 2;
        scissor.extent[0] = (x1 - x0) / 4;
        scissor.extent[1] = (y1 - y0) / 2;
    }
    NVGvertex quad[6] = {{x0, y0, 0, 0}, {x1, y1, 1, 1}, {x1, y0, 1, 0},
                         {x0, y0, 0, 0}, {x0, y1, 0, 1}, {x1, y1, 1, 1}};
    // Source over for premultiplied colour: the source is added whole and the target keeps one
    // minus the source's alpha.
    const NVGcompositeOperationState over{NVG_ONE, NVG_ONE_MINUS_SRC_ALPHA, NVG_ONE, NVG_ONE_MINUS_SRC_ALPHA};
    vg->params.renderTriangles(vg->params.userPtr, &paint, over, &scissor, quad, 6, 1);
}

struct PlainCase {
    const char* name;
    Frame frame;
    // Its length matters as much as its values: shapes merged into one call give one entry, and an
    // extra or missing call fails the comparison.
    std::vector<s32> plain; // per recorded call: the program that draws it
};

// Every frame here must change pixel (40, 40) from the clear colour, because the test takes that
// pixel as proof that the frame drew. A frame also runs twice in the same context, so it must give
// the same drawing both times.
std::vector<PlainCase> plain_cases() {
    std::vector<PlainCase> cases;
    cases.push_back({"a large image at half size over the whole target",
                     [](NVGcontext* vg, const Images& im) {
                         fill_rect(
                             vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE,
                             nvgImagePattern(vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 0, im.large, 1));
                     },
                     {IMAGE}});
    cases.push_back({"fractional edges: the anti-aliased fringe",
                     [](NVGcontext* vg, const Images& im) {
                         fill_rect(vg, 10.3f, 12.7f, 60.4f, 50.2f,
                                   nvgImagePattern(vg, 10.3f, 12.7f, 60.4f, 50.2f, 0, im.large, 1));
                     },
                     {IMAGE}});
    cases.push_back({"tinted brighter, and half transparent over it",
                     [](NVGcontext* vg, const Images& im) {
                         NVGpaint bright =
                             nvgImagePattern(vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 0, im.large, 1);
                         bright.innerColor = nvgRGBf(1.6f, 1.6f, 1.6f);
                         fill_rect(vg, 0, 0, IMAGE_CANVAS_SIZE, 60, bright);
                         // The pattern spans x 7 to 87 and y 3 to 73 while the rectangle spans 20
                         // to 80 and 30 to 90, so its last 17 rows sample past the image's lower
                         // end and the programs must agree there too.
                         fill_rect(vg, 20, 30, 60, 60, nvgImagePattern(vg, 7, 3, 80, 70, 0, im.large, 0.5f));
                     },
                     {IMAGE, IMAGE}});
    cases.push_back(
        {"straight and premultiplied alpha",
         [](NVGcontext* vg, const Images& im) {
             fill_rect(vg, 0, 0, 60, 60,
                       nvgImagePattern(vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 0, im.straight, 1));
             fill_rect(vg, 36, 36, 60, 60,
                       nvgImagePattern(vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 0, im.premul, 1));
         },
         {IMAGE, IMAGE}});
    cases.push_back({"an image stored bottom row first",
                     [](NVGcontext* vg, const Images& im) {
                         fill_rect(vg, 5, 5, 80, 80, nvgImagePattern(vg, 5, 5, 80, 80, 0, im.flipped, 1));
                     },
                     {IMAGE}});
    cases.push_back({"scissored: the general program clips it",
                     [](NVGcontext* vg, const Images& im) {
                         nvgSave(vg);
                         nvgScissor(vg, 20.5f, 10, 40, 50.5f);
                         fill_rect(
                             vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE,
                             nvgImagePattern(vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 0, im.large, 1));
                         nvgRestore(vg);
                     },
                     {GENERAL}});
    cases.push_back({"highlighted: the general program blinks its ends",
                     [](NVGcontext* vg, const Images& im) {
                         nvgSave(vg);
                         nvgHighlight(vg, 1);
                         nvgPulse(vg, 1.0f);
                         fill_rect(
                             vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE,
                             nvgImagePattern(vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 0, im.large, 1));
                         nvgRestore(vg);
                     },
                     {GENERAL}});
    cases.push_back({"a rotated pattern",
                     [](NVGcontext* vg, const Images& im) {
                         // At 30 degrees the pattern's axes no longer lie along the canvas's, and
                         // that alone keeps this otherwise plain fill with the general program.
                         fill_rect(vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE,
                                   nvgImagePattern(vg, 48, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE,
                                                   nvgDegToRad(30), im.large, 1));
                     },
                     {GENERAL}});
    cases.push_back({"a concave image fill goes through the stencil",
                     [](NVGcontext* vg, const Images& im) {
                         concave_path(vg);
                         nvgFillPaint(vg, nvgImagePattern(vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 0,
                                                          im.large, 1));
                         nvgFill(vg);
                     },
                     {GENERAL}});
    // Neighbouring calls never use the same program here, so each draw has to follow a switch, and
    // state left over from the program before would show as a pixel difference.
    cases.push_back(
        {"images, a colour and a stroke between them: the programs alternate",
         [](NVGcontext* vg, const Images& im) {
             fill_rect(vg, 0, 0, 50, 50,
                       nvgImagePattern(vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 0, im.large, 1));
             nvgBeginPath(vg);
             nvgRect(vg, 30, 30, 40, 40);
             nvgFillColor(vg, nvgRGBAf(0, 0.5f, 1, 0.7f));
             nvgFill(vg);
             fill_rect(vg, 46, 46, 50, 50,
                       nvgImagePattern(vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 0, im.straight, 1));
             nvgBeginPath(vg);
             nvgRect(vg, 20.5f, 60.5f, 30, 30);
             nvgStrokeColor(vg, nvgRGBAf(1, 1, 0, 1));
             nvgStrokeWidth(vg, 3);
             nvgStroke(vg);
             fill_rect(vg, 60, 0, 36, 40,
                       nvgImagePattern(vg, 0, 0, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 0, im.premul, 1));
         },
         {IMAGE, COLOR, IMAGE, COLOR, IMAGE}});
    // Four fills and four strokes, yet one entry is expected: shapes of the plain colour program
    // are recorded as a single call even though their colours, alphas and stroke widths differ.
    cases.push_back(
        {"rounded rectangles filled and stroked in one colour each, as the canvas draws its boxes",
         [](NVGcontext* vg, const Images&) {
             for (int i = 0; i < 4; i++) {
                 nvgBeginPath(vg);
                 // The boxes start at (4, 6), (27, 23.5), (50, 41) and (73, 58.5) and are 40 by
                 // 30.5, so neighbours overlap and the last one runs past the target's right edge.
                 // With overlaps and half of the fills translucent, the order of the shapes shows
                 // in the pixels.
                 nvgRoundedRect(vg, 4 + f32(i) * 23, 6 + f32(i) * 17.5f, 40, 30.5f, 4);
                 nvgFillColor(vg, nvgRGBAf(0.2f, 0.22f, 0.25f, i % 2 ? 0.6f : 1));
                 nvgFill(vg);
                 nvgStrokeColor(vg, nvgRGBAf(0.9f, 0.6f, 0.1f, 1));
                 nvgStrokeWidth(vg, i % 2 ? 1 : 2.5f);
                 nvgStroke(vg);
             }
         },
         {COLOR}});
    cases.push_back({"a hairline stroke thinner than the fringe",
                     [](NVGcontext* vg, const Images&) {
                         // The line follows x + y = 80.3 and passes the centre of pixel (40, 40)
                         // at about 0.5 pixel, so even this thin stroke leaves a trace where the
                         // test looks.
                         nvgBeginPath(vg);
                         nvgMoveTo(vg, 5, 75.3f);
                         nvgLineTo(vg, 75, 5.3f);
                         nvgStrokeColor(vg, nvgRGBAf(1, 1, 1, 1));
                         nvgStrokeWidth(vg, 0.4f);
                         nvgStroke(vg);
                     },
                     {COLOR}});
    cases.push_back({"a box gradient of two colours: the general program shades it",
                     [](NVGcontext* vg, const Images&) {
                         NVGpaint gradient{};
                         // Moves the gradient's box to the centre of the canvas; with half extents
                         // 30 and 20 it spans 18 to 78 across and 28 to 68 down.
                         const f32 centred[6] = {1, 0, 0, 1, 48, 48};
                         std::copy(centred, centred + 6, gradient.xform);
                         gradient.extent[0] = 30;
                         gradient.extent[1] = 20;
                         gradient.radius = 6;
                         gradient.feather = 24;
                         gradient.innerColor = nvgRGBAf(1, 0, 0, 1);
                         gradient.outerColor = nvgRGBAf(0, 0, 1, 0.5f);
                         nvgBeginPath(vg);
                         nvgRoundedRect(vg, 8, 8, 80, 80, 6);
                         nvgFillPaint(vg, gradient);
                         nvgFill(vg);
                     },
                     {GENERAL}});
    cases.push_back({"textured triangles over a coverage atlas and an RGBA image, tinted",
                     [](NVGcontext* vg, const Images& im) {
                         draw_triangles(vg, im.alpha, nvgRGBAf(0.92f, 0.92f, 0.92f, 1), 4.5f, 6, 60, 50);
                         draw_triangles(vg, im.straight, nvgRGBAf(1, 0.5f, 0.25f, 0.8f), 30, 40.5f, 92, 90);
                     },
                     {TRIANGLES, TRIANGLES}});
    cases.push_back({"scissored or highlighted triangles: the general program clips and blinks them",
                     [](NVGcontext* vg, const Images& im) {
                         draw_triangles(vg, im.alpha, nvgRGBAf(1, 1, 1, 1), 4, 4, 92, 44, SCISSORED_QUAD);
                         draw_triangles(vg, im.large, nvgRGBAf(1, 1, 1, 1), 4, 30, 92, 92, HIGHLIGHTED_QUAD);
                     },
                     {GENERAL, GENERAL}});
    // Two entries for one box: under the general program the fill and the stroke each remain a
    // call of their own, unlike the merged colour shapes above.
    cases.push_back({"a scissored colour fill and stroke: the general program clips them",
                     [](NVGcontext* vg, const Images&) {
                         nvgSave(vg);
                         nvgScissor(vg, 20.5f, 10, 40, 50.5f);
                         nvgBeginPath(vg);
                         nvgRoundedRect(vg, 5, 5, 80, 80, 10);
                         nvgFillColor(vg, nvgRGBAf(0, 0.5f, 1, 1));
                         nvgFill(vg);
                         nvgStrokeColor(vg, nvgRGBAf(1, 1, 0, 1));
                         nvgStroke(vg);
                         nvgRestore(vg);
                     },
                     {GENERAL, GENERAL}});
    cases.push_back({"a concave colour fill goes through the stencil",
                     [](NVGcontext* vg, const Images&) {
                         concave_path(vg);
                         nvgFillColor(vg, nvgRGBAf(0.3f, 0.8f, 0.2f, 0.9f));
                         nvgFill(vg);
                     },
                     {GENERAL}});
    return cases;
}

// Red rises from left to right and green from top to bottom, with blue switching between 20 and
// 230 in blocks of 7 by 5, so a shifted or mirrored sample changes the colour. Varying alpha falls
// from 255 at the top left to 55 at the bottom right, never to zero. The size must be above 1,
// since size - 1 is a divisor.
std::vector<u8> ramp_pixels(int size, bool varyingAlpha) {
    std::vector<u8> data(size_t(size) * size * 4);
    for (int y = 0; y < size; y++) {
        for (int x = 0; x < size; x++) {
            u8* p = &data[size_t(y * size + x) * 4];
            p[0] = u8(x * 255 / (size - 1));
            p[1] = u8(y * 255 / (size - 1));
            p[2] = u8(((x / 7 + y / 5) % 2) ? 230 : 20);
            p[3] = varyingAlpha ? u8(255 - (x + y) * 200 / (2 * (size - 1))) : 255;
        }
    }
    return data;
}

TEST_F(VgGlPlainProgramTest, PlainProgramsGiveTheGeneralProgramsPixelsAndTakeOnlyTheirCalls) {
    for (GlPath path : GlHarness::instance().paths()) {
        NVGcontext* vg = gl_create(path, FLAGS);
        ASSERT_NE(vg, nullptr) << gl_path_name(path);
        const std::vector<u8> large = ramp_pixels(2 * IMAGE_CANVAS_SIZE, false);
        const std::vector<u8> alpha = ramp_pixels(IMAGE_CANVAS_SIZE, true);
        std::vector<u8> premultiplied = alpha;
        // Multiplies colour by alpha with the division rounding down, so 230 at alpha 55 becomes
        // 49. No colour channel then exceeds its alpha, as premultiplied data requires.
        for (size_t i = 0; i < premultiplied.size(); i += 4)
            for (size_t c = 0; c < 3; c++)
                premultiplied[i + c] = u8(premultiplied[i + c] * premultiplied[i + 3] / 255);
        Images im;
        im.large = nvgCreateImageRGBA(vg, 2 * IMAGE_CANVAS_SIZE, 2 * IMAGE_CANVAS_SIZE, 0, large.data());
        im.straight = nvgCreateImageRGBA(vg, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 0, alpha.data());
        im.premul = nvgCreateImageRGBA(vg, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, NVG_IMAGE_PREMULTIPLIED,
                                       premultiplied.data());
        std::vector<u8> coverage(size_t(IMAGE_CANVAS_SIZE) * IMAGE_CANVAS_SIZE);
        for (size_t i = 0; i < coverage.size(); i++)
            coverage[i] = alpha[i * 4 + 3];
        // One byte per pixel, taken from the alpha ramp. The texture is made through the back
        // end's own function because a one-channel image is wanted, and nvgCreateImageRGBA takes
        // four.
        im.alpha = vg->params.renderCreateTexture(vg->params.userPtr, NVG_TEXTURE_ALPHA, IMAGE_CANVAS_SIZE,
                                                  IMAGE_CANVAS_SIZE, 0, coverage.data());
        im.flipped = nvgCreateImageRGBA(vg, 2 * IMAGE_CANVAS_SIZE, 2 * IMAGE_CANVAS_SIZE, NVG_IMAGE_FLIPY,
                                        large.data());
        ASSERT_TRUE(im.large && im.straight && im.premul && im.flipped && im.alpha);
        GlTarget target(IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE);
        ASSERT_TRUE(target.valid());
        for (const PlainCase& c : plain_cases()) {
            SCOPED_TRACE(std::string(gl_path_name(path)) + ": " + c.name);

            target.bindAndClear(30, 40, 50, 255);
            nvgBeginFrame(vg, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 1);
            c.frame(vg, im);
            std::vector<s32> plain;
            for (s32 i = 0; i < backend(vg)->ncalls; i++)
                plain.push_back(backend(vg)->calls[i].plain);
            EXPECT_EQ(plain, c.plain) << "which program draws each call";
            nvgEndFrame(vg);
            const QImage drawn = target.read();

            target.bindAndClear(30, 40, 50, 255);
            backend(vg)->generalOnly = true;
            nvgBeginFrame(vg, IMAGE_CANVAS_SIZE, IMAGE_CANVAS_SIZE, 1);
            c.frame(vg, im);
            // Guards the comparison itself: if a plain program had drawn part of the reference,
            // equal pixels would prove nothing.
            for (s32 i = 0; i < backend(vg)->ncalls; i++)
                ASSERT_EQ(backend(vg)->calls[i].plain, GENERAL) << "the reference is the general program's";
            nvgEndFrame(vg);
            backend(vg)->generalOnly = false;
            const QImage general = target.read();

            keep_png(drawn, std::string("plain program ") + gl_path_name(path) + " " + c.name);
            ASSERT_EQ(drawn.size(), general.size());
            int differing = 0;
            for (int y = 0; y < IMAGE_CANVAS_SIZE; y++)
                for (int x = 0; x < IMAGE_CANVAS_SIZE; x++)
                    if (pixel(drawn, x, y) != pixel(general, x, y)) {
                        // Reports the position and both colours once, then goes on counting, so a
                        // wholly different frame gives one detailed message instead of thousands.
                        if (differing++ == 0)
                            ADD_FAILURE() << "first differing pixel at " << x << "," << y << ": "
                                          << testing::PrintToString(pixel(drawn, x, y)) << " against "
                                          << testing::PrintToString(pixel(general, x, y));
                    }
            EXPECT_EQ(differing, 0) << "pixels that differ from the general program's";
            EXPECT_NE(pixel(drawn, 40, 40), (Rgba{30, 40, 50, 255})) << "the frame drew something";
        }
        nvgDeleteImage(vg, im.large);
        nvgDeleteImage(vg, im.straight);
        nvgDeleteImage(vg, im.premul);
        nvgDeleteImage(vg, im.flipped);
        nvgDeleteImage(vg, im.alpha);
        gl_delete(path, vg);
    }
}

} // namespace
} // namespace qm::test
