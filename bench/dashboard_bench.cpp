// One dashboard frame of 100 cameras of the current batch, each with a 3000 × 2000 photo whose
// texture level for its tile is loaded: on 1920 × 1080 (readable tiles with their information boxes)
// and on 300 × 236 (small status tiles, one hovered with its enlarged copy). Small tiles run twice:
// kept 1, where a repeated frame copies the picture the panel keeps of them, and kept 0, where every
// frame is drawn directly, as the first frame after a change of a row, the hover, the pulse of a
// blinking tile, an option or the size is. Ours: the canvas frame painted by hand (clear, the GPU
// frame, the panel's render, the renderer's flush, glFinish). References in the same run,
// alternating with ours: QPainter drawing the same fills, scaled thumbnails and texts into a QImage
// of that size, and a bare QOpenGLWidget frame that only clears. Counters, GUI-thread CPU time per
// frame: the panel's render with the renderer's flush ("render_flush_us") and the render alone
// ("render_cpu_us"), the whole canvas frame ("ours_cpu_us"), QPainter's ("qpainter_cpu_us") and the
// bare frame's ("clear_cpu_us"); the ratio of render and flush to QPainter ("ratio_qpainter", median
// of the rounds; goal at most 1), of the whole canvas frame to QPainter ("ratio_frame_qpainter") and
// to the bare frame ("ratio_clear"); the raw sqlite3 time of the rows a tile shows
// ("sqlite_rows_us": camera, newest photo, photo and metadata rows of every drawn camera; the panel
// keeps them between frames, so a frame repeated without changes reads none) and the machine load.
// Needs an X display: make bench runs it under xvfb-run.

#include "bench_support.h"
#include "canvas_support.h"
#include "gui_app_support.h"

#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/nanovgwidget.h"
#include "qm/app/gui/gpu/uistate.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/widget/widget_dashboard.h"
#include "qm/app/productinfo.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/image/image.h"
#include "qm/image/pixels.h"
#include "qm/schema/schema_context.h"
#include "qm/vg/vg.h"
#include "sqlite_reference.h"

#include <QHBoxLayout>
#include <QImage>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <sqlite3.h>
#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace qm;

constexpr int CAMERAS = 100;
constexpr int FRAMES = 10;
constexpr u32 PHOTO_WIDTH = 3000;
constexpr u32 PHOTO_HEIGHT = 2000;

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Sets the mouse of each frame and, once, runs a set-up step inside the frame (context current);
// adds up the GUI-thread CPU time of the panel's render alone and of the render with the renderer's
// flush. The flush is run here, straight after the render, and the frame begun again empty, so the
// canvas's own end of frame then flushes nothing.
class Driver : public NanoVGWidget::ContentProducer {
public:
    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override {
        if (setup) {
            setup(*gpu);
            setup = nullptr;
        }
        uistate->m_mousePos = mouse;
        uistate->m_pulse = 1.0f;
        const double start = thread_cpu_seconds();
        panel->render(gpu, view, uistate);
        const double rendered = thread_cpu_seconds();
        NVGcontext* vg = gpu->nanovg_ctx;
        nvgEndFrame(vg);
        const double flushed = thread_cpu_seconds();
        renderSeconds += rendered - start;
        renderFlushSeconds += flushed - start;
        nvgBeginFrame(vg, uistate->m_width, uistate->m_height, f32(panel->canvas()->devicePixelRatioF()));
    }
    DashboardWidget* panel = nullptr;
    QPointF mouse{-100.0, -100.0};
    std::function<void(gpu_t&)> setup;
    double renderSeconds = 0;
    double renderFlushSeconds = 0;
};

// The level of a 3000 × 2000 photo for a display width, with its pixel size.
struct Level {
    u32 index = 0;
    u32 width = 0;
    u32 height = 0;
};
Level level_for(u32 max_texture_size, f32 display_width) {
    Level level;
    level.index =
        gpuphoto_wanted_level(PHOTO_WIDTH, PHOTO_HEIGHT, max_texture_size, ORIENTATION_None, display_width);
    f32 w = f32(PHOTO_WIDTH), h = f32(PHOTO_HEIGHT);
    const f32 limit = f32(max_texture_size ? max_texture_size : 1024);
    if (w > limit || h > limit) {
        const f32 s = limit / std::max(w, h);
        w *= s;
        h *= s;
    }
    level.width = std::max(1u, u32(w) >> level.index);
    level.height = std::max(1u, u32(h) >> level.index);
    return level;
}

// Uploads a striped picture of the level's size into that level of every photo.
bool load_levels(gpu_t& gpu, const std::vector<PhotoId>& photos, const Level& level) {
    pixels_t pixels;
    pixels_init(pixels);
    u64 stride = 0;
    u8* ptr = nullptr;
    bool ok = pixels_alloc(pixels, level.width, level.height, PIXELFORMAT_RGBA_8888, ORIENTATION_None) &&
              pixels_lock(pixels, nullptr, &stride, &ptr);
    if (ok) {
        for (u32 y = 0; y < level.height; ++y)
            for (u32 x = 0; x < level.width * 4; ++x)
                ptr[y * stride + x] = (x & 3) == 3 ? 255 : u8(x * 3 + y);
        pixels_unlock(pixels);
    }
    image_t image;
    image_init(image);
    ok = ok && image_set(image, IMAGEFORMAT_JPEG, pixels);
    for (PhotoId id : photos) {
        if (!ok) break;
        gpuphoto_t* photo = gputracker_photo(gpu_tracker(gpu), id.value);
        ok = photo && gputexture_upload(photo->levels[level.index], image);
        if (ok) {
            gputexture_touch(photo->levels[level.index]);
            photo->loaded = gpuphoto_loadedbits(*photo);
            photo->width = PHOTO_WIDTH;
            photo->height = PHOTO_HEIGHT;
        }
    }
    image_term(image);
    pixels_term(pixels);
    return ok;
}

// QPainter drawing what the frame draws: header, tiles (photo thumbnails with their information
// boxes, a rectangle whose bottom-right corner is rounded, and rounded status badges; or status
// squares) and, for a hovered small tile, its outline, the enlarged copy's rounded backing, the
// enlarged copy and its rounded outline.
void paint_reference(QImage& target, const QImage& thumbnail, const QPointF& mouse) {
    target.fill(Qt::black);
    QPainter painter(&target);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    const dashboardlayout_t layout = dashboard_layout(f32(target.width()), f32(target.height()), CAMERAS);
    const Rect2 header = dashboard_header_box(layout);
    painter.fillRect(QRectF(header.left(), header.top(), header.width(), header.height()),
                     QColor(51, 51, 51));
    painter.setPen(Qt::white);
    painter.drawText(QPointF(layout.gap + 8, 23), dashboard_header_text(CAMERAS, CAMERAS));
    const QColor ready(26, 128, 26);
    const QColor outline(181, 181, 255);
    auto drawTile = [&](const Rect2& r) {
        const Rect2 fitted = Rect2::fromSize(f32(thumbnail.width()), f32(thumbnail.height())).fittedInto(r);
        painter.drawImage(QRectF(fitted.left(), fitted.top(), fitted.width(), fitted.height()), thumbnail);
        const qreal left = r.left(), top = r.top(), right = left + 90, bottom = top + 84;
        QPainterPath box(QPointF(left, top));
        box.lineTo(left, bottom);
        box.lineTo(right - 4, bottom);
        box.arcTo(QRectF(right - 8, bottom - 8, 8, 8), 270, 90);
        box.lineTo(right, top);
        box.closeSubpath();
        painter.fillPath(box, QColor(0, 0, 0, 153));
        painter.setPen(Qt::NoPen);
        painter.setBrush(ready);
        painter.drawRoundedRect(QRectF(left + 4, top + 4, 44, 20), 4, 4);
        painter.setPen(Qt::white);
        const char* lines[] = {"Ready", "cam", "Batch 1", "- sec   f/-", "ISO -", "photo.jpg"};
        f32 y = r.top() + 16;
        for (const char* line : lines) {
            painter.drawText(QPointF(r.left() + 8, y), QString::fromLatin1(line));
            y += 14;
        }
    };
    Rect2 hovered;
    bool isHovered = false;
    for (int i = 0; i < CAMERAS; ++i) {
        const Rect2 r = dashboard_tile(layout, i);
        if (dashboard_is_small_tile(r)) {
            painter.fillRect(QRectF(r.left(), r.top(), r.width(), r.height()), ready);
            if (r.containsPoint(Vec2(f32(mouse.x()), f32(mouse.y())))) {
                hovered = r;
                isHovered = true;
            }
        } else {
            drawTile(r);
        }
    }
    if (!isHovered) return;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(outline, 3));
    painter.drawRect(QRectF(hovered.left(), hovered.top(), hovered.width(), hovered.height()));
    const Rect2 enlarged = dashboard_enlarged_tile(layout, hovered);
    const Rect2 backing = enlarged.expanded(layout.gap, layout.gap);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 204));
    painter.drawRoundedRect(QRectF(backing.left(), backing.top(), backing.width(), backing.height()), 4, 4);
    drawTile(enlarged);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(outline, 2));
    painter.drawRoundedRect(QRectF(enlarged.left(), enlarged.top(), enlarged.width(), enlarged.height()), 4, 4);
}

struct Scene {
    QWidget window;
    QWidget clearWindow;
    DashboardWidget* panel = nullptr;
    bench::ClearingWidget* clearing = nullptr;
    Driver driver;
    std::vector<CameraId> cameras;
    std::vector<PhotoId> photos;
    std::string databaseFile;
    bool loaded = false;
};

Scene* g_scene = nullptr;

// The rows one frame reads, with raw sqlite3 on a connection of its own.
struct RowReads {
    sqlite3* db = nullptr;
    sqlite3_stmt* camera = nullptr;
    sqlite3_stmt* last = nullptr;
    sqlite3_stmt* photo = nullptr;
    sqlite3_stmt* metadata = nullptr;
    explicit RowReads(const std::string& file) : db(bench::open_reference_connection(file)) {
        if (!db) return;
        sqlite3_prepare_v2(db, "SELECT * FROM cameras WHERE id = ?", -1, &camera, nullptr);
        sqlite3_prepare_v2(db, "SELECT MAX(id) FROM photos WHERE camera_id = ?", -1, &last, nullptr);
        sqlite3_prepare_v2(db, "SELECT * FROM photos WHERE id = ?", -1, &photo, nullptr);
        sqlite3_prepare_v2(db, "SELECT * FROM camera_metadata WHERE camera_id = ?", -1, &metadata, nullptr);
    }
    ~RowReads() {
        for (sqlite3_stmt* s : {camera, last, photo, metadata})
            sqlite3_finalize(s);
        sqlite3_close(db);
    }
    bool ok() const { return db && camera && last && photo && metadata; }
    static void step(sqlite3_stmt* s, sqlite3_int64 id) {
        sqlite3_bind_int64(s, 1, id);
        while (sqlite3_step(s) == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(s); ++c)
                sqlite3_column_text(s, c);
        sqlite3_reset(s);
    }
    // A frame: the camera row twice (the tile and its status), the newest photo id, the photo row
    // and the metadata row of every camera.
    // With small tiles only the hovered camera's tile reads rows.
    void frame(const std::vector<CameraId>& cameras, bool small) {
        for (CameraId id : cameras) {
            if (small && id != cameras.front()) continue;
            step(camera, id.value);
            step(camera, id.value);
            sqlite3_bind_int64(last, 1, id.value);
            sqlite3_int64 photoId = -1;
            if (sqlite3_step(last) == SQLITE_ROW) photoId = sqlite3_column_int64(last, 0);
            sqlite3_reset(last);
            step(photo, photoId);
            step(metadata, id.value);
        }
    }
};

void BM_DashboardFrame(benchmark::State& state) {
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    if (!g_scene || !g_scene->loaded) {
        state.SkipWithError("the scene did not load");
        return;
    }
    Scene& scene = *g_scene;
    scene.panel->canvas()->setFixedSize(width, height);
    scene.clearing->setFixedSize(width, height);
    scene.window.adjustSize();
    scene.clearWindow.adjustSize();
    QCoreApplication::processEvents();
    const dashboardlayout_t layout = dashboard_layout(f32(width), f32(height), CAMERAS);
    const Rect2 first = dashboard_tile(layout, 0);
    const bool small = dashboard_is_small_tile(first);
    scene.driver.mouse = small
                             ? QPointF((first.left() + first.right()) / 2, (first.top() + first.bottom()) / 2)
                             : QPointF(-100, -100);
    AppContext().options().dashboard.showInfo = !small;
    // The level the tiles ask for, loaded in every photo (and the enlarged tile's for small tiles).
    const u32 maxTexture = AppContext().gui()->gpu().max_texture_size;
    const Rect2 display = small ? dashboard_enlarged_tile(layout, first) : first;
    const Level level = level_for(maxTexture, Rect2::fromSize(3, 2).fittedInto(display).width());
    bool ok = true;
    scene.driver.setup = [&](gpu_t& gpu) { ok = load_levels(gpu, scene.photos, level); };
    bench::paint_finished(*scene.panel->canvas());
    if (!ok) {
        state.SkipWithError("the photo levels did not load");
        return;
    }
    QImage thumbnail(int(level.width), int(level.height), QImage::Format_ARGB32_Premultiplied);
    thumbnail.fill(QColor(120, 90, 60));
    QImage target(width, height, QImage::Format_ARGB32_Premultiplied);
    RowReads rows(scene.databaseFile);
    if (!rows.ok()) {
        state.SkipWithError("the reference connection did not open");
        return;
    }
    bench::paint_finished(*scene.panel->canvas());
    scene.clearing->frame();

    // Small tiles: a repeated frame copies the picture the panel keeps of them, or (kept 0) every
    // frame is drawn directly, as the first frame after a change of what the picture shows.
    const bool kept = state.range(2) != 0;
    scene.panel->setLayerKept(kept);
    bench::paint_finished(*scene.panel->canvas());

    scene.driver.renderSeconds = 0;
    scene.driver.renderFlushSeconds = 0;
    std::vector<double> ratios;
    std::vector<double> frameRatios;
    std::vector<double> clearRatios;
    double cpu[3] = {0, 0, 0};
    double sqliteSeconds = 0;
    int order = 0;
    for (auto _ : state) {
        double round[3] = {0, 0, 0};
        double renderFlush = 0;
        for (int pass = 0; pass < 3; ++pass) {
            const int which = (pass + order) % 3;
            const double renderFlushBefore = scene.driver.renderFlushSeconds;
            const double start = thread_cpu_seconds();
            for (int i = 0; i < FRAMES; ++i) {
                if (which == 0)
                    bench::paint_finished(*scene.panel->canvas());
                else if (which == 1)
                    paint_reference(target, thumbnail, scene.driver.mouse);
                else
                    scene.clearing->frame();
            }
            round[which] = thread_cpu_seconds() - start;
            if (which == 0) renderFlush = scene.driver.renderFlushSeconds - renderFlushBefore;
        }
        order = (order + 1) % 3;
        for (int k = 0; k < 3; ++k)
            cpu[k] += round[k];
        if (round[1] > 0) {
            ratios.push_back(renderFlush / round[1]);
            frameRatios.push_back(round[0] / round[1]);
        }
        if (round[2] > 0) clearRatios.push_back(round[0] / round[2]);
        const double start = thread_cpu_seconds();
        rows.frame(scene.cameras, small);
        sqliteSeconds += thread_cpu_seconds() - start;
    }
    scene.panel->setLayerKept(true);
    const double frames = double(state.iterations()) * FRAMES;
    const double n = double(state.iterations());
    auto per_frame_us = [&](double seconds) { return frames > 0 ? seconds / frames * 1e6 : 0; };
    state.counters["render_flush_us"] = per_frame_us(scene.driver.renderFlushSeconds);
    state.counters["render_cpu_us"] = per_frame_us(scene.driver.renderSeconds);
    state.counters["ours_cpu_us"] = per_frame_us(cpu[0]);
    state.counters["qpainter_cpu_us"] = per_frame_us(cpu[1]);
    state.counters["clear_cpu_us"] = per_frame_us(cpu[2]);
    state.counters["ratio_qpainter"] = bench::median(ratios);
    state.counters["ratio_frame_qpainter"] = bench::median(frameRatios);
    state.counters["ratio_clear"] = bench::median(clearRatios);
    state.counters["sqlite_rows_us"] = n > 0 ? sqliteSeconds / n * 1e6 : 0;
    bench::report_load(state);
}

BENCHMARK(BM_DashboardFrame)
    ->ArgNames({"width", "height", "kept"})
    ->Args({1920, 1080, 0})
    ->Args({300, 236, 1})
    ->Args({300, 236, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
QM_BENCH_HEADLINE(BM_DashboardFrame,
                  {.counter = "ratio_qpainter",
                   .reference = "QPainter drawing the same fills, thumbnails and texts into a QImage",
                   .goal = "<= 1"});

// 100 Ready cameras of the current batch with names, each with one 3000 × 2000 photo in the catalogue.
bool seed(Scene& scene) {
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    const CameraModelId modelId = schema.insertCameraModel(transaction, String("Nikon"), String("Z 6 III"));
    for (int i = 0; i < CAMERAS; ++i) {
        const std::string serial = "DB" + std::to_string(i);
        const std::string key = "Nikon|Z 6 III|" + serial;
        const CameraId cameraId =
            schema.insertOrIgnoreCamera(transaction, modelId, String(key.c_str()), String(serial.c_str()));
        CameraRecord record = schema.getCamera(cameraId);
        record.status = CAMERASTATUS_Ready;
        record.batch_num = 1; // the current batch: no tile shows a batch warning
        schema.updateCamera(transaction, record);
        CameraMetadataRecord metadata;
        metadata.camera_id = cameraId;
        metadata.name = ("cam " + std::to_string(i)).c_str();
        schema.upsertCameraMetadata(transaction, metadata);
        PhotoRecord photo;
        photo.uuid = ("photo-" + std::to_string(i)).c_str();
        photo.camera_id = cameraId;
        photo.name = ("DSC_" + std::to_string(i) + ".jpg").c_str();
        photo.filename = ("/nonexistent/DSC_" + std::to_string(i) + ".jpg").c_str();
        photo.width = PHOTO_WIDTH;
        photo.height = PHOTO_HEIGHT;
        photo.location = PHOTOLOCATION_LocalDisk;
        const PhotoId photoId = schema.insertPhoto(transaction, photo);
        if (!cameraId.isValid() || !photoId.isValid()) return false;
        scene.cameras.push_back(cameraId);
        scene.photos.push_back(photoId);
    }
    if (!transaction.commit()) return false;
    schema.radio().dispatch();
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int status = 1;
    bench::StartedApplication started("qm-dashboard-bench", 0, bench::Display::Windowed);
    if (!started.ok) return status;
    AppContext app;
    GUIApplication* gui = started.gui;
    gui->createModels();
    {
        Config agelimit;
        agelimit.bind(String("qmtarnwell.texture_agelimit"), String("10"));
        agelimit.setValue(String("3600"));
    }
    app.options().preview.backgroundColour = colour_t{0.0f, 0.0f, 0.0f, 1.0f};
    DashboardOptions& options = app.options().dashboard;
    options.setDefaults();
    options.showPhotos = true;
    options.showLiveview = false;
    options.highlightWarnings = false;
    {
        Scene scene;
        scene.databaseFile = string_cstr(filepath_string(app.options().databasePath));
        if (seed(scene)) {
            scene.panel = new DashboardWidget();
            scene.driver.panel = scene.panel;
            scene.panel->canvas()->setContentProducer(&scene.driver);
            scene.clearing = new bench::ClearingWidget();
            (new QHBoxLayout(&scene.window))->addWidget(scene.panel);
            (new QHBoxLayout(&scene.clearWindow))->addWidget(scene.clearing);
            for (QWidget* window : {&scene.window, &scene.clearWindow}) {
                window->layout()->setContentsMargins(0, 0, 0, 0);
                window->show();
            }
            QCoreApplication::processEvents();
            scene.panel->canvas()->grabFramebuffer();
            scene.clearing->grabFramebuffer();
            scene.loaded =
                scene.panel->filterModel()->rowCount() == CAMERAS && scene.panel->canvas()->isGpuAttached();
            g_scene = &scene;
            status = bench::run_benchmarks(argc, argv);
            g_scene = nullptr;
            delete scene.panel;
            delete scene.clearing;
        }
    }
    return status;
}
