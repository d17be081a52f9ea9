#pragma once
// JSON documents and the JSON writer.
// - A document is a flat array_t<jsonvalue_t> (tag "a[]", grow by half): nodes in document order,
//   each container before its children, linked by 32-bit indices; node 0 is the root. The document
//   owns the texts of its nodes' names and strings (most refer into one block per parse); json_term
//   releases them, so a text that must outlive the document is copied (string_copy). A document
//   belongs to one thread at a time. Strings never hold a NUL byte: a \u0000 escape is a parse error.
//   Names and strings are UTF-8: a byte sequence that is not UTF-8 is a parse error.
// - Reading runs RapidJSON's reader over the text; nesting deeper than JSON_MAX_DEPTH containers is
//   a parse error, so no text can exhaust the stack of the reader or of code that walks a document.
// - A jsonwriter_t serves any number of texts, one at a time: lock, begin the root, add values and
//   nested blocks (records in the caller's frame, in strict nesting), end the root (which yields the
//   text), unlock. The text refers to the writer's own buffer. One thread at a time.

#include "qm/core/array.h"
#include "qm/core/string.h"

namespace qm {

// The deepest nesting a document may have: containers open at once, the root included.
constexpr u32 JSON_MAX_DEPTH = 64;

enum JsonType : u8 {
    JSONTYPE_String = 0,
    JSONTYPE_Number = 1,
    JSONTYPE_Object = 2,
    JSONTYPE_Array = 3,
    JSONTYPE_True = 4,
    JSONTYPE_False = 5,
    JSONTYPE_Null = 6,
    JSONTYPE_None = 7, // what json_type reports for a missing node
};

// One node of a document.
struct jsonvalue_t {
    JsonType type = JSONTYPE_Null;
    string_t name{};   // member name of an object member; empty for array elements and the root
    string_t string{}; // text of a String node (escapes decoded, UTF-8); empty otherwise
    const array_t<jsonvalue_t>* document = nullptr;
    s32 next = -1;         // index of the next sibling, -1 for none
    s32 first_child = -1;  // index of the first child, -1 for none
    u64 count = 0;         // children of an Object or Array
    s64 integer = 0;       // an integer's value; a real's value truncated toward zero (clamped to s64)
    f32 real = 0;          // the value as float (clamped to the float range)
    u8 is_real = 0;        // 1 when written with a fraction or exponent, or an integer beyond 64 bits
    void* texts = nullptr; // the block holding the texts of the nodes one parse added (in its first node)
};

// ---- documents: life cycle ----

// Empty document: tag "a[]", grow by half.
void json_init(array_t<jsonvalue_t>& obj);
// Releases the texts of every node, then the array.
void json_term(array_t<jsonvalue_t>& obj);
// Parses the text into the document, appending nodes after any it holds (the document is expected
// empty; the root stays node 0). A UTF-8 byte order mark at the start is skipped; the text ends at
// its first NUL. On failure logs "JSON parse failed: <reason>" with the byte offset and up to 80
// characters of the text from there (Error, General), keeps the nodes added so far, returns false.
bool json_parse(array_t<jsonvalue_t>& obj, const string_t& text);
// The same, refusing a text that holds more than `max_values` values (objects, arrays and their
// members and elements each count as one): it fails with the reason "The document holds more than
// <max_values> values." at the first value past the bound, so a short text of many small values
// cannot make the parse take memory out of all proportion (every value takes one node).
bool json_parse(array_t<jsonvalue_t>& obj, const string_t& text, u64 max_values);
// Node 0, or null for an empty document.
const jsonvalue_t* json_root(const array_t<jsonvalue_t>& obj);

// ---- nodes: every getter accepts a null node ----

// The node's type; JSONTYPE_None for null.
JsonType json_type(const jsonvalue_t* obj);
// The member name; the empty string for null.
const string_t& json_name(const jsonvalue_t* obj);
// The text of a String node; the empty string otherwise.
const string_t& json_string(const jsonvalue_t* obj);
// The integer of a Number node; 0 otherwise.
s64 json_int(const jsonvalue_t* obj);
// The float value of a Number node; 0 otherwise.
f32 json_double(const jsonvalue_t* obj);
// True only for a True node.
bool json_bool(const jsonvalue_t* obj);
// Empties the buffer, then decodes the Base64 text of a String node into it. Not a String, or an
// empty text: the buffer stays empty and the result is false, as for a text that is not Base64.
bool json_base64(const jsonvalue_t* obj, buffer_t& out);
// The element count of an Array node; 0 for every other node, objects included.
u64 json_size(const jsonvalue_t* obj);
// The n-th element of an Array node; null when not an Array or too short.
const jsonvalue_t* json_at(const jsonvalue_t* obj, u64 n);
// The first child when prev is null, else prev's next sibling; null at the end. Objects and arrays.
const jsonvalue_t* json_next(const jsonvalue_t* obj, const jsonvalue_t* prev);
// The first child named exactly `name` (byte comparison), or null. A linear scan.
const jsonvalue_t* json_member(const jsonvalue_t* obj, const string_t& name);

// ---- the writer ----

struct jsonwriterlib_t; // the library's buffer and writers

// One open object or array of a writer, in the caller's storage.
struct jsonblock_t {
    jsonblock_t* parent = nullptr;
    u8 kind = 0; // JSONTYPE_Object or JSONTYPE_Array
};

struct jsonwriter_t {
    string_t text{};              // the finished text; refers to the library's buffer
    jsonblock_t* block = nullptr; // innermost open block
    bool is_locked = false;
    bool pretty = true;             // which writer serves the current text
    jsonwriterlib_t* lib = nullptr; // buffer (256 bytes at first), compact and pretty writers
};

// Empty text, no block, unlocked, pretty; sets up the library's buffer and writers (4-space indent,
// arrays on one line). False when they could not be allocated: every later write then fails.
bool jsonwriter_init(jsonwriter_t& obj);
// Releases the text and the library's buffers.
void jsonwriter_term(jsonwriter_t& obj);
// Starts a text: clears the text and the buffer (keeping its memory), resets both writers.
void jsonwriter_lock(jsonwriter_t& obj);
// Ends the use of a text: clears the text and the buffer.
void jsonwriter_unlock(jsonwriter_t& obj);

// Opens an object (JSONTYPE_Object) or array (JSONTYPE_Array) whose record is the caller's block.
// Inside an object the name must not be empty, inside an array it must be empty. For the root the
// pretty flag chooses the writer for the whole text and a name is ignored. False (nothing written)
// for another kind, a misplaced name or a second root.
bool jsonwriter_begin_named(jsonwriter_t& obj, u8 kind, jsonblock_t& block, const string_t& name,
                            bool pretty);
bool jsonwriter_begin(jsonwriter_t& obj, u8 kind, jsonblock_t& block, bool pretty);
// Closes the current block. Closing the root gives the finished text (valid until the writer is
// locked, unlocked or terminated); otherwise the empty string.
const string_t& jsonwriter_end(jsonwriter_t& obj);

// Elements of the current block, which must be an array. False and nothing written otherwise, and
// for a NaN or infinite number.
bool jsonwriter_add_string(jsonwriter_t& obj, const string_t& value);
bool jsonwriter_add_float(jsonwriter_t& obj, f32 value);
// The bytes as a Base64 string; no bytes give "".
bool jsonwriter_add_base64(jsonwriter_t& obj, const buffer_t& value);

// Members of the current block, which must be an object (the name may be empty). False and nothing
// written otherwise, and for a NaN or infinite number.
bool jsonwriter_add_string_field(jsonwriter_t& obj, const string_t& name, const string_t& value);
bool jsonwriter_add_bool_field(jsonwriter_t& obj, const string_t& name, bool value);
bool jsonwriter_add_int_field(jsonwriter_t& obj, const string_t& name, s64 value);
bool jsonwriter_add_float_field(jsonwriter_t& obj, const string_t& name, f32 value);
bool jsonwriter_add_base64_field(jsonwriter_t& obj, const string_t& name, const buffer_t& value);

// ---- scope holders ----

// A document initialised on entry and terminated when the scope ends.
class JsonDocument : public array_t<jsonvalue_t> {
public:
    JsonDocument() { json_init(*this); }
    ~JsonDocument() { json_term(*this); }
    JsonDocument(const JsonDocument&) = delete;
    JsonDocument& operator=(const JsonDocument&) = delete;
};

// An owning writer: initialised on construction, terminated on destruction.
class JsonWriter : public jsonwriter_t {
public:
    JsonWriter() { jsonwriter_init(*this); }
    ~JsonWriter() { jsonwriter_term(*this); }
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;
};

} // namespace qm
