// The DeviceInfo data set: parser, code queries, vendor corrections, listing and the process-wide
// cache of device kinds.

#include "qm/mtp/mtpdeviceinfo.h"

#include "qm/camera/camera.h"
#include "qm/core/array.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/string.h"
#include "qm/core/utf8.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpnames.h"

#include <mutex>
#include <vector>

namespace qm {

namespace {

// One known kind of device. The type is the entry's position in the list when it was added; raw is
// owned by the cache and released by hand in mtpdeviceinfo_free.
struct mtpdeviceinfo_cache_entry_t {
    u32 type = 0;
    buffer_t raw{};
};

// The cache of device kinds. DeviceInfo records live on camera threads; the lock keeps the count
// and the list whole should two threads ever hold records at once.
struct mtpdeviceinfo_cache_t {
    std::mutex mutex;
    // Counts the records between mtpdeviceinfo_init and mtpdeviceinfo_free. When it falls to zero
    // the entries go, and type numbers start from 0 again.
    u64 ref_count = 0;
    std::vector<mtpdeviceinfo_cache_entry_t> entries;
};

mtpdeviceinfo_cache_t& mtpdeviceinfo_cache() {
    // A function-local static is built on first use, and the language makes that first call
    // thread-safe, so no set-up order is needed.
    static mtpdeviceinfo_cache_t s_cache;
    return s_cache;
}

void init_codes(array_t<u16>& codes) {
    array_init(codes);
}

// Each inner list has to be released before the outer array that holds it. The outer array is left
// initialised and empty, so the record can be filled again or terminated.
void free_object_properties(mtpdeviceinfo_t& info) {
    for (u64 i = 0; i < array_size(info.object_properties); ++i)
        array_term(array_get(info.object_properties, i));
    array_term(info.object_properties);
    array_init(info.object_properties);
}

// A plain scan that does not rely on is_sorted, so it also works after override_code has appended
// a code out of order.
bool has_code(const array_t<u16>& codes, u16 code) {
    for (const u16 c : codes)
        if (c == code) return true;
    return false;
}

// Makes the list agree with the wanted state. Adding a code that is already listed, or removing
// one that is not, changes nothing but still writes the log line.
void override_code(array_t<u16>& codes, const string_t& name, u16 code, bool supported) {
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "overriding %s to: %s", string_cstr(name),
               supported ? "supported" : "unsupported");
    const u16* p = array_ptr(codes);
    for (u64 i = 0; i < array_size(codes); ++i) {
        if (p[i] != code) continue;
        if (!supported) array_remove(codes, i, 1);
        // The loop must end here: after a removal, the index and the element just looked at no
        // longer describe the list.
        return;
    }
    if (supported) {
        array_append(codes, code);
        // The code went to the end whatever its value, so the list can no longer claim to be in
        // order.
        codes.is_sorted = false;
    }
}

void trim_blanks(string_t& text) {
    string_trim(text, utf8_is_space);
}

// Returns false in every case, so that the parser can log the field and give up in a single
// statement.
bool deviceinfo_read_failed(const char* field) {
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PTP DeviceInfo: %s", field);
    return false;
}

using name_fn = const string_t& (*)(u8 space, u16 code);

void print_codes(string_t& text, const char* title, const array_t<u16>& codes, name_fn name, u8 protocol,
                 u32 indent) {
    // "%*s" with an empty text prints as many blanks as the indent. Codes stand two columns
    // deeper: at indent 0, code 0x1001 starts its line with two blanks, then "1001 - ". A code
    // without a name leaves the text after the dash empty.
    string_append_format(text, "\n%*s%s", int(indent), "", title);
    for (const u16 code : codes)
        string_append_format(text, "\n%*s%04X - %s", int(indent + 2), "", code,
                             string_cstr(name(protocol, code)));
}

// Same length and the same bytes outside this record's serial number field.
bool same_kind(const buffer_t& cached, const mtpdeviceinfo_t& info) {
    // Equal lengths and an ordered serial range within n keep both loops below inside both
    // buffers. With n = 100 and a serial field from 70 to 91, bytes 0 to 69 and 91 to 99 are
    // compared. As the total length must match, a serial number of another length normally makes
    // the device another kind.
    const u64 n = buffer_num_bytes(info.raw);
    if (buffer_num_bytes(cached) != n || info.serial_start > info.serial_end || info.serial_end > n)
        return false;
    const u8* a = buffer_ptr(cached);
    const u8* b = buffer_ptr(info.raw);
    if (n == 0) return true;
    for (u64 i = 0; i < info.serial_start; ++i)
        if (a[i] != b[i]) return false;
    for (u64 i = info.serial_end; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

} // namespace

// ---- life cycle ----

void mtpdeviceinfo_init(mtpdeviceinfo_t& info) {
    // Expects a record that holds nothing yet: the fields are initialised without releasing old
    // contents. Each call must be paired with one mtpdeviceinfo_free, since the pair also counts
    // the cache's users.
    info.standard_version = 0;
    info.extension_id = 0;
    info.mtp_version = 0;
    string_init(info.extensions);
    info.functional_mode = 0;
    init_codes(info.supported_operations);
    init_codes(info.supported_events);
    init_codes(info.supported_properties);
    init_codes(info.capture_formats);
    init_codes(info.playback_formats);
    string_init(info.manufacturer);
    string_init(info.model);
    string_init(info.device_version);
    string_init(info.serial_number);
    array_init(info.object_properties);
    buffer_init(info.raw);
    info.serial_start = 0;
    info.serial_end = 0;

    mtpdeviceinfo_cache_t& cache = mtpdeviceinfo_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    ++cache.ref_count;
}

void mtpdeviceinfo_free(mtpdeviceinfo_t& info) {
    string_term(info.extensions);
    array_term(info.supported_operations);
    array_term(info.supported_events);
    array_term(info.supported_properties);
    array_term(info.capture_formats);
    array_term(info.playback_formats);
    string_term(info.manufacturer);
    string_term(info.model);
    string_term(info.device_version);
    string_term(info.serial_number);
    // Leaves an empty, initialised outer array behind, which the next line then terminates.
    free_object_properties(info);
    array_term(info.object_properties);
    buffer_term(info.raw);

    mtpdeviceinfo_cache_t& cache = mtpdeviceinfo_cache();
    std::lock_guard<std::mutex> lock(cache.mutex);
    QM_ASSERT_AS(cache.ref_count > 0, "mtpdeviceinfo_cache.ref_count > 0");
    // The count is unsigned; without this return, a free that has no matching init would wrap it
    // to a huge value and the cache would never be emptied.
    if (cache.ref_count == 0) return;
    if (--cache.ref_count > 0) return;
    // Clearing the vector does not call buffer_term, so the byte copies are released first.
    for (mtpdeviceinfo_cache_entry_t& entry : cache.entries)
        buffer_term(entry.raw);
    cache.entries.clear();
}

// ---- reading ----

bool mtpbuffer_read_deviceinfo(mtpdeviceinfo_t& info, const mtpbuffer_t& buffer, u64& offset) {
    // Everything is reset up front so that a read that fails halfway cannot mix fields of an
    // earlier device with new ones. The object property lists go too, and have to be set again
    // after each read.
    info.standard_version = 0;
    info.extension_id = 0;
    info.mtp_version = 0;
    string_clear(info.extensions);
    info.functional_mode = 0;
    array_clear(info.supported_operations);
    array_clear(info.supported_events);
    array_clear(info.supported_properties);
    array_clear(info.capture_formats);
    array_clear(info.playback_formats);
    string_clear(info.manufacturer);
    string_clear(info.model);
    string_clear(info.device_version);
    string_clear(info.serial_number);
    free_object_properties(info);
    buffer_clear(info.raw);
    info.serial_start = 0;
    info.serial_end = 0;

    // The data set carries no field tags: each read moves the offset to where the next field
    // starts, so the order of these calls is the format itself. On a failure the fields read so
    // far stay filled, while raw stays empty.
    if (!mtpbuffer_read_u16(buffer, offset, info.standard_version))
        return deviceinfo_read_failed("standard_version");
    if (!mtpbuffer_read_u32(buffer, offset, info.extension_id)) return deviceinfo_read_failed("extension_id");
    if (!mtpbuffer_read_u16(buffer, offset, info.mtp_version)) return deviceinfo_read_failed("mtp_version");
    if (!mtpbuffer_read_string(buffer, offset, info.extensions)) return deviceinfo_read_failed("extensions");
    if (!mtpbuffer_read_u16(buffer, offset, info.functional_mode))
        return deviceinfo_read_failed("functional_mode");
    if (!mtpbuffer_read_u16_array(buffer, offset, info.supported_operations))
        return deviceinfo_read_failed("supported_operations");
    if (!mtpbuffer_read_u16_array(buffer, offset, info.supported_events))
        return deviceinfo_read_failed("supported_events");
    if (!mtpbuffer_read_u16_array(buffer, offset, info.supported_properties))
        return deviceinfo_read_failed("supported_properties");
    if (!mtpbuffer_read_u16_array(buffer, offset, info.capture_formats))
        return deviceinfo_read_failed("capture_formats");
    if (!mtpbuffer_read_u16_array(buffer, offset, info.playback_formats))
        return deviceinfo_read_failed("playback_formats");
    if (!mtpbuffer_read_string(buffer, offset, info.manufacturer))
        return deviceinfo_read_failed("manufacturer");
    if (!mtpbuffer_read_string(buffer, offset, info.model)) return deviceinfo_read_failed("model");
    if (!mtpbuffer_read_string(buffer, offset, info.device_version))
        return deviceinfo_read_failed("device_version");
    // The two offsets enclose the whole encoded string, its length byte included. same_kind skips
    // exactly this range of raw, so no other read may come between them.
    info.serial_start = offset;
    if (!mtpbuffer_read_string(buffer, offset, info.serial_number))
        return deviceinfo_read_failed("serial_number");
    info.serial_end = offset;

    // The texts are tidied only in the parsed fields; raw keeps the bytes as the device sent them.
    // The trim matters to mtp_detect_vendor, which first compares the whole manufacturer text.
    trim_blanks(info.manufacturer);
    trim_blanks(info.model);
    trim_blanks(info.device_version);
    camera_normalize_serial(info.serial_number);
    if (!buffer_set(info.raw, mtpbuffer_ptr(buffer), mtpbuffer_payload_size(buffer))) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to keep PTP DeviceInfo bytes: %llu bytes",
                   (unsigned long long)mtpbuffer_payload_size(buffer));
        return false;
    }
    return true;
}

// ---- queries ----

bool mtpdeviceinfo_has_operation(const mtpdeviceinfo_t& info, u16 code) {
    return has_code(info.supported_operations, code);
}

bool mtpdeviceinfo_has_event(const mtpdeviceinfo_t& info, u16 code) {
    return has_code(info.supported_events, code);
}

bool mtpdeviceinfo_has_property(const mtpdeviceinfo_t& info, u16 code) {
    return has_code(info.supported_properties, code);
}

// object_properties runs parallel to capture_formats: the list at index i belongs to the format at
// index i. The format's position is therefore looked up first, and a format that is not a capture
// format gives false.
bool mtpdeviceinfo_has_object_property(const mtpdeviceinfo_t& info, u16 format, u16 property) {
    const u16* formats = array_ptr(info.capture_formats);
    for (u64 i = 0; i < array_size(info.capture_formats); ++i) {
        if (formats[i] != format) continue;
        // The lists may be fewer than the formats. With two capture formats and only index 0 set,
        // a query for the second one ends here.
        if (i >= array_size(info.object_properties)) return false;
        return has_code(array_get(info.object_properties, i), property);
    }
    return false;
}

// ---- changes ----

void mtpdeviceinfo_override_operations(mtpdeviceinfo_t& info, u8 protocol, u16 code, bool supported) {
    // The protocol only picks the name for the log line. The correction changes the parsed list
    // and not raw, so mtpdeviceinfo_register still matches the device by its original bytes.
    override_code(info.supported_operations, mtp_operation_name(protocol, code), code, supported);
}

void mtpdeviceinfo_override_properties(mtpdeviceinfo_t& info, u8 protocol, u16 code, bool supported) {
    override_code(info.supported_properties, mtp_property_name(protocol, code), code, supported);
}

// Replaces the property list of one capture format. The index refers to capture_formats, so this
// has to follow a successful read of the record.
bool mtpdeviceinfo_set_object_properties(mtpdeviceinfo_t& info, u64 format_index, const array_t<u16>& codes) {
    QM_ASSERT(format_index < array_size(info.capture_formats));
    if (format_index >= array_size(info.capture_formats)) return false;
    // Fills the gap with empty lists so that formats may be set in any order: index 2 on an empty
    // array appends three lists, and the last one is then filled.
    while (array_size(info.object_properties) <= format_index) {
        array_t<u16> empty{};
        array_init(empty);
        if (!array_append(info.object_properties, empty)) return false;
    }
    array_t<u16>& list = array_get(info.object_properties, format_index);
    array_clear(list);
    for (const u16 code : codes)
        if (!array_append(list, code)) return false;
    // The codes were copied in the order given, so the source's sorted flag holds for the copy
    // too.
    list.is_sorted = codes.is_sorted;
    return true;
}

// ---- listings ----

void mtpdeviceinfo_print(const mtpdeviceinfo_t& info, u8 protocol, string_t& text, u32 indent) {
    // The "*" width of a printf format takes an int, not a u32.
    const int w = int(indent);
    string_append_format(text, "\n%*sStandard Version:        %u", w, "", unsigned(info.standard_version));
    string_append_format(text, "\n%*sPTP Vendor Extension ID: %u", w, "", unsigned(info.extension_id));
    string_append_format(text, "\n%*sPTP Version:             %u", w, "", unsigned(info.mtp_version));
    string_append_format(text, "\n%*sPTP Extensions:          %s", w, "", loggable(info.extensions).c_str());
    string_append_format(text, "\n%*sFunctional Mode:         %u", w, "", unsigned(info.functional_mode));
    print_codes(text, "Operations Supported:", info.supported_operations, mtp_operation_name, protocol,
                indent);
    print_codes(text, "Events Supported:", info.supported_events, mtp_event_name, protocol, indent);
    print_codes(text, "Device Properties Supported:", info.supported_properties, mtp_property_name, protocol,
                indent);
    print_codes(text, "Capture Formats:", info.capture_formats, mtp_format_name, protocol, indent);
    print_codes(text, "Playback Formats:", info.playback_formats, mtp_format_name, protocol, indent);
    string_append_format(text, "\n%*sManufacturer:            %s", w, "",
                         loggable(info.manufacturer).c_str());
    string_append_format(text, "\n%*sModel:                   %s", w, "", loggable(info.model).c_str());
    string_append_format(text, "\n%*sDevice Version:          %s", w, "",
                         loggable(info.device_version).c_str());
    string_append_format(text, "\n%*sSerial Number:           %s", w, "",
                         loggable(info.serial_number).c_str());
    const u64 lists = array_size(info.object_properties);
    // Bounded by both arrays, because the format that titles each list is read from
    // capture_formats at the same index.
    for (u64 i = 0; i < lists && i < array_size(info.capture_formats); ++i) {
        const u16 format = array_get(info.capture_formats, i);
        string_append_format(text, "\n%*sObject Properties Supported for: %s", w, "",
                             string_cstr(mtp_format_name(protocol, format)));
        for (const u16 code : array_get(info.object_properties, i))
            string_append_format(text, "\n%*s%04X - %s", int(indent + 2), "", code,
                                 string_cstr(mtp_property_name(protocol, code)));
    }
}

// Gives devices that differ only in their serial number the same type number. A new kind gets the
// full listing in the log, a known one a single line that points back to it.
u32 mtpdeviceinfo_register(const mtpdeviceinfo_t& info, u8 protocol) {
    mtpdeviceinfo_cache_t& cache = mtpdeviceinfo_cache();
    u32 type = 0;
    {
        // One lock spans the search and the append; otherwise two threads could both miss the same
        // kind and add it twice. It is released before the listing is built, so that work holds up
        // no other thread.
        std::lock_guard<std::mutex> lock(cache.mutex);
        for (const mtpdeviceinfo_cache_entry_t& entry : cache.entries) {
            if (!same_kind(entry.raw, info)) continue;
            type = entry.type;
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                       "PTP device info: serial number %s, see previous %s (type %d)",
                       loggable(info.serial_number).c_str(), loggable(info.model).c_str(), int(type));
            return type;
        }
        mtpdeviceinfo_cache_entry_t entry;
        // The size before the append is the new entry's index, so kinds are numbered 0, 1, 2 in
        // the order they are first seen.
        entry.type = u32(cache.entries.size());
        buffer_init(entry.raw);
        buffer_set_tag(entry.raw, make_tag("dvi"));
        buffer_set(entry.raw, buffer_ptr(info.raw), buffer_num_bytes(info.raw));
        // The vector's copy takes over the buffer, which is why the local entry is not terminated
        // here.
        cache.entries.push_back(entry);
        type = entry.type;
    }
    // Building the listing is skipped when the log would drop it.
    if (log_is_enabled(LOGLEVEL_Info, LOGCATEGORY_Camera)) {
        String text;
        string_append_format(text, "PTP device info: %s (type %d)", loggable(info.model).c_str(), int(type));
        mtpdeviceinfo_print(info, protocol, text, 0);
        log_print_string(LOGLEVEL_Info, LOGCATEGORY_Camera, text);
    }
    return type;
}

} // namespace qm
