// The renderer's text operations over the recording back end: drawing and measuring runs, the text
// scale, the triangles handed to the back end, atlas uploads and growth, font image tidying, line
// breaking, text boxes and steady frames.

#include "fonttest.h"

#include "qm/core/memory.h"

#include <cmath>
#include <cstring>
#include <string>

namespace qm::test {
namespace {

// ---- runs ----

TEST_F(FontTest, FontMinusOneReturnsAtOnceAndAnUnknownIdDrawsNothing) {
    frame(1.0f, -1);
    EXPECT_EQ(nvgText(m_ctx, 12.5f, 30, "abc", nullptr), 12.5f);
    // The sevens are sentinels: a result of zero further down has to be written by the call, since
    // it cannot be the value the array or variable began with.
    f32 bounds[4] = {7, 7, 7, 7};
    EXPECT_EQ(nvgTextBounds(m_ctx, 5, 5, "abc", nullptr, bounds), 0.0f);
    NVGtextRow rows[2];
    EXPECT_EQ(nvgTextBreakLines(m_ctx, "abc def", nullptr, 10, rows, 2), 0);
    f32 box[4] = {7, 7, 7, 7};
    nvgTextBoxBounds(m_ctx, 5, 5, 100, "abc", nullptr, box);
    EXPECT_EQ(std::vector<f32>(box, box + 4), std::vector<f32>(4, 0.0f));
    f32 asc = 7, desc = 7, lineh = 7;
    nvgTextMetrics(m_ctx, &asc, &desc, &lineh);
    // One sum checks all three metrics: untouched they would add up to 21.
    EXPECT_EQ(asc + desc + lineh, 0.0f);
    nvgTextBox(m_ctx, 0, 0, 100, "abc", nullptr);
    EXPECT_EQ(m_recorder.callCount(), 0u);

    // Font 7 is an id with no font behind it. The operations give the same neutral results as for
    // -1: the pen stays at the x passed in, widths and row counts are 0, and neither a draw call
    // nor a texture update reaches the recorder.
    nvgFontFaceId(m_ctx, 7);
    EXPECT_EQ(nvgText(m_ctx, 3, 30, "abc", nullptr), 3.0f);
    EXPECT_EQ(nvgTextBounds(m_ctx, 5, 5, "abc", nullptr, bounds), 0.0f);
    EXPECT_EQ(nvgTextBreakLines(m_ctx, "abc def", nullptr, 10, rows, 2), 0);
    nvgTextBox(m_ctx, 0, 0, 100, "abc def", nullptr);
    EXPECT_EQ(m_recorder.callCount(), 0u);
    EXPECT_EQ(m_recorder.textureUpdates, 0);
}

TEST_F(FontTest, EndNullRunsToTheNulAndEndAtTheTextDrawsNothing) {
    frame();
    // The literal holds a NUL after three characters, so a null end must stop there and match the
    // explicit end text + 3. Each glyph is two triangles, or 6 vertices, which makes 18 for "Run";
    // reading on into "hidden" would give more.
    const char* text = "Run\0hidden";
    const f32 toNul = nvgText(m_ctx, 10, 20, text, nullptr);
    const std::vector<NVGvertex> nulVerts = textVertices();
    m_recorder.clearCalls();
    const f32 explicitEnd = nvgText(m_ctx, 10, 20, text, text + 3);
    EXPECT_EQ(toNul, explicitEnd);
    EXPECT_EQ(nulVerts.size(), 18u);
    EXPECT_EQ(textVertices().size(), 18u);
    m_recorder.clearCalls();
    // With end equal to start the run is empty: the pen comes back where it was and nothing is
    // submitted. The bounds call below also shows that a null bounds pointer is accepted.
    EXPECT_EQ(nvgText(m_ctx, 10, 20, text, text), 10.0f);
    EXPECT_EQ(m_recorder.callCount(), 0u);
    EXPECT_EQ(nvgTextBounds(m_ctx, 10, 20, text, text, nullptr), 0.0f);
}

TEST_F(FontTest, AtRatioTwoGlyphsRasteriseAtTwiceTheSizeAndResultsAreDividedBack) {
    // 24 px at ratio 1 and 12 px at ratio 2 both rasterise at 24 px. The position is doubled here
    // too (20, 40 against 10, 20), so the width and all four bounds must come out at exactly twice
    // those of the second frame.
    frame(1.0f, 0, 24.0f);
    f32 big[4];
    const f32 bigWidth = nvgTextBounds(m_ctx, 20, 40, "Ratio test", nullptr, big);
    frame(2.0f, 0, 12.0f);
    f32 b[4];
    const f32 width = nvgTextBounds(m_ctx, 10, 20, "Ratio test", nullptr, b);
    EXPECT_FLOAT_EQ(width, bigWidth / 2);
    for (int i = 0; i < 4; i++)
        EXPECT_FLOAT_EQ(b[i], big[i] / 2) << i;
    nvgText(m_ctx, 10, 20, "R", nullptr);
    fontstash_font_t* sans = font(0);
    bool found = false;
    for (s32 i = 0; i < sans->nglyphs; i++) {
        // Glyph sizes are kept in tenths of a pixel: 12 px × ratio 2 × 10 = 240. The first frame
        // asked for the same size, so no entry of another size may exist.
        EXPECT_EQ(sans->glyphs[i].size, 240);
        // Measuring alone can leave a glyph without a place in the atlas, so x0 >= 0 picks out an
        // entry that was really rasterised for the draw.
        found |= sans->glyphs[i].codepoint == 'R' && sans->glyphs[i].x0 >= 0;
    }
    EXPECT_TRUE(found);
    // The quad's corners are in logical pixels: half the rasterised size.
    const std::vector<NVGvertex> v = textVertices();
    ASSERT_EQ(v.size(), 6u);
    const fontstash_glyph_t* r =
        fontstash_get_glyph(stash(), sans, 'R', 240, 0, FONTSTASH_GLYPH_BITMAP_REQUIRED);
    // Vertices 0 and 1 are opposite corners, so their difference gives both the width and the
    // height. The quad leaves out one pixel of the glyph's box on each side: a box 20 px wide
    // gives 18 rasterised pixels, which are 9 logical ones at ratio 2.
    EXPECT_FLOAT_EQ(v[1].x - v[0].x, f32(r->x1 - r->x0 - 2) / 2);
    EXPECT_FLOAT_EQ(v[1].y - v[0].y, f32(r->y1 - r->y0 - 2) / 2);
}

TEST_F(FontTest, ATransformScaleOfEightRasterisesAtFourTimesAndMagnifies) {
    frame(1.0f, 0, 12.0f);
    f32* xform = nvg_state(m_ctx)->xform;
    // Elements 0 and 3 are the x and y scale factors of the transform. They are written straight
    // into the state, and the text scale is worked out from them when the run is drawn.
    xform[0] = 8;
    xform[3] = 8;
    nvgText(m_ctx, 1, 2, "M", nullptr);
    fontstash_font_t* sans = font(0);
    ASSERT_EQ(sans->nglyphs, 1);
    // The font scale stops at 4 although the transform asks for 8: 12 px × 4 × 10 = 480 tenths.
    // The missing factor of two is made up by the quad's size, checked below.
    EXPECT_EQ(sans->glyphs[0].size, 480);
    const fontstash_glyph_t& m = sans->glyphs[0];
    const std::vector<NVGvertex> v = textVertices();
    ASSERT_EQ(v.size(), 6u);
    // Rasterised at 48 px and drawn at 96: twice the quad.
    EXPECT_FLOAT_EQ(v[1].x - v[0].x, f32(m.x1 - m.x0 - 2) * 2);
    EXPECT_FLOAT_EQ(v[1].y - v[0].y, f32(m.y1 - m.y0 - 2) * 2);
}

TEST_F(FontTest, AMirroredTransformSwapsTheQuadRows) {
    frame();
    nvgText(m_ctx, 10, 50, "g", nullptr);
    const std::vector<NVGvertex> plain = textVertices();
    ASSERT_EQ(plain.size(), 6u);
    m_recorder.clearCalls();
    f32* xform = nvg_state(m_ctx)->xform;
    // Together these two elements map y to 100 - y. The baseline at 50 lands on itself, so the
    // plain and the mirrored glyph can be compared directly.
    xform[3] = -1;
    xform[5] = 100;
    nvgText(m_ctx, 10, 50, "g", nullptr);
    const std::vector<NVGvertex> mirrored = textVertices();
    ASSERT_EQ(mirrored.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
        // The same quad mirrored about y = 50: its rows swapped, so each corner keeps its ink upright.
        EXPECT_FLOAT_EQ(mirrored[i].x, plain[i].x) << i;
        EXPECT_FLOAT_EQ(mirrored[i].u, plain[i].u) << i;
    }
    // Top-left first: the screen top row of the mirrored quad carries the glyph's top texture row.
    EXPECT_FLOAT_EQ(mirrored[0].y, 100 - plain[4].y);
    // Position and texture row change places together: vertex 0 takes both the y and the v that
    // belong to vertex 4 of the plain quad, and the other way round. Plain rows at 44 and 54, say,
    // map to 56 and 46, and after the swap vertex 0 is at 46, still above vertex 4.
    EXPECT_FLOAT_EQ(mirrored[0].v, plain[4].v);
    EXPECT_FLOAT_EQ(mirrored[4].v, plain[0].v);
    EXPECT_LT(mirrored[0].y, mirrored[4].y) << "mirrored rows were not swapped back";
}

TEST_F(FontTest, TrianglesCarryTheFontImageAlphaPulseAndHighlight) {
    frame();
    nvgFillColor(m_ctx, nvgRGBAf(1, 0.5f, 0.25f, 0.8f));
    // The global alpha multiplies the colour's alpha, 0.8 × 0.5 = 0.4, in both the inner and the
    // outer colour. The green channel checked below stays at 0.5, so the colour itself is not
    // premultiplied at this point.
    nvg_state(m_ctx)->alpha = 0.5f;
    nvgPulse(m_ctx, 0.3f);
    nvgHighlight(m_ctx, 1);
    nvgGlobalCompositeBlendFunc(m_ctx, NVG_ONE, NVG_ZERO);
    nvgScissor(m_ctx, 0, 0, 100, 50);
    nvgText(m_ctx, 10, 20, "Hi", nullptr);
    ASSERT_EQ(m_recorder.callCount(), 1u);
    const VgRecordedCall& call = m_recorder.lastCall();
    EXPECT_EQ(call.kind, VgCallKind::Triangles);
    EXPECT_EQ(call.paint.image, m_ctx->fontImages[0]);
    // Without this check the comparison above would also pass if the paint and the slot were both
    // 0, which means no image.
    EXPECT_NE(call.paint.image, 0);
    EXPECT_FLOAT_EQ(call.paint.innerColor.a, 0.4f);
    EXPECT_FLOAT_EQ(call.paint.outerColor.a, 0.4f);
    EXPECT_FLOAT_EQ(call.paint.innerColor.g, 0.5f);
    EXPECT_FLOAT_EQ(call.paint.pulse, 0.3f);
    EXPECT_EQ(call.paint.highlight, 1);
    EXPECT_EQ(call.compositeOperation.srcRGB, NVG_ONE);
    EXPECT_EQ(call.compositeOperation.dstRGB, NVG_ZERO);
    // The scissor is stored as a centre and half extents, so a width of 100 is recorded as 50.
    EXPECT_FLOAT_EQ(call.scissor.extent[0], 50);
    EXPECT_FLOAT_EQ(call.fringe, 1.0f);
    // Two glyphs of 6 vertices make 12, or 4 triangles, and they arrive in a single draw call.
    EXPECT_EQ(call.verts.size(), 12u);
    EXPECT_EQ(m_ctx->drawCallCount, 1);
    EXPECT_EQ(m_ctx->textTriCount, 4);
}

TEST_F(FontTest, EachCallUploadsOneDirtyRectangleFromTheWholeAtlas) {
    frame(1.0f, 0, 20.0f);
    nvgText(m_ctx, 10, 30, "Upload", nullptr);
    const VgRecordedTexture* atlas = m_recorder.texture(m_ctx->fontImages[0]);
    ASSERT_NE(atlas, nullptr);
    ASSERT_EQ(atlas->updates.size(), 1u);
    // The rectangle covers the white square and every glyph packed.
    s32 maxx = 2, maxy = 2;
    const fontstash_font_t* sans = font(0);
    // The updates are recorded as x, y, width and height. As the rectangle starts at the origin,
    // its width and height equal the largest x1 and y1 of the packed glyphs.
    for (s32 i = 0; i < sans->nglyphs; i++) {
        maxx = std::max(maxx, s32(sans->glyphs[i].x1));
        maxy = std::max(maxy, s32(sans->glyphs[i].y1));
    }
    EXPECT_EQ(atlas->updates[0], (std::array<s32, 4>{0, 0, maxx, maxy}));
    // Comparing the whole 512 × 512 image, not just the rectangle, shows that no changed pixel was
    // left out of the upload.
    EXPECT_EQ(atlas->pixels, std::vector<u8>(stash()->texData, stash()->texData + 512 * 512));
    // The next call uploads only its new glyph.
    nvgText(m_ctx, 10, 60, "Uploadz", nullptr);
    ASSERT_EQ(atlas->updates.size(), 2u);
    const fontstash_glyph_t* z =
        fontstash_get_glyph(stash(), font(0), 'z', 200, 0, FONTSTASH_GLYPH_BITMAP_REQUIRED);
    // "Upload" is cached from the first call, so z is the one new glyph and the dirty rectangle is
    // exactly its box. The size 200 in the lookup is 20 px in tenths.
    EXPECT_EQ(atlas->updates[1], (std::array<s32, 4>{z->x0, z->y0, z->x1 - z->x0, z->y1 - z->y0}));
    EXPECT_EQ(atlas->pixels, std::vector<u8>(stash()->texData, stash()->texData + 512 * 512));
}

TEST_F(FontTest, TextBelowAFifthOfAPixelDrawsNothingAndKeepsTheAtlas) {
    frame();
    nvgText(m_ctx, 10, 20, "keep", nullptr);
    // The counts are taken after a normal run. A glyph refused for being too small must not be
    // mistaken for a full atlas: that would move on to the next image, create a texture and empty
    // the glyph cache, and each of these is checked below.
    const s32 glyphs = font(0)->nglyphs;
    const s32 creates = m_recorder.textureCreates;
    m_recorder.clearCalls();
    nvgFontSize(m_ctx, 0.1f);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(nvgText(m_ctx, 10, 20, "tiny", nullptr), 10.0f);
    EXPECT_EQ(m_recorder.callCount(), 0u);
    EXPECT_EQ(m_ctx->fontImageIdx, 0);
    EXPECT_EQ(m_recorder.textureCreates, creates);
    EXPECT_EQ(font(0)->nglyphs, glyphs) << "the glyph cache was emptied";
}

// ---- atlas growth ----

// A run of distinct large glyphs: far more than any atlas holds.
std::string big_run() {
    // The run has 26 + 26 + 10 = 62 characters, all different and none blank, so no glyph is
    // served twice from the cache and each one drawn adds exactly one quad.
    std::string text;
    for (char c = 'A'; c <= 'Z'; c++)
        text += c;
    for (char c = 'a'; c <= 'z'; c++)
        text += c;
    for (char c = '0'; c <= '9'; c++)
        text += c;
    return text;
}

std::vector<std::array<s32, 2>> texture_sizes(const VgRecorder& recorder) {
    // The recorder lists the textures still alive, so the result shows deletions as well as the
    // order of creation.
    std::vector<std::array<s32, 2>> sizes;
    for (const VgRecordedTexture& t : recorder.textures())
        sizes.push_back({t.width, t.height});
    return sizes;
}

TEST_F(FontTest, TheAtlasGrowsToFourImagesThenTheRunStops) {
    const std::string text = big_run();
    frame(1.0f, 0, 400.0f);
    // The full width is measured first, as a limit that the shortened run must stay below. Both
    // start at x = 0, so the returned pen position and the width can be compared directly.
    const f32 full = nvgTextBounds(m_ctx, 0, 0, text.c_str(), nullptr, nullptr);
    const f32 end = nvgText(m_ctx, 0, 400, text.c_str(), nullptr);
    // Each growth doubles one side, the width when the image is square and the height when it is
    // wider than tall: 512 × 512, 1024 × 512, 1024 × 1024, 2048 × 1024. That fills the four slots,
    // so index 3 is the end.
    EXPECT_EQ(texture_sizes(m_recorder),
              (std::vector<std::array<s32, 2>>{{512, 512}, {1024, 512}, {1024, 1024}, {2048, 1024}}));
    EXPECT_EQ(m_ctx->fontImageIdx, 3);
    // Stopped at the first glyph that does not fit: the characters before it are drawn.
    const std::vector<NVGvertex> v = textVertices();
    // No character is blank, so quads and characters correspond one to one, and this count is also
    // the byte offset at which the run stopped.
    const size_t drawn = v.size() / 6;
    EXPECT_GT(drawn, 0u);
    EXPECT_LT(drawn, text.size());
    EXPECT_LT(end, full);
    EXPECT_NEAR(end, nvgTextBounds(m_ctx, 0, 0, text.c_str(), text.c_str() + drawn, nullptr), 0.01f);
    // Every submission was uploaded before it was handed over, to the image it names.
    for (size_t i = 0; i < m_recorder.callCount(); i++) {
        // A run that crosses a growth is submitted in parts, each naming the image that was
        // current when its glyphs were packed, so the texture is looked up per call.
        const VgRecordedTexture* t = m_recorder.texture(m_recorder.call(i).paint.image);
        ASSERT_NE(t, nullptr);
        EXPECT_FALSE(t->updates.empty());
    }

    // The next frame starts with the last atlas in slot 0; the smaller ones are deleted.
    nvgEndFrame(m_ctx);
    const s32 last = m_recorder.textures().back().id;
    EXPECT_EQ(m_ctx->fontImageIdx, 0);
    EXPECT_EQ(m_ctx->fontImages[0], last);
    EXPECT_EQ(m_ctx->fontImages[1], 0);
    EXPECT_EQ(texture_sizes(m_recorder), (std::vector<std::array<s32, 2>>{{2048, 1024}}));
    EXPECT_EQ(m_recorder.textureDeletes, 3);
    // Its glyphs serve the next frame.
    m_recorder.clearCalls();
    frame(1.0f, 0, 400.0f);
    // The last character drawn was packed into the final atlas, whereas earlier ones may sit in
    // images that are now deleted. It must therefore be drawn from the surviving image without a
    // fifth texture being created.
    nvgText(m_ctx, 0, 400, text.c_str() + drawn - 1, text.c_str() + drawn);
    EXPECT_EQ(m_recorder.lastCall().paint.image, last);
    EXPECT_EQ(m_recorder.textureCreates, 4);
}

TEST_F(FontTest, AKeptImageAsLargeAsTheCurrentOneServesTheNextGrowth) {
    const std::string text = big_run();
    // Frame 1: up to 2048 × 1024. Frame 2: from there to 2048 × 2048, three times.
    for (int f = 0; f < 2; f++) {
        frame(1.0f, 0, 400.0f);
        nvgText(m_ctx, 0, 400, text.c_str(), nullptr);
        nvgEndFrame(m_ctx);
    }
    // The 2048 × 1024 atlas is gone; the frame's last atlas and one as large are kept.
    for (const VgRecordedTexture& t : m_recorder.textures())
        EXPECT_EQ((std::array<s32, 2>{t.width, t.height}), (std::array<s32, 2>{2048, 2048}));
    ASSERT_GE(m_recorder.textures().size(), 2u);
    EXPECT_NE(m_ctx->fontImages[0], 0);
    // Slot 0 holds the atlas the frame ended with, and slot 1 holds the spare of the same size
    // that the next growth should take.
    const s32 kept = m_ctx->fontImages[1];
    ASSERT_NE(kept, 0);
    // Ids count up from 1, so this is also the highest id given out so far. With 7 textures
    // created, for example, any slot holding id 8 or more was filled by a new texture.
    const s32 creates = m_recorder.textureCreates;
    m_recorder.clearCalls();
    frame(1.0f, 0, 400.0f);
    nvgText(m_ctx, 0, 400, text.c_str(), nullptr);
    ASSERT_GE(m_ctx->fontImageIdx, 1);
    EXPECT_EQ(m_ctx->fontImages[1], kept);
    // Only slots beyond the kept images got new textures (the recorder's ids count up from 1).
    s32 reused = 0;
    for (s32 slot = 1; slot <= m_ctx->fontImageIdx; slot++)
        reused += m_ctx->fontImages[slot] <= creates;
    EXPECT_GE(reused, 1);
    // Each step of the index is one growth, served either by a kept image or by a new texture.
    // Ending at index 3 with one image reused therefore allows exactly two creations.
    EXPECT_EQ(m_recorder.textureCreates - creates, m_ctx->fontImageIdx - reused)
        << "a new texture where a kept one would do";
    nvgEndFrame(m_ctx);
    // Nothing leaked: every live texture is in a slot.
    for (const VgRecordedTexture& t : m_recorder.textures())
        EXPECT_TRUE(std::find(m_ctx->fontImages, m_ctx->fontImages + 4, t.id) != m_ctx->fontImages + 4)
            << t.id;
}

TEST_F(FontTest, TwoContextsDrawTextSideBySide) {
    VgRecorder otherRecorder;
    NVGparams params = otherRecorder.params(1);
    NVGcontext* other = nvgCreateInternal(&params);
    ASSERT_NE(other, nullptr);
    // The final 0 leaves ownership of the font data with the fixture, so deleting this context
    // does not free bytes that m_ctx still uses.
    ASSERT_EQ(nvgCreateFontMem(other, "sans", m_sansData.data(), s32(m_sansData.size()), 0), 0);
    nvgBeginFrame(other, 100, 100, 1);
    nvgText(other, 0, 20, "two", nullptr);
    nvgEndFrame(other);
    // The other context is destroyed before m_ctx draws. If the two shared any font or atlas
    // state, the run below would lose its glyphs or its single upload.
    nvgDeleteInternal(other);
    frame();
    nvgText(m_ctx, 0, 20, "one", nullptr);
    EXPECT_EQ(textVertices().size(), 18u);
    EXPECT_EQ(m_recorder.texture(m_ctx->fontImages[0])->updates.size(), 1u);
}

// ---- line breaking ----

struct Row {
    std::string text; // start .. end
    size_t next;      // byte offset of next
};

// Widths from measured advances: the row's text measured alone.
void expect_rows(FontTest& test, NVGcontext* ctx, const std::string& text, f32 width, s32 maxRows,
                 const std::vector<Row>& expected) {
    // The buffer has at least one element, so rows.data() can be dereferenced even for a limit of
    // 0.
    std::vector<NVGtextRow> rows(size_t(std::max(maxRows, 1)));
    const s32 n =
        nvgTextBreakLines(ctx, text.c_str(), text.c_str() + text.size(), width, rows.data(), maxRows);
    // A failed ASSERT returns from this helper alone; the caller carries on with its next case.
    ASSERT_EQ(n, s32(expected.size())) << "\"" << text << "\" in " << width;
    for (s32 i = 0; i < n; i++) {
        const NVGtextRow& row = rows[size_t(i)];
        const Row& want = expected[size_t(i)];
        EXPECT_EQ(std::string(row.start, row.end), want.text) << "row " << i << " of \"" << text << "\"";
        // next is where a following call would resume, past the newline or the skipped spaces, so
        // it can lie beyond end. For "ab\r\ncd" the first row ends at byte 2 and its next is 4.
        EXPECT_EQ(size_t(row.next - text.c_str()), want.next) << "row " << i << " of \"" << text << "\"";
        f32 b[4];
        const f32 measured = nvgTextBounds(ctx, 0, 0, row.start, row.end, b);
        EXPECT_NEAR(row.width, measured, 0.02f) << "row " << i << " of \"" << text << "\"";
        // An empty row has no ink, so there are no extents to compare with the measured bounds.
        if (row.end > row.start) {
            EXPECT_NEAR(row.minx, b[0], 0.02f) << "row " << i << " of \"" << text << "\"";
            EXPECT_NEAR(row.maxx, b[2], 0.02f) << "row " << i << " of \"" << text << "\"";
        }
        if (!want.text.empty()) {
            EXPECT_LE(row.width, width) << "row " << i << " of \"" << text << "\"";
        }
    }
    (void)test;
}

TEST_F(FontTest, BreakLinesTable) {
    frame(1.0f, 0, 16.0f);
    // Break widths are measured with the font in use instead of being written as numbers. The
    // lambda depends on the current font and size, so frame() has to come before the table is
    // built.
    const auto w = [&](const char* s) { return nvgTextBounds(m_ctx, 0, 0, s, nullptr, nullptr); };
    const f32 wide = 1000;
    struct Case {
        const char* what;
        std::string text;
        f32 width;
        s32 maxRows;
        std::vector<Row> rows;
    };
    // Offsets count bytes, not characters: U+0085 and U+00A0 take two bytes in UTF-8 and the CJK
    // characters three, hence next values such as 4 and 6. The literals are split after the escape
    // because a hex escape takes in every hex digit that follows, and "cd" would become part of
    // it. The extra 0.5 or 1 on a width lets the intended text fit without room for another
    // character. In the row limit case the rest, "cc dd", is left for a later call starting at
    // byte 6.
    const std::vector<Case> cases = {
        {"one row", "hello world", wide, 4, {{"hello world", 11}}},
        {"CR LF is one newline", "ab\r\ncd", wide, 4, {{"ab", 4}, {"cd", 6}}},
        {"LF CR is one newline", "ab\n\rcd", wide, 4, {{"ab", 4}, {"cd", 6}}},
        {"two CR LF pairs are two newlines", "ab\r\n\r\ncd", wide, 4, {{"ab", 4}, {"", 6}, {"cd", 8}}},
        {"LF LF", "ab\n\ncd", wide, 4, {{"ab", 3}, {"", 4}, {"cd", 6}}},
        {"LF CR then LF", "ab\n\r\ncd", wide, 4, {{"ab", 4}, {"", 5}, {"cd", 7}}},
        {"133 is a newline",
         "ab\xC2\x85"
         "cd",
         wide,
         4,
         {{"ab", 4}, {"cd", 6}}},
        {"160 is a space",
         "ab\xC2\xA0"
         "cd",
         w("ab"),
         4,
         {{"ab", 4}, {"cd", 6}}},
        {"leading spaces skipped", "   abc", wide, 4, {{"abc", 6}}},
        {"spaces after a newline skipped", "ab\n   cd", wide, 4, {{"ab", 3}, {"cd", 8}}},
        {"breaks at the last space that fits", "aa bb cc", w("aa bb") + 1, 4, {{"aa bb", 6}, {"cc", 8}}},
        {"an over-long word breaks inside", "abcdefgh", w("abcd") + 0.5f, 4, {{"abcd", 4}, {"efgh", 8}}},
        {"a word after a long one",
         "abcdefgh ij",
         w("abcd") + 0.5f,
         4,
         {{"abcd", 4}, {"efgh", 9}, {"ij", 11}}},
        {"CJK breaks between any two",
         "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE5\x9B\x9B",
         w("\xE4\xB8\x80\xE4\xBA\x8C") + 0.5f,
         4,
         {{"\xE4\xB8\x80\xE4\xBA\x8C", 6}, {"\xE4\xB8\x89\xE5\x9B\x9B", 12}}},
        {"the row limit holds", "aa bb cc dd", w("aa") + 1, 2, {{"aa", 3}, {"bb", 6}}},
        {"trailing spaces are not in the row", "ab   ", wide, 4, {{"ab", 5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_rows(*this, m_ctx, c.text, c.width, c.maxRows, c.rows);
    }
    NVGtextRow row;
    // A limit of zero rows and an empty text both give 0, even though the row pointer is valid.
    EXPECT_EQ(nvgTextBreakLines(m_ctx, "abc", nullptr, 100, &row, 0), 0);
    EXPECT_EQ(nvgTextBreakLines(m_ctx, "", nullptr, 100, &row, 1), 0);
}

TEST_F(FontTest, BreakLinesWorksInTheCallersUnitsAtAnyRatio) {
    const std::string text = "wrap these words";
    std::vector<NVGtextRow> one(4), two(4);
    frame(1.0f, 0, 16.0f);
    // The width has room for "wrap these" and one pixel more, so "words" must go to a second row
    // at both ratios.
    const f32 width = nvgTextBounds(m_ctx, 0, 0, "wrap these", nullptr, nullptr) + 1;
    const s32 n1 = nvgTextBreakLines(m_ctx, text.c_str(), nullptr, width, one.data(), 4);
    frame(2.0f, 0, 16.0f);
    const s32 n2 = nvgTextBreakLines(m_ctx, text.c_str(), nullptr, width, two.data(), 4);
    ASSERT_EQ(n1, 2);
    ASSERT_EQ(n2, 2);
    for (s32 i = 0; i < 2; i++) {
        // The rows point into the caller's text, and both calls read the same buffer, so equal
        // pointers mean equal break positions.
        EXPECT_EQ(one[size_t(i)].end, two[size_t(i)].end);
        // The tolerance allows for advances taken from glyphs at 32 px in one frame and at 16 px
        // in the other.
        EXPECT_NEAR(one[size_t(i)].width, two[size_t(i)].width, 1.0f);
    }
}

// ---- text boxes ----

TEST_F(FontTest, TextBoxAlignsRowsLeftBeforeCentreBeforeRightAndRestoresTheAlign) {
    frame(1.0f, 0, 16.0f);
    const f32 rowWidth = nvgTextBounds(m_ctx, 0, 0, "short", nullptr, nullptr);
    struct Case {
        s32 align;
        f32 dx; // of the row within a 200-wide box
        bool draws;
    };
    // When several horizontal flags are set, left wins over centre and centre over right. For a
    // row 40 wide the offsets in the 200-wide box are 0, 100 - 20 = 80 and 200 - 40 = 160. With no
    // horizontal flag the box draws nothing.
    const Case cases[] = {
        {NVG_ALIGN_LEFT | NVG_ALIGN_CENTER | NVG_ALIGN_RIGHT | NVG_ALIGN_TOP, 0, true},
        {NVG_ALIGN_CENTER | NVG_ALIGN_RIGHT | NVG_ALIGN_TOP, 100 - rowWidth * 0.5f, true},
        {NVG_ALIGN_RIGHT | NVG_ALIGN_TOP, 200 - rowWidth, true},
        {NVG_ALIGN_TOP, 0, false},
    };
    m_recorder.clearCalls();
    nvgTextAlign(m_ctx, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
    // This run, drawn at the box's own origin, is the reference from which each case's offset is
    // measured.
    nvgText(m_ctx, 50, 10, "short", nullptr);
    const std::vector<NVGvertex> left = textVertices();
    for (const Case& c : cases) {
        m_recorder.clearCalls();
        nvgTextAlign(m_ctx, c.align);
        nvgTextBox(m_ctx, 50, 10, 200, "short", nullptr);
        // Rows are placed by working with a different alignment while the box is drawn, so the
        // caller's flags have to be put back, even when nothing was drawn.
        EXPECT_EQ(nvg_state(m_ctx)->textAlign, c.align);
        const std::vector<NVGvertex> v = textVertices();
        if (!c.draws) {
            EXPECT_TRUE(v.empty()) << "drew without a horizontal align";
            continue;
        }
        ASSERT_EQ(v.size(), left.size()) << c.align;
        EXPECT_NEAR(v[0].x, left[0].x + c.dx, 1.0f) << c.align;
        EXPECT_FLOAT_EQ(v[0].y, left[0].y) << c.align;
    }
}

TEST_F(FontTest, TextBoxRowsAreOneLineApartAndACrLfBetweenBatchesAddsNoLine) {
    frame(1.0f, 0, 16.0f);
    f32 lineh = 0;
    nvgTextMetrics(m_ctx, nullptr, nullptr, &lineh);
    // Two rows per batch: the CR LF ends the second row of the first batch.
    nvgTextBox(m_ctx, 0, 100, 500, "a\na\r\na", nullptr);
    ASSERT_EQ(m_recorder.callCount(), 3u);
    for (size_t i = 0; i < 3; i++) {
        const f32 top = m_recorder.call(i).verts[0].y;
        // All rows hold the same letter, so the distance between their quads' tops is the distance
        // between the rows. If the LF were taken as a newline of its own at the start of the
        // second batch, the last row would sit at 3 × lineh instead of 2 × lineh.
        EXPECT_NEAR(top - m_recorder.call(0).verts[0].y, f32(i) * lineh, 1.0f) << "row " << i;
    }
}

TEST_F(FontTest, TextBoxBoundsCoverTheInk) {
    const std::string text = "The quick brown fox jumps over the lazy dog, twice: the quick brown fox.";
    for (s32 align : {NVG_ALIGN_LEFT | NVG_ALIGN_TOP, NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE,
                      NVG_ALIGN_RIGHT | NVG_ALIGN_BASELINE, NVG_ALIGN_LEFT | NVG_ALIGN_BOTTOM}) {
        m_recorder.clearCalls();
        frame(1.0f, 0, 14.0f, align);
        f32 b[4];
        // Bounds and drawing get the same arguments, so both must break the text into the same
        // rows and place them alike under each alignment.
        nvgTextBoxBounds(m_ctx, 30, 40, 150, text.c_str(), nullptr, b);
        nvgTextBox(m_ctx, 30, 40, 150, text.c_str(), nullptr);
        const std::vector<NVGvertex> v = textVertices();
        ASSERT_FALSE(v.empty());
        for (const NVGvertex& p : v) {
            // Quads carry one pixel of empty padding on each side.
            EXPECT_GE(p.x, b[0] - 1) << align;
            EXPECT_LE(p.x, b[2] + 1) << align;
            EXPECT_GE(p.y, b[1] - 1) << align;
            EXPECT_LE(p.y, b[3] + 1) << align;
        }
        // At 14 px, a height above 42 shows that the text really wrapped; a single row would make
        // the checks above far weaker.
        EXPECT_GT(b[3] - b[1], 3 * 14.0f) << "several rows";
        EXPECT_LE(b[2] - b[0], 152.0f);
    }
}

TEST_F(FontTest, LongTextInABoxAllocatesNothing) {
    std::string text;
    for (int i = 0; i < 400; i++)
        text += "word" + std::to_string(i % 10) + " ";
    frame(1.0f, 0, 12.0f);
    // The first pass loads the glyphs and lets the buffers reach their size. The counter is read
    // after it, and the text string is complete by then, so any increase comes from the two calls
    // that follow.
    nvgTextBox(m_ctx, 0, 0, 300, text.c_str(), nullptr);
    const u64 allocs = memory_stat(MEMSTAT_Allocs);
    nvgTextBox(m_ctx, 0, 0, 300, text.c_str(), nullptr);
    f32 b[4];
    // The bounds were not part of the warm-up, so this call must manage without allocating even
    // the first time it runs.
    nvgTextBoxBounds(m_ctx, 0, 0, 300, text.c_str(), nullptr, b);
    EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs);
}

TEST_F(FontTest, SteadyTextFramesAllocateNothingAndLoadNoGlyph) {
    const auto draw = [&] {
        m_recorder.clearCalls();
        frame(1.0f, 0, 12.0f);
        for (int i = 0; i < 20; i++) {
            // Alternating between the two fonts makes every run switch fonts, so both glyph caches
            // are exercised within one frame.
            nvgFontFaceId(m_ctx, i % 2);
            nvgText(m_ctx, 10, f32(20 + i * 14), "camera label 0123", nullptr);
            f32 b[4];
            nvgTextBounds(m_ctx, 10, 20, "width", nullptr, b);
        }
        nvgTextBox(m_ctx, 300, 20, 100, "a box of several words", nullptr);
        nvgEndFrame(m_ctx);
    };
    // The first frame loads the glyphs and the second runs with them in place. The counts are
    // taken after that, so the third frame is compared with a settled state.
    draw();
    draw();
    const u64 allocs = memory_stat(MEMSTAT_Allocs);
    const s32 sans = font(0)->nglyphs, mono = font(1)->nglyphs;
    const s32 updates = m_recorder.textureUpdates;
    draw();
    EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs);
    EXPECT_EQ(font(0)->nglyphs, sans);
    EXPECT_EQ(font(1)->nglyphs, mono);
    // An unchanged update count means that no glyph bitmap was sent to the atlas again, which an
    // unchanged glyph count alone would not show.
    EXPECT_EQ(m_recorder.textureUpdates, updates);
}

} // namespace
} // namespace qm::test
