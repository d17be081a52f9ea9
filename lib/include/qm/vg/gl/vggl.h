#pragma once
// The vector renderer's OpenGL back end, built twice from one design: the OpenGL 2 path (GLSL
// without a version line, alpha textures as luminance) and the OpenGL 3 path ("#version 150 core",
// alpha textures as red). Every call goes through Qt's versioned function tables, fetched once per
// path for the context current at that moment (the shared context) and kept for the process.
// Between flushes the back end only records fills, strokes and triangles; texture creation, update
// and deletion reach OpenGL at once. GUI thread only, with a context of the share group current.

#include "qm/vg/vg.h"

namespace qm {

// Creation flags (bits).
enum NVGcreateFlags : s32 {
    NVG_ANTIALIAS = 1,       // fringes are generated and drawn
    NVG_STENCIL_STROKES = 2, // with NVG_ANTIALIAS: strokes through the stencil buffer, without overlap
    NVG_DEBUG = 4,           // GL errors printed after each step: "Error %08x after %s"
    NVG_SCISSORING = 8,      // nvgScissor takes effect
};

// Fetch the path's function table for the current context; must run before the path's create
// function. False when the context does not offer that OpenGL version.
bool nvgLoadFunctionsGL2();
bool nvgLoadFunctionsGL3();

// A renderer context on the path, or null (no function table loaded, shader build failed, or out
// of memory; a shader log is printed on standard output).
NVGcontext* nvgCreateGL2(s32 flags);
NVGcontext* nvgCreateGL3(s32 flags);
// Deletes the renderer context and every GL object of its back end; the shared context (or one of
// its share group) must be current. Null is ignored.
void nvgDeleteGL2(NVGcontext* ctx);
void nvgDeleteGL3(NVGcontext* ctx);

} // namespace qm
