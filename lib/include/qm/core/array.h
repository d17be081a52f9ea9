#pragma once
// Growable typed arrays. An array_t<T> keeps `size` elements packed in a buffer_t (tag "a[]",
// BUFFERFLAG_Grow unless the owner chose others) and an `is_sorted` flag that binary search and
// sorted insertion rely on; an empty array is sorted. Elements are copied and moved as raw bytes:
// the array never runs constructors or destructors, so the owner of elements that own memory releases
// them itself. Writable access gives the array a block of its own first (copy on write), so a block
// shared with a copy is never written. An array belongs to one thread at a time. A zero-initialised
// array is empty; its first write gives it the tag "a[]" and BUFFERFLAG_Grow.
//
// Element order: array_find and array_insort compare with array_compare(element, key), which by
// default uses operator<. An element type ordered by something else (a mapping, a text in byte order)
// gets an overload `int array_compare(const T& element, const K& key)` declared in namespace qm next
// to the type; it is found when the templates are instantiated.
//
// Failures to allocate are reported through the assertion "ok" and logged at Error in the General
// category as "ARRAY OPERATION FAILED"; the array is then unchanged and the operation returns false.
// An index out of range is reported through the assertion handler and never reaches outside the block:
// reads give a zero element, writes land in a zeroed scratch element of the calling thread.

#include "qm/core/buffer.h"

namespace qm {

// ---- life cycle ----

// Size 0, sorted, an empty buffer with the given tag and BUFFERFLAG_Grow.
template <typename T> void array_init(array_t<T>& obj, u32 tag = make_tag("a[]"));
// Size 0, sorted, buffer_term of the buffer.
template <typename T> void array_term(array_t<T>& obj);
// Size 0, sorted; the block stays for the next write (unless BUFFERFLAG_FreeOnClear).
template <typename T> void array_clear(array_t<T>& obj);
// Makes dst an array equal to src (sharing src's block where it can, as buffer_copy_owned).
template <typename T> bool array_copy(array_t<T>& dst, const array_t<T>& src);

// ---- queries ----

template <typename T> u64 array_size(const array_t<T>& obj);
template <typename T> bool array_is_empty(const array_t<T>& obj);
template <typename T> bool array_not_empty(const array_t<T>& obj);
// The elements for reading (null when the array is empty).
template <typename T> const T* array_ptr(const array_t<T>& obj);
// The element at index for reading; an index out of range gives a zero element.
template <typename T> const T& array_get(const array_t<T>& obj, u64 index);
// The element at index for writing, in a block the array holds alone. An index out of range, or a
// block that cannot be made private, gives the calling thread's zeroed scratch element.
template <typename T> T& array_get(array_t<T>& obj, u64 index);
// Writable range over the elements (private block first, as array_get); null when empty or when no
// private block could be made.
template <typename T> T* begin(array_t<T>& obj);
template <typename T> T* end(array_t<T>& obj);
// Read-only range over the elements.
template <typename T> const T* begin(const array_t<T>& obj);
template <typename T> const T* end(const array_t<T>& obj);
// Binary search of a sorted array. Found: true and *index of an equal element. Not found: false and
// *index the position where array_insort would place the key. index may be null.
template <typename T, typename K> bool array_find(const array_t<T>& obj, const K& key, u64* index);

// ---- changes ----

// Writable room for count elements in a private block; the first min(count, size) elements keep
// their values, the rest is zero. Ends with array_unlock.
template <typename T> bool array_lock(array_t<T>& obj, u64 count, T** out);
// Ends a write: the array now holds count elements.
template <typename T> void array_unlock(array_t<T>& obj, u64 count);
// Inserts a copy of the element at index (0 .. size); is_sorted is left to the caller. The element
// may be one of the array's own.
template <typename T> bool array_insert_internal(array_t<T>& obj, const T& element, u64 index);
// Inserts a copy of the element at the end; the array is marked unsorted unless it was empty.
template <typename T> bool array_append(array_t<T>& obj, const T& element);
// Inserts a copy of the element at its sorted place (before an equal element); the array stays sorted.
template <typename T> bool array_insort(array_t<T>& obj, const T& element);
// Removes size elements from index on, keeping the order of the rest; an emptied array is sorted.
template <typename T> bool array_remove(array_t<T>& obj, u64 index, u64 size);

// ---- scope holder ----

// An array that is initialised on entry and ended (size 0, buffer_term) when the scope is left, also
// when an exception passes. Use it wherever an array_t<T> is expected.
template <typename T> class ArrayScope : public array_t<T> {
public:
    explicit ArrayScope(u32 tag = make_tag("a[]")) { array_init(*this, tag); }
    ~ArrayScope() { array_term(*this); }
    ArrayScope(const ArrayScope&) = delete;
    ArrayScope& operator=(const ArrayScope&) = delete;
};

} // namespace qm

#include "qm/core/inline/array.inl"
