// The schema context: the process-wide path and connection count, the per-thread connection and
// radio, and their open and close.

#include "qm/schema/schema_context.h"

#include "qm/core/context.h"
#include "qm/core/enums.h"
#include "qm/core/log.h"
#include "schema/schema_tls.h"

#include <memory>

namespace qm {

namespace {

SchemaContext::Gbl& global_state() {
    static SchemaContext::Gbl gbl;
    return gbl;
}

// The calling thread's state; null until its first handle.
thread_local std::unique_ptr<SchemaContext::Tls> t_state;

// Closes the calling thread's connection at the end of its core runtime.
void close_on_thread_exit() {
    if (!t_state) return;
    SchemaContext schema(false);
    schema.close();
}

SchemaContext::Tls& thread_state() {
    if (!t_state) {
        t_state = std::make_unique<SchemaContext::Tls>();
        static std::once_flag s_hook;
        std::call_once(s_hook, [] { context_add_thread_exit_hook(&close_on_thread_exit); });
    }
    return *t_state;
}

// Lowers the count of open thread connections; the last one forgets the path. Mutex held.
void release_count(SchemaContext::Gbl& gbl) {
    QM_ASSERT_AS(gbl.refCount != 0U, "m_gbl.refCount != 0U");
    if (gbl.refCount == 0U) return;
    if (--gbl.refCount == 0U) string_clear(gbl.path);
}

void close_thread(SchemaContext::Gbl& gbl, SchemaContext::Tls& tls) {
    if (!tls.isOpen) return;
    tls.isOpen = false;
    tls.radio.leave();
    tls.statements.release();
    tls.connection.close();
    std::lock_guard<std::mutex> lock(gbl.mutex);
    release_count(gbl);
}

} // namespace

SchemaContext::Tls::~Tls() {
    close_thread(global_state(), *this);
}

SchemaContext::SchemaContext(bool openNow) : m_gbl(&global_state()), m_tls(&thread_state()) {
    if (openNow && !m_tls->isOpen) open(empty_string());
}

SchemaContext::~SchemaContext() = default;

bool SchemaContext::open(const string_t& path) {
    Gbl& gbl = *m_gbl;
    Tls& tls = *m_tls;
    QM_ASSERT_AS(tls.isOpen == false, "m_tls.isOpen == false");
    if (tls.isOpen) return true;

    std::lock_guard<std::mutex> lock(gbl.mutex);
    ++gbl.refCount;
    // A new path becomes the stored one only once a connection has opened on it, so a failed open
    // never takes the working path away from the threads that open later.
    const string_t& target = string_not_empty(path) ? path : static_cast<const string_t&>(gbl.path);
    if (!tls.connection.open(target)) {
        // Closed again: the thread holds no SQLite reference and is not counted.
        tls.connection.close();
        release_count(gbl);
        return false;
    }
    if (string_not_empty(path)) gbl.path = path;
    tls.isOpen = true;
    tls.radio.join();
    // The registry forgets the table names whenever its last radio leaves; registering them at
    // every open (the same id for the same name) keeps change notification working whichever
    // thread opens first.
    for (u32 table = 0; table < SCHEMATABLE_Count; ++table)
        tls.radio.registerTable(SchemaTable(table), SchemaTable_to_string(SchemaTable(table)));
    return true;
}

void SchemaContext::close() {
    close_thread(*m_gbl, *m_tls);
}

void SchemaContext::releaseStatements() {
    m_tls->statements.release();
}

bool SchemaContext::isOpen() const {
    return m_tls->isOpen;
}

DbConnection& SchemaContext::connection() const {
    return m_tls->connection;
}

DbRadio& SchemaContext::radio() const {
    return m_tls->radio;
}

DbTransaction SchemaContext::beginTransaction() const {
    return m_tls->connection.beginTransaction();
}

} // namespace qm
