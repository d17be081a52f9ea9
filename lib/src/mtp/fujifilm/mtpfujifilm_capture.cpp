// The Fujifilm capture: the half press with autofocus, the release once the camera reports itself
// ready (driven by the poll, or by the capture hook itself on the latch thread of a latched
// capture), the failure path that ends the half press, the autofocus, and new photos found by
// counting objects, fetched and then deleted on the camera once their files are saved.

#include "mtpfujifilm_internal.h"

#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"

#include <algorithm>
#include <vector>

namespace qm {

namespace {

constexpr s64 CAPTURE_LIMIT_S = 4;
constexpr s64 AUTOFOCUS_LIMIT_S = 4;
constexpr s64 RELEASE_WAIT_MS = 50;
constexpr s64 CANCEL_WAIT_MS = 100;
constexpr u16 RELEASE_READY = 0x0200;

enum class Step : u8 { Waiting, Released, Failed };

bool is_manual_focus(mtpdevice_t& device) {
    const mtppropertyinfo_t* mode = mtp_device_property_updated(device, PROP_FocusMode, true);
    s32 value = 0;
    return mode != nullptr && fujifilm_integer_value(device, *mode, value) && value == 1;
}

bool write_capture_function(mtpdevice_t& device, u16 value) {
    return mtp_fujifilm_write_u16(device, PROP_CaptureFunction, value, MTPDATATYPE_UINT16);
}

bool initiate_capture(mtpdevice_t& device) {
    return mtp_device_command(device, OP_InitiateCapture, fujifilm_params({0, 0}));
}

// Whether the camera shows the ready-to-release bit.
bool release_ready(mtpdevice_t& device) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!fujifilm_read_value(device, PROP_ReleaseStatus, buffer)) {
        return false;
    }
    u64 offset = 0;
    u16 status = 0;
    return mtpbuffer_read_u16(buffer, offset, status) && (status & RELEASE_READY) != 0;
}

// One look at the camera for a capture waiting at phase 1 or 2. A latched release that the latch
// refused fails at once: sent again it would no longer wait for the latch.
Step step_capture(mtpdevice_t& device, bool latched) {
    mtpfujifilm_t& fuji = device.fujifilm;
    if (fuji.capture_phase == FUJIFILMCAPTUREPHASE_Focusing) {
        const mtppropertyinfo_t* af = mtp_device_property_updated(device, PROP_AFStatus, true);
        s32 status = 0;
        if (!af || !fujifilm_integer_value(device, *af, status)) {
            return Step::Failed;
        }
        if (status == 1) {
            return timer_is_running(fuji.capture_timer) ? Step::Waiting : Step::Failed;
        }
        fuji.capture_phase = FUJIFILMCAPTUREPHASE_Ready;
    }
    if (fuji.capture_phase == FUJIFILMCAPTUREPHASE_Ready && release_ready(device)) {
        time_sleep(RELEASE_WAIT_MS, TimeUnit::Milliseconds);
        if (write_capture_function(device, FUJIFILM_CaptureRelease)) {
            mtp_device_notify_owner(device);
            if (initiate_capture(device)) {
                fuji.capture_phase = FUJIFILMCAPTUREPHASE_None;
                timer_stop(fuji.capture_timer);
                return Step::Released;
            }
            if (latched) {
                return Step::Failed;
            }
        }
    }
    return timer_is_running(fuji.capture_timer) ? Step::Waiting : Step::Failed;
}

// Ends the half press: up to three tries of capture function 4 and InitiateCapture.
void end_half_press(mtpdevice_t& device) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        time_sleep(CANCEL_WAIT_MS, TimeUnit::Milliseconds);
        const bool written = write_capture_function(device, FUJIFILM_CaptureCancel);
        if (attempt == 2 && !written) {
            break;
        }
        if (initiate_capture(device) && written) {
            break;
        }
    }
    mtpfujifilm_t& fuji = device.fujifilm;
    fuji.capture_phase = FUJIFILMCAPTUREPHASE_None;
    timer_stop(fuji.capture_timer);
}

// A latched capture runs its release here, on the latch thread: the camera thread, which serves the
// latch's release and cancel, never waits for it.
bool release_latched(mtpdevice_t& device) {
    const camera_t& cam = device.camera;
    const s64 period = mtpdevicehooks_poll_interval_ms(cam.battery.power_source, cam.battery.level, true);
    while (true) {
        const Step step = step_capture(device, true);
        if (step == Step::Released) {
            return true;
        }
        if (step == Step::Failed) {
            end_half_press(device);
            return false;
        }
        time_sleep(period, TimeUnit::Milliseconds);
    }
}

void end_autofocus(mtpdevice_t& device, bool focused) {
    if (write_capture_function(device, FUJIFILM_CaptureCancel)) {
        initiate_capture(device);
    }
    mtp_device_autofocus_finished(device, focused);
    if (device.liveview_wanted && !device.camera.liveview.is_enabled && device.hooks.enable_liveview) {
        device.hooks.enable_liveview(device, true);
    }
}

// Whether the card keeps the photos (Storage "Both", or not known yet): its copies are the user's.
bool keeps_card_copies(const mtpdevice_t& device) {
    return device.storage_mode != STORAGEMODE_Disk;
}

// Looks for a new photo in the camera; true when the camera answered with objects (found or not).
bool poll_objects(mtpdevice_t& device) {
    mtpfujifilm_t& fuji = device.fujifilm;
    mtpparams_t response{};
    if (!mtp_device_command_params(device, OP_GetNumObjects, fujifilm_params({ALL_STORAGES, 0, 0}),
                                   response) ||
        response.count == 0 || response.values[0] == 0) {
        return false;
    }
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    ArrayScope<u32> handles;
    u64 offset = 0;
    if (!mtp_device_read(device, buffer, OP_GetObjectHandles, fujifilm_params({ALL_STORAGES, 0, 0})) ||
        !mtpbuffer_read_u32_array(buffer, offset, handles)) {
        return false;
    }
    if (array_is_empty(handles)) {
        return true;
    }
    // While the card keeps its photos, those there at the first look after connect, and those
    // already taken, are never taken again (nor deleted).
    const bool keeps_card = keeps_card_copies(device);
    std::vector<u32>& seen = fuji.seen_handles;
    const bool first_look = !fuji.objects_listed;
    fuji.objects_listed = true;
    u32 handle = 0;
    bool found = false;
    for (const u32 listed : handles) {
        const bool known = std::find(seen.begin(), seen.end(), listed) != seen.end();
        if (!found && (!keeps_card || (!first_look && !known))) {
            handle = listed;
            found = true;
        }
        if (first_look && !known) {
            seen.push_back(listed);
        }
    }
    if (!found) {
        return false;
    }
    fuji.object_poll = false;
    // An identify photo is given up at once (complete_transfer deletes it and looks for the next);
    // an unreadable one is asked for again at the next poll.
    if (!mtp_device_object_added(device, handle, true)) {
        fuji.object_poll = true;
    } else if (std::find(seen.begin(), seen.end(), handle) == seen.end()) {
        seen.push_back(handle);
    }
    if (device.camera.capture.is_pending) {
        mtp_device_capture_finished(device, true);
    }
    return true;
}

} // namespace

bool mtp_fujifilm_capture_function(mtpdevice_t& device, u16 value) {
    const bool written = write_capture_function(device, value);
    return initiate_capture(device) && written;
}

bool mtp_fujifilm_capture(mtpdevice_t& device) {
    mtpfujifilm_t& fuji = device.fujifilm;
    if (device.camera.liveview.is_enabled && device.hooks.enable_liveview) {
        device.hooks.enable_liveview(device, false);
    }
    if (fuji.current_priority != 2) {
        mtp_fujifilm_set_priority(device, 2);
    }
    const s32 phase = is_manual_focus(device) ? FUJIFILMCAPTUREPHASE_Ready : FUJIFILMCAPTUREPHASE_Focusing;
    if (write_capture_function(device, FUJIFILM_CaptureHalfPress) && initiate_capture(device)) {
        fuji.capture_phase = phase;
        timer_start(fuji.capture_timer, CAPTURE_LIMIT_S, TimeUnit::Seconds);
        if (device.latch_index >= 0) {
            return release_latched(device);
        }
        return true;
    }
    time_sleep(CANCEL_WAIT_MS, TimeUnit::Milliseconds);
    mtp_fujifilm_capture_function(device, FUJIFILM_CaptureCancel);
    return false;
}

void mtp_fujifilm_poll_events(mtpdevice_t& device) {
    mtpfujifilm_t& fuji = device.fujifilm;
    camera_t& cam = device.camera;
    fujifilm_mark_settings_changed(device, cam.liveview.is_enabled);
    if (device.pop_event_fn) {
        mtpdeviceevent_t event;
        while (device.pop_event_fn(event, device.user_data)) {
            mtp_device_handle_event(device, event.code, fujifilm_params({event.param}));
        }
    }

    if (fuji.capture_phase != FUJIFILMCAPTUREPHASE_None && step_capture(device, false) == Step::Failed) {
        end_half_press(device);
        if (cam.capture.is_pending) {
            mtp_device_capture_finished(device, false);
        }
    }

    if (cam.autofocus.is_pending) {
        const mtppropertyinfo_t* af = mtp_device_property_updated(device, PROP_AFStatus, true);
        s32 status = 0;
        const bool known = af && fujifilm_integer_value(device, *af, status);
        if (known && status == 2) {
            end_autofocus(device, true);
        } else if (!known || status == 3 || !timer_is_running(device.autofocus_timer)) {
            end_autofocus(device, false);
        }
    }

    if (cam.liveview.is_enabled) {
        return;
    }
    if (fuji.object_poll && poll_objects(device)) {
        return;
    }
    if (!cam.capture.is_pending && !cam.autofocus.is_pending &&
        fuji.wanted_priority != fuji.current_priority) {
        mtp_fujifilm_set_priority(device, fuji.wanted_priority);
    }
}

void mtp_fujifilm_complete_transfer(mtpdevice_t& device, u32 handle, bool transferred, bool ok) {
    (void)transferred;
    if (!(ok && keeps_card_copies(device))) {
        mtp_device_command(device, OP_DeleteObject, fujifilm_params({handle, 0}));
    }
    device.fujifilm.object_poll = true;
}

bool mtp_fujifilm_autofocus(mtpdevice_t& device) {
    if (is_manual_focus(device)) {
        return false;
    }
    if (device.camera.liveview.is_enabled && device.hooks.enable_liveview) {
        device.hooks.enable_liveview(device, false);
    }
    if (device.fujifilm.current_priority != 2) {
        mtp_fujifilm_set_priority(device, 2);
    }
    if (write_capture_function(device, FUJIFILM_CaptureHalfPress) && initiate_capture(device)) {
        timer_start(device.autofocus_timer, AUTOFOCUS_LIMIT_S, TimeUnit::Seconds);
        return true;
    }
    if (write_capture_function(device, FUJIFILM_CaptureCancel)) {
        initiate_capture(device);
    }
    if (device.liveview_wanted && !device.camera.liveview.is_enabled && device.hooks.enable_liveview) {
        device.hooks.enable_liveview(device, true);
    }
    return false;
}

} // namespace qm
