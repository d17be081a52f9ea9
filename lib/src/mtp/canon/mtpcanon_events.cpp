// The Canon event stream: the GetEvent poll, the decoding of its records (new objects, transfer
// requests, property values and allowed values, camera status, other events), objects and transfers
// deferred while the session opens, and the reactions to property values.

#include "mtpcanon_internal.h"
#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/canon/mtpcanon.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpnames.h"
#include "qm/mtp/mtpobjectinfo.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"

#include <algorithm>
#include <cstring>

namespace qm {

using namespace canon;

namespace {

// Each family of codes shares one handler, chosen in decode. The object-added records are read
// alike except for Ex2, which carries one more word before the file name. A code that is not
// listed here ends up in other_event as plain parameters.
constexpr u16 EVENT_ObjectAddedEx = 0xC181;
constexpr u16 EVENT_RequestObjectTransfer = 0xC186;
constexpr u16 EVENT_PropValueChanged = 0xC189;
constexpr u16 EVENT_AvailListChanged = 0xC18A;
constexpr u16 EVENT_CameraStatusChanged = 0xC18B;
constexpr u16 EVENT_ObjectAddedEx2 = 0xC1A7;
constexpr u16 EVENT_RequestObjectTransfer2 = 0xC1A9;
constexpr u16 EVENT_ObjectAddedEx3 = 0xC1B6;
constexpr u16 EVENT_RequestObjectTransfer3 = 0xC1B8;
// A record opens with two words, its size and its type, and the size counts these eight bytes: a
// size of 20 leaves 12 bytes of payload.
constexpr u32 HEADER_BYTES = 8;

// Ties a string_t to a scope, so the handlers can return early without a string_term of their own.
// Copying is deleted because two owners would terminate the same string.
struct Text {
    Text() { string_init(value); }
    ~Text() { string_term(value); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    string_t value;
};

// One record: its payload lies in [begin, end) of the event buffer.
struct Record {
    // Borrowed, not copied: a record can be read only while the event buffer keeps its contents.
    const mtpbuffer_t& buffer;
    u16 code;
    u32 size; // as the camera stated it
    u64 begin;
    // Computed from the corrected length and not from size: a record that states 100 bytes with 40
    // left ends at start + 40. The readers below check against this bound.
    u64 end;
};

const char* event_name(const mtpdevice_t& device, u16 code) {
    return mtp_event_name(device.protocol, code).cstr;
}

// The result may point into fallback, so the caller's Text must live as long as the name is used.
// A property without a name shows as its code in hex, such as d1ff.
const char* property_name(const mtpdevice_t& device, u16 code, Text& fallback) {
    const string_t& name = mtp_property_name(device.protocol, code);
    if (string_not_empty(name)) return name.cstr;
    string_format(fallback.value, "%04x", code);
    return fallback.value.cstr;
}

// Reads inside the record only, so a short record cannot take bytes from the next one. The offset
// is compared first because record.end - offset is unsigned and would wrap to a huge number if the
// offset were past the end. Callers chain reads through the same offset.
bool read_u32(const Record& record, u64& offset, u32& value) {
    if (offset > record.end || record.end - offset < 4) return false;
    return mtpbuffer_read_u32(record.buffer, offset, value);
}

bool read_u16(const Record& record, u64& offset, u16& value) {
    if (offset > record.end || record.end - offset < 2) return false;
    return mtpbuffer_read_u16(record.buffer, offset, value);
}

void log_invalid(const mtpdevice_t& device, const Record& record) {
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Canon event invalid: %s", name_of(device),
               event_name(device, record.code));
}

// The live view status re-sent with the zoom flag cleared.
void clear_liveview_zoom(mtpdevice_t& device) {
    const cameraliveview_t& liveview = device.camera.liveview;
    camera_set_liveview_status(device, liveview.is_enabled, false, liveview.dof_is_enabled);
}

// A file name from the camera: the bytes up to a NUL or the record's end, control characters and
// path separators replaced.
void read_file_name(const Record& record, u64 offset, string_t& name) {
    std::string text;
    const u8* bytes = mtpbuffer_ptr(record.buffer);
    // The end is tested before the byte is read, so a name without a NUL stops at its own record.
    // A null buffer gives an empty name.
    for (u64 at = offset; bytes && at < record.end && bytes[at] != 0; ++at) {
        // Held unsigned so that bytes from 0x80 up pass through; as a signed char they would
        // compare below 0x20 and be replaced. A name sent as "A/B" becomes "A_B".
        const u8 c = bytes[at];
        text.push_back(c < 0x20 || c == 0x7F || c == '/' || c == '\\' ? '_' : char(c));
    }
    string_copy_cstr(name, text.c_str());
}

// Only the handle is required. The fields after it feed the log line alone, so a record cut short
// behind the handle is still acted on, with an empty name.
void object_added(mtpdevice_t& device, const Record& record) {
    u64 at = record.begin;
    u32 handle = 0;
    if (!read_u32(record, at, handle)) {
        log_invalid(device, record);
        return;
    }
    // u32, u16, u16, u32, u32, u32 size, u32, u32 (and one more u32 for Ex2), then the file name.
    u32 word = 0;
    u16 half = 0;
    u32 num_bytes = 0;
    // The chain stops at the first missing field, and the name is read only if all were there,
    // since its place depends on them: 32 bytes after begin, or 36 for Ex2. word and half just
    // hold skipped fields.
    bool ok = read_u32(record, at, word) && read_u16(record, at, half) && read_u16(record, at, half) &&
              read_u32(record, at, word) && read_u32(record, at, word) && read_u32(record, at, num_bytes) &&
              read_u32(record, at, word) && read_u32(record, at, word);
    if (ok && record.code == EVENT_ObjectAddedEx2) {
        ok = read_u32(record, at, word);
    }
    Text name;
    if (ok) {
        read_file_name(record, at, name.value);
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon event: %s (num_bytes: %u, name: '%s')",
               name_of(device), event_name(device, record.code), unsigned(num_bytes),
               name.value.cstr ? name.value.cstr : "");
    mtpcanon_t& canon = device.canon;
    if (canon.chosen_destination < 0 && (canon.destination_mode == 1 || canon.destination_mode == 2)) {
        // The photo comes in through its transfer request.
    } else if (canon.opening) {
        // Only the handle is queued; process_deferred replays it on the first poll after opening
        // is over. connect_after_open is raised only for a handle that was really stored.
        if (array_append(canon.deferred_objects, handle)) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "Canon object deferred: %u", unsigned(handle));
            device.connect_after_open = true;
        } else {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "Canon object ignored: %u", unsigned(handle));
        }
    } else {
        mtp_device_object_added(device, handle, false);
        // The object is handed over before the waiting capture is finished. Skipped and deferred
        // objects do not finish it here; camera_status does so when the status returns to 0.
        if (device.camera.capture.is_pending) {
            mtp_device_capture_finished(device, true);
        }
    }
    clear_liveview_zoom(device);
}

// Builds an object description from the request and adds it, or queues it while the session opens.
// Unlike object_added it refuses a record that lacks any of its fields, 16 bytes in all, because
// the format and size go into the description.
void transfer_requested(mtpdevice_t& device, const Record& record) {
    u64 at = record.begin;
    u32 handle = 0;
    u16 format = 0;
    u16 half = 0;
    u32 word = 0;
    u32 num_bytes = 0;
    if (!read_u32(record, at, handle) || !read_u16(record, at, format) || !read_u16(record, at, half) ||
        !read_u32(record, at, word) || !read_u32(record, at, num_bytes)) {
        log_invalid(device, record);
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon event: %s (num_bytes: %u)", name_of(device),
               event_name(device, record.code), unsigned(num_bytes));
    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    info.protocol = MTPPROTOCOL_Canon;
    info.handle = handle;
    info.format = format;
    info.num_bytes = num_bytes;
    // No name is read from this record, so the stem is fixed and only the extension follows the
    // format.
    string_format(info.filename, "IMG_0000.%s", mtp_format_short_name(MTPPROTOCOL_Canon, format).cstr);
    mtpcanon_t& canon = device.canon;
    if (canon.opening) {
        // The queue needs a description of its own because info is freed at the end of this
        // function. Once appended, the copy belongs to the queue; if the append fails it has to be
        // freed here.
        mtpobjectinfo_t copy;
        mtpobjectinfo_init(copy);
        mtpobjectinfo_copy(copy, info);
        if (array_append(canon.deferred_transfers, copy)) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "Canon transfer deferred: %u - %s",
                       unsigned(handle), info.filename.cstr);
            device.connect_after_open = true;
        } else {
            mtpobjectinfo_free(copy);
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "Canon transfer discarded: %u - %s",
                       unsigned(handle), info.filename.cstr);
            mtp_device_release_handle(device, handle, true);
        }
    } else {
        mtp_device_add_object(device, info, true);
    }
    mtpobjectinfo_free(info);
    // Read by camera_status to tell whether the capture brought a photo. It is set for deferred
    // and discarded requests as well.
    canon.transfer_seen = true;
    clear_liveview_zoom(device);
}

// Acts on a change only, so repeated events with the same shutter speed do not override the drive
// mode again.
void bulb_changed(mtpdevice_t& device, bool bulb) {
    if (bulb != device.camera.bulb.is_enabled) {
        camera_set_bulb_enabled(device, bulb);
        mtp_canon_override_drive_mode(device, bulb);
    }
}

// Carries the stored value over into the camera state. The bulb cases compare the display text,
// ignoring case, and not the number, so they depend on the text the caller computed from the same
// value.
void react_to_value(mtpdevice_t& device, const mtppropertyinfo_t& prop, const string_t& text) {
    mtpcanon_t& canon = device.canon;
    const u32 value = value_u32(prop.current_value);
    static const string_t bulb_text = QM_STATIC_STRING("Bulb");
    switch (prop.code) {
    case PROP_ShutterSpeed:
        // Bulb as an exposure mode outranks the shutter speed: while bulb_by_mode is true, a speed
        // of 1/60 leaves bulb enabled.
        bulb_changed(device, canon.bulb_by_mode || string_eq_nocase(text, bulb_text));
        break;
    case PROP_AutoExposureMode:
        // Stored for later shutter speed events too. Leaving the mode turns bulb off until a
        // shutter speed of Bulb arrives.
        canon.bulb_by_mode = string_eq_nocase(text, bulb_text);
        bulb_changed(device, canon.bulb_by_mode);
        break;
    case PROP_AvailableShots:
        canon.available_shots = s32(value);
        break;
    case PROP_CaptureDestination:
        // A negative number means nothing recorded yet, so the first reported destination stays: 2
        // followed by 4 keeps 2.
        if (canon.initial_destination < 0) canon.initial_destination = s32(value);
        break;
    case PROP_ImageFormat:
        camera_set_photos_per_capture(device, mtp_canon_photos_per_capture(prop.current_value));
        camera_set_update_flags_hi(device, REQUEST_PropertyChange);
        break;
    case PROP_CustomFuncEx: {
        const cameramirrorlockup_t& mirror = device.camera.mirror_lockup;
        camera_set_mirrorlockup(device, canon.custom_function_id >= 0, mirror.is_enabled,
                                mirror.is_mirror_up);
        break;
    }
    case PROP_SerialNumber:
        // An empty or non-text value changes nothing, so serial_missing stays as it was and a
        // later event can still fill in the number.
        if (prop.current_value.type == MTPDATATYPE_STR && string_not_empty(prop.current_value.text)) {
            string_copy(device.device_info.serial_number, prop.current_value.text);
            camera_normalize_serial(device.device_info.serial_number);
            device.serial_missing = false;
        }
        break;
    case PROP_EVFMode:
        if (value == 2) camera_set_video_status(device, true, device.camera.video.is_enabled);
        break;
    case PROP_EVFRecordStatus:
        // 0 gives neither support nor recording, 3 gives support without recording, and 4 gives
        // both.
        camera_set_video_status(device, value != 0, value == 4);
        break;
    case PROP_MirrorLockupState: {
        const cameramirrorlockup_t& mirror = device.camera.mirror_lockup;
        // 1 is lock-up enabled with the mirror down, 2 is enabled with the mirror up. Support is
        // passed back unchanged because the CustomFuncEx case decides it.
        camera_set_mirrorlockup(device, mirror.is_supported, value > 0, value == 2);
        break;
    }
    case PROP_FocusInfoEx:
        if (device.camera.autofocus.is_pending && value > 0) mtp_canon_end_autofocus(device, true);
        break;
    default:
        break;
    }
}

void property_value(mtpdevice_t& device, const Record& record) {
    u64 at = record.begin;
    u32 code = 0;
    if (!read_u32(record, at, code)) {
        log_invalid(device, record);
        return;
    }
    mtppropertyinfo_t* prop = mtp_device_find_property(device, u16(code));
    if (!prop) {
        return;
    }
    if (!prop->is_valid) {
        // A value can arrive before any list of allowed values, so a property that is not valid
        // yet goes through this call first, without a payload. Validity is tested again further
        // down.
        mtp_canon_apply_allowed_values(device, *prop, u16(code), nullptr, 0, 0);
    }
    MtpValue value;
    // The value is decoded aside and copied only on success, so an unreadable record keeps the
    // previous current_value. The stale mark and the stamp move only along with a stored value.
    if (mtp_canon_read_value(device, *prop, record.buffer, at, record.end, value) &&
        mtpvalue_copy(prop->current_value, value)) {
        prop->value_stale = 1;
        prop->value_stamp.advance();
        mtp_canon_fix_enumeration(*prop);
    }
    mtpvalue_free(value);
    Text name;
    if (prop->is_valid) {
        camera_set_update_flags_hi(device, REQUEST_PropertyChange);
        QM_ASSERT_AS(device.hooks.compute_str != nullptr, "obj.hooks.compute_str != nullptr");
        Text text;
        if (device.hooks.compute_str)
            device.hooks.compute_str(device, text.value, prop->current_value, prop->code);
        // Has to follow the copy into current_value, because the reactions read the number from
        // prop.
        react_to_value(device, *prop, text.value);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon event: %s - %s - %s", name_of(device),
                   event_name(device, record.code), property_name(device, prop->code, name),
                   text.value.cstr ? text.value.cstr : "");
    } else {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon event: %s - %s", name_of(device),
                   event_name(device, record.code), property_name(device, prop->code, name));
    }
}

void allowed_values(mtpdevice_t& device, const Record& record) {
    u64 at = record.begin;
    u32 code = 0;
    if (!read_u32(record, at, code)) {
        log_invalid(device, record);
        return;
    }
    u32 flags = 0;
    // The flags are only logged. A record that ends after the code is passed on with a null
    // buffer, the same way property_value prepares a property that is not valid yet.
    const bool has_payload = read_u32(record, at, flags);
    Text name;
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] Canon event: %s - %s (flags: %x)", name_of(device),
               event_name(device, record.code), property_name(device, u16(code), name), unsigned(flags));
    mtppropertyinfo_t* prop = mtp_device_find_property(device, u16(code));
    if (!prop) {
        return;
    }
    mtp_canon_apply_allowed_values(device, *prop, u16(code), has_payload ? &record.buffer : nullptr, at,
                                   record.end);
    camera_set_update_flags_hi(device, REQUEST_PropertyChange);
    if (log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera)) {
        Text dump;
        mtpprop_dump(*prop, dump.value, 2);
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "PTP property info:%s",
                   dump.value.cstr ? dump.value.cstr : "");
    }
}

void camera_status(mtpdevice_t& device, const Record& record) {
    u64 at = record.begin;
    u32 status = 0;
    if (!read_u32(record, at, status)) {
        log_invalid(device, record);
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon event: %s - %u", name_of(device),
               event_name(device, record.code), unsigned(status));
    mtpcanon_t& canon = device.canon;
    // Kept beyond this event: mtp_canon_enable_liveview_zoom refuses to run unless the last status
    // was 0.
    canon.camera_status = status;
    if (status == 0 && device.camera.capture.is_pending) {
        // Read and cleared before the capture is finished, so a request seen during this capture
        // does not count for the next one. Without a request the capture is finished with false.
        const bool seen = canon.transfer_seen;
        canon.transfer_seen = false;
        mtp_device_capture_finished(device, seen);
    }
}

void other_event(mtpdevice_t& device, const Record& record) {
    // The record's first eight values are its parameters; a longer record (the camera's bytes) is
    // read no further.
    mtpparams_t params{};
    u64 at = record.begin;
    // The count is tested first, which keeps the index below 8, and grows only after a good read.
    // A payload of 10 bytes gives two parameters, and the last two bytes are left out.
    while (params.count < 8 && read_u32(record, at, params.values[params.count]))
        ++params.count;
    mtp_device_handle_event(device, record.code, params);
}

void decode(mtpdevice_t& device, const Record& record) {
    switch (record.code) {
    case EVENT_ObjectAddedEx:
    case EVENT_ObjectAddedEx2:
    case EVENT_ObjectAddedEx3:
        object_added(device, record);
        break;
    case EVENT_RequestObjectTransfer:
    case EVENT_RequestObjectTransfer2:
    case EVENT_RequestObjectTransfer3:
        transfer_requested(device, record);
        break;
    case EVENT_PropValueChanged:
        property_value(device, record);
        break;
    case EVENT_AvailListChanged:
        allowed_values(device, record);
        break;
    case EVENT_CameraStatusChanged:
        camera_status(device, record);
        break;
    default:
        other_event(device, record);
        break;
    }
}

void process_deferred(mtpdevice_t& device) {
    mtpcanon_t& canon = device.canon;
    if (array_not_empty(canon.deferred_transfers)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Processing %llu deferred transfers",
                   name_of(device), (unsigned long long)array_size(canon.deferred_transfers));
        ArrayScope<mtpobjectinfo_t> transfers;
        // The queue is emptied before the loop runs, so nothing the calls below may do to it can
        // disturb the iteration.
        array_copy(transfers, canon.deferred_transfers);
        array_clear(canon.deferred_transfers);
        for (mtpobjectinfo_t& info : transfers) {
            mtp_device_add_object(device, info, true);
            mtpobjectinfo_free(info);
        }
    }
    if (array_not_empty(canon.deferred_objects)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Processing %llu deferred objects", name_of(device),
                   (unsigned long long)array_size(canon.deferred_objects));
        ArrayScope<u32> handles;
        array_copy(handles, canon.deferred_objects);
        array_clear(canon.deferred_objects);
        for (const u32 handle : handles)
            mtp_device_object_added(device, handle, false);
    }
}

} // namespace

// Fetches one batch of records and decodes them in the order sent. False means the read failed or
// the reply held under 4 bytes; a malformed record inside the batch is logged and still gives
// true.
bool mtp_canon_get_event(mtpdevice_t& device) {
    mtpcanon_t& canon = device.canon;
    if (!canon.opening) {
        // Runs before the new batch is read, so objects held back during opening are added ahead
        // of newer ones.
        process_deferred(device);
    }
    mtpbuffer_t& buffer = canon.events;
    if (!mtp_device_read(device, buffer, OP_GetEvent, mtpparams_t{})) {
        return false;
    }
    const u64 size = mtpbuffer_payload_size(buffer);
    if (size < 4) {
        return false;
    }
    u64 start = 0;
    while (start < size) {
        u64 at = start;
        u32 record_size = 0;
        u32 type = 0;
        if (!mtpbuffer_read_u32(buffer, at, record_size) || !mtpbuffer_read_u32(buffer, at, type)) {
            break;
        }
        const u64 left = size - start;
        u64 used = record_size;
        // A size below 8 would stall the loop or step into the header, so it counts as 8, an empty
        // payload. A size of 100 with 40 bytes left is cut to 40.
        if (record_size < HEADER_BYTES) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                       "%s] Canon event size mismatch: %u (expected >= 8)", name_of(device),
                       unsigned(record_size));
            used = HEADER_BYTES;
        } else if (record_size > left) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                       "%s] Canon event size mismatch: %u (expected <= %u)", name_of(device),
                       unsigned(record_size), unsigned(left));
            used = left;
        }
        // For type 0 the stated size is not used: the walk moves on by the header alone and reads
        // the next eight bytes as a new header.
        if (type == 0) {
            start += HEADER_BYTES;
            continue;
        }
        // The code is the low 16 bits of the type. With start 24 and used 20, the payload is [32,
        // 44).
        const Record record{buffer, u16(type & 0xFFFF), record_size, start + HEADER_BYTES, start + used};
        decode(device, record);
        start += used;
    }
    return true;
}

void mtp_canon_poll_events(mtpdevice_t& device) {
    if (device.pop_event_fn) {
        mtpdeviceevent_t dropped;
        // Entries are popped and dropped without being looked at, until the queue is empty; the
        // events acted on here come from GetEvent.
        while (device.pop_event_fn(dropped, device.user_data)) {
        }
    }
    mtp_canon_get_event(device);
    // Checked after the poll, so a FocusInfoEx value in this batch can end the autofocus with
    // success first. Once the timer has run out, the wait ends as a success unless af_by_doaf is
    // set. This happens even if the poll failed.
    if (device.camera.autofocus.is_pending && !timer_is_running(device.autofocus_timer)) {
        mtp_canon_end_autofocus(device, !device.canon.af_by_doaf);
    }
}

} // namespace qm
