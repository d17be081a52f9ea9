// The filmstrip's arithmetic: layout choice, visible count, scroll range, thumbnail places, the
// walk over the visible rows, key targets, stars and where a viewed photo scrolls to.

#include "qm/app/gui/widget/widget_filmstrip_layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qm {
namespace {

void expectRect(const Rect2& r, f32 left, f32 top, f32 right, f32 bottom, const char* what) {
    EXPECT_NEAR(r.left(), left, 0.01f) << what;
    EXPECT_NEAR(r.top(), top, 0.01f) << what;
    EXPECT_NEAR(r.right(), right, 0.01f) << what;
    EXPECT_NEAR(r.bottom(), bottom, 0.01f) << what;
}

TEST(FilmstripLayoutTest, TheLayoutFollowsTheOptionOrThePanelsShape) {
    struct Case {
        LayoutMode option;
        f64 width, height;
        LayoutMode expected;
    };
    const Case cases[] = {
        {LAYOUTMODE_Automatic, 300, 100, LAYOUTMODE_Grid},       // ratio 0.333
        {LAYOUTMODE_Automatic, 400, 100, LAYOUTMODE_Horizontal}, // ratio 0.25 is not above 0.25
        {LAYOUTMODE_Automatic, 100, 140, LAYOUTMODE_Vertical},   // ratio 1.4 exactly is not below 1.4
        {LAYOUTMODE_Automatic, 100, 139, LAYOUTMODE_Grid},
        {LAYOUTMODE_Automatic, 0, 500, LAYOUTMODE_Grid}, // no width: ratio 1
        {LAYOUTMODE_Automatic, 1000, 10, LAYOUTMODE_Horizontal},
        {LayoutMode(4), 100, 140, LAYOUTMODE_Vertical}, // an unknown value resolves as Automatic
        {LAYOUTMODE_Horizontal, 100, 140, LAYOUTMODE_Horizontal},
        {LAYOUTMODE_Vertical, 400, 100, LAYOUTMODE_Vertical},
        {LAYOUTMODE_Grid, 400, 100, LAYOUTMODE_Grid},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filmstrip_resolve_layout(c.option, c.width, c.height), c.expected)
            << "option " << int(c.option) << ", " << c.width << " x " << c.height;
    }
}

TEST(FilmstripLayoutTest, ColumnsBelowOneCountAsOne) {
    EXPECT_EQ(filmstrip_columns(0), 1);
    EXPECT_EQ(filmstrip_columns(-5), 1);
    EXPECT_EQ(filmstrip_columns(1), 1);
    EXPECT_EQ(filmstrip_columns(16), 16);
}

TEST(FilmstripLayoutTest, VisibleCountFitsThePanelAndIsNeverBelowOne) {
    struct Case {
        LayoutMode layout;
        f32 width, height, aspect;
        s32 columns;
        s32 expected;
    };
    const Case cases[] = {
        // Grid: 410 wide, 4 columns: square cells of 400 / 4 - 10 = 90 whatever the aspect; 300 / 90.
        {LAYOUTMODE_Grid, 410, 300, 1.5f, 4, 3},
        {LAYOUTMODE_Grid, 410, 300, 1.0f, 4, 3},
        // Horizontal: a 3:2 thumbnail on a strip 200 high ends 1.5 x 190 = 285 after its start.
        {LAYOUTMODE_Horizontal, 1200, 200, 1.5f, 8, 4},
        {LAYOUTMODE_Horizontal, 1130, 200, 1.5f, 8, 3}, // the fourth would end at 1140
        // Vertical: 600 / min(600, 190 x 1).
        {LAYOUTMODE_Vertical, 200, 600, 1.0f, 8, 3},
        // Squeezed panels: divisors of 0 or below, and counts below 1, are held at 1.
        {LAYOUTMODE_Horizontal, 400, 19, 1.0f, 8, 44},  // min(400, (19 - 10) x 1) = 9
        {LAYOUTMODE_Horizontal, 400, 10, 1.0f, 8, 400}, // divisor 0 held at 1
        {LAYOUTMODE_Horizontal, 400, 0, 3.0f, 8, 400},  // divisor -30 held at 1
        {LAYOUTMODE_Grid, 10, 300, 1.5f, 4, 300},       // cell 0 / 4 - 10 = -10
        {LAYOUTMODE_Grid, 0, 0, 1.0f, 0, 1},
        {LAYOUTMODE_Vertical, 0, 0, 1.0f, 8, 1},
        {LAYOUTMODE_Grid, 1000, 1, 1.0f, 4, 1}, // fits less than one row
        {LAYOUTMODE_Grid, 410, 300, std::numeric_limits<f32>::infinity(), 4, 3},
        {LAYOUTMODE_Horizontal, 1200, 200, std::numeric_limits<f32>::infinity(), 8, 1},
        {LAYOUTMODE_Horizontal, 1200, 200, std::numeric_limits<f32>::quiet_NaN(), 8, 6}, // as aspect 1
        {LAYOUTMODE_Horizontal, 3.0e38f, 5, 1.0f, 8, std::numeric_limits<s32>::max()},
    };
    for (const Case& c : cases) {
        const s32 count = filmstrip_visible_count(c.layout, c.width, c.height, c.aspect, c.columns);
        EXPECT_EQ(count, c.expected) << "layout " << int(c.layout) << ", " << c.width << " x " << c.height
                                     << ", aspect " << c.aspect << ", columns " << c.columns;
        EXPECT_GE(count, 1);
    }
}

// The count is what the drawing shows whole: walking photos of the widest aspect (landscape and
// portrait) over the canvas, exactly the counted thumbnails end inside it.
TEST(FilmstripLayoutTest, VisibleCountIsTheNumberOfWholeThumbnailsDrawn) {
    struct Case {
        LayoutMode layout;
        f32 width, height, aspect;
        s32 columns;
    };
    const Case cases[] = {
        {LAYOUTMODE_Horizontal, 1130, 200, 1.5f, 8}, {LAYOUTMODE_Horizontal, 1200, 200, 1.5f, 8},
        {LAYOUTMODE_Horizontal, 923, 137, 1.333f, 8}, {LAYOUTMODE_Horizontal, 700, 150, 1.0f, 8},
        {LAYOUTMODE_Vertical, 200, 1130, 1.5f, 8},    {LAYOUTMODE_Vertical, 181, 977, 1.777f, 8},
        {LAYOUTMODE_Grid, 1010, 700, 1.5f, 4},        {LAYOUTMODE_Grid, 530, 1000, 1.5f, 3},
    };
    for (const Case& c : cases) {
        for (const bool portrait : {false, true}) {
            const f32 dw = portrait ? 1000.0f : 1000.0f * c.aspect;
            const f32 dh = portrait ? 1000.0f * c.aspect : 1000.0f;
            s64 whole = 0;
            filmstrip_walk(c.layout, c.width, c.height, c.columns, 0, 1000,
                           [&](s64, s32 column, f32 p, Rect2& thumb) {
                               thumb = filmstrip_slot(c.layout, c.width, c.height, c.columns, column, p, dw, dh).thumb;
                               if (thumb.right() <= c.width && thumb.bottom() <= c.height) ++whole;
                               return true;
                           });
            if (c.layout == LAYOUTMODE_Grid) whole /= c.columns;
            const s32 count = filmstrip_visible_count(c.layout, c.width, c.height, c.aspect, c.columns);
            // The widest photo across a strip fills its count exactly; any other photo, and any
            // photo in the grid's square cells, fits at least as many.
            const bool widest = portrait ? c.layout == LAYOUTMODE_Vertical : c.layout == LAYOUTMODE_Horizontal;
            SCOPED_TRACE(testing::Message() << "layout " << int(c.layout) << ", " << c.width << " x "
                                            << c.height << ", aspect " << c.aspect
                                            << (portrait ? ", portrait" : ", landscape"));
            EXPECT_GE(whole, count);
            if (widest) {
                EXPECT_EQ(whole, count);
            }
        }
    }
}

// A grid never lays out cells below the minimum: a narrow canvas shows fewer columns than asked.
TEST(FilmstripLayoutTest, GridColumnsShrinkToKeepTheMinimumCell) {
    struct Case {
        s32 option;
        f32 width;
        s32 expected;
    };
    const Case cases[] = {
        {8, 1290, 8}, // (1290 - 10) / 8 - 10 = 150 per cell
        {8, 1130, 8}, // exactly 130 per cell
        {8, 1129, 7},
        {8, 540, 3}, // 36 x 24 pictures at 8 columns
        {4, 2000, 4}, {0, 2000, 1}, {-3, 500, 1},
        {8, 100, 1}, {8, 0, 1}, {8, -50, 1}, // one column however narrow
    };
    for (const Case& c : cases) {
        const s32 columns = filmstrip_fit_columns(c.option, c.width);
        EXPECT_EQ(columns, c.expected) << c.option << " columns on " << c.width;
        if (c.width >= FILMSTRIP_MinimumCell + 2 * FILMSTRIP_Margin) {
            EXPECT_GE(filmstrip_grid_cell(c.width, columns), FILMSTRIP_MinimumCell) << c.width;
        }
    }
}

TEST(FilmstripLayoutTest, TheScrollRangeCountsGridRowsAndStopsAtZero) {
    struct Case {
        LayoutMode layout;
        s64 photos;
        s32 columns, visible;
        s64 rows;
        s32 maximum;
    };
    const Case cases[] = {
        {LAYOUTMODE_Grid, 25, 4, 3, 7, 4},
        {LAYOUTMODE_Grid, 24, 4, 3, 6, 3},
        {LAYOUTMODE_Grid, 25, 0, 3, 25, 22}, // columns below 1 count as 1
        {LAYOUTMODE_Horizontal, 25, 4, 3, 25, 22},
        {LAYOUTMODE_Vertical, 2, 4, 3, 2, 0},
        {LAYOUTMODE_Grid, 0, 4, 3, 0, 0},
        {LAYOUTMODE_Horizontal, 10, 4, 0, 10, 9}, // a count of 0 never gives a range past the rows
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filmstrip_scroll_rows(c.layout, c.photos, c.columns), c.rows) << c.photos << " photos";
        EXPECT_EQ(filmstrip_scroll_maximum(c.layout, c.photos, c.columns, c.visible), c.maximum)
            << c.photos << " photos";
    }
}

TEST(FilmstripLayoutTest, GridSlotsCentreThePhotoInItsCell) {
    const filmstripslot_t first = filmstrip_slot(LAYOUTMODE_Grid, 410, 300, 4, 0, 0, 3000, 2000);
    expectRect(first.slot, 10, 15, 100, 75, "slot");
    expectRect(first.thumb, 25, 25, 85, 65, "T");
    EXPECT_FLOAT_EQ(filmstrip_grid_cell(410, 4), 90.0f);

    const filmstripslot_t second = filmstrip_slot(LAYOUTMODE_Grid, 410, 300, 4, 1, 0, 3000, 2000);
    EXPECT_NEAR(second.slot.left(), 110.0f, 0.01f);
    const filmstripslot_t nextRow = filmstrip_slot(LAYOUTMODE_Grid, 410, 300, 4, 0, 90, 3000, 2000);
    EXPECT_NEAR(nextRow.slot.top(), 90.0f + 15.0f, 0.01f);

    // A portrait photo stands tall in its cell.
    const filmstripslot_t portrait = filmstrip_slot(LAYOUTMODE_Grid, 410, 300, 4, 0, 0, 2000, 3000);
    expectRect(portrait.slot, 25, 0, 85, 90, "portrait slot");
    EXPECT_GT(portrait.thumb.height(), portrait.thumb.width());
}

TEST(FilmstripLayoutTest, StripSlotsFillTheCanvasAcrossTheStrip) {
    const filmstripslot_t vertical = filmstrip_slot(LAYOUTMODE_Vertical, 200, 600, 8, 0, 0, 3000, 2000);
    expectRect(vertical.slot, 0, 0, 200, 133.33f, "vertical slot");
    expectRect(vertical.thumb, 15, 10, 185, 123.33f, "vertical T");

    // Taller than the canvas: the slot is the canvas height.
    const filmstripslot_t tall = filmstrip_slot(LAYOUTMODE_Vertical, 200, 100, 8, 0, 0, 1000, 2000);
    expectRect(tall.slot, 0, 0, 50, 100, "tall slot");

    const filmstripslot_t horizontal = filmstrip_slot(LAYOUTMODE_Horizontal, 1200, 220, 8, 0, 40, 3000, 2000);
    expectRect(horizontal.slot, 40, 0, 370, 220, "horizontal slot");
    expectRect(horizontal.thumb, 55, 10, 355, 210, "horizontal T");

    // No size: a square, and a slot too small collapses to its centre.
    const filmstripslot_t empty = filmstrip_slot(LAYOUTMODE_Vertical, 200, 600, 8, 0, 0, 0, 0);
    expectRect(empty.slot, 0, 0, 200, 200, "empty slot");
    const filmstripslot_t tiny = filmstrip_slot(LAYOUTMODE_Horizontal, 15, 15, 8, 0, 0, 1, 1);
    EXPECT_FLOAT_EQ(tiny.thumb.width(), 0.0f);
    EXPECT_FLOAT_EQ(tiny.thumb.left(), 7.5f);
}

// The walk with a visitor that places every row as the drawing does (3000 x 2000 photos); rows
// listed in `skip` take no space.
struct WalkResult {
    std::vector<s64> rows;
    std::vector<f32> positions;
    s64 visited = 0;
};
WalkResult walk(LayoutMode layout, f32 cw, f32 ch, s32 columns, s64 first, s64 n,
                std::vector<s64> skip = {}) {
    WalkResult out;
    out.visited =
        filmstrip_walk(layout, cw, ch, columns, first, n, [&](s64 row, s32 column, f32 p, Rect2& thumb) {
            for (s64 s : skip)
                if (s == row) return false;
            out.rows.push_back(row);
            out.positions.push_back(p);
            thumb = filmstrip_slot(layout, cw, ch, columns, column, p, 3000, 2000).thumb;
            return true;
        });
    return out;
}

TEST(FilmstripLayoutTest, TheWalkDrawsUntilTheCanvasIsFull) {
    // Grid 410 x 200, 4 columns: rows at p 0, 90, 180; the third row starts inside the canvas.
    const WalkResult grid = walk(LAYOUTMODE_Grid, 410, 200, 4, 0, 100);
    EXPECT_EQ(grid.rows.size(), 12u);
    EXPECT_FLOAT_EQ(grid.positions[4], 90.0f);
    EXPECT_FLOAT_EQ(grid.positions[8], 180.0f);

    // Vertical 200 x 600: each slot starts at the previous T's bottom.
    const WalkResult vertical = walk(LAYOUTMODE_Vertical, 200, 600, 1, 0, 100);
    ASSERT_GE(vertical.positions.size(), 2u);
    EXPECT_NEAR(vertical.positions[1], 123.33f, 0.01f);
    EXPECT_LT(vertical.positions.back(), 600.0f);

    // From a scroll position, and rows without a photo take no space.
    const WalkResult skipped = walk(LAYOUTMODE_Horizontal, 1200, 220, 8, 5, 100, {6});
    ASSERT_GE(skipped.rows.size(), 2u);
    EXPECT_EQ(skipped.rows[0], 5);
    EXPECT_EQ(skipped.rows[1], 7);
    EXPECT_FLOAT_EQ(skipped.positions[1], skipped.positions[0] + 315.0f);

    // A first row past the end reads nothing; so does an empty model.
    EXPECT_EQ(walk(LAYOUTMODE_Grid, 410, 200, 4, 50, 10).visited, 0);
    EXPECT_EQ(walk(LAYOUTMODE_Grid, 410, 200, 4, 0, 0).visited, 0);
}

TEST(FilmstripLayoutTest, TheWalkStopsWhenNothingAdvances) {
    struct Case {
        LayoutMode layout;
        f32 cw, ch;
        s32 columns;
        s64 maxRows;
    };
    const Case cases[] = {
        {LAYOUTMODE_Grid, 150, 800, 16, 16}, // cell 140 / 16 - 10 < 0: one grid row
        {LAYOUTMODE_Grid, 170, 800, 16, 16}, // cell exactly 0
        {LAYOUTMODE_Grid, 0, 0, 4, 4},          {LAYOUTMODE_Vertical, 0, 0, 1, 1},
        {LAYOUTMODE_Horizontal, 0, 0, 1, 1},    {LAYOUTMODE_Vertical, 0, 800, 1, 1},
        {LAYOUTMODE_Horizontal, 1200, 0, 1, 1},
    };
    for (const Case& c : cases) {
        const WalkResult result = walk(c.layout, c.cw, c.ch, c.columns, 0, 100000);
        EXPECT_LE(result.visited, c.maxRows)
            << "layout " << int(c.layout) << " canvas " << c.cw << " x " << c.ch << " columns " << c.columns;
        EXPECT_GE(result.visited, 1);
    }
}

TEST(FilmstripLayoutTest, KeysLeadToARowWithinTheModel) {
    const s64 current = 7; // a photo id
    struct Case {
        const char* what;
        LayoutMode layout;
        filmstripkeys_t keys;
        s64 currentPhoto;
        s64 currentRow;
        s64 expected;
    };
    filmstripkeys_t none;
    filmstripkeys_t end;
    end.end = true;
    filmstripkeys_t home;
    home.home = true;
    filmstripkeys_t endAndHome = end;
    endAndHome.home = true;
    filmstripkeys_t right;
    right.right = true;
    filmstripkeys_t left;
    left.left = true;
    filmstripkeys_t down;
    down.down = true;
    filmstripkeys_t up;
    up.up = true;
    filmstripkeys_t pageDown;
    pageDown.pageDown = true;
    filmstripkeys_t pageUp;
    pageUp.pageUp = true;
    filmstripkeys_t leftAndRight = left;
    leftAndRight.right = true;
    const Case cases[] = {
        {"End without a current photo", LAYOUTMODE_Grid, end, -1, 10, -1},
        {"End with current 0", LAYOUTMODE_Grid, end, 0, 10, -1},
        {"End", LAYOUTMODE_Grid, end, current, 10, 49},
        {"Home", LAYOUTMODE_Horizontal, home, current, 10, 0},
        {"End beats Home", LAYOUTMODE_Vertical, endAndHome, current, 10, 49},
        {"no key", LAYOUTMODE_Grid, none, current, 10, -1},
        {"Right in Grid", LAYOUTMODE_Grid, right, current, 10, 11},
        {"Left in Grid", LAYOUTMODE_Grid, left, current, 10, 9},
        {"Down in Grid steps a row", LAYOUTMODE_Grid, down, current, 10, 14},
        {"Up in Grid steps a row", LAYOUTMODE_Grid, up, current, 10, 6},
        {"PageDown in Grid steps the visible rows", LAYOUTMODE_Grid, pageDown, current, 10, 22},
        {"PageUp in Grid stops at 0", LAYOUTMODE_Grid, pageUp, current, 10, 0},
        {"Down in a strip", LAYOUTMODE_Vertical, down, current, 10, 11},
        {"Left in a strip", LAYOUTMODE_Horizontal, left, current, 10, 9},
        {"PageDown in a strip", LAYOUTMODE_Horizontal, pageDown, current, 10, 13},
        {"PageDown stops at the last row", LAYOUTMODE_Horizontal, pageDown, current, 48, 49},
        {"Left and Right cancel", LAYOUTMODE_Grid, leftAndRight, current, 10, -1},
        {"current photo not in the model", LAYOUTMODE_Grid, right, current, -1, -1},
    };
    for (const Case& c : cases) {
        bool looked = false;
        const s64 target = filmstrip_key_target(c.layout, 4, 3, c.keys, c.currentPhoto, 50, [&]() {
            looked = true;
            return c.currentRow;
        });
        EXPECT_EQ(target, c.expected) << c.what;
        if (c.keys.end || c.keys.home) {
            EXPECT_FALSE(looked) << c.what << ": End and Home need no search";
        }
    }
    // No rows: nothing, End included.
    EXPECT_EQ(filmstrip_key_target(LAYOUTMODE_Grid, 4, 3, end, current, 0, []() { return s64(-1); }), -1);
    // A page of the largest visible count does not overflow.
    EXPECT_EQ(filmstrip_key_target(LAYOUTMODE_Grid, 16, std::numeric_limits<s32>::max(), pageDown, current,
                                   50, []() { return s64(3); }),
              49);
    EXPECT_EQ(
        filmstrip_key_target(LAYOUTMODE_Vertical, 16, 0, pageDown, current, 50, []() { return s64(3); }), 4);
}

TEST(FilmstripLayoutTest, StarsShowTheRatingOrTheHoverAndAClickOnTheRatingClearsIt) {
    struct Case {
        s32 rating, hovered, filled;
    };
    const Case shown[] = {{3, -1, 3}, {7, -1, 5}, {-2, -1, 0}, {3, 1, 2}, {0, 4, 5}, {7, 0, 1}};
    for (const Case& c : shown)
        EXPECT_EQ(filmstrip_filled_stars(c.rating, c.hovered), c.filled)
            << "rating " << c.rating << " hover " << c.hovered;

    struct Click {
        s32 rating, star, result;
    };
    const Click clicks[] = {{3, 2, 0}, {3, 4, 5}, {3, 0, 1}, {7, 4, 0}, {0, 0, 1}, {5, 4, 0}};
    for (const Click& c : clicks)
        EXPECT_EQ(filmstrip_star_rating(c.rating, c.star), c.result)
            << "rating " << c.rating << " star " << c.star;
}

TEST(FilmstripLayoutTest, AViewedPhotoScrollsToItsGridRowOnlyWithTheGridOption) {
    struct Case {
        LayoutMode option;
        s32 columns, row, vertical, horizontal;
    };
    const Case cases[] = {
        {LAYOUTMODE_Grid, 4, 10, 2, 8},         {LAYOUTMODE_Grid, 0, 10, 10, 10},
        {LAYOUTMODE_Horizontal, 4, 10, 10, 10}, {LAYOUTMODE_Vertical, 4, 10, 10, 10},
        {LAYOUTMODE_Automatic, 4, 10, 10, 10}, // Automatic is not resolved
    };
    for (const Case& c : cases) {
        const filmstripscroll_t scroll = filmstrip_view_scroll(c.option, c.columns, c.row);
        EXPECT_EQ(scroll.vertical, c.vertical) << "option " << int(c.option);
        EXPECT_EQ(scroll.horizontal, c.horizontal) << "option " << int(c.option);
    }
}

} // namespace
} // namespace qm
