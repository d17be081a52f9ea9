// The live view panel on the windowed bench: what it draws of a fed frame, the autofocus area, the
// wheel focus, double clicks, the indicator and status texts, the toolbar and its camera.

#include "liveview_fixture.h"

#include "qm/app/app_context.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/widget/widget_liveviewoptions.h"
#include "support/fakeclock.h"
#include "support/gui/liveview_feed.h"
#include "support/gui/picture_check.h"

#include <QCheckBox>
#include <QToolButton>

#include <gmock/gmock.h>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const QColor k_background(0, 0, 0);
const QColor k_grey(100, 100, 100);
const QColor k_mark(255, 0, 0);
// The checkerboard's fractions in 8-bit values: 0.5 × 255 = 127.5 and 0.3 × 255 = 76.5, both
// rounded up.
const QColor k_checkerLight(128, 128, 128); // 0.5
const QColor k_checkerDark(77, 77, 77);     // 0.3

// A grey frame with a 100-pixel red mark in its top-left corner, which shows how the frame is
// turned. Its 3:2 shape matches both the seeded sensor and the canvas, so it leaves no border, and
// a grey of 100 can be doubled without clipping.
std::string grey_frame() {
    return feed_make_jpeg(1200, 800, FeedColour{100, 100, 100}, FeedColour{255, 0, 0}, 100);
}

// A reference to the live record. The tests change it between two frames without any signal, and
// the panel picks the change up when it next paints.
LiveviewSettings& settings_of(s32 index) {
    return AppContext().options().liveview[size_t(index)];
}

// Only the indicator off, so that the frame's corner is not covered.
void plain_settings(s32 index) {
    LiveviewSettings& settings = settings_of(index);
    settings.setDefaults();
    settings.showIndicator = false;
}

TEST_F(LiveviewTest, FrameFillsTheFittedDisplayUnderTheCameraRotation) {
    plain_settings(0);
    const CameraId cameraId = seedLiveCamera("00000001", "front");
    LiveviewWidget* panel = makePanel(0, cameraId);
    ASSERT_EQ(panel->cameraId(), cameraId);
    ASSERT_TRUE(feed(panel, cameraId, grey_frame())) << "the frame never showed";

    // 1200 × 800 fills the 600 × 400 canvas at half size: the 100-pixel mark is 50 pixels.
    QImage image = frame(panel);
    // The middle of the 50-pixel mark; the next point, at x = 60, lies just outside it.
    EXPECT_TRUE(near_colour(image, 25, 25, k_mark));
    EXPECT_TRUE(near_colour(image, 60, 25, k_grey));
    EXPECT_TRUE(near_colour(image, 590, 390, k_grey));

    // Code 1 from the camera metadata (applied by default): the frame stands upright, 266.7 × 400
    // in the middle, its marked corner at the bottom left.
    setCameraOrientation(cameraId, ORIENTATION_Rotate270);
    // Turned, the frame is 800 × 1200 and fits at a third. It spans x from 166.7 to 433.3, and the
    // mark covers x 166.7 to 200 and y 366.7 to 400, so (180, 385) is inside it and x = 150 and
    // 450 are outside the frame.
    image = frame(panel);
    EXPECT_TRUE(near_colour(image, 180, 385, k_mark)) << "the corner mark turned to the bottom left";
    EXPECT_TRUE(near_colour(image, 180, 15, k_grey));
    EXPECT_TRUE(near_colour(image, 420, 385, k_grey));
    EXPECT_TRUE(near_colour(image, 150, 200, k_background, 0)) << "background left of the frame";
    EXPECT_TRUE(near_colour(image, 450, 200, k_background, 0)) << "background right of the frame";

    // The orientation stays in the camera's metadata; the setting alone decides whether it is
    // applied.
    settings_of(0).applyCameraRotation = false;
    image = frame(panel);
    EXPECT_TRUE(near_colour(image, 25, 25, k_mark)) << "without camera rotation the frame lies as it came";
}

TEST_F(LiveviewTest, BrightnessBoostAndOverlayOpacityBlendAsAsked) {
    plain_settings(0);
    const std::string overlayPath = dataFolder() + "/overlay.jpg";
    ASSERT_TRUE(feed_write_file(overlayPath,
                                feed_make_jpeg(600, 400, FeedColour{0, 0, 200}, FeedColour{0, 0, 200}, 0)));
    const CameraId cameraId = seedLiveCamera("00000002", "boost");
    LiveviewWidget* panel = makePanel(0, cameraId);
    ASSERT_TRUE(feed(panel, cameraId, grey_frame()));
    EXPECT_TRUE(near_colour(frame(panel), 300, 200, k_grey)) << "a boost of 100 leaves the frame";

    // The boost is a percentage: grey 100 × 200 / 100 = 200.
    settings_of(0).brightnessBoost = 200;
    EXPECT_TRUE(near_colour(frame(panel), 300, 200, QColor(200, 200, 200))) << "200 doubles the grey";
    // Back to neutral, so that the blends below start from a frame grey of 100.
    settings_of(0).brightnessBoost = 100;

    // A new overlay path loads nothing while the overlay is off.
    settings_of(0).overlayImage = String(overlayPath.c_str());
    // One paint gives the panel the chance to pick up the new path; the null overlay after it
    // shows that it did not.
    frame(panel);
    EXPECT_EQ(panel->overlayPhoto(), nullptr);
    settings_of(0).showOverlay = true;
    settings_of(0).overlayTransparency = 50;
    // Loading finishes some frames after the request, so the test paints until the photo exists
    // and its first level is on the GPU.
    ASSERT_TRUE(paintUntil(panel->canvas(), [&] {
        return panel->overlayPhoto() && gputexture_is_loaded(panel->overlayPhoto()->levels[0]);
    })) << "the overlay never loaded";
    // At 50 each channel is the mean of overlay and frame: (0 + 100) / 2 = 50 for red and green,
    // (200 + 100) / 2 = 150 for blue.
    EXPECT_TRUE(near_colour(frame(panel), 300, 200, QColor(50, 50, 150))) << "half overlay, half frame";
    // Despite its name the value acts as opacity: 100 hides the frame completely.
    settings_of(0).overlayTransparency = 100;
    EXPECT_TRUE(near_colour(frame(panel), 300, 200, QColor(0, 0, 200))) << "opaque overlay";

    // Destruction hands the overlay back to the tracker.
    gputracker_t& tracker = gpu_tracker(gui().gpu());
    // Counted while the panel still holds the overlay, so that the difference after deletion is
    // the overlay alone.
    const u64 assets = array_size(tracker.assets);
    delete panel;
    // The fixture's list holds plain pointers; it is emptied so that it keeps none to the deleted
    // panel.
    m_panels.clear();
    EXPECT_EQ(array_size(tracker.assets), assets - 1) << "the overlay asset was released";
}

TEST_F(LiveviewTest, NoFrameShowsTheCheckerboardAndTheOverlay) {
    plain_settings(0);
    // Live view stays supported and on, but the frame count is zero and nothing is fed, so the
    // panel has no picture to draw.
    const CameraId cameraId =
        seedLiveCamera("00000003", "idle", [](CameraRecord& c) { c.liveview_num_frames = 0; });
    LiveviewWidget* panel = makePanel(0, cameraId);
    QImage image = frame(panel);
    // The sensor's 3:2 fills the canvas; squares of 20 pixels from the top-left corner, light there.
    EXPECT_TRUE(near_colour(image, 10, 10, k_checkerLight, 2));
    // One square to the right is dark, and one further down from there is light again, which fixes
    // both the size of 20 and the alternation in both directions.
    EXPECT_TRUE(near_colour(image, 30, 10, k_checkerDark, 2));
    EXPECT_TRUE(near_colour(image, 30, 30, k_checkerLight, 2));
}

TEST_F(LiveviewTest, DraggingTheAfBoxSendsTheDisplacementInSensorPixelsOnRelease) {
    plain_settings(0);
    const CameraId cameraId = seedLiveCamera("00000004", "af");
    LiveviewWidget* panel = makePanel(0, cameraId);
    ASSERT_TRUE(feed(panel, cameraId, grey_frame()));
    NanoVGWidget* canvas = panel->canvas();
    // Taking the requests empties the recorder, so whatever the set-up sent is not counted with
    // the first case.
    sentRequests();

    // The AF region (2000, 1500, 3000, 2500) of 6000 × 4000 is (200, 150, 300, 250) on screen.
    struct Case {
        const char* what;
        QPoint press;
        QPoint release;
        std::vector<std::string> sent;
        bool oneGap = false; // press, move and release all come before the next frame
    };
    // One screen pixel is 6000 / 600 = 10 sensor pixels, so 30 right and 10 up become 300 and
    // -100. A movement of 2 pixels on each axis is still a click, 3 pixels is a drag, and a press
    // outside the box starts none.
    const Case cases[] = {
        {"2 pixels: no drag", {250, 200}, {252, 198}, {}},
        {"3 pixels right",
         {250, 200},
         {253, 200},
         {"\"CameraLiveviewPositionX\":30,", "\"CameraLiveviewPositionY\":0"}},
        {"30 right, 10 up",
         {250, 200},
         {280, 190},
         {"\"CameraLiveviewPositionX\":300,", "\"CameraLiveviewPositionY\":-100"}},
        {"outside the box", {100, 100}, {150, 100}, {}},
        {"30 right, 10 up quicker than a frame",
         {250, 200},
         {280, 190},
         {"\"CameraLiveviewPositionX\":300,", "\"CameraLiveviewPositionY\":-100"},
         true},
    };
    for (const Case& c : cases) {
        // The mouse first hovers with no button and a frame is painted, so the panel knows the
        // position before the press arrives.
        mouse_move(canvas, c.press, Qt::NoButton);
        frame(panel);
        if (c.oneGap) {
            mouse_press(canvas, c.press, Qt::LeftButton);
            mouse_move(canvas, c.release, Qt::LeftButton);
            mouse_release(canvas, c.release, Qt::LeftButton);
            // Press, move and release are all waiting at once; several paints give the panel room
            // to work them off, and the result has to equal that of the slow drag.
            for (int i = 0; i < 3; ++i)
                frame(panel);
        } else {
            // A paint after each event lets the panel see press, movement and release as separate
            // steps.
            mouse_press(canvas, c.press, Qt::LeftButton);
            frame(panel);
            mouse_move(canvas, c.release, Qt::LeftButton);
            frame(panel);
            EXPECT_THAT(sentNames(), IsEmpty()) << c.what << ": nothing while the button is held";
            mouse_release(canvas, c.release, Qt::LeftButton);
            frame(panel);
        }
        const std::vector<RequestRecorder::Request> requests = sentRequests();
        // An ASSERT, because the checks below read the first request.
        ASSERT_EQ(requests.size(), c.sent.empty() ? 0u : 1u) << c.what;
        if (!c.sent.empty()) {
            EXPECT_EQ(requests[0].name, "LiveviewPosition") << c.what;
            EXPECT_THAT(requests[0].json, HasSubstr(cameraKey(cameraId))) << c.what;
            for (const std::string& text : c.sent)
                EXPECT_THAT(requests[0].json, HasSubstr(text)) << c.what << ": " << requests[0].json;
        }
    }

    // Under code 1 a drag of 4 pixels down is 60 sensor pixels back along the sensor's x axis.
    setCameraOrientation(cameraId, ORIENTATION_Rotate270);
    frame(panel);
    // Upright, a screen pixel is 6000 / 400 = 15 sensor pixels and the sensor's x axis runs up the
    // screen. The region's centre (2500, 2000) lies at x = 166.7 + 2000 / 15 = 300 and y = 400 -
    // 2500 / 15 = 233.3, so the press hits the box, and 4 pixels down give -4 × 15 = -60.
    mouse_move(canvas, QPoint(300, 233), Qt::NoButton);
    frame(panel);
    mouse_press(canvas, QPoint(300, 233), Qt::LeftButton);
    frame(panel);
    mouse_move(canvas, QPoint(300, 237), Qt::LeftButton);
    frame(panel);
    mouse_release(canvas, QPoint(300, 237), Qt::LeftButton);
    frame(panel);
    const std::vector<RequestRecorder::Request> turned = sentRequests();
    ASSERT_EQ(turned.size(), 1u);
    EXPECT_THAT(turned[0].json, HasSubstr("\"CameraLiveviewPositionX\":-60,")) << turned[0].json;
    EXPECT_THAT(turned[0].json, HasSubstr("\"CameraLiveviewPositionY\":0")) << turned[0].json;
}

TEST_F(LiveviewTest, ZoomDragShowsCheckerboardOverlayAndARedBox) {
    plain_settings(0);
    // Zoom is switched on in the row, which changes what is drawn during a drag: the fed frame
    // gives way to the checkerboard.
    const CameraId cameraId =
        seedLiveCamera("00000005", "zoom", [](CameraRecord& c) { c.liveview_is_zoom_enabled = true; });
    LiveviewWidget* panel = makePanel(0, cameraId);
    ASSERT_TRUE(feed(panel, cameraId, grey_frame()));
    NanoVGWidget* canvas = panel->canvas();

    // Hovering: the box turns red and shows "AF AREA" on a dark strip at its top.
    mouse_move(canvas, QPoint(250, 200), Qt::NoButton);
    QImage image = frame(panel);
    EXPECT_TRUE(near_colour(image, 200, 200, k_mark, 30)) << "the box's left edge is red while hovered";
    // The point lies near the box's top-right corner, inside the strip and away from the start of
    // its text.
    EXPECT_TRUE(near_colour(image, 296, 154, QColor(40, 40, 40), 12)) << "the label strip darkens the frame";
    EXPECT_TRUE(near_colour(image, 10, 10, k_mark)) << "the frame shows with zoom on and no drag";

    mouse_press(canvas, QPoint(250, 200), Qt::LeftButton);
    frame(panel);
    // A move of 40 right and 20 down carries the box from x = 200 to x = 240, where its left edge
    // is looked for below.
    mouse_move(canvas, QPoint(290, 220), Qt::LeftButton);
    image = frame(panel);
    EXPECT_TRUE(near_colour(image, 10, 10, k_checkerLight, 2)) << "the checkerboard stands in for the frame";
    EXPECT_TRUE(near_colour(image, 240, 200, k_mark, 30)) << "the box follows the mouse";
    grab(panel, "liveview_zoom_drag");
    mouse_release(canvas, QPoint(290, 220), Qt::LeftButton);
    frame(panel);
    const std::vector<RequestRecorder::Request> requests = sentRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].name, "LiveviewPosition");
    // While dragging, the canvas stands for the whole sensor even with zoom on, so the scale is
    // still 10: 40 and 20 pixels become 400 and 200.
    EXPECT_THAT(requests[0].json, HasSubstr("\"CameraLiveviewPositionX\":400,"));
    EXPECT_THAT(requests[0].json, HasSubstr("\"CameraLiveviewPositionY\":200"));

    // The mouse leaves the box. The camera's row still has the old region, because the request was
    // merely recorded, so the edge is checked at x = 200 again.
    mouse_move(canvas, QPoint(500, 350), Qt::NoButton);
    image = frame(panel);
    EXPECT_TRUE(near_colour(image, 200, 200, QColor(0, 255, 255), 30))
        << "cyan when neither hovered nor dragged";
}

TEST_F(LiveviewTest, WheelStepsFocusOncePerFrameAndShowsFocusForAQuarterSecond) {
    settings_of(0).setDefaults();
    const CameraId cameraId = seedLiveCamera("00000006", "wheel");
    LiveviewWidget* panel = makePanel(0, cameraId);
    ASSERT_TRUE(feed(panel, cameraId, grey_frame()));
    NanoVGWidget* canvas = panel->canvas();
    // The fake clock starts a second ahead of the real one, so time does not run backwards for the
    // panel. From here it moves when the test advances it, which makes the 250 ms limit exact.
    FakeClock clock(time_ticks() + time_to_ticks(1, TimeUnit::Seconds));
    frame(panel);
    sentRequests();
    const QColor box(40, 40, 40);
    // The reference for the checks below: the same point shows the bare frame as long as there is
    // no status.
    EXPECT_TRUE(near_colour(frame(panel), 580, 12, k_grey)) << "no status box before";

    struct Case {
        int notches;
        const char* step;
    };
    // The sign of the turn picks the direction and the number of notches is ignored: 1 and 5 both
    // give Far1, -1 and -3 both give Near1.
    for (const Case& c : {Case{1, "Far1"}, Case{5, "Far1"}, Case{-1, "Near1"}, Case{-3, "Near1"}}) {
        wheel_turn(canvas, QPoint(300, 200), c.notches);
        frame(panel);
        const std::vector<RequestRecorder::Request> requests = sentRequests();
        ASSERT_EQ(requests.size(), 1u) << c.notches << " notches: one step";
        EXPECT_EQ(requests[0].name, "LiveviewFocus");
        EXPECT_THAT(requests[0].json, HasSubstr(c.step)) << requests[0].json;
    }
    EXPECT_TRUE(near_colour(frame(panel), 580, 12, box, 12)) << "\"FOCUS\" at the top right";
    clock.advance(250, TimeUnit::Milliseconds);
    EXPECT_TRUE(near_colour(frame(panel), 580, 12, box, 12)) << "still at 250 ms";
    // At 251 ms the limit is passed, but the status is cleared during a paint that still draws it.
    // Each call of frame() is one paint, so the order and number of these checks matter.
    clock.advance(1, TimeUnit::Milliseconds);
    EXPECT_TRUE(near_colour(frame(panel), 580, 12, box, 12)) << "shown in the frame that clears it";
    EXPECT_TRUE(near_colour(frame(panel), 580, 12, k_grey)) << "gone at the next frame";

    settings_of(0).mouseWheelFocus = false;
    wheel_turn(canvas, QPoint(300, 200), 1);
    frame(panel);
    EXPECT_THAT(sentNames(), IsEmpty()) << "wheel focus off";
    // Switched on again, so that the next turn is ignored on account of live view alone.
    settings_of(0).mouseWheelFocus = true;
    updateCamera(cameraId, [](CameraRecord& c) { c.liveview_is_enabled = false; });
    wheel_turn(canvas, QPoint(300, 200), 1);
    frame(panel);
    EXPECT_THAT(sentNames(), IsEmpty()) << "live view off";
}

// A double click sends up to two requests: the displacement from the AF region's centre to the
// clicked point, then the autofocus. Each case removes one condition and names what is left.
TEST_F(LiveviewTest, DoubleClickMovesTheAfAreaThenFocuses) {
    plain_settings(0);
    struct Case {
        const char* what;
        bool liveview;
        bool zoom;
        bool autofocus;
        Rect2 af;
        QPoint at;
        std::vector<std::string> names;
        // Empty where no position request is expected. The texts begin in the middle of the first
        // key, so that one string covers both coordinates.
        std::string position; // a text of the position request
    };
    const Rect2 af = Rect2::fromEdges(2000.0f, 1500.0f, 3000.0f, 2500.0f);
    // With zoom off, (400, 300) is sensor point (4000, 3000), which is (1500, 1000) from the
    // centre (2500, 2000). With zoom on, the 1000-pixel-wide region fills the 600-pixel canvas,
    // and 50 pixels right of the middle give 50 × 1000 / 600 = 83. No displacement or an empty
    // region drops the position request but not the autofocus.
    const Case cases[] = {
        {"live view off", false, false, true, af, {400, 300}, {}, ""},
        {"zoom off",
         true,
         false,
         true,
         af,
         {400, 300},
         {"LiveviewPosition", "Autofocus"},
         "X\":1500,\"CameraLiveviewPositionY\":1000"},
        {"on the centre", true, false, true, af, {250, 200}, {"Autofocus"}, ""},
        {"zoom on",
         true,
         true,
         true,
         af,
         {350, 200},
         {"LiveviewPosition", "Autofocus"},
         "X\":83,\"CameraLiveviewPositionY\":0"},
        {"no autofocus",
         true,
         false,
         false,
         af,
         {400, 300},
         {"LiveviewPosition"},
         "X\":1500,\"CameraLiveviewPositionY\":1000"},
        {"degenerate box", true, false, true, Rect2(), {400, 300}, {"Autofocus"}, ""},
    };
    const CameraId cameraId = seedLiveCamera("00000007", "double");
    LiveviewWidget* panel = makePanel(0, cameraId);
    ASSERT_TRUE(feed(panel, cameraId, grey_frame()));
    for (const Case& c : cases) {
        updateCamera(cameraId, [&](CameraRecord& camera) {
            camera.liveview_is_enabled = c.liveview;
            camera.liveview_is_zoom_enabled = c.zoom;
            camera.autofocus_is_supported = c.autofocus;
            camera.liveview_af_region = c.af;
        });
        // A paint with the changed row comes first, and the recorder is emptied, so the case
        // starts from what the panel now knows.
        frame(panel);
        sentRequests();
        mouse_move(panel->canvas(), c.at, Qt::NoButton);
        mouse_double_click(panel->canvas(), c.at);
        frame(panel);
        // The second press of a double click leaves the button down; the release ends it, so the
        // next case starts with the button up.
        mouse_release(panel->canvas(), c.at, Qt::LeftButton);
        frame(panel);
        const std::vector<RequestRecorder::Request> requests = sentRequests();
        std::vector<std::string> names;
        for (const RequestRecorder::Request& request : requests)
            names.push_back(request.name);
        // The whole lists are compared, so the order counts as well: the area has to be moved
        // before the camera focuses on it.
        EXPECT_EQ(names, c.names) << c.what;
        if (!c.position.empty() && !requests.empty()) {
            EXPECT_THAT(requests[0].json, HasSubstr(c.position)) << c.what << ": " << requests[0].json;
        }
    }
}

TEST_F(LiveviewTest, StatisticsVideoTimeAndIndicatorBoxes) {
    plain_settings(0);
    const CameraId cameraId = seedLiveCamera("00000008", "stats");
    LiveviewWidget* panel = makePanel(0, cameraId);
    ASSERT_TRUE(feed(panel, cameraId, grey_frame()));
    const QColor box(40, 40, 40);
    // A frame from before the changes shows all three places uncovered, so the dark boxes found
    // later can be put down to the settings and the recording.
    QImage image = frame(panel);
    EXPECT_TRUE(near_colour(image, 12, 388, k_grey)) << "no statistics box while off";
    EXPECT_TRUE(near_colour(image, 580, 12, k_grey)) << "no status box while not recording";
    EXPECT_TRUE(near_colour(image, 60, 20, k_grey)) << "no indicator while off";

    settings_of(0).showStatistics = true;
    settings_of(0).showIndicator = true;
    updateCamera(cameraId, [](CameraRecord& c) {
        c.video_is_enabled = true;
        // 3723000 ms is 3600 + 120 + 3 seconds, or 1:02:03, so hours, minutes and seconds are all
        // in play.
        c.video_elapsed_ms = 3723000;
    });
    image = frame(panel);
    EXPECT_TRUE(near_colour(image, 12, 388, box, 12)) << "the statistics box at the bottom left";
    EXPECT_TRUE(near_colour(image, 580, 12, box, 12)) << "the video time at the top right";
    EXPECT_TRUE(near_colour(image, 60, 12, box, 12)) << "the indicator label at the top left";
    grab(panel, "liveview_statistics");
}

TEST_F(LiveviewTest, ToolbarFollowsTheCameraAndCommandsOnlyItsOwnCamera) {
    plain_settings(0);
    plain_settings(1);
    const CameraId first = seedLiveCamera("00000009", "first");
    const CameraId second = seedLiveCamera("00000010", "second");
    const CameraId third = seedLiveCamera("00000011", "third");
    LiveviewWidget* a = makePanel(0, first);
    LiveviewWidget* b = makePanel(1, second);
    // The application's active camera is neither panel's own, so a command sent to the active
    // camera would show up under the third key.
    gui().actions()->selectCamera(third);
    tick();
    ASSERT_EQ(a->cameraId(), first);
    ASSERT_EQ(b->cameraId(), second);

    struct Button {
        const char* name;
        const char* step;
    };
    const Button buttons[] = {
        {"buttonLiveviewFocusFar3", "Far3"},   {"buttonLiveviewFocusFar2", "Far2"},
        {"buttonLiveviewFocusFar1", "Far1"},   {"buttonLiveviewFocusNear1", "Near1"},
        {"buttonLiveviewFocusNear2", "Near2"}, {"buttonLiveviewFocusNear3", "Near3"},
    };
    sentRequests();
    for (LiveviewWidget* panel : {a, b}) {
        const std::string own = cameraKey(panel == a ? first : second);
        const std::string other = cameraKey(panel == a ? second : first);
        for (const Button& button : buttons) {
            panel->findChild<QToolButton*>(button.name)->click();
            const std::vector<RequestRecorder::Request> requests = sentRequests();
            ASSERT_EQ(requests.size(), 1u) << button.name;
            EXPECT_EQ(requests[0].name, "LiveviewFocus");
            // The quotes make the step match as a complete JSON string.
            EXPECT_THAT(requests[0].json, HasSubstr(std::string("\"") + button.step + "\""))
                << requests[0].json;
            EXPECT_THAT(requests[0].json, HasSubstr(own)) << button.name;
            EXPECT_THAT(requests[0].json, Not(HasSubstr(other))) << button.name;
            EXPECT_THAT(requests[0].json, Not(HasSubstr(cameraKey(third)))) << button.name;
        }
    }

    // Enable and Zoom follow the camera's row; a greyed one says why in its tooltip.
    auto* enable = a->findChild<QCheckBox*>("checkEnableLiveview");
    auto* zoom = a->findChild<QCheckBox*>("checkEnableLiveviewZoom");
    // The first five fields are written to the camera's row; the rest is what the two check boxes
    // have to show for it.
    struct Row {
        CameraStatus status;
        bool supported, enabled, zoomSupported, zoomEnabled;
        bool enableOn, enableChecked, zoomOn, zoomChecked;
        const char* enableTip;
        const char* zoomTip;
    };
    // Ready, Busy and Error count as connected. Enable then needs live view support, and Zoom
    // needs live view on and zoom support. The ticks follow the row even on a greyed box, as the
    // Error row shows, but are cleared without a connection. Where Enable itself is greyed it
    // carries the reason, and Zoom keeps its plain tooltip.
    const Row rows[] = {
        {CAMERASTATUS_Ready, true, true, true, true, true, true, true, true, "Enable Camera Live View",
         "Enable Live View Zoom"},
        {CAMERASTATUS_Busy, true, false, true, false, true, false, false, false, "Enable Camera Live View",
         "Enable live view first"},
        {CAMERASTATUS_Error, false, true, false, true, false, true, false, true, "This camera has no live view",
         "Enable Live View Zoom"},
        {CAMERASTATUS_Ready, true, true, false, false, true, true, false, false, "Enable Camera Live View",
         "This camera has no live view zoom"},
        {CAMERASTATUS_Lost, true, true, true, true, false, false, false, false, "The camera is not connected",
         "Enable Live View Zoom"},
        {CAMERASTATUS_Disconnected, true, true, true, true, false, false, false, false,
         "The camera is not connected", "Enable Live View Zoom"},
    };
    for (const Row& row : rows) {
        // The update ticks as well, so the boxes have their new state without a paint in between.
        updateCamera(first, [&](CameraRecord& c) {
            c.status = row.status;
            c.liveview_is_supported = row.supported;
            c.liveview_is_enabled = row.enabled;
            c.liveview_is_zoom_supported = row.zoomSupported;
            c.liveview_is_zoom_enabled = row.zoomEnabled;
        });
        EXPECT_EQ(enable->isEnabled(), row.enableOn) << "status " << row.status;
        EXPECT_EQ(enable->isChecked(), row.enableChecked) << "status " << row.status;
        EXPECT_EQ(zoom->isEnabled(), row.zoomOn) << "status " << row.status;
        EXPECT_EQ(zoom->isChecked(), row.zoomChecked) << "status " << row.status;
        EXPECT_EQ(enable->toolTip(), QString(row.enableTip)) << "status " << row.status;
        EXPECT_EQ(zoom->toolTip(), QString(row.zoomTip)) << "status " << row.status;
    }
    // Brings back a connected camera with live view off, so that the box can be clicked and the
    // click asks for it to be turned on.
    updateCamera(first, [](CameraRecord& c) {
        c.status = CAMERASTATUS_Ready;
        c.liveview_is_enabled = false;
    });
    enable->click();
    const std::vector<RequestRecorder::Request> requests = sentRequests();
    // The recorder was last emptied in the button loop, so a single request also shows that the
    // row changes which ticked and cleared the boxes sent none.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].name, "EnableLiveview");
    EXPECT_THAT(requests[0].json, HasSubstr(cameraKey(first)));
}

TEST_F(LiveviewTest, WithoutACameraOnlyTheBackgroundShowsAndInputDoesNothing) {
    plain_settings(0);
    // The camera exists but is not selected; later its id serves to form one that has no row.
    const CameraId cameraId = seedLiveCamera("00000012", "unused");
    // An empty id makes the panel follow the active camera, and there is none yet.
    LiveviewWidget* panel = makePanel(0, CameraId());
    ASSERT_EQ(panel->cameraId(), CameraId()) << "nothing selected in the application";
    sentRequests();
    NanoVGWidget* canvas = panel->canvas();
    wheel_turn(canvas, QPoint(300, 200), 1);
    QImage image = frame(panel);
    mouse_double_click(canvas, QPoint(300, 200));
    image = frame(panel);
    // Two opposite corners and the middle, with no tolerance: neither checkerboard nor box may be
    // drawn.
    for (const QPoint p : {QPoint(10, 10), QPoint(300, 200), QPoint(590, 390)})
        EXPECT_TRUE(near_colour(image, p.x(), p.y(), k_background, 0));
    EXPECT_THAT(sentNames(), IsEmpty());
    EXPECT_FALSE(panel->findChild<QCheckBox*>("checkEnableLiveview")->isEnabled());

    // A camera id without a row: defaults, a square checkerboard in the middle, boxes disabled.
    gui().actions()->selectCamera(CameraId(cameraId.value + 100));
    tick();
    ASSERT_EQ(panel->cameraId(), CameraId(cameraId.value + 100));
    // The square is 400 pixels wide and centred, so it spans x from 100 to 500. Its fields count
    // from its own corner: x = 110 is in the first and x = 130 in the second.
    image = frame(panel);
    EXPECT_TRUE(near_colour(image, 90, 200, k_background, 0)) << "left of the square";
    EXPECT_TRUE(near_colour(image, 510, 200, k_background, 0)) << "right of the square";
    EXPECT_TRUE(near_colour(image, 110, 10, k_checkerLight, 2)) << "the square's first field";
    EXPECT_TRUE(near_colour(image, 130, 10, k_checkerDark, 2));
    EXPECT_FALSE(panel->findChild<QCheckBox*>("checkEnableLiveview")->isEnabled());
    EXPECT_FALSE(panel->findChild<QCheckBox*>("checkEnableLiveviewZoom")->isEnabled());
    EXPECT_EQ(panel->findChild<QCheckBox*>("checkEnableLiveview")->toolTip(), "The camera is not connected");
}

TEST_F(LiveviewTest, APanelWithEverythingOnIsKeptForViewing) {
    LiveviewSettings& settings = settings_of(0);
    settings.setDefaults();
    const std::string overlayPath = dataFolder() + "/overlay.jpg";
    // The overlay has a yellow mark in its corner, which makes its position visible in the saved
    // picture.
    ASSERT_TRUE(feed_write_file(
        overlayPath, feed_make_jpeg(600, 400, FeedColour{0, 0, 200}, FeedColour{255, 255, 0}, 60)));
    settings.showOverlay = true;
    settings.overlayImage = String(overlayPath.c_str());
    settings.overlayTransparency = 30;
    settings.showGrid = true;
    settings.gridRows = 3;
    settings.gridColumns = 3;
    settings.showStatistics = true;
    const CameraId cameraId = seedLiveCamera("00000013", "Studio A");
    LiveviewWidget* panel = makePanel(0, cameraId);
    ASSERT_TRUE(feed(panel, cameraId, grey_frame()));
    // The picture is taken after the overlay has loaded; before that it would be missing from the
    // frame.
    ASSERT_TRUE(paintUntil(panel->canvas(), [&] {
        return panel->overlayPhoto() && gputexture_is_loaded(panel->overlayPhoto()->levels[0]);
    }));
    mouse_move(panel->canvas(), QPoint(250, 200), Qt::NoButton);
    const QImage image = frame(panel);
    // Three columns put the first line at 600 / 3 = 200. The AF box's left edge is at x = 200 too
    // but ends at y = 250, so y = 300 meets the grid line alone.
    EXPECT_TRUE(near_colour(image, 200, 300, QColor(255, 255, 255), 30)) << "a grid line at a third";
    EXPECT_EQ(frame_mismatches(panel, panel->canvas(), image, picture(panel, "liveview_panel")), 0)
        << "the panel's picture shows the canvas's frame";
}

} // namespace
} // namespace qm::test
