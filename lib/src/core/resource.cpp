// Shared resources: opening by name, slot access for readers and writers, closing into the per-slot
// caches, trimming and flushing the caches, and pins.
#include "resource_internal.h"

#include "qm/core/hash.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

#include <charconv>
#include <new>
#include <utility>

namespace qm {

namespace {

constexpr u64 PIN_MaxIndex = 4294967295ull;

bool slot_in_range(u32 slot) {
    QM_ASSERT(slot < RESOURCE_NumSlots);
    return slot < RESOURCE_NumSlots;
}

// Makes the slot free: no data, no release function, a fresh version stamp (slot mutex held).
void slot_reset(resourceslot_t& islot) {
    islot.is_locked = false;
    islot.data = nullptr;
    islot.size = 0;
    islot.version.renew();
    islot.atfree_function = nullptr;
    islot.atfree_userctx = nullptr;
}

// Takes the data out of a slot that nobody holds any more and frees the slot (slot mutex held).
void slot_drop(resourceslot_t& islot, slotrelease_t* release) {
    QM_ASSERT(islot.is_locked == false);
    QM_ASSERT(islot.is_cached == false);
    if (islot.atfree_function) QM_ASSERT(islot.data != nullptr);
    *release = {islot.data, islot.atfree_function, islot.data ? islot.atfree_userctx : nullptr};
    slot_reset(islot);
    islot.cond.notify_all();
}

// The handle's first access to a slot gives it a hold on the slot (slot mutex held).
void slot_hold(resource_t& obj, resourceslot_t& islot, u32 slot) {
    const u32 bit = 1u << slot;
    if ((obj.mask & bit) == 0) {
        islot.ref_count++;
        obj.mask |= bit;
    }
}

void release_one(const slotrelease_t& r) {
    if (r.function) r.function(r.data, r.userctx);
}

// The limit text read as a base-10 integer; anything that does not start with a number reads as 0.
s64 parse_limit(const string_t& text) {
    const char* first = string_cstr(text);
    s64 value = 0;
    const std::from_chars_result result = std::from_chars(first, first + string_length(text), value);
    return result.ec == std::errc() ? value : 0;
}

// Reads "qm.resource_cache" again when it changed since the last read.
void refresh_limit(resourcecontext_t& s) {
    if (!s.config.isBound() || !s.config.isChanged()) return;
    std::lock_guard<std::mutex> lock(s.cache_lock);
    if (!s.config.isBound() || !s.config.isChanged()) return;
    s.limit.store(parse_limit(s.config.value()), std::memory_order_release);
}

// Gives the slot's data to the cache after its last holder left (slot mutex held, the slot not cached
// and holding data): the cache entry takes one slot hold and a reference on the resource. The entry
// is added to cache list n by cache_append once the slot mutex is released, so that the cache lock is
// never taken while a slot mutex is held. False when caching is off.
bool slot_cache(resourcecontext_t& s, resourceimpl_t* impl, resourceslot_t& islot) {
    if (!s.enabled.load(std::memory_order_acquire) || s.limit.load(std::memory_order_acquire) == 0)
        return false;
    memory_addref(impl);
    islot.is_cached = true;
    islot.ref_count = 1;
    return true;
}

// Adds a slot given to the cache by slot_cache to cache list n (no slot mutex held). When caching was
// turned off meanwhile, or the list cannot grow, the cache's hold is given back at once.
void cache_append(resourcecontext_t& s, resourceimpl_t* impl, u32 n) {
    {
        std::lock_guard<std::mutex> lock(s.cache_lock);
        if (s.enabled.load(std::memory_order_acquire) && array_append(s.cache[n], impl)) {
            s.cache_sizes[n].store(array_size(s.cache[n]), std::memory_order_release);
            if (n != 4)
                log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "%d cached: %s", int(n),
                           string_cstr(impl->name));
            return;
        }
    }
    std::vector<slotrelease_t> releases;
    resource_uncache(impl, n, releases);
    resource_run_releases(releases);
    resource_unref(impl);
}

// Purges the oldest entries of every cache list longer than the limit.
void cache_trim(resourcecontext_t& s) {
    const u64 limit = u64(s.limit.load(std::memory_order_acquire));
    bool over = false;
    for (u32 n = 0; n < RESOURCE_NumSlots && !over; ++n)
        over = s.cache_sizes[n].load(std::memory_order_acquire) > limit;
    if (!over) return;

    std::vector<slotrelease_t> releases;
    std::vector<resourceimpl_t*> drops;
    {
        std::lock_guard<std::mutex> lock(s.cache_lock);
        const u64 current = u64(s.limit.load(std::memory_order_acquire));
        for (u32 n = 0; n < RESOURCE_NumSlots; ++n) {
            array_t<resourceimpl_t*>& list = s.cache[n];
            const u64 size = array_size(list);
            if (size <= current) continue;
            const u64 purge = size - current;
            for (u64 i = 0; i < purge; ++i) {
                resourceimpl_t* impl = array_get(std::as_const(list), i);
                if (n != 4)
                    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "%zu purged: %s", size_t(n),
                               string_cstr(impl->name));
                resource_uncache(impl, n, releases);
                drops.push_back(impl);
            }
            array_remove(list, 0, purge);
            s.cache_sizes[n].store(array_size(list), std::memory_order_release);
        }
    }
    resource_run_releases(releases);
    for (resourceimpl_t* impl : drops)
        resource_unref(impl);
}

} // namespace

// ---- the resource record ----

size_t resourcenamehash_t::operator()(std::string_view name) const {
    return hash_bytes(name.data(), name.size());
}

resourceimpl_t::resourceimpl_t() {
    string_init(name);
}

resourceimpl_t::~resourceimpl_t() {
    for (resourceslot_t& islot : slots) {
        QM_ASSERT(islot.is_locked == false);
        QM_ASSERT(islot.is_cached == false);
        QM_ASSERT(islot.ref_count == 0);
        QM_ASSERT(islot.num_acquired == 0);
        if (islot.atfree_function) {
            QM_ASSERT(islot.data != nullptr);
            if (islot.data) islot.atfree_function(islot.data, islot.atfree_userctx);
        }
        islot.data = nullptr;
        islot.atfree_function = nullptr;
    }
    string_term(name);
}

void resource_unref(resourceimpl_t* impl) {
    if (!impl) return;
    resourcecontext_t& s = resource_state();
    {
        // A lookup adds its reference under the name lock, so the last reference is dropped here only
        // after the name has left the map: a dying resource is never handed out again.
        std::lock_guard<std::mutex> lock(s.name_lock);
        if (memory_refcount(impl) > 1) {
            memory_free(impl);
            return;
        }
        const std::string_view key(string_cstr(impl->name), string_length(impl->name));
        auto it = s.names.find(key);
        if (it != s.names.end() && it->second == impl) s.names.erase(it);
    }
    memory_free(impl);
}

void resource_uncache(resourceimpl_t* impl, u32 n, std::vector<slotrelease_t>& releases) {
    resourceslot_t& islot = impl->slots[n];
    std::lock_guard<std::mutex> lock(islot.mutex);
    QM_ASSERT(islot.ref_count > 0);
    QM_ASSERT(islot.is_cached);
    if (!islot.is_cached) return;
    islot.is_cached = false;
    if (islot.ref_count > 0) islot.ref_count--;
    if (islot.ref_count == 0 && islot.num_acquired == 0) {
        slotrelease_t release{};
        slot_drop(islot, &release);
        if (release.function) releases.push_back(release);
    }
}

void resource_run_releases(const std::vector<slotrelease_t>& releases) {
    for (const slotrelease_t& r : releases)
        release_one(r);
}

// ---- life cycle ----

void resource_init(resource_t& obj) {
    obj.impl = nullptr;
    obj.mask = 0;
}

void resource_term(resource_t& obj) {
    resource_close(obj);
}

bool resource_open_named(resource_t& obj, const string_t& name) {
    resource_close(obj);
    if (string_is_empty(name)) return false;
    resourcecontext_t& s = resource_state();
    const std::string_view key(string_cstr(name), string_length(name));
    std::lock_guard<std::mutex> lock(s.name_lock);
    auto it = s.names.find(key);
    if (it != s.names.end()) {
        memory_addref(it->second);
        obj.impl = it->second;
        return true;
    }
    resourceimpl_t* impl = memory_new<resourceimpl_t>(make_tag("res"), 0);
    if (!impl) return false;
    if (!string_copy(impl->name, name)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to open resource: %s", string_cstr(name));
        memory_free(impl);
        return false;
    }
    try {
        s.names.emplace(std::string_view(string_cstr(impl->name), string_length(impl->name)), impl);
    } catch (const std::bad_alloc&) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to open resource: %s", string_cstr(name));
        memory_free(impl);
        return false;
    }
    obj.impl = impl;
    return true;
}

bool resource_open(resource_t& obj, const string_t& name) {
    return resource_open_named(obj, name);
}

void resource_close(resource_t& obj) {
    resourceimpl_t* impl = obj.impl;
    if (!impl) {
        obj.mask = 0;
        return;
    }
    resourcecontext_t& s = resource_state();
    refresh_limit(s);

    slotrelease_t releases[RESOURCE_NumSlots]{};
    u32 cached = 0;
    for (u32 n = 0; n < RESOURCE_NumSlots; ++n) {
        if ((obj.mask & (1u << n)) == 0) continue;
        resourceslot_t& islot = impl->slots[n];
        std::lock_guard<std::mutex> lock(islot.mutex);
        QM_ASSERT(islot.ref_count > 0);
        if (islot.ref_count <= 0) continue;
        islot.ref_count--;
        if (islot.ref_count == 0 && !islot.is_cached && islot.data && slot_cache(s, impl, islot))
            cached |= 1u << n;
        if (islot.ref_count == 0 && islot.num_acquired == 0) slot_drop(islot, &releases[n]);
    }
    obj.impl = nullptr;
    obj.mask = 0;
    for (const slotrelease_t& r : releases)
        release_one(r);
    for (u32 n = 0; n < RESOURCE_NumSlots; ++n)
        if (cached & (1u << n)) cache_append(s, impl, n);
    resource_unref(impl);
    cache_trim(s);
}

// ---- slot access ----

bool resource_acquire(resource_t& obj, u32 slot, void** data, u64* size, Version* version) {
    if (!obj.impl || !slot_in_range(slot)) return false;
    resourceslot_t& islot = obj.impl->slots[slot];
    std::unique_lock<std::mutex> lock(islot.mutex);
    slot_hold(obj, islot, slot);
    islot.cond.wait(lock, [&] { return !islot.is_locked; });
    islot.num_acquired++;
    if (data) *data = islot.data;
    if (size) *size = islot.size;
    if (version) *version = islot.version;
    return true;
}

void resource_release(resource_t& obj, u32 slot) {
    QM_ASSERT(obj.impl != nullptr);
    if (!obj.impl || !slot_in_range(slot)) return;
    resourceslot_t& islot = obj.impl->slots[slot];
    std::lock_guard<std::mutex> lock(islot.mutex);
    QM_ASSERT(islot.is_locked == false);
    QM_ASSERT(islot.num_acquired > 0);
    if (islot.is_locked || islot.num_acquired <= 0) return;
    // Readers wait only while a writer holds the slot, so whoever waits now is a writer.
    if (--islot.num_acquired == 0) islot.cond.notify_one();
}

bool resource_lock(resource_t& obj, u32 slot, void** data, u64* size, Version* version) {
    if (!obj.impl || !slot_in_range(slot)) return false;
    resourceslot_t& islot = obj.impl->slots[slot];
    std::unique_lock<std::mutex> lock(islot.mutex);
    slot_hold(obj, islot, slot);
    islot.cond.wait(lock, [&] { return !islot.is_locked && islot.num_acquired == 0; });
    islot.is_locked = true;
    if (data) *data = islot.data;
    if (size) *size = islot.size;
    if (version) *version = islot.version;
    return true;
}

void resource_unlock(resource_t& obj, u32 slot, void* data, u64 size, const Version& version,
                     atfree_fn function, void* userctx) {
    QM_ASSERT(obj.impl != nullptr);
    QM_ASSERT(function != nullptr || userctx == nullptr);
    if (!obj.impl || !slot_in_range(slot)) return;
    resourceslot_t& islot = obj.impl->slots[slot];
    std::lock_guard<std::mutex> lock(islot.mutex);
    QM_ASSERT(islot.is_locked);
    QM_ASSERT(islot.num_acquired == 0);
    if (!islot.is_locked || islot.num_acquired != 0) return; // not this writer's slot to change
    QM_ASSERT(islot.data == nullptr || islot.atfree_function == function);
    QM_ASSERT(islot.data == nullptr || islot.atfree_userctx == userctx);
    islot.data = data;
    islot.size = size;
    islot.version = version;
    islot.atfree_function = data ? function : nullptr;
    islot.atfree_userctx = data ? userctx : nullptr;
    islot.is_locked = false;
    // Every waiting reader may enter now, together.
    islot.cond.notify_all();
}

// ---- pins ----

u64 resource_pin(resource_t& obj) {
    if (!obj.impl) return 0;
    resourcecontext_t& s = resource_state();
    std::lock_guard<std::mutex> lock(s.pin_lock);
    if (array_is_empty(s.pinned) && !array_append(s.pinned, pinentry_t{nullptr, 0})) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to pin resource");
        return 0;
    }
    const u64 index = array_size(s.pinned);
    if (index > PIN_MaxIndex || !array_append(s.pinned, pinentry_t{obj.impl, obj.mask})) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to pin resource");
        return 0;
    }
    memory_addref(obj.impl);
    for (u32 n = 0; n < RESOURCE_NumSlots; ++n) {
        if ((obj.mask & (1u << n)) == 0) continue;
        resourceslot_t& islot = obj.impl->slots[n];
        std::lock_guard<std::mutex> slot_lock(islot.mutex);
        islot.ref_count++;
    }
    return index | (u64(obj.mask) << 32);
}

bool resource_open_pinned(resource_t& obj, u64 id) {
    resource_close(obj);
    if (id == 0) return false;
    const u64 index = id & PIN_MaxIndex;
    const u32 mask = u32(id >> 32);
    resourcecontext_t& s = resource_state();
    u32 stored_mask = 0;
    {
        std::lock_guard<std::mutex> lock(s.pin_lock);
        QM_ASSERT_AS(index < array_size(s.pinned), "id < array_size(ctx.pinned)");
        if (index >= array_size(s.pinned)) return false;
        pinentry_t& entry = array_get(s.pinned, index);
        resourceimpl_t* impl = entry.impl;
        QM_ASSERT(impl != nullptr);
        if (!impl) return false;
        stored_mask = entry.mask;
        if (stored_mask == mask) {
            obj.impl = impl;
            obj.mask = stored_mask;
            entry = pinentry_t{nullptr, 0};
            QM_ASSERT_AS(array_size(s.pinned) >= 2, "array_size(ctx.pinned) >= 2");
            u64 size = array_size(s.pinned);
            while (size > 1 && array_get(s.pinned, size - 1).impl == nullptr)
                size--;
            array_remove(s.pinned, size, array_size(s.pinned) - size);
            return true;
        }
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_General,
               "failed to open pinned resource %016llx: slot mask %03x, pinned with %03x",
               (unsigned long long)id, mask, stored_mask);
    return false;
}

// ---- the caches ----

void resource_cache_flush() {
    resourcecontext_t& s = resource_state();
    s.enabled.store(false, std::memory_order_release);
    std::vector<slotrelease_t> releases;
    std::vector<resourceimpl_t*> drops;
    {
        std::lock_guard<std::mutex> lock(s.cache_lock);
        for (u32 n = 0; n < RESOURCE_NumSlots; ++n) {
            array_t<resourceimpl_t*>& list = s.cache[n];
            for (u64 i = 0; i < array_size(list); ++i) {
                resourceimpl_t* impl = array_get(std::as_const(list), i);
                if (n != 4)
                    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "%zu purged: %s", size_t(n),
                               string_cstr(impl->name));
                resource_uncache(impl, n, releases);
                drops.push_back(impl);
            }
            array_clear(list);
            s.cache_sizes[n].store(0, std::memory_order_release);
        }
    }
    resource_run_releases(releases);
    for (resourceimpl_t* impl : drops)
        resource_unref(impl);
}

} // namespace qm
