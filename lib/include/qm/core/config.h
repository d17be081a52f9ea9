#pragma once
// Configuration keys and change stamps.
// - Version: a stamp (process-unique id, counter) that tells followers that shared data changed.
//   The owner advances the counter; a follower keeps a copy and compares it with the owner's. Both
//   words are read and written atomically, so a comparison needs no lock.
// - Config: one holder of a process-wide setting bound to a dotted key ("qm.resource_cache"). Every
//   key has one master, made by the key's first bind with that binder's default and kept until the
//   runtime's last context_term; holders copy its value and watch its stamp. A holder belongs to
//   one thread; masters and their values change only under the configuration lock. Holders must be
//   unbound (or destroyed) before the runtime ends.
// - config_watch: a function told when a key's value changes, so a thread that sleeps can be woken
//   by a new value instead of looking at the key on a timer.

#include "qm/core/string.h"

#include <atomic>

namespace qm {

bool config_peek(const string_t& key, string_t& out);

// The next process-wide stamp id: the first call gives 1, every call advances it.
u64 version_next_id();

class Version {
public:
    // A fresh stamp: a new id and counter 1.
    Version();
    Version(const Version& other);
    Version& operator=(const Version& other);
    virtual ~Version();

    u64 id() const { return m_id.load(std::memory_order_acquire); }
    u64 counter() const { return m_counter.load(std::memory_order_acquire); }
    // Counts one change of the data (atomic).
    void advance() { m_counter.fetch_add(1, std::memory_order_acq_rel); }
    // Makes this a fresh stamp again.
    void renew();

    bool operator==(const Version& other) const { return id() == other.id() && counter() == other.counter(); }
    bool operator!=(const Version& other) const { return !(*this == other); }

private:
    std::atomic<u64> m_id;
    std::atomic<u64> m_counter;
};

class Config {
public:
    Config() = default;
    virtual ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Attaches this holder to the key's master, making the master with `default_value` when the
    // key is new (a later bind with another default leaves the master as it is). The first
    // isChanged after a bind is true. False, unbound, when the master cannot be made.
    bool bind(const string_t& key, const string_t& default_value);
    // The current value, refreshed from the master when it changed. Unbound: reported, and this
    // holder's own value.
    const string_t& value();
    // Whether the master changed since this holder last copied it; no lock. Unbound: reported, false.
    bool isChanged() const;
    // Stores a new value in the master; true when it differed from the master's value (every other
    // holder then sees a change). Unbound: reported, false.
    bool setValue(const string_t& new_value);
    // Detaches this holder; its value becomes empty.
    void unbind();
    bool isBound() const { return m_master != nullptr; }

private:
    friend bool config_peek(const string_t& key, string_t& out);

    String m_value;             // this holder's copy of the value
    Version m_version;          // the master stamp that m_value was copied from
    Config* m_master = nullptr; // null while unbound; a master itself is never bound
};

// The key's current value into `out` when some holder made its master; false, `out` untouched, for a
// key nobody bound yet (no master is made, so an optional key costs nothing until it is set).
bool config_peek(const string_t& key, string_t& out);
// The number of keys that have a master (each stays until the runtime's last end).
u64 config_num_keys();

// A function run when a setValue changed the value of a key it watches, with its `user` pointer: on
// the setter's thread, under the configuration lock, so it must be short and touch no key (waking a
// thread is its job). The key need not be bound yet.
using configwatch_t = void (*)(void* user);
// Adds a watcher of the key; false when it cannot be stored. The same function and pointer may watch
// several keys.
bool config_watch(const string_t& key, configwatch_t function, void* user);
// Removes every watch of this function and pointer; once it returns, the function is not running
// for them and is never run for them again.
void config_unwatch(configwatch_t function, void* user);

// ---- used by the core context only ----

// Frees every master and empties the key map (the runtime's last end).
void config_registry_term();

} // namespace qm
