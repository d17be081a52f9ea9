#pragma once
// The GPU context of the windowed application: one record, owned by the GUI application (init when
// it is constructed, term when it quits). It counts the canvases attached to it, holds the NanoVG
// context they all draw with, the interface fonts, the largest texture the driver accepts and the
// tracker that owns every texture of the views. GUI thread only.
// - The texture and photo functions reach the one context through gpu_current (set by gpu_init,
//   cleared by gpu_term).
// - Broken invariants are reported through the assertion handler and the caller carries on.

#include "qm/app/gui/gpu/gputracker.h"
#include "qm/core/base.h"

namespace qm {

struct NVGcontext;
struct gpuview_t;

struct gpu_t {
    s32 ref_count = 0;        // attached canvases
    u32 max_texture_size = 0; // 0 while no canvas is attached
    bool is_active = false;   // a canvas frame is running
    gputracker_t tracker;
    NVGcontext* nanovg_ctx = nullptr; // not owned; null while no canvas is attached
    s32 font_sans = -1;
    s32 font_mono = -1;
    u64 frames = 0; // canvas frames begun, the running one included
    // A second renderer context on the same OpenGL path that draws into offscreen images
    // (gpunanovg.h); made at its first use, deleted at the last detach.
    NVGcontext* offscreen_ctx = nullptr;
    void (*offscreen_delete)(NVGcontext*) = nullptr;
    bool offscreen_failed = false; // it could not be made; not tried again
};

// Nothing attached, tracker initialised, no NanoVG context, fonts -1; the context becomes the
// current one.
void gpu_init(gpu_t& obj);
// Checks "obj.ref_count == 0", "obj.is_active == false" and "obj.nanovg_ctx == nullptr", ends the
// tracker; no context is current afterwards.
void gpu_term(gpu_t& obj);
// A canvas joins (its OpenGL context current). The first one reads the driver's texture limit
// (1024 when it reports none) into "qmimage.max_texture_size", keeps the renderer context, starts
// the tracker and finds the fonts "sans" and "mono" in the renderer context or reads them into it,
// which keeps their bytes as long as it lives (-1 when a file cannot be read), then logs
// "renderer: QtOpenGL (max texture size %u)".
void gpu_attach(gpu_t& obj, gpuview_t& view, NVGcontext* vg);
// A canvas leaves (its OpenGL context current): the view's references are dropped; the last one
// discards every request and GPU object, the limit becomes 0, the renderer context null, the font
// ids -1 and the offscreen renderer context is deleted.
void gpu_detach(gpu_t& obj, gpuview_t& view);
// A canvas frame starts ("obj.is_active == false"; counted in frames) and ends ("obj.is_active").
void gpu_begin(gpu_t& obj);
void gpu_end(gpu_t& obj);
// Once per canvas frame after the producer drew: queued decode requests are sent, old textures
// and released assets purged.
void gpu_update(gpu_t& obj);
gputracker_t& gpu_tracker(gpu_t& obj);
// The texture side limit (checks a canvas is attached: "obj.ref_count > 0").
u32 gpu_max_texture_size(const gpu_t& obj);
// The GUI application's GPU context; null outside its life.
gpu_t* gpu_current();

} // namespace qm
