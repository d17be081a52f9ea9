// The dashboard's pure frame functions: the tile grid and its gap, the enlarged tile, the header,
// the status colours and the lines of a tile's information box.

#include "qm/app/gui/widget/widget_dashboard.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>

namespace qm {
// GoogleTest finds PrintTo through the namespace of the printed type, so it stands in qm and not
// among the helpers of the test namespace. The edges print as left, top, right, bottom, the order
// in which near_rect takes and reports them.
inline void PrintTo(const Rect2& r, std::ostream* out) {
    *out << "(" << r.left() << ", " << r.top() << ", " << r.right() << ", " << r.bottom() << ")";
}
} // namespace qm

namespace qm::test {
namespace {

// The texts go through the core runtime's strings.
using DashboardTile = CoreTest;

::testing::AssertionResult near_rect(const Rect2& seen, f32 left, f32 top, f32 right, f32 bottom) {
    // Edges such as 270.2 come out of float sums and products, so exact equality would fail on
    // rounding. The smallest gap is 1, far above this limit, so a tile misplaced by a gap still
    // shows.
    const f32 tolerance = 0.01f;
    // A NaN edge makes its comparison false, so a broken rectangle ends in the failure message and
    // cannot pass.
    if (std::fabs(seen.left() - left) <= tolerance && std::fabs(seen.top() - top) <= tolerance &&
        std::fabs(seen.right() - right) <= tolerance && std::fabs(seen.bottom() - bottom) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "rectangle (" << seen.left() << ", " << seen.top() << ", "
                                         << seen.right() << ", " << seen.bottom() << "), expected (" << left
                                         << ", " << top << ", " << right << ", " << bottom << ")";
}

// cols is the smallest c with c x c >= n, and rows is n / cols rounded up. Five cameras do not fit
// 2 x 2, so they get three columns and two rows; 101 cameras get eleven columns and ten rows,
// since nine rows hold only 99. Zero and negative counts still give a 1 x 1 grid.
TEST(DashboardLayout, ColumnsAreTheSmallestSquareThatHoldsEveryCamera) {
    struct Case {
        s32 n, cols, rows;
    };
    const Case cases[] = {{0, 1, 1}, {1, 1, 1},  {2, 2, 1},     {4, 2, 2},     {5, 3, 2},
                          {9, 3, 3}, {10, 4, 3}, {100, 10, 10}, {101, 11, 10}, {-3, 1, 1}};
    for (const Case& c : cases) {
        const dashboardlayout_t layout = dashboard_layout(800.0f, 636.0f, c.n);
        EXPECT_EQ(layout.cols, c.cols) << "n = " << c.n;
        EXPECT_EQ(layout.rows, c.rows) << "n = " << c.n;
    }
}

// The cells share what one gap leaves over: (800 - 10) / 2 = 395 wide and (600 - 10) / 2 = 295
// high. A tile starts one gap in plus its column times the cell width, and is one gap narrower
// than its cell. Tile 1 thus runs from 10 + 395 = 405 to 405 + 385 = 790, ten short of the canvas
// edge.
TEST(DashboardLayout, FourCamerasOnAnEightHundredCanvasKeepTheFullGap) {
    const dashboardlayout_t layout = dashboard_layout(800.0f, 636.0f, 4);
    EXPECT_FLOAT_EQ(layout.bodyHeight, 600.0f);
    EXPECT_FLOAT_EQ(layout.gap, 10.0f);
    EXPECT_FLOAT_EQ(layout.cellWidth, 395.0f);
    EXPECT_FLOAT_EQ(layout.cellHeight, 295.0f);
    // The loop below asks for tile rectangles, so the test stops here if the layout reports that
    // it has none.
    ASSERT_TRUE(layout.hasTiles);
    // Tiles are numbered along the row first: index 2 opens the second row, with the left edge of
    // tile 0 and a top of 46 + 295 = 341.
    const f32 expected[4][4] = {
        {10, 46, 395, 331}, {405, 46, 790, 331}, {10, 341, 395, 626}, {405, 341, 790, 626}};
    for (s32 i = 0; i < 4; ++i) {
        const Rect2 tile = dashboard_tile(layout, i);
        EXPECT_TRUE(near_rect(tile, expected[i][0], expected[i][1], expected[i][2], expected[i][3]))
            << "tile " << i;
        EXPECT_FALSE(dashboard_is_small_tile(tile)) << "tile " << i;
    }
}

// The cells are (300 - 2) / 10 = 29.8 by (200 - 2) / 10 = 19.8, which leaves tiles of 27.8 x 17.8.
// Tile 99 is column 9 of row 9, so it starts at 2 + 9 x 29.8 = 270.2 and 38 + 9 x 19.8 = 216.2.
TEST(DashboardLayout, AHundredCamerasOnASmallCanvasShrinkTheGapAndAreAllSmall) {
    const dashboardlayout_t layout = dashboard_layout(300.0f, 236.0f, 100);
    EXPECT_FLOAT_EQ(layout.gap, 2.0f);
    EXPECT_NEAR(layout.cellWidth, 29.8f, 1e-4f);
    EXPECT_NEAR(layout.cellHeight, 19.8f, 1e-4f);
    ASSERT_TRUE(layout.hasTiles);
    EXPECT_TRUE(near_rect(dashboard_tile(layout, 0), 2.0f, 38.0f, 29.8f, 55.8f));
    for (s32 i = 0; i < 100; ++i)
        EXPECT_TRUE(dashboard_is_small_tile(dashboard_tile(layout, i))) << "tile " << i;
    // The last tile ends one gap inside the canvas.
    EXPECT_TRUE(near_rect(dashboard_tile(layout, 99), 270.2f, 216.2f, 298.0f, 234.0f));
}

TEST(DashboardLayout, TheGapShrinksWithTheCanvasWithinOneToTen) {
    struct Case {
        f32 width, height;
        s32 n;
        f32 gap;
    };
    // The first case keeps the full 10 although 0.01 x 600 would give 6, so the proportional rule
    // does not apply to it. In the other three the factor meets the shorter of the canvas width
    // and the height left under the header: for 60 x 90 that is 90 - 36 = 54.
    const Case cases[] = {
        {800, 636, 4, 10.0f},      // roomy
        {300, 236, 100, 2.0f},     // 0.01 x 200
        {2000, 1136, 1000, 10.0f}, // 0.01 x 1100 limited to 10
        {60, 90, 4, 1.0f},         // 0.01 x 54 raised to 1
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(dashboard_layout(c.width, c.height, c.n).gap, c.gap)
            << c.width << " x " << c.height << " with " << c.n;
}

// The enlarged tile keeps one gap from the hovered one: tile 0 ends at 29.8, so it starts at 31.8.
// Beside tile 9 it would reach 298 + 2 + 160 = 460 on a canvas of 300, hence the flip to the left.
// The two axes are decided separately, so tile 99 is both flipped and moved up.
TEST(DashboardLayout, EnlargedTileSitsBesideTheHoveredTileAndFlipsAtTheEdges) {
    const dashboardlayout_t layout = dashboard_layout(300.0f, 236.0f, 100);
    struct Case {
        const char* what;
        s32 tile;
        f32 left, top, right, bottom;
    };
    const Case cases[] = {
        // s = 0.6: (pw, ph) = (180, 120), 4:3 gives (160, 120), right of the tile.
        {"first tile", 0, 31.8f, 38.0f, 191.8f, 158.0f},
        // Tile 9 ends at 298: it would cross the right edge, so it goes left of the tile.
        {"right edge", 9, 270.2f - 2.0f - 160.0f, 38.0f, 270.2f - 2.0f, 158.0f},
        // Tile 90 starts at 216.2: it would cross the bottom, so it ends m above the canvas bottom.
        {"bottom edge", 90, 31.8f, 236.0f - 2.0f - 120.0f, 191.8f, 234.0f},
        {"bottom right", 99, 270.2f - 162.0f, 114.0f, 268.2f, 234.0f},
    };
    for (const Case& c : cases) {
        const Rect2 enlarged = dashboard_enlarged_tile(layout, dashboard_tile(layout, c.tile));
        EXPECT_TRUE(near_rect(enlarged, c.left, c.top, c.right, c.bottom)) << c.what;
    }
}

TEST(DashboardLayout, EnlargedTileOfATallCanvasTakesItsWidth) {
    // 200 x 636: H' = 600, s = 200 / 200 = 1 limited to 0.6, (pw, ph) = (120, 360): 4:3 of the width.
    const dashboardlayout_t layout = dashboard_layout(200.0f, 636.0f, 400);
    // The result is the largest 4:3 box inside (pw, ph). Here the width limits it, 120 x 3 / 4 =
    // 90; in the test above the height did, 120 x 4 / 3 = 160.
    const Rect2 enlarged = dashboard_enlarged_tile(layout, dashboard_tile(layout, 0));
    EXPECT_NEAR(enlarged.width(), 120.0f, 1e-3f);
    EXPECT_NEAR(enlarged.height(), 90.0f, 1e-3f);
}

// A canvas without room under the header, without width or too small for a tile shows the header
// alone: no tile, and no rectangle turned inside out.
TEST(DashboardLayout, ACanvasWithoutRoomForTilesHasNone) {
    struct Case {
        f32 width, height;
        s32 n;
    };
    // A height of 37 leaves 1 under the header, which the smallest gap uses up. Four cameras on
    // 300 x 38 get rows of (2 - 1) / 2 = 0.5, less than the gap that still comes off each. NaN
    // needs its own case because a test such as width <= 0 is false for it.
    const Case cases[] = {{300, 36, 4}, {300, 20, 1}, {300, 0, 1},  {0, 300, 1},   {-5, 300, 1},
                          {300, 37, 1}, {2, 300, 1},  {300, 38, 4}, {NAN, 300, 1}, {300, INFINITY, 1}};
    for (const Case& c : cases) {
        const dashboardlayout_t layout = dashboard_layout(c.width, c.height, c.n);
        EXPECT_FALSE(layout.hasTiles) << c.width << " x " << c.height << " with " << c.n;
        // The header box has to stay valid even where there are no tiles. These checks also catch
        // a NaN size, since NaN >= 0 is false.
        const Rect2 header = dashboard_header_box(layout);
        EXPECT_GE(header.width(), 0.0f) << c.width << " x " << c.height;
        EXPECT_GE(header.height(), 0.0f) << c.width << " x " << c.height;
    }
    // Just enough room: one camera on 40 x 40 (H' = 4, m = 1, a 2 x 2 tile).
    const dashboardlayout_t tiny = dashboard_layout(40.0f, 40.0f, 1);
    ASSERT_TRUE(tiny.hasTiles);
    const Rect2 tile = dashboard_tile(tiny, 0);
    EXPECT_GT(tile.width(), 0.0f);
    EXPECT_GT(tile.height(), 0.0f);
    EXPECT_GE(tile.top(), DASHBOARD_HeaderHeight);
}

// Left, top and right keep one gap from the canvas, but the bottom is the fixed 36 of the band,
// whatever the gap. The space between header and tiles comes from the gap above the first row.
TEST(DashboardLayout, HeaderBoxRunsFromTheGapToTheBand) {
    EXPECT_TRUE(
        near_rect(dashboard_header_box(dashboard_layout(800.0f, 636.0f, 4)), 10.0f, 10.0f, 790.0f, 36.0f));
    EXPECT_TRUE(
        near_rect(dashboard_header_box(dashboard_layout(300.0f, 236.0f, 100)), 2.0f, 2.0f, 298.0f, 36.0f));
}

TEST(DashboardHeader, CountsReadyAndBusyCamerasWithTheRightNoun) {
    struct Case {
        s32 ready, n;
        const char* text;
    };
    // When every camera is ready the "of" part is dropped, which also covers 0 of 0. The noun
    // follows the total and not the ready count, so it is "0 of 1 camera"; a total of zero takes
    // the plural.
    const Case cases[] = {
        {0, 0, "0 cameras ready"},      {0, 1, "0 of 1 camera ready"}, {1, 1, "1 camera ready"},
        {2, 3, "2 of 3 cameras ready"}, {3, 3, "3 cameras ready"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dashboard_header_text(c.ready, c.n).toStdString(), c.text);
    EXPECT_EQ(dashboard_transfer_text(3, 40).toStdString(), "3 transfers (40%)");

    // A camera stays in the ready set while it is busy. One in error does not, although its
    // information box keeps the same lines as a ready camera's.
    const CameraStatus ready[] = {CAMERASTATUS_Ready, CAMERASTATUS_Busy};
    const CameraStatus notReady[] = {CAMERASTATUS_Error, CAMERASTATUS_Lost, CAMERASTATUS_Disconnected,
                                     CAMERASTATUS_Absent};
    for (CameraStatus s : ready)
        EXPECT_TRUE(dashboard_is_ready(s)) << s;
    for (CameraStatus s : notReady)
        EXPECT_FALSE(dashboard_is_ready(s)) << s;
}

TEST_F(DashboardTile, StatusColoursBlinkOnlyForLostAndDisconnectedWithHighlights) {
    struct Case {
        CameraStatus status;
        bool highlight;
        colour_t colour;
    };
    const Case cases[] = {
        {CAMERASTATUS_Ready, true, {0.1f, 0.5f, 0.1f, 1.0f}},
        {CAMERASTATUS_Busy, true, {0.6f, 0.5f, 0.0f, 1.0f}},
        {CAMERASTATUS_Lost, true, {0.6f, 0.1f, 0.1f, 0.25f}},
        {CAMERASTATUS_Disconnected, true, {0.6f, 0.1f, 0.1f, 0.25f}},
        {CAMERASTATUS_Lost, false, {0.6f, 0.1f, 0.1f, 1.0f}},
        {CAMERASTATUS_Error, true, {0.3f, 0.3f, 0.3f, 1.0f}},
        {CAMERASTATUS_Absent, true, {0.3f, 0.3f, 0.3f, 1.0f}},
    };
    for (const Case& c : cases) {
        // The 0.25 is the blink level. It comes back as alpha only for a lost or disconnected
        // camera with highlights on; the other cases must stay at 1.
        const colour_t seen = dashboard_status_colour(c.status, c.highlight, 0.25f);
        EXPECT_FLOAT_EQ(seen.red, c.colour.red) << c.status;
        EXPECT_FLOAT_EQ(seen.green, c.colour.green) << c.status;
        EXPECT_FLOAT_EQ(seen.blue, c.colour.blue) << c.status;
        EXPECT_FLOAT_EQ(seen.alpha, c.colour.alpha) << c.status << " highlight " << c.highlight;
    }
}

// Folds the mismatch flag into the text, so one comparison of string lists checks the wording, the
// flag, the order and the number of lines.
std::vector<std::string> texts(const std::vector<dashboardinfoline_t>& lines) {
    std::vector<std::string> out;
    for (const dashboardinfoline_t& line : lines)
        out.push_back(line.text.toStdString() + (line.mismatch ? " [!]" : ""));
    return out;
}

TEST_F(DashboardTile, InformationLinesFollowTheStatusAndWhatWasDrawn) {
    dashboardtileinfo_t ready;
    ready.status = CAMERASTATUS_Ready;
    ready.statusText = "Ready";
    ready.name = "cam A";
    ready.batch = "7";
    // The batch text is measured against this number: "7" agrees with it, while the "6" of the
    // mismatch case below raises the flag.
    ready.batchNum = 7;
    ready.aperture = "5.6";
    ready.shutterSpeed = "1/125";
    ready.iso = "200";
    ready.pictureDrawn = true;
    ready.photoName = "IMG_0001.jpg";

    struct Case {
        const char* what;
        dashboardtileinfo_t info;
        std::vector<std::string> lines;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"ready with a photo", ready, {"cam A", "Batch 7", "1/125 sec   f/5.6", "ISO 200", "IMG_0001.jpg"}});
    {
        dashboardtileinfo_t c = ready;
        c.aperture.clear();
        c.shutterSpeed.clear();
        c.iso.clear();
        cases.push_back({"empty settings", c, {"cam A", "Batch 7", "- sec   f/-", "ISO -", "IMG_0001.jpg"}});
    }
    {
        dashboardtileinfo_t c = ready;
        c.shutterSpeed.clear();
        cases.push_back(
            {"shutter speed unknown", c, {"cam A", "Batch 7", "- sec   f/5.6", "ISO 200", "IMG_0001.jpg"}});
        // The case just stored has its own copy, so c can start afresh; without this reset the
        // shutter speed would be missing here too.
        c = ready;
        c.aperture.clear();
        cases.push_back(
            {"aperture unknown", c, {"cam A", "Batch 7", "1/125 sec   f/-", "ISO 200", "IMG_0001.jpg"}});
    }
    {
        dashboardtileinfo_t c = ready;
        c.batch = "6";
        cases.push_back(
            {"batch mismatch", c, {"cam A", "Batch 6 [!]", "1/125 sec   f/5.6", "ISO 200", "IMG_0001.jpg"}});
    }
    {
        // The photo line needs both a drawn picture and a photo name. This case and the next take
        // away one each, and both lose the line.
        dashboardtileinfo_t c = ready;
        c.pictureDrawn = false;
        cases.push_back({"nothing drawn", c, {"cam A", "Batch 7", "1/125 sec   f/5.6", "ISO 200"}});
    }
    {
        dashboardtileinfo_t c = ready;
        c.photoName.clear();
        cases.push_back({"no photo", c, {"cam A", "Batch 7", "1/125 sec   f/5.6", "ISO 200"}});
    }
    for (CameraStatus status : {CAMERASTATUS_Busy, CAMERASTATUS_Error}) {
        dashboardtileinfo_t c = ready;
        c.status = status;
        cases.push_back(
            {"busy or error", c, {"cam A", "Batch 7", "1/125 sec   f/5.6", "ISO 200", "IMG_0001.jpg"}});
    }
    // Without a connection the batch and exposure lines go, but the photo name stays because
    // pictureDrawn is still true.
    for (CameraStatus status : {CAMERASTATUS_Lost, CAMERASTATUS_Disconnected, CAMERASTATUS_Absent}) {
        dashboardtileinfo_t c = ready;
        c.status = status;
        c.batch = "3"; // a mismatch shows no triangle without a batch line
        cases.push_back({"not connected", c, {"cam A", "IMG_0001.jpg"}});
    }
    {
        dashboardtileinfo_t c = ready;
        c.name.clear();
        cases.push_back({"no name, no box", c, {}});
    }
    for (const Case& c : cases)
        EXPECT_EQ(texts(dashboard_info_lines(c.info)), c.lines) << c.what;
}

TEST_F(DashboardTile, LiveViewLabelShowsVideoReviewOrLive) {
    struct Case {
        bool video, review;
        s32 reviewTime;
        s64 elapsed;
        const char* text;
        s32 state;
    };
    // Video wins when both flags are set. Otherwise a review shows the time left, reviewTime -
    // elapsed, so 3 - 2 gives "REVIEW 1". Video and live share one text, and only the state, 0 or
    // 2, tells them apart.
    const Case cases[] = {
        {true, true, 3, 2, "LIVEVIEW", 0},
        {false, true, 3, 2, "LIVEVIEW: REVIEW 1", 1},
        {false, true, 3, 0, "LIVEVIEW: REVIEW 3", 1},
        {false, false, 3, 3, "LIVEVIEW", 2},
    };
    for (const Case& c : cases) {
        // -1 is none of the expected states, so a call that leaves the state unwritten fails.
        s32 state = -1;
        EXPECT_EQ(dashboard_liveview_label(c.video, c.review, c.reviewTime, c.elapsed, state).toStdString(),
                  c.text);
        EXPECT_EQ(state, c.state) << c.text;
    }
}

} // namespace
} // namespace qm::test
