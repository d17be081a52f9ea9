// The message state: process-wide routing tables, subscriptions and display names, and each
// thread's router and side channels, which stay unmade until the thread attaches its first message
// node or socket and are ended with the thread's core context.
#include "msgnode_internal.h"

#include "qm/core/array.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/msgnames.h"
#include "qm/core/string.h"

#include <algorithm>
#include <shared_mutex>
#include <string>
#include <vector>

namespace qm {

namespace {

// Keeps the tables that lead from an endpoint id to a thread's router, along with the subscriber
// lists and names of ids. A router is made by msg_router_init, entered under an id by
// msg_channel_map_insert and looked up by msg_router_acquire, whose added reference
// msg_router_release gives back. The tables hold plain pointers that rely on the owning thread's
// reference, so ids must leave the map before that reference goes. One shared lock covers routing
// and subscriptions, while names have their own.
struct msgstate_t {
    // Never reset, so that ids stay unique for the life of the process.
    std::atomic<u32> next_id{0};
    // Guards channel_map, event_map and routers. Lookups share it.
    std::shared_mutex channel_lock;
    std::unordered_map<u32, msgrouter_t*> channel_map;
    std::unordered_map<u32, std::vector<u32>> event_map;
    // Advanced by every change of event_map; never 0 and never reset, so a node's stamp of 0 means
    // "never refreshed".
    std::atomic<u64> event_stamp{1};
    std::vector<msgrouter_t*> routers;
    std::mutex attach_lock;
    std::condition_variable attach_cond;
    std::mutex name_lock;
    std::unordered_map<u32, std::string> names;
};

// Built on the first call, with concurrent first calls waiting for it, so the construction order
// of globals does not matter.
msgstate_t& state() {
    static msgstate_t s;
    return s;
}

// Destroys a router whose last reference is gone. Any thread.
void router_free(msgrouter_t* router) {
    // msg_tls_term detaches the channels before giving up its reference; the checks serve routers
    // that end another way, such as through msg_context_term.
    if (channel_is_attached(router->channel)) channel_detach(router->channel);
    channel_destroy(router->channel);
    channel_term(router->channel);
    if (channel_is_attached(router->replies)) channel_detach(router->replies);
    channel_destroy(router->replies);
    channel_term(router->replies);
    memory_free(router);
}

void side_channel_end(channel_t& channel) {
    if (channel_is_attached(channel)) channel_detach(channel);
    channel_destroy(channel);
    channel_term(channel);
}

} // namespace

// ---- process-wide state ----

void msg_context_init() {
    msgstate_t& s = state();
    {
        std::unique_lock lock(s.channel_lock);
        s.channel_map.clear();
        s.event_map.clear();
        s.routers.clear();
    }
    {
        std::lock_guard lock(s.name_lock);
        s.names.clear();
    }
    msg_registry_init();
}

// Run this after the last msg_tls_term. The owner references of routers still listed are given up
// here, and a thread ending its state later would give up the same one again.
void msg_context_term() {
    msgstate_t& s = state();
    std::vector<msgrouter_t*> routers;
    bool channels_empty, events_empty;
    {
        std::unique_lock lock(s.channel_lock);
        channels_empty = s.channel_map.empty();
        events_empty = s.event_map.empty();
        s.channel_map.clear();
        s.event_map.clear();
        // Taken out under the lock but released after it, so destroying routers and their channels
        // does not hold up the routing table.
        routers.swap(s.routers);
    }
    QM_ASSERT_AS(channels_empty, "ctx.channel_map.empty()");
    QM_ASSERT_AS(events_empty, "ctx.event_map.empty()");
    // Routers of threads whose message state was never ended: their owner reference goes here.
    for (msgrouter_t* router : routers)
        msg_router_release(router);
    {
        std::lock_guard lock(s.name_lock);
        s.names.clear();
    }
    msg_registry_term();
}

u32 msg_next_endpoint_id() {
    u32 id = 0;
    do {
        // fetch_add returns the old value, so the first id is 1. When the counter wraps,
        // 4294967295 + 1 gives 0, which msg_router_acquire treats as no endpoint, so the loop
        // draws again and gets 1.
        id = state().next_id.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (id == 0);
    return id;
}

std::mutex& msg_attach_lock() {
    return state().attach_lock;
}

std::condition_variable& msg_attach_cond() {
    return state().attach_cond;
}

// ---- per-thread state ----

void msg_tls_init(tls_t& tls) {
    tls.msg = nullptr;
}

void msg_tls_term(tls_t& tls) {
    msgtls_t* m = tls.msg;
    if (!m) return;
    QM_ASSERT_AS(m->num_attached == 0, "obj.num_attached == 0");
    QM_ASSERT_AS(m->channel_active == nullptr, "obj.channel_active == nullptr");
    if (m->router) {
        QM_ASSERT_AS(m->attached_nodes.empty(), "obj.attached_nodes.empty()");
        QM_ASSERT_AS(m->attached_sockets.empty(), "obj.attached_sockets.empty()");
        msgstate_t& s = state();
        {
            std::unique_lock lock(s.channel_lock);
            // Nodes left attached by a thread that ended: their ids must not lead to a router that
            // is about to go.
            for (const auto& entry : m->attached_nodes) {
                auto it = s.channel_map.find(entry.first);
                if (it != s.channel_map.end() && it->second == m->router) s.channel_map.erase(it);
            }
            auto it = std::find(s.routers.begin(), s.routers.end(), m->router);
            // Must leave the list before the release below, or msg_context_term would give up the
            // same owner reference again.
            if (it != s.routers.end()) s.routers.erase(it);
        }
        // Detached now and not left to router_free, since another holder of a reference can keep
        // the router alive after this thread's state is gone.
        if (channel_is_attached(m->router->channel)) channel_detach(m->router->channel);
        if (channel_is_attached(m->router->replies)) channel_detach(m->router->replies);
        m->router->replies_first.store(false, std::memory_order_release);
        msg_router_release(m->router);
        m->router = nullptr;
    }
    side_channel_end(m->side_a);
    side_channel_end(m->side_b);
    tls.msg = nullptr;
    memory_free(m);
}

// Makes the state on first use and gives null when memory runs out, in which case the next call
// tries again. The side channels are initialised here but created in msg_router_init.
msgtls_t* msg_tls() {
    tls_t& tls = get_tls();
    if (tls.msg) return tls.msg;
    tls.msg = memory_new<msgtls_t>(make_tag("mst"), 0);
    if (tls.msg) {
        channel_init(tls.msg->side_a);
        channel_init(tls.msg->side_b);
    }
    return tls.msg;
}

// Does not make the state: null means that this thread has none at the moment.
msgtls_t* msg_tls_peek() {
    return get_tls().msg;
}

bool msg_router_init(msgtls_t& tls) {
    if (tls.router) return true;
    msgrouter_t* router = memory_new<msgrouter_t>(make_tag("rtr"), 0);
    if (!router) return false;
    channel_init(router->channel);
    // The chain stops at the first failure, so the clean-up below may meet side channels that were
    // not created.
    bool ok = channel_create(router->channel) && channel_create(tls.side_a) && channel_create(tls.side_b);
    if (!ok) {
        // Freed directly, because the router has not been listed or stored yet and nobody else can
        // hold a reference.
        router_free(router);
        side_channel_end(tls.side_a);
        side_channel_end(tls.side_b);
        // Back to the condition msg_tls left them in, so a later call can try again.
        channel_init(tls.side_a);
        channel_init(tls.side_b);
        return false;
    }
    {
        msgstate_t& s = state();
        std::unique_lock lock(s.channel_lock);
        s.routers.push_back(router);
    }
    tls.router = router;
    return true;
}

// ---- routing table ----

bool msg_channel_map_insert(u32 id, msgrouter_t* router) {
    msgstate_t& s = state();
    std::unique_lock lock(s.channel_lock);
    // A taken id gives false and keeps its router. The entry adds no reference to the router.
    return s.channel_map.emplace(id, router).second;
}

bool msg_channel_map_erase(u32 id) {
    msgstate_t& s = state();
    std::unique_lock lock(s.channel_lock);
    return s.channel_map.erase(id) == 1;
}

bool msg_channel_map_contains(u32 id) {
    msgstate_t& s = state();
    std::shared_lock lock(s.channel_lock);
    return s.channel_map.count(id) != 0;
}

msgrouter_t* msg_router_acquire(u32 id) {
    if (id == 0) return nullptr;
    msgstate_t& s = state();
    std::shared_lock lock(s.channel_lock);
    auto it = s.channel_map.find(id);
    if (it == s.channel_map.end()) return nullptr;
    // Counted while the shared lock is held: erasing an id needs the lock exclusively, and
    // msg_tls_term erases its ids before releasing, so the router cannot go between the lookup and
    // this line.
    it->second->refs.fetch_add(1, std::memory_order_relaxed);
    return it->second;
}

void msg_router_release(msgrouter_t* router) {
    if (!router) return;
    // The acquire-release order lets the thread that takes the count from 1 to 0 see the others'
    // earlier writes before it frees the router.
    if (router->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) router_free(router);
}

// ---- subscriptions ----

bool msg_event_subscribe(u32 target, u32 subscriber) {
    msgstate_t& s = state();
    std::unique_lock lock(s.channel_lock);
    std::vector<u32>& list = s.event_map[target];
    // Lists stay sorted and free of duplicates. Adding 5 to {3, 7, 9} finds 7 and inserts before
    // it; adding 7 again returns false and leaves the stamp alone.
    auto it = std::lower_bound(list.begin(), list.end(), subscriber);
    if (it != list.end() && *it == subscriber) return false;
    list.insert(it, subscriber);
    // Advanced under the lock, so msg_event_copy cannot pair the new list with the old stamp.
    s.event_stamp.fetch_add(1, std::memory_order_release);
    return true;
}

bool msg_event_unsubscribe(u32 target, u32 subscriber) {
    msgstate_t& s = state();
    std::unique_lock lock(s.channel_lock);
    auto entry = s.event_map.find(target);
    if (entry == s.event_map.end()) return false;
    std::vector<u32>& list = entry->second;
    auto it = std::lower_bound(list.begin(), list.end(), subscriber);
    if (it == list.end() || *it != subscriber) return false;
    list.erase(it);
    // Empty lists are removed, so an empty event_map in msg_context_term means that no
    // subscription is left.
    if (list.empty()) s.event_map.erase(entry);
    s.event_stamp.fetch_add(1, std::memory_order_release);
    return true;
}

// Lets a caller see without the lock whether its copy is out of date. The stamp is shared by all
// targets, so a change to one list makes copies of the others look old too.
u64 msg_event_stamp() {
    return state().event_stamp.load(std::memory_order_acquire);
}

// A target without subscribers succeeds with an empty `out`. On false `out` could not get room,
// yet `stamp` is already written, so the caller must not take it as proof of a fresh copy.
bool msg_event_copy(u32 target, array_t<u32>& out, u64* stamp) {
    msgstate_t& s = state();
    std::shared_lock lock(s.channel_lock);
    *stamp = s.event_stamp.load(std::memory_order_acquire);
    array_clear(out);
    auto entry = s.event_map.find(target);
    if (entry == s.event_map.end()) return true;
    const std::vector<u32>& list = entry->second;
    u32* data = nullptr;
    if (!array_lock(out, list.size(), &data)) return false;
    std::copy(list.begin(), list.end(), data);
    array_unlock(out, list.size());
    out.is_sorted = true;
    return true;
}

// ---- display names ----

void msgnode_set_name(u32 id, const string_t& name) {
    msgstate_t& s = state();
    const char* text = string_cstr(name);
    bool changed = false;
    {
        std::lock_guard lock(s.name_lock);
        auto it = s.names.find(id);
        if (*text == 0) {
            changed = it != s.names.end();
            if (changed) s.names.erase(it);
        } else if (it == s.names.end()) {
            s.names.emplace(id, text);
            changed = true;
        } else if (it->second != text) {
            it->second = text;
            changed = true;
        }
    }
    // Logged after name_lock is released, so log output does not hold up other users of the names.
    // Setting the same name again logs nothing.
    if (changed) log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Message, "msgnode id %u: %s", id, text);
}

bool msgnode_get_name(u32 id, string_t& out) {
    msgstate_t& s = state();
    std::string copy;
    {
        std::lock_guard lock(s.name_lock);
        auto it = s.names.find(id);
        if (it == s.names.end()) return false;
        // Copied because another thread may change or erase the entry once the lock is released;
        // `out` is then filled without the lock.
        copy = it->second;
    }
    return string_copy_cstrn(out, copy.data(), copy.size());
}

} // namespace qm
