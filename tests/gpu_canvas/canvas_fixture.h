#pragma once
// Support for the canvas tests: one windowed program per test process, started as the windowed
// program starts (runtime, application context, logic, catalogue in a temporary home, the GUI
// application made after Qt::AA_ShareOpenGLContexts on the xcb platform, so it runs under xvfb-run).
// The shared OpenGL context lives for the whole run, as in the program; the environment's end tears
// it down before the application object goes, as the program's quit does. Graphics log lines are
// captured from the start.

#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_application.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace qm::test {

GUIApplication& canvas_gui();
LogCapture& canvas_log();

// Stands in for a panel: records what each render call saw and runs an optional drawing.
class RecordingProducer : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qm::NanoVGWidget::ContentProducer)
public:
    struct Call {
        bool active = false;      // the GPU frame had begun
        size_t view_textures = 0; // references left in the view
        size_t view_photos = 0;
        s32 ref_count = 0;
        bool has_vg = false;
    };
    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override;
    std::vector<Call> calls;
    std::function<void(gpu_t*, gpuview_t*, UIState*)> draw;
};

// Paints the canvas once by hand and returns its framebuffer.
QImage paint_canvas(NanoVGWidget& canvas);

} // namespace qm::test
