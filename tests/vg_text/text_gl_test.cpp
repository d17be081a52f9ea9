// Text drawn through the OpenGL back end on every path of the run, at device pixel ratios 1 and 2:
// ink inside the measured bounds, pixels equal to the glyph atlas (luminance atlas on the OpenGL 2
// path, red atlas on the OpenGL 3 path), and renderer contexts of both paths side by side. Every
// read-back is kept as a PNG file for review.

#include "vgharness/glharness.h"

#include "qm/vg/fontstash.h"
#include "qm/vg/gl/vggl.h"
#include "qm/vg/vgcontext.h"
#include "support/core_fixture.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// A file that can't be opened gives an empty vector rather than an error; SetUp turns that into a
// failure by asserting that both fonts have bytes.
std::vector<u8> read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Each test starts with context A current and the bytes of two fonts loaded. The renderers read
// their fonts from these vectors, so a test deletes its renderers before the fixture goes away.
class VgTextGlTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        GlHarness& harness = GlHarness::instance();
        // A failed assertion here ends SetUp and googletest skips the test body, so the tests can
        // take a working context and at least one path for granted.
        ASSERT_TRUE(harness.ok()) << harness.error();
        ASSERT_TRUE(harness.makeCurrentA());
        ASSERT_FALSE(harness.paths().empty()) << "this run draws with no path";
        m_sans = read_file(QM_DEJAVU_SANS);
        m_mono = read_file(QM_DEJAVU_SANS_MONO);
        ASSERT_FALSE(m_sans.empty());
        ASSERT_FALSE(m_mono.empty());
    }
    void TearDown() override {
        // A test may have left another context current or none, and gl_error reads the current
        // one. Reading the error also clears it, so it can't be blamed on the next test.
        GlHarness::instance().makeCurrentA();
        EXPECT_EQ(gl_error(), 0u) << "a GL error was left";
        CoreTest::TearDown();
    }
    // A renderer of the path with "sans" (0) and "mono" (1), or null.
    NVGcontext* create(GlPath path) {
        NVGcontext* vg = gl_create(path, NVG_ANTIALIAS | NVG_SCISSORING);
        if (!vg) return nullptr;
        // Handles count up from 0 in order of creation, so "sans" must come first: the bounds test
        // selects faces by number, and the others draw with the default face, 0. The last
        // argument, 0, leaves the bytes owned by the fixture.
        EXPECT_EQ(nvgCreateFontMem(vg, "sans", m_sans.data(), s32(m_sans.size()), 0), 0);
        EXPECT_EQ(nvgCreateFontMem(vg, "mono", m_mono.data(), s32(m_mono.size()), 0), 1);
        return vg;
    }
    std::vector<u8> m_sans, m_mono;
};

// The starting box is inside out, so the first inked pixel sets all four edges: a lone pixel at
// (5, 7) gives 5, 7, 5, 7.
struct Ink {
    int minx = 1 << 30, miny = 1 << 30, maxx = -1, maxy = -1; // inclusive; maxx −1 when there is none
};

// The box of the pixels with any red within the rows y0..y1 (inclusive).
Ink ink_box(const QImage& image, int y0, int y1) {
    Ink ink;
    // The band is clamped to the image, so callers may pass rows beyond the top or bottom edge.
    for (int y = std::max(0, y0); y <= std::min(image.height() - 1, y1); y++) {
        for (int x = 0; x < image.width(); x++) {
            // The targets are cleared to black, so even the faintest antialiased edge, a red of 1,
            // counts as ink.
            if (pixel(image, x, y)[0] == 0) continue;
            ink.minx = std::min(ink.minx, x);
            ink.maxx = std::max(ink.maxx, x);
            ink.miny = std::min(ink.miny, y);
            ink.maxy = std::max(ink.maxy, y);
        }
    }
    return ink;
}

std::string align_name(s32 align) {
    std::string name;
    // The bits are tested in order and the last name is the fallback, so an alignment with no
    // vertical bit set also reads as baseline.
    name += align & NVG_ALIGN_LEFT ? "left" : align & NVG_ALIGN_CENTER ? "centre" : "right";
    name += align & NVG_ALIGN_TOP      ? " top"
            : align & NVG_ALIGN_MIDDLE ? " middle"
            : align & NVG_ALIGN_BOTTOM ? " bottom"
                                       : " baseline";
    return name;
}

TEST_F(VgTextGlTest, WhiteTextKeepsItsInkInsideItsBounds) {
    const char* strings[] = {"Camera 17 ready", "Wg Qy jp", "0123456789 \xE2\x98\x85"};
    // Four pairs instead of all twelve: each horizontal and each vertical alignment still occurs
    // at least once.
    const s32 aligns[] = {NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE, NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE,
                          NVG_ALIGN_RIGHT | NVG_ALIGN_TOP, NVG_ALIGN_LEFT | NVG_ALIGN_BOTTOM};
    constexpr int W = 320, H = 150;
    const f32 rows[] = {30, 75, 120};
    for (GlPath path : GlHarness::instance().paths()) {
        SCOPED_TRACE(gl_path_name(path));
        NVGcontext* vg = create(path);
        ASSERT_NE(vg, nullptr);
        for (int ratio : {1, 2}) {
            // W and H are logical units; the target holds device pixels, 640 by 300 at ratio 2.
            GlTarget target(W * ratio, H * ratio);
            ASSERT_TRUE(target.valid());
            for (f32 size : {12.0f, 16.8f, 32.0f}) {
                for (s32 align : aligns) {
                    // The text names both the trace and the PNG, so every combination keeps its
                    // own picture. std::to_string prints six decimals, which turns 16.8f into
                    // "16.799999".
                    const std::string what = std::string(gl_path_name(path)) + " ratio " +
                                             std::to_string(ratio) + " size " + std::to_string(size) + " " +
                                             align_name(align);
                    SCOPED_TRACE(what);
                    target.bindAndClear(0, 0, 0, 255);
                    nvgBeginFrame(vg, W, H, f32(ratio));
                    nvgFillColor(vg, nvgRGBf(1, 1, 1));
                    nvgFontSize(vg, size);
                    nvgTextAlign(vg, align);
                    // Left, top, right and bottom of each string in logical units; they are
                    // multiplied by the ratio before being compared with pixels.
                    f32 bounds[3][4];
                    for (int r = 0; r < 3; r++) {
                        // The face is chosen before measuring, so that nvgTextBounds and nvgText
                        // work from the same state. The third string uses "mono".
                        nvgFontFaceId(vg, r == 2 ? 1 : 0);
                        nvgTextBounds(vg, 160, rows[r], strings[r], nullptr, bounds[r]);
                        nvgText(vg, 160, rows[r], strings[r], nullptr);
                    }
                    // The queued text reaches OpenGL here, so the read-back has to come after it.
                    nvgEndFrame(vg);
                    const QImage read = target.read();
                    keep_png(read, "text " + what);
                    for (int r = 0; r < 3; r++) {
                        // The searched band is wider than the allowance, so that stray ink is seen
                        // and not cropped away. With a top of 20.3 at ratio 2, floor(40.6) is 40:
                        // the search starts at row 37, while ink may start no higher than row 39.
                        const f32* b = bounds[r];
                        // The rows are far enough apart that each line's band holds its own ink only.
                        const Ink ink = ink_box(read, int(std::floor(b[1] * ratio)) - 3,
                                                int(std::ceil(b[3] * ratio)) + 2);
                        ASSERT_GE(ink.maxx, 0) << "no ink for \"" << strings[r] << "\"";
                        EXPECT_GE(ink.minx, std::floor(b[0] * ratio) - 1) << strings[r];
                        // The box is inclusive, so 1 is added to get the outer edge that the
                        // measured right side describes. One pixel of leeway is left on every
                        // side.
                        EXPECT_LE(ink.maxx + 1, std::ceil(b[2] * ratio) + 1) << strings[r];
                        EXPECT_GE(ink.miny, std::floor(b[1] * ratio) - 1) << strings[r];
                        EXPECT_LE(ink.maxy + 1, std::ceil(b[3] * ratio) + 1) << strings[r];
                    }
                }
            }
        }
        gl_delete(path, vg);
    }
}

// The picture the atlas gives: every quad of the run copied texel for texel (at ratio 1 and without
// a transform the quads sit on whole pixels and sample texel centres).
QImage atlas_picture(NVGcontext* vg, f32 x, f32 y, const char* text, int w, int h) {
    QImage expected(w, h, QImage::Format_RGBA8888);
    expected.fill(QColor(0, 0, 0, 255));
    // No size, face or alignment is passed in: the iterator works from the state that the last
    // nvgText left in the font stash. Call this after drawing the text and before changing the
    // font or deleting the renderer.
    fontstash_t* fs = vg->fs;
    fontstash_iter_t iter;
    fontstash_quad_t q;
    fontstash_iter_init(fs, &iter, x, y, text, nullptr, FONTSTASH_GLYPH_BITMAP_REQUIRED);
    while (fontstash_iter_next(fs, &iter, &q)) {
        // Texture coordinates are fractions of the atlas size. Rounding recovers the whole texel
        // where truncation could lose one: 37/512 times 512 must give 37 even if the product falls
        // just short.
        const int sx = int(std::lround(q.s0 * f32(fs->width)));
        const int sy = int(std::lround(q.t0 * f32(fs->height)));
        for (int j = 0; j < int(q.y1 - q.y0); j++) {
            for (int i = 0; i < int(q.x1 - q.x0); i++) {
                const int px = int(q.x0) + i, py = int(q.y0) + j;
                if (px < 0 || py < 0 || px >= w || py >= h) continue;
                const u8 texel = fs->texData[(sy + j) * fs->width + sx + i];
                // Neighbouring quads can overlap at their blank borders, so empty texels are
                // skipped; writing them would erase ink of the glyph before.
                if (texel) expected.setPixelColor(px, py, QColor(texel, texel, texel, 255));
            }
        }
    }
    return expected;
}

TEST_F(VgTextGlTest, LuminanceAndRedAtlasesGiveTheAtlasPixels) {
    constexpr int W = 256, H = 64;
    const char* text = "Atlas 42 \xE2\x98\x86 gyQ";
    std::vector<QImage> reads;
    for (GlPath path : GlHarness::instance().paths()) {
        SCOPED_TRACE(gl_path_name(path));
        NVGcontext* vg = create(path);
        ASSERT_NE(vg, nullptr);
        GlTarget target(W, H);
        target.bindAndClear(0, 0, 0, 255);
        nvgBeginFrame(vg, W, H, 1);
        // White on black makes each colour channel equal to the glyph's coverage, which is what
        // the atlas stores: a texel of 128 should read back as about 128.
        nvgFillColor(vg, nvgRGBf(1, 1, 1));
        nvgFontSize(vg, 20);
        nvgText(vg, 8, 40, text, nullptr);
        nvgEndFrame(vg);
        const QImage read = target.read();
        keep_png(read, std::string("atlas ") + gl_path_name(path));
        // This reads the renderer's own atlas, so it must run before gl_delete.
        const QImage expected = atlas_picture(vg, 8, 40, text, W, H);
        int inked = 0;
        for (int y = 0; y < H; y++) {
            for (int x = 0; x < W; x++) {
                const Rgba got = pixel(read, x, y);
                const QColor want = expected.pixelColor(x, y);
                inked += want.red() > 0;
                // One step of tolerance absorbs rounding in the blend.
                ASSERT_NEAR(got[0], want.red(), 1) << "(" << x << ", " << y << ")";
                ASSERT_NEAR(got[1], want.green(), 1) << "(" << x << ", " << y << ")";
                ASSERT_NEAR(got[2], want.blue(), 1) << "(" << x << ", " << y << ")";
            }
        }
        // Without this, a blank picture compared with a blank atlas would pass.
        EXPECT_GT(inked, 200);
        // Kept for the comparison between paths below, which has nothing to do when the run has a
        // single path.
        reads.push_back(read);
        gl_delete(path, vg);
    }
    // Both paths of a run: the same pixels.
    for (size_t i = 1; i < reads.size(); i++) {
        for (int y = 0; y < H; y++)
            for (int x = 0; x < W; x++)
                for (int c = 0; c < 3; c++)
                    ASSERT_NEAR(pixel(reads[i], x, y)[c], pixel(reads[0], x, y)[c], 1)
                        << "(" << x << ", " << y << ")";
    }
}

TEST_F(VgTextGlTest, DeletingOneRendererLeavesTheOthersTextDrawing) {
    GlHarness& harness = GlHarness::instance();
    const std::vector<GlPath>& paths = harness.paths();
    // A GL2 and a GL3 renderer when the run has both, else two of its one path.
    const GlPath first = paths.front(), second = paths.back();
    constexpr int W = 160, H = 40;
    const auto draw = [&](NVGcontext* vg, const std::string& name) {
        GlTarget target(W, H);
        target.bindAndClear(0, 0, 0, 255);
        nvgBeginFrame(vg, W, H, 1);
        nvgFillColor(vg, nvgRGBf(1, 1, 1));
        nvgFontSize(vg, 18);
        nvgText(vg, 4, 28, "side by side", nullptr);
        nvgEndFrame(vg);
        const QImage read = target.read();
        keep_png(read, name);
        return read;
    };
    // Round 0 deletes b and keeps a, round 1 deletes a and keeps b, so each order of creation and
    // deletion is covered.
    for (int deleteFirst = 0; deleteFirst < 2; deleteFirst++) {
        NVGcontext* a = create(first);
        NVGcontext* b = create(second);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        // Both draw while both are alive.
        draw(deleteFirst ? a : b, "side by side other");
        // The renderer that will survive draws last, which gives the reference picture for the
        // comparison after the deletion.
        const QImage before = draw(deleteFirst ? b : a, "side by side before");
        // Rules out a blank reference, which a blank picture afterwards would match. The sum
        // counts fully red pixels, so 50 means the ink of 50 solid ones.
        ASSERT_GT(channel_sum(before, 0), 50.0);
        if (deleteFirst) {
            gl_delete(first, a);
            // The null pointer is what marks the deleted renderer; the survivor and its path are
            // chosen by it below.
            a = nullptr;
        } else {
            gl_delete(second, b);
            b = nullptr;
        }
        NVGcontext* survivor = a ? a : b;
        const QImage after =
            draw(survivor, std::string("side by side after ") + gl_path_name(a ? first : second));
        // The same renderer draws the same text twice, so the pixels must match exactly, with no
        // tolerance.
        EXPECT_EQ(after, before) << "the surviving renderer's text changed";
        // New glyphs still rasterise and upload.
        nvgBeginFrame(survivor, W, H, 1);
        // The earlier text was drawn at 18, so size 23 needs glyphs the atlas doesn't hold yet.
        // The text starts at x 0, so the returned end position is its width. No pixels are read;
        // an upload that fails in OpenGL shows up in TearDown.
        nvgFontSize(survivor, 23);
        EXPECT_GT(nvgText(survivor, 0, 30, "new", nullptr), 20.0f);
        nvgEndFrame(survivor);
        gl_delete(a ? first : second, survivor);
    }
}

} // namespace
} // namespace qm::test
