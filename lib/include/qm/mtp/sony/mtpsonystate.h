#pragma once
// The Sony Alpha driver's state of one device, kept in the device record (member `sony`). The device
// core gives it mtpsony_init when it initialises the device and never reads it otherwise; the
// driver's connect and close hooks reset the session part.

#include "qm/core/base.h"
#include "qm/core/time.h"
#include "qm/mtp/sony/mtpsonywalk.h"

namespace qm {

// The shutter button sequence of a running capture.
enum SonyCaptureSequence : u32 {
    SONYCAPTURESEQUENCE_Idle = 0,
    SONYCAPTURESEQUENCE_Pressed = 2,  // half and full press are held
    SONYCAPTURESEQUENCE_Released = 3, // both released; waiting for the photo or for capture_timer
};

struct mtpsony_t {
    u32 protocol_version = 0;    // from GetDeviceInfoEx: 300 or an older one; 0 when never read
    bool redo_handshake = false; // set by close: the next connect repeats the handshake
    u32 capture_sequence = SONYCAPTURESEQUENCE_Idle;
    bool capture_ok = false; // the photo of the running capture was seen
    timer_t capture_timer{}; // limit of the running capture sequence
    timer_t powerzoom_timer{};
    u64 liveview_offset = 0;
    u64 liveview_zoom_value = 0;
    s32 powerzoom_reversals = 0;
    u32 powerzoom_last_position = 0;
    u8 powerzoom_direction = 6; // ZoomStep of the last pulse; 6 none
    sonywalk_t walk;            // the last GetDevicePropValues reply; emptied by connect and close
};

void mtpsony_init(mtpsony_t& sony);

} // namespace qm
