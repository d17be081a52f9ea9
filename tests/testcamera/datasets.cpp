/*
 * Builds typed PTP values and turns them, and the data-set structs made from them, into the
 * little-endian bytes a camera would send. Encoding appends to a Bytes buffer, so a record's
 * layout is simply the order of its put calls. Reading goes the other way through take_width, with
 * an offset that moves only when a read succeeds. Integers are kept as raw bits and widened to a
 * signed or unsigned number only when one is needed, so encoding never has to look at the sign.
 * The functions share no state, and a wrong fixture is reported as a test failure while the call
 * carries on.
 */
#include "testcamera/datasets.h"

#include "qm/core/enums.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qm::test {

namespace {

// A range test, so it depends on the codes from INT8 to UINT64 being consecutive (1 to 8); the
// 128-bit types fall outside it.
bool is_integer(u16 type) {
    return type >= MTPDATATYPE_INT8 && type <= MTPDATATYPE_UINT64;
}

// ASTR is not in this range: its elements have no fixed width, so callers handle it in a branch of
// its own.
bool is_integer_array(u16 type) {
    return type >= MTPDATATYPE_AINT8 && type <= MTPDATATYPE_AUINT64;
}

// Reduces an array type to its element type first, so the answer also holds for the elements of
// AINT16 and the like.
bool is_signed(u16 type) {
    const u16 element = MtpDataType_element(type);
    return element == MTPDATATYPE_INT8 || element == MTPDATATYPE_INT16 || element == MTPDATATYPE_INT32 ||
           element == MTPDATATYPE_INT64;
}

u64 mask_to_width(u64 bits, u32 width) {
    // A width of 8 returns early because shifting a 64-bit value by 64 is undefined. Otherwise -1
    // cut to 2 bytes becomes 0xFFFF.
    return width >= 8 ? bits : bits & ((u64(1) << (8 * width)) - 1);
}

s64 sign_extend(u64 bits, u32 width) {
    if (width >= 8) return s64(bits);
    // Moves the value's own sign bit up to bit 63, so that the arithmetic shift back copies it
    // down. With width 2 the shift is 48, and 0xFFFE comes out as -2.
    const u32 shift = 64 - 8 * width;
    return s64(bits << shift) >> shift;
}

// Lowest byte first: 0x1234 at width 2 is written as 34 12. Bits above the width are dropped, so
// callers need not mask.
void put_width(Bytes& out, u64 value, u32 width) {
    for (u32 i = 0; i < width; ++i)
        out.push_back(u8(value >> (8 * i)));
}

bool take_width(const u8* bytes, u64 size, u64& offset, u32 width, u64& value) {
    // Offset is compared with size first, since the unsigned subtraction would wrap if it were
    // larger. On failure neither offset nor value is touched.
    if (offset > size || size - offset < width) return false;
    value = 0;
    for (u32 i = 0; i < width; ++i)
        value |= u64(bytes[offset + i]) << (8 * i);
    offset += width;
    return true;
}

// UTF-8 to UTF-16 code units; an invalid byte becomes U+FFFD.
std::vector<u16> utf16_units(const std::string& text) {
    std::vector<u16> units;
    size_t i = 0;
    while (i < text.size()) {
        const u8 lead = u8(text[i]);
        // Stands unless a whole sequence decodes. With len at 1, a bad byte costs one replacement
        // unit and decoding resumes at the very next byte.
        u32 cp = 0xFFFD;
        size_t len = 1;
        if (lead < 0x80) {
            cp = lead;
        } else if ((lead >> 5) == 0x6 || (lead >> 4) == 0xE || (lead >> 3) == 0x1E) {
            len = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
            // Settled before the loop, so a sequence cut off by the end of the text never has its
            // missing bytes read.
            bool ok = i + len <= text.size();
            // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
            // for four. E2 82 AC then gives 2, 0x82 and finally 0x20AC.
            u32 value = lead & (0x7F >> len);
            for (size_t k = 1; ok && k < len; ++k) {
                const u8 c = u8(text[i + k]);
                ok = (c >> 6) == 0x2;
                value = (value << 6) | (c & 0x3F);
            }
            if (ok) {
                cp = value;
            } else {
                // Only the lead byte is given up; the bytes after it are judged afresh and may
                // start a valid character.
                len = 1;
            }
        }
        i += len;
        if (cp >= 0x10000) {
            // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose upper ten bits 0x3D give
            // D83D and lower ten 0x200 give DE00.
            cp -= 0x10000;
            units.push_back(u16(0xD800 + (cp >> 10)));
            units.push_back(u16(0xDC00 + (cp & 0x3FF)));
        } else {
            units.push_back(u16(cp));
        }
    }
    return units;
}

void append_utf8(std::string& out, u32 cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

bool take_string(const u8* bytes, u64 size, u64& offset, std::string& out) {
    // Works on a copy of the offset, so that a string cut short leaves both offset and out as they
    // were.
    u64 at = offset;
    u64 count = 0;
    if (!take_width(bytes, size, at, 1, count)) return false;
    if (size - at < 2 * count) return false;
    std::string text;
    for (u64 i = 0; i < count; ++i) {
        u32 unit = u32(bytes[at + 2 * i]) | (u32(bytes[at + 2 * i + 1]) << 8);
        // The test on i + 1 keeps the look at the next unit inside the bytes checked above. D83D
        // followed by DE00 joins to U+1F600, and the extra ++i skips the low half.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count) {
            const u32 low = u32(bytes[at + 2 * i + 2]) | (u32(bytes[at + 2 * i + 3]) << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (unit == 0) break;
        append_utf8(text, unit);
    }
    // Moves past every counted unit, even when the text ended early at a zero, so the next field
    // is read from its right place.
    offset = at + 2 * count;
    out = std::move(text);
    return true;
}

const char* type_name(u16 type) {
    switch (type) {
    case MTPDATATYPE_INT8:
        return "INT8";
    case MTPDATATYPE_UINT8:
        return "UINT8";
    case MTPDATATYPE_INT16:
        return "INT16";
    case MTPDATATYPE_UINT16:
        return "UINT16";
    case MTPDATATYPE_INT32:
        return "INT32";
    case MTPDATATYPE_UINT32:
        return "UINT32";
    case MTPDATATYPE_INT64:
        return "INT64";
    case MTPDATATYPE_UINT64:
        return "UINT64";
    case MTPDATATYPE_AINT8:
        return "AINT8";
    case MTPDATATYPE_AUINT8:
        return "AUINT8";
    case MTPDATATYPE_AINT16:
        return "AINT16";
    case MTPDATATYPE_AUINT16:
        return "AUINT16";
    case MTPDATATYPE_AINT32:
        return "AINT32";
    case MTPDATATYPE_AUINT32:
        return "AUINT32";
    case MTPDATATYPE_AINT64:
        return "AINT64";
    case MTPDATATYPE_AUINT64:
        return "AUINT64";
    case MTPDATATYPE_STR:
        return "STR";
    case MTPDATATYPE_ASTR:
        return "ASTR";
    default:
        return "UNDEFINED";
    }
}

std::string element_text(u16 type, u64 bits) {
    // The type may be an array type, in which case the bits are those of one element. They are cut
    // to width again because a fixture can fill the fields directly.
    const u32 width = MtpDataType_width(type);
    return is_signed(type) ? std::to_string(sign_extend(bits, width))
                           : std::to_string(mask_to_width(bits, width));
}

} // namespace

// ---- values ----

TestValue test_int(u16 type, s64 value) {
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void; the
    // value is built and returned all the same.
    EXPECT_TRUE(is_integer(type)) << "test_int needs an integer type, not " << type_name(type);
    TestValue v;
    v.type = type;
    // Cutting to width gives equal numbers equal bits, which the comparison in test_prop_allows
    // relies on. A number out of range wraps: 70000 as UINT16 becomes 4464.
    v.bits = mask_to_width(u64(value), MtpDataType_width(type));
    return v;
}

TestValue test_str(std::string text) {
    TestValue v;
    v.type = MTPDATATYPE_STR;
    v.text = std::move(text);
    return v;
}

TestValue test_array(u16 type, const std::vector<s64>& values) {
    EXPECT_TRUE(is_integer_array(type)) << "test_array needs an integer array type, not " << type_name(type);
    TestValue v;
    v.type = type;
    for (s64 value : values)
        v.elements.push_back(mask_to_width(u64(value), MtpDataType_width(type)));
    return v;
}

TestValue test_strings(std::vector<std::string> texts) {
    TestValue v;
    v.type = MTPDATATYPE_ASTR;
    v.texts = std::move(texts);
    return v;
}

s64 test_value_int(const TestValue& value) {
    if (!is_integer(value.type)) return 0;
    const u32 width = MtpDataType_width(value.type);
    // A UINT64 above the s64 maximum comes back negative, since its bits are only reinterpreted.
    return is_signed(value.type) ? sign_extend(value.bits, width) : s64(mask_to_width(value.bits, width));
}

std::string test_value_text(const TestValue& value) {
    std::string out = type_name(value.type);
    if (is_integer(value.type)) {
        out += ' ';
        out += element_text(value.type, value.bits);
    } else if (is_integer_array(value.type)) {
        out += " [";
        for (size_t i = 0; i < value.elements.size(); ++i)
            out += (i ? ", " : "") + element_text(value.type, value.elements[i]);
        out += "]";
    } else if (value.type == MTPDATATYPE_STR) {
        out += " \"" + value.text + "\"";
    } else if (value.type == MTPDATATYPE_ASTR) {
        out += " [";
        for (size_t i = 0; i < value.texts.size(); ++i)
            out += (i ? ", \"" : "\"") + value.texts[i] + "\"";
        out += "]";
    }
    return out;
}

// ---- little-endian encoding ----

void put_u8(Bytes& out, u8 value) {
    put_width(out, value, 1);
}

void put_u16(Bytes& out, u16 value) {
    put_width(out, value, 2);
}

void put_u32(Bytes& out, u32 value) {
    put_width(out, value, 4);
}

void put_u64(Bytes& out, u64 value) {
    put_width(out, value, 8);
}

void put_string(Bytes& out, const std::string& utf8) {
    std::vector<u16> units = utf16_units(utf8);
    // Without this branch the empty text would be written as count 1 and a zero unit, three bytes
    // instead of one.
    if (units.empty()) {
        out.push_back(0);
        return;
    }
    // The count byte also counts the terminating zero, so 254 units make it 255, the most it can
    // hold.
    if (units.size() > 254) {
        ADD_FAILURE() << "a PTP string holds at most 254 code units, the fixture has " << units.size();
        units.resize(254);
        // The cut can fall inside a surrogate pair; the high half left at the end is dropped
        // rather than sent alone.
        if (units.back() >= 0xD800 && units.back() < 0xDC00) units.pop_back();
    }
    // "AB" is written as 03, 41 00, 42 00, 00 00.
    out.push_back(u8(units.size() + 1));
    for (u16 unit : units)
        put_u16(out, unit);
    put_u16(out, 0);
}

void put_u16_array(Bytes& out, const std::vector<u16>& values) {
    // The count takes four bytes whatever the element width: a list holding only 0x1001 is 01 00
    // 00 00 01 10.
    put_u32(out, u32(values.size()));
    for (u16 value : values)
        put_u16(out, value);
}

void put_u32_array(Bytes& out, const std::vector<u32>& values) {
    put_u32(out, u32(values.size()));
    for (u32 value : values)
        put_u32(out, value);
}

void put_value(Bytes& out, const TestValue& value) {
    if (is_integer(value.type)) {
        put_width(out, value.bits, MtpDataType_width(value.type));
    } else if (is_integer_array(value.type)) {
        put_u32(out, u32(value.elements.size()));
        for (u64 element : value.elements)
            put_width(out, element, MtpDataType_width(value.type));
    } else if (value.type == MTPDATATYPE_STR) {
        put_string(out, value.text);
    } else if (value.type == MTPDATATYPE_ASTR) {
        put_u32(out, u32(value.texts.size()));
        for (const std::string& text : value.texts)
            put_string(out, text);
    }
}

bool take_value(const u8* bytes, u64 size, u64& offset, u16 type, TestValue& out) {
    // Everything is read into a local offset and value and handed over only at the end, so a
    // failure halfway through an array leaves the caller's untouched.
    u64 at = offset;
    TestValue v;
    v.type = type;
    if (is_integer(type)) {
        if (!take_width(bytes, size, at, MtpDataType_width(type), v.bits)) return false;
    } else if (is_integer_array(type)) {
        const u32 width = MtpDataType_width(type);
        u64 count = 0;
        if (!take_width(bytes, size, at, 4, count)) return false;
        // Checked before the resize, so that a count the bytes cannot back, such as 0xFFFFFFFF in
        // a short buffer, fails instead of allocating. The division rounds down: 7 bytes hold
        // three elements of width 2.
        if ((size - at) / width < count) return false;
        v.elements.resize(count);
        // The results need no check, as the bytes for all elements were counted just above.
        for (u64& element : v.elements)
            take_width(bytes, size, at, width, element);
    } else if (type == MTPDATATYPE_STR) {
        if (!take_string(bytes, size, at, v.text)) return false;
    } else if (type == MTPDATATYPE_ASTR) {
        u64 count = 0;
        if (!take_width(bytes, size, at, 4, count)) return false;
        if (size - at < count) return false; // every string takes at least its count byte
        for (u64 i = 0; i < count; ++i) {
            std::string text;
            if (!take_string(bytes, size, at, text)) return false;
            v.texts.push_back(std::move(text));
        }
    } else {
        return false;
    }
    offset = at;
    out = std::move(v);
    return true;
}

// ---- data sets ----

Bytes encode_deviceinfo(const TestDeviceInfo& info) {
    Bytes out;
    put_u16(out, info.standard_version);
    put_u32(out, info.extension_id);
    put_u16(out, info.extension_version);
    put_string(out, info.extensions);
    put_u16(out, info.functional_mode);
    // An unset list is written as a count of 0, not left out, which keeps every later field in its
    // place.
    put_u16_array(out, info.operations.value_or(std::vector<u16>{}));
    put_u16_array(out, info.events.value_or(std::vector<u16>{}));
    put_u16_array(out, info.properties.value_or(std::vector<u16>{}));
    put_u16_array(out, info.capture_formats);
    put_u16_array(out, info.playback_formats);
    put_string(out, info.manufacturer);
    put_string(out, info.model);
    put_string(out, info.device_version);
    put_string(out, info.serial_number);
    return out;
}

Bytes encode_storageinfo(const TestStorageInfo& info) {
    Bytes out;
    put_u16(out, info.storage_type);
    put_u16(out, info.filesystem_type);
    put_u16(out, info.access);
    put_u64(out, info.max_capacity);
    put_u64(out, info.free_bytes);
    put_u32(out, info.free_images);
    put_string(out, info.description);
    put_string(out, info.volume_label);
    return out;
}

// The numeric fields come to 52 bytes, so the filename begins at offset 52; after it, positions
// depend on the lengths of the strings.
Bytes encode_objectinfo(const TestObjectInfo& info) {
    Bytes out;
    put_u32(out, info.storage_id);
    put_u16(out, info.format);
    put_u16(out, info.protection);
    put_u32(out, info.num_bytes);
    put_u16(out, info.thumb_format);
    put_u32(out, info.thumb_num_bytes);
    put_u32(out, info.thumb_width);
    put_u32(out, info.thumb_height);
    put_u32(out, info.width);
    put_u32(out, info.height);
    put_u32(out, info.depth);
    put_u32(out, info.parent_object);
    put_u16(out, info.association_type);
    put_u32(out, info.association_desc);
    put_u32(out, info.seq_num);
    put_string(out, info.filename);
    put_string(out, info.capture_date);
    put_string(out, info.modification_date);
    put_string(out, info.keywords);
    return out;
}

TestPropDesc test_prop_enum(u16 code, u16 type, s64 current, const std::vector<s64>& values, u8 getset) {
    // The current value is not checked against the list, so a fixture may start on a value the
    // list lacks.
    TestPropDesc desc = test_prop_value(code, type, current, getset);
    desc.form = MTPPROPERTYFORM_Enumeration;
    for (s64 value : values)
        desc.enumeration.push_back(test_int(type, value));
    return desc;
}

TestPropDesc test_prop_range(u16 code, u16 type, s64 current, s64 min, s64 max, s64 step, u8 getset) {
    TestPropDesc desc = test_prop_value(code, type, current, getset);
    desc.form = MTPPROPERTYFORM_Range;
    desc.min = test_int(type, min);
    desc.max = test_int(type, max);
    desc.step = test_int(type, step);
    return desc;
}

TestPropDesc test_prop_value(u16 code, u16 type, s64 current, u8 getset) {
    TestPropDesc desc;
    desc.code = code;
    desc.type = type;
    desc.getset = getset;
    desc.current = test_int(type, current);
    desc.factory = desc.current;
    return desc;
}

TestPropDesc test_prop_text(u16 code, const std::string& current, u8 getset) {
    TestPropDesc desc;
    desc.code = code;
    desc.type = MTPDATATYPE_STR;
    desc.getset = getset;
    desc.current = test_str(current);
    desc.factory = desc.current;
    return desc;
}

TestPropDesc test_prop_text_enum(u16 code, const std::string& current, const std::vector<std::string>& values,
                                 u8 getset) {
    TestPropDesc desc = test_prop_text(code, current, getset);
    desc.form = 2;
    for (const std::string& value : values)
        desc.enumeration.push_back(test_str(value));
    return desc;
}

// A reader finds the fields only by order, type and form, so all values must have the type in
// desc.type. A UINT16 property listing 280, 400 and 560 takes 18 bytes: ten up to the form, two
// for the count, six for the values.
Bytes encode_devicepropdesc(const TestPropDesc& desc) {
    Bytes out;
    put_u16(out, desc.code);
    put_u16(out, desc.type);
    put_u8(out, desc.getset);
    put_value(out, desc.factory);
    put_value(out, desc.current);
    put_u8(out, desc.form);
    if (desc.form == MTPPROPERTYFORM_Range) {
        put_value(out, desc.min);
        put_value(out, desc.max);
        put_value(out, desc.step);
    } else if (desc.form == MTPPROPERTYFORM_Enumeration) {
        // This count is 16 bits wide, unlike the 32-bit counts of arrays.
        put_u16(out, u16(desc.enumeration.size()));
        for (const TestValue& value : desc.enumeration)
            put_value(out, value);
    }
    return out;
}

bool test_prop_allows(const TestPropDesc& desc, const TestValue& value) {
    if (value.type != desc.type) return false;
    if (desc.form == MTPPROPERTYFORM_Enumeration) {
        for (const TestValue& allowed : desc.enumeration) {
            // Compares the whole value, raw bits included, so both sides must be cut to width, as
            // test_int and take_value leave them.
            if (allowed == value) return true;
        }
        return false;
    }
    if (desc.form == MTPPROPERTYFORM_Range && is_integer(desc.type)) {
        const u32 width = MtpDataType_width(desc.type);
        // Signed types are compared as signed numbers: as raw bits, an INT16 of -1 is 0xFFFF and
        // would lie above every positive maximum.
        if (is_signed(desc.type)) {
            const s64 v = sign_extend(value.bits, width), lo = sign_extend(desc.min.bits, width);
            const s64 hi = sign_extend(desc.max.bits, width), step = sign_extend(desc.step.bits, width);
            if (v < lo || v > hi) return false;
            // The distance from min is taken unsigned because it can exceed the s64 range. With
            // min -6 and step 2, -1 is 5 away and refused. A step of 0 or less allows min alone
            // and avoids dividing by zero.
            return step <= 0 ? v == lo : (u64(v) - u64(lo)) % u64(step) == 0;
        }
        const u64 v = mask_to_width(value.bits, width), lo = mask_to_width(desc.min.bits, width);
        const u64 hi = mask_to_width(desc.max.bits, width), step = mask_to_width(desc.step.bits, width);
        if (v < lo || v > hi) return false;
        // With min 100 and step 50, 250 is 150 away and allowed, while 260 leaves a remainder of
        // 10 and is refused.
        return step == 0 ? v == lo : (v - lo) % step == 0;
    }
    return true;
}

} // namespace qm::test
