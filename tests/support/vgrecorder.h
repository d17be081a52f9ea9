#pragma once
// A recording back end for the vector renderer: an NVGparams whose twelve operations record what
// they receive, for tests of the renderer and of code that draws with it.
//  - Fills, strokes and triangles are kept as calls with deep copies of their paths and vertex lists
//    (the renderer's lists are valid only until its next expansion).
//  - Textures live in memory: id (1, 2, ... never reused), type, size, flags, pixels and the
//    rectangles of every update.
//  - createFails / createTextureFails make renderCreate or renderCreateTexture fail on request.
// clearCalls() forgets the recorded calls but keeps their storage, so a steady frame recorded again
// and again allocates nothing once warmed up. The recorder is owned by the test; renderDelete only
// counts.

#include "qm/vg/vgbackend.h"

#include <array>
#include <vector>

namespace qm::test {

struct VgRecordedPath {
    s32 first = 0;
    s32 count = 0;
    u8 closed = 0;
    s32 nbevel = 0;
    s32 winding = 0;
    s32 convex = 0;
    std::vector<NVGvertex> fill;
    std::vector<NVGvertex> stroke;
};

enum class VgCallKind { Fill, Stroke, Triangles };

struct VgRecordedCall {
    VgCallKind kind = VgCallKind::Fill;
    NVGpaint paint{};
    NVGcompositeOperationState compositeOperation{};
    NVGscissor scissor{};
    f32 fringe = 0;
    f32 strokeWidth = 0;               // strokes only
    std::array<f32, 4> bounds{};       // fills only
    std::vector<VgRecordedPath> paths; // fills and strokes
    std::vector<NVGvertex> verts;      // triangles only
};

struct VgRecordedTexture {
    s32 id = 0;
    s32 type = 0; // NVGtexture
    s32 width = 0;
    s32 height = 0;
    s32 flags = 0;
    std::vector<u8> pixels; // width × height × (1 or 4) bytes, zero when created without data
    std::vector<std::array<s32, 4>> updates; // x, y, w, h of every update
};

class VgRecorder {
public:
    // The table of this recorder, with the given edge anti-aliasing.
    NVGparams params(s32 edgeAntiAlias = 1);

    // Forgets the recorded calls, keeping their storage for reuse.
    void clearCalls() { m_ncalls = 0; }
    size_t callCount() const { return m_ncalls; }
    const VgRecordedCall& call(size_t index) const { return m_calls.at(index); }
    // The last recorded call (a failed test when there is none).
    const VgRecordedCall& lastCall() const;

    // The texture with this id, or null.
    const VgRecordedTexture* texture(s32 id) const;
    // Live textures (deleted ones are removed).
    const std::vector<VgRecordedTexture>& textures() const { return m_textures; }

    bool createFails = false;
    bool createTextureFails = false;

    s32 creates = 0;
    s32 deletes = 0;
    s32 flushes = 0;
    s32 cancels = 0;
    s32 viewports = 0;
    // The last viewport: x, y, width, height, device pixel ratio.
    std::array<f32, 5> viewport{};
    s32 textureCreates = 0;
    s32 textureDeletes = 0;
    s32 textureUpdates = 0;

private:
    VgRecordedCall& nextCall(VgCallKind kind);
    void copyPaths(VgRecordedCall& call, const NVGpath* paths, s32 npaths);
    VgRecordedTexture* findTexture(s32 id);

    static s32 renderCreate(void* uptr);
    static s32 renderCreateTexture(void* uptr, s32 type, s32 w, s32 h, s32 imageFlags, const u8* data);
    static s32 renderDeleteTexture(void* uptr, s32 image);
    static s32 renderUpdateTexture(void* uptr, s32 image, s32 x, s32 y, s32 w, s32 h, const u8* data);
    static s32 renderGetTextureSize(void* uptr, s32 image, s32* w, s32* h);
    static void renderViewport(void* uptr, f32 x, f32 y, f32 width, f32 height, f32 devicePixelRatio);
    static void renderFlush(void* uptr);
    static void renderCancel(void* uptr);
    static void renderFill(void* uptr, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor,
                           f32 fringe, const f32* bounds, const NVGpath* paths, s32 npaths);
    static void renderStroke(void* uptr, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor,
                             f32 fringe, f32 strokeWidth, const NVGpath* paths, s32 npaths);
    static void renderTriangles(void* uptr, NVGpaint* paint, NVGcompositeOperationState op,
                                NVGscissor* scissor, const NVGvertex* verts, s32 nverts, f32 fringe);
    static void renderDelete(void* uptr);

    std::vector<VgRecordedCall> m_calls;
    size_t m_ncalls = 0;
    std::vector<VgRecordedTexture> m_textures;
    s32 m_lastTextureId = 0;
};

} // namespace qm::test
