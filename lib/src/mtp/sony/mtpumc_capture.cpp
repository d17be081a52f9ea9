// The Sony UMC driver's session hooks: open, connect and close, the poll cycle with its shot and
// focus checks, captures (manual focus: S2 alone; autofocus: S1 and S2 held until the photo), bulb,
// autofocus, continuous focus steps, movie recording, live view and the power zoom.

#include "mtp/mtpdevice_text.h"
#include "mtpsony_internal.h"

#include "qm/camera/camera.h"
#include "qm/core/log.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "qm/mtp/sony/mtpumc.h"

#include <cstdlib>

namespace qm {

namespace {

constexpr u16 CTRL_MovieRecording = 0xD60F;
constexpr u16 CTRL_ZoomWideOneShot = 0xD613;
constexpr u16 CTRL_ZoomTeleOneShot = 0xD614;
constexpr u16 CTRL_S2 = 0xD617;
constexpr u16 CTRL_S1 = 0xD61D;
constexpr u16 CTRL_ZoomTele = 0xD63C;
constexpr u16 CTRL_ZoomWide = 0xD63E;
constexpr u16 CTRL_FocusNear = 0xD6A3;
constexpr u16 CTRL_FocusFar = 0xD6A4;
constexpr u16 PROP_ShootingFileInfo = 0xD6C6;
constexpr u16 PROP_MovieRecordingState = 0xD6CD;
constexpr u16 PROP_OperatingMode = 0xD6E2;
constexpr u16 PROP_FocusIndicator = 0xD6EC;
// The values for the two-byte controls. A control set to PRESS stays held until RELEASE is sent,
// which is why so much of the code below keeps track of what is held.
constexpr u16 PRESS = 2;
constexpr u16 RELEASE = 1;
constexpr s64 BULB_CAPTURE_LIMIT_S = 10;
// Both zoom tolerances guard against endless hunting. The first is in the units of the zoom
// position, which the property text shows as a percentage; the second counts changes of direction.
constexpr s32 ZOOM_CLOSE_ENOUGH = 5;
constexpr s32 ZOOM_REVERSAL_LIMIT = 5;
constexpr s64 ZOOM_STILL_LIMIT_MS = 2000;
// Hold times for the small, medium and large focus step, in the order of the step values.
constexpr s64 FOCUS_HOLD_MS[3] = {50, 200, 1000};

// The property's current value read afresh (the all-properties read of this poll); null without it.
mtppropertyinfo_t* current(mtpdevice_t& device, u16 code) {
    return mtp_device_property_updated(device, code, true);
}

// The property's current number read afresh; false without the property or when the camera describes
// it as something else than a number (said once per description), as if it were missing.
bool current_number(mtpdevice_t& device, u16 code, s32& value) {
    mtppropertyinfo_t* prop = current(device, code);
    return prop != nullptr && mtp_device_integer_value(device, *prop, value);
}

// Mode 1 is the "MF" row of the focus mode texts. When the mode cannot be read the answer is
// false, so captures then take the autofocus way.
bool manual_focus(mtpdevice_t& device) {
    s32 mode = 0;
    return current_number(device, PROP_UmcFocusMode, mode) && mode == 1;
}

bool recording(mtpdevice_t& device) {
    s32 state = 0;
    return current_number(device, PROP_MovieRecordingState, state) && state == 1;
}

void log_capture_finished(const mtpdevice_t& device) {
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] UMC capture finished", mtp_device_name(device));
}

// Can be called with nothing held: no command is sent then and just the timer is stopped. The held
// code is cleared whether or not the release got through, so the release is not repeated.
void release_focus(mtpdevice_t& device) {
    mtpumc_t& umc = device.umc;
    if (umc.held_focus_code != 0) {
        mtp_umc_control(device, umc.held_focus_code, RELEASE);
        umc.held_focus_code = 0;
    }
    timer_stop(umc.focus_timer);
}

// Lets go of the zoom control held, keeping the target.
void release_zoom_control(mtpdevice_t& device) {
    mtpumc_t& umc = device.umc;
    if (umc.zoom_direction == ZOOMSTEP_Wide1) {
        mtp_umc_control(device, CTRL_ZoomWide, RELEASE);
    } else if (umc.zoom_direction == ZOOMSTEP_Tele1) {
        mtp_umc_control(device, CTRL_ZoomTele, RELEASE);
    }
    umc.zoom_direction = DIRECTION_None;
}

// The move ends: control released, target cleared, the request finished.
void end_zoom_move(mtpdevice_t& device, bool success) {
    mtp_umc_zoom_release(device);
    mtpumc_t& umc = device.umc;
    umc.zoom_last_pressed = DIRECTION_None;
    umc.zoom_reversals = 0;
    timer_stop(umc.zoom_still_timer);
    if (device.camera.powerzoom.is_pending) {
        mtp_device_powerzoom_finished(device, success);
    }
}

// Clears what a former session left behind without sending commands, so it must not be used to let
// go of controls on a connected camera; mtp_umc_close does that.
void reset_session(mtpumc_t& umc) {
    sonywalk_clear(umc.walk);
    umc.af_sequence = 0;
    umc.capture_ok = false;
    timer_stop(umc.capture_timer);
    umc.zoom_direction = DIRECTION_None;
    umc.zoom_last_pressed = DIRECTION_None;
    umc.zoom_reversals = 0;
}

} // namespace

// ---- session ----

bool mtp_umc_open(mtpdevice_t& device) {
    reset_session(device.umc);
    return true;
}

bool mtp_umc_connect(mtpdevice_t& device) {
    reset_session(device.umc);
    // Fills the property entries before the first poll, so that bulb state, zoom position and
    // settings have values as soon as the camera counts as connected.
    mtp_umc_read_all_properties(device);
    // A negative sensor size would turn into a huge number when made unsigned, so it is replaced
    // by zero first.
    device.camera.liveview.sensor_width = u32(device.sensor_width > 0 ? device.sensor_width : 0);
    device.camera.liveview.sensor_height = u32(device.sensor_height > 0 ? device.sensor_height : 0);
    return true;
}

// Lets go of whatever is still held and then sets the operating mode. S2 is released before S1,
// the reverse of the order in which they are pressed. The flags are checked one by one because a
// capture, a bulb exposure and an autofocus each keep their own record of holding the buttons.
void mtp_umc_close(mtpdevice_t& device) {
    mtpumc_t& umc = device.umc;
    sonywalk_clear(umc.walk);
    mtp_umc_zoom_release(device);
    timer_stop(umc.capture_timer);
    timer_stop(umc.focus_timer);
    if (umc.af_sequence != 0) {
        umc.af_sequence = 0;
        mtp_umc_control(device, CTRL_S2, RELEASE);
        mtp_umc_control(device, CTRL_S1, RELEASE);
    }
    if (device.camera.bulb.is_pending) {
        mtp_umc_control(device, CTRL_S2, RELEASE);
        mtp_umc_control(device, CTRL_S1, RELEASE);
    }
    if (device.camera.autofocus.is_pending) {
        mtp_umc_control(device, CTRL_S1, RELEASE);
    }
    release_focus(device);

    mtppropertyinfo_t* mode = current(device, PROP_OperatingMode);
    // A camera without this property has nothing to set, which is not logged as an error.
    if (!mode) return;
    const MtpValue& values = mode->dataset.values;
    const u64 count = mtp_device_integer_list(device, *mode) ? mtpvalue_array_size(values) : 0;
    for (u64 i = 0; i < count; ++i) {
        // The write takes an index, so the list is searched for the position of the value 2. With
        // the list 1, 2, index 1 is written. A missing value and a failed write both end in the
        // error below.
        if (mtpvalue_array_get_int64(values, i) != 2) continue;
        if (mtp_device_write_property_index(device, PROP_OperatingMode, i)) {
            // "operatong" as the camera's own logs have always spelled it.
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] UMC operatong mode set to: %u",
                       mtp_device_name(device), 2u);
            return;
        }
        break;
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to set UMC operating mode",
               mtp_device_name(device));
}

// ---- capture, bulb, autofocus ----

bool mtp_umc_capture(mtpdevice_t& device) {
    mtpumc_t& umc = device.umc;
    umc.af_sequence = 0;
    umc.capture_ok = false;
    if (manual_focus(device)) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] UMC MF capture started",
                   mtp_device_name(device));
        mtp_device_notify_owner(device);
        const bool pressed = mtp_umc_control(device, CTRL_S2, PRESS);
        // The release is sent just after a successful press. The shot is complete as a command at
        // this point, and the timer started below bounds the wait for the photo.
        const bool released = pressed && mtp_umc_control(device, CTRL_S2, RELEASE);
        if (!pressed || !released) return false;
        timer_start(umc.capture_timer, CAPTURE_LIMIT_S, TimeUnit::Seconds);
        return true;
    }
    // S1 goes first so that the camera focuses, then S2 takes the photo. If S2 fails, S1 has to be
    // released again, or the camera would stay half-pressed with nothing recorded to undo it.
    if (!mtp_umc_control(device, CTRL_S1, PRESS)) return false;
    mtp_device_notify_owner(device);
    if (!mtp_umc_control(device, CTRL_S2, PRESS)) {
        mtp_umc_control(device, CTRL_S1, RELEASE);
        return false;
    }
    // From here the poll owns the two buttons: it releases them when the capture timer has stopped
    // or run out.
    umc.af_sequence = 1;
    umc.capture_ok = false;
    timer_start(umc.capture_timer, CAPTURE_LIMIT_S, TimeUnit::Seconds);
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] UMC AF capture sequence started: -> %d",
               mtp_device_name(device), s32(umc.af_sequence));
    return true;
}

// Refused in manual focus. Otherwise S1 stays held after the return, and the poll releases it once
// the focus indicator gives a result or the timer runs out.
bool mtp_umc_autofocus(mtpdevice_t& device) {
    if (manual_focus(device)) return false;
    if (!mtp_umc_control(device, CTRL_S1, PRESS)) return false;
    timer_start(device.autofocus_timer, AUTOFOCUS_LIMIT_S, TimeUnit::Seconds);
    return true;
}

bool mtp_umc_start_bulb(mtpdevice_t& device) {
    // Cleared so that a photo from an earlier capture is not counted for this exposure.
    device.umc.capture_ok = false;
    return mtp_umc_control(device, CTRL_S1, PRESS) && mtp_umc_control(device, CTRL_S2, PRESS);
}

bool mtp_umc_end_bulb(mtpdevice_t& device) {
    bool ok = mtp_umc_control(device, CTRL_S2, RELEASE);
    if (ok) ok = mtp_umc_control(device, CTRL_S1, RELEASE);
    // Started even if a release failed, so the wait for the photo has a limit in that case too.
    // The poll leaves its timeout checks aside while bulb is pending, so this timer counts once
    // the exposure is over.
    timer_start(device.umc.capture_timer, BULB_CAPTURE_LIMIT_S, TimeUnit::Seconds);
    return ok;
}

// ---- poll ----

void mtp_umc_poll_events(mtpdevice_t& device) {
    mtpumc_t& umc = device.umc;
    camera_t& cam = device.camera;
    if (device.pop_event_fn) {
        mtpdeviceevent_t event;
        while (device.pop_event_fn(event, device.user_data)) {
            mtp_device_handle_event(device, event.code, sony_params({event.param}));
        }
    }
    mtp_umc_read_all_properties(device);

    if (cam.autofocus.is_pending) {
        s32 value = 0;
        const bool known = current_number(device, PROP_FocusIndicator, value);
        // 2 and 6 count as focused, 3 and 5 as missed; other values mean waiting on. When the time
        // runs out without a result, S1 is released as well and the autofocus is reported as
        // failed.
        const bool focused = known && (value == 2 || value == 6);
        const bool missed = known && (value == 3 || value == 5);
        if (focused || missed || !timer_is_running(device.autofocus_timer)) {
            mtp_umc_control(device, CTRL_S1, RELEASE);
            mtp_device_autofocus_finished(device, focused);
        }
    }

    if (s32 info = 0; current_number(device, PROP_ShootingFileInfo, info)) {
        const u32 value = u32(info);
        // From 0x8000 upwards a photo is waiting under the fixed SHOT_HANDLE. Since the handle is
        // the same for successive photos, it is added just when the device does not hold it
        // already; otherwise the same photo would be announced again at the next poll.
        if (value >= 0x8000) {
            if (!mtp_device_holds_handle(device, SHOT_HANDLE) &&
                mtp_device_object_added(device, SHOT_HANDLE, true) && cam.capture.is_pending) {
                umc.capture_ok = true;
            }
        } else if (value == 0 && umc.capture_ok && cam.capture.is_pending) {
            // The value is back at 0 after a photo was seen, so the capture is complete. With
            // manual focus it is finished right here. With autofocus, stopping the timer is the
            // signal: the block below sees af_sequence 1 with a stopped timer and releases the
            // buttons in the same poll.
            timer_stop(umc.capture_timer);
            if (umc.af_sequence == 0) {
                mtp_device_capture_finished(device, true);
                log_capture_finished(device);
            }
        }
    }

    if (!cam.bulb.is_pending) {
        // Reached both by a finished photo and by a timeout; capture_ok tells them apart when the
        // result is reported. The sequence is set to 0 first, so the releases are sent once.
        if (umc.af_sequence == 1 && !timer_is_running(umc.capture_timer)) {
            umc.af_sequence = 0;
            mtp_umc_control(device, CTRL_S2, RELEASE);
            mtp_umc_control(device, CTRL_S1, RELEASE);
            if (cam.capture.is_pending) mtp_device_capture_finished(device, umc.capture_ok);
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] UMC AF capture sequence: %d -> %d",
                       mtp_device_name(device), 1, 0);
        } else if (umc.af_sequence == 0 && cam.capture.is_pending && !timer_is_running(umc.capture_timer)) {
            // The timeout for captures without held buttons. A capture finished further up must no
            // longer be pending here, or its stopped timer would have it reported again as failed.
            mtp_device_capture_finished(device, false);
            log_capture_finished(device);
        }
    }

    if (cam.powerzoom.is_pending) {
        // A pending request without a target has nothing to move to and ends as a success. This
        // also keeps negative targets away from mtp_umc_zoom_step, which asserts on -1.
        if (cam.powerzoom.target < 0) {
            end_zoom_move(device, true);
        } else {
            mtp_umc_zoom_step(device);
        }
    }

    // The hold time is checked once per poll, so the real hold lasts up to one poll interval
    // longer than the time in FOCUS_HOLD_MS.
    if (umc.held_focus_code != 0 && !timer_is_running(umc.focus_timer)) {
        release_focus(device);
    }
}

// ---- live view and focus ----

bool mtp_umc_enable_liveview(mtpdevice_t& device, bool enable) {
    camera_set_liveview_enabled(device, enable);
    return true;
}

void mtp_umc_update_liveview(mtpdevice_t& device) {
    camera_set_liveview_status(device, device.camera.liveview.is_enabled, false, false);
}

// Fetches one frame as an object under a fixed handle. The payload starts with two 32-bit numbers,
// the offset of the image from the start of the payload and its size. Frames that are empty,
// malformed or cannot be stored are dropped without being counted.
void mtp_umc_get_liveview_image(mtpdevice_t& device) {
    camera_t& cam = device.camera;
    if (!cam.liveview.is_enabled) return;
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetObject, sony_params({LIVEVIEW_HANDLE}))) return;
    const u8* data = mtpbuffer_ptr(buffer);
    const u64 size = data ? mtpbuffer_payload_size(buffer) : 0;
    if (size == 0) return;
    const u32 w = cam.liveview.sensor_width;
    const u32 h = cam.liveview.sensor_height;
    // The view covers the whole sensor, so the same rectangle serves for both regions.
    const Rect2 region = Rect2::fromSize(f32(w), f32(h));
    camera_set_liveview_geometry(device, w, h, region, region);
    u64 offset = 0;
    u32 frame_offset = 0;
    u32 frame_size = 0;
    if (!mtpbuffer_read_u32(buffer, offset, frame_offset) || !mtpbuffer_read_u32(buffer, offset, frame_size))
        return;
    // Compared without a sum that could wrap.
    if (frame_offset > size || frame_size > size - frame_offset) return;
    if (!buffer_set(cam.liveview.image, data + frame_offset, frame_size)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to store UMC live view image",
                   mtp_device_name(device));
        return;
    }
    camera_count_liveview_frame(device);
}

// Focus moves for as long as a control is held, so the step size becomes a hold time. Repeating a
// step in the same direction just restarts the timer, which gives one continuous movement; a
// change of direction releases the old control before the new one is pressed.
bool mtp_umc_move_liveview_focus(mtpdevice_t& device, u8 step) {
    if (step >= FOCUSSTEP_Count) {
        QM_ASSERT_FAIL("step <= FOCUSSTEP_Far3");
        return false;
    }
    mtpumc_t& umc = device.umc;
    const bool near = step <= FOCUSSTEP_Near3;
    const u16 code = near ? CTRL_FocusNear : CTRL_FocusFar;
    // Relies on the near steps being 0 to 2 and the far steps following without a gap: the second
    // near step has index 1 and holds for 200 ms.
    const s64 hold_ms = FOCUS_HOLD_MS[near ? step : step - FOCUSSTEP_Far1];
    if (code != umc.held_focus_code) {
        release_focus(device);
        if (!mtp_umc_control(device, code, PRESS)) return false;
        umc.held_focus_code = code;
    }
    timer_start(umc.focus_timer, hold_ms, TimeUnit::Milliseconds);
    return true;
}

// ---- video ----

bool mtp_umc_enable_video(mtpdevice_t& device, bool enable) {
    bool state = recording(device);
    bool ok = true;
    // No command is sent when the camera is already in the wanted state. After a failed command
    // state keeps the old value, so what is reported is the state read from the camera.
    if (state != enable) {
        ok = mtp_umc_control(device, CTRL_MovieRecording, enable ? PRESS : RELEASE);
        if (ok) state = enable;
    }
    if (device.camera.video.is_pending) {
        // The request's result travels with the notification.
        mtp_device_video_finished(device, state, ok);
        return true;
    }
    return ok;
}

void mtp_umc_update_video(mtpdevice_t& device) {
    camera_set_video_status(device, true, recording(device));
}

// ---- power zoom ----

bool mtp_umc_powerzoom_to(mtpdevice_t& device, s32 target) {
    mtpumc_t& umc = device.umc;
    camera_set_powerzoom_position(device, device.camera.powerzoom.position, target);
    umc.zoom_reversals = 0;
    umc.zoom_last_pressed = DIRECTION_None;
    umc.zoom_last_position = device.camera.powerzoom.position;
    timer_start(umc.zoom_still_timer, ZOOM_STILL_LIMIT_MS, TimeUnit::Milliseconds);
    mtp_umc_zoom_step(device);
    return true;
}

// A single nudge that does not touch the target or the held direction. The release is sent even
// when the press failed, and success needs both.
bool mtp_umc_powerzoom_move(mtpdevice_t& device, u8 step) {
    const u16 code = step == ZOOMSTEP_Tele1 ? CTRL_ZoomTeleOneShot : CTRL_ZoomWideOneShot;
    const bool pressed = mtp_umc_control(device, code, PRESS);
    const bool released = mtp_umc_control(device, code, RELEASE);
    return pressed && released;
}

bool mtp_umc_powerzoom_stop(mtpdevice_t& device) {
    end_zoom_move(device, true);
    return true;
}

// One round of the zoom control, called at the start of a move and then at each poll while the
// request is pending. It compares position and target, ends the move when close, stuck or hunting,
// and otherwise holds the control that leads towards the target.
void mtp_umc_zoom_step(mtpdevice_t& device) {
    mtpumc_t& umc = device.umc;
    const camerapowerzoom_t& zoom = device.camera.powerzoom;
    QM_ASSERT_AS(zoom.target != -1, "obj.camera.powerzoom.target != -1");
    if (zoom.target < 0) {
        end_zoom_move(device, false);
        return;
    }
    const s32 diff = zoom.target - zoom.position;
    // With a target of 50, a position of 46 is accepted. Aiming for the exact number could make
    // the lens swing around it.
    if (std::abs(diff) <= ZOOM_CLOSE_ENOUGH) {
        end_zoom_move(device, true);
        return;
    }
    // Any change of position gives the lens another two seconds. If the position stays the same
    // until the timer has run out, the move fails, which covers a lens at its end stop or one that
    // does not respond.
    if (zoom.position != umc.zoom_last_position) {
        umc.zoom_last_position = zoom.position;
        timer_start(umc.zoom_still_timer, ZOOM_STILL_LIMIT_MS, TimeUnit::Milliseconds);
    } else if (!timer_is_running(umc.zoom_still_timer)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] UMC powerzoom stopped: the lens does not move",
                   mtp_device_name(device));
        end_zoom_move(device, false);
        return;
    }
    const u8 direction = diff > 0 ? ZOOMSTEP_Tele1 : ZOOMSTEP_Wide1;
    if (direction == umc.zoom_direction) {
        return; // the held control keeps running
    }
    // The opposite control has to be let go before the new one is pressed. The target stays,
    // unlike with mtp_umc_zoom_release.
    release_zoom_control(device);
    if (umc.zoom_last_pressed != DIRECTION_None && umc.zoom_last_pressed != direction) {
        // A change of direction means the lens ran past the target. Five are tolerated and the
        // sixth cancels the move. The count is logged before end_zoom_move sets it back to zero.
        umc.zoom_reversals += 1;
        if (umc.zoom_reversals > ZOOM_REVERSAL_LIMIT) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] UMC powerzoom cancelled after %d loops",
                       mtp_device_name(device), umc.zoom_reversals);
            end_zoom_move(device, false);
            return;
        }
    }
    umc.zoom_last_pressed = direction;
    if (!mtp_umc_control(device, direction == ZOOMSTEP_Tele1 ? CTRL_ZoomTele : CTRL_ZoomWide, PRESS)) {
        end_zoom_move(device, false);
        return;
    }
    umc.zoom_direction = direction;
    const s32 distance = std::abs(diff);
    // At a distance of 20 and a poll interval of 100 ms, holding on until the next poll would
    // overshoot, so the control is pressed for 20 ms and released. For longer ways it stays held
    // and zoom_direction keeps it from being pressed again.
    if (s64(distance) < device.poll_interval_ms) {
        // A short way: a pulse of as many milliseconds, then the next poll looks again.
        time_sleep(distance, TimeUnit::Milliseconds);
        release_zoom_control(device);
    }
}

// Releases the held control and sets the target to -1, the mark for no target. The position is
// passed back unchanged.
void mtp_umc_zoom_release(mtpdevice_t& device) {
    release_zoom_control(device);
    camera_set_powerzoom_position(device, device.camera.powerzoom.position, -1);
}

} // namespace qm
