// Change notification: the process-wide registry fed by the update hook, the per-thread radios and
// their listeners.

#include "qm/db/radio.h"

#include "qm/core/string.h"

#include <sqlite3.h>

#include <algorithm>

namespace qm {

namespace {

// Carries row changes from the connection that made them to listeners on other threads. The
// registry maps the table name to its id and posts the change to each joined radio, which queues
// it until its own thread calls dispatch. Tables must be registered after a radio has joined,
// since the ids are forgotten when the last one leaves. Locks are taken in the order registry,
// then radio. A radio's listener lists have no lock, so subscribing, dispatching and destroying
// listeners belong on the radio's thread.
std::string_view view_of(const string_t& text) {
    return std::string_view(string_cstr(text), string_length(text));
}

} // namespace

// ---- the registry --------------------------------------------------------------------------------

DbRadioRegistry& DbRadioRegistry::instance() {
    static DbRadioRegistry registry;
    return registry;
}

void DbRadioRegistry::addRadio(DbRadio* radio) {
    std::lock_guard<std::mutex> lock(m_mutex);
    QM_ASSERT(std::find(m_radios.begin(), m_radios.end(), radio) == m_radios.end());
    // A repeated add must not raise m_refCount, which has to match the number of radios in the
    // list.
    if (std::find(m_radios.begin(), m_radios.end(), radio) != m_radios.end()) return;
    ++m_refCount;
    m_radios.push_back(radio);
}

void DbRadioRegistry::removeRadio(DbRadio* radio) {
    std::lock_guard<std::mutex> lock(m_mutex);
    QM_ASSERT(m_refCount != 0U);
    QM_ASSERT(std::find(m_radios.begin(), m_radios.end(), radio) != m_radios.end());
    if (m_refCount == 0U || std::find(m_radios.begin(), m_radios.end(), radio) == m_radios.end()) return;
    m_radios.erase(std::remove(m_radios.begin(), m_radios.end(), radio), m_radios.end());
    if (--m_refCount == 0U) {
        QM_ASSERT(m_radios.empty());
        m_tableIds.clear();
    }
}

void DbRadioRegistry::registerTable(u32 tableId, const string_t& tableName) {
    QM_ASSERT(string_not_empty(tableName));
    if (string_is_empty(tableName)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    QM_ASSERT(m_refCount != 0U);
    QM_ASSERT(m_tableIds.find(string_cstr(tableName)) == m_tableIds.end() ||
              m_tableIds.find(string_cstr(tableName))->second == tableId);
    // A later registration of the same name replaces its id.
    m_tableIds.insert_or_assign(std::string(view_of(tableName)), tableId);
}

Result<unsigned int> DbRadioRegistry::findTableId(const string_t& tableName) const {
    QM_ASSERT(string_not_empty(tableName));
    // Takes no lock: notify calls this with m_mutex held, and a std::mutex cannot be locked twice
    // by one thread.
    const auto it = m_tableIds.find(view_of(tableName));
    if (it == m_tableIds.end()) return Result<unsigned int>::failed();
    return Result<unsigned int>(it->second);
}

void DbRadioRegistry::notify(int operation, const string_t& tableName, s64 recordId) {
    QM_ASSERT(recordId > 0);
    QM_ASSERT(string_not_empty(tableName));
    QM_ASSERT(operation == SQLITE_INSERT || operation == SQLITE_UPDATE || operation == SQLITE_DELETE);
    if (string_is_empty(tableName)) return;

    // Held through the whole loop, so no radio can be removed, and then destroyed, while a change
    // is being posted to it.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_refCount == 0U) return;
    const Result<unsigned int> tableId = findTableId(tableName);
    // Changes to tables nobody registered are dropped.
    if (!tableId.ok) return;
    for (DbRadio* radio : m_radios)
        radio->post(operation, tableId.value, recordId);
}

// ---- the radio -----------------------------------------------------------------------------------

DbRadio::~DbRadio() {
    leave();
}

void DbRadio::join() {
    if (m_registered) return;
    m_registered = true;
    DbRadioRegistry::instance().addRadio(this);
}

void DbRadio::leave() {
    for (ListenerList& list : m_audience) {
        QM_ASSERT(list.listeners.empty());
        // A listener left in a list would be called after its destruction once the radio is used
        // again: detach it and forget it.
        for (DbListener* listener : list.listeners)
            if (listener->m_radio == this) listener->m_radio = nullptr;
        list.listeners.clear();
    }
    // The radio's own mutex is not held across removeRadio. Holding it would reverse the lock
    // order of notify, which locks the registry and then each radio, and the two threads could
    // deadlock.
    if (!m_registered) return;
    m_registered = false;
    DbRadioRegistry::instance().removeRadio(this);
    // Changes not delivered yet came from the connection that is closing: the thread's next
    // connection starts without them.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once removeRadio has returned no notify can reach this radio, so the queue stays empty until
    // the next join.
    m_batch.clear();
}

void DbRadio::registerTable(SchemaTable tableId, const string_t& tableName) {
    DbRadioRegistry::instance().registerTable(u32(tableId), tableName);
}

void DbRadio::addListener(DbListener* listener, SchemaTable tableId) {
    QM_ASSERT(listener != nullptr);
    if (listener == nullptr) return;
    // Subscribing again to the same radio is allowed; that is how one listener follows several
    // tables.
    if (listener->m_radio != nullptr && listener->m_radio != this) {
        // A listener belongs to one radio.
        QM_ASSERT_FAIL("m_radio == nullptr || m_radio == radio || radio == nullptr");
        return;
    }
    listener->m_radio = this;

    const size_t table = size_t(tableId);
    if (table >= m_audience.size()) {
        m_audience.resize(table + 1);
        std::lock_guard<std::mutex> lock(m_mutex);
        // post runs on other threads and must not read m_audience while it is resized, so it
        // checks this copy of the size under the mutex.
        m_numLists = m_audience.size();
    }
    ListenerList& list = m_audience[table];
    QM_ASSERT(std::find(list.listeners.begin(), list.listeners.end(), listener) == list.listeners.end());
    if (std::find(list.listeners.begin(), list.listeners.end(), listener) != list.listeners.end()) return;
    list.listeners.push_back(listener);
}

void DbRadio::post(int operation, u32 tableId, s64 rowId) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Ids beyond the lists have never had a listener here. With one listener on table 5,
    // m_numLists is 6: changes to tables 0 to 5 are queued and table 6 is dropped.
    if (tableId < m_numLists) m_batch.push_back(DbChange{operation, tableId, rowId});
}

void DbRadio::dispatch() {
    std::vector<DbChange> batch;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taking the whole queue lets the callbacks run without the lock. A callback that writes
        // to the database can come back through post, which locks m_mutex again; such changes wait
        // for the next dispatch.
        batch.swap(m_batch);
    }

    std::vector<s64> rowIds;
    std::vector<DbListener*> callees;
    size_t start = 0;
    while (start < batch.size()) {
        const s32 operation = batch[start].operation;
        const u32 batchTableId = batch[start].tableId;
        size_t end = start;
        rowIds.clear();
        // Only neighbouring changes of the same kind and table are merged, which keeps their
        // order: insert 4, insert 5, update 4, insert 6 in one table becomes three calls, with
        // rows {4, 5}, {4} and {6}.
        while (end < batch.size() && batch[end].operation == operation && batch[end].tableId == batchTableId)
            rowIds.push_back(batch[end++].rowId);
        start = end;

        QM_ASSERT(batchTableId < m_audience.size());
        if (batchTableId >= m_audience.size()) continue;

        // Callbacks may subscribe or destroy listeners of this radio: call the listeners of the run's
        // start, each only while it is still subscribed.
        callees = m_audience[batchTableId].listeners;
        const SchemaTable table = SchemaTable(batchTableId);
        for (DbListener* listener : callees) {
            // Looked up again for each listener, because a callback that subscribes to a new table
            // can resize m_audience and invalidate an earlier reference.
            const std::vector<DbListener*>& current = m_audience[batchTableId].listeners;
            if (std::find(current.begin(), current.end(), listener) == current.end()) continue;
            switch (operation) {
            case SQLITE_INSERT:
                listener->dbInserted(table, rowIds);
                break;
            case SQLITE_UPDATE:
                listener->dbUpdated(table, rowIds);
                break;
            case SQLITE_DELETE:
                listener->dbDeleted(table, rowIds);
                break;
            default:
                break;
            }
        }
    }
}

// Searches all lists, since a listener may follow several tables; addListener puts it in each list
// at most once. Erasing during a dispatch is fine, as dispatch walks a copy.
void DbRadio::detach(DbListener* listener) {
    for (ListenerList& list : m_audience) {
        const auto it = std::find(list.listeners.begin(), list.listeners.end(), listener);
        if (it != list.listeners.end()) list.listeners.erase(it);
    }
}

// ---- the listener --------------------------------------------------------------------------------

DbListener::~DbListener() {
    // Null when the listener never subscribed or its radio has already left, in which case the
    // radio may no longer exist.
    if (m_radio == nullptr) return;
    DbRadio* radio = m_radio;
    m_radio = nullptr;
    radio->detach(this);
}

} // namespace qm
