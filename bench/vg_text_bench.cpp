// Text in the vector renderer, each next to Qt doing the same work in the same loop (the two
// alternate which runs first):
//  - BM_LabelledFrame: the busiest canvas frame, 100 rounded rectangles stroked 1 px, each with a
//    20-character label in "sans" 12 px and a number in "mono", through the OpenGL 3 path into a
//    1280 × 800 framebuffer with glFinish, glyph cache warm; reference QPainter (antialiased) drawing
//    the same with the same DejaVu fonts on a QImage of that size. Wall-clock time (llvmpipe
//    rasterises on threads of its own). Counters: "time_vs_qpainter" (goal at most 1 on llvmpipe),
//    "clear_floor_us" (a bare clear and glFinish), "cold_first_frame_us" (the same frame from a fresh
//    renderer, every glyph rasterised and uploaded) and the machine load.
//  - BM_LabelBounds: nvgTextBounds of the 100 labels against QFontMetricsF::horizontalAdvance of the
//    same texts; "time_vs_qfontmetrics" (goal at most 0.5).
// Needs an X display: make bench runs it under xvfb-run.

#include "bench_support.h"

#include "qm/core/context.h"
#include "qm/vg/gl/vggl.h"
#include "qm/vg/vg.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QPainter>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace qm;
using bench_clock = std::chrono::steady_clock;

constexpr int WIDTH = 1280;
constexpr int HEIGHT = 800;
constexpr int BOXES = 100;

QOpenGLContext* g_context = nullptr;
QOffscreenSurface* g_surface = nullptr;
std::vector<u8> g_sans, g_mono;
QString g_sansFamily, g_monoFamily;

std::vector<u8> read_file(const char* path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

double since_us(bench_clock::time_point start) {
    return std::chrono::duration<double, std::micro>(bench_clock::now() - start).count();
}

float box_x(int i) {
    return 8 + float(i % 10) * 127;
}
float box_y(int i) {
    return 8 + float(i / 10) * 79;
}

struct Labels {
    std::vector<std::string> label; // 20 characters each
    std::vector<std::string> number;
    std::vector<QString> qlabel, qnumber;
};

Labels make_labels() {
    Labels labels;
    for (int i = 0; i < BOXES; i++) {
        char text[32];
        std::snprintf(text, sizeof(text), "Camera %03d Nikon Z6%c", i, 'A' + i % 26);
        labels.label.push_back(text);
        std::snprintf(text, sizeof(text), "%d", 1000 + i * 37);
        labels.number.push_back(text);
        labels.qlabel.push_back(QString::fromUtf8(labels.label.back().c_str()));
        labels.qnumber.push_back(QString::fromUtf8(labels.number.back().c_str()));
    }
    return labels;
}

NVGcontext* create_renderer() {
    NVGcontext* vg = nvgCreateGL3(NVG_ANTIALIAS | NVG_SCISSORING);
    if (!vg) return nullptr;
    if (nvgCreateFontMem(vg, "sans", g_sans.data(), s32(g_sans.size()), 0) != 0 ||
        nvgCreateFontMem(vg, "mono", g_mono.data(), s32(g_mono.size()), 0) != 1) {
        nvgDeleteGL3(vg);
        return nullptr;
    }
    return vg;
}

void draw_ours(NVGcontext* vg, const Labels& labels) {
    nvgBeginFrame(vg, WIDTH, HEIGHT, 1);
    nvgStrokeColor(vg, nvgRGBAf(0.9f, 0.6f, 0.1f, 1));
    nvgStrokeWidth(vg, 1);
    nvgFillColor(vg, nvgRGBAf(0.92f, 0.92f, 0.92f, 1));
    nvgFontSize(vg, 12);
    for (int i = 0; i < BOXES; i++) {
        nvgBeginPath(vg);
        nvgRoundedRect(vg, box_x(i), box_y(i), 118, 70, 4);
        nvgStroke(vg);
        nvgFontFaceId(vg, 0);
        nvgText(vg, box_x(i) + 4, box_y(i) + 20, labels.label[size_t(i)].c_str(), nullptr);
        nvgFontFaceId(vg, 1);
        nvgText(vg, box_x(i) + 4, box_y(i) + 40, labels.number[size_t(i)].c_str(), nullptr);
    }
    nvgEndFrame(vg);
}

void draw_qpainter(QImage& target, const Labels& labels, const QFont& sans, const QFont& mono) {
    target.fill(Qt::black);
    QPainter painter(&target);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const QPen box(QColor::fromRgbF(0.9f, 0.6f, 0.1f, 1), 1);
    const QPen text(QColor::fromRgbF(0.92f, 0.92f, 0.92f, 1));
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < BOXES; i++) {
        painter.setPen(box);
        painter.drawRoundedRect(QRectF(box_x(i), box_y(i), 118, 70), 4, 4);
        painter.setPen(text);
        painter.setFont(sans);
        painter.drawText(QPointF(box_x(i) + 4, box_y(i) + 20), labels.qlabel[size_t(i)]);
        painter.setFont(mono);
        painter.drawText(QPointF(box_x(i) + 4, box_y(i) + 40), labels.qnumber[size_t(i)]);
    }
    painter.end();
}

QFont pixel_font(const QString& family) {
    QFont font(family);
    font.setPixelSize(12);
    return font;
}

void BM_LabelledFrame(benchmark::State& state) {
    if (!g_context) {
        state.SkipWithError("no OpenGL context (run under xvfb-run)");
        return;
    }
    context_init();
    {
        g_context->makeCurrent(g_surface);
        QOpenGLFunctions* f = g_context->functions();
        QOpenGLFramebufferObject fbo(WIDTH, HEIGHT, QOpenGLFramebufferObject::CombinedDepthStencil);
        const Labels labels = make_labels();
        const QFont sans = pixel_font(g_sansFamily), mono = pixel_font(g_monoFamily);
        QImage target(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
        const auto gpu_frame = [&](NVGcontext* vg) {
            fbo.bind();
            f->glViewport(0, 0, WIDTH, HEIGHT);
            f->glClearColor(0, 0, 0, 1);
            f->glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            if (vg) draw_ours(vg, labels);
            f->glFinish();
        };
        // The cold frame: a fresh renderer rasterises and uploads every glyph.
        double cold_us = 0;
        if (NVGcontext* cold = create_renderer()) {
            const auto start = bench_clock::now();
            gpu_frame(cold);
            cold_us = since_us(start);
            nvgDeleteGL3(cold);
        }
        NVGcontext* vg = create_renderer();
        if (!vg || !fbo.isValid()) {
            state.SkipWithError("no OpenGL 3 renderer, no fonts or no framebuffer");
        } else {
            gpu_frame(vg); // warm-up: glyphs, shader and arrays at their steady size
            draw_qpainter(target, labels, sans, mono);
            std::vector<double> ratios;
            double ours_us = 0, qt_us = 0, floor_us = 0;
            bool ours_first = true;
            for (auto _ : state) {
                double ours = 0, qt = 0;
                for (int pass = 0; pass < 2; pass++) {
                    const auto start = bench_clock::now();
                    if ((pass == 0) == ours_first) {
                        gpu_frame(vg);
                        ours = since_us(start);
                    } else {
                        draw_qpainter(target, labels, sans, mono);
                        qt = since_us(start);
                    }
                }
                const auto start = bench_clock::now();
                gpu_frame(nullptr);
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
            state.counters["cold_first_frame_us"] = cold_us;
            state.counters["time_vs_qpainter"] = qt_us > 0 ? ours_us / qt_us : 0;
            state.counters["median_ratio"] = bench::median(ratios);
            bench::report_load(state);
        }
        fbo.release();
        if (vg) nvgDeleteGL3(vg);
    }
    context_term();
}
BENCHMARK(BM_LabelledFrame)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
QM_BENCH_HEADLINE(BM_LabelledFrame,
                  {.counter = "time_vs_qpainter",
                   .reference = "QPainter drawing the same labels and rectangles on a QImage",
                   .goal = "<= 1"});

void BM_LabelBounds(benchmark::State& state) {
    if (!g_context) {
        state.SkipWithError("no OpenGL context (run under xvfb-run)");
        return;
    }
    context_init();
    {
        g_context->makeCurrent(g_surface);
        const Labels labels = make_labels();
        const QFontMetricsF metrics(pixel_font(g_sansFamily));
        NVGcontext* vg = create_renderer();
        if (!vg) {
            state.SkipWithError("no OpenGL 3 renderer or no fonts");
        } else {
            nvgBeginFrame(vg, WIDTH, HEIGHT, 1);
            nvgFontFaceId(vg, 0);
            nvgFontSize(vg, 12);
            double sink = 0;
            const auto ours_pass = [&] {
                for (int i = 0; i < BOXES; i++) {
                    f32 bounds[4];
                    sink += nvgTextBounds(vg, box_x(i), box_y(i), labels.label[size_t(i)].c_str(), nullptr,
                                          bounds);
                }
            };
            const auto qt_pass = [&] {
                for (int i = 0; i < BOXES; i++)
                    sink += metrics.horizontalAdvance(labels.qlabel[size_t(i)]);
            };
            ours_pass(); // warm: every glyph measured once
            qt_pass();
            std::vector<double> ratios;
            double ours_us = 0, qt_us = 0;
            bool ours_first = true;
            for (auto _ : state) {
                double ours = 0, qt = 0;
                for (int pass = 0; pass < 2; pass++) {
                    const auto start = bench_clock::now();
                    if ((pass == 0) == ours_first) {
                        ours_pass();
                        ours = since_us(start);
                    } else {
                        qt_pass();
                        qt = since_us(start);
                    }
                }
                ours_first = !ours_first;
                ours_us += ours;
                qt_us += qt;
                if (qt > 0) ratios.push_back(ours / qt);
            }
            benchmark::DoNotOptimize(sink);
            const double n = double(state.iterations());
            state.counters["ours_us"] = n > 0 ? ours_us / n : 0;
            state.counters["qfontmetrics_us"] = n > 0 ? qt_us / n : 0;
            state.counters["time_vs_qfontmetrics"] = qt_us > 0 ? ours_us / qt_us : 0;
            state.counters["median_ratio"] = bench::median(ratios);
            bench::report_load(state);
            nvgEndFrame(vg);
            nvgDeleteGL3(vg);
        }
    }
    context_term();
}
BENCHMARK(BM_LabelBounds)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
QM_BENCH_HEADLINE(BM_LabelBounds, {.counter = "time_vs_qfontmetrics",
                                   .reference = "QFontMetricsF::horizontalAdvance of the same texts",
                                   .goal = "<= 0.5"});

} // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    if (!std::getenv("LIBGL_ALWAYS_SOFTWARE")) setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    g_sans = read_file(QM_DEJAVU_SANS);
    g_mono = read_file(QM_DEJAVU_SANS_MONO);
    std::unique_ptr<QGuiApplication> app;
    std::unique_ptr<QOpenGLContext> context;
    std::unique_ptr<QOffscreenSurface> surface;
    if (std::getenv("DISPLAY") && !g_sans.empty() && !g_mono.empty()) {
        static int app_argc = 1;
        static char arg0[] = "qm_bench_vg_text";
        static char* app_argv[] = {arg0, nullptr};
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        app = std::make_unique<QGuiApplication>(app_argc, app_argv);
        // QPainter draws with the very same font files.
        const int sansId = QFontDatabase::addApplicationFontFromData(
            QByteArray(reinterpret_cast<const char*>(g_sans.data()), qsizetype(g_sans.size())));
        const int monoId = QFontDatabase::addApplicationFontFromData(
            QByteArray(reinterpret_cast<const char*>(g_mono.data()), qsizetype(g_mono.size())));
        if (sansId >= 0 && monoId >= 0) {
            g_sansFamily = QFontDatabase::applicationFontFamilies(sansId).value(0);
            g_monoFamily = QFontDatabase::applicationFontFamilies(monoId).value(0);
        }
        context = std::make_unique<QOpenGLContext>();
        context->setShareContext(QOpenGLContext::globalShareContext());
        if (context->create()) {
            surface = std::make_unique<QOffscreenSurface>();
            surface->setFormat(context->format());
            surface->create();
            if (context->makeCurrent(surface.get()) && nvgLoadFunctionsGL3()) {
                g_context = context.get();
                g_surface = surface.get();
                std::printf("OpenGL %d.%d: %s; QPainter fonts \"%s\" and \"%s\"\n",
                            context->format().majorVersion(), context->format().minorVersion(),
                            reinterpret_cast<const char*>(context->functions()->glGetString(GL_RENDERER)),
                            g_sansFamily.toUtf8().constData(), g_monoFamily.toUtf8().constData());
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
