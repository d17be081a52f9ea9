#pragma once
// The caption box the loupe and live view panels draw their texts in: the text in white, font
// "sans" 12, aligned left and top, broken at 1000 pixels, its rows spaced apart, on a rounded black
// box at 60 % opacity that reaches 4 pixels beyond the text on every side (radius 4), placed 14
// pixels from two edges of the canvas. Inside a canvas frame, GUI thread only.

#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/core/base.h"
#include "qm/vg/vg.h"
#include "qm/vg/vgtext.h"

#include <QByteArray>
#include <QString>

namespace qm {

enum CaptionCorner { CAPTION_TopLeft, CAPTION_BottomLeft, CAPTION_TopRight };

inline void caption_box_draw(NVGcontext* vg, const gpu_t& gpu, const QString& text, CaptionCorner corner,
                             f32 canvasWidth, f32 canvasHeight) {
    if (!vg || text.isEmpty()) return;
    constexpr f32 break_width = 1000.0f;
    constexpr f32 inset = 14.0f;
    const QByteArray utf8 = text.toUtf8();
    const char* start = utf8.constData();
    const char* end = start + utf8.size();
    nvgSave(vg);
    nvgFontFaceId(vg, gpu.font_sans);
    nvgFontSize(vg, 12.0f);
    nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
    f32 b[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    nvg_text_rows_bounds(vg, break_width, start, end, b);
    const f32 width = b[2] - b[0];
    const f32 height = b[3] - b[1];
    switch (corner) {
    case CAPTION_TopLeft:
        nvgTranslate(vg, inset, inset);
        break;
    case CAPTION_BottomLeft:
        nvgTranslate(vg, inset, canvasHeight - inset - height);
        break;
    case CAPTION_TopRight:
        nvgTranslate(vg, canvasWidth - inset - width, inset);
        break;
    }
    nvgBeginPath(vg);
    nvgRoundedRect(vg, b[0] - 4.0f, b[1] - 4.0f, width + 8.0f, height + 8.0f, 4.0f);
    nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
    nvgFill(vg);
    nvgFillColor(vg, nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f));
    nvg_text_rows(vg, break_width, start, end);
    nvgRestore(vg);
}

} // namespace qm
