#pragma once
// The Sony UMC driver's state of one device, kept in the device record (member `umc`). The device
// core gives it mtpumc_init when it initialises the device and never reads it otherwise; the
// driver's open, connect and close hooks reset the session part.

#include "qm/core/base.h"
#include "qm/core/time.h"
#include "qm/mtp/sony/mtpsonywalk.h"

namespace qm {

struct mtpumc_t {
    u32 af_sequence = 0;     // 1 while an AF capture holds S1 and S2
    bool capture_ok = false; // the photo of the running capture was seen
    timer_t capture_timer{}; // limit of the running capture
    u16 held_focus_code = 0; // the continuous focus control held; 0 none
    timer_t focus_timer{};   // how long the held focus control stays pressed
    u8 zoom_direction = 6;   // ZoomStep of the zoom control held: Tele1, Wide1, 6 none
    // The power zoom move under way: the direction last pressed, its changes, and the position the
    // lens last showed with the time since it moved.
    u8 zoom_last_pressed = 6;
    s32 zoom_reversals = 0;
    s32 zoom_last_position = -1;
    timer_t zoom_still_timer{};
    sonywalk_t walk; // the last GetAllExtDevicePropInfo reply; emptied by open, connect and close
};

void mtpumc_init(mtpumc_t& umc);

} // namespace qm
