// The shared resource state that the core context sets up at its first start and ends at its last
// end: the caches, the pin table, the name map and the "qm.resource_cache" setting.
#include "resource_internal.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

namespace qm {

resourcecontext_t& resource_state() {
    // Never destroyed: resources may still be closed while the program's statics are torn down.
    static resourcecontext_t* state = new resourcecontext_t;
    return *state;
}

void resource_context_init() {
    resourcecontext_t& s = resource_state();
    s.enabled.store(true, std::memory_order_release);
    s.limit.store(5, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(s.cache_lock);
        for (u32 n = 0; n < RESOURCE_NumSlots; ++n) {
            array_init(s.cache[n], make_tag("a[]"));
            s.cache_sizes[n].store(0, std::memory_order_release);
        }
        s.config.bind(string_make("qm.resource_cache"), string_make("5"));
    }
    std::lock_guard<std::mutex> lock(s.pin_lock);
    array_init(s.pinned, make_tag("a[]"));
}

void resource_context_term() {
    resourcecontext_t& s = resource_state();
    s.enabled.store(false, std::memory_order_release);

    // Pins never opened: reported, then their holds are given back like a handle's.
    std::vector<pinentry_t> pins;
    {
        std::lock_guard<std::mutex> lock(s.pin_lock);
        for (u64 i = 1; i < array_size(s.pinned); ++i) {
            const pinentry_t& entry = array_get(std::as_const(s.pinned), i);
            if (entry.impl) pins.push_back(entry);
        }
        array_term(s.pinned);
    }
    if (!pins.empty())
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "%u pinned resources", u32(pins.size()));
    for (const pinentry_t& entry : pins) {
        resource_t handle{entry.impl, entry.mask};
        resource_close(handle);
    }

    std::vector<slotrelease_t> releases;
    std::vector<resourceimpl_t*> drops;
    {
        std::lock_guard<std::mutex> lock(s.cache_lock);
        for (u32 n = 0; n < RESOURCE_NumSlots; ++n) {
            for (u64 i = 0; i < array_size(s.cache[n]); ++i) {
                resourceimpl_t* impl = array_get(std::as_const(s.cache[n]), i);
                resource_uncache(impl, n, releases);
                drops.push_back(impl);
            }
            array_term(s.cache[n]);
            s.cache_sizes[n].store(0, std::memory_order_release);
        }
        s.config.unbind();
    }
    resource_run_releases(releases);
    for (resourceimpl_t* impl : drops)
        resource_unref(impl);

    std::lock_guard<std::mutex> lock(s.name_lock);
    s.names.clear();
    s.names.rehash(0);
}

} // namespace qm
