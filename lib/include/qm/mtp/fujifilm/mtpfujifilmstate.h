#pragma once
// The Fujifilm driver's state of one device, kept in the device record (member `fujifilm`). The
// device core gives it mtpfujifilm_init when it initialises the device and never reads it otherwise;
// the driver's open and connect hooks reset it. Used on the camera thread, and on a latch thread
// while the owner hands the device to it for one latched capture.

#include "qm/core/base.h"
#include "qm/core/time.h"

#include <vector>

namespace qm {

// The step a capture waits at.
enum FujifilmCapturePhase : s32 {
    FUJIFILMCAPTUREPHASE_None = 0,
    FUJIFILMCAPTUREPHASE_Focusing = 1, // half pressed: waiting for the autofocus result
    FUJIFILMCAPTUREPHASE_Ready = 2,    // waiting for the camera's ready-to-release bit
};

struct mtpfujifilm_t {
    bool object_poll = true;      // look for a new object on the next poll
    bool objects_listed = false;  // the poll has looked at the camera's objects since connect
    std::vector<u32> seen_handles{}; // listed at that first look, or taken since: never taken again
                                     // while Storage is "Both"
    s16 wanted_priority = 0;      // 1 camera, 2 computer; 0 until set
    s16 current_priority = 0;     // the priority last written or read
    s32 last_focal_length = -1;   // the focal length the aperture list was last asked for
    u32 liveview_transaction = 0; // InitiateOpenCapture's transaction id while live view runs
    u16 liveview_zoom_code = 0;   // the LiveZoom code in use
    u32 failed_zoom_codes = 0;    // bit n: zooming in with code n failed
    bool focus_area_known = false;
    s32 focus_area_x = 0; // focus-point units right of the frame centre
    s32 focus_area_y = 0; // focus-point units above the frame centre
    s32 focus_area_size = 0;
    f32 focus_point_spacing = 0.0f; // fraction of the sensor width between two focus points
    bool afs_handled = false;       // release priority forced (or found) for AF-S
    bool afc_handled = false;       // ... and for AF-C
    s16 afs_restore = 0;            // the AF-S value to write back at close; 0 nothing
    s16 afc_restore = 0;
    s32 capture_phase = FUJIFILMCAPTUREPHASE_None;
    timer_t capture_timer{};
    std::vector<u16> apertures{}; // the last aperture list of the lens (f-number x 100)
    u32 not_integer_warned = 0;   // bit n: the Warning of the n-th property read as an integer
                                  // (fujifilm_integer_value) that was not one has been given
};

// Everything to its starting value; the timer stopped.
void mtpfujifilm_init(mtpfujifilm_t& state);

} // namespace qm
