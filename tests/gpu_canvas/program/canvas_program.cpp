#include "canvas_program.h"

#include "app/app_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/schema/schema_context.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>

// Mesa unloads its driver at exit, leaving its blocks (of contexts made when a canvas moves to
// another window) to look like leaks from an unknown module; the program's own blocks are still
// counted by the core's allocator ("memory usage ... leaks" at the end).
extern "C" int __lsan_is_turned_off() {
    return 1;
}

namespace qm::test {

bool canvas_program_start(CanvasProgram& program, int& argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    program.home = new TempHome();
    setenv("XDG_RUNTIME_DIR", program.home->home().c_str(), 1);
    context_init();
    context_setup(string_make("Orvanta 6"), string_make("v6.7"), 0);
    productinfo_set(&test_productinfo());
    {
        Config key;
        key.bind(string_make(OPTIONS_TransportBackendKey), string_make(OPTIONS_DefaultTransportBackend));
    }
    program.log = new LogCapture(LOGCATEGORY_Graphics);
    AppContextGlobal* global = AppContextGlobal::create();
    program.global = global;
    gblCtx = global;
    if (!global) {
        fprintf(stderr, "canvas program: no application context\n");
        return false;
    }
    AppContext app;
    if (!app.logic().init()) {
        fprintf(stderr, "canvas program: the application logic did not start\n");
        return false;
    }
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    program.gui = new GUIApplication(argc, argv);
    app.logic().setGui(program.gui);
    app.resources().load();
    return true;
}

void canvas_program_quit(CanvasProgram& program) {
    AppContext app;
    // Every canvas is gone: the shared context goes while the application object still exists.
    NanoVGWidget::destroySharedContext();
    if (program.gui) {
        gpu_term(program.gui->gpu());
        app.resources().clear();
        app.logic().setGui(nullptr);
        delete program.gui;
        program.gui = nullptr;
    }
    if (program.global) {
        app.logic().shutdown();
        memory_free(program.global);
        program.global = nullptr;
        gblCtx = nullptr;
    }
    SchemaContext(false).close();
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    delete program.log;
    program.log = nullptr;
    productinfo_set(nullptr);
    context_term();
    delete program.home;
    program.home = nullptr;
}

} // namespace qm::test
