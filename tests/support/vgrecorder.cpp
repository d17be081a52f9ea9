/*
 * Implements the renderer's back end as static callbacks that recover the recorder from the user
 * pointer and store what they are given. Drawing callbacks take a slot from nextCall, which resets
 * most of it, and then fill in their own fields, with copyPaths duplicating the geometry. Slots
 * beyond m_ncalls are leftovers of earlier frames kept for their storage, so m_ncalls, not the
 * size of m_calls, says what is recorded. Texture callbacks keep an in-memory image for each live
 * id and report success as 1 and failure as 0.
 */
#include "support/vgrecorder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qm::test {

namespace {

VgRecorder* self(void* uptr) {
    return static_cast<VgRecorder*>(uptr);
}

// Every type other than RGBA is stored as one byte per pixel.
s32 bytes_per_pixel(s32 type) {
    return type == NVG_TEXTURE_RGBA ? 4 : 1;
}

} // namespace

// The table holds the address of this recorder, so the recorder must stay in place and outlive
// every use of the table.
NVGparams VgRecorder::params(s32 edgeAntiAlias) {
    NVGparams p{};
    p.userPtr = this;
    p.edgeAntiAlias = edgeAntiAlias;
    p.renderCreate = renderCreate;
    p.renderCreateTexture = renderCreateTexture;
    p.renderDeleteTexture = renderDeleteTexture;
    p.renderUpdateTexture = renderUpdateTexture;
    p.renderGetTextureSize = renderGetTextureSize;
    p.renderViewport = renderViewport;
    p.renderFlush = renderFlush;
    p.renderCancel = renderCancel;
    p.renderFill = renderFill;
    p.renderStroke = renderStroke;
    p.renderTriangles = renderTriangles;
    p.renderDelete = renderDelete;
    return p;
}

const VgRecordedCall& VgRecorder::lastCall() const {
    // Static, so the reference returned after the reported failure stays valid.
    static const VgRecordedCall none{};
    if (m_ncalls == 0) {
        ADD_FAILURE() << "the back end received no call";
        return none;
    }
    // back() would be wrong here, since m_calls can hold stale slots after clearCalls().
    return m_calls[m_ncalls - 1];
}

// The pointer leads into m_textures, so creating or deleting a texture can invalidate it.
const VgRecordedTexture* VgRecorder::texture(s32 id) const {
    for (const VgRecordedTexture& t : m_textures)
        if (t.id == id) return &t;
    return nullptr;
}

VgRecordedTexture* VgRecorder::findTexture(s32 id) {
    for (VgRecordedTexture& t : m_textures)
        if (t.id == id) return &t;
    return nullptr;
}

// Hands out the next slot, growing the list only when all are used: with 3 slots and m_ncalls at 0
// after clearCalls(), the next three calls reuse them. Growth can move the slots, so a returned
// reference must not be kept across another nextCall. The paths are left as they were, so each
// caller has to replace or clear them.
VgRecordedCall& VgRecorder::nextCall(VgCallKind kind) {
    if (m_ncalls == m_calls.size()) m_calls.emplace_back();
    VgRecordedCall& call = m_calls[m_ncalls++];
    call.kind = kind;
    call.paint = NVGpaint{};
    call.compositeOperation = NVGcompositeOperationState{};
    call.scissor = NVGscissor{};
    call.fringe = 0;
    call.strokeWidth = 0;
    call.bounds = {};
    call.verts.clear();
    return call;
}

void VgRecorder::copyPaths(VgRecordedCall& call, const NVGpath* paths, s32 npaths) {
    // Resized, not cleared, so the inner lists keep their storage.
    call.paths.resize(size_t(std::max(npaths, 0)));
    for (s32 i = 0; i < npaths; i++) {
        const NVGpath& src = paths[i];
        VgRecordedPath& dst = call.paths[size_t(i)];
        dst.first = src.first;
        dst.count = src.count;
        dst.closed = src.closed;
        dst.nbevel = src.nbevel;
        dst.winding = src.winding;
        dst.convex = src.convex;
        // With a null list the count is taken as 0 whatever nfill says, which leaves dst.fill
        // empty; the stroke list works the same way.
        dst.fill.assign(src.fill, src.fill + (src.fill ? src.nfill : 0));
        dst.stroke.assign(src.stroke, src.stroke + (src.stroke ? src.nstroke : 0));
    }
}

s32 VgRecorder::renderCreate(void* uptr) {
    VgRecorder* r = self(uptr);
    r->creates++;
    return r->createFails ? 0 : 1;
}

s32 VgRecorder::renderCreateTexture(void* uptr, s32 type, s32 w, s32 h, s32 imageFlags, const u8* data) {
    VgRecorder* r = self(uptr);
    // Counts attempts, including those that fail below.
    r->textureCreates++;
    // A failed creation returns before the id advances, so it uses up no id and 0 never names a
    // texture.
    if (r->createTextureFails || w <= 0 || h <= 0) return 0;
    VgRecordedTexture t;
    t.id = ++r->m_lastTextureId;
    t.type = type;
    t.width = w;
    t.height = h;
    t.flags = imageFlags;
    // A 4 x 2 image takes 32 bytes as RGBA and 8 otherwise. Widening to size_t first keeps the
    // product from overflowing s32.
    const size_t bytes = size_t(w) * size_t(h) * size_t(bytes_per_pixel(type));
    if (data)
        t.pixels.assign(data, data + bytes);
    else
        t.pixels.assign(bytes, 0);
    r->m_textures.push_back(std::move(t));
    return r->m_lastTextureId;
}

s32 VgRecorder::renderDeleteTexture(void* uptr, s32 image) {
    VgRecorder* r = self(uptr);
    auto it = std::find_if(r->m_textures.begin(), r->m_textures.end(),
                           [image](const VgRecordedTexture& t) { return t.id == image; });
    if (it == r->m_textures.end()) return 0;
    r->m_textures.erase(it);
    // Unlike textureCreates, this counts successes only.
    r->textureDeletes++;
    return 1;
}

s32 VgRecorder::renderUpdateTexture(void* uptr, s32 image, s32 x, s32 y, s32 w, s32 h, const u8* data) {
    VgRecorder* r = self(uptr);
    VgRecordedTexture* t = r->findTexture(image);
    if (!t) return 0;
    r->textureUpdates++;
    // The rectangle is recorded as received, before the clipping below.
    t->updates.push_back({x, y, w, h});
    // The data is the whole image; the rectangle is read out of it with the texture's width as row length.
    const s32 bpp = bytes_per_pixel(t->type);
    // Clips to the texture: x = -2 and w = 5 on a texture 10 wide give x0 = 0 and x1 = 3, so three
    // pixels are copied per row.
    const s32 x0 = std::max(x, 0), y0 = std::max(y, 0);
    const s32 x1 = std::min(x + w, t->width), y1 = std::min(y + h, t->height);
    // The x0 < x1 test matters for a rectangle wholly outside: a negative width cast to size_t
    // would become a huge length.
    for (s32 row = y0; row < y1 && x0 < x1; row++) {
        // The same offset serves source and destination. For RGBA, width 10, row 2 and x0 = 3 it
        // is (2 * 10 + 3) * 4 = 92.
        const size_t offset = (size_t(row) * size_t(t->width) + size_t(x0)) * size_t(bpp);
        std::copy(data + offset, data + offset + size_t(x1 - x0) * size_t(bpp), t->pixels.begin() + offset);
    }
    return 1;
}

s32 VgRecorder::renderGetTextureSize(void* uptr, s32 image, s32* w, s32* h) {
    const VgRecordedTexture* t = self(uptr)->findTexture(image);
    // For an unknown id, w and h are left untouched.
    if (!t) return 0;
    *w = t->width;
    *h = t->height;
    return 1;
}

void VgRecorder::renderViewport(void* uptr, f32 x, f32 y, f32 width, f32 height, f32 devicePixelRatio) {
    VgRecorder* r = self(uptr);
    r->viewports++;
    r->viewport = {x, y, width, height, devicePixelRatio};
}

void VgRecorder::renderFlush(void* uptr) {
    self(uptr)->flushes++;
}

void VgRecorder::renderCancel(void* uptr) {
    self(uptr)->cancels++;
}

// Paint and scissor arrive as pointers and are copied by value, so the record does not depend on
// the caller's structures. strokeWidth keeps the 0 set by nextCall.
void VgRecorder::renderFill(void* uptr, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor,
                            f32 fringe, const f32* bounds, const NVGpath* paths, s32 npaths) {
    VgRecorder* r = self(uptr);
    VgRecordedCall& call = r->nextCall(VgCallKind::Fill);
    call.paint = *paint;
    call.compositeOperation = op;
    call.scissor = *scissor;
    call.fringe = fringe;
    call.bounds = {bounds[0], bounds[1], bounds[2], bounds[3]};
    r->copyPaths(call, paths, npaths);
}

// No bounds are passed for a stroke, so they stay at the zeros from nextCall.
void VgRecorder::renderStroke(void* uptr, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor,
                              f32 fringe, f32 strokeWidth, const NVGpath* paths, s32 npaths) {
    VgRecorder* r = self(uptr);
    VgRecordedCall& call = r->nextCall(VgCallKind::Stroke);
    call.paint = *paint;
    call.compositeOperation = op;
    call.scissor = *scissor;
    call.fringe = fringe;
    call.strokeWidth = strokeWidth;
    r->copyPaths(call, paths, npaths);
}

void VgRecorder::renderTriangles(void* uptr, NVGpaint* paint, NVGcompositeOperationState op,
                                 NVGscissor* scissor, const NVGvertex* verts, s32 nverts, f32 fringe) {
    VgRecorder* r = self(uptr);
    VgRecordedCall& call = r->nextCall(VgCallKind::Triangles);
    call.paint = *paint;
    call.compositeOperation = op;
    call.scissor = *scissor;
    call.fringe = fringe;
    // A reused slot may still hold the paths of an earlier fill or stroke, which nextCall does not
    // remove.
    call.paths.clear();
    // A negative count is treated as an empty list.
    call.verts.assign(verts, verts + std::max(nverts, 0));
}

// Frees nothing, so recorded calls and textures can still be inspected afterwards.
void VgRecorder::renderDelete(void* uptr) {
    self(uptr)->deletes++;
}

} // namespace qm::test
