// Channels: rings of variable-size entries with many writers and one reader.
//
// Positions are byte counts from a ring's start that only grow (the ring offset is the position
// modulo the ring size). A writer claims [put, next) with one fetch-and-add on the ring's `put`
// (see reserve for claims that find no room), writes its marker and payload, and publishes by
// storing the marker's stamp (position plus the ring's secret salt, and the state). The reader, at
// position `get`, takes the entry when the stamp there names `get`; it gives room back by
// publishing `get`. A reservation always leaves 32 free bytes at the new `put`, so a Jump marker
// fits there. A reader that finds nothing more to read far into the ring, with no claim pending,
// moves `put` and itself on to the start of the next lap (see rewind_when_caught_up).
//
// Growth: the growing writer (under the grow lock) closes the ring's `put` to further reservations,
// leaves a Jump marker at the closing position and makes a larger ring current. The reader drains
// the old ring, follows the jump and frees the old ring's bytes itself. Ring records stay until the
// channel is destroyed, so a writer holding a stale record only finds it closed. A ring grows when
// an entry is too large for it, when its writers keep finding it full (up to 4 MiB, 16 entries or
// 4 entries for each writer waiting at once), and when a writer finds no room within
// CHANNEL_GROW_WAIT_MS (up to the bound). A writer that has waited CHANNEL_DEADLOCK_WARN_MS in all
// logs that the reader may be stuck.
//
// The state lock guards the waits (the reader for entries, writers for room), attach and detach,
// the list of rings, and the reader's change of ring against other threads' is-EOM queries.
#include "qm/core/channel.h"

#include "core/wait_internal.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/thread.h"
#include "qm/core/time.h"

#include <linux/membarrier.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

namespace {

// A marker that sends the reader on to the next ring: offset holds that ring's record.
constexpr u8 CHANNELSTATE_Jump = 4;

constexpr u64 MARKER_SIZE = sizeof(channelmarker_t);
// Entries take whole cache lines, so that no two writers copy into the same line at once (nor a
// writer into the line the reader reads), and a marker always fits before the ring's end.
constexpr u64 ENTRY_ALIGN = 64;
static_assert(ENTRY_ALIGN % MARKER_SIZE == 0, "a marker fits before the ring's end");
static_assert(CHANNEL_RING_STEP % ENTRY_ALIGN == 0, "rings hold whole entries");
// The largest entry a writer claims with a fetch-and-add (see reserve).
constexpr u64 CLAIM_MAX_BYTES = 4096;
constexpr u64 LARGE_RING_BYTES = 104857600;
constexpr u64 CLOSED = u64(1) << 63;
constexpr u64 MAX_ENTRY_BYTES = u64(1) << 40;
constexpr u64 STAMP_KEY_MASK = (u64(1) << 56) - 1;
// Cache lines the reader fetches ahead of its position.
constexpr int PREFETCH_LINES = 4;
// How long the reader looks for a new entry before it sleeps, and how soon after the entry it last
// slept for it must be back to look at all. It lets other threads run between its looks: on a loaded
// machine a thread is often woken into the processor of the thread that woke it, so the writer whose
// entry the reader looks for may be waiting for the reader's own processor.
constexpr s64 READER_SPIN_US = 50;
// A look that let other threads run and got the processor back only this late gave it to a busy
// thread, which keeps it for its whole turn (milliseconds): an entry written meanwhile waits, since a
// writer wakes only a sleeping reader. When such looks come close together (a busy thread shares the
// processor on equal terms), the reader's looks keep the processor for READER_KEEP_MS (tick clock);
// a rare one is the price of letting woken threads run.
constexpr s64 READER_SLOW_YIELD_US = 200;
constexpr s64 READER_KEEP_MS = 100;
// A ring found full this many times by writers that had to sleep doubles, up to this size or
// BUSY_ENTRIES entries, whichever is larger, or BUSY_ENTRIES_PER_WRITER entries for each writer
// waiting for room at once (at most BUSY_MAX_ENTRIES); one sleep of SLOW_ROOM_US or longer counts as
// many. Small rings stay in the processor's caches; larger ones mostly cost speed. But writers of
// large entries that copy at once while the reader waits for the oldest of them each need room for
// a few entries, or they take turns sleeping for it.
constexpr u32 BUSY_TIMES_FULL = 8;
constexpr s64 SLOW_ROOM_US = 1000;
constexpr u64 BUSY_RING_LIMIT = 4 * CHANNEL_RING_STEP;
constexpr u64 BUSY_ENTRIES = 16;
constexpr u64 BUSY_ENTRIES_PER_WRITER = 4;
constexpr u64 BUSY_MAX_ENTRIES = 64;
// A reader that has caught up with its writers at least this far into its ring sends the writers
// back to the ring's start (see rewind_when_caught_up).
constexpr u64 REWIND_FROM = 65536;
// How long a writer facing a full ring looks for room, letting other threads run between its looks,
// before it sleeps: while writers of large entries copy at once, room mostly comes back within a few
// of their copies, sooner than a sleep and the reader's wake-up would bring it.
constexpr s64 WRITER_SPIN_US = 200;

} // namespace

// One ring. The record lives until the channel is destroyed; the bytes until the reader leaves the
// ring (or the channel is destroyed).
struct channelring_t {
    // Set once when the ring is made (bytes: until the reader leaves it); read by every access.
    alignas(64) u8* bytes = nullptr;
    u64 size = 0;
    u64 mask = 0; // size - 1 when the size is a power of two (offsets without a division), else 0
    u64 salt = 0; // added to positions in stamps (secret, per ring)
    // The writers' claims: every write takes this line once, for its fetch-and-add.
    alignas(64) std::atomic<u64> put{0}; // next marker position; CLOSED once a larger ring follows
    std::atomic<u32> times_full{0};      // writers that found the ring full and had to sleep
    // What every write reads after its claim, on a line of its own: were it on the claims' line, a
    // write would take that line a second time, often back from the writer that claimed next.
    alignas(64) std::atomic<u64> seen_get{0}; // the reader's position as last loaded by a writer
    // The reader's line.
    alignas(64) std::atomic<u64> get{0}; // the reader's position, published as it moves
};

struct channelimpl_t {
    // ---- the reader's own ----
    alignas(64) channelring_t* rring = nullptr;
    u64 get = 0;
    u64 red = 0;                // payload size of the entry the reader holds; 0 when none
    u64 published = 0;          // `get` as writers last saw it (rring->get)
    u64 released_unnoticed = 0; // bytes released since waiting writers were last woken
    // The last timed wait ended without an entry: nothing is coming in, so the next wait sleeps at
    // once instead of looking for entries first. Cleared when a wait brings an entry.
    bool reader_idle = false;
    bool kept_coming = false;  // the last wait found its entry without sleeping
    u64 slept_entry_ticks = 0; // when the entry the reader last slept for came (time_ticks)
    u64 looked_again = 0;      // waits that looked for entries before sleeping
    u64 rewind_from = 0;       // the position from which a caught-up reader tries to rewind again
    yieldkeep_t keep;          // the reader's looks: whether they keep the processor

    // ---- read by every write, rarely written ----
    alignas(64) std::atomic<channelring_t*> current{nullptr}; // the ring writers reserve in
    std::atomic<channelring_t*> reader_ring{nullptr};         // rring, for other threads
    std::atomic<u64> ring_bytes{0};
    std::atomic<u32> explicit_writers{0}; // writers between channel_write_lock and _unlock
    std::atomic<bool> is_attached{false};
    std::atomic<const void*> reader{nullptr};
    u32 id = 0;
    u32 attachment_id = 0;
    u32 channel_flags = 0;
    u32 memory_flags = 0;

    // ---- the wake-up flags, each on a line of its own ----
    alignas(64) std::atomic<u32> readers_waiting{0};
    alignas(64) std::atomic<u32> writers_waiting{0};
    std::atomic<int> wake_fd{-1}; // the reader's wake descriptor (eventfd), -1 until asked for

    alignas(64) std::mutex grow_lock;
    std::mutex state_lock;
    std::condition_variable data_cond; // the reader waits for entries
    std::condition_variable room_cond; // writers wait for room
    std::vector<channelring_t*> rings; // every ring record (state lock)
};

namespace {

// One reserved entry.
struct reservation_t {
    channelring_t* ring = nullptr;
    u64 position = 0;
    u8* payload = nullptr;
};

// The entry a thread holds between channel_write_lock and channel_write_unlock.
struct heldwrite_t {
    channelimpl_t* channel = nullptr;
    reservation_t entry;
};
thread_local heldwrite_t t_held;

std::atomic<u32> g_next_channel_id{0};

thread_local char t_reader_token;
const void* reader_token() {
    return &t_reader_token;
}

// ---- the wake-up handshake ----
// A thread about to sleep announces it (a waiting flag), then checks once more for what it waits
// for; the other side makes that thing visible, then checks the flag. One of the two must see the
// other's store. The sleeping side is rare and pays for both: it runs a process-wide memory barrier
// (membarrier), so the busy side needs no barrier instruction of its own. Without membarrier both
// sides use full fences; under ThreadSanitizer, which does not model fences, the operations
// themselves are sequentially consistent.

#ifdef QM_TSAN_BUILD
constexpr std::memory_order kPublishOrder = std::memory_order_seq_cst;
constexpr std::memory_order kCheckOrder = std::memory_order_seq_cst;
void busy_side_barrier() {}
void sleeping_side_barrier() {}
#else
constexpr std::memory_order kPublishOrder = std::memory_order_release;
constexpr std::memory_order kCheckOrder = std::memory_order_acquire;

bool membarrier_ready() {
    static const bool ready = syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    return ready;
}

void busy_side_barrier() {
    if (membarrier_ready())
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

void sleeping_side_barrier() {
    if (!membarrier_ready() || syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        std::atomic_thread_fence(std::memory_order_seq_cst);
}
#endif

// A short pause that keeps the processor (between a reader's looks, in a writer's backoff).
void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// READER_SPIN_US on the tick clock.
u64 reader_spin_ticks() {
    return time_to_ticks(READER_SPIN_US, TimeUnit::Microseconds);
}

// A position's offset in its ring. Rings of a power-of-two size (the first one, and those that
// double when busy) take a mask: a division would lengthen every writer's reservation.
u64 ring_offset(const channelring_t* r, u64 position) {
    return r->mask ? position & r->mask : position % r->size;
}

channelmarker_t* marker_at(const channelring_t* r, u64 position) {
    return reinterpret_cast<channelmarker_t*>(r->bytes + ring_offset(r, position));
}

// A stamp names the entry's position offset by the ring's secret salt, so that neither bytes left
// in the memory the ring was given nor payload bytes of an earlier lap can pass for an entry.
u64 stamp_key(const channelring_t* r, u64 position) {
    return (position + r->salt) & STAMP_KEY_MASK;
}
u64 make_stamp(const channelring_t* r, u64 position, u8 state) {
    return (stamp_key(r, position) << 8) | state;
}
u64 load_stamp(const channelmarker_t* m) {
    return std::atomic_ref<u64>(const_cast<u64&>(m->stamp)).load(std::memory_order_acquire);
}
u64 check_stamp(const channelmarker_t* m) {
    return std::atomic_ref<u64>(const_cast<u64&>(m->stamp)).load(kCheckOrder);
}
void publish_stamp(channelmarker_t* m, u64 stamp) {
    std::atomic_ref<u64>(m->stamp).store(stamp, kPublishOrder);
}

// A pause of 2^misses spins (at most 64) after a reservation lost to another writer.
void backoff(u32& misses) {
    const u32 spins = 1u << (misses < 6 ? misses : 6);
    if (misses < 6) ++misses;
    for (u32 i = 0; i < spins; ++i)
        cpu_pause();
}

u64 round_entry(u64 n) {
    return (n + ENTRY_ALIGN - 1) & ~(ENTRY_ALIGN - 1);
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

// A fresh 56-bit salt: a random seed of the process mixed with a counter (splitmix64).
u64 ring_salt() {
    static const u64 seed = [] {
        u64 value = 0;
        if (getrandom(&value, sizeof(value), 0) != ssize_t(sizeof(value)))
            value = u64(std::chrono::steady_clock::now().time_since_epoch().count()) ^ u64(uintptr_t(&value));
        return value;
    }();
    static std::atomic<u64> counter{0};
    u64 x = seed + 0x9E3779B97F4A7C15ull * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return (x ^ (x >> 31)) & STAMP_KEY_MASK;
}

channelring_t* ring_new(channelimpl_t& c, u64 size) {
    // Lines of their own for the entries: the ring starts on a cache line.
    u8* bytes = static_cast<u8*>(memory_alloc(size, ENTRY_ALIGN, make_tag("chn"), c.memory_flags));
    if (!bytes) return nullptr;
    channelring_t* r = memory_new<channelring_t>(make_tag("chn"), c.memory_flags);
    if (!r) {
        memory_free(bytes);
        return nullptr;
    }
    r->bytes = bytes;
    r->size = size;
    r->mask = (size & (size - 1)) == 0 ? size - 1 : 0;
    r->salt = ring_salt();
    return r;
}

enum class Reserved { Ok, Full, Closed };

// Whether the entry ending at `next` leaves the ring's reader room, with a marker's room after it
// for the entry that follows (or a jump).
bool has_room(channelring_t* r, u64 next) {
    if (next + MARKER_SIZE <= r->seen_get.load(std::memory_order_acquire) + r->size) return true;
    const u64 get = r->get.load(kCheckOrder);
    r->seen_get.store(get, std::memory_order_release);
    return next + MARKER_SIZE <= get + r->size;
}

void fill_marker(channelring_t* r, u64 put, u64 size, u64 payload, u64 next, reservation_t& out) {
    channelmarker_t* m = marker_at(r, put);
    m->num_bytes = size;
    m->offset = payload - put;
    m->next = next - put;
    out.ring = r;
    out.position = put;
    out.payload = r->bytes + ring_offset(r, payload);
}

// Reserves one entry of `size` bytes in ring r with a compare-and-swap on `put`: a marker at `put`
// and the payload after it, or at the start of the next lap when it does not fit before the ring's
// end.
[[gnu::noinline]] Reserved reserve_exact(channelring_t* r, u64 size, reservation_t& out) {
    u64 put = r->put.load(std::memory_order_relaxed);
    u32 misses = 0;
    for (;;) {
        if (put & CLOSED) return Reserved::Closed;
        const u64 offset = ring_offset(r, put);
        u64 payload = put + MARKER_SIZE;
        if (offset + MARKER_SIZE + size > r->size) payload = put - offset + r->size;
        const u64 next = round_entry(payload + size);
        if (!has_room(r, next)) return Reserved::Full;
        // Released, so that a grower closing the ring after `next` sees the room this writer saw.
        if (r->put.compare_exchange_weak(put, next, std::memory_order_release, std::memory_order_relaxed)) {
            fill_marker(r, put, size, payload, next, out);
            return Reserved::Ok;
        }
        // Another writer took the position: step back for a moment, longer after each miss, so
        // that the writers do not keep taking the line from one another.
        backoff(misses);
    }
}

// Reserves one entry of `size` bytes in ring r. The entry's bytes are claimed with one fetch-and-add
// on `put`, which never fails however many writers claim at once. A claim that lies beyond the
// reader's room or across the ring's end is given back while it is the latest one, and the entry is
// then reserved exactly (reserve_exact); a claim that others have claimed after meanwhile is kept:
// it gains room as soon as any later one has it, and one across the end is published as an empty
// entry that the reader passes over. Entries larger than CLAIM_MAX_BYTES, whose copy outweighs any
// contention and which often find the ring full, are reserved exactly at once.
[[gnu::always_inline]] inline Reserved reserve(channelring_t* r, u64 size, reservation_t& out) {
    if (size > MAX_ENTRY_BYTES) return Reserved::Full;
    if (size > CLAIM_MAX_BYTES) return reserve_exact(r, size, out);
    const u64 span = round_entry(MARKER_SIZE + size);
    const u64 put = r->put.fetch_add(span, std::memory_order_acq_rel);
    // Claims on a closed ring take nothing: the reader leaves it at the closing position.
    if (put & CLOSED) return Reserved::Closed;
    const u64 next = put + span;
    const bool fits = ring_offset(r, put) + span <= r->size;
    u32 misses = 0;
    for (;;) {
        if (has_room(r, next)) {
            if (fits) {
                fill_marker(r, put, size, put + MARKER_SIZE, next, out);
                return Reserved::Ok;
            }
            channelmarker_t* m = marker_at(r, put);
            m->num_bytes = 0;
            m->offset = MARKER_SIZE;
            m->next = span;
            publish_stamp(m, make_stamp(r, put, CHANNELSTATE_Ready));
            break;
        }
        // Acquired on failure: a grower closes the ring only once the room reaches `put`, and the
        // room it saw is then seen here.
        u64 latest = next;
        if (r->put.compare_exchange_weak(latest, put, std::memory_order_acq_rel, std::memory_order_acquire))
            break;
        // A later claim is being given back, or gains room as the reader moves on.
        if (misses >= 6)
            std::this_thread::yield();
        else
            backoff(misses);
    }
    return reserve_exact(r, size, out);
}

// The busy side of the handshake after a publication. Only the writer that clears the flag takes
// the lock, so a burst of entries costs one wake-up. Passing through the lock orders the wake-up
// after the reader's last look (made under the lock) or before it; the reader is woken once the
// lock is let go, so that it does not wake into a lock still held and sleep on it again.
void wake_reader(channelimpl_t& c) {
    busy_side_barrier();
    if (c.readers_waiting.load(kCheckOrder) && c.readers_waiting.exchange(0, std::memory_order_acq_rel)) {
        { const std::lock_guard<std::mutex> lock(c.state_lock); }
        c.data_cond.notify_one();
        // A reader that waits elsewhere (channel_wait_begin) listens on its descriptor.
        const int fd = c.wake_fd.load(std::memory_order_acquire);
        if (fd >= 0) {
            const u64 one = 1;
            [[maybe_unused]] const ssize_t written = write(fd, &one, sizeof(one));
        }
    }
}

void publish(channelimpl_t& c, const reservation_t& entry, bool eom) {
    publish_stamp(marker_at(entry.ring, entry.position),
                  make_stamp(entry.ring, entry.position, eom ? CHANNELSTATE_EOM : CHANNELSTATE_Ready));
    wake_reader(c);
}

// Makes a larger ring current after `seen`, unless another writer already did. Entries already
// written stay where they are; the reader reaches the new ring through a Jump marker.
bool grow_ring(channelimpl_t& c, channelring_t* seen, u64 request, bool nolog) {
    std::lock_guard<std::mutex> grow_guard(c.grow_lock);
    channelring_t* r = c.current.load(std::memory_order_acquire);
    if (r != seen) return true;
    QM_ASSERT_AS(r->size < request, "impl.num_bytes < num_bytes");
    const u64 size = round_step(request);
    if (size <= r->size) return false;
    if (r->size > LARGE_RING_BYTES && !nolog)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_General, "resizing channel[%u] (%zu to %zu)", c.id,
                   size_t(r->size), size_t(size));
    channelring_t* next = ring_new(c, size);
    if (!next) {
        if (!nolog)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to resize channel[%u] (%zu to %zu)", c.id,
                       size_t(r->size), size_t(size));
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        c.rings.push_back(next);
    }
    // Close the old ring: every reservation made so far lies before `last`, none follows it. Claims
    // beyond the reader's room are being given back (see reserve): close once `put` has room again.
    u64 last = r->put.load(std::memory_order_acquire);
    for (;;) {
        if (last + MARKER_SIZE > r->get.load(std::memory_order_acquire) + r->size) {
            std::this_thread::yield();
            last = r->put.load(std::memory_order_acquire);
            continue;
        }
        if (r->put.compare_exchange_weak(last, last | CLOSED, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
            break;
    }
    // The reader has left the slot at `last` behind (every reservation keeps it free).
    QM_ASSERT_AS(last + MARKER_SIZE <= r->get.load(std::memory_order_acquire) + r->size,
                 "last + sizeof(channelmarker_t) <= get + impl.num_bytes");
    channelmarker_t* jump = marker_at(r, last);
    jump->num_bytes = size;
    jump->offset = u64(reinterpret_cast<uintptr_t>(next));
    jump->next = 0;
    publish_stamp(jump, make_stamp(r, last, CHANNELSTATE_Jump));
    c.current.store(next, std::memory_order_release);
    c.ring_bytes.store(size, std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        c.room_cond.notify_all();
    }
    wake_reader(c);
    return true;
}

// Reserves an entry after the first try found the ring full or being closed by a grower: makes
// room as described in channel.h. `all` holds the write's flags and the channel's.
[[gnu::noinline]] bool write_begin_making_room(channelimpl_t& c, u32 all, u64 size, reservation_t& entry) {
    const bool nolog = (all & CHANNELFLAG_NoLog) != 0;

    // Reserves in the current ring; a ring being closed by a grower is waited for on the grow lock.
    auto attempt = [&](channelring_t** ring) {
        for (;;) {
            *ring = c.current.load(std::memory_order_acquire);
            Reserved result = reserve(*ring, size, entry);
            if (result != Reserved::Closed) return result == Reserved::Ok;
            std::lock_guard<std::mutex> wait_for_grower(c.grow_lock);
        }
    };
    channelring_t* ring = nullptr;
    if (attempt(&ring)) return true;

    const u64 bound = ring_bound(size);
    if (c.reader.load(std::memory_order_relaxed) == reader_token()) {
        // The reader cannot wait for itself: grow at once, unless it holds an entry.
        QM_ASSERT_AS(c.red == 0, "impl.red == 0");
        if (c.red != 0) return false;
        u64 target = mul_sat(size, 2) + ring->size;
        if (mul_sat(size, 4) > target) target = mul_sat(size, 4);
        bool ok = target <= bound && grow_ring(c, ring, target, nolog) && attempt(&ring);
        if (!ok) {
            if (!nolog)
                log_printf(LOGLEVEL_Error, LOGCATEGORY_General,
                           "failed to lock channel[%u] after resize (to %zu)", c.id,
                           size_t(round_step(target)));
            QM_ASSERT(ok);
        }
        return ok;
    }
    // Waiting for the ring to drain would not make room for an entry this large: grow now. A writer
    // that may not wait grows it only for an entry that even the empty ring could hardly hold.
    const bool no_wait = (all & CHANNELFLAG_NoWait) != 0;
    if (mul_sat(size, no_wait ? 2 : 4) > ring->size) {
        if (!grow_ring(c, ring, mul_sat(size, 4), nolog)) return false;
        if (attempt(&ring)) return true;
    }
    if (no_wait) return false;

    // A ring its writers keep finding full, or in which room came back only slowly, is too small for
    // its traffic: it doubles (up to its limit) rather than make them sleep again and again. The
    // limit counts this writer among those waiting, and stays within the growth bound.
    u64 entries = BUSY_ENTRIES_PER_WRITER * (u64(c.writers_waiting.load(std::memory_order_relaxed)) + 1);
    if (entries < BUSY_ENTRIES) entries = BUSY_ENTRIES;
    if (entries > BUSY_MAX_ENTRIES) entries = BUSY_MAX_ENTRIES;
    u64 busy_limit = round_step(mul_sat(size, entries));
    if (busy_limit < BUSY_RING_LIMIT) busy_limit = BUSY_RING_LIMIT;
    if (busy_limit > bound) busy_limit = bound;
    if (ring->size < busy_limit &&
        ring->times_full.fetch_add(1, std::memory_order_relaxed) + 1 >= BUSY_TIMES_FULL) {
        u64 target = mul_sat(ring->size, 2);
        if (target > busy_limit) target = busy_limit;
        if (!grow_ring(c, ring, target, nolog)) return false;
        if (attempt(&ring)) return true;
    }

    const auto spin_end = std::chrono::steady_clock::now() + std::chrono::microseconds(WRITER_SPIN_US);
    while (std::chrono::steady_clock::now() < spin_end) {
        std::this_thread::yield();
        if (attempt(&ring)) return true;
    }

    // Sleep until the reader makes room; when none comes within the wait, grow the ring, so that
    // two threads filling each other's channels both go on. A reader busy with a burst (the logic
    // thread recording a thousand cameras found at once) keeps its writers waiting for a while:
    // only a wait that has lasted CHANNEL_DEADLOCK_WARN_MS says the reader may never come.
    bool warned = false;
    const auto wait_began = std::chrono::steady_clock::now();
    for (;;) {
        const auto slept_from = std::chrono::steady_clock::now();
        const auto deadline = slept_from + std::chrono::milliseconds(CHANNEL_GROW_WAIT_MS);
        Reserved result = Reserved::Full;
        bool attached = true;
        {
            std::unique_lock<std::mutex> st(c.state_lock);
            c.writers_waiting.fetch_add(1, std::memory_order_seq_cst);
            sleeping_side_barrier();
            for (;;) {
                ring = c.current.load(std::memory_order_acquire);
                if ((result = reserve(ring, size, entry)) != Reserved::Full) break;
                if (!(attached = c.is_attached.load(std::memory_order_acquire))) break;
                if (c.room_cond.wait_until(st, deadline) == std::cv_status::timeout) {
                    ring = c.current.load(std::memory_order_acquire);
                    result = reserve(ring, size, entry);
                    break;
                }
            }
            c.writers_waiting.fetch_sub(1, std::memory_order_relaxed);
        }
        if (result == Reserved::Ok) {
            if (std::chrono::steady_clock::now() - slept_from >= std::chrono::microseconds(SLOW_ROOM_US))
                ring->times_full.fetch_add(BUSY_TIMES_FULL, std::memory_order_relaxed);
            return true;
        }
        if (!attached) return false;
        if (result == Reserved::Closed) {
            if (attempt(&ring)) return true;
            continue;
        }
        if (ring->size >= bound) {
            if (!nolog)
                log_printf(LOGLEVEL_Error, LOGCATEGORY_General,
                           "failed to lock channel[%u]: no room for %zu bytes within %zu bytes", c.id,
                           size_t(size), size_t(ring->size));
            return false;
        }
        if (!warned && !nolog &&
            std::chrono::steady_clock::now() - wait_began >=
                std::chrono::milliseconds(CHANNEL_DEADLOCK_WARN_MS)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_General, "possible deadlock during channel[%u] write",
                       c.id);
            warned = true;
        }
        u64 target = mul_sat(ring->size, 2);
        if (target > bound) target = bound;
        if (!grow_ring(c, ring, target, nolog)) return false;
        if (attempt(&ring)) return true;
    }
}

// Reserves an entry. The first try is made here, in every write's own code: most writes end with
// it; one that finds the ring full or being closed goes on in write_begin_making_room.
[[gnu::always_inline]] inline bool write_begin(channel_t& obj, u32 flags, u64 size, reservation_t& entry) {
    QM_ASSERT_AS(obj.impl != nullptr, "obj.impl != nullptr");
    if (!obj.impl) return false;
    QM_ASSERT_AS((flags & CHANNELFLAG_DisableWriteLock) == 0, "(flags & CHANNELFLAG_DisableWriteLock) == 0");
    channelimpl_t& c = *obj.impl;
    const u32 all = (flags & ~u32(CHANNELFLAG_DisableWriteLock)) | c.channel_flags;
    if ((all & CHANNELFLAG_TryLock) && c.explicit_writers.load(std::memory_order_acquire) != 0) return false;
    if (!c.is_attached.load(std::memory_order_acquire)) return false;
    if (reserve(c.current.load(std::memory_order_acquire), size, entry) == Reserved::Ok) return true;
    return write_begin_making_room(c, all, size, entry);
}

// Whether the reader has read everything written so far (reader thread).
bool reader_caught_up(const channelimpl_t& c) {
    return c.current.load(std::memory_order_acquire) == c.rring &&
           c.get == (c.rring->put.load(std::memory_order_acquire) & ~CLOSED);
}

// Publishes the reader's position, and wakes writers waiting for room once a good part of the ring
// is free again or the ring is empty (reader thread).
void publish_get(channelimpl_t& c) {
    if (c.get != c.published) {
        c.released_unnoticed += c.get - c.published;
        c.published = c.get;
        c.rring->get.store(c.get, kPublishOrder);
    }
    busy_side_barrier();
    if (c.writers_waiting.load(kCheckOrder) &&
        (c.released_unnoticed >= c.rring->size / 8 || reader_caught_up(c))) {
        c.released_unnoticed = 0;
        std::lock_guard<std::mutex> lock(c.state_lock);
        c.room_cond.notify_all();
    }
}

// When the reader has caught up with every claim (none is being written either) at REWIND_FROM bytes
// or more into the ring, the next entry goes to the ring's start instead: `put` and the reader's
// position move together to the start of the next lap, in one compare-and-swap that fails if any
// writer claimed meanwhile. The entries of a channel whose reader keeps up then stay in the ring's
// first pages, which stay in the processor's caches; the rest of the ring is never touched, where
// traffic passing one entry at a time would otherwise make the whole ring resident, a page at a time
// (reader thread; a ring being closed by a grower is left as it is).
//
// A reader that keeps finding the ring empty while its writers keep claiming (every entry read as it
// comes) would take the writers' line on each look: after a failed try the next waits until another
// REWIND_FROM bytes have passed.
void rewind_when_caught_up(channelimpl_t& c) {
    if (c.get < c.rewind_from) return;
    channelring_t* r = c.rring;
    const u64 offset = ring_offset(r, c.get);
    if (offset < REWIND_FROM) return;
    u64 expected = c.get;
    const u64 lap = c.get - offset + r->size;
    if (r->put.load(std::memory_order_relaxed) == expected &&
        r->put.compare_exchange_strong(expected, lap, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        c.get = lap;
        return;
    }
    c.rewind_from = c.get + REWIND_FROM;
}

// Moves the reader into the ring its Jump marker names and frees the bytes of the ring it leaves:
// every entry there has been released.
void follow_jump(channelimpl_t& c, const channelmarker_t* jump) {
    channelring_t* next = reinterpret_cast<channelring_t*>(uintptr_t(jump->offset));
    channelring_t* old = c.rring;
    u8* old_bytes = nullptr;
    {
        std::lock_guard<std::mutex> lock(c.state_lock);
        old_bytes = old->bytes;
        old->bytes = nullptr;
        c.rring = next;
        c.get = 0;
        c.published = 0;
        c.rewind_from = 0;
        c.released_unnoticed = 0;
        c.reader_ring.store(next, std::memory_order_release);
        // Writers waiting for room in the new ring may now have more of it.
        c.room_cond.notify_all();
    }
    memory_free(old_bytes);
}

// Reads the oldest entry (reader thread). Follows Jump markers and skips Ready entries of 0 bytes,
// which carry nothing. False at an EOM entry or when nothing is published at the head; the reader's
// position is then published.
bool read_head(channelimpl_t& c, const void** out, u64* size) {
    for (;;) {
        const channelmarker_t* m = marker_at(c.rring, c.get);
        const u64 stamp = load_stamp(m);
        if ((stamp >> 8) != stamp_key(c.rring, c.get)) {
            // Caught up with the writers: let them see all the room there is.
            rewind_when_caught_up(c);
            publish_get(c);
            return false;
        }
        const u8 state = u8(stamp & 0xFF);
        if (state == CHANNELSTATE_Jump) {
            follow_jump(c, m);
            continue;
        }
        if (state != CHANNELSTATE_Ready) {
            // An end of messages stays at the head; other threads asking for it see it there.
            publish_get(c);
            return false;
        }
        if (m->num_bytes == 0) {
            c.get += m->next;
            continue;
        }
        *out = c.rring->bytes + ring_offset(c.rring, c.get + m->offset);
        *size = m->num_bytes;
        c.red = m->num_bytes;
        return true;
    }
}

// Whether something (an entry, an EOM or a jump) is published at the reader's position.
bool head_published(const channelimpl_t& c) {
    return (check_stamp(marker_at(c.rring, c.get)) >> 8) == stamp_key(c.rring, c.get);
}

bool head_is_eom(const channelimpl_t& c) {
    return load_stamp(marker_at(c.rring, c.get)) == make_stamp(c.rring, c.get, CHANNELSTATE_EOM);
}

// The reader's preconditions; reported after the check.
struct readcheck_t {
    bool attached = true, is_reader = true, not_holding = true;
};

bool read_check(channelimpl_t& c, readcheck_t& check) {
    check.attached = c.is_attached.load(std::memory_order_acquire);
    check.is_reader = c.reader.load(std::memory_order_relaxed) == reader_token();
    check.not_holding = c.red == 0;
    return check.attached && check.is_reader && check.not_holding;
}

void report_read_check(const readcheck_t& check) {
    QM_ASSERT_AS(check.attached, "impl.is_attached");
    QM_ASSERT_AS(check.is_reader, "impl.attachment_id == get_tls().id");
    QM_ASSERT_AS(check.not_holding, "impl.red == 0");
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
    c->channel_flags = obj.flags;
    c->memory_flags = obj.memory_flags;
    channelring_t* ring = ring_new(*c, CHANNEL_RING_STEP);
    if (!ring) {
        memory_free(c);
        return false;
    }
    c->rring = ring;
    c->rings.push_back(ring);
    c->current.store(ring, std::memory_order_release);
    c->reader_ring.store(ring, std::memory_order_release);
    c->ring_bytes.store(ring->size, std::memory_order_relaxed);
    c->id = g_next_channel_id.fetch_add(1, std::memory_order_relaxed);
    obj.impl = c;
    return true;
}

void channel_destroy(channel_t& obj) {
    channelimpl_t* c = obj.impl;
    if (!c) return;
    const bool attached = c->is_attached.load(std::memory_order_acquire);
    QM_ASSERT_AS(!attached, "impl->is_attached == false");
    // A reader may still be inside the ring: leave the body rather than free it under the reader.
    if (attached) return;
    for (channelring_t* r : c->rings) {
        memory_free(r->bytes);
        memory_free(r);
    }
    if (const int fd = c->wake_fd.load(std::memory_order_acquire); fd >= 0) close(fd);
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
    channelimpl_t& c = *obj.impl;
    std::lock_guard<std::mutex> lock(c.state_lock);
    c.attachment_id = id;
    c.reader.store(reader_token(), std::memory_order_relaxed);
    c.is_attached.store(true, std::memory_order_release);
}

void channel_detach(channel_t& obj) {
    QM_ASSERT_AS(obj.impl != nullptr, "obj.impl != nullptr");
    if (!obj.impl) return;
    channelimpl_t& c = *obj.impl;
    std::lock_guard<std::mutex> lock(c.state_lock);
    c.is_attached.store(false, std::memory_order_release);
    c.attachment_id = 0;
    c.reader.store(nullptr, std::memory_order_relaxed);
    // Writers waiting for room give up: no one will make it.
    c.room_cond.notify_all();
}

bool channel_is_attached(const channel_t& obj) {
    return obj.impl && obj.impl->is_attached.load(std::memory_order_acquire);
}

bool channel_is_empty(const channel_t& obj) {
    if (!obj.impl) return true;
    channelimpl_t& c = *obj.impl;
    channelring_t* writing = c.current.load(std::memory_order_acquire);
    channelring_t* reading = c.reader_ring.load(std::memory_order_acquire);
    if (writing != reading) return false;
    return reading->get.load(std::memory_order_acquire) ==
           (writing->put.load(std::memory_order_acquire) & ~CLOSED);
}

bool channel_is_eom(const channel_t& obj) {
    if (!obj.impl) return false;
    channelimpl_t& c = *obj.impl;
    // The lock keeps the reader from leaving (and freeing) its ring meanwhile.
    std::lock_guard<std::mutex> lock(c.state_lock);
    channelring_t* r = c.reader_ring.load(std::memory_order_acquire);
    const u64 get = r->get.load(std::memory_order_acquire);
    return load_stamp(marker_at(r, get)) == make_stamp(r, get, CHANNELSTATE_EOM);
}

u64 channel_ring_size(const channel_t& obj) {
    return obj.impl ? obj.impl->ring_bytes.load(std::memory_order_relaxed) : 0;
}

bool channel_write_lock(channel_t& obj, u32 flags, void** out, u64 size) {
    QM_ASSERT(out != nullptr);
    if (!out) return false;
    *out = nullptr;
    QM_ASSERT_AS(t_held.channel == nullptr, "t_held.channel == nullptr");
    if (t_held.channel) return false;
    reservation_t entry;
    if (!write_begin(obj, flags, size, entry)) return false;
    obj.impl->explicit_writers.fetch_add(1, std::memory_order_acq_rel);
    t_held.channel = obj.impl;
    t_held.entry = entry;
    *out = entry.payload;
    return true;
}

void channel_write_unlock(channel_t& obj, bool eom) {
    QM_ASSERT_AS(obj.impl != nullptr, "obj.impl != nullptr");
    if (!obj.impl) return;
    const bool held = t_held.channel == obj.impl;
    QM_ASSERT_AS(held, "write.state == CHANNELSTATE_Pending");
    if (!held) return;
    t_held.channel = nullptr;
    publish(*obj.impl, t_held.entry, eom);
    obj.impl->explicit_writers.fetch_sub(1, std::memory_order_acq_rel);
}

bool channel_write(channel_t& obj, u32 flags, const void* bytes, u64 size) {
    QM_ASSERT_AS(size > 0 && bytes != nullptr, "num_bytes > 0 && bytes != nullptr");
    if (size == 0 || !bytes) return false;
    reservation_t entry;
    if (!write_begin(obj, flags, size, entry)) return false;
    std::memcpy(entry.payload, bytes, size);
    publish(*obj.impl, entry, false);
    return true;
}

bool channel_write_eom(channel_t& obj) {
    reservation_t entry;
    if (!write_begin(obj, 0, 0, entry)) return false;
    publish(*obj.impl, entry, true);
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
    bool ok = false;
    if (read_check(c, check)) ok = read_head(c, out, size);
    report_read_check(check);
    return ok;
}

bool channel_read_wait(channel_t& obj, const void** out, u64* size, s64 timeout, TimeUnit unit) {
    if (channel_read_lock(obj, out, size)) {
        obj.impl->kept_coming = true;
        return true;
    }
    if (!obj.impl || !out || !size) return false;
    channelimpl_t& c = *obj.impl;
    readcheck_t check;
    if (!read_check(c, check)) return false; // reported by channel_read_lock
    const bool infinite = unit == TimeUnit::Infinite;
    s64 us = infinite ? 0 : time_convert(timeout, unit, TimeUnit::Microseconds);
    if (!infinite && us <= 0) return false;
    if (us > MAX_WAIT_US) us = MAX_WAIT_US;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    // Entries that keep coming should not cost a sleep and a wake-up each: a reader whose last wait
    // found its entry without sleeping, or that is back soon after the entry it last slept for,
    // looks again for a short while before sleeping. A reader that was away longer after sleeping
    // for its entry (its handler waited, as a latch thread waits for its trigger) or whose last
    // timed wait brought nothing (a thread polling an idle channel) sleeps at once, and leaves the
    // processor to the threads that need it; a writer wakes it all the same.
    bool look_again = false;
    if (!c.reader_idle)
        look_again = c.kept_coming ||
                     (c.slept_entry_ticks != 0 && time_ticks() - c.slept_entry_ticks <= reader_spin_ticks());
    c.kept_coming = false;
    if (look_again) c.looked_again++;
    bool slept = false;

    for (;;) {
        if (look_again) {
            auto spin_end = std::chrono::steady_clock::now() + std::chrono::microseconds(READER_SPIN_US);
            if (!infinite && spin_end > deadline) spin_end = deadline;
            while (!head_published(c) && std::chrono::steady_clock::now() < spin_end) {
                if (!thread_yield_unless_late(c.keep, READER_SLOW_YIELD_US, READER_KEEP_MS)) cpu_pause();
            }
        }
        bool timed_out = false;
        if (!head_published(c)) {
            std::unique_lock<std::mutex> st(c.state_lock);
            c.readers_waiting.store(1, std::memory_order_seq_cst);
            sleeping_side_barrier();
            if (!head_published(c)) {
                slept = true;
                if (infinite)
                    c.data_cond.wait(st);
                else
                    timed_out = c.data_cond.wait_until(st, deadline) == std::cv_status::timeout;
            }
            c.readers_waiting.store(0, std::memory_order_relaxed);
        }
        if (read_head(c, out, size)) {
            c.reader_idle = false;
            if (slept)
                c.slept_entry_ticks = time_ticks();
            else
                c.kept_coming = true;
            return true;
        }
        if (head_is_eom(c)) return false;
        if (timed_out || (!infinite && std::chrono::steady_clock::now() >= deadline)) {
            c.reader_idle = true;
            return false;
        }
    }
}

u64 channel_reader_looked_again(const channel_t& obj) {
    return obj.impl ? obj.impl->looked_again : 0;
}

int channel_wake_fd(channel_t& obj) {
    if (!obj.impl) return -1;
    channelimpl_t& c = *obj.impl;
    int fd = c.wake_fd.load(std::memory_order_acquire);
    if (fd >= 0) return fd;
    fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        if (!(c.channel_flags & CHANNELFLAG_NoLog))
            log_printf(LOGLEVEL_Error, LOGCATEGORY_General,
                       "failed to make the wake descriptor of channel[%u]: %s", c.id, strerror(errno));
        return -1;
    }
    int none = -1;
    if (!c.wake_fd.compare_exchange_strong(none, fd, std::memory_order_acq_rel)) {
        close(fd);
        return none;
    }
    return fd;
}

bool channel_wait_begin(channel_t& obj) {
    if (!obj.impl) return false;
    channelimpl_t& c = *obj.impl;
    const int fd = c.wake_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        u64 count = 0;
        [[maybe_unused]] const ssize_t drained = read(fd, &count, sizeof(count));
    }
    // The sleeping side of the handshake: announce, then look once more.
    c.readers_waiting.store(1, std::memory_order_seq_cst);
    sleeping_side_barrier();
    if (head_published(c)) {
        c.readers_waiting.store(0, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void channel_wait_end(channel_t& obj) {
    if (!obj.impl) return;
    channelimpl_t& c = *obj.impl;
    c.readers_waiting.store(0, std::memory_order_relaxed);
    const int fd = c.wake_fd.load(std::memory_order_acquire);
    if (fd >= 0) {
        u64 count = 0;
        [[maybe_unused]] const ssize_t drained = read(fd, &count, sizeof(count));
    }
}

void channel_wake(channel_t& obj) {
    if (obj.impl) wake_reader(*obj.impl);
}

void channel_read_unlock(channel_t& obj) {
    QM_ASSERT_AS(obj.impl != nullptr, "obj.impl != nullptr");
    if (!obj.impl) return;
    channelimpl_t& c = *obj.impl;
    const bool held = c.red != 0;
    const channelmarker_t* m = marker_at(c.rring, c.get);
    const bool ready = load_stamp(m) == make_stamp(c.rring, c.get, CHANNELSTATE_Ready);
    QM_ASSERT_AS(held, "impl.red != 0");
    QM_ASSERT_AS(ready, "read.state == CHANNELSTATE_Ready");
    if (!held || !ready) return;
    c.get += m->next;
    c.red = 0;
    // Entries lie one after another: fetch the lines ahead while this one is handed back.
    const u8* ahead = c.rring->bytes + ring_offset(c.rring, c.get);
    const u8* ring_end = c.rring->bytes + c.rring->size;
    for (int line = 0; line < PREFETCH_LINES && ahead + line * 64 < ring_end; ++line)
        __builtin_prefetch(ahead + line * 64);
    publish_get(c);
}

} // namespace qm
