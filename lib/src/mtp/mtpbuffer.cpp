/*
 * Builds and reads PTP containers in one growable buffer: a header followed by the payload. A
 * writer calls mtpbuffer_reset, appends values and fills in the header fields with
 * mtpbuffer_set_header; a receiver calls mtpbuffer_begin_receive and then locks room for incoming
 * bytes. Both append through a lock and unlock pair, where ptr marks an open lock and offset the
 * end of the data, counted from the start of the header. Readers leave the buffer alone and move
 * an offset owned by the caller, counted from the start of the payload.
 */
#include "qm/mtp/mtpbuffer.h"

#include "mtp/mtpstring.h"
#include "qm/core/array.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/core/time.h"

#include <cstdio>
#include <cstring>

namespace qm {

namespace {

// Payload offsets start after these bytes, while obj.offset includes them.
constexpr u64 HEADER_BYTES = sizeof(mtpheader_t);
// The container's length field has 32 bits, so this is the largest total it can express, header
// included.
constexpr u64 MAX_CONTAINER_BYTES = 0xFFFFFFFFu;

// A zero-initialised record gets the buffer's tag and growth before its first write.
void prepare_buffer(mtpbuffer_t& obj) {
    buffer_t& buf = obj.buffer;
    if (buf.tag == 0 && buf.flags == 0 && buf.storage == BUFFERSTORAGE_None) {
        buffer_set_tag(buf, make_tag("mtp"));
        buffer_set_flags(buf, 0, BUFFERFLAG_Grow);
    }
}

// The bytes [offset, offset + width) of the payload, or null when they are not all present.
const u8* payload_span(const mtpbuffer_t& obj, u64 offset, u64 width) {
    const u64 size = mtpbuffer_payload_size(obj);
    // Comparing with the bytes left avoids the sum offset + width, which could wrap. With 10
    // payload bytes, offset 8 and width 4, only 2 are left and the result is null.
    if (offset > size || width > size - offset) return nullptr;
    return mtpbuffer_ptr(obj) + offset;
}

// Payload bytes from offset to the end (0 when the offset lies beyond it).
u64 payload_left(const mtpbuffer_t& obj, u64 offset) {
    const u64 size = mtpbuffer_payload_size(obj);
    return offset < size ? size - offset : 0;
}

// The bytes are copied in host order, and memcpy allows a payload offset that is not aligned for
// T. On failure both offset and value stay as they were.
template <typename T> bool read_scalar(const mtpbuffer_t& obj, u64& offset, T& value) {
    const u8* p = payload_span(obj, offset, sizeof(T));
    if (!p) return false;
    std::memcpy(&value, p, sizeof(T));
    offset += sizeof(T);
    return true;
}

// Appends the value's bytes in host order, without padding between values. If the lock fails,
// nothing has been added.
template <typename T> bool write_scalar(mtpbuffer_t& obj, T value) {
    u8* p = nullptr;
    if (!mtpbuffer_lock_append(obj, sizeof(T), &p)) return false;
    std::memcpy(p, &value, sizeof(T));
    mtpbuffer_unlock_append(obj, sizeof(T));
    return true;
}

bool write_bytes(mtpbuffer_t& obj, const void* bytes, u64 count) {
    u8* p = nullptr;
    if (!mtpbuffer_lock_append(obj, count, &p)) return false;
    // A count of zero may come with a null source pointer, which must not reach memcpy.
    if (count) std::memcpy(p, bytes, count);
    mtpbuffer_unlock_append(obj, count);
    return true;
}

// Writes a 32-bit element count followed by the elements. One lock covers both, so a failure
// cannot leave a count without its data.
template <typename T> bool write_array(mtpbuffer_t& obj, const array_t<T>& values) {
    const u64 count = array_size(values);
    // Dividing the limit avoids overflow in the multiplication below. For 4-byte elements, up to
    // 1073741822 pass this test.
    if (count > (MAX_CONTAINER_BYTES - 4) / sizeof(T)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "PTP array of %llu elements does not fit a container",
                   (unsigned long long)count);
        return false;
    }
    const u64 num_bytes = 4 + count * sizeof(T);
    u8* p = nullptr;
    if (!mtpbuffer_lock_append(obj, num_bytes, &p)) return false;
    const u32 count32 = u32(count);
    std::memcpy(p, &count32, 4);
    if (count) std::memcpy(p + 4, array_ptr(values), count * sizeof(T));
    mtpbuffer_unlock_append(obj, num_bytes);
    return true;
}

// Reads up to `count` elements, as many as the payload holds; room is reserved only for those.
template <typename T> bool read_array_n(const mtpbuffer_t& obj, u64& offset, array_t<T>& values, u32 count) {
    array_clear(values);
    const u64 available = payload_left(obj, offset) / sizeof(T);
    // The count comes from the data and may be far too large, so it is cut to what is present.
    // Asked for 5 two-byte elements with 7 bytes left, this reads 3, moves the offset by 6 and
    // returns false.
    const u64 n = count < available ? count : available;
    if (n > 0) {
        T* out = nullptr;
        if (!array_lock(values, n, &out)) return false;
        std::memcpy(out, mtpbuffer_ptr(obj) + offset, n * sizeof(T));
        array_unlock(values, n);
        // Records whether the elements came in ascending order; equal neighbours count as sorted,
        // so 1, 2, 2 passes and 3, 1 does not. The scan stops at the first descent.
        bool sorted = true;
        for (u64 i = 1; i < n && sorted; ++i)
            sorted = !(out[i] < out[i - 1]);
        values.is_sorted = sorted;
        offset += n * sizeof(T);
    }
    return n == count;
}

// If the count itself is missing, offset and values are unchanged. After that the offset stands
// past the count, even when elements are missing.
template <typename T> bool read_array(const mtpbuffer_t& obj, u64& offset, array_t<T>& values) {
    u32 count = 0;
    if (!read_scalar(obj, offset, count)) return false;
    return read_array_n(obj, offset, values, count);
}

// Reads one PTP string into `out` (MTP_STRING_MAX_UTF8 bytes) and gives its UTF-8 length. On a
// missing count byte the offset is unchanged; on missing code units it stands past the count byte.
bool read_ptp_string(const mtpbuffer_t& obj, u64& offset, char* out, u64& length) {
    u64 at = offset;
    u8 count = 0;
    if (!read_scalar(obj, at, count)) return false;
    // The count is in 16-bit units, so the text takes twice as many bytes, at most 510.
    const u8* units = payload_span(obj, at, 2 * u64(count));
    if (!units) {
        offset = at;
        return false;
    }
    length = mtp_utf16_to_utf8(units, count, out);
    offset = at + 2 * u64(count);
    return true;
}

// Nothing is reserved for the announced count, so an excessive one just ends at the first missing
// string. The strings read before that stay in the list, and the offset is not rewound.
bool read_string_list(const mtpbuffer_t& obj, u64& offset, stringarray_t& values, u32 count) {
    stringarray_clear(values);
    char text[MTP_STRING_MAX_UTF8];
    for (u32 i = 0; i < count; ++i) {
        u64 length = 0;
        if (!read_ptp_string(obj, offset, text, length)) return false;
        string_t view;
        string_init_cstrn(view, text, length);
        if (!stringarray_append(values, view)) return false;
    }
    return true;
}

// Checks nothing: the caller must know that a header is present. mtpbuffer_unlock_append uses it
// while the buffer is still locked.
mtpheader_t* writable_header(mtpbuffer_t& obj) {
    return reinterpret_cast<mtpheader_t*>(obj.buffer.mem);
}

} // namespace

// ---- life cycle ----

void mtpbuffer_init(mtpbuffer_t& obj) {
    buffer_init(obj.buffer);
    buffer_set_tag(obj.buffer, make_tag("mtp"));
    buffer_set_flags(obj.buffer, 0, BUFFERFLAG_Grow);
    obj.ptr = nullptr;
    obj.is_container = true;
    obj.offset = 0;
    obj.packet_size = 512;
}

// No append may be open, since ptr points into the memory released here. The closing init restores
// the defaults, so the record can be used again.
void mtpbuffer_free(mtpbuffer_t& obj) {
    QM_ASSERT(obj.ptr == nullptr);
    buffer_term(obj.buffer);
    mtpbuffer_init(obj);
}

// ---- containers ----

bool mtpbuffer_reset(mtpbuffer_t& obj) {
    // An open append still holds a pointer into the buffer, so the reset is refused even where the
    // assertion does not stop the program.
    if (obj.ptr != nullptr) {
        QM_ASSERT(obj.ptr == nullptr);
        return false;
    }
    prepare_buffer(obj);
    obj.is_container = true;
    u8* p = nullptr;
    if (!buffer_lock(obj.buffer, HEADER_BYTES, &p)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "PTP buffer: no room for a container header");
        // Leaves an empty buffer, so later appends find no header and fail instead of writing a
        // payload without one.
        buffer_clear(obj.buffer);
        obj.offset = 0;
        return false;
    }
    // The length starts at the header's own size and grows with each append. Type, code and
    // transaction id stay zero until mtpbuffer_set_header.
    const mtpheader_t header{u32(HEADER_BYTES), 0, 0, 0};
    std::memcpy(p, &header, HEADER_BYTES);
    buffer_unlock(obj.buffer, HEADER_BYTES);
    obj.offset = HEADER_BYTES;
    return true;
}

bool mtpbuffer_set_header(mtpbuffer_t& obj, u16 type, u16 code, u32 transaction_id) {
    if (obj.ptr != nullptr) {
        QM_ASSERT(obj.ptr == nullptr);
        return false;
    }
    // Requires a header from mtpbuffer_reset or from a receive. Only type, code and transaction id
    // are written; the length field is left alone.
    const u64 size = buffer_num_bytes(obj.buffer);
    const bool has_header = size >= HEADER_BYTES;
    QM_ASSERT(has_header);
    if (!has_header) return false;
    // In container mode the size is num_bytes; a received header's length is not trusted here.
    u64 room = size;
    // Rounds the locked room up to whole packets: 30 bytes with a packet size of 512 lock 512. The
    // unlock below still passes the old size, so the padding does not become data.
    if (obj.packet_size > 1 && room % obj.packet_size != 0) room += obj.packet_size - room % obj.packet_size;
    u8* p = nullptr;
    // The padding is only for speed: without it the fields are still written in place.
    if (!buffer_lock(obj.buffer, room, &p) && !buffer_lock(obj.buffer, size, &p)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "PTP buffer: cannot write the header of %llu bytes",
                   (unsigned long long)size);
        return false;
    }
    mtpheader_t* header = reinterpret_cast<mtpheader_t*>(p);
    header->type = type;
    header->code = code;
    header->transaction_id = transaction_id;
    buffer_unlock(obj.buffer, size);
    return true;
}

void mtpbuffer_begin_receive(mtpbuffer_t& obj, u64 packet_size) {
    if (obj.ptr != nullptr) {
        QM_ASSERT(obj.ptr == nullptr);
        return;
    }
    prepare_buffer(obj);
    obj.packet_size = packet_size;
    // Switches off the bookkeeping for built containers: the length in a received header is the
    // device's own and must not be increased by the unlock.
    obj.is_container = false;
    // The first receive starts at the very beginning, because the header arrives with the data.
    obj.offset = 0;
}

namespace {

// The append's lock; a receive leaves the room as it is, a writer's room is zero-filled.
bool lock_room(mtpbuffer_t& obj, u64 n, u8** out, bool receive) {
    *out = nullptr;
    // Only one append can be open at a time; a second lock could move the memory that the first
    // caller is still writing to.
    if (obj.ptr != nullptr) {
        QM_ASSERT(obj.ptr == nullptr);
        return false;
    }
    // A container being built needs its header first, as the unlock updates the length in it. A
    // receive has no header yet and skips this.
    if (obj.is_container) {
        const mtpheader_t* header =
            buffer_num_bytes(obj.buffer) >= HEADER_BYTES ? mtpbuffer_header(obj) : nullptr;
        QM_ASSERT(header != nullptr);
        if (header == nullptr) return false;
    }
    prepare_buffer(obj);
    // A request for zero bytes still locks some room, so the caller gets a real pointer. With
    // packets of 512, requests of 0 and 5 lock 512 bytes and 600 locks 1024. A packet size of 0 or
    // 1 turns rounding off.
    u64 room = n > 0 ? n : 1;
    if (obj.packet_size > 1 && room % obj.packet_size != 0) room += obj.packet_size - room % obj.packet_size;
    const u64 limit = obj.is_container ? MAX_CONTAINER_BYTES : ~u64(0) >> 1;
    // The first test catches a wrap in the rounding, the second makes sure the subtraction in the
    // third cannot wrap.
    if (room < n || obj.offset > limit || room > limit - obj.offset) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "PTP buffer: %llu more bytes do not fit after %llu bytes", (unsigned long long)n,
                   (unsigned long long)obj.offset);
        return false;
    }
    u8* p = nullptr;
    const bool locked = receive ? buffer_lock_for_append(obj.buffer, obj.offset + room, &p)
                                : buffer_lock(obj.buffer, obj.offset + room, &p);
    if (!locked) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "PTP buffer: no room for %llu bytes at offset %llu",
                   (unsigned long long)room, (unsigned long long)obj.offset);
        return false;
    }
    // Clears only the new room, padding included; the bytes before obj.offset are kept.
    if (!receive) std::memset(p + obj.offset, 0, room);
    obj.ptr = p + obj.offset;
    *out = obj.ptr;
    return true;
}

} // namespace

// For writers: the caller fills up to n bytes at the returned pointer and must then call
// mtpbuffer_unlock_append with the number actually written.
bool mtpbuffer_lock_append(mtpbuffer_t& obj, u64 n, u8** out) {
    return lock_room(obj, n, out, false);
}

// For incoming data: same contract as mtpbuffer_lock_append, but the room is not cleared first, so
// only the bytes reported to the unlock have meaning.
bool mtpbuffer_lock_receive(mtpbuffer_t& obj, u64 n, u8** out) {
    return lock_room(obj, n, out, true);
}

// Ends the open append. The count may be smaller than the locked n, which suits a short transfer,
// and zero adds nothing.
void mtpbuffer_unlock_append(mtpbuffer_t& obj, u64 count) {
    if (obj.ptr == nullptr) {
        QM_ASSERT(obj.ptr != nullptr);
        return;
    }
    const u64 room = obj.buffer.max_bytes - obj.offset;
    QM_ASSERT(count <= room);
    // Limits the count to the buffer's capacity, so the offset cannot pass the end of the memory.
    if (count > room) count = room;
    obj.ptr = nullptr;
    obj.offset += count;
    if (obj.is_container) {
        // The header must be updated before the unlock below, while the memory is still open for
        // writing. For a built container its length and the offset stay equal.
        mtpheader_t* header = writable_header(obj);
        header->num_bytes += u32(count);
        QM_ASSERT(header->num_bytes == obj.offset);
    }
    buffer_unlock(obj.buffer, obj.offset);
}

// ---- queries ----

const mtpheader_t* mtpbuffer_header(const mtpbuffer_t& obj) {
    if (buffer_is_empty(obj.buffer)) return nullptr;
    QM_ASSERT(buffer_num_bytes(obj.buffer) >= sizeof(mtpheader_t));
    if (buffer_num_bytes(obj.buffer) < sizeof(mtpheader_t)) return nullptr;
    return reinterpret_cast<const mtpheader_t*>(buffer_ptr(obj.buffer));
}

// With a header and nothing after it, this points just past the header and the payload size is 0,
// so check the size before reading.
const u8* mtpbuffer_ptr(const mtpbuffer_t& obj) {
    if (buffer_is_empty(obj.buffer)) return nullptr;
    QM_ASSERT(buffer_num_bytes(obj.buffer) >= sizeof(mtpheader_t));
    if (buffer_num_bytes(obj.buffer) < sizeof(mtpheader_t)) return nullptr;
    return buffer_ptr(obj.buffer) + HEADER_BYTES;
}

// Derived from the bytes held in the buffer, not from the header's length field, so a wrong length
// from the device cannot extend a read.
u64 mtpbuffer_payload_size(const mtpbuffer_t& obj) {
    if (buffer_is_empty(obj.buffer)) return 0;
    QM_ASSERT(buffer_num_bytes(obj.buffer) >= sizeof(mtpheader_t));
    if (buffer_num_bytes(obj.buffer) < sizeof(mtpheader_t)) return 0;
    return buffer_num_bytes(obj.buffer) - HEADER_BYTES;
}

// ---- writers ----

bool mtpbuffer_write_i8(mtpbuffer_t& obj, s8 value) {
    return write_scalar(obj, value);
}
bool mtpbuffer_write_u8(mtpbuffer_t& obj, u8 value) {
    return write_scalar(obj, value);
}
bool mtpbuffer_write_i16(mtpbuffer_t& obj, s16 value) {
    return write_scalar(obj, value);
}
bool mtpbuffer_write_u16(mtpbuffer_t& obj, u16 value) {
    return write_scalar(obj, value);
}
bool mtpbuffer_write_i32(mtpbuffer_t& obj, s32 value) {
    return write_scalar(obj, value);
}
bool mtpbuffer_write_u32(mtpbuffer_t& obj, u32 value) {
    return write_scalar(obj, value);
}
bool mtpbuffer_write_i64(mtpbuffer_t& obj, s64 value) {
    return write_scalar(obj, value);
}
bool mtpbuffer_write_u64(mtpbuffer_t& obj, u64 value) {
    return write_scalar(obj, value);
}

bool mtpbuffer_write_u16_array(mtpbuffer_t& obj, const array_t<u16>& values) {
    return write_array(obj, values);
}
bool mtpbuffer_write_u32_array(mtpbuffer_t& obj, const array_t<u32>& values) {
    return write_array(obj, values);
}

// The count byte includes the terminating zero: "abc" is stored as 4 followed by 8 bytes, 9 in
// all. With at most 254 units of text the count reaches 255, which still fits the byte.
bool mtpbuffer_write_string(mtpbuffer_t& obj, const string_t& value) {
    u16 units[MTP_STRING_MAX_UNITS + 1];
    bool text_fits_in_254_units = true;
    const u32 count = mtp_utf8_to_utf16(string_cstr(value), string_length(value), units, MTP_STRING_MAX_UNITS,
                                        &text_fits_in_254_units);
    QM_ASSERT_AS(text_fits_in_254_units, "string_length(value) <= 254U");
    // The array has one element more than the text limit, which leaves room for this terminator.
    units[count] = 0;
    u8 bytes[1 + 2 * (MTP_STRING_MAX_UNITS + 1)];
    bytes[0] = u8(count + 1);
    std::memcpy(bytes + 1, units, 2 * (u64(count) + 1));
    // The string is put together first and appended in one piece, so a failed lock leaves no
    // partial string behind.
    return write_bytes(obj, bytes, 1 + 2 * (u64(count) + 1));
}

// Appends the raw bytes without a length in front, so the reader has to know the size from
// elsewhere.
bool mtpbuffer_write_buffer(mtpbuffer_t& obj, const buffer_t& bytes) {
    return write_bytes(obj, buffer_ptr(bytes), buffer_num_bytes(bytes));
}

bool mtpbuffer_write_datetime(mtpbuffer_t& obj, const datetime_t& value) {
    char text[96];
    // 5 March 2024, 14:07:09 becomes "20240305T140709". Those 15 characters take 33 bytes as a PTP
    // string.
    std::snprintf(text, sizeof(text), "%4u%02u%02uT%02u%02u%02u", unsigned(value.year), unsigned(value.month),
                  unsigned(value.day), unsigned(value.hour), unsigned(value.minute), unsigned(value.second));
    string_t view;
    string_init_cstr(view, text);
    return mtpbuffer_write_string(obj, view);
}

// ---- readers ----

bool mtpbuffer_read_i8(const mtpbuffer_t& obj, u64& offset, s8& value) {
    return read_scalar(obj, offset, value);
}
bool mtpbuffer_read_u8(const mtpbuffer_t& obj, u64& offset, u8& value) {
    return read_scalar(obj, offset, value);
}
bool mtpbuffer_read_i16(const mtpbuffer_t& obj, u64& offset, s16& value) {
    return read_scalar(obj, offset, value);
}
bool mtpbuffer_read_u16(const mtpbuffer_t& obj, u64& offset, u16& value) {
    return read_scalar(obj, offset, value);
}
bool mtpbuffer_read_i32(const mtpbuffer_t& obj, u64& offset, s32& value) {
    return read_scalar(obj, offset, value);
}
bool mtpbuffer_read_u32(const mtpbuffer_t& obj, u64& offset, u32& value) {
    return read_scalar(obj, offset, value);
}
bool mtpbuffer_read_i64(const mtpbuffer_t& obj, u64& offset, s64& value) {
    return read_scalar(obj, offset, value);
}
bool mtpbuffer_read_u64(const mtpbuffer_t& obj, u64& offset, u64& value) {
    return read_scalar(obj, offset, value);
}

// Copies the 16 bytes in payload order, without interpreting them as a number. With fewer left,
// offset and value are unchanged.
bool mtpbuffer_read_u128(const mtpbuffer_t& obj, u64& offset, u8 (&value)[16]) {
    const u8* p = payload_span(obj, offset, 16);
    if (!p) return false;
    std::memcpy(value, p, 16);
    offset += 16;
    return true;
}

bool mtpbuffer_read_i8_array(const mtpbuffer_t& obj, u64& offset, array_t<s8>& values) {
    return read_array(obj, offset, values);
}
bool mtpbuffer_read_u8_array(const mtpbuffer_t& obj, u64& offset, array_t<u8>& values) {
    return read_array(obj, offset, values);
}
bool mtpbuffer_read_i16_array(const mtpbuffer_t& obj, u64& offset, array_t<s16>& values) {
    return read_array(obj, offset, values);
}
bool mtpbuffer_read_u16_array(const mtpbuffer_t& obj, u64& offset, array_t<u16>& values) {
    return read_array(obj, offset, values);
}
bool mtpbuffer_read_i32_array(const mtpbuffer_t& obj, u64& offset, array_t<s32>& values) {
    return read_array(obj, offset, values);
}
bool mtpbuffer_read_u32_array(const mtpbuffer_t& obj, u64& offset, array_t<u32>& values) {
    return read_array(obj, offset, values);
}
bool mtpbuffer_read_i64_array(const mtpbuffer_t& obj, u64& offset, array_t<s64>& values) {
    return read_array(obj, offset, values);
}
bool mtpbuffer_read_u64_array(const mtpbuffer_t& obj, u64& offset, array_t<u64>& values) {
    return read_array(obj, offset, values);
}

// The _n readers take the element count from the caller and read none from the payload. On a short
// payload they keep the elements that were present and return false.
bool mtpbuffer_read_i8_array_n(const mtpbuffer_t& obj, u64& offset, array_t<s8>& values, u32 count) {
    return read_array_n(obj, offset, values, count);
}
bool mtpbuffer_read_u8_array_n(const mtpbuffer_t& obj, u64& offset, array_t<u8>& values, u32 count) {
    return read_array_n(obj, offset, values, count);
}
bool mtpbuffer_read_i16_array_n(const mtpbuffer_t& obj, u64& offset, array_t<s16>& values, u32 count) {
    return read_array_n(obj, offset, values, count);
}
bool mtpbuffer_read_u16_array_n(const mtpbuffer_t& obj, u64& offset, array_t<u16>& values, u32 count) {
    return read_array_n(obj, offset, values, count);
}
bool mtpbuffer_read_i32_array_n(const mtpbuffer_t& obj, u64& offset, array_t<s32>& values, u32 count) {
    return read_array_n(obj, offset, values, count);
}
bool mtpbuffer_read_u32_array_n(const mtpbuffer_t& obj, u64& offset, array_t<u32>& values, u32 count) {
    return read_array_n(obj, offset, values, count);
}
bool mtpbuffer_read_i64_array_n(const mtpbuffer_t& obj, u64& offset, array_t<s64>& values, u32 count) {
    return read_array_n(obj, offset, values, count);
}
bool mtpbuffer_read_u64_array_n(const mtpbuffer_t& obj, u64& offset, array_t<u64>& values, u32 count) {
    return read_array_n(obj, offset, values, count);
}

bool mtpbuffer_read_string(const mtpbuffer_t& obj, u64& offset, string_t& value) {
    char text[MTP_STRING_MAX_UTF8];
    u64 length = 0;
    // The local offset lets a failed copy leave the caller's offset in front of the string.
    // Missing text instead moves it past the count byte, as read_ptp_string does.
    u64 at = offset;
    if (!read_ptp_string(obj, at, text, length)) {
        offset = at;
        return false;
    }
    if (!string_copy_cstrn(value, text, length)) return false;
    offset = at;
    return true;
}

bool mtpbuffer_read_string_array(const mtpbuffer_t& obj, u64& offset, stringarray_t& values) {
    u32 count = 0;
    // A missing count leaves the list as it was; once the count has been read, the list is cleared
    // before the strings are added.
    if (!read_scalar(obj, offset, count)) return false;
    return read_string_list(obj, offset, values, count);
}

bool mtpbuffer_read_string_array_n(const mtpbuffer_t& obj, u64& offset, stringarray_t& values, u32 count) {
    return read_string_list(obj, offset, values, count);
}

bool mtpbuffer_read_datetime(const mtpbuffer_t& obj, u64& offset, datetime_t& value) {
    char text[MTP_STRING_MAX_UTF8];
    u64 length = 0;
    // The offset is past the string once it has been read, so a text that does not parse returns
    // false but is still consumed.
    if (!read_ptp_string(obj, offset, text, length)) return false;
    return mtp_parse_datetime(text, value);
}

} // namespace qm
