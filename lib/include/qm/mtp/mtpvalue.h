#pragma once
// PTP values: one MtpValue holds a value of any PTP data type, the type known only at run time (a
// property description names the data type of its values). The value owns its storage: integers
// in place, integer arrays packed at their element width in a buffer (tag "a[]", BUFFERFLAG_Grow),
// string lists in a stringarray_t, texts (UTF-8) in a string_t. A zero-initialised MtpValue is an
// undefined value (type 0) that owns nothing; mtpvalue_free releases what it owns. Copying the
// record itself shares its storage: use mtpvalue_copy. A value belongs to one thread at a time.
// The 128-bit types and their arrays are named but carry no value: reading or writing one fails,
// integer getters give 0 for them, they print as nothing and never compare equal.

#include "qm/core/base.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/core/time.h"

namespace qm {

struct mtpbuffer_t;

// PTP data type codes.
enum MtpDataType : u16 {
    MTPDATATYPE_UNDEFINED = 0,
    MTPDATATYPE_INT8 = 1,
    MTPDATATYPE_UINT8 = 2,
    MTPDATATYPE_INT16 = 3,
    MTPDATATYPE_UINT16 = 4,
    MTPDATATYPE_INT32 = 5,
    MTPDATATYPE_UINT32 = 6,
    MTPDATATYPE_INT64 = 7,
    MTPDATATYPE_UINT64 = 8,
    MTPDATATYPE_INT128 = 9,
    MTPDATATYPE_UINT128 = 10,
    MTPDATATYPE_AINT8 = 0x4001,
    MTPDATATYPE_AUINT8 = 0x4002,
    MTPDATATYPE_AINT16 = 0x4003,
    MTPDATATYPE_AUINT16 = 0x4004,
    MTPDATATYPE_AINT32 = 0x4005,
    MTPDATATYPE_AUINT32 = 0x4006,
    MTPDATATYPE_AINT64 = 0x4007,
    MTPDATATYPE_AUINT64 = 0x4008,
    MTPDATATYPE_AINT128 = 0x4009,
    MTPDATATYPE_AUINT128 = 0x400A,
    MTPDATATYPE_ASTR = 0x4FFF, // a list of texts; on the wire a u32 count and PTP strings
    MTPDATATYPE_STR = 0xFFFF,
};

// A scalar integer type of at most 64 bits (INT8 … UINT64).
constexpr bool MtpDataType_is_integer(u16 type) {
    return type >= MTPDATATYPE_INT8 && type <= MTPDATATYPE_UINT64;
}
// Bit 0x4000 set and not STR (ASTR counts as an array).
constexpr bool MtpDataType_is_array(u16 type) {
    return (type & 0x4000) != 0 && type != MTPDATATYPE_STR;
}
// The array type of a scalar type: 0 stays 0, STR gives ASTR, any other type t gives t | 0x4000.
constexpr u16 MtpDataType_to_array(u16 type) {
    return type == MTPDATATYPE_UNDEFINED ? u16(MTPDATATYPE_UNDEFINED)
           : type == MTPDATATYPE_STR     ? u16(MTPDATATYPE_ASTR)
                                         : u16(type | 0x4000);
}
// The element type of an array type: bit 0x4000 cleared, STR for ASTR. Scalars are returned as they
// are.
constexpr u16 MtpDataType_element(u16 type) {
    return type == MTPDATATYPE_ASTR     ? u16(MTPDATATYPE_STR)
           : MtpDataType_is_array(type) ? u16(type & ~0x4000u)
                                        : type;
}
// Width in bytes of an integer type or of the elements of an integer array type (1, 2, 4, 8); 16
// for the 128-bit types; 0 for undefined, STR, ASTR and unknown codes.
constexpr u32 MtpDataType_width(u16 type) {
    switch (MtpDataType_element(type)) {
    case MTPDATATYPE_INT8:
    case MTPDATATYPE_UINT8:
        return 1;
    case MTPDATATYPE_INT16:
    case MTPDATATYPE_UINT16:
        return 2;
    case MTPDATATYPE_INT32:
    case MTPDATATYPE_UINT32:
        return 4;
    case MTPDATATYPE_INT64:
    case MTPDATATYPE_UINT64:
        return 8;
    case MTPDATATYPE_INT128:
    case MTPDATATYPE_UINT128:
        return 16;
    default:
        return 0;
    }
}

// The packed elements of an integer array value.
struct mtpvaluearray_t {
    u64 count = 0;         // number of elements
    bool is_sorted = true; // elements in ascending order (kept by whoever fills the array)
    buffer_t buffer{};     // count x element width bytes
};

struct MtpValue {
    MtpValue() : type(MTPDATATYPE_UNDEFINED), bits(0) {}

    u16 type; // MtpDataType
    union {
        u64 bits; // the integer of types 1 to 8 in its low bytes, also read through the views below
        s8 int8;
        u8 uint8;
        s16 int16;
        u16 uint16;
        s32 int32;
        u32 uint32;
        s64 int64;
        u64 uint64;
        mtpvaluearray_t array; // 0x4001 to 0x4008
        stringarray_t strings; // ASTR
        string_t text;         // STR
    };
};

// ---- life cycle ----

// Undefined, owning nothing.
void mtpvalue_init(MtpValue& obj);
// Releases array, list or text storage; the type stays, with empty contents.
void mtpvalue_free(MtpValue& obj);
// Nothing when the value already has the type; otherwise frees the old storage, sets the type and
// zero-initialises (integers 0, arrays empty and sorted, ASTR an empty list, STR an empty text).
void mtpvalue_set_type(MtpValue& obj, u16 type);
// Zero or empty contents, type kept.
void mtpvalue_clear(MtpValue& obj);
// dst takes src's type and a deep copy of its contents (texts are shared copy-on-write). When the
// room for the elements cannot be had, dst is left empty of that type, "ARRAY OPERATION FAILED" is
// logged and the result is false.
bool mtpvalue_copy(MtpValue& dst, const MtpValue& src);

// ---- queries ----

// Size on the wire: 1, 2, 4, 8 for integers; arrays 4 + count x width; STR 2 x UTF-16 code units + 3
// (exactly what mtpbuffer_write_string writes); ASTR 4 + the sum of its texts' sizes; 0 for
// undefined and 128-bit types.
u64 mtpvalue_num_bytes(const MtpValue& obj);
// Element count of an array value (texts for ASTR); a scalar is reported and counts 1.
u64 mtpvalue_array_size(const MtpValue& obj);
// dst := the element at index, typed with the element type (ASTR gives STR). An index past the count
// (callers check mtpvalue_array_size first) or a scalar is reported; dst is then the element type's
// zero and the result false.
bool mtpvalue_array_get(MtpValue& dst, const MtpValue& obj, u64 index);
// A scalar integer as 32 bits: INT8 and INT16 sign-extended, UINT8 and UINT16 zero-extended, 64-bit
// types cut to their low 32 bits; 0 for undefined and 128-bit types. An array or STR is reported
// and gives 0. Both return the same bits.
s32 mtpvalue_get_int(const MtpValue& obj);
u32 mtpvalue_get_uint(const MtpValue& obj);
// An element of an integer array as 32 bits (widened and cut as above) or as 64 bits (signed types
// sign-extended). ASTR, a scalar or an index past the count is reported and gives 0.
s32 mtpvalue_array_get_int(const MtpValue& obj, u64 index);
s64 mtpvalue_array_get_int64(const MtpValue& obj, u64 index);
// A STR value holding "YYYYMMDDThhmmss" (anything after the seconds ignored) as a local date-time
// with microsecond 0. False, with value unchanged, for other types, fewer than six numbers, or a
// text that names no real calendar date and time of day.
bool mtpvalue_get_datetime(const MtpValue& obj, datetime_t& value);
// Linear search of an array value for a scalar: false unless the array's type is the array type of
// the scalar's type; elements compared at their width (texts by equality). True with the first
// matching index (index may be null).
bool mtpvalue_array_find(const MtpValue& obj, const MtpValue& value, u64* index);
bool mtpvalue_array_contains(const MtpValue& obj, const MtpValue& value);
// Equal types and equal contents: integers at their width, arrays element for element (two empty
// arrays of one type are equal), lists text for text, texts byte for byte. Undefined and 128-bit
// values are never equal, not even to themselves.
bool mtpvalue_eq(const MtpValue& a, const MtpValue& b);
inline bool mtpvalue_ne(const MtpValue& a, const MtpValue& b) {
    return !mtpvalue_eq(a, b);
}
// Appends the text form: "%d" / "%u" / "%lld" / "%llu" by type; arrays each element followed by
// ", "; ASTR each text followed by ", "; STR the text; nothing for undefined and 128-bit values.
bool mtpvalue_append_text(const MtpValue& obj, string_t& text);

// ---- transfer buffers ----

// Reads a value of the value's current type (set it first with mtpvalue_set_type): integers at their
// width, arrays and ASTR with a u32 count, STR as a PTP string. False for undefined and 128-bit types
// and for a short payload; on failure the value and the offset are left unchanged.
bool mtpbuffer_read_value(const mtpbuffer_t& obj, u64& offset, MtpValue& value);
// Reads `count` elements of the value's element type (texts for ASTR) into the array value. A value
// that is not of an array type is reported. On failure the value and the offset are unchanged.
bool mtpbuffer_read_array_value_n(const mtpbuffer_t& obj, u64& offset, MtpValue& value, u32 count);
// Writes integers 1 to 8 at their width and STR as a PTP string; false for every other type (arrays
// are also reported).
bool mtpbuffer_write_value(mtpbuffer_t& obj, const MtpValue& value);

// ---- camera clock ----

// A wall clock read by mtp_clock_next_second: microseconds since 1970.
struct mtpclock_t {
    s64 (*now_us)(void* context) = nullptr;
    void* context = nullptr;
};

// The moment to write into a camera's clock: waits (busy, reading the clock) until 0.960 s into the
// current second of the local clock (or, when already past 0.980 s, into the next one), then returns
// the start of the following second plus the offset. The wait ends 20 to 40 ms before the second it
// returns begins. The first form reads the system clock.
void mtp_clock_next_second(datetime_t& out, s64 offset, TimeUnit unit);
void mtp_clock_next_second(datetime_t& out, s64 offset, TimeUnit unit, const mtpclock_t& clock);

} // namespace qm
