#pragma once
// The DeviceInfo data set: what a camera says it can do, read once when it connects. The record owns
// its lists, texts and raw bytes; it belongs to the camera thread, which creates, fills, registers
// and releases it. Every record in existence holds one reference on the process-wide DeviceInfo
// cache, which remembers each distinct kind of device (its DeviceInfo bytes apart from the serial
// number) so that the full listing is logged once per kind; the cache empties when the last record
// goes. A zero-initialised record must still be given mtpdeviceinfo_init.

#include "qm/core/base.h"

namespace qm {

struct mtpbuffer_t;

struct mtpdeviceinfo_t {
    // ---- the data set, in wire order ----
    u16 standard_version = 0;
    u32 extension_id = 0; // vendor extension id
    u16 mtp_version = 0;  // vendor extension version
    string_t extensions{};
    u16 functional_mode = 0;
    array_t<u16> supported_operations{};
    array_t<u16> supported_events{};
    array_t<u16> supported_properties{};
    array_t<u16> capture_formats{};
    array_t<u16> playback_formats{};
    string_t manufacturer{};
    string_t model{};
    string_t device_version{};
    string_t serial_number{};

    // ---- kept beside the data set ----
    // One list of object property codes per entry of capture_formats, same order (the device layer
    // fills them through mtpdeviceinfo_set_object_properties); fewer lists, or empty ones, when the
    // camera cannot tell. The inner arrays are owned by this record.
    array_t<array_t<u16>> object_properties{};
    buffer_t raw{};       // the whole DeviceInfo payload as read
    u64 serial_start = 0; // payload offset where serial_number starts
    u64 serial_end = 0;   // payload offset just past serial_number
};

// ---- life cycle ----

// Every field empty or 0; takes a reference on the DeviceInfo cache.
void mtpdeviceinfo_init(mtpdeviceinfo_t& info);
// Releases every field and drops the cache reference; the last reference empties the cache.
void mtpdeviceinfo_free(mtpdeviceinfo_t& info);

// ---- reading ----

// Parses the DeviceInfo data set at the payload offset. Every field is cleared first; the first
// field that cannot be read is logged ("failed to extract PTP DeviceInfo: <field>", Error, Camera)
// and the result is false, leaving the record partly filled. On success the manufacturer, model and
// device version are trimmed of blanks, the serial number is normalised as the camera layer does
// (trimmed, leading zeros removed, "0" when nothing is left) and the whole payload is kept as the
// raw bytes.
bool mtpbuffer_read_deviceinfo(mtpdeviceinfo_t& info, const mtpbuffer_t& buffer, u64& offset);

// ---- queries ----

bool mtpdeviceinfo_has_operation(const mtpdeviceinfo_t& info, u16 code);
bool mtpdeviceinfo_has_event(const mtpdeviceinfo_t& info, u16 code);
bool mtpdeviceinfo_has_property(const mtpdeviceinfo_t& info, u16 code);
// Whether the object property list of the first capture_formats entry equal to `format` holds the
// property code; false when the format is not listed or has no list.
bool mtpdeviceinfo_has_object_property(const mtpdeviceinfo_t& info, u16 format, u16 property);

// ---- changes ----

// Corrects the list for a body that misreports it. Logs "overriding %s to: %s" (Info, Camera) with
// the code's name in the protocol's code space and "supported" or "unsupported". A listed code is
// removed when unsupported; an unlisted one is appended (the list is then unsorted) when supported.
void mtpdeviceinfo_override_operations(mtpdeviceinfo_t& info, u8 protocol, u16 code, bool supported);
void mtpdeviceinfo_override_properties(mtpdeviceinfo_t& info, u8 protocol, u16 code, bool supported);
// Stores a copy of the object property codes of the capture format at `format_index` (the index
// into capture_formats). Lists before it that were never set stay empty. False (reported) for an
// index past capture_formats, or when memory runs out.
bool mtpdeviceinfo_set_object_properties(mtpdeviceinfo_t& info, u64 format_index, const array_t<u16>& codes);

// ---- listings ----

// Appends the readable listing, each line starting with a line feed and `indent` spaces; codes are
// named in the protocol's code space.
void mtpdeviceinfo_print(const mtpdeviceinfo_t& info, u8 protocol, string_t& text, u32 indent);
// Looks the DeviceInfo up in the cache (after a successful read). A device of a kind seen before
// logs "PTP device info: serial number %s, see previous %s (type %d)"; a new kind is added with the
// next type number and, when Info logging is on for the Camera category, logged with its full
// listing. Returns the kind's type number.
u32 mtpdeviceinfo_register(const mtpdeviceinfo_t& info, u8 protocol);

} // namespace qm
