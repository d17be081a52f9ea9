#pragma once
// The simulated live view of the screenshot run: a demo camera made to look as if it streamed live
// view although nothing is attached. Its catalogue row gets live-view state, the "Live View 1"
// panel shows the active camera with statistics, a still photo is handed to the grid as the
// camera's newest frame (cut to the autofocus region for the zoomed view) and the statistics show
// 15 frames per second.
// - GUI thread only, inside the started windowed application (its catalogue connection, Actions,
//   GPU tracker and the application context's grid).
// - Failures skip their part: a missing dock, panel or check box; no selected camera (no frame, no
//   statistics); an unreadable or undecodable sample (no frame, statistics still set).

#include "qm/core/base.h"

namespace qm {

class MainWindow;

// The simulated live view of one demo camera. The autofocus region (sensor pixels) lies inside the
// sensor: 0 <= left < right <= width, 0 <= top < bottom <= height.
struct screenshotliveview_t {
    s32 cameraId; // row id in the cameras table
    s32 sensorWidth;
    s32 sensorHeight;
    bool zoom; // zoom supported and enabled; the frame is cut to the autofocus region
    s32 afLeft, afTop, afRight, afBottom;
};

// Camera row 106, 6000 x 4000, no zoom, autofocus region (2424, 1440, 3924, 2440).
extern const screenshotliveview_t screenshot_liveview_normal;
// Camera row 104, 8256 x 5504, zoom, autofocus region (3335, 1981, 5399, 3357).
extern const screenshotliveview_t screenshot_liveview_zoom;

// The sample frame: the build root followed by "/data/photos/TWP_005.NEF" (a JPEG under that name).
const char* screenshot_liveview_sample_path();

// Writes the camera row's eleven live-view columns (zeros when disabled; the row is always
// view.cameraId) on this thread's catalogue connection and dispatches this thread's change radio.
void screenshot_set_demo_liveview(const screenshotliveview_t& view, bool enabled);

// The whole feed: the row enabled, the "Live View 1" panel's "check_useActiveCamera" and
// "check_showStatistics" checked, the sample frame (cut to the autofocus region for zoom) handed to
// the grid as the newest frame of the camera selected in the application's Actions, that camera's
// GPU statistics set to no frames counted and 15 per second, then pending events processed once.
void screenshot_feed_demo_liveview(MainWindow* window, const screenshotliveview_t& view);
// The same with another sample file.
void screenshot_feed_demo_liveview(MainWindow* window, const screenshotliveview_t& view,
                                   const char* samplePath);

// The region of a decoded frame of width x height that corresponds to the view's autofocus region:
// each edge scaled from sensor to frame pixels (64-bit products, integer division). False for a
// view whose sensor size is not above 0.
bool screenshot_liveview_crop(const screenshotliveview_t& view, u32 width, u32 height, u32& x1, u32& y1,
                              u32& x2, u32& y2);

} // namespace qm
