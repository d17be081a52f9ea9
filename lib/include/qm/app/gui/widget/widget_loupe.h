#pragma once
// qm::LoupeWidget: the magnifier panel. Shows one photo of the catalogue at full resolution (its
// level 0) between 20 % and 400 %, pans with a left drag, zooms with the slider, the two buttons,
// the wheel, a right drag or the middle button (back to 100 %), and reports the region of the photo
// it shows so that the preview can outline and drag it.
// - Two exist in the main window, loupe 0 and loupe 1; each reads and writes its own element of the
//   options' "loupe" array ("showPhotoName", "showInfo", "centerX", "centerY", "zoom") in memory
//   only: nothing here applies or saves the options.
// - The panel draws through its own canvas as its content producer; GUI thread only.

#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/image/geometry.h"
#include "qm/schema/recordid.h"

#include <QString>
#include <QWidget>

namespace Ui {
class LoupeWidget;
}

class QCheckBox;

namespace qm {

class PhotoRecord;
struct gpuphoto_t;

// The zoom limits of the loupe, in percent.
constexpr s32 LOUPE_MinZoom = 20;
constexpr s32 LOUPE_MaxZoom = 400;

// The zoom one step up from v: the next multiple of 25 above v from 100 on, else the next multiple
// of 10 above v; held at 400.
s32 loupe_zoom_increment(s32 value);
// The zoom one step down from v: up to 100 the previous multiple of 10 below v, above 100 the
// previous multiple of 25 below v; held at 20.
s32 loupe_zoom_decrement(s32 value);
// The zoom of one frame from the slider's value and the frame's input: 100 when the middle button
// went down, scaled by the right-button drag (1 + 0.01 × dy) and by the wheel (1 − 0.1 × steps),
// each step truncated to a whole percent, then clamped to 20 ... 400. Single precision.
s32 loupe_frame_zoom(s32 slider, bool middlePressed, bool rightHeld, f32 deltaY, f32 wheelSteps);
// The name shown in the name box: the photo's name, or its computed name when the name is empty.
QString loupe_photo_name(const PhotoRecord& photo);
// The format name of the info box: "JPEG", "PNG", "RAW", "TIFF" or empty.
const char* loupe_format_name(ImageFormat format);
// "Zoom: %d%%\nPosition: %d, %d\n%d x %d %s" with the zoom, the focus point in displayed pixels
// (integer parts of u × width, v × height), the displayed size and the format name.
QString loupe_info_text(s32 zoom, f32 u, f32 v, f32 width, f32 height, ImageFormat format);

class LoupeWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qm::NanoVGWidget::ContentProducer)
public:
    // Builds the form and the canvas, connects to the GUI application and fills the controls from
    // the options element of the index (0 or 1; another index is reported and uses 0).
    explicit LoupeWidget(s32 loupeIndex, QWidget* parent = nullptr);
    ~LoupeWidget() override;

    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override;

    s32 loupeIndex() const { return m_loupeIndex; }
    PhotoId photoId() const { return m_photoId; }
    NanoVGWidget* canvas() const { return m_canvas; }
    // The region of the displayed photo's unit square shown in the last frame (all 0 before one).
    const Rect2& region() const { return m_region; }
    // The focus point (u, v) in the displayed photo's unit square.
    Vec2 focusPoint() const { return Vec2(m_focusU, m_focusV); }
    // Moves the focus point (the preview's drag of the loupe's rectangle); the next frame clamps it,
    // recomputes the region and stores it. Asks for that frame.
    void setFocusPoint(const Vec2& focus);
    // Whether the application's tick currently drives repaints.
    bool isTickConnected() const { return m_tickConnected; }

signals:
    void regionChanged();

public slots:
    void viewPhoto(qm::PhotoId photoId);
    void handleIncr();
    void handleDecr();
    void handleSlider();
    void handleOptionsUpdated();
    void handleCameraMetadataUpdated(qm::CameraMetadataId metadataId);
    void handlePhotoUpdated(qm::PhotoId photoId);
    void handlePhotoDeleted(qm::PhotoId photoId);
    void handlePhotoLoaded(qm::gpuphoto_t* gp);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTickConnection();
    void setZoomLabel(s32 zoom);

    Ui::LoupeWidget* ui = nullptr;
    NanoVGWidget* m_canvas = nullptr;
    s32 m_loupeIndex = 0;
    PhotoId m_photoId;
    f32 m_focusU = 0.5f;
    f32 m_focusV = 0.5f;
    Rect2 m_region;
    QCheckBox* m_checkShowPhotoName = nullptr;
    QCheckBox* m_checkShowInfo = nullptr;
    bool m_tickConnected = false;
    QMetaObject::Connection m_tickConnection;
};

} // namespace qm
