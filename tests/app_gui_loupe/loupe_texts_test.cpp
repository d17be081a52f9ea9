// The loupe's and live view panel's arithmetic and texts, where they are built.

#include "qm/app/gui/widget/widget_liveview.h"
#include "qm/app/gui/widget/widget_loupe.h"
#include "qm/schema/records.h"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

// Checks plain functions that turn numbers and records into zoom values, state codes and display
// strings. No widget is built, so the tests share no state and need no order. Larger sets of input
// sit in tables whose rows hold both input and expected result, and the loops use EXPECT, so a
// failing row is reported and the remaining rows still run.
TEST(LoupeZoom, StepsUpAndDownToTheNextMultipleAndHoldAtTheLimits) {
    struct Case {
        s32 from;
        s32 up;
        s32 down;
    };
    // Steps are 10 apart below 100 and 25 apart from 100 on, so 100 goes down to 90 but up to 125.
    // A value between two steps goes to the nearest one in the direction asked: 105 gives 125 or
    // 100, and 25 gives 30 or 20.
    const Case cases[] = {
        {95, 100, 90},   {100, 125, 90},  {105, 125, 100}, {110, 125, 100}, {125, 150, 100},
        {20, 30, 20},    {25, 30, 20},    {90, 100, 80},   {99, 100, 90},   {375, 400, 350},
        {390, 400, 375}, {400, 400, 375}, {101, 125, 100}, {30, 40, 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loupe_zoom_increment(c.from), c.up) << "up from " << c.from;
        EXPECT_EQ(loupe_zoom_decrement(c.from), c.down) << "down from " << c.from;
    }
}

TEST(LoupeZoom, FrameZoomFollowsMiddleButtonRightDragAndWheel) {
    struct Case {
        const char* what;
        s32 slider;
        bool middle;
        bool right;
        f32 dy;
        f32 wheel;
        s32 zoom;
    };
    // The drag scales while the wheel adds: 200 with dy -50 is 200 × 0.5 = 100, not 150, and each
    // wheel step up takes off 10. The middle button's reset comes before the wheel, so 300 becomes
    // 100 and five steps leave 50. A drag of -99 would leave 1, which is raised to 20.
    const Case cases[] = {
        {"nothing", 150, false, false, 0.0f, 0.0f, 150},
        {"middle button resets", 250, true, false, 0.0f, 0.0f, 100},
        {"wheel up one step", 100, false, false, 0.0f, 1.0f, 90},
        {"wheel down one step", 100, false, false, 0.0f, -1.0f, 110},
        {"wheel at the lower limit", 20, false, false, 0.0f, 1.0f, 20},
        {"wheel beyond the upper limit", 400, false, false, 0.0f, -2.0f, 400},
        {"right drag down", 100, false, true, 20.0f, 0.0f, 120},
        {"right drag up", 200, false, true, -50.0f, 0.0f, 100},
        {"right drag without the button", 200, false, false, -50.0f, 0.0f, 200},
        {"middle then wheel", 300, true, false, 0.0f, 5.0f, 50},
        {"drag far below the limit", 100, false, true, -99.0f, 0.0f, 20},
    };
    for (const Case& c : cases)
        EXPECT_EQ(loupe_frame_zoom(c.slider, c.middle, c.right, c.dy, c.wheel), c.zoom) << c.what;
}

TEST(LoupeTexts, NameFallsBackToTheComputedName) {
    PhotoRecord photo;
    photo.computed_name = String("IMG_0001");
    EXPECT_EQ(loupe_photo_name(photo), QString("IMG_0001"));
    // A name that is set wins even though computed_name is still filled.
    photo.name = String("Portrait ä");
    EXPECT_EQ(loupe_photo_name(photo), QString::fromUtf8("Portrait ä"));
    EXPECT_TRUE(loupe_photo_name(PhotoRecord()).isEmpty());
}

TEST(LoupeTexts, InfoTextNamesZoomPositionSizeAndFormat) {
    struct Case {
        ImageFormat format;
        const char* text;
    };
    // The position is the focus times the size: 0.25 × 6000 = 1500 and 0.0625 × 4000 = 250. TGA
    // and Unknown add no format name, but the space after the size stays.
    const Case cases[] = {
        {IMAGEFORMAT_JPEG, "Zoom: 250%\nPosition: 1500, 250\n6000 x 4000 JPEG"},
        {IMAGEFORMAT_PNG, "Zoom: 250%\nPosition: 1500, 250\n6000 x 4000 PNG"},
        {IMAGEFORMAT_Raw, "Zoom: 250%\nPosition: 1500, 250\n6000 x 4000 RAW"},
        {IMAGEFORMAT_TIFF, "Zoom: 250%\nPosition: 1500, 250\n6000 x 4000 TIFF"},
        {IMAGEFORMAT_TGA, "Zoom: 250%\nPosition: 1500, 250\n6000 x 4000 "},
        {IMAGEFORMAT_Unknown, "Zoom: 250%\nPosition: 1500, 250\n6000 x 4000 "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(loupe_info_text(250, 0.25f, 0.0625f, 6000.0f, 4000.0f, c.format), QString(c.text))
            << c.format;
    // The position is the integer part, not rounded.
    EXPECT_EQ(loupe_info_text(100, 0.4999f, 0.75f, 3.0f, 3.0f, IMAGEFORMAT_JPEG),
              QString("Zoom: 100%\nPosition: 1, 2\n3 x 3 JPEG"));
}

TEST(LiveviewTexts, IndicatorStateFollowsVideoFrameAndLiveView) {
    struct Case {
        bool video, frame, liveview;
        s32 state;
    };
    // Video gives 0 whatever the other two are. Without it, live view gives 2 once there is a
    // frame and 1 while there is none.
    const Case cases[] = {
        {true, true, true, 0},   {true, false, false, 0},  {false, true, true, 2},
        {false, false, true, 1}, {false, false, false, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(liveview_indicator_state(c.video, c.frame, c.liveview), c.state)
            << "video " << c.video << " frame " << c.frame << " live view " << c.liveview;
}

TEST(LiveviewTexts, StatisticsAndStatusTexts) {
    EXPECT_EQ(liveview_statistics_text(false, 1200, 800, 25),
              QString("FULL SENSOR\n1200 x 800 JPEG\n25 fps\n"));
    EXPECT_EQ(liveview_statistics_text(true, 640, 480, 0), QString("ZOOM REGION\n640 x 480 JPEG\n0 fps\n"));
    EXPECT_EQ(liveview_status_text(true, true, 5000), QString("FOCUS")) << "focus wins over video";
    // The time is in milliseconds: 3723000 is 3600 + 120 + 3 seconds.
    EXPECT_EQ(liveview_status_text(false, true, 3723000), QString("01:02:03"));
    // 90000 seconds are 25 hours, so a day count is put in front and the hours start again at 1.
    EXPECT_EQ(liveview_status_text(false, true, 90000000), QString("1 01:00:00"));
    EXPECT_TRUE(liveview_status_text(false, false, 3723000).isEmpty());
}

} // namespace
} // namespace qm::test
