// The live view laid over the preview's photo: the review period after every viewed photo, the
// status label, brightness and transparency, and the drags and double clicks that move the camera's
// area and focus it.

#include "preview_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/core/time.h"
#include "support/fakeclock.h"
#include "support/gui/liveview_feed.h"
#include "support/gui/picture_check.h"

#include <gmock/gmock.h>

#include <cmath>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The colour of the fed frame at brightness and transparency 100, so this grey at a sample point
// means that the overlay covers the photo there.
const QColor k_midGrey(128, 128, 128);

// The 600 × 400 canvas shows a 590 × 390 photo at (5, 5, 595, 395); a 3:2 frame over it takes
// (5, 3.33, 595, 396.67); the AF region (2000, 1500, 3000, 2500) of the 6000 × 4000 sensor lies at
// (201.7, 150.8, 300, 249.2) on it.
class PreviewLiveviewTest : public PreviewTest {
protected:
    // Leaves a viewed photo that belongs to a live camera, with that camera's frame uploaded. The
    // information box and the histogram are off so that they cannot cover the sampled pixels, and
    // a review time of 0 lets the overlay appear at once.
    void start(const std::function<void(CameraRecord&)>& change = {}) {
        opts().setDefaults();
        opts().showHistogram = false;
        opts().showInfo = false;
        opts().photoReviewTime = 0;
        m_camera = seedLiveCamera("SER1", "one", change);
        m_photo = seedJpegPhoto(590, 390, k_green, "live", "");
        ASSERT_TRUE(writer().execute("UPDATE photos SET camera_id = " + std::to_string(m_camera.value) +
                                     " WHERE id = " + std::to_string(m_photo.value) + ";"));
        tick();
        makeWindow(QSize(600, 400));
        ASSERT_TRUE(showLoaded(m_photo));
        ASSERT_TRUE(feedPreview(m_camera, feed_make_frame()));
        // Called for its side effect: it empties the recorder, so a test sees only the requests
        // its own input causes.
        sentRequests();
    }
    std::vector<std::string> namesAfter(const std::function<void()>& input) {
        input();
        frame();
        return sentNames();
    }

    CameraId m_camera;
    PhotoId m_photo;
};

TEST_F(PreviewLiveviewTest, ReviewPeriodHidesTheOverlayAfterEveryViewAndTheLabelTellsWhy) {
    start();
    opts().showInfo = true;
    opts().photoReviewTime = 4;
    FakeClock clock(time_ticks() + time_to_ticks(1, TimeUnit::Seconds));
    // The status dot blinks with the pulse: keep every frame at a pulse near 1 (whole seconds apart).
    bool aligned = false;
    // Searches at most 40 * 50 ms = 2 s for a moment of high pulse. Every later advance is a whole
    // number of seconds, which keeps the dot bright in each frame compared.
    for (int step = 0; step < 40 && !aligned; ++step) {
        clock.advance(50, TimeUnit::Milliseconds);
        tick();
        aligned = AppContext().logic().pulse() > 0.95f;
    }
    ASSERT_TRUE(aligned);
    const QPoint dot(20, 376);
    const QPoint wideLabel(150, 382); // inside the review text's box, beyond the plain one's
    struct Seen {
        bool overlay;
        QColor dot;
        bool wide;
    };
    // One frame answers all three questions. At (400, 100) the picture is grey with the overlay
    // and green without it; at the wide label's point a dark green means that the label's box
    // reaches that far and darkens the photo.
    const auto look = [&]() {
        const QImage image = frame();
        return Seen{near_colour(image, 400, 100, k_midGrey, 10), image.pixelColor(dot),
                    near_colour(image, wideLabel.x(), wideLabel.y(), QColor(0, 80, 0), 14)};
    };
    const QColor yellow(255, 255, 0), green(0, 255, 0), red(255, 0, 0);
    // Adds up the differences of the three channels. The limit of 60 forgives a pulse slightly
    // below 1, yet keeps yellow and green apart, which differ by 255.
    const auto expectDot = [&](const Seen& seen, QColor colour, const char* when) {
        EXPECT_LE(std::abs(seen.dot.red() - colour.red()) + std::abs(seen.dot.green() - colour.green()) +
                      std::abs(seen.dot.blue() - colour.blue()),
                  60)
            << when << ": the dot is " << seen.dot.name().toStdString();
    };

    preview()->viewPhoto(m_photo);
    Seen seen = look();
    EXPECT_FALSE(seen.overlay) << "hidden right after viewPhoto";
    EXPECT_TRUE(seen.wide) << "\"LIVEVIEW: REVIEW 4\"";
    expectDot(seen, yellow, "review");
    clock.advance(3, TimeUnit::Seconds);
    tick();
    seen = look();
    EXPECT_FALSE(seen.overlay) << "still hidden at 3 s";
    EXPECT_TRUE(seen.wide);
    expectDot(seen, yellow, "review at 3 s");
    // Makes exactly 4 s since viewPhoto: the end of the period belongs to the live view, not to
    // the review.
    clock.advance(1, TimeUnit::Seconds);
    tick();
    seen = look();
    EXPECT_TRUE(seen.overlay) << "drawn in the first frame at 4 s";
    EXPECT_FALSE(seen.wide) << "\"LIVEVIEW\"";
    expectDot(seen, green, "live");

    // The same photo again: a new review period.
    preview()->viewPhoto(m_photo);
    seen = look();
    EXPECT_FALSE(seen.overlay);
    EXPECT_TRUE(seen.wide);

    // Recording video: status 0 with "LIVEVIEW", review or not.
    updateCamera(m_camera, [](CameraRecord& c) { c.video_is_enabled = true; });
    // Recording changes only the label and the dot. The overlay still waits for the review time,
    // so the two are checked separately from here on.
    seen = look();
    EXPECT_FALSE(seen.overlay) << "the review still hides the overlay";
    EXPECT_FALSE(seen.wide);
    expectDot(seen, red, "recording during the review");
    // The clock has not moved since the second viewPhoto, so these 4 s end that review period
    // exactly.
    clock.advance(4, TimeUnit::Seconds);
    tick();
    seen = look();
    EXPECT_TRUE(seen.overlay);
    expectDot(seen, red, "recording");

    // Without the information box there is no label.
    opts().showInfo = false;
    // The overlay is showing by now, so plain grey at the dot's place proves that neither the dot
    // nor the box behind it is drawn.
    EXPECT_TRUE(near_colour(frame(), dot.x(), dot.y(), k_midGrey, 10));
}

TEST_F(PreviewLiveviewTest, BrightnessAndTransparencyChangeTheOverlaysPixels) {
    start();
    struct Case {
        s32 brightness;
        s32 transparency;
        QColor expected;
    };
    // Brightness scales the frame first, then transparency mixes it with the photo: 100 shows the
    // frame alone, 0 the photo alone. At 200 the grey 128 becomes 256 and stops at 255. At 50 and
    // 50 the frame is 64, of which half is 32, and the photo's green of 200 adds 100, giving (32,
    // 132, 32); the photo itself is not dimmed.
    const Case cases[] = {
        {100, 100, k_midGrey},
        {200, 100, QColor(255, 255, 255)},
        {50, 100, QColor(64, 64, 64)},
        {100, 50, QColor(64, 164, 64)}, // half the frame over the green photo
        {100, 0, k_green},
        {50, 50, QColor(32, 132, 32)},
    };
    for (const Case& c : cases) {
        opts().liveviewBrightness = c.brightness;
        opts().liveviewTransparency = c.transparency;
        EXPECT_TRUE(near_colour(frame(), 400, 100, c.expected, 10))
            << "brightness " << c.brightness << ", transparency " << c.transparency;
    }
    // Brightness and transparency are still 50 from the last case, so an overlay drawn by mistake
    // would show as (32, 132, 32) and fail.
    opts().showLiveview = false;
    EXPECT_TRUE(near_colour(frame(), 400, 100, k_green, 10)) << "overlay off";
}

TEST_F(PreviewLiveviewTest, DraggingTheAfAreaSendsItsCameraThePositionOnRelease) {
    start();
    NanoVGWidget* canvas = preview()->canvas();
    struct Case {
        bool zoom;
        QPoint to;
        std::string x; // the position's components, "" for no request
        std::string y;
    };
    // 6000 sensor pixels over 590 display pixels, 4000 over 393.3.
    const Case cases[] = {
        {false, QPoint(252, 200), "", ""},    {false, QPoint(250, 202), "", ""},
        {false, QPoint(253, 200), "30", "0"}, {false, QPoint(250, 170), "0", "-305"},
        {true, QPoint(280, 200), "305", "0"}, {true, QPoint(252, 198), "", ""},
    };
    // Display pixels become sensor pixels and the fraction is dropped: 3 * 6000 / 590 = 30.5 gives
    // 30, and -30 * 4000 / 393.3 gives -305. Two pixels in either direction count as a click
    // rather than a drag, so they send nothing. Zooming changes neither the scale nor this
    // threshold.
    for (const Case& c : cases) {
        updateCamera(m_camera, [&](CameraRecord& camera) { camera.liveview_is_zoom_enabled = c.zoom; });
        // Drops whatever the camera update may have caused, so the checks below see the drag
        // alone.
        sentRequests();
        // (250, 200) lies inside the AF area, so the press takes hold of it. The canvas handles
        // input while it draws, hence a frame after each step; without one the press would not yet
        // have started the drag when the move comes.
        mouse_move(canvas, QPoint(250, 200), Qt::NoButton);
        frame();
        mouse_press(canvas, QPoint(250, 200), Qt::LeftButton);
        frame();
        mouse_move(canvas, c.to, Qt::LeftButton);
        frame();
        EXPECT_THAT(sentNames(), IsEmpty()) << "nothing while the button is held";
        mouse_release(canvas, c.to, Qt::LeftButton);
        frame();
        const std::vector<RequestRecorder::Request> requests = sentRequests();
        if (c.x.empty()) {
            EXPECT_TRUE(requests.empty()) << c.to.x() << ", " << c.to.y();
            continue;
        }
        ASSERT_EQ(requests.size(), 1u) << c.to.x() << ", " << c.to.y();
        EXPECT_EQ(requests[0].name, "LiveviewPosition");
        // The comma closes the number, so an expected 30 does not also accept 305.
        EXPECT_THAT(requests[0].json, HasSubstr("\"CameraLiveviewPositionX\":" + c.x + ","));
        EXPECT_THAT(requests[0].json, HasSubstr("\"CameraLiveviewPositionY\":" + c.y));
        EXPECT_THAT(requests[0].json, HasSubstr(cameraKey(m_camera))) << "the photo's camera";
    }
}

TEST_F(PreviewLiveviewTest, DoubleClickMovesTheAreaThereAndFocusesUnlessALoupeIsDragged) {
    start();
    NanoVGWidget* canvas = preview()->canvas();
    struct Case {
        const char* what;
        bool zoom;
        bool autofocus;
        QPoint at;
        std::vector<std::string> names;
        std::string position;
    };
    // Both distances are multiplied by 6000 / 590 = 10.169 and cut, not rounded: 149.2 pixels give
    // 1516 and 100 give 1016. While zoomed, a double click inside the area only focuses; outside
    // it moves the area first. The order of the names matters, since the area has to arrive before
    // the camera focuses on it.
    const Case cases[] = {
        // The AF centre (250.8, 200) moved onto (400, 300): 149.2 and 100 display pixels.
        {"unzoomed",
         false,
         true,
         QPoint(400, 300),
         {"LiveviewPosition", "Autofocus"},
         "\"CameraLiveviewPositionX\":1516,\"CameraLiveviewPositionY\":1016"},
        {"zoomed inside the area", true, true, QPoint(250, 200), {"Autofocus"}, ""},
        {"zoomed outside the area", true, true, QPoint(400, 300), {"LiveviewPosition", "Autofocus"}, "1516"},
        {"no autofocus", false, false, QPoint(400, 300), {"LiveviewPosition"}, "1016"},
    };
    for (const Case& c : cases) {
        updateCamera(m_camera, [&](CameraRecord& camera) {
            camera.liveview_is_zoom_enabled = c.zoom;
            camera.autofocus_is_supported = c.autofocus;
        });
        sentRequests();
        mouse_move(canvas, c.at, Qt::NoButton);
        frame();
        // The order in which Qt reports a double click: press, release, double click in place of
        // the second press, release.
        mouse_press(canvas, c.at, Qt::LeftButton);
        mouse_release(canvas, c.at, Qt::LeftButton);
        mouse_double_click(canvas, c.at);
        mouse_release(canvas, c.at, Qt::LeftButton);
        // Each press and release reaches a frame of its own, in order; the double click's press
        // carries its flag.
        for (int i = 0; i < 4; ++i)
            frame();
        const std::vector<RequestRecorder::Request> requests = sentRequests();
        std::vector<std::string> names;
        std::string json;
        for (const RequestRecorder::Request& r : requests) {
            // The names keep the order of sending. The JSON texts are joined, because the position
            // is looked for without regard to which request carries it.
            names.push_back(r.name);
            json += r.json;
        }
        EXPECT_EQ(names, c.names) << c.what;
        if (!c.position.empty()) {
            EXPECT_THAT(json, HasSubstr(c.position)) << c.what;
        }
        // The double click also makes the photo's camera the selected one, even when no autofocus
        // follows.
        EXPECT_EQ(preview()->actions()->cameraId(), m_camera) << c.what;
    }

    // While a loupe is dragged a double click is ignored.
    updateCamera(m_camera, [](CameraRecord& camera) {
        // The settings of the first case above, where a double click sends both a position and an
        // autofocus, so an empty list below can only be due to the drag.
        camera.liveview_is_zoom_enabled = false;
        camera.autofocus_is_supported = true;
    });
    AppContext().options().loupe[0].setDefaults();
    AppContext().options().loupe[0].zoom = 100;
    ASSERT_TRUE(showLoupe(0, QSize(200, 160)));
    frame();
    // Where the 590 by 390 photo lies on the 600 by 400 canvas: it fills the content rectangle
    // exactly. The loupe's region is given in fractions of the photo and needs this rectangle to
    // become canvas pixels.
    const Rect2 display = Rect2::fromEdges(5.0f, 5.0f, 595.0f, 395.0f);
    const Rect2 r = preview_unit_to_display(loupe(0)->region(), display);
    // Ten pixels in from the loupe's lower left corner, so cutting the edges to whole pixels
    // cannot put the point outside.
    const QPoint inLoupe(int(r.left()) + 10, int(r.bottom()) - 10);
    mouse_move(canvas, inLoupe, Qt::NoButton);
    frame();
    mouse_press(canvas, inLoupe, Qt::LeftButton);
    frame();
    // Loupe 0 is reported as 1. The drag has to be under way here, or the silence checked below
    // would prove nothing.
    ASSERT_EQ(preview()->dragLoupe(), 1);
    mouse_double_click(canvas, inLoupe);
    frame();
    EXPECT_THAT(sentNames(), IsEmpty()) << "a double click while dragging a loupe";
    mouse_release(canvas, inLoupe, Qt::LeftButton);
    frame();
}

TEST_F(PreviewLiveviewTest, PictureOfEveryLayerForViewing) {
    start();
    opts().showInfo = true;
    opts().showHistogram = true;
    opts().showGrid = true;
    // Partly see-through, so the photo and the live view both show in the one picture.
    opts().liveviewTransparency = 45;
    ASSERT_TRUE(
        writer().execute("UPDATE photos SET rating = 3, barcode_info = 'SHOOT-0042', barcode_location_left = "
                         "0.62, barcode_location_top = 0.55, barcode_location_right = 0.8, "
                         "barcode_location_bottom = 0.8 WHERE id = " +
                         std::to_string(m_photo.value) + ";"));
    tick();
    AppContext().options().loupe[0].setDefaults();
    AppContext().options().loupe[0].zoom = 200;
    ASSERT_TRUE(showLoupe(0, QSize(200, 160)));
    // Loaded again because the histogram is now switched on: showLoaded then also waits for the
    // histogram, which start did not ask for. With a review time of 0 this new view does not hide
    // the live view.
    ASSERT_TRUE(showLoaded(m_photo));
    // Inside the AF area, so the picture is taken with the mouse over it.
    mouse_move(preview()->canvas(), QPoint(250, 200), Qt::NoButton);
    const QImage layered = frame();
    EXPECT_EQ(frame_mismatches(preview(), preview()->canvas(), layered, picture(preview(), "preview_layers")), 0)
        << "the panel's picture shows the canvas's frame";

    // The information box, the histogram and the grid each draw over the photo: without one of them
    // the frame differs.
    struct Layer {
        const char* name;
        bool PreviewOptions::*shown;
    };
    const Layer layers[] = {{"information box", &PreviewOptions::showInfo},
                            {"histogram", &PreviewOptions::showHistogram},
                            {"grid", &PreviewOptions::showGrid}};
    // Each layer is switched back on before the next goes off, so every comparison with the full
    // picture lacks just one of them. More than 100 differing pixels are required, so a few stray
    // ones do not pass for a layer.
    for (const Layer& layer : layers) {
        opts().*layer.shown = false;
        EXPECT_GT(pixels_differing(layered, frame()), 100) << "the " << layer.name << " is not in the picture";
        opts().*layer.shown = true;
    }
}

} // namespace
} // namespace qm::test
