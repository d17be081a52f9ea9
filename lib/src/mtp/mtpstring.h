#pragma once
// The text conversions behind PTP strings, shared by the transfer buffer and PTP values. PTP strings
// carry UTF-16 code units; the program's texts are UTF-8.

#include "qm/core/base.h"

namespace qm {

struct datetime_t;

// Most UTF-8 bytes one PTP string can decode to: 255 code units of at most 3 bytes, and the zero.
constexpr u64 MTP_STRING_MAX_UTF8 = 3 * 255 + 1;

// Converts `length` bytes of UTF-8 into at most max_units UTF-16 code units, never splitting a
// surrogate pair or a UTF-8 sequence; a malformed byte becomes U+FFFD. `out` may be null to count
// only. Returns the number of code units; *complete tells whether the whole text fitted.
u32 mtp_utf8_to_utf16(const char* text, u64 length, u16* out, u32 max_units, bool* complete);

// Decodes `count` little-endian UTF-16 code units into NUL-terminated UTF-8 in `out` (room for
// MTP_STRING_MAX_UTF8 bytes when count <= 255, else 3 x count + 1). Control characters (C0, DEL,
// C1, the zero unit included) are dropped; a lone surrogate becomes U+FFFD. Returns the byte length.
u64 mtp_utf16_to_utf8(const u8* units, u32 count, char* out);

// Wire size of a UTF-8 text written as a PTP string: 2 x code units written + 3.
u64 mtp_string_num_bytes(const char* text, u64 length);

// Parses "YYYYMMDDThhmmss" (anything after the seconds ignored) into a local date-time with
// microsecond 0. False, with value unchanged, for fewer than six numbers or a text that names no
// real calendar date and time of day.
bool mtp_parse_datetime(const char* text, datetime_t& value);

} // namespace qm
