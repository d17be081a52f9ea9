// One live view panel frame per new 1200 x 800 live-view frame: the frame handed to the grid (as the
// relay takes a camera's frame, untimed: it is the relay's work when the frame arrives, timed apart
// as "handover_ms"), then one repaint of the panel's canvas, in which the panel decodes it through
// the grid, uploads it and draws it with the AF box, a 3 x 3 grid, the statistics box and the
// indicator. Reference in the same run: a bare QOpenGLWidget of the same size whose paint
// decodes the same JPEG with tjDecompress2 to RGBA, uploads it with glTexSubImage2D and draws one
// textured quad of the same size. Both are painted by hand (each paint followed by the same read-back
// of the widget's framebuffer) and finished with glFinish, the two
// alternating which goes first. Counters: "ours_ms", "ref_ms", "ratio" (the median of the per-round
// ratios; goal at most 1.3), "handover_ms", "ratio_with_handover" (ours with its hand-over against the
// reference, ratio of the means) and the machine load. Needs an X display: make bench runs it under
// xvfb-run.

#include "bench_support.h"
#include "canvas_support.h"
#include "gui_app_support.h"
#include "test_photo.h"

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/widget/widget_liveview.h"
#include "qm/app/gui/widget/widget_liveviewoptions.h"
#include "qm/app/productinfo.h"
#include "qm/core/buffer.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridliveview.h"
#include "qm/image/pixels.h"
#include "qm/schema/schema_context.h"

#include <QHBoxLayout>
#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>

#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qm;

constexpr int WIDTH = 1200;
constexpr int HEIGHT = 800;
const CameraId CAMERA(1);

// A 1200 x 800 camera-like frame as JPEG (quality 85, 4:2:0), made once.
std::vector<unsigned char> make_frame() {
    std::vector<unsigned char> out;
    pixels_t pixels;
    if (!bench::make_test_photo(pixels, WIDTH, HEIGHT, 11)) return out;
    tjhandle handle = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (handle && tjCompress2(handle, pixels_region_ptr(pixels), WIDTH, 0, HEIGHT, TJPF_RGBA, &jpeg, &size,
                              TJSAMP_420, 85, 0) == 0)
        out.assign(jpeg, jpeg + size);
    tjFree(jpeg);
    if (handle) tjDestroy(handle);
    pixels_term(pixels);
    return out;
}

// The reference: decode, upload into a texture of the frame's size, one textured quad over the
// widget, all inside its paint.
class ReferenceWidget : public QOpenGLWidget {
public:
    explicit ReferenceWidget(const std::vector<unsigned char>& jpeg)
        : m_jpeg(jpeg), m_rgba(size_t(WIDTH) * HEIGHT * 4), m_decoder(tjInitDecompress()) {}
    ~ReferenceWidget() override {
        makeCurrent();
        if (m_texture) context()->functions()->glDeleteTextures(1, &m_texture);
        m_program.reset();
        m_quad.destroy();
        doneCurrent();
        if (m_decoder) tjDestroy(m_decoder);
    }
    bool ok = true;

protected:
    void initializeGL() override {
        QOpenGLFunctions* gl = context()->functions();
        gl->glGenTextures(1, &m_texture);
        gl->glBindTexture(GL_TEXTURE_2D, m_texture);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        gl->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, WIDTH, HEIGHT, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        const bool core = context()->format().profile() == QSurfaceFormat::CoreProfile;
        const QByteArray version = core ? "#version 150 core\n" : "";
        const QByteArray in = core ? "in" : "attribute";
        const QByteArray out = core ? "out" : "varying";
        m_program = std::make_unique<QOpenGLShaderProgram>();
        m_program->addShaderFromSourceCode(QOpenGLShader::Vertex,
                                           version + in + " vec2 pos;\n" + out +
                                               " vec2 uv;\nvoid main() { uv = vec2(pos.x, "
                                               "1.0 - pos.y); gl_Position = vec4(pos * 2.0 - "
                                               "1.0, 0.0, 1.0); }\n");
        m_program->addShaderFromSourceCode(
            QOpenGLShader::Fragment,
            version + (core ? "in vec2 uv;\nout vec4 colour;\nuniform sampler2D tex;\nvoid main() { colour = "
                              "texture(tex, uv); }\n"
                            : "varying vec2 uv;\nuniform sampler2D tex;\nvoid main() { gl_FragColor = "
                              "texture2D(tex, uv); }\n"));
        m_program->bindAttributeLocation("pos", 0);
        ok = m_program->link();
        static const float quad[] = {0, 0, 1, 0, 0, 1, 1, 1};
        m_quad.create();
        m_quad.bind();
        m_quad.allocate(quad, sizeof(quad));
        m_quad.release();
        if (core) {
            auto* gl3 = context()->extraFunctions();
            gl3->glGenVertexArrays(1, &m_vao);
        }
    }
    void paintGL() override {
        QOpenGLFunctions* gl = context()->functions();
        ok = ok && tjDecompress2(m_decoder, m_jpeg.data(), m_jpeg.size(), m_rgba.data(), WIDTH, 0, HEIGHT,
                                 TJPF_RGBA, 0) == 0;
        gl->glClearColor(0, 0, 0, 1);
        gl->glClear(GL_COLOR_BUFFER_BIT);
        gl->glBindTexture(GL_TEXTURE_2D, m_texture);
        gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        gl->glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, WIDTH, HEIGHT, GL_RGBA, GL_UNSIGNED_BYTE, m_rgba.data());
        if (m_vao) context()->extraFunctions()->glBindVertexArray(m_vao);
        m_program->bind();
        m_quad.bind();
        gl->glEnableVertexAttribArray(0);
        gl->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, nullptr);
        gl->glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        gl->glDisableVertexAttribArray(0);
        m_quad.release();
        m_program->release();
    }

private:
    const std::vector<unsigned char>& m_jpeg;
    std::vector<unsigned char> m_rgba;
    tjhandle m_decoder = nullptr;
    GLuint m_texture = 0;
    GLuint m_vao = 0;
    std::unique_ptr<QOpenGLShaderProgram> m_program;
    QOpenGLBuffer m_quad;
};

struct Scene {
    LiveviewWidget* panel = nullptr;
    QWidget refWindow;
    ReferenceWidget* reference = nullptr;
    std::vector<unsigned char> jpeg;
    buffer_t frame{};
};

Scene* g_scene = nullptr;

double wall_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_LiveviewPanelFrame(benchmark::State& state) {
    if (!g_scene || g_scene->jpeg.empty()) return state.SkipWithError("no frame");
    grid_t& grid = AppContext().grid();
    gpu_t& gpu = AppContext().gui()->gpu();
    double handover_total = 0;
    // The frame is handed to the grid before the panel's frame starts, as the relay takes it when it
    // arrives; the panel's frame (decode, upload, drawing) is what is timed.
    auto ours = [&](double& seconds) {
        const double handover_start = wall_seconds();
        grid_bump_version(grid);
        grid_set_liveview_frame(grid, CAMERA, g_scene->frame);
        handover_total += wall_seconds() - handover_start;
        const Version before = [&] {
            gpucamera_t* camera =
                gpu.ref_count > 0 ? gputracker_camera(gpu_tracker(gpu), CAMERA.value) : nullptr;
            return camera ? camera->version : Version();
        }();
        const double start = wall_seconds();
        bench::grab_finished(*g_scene->panel->canvas());
        seconds = wall_seconds() - start;
        gpucamera_t* camera = gputracker_camera(gpu_tracker(gpu), CAMERA.value);
        return camera && gputexture_is_loaded(camera->texture) && !(camera->version == before);
    };
    auto reference = [&](double& seconds) {
        const double start = wall_seconds();
        bench::grab_finished(*g_scene->reference);
        seconds = wall_seconds() - start;
        return g_scene->reference->ok;
    };
    double ignored = 0;
    if (!ours(ignored) || !reference(ignored)) return state.SkipWithError("a side did not draw the frame");
    handover_total = 0;
    const bench::Rounds rounds = bench::run_rounds(state, ours, reference);
    if (!rounds.all_ok) return state.SkipWithError("a side did not draw the frame");
    const double n = double(state.iterations());
    state.counters["ours_ms"] = n > 0 ? rounds.ours_total / n * 1e3 : 0;
    state.counters["ref_ms"] = n > 0 ? rounds.reference_total / n * 1e3 : 0;
    state.counters["handover_ms"] = n > 0 ? handover_total / n * 1e3 : 0;
    state.counters["ratio"] = rounds.ratio;
    // The frame with its hand-over, as one figure: the ratio of the means.
    state.counters["ratio_with_handover"] =
        rounds.reference_total > 0 ? (rounds.ours_total + handover_total) / rounds.reference_total : 0;
    bench::report_load(state);
}
BENCHMARK(BM_LiveviewPanelFrame)->Unit(benchmark::kMillisecond)->Iterations(60);
QM_BENCH_HEADLINE(BM_LiveviewPanelFrame,
                  {.counter = "ratio",
                   .reference = "tjDecompress2, glTexSubImage2D and one bare textured quad of the same frame",
                   .goal = "<= 1.3"});

// One camera of this node with live view on, a 6000 x 4000 sensor and an AF region.
bool seed_camera() {
    const std::string sql =
        "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, liveview_is_supported,"
        " liveview_is_enabled, liveview_num_frames, liveview_sensor_width, liveview_sensor_height,"
        " liveview_af_region_left, liveview_af_region_top, liveview_af_region_right, "
        "liveview_af_region_bottom)"
        " VALUES (1, (SELECT MIN(id) FROM camera_models), 'Canon|EOS R5|1', '1', 'Ready', 1, 1, 1, 6000, "
        "4000, 2000,"
        " 1500, 3000, 2500);"
        "INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'Bench');";
    return SchemaContext().connection().execute(String(sql.c_str()));
}

} // namespace

int main(int argc, char** argv) {
    int status = 1;
    bench::StartedApplication started("qm-liveview-panel-bench", 0, bench::Display::Windowed, seed_camera);
    if (!started.ok) return status;
    AppContext app;
    GUIApplication* gui = started.gui;
    gui->createModels();
    LiveviewSettings& settings = app.options().liveview[0];
    settings.setDefaults();
    settings.camera = String("Canon|EOS R5|1");
    settings.showGrid = true;
    settings.gridRows = 3;
    settings.gridColumns = 3;
    settings.showStatistics = true;
    {
        Scene scene;
        scene.jpeg = make_frame();
        buffer_init(scene.frame);
        buffer_set(scene.frame, scene.jpeg.data(), scene.jpeg.size());
        scene.panel = new LiveviewWidget(0);
        scene.panel->canvas()->setFixedSize(WIDTH / 2, HEIGHT / 2);
        scene.panel->show();
        emit gui->optionsChanged();
        scene.reference = new ReferenceWidget(scene.jpeg);
        scene.reference->setFixedSize(WIDTH / 2, HEIGHT / 2);
        (new QHBoxLayout(&scene.refWindow))->addWidget(scene.reference);
        scene.refWindow.layout()->setContentsMargins(0, 0, 0, 0);
        scene.refWindow.show();
        QCoreApplication::processEvents();
        g_scene = &scene;
        status = bench::run_benchmarks(argc, argv);
        g_scene = nullptr;
        delete scene.panel;
        delete scene.reference;
        buffer_term(scene.frame);
    }
    return status;
}
