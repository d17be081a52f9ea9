#pragma once
// Byte buffers. A buffer_t either refers to bytes owned elsewhere (BUFFERSTORAGE_ConstReference,
// read only, valid only while those bytes live) or holds one reference on a tagged block
// (BUFFERSTORAGE_DynamicAllocation) that copies share until one of them writes. Every write goes
// through buffer_lock / buffer_unlock, which first gives the writer a block of its own, so a shared
// block is never written. A buffer belongs to one thread at a time; shared blocks may cross threads.
// A zero-initialised buffer is empty and owns nothing; buffer_init also sets the tag "buf".

#include "qm/core/base.h"

namespace qm {

// ---- life cycle ----

// Empty buffer, tag "buf", flags 0.
void buffer_init(buffer_t& obj);
// Refers to count bytes of the caller (no copy): tag "buf", flags 0. Null or 0 gives an empty buffer.
void buffer_init_reference(buffer_t& obj, const void* bytes, u64 count);
// Releases the buffer's block and refers to the caller's bytes; tag and flags are kept.
void buffer_reference(buffer_t& obj, const void* bytes, u64 count);
// Releases the block and sets every field to 0, the tag included.
void buffer_term(buffer_t& obj);
// Empties the buffer. The block stays for the next write unless BUFFERFLAG_FreeOnClear is set.
void buffer_clear(buffer_t& obj);
void buffer_set_tag(buffer_t& obj, u32 tag);
// Stores the memory flags (for memory_alloc) and the buffer flags (BUFFERFLAG_*) unchanged.
void buffer_set_flags(buffer_t& obj, u32 memory_flags, u32 buffer_flags);

// ---- queries ----

inline const u8* buffer_ptr(const buffer_t& obj) {
    return obj.ptr;
}
inline u64 buffer_num_bytes(const buffer_t& obj) {
    return obj.num_bytes;
}
inline bool buffer_is_empty(const buffer_t& obj) {
    return obj.num_bytes == 0;
}
inline bool buffer_not_empty(const buffer_t& obj) {
    return obj.num_bytes != 0;
}
// hash_bytes over the buffer's bytes.
u32 buffer_hash(const buffer_t& obj);

// ---- changes ----
// Each returns false when a block could not be allocated; the buffer is then unchanged.

// Copies without allocating where it can: a source that refers to foreign bytes makes the destination
// refer to the same bytes (valid only while they live); otherwise as buffer_copy_owned.
bool buffer_copy(buffer_t& dst, const buffer_t& src);
// Copies so that the destination stands alone: a dynamic source is shared (one more reference on its
// block), anything else, or a source marked BUFFERFLAG_DoNotShare, is copied into the destination's
// own block.
bool buffer_copy_owned(buffer_t& dst, const buffer_t& src);
// Replaces the content with a copy of count bytes (0 clears). The bytes may lie inside the buffer.
bool buffer_set(buffer_t& obj, const void* bytes, u64 count);
// Appends the source's bytes; the source may be the destination itself.
bool buffer_append(buffer_t& dst, const buffer_t& src);
// Appends count bytes; the bytes may lie inside the buffer.
bool buffer_append_bytes(buffer_t& obj, const void* bytes, u64 count);
// Drops the first count bytes; count >= the size empties the buffer as buffer_clear does.
bool buffer_consume(buffer_t& obj, u64 count);
// Makes room for count bytes without changing the content (0: nothing to do).
bool buffer_reserve(buffer_t& obj, u64 count);

// ---- the write protocol ----

// Gives a writable pointer with room for count (> 0) bytes in a block the buffer alone holds; the
// first min(count, size) bytes keep the old content, the rest of the block is zero. With
// BUFFERFLAG_Grow a new block is 1.5 times count (at least 16 bytes). On failure *out is null, the
// result false and the buffer unchanged. out may be null.
bool buffer_lock(buffer_t& obj, u64 count, u8** out);
// As buffer_lock for a writer that writes the content from its start (a file read): a new block is
// neither zeroed nor given the old bytes, so they stay unset until written. What the buffer holds
// between this lock and buffer_unlock is not to be relied on; buffer_unlock at the count written
// makes exactly the written bytes the content.
bool buffer_lock_for_overwrite(buffer_t& obj, u64 count, u8** out);
// As buffer_lock for a writer that adds after the content (a receive): the first min(count, size)
// bytes keep the old content, the bytes after them are left unset until written; buffer_unlock at
// the count written makes exactly the kept and written bytes the content.
bool buffer_lock_for_append(buffer_t& obj, u64 count, u8** out);
// Ends a write: the buffer now holds count bytes (at most the room the lock gave).
void buffer_unlock(buffer_t& obj, u64 count);

// ---- scope holder ----

// A buffer that is initialised on entry and ended with buffer_term when the scope is left (also when
// an exception passes). Use it wherever a buffer_t is expected.
class BufferScope : public buffer_t {
public:
    BufferScope() { buffer_init(*this); }
    ~BufferScope() { buffer_term(*this); }
    BufferScope(const BufferScope&) = delete;
    BufferScope& operator=(const BufferScope&) = delete;
};

} // namespace qm
