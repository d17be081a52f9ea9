#pragma once
// What one canvas frame drew, and the GPU side of one camera's live view.
// - gpuview_t: a canvas's lists of the textures and photo histograms its current frame drew, each
//   entry holding one reference, so that the purge never unloads what is on screen. The canvas
//   releases them at the start of its next frame. The same item may appear several times.
// - gpucamera_t: a texture that follows the camera's newest decoded live-view frame, uploaded
//   only when a new frame came, and the frames per second over the last whole second. A block of
//   tag "tex", made and freed by the tracker.
// GUI thread only.

#include "qm/app/gui/gpu/gputexture.h"
#include "qm/core/array.h"
#include "qm/core/base.h"
#include "qm/core/config.h"
#include "qm/core/time.h"

namespace qm {

struct gpuview_t {
    array_t<gpuphoto_t*> used_photos{};
    array_t<gputexture_t*> used_textures{};
};

struct gpucamera_t {
    s64 camera_id = -1;
    gputexture_t texture{};
    Version version;     // of the frame last uploaded
    timer_t fps_timer{}; // the one-second window
    s32 num_frames = 0;  // frames uploaded in the window
    s32 fps = 0;         // frames of the last completed window
};

// ---- views ----

void gpuview_init(gpuview_t& obj);
// Checks both lists are empty and frees them.
void gpuview_term(gpuview_t& obj);
// Lists the texture and takes a view reference on it; false when it could not be listed.
bool gpuview_use_texture(gpuview_t& obj, gputexture_t* texture);
// Lists the photo and takes a histogram reference on it; false when it could not be listed.
bool gpuview_use_histogram(gpuview_t& obj, gpuphoto_t* photo);
// Drops one view reference per listed texture (a count already 0 is reported and still lowered)
// and empties the list.
void gpuview_release_textures(gpuview_t& obj);
// The same for the histogram references.
void gpuview_release_histograms(gpuview_t& obj);

// ---- live-view cameras ----

// A new camera object (id -1, nothing loaded); null when out of memory.
gpucamera_t* gpucamera_new();
// Drops a reference; the last one unloads the texture.
void gpucamera_free(gpucamera_t* obj);
// Uploads the camera's newest live-view frame when it is a new one (in place when its size and
// format are unchanged) and returns the texture, loaded or not. A camera whose feed stopped keeps
// its last frame.
gputexture_t& gpucamera_texture(gpucamera_t& obj);
// Frames per second of the last completed second.
s32 gpucamera_fps(const gpucamera_t& obj);

} // namespace qm
