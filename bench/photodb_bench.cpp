// The photo browser panel (qm::PhotoDBWidget) inside the started windowed application, three
// measures, each against a reference in the same run, the two sides alternating:
//  - Refresh with 10,000 photos: the Refresh button's reload of the photo model, the panel's filter
//    and sort by Added over every row and its selection label; the reference is raw SQLite on a
//    connection of its own running the same 23 columns of those rows ordered by date_added and
//    reading every cell. Goal: at most 4 times the reference.
//  - 100 photos inserted into the panel holding 10,000, through a connection whose changes are
//    reported (as another thread's writes are): the GUI thread's dispatch with the panel's rows,
//    selection label and one refill of its three filter lists at the tick's end. The reference: a
//    raw SELECT of the 100 new rows plus the three filter-list queries once. Goal: at most 2 times.
//  - One frame of a 400 x 300 canvas showing the selected photo's loaded level and its histogram
//    (the panel's render with its two row reads, painted by hand and finished with glFinish);
//    the reference is a bare canvas frame of the same size drawing the same texture and histogram
//    with the drawing helpers. Goal: at most 1.5 times.
// Counters: "ratio", "ours_ms" / "ref_ms" (or "_us" for the frame) and the machine load. The frame
// needs an X display: make bench runs it under xvfb-run.

#include "bench_support.h"
#include "canvas_support.h"
#include "gui_app_support.h"
#include "sqlite_reference.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gpu/uistate.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/app/gui/widget/widget_photodb.h"
#include "qm/db/sqlite.h"
#include "qm/image/histogram.h"
#include "qm/image/image.h"
#include "qm/image/pixels.h"
#include "qm/schema/schema_context.h"
#include "qm/vg/vg.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QOpenGLFunctions>
#include <QTableView>
#include <QToolButton>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using namespace qm;
using bench_clock = std::chrono::steady_clock;

constexpr int kPhotos = 10000;
constexpr int kNew = 100;
constexpr int kCameras = 8;

// n photos from id `first`, added one second apart (the newest sort last), on cameras 1 to 8.
std::string insert_sql(long long first, int n) {
    std::string sql =
        "INSERT INTO photos (id, uuid, camera_id, location, name, computed_name, batch_num, "
        "session_num, session_name, width, height, format, aperture, shutter_speed, iso, "
        "focal_length, num_bytes, date_captured, date_added, barcode_info, backup_status, rating, "
        "is_hidden, is_image, is_saved) VALUES ";
    for (int i = 0; i < n; ++i) {
        const long long id = first + i;
        const std::string text = std::to_string(id);
        char added[64];
        std::snprintf(added, sizeof(added), "datetime('2026-01-01', '+%lld seconds')", id);
        sql += (i ? "," : "");
        sql += "(" + text + ", 'uuid-" + text + "', " + std::to_string(1 + id % kCameras) +
               ", 'Local Disk', 'TWP_" + text + ".JPG', 'TWP_" + text + ".JPG', 3, 7, 'Session " +
               std::to_string(id % 5) + "', 3000, 2000, 'JPEG', '5.6', '1/125', '400', '50', " +
               std::to_string(20000000 + i) + ", '2026-12-01 10:00:00', " + added + ", 'QR-" + text +
               "', 'None', " + std::to_string(i % 6) + ", 0, 1, 1)";
    }
    return sql + ";";
}

const char* const kFilterQueries[] = {
    "SELECT DISTINCT name FROM camera_metadata WHERE name IS NOT NULL AND name != '' ORDER BY name",
    "SELECT DISTINCT group_name FROM camera_metadata WHERE group_name IS NOT NULL AND group_name != '' "
    "ORDER BY group_name",
    "SELECT DISTINCT session_name FROM photos WHERE session_name IS NOT NULL AND session_name != '' "
    "ORDER BY session_name",
};

// Steps a prepared statement to its end reading every cell; the rows.
int read_all(sqlite3_stmt* statement, u64& sink) {
    int rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rows;
        for (int c = 0; c < sqlite3_column_count(statement); ++c)
            sink += u64(sqlite3_column_bytes(statement, c));
    }
    sqlite3_reset(statement);
    return rows;
}

struct Scene {
    std::string databaseFile;
    PhotoDBWidget* panel = nullptr;
};
Scene* g_scene = nullptr;

void BM_PhotoPanelRefresh(benchmark::State& state) {
    Scene& scene = *g_scene;
    PhotoDBWidget& panel = *scene.panel;
    auto* refresh = panel.findChild<QToolButton*>("buttonRefresh");
    auto* label = panel.findChild<QLabel*>("labelSelection");
    sqlite3* raw = bench::open_reference_connection(scene.databaseFile);
    sqlite3_stmt* rows = nullptr;
    const std::string sql = std::string(bench::kPhotoRowSelect) + "ORDER BY p.date_added";
    sqlite3_prepare_v2(raw, sql.c_str(), -1, &rows, nullptr);
    u64 sink = 0;
    const QString expected = QString("%1 photo(s), 0 selected").arg(kPhotos);
    auto ours = [&](double& seconds) {
        const auto start = bench_clock::now();
        refresh->click();
        const bool ok = panel.filterModel()->rowCount() == kPhotos && label->text() == expected;
        seconds = bench::seconds_since(start);
        return ok;
    };
    auto reference = [&](double& seconds) {
        const auto start = bench_clock::now();
        const int n = read_all(rows, sink);
        seconds = bench::seconds_since(start);
        return n == kPhotos;
    };
    const bench::Rounds result =
        rows ? bench::run_rounds(state, ours, reference) : bench::Rounds{0, 0, 0, false};
    if (!result.all_ok) state.SkipWithError("a side failed");
    benchmark::DoNotOptimize(sink);
    bench::report_rounds(state, result);
    bench::report_load(state);
    sqlite3_finalize(rows);
    sqlite3_close(raw);
}
BENCHMARK(BM_PhotoPanelRefresh)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(
    BM_PhotoPanelRefresh,
    {.counter = "ratio",
     .reference = "raw sqlite3 selecting the same 23 columns of 10,000 rows ordered by date_added",
     .goal = "<= 4"});

void BM_PhotoPanelInserts(benchmark::State& state) {
    Scene& scene = *g_scene;
    PhotoDBWidget& panel = *scene.panel;
    GUIApplication* gui = AppContext().gui();
    auto* sessions = panel.findChild<QComboBox*>("comboFilterSessionName");
    DbConnection writer;
    writer.open(String(scene.databaseFile.c_str()));
    sqlite3* raw = bench::open_reference_connection(scene.databaseFile);
    sqlite3* rawWriter = bench::open_reference_connection(scene.databaseFile);
    sqlite3_stmt* row = nullptr;
    const std::string rowSql = std::string(bench::kPhotoRowSelect) + "WHERE p.id = ?";
    sqlite3_prepare_v2(raw, rowSql.c_str(), -1, &row, nullptr);
    sqlite3_stmt* lists[3] = {};
    for (int i = 0; i < 3; ++i)
        sqlite3_prepare_v2(raw, kFilterQueries[i], -1, &lists[i], nullptr);
    long long next = 1000000;
    u64 sink = 0;
    auto ours = [&](double& seconds) {
        const long long first = next;
        next += kNew;
        const int before = panel.filterModel()->rowCount();
        writer.execute(String(("BEGIN;" + insert_sql(first, kNew) + "COMMIT;").c_str()));
        const auto start = bench_clock::now();
        SchemaContext().radio().dispatch();
        emit gui->tickEnd();
        seconds = bench::seconds_since(start);
        const bool ok = panel.filterModel()->rowCount() == before + kNew && sessions->count() == 6;
        writer.execute(String(("DELETE FROM photos WHERE id >= " + std::to_string(first) + ";").c_str()));
        SchemaContext().radio().dispatch();
        emit gui->tickEnd();
        return ok && panel.filterModel()->rowCount() == before;
    };
    auto reference = [&](double& seconds) {
        const long long first = next;
        next += kNew;
        sqlite3_exec(rawWriter, ("BEGIN;" + insert_sql(first, kNew) + "COMMIT;").c_str(), nullptr, nullptr,
                     nullptr);
        const auto start = bench_clock::now();
        int found = 0;
        for (long long id = first; id < first + kNew; ++id) {
            sqlite3_bind_int64(row, 1, id);
            found += read_all(row, sink);
        }
        for (sqlite3_stmt* list : lists)
            read_all(list, sink);
        seconds = bench::seconds_since(start);
        sqlite3_exec(rawWriter, ("DELETE FROM photos WHERE id >= " + std::to_string(first) + ";").c_str(),
                     nullptr, nullptr, nullptr);
        return found == kNew;
    };
    const bool ready = row && lists[0] && lists[1] && lists[2];
    const bench::Rounds result =
        ready ? bench::run_rounds(state, ours, reference) : bench::Rounds{0, 0, 0, false};
    if (!result.all_ok) state.SkipWithError("a side failed");
    benchmark::DoNotOptimize(sink);
    bench::report_rounds(state, result);
    bench::report_load(state);
    for (sqlite3_stmt* list : lists)
        sqlite3_finalize(list);
    sqlite3_finalize(row);
    sqlite3_close(raw);
    sqlite3_close(rawWriter);
    writer.close();
}
BENCHMARK(BM_PhotoPanelInserts)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);
QM_BENCH_HEADLINE(BM_PhotoPanelInserts,
                  {.counter = "ratio",
                   .reference = "a raw SELECT of the 100 new rows plus the three filter-list queries",
                   .goal = "<= 2"});

// ---- one canvas frame ----

// The bare frame: the texture over its fitted rectangle and the histogram, with the drawing helpers.
class BareProducer : public NanoVGWidget::ContentProducer {
public:
    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override {
        if (photo == nullptr) return;
        gputexture_t& texture = photo->levels[level];
        if (!gputexture_is_loaded(texture)) return;
        gpuview_use_texture(*view, &texture);
        const Rect2 frame = Rect2::fromSize(uistate->m_width, uistate->m_height);
        const Rect2 r = Rect2::fromSize(f32(texture.info.width), f32(texture.info.height)).fittedInto(frame);
        NVGcontext* vg = gpu->nanovg_ctx;
        gpunanovg_draw_texture(vg, texture, Rect2::fromSize(1.0f, 1.0f), r, ORIENTATION_None, 1.0f);
        const Rect2 box =
            Rect2::fromEdges(r.right() - 55.2f, r.top() + 4.0f, r.right() - 4.0f, r.top() + 24.0f);
        gpuview_use_histogram(*view, photo);
        nvgBeginPath(vg);
        nvg_rounded_rect(vg, box.expanded(2.0f, 2.0f), 2.0f);
        nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
        nvgFill(vg);
        gpunanovg_draw_histogram(vg, photo->histogram, box);
    }
    gpuphoto_t* photo = nullptr;
    u32 level = 0;
};

// Loads every level of the photo from striped pixels of each level's size, and its histogram.
class LoadingProducer : public NanoVGWidget::ContentProducer {
public:
    void render(gpu_t* gpu, gpuview_t*, UIState*) override {
        if (done) return;
        done = true;
        gpuphoto_t* gp = gputracker_photo(gpu_tracker(*gpu), photoId.value);
        if (gp == nullptr) return;
        ok = true;
        for (u32 level = 0; level < GPUPHOTO_NumLevels && ok; ++level) {
            const u32 w = std::max(1u, 3000u >> level);
            const u32 h = std::max(1u, 2000u >> level);
            pixels_t pixels;
            pixels_init(pixels);
            u64 stride = 0;
            u8* ptr = nullptr;
            ok = pixels_alloc(pixels, w, h, PIXELFORMAT_RGBA_8888, ORIENTATION_None) &&
                 pixels_lock(pixels, nullptr, &stride, &ptr);
            if (ok) {
                for (u32 y = 0; y < h; ++y)
                    for (u32 x = 0; x < w * 4; ++x)
                        ptr[y * stride + x] = (x & 3) == 3 ? 255 : u8(x * 3 + y);
                pixels_unlock(pixels);
            }
            if (ok && level == GPUPHOTO_NumLevels - 1) ok = histogram_compute(gp->histogram, pixels);
            image_t image;
            image_init(image);
            ok = ok && image_set(image, IMAGEFORMAT_JPEG, pixels) &&
                 gputexture_upload(gp->levels[level], image);
            image_term(image);
            pixels_term(pixels);
        }
        if (ok) gp->loaded = gpuphoto_loadedbits(*gp);
        photo = gp;
    }
    PhotoId photoId;
    gpuphoto_t* photo = nullptr;
    bool done = false;
    bool ok = false;
};

void BM_PhotoPanelFrame(benchmark::State& state) {
    Scene& scene = *g_scene;
    PhotoDBWidget& panel = *scene.panel;
    if (!panel.canvas()->isGpuAttached()) {
        state.SkipWithError("the canvas has no GPU context");
        return;
    }
    // The newest photo selected, its levels and histogram loaded through a producer of one frame.
    QTableView* table = panel.findChild<QTableView*>("table");
    table->selectionModel()->select(table->model()->index(0, 0),
                                    QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    LoadingProducer loader;
    loader.photoId = panel.actions()->photoId();
    panel.canvas()->setContentProducer(&loader);
    bench::paint_finished(*panel.canvas());
    panel.canvas()->setContentProducer(&panel);
    if (!loader.ok) {
        state.SkipWithError("the photo's levels did not load");
        return;
    }
    auto* bareWindow = new QWidget();
    auto* bare = new NanoVGWidget();
    bare->setFixedSize(400, 300);
    (new QHBoxLayout(bareWindow))->addWidget(bare);
    bareWindow->layout()->setContentsMargins(0, 0, 0, 0);
    BareProducer producer;
    producer.photo = loader.photo;
    // The level the panel draws for 400 x 300.
    producer.level = 0;
    {
        const Rect2 fitted = Rect2::fromSize(3000, 2000).fittedInto(Rect2::fromSize(400, 300));
        producer.level =
            u32(&gpuphoto_best_texture(*loader.photo, fitted, ORIENTATION_None) - loader.photo->levels);
    }
    bare->setContentProducer(&producer);
    bareWindow->show();
    QCoreApplication::processEvents();
    bench::paint_finished(*bare);
    bench::paint_finished(*panel.canvas());

    auto ours = [&] {
        bench::paint_finished(*panel.canvas());
        return true;
    };
    auto reference = [&] {
        bench::paint_finished(*bare);
        return true;
    };
    bench::measure(state, ours, reference);
    state.counters["ours_us"] = state.counters["ours_ms"] * 1e3;
    state.counters["ref_us"] = state.counters["ref_ms"] * 1e3;
    delete bareWindow;
}
BENCHMARK(BM_PhotoPanelFrame)->Iterations(200)->Unit(benchmark::kMicrosecond);
QM_BENCH_HEADLINE(BM_PhotoPanelFrame,
                  {.counter = "ratio",
                   .reference = "a bare canvas frame drawing the same texture and histogram",
                   .goal = "<= 1.5"});

// 8 cameras with names and groups, 10,000 photos.
bool seed() {
    std::string rig = "BEGIN;";
    for (int c = 1; c <= kCameras; ++c)
        rig += "INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (" + std::to_string(c) +
               ", 'Camera " + std::to_string(c) + "', '" + (c % 2 ? "Front" : "Back") + "');";
    for (int first = 1; first <= kPhotos; first += 500)
        rig += insert_sql(first, 500);
    const bool ok = SchemaContext().connection().execute(String((rig + "COMMIT;").c_str()));
    SchemaContext().radio().dispatch();
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    int status = 1;
    bench::StartedApplication started("qm-photodb-bench", 0, bench::Display::Windowed);
    if (!started.ok || !seed()) return status;
    AppContext app;
    started.gui->createModels();
    {
        Config agelimit;
        agelimit.bind(String("qmtarnwell.texture_agelimit"), String("10"));
        agelimit.setValue(String("3600"));
    }
    Scene scene;
    scene.databaseFile = started.databaseFile();
    auto* window = new QWidget();
    scene.panel = new PhotoDBWidget();
    scene.panel->canvas()->setFixedSize(400, 300);
    (new QHBoxLayout(window))->addWidget(scene.panel);
    window->resize(1200, 800);
    window->show();
    QCoreApplication::processEvents();
    scene.panel->canvas()->grabFramebuffer();
    g_scene = &scene;
    status = bench::run_benchmarks(argc, argv);
    g_scene = nullptr;
    delete window;
    return status;
}
