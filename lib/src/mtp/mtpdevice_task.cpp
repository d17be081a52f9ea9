// The device's task bookkeeping, capture end, owner notification, event triage and the camera
// record setters that raise the update marks.

#include "mtpdevice_internal.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpnames.h"

namespace qm {

namespace {

// Keeps the camera record and raises marks in the device's flag words for what has changed. A task
// runs from mtp_device_begin_task, which makes the camera Busy, to mtp_device_end_task, which
// queues the result and may make it Ready again; the end of a capture also ends the pending task.
// Camera events turn into refresh requests or are queued in device.events. Most setters compare
// before they store, so that an unchanged value raises no mark.
constexpr u16 EVENT_StoreAdded = 0x4004;
constexpr u16 EVENT_StoreRemoved = 0x4005;
constexpr u16 EVENT_DevicePropChanged = 0x4006;
constexpr u16 EVENT_DeviceInfoChanged = 0x4008;
constexpr u16 EVENT_SonyPropChanged = 0xC203;

} // namespace

// The result is not delivered here: it joins a list, and the Tasks mark says that the list has
// grown.
void mtp_device_record_task(mtpdevice_t& device, s32 task_id, bool result) {
    mtpdevicetask_t task;
    task.task_id = task_id;
    task.result = result ? 1 : 0;
    array_append(device.completed_tasks, task);
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Tasks);
}

void mtp_device_set_status(mtpdevice_t& device, CameraStatus status) {
    // Setting the same status again raises no mark.
    if (device.camera.status != status) {
        device.camera.status = status;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Status);
    }
}

// ---- tasks ----

bool mtp_device_begin_task(mtpdevice_t& device, s32 task_id, const string_t& name) {
    if (!mtp_device_is_usable(device)) {
        // A task that cannot start still gets its failed result, so whoever waits for that id is
        // answered. Id 0 stands for a task whose result is not recorded.
        if (task_id != 0) {
            mtp_device_record_task(device, task_id, false);
        }
        return false;
    }
    device.fast_poll = true;
    device.task_id = task_id;
    // Kept apart from task_id because a task with id 0 is pending as well.
    device.task_pending = true;
    string_copy(device.task_name, name);
    // Stopped, so that the next update polls at once; nothing reads how long it ran, so the clock is
    // not read (a Shoot of a thousand cameras begins a thousand tasks in a row).
    timer_init(device.poll_timer);
    mtp_device_set_status(device, CAMERASTATUS_Busy);
    return true;
}

void mtp_device_end_task(mtpdevice_t& device, bool result) {
    // Lost and Disconnected are accepted because the camera can drop out while a task runs; the
    // task must still be ended then.
    const CameraStatus status = device.camera.status;
    QM_ASSERT_AS(status == CAMERASTATUS_Busy || status == CAMERASTATUS_Lost ||
                     status == CAMERASTATUS_Disconnected,
                 "obj.camera.status == CAMERASTATUS_Busy || obj.camera.status == CAMERASTATUS_Lost || "
                 "obj.camera.status == CAMERASTATUS_Disconnected");
    QM_ASSERT_AS(device.task_pending, "obj.task_pending");
    // The result has to be recorded before the id is reset below.
    if (device.task_id != 0) {
        mtp_device_record_task(device, device.task_id, result);
    }
    device.fast_poll = false;
    device.task_id = 0;
    device.task_pending = false;
    string_clear(device.task_name);
    // The camera stays Busy while downloads are outstanding, and a Lost or Disconnected status is
    // not overwritten with Ready.
    if (device.camera.status == CAMERASTATUS_Busy && array_is_empty(device.pending_downloads)) {
        mtp_device_set_status(device, CAMERASTATUS_Ready);
    }
}

void mtp_device_notify_owner(mtpdevice_t& device) {
    // An index of -1 means that nobody is to be told. It is set back to -1 after the call, so one
    // latch is reported once however often this runs. With no callback set, the index is kept.
    if (device.latch_index >= 0 && device.notify_owner) {
        device.notify_owner(device.latch_index, device.user_data);
        device.latch_index = -1;
    }
}

void mtp_device_restore_drive_mode(mtpdevice_t& device) {
    // A lost camera is sent nothing: the saved mode is only forgotten.
    if (string_not_empty(device.saved_drive_mode) && device.camera.status != CAMERASTATUS_Lost) {
        if (device.camera_properties[CAMERAPROPERTYTYPE_DriveMode].setValue(device,
                                                                            device.saved_drive_mode)) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] drive mode restored to: %s",
                       mtp_device_name(device), device.saved_drive_mode.cstr);
        }
    }
    // Cleared even if the camera refused the mode, so each saved mode is tried once.
    string_clear(device.saved_drive_mode);
}

void mtp_device_capture_finished(mtpdevice_t& device, bool success) {
    camera_t& cam = device.camera;
    QM_ASSERT_AS(cam.capture.is_pending, "obj.camera.capture.is_pending");
    if (!success) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] capture failed", mtp_device_name(device));
    }
    // The capture state is wound up first and the task is ended last, so that when the status can
    // turn Ready the capture is no longer pending and the photo counts are already right.
    mtp_device_restore_drive_mode(device);
    device.reshoot_object = nullptr;
    device.identify_pending = false;
    cam.capture.is_pending = false;
    if (success) {
        cam.num_photos_taken += 1;
    } else {
        cam.num_photos_failed += 1;
    }
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Status | 0x400);
    // A capture can finish with no task pending. The test keeps mtp_device_end_task, which asserts
    // a pending task, from being called then.
    if (device.task_pending) {
        mtp_device_end_task(device, success);
    }
}

// ---- events ----

void mtp_device_handle_event(mtpdevice_t& device, u16 code, const mtpparams_t& params) {
    const char* name = mtp_device_name(device);
    const string_t& event_name = mtp_event_name(device.protocol, code);
    // An event without parameters is handled as if its parameter were 0.
    const u32 param = params.count > 0 ? params.values[0] : 0;
    bool straight_to_driver = false;
    if (params.count == 0) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] PTP event: %s", name, event_name.cstr);
    } else if (code == EVENT_DevicePropChanged || code == EVENT_SonyPropChanged) {
        u32 level = LOGLEVEL_Info;
        // This lowers the log level only; the event is handled like any other property change.
        if (device.protocol == MTPPROTOCOL_Nikon && param == 0xD1B1) {
            level = LOGLEVEL_Verbose;
        }
        if (device.protocol == MTPPROTOCOL_SonyAlpha && code == EVENT_SonyPropChanged && param == 0) {
            level = LOGLEVEL_Verbose;
            straight_to_driver = true;
        }
        log_printf(level, LOGCATEGORY_Camera, "%s] PTP event: %s - %04x - %s", name, event_name.cstr, param,
                   mtp_property_name(device.protocol, u16(param)).cstr);
    } else {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] PTP event: %04x %s - %04x", name, code,
                   event_name.cstr, param);
    }
    if (!straight_to_driver) {
        switch (code) {
        case EVENT_StoreAdded:
        case EVENT_StoreRemoved:
            // Request bits are merged, so several store events in a row lead to one pending
            // request. The return keeps the event out of the driver's queue.
            device.request_flags |= MTPREQUEST_Cards;
            return;
        case EVENT_DeviceInfoChanged:
            device.request_flags |= MTPREQUEST_DeviceInfo;
            return;
        case EVENT_DevicePropChanged:
            // Only the code is noted; the entry is not marked stale here. Repeats are kept, so two
            // events for 0x5007 leave two entries. The cast keeps the low 16 bits, the width of a
            // property code.
            array_append(device.refresh_codes, u16(param));
            return;
        default:
            break;
        }
    }
    // The queued record holds the code and the first parameter; further parameters are dropped.
    mtpdeviceevent_t event;
    event.code = code;
    event.param = param;
    array_append(device.events, event);
}

// ---- camera record setters ----

void camera_set_update_flags(mtpdevice_t& device, u32 bits) {
    // Bits are added to those already set, so marks from several setters gather in one word.
    device.update_flags |= bits;
}

// The bits go to request_flags, which holds what is to be fetched from the camera, and not to
// update_flags, which holds what has changed in the record.
void camera_set_update_flags_hi(mtpdevice_t& device, u32 bits) {
    device.request_flags |= bits;
}

void camera_mark_property_value(mtpdevice_t& device, u8 type) {
    // One bit for each setting type: type 3 sets 0x8. The type must be below 32, the width of the
    // mask, or the shift is undefined.
    device.property_value_updates |= 1u << type;
    device.update_flags |= CAMERAUPDATEFLAG_PropertyValue;
}

// A changed range marks the value as well, so code that looks only at value marks also takes
// notice.
void camera_mark_property_range(mtpdevice_t& device, u8 type) {
    device.property_value_updates |= 1u << type;
    device.property_range_updates |= 1u << type;
    device.update_flags |= CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange;
}

// Does not compare: the Status mark is raised even when the number stays the same.
void camera_set_batch_num(mtpdevice_t& device, u32 n) {
    device.camera.batch_num = n;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Status);
}

void camera_set_battery(mtpdevice_t& device, PowerSource source, s32 level) {
    camerabattery_t& battery = device.camera.battery;
    if (battery.power_source != source || battery.level != level) {
        battery.power_source = source;
        battery.level = level;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Battery);
    }
}

void camera_set_error(mtpdevice_t& device, bool error) {
    // Only Ready and Error change places here. In another status, such as Busy or Lost, the call
    // does nothing, so an error reported then is not remembered.
    if (error && device.camera.status == CAMERASTATUS_Ready) {
        mtp_device_set_status(device, CAMERASTATUS_Error);
    } else if (!error && device.camera.status == CAMERASTATUS_Error) {
        mtp_device_set_status(device, CAMERASTATUS_Ready);
    }
}

void camera_set_liveview_fps(mtpdevice_t& device, s32 fps, s32 video_fps) {
    // A negative rate means leave it alone: 30 and -1 set the liveview rate and keep the video
    // rate. The mark is raised in either case.
    if (fps >= 0) {
        device.camera.liveview.fps = u32(fps);
    }
    if (video_fps >= 0) {
        device.camera.liveview.video_fps = u32(video_fps);
    }
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Liveview);
}

void camera_set_bulb_enabled(mtpdevice_t& device, bool enabled) {
    // Repeating the current state raises no mark.
    if (device.camera.bulb.is_enabled != enabled) {
        device.camera.bulb.is_enabled = enabled;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Bulb);
    }
}

void camera_set_liveview_status(mtpdevice_t& device, bool enabled, bool zoom_enabled, bool dof_enabled) {
    cameraliveview_t& lv = device.camera.liveview;
    if (lv.is_enabled == enabled && lv.zoom_is_enabled == zoom_enabled && lv.dof_is_enabled == dof_enabled) {
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] liveview status changed: %s", mtp_device_name(device),
               enabled ? "enabled" : "disabled");
    // The frame count starts again only when liveview itself goes on or off; a change of zoom or
    // depth of field alone keeps it. The test must come before is_enabled is overwritten.
    if (lv.is_enabled != enabled) {
        lv.num_frames = 0;
    }
    lv.is_enabled = enabled;
    lv.zoom_is_enabled = zoom_enabled;
    lv.dof_is_enabled = dof_enabled;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Liveview);
}

void camera_set_liveview_geometry(mtpdevice_t& device, u32 sensor_width, u32 sensor_height,
                                  const Rect2& sensor_region, const Rect2& af_region) {
    cameraliveview_t& lv = device.camera.liveview;
    // One difference is enough to store all four values and raise the mark; the two regions are
    // compared as a whole.
    if (lv.sensor_width == sensor_width && lv.sensor_height == sensor_height &&
        lv.sensor_region == sensor_region && lv.af_region == af_region) {
        return;
    }
    lv.sensor_width = sensor_width;
    lv.sensor_height = sensor_height;
    lv.sensor_region = sensor_region;
    lv.af_region = af_region;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Liveview);
}

s64 camera_set_video_status(mtpdevice_t& device, bool supported, bool enabled) {
    cameravideo_t& video = device.camera.video;
    // The running time is part of the comparison below, so while video is on the mark is raised
    // whenever the millisecond count has moved on. With video off the time is 0.
    const s64 elapsed = enabled ? timer_elapsed(device.video_elapsed, TimeUnit::Milliseconds) : 0;
    if (video.is_supported != supported || video.is_enabled != enabled || video.elapsed_time != elapsed) {
        video.is_supported = supported;
        video.is_enabled = enabled;
        video.elapsed_time = elapsed;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Video);
    }
    // Returned whether or not anything changed, so the caller need not read the timer again.
    return elapsed;
}

void camera_set_mirrorlockup(mtpdevice_t& device, bool supported, bool enabled, bool up) {
    cameramirrorlockup_t& mirror = device.camera.mirror_lockup;
    // The three values are stored together, so a reader that follows the mark finds a matching
    // set.
    if (mirror.is_supported != supported || mirror.is_enabled != enabled || mirror.is_mirror_up != up) {
        mirror.is_supported = supported;
        mirror.is_enabled = enabled;
        mirror.is_mirror_up = up;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_MirrorLockup);
    }
}

void camera_set_shutter_button(mtpdevice_t& device, bool supported, ShutterButton state) {
    camerashutterbutton_t& button = device.camera.shutterbutton;
    if (button.is_supported != supported || button.state != state) {
        button.is_supported = supported;
        button.state = state;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_ShutterButton);
    }
}

void camera_set_photos_per_capture(mtpdevice_t& device, u32 n) {
    if (device.camera.photos_per_capture != n) {
        device.camera.photos_per_capture = n;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Status);
    }
}

void camera_set_powerzoom_position(mtpdevice_t& device, s32 position, s32 target) {
    camerapowerzoom_t& zoom = device.camera.powerzoom;
    // A new target counts as a change even if the lens has not moved yet.
    if (zoom.position == position && zoom.target == target) {
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] powerzoom position: %d (target %d)",
               mtp_device_name(device), position, target);
    zoom.position = position;
    zoom.target = target;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_PowerZoom);
}

// Touches the on/off state alone and leaves the zoom and depth of field states as they are, unlike
// camera_set_liveview_status. The early return matters for the frame count: without it, enabling
// twice would reset a running count.
void camera_set_liveview_enabled(mtpdevice_t& device, bool enabled) {
    if (device.camera.liveview.is_enabled == enabled) {
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] liveview status changed: %s", mtp_device_name(device),
               enabled ? "enabled" : "disabled");
    device.camera.liveview.is_enabled = enabled;
    device.camera.liveview.num_frames = 0;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Liveview);
}

void camera_count_liveview_frame(mtpdevice_t& device) {
    device.camera.liveview.num_frames += 1;
    // Two marks, because a new image has arrived and num_frames, part of the liveview record, has
    // changed too.
    camera_set_update_flags(device, CAMERAUPDATEFLAG_LiveviewImage | CAMERAUPDATEFLAG_Liveview);
}

} // namespace qm
