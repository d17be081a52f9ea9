// The filmstrip's frame: wheel and keys, the visible thumbnails with their barcode outlines,
// histograms, information boxes and stars, the hover and current marks, and the clicks.

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/displayorientation.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gui_menus.h"
#include "qm/app/gui/gui_photoinfo.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/widget_filmstrip.h"
#include "qm/app/gui/widget/widget_filmstrip_layout.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/image/orientation.h"
#include "qm/schema/schema_context.h"
#include "qm/vg/vg.h"
#include "ui_widget_filmstrip.h"

#include <QScrollBar>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace qm {

namespace {

constexpr f32 FILMSTRIP_TextSize = 12.0f;
constexpr f32 FILMSTRIP_StarSize = 16.8f;
// Measuring and drawing must use the same wrap width, or the backing box would not match the text.
constexpr f32 FILMSTRIP_TextWrap = 1000.0f;
constexpr f32 FILMSTRIP_BoxPad = 4.0f;
constexpr const char* FILMSTRIP_StarFilled = "\xe2\x98\x85"; // ★
constexpr const char* FILMSTRIP_StarEmpty = "\xe2\x98\x86";  // ☆

const colour_t FILMSTRIP_OutlineColour{0.71f, 0.71f, 1.0f, 1.0f};
const colour_t FILMSTRIP_BarcodeColour{1.0f, 1.0f, 0.0f, 1.0f};
const colour_t FILMSTRIP_BackingColour{0.0f, 0.0f, 0.0f, 0.6f};
const colour_t FILMSTRIP_HoverStarColour{1.0f, 0.85f, 0.2f, 1.0f};
const colour_t FILMSTRIP_White{1.0f, 1.0f, 1.0f, 1.0f};

bool key_pressed(const UIState& ui, UIKey key) {
    // Both flags are needed: a key held down without a change does not step again.
    return ui.m_keyDown[key] && ui.m_keyChanged[key];
}

void stroke_colour_rect(NVGcontext* vg, const Rect2& r, const colour_t& colour, f32 width) {
    nvgBeginPath(vg);
    nvg_rect(vg, r);
    nvgStrokeColor(vg, nvg_colour(colour));
    nvgStrokeWidth(vg, width);
    nvgStroke(vg);
}

// The value minus the wheel steps truncated toward zero, within the s32 range.
int wheel_value(int value, f32 steps) {
    if (!std::isfinite(steps)) return value;
    // Worked out in f64 so that the subtraction cannot overflow an int. From 10, a step of 1 gives
    // 9, while 0.6 truncates to 0 and leaves the value alone; the fraction is not carried over.
    const f64 next = f64(value) - std::trunc(f64(steps));
    return int(std::clamp(next, f64(std::numeric_limits<int>::min()), f64(std::numeric_limits<int>::max())));
}

// The display size of a width × height image under the orientation.
void display_size(u32 width, u32 height, Orientation o, f32& dw, f32& dh) {
    dw = f32(width);
    dh = f32(height);
    if (orientation_swaps_axes(o)) std::swap(dw, dh);
}

} // namespace

// Wheel and keys are handled first, then the scroll position is read and filmstrip_walk places and
// paints each visible row. Hover and clicks are settled inside that walk, because only there is
// the final rectangle of each thumbnail known.
void FilmstripWidget::render(gpu_t* gpu, gpuview_t* view, UIState* uistate) {
    QM_ASSERT(gpu != nullptr && view != nullptr && uistate != nullptr);
    if (!gpu || !view || !uistate) return;
    NVGcontext* vg = gpu->nanovg_ctx;
    const UIState& ui = *uistate;
    const FilmstripOptions& options = AppContext().options().filmstrip;
    const LayoutMode layout = resolvedLayout();
    const s32 columns = gridColumns();
    QScrollBar* axis = layout == LAYOUTMODE_Horizontal ? m_ui->scrollbarHorizontal : m_ui->scrollbarVertical;

    if (ui.m_wheel != 0.0f) {
        // Keeps setValue from emitting its change signals in the middle of the frame. The new
        // value is read straight from the bar further down, so this frame already shows it.
        const QSignalBlocker block(axis);
        axis->setValue(wheel_value(axis->value(), ui.m_wheel));
    }

    const s64 numRows = m_filterModel.rowCount();
    filmstripkeys_t keys;
    keys.left = key_pressed(ui, UIKEY_Left);
    keys.right = key_pressed(ui, UIKEY_Right);
    keys.up = key_pressed(ui, UIKEY_Up);
    keys.down = key_pressed(ui, UIKEY_Down);
    keys.pageUp = key_pressed(ui, UIKEY_PageUp);
    keys.pageDown = key_pressed(ui, UIKEY_PageDown);
    keys.home = key_pressed(ui, UIKEY_Home);
    keys.end = key_pressed(ui, UIKEY_End);
    // The current row is passed as a function, so findRow runs only in a frame where a step key
    // was pressed.
    const s64 target = filmstrip_key_target(layout, columns, m_visibleCount, keys, m_currentPhotoId.value,
                                            numRows, [this]() { return s64(findRow(m_currentPhotoId)); });
    // Also covers the -1 that means no move.
    if (target >= 0 && target < numRows) {
        const PhotoId photoId = PhotoGridModel::idFromIndex(m_filterModel.index(int(target), 0));
        if (photoId.value > 0) {
            m_actions.selectPhoto(photoId);
            m_actions.photoView();
        }
    }

    // Wheel and keys have already taken effect without a drawing context. The painting, and the
    // hover and click handling tied to it, are skipped.
    if (!vg) return;

    s64 first = 0;
    if (layout == LAYOUTMODE_Grid) {
        // The grid's bar counts rows of cells: value 3 with 4 columns starts at photo row 12.
        // Widening to s64 first keeps the product from overflowing.
        first = s64(m_ui->scrollbarVertical->value()) * columns;
    } else if (layout == LAYOUTMODE_Vertical) {
        first = m_ui->scrollbarVertical->value();
    } else {
        first = m_ui->scrollbarHorizontal->value();
    }

    const f32 cw = ui.m_width;
    const f32 ch = ui.m_height;
    const Vec2 mouse(f32(ui.m_mousePos.x()), f32(ui.m_mousePos.y()));
    const bool leftPressed = ui.pressed(UIBUTTON_Left);
    const bool rightPressed = ui.pressed(UIBUTTON_Right);
    const Rect2 unit = Rect2::fromEdges(0.0f, 0.0f, 1.0f, 1.0f);
    SchemaContext schema;
    // Must come before the walk, which takes the rows kept from the previous frame out of
    // m_lastRows.
    beginCachedFrame();
    // The star's measured width + 2 and height at the star size, once per frame.
    f32 sw = -1.0f;
    f32 sh = 0.0f;

    filmstrip_walk(layout, cw, ch, columns, first, numRows, [&](s64 row, s32 column, f32 p, Rect2& thumb) {
        const PhotoId photoId = PhotoGridModel::idFromIndex(m_filterModel.index(int(row), 0));
        // Returning false takes up no space, so the next row moves into this place.
        if (photoId.value <= 0) return false;
        CachedRow& cached = cachedRow(schema, photoId);
        const PhotoRecord& photo = cached.photo;
        const CameraMetadataRecord& metadata = cached.metadata;

        // No texture is chosen yet, so the orientation comes from the records alone. It gives a
        // provisional rectangle for choosing the texture, which also remains the final one if
        // nothing is loaded.
        Orientation o = displayOrientation(nullptr, photo, metadata, options.applyPhotoRotation,
                                           options.applyCameraRotation, false);
        f32 dw = 0.0f;
        f32 dh = 0.0f;
        display_size(photo.width, photo.height, o, dw, dh);
        Rect2 t = filmstrip_slot(layout, cw, ch, columns, column, p, dw, dh).thumb;

        gpuphoto_t* gpuPhoto = gputracker_photo(gpu->tracker, photoId.value);
        bool loaded = false;
        if (gpuPhoto) {
            gputexture_t& texture = gpuphoto_best_texture(*gpuPhoto, t, o);
            if (gputexture_is_loaded(texture)) {
                loaded = true;
                gpuview_use_texture(*view, &texture);
                gputexture_touch(texture);
                // The loaded texture's own info and size now decide, and they may differ from the
                // record. The rectangle is worked out again before drawing, and the information
                // box, hover test and next strip position all use this second result.
                o = displayOrientation(&texture.info, photo, metadata, options.applyPhotoRotation,
                                       options.applyCameraRotation, false);
                display_size(texture.info.width, texture.info.height, o, dw, dh);
                t = filmstrip_slot(layout, cw, ch, columns, column, p, dw, dh).thumb;
                gpunanovg_draw_texture(vg, texture, unit, t, o, 1.0f);

                const Rect2& location = photo.barcode_location;
                // A location with no width or no height has nothing to outline.
                if (location.left() != location.right() && location.top() != location.bottom()) {
                    // Locations are fractions of the image, so this adds one hundredth on each
                    // side: 0.2 to 0.4 becomes 0.19 to 0.41. The clamp keeps the outline within
                    // the image.
                    const Rect2 grown = location.expanded(0.01f, 0.01f).clampedTo(unit);
                    // A place in the stored image: it turns with the thumbnail.
                    stroke_colour_rect(vg, displayPlace(grown, t, o), FILMSTRIP_BarcodeColour, 2.0f);
                }
            }
        }

        if (options.showHistogram && gpuPhoto) {
            if (gpuphoto_histogram(*gpuPhoto)) {
                gpuview_use_histogram(*view, gpuPhoto);
                // The graph is 55.2 × 20 and sits 4 in from the top right corner. The backing
                // grows by the same 4 and so reaches the thumbnail's edges.
                const Rect2 area =
                    Rect2::fromEdges(t.right() - 59.2f, t.top() + 4.0f, t.right() - 4.0f, t.top() + 24.0f);
                nvgBeginPath(vg);
                nvg_rounded_rect_varying(vg, area.expanded(4.0f, 4.0f), 0.0f, 0.0f, 0.0f, 4.0f);
                nvgFillColor(vg, nvg_colour(FILMSTRIP_BackingColour));
                nvgFill(vg);
                gpunanovg_draw_photo_histogram(vg, *gpu, *gpuPhoto, area);
            }
        }

        if (!loaded) gpunanovg_draw_checkerboard(vg, t);

        // Tested against the final rectangle, after a loaded texture may have changed it.
        const bool hover = t.containsPoint(mouse);
        s32 hoveredStar = -1;
        if (options.showInfo || hover) {
            // Hovering shows the full details even when the options ask for the name only or for
            // no information at all.
            const bool details = options.showDetails || hover;
            // The camera lookups wait until the details are first shown, and their result stays
            // with the row while it remains visible.
            if (details && !cached.hasDetails) fillDetails(schema, cached);
            const std::string& text = details ? cached.details : cached.name;
            // Name and details each keep their own font and bounds, so switching between them on
            // hover does not force a new measurement.
            s32& measuredFont = details ? cached.detailsFont : cached.nameFont;
            f32* b = details ? cached.detailsBounds : cached.nameBounds;

            // The scissor, font and translation set below must not reach the outlines or the next
            // thumbnail; the restore at the end of the box undoes them.
            nvgSave(vg);
            nvg_scissor(vg, t);
            nvgFontFaceId(vg, gpu->font_sans);
            nvgFontSize(vg, FILMSTRIP_TextSize);
            nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
            // Measured only when the font handle differs from the one used last time. The face,
            // size and alignment must be set before this, since the bounds depend on them.
            if (measuredFont != gpu->font_sans) {
                // Rows spaced apart: at the font's own line height they would touch.
                nvg_text_rows_bounds(vg, FILMSTRIP_TextWrap, text.c_str(), nullptr, b);
                measuredFont = gpu->font_sans;
            }

            const f32 ox = t.left() + FILMSTRIP_BoxPad;
            const f32 oy = t.top() + FILMSTRIP_BoxPad;
            // The bounds hold left, top, right and bottom relative to the text origin, so they
            // stay valid wherever the thumbnail moves.
            f32 contentWidth = b[2];
            f32 contentHeight = b[3];
            if (details) {
                // A negative width means not measured yet in this frame. The text size is put back
                // afterwards because the text is drawn before the stars.
                if (sw < 0.0f) {
                    nvgFontSize(vg, FILMSTRIP_StarSize);
                    f32 sb[4] = {0.0f, 0.0f, 0.0f, 0.0f};
                    nvgTextBounds(vg, 0.0f, 0.0f, FILMSTRIP_StarFilled, nullptr, sb);
                    nvgFontSize(vg, FILMSTRIP_TextSize);
                    // The extra 2 is the gap between neighbouring stars.
                    sw = sb[2] - sb[0] + 2.0f;
                    sh = sb[3] - sb[1];
                }
                if (hover) {
                    for (s32 i = 0; i < 5; ++i) {
                        // The mouse is in canvas coordinates, so the box origin is added here; the
                        // drawing below gets it from nvgTranslate instead. Both must use the same
                        // sw and b[3], or clicks would miss the stars drawn. Stars cut off by the
                        // thumbnail cannot be hit, as hover already needs the mouse inside it.
                        const Rect2 star = Rect2::fromEdges(ox + f32(i) * sw, oy + b[3], ox + f32(i + 1) * sw,
                                                            oy + b[3] + sh);
                        if (star.containsPoint(mouse)) {
                            hoveredStar = i;
                            break;
                        }
                    }
                }
                // The box must hold the star row even under short text: with sw 18 and text 60
                // wide it becomes 90 wide.
                contentWidth = std::max(5.0f * sw, b[2]);
                contentHeight = b[3] + sh;
            }

            // From here on coordinates are relative to the box's content corner, matching the
            // measured bounds.
            nvgTranslate(vg, ox, oy);
            nvgBeginPath(vg);
            nvg_rounded_rect_varying(vg,
                                     Rect2::fromEdges(b[0] - FILMSTRIP_BoxPad, b[1] - FILMSTRIP_BoxPad,
                                                      contentWidth + FILMSTRIP_BoxPad,
                                                      contentHeight + FILMSTRIP_BoxPad),
                                     0.0f, 0.0f, 4.0f, 0.0f);
            nvgFillColor(vg, nvg_colour(FILMSTRIP_BackingColour));
            nvgFill(vg);
            nvgFillColor(vg, nvg_colour(FILMSTRIP_White));
            nvg_text_rows(vg, FILMSTRIP_TextWrap, text.c_str(), nullptr);

            if (details) {
                // A hovered star replaces the stored rating in the drawing only; the rating
                // changes on a click.
                const s32 filled = filmstrip_filled_stars(photo.rating, hoveredStar);
                const colour_t& filledColour = hoveredStar >= 0 ? FILMSTRIP_HoverStarColour : FILMSTRIP_White;
                nvgFontSize(vg, FILMSTRIP_StarSize);
                for (s32 i = 0; i < 5; ++i) {
                    nvgFillColor(vg, nvg_colour(i < filled ? filledColour : FILMSTRIP_White));
                    nvgText(vg, f32(i) * sw, b[3], i < filled ? FILMSTRIP_StarFilled : FILMSTRIP_StarEmpty,
                            nullptr);
                }
            }
            nvgRestore(vg);
        }

        if (hover) {
            stroke_colour_rect(vg, t, FILMSTRIP_OutlineColour, 3.0f);
            // A click on a star only rates: it neither selects the photo nor opens it.
            if (leftPressed && hoveredStar >= 0) {
                // The kept row follows the catalogue only once its change notice arrives: a second
                // quick click would toggle from the rating before the first. The click decides from
                // the stored rating, and the next frame reads the row again.
                const s32 stored = schema.getPhoto(photoId).rating;
                PhotoSelection selection;
                selection.mode = PHOTOSELECTION_Single;
                selection.photoId = photoId;
                // The star that matches the stored rating sets it to 0, any other sets its own
                // count.
                grid_set_photo_rating(AppContext().grid(), selection,
                                      filmstrip_star_rating(stored, hoveredStar));
                // This destroys the row that cached, photo and metadata refer to, so nothing after
                // it in this visit may use them. The code below needs only photoId and t.
                dropCachedRow(photoId);
            } else if (leftPressed) {
                // Set at once, so the current mark below already follows the click in this frame.
                m_currentPhotoId = photoId;
                m_actions.selectPhoto(photoId);
                m_actions.photoView();
            } else if (rightPressed) {
                // The photo menu acts on the panel's own selection.
                m_photoMenu->popupForPhoto(photoId, ui.mapToGlobal(ui.m_mousePos).toPoint());
            }
        }
        // Outside the hover branch, so the current photo keeps its outline when the mouse is
        // elsewhere.
        if (photoId == m_currentPhotoId) stroke_colour_rect(vg, t, FILMSTRIP_OutlineColour, 3.0f);

        // Hands the final rectangle back to filmstrip_walk, which starts the next strip photo at
        // its bottom or right edge.
        thumb = t;
        return true;
    });
}

// ---- the rows kept between frames ----

void FilmstripWidget::beginCachedFrame() {
    // Whatever is still in m_lastRows was not shown in the previous frame and is discarded here.
    // The cache therefore holds no more than the rows of two frames.
    m_lastRows = std::move(m_rows);
    // A moved-from container is only guaranteed to be valid, not empty.
    m_rows.clear();
}

FilmstripWidget::CachedRow& FilmstripWidget::cachedRow(SchemaContext& schema, PhotoId photoId) {
    if (auto it = m_rows.find(photoId.value); it != m_rows.end()) return it->second;
    // Moves the whole node across without copying, so the details, fonts and bounds already worked
    // out survive. A row shown in every frame is read from the schema only once, until it is
    // dropped.
    if (auto last = m_lastRows.extract(photoId.value)) return m_rows.insert(std::move(last)).position->second;
    CachedRow& row = m_rows[photoId.value];
    row.photo = schema.getPhoto(photoId);
    row.metadata = schema.findCameraMetadataByPhotoId(photoId);
    // A photo without a name of its own shows its computed one.
    row.name = string_cstr(row.photo.name.length ? row.photo.name : row.photo.computed_name);
    return row;
}

void FilmstripWidget::fillDetails(SchemaContext& schema, CachedRow& row) {
    const PhotoRecord& photo = row.photo;
    std::string modelLine;
    const CameraRecord camera = schema.findCameraByPhotoId(photo.id);
    // With no valid camera, or a model without text, the line stays empty.
    if (camera.id.isValid()) {
        const CameraModelRecord model = schema.findCameraModelByCameraId(camera.id);
        if (model.model.length)
            modelLine = std::string(string_cstr(model.make)) + " " + string_cstr(model.model);
    }
    String sizeLine;
    photoinfo_format_size(sizeLine, photo.width, photo.height, photo.format);
    String exposureLine;
    photoinfo_format_exposure(exposureLine, photo.shutter_speed, photo.aperture, photo.iso,
                              photo.focal_length);
    // Always four lines: an empty model line still takes its row, so the size and exposure keep
    // their places in the box.
    row.details =
        row.name + "\n" + modelLine + "\n" + string_cstr(sizeLine) + "\n" + string_cstr(exposureLine);
    row.hasDetails = true;
}

// The row may be in either map, depending on whether this frame has reached it yet, so both are
// cleared. The next cachedRow call for the photo reads the schema again.
void FilmstripWidget::dropCachedRow(PhotoId photoId) {
    m_rows.erase(photoId.value);
    m_lastRows.erase(photoId.value);
}

// Must not run while a visit in render still holds a reference to a cached row, since every row is
// destroyed.
void FilmstripWidget::dropCachedRows() {
    m_rows.clear();
    m_lastRows.clear();
}

} // namespace qm
