// The renderer context: creation and deletion, frames, the render-state stack, transforms, paints,
// the scissor and images.

#include "vgtest.h"

#include "qm/vg/vg.h"

#include <cstring>

namespace qm::test {
namespace {

// Drives the context through its public calls and checks both ends: the fields of m_ctx and its
// current state, and what the recording back end m_recorder received. Beginning a frame collapses
// the state stack to one reset state, so table-driven tests that open a frame in each pass do not
// inherit settings from the pass before. Anything written straight into state() therefore has to
// come after nvgBeginFrame and before the call that reads it. Failures are provoked through
// switches on the recorder, and results are read from its counters, textures and last call.
class VgContextTest : public VgTest {};

TEST_F(VgContextTest, CreationMakesFontImageZeroAndDeletionEndsTheBackEnd) {
    // The fixture has made the context before the body runs, so this counts that one creation; no
    // frame has begun yet, and the tolerances below are those for a ratio of 1.
    ASSERT_EQ(m_recorder.creates, 1);
    const VgRecordedTexture* atlas = m_recorder.texture(m_ctx->fontImages[0]);
    ASSERT_NE(atlas, nullptr) << "font image 0 is a texture of the back end";
    EXPECT_EQ(atlas->type, NVG_TEXTURE_ALPHA);
    EXPECT_EQ(atlas->width, 512);
    EXPECT_EQ(atlas->height, 512);
    EXPECT_EQ(atlas->flags, 0);
    EXPECT_EQ(m_ctx->fontImageIdx, 0);
    EXPECT_EQ(m_ctx->nstates, 1);
    EXPECT_FLOAT_EQ(m_ctx->tessTol, 0.25f);
    EXPECT_FLOAT_EQ(m_ctx->distTol, 0.01f);
    EXPECT_FLOAT_EQ(m_ctx->fringeWidth, 1.0f);

    // A second font image (as text growth makes) is deleted with the context as well.
    m_ctx->fontImages[2] =
        m_recorder.params().renderCreateTexture(&m_recorder, NVG_TEXTURE_ALPHA, 8, 8, 0, nullptr);
    // Slot 2 was filled while fontImageIdx is still 0, so an empty texture list afterwards shows
    // that deletion goes past the current index.
    nvgDeleteInternal(m_ctx);
    // The pointer dangles after the delete. Null is a value that nvgDeleteInternal accepts, as the
    // call below shows.
    m_ctx = nullptr;
    EXPECT_TRUE(m_recorder.textures().empty()) << "every font image deleted";
    EXPECT_EQ(m_recorder.deletes, 1);
    nvgDeleteInternal(nullptr);
    EXPECT_EQ(m_recorder.deletes, 1) << "a null context is ignored";
}

TEST_F(VgContextTest, FailedCreationGivesNullAfterExactlyOneBackEndDelete) {
    struct Case {
        const char* name;
        bool createFails;
        bool textureFails;
    };
    // The first case fails inside the back end's creation, the second after it succeeded. Both
    // must end in one renderDelete, so a back end's delete has to cope with a create that reported
    // failure.
    const Case cases[] = {{"renderCreate fails", true, false}, {"font image 0 fails", false, true}};
    for (const Case& c : cases) {
        // A fresh recorder for each case starts its counters at zero, apart from the fixture's
        // recorder, which already holds one creation.
        VgRecorder recorder;
        recorder.createFails = c.createFails;
        recorder.createTextureFails = c.textureFails;
        NVGparams params = recorder.params();
        EXPECT_EQ(nvgCreateInternal(&params), nullptr) << c.name;
        EXPECT_EQ(recorder.creates, 1) << c.name;
        EXPECT_EQ(recorder.deletes, 1) << c.name;
        EXPECT_TRUE(recorder.textures().empty()) << c.name;
    }
}

TEST_F(VgContextTest, BeginFrameLeavesOneResetStateAndDerivesTheTolerances) {
    struct Case {
        f32 ratio;
        f32 width, height;
    };
    const Case cases[] = {{1.0f, 640, 480}, {2.0f, 1280, 800}, {1.5f, 300, 200}};
    for (const Case& c : cases) {
        // Two saves and a changed width leave three states, which the next begin has to drop. A
        // frame ends without matching restores here, and that is allowed.
        nvgSave(m_ctx);
        nvgSave(m_ctx);
        nvgStrokeWidth(m_ctx, 7);
        // Non-zero counters make sure the zeros checked below come from nvgBeginFrame.
        m_ctx->drawCallCount = m_ctx->fillTriCount = m_ctx->strokeTriCount = m_ctx->textTriCount = 5;

        nvgBeginFrame(m_ctx, c.width, c.height, c.ratio);
        EXPECT_EQ(m_ctx->nstates, 1);
        EXPECT_FLOAT_EQ(state()->strokeWidth, 1.0f);
        // All three lengths shrink with the ratio to stay constant in device pixels: at ratio 2
        // they are 0.125, 0.005 and 0.5.
        EXPECT_FLOAT_EQ(m_ctx->tessTol, 0.25f / c.ratio);
        EXPECT_FLOAT_EQ(m_ctx->distTol, 0.01f / c.ratio);
        EXPECT_FLOAT_EQ(m_ctx->fringeWidth, 1.0f / c.ratio);
        EXPECT_FLOAT_EQ(m_ctx->devicePxRatio, c.ratio);
        const std::array<f32, 5> viewport = {0, 0, c.width, c.height, c.ratio};
        EXPECT_EQ(m_recorder.viewport, viewport);
        EXPECT_EQ(m_ctx->drawCallCount, 0);
        EXPECT_EQ(m_ctx->fillTriCount, 0);
        EXPECT_EQ(m_ctx->strokeTriCount, 0);
        EXPECT_EQ(m_ctx->textTriCount, 0);

        // The recorder counts flushes across all three passes, so the check is on the difference.
        const s32 flushes = m_recorder.flushes;
        nvgEndFrame(m_ctx);
        EXPECT_EQ(m_recorder.flushes, flushes + 1);
    }
    // One viewport for each begin, hence none from creating the context; resetting the states does
    // not cancel anything in the back end either.
    EXPECT_EQ(m_recorder.viewports, 3);
    EXPECT_EQ(m_recorder.cancels, 0);
}

TEST_F(VgContextTest, NonPositiveRatioIsReportedAndTreatedAsOne) {
    AssertCapture asserts;
    // Dividing by a ratio of 0 would make the fringe and the tolerances infinite. The begin
    // asserts once, goes on with 1, and passes that 1 to the back end instead of the raw 0.
    nvgBeginFrame(m_ctx, 100, 100, 0.0f);
    EXPECT_EQ(asserts.count(), 1u);
    expectAssertions();
    EXPECT_FLOAT_EQ(m_ctx->fringeWidth, 1.0f);
    EXPECT_FLOAT_EQ(m_recorder.viewport[4], 1.0f);
}

TEST_F(VgContextTest, ResetGivesEveryFieldItsResetValue) {
    nvgBeginFrame(m_ctx, 100, 100, 1);
    // Change every field that a setter or the record reaches.
    NVGstate* s = state();
    // A float made of these bytes is about 1.5e16, which matches no reset value, so a field that
    // nvgReset forgets shows up below.
    std::memset(s, 0x5a, sizeof(*s));
    nvgReset(m_ctx);
    s = state();

    const NVGcolor white = {1, 1, 1, 1}, black = {0, 0, 0, 1};
    struct Field {
        const char* name;
        f32 actual;
        f32 expected;
    };
    // Enums and integers are cast to f32 so that one loop can compare them; small whole numbers
    // survive the cast exactly. Text align 65 is left (1) plus baseline (64). A scissor extent of
    // -1 means no scissor: nvgScissor itself clamps sizes at 0 and cannot produce it.
    const Field fields[] = {
        {"composite srcRGB", f32(s->compositeOperation.srcRGB), f32(NVG_ONE)},
        {"composite dstRGB", f32(s->compositeOperation.dstRGB), f32(NVG_ONE_MINUS_SRC_ALPHA)},
        {"composite srcAlpha", f32(s->compositeOperation.srcAlpha), f32(NVG_ONE)},
        {"composite dstAlpha", f32(s->compositeOperation.dstAlpha), f32(NVG_ONE_MINUS_SRC_ALPHA)},
        {"shape anti-alias", f32(s->shapeAntiAlias), 1},
        {"stroke width", s->strokeWidth, 1},
        {"miter limit", s->miterLimit, 10},
        {"line join", f32(s->lineJoin), f32(NVG_MITER)},
        {"line cap", f32(s->lineCap), f32(NVG_BUTT)},
        {"alpha", s->alpha, 1},
        {"pulse", s->pulse, 0},
        {"highlight", f32(s->highlight), 0},
        {"xform a", s->xform[0], 1},
        {"xform b", s->xform[1], 0},
        {"xform c", s->xform[2], 0},
        {"xform d", s->xform[3], 1},
        {"xform e", s->xform[4], 0},
        {"xform f", s->xform[5], 0},
        {"scissor extent x", s->scissor.extent[0], -1},
        {"scissor extent y", s->scissor.extent[1], -1},
        {"font size", s->fontSize, 16},
        {"letter spacing", s->letterSpacing, 0},
        {"line height", s->lineHeight, 1},
        {"font blur", s->fontBlur, 0},
        {"text align", f32(s->textAlign), 65},
        {"font id", f32(s->fontId), 0},
    };
    for (const Field& f : fields)
        EXPECT_EQ(f.actual, f.expected) << f.name;
    for (f32 v : s->scissor.xform)
        EXPECT_EQ(v, 0.0f) << "scissor transform all zero";

    // The solid paints: identity, feather 1, both colours the colour, everything else zero.
    struct PaintCase {
        const char* name;
        const NVGpaint* paint;
        NVGcolor color;
    };
    const PaintCase paints[] = {{"fill", &s->fill, white}, {"stroke", &s->stroke, black}};
    for (const PaintCase& p : paints) {
        NVGpaint expected;
        // memcmp looks at padding too, so the expected paint starts from zeroed bytes. This also
        // covers fields not set here, such as image, radius, pulse and highlight.
        std::memset(&expected, 0, sizeof(expected));
        expected.xform[0] = expected.xform[3] = 1;
        expected.feather = 1;
        expected.innerColor = expected.outerColor = p.color;
        EXPECT_EQ(std::memcmp(p.paint, &expected, sizeof(expected)), 0) << p.name << " paint";
    }
    // The setter writes into the current state in place, so s still points at the paint it
    // changes. A new state field or paint field has to keep both ways of making a solid paint
    // equal byte for byte.
    nvgFillColor(m_ctx, nvgRGBf(0.2f, 0.4f, 0.6f));
    NVGpaint expected;
    std::memset(&expected, 0, sizeof(expected));
    expected.xform[0] = expected.xform[3] = 1;
    expected.feather = 1;
    expected.innerColor = expected.outerColor = {0.2f, 0.4f, 0.6f, 1.0f};
    EXPECT_EQ(std::memcmp(&s->fill, &expected, sizeof(expected)), 0)
        << "nvgFillColor makes the same solid paint";
}

TEST_F(VgContextTest, SaveStopsAt32StatesAndRestoreKeepsTheFirst) {
    nvgBeginFrame(m_ctx, 100, 100, 1);
    // 31 saves on top of the first state: the state pushed in pass i holds width i, so each width
    // tells which state is on top.
    for (int i = 1; i < NVG_MAX_STATES; i++) {
        nvgSave(m_ctx);
        nvgStrokeWidth(m_ctx, f32(i));
    }
    ASSERT_EQ(m_ctx->nstates, 32);
    nvgSave(m_ctx);
    EXPECT_EQ(m_ctx->nstates, 32) << "the 33rd save is ignored";
    EXPECT_FLOAT_EQ(state()->strokeWidth, 31.0f);
    // The 99 overwrites the state that held 31, and the restore then removes that state and
    // uncovers the one with 30.
    nvgStrokeWidth(m_ctx, 99);
    nvgRestore(m_ctx);
    EXPECT_FLOAT_EQ(state()->strokeWidth, 30.0f) << "the ignored save pushed nothing";

    // 31 states remain here, so 30 restores reach the first one and the last 10 must do nothing.
    for (int i = 0; i < 40; i++)
        nvgRestore(m_ctx);
    EXPECT_EQ(m_ctx->nstates, 1);
    EXPECT_FLOAT_EQ(state()->strokeWidth, 1.0f) << "the first state is kept";
}

TEST_F(VgContextTest, StateSetInsideSaveRestoreEndsWithTheRestore) {
    nvgBeginFrame(m_ctx, 100, 100, 1);
    // The pulse is set before the save and the highlight after it, so the two fills tell
    // inheritance into the saved state apart from the undoing by the restore.
    nvgPulse(m_ctx, 0.75f);
    nvgSave(m_ctx);
    nvgHighlight(m_ctx, 1);
    nvgTranslate(m_ctx, 10, 0);
    nvgBeginPath(m_ctx);
    nvgRect(m_ctx, 0, 0, 10, 10);
    nvgFill(m_ctx);
    EXPECT_EQ(m_recorder.lastCall().paint.highlight, 1);
    EXPECT_FLOAT_EQ(m_recorder.lastCall().paint.pulse, 0.75f) << "the save copies the pulse";
    nvgRestore(m_ctx);
    nvgBeginPath(m_ctx);
    nvgRect(m_ctx, 0, 0, 10, 10);
    nvgFill(m_ctx);
    EXPECT_EQ(m_recorder.lastCall().paint.highlight, 0);
    EXPECT_FLOAT_EQ(m_recorder.lastCall().bounds[0], 0.0f) << "the translation ended with the restore";
}

TEST_F(VgContextTest, TranslateAppliesBeforeTheCurrentTransform) {
    nvgBeginFrame(m_ctx, 100, 100, 1);
    // A quarter turn: (x, y) -> (-y, x).
    const f32 rotate[6] = {0, 1, -1, 0, 0, 0};
    // The six values a to f mean x' = a x + c y + e and y' = b x + d y + f.
    std::memcpy(state()->xform, rotate, sizeof(rotate));
    nvgTranslate(m_ctx, 10, 0);
    nvgBeginPath(m_ctx);
    // Points are transformed when they are appended, so the command buffer already holds the
    // device position, before any fill or stroke.
    nvgMoveTo(m_ctx, 0, 0);
    // Translated first, then rotated: (10, 0) -> (0, 10). The other order would give (10, 0).
    EXPECT_FLOAT_EQ(m_ctx->commands[1], 0.0f);
    EXPECT_FLOAT_EQ(m_ctx->commands[2], 10.0f);
}

TEST_F(VgContextTest, FillPaintTakesThePaintTransformFirstThenTheState) {
    nvgBeginFrame(m_ctx, 100, 100, 1);
    nvgTransformScale(state()->xform, 2, 2);
    NVGpaint paint = nvgImagePattern(m_ctx, 5, 0, 10, 10, 0, 1, 1);
    // The product is formed when the paint is set: the state's fill holds the combined matrix,
    // while the extent stays in the paint's own units. Nothing is drawn, so image id 1 need not
    // exist.
    nvgFillPaint(m_ctx, paint);
    // Paint then state: x -> 2 (x + 5) = 2x + 10 (the other order gives 2x + 5).
    EXPECT_FLOAT_EQ(state()->fill.xform[0], 2.0f);
    EXPECT_FLOAT_EQ(state()->fill.xform[4], 10.0f);
    EXPECT_EQ(state()->fill.image, 1);
    EXPECT_FLOAT_EQ(state()->fill.extent[0], 10.0f);
}

TEST_F(VgContextTest, ImagePatternRotatesAboutItsOriginAndTintsWhite) {
    const NVGpaint p = nvgImagePattern(m_ctx, 3, 4, 64, 32, nvgDegToRad(90), 7, 0.5f);
    // The cosine of 90 degrees in single precision is slightly off 0, hence the tolerance of 1e-6.
    // The origin (3, 4) lands unrotated in the last two places.
    const f32 expected[6] = {0, 1, -1, 0, 3, 4};
    for (int i = 0; i < 6; i++)
        EXPECT_NEAR(p.xform[i], expected[i], 1e-6f) << "xform " << i;
    EXPECT_EQ(p.extent[0], 64.0f);
    EXPECT_EQ(p.extent[1], 32.0f);
    EXPECT_EQ(p.radius, 0.0f);
    EXPECT_EQ(p.feather, 0.0f);
    EXPECT_EQ(p.image, 7);
    for (const NVGcolor& c : {p.innerColor, p.outerColor}) {
        EXPECT_EQ(c.r, 1.0f);
        EXPECT_EQ(c.g, 1.0f);
        EXPECT_EQ(c.b, 1.0f);
        EXPECT_EQ(c.a, 0.5f);
    }
    EXPECT_EQ(p.pulse, 0.0f);
    EXPECT_EQ(p.highlight, 0);
}

TEST_F(VgContextTest, ScissorClampsItsSizeAndFollowsTheStateTransform) {
    struct Case {
        const char* name;
        f32 state[6];
        f32 x, y, w, h;
        f32 xform[6];
        f32 extent[2];
    };
    // The scissor is stored as a centre and half sizes. Plain: half of 40 by 60 is (20, 30), and
    // the centre is (10 + 20, 20 + 30) = (30, 50). A negative size becomes 0 before halving, so
    // the centre stays on that edge. Scaled: the centre moves to (2 · 30 + 5, 2 · 50 + 7) = (65,
    // 107), while the extent stays (20, 30) because the matrix carries the scale.
    const Case cases[] = {
        {"plain", {1, 0, 0, 1, 0, 0}, 10, 20, 40, 60, {1, 0, 0, 1, 30, 50}, {20, 30}},
        {"negative width", {1, 0, 0, 1, 0, 0}, 10, 20, -40, 60, {1, 0, 0, 1, 10, 50}, {0, 30}},
        {"negative height", {1, 0, 0, 1, 0, 0}, 10, 20, 40, -1, {1, 0, 0, 1, 30, 20}, {20, 0}},
        {"scaled and moved", {2, 0, 0, 2, 5, 7}, 10, 20, 40, 60, {2, 0, 0, 2, 65, 107}, {20, 30}},
    };
    for (const Case& c : cases) {
        nvgBeginFrame(m_ctx, 100, 100, 1);
        std::memcpy(state()->xform, c.state, sizeof(c.state));
        nvgScissor(m_ctx, c.x, c.y, c.w, c.h);
        for (int i = 0; i < 6; i++)
            EXPECT_FLOAT_EQ(state()->scissor.xform[i], c.xform[i]) << c.name << " xform " << i;
        EXPECT_FLOAT_EQ(state()->scissor.extent[0], c.extent[0]) << c.name;
        EXPECT_FLOAT_EQ(state()->scissor.extent[1], c.extent[1]) << c.name;
    }
}

TEST_F(VgContextTest, TransformInverseIsExactOrIdentityForSingularTransforms) {
    f32 inv[6];
    const f32 singular[6] = {1, 0, 0, 0, 5, 5};
    // The determinant is 1 · 0 - 0 · 0 = 0. The return value reports it, and the output is still
    // written, so a caller that ignores the result gets the identity.
    EXPECT_EQ(nvgTransformInverse(inv, singular), 0);
    const f32 identity[6] = {1, 0, 0, 1, 0, 0};
    EXPECT_EQ(std::memcmp(inv, identity, sizeof(inv)), 0);

    struct Case {
        const char* name;
        f32 t[6];
        f32 inverse[6];
    };
    const Case cases[] = {
        {"scale and offset", {2, 0, 0, 4, 10, 20}, {0.5f, 0, 0, 0.25f, -5, -5}},
        // a·d = 2^26 − 1 rounds to c·b = 2^26 in single precision; in double the determinant is −1.
        {"determinant lost in single precision",
         {8193, 8192, 8192, 8191, 0, 0},
         {-8191, 8192, 8192, -8193, 0, 0}},
    };
    for (const Case& c : cases) {
        // A determinant computed in single precision would be 0 in the second case and take the
        // singular branch, which this return value exposes.
        ASSERT_EQ(nvgTransformInverse(inv, c.t), 1) << c.name;
        for (int i = 0; i < 6; i++)
            EXPECT_FLOAT_EQ(inv[i], c.inverse[i]) << c.name << " " << i;
    }
}

TEST_F(VgContextTest, TransformHelpersBuildAndChain) {
    f32 t[6], s[6];
    nvgTransformTranslate(t, 3, 4);
    nvgTransformScale(s, 2, 5);
    // The product replaces the first argument, and the first argument's transform acts first: the
    // offset (3, 4) is scaled to (6, 20).
    nvgTransformMultiply(t, s);
    // Translate then scale: (x, y) -> (2 (x + 3), 5 (y + 4)).
    const f32 expected[6] = {2, 0, 0, 5, 6, 20};
    for (int i = 0; i < 6; i++)
        EXPECT_FLOAT_EQ(t[i], expected[i]) << i;
    EXPECT_FLOAT_EQ(nvgDegToRad(180), 3.1415927f);
    const NVGcolor c = nvgRGBAf(0.1f, 0.2f, 0.3f, 0.4f);
    EXPECT_EQ(c.a, 0.4f);
    EXPECT_EQ(nvgRGBf(0.1f, 0.2f, 0.3f).a, 1.0f);
}

TEST_F(VgContextTest, CompositeOperationAndTextSettersChangeTheState) {
    // The two-factor call sets colour and alpha factors alike. No frame is open: the setters work
    // on the state that creation left.
    nvgGlobalCompositeBlendFunc(m_ctx, NVG_DST_COLOR, NVG_ZERO);
    const NVGcompositeOperationState& op = state()->compositeOperation;
    EXPECT_EQ(op.srcRGB, NVG_DST_COLOR);
    EXPECT_EQ(op.dstRGB, NVG_ZERO);
    EXPECT_EQ(op.srcAlpha, NVG_DST_COLOR);
    EXPECT_EQ(op.dstAlpha, NVG_ZERO);
    nvgFontSize(m_ctx, 12.5f);
    nvgTextAlign(m_ctx, NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE);
    nvgFontFaceId(m_ctx, 1);
    EXPECT_EQ(state()->fontSize, 12.5f);
    // 18 is centre (2) plus middle (16).
    EXPECT_EQ(state()->textAlign, 18);
    EXPECT_EQ(state()->fontId, 1);
}

TEST_F(VgContextTest, ImagesGoThroughTheBackEnd) {
    const u8 first[2 * 2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const s32 image = nvgCreateImageRGBA(m_ctx, 2, 2, NVG_IMAGE_NEAREST, first);
    ASSERT_NE(image, 0);
    const VgRecordedTexture* t = m_recorder.texture(image);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->type, NVG_TEXTURE_RGBA);
    EXPECT_EQ(t->flags, NVG_IMAGE_NEAREST);
    EXPECT_EQ(t->pixels, std::vector<u8>(first, first + 16));

    u8 second[16];
    for (int i = 0; i < 16; i++)
        second[i] = u8(100 + i);
    // The call takes no size, so the context has to find the 2 by 2 from the image id before it
    // can pass a rectangle on.
    nvgUpdateImage(m_ctx, image, second);
    ASSERT_EQ(t->updates.size(), 1u);
    EXPECT_EQ(t->updates[0], (std::array<s32, 4>{0, 0, 2, 2})) << "the whole image replaced";
    EXPECT_EQ(t->pixels, std::vector<u8>(second, second + 16));

    const s32 updates = m_recorder.textureUpdates;
    nvgUpdateImage(m_ctx, image + 100, first);
    EXPECT_EQ(m_recorder.textureUpdates, updates) << "an unknown id changes nothing";
    EXPECT_EQ(t->pixels, std::vector<u8>(second, second + 16));

    // The record behind t goes with the texture, so t is not read after this line. Deleting the
    // same id again must simply do nothing.
    nvgDeleteImage(m_ctx, image);
    EXPECT_EQ(m_recorder.texture(image), nullptr);
    nvgDeleteImage(m_ctx, image);

    // A failed creation returns 0, which is why 0 can stand for "no image" in a paint.
    m_recorder.createTextureFails = true;
    EXPECT_EQ(nvgCreateImageRGBA(m_ctx, 2, 2, 0, first), 0);
}

} // namespace
} // namespace qm::test
