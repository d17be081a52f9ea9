#pragma once
// The allocator's state inside the core context. Live blocks are spread over shards chosen by the
// block's address; each shard keeps its part of the live-block list, an index of its live blocks
// (so a release can tell a live block from a stale pointer without reading freed memory) and a
// bounded record of its recent releases for double-release reports. A shard changes only under its
// own lock; shard locks are the innermost locks of the core runtime and are never held together,
// except by the leak report and the reset, which take them in shard order.

#include "qm/core/base.h"

#include <atomic>

namespace qm {

constexpr u32 MEMORY_SHARDS = 16;
constexpr u64 MEMORY_RELEASED_HISTORY = 256; // per shard

struct released_t {
    const void* ptr;
    u32 tag;
    u32 seq;
    u64 num_bytes;
};

// A short-hold lock: a few pause-spins, then the thread yields the processor between tries.
struct memlock_t {
    std::atomic<bool> held{false};
    void lock();
    void unlock() { held.store(false, std::memory_order_release); }
};

struct alignas(64) memshard_t {
    memlock_t lock;
    void* head = nullptr;            // newest live block's header in this shard
    uintptr_t* live_slots = nullptr; // open-addressing set of live header addresses
    u64 live_capacity = 0, live_count = 0;
    released_t released[MEMORY_RELEASED_HISTORY] = {};
    u64 released_next = 0;
    // Allocations made in this shard and their bytes: written under the lock (plain stores), read
    // by anyone without it.
    std::atomic<u64> allocs{0}, alloc_bytes{0};
};

// The allocation counter, the live block count and the live bytes. `counts` holds the allocation
// counter (the source of sequence numbers) in its upper 32 bits and the live block count in its
// lower 32, so one atomic add advances both: an allocation takes two atomic steps instead of three.
// A release lowers the live count only after its block's allocation raised it, so the lower half
// never borrows from the upper.
struct memcounts_t {
    std::atomic<u64> counts{0};
    std::atomic<u64> bytes{0};
};

struct memorystate_t {
    memshard_t shards[MEMORY_SHARDS];
    memcounts_t live;
    std::atomic<u64> peak_blocks{0}, peak_bytes{0};
};

memorystate_t& memory_state();

} // namespace qm
