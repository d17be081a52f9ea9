/*
 * Converts text between UTF-8 and the UTF-16 code units of PTP strings, and reads PTP date-times.
 * Both directions go through single code points: a decoder yields one, and the encoder for the
 * other side writes it. Malformed input never stops a conversion; it becomes U+FFFD and decoding
 * goes on behind it. The wire size comes from the same conversion run without an output, so it
 * agrees with what the conversion would produce. Nothing here keeps state between calls.
 */
#include "mtp/mtpstring.h"

#include "qm/core/time.h"
#include "qm/mtp/mtpbuffer.h"

#include <cstdio>

namespace qm {

namespace {

constexpr u32 REPLACEMENT_CHARACTER = 0xFFFD;

bool is_continuation(u8 byte) {
    // Continuation bytes have the form 10xxxxxx, 0x80 to 0xBF.
    return (byte & 0xC0) == 0x80;
}

// Decodes one code point at text[i] (i < length) and returns its length in bytes; a malformed
// sequence gives U+FFFD and a length of 1, so decoding resumes at the next byte.
u64 decode_utf8(const u8* text, u64 length, u64 i, u32& codepoint) {
    const u8 b0 = text[i];
    const u64 left = length - i;
    if (b0 < 0x80) {
        codepoint = b0;
        return 1;
    }
    // Starts at 0xC2 because 0xC0 and 0xC1 could only encode values below 0x80, which must take
    // one byte. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && is_continuation(text[i + 1])) {
        codepoint = (u32(b0 & 0x1F) << 6) | (text[i + 1] & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3 && is_continuation(text[i + 1]) &&
        is_continuation(text[i + 2])) {
        const u32 cp = (u32(b0 & 0x0F) << 12) | (u32(text[i + 1] & 0x3F) << 6) | (text[i + 2] & 0x3F);
        // Refuses overlong forms, such as E0 80 80 for zero, and the surrogate range, which is not
        // valid in UTF-8.
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
            codepoint = cp;
            return 3;
        }
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && left >= 4 && is_continuation(text[i + 1]) &&
        is_continuation(text[i + 2]) && is_continuation(text[i + 3])) {
        const u32 cp = (u32(b0 & 0x07) << 18) | (u32(text[i + 1] & 0x3F) << 12) |
                       (u32(text[i + 2] & 0x3F) << 6) | (text[i + 3] & 0x3F);
        // The lower bound refuses overlong forms; the upper one is the last Unicode code point,
        // which a lead byte of 0xF4 could exceed.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            codepoint = cp;
            return 4;
        }
    }
    codepoint = REPLACEMENT_CHARACTER;
    return 1;
}

// Writes 1 to 4 bytes without a terminator; out must have room for them. U+20AC becomes E2 82 AC.
// Surrogates are not checked here, so the caller replaces them first.
u64 encode_utf8(u32 cp, char* out) {
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (cp >> 18));
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

// C0 controls (the zero included), DEL and the C1 controls.
bool is_control(u32 cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
}

bool is_high_surrogate(u32 unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(u32 unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

bool is_leap_year(s32 year) {
    // 2000 is a leap year, 1900 is not.
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

s32 days_in_month(s32 year, s32 month) {
    // The month must be 1 to 12, as it indexes the table unchecked.
    static const s32 days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

} // namespace

u32 mtp_utf8_to_utf16(const char* text, u64 length, u16* out, u32 max_units, bool* complete) {
    const u8* bytes = reinterpret_cast<const u8*>(text);
    u32 units = 0;
    u64 i = 0;
    while (i < length) {
        u32 cp = 0;
        const u64 used = decode_utf8(bytes, length, i, cp);
        const u32 needed = cp >= 0x10000 ? 2 : 1;
        // Stops before a pair that would only half fit: with one unit left, a code point above
        // 0xFFFF is not written and the text counts as incomplete.
        if (units + needed > max_units) break;
        if (out) {
            if (needed == 2) {
                // Splits the 20 bits above 0x10000 into two halves: U+1F600 leaves 0xF600, which
                // gives 0xD83D and 0xDE00.
                const u32 v = cp - 0x10000;
                out[units] = u16(0xD800 | (v >> 10));
                out[units + 1] = u16(0xDC00 | (v & 0x3FF));
            } else {
                out[units] = u16(cp);
            }
        }
        units += needed;
        i += used;
    }
    if (complete) *complete = i >= length;
    return units;
}

u64 mtp_utf16_to_utf8(const u8* units, u32 count, char* out) {
    u64 length = 0;
    for (u32 i = 0; i < count; ++i) {
        // Put together from single bytes, so units needs no alignment and the host's byte order
        // does not matter.
        u32 cp = u32(units[2 * i]) | (u32(units[2 * i + 1]) << 8);
        if (is_high_surrogate(cp) && i + 1 < count) {
            const u32 next = u32(units[2 * i + 2]) | (u32(units[2 * i + 3]) << 8);
            if (is_low_surrogate(next)) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
                // Skips the low half, which has been used up with the high one.
                ++i;
            }
        }
        // A joined pair is above 0xFFFF and passes; what is caught here is a half without its
        // partner.
        if (is_high_surrogate(cp) || is_low_surrogate(cp)) cp = REPLACEMENT_CHARACTER;
        if (is_control(cp)) continue;
        length += encode_utf8(cp, out + length);
    }
    out[length] = 0;
    return length;
}

u64 mtp_string_num_bytes(const char* text, u64 length) {
    // The 3 covers the count byte and the two-byte terminating zero: "abc" takes 2 x 3 + 3 = 9
    // bytes. Text beyond MTP_STRING_MAX_UNITS is not counted.
    return 2 * u64(mtp_utf8_to_utf16(text, length, nullptr, MTP_STRING_MAX_UNITS, nullptr)) + 3;
}

bool mtp_parse_datetime(const char* text, datetime_t& value) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The widths split the run of digits into fields. %d also accepts a sign, which is why the
    // lower bounds are tested below.
    if (std::sscanf(text, "%4d%2d%2dT%2d%2d%2d", &year, &month, &day, &hour, &minute, &second) != 6)
        return false;
    // The month is tested before days_in_month() uses it as an index. 20240229 passes, 20230229
    // does not.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
    datetime_t parsed{};
    datetime_set(parsed, year, month, day, hour, minute, second, 0);
    if (!datetime_is_valid(parsed)) return false;
    value = parsed;
    return true;
}

} // namespace qm
