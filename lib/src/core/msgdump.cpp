// The readable text form of a message for logs and diagnostics.

#include "qm/core/msg.h"

#include "qm/core/msgnames.h"
#include "qm/core/msgnode.h"
#include "qm/core/logtext.h"
#include "qm/core/string.h"

#include "core/msg_internal.h"

#include <cstring>

namespace qm {

using namespace msgwire;

namespace {

// Turns a message, or one node of its tree, into indented text appended to a string the caller
// owns. msg_dump writes the header lines and hands the children of the root node to msgdata_dump,
// which writes one labelled node and calls itself for nested objects and arrays. A failed append
// ends the dump with false, so the text can stop part-way through a message. Strings taken from
// the message pass through loggable before they are appended.
constexpr u32 MAX_INDENT = 16;
constexpr u32 RAW_DUMP_BYTES = 64;
// One literal serves every indent: a pointer moved towards its end leaves fewer blanks before the
// NUL.
const char blanks[MAX_INDENT + 1] = "                ";

bool dump_astr(string_t& text, const u8* bytes, u32 count) {
    // The strings of the packed list, each ended by its NUL; a last run without one is not a string.
    bool ok = string_append_cstr(text, " [");
    // For the bytes a NUL b NUL, the first NUL at 1 yields bytes 0 to 1 and moves start to 2, the
    // second at 3 yields the next string, and the text is ["a","b"]. Two NULs in a row give an
    // empty string, and a count of 0 gives [] without touching bytes.
    bool first = true;
    u32 start = 0;
    for (u32 i = 0; i < count && ok; ++i) {
        if (bytes[i] != 0) continue;
        const std::string shown =
            loggable(std::string_view(reinterpret_cast<const char*>(bytes + start), i - start));
        ok = (first || string_append_char(text, ',')) && string_append_char(text, '"') &&
             string_append_cstrn(text, shown.data(), shown.size()) && string_append_char(text, '"');
        first = false;
        start = i + 1;
    }
    return ok && string_append_cstr(text, "]\n");
}

// An endpoint id line: the display name registered for the id, or its number.
bool dump_endpoint(string_t& text, const char* label, u32 id) {
    String name;
    if (msgnode_get_name(id, name) && string_not_empty(name))
        return string_append_format(text, "%s%s\n", label, string_cstr(name));
    return string_append_format(text, "%s%u\n", label, id);
}

} // namespace

// The child nodes are followed as they stand, so the tree must have been validated before;
// msgframer_next does this and otherwise dumps only a header.
bool msgdata_dump(const msgdata_t* obj, string_t& text, u32 indent) {
    QM_ASSERT(obj != nullptr);
    if (!obj) return false;
    // Indent 4 points at blanks + 12 and leaves four blanks. From 16 on the pointer stays at the
    // start, so deeper nodes share one margin and the pointer never leaves the array.
    const char* pad = blanks + MAX_INDENT - (indent < MAX_INDENT ? indent : MAX_INDENT);
    const u16 field = node_field(obj);
    const string_t& name = msg_field_name(field);
    bool ok = string_not_empty(name) ? string_append_format(text, "%s%s:", pad, string_cstr(name))
                                     : string_append_format(text, "%sfield[%hu]:", pad, field);
    if (!ok) return false;

    const u32 num_bytes = node_num_bytes(obj);
    const u8* payload = node_base(obj) == 0 ? nullptr : node_payload(obj);
    // A node without a payload counts as 0 bytes whatever its size field says, which keeps the
    // branches below from reading through the null pointer.
    const u32 count = payload ? num_bytes : 0;
    const u8 dt = node_datatype(obj);
    switch (dt) {
    case MSGDATATYPE_Bool:
        // A payload of the wrong size shows as false here, while the number types below leave the
        // value blank.
        return string_append_format(text, " %s\n", count == 1 && payload[0] != 0 ? "true" : "false");
    case MSGDATATYPE_S32:
        return count == 4 ? string_append_format(text, " %d\n", load<s32>(payload))
                          : string_append_char(text, '\n');
    case MSGDATATYPE_U32:
        return count == 4 ? string_append_format(text, " %u\n", load<u32>(payload))
                          : string_append_char(text, '\n');
    case MSGDATATYPE_S64:
        return count == 8 ? string_append_format(text, " %lld\n", (long long)load<s64>(payload))
                          : string_append_char(text, '\n');
    case MSGDATATYPE_U64:
        return count == 8 ? string_append_format(text, " %llu\n", (unsigned long long)load<u64>(payload))
                          : string_append_char(text, '\n');
    case MSGDATATYPE_F32:
        return count == 4 ? string_append_format(text, " %f\n", double(load<f32>(payload)))
                          : string_append_char(text, '\n');
    case MSGDATATYPE_Str: {
        // Up to the first NUL inside the payload (validation makes that the last byte).
        const char* cstr = reinterpret_cast<const char*>(payload);
        // Without a payload or a NUL the length is 0 and the line shows empty quotes, so nothing
        // past count is read.
        const void* nul = count ? std::memchr(cstr, 0, count) : nullptr;
        const u64 length = nul ? u64(static_cast<const char*>(nul) - cstr) : 0;
        // A message may come from outside: its text shows escaped and cut, as any outside text.
        const std::string shown = loggable(std::string_view(cstr, length));
        return string_append_cstr(text, " \"") && string_append_cstrn(text, shown.data(), shown.size()) &&
               string_append_cstr(text, "\"\n");
    }
    case MSGDATATYPE_AStr:
        return dump_astr(text, payload, count);
    case MSGDATATYPE_Raw:
        // The full size is printed even when the hex part is cut: 100 bytes are announced as 100
        // and the first 64 are shown.
        return string_append_format(text, " %llu bytes (showing max 64)\n", (unsigned long long)count) &&
               string_hexdump(text, payload, count < RAW_DUMP_BYTES ? count : RAW_DUMP_BYTES) &&
               string_append_char(text, '\n');
    case MSGDATATYPE_Object:
    case MSGDATATYPE_Array:
        if (!string_append_char(text, '\n')) return false;
        for (const msgdata_t* child = msgdata_next_child(obj, nullptr); child;
             child = msgdata_next_child(obj, child)) {
            // The indent grows by two per level without a limit; only the padding made from it is
            // capped.
            if (!msgdata_dump(child, text, indent + 2)) return false;
        }
        return true;
    default:
        return string_append_char(text, '\n');
    }
}

// Appends without clearing the text first, which lets report_leftovers collect several headers in
// one string.
bool msg_dump(const msg_t* obj, string_t& text) {
    QM_ASSERT(obj != nullptr);
    if (!obj) return false;
    const u16 id = msg_id(obj);
    const string_t& id_name = msg_id_name(id);
    bool ok =
        string_append_format(text, "num_bytes:   %u\n", msg_num_bytes(obj)) &&
        string_append_format(text, "seq_num:     %u\n", msg_seq_num(obj)) &&
        string_append_format(text, "user_id:     %u\n", msg_user_id(obj)) &&
        dump_endpoint(text, "src_id:      ", msg_src(obj)) &&
        dump_endpoint(text, "dst_id:      ", msg_dst(obj)) &&
        string_append_format(text, "src_session: %u\n", msg_src_session(obj)) &&
        string_append_format(text, "dst_session: %u\n", msg_dst_session(obj)) &&
        (string_not_empty(id_name) ? string_append_format(text, "msg_id:      %s\n", string_cstr(id_name))
                                   : string_append_format(text, "msg_id:      %hu\n", id)) &&
        string_append_format(text, "type:        %s\n", string_cstr(MsgType_to_string(msg_type(obj)))) &&
        string_append_format(text, "flags:       0x%08x\n", msg_flags(obj));
    if (!ok) return false;
    const msgdata_t* root = msg_data(obj);
    // A header-only message ends here with success. Callers that hold just a header copy set
    // data_offset to 0 to get this result.
    if (!root) return true;
    // The root node gets no line of its own; its children start at the left margin below the
    // header.
    for (const msgdata_t* child = msgdata_next_child(root, nullptr); child;
         child = msgdata_next_child(root, child)) {
        if (!msgdata_dump(child, text, 0)) return false;
    }
    return true;
}

} // namespace qm
