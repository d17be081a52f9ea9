// The renderer context: creation and deletion, frames, the render-state stack, transforms, paints
// and images.

#include "qm/vg/fontstash.h"
#include "vginternal.h"
#include "vgtextinternal.h"

#include <cmath>

namespace qm {

namespace {

// Drives the renderer through the callback table in params: the context owns the path commands,
// path cache, font stash and font images, while textures and drawing belong to the back end behind
// userPtr. nvgBeginFrame rebuilds a single default render state, the setters change the top of the
// state stack, and nvgEndFrame flushes what was recorded. Transforms are six floats, two axis
// columns then the translation, and paints and scissors are combined with the current transform at
// the moment they are set.
constexpr s32 INITIAL_COMMANDS = 256;

// Keeps tolerances and the antialiasing fringe constant in device pixels while coordinates are
// logical: a ratio of 2 gives a fringe of 0.5 logical units, which is one device pixel. The ratio
// must be positive, as it is a divisor.
void set_device_pixel_ratio(NVGcontext* ctx, f32 ratio) {
    ctx->tessTol = 0.25f / ratio;
    ctx->distTol = 0.01f / ratio;
    ctx->fringeWidth = 1.0f / ratio;
    ctx->devicePxRatio = ratio;
}

void transform_identity(f32* t) {
    t[0] = 1.0f;
    t[1] = 0.0f;
    t[2] = 0.0f;
    t[3] = 1.0f;
    t[4] = 0.0f;
    t[5] = 0.0f;
}

// A solid paint of one colour: identity transform, feather 1, everything else zero.
void set_paint_color(NVGpaint* paint, NVGcolor color) {
    std::memset(paint, 0, sizeof(*paint));
    transform_identity(paint->xform);
    // The general fragment program divides by the feather, so it must not be zero even for a solid
    // colour.
    paint->feather = 1.0f;
    paint->innerColor = color;
    paint->outerColor = color;
}

} // namespace

// ---- creation and deletion ----

NVGcontext* nvgCreateInternal(NVGparams* params) {
    QM_ASSERT(params != nullptr);
    if (!params) return nullptr;
    // Zero filling matters beyond the defaults: the error path runs nvgDeleteInternal on a
    // half-built context and relies on unset pointers being null and unset font images being 0.
    auto* ctx = static_cast<NVGcontext*>(
        memory_alloc(sizeof(NVGcontext), alignof(NVGcontext), NVG_TAG, MEMORYFLAG_ZeroFill));
    if (!ctx) {
        // Nothing of ours to free, but the back end's own context is still ours to end.
        if (params->renderDelete) params->renderDelete(params->userPtr);
        return nullptr;
    }
    // The table is copied, so the caller's struct may go away afterwards; what userPtr points to
    // must last as long as the context.
    ctx->params = *params;

    ctx->commands = nullptr;
    if (!nvg_realloc(ctx->commands, 0, INITIAL_COMMANDS)) goto error;
    ctx->ccommands = INITIAL_COMMANDS;
    ctx->ncommands = 0;

    ctx->cache = nvg_cache_create();
    if (!ctx->cache) goto error;

    // nvgReset writes into the top state, so one has to be pushed first.
    nvgSave(ctx);
    nvgReset(ctx);
    set_device_pixel_ratio(ctx, 1.0f);

    // Has to succeed before the font atlas texture can be requested below.
    if (ctx->params.renderCreate(ctx->params.userPtr) == 0) goto error;

    ctx->fs = fontstash_create(NVG_INITIAL_FONT_ATLAS, NVG_INITIAL_FONT_ATLAS);
    if (!ctx->fs) goto error;

    ctx->fontImages[0] = ctx->params.renderCreateTexture(
        ctx->params.userPtr, NVG_TEXTURE_ALPHA, NVG_INITIAL_FONT_ATLAS, NVG_INITIAL_FONT_ATLAS, 0, nullptr);
    if (ctx->fontImages[0] == 0) goto error;
    ctx->fontImageIdx = 0;
    return ctx;

error:
    // Also calls renderDelete, even when renderCreate failed or was not reached, so the back end
    // has to cope with deletion in that condition, and the caller must not end it a second time.
    nvgDeleteInternal(ctx);
    return nullptr;
}

void nvgDeleteInternal(NVGcontext* ctx) {
    if (!ctx) return;
    memory_free(ctx->commands);
    ctx->commands = nullptr;
    nvg_cache_delete(ctx->cache);
    ctx->cache = nullptr;
    fontstash_delete(ctx->fs);
    ctx->fs = nullptr;
    // The font images are released through the back end, so this loop has to come before
    // renderDelete.
    for (s32& image : ctx->fontImages) {
        if (image != 0) {
            nvgDeleteImage(ctx, image);
            image = 0;
        }
    }
    if (ctx->params.renderDelete) ctx->params.renderDelete(ctx->params.userPtr);
    // Last, because the callbacks and userPtr used above are read from the context itself.
    memory_free(ctx);
}

// ---- frames ----

void nvgBeginFrame(NVGcontext* ctx, f32 windowWidth, f32 windowHeight, f32 devicePixelRatio) {
    QM_ASSERT(devicePixelRatio > 0.0f);
    // A ratio of 0 or less would make every tolerance infinite or negative.
    if (!(devicePixelRatio > 0.0f)) devicePixelRatio = 1.0f;
    // Discards states left over from unbalanced saves; with the count at 0, nvgSave pushes without
    // copying a predecessor and nvgReset fills the slot.
    ctx->nstates = 0;
    nvgSave(ctx);
    nvgReset(ctx);
    set_device_pixel_ratio(ctx, devicePixelRatio);
    ctx->params.renderViewport(ctx->params.userPtr, 0.0f, 0.0f, windowWidth, windowHeight, devicePixelRatio);
    ctx->drawCallCount = 0;
    ctx->fillTriCount = 0;
    ctx->strokeTriCount = 0;
    ctx->textTriCount = 0;
}

void nvgEndFrame(NVGcontext* ctx) {
    ctx->params.renderFlush(ctx->params.userPtr);
    nvg_text_end_frame(ctx);
}

// ---- render state ----

void nvgSave(NVGcontext* ctx) {
    // With the stack full the call does nothing, and no error is reported.
    if (ctx->nstates >= NVG_MAX_STATES) return;
    if (ctx->nstates > 0) ctx->states[ctx->nstates] = ctx->states[ctx->nstates - 1];
    ctx->nstates++;
}

void nvgRestore(NVGcontext* ctx) {
    // The bottom state is never popped, so setters have a state to write to even after surplus
    // restores.
    if (ctx->nstates <= 1) return;
    ctx->nstates--;
}

void nvgReset(NVGcontext* ctx) {
    NVGstate* state = nvg_state(ctx);
    std::memset(state, 0, sizeof(*state));
    state->compositeOperation = {NVG_ONE, NVG_ONE_MINUS_SRC_ALPHA, NVG_ONE, NVG_ONE_MINUS_SRC_ALPHA};
    state->shapeAntiAlias = 1;
    set_paint_color(&state->fill, nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f));
    set_paint_color(&state->stroke, nvgRGBAf(0.0f, 0.0f, 0.0f, 1.0f));
    state->strokeWidth = 1.0f;
    state->miterLimit = 10.0f;
    state->lineJoin = NVG_MITER;
    state->lineCap = NVG_BUTT;
    state->alpha = 1.0f;
    state->pulse = 0.0f;
    state->highlight = 0;
    transform_identity(state->xform);
    // Negative half sizes mark the state as having no scissor; nvgScissor itself cannot produce
    // them.
    state->scissor.extent[0] = -1.0f;
    state->scissor.extent[1] = -1.0f;
    state->fontSize = 16.0f;
    state->letterSpacing = 0.0f;
    state->lineHeight = 1.0f;
    state->fontBlur = 0.0f;
    state->textAlign = NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE;
    state->fontId = 0;
}

void nvgStrokeWidth(NVGcontext* ctx, f32 width) {
    nvg_state(ctx)->strokeWidth = width;
}

void nvgPulse(NVGcontext* ctx, f32 pulse) {
    nvg_state(ctx)->pulse = pulse;
}

void nvgHighlight(NVGcontext* ctx, s32 on) {
    nvg_state(ctx)->highlight = on;
}

void nvgTranslate(NVGcontext* ctx, f32 x, f32 y) {
    f32* t = nvg_state(ctx)->xform;
    // The offset is taken in the current local axes: with a scale of 2 and a translation of 10,
    // moving x by 5 gives 10 + 5 * 2 = 20.
    t[4] += x * t[0] + y * t[2];
    t[5] += x * t[1] + y * t[3];
}

void nvgStrokeColor(NVGcontext* ctx, NVGcolor color) {
    set_paint_color(&nvg_state(ctx)->stroke, color);
}

void nvgFillColor(NVGcontext* ctx, NVGcolor color) {
    set_paint_color(&nvg_state(ctx)->fill, color);
}

void nvgFillPaint(NVGcontext* ctx, NVGpaint paint) {
    NVGstate* state = nvg_state(ctx);
    state->fill = paint;
    // Fixes the paint in place under the current transform; later transform changes do not move
    // it.
    nvgTransformMultiply(state->fill.xform, state->xform);
}

void nvgScissor(NVGcontext* ctx, f32 x, f32 y, f32 w, f32 h) {
    NVGstate* state = nvg_state(ctx);
    // A negative size becomes an empty scissor instead of being mistaken for the "no scissor"
    // extents.
    w = std::fmax(0.0f, w);
    h = std::fmax(0.0f, h);
    // Stored as centre and half size: x 10, y 20, w 100, h 40 give the centre (60, 40) and extents
    // (50, 20). It replaces the previous scissor and does not intersect with it.
    nvgTransformTranslate(state->scissor.xform, x + w * 0.5f, y + h * 0.5f);
    nvgTransformMultiply(state->scissor.xform, state->xform);
    state->scissor.extent[0] = w * 0.5f;
    state->scissor.extent[1] = h * 0.5f;
}

void nvgGlobalCompositeBlendFunc(NVGcontext* ctx, s32 sfactor, s32 dfactor) {
    nvg_state(ctx)->compositeOperation = {sfactor, dfactor, sfactor, dfactor};
}

void nvgFontSize(NVGcontext* ctx, f32 size) {
    nvg_state(ctx)->fontSize = size;
}

void nvgTextAlign(NVGcontext* ctx, s32 align) {
    nvg_state(ctx)->textAlign = align;
}

void nvgFontFaceId(NVGcontext* ctx, s32 font) {
    nvg_state(ctx)->fontId = font;
}

// ---- values and transforms ----

NVGcolor nvgRGBf(f32 r, f32 g, f32 b) {
    return NVGcolor{r, g, b, 1.0f};
}

NVGcolor nvgRGBAf(f32 r, f32 g, f32 b, f32 a) {
    return NVGcolor{r, g, b, a};
}

NVGpaint nvgImagePattern(NVGcontext*, f32 ox, f32 oy, f32 ex, f32 ey, f32 angle, s32 image, f32 alpha) {
    NVGpaint paint;
    std::memset(&paint, 0, sizeof(paint));
    const f32 cs = std::cos(angle);
    const f32 sn = std::sin(angle);
    paint.xform[0] = cs;
    paint.xform[1] = sn;
    paint.xform[2] = -sn;
    paint.xform[3] = cs;
    paint.xform[4] = ox;
    paint.xform[5] = oy;
    paint.extent[0] = ex;
    paint.extent[1] = ey;
    paint.image = image;
    paint.innerColor = paint.outerColor = nvgRGBAf(1.0f, 1.0f, 1.0f, alpha);
    return paint;
}

void nvgTransformTranslate(f32* dst, f32 tx, f32 ty) {
    transform_identity(dst);
    dst[4] = tx;
    dst[5] = ty;
}

void nvgTransformScale(f32* dst, f32 sx, f32 sy) {
    transform_identity(dst);
    dst[0] = sx;
    dst[3] = sy;
}

// Leaves in t the transform that applies t first and then s. All six results are computed before
// the first write, so s may be the same array as t.
void nvgTransformMultiply(f32* t, const f32* s) {
    const f32 a = t[0] * s[0] + t[1] * s[2];
    const f32 c = t[2] * s[0] + t[3] * s[2];
    const f32 e = t[4] * s[0] + t[5] * s[2] + s[4];
    const f32 b = t[0] * s[1] + t[1] * s[3];
    const f32 d = t[2] * s[1] + t[3] * s[3];
    const f32 f = t[4] * s[1] + t[5] * s[3] + s[5];
    t[0] = a;
    t[1] = b;
    t[2] = c;
    t[3] = d;
    t[4] = e;
    t[5] = f;
}

// Returns 0 and the identity when the determinant is within 1e-6 of zero, which includes very
// small scales: 0.0005 on both axes gives 2.5e-7. Otherwise returns 1; a scale of 2 with an x
// translation of 10 inverts to a scale of 0.5 and a translation of -5. The inputs are copied
// first, so inv may be t.
s32 nvgTransformInverse(f32* inv, const f32* t) {
    const f64 a = t[0], b = t[1], c = t[2], d = t[3], e = t[4], f = t[5];
    const f64 det = a * d - c * b;
    if (det > -1e-6 && det < 1e-6) {
        transform_identity(inv);
        return 0;
    }
    const f64 invdet = 1.0 / det;
    inv[0] = f32(d * invdet);
    inv[2] = f32(-c * invdet);
    inv[4] = f32((c * f - d * e) * invdet);
    inv[1] = f32(-b * invdet);
    inv[3] = f32(a * invdet);
    inv[5] = f32((b * e - a * f) * invdet);
    return 1;
}

f32 nvgDegToRad(f32 deg) {
    return deg / 180.0f * 3.1415927f;
}

// ---- images ----

s32 nvgCreateImageRGBA(NVGcontext* ctx, s32 w, s32 h, s32 imageFlags, const u8* data) {
    return ctx->params.renderCreateTexture(ctx->params.userPtr, NVG_TEXTURE_RGBA, w, h, imageFlags, data);
}

void nvgUpdateImage(NVGcontext* ctx, s32 image, const u8* data) {
    s32 w = 0, h = 0;
    // The size comes from the back end, so data must cover the whole image; an image it does not
    // know is left alone.
    if (!ctx->params.renderGetTextureSize(ctx->params.userPtr, image, &w, &h)) return;
    ctx->params.renderUpdateTexture(ctx->params.userPtr, image, 0, 0, w, h, data);
}

void nvgDeleteImage(NVGcontext* ctx, s32 image) {
    ctx->params.renderDeleteTexture(ctx->params.userPtr, image);
}

} // namespace qm
