// Write transactions: the writer's turn and "BEGIN IMMEDIATE;" at construction, COMMIT only on request,
// ROLLBACK on every other end. Inside a batch: one transaction for the batch, a savepoint for each.

#include "qm/db/sqlite.h"

#include "qm/core/log.h"
#include "qm/db/radio.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace qm {

namespace {

int exec(sqlite3* db, const char* sql) {
    if (db == nullptr) return SQLITE_MISUSE;
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// SQLite's busy handler lets a blocked writer sleep and try again; writers of one process that
// keep the file busy in turn can starve one of them past any timeout, and its writes are lost. So
// the writers of this process queue for each file before BEGIN and take their turns in order; the
// busy handler is then only met by other processes. A thread that already holds the turn of a file
// (a second connection, or a nested attempt) passes, and SQLite answers it as before; a writer that
// waited beyond the limit goes on without its turn, so nothing waits here forever.
constexpr auto TURN_WAIT_LIMIT = std::chrono::seconds(20);
// A batch commits what it holds and begins anew after this many writes, so the other writers of
// the file never wait long for it (a thousand photos saved at once are a few thousand writes).
constexpr u32 BATCH_WRITE_LIMIT = 4096;

struct WriterQueue {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<u64> waiting;
    u64 holder = 0; // 0: nobody
    std::thread::id holderThread;
    u32 depth = 0;
};

WriterQueue* writer_queue(sqlite3* db) {
    const char* file = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    if (file == nullptr || file[0] == '\0') return nullptr; // in memory: one connection only
    static std::mutex s_mutex;
    static std::unordered_map<std::string, std::unique_ptr<WriterQueue>> s_queues;
    std::lock_guard<std::mutex> lock(s_mutex);
    std::unique_ptr<WriterQueue>& queue = s_queues[file];
    if (!queue) queue = std::make_unique<WriterQueue>();
    return queue.get();
}

} // namespace

struct WriterTurn {
    WriterQueue* queue;
};

namespace {

WriterTurn* turn_take(sqlite3* db) {
    WriterQueue* queue = writer_queue(db);
    if (queue == nullptr) return nullptr;
    static std::atomic<u64> s_tickets{0};
    std::unique_lock<std::mutex> lock(queue->mutex);
    if (queue->holder != 0 && queue->holderThread == std::this_thread::get_id()) {
        ++queue->depth;
        return new WriterTurn{queue};
    }
    const u64 ticket = ++s_tickets;
    queue->waiting.push_back(ticket);
    const bool mine = queue->changed.wait_for(
        lock, TURN_WAIT_LIMIT, [&] { return queue->holder == 0 && queue->waiting.front() == ticket; });
    if (!mine) {
        queue->waiting.erase(std::find(queue->waiting.begin(), queue->waiting.end(), ticket));
        queue->changed.notify_all();
        log_print(LOGLEVEL_Warning, LOGCATEGORY_DB,
                  "sql writers of this process still busy, beginning anyway");
        return nullptr;
    }
    queue->waiting.pop_front();
    queue->holder = ticket;
    queue->holderThread = std::this_thread::get_id();
    queue->depth = 1;
    return new WriterTurn{queue};
}

void turn_give(WriterTurn* turn) {
    if (turn == nullptr) return;
    WriterQueue* queue = turn->queue;
    delete turn;
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (--queue->depth == 0) {
        queue->holder = 0;
        queue->changed.notify_all();
    }
}

} // namespace

DbTransaction::DbTransaction(DbConnection& connection) : m_connection(&connection) {
    m_sqldb = connection.sqlDb();
    m_state = None;
    connection.incrTr();
    m_counted = true;
    QM_ASSERT(m_state == None);
    if (connection.inBatch()) {
        // The batch holds the writer's turn and the transaction; this one is a savepoint in it.
        m_nested = true;
        if (connection.beginBatchTransaction() &&
            db_succeeded(m_sqldb, exec(m_sqldb, "SAVEPOINT qm_write;"), "failed to begin sql transaction"))
            m_state = Active;
        else
            end();
        return;
    }
    m_turn = turn_take(m_sqldb);
    if (db_succeeded(m_sqldb, exec(m_sqldb, "BEGIN IMMEDIATE;"), "failed to begin sql transaction"))
        m_state = Active;
    else
        end();
}

DbTransaction::DbTransaction(DbTransaction&& other) noexcept
    : m_connection(other.m_connection), m_sqldb(other.m_sqldb), m_state(other.m_state),
      m_nested(other.m_nested), m_counted(other.m_counted), m_turn(other.m_turn) {
    other.m_connection = nullptr;
    other.m_sqldb = nullptr;
    other.m_state = None;
    other.m_counted = false;
    other.m_turn = nullptr;
}

DbTransaction::~DbTransaction() {
    if (m_connection == nullptr) return;
    if (m_state != None) rollback();
    // A roll-back that failed leaves the transaction open: it ends with its object all the same.
    end();
}

void DbTransaction::end() {
    turn_give(m_turn);
    m_turn = nullptr;
    // The connection is free for its next transaction from here on, also while this object lives
    // on (a caller that committed and goes on writing in the same scope).
    if (m_counted && m_connection != nullptr) m_connection->decrTr();
    m_counted = false;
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
        if (db_succeeded(m_sqldb, exec(m_sqldb, m_nested ? "RELEASE qm_write;" : "COMMIT;"),
                         "failed to commit sql transaction, rolling back")) {
            m_state = None;
            end();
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
        end();
        return;
    }
    // A savepoint undoes its own writes and leaves the batch's transaction open.
    const char* sql = m_nested ? "ROLLBACK TO qm_write; RELEASE qm_write;" : "ROLLBACK;";
    if (db_succeeded(m_sqldb, exec(m_sqldb, sql), "failed to rollback sql transaction")) {
        m_state = None;
        end();
        return;
    }
    // The transaction stays open: it accepts no further statements and the destructor tries the
    // roll-back again.
    m_state = Failed;
}

// ---- batches ----

DbBatch::DbBatch(DbConnection& connection) : m_connection(&connection) {
    connection.enterBatch();
}

DbBatch::~DbBatch() {
    m_connection->leaveBatch();
}

bool DbConnection::beginBatchTransaction() {
    if (m_batchBegun) {
        if (++m_batchWrites < BATCH_WRITE_LIMIT) return true;
        commitBatchTransaction();
    }
    m_batchTurn = turn_take(m_sqldb);
    if (!db_succeeded(m_sqldb, exec(m_sqldb, "BEGIN IMMEDIATE;"), "failed to begin sql transaction")) {
        turn_give(m_batchTurn);
        m_batchTurn = nullptr;
        return false;
    }
    m_batchBegun = true;
    m_batchWrites = 1;
    return true;
}

bool DbConnection::holdChange(int operation, const char* table, s64 rowId) {
    if (!m_batchBegun) return false;
    m_heldChanges.push_back(HeldChange{operation, table ? table : "", rowId});
    return true;
}

bool DbConnection::leaveBatch() {
    QM_ASSERT(m_batchDepth > 0);
    if (m_batchDepth == 0 || --m_batchDepth > 0) return true;
    return commitBatchTransaction();
}

bool DbConnection::commitBatchNow() {
    if (!m_batchBegun || m_numTrs != 0) return true;
    return commitBatchTransaction();
}

bool DbConnection::commitWrites() {
    if (!commitBatchNow()) return false;
    return m_sqldb != nullptr && sqlite3_get_autocommit(m_sqldb) != 0;
}

bool DbConnection::commitBatchTransaction() {
    if (!m_batchBegun) return true;
    m_batchBegun = false;
    bool ok = false;
    if (m_sqldb == nullptr || sqlite3_get_autocommit(m_sqldb) != 0) {
        // SQLite ended the transaction itself (a full disk, an I/O error): its writes are gone.
        log_print(LOGLEVEL_Error, LOGCATEGORY_DB, "sql batch transaction ended without its writes");
    } else if (db_succeeded(m_sqldb, exec(m_sqldb, "COMMIT;"),
                            "failed to commit sql batch transaction, rolling back")) {
        ok = true;
    } else if (sqlite3_get_autocommit(m_sqldb) == 0) {
        db_succeeded(m_sqldb, exec(m_sqldb, "ROLLBACK;"), "failed to rollback sql transaction");
    }
    turn_give(m_batchTurn);
    m_batchTurn = nullptr;
    std::vector<HeldChange> changes;
    changes.swap(m_heldChanges);
    // Rows that were not stored are not told.
    if (ok) {
        for (const HeldChange& change : changes)
            DbRadioRegistry::instance().notify(change.operation, string_make(change.table.c_str()),
                                               change.rowId);
    }
    return ok;
}

} // namespace qm
