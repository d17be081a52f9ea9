// The message builder: writes the header, field nodes and payloads into one growable block.
// While a container is open, its own num_bytes and next_offset words keep the offsets of the
// enclosing container and of that container's last child; closing restores them.

#include "qm/core/msg.h"

#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"

#include "core/msg_internal.h"

#include <cstring>

namespace qm {

namespace {

// Builds messages front to back in one block that grows as needed. A caller locks the builder,
// opens the root container with msgbuilder_begin, adds fields and nested containers, closes them
// with msgbuilder_end and unlocks; several messages may follow one another in the block. Fields
// pass through add_node, which makes room, pads, writes the node and hands it to link, while size,
// container, last_child and depth tell where the next node belongs. The builder keeps offsets
// instead of pointers because growth moves the block, and nodes hold distances from themselves, so
// a finished message can be copied as plain bytes.
constexpr u32 MSG_TAG = make_tag("msg");
constexpr u64 BLOCK_ALIGNMENT = 16;

// `alignment` must be a power of two for the mask to work. align_up(13, 4) is 16 & ~3 = 16, and 16
// stays 16.
inline u64 align_up(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// The pointer holds until the next grow_buffer, which frees the block it leads into; code that may
// grow keeps the offset and asks again.
inline msgdata_t* node_ptr(msgbuilder_t& obj, u32 offset) {
    return reinterpret_cast<msgdata_t*>(obj.data + offset);
}

// Gives the block the new capacity (at least `needed` + 1 bytes), keeping the bytes used.
bool grow_buffer(msgbuilder_t& obj, u64 wanted, u64 needed) {
    // Sizes and offsets are stored in 32 bits. Refusing here also keeps the capped capacity below
    // larger than `needed`.
    if (needed >= u64(UINT32_MAX)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Message, "message of %llu bytes refused: too large",
                   (unsigned long long)needed);
        return false;
    }
    if (wanted > u64(UINT32_MAX)) wanted = UINT32_MAX;
    // The new block is obtained before the old one is given up, so a failed allocation leaves the
    // builder as it was.
    u8* block = static_cast<u8*>(memory_alloc(wanted, BLOCK_ALIGNMENT, MSG_TAG, 0));
    if (!block) return false;
    if (obj.data) {
        std::memcpy(block, obj.data, obj.size);
        memory_free(obj.data);
    }
    obj.data = block;
    obj.capacity = u32(wanted);
    return true;
}

// Zero-fills from the end of the bytes used up to `to` and makes `to` the new size.
inline void pad_to(msgbuilder_t& obj, u64 to) {
    // A reused block still holds bytes of earlier messages, which would otherwise show up in the
    // gaps.
    if (to > obj.size) std::memset(obj.data + obj.size, 0, to - obj.size);
    obj.size = u32(to);
}

// Makes the last child of the open container (or the container itself, when it has none yet)
// point at the new node, which becomes the last child.
void link(msgbuilder_t& obj, u32 node) {
    // Both words hold distances, not positions: with last_child at 40 and the new node at 64,
    // next_offset becomes 24. Zero means that nothing follows, or that the container has no child.
    if (obj.last_child != 0) {
        msgdata_t* prev = node_ptr(obj, obj.last_child);
        QM_ASSERT(prev->next_offset == 0);
        prev->next_offset = node - obj.last_child;
    } else if (obj.container != 0) {
        msgdata_t* parent = node_ptr(obj, obj.container);
        QM_ASSERT(parent->base_offset == 0);
        parent->base_offset = node - obj.container;
    }
    obj.last_child = node;
}

// Appends a node with `count` payload bytes aligned to `alignment` (relative to the message start),
// links it, and gives the payload's write position (null when count is 0).
bool add_node(msgbuilder_t& obj, u16 field, MsgDataType datatype, u64 count, u64 alignment, u8** payload) {
    *payload = nullptr;
    QM_ASSERT(obj.is_locked);
    QM_ASSERT(obj.depth > 0);
    if (!obj.is_locked || obj.depth == 0) return false;
    if (count > MSGDATA_MAX_BYTES) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Message, "message field %hu of %llu bytes refused: at most %u",
                   field, (unsigned long long)count, MSGDATA_MAX_BYTES);
        return false;
    }
    const u64 size = obj.size;
    const u64 node = align_up(size, 4);
    // The capacity more than doubles, for instance from 1088 to 2 * 1088 + 1040 = 3216, so many
    // small fields cause few copies.
    if (node + sizeof(msgdata_t) >= obj.capacity &&
        !grow_buffer(obj, 2 * u64(obj.capacity) + 1040, node + sizeof(msgdata_t)))
        return false;
    u64 start = node + sizeof(msgdata_t);
    if (count > 0) {
        // Alignment counts from the message header, which itself sits on a multiple of 4 in the
        // block. With header_offset 20 and start 64, alignment 8 gives 20 + align_up(44, 8) = 68,
        // which is 48 bytes into the message.
        start = obj.header_offset + align_up(start - obj.header_offset, alignment);
        if (start + count >= obj.capacity &&
            !grow_buffer(obj, count + 2 * u64(obj.capacity) + 1024, start + count))
            return false;
    }
    // Read after both possible growths, since either may have moved the block.
    u8* data = obj.data;
    // Padding is zeroed by writing zeros over it: before the node at most 3 bytes, before the
    // payload fewer than its alignment; the node and the payload then overwrite the rest.
    msgwire::store<u32>(data + size, 0);
    // Alignments 4 and 8 come from add_scalar, whose payload is as large as its alignment, so
    // these writes stay within the room checked above.
    if (alignment == 4) msgwire::store<u32>(data + node + sizeof(msgdata_t), 0);
    if (alignment == 8) msgwire::store<u64>(data + node + sizeof(msgdata_t), 0);
    msgdata_t* n = reinterpret_cast<msgdata_t*>(data + node);
    n->num_bytes = u32(count);
    n->field = field;
    n->datatype = datatype;
    n->reserved = 0;
    n->next_offset = 0;
    n->base_offset = count > 0 ? u32(start - node) : 0;
    // Linking follows the last step that can fail, so a refused field leaves the chain and the
    // size unchanged.
    link(obj, u32(node));
    if (count > 0) {
        *payload = data + start;
        obj.size = u32(start + count);
    } else {
        obj.size = u32(node + sizeof(msgdata_t));
    }
    return true;
}

// The value's size serves as both count and alignment. The value is stored bytewise because a
// payload aligned within the message may still lie at a less aligned address in the block.
template <typename T> bool add_scalar(msgbuilder_t& obj, u16 field, MsgDataType datatype, T value) {
    u8* payload = nullptr;
    if (!add_node(obj, field, datatype, sizeof(T), sizeof(T), &payload)) return false;
    msgwire::store(payload, value);
    return true;
}

// `bytes` must not point into this builder's block, because add_node may free that block before
// the copy. With a count of 0 the node is still added, without a payload, and `bytes` is not read.
bool add_bytes(msgbuilder_t& obj, u16 field, MsgDataType datatype, const void* bytes, u64 count) {
    u8* payload = nullptr;
    if (!add_node(obj, field, datatype, count, 1, &payload)) return false;
    if (count > 0) std::memcpy(payload, bytes, count);
    return true;
}

} // namespace

void msgbuilder_init(msgbuilder_t& obj) {
    obj = msgbuilder_t{};
}

void msgbuilder_term(msgbuilder_t& obj) {
    memory_free(obj.data);
    obj = msgbuilder_t{};
}

// Keeps the block and its capacity for reuse and resets the positions, so new messages overwrite
// the earlier ones.
void msgbuilder_lock(msgbuilder_t& obj) {
    QM_ASSERT(obj.is_locked == false);
    obj.size = 0;
    obj.header_offset = 0;
    obj.container = 0;
    obj.last_child = 0;
    obj.depth = 0;
    obj.is_locked = true;
}

// Clears the header of the last message begun, so a pointer kept to it no longer finds a marker or
// a size. Earlier messages in the block keep their headers.
void msgbuilder_unlock(msgbuilder_t& obj) {
    QM_ASSERT(obj.is_locked);
    obj.is_locked = false;
    if (obj.data && u64(obj.header_offset) + sizeof(msg_t) <= obj.capacity)
        std::memset(obj.data + obj.header_offset, 0, sizeof(msg_t));
}

// At depth 0 `id` is the message id: a header is written first and the root node gets field 0.
// Deeper down `id` is the field number and the node joins the enclosing container. After success,
// one msgbuilder_end must close this level.
bool msgbuilder_begin(msgbuilder_t& obj, u16 id, MsgDataType datatype) {
    QM_ASSERT(obj.is_locked);
    QM_ASSERT(datatype == MSGDATATYPE_Object || datatype == MSGDATATYPE_Array);
    if (!obj.is_locked || !msgwire::is_container(datatype)) return false;
    if (obj.depth >= MSG_MAX_DEPTH) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Message, "message field %hu refused: nesting deeper than %u",
                   id, MSG_MAX_DEPTH);
        return false;
    }
    u16 field = id;
    if (obj.depth == 0) {
        const u64 header = align_up(obj.size, 4);
        if (header + sizeof(msg_t) >= obj.capacity &&
            !grow_buffer(obj, 2 * u64(obj.capacity) + 1088, header + sizeof(msg_t)))
            return false;
        pad_to(obj, header);
        msg_t* msg = reinterpret_cast<msg_t*>(obj.data + header);
        // num_bytes stays 0 until msgbuilder_end fills it in, which is how msgbuilder_add_msg
        // recognises an unfinished message.
        std::memset(msg, 0, sizeof(msg_t));
        msg->marker = MSG_MARKER;
        msg->msg_id = id;
        obj.header_offset = u32(header);
        obj.size = u32(header + sizeof(msg_t));
        obj.container = 0;
        obj.last_child = 0;
        field = 0;
    }
    const u64 node = align_up(obj.size, 4);
    if (node + sizeof(msgdata_t) >= obj.capacity &&
        !grow_buffer(obj, 2 * u64(obj.capacity) + 1040, node + sizeof(msgdata_t)))
        return false;
    pad_to(obj, node);
    msgdata_t* n = node_ptr(obj, u32(node));
    n->field = field;
    n->datatype = datatype;
    n->reserved = 0;
    n->base_offset = 0;
    obj.size = u32(node + sizeof(msgdata_t));
    // The header is located again because making room for the node may have moved the block since
    // `msg` was set. The root is reached through data_offset and needs no link.
    if (obj.depth == 0)
        reinterpret_cast<msg_t*>(obj.data + obj.header_offset)->data_offset = u32(node) - obj.header_offset;
    else
        link(obj, u32(node));
    // The open container keeps the enclosing container and its last child (this node) in its own
    // size and next words until it closes.
    n->num_bytes = obj.container;
    n->next_offset = obj.last_child;
    obj.container = u32(node);
    obj.last_child = 0;
    obj.depth++;
    return true;
}

bool msgbuilder_end(msgbuilder_t& obj, msg_t** out) {
    if (out) *out = nullptr;
    QM_ASSERT(obj.is_locked);
    if (!obj.is_locked || obj.depth == 0 || obj.data == nullptr) return false;
    msgdata_t* n = node_ptr(obj, obj.container);
    // Both saved words must be read before the lines below replace them with the node's real size
    // and link.
    const u32 enclosing = n->num_bytes;
    const u32 enclosing_last = n->next_offset;
    // The count runs from the first child to the end of the bytes used: container at 20,
    // base_offset 16 and size 100 give 100 - 36 = 64. Without children base_offset is 0, so the
    // container's own node is counted.
    const u64 children = u64(obj.size) - (u64(obj.container) + n->base_offset);
    n->num_bytes = u32(children);
    n->next_offset = 0;
    obj.depth--;
    obj.container = obj.depth == 0 ? 0 : enclosing;
    obj.last_child = obj.depth == 0 ? 0 : enclosing_last;
    // The level is already closed here, so the caller must not end it again after a refusal. A
    // refused root keeps num_bytes 0 in its header.
    if (children > MSGDATA_MAX_BYTES) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Message,
                   "message field %hu refused: %llu bytes of fields, at most %u", n->field,
                   (unsigned long long)children, MSGDATA_MAX_BYTES);
        return false;
    }
    if (obj.depth > 0) return true;
    msg_t* msg = reinterpret_cast<msg_t*>(obj.data + obj.header_offset);
    msg->num_bytes = obj.size - obj.header_offset;
    QM_ASSERT_AS(out != nullptr, "msg != nullptr");
    if (out) *out = msg;
    return true;
}

// The mark holds offsets, so it stays usable when the block grows.
msgbuildermark_t msgbuilder_mark(const msgbuilder_t& obj) {
    QM_ASSERT(obj.is_locked && obj.depth > 0);
    return msgbuildermark_t{obj.size, obj.container, obj.last_child, obj.depth};
}

// Drops what was added after the mark, including containers opened since. The container open at
// the mark must still be open, because msgbuilder_end overwrites the enclosing offsets kept in its
// node.
void msgbuilder_rewind(msgbuilder_t& obj, const msgbuildermark_t& mark) {
    QM_ASSERT(obj.is_locked);
    QM_ASSERT_AS(mark.depth > 0 && mark.container != 0 && mark.size <= obj.size,
                 "mark.depth > 0 && mark.size <= obj.size");
    if (!obj.is_locked || mark.depth == 0 || mark.container == 0 || mark.size > obj.size) return;
    obj.size = mark.size;
    obj.container = mark.container;
    obj.last_child = mark.last_child;
    obj.depth = mark.depth;
    // Unlink the first node added after the mark: the last child ends the list again, or the
    // container has no children again.
    if (obj.last_child != 0)
        node_ptr(obj, obj.last_child)->next_offset = 0;
    else
        node_ptr(obj, obj.container)->base_offset = 0;
}

// Counts from the last header begun, header included, so it also works while the message is still
// open. Right after msgbuilder_lock it is 0.
u32 msgbuilder_message_bytes(const msgbuilder_t& obj) {
    return obj.size > obj.header_offset ? obj.size - obj.header_offset : 0;
}

bool msgbuilder_add_bool(msgbuilder_t& obj, u16 field, bool value) {
    return add_scalar<u8>(obj, field, MSGDATATYPE_Bool, value ? 1 : 0);
}
bool msgbuilder_add_s32(msgbuilder_t& obj, u16 field, s32 value) {
    return add_scalar(obj, field, MSGDATATYPE_S32, value);
}
bool msgbuilder_add_u32(msgbuilder_t& obj, u16 field, u32 value) {
    return add_scalar(obj, field, MSGDATATYPE_U32, value);
}
bool msgbuilder_add_s64(msgbuilder_t& obj, u16 field, s64 value) {
    return add_scalar(obj, field, MSGDATATYPE_S64, value);
}
bool msgbuilder_add_u64(msgbuilder_t& obj, u16 field, u64 value) {
    return add_scalar(obj, field, MSGDATATYPE_U64, value);
}
bool msgbuilder_add_f32(msgbuilder_t& obj, u16 field, f32 value) {
    return add_scalar(obj, field, MSGDATATYPE_F32, value);
}

bool msgbuilder_add_str(msgbuilder_t& obj, u16 field, const string_t& text) {
    const char* cstr = string_cstr(text);
    const u64 length = string_length(text);
    // The stored text ends with a NUL, so one inside it would cut it short for a reader that takes
    // it as a C string.
    if (length > 0 && std::memchr(cstr, 0, length) != nullptr) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Message,
                   "message field %hu refused: its text of %llu bytes holds a NUL byte", field,
                   (unsigned long long)length);
        return false;
    }
    u8* payload = nullptr;
    // The terminator counts as payload: "abc" takes 4 bytes and an empty text takes 1.
    if (!add_node(obj, field, MSGDATATYPE_Str, length + 1, 1, &payload)) return false;
    if (length > 0) std::memcpy(payload, cstr, length);
    payload[length] = 0;
    return true;
}

bool msgbuilder_add_astr(msgbuilder_t& obj, u16 field, const stringarray_t& list) {
    return add_bytes(obj, field, MSGDATATYPE_AStr, stringarray_data(list), stringarray_num_bytes(list));
}

bool msgbuilder_add_raw(msgbuilder_t& obj, u16 field, const buffer_t& bytes) {
    return add_bytes(obj, field, MSGDATATYPE_Raw, buffer_ptr(bytes), buffer_num_bytes(bytes));
}

// Appends a copy of a whole message at the next multiple of 4. No node links to it, and container,
// last_child and depth stay as they are.
bool msgbuilder_add_msg(msgbuilder_t& obj, const msg_t* msg, msg_t** out) {
    if (out) *out = nullptr;
    if (msg == nullptr) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Message, "no message to copy");
        return false;
    }
    const u32 num_bytes = msgwire::num_bytes(msg);
    QM_ASSERT(num_bytes > 0);
    if (num_bytes == 0) return false;
    // A message inside this builder's own block moves with the block when it grows.
    const u8* source = msgwire::bytes(msg);
    const bool inside = obj.data && source >= obj.data && source < obj.data + obj.size;
    const u64 source_offset = inside ? u64(source - obj.data) : 0;
    const u64 at = align_up(obj.size, 4);
    if (at + num_bytes >= obj.capacity &&
        !grow_buffer(obj, num_bytes + 2 * u64(obj.capacity) + 1024, at + num_bytes))
        return false;
    if (inside) source = obj.data + source_offset;
    pad_to(obj, at);
    std::memcpy(obj.data + at, source, num_bytes);
    obj.size = u32(at + num_bytes);
    if (out) *out = reinterpret_cast<msg_t*>(obj.data + at);
    return true;
}

} // namespace qm
