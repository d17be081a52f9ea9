/*
 * Keeps an ordered list of strings whose bytes lie zero-terminated in one packed buffer. Two
 * parallel arrays describe them: views (text and length) for reading, and the offset of each
 * string in the buffer, from which the views are pointed again when the block moves. A list is
 * built whole from packed bytes or split text, or grown through stringarray_insert, where append,
 * insort and copy all end up. New bytes go to the end of the buffer whatever the index, so offsets
 * need not ascend. The owning class at the end adds construction, copying and moving on top of
 * these functions.
 */
#include "qm/core/stringarray.h"

#include "qm/core/log.h"

#include <cstring>

namespace qm {

namespace {

constexpr u32 STRINGARRAY_TAG = make_tag("s[]");

// A view of `length` bytes at `text` (the empty string for 0).
string_t make_view(const char* text, u64 length) {
    string_t view;
    string_init(view);
    // For length 0 `text` is not used, so an empty view does not point into the packed bytes;
    // repoint_views relies on this when it passes over empty views.
    if (length) string_init_cstrn(view, text, length);
    return view;
}

// Points every view at its offset in the packed bytes again, after the block moved.
void repoint_views(stringarray_t& obj) {
    const u64 count = array_size(obj.array);
    if (count == 0) return;
    string_t* views = begin(obj.array);
    const u64* offsets = array_ptr(obj.offsets);
    if (views == nullptr || offsets == nullptr) return;
    const char* packed = reinterpret_cast<const char*>(obj.buffer.ptr);
    for (u64 i = 0; i < count; ++i) {
        if (views[i].length) views[i].cstr = packed + offsets[i];
    }
}

// Drops packed bytes past `num_bytes` again (after a failed insertion).
void truncate_packed(stringarray_t& obj, u64 num_bytes) {
    // Nothing was stored before the failed insertion, so the buffer goes back to empty; otherwise
    // locking and unlocking at the smaller size sets the old end again.
    if (num_bytes == 0) {
        buffer_clear(obj.buffer);
        return;
    }
    u8* data = nullptr;
    if (buffer_lock(obj.buffer, num_bytes, &data)) buffer_unlock(obj.buffer, num_bytes);
}

// Appends one view and its offset while the list is being built (split, packed lists).
bool append_view(stringarray_t& obj, u64 offset, u64 length) {
    // The view takes its address from the buffer as it is now, so the packed bytes must be
    // complete and stay in place while a list is built this way.
    const string_t view = make_view(reinterpret_cast<const char*>(obj.buffer.ptr) + offset, length);
    if (!array_append(obj.array, view)) return false;
    if (!array_append(obj.offsets, offset)) {
        // Both arrays must keep the same length, because index i means the same string in each; a
        // view without its offset is taken out again.
        array_remove(obj.array, array_size(obj.array) - 1, 1);
        return false;
    }
    return true;
}

// Ends building a list from packed bytes: unsorted when it has strings; offsets ascend.
void finish_built(stringarray_t& obj) {
    // No strings are compared while building, so even a list with one string counts as unsorted,
    // and stringarray_insort asserts on it until it has been sorted.
    obj.array.is_sorted = array_size(obj.array) == 0;
    obj.offsets.is_sorted = true;
}

} // namespace

// ---- life cycle --------------------------------------------------------------------------------

void stringarray_init(stringarray_t& obj) {
    buffer_init(obj.buffer);
    buffer_set_tag(obj.buffer, STRINGARRAY_TAG);
    buffer_set_flags(obj.buffer, 0, BUFFERFLAG_Grow);
    array_init(obj.array, STRINGARRAY_TAG);
    array_init(obj.offsets, STRINGARRAY_TAG);
}

void stringarray_term(stringarray_t& obj) {
    buffer_term(obj.buffer);
    array_term(obj.array);
    array_term(obj.offsets);
}

void stringarray_clear(stringarray_t& obj) {
    buffer_clear(obj.buffer);
    array_clear(obj.array);
    array_clear(obj.offsets);
}

// Each zero byte ends one string: the 5 bytes "a", 0, "b", "c", 0 give "a" at offset 0 and "bc" at
// offset 2. Two zero bytes in a row give an empty string, and bytes after the last zero byte are
// not listed. Null or zero bytes give an empty list and true.
bool stringarray_init_packed(stringarray_t& obj, const void* bytes, u64 count) {
    stringarray_init(obj);
    if (bytes == nullptr || count == 0) return true;
    buffer_reference(obj.buffer, bytes, count);
    const u8* data = static_cast<const u8*>(bytes);
    u64 start = 0;
    for (u64 i = 0; i < count; ++i) {
        if (data[i] != 0) continue;
        if (!append_view(obj, start, i - start)) {
            // The strings added so far are dropped, and the new init leaves an empty list that the
            // caller can still use or terminate.
            stringarray_term(obj);
            stringarray_init(obj);
            return false;
        }
        start = i + 1;
    }
    finish_built(obj);
    return true;
}

bool stringarray_init_split(stringarray_t& obj, const char* text, const char* separators) {
    return stringarray_init_split(obj, string_make(text), separators);
}

bool stringarray_init_split(stringarray_t& obj, const string_t& text, const char* separators) {
    stringarray_init(obj);
    const u64 length = string_length(text);
    if (length == 0) return true;
    // Without separators the text is cut at its own zero bytes alone, so ordinary text becomes one
    // string.
    if (separators == nullptr) separators = "";
    const u64 num_bytes = length + 1;
    u8* data = nullptr;
    // The whole text is copied before the first view is made, so the block need not grow while
    // append_view stores addresses into it. The extra byte holds the zero of a token that runs to
    // the end of the text.
    if (!buffer_lock(obj.buffer, num_bytes, &data)) return false;
    std::memcpy(data, string_cstr(text), length);
    data[length] = 0;
    buffer_unlock(obj.buffer, num_bytes);

    // Tokens are cut in place: the byte ending each one becomes its zero byte.
    const auto is_separator = [separators](u8 c) { return c != 0 && std::strchr(separators, c) != nullptr; };
    // With "," the text ",a,,bc" gives "a" at offset 1 and "bc" at offset 4: runs of separators
    // are skipped and yield no empty strings. A zero byte inside the text is not a separator but
    // ends a token, so "a", 0, 0, "b" gives "a", "" and "b".
    u64 at = 0;
    while (at < length) {
        while (at < length && is_separator(data[at]))
            ++at;
        if (at >= length) break;
        const u64 start = at;
        while (at < length && !is_separator(data[at]) && data[at] != 0)
            ++at;
        const u64 end = at;
        data[end] = 0;
        if (!append_view(obj, start, end - start)) {
            stringarray_term(obj);
            stringarray_init(obj);
            return false;
        }
        // Steps over the byte just overwritten with zero; otherwise the next round would read it
        // as an empty token.
        ++at;
    }
    finish_built(obj);
    return true;
}

// Appends string by string, so dst gets its bytes packed in list order even if those of src are
// not. The old content of dst goes first; on failure dst is left empty or with the strings copied
// so far.
bool stringarray_copy(stringarray_t& dst, const stringarray_t& src) {
    if (&dst == &src) return true;
    stringarray_clear(dst);
    const u64 count = stringarray_size(src);
    if (count == 0) return true;
    if (!buffer_reserve(dst.buffer, stringarray_num_bytes(src))) return false;
    for (u64 i = 0; i < count; ++i) {
        if (!stringarray_append(dst, stringarray_get(src, i))) return false;
    }
    return true;
}

// ---- changes -----------------------------------------------------------------------------------

bool stringarray_append(stringarray_t& obj, const string_t& text) {
    return stringarray_insert(obj, text, stringarray_size(obj));
}

bool stringarray_insert(stringarray_t& obj, const string_t& text, u64 index) {
    const u64 size = array_size(obj.array);
    QM_ASSERT(index <= size);
    if (index > size) return false;

    // 1. The text and its zero byte go to the end of the packed bytes. The text may be one of this
    //    list's views: its bytes are found again at the same offset once the block has moved.
    const u64 old_num_bytes = obj.buffer.num_bytes;
    const u8* old_ptr = obj.buffer.ptr;
    const u64 length = string_length(text);
    const char* source = string_cstr(text);
    // `source_offset` must be taken before the buffer is locked, since that may move the block and
    // leave `source` dangling. With "ab", 0, "cd", 0 packed (6 bytes), inserting the list's own
    // "cd" remembers offset 3, grows to 9 bytes and copies from offset 3 to offset 6.
    const bool inside = old_ptr != nullptr && reinterpret_cast<const u8*>(source) >= old_ptr &&
                        reinterpret_cast<const u8*>(source) < old_ptr + old_num_bytes;
    const u64 source_offset = inside ? u64(reinterpret_cast<const u8*>(source) - old_ptr) : 0;
    u8* data = nullptr;
    if (!buffer_lock(obj.buffer, old_num_bytes + length + 1, &data)) return false;
    if (length)
        std::memcpy(data + old_num_bytes, inside ? data + source_offset : reinterpret_cast<const u8*>(source),
                    length);
    data[old_num_bytes + length] = 0;
    buffer_unlock(obj.buffer, old_num_bytes + length + 1);

    // 2. Views follow a moved block.
    if (obj.buffer.ptr != old_ptr) repoint_views(obj);

    // 3. The new view, and whether the list stays sorted.
    const string_t view = make_view(reinterpret_cast<const char*>(obj.buffer.ptr) + old_num_bytes, length);
    // The neighbours are compared before the insertion, while views[index] is still the string
    // that will follow the new one. Equal neighbours keep the list sorted.
    const string_t* views = array_ptr(obj.array);
    const bool was_sorted = obj.array.is_sorted;
    const bool sorted = was_sorted && (index == 0 || string_compare(views[index - 1], view) <= 0) &&
                        (index == size || string_compare(views[index], view) >= 0);
    if (!array_insert_internal(obj.array, view, index)) {
        truncate_packed(obj, old_num_bytes);
        return false;
    }
    obj.array.is_sorted = sorted;

    // 4. The offset, with its own sorted flag by the same neighbour rule.
    const u64* offsets = array_ptr(obj.offsets);
    // Inserting "a" before a lone "b" puts its bytes at offset 2, so the offsets become 2, 0: the
    // strings are still sorted, the offsets no longer are.
    const bool offsets_sorted = obj.offsets.is_sorted &&
                                (index == 0 || offsets[index - 1] <= old_num_bytes) &&
                                (index == size || offsets[index] >= old_num_bytes);
    if (!array_insert_internal(obj.offsets, old_num_bytes, index)) {
        // Undoes step 3 as well, so that views, sorted flag and packed bytes again describe the
        // list before the call.
        array_remove(obj.array, index, 1);
        obj.array.is_sorted = was_sorted;
        truncate_packed(obj, old_num_bytes);
        return false;
    }
    obj.offsets.is_sorted = offsets_sorted;

    QM_ASSERT(array_size(obj.array) == array_size(obj.offsets));
    return true;
}

bool stringarray_insort(stringarray_t& obj, const string_t& text) {
    QM_ASSERT(obj.array.is_sorted);
    // The first position whose string is not smaller: an equal string goes before its equal.
    const string_t* views = array_ptr(obj.array);
    // Positions below lo hold smaller strings, those from hi on hold none that is smaller. For "b"
    // in "a", "b", "b" the range 0..3 shrinks to 0..1 and then to 1..1, so the new string goes to
    // index 1.
    u64 lo = 0;
    u64 hi = array_size(obj.array);
    while (lo < hi) {
        const u64 mid = lo + (hi - lo) / 2;
        if (string_compare(views[mid], text) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return stringarray_insert(obj, text, lo);
}

// ---- queries -----------------------------------------------------------------------------------

bool stringarray_bfind(const stringarray_t& obj, const string_t& text, u64* index) {
    return array_find(obj.array, text, index);
}

// Compares from the front, so it needs no sorted list and finds the first of several equal
// strings. `index` may be null and is left untouched when nothing matches.
bool stringarray_lfind(const stringarray_t& obj, const string_t& text, u64* index) {
    const string_t* views = array_ptr(obj.array);
    const u64 count = array_size(obj.array);
    for (u64 i = 0; i < count; ++i) {
        if (string_eq(views[i], text)) {
            if (index) *index = i;
            return true;
        }
    }
    return false;
}

bool stringarray_lcontains(const stringarray_t& obj, const string_t& text) {
    return stringarray_lfind(obj, text, nullptr);
}

// Returns the list's own view, not a copy, so a later change to the list can alter or invalidate
// it. An index out of range yields a shared empty string.
const string_t& stringarray_get(const stringarray_t& obj, u64 index) {
    if (index >= array_size(obj.array)) {
        QM_ASSERT_TEXT("index < obj.size");
        static const string_t empty = string_make(nullptr);
        return empty;
    }
    return array_ptr(obj.array)[index];
}

// Order counts: the same strings at other positions make the lists differ. Sorted flags and the
// layout of the packed bytes play no part.
bool stringarray_eq(const stringarray_t& a, const stringarray_t& b) {
    const u64 count = stringarray_size(a);
    if (count != stringarray_size(b)) return false;
    const string_t* va = array_ptr(a.array);
    const string_t* vb = array_ptr(b.array);
    for (u64 i = 0; i < count; ++i) {
        if (!string_eq(va[i], vb[i])) return false;
    }
    return true;
}

// ---- the owning class ----------------------------------------------------------------------------

Stringarray::Stringarray() {
    stringarray_init(*this);
}

Stringarray::Stringarray(const Stringarray& other) : Stringarray() {
    stringarray_copy(*this, other);
}

Stringarray::Stringarray(Stringarray&& other) noexcept : stringarray_t(other) {
    // The views keep pointing into the same packed block, now held by this list.
    stringarray_init(other);
}

Stringarray::~Stringarray() {
    if (owned) stringarray_term(*this);
}

// Assigning a list to itself is caught by the address check in stringarray_copy, before anything
// is cleared.
Stringarray& Stringarray::operator=(const Stringarray& other) {
    stringarray_copy(*this, other);
    return *this;
}

Stringarray& Stringarray::operator=(Stringarray&& other) noexcept {
    if (this == &other) return *this;
    // The old content must be released before the fields are overwritten, and `other` is
    // initialised afterwards so that two lists do not hold the same block. Without the self check
    // above, this would release the very content to be moved.
    stringarray_term(*this);
    static_cast<stringarray_t&>(*this) = static_cast<const stringarray_t&>(other);
    stringarray_init(other);
    return *this;
}

} // namespace qm
