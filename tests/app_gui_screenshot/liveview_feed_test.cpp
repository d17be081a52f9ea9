// The screenshot run's simulated live view on the started application with the demo catalogue
// (offscreen; the panel's check boxes with the main window on the virtual display): the camera row's
// live-view columns, the frame the grid receives (the sample's bytes, or the autofocus region cut
// from it and encoded as JPEG, checked against ImageMagick's crop of the same file) and the
// statistics of the selected camera.

#include "data_demo.h"
#include "mainwindow_fixture.h"
#include "support/childprocess.h"
#include "support/gui/dialog_bench.h"
#include "support/tempdir.h"
#include "support/filetext.h"

#include "qm/app/app_context.h"
#include "qm/app/gui/dock/dock_widget.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/gui_mainwindow.h"
#include "qm/app/gui/widget/widget_liveview.h"
#include "qm/app/screenshot/screenshot_liveview.h"
#include "qm/core/buffer.h"
#include "qm/core/string.h"
#include "qm/grid/gridliveview.h"
#include "qm/image/image.h"
#include "qm/image/pixels.h"
#include "qm/schema/schema_context.h"

#include <QCheckBox>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace qm::test {
namespace {

const char* const kLiveviewColumns =
    "liveview_is_enabled, liveview_num_frames, liveview_fps, liveview_sensor_width, liveview_sensor_height, "
    "liveview_is_zoom_supported, liveview_is_zoom_enabled, liveview_af_region_left, liveview_af_region_top, "
    "liveview_af_region_right, liveview_af_region_bottom";

// Writes a JPEG sample of the size whose every pixel differs from its neighbours (waves of short,
// different periods per channel over a slow ramp), so a region cut one pixel off shows at once.
bool write_sample(const std::string& path, u32 width, u32 height) {
    pixels_t pixels;
    pixels_init(pixels);
    image_t image;
    image_init(image);
    buffer_t out;
    buffer_init(out);
    bool written = false;
    u64 stride = 0;
    u8* rows = nullptr;
    if (pixels_alloc(pixels, width, height, PIXELFORMAT_RGB_888, ORIENTATION_None) &&
        pixels_lock(pixels, nullptr, &stride, &rows)) {
        std::vector<u8> waveX(width), waveY(height);
        for (u32 x = 0; x < width; ++x)
            waveX[x] = u8(128 + 100 * std::sin(x * 2 * M_PI / 29));
        for (u32 y = 0; y < height; ++y)
            waveY[y] = u8(128 + 100 * std::sin(y * 2 * M_PI / 23));
        for (u32 y = 0; y < height; ++y) {
            u8* p = rows + u64(y) * stride;
            for (u32 x = 0; x < width; ++x, p += 3) {
                p[0] = waveX[x];
                p[1] = waveY[y];
                p[2] = u8((u64(x) + y) * 255 / (u64(width) + height));
            }
        }
        pixels_unlock(pixels);
        if (image_set(image, IMAGEFORMAT_JPEG, pixels) && image_encode(image, out)) {
            std::ofstream file(path, std::ios::binary);
            file.write(reinterpret_cast<const char*>(buffer_ptr(out)),
                       std::streamsize(buffer_num_bytes(out)));
            written = bool(file);
        }
    }
    buffer_term(out);
    image_term(image);
    pixels_term(pixels);
    return written;
}

// The newest live-view frame the grid holds for the camera ("" when none).
std::string grid_frame(s64 cameraId) {
    gridliveview_t* entry = grid_liveview_entry(AppContext().grid(), CameraId(cameraId));
    if (!entry || buffer_is_empty(entry->frame)) return std::string();
    return std::string(reinterpret_cast<const char*>(buffer_ptr(entry->frame)),
                       buffer_num_bytes(entry->frame));
}

class LiveviewFeedTest : public PanelBench {
protected:
    void SetUp() override {
        PanelBench::SetUp();
        const std::string sql = demo_sql();
        ASSERT_FALSE(sql.empty()) << "the demo batch could not be read";
        ASSERT_TRUE(SchemaContext().connection().execute(string_make(sql.c_str())));
        dispatch();
    }

    // The camera's statistics in the GPU tracker: "<frames counted> <rate>", "none" without an object.
    std::string statistics(s64 cameraId) const {
        auto found = gui().gpu().tracker.cameras.find(cameraId);
        if (found == gui().gpu().tracker.cameras.end()) return "none";
        return std::to_string(found->second->num_frames) + " " + std::to_string(found->second->fps);
    }
    std::string liveviewRows() const {
        return sqlite3Query(std::string("SELECT id, ") + kLiveviewColumns + " FROM cameras ORDER BY id;");
    }

    TempDir m_temp;
};

TEST_F(LiveviewFeedTest, DemoStateWritesTheElevenColumnsOfItsRowOnly) {
    struct Case {
        const char* name;
        const screenshotliveview_t* view;
        bool enabled;
        const char* row; // the row's eleven columns afterwards
    };
    const Case cases[] = {
        {"normal on", &screenshot_liveview_normal, true, "1|30|30|6000|4000|0|0|2424.0|1440.0|3924.0|2440.0"},
        {"zoom on", &screenshot_liveview_zoom, true, "1|30|30|8256|5504|1|1|3335.0|1981.0|5399.0|3357.0"},
        {"normal off", &screenshot_liveview_normal, false, "0|0|0|0|0|0|0|0.0|0.0|0.0|0.0"},
        {"zoom off", &screenshot_liveview_zoom, false, "0|0|0|0|0|0|0|0.0|0.0|0.0|0.0"},
    };
    const std::string other = "1|7|7|7|7|1|1|7.0|7.0|7.0|7.0";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row holds live-view state of its own first.
        sqlite3Script(
            "UPDATE cameras SET liveview_is_enabled = 1, liveview_num_frames = 7, liveview_fps = 7, "
            "liveview_sensor_width = 7, liveview_sensor_height = 7, liveview_is_zoom_supported = 1, "
            "liveview_is_zoom_enabled = 1, liveview_af_region_left = 7, liveview_af_region_top = 7, "
            "liveview_af_region_right = 7, liveview_af_region_bottom = 7;");
        QSignalSpy updated(&gui(), &GUIApplication::cameraUpdated);
        screenshot_set_demo_liveview(*c.view, c.enabled);

        std::string expected;
        for (s64 id = 100; id <= 111; ++id)
            expected += std::to_string(id) + "|" + (id == c.view->cameraId ? c.row : other) + "\n";
        EXPECT_EQ(liveviewRows(), expected);
        // The change reached the interface at once, without another dispatch.
        ASSERT_EQ(updated.count(), 1);
        EXPECT_EQ(updated.at(0).at(0).value<CameraId>().value, c.view->cameraId);
    }
}

TEST_F(LiveviewFeedTest, NormalFeedHandsTheGridTheSampleBytesUnchanged) {
    const std::string sample = screenshot_liveview_sample_path();
    gui().actions()->selectCamera(CameraId(106));
    screenshot_feed_demo_liveview(nullptr, screenshot_liveview_normal);

    const std::string bytes = read_file(sample);
    ASSERT_GT(bytes.size(), 1000u) << sample;
    const std::string frame = grid_frame(106);
    EXPECT_EQ(frame.size(), bytes.size());
    EXPECT_TRUE(frame == bytes) << "the frame differs from the sample file";
    EXPECT_EQ(statistics(106), "0 15");
    EXPECT_EQ(sqlite3Query("SELECT liveview_is_enabled, liveview_num_frames, liveview_fps FROM cameras "
                           "WHERE id = 106;"),
              "1|30|30\n");
}

TEST_F(LiveviewFeedTest, ZoomFeedCutsTheAutofocusRegionOfTheSample) {
    struct Case {
        u32 width, height;
        const char* geometry; // the region's size and offset in the sample
        const char* oneOff;   // the same region one pixel to the right, which the frame must not match
    };
    const Case cases[] = {
        {8256, 5504, "2064x1376+3335+1981", "2064x1376+3336+1981"},
        {4128, 2752, "1032x688+1667+990", "1032x688+1668+990"},
    };
    gui().actions()->selectCamera(CameraId(104));
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
        SCOPED_TRACE(name);
        const std::string sample = m_temp.file(name + ".NEF");
        ASSERT_TRUE(write_sample(sample, c.width, c.height));

        screenshot_feed_demo_liveview(nullptr, screenshot_liveview_zoom, sample.c_str());
        const std::string frame = grid_frame(104);
        ASSERT_FALSE(frame.empty()) << "no frame handed to the grid";
        ASSERT_TRUE(m_temp.write(name + "-frame.jpg", frame));

        const std::string size(c.geometry, std::strchr(c.geometry, '+'));
        const ChildResult identify =
            run_child({"identify", "-format", "%m %wx%h", "jpeg:" + m_temp.file(name + "-frame.jpg")});
        ASSERT_EQ(identify.status, 0) << identify.err;
        EXPECT_EQ(identify.out, "JPEG " + size);

        // Mean absolute difference to ImageMagick's crop of the sample, normalised to 0..1.
        const auto differenceTo = [&](const char* geometry) {
            const std::string reference = m_temp.file(name + "-" + geometry + ".png");
            const ChildResult crop =
                run_child({"convert", "jpeg:" + sample, "-crop", geometry, "+repage", reference});
            EXPECT_EQ(crop.status, 0) << crop.err;
            const ChildResult compare = run_child(
                {"compare", "-metric", "MAE", m_temp.file(name + "-frame.jpg"), reference, "null:"});
            double normalised = 1.0;
            EXPECT_EQ(std::sscanf(compare.err.c_str(), "%*f (%lf)", &normalised), 1) << compare.err;
            return normalised;
        };
        const double exact = differenceTo(c.geometry);
        EXPECT_LT(exact, 0.02) << "the frame is not the region " << c.geometry;
        // The sample tells a region one pixel off (a rounded instead of a truncated edge) apart.
        EXPECT_GT(differenceTo(c.oneOff), 2 * exact) << "the frame matches the region " << c.oneOff;
        EXPECT_EQ(statistics(104), "0 15");
    }
}

TEST_F(LiveviewFeedTest, UnreadableSampleHandsNoFrameButSetsTheStatistics) {
    struct Case {
        const char* name;
        const screenshotliveview_t* view;
        std::string sample;
    };
    ASSERT_TRUE(m_temp.write("garbage.NEF", "not a photo"));
    const Case cases[] = {
        {"missing, normal", &screenshot_liveview_normal, m_temp.file("missing.NEF")},
        {"missing, zoom", &screenshot_liveview_zoom, m_temp.file("missing.NEF")},
        {"not an image, zoom", &screenshot_liveview_zoom, m_temp.file("garbage.NEF")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gui().actions()->selectCamera(CameraId(c.view->cameraId));
        screenshot_feed_demo_liveview(nullptr, *c.view, c.sample.c_str());
        EXPECT_EQ(grid_frame(c.view->cameraId), "");
        EXPECT_EQ(statistics(c.view->cameraId), "0 15");
        EXPECT_EQ(sqlite3Query("SELECT liveview_is_enabled FROM cameras WHERE id = " +
                               std::to_string(c.view->cameraId) + ";"),
                  "1\n");
    }
}

TEST_F(LiveviewFeedTest, NoSelectedCameraSkipsFrameAndStatistics) {
    gui().actions()->selectCamera(CameraId());
    screenshot_feed_demo_liveview(nullptr, screenshot_liveview_normal);
    EXPECT_EQ(grid_frame(106), "");
    EXPECT_TRUE(gui().gpu().tracker.cameras.empty());
    // The row is written all the same.
    EXPECT_EQ(sqlite3Query("SELECT liveview_is_enabled FROM cameras WHERE id = 106;"), "1\n");
}

// The main window's "Live View 1" panel: its options show the active camera with statistics.
using LiveviewPanelTest = MainWindowTest;

TEST_F(LiveviewPanelTest, FeedChecksTheFirstPanelsOptions) {
    if (m_noDisplay) return;
    const std::string sql = demo_sql();
    ASSERT_TRUE(SchemaContext().connection().execute(string_make(sql.c_str())));
    dispatch();
    MainWindow* window = makeWindow();
    DockWidget* liveview = dock("Live View 1");
    ASSERT_NE(liveview, nullptr);
    auto* panel = qobject_cast<LiveviewWidget*>(liveview->widget());
    ASSERT_NE(panel, nullptr);
    for (const char* name : {"check_useActiveCamera", "check_showStatistics"}) {
        auto* box = panel->findChild<QCheckBox*>(QString::fromLatin1(name));
        ASSERT_NE(box, nullptr) << name;
        box->setChecked(false);
    }
    gui().actions()->selectCamera(CameraId(106));
    screenshot_feed_demo_liveview(window, screenshot_liveview_normal);
    for (const char* name : {"check_useActiveCamera", "check_showStatistics"})
        EXPECT_TRUE(panel->findChild<QCheckBox*>(QString::fromLatin1(name))->isChecked()) << name;
    EXPECT_FALSE(grid_frame(106).empty());
}

} // namespace
} // namespace qm::test
