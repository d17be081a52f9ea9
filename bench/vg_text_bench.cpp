// Text in the vector renderer, each next to Qt doing the same work in the same loop:
//  - BM_LabelledFrame: the busiest canvas frame, 100 rounded rectangles stroked 1 px, each with a
//    20-character label in "sans" 12 px and a number in "mono", into a 1280 × 800 framebuffer with
//    glFinish. Timed in the same loop, the order of the three rotating from round to round: ours
//    (the renderer's OpenGL 3 path, glyph cache warm); the floor (the same pixels with the least
//    OpenGL work that draws them: one program, the whole scene in one vertex buffer filled once,
//    the glyph atlas rasterised by the same font stash and uploaded once, one draw for the strokes
//    and one for the glyphs, the renderer's clear; shown once to draw the renderer's pixels);
//    QPainter (antialiased) drawing the same with the same DejaVu fonts on a QImage of that size.
//    Wall-clock time (llvmpipe rasterises on threads of its own). Counters: "ours_vs_floor" (the
//    headline, goal at most 1.05: what the renderer costs beyond the floor), "time_vs_qpainter"
//    (ours over QPainter: a figure, since on a software rasteriser the floor itself costs about
//    twice QPainter), "floor_vs_qpainter" (the floor over QPainter: what OpenGL through llvmpipe
//    itself costs against the raster engine), "floor_pixels_off_pct" (the share of pixels where the
//    floor's frame differs from the renderer's by more than a rounding), "clear_floor_us" (a bare
//    clear and glFinish), "cold_first_frame_us" (the same frame from a fresh renderer, every glyph
//    rasterised and uploaded) and the machine load.
//  - BM_LabelBounds: nvgTextBounds of the 100 labels against QFontMetricsF::horizontalAdvance of the
//    same texts, the two alternating which runs first; "time_vs_qfontmetrics" (goal at most 0.5).
// Needs an X display: make bench runs it under xvfb-run.

#include "bench_support.h"
#include "vg_gl_floor.h"

#include "qm/core/context.h"
#include "qm/vg/fontstash.h"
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
constexpr int ATLAS_SIZE = 512;
constexpr bench::floor_color BOX_STROKE{0.9f, 0.6f, 0.1f, 1};
constexpr bench::floor_color TEXT{0.92f, 0.92f, 0.92f, 1};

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
    nvgStrokeColor(vg, nvgRGBAf(BOX_STROKE.r, BOX_STROKE.g, BOX_STROKE.b, BOX_STROKE.a));
    nvgStrokeWidth(vg, 1);
    nvgFillColor(vg, nvgRGBAf(TEXT.r, TEXT.g, TEXT.b, TEXT.a));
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

// Appends the glyph quads of one run of text with its pen at (x, y), left and baseline aligned as
// the renderer aligns by default, rasterising its glyphs into the stash's atlas.
void floor_glyphs(fontstash_t* stash, s32 font, f32 x, f32 y, const std::string& text,
                  std::vector<fontstash_quad_t>& quads) {
    fontstash_set_state(stash, 12, 0, 0, NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE, font);
    fontstash_iter_t iter;
    fontstash_quad_t quad;
    if (!fontstash_iter_init(stash, &iter, x, y, text.c_str(), nullptr, FONTSTASH_GLYPH_BITMAP_REQUIRED))
        return;
    while (fontstash_iter_next(stash, &iter, &quad))
        quads.push_back(quad);
}

// The frame's scene for the floor: every stroke in one untextured run, then every glyph in one run
// over an atlas the same font stash rasterises, uploaded here.
bool build_floor(bench::gl_floor& floor, const Labels& labels) {
    if (!bench::floor_init(floor)) return false;
    fontstash_t* stash = fontstash_create(ATLAS_SIZE, ATLAS_SIZE);
    if (!stash) return false;
    const bool fonts = fontstash_add_font_mem(stash, "sans", g_sans.data(), s32(g_sans.size()), false) == 0 &&
                       fontstash_add_font_mem(stash, "mono", g_mono.data(), s32(g_mono.size()), false) == 1;
    std::vector<fontstash_quad_t> quads;
    for (int i = 0; fonts && i < BOXES; i++) {
        floor_glyphs(stash, 0, box_x(i) + 4, box_y(i) + 20, labels.label[size_t(i)], quads);
        floor_glyphs(stash, 1, box_x(i) + 4, box_y(i) + 40, labels.number[size_t(i)], quads);
    }
    s32 dirty[4];
    const u8* atlas = nullptr;
    s32 width = 0, height = 0;
    fontstash_take_dirty(stash, dirty, &atlas, &width, &height);
    bench::floor_run(floor, 0, bench::floor_texel::none);
    for (int i = 0; i < BOXES; i++)
        bench::floor_rounded_stroke(floor, box_x(i), box_y(i), 118, 70, 4, BOX_STROKE);
    if (fonts && atlas) {
        bench::floor_run(floor, bench::floor_add_texture(floor, width, height, GL_RED, atlas),
                         bench::floor_texel::red);
        for (const fontstash_quad_t& q : quads)
            bench::floor_quad(floor, q.x0, q.y0, q.x1, q.y1, q.s0, q.t0, q.s1, q.t1, TEXT);
    }
    fontstash_delete(stash);
    bench::floor_upload(floor, WIDTH, HEIGHT);
    return fonts && atlas;
}

void draw_qpainter(QImage& target, const Labels& labels, const QFont& sans, const QFont& mono) {
    target.fill(Qt::black);
    QPainter painter(&target);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    const QPen box(QColor::fromRgbF(BOX_STROKE.r, BOX_STROKE.g, BOX_STROKE.b, BOX_STROKE.a), 1);
    const QPen text(QColor::fromRgbF(TEXT.r, TEXT.g, TEXT.b, TEXT.a));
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
        const auto begin_frame = [&] {
            fbo.bind();
            f->glViewport(0, 0, WIDTH, HEIGHT);
            f->glClearColor(0, 0, 0, 1);
            f->glClear(bench::FRAME_CLEAR);
        };
        const auto gpu_frame = [&](NVGcontext* vg) {
            begin_frame();
            if (vg) draw_ours(vg, labels);
            f->glFinish();
        };
        bench::gl_floor floor;
        const bool floor_built = build_floor(floor, labels);
        const auto floor_frame = [&] {
            begin_frame();
            bench::floor_draw(floor);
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
        if (!vg || !fbo.isValid() || !floor_built) {
            state.SkipWithError("no OpenGL 3 renderer, no fonts, no framebuffer or no floor program");
        } else {
            // Warm-up: glyphs, shader and arrays at their steady size; the floor's frame shown to be
            // the renderer's.
            gpu_frame(vg);
            const std::vector<u8> ours_pixels = bench::floor_read_pixels(floor.gl, WIDTH, HEIGHT);
            floor_frame();
            bench::floor_unbind(floor);
            bench::floor_check(state, ours_pixels, bench::floor_read_pixels(floor.gl, WIDTH, HEIGHT));
            draw_qpainter(target, labels, sans, mono);
            bench::frame_rounds rounds;
            double clear_us = 0;
            u64 round = 0;
            for (auto _ : state) {
                double round_us[bench::FRAME_SIDES] = {};
                for (int position = 0; position < bench::FRAME_SIDES; position++) {
                    const bench::frame_side side = bench::frame_side_at(round, position);
                    const auto start = bench_clock::now();
                    if (side == bench::frame_side::ours) gpu_frame(vg);
                    if (side == bench::frame_side::floor) floor_frame();
                    if (side == bench::frame_side::qpainter) draw_qpainter(target, labels, sans, mono);
                    round_us[int(side)] = since_us(start);
                    if (side == bench::frame_side::floor) bench::floor_unbind(floor);
                }
                round++;
                const auto start = bench_clock::now();
                gpu_frame(nullptr);
                clear_us += since_us(start);
                bench::frame_rounds_add(rounds, round_us);
            }
            bench::report_sides(state, rounds);
            const double n = double(state.iterations());
            state.counters["clear_floor_us"] = n > 0 ? clear_us / n : 0;
            state.counters["cold_first_frame_us"] = cold_us;
            bench::report_load(state);
        }
        bench::floor_term(floor);
        fbo.release();
        if (vg) nvgDeleteGL3(vg);
    }
    context_term();
}
BENCHMARK(BM_LabelledFrame)->Unit(benchmark::kMicrosecond)->UseRealTime();
QM_BENCH_HEADLINE(
    BM_LabelledFrame,
    {.counter = "ours_vs_floor",
     .reference = "the least OpenGL work that draws the same labels and rectangles, in the same loop",
     .goal = "<= 1.05"});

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
