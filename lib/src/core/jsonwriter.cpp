// The JSON writer: nested blocks in the caller's frames over RapidJSON's compact and pretty writers.

#include "core/json_internal.h"

#include "qm/core/base64.h"
#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/memory.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>

namespace qm {

// Builds one JSON text at a time in a RapidJSON buffer, through either a compact or an indented
// writer. A caller locks the writer, begins a root block, adds values and nested blocks, and ends
// each block in reverse order; ending the root yields the finished text. The open blocks form a
// linked list through the callers' own jsonblock_t frames, with obj.block as the innermost. Each
// value is checked against that block before its key goes out, so a value refused for its place
// leaves the text unchanged.
struct jsonwriterlib_t {
    // Declared before the two writers because both are constructed on a reference to it.
    rapidjson::StringBuffer buffer{nullptr, 256};
    rapidjson::Writer<rapidjson::StringBuffer> compact{buffer};
    rapidjson::PrettyWriter<rapidjson::StringBuffer> pretty{buffer};

    jsonwriterlib_t() {
        pretty.SetIndent(' ', 4);
        pretty.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    }
};

namespace {

// The longest text the library takes in one call.
constexpr u64 MAX_TEXT = 0xFFFFFFFFu;

// Runs f on the writer that serves the current text.
template <typename F> bool with_writer(jsonwriter_t& obj, F f) {
    return obj.pretty ? f(obj.lib->pretty) : f(obj.lib->compact);
}

// Drops the finished text and forgets blocks still open, without touching their frames. The
// writers are reset along with the buffer because each remembers its nesting and whether a root
// was written; without that, the next root would be refused.
void reset(jsonwriter_t& obj) {
    string_term(obj.text);
    obj.block = nullptr;
    if (!obj.lib) return;
    obj.lib->buffer.Clear();
    obj.lib->compact.Reset(obj.lib->buffer);
    obj.lib->pretty.Reset(obj.lib->buffer);
    obj.lib->pretty.SetFormatOptions(rapidjson::kFormatSingleLineArray);
}

// Whether a value may go into the current block: a member (name given) of an object, or an element
// (no name) of an array.
bool in_place(const jsonwriter_t& obj, const string_t* name) {
    // With no open block there is no place for a value, so the root is always an object or an
    // array. Since a block opens only under the lock, and locking and unlocking both clear it,
    // this also refuses values outside a lock.
    if (!obj.lib || !obj.block) return false;
    if (name) return obj.block->kind == JSONTYPE_Object && string_length(*name) <= MAX_TEXT;
    return obj.block->kind == JSONTYPE_Array;
}

// Writes the key of a member; nothing for an element.
bool put_key(jsonwriter_t& obj, const string_t* name) {
    if (!name) return true;
    return with_writer(
        obj, [&](auto& w) { return w.Key(string_cstr(*name), rapidjson::SizeType(string_length(*name))); });
}

} // namespace

// ---- life cycle ----

bool jsonwriter_init(jsonwriter_t& obj) {
    string_init(obj.text);
    obj.block = nullptr;
    obj.is_locked = false;
    obj.pretty = true;
    obj.lib = memory_new<jsonwriterlib_t>(make_tag("jsw"), 0);
    return obj.lib != nullptr;
}

void jsonwriter_term(jsonwriter_t& obj) {
    string_term(obj.text);
    obj.block = nullptr;
    obj.is_locked = false;
    memory_free(obj.lib);
    obj.lib = nullptr;
}

void jsonwriter_lock(jsonwriter_t& obj) {
    QM_ASSERT(obj.is_locked == false);
    reset(obj);
    obj.is_locked = true;
}

// Releases the text that jsonwriter_end returned, so the caller must be done with it or have
// copied it by now.
void jsonwriter_unlock(jsonwriter_t& obj) {
    QM_ASSERT(obj.is_locked);
    reset(obj);
    obj.is_locked = false;
}

// ---- blocks ----

bool jsonwriter_begin_named(jsonwriter_t& obj, u8 kind, jsonblock_t& block, const string_t& name,
                            bool pretty) {
    QM_ASSERT(obj.is_locked);
    QM_ASSERT(&block != obj.block);
    if (!obj.is_locked || &block == obj.block || !obj.lib) return false;
    if (kind != JSONTYPE_Object && kind != JSONTYPE_Array) return false;
    if (obj.block) {
        const bool named = string_not_empty(name);
        // An empty name counts as no name: a block inside an object needs one, and a block inside
        // an array must not have one.
        if (obj.block->kind == JSONTYPE_Object ? !named : named) return false;
        if (named && (string_length(name) > MAX_TEXT || !put_key(obj, &name))) return false;
    } else {
        // One root per text.
        const bool written = obj.lib->compact.IsComplete() || obj.lib->pretty.IsComplete();
        QM_ASSERT_AS(!written, "the text's root is already written");
        if (written) return false;
        // Only the root chooses the layout; the argument is ignored for nested blocks, which must
        // go to the same writer as their parent.
        obj.pretty = pretty;
    }
    // The frame is linked, not copied, so it must stay alive and unmoved until its matching
    // jsonwriter_end.
    block.parent = obj.block;
    block.kind = kind;
    obj.block = &block;
    return with_writer(obj,
                       [&](auto& w) { return kind == JSONTYPE_Object ? w.StartObject() : w.StartArray(); });
}

bool jsonwriter_begin(jsonwriter_t& obj, u8 kind, jsonblock_t& block, bool pretty) {
    return jsonwriter_begin_named(obj, kind, block, empty_string(), pretty);
}

// Closes the innermost block. The text comes back only when that block was the root; a nested end
// returns the empty string, just as a failure does. The reference points into obj and holds until
// the next lock, unlock or term.
const string_t& jsonwriter_end(jsonwriter_t& obj) {
    QM_ASSERT(obj.is_locked);
    QM_ASSERT(obj.block != nullptr);
    if (!obj.block || !obj.lib) return empty_string();
    jsonblock_t* block = obj.block;
    const bool ok = with_writer(
        obj, [&](auto& w) { return block->kind == JSONTYPE_Object ? w.EndObject() : w.EndArray(); });
    // The block is popped even if the library reported a failure, so the caller's frame may go out
    // of scope either way.
    obj.block = block->parent;
    if (obj.block || !ok) return empty_string();
    rapidjson::StringBuffer& buffer = obj.lib->buffer;
    const char* text = buffer.GetString(); // adds the zero byte behind the text
    string_term(obj.text);
    string_init_cstrn(obj.text, text, buffer.GetSize());
    return obj.text;
}

// ---- values ----

bool jsonwriter_put_null(jsonwriter_t& obj, const string_t* name) {
    if (!in_place(obj, name) || !put_key(obj, name)) return false;
    return with_writer(obj, [&](auto& w) { return w.Null(); });
}

bool jsonwriter_put_bool(jsonwriter_t& obj, const string_t* name, bool value) {
    if (!in_place(obj, name) || !put_key(obj, name)) return false;
    return with_writer(obj, [&](auto& w) { return w.Bool(value); });
}

bool jsonwriter_put_int(jsonwriter_t& obj, const string_t* name, s64 value) {
    if (!in_place(obj, name) || !put_key(obj, name)) return false;
    return with_writer(obj, [&](auto& w) { return w.Int64(value); });
}

bool jsonwriter_put_float(jsonwriter_t& obj, const string_t* name, f32 value) {
    // Refused before the key is written: a key without its value would spoil the text.
    if (!std::isfinite(value) || !in_place(obj, name) || !put_key(obj, name)) return false;
    // Widening keeps the exact f32 value but shows its rounding: 0.1f is written as
    // 0.10000000149011612.
    return with_writer(obj, [&](auto& w) { return w.Double(double(value)); });
}

bool jsonwriter_put_string(jsonwriter_t& obj, const string_t* name, const string_t& value) {
    // The length is checked before the key is written and before the cast to the library's 32-bit
    // size, where 4294967296 bytes would turn into 0.
    if (string_length(value) > MAX_TEXT || !in_place(obj, name) || !put_key(obj, name)) return false;
    return with_writer(obj, [&](auto& w) {
        return w.String(string_cstr(value), rapidjson::SizeType(string_length(value)));
    });
}

bool jsonwriter_put_base64(jsonwriter_t& obj, const string_t* name, const buffer_t& value) {
    if (!in_place(obj, name)) return false;
    String text;
    // Encoding comes before any output, so a failure here leaves no key without a value.
    if (buffer_not_empty(value) && !base64_encode(text, value)) return false;
    return jsonwriter_put_string(obj, name, text);
}

bool jsonwriter_add_string(jsonwriter_t& obj, const string_t& value) {
    return jsonwriter_put_string(obj, nullptr, value);
}

bool jsonwriter_add_float(jsonwriter_t& obj, f32 value) {
    return jsonwriter_put_float(obj, nullptr, value);
}

bool jsonwriter_add_base64(jsonwriter_t& obj, const buffer_t& value) {
    return jsonwriter_put_base64(obj, nullptr, value);
}

// Passing the name's address marks a member even when the name is empty, unlike
// jsonwriter_begin_named, where an empty name means an element.
bool jsonwriter_add_string_field(jsonwriter_t& obj, const string_t& name, const string_t& value) {
    return jsonwriter_put_string(obj, &name, value);
}

bool jsonwriter_add_bool_field(jsonwriter_t& obj, const string_t& name, bool value) {
    return jsonwriter_put_bool(obj, &name, value);
}

bool jsonwriter_add_int_field(jsonwriter_t& obj, const string_t& name, s64 value) {
    return jsonwriter_put_int(obj, &name, value);
}

bool jsonwriter_add_float_field(jsonwriter_t& obj, const string_t& name, f32 value) {
    return jsonwriter_put_float(obj, &name, value);
}

bool jsonwriter_add_base64_field(jsonwriter_t& obj, const string_t& name, const buffer_t& value) {
    return jsonwriter_put_base64(obj, &name, value);
}

} // namespace qm
