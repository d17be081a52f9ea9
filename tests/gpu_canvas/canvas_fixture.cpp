#include "canvas_fixture.h"

#include "app/app_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/schema/schema_context.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdlib>

namespace qm::test {

namespace {

int s_argc = 1;
char s_program[] = "orvanta6";
char* s_argv[] = {s_program, nullptr};

class CanvasEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        m_home = new TempHome();
        setenv("XDG_RUNTIME_DIR", m_home->home().c_str(), 1);
        context_init();
        context_setup(string_make("Orvanta 6"), string_make("v6.7"), 0);
        productinfo_set(&test_productinfo());
        {
            Config key;
            key.bind(string_make(OPTIONS_TransportBackendKey), string_make(OPTIONS_DefaultTransportBackend));
        }
        log = new LogCapture(LOGCATEGORY_Graphics);
        gblCtx = AppContextGlobal::create();
        ASSERT_NE(gblCtx, nullptr);
        AppContext app;
        ASSERT_TRUE(app.logic().init());
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        gui = new GUIApplication(s_argc, s_argv);
        app.logic().setGui(gui);
        app.resources().load();
    }
    void TearDown() override {
        AppContext app;
        // The quit path: every canvas is gone, the shared context goes before the application.
        NanoVGWidget::destroySharedContext();
        if (gui) {
            app.resources().clear();
            app.logic().setGui(nullptr);
            delete gui;
            gui = nullptr;
        }
        if (gblCtx) {
            app.logic().shutdown();
            memory_free(gblCtx);
            gblCtx = nullptr;
        }
        SchemaContext(false).close();
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        delete log;
        log = nullptr;
        productinfo_set(nullptr);
        context_term();
        delete m_home;
    }

    GUIApplication* gui = nullptr;
    LogCapture* log = nullptr;

private:
    TempHome* m_home = nullptr;
};

CanvasEnvironment* s_env =
    static_cast<CanvasEnvironment*>(::testing::AddGlobalTestEnvironment(new CanvasEnvironment));

} // namespace

GUIApplication& canvas_gui() {
    return *s_env->gui;
}

LogCapture& canvas_log() {
    return *s_env->log;
}

void RecordingProducer::render(gpu_t* gpu, gpuview_t* view, UIState* uistate) {
    Call call;
    call.active = gpu->is_active;
    call.view_textures = array_size(view->used_textures);
    call.view_photos = array_size(view->used_photos);
    call.ref_count = gpu->ref_count;
    call.has_vg = gpu->nanovg_ctx != nullptr;
    calls.push_back(call);
    if (draw) draw(gpu, view, uistate);
}

QImage paint_canvas(NanoVGWidget& canvas) {
    return canvas.grabFramebuffer();
}

} // namespace qm::test
