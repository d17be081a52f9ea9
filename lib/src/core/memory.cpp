// Tagged memory: block headers, the live-block list and its index, guard checks, the leak report.
#include "qm/core/memory.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "core/memory_state.h"

#include <algorithm>
#include <atomic>
#include <sched.h>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qm {

namespace {

// Lives directly in front of the bytes handed to the caller. With 8-byte pointers the five leading
// fields take 40 bytes and the six 32-bit ones 24, which makes the 64 asserted below. magic_marker
// must stay last, so that a write just before the caller's bytes hits it first.
struct header_t {
    header_t* prev;
    header_t* next;
    u64 num_bytes;
    atfree_fn atfree_function;
    void* atfree_context;
    std::atomic<u32> ref_count;
    u32 tag;
    u32 flags;
    u32 seq;
    u32 free_marker;
    u32 magic_marker;
};
static_assert(sizeof(header_t) == HEADER_SIZE, "the block header is 64 bytes");
static_assert(offsetof(header_t, magic_marker) == HEADER_SIZE - 4, "the leading guard precedes the bytes");

// Pure arithmetic with no check at all: callers rule out null first, and must know the block is
// live before they read through the result.
header_t* header_of(const void* ptr) {
    return reinterpret_cast<header_t*>(reinterpret_cast<uintptr_t>(ptr) - HEADER_SIZE);
}

// Rounds the end of the caller's bytes up to a multiple of 4. For 5 bytes: (64 + 5 + 3) & ~3 = 72,
// so the guard takes offsets 72 to 75. memory_alloc repeats this formula when it sizes the block,
// so the two must change together.
u64 trailer_offset(u64 num_bytes) { return (HEADER_SIZE + num_bytes + 3) & ~u64(3); }

// The position comes from num_bytes in the header, so memory_free reads the trailer just for
// blocks whose leading guard is intact.
u32 read_trailer(const header_t* h) {
    u32 v;
    std::memcpy(&v, reinterpret_cast<const u8*>(h) + trailer_offset(h->num_bytes), 4);
    return v;
}

void write_trailer(header_t* h) {
    u32 v = MAGIC_MARKER;
    std::memcpy(reinterpret_cast<u8*>(h) + trailer_offset(h->num_bytes), &v, 4);
}

std::atomic<u64> g_stats[MEMSTAT_Count];

// ---- the index of live blocks: an open-addressing set of header addresses ----
// Lets a release check that a pointer is a live block before touching its header.

u64 hash_ptr(uintptr_t p) {
    // Dropping the low 4 bits loses nothing: two live headers are at least 64 bytes apart, so they
    // cannot differ in those bits alone.
    u64 x = u64(p) >> 4;
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdull;
    x ^= x >> 33;
    return x;
}

// Linear probing from the key's home slot. The mask works because the capacity is a power of two,
// and the loop ends because live_insert keeps at least half the slots empty. Zero marks an empty
// slot, so it cannot be a key.
bool live_contains(memshard_t& m, uintptr_t key) {
    if (!m.live_slots) return false;
    u64 mask = m.live_capacity - 1;
    for (u64 i = hash_ptr(key) & mask;; i = (i + 1) & mask) {
        uintptr_t v = m.live_slots[i];
        if (v == key) return true;
        if (v == 0) return false;
    }
}

void live_insert_raw(uintptr_t* slots, u64 capacity, uintptr_t key) {
    u64 mask = capacity - 1;
    u64 i = hash_ptr(key) & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = key;
}

bool live_insert(memshard_t& m, uintptr_t key) {
    // Grows before the table would be more than half full. With 1024 slots the 512th key still
    // fits (512 * 2 = 1024), while the 513th doubles the table to 2048. An empty shard has
    // capacity 0, so its first insert allocates the table.
    if ((m.live_count + 1) * 2 > m.live_capacity) {
        u64 capacity = m.live_capacity ? m.live_capacity * 2 : 1024;
        // Taken straight from the C library because the caller holds the shard lock: memory_alloc
        // could pick the same shard and spin on it forever. calloc also delivers every slot empty.
        // On failure the old table is left as it was.
        auto* slots = static_cast<uintptr_t*>(std::calloc(capacity, sizeof(uintptr_t)));
        if (!slots) return false;
        for (u64 i = 0; i < m.live_capacity; ++i)
            if (m.live_slots[i]) live_insert_raw(slots, capacity, m.live_slots[i]);
        std::free(m.live_slots);
        m.live_slots = slots;
        m.live_capacity = capacity;
    }
    live_insert_raw(m.live_slots, m.live_capacity, key);
    m.live_count++;
    return true;
}

// Needs an allocated table, which memory_free ensures by calling live_contains first under the
// same lock. A key that is not found changes nothing.
void live_erase(memshard_t& m, uintptr_t key) {
    u64 mask = m.live_capacity - 1;
    u64 i = hash_ptr(key) & mask;
    while (m.live_slots[i] != key) {
        if (m.live_slots[i] == 0) return;
        i = (i + 1) & mask;
    }
    // Backward-shift deletion keeps every probe chain unbroken without tombstones.
    u64 j = i;
    for (;;) {
        j = (j + 1) & mask;
        uintptr_t v = m.live_slots[j];
        if (v == 0) break;
        u64 home = hash_ptr(v) & mask;
        // True when the entry's home lies after the hole at i and up to j, going round the table;
        // such an entry must stay, as its probe starts past the hole. With i = 5 and j = 7, home 6
        // stays but home 4 moves to 5. With i = 1022 and j = 1, the second form applies and home 0
        // stays.
        bool between = (i <= j) ? (i < home && home <= j) : (i < home || home <= j);
        if (!between) {
            m.live_slots[i] = v;
            i = j;
        }
    }
    m.live_slots[i] = 0;
    m.live_count--;
}

// A ring: once it is full, each release overwrites the oldest record. It must run while the header
// is still readable, so before the block is freed.
void remember_released(memshard_t& m, const header_t* h, const void* ptr) {
    released_t& r = m.released[m.released_next % MEMORY_RELEASED_HISTORY];
    r.ptr = ptr;
    r.tag = h->tag;
    r.seq = h->seq;
    r.num_bytes = h->num_bytes;
    m.released_next++;
}

// Searches from newest to oldest, because an address can be handed out and released again and the
// latest release is the one that matters. The result points into the ring, so it has to be copied
// before the shard lock is dropped.
const released_t* find_released(const memshard_t& m, const void* ptr) {
    u64 n = m.released_next < MEMORY_RELEASED_HISTORY ? m.released_next : MEMORY_RELEASED_HISTORY;
    for (u64 k = 1; k <= n; ++k) {
        const released_t& r = m.released[(m.released_next - k) % MEMORY_RELEASED_HISTORY];
        if (r.ptr == ptr) return &r;
    }
    return nullptr;
}

// Chosen by address alone, so a release finds the shard its allocation used without reading a
// header that may be gone.
memshard_t& shard_of(memorystate_t& m, const header_t* h) {
    return m.shards[(uintptr_t(h) >> 6) % MEMORY_SHARDS];
}

// The counters' steps and halves (see memcounts_t).
constexpr u64 COUNT_ALLOCATION = u64(1) << 32;
constexpr u64 COUNT_BLOCK = 1;
// Allocations sit in the upper half, live blocks in the lower: 0x0000000500000003 means 5
// allocations made and 3 blocks live. If the allocation count overflows, it falls off the top and
// leaves the block count intact.
u32 counted_allocations(u64 counts) { return u32(counts >> 32); }
u32 counted_blocks(u64 counts) { return u32(counts); }

void raise_peak(std::atomic<u64>& peak, u64 value) {
    // Usually one plain load: the peak is rarely exceeded once a program runs.
    u64 seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop also ends when another thread has already stored
    // a higher peak.
    while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

struct memlock_guard {
    memlock_t& lock;
    explicit memlock_guard(memlock_t& l) : lock(l) { lock.lock(); }
    ~memlock_guard() { lock.unlock(); }
};

// The format must take a string, an unsigned, an unsigned long long and a pointer, in that order.
// Call it with no shard lock held, since logging may allocate.
void report_block(const char* format, u32 tag, u32 seq, u64 num_bytes, const void* ptr) {
    char text[4];
    memory_tag_text(tag, text);
    log_printf(LOGLEVEL_Error, LOGCATEGORY_General, format, text, seq, (unsigned long long)num_bytes, ptr);
}

// posix_memalign wants a power of two that is also a multiple of the pointer size, hence the
// minimum of 8 that memory_alloc applies. What it returns is released with std::free.
void* platform_alloc(u64 alignment, u64 num_bytes) {
    QM_ASSERT_AS(alignment != 0 && (alignment & (alignment - 1)) == 0, "qm_IS_POWER_OF_2(alignment)");
    QM_ASSERT_AS((num_bytes & (alignment - 1)) == 0, "qm_IS_MULTIPLE(num_bytes, alignment)");
    void* ptr = nullptr;
    int result = posix_memalign(&ptr, alignment, num_bytes);
    if (result != 0) return nullptr;
    return ptr;
}

} // namespace

memorystate_t& memory_state() {
    static memorystate_t state;
    return state;
}

// The lowest byte comes first: tag 0x00434241 reads "ABC". The top byte is dropped in favour of
// the terminator, which is why memory_alloc asserts that it is zero.
void memory_tag_text(u32 tag, char out[4]) {
    out[0] = char(tag & 0xFF);
    out[1] = char((tag >> 8) & 0xFF);
    out[2] = char((tag >> 16) & 0xFF);
    out[3] = 0;
}

// Waits on a plain load and retries the exchange once the lock looks free, which spares the cache
// line repeated writes. The first 63 waits just pause; later ones yield the processor. The lock is
// not recursive: a thread that takes it twice hangs.
void memlock_t::lock() {
    u32 spins = 0;
    while (held.exchange(true, std::memory_order_acquire)) {
        do {
            if (++spins < 64)
                __builtin_ia32_pause();
            else
                sched_yield();
        } while (held.load(std::memory_order_relaxed));
    }
}

// Forgets the blocks without freeing them. A block from before the reset is no longer in the
// index, so releasing it afterwards is reported as a double free and its memory stays allocated.
void memory_state_reset() {
    memorystate_t& m = memory_state();
    for (memshard_t& shard : m.shards) {
        memlock_guard lock(shard.lock);
        shard.head = nullptr;
        std::free(shard.live_slots);
        shard.live_slots = nullptr;
        shard.live_capacity = shard.live_count = 0;
        shard.released_next = 0;
        shard.allocs.store(0, std::memory_order_relaxed);
        shard.alloc_bytes.store(0, std::memory_order_relaxed);
    }
    m.live.counts.store(0);
    m.live.bytes.store(0);
    m.peak_blocks.store(0);
    m.peak_bytes.store(0);
    for (auto& s : g_stats) s.store(0, std::memory_order_relaxed);
}

void* memory_alloc(u64 num_bytes, u64 alignment, u32 tag, u32 flags) {
    QM_ASSERT_AS(context_is_running(), "get_context().ref_count > 0");
    QM_ASSERT(num_bytes > 0);
    // The caller's bytes start 64 bytes into the block, so they keep the block's alignment just as
    // long as that alignment divides 64.
    QM_ASSERT(alignment <= HEADER_SIZE);
    QM_ASSERT((tag & 0xFF000000) == 0);

    if (alignment == 0) alignment = 1;
    u64 platform_alignment = alignment < 8 ? 8 : alignment;
    // A request too large to carry a header and a guard fails like any refused allocation.
    bool too_large = num_bytes > (u64(1) << 62);
    // Header, bytes, padding and trailing guard, then rounded up to the alignment. For 100 bytes
    // aligned to 16: 164 + 4 = 168, which becomes 176. The sum may wrap for a huge request, but
    // then too_large keeps it from being used.
    u64 size = ((HEADER_SIZE + num_bytes + 3) & ~u64(3)) + 4;
    size = (size + platform_alignment - 1) & ~(platform_alignment - 1);

    void* raw = too_large ? nullptr : platform_alloc(platform_alignment, size);
    if (!raw) {
        // BUFFERFLAG_DoNotShare does three things here: it silences this message, makes
        // memory_addref refuse the block and keeps the block out of the leak report.
        if ((flags & BUFFERFLAG_DoNotShare) == 0) {
            char text[4];
            memory_tag_text(tag, text);
            log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "FATAL ERROR failed to allocate %llu bytes (tag %s)",
                       (unsigned long long)num_bytes, text);
        }
        return nullptr;
    }
    // Clears the whole block, header and trailer included, so it has to come before the fields are
    // filled in.
    if (flags & MEMORYFLAG_ZeroFill) std::memset(raw, 0, size);

    auto* h = static_cast<header_t*>(raw);
    memorystate_t& m = memory_state();
    memshard_t& shard = shard_of(m, h);
    h->prev = nullptr;
    h->num_bytes = num_bytes;
    h->atfree_function = nullptr;
    h->atfree_context = nullptr;
    // The memory is raw, so the atomic is constructed in place. The caller starts out as the
    // single holder.
    new (&h->ref_count) std::atomic<u32>(1);
    h->tag = tag & 0x00FFFFFF;
    h->flags = flags;
    h->free_marker = 0;
    bool indexed;
    {
        memlock_guard lock(shard.lock);
        // The index goes first because it is the step that can fail: nothing has been linked or
        // counted yet, so undoing it is a plain std::free.
        indexed = live_insert(shard, uintptr_t(h));
        if (indexed) {
            h->next = static_cast<header_t*>(shard.head);
            if (h->next) h->next->prev = h;
            shard.head = h;
            // A separate load and store is enough, as writers hold the shard lock. The counters
            // are atomic for memory_stat, which reads them without it.
            shard.allocs.store(shard.allocs.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            shard.alloc_bytes.store(shard.alloc_bytes.load(std::memory_order_relaxed) + num_bytes,
                                    std::memory_order_relaxed);
        }
    }
    if (!indexed) {
        std::free(raw);
        if ((flags & BUFFERFLAG_DoNotShare) == 0) {
            char text[4];
            memory_tag_text(tag, text);
            log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "FATAL ERROR failed to allocate %llu bytes (tag %s)",
                       (unsigned long long)num_bytes, text);
        }
        return nullptr;
    }
    // One add advances the allocation counter and the live block count together.
    const u64 counts = m.live.counts.fetch_add(COUNT_ALLOCATION + COUNT_BLOCK, std::memory_order_relaxed);
    const u64 bytes = m.live.bytes.fetch_add(num_bytes, std::memory_order_relaxed) + num_bytes;
    // fetch_add returned the value before the addition, so sequence numbers start at 0, and the
    // peak below adds 1 to count this block.
    h->seq = counted_allocations(counts);
    raise_peak(m.peak_blocks, u64(counted_blocks(counts)) + 1);
    raise_peak(m.peak_bytes, bytes);
    h->magic_marker = MAGIC_MARKER;
    write_trailer(h);
    return reinterpret_cast<u8*>(h) + HEADER_SIZE;
}

// The caller must already hold a reference: the header is read directly, without a look in the
// index. That held reference also keeps the block alive, so the increment can be relaxed.
void memory_addref(void* ptr) {
    if (!ptr) return;
    header_t* h = header_of(ptr);
    QM_ASSERT_AS(h->magic_marker == MAGIC_MARKER, "ref->magic_marker == MAGIC_MARKER");
    if (h->magic_marker != MAGIC_MARKER) return;
    QM_ASSERT_AS((h->flags & BUFFERFLAG_DoNotShare) == 0, "(ref->flags & BUFFERFLAG_DoNotShare) == 0");
    if (h->flags & BUFFERFLAG_DoNotShare) return;
    u32 before = h->ref_count.fetch_add(1, std::memory_order_relaxed);
    QM_ASSERT_AS(before != 0, "ref_count != 0");
}

void memory_free(void* ptr) {
    if (!ptr) return;
    header_t* h = header_of(ptr);
    memorystate_t& m = memory_state();
    memshard_t& shard = shard_of(m, h);
    // Decided under the shard lock and acted on after it, because reporting and the release
    // function must not run while the lock is held.
    enum { Released, Shared, NotLive, Damaged } outcome;
    released_t info{};
    bool pre_damaged = false, post_damaged = false;
    atfree_fn atfree = nullptr;
    void* atfree_context = nullptr;
    {
        memlock_guard lock(shard.lock);
        if (!live_contains(shard, uintptr_t(h))) {
            // Not a live block: released before (or never ours). Its memory may be back with the
            // system, so the report comes from the record of recent releases; the header is never read.
            if (const released_t* r = find_released(shard, ptr)) info = *r;
            outcome = NotLive;
        } else {
            // Copied while the block is known to be live; the reports and counters after the lock
            // use this copy.
            info = released_t{ptr, h->tag, h->seq, h->num_bytes};
            pre_damaged = h->magic_marker != MAGIC_MARKER;
            // The last reference needs no atomic decrement: its holder is the only one who could
            // add another, so the count cannot move under it. A shared block's count is decremented,
            // as other holders may release theirs at the same time.
            u32 before = h->ref_count.load(std::memory_order_acquire);
            const bool decremented = before >= 2;
            // memory_addref changes the count without the shard lock, so a separate load and store
            // could lose its increment. A count of 3 gives before = 3, leaves 2 and ends as
            // Shared.
            if (decremented) before = h->ref_count.fetch_sub(1, std::memory_order_acq_rel);
            if (before >= 2 && !pre_damaged) {
                outcome = Shared;
            } else if (before == 0 || h->free_marker == MAGIC_MARKER || pre_damaged) {
                // A block whose header cannot be trusted is left where it is: leaked, but never
                // released twice or released through a damaged header.
                if (decremented) h->ref_count.fetch_add(1, std::memory_order_relaxed);
                // The block stays in the list and the index, so memory_report still lists it
                // unless it is marked BUFFERFLAG_DoNotShare.
                outcome = Damaged;
            } else {
                h->ref_count.store(0, std::memory_order_relaxed);
                post_damaged = read_trailer(h) != MAGIC_MARKER;
                // Leave the live list and index now: no one may reach the block any more.
                if (h->prev)
                    h->prev->next = h->next;
                else
                    shard.head = h->next;
                if (h->next) h->next->prev = h->prev;
                live_erase(shard, uintptr_t(h));
                remember_released(shard, h, ptr);
                atfree = h->atfree_function;
                atfree_context = h->atfree_context;
                outcome = Released;
            }
        }
    }
    if (outcome == Released) {
        // Takes away one live block and leaves the allocation half alone, so sequence numbers keep
        // rising.
        m.live.counts.fetch_sub(COUNT_BLOCK, std::memory_order_relaxed);
        m.live.bytes.fetch_sub(info.num_bytes, std::memory_order_relaxed);
    }
    // Reports and the release function run outside the lock: both may allocate or release.
    if (pre_damaged) QM_ASSERT_FAIL("ref->magic_marker == MAGIC_MARKER");
    switch (outcome) {
    case Shared:
        return;
    case NotLive:
    case Damaged:
        // For a pointer with no record in the ring, info is still all zeros, so the line shows an
        // empty tag, seq 0 and size 0 next to the address.
        report_block("double free detected: tag=%s seq=%u size=%llu, ptr=%p", info.tag, info.seq, info.num_bytes,
                     ptr);
        if (pre_damaged)
            report_block("memory trampling detected pre: tag=%s seq=%u size=%llu, ptr=%p", info.tag, info.seq,
                         info.num_bytes, ptr);
        return;
    case Released:
        break;
    }
    // A damaged trailer is reported, but the block is still released: its header passed the check,
    // so its address and links are usable.
    if (post_damaged)
        report_block("memory trampling detected post: tag=%s seq=%u size=%llu, ptr=%p", info.tag, info.seq,
                     info.num_bytes, ptr);
    // The bytes are still valid here, but the block has left the index and its count is 0. The
    // function may read or clean up the contents; calling memory_free on ptr from it would be
    // reported as a double free.
    if (atfree) atfree(ptr, atfree_context);
    h->free_marker = MAGIC_MARKER;
    std::free(h);
}

u32 memory_refcount(const void* ptr) {
    if (!ptr) return 0;
    const header_t* h = header_of(ptr);
    QM_ASSERT_AS(h->magic_marker == MAGIC_MARKER, "ref->magic_marker == MAGIC_MARKER");
    if (h->magic_marker != MAGIC_MARKER) return 0;
    return h->ref_count.load(std::memory_order_acquire);
}

// To replace a function, clear it with nullptr first, or the assertion fires. The fields are
// written without the shard lock, so the caller must hold a reference that nobody releases
// meanwhile.
void memory_set_atfree(void* ptr, atfree_fn function, void* context) {
    QM_ASSERT(ptr != nullptr);
    if (!ptr) return;
    header_t* h = header_of(ptr);
    QM_ASSERT_AS(h->magic_marker == MAGIC_MARKER, "ref->magic_marker == MAGIC_MARKER");
    if (h->magic_marker != MAGIC_MARKER) return;
    QM_ASSERT_AS(h->atfree_function == nullptr || function == nullptr,
                 "ref->atfree_function == nullptr || function == nullptr");
    h->atfree_function = function;
    h->atfree_context = context;
}

// Holds every shard lock at once, so both passes over the lists see the same blocks. The other
// functions here hold one shard lock at a time, so taking them all in array order cannot deadlock
// with those.
void memory_report() {
    memorystate_t& m = memory_state();
    // Copy the leaks out under the shard locks, then log them without (logging may allocate).
    for (memshard_t& shard : m.shards) shard.lock.lock();
    u32 leaks = 0;
    for (memshard_t& shard : m.shards)
        for (auto* h = static_cast<header_t*>(shard.head); h; h = h->next)
            if ((h->flags & BUFFERFLAG_DoNotShare) == 0) leaks++;
    // calloc is used because memory_alloc would spin on a lock this thread already holds. If it
    // fails, no leak is listed, but the total below is still logged.
    auto* leaked = leaks ? static_cast<released_t*>(std::calloc(leaks, sizeof(released_t))) : nullptr;
    u32 n = 0;
    for (memshard_t& shard : m.shards)
        for (auto* h = static_cast<header_t*>(shard.head); h && leaked; h = h->next)
            if ((h->flags & BUFFERFLAG_DoNotShare) == 0)
                leaked[n++] = released_t{reinterpret_cast<u8*>(h) + HEADER_SIZE, h->tag, h->seq, h->num_bytes};
    for (memshard_t& shard : m.shards) shard.lock.unlock();
    // Newest first, as the list is kept.
    std::sort(leaked, leaked + n, [](const released_t& a, const released_t& b) { return a.seq > b.seq; });
    for (u32 i = 0; i < n; ++i)
        report_block("memory leak: tag=%s seq=%u size=%llu, ptr=%p", leaked[i].tag, leaked[i].seq,
                     leaked[i].num_bytes, leaked[i].ptr);
    std::free(leaked);
    if (leaks > 0) log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "%u unfreed memory allocations", leaks);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "memory usage: %.02f MB peak (%u blocks), %u allocs, %u leaks",
               double(f32(m.peak_bytes.load()) / 1048576.0f), u32(m.peak_blocks.load()),
               counted_allocations(m.live.counts.load()), leaks);
}

// Reads without locks, so a sum over the shards may mix slightly different moments while other
// threads allocate. An unknown value yields 0.
u64 memory_stat(MemStat which) {
    memorystate_t& m = memory_state();
    u64 sum = 0;
    switch (which) {
    case MEMSTAT_LiveBlocks:
        return counted_blocks(m.live.counts.load(std::memory_order_relaxed));
    case MEMSTAT_LiveBytes:
        return m.live.bytes.load(std::memory_order_relaxed);
    case MEMSTAT_Allocs:
        for (const memshard_t& shard : m.shards) sum += shard.allocs.load(std::memory_order_relaxed);
        return sum;
    case MEMSTAT_AllocBytes:
        for (const memshard_t& shard : m.shards) sum += shard.alloc_bytes.load(std::memory_order_relaxed);
        return sum;
    default:
        return which < MEMSTAT_Count ? g_stats[which].load(std::memory_order_relaxed) : 0;
    }
}

// Meant for the statistics that memory_stat takes from g_stats; it answers the four with their own
// cases from the shared state and ignores their slots here.
void memory_stat_add(MemStat which, u64 amount) {
    if (which < MEMSTAT_Count) g_stats[which].fetch_add(amount, std::memory_order_relaxed);
}

void memstats_init(memstats_t& stats) { stats = memstats_t{}; }

void memstats_term(memstats_t&) {}

namespace {
u64 monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * 1000000000ull + u64(ts.tv_nsec);
}

// Totals are refreshed on each call, but the base values move just when rates are computed, so
// short intervals add up. From 100 to 400 in 2 seconds gives 150 per second.
void sample_group(memstats_group_t& g, u64 count, u64 bytes, f32 seconds, bool rates) {
    if (rates) {
        g.count_per_sec = u64(f32(count - g.count_last) / seconds);
        g.bytes_per_sec = u64(f32(bytes - g.bytes_last) / seconds);
        g.count_last = count;
        g.bytes_last = bytes;
    }
    g.count = count;
    g.bytes = bytes;
}
} // namespace

// Rates need more than one second since they were last computed, which also rules out dividing by
// zero. Called every 0.25 s, it updates them at 1.25 s, as exactly 1.0 does not count. The result
// is the time since that last update, not since the last call.
f32 memory_sample_stats(memstats_t& stats) {
    u64 now = monotonic_ns();
    f32 seconds = f32(double(now - stats.last_tick) / 1e9);
    bool rates = seconds > 1.0f;
    if (rates) stats.last_tick = now;
    stats.live_blocks = memory_stat(MEMSTAT_LiveBlocks);
    stats.live_bytes = memory_stat(MEMSTAT_LiveBytes);
    sample_group(stats.memory, memory_stat(MEMSTAT_Allocs), memory_stat(MEMSTAT_AllocBytes), seconds, rates);
    sample_group(stats.messages, memory_stat(MEMSTAT_Messages), memory_stat(MEMSTAT_MessageBytes), seconds, rates);
    sample_group(stats.log, memory_stat(MEMSTAT_LogLines), memory_stat(MEMSTAT_LogBytes), seconds, rates);
    return seconds;
}

} // namespace qm
