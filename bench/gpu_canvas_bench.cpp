// One canvas frame of a 1280 × 800 canvas whose producer draws nothing, with 100 photos loaded in
// the GPU context's tracker (their textures kept, so every frame's purge walks them): clear, the
// renderer's frame, the input state, the GPU frame, the decode requests and the purge. Reference in
// the same run: a bare QOpenGLWidget of the same size whose paintGL only clears. Both are painted
// by hand (makeCurrent, paintGL, glFinish, doneCurrent), 20 frames a round, the two alternating which
// goes first. Counters: "ours_cpu_us" and "ref_cpu_us" (process CPU time per frame, the driver's
// threads included), "cpu_ratio" (median of the rounds' ratios; goal at most 1.2), the wall times
// per frame and the machine load. Needs an X display: make bench runs it under xvfb-run.

#include "bench_support.h"
#include "canvas_support.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/core/array.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/image/image.h"
#include "qm/image/pixels.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>

#include <time.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace qm;

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 800;
constexpr int PHOTOS = 100;
constexpr int FRAMES = 20;

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The producer that draws nothing; on its first frame it loads the photos (64 × 64 levels).
class LoadingProducer : public QWidget, public NanoVGWidget::ContentProducer {
public:
    void render(gpu_t* gpu, gpuview_t*, UIState*) override {
        if (loaded) return;
        loaded = true;
        pixels_t pixels;
        pixels_init(pixels);
        u64 stride = 0;
        u8* ptr = nullptr;
        if (!pixels_alloc(pixels, 64, 64, PIXELFORMAT_RGBA_8888, ORIENTATION_None) ||
            !pixels_lock(pixels, nullptr, &stride, &ptr)) {
            pixels_term(pixels);
            return;
        }
        for (u32 y = 0; y < 64; ++y)
            for (u32 x = 0; x < 64 * 4; ++x)
                ptr[y * stride + x] = u8(x ^ y);
        pixels_unlock(pixels);
        image_t image;
        image_init(image);
        if (image_set(image, IMAGEFORMAT_JPEG, pixels)) {
            gputracker_t& tracker = gpu_tracker(*gpu);
            for (int i = 0; i < PHOTOS; ++i) {
                gpuphoto_t* photo = gputracker_new_asset(tracker);
                if (!photo || !gputexture_upload(photo->levels[0], image)) break;
                gputexture_touch(photo->levels[0]);
                photo->loaded = gpuphoto_loadedbits(*photo);
                array_append(tracker.photos_loaded, photo);
                photos.push_back(photo);
            }
        }
        image_term(image);
        pixels_term(pixels);
    }
    bool loaded = false;
    std::vector<gpuphoto_t*> photos;
};

class BenchCanvas : public NanoVGWidget {
public:
    void frame() {
        makeCurrent();
        paintGL();
        context()->functions()->glFinish();
        doneCurrent();
    }
};

struct Scene {
    QWidget ours_window;
    QWidget ref_window;
    BenchCanvas* canvas = nullptr;
    bench::ClearingWidget* reference = nullptr;
    LoadingProducer producer;
};

Scene* g_scene = nullptr;

void BM_CanvasFrame(benchmark::State& state) {
    if (!g_scene || !g_scene->canvas->isGpuAttached() || g_scene->producer.photos.size() != size_t(PHOTOS)) {
        state.SkipWithError("the canvas did not attach or the photos did not load");
        return;
    }
    std::vector<double> ratios;
    double ours_cpu = 0, ref_cpu = 0, ours_wall = 0, ref_wall = 0;
    bool ours_first = true;
    for (auto _ : state) {
        double cpu[2] = {0, 0};
        double wall[2] = {0, 0};
        for (int pass = 0; pass < 2; ++pass) {
            const bool ours = (pass == 0) == ours_first;
            const double cpu_start = cpu_seconds();
            const auto wall_start = std::chrono::steady_clock::now();
            for (int i = 0; i < FRAMES; ++i) {
                if (ours) {
                    g_scene->canvas->frame();
                } else {
                    g_scene->reference->frame();
                }
            }
            cpu[ours ? 0 : 1] = cpu_seconds() - cpu_start;
            wall[ours ? 0 : 1] = bench::seconds_since(wall_start);
        }
        ours_first = !ours_first;
        ours_cpu += cpu[0];
        ref_cpu += cpu[1];
        ours_wall += wall[0];
        ref_wall += wall[1];
        if (cpu[1] > 0) ratios.push_back(cpu[0] / cpu[1]);
    }
    const double frames = double(state.iterations()) * FRAMES;
    state.counters["ours_cpu_us"] = frames > 0 ? ours_cpu / frames * 1e6 : 0;
    state.counters["ref_cpu_us"] = frames > 0 ? ref_cpu / frames * 1e6 : 0;
    state.counters["ours_wall_us"] = frames > 0 ? ours_wall / frames * 1e6 : 0;
    state.counters["ref_wall_us"] = frames > 0 ? ref_wall / frames * 1e6 : 0;
    state.counters["cpu_ratio"] = bench::median(ratios);
    bench::report_load(state);
}
BENCHMARK(BM_CanvasFrame)->Unit(benchmark::kMillisecond)->Iterations(50);
QM_BENCH_HEADLINE(BM_CanvasFrame,
                  {.counter = "cpu_ratio",
                   .reference = "a bare QOpenGLWidget frame of the same size that only clears",
                   .goal = "<= 1.2"});

} // namespace

int main(int argc, char** argv) {
    const std::string home = bench::make_temp_folder("qm-canvas-bench");
    if (home.empty()) return 1;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    context_init();
    context_setup(string_make("Orvanta 6"), string_make("v6.7"), 0);
    gblCtx = AppContextGlobal::create();
    int status = 1;
    if (gblCtx) {
        {
            // The photos stay loaded for the whole run: the purge walks them and keeps them.
            Config agelimit;
            agelimit.bind(String("qmtarnwell.texture_agelimit"), String("10"));
            agelimit.setValue(String("3600"));
        }
        // Both clear to the same opaque colour.
        AppContext().options().preview.backgroundColour = colour_t{0.1f, 0.1f, 0.1f, 1.0f};
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        int app_argc = 1;
        char* app_argv[] = {argv[0], nullptr};
        auto app = std::make_unique<QApplication>(app_argc, app_argv);
        gpu_t gpu;
        gpu_init(gpu);
        {
            Scene scene;
            scene.canvas = new BenchCanvas();
            scene.reference = new bench::ClearingWidget();
            (new QHBoxLayout(&scene.ours_window))->addWidget(scene.canvas);
            (new QHBoxLayout(&scene.ref_window))->addWidget(scene.reference);
            scene.canvas->setContentProducer(&scene.producer);
            for (QWidget* window : {&scene.ours_window, &scene.ref_window}) {
                window->layout()->setContentsMargins(0, 0, 0, 0);
                window->resize(WIDTH, HEIGHT);
                window->show();
            }
            QCoreApplication::processEvents();
            scene.canvas->grabFramebuffer();
            scene.reference->grabFramebuffer();
            g_scene = &scene;
            status = bench::run_benchmarks(argc, argv);
            g_scene = nullptr;
            for (gpuphoto_t* photo : scene.producer.photos)
                gputracker_release_asset(gpu_tracker(gpu), photo);
            delete scene.canvas;
            delete scene.reference;
        }
        NanoVGWidget::destroySharedContext();
        gpu_term(gpu);
        app.reset();
        memory_free(gblCtx);
        gblCtx = nullptr;
    }
    context_term();
    return status;
}
