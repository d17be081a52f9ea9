#pragma once
// The Canon driver's state of one device, kept in the device record (member `canon`). The device
// core gives it mtpcanon_init when it initialises the device and mtpcanon_term when it frees it, and
// never reads it otherwise; the driver's connect hook resets the session part.

#include "qm/core/array.h"
#include "qm/core/base.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpobjectinfo.h"

namespace qm {

struct mtpcanon_t {
    mtpbuffer_t events{};      // receives every GetEvent payload
    bool opening = false;      // the open hook runs: new objects and transfers are deferred
    bool evf_style = false;    // the model reads and writes live view state the newer way
    u8 destination_mode = 3;   // capture destination: 0 card, 1 computer, 2 both, 3 not yet known
    bool af_by_doaf = false;   // the pending autofocus was started with DoAf (else a half press)
    bool bulb_by_mode = false; // the exposure mode signalled bulb
    bool transfer_seen = false;
    bool video_destination_override = false;
    s32 chosen_destination = -1;  // a Storage index without a camera value of its own; -1 none
    s32 initial_destination = -1; // the first CaptureDestination value the camera reported
    s32 saved_drive_mode = -1;    // drive mode set aside for a bulb exposure; -1 none
    u32 camera_status = 0;        // the last CameraStatusChanged (0 idle)
    s32 available_shots = -1;
    s32 custom_function_id = -1; // the mirror lock-up custom function, from CustomFuncEx
    s32 custom_function_group = -1;
    s32 liveview_offset_x = 0;
    s32 liveview_offset_y = 0;
    array_t<u32> deferred_objects{};
    array_t<mtpobjectinfo_t> deferred_transfers{};
};

void mtpcanon_init(mtpcanon_t& state);
// Releases the event buffer and the deferred lists.
void mtpcanon_term(mtpcanon_t& state);

} // namespace qm
