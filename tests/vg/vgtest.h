#pragma once
// The renderer tests' fixture: a core context, a recording back end and a renderer context over it,
// plus geometry helpers for the recorded vertex lists.

#include "qm/vg/vgcontext.h"
#include "support/core_fixture.h"
#include "support/vgrecorder.h"

#include <cmath>
#include <vector>

namespace qm::test {

class VgTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        m_params = m_recorder.params(1);
        m_ctx = nvgCreateInternal(&m_params);
        ASSERT_NE(m_ctx, nullptr);
    }
    void TearDown() override {
        nvgDeleteInternal(m_ctx);
        m_ctx = nullptr;
        CoreTest::TearDown();
    }
    // Replaces the context by one over a back end with the given edge anti-aliasing.
    void recreate(s32 edgeAntiAlias) {
        nvgDeleteInternal(m_ctx);
        m_params = m_recorder.params(edgeAntiAlias);
        m_ctx = nvgCreateInternal(&m_params);
        ASSERT_NE(m_ctx, nullptr);
    }
    NVGstate* state() { return nvg_state(m_ctx); }
    std::vector<f32> commands() const { return {m_ctx->commands, m_ctx->commands + m_ctx->ncommands}; }
    // The points of one flattened path of the cache.
    std::vector<NVGpoint> points(s32 path) const {
        const NVGpath& p = m_ctx->cache->paths[path];
        return {m_ctx->cache->points + p.first, m_ctx->cache->points + p.first + p.count};
    }

    VgRecorder m_recorder;
    NVGparams m_params{};
    NVGcontext* m_ctx = nullptr;
};

// Signed shoelace area of a closed polygon given by the vertices at first, first + step, ... below
// end: negative for the turn the flattening gives a solid path (counter-clockwise on the screen,
// whose y axis points down).
inline f64 signed_shoelace(const std::vector<NVGvertex>& v, size_t first, size_t step, size_t end) {
    f64 sum = 0;
    size_t prev = first;
    while (prev + step < end)
        prev += step;
    for (size_t i = first; i < end; i += step) {
        sum += f64(v[prev].x) * v[i].y - f64(v[i].x) * v[prev].y;
        prev = i;
    }
    return sum * 0.5;
}

// Shoelace area of a closed polygon given by the vertices at first, first + step, ... below end.
inline f64 shoelace(const std::vector<NVGvertex>& v, size_t first, size_t step, size_t end) {
    return std::fabs(signed_shoelace(v, first, step, end));
}

// The two rows of a fringe or stroke strip without the two vertices that close it: the left (even)
// and the right (odd) vertices.
inline f64 strip_row_area(const std::vector<NVGvertex>& strip, size_t row) {
    return shoelace(strip, row, 2, strip.size() - 2);
}

} // namespace qm::test
