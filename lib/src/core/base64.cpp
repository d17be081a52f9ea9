// Base64 encoding and strict decoding (RFC 4648, standard alphabet, "=" padding).

#include "qm/core/base64.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

namespace qm {

namespace {

// Turns byte buffers into padded text and back, three bytes to four characters. The encoder
// indexes the alphabet with 6-bit slices, and the decoder looks characters up in an inverse table
// derived from that same alphabet at compile time, so the two directions cannot disagree. Both
// clear the destination first, return false for empty input, and write through a lock and unlock
// pair in which the unlock sets the final length.
constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each byte as a Base64 digit; INVALID for every byte outside the alphabet ("="
// included: padding is handled apart).
constexpr u8 INVALID = 0xFF;

struct decode_table_t {
    u8 value[256];
    constexpr decode_table_t() : value() {
        // Zero is a real digit value ('A'), so zeroed entries could not mark the bytes outside the
        // alphabet.
        for (u32 i = 0; i < 256; i++)
            value[i] = INVALID;
        for (u32 i = 0; i < 64; i++)
            value[u8(ALPHABET[i])] = u8(i);
    }
};
constexpr decode_table_t DECODE;

} // namespace

bool base64_encode(string_t& dst, const buffer_t& src) {
    string_clear(dst);
    const u64 count = src.num_bytes;
    const u8* bytes = src.ptr;
    if (count == 0 || !bytes) return false;
    // Rounds up without adding to count first, which could wrap: 4 bytes make 1 + 1 = 2 groups, 8
    // characters.
    const u64 groups = count / 3 + (count % 3 ? 1 : 0);
    if (groups > (~u64(0) - 1) / 4) return false;
    const u64 num_chars = groups * 4;
    char* out = nullptr;
    if (!string_lock(dst, num_chars, &out)) return false;

    u64 i = 0;
    u64 k = 0;
    for (; k + 3 <= count; k += 3) {
        const u32 v = (u32(bytes[k]) << 16) | (u32(bytes[k + 1]) << 8) | u32(bytes[k + 2]);
        out[i++] = ALPHABET[(v >> 18) & 63];
        out[i++] = ALPHABET[(v >> 12) & 63];
        out[i++] = ALPHABET[(v >> 6) & 63];
        out[i++] = ALPHABET[v & 63];
    }
    const u64 rest = count - k;
    if (rest) {
        // The missing low bytes count as zero: a single byte 0x4D gives v = 0x4D0000, digits 19
        // and 16, hence "TQ==".
        const u32 v = (u32(bytes[k]) << 16) | (rest == 2 ? u32(bytes[k + 1]) << 8 : 0u);
        out[i++] = ALPHABET[(v >> 18) & 63];
        out[i++] = ALPHABET[(v >> 12) & 63];
        out[i++] = rest == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        out[i++] = '=';
    }
    QM_ASSERT(i == num_chars);
    string_unlock(dst, i);
    return true;
}

bool base64_decode(buffer_t& dst, const string_t& src) {
    buffer_clear(dst);
    const u64 length = src.length;
    const u8* text = reinterpret_cast<const u8*>(src.cstr);
    if (length == 0 || !text) return false;
    if (length % 4 != 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_General,
                   "base64: refused text of %llu characters: not a multiple of 4",
                   (unsigned long long)length);
        return false;
    }

    // Padding: one or two "=" at the very end, nowhere else.
    u64 padding = 0;
    while (padding < length && text[length - 1 - padding] == '=')
        padding++;
    // A group needs two digits to carry one byte. The limit also lets the loop below read the
    // first two characters of a group without checking for padding.
    if (padding > 2) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_General,
                   "base64: refused text of %llu characters ending in %llu '='", (unsigned long long)length,
                   (unsigned long long)padding);
        return false;
    }
    const u64 digits = length - padding;
    // Runs before dst is locked, so refused text leaves dst cleared. An "=" ahead of the final
    // padding fails here too.
    for (u64 i = 0; i < digits; i++) {
        if (DECODE.value[text[i]] == INVALID) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_General,
                       "base64: refused text of %llu characters: byte 0x%02X at %llu is not Base64",
                       (unsigned long long)length, unsigned(text[i]), (unsigned long long)i);
            return false;
        }
    }

    const u64 num_bytes = length / 4 * 3;
    u8* out = nullptr;
    if (!buffer_lock(dst, num_bytes, &out)) return false;
    u64 o = 0;
    for (u64 i = 0; i < length; i += 4) {
        // Padding characters count as zero digits; their bytes are dropped below.
        const u32 a = DECODE.value[text[i]];
        const u32 b = DECODE.value[text[i + 1]];
        const u32 c = i + 2 < digits ? DECODE.value[text[i + 2]] : 0u;
        const u32 d = i + 3 < digits ? DECODE.value[text[i + 3]] : 0u;
        const u32 v = (a << 18) | (b << 12) | (c << 6) | d;
        out[o++] = u8(v >> 16);
        out[o++] = u8(v >> 8);
        out[o++] = u8(v);
    }
    // "TWE=" decodes to 4D 61 00 with padding 1, so a length of 2 remains.
    buffer_unlock(dst, num_bytes - padding);
    return true;
}

} // namespace qm
