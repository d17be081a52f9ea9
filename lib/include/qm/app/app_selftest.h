#pragma once
// The built-in self-tests (orvanta6 -t): the five scene functions of the image views checked against
// tables of expected results compiled into the program. Each case prints one line to standard
// output, "passed: SceneSurfaceRect" or "failed: ...", flushed at once; every failed check prints
// "ERROR: (<case>:<line>) ASSERT_TRUE: <check>" before it. A case always runs all its vectors.
// The run needs no Qt application object and no window; it runs on the calling thread and keeps
// its counters in process-wide state (one run at a time).

#include "qm/core/base.h"
#include "qm/image/geometry.h"
#include "qm/image/pixels.h"

namespace qm {

// ---- the run ----

// Runs the five cases in order. Returns 1 when any case failed, else 0 (the process's exit status).
s32 selftest_run();
// Marks the current case as failed; called by every failed check.
void selftest_fail();

// The five cases, in the order the run takes them.
void selftest_scene_surface_rect();
void selftest_scene_compute_image_geometry();
void selftest_scene_clamp_loupe_scale();
void selftest_scene_project_loupe_uvrect();
void selftest_scene_compute_loupe_uvrect();

// ---- the functions under test ----

// The geometry functions the cases call. A test puts a wrong one in place to see a case fail.
struct selftestfunctions_t {
    Rect2 (*surface_rect)(const pixelinfo_t& info);
    void (*compute_image_geometry)(const pixelinfo_t& info, const Rect2& image_lsrect,
                                   const Rect2& display_ssrect, Rect2& image_ssrect, Rect2& image_uvrect);
    s32 (*fit_loupe_scale)(const pixelinfo_t& info, const Rect2& loupe_ssrect, s32 scale, bool clamp);
    s32 (*clamp_loupe_scale)(s32 scale);
    Rect2 (*project_loupe_uvrect)(const pixelinfo_t& info, const Rect2& image_ssrect,
                                  const Rect2& loupe_uvrect);
    Rect2 (*compute_loupe_uvrect)(const pixelinfo_t& info, const Rect2& loupe_ssrect, s32 scale,
                                  const Vec2& focus);
};

// The program's own geometry functions.
const selftestfunctions_t& selftest_default_functions();
// Makes the cases call these functions (copied); null returns to the program's own. Not for use
// while a run is in progress.
void selftest_set_functions(const selftestfunctions_t* functions);

// ---- the vector tables ----

// Every image of the tables has pixel format 1 (RGBA).

struct selftestsurfacerect_t {
    pixelinfo_t image;
    Rect2 rect; // expected surface rectangle
};

struct selftestimagegeometry_t {
    pixelinfo_t image;
    Rect2 image_lsrect;
    Rect2 display_ssrect;
    Rect2 image_ssrect; // expected
    Rect2 image_uvrect; // expected
};

// The loupe's zoom raised to the smallest usable one, then clamped.
struct selftestloupescale_t {
    pixelinfo_t image;
    Rect2 loupe_ssrect;
    s32 scale;
    s32 clamped_scale; // expected
};

struct selftestprojectloupe_t {
    pixelinfo_t image;
    Rect2 image_ssrect;
    Rect2 loupe_uvrect;
    Rect2 loupe_ssrect; // expected
};

struct selftestloupeuvrect_t {
    pixelinfo_t image;
    Rect2 loupe_ssrect;
    f32 x; // focus point, 0 to 1 over the displayed image
    f32 y;
    s32 scale;          // percent
    Rect2 loupe_uvrect; // expected
};

// A table: its rows and their number. The rows live as long as the program.
template <typename T> struct selftestvectors_t {
    const T* rows;
    u32 count;
};

selftestvectors_t<selftestsurfacerect_t> selftest_surface_rect_vectors();
selftestvectors_t<selftestimagegeometry_t> selftest_image_geometry_vectors();
selftestvectors_t<selftestloupescale_t> selftest_loupe_scale_vectors();
selftestvectors_t<selftestprojectloupe_t> selftest_project_loupe_vectors();
selftestvectors_t<selftestloupeuvrect_t> selftest_loupe_uvrect_vectors();

} // namespace qm
