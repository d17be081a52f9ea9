#pragma once
// qm::PreviewWidget: the "Preview" panel. A large canvas shows one photo of the catalogue at the
// best loaded texture level with, on demand, the live view of the camera that took it laid over it,
// the barcode found in it, the rectangles of the two loupe panels (dragged to move the loupes), a
// grid, the histogram and an information box with a clickable five-star rating; a toolbar above
// switches the overlays, opens the two option drop-downs and scans the shown photo for a barcode.
// - A photo viewed anywhere in the program, or saved while "autoViewPhoto" is on and no menu is open,
//   comes here through viewPhoto, which passes it on to the main window's filmstrip and both loupes
//   and makes it the selected photo: the viewed and the selected photo are one.
// - Every interaction on the canvas is read from its input state while a frame is drawn; commands go
//   through the panel's own qm::Actions, whose camera and photo selections are the panel's own.
// - GUI thread only; the frame reads the catalogue through the GUI thread's schema context.

#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/core/base.h"
#include "qm/image/geometry.h"
#include "qm/schema/recordid.h"

#include <QPointF>
#include <QString>
#include <QWidget>

#include <memory>

namespace Ui {
class PreviewWidget;
}

namespace qm {

class Actions;
class OncePerTick;
class CameraModelRecord;
class PhotoMenu;
class PhotoRecord;
class PreviewLVOptionsWidget;
class PreviewOptionsWidget;
struct PreviewRows;
class SchemaContext;
struct gpuphoto_t;

// ---- the frame's geometry and texts ----

// The canvas rect shrunk by 5 pixels on every side: where the photo and the grid go.
Rect2 preview_content_rect(f32 width, f32 height);
// A rectangle normalised on the displayed photo (0 to 1) placed on the display rect.
Rect2 preview_unit_to_display(const Rect2& unit, const Rect2& display);
// The rectangle drawn around a barcode location (normalised on the stored image, before any turn):
// the location grown by 0.02 on every side, clamped to the photo, placed on the display rect with the
// orientation the photo is drawn with. False for a location of zero width or height.
bool preview_barcode_rect(const Rect2& location, const Rect2& display, Orientation orientation, Rect2& out);
// The dragged loupe's focus point after one frame's pointer movement over the display rect.
Vec2 preview_drag_centre(const Vec2& centre, const QPointF& delta, const Rect2& display);
// Where the live view goes over a photo: the display rect's width and left edge, the height that the
// frame's aspect ratio gives, centred vertically on the display rect.
Rect2 preview_liveview_rect(const Rect2& display, f32 aspect);
// The four lines of the information box: the photo's name (its computed name when empty); make and
// model ("%s %s") only with a model, else empty; size and format; exposure.
QString preview_info_text(const PhotoRecord& photo, const CameraModelRecord& model);
// The hit and drawing rectangle of star k (1 to 5) of the rating row, in canvas coordinates.
Rect2 preview_star_rect(s32 k, f32 step, f32 textBottom, f32 starHeight);
// The rating a click on star `hover` gives a photo rated `rating`: the star, or 0 on the current one.
s32 preview_click_rating(s32 hover, s32 rating);
// The live view label's text and status dot: "LIVEVIEW" with 2; while recording video status 0;
// during the review period "LIVEVIEW: REVIEW %d" (the seconds left) with 1.
struct previewstatus_t {
    QString text;
    s32 status = 2;
};
previewstatus_t preview_liveview_status(bool videoEnabled, s64 elapsedSeconds, s32 reviewTime);

class PreviewWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qm::NanoVGWidget::ContentProducer)
public:
    explicit PreviewWidget(QWidget* parent = nullptr);
    ~PreviewWidget() override;

    // Shows the photo (an id of 0 or below shows none), passes it on to the main window's filmstrip
    // and loupes, makes it the selected photo (the Photos table's row, the application's photo
    // selection, unless that already holds it), starts a new review period and asks for a frame.
    void viewPhoto(PhotoId photoId);

    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override;

    PhotoId photoId() const { return m_photoId; }
    NanoVGWidget* canvas() const { return m_canvas; }
    PreviewOptionsWidget* optionsWidget() const { return m_optionsWidget; }
    PreviewLVOptionsWidget* liveviewOptionsWidget() const { return m_liveviewOptionsWidget; }
    // The panel's own commands and selections.
    Actions* actions() const { return m_actions; }
    // Whether the application's tick currently drives repaints (the highlight's pulse).
    bool isPulseConnected() const { return m_pulseConnected; }
    // The loupe being dragged: 1 or 2, -1 for none.
    s32 dragLoupe() const { return m_dragLoupe; }

public slots:
    void populateOptions();
    void handleOptionsUpdated();
    void handleCameraUpdated(qm::CameraId cameraId);
    void handleCameraMetadataUpdated(qm::CameraMetadataId metadataId);
    // With automatic viewing on and no menu open, the photo is shown when the tick ends: of the
    // photos saved in one tick (a shot of every camera) only the last, once.
    void handlePhotoSaved(qm::PhotoId photoId);
    void handlePhotoUpdated(qm::PhotoId photoId);
    void handlePhotoDeleted(qm::PhotoId photoId);
    void handlePhotoLoaded(qm::gpuphoto_t* photo);
    void scanBarcode();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void updatePulseConnection();
    // The shown photo's rows (photo, camera, camera model, camera metadata), read again only when
    // another photo is shown or something was written to the catalogue since the last frame.
    const PreviewRows& shownRows(const SchemaContext& schema);

    Ui::PreviewWidget* ui = nullptr;
    NanoVGWidget* m_canvas = nullptr;
    PreviewOptionsWidget* m_optionsWidget = nullptr;
    PreviewLVOptionsWidget* m_liveviewOptionsWidget = nullptr;
    PhotoId m_photoId;
    // The last photo saved in this tick, viewed when it ends (an invalid id: none).
    PhotoId m_savedPhotoId;
    OncePerTick* m_viewSaved = nullptr;
    Actions* m_actions = nullptr;
    // The photo context menu over m_actions, a child of the panel.
    PhotoMenu* m_photoMenu = nullptr;
    bool m_pulseConnected = false;
    QMetaObject::Connection m_pulseConnection;
    u64 m_reviewTimestamp = 0;
    s32 m_dragLoupe = -1;
    Vec2 m_dragCentre;
    std::unique_ptr<PreviewRows> m_rows;
};

} // namespace qm
