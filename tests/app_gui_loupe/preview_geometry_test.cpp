// The preview's frame geometry and texts: content and live view rectangles, the barcode and loupe
// rectangles, the loupe drag, the star row, the rating a click gives, the live view label and the
// information lines.

#include "qm/app/gui/widget/widget_preview.h"
#include "qm/schema/records.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qm::test {
namespace {

::testing::AssertionResult rect_near(const Rect2& seen, const Rect2& expected, f32 tolerance = 1e-4f) {
    // The tolerance is inclusive and applies to each edge by itself. A NaN edge fails too, since
    // no comparison with NaN holds.
    if (std::fabs(seen.left() - expected.left()) <= tolerance &&
        std::fabs(seen.top() - expected.top()) <= tolerance &&
        std::fabs(seen.right() - expected.right()) <= tolerance &&
        std::fabs(seen.bottom() - expected.bottom()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "(" << seen.left() << ", " << seen.top() << ", " << seen.right() << ", " << seen.bottom()
           << ") instead of (" << expected.left() << ", " << expected.top() << ", " << expected.right()
           << ", " << expected.bottom() << ")";
}

TEST(PreviewGeometry, ContentRectIsTheCanvasLessFivePixels) {
    EXPECT_TRUE(
        rect_near(preview_content_rect(1600.0f, 1000.0f), Rect2::fromEdges(5.0f, 5.0f, 1595.0f, 995.0f)));
    // A canvas narrower than the margins collapses onto its centre line instead of turning inside out.
    const Rect2 tiny = preview_content_rect(6.0f, 100.0f);
    // Five pixels off each side of a width of 6 would leave -4; instead both edges meet at 6 / 2 =
    // 3.
    EXPECT_FLOAT_EQ(tiny.width(), 0.0f);
    EXPECT_FLOAT_EQ(tiny.left(), 3.0f);
}

// Locations are fractions of the stored image, while the result is in display pixels of the photo
// as it is shown, hence the orientation argument. The return value says whether there is anything
// to draw.
TEST(PreviewGeometry, BarcodeRectGrowsClampsAndSkipsDegenerateLocations) {
    const Rect2 display = Rect2::fromEdges(100.0f, 50.0f, 600.0f, 450.0f); // 500 × 400
    struct Case {
        const char* what;
        Rect2 location;
        bool drawn;
        Rect2 expected;
        // Last and with a default, so that rows about an unturned photo can leave it out.
        Orientation orientation = ORIENTATION_None;
    };
    // The first row works out as (190, 142, 310, 258): 0.2 - 0.02 = 0.18 of 500 is 90, plus the
    // display's left edge at 100. In the second, 0.99 + 0.02 passes 1 and stops at the right edge,
    // 600. Turned a quarter clockwise, the grown corner of 0.22 by 0.12 becomes 60 pixels across
    // and 88 down, so (540, 50, 600, 138).
    const Case cases[] = {
        {"inside: grown by 0.02 of the display on every side", Rect2::fromEdges(0.2f, 0.25f, 0.4f, 0.5f),
         true,
         Rect2::fromEdges(100.0f + 0.18f * 500.0f, 50.0f + 0.23f * 400.0f, 100.0f + 0.42f * 500.0f,
                          50.0f + 0.52f * 400.0f)},
        {"at the corner: clamped to the photo", Rect2::fromEdges(0.0f, 0.0f, 0.99f, 0.1f), true,
         Rect2::fromEdges(100.0f, 50.0f, 600.0f, 50.0f + 0.12f * 400.0f)},
        // The stored image's top-left corner (grown to 0.22 across, 0.12 down) where a turned photo
        // shows it: its width runs down the display, its height across.
        {"turned a quarter clockwise: at the top right", Rect2::fromEdges(0.0f, 0.0f, 0.2f, 0.1f), true,
         Rect2::fromEdges(600.0f - 0.12f * 500.0f, 50.0f, 600.0f, 50.0f + 0.22f * 400.0f), ORIENTATION_Rotate90},
        {"turned a half: at the bottom right", Rect2::fromEdges(0.0f, 0.0f, 0.2f, 0.1f), true,
         Rect2::fromEdges(600.0f - 0.22f * 500.0f, 450.0f - 0.12f * 400.0f, 600.0f, 450.0f),
         ORIENTATION_Rotate180},
        {"turned a quarter anticlockwise: at the bottom left", Rect2::fromEdges(0.0f, 0.0f, 0.2f, 0.1f), true,
         Rect2::fromEdges(100.0f, 450.0f - 0.22f * 400.0f, 100.0f + 0.12f * 500.0f, 450.0f),
         ORIENTATION_Rotate270},
        {"zero width", Rect2::fromEdges(0.3f, 0.2f, 0.3f, 0.6f), false, Rect2()},
        {"zero height", Rect2::fromEdges(0.3f, 0.6f, 0.5f, 0.6f), false, Rect2()},
        {"never scanned (all zero)", Rect2(), false, Rect2()},
    };
    for (const Case& c : cases) {
        // Starts as a rectangle that no row expects, so returning true without writing the result
        // fails the comparison below. What it holds after a false return is left open.
        Rect2 out = Rect2::fromEdges(-1.0f, -1.0f, -1.0f, -1.0f);
        EXPECT_EQ(preview_barcode_rect(c.location, display, c.orientation, out), c.drawn) << c.what;
        if (c.drawn) {
            // Floats near 600 lie about 6e-5 apart, so the default tolerance of 1e-4 would allow
            // hardly more than one rounding step.
            EXPECT_TRUE(rect_near(out, c.expected, 1e-3f)) << c.what;
        }
    }
}

TEST(PreviewGeometry, LoupeRectAndDragFollowTheDisplayRect) {
    const Rect2 display = Rect2::fromEdges(5.0f, 5.0f, 505.0f, 405.0f); // 500 × 400
    // Fractions are scaled by the display's size and then moved by its corner: 0.25 * 500 + 5 =
    // 130 and 0.5 * 400 + 5 = 205.
    EXPECT_TRUE(rect_near(preview_unit_to_display(Rect2::fromEdges(0.25f, 0.5f, 0.75f, 1.0f), display),
                          Rect2::fromEdges(130.0f, 205.0f, 380.0f, 405.0f)));
    struct Case {
        QPointF delta;
        Vec2 expected;
    };
    const Case cases[] = {
        {QPointF(10, 0), Vec2(0.52f, 0.5f)},   // 10 pixels over 500: 0.02
        {QPointF(0, -20), Vec2(0.5f, 0.45f)},  // 20 pixels up over 400
        {QPointF(0, 0), Vec2(0.5f, 0.5f)},     // no movement
        {QPointF(-250, 200), Vec2(0.0f, 1.0f)} // not clamped here: the loupe clamps its focus
    };
    for (const Case& c : cases) {
        // Each axis is divided by its own display length, so the same drag in pixels moves the
        // centre further vertically here. In the last row -250 / 500 takes x from 0.5 to 0, and
        // 200 / 400 takes y to 1.
        const Vec2 moved = preview_drag_centre(Vec2(0.5f, 0.5f), c.delta, display);
        EXPECT_NEAR(moved.x(), c.expected.x(), 1e-6f) << c.delta.x() << ", " << c.delta.y();
        EXPECT_NEAR(moved.y(), c.expected.y(), 1e-6f) << c.delta.x() << ", " << c.delta.y();
    }
    const Vec2 still = preview_drag_centre(Vec2(0.5f, 0.5f), QPointF(10, 10), Rect2());
    EXPECT_FLOAT_EQ(still.x(), 0.5f) << "an empty display rect moves nothing rather than dividing by zero";
}

TEST(PreviewGeometry, LiveviewRectKeepsTheWidthAndCentresVertically) {
    struct Case {
        Rect2 display;
        f32 aspect;
        Rect2 expected;
    };
    // The height is the width divided by the aspect, laid around the display's vertical centre.
    // 600 / 2 = 300 around y = 300 gives 150 to 450; 400 / 0.5 = 800 around y = 250 gives -150 to
    // 650.
    const Case cases[] = {
        {Rect2::fromEdges(0.0f, 100.0f, 600.0f, 500.0f), 1.5f,
         Rect2::fromEdges(0.0f, 100.0f, 600.0f, 500.0f)},
        {Rect2::fromEdges(0.0f, 100.0f, 600.0f, 500.0f), 2.0f,
         Rect2::fromEdges(0.0f, 150.0f, 600.0f, 450.0f)},
        // A portrait frame over a landscape photo reaches beyond it above and below.
        {Rect2::fromEdges(10.0f, 100.0f, 410.0f, 400.0f), 0.5f,
         Rect2::fromEdges(10.0f, -150.0f, 410.0f, 650.0f)},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(rect_near(preview_liveview_rect(c.display, c.aspect), c.expected)) << c.aspect;
}

TEST(PreviewGeometry, StarsSitUnderTheTextAndAClickOnTheCurrentRatingClearsIt) {
    // The first star begins 6 pixels left of the given x and 14 below the given y, and is as high
    // as the last argument, 18. The fifth begins 80 pixels further right, four steps of 20, which
    // is also a star's width, so the stars adjoin without gaps for the mouse to fall through.
    EXPECT_TRUE(
        rect_near(preview_star_rect(1, 20.0f, 50.0f, 18.0f), Rect2::fromEdges(14.0f, 64.0f, 34.0f, 82.0f)));
    EXPECT_TRUE(
        rect_near(preview_star_rect(5, 20.0f, 50.0f, 18.0f), Rect2::fromEdges(94.0f, 64.0f, 114.0f, 82.0f)));
    struct Case {
        s32 hover;
        s32 rating;
        s32 expected;
    };
    // Only a click on the star equal to the rating gives 0. A lower star, such as 2 on a rating of
    // 5, lowers the rating to that star instead.
    const Case cases[] = {{3, 2, 3}, {3, 3, 0}, {1, 0, 1}, {5, 5, 0}, {2, 5, 2}};
    for (const Case& c : cases)
        EXPECT_EQ(preview_click_rating(c.hover, c.rating), c.expected) << c.hover << " on " << c.rating;
}

TEST(PreviewGeometry, LiveviewLabelCountsDownTheReviewUnlessRecording) {
    struct Case {
        bool video;
        s64 elapsed;
        s32 review;
        const char* text;
        s32 status;
    };
    // The number shown is the review time less the elapsed seconds, so 3 of 4 leaves 1, and at 4
    // of 4 the period is already over instead of showing 0. Recording is decided first and gives
    // status 0 whatever the time; a review time of 0 means no period at all.
    const Case cases[] = {
        {false, 0, 4, "LIVEVIEW: REVIEW 4", 1},
        {false, 3, 4, "LIVEVIEW: REVIEW 1", 1},
        {false, 4, 4, "LIVEVIEW", 2},
        {false, 100, 4, "LIVEVIEW", 2},
        {true, 0, 4, "LIVEVIEW", 0},
        {true, 10, 4, "LIVEVIEW", 0},
        {false, 0, 0, "LIVEVIEW", 2},
    };
    for (const Case& c : cases) {
        const previewstatus_t status = preview_liveview_status(c.video, c.elapsed, c.review);
        EXPECT_EQ(status.text, QString(c.text))
            << c.elapsed << " of " << c.review << (c.video ? " recording" : "");
        EXPECT_EQ(status.status, c.status)
            << c.elapsed << " of " << c.review << (c.video ? " recording" : "");
    }
}

TEST(PreviewGeometry, InformationLines) {
    struct Case {
        const char* name;
        const char* computed;
        const char* make;
        const char* model;
        const char* expected;
    };
    // The computed name steps in only when the name is empty. A make without a model leaves the
    // second line blank, but the line itself stays, so the size and exposure lines keep their
    // place.
    const Case cases[] = {
        {"IMG_0001", "CAM1_0001", "Canon", "EOS R5",
         "IMG_0001\nCanon EOS R5\n6000 x 4000 JPEG\n1/125 sec   f/8   ISO 100   50 mm"},
        {"", "CAM1_0001", "Canon", "EOS R5",
         "CAM1_0001\nCanon EOS R5\n6000 x 4000 JPEG\n1/125 sec   f/8   ISO 100   50 mm"},
        {"IMG_0001", "", "Canon", "", "IMG_0001\n\n6000 x 4000 JPEG\n1/125 sec   f/8   ISO 100   50 mm"},
        {"IMG_0001", "", "", "", "IMG_0001\n\n6000 x 4000 JPEG\n1/125 sec   f/8   ISO 100   50 mm"},
    };
    for (const Case& c : cases) {
        PhotoRecord photo;
        photo.name = String(c.name);
        photo.computed_name = String(c.computed);
        photo.width = 6000;
        photo.height = 4000;
        photo.format = IMAGEFORMAT_JPEG;
        // The exposure values are stored as bare text; "sec", "f/", "ISO" and "mm" in the expected
        // lines are added by preview_info_text.
        photo.shutter_speed = String("1/125");
        photo.aperture = String("8");
        photo.iso = String("100");
        photo.focal_length = String("50");
        CameraModelRecord model;
        model.make = String(c.make);
        model.model = String(c.model);
        EXPECT_EQ(preview_info_text(photo, model), QString(c.expected)) << c.name << "/" << c.model;
    }
}

} // namespace
} // namespace qm::test
