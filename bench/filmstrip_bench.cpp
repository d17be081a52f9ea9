// One filmstrip frame over 1,000 photos whose levels and histograms are loaded, with the
// information boxes, details and histograms on: Grid with 8 and 16 columns on a 1200 x 800 canvas
// and Horizontal on 1200 x 220, and Grid 8 over 100,000 photos (only the visible rows are read).
// Before each case the photos its frame shows get every level and a histogram, so every thumbnail
// draws its picture and histogram. Ours: the GUI thread's CPU time (CLOCK_THREAD_CPUTIME_ID) of one
// paint of the panel's canvas, which runs the panel's render and the renderer's flush, finished with
// glFinish (painted by hand: a plain repaint stops drawing after a few rounds under Xvfb).
// Reference in the same run: QPainter drawing the same thumbnails (a small image scaled into each),
// outlines, boxes with the same texts and five stars into a QImage of the canvas's size. Beside
// them "bare_ms": a canvas whose producer draws nothing (the clear only). The two sides alternate;
// counters "ours_ms", "ref_ms", "bare_ms", "ratio" (median of the per-round ratios; goal at most
// 1), "ratio_of_means" (the totals' ratio) and the machine load.
// The 100,000-row case measures three frames in every round, in an order that turns from round to
// round: the panel over 100,000 rows, a second panel of the same size whose filter keeps the first
// 1,000 of them (the same photos on screen) and the QPainter reference. Beside its "ours_ms",
// "ref_ms" and "ratio" it reports "rows1000_ms", "vs_1000_rows" (median of the per-round ratios of
// the 100,000-row frame to the 1,000-row frame; goal at most 1.1) and "vs_1000_rows_of_means". Needs
// an X display: make bench runs it under xvfb-run.

#include "bench_support.h"
#include "canvas_support.h"
#include "gui_app_support.h"
#include "test_photo.h"

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/widget_filmstrip.h"
#include "qm/app/gui/widget/widget_filmstrip_layout.h"
#include "qm/app/productinfo.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/image/histogram.h"
#include "qm/image/image.h"
#include "qm/image/pixels.h"
#include "qm/schema/schema_context.h"

#include <QCoreApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QPainter>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace qm;

double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// A canvas whose producer draws nothing.
class EmptyProducer : public NanoVGWidget::ContentProducer {
public:
    void render(gpu_t*, gpuview_t*, UIState*) override {}
};

struct Scene {
    FilmstripWidget* panel = nullptr;
    // The 100,000-row case's second panel, filtered down to the first 1,000 photos (session 0).
    FilmstripWidget* small = nullptr;
    NanoVGWidget* bare = nullptr;
    EmptyProducer empty;
    QImage thumbnail; // the reference's picture of every photo
};
Scene* g_scene = nullptr;

// Photos first .. first + count - 1, 3000 x 2000 JPEGs on the local disk with a name and exposure
// values, in the session of that number (none for 0: it shows as 0).
bool seed_photos(s64 first, s64 count, int session) {
    const std::string sessionValue = session > 0 ? std::to_string(session) : std::string("NULL");
    SchemaContext schema;
    DbConnection& connection = schema.connection();
    if (!connection.execute(String("BEGIN;"))) return false;
    for (s64 id = first; id < first + count; ++id) {
        // Added one second after another, in the catalogue's date form, so that a panel sorted by
        // that date shows the photos in the order of their numbers (a panel over 100,000 photos then
        // shows the same first photos as one over the first 1,000).
        char added[32];
        const long long second = id;
        std::snprintf(added, sizeof(added), "2026-01-%02lld %02lld:%02lld:%02lld", 1 + second / 86400,
                      second / 3600 % 24, second / 60 % 60, second % 60);
        const std::string sql =
            "INSERT INTO photos (id, uuid, location, is_saved, is_image, format, width, height,"
            " name, computed_name, aperture, shutter_speed, iso, focal_length, rating, date_added,"
            " session_num)"
            " VALUES (" +
            std::to_string(id) + ", 'b" + std::to_string(id) +
            "', 'Local Disk', 1, 1, 'JPEG', 3000, 2000, 'IMG_" + std::to_string(id) +
            "', 'x', '5.6', '1/125', '100', '50', 3, '" + std::string(added) + "', " + sessionValue + ");";
        if (!connection.execute(String(sql.c_str()))) return false;
    }
    return connection.execute(String("COMMIT;"));
}

// Every level and the histogram of the photos a frame of the layout shows become loaded, from one
// small picture, so no frame waits for the image thread and every thumbnail draws its picture and
// histogram.
bool load_levels(gpu_t& gpu, FilmstripWidget& panel, LayoutMode layout, s32 columns, int width, int height) {
    NanoVGWidget* canvas = panel.canvas();
    FilteredPhotoModel& model = *panel.filterModel();
    std::vector<s64> ids;
    filmstrip_walk(
        layout, f32(width), f32(height), columns, 0, model.rowCount(),
        [&](s64 row, s32 column, f32 p, Rect2& thumb) {
            const PhotoId photoId = PhotoGridModel::idFromIndex(model.index(int(row), 0));
            if (photoId.value <= 0) return false;
            ids.push_back(photoId.value);
            // The slot of a 3000 x 2000 photo, as every seeded photo is.
            thumb =
                filmstrip_slot(layout, f32(width), f32(height), columns, column, p, 3000.0f, 2000.0f).thumb;
            return true;
        });
    pixels_t pixels;
    if (!bench::make_test_photo(pixels, 96, 64, 5)) return false;
    image_t image;
    image_init(image);
    bool ok = image_set(image, IMAGEFORMAT_JPEG, pixels);
    histogram_t histogram;
    histogram_init(histogram);
    ok = ok && histogram_compute(histogram, pixels);
    canvas->makeCurrent();
    for (const s64 id : ids) {
        if (!ok) break;
        gpuphoto_t* photo = gputracker_photo(gpu_tracker(gpu), id);
        if (!photo) {
            ok = false;
            break;
        }
        if (photo->loaded == gpuphoto_loadedbits(*photo) && gputexture_is_loaded(photo->levels[0])) continue;
        for (u32 level = 0; level < GPUPHOTO_NumLevels && ok; ++level)
            ok = gputexture_upload(photo->levels[level], image);
        histogram_copy(photo->histogram, histogram);
        photo->loaded = gpuphoto_loadedbits(*photo);
    }
    canvas->doneCurrent();
    histogram_release(histogram);
    image_term(image);
    pixels_term(pixels);
    return ok && !ids.empty();
}

// The reference frame: what the filmstrip draws, with QPainter into an image of the canvas's size.
bool reference_frame(FilmstripWidget& panel, LayoutMode layout, s32 columns, QImage& target) {
    FilteredPhotoModel& model = *panel.filterModel();
    QPainter painter(&target);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.fillRect(target.rect(), Qt::black);
    QFont font = painter.font();
    const f32 cw = f32(target.width());
    const f32 ch = f32(target.height());
    const QPen outline(QColor(181, 181, 255), 3);
    const QColor backing(0, 0, 0, 153);
    SchemaContext schema;
    filmstrip_walk(
        layout, cw, ch, columns, 0, model.rowCount(), [&](s64 row, s32 column, f32 p, Rect2& thumb) {
            const PhotoId photoId = PhotoGridModel::idFromIndex(model.index(int(row), 0));
            if (photoId.value <= 0) return false;
            const PhotoRecord photo = schema.getPhoto(photoId);
            const Rect2 t =
                filmstrip_slot(layout, cw, ch, columns, column, p, f32(photo.width), f32(photo.height)).thumb;
            const QRectF r(t.left(), t.top(), t.width(), t.height());
            painter.drawImage(r, g_scene->thumbnail);
            painter.fillRect(QRectF(t.right() - 63.2, t.top(), 63.2, 32), backing);
            const QString text =
                QString::fromUtf8(string_cstr(photo.name)) + "\nCanon EOS R5\n3000 x 2000 JPEG\n1/125 sec";
            font.setPixelSize(12);
            painter.setFont(font);
            painter.fillRect(QRectF(t.left(), t.top(), 110, 80), backing);
            painter.setPen(Qt::white);
            painter.drawText(QRectF(t.left() + 4, t.top() + 4, 1000, 1000), Qt::AlignLeft | Qt::AlignTop,
                             text);
            font.setPixelSize(17);
            painter.setFont(font);
            painter.drawText(QPointF(t.left() + 4, t.top() + 76),
                             QStringLiteral("\u2605\u2605\u2605\u2606\u2606"));
            painter.setPen(outline);
            painter.drawRect(r);
            thumb = t;
            return true;
        });
    return true;
}

// Sets the layout, gives the canvases the size, loads the shown photos' levels and makes the
// framebuffers at the new size; false with the benchmark skipped when a step failed.
bool prepare_case(benchmark::State& state, const std::vector<FilmstripWidget*>& panels, LayoutMode layout,
                  s32 columns, int width, int height) {
    Options& options = AppContext().options();
    options.filmstrip.layoutMode = layout;
    options.filmstrip.gridColumns = columns;
    for (FilmstripWidget* panel : panels)
        panel->canvas()->setFixedSize(width, height);
    g_scene->bare->setFixedSize(width, height);
    QCoreApplication::processEvents();
    for (FilmstripWidget* panel : panels) {
        panel->resizeScrollbar();
        if (!load_levels(AppContext().gui()->gpu(), *panel, layout, columns, width, height)) {
            state.SkipWithError("cannot load the shown photos' levels");
            return false;
        }
        bench::grab_finished(*panel->canvas());
    }
    bench::grab_finished(*g_scene->bare);
    return true;
}

// The GUI thread's CPU seconds of one finished paint of the canvas.
double frame_seconds(NanoVGWidget& canvas) {
    const double start = thread_seconds();
    bench::paint_finished(canvas);
    return thread_seconds() - start;
}

void run_case(benchmark::State& state, LayoutMode layout, s32 columns, int width, int height) {
    if (!g_scene) return state.SkipWithError("no scene");
    FilmstripWidget& panel = *g_scene->panel;
    if (!prepare_case(state, {&panel}, layout, columns, width, height)) return;
    QImage target(width, height, QImage::Format_ARGB32_Premultiplied);
    double bare_total = 0;
    auto ours = [&](double& seconds) {
        seconds = frame_seconds(*panel.canvas());
        bare_total += frame_seconds(*g_scene->bare);
        return true;
    };
    auto reference = [&](double& seconds) {
        const double start = thread_seconds();
        const bool ok = reference_frame(panel, layout, columns, target);
        seconds = thread_seconds() - start;
        return ok;
    };
    // Warm up: fonts, glyphs, textures and histogram images in place.
    double ignored = 0;
    ours(ignored);
    double reference_ignored = 0;
    reference(reference_ignored);
    bare_total = 0;
    const bench::Rounds rounds = bench::run_rounds(state, ours, reference);
    if (!rounds.all_ok) return state.SkipWithError("a side failed");
    const double n = double(state.iterations());
    state.counters["ours_ms"] = n > 0 ? rounds.ours_total / n * 1e3 : 0;
    state.counters["ref_ms"] = n > 0 ? rounds.reference_total / n * 1e3 : 0;
    state.counters["bare_ms"] = n > 0 ? bare_total / n * 1e3 : 0;
    state.counters["ratio"] = rounds.ratio;
    // The totals' ratio beside the rounds' median: far apart, a few rounds stood out.
    state.counters["ratio_of_means"] =
        rounds.reference_total > 0 ? rounds.ours_total / rounds.reference_total : 0;
    state.counters["rows"] = double(panel.filterModel()->rowCount());
    bench::report_load(state);
}

void BM_FilmstripGrid8(benchmark::State& state) {
    run_case(state, LAYOUTMODE_Grid, 8, 1200, 800);
}
void BM_FilmstripGrid16(benchmark::State& state) {
    run_case(state, LAYOUTMODE_Grid, 16, 1200, 800);
}
void BM_FilmstripHorizontal(benchmark::State& state) {
    run_case(state, LAYOUTMODE_Horizontal, 8, 1200, 220);
}

// The Grid 8 frame over 100,000 photos next to the same frame of a panel showing 1,000 of them and
// the QPainter reference, the three measured alike in every round, in an order that turns from
// round to round. The frame reads only the rows it shows, so the row count should not matter.
void BM_FilmstripGrid8Rows100000(benchmark::State& state) {
    if (!g_scene) return state.SkipWithError("no scene");
    FilmstripWidget& big = *g_scene->panel;
    if (big.filterModel()->rowCount() < 100000) {
        // The first 1,000 photos have no session (0); the others session 1.
        if (!seed_photos(1001, 99000, 1)) return state.SkipWithError("cannot seed the photos");
        SchemaContext().radio().dispatch();
    }
    if (!g_scene->small) {
        g_scene->small = new FilmstripWidget();
        g_scene->small->filterModel()->setFilterSessionNum(0);
        g_scene->small->show();
    }
    FilmstripWidget& small = *g_scene->small;
    if (big.filterModel()->rowCount() != 100000 || small.filterModel()->rowCount() != 1000)
        return state.SkipWithError("the panels do not show 100,000 and 1,000 rows");
    const int width = 1200;
    const int height = 800;
    if (!prepare_case(state, {&big, &small}, LAYOUTMODE_Grid, 8, width, height)) return;
    QImage target(width, height, QImage::Format_ARGB32_Premultiplied);
    // Side 0: 100,000 rows; 1: 1,000 rows; 2: the reference.
    auto side = [&](int which, double& seconds) {
        if (which == 0) {
            seconds = frame_seconds(*big.canvas());
            return true;
        }
        if (which == 1) {
            seconds = frame_seconds(*small.canvas());
            return true;
        }
        const double start = thread_seconds();
        const bool ok = reference_frame(big, LAYOUTMODE_Grid, 8, target);
        seconds = thread_seconds() - start;
        return ok;
    };
    double warm[3] = {0, 0, 0};
    for (int which = 0; which < 3; ++which)
        if (!side(which, warm[which])) return state.SkipWithError("a side failed");
    double totals[3] = {0, 0, 0};
    std::vector<double> vsSmall;
    std::vector<double> vsReference;
    int round = 0;
    for (auto _ : state) {
        double seconds[3] = {0, 0, 0};
        for (int step = 0; step < 3; ++step) {
            const int which = (round + step) % 3;
            if (!side(which, seconds[which])) return state.SkipWithError("a side failed");
        }
        ++round;
        for (int which = 0; which < 3; ++which)
            totals[which] += seconds[which];
        if (seconds[1] > 0) vsSmall.push_back(seconds[0] / seconds[1]);
        if (seconds[2] > 0) vsReference.push_back(seconds[0] / seconds[2]);
        state.SetIterationTime(seconds[0]);
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = n > 0 ? totals[0] / n * 1e3 : 0;
    state.counters["rows1000_ms"] = n > 0 ? totals[1] / n * 1e3 : 0;
    state.counters["ref_ms"] = n > 0 ? totals[2] / n * 1e3 : 0;
    state.counters["ratio"] = bench::median(vsReference);
    state.counters["ratio_of_means"] = totals[2] > 0 ? totals[0] / totals[2] : 0;
    // Goal: at most 1.1.
    state.counters["vs_1000_rows"] = bench::median(vsSmall);
    state.counters["vs_1000_rows_of_means"] = totals[1] > 0 ? totals[0] / totals[1] : 0;
    state.counters["rows"] = double(big.filterModel()->rowCount());
    bench::report_load(state);
}
BENCHMARK(BM_FilmstripGrid8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
QM_BENCH_HEADLINE(BM_FilmstripGrid8,
                  {.counter = "ratio",
                   .reference = "QPainter drawing the same tiles, texts and stars into a QImage",
                   .goal = "<= 1"});
BENCHMARK(BM_FilmstripGrid16)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
QM_BENCH_HEADLINE(BM_FilmstripGrid16,
                  {.counter = "ratio",
                   .reference = "QPainter drawing the same tiles, texts and stars into a QImage",
                   .goal = "<= 1"});
BENCHMARK(BM_FilmstripHorizontal)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
QM_BENCH_HEADLINE(BM_FilmstripHorizontal,
                  {.counter = "ratio",
                   .reference = "QPainter drawing the same tiles, texts and stars into a QImage",
                   .goal = "<= 1"});
BENCHMARK(BM_FilmstripGrid8Rows100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(90);
QM_BENCH_HEADLINE(BM_FilmstripGrid8Rows100000, {.counter = "vs_1000_rows",
                                                .reference = "the same frame over 1,000 rows",
                                                .goal = "<= 1.1"});

} // namespace

int main(int argc, char** argv) {
    int status = 1;
    bench::StartedApplication started("qm-filmstrip-bench", 0, bench::Display::Windowed,
                                      [] { return seed_photos(1, 1000, 0); });
    if (!started.ok) return status;
    AppContext app;
    GUIApplication* gui = started.gui;
    gui->createModels();
    FilmstripOptions& options = app.options().filmstrip;
    options.showInfo = true;
    options.showDetails = true;
    options.showHistogram = true;
    {
        Scene scene;
        scene.thumbnail = QImage(96, 64, QImage::Format_RGB32);
        scene.thumbnail.fill(QColor(120, 90, 60));
        scene.panel = new FilmstripWidget();
        scene.panel->show();
        scene.bare = new NanoVGWidget();
        scene.bare->setContentProducer(&scene.empty);
        scene.bare->show();
        QCoreApplication::processEvents();
        bench::grab_finished(*scene.panel->canvas());
        bench::grab_finished(*scene.bare);
        g_scene = &scene;
        status = bench::run_benchmarks(argc, argv);
        g_scene = nullptr;
        delete scene.small;
        delete scene.panel;
        delete scene.bare;
    }
    return status;
}
