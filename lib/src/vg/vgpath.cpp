// The path commands: the command buffer, transformed as it is appended, and the shapes built from it.

#include "vginternal.h"

#include <cmath>

namespace qm {

namespace {

// One minus the handle length of a quarter circle drawn as a cubic Bézier curve (0.55228475).
constexpr f32 KAPPA_REST = 0.44771522f;

void transform_path_point(f32* x, f32* y, const f32* t) {
    const f32 px = *x, py = *y;
    *x = px * t[0] + py * t[2] + t[4];
    *y = px * t[1] + py * t[3] + t[5];
}

void append_commands(NVGcontext* ctx, f32* vals, s32 nvals) {
    if (ctx->ncommands + nvals > ctx->ccommands) {
        const s32 capacity = ctx->ncommands + nvals + ctx->ccommands / 2;
        // A failed growth drops these commands; the path stays valid without them.
        if (!nvg_realloc(ctx->commands, ctx->ncommands, capacity)) return;
        ctx->ccommands = capacity;
    }
    const s32 code = s32(vals[0]);
    if (code != NVG_CLOSE && code != NVG_WINDING) {
        ctx->commandx = vals[nvals - 2];
        ctx->commandy = vals[nvals - 1];
    }
    const f32* t = nvg_state(ctx)->xform;
    for (s32 i = 0; i < nvals;) {
        switch (s32(vals[i])) {
        case NVG_MOVETO:
        case NVG_LINETO:
            transform_path_point(&vals[i + 1], &vals[i + 2], t);
            i += 3;
            break;
        case NVG_BEZIERTO:
            transform_path_point(&vals[i + 1], &vals[i + 2], t);
            transform_path_point(&vals[i + 3], &vals[i + 4], t);
            transform_path_point(&vals[i + 5], &vals[i + 6], t);
            i += 7;
            break;
        case NVG_CLOSE:
            i += 1;
            break;
        case NVG_WINDING:
            i += 2;
            break;
        default:
            QM_ASSERT_FAIL("!\"unknown path command\"");
            i = nvals;
            break;
        }
    }
    std::memcpy(&ctx->commands[ctx->ncommands], vals, u64(nvals) * sizeof(f32));
    ctx->ncommands += nvals;
}

f32 sign_of(f32 v) {
    return v >= 0.0f ? 1.0f : -1.0f;
}

} // namespace

void nvgBeginPath(NVGcontext* ctx) {
    ctx->ncommands = 0;
    nvg_cache_clear(ctx->cache);
}

void nvgMoveTo(NVGcontext* ctx, f32 x, f32 y) {
    f32 vals[] = {f32(NVG_MOVETO), x, y};
    append_commands(ctx, vals, 3);
}

void nvgLineTo(NVGcontext* ctx, f32 x, f32 y) {
    f32 vals[] = {f32(NVG_LINETO), x, y};
    append_commands(ctx, vals, 3);
}

void nvgClosePath(NVGcontext* ctx) {
    f32 vals[] = {f32(NVG_CLOSE)};
    append_commands(ctx, vals, 1);
}

void nvgRect(NVGcontext* ctx, f32 x, f32 y, f32 w, f32 h) {
    // clang-format off
    f32 vals[] = {
        f32(NVG_MOVETO), x, y,
        f32(NVG_LINETO), x, y + h,
        f32(NVG_LINETO), x + w, y + h,
        f32(NVG_LINETO), x + w, y,
        f32(NVG_CLOSE)};
    // clang-format on
    append_commands(ctx, vals, 13);
}

void nvgRoundedRect(NVGcontext* ctx, f32 x, f32 y, f32 w, f32 h, f32 r) {
    nvgRoundedRectVarying(ctx, x, y, w, h, r, r, r, r);
}

void nvgRoundedRectVarying(NVGcontext* ctx, f32 x, f32 y, f32 w, f32 h, f32 radTopLeft, f32 radTopRight,
                           f32 radBottomRight, f32 radBottomLeft) {
    if (radTopLeft < 0.1f && radTopRight < 0.1f && radBottomRight < 0.1f && radBottomLeft < 0.1f) {
        nvgRect(ctx, x, y, w, h);
        return;
    }
    const f32 halfw = std::fabs(w) * 0.5f;
    const f32 halfh = std::fabs(h) * 0.5f;
    const f32 sw = sign_of(w), sh = sign_of(h);
    const f32 rxBL = std::fmin(radBottomLeft, halfw) * sw, ryBL = std::fmin(radBottomLeft, halfh) * sh;
    const f32 rxBR = std::fmin(radBottomRight, halfw) * sw, ryBR = std::fmin(radBottomRight, halfh) * sh;
    const f32 rxTR = std::fmin(radTopRight, halfw) * sw, ryTR = std::fmin(radTopRight, halfh) * sh;
    const f32 rxTL = std::fmin(radTopLeft, halfw) * sw, ryTL = std::fmin(radTopLeft, halfh) * sh;
    const f32 k = KAPPA_REST;
    // clang-format off
    f32 vals[] = {
        // Down the left side, round the bottom-left corner.
        f32(NVG_MOVETO), x, y + ryTL,
        f32(NVG_LINETO), x, y + h - ryBL,
        f32(NVG_BEZIERTO), x, y + h - ryBL * k, x + rxBL * k, y + h, x + rxBL, y + h,
        // Along the bottom, round the bottom-right corner.
        f32(NVG_LINETO), x + w - rxBR, y + h,
        f32(NVG_BEZIERTO), x + w - rxBR * k, y + h, x + w, y + h - ryBR * k, x + w, y + h - ryBR,
        // Up the right side, round the top-right corner.
        f32(NVG_LINETO), x + w, y + ryTR,
        f32(NVG_BEZIERTO), x + w, y + ryTR * k, x + w - rxTR * k, y, x + w - rxTR, y,
        // Along the top, round the top-left corner.
        f32(NVG_LINETO), x + rxTL, y,
        f32(NVG_BEZIERTO), x + rxTL * k, y, x, y + ryTL * k, x, y + ryTL,
        f32(NVG_CLOSE)};
    // clang-format on
    static_assert(sizeof(vals) / sizeof(vals[0]) == 44);
    append_commands(ctx, vals, 44);
}

} // namespace qm
