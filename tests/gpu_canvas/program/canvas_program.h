#pragma once
// The windowed program's start and quit as the canvas tests and the canvas probe program run them:
// runtime, application context, logic, catalogue in a temporary home, the GUI application made
// after Qt::AA_ShareOpenGLContexts on the xcb platform (so it runs under xvfb-run), Graphics log
// lines captured from the start. The quit tears the shared OpenGL context down and ends the GPU
// context before the application object goes, as the GUI application's quit does.

#include "qm/app/gui/gui_application.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

namespace qm::test {

struct CanvasProgram {
    GUIApplication* gui = nullptr;
    LogCapture* log = nullptr;
    TempHome* home = nullptr;
    void* global = nullptr;
};

// False (with the reason on standard error) when a step fails; what was started is still ended by
// canvas_program_quit.
bool canvas_program_start(CanvasProgram& program, int& argc, char** argv);
// The quit path: shared context torn down, gpu_term (the application's destructor ends it once
// more), then the application object, the logic and the runtime.
void canvas_program_quit(CanvasProgram& program);

} // namespace qm::test
