// The preview panel: its form, slots and options, and the frame its canvas draws.

#include "qm/app/gui/widget/widget_preview.h"

#include "app/gui/gui_shared.h"

#include "qm/app/app_barcode.h"
#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/displayorientation.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/gui_menus.h"
#include "qm/app/gui/gui_oncepertick.h"
#include "qm/app/gui/gui_photoinfo.h"
#include "qm/app/gui/gui_scopes.h"
#include "qm/app/gui/widget/widget_filmstrip.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/app/gui/widget/widget_previewoptions.h"
#include "qm/core/config.h"
#include "qm/core/time.h"
#include "qm/grid/gridliveview.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/selections.h"
#include "qm/vg/vg.h"
#include "qm/vg/vgcontext.h"
#include "qm/vg/vgtext.h"
#include "ui_widget_preview.h"

#include <QApplication>
#include <QByteArray>
#include <QMenu>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

// Colours of the frame.
const NVGcolor k_boxBackground = {0.0f, 0.0f, 0.0f, 0.6f};
const NVGcolor k_yellow = {1.0f, 1.0f, 0.0f, 1.0f};
const NVGcolor k_white = {1.0f, 1.0f, 1.0f, 1.0f};
// Cyan outlines the loupes' regions and the idle live view area; red replaces it on the live view
// area while the pointer is over it or drags it.
const NVGcolor k_cyan = {0.0f, 1.0f, 1.0f, 1.0f};
const NVGcolor k_red = {1.0f, 0.0f, 0.0f, 1.0f};
const NVGcolor k_gold = {1.0f, 0.85f, 0.2f, 1.0f};

// The rating stars: filled "★" and empty "☆".
const char k_starFilled[] = "\xe2\x98\x85";
const char k_starEmpty[] = "\xe2\x98\x86";

constexpr f32 k_textSize = 12.0f;
constexpr f32 k_starSize = 16.8f;
constexpr f32 k_inset = 14.0f;
// Text wraps at this width, not at the width of its box, so in practice lines break where the text
// has a newline.
constexpr f32 k_rowWidth = 1000.0f;
// The pointer must move this far on either axis before a press on the live view's area drags it.
constexpr f32 k_dragThreshold = 3.0f;

Vec2 point_of(const QPointF& p) {
    return Vec2(f32(p.x()), f32(p.y()));
}

// The label box anchored on R: a dark strip as wide as R and as tall as the text plus 8, the text
// 4 pixels inside it.
void draw_label_box(NVGcontext* vg, const gpu_t& gpu, const Rect2& r, const char* text, NVGcolor colour) {
    // The font, size and alignment have to be set before measuring, because nvgTextBoxBounds()
    // uses the current state. They stay set afterwards, as does the fill colour, so callers wrap
    // this in nvgSave() and nvgRestore(). The text is not cut to the box here; a caller that wants
    // that sets a scissor first.
    nvgFontFaceId(vg, gpu.font_sans);
    nvgFontSize(vg, k_textSize);
    nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
    f32 b[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    nvgTextBoxBounds(vg, 0.0f, 0.0f, k_rowWidth, text, nullptr, b);
    nvgBeginPath(vg);
    nvgRect(vg, r.left(), r.top(), r.width(), (b[3] - b[1]) + 8.0f);
    nvgFillColor(vg, k_boxBackground);
    nvgFill(vg);
    nvgFillColor(vg, colour);
    nvgTextBox(vg, r.left() + 4.0f, r.top() + 4.0f, k_rowWidth, text, nullptr);
}

void stroke_rect(NVGcontext* vg, const Rect2& r, NVGcolor colour, f32 width) {
    // NanoVG centres a stroke on its path, so half the width lies outside the rectangle: a stroke
    // of 2 reaches 1 beyond it.
    nvgBeginPath(vg);
    nvg_rect(vg, r);
    nvgStrokeColor(vg, colour);
    nvgStrokeWidth(vg, width);
    nvgStroke(vg);
}

// The left button went down inside the box and has moved at least the drag distance on an axis.
bool moved_from_press(const UIState& uistate, const Rect2& box) {
    // The press is tested against the box, the pointer is not, so a drag may leave the box. Each
    // axis counts separately: from (100, 100), reaching (102, 102) is still a click, while (103,
    // 100) is a drag.
    const QPointF press = uistate.m_pressPos[UIBUTTON_Left];
    if (!box.containsPoint(point_of(press))) return false;
    const QPointF drag = uistate.m_mousePos - press;
    return std::fabs(f32(drag.x())) >= k_dragThreshold || std::fabs(f32(drag.y())) >= k_dragThreshold;
}

bool preview_af_dragging(const UIState& uistate, const Rect2& box) {
    // True during the drag, while the button is held; it moves the drawn area and sends nothing.
    // af_drag_ended() is its counterpart for the frame of the release, when the move is sent once.
    return uistate.m_buttonDown[UIBUTTON_Left] && moved_from_press(uistate, box);
}

bool af_drag_ended(const UIState& uistate, const Rect2& box) {
    return uistate.released(UIBUTTON_Left) && moved_from_press(uistate, box);
}

QString qstring_of(const string_t& text) {
    return QString::fromUtf8(string_cstr(text), qsizetype(string_length(text)));
}

LoupeWidget* main_window_loupe(s32 index) {
    // The index counts from 0. The result is null without an application or a main window, so
    // callers test it.
    GUIApplication* gui = AppContext().gui();
    MainWindow* window = gui ? gui->mainWindow() : nullptr;
    return window ? window->loupeWidget(index) : nullptr;
}

} // namespace

// ---- geometry and texts ----

Rect2 preview_content_rect(f32 width, f32 height) {
    return Rect2::fromSize(width, height).expanded(-5.0f, -5.0f);
}

Rect2 preview_unit_to_display(const Rect2& unit, const Rect2& display) {
    // No orientation is applied: a loupe's region is taken as a part of the photo as it is
    // displayed, unlike the barcode's location below, which is turned with the photo.
    return unit.transformed(k_unit, display, ORIENTATION_None);
}

bool preview_barcode_rect(const Rect2& location, const Rect2& display, Orientation orientation, Rect2& out) {
    // A location without width or height means no barcode, and then out is left untouched. The
    // padding is a fraction of the photo and is clamped to the unit square, so a code near the
    // border gets no frame beyond the photo.
    if (location.left() == location.right() || location.top() == location.bottom()) return false;
    out = displayPlace(location.expanded(0.02f, 0.02f).clampedTo(k_unit), display, orientation);
    return true;
}

// Turns a movement in pixels into a fraction of the displayed photo: 50 pixels on a display 500
// wide move the centre by 0.1. An axis of zero size leaves its coordinate unchanged instead of
// dividing by zero.
Vec2 preview_drag_centre(const Vec2& centre, const QPointF& delta, const Rect2& display) {
    const f32 w = display.width();
    const f32 h = display.height();
    return Vec2(centre.x() + (w != 0.0f ? f32(delta.x()) / w : 0.0f),
                centre.y() + (h != 0.0f ? f32(delta.y()) / h : 0.0f));
}

Rect2 preview_liveview_rect(const Rect2& display, f32 aspect) {
    // The live view takes the display's full width and is centred vertically. On a display 600 by
    // 400 with its top at 0, an aspect of 2 gives a height of 300 from 50 to 350; an aspect of 1
    // gives 600 from -100 to 500, which overlaps the photo's edges. An aspect that is not positive
    // falls back to the display's height.
    const f32 height = aspect > 0.0f ? display.width() / aspect : display.height();
    const f32 top = display.top() + (display.height() - height) / 2.0f;
    return Rect2::fromEdges(display.left(), top, display.right(), top + height);
}

QString preview_info_text(const PhotoRecord& photo, const CameraModelRecord& model) {
    // The computed name stands in when the photo has no name of its own.
    const QString name = qstring_of(string_is_empty(photo.name) ? photo.computed_name : photo.name);
    const QString camera = string_is_empty(model.model) ? QString()
                                                        : QString::asprintf("%s %s", string_cstr(model.make),
                                                                            string_cstr(model.model));
    String size;
    photoinfo_format_size(size, photo.width, photo.height, photo.format);
    String exposure;
    photoinfo_format_exposure(exposure, photo.shutter_speed, photo.aperture, photo.iso, photo.focal_length);
    // The arguments are put in with one call, so a "%2" inside a photo's name stays as text. The
    // camera's line stays, blank, when the model is unknown, which keeps the size and exposure on
    // their lines.
    return QStringLiteral("%1\n%2\n%3\n%4").arg(name, camera, qstring_of(size), qstring_of(exposure));
}

Rect2 preview_star_rect(s32 k, f32 step, f32 textBottom, f32 starHeight) {
    // Stars count from 1 and the result is in canvas coordinates, for comparison with the pointer.
    // With a step of 20, star 3 spans 54 to 74. This has to agree with render(), which draws the
    // stars at (k - 1) * step after moving the origin by k_inset.
    const f32 left = k_inset + f32(k - 1) * step;
    const f32 top = k_inset + textBottom;
    return Rect2::fromEdges(left, top, left + step, top + starHeight);
}

s32 preview_click_rating(s32 hover, s32 rating) {
    // Clicking the star that equals the present rating clears it: with a rating of 3, star 3 gives
    // 0 and star 4 gives 4.
    return hover == rating ? 0 : hover;
}

previewstatus_t preview_liveview_status(bool videoEnabled, s64 elapsedSeconds, s32 reviewTime) {
    previewstatus_t status;
    status.text = QStringLiteral("LIVEVIEW");
    status.status = 2;
    // Video takes precedence over the review countdown. With a review time of 5, 2 elapsed seconds
    // give "LIVEVIEW: REVIEW 3" with status 1; from 5 seconds on, the plain text with status 2 is
    // back.
    if (videoEnabled) {
        status.status = 0;
    } else if (elapsedSeconds < reviewTime) {
        status.text = QString::asprintf("LIVEVIEW: REVIEW %d", s32(reviewTime - elapsedSeconds));
        status.status = 1;
    }
    return status;
}

// ---- the panel ----

// The font state the information box was measured in: what changes its glyphs' sizes.
struct PreviewInfoFont {
    s32 face = -1;
    f32 pixelRatio = 0.0f;
    // The first four terms of the transform hold scale, rotation and skew. The translation is left
    // out, since moving the box does not change the size of its glyphs.
    f32 xform[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    f32 letterSpacing = 0.0f;
    f32 lineHeight = 0.0f;
    f32 blur = 0.0f;

    bool operator==(const PreviewInfoFont& other) const {
        // The values are compared exactly. An unchanged state gives equal numbers, and a tiny
        // difference costs no more than another layout.
        return face == other.face && pixelRatio == other.pixelRatio && xform[0] == other.xform[0] &&
               xform[1] == other.xform[1] && xform[2] == other.xform[2] && xform[3] == other.xform[3] &&
               letterSpacing == other.letterSpacing && lineHeight == other.lineHeight && blur == other.blur;
    }
};

// The text size and alignment are not recorded because set_info_font() sets them to constants;
// state added there that can vary has to be added here and to the comparison.
PreviewInfoFont preview_info_font(NVGcontext* vg, s32 face) {
    const NVGstate* state = nvg_state(vg);
    PreviewInfoFont font;
    font.face = face;
    font.pixelRatio = vg->devicePxRatio;
    std::copy(state->xform, state->xform + 4, font.xform);
    font.letterSpacing = state->letterSpacing;
    font.lineHeight = state->lineHeight;
    font.blur = state->fontBlur;
    return font;
}

// The shown photo's rows, and what the frame makes of them: the information text, and its rows and
// the star's size as laid out in a font state (kept until the rows are read again or the font
// state differs).
struct PreviewRows {
    // The photo id and the stamp form the key under which shownRows() reuses everything below.
    PhotoId photoId;
    DbStamp stamp; // the catalogue when they were read; one not read never matches
    PhotoRecord photo;
    CameraRecord camera;
    CameraModelRecord model;
    CameraMetadataRecord metadata;
    QByteArray infoText;
    // Has to be reset whenever infoText changes; otherwise the new text would be drawn with the
    // old text's rows and bounds.
    bool infoLaidOut = false;
    PreviewInfoFont infoFont;
    nvgtextrows_t infoRows;
    f32 starBounds[4] = {0.0f, 0.0f, 0.0f, 0.0f};
};

namespace {

// The information box as the frame lays it out: the rows' bounds (first row at the origin), the
// star's size and step, and the dark plate under it all (canvas coordinates).
struct PreviewInfoBox {
    // Points into the PreviewRows the box was made from, so it must not outlive them. Null means
    // that the box has not been laid out in this frame, which render() tests.
    const f32* rows = nullptr;
    f32 starHeight = 0.0f;
    f32 step = 0.0f;
    f32 width = 0.0f;
    f32 height = 0.0f;
    Rect2 plate;
};

// Shared by the measuring and the drawing of the text, so that both work in the same font state.
void set_info_font(NVGcontext* vg, const gpu_t& gpu) {
    nvgFontFaceId(vg, gpu.font_sans);
    nvgFontSize(vg, k_textSize);
    nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
}

// Lays the information text out again only when it was read anew or the font state differs.
PreviewInfoBox preview_info_box(NVGcontext* vg, const gpu_t& gpu, PreviewRows& info) {
    nvgSave(vg);
    // The font is set before its state is recorded and compared. The surrounding save and restore
    // keep these settings from reaching what the caller draws next.
    set_info_font(vg, gpu);
    const PreviewInfoFont font = preview_info_font(vg, gpu.font_sans);
    if (!info.infoLaidOut || !(info.infoFont == font)) {
        const char* text = info.infoText.constData();
        nvg_text_rows_layout(vg, k_rowWidth, text, text + info.infoText.size(), info.infoRows);
        // The star is measured in its own larger size, after the rows have been laid out in the
        // text size.
        nvgFontSize(vg, k_starSize);
        nvgTextBounds(vg, 0.0f, 0.0f, k_starFilled, nullptr, info.starBounds);
        info.infoFont = font;
        info.infoLaidOut = true;
    }
    nvgRestore(vg);
    PreviewInfoBox box;
    const f32* b = info.infoRows.bounds;
    const f32* s = info.starBounds;
    box.rows = b;
    box.starHeight = s[3] - s[1];
    // The step between stars is the filled star's width plus a gap of 2; the empty stars use the
    // same step, so a star does not shift when it fills.
    box.step = (s[2] - s[0]) + 2.0f;
    // The plate's size as the box draws it, then its place on the canvas.
    box.width = std::max(5.0f * box.step, b[2]) - b[0] + 8.0f;
    box.height = (b[3] + box.starHeight) - b[1] + 8.0f;
    const f32 left = k_inset + b[0] - 4.0f;
    const f32 top = k_inset + b[1] - 4.0f;
    box.plate = Rect2::fromEdges(left, top, left + box.width, top + box.height);
    return box;
}

// The plate, drawn as the box draws it (its corner in the box's own coordinates).
void draw_info_plate(NVGcontext* vg, const PreviewInfoBox& box) {
    const f32* b = box.rows;
    nvgSave(vg);
    // After this translation the rectangle drawn covers the same area as box.plate, which is in
    // canvas coordinates; a change to one needs the same change to the other.
    nvgTranslate(vg, k_inset, k_inset);
    nvgBeginPath(vg);
    nvgRoundedRect(vg, b[0] - 4.0f, b[1] - 4.0f, box.width, box.height, 4.0f);
    nvgFillColor(vg, k_boxBackground);
    nvgFill(vg);
    nvgRestore(vg);
}

// Whether the rectangles come within two pixels of each other (anti-aliased edges included).
bool rects_meet(const Rect2& a, const Rect2& b) {
    // With the margin, edges at 300 and 301 count as meeting, while 300 and 302 do not.
    constexpr f32 margin = 2.0f;
    return a.left() < b.right() + margin && b.left() < a.right() + margin && a.top() < b.bottom() + margin &&
           b.top() < a.bottom() + margin;
}

} // namespace

PreviewWidget::PreviewWidget(QWidget* parent) : QWidget(parent), m_rows(std::make_unique<PreviewRows>()) {
    // The canvas and the two option forms start without a parent; the layouts they are added to
    // below give them one.
    m_canvas = new NanoVGWidget();
    m_optionsWidget = new PreviewOptionsWidget();
    m_liveviewOptionsWidget = new PreviewLVOptionsWidget();
    m_photoId = PhotoId();
    // The saved id is taken out before it is used, so it is viewed at most once. It is invalid
    // here if the photo was deleted in the meantime, and the check for an open popup is repeated
    // because a menu may have opened since the save was noted.
    m_viewSaved = new OncePerTick(this, [this] {
        const PhotoId saved = m_savedPhotoId;
        m_savedPhotoId = PhotoId();
        if (saved.isValid() && QApplication::activePopupWidget() == nullptr) viewPhoto(saved);
    });
    // The actions come before the photo menu, which is built on them.
    m_actions = new Actions();
    m_photoMenu = new PhotoMenu(m_actions, this);
    ui = new Ui::PreviewWidget;
    ui->setupUi(this);

    auto* contentLayout = new QVBoxLayout(ui->frameContent);
    contentLayout->setSpacing(0);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->addWidget(m_canvas);
    // Makes the panel the source of the canvas's content, which it draws in render().
    m_canvas->setContentProducer(this);

    // Puts an options form into a menu that the button opens on press. A widget action lets the
    // menu hold an ordinary form; the action takes ownership of the holder, and the holder's
    // layout adopts the form.
    const auto makeDropDown = [this](QToolButton* button, QWidget* content) {
        auto* action = new QWidgetAction(this);
        auto* menu = new QMenu(this);
        auto* holder = new QWidget(this);
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        holderLayout->addWidget(content);
        action->setDefaultWidget(holder);
        menu->addAction(action);
        button->setMenu(menu);
        button->setPopupMode(QToolButton::InstantPopup);
    };
    makeDropDown(ui->buttonOptions, m_optionsWidget);
    makeDropDown(ui->buttonLiveview, m_liveviewOptionsWidget);

    connect(m_optionsWidget, &PreviewOptionsWidget::optionsUpdated, m_canvas, &NanoVGWidget::requestUpdate);
    connect(m_liveviewOptionsWidget, &PreviewLVOptionsWidget::optionsUpdated, m_canvas,
            &NanoVGWidget::requestUpdate);
    // Without an application object the panel is still built, but it hears nothing of cameras or
    // photos.
    if (GUIApplication* gui = AppContext().gui()) {
        connect(gui, &GUIApplication::cameraUpdated, this, &PreviewWidget::handleCameraUpdated);
        connect(gui, &GUIApplication::cameraMetadataUpdated, this,
                &PreviewWidget::handleCameraMetadataUpdated);
        connect(gui, &GUIApplication::photoSaved, this, &PreviewWidget::handlePhotoSaved);
        connect(gui, &GUIApplication::photoDeleted, this, &PreviewWidget::handlePhotoDeleted);
        connect(gui, &GUIApplication::photoUpdated, this, &PreviewWidget::handlePhotoUpdated);
        connect(gui, &GUIApplication::photoLoaded, this, &PreviewWidget::handlePhotoLoaded);
        connect(gui, &GUIApplication::loupeUpdated, m_canvas, &NanoVGWidget::requestUpdate);
    }
    // clicked is emitted for the user's clicks and not for setChecked(), so loading the options
    // into the buttons does not write them back.
    for (QToolButton* button : {ui->buttonInfo, ui->buttonGrid, ui->buttonHistogram, ui->buttonHighlights})
        connect(button, &QToolButton::clicked, this, &PreviewWidget::handleOptionsUpdated);
    connect(ui->buttonScanBarcode, &QToolButton::clicked, this, &PreviewWidget::scanBarcode);

    populateOptions();
}

PreviewWidget::~PreviewWidget() {
    // The drop-downs go first, so nothing their forms emit reaches a panel half destroyed.
    delete ui->buttonOptions->menu();
    delete ui->buttonLiveview->menu();
    // This frees the form's structure of pointers, not the widgets, which are children of the
    // panel. The menus above are reached through it, so they have to go before it.
    delete ui;
    ui = nullptr;
    delete m_actions;
    m_actions = nullptr;
    m_liveviewOptionsWidget = nullptr;
    m_optionsWidget = nullptr;
    // Deleted here instead of by its parent, while the panel it takes its content from still
    // exists. A deleted child leaves its parent's list, so it is not deleted twice.
    delete m_canvas;
    m_canvas = nullptr;
}

void PreviewWidget::viewPhoto(PhotoId photoId) {
    // A photo chosen now is not replaced by one saved earlier in the tick.
    m_savedPhotoId = PhotoId();
    m_viewSaved->drop();
    // Set before the other widgets are told, so whatever they trigger in return finds the new
    // photo here.
    m_photoId = photoId;
    if (GUIApplication* gui = AppContext().gui()) {
        MainWindow* window = gui->mainWindow();
        if (window) {
            // The filmstrip and both loupes are also given an invalid id, while the selection
            // below is changed for a positive id alone.
            if (FilmstripWidget* filmstrip = window->filmstripWidget()) filmstrip->viewPhoto(photoId);
            for (s32 index = 0; index < 2; ++index)
                if (LoupeWidget* loupe = window->loupeWidget(index)) loupe->viewPhoto(photoId);
        }
        // The viewed photo is the selected one: the Photos table selects its row, and the
        // application's selection (what Browse Photos, a script's Run and the next start take)
        // holds it, also when the filters hide the row.
        if (photoId.value > 0) {
            if (PhotoDBWidget* photos = window ? window->photoDBWidget() : nullptr)
                photos->selectPhotoRow(photoId);
            // A selection that already holds the photo is left alone instead of being replaced by
            // this photo.
            if (!gui->actions()->photoSelection().holds(photoId)) gui->actions()->selectPhoto(photoId);
        }
    }
    // Restarts the review clock, also when the same photo is viewed again: render() holds the live
    // view back until the review time has passed from here.
    m_reviewTimestamp = time_ticks();
    m_canvas->requestUpdate();
}

void PreviewWidget::populateOptions() {
    const PreviewOptions& opts = PreviewOptionsWidget::options();
    // The blockers last to the end of the function, so setting the four buttons emits nothing
    // while the states are partly old and partly new.
    const SignalBlockers blockers{ui->buttonInfo, ui->buttonGrid, ui->buttonHistogram, ui->buttonHighlights};
    ui->buttonInfo->setChecked(opts.showInfo);
    ui->buttonGrid->setChecked(opts.showGrid);
    ui->buttonHistogram->setChecked(opts.showHistogram);
    ui->buttonHighlights->setChecked(opts.showHighlights);
}

void PreviewWidget::handleOptionsUpdated() {
    // The options are shared and not the panel's own copy, so the change counts for other users of
    // them; optionsChanged tells those after all four values are stored.
    PreviewOptions& opts = PreviewOptionsWidget::options();
    opts.showInfo = ui->buttonInfo->isChecked();
    opts.showGrid = ui->buttonGrid->isChecked();
    opts.showHistogram = ui->buttonHistogram->isChecked();
    opts.showHighlights = ui->buttonHighlights->isChecked();
    m_canvas->requestUpdate();
    if (GUIApplication* gui = AppContext().gui()) emit gui->optionsChanged();
}

void PreviewWidget::handleCameraUpdated(CameraId cameraId) {
    // With the live view off, a camera's updates do not redraw the panel.
    if (!PreviewOptionsWidget::options().showLiveview) return;
    if (SchemaContext().findCameraIdByPhotoId(m_photoId) == cameraId) m_canvas->requestUpdate();
}

void PreviewWidget::handleCameraMetadataUpdated(CameraMetadataId metadataId) {
    // The camera's metadata goes into the display orientation, so a change can turn the picture.
    if (SchemaContext().findCameraMetadataIdByPhotoId(m_photoId) == metadataId) m_canvas->requestUpdate();
}

void PreviewWidget::handlePhotoSaved(PhotoId photoId) {
    // While a menu is open the operator is choosing a command for the photos it was opened for: a
    // new photo takes neither their selection nor the Preview from under it (the next one saved once
    // the menu has closed is shown).
    if (QApplication::activePopupWidget() != nullptr) return;
    if (!PreviewOptionsWidget::options().autoViewPhoto) return;
    // The photo is noted and not viewed at once. If photos 5, 6 and 7 are saved before the
    // callback runs, each replaces the one before and 7 alone is viewed.
    m_savedPhotoId = photoId;
    m_viewSaved->ask();
}

void PreviewWidget::handlePhotoUpdated(PhotoId photoId) {
    // Both the shown photo and the one waiting to be shown matter here; an update of another photo
    // is ignored before the catalogue is read.
    if (photoId != m_photoId && photoId != m_savedPhotoId) return;
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    if (photo.location == PHOTOLOCATION_Orphaned || photo.location == PHOTOLOCATION_Deleted) {
        // Gone before it was shown: nothing is shown for it.
        if (photoId == m_savedPhotoId) m_savedPhotoId = PhotoId();
        if (photoId != m_photoId) return;
        // With an invalid id the next frame draws the grid alone, if that is switched on.
        m_photoId = PhotoId();
    }
    m_canvas->requestUpdate();
}

void PreviewWidget::handlePhotoDeleted(PhotoId photoId) {
    // The waiting photo is dropped first and separately, since it may or may not be the shown one.
    if (photoId == m_savedPhotoId) m_savedPhotoId = PhotoId();
    if (photoId != m_photoId) return;
    m_photoId = PhotoId();
    m_canvas->requestUpdate();
}

void PreviewWidget::handlePhotoLoaded(gpuphoto_t*) {
    // The loaded photo is not compared with the shown one: a load redraws the panel whenever a
    // photo is shown, and render() then picks the best level available.
    if (m_photoId.value > 0) m_canvas->requestUpdate();
}

void PreviewWidget::scanBarcode() {
    if (m_photoId.value <= 0) return;
    Barcode& barcode = AppContext().barcode();
    // The live view's newest frame is tried first, because it shows what is before the camera now.
    // When there is no frame, or scanImage() returns false, the shown photo is scanned instead.
    if (PreviewOptionsWidget::options().showLiveview) {
        const CameraRecord camera = SchemaContext().findCameraByPhotoId(m_photoId);
        if (camera.liveview_is_enabled && camera.liveview_num_frames != 0) {
            // A fresh stamp, so that the newest frame always comes back.
            Version stamp;
            const image_t* frame = grid_decode_liveview_frame(AppContext().grid(), camera.id, stamp);
            if (frame && barcode.scanImage(*frame, camera.id)) return;
        }
    }
    barcode.requestScan(m_photoId);
}

void PreviewWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hidden panel draws no frames, so render() could not drop the tick connection; it is
    // dropped here. isVisible() is already false when the panel itself is hidden, and the first
    // frame after it is shown again reconnects.
    updatePulseConnection();
}

void PreviewWidget::updatePulseConnection() {
    GUIApplication* gui = AppContext().gui();
    const bool wanted = PreviewOptionsWidget::options().showHighlights && isVisible() && gui;
    // The flag keeps one connection at most. A second one would double the redraw requests, and
    // the stored handle could end just the later of the two.
    if (m_pulseConnected == wanted) return;
    m_pulseConnected = wanted;
    if (wanted)
        m_pulseConnection = connect(gui, &GUIApplication::tick, m_canvas, &NanoVGWidget::requestUpdate);
    else
        disconnect(m_pulseConnection);
}

// ---- the frame ----

const PreviewRows& PreviewWidget::shownRows(const SchemaContext& schema) {
    // The stamp is taken before the rows are read. If the catalogue changes during the reads, the
    // stored stamp is already old and the next frame reads again.
    const DbStamp stamp = schema.isOpen() ? schema.connection().changeStamp() : DbStamp{};
    PreviewRows& rows = *m_rows;
    // Frames between changes are drawn without a query, which counts when the highlights redraw
    // the panel at each tick. The result refers to the one kept object, which the next call may
    // overwrite.
    if (rows.photoId == m_photoId && stamp.same(rows.stamp)) return rows;
    rows.photoId = m_photoId;
    rows.stamp = stamp;
    rows.photo = schema.getPhoto(m_photoId);
    rows.camera = schema.findCameraByPhotoId(m_photoId);
    // The model and the metadata are looked up by the camera's id, so the camera has to be read
    // first.
    rows.model = schema.findCameraModelByCameraId(rows.camera.id);
    rows.metadata = schema.findCameraMetadataByCameraId(rows.camera.id);
    rows.infoText = preview_info_text(rows.photo, rows.model).toUtf8();
    rows.infoLaidOut = false;
    return rows;
}

// Draws the frame and handles its input in one pass: each part computes its rectangle, draws it,
// and tests the pointer against that same rectangle. Later steps lie over earlier ones, so their
// order is also the stacking order. What has to last from one frame to the next, such as the loupe
// being dragged, is kept in members.
void PreviewWidget::render(gpu_t* gpu, gpuview_t* view, UIState* uistate) {
    QM_ASSERT(gpu != nullptr && view != nullptr && uistate != nullptr);
    if (!gpu || !view || !uistate) return;

    // 1. Options and the pulse connection.
    const SchemaContext schema;
    // A change of options leads to a new frame, and this is where the tick connection catches up
    // with the highlights option.
    updatePulseConnection();
    const PreviewOptions& opts = PreviewOptionsWidget::options();
    NVGcontext* vg = gpu->nanovg_ctx;
    gputracker_t& tracker = gpu_tracker(*gpu);

    // 2. The frame's rectangles and the review clock.
    const f32 W = uistate->m_width;
    const f32 H = uistate->m_height;
    const Rect2 canvasRect = Rect2::fromSize(W, H);
    const Rect2 contentRect = preview_content_rect(W, H);
    Rect2 gridRect = contentRect;
    QM_ASSERT_AS(uistate->m_lastTicks >= m_reviewTimestamp, "uistate.timestamp() >= m_reviewTimestamp");
    // If the frame's clock lies before the moment the photo was chosen, the elapsed time counts as
    // 0, so the subtraction cannot yield a negative time.
    const s64 elapsed = uistate->m_lastTicks >= m_reviewTimestamp
                            ? time_from_ticks(uistate->m_lastTicks - m_reviewTimestamp, TimeUnit::Seconds)
                            : 0;

    // 3. No photo: the grid alone.
    if (m_photoId.value <= 0) {
        if (opts.showGrid)
            gpunanovg_draw_grid(vg, gridRect, opts.gridRows, opts.gridColumns, opts.gridColour);
        return;
    }

    // 4. The photo's records and its GPU object.
    const PreviewRows& rows = shownRows(schema);
    const PhotoRecord& photo = rows.photo;
    const CameraRecord& camera = rows.camera;
    const CameraMetadataRecord& metadata = rows.metadata;
    // Without a GPU object the picture, live view, grid and histogram are left out; the
    // information box and context menu still work, as they need the records alone.
    gpuphoto_t* gp = gputracker_photo(tracker, m_photoId.value);
    // These three carry results between steps: the live view tells step 12 that a status is due,
    // and step 10 may lay out and draw the plate that step 11 would otherwise make.
    bool statusLabel = false;
    PreviewInfoBox infoBox;
    bool infoPlateDrawn = false;

    if (gp) {
        // 5. The photo at the best loaded level.
        const Orientation o1 = displayOrientation(nullptr, photo, metadata, opts.applyPhotoRotation,
                                                  opts.applyCameraRotation, false);
        const Rect2 levelRect =
            Rect2::fromSize(f32(photo.width), f32(photo.height)).oriented(o1).fittedInto(canvasRect);
        gputexture_t& texture = gpuphoto_best_texture(*gp, levelRect, o1);
        // Stays in use when the texture is not loaded, so the live view still has a place to go.
        Rect2 display = levelRect;
        if (gputexture_is_loaded(texture)) {
            gpuview_use_texture(*view, &texture);
            const pixelinfo_t info = gputexture_touch(texture).info;
            const Orientation o2 = displayOrientation(&info, photo, metadata, opts.applyPhotoRotation,
                                                      opts.applyCameraRotation, false);
            display = Rect2::fromSize(f32(info.width), f32(info.height)).oriented(o2).fittedInto(contentRect);
            // The grid covers the photo once that is drawn; until then it keeps the content
            // rectangle.
            gridRect = display;
            // Switched on for the photo's draw alone and back to 0 right after, so the live view
            // and labels are not marked.
            nvgHighlight(vg, opts.showHighlights ? 1 : 0);
            gpunanovg_draw_texture(vg, texture, k_unit, display, o2, 1.0f);
            nvgHighlight(vg, 0);

            // 6. The barcode's location.
            Rect2 barcodeRect;
            if (preview_barcode_rect(photo.barcode_location, display, o2, barcodeRect)) {
                if (!string_is_empty(photo.barcode_info)) {
                    nvgSave(vg);
                    // The label's text can be longer than the barcode is wide, so it is cut at the
                    // barcode's rectangle. The outline is drawn after the restore and is not cut.
                    nvg_scissor(vg, barcodeRect);
                    draw_label_box(vg, *gpu, barcodeRect, string_cstr(photo.barcode_info), k_yellow);
                    nvgRestore(vg);
                }
                stroke_rect(vg, barcodeRect, k_yellow, 2.0f);
            }

            // 7. The loupes' rectangles, dragged with the left button.
            if (!uistate->m_buttonDown[UIBUTTON_Left]) m_dragLoupe = -1;
            const Vec2 pointer = point_of(uistate->m_mousePos);
            for (s32 i = 1; i <= 2; ++i) {
                LoupeWidget* loupe = main_window_loupe(i - 1);
                if (!loupe || !loupe->isVisible()) continue;
                const Rect2 region = loupe->region();
                if (region.width() == 0.0f || region.height() == 0.0f) continue;
                const Rect2 r = preview_unit_to_display(region, display);
                const bool inside = r.containsPoint(pointer);
                // The press has to land inside the region. Where two regions overlap, loupe 1
                // takes it, since m_dragLoupe is no longer -1 when loupe 2 is tested.
                if (m_dragLoupe == -1 && uistate->pressed(UIBUTTON_Left) && inside) {
                    m_dragLoupe = i;
                    m_dragCentre = rect_centre(region);
                }
                const bool active = m_dragLoupe == i;
                if (active) {
                    // The movement is added to the kept centre and not to the region read back
                    // from the loupe, so whatever the loupe makes of the point does not alter the
                    // course of the drag.
                    m_dragCentre = preview_drag_centre(m_dragCentre, uistate->m_mouseDelta, display);
                    loupe->setFocusPoint(m_dragCentre);
                }
                if (active || inside) {
                    const QByteArray label = QByteArray("LOUPE ") + QByteArray::number(i);
                    nvgSave(vg);
                    nvg_scissor(vg, r);
                    draw_label_box(vg, *gpu, r, label.constData(), k_white);
                    nvgRestore(vg);
                }
                stroke_rect(vg, r, k_cyan, 2.0f);
            }
        }

        // 8. The live view of the photo's camera laid over the photo.
        gpucamera_t* liveCamera = nullptr;
        // A camera that has not delivered a frame yet counts as having no live view, even when it
        // is enabled.
        if (opts.showLiveview && camera.liveview_is_enabled && camera.liveview_num_frames != 0)
            liveCamera = gputracker_camera(tracker, camera.id.value);
        gputexture_t* frame = nullptr;
        if (liveCamera && gputexture_is_loaded(gpucamera_texture(*liveCamera)))
            frame = &gpucamera_texture(*liveCamera);
        if (frame) {
            gpuview_use_texture(*view, frame);
            // Set before the review time is tested, so the label can count down while the live
            // view is still held back.
            statusLabel = true;
            if (elapsed >= opts.photoReviewTime) {
                const bool zoomed = camera.liveview_is_zoom_enabled;
                const Rect2 sensorRect =
                    Rect2::fromSize(f32(camera.liveview_sensor_width), f32(camera.liveview_sensor_height));
                const pixelinfo_t info = gputexture_touch(*frame).info;
                const Orientation o3 = displayOrientation(&info, photo, metadata, opts.applyPhotoRotation,
                                                          opts.applyCameraRotation, false);
                // The aspect is taken after turning: a frame of 960 by 640 turned by a quarter has
                // an aspect of about 0.67, not 1.5.
                const f32 aspect = Rect2::fromSize(f32(info.width), f32(info.height))
                                       .oriented(o3)
                                       .aspectRatio(ORIENTATION_None);
                const Rect2 lvRect = preview_liveview_rect(display, aspect);
                // The camera gives its focus area in sensor coordinates; this places it on the
                // live view as drawn, with the same turn.
                const Rect2 afRect = camera.liveview_af_region.transformed(sensorRect, lvRect, o3);
                // afRect stays where the camera reported it during the drag. Just the drawing is
                // shifted, and the camera hears of the move on release.
                const bool dragging = preview_af_dragging(*uistate, afRect);
                const QPointF dragOffset = uistate->m_mousePos - uistate->m_pressPos[UIBUTTON_Left];
                const bool hovered = afRect.containsPoint(point_of(uistate->m_mousePos));

                const auto fillLiveview = [&](const Rect2& target) {
                    gpunanovg_draw_liveview(vg, *frame, k_unit, target, o3, opts.liveviewBrightness,
                                            opts.liveviewTransparency);
                };
                // The offset is a relative move measured on the canvas; it is converted with the
                // rectangles and orientation that placed afRect, then cut to whole numbers. The
                // camera is selected first because the position command names none.
                const auto sendPosition = [&](const Vec2& offset) {
                    const Vec2 moved = offset.transformed(sensorRect, lvRect, o3);
                    m_actions->selectCamera(camera.id);
                    m_actions->cameraLiveviewPosition(int(moved.x()), int(moved.y()));
                };
                const Vec2 dragVec(f32(dragOffset.x()), f32(dragOffset.y()));

                // When zoomed, the frame fills the focus area alone, with the photo visible around
                // it. During a drag the frame is not drawn, and just the label and outline follow
                // the pointer.
                if (zoomed) {
                    nvgSave(vg);
                    if (dragging)
                        nvgTranslate(vg, dragVec.x(), dragVec.y());
                    else
                        fillLiveview(afRect);
                    if (dragging || hovered) draw_label_box(vg, *gpu, afRect, "LIVE VIEW", k_white);
                    stroke_rect(vg, afRect, dragging || hovered ? k_red : k_cyan, 3.0f);
                    nvgRestore(vg);
                    if (af_drag_ended(*uistate, afRect)) sendPosition(dragVec);
                } else {
                    fillLiveview(lvRect);
                    // An area without width or height is neither outlined nor draggable.
                    if (afRect.width() != 0.0f && afRect.height() != 0.0f) {
                        nvgSave(vg);
                        if (dragging) nvgTranslate(vg, dragVec.x(), dragVec.y());
                        // NanoVG applies the current transform to a scissor, so setting it after
                        // the translation lets the clip move along with the dragged area.
                        nvg_scissor(vg, afRect);
                        if (dragging || hovered) draw_label_box(vg, *gpu, afRect, "AF AREA", k_white);
                        stroke_rect(vg, afRect, dragging || hovered ? k_red : k_cyan, 3.0f);
                        nvgRestore(vg);
                        if (af_drag_ended(*uistate, afRect)) sendPosition(dragVec);
                    }
                }

                // A double click moves the camera's area there and focuses; ignored while a loupe
                // is dragged.
                const Vec2 clicked = point_of(uistate->m_doubleClickPos[UIBUTTON_Left]);
                if (m_dragLoupe == -1 && uistate->m_doubleClicked[UIBUTTON_Left] &&
                    lvRect.containsPoint(clicked)) {
                    m_actions->selectCamera(camera.id);
                    // In the zoomed view, a double click inside the area focuses without moving
                    // it; elsewhere on the live view the area is moved to the click first.
                    if (!(zoomed && afRect.containsPoint(clicked)) && afRect.width() != 0.0f &&
                        afRect.height() != 0.0f) {
                        const Vec2 moved =
                            afRect.centreOffset(clicked, lvRect).transformed(sensorRect, lvRect, o3);
                        const int x = int(moved.x());
                        const int y = int(moved.y());
                        // The offset is cut to whole numbers, so a click close to the centre can
                        // come out as 0, 0 and then sends no move.
                        if (x != 0 || y != 0) m_actions->cameraLiveviewPosition(x, y);
                    }
                    // Sent after the move, so that the camera focuses at the new place.
                    if (camera.autofocus_is_supported) m_actions->cameraAutofocus();
                }
            }
        }

        // 9. The grid.
        if (opts.showGrid)
            gpunanovg_draw_grid(vg, gridRect, opts.gridRows, opts.gridColumns, opts.gridColour);

        // 10. The histogram. The information box's plate, when clear of the histogram's, is drawn
        // with it (the two plates are then one draw); where they meet it stays above the histogram.
        if (opts.showHistogram) {
            if (gpuphoto_histogram(*gp)) {
                gpuview_use_histogram(*view, gp);
                // The histogram is 128 by 50, set 14 from the top and right edges: on a canvas 800
                // wide it spans 658 to 786.
                const Rect2 r = Rect2::fromEdges(W - 142.0f, 14.0f, W - 14.0f, 64.0f);
                const Rect2 plate = r.expanded(4.0f, 4.0f);
                nvgBeginPath(vg);
                nvg_rounded_rect(vg, plate, 4.0f);
                nvgFillColor(vg, k_boxBackground);
                nvgFill(vg);
                if (opts.showInfo) {
                    infoBox = preview_info_box(vg, *gpu, *m_rows);
                    infoPlateDrawn = !rects_meet(infoBox.plate, plate);
                    if (infoPlateDrawn) draw_info_plate(vg, infoBox);
                }
                gpunanovg_draw_photo_histogram(vg, *gpu, *gp, r);
            }
        }
    }

    // 11. The information box with the rating stars.
    if (opts.showInfo) {
        // Laid out here when step 10 did not do it, as with the histogram off or not available.
        if (!infoBox.rows) infoBox = preview_info_box(vg, *gpu, *m_rows);
        if (!infoPlateDrawn) draw_info_plate(vg, infoBox);
        const char* text = m_rows->infoText.constData();
        // A stored rating above 5 counts as 5, both for the stars drawn and for the click that
        // clears the rating.
        const s32 rating = std::min(photo.rating, 5);
        const f32* b = infoBox.rows;
        const f32 starHeight = infoBox.starHeight;
        const f32 step = infoBox.step;

        s32 hover = 0;
        const Vec2 pointer = point_of(uistate->m_mousePos);
        // Ends at the first star hit, so hover is one star from 1 to 5, or 0 when the pointer is
        // on none.
        for (s32 k = 1; k <= 5 && hover == 0; ++k)
            if (preview_star_rect(k, step, b[3], starHeight).containsPoint(pointer)) hover = k;

        nvgSave(vg);
        set_info_font(vg, *gpu);
        // From here on positions are relative to the box's origin, whereas the hover test above
        // used canvas coordinates.
        nvgTranslate(vg, k_inset, k_inset);
        nvgFillColor(vg, k_white);
        nvg_text_rows_draw(vg, text, m_rows->infoRows);

        nvgFontSize(vg, k_starSize);
        // The star under the pointer previews the rating a click would set: with a rating of 2 and
        // the pointer on star 4, four stars are gold and the fifth is white and empty.
        const s32 shown = hover != 0 ? hover : rating;
        for (s32 k = 1; k <= 5; ++k) {
            const bool filled = k <= shown;
            nvgFillColor(vg, filled && hover != 0 ? k_gold : k_white);
            nvgText(vg, f32(k - 1) * step, b[3], filled ? k_starFilled : k_starEmpty, nullptr);
        }
        nvgRestore(vg);

        // The selection is built for the shown photo alone, so rating it here leaves other
        // selected photos as they are. The stars use the rating from the catalogue, so the new one
        // appears when the rows are read again.
        if (hover != 0 && uistate->pressed(UIBUTTON_Left)) {
            PhotoSelection selection;
            selection.mode = PHOTOSELECTION_Single;
            selection.photoId = m_photoId;
            grid_set_photo_rating(AppContext().grid(), selection, preview_click_rating(hover, rating));
        }
    }

    // 12. The live view's status label.
    if (opts.showInfo && statusLabel) {
        const previewstatus_t status =
            preview_liveview_status(camera.video_is_enabled, elapsed, opts.photoReviewTime);
        const QByteArray text = status.text.toUtf8();
        gpunanovg_draw_label(vg, *gpu, *uistate, String(text.constData(), u64(text.size())), status.status,
                             k_inset, H - 30.0f);
    }

    // 13. A right press on the canvas opens the photo's context menu there.
    if (uistate->pressed(UIBUTTON_Right) && canvasRect.containsPoint(point_of(uistate->m_mousePos)))
        m_photoMenu->popupForPhoto(m_photoId, uistate->mapToGlobal(uistate->m_mousePos).toPoint());
}

} // namespace qm
