// The OpenGL back end's records and GL state: the paths of a run, textures, flushes, contexts of
// the share group, the debug checks and steady frames.

#include "vggl_fixture.h"
#include "vgharness/glharness.h"

#include "qm/vg/gl/vggl.h"
#include "qm/vg/gl/vggltesting.h"
#include "qm/vg/vgcontext.h"
#include "support/core_fixture.h"
#include "vg/gl/vgglrecords.h"

#include <QOpenGLFunctions_2_0>

#include <cstdio>
#include <string>
#include <vector>

namespace qm::test {
namespace {

// Each test repeats its body for the paths the harness lists, with a renderer created through
// gl_create and released through gl_delete on the same path. Drawing goes through the public nvg
// calls into a GlTarget, and the results are read back as pixels, as GL state, or as the record
// counts of the back end behind the context. Recorded calls are counted between the drawing and
// nvgEndFrame, since ending the frame flushes them. Several tests also call the function table in
// NVGparams directly, to see return values the public calls do not hand back. GL state and the
// current context outlive a pass of the loop, so tests that alter them put them back.
class VgGlBackendTest : public VgGlTest {
protected:
    static GLint get_int(GLenum name) {
        // A query that GL rejects leaves the variable unwritten, so -1 comes back and the checks
        // for binding 0 fail instead of passing by accident.
        GLint value = -1;
        QOpenGLContext::currentContext()->functions()->glGetIntegerv(name, &value);
        return value;
    }
};

TEST_F(VgGlBackendTest, RunHasEveryPathItNamesAndNoOther) {
    GlHarness& harness = GlHarness::instance();
    for (GlPath path : harness.paths()) {
        EXPECT_TRUE(harness.available(path)) << gl_path_name(path) << " has no function table in this run";
        NVGcontext* vg = gl_create(path, FLAGS);
        EXPECT_NE(vg, nullptr) << gl_path_name(path);
        gl_delete(path, vg);
    }
    // Major and minor become one comparable number: 3.1 gives 31 and falls below the limit, 3.2
    // gives 32 and does not.
    const int version = harness.majorVersion() * 10 + harness.minorVersion();
    if (version < 32) {
        EXPECT_FALSE(harness.available(GlPath::GL3));
        EXPECT_EQ(nvgCreateGL3(FLAGS), nullptr) << "no OpenGL 3 table in an OpenGL " << version << " context";
    }
    if (harness.coreProfile()) {
        EXPECT_FALSE(harness.available(GlPath::GL2));
        EXPECT_EQ(nvgCreateGL2(FLAGS), nullptr) << "no OpenGL 2 table in a core profile";
    }
}

TEST_F(VgGlBackendTest, TextureIdsAreNeverReusedAndUnknownIdsFail) {
    for (GlPath path : GlHarness::instance().paths()) {
        SCOPED_TRACE(gl_path_name(path));
        NVGcontext* vg = gl_create(path, FLAGS);
        ASSERT_NE(vg, nullptr);
        vggl::Context* gl = backend(vg);
        NVGparams& p = vg->params;

        const s32 first = nvgCreateImageRGBA(vg, 4, 4, 0, nullptr);
        const s32 second = nvgCreateImageRGBA(vg, 4, 4, 0, nullptr);
        // The record count is taken before the deletion. Equality after the third image therefore
        // means that image went into an existing record, while its id still had to be a fresh one.
        const s32 records = gl->ntextures;
        nvgDeleteImage(vg, first);
        const s32 third = nvgCreateImageRGBA(vg, 4, 4, 0, nullptr);
        EXPECT_GT(third, second) << "a new, larger id";
        EXPECT_EQ(gl->ntextures, records) << "the freed record is used again";

        // NODELETE frees the id but leaves the GL texture.
        const s32 kept = nvgCreateImageRGBA(vg, 2, 2, NVG_IMAGE_NODELETE, nullptr);
        // The GL name has to be looked up while the id is still in the records, because after the
        // deletion nothing links the id to the texture. Zero is no texture name, so it marks a
        // failed search.
        GLuint name = 0;
        for (s32 i = 0; i < gl->ntextures; i++)
            if (gl->textures[i].id == kept) name = gl->textures[i].tex;
        ASSERT_NE(name, 0u);
        EXPECT_EQ(p.renderDeleteTexture(p.userPtr, kept), 1);
        s32 w = 0, h = 0;
        EXPECT_EQ(p.renderGetTextureSize(p.userPtr, kept, &w, &h), 0) << "the id is free";
        QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
        EXPECT_TRUE(f->glIsTexture(name)) << "the GL texture stays";
        // Deleting the id left this texture alive, so the test has to release it itself.
        f->glDeleteTextures(1, &name);

        const u8 data[16] = {};
        const s32 unknown = 12345;
        EXPECT_EQ(p.renderDeleteTexture(p.userPtr, unknown), 0);
        EXPECT_EQ(p.renderUpdateTexture(p.userPtr, unknown, 0, 0, 1, 1, data), 0);
        EXPECT_EQ(p.renderGetTextureSize(p.userPtr, unknown, &w, &h), 0);
        // An id that is still in use must keep answering after the failed calls on the unknown
        // one.
        EXPECT_EQ(p.renderGetTextureSize(p.userPtr, second, &w, &h), 1);
        EXPECT_EQ(w, 4);
        gl_delete(path, vg);
    }
}

TEST_F(VgGlBackendTest, SubRectangleUpdatesReadTheWholeImage) {
    for (GlPath path : GlHarness::instance().paths()) {
        SCOPED_TRACE(gl_path_name(path));
        NVGcontext* vg = gl_create(path, FLAGS);
        ASSERT_NE(vg, nullptr);
        // Alpha is 0 here too, so texels that are not updated let the opaque black of the target
        // show through and read as 0, 0, 0, 255.
        const std::vector<u8> black(4 * 4 * 4, 0);
        std::vector<u8> whole(4 * 4 * 4);
        for (int y = 0; y < 4; y++) {
            for (int x = 0; x < 4; x++) {
                u8* px = &whole[size_t(y * 4 + x) * 4];
                // Column and row are coded in red and green, so a texel fetched from the wrong
                // place shows up as a wrong colour. Texel 2, 1 is 160, 100, and the largest value,
                // 40 + 60 * 3 = 220, still fits a byte.
                px[0] = u8(40 + 60 * x);
                px[1] = u8(40 + 60 * y);
                px[2] = 0;
                px[3] = 255;
            }
        }
        const s32 image =
            nvgCreateImageRGBA(vg, 4, 4, NVG_IMAGE_NEAREST | NVG_IMAGE_PREMULTIPLIED, black.data());
        // The rectangle is x 1, y 2, 2 wide and 1 high, but the pointer is to the start of the
        // whole image, not to the rectangle's first texel. Texels 1, 2 and 2, 2 must become 100,
        // 160 and 160, 160 in red and green.
        EXPECT_EQ(vg->params.renderUpdateTexture(vg->params.userPtr, image, 1, 2, 2, 1, whole.data()), 1);

        GlTarget target(64, 64);
        target.bindAndClear(0, 0, 0, 255);
        nvgBeginFrame(vg, 64, 64, 1);
        nvgBeginPath(vg);
        nvgRect(vg, 0, 0, 64, 64);
        nvgFillPaint(vg, nvgImagePattern(vg, 0, 0, 64, 64, 0, image, 1));
        nvgFill(vg);
        nvgEndFrame(vg);
        const QImage read = target.read();
        keep_png(read, std::string("update ") + gl_path_name(path));
        for (int y = 0; y < 4; y++) {
            for (int x = 0; x < 4; x++) {
                const bool updated = y == 2 && (x == 1 || x == 2);
                const Rgba expected = updated ? Rgba{40 + 60 * x, 40 + 60 * y, 0, 255} : Rgba{0, 0, 0, 255};
                // The 4 × 4 image is stretched over 64 pixels, 16 for each texel, so texel 1 is
                // read at 1 * 16 + 8 = 24, its middle. With nearest filtering no neighbour mixes
                // in and the comparison can be exact.
                EXPECT_EQ(pixel(read, x * 16 + 8, y * 16 + 8), expected) << "texel " << x << ", " << y;
            }
        }
        gl_delete(path, vg);
    }
}

TEST_F(VgGlBackendTest, FlushLeavesTheStateItPromisesAndTouchesNothingWithoutCalls) {
    for (GlPath path : GlHarness::instance().paths()) {
        SCOPED_TRACE(gl_path_name(path));
        NVGcontext* vg = gl_create(path, FLAGS);
        ASSERT_NE(vg, nullptr);
        QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
        GlTarget target(32, 32);
        target.bindAndClear(0, 0, 0, 255);

        nvgBeginFrame(vg, 32, 32, 1);
        // These factors differ from the default pair, so finding them after the flush shows they
        // came from this frame. They multiply by the destination, which also keeps the black
        // target black.
        nvgGlobalCompositeBlendFunc(vg, NVG_DST_COLOR, NVG_ZERO);
        nvgBeginPath(vg);
        nvgRoundedRect(vg, 4, 4, 20, 20, 5);
        nvgFill(vg);
        nvgStroke(vg);
        nvgEndFrame(vg);
        EXPECT_EQ(get_int(GL_CURRENT_PROGRAM), 0);
        EXPECT_EQ(get_int(GL_ARRAY_BUFFER_BINDING), 0);
        EXPECT_EQ(get_int(GL_TEXTURE_BINDING_2D), 0);
        // Vertex array objects are not part of OpenGL 2, so the binding is queried for the GL3
        // path only.
        if (path == GlPath::GL3) {
            EXPECT_EQ(get_int(GL_VERTEX_ARRAY_BINDING), 0);
        }
        EXPECT_FALSE(f->glIsEnabled(GL_CULL_FACE));
        EXPECT_FALSE(f->glIsEnabled(GL_STENCIL_TEST));
        EXPECT_TRUE(f->glIsEnabled(GL_BLEND));
        EXPECT_EQ(get_int(GL_BLEND_SRC_RGB), GL_DST_COLOR) << "the last call's factors";
        EXPECT_EQ(get_int(GL_BLEND_DST_ALPHA), GL_ZERO);
        GLboolean mask[4] = {};
        f->glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        EXPECT_TRUE(mask[0] && mask[1] && mask[2] && mask[3]);

        // A frame without calls leaves a state of the caller's alone and clears the counts.
        f->glEnable(GL_CULL_FACE);
        // Culling, blending, the mask and the factors are all set unlike what a drawing flush
        // leaves behind, so a flush that touched one of them would be noticed.
        f->glDisable(GL_BLEND);
        f->glColorMask(GL_TRUE, GL_FALSE, GL_TRUE, GL_TRUE);
        f->glBlendFunc(GL_ZERO, GL_ONE);
        nvgBeginFrame(vg, 32, 32, 1);
        nvgBeginPath(vg);
        nvgRect(vg, 0, 0, 32, 32);
        nvgFill(vg);
        vggl::Context* gl = backend(vg);
        EXPECT_GT(gl->ncalls, 0);
        EXPECT_GT(gl->nverts, 0);
        // The cancel comes before nvgEndFrame, so the flush at the end of the frame finds no
        // calls.
        vg->params.renderCancel(vg->params.userPtr);
        EXPECT_EQ(gl->ncalls, 0);
        EXPECT_EQ(gl->npaths, 0);
        EXPECT_EQ(gl->nverts, 0);
        EXPECT_EQ(gl->nuniforms, 0);
        nvgEndFrame(vg);
        EXPECT_TRUE(f->glIsEnabled(GL_CULL_FACE));
        EXPECT_FALSE(f->glIsEnabled(GL_BLEND));
        EXPECT_EQ(get_int(GL_BLEND_SRC_RGB), GL_ZERO);
        f->glGetBooleanv(GL_COLOR_WRITEMASK, mask);
        EXPECT_FALSE(mask[1]);
        f->glDisable(GL_CULL_FACE);
        // The context is used again by the next path, and a clear obeys the colour mask too, so
        // green has to be writable again.
        f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        f->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
        // nvgBeginFrame resets the state to a white fill with normal blending, so the cancelled
        // rectangle would have turned this pixel white.
        EXPECT_EQ(pixel(target.read(), 16, 16), (Rgba{0, 0, 0, 255})) << "the cancelled fill drew nothing";
        gl_delete(path, vg);
    }
}

// A white 8 × 8 image.
s32 white_image(NVGcontext* vg) {
    const std::vector<u8> white(8 * 8 * 4, 255);
    // The pixels live in a local vector, so the upload has to read them before this call returns.
    return nvgCreateImageRGBA(vg, 8, 8, 0, white.data());
}

// Draws into the framebuffer bound by the caller: red on the left half, the image once across the
// right half. Pixels 8, 16 and 24, 16 lie in the middle of the two halves.
void draw_test_frame(NVGcontext* vg, s32 image) {
    nvgBeginFrame(vg, 32, 32, 1);
    nvgBeginPath(vg);
    nvgRect(vg, 0, 0, 16, 32);
    nvgFillColor(vg, nvgRGBf(1, 0, 0));
    nvgFill(vg);
    nvgBeginPath(vg);
    nvgRect(vg, 16, 0, 16, 32);
    nvgFillPaint(vg, nvgImagePattern(vg, 16, 0, 16, 32, 0, image, 1));
    nvgFill(vg);
    nvgEndFrame(vg);
}

TEST_F(VgGlBackendTest, FramesDrawWithAnyContextOfTheShareGroupCurrent) {
    GlHarness& harness = GlHarness::instance();
    QOpenGLContext* third = harness.newContext();
    ASSERT_NE(third, nullptr);
    for (GlPath path : harness.paths()) {
        SCOPED_TRACE(gl_path_name(path));
        ASSERT_TRUE(harness.makeCurrentA());
        NVGcontext* vg = gl_create(path, FLAGS);
        ASSERT_NE(vg, nullptr);
        const s32 made_in_a = white_image(vg);

        // The renderer made in A draws with the canvas-like context B current into B's framebuffer.
        ASSERT_TRUE(harness.makeCurrent(harness.contextB()));
        s32 made_in_b = 0;
        {
            // Framebuffer objects are not shared between contexts, so the block ends the target's
            // life while the context it was made in is still current.
            GlTarget target(32, 32);
            target.bindAndClear(0, 0, 0, 255);
            draw_test_frame(vg, made_in_a);
            EXPECT_EQ(gl_error(), 0u) << "drawing with B current";
            const QImage read = target.read();
            keep_png(read, std::string("context B ") + gl_path_name(path));
            EXPECT_EQ(pixel(read, 8, 16), (Rgba{255, 0, 0, 255}));
            EXPECT_EQ(pixel(read, 24, 16), (Rgba{255, 255, 255, 255}));
            made_in_b = white_image(vg);
        }

        // A texture uploaded with B current draws in a third context.
        ASSERT_TRUE(harness.makeCurrent(third));
        {
            GlTarget target(32, 32);
            target.bindAndClear(0, 0, 0, 255);
            draw_test_frame(vg, made_in_b);
            EXPECT_EQ(gl_error(), 0u) << "drawing with a third context current";
            const QImage read = target.read();
            keep_png(read, std::string("third context ") + gl_path_name(path));
            EXPECT_EQ(pixel(read, 24, 16), (Rgba{255, 255, 255, 255}));
        }
        // Back to A, where the renderer was created, before it is deleted.
        ASSERT_TRUE(harness.makeCurrentA());
        gl_delete(path, vg);
    }
}

TEST_F(VgGlBackendTest, DebugFlagPrintsTheErrorLeftBeforeAFlush) {
    for (GlPath path : GlHarness::instance().paths()) {
        SCOPED_TRACE(gl_path_name(path));
        NVGcontext* vg = gl_create(path, NVG_ANTIALIAS | NVG_DEBUG | NVG_SCISSORING);
        ASSERT_NE(vg, nullptr);
        GlTarget target(16, 16);
        target.bindAndClear(0, 0, 0, 255);
        nvgBeginFrame(vg, 16, 16, 1);
        nvgBeginPath(vg);
        nvgRect(vg, 2, 2, 8, 8);
        nvgFill(vg);
        // GL keeps the error until it is read, so the first check inside the flush reports it
        // under the name of its own step, although the error was raised before. Reading clears it,
        // and the exact comparison below allows that one line only.
        QOpenGLContext::currentContext()->functions()->glEnable(0xBAD); // GL_INVALID_ENUM
        testing::internal::CaptureStdout();
        nvgEndFrame(vg);
        std::fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error 00000500 after triangles fill\n");
        gl_delete(path, vg);
    }
}

TEST_F(VgGlBackendTest, SpoiltShaderPrintsItsLogAndCreationFails) {
    for (GlPath path : GlHarness::instance().paths()) {
        SCOPED_TRACE(gl_path_name(path));
        vggl_spoil_fragment_shader_for_tests(true);
        testing::internal::CaptureStdout();
        NVGcontext* vg = gl_create(path, FLAGS);
        std::fflush(stdout);
        const std::string printed = testing::internal::GetCapturedStdout();
        // The switch outlives the creation, so it is turned off before any check, and later
        // creations compile the proper shader.
        vggl_spoil_fragment_shader_for_tests(false);
        EXPECT_EQ(vg, nullptr);
        gl_delete(path, vg);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(printed.rfind("Shader shader/frag error:\n", 0), 0u) << printed;
        // The header with an empty log would be 27 characters long, so anything longer contains
        // text from the compiler.
        EXPECT_GT(printed.size(), std::string("Shader shader/frag error:\n\n").size())
            << "the compiler's log";
    }
}

TEST_F(VgGlBackendTest, SteadyFramesAllocateNothing) {
    for (GlPath path : GlHarness::instance().paths()) {
        SCOPED_TRACE(gl_path_name(path));
        NVGcontext* vg = gl_create(path, FLAGS);
        ASSERT_NE(vg, nullptr);
        const s32 image = white_image(vg);
        GlTarget target(256, 256);
        const auto frame = [&] {
            target.bindAndClear(0, 0, 0, 255);
            nvgBeginFrame(vg, 256, 256, 1);
            for (int i = 0; i < 100; i++) {
                nvgBeginPath(vg);
                // Ten columns and ten rows, 25 pixels apart: shape 37 sits at 175, 75. The last
                // one ends at 225 + 22 = 247, inside the target.
                nvgRoundedRect(vg, f32(i % 10) * 25, f32(i / 10) * 25, 22, 22, 4);
                nvgFillColor(vg, nvgRGBAf(0.3f, 0.3f, 0.3f, 1));
                nvgFill(vg);
                nvgStroke(vg);
            }
            nvgBeginPath(vg);
            nvgRect(vg, 100, 100, 50, 50);
            nvgFillPaint(vg, nvgImagePattern(vg, 100, 100, 50, 50, 0, image, 1));
            nvgFill(vg);
            nvgEndFrame(vg);
        };
        // The first frames may allocate while buffers grow to the size this content needs. The
        // third draws exactly the same, so the allocation count must stand still.
        frame();
        frame();
        const u64 allocs = memory_stat(MEMSTAT_Allocs);
        frame();
        EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs);
        gl_delete(path, vg);
    }
}

} // namespace
} // namespace qm::test
