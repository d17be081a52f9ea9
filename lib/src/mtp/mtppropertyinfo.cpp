// Device property descriptions: the allowed-values data set with its range expansion, the
// DevicePropDesc and value parsers, and the wait for a written value to be applied.

#include "qm/mtp/mtppropertyinfo.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpnames.h"

#include <cstring>

namespace qm {

namespace {

bool is_signed_type(u16 type) {
    return type == MTPDATATYPE_INT8 || type == MTPDATATYPE_INT16 || type == MTPDATATYPE_INT32 ||
           type == MTPDATATYPE_INT64;
}

// The value's bits cut to the type's width.
u64 masked(u64 bits, u32 width) {
    return width >= 8 ? bits : bits & ((u64(1) << (8 * width)) - 1);
}

// a < b in the type's width and signedness; both already masked to the width.
bool less_than(u64 a, u64 b, u16 type, u32 width) {
    if (!is_signed_type(type)) return a < b;
    // Moves the type's sign bit up to bit 63 so a 64-bit signed compare works for each width. For
    // INT8 the shift is 56, and 0xFF compares as a negative number, below 0x01.
    const u32 shift = 64 - 8 * width;
    return s64(a << shift) < s64(b << shift);
}

// Always returns false, so a reader can log and fail in one return statement.
bool dataset_failed(const char* field) {
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PTP dataset: %s", field);
    return false;
}

// Like dataset_failed(), but names the property too, so protocol and code must be set before a
// description is read.
bool prop_failed(const mtppropertyinfo_t& prop, const char* field) {
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PTP propertyinfo: %s (%s)", field,
               string_cstr(mtp_property_name(prop.protocol, prop.code)));
    return false;
}

// Empties all that a description fills in, so a parse that stops halfway leaves no fields of the
// previous one. Code, protocol, stamps, stale flags and the wanted value are not touched.
void reset_description(mtppropertyinfo_t& prop) {
    prop.is_valid = 0;
    prop.desc_code = 0x5000;
    prop.datatype = 0;
    prop.getset = 0;
    mtpvalue_free(prop.default_value);
    mtpvalue_set_type(prop.default_value, MTPDATATYPE_UNDEFINED);
    mtpvalue_free(prop.current_value);
    mtpvalue_set_type(prop.current_value, MTPDATATYPE_UNDEFINED);
    prop.formflag = 0;
    mtpdataset_free(prop.dataset);
    mtpdataset_init(prop.dataset, MTPPROPERTYFORM_None, MTPDATATYPE_UNDEFINED);
}

} // namespace

// ---- allowed values ----

void mtpdataset_init(mtpdataset_t& dataset, u8 form, u16 datatype) {
    // The element type goes to the three bounds and the matching array type to values; the readers
    // below take their layout from these types.
    dataset.form = form;
    mtpvalue_set_type(dataset.min_value, datatype);
    mtpvalue_set_type(dataset.max_value, datatype);
    mtpvalue_set_type(dataset.step, datatype);
    mtpvalue_set_type(dataset.values, MtpDataType_to_array(datatype));
    // Setting a type that is already set keeps the old content, so the clears are needed when a
    // data set is reused with the same type.
    mtpvalue_clear(dataset.min_value);
    mtpvalue_clear(dataset.max_value);
    mtpvalue_clear(dataset.step);
    mtpvalue_clear(dataset.values);
}

// The values keep their types and stay usable, since mtpvalue_free() sets up empty storage again.
void mtpdataset_free(mtpdataset_t& dataset) {
    mtpvalue_free(dataset.min_value);
    mtpvalue_free(dataset.max_value);
    mtpvalue_free(dataset.step);
    mtpvalue_free(dataset.values);
}

// Form and types must have been set by mtpdataset_init(). On failure the offset may already be
// past the fields that were read.
bool mtpdataset_read(mtpdataset_t& dataset, const mtpbuffer_t& buffer, u64& offset) {
    switch (dataset.form) {
    case MTPPROPERTYFORM_None:
        return true;
    // The count here is 16 bits wide, unlike the 32-bit count in front of an array value, so it is
    // read separately and passed on.
    case MTPPROPERTYFORM_Enumeration: {
        u16 count = 0;
        if (!mtpbuffer_read_u16(buffer, offset, count)) return false;
        mtpvalue_clear(dataset.values);
        return mtpbuffer_read_array_value_n(buffer, offset, dataset.values, count);
    }
    case MTPPROPERTYFORM_Range: {
        if (!mtpbuffer_read_value(buffer, offset, dataset.min_value)) return dataset_failed("min_value");
        if (!mtpbuffer_read_value(buffer, offset, dataset.max_value)) return dataset_failed("max_value");
        if (!mtpbuffer_read_value(buffer, offset, dataset.step)) return dataset_failed("step");
        // Checked after the three reads, so the offset stands behind the whole range even when the
        // type is refused.
        if (!MtpDataType_is_integer(dataset.min_value.type)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "invalid type for dataset range: %s",
                       string_cstr(MtpDataType_to_string(dataset.min_value.type)));
            return false;
        }
        // Left empty here; mtpdataset_expand_range() fills it from the bounds.
        mtpvalue_clear(dataset.values);
        return true;
    }
    default:
        return false;
    }
}

bool mtpbuffer_read_range(const mtpbuffer_t& buffer, u64& offset, mtpdataset_t& dataset) {
    return mtpdataset_read(dataset, buffer, offset);
}

// Turns minimum, maximum and step into an explicit list, so a range can be used like an
// enumeration. INT8 from -2 to 2 by 2 gives -2, 0, 2; UINT8 from 250 to 255 by 3 gives 250, 253,
// as the next sum wraps to 0. The minimum is stored before any test, so the list has at least one
// value.
void mtpdataset_expand_range(mtpdataset_t& dataset) {
    const u16 type = dataset.min_value.type;
    if (dataset.form != MTPPROPERTYFORM_Range || !MtpDataType_is_integer(type)) return;
    if (dataset.values.type != MtpDataType_to_array(type)) return;
    const u32 width = MtpDataType_width(type);
    const u64 min = masked(dataset.min_value.bits, width);
    const u64 max = masked(dataset.max_value.bits, width);
    const u64 step = masked(dataset.step.bits, width);

    // Sized for the widest element, 8 bytes, so MTP_RANGE_MAX_VALUES elements of any width fit.
    u8 packed[MTP_RANGE_MAX_VALUES * 8];
    u64 count = 0;
    u64 v = min;
    for (;;) {
        std::memcpy(packed + count * width, &v, width); // little-endian: the low bytes
        ++count;
        // Caps the list: a range with more values is cut at its low end part, and the maximum is
        // then missing.
        if (count >= MTP_RANGE_MAX_VALUES) break;
        const u64 next = masked(v + step, width);
        // Past the maximum, back at or below the minimum, or not growing (a zero or negative step,
        // or a sum that wrapped in the type's width).
        if (less_than(max, next, type, width)) break;
        if (!less_than(min, next, type, width)) break;
        if (!less_than(v, next, type, width)) break;
        v = next;
    }
    mtpvalue_clear(dataset.values);
    if (!buffer_set(dataset.values.array.buffer, packed, count * width)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to expand PTP dataset range: %llu values",
                   (unsigned long long)count);
        return;
    }
    dataset.values.array.count = count;
    // True by construction, because the loop goes on only while values grow in the type's own
    // order.
    dataset.values.array.is_sorted = true;
}

// ---- life cycle ----

void mtpprop_init(mtppropertyinfo_t& prop) {
    // For a fresh object only: nothing held before is released. Both stale flags start at 1
    // because nothing has been read yet.
    prop.protocol = 0;
    prop.code = 0;
    prop.desc_stamp.renew();
    prop.value_stamp.renew();
    prop.is_valid = 0;
    prop.value_stale = 1;
    prop.desc_stale = 1;
    prop.desc_code = 0x5000;
    prop.datatype = 0;
    prop.getset = 0;
    mtpvalue_init(prop.default_value);
    mtpvalue_init(prop.current_value);
    prop.formflag = 0;
    prop.dataset.form = MTPPROPERTYFORM_None;
    mtpvalue_init(prop.dataset.min_value);
    mtpvalue_init(prop.dataset.max_value);
    mtpvalue_init(prop.dataset.step);
    mtpvalue_init(prop.dataset.values);
    buffer_init(prop.raw);
    buffer_set_tag(prop.raw, make_tag("mpd"));
    mtpvalue_init(prop.wanted_value);
    timer_init(prop.wanted_timer);
    prop.wanted_pending = 0;
    prop.read_count = 0;
}

void mtpprop_free(mtppropertyinfo_t& prop) {
    mtpvalue_free(prop.default_value);
    mtpvalue_free(prop.current_value);
    mtpdataset_free(prop.dataset);
    buffer_term(prop.raw);
    mtpvalue_free(prop.wanted_value);
    timer_term(prop.wanted_timer);
    prop.wanted_pending = 0;
}

// The code space depends on both the device's protocol and the code, so the two fields are set
// together.
void mtpprop_set_code(mtppropertyinfo_t& prop, u8 device_protocol, u16 code) {
    prop.code = code;
    prop.protocol = mtp_property_code_space(device_protocol, code);
}

// ---- reading ----

bool mtpbuffer_read_devicepropdesc(mtppropertyinfo_t& prop, const mtpbuffer_t& buffer, u64& offset) {
    // Takes everything from offset to the end of the payload as one description. The bytes are
    // kept in raw, and a later description with the same bytes skips the parsing.
    const u64 size = mtpbuffer_payload_size(buffer);
    if (offset > size) return false;
    const u8* rest = mtpbuffer_ptr(buffer) + offset;
    const u64 rest_bytes = size - offset;

    // Unchanged bytes move no stamp, so nothing looks changed to those who compare them. If these
    // bytes failed to parse before, is_valid is still 0 and the answer is false again.
    if (buffer_not_empty(prop.raw) && buffer_num_bytes(prop.raw) == rest_bytes &&
        std::memcmp(buffer_ptr(prop.raw), rest, rest_bytes) == 0) {
        prop.value_stale = 0;
        prop.desc_stale = 0;
        if (prop.is_valid) ++prop.read_count;
        offset = size;
        return prop.is_valid != 0;
    }

    // Stored before parsing and before the reset, which does not touch raw; this lets a repeated
    // bad description be recognised too.
    buffer_set(prop.raw, rest, rest_bytes);
    reset_description(prop);

    if (!mtpbuffer_read_u16(buffer, offset, prop.desc_code)) return prop_failed(prop, "code");
    if (!mtpbuffer_read_u16(buffer, offset, prop.datatype)) return prop_failed(prop, "datatype");
    if (!mtpbuffer_read_u8(buffer, offset, prop.getset)) return prop_failed(prop, "getset");
    // A description for another property is refused here, before any of its values are taken over.
    if (prop.desc_code != prop.code) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "PTP propertyinfo code mismatch");
        return false;
    }
    mtpvalue_set_type(prop.default_value, prop.datatype);
    mtpvalue_set_type(prop.current_value, prop.datatype);
    if (!mtpbuffer_read_value(buffer, offset, prop.default_value)) return prop_failed(prop, "default_value");

    // A string description may end right after its default value; the current value then stays
    // empty and there is no form.
    bool complete = prop.datatype == MTPDATATYPE_STR && offset == size;
    if (!complete) {
        if (!mtpbuffer_read_value(buffer, offset, prop.current_value))
            return prop_failed(prop, "current_value");
        complete = offset == size;
    }
    if (complete) {
        prop.formflag = 0;
        mtpdataset_init(prop.dataset, MTPPROPERTYFORM_None, prop.datatype);
    } else {
        if (!mtpbuffer_read_u8(buffer, offset, prop.formflag)) return prop_failed(prop, "formflag");
        mtpdataset_init(prop.dataset, prop.formflag, prop.datatype);
        if (!mtpdataset_read(prop.dataset, buffer, offset)) return prop_failed(prop, "dataset");
        // Fills in the list for a range and returns at once for the other forms.
        mtpdataset_expand_range(prop.dataset);
    }

    prop.is_valid = 1;
    prop.value_stale = 0;
    prop.desc_stale = 0;
    prop.not_integer_warned = 0;
    ++prop.read_count;
    // Both stamps move for any new description, even if only one of its parts differs from the
    // last.
    prop.desc_stamp.advance();
    prop.value_stamp.advance();
    return true;
}

bool mtpprop_read_value(mtppropertyinfo_t& prop, const mtpbuffer_t& buffer, u64& offset) {
    // Keeps the old value for comparison, as the read overwrites current_value in place.
    MtpValue previous;
    mtpvalue_copy(previous, prop.current_value);
    const bool ok = mtpbuffer_read_value(buffer, offset, prop.current_value);
    if (ok) {
        prop.value_stale = 0;
        ++prop.read_count;
        if (mtpvalue_ne(prop.current_value, previous)) {
            prop.value_stamp.advance();
            // The stored description no longer matches current_value. Say it held 4 and 5 was just
            // read: a later description with 4 again would equal raw, be skipped, and leave 5
            // standing.
            buffer_clear(prop.raw);
        }
    }
    mtpvalue_free(previous);
    return ok;
}

// ---- written values ----

void mtpprop_set_wanted(mtppropertyinfo_t& prop, const MtpValue& value) {
    // Remembers what was written and starts the time limit; mtpprop_check_wanted() later compares
    // it with what the camera reports. A second call replaces the value and restarts the time.
    mtpvalue_copy(prop.wanted_value, value);
    timer_start(prop.wanted_timer, MTP_WANTED_TIMEOUT_MS, TimeUnit::Milliseconds);
    prop.wanted_pending = 1;
}

// Returns 0 when nothing is awaited or the value has arrived, 1 while still waiting, and 2 once
// when the time has run out; the next call after that gives 0.
u32 mtpprop_check_wanted(mtppropertyinfo_t& prop) {
    if (!prop.wanted_pending) return 0;
    // Tested before the timer, so a value that arrives late but before this check still counts as
    // applied. The types must match as well as the content.
    if (mtpvalue_eq(prop.current_value, prop.wanted_value)) {
        timer_stop(prop.wanted_timer);
        prop.wanted_pending = 0;
        return 0;
    }
    if (timer_is_running(prop.wanted_timer)) {
        // Marks the value for another read; without that, current_value could not catch up with
        // the wanted one.
        prop.value_stale = 1;
        return 1;
    }
    prop.wanted_pending = 0;
    return 2;
}

// Ends the wait without a verdict and marks value and description as both stale and changed.
void mtpprop_settle(mtppropertyinfo_t& prop) {
    timer_stop(prop.wanted_timer);
    prop.wanted_pending = 0;
    prop.value_stale = 1;
    prop.desc_stale = 1;
    prop.desc_stamp.advance();
    prop.value_stamp.advance();
}

// ---- listing ----

void mtpprop_dump(const mtppropertyinfo_t& prop, string_t& text, u32 indent) {
    // Each line starts with a newline and an empty string padded to the indent width, so the text
    // can be appended to a listing already begun.
    const int w = int(indent);
    string_append_format(text, "\n%*sProperty:  %s", w, "",
                         string_cstr(mtp_property_name(prop.protocol, prop.code)));
    string_append_format(text, "\n%*sData type: %s", w, "",
                         string_cstr(MtpDataType_to_string(prop.datatype)));
    string_append_format(text, "\n%*sGet/Set:   %u", w, "", unsigned(prop.getset));
    string_append_format(text, "\n%*sDefault:   ", w, "");
    mtpvalue_append_text(prop.default_value, text);
    string_append_format(text, "\n%*sCurrent:   ", w, "");
    mtpvalue_append_text(prop.current_value, text);
    string_append_format(text, "\n%*sForm flag: %s", w, "",
                         string_cstr(MtpPropertyForm_to_string(MtpPropertyForm(prop.formflag))));
    // For a range this prints the expanded list, not the three bounds.
    if (prop.formflag != MTPPROPERTYFORM_None) {
        string_append_format(text, "\n%*sData set:  ", w, "");
        mtpvalue_append_text(prop.dataset.values, text);
    }
}

} // namespace qm
