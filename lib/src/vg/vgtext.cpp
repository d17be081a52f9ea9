// The renderer's text operations over its font stash: fonts, drawing and measuring runs, vertical
// metrics, line breaking, text boxes, and the font images (the atlas on the back end: upload,
// growth when it fills, tidying at the end of a frame).

#include "qm/vg/vgtext.h"

#include "qm/core/log.h"
#include "qm/vg/fontstash.h"
#include "vginternal.h"
#include "vgtextinternal.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <utility>

namespace qm {

namespace {

constexpr s32 MAX_FONTIMAGE_SIZE = 2048;
// Beyond this scale of the transform glyphs are magnified instead of rasterised larger.
constexpr f32 MAX_FONT_SCALE = 4.0f;
// Rows nvgTextBox breaks at a time.
constexpr s32 BOX_ROWS = 2;

f32 quantize(f32 a, f32 d) {
    return f32(s32(a / d + 0.5f)) * d;
}

f32 average_scale(const f32* t) {
    const f32 sx = std::sqrt(t[0] * t[0] + t[2] * t[2]);
    const f32 sy = std::sqrt(t[1] * t[1] + t[3] * t[3]);
    return (sx + sy) * 0.5f;
}

// Device pixels per caller unit of the text: 0 for a transform that shrinks text to nothing.
f32 font_scale(const NVGcontext* ctx, const NVGstate* state) {
    const f32 s = average_scale(state->xform);
    if (!(s > 0.0f)) return 0.0f;
    return quantize(std::fmin(s, MAX_FONT_SCALE), 0.01f) * ctx->devicePxRatio;
}

// Sets the stash's state from the render state; the scale, or 0 when there is nothing to draw or
// measure (no such font, or a transform that collapses the text).
f32 text_setup(NVGcontext* ctx) {
    const NVGstate* state = nvg_state(ctx);
    const f32 scale = font_scale(ctx, state);
    fontstash_set_state(ctx->fs, state->fontSize * scale, state->letterSpacing * scale,
                        state->fontBlur * scale, state->textAlign, state->fontId);
    if (!(scale > 0.0f) || !fontstash_font(ctx->fs, state->fontId)) return 0.0f;
    return scale;
}

// Whether the stash size is too small for any glyph (below 0.2 device pixels).
bool below_glyph_size(NVGcontext* ctx) {
    return fontstash_isize(fontstash_state(ctx->fs)->size) < 2;
}

void zero_bounds(f32* bounds) {
    if (bounds) bounds[0] = bounds[1] = bounds[2] = bounds[3] = 0.0f;
}

NVGvertex* reserve_verts(NVGcontext* ctx, s32 nverts) {
    NVGpathCache* cache = ctx->cache;
    if (nverts > cache->cverts) {
        const s32 capacity = (nverts + 0xff) & ~0xff;
        if (!nvg_realloc(cache->verts, 0, capacity)) return nullptr;
        cache->cverts = capacity;
    }
    return cache->verts;
}

void transform_scaled_point(f32* dx, f32* dy, const f32* t, f32 sx, f32 sy) {
    *dx = sx * t[0] + sy * t[2] + t[4];
    *dy = sx * t[1] + sy * t[3] + t[5];
}

// Uploads the atlas's dirty rectangle to the current font image, read from the whole atlas.
void upload_atlas(NVGcontext* ctx) {
    s32 dirty[4];
    const u8* pixels = nullptr;
    if (!fontstash_take_dirty(ctx->fs, dirty, &pixels, nullptr, nullptr)) return;
    const s32 image = ctx->fontImages[ctx->fontImageIdx];
    if (image == 0) return;
    ctx->params.renderUpdateTexture(ctx->params.userPtr, image, dirty[0], dirty[1], dirty[2] - dirty[0],
                                    dirty[3] - dirty[1], pixels);
}

// A larger atlas in the next font image slot (a kept one, or a new texture); false when four are in
// use already or the texture or the atlas cannot be made.
bool grow_atlas(NVGcontext* ctx) {
    upload_atlas(ctx);
    if (ctx->fontImageIdx >= NVG_MAX_FONTIMAGES - 1) return false;
    s32 iw = 0, ih = 0;
    const s32 kept = ctx->fontImages[ctx->fontImageIdx + 1];
    if (kept != 0 && ctx->params.renderGetTextureSize(ctx->params.userPtr, kept, &iw, &ih)) {
        // A larger image kept from an earlier frame serves again.
    } else {
        iw = ctx->fs->width;
        ih = ctx->fs->height;
        ctx->params.renderGetTextureSize(ctx->params.userPtr, ctx->fontImages[ctx->fontImageIdx], &iw, &ih);
        if (iw > ih)
            ih *= 2;
        else
            iw *= 2;
        if (iw > MAX_FONTIMAGE_SIZE || ih > MAX_FONTIMAGE_SIZE) iw = ih = MAX_FONTIMAGE_SIZE;
        const s32 image =
            ctx->params.renderCreateTexture(ctx->params.userPtr, NVG_TEXTURE_ALPHA, iw, ih, 0, nullptr);
        if (image == 0) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Graphics,
                       "text: no %d x %d font image for a full glyph atlas", iw, ih);
            return false;
        }
        if (kept != 0) ctx->params.renderDeleteTexture(ctx->params.userPtr, kept);
        ctx->fontImages[ctx->fontImageIdx + 1] = image;
    }
    if (!fontstash_reset_atlas(ctx->fs, iw, ih)) return false;
    ctx->fontImageIdx++;
    return true;
}

// Uploads the atlas and hands the triangles to the back end with the fill paint over the current
// font image.
void render_text(NVGcontext* ctx, const NVGvertex* verts, s32 nverts) {
    upload_atlas(ctx);
    if (nverts == 0) return;
    const NVGstate* state = nvg_state(ctx);
    NVGpaint paint = state->fill;
    paint.image = ctx->fontImages[ctx->fontImageIdx];
    paint.innerColor.a *= state->alpha;
    paint.outerColor.a *= state->alpha;
    paint.pulse = state->pulse;
    paint.highlight = state->highlight;
    NVGscissor scissor = state->scissor;
    ctx->params.renderTriangles(ctx->params.userPtr, &paint, state->compositeOperation, &scissor, verts,
                                nverts, ctx->fringeWidth);
    ctx->drawCallCount++;
    ctx->textTriCount += nverts / 3;
}

enum CodepointType { NVG_SPACE, NVG_NEWLINE, NVG_CHAR, NVG_CJK_CHAR };

// A CR right after an LF that ended a line (or an LF after such a CR) completes that newline.
CodepointType classify(u32 codepoint, u32 previous, CodepointType previousType) {
    const bool pairs = previousType == NVG_NEWLINE;
    switch (codepoint) {
    case 9:
    case 11:
    case 12:
    case 32:
    case 0x00a0:
        return NVG_SPACE;
    case 10:
        return pairs && previous == 13 ? NVG_SPACE : NVG_NEWLINE;
    case 13:
        return pairs && previous == 10 ? NVG_SPACE : NVG_NEWLINE;
    case 0x0085:
        return NVG_NEWLINE;
    default:
        break;
    }
    if ((codepoint >= 0x4E00 && codepoint <= 0x9FFF) || (codepoint >= 0x3000 && codepoint <= 0x30FF) ||
        (codepoint >= 0xFF00 && codepoint <= 0xFFEF) || (codepoint >= 0x1100 && codepoint <= 0x11FF) ||
        (codepoint >= 0x3130 && codepoint <= 0x318F) || (codepoint >= 0xAC00 && codepoint <= 0xD7AF))
        return NVG_CJK_CHAR;
    return NVG_CHAR;
}

s32 horizontal_align(s32 align) {
    return align & (NVG_ALIGN_LEFT | NVG_ALIGN_CENTER | NVG_ALIGN_RIGHT);
}

// The offset of a row of the given width within a box of breakRowWidth: left before centre before
// right; false when the align has no horizontal flag.
bool row_offset(s32 halign, f32 breakRowWidth, f32 rowWidth, f32* dx) {
    if (halign & NVG_ALIGN_LEFT)
        *dx = 0.0f;
    else if (halign & NVG_ALIGN_CENTER)
        *dx = breakRowWidth * 0.5f - rowWidth * 0.5f;
    else if (halign & NVG_ALIGN_RIGHT)
        *dx = breakRowWidth - rowWidth;
    else
        return false;
    return true;
}

} // namespace

// ---- the font images ----

void nvg_text_end_frame(NVGcontext* ctx) {
    if (ctx->fontImageIdx == 0) return;
    const s32 current = ctx->fontImages[ctx->fontImageIdx];
    if (current == 0) return;
    ctx->fontImages[ctx->fontImageIdx] = 0;
    s32 iw = 0, ih = 0;
    ctx->params.renderGetTextureSize(ctx->params.userPtr, current, &iw, &ih);
    s32 kept = 0;
    for (s32 i = 0; i < ctx->fontImageIdx; i++) {
        const s32 image = ctx->fontImages[i];
        if (image == 0) continue;
        ctx->fontImages[i] = 0;
        s32 nw = 0, nh = 0;
        ctx->params.renderGetTextureSize(ctx->params.userPtr, image, &nw, &nh);
        if (nw < iw || nh < ih)
            ctx->params.renderDeleteTexture(ctx->params.userPtr, image);
        else
            ctx->fontImages[kept++] = image;
    }
    // The first kept image moves behind the others; the frame's atlas takes slot 0.
    ctx->fontImages[kept] = ctx->fontImages[0];
    ctx->fontImages[0] = current;
    ctx->fontImageIdx = 0;
}

// ---- fonts ----

s32 nvgCreateFontMem(NVGcontext* ctx, const char* name, u8* data, s32 ndata, s32 freeData) {
    return fontstash_add_font_mem(ctx->fs, name, data, ndata, freeData != 0);
}

s32 nvgFindFont(NVGcontext* ctx, const char* name) {
    return fontstash_find_font(ctx->fs, name);
}

// ---- drawing and measuring ----

f32 nvgText(NVGcontext* ctx, f32 x, f32 y, const char* string, const char* end) {
    NVGstate* state = nvg_state(ctx);
    if (state->fontId == FONTSTASH_INVALID || !string) return x;
    if (!end) end = string + std::strlen(string);
    const f32 scale = text_setup(ctx);
    // Text below 0.2 device pixels has no glyphs: nothing to draw, and no reason to grow the atlas.
    if (scale == 0.0f || end <= string || below_glyph_size(ctx)) return x;
    const f32 invscale = 1.0f / scale;
    const bool mirrored = state->xform[0] * state->xform[3] - state->xform[2] * state->xform[1] < 0.0f;

    const s64 nbytes = end - string;
    if (nbytes > (INT_MAX - 0x100) / 6) return x;
    const s32 cverts = s32(std::max<s64>(2, nbytes) * 6);
    NVGvertex* verts = reserve_verts(ctx, cverts);
    if (!verts) return x;
    s32 nverts = 0;

    fontstash_iter_t iter, prevIter;
    fontstash_quad_t q;
    fontstash_iter_init(ctx->fs, &iter, x * scale, y * scale, string, end, FONTSTASH_GLYPH_BITMAP_REQUIRED);
    prevIter = iter;
    while (fontstash_iter_next(ctx->fs, &iter, &q)) {
        if (iter.prevGlyphIndex == -1) {
            // The atlas is full: draw what is collected, grow it and try the character once more.
            render_text(ctx, verts, nverts);
            nverts = 0;
            if (!grow_atlas(ctx)) break;
            iter = prevIter;
            fontstash_iter_next(ctx->fs, &iter, &q);
            if (iter.prevGlyphIndex == -1) break;
        }
        prevIter = iter;
        if (mirrored) {
            std::swap(q.y0, q.y1);
            std::swap(q.t0, q.t1);
        }
        f32 c[8];
        transform_scaled_point(&c[0], &c[1], state->xform, q.x0 * invscale, q.y0 * invscale);
        transform_scaled_point(&c[2], &c[3], state->xform, q.x1 * invscale, q.y0 * invscale);
        transform_scaled_point(&c[4], &c[5], state->xform, q.x1 * invscale, q.y1 * invscale);
        transform_scaled_point(&c[6], &c[7], state->xform, q.x0 * invscale, q.y1 * invscale);
        if (nverts + 6 <= cverts) {
            vset(&verts[nverts++], c[0], c[1], q.s0, q.t0);
            vset(&verts[nverts++], c[4], c[5], q.s1, q.t1);
            vset(&verts[nverts++], c[2], c[3], q.s1, q.t0);
            vset(&verts[nverts++], c[0], c[1], q.s0, q.t0);
            vset(&verts[nverts++], c[6], c[7], q.s0, q.t1);
            vset(&verts[nverts++], c[4], c[5], q.s1, q.t1);
        }
    }
    render_text(ctx, verts, nverts);
    return iter.nextx * invscale;
}

f32 nvgTextBounds(NVGcontext* ctx, f32 x, f32 y, const char* string, const char* end, f32* bounds) {
    const NVGstate* state = nvg_state(ctx);
    if (state->fontId == FONTSTASH_INVALID || !string) {
        zero_bounds(bounds);
        return 0.0f;
    }
    const f32 scale = text_setup(ctx);
    if (scale == 0.0f) {
        zero_bounds(bounds);
        return 0.0f;
    }
    const f32 invscale = 1.0f / scale;
    const f32 width = fontstash_text_bounds(ctx->fs, x * scale, y * scale, string, end, bounds);
    if (bounds) {
        // The line's height, not the glyphs', is the vertical extent.
        fontstash_line_bounds(ctx->fs, y * scale, &bounds[1], &bounds[3]);
        for (s32 i = 0; i < 4; i++)
            bounds[i] *= invscale;
    }
    return width * invscale;
}

void nvgTextMetrics(NVGcontext* ctx, f32* ascender, f32* descender, f32* lineh) {
    if (ascender) *ascender = 0.0f;
    if (descender) *descender = 0.0f;
    if (lineh) *lineh = 0.0f;
    if (nvg_state(ctx)->fontId == FONTSTASH_INVALID) return;
    const f32 scale = text_setup(ctx);
    if (scale == 0.0f) return;
    const f32 invscale = 1.0f / scale;
    fontstash_vert_metrics(ctx->fs, ascender, descender, lineh);
    if (ascender) *ascender *= invscale;
    if (descender) *descender *= invscale;
    if (lineh) *lineh *= invscale;
}

// ---- line breaking and text boxes ----

s32 nvgTextBreakLines(NVGcontext* ctx, const char* string, const char* end, f32 breakRowWidth,
                      NVGtextRow* rows, s32 maxRows) {
    const NVGstate* state = nvg_state(ctx);
    if (maxRows <= 0 || state->fontId == FONTSTASH_INVALID || !string || !rows) return 0;
    if (!end) end = string + std::strlen(string);
    if (end <= string) return 0;
    const f32 scale = text_setup(ctx);
    if (scale == 0.0f || below_glyph_size(ctx)) return 0;
    const f32 invscale = 1.0f / scale;
    breakRowWidth *= scale;

    s32 nrows = 0;
    f32 rowStartX = 0, rowWidth = 0, rowMinX = 0, rowMaxX = 0;
    const char* rowStart = nullptr;
    const char* rowEnd = nullptr;
    const char* wordStart = nullptr;
    f32 wordStartX = 0, wordMinX = 0;
    const char* breakEnd = nullptr;
    f32 breakWidth = 0, breakMaxX = 0;
    CodepointType ptype = NVG_SPACE;
    u32 pcodepoint = 0;

    const auto emit = [&](const char* start, const char* rowend, const char* next, f32 width, f32 minx,
                          f32 maxx) {
        rows[nrows] = NVGtextRow{start, rowend, next, width * invscale, minx * invscale, maxx * invscale};
        nrows++;
        return nrows >= maxRows;
    };

    fontstash_iter_t iter, prevIter;
    fontstash_quad_t q;
    fontstash_iter_init(ctx->fs, &iter, 0, 0, string, end, FONTSTASH_GLYPH_BITMAP_OPTIONAL);
    prevIter = iter;
    while (fontstash_iter_next(ctx->fs, &iter, &q)) {
        if (iter.prevGlyphIndex < 0 && grow_atlas(ctx)) {
            iter = prevIter;
            fontstash_iter_next(ctx->fs, &iter, &q);
        }
        prevIter = iter;
        const CodepointType type = classify(iter.codepoint, pcodepoint, ptype);
        if (type == NVG_NEWLINE) {
            // CR LF and LF CR are one newline: the next row starts after both.
            const char* next = iter.next;
            if (next < end &&
                ((iter.codepoint == 13 && *next == '\n') || (iter.codepoint == 10 && *next == '\r')))
                next++;
            if (emit(rowStart ? rowStart : iter.str, rowEnd ? rowEnd : iter.str, next, rowWidth, rowMinX,
                     rowMaxX))
                return nrows;
            breakEnd = rowStart;
            breakWidth = 0;
            breakMaxX = 0;
            rowStart = nullptr;
            rowEnd = nullptr;
            rowWidth = 0;
            rowMinX = rowMaxX = 0;
        } else if (!rowStart) {
            // Spaces at the start of a row are skipped.
            if (type == NVG_CHAR || type == NVG_CJK_CHAR) {
                rowStartX = iter.x;
                rowStart = iter.str;
                rowEnd = iter.next;
                rowWidth = iter.nextx - rowStartX;
                rowMinX = q.x0 - rowStartX;
                rowMaxX = q.x1 - rowStartX;
                wordStart = iter.str;
                wordStartX = iter.x;
                wordMinX = q.x0 - rowStartX;
                breakEnd = rowStart;
                breakWidth = 0;
                breakMaxX = 0;
            }
        } else {
            const f32 nextWidth = iter.nextx - rowStartX;
            const bool isChar = type == NVG_CHAR || type == NVG_CJK_CHAR;
            const bool prevChar = ptype == NVG_CHAR || ptype == NVG_CJK_CHAR;
            // The row as it was before this character, for a break inside a word.
            const f32 shortWidth = rowWidth;
            const f32 shortMaxX = rowMaxX;
            if (isChar) {
                rowEnd = iter.next;
                rowWidth = nextWidth;
                rowMaxX = q.x1 - rowStartX;
            }
            if ((prevChar && type == NVG_SPACE) || type == NVG_CJK_CHAR) {
                // The row broken here ends before this character.
                breakEnd = iter.str;
                breakWidth = shortWidth;
                breakMaxX = shortMaxX;
            }
            if ((ptype == NVG_SPACE && isChar) || type == NVG_CJK_CHAR) {
                wordStart = iter.str;
                wordStartX = iter.x;
                wordMinX = q.x0;
            }
            if (isChar && nextWidth > breakRowWidth) {
                if (breakEnd == rowStart) {
                    // One word longer than the row: break it before this character.
                    if (emit(rowStart, iter.str, iter.str, shortWidth, rowMinX, shortMaxX)) return nrows;
                    rowStartX = iter.x;
                    rowStart = iter.str;
                    rowEnd = iter.next;
                    rowWidth = iter.nextx - rowStartX;
                    rowMinX = q.x0 - rowStartX;
                    rowMaxX = q.x1 - rowStartX;
                    wordStart = iter.str;
                    wordStartX = iter.x;
                    wordMinX = q.x0 - rowStartX;
                } else {
                    // Break after the last word that fits; the new row starts with the next word.
                    if (emit(rowStart, breakEnd, wordStart, breakWidth, rowMinX, breakMaxX)) return nrows;
                    rowStartX = wordStartX;
                    rowStart = wordStart;
                    rowEnd = iter.next;
                    rowWidth = iter.nextx - rowStartX;
                    rowMinX = wordMinX - rowStartX;
                    rowMaxX = q.x1 - rowStartX;
                }
                breakEnd = rowStart;
                breakWidth = 0;
                breakMaxX = 0;
            }
        }
        pcodepoint = iter.codepoint;
        ptype = type;
    }
    if (rowStart) emit(rowStart, rowEnd, end, rowWidth, rowMinX, rowMaxX);
    return nrows;
}

void nvgTextBox(NVGcontext* ctx, f32 x, f32 y, f32 breakRowWidth, const char* string, const char* end) {
    NVGstate* state = nvg_state(ctx);
    if (state->fontId == FONTSTASH_INVALID || !string) return;
    f32 lineh = 0;
    nvgTextMetrics(ctx, nullptr, nullptr, &lineh);
    const s32 oldAlign = state->textAlign;
    const s32 halign = horizontal_align(oldAlign);
    state->textAlign = NVG_ALIGN_LEFT | (oldAlign & ~(NVG_ALIGN_LEFT | NVG_ALIGN_CENTER | NVG_ALIGN_RIGHT));
    NVGtextRow rows[BOX_ROWS];
    s32 nrows = 0;
    while ((nrows = nvgTextBreakLines(ctx, string, end, breakRowWidth, rows, BOX_ROWS)) > 0) {
        for (s32 i = 0; i < nrows; i++) {
            f32 dx = 0;
            if (row_offset(halign, breakRowWidth, rows[i].width, &dx))
                nvgText(ctx, x + dx, y, rows[i].start, rows[i].end);
            y += lineh * state->lineHeight;
        }
        string = rows[nrows - 1].next;
    }
    state->textAlign = oldAlign;
}

void nvgTextBoxBounds(NVGcontext* ctx, f32 x, f32 y, f32 breakRowWidth, const char* string, const char* end,
                      f32* bounds) {
    NVGstate* state = nvg_state(ctx);
    if (state->fontId == FONTSTASH_INVALID || !string) {
        zero_bounds(bounds);
        return;
    }
    f32 lineh = 0;
    nvgTextMetrics(ctx, nullptr, nullptr, &lineh);
    const s32 oldAlign = state->textAlign;
    const s32 halign = horizontal_align(oldAlign);
    state->textAlign = NVG_ALIGN_LEFT | (oldAlign & ~(NVG_ALIGN_LEFT | NVG_ALIGN_CENTER | NVG_ALIGN_RIGHT));
    f32 minx = x, maxx = x, miny = y, maxy = y;
    f32 rminy = 0, rmaxy = 0;
    const f32 scale = text_setup(ctx);
    if (scale > 0.0f) {
        fontstash_line_bounds(ctx->fs, 0, &rminy, &rmaxy);
        rminy /= scale;
        rmaxy /= scale;
    }
    NVGtextRow rows[BOX_ROWS];
    s32 nrows = 0;
    while ((nrows = nvgTextBreakLines(ctx, string, end, breakRowWidth, rows, BOX_ROWS)) > 0) {
        for (s32 i = 0; i < nrows; i++) {
            f32 dx = 0;
            row_offset(halign, breakRowWidth, rows[i].width, &dx);
            minx = std::min(minx, x + rows[i].minx + dx);
            maxx = std::max(maxx, x + rows[i].maxx + dx);
            miny = std::min(miny, y + rminy);
            maxy = std::max(maxy, y + rmaxy);
            y += lineh * state->lineHeight;
        }
        string = rows[nrows - 1].next;
    }
    state->textAlign = oldAlign;
    if (bounds) {
        bounds[0] = minx;
        bounds[1] = miny;
        bounds[2] = maxx;
        bounds[3] = maxy;
    }
}

} // namespace qm
