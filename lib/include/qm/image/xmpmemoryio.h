#pragma once
// A file held in memory, read and written with a position the way the metadata engine reads and
// writes files: XmpMemoryIO works on a core byte buffer that it shares with the caller until its
// first write (copy on write), so the caller's bytes never change under it. It may own one
// temporary of its own kind, which a save fills and then hands over whole (AbsorbTemp). Errors are
// raised as standard exceptions (std::out_of_range, std::invalid_argument, std::runtime_error) with
// the texts below; the metadata functions catch them. One thread at a time.

#include "qm/core/base.h"

namespace qm {

class XmpMemoryIO {
public:
    // Empty: no bytes, position 0, no temporary.
    XmpMemoryIO();
    // Shares the bytes (a reference stays a reference, a block gains one more holder).
    explicit XmpMemoryIO(const buffer_t& bytes);
    XmpMemoryIO(const XmpMemoryIO&) = delete;
    XmpMemoryIO& operator=(const XmpMemoryIO&) = delete;

    // Copies min(count, size - position) bytes from the position into out and advances. With
    // read_all, fewer than count bytes raises std::out_of_range "not enough data" after the copy.
    // Returns the bytes copied.
    virtual u32 Read(void* out, u32 count, bool read_all = false);
    // Copies count bytes at the position, growing the buffer (zero-filled, 1.5 times what is needed)
    // when they reach past its end, and advances. std::runtime_error "buffer resize failed" when
    // the buffer cannot grow.
    virtual void Write(const void* data, u32 count);
    // mode 0: from the start, 1: from the position, 2: from the end. Another mode raises
    // std::invalid_argument "invalid seek mode"; a negative target std::out_of_range "bad offset".
    // A target past the end grows the buffer to it with zero bytes ("buffer resize failed" when it
    // cannot). Returns the new position.
    virtual s64 Seek(s64 offset, int mode);
    // The size of the bytes.
    virtual s64 Length();
    // Negative or above the size: std::out_of_range "bad length". 0 empties the bytes and moves the
    // position to 0; otherwise the bytes end at length and the position is clamped to it.
    virtual void Truncate(s64 length);
    // Creates, keeps and returns an empty temporary; one already there raises std::invalid_argument
    // "invalid tmp state".
    virtual XmpMemoryIO* DeriveTemp();
    // The temporary's bytes become these bytes and the temporary is destroyed; the position stays.
    // Nothing happens without a temporary.
    virtual void AbsorbTemp();
    // Destroys the temporary, if any.
    virtual void DeleteTemp();
    // Releases the bytes and the temporary.
    virtual ~XmpMemoryIO();

    // The bytes as they are now (shared with the caller until the first write).
    const buffer_t& bytes() const { return m_bytes; }
    u64 position() const { return m_position; }
    // Replaces the bytes with a copy of count bytes and moves the position to 0: in the block
    // reserve made when it has the room, else in a block of exactly that size (a whole file handed
    // over at once needs no room to grow). std::runtime_error "buffer resize failed" when no block
    // can be had; the old bytes then stay.
    void assign(const void* data, u64 count);
    // Gives an empty object a block of its own with room for count bytes, none of them written yet,
    // for a later assign. Made before a large file is built elsewhere, the block does not lie in
    // the way of that file's growth. Nothing happens when the object holds bytes or when no block
    // can be had (assign then makes one).
    void reserve(u64 count);
    // The temporary, or null.
    XmpMemoryIO* temp() const { return m_temp; }
    // Writable access to all the bytes (the block becomes this object's own first); null when
    // empty or when no block can be had.
    u8* writableBytes();

private:
    // Grows the bytes to size with zero bytes; raises "buffer resize failed".
    void grow(u64 size);

    buffer_t m_bytes{};
    u64 m_position = 0;
    XmpMemoryIO* m_temp = nullptr;
};

} // namespace qm
