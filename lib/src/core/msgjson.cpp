// The JSON form of messages: a message written through the JSON writer, and a parsed JSON document
// built into a message.

#include "qm/core/msgjson.h"

#include "core/json_internal.h"
#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/enums.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/msgnames.h"
#include "qm/core/stringarray.h"

#include <cmath>

namespace qm {

// Converts in both directions between messages and JSON. Writing goes from msg_to_json through
// jsonwriter_add_msgdata, which calls write_block for containers and is called back for each
// child. Reading goes from msg_from_json through msgbuilder_add_json, which recurses through the
// array and object helpers in the same way. Header values travel as members beside the fields of
// the top-level object, and field names are translated by the name registry, so names must be
// registered before either direction is used. Data types are chosen anew from the JSON values on
// reading, so a message may come back with other types than it had.
static_assert(JSON_MAX_DEPTH <= MSG_MAX_DEPTH,
              "every parsed JSON document must fit the message nesting limit");

namespace {

// The header member names shared by both directions. They must not be registered as field names:
// msg_from_json passes over these members only because the registry gives field 0 for them.
const string_t KEY_TYPE = QM_STATIC_STRING("msg_type");
const string_t KEY_ID = QM_STATIC_STRING("msg_id");
const string_t KEY_SEQ_NUM = QM_STATIC_STRING("msg_seq_num");
const string_t KEY_USER_ID = QM_STATIC_STRING("msg_user_id");
const string_t KEY_RESULT = QM_STATIC_STRING("msg_result");

// The type value of a message whose JSON form names no known type.
constexpr u32 MSGTYPE_VALUE_UNKNOWN = MSGTYPE_Count;

// Writes a list of strings, or the children of a container, as a block of its own.
bool write_block(jsonwriter_t& writer, const string_t* name, u8 kind, const msgdata_t* data) {
    // The block is a local handed to the writer by reference, so once opened it has to be ended
    // before this function returns.
    jsonblock_t block;
    const bool opened = name ? jsonwriter_begin_named(writer, kind, block, *name, true)
                             : jsonwriter_begin(writer, kind, block, true);
    if (!opened) return false;
    bool ok = true;
    if (msgdata_type(data) == MSGDATATYPE_AStr) {
        // A string list has no child nodes, so it is unpacked first and each string is written as
        // an unnamed element.
        Stringarray list;
        ok = msgdata_get_astr(data, list);
        for (u64 i = 0; ok && i < stringarray_size(list); i++)
            ok = jsonwriter_put_string(writer, nullptr, stringarray_get(list, i));
    } else {
        // Field 0 makes jsonwriter_add_msgdata write a child without a name, as JSON array
        // elements require.
        const bool as_array = kind == JSONTYPE_Array;
        for (const msgdata_t* child = msgdata_next_child(data, nullptr); ok && child;
             child = msgdata_next_child(data, child))
            ok = jsonwriter_add_msgdata(writer, as_array ? u16(0) : msgdata_field(child), child);
    }
    // Runs after a failed child too, so that the enclosing block is current again for the caller.
    jsonwriter_end(writer);
    return ok;
}

// Picks the message form from the elements: ["a","b"] becomes a packed string list, while ["a",1]
// becomes an array node with two children. The choice needs a full pass over the elements before
// anything is built.
bool add_json_array(msgbuilder_t& builder, u16 field, const jsonvalue_t* value) {
    // Stays true for an empty array, so [] becomes a string list without strings.
    bool all_strings = true;
    for (const jsonvalue_t* e = json_next(value, nullptr); e && all_strings; e = json_next(value, e))
        all_strings = json_type(e) == JSONTYPE_String;
    if (all_strings) {
        Stringarray list;
        for (const jsonvalue_t* e = json_next(value, nullptr); e; e = json_next(value, e)) {
            if (!stringarray_append(list, json_string(e))) return false;
        }
        return msgbuilder_add_astr(builder, field, list);
    }
    // Each JSON level opens at most one message level, which is why comparing the two depth limits
    // at compile time is enough.
    if (!msgbuilder_begin(builder, field, MSGDATATYPE_Array)) return false;
    bool ok = true;
    for (const jsonvalue_t* e = json_next(value, nullptr); ok && e; e = json_next(value, e))
        ok = msgbuilder_add_json(builder, 0, e);
    msg_t* unused = nullptr;
    // The end call stands first so that the level is closed even when an element failed; with ok
    // in front it would be skipped.
    return msgbuilder_end(builder, &unused) && ok;
}

// A member whose name is not a registered field fails the whole object. msg_from_json is more
// lenient at the top level, where it skips such members.
bool add_json_object(msgbuilder_t& builder, u16 field, const jsonvalue_t* value) {
    if (!msgbuilder_begin(builder, field, MSGDATATYPE_Object)) return false;
    bool ok = true;
    for (const jsonvalue_t* m = json_next(value, nullptr); ok && m; m = json_next(value, m)) {
        const u16 member = msg_field_from_name(json_name(m));
        ok = member != 0 && msgbuilder_add_json(builder, member, m);
    }
    msg_t* unused = nullptr;
    return msgbuilder_end(builder, &unused) && ok;
}

} // namespace

// ---- messages to JSON ----

bool jsonwriter_add_msgdata(jsonwriter_t& writer, u16 field, const msgdata_t* data) {
    QM_ASSERT_AS(writer.block != nullptr, "obj.block != nullptr");
    if (!writer.block || !data) return false;
    // Field 0 means no name at all and is used for array elements.
    const string_t* name = field ? &msg_field_name(field) : nullptr;
    switch (msgdata_type(data)) {
    case MSGDATATYPE_Bool: {
        bool value = false;
        return msgdata_get_bool(data, value) && jsonwriter_put_bool(writer, name, value);
    }
    case MSGDATATYPE_S32: {
        s32 value = 0;
        return msgdata_get_s32(data, value) && jsonwriter_put_int(writer, name, value);
    }
    case MSGDATATYPE_U32: {
        u32 value = 0;
        // Widened to 64 bits before the signed output, so 4294967295 stays positive.
        return msgdata_get_u32(data, value) && jsonwriter_put_int(writer, name, s64(value));
    }
    case MSGDATATYPE_S64: {
        s64 value = 0;
        return msgdata_get_s64(data, value) && jsonwriter_put_int(writer, name, value);
    }
    case MSGDATATYPE_U64: {
        // Through the signed output: the same 64 bits.
        u64 value = 0;
        // Values from 2^63 up therefore appear negative: 18446744073709551615 is written as -1.
        return msgdata_get_u64(data, value) && jsonwriter_put_int(writer, name, s64(value));
    }
    case MSGDATATYPE_F32: {
        f32 value = 0;
        if (!msgdata_get_f32(data, value)) return false;
        if (std::isfinite(value)) return jsonwriter_put_float(writer, name, value);
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Message,
                   "JSON form of field %hu (%s): %f has no JSON number, written as null", field,
                   string_cstr(msg_field_name(field)), double(value));
        // The member stays present in the JSON, but msgbuilder_add_json refuses null, so this
        // field cannot be read back.
        return jsonwriter_put_null(writer, name);
    }
    case MSGDATATYPE_Str: {
        string_t text;
        string_init(text);
        return msgdata_get_str(data, text) && jsonwriter_put_string(writer, name, text);
    }
    case MSGDATATYPE_AStr:
    case MSGDATATYPE_Array:
        return write_block(writer, name, JSONTYPE_Array, data);
    case MSGDATATYPE_Object:
        return write_block(writer, name, JSONTYPE_Object, data);
    case MSGDATATYPE_Raw: {
        buffer_t bytes;
        buffer_init(bytes);
        // Reading this back gives a string field holding the base64 text, because JSON has no type
        // that marks raw bytes.
        return msgdata_get_raw(data, bytes) && jsonwriter_put_base64(writer, name, bytes);
    }
    default:
        return false;
    }
}

// Needs a locked writer with no open block. Failure is reported as an empty string, never as
// partial JSON.
const string_t& msg_to_json(jsonwriter_t& writer, const msg_t* msg, bool pretty) {
    QM_ASSERT_AS(writer.is_locked, "obj.is_locked");
    QM_ASSERT_AS(writer.block == nullptr, "obj.block == nullptr");
    if (!writer.is_locked || writer.block || !msg) return empty_string();
    jsonblock_t root;
    if (!jsonwriter_begin(writer, JSONTYPE_Object, root, pretty)) return empty_string();
    // The result member is the inverse of the nack flag: true for a message that is not a nack.
    // msg_from_json turns it round again.
    bool ok = jsonwriter_add_string_field(writer, KEY_TYPE, MsgType_to_string(msg_type(msg))) &&
              jsonwriter_add_string_field(writer, KEY_ID, msg_id_name(msg_id(msg))) &&
              jsonwriter_add_int_field(writer, KEY_SEQ_NUM, msg_seq_num(msg)) &&
              jsonwriter_add_int_field(writer, KEY_USER_ID, msg_user_id(msg)) &&
              jsonwriter_add_bool_field(writer, KEY_RESULT, !msg_is_nack(msg));
    if (const msgdata_t* data = msg_data(msg)) {
        for (const msgdata_t* child = msgdata_next_child(data, nullptr); ok && child;
             child = msgdata_next_child(data, child))
            ok = jsonwriter_add_msgdata(writer, msgdata_field(child), child);
    }
    // The root block is closed whether or not the members succeeded; ok only decides which text is
    // returned.
    const string_t& text = jsonwriter_end(writer);
    return ok ? text : empty_string();
}

// ---- JSON to messages ----

bool msgbuilder_add_json(msgbuilder_t& builder, u16 field, const jsonvalue_t* value) {
    switch (json_type(value)) {
    case JSONTYPE_String:
        return msgbuilder_add_str(builder, field, json_string(value));
    case JSONTYPE_Number: {
        if (value->is_real) return msgbuilder_add_f32(builder, field, json_double(value));
        const s64 integer = json_int(value);
        // The shift tests whether the value fits 32 unsigned bits. 4294967295 gives 0 and becomes
        // a U32; 4294967296 gives 1 and becomes an S64. A negative number has its high bits set,
        // so -1 also becomes an S64.
        if ((u64(integer) >> 32) == 0) return msgbuilder_add_u32(builder, field, u32(integer));
        return msgbuilder_add_s64(builder, field, integer);
    }
    case JSONTYPE_True:
        return msgbuilder_add_bool(builder, field, true);
    case JSONTYPE_False:
        return msgbuilder_add_bool(builder, field, false);
    case JSONTYPE_Object:
        return add_json_object(builder, field, value);
    case JSONTYPE_Array:
        return add_json_array(builder, field, value);
    default: // null, or no value at all
        return false;
    }
}

// The builder must be locked and at depth 0. The message is returned by msgbuilder_end, and null
// stands for every failure.
msg_t* msg_from_json(msgbuilder_t& builder, const array_t<jsonvalue_t>& document) {
    QM_ASSERT_AS(builder.is_locked, "obj.is_locked");
    QM_ASSERT_AS(builder.depth == 0, "obj.depth == 0");
    if (!builder.is_locked || builder.depth != 0) return nullptr;
    const jsonvalue_t* root = json_root(document);
    if (!root) return nullptr;

    const bool is_array = json_type(root) == JSONTYPE_Array;
    u16 id = 0;
    u32 type = MSGTYPE_VALUE_UNKNOWN;
    u32 seq_num = 0;
    u32 user_id = 0;
    bool nack = false;
    // A top-level array has no members to hold header values, so its message keeps id 0, sequence
    // number 0 and the unknown type.
    if (!is_array) {
        type = MsgType_from_string(json_string(json_member(root, KEY_TYPE)));
        id = msg_id_from_name(json_string(json_member(root, KEY_ID)));
        // Only the low 32 bits are kept: 4294967301 gives 5 and -1 gives 4294967295.
        seq_num = u32(u64(json_int(json_member(root, KEY_SEQ_NUM))));
        user_id = u32(u64(json_int(json_member(root, KEY_USER_ID))));
        const jsonvalue_t* result = json_member(root, KEY_RESULT);
        // A missing member means no nack, while a value other than true, including null or a
        // number, sets the flag.
        nack = result && json_type(result) != JSONTYPE_True;
    }

    if (!msgbuilder_begin(builder, id, is_array ? MSGDATATYPE_Array : MSGDATATYPE_Object)) return nullptr;
    for (const jsonvalue_t* child = json_next(root, nullptr); child; child = json_next(root, child)) {
        if (is_array) {
            // The elements of a top-level array are kept, under field 0 as in any array.
            if (!msgbuilder_add_json(builder, 0, child)) return nullptr;
            continue;
        }
        const u16 field = msg_field_from_name(json_name(child));
        if (field == 0) continue; // a header member, or a name that is not a field
        if (!msgbuilder_add_json(builder, field, child)) return nullptr;
    }
    msg_t* msg = nullptr;
    if (!msgbuilder_end(builder, &msg) || !msg) return nullptr;
    // These fields are written last because the message pointer exists only after the outermost
    // msgbuilder_end; the id was already given to msgbuilder_begin.
    msg->msg_type = type;
    msg->seq_num = seq_num;
    msg->user_id = user_id;
    if (nack) msg->flags |= MSGFLAG_Nack;
    return msg;
}

} // namespace qm
