// The device's capture family (capture, identify, reshoot, latched capture, bulb, autofocus, video,
// power zoom), the drive-mode override around captures, the drivers' finishing notifications and the
// immediate camera controls.

#include "mtpdevice_internal.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpobject.h"

#include <cstring>

namespace qm {

namespace {

// The drive mode a capture switches a continuous one to.
const string_t DRIVE_MODE_Single = QM_STATIC_STRING("Single Frame");
// The name of the members that take none.
const string_t NO_NAME = QM_STATIC_STRING("");

const string_t& empty_name() {
    return NO_NAME;
}

// Begins the task and checks that nothing of the capture family is still pending.
bool begin_member(mtpdevice_t& device, s32 task_id, const string_t& name) {
    if (!mtp_device_begin_task(device, task_id, name)) {
        return false;
    }
    const camera_t& cam = device.camera;
    // These checks do not change the result: once the task has begun, true is returned. Video is
    // not among the checked states, since mtp_device_enable_video begins its task without this
    // helper.
    QM_ASSERT_AS(device.reshoot_object == nullptr, "obj.reshoot_object == nullptr");
    QM_ASSERT_AS(device.identify_pending == false, "obj.identify_pending == false");
    QM_ASSERT_AS(cam.bulb.is_pending == false, "obj.camera.bulb.is_pending == false");
    QM_ASSERT_AS(cam.capture.is_pending == false, "obj.camera.capture.is_pending == false");
    QM_ASSERT_AS(cam.autofocus.is_pending == false, "obj.camera.autofocus.is_pending == false");
    QM_ASSERT_AS(cam.powerzoom.is_pending == false, "obj.camera.powerzoom.is_pending == false");
    return true;
}

// Switches a continuous drive mode to a single frame, keeping the mode to restore.
void override_drive_mode(mtpdevice_t& device) {
    // Cleared before the early returns below, so that a mode kept for an earlier capture is not
    // taken for this one's.
    string_clear(device.saved_drive_mode);
    MtpProperty& drive = device.camera_properties[CAMERAPROPERTYTYPE_DriveMode];
    // A property without a code or a value, or one the camera does not let us write, is left as it
    // is and the capture goes ahead in the current mode.
    if (drive.base == nullptr || drive.primary == MTPPROPERTYCODE_None || !drive.base->is_writeable) {
        return;
    }
    const string_t& current = drive.base->value;
    // The search is for the bare word, case included, so every value containing "Single" counts as
    // a single-frame mode. "Single Frame" returns here, while a value such as "Continuous High"
    // goes on to be overridden.
    if (string_is_empty(current) || std::strstr(current.cstr, "Single") != nullptr) {
        return;
    }
    // Copied before setValue, because current is a reference to the property's own value and not a
    // copy of it.
    string_copy(device.saved_drive_mode, current);
    if (drive.setValue(device, DRIVE_MODE_Single)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] drive mode overridden for capture: %s",
                   mtp_device_name(device), DRIVE_MODE_Single.cstr);
    } else {
        // The camera refused the switch, so its mode is still the old one and there is nothing to
        // restore.
        string_clear(device.saved_drive_mode);
    }
}

// Bulb blocks the captures that go through run_capture, while mtp_device_bulb needs it enabled, so
// one setting never admits both. Mirror lockup blocks both ways.
bool capture_allowed(const mtpdevice_t& device) {
    return !device.camera.bulb.is_enabled && !device.camera.mirror_lockup.is_enabled;
}

// The kind decides what run_capture marks before the shot. Identify makes the add functions
// release the new objects instead of listing them, Reshoot makes mtp_device_create_object fill an
// existing object again, and Plain sets neither mark.
enum class CaptureKind : u8 { Plain, Identify, Reshoot };

// Steps 4 to 6 of a capture member whose task has begun.
bool run_capture(mtpdevice_t& device, CaptureKind kind, mtpobject_t* reshoot) {
    camera_t& cam = device.camera;
    // The marks go up before the hook is called, so that an object announced while the hook still
    // runs already finds them. Set afterwards, they could come too late, and an identify shot
    // would be listed as a photo.
    if (kind == CaptureKind::Identify) {
        device.identify_pending = true;
    }
    if (kind == CaptureKind::Reshoot) {
        device.reshoot_object = reshoot;
    }
    cam.capture.is_pending = true;
    // A reshoot is taken in whatever drive mode the camera has at the moment.
    if (kind != CaptureKind::Reshoot) {
        override_drive_mode(device);
    }
    // The hook is reached only when the mode allows a capture. True means that the shot was
    // started: the task stays open and the pending marks stay up after this return.
    if (capture_allowed(device) && device.hooks.capture && device.hooks.capture(device)) {
        return true;
    }
    // A refused start takes back every mark set above and the drive mode before the task ends with
    // false, so the next member of the family finds nothing pending.
    cam.capture.is_pending = false;
    device.identify_pending = false;
    device.reshoot_object = nullptr;
    mtp_device_restore_drive_mode(device);
    mtp_device_end_task(device, false);
    return false;
}

// The object a reshoot re-fills: the given one, or the first object of its capture. Null when the
// object is not this device's or its indexes do not fit the object list.
mtpobject_t* reshoot_target(mtpdevice_t& device, mtpobject_t* object) {
    QM_ASSERT_AS(object != nullptr, "object != nullptr");
    if (object == nullptr) {
        return nullptr;
    }
    const bool owned = string_eq(device.camera.key, mtpobject_photo(*object).owner);
    QM_ASSERT_AS(owned, "string_eq(obj.camera.key, mtpobject_photo(*object).owner)");
    const u64 size = array_size(device.objects_list);
    QM_ASSERT_AS(object->owner_index < size, "object->owner_index < obj.objects_list.size()");
    // The range is checked before array_get below uses the index.
    if (!owned || object->owner_index >= size) {
        return nullptr;
    }
    // The index alone proves little, because mtp_device_clear_objects renumbers the objects it
    // keeps. The slot must hold this very pointer.
    const bool in_place = array_get(device.objects_list, object->owner_index) == object;
    QM_ASSERT_AS(in_place, "object == obj.objects_list[object->owner_index]");
    if (!in_place) {
        return nullptr;
    }
    // With one photo per capture, or for the first photo of a capture, the object is its own
    // target. With two per capture, an object at index 5 with capture_index 1 leads to the photo
    // at index 4, as long as that one is an image.
    if (device.camera.photos_per_capture <= 1 || object->capture_index == 0) {
        return object;
    }
    QM_ASSERT_AS(object->owner_index >= object->capture_index,
                 "object->owner_index >= object->capture_index");
    // A photo needs at least capture_index objects before it: one at index 1 with capture_index 2
    // cannot have its first photo in the list.
    if (object->owner_index < object->capture_index) {
        return nullptr;
    }
    mtpobject_t* first = mtp_device_capture_first(device, *object);
    QM_ASSERT_AS(first != nullptr, "object->capture_index == 0");
    return first;
}

// Ends a task whose driver notification came, when one still runs.
void end_notified_task(mtpdevice_t& device, bool result) {
    if (device.task_pending) {
        mtp_device_end_task(device, result);
    }
}

} // namespace

// ---- the capture family ----

bool mtp_device_capture(mtpdevice_t& device, const string_t& name, s32 task_id) {
    // Task id 0 is what mtp_device_capture_latched begins its task with; a capture made for a
    // caller's task needs another id.
    QM_ASSERT_AS(task_id != 0, "task_id != 0");
    if (!begin_member(device, task_id, name)) {
        return false;
    }
    return run_capture(device, CaptureKind::Plain, nullptr);
}

// Takes a shot whose objects are not kept: while identify_pending is up, mtp_device_add_object and
// mtp_device_object_added release the handle instead of creating an object.
bool mtp_device_identify(mtpdevice_t& device, s32 task_id) {
    QM_ASSERT_AS(task_id != 0, "task_id != 0");
    if (!begin_member(device, task_id, empty_name())) {
        return false;
    }
    return run_capture(device, CaptureKind::Identify, nullptr);
}

bool mtp_device_reshoot(mtpdevice_t& device, mtpobject_t* object, s32 task_id) {
    QM_ASSERT_AS(task_id != 0, "task_id != 0");
    if (!begin_member(device, task_id, empty_name())) {
        return false;
    }
    // Looked up after the task has begun, so that a refused object also ends the task with false
    // and does not show in the return value alone.
    mtpobject_t* target = reshoot_target(device, object);
    if (target == nullptr) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] cannot reshoot a photo that is not listed: %s",
                   mtp_device_name(device),
                   object && mtpobject_photo(*object).key.cstr ? mtpobject_photo(*object).key.cstr : "");
        mtp_device_end_task(device, false);
        return false;
    }
    return run_capture(device, CaptureKind::Reshoot, target);
}

// The index is set on the device for the length of this call, where the capture hook can read it,
// and goes back to -1 on every way out, also when the task cannot begin.
bool mtp_device_capture_latched(mtpdevice_t& device, s32 latch_index) {
    device.latch_index = latch_index;
    bool running = false;
    if (begin_member(device, 0, empty_name())) {
        running = run_capture(device, CaptureKind::Plain, nullptr);
    }
    device.latch_index = -1;
    return running;
}

bool mtp_device_bulb(mtpdevice_t& device, const string_t& name, s64 duration, TimeUnit unit, s32 task_id) {
    QM_ASSERT_AS(task_id != 0, "task_id != 0");
    if (!begin_member(device, task_id, name)) {
        return false;
    }
    camera_t& cam = device.camera;
    // The pending mark and the timer start before the hook, so the duration counts from before the
    // camera is told. Both are taken back below when the start fails.
    cam.bulb.is_pending = true;
    timer_start(device.bulb_timer, duration, unit);
    // Unlike run_capture, this needs bulb to be enabled, and it leaves the drive mode alone.
    if (cam.bulb.is_enabled && !cam.mirror_lockup.is_enabled && device.hooks.start_bulb &&
        device.hooks.start_bulb(device)) {
        return true;
    }
    cam.bulb.is_pending = false;
    timer_stop(device.bulb_timer);
    mtp_device_end_task(device, false);
    return false;
}

// True means only that focusing has started. The outcome arrives through
// mtp_device_autofocus_finished, which takes the pending mark down and ends the task.
bool mtp_device_autofocus(mtpdevice_t& device, s32 task_id) {
    QM_ASSERT_AS(task_id != 0, "task_id != 0");
    if (!begin_member(device, task_id, empty_name())) {
        return false;
    }
    camera_t& cam = device.camera;
    cam.autofocus.is_pending = true;
    if (cam.autofocus.is_supported && device.hooks.autofocus && device.hooks.autofocus(device)) {
        return true;
    }
    cam.autofocus.is_pending = false;
    mtp_device_end_task(device, false);
    return false;
}

bool mtp_device_powerzoom_to(mtpdevice_t& device, s32 position, s32 task_id) {
    QM_ASSERT_AS(task_id != 0, "task_id != 0");
    camera_t& cam = device.camera;
    // A move still under way is told to stop before the new task begins, because begin_member
    // expects no zoom to be pending. The hook's answer is not looked at: whether the new move may
    // start is decided by begin_member.
    if (cam.powerzoom.is_pending && device.hooks.powerzoom_stop) {
        device.hooks.powerzoom_stop(device);
    }
    if (!begin_member(device, task_id, empty_name())) {
        return false;
    }
    // Set before the hook runs, because mtp_device_powerzoom_finished ignores a notification that
    // finds no move pending.
    cam.powerzoom.is_pending = true;
    if (device.hooks.powerzoom_to && device.hooks.powerzoom_to(device, position)) {
        return true;
    }
    cam.powerzoom.is_pending = false;
    mtp_device_end_task(device, false);
    return false;
}

// Works in two ways. With a task, the request is sent and mtp_device_video_finished later records
// the state and ends the task. With task id 0, only stopping is possible, and it is complete when
// the call returns.
bool mtp_device_enable_video(mtpdevice_t& device, bool enable, s32 task_id) {
    QM_ASSERT_AS(task_id != 0 || enable == false, "task_id != 0 || enable == false");
    camera_t& cam = device.camera;
    if (task_id == 0) {
        // Stopping without a task: the camera's answer is the result.
        if (enable || !mtp_device_is_usable(device) || !cam.video.is_supported ||
            !device.hooks.enable_video || !device.hooks.enable_video(device, false)) {
            return false;
        }
        // The state is settled here in full, since mtp_device_video_finished drops a notification
        // that comes while is_pending is down.
        timer_stop(device.video_elapsed);
        cam.video.is_enabled = false;
        cam.video.is_pending = false;
        cam.video.elapsed_time = 0;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Video);
        return true;
    }
    if (!mtp_device_begin_task(device, task_id, empty_name())) {
        return false;
    }
    cam.video.is_pending = true;
    if (cam.video.is_supported && device.hooks.enable_video && device.hooks.enable_video(device, enable)) {
        return true;
    }
    cam.video.is_pending = false;
    mtp_device_end_task(device, false);
    return false;
}

// ---- notifications ----

void mtp_device_autofocus_finished(mtpdevice_t& device, bool focused) {
    camera_t& cam = device.camera;
    QM_ASSERT_AS(cam.autofocus.is_pending, "obj.camera.autofocus.is_pending");
    // A notification that nobody waits for changes neither the count nor the focus state.
    if (!cam.autofocus.is_pending) {
        return;
    }
    cam.autofocus.is_pending = false;
    cam.autofocus.is_focused = focused;
    // Counts finished attempts, whether or not they found focus.
    cam.num_autofocus += 1;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Autofocus);
    timer_stop(device.autofocus_timer);
    // The task's result is the focus itself: a run that ended without focus ends its task with
    // false.
    end_notified_task(device, focused);
}

void mtp_device_video_finished(mtpdevice_t& device, bool enabled, bool success) {
    camera_t& cam = device.camera;
    // No assertion here, unlike the other notifications: a stop with task id 0 leaves nothing
    // pending, so a later notification is simply ignored.
    if (!cam.video.is_pending) {
        return;
    }
    if (!enabled) {
        timer_stop(device.video_elapsed);
    } else if (!cam.video.is_enabled || !timer_is_running(device.video_elapsed)) {
        // Counting starts anew when recording was off or the timer stood still. A second "enabled"
        // during a recording keeps the elapsed time. The test needs the old is_enabled, so it
        // stands before the assignment below.
        timer_start(device.video_elapsed, 0, TimeUnit::Infinite);
    }
    cam.video.is_pending = false;
    // The state reported by the driver is taken over even when success is false; success goes only
    // to the task.
    cam.video.is_enabled = enabled;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Video);
    end_notified_task(device, success);
}

void mtp_device_powerzoom_finished(mtpdevice_t& device, bool success) {
    camera_t& cam = device.camera;
    QM_ASSERT_AS(cam.powerzoom.is_pending, "obj.camera.powerzoom.is_pending");
    if (!cam.powerzoom.is_pending) {
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] powerzoom finished", mtp_device_name(device));
    cam.powerzoom.is_pending = false;
    // No move is under way any more, so the target goes to -1, which is no position.
    cam.powerzoom.target = -1;
    camera_set_update_flags(device, CAMERAUPDATEFLAG_PowerZoom);
    end_notified_task(device, success);
}

// ---- immediate controls ----

bool mtp_device_enable_liveview(mtpdevice_t& device, bool enable) {
    if (!mtp_device_is_usable(device) || !device.hooks.enable_liveview ||
        !device.hooks.enable_liveview(device, enable)) {
        return false;
    }
    // Remembered only once the driver has accepted it; a refused request leaves the earlier wish
    // in force.
    device.liveview_wanted = enable;
    return true;
}

bool mtp_device_enable_liveview_zoom(mtpdevice_t& device, bool enable) {
    if (!mtp_device_is_usable(device) || !device.hooks.enable_liveview_zoom ||
        !device.hooks.enable_liveview_zoom(device, enable)) {
        return false;
    }
    device.liveview_zoom_wanted = enable;
    return true;
}

bool mtp_device_set_liveview_position(mtpdevice_t& device, s32 x, s32 y) {
    return mtp_device_is_usable(device) && device.hooks.set_liveview_position &&
           device.hooks.set_liveview_position(device, x, y);
}

bool mtp_device_move_liveview_focus(mtpdevice_t& device, FocusStep step) {
    return mtp_device_is_usable(device) && device.hooks.move_liveview_focus &&
           device.hooks.move_liveview_focus(device, u8(step));
}

// The result is the hook's answer alone: unlike live view and its zoom, no wish is kept on the
// device.
bool mtp_device_enable_liveview_dof(mtpdevice_t& device, bool enable) {
    return mtp_device_is_usable(device) && device.hooks.enable_liveview_dof &&
           device.hooks.enable_liveview_dof(device, enable);
}

bool mtp_device_set_shutter_button(mtpdevice_t& device, ShutterButton state) {
    return mtp_device_is_usable(device) && device.hooks.set_shutter_button &&
           device.hooks.set_shutter_button(device, u8(state));
}

bool mtp_device_powerzoom_direction(mtpdevice_t& device, u8 direction) {
    // The stop comes before the usable check, because the task of a running move itself keeps the
    // device from being usable.
    if (device.camera.powerzoom.is_pending && device.hooks.powerzoom_stop) {
        device.hooks.powerzoom_stop(device);
    }
    return mtp_device_is_usable(device) && device.hooks.powerzoom_move &&
           device.hooks.powerzoom_move(device, direction);
}

bool mtp_device_powerzoom_stop(mtpdevice_t& device) {
    // With no move pending there is nothing to stop, which counts as success without a word to the
    // camera.
    if (!device.camera.powerzoom.is_pending) {
        return true;
    }
    // The move's own task keeps the device from being usable: the stop goes out regardless.
    return device.hooks.powerzoom_stop && device.hooks.powerzoom_stop(device);
}

bool mtp_device_read_clock(mtpdevice_t& device) {
    return mtp_device_is_usable(device) && device.hooks.read_clock && device.hooks.read_clock(device);
}

bool mtp_device_write_clock(mtpdevice_t& device, s64 offset, TimeUnit unit) {
    if (!mtp_device_is_usable(device) || !device.hooks.write_clock ||
        !device.hooks.write_clock(device, offset, unit)) {
        return false;
    }
    // The clock is read back after the write. The device is asked again whether it is usable,
    // since the write may have changed that, and a failed read does not turn the successful write
    // into a failure.
    if (mtp_device_is_usable(device) && device.hooks.read_clock) {
        device.hooks.read_clock(device);
    }
    return true;
}

bool mtp_device_format_cards(mtpdevice_t& device) {
    // A queued photo may exist only on the card, so formatting waits until the queue is empty.
    if (array_not_empty(device.pending_downloads)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] format refused: %llu photo(s) still waiting for download", mtp_device_name(device),
                   (unsigned long long)array_size(device.pending_downloads));
        return false;
    }
    return device.hooks.format_cards && device.hooks.format_cards(device);
}

} // namespace qm
