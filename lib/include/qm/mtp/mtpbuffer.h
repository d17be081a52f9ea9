#pragma once
// The PTP transfer buffer: every container the program sends to a camera is built in an mtpbuffer_t,
// and everything a camera sends (data sets, responses, events, object data) is received into one.
//  - Container mode (after mtpbuffer_reset): the buffer holds one container, a 12-byte mtpheader_t
//    followed by the payload; every append also grows the header's num_bytes, so that after each
//    completed append offset == header num_bytes == buffer size.
//  - Raw receive mode (after mtpbuffer_begin_receive): appends store received bytes from byte 0 on;
//    the container's own header is expected to arrive first.
// Appends reserve room in whole multiples of packet_size (512 after init; 0 is byte-exact). At most
// one append is open at a time (ptr is set only between lock_append and unlock_append), and no other
// operation may run while it is open. A buffer belongs to one thread at a time and has no lock.
//
// The readers parse the payload (the bytes after the 12-byte header) at a caller's offset counted
// from the first payload byte. Everything they read comes from a camera and is treated as outside
// input: every read is bounds-checked, element counts are checked against the bytes present before
// any room is reserved, and a failed read never touches memory outside the payload. All multi-byte
// integers are little-endian.
//
// A PTP string is a count byte n (UTF-16 code units including the terminating zero unit) followed by
// n little-endian UTF-16 code units. Texts of the program are UTF-8: the writer converts them to
// UTF-16 (at most 254 code units, never splitting a character) and the reader converts back.

#include "qm/core/base.h"

#include <bit>

namespace qm {

struct datetime_t;
struct stringarray_t;
struct MtpValue;

static_assert(std::endian::native == std::endian::little, "the PTP header is read in place");

// PTP container types.
enum MtpContainerType : u16 {
    MTPCONTAINER_Command = 1,
    MTPCONTAINER_Data = 2,
    MTPCONTAINER_Response = 3,
    MTPCONTAINER_Event = 4,
};

// The 12-byte container header, little-endian, as it stands on the wire.
struct mtpheader_t {
    u32 num_bytes = 0;      // the whole container including this header
    u16 type = 0;           // MtpContainerType
    u16 code = 0;           // operation, response or event code
    u32 transaction_id = 0; // events from the USB interrupt endpoint carry 0xFFFFFFFF
};
static_assert(sizeof(mtpheader_t) == 12, "the PTP container header is 12 bytes");

// Most code units a written PTP string holds, the terminating zero unit not counted.
constexpr u32 MTP_STRING_MAX_UNITS = 254;

struct mtpbuffer_t {
    buffer_t buffer{};        // header and payload, or raw received bytes; tag "mtp", BUFFERFLAG_Grow
    u8* ptr = nullptr;        // start of the open append; null when no append is open
    bool is_container = true; // false in raw receive mode
    u64 offset = 0;           // where the next append goes, from byte 0 of the buffer
    u64 packet_size = 512;    // appends reserve whole multiples of this; 0 is byte-exact
};

// ---- life cycle ----

// Empty buffer (tag "mtp", BUFFERFLAG_Grow), no append open, container mode, offset 0, packet size
// 512. It holds no header yet: reset it before appending.
void mtpbuffer_init(mtpbuffer_t& obj);
// Releases the bytes and leaves the buffer as mtpbuffer_init does. Asserts that no append is open.
void mtpbuffer_free(mtpbuffer_t& obj);

// ---- containers ----

// The buffer becomes one 12-byte header (num_bytes 12, type, code and transaction id 0), container
// mode, offset 12. When the 12 bytes cannot be had: container mode, offset 0, buffer empty, false.
bool mtpbuffer_reset(mtpbuffer_t& obj);
// Writes type, code and transaction id into the header in place; num_bytes and the payload stay.
// Also pads the allocation to the next multiple of packet_size at or above the size (num_bytes in
// container mode; the size stays). Called after the payload has been written. False (reported)
// without a header, or when the header cannot be written.
bool mtpbuffer_set_header(mtpbuffer_t& obj, u16 type, u16 code, u32 transaction_id);
// Raw receive mode: packet_size := the transport's packet size, offset 0; the next append overwrites
// from byte 0.
void mtpbuffer_begin_receive(mtpbuffer_t& obj, u64 packet_size);

// Opens an append of up to n bytes: n is raised to the next multiple of packet_size, room for
// offset + that many bytes is made (the room is zero-filled) and *out is the write pointer at
// offset. False with *out null when the room cannot be had (the buffer keeps its content), when
// another append is open, or in container mode without a header.
bool mtpbuffer_lock_append(mtpbuffer_t& obj, u64 n, u8** out);
// As mtpbuffer_lock_append for a receive, which writes the bytes it commits: the room is not
// zero-filled, and when the buffer grows only the kept bytes are copied. Bytes locked but not
// committed never become content.
bool mtpbuffer_lock_receive(mtpbuffer_t& obj, u64 n, u8** out);
// Closes the append (of either lock), committing the first `count` bytes written (fewer than were locked is fine;
// more is reported and cut to the locked room): offset += count, in container mode the header's
// num_bytes too; the buffer's size becomes offset.
void mtpbuffer_unlock_append(mtpbuffer_t& obj, u64 count);

// ---- queries ----
// Each reports a non-empty buffer shorter than a header and then answers as for an empty buffer.

// The header, null for an empty buffer.
const mtpheader_t* mtpbuffer_header(const mtpbuffer_t& obj);
// The payload (byte 12 on), null for an empty buffer.
const u8* mtpbuffer_ptr(const mtpbuffer_t& obj);
// Size - 12, 0 for an empty buffer.
u64 mtpbuffer_payload_size(const mtpbuffer_t& obj);

// ---- writers ----
// Each appends at the end as one append: all of it or, when no room can be had, nothing (false).

bool mtpbuffer_write_i8(mtpbuffer_t& obj, s8 value);
bool mtpbuffer_write_u8(mtpbuffer_t& obj, u8 value);
bool mtpbuffer_write_i16(mtpbuffer_t& obj, s16 value);
bool mtpbuffer_write_u16(mtpbuffer_t& obj, u16 value);
bool mtpbuffer_write_i32(mtpbuffer_t& obj, s32 value);
bool mtpbuffer_write_u32(mtpbuffer_t& obj, u32 value);
bool mtpbuffer_write_i64(mtpbuffer_t& obj, s64 value);
bool mtpbuffer_write_u64(mtpbuffer_t& obj, u64 value);
// A u32 count, then the elements.
bool mtpbuffer_write_u16_array(mtpbuffer_t& obj, const array_t<u16>& values);
bool mtpbuffer_write_u32_array(mtpbuffer_t& obj, const array_t<u32>& values);
// A UTF-8 text as a PTP string in UTF-16. A text of more than 254 code units is reported and cut
// at the last whole character that fits; invalid UTF-8 bytes are sent as U+FFFD.
bool mtpbuffer_write_string(mtpbuffer_t& obj, const string_t& value);
// All bytes of the buffer, unchanged.
bool mtpbuffer_write_buffer(mtpbuffer_t& obj, const buffer_t& bytes);
// The local fields of the date-time as the PTP string "%4u%02u%02uT%02u%02u%02u" (year, month, day,
// hour, minute, second; the year space-padded below 1000).
bool mtpbuffer_write_datetime(mtpbuffer_t& obj, const datetime_t& value);
// mtpbuffer_write_value (an MtpValue) is declared in qm/mtp/mtpvalue.h.

// ---- readers ----
// Each reads at `offset` (counted from the first payload byte), returns true and advances the offset
// past what it read, or returns false. A read of width w succeeds only when offset + w <= payload
// size; a failed scalar read leaves the destination and the offset unchanged.

bool mtpbuffer_read_i8(const mtpbuffer_t& obj, u64& offset, s8& value);
bool mtpbuffer_read_u8(const mtpbuffer_t& obj, u64& offset, u8& value);
bool mtpbuffer_read_i16(const mtpbuffer_t& obj, u64& offset, s16& value);
bool mtpbuffer_read_u16(const mtpbuffer_t& obj, u64& offset, u16& value);
bool mtpbuffer_read_i32(const mtpbuffer_t& obj, u64& offset, s32& value);
bool mtpbuffer_read_u32(const mtpbuffer_t& obj, u64& offset, u32& value);
bool mtpbuffer_read_i64(const mtpbuffer_t& obj, u64& offset, s64& value);
bool mtpbuffer_read_u64(const mtpbuffer_t& obj, u64& offset, u64& value);
// 16 bytes, stored in wire order.
bool mtpbuffer_read_u128(const mtpbuffer_t& obj, u64& offset, u8 (&value)[16]);

// Arrays: a u32 count (or, for the _n forms, the caller's count), then that many elements. The array
// is cleared first; room is reserved only for elements that the rest of the payload can hold. True
// when every element was read (a count of 0 gives an empty array); after a failure the array holds
// the elements read so far and the offset stands past them.
bool mtpbuffer_read_i8_array(const mtpbuffer_t& obj, u64& offset, array_t<s8>& values);
bool mtpbuffer_read_u8_array(const mtpbuffer_t& obj, u64& offset, array_t<u8>& values);
bool mtpbuffer_read_i16_array(const mtpbuffer_t& obj, u64& offset, array_t<s16>& values);
bool mtpbuffer_read_u16_array(const mtpbuffer_t& obj, u64& offset, array_t<u16>& values);
bool mtpbuffer_read_i32_array(const mtpbuffer_t& obj, u64& offset, array_t<s32>& values);
bool mtpbuffer_read_u32_array(const mtpbuffer_t& obj, u64& offset, array_t<u32>& values);
bool mtpbuffer_read_i64_array(const mtpbuffer_t& obj, u64& offset, array_t<s64>& values);
bool mtpbuffer_read_u64_array(const mtpbuffer_t& obj, u64& offset, array_t<u64>& values);
bool mtpbuffer_read_i8_array_n(const mtpbuffer_t& obj, u64& offset, array_t<s8>& values, u32 count);
bool mtpbuffer_read_u8_array_n(const mtpbuffer_t& obj, u64& offset, array_t<u8>& values, u32 count);
bool mtpbuffer_read_i16_array_n(const mtpbuffer_t& obj, u64& offset, array_t<s16>& values, u32 count);
bool mtpbuffer_read_u16_array_n(const mtpbuffer_t& obj, u64& offset, array_t<u16>& values, u32 count);
bool mtpbuffer_read_i32_array_n(const mtpbuffer_t& obj, u64& offset, array_t<s32>& values, u32 count);
bool mtpbuffer_read_u32_array_n(const mtpbuffer_t& obj, u64& offset, array_t<u32>& values, u32 count);
bool mtpbuffer_read_i64_array_n(const mtpbuffer_t& obj, u64& offset, array_t<s64>& values, u32 count);
bool mtpbuffer_read_u64_array_n(const mtpbuffer_t& obj, u64& offset, array_t<u64>& values, u32 count);

// A PTP string into a UTF-8 text. Control characters (the terminating zero included) are dropped;
// a lone surrogate becomes U+FFFD. When the code units are missing the read fails with the offset
// just past the count byte and the text unchanged.
bool mtpbuffer_read_string(const mtpbuffer_t& obj, u64& offset, string_t& value);
// A u32 count (or the caller's count), then that many PTP strings appended to the list, which is
// cleared first. After a failure the list holds the strings read so far.
bool mtpbuffer_read_string_array(const mtpbuffer_t& obj, u64& offset, stringarray_t& values);
bool mtpbuffer_read_string_array_n(const mtpbuffer_t& obj, u64& offset, stringarray_t& values, u32 count);
// A PTP string holding a date-time "YYYYMMDDThhmmss" (anything after the seconds is ignored), set as
// local time with microsecond 0. False, with the date-time unchanged, when the string is missing, has
// fewer than six numbers, or names no real calendar date and time of day; the offset is past the
// string whenever the string itself was read.
bool mtpbuffer_read_datetime(const mtpbuffer_t& obj, u64& offset, datetime_t& value);

} // namespace qm
