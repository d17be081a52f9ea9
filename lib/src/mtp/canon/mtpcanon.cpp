// The Canon driver's setup and session hooks: GetDeviceInfoEx, the hook table and setting bindings,
// open, connect and close with remote and event mode, PCHDDCapacity, transfers, power, clock, error
// filtering, the Storage setting over CaptureDestination and the drive-mode timer override.

#include "qm/mtp/canon/mtpcanon.h"

#include "mtpcanon_internal.h"
#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"

namespace qm {

using namespace canon;

namespace {

// Adds a code to a device list unless the list already holds it. The scan is linear, so it works
// whether or not the list is sorted.
void add_code(array_t<u16>& list, u16 code) {
    for (const u16 listed : list) {
        if (listed == code) return;
    }
    array_append(list, code);
    // The new code lands at the end whatever its value, so the list may no longer be in order.
    list.is_sorted = false;
}

// The vendor events and properties the camera lists apart, low 16 bits of each.
void read_device_info_ex(mtpdevice_t& device) {
    // A camera that does not list the operation, or fails it, keeps the lists it reported in its
    // plain device info.
    if (!listed_operation(device, OP_GetDeviceInfoEx)) {
        return;
    }
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetDeviceInfoEx, mtpparams_t{})) {
        return;
    }
    u64 offset = 0;
    u32 skipped = 0;
    ArrayScope<u32> events;
    ArrayScope<u32> properties;
    // The answer is read in sequence through the shared offset: one u32 that goes unused, the
    // event array, then the property array. Events are merged before the properties are read, so
    // an answer cut off in the second array still contributes its events.
    if (!mtpbuffer_read_u32(buffer, offset, skipped) || !mtpbuffer_read_u32_array(buffer, offset, events)) {
        return;
    }
    for (const u32 code : events)
        add_code(device.device_info.supported_events, u16(code & 0xFFFF));
    if (!mtpbuffer_read_u32_array(buffer, offset, properties)) {
        return;
    }
    for (const u32 code : properties)
        add_code(device.device_info.supported_properties, u16(code & 0xFFFF));
}

// Points one camera setting at a Canon property. When the camera does not list the code, the slot
// is left as bindStandard set it up, so the caller needs no check of its own.
void bind_setting(mtpdevice_t& device, u8 type, u16 code, MtpProperty::refresh_fn refresh,
                  MtpProperty::select_fn select) {
    if (!listed_property(device, code)) {
        return;
    }
    MtpProperty& property = device.camera_properties[type];
    // The slot may hold the standard binding or one from an earlier setup; it is emptied before
    // the Canon fields go in.
    property.reset();
    property.primary = code;
    property.secondary = MTPPROPERTYCODE_None;
    property.refresh = refresh;
    property.select = select;
    property.step_hook = mtp_generic_enum_step;
    property.compute_str = mtp_canon_compute_str;
}

MtpValue u32_value(u32 bits) {
    MtpValue value;
    mtpvalue_set_type(value, MTPDATATYPE_UINT32);
    value.uint32 = bits;
    return value;
}

// UTCTime wins when both are listed. CameraTime is returned even if neither is, so callers must
// know that one of them exists; setup installs the Canon clock hooks only under that condition.
u16 clock_code(const mtpdevice_t& device) {
    return listed_property(device, PROP_UTCTime) ? PROP_UTCTime : PROP_CameraTime;
}

} // namespace

namespace canon {

// Reads a property value as a number. An undefined, array or text value gives 0, so a caller
// cannot tell such a value from a real 0.
u32 value_u32(const MtpValue& value) {
    if (value.type == MTPDATATYPE_UNDEFINED || MtpDataType_is_array(value.type) ||
        value.type == MTPDATATYPE_STR) {
        return 0;
    }
    return mtpvalue_get_uint(value);
}

} // namespace canon

void mtpcanon_init(mtpcanon_t& state) {
    mtpbuffer_init(state.events);
    array_init(state.deferred_objects);
    array_init(state.deferred_transfers);
}

// The entries of deferred_transfers hold data of their own and are freed one by one before their
// array goes; deferred_objects needs only its array released.
void mtpcanon_term(mtpcanon_t& state) {
    mtpbuffer_free(state.events);
    array_term(state.deferred_objects);
    for (mtpobjectinfo_t& info : state.deferred_transfers)
        mtpobjectinfo_free(info);
    array_term(state.deferred_transfers);
}

// ---- setup ----

void mtp_canon_setup(mtpdevice_t& device) {
    QM_ASSERT_AS(device.protocol == MTPPROTOCOL_Canon, "obj.protocol == MTPPROTOCOL_Canon");
    // Starts with no hook set. The optional ones below stay null when the camera lacks the
    // operation, and callers test for that, as connect and close do with set_shutter_button.
    mtpdevicehooks_t hooks{};
    hooks.open = mtp_canon_open;
    hooks.connect = mtp_canon_connect;
    hooks.close = mtp_canon_close;
    hooks.read_devicepropdesc = mtp_canon_read_devicepropdesc;
    hooks.read_devicepropvalue = mtp_canon_read_devicepropvalue;
    hooks.write_devicepropvalue = mtp_canon_write_devicepropvalue;
    hooks.complete_transfer = mtp_canon_complete_transfer;
    hooks.discard_object = mtp_generic_discard_object;
    hooks.delete_object = mtp_generic_delete_object;
    hooks.format_cards = mtp_generic_format_cards;
    hooks.query_storage = mtp_generic_query_storage;
    hooks.compute_str = mtp_canon_compute_str;
    hooks.record_error = mtp_canon_record_error;
    hooks.record_zero_read = mtp_generic_record_zero_read;
    // Every slot is written, the empty ones too (also on a setup after DeviceInfoChanged).
    device.hooks = hooks;
    // The standard bindings come first, so that the Canon bindings at the end can replace them
    // where the camera lists the property.
    for (MtpProperty& property : device.camera_properties) {
        property.bindStandard(device);
    }
    // Has to run before the property tests and bindings below, because it adds codes to the
    // device's supported properties.
    read_device_info_ex(device);
    device.partial_transfer_size = MTP_CANON_CHUNK_SIZE;

    mtpdevicehooks_t& h = device.hooks;
    h.poll_events = listed_operation(device, OP_GetEvent) ? mtp_canon_poll_events : mtp_generic_poll_events;
    // Both halves are required: a press sent through RemoteReleaseOn is undone by
    // RemoteReleaseOff.
    const bool release_on_off =
        listed_operation(device, OP_RemoteReleaseOn) && listed_operation(device, OP_RemoteReleaseOff);
    // Captures use the press and release pair first, then the single RemoteRelease, then the
    // generic capture. Bulb and shutter button control exist only with the pair, since they must
    // hold a press between two calls.
    if (release_on_off) {
        h.capture = mtp_canon_capture;
        h.start_bulb = mtp_canon_start_bulb;
        h.end_bulb = mtp_canon_end_bulb;
        h.set_shutter_button = mtp_canon_set_shutter_button;
    } else if (listed_operation(device, OP_RemoteRelease)) {
        h.capture = mtp_canon_capture_remote_release;
    } else {
        h.capture = mtp_generic_capture;
    }
    // With neither partial operation listed, save_object stays null and objects can only be
    // downloaded the generic way.
    if (listed_operation(device, OP_GetPartialObjectEx)) {
        h.download_object = mtp_canon_download_object;
        h.save_object = mtp_canon_save_object;
    } else {
        h.download_object = mtp_generic_download_object;
        if (listed_operation(device, OP_GetPartialObject)) {
            h.save_object = mtp_generic_save_object;
        }
    }
    // DoAf is preferred; its hook can itself fall back to a half press when the command fails and
    // the pair is listed.
    if (listed_operation(device, OP_DoAf)) {
        h.autofocus = mtp_canon_autofocus_doaf;
    } else if (release_on_off) {
        h.autofocus = mtp_canon_autofocus_half_press;
    }
    if (listed_property(device, PROP_EVFOutputDevice)) {
        h.enable_liveview = mtp_canon_enable_liveview;
        h.update_liveview = mtp_canon_update_liveview;
        h.get_liveview_image = mtp_canon_get_liveview_image;
    }
    if (listed_operation(device, OP_Zoom)) {
        h.enable_liveview_zoom = mtp_canon_enable_liveview_zoom;
    }
    if (listed_operation(device, OP_ZoomPosition)) {
        h.set_liveview_position = mtp_canon_set_liveview_position;
    }
    if (listed_operation(device, OP_DriveLens)) {
        h.move_liveview_focus = mtp_canon_move_liveview_focus;
    }
    if (listed_property(device, PROP_DepthOfFieldPreview)) {
        h.enable_liveview_dof = mtp_canon_enable_liveview_dof;
    }
    if (listed_property(device, PROP_EVFRecordStatus)) {
        h.enable_video = mtp_canon_enable_video;
        h.update_video = mtp_canon_update_video;
    }
    // The Canon battery hook reports the power source as well as the level, so it is chosen by
    // BatterySelect. BatteryLevel alone is enough for the generic hook.
    if (listed_property(device, PROP_BatterySelect)) {
        h.update_battery = mtp_canon_update_battery;
    } else if (listed_property(device, PROP_BatteryLevel)) {
        h.update_battery = mtp_generic_update_battery;
    }
    // DateTime takes precedence; the Canon clock hooks handle the properties that count in whole
    // seconds.
    if (listed_property(device, PROP_DateTime)) {
        h.read_clock = mtp_generic_read_clock;
        h.write_clock = mtp_generic_write_clock;
    } else if (listed_property(device, PROP_UTCTime) || listed_property(device, PROP_CameraTime)) {
        h.read_clock = mtp_canon_read_clock;
        h.write_clock = mtp_canon_write_clock;
    }

    bind_setting(device, CAMERAPROPERTYTYPE_Aperture, PROP_Aperture, mtp_generic_enum_refresh,
                 mtp_generic_enum_select);
    bind_setting(device, CAMERAPROPERTYTYPE_ShutterSpeed, PROP_ShutterSpeed, mtp_generic_enum_refresh,
                 mtp_generic_enum_select);
    bind_setting(device, CAMERAPROPERTYTYPE_ISO, PROP_ISOSpeed, mtp_generic_enum_refresh,
                 mtp_generic_enum_select);
    bind_setting(device, CAMERAPROPERTYTYPE_Exposure, PROP_ExpCompensation, mtp_generic_enum_refresh,
                 mtp_generic_enum_select);
    bind_setting(device, CAMERAPROPERTYTYPE_Quality, PROP_ImageFormat, mtp_generic_enum_refresh,
                 mtp_generic_enum_select);
    bind_setting(device, CAMERAPROPERTYTYPE_ProgramMode, PROP_AutoExposureMode, mtp_generic_enum_refresh,
                 mtp_generic_enum_select);
    bind_setting(device, CAMERAPROPERTYTYPE_MeteringMode, PROP_MeteringMode, mtp_generic_enum_refresh,
                 mtp_generic_enum_select);
    bind_setting(device, CAMERAPROPERTYTYPE_FocusMode, PROP_FocusMode, mtp_generic_enum_refresh,
                 mtp_generic_enum_select);
    bind_setting(device, CAMERAPROPERTYTYPE_DriveMode, PROP_DriveMode, mtp_generic_enum_refresh,
                 mtp_generic_enum_select);
    bind_setting(device, CAMERAPROPERTYTYPE_WhiteBalance, PROP_WhiteBalance, mtp_generic_enum_refresh,
                 mtp_generic_enum_select);
    // Storage has its own refresh and select because several camera values stand for one storage
    // mode, and a mode may have no camera value at all.
    bind_setting(device, CAMERAPROPERTYTYPE_Storage, PROP_CaptureDestination, mtp_canon_storage_refresh,
                 mtp_canon_storage_select);
    bind_setting(device, CAMERAPROPERTYTYPE_MirrorLockup, PROP_MirrorLockupState, mtp_generic_enum_refresh,
                 mtp_generic_enum_select);
}

// ---- session ----

void mtp_canon_set_remote_mode(mtpdevice_t& device, bool on) {
    // Does nothing when the operation is not listed. A failed command is not reported to the
    // caller; the log line appears only on success.
    if (listed_operation(device, OP_SetRemoteMode) &&
        mtp_device_command(device, OP_SetRemoteMode, params_of({on ? 1u : 0u}))) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon remote mode: %s", name_of(device),
                   on ? "enabled" : "disabled");
    }
}

void mtp_canon_set_event_mode(mtpdevice_t& device, bool on) {
    if (listed_operation(device, OP_SetEventMode) &&
        mtp_device_command(device, OP_SetEventMode, params_of({on ? 1u : 0u}))) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon event mode: %s", name_of(device),
                   on ? "enabled" : "disabled");
    }
}

void mtp_canon_pchdd_capacity(mtpdevice_t& device) {
    // The result is ignored, so a refusal does not affect the connect, storage change or transfer
    // that led here.
    if (listed_operation(device, OP_PCHDDCapacity)) {
        mtp_device_command(device, OP_PCHDDCapacity, params_of({0x4FFFFFFF, 0x1000, 1}));
    }
}

void mtp_canon_end_autofocus(mtpdevice_t& device, bool focused) {
    // Makes the call harmless when no autofocus is running, which close relies on.
    if (!device.camera.autofocus.is_pending) {
        return;
    }
    // Autofocus is undone the way it was started: AfCancel after DoAf, a release of the half press
    // otherwise. The flag is set by the autofocus hooks, including when DoAf falls back to the
    // half press. The timer is stopped and the result reported even if the command fails.
    if (device.canon.af_by_doaf) {
        mtp_device_command(device, OP_AfCancel, mtpparams_t{});
    } else {
        mtp_canon_release(device, 1);
    }
    timer_stop(device.autofocus_timer);
    mtp_device_autofocus_finished(device, focused);
}

bool mtp_canon_open(mtpdevice_t& device) {
    mtpcanon_t& canon = device.canon;
    // The u16 cast turns two comparisons into one: models 46 to 66 give 0 to 20 and pass, 67 gives
    // 21 and fails, and 45 wraps to 65535 and fails too.
    canon.evf_style = u16(device.model - 46) < 21;
    // Stays set across both event fetches and the property reads between them, and is cleared
    // before the session counts as open.
    canon.opening = true;
    mtp_canon_set_remote_mode(device, true);
    mtp_canon_set_event_mode(device, true);
    mtp_canon_get_event(device);
    for (const u16 code : {PROP_SerialNumber, PROP_CustomFuncEx}) {
        if (listed_property(device, code)) {
            mtp_device_property_updated(device, code, true);
        }
    }
    mtp_canon_get_event(device);
    canon.opening = false;
    return true;
}

// Resets the per-session state, then brings the camera to its starting setup. The reset has to
// come first, because the drive-mode and storage calls below read and change these fields.
bool mtp_canon_connect(mtpdevice_t& device) {
    mtpcanon_t& canon = device.canon;
    // 3 lies above STORAGEMODE_Both and means that no destination is known yet; storage_refresh
    // then clears the setting instead of showing a mode.
    canon.destination_mode = 3;
    canon.chosen_destination = -1;
    canon.initial_destination = -1;
    // A negative value means there is no drive mode to restore.
    canon.saved_drive_mode = -1;
    canon.available_shots = -1;
    canon.custom_function_id = -1;
    canon.custom_function_group = -1;
    canon.camera_status = 0;
    canon.liveview_offset_x = 0;
    canon.liveview_offset_y = 0;
    canon.bulb_by_mode = false;
    canon.transfer_seen = false;
    canon.video_destination_override = false;
    // The destination the camera reported while the session opened is its initial one: the first
    // value arriving after connect would be the echo of the Storage choice below.
    if (const mtppropertyinfo_t* destination = mtp_device_find_property(device, PROP_CaptureDestination)) {
        if (destination->is_valid) canon.initial_destination = s32(value_u32(destination->current_value));
    }
    mtp_canon_set_remote_mode(device, true);
    mtp_canon_set_event_mode(device, true);
    mtp_canon_pchdd_capacity(device);
    // With bulb off this returns without writing, since nothing has been saved yet. With bulb on
    // and the camera in drive mode 7, it writes 0 and saves 7.
    mtp_canon_override_drive_mode(device, device.camera.bulb.is_enabled);
    if (listed_property(device, PROP_CaptureDestination)) {
        MtpProperty& storage = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
        // The refresh must precede the select: it fills the range and raw_values that the select
        // checks its index against, and the select fails when they are empty.
        mtp_canon_storage_refresh(device, storage);
        mtp_canon_storage_select(device, storage, STORAGEMODE_Disk);
    }
    // Marks the button as supported and released. Releases later pass this support flag on
    // unchanged.
    if (device.hooks.set_shutter_button) {
        camera_set_shutter_button(device, true, SHUTTERBUTTON_Off);
    }
    // A negative size becomes 0 here instead of wrapping to a huge unsigned number.
    device.camera.liveview.sensor_width = u32(device.sensor_width > 0 ? device.sensor_width : 0);
    device.camera.liveview.sensor_height = u32(device.sensor_height > 0 ? device.sensor_height : 0);
    return true;
}

void mtp_canon_close(mtpdevice_t& device) {
    // Ending a half-press autofocus also releases the button, so the check below sees the new
    // state and sends no second release. A button still held at full is walked back through half
    // to off. All of this happens before remote mode is switched off.
    mtp_canon_end_autofocus(device, false);
    if (device.hooks.set_shutter_button && device.camera.shutterbutton.state != SHUTTERBUTTON_Off) {
        device.hooks.set_shutter_button(device, SHUTTERBUTTON_Off);
    }
    mtp_canon_set_remote_mode(device, false);
    mtp_canon_set_event_mode(device, false);
}

void mtp_canon_complete_transfer(mtpdevice_t& device, u32 handle, bool transferred, bool ok) {
    // The camera is told the outcome only if a transfer took place: TransferComplete on success,
    // CancelTransfer on failure.
    if (transferred) {
        const u16 operation = ok ? OP_TransferComplete : OP_CancelTransfer;
        if (listed_operation(device, operation)) {
            mtp_device_command(device, operation, params_of({handle}));
        }
    }
    // The transfer being completed may still head the download queue while its download ends.
    bool others_pending = false;
    for (const mtpdevicedownload_t& download : device.pending_downloads) {
        // A queue entry without an object counts as pending. When handle 7 completes, a queue of
        // just 7 lets the capacity command go out, while a queue of 7 and 9 holds it back until 9
        // is done.
        others_pending =
            others_pending || !download.object || mtpobject_info(*download.object).handle != handle;
    }
    if (!others_pending) {
        mtp_canon_pchdd_capacity(device);
    }
}

// ---- power, clock, errors ----

void mtp_canon_update_battery(mtpdevice_t& device) {
    s32 level = 0;
    // BatteryLevel is used when available, BatteryPower otherwise. With neither, the level stays 0
    // and the source can still be reported.
    if (mtppropertyinfo_t* prop = mtp_device_property_updated(device, PROP_BatteryLevel, false)) {
        // The level comes from the camera's own description: one that is not a number leaves the
        // battery unknown.
        if (!mtp_device_integer_value(device, *prop, level)) {
            camera_set_battery(device, POWERSOURCE_Unknown, 0);
            return;
        }
        // Only the low byte is the level: 0x0164 becomes 0x64, which is 100.
        level &= 0xFF;
    } else if (const mtppropertyinfo_t* power =
                   mtp_device_property_updated(device, PROP_BatteryPower, false)) {
        static constexpr s32 levels[] = {10, 50, 100, 0};
        const u32 index = value_u32(power->current_value);
        // BatteryPower is a step, not a percentage: 1 gives 50 and 2 gives 100, while 3 and
        // anything beyond the table give 0.
        level = index < 4 ? levels[index] : 0;
    }
    // Stays unknown when BatterySelect cannot be had; 0 means battery and any other value counts
    // as AC.
    PowerSource source = POWERSOURCE_Unknown;
    if (const mtppropertyinfo_t* select = mtp_device_property_updated(device, PROP_BatterySelect, false)) {
        source = value_u32(select->current_value) == 0 ? POWERSOURCE_Battery : POWERSOURCE_AC;
    }
    camera_set_battery(device, source, level);
}

bool mtp_canon_read_clock(mtpdevice_t& device) {
    // The read is forced, because a cached time would make the offset wrong by its age.
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, clock_code(device), true);
    if (!prop) {
        return false;
    }
    datetime_t camera_time{};
    datetime_set_time(camera_time, s64(value_u32(prop->current_value)), TimeUnit::Seconds);
    // Positive when the camera is ahead: a camera at 1000 s against a computer at 998500 ms gives
    // 1500 ms. The camera reports whole seconds, so the offset can be off by a fraction of one.
    device.camera.clock_offset = datetime_get(camera_time, TimeUnit::Milliseconds) - time_now_ms();
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Clock);
    return true;
}

bool mtp_canon_write_clock(mtpdevice_t& device, s64 offset, TimeUnit unit) {
    datetime_t when{};
    mtp_clock_next_second(when, offset, unit);
    MtpValue value = u32_value(u32(datetime_get(when, TimeUnit::Seconds)));
    datetime_t now{};
    // Taken just before the write, so the log shows when the command was sent and not when the
    // camera answered.
    datetime_now(now);
    const bool ok = mtp_device_write_property(device, clock_code(device), value);
    if (ok) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] sent clock command at: %02d:%02d:%02d.%03d",
                   name_of(device), now.hour, now.minute, now.second, now.microsecond / 1000);
    }
    return ok;
}

// Keeps expected refusals from reaching the generic error handling: a general error to a property
// request or to DoAf, which has its own fallback, and a live view frame that is not ready yet.
// Other responses are passed on.
bool mtp_canon_record_error(mtpdevice_t& device, u16 operation, u16 response) {
    if (response == RC_GeneralError && (operation == OP_RequestDevicePropValue || operation == OP_DoAf)) {
        return false;
    }
    if (response == RC_ObjectNotReady && operation == OP_GetViewFinderData) {
        return false;
    }
    return mtp_generic_record_error(device, operation, response);
}

// ---- Storage over CaptureDestination ----

bool mtp_canon_storage_refresh(mtpdevice_t& device, MtpProperty& property) {
    // Returns false only when the property is not available; true does not mean that something
    // changed.
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, PROP_CaptureDestination, false);
    if (!prop) {
        return false;
    }
    mtpcanon_t& canon = device.canon;
    bool rebuilt = false;
    // The choices are rebuilt only when the camera's description has changed since the last look.
    if (property.seen_desc != prop->desc_stamp) {
        property.seen_desc = prop->desc_stamp;
        Stringarray texts;
        ArrayScope<u32> ids;
        for (u32 mode = 0; mode < STORAGEMODE_Count; ++mode) {
            stringarray_append(texts, StorageMode_to_string(StorageMode(mode)));
            // Both lists are indexed by storage mode. An id of -1 marks a mode the camera does not
            // offer, which storage_select checks for.
            array_append(ids, u32(-1));
        }
        const MtpValue& values = prop->dataset.values;
        const u64 count = MtpDataType_is_array(values.type) ? mtpvalue_array_size(values) : 0;
        for (u64 i = 0; i < count; ++i) {
            // The ids keep the position in the camera's list, not the value itself, since the
            // select writes by index.
            const s32 value = mtpvalue_array_get_int(values, i);
            u32& card = array_get(ids, STORAGEMODE_Card);
            u32& both = array_get(ids, STORAGEMODE_Both);
            switch (value) {
            case 1:
            case 2:
                // Values 1 and 2 both mean Card. The first one listed is taken unless the other is
                // the initial destination. With the list 1, 2, 4, 5, 6 and an initial 2, Card
                // moves from position 0 to 1, Disk is 2, and Both moves from 3 to 4.
                if (card == u32(-1) || value == canon.initial_destination) card = u32(i);
                break;
            case 4:
                array_get(ids, STORAGEMODE_Disk) = u32(i);
                break;
            case 5:
            case 6:
                // Pairs 5 with an initial 1 and 6 with an initial 2, so Both follows the same
                // choice as Card.
                if (both == u32(-1) || (value == 5 && canon.initial_destination == 1) ||
                    (value == 6 && canon.initial_destination == 2)) {
                    both = u32(i);
                }
                break;
            default:
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Canon capture destination invalid: %d",
                           name_of(device), value);
                break;
            }
        }
        property.setRange(device, texts, &ids);
        rebuilt = true;
    }
    // A rebuilt range needs its value set again even if the camera's value is unchanged.
    if (rebuilt || property.seen_value != prop->value_stamp) {
        property.seen_value = prop->value_stamp;
        const s32 value = s32(value_u32(prop->current_value));
        switch (value) {
        case 1:
        case 2:
            canon.destination_mode = 0;
            break;
        case 5:
        case 6:
            canon.destination_mode = 2;
            break;
        case 4:
            canon.destination_mode = 1;
            break;
        // An unknown value is logged and destination_mode keeps what it held before.
        default:
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Canon capture destination invalid: %d",
                       name_of(device), value);
            break;
        }
        // A mode remembered by storage_select takes precedence over what the camera reports,
        // because the camera was given a substitute for it.
        const s32 shown =
            canon.chosen_destination >= 0 ? canon.chosen_destination : s32(canon.destination_mode);
        // While the destination is not known yet nothing is shown (index 3 would read "JPEG").
        if (canon.chosen_destination < 0 && canon.destination_mode > STORAGEMODE_Both) {
            property.clearValue(device, !canon.video_destination_override);
        } else {
            property.setValueIndex(device, shown, !canon.video_destination_override);
        }
        // Taken from the text now shown, so it follows the chosen mode and not the camera's raw
        // value. Text that names no mode becomes StorageNotSet.
        device.storage_mode = StorageMode_from_string(property.base->value);
        if (device.storage_mode >= STORAGEMODE_Count) {
            device.storage_mode = MTPDEVICE_StorageNotSet;
        }
    }
    return true;
}

bool mtp_canon_storage_select(mtpdevice_t& device, MtpProperty& property, s32 index) {
    const mtppropertyinfo_t* prop = mtp_device_find_property(device, PROP_CaptureDestination);
    // The index is a storage mode and must lie inside both lists, which stay empty until a refresh
    // has run.
    if (!prop || index < 0 || u64(index) >= stringarray_size(property.base->range) ||
        u64(index) >= array_size(property.raw_values)) {
        return false;
    }
    // Without a card, Card and Both are replaced by Disk, with a warning, and the call carries on.
    if (index != STORAGEMODE_Disk && device.camera.num_cards == 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] no memory card present so unable to set storage mode: %s", name_of(device),
                   stringarray_get(property.base->range, u64(index)).cstr);
        index = STORAGEMODE_Disk;
    }
    mtpcanon_t& canon = device.canon;
    canon.chosen_destination = -1;
    u32 id = array_get(property.raw_values, u64(index));
    // The camera does not offer this mode, so Card is written in its place and the wish is
    // remembered for display. If a camera offers only 1 and 2, choosing Disk sends the Card entry
    // while the setting shows Disk.
    if (id == u32(-1)) {
        canon.chosen_destination = index;
        id = array_get(property.raw_values, STORAGEMODE_Card);
        if (id == u32(-1)) {
            return false;
        }
    }
    // Makes the next refresh evaluate the value again: chosen_destination may have changed while
    // the camera's own value stays the same.
    property.seen_value.renew();
    const bool ok = mtp_device_write_property_index(device, PROP_CaptureDestination, id);
    mtp_canon_pchdd_capacity(device);
    return ok;
}

// ---- drive-mode timer override ----

void mtp_canon_override_drive_mode(mtpdevice_t& device, bool bulb) {
    // Sets a timer drive mode aside for bulb exposures and restores it afterwards. In mode 16, a
    // call with bulb on writes 0 and saves 16; the call with bulb off writes 16 and clears the
    // saved mode.
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, PROP_DriveMode, false);
    if (!prop) {
        return;
    }
    mtpcanon_t& canon = device.canon;
    const u32 current = value_u32(prop->current_value);
    u32 wanted = 0;
    if (bulb) {
        // Other drive modes are left alone. This also protects the saved mode on a repeated call,
        // when the camera already reports 0.
        if (current != 7 && current != 16 && current != 17) return;
        wanted = 0;
    } else {
        if (canon.saved_drive_mode < 0) return;
        wanted = u32(canon.saved_drive_mode);
    }
    MtpValue value = u32_value(wanted);
    if (mtp_device_write_property(device, PROP_DriveMode, value)) {
        // Updated only after a successful write, so a failed restore keeps the saved mode for
        // another try.
        canon.saved_drive_mode = bulb ? s32(current) : -1;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon drive mode timer override: %s",
                   name_of(device), bulb ? "enabled" : "disabled");
    } else {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to override drive mode timer",
                   name_of(device));
    }
}

} // namespace qm
