#pragma once
// qm::LiveviewWidget: the live view panel. Draws the newest live-view frame of one camera on its
// canvas with the camera's autofocus area, an optional overlay image, grid and statistics box, a
// label with the camera's name and status, and a status text while focusing or recording video;
// the canvas is also an input surface (wheel focus, dragging the autofocus area, double-click to
// move the focus area and autofocus). The toolbar switches the camera's live view and its zoom and
// steps the focus in three sizes each way.
// - The camera is the one the panel's options drop-down chooses (qm::LiveviewOptionsWidget); every
//   command goes through the panel's own qm::Actions, whose selection holds exactly that camera, so
//   two panels on two cameras never command each other's camera.
// - The panel never schedules frames by itself: frames come from its options, the shown camera's
//   row changes, the overlay's loading, the application's option changes and input on the canvas.
// - GUI thread only; the render reads the catalogue through the GUI thread's schema context.

#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/core/base.h"
#include "qm/core/string.h"
#include "qm/image/geometry.h"
#include "qm/schema/recordid.h"

#include <QString>
#include <QWidget>

namespace Ui {
class LiveviewWidget;
}

namespace qm {

class Actions;
class LiveviewOptionsWidget;
struct gpuphoto_t;

// The state of the indicator's status dot: 0 while recording video, 2 with a frame shown, 1 with
// live view on and no frame, 3 with live view off.
s32 liveview_indicator_state(bool videoEnabled, bool frameShown, bool liveviewEnabled);
// "%s\n%d x %d JPEG\n%d fps\n" with "ZOOM REGION" or "FULL SENSOR", the frame's pixel size and the
// frame rate.
QString liveview_statistics_text(bool zoomEnabled, u32 width, u32 height, s32 fps);
// The text of the top right box: "FOCUS" while a focus command is pending, else the elapsed video
// time while recording ("%02d:%02d:%02d", with days in front from one day on), else empty.
QString liveview_status_text(bool focusPending, bool videoEnabled, s64 videoElapsedMs);
// How long "FOCUS" stays after a focus command, in milliseconds (the first frame after it clears it).
constexpr s64 LIVEVIEW_FocusShowMs = 250;
// The drag distance, in pixels on either axis, from which a drag of the autofocus area counts.
constexpr f32 LIVEVIEW_DragThreshold = 3.0f;

class LiveviewWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qm::NanoVGWidget::ContentProducer)
public:
    // The panel of the index 0 to 3; it shows no camera until its options are first announced.
    explicit LiveviewWidget(s32 panelIndex, QWidget* parent = nullptr);
    ~LiveviewWidget() override;

    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override;

    NanoVGWidget* canvas() const { return m_canvas; }
    LiveviewOptionsWidget* optionsWidget() const { return m_optionsWidget; }
    // The camera the panel shows (its own selection).
    CameraId cameraId() const;
    // The overlay image's photo object, null while none was asked for.
    gpuphoto_t* overlayPhoto() const { return m_overlayPhoto; }

public slots:
    void handleOptionsUpdated();
    void handleCameraUpdated(qm::CameraId cameraId);
    void handlePhotoLoaded(qm::gpuphoto_t* photo);

private:
    void updateControls();

    Ui::LiveviewWidget* ui = nullptr;
    NanoVGWidget* m_canvas = nullptr;
    LiveviewOptionsWidget* m_optionsWidget = nullptr;
    Actions* m_actions = nullptr;
    u64 m_focusTime = 0;
    String m_overlayPath;
    gpuphoto_t* m_overlayPhoto = nullptr;
};

} // namespace qm
