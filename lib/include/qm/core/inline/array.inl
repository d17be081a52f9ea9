#pragma once
// The array templates declared in qm/core/array.h. Included by that header only.

#include "qm/core/log.h"
#include "qm/core/memory.h"

#include <cstring>

namespace qm {

// The default element order: operator< both ways.
template <typename T, typename K> int array_compare(const T& element, const K& key) {
    if (element < key) return -1;
    if (key < element) return 1;
    return 0;
}

// ---- helpers of the templates ----

// The number of whole elements the buffer really holds (never more than size).
template <typename T> u64 array_count_internal(const array_t<T>& obj) {
    const u64 held = obj.buffer.num_bytes / sizeof(T);
    return obj.size < held ? obj.size : held;
}

// A zero element in read-only static storage, given for reads out of range.
template <typename T> const T& array_zero_internal() {
    alignas(T) static const unsigned char bytes[sizeof(T)] = {};
    return *reinterpret_cast<const T*>(bytes);
}

// The calling thread's scratch element, zeroed on every call, given for writes out of range.
template <typename T> T& array_scratch_internal() {
    alignas(T) thread_local unsigned char bytes[sizeof(T)];
    std::memset(bytes, 0, sizeof(T));
    return *reinterpret_cast<T*>(bytes);
}

// Reports a failed allocation of an array operation.
template <typename T> void array_failed_internal(const array_t<T>&) {
    const bool ok = false;
    QM_ASSERT(ok);
    log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "ARRAY OPERATION FAILED");
}

// A zero-initialised array gets the array defaults before its first write.
template <typename T> void array_prepare_internal(array_t<T>& obj) {
    if (obj.buffer.tag == 0 && obj.buffer.flags == 0 && obj.buffer.storage == BUFFERSTORAGE_None) {
        obj.buffer.tag = make_tag("a[]");
        obj.buffer.flags = BUFFERFLAG_Grow;
    }
}

// The elements in a block the array holds alone: a shared block or foreign bytes are copied first.
// Null when the array is empty or the copy could not be made.
template <typename T> T* array_writable_internal(array_t<T>& obj) {
    buffer_t& buf = obj.buffer;
    if (buf.num_bytes == 0 || buf.storage == BUFFERSTORAGE_None) return nullptr;
    if (buf.storage == BUFFERSTORAGE_DynamicAllocation && memory_refcount(buf.mem) == 1) {
        return reinterpret_cast<T*>(buf.mem);
    }
    const u64 num_bytes = buf.num_bytes;
    u8* data = nullptr;
    if (!buffer_lock(buf, num_bytes, &data)) {
        array_failed_internal(obj);
        return nullptr;
    }
    buffer_unlock(buf, num_bytes);
    return reinterpret_cast<T*>(data);
}

// Binary search without the sorted check: true with the index of an equal element, or false with
// the insertion position.
template <typename T, typename K>
bool array_search_internal(const array_t<T>& obj, const K& key, u64& index) {
    const T* data = reinterpret_cast<const T*>(obj.buffer.ptr);
    u64 lo = 0;
    u64 hi = array_count_internal(obj);
    while (lo < hi) {
        const u64 mid = lo + (hi - lo) / 2;
        const int order = array_compare(data[mid], key);
        if (order < 0) {
            lo = mid + 1;
        } else if (order > 0) {
            hi = mid;
        } else {
            index = mid;
            return true;
        }
    }
    index = lo;
    return false;
}

// ---- life cycle ----

template <typename T> void array_init(array_t<T>& obj, u32 tag) {
    static_assert(alignof(T) <= 8, "array elements are stored with at most 8-byte alignment");
    obj.size = 0;
    obj.is_sorted = true;
    buffer_init(obj.buffer);
    buffer_set_tag(obj.buffer, tag);
    buffer_set_flags(obj.buffer, 0, BUFFERFLAG_Grow);
}

template <typename T> void array_term(array_t<T>& obj) {
    obj.size = 0;
    obj.is_sorted = true;
    buffer_term(obj.buffer);
}

template <typename T> void array_clear(array_t<T>& obj) {
    obj.size = 0;
    obj.is_sorted = true;
    buffer_clear(obj.buffer);
}

template <typename T> bool array_copy(array_t<T>& dst, const array_t<T>& src) {
    if (&dst == &src) return true;
    if (!buffer_copy_owned(dst.buffer, src.buffer)) {
        array_failed_internal(dst);
        return false;
    }
    dst.size = array_count_internal(src);
    dst.is_sorted = src.is_sorted;
    return true;
}

// ---- queries ----

template <typename T> u64 array_size(const array_t<T>& obj) {
    return obj.size;
}
template <typename T> bool array_is_empty(const array_t<T>& obj) {
    return obj.size == 0;
}
template <typename T> bool array_not_empty(const array_t<T>& obj) {
    return obj.size != 0;
}

template <typename T> const T* array_ptr(const array_t<T>& obj) {
    return obj.size ? reinterpret_cast<const T*>(obj.buffer.ptr) : nullptr;
}

template <typename T> const T& array_get(const array_t<T>& obj, u64 index) {
    QM_ASSERT(index < obj.size);
    if (index >= array_count_internal(obj)) return array_zero_internal<T>();
    return reinterpret_cast<const T*>(obj.buffer.ptr)[index];
}

template <typename T> T& array_get(array_t<T>& obj, u64 index) {
    QM_ASSERT(index < obj.size);
    QM_ASSERT(obj.buffer.storage != BUFFERSTORAGE_ConstReference);
    if (index >= array_count_internal(obj)) return array_scratch_internal<T>();
    T* data = array_writable_internal(obj);
    if (!data) return array_scratch_internal<T>();
    return data[index];
}

template <typename T> T* begin(array_t<T>& obj) {
    QM_ASSERT(obj.buffer.storage != BUFFERSTORAGE_ConstReference);
    return array_writable_internal(obj);
}

template <typename T> T* end(array_t<T>& obj) {
    T* data = array_writable_internal(obj);
    return data ? data + array_count_internal(obj) : data;
}

template <typename T> const T* begin(const array_t<T>& obj) {
    return array_ptr(obj);
}

template <typename T> const T* end(const array_t<T>& obj) {
    const T* data = array_ptr(obj);
    return data ? data + array_count_internal(obj) : data;
}

template <typename T, typename K> bool array_find(const array_t<T>& obj, const K& key, u64* index) {
    QM_ASSERT(obj.is_sorted);
    u64 position = 0;
    const bool found = array_search_internal(obj, key, position);
    if (index) *index = position;
    return found;
}

// ---- changes ----

template <typename T> bool array_lock(array_t<T>& obj, u64 count, T** out) {
    static_assert(alignof(T) <= 8, "array elements are stored with at most 8-byte alignment");
    if (out) *out = nullptr;
    if (count == 0) return true;
    array_prepare_internal(obj);
    u8* data = nullptr;
    const bool ok = count <= ~u64(0) / sizeof(T) && buffer_lock(obj.buffer, count * sizeof(T), &data);
    if (!ok) {
        array_failed_internal(obj);
        return false;
    }
    if (out) *out = reinterpret_cast<T*>(data);
    return true;
}

template <typename T> void array_unlock(array_t<T>& obj, u64 count) {
    if (count == 0) {
        array_clear(obj);
        return;
    }
    buffer_unlock(obj.buffer, count * sizeof(T));
    obj.size = obj.buffer.num_bytes / sizeof(T);
}

template <typename T> bool array_insert_internal(array_t<T>& obj, const T& element, u64 index) {
    QM_ASSERT(index <= obj.size);
    const u64 size = array_count_internal(obj);
    if (index > size) return false;
    // The element may live in the block that the lock replaces: keep its bytes first.
    alignas(T) unsigned char copy[sizeof(T)];
    std::memcpy(copy, static_cast<const void*>(&element), sizeof(T));
    T* data = nullptr;
    if (!array_lock(obj, size + 1, &data)) return false;
    std::memmove(static_cast<void*>(data + index + 1), static_cast<const void*>(data + index),
                 (size - index) * sizeof(T));
    std::memcpy(static_cast<void*>(data + index), copy, sizeof(T));
    obj.size = size + 1;
    buffer_unlock(obj.buffer, obj.size * sizeof(T));
    return true;
}

template <typename T> bool array_append(array_t<T>& obj, const T& element) {
    const bool was_empty = obj.size == 0;
    if (!array_insert_internal(obj, element, obj.size)) return false;
    obj.is_sorted = was_empty;
    return true;
}

template <typename T> bool array_insort(array_t<T>& obj, const T& element) {
    QM_ASSERT(obj.is_sorted);
    u64 index = 0;
    array_search_internal(obj, element, index);
    return array_insert_internal(obj, element, index);
}

template <typename T> bool array_remove(array_t<T>& obj, u64 index, u64 size) {
    if (size == 0) return true;
    // The sum is checked without overflow; the report names the plain condition.
    if (index > obj.size || size > obj.size - index) QM_ASSERT_TEXT("(index + size) <= obj.size");
    const u64 count = array_count_internal(obj);
    if (index > count || size > count - index) return false;
    T* data = nullptr;
    if (!array_lock(obj, count, &data)) return false;
    std::memmove(static_cast<void*>(data + index), static_cast<const void*>(data + index + size),
                 (count - index - size) * sizeof(T));
    obj.size = count - size;
    buffer_unlock(obj.buffer, obj.size * sizeof(T));
    if (obj.size == 0) obj.is_sorted = true;
    return true;
}

} // namespace qm
