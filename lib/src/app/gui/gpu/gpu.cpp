/*
 * Fills and ends the GPU record and keeps a pointer to the one initialised last, which gpu_current
 * returns.
 */
#include "qm/app/gui/gpu/gpu.h"

namespace qm {

static gpu_t* g_current = nullptr;

void gpu_init(gpu_t& obj) {
    obj.ref_count = 0;
    obj.max_texture_size = 0;
    obj.is_active = false;
    gputracker_init(obj.tracker);
    obj.nanovg_ctx = nullptr;
    obj.font_sans = -1;
    obj.font_mono = -1;
    g_current = &obj;
}

void gpu_term(gpu_t& obj) {
    QM_ASSERT_AS(obj.ref_count == 0, "obj.ref_count == 0");
    QM_ASSERT_AS(obj.is_active == false, "obj.is_active == false");
    QM_ASSERT_AS(obj.nanovg_ctx == nullptr, "obj.nanovg_ctx == nullptr");
    gputracker_term(obj.tracker);
    // A record initialised later has taken the pointer over, and ending this one must leave that
    // in place.
    if (g_current == &obj) g_current = nullptr;
}

gputracker_t& gpu_tracker(gpu_t& obj) {
    return obj.tracker;
}

u32 gpu_max_texture_size(const gpu_t& obj) {
    // The size is 0 outside the attached span.
    QM_ASSERT_AS(obj.ref_count > 0, "obj.ref_count > 0");
    return obj.max_texture_size;
}

gpu_t* gpu_current() {
    return g_current;
}

} // namespace qm
