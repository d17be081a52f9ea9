// The dashboard's frames on a real canvas under Xvfb, checked on the pixels of grabFramebuffer:
// status fills, the header colours, the transfer bar, blinking small tiles, the hover outline, right
// clicks, the live view overlay with its brightness, transparency and review period, and a rig of
// simulated cameras end to end. A driver stands between the canvas and the panel to set the pulse,
// the mouse and the right button of each frame. One test per process (ctest runs them so).

#include "dashboard_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/app_resources.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gpu/uistate.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/core/buffer.h"
#include "qm/core/config.h"
#include "qm/grid/gridliveview.h"
#include "qm/image/image.h"
#include "qm/image/pixels.h"
#include "qm/schema/schema_context.h"
#include "support/fakeclock.h"
#include "support/gui/mesa_leaks.h"

#include <QAction>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QMenu>
#include <QOpenGLContext>
#include <QTest>
#include <QToolButton>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace qm::test {
namespace {

// Sets what a frame sees of the input (unless the canvas's own input is let through), then lets the
// panel draw it.
class FrameDriver : public NanoVGWidget::ContentProducer {
public:
    void render(gpu_t* gpu, gpuview_t* view, UIState* uistate) override {
        uistate->m_pulse = pulse;
        if (!canvasInput) {
            uistate->m_mousePos = mouse;
            uistate->m_buttonDown[UIBUTTON_Right] = rightClick;
            uistate->m_buttonChanged[UIBUTTON_Right] = rightClick;
        }
        width = uistate->m_width;
        height = uistate->m_height;
        if (setup) {
            setup(*gpu);
            setup = nullptr;
        }
        panel->render(gpu, view, uistate);
        if (!canvasInput) uistate->m_buttonDown[UIBUTTON_Right] = false;
        rightClick = false;
        ++frames;
    }
    DashboardWidget* panel = nullptr;
    // Runs once in the next frame, before the panel draws (its context current).
    std::function<void(gpu_t&)> setup;
    f32 pulse = 1.0f;
    QPointF mouse{-100.0, -100.0};
    bool rightClick = false;
    bool canvasInput = false; // the frames see the canvas's own mouse and buttons
    f32 width = 0.0f;
    f32 height = 0.0f;
    int frames = 0;
};

::testing::AssertionResult near_colour(const QImage& image, QPointF point, QColor expected,
                                       int tolerance = 2) {
    const int x = int(point.x()), y = int(point.y());
    if (!image.valid(x, y))
        return ::testing::AssertionFailure() << "(" << x << ", " << y << ") is outside the frame";
    const QColor seen = image.pixelColor(x, y);
    if (std::abs(seen.red() - expected.red()) <= tolerance &&
        std::abs(seen.green() - expected.green()) <= tolerance &&
        std::abs(seen.blue() - expected.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "pixel (" << x << ", " << y << ") is (" << seen.red() << ", " << seen.green() << ", "
           << seen.blue() << "), expected (" << expected.red() << ", " << expected.green() << ", "
           << expected.blue() << ")";
}

QPointF centre(const Rect2& r) {
    return QPointF((r.left() + r.right()) / 2.0, (r.top() + r.bottom()) / 2.0);
}

void set_key(const char* key, const std::string& value) {
    Config config;
    config.bind(string_make(key), string_make(""));
    config.setValue(String(value.c_str()));
}

class DashboardCanvas : public DashboardBench {
protected:
    DashboardCanvas() { m_windowed = true; }

    void SetUp() override {
        DashboardBench::SetUp();
        AppContext().options().preview.backgroundColour = colour_t{0.0f, 0.0f, 0.0f, 1.0f};
        options().showPhotos = false;
        options().showLiveview = false;
        options().highlightWarnings = false;
        options().showInfo = true;
    }
    void TearDown() override {
        set_key("qmcamera.num_test_devices", "0");
        DashboardBench::TearDown();
    }

    // The panel shown with a canvas of the size, drawn through the driver.
    DashboardWidget& showPanel(int width, int height) {
        DashboardWidget& panel = makePanel();
        m_driver.panel = &panel;
        panel.canvas()->setContentProducer(&m_driver);
        panel.canvas()->setFixedSize(width, height);
        panel.show();
        return panel;
    }
    QImage frame() {
        QImage image = m_panel->canvas()->grabFramebuffer();
        EXPECT_EQ(image.width(), int(m_driver.width)) << "device pixel ratio 1";
        return image;
    }
    dashboardlayout_t layout() const {
        return dashboard_layout(m_driver.width, m_driver.height, m_panel->filterModel()->rowCount());
    }
    // The tile of the camera in the last frame's layout.
    Rect2 tileOf(CameraId cameraId) const {
        FilteredCameraModel* model = m_panel->filterModel();
        for (int row = 0; row < model->rowCount(); ++row)
            if (CameraGridModel::idFromIndex(model->index(row, 0)) == cameraId)
                return dashboard_tile(layout(), row);
        ADD_FAILURE() << "camera " << cameraId.value << " has no tile";
        return Rect2();
    }
    CameraId seed(CameraStatus status, const std::string& serial, const std::string& name = "") {
        SeedCamera camera;
        camera.serial = serial;
        camera.status = status;
        camera.name = name;
        return seedCamera(camera);
    }

    FrameDriver m_driver;
};

// The filters button at the end of the tool row never shows a cut text: where the row has no room
// for "Show Filters" it shows its icon alone (the text in its tool tip), and the text again once the
// panel is wide enough.
TEST_F(DashboardCanvas, TheFiltersButtonShowsItsWholeTextOrOnlyItsIcon) {
    DashboardWidget& panel = makePanel();
    QToolButton* button = child<QToolButton>("buttonFilters");
    panel.show();
    const int least = panel.minimumSizeHint().width();
    for (const int width : {1400, least, least + 40, 900, 1400}) {
        panel.resize(width, 500);
        QCoreApplication::processEvents();
        SCOPED_TRACE(testing::Message() << "panel " << panel.width() << " wide");
        const bool iconOnly = button->toolButtonStyle() == Qt::ToolButtonIconOnly;
        if (!iconOnly) {
            EXPECT_GE(button->width(), button->sizeHint().width()) << "the text is cut";
        }
        EXPECT_EQ(button->toolTip(), "Show Filters");
        EXPECT_LE(button->geometry().right(), panel.width()) << "the button lies inside the panel";
        if (width == 1400) {
            EXPECT_FALSE(iconOnly) << "room enough for the text";
        }
        if (width == least) {
            EXPECT_TRUE(iconOnly) << "no room for the text";
        }
    }
    grab(&panel, "dashboard_filters_button");
}

TEST_F(DashboardCanvas, TilesHeaderAndTransfersShowTheirColours) {
    const CameraId ready = seed(CAMERASTATUS_Ready, "R1");
    const CameraId busy = seed(CAMERASTATUS_Busy, "B1");
    const CameraId error = seed(CAMERASTATUS_Error, "E1");
    const CameraId lost = seed(CAMERASTATUS_Lost, "L1");
    tick();
    gridstats_t& stats = AppContext().grid().stats;
    stats.transfers_active = 3;
    stats.transfer_progress = 40;
    DashboardWidget& panel = showPanel(640, 516);
    QImage image = frame();
    ASSERT_EQ(layout().cols, 2);
    EXPECT_TRUE(near_colour(image, centre(tileOf(ready)), QColor(26, 128, 26))) << "Ready";
    EXPECT_TRUE(near_colour(image, centre(tileOf(busy)), QColor(153, 128, 0))) << "Busy";
    EXPECT_TRUE(near_colour(image, centre(tileOf(error)), QColor(77, 77, 77))) << "Error";
    EXPECT_TRUE(near_colour(image, centre(tileOf(lost)), QColor(153, 26, 26))) << "Lost, highlights off";
    EXPECT_EQ(panel.readyCount(), 2);
    EXPECT_EQ(dashboard_header_text(panel.readyCount(), 4), "2 of 4 cameras ready");

    // The header box is red, the bar's left 40 % blue and the rest dark.
    const f32 m = layout().gap;
    const f32 textY = m + (DASHBOARD_HeaderHeight - m) / 2.0f;
    const int row = int(textY - 5.5f);
    EXPECT_TRUE(near_colour(image, QPointF(m + 3, m + 2), QColor(153, 26, 26))) << "header";
    const f32 barRight = m_driver.width - m - 8.0f;
    int barLeft = int(barRight) - 2;
    while (barLeft > 0 && image.pixelColor(barLeft - 1, row) != QColor(153, 26, 26))
        --barLeft;
    const f32 barWidth = barRight - f32(barLeft);
    ASSERT_GT(barWidth, 50.0f) << "the bar lies right of the header text";
    EXPECT_TRUE(near_colour(image, QPointF(barLeft + 0.05f * barWidth, row), QColor(26, 102, 153)));
    EXPECT_TRUE(near_colour(image, QPointF(barLeft + 0.37f * barWidth, row), QColor(26, 102, 153)));
    EXPECT_TRUE(near_colour(image, QPointF(barLeft + 0.43f * barWidth, row), QColor(38, 38, 38)));
    EXPECT_TRUE(near_colour(image, QPointF(barRight - 2.0f, row), QColor(38, 38, 38)));

    // The mouse over a readable tile outlines it.
    const Rect2 readyTile = tileOf(ready);
    m_driver.mouse = centre(readyTile);
    image = frame();
    EXPECT_TRUE(near_colour(image, QPointF(readyTile.left(), centre(readyTile).y()), QColor(181, 181, 255)))
        << "hover outline";
    EXPECT_TRUE(near_colour(image, centre(readyTile), QColor(26, 128, 26))) << "the fill stays";

    // Only Ready cameras shown: all ready, a grey header, no transfer bar once none is active.
    stats.transfers_active = 0;
    for (QAction* action : panel.statusMenu()->actions())
        action->setChecked(action->text() == "Ready");
    image = frame();
    EXPECT_EQ(panel.filterModel()->rowCount(), 1);
    EXPECT_TRUE(near_colour(image, QPointF(m + 3, m + 2), QColor(51, 51, 51))) << "all ready";
    EXPECT_TRUE(near_colour(image, QPointF(barRight - 2.0f, row), QColor(51, 51, 51))) << "no bar";
    grab(&panel, "dashboard_4");
}

TEST_F(DashboardCanvas, LostSmallTilesBlinkOnlyWithHighlights) {
    const CameraId lost = seed(CAMERASTATUS_Lost, "L1");
    seed(CAMERASTATUS_Ready, "R1");
    seed(CAMERASTATUS_Ready, "R2");
    seed(CAMERASTATUS_Ready, "R3");
    tick();
    showPanel(100, 70); // tiles about 48 x 15: all small
    frame();
    const Rect2 tile = tileOf(lost);
    ASSERT_TRUE(dashboard_is_small_tile(tile));
    EXPECT_FALSE(m_panel->tickConnected()) << "live view and highlights off";
    m_driver.pulse = 0.5f;
    options().highlightWarnings = true;
    EXPECT_TRUE(near_colour(frame(), centre(tile), QColor(77, 13, 13))) << "blended at pulse 0.5";
    EXPECT_TRUE(m_panel->tickConnected()) << "a frame drawn while visible with highlights on";
    options().highlightWarnings = false;
    EXPECT_TRUE(near_colour(frame(), centre(tile), QColor(153, 26, 26))) << "opaque";
    EXPECT_FALSE(m_panel->tickConnected()) << "both options off";
}

TEST_F(DashboardCanvas, RightClickSelectsTheCameraInThePanelsOwnActions) {
    const CameraId first = seed(CAMERASTATUS_Ready, "R1");
    const CameraId second = seed(CAMERASTATUS_Ready, "R2");
    tick();
    const CameraId before = gui().actions()->cameraId();
    struct Case {
        const char* what;
        int width, height;
        CameraId camera;
        bool quick; // a real press and release with no frame between them
    };
    const Case cases[] = {{"readable tile", 400, 300, second, false},
                          {"small tile", 80, 50, first, false},
                          {"a click quicker than a frame", 400, 300, first, true}};
    for (const Case& c : cases) {
        DashboardWidget& panel = showPanel(c.width, c.height);
        frame();
        const Rect2 tile = tileOf(c.camera);
        EXPECT_EQ(dashboard_is_small_tile(tile), c.width < 100) << c.what;
        m_driver.canvasInput = c.quick;
        if (c.quick) {
            QTest::mouseClick(panel.canvas(), Qt::RightButton, Qt::NoModifier, centre(tile).toPoint());
            frame();
            frame();
        } else {
            m_driver.mouse = centre(tile);
            m_driver.rightClick = true;
            frame();
        }
        m_driver.canvasInput = false;
        EXPECT_EQ(panel.actions()->cameraId(), c.camera) << c.what;
        EXPECT_EQ(panel.actions()->cameraSelection().mode, CAMERASELECTION_Single) << c.what;
        EXPECT_EQ(gui().actions()->cameraId(), before) << c.what << ": the application's selection stays";
    }
}

TEST_F(DashboardCanvas, ACanvasTooLowForTilesDrawsTheHeaderAlone) {
    const CameraId ready = seed(CAMERASTATUS_Ready, "R1");
    tick();
    DashboardWidget& panel = showPanel(200, 30);
    m_driver.mouse = QPointF(20, 25);
    m_driver.rightClick = true;
    const QImage image = frame();
    EXPECT_FALSE(layout().hasTiles);
    EXPECT_EQ(panel.actions()->cameraId(), CameraId()) << "no tile to click";
    // Nothing green anywhere: no tile was drawn, not even an inverted one over the header.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ASSERT_FALSE(near_colour(image, QPointF(x, y), QColor(26, 128, 26), 10)) << x << ", " << y;
    EXPECT_TRUE(near_colour(image, QPointF(layout().gap + 3, layout().gap + 2), QColor(51, 51, 51)))
        << "header";
    (void)ready;
}

class DashboardLiveview : public DashboardCanvas {
protected:
    void SetUp() override {
        DashboardCanvas::SetUp();
        options().showLiveview = true;
        m_camera = seed(CAMERASTATUS_Ready, "LV1");
        tick();
        execute("UPDATE cameras SET liveview_is_enabled = 1, liveview_num_frames = 5 WHERE id = " +
                std::to_string(m_camera.value));
        QFile file(QStringLiteral(QM_TEST_DATA "/dashboard/grey_100.jpg"));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        BufferScope frame;
        ASSERT_TRUE(buffer_set(frame, bytes.constData(), u64(bytes.size())));
        grid_set_liveview_frame(AppContext().grid(), m_camera, frame);
    }
    CameraId m_camera;
};

TEST_F(DashboardLiveview, BrightnessAndTransparencyChangeTheOverlay) {
    showPanel(320, 276);
    frame();
    const QPointF point = centre(tileOf(m_camera));
    struct Case {
        s32 brightness, transparency;
        QColor colour;
    };
    const Case cases[] = {
        {100, 100, QColor(100, 100, 100)},
        {200, 100, QColor(200, 200, 200)},
        {100, 50, QColor(63, 114, 63)}, // half over the Ready fill (26, 128, 26)
        {100, 0, QColor(26, 128, 26)},
    };
    for (const Case& c : cases) {
        options().liveviewBrightness = c.brightness;
        options().liveviewTransparency = c.transparency;
        EXPECT_TRUE(near_colour(frame(), point, c.colour, 3))
            << "brightness " << c.brightness << ", transparency " << c.transparency;
    }
}

TEST_F(DashboardLiveview, ANewPhotoHidesTheOverlayForTheReviewTime) {
    FakeClock clock;
    options().photoReviewTime = 3;
    execute("INSERT INTO photos (uuid, camera_id, name) VALUES ('p1', " + std::to_string(m_camera.value) +
            ", 'a.jpg')");
    DashboardWidget& panel = showPanel(320, 276);
    frame();
    const QPointF point = centre(tileOf(m_camera));
    EXPECT_TRUE(near_colour(frame(), point, QColor(100, 100, 100), 3)) << "live view before the photo";
    panel.handlePhotoSaved(PhotoId(1));
    clock.advance(2500, TimeUnit::Milliseconds);
    EXPECT_TRUE(near_colour(frame(), point, QColor(26, 128, 26))) << "review: no overlay at 2.5 s";
    clock.advance(500, TimeUnit::Milliseconds);
    EXPECT_TRUE(near_colour(frame(), point, QColor(100, 100, 100), 3)) << "live view again at 3 s";
}

TEST_F(DashboardCanvas, ThreeSimulatedCamerasShowTheirPhotosAndALostCamera) {
    options().showPhotos = true;
    set_key("qmcamera.test_photo_path", QM_TEST_DATA "/dashboard");
    set_key("qmcamera.num_test_devices", "3");
    SchemaContext schema;
    ASSERT_TRUE(tickUntil([&] {
        int ready = 0;
        for (const auto& [id, status] : schema.findCameraIdsWithStatus())
            if (status == CAMERASTATUS_Ready) ++ready;
        return ready == 3;
    })) << "three cameras Ready";
    DashboardWidget& panel = showPanel(480, 396);
    gui().actions()->selectAllCameras(CameraId());
    gui().actions()->cameraShoot();
    std::map<s64, QColor> fileColour;
    ASSERT_TRUE(tickUntil([&] {
        fileColour.clear();
        for (const auto& [cameraId, status] : schema.findCameraIdsWithStatus()) {
            const s64 last = AppContext().db().findLastPhotoId(cameraId.value);
            if (last < 1) return false;
            const PhotoRecord photo = schema.getPhoto(PhotoId(last));
            const QImage file(to_qstring(photo.filename));
            if (file.isNull()) return false;
            fileColour[cameraId.value] = file.pixelColor(file.width() / 2, file.height() / 2);
        }
        return fileColour.size() == 3;
    })) << "every camera saved a photo";
    ASSERT_TRUE(tickUntil([&] {
        const QImage image = frame();
        for (const auto& [id, colour] : fileColour)
            if (!near_colour(image, centre(tileOf(CameraId(id))), colour, 6)) return false;
        return true;
    })) << "every tile shows its photo's colour";
    const QImage image = frame();
    for (const auto& [id, colour] : fileColour)
        EXPECT_TRUE(near_colour(image, centre(tileOf(CameraId(id))), colour, 6)) << "camera " << id;
    grab(&panel, "dashboard_3_photos");

    set_key("qmcamera.num_test_devices", "2");
    // The catalogue's row changes first, the panel's model with the row signal after it.
    ASSERT_TRUE(tickUntil([&] {
        int lost = 0;
        for (const auto& [id, status] : schema.findCameraIdsWithStatus())
            if (status == CAMERASTATUS_Lost) ++lost;
        return lost == 1 && panel.readyCount() == 2;
    })) << "the third camera is Lost";
    const QImage after = frame();
    EXPECT_EQ(dashboard_header_text(panel.readyCount(), panel.filterModel()->rowCount()),
              "2 of 3 cameras ready");
    EXPECT_TRUE(near_colour(after, QPointF(layout().gap + 3, layout().gap + 2), QColor(153, 26, 26)))
        << "red header";
}

TEST_F(DashboardCanvas, AHundredCamerasWithOneHovered) {
    for (int i = 0; i < 100; ++i)
        seed(i % 10 == 3 ? CAMERASTATUS_Lost : CAMERASTATUS_Ready, "H" + std::to_string(i),
             "cam " + std::to_string(i));
    tick();
    DashboardWidget& panel = showPanel(300, 236);
    const QImage unhovered = frame();
    ASSERT_EQ(layout().cols, 10);
    const Rect2 first = dashboard_tile(layout(), 0);
    ASSERT_TRUE(dashboard_is_small_tile(first));
    // Small tiles are filled on whole pixels: a Ready tile such as (31.8, 38) to (59.6, 55.8)
    // covers the pixels from (32, 38) to (59, 55) fully and leaves the gaps around it black.
    const int row = int(column(CAMERAGRIDCOLUMN_Status).mid(1).indexOf("Ready")) + 1;
    ASSERT_GT(row, 0);
    const Rect2 tile = dashboard_tile(layout(), row);
    ASSERT_NE(tile.right(), std::round(tile.right())) << "an edge between two pixels";
    const int left = int(std::lround(tile.left())), right = int(std::lround(tile.right()));
    const int top = int(std::lround(tile.top())), bottom = int(std::lround(tile.bottom()));
    const int midX = (left + right) / 2, midY = (top + bottom) / 2;
    const QColor ready(26, 128, 26), black(0, 0, 0);
    const struct {
        int x, y;
        QColor colour;
    } edges[] = {{left, midY, ready},       {right - 1, midY, ready}, {midX, top, ready},
                 {midX, bottom - 1, ready}, {left - 1, midY, black},  {right, midY, black},
                 {midX, top - 1, black},    {midX, bottom, black}};
    for (const auto& edge : edges)
        EXPECT_TRUE(near_colour(unhovered, QPointF(edge.x, edge.y), edge.colour)) << "tile of row " << row;
    m_driver.mouse = centre(first);
    const QImage image = frame();
    const Rect2 enlarged = dashboard_enlarged_tile(layout(), first);
    // The enlarged copy sits right of the hovered tile, filled with its camera's status colour.
    const QString status = column(CAMERAGRIDCOLUMN_Status).value(0);
    const QColor expected = status == "Lost" ? QColor(153, 26, 26) : QColor(26, 128, 26);
    EXPECT_TRUE(near_colour(image, QPointF(enlarged.left() + 4, enlarged.bottom() - 4), expected, 6))
        << "enlarged copy filled";
    EXPECT_TRUE(near_colour(image, QPointF(first.left(), centre(first).y()), QColor(181, 181, 255), 6))
        << "hovered small tile outlined";
    grab(&panel, "dashboard_100");
}

TEST_F(DashboardCanvas, SmallTilesFollowTheirRowsFromOneFrameToTheNext) {
    const CameraId r1 = seed(CAMERASTATUS_Ready, "R1");
    const CameraId r2 = seed(CAMERASTATUS_Ready, "R2");
    const CameraId r3 = seed(CAMERASTATUS_Ready, "R3");
    seed(CAMERASTATUS_Ready, "R4");
    tick();
    DashboardWidget& panel = showPanel(100, 70);
    const std::map<QString, QColor> colours = {
        {"Ready", QColor(26, 128, 26)}, {"Busy", QColor(153, 128, 0)}, {"Error", QColor(77, 77, 77)}};
    // Every tile of the frame has its row's status colour (inside its top-left corner, clear of a
    // batch warning at the centre).
    const auto expectTilesOfTheModel = [&](const char* step, int count) {
        const QImage image = frame();
        const QStringList statuses = column(CAMERAGRIDCOLUMN_Status);
        ASSERT_EQ(statuses.size(), count) << step;
        for (int row = 0; row < statuses.size(); ++row) {
            const Rect2 tile = dashboard_tile(layout(), row);
            ASSERT_TRUE(dashboard_is_small_tile(tile)) << step;
            ASSERT_TRUE(colours.count(statuses[row])) << step << ": " << statuses[row].toStdString();
            EXPECT_TRUE(
                near_colour(image, QPointF(tile.left() + 2, tile.top() + 2), colours.at(statuses[row])))
                << step << ", row " << row << " " << statuses[row].toStdString();
        }
    };
    expectTilesOfTheModel("four ready", 4);
    execute("UPDATE cameras SET status = 'Busy' WHERE id = " + std::to_string(r2.value));
    expectTilesOfTheModel("a status changed", 4);
    EXPECT_EQ(column(CAMERAGRIDCOLUMN_Status).count("Busy"), 1);
    seed(CAMERASTATUS_Error, "E1");
    tick();
    expectTilesOfTheModel("a camera added", 5);
    execute("DELETE FROM camera_metadata WHERE camera_id = " + std::to_string(r3.value));
    execute("DELETE FROM cameras WHERE id = " + std::to_string(r3.value));
    expectTilesOfTheModel("a camera removed", 4);
    for (QAction* action : panel.statusMenu()->actions())
        if (action->text() == "Busy") action->setChecked(false);
    expectTilesOfTheModel("Busy filtered out", 3);
    EXPECT_FALSE(column(CAMERAGRIDCOLUMN_Status).contains("Busy"));
    (void)r1;
}

// The two frames have the same pixels.
::testing::AssertionResult same_pixels(const QImage& kept, const QImage& direct) {
    if (kept.size() != direct.size())
        return ::testing::AssertionFailure() << "sizes " << kept.width() << "x" << kept.height() << " and "
                                             << direct.width() << "x" << direct.height();
    int differing = 0;
    QPoint first;
    for (int y = 0; y < kept.height(); ++y)
        for (int x = 0; x < kept.width(); ++x)
            if (kept.pixel(x, y) != direct.pixel(x, y) && differing++ == 0) first = QPoint(x, y);
    if (differing == 0) return ::testing::AssertionSuccess();
    const QColor a = kept.pixelColor(first), b = direct.pixelColor(first);
    return ::testing::AssertionFailure()
           << differing << " pixels differ, the first at (" << first.x() << ", " << first.y() << "): ("
           << a.red() << ", " << a.green() << ", " << a.blue() << ") kept, (" << b.red() << ", " << b.green()
           << ", " << b.blue() << ") drawn directly";
}

// Frames of small tiles copy the picture of their layer (canvas, header, tiles, batch warnings and
// the hovered tile with its enlarged copy) while it stays the same and draw it again after any
// change of what it shows.
class DashboardKeptLayer : public DashboardCanvas {
protected:
    void SetUp() override {
        DashboardCanvas::SetUp();
        for (int i = 0; i < 20; ++i)
            m_cameras.push_back(seed(i % 7 == 3   ? CAMERASTATUS_Lost
                                     : i % 5 == 1 ? CAMERASTATUS_Busy
                                                  : CAMERASTATUS_Ready,
                                     "K" + std::to_string(i), "cam " + std::to_string(i)));
        tick();
    }
    // The frame as the panel draws it with its kept layer, checked against the same frame drawn
    // directly; the panel keeps its layer again afterwards (the next frame draws it anew).
    QImage keptFrame(const char* step) {
        const QImage kept = frame();
        m_panel->setLayerKept(false);
        const QImage direct = frame();
        m_panel->setLayerKept(true);
        EXPECT_TRUE(same_pixels(kept, direct)) << step;
        return kept;
    }
    std::vector<CameraId> m_cameras;
};

TEST_F(DashboardKeptLayer, AFrameWithoutChangesCopiesTheLayer) {
    DashboardWidget& panel = showPanel(150, 120);
    const QImage first = frame();
    ASSERT_TRUE(dashboard_is_small_tile(dashboard_tile(layout(), 0)));
    ASSERT_EQ(panel.layerDraws(), 1u) << "the first frame draws the layer";
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(same_pixels(frame(), first)) << "frame " << i;
    EXPECT_EQ(panel.layerDraws(), 1u) << "unchanged frames copy it";
    keptFrame("unchanged");
    // Readable tiles are drawn directly.
    showPanel(640, 516);
    frame();
    frame();
    EXPECT_EQ(m_panel->layerDraws(), 0u);
}

// The picture belongs to the canvas's OpenGL context: when the context announces its end, the
// picture's names go with it, and the next frame in a context draws the picture again.
TEST_F(DashboardKeptLayer, TheEndOfTheCanvasContextDropsThePicture) {
    DashboardWidget& panel = showPanel(150, 120);
    const QImage first = frame();
    ASSERT_EQ(panel.layerDraws(), 1u);
    frame();
    ASSERT_EQ(panel.layerDraws(), 1u) << "an unchanged frame copies the picture";
    QOpenGLContext* context = panel.canvas()->context();
    ASSERT_NE(context, nullptr);
    // Announced outside a frame, as a closing window does: the canvas makes its context current
    // to delete the names.
    emit context->aboutToBeDestroyed();
    EXPECT_EQ(QOpenGLContext::currentContext(), nullptr) << "the context is left as it was found";
    EXPECT_TRUE(same_pixels(frame(), first));
    EXPECT_EQ(panel.layerDraws(), 2u) << "the picture is drawn again, not copied from a released texture";
    EXPECT_TRUE(same_pixels(frame(), first));
    EXPECT_EQ(panel.layerDraws(), 2u) << "and kept again";
}

TEST_F(DashboardKeptLayer, EachChangeOfWhatTheLayerShowsDrawsItAgain) {
    DashboardWidget& panel = showPanel(300, 120); // tiles about 57 x 19: all small
    // The cameras' batch; the application may set the option at a tick.
    const int batch = column(CAMERAGRIDCOLUMN_Batch).value(0).toInt();
    keptFrame("first");
    frame();
    gridstats_t& stats = AppContext().grid().stats;
    const CameraId lost = m_cameras[3];
    struct Step {
        const char* what;
        std::function<void()> change;
        bool drawsLayer;
        bool changesPixels = true;
    };
    const Step steps[] = {
        {"a status changed",
         [&] {
             execute("UPDATE cameras SET status = 'Error' WHERE id = " + std::to_string(m_cameras[0].value));
         },
         true},
        {"the mouse over a tile", [&] { m_driver.mouse = centre(tileOf(m_cameras[6])); }, true},
        {"the mouse over another tile", [&] { m_driver.mouse = centre(tileOf(m_cameras[18])); }, true},
        {"the hovered camera renamed",
         [&] {
             execute("UPDATE camera_metadata SET name = 'renamed' WHERE camera_id = " +
                     std::to_string(m_cameras[18].value));
         },
         true},
        {"highlights on, pulse 0.5",
         [&] {
             options().highlightWarnings = true;
             m_driver.pulse = 0.5f;
         },
         true},
        {"the pulse at 0.8", [&] { m_driver.pulse = 0.8f; }, true},
        {"the batch number changed",
         [&] {
             // Warnings on the Ready, Busy and Error tiles come or go.
             s32& batchNum = AppContext().options().batchNum;
             batchNum = batchNum == batch ? batch + 1 : batch;
         },
         true},
        {"transfers under way",
         [&] {
             stats.transfers_active = 2;
             stats.transfer_progress = 30;
         },
         true},
        {"the canvas resized", [&] { m_panel->canvas()->setFixedSize(320, 130); }, true},
        {"a camera removed",
         [&] {
             execute("DELETE FROM camera_metadata WHERE camera_id = " + std::to_string(m_cameras[9].value));
             execute("DELETE FROM cameras WHERE id = " + std::to_string(m_cameras[9].value));
         },
         true},
        {"the background colour",
         [&] {
             AppContext().options().preview.backgroundColour = colour_t{0.0f, 0.0f, 0.4f, 1.0f};
             m_panel->canvas()->populateOptions();
         },
         true},
        // The live view changes with every frame: the hovered tile is drawn over the image then.
        {"live view on (no camera has it)", [&] { options().showLiveview = true; }, true, false},
        {"the mouse over a third tile with live view on",
         [&] { m_driver.mouse = centre(tileOf(m_cameras[6])); }, false},
    };
    QImage before = frame();
    for (const Step& step : steps) {
        const u64 draws = panel.layerDraws();
        step.change();
        const QImage after = keptFrame(step.what);
        EXPECT_EQ(panel.layerDraws(), draws + (step.drawsLayer ? 1 : 0)) << step.what;
        EXPECT_EQ(same_pixels(after, before), !step.changesPixels) << step.what << ": the frame changed";
        before = frame();
    }
    // The blinking tile at pulse 0.5 against 0.8, the outline on the last hovered tile.
    m_driver.pulse = 0.5f;
    const QImage half = frame();
    EXPECT_TRUE(near_colour(half, centre(tileOf(lost)), QColor(77, 13, 13 + 51), 3)) << "blended at 0.5";
    for (s32 row = 0; row < m_panel->filterModel()->rowCount(); ++row) {
        const Rect2 tile = dashboard_tile(layout(), row);
        if (!tile.containsPoint(Vec2(f32(m_driver.mouse.x()), f32(m_driver.mouse.y())))) continue;
        ASSERT_TRUE(dashboard_is_small_tile(tile));
        // Its top edge: the enlarged copy's backdrop lies beside the tile.
        EXPECT_TRUE(near_colour(half, QPointF(centre(tile).x(), tile.top()), QColor(181, 181, 255), 6))
            << "the hovered tile outlined";
    }
}

// With highlights on the pulse makes warned and lost tiles blink. A rig where no tile is either
// (a thousand ready cameras left idle) gives the same picture at every pulse: the frames copy it.
TEST_F(DashboardCanvas, HighlightsWithoutABlinkingTileKeepTheLayerAtEveryPulse) {
    for (int i = 0; i < 20; ++i)
        seed(CAMERASTATUS_Ready, "H" + std::to_string(i), "cam " + std::to_string(i));
    tick();
    // The cameras' batch is the rig's: no batch warning.
    AppContext().options().batchNum = column(CAMERAGRIDCOLUMN_Batch).value(0).toInt();
    options().highlightWarnings = true;
    m_driver.pulse = 0.2f;
    DashboardWidget& panel = showPanel(150, 120);
    const QImage first = frame();
    ASSERT_TRUE(dashboard_is_small_tile(dashboard_tile(layout(), 0)));
    ASSERT_EQ(panel.layerDraws(), 1u);
    for (const float pulse : {0.5f, 0.9f}) {
        m_driver.pulse = pulse;
        EXPECT_TRUE(same_pixels(frame(), first)) << "pulse " << pulse;
    }
    EXPECT_EQ(panel.layerDraws(), 1u) << "nothing blinks, nothing is drawn again";

    // Another batch number warns every tile: now each pulse is a new picture.
    AppContext().options().batchNum += 1;
    const QImage warned = frame();
    m_driver.pulse = 0.2f;
    EXPECT_FALSE(same_pixels(frame(), warned));
    EXPECT_EQ(panel.layerDraws(), 3u);
}

TEST_F(DashboardKeptLayer, ANewPhotoLevelOfTheHoveredCameraDrawsItAgain) {
    options().showPhotos = true;
    const CameraId camera = m_cameras[0];
    execute("INSERT INTO photos (uuid, camera_id, name, filename, width, height) VALUES ('k1', " +
            std::to_string(camera.value) + ", 'k1.jpg', '/nonexistent/k1.jpg', 300, 200)");
    const s64 photoId = AppContext().db().findLastPhotoId(camera.value);
    ASSERT_GT(photoId, 0);
    DashboardWidget& panel = showPanel(300, 120);
    frame();
    const Rect2 tile = tileOf(camera);
    const Rect2 enlarged = dashboard_enlarged_tile(layout(), tile);
    m_driver.mouse = centre(tile);
    // Inside the photo fitted into the enlarged copy.
    const QPointF inPhoto(enlarged.left() + 0.8 * enlarged.width(), centre(enlarged).y());
    const QImage without = keptFrame("no level loaded");
    EXPECT_FALSE(near_colour(without, inPhoto, QColor(80, 12, 12), 10));
    frame();
    const u64 draws = panel.layerDraws();
    bool uploaded = false;
    m_driver.setup = [&](gpu_t& gpu) {
        gpuphoto_t* photo = gputracker_photo(gpu_tracker(gpu), photoId);
        if (!photo) return;
        const u32 level =
            gpuphoto_wanted_level(300, 200, gpu.max_texture_size, ORIENTATION_None, enlarged.width());
        const u32 width = std::max(1u, 300u >> level), height = std::max(1u, 200u >> level);
        pixels_t pixels;
        pixels_init(pixels);
        u64 stride = 0;
        u8* ptr = nullptr;
        if (pixels_alloc(pixels, width, height, PIXELFORMAT_RGBA_8888, ORIENTATION_None) &&
            pixels_lock(pixels, nullptr, &stride, &ptr)) {
            for (u32 y = 0; y < height; ++y)
                for (u32 x = 0; x < width; ++x) {
                    u8* p = ptr + y * stride + x * 4;
                    p[0] = 200;
                    p[1] = 30;
                    p[2] = 30;
                    p[3] = 255;
                }
            pixels_unlock(pixels);
            image_t image;
            image_init(image);
            if (image_set(image, IMAGEFORMAT_JPEG, pixels) &&
                gputexture_upload(photo->levels[level], image)) {
                photo->loaded = gpuphoto_loadedbits(*photo);
                photo->width = 300;
                photo->height = 200;
                uploaded = true;
            }
            image_term(image);
        }
        pixels_term(pixels);
    };
    const QImage with = keptFrame("a level loaded");
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(panel.layerDraws(), draws + 1);
    // Under the information box (black at 60 %), which covers the narrow copy.
    EXPECT_TRUE(near_colour(with, inPhoto, QColor(80, 12, 12), 4)) << "the photo in the enlarged copy";
}

} // namespace
} // namespace qm::test
