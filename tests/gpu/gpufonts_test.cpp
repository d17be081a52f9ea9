// The interface fonts of the GPU context: the renderer context they are brought into outlives a
// GPU context record (the windowed program's renderer lives beside the application object, and an
// application that ends and a new one share it), so the fonts must stay drawable after the record
// that brought them in has ended.

#include "vgharness/glharness.h"

#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/core/path.h"
#include "qm/vg/fontstash.h"
#include "qm/vg/gl/vggl.h"
#include "qm/vg/vgcontext.h"
#include "qm/vg/vgtext.h"
#include "support/core_fixture.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// A file of the program's resources folder, where the interface fonts are read from.
std::vector<u8> read_resource(const char* name) {
    FolderScope resources;
    folder_set_special(resources, FOLDERKIND_BundleResources);
    FilepathScope path;
    filepath_join(path, resources, name);
    std::ifstream file(filepath_cstr(path), std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class GpuFontsTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The texture limit's setting stays bound until the runtime ends.
        allowLiveBlocks();
        GlHarness& harness = GlHarness::instance();
        ASSERT_TRUE(harness.ok()) << harness.error();
        ASSERT_TRUE(harness.makeCurrentA());
        ASSERT_FALSE(harness.paths().empty()) << "this run draws with no path";
        m_path = harness.paths().front();
        m_vg = gl_create(m_path, NVG_ANTIALIAS | NVG_SCISSORING);
        ASSERT_NE(m_vg, nullptr);
        gpuview_init(m_view);
    }
    void TearDown() override {
        GlHarness::instance().makeCurrentA();
        gpuview_term(m_view);
        if (m_vg) gl_delete(m_path, m_vg);
        EXPECT_EQ(gl_error(), 0u) << "a GL error was left";
        CoreTest::TearDown();
    }

    // White text in the font on black, as a canvas frame draws it; the red channel's sum.
    double drawText(s32 font, const char* text, const std::string& name) {
        GlTarget target(160, 40);
        EXPECT_TRUE(target.valid());
        target.bindAndClear(0, 0, 0, 255);
        nvgBeginFrame(m_vg, 160.0f, 40.0f, 1.0f);
        nvgFontFaceId(m_vg, font);
        nvgFontSize(m_vg, 24.0f);
        nvgTextAlign(m_vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        nvgFillColor(m_vg, nvgRGBf(1.0f, 1.0f, 1.0f));
        nvgText(m_vg, 4.0f, 4.0f, text, nullptr);
        nvgEndFrame(m_vg);
        const QImage image = target.read();
        keep_png(image, name);
        return channel_sum(image, 0);
    }

    // Whether the renderer context still holds the file's bytes for the font.
    ::testing::AssertionResult holdsTheFile(s32 font, const char* name) {
        const fontstash_font_t* record = fontstash_font(m_vg->fs, font);
        if (!record) return ::testing::AssertionFailure() << "no font " << font;
        const std::vector<u8> file = read_resource(name);
        if (file.empty()) return ::testing::AssertionFailure() << "cannot read " << name;
        if (size_t(record->dataSize) != file.size())
            return ::testing::AssertionFailure() << record->dataSize << " bytes held, the file has " << file.size();
        if (std::memcmp(record->data, file.data(), file.size()) != 0)
            return ::testing::AssertionFailure() << "the bytes held are not the file's";
        return ::testing::AssertionSuccess();
    }

    GlPath m_path = GlPath::GL2;
    NVGcontext* m_vg = nullptr;
    gpuview_t m_view{};
};

TEST_F(GpuFontsTest, FontsBroughtInByAnEndedRecordStillDrawForTheNext) {
    s32 sans = -1;
    s32 mono = -1;
    {
        gpu_t first;
        gpu_init(first);
        gpu_attach(first, m_view, m_vg);
        sans = first.font_sans;
        mono = first.font_mono;
        ASSERT_GE(sans, 0) << "the sans font was not loaded";
        ASSERT_GE(mono, 0) << "the mono font was not loaded";
        EXPECT_GT(drawText(sans, "Ab", "gpu_fonts_first"), 20.0);
        gpu_detach(first, m_view);
        gpu_term(first);
    }
    EXPECT_TRUE(holdsTheFile(sans, "DejaVuSans.ttf"));
    EXPECT_TRUE(holdsTheFile(mono, "DejaVuSansMono.ttf"));

    gpu_t next;
    gpu_init(next);
    gpu_attach(next, m_view, m_vg);
    // Found again in the renderer context, not brought in twice.
    EXPECT_EQ(next.font_sans, sans);
    EXPECT_EQ(next.font_mono, mono);
    // Glyphs the first record never drew: FreeType reads them from the font's bytes now.
    const double sansInk = drawText(next.font_sans, "Wxyz 0123", "gpu_fonts_next_sans");
    const double monoInk = drawText(next.font_mono, "Qkm 4567", "gpu_fonts_next_mono");
    EXPECT_GT(sansInk, 40.0);
    EXPECT_GT(monoInk, 40.0);
    gpu_detach(next, m_view);
    gpu_term(next);
}

} // namespace
} // namespace qm::test
