/*
 * Starts one program for the whole test process through a googletest global environment; the
 * accessors dereference pointers held in that program, so they may be called only between its
 * SetUp and TearDown.
 */
#include "canvas_fixture.h"

#include "program/canvas_program.h"

namespace qm::test {

namespace {

int s_argc = 1;
char s_program[] = "orvanta6";
char* s_argv[] = {s_program, nullptr};

class CanvasEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(canvas_program_start(program, s_argc, s_argv)); }
    void TearDown() override { canvas_program_quit(program); }

    CanvasProgram program;
};

CanvasEnvironment* s_env =
    static_cast<CanvasEnvironment*>(::testing::AddGlobalTestEnvironment(new CanvasEnvironment));

} // namespace

GUIApplication& canvas_gui() {
    return *s_env->program.gui;
}

LogCapture& canvas_log() {
    return *s_env->program.log;
}

void RecordingProducer::render(gpu_t* gpu, gpuview_t* view, UIState* uistate) {
    Call call;
    call.active = gpu->is_active;
    call.view_textures = array_size(view->used_textures);
    call.view_photos = array_size(view->used_photos);
    call.ref_count = gpu->ref_count;
    call.has_vg = gpu->nanovg_ctx != nullptr;
    // Recorded before drawing, so the counts leave out what the drawing adds, and calls.size()
    // already includes the current frame inside it.
    calls.push_back(call);
    if (draw) draw(gpu, view, uistate);
}

QImage paint_canvas(NanoVGWidget& canvas) {
    return canvas.grabFramebuffer();
}

} // namespace qm::test
