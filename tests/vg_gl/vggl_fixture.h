#pragma once
// The fixture of the OpenGL back end's tests: the harness's first context current for each test,
// and no GL error left behind by it.

#include "vgharness/glharness.h"

#include "qm/vg/gl/vggl.h"
#include "qm/vg/vgcontext.h"
#include "support/core_fixture.h"
#include "vg/gl/vgglrecords.h"

#include <gtest/gtest.h>

namespace qm::test {

// The flags the tests create their contexts with.
constexpr s32 FLAGS = NVG_ANTIALIAS | NVG_SCISSORING;

class VgGlTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        GlHarness& harness = GlHarness::instance();
        ASSERT_TRUE(harness.ok()) << harness.error();
        ASSERT_TRUE(harness.makeCurrentA());
    }
    void TearDown() override {
        GlHarness::instance().makeCurrentA();
        EXPECT_EQ(gl_error(), 0u) << "a GL error was left";
        CoreTest::TearDown();
    }
    // The back end behind a context made by the harness.
    static vggl::Context* backend(NVGcontext* vg) { return static_cast<vggl::Context*>(vg->params.userPtr); }
};

} // namespace qm::test
