#pragma once
// UTF-8 walking and code point helpers, and the two tolerant float comparisons.
// A utf8iter_t walks a NUL-terminated UTF-8 text that the caller owns and keeps alive; it never
// reads past the terminating zero. A zeroed iterator (as made) is positioned nowhere; one thread at
// a time. Malformed text is reported through the assertion handler and ends the walk.

#include "qm/core/base.h"

namespace qm {

struct utf8iter_t {
    u32 codepoint = 0; // the current code point
    u64 offset = 0;    // its byte offset in the text
    u64 length = 0;    // its length in bytes (1 to 4); 0 before the first step
    const char* cstr = nullptr;
};

// ---- walking ----

// Positions on the code point that starts at byte `offset`; an offset at (or past) the end of the
// text positions on the last code point. False for a null or empty text, and when the text is
// malformed there (reported).
bool utf8_iter_init(utf8iter_t& it, const char* cstr, u64 offset);
// Zeroes the iterator.
void utf8_iter_term(utf8iter_t& it);
// Moves to the following code point; false at the end of the text or at a malformed sequence
// (reported), leaving the iterator where it was.
bool utf8_iter_next(utf8iter_t& it);
// Moves to the preceding code point; false at the start of the text or when no lead byte is found
// within four bytes (reported), leaving the iterator where it was.
bool utf8_iter_prev(utf8iter_t& it);

inline u32 utf8_iter_codepoint(const utf8iter_t& it) {
    return it.codepoint;
}
inline u64 utf8_iter_offset(const utf8iter_t& it) {
    return it.offset;
}
inline u64 utf8_iter_length(const utf8iter_t& it) {
    return it.length;
}

// ---- code points ----

// Below 128.
inline bool utf8_is_ascii(u32 codepoint) {
    return codepoint < 128;
}
// Tab, line feed, carriage return or blank.
inline bool utf8_is_space(u32 codepoint) {
    return codepoint == '\t' || codepoint == '\n' || codepoint == '\r' || codepoint == ' ';
}
// ASCII case change through the C library; code points from 128 up are returned unchanged.
u32 utf8_tolower(u32 codepoint);
u32 utf8_toupper(u32 codepoint);

// ---- floats ----

// Equal within ten single-precision epsilons: an absolute 1.1920929e-6 when the smaller of the two
// values (not of their magnitudes) is below 1, else relative to that smaller value. A NaN equals
// nothing.
bool float_eq(f32 a, f32 b);
inline bool float_ne(f32 a, f32 b) {
    return !float_eq(a, b);
}

} // namespace qm
