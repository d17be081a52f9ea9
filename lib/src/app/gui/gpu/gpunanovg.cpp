// Drawing helpers of the content producers: rectangle forms of the renderer's calls, the oriented
// image paint and the ready-made drawings (texture, grid, checkerboard, histogram, label).

#include "qm/app/gui/gpu/gpunanovg.h"

#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/uistate.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/image/histogram.h"
#include "qm/vg/gl/vggl.h"
#include "qm/vg/vgcontext.h"
#include "qm/vg/vgtext.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace qm {

// ---- rectangle forms ----

NVGcolor nvg_colour(const colour_t& colour) {
    return nvgRGBAf(colour.red, colour.green, colour.blue, colour.alpha);
}

void nvg_rect(NVGcontext* vg, const Rect2& r) {
    nvgRect(vg, r.left(), r.top(), r.width(), r.height());
}

void nvg_rounded_rect(NVGcontext* vg, const Rect2& r, f32 radius) {
    nvgRoundedRect(vg, r.left(), r.top(), r.width(), r.height(), radius);
}

void nvg_rounded_rect_varying(NVGcontext* vg, const Rect2& r, f32 top_left, f32 top_right, f32 bottom_right,
                              f32 bottom_left) {
    nvgRoundedRectVarying(vg, r.left(), r.top(), r.width(), r.height(), top_left, top_right, bottom_right,
                          bottom_left);
}

// nvgScissor replaces the clip in force instead of intersecting with it, and takes the rectangle
// in the current transform.
void nvg_scissor(NVGcontext* vg, const Rect2& r) {
    nvgScissor(vg, r.left(), r.top(), r.width(), r.height());
}

// The result depends on the font, size and alignment set in the context, so these must be set
// before the call.
Rect2 nvg_text_bounds(NVGcontext* vg, const Vec2& point, const string_t& text) {
    f32 bounds[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const char* start = string_cstr(text);
    nvgTextBounds(vg, point.x(), point.y(), start, start + string_length(text), bounds);
    return Rect2::fromEdges(bounds[0], bounds[1], bounds[2], bounds[3]);
}

namespace {

// Calls `row` with each row of the text and the y of its top.
template <typename Row>
void text_rows(NVGcontext* vg, f32 breakWidth, const char* start, const char* end, Row&& row) {
    // A null start gives no rows, while a null end means the text runs to its terminating zero.
    if (start == nullptr) return;
    if (end == nullptr) end = start + std::strlen(start);
    f32 lineh = 0.0f;
    nvgTextMetrics(vg, nullptr, nullptr, &lineh);
    // Rows are spaced at four thirds of the font's line height, so a line height of 15 puts the
    // rows at 0, 20, 40 and so on.
    const f32 step = lineh * (4.0f / 3.0f);
    NVGtextRow rows[4];
    f32 y = 0.0f;
    s32 count = 0;
    // Rows are broken in batches of four. The loop ends when the text is used up or when no
    // further row comes back.
    while (start < end && (count = nvgTextBreakLines(vg, start, end, breakWidth, rows, 4)) > 0) {
        for (s32 i = 0; i < count; ++i) {
            row(rows[i], y);
            y += step;
        }
        // The next batch starts where the last row says the following one begins, which leaves out
        // the white space or newline at the break; y runs on across batches.
        start = rows[count - 1].next;
    }
}

// The bounds of the rows (see nvg_text_rows_bounds), calling `row` with each row and its top too.
template <typename Row>
void text_rows_bounds(NVGcontext* vg, f32 breakWidth, const char* start, const char* end, f32* bounds,
                      Row&& row) {
    // A text without rows keeps these zeros as its bounds.
    bounds[0] = bounds[1] = bounds[2] = bounds[3] = 0.0f;
    // A row reaches as high and as low as the font's line, whatever its glyphs.
    f32 line[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Measured at y 0, so line[1] and line[3] are the offsets of a row's upper and lower edge from
    // its y under the current alignment.
    nvgTextBounds(vg, 0.0f, 0.0f, " ", nullptr, line);
    bool first = true;
    text_rows(vg, breakWidth, start, end, [&](const NVGtextRow& r, f32 y) {
        // The first row replaces the initial zeros instead of being compared with them; otherwise
        // rows that start at 3 would still report a left edge of 0.
        bounds[0] = first ? r.minx : std::min(bounds[0], r.minx);
        bounds[2] = first ? r.maxx : std::max(bounds[2], r.maxx);
        if (first) bounds[1] = y + line[1];
        // Overwritten by each row, so the lowest one, which comes last, decides the bottom edge.
        bounds[3] = y + line[3];
        first = false;
        row(r, y);
    });
}

} // namespace

void nvg_text_rows_bounds(NVGcontext* vg, f32 breakWidth, const char* start, const char* end, f32* bounds) {
    text_rows_bounds(vg, breakWidth, start, end, bounds, [](const NVGtextRow&, f32) {});
}

void nvg_text_rows_layout(NVGcontext* vg, f32 breakWidth, const char* start, const char* end,
                          nvgtextrows_t& out) {
    // The layout is reused by its callers' calls, so rows of an earlier text go first; the bounds
    // are reset by text_rows_bounds.
    out.rows.clear();
    text_rows_bounds(vg, breakWidth, start, end, out.bounds, [&](const NVGtextRow& row, f32 y) {
        // Rows are stored as byte offsets from start, not as pointers, so the layout stays usable
        // when the same text later lies at another address.
        out.rows.push_back({u32(row.start - start), u32(row.end - start), y});
    });
}

// The text must hold the same bytes that were laid out, and the same font settings must be in
// force, because nothing is broken or measured again here. Rows start at x 0, so the caller places
// them by its transform.
void nvg_text_rows_draw(NVGcontext* vg, const char* text, const nvgtextrows_t& rows) {
    for (const nvgtextrow_t& row : rows.rows)
        nvgText(vg, 0.0f, row.y, text + row.start, text + row.end);
}

// Breaks and draws in one pass, for text that has no stored layout; the row positions are the same
// as those of nvg_text_rows_layout.
void nvg_text_rows(NVGcontext* vg, f32 breakWidth, const char* start, const char* end) {
    text_rows(vg, breakWidth, start, end,
              [vg](const NVGtextRow& row, f32 y) { nvgText(vg, 0.0f, y, row.start, row.end); });
}

// ---- image paints ----

gpupattern_t gpunanovg_pattern_geometry(const Rect2& uv, const Rect2& dst, Orientation orientation) {
    const f32 dw = dst.width();
    const f32 dh = dst.height();
    // One whole texture's size in the destination, and the offsets that put the uv region on it.
    const f32 sx = dw / uv.width();
    // For uv 0.25 to 0.75 on both axes and a 200 by 100 destination, sx is 400 and sy is 200, and
    // the whole texture starts at -100, -50. A uv of zero width or height would divide by zero.
    const f32 sy = dh / uv.height();
    const f32 from_left = dst.left() - uv.left() * sx;
    const f32 from_top = dst.top() - uv.top() * sy;
    const f32 from_right = dst.right() + (1.0f - uv.right()) * sx;
    const f32 from_bottom = dst.bottom() + (1.0f - uv.bottom()) * sy;
    gpupattern_t p;
    // The origin is the destination corner where the texture's first texel lands, and the angle
    // turns the texture's axes about it. In a quarter turn the texture's width runs along the
    // destination's height, so the extents change places.
    switch (orientation) {
    case ORIENTATION_Rotate270:
        p = {from_left, from_bottom, dh / uv.height(), dw / uv.width(), 270.0f};
        break;
    case ORIENTATION_Rotate180:
        p = {from_right, from_bottom, sx, sy, 180.0f};
        break;
    case ORIENTATION_Rotate90:
        p = {from_right, from_top, dh / uv.height(), dw / uv.width(), 90.0f};
        break;
    // A negative extent makes the texture run backwards from its origin, which gives the
    // mirroring. The four mirrored cases lay the whole texture over dst and take nothing from uv.
    case ORIENTATION_FlipY:
        p = {dst.left(), dst.bottom(), dw, -dh, 0.0f};
        break;
    case ORIENTATION_InverseTranspose:
        p = {dst.right(), dst.bottom(), -dh, dw, 90.0f};
        break;
    case ORIENTATION_FlipX:
        p = {dst.right(), dst.top(), -dw, dh, 0.0f};
        break;
    case ORIENTATION_Transpose:
        p = {dst.left(), dst.top(), dh, -dw, 90.0f};
        break;
    default:
        p = {from_left, from_top, sx, sy, 0.0f};
        break;
    }
    // The cases above give degrees, while nvgImagePattern takes radians.
    p.angle = nvgDegToRad(p.angle);
    return p;
}

// Compares the geometry with worked results for all eight orientations. A change to a case in
// gpunanovg_pattern_geometry needs its row in this table changed with it.
bool gpunanovg_check_pattern_geometry() {
    struct Case {
        f32 uv[4];
        Orientation orientation;
        gpupattern_t expected; // angle in degrees
    };
    // A 200 × 100 destination at the origin.
    static const Case cases[] = {
        {{0.25f, 0.25f, 0.75f, 0.75f}, ORIENTATION_None, {-100.0f, -50.0f, 400.0f, 200.0f, 0.0f}},
        {{0.0f, 0.0f, 1.0f, 1.0f}, ORIENTATION_None, {0.0f, 0.0f, 200.0f, 100.0f, 0.0f}},
        {{0.0f, 0.0f, 1.0f, 1.0f}, ORIENTATION_Rotate270, {0.0f, 100.0f, 100.0f, 200.0f, 270.0f}},
        {{0.0f, 0.0f, 1.0f, 1.0f}, ORIENTATION_Rotate180, {200.0f, 100.0f, 200.0f, 100.0f, 180.0f}},
        {{0.0f, 0.0f, 1.0f, 1.0f}, ORIENTATION_Rotate90, {200.0f, 0.0f, 100.0f, 200.0f, 90.0f}},
        {{0.0f, 0.0f, 0.5f, 0.5f}, ORIENTATION_Rotate180, {400.0f, 200.0f, 400.0f, 200.0f, 180.0f}},
        {{0.5f, 0.0f, 1.0f, 0.5f}, ORIENTATION_FlipY, {0.0f, 100.0f, 200.0f, -100.0f, 0.0f}},
        {{0.0f, 0.0f, 1.0f, 1.0f}, ORIENTATION_InverseTranspose, {200.0f, 100.0f, -100.0f, 200.0f, 90.0f}},
        {{0.0f, 0.0f, 1.0f, 1.0f}, ORIENTATION_FlipX, {200.0f, 0.0f, -200.0f, 100.0f, 0.0f}},
        {{0.0f, 0.0f, 1.0f, 1.0f}, ORIENTATION_Transpose, {0.0f, 0.0f, 100.0f, -200.0f, 90.0f}},
    };
    const Rect2 dst = Rect2::fromSize(200.0f, 100.0f);
    // The tolerance grows with the expected value: 0.001 around 0, about 0.4 around 400.
    const auto near = [](f32 a, f32 b) { return std::fabs(a - b) <= 1e-3f * (1.0f + std::fabs(b)); };
    bool ok = true;
    for (const Case& c : cases) {
        const Rect2 uv = Rect2::fromEdges(c.uv[0], c.uv[1], c.uv[2], c.uv[3]);
        const gpupattern_t p = gpunanovg_pattern_geometry(uv, dst, c.orientation);
        // A single mismatch keeps ok false for the remaining cases.
        ok = ok && near(p.origin_x, c.expected.origin_x) && near(p.origin_y, c.expected.origin_y) &&
             near(p.extent_x, c.expected.extent_x) && near(p.extent_y, c.expected.extent_y) &&
             near(p.angle, nvgDegToRad(c.expected.angle));
    }
    QM_ASSERT_AS(ok, "ok");
    return ok;
}

NVGpaint gpunanovg_image_pattern(NVGcontext* vg, const gputexture_t& texture, const Rect2& uv,
                                 const Rect2& dst, Orientation orientation) {
    static std::atomic<bool> checked{false};
    // The exchange returns the old value, so the check runs once per process, at the first pattern
    // made, even if several threads get here together.
    if (!checked.exchange(true)) gpunanovg_check_pattern_geometry();
    // The uv region has to stay inside the unit square, the extent of one whole texture.
    QM_ASSERT_AS(Rect2::fromSize(1.0f, 1.0f).contains(uv), "(Rect2{1.0F, 1.0F}.contains(uv))");
    const gpupattern_t p = gpunanovg_pattern_geometry(uv, dst, orientation);
    return nvgImagePattern(vg, p.origin_x, p.origin_y, p.extent_x, p.extent_y, p.angle,
                           gputexture_image(texture), 1.0f);
}

// ---- drawings ----

void gpunanovg_draw_texture(NVGcontext* vg, const gputexture_t& texture, const Rect2& uv, const Rect2& dst,
                            Orientation orientation, f32 alpha) {
    NVGpaint paint = gpunanovg_image_pattern(vg, texture, uv, dst, orientation);
    // The paint's inner colour multiplies the texels, so its alpha fades the texture. Values above
    // 1 are cut to 1; negative ones pass through.
    paint.innerColor.a = alpha < 1.0f ? alpha : 1.0f;
    nvgBeginPath(vg);
    nvg_rect(vg, dst);
    nvgFillPaint(vg, paint);
    nvgFill(vg);
}

void gpunanovg_draw_liveview(NVGcontext* vg, const gputexture_t& texture, const Rect2& uv, const Rect2& dst,
                             Orientation orientation, s32 brightness, s32 transparency) {
    NVGpaint paint = gpunanovg_image_pattern(vg, texture, uv, dst, orientation);
    // Brightness is a percentage that scales the three colour channels: 50 halves them, 150 raises
    // them by half, and 100 leaves the paint as it is.
    if (brightness != 100) {
        const f32 b = f32(brightness) / 100.0f;
        paint.innerColor = nvgRGBAf(b, b, b, 1.0f);
    }
    // This has to follow the brightness step, which sets the whole colour with an alpha of 1. The
    // value is the opacity in percent: 30 gives an alpha of 0.3, and 0 makes the image vanish.
    if (transparency != 100) paint.innerColor.a = f32(transparency) / 100.0f;
    nvgBeginPath(vg);
    nvg_rect(vg, dst);
    nvgFillPaint(vg, paint);
    nvgFill(vg);
}

void gpunanovg_draw_grid(NVGcontext* vg, const Rect2& r, s32 rows, s32 columns, const colour_t& colour) {
    nvgBeginPath(vg);
    nvg_rect(vg, r);
    if (columns > 1) {
        // The step is rounded to a whole unit so that the lines keep an even distance, and the
        // last cell takes the remainder: a width of 100 in 3 columns gives lines at 33 and 66 and
        // a last cell of 34.
        const f32 step = std::round(r.width() / static_cast<f32>(columns));
        for (s32 i = 1; i < columns; ++i) {
            const f32 x = r.left() + static_cast<f32>(i) * step;
            nvgMoveTo(vg, x, r.top());
            nvgLineTo(vg, x, r.bottom());
        }
    }
    // With one row or fewer there are no inner lines, and the outline is still drawn.
    if (rows > 1) {
        const f32 step = std::round(r.height() / static_cast<f32>(rows));
        for (s32 i = 1; i < rows; ++i) {
            const f32 y = r.top() + static_cast<f32>(i) * step;
            nvgMoveTo(vg, r.left(), y);
            nvgLineTo(vg, r.right(), y);
        }
    }
    nvgStrokeColor(vg, nvg_colour(colour));
    // The stroke is centred on the path, so the outline reaches one unit beyond the rectangle.
    nvgStrokeWidth(vg, 2.0f);
    nvgStroke(vg);
}

void gpunanovg_draw_checkerboard(NVGcontext* vg, const Rect2& r) {
    constexpr f32 square = 20.0f;
    nvgSave(vg);
    // The squares at the right and bottom edges may overhang: a height of 45 takes rows at 0, 20
    // and 40, the last reaching to 60. The clip cuts them off.
    nvg_scissor(vg, r);
    nvgBeginPath(vg);
    nvg_rect(vg, r);
    nvgFillColor(vg, nvgRGBAf(0.3f, 0.3f, 0.3f, 1.0f));
    nvgFill(vg);
    nvgFillColor(vg, nvgRGBAf(0.5f, 0.5f, 0.5f, 1.0f));
    s32 row = 0;
    for (f32 y = r.top(); y < r.bottom(); y += square, ++row) {
        // Only the lighter squares are drawn, over the dark fill. Odd rows start one square
        // further right, and the step of two squares leaves the gaps.
        for (f32 x = r.left() + square * static_cast<f32>(row % 2); x < r.right(); x += 2.0f * square) {
            nvgBeginPath(vg);
            nvgRect(vg, x, y, square, square);
            nvgFill(vg);
        }
    }
    nvgRestore(vg);
}

namespace {

// One channel's curve from the origin (the rectangle's bottom-left corner): its counts of values
// 0 to 255 (the channel's first value, its largest count, is not drawn), scaled by c.
void histogram_curve(NVGcontext* vg, const f32* channel, f32 c, f32 a, NVGcolor fill, NVGcolor stroke) {
    nvgBeginPath(vg);
    nvgMoveTo(vg, 0.0f, 0.0f);
    nvgLineTo(vg, 0.0f, channel[1] * c);
    // The count of value i lies at channel[i + 1], as channel[0] holds the largest count.
    for (u32 i = 1; i <= 255; ++i)
        nvgLineTo(vg, static_cast<f32>(i) * a, channel[i + 1] * c);
    // Back to the baseline, so that the fill closes along it. The path stays open for the stroke,
    // which therefore leaves the baseline without a line.
    nvgLineTo(vg, 255.0f * a, 0.0f);
    nvgFillColor(vg, fill);
    nvgFill(vg);
    nvgStrokeColor(vg, stroke);
    nvgStroke(vg);
}

} // namespace

void gpunanovg_draw_histogram(NVGcontext* vg, const histogram_t& histogram, const Rect2& r) {
    const histogramdata_t* data = histogram_get(histogram);
    if (!data) return;
    const f32 maximum = data->values[HISTOGRAM_ClippedMax];
    // Negative because y grows downwards while the curves rise from the bottom edge. For a height
    // of 100 and a maximum of 500, c is -0.2, and a count of 250 stands 50 above the bottom. An
    // empty histogram gives flat curves instead of a division by zero.
    const f32 c = maximum > 0.0f ? -r.height() / maximum : 0.0f;
    const f32 a = r.width() / 256.0f;
    nvgSave(vg);
    // Counts above the clipped maximum rise past the top of the rectangle and are cut here. The
    // clip must be set before the translation, since r is in the caller's coordinates.
    nvg_scissor(vg, r);
    nvgStrokeWidth(vg, 2.0f);
    nvgTranslate(vg, r.left(), r.bottom());
    // Adds the channels to what is already drawn, so overlapping red and green areas turn
    // yellowish and the drawing order of the channels does not matter.
    nvgGlobalCompositeBlendFunc(vg, NVG_SRC_ALPHA, NVG_ONE);
    histogram_curve(vg, data->values + HISTOGRAM_Red, c, a, nvgRGBAf(0.6f, 0.1f, 0.1f, 1.0f),
                    nvgRGBAf(1.0f, 0.1f, 0.1f, 1.0f));
    histogram_curve(vg, data->values + HISTOGRAM_Green, c, a, nvgRGBAf(0.1f, 0.6f, 0.1f, 1.0f),
                    nvgRGBAf(0.1f, 1.0f, 0.1f, 1.0f));
    histogram_curve(vg, data->values + HISTOGRAM_Blue, c, a, nvgRGBAf(0.1f, 0.1f, 0.6f, 1.0f),
                    nvgRGBAf(0.2f, 0.2f, 1.0f, 1.0f));
    nvgRestore(vg);
}

// ---- photo histogram images ----

namespace {

// Texture pixels around the histogram rectangle's device pixels: the curves' anti-aliased edges
// stay inside, and the rectangle's own edge fringe covers only empty texels.
constexpr s32 HISTOGRAM_ImagePad = 2;

// Where the rectangle falls in device pixels: the texture's origin and size and the rectangle's
// corner within it.
struct histogramplace_t {
    s32 x = 0;
    s32 y = 0;
    s32 width = 0;
    s32 height = 0;
    // The offsets are the pad plus the fraction of the device position, so they lie from 2 up to,
    // but not including, 3.
    f32 offset_x = 0.0f;
    f32 offset_y = 0.0f;
};

histogramplace_t histogram_place(const Rect2& device) {
    histogramplace_t place;
    // Rounds outwards and then adds the pad on both sides. A device rectangle from 10.25 to 110.5
    // gives x 8, width 105 and offset_x 2.25.
    place.x = s32(std::floor(device.left())) - HISTOGRAM_ImagePad;
    place.y = s32(std::floor(device.top())) - HISTOGRAM_ImagePad;
    place.width = s32(std::ceil(device.right())) + HISTOGRAM_ImagePad - place.x;
    place.height = s32(std::ceil(device.bottom())) + HISTOGRAM_ImagePad - place.y;
    place.offset_x = device.left() - f32(place.x);
    place.offset_y = device.top() - f32(place.y);
    return place;
}

bool histogram_image_matches(const gpuhistogramimage_t& image, const gpuphoto_t& photo, const Rect2& r,
                             f32 ratio, const histogramplace_t& place) {
    // The histogram is compared by its data pointer, not by its counts. The position itself is not
    // compared, only its fraction within a pixel, so a rectangle moved by whole device pixels
    // keeps its image.
    return image.image != 0 && image.source.data == photo.histogram.data && image.rect_width == r.width() &&
           image.rect_height == r.height() && image.pixel_ratio == ratio && image.width == place.width &&
           image.height == place.height && image.offset_x == place.offset_x &&
           image.offset_y == place.offset_y;
}

// The offscreen renderer context on the canvases' OpenGL path: the OpenGL 3 path when its
// functions are loaded (the canvases use it), else the OpenGL 2 path.
NVGcontext* offscreen_context(gpu_t& gpu) {
    // Both outcomes are remembered, so after a failure the creation is not tried again until
    // gpunanovg_end_offscreen clears the flag.
    if (gpu.offscreen_ctx || gpu.offscreen_failed) return gpu.offscreen_ctx;
    const s32 flags = NVG_ANTIALIAS | NVG_SCISSORING;
    if (NVGcontext* vg = nvgCreateGL3(flags)) {
        gpu.offscreen_ctx = vg;
        // The deleter must belong to the same OpenGL path as the creating call, so the two are
        // stored together.
        gpu.offscreen_delete = nvgDeleteGL3;
    } else if (NVGcontext* vg2 = nvgCreateGL2(flags)) {
        gpu.offscreen_ctx = vg2;
        gpu.offscreen_delete = nvgDeleteGL2;
    } else {
        gpu.offscreen_failed = true;
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Graphics,
                   "no offscreen renderer context: histograms are drawn as curves every frame");
    }
    return gpu.offscreen_ctx;
}

// Draws the histogram by the offscreen context into a framebuffer of the place's size and reads it
// back into pixels (RGBA, rows top first). The current context's framebuffer, viewport and clear
// values are restored.
bool histogram_render_offscreen(gpu_t& gpu, const histogram_t& histogram, const Rect2& r, f32 ratio,
                                const histogramplace_t& place, std::vector<u8>& pixels) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    QOpenGLFunctions* gl = context ? context->functions() : nullptr;
    // Returning false makes the caller fall back to drawing the curves directly.
    if (!gl || !gl->hasOpenGLFeature(QOpenGLFunctions::Framebuffers)) return false;
    NVGcontext* offscreen = offscreen_context(gpu);
    if (!offscreen) return false;
    // This runs in the middle of a canvas frame, so the state changed below is read first and put
    // back afterwards.
    GLint previous_fbo = 0;
    GLint viewport[4] = {0, 0, 0, 0};
    GLfloat clear_colour[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    GLint clear_stencil = 0;
    gl->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &previous_fbo);
    gl->glGetIntegerv(GL_VIEWPORT, viewport);
    gl->glGetFloatv(GL_COLOR_CLEAR_VALUE, clear_colour);
    gl->glGetIntegerv(GL_STENCIL_CLEAR_VALUE, &clear_stencil);

    GLuint fbo = 0;
    GLuint buffers[2] = {0, 0};
    gl->glGenFramebuffers(1, &fbo);
    gl->glGenRenderbuffers(2, buffers);
    gl->glBindRenderbuffer(GL_RENDERBUFFER, buffers[0]);
    gl->glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, place.width, place.height);
    gl->glBindRenderbuffer(GL_RENDERBUFFER, buffers[1]);
    // The renderer fills paths by way of the stencil buffer, so colour storage alone would not do.
    // The one packed buffer serves as both depth and stencil attachment.
    gl->glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, place.width, place.height);
    gl->glBindRenderbuffer(GL_RENDERBUFFER, 0);
    gl->glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, buffers[0]);
    gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, buffers[1]);
    gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_STENCIL_ATTACHMENT, GL_RENDERBUFFER, buffers[1]);
    const bool complete = gl->glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
    if (complete) {
        gl->glViewport(0, 0, place.width, place.height);
        // Texels that the curves do not touch must stay zero, because the image is later added to
        // the canvas and they must add nothing.
        gl->glClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        gl->glClearStencil(0);
        gl->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        // The renderer works in logical units, so the pixel size is divided by the ratio: 210
        // pixels at a ratio of 2 are 105 units.
        nvgBeginFrame(offscreen, f32(place.width) / ratio, f32(place.height) / ratio, ratio);
        const Rect2 inside =
            Rect2::fromEdges(place.offset_x / ratio, place.offset_y / ratio,
                             place.offset_x / ratio + r.width(), place.offset_y / ratio + r.height());
        gpunanovg_draw_histogram(offscreen, histogram, inside);
        // The renderer queues its drawing until the frame ends, so the pixels can be read only
        // after this call.
        nvgEndFrame(offscreen);
        pixels.resize(size_t(place.width) * size_t(place.height) * 4);
        // Rows of four-byte pixels are multiples of four bytes, so this alignment puts no padding
        // between them and the buffer size above is exact.
        gl->glPixelStorei(GL_PACK_ALIGNMENT, 4);
        gl->glReadPixels(0, 0, place.width, place.height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    }
    // The restoring below runs for an incomplete framebuffer too, which is why the failure is
    // reported only after it.
    gl->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(previous_fbo));
    gl->glDeleteFramebuffers(1, &fbo);
    gl->glDeleteRenderbuffers(2, buffers);
    gl->glViewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    gl->glClearColor(clear_colour[0], clear_colour[1], clear_colour[2], clear_colour[3]);
    gl->glClearStencil(clear_stencil);
    if (!complete) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Graphics,
                   "histogram image of %dx%d not made: the offscreen framebuffer is incomplete", place.width,
                   place.height);
        return false;
    }
    // OpenGL reads rows bottom first.
    const size_t row = size_t(place.width) * 4;
    std::vector<u8> swap(row);
    // Swaps rows from the outside inwards; with an odd height the middle row stays where it is.
    for (s32 top = 0, bottom = place.height - 1; top < bottom; ++top, --bottom) {
        u8* a = pixels.data() + size_t(top) * row;
        u8* b = pixels.data() + size_t(bottom) * row;
        std::memcpy(swap.data(), a, row);
        std::memcpy(a, b, row);
        std::memcpy(b, swap.data(), row);
    }
    return true;
}

// The photo's image for the rectangle: a matching one, else one not drawn in the running frame
// (the least recently used) drawn anew; null when none can be had.
gpuhistogramimage_t* histogram_image(NVGcontext* vg, gpu_t& gpu, gpuphoto_t& photo, const Rect2& r, f32 ratio,
                                     const histogramplace_t& place) {
    gpuhistogramimage_t* chosen = nullptr;
    for (gpuhistogramimage_t& image : photo.histogram_images) {
        if (histogram_image_matches(image, photo, r, ratio, place)) return &image;
        // Drawing queued earlier in this frame still refers to this image, and new pixels would
        // change what it shows. When every image is taken this way, the caller draws curves.
        if (image.image != 0 && image.frame == gpu.frames) continue;
        if (!chosen || image.last_use < chosen->last_use) chosen = &image;
    }
    if (!chosen) return nullptr;
    std::vector<u8> pixels;
    // Rendered before the chosen image is touched, so a failure here leaves its old content and
    // key usable.
    if (!histogram_render_offscreen(gpu, photo.histogram, r, ratio, place, pixels)) return nullptr;
    // nvgUpdateImage can only replace pixels at the image's existing size, so another size needs a
    // new image.
    if (chosen->image != 0 && (chosen->width != place.width || chosen->height != place.height))
        gpuhistogramimage_unload(*chosen);
    if (chosen->image == 0) {
        // Nearest sampling fits because the image is drawn with one texel to one device pixel.
        chosen->image = nvgCreateImageRGBA(vg, place.width, place.height,
                                           NVG_IMAGE_PREMULTIPLIED | NVG_IMAGE_NEAREST, pixels.data());
        if (chosen->image == 0) {
            gpuhistogramimage_unload(*chosen);
            return nullptr;
        }
    } else {
        nvgUpdateImage(vg, chosen->image, pixels.data());
    }
    // The key is written only once the pixels are in place, so a failed attempt cannot pass for a
    // match. The caller sets frame and last_use.
    histogram_copy(chosen->source, photo.histogram);
    chosen->width = place.width;
    chosen->height = place.height;
    chosen->rect_width = r.width();
    chosen->rect_height = r.height();
    chosen->offset_x = place.offset_x;
    chosen->offset_y = place.offset_y;
    chosen->pixel_ratio = ratio;
    return chosen;
}

} // namespace

void gpunanovg_draw_photo_histogram(NVGcontext* vg, gpu_t& gpu, gpuphoto_t& photo, const Rect2& r) {
    if (!histogram_is_valid(photo.histogram)) return;
    const NVGstate* state = nvg_state(vg);
    const f32* xform = state->xform;
    const f32 ratio = vg->devicePxRatio;
    // Only a translated frame maps the rectangle onto device pixels as a whole.
    const bool translated = xform[0] == 1.0f && xform[1] == 0.0f && xform[2] == 0.0f && xform[3] == 1.0f;
    // Scaled or turned frames and unusable sizes fall back to curves. The negated comparisons
    // catch NaN as well, which a plain test for zero or less would let through.
    if (!translated || !(ratio > 0.0f) || !(r.width() > 0.0f) || !(r.height() > 0.0f) ||
        !std::isfinite(r.left()) || !std::isfinite(r.top()) || !std::isfinite(r.right()) ||
        !std::isfinite(r.bottom())) {
        gpunanovg_draw_histogram(vg, photo.histogram, r);
        return;
    }
    // From local units to device pixels: a left edge of 10 with a translation of 5 and a ratio of
    // 2 falls on pixel 30.
    const Rect2 device = Rect2::fromEdges((r.left() + xform[4]) * ratio, (r.top() + xform[5]) * ratio,
                                          (r.right() + xform[4]) * ratio, (r.bottom() + xform[5]) * ratio);
    const histogramplace_t place = histogram_place(device);
    gpuhistogramimage_t* image = histogram_image(vg, gpu, photo, r, ratio, place);
    if (!image) {
        gpunanovg_draw_histogram(vg, photo.histogram, r);
        return;
    }
    // The frame number protects the image from being redrawn during this frame, and the time of
    // use decides which one is replaced first later on.
    image->frame = gpu.frames;
    image->last_use = time_now_us();
    // The image holds what the curves add, so it is added the same way (and replaces any clip, as the
    // curves' own clip does).
    const f32 x = f32(place.x) / ratio - xform[4];
    // Back from device pixels to local units; the translation is taken off because the renderer
    // adds it again. Pixel 28 at a ratio of 2 and a translation of 5 gives 9.
    const f32 y = f32(place.y) / ratio - xform[5];
    const f32 w = f32(place.width) / ratio;
    const f32 h = f32(place.height) / ratio;
    nvgSave(vg);
    nvgScissor(vg, x, y, w, h);
    // The texels already hold colours weighted by their alpha, so they are added as they are;
    // weighting them again would dim the soft edges.
    nvgGlobalCompositeBlendFunc(vg, NVG_ONE, NVG_ONE);
    nvgBeginPath(vg);
    nvgRect(vg, x, y, w, h);
    nvgFillPaint(vg, nvgImagePattern(vg, x, y, w, h, 0.0f, image->image, 1.0f));
    nvgFill(vg);
    nvgRestore(vg);
}

// Deleting issues OpenGL calls, so the context must still be current. Clearing the failure flag
// lets a later attach try again, and a repeated call does nothing more.
void gpunanovg_end_offscreen(gpu_t& gpu) {
    if (gpu.offscreen_ctx && gpu.offscreen_delete) gpu.offscreen_delete(gpu.offscreen_ctx);
    gpu.offscreen_ctx = nullptr;
    gpu.offscreen_delete = nullptr;
    gpu.offscreen_failed = false;
}

void gpunanovg_draw_label(NVGcontext* vg, const gpu_t& gpu, const UIState& uistate, const string_t& text,
                          s32 status, f32 x, f32 y) {
    constexpr f32 break_width = 1000.0f;
    const char* start = string_cstr(text);
    const char* end = start + string_length(text);
    nvgSave(vg);
    nvgFontFaceId(vg, gpu.font_sans);
    nvgFontSize(vg, 12.0f);
    nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
    f32 b[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    // Measured at the origin and drawn after the translation, so b stays relative to the label's
    // position.
    nvgTextBoxBounds(vg, 0.0f, 0.0f, break_width, start, end, b);
    nvgTranslate(vg, x, y);

    nvgBeginPath(vg);
    // The width is the text plus 28: a margin of 4 on both sides and 20 for the dot and its gap. A
    // text of 100 by 15 gets a box of 128 by 23.
    nvgRoundedRect(vg, b[0] - 4.0f, b[1] - 4.0f, (b[2] - b[0]) + 12.0f + 16.0f, (b[3] - b[1]) + 8.0f, 4.0f);
    nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
    nvgFill(vg);

    nvgFillColor(vg, nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f));
    // Starts 20 to the right of where it was measured, which leaves 12 for the dot and 8 for the
    // gap.
    nvgTextBox(vg, 20.0f, 0.0f, break_width, start, end);

    // The pulse serves as the dot's alpha for the three known states; other values get a steady
    // grey.
    const f32 pulse = uistate.m_pulse;
    NVGcolor dot;
    switch (status) {
    case 0:
        dot = nvgRGBAf(1.0f, 0.0f, 0.0f, pulse);
        break;
    case 1:
        dot = nvgRGBAf(1.0f, 1.0f, 0.0f, pulse);
        break;
    case 2:
        dot = nvgRGBAf(0.0f, 1.0f, 0.0f, pulse);
        break;
    default:
        dot = nvgRGBAf(0.4f, 0.4f, 0.4f, 1.0f);
        break;
    }
    nvgBeginPath(vg);
    nvgRoundedRect(vg, b[0], b[1], 12.0f, 12.0f, 4.0f);
    nvgFillColor(vg, dot);
    nvgFill(vg);
    nvgRestore(vg);
}

} // namespace qm
