#pragma once
// The program's whole layer over SQLite: the process-wide library reference, the connection, the
// prepared statement, the operation (one execution of a statement: binds, steps, column reads), the
// transaction and the error text every database failure is logged with.
//
// One connection per thread: a DbConnection and every statement, operation and transaction made on
// it are created, used and destroyed by one thread. At most one operation lives on a statement and
// at most one operation steps on a connection at a time; at most one transaction lives on a
// connection. Breaking these limits is a caller error reported through the assertion handler.
// Failures are logged (level Error, category DB) and returned as false or a failed Result.
//
// Every query of the program is a pair of classes named after it: FooStatement derives from
// DbStatement and adds its SQL text and a prepare step; FooOperation derives from DbOperation and
// adds a bind step and, for queries returning rows, a read step returning a Result.

#include "qm/core/base.h"
#include "qm/core/string.h"
#include "qm/db/result.h"

#include <cstdarg>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace qm {

class DbConnection;
class DbStatement;
class DbOperation;
class DbTransaction;

// ---- the process-wide SQLite reference ----------------------------------------------------------

// Takes one reference on the SQLite library. The first reference sets multi-thread mode and
// initialises the library; any thread may call.
void sqlite_acquire();
// Drops one reference; the last one ends the checkpoint thread and shuts the library down.
void sqlite_release();

// ---- checkpoints --------------------------------------------------------------------------------

// A commit that leaves a file's write-ahead log at 1000 pages or more does not copy the log back
// into the file itself: it asks the checkpoint thread ("qm checkpoint", started by the first such
// commit), which does so on a connection of its own without making writers wait, so that no
// committing thread waits for the syncs of a checkpoint. The log starts again from its beginning
// only at a write that finds it all copied back: a commit that leaves it at 4000 pages or more (its
// commits keep coming before the thread's checkpoint ends) copies it back on its own connection, so
// the log stops growing. Closing a connection drops what was asked for its file and waits for a
// checkpoint of it under way.
// For tests: while held, the thread starts no checkpoint (what is asked stays asked).
void db_hold_checkpoints(bool hold);
// Whether no checkpoint is asked or under way.
bool db_checkpoints_idle();

// ---- the error text ------------------------------------------------------------------------------

// Logs one Error line in the DB category: the formatted message, then
// ": <code> (<byte offset of the error in the SQL text, -1 when none>) - <SQLite's text for the code>",
// then a line feed and the statement's SQL with its bound values expanded (when `stmt` is given) or
// else `sql` (when not empty). `db` and `stmt` may be null.
void db_log_error(sqlite3* db, sqlite3_stmt* stmt, int code, const string_t& sql, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void db_log_verror(sqlite3* db, sqlite3_stmt* stmt, int code, const string_t& sql, const char* format,
                   va_list args);

// True when `code` is not SQLITE_OK, which is then logged through db_log_error.
bool db_failed(sqlite3* db, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool db_failed(sqlite3* db, sqlite3_stmt* stmt, int code, const string_t& sql, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// True when `code` is SQLITE_OK; any other code is logged through db_log_error.
bool db_succeeded(sqlite3* db, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool db_succeeded(sqlite3* db, sqlite3_stmt* stmt, int code, const string_t& sql, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// ---- the transaction -----------------------------------------------------------------------------

// A write transaction ("BEGIN IMMEDIATE;" at construction, after the writers of this process that
// asked before on the same file had their turn). Only an explicit commit of an Active
// transaction makes its writes durable: a failed statement, a failed commit and destruction without
// a commit all roll back. It is the connection's live transaction from its begin until it ends (its
// commit, its roll-back, a begin that failed), not until its object goes: once ended, the connection
// may begin the next one. Movable (the moved-from transaction is inert), not copyable.
class DbTransaction {
public:
    enum State : u32 { None = 0, Active = 1, Failed = 2 };

    // Begins the transaction on the connection; stays None (logged) when BEGIN fails.
    explicit DbTransaction(DbConnection& connection);
    DbTransaction(DbTransaction&& other) noexcept;
    DbTransaction(const DbTransaction&) = delete;
    DbTransaction& operator=(const DbTransaction&) = delete;
    DbTransaction& operator=(DbTransaction&&) = delete;
    // Rolls back what is still open.
    virtual ~DbTransaction();

    // While Active, runs the operation to its end (DbOperation::execute); a failure is logged and
    // marks the transaction Failed. True exactly when the transaction is still Active afterwards;
    // in None or Failed nothing runs and the result is false.
    bool execute(DbOperation& operation);
    // Active: COMMIT (true on success; a failed COMMIT rolls back). Failed: rolls back, false.
    // None: false.
    bool commit();

    State state() const { return m_state; }
    bool isActive() const { return m_state == Active; }
    // Whether it is a savepoint inside its connection's batch (DbBatch).
    bool isNested() const { return m_nested; }

private:
    void rollback();
    // Gives back the writer's turn and, once, the connection's count of live transactions.
    void end();

    DbConnection* m_connection = nullptr;
    sqlite3* m_sqldb = nullptr;
    State m_state = None;
    bool m_nested = false;
    bool m_counted = false; // counted as the connection's live transaction
    // This process's writers of one database file take their turns in the order they asked (see
    // transaction.cpp); held from before BEGIN until the transaction ends.
    struct WriterTurn* m_turn = nullptr;
};

// ---- the batch -----------------------------------------------------------------------------------

// The write transactions begun on one connection while a batch lives share one SQLite transaction,
// so a burst of small writes costs one commit, not one each: the first of them begins it (after the
// writers of this process that asked before, "BEGIN IMMEDIATE;"), each is a savepoint in it (its
// commit releases the savepoint, its roll-back undoes only its own writes), and the batch's end
// commits it. After 4096 writes the batch commits and begins anew at its next write, so the other
// writers of the file never wait long. The row changes (radio.h) are told after the commit, in
// order, so no other thread looks for a row it cannot see yet; a commit that fails tells none and
// logs an Error. A batch in which no transaction began costs nothing. A batch inside a batch of the
// same connection is part of the outer one. Only for the connection's own thread, on the stack.
class DbBatch {
public:
    explicit DbBatch(DbConnection& connection);
    DbBatch(const DbBatch&) = delete;
    DbBatch& operator=(const DbBatch&) = delete;
    // Commits what the batch holds (the outermost batch only).
    virtual ~DbBatch();

private:
    DbConnection* m_connection;
};

// ---- the connection ------------------------------------------------------------------------------

// Where the main database of one connection stood at one moment (DbConnection::changeStamp): two
// stamps are the same only when both were read and nothing was written to the database between
// them, neither by that connection nor by any other (of this process or another). A stamp that could
// not be read never matches.
struct DbStamp {
    bool ok = false;
    u64 opening = 0;     // which opening of a connection it was read on
    s64 ownChanges = 0;  // rows this connection changed since it was opened
    s64 dataVersion = 0; // moves when another connection commits to the database
    bool same(const DbStamp& other) const {
        return ok && other.ok && opening == other.opening && ownChanges == other.ownChanges &&
               dataVersion == other.dataVersion;
    }
};

// One SQLite connection: opened in multi-thread mode with the full-mutex flag, WAL journal,
// synchronous NORMAL, a 5000 ms busy timeout and the update hook that reports every row change to
// the change registry (radio.h). Holds one process-wide SQLite reference from the first open until
// close. Not copyable; the destructor closes.
class DbConnection {
public:
    DbConnection() = default;
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;
    virtual ~DbConnection();

    // Opens (creating when missing) the database file. An empty path returns false without a log
    // line; the SQLite reference taken stays held until close.
    bool open(const string_t& path);
    // Runs one or more SQL statements, ignoring any rows; false (logged with the text) on failure.
    bool execute(const string_t& sql);
    // Begins a write transaction on this connection.
    DbTransaction beginTransaction();
    // Closes the handle and drops the reference. Statements still prepared are logged one by one
    // and make SQLite's close fail: the failure is logged and the connection stays open (false).
    // Closing a closed connection returns true.
    bool close();

    bool isOpen() const { return m_sqldb != nullptr; }
    // The database's change stamp now, so callers can skip queries whose data has not changed. While
    // the header of the write-ahead log's shared index (which every commit of every connection, in
    // this process or another, rewrites) and this connection's change count stay as they were, it is
    // the last stamp, read from memory without a file lock; otherwise one step of a kept "PRAGMA
    // data_version" (no table is read). Must not be called while an operation of this connection is
    // stepping. A stamp that cannot be read is logged once, not again until one has been read: callers
    // ask for it on every tick.
    DbStamp changeStamp();
    // The rows of the named table that this connection's statements inserted, updated or deleted
    // since it was opened, counted by the update hook as each statement makes them (rows later
    // rolled back included). While it and the change stamp's opening and data version stay, the
    // table holds what it held: a caller may keep an answer read from it.
    u64 tableChanges(const char* table) const;
    // The update hook's count of one changed row.
    void countChange(const char* table);
    // The SQLite handle (asserts that the connection is open).
    sqlite3* sqlDb() const {
        QM_ASSERT(m_sqldb != nullptr);
        return m_sqldb;
    }

    // The one stepping operation and the one live transaction (begun and not yet ended) on this
    // connection. A failed assertion is reported and the count changes all the same.
    void incrOp() {
        QM_ASSERT(m_numOps == 0U);
        ++m_numOps;
    }
    void decrOp() {
        QM_ASSERT(m_numOps == 1U);
        --m_numOps;
    }
    void incrTr() {
        QM_ASSERT(m_numTrs == 0U);
        ++m_numTrs;
    }
    void decrTr() {
        QM_ASSERT(m_numTrs == 1U);
        --m_numTrs;
    }
    u32 numOps() const { return m_numOps; }
    u32 numTrs() const { return m_numTrs; }

    // ---- batches (DbBatch) ----
    void enterBatch() { ++m_batchDepth; }
    // Leaving the outermost batch commits its transaction; false when that failed (logged).
    bool leaveBatch();
    bool inBatch() const { return m_batchDepth > 0; }
    // The batch's SQLite transaction, begun by the first write transaction inside it; false when
    // BEGIN failed (logged).
    bool beginBatchTransaction();
    // The update hook's row change: kept (true) while a batch transaction is open.
    bool holdChange(int operation, const char* table, s64 rowId);
    // Commits what the batch holds so far, so that another thread about to be asked to read those
    // rows on its own connection finds them; the batch goes on and its next write begins a new
    // transaction. Nothing is done while one of the batch's write transactions is open (its rows
    // are not written yet either). False when the commit failed (logged).
    bool commitBatchNow();
    // Commits what this connection wrote so far, also inside a batch (the batch goes on): true when
    // none of its writes is left uncommitted (none was pending, or the commit succeeded); false while
    // one of its write transactions is open or when the commit failed (logged). For a caller that acts
    // outside the catalogue (deletes a file) only once the rows that allow it are committed.
    bool commitWrites();

private:
    void configure();
    bool commitBatchTransaction();

    struct HeldChange {
        int operation;
        std::string table;
        s64 rowId;
    };
    u32 m_batchDepth = 0;
    bool m_batchBegun = false;
    u32 m_batchWrites = 0; // write transactions in the open batch transaction
    struct WriterTurn* m_batchTurn = nullptr;
    std::vector<HeldChange> m_heldChanges;
    // Rows changed by this opening, by table (a handful of tables: looked through in order).
    std::vector<std::pair<std::string, u64>> m_tableChanges;

    sqlite3* m_sqldb = nullptr;
    sqlite3_stmt* m_dataVersion = nullptr; // prepared by the first changeStamp, finalized by close
    // The write-ahead log's shared index as SQLite maps it for this connection (null until a stamp
    // found the database in WAL mode, and after close), the index header seen before the last stamp
    // was read (valid: both of its copies agreed) and that stamp.
    const volatile void* m_walIndex = nullptr;
    bool m_walIndexChecked = false;
    bool m_walHeaderValid = false;
    u8 m_walHeader[48] = {};
    DbStamp m_lastStamp;
    bool m_stampFailing = false; // the last stamp could not be read (its failure was logged)
    u64 m_opening = 0;
    bool m_hasRef = false;
    u32 m_numOps = 0;
    u32 m_numTrs = 0;
};

// ---- the prepared statement ----------------------------------------------------------------------

// One prepared SQL statement on one connection; it must be released before its connection closes.
// A statement runs exactly one SQL statement: text after the first statement other than blanks,
// line breaks and ';' is reported. Not copyable; the destructor releases.
class DbStatement {
public:
    // Unprepared: no connection, no statement.
    DbStatement() = default;
    // Prepares at once; success shows as isPrepared().
    DbStatement(DbConnection& connection, const string_t& sql);
    DbStatement(const DbStatement&) = delete;
    DbStatement& operator=(const DbStatement&) = delete;
    virtual ~DbStatement();

    // Releases what is held, then prepares `sql` on the connection. False (logged with the text)
    // when SQLite rejects the text or it holds no statement; the statement is then unprepared.
    // Refused (false) while an operation lives on the statement.
    bool prepare(DbConnection& connection, const string_t& sql);
    // Finalises the statement and clears every field. Refused (false, reported) while an operation
    // lives on it. A finalise that reports an error is logged and returns false; the statement is
    // released all the same.
    bool release();

    bool isPrepared() const { return m_sqlst != nullptr; }
    bool isReadOnly() const { return m_readOnly; }
    const String& sql() const { return m_sql; }
    DbConnection* connection() const { return m_connection; }
    sqlite3_stmt* sqlStatement() const { return m_sqlst; }

    // The one operation alive on this statement; the count changes even when the assertion fails.
    void incrOp() {
        QM_ASSERT(m_numOps == 0U);
        ++m_numOps;
    }
    void decrOp() {
        QM_ASSERT(m_numOps == 1U);
        --m_numOps;
    }
    u32 numOps() const { return m_numOps; }

private:
    DbConnection* m_connection = nullptr;
    sqlite3* m_sqldb = nullptr;
    sqlite3_stmt* m_sqlst = nullptr;
    String m_sql;
    bool m_readOnly = false;
    u32 m_numOps = 0;
};

// ---- the operation -------------------------------------------------------------------------------

// One execution of a prepared statement, on the stack of the thread that owns the connection.
// Bind (parameters counted from 1) → step (Step; the connection counts it) → rows read by column
// (counted from 0) → finished (None). The first failed bind puts it in Error: every later bind and
// the step then fail without calling SQLite. The destructor resets the statement and clears its
// bindings so the next operation can use it. A writing statement's result row columns named "id" or
// "rowid" are kept as rowId() (the RETURNING id of an INSERT).
class DbOperation {
public:
    enum State : u32 { None = 0, Bind = 1, Step = 2, Error = 3 };
    // The values of step(): a row is ready / the statement has finished.
    static constexpr State RowReady = State(1);
    static constexpr State Finished = State(0);

    // Starts in Bind, or in Error when the statement is not prepared or already has an operation
    // (reported; such an operation never touches the statement).
    explicit DbOperation(DbStatement& statement);
    DbOperation(const DbOperation&) = delete;
    DbOperation& operator=(const DbOperation&) = delete;
    virtual ~DbOperation();

    // Each binds one parameter in state Bind and returns true; a failure is logged with the index
    // and the value and moves to Error. Outside Bind nothing is bound and false is returned.
    bool bindBool(int index, bool value);
    bool bindInt(int index, s32 value);
    bool bindInt64(int index, s64 value);
    bool bindUInt(int index, u32 value);
    // Values above the largest s64 are reported and refused (Error).
    bool bindUInt64(int index, u64 value);
    bool bindFloat(int index, float value);
    bool bindDouble(int index, double value);
    // The bytes are copied by SQLite: the caller may free the string at once.
    bool bindString(int index, const string_t& value);

    // Steps once: value RowReady with a row to read, Finished when the statement has finished
    // (the operation is then reset to None). A failed step is logged with the expanded SQL and
    // returns ok false; the operation is reset to None as well, so the connection is free for the
    // next statement at once. Stepping a finished operation does not run the statement again.
    Result<State> step();
    // Steps until the statement has finished, ignoring rows; false at the first failed step.
    bool execute();
    // Resets the statement and clears its bindings; back to None. False (logged) when SQLite
    // reports an error; the state is then kept and the next reset tries again.
    bool reset();

    State state() const { return m_state; }
    // The id captured from a writing statement's result row; -1 until one is captured.
    s64 rowId() const { return m_rowId; }

    // Column reads of the current row (state Step). An index outside the row, or a read in
    // another state, gives a failed result. SQL NULL reads as 0, false or "" with ok true. A value
    // out of the reader's range is reported and returned narrowed with ok false.
    Result<bool> getBool(int column) const;
    Result<int> getInt(int column) const;
    Result<long long> getInt64(int column) const;
    Result<unsigned int> getUInt(int column) const;
    Result<unsigned long long> getUInt64(int column) const;
    Result<float> getFloat(int column) const;
    // Text up to its first zero byte, copied into a new String.
    Result<String> getString(int column) const;
    // The same text without a copy: it points into SQLite's row and stays valid until the next step,
    // reset or the end of the operation (zero-terminated where the view ends or beyond).
    Result<std::string_view> getText(int column) const;
    // Whether the column of the current row holds SQL NULL (which the reads above give as 0, false
    // or ""); ok false as for any read that cannot be made.
    Result<bool> isNull(int column) const;

protected:
    bool canBind();
    // True when a bind returned SQLITE_OK; otherwise logs the failure with the formatted parameter
    // text and puts the operation in Error.
    bool bindSucceeded(int rc, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool canRead(int column) const;

    DbStatement* m_statement = nullptr;
    DbConnection* m_connection = nullptr;
    sqlite3* m_sqldb = nullptr;
    sqlite3_stmt* m_sqlst = nullptr;
    State m_state = None;
    s32 m_numColumns = 0;
    s64 m_rowId = -1;
};

} // namespace qm
