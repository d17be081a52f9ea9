#pragma once
// The JSON form of messages, spoken by the external API and the script bridge. One message is one
// JSON object: "msg_type", "msg_id", "msg_seq_num", "msg_user_id" and "msg_result" first, then one
// member per top-level field, keyed by the field's registered name. Message and field ids travel as
// their registered names (msgnames.h). The two directions are not inverse: Raw bytes go out as
// Base64 text and come back as Str; integers come back as U32 (0 .. 4294967295) or S64; numbers
// with a fraction or an exponent come back as F32; arrays of strings (and empty arrays) as AStr.
// Nothing here keeps state: the writer and the builder are the caller's, used by one thread.

#include "qm/core/json.h"

namespace qm {

struct msg_t;
struct msgdata_t;
struct msgbuilder_t;

// ---- messages to JSON ----

// Writes the message as one JSON object, pretty (4-space indent) or compact. The writer must be
// locked and have no open block; it is left without one. The text refers to the writer's buffer
// (valid until it is locked again, unlocked or terminated). The empty string for a null message or
// when a field cannot be written (a field with id 0 beside named ones, a list or container whose
// field id has no registered name). An F32 field holding a NaN or an infinity is written as null
// and logged (Warning, Message), so the rest of the message still reaches its reader.
const string_t& msg_to_json(jsonwriter_t& writer, const msg_t* msg, bool pretty);
// Writes one field into the writer's current block: a member named by the field id's registered
// name inside an object (the empty name when it has none), an element inside an array (field 0).
// Containers and lists are written recursively; a container opened here is closed again before a
// failure is returned. False when the field does not fit the block or cannot be written.
bool jsonwriter_add_msgdata(jsonwriter_t& writer, u16 field, const msgdata_t* data);

// ---- JSON to messages ----

// Builds one message from a parsed document. The builder must be locked and hold no open container.
// The header members are decoded (an unknown or absent "msg_type" gives type value 3, an unknown
// "msg_id" id 0, "msg_result" other than true a nack); every other top-level member whose name is
// a registered field name becomes a field, the rest are skipped. A top-level array gives a message
// with id 0, type value 3 and an Array root holding the elements. Returns the message inside the
// builder's block (valid until it is unlocked or reused), or null: an empty document, a JSON null,
// a member of a nested object without a registered field name, or a builder that cannot grow. The
// builder then holds an unfinished message; unlock it.
msg_t* msg_from_json(msgbuilder_t& builder, const array_t<jsonvalue_t>& document);
// Appends the node (or subtree) for one JSON value under the field id into the builder's open
// container. False for a missing value, a JSON null, an unregistered member name inside an object,
// or a builder that cannot grow; containers opened here are closed in every case.
bool msgbuilder_add_json(msgbuilder_t& builder, u16 field, const jsonvalue_t* value);

} // namespace qm
