// Message validation: decides whether bytes are a usable message. Every node is checked against the
// region its container gives it, so no node, payload or child lies outside the message, and the
// nesting depth is bounded. The first failed condition ends the check and is what gets reported;
// each condition's text is the check as written here.

#include "qm/core/msg.h"

#include "qm/core/json.h"
#include "qm/core/log.h"

#include "core/msg_internal.h"

#include <cstring>

namespace qm {

using namespace msgwire;

static_assert(MSG_MAX_DEPTH >= JSON_MAX_DEPTH,
              "a message built from any parsed JSON text must pass validation");

namespace {

// Reports the condition's text through *failure and makes the check fail.
#define QM_MSG_CHECK(cond, text)                                                                             \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            *failure = text;                                                                                 \
            return false;                                                                                    \
        }                                                                                                    \
    } while (0)

struct size_limits_t {
    u32 min_size;
    u32 max_size;
};

// By datatype: Bool, S32, U32, S64, U64, F32, Str, AStr, Raw, Object, Array.
constexpr size_limits_t SIZE_LIMITS[MSGDATATYPE_Count] = {
    {1, 1},
    {4, 4},
    {4, 4},
    {8, 8},
    {8, 8},
    {4, 4},
    {1, MSGDATA_MAX_BYTES},
    {0, MSGDATA_MAX_BYTES},
    {0, MSGDATA_MAX_BYTES},
    {0, MSGDATA_MAX_BYTES},
    {0, MSGDATA_MAX_BYTES},
};

// The checks of one node on its own: the node at `ptr`, whose 16 bytes the caller has found to
// end at or before `end`; its payload must end at or before `end` too. Containers' children are
// checked by validate_children.
inline __attribute__((always_inline)) bool check_node(const u8* ptr, const u8* end, const char** failure) {
    const msgdata_t* obj = node_at(ptr);
    const u8 dt = node_datatype(obj);
    QM_MSG_CHECK(dt < MSGDATATYPE_Count, "MsgDataType_is_valid(dt)");

    const u32 num_bytes = node_num_bytes(obj);
    const u32 base_offset = node_base(obj);
    const u32 next_offset = node_next(obj);
    QM_MSG_CHECK(num_bytes >= SIZE_LIMITS[dt].min_size, "obj->num_bytes >= min_size");
    QM_MSG_CHECK(num_bytes <= SIZE_LIMITS[dt].max_size, "obj->num_bytes <= max_size");

    QM_MSG_CHECK(base_offset == 0 || base_offset >= sizeof(msgdata_t),
                 "obj->base_offset == 0 || obj->base_offset >= sizeof(msgdata_t)");
    QM_MSG_CHECK(base_offset == 0 || num_bytes > 0, "obj->num_bytes > 0");

    const u64 extent = u64(base_offset) + num_bytes;
    QM_MSG_CHECK(next_offset == 0 || next_offset >= sizeof(msgdata_t),
                 "obj->next_offset >= sizeof(msgdata_t)");
    QM_MSG_CHECK(next_offset == 0 || next_offset >= extent,
                 "obj->next_offset >= obj->base_offset + obj->num_bytes");
    QM_MSG_CHECK(base_offset == 0 || extent <= u64(end - ptr),
                 "ptr + obj->base_offset + obj->num_bytes <= end");

    if (dt == MSGDATATYPE_Str) {
        // The text ends with its NUL, the payload's last byte, and holds no other.
        const char* cstr = reinterpret_cast<const char*>(ptr + base_offset);
        const u64 length = u64(num_bytes) - 1;
        QM_MSG_CHECK(base_offset != 0 && cstr[length] == 0 && std::memchr(cstr, 0, length) == nullptr,
                     "cstr[length] == 0 && length == strlen(cstr)");
    } else if (!is_container(dt)) {
        QM_MSG_CHECK(base_offset != 0 || num_bytes == 0, "obj->base_offset != 0 || obj->num_bytes == 0");
    }
    return true;
}

// The children of the container at `ptr` (at `depth`, its own checks passed) and everything below
// them: every child's node and payload lie inside the children region.
bool validate_children(const u8* ptr, u32 depth, const char** failure) {
    QM_MSG_CHECK(depth < MSG_MAX_DEPTH, "depth < MSG_MAX_DEPTH");
    const msgdata_t* obj = node_at(ptr);
    const u32 base_offset = node_base(obj);
    if (base_offset == 0) return true;
    const u64 extent = u64(base_offset) + node_num_bytes(obj);
    const u8* region_end = ptr + extent;
    const u8* child = ptr + base_offset;
    for (;;) {
        QM_MSG_CHECK(sizeof(msgdata_t) <= u64(region_end - child), "ptr + sizeof(msgdata_t) <= end");
        if (!check_node(child, region_end, failure)) return false;
        if (is_container(node_datatype(node_at(child))) && !validate_children(child, depth + 1, failure))
            return false;
        const u32 next = node_next(node_at(child));
        if (next == 0) return true;
        QM_MSG_CHECK(next <= extent - sizeof(msgdata_t),
                     "next->next_offset <= obj->base_offset + obj->num_bytes - sizeof(msgdata_t)");
        QM_MSG_CHECK(next <= u64(region_end - child), "ptr + sizeof(msgdata_t) <= end");
        child += next;
    }
}

// The node at `ptr` and everything below it (see check_node).
bool validate_node(const u8* ptr, const u8* end, u32 depth, const char** failure) {
    if (!check_node(ptr, end, failure)) return false;
    return !is_container(node_datatype(node_at(ptr))) || validate_children(ptr, depth, failure);
}

// The checks of the header and the root node. `available` is how many bytes may be read.
bool validate_header(const msg_t* obj, u64 available, const char** failure) {
    QM_MSG_CHECK(obj != nullptr, "obj != nullptr");
    QM_MSG_CHECK(available >= sizeof(msg_t), "length >= sizeof(msg_t)");
    QM_MSG_CHECK(marker(obj) == MSG_MARKER, "obj->marker == MSG_MARKER");
    const u8 mt = type_byte(obj);
    QM_MSG_CHECK(MsgType_is_valid(mt), "MsgType_is_valid(mt)");
    const u32 data_offset = msgwire::data_offset(obj);
    const u32 num_bytes = msgwire::num_bytes(obj);
    QM_MSG_CHECK(data_offset == 0 || data_offset >= sizeof(msg_t),
                 "obj->data_offset == 0 || obj->data_offset >= sizeof(msg_t)");
    if (data_offset == 0) {
        QM_MSG_CHECK(num_bytes == sizeof(msg_t), "obj->num_bytes == sizeof(msg_t)");
        QM_MSG_CHECK(available >= num_bytes, "length >= obj->num_bytes");
        return true;
    }
    QM_MSG_CHECK(num_bytes >= sizeof(msg_t) + sizeof(msgdata_t),
                 "obj->num_bytes >= sizeof(msg_t) + sizeof(msgdata_t)");
    QM_MSG_CHECK(available >= num_bytes, "length >= obj->num_bytes");
    QM_MSG_CHECK(u64(data_offset) + sizeof(msgdata_t) <= num_bytes,
                 "obj->data_offset + sizeof(msgdata_t) <= obj->num_bytes");
    const msgdata_t* data = node_at(bytes(obj) + data_offset);
    QM_MSG_CHECK(num_bytes == u64(data_offset) + node_base(data) + node_num_bytes(data),
                 "obj->num_bytes == obj->data_offset + data->base_offset + data->num_bytes");
    QM_MSG_CHECK(is_container(node_datatype(data)),
                 "data->datatype == MSGDATATYPE_Object || data->datatype == MSGDATATYPE_Array");
    QM_MSG_CHECK(node_next(data) == 0, "data->next_offset == 0");
    return true;
}

#undef QM_MSG_CHECK

} // namespace

bool msgdata_validate(const msgdata_t* obj, u32 depth) {
    if (obj == nullptr) return false;
    const u8* ptr = bytes(obj);
    const u64 own = u64(node_base(obj)) + node_num_bytes(obj);
    const u8* end = ptr + (node_base(obj) == 0 || own < sizeof(msgdata_t) ? sizeof(msgdata_t) : own);
    const char* failure = nullptr;
    return validate_node(ptr, end, depth, &failure);
}

bool msg_validate(const msg_t* obj, bool check_data, bool log) {
    // The message is taken to be as long as its header says.
    const char* failure = nullptr;
    bool ok = validate_header(obj, UINT64_MAX, &failure);
    if (ok && check_data && msgwire::data_offset(obj) != 0) {
        const u8* root = bytes(obj) + msgwire::data_offset(obj);
        ok = validate_node(root, bytes(obj) + msgwire::num_bytes(obj), 0, &failure);
    }
    if (!ok && log) log_printf(LOGLEVEL_Error, LOGCATEGORY_Message, "failed msgdata validation: %s", failure);
    return ok;
}

bool msg_is_valid(const msg_t* obj) {
    return msg_validate(obj, true, true);
}

const msg_t* msg_from_bytes(const void* ptr, u64 length) {
    const char* failure = nullptr;
    const msg_t* obj = static_cast<const msg_t*>(ptr);
    if (ptr == nullptr || !validate_header(obj, length, &failure)) return nullptr;
    return obj;
}

msg_t* msg_from_bytes(void* ptr, u64 length) {
    return const_cast<msg_t*>(msg_from_bytes(static_cast<const void*>(ptr), length));
}

} // namespace qm
