#pragma once
// PTP data sets of the test camera, built from field values: DeviceInfo, StorageInfo, ObjectInfo and
// DevicePropDesc records whose fields are named and ordered as on the wire, and their little-endian
// encoders. The encoders are written independently of the program's own writers, so that what the
// program parses from the test camera is checked against a second implementation of the format.
// Plain values, no shared state: use them from any thread.
//
// A fixture reads like the table it comes from:
//     TestDeviceInfo{.manufacturer = "Nikon", .model = "Z 6III", .serial_number = "3001234"}
//     test_prop_enum(0x5007, MTPDATATYPE_UINT16, 400, {280, 400, 560})

#include "qm/core/base.h"
#include "qm/mtp/mtpvalue.h"

#include <optional>
#include <string>
#include <vector>

namespace qm::test {

using Bytes = std::vector<u8>;

// ---- values ----

// One PTP value of any data type (MtpDataType codes). Integers of types 1 to 8 keep their two's
// complement bits in `bits`; integer arrays their elements (each cut to the element width when
// encoded); STR a UTF-8 text; ASTR a list of texts. The 128-bit types are not supported.
struct TestValue {
    u16 type = MTPDATATYPE_UNDEFINED;
    u64 bits = 0;
    std::vector<u64> elements{};
    std::string text{};
    std::vector<std::string> texts{};

    friend bool operator==(const TestValue&, const TestValue&) = default;
};

TestValue test_int(u16 type, s64 value);
TestValue test_str(std::string text);
// An integer array of the array type `type` (MTPDATATYPE_AUINT16 ...).
TestValue test_array(u16 type, const std::vector<s64>& values);
TestValue test_strings(std::vector<std::string> texts);
// The integer of a value of types 1 to 8, sign-extended for the signed types; 0 for other types.
s64 test_value_int(const TestValue& value);
// Readable form for failure messages: "UINT16 400", "STR \"abc\"", "AUINT8 [1, 2]".
std::string test_value_text(const TestValue& value);

// ---- little-endian encoding ----

void put_u8(Bytes& out, u8 value);
void put_u16(Bytes& out, u16 value);
void put_u32(Bytes& out, u32 value);
void put_u64(Bytes& out, u64 value);
// A PTP string: count byte (UTF-16 code units with the terminating zero), the code units, the zero
// unit. The empty text is the single byte 0, as cameras send it. A text of more than 254 code units
// is a fixture error (reported) and is cut.
void put_string(Bytes& out, const std::string& utf8);
void put_u16_array(Bytes& out, const std::vector<u16>& values);
void put_u32_array(Bytes& out, const std::vector<u32>& values);
// A value at its type's wire form: integers at their width, arrays and ASTR with a u32 count, STR as
// a PTP string. Undefined and 128-bit values write nothing.
void put_value(Bytes& out, const TestValue& value);

// Reads a value of `type` from bytes[offset, size): true and offset past it, or false (offset
// unchanged) when the bytes are short or malformed. Counts are checked against the bytes present.
bool take_value(const u8* bytes, u64 size, u64& offset, u16 type, TestValue& out);

// ---- DeviceInfo ----

struct TestDeviceInfo {
    u16 standard_version = 100;
    u32 extension_id = 0; // vendor extension id
    u16 extension_version = 0;
    std::string extensions{};
    u16 functional_mode = 0;
    // Unset lists are filled by the camera from what it answers: the operations it handles, the
    // events it can send, the properties of its table.
    std::optional<std::vector<u16>> operations{};
    std::optional<std::vector<u16>> events{};
    std::optional<std::vector<u16>> properties{};
    std::vector<u16> capture_formats{0x3801};
    std::vector<u16> playback_formats{0x3801};
    std::string manufacturer{};
    std::string model{};
    std::string device_version{};
    std::string serial_number{};
};

// The DeviceInfo data set; unset lists are written empty.
Bytes encode_deviceinfo(const TestDeviceInfo& info);

// ---- StorageInfo ----

struct TestStorageInfo {
    u32 id = 0x00010001;     // not on the wire: the StorageID; low 16 bits 0 is a slot without media
    u16 storage_type = 4;    // removable RAM
    u16 filesystem_type = 2; // generic hierarchical
    u16 access = 0;          // read-write
    u64 max_capacity = 32ull << 30;
    u64 free_bytes = 16ull << 30;
    u32 free_images = 0xFFFFFFFF; // 0xFFFFFFFF: not reported
    std::string description{};
    std::string volume_label{};
};

Bytes encode_storageinfo(const TestStorageInfo& info);

// ---- ObjectInfo ----

struct TestObjectInfo {
    u32 storage_id = 0;
    u16 format = 0x3000;
    u16 protection = 0; // 0 none, 1 read-only
    u32 num_bytes = 0;  // compressed size
    u16 thumb_format = 0x3000;
    u32 thumb_num_bytes = 0;
    u32 thumb_width = 0;
    u32 thumb_height = 0;
    u32 width = 0;
    u32 height = 0;
    u32 depth = 0;
    u32 parent_object = 0;
    u16 association_type = 0;
    u32 association_desc = 0;
    u32 seq_num = 0;
    std::string filename{};
    std::string capture_date{}; // "YYYYMMDDThhmmss"; empty is sent as the empty string
    std::string modification_date{};
    std::string keywords{};
};

Bytes encode_objectinfo(const TestObjectInfo& info);

// ---- DevicePropDesc ----

struct TestPropDesc {
    u16 code = 0;
    u16 type = MTPDATATYPE_UNDEFINED; // MtpDataType of every value below
    u8 getset = 1;                    // 0 get only, 1 get and set
    TestValue factory{};              // the factory default
    TestValue current{};
    u8 form = 0; // 0 None, 1 Range, 2 Enumeration
    TestValue min{};
    TestValue max{};
    TestValue step{};
    std::vector<TestValue> enumeration{};
};

// A property whose allowed values are listed, in camera order; the default is the current value.
TestPropDesc test_prop_enum(u16 code, u16 type, s64 current, const std::vector<s64>& values, u8 getset = 1);
// A property whose allowed values are min, min + step, ... max.
TestPropDesc test_prop_range(u16 code, u16 type, s64 current, s64 min, s64 max, s64 step, u8 getset = 1);
// A property without a list of allowed values.
TestPropDesc test_prop_value(u16 code, u16 type, s64 current, u8 getset = 1);
TestPropDesc test_prop_text(u16 code, const std::string& current, u8 getset = 1);
// A text property whose allowed texts are listed.
TestPropDesc test_prop_text_enum(u16 code, const std::string& current, const std::vector<std::string>& values,
                                 u8 getset = 1);

Bytes encode_devicepropdesc(const TestPropDesc& desc);
// Whether the description allows the value: the type must match; an Enumeration must list it; a
// Range must hold it (min <= value <= max, on a step from min); form None allows every value.
bool test_prop_allows(const TestPropDesc& desc, const TestValue& value);

} // namespace qm::test
