#pragma once
// The allocator's state inside the core context: the live-block list with its counters and
// peaks, an index of live blocks (so a release can tell a live block from a stale pointer without
// reading freed memory) and a bounded record of recent releases for double-release reports.
// Everything here changes only under `lock`, the innermost lock of the core runtime.

#include "qm/core/base.h"

#include <mutex>

namespace qm {

constexpr u64 MEMORY_RELEASED_HISTORY = 4096;

struct released_t {
    const void* ptr;
    u32 tag;
    u32 seq;
    u64 num_bytes;
};

struct memorystate_t {
    std::mutex lock;
    void* head = nullptr;  // newest live block's header
    u32 alloc_counter = 0; // source of sequence numbers
    u64 live_blocks = 0, peak_blocks = 0;
    u64 live_bytes = 0, peak_bytes = 0;
    uintptr_t* live_slots = nullptr; // open-addressing set of live header addresses
    u64 live_capacity = 0, live_count = 0;
    released_t released[MEMORY_RELEASED_HISTORY] = {};
    u64 released_next = 0;
};

memorystate_t& memory_state();

} // namespace qm
