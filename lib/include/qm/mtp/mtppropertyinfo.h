#pragma once
// Device properties as the camera describes them: one mtppropertyinfo_t per property code holds the
// parsed DevicePropDesc (data type, whether it can be set, default and current value, the allowed
// values as a range or an enumeration), the raw bytes of the last description, and the value the
// program last wrote and waits to see applied. Records are owned by the device and parsed and changed
// on the camera thread; only the two change stamps may be read from other threads (they advance
// atomically). A zero-initialised record must still be given mtpprop_init.
//
// Change stamps: desc_stamp advances whenever a description is parsed anew or a wanted value settles;
// value_stamp also whenever the current value changes. Followers keep a copy of a stamp and compare
// it with the record's (qm::Version: a fresh id per record, so a copy never matches another record).

#include "qm/core/base.h"
#include "qm/core/config.h"
#include "qm/core/enums.h"
#include "qm/core/time.h"
#include "qm/mtp/mtpvalue.h"

namespace qm {

struct mtpbuffer_t;

// How long a written value may take to show up in the camera's current value.
constexpr s64 MTP_WANTED_TIMEOUT_MS = 3000;
// Most values a Range lists once expanded.
constexpr u64 MTP_RANGE_MAX_VALUES = 1001;

// The allowed values of a property.
struct mtpdataset_t {
    u8 form = MTPPROPERTYFORM_None; // MtpPropertyForm
    MtpValue min_value;             // Range: lowest value, of the property's type
    MtpValue max_value;             // Range: highest value
    MtpValue step;                  // Range: increment
    MtpValue values;                // the array type of the property's type (ASTR for STR): the
                                    // Enumeration in camera order, or the expanded Range
};

struct mtppropertyinfo_t {
    u8 protocol = 0; // MtpProtocol: the code space in which the code is named
    u16 code = 0;    // the property code this record stands for
    Version desc_stamp;
    Version value_stamp;
    u8 is_valid = 0;        // a description has been parsed successfully
    u8 value_stale = 1;     // the current value must be read again
    u8 desc_stale = 1;      // the description must be read again
    u16 desc_code = 0x5000; // the code as the description states it
    u16 datatype = 0;       // MtpDataType
    u8 getset = 0;          // 0 get only, 1 get and set
    MtpValue default_value;
    MtpValue current_value;
    u8 formflag = 0; // MtpPropertyForm as read
    mtpdataset_t dataset{};
    buffer_t raw{}; // the last description, from the property code to the end of the payload
    MtpValue wanted_value;
    timer_t wanted_timer{}; // runs MTP_WANTED_TIMEOUT_MS from the write
    u8 wanted_pending = 0;
    u32 read_count = 0; // successful description and value reads
    u8 not_integer_warned = 0; // a read of the value as an integer found another type (logged once
                               // per description)
};

// ---- allowed values ----

// form set; min, max and step typed datatype; values typed with its array type.
void mtpdataset_init(mtpdataset_t& dataset, u8 form, u16 datatype);
void mtpdataset_free(mtpdataset_t& dataset);
// Reads the form's data at the offset. None: nothing. Enumeration: a u16 count and that many values.
// Range: min, max and step (a missing one logs "failed to extract PTP dataset: <field>"), accepted
// for the integer types only ("invalid type for dataset range: %s" otherwise); values is emptied.
// Other forms are not supported: false without a log line.
bool mtpdataset_read(mtpdataset_t& dataset, const mtpbuffer_t& buffer, u64& offset);
bool mtpbuffer_read_range(const mtpbuffer_t& buffer, u64& offset, mtpdataset_t& dataset);
// For a Range of an integer type: values becomes min, min + step, ... up to max, at most
// MTP_RANGE_MAX_VALUES entries; stops early when the sum wraps in the type's width or does not grow
// (a zero or negative step). No effect on other forms or types.
void mtpdataset_expand_range(mtpdataset_t& dataset);

// ---- life cycle ----

// Protocol and code 0, invalid, both stale flags set, desc code 0x5000, values undefined, no raw
// bytes, nothing wanted, fresh stamps.
void mtpprop_init(mtppropertyinfo_t& prop);
void mtpprop_free(mtppropertyinfo_t& prop);
// Sets the code and the code space it is named in for a device of the given protocol.
void mtpprop_set_code(mtppropertyinfo_t& prop, u8 device_protocol, u16 code);

// ---- reading ----

// Parses a DevicePropDesc at the offset; true when the record now holds a valid description. The
// same bytes as the last description are recognised by one comparison and not parsed again (the
// offset then moves to the end of the payload). A failure is logged ("failed to extract PTP
// propertyinfo: <field> (<name>)", or "PTP propertyinfo code mismatch") and leaves the record
// invalid.
bool mtpbuffer_read_devicepropdesc(mtppropertyinfo_t& prop, const mtpbuffer_t& buffer, u64& offset);
// Reads a GetDevicePropValue payload (a value of the property's type) into current_value. A changed
// value advances value_stamp and drops the raw description, so that the next description is parsed
// in full. A failed read keeps the previous value.
bool mtpprop_read_value(mtppropertyinfo_t& prop, const mtpbuffer_t& buffer, u64& offset);

// ---- written values ----

// Records the value just written and starts the MTP_WANTED_TIMEOUT_MS wait for it.
void mtpprop_set_wanted(mtppropertyinfo_t& prop, const MtpValue& value);
// After a read: 0 when nothing is awaited or the current value is the wanted one (the wait ends);
// 1 when it differs and the wait still runs (value_stale is set: read again); 2 when it differs and
// the wait has run out (the wait ends; the camera did not take the value).
u32 mtpprop_check_wanted(mtppropertyinfo_t& prop);
// Ends any wait and marks value and description to be read again; both stamps advance.
void mtpprop_settle(mtppropertyinfo_t& prop);

// ---- listing ----

// Appends the readable listing, each line starting with a line feed and `indent` spaces.
void mtpprop_dump(const mtppropertyinfo_t& prop, string_t& text, u32 indent);

} // namespace qm
