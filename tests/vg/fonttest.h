#pragma once
// The text tests' fixture: a renderer over the recording back end with "sans" (DejaVu Sans, id 0)
// and "mono" (DejaVu Sans Mono, id 1) loaded from the files fonts-dejavu-core installs (found at
// configure time), plus fontTools as the oracle of the fonts' tables: hhea metrics, units per EM,
// the cmap and the hmtx advances.

#include "qm/vg/fontstash.h"
#include "qm/vg/vgtext.h"
#include "support/childprocess.h"
#include "vgtest.h"

#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {

inline std::vector<u8> read_font_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// What fontTools reads from a font file.
struct FontOracle {
    int ascent = 0, descent = 0, lineGap = 0, unitsPerEm = 0;
    std::map<u32, bool> inCmap; // whether the cmap maps the code point
    std::map<u32, int> advance; // hmtx advance of the code point's glyph (.notdef's when unmapped)
    bool ok = false;
};

// The code points the tests ask about: printable ASCII, the stars, U+4E00 and a few more.
inline const FontOracle& font_oracle(const char* path) {
    static std::map<std::string, FontOracle> cache;
    auto found = cache.find(path);
    if (found != cache.end()) return found->second;
    static const char* script = R"(
import sys
from fontTools.ttLib import TTFont
f = TTFont(sys.argv[1])
hh = f['hhea']
print('hhea', hh.ascent, hh.descent, hh.lineGap, f['head'].unitsPerEm)
cmap = f.getBestCmap()
hm = f['hmtx'].metrics
for arg in sys.argv[2:]:
    cp = int(arg)
    name = cmap.get(cp)
    print('cp', cp, 0 if name is None else 1, hm[name if name is not None else f.getGlyphOrder()[0]][0])
)";
    std::vector<std::string> argv = {python_program(), "-c", script, path};
    std::vector<u32> codepoints;
    for (u32 c = 32; c < 127; c++)
        codepoints.push_back(c);
    for (u32 c : {0xA0u, 0xE9u, 0x2605u, 0x2606u, 0x4E00u, 0x4E8Cu, 0x4E09u, 0x56DBu})
        codepoints.push_back(c);
    for (u32 c : codepoints)
        argv.push_back(std::to_string(c));
    const ChildResult result = run_child(argv);
    FontOracle oracle;
    std::istringstream lines(result.out);
    std::string kind;
    while (lines >> kind) {
        if (kind == "hhea") {
            lines >> oracle.ascent >> oracle.descent >> oracle.lineGap >> oracle.unitsPerEm;
            oracle.ok = result.status == 0;
        } else if (kind == "cp") {
            u32 cp = 0;
            int mapped = 0, adv = 0;
            lines >> cp >> mapped >> adv;
            oracle.inCmap[cp] = mapped != 0;
            oracle.advance[cp] = adv;
        }
    }
    EXPECT_TRUE(oracle.ok) << "fontTools could not read " << path << ": " << result.err;
    return cache.emplace(path, oracle).first->second;
}

class FontTest : public VgTest {
protected:
    void SetUp() override {
        VgTest::SetUp();
        m_sansData = read_font_file(QM_DEJAVU_SANS);
        m_monoData = read_font_file(QM_DEJAVU_SANS_MONO);
        ASSERT_FALSE(m_sansData.empty()) << QM_DEJAVU_SANS;
        ASSERT_FALSE(m_monoData.empty()) << QM_DEJAVU_SANS_MONO;
        ASSERT_EQ(nvgCreateFontMem(m_ctx, "sans", m_sansData.data(), s32(m_sansData.size()), 0), 0);
        ASSERT_EQ(nvgCreateFontMem(m_ctx, "mono", m_monoData.data(), s32(m_monoData.size()), 0), 1);
    }
    fontstash_t* stash() { return m_ctx->fs; }
    fontstash_font_t* font(s32 id) { return fontstash_font(m_ctx->fs, id); }
    // Starts a frame of 800 × 600 logical pixels with the font, size and align given.
    void frame(f32 ratio = 1.0f, s32 fontId = 0, f32 size = 12.0f,
               s32 align = NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE) {
        nvgBeginFrame(m_ctx, 800, 600, ratio);
        nvgFontFaceId(m_ctx, fontId);
        nvgFontSize(m_ctx, size);
        nvgTextAlign(m_ctx, align);
    }
    // The vertices of every triangles call recorded so far.
    std::vector<NVGvertex> textVertices() const {
        std::vector<NVGvertex> all;
        for (size_t i = 0; i < m_recorder.callCount(); i++) {
            const VgRecordedCall& call = m_recorder.call(i);
            if (call.kind == VgCallKind::Triangles)
                all.insert(all.end(), call.verts.begin(), call.verts.end());
        }
        return all;
    }

    std::vector<u8> m_sansData;
    std::vector<u8> m_monoData;
};

} // namespace qm::test
