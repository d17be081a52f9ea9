// The live view panel.

#include "qm/app/gui/widget/widget_liveview.h"

#include "app/gui/gui_shared.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/database.h"
#include "qm/app/gui/gpu/displayorientation.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/widget/widget_liveviewoptions.h"
#include "qm/core/time.h"
#include "qm/image/orientation.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"
#include "qm/vg/vg.h"
#include "qm/vg/vgtext.h"
#include "ui_widget_liveview.h"
#include "widget_loupe_textbox.h"

#include <QMenu>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <cmath>

namespace qm {

namespace {

// Whether the left button is held after going down inside the box and has moved at least the drag
// distance on either axis.
bool liveview_af_dragging(const UIState& uistate, const Rect2& box) {
    // The box is tested against the press position, not the present one, so a drag goes on after
    // the pointer has left the box.
    if (!uistate.m_buttonDown[UIBUTTON_Left]) return false;
    const QPointF press = uistate.m_pressPos[UIBUTTON_Left];
    if (!box.containsPoint(Vec2(f32(press.x()), f32(press.y())))) return false;
    const QPointF drag = uistate.m_mousePos - press;
    return std::fabs(f32(drag.x())) >= LIVEVIEW_DragThreshold ||
           std::fabs(f32(drag.y())) >= LIVEVIEW_DragThreshold;
}

} // namespace

// The order sets the precedence: video wins over a shown frame, and a shown frame over the live
// view switch. So 1 means switched on without a frame, and 3 means none of the three holds.
s32 liveview_indicator_state(bool videoEnabled, bool frameShown, bool liveviewEnabled) {
    if (videoEnabled) return 0;
    if (frameShown) return 2;
    return liveviewEnabled ? 1 : 3;
}

// The sizes are cast because the format reads them with %d. A 1024 by 680 frame without zoom at 30
// fps gives the lines "FULL SENSOR", "1024 x 680 JPEG" and "30 fps", with a line break at the end.
QString liveview_statistics_text(bool zoomEnabled, u32 width, u32 height, s32 fps) {
    return QString::asprintf("%s\n%d x %d JPEG\n%d fps\n", zoomEnabled ? "ZOOM REGION" : "FULL SENSOR",
                             s32(width), s32(height), fps);
}

// A pending focus takes the place of the video time; with neither, the text is empty.
QString liveview_status_text(bool focusPending, bool videoEnabled, s64 videoElapsedMs) {
    if (focusPending) return QStringLiteral("FOCUS");
    if (!videoEnabled) return QString();
    String text;
    time_format_hms(videoElapsedMs, TimeUnit::Milliseconds, text);
    return QString::fromUtf8(string_cstr(text), qsizetype(string_length(text)));
}

// Builds the canvas, the options panel and the camera actions, then wires them up. The buttons and
// switches call m_actions, application signals come back through the handlers, and the canvas
// draws with this object as its content producer.
LiveviewWidget::LiveviewWidget(s32 panelIndex, QWidget* parent) : QWidget(parent) {
    m_canvas = new NanoVGWidget();
    m_optionsWidget = new LiveviewOptionsWidget(panelIndex);
    m_actions = new Actions();
    m_focusTime = 0;
    m_overlayPhoto = nullptr;
    ui = new Ui::LiveviewWidget;
    ui->setupUi(this);
    auto* contentLayout = new QVBoxLayout(ui->frameContent);
    contentLayout->setSpacing(0);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->addWidget(m_canvas);
    m_canvas->setContentProducer(this);

    auto* holder = new QWidget();
    auto* holderLayout = new QVBoxLayout(holder);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    holderLayout->addWidget(m_optionsWidget);
    auto* menu = new QMenu(this);
    auto* action = new QWidgetAction(menu);
    // The action takes ownership of the holder, and with it of the options panel. Deleting the
    // menu therefore deletes m_optionsWidget too, which the destructor relies on.
    action->setDefaultWidget(holder);
    menu->addAction(action);
    ui->buttonOptions->setMenu(menu);
    ui->buttonOptions->setPopupMode(QToolButton::InstantPopup);

    connect(m_optionsWidget, &LiveviewOptionsWidget::optionsUpdated, this,
            &LiveviewWidget::handleOptionsUpdated);
    if (GUIApplication* gui = AppContext().gui()) {
        // A repaint is enough here, because render reads the settings again each time.
        connect(gui, &GUIApplication::optionsChanged, m_canvas, &NanoVGWidget::requestUpdate);
        connect(gui, &GUIApplication::cameraUpdated, this, &LiveviewWidget::handleCameraUpdated);
        connect(gui, &GUIApplication::photoLoaded, this, &LiveviewWidget::handlePhotoLoaded);
    }
    // The clicked signal comes from the user's clicks and not from setChecked, so updateControls
    // can set these boxes without sending a command to the camera.
    connect(ui->checkEnableLiveview, &QCheckBox::clicked, m_actions, &Actions::cameraEnableLiveview);
    connect(ui->checkEnableLiveviewZoom, &QCheckBox::clicked, m_actions, &Actions::cameraEnableLiveviewZoom);
    connect(ui->buttonLiveviewFocusFar3, &QToolButton::clicked, m_actions, &Actions::cameraLiveviewFocusFar3);
    connect(ui->buttonLiveviewFocusFar2, &QToolButton::clicked, m_actions, &Actions::cameraLiveviewFocusFar2);
    connect(ui->buttonLiveviewFocusFar1, &QToolButton::clicked, m_actions, &Actions::cameraLiveviewFocusFar1);
    connect(ui->buttonLiveviewFocusNear1, &QToolButton::clicked, m_actions,
            &Actions::cameraLiveviewFocusNear1);
    connect(ui->buttonLiveviewFocusNear2, &QToolButton::clicked, m_actions,
            &Actions::cameraLiveviewFocusNear2);
    connect(ui->buttonLiveviewFocusNear3, &QToolButton::clicked, m_actions,
            &Actions::cameraLiveviewFocusNear3);
    updateControls();
}

LiveviewWidget::~LiveviewWidget() {
    // The overlay goes back to the tracker of the current GPU. Without a current GPU there is no
    // tracker to ask, and the pointer is just dropped.
    if (m_overlayPhoto) {
        if (gpu_t* gpu = gpu_current()) gputracker_release_asset(gpu_tracker(*gpu), m_overlayPhoto);
        m_overlayPhoto = nullptr;
    }
    // The drop-down (and the options panel in it) goes first, so nothing it emits reaches a panel
    // half destroyed.
    delete ui->buttonOptions->menu();
    // The panel was destroyed along with the menu, so only the pointer is left to clear.
    m_optionsWidget = nullptr;
    // Must come after the menu is deleted, as the menu is reached through ui.
    delete ui;
    ui = nullptr;
    delete m_actions;
    m_actions = nullptr;
    // The canvas holds this object as its content producer, so it is deleted while the object's
    // members still exist.
    delete m_canvas;
    m_canvas = nullptr;
}

CameraId LiveviewWidget::cameraId() const {
    return m_actions->cameraId();
}

// The signal does not say what changed. The camera is compared first, and selectCamera must run
// before updateControls, which reads the camera from m_actions.
void LiveviewWidget::handleOptionsUpdated() {
    const CameraId cameraId = m_optionsWidget->cameraId();
    if (cameraId != m_actions->cameraId()) {
        m_actions->selectCamera(cameraId);
        updateControls();
    }
    m_canvas->requestUpdate();
}

// The signal is sent for other cameras too; those are ignored.
void LiveviewWidget::handleCameraUpdated(CameraId cameraId) {
    if (cameraId != m_actions->cameraId()) return;
    updateControls();
    m_canvas->requestUpdate();
}

// The loaded photo is not compared with the overlay, so while an overlay is held any loaded photo
// causes a repaint.
void LiveviewWidget::handlePhotoLoaded(gpuphoto_t*) {
    if (m_overlayPhoto) m_canvas->requestUpdate();
}

void LiveviewWidget::updateControls() {
    const CameraRecord camera = SchemaContext().getCamera(m_actions->cameraId());
    // Busy and Error count as connected: the switches stay available in those states, as far as
    // the camera supports them.
    const bool usable = camera.status == CAMERASTATUS_Ready || camera.status == CAMERASTATUS_Busy ||
                        camera.status == CAMERASTATUS_Error;
    // A greyed switch says why it is greyed.
    const QString enableTip = !m_actions->cameraId().isValid() ? tr("No camera is selected")
                              : !usable            ? tr("The camera is not connected")
                              : !camera.liveview_is_supported ? tr("This camera has no live view")
                                                              : tr("Enable Camera Live View");
    ui->checkEnableLiveview->setToolTip(enableTip);
    ui->checkEnableLiveviewZoom->setToolTip(
        usable && camera.liveview_is_supported && !camera.liveview_is_zoom_supported ? tr("This camera has no live view zoom")
        : usable && camera.liveview_is_zoom_supported && !camera.liveview_is_enabled ? tr("Enable live view first")
                                                                                      : tr("Enable Live View Zoom"));
    if (usable) {
        ui->checkEnableLiveview->setEnabled(camera.liveview_is_supported);
        ui->checkEnableLiveview->setChecked(camera.liveview_is_enabled);
        // Zoom needs live view to be running, not just supported. With live view off the box is
        // greyed and its tip asks for live view first.
        ui->checkEnableLiveviewZoom->setEnabled(camera.liveview_is_zoom_supported &&
                                                camera.liveview_is_enabled);
        ui->checkEnableLiveviewZoom->setChecked(camera.liveview_is_zoom_enabled);
    } else {
        // The boxes are cleared as well as greyed, so the last known state of a camera that is
        // gone is not shown as current.
        ui->checkEnableLiveview->setEnabled(false);
        ui->checkEnableLiveview->setChecked(false);
        ui->checkEnableLiveviewZoom->setEnabled(false);
        ui->checkEnableLiveviewZoom->setChecked(false);
    }
}

// Draws from back to front, then acts on the mouse: picture or checkerboard, overlay and grid,
// autofocus box, its drop and the double click, and last the indicator and status captions.
// Settings and records are read anew on each call; the overlay asset and the focus time are kept
// from one call to the next.
void LiveviewWidget::render(gpu_t* gpu, gpuview_t* view, UIState* uistate) {
    QM_ASSERT(gpu != nullptr && view != nullptr && uistate != nullptr);
    if (!gpu || !view || !uistate) return;
    const LiveviewSettings& settings = m_optionsWidget->settings();
    gputracker_t& tracker = gpu_tracker(*gpu);
    NVGcontext* vg = gpu->nanovg_ctx;

    // The overlay image follows its path only while it is shown.
    if (settings.showOverlay && !string_is_empty(settings.overlayImage) &&
        !string_eq(settings.overlayImage, m_overlayPath)) {
        // Remembered at once, so the next frame finds the path unchanged and does not load the
        // image again.
        m_overlayPath = settings.overlayImage;
        if (m_overlayPhoto) {
            gputracker_release_asset(tracker, m_overlayPhoto);
            m_overlayPhoto = nullptr;
        }
        if (gpuphoto_t* asset = gputracker_new_asset(tracker)) {
            m_overlayPhoto = asset;
            gpuphoto_set_file(*asset, m_overlayPath);
        }
    }

    const CameraId cameraId = m_actions->cameraId();
    // Without a camera nothing is drawn, though the overlay above has been brought up to date by
    // then.
    if (cameraId.value <= 0) return;

    const SchemaContext schema;
    const CameraRecord camera = schema.getCamera(cameraId);
    const CameraMetadataRecord metadata = schema.findCameraMetadataByCameraId(cameraId);
    const s64 lastPhotoId = AppContext().db().findLastPhotoId(cameraId.value);
    // The camera's latest photo takes part in working out the orientation. If there is none, an
    // empty record is used.
    const PhotoRecord photo = lastPhotoId > 0 ? schema.getPhoto(PhotoId(lastPhotoId)) : PhotoRecord();
    const bool liveviewOn = camera.liveview_is_enabled;
    const bool zoomOn = camera.liveview_is_zoom_enabled;
    const u64 frameTime = uistate->m_lastTicks;

    // Wheel focus: one small step per frame, whatever the amount.
    if (liveviewOn && settings.mouseWheelFocus && uistate->m_wheel != 0.0f) {
        if (uistate->m_wheel > 0.0f)
            m_actions->cameraLiveviewFocusFar1();
        else
            m_actions->cameraLiveviewFocusNear1();
        // Starts the FOCUS caption. The time is in frame ticks, the same clock the timeout at the
        // end of this method compares against.
        m_focusTime = frameTime;
    }

    const Rect2 canvasRect = Rect2::fromSize(uistate->m_width, uistate->m_height);
    const Rect2 sensorRect =
        Rect2::fromSize(f32(camera.liveview_sensor_width), f32(camera.liveview_sensor_height));
    const bool photoRotation = settings.applyPhotoRotation;
    const bool cameraRotation = settings.applyCameraRotation;
    const bool mirror = settings.applyMirror;
    // Worked out without pixel info, from the records alone. Once a frame is loaded, both
    // orientation and display are replaced by values from the frame's own info.
    Orientation orientation =
        displayOrientation(nullptr, photo, metadata, photoRotation, cameraRotation, mirror);
    // The turn comes before the fit because it can swap the sides: a 6000 x 4000 sensor on its
    // side has to be fitted as 4000 x 6000.
    Rect2 display = sensorRect.oriented(orientation).fittedInto(canvasRect);

    // Shared by the branches with and without a frame. It passes an empty PhotoRecord, so the
    // rotation of the camera's last photo is not applied to the overlay image.
    auto drawOverlay = [&]() {
        // The image's own info is known only once a texture has been chosen, so this first
        // orientation serves just to choose one. The drawing uses the second, made from the info.
        const Orientation guess =
            displayOrientation(nullptr, PhotoRecord(), metadata, photoRotation, cameraRotation, mirror);
        gputexture_t& texture = gpuphoto_best_texture(*m_overlayPhoto, canvasRect, guess);
        if (!gputexture_is_loaded(texture)) return;
        gpuview_use_texture(*view, &texture);
        const pixelinfo_t info = gputexture_touch(texture).info;
        const Orientation own =
            displayOrientation(&info, PhotoRecord(), metadata, photoRotation, cameraRotation, mirror);
        const Rect2 target =
            Rect2::fromSize(f32(info.width), f32(info.height)).oriented(own).fittedInto(canvasRect);
        gpunanovg_draw_texture(vg, texture, k_unit, target, own, f32(settings.overlayTransparency) / 100.0f);
    };

    gpucamera_t* liveCamera = nullptr;
    gputexture_t* frame = nullptr;
    // The frame stays null if live view is off, no frame has been counted, the tracker has no such
    // camera or its texture is not loaded. All these cases end in the checkerboard below.
    if (liveviewOn && camera.liveview_num_frames > 0) {
        liveCamera = gputracker_camera(tracker, cameraId.value);
        if (liveCamera) {
            gputexture_t& texture = gpucamera_texture(*liveCamera);
            if (gputexture_is_loaded(texture)) frame = &texture;
        }
    }

    bool frameShown = false;
    if (frame) {
        gpuview_use_texture(*view, frame);
        const pixelinfo_t info = gputexture_touch(*frame).info;
        orientation = displayOrientation(&info, photo, metadata, photoRotation, cameraRotation, mirror);
        display =
            Rect2::fromSize(f32(info.width), f32(info.height)).oriented(orientation).fittedInto(canvasRect);
        // The box is needed this early to decide what is painted beneath it. It is worked out
        // again for drawing after the branch, where display may also come from the sensor size.
        const Rect2 afBox = camera.liveview_af_region.transformed(sensorRect, display, orientation);
        const bool dragging = liveview_af_dragging(*uistate, afBox);
        // A zoomed frame covers just the zoom region, while the box is placed on the whole sensor.
        // During a drag the checkerboard stands for the full sensor, so the box can be judged
        // against it.
        if (zoomOn && dragging) {
            gpunanovg_draw_checkerboard(vg, display);
        } else {
            NVGpaint paint = gpunanovg_image_pattern(vg, *frame, k_unit, display, orientation);
            if (settings.brightnessBoost != 100) {
                // NanoVG multiplies an image paint by its inner colour, so a setting of 150
                // becomes a factor of 1.5 on red, green and blue. At 100 the paint is left as it
                // was made.
                const f32 boost = f32(settings.brightnessBoost) / 100.0f;
                paint.innerColor = nvgRGBf(boost, boost, boost);
            }
            nvgBeginPath(vg);
            nvg_rect(vg, display);
            nvgFillPaint(vg, paint);
            nvgFill(vg);
        }
        // The overlay is fitted to the whole canvas and would not line up with a zoomed picture,
        // so with zoom on it appears only over the checkerboard of a drag.
        if ((!zoomOn || dragging) && settings.showOverlay && m_overlayPhoto) drawOverlay();
        if (settings.showStatistics)
            caption_box_draw(
                vg, *gpu,
                liveview_statistics_text(zoomOn, info.width, info.height, gpucamera_fps(*liveCamera)),
                CAPTION_BottomLeft, canvasRect.width(), canvasRect.height());
        frameShown = true;
    } else {
        gpunanovg_draw_checkerboard(vg, display);
        if (settings.showOverlay && m_overlayPhoto) drawOverlay();
    }

    // Laid over the picture's rectangle rather than the canvas, so the divisions follow the edges
    // of the picture.
    if (settings.showGrid)
        gpunanovg_draw_grid(vg, display, settings.gridRows, settings.gridColumns,
                            AppContext().options().preview.gridColour);

    // The autofocus area, following the mouse while it is dragged.
    const Rect2 afBox = camera.liveview_af_region.transformed(sensorRect, display, orientation);
    const bool dragging = liveviewOn && liveview_af_dragging(*uistate, afBox);
    const QPointF press = uistate->m_pressPos[UIBUTTON_Left];
    const QPointF drag = uistate->m_mousePos - press;
    const bool hovering =
        afBox.containsPoint(Vec2(f32(uistate->m_mousePos.x()), f32(uistate->m_mousePos.y())));
    // The saved state keeps the shift and the clipping of the autofocus box away from the labels
    // drawn later.
    nvgSave(vg);
    // Only the drawing is shifted; afBox stays where it was, as the press and drop tests need it
    // at rest. The shift must come before the scissor, which NanoVG places under the current
    // transform, or the clip would stay behind.
    if (dragging) nvgTranslate(vg, f32(drag.x()), f32(drag.y()));
    nvg_scissor(vg, afBox);
    if (hovering || dragging) {
        static const char k_label[] = "AF AREA";
        nvgFontFaceId(vg, gpu->font_sans);
        nvgFontSize(vg, 12.0f);
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        f32 b[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        // The measured height sizes the dark strip: a text 15 high plus 4 above and 4 below gives
        // 23. The wide break width keeps the label on one line.
        nvgTextBoxBounds(vg, 0.0f, 0.0f, 1000.0f, k_label, nullptr, b);
        nvgBeginPath(vg);
        nvgRect(vg, afBox.left(), afBox.top(), afBox.width(), (b[3] - b[1]) + 8.0f);
        nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
        nvgFill(vg);
        nvgFillColor(vg, nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f));
        nvgTextBox(vg, afBox.left() + 4.0f, afBox.top() + 4.0f, 1000.0f, k_label, nullptr);
    }
    nvgBeginPath(vg);
    nvg_rect(vg, afBox);
    nvgStrokeColor(vg, hovering || dragging ? nvgRGBAf(1.0f, 0.0f, 0.0f, 1.0f)
                                            : nvgRGBAf(0.0f, 1.0f, 1.0f, 1.0f));
    // The scissor is the box itself, so the outer half of the line is cut off and about 1.5 of the
    // 3 shows inside the edge.
    nvgStrokeWidth(vg, 3.0f);
    nvgStroke(vg);
    nvgRestore(vg);

    // Dropping the autofocus area moves the camera's focus or zoom position by the drag.
    if (uistate->released(UIBUTTON_Left) && afBox.containsPoint(Vec2(f32(press.x()), f32(press.y()))) &&
        (std::fabs(f32(drag.x())) >= LIVEVIEW_DragThreshold ||
         std::fabs(f32(drag.y())) >= LIVEVIEW_DragThreshold)) {
        // The drag is a distance in the view and is converted to sensor units before it is cut to
        // whole numbers.
        const Vec2 moved = Vec2(f32(drag.x()), f32(drag.y())).transformed(sensorRect, display, orientation);
        m_actions->cameraLiveviewPosition(int(moved.x()), int(moved.y()));
    }

    // A double click moves the area there and focuses.
    if (liveviewOn && uistate->m_doubleClicked[UIBUTTON_Left]) {
        const QPointF clicked = uistate->m_doubleClickPos[UIBUTTON_Left];
        const Vec2 point(f32(clicked.x()), f32(clicked.y()));
        // Clicks on the canvas beside the picture are ignored.
        if (display.containsPoint(point)) {
            // An empty box leaves nothing to move, yet the autofocus below still runs.
            if (afBox.width() != 0.0f && afBox.height() != 0.0f) {
                Vec2 moved;
                if (!zoomOn) {
                    // Without zoom the view stands for the whole sensor, so the offset is taken in
                    // the view and converted afterwards.
                    moved = afBox.centreOffset(point, display).transformed(sensorRect, display, orientation);
                } else {
                    // With zoom the view stands for the region alone. The click's distance from
                    // the view's centre is converted by the region's scale and added to the
                    // region's centre: an offset of (50, 0) around a centre of (3000, 2000) gives
                    // the target (3050, 2000).
                    const Rect2& region = camera.liveview_af_region;
                    const Vec2 centre = rect_centre(display);
                    const Vec2 offset = Vec2(point.x() - centre.x(), point.y() - centre.y())
                                            .transformed(region, display, orientation);
                    const Vec2 regionCentre = rect_centre(region);
                    const Vec2 target(offset.x() + regionCentre.x(), offset.y() + regionCentre.y());
                    moved = region.centreOffset(target, sensorRect);
                }
                // The cast cuts towards zero, so a move of 0.8 on both axes becomes 0 and no
                // command is sent.
                const int dx = int(moved.x());
                const int dy = int(moved.y());
                if (dx != 0 || dy != 0) m_actions->cameraLiveviewPosition(dx, dy);
            }
            if (camera.autofocus_is_supported) {
                // Called after the move, so that the focus request follows the new position.
                m_actions->cameraAutofocus();
                m_focusTime = frameTime;
            }
        }
    }

    if (settings.showIndicator)
        gpunanovg_draw_label(vg, *gpu, *uistate, metadata.name,
                             liveview_indicator_state(camera.video_is_enabled, frameShown, liveviewOn), 14.0f,
                             14.0f);

    // Zero stands for no focus caption, which is why the timeout resets the time to it.
    const bool focusPending = m_focusTime != 0;
    // The ticks are unsigned. Without the first comparison, a frame time behind the focus time
    // would wrap to a huge difference and end the caption at once.
    if (focusPending && frameTime > m_focusTime &&
        time_from_ticks(frameTime - m_focusTime, TimeUnit::Milliseconds) > LIVEVIEW_FocusShowMs)
        m_focusTime = 0;
    caption_box_draw(vg, *gpu,
                     liveview_status_text(focusPending, camera.video_is_enabled, camera.video_elapsed_ms),
                     CAPTION_TopRight, canvasRect.width(), canvasRect.height());
}

} // namespace qm
