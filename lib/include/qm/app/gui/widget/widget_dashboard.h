#pragma once
// qm::DashboardWidget: the dock panel that shows the cameras of the rig at a glance: one tile per
// camera in a near-square grid that fills the panel, under a header line that counts the ready
// cameras and shows the progress of photo transfers. A button row (options, info, highlights, live
// view options, filters) and a filter bar (group, node, status, sort field and direction) sit above
// the canvas; the panel is its canvas's content producer.
// - Every option it uses lives in the "dashboard" object of the options and is written in memory;
//   each write is followed by the application's optionsChanged.
// - The tiles are the rows of the panel's own camera filter proxy, in its order. A right click on a
//   tile selects that camera in the panel's own qm::Actions, never in the application's.
// - It redraws on data and option signals, and on every application tick only while it is visible
//   and live view or warning highlights are on (the connection is made by the first frame drawn
//   while visible and dropped by a hide or by both options going off).
// - Frames keep what they read between frames: each row's status and batch as the filter model
//   shows them (read again after any change of the model's rows), and each drawn camera's catalogue
//   rows (read again after a row signal of that camera, its photos or the metadata). A frame of small
//   tiles copies the picture of its header and tiles from an offscreen image while they would be
//   drawn the same (dashboardlayer_t), and draws only the hovered tile's outline and enlarged copy.
// - The frame layout, the header text and the enlarged tile are pure functions below; a canvas too
//   small for a tile (no room under the header, no width, a tile without a positive size) draws the
//   header alone.
// GUI thread only.

#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/model/model_filteredcamera.h"
#include "qm/app/gui/widget/widget_dashboardoptions.h"
#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/image/colour.h"
#include "qm/image/geometry.h"
#include "qm/schema/recordid.h"
#include "qm/schema/records.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

namespace Ui {
class DashboardWidget;
}

class QMenu;
class QOpenGLContext;
class QOpenGLTextureBlitter;

namespace qm {

class CameraMenu;
class Db;
class OncePerTick;
class SchemaContext;
struct DashboardOptions;
struct gpuphoto_t;

// The catalogue rows a camera's tile shows, kept between frames: the camera, its newest photo (id 0
// when it has none) and its metadata.
struct dashboardcamerarows_t {
    CameraRecord camera;
    s64 lastPhoto = 0;
    PhotoRecord photo;
    CameraMetadataRecord metadata;
};

// ---- the frame layout ----

// The height of the header band above the tiles.
constexpr f32 DASHBOARD_HeaderHeight = 36.0f;
// A tile narrower or lower than this is drawn as a plain status square.
constexpr f32 DASHBOARD_SmallTile = 28.0f;

struct dashboardlayout_t {
    s32 count = 0;         // tiles (rows of the filter model)
    s32 cols = 1;          // smallest c with c × c >= max(count, 1)
    s32 rows = 1;          // (count + cols - 1) / cols, at least 1
    f32 width = 0.0f;      // canvas width W
    f32 height = 0.0f;     // canvas height H
    f32 bodyHeight = 0.0f; // H - 36
    f32 gap = 10.0f;       // m
    f32 cellWidth = 0.0f;  // (W - m) / cols
    f32 cellHeight = 0.0f; // (H' - m) / rows
    bool hasTiles = false; // W > 0, H' > 0 and a tile has a positive, finite size
};

// The layout of one frame of `count` tiles on a width × height canvas.
dashboardlayout_t dashboard_layout(f32 width, f32 height, s32 count);
// Tile i (column i mod cols, row i div cols).
Rect2 dashboard_tile(const dashboardlayout_t& layout, s32 index);
bool dashboard_is_small_tile(const Rect2& tile);
// The enlarged copy of a hovered small tile: 4:3 at a scale of 200 / min(W, H') (0.35 to 0.6), to
// the right of the tile, else to its left; at the tile's top, else moved up to end m above the
// canvas bottom.
Rect2 dashboard_enlarged_tile(const dashboardlayout_t& layout, const Rect2& hovered);
// The header box (left m, top m, right W - m, bottom 36); empty when it has no positive size.
Rect2 dashboard_header_box(const dashboardlayout_t& layout);

// ---- the header ----

// Ready and Busy count as ready (Error does not).
bool dashboard_is_ready(CameraStatus status);
// "%d cameras ready" when every camera is ready, else "%d of %d cameras ready" ("camera" for one).
QString dashboard_header_text(s32 ready, s32 count);
// "%d transfers (%d%%)".
QString dashboard_transfer_text(u32 transfers, u32 percent);

// ---- the information box of a tile ----

struct dashboardtileinfo_t {
    CameraStatus status = CAMERASTATUS_Absent; // of the camera record
    QString statusText;                        // column 0
    QString name;                              // column 1
    QString batch;                             // column 9
    QString aperture;                          // column 11
    QString shutterSpeed;                      // column 12
    QString iso;                               // column 13
    s32 batchNum = 0;                          // the option batchNum
    bool pictureDrawn = false;                 // the tile shows something
    QString photoName;                         // of the camera's last photo
};

struct dashboardinfoline_t {
    QString text;
    bool mismatch = false; // the batch line of a camera whose batch differs from batchNum
};

// The lines under the status badge, in order: the name; for Ready, Busy and Error the batch line
// and the exposure lines (shutter speed and aperture, then the ISO; "-" for an empty value); the
// photo name when a picture was drawn and it has one. None at all without a name (no box).
std::vector<dashboardinfoline_t> dashboard_info_lines(const dashboardtileinfo_t& info);

// The live view label of a tile and its status dot (0 red, 1 yellow, 2 green): "LIVEVIEW" in state
// 0 while the camera records video, "LIVEVIEW: REVIEW <seconds left>" in state 1 while the newest
// photo is under review, else "LIVEVIEW" in state 2.
QString dashboard_liveview_label(bool videoEnabled, bool review, s32 reviewTime, s64 elapsed, s32& state);

// The status colour of tiles and badges; Lost and Disconnected take the pulse as alpha when
// warnings are highlighted.
colour_t dashboard_status_colour(CameraStatus status, bool highlight, f32 pulse);

// What a frame of small tiles draws: the canvas, the header, each tile's fill and batch warning, and
// the hovered tile with its enlarged copy (without live view), as the values the drawing takes or
// counts of the changes of what it reads. Two frames with equal layers draw the same pixels, so the
// panel keeps the layer's picture in an offscreen image and copies it while they stay equal (a row,
// the pulse of a blinking tile, an option, the size, the header, the hover or the photo's texture
// changing makes it draw the layer again).
struct dashboardlayer_t {
    s32 pixelWidth = 0; // the canvas in device pixels
    s32 pixelHeight = 0;
    f32 width = 0.0f; // the canvas in its own units
    f32 height = 0.0f;
    f32 ratio = 1.0f;    // device pixels per unit
    colour_t background; // what the canvas was cleared to
    s32 font = -1;       // the text face
    colour_t headerColour;
    QString headerText;
    u32 transfers = 0; // transfers active; no bar when 0
    u32 transferPercent = 0;
    std::vector<colour_t> tileColours; // per row; the fill of a small tile
    std::vector<u8> tileFlags;         // per row: DASHBOARD_TileFilled, DASHBOARD_TileWarning
    colour_t warningColour;            // the warned tiles' colour; zero when no tile is warned
    // The hovered tile with its enlarged copy when the image holds them (row -1: none there).
    s32 hoverRow = -1;
    s64 hoverCamera = 0;
    u64 rowsRead = 0;     // the panel's count of catalogue row reads
    u64 modelChanges = 0; // the panel's count of changes of the model's rows
    f32 hoverPulse = 1.0f;
    s32 batchNum = 0;
    QString batchLabel;  // the information box's word for the batch in the current language
    u8 photoOptions = 0; // show photos, apply photo rotation, apply camera rotation
    const void* photoTexture = nullptr;
    s32 photoImage = 0; // of that texture; 0 when not loaded
    u32 photoWidth = 0;
    u32 photoHeight = 0;
};
constexpr u8 DASHBOARD_TileFilled = 1;
constexpr u8 DASHBOARD_TileWarning = 2;
bool operator==(const dashboardlayer_t& a, const dashboardlayer_t& b);

// The six statuses of the status filter, in menu order.
constexpr u32 DASHBOARD_StatusCount = 6;
extern const CameraStatus DASHBOARD_Statuses[DASHBOARD_StatusCount];

class DashboardWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qm::NanoVGWidget::ContentProducer)
public:
    // Needs the GUI application (asserted) with its camera model made.
    explicit DashboardWidget(QWidget* parent = nullptr);
    ~DashboardWidget() override;

    // One frame: header, tiles and the enlarged copy of a hovered small tile; a right click on a
    // tile selects its camera in the panel's own Actions and opens the camera menu.
    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override;

    NanoVGWidget* canvas() { return &m_canvas; }
    FilteredCameraModel* filterModel() { return &m_filterModel; }
    Actions* actions() { return &m_actions; }
    DashboardOptionsWidget* optionsWidget() { return &m_optionsWidget; }
    DashboardLVOptionsWidget* liveviewOptionsWidget() { return &m_liveviewOptionsWidget; }
    QMenu* statusMenu() const { return m_statusMenu; }
    // The rows of the filter model whose status is Ready or Busy.
    s32 readyCount() const;
    // Whether the application's tick drives the canvas's frames now.
    bool tickConnected() const { return m_tickConnected; }
    // The tick count at which the camera's newest photo was saved; 0 when none was.
    u64 photoSavedTicks(CameraId cameraId) const { return m_photoSavedTicks.value(cameraId.value, 0); }
    // The catalogue rows of the camera as the next frame draws them (read now if not kept).
    const dashboardcamerarows_t& cameraRows(CameraId cameraId);
    // How many times the layer under the hover of small tiles was drawn into its offscreen image
    // (frames that copied the kept picture do not count).
    u64 layerDraws() const { return m_layerDraws; }
    // Whether frames of small tiles may keep their layer's picture (on by default; off, every frame
    // draws it directly, as where no offscreen image can be had).
    void setLayerKept(bool kept);

public slots:
    void handlePhotoSaved(qm::PhotoId photoId);
    void handlePhotoLoaded(qm::gpuphoto_t* photo);
    void handleCameraInserted(qm::CameraId cameraId);
    void handleCameraDeleted(qm::CameraId cameraId);
    void handleCameraUpdated(qm::CameraId cameraId);
    void handlePhotoRowChanged(qm::PhotoId photoId);
    // Drops every kept catalogue row (a change whose camera is not known).
    void forgetCameraRows();
    void handleHighlightWarningsToggled();
    void handleInfoToggled();
    void handleGroupChanged();
    void handleNodeChanged();
    void handleShowFiltersToggled();
    void populateGroupCombo();
    void populateNodeCombo();
    void handleSortChanged();
    void handleFilterStatusChanged();
    void hideFilters();
    // Connects the application's tick to the canvas's frame request while the panel is visible,
    // shows at least one camera and live view or highlights are on; disconnects it otherwise.
    void updateTickConnection();

protected:
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // The filters button shows its text when the tool row has room for all of it, else its icon
    // alone (the text stays in its tool tip): its text is never shown cut.
    void fitFilterButton();
    // The camera context menu for that camera alone, at the point on the screen.
    void popupForCamera(CameraId cameraId, const QPointF& screenPos);
    void drawCamera(gpu_t* gpu, gpuview_t* view, UIState* uistate, const DashboardOptions& options,
                    CameraId cameraId, s32 row, const Rect2& tile, bool enlarged);
    void fillFilterCombo(bool group);
    // Draws the layer into the running frame.
    void drawLayer(NVGcontext* vg, const gpu_t& gpu, const dashboardlayer_t& layer,
                   const dashboardlayout_t& layout);
    // Copies the kept picture of the layer into the canvas, drawing it first into the offscreen
    // image when it differs from the kept one (with what drawOver draws over it). False when no offscreen
    // image can be had here (the caller draws the layer directly).
    bool copyKeptLayer(NVGcontext* vg, const gpu_t& gpu, const dashboardlayer_t& layer,
                       const dashboardlayout_t& layout, f32 pulse, const std::function<void()>& drawOver);
    // Deletes the offscreen image (its context current, or made current).
    void releaseKeptLayer();
    // Reads each filter model row's camera, status and batch again when the model changed.
    void refreshRowState();

    Ui::DashboardWidget* m_ui = nullptr;
    NanoVGWidget m_canvas;
    DashboardOptionsWidget m_optionsWidget;
    DashboardLVOptionsWidget m_liveviewOptionsWidget;
    FilteredCameraModel m_filterModel;
    // One refill of each filter list for all the camera and node rows of a tick.
    OncePerTick* m_groupRefill = nullptr;
    OncePerTick* m_nodeRefill = nullptr;
    Actions m_actions;
    // The camera context menu over m_actions, a child of the panel.
    CameraMenu* m_cameraMenu = nullptr;
    QMenu* m_statusMenu = nullptr;
    QHash<s64, u64> m_photoSavedTicks;
    QHash<s64, dashboardcamerarows_t> m_cameraRows;
    // Per filter model row: camera, status and batch number of the Batch cell.
    std::vector<CameraId> m_rowCameras;
    std::vector<CameraStatus> m_rowStatuses;
    std::vector<s32> m_rowBatches;
    bool m_rowStateValid = false;
    bool m_tickConnected = false;
    // The layer's offscreen image: framebuffer, colour and depth-stencil buffers of the context.
    bool m_layerAllowed = true;
    bool m_layerValid = false;
    dashboardlayer_t m_layer;
    QOpenGLContext* m_layerContext = nullptr;
    QMetaObject::Connection m_layerContextConnection;
    u32 m_layerFramebuffer = 0;
    u32 m_layerTexture = 0;
    u32 m_layerStencil = 0;
    std::unique_ptr<QOpenGLTextureBlitter> m_layerBlitter;
    u64 m_layerDraws = 0;
    u64 m_rowsRead = 0;
    u64 m_modelChanges = 0;
};

} // namespace qm
