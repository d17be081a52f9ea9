/*
 * Holds one PTP value of a type known only at run time and moves it between memory and transfer
 * buffers. The type code picks one of five storage kinds, and nearly every function branches on
 * that kind, so the type must be set before a value is read and changed only through the functions
 * that swap the storage. Integers sit in the low bytes of bits and arrays are packed in
 * little-endian order, so both can be copied to and from the wire as they are. The last part waits
 * for a fitting moment to set a camera's clock.
 */
#include "qm/mtp/mtpvalue.h"

#include "mtp/mtpstring.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/mtp/mtpbuffer.h"

#include <cstring>

namespace qm {

namespace {

// How a value keeps its content; None also covers types that cannot be held here.
enum class Storage { None, Integer, Array, Strings, Text };

Storage storage_of(u16 type) {
    // Relies on the type codes running without gaps from INT8 to UINT64, and likewise for the
    // arrays. The 128-bit types lie outside both ranges and get no storage.
    if (type >= MTPDATATYPE_INT8 && type <= MTPDATATYPE_UINT64) return Storage::Integer;
    if (type >= MTPDATATYPE_AINT8 && type <= MTPDATATYPE_AUINT64) return Storage::Array;
    if (type == MTPDATATYPE_ASTR) return Storage::Strings;
    if (type == MTPDATATYPE_STR) return Storage::Text;
    return Storage::None;
}

bool is_signed(u16 type) {
    // Looks at the element type, so an array answers like its elements.
    switch (MtpDataType_element(type)) {
    case MTPDATATYPE_INT8:
    case MTPDATATYPE_INT16:
    case MTPDATATYPE_INT32:
    case MTPDATATYPE_INT64:
        return true;
    default:
        return false;
    }
}

// An integer of the given (element) type stored little-endian at p, widened by the type's
// signedness.
s64 widen(u16 type, const u8* p) {
    // The byte 0xFF gives -1 as INT8 and 255 as UINT8. The copies through memcpy allow p to be
    // unaligned.
    switch (MtpDataType_element(type)) {
    case MTPDATATYPE_INT8:
        return s8(p[0]);
    case MTPDATATYPE_UINT8:
        return p[0];
    case MTPDATATYPE_INT16: {
        s16 v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case MTPDATATYPE_UINT16: {
        u16 v;
        std::memcpy(&v, p, 2);
        return v;
    }
    case MTPDATATYPE_INT32: {
        s32 v;
        std::memcpy(&v, p, 4);
        return v;
    }
    case MTPDATATYPE_UINT32: {
        u32 v;
        std::memcpy(&v, p, 4);
        return v;
    }
    // Both share the 64 bits as they are; a UINT64 above the signed maximum comes out negative,
    // and callers cast it back to u64.
    case MTPDATATYPE_INT64:
    case MTPDATATYPE_UINT64: {
        s64 v;
        std::memcpy(&v, p, 8);
        return v;
    }
    default:
        return 0;
    }
}

// The low bytes come first on a little-endian host, so the first width bytes are the integer
// itself.
const u8* scalar_bytes(const MtpValue& obj) {
    return reinterpret_cast<const u8*>(&obj.bits);
}

// The index is not checked here; callers keep it below array.count.
const u8* element_bytes(const MtpValue& obj, u64 index) {
    return buffer_ptr(obj.array.buffer) + index * MtpDataType_width(obj.type);
}

// Sets up empty storage for the present type without releasing the old, so release_storage() must
// have run first if there was any.
void init_storage(MtpValue& obj) {
    switch (storage_of(obj.type)) {
    case Storage::Array:
        obj.array = mtpvaluearray_t{};
        buffer_init(obj.array.buffer);
        buffer_set_tag(obj.array.buffer, make_tag("a[]"));
        buffer_set_flags(obj.array.buffer, 0, BUFFERFLAG_Grow);
        break;
    case Storage::Strings:
        obj.strings = stringarray_t{};
        stringarray_init(obj.strings);
        break;
    case Storage::Text:
        obj.text = string_t{};
        string_init(obj.text);
        break;
    case Storage::Integer:
    case Storage::None:
        obj.bits = 0;
        break;
    }
}

// Goes by the present type, so it must run before the type changes. The value is not usable again
// until init_storage() has run.
void release_storage(MtpValue& obj) {
    switch (storage_of(obj.type)) {
    case Storage::Array:
        buffer_term(obj.array.buffer);
        break;
    case Storage::Strings:
        stringarray_term(obj.strings);
        break;
    case Storage::Text:
        string_term(obj.text);
        break;
    case Storage::Integer:
    case Storage::None:
        break;
    }
}

void array_operation_failed() {
    const bool ok = false;
    QM_ASSERT(ok);
    log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "ARRAY OPERATION FAILED");
}

// Whether the packed elements are in ascending order of their type.
bool elements_sorted(u16 type, const u8* p, u64 count) {
    // Equal neighbours count as sorted, and lists of zero or one element are sorted without p
    // being touched.
    const u32 width = MtpDataType_width(type);
    const bool signed_type = is_signed(type);
    for (u64 i = 1; i < count; ++i) {
        const s64 a = widen(type, p + (i - 1) * width);
        const s64 b = widen(type, p + i * width);
        if (signed_type ? b < a : u64(b) < u64(a)) return false;
    }
    return true;
}

// Reads `count` elements into the array value as one step: on failure nothing changes.
bool read_elements(const mtpbuffer_t& buf, u64& offset, MtpValue& value, u32 count) {
    const u64 size = mtpbuffer_payload_size(buf);
    // Zero when the offset is at or past the end, so the subtraction cannot wrap.
    const u64 left = offset < size ? size - offset : 0;
    switch (storage_of(value.type)) {
    case Storage::Array: {
        const u32 width = MtpDataType_width(value.type);
        // Dividing what is left, instead of multiplying the count, refuses a count larger than the
        // buffer before any storage is asked for. With 5 bytes left and UINT16 elements, 2 pass
        // and 3 fail.
        if (u64(count) > left / width) return false;
        const u64 num_bytes = u64(count) * width;
        const u8* p = num_bytes ? mtpbuffer_ptr(buf) + offset : nullptr;
        if (!buffer_set(value.array.buffer, p, num_bytes)) {
            array_operation_failed();
            return false;
        }
        value.array.count = count;
        value.array.is_sorted = elements_sorted(value.type, p, count);
        offset += num_bytes;
        return true;
    }
    case Storage::Strings: {
        // Every PTP string takes at least its count byte.
        if (u64(count) > left) return false;
        // Read into a separate list, so a failure halfway leaves the old strings in place.
        stringarray_t list{};
        stringarray_init(list);
        u64 at = offset;
        if (!mtpbuffer_read_string_array_n(buf, at, list, count)) {
            stringarray_term(list);
            return false;
        }
        stringarray_term(value.strings);
        // Hands the new list's storage over to the value, so list must not be terminated after
        // this.
        value.strings = list;
        offset = at;
        return true;
    }
    default:
        return false;
    }
}

} // namespace

// ---- life cycle ----

void mtpvalue_init(MtpValue& obj) {
    // For a fresh object only, since nothing is released. The undefined type needs no storage
    // beyond bits.
    obj.type = MTPDATATYPE_UNDEFINED;
    obj.bits = 0;
}

// Releases the content but keeps the type, leaving an empty value that can be used or freed again.
void mtpvalue_free(MtpValue& obj) {
    release_storage(obj);
    init_storage(obj);
}

void mtpvalue_set_type(MtpValue& obj, u16 type) {
    // With the same type the content stays, so callers who want an empty value must clear it as
    // well.
    if (obj.type == type) return;
    release_storage(obj);
    // The order matters: release looks at the old type and init at the new one.
    obj.type = type;
    init_storage(obj);
}

// Empties the content but keeps the type and does not tear down the storage, unlike
// mtpvalue_free().
void mtpvalue_clear(MtpValue& obj) {
    switch (storage_of(obj.type)) {
    case Storage::Array:
        obj.array.count = 0;
        obj.array.is_sorted = true;
        buffer_clear(obj.array.buffer);
        break;
    case Storage::Strings:
        stringarray_clear(obj.strings);
        break;
    case Storage::Text:
        string_clear(obj.text);
        break;
    case Storage::Integer:
    case Storage::None:
        obj.bits = 0;
        break;
    }
}

bool mtpvalue_copy(MtpValue& dst, const MtpValue& src) {
    // Copying onto itself would otherwise hand the buffers and strings to their own copy
    // functions.
    if (&dst == &src) return true;
    // The target takes the source's type, whatever it held before.
    mtpvalue_set_type(dst, src.type);
    switch (storage_of(src.type)) {
    case Storage::Integer:
        dst.bits = src.bits;
        return true;
    case Storage::Array: {
        const u64 num_bytes = src.array.count * MtpDataType_width(src.type);
        if (!buffer_set(dst.array.buffer, buffer_ptr(src.array.buffer), num_bytes)) {
            // A failed array copy leaves an empty value of the new type, not a part of the source.
            mtpvalue_clear(dst);
            array_operation_failed();
            return false;
        }
        dst.array.count = src.array.count;
        dst.array.is_sorted = src.array.is_sorted;
        return true;
    }
    case Storage::Strings:
        if (!stringarray_copy(dst.strings, src.strings)) {
            mtpvalue_clear(dst);
            array_operation_failed();
            return false;
        }
        return true;
    case Storage::Text:
        return string_copy(dst.text, src.text);
    case Storage::None:
        return true;
    }
    return true;
}

// ---- queries ----

u64 mtpvalue_num_bytes(const MtpValue& obj) {
    switch (storage_of(obj.type)) {
    case Storage::Integer:
        return MtpDataType_width(obj.type);
    case Storage::Array:
        // A 32-bit count and then the packed elements: three UINT16 take 4 + 6 = 10 bytes.
        return 4 + obj.array.count * MtpDataType_width(obj.type);
    case Storage::Text:
        return mtp_string_num_bytes(string_cstr(obj.text), string_length(obj.text));
    case Storage::Strings: {
        // The 4 is the list's count; each string then adds its own size, so a list holding only
        // "ab" takes 4 + 7 = 11 bytes.
        u64 total = 4;
        const u64 count = stringarray_size(obj.strings);
        for (u64 i = 0; i < count; ++i) {
            const string_t& text = stringarray_get(obj.strings, i);
            total += mtp_string_num_bytes(string_cstr(text), string_length(text));
        }
        return total;
    }
    case Storage::None:
        return 0;
    }
    return 0;
}

u64 mtpvalue_array_size(const MtpValue& obj) {
    QM_ASSERT(MtpDataType_is_array(obj.type));
    switch (storage_of(obj.type)) {
    case Storage::Array:
        return obj.array.count;
    case Storage::Strings:
        return stringarray_size(obj.strings);
    default:
        // A single value counts as one element; an array type without storage has none.
        return MtpDataType_is_array(obj.type) ? 0 : 1;
    }
}

bool mtpvalue_array_get(MtpValue& dst, const MtpValue& obj, u64 index) {
    QM_ASSERT(&dst != &obj);
    if (&dst == &obj) return false;
    QM_ASSERT(MtpDataType_is_array(obj.type));
    // Set and cleared before the checks, so a failed call leaves dst empty instead of holding an
    // earlier element.
    mtpvalue_set_type(dst, MtpDataType_element(obj.type));
    mtpvalue_clear(dst);
    if (!MtpDataType_is_array(obj.type)) return false;
    const u64 size = mtpvalue_array_size(obj);
    QM_ASSERT(index < size);
    if (index >= size) return false;
    if (storage_of(obj.type) == Storage::Array) {
        // Copies only the element's width; the bytes above it are zero from the clear.
        std::memcpy(&dst.bits, element_bytes(obj, index), MtpDataType_width(obj.type));
        return true;
    }
    return string_copy(dst.text, stringarray_get(obj.strings, index));
}

s32 mtpvalue_get_int(const MtpValue& obj) {
    QM_ASSERT(MtpDataType_is_array(obj.type) == false);
    QM_ASSERT(obj.type != MTPDATATYPE_STR);
    if (storage_of(obj.type) != Storage::Integer) return 0;
    // Cuts 64-bit values to their low 32 bits. A UINT32 of 0xFFFFFFFF comes out as -1, and
    // mtpvalue_get_uint() turns it back into 4294967295.
    return s32(widen(obj.type, scalar_bytes(obj)));
}

u32 mtpvalue_get_uint(const MtpValue& obj) {
    // A negative INT8 or INT16 is sign-extended first, so -1 gives 0xFFFFFFFF and not 0xFF.
    return u32(mtpvalue_get_int(obj));
}

s64 mtpvalue_array_get_int64(const MtpValue& obj, u64 index) {
    QM_ASSERT(obj.type != MTPDATATYPE_ASTR);
    if (obj.type == MTPDATATYPE_ASTR) return 0;
    QM_ASSERT(MtpDataType_is_array(obj.type));
    if (storage_of(obj.type) != Storage::Array) return 0;
    QM_ASSERT(index < obj.array.count);
    if (index >= obj.array.count) return 0;
    // UINT64 elements keep their bits, so those above the signed maximum show up as negative.
    return widen(obj.type, element_bytes(obj, index));
}

s32 mtpvalue_array_get_int(const MtpValue& obj, u64 index) {
    return s32(mtpvalue_array_get_int64(obj, index));
}

bool mtpvalue_get_datetime(const MtpValue& obj, datetime_t& value) {
    if (obj.type != MTPDATATYPE_STR) return false;
    return mtp_parse_datetime(string_cstr(obj.text), value);
}

// Searches from the front and reports the first match, so duplicates give the lowest index. The
// value's type must be exactly the element type: a UINT8 5 is not found in a UINT16 array. On no
// match, *index is left alone.
bool mtpvalue_array_find(const MtpValue& obj, const MtpValue& value, u64* index) {
    if (!MtpDataType_is_array(obj.type) || obj.type != MtpDataType_to_array(value.type)) return false;
    switch (storage_of(obj.type)) {
    case Storage::Array: {
        const u32 width = MtpDataType_width(obj.type);
        for (u64 i = 0; i < obj.array.count; ++i) {
            if (std::memcmp(element_bytes(obj, i), scalar_bytes(value), width) == 0) {
                if (index) *index = i;
                return true;
            }
        }
        return false;
    }
    case Storage::Strings: {
        const u64 count = stringarray_size(obj.strings);
        for (u64 i = 0; i < count; ++i) {
            if (string_eq(stringarray_get(obj.strings, i), value.text)) {
                if (index) *index = i;
                return true;
            }
        }
        return false;
    }
    default:
        return false;
    }
}

bool mtpvalue_array_contains(const MtpValue& obj, const MtpValue& value) {
    return mtpvalue_array_find(obj, value, nullptr);
}

bool mtpvalue_eq(const MtpValue& a, const MtpValue& b) {
    // Types are compared before content, so 5 as UINT8 and 5 as UINT16 are different.
    if (a.type != b.type) return false;
    switch (storage_of(a.type)) {
    case Storage::Integer:
        return std::memcmp(scalar_bytes(a), scalar_bytes(b), MtpDataType_width(a.type)) == 0;
    case Storage::Array: {
        if (a.array.count != b.array.count) return false;
        const u64 num_bytes = a.array.count * MtpDataType_width(a.type);
        // Empty arrays are equal without a look at their buffers, whose pointers may be null.
        return num_bytes == 0 ||
               std::memcmp(buffer_ptr(a.array.buffer), buffer_ptr(b.array.buffer), num_bytes) == 0;
    }
    case Storage::Strings:
        return stringarray_eq(a.strings, b.strings);
    case Storage::Text:
        return string_eq(a.text, b.text);
    case Storage::None:
        // Values without storage are never equal, not even one to itself.
        return false;
    }
    return false;
}

// Appends behind what text already holds. Array elements are each followed by a comma and a space,
// the last one too: 1, 2 gives "1, 2, ". If an append fails, what was added before it remains.
bool mtpvalue_append_text(const MtpValue& obj, string_t& text) {
    const u16 element = MtpDataType_element(obj.type);
    auto append_integer = [&](const u8* p, const char* separator) {
        const s64 v = widen(element, p);
        switch (element) {
        case MTPDATATYPE_INT8:
        case MTPDATATYPE_INT16:
        case MTPDATATYPE_INT32:
            return string_append_format(text, "%d%s", int(v), separator);
        case MTPDATATYPE_UINT8:
        case MTPDATATYPE_UINT16:
        case MTPDATATYPE_UINT32:
            return string_append_format(text, "%u%s", unsigned(v), separator);
        case MTPDATATYPE_INT64:
            return string_append_format(text, "%lld%s", (long long)v, separator);
        default:
            return string_append_format(text, "%llu%s", (unsigned long long)u64(v), separator);
        }
    };
    switch (storage_of(obj.type)) {
    case Storage::Integer:
        return append_integer(scalar_bytes(obj), "");
    case Storage::Array:
        for (u64 i = 0; i < obj.array.count; ++i) {
            if (!append_integer(element_bytes(obj, i), ", ")) return false;
        }
        return true;
    case Storage::Strings: {
        const u64 count = stringarray_size(obj.strings);
        for (u64 i = 0; i < count; ++i) {
            if (!string_append_format(text, "%s, ", string_cstr(stringarray_get(obj.strings, i))))
                return false;
        }
        return true;
    }
    case Storage::Text:
        return string_append(text, obj.text);
    case Storage::None:
        return true;
    }
    return true;
}

// ---- transfer buffers ----

bool mtpbuffer_read_value(const mtpbuffer_t& obj, u64& offset, MtpValue& value) {
    // The value's type decides how many bytes are read and how, so it must be set beforehand. The
    // offset moves only on success.
    switch (storage_of(value.type)) {
    case Storage::Integer: {
        const u32 width = MtpDataType_width(value.type);
        const u64 size = mtpbuffer_payload_size(obj);
        // The first test keeps size - offset from wrapping when the offset is past the end.
        if (offset > size || width > size - offset) return false;
        // Narrow types fill only the low bytes, so the rest has to be zeroed.
        value.bits = 0;
        std::memcpy(&value.bits, mtpbuffer_ptr(obj) + offset, width);
        offset += width;
        return true;
    }
    case Storage::Array:
    case Storage::Strings: {
        // Works on a copy of the offset, because the count may be read well and the elements still
        // fail.
        u64 at = offset;
        u32 count = 0;
        if (!mtpbuffer_read_u32(obj, at, count) || !read_elements(obj, at, value, count)) return false;
        offset = at;
        return true;
    }
    case Storage::Text: {
        u64 at = offset;
        if (!mtpbuffer_read_string(obj, at, value.text)) return false;
        offset = at;
        return true;
    }
    case Storage::None:
        return false;
    }
    return false;
}

bool mtpbuffer_read_array_value_n(const mtpbuffer_t& obj, u64& offset, MtpValue& value, u32 count) {
    // For lists whose count was read by the caller, such as the 16-bit one of an enumeration.
    QM_ASSERT(MtpDataType_is_array(value.type));
    return read_elements(obj, offset, value, count);
}

bool mtpbuffer_write_value(mtpbuffer_t& obj, const MtpValue& value) {
    switch (storage_of(value.type)) {
    case Storage::Integer: {
        u8* p = nullptr;
        const u32 width = MtpDataType_width(value.type);
        // Reserves room at the end of the buffer; the bytes are filled in before the unlock
        // commits them.
        if (!mtpbuffer_lock_append(obj, width, &p)) return false;
        std::memcpy(p, scalar_bytes(value), width);
        mtpbuffer_unlock_append(obj, width);
        return true;
    }
    case Storage::Text:
        return mtpbuffer_write_string(obj, value.text);
    default:
        // Arrays cannot be written by this function; they trip the assert and return false, while
        // a type without storage just returns false.
        QM_ASSERT(MtpDataType_is_array(value.type) == false);
        return false;
    }
}

// ---- camera clock ----

namespace {

constexpr s64 US_PER_SECOND = 1000000;

// Fits the system time to the clock callback; the context is not used.
s64 system_clock_us(void*) {
    return time_now_us();
}

s64 floor_div(s64 a, s64 b) {
    // Plain division rounds toward zero, which is wrong before the epoch: -1 / 1000000 is 0, but
    // the second is -1. Rounding down keeps the part within the second at 0 to 999999.
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

} // namespace

void mtp_clock_next_second(datetime_t& out, s64 offset, TimeUnit unit) {
    mtp_clock_next_second(out, offset, unit, mtpclock_t{system_clock_us, nullptr});
}

void mtp_clock_next_second(datetime_t& out, s64 offset, TimeUnit unit, const mtpclock_t& clock) {
    // Waits until late in a second and gives out the start of the next one, so the time is just
    // about to become true when the caller sends it. At 12.30 s it waits until 12.96 and returns
    // 13; at 12.97 it returns 13 at once. It polls without sleeping, for up to about a second, so
    // the clock must advance.
    QM_ASSERT(clock.now_us != nullptr);
    const mtpclock_t source = clock.now_us ? clock : mtpclock_t{system_clock_us, nullptr};
    s64 now = source.now_us(source.context);
    s64 second = floor_div(now, US_PER_SECOND);
    // Less than 20 ms remain, so this second is given up: from 12.99 it waits for 13 to begin,
    // then on to 13.96, and returns 14.
    if (now - second * US_PER_SECOND > 980000) {
        const s64 late_second = second;
        while (second == late_second) {
            now = source.now_us(source.context);
            second = floor_div(now, US_PER_SECOND);
        }
    }
    const s64 waiting_second = second;
    // A change of second also ends the wait, so a poll that skips the last 40 ms still gets the
    // second after the one it landed in.
    while (second == waiting_second && now - second * US_PER_SECOND < 960000) {
        now = source.now_us(source.context);
        second = floor_div(now, US_PER_SECOND);
    }
    datetime_set_time(out, (second + 1) * US_PER_SECOND, TimeUnit::Microseconds);
    // The offset is added after the wait, so it shifts the result but not the moment of return.
    datetime_add(out, offset, unit);
}

} // namespace qm
