// The built-in self-tests: the runner, the five cases and the functions they check.

#include "qm/app/app_selftest.h"

#include "qm/core/log.h"
#include "qm/core/utf8.h"

#include <cstdio>

namespace qm {

namespace {

// Runs a fixed list of cases that compare the geometry functions of the scene with tables of
// expected results. selftest_run() goes through s_cases; each case calls the functions through
// s_functions, so a test can swap in others with selftest_set_functions(). A failed check prints
// its line and sets the flag in s_run, and the runner reads that flag after each case to print the
// verdict and count failures. The state is static and shared, so runs must not overlap.
struct selftestrun_t {
    s32 cases_run = 0;
    s32 cases_failed = 0;
    bool failed = false;
};

selftestrun_t s_run;

// The entries are matched to the members of selftestfunctions_t by position, so the order here
// must follow that struct.
const selftestfunctions_t s_defaultFunctions = {
    &surface_rect,      &compute_image_geometry, &fit_loupe_scale,
    &clamp_loupe_scale, &project_loupe_uvrect,   &compute_loupe_uvrect,
};

selftestfunctions_t s_functions = s_defaultFunctions;

// Compares edge by edge through float_eq(), as the computed edges are floating-point values.
bool rect_eq(const Rect2& a, const Rect2& b) {
    return float_eq(a.left(), b.left()) && float_eq(a.top(), b.top()) && float_eq(a.right(), b.right()) &&
           float_eq(a.bottom(), b.bottom());
}

// A failed check: the case is marked and the check's line printed at once.
void check_failed(const char* format, const char* caseName, const char* check) {
    selftest_fail();
    console_printf(format, caseName, check);
}

// Each check's own line; the number in it names the check.
#define QM_SELFTEST_CHECK(condition, caseName, line, text)                                                   \
    do {                                                                                                     \
        if (!(condition)) check_failed("ERROR: (%s:" #line ") ASSERT_TRUE: %s\n", caseName, text);           \
    } while (false)

struct selftestcase_t {
    const char* rest; // the name after "Scene"
    void (*run)();
};

// A case runs only if it is listed here, in this order. The name leaves out "Scene", which
// selftest_run() prints in front of it.
const selftestcase_t s_cases[] = {
    {"SurfaceRect", &selftest_scene_surface_rect},
    {"ComputeImageGeometry", &selftest_scene_compute_image_geometry},
    {"ClampLoupeScale", &selftest_scene_clamp_loupe_scale},
    {"ProjectLoupeUVRect", &selftest_scene_project_loupe_uvrect},
    {"ComputeLoupeUVRect", &selftest_scene_compute_loupe_uvrect},
};

} // namespace

const selftestfunctions_t& selftest_default_functions() {
    return s_defaultFunctions;
}

// The table is copied, so the caller's struct need not outlive the call. Null brings the default
// functions back.
void selftest_set_functions(const selftestfunctions_t* functions) {
    s_functions = functions ? *functions : s_defaultFunctions;
}

// Only marks the current case; the count goes up once in selftest_run(), however many checks of
// the case fail.
void selftest_fail() {
    s_run.failed = true;
}

// Starts from fresh counts each time and returns 1 if a case failed and 0 otherwise, the form of a
// process exit status.
s32 selftest_run() {
    s_run = selftestrun_t();
    for (const selftestcase_t& c : s_cases) {
        ++s_run.cases_run;
        // Cleared before each case, or one failure would mark the cases after it as failed too.
        s_run.failed = false;
        c.run();
        console_printf("%s: %s%s\n", s_run.failed ? "failed" : "passed", "Scene", c.rest);
        if (s_run.failed) ++s_run.cases_failed;
    }
    return s_run.cases_failed > 0 ? 1 : 0;
}

void selftest_scene_surface_rect() {
    const char* name = "SceneSurfaceRect";
    const selftestvectors_t<selftestsurfacerect_t> table = selftest_surface_rect_vectors();
    // A failed check does not leave the loop, so one run reports each wrong row. The printed line
    // does not name the row.
    for (u32 i = 0; i < table.count; ++i) {
        const selftestsurfacerect_t& p = table.rows[i];
        const Rect2 rect = s_functions.surface_rect(p.image);
        QM_SELFTEST_CHECK(rect_eq(rect, p.rect), name, 40, "rect_eq(rect, p.rect)");
    }
}

void selftest_scene_compute_image_geometry() {
    const char* name = "SceneComputeImageGeometry";
    const selftestvectors_t<selftestimagegeometry_t> table = selftest_image_geometry_vectors();
    for (u32 i = 0; i < table.count; ++i) {
        const selftestimagegeometry_t& p = table.rows[i];
        Rect2 image_ssrect;
        Rect2 image_uvrect;
        // The two results are checked separately, so the number in the printed line tells which
        // rectangle is wrong.
        s_functions.compute_image_geometry(p.image, p.image_lsrect, p.display_ssrect, image_ssrect,
                                           image_uvrect);
        QM_SELFTEST_CHECK(rect_eq(image_ssrect, p.image_ssrect), name, 105,
                          "rect_eq(image_ssrect, p.image_ssrect)");
        QM_SELFTEST_CHECK(rect_eq(image_uvrect, p.image_uvrect), name, 106,
                          "rect_eq(image_uvrect, p.image_uvrect)");
    }
}

void selftest_scene_clamp_loupe_scale() {
    const char* name = "SceneClampLoupeScale";
    const selftestvectors_t<selftestloupescale_t> table = selftest_loupe_scale_vectors();
    for (u32 i = 0; i < table.count; ++i) {
        const selftestloupescale_t& p = table.rows[i];
        // The expected scales include the raise that keeps the loupe within the image, so this
        // tests more than the plain limits checked below.
        const s32 clamped_scale = s_functions.fit_loupe_scale(p.image, p.loupe_ssrect, p.scale, true);
        QM_SELFTEST_CHECK(clamped_scale == p.clamped_scale, name, 163, "clamped_scale == p.clamped_scale");
    }
    s32 (*const clamp)(s32) = s_functions.clamp_loupe_scale;
    // These checks take both limits and the first value beyond each: 400 stays while 401 becomes
    // 400, and 20 stays while 19 becomes 20.
    QM_SELFTEST_CHECK(clamp(100) == 100, name, 166, "clamp_loupe_scale(100) == 100");
    QM_SELFTEST_CHECK(clamp(400) == 400, name, 167, "clamp_loupe_scale(400) == 400");
    QM_SELFTEST_CHECK(clamp(401) == 400, name, 168, "clamp_loupe_scale(401) == 400");
    QM_SELFTEST_CHECK(clamp(20) == 20, name, 169, "clamp_loupe_scale(20) == 20");
    QM_SELFTEST_CHECK(clamp(19) == 20, name, 170, "clamp_loupe_scale(19) == 20");
}

void selftest_scene_project_loupe_uvrect() {
    const char* name = "SceneProjectLoupeUVRect";
    const selftestvectors_t<selftestprojectloupe_t> table = selftest_project_loupe_vectors();
    for (u32 i = 0; i < table.count; ++i) {
        const selftestprojectloupe_t& p = table.rows[i];
        const Rect2 loupe_ssrect = s_functions.project_loupe_uvrect(p.image, p.image_ssrect, p.loupe_uvrect);
        QM_SELFTEST_CHECK(rect_eq(loupe_ssrect, p.loupe_ssrect), name, 240,
                          "rect_eq(loupe_ssrect, p.loupe_ssrect)");
    }
}

void selftest_scene_compute_loupe_uvrect() {
    const char* name = "SceneComputeLoupeUVRect";
    const selftestvectors_t<selftestloupeuvrect_t> table = selftest_loupe_uvrect_vectors();
    for (u32 i = 0; i < table.count; ++i) {
        const selftestloupeuvrect_t& p = table.rows[i];
        // The loupe rectangle is in screen units and the result in fractions of the stored image,
        // so this covers scale, orientation and the limits at the image edge together.
        const Rect2 loupe_uvrect =
            s_functions.compute_loupe_uvrect(p.image, p.loupe_ssrect, p.scale, Vec2(p.x, p.y));
        QM_SELFTEST_CHECK(rect_eq(loupe_uvrect, p.loupe_uvrect), name, 343,
                          "rect_eq(loupe_uvrect, p.loupe_uvrect)");
    }
}

} // namespace qm

#undef QM_SELFTEST_CHECK
