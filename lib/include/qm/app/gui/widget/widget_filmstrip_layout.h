#pragma once
// The filmstrip's arithmetic: which layout a panel of a given size uses, how many thumbnails fit,
// the scroll range, where each thumbnail goes, which photo the navigation keys lead to, how the
// rating stars read and where a viewed photo scrolls to. The panel and its drawing share these, so
// the scroll bars and the frame always agree. Pure functions: any thread, no state, no log lines.
// - Every count and divisor is held at 1 or more, so a panel squeezed to a few pixels (or 0) still
//   scrolls by whole thumbnails and never divides by zero.
// - The walk over the visible rows ends as soon as a thumbnail or a finished grid row stops moving
//   the position forward, so a canvas too small to show anything never reads the whole catalogue.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/image/geometry.h"

#include <functional>

namespace qm {

// Grid margin, column gap and the inset of every thumbnail slot.
constexpr f32 FILMSTRIP_Margin = 10.0f;
// The smallest grid cell the panel lays out: a narrower panel shows fewer columns, so a 3:2 picture
// stays at least 100 pixels wide.
constexpr f32 FILMSTRIP_MinimumCell = 130.0f;

// Horizontal, Vertical or Grid for the layout option and the panel's own width and height:
// Horizontal, Vertical and Grid stand; Automatic and any other value give Grid while
// 0.25 < height / width < 1.4 (the ratio 1 for a width of 0 or less), else Vertical for a panel
// taller than wide and Horizontal otherwise. The ratio is taken in double precision.
LayoutMode filmstrip_resolve_layout(LayoutMode option, f64 width, f64 height);

// The grid's column count: the option with values below 1 taken as 1.
s32 filmstrip_columns(s32 gridColumns);
// The columns a grid on a canvas `canvasWidth` wide shows: the option (below 1 taken as 1), fewer
// when its cells would be smaller than the minimum cell, and at least 1.
s32 filmstrip_fit_columns(s32 gridColumns, f32 canvasWidth);

// How many whole thumbnails (Grid: rows) fit a canvas of width × height whose widest photo has the
// long-to-short side ratio `maxAspectRatio`; the layout is a resolved one. It counts only what the
// drawing shows whole, so the last photo scrolled to lies inside the canvas. At least 1; a count
// that would not be finite is 1 and a huge one stops at the largest s32.
s32 filmstrip_visible_count(LayoutMode layout, f32 width, f32 height, f32 maxAspectRatio, s32 columns);

// The number of scroll positions: photo rows in Horizontal and Vertical, grid rows in Grid.
s64 filmstrip_scroll_rows(LayoutMode layout, s64 numPhotos, s32 columns);
// The scroll bars' maximum: the scroll rows minus the visible count, at least 0 (clamped to s32).
s32 filmstrip_scroll_maximum(LayoutMode layout, s64 numPhotos, s32 columns, s32 visibleCount);

// The side of one grid cell on a canvas `canvasWidth` wide: the stride minus the gap.
f32 filmstrip_grid_cell(f32 canvasWidth, s32 columns);

// One thumbnail's place: the slot it may fill and T, the photo's rectangle inside it.
struct filmstripslot_t {
    Rect2 slot;
    Rect2 thumb;
};
// The slot and T of a displayed size dw × dh at walk position p (and grid column `column`) on a
// canvas cw × ch. The slot shrinks by the inset on every side (collapsing to its centre when too
// small) and T is the largest rectangle of the photo's aspect centred in it.
filmstripslot_t filmstrip_slot(LayoutMode layout, f32 cw, f32 ch, s32 columns, s32 column, f32 p, f32 dw,
                               f32 dh);

// Visits the rows from `first` up to `numRows` in drawing order. The visitor gets the row, its grid
// column and the walk position, and answers false for a row it skips (no space taken) or true with
// the thumbnail rectangle T it drew. The walk advances by the grid cell after every full grid row,
// else to T's bottom (Vertical) or right edge (Horizontal), and stops when the canvas is full or an
// advance does not move the position forward. The number of rows visited.
using filmstripvisitor_t = std::function<bool(s64 row, s32 column, f32 position, Rect2& thumb)>;
s64 filmstrip_walk(LayoutMode layout, f32 cw, f32 ch, s32 columns, s64 first, s64 numRows,
                   const filmstripvisitor_t& visit);

// The navigation keys pressed in one frame.
struct filmstripkeys_t {
    bool left = false;
    bool right = false;
    bool up = false;
    bool down = false;
    bool pageUp = false;
    bool pageDown = false;
    bool home = false;
    bool end = false;
};
// The row the keys lead to from the current photo, or -1 for none. Nothing happens without a
// current photo (currentPhoto below 1) or without rows. End goes to the last row and wins over
// Home, which goes to row 0; otherwise the keys' step (Grid: 1 per column, a row per Up or Down, a
// page of visible rows per PageUp or PageDown; else 1 per key and the visible count per page) moves
// from the current photo's row, which `findCurrentRow` gives (-1: not in the model, no target);
// the result stays within 0 .. numRows - 1. A step of 0 asks nothing.
s64 filmstrip_key_target(LayoutMode layout, s32 columns, s32 visibleCount, const filmstripkeys_t& keys,
                         s64 currentPhoto, s64 numRows, const std::function<s64()>& findCurrentRow);

// The stars a photo shows filled: hovered star index + 1 while one is hovered (hoveredStar 0..4),
// else the rating limited to 0..5.
s32 filmstrip_filled_stars(s32 rating, s32 hoveredStar);
// The rating a click on star `star` (0..4) gives: star + 1, or 0 when that is the photo's rating
// limited to 5 (a second click on the same star clears it).
s32 filmstrip_star_rating(s32 rating, s32 star);

// Where the scroll bars go for a viewed photo at `row`: with the Grid option (the option itself,
// Automatic is not resolved) the vertical value is its grid row and the horizontal one the row's
// first photo; every other option puts both at the row.
struct filmstripscroll_t {
    s32 vertical = 0;
    s32 horizontal = 0;
};
filmstripscroll_t filmstrip_view_scroll(LayoutMode option, s32 columns, s32 row);

} // namespace qm
