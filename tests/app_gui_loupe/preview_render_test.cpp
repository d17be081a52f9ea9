// What the preview's canvas draws: the photo and its layers (barcode, grid, histogram, information
// box), the frame before the photo's texture arrives, the clipping highlight, the loupes'
// rectangles and their dragging.

#include "preview_fixture.h"
#include "qm/app/app_context.h"
#include "qm/app/app_logic.h"
#include "qm/app/app_options.h"
#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gputexture.h"
#include "qm/app/gui/gpu/gputracker.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/app/gui/widget/widget_preview.h"
#include "qm/core/time.h"
#include "qm/image/histogram.h"
#include "support/fakeclock.h"
#include "support/gui/liveview_feed.h"

#include <cmath>
#include <string>

namespace qm::test {
namespace {

const QColor k_black(0, 0, 0);
const QColor k_white(255, 255, 255);
const QColor k_darkGreen(0, 80, 0); // green under the boxes' 60 % black
const QColor k_yellow(255, 255, 0);
const QColor k_cyan(0, 255, 255);

// Only the layer a test looks at.
void plain_options() {
    opts().setDefaults();
    opts().showInfo = false;
    opts().showHistogram = false;
    opts().showLiveview = false;
}

class PreviewRenderTest : public PreviewTest {
protected:
    void setBarcode(PhotoId photoId, const char* text, Rect2 location) {
        char sql[512];
        std::snprintf(
            sql, sizeof sql,
            "UPDATE photos SET barcode_info = '%s', barcode_location_left = %g, barcode_location_top = %g,"
            " barcode_location_right = %g, barcode_location_bottom = %g WHERE id = %lld;",
            text, double(location.left()), double(location.top()), double(location.right()),
            double(location.bottom()), static_cast<long long>(photoId.value));
        EXPECT_TRUE(writer().execute(sql));
        tick();
    }
};

TEST_F(PreviewRenderTest, NoPhotoDrawsTheGridOverTheContentRectAndIgnoresRightClicks) {
    plain_options();
    opts().showGrid = true;
    opts().gridRows = 2;
    opts().gridColumns = 2;
    makeWindow(QSize(600, 400));
    const QImage image = frame();
    ASSERT_EQ(image.size(), QSize(600, 400));
    EXPECT_TRUE(near_colour(image, 5, 100, k_white, 40)) << "the grid's left edge 5 pixels in";
    EXPECT_TRUE(near_colour(image, 594, 100, k_white, 40)) << "its right edge";
    EXPECT_TRUE(near_colour(image, 300, 100, k_white, 40)) << "the middle column line";
    EXPECT_TRUE(near_colour(image, 100, 200, k_white, 40)) << "the middle row line";
    EXPECT_TRUE(near_colour(image, 1, 100, k_black, 0)) << "outside the content rect";
    EXPECT_TRUE(near_colour(image, 150, 100, k_black, 0)) << "inside a cell";

    NanoVGWidget* canvas = preview()->canvas();
    mouse_press(canvas, QPoint(150, 100), Qt::RightButton);
    frame();
    mouse_release(canvas, QPoint(150, 100), Qt::RightButton);
    frame();
    EXPECT_FALSE(preview()->actions()->photoId().isValid())
        << "a right click without a photo selects nothing";
}

TEST_F(PreviewRenderTest, PhotoWithBarcodeGridHistogramAndInformationBox) {
    plain_options();
    opts().showInfo = true;
    opts().showHistogram = true;
    opts().showGrid = true;
    opts().gridRows = 2;
    opts().gridColumns = 2;
    // The option colours the canvas around the photo, never the boxes.
    opts().backgroundColour = colour_t{0.0f, 0.0f, 1.0f, 1.0f};
    const PhotoId photoId = seedJpegPhoto(590, 390, k_green, "layers", "");
    setBarcode(photoId, "SHOOT-0042", Rect2::fromEdges(0.4f, 0.4f, 0.6f, 0.6f));
    makeWindow(QSize(600, 400));
    ASSERT_TRUE(showLoaded(photoId));
    const QImage image = frame();

    // The photo fills the content rect (5, 5, 595, 395).
    EXPECT_TRUE(near_colour(image, 2, 200, QColor(0, 0, 255), 0))
        << "the canvas clears to the option's colour";
    EXPECT_TRUE(near_colour(image, 7, 380, k_green, 10));
    EXPECT_TRUE(near_colour(image, 592, 380, k_green, 10));
    // The barcode: its location grown by 0.02, stroked yellow; the text on a strip at its top.
    // The pixels wholly under the 2-pixel strokes.
    const int left = int(5 + 0.38 * 590);
    const int right = int(5 + 0.62 * 590);
    const int bottom = int(5 + 0.62 * 390);
    EXPECT_TRUE(near_colour(image, left, 230, k_yellow, 50)) << "left edge at " << left;
    EXPECT_TRUE(near_colour(image, right, 230, k_yellow, 50)) << "right edge at " << right;
    EXPECT_TRUE(near_colour(image, 260, bottom, k_yellow, 50)) << "bottom edge at " << bottom;
    EXPECT_TRUE(near_colour(image, left - 6, 230, k_green, 10)) << "outside the rectangle";
    EXPECT_TRUE(near_colour(image, right - 6, 160, k_darkGreen, 12)) << "the label strip";
    EXPECT_TRUE(near_colour(image, right - 6, 230, k_green, 10)) << "under the strip";
    // The grid over the photo.
    EXPECT_TRUE(near_colour(image, 300, 330, k_white, 40));
    // The histogram's plate: (W - 142, 14, W - 14, 64) grown by 4, in the boxes' colour.
    EXPECT_TRUE(near_colour(image, 600 - 144, 40, k_darkGreen, 12)) << "the plate's margin";
    EXPECT_TRUE(near_colour(image, 600 - 148, 40, k_green, 10)) << "left of the plate";
    EXPECT_TRUE(near_colour(image, 600 - 60, 66, k_darkGreen, 12)) << "below the histogram";
    EXPECT_TRUE(near_colour(image, 600 - 60, 71, k_green, 10)) << "below the plate";
    // The information box from (10, 10), in the boxes' colour, not the option's blue.
    EXPECT_TRUE(near_colour(image, 11, 60, k_darkGreen, 12));
    EXPECT_TRUE(near_colour(image, 8, 60, k_green, 10)) << "left of the box";
}

TEST_F(PreviewRenderTest, EachWriteToTheShownPhotosRowShowsInTheNextFrame) {
    plain_options();
    const PhotoId photoId = seedJpegPhoto(590, 390, k_green, "rows", "");
    makeWindow(QSize(600, 400));
    ASSERT_TRUE(showLoaded(photoId));
    // The left edge of a barcode's yellow rectangle at each location, the photo filling (5, 5, 595,
    // 395); the frames between the writes read nothing new.
    struct Case {
        f32 left;
        bool shown;
    };
    const Case cases[] = {{0.0f, false}, {0.4f, true}, {0.1f, true}, {0.4f, false}};
    for (const Case& c : cases) {
        if (c.left > 0.0f)
            setBarcode(photoId, "SHOOT-0042", Rect2::fromEdges(c.left, 0.4f, c.left + 0.2f, 0.6f));
        if (!c.shown) setBarcode(photoId, "", Rect2::fromEdges(0.0f, 0.0f, 0.0f, 0.0f));
        frame();
        const QImage image = frame();
        for (const f32 left : {0.1f, 0.4f}) {
            const int x = int(5 + (left - 0.02f) * 590);
            const bool yellow = c.shown && left == c.left;
            EXPECT_TRUE(near_colour(image, x, 230, yellow ? k_yellow : k_green, yellow ? 50 : 10))
                << "barcode at " << c.left << (c.shown ? "" : " cleared") << ", edge at " << x;
        }
    }
}

TEST_F(PreviewRenderTest, TheInformationBoxFollowsTheShownPhotosNameAfterEachWriteAndEachView) {
    plain_options();
    opts().showInfo = true;
    const std::string wide(40, 'M');
    const PhotoId first = seedJpegPhoto(590, 390, k_green, "short", "");
    const PhotoId second = seedJpegPhoto(590, 390, k_green, wide, "");
    makeWindow(QSize(600, 400));
    ASSERT_TRUE(showLoaded(first));
    // Only a name row of the wide name takes the box past x = 300 (the short rows and the stars end
    // far left of it).
    const auto reaches300 = [](const QImage& image) {
        for (int y = 10; y < 150; ++y)
            if (near_colour(image, 300, y, k_darkGreen, 12)) return true;
        return false;
    };
    struct Case {
        const char* step;
        PhotoId view;
        const char* name; // written to the viewed photo's row first; null: none
        bool wide;
    };
    const Case cases[] = {
        {"first shown", first, nullptr, false},        {"renamed wide", first, wide.c_str(), true},
        {"renamed short", first, "short", false},      {"second viewed", second, nullptr, true},
        {"first viewed again", first, nullptr, false},
    };
    for (const Case& c : cases) {
        if (c.name) {
            ASSERT_TRUE(writer().execute(std::string("UPDATE photos SET name = '") + c.name +
                                         "' WHERE id = " + std::to_string(c.view.value) + ";"));
            tick();
        } else {
            ASSERT_TRUE(showLoaded(c.view)) << c.step;
        }
        frame();
        EXPECT_EQ(reaches300(frame()), c.wide) << c.step;
    }
}

// Red, green and blue bins all at the clipped maximum (curves along the top edge) or all 0 (along
// the bottom edge).
void set_level_histogram(gpuphoto_t& photo, f32 bins) {
    histogram_t histogram{};
    histogramdata_t* data = nullptr;
    ASSERT_TRUE(histogram_lock(histogram, &data));
    for (const u32 offset : {HISTOGRAM_Luminance, HISTOGRAM_Red, HISTOGRAM_Green, HISTOGRAM_Blue}) {
        data->values[offset] = 100.0f;
        for (u32 i = 1; i < HISTOGRAM_ChannelSize; ++i)
            data->values[offset + i] = bins;
    }
    data->values[HISTOGRAM_ClippedMax] = 100.0f;
    histogram_unlock(histogram);
    histogram_copy(photo.histogram, histogram);
    histogram_release(histogram);
}

TEST_F(PreviewRenderTest, TheHistogramOfEachViewedPhotoShowsInTheNextFrame) {
    plain_options();
    opts().showHistogram = true;
    const QColor k_red(200, 40, 40);
    const PhotoId green = seedJpegPhoto(590, 390, k_green, "green", "");
    const PhotoId red = seedJpegPhoto(590, 390, k_red, "red", "");
    makeWindow(QSize(600, 400));
    gputracker_t& tracker = gpu_tracker(gui().gpu());
    // The middle of the histogram's rectangle (W - 142, 14, W - 14, 64): under curves along the top
    // the three fills add 0.8 to the plate; under curves along the bottom only the plate (60 %
    // black) over the photo.
    const int x = 600 - 78;
    const int y = 39;
    const auto bright = [&](const QImage& image) {
        const QColor c = image.pixelColor(x, y);
        return c.red() > 200 && c.green() > 200 && c.blue() > 200;
    };
    ASSERT_TRUE(showLoaded(green));
    set_level_histogram(*gputracker_photo(tracker, green.value), 100.0f);
    QImage image = frame();
    EXPECT_TRUE(bright(image)) << "curves along the top: " << qPrintable(image.pixelColor(x, y).name());

    // Another photo in the same place: its own histogram.
    ASSERT_TRUE(showLoaded(red));
    set_level_histogram(*gputracker_photo(tracker, red.value), 0.0f);
    image = frame();
    EXPECT_TRUE(near_colour(image, x, y, QColor(80, 16, 16), 12)) << "the red photo's flat curves";
    // A new histogram of the viewed photo.
    set_level_histogram(*gputracker_photo(tracker, red.value), 100.0f);
    image = frame();
    EXPECT_TRUE(bright(image)) << "the red photo's new histogram";
    // Off, then on again.
    opts().showHistogram = false;
    image = frame();
    EXPECT_TRUE(near_colour(image, x, y, k_red, 10)) << "histogram off";
    opts().showHistogram = true;
    image = frame();
    EXPECT_TRUE(bright(image)) << "histogram on again";
    // Back to the first photo: its histogram as it was.
    ASSERT_TRUE(showLoaded(green));
    image = frame();
    EXPECT_TRUE(bright(image)) << "the green photo again";
    set_level_histogram(*gputracker_photo(tracker, green.value), 0.0f);
    image = frame();
    EXPECT_TRUE(near_colour(image, x, y, k_darkGreen, 12)) << "the green photo's flat curves";
}

TEST_F(PreviewRenderTest, TheInformationBoxStaysAboveTheHistogramWhereTheyMeet) {
    plain_options();
    opts().showHistogram = true;
    // A name wide enough to take the box under the whole histogram.
    const PhotoId photoId = seedJpegPhoto(590, 390, k_green, std::string(70, 'M'), "");
    makeWindow(QSize(600, 400));
    ASSERT_TRUE(showLoaded(photoId));
    set_level_histogram(*gputracker_photo(gpu_tracker(gui().gpu()), photoId.value), 100.0f);
    // In the histogram's rectangle, on the box's empty camera row: the curves along the top add 0.8
    // to the plate; the box's plate over that darkens it to 40 %.
    const int x = 600 - 78;
    const int y = 39;
    const auto bright = [&](const QImage& image) {
        const QColor c = image.pixelColor(x, y);
        return c.red() > 200 && c.green() > 200 && c.blue() > 200;
    };
    QImage image = frame();
    ASSERT_TRUE(bright(image)) << "the histogram alone: " << qPrintable(image.pixelColor(x, y).name());
    opts().showInfo = true;
    frame();
    image = frame();
    EXPECT_TRUE(near_colour(image, x, y, QColor(82, 102, 82), 16))
        << "the box over the histogram: " << qPrintable(image.pixelColor(x, y).name());
}

TEST_F(PreviewRenderTest, BeforeTheTextureArrivesOnlyTheGridAndTheLiveViewShow) {
    plain_options();
    opts().showGrid = true;
    opts().gridRows = 2;
    opts().gridColumns = 2;
    opts().showLiveview = true;
    opts().photoReviewTime = 0;
    const CameraId cameraId = seedLiveCamera("SER1", "one");
    // A 300 × 390 photo whose file is missing: its texture never loads.
    ASSERT_TRUE(
        writer().execute("INSERT INTO photos (id, uuid, name, location, filename, format, width, height,"
                         " is_image, is_saved, camera_id, barcode_info, barcode_location_left,"
                         " barcode_location_top, barcode_location_right, barcode_location_bottom)"
                         " VALUES (40, 'missing', 'missing', 'Local Disk', '/nonexistent/missing.jpg',"
                         " 'JPEG', 300, 390, 1, 1, " +
                         std::to_string(cameraId.value) + ", 'CODE', 0.1, 0.1, 0.9, 0.9);"));
    tick();
    makeWindow(QSize(600, 400));
    preview()->viewPhoto(PhotoId(40));
    ASSERT_TRUE(feedPreview(cameraId, feed_make_frame()));
    const QImage image = frame();
    // The grid covers the content rect, not the photo's place.
    EXPECT_TRUE(near_colour(image, 5, 60, k_white, 40));
    EXPECT_TRUE(near_colour(image, 594, 60, k_white, 40));
    // The live view over the photo's size fitted into the whole canvas: 307.7 wide from x 146.2,
    // 205.1 high from y 97.4 (the frame's 3:2).
    const QColor grey(128, 128, 128);
    EXPECT_TRUE(near_colour(image, 200, 130, grey, 10));
    EXPECT_TRUE(near_colour(image, 440, 290, grey, 10));
    EXPECT_TRUE(near_colour(image, 160, 110, QColor(255, 0, 0), 30)) << "the frame's corner mark";
    EXPECT_TRUE(near_colour(image, 140, 130, k_black, 0)) << "left of the live view";
    EXPECT_TRUE(near_colour(image, 200, 92, k_black, 0)) << "above the live view";
    EXPECT_TRUE(near_colour(image, 200, 308, k_black, 0)) << "below the live view";
    // No barcode rectangle: its place (0.08 .. 0.92 of the photo) would cross x 170.
    for (int y : {40, 360})
        EXPECT_TRUE(near_colour(image, 170, y, k_black, 0)) << y;
}

TEST_F(PreviewRenderTest, ClippingHighlightBlinksTheClippedTexelsWithThePulse) {
    plain_options();
    const PhotoId photoId = seedJpegPhoto(590, 390, k_white, "white", "");
    makeWindow(QSize(600, 400));
    ASSERT_TRUE(showLoaded(photoId));
    FakeClock clock(time_ticks() + time_to_ticks(1, TimeUnit::Seconds));
    // The pulse follows the logic's clock: step until it is near 0, then near 1.
    const auto pulseNear = [&](f32 target) {
        for (int step = 0; step < 40; ++step) {
            clock.advance(50, TimeUnit::Milliseconds);
            tick();
            if (std::fabs(AppContext().logic().pulse() - target) < 0.05f) return true;
        }
        return false;
    };
    struct Seen {
        QColor low;
        QColor high;
    };
    const auto sample = [&]() {
        Seen seen;
        EXPECT_TRUE(pulseNear(0.0f));
        seen.low = frame().pixelColor(300, 200);
        EXPECT_TRUE(pulseNear(1.0f));
        seen.high = frame().pixelColor(300, 200);
        return seen;
    };
    const Seen plain = sample();
    EXPECT_EQ(plain.low, plain.high) << "without the highlight the photo stays";
    opts().showHighlights = true;
    const Seen highlighted = sample();
    EXPECT_NE(highlighted.low, highlighted.high) << "the clipped white blinks with the pulse";
}

TEST_F(PreviewRenderTest, LoupeRectanglesDragTheirLoupesByThePointersMovement) {
    plain_options();
    for (LoupeOptions& loupe : AppContext().options().loupe) {
        loupe.setDefaults();
        loupe.zoom = 100;
    }
    // Loupe 2 up and left of loupe 1, clear of the photo's red corner mark.
    AppContext().options().loupe[1].centerX = 0.3f;
    AppContext().options().loupe[1].centerY = 0.35f;
    const PhotoId photoId = seedJpegPhoto(500, 400, k_green, "loupes", "");
    makeWindow(QSize(510, 410)); // the photo at (5, 5, 505, 405): 500 pixels wide
    ASSERT_TRUE(showLoaded(photoId));
    ASSERT_TRUE(showLoupe(0, QSize(200, 160)));
    ASSERT_TRUE(showLoupe(1, QSize(200, 160)));
    const Rect2 display = Rect2::fromEdges(5.0f, 5.0f, 505.0f, 405.0f);
    const Rect2 r1 = preview_unit_to_display(loupe(0)->region(), display);
    const Rect2 r2 = preview_unit_to_display(loupe(1)->region(), display);
    ASSERT_LT(r2.left(), r1.left());
    ASSERT_GT(r2.right(), r1.left() + 10) << "the rectangles overlap";

    QImage image = frame();
    EXPECT_TRUE(near_colour(image, int(r1.right()), int(r1.bottom()) - 10, k_cyan, 60))
        << "loupe 1's outline";
    EXPECT_TRUE(near_colour(image, int(r2.left()), int(r2.top()) + 10, k_cyan, 60)) << "loupe 2's outline";
    EXPECT_TRUE(near_colour(image, int(r1.right()) - 6, int(r1.top()) + 6, k_green, 10))
        << "no label unhovered";

    // Hovering loupe 1 alone labels it.
    NanoVGWidget* canvas = preview()->canvas();
    const QPoint inOne(int(r1.right()) - 20, int(r1.bottom()) - 20);
    mouse_move(canvas, inOne, Qt::NoButton);
    image = frame();
    EXPECT_TRUE(near_colour(image, int(r1.right()) - 6, int(r1.top()) + 6, k_darkGreen, 12)) << "\"LOUPE 1\"";
    EXPECT_TRUE(near_colour(image, int(r2.left()) + 6, int(r2.top()) + 6, k_green, 10));

    // A press where both overlap drags loupe 1; 10 pixels right move its focus by 0.02.
    const QPoint both(int((r1.left() + r2.right()) / 2),
                      int((std::max(r1.top(), r2.top()) + r2.bottom()) / 2));
    const Vec2 focus1 = loupe(0)->focusPoint();
    const Vec2 focus2 = loupe(1)->focusPoint();
    mouse_move(canvas, both, Qt::NoButton);
    frame();
    mouse_press(canvas, both, Qt::LeftButton);
    frame();
    EXPECT_EQ(preview()->dragLoupe(), 1);
    mouse_move(canvas, both + QPoint(10, 0), Qt::LeftButton);
    frame();
    EXPECT_NEAR(loupe(0)->focusPoint().x(), focus1.x() + 0.02f, 1e-4f);
    EXPECT_NEAR(loupe(0)->focusPoint().y(), focus1.y(), 1e-4f);
    EXPECT_NEAR(loupe(1)->focusPoint().x(), focus2.x(), 1e-6f) << "loupe 2 stays";
    // The pointer leaves the rectangle: still dragged, still labelled.
    mouse_move(canvas, QPoint(20, 400), Qt::LeftButton);
    frame();
    EXPECT_EQ(preview()->dragLoupe(), 1);
    // The first frame with the button up ends the drag.
    mouse_release(canvas, QPoint(20, 400), Qt::LeftButton);
    frame();
    EXPECT_EQ(preview()->dragLoupe(), -1);
    const Vec2 dropped = loupe(0)->focusPoint();
    mouse_move(canvas, QPoint(40, 380), Qt::NoButton);
    frame();
    EXPECT_NEAR(loupe(0)->focusPoint().x(), dropped.x(), 1e-6f) << "moving afterwards moves nothing";

    // A press inside loupe 2 only drags loupe 2.
    paintUntil(loupe(0)->canvas(), [] { return true; });
    const Rect2 r2now = preview_unit_to_display(loupe(1)->region(), display);
    const QPoint inTwo(int(r2now.left()) + 8, int(r2now.top()) + 30);
    const Vec2 before2 = loupe(1)->focusPoint();
    mouse_move(canvas, inTwo, Qt::NoButton);
    frame();
    mouse_press(canvas, inTwo, Qt::LeftButton);
    frame();
    EXPECT_EQ(preview()->dragLoupe(), 2);
    mouse_move(canvas, inTwo + QPoint(10, 0), Qt::LeftButton);
    image = frame();
    EXPECT_NEAR(loupe(1)->focusPoint().x(), before2.x() + 0.02f, 1e-4f);
    const Rect2 dragged = preview_unit_to_display(loupe(1)->region(), display);
    EXPECT_TRUE(near_colour(image, int(dragged.left()) + 60, int(dragged.top()) + 6, k_darkGreen, 12))
        << "\"LOUPE 2\" while dragged";
    mouse_release(canvas, inTwo + QPoint(10, 0), Qt::LeftButton);
    frame();
    EXPECT_EQ(preview()->dragLoupe(), -1);

    // A loupe that is hidden has no rectangle.
    loupe(1)->hide();
    image = frame();
    const Rect2 hidden = preview_unit_to_display(loupe(1)->region(), display);
    EXPECT_TRUE(near_colour(image, int(hidden.left()), int(hidden.top()) + 10, k_green, 10));
}

} // namespace
} // namespace qm::test
