#pragma once
// The vector renderer's back-end table: what a back end (the OpenGL one, or a recording one in the
// tests) implements and how a renderer context is made over it. Every operation gets the back end's
// own context (userPtr) first. The vertex lists of the paths handed to renderFill and renderStroke
// are valid only during the call (the next expansion overwrites them): a back end that keeps them
// copies them.

#include "qm/vg/vg.h"

namespace qm {

// Texture types.
enum NVGtexture : s32 {
    NVG_TEXTURE_ALPHA = 1, // one byte per pixel
    NVG_TEXTURE_RGBA = 2,  // four bytes per pixel: R, G, B, A
};

// A scissor: the transform from scissor space (centred on the rectangle) to the canvas and the half
// width and height. An extent below −0.5 on either axis means no scissor.
struct NVGscissor {
    f32 xform[6];
    f32 extent[2];
};

// One vertex of a fill or stroke: position and (u, v). u runs across a line: 0 and 1 on the outer
// edges of a fringe or stroke, 0.5 in the middle; v is 1 except on the outer rows of a butt cap.
struct NVGvertex {
    f32 x, y, u, v;
};

enum NVGwinding : s32 {
    NVG_SOLID = 1,
    NVG_HOLE = 2,
};

// One flattened path of the current shape, with its fill fan and its fringe or stroke strip.
struct NVGpath {
    s32 first; // index of its first point in the path cache
    s32 count; // points
    u8 closed;
    s32 nbevel; // corners that need bevel vertices
    NVGvertex* fill;
    s32 nfill;
    NVGvertex* stroke;
    s32 nstroke;
    s32 winding; // NVGwinding
    s32 convex;  // 1 when every corner turns left
};

struct NVGparams {
    void* userPtr;
    s32 edgeAntiAlias; // 1 when the back end draws anti-aliased fringes
    // 1 on success, 0 on failure.
    s32 (*renderCreate)(void* uptr);
    // The new image id, 0 on failure. Null data leaves the pixels undefined.
    s32 (*renderCreateTexture)(void* uptr, s32 type, s32 w, s32 h, s32 imageFlags, const u8* data);
    // 1 if deleted.
    s32 (*renderDeleteTexture)(void* uptr, s32 image);
    // Replaces the rectangle (x, y, w, h); data is the whole image (row length = the texture's width).
    // 1 if updated.
    s32 (*renderUpdateTexture)(void* uptr, s32 image, s32 x, s32 y, s32 w, s32 h, const u8* data);
    // 1 if found.
    s32 (*renderGetTextureSize)(void* uptr, s32 image, s32* w, s32* h);
    void (*renderViewport)(void* uptr, f32 x, f32 y, f32 width, f32 height, f32 devicePixelRatio);
    void (*renderFlush)(void* uptr);
    void (*renderCancel)(void* uptr);
    // bounds: minimum x, minimum y, maximum x, maximum y of all points.
    void (*renderFill)(void* uptr, NVGpaint* paint, NVGcompositeOperationState compositeOperation,
                       NVGscissor* scissor, f32 fringe, const f32* bounds, const NVGpath* paths, s32 npaths);
    void (*renderStroke)(void* uptr, NVGpaint* paint, NVGcompositeOperationState compositeOperation,
                         NVGscissor* scissor, f32 fringe, f32 strokeWidth, const NVGpath* paths, s32 npaths);
    void (*renderTriangles)(void* uptr, NVGpaint* paint, NVGcompositeOperationState compositeOperation,
                            NVGscissor* scissor, const NVGvertex* verts, s32 nverts, f32 fringe);
    // Frees the back end's own context.
    void (*renderDelete)(void* uptr);
};

// A renderer context over the back end, or null. On any failure after the parameters were taken the
// back end's renderDelete has run once, so its own context is freed either way.
NVGcontext* nvgCreateInternal(NVGparams* params);
// Frees the context, deletes its font images and ends with the back end's renderDelete. Null is
// ignored.
void nvgDeleteInternal(NVGcontext* ctx);

} // namespace qm
