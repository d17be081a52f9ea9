// The dashboard's frame: layout, header, tiles, the enlarged copy of a hovered small tile, and the
// camera tile with its picture, live view overlay, information box and live view label.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/database.h"
#include "qm/app/gui/gpu/displayorientation.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gpu/uistate.h"
#include "qm/app/gui/gui_photoinfo.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/widget/widget_dashboard.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/grid/grid.h"
#include "qm/image/orientation.h"
#include "qm/schema/schema_context.h"
#include "qm/vg/vg.h"
#include "qm/vg/vgtext.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFunctions>
#include <QOpenGLTextureBlitter>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>

namespace qm {
namespace {

const NVGcolor kWhite = {1.0f, 1.0f, 1.0f, 1.0f};
const NVGcolor kHoverOutline = {0.71f, 0.71f, 1.0f, 1.0f};

// A width test alone would let an infinite edge through, since infinity minus a finite edge is
// still greater than zero. All four edges are therefore checked before positive_rect trusts the
// width and height.
bool finite_rect(const Rect2& r) {
    return std::isfinite(r.left()) && std::isfinite(r.top()) && std::isfinite(r.right()) &&
           std::isfinite(r.bottom());
}

bool positive_rect(const Rect2& r) {
    return finite_rect(r) && r.width() > 0.0f && r.height() > 0.0f;
}

Vec2 to_vec(const QPointF& point) {
    return Vec2(f32(point.x()), f32(point.y()));
}

// Draws UTF-8 text; the x where it ends (x itself without a font).
f32 draw_text(NVGcontext* vg, const gpu_t& gpu, f32 x, f32 y, const QString& text) {
    // Giving back x lets the caller place whatever follows the text, such as the transfer bar in
    // the header, even when no font is loaded.
    if (gpu.font_sans < 0) return x;
    const QByteArray bytes = text.toUtf8();
    return nvgText(vg, x, y, bytes.constData(), bytes.constData() + bytes.size());
}

// The text's bounds (left, top, right, bottom) at the point with the current font state.
Rect2 text_bounds(NVGcontext* vg, const gpu_t& gpu, f32 x, f32 y, const QString& text) {
    if (gpu.font_sans < 0) return Rect2::fromEdges(x, y, x, y);
    const QByteArray bytes = text.toUtf8();
    // The bounds start as an empty rectangle at the point, so a measuring call that writes nothing
    // still yields zero width and height and not stray memory.
    f32 bounds[4] = {x, y, x, y};
    nvgTextBounds(vg, x, y, bytes.constData(), bytes.constData() + bytes.size(), bounds);
    return Rect2::fromEdges(bounds[0], bounds[1], bounds[2], bounds[3]);
}

// The rectangle with each edge moved to the nearest device pixel edge.
Rect2 pixel_snapped(const Rect2& r, f32 ratio) {
    // With a ratio of 1.5, an edge at 10.2 is device pixel 15.3, which rounds to 15 and goes back
    // to 10.0. Each edge is rounded for itself, so tiles of equal size can come out one device
    // pixel apart in width.
    const auto snap = [ratio](f32 v) { return std::round(v * ratio) / ratio; };
    return Rect2::fromEdges(snap(r.left()), snap(r.top()), snap(r.right()), snap(r.bottom()));
}

void fill_rect(NVGcontext* vg, const Rect2& r, const NVGcolor& colour) {
    // Callers rely on this: the transfer bar at 0 percent has no width and a header box without
    // room has no area, and both are passed in without a check of their own. The call also leaves
    // its colour behind as the current fill colour, so text drawn afterwards must set its own.
    if (!positive_rect(r)) return;
    nvgBeginPath(vg);
    nvg_rect(vg, r);
    nvgFillColor(vg, colour);
    nvgFill(vg);
}

void stroke_positive_rect(NVGcontext* vg, const Rect2& r, const NVGcolor& colour, f32 width) {
    if (!positive_rect(r)) return;
    nvgBeginPath(vg);
    nvg_rect(vg, r);
    nvgStrokeColor(vg, colour);
    nvgStrokeWidth(vg, width);
    nvgStroke(vg);
}

void fill_triangle(NVGcontext* vg, f32 apexX, f32 apexY, f32 rightX, f32 rightY, f32 leftX, f32 leftY,
                   const NVGcolor& colour) {
    nvgBeginPath(vg);
    nvgMoveTo(vg, apexX, apexY);
    nvgLineTo(vg, rightX, rightY);
    nvgLineTo(vg, leftX, leftY);
    nvgClosePath(vg);
    nvgFillColor(vg, colour);
    nvgFill(vg);
}

// The information box: a rectangle whose bottom-right corner alone is rounded. Its square corners
// are plain points and the rounded one a few points on the quarter circle, so the renderer
// subdivides no curve of zero length (which it would split to its deepest level each frame).
void info_box_path(NVGcontext* vg, const Rect2& r, f32 radius) {
    // The radius is cut to half the shorter side so that the arc cannot pass the opposite edge: a
    // box 20 by 6 asked for radius 4 gets 3. The rectangle must not be inside out, because
    // std::clamp needs an upper bound that is not below the lower one.
    const f32 rad = std::clamp(radius, 0.0f, 0.5f * std::min(r.width(), r.height()));
    nvgMoveTo(vg, r.left(), r.top());
    nvgLineTo(vg, r.left(), r.bottom());
    const f32 cx = r.right() - rad;
    const f32 cy = r.bottom() - rad;
    constexpr s32 steps = 6;
    for (s32 i = 0; i <= steps; ++i) {
        // The angle runs from a quarter turn down to zero in steps of 15 degrees. With y pointing
        // down, i = 0 gives the point on the bottom edge and i = 6 the one on the right edge,
        // which carries on the path from the bottom-left corner up to the top-right one.
        const f32 angle = 1.5707964f * f32(steps - i) / f32(steps);
        nvgLineTo(vg, cx + rad * std::cos(angle), cy + rad * std::sin(angle));
    }
    nvgLineTo(vg, r.right(), r.top());
    nvgClosePath(vg);
}

// The level of the photo a tile of that size shows.
gputexture_t& tile_photo_texture(gpuphoto_t& photoObject, const dashboardcamerarows_t& rows,
                                 const DashboardOptions& options, const Rect2& tile) {
    // No texture is chosen yet, so the orientation is asked for without texture information and
    // the size comes from the photo's row. The axes are swapped before the fit: a 6000 by 4000
    // photo turned by a quarter is fitted as 4000 by 6000, the shape it will have on screen.
    const Orientation o = displayOrientation(nullptr, rows.photo, rows.metadata, options.applyPhotoRotation,
                                             options.applyCameraRotation, false);
    f32 w = f32(rows.photo.width), h = f32(rows.photo.height);
    if (orientation_swaps_axes(o)) std::swap(w, h);
    const Rect2 wanted = Rect2::fromSize(w, h).fittedInto(tile);
    return gpuphoto_best_texture(photoObject, wanted, o);
}

// With highlighting off the alpha stays at 1, so the colour does not depend on the pulse and
// cannot by itself force the kept layer to be redrawn.
colour_t warning_colour(bool highlight, f32 pulse) {
    return colour_t{1.0f, 0.6f, 0.0f, highlight ? pulse : 1.0f};
}

// The comparison is exact, without tolerance. Tiles share a fill group in drawLayer only when
// their colours match bit for bit, and a blinking colour counts as changed as soon as the pulse
// moves.
bool same_colour(const colour_t& a, const colour_t& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

QString cell_text(const QAbstractItemModel& model, int row, int column) {
    return model.index(row, column).data(Qt::DisplayRole).toString();
}

// The status is recovered from the text the table shows, so the status column's display text has
// to stay in a form CameraStatus_from_string understands. The ready count, tile colours and
// warnings of the small tiles depend on it.
CameraStatus status_of_text(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return CameraStatus_from_string(String(bytes.constData(), u64(bytes.size())));
}

} // namespace

// ---- layout ----

dashboardlayout_t dashboard_layout(f32 width, f32 height, s32 count) {
    // Builds the smallest square-like grid that holds all cameras, then derives gap and cell size
    // from it. Columns and rows are at least 1 even without cameras, so the divisions here and in
    // dashboard_tile have no zero divisor.
    dashboardlayout_t layout;
    layout.count = std::max(count, 0);
    layout.width = width;
    layout.height = height;
    layout.bodyHeight = height - DASHBOARD_HeaderHeight;
    const s32 n = std::max(layout.count, 1);
    s32 cols = 1;
    // Finds the smallest column count whose square reaches n. For 10 cameras 3 is too few, as 3 *
    // 3 = 9, so there are 4 columns and (10 + 3) / 4 = 3 rows. The product is taken in 64 bits so
    // that a huge count cannot overflow it.
    while (s64(cols) * cols < n)
        ++cols;
    layout.cols = cols;
    layout.rows = std::max((layout.count + cols - 1) / cols, 1);
    const f32 w = width;
    const f32 h = layout.bodyHeight;
    // The test tries the tile size a gap of 10 would leave. If either side would be small, the gap
    // becomes one percent of the shorter canvas side, held between 1 and 10: a body of 500 by 300
    // gets 3. This leaves more of the area to the tiles.
    if ((w - 10.0f) / f32(layout.cols) - 10.0f < DASHBOARD_SmallTile ||
        (h - 10.0f) / f32(layout.rows) - 10.0f < DASHBOARD_SmallTile)
        layout.gap = std::clamp(0.01f * std::min(w, h), 1.0f, 10.0f);
    else
        layout.gap = 10.0f;
    // std::clamp hands a NaN through unchanged, so a canvas size that is not a number could end up
    // in the gap. Header positions are computed from the gap even when no tiles are shown, hence
    // the fixed value.
    if (!std::isfinite(layout.gap)) layout.gap = 1.0f;
    // A cell is a tile plus the gap after it, and one more gap leads the row. With width 410, gap
    // 10 and 4 columns a cell is 100 wide and a tile 90; the tiles start at 10, 110, 210 and 310,
    // and the last ends at 400, one gap from the edge.
    layout.cellWidth = (w - layout.gap) / f32(layout.cols);
    layout.cellHeight = (h - layout.gap) / f32(layout.rows);
    // A canvas with no room under the header, or tiles without a positive size, shows the header
    // alone: no rectangle of a tile may turn inside out or climb over the header.
    layout.hasTiles = std::isfinite(w) && std::isfinite(h) && w > 0.0f && h > 0.0f &&
                      std::isfinite(layout.cellWidth) && std::isfinite(layout.cellHeight) &&
                      layout.cellWidth - layout.gap > 0.0f && layout.cellHeight - layout.gap > 0.0f;
    return layout;
}

// Tiles are numbered row by row from the top left: with 4 columns, index 5 is column 1 of row 1.
// The rectangle may be inside out when layout.hasTiles is false, so that flag has to be checked
// before tiles are drawn.
Rect2 dashboard_tile(const dashboardlayout_t& layout, s32 index) {
    const s32 c = index % layout.cols;
    const s32 r = index / layout.cols;
    const f32 left = layout.gap + f32(c) * layout.cellWidth;
    const f32 top = DASHBOARD_HeaderHeight + layout.gap + f32(r) * layout.cellHeight;
    return Rect2::fromEdges(left, top, left + layout.cellWidth - layout.gap,
                            top + layout.cellHeight - layout.gap);
}

// This looks at the final tile, while dashboard_layout tested the size a gap of 10 would give.
// Near the limit the narrower gap can therefore produce a tile that no longer counts as small
// here.
bool dashboard_is_small_tile(const Rect2& tile) {
    return tile.width() < DASHBOARD_SmallTile || tile.height() < DASHBOARD_SmallTile;
}

Rect2 dashboard_enlarged_tile(const dashboardlayout_t& layout, const Rect2& hovered) {
    const f32 w = layout.width;
    const f32 h = layout.bodyHeight;
    const f32 m = layout.gap;
    // The share of the canvas grows as the canvas shrinks, between 35 and 60 percent. A body of
    // 1000 by 800 gives 200 / 800 = 0.25, raised to 0.35, so the room is 350 by 280. That is
    // narrower than 4:3, so the width decides and the result is 350 by 262.5. Width and body
    // height must be above zero, which hasTiles ensures for render.
    const f32 s = std::clamp(200.0f / std::min(w, h), 0.35f, 0.6f);
    const f32 pw = w * s;
    const f32 ph = h * s;
    const f32 k = 1.3333334f;
    f32 ew, eh;
    if (pw / ph > k) {
        ew = k * ph;
        eh = ph;
    } else {
        ew = pw;
        eh = pw / k;
    }
    // The copy goes to the right of the hovered tile and moves to its left when it would pass the
    // right margin. Vertically it starts level with the tile and is pushed up when it would pass
    // the bottom margin.
    f32 left = hovered.right() + m;
    if (hovered.right() + m + ew > w - m) left = hovered.left() - ew - m;
    f32 top = hovered.top();
    if (hovered.top() + eh > layout.height - m) top = layout.height - m - eh;
    return Rect2::fromEdges(left, top, left + ew, top + eh);
}

Rect2 dashboard_header_box(const dashboardlayout_t& layout) {
    const Rect2 box =
        Rect2::fromEdges(layout.gap, layout.gap, layout.width - layout.gap, DASHBOARD_HeaderHeight);
    // A canvas narrower than two gaps would turn the box inside out, so an empty rectangle is
    // returned, which fill_rect skips.
    return positive_rect(box) ? box : Rect2();
}

// ---- texts ----

bool dashboard_is_ready(CameraStatus status) {
    // A busy camera counts as ready, so the header does not turn red merely because cameras are at
    // work. The tile colours still tell the two states apart.
    return status == CAMERASTATUS_Ready || status == CAMERASTATUS_Busy;
}

// The noun follows the total and not the ready number: one ready out of three reads "1 of 3
// cameras ready". Without cameras ready equals count, which gives "0 cameras ready".
QString dashboard_header_text(s32 ready, s32 count) {
    const char* noun = count == 1 ? "camera" : "cameras";
    if (ready >= count) return QString::asprintf("%d %s ready", count, noun);
    return QString::asprintf("%d of %d %s ready", ready, count, noun);
}

QString dashboard_transfer_text(u32 transfers, u32 percent) {
    return QString::asprintf("%u transfers (%u%%)", transfers, percent);
}

std::vector<dashboardinfoline_t> dashboard_info_lines(const dashboardtileinfo_t& info) {
    std::vector<dashboardinfoline_t> lines;
    // A camera without a name gets no lines at all; drawCamera skips the box for it on the same
    // condition.
    if (info.name.isEmpty()) return lines;
    lines.push_back({info.name, false});
    if (info.status == CAMERASTATUS_Ready || info.status == CAMERASTATUS_Busy ||
        info.status == CAMERASTATUS_Error) {
        const QString batch = QCoreApplication::translate("qm::PhotoGridModel", "Batch");
        // The text is shown as it stands but compared as a number. Text that is no number converts
        // to 0, so it counts as a mismatch whenever the wanted batch is not 0. The flag makes
        // drawCamera put a warning triangle after the line.
        lines.push_back(
            {QStringLiteral("%1 %2").arg(batch, info.batch), info.batch.toInt() != info.batchNum});
        // A value the camera has not reported shows as "-" with the unit a reported one carries, so
        // the line still reads as a shutter speed and an aperture ("- sec   f/-").
        auto dash = [](const QString& text, const QString& unknown) {
            return text.isEmpty() ? unknown : text;
        };
        auto utf8 = [](const QString& text) {
            const QByteArray bytes = text.toUtf8();
            return String(bytes.constData(), u64(bytes.size()));
        };
        // The formatter is called twice, with the empty string in the places left out, so that
        // shutter speed and aperture share one line and the ISO value gets the next.
        const String none;
        String first;
        photoinfo_format_exposure(first, utf8(dash(info.shutterSpeed, QStringLiteral("- sec"))),
                                  utf8(dash(info.aperture, QStringLiteral("f/-"))), none, none);
        lines.push_back({to_qstring(first), false});
        String second;
        photoinfo_format_exposure(second, none, none, utf8(dash(info.iso, QStringLiteral("-"))), none);
        if (string_not_empty(second)) lines.push_back({to_qstring(second), false});
    }
    // A photo whose texture is not loaded leaves the name out, unless live view was drawn in its
    // place. With photos off the tile counts as drawn too, but drawCamera then passes an empty
    // name and no line appears.
    if (info.pictureDrawn && !info.photoName.isEmpty()) lines.push_back({info.photoName, false});
    return lines;
}

// Video wins over review, and review over plain live view. Video and plain live view have the same
// text and differ only in the state handed to the label drawing. The review text counts down: a
// review time of 5 with 2 seconds elapsed reads "LIVEVIEW: REVIEW 3".
QString dashboard_liveview_label(bool videoEnabled, bool review, s32 reviewTime, s64 elapsed, s32& state) {
    if (videoEnabled) {
        state = 0;
        return QStringLiteral("LIVEVIEW");
    }
    if (review) {
        state = 1;
        return QString::asprintf("LIVEVIEW: REVIEW %lld", static_cast<long long>(reviewTime - elapsed));
    }
    state = 2;
    return QStringLiteral("LIVEVIEW");
}

colour_t dashboard_status_colour(CameraStatus status, bool highlight, f32 pulse) {
    switch (status) {
    case CAMERASTATUS_Ready:
        return colour_t{0.1f, 0.5f, 0.1f, 1.0f};
    case CAMERASTATUS_Busy:
        return colour_t{0.6f, 0.5f, 0.0f, 1.0f};
    case CAMERASTATUS_Lost:
    case CAMERASTATUS_Disconnected:
        // Of the status colours only this one can carry the pulse. The small tiles of lost and
        // disconnected cameras thus change the layer from frame to frame while highlighting is on
        // and the pulse moves.
        return colour_t{0.6f, 0.1f, 0.1f, highlight ? pulse : 1.0f};
    default:
        return colour_t{0.3f, 0.3f, 0.3f, 1.0f};
    }
}

// ---- the frame ----

s32 DashboardWidget::readyCount() const {
    // Reads the filtered model directly and not the cached rows, so the result does not depend on
    // refreshRowState having run. Rows the filter hides are not counted.
    s32 ready = 0;
    for (s32 i = 0; i < m_filterModel.rowCount(); ++i)
        if (dashboard_is_ready(status_of_text(cell_text(m_filterModel, i, CAMERAGRIDCOLUMN_Status)))) ++ready;
    return ready;
}

// Fills three vectors that stay equally long and are indexed by the row of the filtered model;
// render reads all three with one index. They are reused until m_rowStateValid is cleared, so any
// change of the model's rows or cells has to clear it.
void DashboardWidget::refreshRowState() {
    if (m_rowStateValid) return;
    const s32 n = std::max(m_filterModel.rowCount(), 0);
    m_rowCameras.resize(size_t(n));
    m_rowStatuses.resize(size_t(n));
    m_rowBatches.resize(size_t(n));
    for (s32 i = 0; i < n; ++i) {
        m_rowCameras[size_t(i)] = CameraGridModel::idFromIndex(m_filterModel.index(i, 0));
        m_rowStatuses[size_t(i)] = status_of_text(cell_text(m_filterModel, i, CAMERAGRIDCOLUMN_Status));
        m_rowBatches[size_t(i)] = cell_text(m_filterModel, i, CAMERAGRIDCOLUMN_Batch).toInt();
    }
    m_rowStateValid = true;
}

// This decides whether the kept image may be reused. A new field of dashboardlayer_t that affects
// the picture must be compared here as well, or the dashboard goes on showing an outdated image.
// The cheap size check comes first and also keeps the loop within both vectors.
bool operator==(const dashboardlayer_t& a, const dashboardlayer_t& b) {
    if (a.tileColours.size() != b.tileColours.size()) return false;
    for (size_t i = 0; i < a.tileColours.size(); ++i)
        if (!same_colour(a.tileColours[i], b.tileColours[i])) return false;
    return a.pixelWidth == b.pixelWidth && a.pixelHeight == b.pixelHeight && a.width == b.width &&
           a.height == b.height && a.ratio == b.ratio && same_colour(a.background, b.background) &&
           a.font == b.font && same_colour(a.headerColour, b.headerColour) && a.headerText == b.headerText &&
           a.transfers == b.transfers && a.transferPercent == b.transferPercent &&
           a.tileFlags == b.tileFlags && same_colour(a.warningColour, b.warningColour) &&
           a.hoverRow == b.hoverRow && a.hoverCamera == b.hoverCamera && a.rowsRead == b.rowsRead &&
           a.modelChanges == b.modelChanges && a.hoverPulse == b.hoverPulse && a.batchNum == b.batchNum &&
           a.batchLabel == b.batchLabel && a.photoOptions == b.photoOptions &&
           a.photoTexture == b.photoTexture && a.photoImage == b.photoImage && a.photoWidth == b.photoWidth &&
           a.photoHeight == b.photoHeight;
}

// What changes in this picture comes from the layer and layout arguments, so equal layers may
// share one image. It draws alike into the kept image and straight onto the canvas. When render
// leaves the tile vectors empty for readable tiles, the header alone is drawn.
void DashboardWidget::drawLayer(NVGcontext* vg, const gpu_t& gpu, const dashboardlayer_t& layer,
                                const dashboardlayout_t& layout) {
    const f32 m = layout.gap;
    fill_rect(vg, dashboard_header_box(layout), nvg_colour(layer.headerColour));

    // Font, alignment and fill colour are changed for the header text; saving the state keeps
    // those changes from the tiles drawn afterwards.
    nvgSave(vg);
    if (gpu.font_sans >= 0) nvgFontFaceId(vg, gpu.font_sans);
    nvgFontSize(vg, 12.0f);
    nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE);
    nvgFillColor(vg, kWhite);
    const f32 textX = m + 8.0f;
    const f32 textY = m + (DASHBOARD_HeaderHeight - m) / 2.0f;
    const f32 textEnd = draw_text(vg, gpu, textX, textY, layer.headerText);
    if (layer.transfers > 0) {
        // The bar takes the room between the header text and the right end of the header box, with
        // 8 units free on both sides. If the text leaves no room the rectangle has no positive
        // width, and both the bar and its text are left out.
        const Rect2 bar =
            Rect2::fromEdges(textEnd + 8.0f, textY - 6.0f, layout.width - m - 8.0f, textY + 6.0f);
        if (positive_rect(bar)) {
            fill_rect(vg, bar, nvgRGBAf(0.15f, 0.15f, 0.15f, 1.0f));
            // The filled part is capped at the full bar, so a figure above 100 cannot paint past
            // its end. The text prints the figure as it was reported.
            const f32 percent = f32(std::min<u32>(layer.transferPercent, 100));
            fill_rect(vg,
                      Rect2::fromEdges(bar.left(), bar.top(), bar.left() + bar.width() * percent / 100.0f,
                                       bar.bottom()),
                      nvgRGBAf(0.1f, 0.4f, 0.6f, 1.0f));
            nvgTextAlign(vg, NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE);
            nvgFillColor(vg, kWhite);
            draw_text(vg, gpu, (bar.left() + bar.right()) / 2.0f, textY,
                      dashboard_transfer_text(layer.transfers, layer.transferPercent));
        }
    }
    nvgRestore(vg);

    // Small tiles never overlap, so they are filled grouped by colour, then the batch warnings over
    // them: each is a convex fill of its own, and the renderer draws a run of convex fills of one
    // paint with a single draw call (one path of many shapes would take two draws per shape). Their
    // edges are moved to the nearest device pixel edge: crisp squares, filled without an
    // anti-aliased fringe.
    const size_t n = layer.tileColours.size();
    // Marks the tiles already painted, so that the inner loop runs once for each distinct colour.
    // With Ready, Lost, Ready the tiles are painted in the order 0, 2, 1.
    std::vector<bool> filled(n, false);
    for (size_t i = 0; i < n; ++i) {
        if (filled[i] || !(layer.tileFlags[i] & DASHBOARD_TileFilled)) continue;
        const colour_t& colour = layer.tileColours[i];
        const NVGcolor fill = nvg_colour(colour);
        for (size_t j = i; j < n; ++j) {
            if (filled[j] || !(layer.tileFlags[j] & DASHBOARD_TileFilled) ||
                !same_colour(layer.tileColours[j], colour))
                continue;
            filled[j] = true;
            fill_rect(vg, pixel_snapped(dashboard_tile(layout, s32(j)), layer.ratio), fill);
        }
    }
    const NVGcolor warning = nvg_colour(layer.warningColour);
    for (size_t i = 0; i < n; ++i) {
        if (!(layer.tileFlags[i] & DASHBOARD_TileWarning)) continue;
        const Rect2 tile = dashboard_tile(layout, s32(i));
        // The triangle takes 70 percent of the shorter side: a tile of 20 by 30 gets one 14 wide
        // and 14 high, reaching 7 to each side of the centre.
        const f32 size = 0.7f * std::min(tile.width(), tile.height());
        const f32 cx = (tile.left() + tile.right()) / 2.0f;
        const f32 cy = (tile.top() + tile.bottom()) / 2.0f;
        fill_triangle(vg, cx, cy - size / 2.0f, cx + size / 2.0f, cy + size / 2.0f, cx - size / 2.0f,
                      cy + size / 2.0f, warning);
    }
}

// Passing true also allows another try after copyKeptLayer has switched the kept layer off because
// its framebuffer could not be made. Passing false frees the GL objects at once, and the requested
// update then draws directly.
void DashboardWidget::setLayerKept(bool kept) {
    m_layerAllowed = kept;
    if (!kept) releaseKeptLayer();
    m_canvas.requestUpdate();
}

// May be called at any time, also when nothing is held. It runs when the size or context changes,
// when the layer is switched off, when making it failed and when the context is about to go. A
// null m_layerContext afterwards tells copyKeptLayer to build everything anew.
void DashboardWidget::releaseKeptLayer() {
    m_layerValid = false;
    // The link to the old context is cut before the pointer is cleared, so that context's end
    // cannot later release a layer made for another one.
    if (m_layerContextConnection) disconnect(m_layerContextConnection);
    m_layerContextConnection = {};
    if (!m_layerContext) return;
    // The names belong to their context: deleted there when it is current or the canvas's own,
    // else they went with it.
    const bool madeCurrent =
        QOpenGLContext::currentContext() != m_layerContext && m_canvas.context() == m_layerContext;
    if (madeCurrent) m_canvas.makeCurrent();
    if (QOpenGLContext::currentContext() == m_layerContext) {
        QOpenGLFunctions* gl = m_layerContext->functions();
        gl->glDeleteFramebuffers(1, &m_layerFramebuffer);
        gl->glDeleteRenderbuffers(1, &m_layerStencil);
        gl->glDeleteTextures(1, &m_layerTexture);
        if (m_layerBlitter) m_layerBlitter->destroy();
    }
    // The context is given up only if this method made it current. copyKeptLayer calls in the
    // middle of a frame with the context already current and goes on using it afterwards.
    if (madeCurrent) m_canvas.doneCurrent();
    m_layerBlitter.reset();
    m_layerContext = nullptr;
    m_layerFramebuffer = 0;
    m_layerStencil = 0;
    m_layerTexture = 0;
}

bool DashboardWidget::copyKeptLayer(NVGcontext* vg, const gpu_t& gpu, const dashboardlayer_t& layer,
                                    const dashboardlayout_t& layout, f32 pulse,
                                    const std::function<void()>& drawOver) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    // The image replaces every pixel, so a background that is not opaque cannot use it: what
    // should show through would be lost. The context must be the canvas's own because
    // releaseKeptLayer can make only that one current to delete the objects. Returning false means
    // nothing was drawn and the caller draws directly.
    if (!m_layerAllowed || !context || context != m_canvas.context() || layer.background.alpha < 1.0f ||
        layer.pixelWidth <= 0 || layer.pixelHeight <= 0)
        return false;
    const QSurfaceFormat format = context->format();
    // The sized colour format and the packed depth-stencil buffer used below belong to the core of
    // OpenGL 3.0 and OpenGL ES 3.0.
    if (format.majorVersion() < 3 || format.samples() > 0) return false;
    QOpenGLExtraFunctions* gl = context->extraFunctions();
    // The canvas may be drawing into a framebuffer other than 0, so the binding is read here and
    // put back later, not assumed.
    GLint target = 0;
    GLint viewport[4] = {0, 0, 0, 0};
    GLint sampleBuffers = 0;
    gl->glGetIntegerv(GL_FRAMEBUFFER_BINDING, &target);
    gl->glGetIntegerv(GL_VIEWPORT, viewport);
    gl->glGetIntegerv(GL_SAMPLE_BUFFERS, &sampleBuffers);
    // The frame covers the whole target, which is not multisampled (a copy could not fill it).
    if (sampleBuffers > 0 || viewport[0] != 0 || viewport[1] != 0 || viewport[2] != layer.pixelWidth ||
        viewport[3] != layer.pixelHeight)
        return false;

    // m_layer is stored only after a drawing, and new GL objects are drawn into in the same call,
    // so its pixel size is also the size of the texture. A different size therefore needs new
    // objects and not just a new drawing.
    if (m_layerContext != context || m_layer.pixelWidth != layer.pixelWidth ||
        m_layer.pixelHeight != layer.pixelHeight)
        releaseKeptLayer();
    if (!m_layerContext) {
        // The picture is a texture the blitter copies texel for pixel; the depth-stencil buffer
        // serves the renderer's fills.
        GLint boundTexture = 0;
        gl->glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundTexture);
        gl->glGenTextures(1, &m_layerTexture);
        gl->glBindTexture(GL_TEXTURE_2D, m_layerTexture);
        // The default minifying filter expects mipmaps, and this texture has a single level;
        // without this setting it would be incomplete and could not be sampled. Nearest filtering
        // keeps the copy exact, as texels and pixels match one to one.
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, layer.pixelWidth, layer.pixelHeight, 0, GL_RGBA,
                         GL_UNSIGNED_BYTE, nullptr);
        gl->glBindTexture(GL_TEXTURE_2D, GLuint(boundTexture));
        gl->glGenFramebuffers(1, &m_layerFramebuffer);
        gl->glGenRenderbuffers(1, &m_layerStencil);
        gl->glBindRenderbuffer(GL_RENDERBUFFER, m_layerStencil);
        gl->glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, layer.pixelWidth, layer.pixelHeight);
        gl->glBindRenderbuffer(GL_RENDERBUFFER, 0);
        gl->glBindFramebuffer(GL_FRAMEBUFFER, m_layerFramebuffer);
        gl->glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, m_layerTexture, 0);
        gl->glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER,
                                      m_layerStencil);
        bool complete = gl->glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        gl->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(target));
        m_layerBlitter = std::make_unique<QOpenGLTextureBlitter>();
        // create() stands first so that it runs whatever the framebuffer check said; either
        // failure leaves complete false.
        complete = m_layerBlitter->create() && complete;
        // The context is stored before the failure check because releaseKeptLayer returns early
        // without one, and the names just made would then not be deleted.
        m_layerContext = context;
        m_layerValid = false;
        // The connection is direct so that the slot runs inside the signal, while the context
        // still exists and its objects can be deleted. A queued call would come too late.
        m_layerContextConnection = connect(context, &QOpenGLContext::aboutToBeDestroyed, this,
                                           &DashboardWidget::releaseKeptLayer, Qt::DirectConnection);
        if (!complete) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Graphics,
                       "dashboard layer image of %dx%d not made: the offscreen framebuffer is incomplete",
                       layer.pixelWidth, layer.pixelHeight);
            releaseKeptLayer();
            // Without this each following frame would try again, fail and write the same warning.
            m_layerAllowed = false;
            return false;
        }
    }

    if (!m_layerValid || !(m_layer == layer)) {
        // The layer is drawn into the image as a frame of its own (nothing else of this frame is
        // recorded yet), then the canvas's frame starts again as the canvas started it.
        GLfloat clearColour[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        GLint clearStencil = 0;
        gl->glGetFloatv(GL_COLOR_CLEAR_VALUE, clearColour);
        gl->glGetIntegerv(GL_STENCIL_CLEAR_VALUE, &clearStencil);
        gl->glBindFramebuffer(GL_FRAMEBUFFER, m_layerFramebuffer);
        gl->glClearColor(layer.background.red, layer.background.green, layer.background.blue,
                         layer.background.alpha);
        gl->glClearStencil(0);
        gl->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        drawLayer(vg, gpu, layer, layout);
        if (drawOver) drawOver();
        // Ending the frame makes the renderer issue its recorded drawing, so this has to happen
        // while the layer's framebuffer is still bound. The viewport needs no change, since it was
        // checked above to match the image's pixel size.
        nvgEndFrame(vg);
        gl->glBindFramebuffer(GL_FRAMEBUFFER, GLuint(target));
        gl->glClearColor(clearColour[0], clearColour[1], clearColour[2], clearColour[3]);
        gl->glClearStencil(clearStencil);
        nvgBeginFrame(vg, layer.width, layer.height, layer.ratio);
        nvgPulse(vg, pulse);
        // The description is stored together with the finished picture, and the next frame's layer
        // is compared with it. m_layerDraws counts real drawings, not the frames served by a copy.
        m_layer = layer;
        m_layerValid = true;
        ++m_layerDraws;
    }

    // The picture replaces every pixel of the canvas: no blending, scissor, stencil, depth or
    // culling on its quad.
    const GLenum tests[] = {GL_BLEND, GL_SCISSOR_TEST, GL_STENCIL_TEST, GL_DEPTH_TEST, GL_CULL_FACE};
    GLboolean enabled[std::size(tests)];
    for (size_t i = 0; i < std::size(tests); ++i) {
        enabled[i] = gl->glIsEnabled(tests[i]);
        if (enabled[i]) gl->glDisable(tests[i]);
    }
    m_layerBlitter->bind();
    // The identity matrix stretches the quad over the whole viewport. The image was rendered by
    // OpenGL, so its first row is the bottom one; with the other origin it would appear upside
    // down.
    m_layerBlitter->blit(m_layerTexture, QMatrix4x4(), QOpenGLTextureBlitter::OriginBottomLeft);
    m_layerBlitter->release();
    // What was switched off is switched on again, so that drawing after the copy meets the state
    // it had before.
    for (size_t i = 0; i < std::size(tests); ++i)
        if (enabled[i]) gl->glEnable(tests[i]);
    return true;
}

void DashboardWidget::render(gpu_t* gpu, gpuview_t* view, UIState* uistate) {
    // This comes before the early return, so it also runs for a frame that cannot be drawn.
    updateTickConnection();
    if (!gpu || !view || !uistate || !gpu->nanovg_ctx) return;
    NVGcontext* vg = gpu->nanovg_ctx;
    const DashboardOptions& options = AppContext().options().dashboard;
    const s32 batchNum = AppContext().options().batchNum;
    const bool hw = options.highlightWarnings;
    const f32 pulse = uistate->m_pulse;
    // The rows as the camera table shows them, kept between frames until the model changes.
    refreshRowState();
    const s32 n = s32(m_rowCameras.size());
    const dashboardlayout_t layout = dashboard_layout(uistate->m_width, uistate->m_height, n);
    const f32 m = layout.gap;

    s32 ready = 0;
    // The same rule as readyCount(), applied to the cached statuses so that no cell text is
    // converted again in each frame.
    for (const CameraStatus status : m_rowStatuses)
        if (dashboard_is_ready(status)) ++ready;

    dashboardlayer_t layer;
    // Size and ratio are the canvas's own because copyKeptLayer restarts the frame with them. The
    // pixel size must equal the viewport exactly for the kept image to be used; 801 wide at a
    // ratio of 1.25 is 1001.25 and rounds to 1001.
    layer.width = f32(m_canvas.width());
    layer.height = f32(m_canvas.height());
    layer.ratio = f32(m_canvas.devicePixelRatioF());
    layer.pixelWidth = s32(std::lround(layer.width * layer.ratio));
    layer.pixelHeight = s32(std::lround(layer.height * layer.ratio));
    const QColor background = m_canvas.backgroundColour();
    layer.background = colour_t{f32(background.redF()), f32(background.greenF()), f32(background.blueF()),
                                f32(background.alphaF())};
    layer.font = gpu->font_sans;
    // The header is red as soon as one camera is not ready. Without cameras 0 < 0 is false, so an
    // empty dashboard keeps the grey header.
    layer.headerColour = ready < n ? colour_t{0.6f, 0.1f, 0.1f, 1.0f} : colour_t{0.2f, 0.2f, 0.2f, 1.0f};
    layer.headerText = dashboard_header_text(ready, n);
    const gridstats_t& stats = grid_stats(AppContext().grid());
    layer.transfers = stats.transfers_active;
    layer.transferPercent = stats.transfer_progress;

    // All tiles of a layout have the same size, so the first one answers for the rest.
    const bool smallTiles = n > 0 && layout.hasTiles && dashboard_is_small_tile(dashboard_tile(layout, 0));
    const Vec2 mouse = to_vec(uistate->m_mousePos);
    const bool rightClick = uistate->pressed(UIBUTTON_Right);
    Rect2 hoveredTile;
    CameraId hoveredCamera;
    s32 hoveredRow = -1;
    if (!smallTiles) {
        // The header, then each readable tile drawn directly.
        drawLayer(vg, *gpu, layer, layout);
        if (n <= 0 || !layout.hasTiles) return;
        for (s32 i = 0; i < n; ++i) {
            const CameraId cameraId = m_rowCameras[size_t(i)];
            if (cameraId.isValid())
                drawCamera(gpu, view, uistate, options, cameraId, i, dashboard_tile(layout, i), false);
        }
        return;
    }
    layer.tileColours.resize(size_t(n));
    // A row without a valid camera id keeps flag 0, so drawLayer leaves its place in the grid
    // empty and it cannot be hovered either.
    layer.tileFlags.assign(size_t(n), 0);
    for (s32 i = 0; i < n; ++i) {
        const Rect2 tile = dashboard_tile(layout, i);
        const CameraId cameraId = m_rowCameras[size_t(i)];
        if (!cameraId.isValid()) continue;
        const CameraStatus status = m_rowStatuses[size_t(i)];
        if (positive_rect(tile)) {
            layer.tileColours[size_t(i)] = dashboard_status_colour(status, hw, pulse);
            layer.tileFlags[size_t(i)] |= DASHBOARD_TileFilled;
        }
        // These are the same statuses for which dashboard_info_lines shows a batch line, so the
        // triangle on a small tile agrees with the one in its enlarged copy.
        if ((status == CAMERASTATUS_Ready || status == CAMERASTATUS_Busy || status == CAMERASTATUS_Error) &&
            m_rowBatches[size_t(i)] != batchNum) {
            layer.tileFlags[size_t(i)] |= DASHBOARD_TileWarning;
            // Only a warned tile blinks: without one the picture does not change with the pulse and
            // the kept copy serves the next frames.
            layer.warningColour = warning_colour(hw, pulse);
        }
        if (tile.containsPoint(mouse)) {
            if (rightClick) popupForCamera(cameraId, uistate->mapToGlobal(uistate->m_mousePos));
            hoveredTile = tile;
            hoveredCamera = cameraId;
            hoveredRow = i;
        }
    }

    const bool hovered = hoveredCamera.isValid() && hoveredRow >= 0;
    const Rect2 enlarged = hovered ? dashboard_enlarged_tile(layout, hoveredTile) : Rect2();
    // Paints the outline, a dark plate one gap larger than the copy, the camera tile, and last the
    // frame over its edges. It captures by reference and is run before render returns, either
    // inside copyKeptLayer or directly on the canvas.
    const auto drawHover = [&]() {
        stroke_positive_rect(vg, hoveredTile, kHoverOutline, 3.0f);
        if (!positive_rect(enlarged)) return;
        nvgBeginPath(vg);
        nvg_rounded_rect(vg, enlarged.expanded(m, m), 4.0f);
        nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.8f));
        nvgFill(vg);
        drawCamera(gpu, view, uistate, options, hoveredCamera, hoveredRow, enlarged, true);
        nvgBeginPath(vg);
        nvg_rounded_rect(vg, enlarged, 4.0f);
        nvgStrokeColor(vg, kHoverOutline);
        nvgStrokeWidth(vg, 2.0f);
        nvgStroke(vg);
    };
    // The hovered tile goes into the image too while what its enlarged copy shows is known here:
    // its rows (kept until a row signal), the model's cells, the options, the pulse and the photo's
    // texture. The live view changes with every frame: with it on, the hovered tile is drawn over
    // the image.
    gputexture_t* photoTexture = nullptr;
    const bool hoverInImage = hovered && !options.showLiveview;
    if (hoverInImage) {
        const dashboardcamerarows_t& rows = cameraRows(hoveredCamera);
        layer.hoverRow = hoveredRow;
        layer.hoverCamera = hoveredCamera.value;
        layer.rowsRead = m_rowsRead;
        layer.modelChanges = m_modelChanges;
        // With highlighting off the hover picture does not blink, so a constant is stored; the
        // moving pulse itself would make the layer differ in every frame.
        layer.hoverPulse = hw ? pulse : 1.0f;
        layer.batchNum = batchNum;
        layer.batchLabel = QCoreApplication::translate("qm::PhotoGridModel", "Batch");
        // One bit per option that changes the photo: photos shown with camera rotation but no
        // photo rotation gives 1 + 4 = 5.
        layer.photoOptions = u8((options.showPhotos ? 1 : 0) | (options.applyPhotoRotation ? 2 : 0) |
                                (options.applyCameraRotation ? 4 : 0));
        gpuphoto_t* photoObject = options.showPhotos && rows.lastPhoto > 0
                                      ? gputracker_photo(gpu->tracker, rows.lastPhoto)
                                      : nullptr;
        if (photoObject && positive_rect(enlarged)) {
            // Called with the same rectangle drawCamera gets for the enlarged copy, so the layer
            // names the texture that will be drawn. When that texture's image or size changes, for
            // instance once it is loaded, the layers differ and the image is drawn again.
            photoTexture = &tile_photo_texture(*photoObject, rows, options, enlarged);
            layer.photoTexture = photoTexture;
            layer.photoImage = photoTexture->image;
            layer.photoWidth = pixelinfo_width(photoTexture->info);
            layer.photoHeight = pixelinfo_height(photoTexture->info);
        }
    }
    if (copyKeptLayer(vg, *gpu, layer, layout, pulse,
                      hoverInImage ? std::function<void()>(drawHover) : std::function<void()>())) {
        // The photo in the copied picture stays in use, as a drawn one does.
        if (photoTexture && gputexture_is_loaded(*photoTexture)) {
            gputexture_touch(*photoTexture);
            gpuview_use_texture(*view, photoTexture);
        }
        // With live view on, the image holds only the header and the plain tiles, so the hover
        // drawing is added on top in each frame.
        if (hovered && !hoverInImage) drawHover();
    } else {
        drawLayer(vg, *gpu, layer, layout);
        if (hovered) drawHover();
    }
}

// ---- one camera's tile ----

void DashboardWidget::drawCamera(gpu_t* gpu, gpuview_t* view, UIState* uistate,
                                 const DashboardOptions& options, CameraId cameraId, s32 row,
                                 const Rect2& tile, bool enlarged) {
    NVGcontext* vg = gpu->nanovg_ctx;
    const bool hw = options.highlightWarnings;
    const f32 pulse = uistate->m_pulse;
    // Kept between frames until a row signal of the camera, its photos or the metadata.
    const dashboardcamerarows_t& rows = cameraRows(cameraId);
    const CameraRecord& camera = rows.camera;
    const Vec2 mouse = to_vec(uistate->m_mousePos);
    const bool hovered = tile.containsPoint(mouse);

    // The picture: the newest photo, or the status colour with photos off.
    bool drawn = false;
    // The area the picture really covers. It shrinks to the fitted photo once one is drawn, and
    // the live view below is aligned to it; without a photo the live view uses the whole tile.
    Rect2 base = tile;
    QString photoName;
    if (options.showPhotos) {
        const s64 lastPhoto = rows.lastPhoto;
        gpuphoto_t* photoObject = nullptr;
        const PhotoRecord& photo = rows.photo;
        const CameraMetadataRecord& metadata = rows.metadata;
        if (lastPhoto > 0) {
            photoName = to_qstring(photo.name);
            photoObject = gputracker_photo(gpu->tracker, lastPhoto);
        }
        if (photoObject) {
            gputexture_t& texture = tile_photo_texture(*photoObject, rows, options, tile);
            if (gputexture_is_loaded(texture)) {
                gputexture_touch(texture);
                gpuview_use_texture(*view, &texture);
                // Asked again with the loaded texture's own information, which was not at hand
                // when the level was chosen. The fit then uses the texture's size for the same
                // reason.
                const Orientation o2 =
                    displayOrientation(&texture.info, photo, metadata, options.applyPhotoRotation,
                                       options.applyCameraRotation, false);
                f32 tw = f32(pixelinfo_width(texture.info)), th = f32(pixelinfo_height(texture.info));
                if (orientation_swaps_axes(o2)) std::swap(tw, th);
                const Rect2 fitted = Rect2::fromSize(tw, th).fittedInto(tile);
                gpunanovg_draw_texture(vg, texture, Rect2::fromSize(1.0f, 1.0f), fitted, o2, 1.0f);
                base = fitted;
                drawn = true;
            }
        }
    } else {
        fill_rect(vg, tile, nvg_colour(dashboard_status_colour(camera.status, hw, pulse)));
        drawn = true;
    }

    // The live view over it, unless the newest photo is still under review.
    bool live = false;
    bool review = false;
    s64 elapsed = 0;
    if (options.showLiveview) {
        const auto saved = m_photoSavedTicks.constFind(cameraId.value);
        if (saved != m_photoSavedTicks.constEnd()) {
            const u64 frameTicks = uistate->m_lastTicks;
            // A photo can be saved after the frame's time was taken. The tick counts are unsigned,
            // so subtracting the later from the earlier would wrap to a huge value; such a photo
            // counts as 0 seconds old.
            elapsed = frameTicks > saved.value()
                          ? time_from_ticks(frameTicks - saved.value(), TimeUnit::Seconds)
                          : 0;
            // With a review time of 5 the photo is under review from second 0 to 4. A review time
            // of 0 switches the review off, as no elapsed time is below it.
            review = elapsed < s64(options.photoReviewTime);
        }
        // Stays true during the review and while the live texture is not loaded, because the label
        // at the end depends on it and not on whether the overlay was drawn.
        live = camera.liveview_is_enabled && camera.liveview_num_frames != 0;
        if (live && !review) {
            gpucamera_t* liveCamera = gputracker_camera(gpu->tracker, cameraId.value);
            if (liveCamera) {
                gputexture_t& texture = gpucamera_texture(*liveCamera);
                if (gputexture_is_loaded(texture)) {
                    gputexture_touch(texture);
                    gpuview_use_texture(*view, &texture);
                    const f32 tw = f32(pixelinfo_width(texture.info));
                    const f32 th = f32(pixelinfo_height(texture.info));
                    const f32 aspect = (tw > 0.0f && th > 0.0f) ? tw / th : 1.0f;
                    // The live view takes the photo's width and keeps its own shape, centred on
                    // the photo's middle. Over a photo of 300 by 200, a 4:3 live view is 225 high
                    // and reaches 12.5 past the top and the bottom.
                    const f32 height = base.width() / aspect;
                    const f32 centre = (base.top() + base.bottom()) / 2.0f;
                    const Rect2 overlay = Rect2::fromEdges(base.left(), centre - height / 2.0f, base.right(),
                                                           centre + height / 2.0f);
                    if (positive_rect(overlay)) {
                        gpunanovg_draw_liveview(vg, texture, Rect2::fromSize(1.0f, 1.0f), overlay,
                                                ORIENTATION_None, options.liveviewBrightness,
                                                options.liveviewTransparency);
                        drawn = true;
                    }
                }
            }
        }
    }
    if (!drawn) gpunanovg_draw_checkerboard(vg, tile);

    // The information box.
    dashboardtileinfo_t info;
    info.status = camera.status;
    // The texts come from the model's row while the status above comes from the camera's record,
    // so row must be the row of cameraId in the filtered model; otherwise the tile mixes two
    // cameras.
    info.statusText = cell_text(m_filterModel, row, CAMERAGRIDCOLUMN_Status);
    info.name = cell_text(m_filterModel, row, CAMERAGRIDCOLUMN_Name);
    info.batch = cell_text(m_filterModel, row, CAMERAGRIDCOLUMN_Batch);
    info.aperture = cell_text(m_filterModel, row, CAMERAGRIDCOLUMN_Aperture);
    info.shutterSpeed = cell_text(m_filterModel, row, CAMERAGRIDCOLUMN_ShutterSpeed);
    info.iso = cell_text(m_filterModel, row, CAMERAGRIDCOLUMN_ISO);
    info.batchNum = AppContext().options().batchNum;
    info.pictureDrawn = drawn;
    info.photoName = photoName;
    const bool expanded = enlarged || options.showInfo || hovered;
    if (!info.name.isEmpty()) {
        nvgSave(vg);
        // The scissor is set before the translation because NanoVG applies the current transform
        // to it, and tile is given in canvas coordinates. It cuts long texts off at the tile's
        // edge.
        nvg_scissor(vg, tile);
        if (gpu->font_sans >= 0) nvgFontFaceId(vg, gpu->font_sans);
        nvgFontSize(vg, 12.0f);
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        // The status text's height serves as the line height of the whole box, for the row spacing
        // as well as the size of the warning triangle.
        const Rect2 statusBounds = text_bounds(vg, *gpu, 0.0f, 0.0f, info.statusText);
        const f32 sw = statusBounds.width();
        const f32 sh = statusBounds.height();
        nvgTranslate(vg, tile.left() + 4.0f, tile.top() + 4.0f);
        const f32 boxW = sw + 8.0f;
        const f32 boxH = sh + 8.0f;
        const bool blinking =
            hw && (camera.status == CAMERASTATUS_Lost || camera.status == CAMERASTATUS_Disconnected);
        const NVGcolor statusTextColour = nvgRGBAf(1.0f, 1.0f, 1.0f, blinking ? pulse : 1.0f);
        auto drawBadge = [&]() {
            // With photos off the whole tile already has the status colour, so a badge in that
            // colour would add nothing.
            if (!options.showPhotos) return;
            nvgBeginPath(vg);
            nvg_rounded_rect(vg, Rect2::fromEdges(0.0f, 0.0f, boxW, boxH), 4.0f);
            nvgFillColor(vg, nvg_colour(dashboard_status_colour(camera.status, hw, pulse)));
            nvgFill(vg);
        };
        if (!expanded) {
            drawBadge();
            nvgFillColor(vg, statusTextColour);
            draw_text(vg, *gpu, 4.0f, 4.0f, info.statusText);
        } else {
            const std::vector<dashboardinfoline_t> lines = dashboard_info_lines(info);
            // Each line starts one text height plus 2 below the one before. With a height of 12
            // the badge is 20 high and the lines start at 22, 36 and 50. The positions are kept
            // because the box must be painted before the texts, yet needs their total size.
            f32 y = boxH + 2.0f;
            f32 wmax = boxW;
            std::vector<f32> positions;
            for (const dashboardinfoline_t& line : lines) {
                positions.push_back(y);
                f32 width = text_bounds(vg, *gpu, 0.0f, 0.0f, line.text).width();
                // Leaves room for the triangle after the text: 4 units of space and a triangle as
                // wide as the line is high.
                if (line.mismatch) width += sh + 4.0f;
                wmax = std::max(wmax, width);
                y += sh + 2.0f;
            }
            nvgBeginPath(vg);
            // Starting at -4 undoes the translation, so the box begins exactly in the tile's
            // top-left corner. Texts start at 4 and the box ends at the widest line plus 8, which
            // leaves 4 units on the right.
            info_box_path(vg, Rect2::fromEdges(-4.0f, -4.0f, wmax + 8.0f, y + 2.0f), 4.0f);
            nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
            nvgFill(vg);
            // The badge is painted after the dark box so that its colour is not dimmed by it, and
            // before the status text that lies on it.
            drawBadge();
            nvgFillColor(vg, statusTextColour);
            draw_text(vg, *gpu, 4.0f, 4.0f, info.statusText);
            nvgFillColor(vg, kWhite);
            for (size_t l = 0; l < lines.size(); ++l) {
                const f32 end = draw_text(vg, *gpu, 4.0f, positions[l], lines[l].text);
                if (lines[l].mismatch) {
                    const f32 tx = end + 4.0f;
                    const f32 ty = positions[l] - 1.0f;
                    fill_triangle(vg, tx + sh / 2.0f, ty, tx + sh, ty + sh, tx, ty + sh,
                                  nvg_colour(warning_colour(hw, pulse)));
                    // The triangle left its orange as the fill colour, which would otherwise tint
                    // the next line's text.
                    nvgFillColor(vg, kWhite);
                }
            }
        }
        // Ends the scissor and the translation together. The live view label below is placed in
        // canvas coordinates and would be shifted and clipped without this.
        nvgRestore(vg);

        if (live && expanded) {
            s32 state = 2;
            const QString label = dashboard_liveview_label(camera.video_is_enabled, review,
                                                           options.photoReviewTime, elapsed, state);
            const QByteArray bytes = label.toUtf8();
            gpunanovg_draw_label(vg, *gpu, *uistate, String(bytes.constData(), u64(bytes.size())), state,
                                 tile.left() + 18.0f, tile.bottom() - 34.0f);
        }
    }

    // The outline comes last so that neither the picture nor the information box covers it. For
    // readable tiles this is also where the right click opens the menu; for small ones render
    // handles it in its tile loop.
    if (hovered) {
        stroke_positive_rect(vg, tile, kHoverOutline, 3.0f);
        if (uistate->pressed(UIBUTTON_Right) && cameraId.isValid())
            popupForCamera(cameraId, uistate->mapToGlobal(uistate->m_mousePos));
    }
}

} // namespace qm
