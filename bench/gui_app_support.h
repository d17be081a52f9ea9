// The windowed program's start for benchmarks: a home of its own, the runtime, the application logic
// with a new catalogue and the GUI application, without a display (offscreen) or, for benchmarks
// that draw on canvases, on the xcb platform with shared OpenGL contexts (run under xvfb-run).
#pragma once

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/productinfo.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"

#include "bench_support.h"

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace qm::bench {

enum class Display { Offscreen, Windowed };

struct StartedApplication {
    std::string home;
    int argc = 1;
    char program[9] = "orvanta6";
    char* argv[2] = {program, nullptr};
    GUIApplication* gui = nullptr;
    Display display = Display::Offscreen;
    bool ok = false;

    // folder: the prefix of the temporary home; flags: the runtime's context flags
    // (CONTEXTFLAG_OpenLog for a log file); seed: runs once the catalogue is open, before the GUI
    // application is made (false: the start failed).
    explicit StartedApplication(const char* folder, u32 flags = 0, Display shown = Display::Offscreen,
                                const std::function<bool()>& seed = {})
        : home(make_temp_folder(folder)), display(shown) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        setenv("QT_QPA_PLATFORM", display == Display::Windowed ? "xcb" : "offscreen", 1);
        context_init();
        context_setup(string_make("Orvanta 6"), string_make("v6.7"), flags);
        productinfo_set(&PRODUCTINFO_Orvanta);
        {
            Config key;
            key.bind(string_make(OPTIONS_TransportBackendKey), string_make(OPTIONS_DefaultTransportBackend));
        }
        gblCtx = AppContextGlobal::create();
        if (!gblCtx) return;
        AppContext app;
        if (!app.logic().init() || !SchemaContext().isOpen()) return;
        if (seed && !seed()) return;
        if (display == Display::Windowed) QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        gui = new GUIApplication(argc, argv);
        app.logic().setGui(gui);
        ok = true;
    }
    // Every canvas must be gone by now: the shared context goes while the application object exists.
    ~StartedApplication() {
        AppContext app;
        if (gui) {
            if (display == Display::Windowed) {
                NanoVGWidget::destroySharedContext();
                gpu_term(gui->gpu());
            }
            gui->deleteModels();
            app.resources().clear();
            app.logic().setGui(nullptr);
            delete gui;
        }
        if (gblCtx) {
            app.logic().shutdown();
            memory_free(gblCtx);
            gblCtx = nullptr;
        }
        SchemaContext(false).close();
        productinfo_set(nullptr);
        context_term();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
    StartedApplication(const StartedApplication&) = delete;
    StartedApplication& operator=(const StartedApplication&) = delete;

    std::string databaseFile() const {
        return string_cstr(filepath_string(AppContext().options().databasePath));
    }
};

} // namespace qm::bench
