// The font stash: fonts and their metrics against fontTools, the glyph cache, advances against the
// hmtx table, the skyline packer, the atlas, quads, alignment and the UTF-8 decoder.

#include "fonttest.h"

#include "qm/core/memory.h"

#include <cmath>
#include <cstring>
#include <set>

namespace qm {
// Skyline nodes compared and printed by the packing table.
inline bool operator==(const fontstash_node_t& a, const fontstash_node_t& b) {
    // Compares all three fields, so two skylines held in vectors are equal only when every node
    // matches in place, height and width.
    return a.x == b.x && a.y == b.y && a.width == b.width;
}

// Both operators sit in qm, the node type's own namespace, so argument-dependent lookup finds them
// when std::vector compares elements and GoogleTest prints a mismatch.
inline std::ostream& operator<<(std::ostream& out, const fontstash_node_t& n) {
    return out << "(" << n.x << ", " << n.y << ", " << n.width << ")";
}

} // namespace qm

namespace qm::test {
namespace {

// TrueType numbers are big-endian. Building the value byte by byte works at any alignment and on
// any host, and widening each byte to u32 first keeps a top byte of 0x80 or more from shifting
// into the sign of an int.
u32 be32(const u8* p) {
    return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | u32(p[3]);
}
u32 be16(const u8* p) {
    return (u32(p[0]) << 8) | u32(p[1]);
}

// A copy of a TrueType file whose glyph `glyph` claims 32767 contours, which FreeType refuses to load.
std::vector<u8> with_broken_glyph(std::vector<u8> data, u32 glyph) {
    // Zero doubles as "not found": the start of the file holds the header, so no table can lie at
    // offset 0.
    u32 glyf = 0, loca = 0, head = 0;
    // The table count is at byte 4 of the file header. The records start at byte 12 and take 16
    // bytes each, with the tag first and the table's file offset at byte 8 of the record.
    const u32 tables = be16(&data[4]);
    for (u32 i = 0; i < tables; i++) {
        const u8* record = &data[12 + 16 * i];
        if (!std::memcmp(record, "glyf", 4)) glyf = be32(record + 8);
        if (!std::memcmp(record, "loca", 4)) loca = be32(record + 8);
        if (!std::memcmp(record, "head", 4)) head = be32(record + 8);
    }
    // An EXPECT rather than an ASSERT, since GoogleTest's fatal checks return nothing and this
    // function has to return a vector.
    EXPECT_TRUE(glyf && loca && head) << "no glyf, loca or head table";
    // Byte 50 of head selects the loca format. Long entries are 4-byte offsets, short ones are
    // 2-byte offsets stored halved. For glyph 36 the entry is at loca + 144 or loca + 72, and the
    // short value is doubled.
    const bool longOffsets = be16(&data[head + 50]) != 0;
    const u32 offset = longOffsets ? be32(&data[loca + 4 * glyph]) : 2 * be16(&data[loca + 2 * glyph]);
    // A glyph's data begins with its signed 16-bit contour count, so these two bytes make it
    // 0x7fff, or 32767. The table directory and the other glyphs keep their bytes, so the font
    // still opens and one glyph alone fails. The vector came in by value, so the caller's font is
    // unchanged.
    data[glyf + offset] = 0x7f;
    data[glyf + offset + 1] = 0xff;
    return data;
}

// ---- fonts ----

TEST_F(FontTest, FontsGetTheirIdsAndFindMatchesNamesExactly) {
    struct Case {
        const char* name;
        s32 id;
    };
    // The lookup is by whole name and case: another case, a prefix, a trailing space, an empty
    // name and a null pointer all give -1.
    const Case cases[] = {{"sans", 0},   {"mono", 1}, {"Sans", -1}, {"san", -1},
                          {"sans ", -1}, {"", -1},    {nullptr, -1}};
    for (const Case& c : cases)
        EXPECT_EQ(nvgFindFont(m_ctx, c.name), c.id) << (c.name ? c.name : "(null)");
}

TEST_F(FontTest, BytesFreeTypeRefusesGiveMinusOneAndOwnedBytesAreFreed) {
    // Counted after the fixture has loaded its two fonts, so the owned buffer below is what can
    // move the number.
    const u64 blocks = memory_stat(MEMSTAT_LiveBlocks);
    // Owned bytes: freed by the stash on refusal (the fixture also checks no block is left).
    u8* owned = static_cast<u8*>(memory_alloc(64, 0, make_tag("tst"), MEMORYFLAG_ZeroFill));
    // The text is exactly 17 characters, copied without a terminator; the zero fill supplies the
    // other 47 bytes.
    std::memcpy(owned, "not a font at all", 17);
    EXPECT_EQ(nvgCreateFontMem(m_ctx, "junk", owned, 64, 1), -1);
    // The count is back at its start only if the refused buffer was freed along with whatever the
    // attempt allocated for itself.
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), blocks);
    // Bytes the caller keeps: refused and left alone.
    std::vector<u8> kept(100, 0x5a);
    // The last argument is 0 here, so the vector remains the owner. Freeing its storage in the
    // stash would end in a double free.
    EXPECT_EQ(nvgCreateFontMem(m_ctx, "junk", kept.data(), s32(kept.size()), 0), -1);
    EXPECT_EQ(kept, std::vector<u8>(100, 0x5a));
    // A truncated font file.
    EXPECT_EQ(nvgCreateFontMem(m_ctx, "cut", m_sansData.data(), 1000, 0), -1);
    // A refused load must not leave its name behind, or a later lookup would return a font that
    // was never opened.
    EXPECT_EQ(nvgFindFont(m_ctx, "junk"), -1);
    // The next good font still gets the next id.
    u8* copy = static_cast<u8*>(memory_alloc(m_monoData.size(), 0, make_tag("tst"), 0));
    // The copy comes from memory_alloc because ownership passes to the stash in the next call. A
    // vector's own storage could not be handed over, since the vector frees it itself.
    std::memcpy(copy, m_monoData.data(), m_monoData.size());
    // The fixture's fonts hold ids 0 and 1, so getting 2 shows that the three refusals above used
    // up no ids.
    EXPECT_EQ(nvgCreateFontMem(m_ctx, "owned mono", copy, s32(m_monoData.size()), 1), 2);
}

TEST_F(FontTest, NamesAreCutTo63Characters) {
    const std::string name(100, 'n');
    EXPECT_EQ(nvgCreateFontMem(m_ctx, name.c_str(), m_sansData.data(), s32(m_sansData.size()), 0), 2);
    EXPECT_EQ(std::strlen(stash()->fonts[2].name), 63u);
    // The stored name is what counts: its 63 characters find the font.
    EXPECT_EQ(nvgFindFont(m_ctx, name.substr(0, 63).c_str()), 2);
    // The name asked for is not cut before the comparison, so the full 100 characters miss the
    // font that was created with them.
    EXPECT_EQ(nvgFindFont(m_ctx, name.c_str()), -1);
}

TEST_F(FontTest, VerticalMetricsAgreeWithTheHheaTable) {
    struct Case {
        const char* path;
        s32 id;
    };
    for (const Case& c : {Case{QM_DEJAVU_SANS, 0}, Case{QM_DEJAVU_SANS_MONO, 1}}) {
        const FontOracle& oracle = font_oracle(c.path);
        ASSERT_TRUE(oracle.ok);
        // FreeType's height is the hhea ascent − descent + line gap.
        const f64 height = oracle.ascent - oracle.descent + oracle.lineGap;
        // At size 100 the expected metrics read as percentages of the font's height.
        frame(1.0f, c.id, 100.0f);
        f32 asc = 0, desc = 0, lineh = 0;
        nvgTextMetrics(m_ctx, &asc, &desc, &lineh);
        // The ascender is height plus descent, which equals the hhea ascent plus the line gap, so
        // any gap counts above the baseline. For DejaVu Sans: (2384 − 483) / 2384 × 100 ≈ 79.74,
        // with a descender of about −20.26. The two are exactly 100 apart, so the line height
        // equals the font size.
        EXPECT_NEAR(asc, (height + oracle.descent) / height * 100.0, 1e-3) << c.path;
        EXPECT_NEAR(desc, oracle.descent / height * 100.0, 1e-3) << c.path;
        EXPECT_NEAR(lineh, ((height + oracle.descent) / height - oracle.descent / height) * 100.0, 1e-3)
            << c.path;
    }
    // DejaVu Sans: 1901 and −483 of a 2384 height.
    const FontOracle& sans = font_oracle(QM_DEJAVU_SANS);
    // Fixed numbers pin the oracle itself, so the test doesn't rest on two readings of the font
    // merely agreeing with each other.
    EXPECT_EQ(sans.ascent, 1901);
    EXPECT_EQ(sans.descent, -483);
    EXPECT_EQ(sans.ascent - sans.descent + sans.lineGap, 2384);
    EXPECT_FLOAT_EQ(font(0)->ascender, 1901.0f / 2384.0f);
    EXPECT_FLOAT_EQ(font(0)->descender, -483.0f / 2384.0f);
    EXPECT_FLOAT_EQ(font(0)->lineh, 1.0f);
}

// ---- glyph cache ----

TEST_F(FontTest, SizesShareGlyphRecordsByTenthsOfAPixel) {
    fontstash_font_t* sans = font(0);
    // Asks by size as a caller would, leaving the conversion to tenths to fontstash_isize, and
    // without requiring pixels, so the atlas plays no part here.
    const auto glyph = [&](f32 size) {
        return fontstash_get_glyph(stash(), sans, 'A', fontstash_isize(size), 0,
                                   FONTSTASH_GLYPH_BITMAP_OPTIONAL);
    };
    fontstash_glyph_t* g125 = glyph(12.5f);
    ASSERT_NE(g125, nullptr);
    // Kept as an index, which still identifies the record should the glyph array move when it
    // grows.
    const s32 index125 = s32(g125 - sans->glyphs);
    // 12.5 and 12.56 both cut to 125 tenths and share a record; 12.6 gives 126 and needs its own.
    EXPECT_EQ(glyph(12.56f) - sans->glyphs, index125);
    fontstash_glyph_t* g126 = glyph(12.6f);
    ASSERT_NE(g126, nullptr);
    EXPECT_NE(g126 - sans->glyphs, index125);
    // Three requests so far, two records.
    EXPECT_EQ(sans->nglyphs, 2);
    // Below 0.2 px there is no glyph at all.
    EXPECT_EQ(glyph(0.19f), nullptr);
    // Size 1 means 0.1 px. It is refused when pixels are required as well as when they are
    // optional; 0.2 px, or 2 tenths, is the first size accepted.
    EXPECT_EQ(fontstash_get_glyph(stash(), sans, 'A', 1, 0, FONTSTASH_GLYPH_BITMAP_REQUIRED), nullptr);
    EXPECT_NE(glyph(0.2f), nullptr);
}

TEST_F(FontTest, ManyCodePointsOfOneFontAreAllFoundAgain) {
    fontstash_font_t* sans = font(0);
    std::vector<u32> codepoints;
    for (u32 c = 0x21; c < 0x7f; c++)
        codepoints.push_back(c);
    for (u32 c = 0xa1; c < 0x250; c++)
        codepoints.push_back(c);
    for (u32 c = 0x400; c < 0x460; c++)
        codepoints.push_back(c);
    // The ranges give 94 + 431 + 96 = 621 distinct code points.
    ASSERT_GT(codepoints.size(), 600u);
    std::vector<s32> first;
    for (u32 c : codepoints) {
        fontstash_glyph_t* g = fontstash_get_glyph(stash(), sans, c, 120, 0, FONTSTASH_GLYPH_BITMAP_OPTIONAL);
        ASSERT_NE(g, nullptr) << c;
        first.push_back(s32(g - sans->glyphs));
    }
    const s32 count = sans->nglyphs;
    // One record for each code point, because records are keyed by the character asked for.
    EXPECT_EQ(count, s32(codepoints.size()));
    for (size_t i = 0; i < codepoints.size(); i++) {
        fontstash_glyph_t* g =
            fontstash_get_glyph(stash(), sans, codepoints[i], 120, 0, FONTSTASH_GLYPH_BITMAP_OPTIONAL);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(g - sans->glyphs, first[i]) << "U+" << std::hex << codepoints[i];
        EXPECT_EQ(g->codepoint, codepoints[i]);
    }
    EXPECT_EQ(sans->nglyphs, count) << "a record was made twice";
    // Every record sits on the chain of its hash slot.
    std::set<s32> chained;
    // Follows each slot's chain through next until −1. The set drops repeats, so its size equals
    // the record count only when every record can be reached from some slot.
    for (s32 slot = 0; slot < FONTSTASH_LUT_SIZE; slot++)
        for (s32 i = sans->lut[slot]; i != -1; i = sans->glyphs[i].next)
            chained.insert(i);
    EXPECT_EQ(s32(chained.size()), count);
}

TEST_F(FontTest, MeasuringNeverRasterisesAndDrawingFillsTheRecordsInPlace) {
    frame();
    const char* text = "Measure me";
    // A full copy of the atlas pixels, since the stash writes to its buffer in place and a pointer
    // would show no difference.
    std::vector<u8> before(stash()->texData, stash()->texData + 512 * 512);
    const f32 width = nvgTextBounds(m_ctx, 10, 50, text, nullptr, nullptr);
    EXPECT_GT(width, 0.0f);
    fontstash_font_t* sans = font(0);
    const s32 count = sans->nglyphs;
    ASSERT_GT(count, 0);
    // Copied by value, because drawing rewrites these same records.
    std::vector<fontstash_glyph_t> measured(sans->glyphs, sans->glyphs + count);
    for (const fontstash_glyph_t& g : measured) {
        // A position of −1 marks a record that has been measured but has no place in the atlas.
        // The box size, offsets and advance are already filled in.
        EXPECT_EQ(g.x0, -1);
        EXPECT_EQ(g.y0, -1);
    }
    EXPECT_EQ(std::vector<u8>(stash()->texData, stash()->texData + 512 * 512), before)
        << "measuring drew pixels";

    nvgText(m_ctx, 10, 50, text, nullptr);
    ASSERT_EQ(sans->nglyphs, count) << "drawing made new records instead of filling the measured ones";
    for (s32 i = 0; i < count; i++) {
        const fontstash_glyph_t& g = sans->glyphs[i];
        EXPECT_GE(g.x0, 0);
        EXPECT_GE(g.y0, 0);
        // Packing may move the box but must not change its size, offsets or advance; otherwise
        // text would be laid out differently before and after its first drawing.
        EXPECT_EQ(g.x1 - g.x0, measured[size_t(i)].x1 - measured[size_t(i)].x0);
        EXPECT_EQ(g.y1 - g.y0, measured[size_t(i)].y1 - measured[size_t(i)].y0);
        EXPECT_EQ(g.xoff, measured[size_t(i)].xoff);
        EXPECT_EQ(g.yoff, measured[size_t(i)].yoff);
        EXPECT_EQ(g.xadv, measured[size_t(i)].xadv);
    }
    EXPECT_FLOAT_EQ(nvgTextBounds(m_ctx, 10, 50, text, nullptr, nullptr), width);
}

TEST_F(FontTest, ASecondIdenticalFrameRasterisesAndUploadsNothing) {
    // One complete frame with both fonts. It includes nvgEndFrame, so uploads made when the frame
    // closes are counted too.
    const auto draw = [&] {
        frame(1.0f, 0, 14.0f);
        nvgText(m_ctx, 10, 40, "Camera 042", nullptr);
        nvgFontFaceId(m_ctx, 1);
        nvgText(m_ctx, 10, 80, "1/250 f8", nullptr);
        nvgEndFrame(m_ctx);
    };
    draw();
    // The first frame has to upload at least once, or the comparison after the second would prove
    // nothing.
    const s32 updates = m_recorder.textureUpdates;
    EXPECT_GE(updates, 1);
    const s32 sansGlyphs = font(0)->nglyphs;
    const s32 monoGlyphs = font(1)->nglyphs;
    std::vector<u8> atlas(stash()->texData, stash()->texData + 512 * 512);
    draw();
    // The second frame finds every glyph in the cache, so nothing becomes dirty and the upload
    // count stands still.
    EXPECT_EQ(m_recorder.textureUpdates, updates);
    EXPECT_EQ(font(0)->nglyphs, sansGlyphs);
    EXPECT_EQ(font(1)->nglyphs, monoGlyphs);
    EXPECT_EQ(std::vector<u8>(stash()->texData, stash()->texData + 512 * 512), atlas);
}

TEST_F(FontTest, MissingCharactersDrawGlyphZeroAndTheStarsExistInBothFonts) {
    struct Case {
        const char* path;
        s32 id;
    };
    for (const Case& c : {Case{QM_DEJAVU_SANS, 0}, Case{QM_DEJAVU_SANS_MONO, 1}}) {
        const FontOracle& oracle = font_oracle(c.path);
        ASSERT_TRUE(oracle.ok);
        // The oracle confirms the premise first: the CJK character is missing from both fonts and
        // the stars are present in both.
        EXPECT_FALSE(oracle.inCmap.at(0x4E00)) << c.path;
        EXPECT_TRUE(oracle.inCmap.at(0x2605)) << c.path;
        EXPECT_TRUE(oracle.inCmap.at(0x2606)) << c.path;
        fontstash_font_t* f = font(c.id);
        const fontstash_glyph_t* cjk =
            fontstash_get_glyph(stash(), f, 0x4E00, 160, 0, FONTSTASH_GLYPH_BITMAP_REQUIRED);
        ASSERT_NE(cjk, nullptr);
        // Glyph 0 is .notdef, the shape a font supplies for characters it doesn't map.
        EXPECT_EQ(cjk->index, 0) << c.path;
        for (u32 star : {0x2605u, 0x2606u}) {
            const fontstash_glyph_t* g =
                fontstash_get_glyph(stash(), f, star, 160, 0, FONTSTASH_GLYPH_BITMAP_REQUIRED);
            ASSERT_NE(g, nullptr);
            EXPECT_NE(g->index, 0) << c.path << " U+" << std::hex << star;
            // Padding alone makes a box 4 pixels wide, two on each side, so anything wider
            // contains a bitmap.
            EXPECT_GT(g->x1 - g->x0, 4) << "an empty star";
        }
    }
    // Drawn through the renderer: "★" and "☆" each give one quad.
    frame(1.0f, 1, 16.0f);
    nvgText(m_ctx, 0, 20, "\xE2\x98\x85\xE2\x98\x86", nullptr);
    // Two quads of two triangles each: 2 × 6 = 12 vertices.
    EXPECT_EQ(textVertices().size(), 12u);
}

TEST_F(FontTest, AGlyphFreeTypeCannotLoadIsEmpty) {
    const u32 glyphA = 36; // "A" in DejaVu Sans
    // The damaged bytes stay with this vector, as the ownership flag passed below is 0, so it has
    // to outlive the glyph requests made on the font.
    std::vector<u8> broken = with_broken_glyph(m_sansData, glyphA);
    const s32 id = nvgCreateFontMem(m_ctx, "broken", broken.data(), s32(broken.size()), 0);
    ASSERT_EQ(id, 2);
    fontstash_font_t* f = font(id);
    const fontstash_glyph_t* g =
        fontstash_get_glyph(stash(), f, 'A', 160, 0, FONTSTASH_GLYPH_BITMAP_REQUIRED);
    ASSERT_NE(g, nullptr) << "no glyph would read as a full atlas";
    // The cmap is intact, so the character still resolves to its glyph and the failure comes only
    // when the outline is loaded.
    EXPECT_EQ(g->index, s32(glyphA));
    EXPECT_EQ(g->xadv, 0);
    EXPECT_EQ(g->x1 - g->x0, 4) << "only the padding";
    EXPECT_EQ(g->y1 - g->y0, 4);
    // The padding box has to be cleared like that of any glyph, or stale atlas pixels would show
    // where the empty one is drawn.
    for (s32 y = g->y0; y < g->y1; y++)
        for (s32 x = g->x0; x < g->x1; x++)
            EXPECT_EQ(stash()->texData[y * stash()->width + x], 0);
    // The run goes on: "AB" advances by B alone, and both characters are drawn.
    frame(1.0f, id, 16.0f);
    EXPECT_FLOAT_EQ(nvgTextBounds(m_ctx, 0, 0, "AB", nullptr, nullptr),
                    nvgTextBounds(m_ctx, 0, 0, "B", nullptr, nullptr));
    nvgText(m_ctx, 0, 20, "AB", nullptr);
    // The empty glyph still emits its quad, so the count is 12 and not 6.
    EXPECT_EQ(textVertices().size(), 12u);
    EXPECT_EQ(m_ctx->fontImageIdx, 0) << "the atlas grew";
}

// ---- advances ----

TEST_F(FontTest, AdvancesEqualTheSumsOfTheHmtxValues) {
    // Pairs such as "AV" and "To" are ones fonts commonly kern, so the sums would differ if
    // kerning were applied. Every character is printable ASCII, which the oracle covers.
    const char* strings[] = {"Hello, World",
                             "0123456789",
                             "The quick brown fox jumps over the lazy dog",
                             "AVAWAY To.",
                             "ISO 6400  1/250 f/8.0",
                             "camera_017 [ok]"};
    struct FontCase {
        const char* path;
        s32 id;
    };
    for (const FontCase& fc : {FontCase{QM_DEJAVU_SANS, 0}, FontCase{QM_DEJAVU_SANS_MONO, 1}}) {
        const FontOracle& oracle = font_oracle(fc.path);
        ASSERT_TRUE(oracle.ok);
        for (f32 size : {12.0f, 12.5f, 16.8f}) {
            frame(1.0f, fc.id, size);
            // Follows the cache's own cut to tenths of a pixel, so the expected widths use the
            // size the glyphs are really loaded at.
            const s32 isize = s32(size * 10.0f);
            const f64 pixelSize = isize / 10.0;
            for (const char* text : strings) {
                f64 expected = 0;
                for (const char* p = text; *p; p++) {
                    // Each advance is cut to tenths of a pixel and then rounded to a whole pixel
                    // before it is added. An advance of 7.46 px becomes 74 tenths and counts as 7;
                    // one of 7.58 px becomes 75 tenths and counts as 8. Rounding the total instead
                    // would give another sum.
                    const f64 tenths =
                        std::trunc(pixelSize / oracle.unitsPerEm * oracle.advance.at(u8(*p)) * 10.0);
                    expected += std::trunc(tenths / 10.0 + 0.5);
                }
                // The tolerance is far below one pixel, so a single glyph rounded the wrong way
                // fails the test.
                EXPECT_NEAR(nvgTextBounds(m_ctx, 0, 0, text, nullptr, nullptr), expected, 0.1)
                    << fc.path << " at " << size << ": \"" << text << "\"";
            }
        }
    }
}

// ---- packer, atlas and quads ----

class StashTest : public CoreTest {
protected:
    // A bare stash without a renderer. The 512 × 512 size is built into the tests below, both as
    // the row stride and as the sum of the skyline widths.
    void SetUp() override {
        CoreTest::SetUp();
        m_stash = fontstash_create(512, 512);
        ASSERT_NE(m_stash, nullptr);
    }
    void TearDown() override {
        // Goes in the reverse order of SetUp, so the stash is gone before the base fixture shuts
        // down.
        fontstash_delete(m_stash);
        CoreTest::TearDown();
    }
    // Replaces the skyline only; the pixels stay as they are. Nothing is checked, so the nodes
    // must run from left to right without gaps, and their widths must add up to the atlas width.
    void setNodes(const std::vector<fontstash_node_t>& nodes) {
        std::copy(nodes.begin(), nodes.end(), m_stash->atlas.nodes);
        m_stash->atlas.nnodes = s32(nodes.size());
    }
    // Returns a copy of the nodes in use, so a later pack can't alter a result already taken.
    std::vector<fontstash_node_t> nodes() const {
        return {m_stash->atlas.nodes, m_stash->atlas.nodes + m_stash->atlas.nnodes};
    }
    fontstash_t* m_stash = nullptr;
};

TEST_F(StashTest, AFreshAtlasHoldsTheWhiteRectangle) {
    // A node is a left edge, the height filled so far and a width. The 2 × 2 rectangle raises the
    // first two columns to 2 and leaves the other 510 at 0.
    EXPECT_EQ(nodes(), (std::vector<fontstash_node_t>{{0, 2, 2}, {2, 0, 510}}));
    for (s32 y = 0; y < 2; y++)
        for (s32 x = 0; x < 2; x++)
            EXPECT_EQ(m_stash->texData[y * 512 + x], 255);
    // The neighbours to the right and below stay clear, so the white area is exactly 2 × 2.
    EXPECT_EQ(m_stash->texData[2], 0);
    EXPECT_EQ(m_stash->texData[2 * 512], 0);
    s32 dirty[4];
    ASSERT_TRUE(fontstash_take_dirty(m_stash, dirty, nullptr, nullptr, nullptr));
    // Left, top, right, bottom, with the right and bottom edges exclusive.
    EXPECT_EQ(std::vector<s32>(dirty, dirty + 4), (std::vector<s32>{0, 0, 2, 2}));
    // Taken: the empty rectangle is (width, height, 0, 0).
    EXPECT_EQ(std::vector<s32>(m_stash->dirtyRect, m_stash->dirtyRect + 4),
              (std::vector<s32>{512, 512, 0, 0}));
    EXPECT_FALSE(fontstash_take_dirty(m_stash, dirty, nullptr, nullptr, nullptr));
    // The text state.
    const fontstash_state_t* state = fontstash_state(m_stash);
    EXPECT_EQ(m_stash->nstates, 1);
    EXPECT_EQ(state->font, 0);
    EXPECT_EQ(state->align, NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE);
    EXPECT_EQ(state->snap, 1);
    EXPECT_EQ(state->size, 12.0f);
}

TEST_F(StashTest, PackingFollowsTheSkyline) {
    // One rectangle is packed per row: the skyline before, the size asked for, the result and
    // position, and the skyline after.
    struct Case {
        const char* what;
        std::vector<fontstash_node_t> before;
        s32 w, h;
        bool fits;
        s32 x, y;
        std::vector<fontstash_node_t> after;
    };
    // The lowest bottom edge wins. In the "covered nodes" row, 35 × 4 ends at 6 from any of the
    // three nodes, so the narrowest, at x 20, is taken. It rests on the highest node it spans, at
    // 2, and leaves {20, 6, 35}. The old node at 20 vanishes under it, and the one at 30 is cut to
    // start at 55 with width 457.
    const std::vector<Case> cases = {
        {"first glyph right of the white rectangle",
         {{0, 2, 2}, {2, 0, 510}},
         20,
         30,
         true,
         2,
         0,
         {{0, 2, 2}, {2, 30, 20}, {22, 0, 490}}},
        {"wider than 510 goes below it",
         {{0, 2, 2}, {2, 0, 510}},
         511,
         10,
         true,
         0,
         2,
         {{0, 12, 511}, {511, 0, 1}}},
        {"a tie goes to the narrower node",
         {{0, 0, 100}, {100, 10, 10}, {110, 0, 40}, {150, 10, 362}},
         30,
         5,
         true,
         110,
         0,
         {{0, 0, 100}, {100, 10, 10}, {110, 5, 30}, {140, 0, 10}, {150, 10, 362}}},
        {"then to the first node",
         {{0, 0, 40}, {40, 10, 10}, {50, 0, 40}, {90, 10, 422}},
         30,
         5,
         true,
         0,
         0,
         {{0, 5, 30}, {30, 0, 10}, {40, 10, 10}, {50, 0, 40}, {90, 10, 422}}},
        {"covered nodes are removed and overlapped ones cut",
         {{0, 0, 20}, {20, 1, 10}, {30, 2, 482}},
         35,
         4,
         true,
         20,
         2,
         {{0, 0, 20}, {20, 6, 35}, {55, 2, 457}}},
        {"neighbours of one height merge",
         {{0, 4, 10}, {10, 0, 502}},
         10,
         4,
         true,
         10,
         0,
         {{0, 4, 20}, {20, 0, 492}}},
        {"a full atlas takes nothing", {{0, 510, 512}}, 3, 3, false, 0, 0, {{0, 510, 512}}},
        {"nothing taller than the atlas", {{0, 0, 512}}, 4, 513, false, 0, 0, {{0, 0, 512}}},
        {"nothing wider than the atlas", {{0, 0, 512}}, 513, 4, false, 0, 0, {{0, 0, 512}}},
    };
    for (const Case& c : cases) {
        setNodes(c.before);
        // No expected position is −1, so an output that was never written can't pass for a correct
        // one.
        s32 x = -1, y = -1;
        EXPECT_EQ(fontstash_pack(m_stash, c.w, c.h, &x, &y), c.fits) << c.what;
        if (c.fits) {
            EXPECT_EQ(x, c.x) << c.what;
            EXPECT_EQ(y, c.y) << c.what;
        }
        // Compared for refusals as well: a rectangle that doesn't fit must leave the skyline as it
        // was.
        EXPECT_EQ(nodes(), c.after) << c.what;
    }
}

TEST_F(StashTest, AGlyphClearsItsPaddingBorderAndWidensTheDirtyRectangle) {
    fontstash_font_t* sans = nullptr;
    std::vector<u8> data = read_font_file(QM_DEJAVU_SANS);
    ASSERT_EQ(fontstash_add_font_mem(m_stash, "sans", data.data(), s32(data.size()), false), 0);
    sans = fontstash_font(m_stash, 0);
    s32 dirty[4];
    // Takes the white rectangle's dirty area out of the way, so the one read at the end belongs to
    // the glyph alone.
    fontstash_take_dirty(m_stash, dirty, nullptr, nullptr, nullptr);
    // Stale pixels where the glyph will land.
    std::memset(m_stash->texData + 512 * 0, 0x77, 512 * 64);
    const fontstash_glyph_t* g =
        fontstash_get_glyph(m_stash, sans, 'W', 320, 0, FONTSTASH_GLYPH_BITMAP_REQUIRED);
    ASSERT_NE(g, nullptr);
    // The first glyph lands directly right of the 2-pixel white rectangle, inside the 64 rows just
    // filled.
    EXPECT_EQ(g->x0, 2);
    EXPECT_EQ(g->y0, 0);
    const s32 w = g->x1 - g->x0, h = g->y1 - g->y0;
    // The outermost row and column on each side must have lost the 0x77 fill. The far ones are at
    // y1 − 1 and x1 − 1 because the box excludes its end.
    for (s32 x = g->x0; x < g->x1; x++) {
        EXPECT_EQ(m_stash->texData[g->y0 * 512 + x], 0);
        EXPECT_EQ(m_stash->texData[(g->y1 - 1) * 512 + x], 0);
    }
    for (s32 y = g->y0; y < g->y1; y++) {
        EXPECT_EQ(m_stash->texData[y * 512 + g->x0], 0);
        EXPECT_EQ(m_stash->texData[y * 512 + g->x1 - 1], 0);
    }
    // The bitmap itself is inside, two pixels in.
    int inked = 0;
    // Only fully covered pixels count. The stale value 0x77 is not 255, so leftovers can't be
    // mistaken for the glyph.
    for (s32 y = g->y0 + 2; y < g->y1 - 2; y++)
        for (s32 x = g->x0 + 2; x < g->x1 - 2; x++)
            inked += m_stash->texData[y * 512 + x] == 255;
    EXPECT_GT(inked, 20);
    ASSERT_TRUE(fontstash_take_dirty(m_stash, dirty, nullptr, nullptr, nullptr));
    EXPECT_EQ(std::vector<s32>(dirty, dirty + 4), (std::vector<s32>{g->x0, g->y0, g->x0 + w, g->y0 + h}));
}

TEST_F(StashTest, AFullAtlasGivesNoGlyphToDrawButStillMeasures) {
    std::vector<u8> data = read_font_file(QM_DEJAVU_SANS);
    ASSERT_EQ(fontstash_add_font_mem(m_stash, "sans", data.data(), s32(data.size()), false), 0);
    fontstash_font_t* sans = fontstash_font(m_stash, 0);
    // Leaves a strip 12 rows high, too low for a 32 px "W" with its padding.
    setNodes({{0, 500, 512}});
    EXPECT_EQ(fontstash_get_glyph(m_stash, sans, 'W', 320, 0, FONTSTASH_GLYPH_BITMAP_REQUIRED), nullptr);
    // The same glyph without the need for pixels still gives a record, with its position at −1 and
    // a real advance, so layout goes on when the atlas is full.
    const fontstash_glyph_t* measured =
        fontstash_get_glyph(m_stash, sans, 'W', 320, 0, FONTSTASH_GLYPH_BITMAP_OPTIONAL);
    ASSERT_NE(measured, nullptr);
    EXPECT_EQ(measured->x0, -1);
    EXPECT_GT(measured->xadv, 0);
    // A small glyph still fits the strip left at the bottom.
    EXPECT_NE(fontstash_get_glyph(m_stash, sans, '.', 60, 0, FONTSTASH_GLYPH_BITMAP_REQUIRED), nullptr);
}

TEST_F(StashTest, AResetRepacksTheWhiteRectangleAndDropsEveryGlyph) {
    std::vector<u8> data = read_font_file(QM_DEJAVU_SANS);
    ASSERT_EQ(fontstash_add_font_mem(m_stash, "sans", data.data(), s32(data.size()), false), 0);
    fontstash_font_t* sans = fontstash_font(m_stash, 0);
    ASSERT_NE(fontstash_get_glyph(m_stash, sans, 'x', 120, 0, FONTSTASH_GLYPH_BITMAP_REQUIRED), nullptr);
    ASSERT_TRUE(fontstash_reset_atlas(m_stash, 1024, 512));
    EXPECT_EQ(m_stash->width, 1024);
    EXPECT_EQ(m_stash->height, 512);
    // The reciprocal of the width scales texture coordinates, so it has to follow the resize or
    // every quad would sample the wrong place.
    EXPECT_FLOAT_EQ(m_stash->itw, 1.0f / 1024);
    EXPECT_EQ(nodes(), (std::vector<fontstash_node_t>{{0, 2, 2}, {2, 0, 1022}}));
    // The records hold positions in the old atlas, so they go with it, and every hash chain must
    // be emptied too or it would lead to dropped records.
    EXPECT_EQ(sans->nglyphs, 0);
    for (s32 head : sans->lut)
        EXPECT_EQ(head, -1);
    EXPECT_EQ(m_stash->texData[0], 255);
    // The second row now starts at 1024, so this also checks that the white rectangle was written
    // with the new stride.
    EXPECT_EQ(m_stash->texData[1024 + 1], 255);
    EXPECT_EQ(m_stash->texData[2], 0);
    EXPECT_EQ(std::vector<s32>(m_stash->dirtyRect, m_stash->dirtyRect + 4), (std::vector<s32>{0, 0, 2, 2}));
}

TEST_F(StashTest, QuadsSnapToWholePixels) {
    std::vector<u8> data = read_font_file(QM_DEJAVU_SANS);
    ASSERT_EQ(fontstash_add_font_mem(m_stash, "sans", data.data(), s32(data.size()), false), 0);
    fontstash_font_t* sans = fontstash_font(m_stash, 0);
    // A record made by hand, with a box of 12 × 16 pixels including padding, so the expected
    // numbers don't depend on a font's shapes.
    fontstash_glyph_t glyph{};
    glyph.x0 = 10;
    glyph.y0 = 20;
    glyph.x1 = 22;
    glyph.y1 = 36;
    glyph.xoff = -2;
    glyph.yoff = -13;
    // Advances are stored in tenths of a pixel: 75 is 7.5.
    glyph.xadv = 75;
    struct Case {
        f32 pen, x0, advanced;
    };
    // trunc(10.4 + 0.5 − 2 + 1) = 9; at 10.6 it is 10. The advance 7.5 rounds to 8.
    for (const Case& c : {Case{10.4f, 9, 18.4f}, Case{10.6f, 10, 18.6f}}) {
        f32 x = c.pen, y = 30.2f;
        fontstash_quad_t q;
        fontstash_get_quad(m_stash, sans, -1, &glyph, 1.0f, 0.0f, &x, &y, &q);
        EXPECT_EQ(q.x0, c.x0) << c.pen;
        // The quad is 10 wide although the box is 12, since one pixel of padding is left off each
        // side. Texture columns 11 to 21 match it, so texels map one to one.
        EXPECT_EQ(q.x1, c.x0 + 10) << c.pen;
        EXPECT_EQ(q.y0, 18.0f) << "trunc(30.2 + 0.5 − 13 + 1)";
        EXPECT_EQ(q.y1, 32.0f);
        // The pen keeps its fraction and moves by a whole number of pixels, 10.4 + 8. Only the
        // quad is snapped.
        EXPECT_FLOAT_EQ(x, c.advanced);
        EXPECT_FLOAT_EQ(q.s0, 11.0f / 512);
        EXPECT_FLOAT_EQ(q.t0, 21.0f / 512);
        EXPECT_FLOAT_EQ(q.s1, 21.0f / 512);
        EXPECT_FLOAT_EQ(q.t1, 35.0f / 512);
    }
    // Left of zero the spacing stays even: one pixel more pen, one pixel more quad.
    for (f32 pen = -4.0f; pen < 4.0f; pen += 0.25f) {
        // Quarter steps are exact in floating point, so the equality below is fair. Cutting toward
        // zero would fail it: the offsets add up to −0.5, so pens 0 and 1 give −0.5 and 0.5, and
        // both would become 0. Rounding has to go downwards.
        f32 x0 = pen, x1 = pen + 1.0f, y = 0;
        fontstash_quad_t q0, q1;
        fontstash_get_quad(m_stash, sans, -1, &glyph, 1.0f, 0.0f, &x0, &y, &q0);
        fontstash_get_quad(m_stash, sans, -1, &glyph, 1.0f, 0.0f, &x1, &y, &q1);
        EXPECT_EQ(q1.x0 - q0.x0, 1.0f) << "pen " << pen;
    }
}

TEST_F(StashTest, AlignmentFlagsTakeLeftBeforeRightBeforeCentre) {
    std::vector<u8> data = read_font_file(QM_DEJAVU_SANS);
    ASSERT_EQ(fontstash_add_font_mem(m_stash, "sans", data.data(), s32(data.size()), false), 0);
    const fontstash_font_t* sans = fontstash_font(m_stash, 0);
    fontstash_set_state(m_stash, 20.0f, 0, 0, NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE, 0);
    // Measured with left alignment and used as the reference for the right and centre offsets.
    const f32 advance = fontstash_text_bounds(m_stash, 0, 0, "Align", nullptr, nullptr);
    ASSERT_GT(advance, 0.0f);
    // The descender is negative, so bottom alignment moves the baseline up, while top moves it
    // down by the ascender, as y grows downwards.
    const f32 asc = sans->ascender * 20.0f, desc = sans->descender * 20.0f;
    struct Case {
        s32 align;
        f32 dx, dy;
    };
    // Most rows set conflicting flags to fix the priority: left, right, centre across, and top,
    // middle, baseline, bottom down. With no horizontal flag the text aligns left, and with no
    // vertical one it sits on the baseline.
    const Case cases[] = {
        {NVG_ALIGN_LEFT | NVG_ALIGN_RIGHT | NVG_ALIGN_CENTER | NVG_ALIGN_BASELINE, 0, 0},
        {NVG_ALIGN_RIGHT | NVG_ALIGN_CENTER | NVG_ALIGN_BASELINE, -advance, 0},
        {NVG_ALIGN_CENTER | NVG_ALIGN_BASELINE, -advance * 0.5f, 0},
        {NVG_ALIGN_BASELINE, 0, 0},
        {NVG_ALIGN_LEFT | NVG_ALIGN_TOP | NVG_ALIGN_MIDDLE | NVG_ALIGN_BOTTOM, 0, asc},
        {NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE | NVG_ALIGN_BASELINE | NVG_ALIGN_BOTTOM, 0, (asc + desc) * 0.5f},
        {NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE | NVG_ALIGN_BOTTOM, 0, 0},
        {NVG_ALIGN_LEFT | NVG_ALIGN_BOTTOM, 0, desc},
        {NVG_ALIGN_LEFT, 0, 0},
    };
    // The walk's start and the measured box move by the same offsets.
    fontstash_set_state(m_stash, 20.0f, 0, 0, NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE, 0);
    f32 base[4];
    fontstash_text_bounds(m_stash, 100, 100, "Align", nullptr, base);
    for (const Case& c : cases) {
        fontstash_set_state(m_stash, 20.0f, 0, 0, c.align, 0);
        fontstash_iter_t iter;
        ASSERT_TRUE(
            fontstash_iter_init(m_stash, &iter, 100, 100, "Align", nullptr, FONTSTASH_GLYPH_BITMAP_OPTIONAL));
        EXPECT_FLOAT_EQ(iter.x, 100 + c.dx) << "align " << c.align;
        EXPECT_FLOAT_EQ(iter.y, 100 + c.dy) << "align " << c.align;
        f32 b[4];
        // The advance returned is the same for every alignment; only the box moves.
        EXPECT_FLOAT_EQ(fontstash_text_bounds(m_stash, 100, 100, "Align", nullptr, b), advance);
        // A tolerance of one pixel, because glyph quads snap to whole pixels while the offset,
        // such as half the advance, may be fractional.
        EXPECT_NEAR(b[0], base[0] + c.dx, 1.0f) << "align " << c.align;
        EXPECT_NEAR(b[2], base[2] + c.dx, 1.0f) << "align " << c.align;
        EXPECT_NEAR(b[1], base[1] + c.dy, 1.0f) << "align " << c.align;
        f32 miny = 0, maxy = 0;
        fontstash_line_bounds(m_stash, 100, &miny, &maxy);
        // Line bounds use the aligned baseline, so the top lies one ascender above it and the
        // height is the line height whatever the alignment.
        EXPECT_FLOAT_EQ(miny, 100 + c.dy - asc) << "align " << c.align;
        EXPECT_FLOAT_EQ(maxy - miny, sans->lineh * 20.0f);
    }
}

// ---- UTF-8 ----

std::vector<u32> decode(const std::string& bytes) {
    std::vector<u32> out;
    // State and partial code point carry over from byte to byte. For C3 A9 the first byte leaves
    // the value unfinished, and the second completes (3 << 6) | 0x29 = 0xE9.
    u32 state = FONTSTASH_UTF8_ACCEPT, cp = 0;
    for (char b : bytes) {
        // The cast matters where char is signed: a byte such as 0xC3 would otherwise arrive as a
        // negative number. Once a byte is refused the decoder doesn't return to accepting, so
        // nothing after it is added.
        if (fontstash_decode_utf8(&state, &cp, u8(b)) == FONTSTASH_UTF8_ACCEPT) out.push_back(cp);
    }
    return out;
}

TEST(FontstashUtf8, OnlyWellFormedCharactersAreDecodedAndAMalformedByteEndsTheRun) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<u32> codepoints;
    };
    // The valid rows include the edges of each length, such as 0x7FF and 0x800, and the last value
    // before the surrogates, 0xD7FF. Some literals are split because a hex escape takes in every
    // hex digit after it, so "\x80cd" would be read as one escape.
    const std::vector<Case> cases = {
        {"ASCII", "Ab1", {'A', 'b', '1'}},
        {"2 bytes", "\xC3\xA9\xC2\x80\xDF\xBF", {0xE9, 0x80, 0x7FF}},
        {"3 bytes", "\xE2\x82\xAC\xE0\xA0\x80\xEF\xBF\xBD\xED\x9F\xBF", {0x20AC, 0x800, 0xFFFD, 0xD7FF}},
        {"4 bytes", "\xF0\x9F\x98\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {0x1F600, 0x10000, 0x10FFFF}},
        {"overlong C0 80", std::string("a\xC0\x80") + "b", {'a'}},
        {"overlong E0 80 80", "a\xE0\x80\x80z", {'a'}},
        {"surrogate ED A0 80", "a\xED\xA0\x80z", {'a'}},
        {"above U+10FFFF", "a\xF4\x90\x80\x80z", {'a'}},
        {"lone continuation byte",
         "ab\x80"
         "cd",
         {'a', 'b'}},
        {"F5 and above", "a\xF5\x80\x80\x80z", {'a'}},
        {"a lead byte without its continuation", "a\xC3z\xC3\xA9", {'a'}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decode(c.bytes), c.codepoints) << c.what;
}

TEST_F(FontTest, MalformedUtf8EndsTheDrawnRun) {
    frame();
    struct Case {
        const char* text;
        const char* valid; // what is drawn and measured
    };
    // Each malformed text is paired with its valid beginning, which is empty when the first
    // character is already bad. The last row breaks off inside a character, and the unfinished
    // part draws nothing.
    const Case cases[] = {{"ab\x80"
                           "cd",
                           "ab"},
                          {"ab\xC0\x80"
                           "cd",
                           "ab"},
                          {"\xED\xA0\x80"
                           "abc",
                           ""},
                          {"ab\xF4\x90\x80\x80"
                           "cd",
                           "ab"},
                          {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
                          {"ab\xE2\x82", "ab"}};
    for (const Case& c : cases) {
        // textVertices gathers every call recorded so far, so the recorder is cleared before each
        // run to keep one run's vertices from mixing with the next.
        m_recorder.clearCalls();
        const f32 end = nvgText(m_ctx, 10, 20, c.text, nullptr);
        m_recorder.clearCalls();
        const f32 validEnd = nvgText(m_ctx, 10, 20, c.valid, nullptr);
        // Copied out before the next clear empties the recorder.
        const std::vector<NVGvertex> validVerts = textVertices();
        m_recorder.clearCalls();
        nvgText(m_ctx, 10, 20, c.text, nullptr);
        const std::vector<NVGvertex> verts = textVertices();
        // Stops here on a mismatch, since the loop below indexes both lists with one counter.
        ASSERT_EQ(verts.size(), validVerts.size()) << c.text;
        for (size_t i = 0; i < verts.size(); i++) {
            EXPECT_EQ(verts[i].x, validVerts[i].x) << c.text;
            EXPECT_EQ(verts[i].y, validVerts[i].y) << c.text;
        }
        // The returned pen position must agree too, so text placed after a malformed run starts
        // where its valid part ended.
        EXPECT_EQ(end, validEnd) << c.text;
        EXPECT_EQ(nvgTextBounds(m_ctx, 10, 20, c.text, nullptr, nullptr),
                  nvgTextBounds(m_ctx, 10, 20, c.valid, nullptr, nullptr))
            << c.text;
    }
}

} // namespace
} // namespace qm::test
