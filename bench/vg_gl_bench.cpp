// One 1280 × 800 canvas frame through the renderer's OpenGL 3 path into a framebuffer: 100 rounded
// rectangles (filled, stroked 1 px) and four 256 × 256 photos drawn at 300 × 300, glFinish
// included. Timed in the same loop, the order of the three rotating from round to round:
//  - ours: the renderer drawing the frame;
//  - the floor: the same pixels with the least OpenGL work that draws them (one program, the whole
//    scene in one vertex buffer filled once, the photos uploaded once, one draw for the rectangles
//    and one per photo, the renderer's clear, glFinish included), shown once to draw the renderer's
//    pixels: what any OpenGL renderer pays at least for this frame on this driver;
//  - QPainter (antialiased, smooth pixmap transform) drawing the same on a QImage of that size.
// Wall-clock time (Mesa's llvmpipe rasterises on threads of its own). Counters: "ours_vs_floor"
// (the headline, goal at most 1.05: what the renderer costs beyond the floor), "time_vs_qpainter"
// (ours over QPainter: a figure, since on a software rasteriser the floor itself costs about twice
// QPainter), "floor_vs_qpainter" (the floor over QPainter: what OpenGL through llvmpipe itself
// costs against the raster engine), "cpu_vs_qpainter" (ours over QPainter in the process's CPU
// time, all of llvmpipe's threads counted), "floor_pixels_off_pct" (the share of pixels where the
// floor's frame differs from the renderer's by more than a rounding), "clear_floor_us" (a bare
// clear and glFinish) and the machine load. Needs an X display: make bench runs it under xvfb-run.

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
#include "vg_gl_floor.h"

#include <sys/resource.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
constexpr bench::floor_color BOX_FILL{0.2f, 0.22f, 0.25f, 1};
constexpr bench::floor_color BOX_STROKE{0.9f, 0.6f, 0.1f, 1};

QOpenGLContext* g_context = nullptr;
QOffscreenSurface* g_surface = nullptr;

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
        nvgFillColor(vg, nvgRGBAf(BOX_FILL.r, BOX_FILL.g, BOX_FILL.b, BOX_FILL.a));
        nvgFill(vg);
        nvgStrokeColor(vg, nvgRGBAf(BOX_STROKE.r, BOX_STROKE.g, BOX_STROKE.b, BOX_STROKE.a));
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

// The frame's scene for the floor: the rectangles in one untextured run, each photo (straight RGBA,
// uploaded here) in a run of its own.
bool build_floor(bench::gl_floor& floor, const std::vector<QImage>& photos) {
    if (!bench::floor_init(floor)) return false;
    bench::floor_run(floor, 0, bench::floor_texel::none);
    for (int i = 0; i < BOXES; i++) {
        bench::floor_rounded_fill(floor, box_x(i), box_y(i), 118, 70, 4, BOX_FILL);
        bench::floor_rounded_stroke(floor, box_x(i), box_y(i), 118, 70, 4, BOX_STROKE);
    }
    for (int i = 0; i < PHOTOS; i++) {
        const GLuint texture =
            bench::floor_add_texture(floor, PHOTO_SIZE, PHOTO_SIZE, GL_RGBA, photos[size_t(i)].constBits());
        bench::floor_run(floor, texture, bench::floor_texel::rgba);
        bench::floor_quad(floor, photo_x(i), 250, photo_x(i) + PHOTO_DRAWN, 250 + PHOTO_DRAWN, 0, 0, 1, 1,
                          {1, 1, 1, 1});
    }
    bench::floor_upload(floor, WIDTH, HEIGHT);
    return true;
}

void draw_qpainter(QImage& target, const std::vector<QImage>& photos) {
    target.fill(Qt::black);
    QPainter painter(&target);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setBrush(QColor::fromRgbF(BOX_FILL.r, BOX_FILL.g, BOX_FILL.b, BOX_FILL.a));
    painter.setPen(QPen(QColor::fromRgbF(BOX_STROKE.r, BOX_STROKE.g, BOX_STROKE.b, BOX_STROKE.a), 1));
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
        bench::gl_floor floor;
        const bool floor_built = build_floor(floor, photos);
        for (QImage& photo : photos)
            photo = photo.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        QImage target(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
        if (!vg || !fbo.isValid() || !floor_built) {
            state.SkipWithError("no OpenGL 3 renderer, no framebuffer or no floor program");
        } else {
            const auto begin_frame = [&] {
                fbo.bind();
                f->glViewport(0, 0, WIDTH, HEIGHT);
                f->glClearColor(0, 0, 0, 1);
                f->glClear(bench::FRAME_CLEAR);
            };
            const auto ours_frame = [&] {
                begin_frame();
                draw_ours(vg, images);
                f->glFinish();
            };
            const auto floor_frame = [&] {
                begin_frame();
                bench::floor_draw(floor);
                f->glFinish();
            };
            const auto clear_frame = [&] {
                begin_frame();
                f->glFinish();
            };
            // Warm-up: shader, buffers and arrays at their steady size; the floor's frame shown to be
            // the renderer's.
            ours_frame();
            const std::vector<u8> ours_pixels = bench::floor_read_pixels(floor.gl, WIDTH, HEIGHT);
            floor_frame();
            bench::floor_unbind(floor);
            bench::floor_check(state, ours_pixels, bench::floor_read_pixels(floor.gl, WIDTH, HEIGHT));
            draw_qpainter(target, photos);
            bench::frame_rounds rounds;
            double clear_us = 0, ours_cpu_us = 0, qt_cpu_us = 0;
            u64 round = 0;
            for (auto _ : state) {
                double round_us[bench::FRAME_SIDES] = {};
                for (int position = 0; position < bench::FRAME_SIDES; position++) {
                    const bench::frame_side side = bench::frame_side_at(round, position);
                    const auto start = bench_clock::now();
                    const double cpu_start = process_cpu_us();
                    if (side == bench::frame_side::ours) ours_frame();
                    if (side == bench::frame_side::floor) floor_frame();
                    if (side == bench::frame_side::qpainter) draw_qpainter(target, photos);
                    round_us[int(side)] = since_us(start);
                    const double cpu_us = process_cpu_us() - cpu_start;
                    if (side == bench::frame_side::ours) ours_cpu_us += cpu_us;
                    if (side == bench::frame_side::qpainter) qt_cpu_us += cpu_us;
                    if (side == bench::frame_side::floor) bench::floor_unbind(floor);
                }
                round++;
                const auto start = bench_clock::now();
                clear_frame();
                clear_us += since_us(start);
                bench::frame_rounds_add(rounds, round_us);
            }
            bench::report_sides(state, rounds);
            const double n = double(state.iterations());
            state.counters["clear_floor_us"] = n > 0 ? clear_us / n : 0;
            state.counters["cpu_vs_qpainter"] = qt_cpu_us > 0 ? ours_cpu_us / qt_cpu_us : 0;
            bench::report_load(state);
        }
        bench::floor_term(floor);
        fbo.release();
        nvgDeleteGL3(vg);
    }
    context_term();
}
BENCHMARK(BM_GpuCanvasFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();
QM_BENCH_HEADLINE(BM_GpuCanvasFrame,
                  {.counter = "ours_vs_floor",
                   .reference = "the least OpenGL work that draws the same frame, in the same loop",
                   .goal = "<= 1.05"});

} // namespace

int main(int argc, char** argv) {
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
    const int status = bench::run_benchmarks(argc, argv);
    // The contexts stay until the process ends: Mesa tears its driver down at exit.
    (void)context.release();
    (void)surface.release();
    (void)app.release();
    return status;
}
