#pragma once
// Shared by the renderer's modules: the memory tag of its arrays, array growth and the path cache
// operations that the context module calls.

#include "qm/core/memory.h"
#include "qm/vg/vgcontext.h"

#include <cstring>

namespace qm {

constexpr u32 NVG_TAG = make_tag("nvg");

// Replaces *array by a block of `capacity` elements keeping the first `keep` of them; false (and the
// array untouched) when the block cannot be allocated.
template <typename T> bool nvg_realloc(T*& array, s32 keep, s32 capacity) {
    T* grown = static_cast<T*>(memory_alloc(u64(capacity) * sizeof(T), alignof(T), NVG_TAG, 0));
    if (!grown) return false;
    if (array && keep > 0) std::memcpy(grown, array, u64(keep) * sizeof(T));
    memory_free(array);
    array = grown;
    return true;
}

// A path cache with room for 128 points, 16 paths and 256 vertices; null on failure.
NVGpathCache* nvg_cache_create();
void nvg_cache_delete(NVGpathCache* cache);
// Drops the points and paths (the vertex array is kept).
void nvg_cache_clear(NVGpathCache* cache);

// Fills one vertex; the next one.
inline NVGvertex* vset(NVGvertex* v, f32 x, f32 y, f32 u, f32 vv) {
    v->x = x;
    v->y = y;
    v->u = u;
    v->v = vv;
    return v + 1;
}

} // namespace qm
