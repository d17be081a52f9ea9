/*
 * Feeds arbitrary bytes to the MTP payload readers and checks what each read leaves behind: the
 * result, the offset, the decoded value and the memory reserved. The bytes become the payload of
 * one mtpbuffer_t, which is then read from a fixed list of offsets, some of them far past the end.
 * Values that were read go on to use_value, which copies, searches and writes them back. Last,
 * step chains readers from offset 0, steered by the input itself. The checking functions share one
 * Check, which keeps the first failure while later checks still run.
 */
#include "mtp/mtpfuzz_readers.h"

#include "qm/core/array.h"
#include "qm/core/buffer.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/core/time.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpvalue.h"

#include <cstring>
#include <string>

namespace qm::test {

namespace {

// Collects the first broken contract. The message is built only when a check fails.
struct Check {
    // Belongs to the caller and may be null, in which case only ok records the failure.
    std::string* failure;
    bool ok = true;

    bool fail(const std::string& what) {
        // Tests ok before clearing it, so a later failure does not overwrite the first message,
        // which is usually closest to the cause.
        if (ok && failure) *failure = what;
        ok = false;
        return false;
    }
};

// Has to be a macro: a function would have its message argument, with all its string
// concatenation, evaluated on each call, even when the condition holds.
#define FUZZ_CHECK(check, condition, message) ((condition) ? true : (check).fail(message))

// Whether the text is well-formed UTF-8 without control characters.
bool is_clean_utf8(const string_t& text) {
    const u8* p = reinterpret_cast<const u8*>(string_cstr(text));
    const u64 n = string_length(text);
    // The lead byte gives the sequence length and the top bits of the code point, and each
    // following byte adds six bits. For C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 gives 0xE9,
    // which is é.
    for (u64 i = 0; i < n;) {
        u32 cp = 0;
        u32 len = 0;
        if (p[i] < 0x80) {
            cp = p[i];
            len = 1;
        } else if ((p[i] & 0xE0) == 0xC0) {
            cp = p[i] & 0x1F;
            len = 2;
        } else if ((p[i] & 0xF0) == 0xE0) {
            cp = p[i] & 0x0F;
            len = 3;
        } else if ((p[i] & 0xF8) == 0xF0) {
            cp = p[i] & 0x07;
            len = 4;
        } else {
            return false;
        }
        // Must come before the continuation bytes are read, or a sequence cut off at the end of
        // the text would be read beyond its length.
        if (i + len > n) return false;
        for (u32 k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Smallest code point that needs each length, indexed by len. It rejects overlong forms:
        // C0 80 decodes to 0 with len 2, which is below 0x80. Surrogates and values above 0x10FFFF
        // are refused as well.
        const u32 min_cp[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        // Refuses the control characters below 0x20, then DEL and the range 0x80 to 0x9F.
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return false;
        i += len;
    }
    return true;
}

std::string at(const char* reader, u64 offset) {
    return std::string(reader) + " at offset " + std::to_string(offset);
}

// Checks one fixed-width reader in both directions: it must succeed exactly when sizeof(T) bytes
// remain at the offset. In a 5-byte payload a u32 at offset 1 fits, while at offset 3 only 2 bytes
// are left and the read must fail, leaving offset and value alone.
template <typename T, typename Reader>
void scalar(Check& check, const mtpbuffer_t& buf, u64 size, u64 offset, const char* name, Reader reader) {
    T value;
    // A known pattern in the value makes it visible when a failed read has written to it.
    std::memset(&value, 0xA5, sizeof(T));
    T before = value;
    u64 o = offset;
    if (reader(buf, o, value)) {
        // Compares against size - offset, after making sure that offset is not larger. The sum
        // offset + sizeof(T) would wrap around for offsets near the top of u64 and look small.
        FUZZ_CHECK(check, offset <= size && sizeof(T) <= size - offset,
                   at(name, offset) + ": read past the payload");
        FUZZ_CHECK(check, o == offset + sizeof(T), at(name, offset) + ": offset not advanced by the width");
    } else {
        FUZZ_CHECK(check, o == offset, at(name, offset) + ": failed read moved the offset");
        FUZZ_CHECK(check, std::memcmp(&value, &before, sizeof(T)) == 0,
                   at(name, offset) + ": failed read changed the value");
        FUZZ_CHECK(check, offset > size || sizeof(T) > size - offset,
                   at(name, offset) + ": read failed inside the payload");
    }
}

// Covers the reader that takes the count from the payload and the _n reader that is given it. T
// must be the element type of both, since the expected offsets are worked out from sizeof(T).
template <typename T, typename Reader, typename ReaderN>
void arrays(Check& check, const mtpbuffer_t& buf, u64 size, u64 offset, const char* name, Reader reader,
            ReaderN reader_n) {
    array_t<T> values{};
    array_init(values);
    u64 o = offset;
    const bool ok = reader(buf, o, values);
    // A start offset beyond the end is allowed as long as the reader leaves it where it was.
    FUZZ_CHECK(check, o <= size || o == offset, at(name, offset) + ": offset past the payload");
    // Twice the payload plus 64 bytes leaves room for an array that grows in steps. For a 20-byte
    // payload that is 104 bytes, so reserving for a huge count found in the data would fail here.
    FUZZ_CHECK(check, values.buffer.max_bytes <= 2 * size + 64,
               at(name, offset) + ": reserved more than the payload holds");
    // The 4 is the count in front of the elements: three u16 values move the offset by 4 + 6 = 10.
    if (ok)
        FUZZ_CHECK(check, o == offset + 4 + array_size(values) * sizeof(T),
                   at(name, offset) + ": offset and count differ");
    const u32 counts[] = {0, 1, 7, 0xFFFF, 0xFFFFFFFFu};
    // The same array serves every round without being emptied here, so _n has to replace the old
    // elements. Already the first round, with count 0, would fail if they stayed.
    for (u32 count : counts) {
        o = offset;
        const bool ok_n = reader_n(buf, o, values, count);
        FUZZ_CHECK(check, values.buffer.max_bytes <= 2 * size + 64,
                   at(name, offset) + ": _n reserved more than the payload");
        FUZZ_CHECK(check, array_size(values) <= count, at(name, offset) + ": more elements than asked for");
        // A short payload may leave the elements that did fit, but the result must then be false;
        // true means that exactly count elements arrived.
        FUZZ_CHECK(check, ok_n == (array_size(values) == count),
                   at(name, offset) + ": result and count differ");
        if (array_size(values) > 0)
            FUZZ_CHECK(check, o == offset + array_size(values) * sizeof(T), at(name, offset) + ": _n offset");
    }
    array_term(values);
}

void strings(Check& check, const mtpbuffer_t& buf, u64 size, u64 offset) {
    String text;
    u64 o = offset;
    if (mtpbuffer_read_string(buf, o, text)) {
        FUZZ_CHECK(check, o > offset && o <= size, at("string", offset) + ": offset outside the payload");
        FUZZ_CHECK(check, is_clean_utf8(text), at("string", offset) + ": text is not clean UTF-8");
    } else {
        // A failed string read may have consumed the one-byte length, but nothing after it.
        FUZZ_CHECK(check, o == offset || o == offset + 1,
                   at("string", offset) + ": failed read moved the offset too far");
    }

    stringarray_t list{};
    stringarray_init(list);
    o = offset;
    // The result is ignored because the limits below hold for success and failure alike.
    mtpbuffer_read_string_array(buf, o, list);
    FUZZ_CHECK(check, o <= size || o == offset, at("string array", offset) + ": offset past the payload");
    // Even an empty string takes one byte, its length, so there cannot be more strings than
    // payload bytes.
    FUZZ_CHECK(check, stringarray_size(list) <= size + 1,
               at("string array", offset) + ": more strings than bytes");
    for (u64 i = 0; i < stringarray_size(list); ++i)
        FUZZ_CHECK(check, is_clean_utf8(stringarray_get(list, i)),
                   at("string array", offset) + ": text is not clean UTF-8");
    o = offset;
    // Asks for the largest possible count, so the reader has to stop at the end of the data and
    // not at the count.
    mtpbuffer_read_string_array_n(buf, o, list, 0xFFFFFFFFu);
    FUZZ_CHECK(check, stringarray_size(list) <= size + 1,
               at("string array n", offset) + ": more strings than bytes");
    stringarray_term(list);

    datetime_t when{};
    o = offset;
    if (mtpbuffer_read_datetime(buf, o, when)) {
        FUZZ_CHECK(check, datetime_is_valid(when),
                   at("datetime", offset) + ": invalid date-time read as valid");
        FUZZ_CHECK(check, when.month >= 1 && when.month <= 12 && when.day >= 1 && when.day <= 31,
                   at("datetime", offset) + ": calendar fields out of range");
    }
}

// Besides driving values, this table is indexed by step with bits of the input, so adding or
// moving entries changes which type a given input leads to.
const u16 VALUE_TYPES[] = {
    MTPDATATYPE_UNDEFINED, MTPDATATYPE_INT8,   MTPDATATYPE_UINT8,   MTPDATATYPE_INT16,
    MTPDATATYPE_UINT16,    MTPDATATYPE_INT32,  MTPDATATYPE_UINT32,  MTPDATATYPE_INT64,
    MTPDATATYPE_UINT64,    MTPDATATYPE_INT128, MTPDATATYPE_UINT128, MTPDATATYPE_AINT8,
    MTPDATATYPE_AUINT8,    MTPDATATYPE_AINT16, MTPDATATYPE_AUINT16, MTPDATATYPE_AINT32,
    MTPDATATYPE_AUINT32,   MTPDATATYPE_AINT64, MTPDATATYPE_AUINT64, MTPDATATYPE_AINT128,
    MTPDATATYPE_AUINT128,  MTPDATATYPE_ASTR,   MTPDATATYPE_STR,     0x1234,
};

// Relies on the type codes running in sequence from INT8 to UINT64, with the 128-bit types after
// them. is_integer_array does the same for the array codes.
bool is_integer(u16 type) {
    return type >= MTPDATATYPE_INT8 && type <= MTPDATATYPE_UINT64;
}
bool is_integer_array(u16 type) {
    return type >= MTPDATATYPE_AINT8 && type <= MTPDATATYPE_AUINT64;
}

// Everything a caller may do with a value that was read.
void use_value(Check& check, const MtpValue& value, const std::string& where) {
    String text;
    mtpvalue_append_text(value, text);
    // A generous upper limit that only catches a size gone wrong, for example through wrapping
    // below zero.
    FUZZ_CHECK(check, mtpvalue_num_bytes(value) < (u64(1) << 40), where + ": absurd wire size");

    MtpValue copy;
    mtpvalue_copy(copy, value);
    FUZZ_CHECK(check, copy.type == value.type, where + ": copy changed the type");
    // Equality is asked for only with these types; for others, such as the 128-bit ones, only the
    // type of the copy is checked.
    if (is_integer(value.type) || is_integer_array(value.type) || value.type == MTPDATATYPE_ASTR ||
        value.type == MTPDATATYPE_STR)
        FUZZ_CHECK(check, mtpvalue_eq(copy, value), where + ": copy differs from the value");
    mtpvalue_free(copy);

    if (is_integer(value.type)) {
        // The cast compares bit patterns, so a signed -1 matches an unsigned 0xFFFFFFFF.
        FUZZ_CHECK(check, mtpvalue_get_uint(value) == u32(mtpvalue_get_int(value)),
                   where + ": get_int and get_uint differ");
    } else if (value.type == MTPDATATYPE_STR) {
        datetime_t when{};
        mtpvalue_get_datetime(value, when);
    } else if (MtpDataType_is_array(value.type)) {
        const u64 n = mtpvalue_array_size(value);
        MtpValue element;
        // Looks at no more than 64 elements, since each one also starts a search through the
        // array.
        for (u64 i = 0; i < n && i < 64; ++i) {
            FUZZ_CHECK(check, mtpvalue_array_get(element, value, i), where + ": element not readable");
            // Starts at the largest value so that a search which reports success without storing
            // an index fails the check below.
            u64 found = ~u64(0);
            // The index may be smaller than i because of duplicates: in 7, 7 the second element is
            // found at 0.
            FUZZ_CHECK(check, mtpvalue_array_find(value, element, &found) && found <= i,
                       where + ": element not found");
            if (value.type != MTPDATATYPE_ASTR) {
                FUZZ_CHECK(check, mtpvalue_array_get_int(value, i) == s32(mtpvalue_array_get_int64(value, i)),
                           where + ": 32 and 64-bit element getters differ");
                FUZZ_CHECK(check, s32(mtpvalue_get_int(element)) == mtpvalue_array_get_int(value, i),
                           where + ": element and array getter differ");
            }
        }
        mtpvalue_free(element);
    }

    // What a driver writes back must read back the same.
    const bool writable = is_integer(value.type) || (value.type == MTPDATATYPE_STR &&
                                                     string_length(value.text) <= MTP_STRING_MAX_UNITS);
    // Longer texts are left out because the writer cuts them and they would not read back equal.
    // The limit is in UTF-16 units but string_length is compared in bytes; UTF-8 never has fewer
    // bytes than UTF-16 has units, so a text that passes always fits.
    if (writable) {
        mtpbuffer_t out;
        mtpbuffer_init(out);
        mtpbuffer_reset(out);
        FUZZ_CHECK(check, mtpbuffer_write_value(out, value), where + ": value not writable");
        FUZZ_CHECK(check, mtpbuffer_payload_size(out) == mtpvalue_num_bytes(value),
                   where + ": wire size differs from bytes written");
        MtpValue back;
        // The reader goes by the type already set in the value, so the type has to be in place
        // before the read.
        mtpvalue_set_type(back, value.type);
        u64 o = 0;
        FUZZ_CHECK(check, mtpbuffer_read_value(out, o, back) && mtpvalue_eq(back, value),
                   where + ": value does not read back");
        mtpvalue_free(back);
        mtpbuffer_free(out);
    }
}

void values(Check& check, const mtpbuffer_t& buf, u64 size, u64 offset) {
    for (u16 type : VALUE_TYPES) {
        const std::string where =
            "value of type " + std::to_string(type) + " at offset " + std::to_string(offset);
        MtpValue value;
        mtpvalue_set_type(value, type);
        u64 o = offset;
        if (mtpbuffer_read_value(buf, o, value)) {
            // A successful read must consume at least one byte, otherwise a parser looping over
            // values could stay in one place.
            FUZZ_CHECK(check, o > offset && o <= size, where + ": offset outside the payload");
            if (is_integer(type) || is_integer_array(type))
                FUZZ_CHECK(check, o - offset == mtpvalue_num_bytes(value),
                           where + ": offset and wire size differ");
            use_value(check, value, where);
        } else {
            FUZZ_CHECK(check, o == offset, where + ": failed read moved the offset");
        }
        // Reuses the value whether or not the read above worked, so the _n reader also has to cope
        // with elements left from before.
        if (MtpDataType_is_array(type)) {
            const u32 counts[] = {0, 3, 0xFFFFFFFFu};
            for (u32 count : counts) {
                o = offset;
                if (mtpbuffer_read_array_value_n(buf, o, value, count)) {
                    FUZZ_CHECK(check, mtpvalue_array_size(value) == count, where + ": _n count differs");
                    use_value(check, value, where + " (n)");
                } else {
                    // A value read is all or nothing as far as the offset goes, unlike the plain
                    // array _n readers, which may move past the elements that fit before they
                    // fail.
                    FUZZ_CHECK(check, o == offset, where + ": failed _n read moved the offset");
                }
            }
        }
        mtpvalue_free(value);
    }
}

// One reader chosen by `op`, as a data-set parser would chain them; false when it failed.
bool step(const mtpbuffer_t& buf, u64& offset, u8 op) {
    // The low three bits select the reader; the upper five matter only in the default case, where
    // they select the value type.
    switch (op % 8) {
    case 0: {
        u16 v;
        return mtpbuffer_read_u16(buf, offset, v);
    }
    case 1: {
        u32 v;
        return mtpbuffer_read_u32(buf, offset, v);
    }
    case 2: {
        String text;
        return mtpbuffer_read_string(buf, offset, text);
    }
    case 3: {
        array_t<u16> v{};
        const bool ok = mtpbuffer_read_u16_array(buf, offset, v);
        array_term(v);
        return ok;
    }
    case 4: {
        array_t<u32> v{};
        const bool ok = mtpbuffer_read_u32_array(buf, offset, v);
        array_term(v);
        return ok;
    }
    case 5: {
        u8 v;
        return mtpbuffer_read_u8(buf, offset, v);
    }
    case 6: {
        datetime_t when{};
        u64 before = offset;
        mtpbuffer_read_datetime(buf, offset, when);
        // Success is judged by the offset and not by the reader's result: a string that was
        // consumed but holds no valid date still lets the chain go on.
        return offset != before;
    }
    default: {
        MtpValue value;
        // For op 15, 15 % 8 is 7 and leads here, and 15 >> 3 is 1, which selects MTPDATATYPE_INT8.
        // The modulo keeps larger indexes inside the table.
        mtpvalue_set_type(value, VALUE_TYPES[(op >> 3) % (sizeof(VALUE_TYPES) / sizeof(VALUE_TYPES[0]))]);
        const bool ok = mtpbuffer_read_value(buf, offset, value);
        mtpvalue_free(value);
        return ok;
    }
    }
}

} // namespace

// Returns true when all checks held. Otherwise failure, if not null, receives the first broken
// one. The input in data must stay valid for the whole call, as the chain at the end reads it
// again.
bool mtp_fuzz_readers(const u8* data, std::size_t size, std::string* failure) {
    Check check{failure};
    mtpbuffer_t buf;
    mtpbuffer_init(buf);
    mtpbuffer_reset(buf);
    buffer_t bytes{};
    buffer_init_reference(bytes, data, size);
    // All later limits compare against size, so they would mean nothing if the payload did not
    // hold exactly these bytes.
    if (!FUZZ_CHECK(check, mtpbuffer_write_buffer(buf, bytes) && mtpbuffer_payload_size(buf) == size,
                    "payload not stored")) {
        mtpbuffer_free(buf);
        return false;
    }

    const u64 n = size;
    // Covers the start, the middle, the last byte, the end and one past it. The two offsets at the
    // top of u64 catch sums that wrap: the largest value plus 4 is 3. For an empty input n - 1
    // would wrap too, so 0 is used.
    const u64 offsets[] = {0, 1, 2, 3, 4, 5, n / 2, n ? n - 1 : 0, n, n + 1, ~u64(0), ~u64(0) - 1};
    for (u64 offset : offsets) {
        scalar<s8>(check, buf, n, offset, "i8", mtpbuffer_read_i8);
        scalar<u8>(check, buf, n, offset, "u8", mtpbuffer_read_u8);
        scalar<s16>(check, buf, n, offset, "i16", mtpbuffer_read_i16);
        scalar<u16>(check, buf, n, offset, "u16", mtpbuffer_read_u16);
        scalar<s32>(check, buf, n, offset, "i32", mtpbuffer_read_i32);
        scalar<u32>(check, buf, n, offset, "u32", mtpbuffer_read_u32);
        scalar<s64>(check, buf, n, offset, "i64", mtpbuffer_read_i64);
        scalar<u64>(check, buf, n, offset, "u64", mtpbuffer_read_u64);
        u8 id[16];
        u64 o = offset;
        if (mtpbuffer_read_u128(buf, o, id))
            FUZZ_CHECK(check, o == offset + 16 && o <= n, at("u128", offset));
        arrays<s8>(check, buf, n, offset, "i8 array", mtpbuffer_read_i8_array, mtpbuffer_read_i8_array_n);
        arrays<u8>(check, buf, n, offset, "u8 array", mtpbuffer_read_u8_array, mtpbuffer_read_u8_array_n);
        arrays<s16>(check, buf, n, offset, "i16 array", mtpbuffer_read_i16_array, mtpbuffer_read_i16_array_n);
        arrays<u16>(check, buf, n, offset, "u16 array", mtpbuffer_read_u16_array, mtpbuffer_read_u16_array_n);
        arrays<s32>(check, buf, n, offset, "i32 array", mtpbuffer_read_i32_array, mtpbuffer_read_i32_array_n);
        arrays<u32>(check, buf, n, offset, "u32 array", mtpbuffer_read_u32_array, mtpbuffer_read_u32_array_n);
        arrays<s64>(check, buf, n, offset, "i64 array", mtpbuffer_read_i64_array, mtpbuffer_read_i64_array_n);
        arrays<u64>(check, buf, n, offset, "u64 array", mtpbuffer_read_u64_array, mtpbuffer_read_u64_array_n);
        strings(check, buf, n, offset);
        values(check, buf, n, offset);
    }

    // A chain of readers steered by the bytes themselves, as a data-set parser walks a payload.
    u64 offset = 0;
    // At most 64 steps are taken, and n > 0 keeps the modulo from dividing by zero. The stride of
    // 7 spreads the choices over the input: with 10 bytes the first indexes are 0, 7, 4 and 1.
    for (u64 i = 0; i < 64 && n > 0; ++i) {
        const u64 before = offset;
        if (!step(buf, offset, data[(i * 7) % n])) break;
        // The comparison with before catches an offset that moved backwards, which the upper limit
        // alone would let through.
        FUZZ_CHECK(check, offset >= before && offset <= n, "chained read left the payload");
    }

    mtpbuffer_free(buf);
    return check.ok;
}

} // namespace qm::test
