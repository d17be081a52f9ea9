#pragma once
// Change notification. Every row that any connection of the process inserts, updates or deletes is
// reported by SQLite's update hook to the process-wide DbRadioRegistry, which turns the table name
// into its table id and posts the change to every joined DbRadio. A radio belongs to one thread: it
// collects the changes of the tables its listeners follow, from any thread, and hands them to its
// DbListeners only when its owner thread calls dispatch(), as one call per run of consecutive changes
// with the same operation and table, carrying the run's row ids.
//
// A change is reported when its statement makes it, before its transaction commits: a change that is
// later rolled back is reported all the same. Lock order: the registry's mutex, then a radio's.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/db/result.h"

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qm {

class DbRadio;

// One row change: SQLite's operation code (18 insert, 23 update, 9 delete), the table id and the
// row id.
struct DbChange {
    s32 operation = 0;
    u32 tableId = 0;
    s64 rowId = 0;
};

// A receiver of row changes. It subscribes to one radio (DbRadio::addListener) for any number of its
// tables and is called on that radio's owner thread, outside every lock. Destroying a listener
// unsubscribes it; it must be destroyed on the radio's owner thread.
class DbListener {
public:
    DbListener() = default;
    DbListener(const DbListener&) = delete;
    DbListener& operator=(const DbListener&) = delete;
    virtual ~DbListener();

    virtual void dbInserted(SchemaTable table, const std::vector<s64>& rowIds) = 0;
    virtual void dbUpdated(SchemaTable table, const std::vector<s64>& rowIds) = 0;
    virtual void dbDeleted(SchemaTable table, const std::vector<s64>& rowIds) = 0;

    // The radio it subscribed to; null when none (or after that radio left the registry).
    DbRadio* radio() const { return m_radio; }

private:
    friend class DbRadio;
    DbRadio* m_radio = nullptr;
};

// The process-wide registry of table names and joined radios. Any thread may call it.
class DbRadioRegistry {
public:
    static DbRadioRegistry& instance();

    // From the update hook, on the thread whose statement changed the row: posts the change to every
    // joined radio, in joining order, when the table is registered. Unregistered tables (such as
    // "schema_version") produce nothing.
    void notify(int operation, const string_t& tableName, s64 recordId);
    // Maps the table name to its id (a radio must have joined). The map is emptied when the last
    // radio leaves, so the names are registered anew by the next first opener.
    void registerTable(u32 tableId, const string_t& tableName);
    // The id registered for the name; ok false when it is not registered. The caller holds the
    // registry's mutex.
    Result<unsigned int> findTableId(const string_t& tableName) const;

    // Joining and leaving; used by DbRadio::join / DbRadio::leave.
    void addRadio(DbRadio* radio);
    void removeRadio(DbRadio* radio);

private:
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };

    DbRadioRegistry() = default;

    std::mutex m_mutex;
    u32 m_refCount = 0;
    std::vector<DbRadio*> m_radios;
    std::unordered_map<std::string, u32, NameHash, std::equal_to<>> m_tableIds;
};

// One thread's receiver of changes. join/leave, addListener and dispatch run on the owner thread;
// post runs on any thread. Listeners are expected to be destroyed before their radio leaves.
class DbRadio {
public:
    DbRadio() = default;
    DbRadio(const DbRadio&) = delete;
    DbRadio& operator=(const DbRadio&) = delete;
    // Leaves as leave() does.
    virtual ~DbRadio();

    // Joins the registry (once; joining a joined radio does nothing).
    void join();
    // Leaves the registry. Listeners still subscribed are reported, detached (their radio becomes
    // null) and removed from the lists. Pending changes stay for a later dispatch.
    void leave();
    bool isJoined() const { return m_registered; }

    // Registers a table name with the registry under the table id.
    void registerTable(SchemaTable tableId, const string_t& tableName);
    // Subscribes the listener to the changes of one table. A listener belongs to one radio and is
    // subscribed at most once per table (both asserted).
    void addListener(DbListener* listener, SchemaTable tableId);
    // Appends one change when some listener list exists for the table id; drops it otherwise.
    // Any thread.
    void post(int operation, u32 tableId, s64 rowId);
    // Delivers the pending changes to the listeners, run by run, on the owner thread. Changes posted
    // meanwhile wait for the next dispatch. A listener destroyed by a callback is not called any
    // more; one subscribed by a callback receives the runs that follow.
    void dispatch();

private:
    friend class DbListener;
    struct ListenerList {
        std::vector<DbListener*> listeners;
    };

    void detach(DbListener* listener);

    bool m_registered = false;
    std::mutex m_mutex;
    std::vector<DbChange> m_batch;
    std::vector<ListenerList> m_audience;
    // The number of lists, read by post() under m_mutex; m_audience itself is touched only by the
    // owner thread.
    size_t m_numLists = 0;
};

} // namespace qm
