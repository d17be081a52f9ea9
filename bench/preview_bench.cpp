// One preview frame of a 6000 x 4000 photo with the default options (information box with the rating
// stars, histogram), the GUI thread's CPU time of one paint of the canvas finished with glFinish: at
// fit (a 1600 x 1000 canvas, which shows level 2, 1500 x 1000) and at 100 % (a 6000 x 4000 canvas,
// which shows level 0 at one texel per pixel). Reference in the same run: a canvas of the same size
// whose producer draws the same texture as one bare textured quad over the same rectangle. The two
// alternate which goes first. Each measured frame is the canvas's own paint into its framebuffer,
// finished with glFinish, without a read-back (a plain repaint stops drawing after a few rounds under
// Xvfb, so the paint is called as the paint event calls it); a third canvas that only clears
// measures the frame's fixed cost beside them. Counters: "ours_ms", "ref_ms", "bare_ms",
// "ratio" (median of the per-round ratios; goals at most 2 at fit and 1.5 at 100 %), "net_ratio"
// (both sides less the bare frame) and the machine load. The levels and the histogram are uploaded
// by hand, so no frame waits for the image thread. Needs an X display: make bench runs it under
// xvfb-run.

#include "bench_support.h"
#include "canvas_support.h"
#include "gui_app_support.h"
#include "test_photo.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/core/string.h"
#include "qm/image/histogram.h"
#include "qm/image/image.h"
#include "qm/image/pixels.h"
#include "qm/schema/schema_context.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QWindow>

#include <time.h>

#include <chrono>
#include <memory>

namespace {

using namespace qm;

constexpr s64 PHOTO = 1;
constexpr u32 PHOTO_WIDTH = 6000;
constexpr u32 PHOTO_HEIGHT = 4000;

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The producer between the canvas and the preview: counts the frames, so a repaint that drew
// nothing is seen.
class CountingProducer : public NanoVGWidget::ContentProducer {
public:
    explicit CountingProducer(NanoVGWidget::ContentProducer* producer) : m_producer(producer) {}
    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override {
        ++frames;
        m_producer->render(gpu, view, uistate);
    }
    int frames = 0;

private:
    NanoVGWidget::ContentProducer* m_producer;
};

// The reference: the photo's level drawn as one textured quad where the preview puts it (the canvas
// less 5 pixels, the photo's 3:2 fitted in).
class QuadProducer : public NanoVGWidget::ContentProducer {
public:
    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override {
        ++frames;
        gpuphoto_t* photo = gputracker_photo(gpu_tracker(*gpu), PHOTO);
        if (!photo || !gputexture_is_loaded(photo->levels[level])) return;
        gputexture_t& texture = photo->levels[level];
        gpuview_use_texture(*view, &texture);
        const Rect2 content = Rect2::fromSize(uistate->m_width, uistate->m_height).expanded(-5.0f, -5.0f);
        const Rect2 target = Rect2::fromSize(f32(PHOTO_WIDTH), f32(PHOTO_HEIGHT)).fittedInto(content);
        gpunanovg_draw_texture(gpu->nanovg_ctx, gputexture_touch(texture), Rect2::fromSize(1.0f, 1.0f),
                               target, ORIENTATION_None, 1.0f);
    }
    u32 level = 0;
    int frames = 0;
};

bool exposed(QWidget* widget) {
    return widget->windowHandle() && widget->windowHandle()->isExposed();
}

// A canvas that only clears: the frame's fixed cost (the clear) at the same size.
class EmptyProducer : public NanoVGWidget::ContentProducer {
public:
    void render(gpu_t*, gpuview_t*, UIState*) override {}
};

struct Scene {
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<NanoVGWidget> bare;
    EmptyProducer empty;
    std::unique_ptr<CountingProducer> counter;
    std::unique_ptr<NanoVGWidget> reference;
    QuadProducer quad;
};

Scene* g_scene = nullptr;

// Levels 0 and 2 and the histogram of the photo, uploaded from noise pictures of their sizes.
bool load_levels(gpu_t& gpu, NanoVGWidget* canvas) {
    gpuphoto_t* photo = gputracker_photo(gpu_tracker(gpu), PHOTO);
    if (!photo) return false;
    bool ok = true;
    canvas->makeCurrent();
    for (const u32 level : {0u, 2u}) {
        pixels_t pixels;
        image_t image;
        image_init(image);
        ok = ok && bench::make_test_photo(pixels, PHOTO_WIDTH >> level, PHOTO_HEIGHT >> level, 7 + level) &&
             image_set(image, IMAGEFORMAT_JPEG, pixels) && gputexture_upload(photo->levels[level], image);
        if (ok && level == 2) {
            histogram_t histogram;
            histogram_init(histogram);
            ok = histogram_compute(histogram, pixels);
            histogram_copy(photo->histogram, histogram);
            histogram_release(histogram);
        }
        image_term(image);
        pixels_term(pixels);
    }
    canvas->doneCurrent();
    photo->loaded = gpuphoto_loadedbits(*photo);
    return ok;
}

void run_case(benchmark::State& state, int width, int height, u32 level) {
    if (!g_scene) return state.SkipWithError("no scene");
    NanoVGWidget* canvas = g_scene->window->previewWidget()->canvas();
    canvas->setFixedSize(width, height);
    g_scene->reference->setFixedSize(width, height);
    g_scene->bare->setFixedSize(width, height);
    g_scene->window->adjustSize();
    g_scene->quad.level = level;
    const auto shown = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    } while ((!exposed(g_scene->window.get()) || !exposed(g_scene->reference.get())) &&
             std::chrono::steady_clock::now() < shown);
    // The warm-up grabs (framebuffers made at the new size); the measured rounds paint only.
    void (*paint)(QOpenGLWidget&) = bench::grab_finished;
    auto ours = [&](double& seconds) {
        const int before = g_scene->counter->frames;
        const double start = thread_seconds();
        paint(*canvas);
        seconds = thread_seconds() - start;
        return g_scene->counter->frames > before;
    };
    double bare_total = 0;
    auto reference = [&](double& seconds) {
        const double bare_start = thread_seconds();
        paint(*g_scene->bare);
        bare_total += thread_seconds() - bare_start;
        const int before = g_scene->quad.frames;
        const double start = thread_seconds();
        paint(*g_scene->reference);
        seconds = thread_seconds() - start;
        return g_scene->quad.frames > before;
    };
    // Warm up: fonts and glyphs in place, and the level the canvas wants must be the loaded one.
    double ignored = 0;
    ours(ignored);
    reference(ignored);
    bare_total = 0;
    paint = bench::paint_finished;
    gpuphoto_t* photo = gputracker_photo(gpu_tracker(AppContext().gui()->gpu()), PHOTO);
    if (!photo || photo->pending != 0) return state.SkipWithError("the canvas asked for another level");
    const bench::Rounds rounds = bench::run_rounds(state, ours, reference);
    if (!rounds.all_ok) return state.SkipWithError("a side drew no frame");
    const double n = double(state.iterations());
    state.counters["ours_ms"] = n > 0 ? rounds.ours_total / n * 1e3 : 0;
    state.counters["ref_ms"] = n > 0 ? rounds.reference_total / n * 1e3 : 0;
    state.counters["bare_ms"] = n > 0 ? bare_total / n * 1e3 : 0;
    state.counters["ratio"] = rounds.ratio;
    // Both sides less the bare frame (the clear): what the drawing itself costs.
    const double net_reference = rounds.reference_total - bare_total;
    state.counters["net_ratio"] = net_reference > 0 ? (rounds.ours_total - bare_total) / net_reference : 0;
    bench::report_load(state);
}

void BM_PreviewFrameFit(benchmark::State& state) {
    run_case(state, 1600, 1000, 2);
}
void BM_PreviewFrameFullSize(benchmark::State& state) {
    run_case(state, int(PHOTO_WIDTH), int(PHOTO_HEIGHT), 0);
}
BENCHMARK(BM_PreviewFrameFit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
QM_BENCH_HEADLINE(BM_PreviewFrameFit,
                  {.counter = "ratio",
                   .reference = "a canvas of the same size drawing the same texture as one bare quad",
                   .goal = "<= 2"});
BENCHMARK(BM_PreviewFrameFullSize)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
QM_BENCH_HEADLINE(BM_PreviewFrameFullSize,
                  {.counter = "ratio",
                   .reference = "a canvas of the same size drawing the same texture as one bare quad",
                   .goal = "<= 1.5"});

bool seed_photo() {
    return SchemaContext().connection().execute(String(
        "INSERT INTO photos (id, uuid, name, location, is_saved, is_image, format, width, height, rating,"
        " shutter_speed, aperture, iso, focal_length) VALUES (1, 'bench-photo', 'BENCH_0001.jpg',"
        " 'Local Disk', 1, 1, 'JPEG', 6000, 4000, 3, '1/125', '8', '100', '50');"));
}

} // namespace

int main(int argc, char** argv) {
    int status = 1;
    bench::StartedApplication started("qm-preview-bench", 0, bench::Display::Windowed, seed_photo);
    if (!started.ok) return status;
    AppContext app;
    GUIApplication* gui = started.gui;
    gui->createModels();
    app.options().preview.setDefaults();
    {
        Scene scene;
        scene.window = std::make_unique<MainWindow>();
        gui->setMainWindowForTests(scene.window.get());
        PreviewWidget* preview = scene.window->previewWidget();
        scene.counter = std::make_unique<CountingProducer>(preview);
        preview->canvas()->setContentProducer(scene.counter.get());
        scene.window->setCentralWidget(preview);
        scene.window->loupeWidget(0)->hide();
        scene.window->loupeWidget(1)->hide();
        scene.reference = std::make_unique<NanoVGWidget>();
        scene.reference->setContentProducer(&scene.quad);
        scene.bare = std::make_unique<NanoVGWidget>();
        scene.bare->setContentProducer(&scene.empty);
        scene.bare->show();
        scene.window->show();
        scene.reference->show();
        // Repaints draw only into windows the display has shown.
        const auto shown = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((!exposed(scene.window.get()) || !exposed(scene.reference.get())) &&
               std::chrono::steady_clock::now() < shown)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        preview->viewPhoto(PhotoId(PHOTO));
        bench::grab_finished(*preview->canvas());
        bench::grab_finished(*scene.reference);
        if (load_levels(gui->gpu(), preview->canvas())) {
            g_scene = &scene;
            status = bench::run_benchmarks(argc, argv);
            g_scene = nullptr;
        }
        gui->setMainWindowForTests(nullptr);
        scene.reference.reset();
        scene.bare.reset();
        scene.window.reset();
    }
    return status;
}
