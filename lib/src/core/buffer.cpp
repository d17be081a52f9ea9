// Byte buffers over shared, copy-on-write blocks of the tagged allocator.

#include "qm/core/buffer.h"

#include "qm/core/hash.h"
#include "qm/core/memory.h"

#include <cstdint>
#include <cstring>

namespace qm {

namespace {

// Keeps a byte range that is empty, a reference to bytes owned elsewhere, or a counted block that
// several buffers may share. Writers go through buffer_lock_keeping, which hands out the current
// block only when it is large enough and has a single reference, and otherwise switches to a new
// one; buffer_unlock then sets the length. Setting, appending, consuming and reserving build on
// that pair, while copying prefers to share. ptr and num_bytes describe the contents, mem and
// max_bytes the block, which can outlast the contents after a clear.
constexpr u32 BUFFER_TAG = make_tag("buf");

// True when [bytes, bytes + count) touches the block the buffer holds: writing the buffer may then
// replace that block while the bytes are still to be read.
bool buffer_holds_bytes(const buffer_t& obj, const void* bytes, u64 count) {
    if (obj.storage != BUFFERSTORAGE_DynamicAllocation || !obj.mem || !bytes) return false;
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(bytes);
    const std::uintptr_t block = reinterpret_cast<std::uintptr_t>(obj.mem);
    return first < block + obj.max_bytes && first + count > block;
}

// Leaves ptr, num_bytes and storage as they were, so the caller has to set them to match.
void buffer_release_block(buffer_t& obj) {
    if (obj.storage == BUFFERSTORAGE_DynamicAllocation) memory_free(obj.mem);
    obj.mem = nullptr;
    obj.max_bytes = 0;
}

// What a new block gets: the old bytes and zeros after them, the old bytes alone (the writer fills
// the rest), or nothing (the writer fills it all).
enum class NewBlock { KeepAndZero, KeepOnly, Nothing };

// The lock. With old_block set, the reference on a replaced block is handed to the caller (who
// releases it once done reading from it) instead of being dropped here.
bool buffer_lock_keeping(buffer_t& obj, u64 num_bytes, u8** out, void** old_block,
                         NewBlock fill = NewBlock::KeepAndZero) {
    if (out) *out = nullptr;
    if (old_block) *old_block = nullptr;
    QM_ASSERT(num_bytes > 0);
    if (num_bytes == 0) return false;

    // With a second reference, writing in place would change the other buffer's contents too. A
    // block reused here is not zeroed past the old contents.
    if (obj.storage == BUFFERSTORAGE_DynamicAllocation && obj.max_bytes >= num_bytes &&
        memory_refcount(obj.mem) == 1) {
        // A cleared buffer may still have its block while ptr is null.
        obj.ptr = static_cast<u8*>(obj.mem);
        if (out) *out = obj.ptr;
        return true;
    }

    u64 size = num_bytes;
    // Adds half again only when capacity is short, not when merely parting from a shared block:
    // 100 becomes 150, 10 becomes 15 and then 16. If the sum wraps, the exact size is used.
    if (obj.max_bytes < size && (obj.flags & BUFFERFLAG_Grow)) {
        const u64 grown = size + size / 2;
        if (grown > size) size = grown;
        if (size < 17) size = 16;
    }
    u8* block = static_cast<u8*>(memory_alloc(size, 4, obj.tag, obj.memory_flags));
    // Nothing in obj has changed yet, so a failed allocation keeps the old contents.
    if (!block) return false;

    if (fill != NewBlock::Nothing) {
        // Capped at num_bytes, since the new block may be smaller than the old contents.
        const u64 keep = obj.ptr ? (num_bytes < obj.num_bytes ? num_bytes : obj.num_bytes) : 0;
        if (keep) std::memcpy(block, obj.ptr, keep);
        if (fill == NewBlock::KeepAndZero) std::memset(block + keep, 0, size - keep);
    } else {
        // The old length would otherwise cover bytes nobody has written in the new block.
        obj.num_bytes = 0;
    }

    // Comes after the copy above, which may read from this block.
    if (obj.storage == BUFFERSTORAGE_DynamicAllocation) {
        if (old_block) {
            *old_block = obj.mem;
        } else {
            memory_free(obj.mem);
        }
    }
    obj.ptr = block;
    obj.mem = block;
    obj.max_bytes = size;
    obj.storage = BUFFERSTORAGE_DynamicAllocation;
    if (out) *out = block;
    return true;
}

} // namespace

// ---- life cycle ----

void buffer_init(buffer_t& obj) {
    // Overwrites the fields without releasing anything: a block still held by obj would leak.
    obj = buffer_t{};
    obj.tag = BUFFER_TAG;
}

void buffer_init_reference(buffer_t& obj, const void* bytes, u64 count) {
    buffer_init(obj);
    buffer_reference(obj, bytes, count);
}

// Copies nothing, so the bytes must outlive this reference. They must not lie in obj's own block,
// whose reference is dropped first.
void buffer_reference(buffer_t& obj, const void* bytes, u64 count) {
    buffer_release_block(obj);
    if (!bytes || count == 0) {
        obj.ptr = nullptr;
        obj.num_bytes = 0;
        obj.storage = BUFFERSTORAGE_None;
        return;
    }
    // Casting const away does not open the bytes to the lock: max_bytes is 0 here, so a lock
    // allocates a block before it hands out a pointer.
    obj.ptr = static_cast<u8*>(const_cast<void*>(bytes));
    obj.num_bytes = count;
    obj.storage = BUFFERSTORAGE_ConstReference;
}

void buffer_term(buffer_t& obj) {
    buffer_release_block(obj);
    obj = buffer_t{};
}

// Keeps an owned block for the next write unless BUFFERFLAG_FreeOnClear is set.
void buffer_clear(buffer_t& obj) {
    obj.ptr = nullptr;
    obj.num_bytes = 0;
    if (obj.storage == BUFFERSTORAGE_DynamicAllocation) {
        if (obj.flags & BUFFERFLAG_FreeOnClear) {
            buffer_release_block(obj);
            obj.storage = BUFFERSTORAGE_None;
        }
    } else {
        obj.storage = BUFFERSTORAGE_None;
    }
}

void buffer_set_tag(buffer_t& obj, u32 tag) {
    obj.tag = tag;
}

void buffer_set_flags(buffer_t& obj, u32 memory_flags, u32 buffer_flags) {
    obj.memory_flags = memory_flags;
    obj.flags = buffer_flags;
}

u32 buffer_hash(const buffer_t& obj) {
    return hash_bytes(obj.ptr, obj.num_bytes);
}

// ---- changes ----

bool buffer_copy(buffer_t& dst, const buffer_t& src) {
    if (&dst == &src) return true;
    if (src.num_bytes == 0 || !src.ptr) {
        buffer_clear(dst);
        return true;
    }
    // The copy takes no count, so it too depends on the referenced bytes staying alive. Bytes
    // inside dst's own block are excluded because releasing that block could free them.
    if (src.storage == BUFFERSTORAGE_ConstReference && !(src.flags & BUFFERFLAG_DoNotShare) &&
        !buffer_holds_bytes(dst, src.ptr, src.num_bytes)) {
        buffer_release_block(dst);
        dst.ptr = src.ptr;
        dst.num_bytes = src.num_bytes;
        dst.max_bytes = src.max_bytes;
        dst.memory_flags = src.memory_flags;
        dst.flags = src.flags;
        dst.storage = src.storage;
        return true;
    }
    return buffer_copy_owned(dst, src);
}

bool buffer_copy_owned(buffer_t& dst, const buffer_t& src) {
    if (&dst == &src) return true;
    if (src.num_bytes == 0 || !src.ptr) {
        buffer_clear(dst);
        return true;
    }
    // A block allocated as not shareable never gains a second reference either.
    const bool shareable =
        !(src.flags & BUFFERFLAG_DoNotShare) && !(src.memory_flags & BUFFERFLAG_DoNotShare);
    if (src.storage == BUFFERSTORAGE_DynamicAllocation && shareable) {
        // Both buffers now count on one block; the next lock on either sees more than one
        // reference and moves to its own.
        memory_addref(src.mem);
        buffer_release_block(dst);
        dst.ptr = src.ptr;
        dst.mem = src.mem;
        dst.num_bytes = src.num_bytes;
        dst.max_bytes = src.max_bytes;
        dst.memory_flags = src.memory_flags;
        dst.flags = src.flags;
        dst.storage = src.storage;
        return true;
    }
    return buffer_set(dst, src.ptr, src.num_bytes);
}

bool buffer_set(buffer_t& obj, const void* bytes, u64 count) {
    if (count == 0) {
        buffer_clear(obj);
        return true;
    }
    QM_ASSERT(bytes != nullptr);
    if (!bytes) return false;
    void* old_block = nullptr;
    u8* data = nullptr;
    // When bytes lie in obj's own block and that block is replaced, old_block keeps it readable
    // until the move is done.
    if (!buffer_lock_keeping(obj, count, &data,
                             buffer_holds_bytes(obj, bytes, count) ? &old_block : nullptr)) {
        return false;
    }
    // Source and target can overlap when the block is reused, as when a buffer is set to its own
    // tail.
    std::memmove(data, bytes, count);
    buffer_unlock(obj, count);
    memory_free(old_block);
    return true;
}

bool buffer_append(buffer_t& dst, const buffer_t& src) {
    return buffer_append_bytes(dst, src.ptr, src.num_bytes);
}

bool buffer_append_bytes(buffer_t& obj, const void* bytes, u64 count) {
    if (count == 0) return true;
    QM_ASSERT(bytes != nullptr);
    if (!bytes) return false;
    const u64 used = obj.num_bytes;
    // A wrapped sum would lock too small a block for the write at data + used.
    if (count > ~u64(0) - used) return false;
    void* old_block = nullptr;
    u8* data = nullptr;
    if (!buffer_lock_keeping(obj, used + count, &data,
                             buffer_holds_bytes(obj, bytes, count) ? &old_block : nullptr)) {
        return false;
    }
    std::memmove(data + used, bytes, count);
    buffer_unlock(obj, used + count);
    memory_free(old_block);
    return true;
}

bool buffer_consume(buffer_t& obj, u64 count) {
    if (count == 0 || obj.num_bytes == 0) return true;
    if (count >= obj.num_bytes) {
        buffer_clear(obj);
        return true;
    }
    const u64 rest = obj.num_bytes - count;
    u8* data = nullptr;
    // Asks for the full old length, so that a new block receives the tail as well. Consuming 3 of
    // 10 bytes moves 7 to the front and unlocks with 7.
    if (!buffer_lock(obj, obj.num_bytes, &data)) return false;
    std::memmove(data, data + count, rest);
    buffer_unlock(obj, rest);
    return true;
}

bool buffer_reserve(buffer_t& obj, u64 count) {
    if (count == 0) return true;
    const u64 used = obj.num_bytes;
    // Never asks for less than used, which could cut the contents short in a new block. A
    // referenced or shared buffer gets its own block even when count is small.
    if (!buffer_lock(obj, count > used ? count : used, nullptr)) return false;
    buffer_unlock(obj, used);
    return true;
}

// ---- the write protocol ----

bool buffer_lock(buffer_t& obj, u64 count, u8** out) {
    return buffer_lock_keeping(obj, count, out, nullptr);
}

// The caller must write each byte it later unlocks; old contents may be gone.
bool buffer_lock_for_overwrite(buffer_t& obj, u64 count, u8** out) {
    return buffer_lock_keeping(obj, count, out, nullptr, NewBlock::Nothing);
}

// In a new block the bytes after the old contents are unset until the caller writes them.
bool buffer_lock_for_append(buffer_t& obj, u64 count, u8** out) {
    return buffer_lock_keeping(obj, count, out, nullptr, NewBlock::KeepOnly);
}

void buffer_unlock(buffer_t& obj, u64 num_bytes) {
    QM_ASSERT(obj.max_bytes >= num_bytes);
    QM_ASSERT(obj.storage != BUFFERSTORAGE_DynamicAllocation || memory_refcount(obj.mem) == 1);
    // Keeps the length within the block even when the caller claims more than it locked.
    if (num_bytes > obj.max_bytes) num_bytes = obj.max_bytes;
    obj.num_bytes = num_bytes;
    if (obj.storage == BUFFERSTORAGE_DynamicAllocation) {
        obj.ptr = static_cast<u8*>(obj.mem);
    } else if (num_bytes == 0) {
        obj.ptr = nullptr;
        obj.storage = BUFFERSTORAGE_None;
    }
}

} // namespace qm
