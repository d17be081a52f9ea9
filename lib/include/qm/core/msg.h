#pragma once
// Messages: the unit of work threads hand to one another and capture nodes send to one another.
// A message is one contiguous block: a 64-byte header (msg_t) followed by a tree of 16-byte field
// nodes (msgdata_t) and their payloads. Nothing in it is a pointer: every link is a byte offset
// relative to the node that holds it, all numbers are little-endian, so the bytes are the wire
// format and a message is copied, queued or sent with one byte copy.
// - A message belongs to one thread at a time; it lives where it was built (a builder's block, until
//   the next lock) or received (a channel entry, until released).
// - Bytes from elsewhere are read only after msg_is_valid: once it passes, no reader and no dump
//   reaches outside the message's num_bytes, whatever the bytes hold.
// - Readers never assume alignment; the builder aligns every node and payload anyway.

#include "qm/core/base.h"
#include "qm/core/enums.h"

namespace qm {

struct stringarray_t;

// ---- the layout -------------------------------------------------------------------------------

// "qm" read as a little-endian number.
constexpr u32 MSG_MARKER = 0x6D71;

enum : u32 {
    MSGFLAG_Nack = 1,      // a reply that reports failure
    MSGFLAG_Untracked = 2, // no part in request/reply bookkeeping, never traced when sent
};

// The largest payload (or children region) a node may have.
constexpr u32 MSGDATA_MAX_BYTES = 99999999;
// The deepest nesting of containers, the root counted as the first: a container lies at most
// MSG_MAX_DEPTH - 1 levels below the root. At least the nesting JSON texts may have, so every
// message built from a parsed JSON document passes validation.
constexpr u32 MSG_MAX_DEPTH = 1024;

// The header, at the start of every message.
struct msg_t {
    u32 marker;       // MSG_MARKER
    u32 num_bytes;    // size of the whole message, header included
    u32 data_offset;  // offset of the root node; 0: header only
    u32 seq_num;      // set by the sending node; a reply repeats its request's
    u32 user_id;      // the requester's own tag, repeated in the reply
    u16 msg_id;       // message id (name registry); a reply repeats its request's
    u16 reserved0;    // 0
    u32 msg_type;     // MsgType in the low byte, the rest 0
    u32 flags;        // MSGFLAG_*
    u32 reserved1;    // 0
    u32 src_id;       // sending node or socket
    u32 src_session;  // session of the sending endpoint
    u32 reserved2;    // 0
    u32 dst_id;       // destination node or socket, set by the send
    u32 dst_session;  // for a reply: the request's src_session; otherwise 0
    u32 reserved3[2]; // 0
};
static_assert(sizeof(msg_t) == 64, "the message header is 64 bytes");

// One field node, 4-byte aligned in the message.
struct msgdata_t {
    u32 num_bytes;   // payload size; for Object and Array the size of the children region
    u16 field;       // field id; 0 for the root and for Array elements
    u8 datatype;     // MsgDataType
    u8 reserved;     // written as 0, never read
    u32 next_offset; // from this node to its next sibling; 0: last child
    u32 base_offset; // from this node to its payload (containers: first child); 0: no payload
};
static_assert(sizeof(msgdata_t) == 16, "a field node is 16 bytes");

// ---- the builder ------------------------------------------------------------------------------
// One growable block (tag "msg", 16-byte aligned) in which one message at a time is built:
// lock -> begin(msg_id, Object) -> add_* and nested begin/end -> end(&msg) -> send -> unlock.
// The block is kept across messages and grows geometrically; it may move on any add, so no pointer
// into it survives an add. A zero-initialised builder is empty and unlocked. Padding and the
// reserved node byte are written as 0, so equal messages have equal bytes. Every add, begin and end
// returns false on failure (no memory, payload too large, nesting too deep, text with a NUL); the
// message under construction must then be discarded: unlock the builder.

struct msgbuilder_t {
    u8* data = nullptr;
    u32 capacity = 0;
    u32 size = 0;          // bytes used
    u32 header_offset = 0; // where the message being built starts
    u32 container = 0;     // offset of the open container (0: none)
    u32 last_child = 0;    // offset of the open container's last child (0: none)
    u32 depth = 0;         // number of open containers
    bool is_locked = false;
};

// ---- life cycle ----

void msgbuilder_init(msgbuilder_t& obj);
// Frees the block.
void msgbuilder_term(msgbuilder_t& obj);
// Starts a message; the block and its capacity stay for reuse.
void msgbuilder_lock(msgbuilder_t& obj);
// Ends the use of the message: zeroes its 64 header bytes in the block and unlocks.
void msgbuilder_unlock(msgbuilder_t& obj);

// ---- building ----

// Opens an Object or Array. At depth 0 this writes the header (marker, msg id, everything else 0)
// and the root node (field id 0); deeper, `id` is the container's field id.
bool msgbuilder_begin(msgbuilder_t& obj, u16 id, MsgDataType datatype);
// Closes the open container. When the root closes, sets the header's num_bytes and gives the
// finished message through `out` (which must then be given). `out` is set to null first.
bool msgbuilder_end(msgbuilder_t& obj, msg_t** out);

bool msgbuilder_add_bool(msgbuilder_t& obj, u16 field, bool value);
bool msgbuilder_add_s32(msgbuilder_t& obj, u16 field, s32 value);
bool msgbuilder_add_u32(msgbuilder_t& obj, u16 field, u32 value);
bool msgbuilder_add_s64(msgbuilder_t& obj, u16 field, s64 value);
bool msgbuilder_add_u64(msgbuilder_t& obj, u16 field, u64 value);
bool msgbuilder_add_f32(msgbuilder_t& obj, u16 field, f32 value);
// The text and its NUL. A text holding a NUL byte is refused (a reader could not give it whole).
bool msgbuilder_add_str(msgbuilder_t& obj, u16 field, const string_t& text);
// The packed bytes of the list (each string and its NUL, back to back).
bool msgbuilder_add_astr(msgbuilder_t& obj, u16 field, const stringarray_t& list);
bool msgbuilder_add_raw(msgbuilder_t& obj, u16 field, const buffer_t& bytes);

// A point in the message being built to go back to, taken inside an open container (depth 1 or more).
struct msgbuildermark_t {
    u32 size = 0;
    u32 container = 0;
    u32 last_child = 0;
    u32 depth = 0;
};
msgbuildermark_t msgbuilder_mark(const msgbuilder_t& obj);
// Drops everything added since the mark, as if it had never been added, also after an add, begin or
// end that failed: the container open at the mark is open again, with the children it had then. A
// writer that may leave out a part it cannot fit marks before the part and rewinds after a failure.
void msgbuilder_rewind(msgbuilder_t& obj, const msgbuildermark_t& mark);
// The bytes of the message being built so far, its header included.
u32 msgbuilder_message_bytes(const msgbuilder_t& obj);

// Appends a copy of a whole finished message at the next 4-byte boundary and gives where it lies
// (offset 0 in a freshly locked builder): a private, modifiable copy of a received message.
bool msgbuilder_add_msg(msgbuilder_t& obj, const msg_t* msg, msg_t** out);

// ---- header readers ---------------------------------------------------------------------------
// Each reports a null message as an assertion and gives 0 (false, null).

u32 msg_num_bytes(const msg_t* obj);
MsgType msg_type(const msg_t* obj);
u16 msg_id(const msg_t* obj);
u32 msg_seq_num(const msg_t* obj);
u32 msg_user_id(const msg_t* obj);
u32 msg_flags(const msg_t* obj);
bool msg_is_nack(const msg_t* obj);
u32 msg_src(const msg_t* obj);
u32 msg_dst(const msg_t* obj);
u32 msg_src_session(const msg_t* obj);
u32 msg_dst_session(const msg_t* obj);
// The root node, or null for a header-only message.
const msgdata_t* msg_data(const msg_t* obj);

// ---- node readers -----------------------------------------------------------------------------
// A cursor (optional, may be null) remembers where the last search stopped: searching for fields
// in the order they were written finds each at the first step.

MsgDataType msgdata_type(const msgdata_t* obj);
u16 msgdata_field(const msgdata_t* obj);
u32 msgdata_num_bytes(const msgdata_t* obj);

// The child after `prev`, or the first child when `prev` is null; null at the end. The parent must
// be an Object or Array.
const msgdata_t* msgdata_next_child(const msgdata_t* parent, const msgdata_t* prev);
// The next child carrying `field` after the cursor, wrapping round to the first child but never
// returning the cursor itself; without a cursor, the first such child. Null when there is none.
const msgdata_t* msgdata_find(const msgdata_t* parent, const msgdata_t* cursor, u16 field);

// Exact readers: a node of another datatype or size is an assertion (for data from elsewhere use
// the conversions and finders, which return false instead). The output is unchanged on failure.
bool msgdata_get_bool(const msgdata_t* obj, bool& out);
bool msgdata_get_s32(const msgdata_t* obj, s32& out);
bool msgdata_get_u32(const msgdata_t* obj, u32& out);
bool msgdata_get_s64(const msgdata_t* obj, s64& out);
bool msgdata_get_u64(const msgdata_t* obj, u64& out);
bool msgdata_get_f32(const msgdata_t* obj, f32& out);
// These three refer into the message (no copy): valid only while the message lives.
bool msgdata_get_str(const msgdata_t* obj, string_t& out);
bool msgdata_get_astr(const msgdata_t* obj, stringarray_t& out);
// The payload bytes of a node of any datatype.
bool msgdata_get_raw(const msgdata_t* obj, buffer_t& out);

// Numeric reading of any S32, U32, S64, U64 or F32 node; false for every other datatype.
// Integers convert by reinterpreting, extending or keeping the low 32 bits; an F32 converts to an
// integer by truncation toward zero, and a NaN or a value outside the target's range (for 32-bit
// unsigned: outside the signed 64-bit range, of which the low 32 bits are kept) is refused.
bool msgdata_to_s32(const msgdata_t* obj, s32& out);
bool msgdata_to_u32(const msgdata_t* obj, u32& out);
bool msgdata_to_s64(const msgdata_t* obj, s64& out);
bool msgdata_to_u64(const msgdata_t* obj, u64& out);
bool msgdata_to_f32(const msgdata_t* obj, f32& out);

// Find, then read. On success the cursor (when given) moves to the node found. The numeric finders
// and find_bool move it to the node carrying the field even when its datatype or value is refused;
// the text, list and byte finders move it only when the datatype matches.
bool msgdata_find_bool(const msgdata_t* parent, const msgdata_t** cursor, u16 field, bool& out);
bool msgdata_find_s32(const msgdata_t* parent, const msgdata_t** cursor, u16 field, s32& out);
bool msgdata_find_u32(const msgdata_t* parent, const msgdata_t** cursor, u16 field, u32& out);
bool msgdata_find_s64(const msgdata_t* parent, const msgdata_t** cursor, u16 field, s64& out);
bool msgdata_find_u64(const msgdata_t* parent, const msgdata_t** cursor, u16 field, u64& out);
bool msgdata_find_f32(const msgdata_t* parent, const msgdata_t** cursor, u16 field, f32& out);
// Copying forms give the caller an owning copy; `_ref` forms refer into the message (valid while
// it lives).
bool msgdata_find_str(const msgdata_t* parent, const msgdata_t** cursor, u16 field, string_t& out);
bool msgdata_find_str_ref(const msgdata_t* parent, const msgdata_t** cursor, u16 field, string_t& out);
bool msgdata_find_astr(const msgdata_t* parent, const msgdata_t** cursor, u16 field, stringarray_t& out);
bool msgdata_find_astr_ref(const msgdata_t* parent, const msgdata_t** cursor, u16 field, stringarray_t& out);
// The list's packed bytes in place (every string followed by its zero byte), for a reader that walks
// them (stringarray_each_packed) instead of building a view per string.
bool msgdata_find_astr_packed(const msgdata_t* parent, const msgdata_t** cursor, u16 field,
                              const void** bytes, u64* count);
bool msgdata_find_raw(const msgdata_t* parent, const msgdata_t** cursor, u16 field, buffer_t& out);
bool msgdata_find_raw_ref(const msgdata_t* parent, const msgdata_t** cursor, u16 field, buffer_t& out);

// Find and read like the finders; when the value differs from `variable`, store it there (a text
// as an owning copy) and set `changed` (never clear it). False when the field is absent or
// unreadable as that type; `variable` is then unchanged.
bool msgdata_sync_bool(const msgdata_t* parent, const msgdata_t** cursor, u16 field, bool& changed,
                       bool& variable);
bool msgdata_sync_u32(const msgdata_t* parent, const msgdata_t** cursor, u16 field, bool& changed,
                      u32& variable);
bool msgdata_sync_str(const msgdata_t* parent, const msgdata_t** cursor, u16 field, bool& changed,
                      string_t& variable);

// ---- validation -------------------------------------------------------------------------------
// Whether bytes are a usable message. The checks bound every node and payload inside its container
// and the message, require every text to end with its only NUL, and limit nesting to
// MSG_MAX_DEPTH. The first failed condition ends the check; with `log` it is logged once at Error
// in the Message category as "failed msgdata validation: <condition>". Nothing is repaired.

// The header and root checks; with `check_data` also the whole tree. The message is taken to be
// num_bytes long.
bool msg_validate(const msg_t* obj, bool check_data, bool log);
// msg_validate with the tree check and logging: the check for every message received.
bool msg_is_valid(const msg_t* obj);
// The tree check of one node at the given depth (the root is at 0) and everything below it; the
// node's own 16 bytes and payload must lie in readable memory. Logs nothing.
bool msgdata_validate(const msgdata_t* obj, u32 depth);
// The bytes at `ptr` as a message when a whole message with a plausible header and root node lies
// at its start (the checks of msg_validate without the tree, and `length` >= num_bytes); else
// null. Logs nothing.
const msg_t* msg_from_bytes(const void* ptr, u64 length);
msg_t* msg_from_bytes(void* ptr, u64 length);

// ---- text dump --------------------------------------------------------------------------------
// A readable form for logs, appended to `text`: the header one line per field, then every field
// by its registered name (or "field[<id>]"), nested fields indented by 2 (at most 16 blanks). Takes
// the name registry's lock. False when the text cannot grow.

bool msg_dump(const msg_t* obj, string_t& text);
bool msgdata_dump(const msgdata_t* obj, string_t& text, u32 indent);

} // namespace qm
