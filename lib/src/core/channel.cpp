// Channels: a ring of variable-size entries with many writers and one reader.
//
// Every change of the ring's positions happens under the state lock, held only briefly: a writer
// reserves its entry (marker Pending) under it, copies a large payload outside it while holding the
// write lock (which keeps other writers, and so every growth, away), and publishes under it again;
// the reader reads and releases under it. Growth therefore never races the reader. The ring the
// reader holds an entry in is not freed by a growth but retired, and freed by the reader's release.
// No assertion or log line is raised on the reading side while the state lock is held: the log
// writes into a channel itself, and the log panel's thread is that channel's reader.
#include "qm/core/channel.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace qm {

struct channelimpl_t {
    std::mutex state_lock;
    std::mutex write_lock;
    std::condition_variable data_cond; // the reader waits for entries
    std::condition_variable room_cond; // a writer waits for room
    u8* ring = nullptr;
    u64 num_bytes = 0;
    std::atomic<u64> get{0}; // marker of the oldest entry
    std::atomic<u64> put{0}; // where the next entry's marker goes; empty when get == put
    u64 red = 0;             // payload size of the entry the reader holds; 0 when none
    u8* held_ring = nullptr; // the ring the held entry's bytes lie in
    u8* retired = nullptr;   // an old ring kept until the reader releases its entry
    const void* reader = nullptr;
    u64 room_wanted = 0; // free bytes the waiting writer needs before it is woken
    u32 id = 0;
    u32 attachment_id = 0;
    u32 readers_waiting = 0;
    u32 writers_waiting = 0;
    u32 channel_flags = 0;
    u32 memory_flags = 0;
    bool is_attached = false;
};

namespace {

constexpr u64 MARKER_SIZE = sizeof(channelmarker_t);
constexpr u64 LARGE_RING_BYTES = 104857600;
// Payloads up to this size are copied under the state lock; larger ones outside it.
constexpr u64 SMALL_ENTRY_BYTES = 4096;

std::atomic<u32> g_next_channel_id{0};

thread_local char t_reader_token;
const void* reader_token() {
    return &t_reader_token;
}

channelmarker_t* marker_at(u8* ring, u64 offset) {
    return reinterpret_cast<channelmarker_t*>(ring + offset);
}

u64 round8(u64 n) {
    return (n + 7) & ~u64(7);
}

// Rounds up to a whole number of growth steps; saturates instead of wrapping.
u64 round_step(u64 n) {
    if (n > ~u64(0) - CHANNEL_RING_STEP) return ~u64(0) / CHANNEL_RING_STEP * CHANNEL_RING_STEP;
    return (n + CHANNEL_RING_STEP - 1) / CHANNEL_RING_STEP * CHANNEL_RING_STEP;
}

u64 mul_sat(u64 a, u64 b) {
    return (b != 0 && a > ~u64(0) / b) ? ~u64(0) : a * b;
}

// The largest ring a write of `size` bytes may grow the channel to.
u64 ring_bound(u64 size) {
    u64 four = round_step(mul_sat(size, 4));
    return four > CHANNEL_MAX_RING_BYTES ? four : CHANNEL_MAX_RING_BYTES;
}

u64 used_bytes(const channelimpl_t& c) {
    u64 get = c.get.load(std::memory_order_relaxed), put = c.put.load(std::memory_order_relaxed);
    return put >= get ? put - get : c.num_bytes - get + put;
}

// Reserves one entry of `size` bytes at `put` (state lock held, no entry Pending). Returns the
// payload's ring offset through *payload.
bool reserve(channelimpl_t& c, u64 size, u64* payload) {
    u64 get = c.get.load(std::memory_order_relaxed);
    u64 put = c.put.load(std::memory_order_relaxed);
    if (get == put && c.red == 0 && put != 0) {
        // Empty and nothing held: start again at the ring's start, where the room is contiguous.
        std::memset(marker_at(c.ring, 0), 0, MARKER_SIZE);
        c.get.store(0, std::memory_order_relaxed);
        c.put.store(0, std::memory_order_relaxed);
        get = put = 0;
    }
    if (size > c.num_bytes) return false;
    const u64 aligned = round8(size);
    const u64 needed = aligned + MARKER_SIZE; // payload and the following marker
    const u64 start = put + MARKER_SIZE;
    u64 at = 0;
    if (get > put) {
        if (get < start || needed > get - start) return false;
        at = start;
    } else if (start <= c.num_bytes && needed <= c.num_bytes - start) {
        at = start;
    } else if (needed <= get) {
        QM_ASSERT_AS(put != 0, "putlo != offset");
        at = 0;
    } else {
        return false;
    }
    channelmarker_t* m = marker_at(c.ring, put);
    QM_ASSERT_AS(m->state == CHANNELSTATE_Empty, "write.state == CHANNELSTATE_Empty");
    m->num_bytes = size;
    m->offset = at >= start ? at - put : c.num_bytes - put;
    m->next = m->offset + aligned;
    m->state = CHANNELSTATE_Pending;
    const u64 following = (put + m->next) % c.num_bytes;
    QM_ASSERT_AS(following + MARKER_SIZE <= c.num_bytes,
                 "following + sizeof(channelmarker_t) <= impl.num_bytes");
    std::memset(marker_at(c.ring, following), 0, MARKER_SIZE);
    *payload = at;
    return true;
}

// Grows the ring to at least `request` bytes, keeping every entry in order (state lock held, no
// entry Pending). The ring the reader holds an entry in is retired instead of freed.
bool grow(channelimpl_t& c, u64 request, bool nolog) {
    QM_ASSERT_AS(c.num_bytes < request, "impl.num_bytes < num_bytes");
    const u64 size = round_step(request);
    if (size <= c.num_bytes) return false;
    if (c.num_bytes > LARGE_RING_BYTES && !nolog)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_General, "resizing channel[%u] (%zu to %zu)", c.id,
                   size_t(c.num_bytes), size_t(size));
    u8* ring = static_cast<u8*>(memory_alloc(size, 16, make_tag("chn"), c.memory_flags));
    if (!ring) {
        if (!nolog)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to resize channel[%u] (%zu to %zu)", c.id,
                       size_t(c.num_bytes), size_t(size));
        return false;
    }
    u64 get = c.get.load(std::memory_order_relaxed);
    u64 put = c.put.load(std::memory_order_relaxed);
    if (get == put) {
        get = put = 0;
    } else if (put > get) {
        std::memcpy(ring, c.ring + get, put - get);
        put -= get;
        get = 0;
    } else {
        // Wrapped: the start stays at the start, the tail moves to the new end.
        const u64 growth = size - c.num_bytes;
        std::memcpy(ring, c.ring, put);
        std::memcpy(ring + get + growth, c.ring + get, c.num_bytes - get);
        get += growth;
    }
    std::memset(marker_at(ring, put), 0, MARKER_SIZE);
    if (c.red != 0 && c.held_ring == c.ring)
        c.retired = c.ring;
    else
        memory_free(c.ring);
    c.ring = ring;
    c.num_bytes = size;
    c.get.store(get, std::memory_order_relaxed);
    c.put.store(put, std::memory_order_relaxed);
    return true;
}

// Publishes the Pending entry at `put` (state lock held).
void publish(channelimpl_t& c, bool eom) {
    const u64 put = c.put.load(std::memory_order_relaxed);
    channelmarker_t* m = marker_at(c.ring, put);
    QM_ASSERT_AS(m->state == CHANNELSTATE_Pending, "write.state == CHANNELSTATE_Pending");
    if (m->state != CHANNELSTATE_Pending) return;
    m->state = eom ? CHANNELSTATE_EOM : CHANNELSTATE_Ready;
    c.put.store((put + m->next) % c.num_bytes, std::memory_order_release);
    if (c.readers_waiting) c.data_cond.notify_one();
}

void release_write_lock(channelimpl_t& c) {
    if (!(c.channel_flags & CHANNELFLAG_DisableWriteLock)) c.write_lock.unlock();
}

// Takes the write lock and reserves an entry, making room as described in channel.h. On success
// both the write lock and the state lock (in `st`) are held and *out points at the payload.
bool write_begin(channel_t& obj, u32 flags, u64 size, std::unique_lock<std::mutex>& st, u8** out) {
    *out = nullptr;
    QM_ASSERT_AS(obj.impl != nullptr, "obj.impl != nullptr");
    if (!obj.impl) return false;
    QM_ASSERT_AS((flags & CHANNELFLAG_DisableWriteLock) == 0, "(flags & CHANNELFLAG_DisableWriteLock) == 0");
    channelimpl_t& c = *obj.impl;
    const u32 all = (flags & ~u32(CHANNELFLAG_DisableWriteLock)) | c.channel_flags;
    const bool nolog = (all & CHANNELFLAG_NoLog) != 0;

    if (!(c.channel_flags & CHANNELFLAG_DisableWriteLock)) {
        if (all & CHANNELFLAG_TryLock) {
            if (!c.write_lock.try_lock()) return false;
        } else {
            c.write_lock.lock();
        }
    }
    st = std::unique_lock<std::mutex>(c.state_lock);
    auto fail = [&]() {
        st.unlock();
        release_write_lock(c);
        return false;
    };
    if (!c.is_attached) return fail();

    u64 payload = 0;
    auto reserved = [&]() {
        *out = c.ring + payload;
        return true;
    };
    if (reserve(c, size, &payload)) return reserved();

    const u64 bound = ring_bound(size);
    if (c.reader == reader_token()) {
        // The reader cannot wait for itself: grow at once, unless it holds an entry.
        QM_ASSERT_AS(c.red == 0, "impl.red == 0");
        if (c.red != 0) return fail();
        u64 target = mul_sat(size, 2) + c.num_bytes;
        if (mul_sat(size, 4) > target) target = mul_sat(size, 4);
        bool ok = target <= bound && grow(c, target, nolog) && reserve(c, size, &payload);
        if (!ok) {
            if (!nolog)
                log_printf(LOGLEVEL_Error, LOGCATEGORY_General,
                           "failed to lock channel[%u] after resize (to %zu)", c.id,
                           size_t(round_step(target)));
            QM_ASSERT(ok);
            return fail();
        }
        return reserved();
    }
    if (all & CHANNELFLAG_NoWait) return fail();

    if (mul_sat(size, 4) > c.num_bytes) {
        // Waiting for the ring to drain would not make room for an entry this large: grow now.
        if (!grow(c, mul_sat(size, 4), nolog)) return fail();
        if (reserve(c, size, &payload)) return reserved();
    }

    // Sleep until the reader makes room; when none comes within the wait, grow the ring, so that
    // two threads filling each other's channels both go on.
    bool warned = false;
    for (;;) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(CHANNEL_GROW_WAIT_MS);
        for (;;) {
            if (reserve(c, size, &payload)) return reserved();
            if (!c.is_attached) return fail();
            if (std::chrono::steady_clock::now() >= deadline) break;
            // Woken by the reader's release once a good part of the ring is free again.
            const u64 want = round8(size) + 2 * MARKER_SIZE;
            c.room_wanted = want > c.num_bytes / 4 ? want : c.num_bytes / 4;
            c.writers_waiting++;
            c.room_cond.wait_until(st, deadline);
            c.writers_waiting--;
        }
        if (c.num_bytes >= bound) {
            if (!nolog)
                log_printf(LOGLEVEL_Error, LOGCATEGORY_General,
                           "failed to lock channel[%u]: no room for %zu bytes within %zu bytes", c.id,
                           size_t(size), size_t(c.num_bytes));
            return fail();
        }
        if (!warned && !nolog) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_General, "possible deadlock during channel[%u] write",
                       c.id);
            warned = true;
        }
        u64 target = mul_sat(c.num_bytes, 2);
        if (target > bound) target = bound;
        if (!grow(c, target, nolog)) return fail();
    }
}

// Reads the oldest entry (state lock held). Skips Ready entries of 0 bytes, which carry nothing.
// Returns false at an EOM entry or when empty; *bad_state reports a head in an impossible state.
bool read_head(channelimpl_t& c, const void** out, u64* size, bool* bad_state) {
    for (;;) {
        const u64 get = c.get.load(std::memory_order_relaxed);
        if (get == c.put.load(std::memory_order_acquire)) return false;
        channelmarker_t* m = marker_at(c.ring, get);
        if (m->state != CHANNELSTATE_Ready) {
            if (m->state != CHANNELSTATE_EOM) *bad_state = true;
            return false;
        }
        if (m->num_bytes == 0) {
            c.get.store((get + m->next) % c.num_bytes, std::memory_order_relaxed);
            continue;
        }
        *out = c.ring + (get + m->offset) % c.num_bytes;
        *size = m->num_bytes;
        c.red = m->num_bytes;
        c.held_ring = c.ring;
        return true;
    }
}

// The reader's preconditions, checked under the state lock and reported after it.
struct readcheck_t {
    bool attached = true, is_reader = true, not_holding = true;
};

void report_read_check(const readcheck_t& check) {
    QM_ASSERT_AS(check.attached, "impl.is_attached");
    QM_ASSERT_AS(check.is_reader, "impl.attachment_id == get_tls().id");
    QM_ASSERT_AS(check.not_holding, "impl.red == 0");
}

bool read_check(channelimpl_t& c, readcheck_t& check) {
    check.attached = c.is_attached;
    check.is_reader = c.reader == reader_token();
    check.not_holding = c.red == 0;
    return check.attached && check.is_reader && check.not_holding;
}

} // namespace

void channel_init(channel_t& obj) {
    obj = channel_t{};
}

void channel_set_flags(channel_t& obj, u32 memory_flags, u32 channel_flags) {
    QM_ASSERT_AS(obj.impl == nullptr, "obj.impl == nullptr");
    obj.memory_flags = memory_flags;
    obj.flags = channel_flags;
}

bool channel_create(channel_t& obj) {
    if (obj.impl) return true;
    channelimpl_t* c = memory_new<channelimpl_t>(make_tag("chn"), obj.memory_flags);
    if (!c) return false;
    c->ring = static_cast<u8*>(memory_alloc(CHANNEL_RING_STEP, 16, make_tag("chn"), obj.memory_flags));
    if (!c->ring) {
        memory_free(c);
        return false;
    }
    std::memset(c->ring, 0, MARKER_SIZE);
    c->num_bytes = CHANNEL_RING_STEP;
    c->channel_flags = obj.flags;
    c->memory_flags = obj.memory_flags;
    c->id = g_next_channel_id.fetch_add(1, std::memory_order_relaxed);
    obj.impl = c;
    return true;
}

void channel_destroy(channel_t& obj) {
    channelimpl_t* c = obj.impl;
    if (!c) return;
    bool attached;
    {
        std::lock_guard<std::mutex> lock(c->state_lock);
        attached = c->is_attached;
    }
    QM_ASSERT_AS(!attached, "impl->is_attached == false");
    // A reader may still be inside the ring: leave the body rather than free it under the reader.
    if (attached) return;
    memory_free(c->retired);
    memory_free(c->ring);
    memory_free(c);
    obj.impl = nullptr;
}

void channel_term(channel_t& obj) {
    QM_ASSERT_AS(obj.impl == nullptr, "obj.impl == nullptr");
    if (obj.impl) return;
    obj = channel_t{};
}

void channel_attach(channel_t& obj) {
    QM_ASSERT_AS(obj.impl != nullptr, "obj.impl != nullptr");
    if (!obj.impl) return;
    const u32 id = get_tls().id;
    std::lock_guard<std::mutex> lock(obj.impl->state_lock);
    obj.impl->is_attached = true;
    obj.impl->attachment_id = id;
    obj.impl->reader = reader_token();
}

void channel_detach(channel_t& obj) {
    QM_ASSERT_AS(obj.impl != nullptr, "obj.impl != nullptr");
    if (!obj.impl) return;
    std::lock_guard<std::mutex> lock(obj.impl->state_lock);
    obj.impl->is_attached = false;
    obj.impl->attachment_id = 0;
    obj.impl->reader = nullptr;
    // Writers waiting for room give up: no one will make it.
    obj.impl->room_cond.notify_all();
}

bool channel_is_attached(const channel_t& obj) {
    if (!obj.impl) return false;
    std::lock_guard<std::mutex> lock(obj.impl->state_lock);
    return obj.impl->is_attached;
}

bool channel_is_empty(const channel_t& obj) {
    if (!obj.impl) return true;
    return obj.impl->get.load(std::memory_order_acquire) == obj.impl->put.load(std::memory_order_acquire);
}

bool channel_is_eom(const channel_t& obj) {
    if (!obj.impl) return false;
    channelimpl_t& c = *obj.impl;
    std::lock_guard<std::mutex> lock(c.state_lock);
    const u64 get = c.get.load(std::memory_order_relaxed);
    if (get == c.put.load(std::memory_order_relaxed)) return false;
    return marker_at(c.ring, get)->state == CHANNELSTATE_EOM;
}

u64 channel_ring_size(const channel_t& obj) {
    if (!obj.impl) return 0;
    std::lock_guard<std::mutex> lock(obj.impl->state_lock);
    return obj.impl->num_bytes;
}

bool channel_write_lock(channel_t& obj, u32 flags, void** out, u64 size) {
    QM_ASSERT(out != nullptr);
    if (!out) return false;
    std::unique_lock<std::mutex> st;
    u8* payload = nullptr;
    *out = nullptr;
    if (!write_begin(obj, flags, size, st, &payload)) return false;
    st.unlock();
    *out = payload;
    return true;
}

void channel_write_unlock(channel_t& obj, bool eom) {
    QM_ASSERT_AS(obj.impl != nullptr, "obj.impl != nullptr");
    if (!obj.impl) return;
    channelimpl_t& c = *obj.impl;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        publish(c, eom);
    }
    release_write_lock(c);
}

bool channel_write(channel_t& obj, u32 flags, const void* bytes, u64 size) {
    QM_ASSERT_AS(size > 0 && bytes != nullptr, "num_bytes > 0 && bytes != nullptr");
    if (size == 0 || !bytes) return false;
    std::unique_lock<std::mutex> st;
    u8* payload = nullptr;
    if (!write_begin(obj, flags, size, st, &payload)) return false;
    channelimpl_t& c = *obj.impl;
    if (size > SMALL_ENTRY_BYTES) st.unlock();
    std::memcpy(payload, bytes, size);
    if (!st.owns_lock()) st.lock();
    publish(c, false);
    st.unlock();
    release_write_lock(c);
    return true;
}

bool channel_write_eom(channel_t& obj) {
    std::unique_lock<std::mutex> st;
    u8* payload = nullptr;
    if (!write_begin(obj, 0, 0, st, &payload)) return false;
    channelimpl_t& c = *obj.impl;
    publish(c, true);
    st.unlock();
    release_write_lock(c);
    return true;
}

bool channel_read_lock(channel_t& obj, const void** out, u64* size) {
    QM_ASSERT(out != nullptr && size != nullptr);
    if (!out || !size) return false;
    *out = nullptr;
    *size = 0;
    QM_ASSERT_AS(obj.impl != nullptr, "obj.impl != nullptr");
    if (!obj.impl) return false;
    channelimpl_t& c = *obj.impl;
    readcheck_t check;
    bool ok = false, bad_state = false;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        if (read_check(c, check)) ok = read_head(c, out, size, &bad_state);
    }
    report_read_check(check);
    QM_ASSERT_AS(!bad_state, "state == CHANNELSTATE_Ready || state == CHANNELSTATE_EOM");
    return ok;
}

bool channel_read_wait(channel_t& obj, const void** out, u64* size, s64 timeout, TimeUnit unit) {
    if (channel_read_lock(obj, out, size)) return true;
    if (!obj.impl || !out || !size) return false;
    const bool infinite = unit == TimeUnit::Infinite;
    const s64 us = infinite ? 0 : time_convert(timeout, unit, TimeUnit::Microseconds);
    if (!infinite && us <= 0) return false;

    channelimpl_t& c = *obj.impl;
    readcheck_t check;
    bool ok = false, bad_state = false;
    {
        std::unique_lock<std::mutex> st(c.state_lock);
        if (read_check(c, check)) {
            auto has_entry = [&]() {
                return c.get.load(std::memory_order_relaxed) != c.put.load(std::memory_order_relaxed);
            };
            c.readers_waiting++;
            if (infinite)
                c.data_cond.wait(st, has_entry);
            else
                c.data_cond.wait_for(st, std::chrono::microseconds(us), has_entry);
            c.readers_waiting--;
            ok = read_head(c, out, size, &bad_state);
        }
    }
    report_read_check(check);
    QM_ASSERT_AS(!bad_state, "state == CHANNELSTATE_Ready || state == CHANNELSTATE_EOM");
    return ok;
}

void channel_read_unlock(channel_t& obj) {
    QM_ASSERT_AS(obj.impl != nullptr, "obj.impl != nullptr");
    if (!obj.impl) return;
    channelimpl_t& c = *obj.impl;
    bool held = false, queued = false, ready = false;
    u8* retired = nullptr;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        held = c.red != 0;
        const u64 get = c.get.load(std::memory_order_relaxed);
        queued = get != c.put.load(std::memory_order_relaxed);
        ready = queued && marker_at(c.ring, get)->state == CHANNELSTATE_Ready;
        if (held && ready) {
            c.get.store((get + marker_at(c.ring, get)->next) % c.num_bytes, std::memory_order_release);
            c.red = 0;
            c.held_ring = nullptr;
            retired = c.retired;
            c.retired = nullptr;
            if (c.writers_waiting && c.num_bytes - used_bytes(c) >= c.room_wanted) c.room_cond.notify_all();
        }
    }
    memory_free(retired);
    QM_ASSERT_AS(held, "impl.red != 0");
    QM_ASSERT_AS(queued, "get != put");
    QM_ASSERT_AS(ready, "read.state == CHANNELSTATE_Ready");
}

} // namespace qm
