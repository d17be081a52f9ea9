// One canvas frame of the vector renderer: 100 rounded rectangles (radius 4, 180 × 120), each filled
// and stroked 1 px, and a 256-point polyline stroked (a histogram curve), from nvgBeginFrame to
// nvgEndFrame over a back end that only counts what it receives. Reference in the same loop:
// QPainter (antialiased) filling and stroking the same shapes on a 1920 × 1080 QImage
// (ARGB32_Premultiplied). The two alternate which runs first; both are timed in the thread's CPU time.
// Counter "time_vs_qpainter": our time divided by QPainter's (goal: at most 0.2), with the machine load
// beside it.

#include "qm/core/context.h"
#include "qm/vg/vgbackend.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>

#include <benchmark/benchmark.h>
#include "bench_support.h"

#include <ctime>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using namespace qm;

// The machine's one-minute load average; -1 when unreadable.
double load_1min() {
    double load[1] = {-1};
    // getloadavg returns how many samples it filled in, so anything but 1 means that there is no
    // figure to report.
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Takes its own copy, so sorting leaves the caller's order alone. An even count averages the two
// middle values: {1, 10, 2, 3} sorts to 1, 2, 3, 10 and gives 2.5. An empty list gives 0 before
// mid - 1 could wrap around.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// CPU time of the calling thread in nanoseconds: both sides run on this thread alone.
double thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e9 + double(ts.tv_nsec);
}

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;
constexpr int BOXES = 100;
constexpr int CURVE_POINTS = 256;

struct Box {
    f32 x, y;
};

// Ten columns by ten rows: i % 10 picks the column and i / 10 the row. Box 37 is in column 7, row
// 3, at x = 8 + 7 * 190 = 1338 and y = 8 + 3 * 106 = 326. Rows are 106 apart and boxes 120 high,
// so neighbouring rows overlap by 14 pixels and the drawing order shows.
std::vector<Box> boxes() {
    std::vector<Box> out;
    for (int i = 0; i < BOXES; i++)
        out.push_back({8 + f32(i % 10) * 190, 8 + f32(i / 10) * 106});
    return out;
}

// A histogram-like curve across the frame.
std::vector<QPointF> curve() {
    std::vector<QPointF> out;
    for (int i = 0; i < CURVE_POINTS; i++) {
        // The two sines add at most 0.45 either way, so v stays within 0.05 to 0.95 and y within
        // 775 to 1045. The last point has x = 40 + 255 * 7.3 = 1901.5, still inside the frame.
        const double v = 0.5 + 0.3 * std::sin(i * 0.07) + 0.15 * std::sin(i * 0.31);
        out.emplace_back(40 + i * 7.3, 1060 - v * 300);
    }
    return out;
}

// The back end that only counts.
struct Counter {
    s64 calls = 0;
    s64 vertices = 0;
};

// The callbacks are lambdas without captures, since they must convert to plain function pointers.
// They reach the counter through userPtr, which comes back as their first argument, so the counter
// has to outlive the context built from these parameters.
NVGparams counting_params(Counter* counter) {
    NVGparams p{};
    p.userPtr = counter;
    p.edgeAntiAlias = 1;
    // Creation callbacks report success with a nonzero value; a 0 here would make
    // nvgCreateInternal fail.
    p.renderCreate = [](void*) -> s32 { return 1; };
    p.renderCreateTexture = [](void*, s32, s32, s32, s32, const u8*) -> s32 { return 1; };
    p.renderDeleteTexture = [](void*, s32) -> s32 { return 1; };
    p.renderUpdateTexture = [](void*, s32, s32, s32, s32, s32, const u8*) -> s32 { return 1; };
    p.renderGetTextureSize = [](void*, s32, s32*, s32*) -> s32 { return 0; };
    p.renderViewport = [](void*, f32, f32, f32, f32, f32) {};
    p.renderFlush = [](void*) {};
    p.renderCancel = [](void*) {};
    p.renderFill = [](void* uptr, NVGpaint*, NVGcompositeOperationState, NVGscissor*, f32, const f32*,
                      const NVGpath* paths, s32 npaths) {
        auto* c = static_cast<Counter*>(uptr);
        c->calls++;
        // With edge antialiasing on, a filled path carries its fringe in nstroke beside the
        // interior in nfill, so both are added.
        for (s32 i = 0; i < npaths; i++)
            c->vertices += paths[i].nfill + paths[i].nstroke;
    };
    p.renderStroke = [](void* uptr, NVGpaint*, NVGcompositeOperationState, NVGscissor*, f32, f32,
                        const NVGpath* paths, s32 npaths) {
        auto* c = static_cast<Counter*>(uptr);
        c->calls++;
        for (s32 i = 0; i < npaths; i++)
            c->vertices += paths[i].nstroke;
    };
    p.renderTriangles = [](void* uptr, NVGpaint*, NVGcompositeOperationState, NVGscissor*, const NVGvertex*,
                           s32 nverts, f32) {
        auto* c = static_cast<Counter*>(uptr);
        c->calls++;
        c->vertices += nverts;
    };
    p.renderDelete = [](void*) {};
    return p;
}

// Needs at least one point in pts, as pts[0] is read unconditionally. Each box's path is built
// once and serves both the fill and the stroke.
void draw_ours(NVGcontext* ctx, const std::vector<Box>& bs, const std::vector<QPointF>& pts) {
    nvgBeginFrame(ctx, WIDTH, HEIGHT, 1);
    for (const Box& b : bs) {
        nvgBeginPath(ctx);
        nvgRoundedRect(ctx, b.x, b.y, 180, 120, 4);
        nvgFillColor(ctx, nvgRGBAf(0.2f, 0.22f, 0.25f, 1));
        nvgFill(ctx);
        nvgStrokeColor(ctx, nvgRGBAf(0.9f, 0.6f, 0.1f, 1));
        nvgStrokeWidth(ctx, 1);
        nvgStroke(ctx);
    }
    nvgBeginPath(ctx);
    nvgMoveTo(ctx, f32(pts[0].x()), f32(pts[0].y()));
    for (size_t i = 1; i < pts.size(); i++)
        nvgLineTo(ctx, f32(pts[i].x()), f32(pts[i].y()));
    // The stroke width is not set again: the 1 from the box loop still holds.
    nvgStrokeColor(ctx, nvgRGBAf(1, 1, 1, 1));
    nvgStroke(ctx);
    nvgEndFrame(ctx);
}

// Nothing clears the image, so each frame paints over the one before. The painter is set up and
// ended inside the call, so that cost falls within the timed window.
void draw_qpainter(QImage& image, const std::vector<Box>& bs, const std::vector<QPointF>& pts) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(QColor::fromRgbF(0.2f, 0.22f, 0.25f, 1));
    painter.setPen(QPen(QColor::fromRgbF(0.9f, 0.6f, 0.1f, 1), 1));
    for (const Box& b : bs)
        painter.drawRoundedRect(QRectF(b.x, b.y, 180, 120), 4, 4);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(Qt::white, 1));
    painter.drawPolyline(pts.data(), int(pts.size()));
    painter.end();
}

// The inner block makes the counter, image and vectors go away before context_term, and the
// renderer context is deleted at its end while the counter still exists. Each iteration draws one
// frame per side and swaps the order for the next.
void BM_CanvasFrame(benchmark::State& state) {
    context_init();
    {
        Counter counter;
        NVGparams params = counting_params(&counter);
        NVGcontext* ctx = nvgCreateInternal(&params);
        QImage image(WIDTH, HEIGHT, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        const std::vector<Box> bs = boxes();
        const std::vector<QPointF> pts = curve();
        if (!ctx || image.isNull()) {
            state.SkipWithError("no renderer context or no image");
        } else {
            draw_ours(ctx, bs, pts); // warm-up: arrays grown to their steady size
            draw_qpainter(image, bs, pts);
            std::vector<double> ratios;
            double ours_ns = 0, qt_ns = 0;
            bool ours_first = true;
            for (auto _ : state) {
                double ours = 0, qt = 0;
                for (int pass = 0; pass < 2; pass++) {
                    // True when this pass belongs to the renderer. With ours_first set, pass 0
                    // gives true and pass 1 false; with it clear, pass 0 gives false and pass 1
                    // true, so each side runs exactly once per iteration.
                    const bool run_ours = (pass == 0) == ours_first;
                    const double start = thread_cpu_ns();
                    if (run_ours) {
                        draw_ours(ctx, bs, pts);
                        ours = thread_cpu_ns() - start;
                    } else {
                        draw_qpainter(image, bs, pts);
                        qt = thread_cpu_ns() - start;
                    }
                }
                ours_first = !ours_first;
                ours_ns += ours;
                qt_ns += qt;
                // A round whose QPainter time reads 0 has no ratio and is left out of the median,
                // though its times still enter the totals.
                if (qt > 0) ratios.push_back(ours / qt);
            }
            // The vertex sum is not reported; this use keeps the compiler from dropping the work
            // of counting it.
            benchmark::DoNotOptimize(counter.vertices);
            const double n = double(state.iterations());
            state.counters["ours_us"] = n > 0 ? ours_ns / n / 1000 : 0;
            state.counters["qpainter_us"] = n > 0 ? qt_ns / n / 1000 : 0;
            // A ratio of totals, so one slow round can shift it, while the median resists that.
            // Rounds of 10, 10 and 40 against 100 each give 60 / 300 = 0.2 here but a median of
            // 0.1.
            state.counters["time_vs_qpainter"] = qt_ns > 0 ? ours_ns / qt_ns : 0;
            state.counters["median_ratio"] = median(ratios);
            // The counter also saw the warm-up frame, hence n + 1: after 9 iterations the calls
            // are spread over 10 frames.
            state.counters["calls_per_frame"] = n > 0 ? double(counter.calls) / (n + 1) : 0;
            state.counters["load_1min"] = load_1min();
            state.counters["cores"] = double(std::thread::hardware_concurrency());
        }
        nvgDeleteInternal(ctx);
    }
    context_term();
}
// Real time steers the iteration count, and the library's own time column covers both sides
// together; the comparison is in the counters, which use thread CPU time. Each of the three
// repetitions runs the whole function again with a new context.
BENCHMARK(BM_CanvasFrame)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(3);
// The counter name is the same string as the key set in BM_CanvasFrame, so rename both together.
QM_BENCH_HEADLINE(BM_CanvasFrame, {.counter = "time_vs_qpainter",
                                   .reference = "QPainter filling and stroking the same shapes on a QImage",
                                   .goal = "<= 0.2"});

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Initialize has already taken the flags it knows out of argv, so whatever remains is a
    // mistyped or foreign argument and ends the program before anything is timed.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("machine load at start: %.2f\n", load_1min());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Compared with the figure at the start, this shows whether the machine's load changed during
    // the run.
    std::printf("machine load at end: %.2f\n", load_1min());
    return 0;
}
