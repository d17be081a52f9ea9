#pragma once
// The vector renderer's context record and its path cache. Drawing code uses the operations of
// vg.h only; this record is read by the renderer's own modules (paths, tessellation, text) and by
// tests. Every array here comes from memory_alloc under the tag "nvg", grows geometrically and is
// kept between frames, so a steady frame allocates nothing.

#include "qm/vg/vgbackend.h"

namespace qm {

struct fontstash_t;

enum : s32 {
    NVG_MAX_STATES = 32,
    NVG_MAX_FONTIMAGES = 4,
};

// Command codes of the command buffer, each followed by its coordinates.
enum NVGcommand : s32 {
    NVG_MOVETO = 0,   // x, y
    NVG_LINETO = 1,   // x, y
    NVG_BEZIERTO = 2, // first control point, second control point, end point
    NVG_CLOSE = 3,    // no operand
    NVG_WINDING = 4,  // NVGwinding
};

// Flags of a flattened point.
enum NVGpointFlags : u8 {
    NVG_PT_CORNER = 1,
    NVG_PT_LEFT = 2,
    NVG_PT_BEVEL = 4,
    NVG_PT_INNERBEVEL = 8,
};

// One entry of the render-state stack.
struct NVGstate {
    NVGcompositeOperationState compositeOperation;
    s32 shapeAntiAlias;
    NVGpaint fill;
    NVGpaint stroke;
    f32 strokeWidth;
    f32 miterLimit;
    s32 lineJoin;
    s32 lineCap;
    f32 alpha;
    f32 pulse;
    s32 highlight;
    f32 xform[6];
    NVGscissor scissor;
    f32 fontSize;
    f32 letterSpacing;
    f32 lineHeight; // a factor of the font's line height
    f32 fontBlur;
    s32 textAlign;
    s32 fontId;
};

// A point of a flattened path.
struct NVGpoint {
    f32 x, y;
    f32 dx, dy;   // unit direction to the next point of its path
    f32 len;      // distance to the next point
    f32 dmx, dmy; // extrusion vector of the corner at this point
    u8 flags;     // NVGpointFlags
};

// The current path flattened: points, paths and the vertex array every expansion reuses.
struct NVGpathCache {
    NVGpoint* points;
    s32 npoints;
    s32 cpoints;
    NVGpath* paths;
    s32 npaths;
    s32 cpaths;
    NVGvertex* verts;
    s32 nverts;
    s32 cverts;
    f32 bounds[4]; // minimum x, minimum y, maximum x, maximum y of all points
    // The path's commands at its first draw when that draw took them without flattening (a
    // rectangle on whole pixels), 0 otherwise: commands recorded later stay out of the path, as
    // they do once it is flattened.
    s32 ncommands;
};

struct NVGcontext {
    NVGparams params;
    f32* commands; // command codes and coordinates, coordinates already transformed
    s32 ccommands;
    s32 ncommands;
    f32 commandx, commandy; // the last appended point before transformation
    NVGstate states[NVG_MAX_STATES];
    s32 nstates; // the current state is states[nstates - 1]
    NVGpathCache* cache;
    f32 tessTol;
    f32 distTol;
    f32 fringeWidth;
    f32 devicePxRatio;
    fontstash_t* fs;                    // the fonts and the glyph atlas (fontstash.h)
    s32 fontImages[NVG_MAX_FONTIMAGES]; // alpha textures holding the glyph atlas; 0 = none
    s32 fontImageIdx;
    // Frame statistics, cleared by nvgBeginFrame.
    s32 drawCallCount;
    s32 fillTriCount;
    s32 strokeTriCount;
    s32 textTriCount;
};

// The current render state.
inline NVGstate* nvg_state(NVGcontext* ctx) {
    return &ctx->states[ctx->nstates - 1];
}

} // namespace qm
