// Drawing helpers of the content producers: rectangle forms of the renderer's calls, the oriented
// image paint and the ready-made drawings (texture, grid, checkerboard, histogram, label).

#include "qm/app/gui/gpu/gpunanovg.h"

#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/uistate.h"
#include "qm/core/string.h"
#include "qm/image/histogram.h"
#include "qm/vg/vgtext.h"

#include <atomic>
#include <cmath>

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

void nvg_scissor(NVGcontext* vg, const Rect2& r) {
    nvgScissor(vg, r.left(), r.top(), r.width(), r.height());
}

Rect2 nvg_text_bounds(NVGcontext* vg, const Vec2& point, const string_t& text) {
    f32 bounds[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    const char* start = string_cstr(text);
    nvgTextBounds(vg, point.x(), point.y(), start, start + string_length(text), bounds);
    return Rect2::fromEdges(bounds[0], bounds[1], bounds[2], bounds[3]);
}

// ---- image paints ----

gpupattern_t gpunanovg_pattern_geometry(const Rect2& uv, const Rect2& dst, Orientation orientation) {
    const f32 dw = dst.width();
    const f32 dh = dst.height();
    // One whole texture's size in the destination, and the offsets that put the uv region on it.
    const f32 sx = dw / uv.width();
    const f32 sy = dh / uv.height();
    const f32 from_left = dst.left() - uv.left() * sx;
    const f32 from_top = dst.top() - uv.top() * sy;
    const f32 from_right = dst.right() + (1.0f - uv.right()) * sx;
    const f32 from_bottom = dst.bottom() + (1.0f - uv.bottom()) * sy;
    gpupattern_t p;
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
    p.angle = nvgDegToRad(p.angle);
    return p;
}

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
    const auto near = [](f32 a, f32 b) { return std::fabs(a - b) <= 1e-3f * (1.0f + std::fabs(b)); };
    bool ok = true;
    for (const Case& c : cases) {
        const Rect2 uv = Rect2::fromEdges(c.uv[0], c.uv[1], c.uv[2], c.uv[3]);
        const gpupattern_t p = gpunanovg_pattern_geometry(uv, dst, c.orientation);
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
    if (!checked.exchange(true)) gpunanovg_check_pattern_geometry();
    QM_ASSERT_AS(Rect2::fromSize(1.0f, 1.0f).contains(uv), "(Rect2{1.0F, 1.0F}.contains(uv))");
    const gpupattern_t p = gpunanovg_pattern_geometry(uv, dst, orientation);
    return nvgImagePattern(vg, p.origin_x, p.origin_y, p.extent_x, p.extent_y, p.angle,
                           gputexture_image(texture), 1.0f);
}

// ---- drawings ----

void gpunanovg_draw_texture(NVGcontext* vg, const gputexture_t& texture, const Rect2& uv, const Rect2& dst,
                            Orientation orientation, f32 alpha) {
    NVGpaint paint = gpunanovg_image_pattern(vg, texture, uv, dst, orientation);
    paint.innerColor.a = alpha < 1.0f ? alpha : 1.0f;
    nvgBeginPath(vg);
    nvg_rect(vg, dst);
    nvgFillPaint(vg, paint);
    nvgFill(vg);
}

void gpunanovg_draw_liveview(NVGcontext* vg, const gputexture_t& texture, const Rect2& uv, const Rect2& dst,
                             Orientation orientation, s32 brightness, s32 transparency) {
    NVGpaint paint = gpunanovg_image_pattern(vg, texture, uv, dst, orientation);
    if (brightness != 100) {
        const f32 b = f32(brightness) / 100.0f;
        paint.innerColor = nvgRGBAf(b, b, b, 1.0f);
    }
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
        const f32 step = std::round(r.width() / static_cast<f32>(columns));
        for (s32 i = 1; i < columns; ++i) {
            const f32 x = r.left() + static_cast<f32>(i) * step;
            nvgMoveTo(vg, x, r.top());
            nvgLineTo(vg, x, r.bottom());
        }
    }
    if (rows > 1) {
        const f32 step = std::round(r.height() / static_cast<f32>(rows));
        for (s32 i = 1; i < rows; ++i) {
            const f32 y = r.top() + static_cast<f32>(i) * step;
            nvgMoveTo(vg, r.left(), y);
            nvgLineTo(vg, r.right(), y);
        }
    }
    nvgStrokeColor(vg, nvg_colour(colour));
    nvgStrokeWidth(vg, 2.0f);
    nvgStroke(vg);
}

void gpunanovg_draw_checkerboard(NVGcontext* vg, const Rect2& r) {
    constexpr f32 square = 20.0f;
    nvgSave(vg);
    nvg_scissor(vg, r);
    nvgBeginPath(vg);
    nvg_rect(vg, r);
    nvgFillColor(vg, nvgRGBAf(0.3f, 0.3f, 0.3f, 1.0f));
    nvgFill(vg);
    nvgFillColor(vg, nvgRGBAf(0.5f, 0.5f, 0.5f, 1.0f));
    s32 row = 0;
    for (f32 y = r.top(); y < r.bottom(); y += square, ++row) {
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
    for (u32 i = 1; i <= 255; ++i)
        nvgLineTo(vg, static_cast<f32>(i) * a, channel[i + 1] * c);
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
    const f32 c = maximum > 0.0f ? -r.height() / maximum : 0.0f;
    const f32 a = r.width() / 256.0f;
    nvgSave(vg);
    nvg_scissor(vg, r);
    nvgStrokeWidth(vg, 2.0f);
    nvgTranslate(vg, r.left(), r.bottom());
    nvgGlobalCompositeBlendFunc(vg, NVG_SRC_ALPHA, NVG_ONE);
    histogram_curve(vg, data->values + HISTOGRAM_Red, c, a, nvgRGBAf(0.6f, 0.1f, 0.1f, 1.0f),
                    nvgRGBAf(1.0f, 0.1f, 0.1f, 1.0f));
    histogram_curve(vg, data->values + HISTOGRAM_Green, c, a, nvgRGBAf(0.1f, 0.6f, 0.1f, 1.0f),
                    nvgRGBAf(0.1f, 1.0f, 0.1f, 1.0f));
    histogram_curve(vg, data->values + HISTOGRAM_Blue, c, a, nvgRGBAf(0.1f, 0.1f, 0.6f, 1.0f),
                    nvgRGBAf(0.2f, 0.2f, 1.0f, 1.0f));
    nvgRestore(vg);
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
    nvgTextBoxBounds(vg, 0.0f, 0.0f, break_width, start, end, b);
    nvgTranslate(vg, x, y);

    nvgBeginPath(vg);
    nvgRoundedRect(vg, b[0] - 4.0f, b[1] - 4.0f, (b[2] - b[0]) + 12.0f + 16.0f, (b[3] - b[1]) + 8.0f, 4.0f);
    nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
    nvgFill(vg);

    nvgFillColor(vg, nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f));
    nvgTextBox(vg, 20.0f, 0.0f, break_width, start, end);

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
