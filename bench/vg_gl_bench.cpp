// One 1280 × 800 canvas frame through the renderer's OpenGL 3 path into a framebuffer: 100 rounded
// rectangles (filled, stroked 1 px) and four 256 × 256 photos drawn at 300 × 300, glFinish
// included. Reference in the same loop: QPainter (antialiased, smooth pixmap transform) drawing the
// same on a QImage of that size. The two alternate which runs first; wall-clock time (Mesa's
// llvmpipe rasterises on threads of its own). Counters: "time_vs_qpainter" (goal at most 1 on
// llvmpipe), "cpu_vs_qpainter" (the same with the process's CPU time, all of llvmpipe's threads
// counted), "clear_floor_us" (a bare clear and glFinish: the floor of any GPU frame) and the
// machine load. Needs an X display: make bench runs it under xvfb-run.

#include "qm/core/context.h"
#include "qm/vg/gl/vggl.h"

#include <QGuiApplication>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QPainter>

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <algorithm>
#include <sys/resource.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace qm;
using bench_clock = std::chrono::steady_clock;

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 800;
constexpr int BOXES = 100;
constexpr int PHOTOS = 4;
constexpr int PHOTO_SIZE = 256;
constexpr float PHOTO_DRAWN = 300;

QOpenGLContext* g_context = nullptr;
QOffscreenSurface* g_surface = nullptr;

double load_1min() {
    double load[1] = {-1};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// CPU time of the whole process (llvmpipe's threads included) in microseconds.
double process_cpu_us() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 + double(usage.ru_utime.tv_usec) +
           double(usage.ru_stime.tv_usec);
}

double since_us(bench_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(bench_clock::now() - start).count();
}

// A photo-like gradient with some detail.
QImage make_photo(int seed) {
    QImage image(PHOTO_SIZE, PHOTO_SIZE, QImage::Format_RGBA8888);
    for (int y = 0; y < PHOTO_SIZE; y++) {
        uchar* row = image.scanLine(y);
        for (int x = 0; x < PHOTO_SIZE; x++) {
            row[x * 4 + 0] = uchar((x + seed * 40) & 255);
            row[x * 4 + 1] = uchar((y * 2 + seed * 17) & 255);
            row[x * 4 + 2] = uchar(((x ^ y) + seed * 90) & 255);
            row[x * 4 + 3] = 255;
        }
    }
    return image;
}

float box_x(int i) {
    return 8 + float(i % 10) * 127;
}
float box_y(int i) {
    return 8 + float(i / 10) * 79;
}
float photo_x(int i) {
    return 20 + float(i) * 310;
}

void draw_ours(NVGcontext* vg, const std::vector<s32>& photos) {
    nvgBeginFrame(vg, WIDTH, HEIGHT, 1);
    for (int i = 0; i < BOXES; i++) {
        nvgBeginPath(vg);
        nvgRoundedRect(vg, box_x(i), box_y(i), 118, 70, 4);
        nvgFillColor(vg, nvgRGBAf(0.2f, 0.22f, 0.25f, 1));
        nvgFill(vg);
        nvgStrokeColor(vg, nvgRGBAf(0.9f, 0.6f, 0.1f, 1));
        nvgStrokeWidth(vg, 1);
        nvgStroke(vg);
    }
    for (int i = 0; i < PHOTOS; i++) {
        nvgBeginPath(vg);
        nvgRect(vg, photo_x(i), 250, PHOTO_DRAWN, PHOTO_DRAWN);
        nvgFillPaint(vg,
                     nvgImagePattern(vg, photo_x(i), 250, PHOTO_DRAWN, PHOTO_DRAWN, 0, photos[size_t(i)], 1));
        nvgFill(vg);
    }
    nvgEndFrame(vg);
}

void draw_qpainter(QImage& target, const std::vector<QImage>& photos) {
    target.fill(Qt::black);
    QPainter painter(&target);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setBrush(QColor::fromRgbF(0.2f, 0.22f, 0.25f, 1));
    painter.setPen(QPen(QColor::fromRgbF(0.9f, 0.6f, 0.1f, 1), 1));
    for (int i = 0; i < BOXES; i++)
        painter.drawRoundedRect(QRectF(box_x(i), box_y(i), 118, 70), 4, 4);
    for (int i = 0; i < PHOTOS; i++)
        painter.drawImage(QRectF(photo_x(i), 250, PHOTO_DRAWN, PHOTO_DRAWN), photos[size_t(i)]);
    painter.end();
}

void BM_GpuCanvasFrame(benchmark::State& state) {
    if (!g_context) {
        state.SkipWithError("no OpenGL context (run under xvfb-run)");
        return;
    }
    context_init();
    {
        g_context->makeCurrent(g_surface);
        QOpenGLFunctions* f = g_context->functions();
        NVGcontext* vg = nvgCreateGL3(NVG_ANTIALIAS | NVG_SCISSORING);
        QOpenGLFramebufferObject fbo(WIDTH, HEIGHT, QOpenGLFramebufferObject::CombinedDepthStencil);
        std::vector<QImage> photos;
        std::vector<s32> images;
        for (int i = 0; i < PHOTOS; i++) {
            photos.push_back(make_photo(i));
            if (vg)
                images.push_back(
                    nvgCreateImageRGBA(vg, PHOTO_SIZE, PHOTO_SIZE, 0, photos.back().constBits()));
        }
        for (QImage& photo : photos)
            photo = photo.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QImage target(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
        if (!vg || !fbo.isValid()) {
            state.SkipWithError("no OpenGL 3 renderer or no framebuffer");
        } else {
            const auto gpu_frame = [&](bool draw) {
                fbo.bind();
                f->glViewport(0, 0, WIDTH, HEIGHT);
                f->glClearColor(0, 0, 0, 1);
                f->glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
                if (draw) draw_ours(vg, images);
                f->glFinish();
            };
            gpu_frame(true); // warm-up: shader, buffers and arrays at their steady size
            draw_qpainter(target, photos);
            std::vector<double> ratios;
            double ours_us = 0, qt_us = 0, floor_us = 0, ours_cpu_us = 0, qt_cpu_us = 0;
            bool ours_first = true;
            for (auto _ : state) {
                double ours = 0, qt = 0;
                for (int pass = 0; pass < 2; pass++) {
                    const bool run_ours = (pass == 0) == ours_first;
                    const auto start = bench_clock::now();
                    const double cpu_start = process_cpu_us();
                    if (run_ours) {
                        gpu_frame(true);
                        ours = since_us(start);
                        ours_cpu_us += process_cpu_us() - cpu_start;
                    } else {
                        draw_qpainter(target, photos);
                        qt = since_us(start);
                        qt_cpu_us += process_cpu_us() - cpu_start;
                    }
                }
                const auto start = bench_clock::now();
                gpu_frame(false);
                floor_us += since_us(start);
                ours_first = !ours_first;
                ours_us += ours;
                qt_us += qt;
                if (qt > 0) ratios.push_back(ours / qt);
            }
            const double n = double(state.iterations());
            state.counters["ours_us"] = n > 0 ? ours_us / n : 0;
            state.counters["qpainter_us"] = n > 0 ? qt_us / n : 0;
            state.counters["clear_floor_us"] = n > 0 ? floor_us / n : 0;
            state.counters["time_vs_qpainter"] = qt_us > 0 ? ours_us / qt_us : 0;
            state.counters["median_ratio"] = median(ratios);
            state.counters["cpu_vs_qpainter"] = qt_cpu_us > 0 ? ours_cpu_us / qt_cpu_us : 0;
            state.counters["load_1min"] = load_1min();
            state.counters["cores"] = double(std::thread::hardware_concurrency());
        }
        fbo.release();
        nvgDeleteGL3(vg);
    }
    context_term();
}
BENCHMARK(BM_GpuCanvasFrame)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
QM_BENCH_HEADLINE(BM_GpuCanvasFrame, {.counter = "time_vs_qpainter",
                                      .reference = "QPainter drawing the same frame on a QImage",
                                      .goal = "<= 1"});

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (!std::getenv("LIBGL_ALWAYS_SOFTWARE")) setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    std::unique_ptr<QGuiApplication> app;
    std::unique_ptr<QOpenGLContext> context;
    std::unique_ptr<QOffscreenSurface> surface;
    if (std::getenv("DISPLAY")) {
        static int app_argc = 1;
        static char arg0[] = "qm_bench_vg_gl";
        static char* app_argv[] = {arg0, nullptr};
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        app = std::make_unique<QGuiApplication>(app_argc, app_argv);
        context = std::make_unique<QOpenGLContext>();
        context->setShareContext(QOpenGLContext::globalShareContext());
        if (context->create()) {
            surface = std::make_unique<QOffscreenSurface>();
            surface->setFormat(context->format());
            surface->create();
            if (context->makeCurrent(surface.get()) && nvgLoadFunctionsGL3()) {
                g_context = context.get();
                g_surface = surface.get();
                std::printf("OpenGL %d.%d: %s\n", context->format().majorVersion(),
                            context->format().minorVersion(),
                            reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER)));
            }
        }
    }
    std::printf("machine load at start: %.2f\n", load_1min());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("machine load at end: %.2f\n", load_1min());
    // The contexts stay until the process ends: Mesa tears its driver down at exit.
    (void)context.release();
    (void)surface.release();
    (void)app.release();
    return 0;
}
