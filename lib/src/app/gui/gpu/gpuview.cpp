/*
 * Keeps use counts on textures and photo histograms for a view, and keeps live camera frames on
 * the GPU. Each successful use call lists the item in the view and raises its count; the release
 * calls lower the counts again and empty the lists, which has to happen before gpuview_term. A
 * camera's texture is refreshed on request, when the tracker hook hands out a frame with a new
 * version stamp.
 */
#include "qm/app/gui/gpu/gpuview.h"

#include "qm/app/gui/gpu/gpu.h"
#include "qm/core/memory.h"
#include "qm/image/image.h"

namespace qm {

// ---- views ----

void gpuview_init(gpuview_t& obj) {
    array_init(obj.used_photos);
    array_init(obj.used_textures);
}

void gpuview_term(gpuview_t& obj) {
    QM_ASSERT_AS(array_is_empty(obj.used_photos), "array_is_empty(obj.used_photos)");
    QM_ASSERT_AS(array_is_empty(obj.used_textures), "array_is_empty(obj.used_textures)");
    array_term(obj.used_photos);
    array_term(obj.used_textures);
}

bool gpuview_use_texture(gpuview_t& obj, gputexture_t* texture) {
    QM_ASSERT(texture != nullptr);
    // The count rises only after the append succeeds, because the release loop lowers it once per
    // listed entry.
    if (!texture || !array_append(obj.used_textures, texture)) return false;
    texture->view_refcount++;
    return true;
}

bool gpuview_use_histogram(gpuview_t& obj, gpuphoto_t* photo) {
    QM_ASSERT(photo != nullptr);
    if (!photo || !array_append(obj.used_photos, photo)) return false;
    photo->histogram_refcount++;
    return true;
}

void gpuview_release_textures(gpuview_t& obj) {
    for (gputexture_t* gt : obj.used_textures) {
        QM_ASSERT_AS(gt->view_refcount > 0, "gt->view_refcount > 0");
        gt->view_refcount--;
    }
    // Emptying the list goes with the decrements: a second release finds no entries and lowers no
    // count twice.
    array_clear(obj.used_textures);
}

void gpuview_release_histograms(gpuview_t& obj) {
    for (gpuphoto_t* gp : obj.used_photos) {
        QM_ASSERT_AS(gp->histogram_refcount > 0, "gp->histogram_refcount > 0");
        gp->histogram_refcount--;
    }
    array_clear(obj.used_photos);
}

// ---- live-view cameras ----

gpucamera_t* gpucamera_new() {
    gpucamera_t* obj = memory_new<gpucamera_t>(make_tag("tex"), 0);
    if (!obj) return nullptr;
    // Ends the record before its destructor runs (in place of memory_new's own release function).
    memory_set_atfree(obj, nullptr, nullptr);
    memory_set_atfree(
        obj,
        [](void* p, void*) {
            auto* camera = static_cast<gpucamera_t*>(p);
            gputexture_term(camera->texture);
            timer_term(camera->fps_timer);
            camera->~gpucamera_t();
        },
        nullptr);
    gputexture_init(obj->texture);
    timer_init(obj->fps_timer);
    return obj;
}

void gpucamera_free(gpucamera_t* obj) {
    if (obj) memory_free(obj);
}

gputexture_t& gpucamera_texture(gpucamera_t& obj) {
    gpu_t* gpu = gpu_current();
    if (!gpu || !gpu->tracker.hooks.liveview_frame) return obj.texture;
    Version stamp;
    const image_t* frame = gpu->tracker.hooks.liveview_frame(gpu->tracker.hooks.ctx, obj.camera_id, &stamp);
    // An unchanged stamp keeps the uploaded texture, so repaints between two camera frames cost no
    // upload.
    if (!frame || stamp == obj.version) return obj.texture;
    obj.version = stamp;
    // Frames are counted over one-second windows; the first frame opens the first window.
    if (!timer_is_running(obj.fps_timer)) {
        // If 30 frames arrive before the timer runs out, the 31st sets fps to 30 and counts as the
        // first of the next window. Without new frames fps keeps its last value.
        if (obj.num_frames > 0) obj.fps = obj.num_frames;
        obj.num_frames = 0;
        timer_start(obj.fps_timer, 1, TimeUnit::Seconds);
    }
    gputexture_upload(obj.texture, *frame);
    obj.num_frames++;
    return obj.texture;
}

s32 gpucamera_fps(const gpucamera_t& obj) {
    return obj.fps;
}

} // namespace qm
