#include "qm/image/xmpmemoryio.h"

#include "qm/core/buffer.h"

#include <cstring>
#include <stdexcept>

namespace qm {

namespace {

// Locks the bytes for count bytes written from their start; a new block, when one is needed, has
// exactly that size (no room to grow).
bool lock_exact(buffer_t& bytes, u64 count, u8** out) {
    const u32 flags = bytes.flags;
    buffer_set_flags(bytes, bytes.memory_flags, flags & ~u32(BUFFERFLAG_Grow));
    const bool locked = buffer_lock_for_overwrite(bytes, count, out);
    buffer_set_flags(bytes, bytes.memory_flags, flags);
    return locked;
}

} // namespace

XmpMemoryIO::XmpMemoryIO() {
    buffer_init(m_bytes);
    buffer_set_flags(m_bytes, 0, BUFFERFLAG_Grow);
}

XmpMemoryIO::XmpMemoryIO(const buffer_t& bytes) : XmpMemoryIO() {
    if (!buffer_copy(m_bytes, bytes)) throw std::runtime_error("buffer resize failed");
}

XmpMemoryIO::~XmpMemoryIO() {
    delete m_temp;
    buffer_term(m_bytes);
}

u32 XmpMemoryIO::Read(void* out, u32 count, bool read_all) {
    const u64 size = buffer_num_bytes(m_bytes);
    const u64 available = m_position < size ? size - m_position : 0;
    const u32 copied = u32(available < count ? available : count);
    if (copied != 0) {
        std::memcpy(out, buffer_ptr(m_bytes) + m_position, copied);
        m_position += copied;
    }
    if (read_all && copied < count) throw std::out_of_range("not enough data");
    return copied;
}

void XmpMemoryIO::grow(u64 size) {
    const u64 old = buffer_num_bytes(m_bytes);
    if (size <= old) return;
    u8* bytes = nullptr;
    if (!buffer_lock(m_bytes, size, &bytes)) throw std::runtime_error("buffer resize failed");
    // A block kept from a longer content still holds its old bytes past the end.
    std::memset(bytes + old, 0, size - old);
    buffer_unlock(m_bytes, size);
}

void XmpMemoryIO::Write(const void* data, u32 count) {
    if (count == 0) return;
    const u64 end = m_position + count;
    const u64 size = buffer_num_bytes(m_bytes) > end ? buffer_num_bytes(m_bytes) : end;
    u8* bytes = nullptr;
    if (!buffer_lock(m_bytes, size, &bytes)) throw std::runtime_error("buffer resize failed");
    std::memcpy(bytes + m_position, data, count);
    buffer_unlock(m_bytes, size);
    m_position = end;
}

s64 XmpMemoryIO::Seek(s64 offset, int mode) {
    s64 base = 0;
    switch (mode) {
    case 0:
        base = 0;
        break;
    case 1:
        base = s64(m_position);
        break;
    case 2:
        base = s64(buffer_num_bytes(m_bytes));
        break;
    default:
        throw std::invalid_argument("invalid seek mode");
    }
    // Checked in this order so that no sum can overflow.
    if (offset < 0 ? offset < -base : offset > INT64_MAX - base) throw std::out_of_range("bad offset");
    const s64 target = base + offset;
    grow(u64(target));
    m_position = u64(target);
    return target;
}

s64 XmpMemoryIO::Length() {
    return s64(buffer_num_bytes(m_bytes));
}

void XmpMemoryIO::Truncate(s64 length) {
    const u64 size = buffer_num_bytes(m_bytes);
    if (length < 0 || u64(length) > size) throw std::out_of_range("bad length");
    if (length == 0) {
        buffer_clear(m_bytes);
        m_position = 0;
        return;
    }
    u8* bytes = nullptr;
    if (!buffer_lock(m_bytes, u64(length), &bytes)) throw std::runtime_error("buffer resize failed");
    buffer_unlock(m_bytes, u64(length));
    if (m_position > u64(length)) m_position = u64(length);
}

XmpMemoryIO* XmpMemoryIO::DeriveTemp() {
    if (m_temp) throw std::invalid_argument("invalid tmp state");
    m_temp = new XmpMemoryIO();
    return m_temp;
}

void XmpMemoryIO::AbsorbTemp() {
    if (!m_temp) return;
    // The temporary's block changes hands; nothing is copied.
    buffer_t swap = m_bytes;
    m_bytes = m_temp->m_bytes;
    m_temp->m_bytes = swap;
    DeleteTemp();
}

void XmpMemoryIO::DeleteTemp() {
    delete m_temp;
    m_temp = nullptr;
}

void XmpMemoryIO::assign(const void* data, u64 count) {
    // The block reserve made takes the bytes when they fit (empty, so data cannot lie in it).
    if (count != 0 && buffer_is_empty(m_bytes) && m_bytes.storage == BUFFERSTORAGE_DynamicAllocation &&
        m_bytes.max_bytes >= count) {
        u8* bytes = nullptr;
        if (lock_exact(m_bytes, count, &bytes)) {
            std::memcpy(bytes, data, count);
            buffer_unlock(m_bytes, count);
            m_position = 0;
            return;
        }
    }
    // Locking a buffer that refers to the bytes copies them into a block of its own in one pass.
    buffer_t exact;
    buffer_init_reference(exact, data, count);
    if (count != 0) {
        u8* bytes = nullptr;
        if (!buffer_lock(exact, count, &bytes)) {
            buffer_term(exact);
            throw std::runtime_error("buffer resize failed");
        }
        buffer_unlock(exact, count);
    }
    buffer_set_flags(exact, 0, BUFFERFLAG_Grow);
    buffer_term(m_bytes);
    m_bytes = exact;
    m_position = 0;
}

void XmpMemoryIO::reserve(u64 count) {
    if (count == 0 || buffer_not_empty(m_bytes)) return;
    if (lock_exact(m_bytes, count, nullptr)) buffer_unlock(m_bytes, 0);
}

u8* XmpMemoryIO::writableBytes() {
    const u64 size = buffer_num_bytes(m_bytes);
    if (size == 0) return nullptr;
    u8* bytes = nullptr;
    if (!buffer_lock(m_bytes, size, &bytes)) return nullptr;
    buffer_unlock(m_bytes, size);
    return bytes;
}

} // namespace qm
