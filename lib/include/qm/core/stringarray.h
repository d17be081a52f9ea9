#pragma once
// A list of strings kept as one packed run of bytes (every string followed by its zero byte, in the
// order the strings were added) plus one view per string and the view's offset in the run. Views
// refer into the packed bytes and own nothing; they stay valid until the list is next changed,
// cleared or released. The list can be kept sorted (byte order) for binary search. A zero-initialised
// record must still be given stringarray_init; a list belongs to one thread at a time. Strings are
// never removed one by one: a list only grows until it is cleared.

#include "qm/core/array.h"
#include "qm/core/string.h"

namespace qm {

struct stringarray_t {
    buffer_t buffer{};         // the packed bytes (tag "s[]", BUFFERFLAG_Grow)
    array_t<string_t> array{}; // one view per string, in list order; its is_sorted is the list's
    array_t<u64> offsets{};    // each view's offset in the packed bytes, in list order
};

// ---- life cycle ----

// An empty, sorted list; the three parts carry the tag "s[]".
void stringarray_init(stringarray_t& obj);
// Releases the three parts; size 0.
void stringarray_term(stringarray_t& obj);
// Size 0 and sorted; the blocks stay for the next strings.
void stringarray_clear(stringarray_t& obj);
// The NUL-terminated strings stored back to back in the caller's bytes, referred to in place (no
// copy): valid only while those bytes live. A last run without a zero byte is ignored. The list is
// unsorted when it holds any string. The first change copies the bytes into a block of the list's
// own.
bool stringarray_init_packed(stringarray_t& obj, const void* bytes, u64 count);
// The tokens of a copy of the text, split at any byte of `separators`; runs of separators give no
// empty tokens. The list is unsorted when it has tokens.
bool stringarray_init_split(stringarray_t& obj, const string_t& text, const char* separators);
bool stringarray_init_split(stringarray_t& obj, const char* text, const char* separators);
// Clears the destination, then appends every string of the source.
bool stringarray_copy(stringarray_t& dst, const stringarray_t& src);

// ---- changes ----
// Each copies the string's bytes into the list (the string may be one of the list's own views) and
// returns false, leaving the list as it was, when memory runs out.

bool stringarray_append(stringarray_t& obj, const string_t& text);
// Inserts at index (0 .. size). A sorted list stays sorted only when the neighbours allow it.
bool stringarray_insert(stringarray_t& obj, const string_t& text, u64 index);
// Inserts at the sorted place, before an equal string; the list must be sorted.
bool stringarray_insort(stringarray_t& obj, const string_t& text);

// ---- queries ----

// Binary search of a sorted list. Found: true and *index of an equal string. Not found: false and
// *index the insertion position. index may be null.
bool stringarray_bfind(const stringarray_t& obj, const string_t& text, u64* index);
// Linear search: true and *index of the first equal string; *index is untouched when none is.
bool stringarray_lfind(const stringarray_t& obj, const string_t& text, u64* index);
bool stringarray_lcontains(const stringarray_t& obj, const string_t& text);
// The view at index. An index out of range is reported and gives an empty string.
const string_t& stringarray_get(const stringarray_t& obj, u64 index);

inline u64 stringarray_size(const stringarray_t& obj) {
    return obj.array.size;
}
inline bool stringarray_is_empty(const stringarray_t& obj) {
    return obj.array.size == 0;
}
inline bool stringarray_not_empty(const stringarray_t& obj) {
    return obj.array.size != 0;
}
// The packed bytes and their count: the form of a string list inside a message.
inline const u8* stringarray_data(const stringarray_t& obj) {
    return obj.buffer.ptr;
}
inline u64 stringarray_num_bytes(const stringarray_t& obj) {
    return obj.buffer.num_bytes;
}

// Walks strings stored back to back in the packed form without building a list: calls each(view)
// for every string in order, the view referring into the bytes (no copy, no block). A last run
// without a zero byte is ignored, as stringarray_init_packed ignores it.
template <typename Each> void stringarray_each_packed(const void* bytes, u64 count, Each&& each) {
    const char* text = static_cast<const char*>(bytes);
    for (u64 start = 0, i = 0; text && i < count; ++i) {
        if (text[i] != 0) continue;
        string_t view;
        string_init_cstrn(view, text + start, i - start);
        each(static_cast<const string_t&>(view));
        start = i + 1;
    }
}

// Same number of strings and each pair equal, in order.
bool stringarray_eq(const stringarray_t& a, const stringarray_t& b);
inline bool stringarray_ne(const stringarray_t& a, const stringarray_t& b) {
    return !stringarray_eq(a, b);
}

// ---- the owning class ----

// A stringarray_t that releases itself. Copies copy the strings (stringarray_copy).
class Stringarray : public stringarray_t {
public:
    Stringarray();
    Stringarray(const Stringarray& other);
    Stringarray(Stringarray&& other) noexcept;
    virtual ~Stringarray();

    Stringarray& operator=(const Stringarray& other);
    Stringarray& operator=(Stringarray&& other) noexcept;

    bool owned = true;
};

} // namespace qm
