// The message name registry: two name tables (message ids, field ids) behind one process-wide lock.

#include "qm/core/msgnames.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

#include <deque>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm {

namespace {

// The names of one id space. Every name ever registered stays in `names` until the registry ends,
// so references handed out and the map's keys (views into those names) stay valid.
struct nametable_t {
    std::vector<const string_t*> by_id; // indexed by id; null for an unregistered id
    std::deque<String> names;           // own copies, in registration order; never moved
    std::unordered_map<std::string_view, u16> by_name;
};

struct registry_t {
    nametable_t messages;
    nametable_t fields;
};

std::mutex registry_lock;
registry_t* msg_registry = nullptr; // guarded by registry_lock

constexpr string_t no_name = QM_STATIC_STRING("");

std::string_view name_view(const string_t& name) {
    return {string_cstr(name), string_length(name)};
}

enum class StoreResult { Stored, Renamed, NoMemory };

// Stores `str` as the name of `id` (caller holds the lock; id and name are checked). On failure to
// allocate nothing changes.
StoreResult nametable_store(nametable_t& table, u16 id, const string_t& str) {
    try {
        if (table.by_id.size() <= id) table.by_id.resize(size_t(id) + 1, nullptr);
        const string_t* stored = table.by_id[id];
        if (stored && string_eq(*stored, str)) {
            table.by_name.insert_or_assign(name_view(*stored), id);
            return StoreResult::Stored;
        }
        String& copy = table.names.emplace_back(str);
        if (string_length(copy) != string_length(str)) {
            table.names.pop_back();
            return StoreResult::NoMemory;
        }
        // An existing key keeps its view (into an older copy of the same text, still alive).
        table.by_name.insert_or_assign(name_view(copy), id);
        table.by_id[id] = &copy;
        return stored ? StoreResult::Renamed : StoreResult::Stored;
    } catch (const std::bad_alloc&) {
        return StoreResult::NoMemory;
    }
}

// Registers under the lock; the assertions are reported after it is released.
void register_name(nametable_t registry_t::*which, u16 id, const string_t& str) {
    bool running = false;
    StoreResult result = StoreResult::Stored;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        if (msg_registry) {
            running = true;
            result = nametable_store(msg_registry->*which, id, str);
        }
    }
    if (!running) QM_ASSERT_TEXT("msg_registry != nullptr");
    const bool ok = result != StoreResult::NoMemory;
    QM_ASSERT(ok);
    if (result == StoreResult::Renamed) QM_ASSERT_TEXT("string_is_empty(name) || string_eq(name, str)");
}

const string_t& lookup_name(nametable_t registry_t::*which, u16 id) {
    std::lock_guard<std::mutex> guard(registry_lock);
    if (!msg_registry) return no_name;
    const nametable_t& table = msg_registry->*which;
    if (id < table.by_id.size() && table.by_id[id]) return *table.by_id[id];
    return empty_string();
}

u16 lookup_id(nametable_t registry_t::*which, const string_t& name) {
    std::lock_guard<std::mutex> guard(registry_lock);
    if (!msg_registry) return 0;
    const nametable_t& table = msg_registry->*which;
    auto found = table.by_name.find(name_view(name));
    return found == table.by_name.end() ? 0 : found->second;
}

} // namespace

void msg_registry_init() {
    std::lock_guard<std::mutex> guard(registry_lock);
    if (msg_registry) return;
    try {
        msg_registry = new registry_t();
    } catch (const std::bad_alloc&) {
        msg_registry = nullptr;
    }
    if (!msg_registry)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Message, "failed to start the message name registry");
}

void msg_registry_term() {
    registry_t* registry = nullptr;
    {
        std::lock_guard<std::mutex> guard(registry_lock);
        registry = msg_registry;
        msg_registry = nullptr;
    }
    delete registry;
}

void msg_register_id(u16 id, const string_t& name) {
    QM_ASSERT(id != 0);
    QM_ASSERT(string_not_empty(name));
    if (id == 0 || string_is_empty(name)) return;
    register_name(&registry_t::messages, id, name);
}

void msg_register_field(u16 field, const string_t& name) {
    QM_ASSERT(field != 0);
    QM_ASSERT(string_not_empty(name));
    if (field == 0 || string_is_empty(name)) return;
    register_name(&registry_t::fields, field, name);
}

const string_t& msg_id_name(u16 id) {
    return lookup_name(&registry_t::messages, id);
}
const string_t& msg_field_name(u16 field) {
    return lookup_name(&registry_t::fields, field);
}
u16 msg_id_from_name(const string_t& name) {
    return lookup_id(&registry_t::messages, name);
}
u16 msg_field_from_name(const string_t& name) {
    return lookup_id(&registry_t::fields, name);
}

} // namespace qm
