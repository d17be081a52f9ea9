// The Canon hooks that release the shutter and fetch photos: the half and full press of
// RemoteReleaseOn/Off, captures through them or through RemoteRelease, bulb exposures, the shutter
// button, autofocus by DoAf or by a half press, and photos read in phased GetPartialObject chunks.

#include "mtpcanon_internal.h"
#include "qm/camera/photonaming.h"
#include "qm/core/log.h"
#include "qm/mtp/canon/mtpcanon.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/mtppropertyinfo.h"

#include <cstring>

namespace qm {

using namespace canon;

namespace {

constexpr u32 FOCUSMODE_Manual = 3;

// Whether the camera is in manual focus; the focus mode is read again first.
bool manual_focus(mtpdevice_t& device) {
    const mtppropertyinfo_t* mode = mtp_device_property_updated(device, PROP_FocusMode, true);
    return mode && value_u32(mode->current_value) == FOCUSMODE_Manual;
}

bool release_on_off_listed(const mtpdevice_t& device) {
    return listed_operation(device, OP_RemoteReleaseOn) && listed_operation(device, OP_RemoteReleaseOff);
}

void start_autofocus_timer(mtpdevice_t& device) {
    timer_start(device.autofocus_timer, MTP_CANON_AUTOFOCUS_MS, TimeUnit::Milliseconds);
}

// Where the chunks of a transfer go: each appended to the caller's buffer while it is cache-warm.
bool append_chunk(void* context, const u8* bytes, u64 count) {
    auto& buffer = *static_cast<mtpbuffer_t*>(context);
    u8* out = nullptr;
    if (!mtpbuffer_lock_receive(buffer, count, &out)) {
        return false;
    }
    std::memcpy(out, bytes, count);
    mtpbuffer_unlock_append(buffer, count);
    return true;
}

// Canon's form of the chunked read: the phase as fourth parameter, and an empty chunk ends the
// transfer (asking again would repeat a phase the camera has already seen).
mtppartialform_t canon_form(mtpbuffer_t* chunk_buffer) {
    mtppartialform_t form;
    form.phased = true;
    form.empty_limit = 1;
    form.chunk_buffer = chunk_buffer;
    return form;
}

} // namespace

// ---- shutter primitives ----

bool mtp_canon_press(mtpdevice_t& device, u32 level, u32 b) {
    QM_ASSERT_AS(level <= SHUTTERBUTTON_Full, "level <= 2");
    if (level > SHUTTERBUTTON_Full) {
        level = 0;
    }
    if (!mtp_device_command(device, OP_RemoteReleaseOn, params_of({level, b}))) {
        return false;
    }
    camera_set_shutter_button(device, true, ShutterButton(level));
    return true;
}

bool mtp_canon_release(mtpdevice_t& device, u32 level) {
    QM_ASSERT_AS(level <= SHUTTERBUTTON_Full, "level <= 2");
    if (level > SHUTTERBUTTON_Full) {
        level = 0;
    }
    if (!mtp_device_command(device, OP_RemoteReleaseOff, params_of({level}))) {
        return false;
    }
    const ShutterButton state = level == SHUTTERBUTTON_Full ? SHUTTERBUTTON_Half : SHUTTERBUTTON_Off;
    camera_set_shutter_button(device, device.camera.shutterbutton.is_supported, state);
    return true;
}

// ---- captures ----

bool mtp_canon_capture(mtpdevice_t& device) {
    device.canon.transfer_seen = false;
    if (!mtp_canon_press(device, 1, 1)) {
        return false;
    }
    mtp_device_notify_owner(device);
    const bool ok = mtp_canon_press(device, 2, 1);
    if (ok) {
        mtp_canon_release(device, 2);
    }
    mtp_canon_release(device, 1);
    return ok;
}

bool mtp_canon_capture_remote_release(mtpdevice_t& device) {
    device.canon.transfer_seen = false;
    // The owner is told right before the release, so that a latched capture fires with the others.
    mtp_device_notify_owner(device);
    return mtp_device_command(device, OP_RemoteRelease, mtpparams_t{});
}

bool mtp_canon_start_bulb(mtpdevice_t& device) {
    mtp_canon_override_drive_mode(device, true);
    if (!mtp_canon_press(device, 1, 1)) {
        return false;
    }
    mtp_device_notify_owner(device);
    return mtp_canon_press(device, 2, 1);
}

bool mtp_canon_end_bulb(mtpdevice_t& device) {
    return mtp_canon_release(device, 2) && mtp_canon_release(device, 1);
}

bool mtp_canon_set_shutter_button(mtpdevice_t& device, u8 target) {
    const ShutterButton current = device.camera.shutterbutton.state;
    QM_ASSERT_AS(ShutterButton_is_valid(current), "ShutterButton_is_valid(obj.camera.shutterbutton.state)");
    QM_ASSERT_AS(ShutterButton_is_valid(target), "ShutterButton_is_valid(state)");
    if (!ShutterButton_is_valid(target)) {
        return false;
    }
    if (target == current) {
        return true;
    }
    switch (current) {
    case SHUTTERBUTTON_Off: {
        const bool half = mtp_canon_press(device, 1, 0);
        if (target == SHUTTERBUTTON_Half || !half) {
            return half;
        }
        return mtp_canon_press(device, 2, 0);
    }
    case SHUTTERBUTTON_Half:
        return target == SHUTTERBUTTON_Off ? mtp_canon_release(device, 1) : mtp_canon_press(device, 2, 0);
    case SHUTTERBUTTON_Full: {
        const bool half = mtp_canon_release(device, 2);
        if (target == SHUTTERBUTTON_Half || !half) {
            return half;
        }
        return mtp_canon_release(device, 1);
    }
    default:
        return false;
    }
}

// ---- autofocus ----

bool mtp_canon_autofocus_doaf(mtpdevice_t& device) {
    if (manual_focus(device)) {
        return false;
    }
    mtpcanon_t& canon = device.canon;
    canon.af_by_doaf = true;
    if (!mtp_device_command(device, OP_DoAf, mtpparams_t{})) {
        if (!release_on_off_listed(device) || manual_focus(device)) {
            return false;
        }
        canon.af_by_doaf = false;
        if (!mtp_canon_press(device, 1, 0)) {
            return false;
        }
    }
    start_autofocus_timer(device);
    return true;
}

bool mtp_canon_autofocus_half_press(mtpdevice_t& device) {
    if (manual_focus(device)) {
        return false;
    }
    device.canon.af_by_doaf = false;
    if (!mtp_canon_press(device, 1, 0)) {
        return false;
    }
    start_autofocus_timer(device);
    return true;
}

// ---- downloads ----

bool mtp_canon_download_object(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer) {
    if (!object.in_memory) {
        return mtp_generic_download_object(device, object, buffer);
    }
    if (!mtpbuffer_reset(buffer)) {
        return false;
    }
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    const u64 size = mtpobject_info(object).num_bytes;
    if (size == 0) {
        return true;
    }
    // The chunks arrive in a buffer of their own and are appended to the caller's.
    mtpbuffer_t chunk;
    mtpbuffer_init(chunk);
    const bool ok =
        mtp_generic_read_partial_object(device, object, append_chunk, &buffer, canon_form(&chunk));
    mtpbuffer_free(chunk);
    if (!ok) {
        return false;
    }
    camera_log_download_rate(device.camera, watch, size);
    return true;
}

bool mtp_canon_save_object(mtpdevice_t& device, mtpobject_t& object) {
    return mtp_generic_save_object_form(device, object, canon_form(nullptr));
}

} // namespace qm
