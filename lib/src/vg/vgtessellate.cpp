// Flattening the current path into polylines, the joins between their segments, and the expansion
// of the polylines into fills (a fan plus an anti-aliased fringe) and strokes (a strip), handed to
// the back end by nvgFill and nvgStroke.

#include "vginternal.h"

#include <cmath>

namespace qm {

namespace {

// Both drawing calls run the same stages over ctx->cache: flatten_paths turns commands into
// points, calculate_joins adds corner vectors and flags to them, and expand_fill or expand_stroke
// writes vertices and points each path's lists at them. nvgFill first tries pixel_rect_corners,
// which skips those stages. Points survive from one draw to the next until the cache is cleared,
// so a stroke after a fill reuses its polylines. Vertices do not: each expansion starts again at
// the front of the shared scratch array, so a path's lists hold until the next expansion.
constexpr s32 INITIAL_POINTS = 128;
constexpr s32 INITIAL_PATHS = 16;
constexpr s32 INITIAL_VERTS = 256;
// Subdivision of a Bézier curve stops below this depth.
constexpr s32 MAX_BEZIER_LEVEL = 10;
// Fills join their corners with miters up to this limit, whatever the state's miter limit.
constexpr f32 FILL_MITER_LIMIT = 2.4f;
// Applied after the transform's scale, so it limits the width as drawn and not the width the
// caller set.
constexpr f32 MAX_STROKE_WIDTH = 200.0f;
// The commands nvgRect records: a move and three lines of three floats each, and a close.
constexpr s32 RECT_COMMANDS = 4 * 3 + 1;

// A NaN fails both comparisons and comes back unchanged.
f32 clampf(f32 v, f32 lo, f32 hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

// Compares squared distances, which avoids a square root. The test is strict, so with a tolerance
// of 0 even identical points count as different.
bool points_equal(f32 x1, f32 y1, f32 x2, f32 y2, f32 tol) {
    const f32 dx = x2 - x1, dy = y2 - y1;
    return dx * dx + dy * dy < tol * tol;
}

// Normalises (x, y) in place when it is longer than 1e-6; returns the length.
f32 normalize(f32* x, f32* y) {
    const f32 d = std::sqrt((*x) * (*x) + (*y) * (*y));
    // Guards the division: coincident points give a zero vector, which stays zero instead of
    // turning into NaN.
    if (d > 1e-6f) {
        const f32 id = 1.0f / d;
        *x *= id;
        *y *= id;
    }
    return d;
}

// The pointer leads into an array that add_path may move when it grows, so fetch it again after
// adding a path.
NVGpath* last_path(NVGcontext* ctx) {
    NVGpathCache* cache = ctx->cache;
    return cache->npaths > 0 ? &cache->paths[cache->npaths - 1] : nullptr;
}

NVGpoint* last_point(NVGcontext* ctx) {
    NVGpathCache* cache = ctx->cache;
    return cache->npoints > 0 ? &cache->points[cache->npoints - 1] : nullptr;
}

void add_path(NVGcontext* ctx) {
    NVGpathCache* cache = ctx->cache;
    if (cache->npaths + 1 > cache->cpaths) {
        // Grows by half the old capacity plus one: with 16 paths in 16 slots the new capacity is
        // 17 + 8 = 25.
        const s32 capacity = cache->npaths + 1 + cache->cpaths / 2;
        if (!nvg_realloc(cache->paths, cache->npaths, capacity)) return;
        cache->cpaths = capacity;
    }
    NVGpath* path = &cache->paths[cache->npaths];
    std::memset(path, 0, sizeof(*path));
    // An index and not a pointer, because the point array can move while it grows. A path's points
    // are the run from here on, so points can be appended to the last path only.
    path->first = cache->npoints;
    path->winding = NVG_SOLID;
    cache->npaths++;
}

void add_point(NVGcontext* ctx, f32 x, f32 y, u8 flags) {
    // Drawing commands that come before any move have no path to go to and are dropped.
    NVGpath* path = last_path(ctx);
    if (!path) return;
    NVGpathCache* cache = ctx->cache;
    // The count test makes sure the last point belongs to this path: a new path may start exactly
    // where the previous one ended and still get its own first point. Within a path a near
    // duplicate is merged, since a zero-length segment has no direction. The earlier coordinates
    // stay and the flags are combined, so a corner landing on a smooth point makes it a corner.
    if (path->count > 0 && cache->npoints > 0) {
        NVGpoint* pt = last_point(ctx);
        if (points_equal(pt->x, pt->y, x, y, ctx->distTol)) {
            pt->flags |= flags;
            return;
        }
    }
    if (cache->npoints + 1 > cache->cpoints) {
        const s32 capacity = cache->npoints + 1 + cache->cpoints / 2;
        if (!nvg_realloc(cache->points, cache->npoints, capacity)) return;
        cache->cpoints = capacity;
    }
    NVGpoint* pt = &cache->points[cache->npoints];
    std::memset(pt, 0, sizeof(*pt));
    pt->x = x;
    pt->y = y;
    pt->flags = flags;
    cache->npoints++;
    path->count++;
}

// Sets a flag and adds no point: the closing segment comes from wrapping round to the first point
// in later stages.
void close_path(NVGcontext* ctx) {
    if (NVGpath* path = last_path(ctx)) path->closed = 1;
}

// Takes effect in the second pass of flatten_paths, which may reverse the points to suit. A later
// winding command for the same path replaces an earlier one.
void set_path_winding(NVGcontext* ctx, s32 winding) {
    if (NVGpath* path = last_path(ctx)) path->winding = winding;
}

// Splits the curve in halves until a piece is flat enough, then adds that piece's end point. The
// start point is not added, so the caller must have it in the cache already. Coordinates are
// passed by value, so growth of the point array during the recursion does no harm.
void tesselate_bezier(NVGcontext* ctx, f32 x1, f32 y1, f32 x2, f32 y2, f32 x3, f32 y3, f32 x4, f32 y4,
                      s32 level, u8 flags) {
    if (level > MAX_BEZIER_LEVEL) return;
    // A curve whose four points are one point (the square corner of a rounded rectangle) is that
    // point: halving it would never make it flatter, only recurse to the depth limit.
    const f32 tol = ctx->distTol;
    if (std::fabs(x2 - x1) <= tol && std::fabs(y2 - y1) <= tol && std::fabs(x3 - x1) <= tol &&
        std::fabs(y3 - y1) <= tol && std::fabs(x4 - x1) <= tol && std::fabs(y4 - y1) <= tol) {
        add_point(ctx, x4, y4, flags);
        return;
    }
    const f32 dx = x4 - x1, dy = y4 - y1;
    // Each cross product is a control point's distance from the chord times the chord's length.
    const f32 d2 = std::fabs((x2 - x4) * dy - (y2 - y4) * dx);
    const f32 d3 = std::fabs((x3 - x4) * dy - (y3 - y4) * dx);
    // Squaring both sides and scaling by the squared chord length avoids a root and a division.
    // With a chord of length 10 and both control points 1 off it, d2 and d3 are 10, so 400 is
    // compared with tessTol * 100, that is, 4 with tessTol. The strict test matters when the curve
    // ends where it began: both sides are 0, and the loop is split instead of being taken for
    // flat.
    if ((d2 + d3) * (d2 + d3) < ctx->tessTol * (dx * dx + dy * dy)) {
        add_point(ctx, x4, y4, flags);
        return;
    }
    const f32 x12 = (x1 + x2) * 0.5f, y12 = (y1 + y2) * 0.5f;
    const f32 x23 = (x2 + x3) * 0.5f, y23 = (y2 + y3) * 0.5f;
    const f32 x34 = (x3 + x4) * 0.5f, y34 = (y3 + y4) * 0.5f;
    const f32 x123 = (x12 + x23) * 0.5f, y123 = (y12 + y23) * 0.5f;
    const f32 x234 = (x23 + x34) * 0.5f, y234 = (y23 + y34) * 0.5f;
    const f32 x1234 = (x123 + x234) * 0.5f, y1234 = (y123 + y234) * 0.5f;
    // The first half goes first because points are appended in drawing order. It gets no flags,
    // since the split point lies inside a smooth curve; the caller's flags reach the curve's end
    // through the second half.
    tesselate_bezier(ctx, x1, y1, x12, y12, x123, y123, x1234, y1234, level + 1, 0);
    tesselate_bezier(ctx, x1234, y1234, x234, y234, x34, y34, x4, y4, level + 1, flags);
}

// Signed area from a fan of triangles around the first point; fewer than three points give 0. The
// order (0,0), (0,10), (10,10), (10,0) adds 100 twice and gives +100, and the opposite order gives
// -100.
f32 poly_area(const NVGpoint* pts, s32 npts) {
    f32 area = 0;
    for (s32 i = 2; i < npts; i++) {
        const NVGpoint* a = &pts[0];
        const NVGpoint* b = &pts[i - 1];
        const NVGpoint* c = &pts[i];
        area += (c->x - a->x) * (b->y - a->y) - (b->x - a->x) * (c->y - a->y);
    }
    return area * 0.5f;
}

// Must run before dx, dy and len are filled in, because those describe the segment to the next
// point and reversing changes which point is next.
void poly_reverse(NVGpoint* pts, s32 npts) {
    for (s32 i = 0, j = npts - 1; i < j; i++, j--) {
        const NVGpoint tmp = pts[i];
        pts[i] = pts[j];
        pts[j] = tmp;
    }
}

// Turns the command buffer into paths of points, once per path (nvgBeginPath clears the cache).
void flatten_paths(NVGcontext* ctx) {
    NVGpathCache* cache = ctx->cache;
    if (cache->npaths > 0) return;

    // The cache's count is set when nvgFill has drawn a rectangle without flattening. Using it
    // here makes a later stroke see the commands that fill saw, even if more have been recorded
    // since.
    const s32 ncommands = cache->ncommands > 0 ? cache->ncommands : ctx->ncommands;
    for (s32 i = 0; i < ncommands;) {
        const f32* cmd = &ctx->commands[i];
        // Command codes are stored as floats among their arguments. Each case must advance by its
        // full record length, or the next argument would be read as a code.
        switch (s32(cmd[0])) {
        case NVG_MOVETO:
            add_path(ctx);
            add_point(ctx, cmd[1], cmd[2], NVG_PT_CORNER);
            i += 3;
            break;
        case NVG_LINETO:
            add_point(ctx, cmd[1], cmd[2], NVG_PT_CORNER);
            i += 3;
            break;
        case NVG_BEZIERTO: {
            const NVGpath* path = last_path(ctx);
            const NVGpoint* last = last_point(ctx);
            // The count test keeps a curve from starting at the previous path's last point when
            // its own path has none.
            if (path && path->count > 0 && last) {
                tesselate_bezier(ctx, last->x, last->y, cmd[1], cmd[2], cmd[3], cmd[4], cmd[5], cmd[6], 0,
                                 NVG_PT_CORNER);
            }
            i += 7;
            break;
        }
        case NVG_CLOSE:
            close_path(ctx);
            i += 1;
            break;
        case NVG_WINDING:
            set_path_winding(ctx, s32(cmd[1]));
            i += 2;
            break;
        default:
            QM_ASSERT_FAIL("!\"unknown path command\"");
            // The length of an unknown record is not known, so there is no next command to find
            // and the walk ends.
            i = ncommands;
            break;
        }
    }

    // Inverted limits, so that the first point replaces them. Without any points they stay
    // inverted.
    cache->bounds[0] = cache->bounds[1] = 1e6f;
    cache->bounds[2] = cache->bounds[3] = -1e6f;

    for (s32 j = 0; j < cache->npaths; j++) {
        NVGpath* path = &cache->paths[j];
        NVGpoint* pts = &cache->points[path->first];

        // A last point on the first one closes the path.
        if (path->count > 0) {
            const NVGpoint* p0 = &pts[path->count - 1];
            const NVGpoint* p1 = &pts[0];
            // The dropped point stays in the array, so the first index of later paths remains
            // right. In a path of one point both pointers name that point, so with a positive
            // tolerance the path ends up empty.
            if (points_equal(p0->x, p0->y, p1->x, p1->y, ctx->distTol)) {
                path->count--;
                path->closed = 1;
            }
        }

        // Solid paths run one way round, holes the other.
        if (path->count > 2) {
            const f32 area = poly_area(pts, path->count);
            if (path->winding == NVG_SOLID && area < 0.0f) poly_reverse(pts, path->count);
            if (path->winding == NVG_HOLE && area > 0.0f) poly_reverse(pts, path->count);
        }

        for (s32 i = 0; i < path->count; i++) {
            NVGpoint* p0 = &pts[i];
            // The last point gets a segment back to the first even in an open path. expand_stroke
            // leaves that segment out when the path is not closed.
            const NVGpoint* p1 = &pts[(i + 1) % path->count];
            p0->dx = p1->x - p0->x;
            p0->dy = p1->y - p0->y;
            p0->len = normalize(&p0->dx, &p0->dy);
            cache->bounds[0] = std::fmin(cache->bounds[0], p0->x);
            cache->bounds[1] = std::fmin(cache->bounds[1], p0->y);
            cache->bounds[2] = std::fmax(cache->bounds[2], p0->x);
            cache->bounds[3] = std::fmax(cache->bounds[3], p0->y);
        }
    }
}

// Extrusion vectors and corner flags of every point for a half width w.
void calculate_joins(NVGcontext* ctx, f32 w, s32 lineJoin, f32 miterLimit) {
    NVGpathCache* cache = ctx->cache;
    // A fill without a fringe passes w as 0; iw is then 0 too, and the segment limit below falls
    // back to 1.01.
    const f32 iw = w > 0.0f ? 1.0f / w : 0.0f;

    for (s32 i = 0; i < cache->npaths; i++) {
        NVGpath* path = &cache->paths[i];
        NVGpoint* pts = &cache->points[path->first];
        s32 nleft = 0;
        // Points may be reused by a second draw with another width, so the count has to start
        // afresh on each call.
        path->nbevel = 0;
        if (path->count == 0) {
            path->convex = 0;
            continue;
        }
        const NVGpoint* p0 = &pts[path->count - 1];
        for (s32 j = 0; j < path->count; j++) {
            NVGpoint* p1 = &pts[j];
            // The average of the two segments' left normals.
            p1->dmx = (p0->dy + p1->dy) * 0.5f;
            p1->dmy = (-p0->dx - p1->dx) * 0.5f;
            const f32 dmr2 = p1->dmx * p1->dmx + p1->dmy * p1->dmy;
            if (dmr2 > 1e-6f) {
                // dmr2 is the squared length of the averaged normal, and dividing by it makes the
                // vector reach both offset edges when multiplied by the half width. For a right
                // angle from (1,0) to (0,1) the average is (0.5,-0.5), dmr2 is 0.5, the scale is 2
                // and the result is (1,-1). The cap of 600 keeps the vector finite in size where
                // the path nearly doubles back.
                const f32 scale = std::fmin(1.0f / dmr2, 600.0f);
                p1->dmx *= scale;
                p1->dmy *= scale;
            }

            // Clears what an earlier call derived for another width or join and keeps the corner
            // flag, which comes from flattening.
            p1->flags = (p1->flags & NVG_PT_CORNER) ? NVG_PT_CORNER : 0;

            // Positive when the path turns towards its left normal (dy, -dx): from (1,0) to (0,-1)
            // gives 1, from (1,0) to (0,1) gives -1, and going straight on gives 0.
            const f32 cross = p1->dx * p0->dy - p0->dx * p1->dy;
            if (cross > 0.0f) {
                nleft++;
                p1->flags |= NVG_PT_LEFT;
            }

            // Segments too short for the inner miter.
            const f32 limit = std::fmax(1.01f, std::fmin(p0->len, p1->len) * iw);
            // True when the miter would be longer than the shorter neighbouring segment. At a
            // right angle (dmr2 0.5) with w = 5, a segment of 20 gives limit 4 and 0.5 * 16 = 8,
            // so the miter stays. A segment of 4 gives limit 1.01 and about 0.51, so the inner
            // side is bevelled.
            if (dmr2 * limit * limit < 1.0f) p1->flags |= NVG_PT_INNERBEVEL;

            if (p1->flags & NVG_PT_CORNER) {
                // Only corner points get here, so the points inside a flattened curve keep their
                // miters under any join style. A right angle against the fill limit of 2.4 gives
                // 0.5 * 5.76 = 2.88 and stays mitered. Round joins are drawn as bevels.
                if (dmr2 * miterLimit * miterLimit < 1.0f || lineJoin == NVG_BEVEL || lineJoin == NVG_ROUND) {
                    p1->flags |= NVG_PT_BEVEL;
                }
            }

            // The expansions size their vertex arrays from this count, so every point that goes
            // through bevel_join must be in it.
            if (p1->flags & (NVG_PT_BEVEL | NVG_PT_INNERBEVEL)) path->nbevel++;
            p0 = p1;
        }
        // Every point must turn left. One in the middle of a straight edge has cross 0, so such an
        // outline is treated as not convex.
        path->convex = nleft == path->count ? 1 : 0;
    }
}

// The corners of the current path when it is one rectangle with its edges along the axes and on
// device pixel boundaries, as nvgRect records it (a move, three lines and a close), in the order and
// turn that flattening gives a solid path. Such a rectangle needs no anti-aliased fringe: the fringe
// would give full coverage to the pixels a plain fill covers and none to any other. So it is filled
// from its corners without flattening, joins or fringe: the same pixels from a fifth of the
// triangles, and a fraction of the work for the many small rectangles of a status grid.
bool pixel_rect_corners(const NVGcontext* ctx, NVGpoint* corners) {
    const f32* cmd = ctx->commands;
    const NVGpathCache* cache = ctx->cache;
    const s32 ncommands = cache->ncommands > 0 ? cache->ncommands : ctx->ncommands;
    // The count is compared before the codes are read, so a shorter buffer is not read past its
    // end. Once the cache holds paths the function declines, and the flattened points are used
    // instead.
    if (cache->npaths > 0 || ncommands != RECT_COMMANDS || s32(cmd[0]) != NVG_MOVETO ||
        s32(cmd[3]) != NVG_LINETO || s32(cmd[6]) != NVG_LINETO || s32(cmd[9]) != NVG_LINETO ||
        s32(cmd[12]) != NVG_CLOSE)
        return false;
    const f32 ratio = ctx->devicePxRatio;
    for (s32 i = 0; i < 4; i++) {
        std::memset(&corners[i], 0, sizeof(NVGpoint));
        corners[i].x = cmd[3 * i + 1];
        corners[i].y = cmd[3 * i + 2];
        const f32 x = corners[i].x * ratio, y = corners[i].y * ratio;
        // With a ratio of 1.5 a coordinate of 10 lands on 15 and passes, while 11 lands on 16.5
        // and fails. The finite test is needed because infinity minus infinity is NaN, which the
        // comparisons would let through.
        if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x - std::round(x)) > 1e-3f ||
            std::fabs(y - std::round(y)) > 1e-3f)
            return false;
    }
    // Edges run across and down in turn, each along one axis only.
    bool previousHorizontal = corners[3].y == corners[0].y;
    for (s32 i = 0; i < 4; i++) {
        const NVGpoint& p = corners[i];
        const NVGpoint& q = corners[(i + 1) % 4];
        const bool horizontal = p.y == q.y;
        // The first test rejects an edge that is slanted (neither coordinate equal) or of no
        // length (both equal). The second rejects two edges in a row along the same axis.
        if (horizontal == (p.x == q.x) || horizontal == previousHorizontal) return false;
        previousHorizontal = horizontal;
    }
    if (poly_area(corners, 4) < 0.0f) poly_reverse(corners, 4);
    return true;
}

// Room for nverts vertices in the scratch array; null when it cannot grow (the paths then keep their
// previous lists).
NVGvertex* alloc_temp_verts(NVGcontext* ctx, s32 nverts) {
    NVGpathCache* cache = ctx->cache;
    if (nverts > cache->cverts) {
        // Rounds up to a multiple of 256, so 257 vertices reserve 512.
        const s32 capacity = (nverts + 0xff) & ~0xff;
        // The array is scratch: nothing in it survives an expansion.
        if (!nvg_realloc(cache->verts, 0, capacity)) return nullptr;
        cache->cverts = capacity;
    }
    return cache->verts;
}

// Writes one corner as left and right pairs of a triangle strip: 4 pairs when the outer side is
// bevelled, 5 when only the inner side is. The turn decides which side is inner. That side uses
// the shared miter point, or one point per segment normal when the segments are too short for it.
NVGvertex* bevel_join(NVGvertex* dst, const NVGpoint* p0, const NVGpoint* p1, f32 lw, f32 rw, f32 lu,
                      f32 ru) {
    // Left normals of the incoming and the outgoing segment.
    const f32 n0x = p0->dy, n0y = -p0->dx;
    const f32 n1x = p1->dy, n1y = -p1->dx;
    const bool inner = (p1->flags & NVG_PT_INNERBEVEL) != 0;

    if (p1->flags & NVG_PT_LEFT) {
        const f32 lx0 = inner ? p1->x + n0x * lw : p1->x + p1->dmx * lw;
        const f32 ly0 = inner ? p1->y + n0y * lw : p1->y + p1->dmy * lw;
        const f32 lx1 = inner ? p1->x + n1x * lw : p1->x + p1->dmx * lw;
        const f32 ly1 = inner ? p1->y + n1y * lw : p1->y + p1->dmy * lw;

        dst = vset(dst, lx0, ly0, lu, 1);
        dst = vset(dst, p1->x - n0x * rw, p1->y - n0y * rw, ru, 1);
        if (p1->flags & NVG_PT_BEVEL) {
            dst = vset(dst, lx0, ly0, lu, 1);
            dst = vset(dst, p1->x - n0x * rw, p1->y - n0y * rw, ru, 1);
            dst = vset(dst, lx1, ly1, lu, 1);
            dst = vset(dst, p1->x - n1x * rw, p1->y - n1y * rw, ru, 1);
        } else {
            // Only the inner side is bevelled here, so the outer side keeps its sharp miter point.
            // The corner itself, at u 0.5, stands in for the left vertices while the strip goes
            // round the outside.
            const f32 rx0 = p1->x - p1->dmx * rw, ry0 = p1->y - p1->dmy * rw;
            dst = vset(dst, p1->x, p1->y, 0.5f, 1);
            dst = vset(dst, p1->x - n0x * rw, p1->y - n0y * rw, ru, 1);
            dst = vset(dst, rx0, ry0, ru, 1);
            dst = vset(dst, rx0, ry0, ru, 1);
            dst = vset(dst, p1->x, p1->y, 0.5f, 1);
            dst = vset(dst, p1->x - n1x * rw, p1->y - n1y * rw, ru, 1);
        }
        dst = vset(dst, lx1, ly1, lu, 1);
        dst = vset(dst, p1->x - n1x * rw, p1->y - n1y * rw, ru, 1);
    } else {
        // The mirror of the branch above: on a turn to the right, or none, the right side is the
        // inner one.
        const f32 rx0 = inner ? p1->x - n0x * rw : p1->x - p1->dmx * rw;
        const f32 ry0 = inner ? p1->y - n0y * rw : p1->y - p1->dmy * rw;
        const f32 rx1 = inner ? p1->x - n1x * rw : p1->x - p1->dmx * rw;
        const f32 ry1 = inner ? p1->y - n1y * rw : p1->y - p1->dmy * rw;

        dst = vset(dst, p1->x + n0x * lw, p1->y + n0y * lw, lu, 1);
        dst = vset(dst, rx0, ry0, ru, 1);
        if (p1->flags & NVG_PT_BEVEL) {
            dst = vset(dst, p1->x + n0x * lw, p1->y + n0y * lw, lu, 1);
            dst = vset(dst, rx0, ry0, ru, 1);
            dst = vset(dst, p1->x + n1x * lw, p1->y + n1y * lw, lu, 1);
            dst = vset(dst, rx1, ry1, ru, 1);
        } else {
            const f32 lx0 = p1->x + p1->dmx * lw, ly0 = p1->y + p1->dmy * lw;
            dst = vset(dst, p1->x + n0x * lw, p1->y + n0y * lw, lu, 1);
            dst = vset(dst, p1->x, p1->y, 0.5f, 1);
            dst = vset(dst, lx0, ly0, lu, 1);
            dst = vset(dst, lx0, ly0, lu, 1);
            dst = vset(dst, p1->x + n1x * lw, p1->y + n1y * lw, lu, 1);
            dst = vset(dst, p1->x, p1->y, 0.5f, 1);
        }
        dst = vset(dst, p1->x + n1x * lw, p1->y + n1y * lw, lu, 1);
        dst = vset(dst, rx1, ry1, ru, 1);
    }
    return dst;
}

// A path needs two points for a fill outline or a stroke; fewer draw nothing.
constexpr s32 MIN_DRAWN_POINTS = 2;

void expand_fill(NVGcontext* ctx, f32 w) {
    NVGpathCache* cache = ctx->cache;
    const f32 woff = 0.5f * ctx->fringeWidth;
    const bool fringe = w > 0.0f;

    calculate_joins(ctx, w, NVG_MITER, FILL_MITER_LIMIT);

    s32 cverts = 0;
    for (s32 i = 0; i < cache->npaths; i++) {
        const NVGpath* path = &cache->paths[i];
        // An upper bound, which must cover everything written below because vset gets no limit. A
        // square without bevels reserves 5 + 10 = 15 and uses 4 + 10 = 14.
        cverts += path->count + path->nbevel + 1;
        if (fringe) cverts += (path->count + path->nbevel * 5 + 1) * 2;
    }
    NVGvertex* verts = alloc_temp_verts(ctx, cverts);
    if (!verts) return;

    const bool convex = cache->npaths == 1 && cache->paths[0].convex;

    for (s32 i = 0; i < cache->npaths; i++) {
        NVGpath* path = &cache->paths[i];
        NVGpoint* pts = &cache->points[path->first];
        path->fill = verts;
        path->nfill = 0;
        path->stroke = verts;
        path->nstroke = 0;
        if (path->count < MIN_DRAWN_POINTS) continue;

        // The fill outline, moved half a fringe inwards (to the left of the segments) when anti-aliased.
        NVGvertex* dst = verts;
        if (fringe) {
            const NVGpoint* p0 = &pts[path->count - 1];
            for (s32 j = 0; j < path->count; j++) {
                const NVGpoint* p1 = &pts[j];
                // On a right turn the left side is the outer one, so a bevelled corner needs a
                // vertex for each segment. On a left turn both would meet at the inner miter, and
                // one is enough.
                if ((p1->flags & NVG_PT_BEVEL) && !(p1->flags & NVG_PT_LEFT)) {
                    dst = vset(dst, p1->x + p0->dy * woff, p1->y - p0->dx * woff, 0.5f, 1);
                    dst = vset(dst, p1->x + p1->dy * woff, p1->y - p1->dx * woff, 0.5f, 1);
                } else {
                    dst = vset(dst, p1->x + p1->dmx * woff, p1->y + p1->dmy * woff, 0.5f, 1);
                }
                p0 = p1;
            }
        } else {
            for (s32 j = 0; j < path->count; j++) {
                dst = vset(dst, pts[j].x, pts[j].y, 0.5f, 1);
            }
        }
        path->nfill = s32(dst - verts);
        verts = dst;

        // The fringe: a strip across the outline; a single convex path gets only its outer half.
        if (fringe) {
            // With a fringe width of 1 the strip runs from 1.5 inside the outline to 0.5 outside,
            // with u from 0 to 1. Its middle, u 0.5, falls on the fill outline moved in by 0.5.
            f32 lw = w + woff, lu = 0.0f;
            const f32 rw = w - woff, ru = 1.0f;
            if (convex) {
                // The strip now starts on the moved fill outline, so it meets the fill without
                // overlapping it.
                lw = woff;
                lu = 0.5f;
            }
            dst = verts;
            const NVGpoint* p0 = &pts[path->count - 1];
            for (s32 j = 0; j < path->count; j++) {
                const NVGpoint* p1 = &pts[j];
                if (p1->flags & (NVG_PT_BEVEL | NVG_PT_INNERBEVEL)) {
                    dst = bevel_join(dst, p0, p1, lw, rw, lu, ru);
                } else {
                    dst = vset(dst, p1->x + p1->dmx * lw, p1->y + p1->dmy * lw, lu, 1);
                    dst = vset(dst, p1->x - p1->dmx * rw, p1->y - p1->dmy * rw, ru, 1);
                }
                p0 = p1;
            }
            // Close the strip.
            dst = vset(dst, verts[0].x, verts[0].y, lu, 1);
            dst = vset(dst, verts[1].x, verts[1].y, ru, 1);
            path->stroke = verts;
            path->nstroke = s32(dst - verts);
            verts = dst;
        } else {
            path->stroke = nullptr;
        }
    }
}

// Writes the faded row (v 0) first and then the solid row (v 1), both at right angles to the line.
// The caller passes d as -aa / 2, which centres the fade on the end point: with aa = 1 it runs
// from 0.5 before the point to 0.5 after it.
NVGvertex* butt_cap_start(NVGvertex* dst, const NVGpoint* p, f32 dx, f32 dy, f32 w, f32 d, f32 aa, f32 u0,
                          f32 u1) {
    const f32 px = p->x - dx * d, py = p->y - dy * d;
    const f32 nx = dy, ny = -dx;
    dst = vset(dst, px + nx * w - dx * aa, py + ny * w - dy * aa, u0, 0);
    dst = vset(dst, px - nx * w - dx * aa, py - ny * w - dy * aa, u1, 0);
    dst = vset(dst, px + nx * w, py + ny * w, u0, 1);
    dst = vset(dst, px - nx * w, py - ny * w, u1, 1);
    return dst;
}

// The start cap in reverse order, solid row first, so that it continues the strip from the last
// join.
NVGvertex* butt_cap_end(NVGvertex* dst, const NVGpoint* p, f32 dx, f32 dy, f32 w, f32 d, f32 aa, f32 u0,
                        f32 u1) {
    const f32 px = p->x + dx * d, py = p->y + dy * d;
    const f32 nx = dy, ny = -dx;
    dst = vset(dst, px + nx * w, py + ny * w, u0, 1);
    dst = vset(dst, px - nx * w, py - ny * w, u1, 1);
    dst = vset(dst, px + nx * w + dx * aa, py + ny * w + dy * aa, u0, 0);
    dst = vset(dst, px - nx * w + dx * aa, py - ny * w + dy * aa, u1, 0);
    return dst;
}

void expand_stroke(NVGcontext* ctx, f32 w, f32 aa, s32 lineJoin, f32 miterLimit) {
    NVGpathCache* cache = ctx->cache;
    // Widens each side by half the fade: a stroke of width 4 with aa = 1 comes in as 2 and goes
    // out as 2.5.
    w += aa * 0.5f;
    // Without anti-aliasing both sides get the middle value, so u stays at 0.5 across the whole
    // strip.
    const f32 u0 = aa == 0.0f ? 0.5f : 0.0f;
    const f32 u1 = aa == 0.0f ? 0.5f : 1.0f;

    calculate_joins(ctx, w, lineJoin, miterLimit);

    s32 cverts = 0;
    for (s32 i = 0; i < cache->npaths; i++) {
        const NVGpath* path = &cache->paths[i];
        cverts += (path->count + path->nbevel * 5 + 1) * 2;
        // Room for the two caps, which write four vertices each.
        if (!path->closed) cverts += 12;
    }
    NVGvertex* verts = alloc_temp_verts(ctx, cverts);
    if (!verts) return;

    for (s32 i = 0; i < cache->npaths; i++) {
        NVGpath* path = &cache->paths[i];
        NVGpoint* pts = &cache->points[path->first];
        path->fill = nullptr;
        path->nfill = 0;
        path->stroke = verts;
        path->nstroke = 0;
        if (path->count < MIN_DRAWN_POINTS) continue;

        const bool loop = path->closed != 0;
        NVGvertex* dst = verts;
        const NVGpoint* p0;
        const NVGpoint* p1;
        s32 s, e;
        if (loop) {
            p0 = &pts[path->count - 1];
            p1 = &pts[0];
            s = 0;
            e = path->count;
        } else {
            // The end points of an open path get caps instead of joins. A path of two points runs
            // no join at all and goes from one cap to the other.
            p0 = &pts[0];
            p1 = &pts[1];
            s = 1;
            e = path->count - 1;
        }

        if (!loop) {
            f32 dx = p1->x - p0->x, dy = p1->y - p0->y;
            normalize(&dx, &dy);
            dst = butt_cap_start(dst, p0, dx, dy, w, -aa * 0.5f, aa, u0, u1);
        }

        for (s32 j = s; j < e; j++) {
            if (p1->flags & (NVG_PT_BEVEL | NVG_PT_INNERBEVEL)) {
                dst = bevel_join(dst, p0, p1, w, w, u0, u1);
            } else {
                dst = vset(dst, p1->x + p1->dmx * w, p1->y + p1->dmy * w, u0, 1);
                dst = vset(dst, p1->x - p1->dmx * w, p1->y - p1->dmy * w, u1, 1);
            }
            p0 = p1;
            // Leaves p0 and p1 on the last segment of an open path, as the end cap needs. With
            // three points the single pass joins at point 1 and ends with p1 at point 2. In a loop
            // the index wraps back to the first point.
            p1 = &pts[(j + 1) % path->count];
        }

        if (loop) {
            // Close the strip.
            dst = vset(dst, verts[0].x, verts[0].y, u0, 1);
            dst = vset(dst, verts[1].x, verts[1].y, u1, 1);
        } else {
            f32 dx = p1->x - p0->x, dy = p1->y - p0->y;
            normalize(&dx, &dy);
            dst = butt_cap_end(dst, p1, dx, dy, w, -aa * 0.5f, aa, u0, u1);
        }

        path->nstroke = s32(dst - verts);
        verts = dst;
    }
}

// The paint as submitted: alphas times the state's alpha, the state's pulse and highlight.
void apply_state_to_paint(NVGpaint* paint, const NVGstate* state) {
    paint->innerColor.a *= state->alpha;
    paint->outerColor.a *= state->alpha;
    paint->pulse = state->pulse;
    paint->highlight = state->highlight;
}

} // namespace

// ---- the path cache ----

NVGpathCache* nvg_cache_create() {
    auto* cache = static_cast<NVGpathCache*>(
        memory_alloc(sizeof(NVGpathCache), alignof(NVGpathCache), NVG_TAG, MEMORYFLAG_ZeroFill));
    if (!cache) return nullptr;
    if (!nvg_realloc(cache->points, 0, INITIAL_POINTS) || !nvg_realloc(cache->paths, 0, INITIAL_PATHS) ||
        !nvg_realloc(cache->verts, 0, INITIAL_VERTS)) {
        nvg_cache_delete(cache);
        return nullptr;
    }
    // The capacities are set once all three arrays exist; until then the zero fill leaves them at
    // 0.
    cache->cpoints = INITIAL_POINTS;
    cache->cpaths = INITIAL_PATHS;
    cache->cverts = INITIAL_VERTS;
    return cache;
}

void nvg_cache_delete(NVGpathCache* cache) {
    if (!cache) return;
    memory_free(cache->points);
    memory_free(cache->paths);
    memory_free(cache->verts);
    memory_free(cache);
}

// Resets the counts but keeps the arrays and capacities for the next path. Zeroing npaths is what
// makes flatten_paths run again.
void nvg_cache_clear(NVGpathCache* cache) {
    cache->npoints = 0;
    cache->npaths = 0;
    cache->ncommands = 0;
}

// ---- drawing ----

void nvgFill(NVGcontext* ctx) {
    NVGstate* state = nvg_state(ctx);
    // A copy, so the state's alpha is not multiplied into the stored paint again with each draw.
    NVGpaint fillPaint = state->fill;
    apply_state_to_paint(&fillPaint, state);

    const NVGpath* paths = nullptr;
    s32 npaths = 0;
    const f32* bounds = nullptr;
    NVGpoint corners[4];
    // These locals end with nvgFill, so the pointers handed to renderFill are good during that
    // call only.
    NVGvertex rectFill[4];
    NVGpath rectPath;
    f32 rectBounds[4];
    if (pixel_rect_corners(ctx, corners)) {
        std::memset(&rectPath, 0, sizeof(rectPath));
        for (s32 i = 0; i < 4; i++)
            vset(&rectFill[i], corners[i].x, corners[i].y, 0.5f, 1);
        rectPath.count = 4;
        rectPath.closed = 1;
        rectPath.fill = rectFill;
        rectPath.nfill = 4;
        rectPath.winding = NVG_SOLID;
        rectPath.convex = 1;
        // Corners 0 and 2 lie diagonally opposite each other, whether or not the order was
        // reversed, so two points give the whole extent.
        rectBounds[0] = std::fmin(corners[0].x, corners[2].x);
        rectBounds[1] = std::fmin(corners[0].y, corners[2].y);
        rectBounds[2] = std::fmax(corners[0].x, corners[2].x);
        rectBounds[3] = std::fmax(corners[0].y, corners[2].y);
        paths = &rectPath;
        npaths = 1;
        bounds = rectBounds;
        // The path cache stays empty, so this count is the record of what was filled;
        // flatten_paths picks it up if a stroke follows.
        ctx->cache->ncommands = RECT_COMMANDS;
    } else {
        flatten_paths(ctx);
        const bool antialias = ctx->params.edgeAntiAlias && state->shapeAntiAlias;
        expand_fill(ctx, antialias ? ctx->fringeWidth : 0.0f);
        paths = ctx->cache->paths;
        npaths = ctx->cache->npaths;
        bounds = ctx->cache->bounds;
    }
    ctx->params.renderFill(ctx->params.userPtr, &fillPaint, state->compositeOperation, &state->scissor,
                           ctx->fringeWidth, bounds, paths, npaths);

    for (s32 i = 0; i < npaths; i++) {
        ctx->fillTriCount += paths[i].nfill - 2 + paths[i].nstroke - 2;
        ctx->drawCallCount += 2;
    }
}

void nvgStroke(NVGcontext* ctx) {
    NVGstate* state = nvg_state(ctx);
    const f32* t = state->xform;
    // The mean of the transform's two axis scales: 2 across and 4 down make a width of 1 come out
    // as 3. Translation plays no part.
    const f32 scale = (std::sqrt(t[0] * t[0] + t[2] * t[2]) + std::sqrt(t[1] * t[1] + t[3] * t[3])) * 0.5f;
    f32 strokeWidth = clampf(state->strokeWidth * scale, 0.0f, MAX_STROKE_WIDTH);
    NVGpaint strokePaint = state->stroke;

    if (strokeWidth < ctx->fringeWidth) {
        // A line thinner than one physical pixel: drawn one pixel wide, its coverage as alpha.
        const f32 alpha = clampf(strokeWidth / ctx->fringeWidth, 0.0f, 1.0f);
        // The coverage is squared, so thin lines fade faster than they narrow: half a fringe width
        // gives 0.25 of the alpha, and a width of 0 gives none.
        strokePaint.innerColor.a *= alpha * alpha;
        strokePaint.outerColor.a *= alpha * alpha;
        strokeWidth = ctx->fringeWidth;
    }
    apply_state_to_paint(&strokePaint, state);

    flatten_paths(ctx);
    const bool antialias = ctx->params.edgeAntiAlias && state->shapeAntiAlias;
    // The expansion works in half widths to either side of the line, whereas renderStroke below
    // receives the full width.
    expand_stroke(ctx, strokeWidth * 0.5f, antialias ? ctx->fringeWidth : 0.0f, state->lineJoin,
                  state->miterLimit);

    NVGpathCache* cache = ctx->cache;
    ctx->params.renderStroke(ctx->params.userPtr, &strokePaint, state->compositeOperation, &state->scissor,
                             ctx->fringeWidth, strokeWidth, cache->paths, cache->npaths);

    for (s32 i = 0; i < cache->npaths; i++) {
        ctx->strokeTriCount += cache->paths[i].nstroke - 2;
        ctx->drawCallCount++;
    }
}

} // namespace qm
