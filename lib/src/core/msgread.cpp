// Message readers: header fields, child walks, field lookup, exact readers, numeric conversions,
// finders and the sync helpers. All reads go through msgwire (no alignment assumed).

#include "qm/core/msg.h"

#include "qm/core/buffer.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"

#include "core/msg_internal.h"

#include <cmath>
#include <cstring>

namespace qm {

using namespace msgwire;

// ---- header readers ---------------------------------------------------------------------------

namespace {

// Reads one 32-bit header field at the given offset. A null message reads as 0 once the assertion
// is passed, so the getters built on this return 0 for null instead of dereferencing it.
u32 header_field(const msg_t* obj, std::size_t offset) {
    QM_ASSERT(obj != nullptr);
    return obj ? header_u32(obj, offset) : 0;
}

} // namespace

// The size as the message itself states it, compared here with nothing. poll_channel sets it
// against the number of bytes the channel really delivered before it hands the message on.
u32 msg_num_bytes(const msg_t* obj) {
    return header_field(obj, offsetof(msg_t, num_bytes));
}
MsgType msg_type(const msg_t* obj) {
    // Only the low byte of the 32-bit field carries the type; the upper 24 bits are dropped, so a
    // stored 0x0102 reads as type 2.
    return MsgType(header_field(obj, offsetof(msg_t, msg_type)) & 0xFF);
}
u16 msg_id(const msg_t* obj) {
    QM_ASSERT(obj != nullptr);
    // This field is 16 bits wide, so it is loaded directly: header_field would read four bytes and
    // mix in the neighbouring field.
    return obj ? load<u16>(bytes(obj) + offsetof(msg_t, msg_id)) : 0;
}
u32 msg_seq_num(const msg_t* obj) {
    return header_field(obj, offsetof(msg_t, seq_num));
}
u32 msg_user_id(const msg_t* obj) {
    return header_field(obj, offsetof(msg_t, user_id));
}
u32 msg_flags(const msg_t* obj) {
    return header_field(obj, offsetof(msg_t, flags));
}
bool msg_is_nack(const msg_t* obj) {
    // Looks at the flag alone and not at the message type, so a caller that needs a nack in the
    // strict sense tests for MSGTYPE_Reply first, as trace_sent does.
    return (msg_flags(obj) & MSGFLAG_Nack) != 0;
}
u32 msg_src(const msg_t* obj) {
    return header_field(obj, offsetof(msg_t, src_id));
}
u32 msg_dst(const msg_t* obj) {
    return header_field(obj, offsetof(msg_t, dst_id));
}
u32 msg_src_session(const msg_t* obj) {
    return header_field(obj, offsetof(msg_t, src_session));
}
u32 msg_dst_session(const msg_t* obj) {
    return header_field(obj, offsetof(msg_t, dst_session));
}

const msgdata_t* msg_data(const msg_t* obj) {
    // The offset counts from the start of the message, and 0 means there is no body. A null
    // message also yields 0 here, so the address below is never computed from null.
    const u32 offset = header_field(obj, offsetof(msg_t, data_offset));
    return offset == 0 ? nullptr : node_at(bytes(obj) + offset);
}

// ---- node readers -----------------------------------------------------------------------------

MsgDataType msgdata_type(const msgdata_t* obj) {
    QM_ASSERT(obj != nullptr);
    return obj ? MsgDataType(node_datatype(obj)) : MSGDATATYPE_Count;
}
u16 msgdata_field(const msgdata_t* obj) {
    QM_ASSERT(obj != nullptr);
    return obj ? node_field(obj) : 0;
}
u32 msgdata_num_bytes(const msgdata_t* obj) {
    QM_ASSERT(obj != nullptr);
    return obj ? node_num_bytes(obj) : 0;
}

// Steps through the children of an Object or Array: a null prev gives the first child, otherwise
// the one after prev. Null means the end, and also a null or non-container obj. prev must be a
// child of obj, which is not checked.
const msgdata_t* msgdata_next_child(const msgdata_t* obj, const msgdata_t* prev) {
    QM_ASSERT(obj != nullptr);
    if (!obj) return nullptr;
    QM_ASSERT(msgdata_type(obj) == MSGDATATYPE_Object || msgdata_type(obj) == MSGDATATYPE_Array);
    if (!is_container(node_datatype(obj))) return nullptr;
    if (prev) {
        // The link is relative to prev's own address, not to the parent, and 0 marks the last
        // child. With prev at byte 100 and a link of 24, the next child is at byte 124.
        const u32 next = node_next(prev);
        return next == 0 ? nullptr : node_at(bytes(prev) + next);
    }
    // The first child is found relative to the container itself; a base of 0 means an empty
    // container.
    const u32 base = node_base(obj);
    if (base == 0) return nullptr;
    QM_ASSERT(msgdata_num_bytes(obj) >= sizeof(msgdata_t));
    // A container whose payload cannot hold even one node header has no first child to point at,
    // so the walk ends before any child is read.
    if (node_num_bytes(obj) < sizeof(msgdata_t)) return nullptr;
    return node_at(bytes(obj) + base);
}

// Searches circularly when a cursor is given: first the siblings after it, then from the first
// child up to it. For children A, B, C with the cursor on B the order is C, A. Fields read in the
// order they were written are thus found in one step each, while other orders still work.
const msgdata_t* msgdata_find(const msgdata_t* parent, const msgdata_t* cursor, u16 field) {
    const msgdata_t* start =
        cursor ? msgdata_next_child(parent, cursor) : msgdata_next_child(parent, nullptr);
    for (const msgdata_t* it = start; it; it = msgdata_next_child(parent, it)) {
        if (node_field(it) == field) return it;
    }
    // Without a cursor the first loop has already covered all the children.
    if (!cursor) return nullptr;
    // Stopping at the cursor ends the second pass where the first began. The cursor's own node is
    // not examined again, so a field carried by that node alone gives null.
    for (const msgdata_t* it = msgdata_next_child(parent, nullptr); it && it != cursor;
         it = msgdata_next_child(parent, it)) {
        if (node_field(it) == field) return it;
    }
    return nullptr;
}

// ---- exact readers ----------------------------------------------------------------------------

#define QM_MSGDATA_GET(name, T, DATATYPE, SIZE_TEXT)                                                         \
    bool msgdata_get_##name(const msgdata_t* obj, T& out) {                                                  \
        QM_ASSERT(obj != nullptr);                                                                           \
        if (!obj) return false;                                                                              \
        QM_ASSERT(msgdata_type(obj) == DATATYPE);                                                            \
        if (node_datatype(obj) != DATATYPE) return false;                                                    \
        QM_ASSERT_AS(msgdata_num_bytes(obj) == sizeof(T), "msgdata_num_bytes(obj) == " SIZE_TEXT);           \
        if (node_num_bytes(obj) != sizeof(T) || node_base(obj) == 0) return false;                           \
        out = load<T>(node_payload(obj));                                                                    \
        return true;                                                                                         \
    }

// These readers convert nothing: datatype and size must both match exactly, and a base of 0 (no
// payload) is refused. An S32 node is refused by the u32 reader here but accepted by
// msgdata_to_u32. On failure the output keeps its old value.
QM_MSGDATA_GET(s32, s32, MSGDATATYPE_S32, "sizeof(int32_t)")
QM_MSGDATA_GET(u32, u32, MSGDATATYPE_U32, "sizeof(uint32_t)")
QM_MSGDATA_GET(s64, s64, MSGDATATYPE_S64, "sizeof(int64_t)")
QM_MSGDATA_GET(u64, u64, MSGDATATYPE_U64, "sizeof(uint64_t)")
QM_MSGDATA_GET(f32, f32, MSGDATATYPE_F32, "sizeof(float)")

#undef QM_MSGDATA_GET

bool msgdata_get_bool(const msgdata_t* obj, bool& out) {
    QM_ASSERT(obj != nullptr);
    if (!obj) return false;
    QM_ASSERT(msgdata_type(obj) == MSGDATATYPE_Bool);
    if (node_datatype(obj) != MSGDATATYPE_Bool) return false;
    QM_ASSERT(msgdata_num_bytes(obj) == sizeof(uint8_t));
    if (node_num_bytes(obj) != 1 || node_base(obj) == 0) return false;
    // Any nonzero byte counts as true, so the result is a proper bool whatever value was stored.
    out = *node_payload(obj) != 0;
    return true;
}

bool msgdata_get_str(const msgdata_t* obj, string_t& out) {
    QM_ASSERT(obj != nullptr);
    if (!obj) return false;
    QM_ASSERT(msgdata_type(obj) == MSGDATATYPE_Str);
    if (node_datatype(obj) != MSGDATATYPE_Str) return false;
    QM_ASSERT(msgdata_num_bytes(obj) > 0);
    // The size includes the terminator, so even an empty string occupies one byte. Refusing 0 also
    // keeps the subtraction below from wrapping round to 4294967295.
    if (node_num_bytes(obj) == 0 || node_base(obj) == 0) return false;
    // The terminator is left out of the length: "abc" is stored as 4 bytes and passed on with
    // length 3.
    string_set_cstrn(out, reinterpret_cast<const char*>(node_payload(obj)), node_num_bytes(obj) - 1);
    return true;
}

bool msgdata_get_astr(const msgdata_t* obj, stringarray_t& out) {
    QM_ASSERT(obj != nullptr);
    if (!obj) return false;
    QM_ASSERT(msgdata_type(obj) == MSGDATATYPE_AStr);
    if (node_datatype(obj) != MSGDATATYPE_AStr) return false;
    // Unlike a string, an array without payload is valid and reads as empty: count 0 with a null
    // pointer.
    const u32 count = node_base(obj) == 0 ? 0 : node_num_bytes(obj);
    // The old contents are released before the new ones are set up, so the output must already be
    // a valid or zero-initialised array, and it loses its former value even if the init then
    // fails.
    stringarray_term(out);
    return stringarray_init_packed(out, count ? node_payload(obj) : nullptr, count);
}

bool msgdata_get_raw(const msgdata_t* obj, buffer_t& out) {
    QM_ASSERT(obj != nullptr);
    if (!obj) return false;
    // No payload gives an empty buffer and still succeeds; only a null node fails. The datatype is
    // not tested here: msgdata_find_raw_ref matches it before calling.
    const u32 count = node_base(obj) == 0 ? 0 : node_num_bytes(obj);
    buffer_reference(out, count ? node_payload(obj) : nullptr, count);
    return true;
}

// ---- numeric conversions ----------------------------------------------------------------------

namespace {

// The numeric value of a node, as stored.
struct number_t {
    // Tells which of the two values below counts: real for F32, bits for the four integer types.
    u8 datatype;
    u64 bits; // S32 sign-extended, U32 zero-extended, S64 and U64 as stored
    // Left at 0 for integer nodes, just as bits is 0 for an F32 node.
    f32 real;
};

// Validates first and loads second: the first switch settles datatype, size and presence of a
// payload, so the second can read without further checks. Bool, strings and containers are
// refused, and on failure the output is left as it was.
bool read_msg_number(const msgdata_t* obj, number_t& out) {
    QM_ASSERT(obj != nullptr);
    if (!obj) return false;
    const u8 dt = node_datatype(obj);
    const u32 size = node_num_bytes(obj);
    switch (dt) {
    case MSGDATATYPE_S32:
    case MSGDATATYPE_U32:
    case MSGDATATYPE_F32:
        QM_ASSERT_AS(size == 4, "msgdata_num_bytes(obj) == sizeof(int32_t)");
        if (size != 4 || node_base(obj) == 0) return false;
        break;
    case MSGDATATYPE_S64:
    case MSGDATATYPE_U64:
        QM_ASSERT_AS(size == 8, "msgdata_num_bytes(obj) == sizeof(int64_t)");
        if (size != 8 || node_base(obj) == 0) return false;
        break;
    default:
        return false;
    }
    const u8* p = node_payload(obj);
    out.datatype = dt;
    out.real = 0;
    switch (dt) {
    case MSGDATATYPE_S32:
        // Widening through s64 keeps the sign: -1 becomes 64 one-bits, which the 64-bit and float
        // conversions read back as -1. The U32 value 4294967295 stays 4294967295.
        out.bits = u64(s64(load<s32>(p)));
        break;
    case MSGDATATYPE_U32:
        out.bits = load<u32>(p);
        break;
    case MSGDATATYPE_F32:
        out.bits = 0;
        out.real = load<f32>(p);
        break;
    // Only S64 and U64 get here, as the first switch has returned for other datatypes.
    default:
        out.bits = load<u64>(p);
        break;
    }
    return true;
}

// Truncates toward zero; NaN, infinities and results outside [low, high) are refused.
bool truncate_real(f32 value, double low, double high, double& out) {
    // Widening f32 to double is exact, so the bounds are compared without rounding. 2.9 becomes 2
    // and -2.9 becomes -2.
    const double t = std::trunc(double(value));
    // The condition is negated as a whole because comparisons with NaN are false; writing it as t
    // < low || t >= high would let NaN through to an integer cast, which is undefined.
    if (!(t >= low && t < high)) return false;
    out = t;
    return true;
}

// Exclusive upper bounds, all powers of two and so exact in a double. The largest s64 or u64 value
// is not: it would round up to the power itself.
constexpr double TWO_31 = 2147483648.0;
constexpr double TWO_63 = 9223372036854775808.0;
constexpr double TWO_64 = 18446744073709551616.0;

} // namespace

bool msgdata_to_s32(const msgdata_t* obj, s32& out) {
    number_t n{};
    if (!read_msg_number(obj, n)) return false;
    if (n.datatype == MSGDATATYPE_F32) {
        double t = 0;
        // -2147483648.0 is accepted and 2147483648.0 is refused, which is exactly the range the
        // cast below can represent.
        if (!truncate_real(n.real, -TWO_31, TWO_31, t)) return false;
        out = s32(t);
        return true;
    }
    // Integers are not range-checked as reals are: the low 32 bits are kept. S64 4294967297 gives
    // 1, and U32 4294967295 gives -1.
    out = s32(u32(n.bits));
    return true;
}

bool msgdata_to_u32(const msgdata_t* obj, u32& out) {
    number_t n{};
    if (!read_msg_number(obj, n)) return false;
    if (n.datatype == MSGDATATYPE_F32) {
        // Through a signed 64-bit integer, of which the low 32 bits are kept.
        double t = 0;
        if (!truncate_real(n.real, -TWO_63, TWO_63, t)) return false;
        // -1.5 truncates to -1 and gives 4294967295; 4294967296.0 gives 0. The bounds above only
        // make sure that the s64 cast is defined.
        out = u32(u64(s64(t)));
        return true;
    }
    out = u32(n.bits);
    return true;
}

bool msgdata_to_s64(const msgdata_t* obj, s64& out) {
    number_t n{};
    if (!read_msg_number(obj, n)) return false;
    if (n.datatype == MSGDATATYPE_F32) {
        double t = 0;
        if (!truncate_real(n.real, -TWO_63, TWO_63, t)) return false;
        out = s64(t);
        return true;
    }
    // A U64 value of 2^63 or more comes out negative: 18446744073709551615 gives -1.
    out = s64(n.bits);
    return true;
}

bool msgdata_to_u64(const msgdata_t* obj, u64& out) {
    number_t n{};
    if (!read_msg_number(obj, n)) return false;
    if (n.datatype == MSGDATATYPE_F32) {
        double t = 0;
        // -0.5 truncates to negative zero, which compares equal to 0.0 and is accepted as 0; -1.0
        // is refused.
        if (!truncate_real(n.real, 0.0, TWO_64, t)) return false;
        out = u64(t);
        return true;
    }
    // A negative integer is not refused as a negative real is: S32 -1 gives 18446744073709551615.
    out = n.bits;
    return true;
}

bool msgdata_to_f32(const msgdata_t* obj, f32& out) {
    number_t n{};
    if (!read_msg_number(obj, n)) return false;
    switch (n.datatype) {
    case MSGDATATYPE_F32:
        out = n.real;
        break;
    case MSGDATATYPE_S32:
    case MSGDATATYPE_S64:
        // Signed types must pass through s64, or -1 would turn into about 1.8e19. Integers beyond
        // 24 bits may be rounded: 16777217 becomes 16777216.
        out = f32(s64(n.bits));
        break;
    default:
        out = f32(n.bits);
        break;
    }
    return true;
}

// ---- finders ----------------------------------------------------------------------------------

namespace {

// The cursor is optional at both levels: a null pointer to it, or a cursor that is still null,
// starts the search at the first child.
const msgdata_t* find_from(const msgdata_t* parent, const msgdata_t** cursor, u16 field) {
    QM_ASSERT(parent != nullptr);
    if (!parent) return nullptr;
    return msgdata_find(parent, cursor ? *cursor : nullptr, field);
}

inline void move_cursor(const msgdata_t** cursor, const msgdata_t* node) {
    if (cursor) *cursor = node;
}

// The node carrying the field when its datatype matches; the cursor moves only then.
const msgdata_t* find_typed(const msgdata_t* parent, const msgdata_t** cursor, u16 field,
                            MsgDataType datatype) {
    // Only the first node found with the field is considered. If its datatype differs, the search
    // does not go on to a later node with the same field.
    const msgdata_t* node = find_from(parent, cursor, field);
    if (!node || node_datatype(node) != datatype) return nullptr;
    move_cursor(cursor, node);
    return node;
}

// Finds by field, then converts, so any numeric datatype will do for any output type.
template <typename T>
bool find_number(const msgdata_t* parent, const msgdata_t** cursor, u16 field, T& out,
                 bool (*convert)(const msgdata_t*, T&)) {
    const msgdata_t* node = find_from(parent, cursor, field);
    if (!node) return false;
    // The cursor moves as soon as the field is found, even if the conversion then fails, so the
    // next search starts after this node. find_typed leaves it in place on a wrong datatype.
    move_cursor(cursor, node);
    return convert(node, out);
}

} // namespace

bool msgdata_find_bool(const msgdata_t* parent, const msgdata_t** cursor, u16 field, bool& out) {
    const msgdata_t* node = find_from(parent, cursor, field);
    if (!node) return false;
    move_cursor(cursor, node);
    // Tested here rather than through msgdata_get_bool, which would assert on a different
    // datatype; a mismatch is an ordinary false. The cursor has moved by then.
    if (node_datatype(node) != MSGDATATYPE_Bool || node_num_bytes(node) != 1 || node_base(node) == 0)
        return false;
    out = *node_payload(node) != 0;
    return true;
}

bool msgdata_find_s32(const msgdata_t* parent, const msgdata_t** cursor, u16 field, s32& out) {
    return find_number(parent, cursor, field, out, msgdata_to_s32);
}
bool msgdata_find_u32(const msgdata_t* parent, const msgdata_t** cursor, u16 field, u32& out) {
    return find_number(parent, cursor, field, out, msgdata_to_u32);
}
bool msgdata_find_s64(const msgdata_t* parent, const msgdata_t** cursor, u16 field, s64& out) {
    return find_number(parent, cursor, field, out, msgdata_to_s64);
}
bool msgdata_find_u64(const msgdata_t* parent, const msgdata_t** cursor, u16 field, u64& out) {
    return find_number(parent, cursor, field, out, msgdata_to_u64);
}
bool msgdata_find_f32(const msgdata_t* parent, const msgdata_t** cursor, u16 field, f32& out) {
    return find_number(parent, cursor, field, out, msgdata_to_f32);
}

bool msgdata_find_str(const msgdata_t* parent, const msgdata_t** cursor, u16 field, string_t& out) {
    const msgdata_t* node = find_typed(parent, cursor, field, MSGDATATYPE_Str);
    // The cursor has already moved when a Str node without payload is refused here.
    if (!node || node_num_bytes(node) == 0 || node_base(node) == 0) return false;
    return string_copy_cstrn(out, reinterpret_cast<const char*>(node_payload(node)),
                             node_num_bytes(node) - 1);
}

bool msgdata_find_str_ref(const msgdata_t* parent, const msgdata_t** cursor, u16 field, string_t& out) {
    const msgdata_t* node = find_typed(parent, cursor, field, MSGDATATYPE_Str);
    // find_typed has matched the datatype, so the assertion on it in msgdata_get_str holds.
    return node && msgdata_get_str(node, out);
}

bool msgdata_find_astr(const msgdata_t* parent, const msgdata_t** cursor, u16 field, stringarray_t& out) {
    const msgdata_t* node = find_typed(parent, cursor, field, MSGDATATYPE_AStr);
    if (!node) return false;
    // Must start zeroed, because msgdata_get_astr terminates its output before filling it. The
    // caller's array receives a copy, and the view is released whether or not that succeeded.
    stringarray_t view{};
    const bool ok = msgdata_get_astr(node, view) && stringarray_copy(out, view);
    stringarray_term(view);
    return ok;
}

bool msgdata_find_astr_ref(const msgdata_t* parent, const msgdata_t** cursor, u16 field, stringarray_t& out) {
    const msgdata_t* node = find_typed(parent, cursor, field, MSGDATATYPE_AStr);
    return node && msgdata_get_astr(node, out);
}

// Gives the packed strings as they lie in the message: *bytes points into the message, so it is
// good only as long as that memory is, and *count is a number of bytes, not of strings. An empty
// array succeeds with null and 0; on failure neither output is written.
bool msgdata_find_astr_packed(const msgdata_t* parent, const msgdata_t** cursor, u16 field,
                              const void** bytes, u64* count) {
    const msgdata_t* node = find_typed(parent, cursor, field, MSGDATATYPE_AStr);
    if (!node || node_datatype(node) != MSGDATATYPE_AStr) return false;
    *count = node_base(node) == 0 ? 0 : node_num_bytes(node);
    *bytes = *count ? node_payload(node) : nullptr;
    return true;
}

bool msgdata_find_raw(const msgdata_t* parent, const msgdata_t** cursor, u16 field, buffer_t& out) {
    const msgdata_t* node = find_typed(parent, cursor, field, MSGDATATYPE_Raw);
    if (!node) return false;
    // An empty Raw node is a valid value and sets the buffer to zero bytes.
    const u32 count = node_base(node) == 0 ? 0 : node_num_bytes(node);
    return buffer_set(out, count ? node_payload(node) : nullptr, count);
}

bool msgdata_find_raw_ref(const msgdata_t* parent, const msgdata_t** cursor, u16 field, buffer_t& out) {
    const msgdata_t* node = find_typed(parent, cursor, field, MSGDATATYPE_Raw);
    return node && msgdata_get_raw(node, out);
}

// ---- sync helpers -----------------------------------------------------------------------------

bool msgdata_sync_bool(const msgdata_t* parent, const msgdata_t** cursor, u16 field, bool& changed,
                       bool& variable) {
    // The result says whether the field was read, not whether it differed. The changed flag is
    // only ever raised, never cleared, so one flag can gather the outcome of several sync calls;
    // the caller sets it to false beforehand.
    bool value = false;
    if (!msgdata_find_bool(parent, cursor, field, value)) return false;
    if (value != variable) {
        variable = value;
        changed = true;
    }
    return true;
}

bool msgdata_sync_u32(const msgdata_t* parent, const msgdata_t** cursor, u16 field, bool& changed,
                      u32& variable) {
    // Conversion comes before the comparison, so a node of another numeric type with the same
    // resulting value does not count as a change.
    u32 value = 0;
    if (!msgdata_find_u32(parent, cursor, field, value)) return false;
    if (value != variable) {
        variable = value;
        changed = true;
    }
    return true;
}

bool msgdata_sync_str(const msgdata_t* parent, const msgdata_t** cursor, u16 field, bool& changed,
                      string_t& variable) {
    const msgdata_t* node = find_typed(parent, cursor, field, MSGDATATYPE_Str);
    if (!node || node_num_bytes(node) == 0 || node_base(node) == 0) return false;
    const char* text = reinterpret_cast<const char*>(node_payload(node));
    const u64 length = node_num_bytes(node) - 1;
    // The lengths are compared first so that memcmp never reads past the shorter text. Equal text
    // returns without a copy and leaves the flag alone.
    if (string_length(variable) == length && std::memcmp(string_cstr(variable), text, length) == 0)
        return true;
    // The flag is raised only after the copy has succeeded; a failed copy returns false and
    // reports no change.
    if (!string_copy_cstrn(variable, text, length)) return false;
    changed = true;
    return true;
}

} // namespace qm
