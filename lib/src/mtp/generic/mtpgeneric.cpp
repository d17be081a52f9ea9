// The generic driver's setup and its session hooks: property reads and writes, value texts, error
// accounting, polling, events, capture, download, deletion, battery, clock, cards and sensor size.

#include "qm/mtp/generic/mtpgeneric.h"

#include "mtp/mtpdevice_text.h"
#include "qm/camera/photonaming.h"
#include "qm/core/file.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "qm/mtp/mtpvaluetexts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace qm {

namespace {

constexpr u16 OP_GetStorageIDs = 0x1004;
constexpr u16 OP_GetObject = 0x1009;
constexpr u16 OP_DeleteObject = 0x100B;
constexpr u16 OP_InitiateCapture = 0x100E;
constexpr u16 OP_GetPartialObject = 0x101B;
constexpr u16 OP_FormatStore = 0x100F;
constexpr u16 OP_GetDevicePropDesc = 0x1014;
constexpr u16 OP_GetDevicePropValue = 0x1015;
constexpr u16 OP_SetDevicePropValue = 0x1016;
constexpr u16 EVENT_ObjectAdded = 0x4002;
constexpr u16 EVENT_CaptureComplete = 0x400D;
constexpr u16 PROP_BatteryLevel = 0x5001;
constexpr u16 PROP_ImageSize = 0x5003;
constexpr u16 PROP_CompressionSetting = 0x5004;
constexpr u16 PROP_FNumber = 0x5007;
constexpr u16 PROP_ExposureTime = 0x500D;
constexpr u16 PROP_ExposureIndex = 0x500F;
constexpr u16 PROP_ExposureBias = 0x5010;
constexpr u16 PROP_DateTime = 0x5011;

// Packs the operation parameters in order and sets their count. The list must fit into
// params.values; the calls here pass at most three, and the phased partial transfer appends a
// fourth.
mtpparams_t params_of(std::initializer_list<u32> values) {
    mtpparams_t params{};
    for (const u32 value : values) {
        params.values[params.count++] = value;
    }
    return params;
}

} // namespace

// ---- setup ----

void mtp_generic_setup(mtpdevice_t& device) {
    QM_ASSERT_AS(device.protocol == MTPPROTOCOL_Standard, "obj.protocol == MTPPROTOCOL_Standard");
    const mtpdeviceinfo_t& info = device.device_info;
    // Starts with empty slots, so that a slot not filled below stays null. Code that uses an
    // optional slot tests it first, as mtp_generic_capture does with enable_liveview.
    mtpdevicehooks_t hooks{};
    hooks.read_devicepropdesc = mtp_generic_read_devicepropdesc;
    hooks.read_devicepropvalue = mtp_generic_read_devicepropvalue;
    hooks.write_devicepropvalue = mtp_generic_write_devicepropvalue;
    hooks.poll_events = mtp_generic_poll_events;
    hooks.handle_event = mtp_generic_handle_event;
    hooks.capture = mtp_generic_capture;
    hooks.download_object = mtp_generic_download_object;
    // Streaming to a file reads the object in pieces, so the slot is filled only for a camera that
    // offers GetPartialObject.
    if (mtpdeviceinfo_has_operation(info, OP_GetPartialObject)) {
        hooks.save_object = mtp_generic_save_object;
    }
    hooks.discard_object = mtp_generic_discard_object;
    hooks.delete_object = mtp_generic_delete_object;
    if (mtpdeviceinfo_has_property(info, PROP_BatteryLevel)) {
        hooks.update_battery = mtp_generic_update_battery;
    }
    if (mtpdeviceinfo_has_property(info, PROP_DateTime)) {
        hooks.read_clock = mtp_generic_read_clock;
        hooks.write_clock = mtp_generic_write_clock;
    }
    hooks.format_cards = mtp_generic_format_cards;
    hooks.query_storage = mtp_generic_query_storage;
    hooks.compute_str = mtp_generic_compute_str;
    hooks.record_error = mtp_generic_record_error;
    hooks.record_zero_read = mtp_generic_record_zero_read;
    // Replaces the whole table, so slots set before this call are lost; a driver building on this
    // setup has to put in its own slots afterwards.
    device.hooks = hooks;
    for (MtpProperty& property : device.camera_properties) {
        property.bindStandard(device);
    }
}

// ---- property slots ----

bool mtp_generic_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& prop) {
    // Fills the property from the camera's description. False means that the operation is not
    // offered, the transfer failed or the dataset could not be parsed.
    if (!mtpdeviceinfo_has_operation(device.device_info, OP_GetDevicePropDesc)) {
        return false;
    }
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetDevicePropDesc, params_of({prop.code}))) {
        return false;
    }
    u64 offset = 0;
    if (!mtpbuffer_read_devicepropdesc(prop, buffer, offset)) {
        return false;
    }
    // The dump is built only when Trace is enabled, which spares the work on each ordinary read.
    if (log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera)) {
        string_t text;
        string_init(text);
        string_copy_cstr(text, "PTP property info:");
        mtpprop_dump(prop, text, 2);
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "%s] %s", mtp_device_name(device), text.cstr);
        string_term(text);
    }
    return true;
}

bool mtp_generic_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop) {
    // The value dataset carries no type of its own; the type comes from the property's
    // description, so a property without a valid one cannot be decoded.
    if (!mtpdeviceinfo_has_operation(device.device_info, OP_GetDevicePropValue) || !prop.is_valid) {
        return false;
    }
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetDevicePropValue, params_of({prop.code}))) {
        return false;
    }
    u64 offset = 0;
    return mtpprop_read_value(prop, buffer, offset);
}

// Encodes the value into a freshly reset buffer and sends it under the property's code. The
// property itself is not changed here, so its current value stays as last read.
bool mtp_generic_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop, const MtpValue& value) {
    if (!mtpdeviceinfo_has_operation(device.device_info, OP_SetDevicePropValue)) {
        return false;
    }
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpbuffer_reset(buffer) || !mtpbuffer_write_value(buffer, value)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to fill PTP transfer buffer",
                   mtp_device_name(device));
        return false;
    }
    return mtp_device_write(device, buffer, OP_SetDevicePropValue, params_of({prop.code}));
}

// Makes the display text of a property value: strings are copied, arrays go to the shared name
// lookup, and integers get a format by property code. Codes without a format here use the name
// lookup as well.
void mtp_generic_compute_str(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code) {
    if (value.type == MTPDATATYPE_STR) {
        string_copy(text, value.text);
        return;
    }
    if (MtpDataType_is_array(value.type)) {
        mtp_property_value_name(device.protocol, code, value, text);
        return;
    }
    const s32 v = mtpvalue_get_int(value);
    switch (code) {
    case PROP_BatteryLevel:
    case PROP_ExposureIndex:
        string_format(text, "%d", v);
        return;
    case PROP_CompressionSetting:
        string_format(text, "C%d", v);
        return;
    case PROP_FNumber:
        // The value is in hundredths and whole numbers lose the decimal: 280 becomes "2.8" and 800
        // becomes "8".
        if (v % 100 == 0) {
            string_format(text, "%d", v / 100);
        } else {
            string_format(text, "%.1f", double(v) / 100.0);
        }
        return;
    case PROP_ExposureTime: {
        // Read as unsigned so that a value above 0x7FFFFFFF does not turn negative.
        const u32 t = mtpvalue_get_uint(value);
        // The unit is a ten-thousandth of a second: 300000 becomes "30", 15000 "1.5", 40 "1/250"
        // and 4000 "1/2.5". A value of 0 ends in this first branch as "0", so the divisions by t
        // below do not meet a zero.
        if (t % 10000 == 0) {
            string_format(text, "%u", t / 10000);
        } else if (t > 10000) {
            string_format(text, "%g", double(t) / 10000.0);
        } else if (t < 3501) {
            string_format(text, "1/%.0f", 10000.0 / double(t));
        } else {
            string_format(text, "1/%.2g", 10000.0 / double(t));
        }
        return;
    }
    case PROP_ExposureBias:
        // The value is in thousandths: -333 becomes "-0.3" and 1000 becomes "1.0".
        string_format(text, "%.1f", double(v) / 1000.0);
        return;
    default:
        mtp_property_value_name(device.protocol, code, value, text);
        return;
    }
}

bool mtp_generic_record_error(mtpdevice_t& device, u16 operation, u16 response) {
    // A camera that answers a capture with General_Error has not broken the session, so this is
    // not counted at all, and the false tells the caller so.
    if (operation == OP_InitiateCapture && response == MTPRESPONSE_GeneralError) {
        return false;
    }
    device.minor_errors += 1;
    // A General_Error to an object transfer is a minor error of that attempt: the download tries
    // again, and the session stays.
    const bool transfer = operation == OP_GetObject || operation == OP_GetPartialObject;
    // A fatal error is counted in both counters, as the minor count has already gone up.
    // SessionNotOpen is fatal for object transfers too; only General_Error is excused for them.
    if (response == MTPRESPONSE_SessionNotOpen || (response == MTPRESPONSE_GeneralError && !transfer)) {
        device.fatal_errors += 1;
    }
    return true;
}

bool mtp_generic_record_zero_read(mtpdevice_t& device, u16 operation) {
    (void)operation;
    device.zero_reads += 1;
    return true;
}

// ---- session slots ----

void mtp_generic_poll_events(mtpdevice_t& device) {
    // Each poll queues the codes of all bound properties for a re-read, whether or not an event
    // announced a change. Unbound halves are skipped.
    for (const MtpProperty& property : device.camera_properties) {
        if (property.primary != MTPPROPERTYCODE_None) {
            array_append(device.refresh_codes, property.primary);
        }
        if (property.secondary != MTPPROPERTYCODE_None) {
            array_append(device.refresh_codes, property.secondary);
        }
    }
    // The event source is optional; without one, polling consists of the property refresh alone.
    if (!device.pop_event_fn) {
        return;
    }
    mtpdeviceevent_t event;
    // Drains all waiting events in one poll, handing each on with its single parameter.
    while (device.pop_event_fn(event, device.user_data)) {
        mtp_device_handle_event(device, event.code, params_of({event.param}));
    }
}

void mtp_generic_handle_event(mtpdevice_t& device, u16 code, u32 param) {
    if (code == EVENT_ObjectAdded) {
        // The event's parameter is the new object's handle. The object is registered before the
        // capture is finished below.
        mtp_device_object_added(device, param, false);
        // On a camera that does not announce CaptureComplete, the new object is the only sign that
        // the capture is over. Otherwise the capture stays pending until that event, so that it is
        // not finished early.
        if (device.camera.capture.is_pending &&
            !mtpdeviceinfo_has_event(device.device_info, EVENT_CaptureComplete)) {
            mtp_device_capture_finished(device, true);
        }
    } else if (code == EVENT_CaptureComplete) {
        // Without a pending capture, for example when the photo was taken on the camera itself,
        // there is nothing to finish.
        if (device.camera.capture.is_pending) {
            mtp_device_capture_finished(device, true);
        }
    }
}

bool mtp_generic_capture(mtpdevice_t& device) {
    // Live view is turned off before the shot if the driver has a slot for it. The result is not
    // checked, so the capture is attempted either way.
    if (device.camera.liveview.is_enabled && device.hooks.enable_liveview) {
        device.hooks.enable_liveview(device, false);
    }
    mtp_device_notify_owner(device);
    // Both zeros leave the storage and the format to the camera. True means only that the command
    // was accepted; the end of the capture comes later through mtp_generic_handle_event.
    return mtp_device_command(device, OP_InitiateCapture, params_of({0, 0}));
}

// Reads the whole object into the buffer in one transaction, in contrast to
// mtp_generic_save_object, which streams it to a file.
bool mtp_generic_download_object(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer) {
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    if (!mtp_device_read(device, buffer, OP_GetObject, params_of({mtpobject_info(object).handle}))) {
        return false;
    }
    const u64 size = mtpbuffer_payload_size(buffer);
    if (size == 0) {
        return false;
    }
    // Only a shorter transfer is a failure; more bytes than the object info announced are
    // accepted.
    if (size < mtpobject_info(object).num_bytes) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] PTP download size mismatch: %llu (expected %llu)",
                   mtp_device_name(device), (unsigned long long)size,
                   (unsigned long long)mtpobject_info(object).num_bytes);
        return false;
    }
    camera_log_download_rate(device.camera, watch, size);
    return true;
}

// Reads the object piece by piece and gives each piece to the sink, continuing from the bytes that
// arrived. With 2,500,000 bytes and a transfer size of 1,000,000 the requests are 1,000,000,
// 1,000,000 and 500,000. An object of 0 bytes succeeds without a transfer.
bool mtp_generic_read_partial_object(mtpdevice_t& device, mtpobject_t& object, mtp_chunk_sink_fn sink,
                                     void* context, const mtppartialform_t& form) {
    const u64 size = mtpobject_info(object).num_bytes;
    // At least 1, since a request for 0 bytes could not move the transfer forward. The empty limit
    // gets the same treatment.
    const u64 chunk = device.partial_transfer_size > 0 ? device.partial_transfer_size : 1;
    const u32 empty_limit = form.empty_limit > 0 ? form.empty_limit : 1;
    MtpContext scratch;
    // The caller may supply the buffer to read into; otherwise the scratch context's buffer is
    // used for all pieces.
    mtpbuffer_t& buffer = form.chunk_buffer ? *form.chunk_buffer : scratch.buffer();
    u64 received = 0;
    u32 empty_chunks = 0;
    while (received < size) {
        const u64 request = std::min<u64>(chunk, size - received);
        mtpparams_t params = params_of({mtpobject_info(object).handle, u32(received), u32(request)});
        if (form.phased) {
            // Marks the first request with 1, the last with 3 and those between with 2. An object
            // that fits into one request gets 1, because that test comes first.
            const u32 phase = received == 0 ? 1 : (received + request == size ? 3 : 2);
            params.values[params.count++] = phase;
        }
        if (!mtp_device_read(device, buffer, OP_GetPartialObject, params)) {
            return false;
        }
        const u64 arrived = mtpbuffer_payload_size(buffer);
        // A short piece is only a warning: the next request starts at the byte after those
        // received, so nothing is skipped.
        if (arrived != request) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "%s] PTP buffer fill mismatch: %llu (expected %llu)", mtp_device_name(device),
                       (unsigned long long)arrived, (unsigned long long)request);
        }
        if (arrived == 0) {
            // Nothing was received, so the same request is repeated. Only empty pieces in a row
            // count: with a limit of 3, the third one in succession ends the transfer.
            if (++empty_chunks >= empty_limit) {
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                           "%s] PTP object transfer stopped after %u empty chunks: %llu of %llu bytes",
                           mtp_device_name(device), empty_chunks, (unsigned long long)received,
                           (unsigned long long)size);
                return false;
            }
            continue;
        }
        empty_chunks = 0;
        // Cuts off surplus bytes, so that the sink gets no more than the object's announced size
        // in total.
        const u64 take = std::min<u64>(arrived, size - received);
        if (!sink(context, mtpbuffer_ptr(buffer), take)) {
            return false;
        }
        received += take;
    }
    return true;
}

namespace {

// Where the chunks of a streamed download go.
struct FileSink {
    mtpdevice_t* device = nullptr;
    mtpobject_t* object = nullptr;
    FILE* fp = nullptr;
};

// Writes the chunk straight to the file (through the file layer's write hook), resuming after
// partial writes and interruptions.
bool write_chunk(void* context, const u8* bytes, u64 count) {
    // The context is the FileSink that mtp_generic_save_object_form passes along with this
    // function.
    auto& sink = *static_cast<FileSink*>(context);
    // Writing to the descriptor goes past the stream's own buffer, so no buffered output through
    // fp may be mixed in between the chunks.
    const int fd = ::fileno(sink.fp);
    u64 written = 0;
    while (written < count) {
        const ssize_t n =
            filehooks().write(fd, bytes + written, size_t(std::min<u64>(count - written, 1u << 30)));
        // An interrupted write moved nothing, so the same range is tried again. Other errors, and
        // a write of 0 bytes, end the loop and are reported through the count below.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        written += u64(n);
    }
    if (written != count) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "%s] file size write mismatch: %llu (expected %llu) - %s", mtp_device_name(*sink.device),
                   (unsigned long long)written, (unsigned long long)count, std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace

bool mtp_generic_save_object(mtpdevice_t& device, mtpobject_t& object) {
    // Uses the default transfer form; a driver whose camera needs phases, its own buffer or
    // another empty limit calls the function below with its own form.
    return mtp_generic_save_object_form(device, object, mtppartialform_t{});
}

// Opens the object's file, streams the pieces into it and lets mtpobject_finish_save complete or
// give up the save. If the file cannot be opened, nothing is requested from the camera.
bool mtp_generic_save_object_form(mtpdevice_t& device, mtpobject_t& object, const mtppartialform_t& form) {
    FileScope file;
    if (!mtpobject_save(object, file)) {
        return false;
    }
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    bool ok = true;
    // An object without bytes needs no transfer and goes on to the finishing step as a success.
    if (mtpobject_info(object).num_bytes != 0) {
        FileSink sink;
        sink.device = &device;
        sink.object = &object;
        sink.fp = file_handle(file);
        ok = mtp_generic_read_partial_object(device, object, write_chunk, &sink, form);
    }
    // Size and path are taken before the finishing step, so that the log lines below do not depend
    // on what it leaves in the object.
    const u64 size = mtpobject_info(object).num_bytes;
    String path(mtpobject_photo(object).filename.path.cstr);
    // Called after a failed transfer too, with the outcome in ok, so each opened file passes
    // through the finishing step. Its result decides what this function returns.
    if (!mtpobject_finish_save(object, file, ok)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to save file: %s", mtp_device_name(device),
                   path.cstr);
        return false;
    }
    camera_log_download_rate(device.camera, watch, size);
    return true;
}

void mtp_generic_discard_object(mtpdevice_t& device, u32 handle) {
    // In DeleteObject this handle stands for all objects on the camera, so passing it on would
    // erase far more than one photo.
    if (handle == 0xFFFFFFFF) {
        return;
    }
    mtp_device_command(device, OP_DeleteObject, params_of({handle, 0}));
}

bool mtp_generic_delete_object(mtpdevice_t& device, mtpobject_t& object) {
    const u32 handle = mtpobject_info(object).handle;
    // The handle that means all objects is kept out here as well, but it is logged and returned as
    // a failure because the caller asked for one particular photo to be removed.
    if (handle != 0xFFFFFFFF && mtp_device_command(device, OP_DeleteObject, params_of({handle, 0}))) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] photo removed from camera: %s",
                   mtp_device_name(device),
                   mtpobject_info(object).filename.cstr ? mtpobject_info(object).filename.cstr : "");
        return true;
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to remove photo from camera: %s",
               mtp_device_name(device),
               mtpobject_info(object).filename.cstr ? mtpobject_info(object).filename.cstr : "");
    return false;
}

void mtp_generic_update_battery(mtpdevice_t& device) {
    mtppropertyinfo_t* prop = mtp_device_property_updated(device, PROP_BatteryLevel, false);
    s32 value = 0;
    // Without a readable integer the power source becomes unknown instead of keeping an old level.
    if (!prop || !mtp_device_integer_value(device, *prop, value)) {
        camera_set_battery(device, POWERSOURCE_Unknown, 0);
        return;
    }
    // Only the low byte counts, so a level that was read as -1 becomes 255. Levels up to 100 mean
    // battery; higher ones are taken as mains power.
    const s32 level = s32(u32(value) & 0xFF);
    camera_set_battery(device, level <= 100 ? POWERSOURCE_Battery : POWERSOURCE_AC, level);
}

bool mtp_generic_read_clock(mtpdevice_t& device) {
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, PROP_DateTime, true);
    if (!prop) {
        return false;
    }
    datetime_t camera_time{};
    // A date text that cannot be parsed leaves the previous clock offset in place.
    if (!mtpvalue_get_datetime(prop->current_value, camera_time)) {
        return false;
    }
    // Camera time minus host time in milliseconds: a camera two seconds ahead gives about +2000.
    device.camera.clock_offset = datetime_get(camera_time, TimeUnit::Milliseconds) - time_now_ms();
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Clock);
    return true;
}

bool mtp_generic_write_clock(mtpdevice_t& device, s64 offset, TimeUnit unit) {
    datetime_t when{};
    mtp_clock_next_second(when, offset, unit);
    MtpValue value;
    mtpvalue_set_type(value, MTPDATATYPE_STR);
    // The camera takes the time as text in whole seconds: 3 May 2024, 14:05:09 is sent as
    // "20240503T140509".
    string_format(value.text, "%4u%02u%02uT%02u%02u%02u", unsigned(when.year), unsigned(when.month),
                  unsigned(when.day), unsigned(when.hour), unsigned(when.minute), unsigned(when.second));
    datetime_t now{};
    // Taken right before the write, so that the log shows the host time at which the command went
    // out, down to the millisecond.
    datetime_now(now);
    const bool ok = mtp_device_write_property(device, PROP_DateTime, value);
    if (ok) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] sent clock command at: %02d:%02d:%02d.%03d",
                   mtp_device_name(device), now.hour, now.minute, now.second, now.microsecond / 1000);
    }
    // Reached after both success and failure, as the value owns its text.
    mtpvalue_free(value);
    return ok;
}

bool mtp_generic_format_card(mtpdevice_t& device, u32 storage_id) {
    // The low 16 bits of a storage id name the store within its slot, and 0 there means that no
    // card is present: 0x00010000 is refused, 0x00010001 is formatted.
    if ((storage_id & 0xFFFF) == 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] ignoring format request for memory card: %08x",
                   mtp_device_name(device), storage_id);
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] formatting memory card: %08x", mtp_device_name(device),
               storage_id);
    if (!mtp_device_command(device, OP_FormatStore, params_of({storage_id, 0}))) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to format memory card: %08x",
                   mtp_device_name(device), storage_id);
        return false;
    }
    return true;
}

bool mtp_generic_format_cards(mtpdevice_t& device) {
    // The ids come through the device's own slot rather than a direct call, so a driver that
    // replaced query_storage has its list used here.
    if (!device.hooks.query_storage) {
        return false;
    }
    ArrayScope<u32> ids;
    if (!device.hooks.query_storage(device, ids)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to query memory cards",
                   mtp_device_name(device));
        return false;
    }
    return mtp_generic_format_listed_cards(device, ids);
}

// Stops at the first card that fails; cards before it are already formatted by then. An empty
// list, or one with empty slots only, counts as success.
bool mtp_generic_format_listed_cards(mtpdevice_t& device, const array_t<u32>& ids) {
    for (const u32 id : ids) {
        // An empty slot has no card to format.
        if ((id & 0xFFFF) != 0 && !mtp_generic_format_card(device, id)) {
            return false;
        }
    }
    return true;
}

// Reads the camera's storage ids as one array of 32-bit numbers. Ids of empty slots are passed on
// too, so callers have to sort them out, as mtp_generic_format_listed_cards does.
bool mtp_generic_get_storage_ids(mtpdevice_t& device, array_t<u32>& ids) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetStorageIDs, mtpparams_t{})) {
        return false;
    }
    u64 offset = 0;
    return mtpbuffer_read_u32_array(buffer, offset, ids);
}

bool mtp_generic_query_storage(mtpdevice_t& device, array_t<u32>& ids) {
    return mtp_generic_get_storage_ids(device, ids);
}

void mtp_generic_read_sensor_size(mtpdevice_t& device) {
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, PROP_ImageSize, true);
    // Without the property the sensor size known so far stays untouched.
    if (!prop) {
        return;
    }
    s32 width = 0;
    s32 height = 0;
    const MtpValue& values = prop->dataset.values;
    // A property without an array of values gives no candidates, and the size is then set to 0 by
    // 0 below.
    const u64 count = MtpDataType_is_array(values.type) ? mtpvalue_array_size(values) : 0;
    string_t text;
    string_init(text);
    for (u64 i = 0; i < count; ++i) {
        MtpValue value;
        if (mtpvalue_array_get(value, values, i) && device.hooks.compute_str) {
            // The text is made by the device's slot, so a driver's own wording applies; it has to
            // start like "6000x4000" to be understood.
            device.hooks.compute_str(device, text, value, PROP_ImageSize);
            int w = 0;
            int h = 0;
            // Texts from the camera: only a positive width and height are a size.
            if (std::sscanf(text.cstr, "%20dx%20d", &w, &h) == 2 && w > 0 && h > 0 && w > width) {
                // Only a greater width replaces the candidate, so the first entry wins among equal
                // widths: "6000x4000" followed by "6000x3376" keeps 4000 as the height.
                width = w;
                height = h;
            }
        }
        // Released on each pass, also when the entry could not be read or its text was not a size.
        mtpvalue_free(value);
    }
    string_term(text);
    device.camera.liveview.sensor_width = u32(width);
    device.camera.liveview.sensor_height = u32(height);
}

} // namespace qm
