// Configuration keys: the process-wide map from key to master, holders bound to it, and the change
// stamps that tell holders a master changed.
#include "qm/core/config.h"

#include "qm/core/array.h"
#include "qm/core/context.h"
#include "qm/core/memory.h"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

namespace {

// Keeps one shared text per configuration key and gives each holder a private copy that follows
// it. bind finds or creates the key's master and copies its text, value copies again once the
// stamps differ, and setValue writes the master, advances its stamp and runs the key's watchers.
// The registry's mutex guards the map, the watcher list and the masters' text, while holders
// compare stamps without taking it. Masters outlive their holders' bindings and are freed together
// by config_registry_term.
std::atomic<u64> g_next_version_id{1};

// One key of the map: the key text (a block of its own) and the key's master.
struct configentry_t {
    string_t key;
    Config* master;
};

// Lets array_find search by key text alone. It must order exactly as the entry overload below, or
// lookups would miss keys in the sorted map.
int array_compare(const configentry_t& element, const string_t& key) {
    return string_compare(element.key, key);
}
int array_compare(const configentry_t& element, const configentry_t& other) {
    return string_compare(element.key, other.key);
}

// A function told of changes of one key.
struct configwatcher_t {
    std::string key;
    configwatch_t function;
    void* user;
};

struct configregistry_t {
    std::mutex lock;
    array_t<configentry_t> masters{}; // sorted by key
    std::vector<configwatcher_t> watchers;
};

// Runs the watchers of the master's key; the registry's lock is held.
void notify_watchers(configregistry_t& r, const Config* master) {
    if (r.watchers.empty()) return;
    // The caller has only the master's address and the map is sorted by key, so the entry is found
    // by a linear walk.
    for (const configentry_t& entry : r.masters) {
        if (entry.master != master) continue;
        const std::string_view key(string_cstr(entry.key), string_length(entry.key));
        // The mutex is not recursive: a watcher that calls config_peek, setValue or config_unwatch
        // here would deadlock.
        for (const configwatcher_t& watcher : r.watchers)
            if (watcher.key == key) watcher.function(watcher.user);
        return;
    }
}

configregistry_t& registry() {
    static configregistry_t r;
    return r;
}

} // namespace

u64 version_next_id() {
    // Relaxed order is enough because only the uniqueness of the number matters; no other data is
    // published through it.
    return g_next_version_id.fetch_add(1, std::memory_order_relaxed);
}

Version::Version() : m_id(version_next_id()), m_counter(1) {}

// A copy takes both id and counter and so counts as the same version; this is how a holder records
// what it has seen.
Version::Version(const Version& other) : m_id(other.id()), m_counter(other.counter()) {}

Version& Version::operator=(const Version& other) {
    m_id.store(other.id(), std::memory_order_release);
    m_counter.store(other.counter(), std::memory_order_release);
    return *this;
}

Version::~Version() {}

void Version::renew() {
    m_id.store(version_next_id(), std::memory_order_release);
    m_counter.store(1, std::memory_order_release);
}

Config::~Config() {
    unbind();
}

// The default counts only for the bind that creates the key: after a first bind with "5", a second
// one with default "7" still reads "5".
bool Config::bind(const string_t& key, const string_t& default_value) {
    string_set_flags(m_value, 0, BUFFERFLAG_FreeOnClear);
    QM_ASSERT_AS(context_is_running(), "ctx.ref_count > 0");
    if (!context_is_running()) return false;
    if (m_master) unbind();

    configregistry_t& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    u64 index = 0;
    Config* master = nullptr;
    if (array_find(r.masters, key, &index)) {
        master = array_get(r.masters, index).master;
    } else {
        master = memory_new<Config>(make_tag("cfg"), 0);
        if (!master) return false;
        configentry_t entry{};
        string_init(entry.key);
        entry.master = master;
        // Once inserted, the map owns the key's block and the master. If a step fails, neither is
        // in the map yet, so both are released here.
        if (!string_copy(entry.key, key) || !string_copy(master->m_value, default_value) ||
            !array_insort(r.masters, entry)) {
            string_term(entry.key);
            memory_free(master);
            return false;
        }
    }
    // Only the text is taken; the holder keeps its own stamp, so isChanged stays true until value
    // or setValue copies the master's.
    string_copy(m_value, master->m_value);
    m_master = master;
    return true;
}

const string_t& Config::value() {
    QM_ASSERT_AS(m_master != nullptr, "m_master != nullptr");
    if (!m_master) return m_value;
    if (m_version != m_master->m_version) {
        // Text and stamp are copied under one lock, so no setValue can come between them and pair
        // an old text with a new stamp.
        std::lock_guard<std::mutex> lock(registry().lock);
        string_copy(m_value, m_master->m_value);
        m_version = m_master->m_version;
    }
    return m_value;
}

bool Config::isChanged() const {
    QM_ASSERT_AS(m_master != nullptr, "m_master != nullptr");
    if (!m_master) return false;
    return m_version != m_master->m_version;
}

// False means unbound, a failed copy or a text equal to the current one; in the last case the
// holder is still brought up to date.
bool Config::setValue(const string_t& new_value) {
    QM_ASSERT_AS(m_master != nullptr, "m_master != nullptr");
    if (!m_master) return false;
    std::lock_guard<std::mutex> lock(registry().lock);
    bool changed = string_ne(new_value, m_master->m_value);
    if (changed) {
        // A failed copy leaves before the stamp advances, so neither holders nor watchers are told
        // of a change.
        if (!string_copy(m_master->m_value, new_value)) return false;
        m_master->m_version.advance();
        notify_watchers(registry(), m_master);
    }
    string_copy(m_value, m_master->m_value);
    m_version = m_master->m_version;
    return changed;
}

// The master stays in the map for other holders. The fresh id matches no master, so a later bind
// starts out as changed.
void Config::unbind() {
    string_clear(m_value);
    m_version.renew();
    m_master = nullptr;
}

// Reads a key without creating it; when the key is absent, out is left untouched.
bool config_peek(const string_t& key, string_t& out) {
    configregistry_t& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    u64 index = 0;
    if (!array_find(r.masters, key, &index)) return false;
    return string_copy(out, array_get(r.masters, index).master->m_value);
}

u64 config_num_keys() {
    configregistry_t& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    return array_size(r.masters);
}

// Duplicates are not filtered: a function registered twice for a key runs twice per change. The
// key need not have a master yet.
bool config_watch(const string_t& key, configwatch_t function, void* user) {
    if (!function) return false;
    configregistry_t& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    try {
        r.watchers.push_back({std::string(string_cstr(key), string_length(key)), function, user});
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Removes each registration of this function and user pair, whatever its key.
void config_unwatch(configwatch_t function, void* user) {
    configregistry_t& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    std::erase_if(r.watchers, [&](const configwatcher_t& watcher) {
        return watcher.function == function && watcher.user == user;
    });
}

// Frees keys and masters but keeps the watchers, which are matched by key text and not by master.
void config_registry_term() {
    configregistry_t& r = registry();
    std::lock_guard<std::mutex> lock(r.lock);
    for (configentry_t& entry : r.masters) {
        string_term(entry.key);
        memory_free(entry.master);
    }
    array_term(r.masters);
}

} // namespace qm
