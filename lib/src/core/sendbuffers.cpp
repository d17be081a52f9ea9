// The pool of memory for large outgoing messages: buffers lent with a copy of a message and given
// back by the transport once it has sent them.
#include "qm/core/sendbuffers.h"

#include "qm/core/log.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace qm {

// Lends page-mapped buffers from a mutex-guarded pool and takes them back for reuse. A lend picks
// the smallest idle buffer that fits or maps a new one, and the borrower hands the returned handle
// to sendbuffers_give_back, which keeps the buffer idle or unmaps it. The pool's count of lent
// buffers ties the two together: a released pool lives on until the last one returns. Mapping,
// unmapping and copying happen outside the lock, which guards only the idle list, the count and
// the flags.
struct sendbuffer_t {
    sendbuffers_t* pool = nullptr;
    u8* bytes = nullptr;
    u64 capacity = 0;
};

struct sendbuffers_t {
    std::mutex mutex;
    u64 min_bytes = 0;
    u32 keep_idle = 0;
    std::vector<sendbuffer_t*> idle; // by capacity, smallest first
    u32 lent = 0;
    // Set by each lend and cleared by each trim, so a trim can tell whether the pool was used
    // since the one before.
    bool lent_since_trim = false;
    bool released = false;
};

namespace {

constexpr u64 k_granule = u64(1) << 20;

// Anonymous mappings outside the core's memory accounting: buffers may be given back on a thread of
// the transport, also while the application's context is ending. They ask for huge pages, so that a
// new buffer's first copy takes a few page faults instead of one for every 4 KiB (on a virtual
// machine each fault can cost more than the copy itself).
u8* memory_map(u64 capacity) {
    void* memory =
        ::mmap(nullptr, size_t(capacity), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // mmap reports failure as MAP_FAILED, which is not null, so it is turned into the null that
    // the caller tests.
    if (memory == MAP_FAILED) return nullptr;
    ::madvise(memory, size_t(capacity), MADV_HUGEPAGE);
    return static_cast<u8*>(memory);
}

void buffer_destroy(sendbuffer_t* buffer) {
    ::munmap(buffer->bytes, size_t(buffer->capacity));
    delete buffer;
}

bool by_capacity(const sendbuffer_t* item, u64 capacity) {
    return item->capacity < capacity;
}

} // namespace

sendbuffers_t* sendbuffers_create(u64 minBytes, u32 keepIdle) {
    auto* pool = new (std::nothrow) sendbuffers_t;
    if (!pool) return nullptr;
    pool->min_bytes = minBytes;
    pool->keep_idle = keepIdle;
    return pool;
}

void sendbuffers_release(sendbuffers_t* pool) {
    if (!pool) return;
    std::vector<sendbuffer_t*> idle;
    bool destroy = false;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        QM_ASSERT(!pool->released);
        pool->released = true;
        idle.swap(pool->idle);
        // Decided under the lock: either this call sees no buffer lent and deletes the pool, or
        // the give-back that brings the count to zero does. The delete waits until the lock is
        // gone, since the mutex is part of the pool.
        destroy = pool->lent == 0;
    }
    for (sendbuffer_t* buffer : idle)
        buffer_destroy(buffer);
    if (destroy) delete pool;
}

sendbuffer_t* sendbuffers_lend_copy(sendbuffers_t* pool, const void* bytes, u64 size, void** data) {
    QM_ASSERT(data != nullptr);
    if (!bytes) return nullptr;
    sendbuffer_t* buffer = sendbuffers_lend(pool, size, data);
    if (buffer) std::memcpy(buffer->bytes, bytes, size_t(size));
    return buffer;
}

sendbuffer_t* sendbuffers_lend(sendbuffers_t* pool, u64 size, void** data) {
    QM_ASSERT(data != nullptr);
    if (!pool || !data || size == 0 || size < pool->min_bytes) return nullptr;
    sendbuffer_t* buffer = nullptr;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        QM_ASSERT(!pool->released);
        if (pool->released) return nullptr;
        // First idle buffer with capacity >= size: with 1, 2 and 4 MiB idle, a request of 1.5 MiB
        // takes the 2 MiB one.
        auto at = std::lower_bound(pool->idle.begin(), pool->idle.end(), size, by_capacity);
        if (at != pool->idle.end()) {
            buffer = *at;
            pool->idle.erase(at);
        }
        // Counted before the mapping below, which runs unlocked, so a release in between sees a
        // buffer outstanding and leaves the pool in place.
        ++pool->lent;
        pool->lent_since_trim = true;
    }
    if (!buffer) {
        // Rounds up to whole granules of 1 MiB: 1,500,000 bytes become 2,097,152, while exactly
        // 1,048,576 stay as they are.
        const u64 capacity = (size + k_granule - 1) / k_granule * k_granule;
        buffer = new (std::nothrow) sendbuffer_t;
        u8* memory = buffer ? memory_map(capacity) : nullptr;
        if (!memory) {
            delete buffer;
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Message, "failed to allocate send buffer: %llu bytes",
                       (unsigned long long)capacity);
            std::lock_guard<std::mutex> lock(pool->mutex);
            --pool->lent;
            return nullptr;
        }
        buffer->pool = pool;
        buffer->bytes = memory;
        buffer->capacity = capacity;
    }
    *data = buffer->bytes;
    return buffer;
}

void sendbuffers_give_back(void* data, void* lent) {
    auto* buffer = static_cast<sendbuffer_t*>(lent);
    QM_ASSERT(buffer != nullptr && data == buffer->bytes);
    if (!buffer) return;
    sendbuffers_t* pool = buffer->pool;
    bool destroy = false;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        QM_ASSERT(pool->lent > 0);
        if (pool->lent > 0) --pool->lent;
        // A released pool takes nothing back into its idle list, because its release has already
        // emptied that list for good.
        if (!pool->released && pool->idle.size() < pool->keep_idle) {
            pool->idle.insert(
                std::lower_bound(pool->idle.begin(), pool->idle.end(), buffer->capacity, by_capacity),
                buffer);
            // Null now means the pool kept it; otherwise it is unmapped after the lock is dropped.
            buffer = nullptr;
        }
        destroy = pool->released && pool->lent == 0;
    }
    if (buffer) buffer_destroy(buffer);
    if (destroy) delete pool;
}

void sendbuffers_trim_unused(sendbuffers_t* pool) {
    if (!pool) return;
    std::vector<sendbuffer_t*> idle;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        // Idle buffers go only when no lend came since the previous trim, so after a lend the
        // first trim just clears the flag and the second frees them.
        if (!pool->lent_since_trim) idle.swap(pool->idle);
        pool->lent_since_trim = false;
    }
    for (sendbuffer_t* buffer : idle)
        buffer_destroy(buffer);
}

u32 sendbuffers_num_idle(const sendbuffers_t* pool) {
    if (!pool) return 0;
    std::lock_guard<std::mutex> lock(const_cast<sendbuffers_t*>(pool)->mutex);
    return u32(pool->idle.size());
}

u32 sendbuffers_num_lent(const sendbuffers_t* pool) {
    if (!pool) return 0;
    std::lock_guard<std::mutex> lock(const_cast<sendbuffers_t*>(pool)->mutex);
    return pool->lent;
}

} // namespace qm
