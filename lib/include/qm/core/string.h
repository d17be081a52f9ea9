#pragma once
// The byte string of the program (string_t, defined in base.h): UTF-8 by convention, always
// NUL-terminated, `cstr` never null once initialised (an empty string points at one shared static
// empty text and owns no block). A string either refers to text owned elsewhere (storage
// Reference) or holds one reference on a tagged block of its own (storage DynamicAllocation,
// cstr == mem). Copies share the block; every write goes through string_lock / string_unlock, which
// gives the writer a private copy first, so a shared block is never written and strings of
// different threads may share blocks. A string itself belongs to one thread at a time.
// Writers return false (and leave the text as it was) when memory runs out.

#include "qm/core/base.h"

#include <cstdarg>
#include <string>

namespace qm {

// Code point callbacks for the editing functions (for example utf8_is_space, utf8_toupper).
using codepoint_predicate_fn = bool (*)(u32 codepoint);
using codepoint_mapper_fn = u32 (*)(u32 codepoint);

// ---- the lock protocol: the one way text is written ----

// Makes the string writable with room for n bytes plus the terminating zero and gives the write
// pointer (afterwards cstr == mem). The existing text, cut to n bytes, stays at the start. A
// shared or referring string first gets a private block. False with *out null when the allocation
// fails; the string is then unchanged.
bool string_lock(string_t& obj, u64 n, char** out);
// As string_lock for a writer that writes the text from its start (a file read): a new block is
// neither zeroed nor given the old text, so its bytes stay unset until written. What the string
// reads between this lock and string_unlock is not to be relied on; string_unlock at the length
// written makes exactly the written bytes the text. Never end it with string_unlock_strlen.
bool string_lock_for_overwrite(string_t& obj, u64 n, char** out);
// Ends a write: writes the terminating zero at `length` and sets the length.
void string_unlock(string_t& obj, u64 length);
// Ends a write, taking the length from the zero byte the writer left.
void string_unlock_strlen(string_t& obj);
// Makes room for n bytes and keeps the text.
bool string_reserve(string_t& obj, u64 n);

// ---- life cycle ----

// Empty: the shared empty text, tag "str", memory flags 0, string flags BUFFERFLAG_Grow.
void string_init(string_t& obj);
// Refers to the caller's text without copying; null or "" gives the empty string.
void string_init_cstr(string_t& obj, const char* cstr);
// Refers to `length` bytes of the caller's text, which must have a zero byte at `length`; null, 0
// or a text starting with a zero byte gives the empty string. A text without that zero byte is
// reported and copied into a block of the string's own.
void string_init_cstrn(string_t& obj, const char* cstr, u64 length);
// As the two above on an existing string: its block is released first; tag and flags stay.
void string_set_cstr(string_t& obj, const char* cstr);
void string_set_cstrn(string_t& obj, const char* cstr, u64 length);
// Releases the block and leaves an empty string with tag "str" and flags 0.
void string_term(string_t& obj);
// Length 0. A dynamic string without BUFFERFLAG_FreeOnClear keeps a block of its own (a private
// one when it was shared) for the next write; otherwise the block is released.
void string_clear(string_t& obj);
// Stores the memory flags (passed to memory_alloc) and the string flags; BUFFERFLAG_Grow is always
// added to the string flags.
void string_set_flags(string_t& obj, u32 memory_flags, u32 string_flags);

// A record referring to the caller's text (no copy, no block); valid while that text lives.
string_t string_make(const char* cstr);

// ---- assignment ----

// An empty source clears the destination; a dynamic source without BUFFERFLAG_DoNotShare is
// shared (one more reference on its block); any other source is copied into the destination's
// own block. The result stands alone: it never refers to text owned elsewhere.
bool string_copy(string_t& dst, const string_t& src);
// As string_copy, except that a referring source (without BUFFERFLAG_DoNotShare) makes the
// destination refer to the same text; it is then valid only while that text lives.
bool string_assign(string_t& dst, const string_t& src);
// Copies a NUL-terminated text into the destination's own block; null or "" clears.
bool string_copy_cstr(string_t& dst, const char* cstr);
// Copies `length` bytes and adds the zero byte; null or 0 clears.
bool string_copy_cstrn(string_t& dst, const char* cstr, u64 length);
// Copies a standard string re-encoded as valid UTF-8: every malformed sequence, surrogate or value
// above U+10FFFF becomes U+FFFD. The copy ends at the first zero byte.
bool string_copy_stdstring(string_t& dst, const std::string& src);
void string_to_stdstring(const string_t& src, std::string& out);
// Sets a new time-based (version 1) UUID text, 36 lower-case characters. Unique within the process,
// also across threads.
bool string_set_uuid(string_t& dst);

// ---- queries ----

inline const char* string_cstr(const string_t& obj) {
    return obj.cstr ? obj.cstr : "";
}
inline u64 string_length(const string_t& obj) {
    return obj.length;
}
inline bool string_is_empty(const string_t& obj) {
    return obj.length == 0;
}
inline bool string_not_empty(const string_t& obj) {
    return obj.length != 0;
}
// hash_bytes over the text.
u32 string_hash(const string_t& obj);

// ---- appending and formatting ----

bool string_append(string_t& obj, const string_t& text);
// Null or "" does nothing.
bool string_append_cstr(string_t& obj, const char* cstr);
// Null or 0 does nothing.
bool string_append_cstrn(string_t& obj, const char* bytes, u64 length);
bool string_append_char(string_t& obj, char c);
// Replace the text with the formatted text (printf conventions). A result of 0 bytes or a
// formatting error leaves the string empty. The arguments must not point into the string's own
// text.
bool string_format(string_t& obj, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool string_vformat(string_t& obj, const char* format, va_list args);
// Append the formatted text; a formatting error keeps the old text. The arguments must not point
// into the string's own text.
bool string_append_format(string_t& obj, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool string_append_vformat(string_t& obj, const char* format, va_list args);
// Appends a hex dump of the bytes, one line per 16 bytes:
// "00000010  41 42 43 44                                       |ABCD|\n". Nothing for a count of 0.
bool string_hexdump(string_t& obj, const void* bytes, u64 count);

// ---- comparing and searching ----

// Same text pointer, or same length and bytes.
bool string_eq(const string_t& a, const string_t& b);
inline bool string_ne(const string_t& a, const string_t& b) {
    return !string_eq(a, b);
}
// 0 for the same pointer, else the byte order of the texts (negative, 0, positive).
int string_compare(const string_t& a, const string_t& b);
// As string_eq with ASCII case ignored.
bool string_eq_nocase(const string_t& a, const string_t& b);
// Whether `needle` occurs in `obj` (an empty needle always does).
bool string_contains(const string_t& obj, const string_t& needle);
bool string_contains_nocase(const string_t& obj, const string_t& needle);
// Whether some code point of the text satisfies the predicate.
bool string_has_char_if(const string_t& obj, codepoint_predicate_fn predicate);
inline bool string_contains(const string_t& obj, codepoint_predicate_fn predicate) {
    return string_has_char_if(obj, predicate);
}

// ---- code point editing ----
// The text is walked as UTF-8; a malformed sequence is reported and the walk stops there, leaving
// the rest of the text as it is.

// Replaces each code point c by mapper(c) when both are ASCII; other code points stay.
bool string_map_chars(string_t& obj, codepoint_mapper_fn mapper);
// Removes every code point for which the predicate is true, keeping the order of the others.
bool string_remove_chars(string_t& obj, codepoint_predicate_fn predicate);
// Remove the trailing / leading / both code points for which the predicate is true.
bool string_trim_end(string_t& obj, codepoint_predicate_fn predicate);
bool string_trim_start(string_t& obj, codepoint_predicate_fn predicate);
bool string_trim(string_t& obj, codepoint_predicate_fn predicate);

// ---- the owning class ----

// A string_t that releases itself: memory flags 0, string flags BUFFERFLAG_FreeOnClear with
// BUFFERFLAG_Grow. Copies share the block like string_copy; they never refer to foreign text.
class String : public string_t {
public:
    String();
    // A copy of the text (null gives the empty string).
    String(const char* cstr);
    String(const char* bytes, u64 length);
    String(const string_t& other);
    String(const String& other);
    String(String&& other) noexcept;
    virtual ~String();

    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;
    String& operator=(const string_t& other);
    String& operator=(const char* cstr);

    bool owned = true;
};

// The element order of arrays of strings (array_find, array_insort): byte order.
inline int array_compare(const string_t& element, const string_t& key) {
    return string_compare(element, key);
}

} // namespace qm
