#pragma once
// Tagged, reference-counted memory blocks. Every block of the base layer comes from
// memory_alloc and goes back through memory_free; each carries a 64-byte header (tag, sequence
// number, atomic reference count, release function, guard words) in front of the caller's bytes
// and a guard word behind them. Any thread may allocate, reference and release; the allocator
// works while the core context runs (context_init .. last context_term).

#include "qm/core/base.h"

#include <new>
#include <utility>

namespace qm {

constexpr u64 HEADER_SIZE = 64;
constexpr u32 MAGIC_MARKER = 0xABCD0123u;

using atfree_fn = void (*)(void* ptr, void* context);

// ---- life cycle of a block ----

// Allocates num_bytes with the given alignment (0 or a power of two up to 64). Returns null on
// failure, logged as "FATAL ERROR failed to allocate ..." unless flags has BUFFERFLAG_DoNotShare.
void* memory_alloc(u64 num_bytes, u64 alignment, u32 tag, u32 flags);
// One more reference; null is ignored.
void memory_addref(void* ptr);
// Drops one reference and releases the block with the last one (running its release function
// first). Null is ignored. A pointer that is not a live block is reported as a double release and
// never touched.
void memory_free(void* ptr);
// The current reference count; 0 for null.
u32 memory_refcount(const void* ptr);
// Sets (or, with a null function, clears) the release function run before the block is released.
void memory_set_atfree(void* ptr, atfree_fn function, void* context);

// Places a value-initialised T in a new block whose release function runs T's destructor.
template <typename T> T* memory_new(u32 tag, u32 flags) {
    static_assert(alignof(T) <= HEADER_SIZE, "memory_new: alignment above 64");
    void* mem = memory_alloc(sizeof(T), alignof(T), tag, flags);
    if (!mem) return nullptr;
    T* obj = new (mem) T();
    memory_set_atfree(
        mem, [](void* p, void*) { static_cast<T*>(p)->~T(); }, nullptr);
    return obj;
}

// ---- reports and statistics ----

// Lists every live block not marked BUFFERFLAG_DoNotShare as a leak, then the usage summary.
// Run once by the last context_term.
void memory_report();

// The tag of a live block as text (three letters), for reports.
void memory_tag_text(u32 tag, char out[4]);

// Published counters, readable from any thread without a lock.
enum MemStat : u32 {
    MEMSTAT_LiveBlocks,
    MEMSTAT_LiveBytes,
    MEMSTAT_Allocs,
    MEMSTAT_Messages,
    MEMSTAT_LogLines,
    MEMSTAT_AllocBytes,
    MEMSTAT_MessageBytes,
    MEMSTAT_LogBytes,
    MEMSTAT_Count
};
u64 memory_stat(MemStat which);
// Adds to a published counter (the message and log layers advance theirs).
void memory_stat_add(MemStat which, u64 amount);

// A sampling record owned by the caller: rates per second of memory, messages and log lines.
struct memstats_group_t {
    u64 count = 0, count_last = 0, bytes = 0, bytes_last = 0, count_per_sec = 0, bytes_per_sec = 0;
};
struct memstats_t {
    u64 last_tick = 0;
    u64 live_blocks = 0;
    u64 live_bytes = 0;
    memstats_group_t memory, messages, log;
};
void memstats_init(memstats_t& stats);
void memstats_term(memstats_t& stats);
// Samples the published counters; returns the seconds since the last rate computation (rates are
// recomputed only when more than one second has passed).
f32 memory_sample_stats(memstats_t& stats);

// ---- used by the core context only ----
// Zeroes the block list, counters, peaks and published statistics.
void memory_state_reset();

} // namespace qm
