#pragma once
// The generic driver: hook implementations that use standard PTP operations only. They form the
// whole driver of cameras that speak the Standard protocol, they are the device's defaults for the
// property and error slots, and vendor drivers reuse them. All run on the camera thread and reach
// the camera only through the device's transactions and property access, with the thread's scratch
// transfer buffer.

#include "qm/core/base.h"
#include "qm/core/time.h"

namespace qm {

class MtpProperty;
struct mtpbuffer_t;
struct mtpdevice_t;
struct mtpobject_t;
struct mtppropertyinfo_t;
struct stringarray_t;
struct MtpValue;

// Fills the hook table for a camera of the Standard protocol and binds the fifteen settings to
// their standard codes.
void mtp_generic_setup(mtpdevice_t& device);

// ---- property slots ----

// GetDevicePropDesc of the entry's code into the entry (only when the camera lists the operation).
bool mtp_generic_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& prop);
// GetDevicePropValue (listed, and the entry holds a valid description).
bool mtp_generic_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop);
// SetDevicePropValue with the value ("%s] failed to fill PTP transfer buffer" when it cannot be
// written into the buffer).
bool mtp_generic_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop, const MtpValue& value);
// The display text of a value: texts as they are, battery and ISO "%d", compression "C%d", f-number,
// exposure time and bias in their photographic forms, every other code the listed value name.
void mtp_generic_compute_str(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code);
// Counts a failed transaction (InitiateCapture answered General_Error is neither counted nor
// logged: false); General_Error and Session_Not_Open also count as fatal. True: log it.
bool mtp_generic_record_error(mtpdevice_t& device, u16 operation, u16 response);
// Counts a zero-length read; true.
bool mtp_generic_record_zero_read(mtpdevice_t& device, u16 operation);

// ---- session slots ----

// Queues every bound setting's codes for a re-read, then hands the transport's events to the device.
void mtp_generic_poll_events(mtpdevice_t& device);
// ObjectAdded reports the new object to the device; it and CaptureComplete end a pending capture.
void mtp_generic_handle_event(mtpdevice_t& device, u16 code, u32 param);
// InitiateCapture (0, 0), live view switched off first, the owner notified right before.
bool mtp_generic_capture(mtpdevice_t& device);
// GetObject into the buffer; a payload shorter than the object's announced size is a failure.
bool mtp_generic_download_object(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer);
// Receives one chunk of a streamed object; false stops the transfer as failed.
using mtp_chunk_sink_fn = bool (*)(void* context, const u8* bytes, u64 count);
// Empty chunks in a row after which a streamed transfer gives up.
constexpr u32 MTP_PARTIAL_EMPTY_LIMIT = 3;
// How a streamed transfer asks for its chunks.
struct mtppartialform_t {
    // GetPartialObject with a fourth parameter, the phase: 1 for the first chunk, 3 for a later chunk
    // that reaches the end, 2 otherwise (Canon bodies); without it the standard three parameters.
    bool phased = false;
    // Empty chunks in a row after which the transfer fails (at least 1).
    u32 empty_limit = MTP_PARTIAL_EMPTY_LIMIT;
    // Where each chunk arrives; null: the calling thread's scratch buffer.
    mtpbuffer_t* chunk_buffer = nullptr;
};
// Streams the object in GetPartialObject chunks of the device's partial transfer size to the sink.
// A chunk of another size than asked is logged ("%s] PTP buffer fill mismatch: %llu (expected %llu)")
// and what arrived is taken (never more than the object has left); `form.empty_limit` empty chunks
// in a row fail the transfer. True only when every announced byte arrived.
bool mtp_generic_read_partial_object(mtpdevice_t& device, mtpobject_t& object, mtp_chunk_sink_fn sink,
                                     void* context, const mtppartialform_t& form = {});
// Streams the object into its photo file: a temporary file beside the photo's name is opened
// (mtpobject_save), the object read in GetPartialObject chunks straight into it, then named or
// removed (mtpobject_finish_save); the download rate is logged, or "%s] failed to save file: %s".
bool mtp_generic_save_object(mtpdevice_t& device, mtpobject_t& object);
// The same save with the chunks asked for in the given form.
bool mtp_generic_save_object_form(mtpdevice_t& device, mtpobject_t& object, const mtppartialform_t& form);
// DeleteObject (handle, 0); nothing for 0xFFFFFFFF.
void mtp_generic_discard_object(mtpdevice_t& device, u32 handle);
bool mtp_generic_delete_object(mtpdevice_t& device, mtpobject_t& object);
// BatteryLevel: a level above 100 means AC; no property means Unknown, 0.
void mtp_generic_update_battery(mtpdevice_t& device);
// DateTime read into the camera's clock offset.
bool mtp_generic_read_clock(mtpdevice_t& device);
// DateTime written at the next whole second plus the offset.
bool mtp_generic_write_clock(mtpdevice_t& device, s64 offset, TimeUnit unit);
// FormatStore on every card the query_storage hook lists (false when the list cannot be read).
bool mtp_generic_format_cards(mtpdevice_t& device);
// FormatStore on each listed id in order, skipping empty slots (low 16 bits 0) and stopping at the
// first failure; true when every card was formatted.
bool mtp_generic_format_listed_cards(mtpdevice_t& device, const array_t<u32>& ids);
// FormatStore on one card; an empty slot's id (low 16 bits 0) is refused.
bool mtp_generic_format_card(mtpdevice_t& device, u32 storage_id);
// GetStorageIDs.
bool mtp_generic_query_storage(mtpdevice_t& device, array_t<u32>& ids);
bool mtp_generic_get_storage_ids(mtpdevice_t& device, array_t<u32>& ids);
// ImageSize read (forced); the widest "<w>x<h>" value with a positive width and height into the
// live view sensor size (0 x 0 when none has).
void mtp_generic_read_sensor_size(mtpdevice_t& device);

// ---- setting hooks ----

// The most rows a Quality setting lists. Its rows pair every size with every quality the camera
// enumerates (up to 65535 of each); most bodies list a few dozen.
constexpr u64 QUALITY_MAX_ROWS = 256;
// Sets a Quality setting's rows and their ids. `cut`: the camera's lists gave more rows than
// QUALITY_MAX_ROWS and these are the first ones; a new range logs "%s] quality list cut at %u rows
// (%llu sizes, %llu qualities)" (Warning) with the enumerations' lengths, the same range again
// nothing.
void mtp_generic_quality_set_range(mtpdevice_t& device, MtpProperty& property, const stringarray_t& rows,
                                   const array_t<u32>& ids, bool cut, u64 sizes, u64 qualities);

bool mtp_generic_enum_refresh(mtpdevice_t& device, MtpProperty& property);
bool mtp_generic_enum_select(mtpdevice_t& device, MtpProperty& property, s32 index);
bool mtp_generic_enum_step(mtpdevice_t& device, MtpProperty& property, s32 delta);
// Quality from CompressionSetting and ImageSize: one row per size and JPEG compression, the others
// with the widest size only, at most QUALITY_MAX_ROWS rows.
bool mtp_generic_quality_refresh(mtpdevice_t& device, MtpProperty& property);
bool mtp_generic_quality_select(mtpdevice_t& device, MtpProperty& property, s32 index);
bool mtp_generic_storage_refresh(mtpdevice_t& device, MtpProperty& property);
bool mtp_generic_storage_select(mtpdevice_t& device, MtpProperty& property, s32 index);

} // namespace qm
