/*
 * Makes a camera look as if it were streaming live view, using a photo on disk as the frame. The
 * feed writes the live-view columns of the view's camera row, ticks two options in the first live
 * view panel, and hands the sample to the grid as the newest frame, cut to the autofocus region
 * when the view is zoomed. The row belongs to the view's camera id but the frame goes to the
 * active camera, so the matching camera must be selected before the feed runs. Passing false to
 * the row setter afterwards zeroes those columns again.
 */
#include "qm/app/screenshot/screenshot_liveview.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/widget/widget_liveview.h"
#include "qm/core/buffer.h"
#include "qm/core/filedata.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridliveview.h"
#include "qm/image/image.h"
#include "qm/image/pixels.h"
#include "qm/schema/schema_context.h"

#include <QCheckBox>
#include <QCoreApplication>

#include <cstring>

namespace qm {

// In both presets the autofocus region is a quarter of the sensor in each direction: here 3924 -
// 2424 = 1500 of 6000 and 2440 - 1440 = 1000 of 4000.
const screenshotliveview_t screenshot_liveview_normal = {106, 6000, 4000, false, 2424, 1440, 3924, 2440};
const screenshotliveview_t screenshot_liveview_zoom = {104, 8256, 5504, true, 3335, 1981, 5399, 3357};

namespace {

// Has to equal the dock's title exactly, because the dock is looked up by it.
constexpr const char* kLiveviewDock = "Live View 1";
constexpr s32 kDemoFrameRate = 15;

// Checks the named check box among the panel's descendants, when there is one.
void check_box(QWidget* panel, const char* name) {
    if (auto* box = panel->findChild<QCheckBox*>(QString::fromLatin1(name))) box->setChecked(true);
}

// Step 2 of the feed: the first live view panel shows the active camera with its statistics.
void check_panel_options(MainWindow* window) {
    if (!window) return;
    DockWidget* dock = window->dock(QString::fromLatin1(kLiveviewDock));
    if (!dock) return;
    // The cast gives null when the dock holds another kind of widget, and the options are then
    // left alone.
    auto* panel = qobject_cast<LiveviewWidget*>(dock->widget());
    if (!panel) return;
    check_box(panel, "check_useActiveCamera");
    check_box(panel, "check_showStatistics");
}

// The decoded sample cut to the view's autofocus region and encoded as JPEG into out. False (and
// nothing in out) when the sample does not decode, the region is empty or the encoding fails.
bool encode_zoom_frame(const screenshotliveview_t& view, const buffer_t& sample, buffer_t& out) {
    // All three objects are initialised before the first possible break, so the one cleanup block
    // after the loop can release them whichever step failed.
    image_t source;
    image_init(source);
    image_t cut;
    image_init(cut);
    pixels_t pixels;
    pixels_init(pixels);
    bool encoded = false;
    do {
        if (!image_load(source, sample)) break;
        const pixels_t& from = image_pixels(source);
        const pixelinfo_t& info = pixels_info(from);
        const u32 bpp = pixelformat_bytes_per_pixel(info.format);
        const u8* src = pixels_region_ptr(from);
        u32 x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        if (!src || bpp == 0 || !screenshot_liveview_crop(view, info.width, info.height, x1, y1, x2, y2))
            break;
        // The copy below does no bounds checks of its own. A region that rounds down to zero width
        // on a tiny sample, or that reaches past the sample's edge, has to stop here.
        if (x2 <= x1 || y2 <= y1 || x2 > info.width || y2 > info.height) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App,
                       "screenshot live view: region (%u, %u, %u, %u) lies outside the %u x %u sample", x1,
                       y1, x2, y2, info.width, info.height);
            break;
        }
        if (!pixels_alloc(pixels, x2 - x1, y2 - y1, info.format, info.orientation)) break;
        u64 stride = 0;
        u8* dst = nullptr;
        if (!pixels_lock(pixels, nullptr, &stride, &dst)) break;
        const u64 srcStride = pixels_stride(from);
        const u64 rowBytes = u64(x2 - x1) * bpp;
        // Copies row by row because the two pictures can have different strides; only the source
        // offset includes the region's left and top edges.
        for (u32 r = 0; r < y2 - y1; ++r)
            std::memcpy(dst + u64(r) * stride, src + u64(y1 + r) * srcStride + u64(x1) * bpp, rowBytes);
        pixels_unlock(pixels);
        if (!image_set(cut, IMAGEFORMAT_JPEG, pixels)) break;
        encoded = image_encode(cut, out);
        if (!encoded)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App,
                       "screenshot live view: failed to encode the %u x %u frame", x2 - x1, y2 - y1);
    } while (false);
    pixels_term(pixels);
    image_term(cut);
    image_term(source);
    return encoded;
}

// Steps 4 and 5 of the feed: the sample (or its cut) becomes the camera's newest live-view frame.
void hand_frame(const screenshotliveview_t& view, CameraId camera, const char* samplePath) {
    buffer_t sample;
    buffer_init(sample);
    if (!file_load_buffer(samplePath, sample, nullptr)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "screenshot live view: cannot read the sample frame %s",
                   samplePath);
        buffer_term(sample);
        return;
    }
    grid_t& grid = AppContext().grid();
    // A new change stamp: the grid takes one frame per camera between two stamps.
    grid_bump_version(grid);
    // Without zoom the file's bytes go to the grid as they are; only the zoomed path decodes and
    // re-encodes.
    if (!view.zoom) {
        grid_set_liveview_frame(grid, camera, sample);
    } else {
        buffer_t frame;
        buffer_init(frame);
        // When the cut fails, no frame is handed over, although the change stamp has already moved
        // on.
        if (encode_zoom_frame(view, sample, frame)) grid_set_liveview_frame(grid, camera, frame);
        buffer_term(frame);
    }
    buffer_term(sample);
}

} // namespace

const char* screenshot_liveview_sample_path() {
    return QM_SOURCE_ROOT "/data/photos/TWP_005.NEF";
}

// Scales the autofocus region from sensor units to a picture of width x height, rounding down. The
// zoom preset on a 6000 x 4000 picture gives x from 6000 * 3335 / 8256 = 2423 to 3923 and y from
// 1439 to 2439, a 1500 x 1000 cut. The products are formed in 64 bits so that large pictures do
// not overflow. Returns false, leaving the outputs untouched, when a sensor side is not positive;
// it does not check that the region lies inside the picture.
bool screenshot_liveview_crop(const screenshotliveview_t& view, u32 width, u32 height, u32& x1, u32& y1,
                              u32& x2, u32& y2) {
    if (view.sensorWidth <= 0 || view.sensorHeight <= 0) return false;
    x1 = u32(s64(width) * view.afLeft / view.sensorWidth);
    y1 = u32(s64(height) * view.afTop / view.sensorHeight);
    x2 = u32(s64(width) * view.afRight / view.sensorWidth);
    y2 = u32(s64(height) * view.afBottom / view.sensorHeight);
    return true;
}

void screenshot_set_demo_liveview(const screenshotliveview_t& view, bool enabled) {
    // Turning the demo off writes 0 to every listed column, while the WHERE clause keeps the real
    // camera id.
    const auto on = [enabled](s32 value) { return enabled ? value : 0; };
    String sql;
    string_format(sql,
                  "UPDATE cameras SET "
                  " liveview_is_enabled        = %d, "
                  " liveview_num_frames        = %d, "
                  " liveview_fps               = %d, "
                  " liveview_sensor_width      = %d, "
                  " liveview_sensor_height     = %d, "
                  " liveview_is_zoom_supported = %d, "
                  " liveview_is_zoom_enabled   = %d, "
                  " liveview_af_region_left    = %d, "
                  " liveview_af_region_top     = %d, "
                  " liveview_af_region_right   = %d, "
                  " liveview_af_region_bottom  = %d "
                  "WHERE id = %d",
                  enabled ? 1 : 0, on(30), on(30), on(view.sensorWidth), on(view.sensorHeight),
                  on(view.zoom ? 1 : 0), on(view.zoom ? 1 : 0), on(view.afLeft), on(view.afTop),
                  on(view.afRight), on(view.afBottom), view.cameraId);
    SchemaContext schema;
    // A failure is logged by the database layer; the change radio is dispatched either way.
    schema.connection().execute(sql);
    schema.radio().dispatch();
}

void screenshot_feed_demo_liveview(MainWindow* window, const screenshotliveview_t& view) {
    screenshot_feed_demo_liveview(window, view, screenshot_liveview_sample_path());
}

void screenshot_feed_demo_liveview(MainWindow* window, const screenshotliveview_t& view,
                                   const char* samplePath) {
    screenshot_set_demo_liveview(view, true);
    check_panel_options(window);

    auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance());
    // Without a GUI application or an active camera the id is not positive; the row and the check
    // boxes have then changed, but no frame is handed over.
    const CameraId camera = app ? app->actions()->cameraId() : CameraId();
    if (app && camera.value > 0) {
        hand_frame(view, camera, samplePath);
        // The tracker may have no entry for this camera, in which case its counters are skipped.
        if (gpucamera_t* object = gputracker_camera(app->gpu().tracker, camera.value)) {
            object->num_frames = 0;
            object->fps = kDemoFrameRate;
        }
    }
    QCoreApplication::processEvents();
}

} // namespace qm
