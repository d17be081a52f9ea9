// Write transactions: "BEGIN IMMEDIATE;" at construction, COMMIT only on request, ROLLBACK on every
// other end.

#include "qm/db/sqlite.h"

#include "qm/core/log.h"

#include <sqlite3.h>

namespace qm {

namespace {

int exec(sqlite3* db, const char* sql) {
    if (db == nullptr) return SQLITE_MISUSE;
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

} // namespace

DbTransaction::DbTransaction(DbConnection& connection) : m_connection(&connection) {
    m_sqldb = connection.sqlDb();
    m_state = None;
    connection.incrTr();
    QM_ASSERT(m_state == None);
    if (db_succeeded(m_sqldb, exec(m_sqldb, "BEGIN IMMEDIATE;"), "failed to begin sql transaction"))
        m_state = Active;
}

DbTransaction::DbTransaction(DbTransaction&& other) noexcept
    : m_connection(other.m_connection), m_sqldb(other.m_sqldb), m_state(other.m_state) {
    other.m_connection = nullptr;
    other.m_sqldb = nullptr;
    other.m_state = None;
}

DbTransaction::~DbTransaction() {
    if (m_connection == nullptr) return;
    if (m_state != None) rollback();
    m_connection->decrTr();
}

bool DbTransaction::execute(DbOperation& operation) {
    if (m_state != Active) return false;
    if (!operation.execute()) {
        log_print(LOGLEVEL_Error, LOGCATEGORY_DB, "sql transaction failed, rolling back");
        m_state = Failed;
    }
    return m_state == Active;
}

bool DbTransaction::commit() {
    switch (m_state) {
    case None:
        return false;
    case Active:
        if (db_succeeded(m_sqldb, exec(m_sqldb, "COMMIT;"),
                         "failed to commit sql transaction, rolling back")) {
            m_state = None;
            return true;
        }
        rollback();
        return false;
    case Failed:
        rollback();
        return false;
    }
    return false;
}

void DbTransaction::rollback() {
    // SQLite ends a transaction itself on some failures (a failed COMMIT, a full disk): then
    // nothing is open any more and there is nothing to roll back.
    if (m_sqldb != nullptr && sqlite3_get_autocommit(m_sqldb) != 0) {
        m_state = None;
        return;
    }
    if (db_succeeded(m_sqldb, exec(m_sqldb, "ROLLBACK;"), "failed to rollback sql transaction")) {
        m_state = None;
        return;
    }
    // The transaction stays open: it accepts no further statements and the destructor tries the
    // roll-back again.
    m_state = Failed;
}

} // namespace qm
