#pragma once
// The shared resource state behind resource.h: the resource record with its slots, the process-wide
// name map, cache lists and pin table, and the steps that the resource functions and the context's
// start and end share.

#include "qm/core/array.h"
#include "qm/core/config.h"
#include "qm/core/resource.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm {

// One slot of a resource. Every field changes only under `mutex`.
struct resourceslot_t {
    std::mutex mutex;
    std::condition_variable cond;
    bool is_locked = false; // a writer holds the slot
    bool is_cached = false; // the slot is in its cache list
    s32 num_acquired = 0;   // readers holding the slot
    s32 ref_count = 0;      // handles, pins and the cache entry that hold the slot
    void* data = nullptr;
    u64 size = 0; // meaning chosen by the user of the slot
    Version version;
    atfree_fn atfree_function = nullptr; // called as function(data, userctx) when the data is dropped
    void* atfree_userctx = nullptr;
};

// One named resource: a block of tag "res" whose reference count is the resource's. Destroying it
// releases the data of every slot.
struct resourceimpl_t {
    string_t name{};
    resourceslot_t slots[RESOURCE_NumSlots];

    resourceimpl_t();
    ~resourceimpl_t();
    resourceimpl_t(const resourceimpl_t&) = delete;
    resourceimpl_t& operator=(const resourceimpl_t&) = delete;
};

// An entry of the pin table: the resource and the slot mask whose holds were parked with it.
struct pinentry_t {
    resourceimpl_t* impl;
    u32 mask;
};

// Data taken out of a slot, released once no lock is held.
struct slotrelease_t {
    void* data;
    atfree_fn function;
    void* userctx;
};

struct resourcenamehash_t {
    size_t operator()(std::string_view name) const;
};

struct resourcecontext_t {
    std::atomic<bool> enabled{false};                    // caching allowed
    std::atomic<s64> limit{5};                           // length of each cache list, compared as unsigned
    Config config;                                       // "qm.resource_cache"; read under cache_lock
    array_t<resourceimpl_t*> cache[RESOURCE_NumSlots]{}; // oldest first; under cache_lock
    std::atomic<u64> cache_sizes[RESOURCE_NumSlots]{};   // the lists' sizes, for a trim check without lock
    array_t<pinentry_t> pinned{};                        // entry 0 reserved; under pin_lock
    // Name to resource, keyed by the resource's own name text; holds no reference. Under name_lock.
    std::unordered_map<std::string_view, resourceimpl_t*, resourcenamehash_t> names;
    std::mutex name_lock;
    std::mutex cache_lock;
    std::mutex pin_lock;
};

resourcecontext_t& resource_state();

// Drops one reference on the resource; the last one removes it from the name map and destroys it.
void resource_unref(resourceimpl_t* impl);
// Removes the cache's hold on slot n of the resource (slot mutex taken here; the caller holds the
// cache lock, or owns a cache hold not yet in a list). Data whose last hold this was is added to
// `releases`; the cache's reference on the resource is the caller's to drop.
void resource_uncache(resourceimpl_t* impl, u32 n, std::vector<slotrelease_t>& releases);
// Runs the release functions.
void resource_run_releases(const std::vector<slotrelease_t>& releases);

} // namespace qm
