// The filmstrip's layout arithmetic.

#include "qm/app/gui/widget/widget_filmstrip_layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm {

namespace {

// A float count truncated toward zero, at least 1 and at most the largest s32.
s32 whole_count(f32 value) {
    // Converting an out-of-range or NaN float to an integer is undefined, so those values are
    // caught before the cast. Positive infinity also gives 1, not the largest count.
    if (!std::isfinite(value) || value < 1.0f) return 1;
    // The limit rounds up to 2147483648 as a float, so >= catches every value the cast could not
    // hold.
    if (value >= f32(std::numeric_limits<s32>::max())) return std::numeric_limits<s32>::max();
    return s32(value);
}

// A divisor held at 1 or more (a NaN divisor counts as 1).
f32 divisor(f32 value) {
    return value >= 1.0f ? value : 1.0f;
}

// Needs at least one row: with numRows 0 the result would be -1. filmstrip_key_target returns
// before that can happen.
s64 clamp_row(s64 row, s64 numRows) {
    return std::min(std::max<s64>(row, 0), numRows - 1);
}

} // namespace

LayoutMode filmstrip_resolve_layout(LayoutMode option, f64 width, f64 height) {
    if (option == LAYOUTMODE_Horizontal || option == LAYOUTMODE_Vertical || option == LAYOUTMODE_Grid)
        return option;
    // A canvas without width counts as square and so resolves to the grid.
    const f64 ratio = width > 0.0 ? height / width : 1.0;
    // Both bounds are exclusive. 800 × 600 gives 0.75 and a grid, 1000 × 200 gives 0.2 and a
    // horizontal strip, 300 × 900 gives 3 and a vertical one.
    if (ratio > 0.25 && ratio < 1.4) return LAYOUTMODE_Grid;
    return height > width ? LAYOUTMODE_Vertical : LAYOUTMODE_Horizontal;
}

// Callers divide by this result, so it must never be zero.
s32 filmstrip_columns(s32 gridColumns) {
    return std::max(gridColumns, 1);
}

s32 filmstrip_fit_columns(s32 gridColumns, f32 canvasWidth) {
    // Each column takes a cell and one margin, and one more margin stands at the edge. This is
    // filmstrip_grid_cell solved for the column count at the minimum cell size.
    const f32 fit = (canvasWidth - FILMSTRIP_Margin) / (FILMSTRIP_MinimumCell + FILMSTRIP_Margin);
    return std::min(filmstrip_columns(gridColumns), whole_count(fit));
}

s32 filmstrip_visible_count(LayoutMode layout, f32 width, f32 height, f32 maxAspectRatio, s32 columns) {
    // A strip thumbnail of aspect a on a strip s across ends a × (s - margin) after its start (the
    // slot's inset is scaled with the photo), so the widest photo sets the step.
    const f32 a = maxAspectRatio >= 1.0f ? maxAspectRatio : 1.0f;
    switch (layout) {
    case LAYOUTMODE_Grid:
        // Grid cells are square, so the cell width is also the step from one row to the next. A
        // height of 650 with cells of 200 counts 3 rows; the partly visible fourth is left out.
        return whole_count(height / divisor(filmstrip_grid_cell(width, columns)));
    case LAYOUTMODE_Vertical:
        // filmstrip_slot never makes a slot longer than the canvas, so the step is capped at the
        // canvas height too.
        return whole_count(height / divisor(std::min(height, (width - FILMSTRIP_Margin) * a)));
    case LAYOUTMODE_Horizontal:
    default:
        return whole_count(width / divisor(std::min(width, (height - FILMSTRIP_Margin) * a)));
    }
}

s64 filmstrip_scroll_rows(LayoutMode layout, s64 numPhotos, s32 columns) {
    const s64 n = std::max<s64>(numPhotos, 0);
    if (layout != LAYOUTMODE_Grid) return n;
    const s64 c = filmstrip_columns(columns);
    // Rounds up so that a part-filled last row counts: 10 photos in 4 columns give 13 / 4 = 3
    // rows.
    return (n + c - 1) / c;
}

s32 filmstrip_scroll_maximum(LayoutMode layout, s64 numPhotos, s32 columns, s32 visibleCount) {
    const s64 rows = filmstrip_scroll_rows(layout, numPhotos, columns);
    // Scrolling stops when the last page is full: 3 rows with 2 visible give a maximum of 1. A
    // negative result, where everything fits, becomes 0 below.
    const s64 maximum = rows - std::max(visibleCount, 1);
    return s32(std::min<s64>(std::max<s64>(maximum, 0), std::numeric_limits<s32>::max()));
}

f32 filmstrip_grid_cell(f32 canvasWidth, s32 columns) {
    // Can be zero or negative on a very narrow canvas. filmstrip_visible_count holds the divisor
    // at 1 for that, and filmstrip_walk stops when the position fails to grow.
    return (canvasWidth - FILMSTRIP_Margin) / f32(filmstrip_columns(columns)) - FILMSTRIP_Margin;
}

filmstripslot_t filmstrip_slot(LayoutMode layout, f32 cw, f32 ch, s32 columns, s32 column, f32 p, f32 dw,
                               f32 dh) {
    filmstripslot_t out;
    // Written as negated comparisons so that a NaN size also counts as empty. The strips then use
    // a square and avoid dividing by zero.
    const bool empty = !(dw > 0.0f) || !(dh > 0.0f);
    if (layout == LAYOUTMODE_Grid) {
        const f32 stride = (cw - FILMSTRIP_Margin) / f32(filmstrip_columns(columns));
        const f32 k = stride - FILMSTRIP_Margin;
        const f32 m = std::max(dw, dh);
        // The longer side fills the cell and the shorter one is centred. For 3000 × 2000 in a cell
        // of 150, f is 0.05, the slot is 150 × 100 and starts 25 below p.
        const f32 f = m > 0.0f ? k / m : 1.0f;
        const f32 left = FILMSTRIP_Margin + f32(column) * stride + (k - f * dw) / 2.0f;
        const f32 top = p + (k - f * dh) / 2.0f;
        out.slot = Rect2::fromEdges(left, top, left + f * dw, top + f * dh);
    } else if (layout == LAYOUTMODE_Vertical) {
        const f32 a = empty ? 1.0f : dh / dw;
        f32 w = cw;
        f32 h = cw * a;
        // A photo longer than the canvas shrinks in both directions to keep its shape: cw 100, ch
        // 150 and a 2 give 75 × 150 instead of 100 × 200.
        if (ch < cw * a) {
            w = ch / a;
            h = ch;
        }
        out.slot = Rect2::fromEdges(0.0f, p, w, p + h);
    } else {
        const f32 a = empty ? 1.0f : dw / dh;
        f32 w = ch * a;
        f32 h = ch;
        if (cw < ch * a) {
            w = cw;
            h = cw / a;
        }
        out.slot = Rect2::fromEdges(p, 0.0f, p + w, h);
    }
    const Rect2 inner = out.slot.expanded(-FILMSTRIP_Margin, -FILMSTRIP_Margin);
    out.thumb = Rect2::fromSize(dw, dh).fittedInto(inner);
    return out;
}

s64 filmstrip_walk(LayoutMode layout, f32 cw, f32 ch, s32 columns, s64 first, s64 numRows,
                   const filmstripvisitor_t& visit) {
    const s32 c_count = filmstrip_columns(columns);
    const f32 k = filmstrip_grid_cell(cw, columns);
    // The loop ends on equality, so a start past the last row would run on without end. With first
    // at 12 and only 5 rows left after filtering, end becomes 12 and nothing is visited.
    const s64 end = std::max(numRows, first);
    f32 p = 0.0f;
    s32 c = 0;
    s64 visited = 0;
    for (s64 row = std::max<s64>(first, 0); row != end; ++row) {
        Rect2 thumb;
        ++visited;
        // A refused row takes no room: column and position stay, and the next row is offered the
        // same place. It still counts as visited.
        if (!visit(row, c, p, thumb)) continue;
        if (layout == LAYOUTMODE_Grid) {
            if (++c < c_count) continue;
            c = 0;
            const f32 next = p + k;
            // The negated test also stops on NaN or a cell size that is not positive, which would
            // otherwise walk through every remaining row.
            if (!(next > p) || next >= ch) break;
            p = next;
        } else {
            // A strip advances by the rectangle the visitor filled in, so a visitor that returns
            // true must have set thumb.
            const f32 next = layout == LAYOUTMODE_Vertical ? thumb.bottom() : thumb.right();
            const f32 limit = layout == LAYOUTMODE_Vertical ? ch : cw;
            if (!(next > p) || next >= limit) break;
            p = next;
        }
    }
    return visited;
}

s64 filmstrip_key_target(LayoutMode layout, s32 columns, s32 visibleCount, const filmstripkeys_t& keys,
                         s64 currentPhoto, s64 numRows, const std::function<s64()>& findCurrentRow) {
    if (currentPhoto <= 0 || numRows <= 0) return -1;
    // End goes before Home, and both go before the steps. Neither needs the current photo's row,
    // so they work even when the filter hides it.
    if (keys.end) return numRows - 1;
    if (keys.home) return 0;
    const s64 c = filmstrip_columns(columns);
    const s64 page = std::max(visibleCount, 1);
    s64 d = 0;
    if (layout == LAYOUTMODE_Grid) {
        // Opposite keys cancel out. With 4 columns and 3 visible rows, Down moves 4 photos and
        // Page Down 12.
        d = s64(keys.right) - s64(keys.left) + c * (s64(keys.down) - s64(keys.up)) +
            c * page * (s64(keys.pageDown) - s64(keys.pageUp));
    } else {
        // In a strip Up and Left mean the same step, so pressing both together still moves by one.
        if (keys.up || keys.left) d -= 1;
        if (keys.down || keys.right) d += 1;
        if (keys.pageUp) d -= page;
        if (keys.pageDown) d += page;
    }
    // The row lookup is put off until a key really asks for a step, as the render pass calls this
    // every frame.
    if (d == 0) return -1;
    const s64 current = findCurrentRow ? findCurrentRow() : -1;
    if (current < 0) return -1;
    return clamp_row(current + d, numRows);
}

s32 filmstrip_filled_stars(s32 rating, s32 hoveredStar) {
    // Stars are numbered from 0, so hovering star 2 previews three filled stars whatever the
    // rating is.
    if (hoveredStar >= 0 && hoveredStar < 5) return hoveredStar + 1;
    return std::min(std::max(rating, 0), 5);
}

s32 filmstrip_star_rating(s32 rating, s32 star) {
    const s32 stars = star + 1;
    // Clicking the star that equals the rating clears it: rating 3 and star 2 give 0, star 4 gives
    // 5. A rating above 5 is drawn as five stars, so the fifth star clears it as well.
    return stars == std::min(rating, 5) ? 0 : stars;
}

filmstripscroll_t filmstrip_view_scroll(LayoutMode option, s32 columns, s32 row) {
    filmstripscroll_t out;
    if (option == LAYOUTMODE_Grid) {
        const s32 c = filmstrip_columns(columns);
        // In the grid the vertical bar counts rows of cells and the horizontal value counts
        // photos, taken back to the start of the row. Row 11 in 4 columns gives 2 and 8.
        out.vertical = row / c;
        out.horizontal = c * (row / c);
    } else {
        out.vertical = row;
        out.horizontal = row;
    }
    return out;
}

} // namespace qm
