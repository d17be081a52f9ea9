// The loupe panel.

#include "qm/app/gui/widget/widget_loupe.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/displayorientation.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gui_application.h"
#include "qm/image/orientation.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"
#include "qm/vg/vg.h"
#include "ui_widget_loupe.h"
#include "widget_loupe_textbox.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QMenu>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

// Returns a reference into the application's own options, so an assignment through it changes the
// stored setting at once. The index is used unchecked; the constructor has already replaced a
// value other than 0 or 1 by 0.
LoupeOptions& loupe_options(s32 index) {
    return AppContext().options().loupe[size_t(index)];
}

} // namespace

// Goes to the next multiple strictly above the value, in steps of 10 below 100 and of 25 from 100
// on. Before clamping, 95 gives (9 + 1) * 10 = 100, 100 gives 125 and 110 also gives 125.
s32 loupe_zoom_increment(s32 value) {
    const s32 next = value >= 100 ? (value / 25 + 1) * 25 : (value / 10 + 1) * 10;
    return std::clamp(next, LOUPE_MinZoom, LOUPE_MaxZoom);
}

// Goes to the next multiple strictly below the value. Here 100 belongs to the steps of 10, unlike
// in loupe_zoom_increment: 130 gives 125, 125 gives 100 and 100 gives 90.
s32 loupe_zoom_decrement(s32 value) {
    s32 next;
    if (value <= 100)
        next = value % 10 == 0 ? value - 10 : (value / 10) * 10;
    else
        next = value % 25 == 0 ? value - 25 : (value / 25) * 25;
    return std::clamp(next, LOUPE_MinZoom, LOUPE_MaxZoom);
}

// The middle button replaces the slider's zoom by 100 before the drag and the wheel scale it, one
// after the other. At 200 a deltaY of -50 gives a factor of 0.5 and so 100. Results are cut to
// whole percents, and the clamp comes last because a large negative movement can push the product
// below zero.
s32 loupe_frame_zoom(s32 slider, bool middlePressed, bool rightHeld, f32 deltaY, f32 wheelSteps) {
    s32 zoom = middlePressed ? 100 : slider;
    if (rightHeld) zoom = s32((1.0f + 0.01f * deltaY) * f32(zoom));
    if (wheelSteps != 0.0f) zoom = s32((1.0f - 0.1f * wheelSteps) * f32(zoom));
    return std::clamp(zoom, LOUPE_MinZoom, LOUPE_MaxZoom);
}

QString loupe_photo_name(const PhotoRecord& photo) {
    const String& name = string_is_empty(photo.name) ? photo.computed_name : photo.name;
    return QString::fromUtf8(string_cstr(name), qsizetype(string_length(name)));
}

const char* loupe_format_name(ImageFormat format) {
    switch (format) {
    case IMAGEFORMAT_JPEG:
        return "JPEG";
    case IMAGEFORMAT_PNG:
        return "PNG";
    case IMAGEFORMAT_Raw:
        return "RAW";
    case IMAGEFORMAT_TIFF:
        return "TIFF";
    default:
        return "";
    }
}

// The position is the fraction times the size, cut to whole pixels: u = 0.5 on a width of 6000
// reads 3000. Width and height must be those of the upright photo, as u and v are measured along
// its turned axes.
QString loupe_info_text(s32 zoom, f32 u, f32 v, f32 width, f32 height, ImageFormat format) {
    return QString::asprintf("Zoom: %d%%\nPosition: %d, %d\n%d x %d %s", zoom, s32(u * width),
                             s32(v * height), s32(width), s32(height), loupe_format_name(format));
}

LoupeWidget::LoupeWidget(s32 loupeIndex, QWidget* parent)
    : QWidget(parent), ui(new Ui::LoupeWidget), m_loupeIndex(loupeIndex) {
    QM_ASSERT_AS(loupeIndex >= 0 && loupeIndex < 2, "loupeIndex >= 0 && loupeIndex < 2");
    // Repeats the asserted condition so that the member indexes the two stored loupes even where
    // the assertion lets the program go on.
    if (loupeIndex < 0 || loupeIndex >= 2) m_loupeIndex = 0;
    ui->setupUi(this);
    m_canvas = new NanoVGWidget(ui->frameContent);
    auto* contentLayout = new QVBoxLayout(ui->frameContent);
    contentLayout->setSpacing(0);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->addWidget(m_canvas);
    m_canvas->setContentProducer(this);

    // The options drop-down: one widget action with the group box "UI".
    auto* menu = new QMenu(this);
    auto* group = new QGroupBox(tr("UI"));
    group->setContentsMargins(9, 9, 9, 9);
    auto* groupLayout = new QVBoxLayout(group);
    m_checkShowPhotoName = new QCheckBox(tr("Show Photo Name"), group);
    m_checkShowPhotoName->setObjectName("checkShowPhotoName");
    m_checkShowInfo = new QCheckBox(tr("Show Loupe Info"), group);
    m_checkShowInfo->setObjectName("checkShowInfo");
    groupLayout->addWidget(m_checkShowPhotoName);
    groupLayout->addWidget(m_checkShowInfo);
    auto* action = new QWidgetAction(menu);
    action->setDefaultWidget(group);
    menu->addAction(action);
    ui->buttonOptions->setMenu(menu);
    ui->buttonOptions->setPopupMode(QToolButton::InstantPopup);
    // The label keeps the size of the form's text, so the controls beside it do not shift when the
    // number of digits changes.
    ui->labelZoom->setFixedSize(ui->labelZoom->sizeHint());

    connect(ui->buttonIncrZoom, &QToolButton::clicked, this, &LoupeWidget::handleIncr);
    connect(ui->buttonDecrZoom, &QToolButton::clicked, this, &LoupeWidget::handleDecr);
    connect(ui->sliderZoom, &QSlider::valueChanged, this, &LoupeWidget::handleSlider);
    connect(m_checkShowPhotoName, &QCheckBox::toggled, this, &LoupeWidget::handleOptionsUpdated);
    connect(m_checkShowInfo, &QCheckBox::toggled, this, &LoupeWidget::handleOptionsUpdated);
    if (GUIApplication* gui = AppContext().gui()) {
        connect(gui, &GUIApplication::optionsChanged, m_canvas, &NanoVGWidget::requestUpdate);
        connect(gui, &GUIApplication::cameraMetadataUpdated, this, &LoupeWidget::handleCameraMetadataUpdated);
        connect(gui, &GUIApplication::photoLoaded, this, &LoupeWidget::handlePhotoLoaded);
        connect(gui, &GUIApplication::photoDeleted, this, &LoupeWidget::handlePhotoDeleted);
        connect(gui, &GUIApplication::photoUpdated, this, &LoupeWidget::handlePhotoUpdated);
        connect(this, &LoupeWidget::regionChanged, gui, &GUIApplication::loupeUpdated);
    }

    const LoupeOptions& options = loupe_options(m_loupeIndex);
    {
        // Both boxes must be blocked. handleOptionsUpdated stores the two states together, so a
        // signal from the first box would overwrite the saved showInfo with the second box's unset
        // state before it is read here.
        const QSignalBlocker blockName(m_checkShowPhotoName);
        const QSignalBlocker blockInfo(m_checkShowInfo);
        m_checkShowPhotoName->setChecked(options.showPhotoName);
        m_checkShowInfo->setChecked(options.showInfo);
    }
    m_focusU = options.centerX;
    m_focusV = options.centerY;
    ui->sliderZoom->setValue(options.zoom);
    // The slider emits valueChanged only when its value really changes; if the stored zoom equals
    // the form's value, handleSlider does not run and the label has to be set here.
    setZoomLabel(ui->sliderZoom->value());
}

LoupeWidget::~LoupeWidget() {
    if (m_tickConnected) disconnect(m_tickConnection);
    delete ui;
    ui = nullptr;
    // Deleting the form object frees its pointers, not the widgets. The canvas holds this object
    // as its content producer, so it goes now, while this is still a complete LoupeWidget, and not
    // later with the child widgets.
    delete m_canvas;
    m_canvas = nullptr;
}

// Takes the point as it is; the next render clamps it to the photo, stores it in the options and
// emits regionChanged.
void LoupeWidget::setFocusPoint(const Vec2& focus) {
    m_focusU = focus.x();
    m_focusV = focus.y();
    m_canvas->requestUpdate();
}

void LoupeWidget::viewPhoto(PhotoId photoId) {
    m_photoId = photoId;
    m_canvas->requestUpdate();
}

// Moves the slider and leaves the rest to handleSlider, which its signal calls. At the largest
// zoom the value stays the same and nothing follows.
void LoupeWidget::handleIncr() {
    ui->sliderZoom->setValue(loupe_zoom_increment(ui->sliderZoom->value()));
}

void LoupeWidget::handleDecr() {
    ui->sliderZoom->setValue(loupe_zoom_decrement(ui->sliderZoom->value()));
}

void LoupeWidget::handleSlider() {
    const s32 zoom = ui->sliderZoom->value();
    loupe_options(m_loupeIndex).zoom = zoom;
    setZoomLabel(zoom);
    m_canvas->requestUpdate();
}

void LoupeWidget::handleOptionsUpdated() {
    LoupeOptions& options = loupe_options(m_loupeIndex);
    options.showPhotoName = m_checkShowPhotoName->isChecked();
    options.showInfo = m_checkShowInfo->isChecked();
    m_canvas->requestUpdate();
}

void LoupeWidget::handleCameraMetadataUpdated(CameraMetadataId metadataId) {
    if (m_photoId.value <= 0) return;
    // The camera metadata takes part in displayOrientation, so a change to it can turn the
    // picture.
    if (SchemaContext().findCameraMetadataByPhotoId(m_photoId).id == metadataId) m_canvas->requestUpdate();
}

void LoupeWidget::handlePhotoUpdated(PhotoId photoId) {
    if (m_photoId.value <= 0 || photoId != m_photoId) return;
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    // Depends on the order of the location enum: a photo whose location sorts before
    // PHOTOLOCATION_Camera is no longer shown. Other updates leave the view as it is.
    if (photo.location < PHOTOLOCATION_Camera) {
        m_photoId = PhotoId();
        m_canvas->requestUpdate();
    }
}

void LoupeWidget::handlePhotoDeleted(PhotoId photoId) {
    if (m_photoId.value <= 0 || photoId != m_photoId) return;
    m_photoId = PhotoId();
    m_canvas->requestUpdate();
}

void LoupeWidget::handlePhotoLoaded(gpuphoto_t* gp) {
    QM_ASSERT_AS(gp != nullptr, "gp != nullptr");
    if (!gp) return;
    // render draws nothing until the texture is loaded, so this repaint brings up a photo that was
    // chosen before its pixels arrived.
    if (m_photoId.value > 0 && gp->photoId == m_photoId) m_canvas->requestUpdate();
}

void LoupeWidget::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    emit regionChanged();
}

void LoupeWidget::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    emit regionChanged();
    // A hidden panel is not painted, so render cannot be relied on to end the repainting at each
    // tick.
    updateTickConnection();
}

// Can be called at any time: the flag prevents a second connection, which would double the
// repaints. Switching highlights on takes effect through optionsChanged, the repaint it asks for,
// and the call at the start of render.
void LoupeWidget::updateTickConnection() {
    GUIApplication* gui = AppContext().gui();
    const bool wanted = gui && AppContext().options().preview.showHighlights && isVisible();
    if (wanted && !m_tickConnected) {
        m_tickConnection = connect(gui, &GUIApplication::tick, m_canvas, &NanoVGWidget::requestUpdate);
        m_tickConnected = true;
    } else if (!wanted && m_tickConnected) {
        disconnect(m_tickConnection);
        m_tickConnected = false;
    }
}

void LoupeWidget::setZoomLabel(s32 zoom) {
    ui->labelZoom->setText(QString::asprintf("%d %%", zoom));
}

void LoupeWidget::render(gpu_t* gpu, gpuview_t* view, UIState* uistate) {
    QM_ASSERT(gpu != nullptr && view != nullptr && uistate != nullptr);
    if (!gpu || !view || !uistate) return;
    updateTickConnection();

    // The zoom of this frame; mouse zooming moves the slider without storing the zoom.
    const s32 zoom = loupe_frame_zoom(ui->sliderZoom->value(), uistate->pressed(UIBUTTON_Middle),
                                      uistate->m_buttonDown[UIBUTTON_Right], f32(uistate->m_mouseDelta.y()),
                                      uistate->m_wheel);
    if (zoom != ui->sliderZoom->value()) {
        const QSignalBlocker block(ui->sliderZoom);
        ui->sliderZoom->setValue(zoom);
    }
    // With the slider's signal blocked handleSlider does not run, so the label is updated here.
    setZoomLabel(zoom);

    if (m_photoId.value <= 0) return;
    const SchemaContext schema;
    const PhotoRecord photo = schema.getPhoto(m_photoId);
    const CameraMetadataRecord metadata = schema.findCameraMetadataByPhotoId(m_photoId);
    gpuphoto_t* gp = gputracker_photo(gpu_tracker(*gpu), m_photoId.value);
    if (!gp) return;
    gputexture_t& texture = gpuphoto_level0(*gp);
    if (!gputexture_is_loaded(texture)) return;
    gpuview_use_texture(*view, &texture);
    gputexture_touch(texture);

    const Options& options = AppContext().options();
    const Orientation orientation =
        displayOrientation(&texture.info, photo, metadata, options.preview.applyPhotoRotation,
                           options.preview.applyCameraRotation, false);
    f32 A = f32(texture.info.width);
    f32 B = f32(texture.info.height);
    // From here on A and B are the upright size, and u and v run along the axes as seen on screen.
    if (orientation_swaps_axes(orientation)) std::swap(A, B);
    const f32 W = uistate->m_width;
    const f32 H = uistate->m_height;
    if (A <= 0.0f || B <= 0.0f || W <= 0.0f || H <= 0.0f) return;
    // Read back from the slider, which may have limited the value to its own range.
    const f32 f = f32(ui->sliderZoom->value()) / 100.0f;

    f32 u = m_focusU;
    f32 v = m_focusV;
    if (uistate->m_buttonDown[UIBUTTON_Left]) {
        // The photo follows the pointer, so the focus moves the other way. Dragging 100 pixels at
        // 200 % on a width of 5000 changes u by 100 / (5000 * 2) = 0.01.
        u -= f32(uistate->m_mouseDelta.x()) / (A * f);
        v -= f32(uistate->m_mouseDelta.y()) / (B * f);
    }
    // The part of the photo that fits the canvas: 500 pixels at 200 % on a width of 5000 show 0.05
    // of it. Above 1 the photo is smaller than the canvas.
    const f32 uw = W / A / f;
    const f32 uh = H / B / f;
    auto clampAxis = [](f32 value, f32 size) {
        // Keeps the view inside the photo: a size of 0.2 allows centres from 0.1 to 0.9.
        if (size <= 1.0f) return std::min(std::max(value, size / 2.0f), 1.0f - size / 2.0f);
        // Here the bounds change places and keep the whole photo inside the canvas: a size of 2
        // allows centres from 0 to 1.
        return std::max(std::min(value, size / 2.0f), 1.0f - size / 2.0f);
    };
    u = clampAxis(u, uw);
    v = clampAxis(v, uh);
    m_focusU = u;
    m_focusV = v;

    const Rect2 region = Rect2::fromEdges(u - uw / 2.0f, v - uh / 2.0f, u + uw / 2.0f, v + uh / 2.0f);
    // The region depends on focus, zoom and canvas size, so a resize also counts as a change. A
    // repaint with the same region writes nothing and emits nothing.
    if (region != m_region) {
        m_region = region;
        LoupeOptions& stored = loupe_options(m_loupeIndex);
        stored.centerX = u;
        stored.centerY = v;
        emit regionChanged();
    }

    const Rect2 canvasRect = Rect2::fromSize(W, H);
    // The region may reach beyond the photo, so the photo's share is cut out and placed
    // accordingly. A region from -0.5 to 1.5 on a canvas 800 wide puts the photo at 200 to 600.
    const Rect2 visible = region.clampedTo(Rect2::fromSize(1.0f, 1.0f));
    const Rect2 destination = canvasRect.mapped(region, visible);
    NVGcontext* vg = gpu->nanovg_ctx;
    const bool highlight = options.preview.showHighlights;
    if (highlight) nvgHighlight(vg, 1);
    gpunanovg_draw_texture(vg, texture, visible, destination, orientation, 1.0f);
    // The flag stays set on the context, so it is cleared before the captions are drawn.
    if (highlight) nvgHighlight(vg, 0);

    const LoupeOptions& loupe = loupe_options(m_loupeIndex);
    if (loupe.showPhotoName) caption_box_draw(vg, *gpu, loupe_photo_name(photo), CAPTION_TopLeft, W, H);
    if (loupe.showInfo)
        caption_box_draw(vg, *gpu, loupe_info_text(ui->sliderZoom->value(), u, v, A, B, photo.format),
                         CAPTION_BottomLeft, W, H);
}

} // namespace qm
