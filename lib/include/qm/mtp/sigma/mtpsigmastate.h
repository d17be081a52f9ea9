#pragma once
// The Sigma driver's state of one device, kept in the device record (member `sigma`). The device
// core gives it mtpsigma_init when it initialises the device and never reads it otherwise; the
// driver's connect hook resets what a new session must not inherit. Used on the camera thread, on
// a download thread while the owner hands the device to it for one download (the slots and recent
// names), and on a latch thread for one latched capture.

#include "qm/core/base.h"
#include "qm/core/time.h"

namespace qm {

// Where a capture or an autofocus stands.
enum SigmaPhase : u32 {
    SIGMAPHASE_Idle = 0,
    SIGMAPHASE_Capturing = 1, // SnapCommand for a capture accepted: waiting for its status
    SIGMAPHASE_Focusing = 2,  // SnapCommand for autofocus accepted: waiting for its status
    SIGMAPHASE_Captured = 3,  // the capture finished: waiting for its files
};

constexpr u32 SIGMA_NUM_SLOTS = 16;
constexpr u32 SIGMA_NUM_RECENT = 16;
constexpr u32 SIGMA_NAME_SIZE = 32; // a file name with its terminating NUL

// The data-group values the driver keeps (valid once the first refresh read groups 1 to 3).
struct sigmavalues_t {
    u8 valid = 0;
    u8 shutter = 0;          // group 1 field 0
    u8 aperture = 0;         // group 1 field 1
    u8 iso_auto = 0;         // group 1 field 3 (non-zero: ISO auto)
    u8 iso = 0;              // group 1 field 4
    u8 exposure = 0;         // group 1 field 5
    u8 frame_buffer = 0;     // group 1 field 8
    u8 field10 = 0;          // group 1 field 10, kept only to notice changes
    u8 drive_mode = 0;       // group 2 field 0
    u8 program_mode = 0;     // group 2 field 2
    u8 metering_mode = 0;    // group 2 field 3
    u8 white_balance = 0;    // group 2 field 13
    u8 quality = 0;          // group 2 field 15
    u8 download_flags = 0;   // group 3 field 15 (bit 0: wait for the image's status after a download)
    u8 continuous_speed = 0; // group 4 field 7
    u8 reserved = 0;
};
static_assert(sizeof(sigmavalues_t) == 16, "the state bytes");

// One allowed range of an exposure setting, in 1/256 steps.
struct sigmarange_t {
    u8 valid = 0;
    u8 has_range = 0;
    s16 min = 0;
    s16 max = 0;
    s16 step = 0;
};

// A file announced to the device and not yet cleared from the camera.
struct sigmaslot_t {
    u32 handle = 0;        // 0: free
    bool released = false; // the device is done with the file (saved, or given up): its image may go
    u8 image_id = 0;
    u32 address = 0;
    u32 size = 0;
    char name[SIGMA_NAME_SIZE] = {};
};

enum : u32 {
    SIGMARANGE_Aperture = 0,
    SIGMARANGE_ShutterSpeed = 1,
    SIGMARANGE_ISO = 2,
    SIGMARANGE_Exposure = 3,
};

struct mtpsigma_t {
    u8 control_mode = 1; // ControlMode: 1 App, 0 Camera
    bool buffer_storage = false;
    sigmavalues_t values{};
    sigmarange_t ranges[4] = {};
    u8 focus_modes[4] = {};
    u8 num_focus_modes = 0;
    u8 focus_mode = 0;
    u16 focus_position = 0; // the last position written; 0 unknown

    u32 phase = SIGMAPHASE_Idle;
    u8 pending_image = 0;
    timer_t phase_timer{};

    sigmaslot_t file_slots[SIGMA_NUM_SLOTS] = {}; // not "slots": a Qt keyword where Qt headers come first
    u32 handle_counter = 1;
    char recent_names[SIGMA_NUM_RECENT][SIGMA_NAME_SIZE] = {};
    u8 recent_index = 0;

    u8 frame_buffer_free = 0;
    bool frame_buffer_valid = false;
    u32 lockup_key = 0;
    u16 lockup_logged = 0xFFFF;
    timer_t lockup_timer{};
    bool lockup_started = false;
    bool lockup_reported = false;
    timer_t lost_frame_timer{};
    u64 holding_key = ~u64(0);
    s32 waiting_logged = -1; // the image id last logged as waiting for its save; -1 none
};

// Everything to its starting value; the timers stopped.
void mtpsigma_init(mtpsigma_t& state);

} // namespace qm
