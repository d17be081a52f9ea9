// The process-wide SQLite reference, the error text and the connection.

#include "qm/db/sqlite.h"

#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "qm/db/radio.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

namespace qm {

namespace {

struct SqliteReference {
    std::mutex mutex;
    u32 m_refCount = 0;
};

constinit SqliteReference s_sqlite;

constexpr int BUSY_TIMEOUT_MS = 5000;
// A commit that leaves this many pages or more in the write-ahead log asks for a checkpoint (as
// SQLite's own automatic checkpoint does at its default).
constexpr int CHECKPOINT_PAGES = 1000;
// A log this long was not started again since the thread was asked: commits keep coming before its
// checkpoint ends. The committing connection then copies the log back itself.
constexpr int OWN_CHECKPOINT_PAGES = 4 * CHECKPOINT_PAGES;

// The checkpoint thread: copies a database file's write-ahead log back into the file (a passive
// checkpoint, which never waits for the writers nor makes them wait) on a connection of its own. A
// committing thread would otherwise do it inside its COMMIT, with a sync of the log and one of the
// file, which on a busy disk hold it for tens to hundreds of milliseconds.
struct Checkpointer {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> asked; // database files, each at most once
    std::string running;           // the file being checkpointed ("" none)
    bool held = false;
    bool stopping = false;
    bool started = false;
    thread_t thread{};
};

// Never destroyed: a process that ends with a connection open ends with the thread running.
Checkpointer& checkpointer() {
    static Checkpointer* s_checkpointer = new Checkpointer;
    return *s_checkpointer;
}

// Copies the log of the connection's database back into its file without waiting for writers or
// making them wait. Busy: another connection's checkpoint runs; the next commit asks again.
void checkpoint_passive(sqlite3* db, const char* database) {
    const int result = sqlite3_wal_checkpoint_v2(db, database, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (result != SQLITE_BUSY) db_failed(db, result, "failed to checkpoint sql log");
}

void checkpoint_file(const std::string& file) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    // A read first: a connection finds the log only once it has read the database.
    if (rc == SQLITE_OK &&
        db_succeeded(db, sqlite3_exec(db, "PRAGMA schema_version;", nullptr, nullptr, nullptr),
                     "failed to read sql schema version for a checkpoint")) {
        checkpoint_passive(db, "main");
    } else if (rc != SQLITE_OK) {
        db_failed(db, rc, "failed to open sql connection for a checkpoint");
    }
    sqlite3_close(db);
}

void checkpointer_main(void*) {
    Checkpointer& c = checkpointer();
    std::unique_lock<std::mutex> lock(c.mutex);
    for (;;) {
        c.changed.wait(lock, [&] { return c.stopping || (!c.held && !c.asked.empty()); });
        if (c.stopping) return;
        c.running = c.asked.front();
        c.asked.pop_front();
        const std::string file = c.running;
        lock.unlock();
        checkpoint_file(file);
        lock.lock();
        c.running.clear();
        c.changed.notify_all();
    }
}

void checkpoint_ask(const char* file) {
    if (file == nullptr || file[0] == '\0') return; // in memory: no log
    Checkpointer& c = checkpointer();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.stopping || std::find(c.asked.begin(), c.asked.end(), file) != c.asked.end()) return;
    if (!c.started) {
        thread_init(c.thread);
        c.started = thread_create(c.thread, string_make("qm checkpoint"), checkpointer_main, nullptr);
        if (!c.started) {
            thread_term(c.thread);
            return; // the log grows until a later commit's thread starts
        }
    }
    c.asked.emplace_back(file);
    c.changed.notify_all();
}

// No checkpoint of the file is asked or runs any more when this returns.
void checkpoint_forget(const char* file) {
    if (file == nullptr || file[0] == '\0') return;
    Checkpointer& c = checkpointer();
    std::unique_lock<std::mutex> lock(c.mutex);
    c.asked.erase(std::remove(c.asked.begin(), c.asked.end(), file), c.asked.end());
    c.changed.wait(lock, [&] { return c.running != file; });
}

// Ends the thread (the last connection is closed: nothing is asked).
void checkpointer_stop() {
    Checkpointer& c = checkpointer();
    {
        std::lock_guard<std::mutex> lock(c.mutex);
        if (!c.started) return;
        c.stopping = true;
        c.asked.clear();
        c.changed.notify_all();
    }
    thread_join(c.thread, -1, TimeUnit::Infinite);
    thread_term(c.thread);
    std::lock_guard<std::mutex> lock(c.mutex);
    c.started = false;
    c.stopping = false;
}

int wal_hook(void*, sqlite3* db, const char* database, int pages) {
    if (pages >= OWN_CHECKPOINT_PAGES) {
        // The log starts again from its beginning only at a write that finds it all copied back.
        // A writer whose next commit always comes before the thread's checkpoint has ended never
        // finds it so, and the log would grow by every page written; copied back here, before this
        // connection writes again, it does.
        checkpoint_passive(db, database);
    } else if (pages >= CHECKPOINT_PAGES) {
        checkpoint_ask(sqlite3_db_filename(db, database));
    }
    return SQLITE_OK;
}

void update_hook(void* context, int operation, const char* /*database*/, const char* table,
                 sqlite3_int64 rowId) {
    DbConnection* connection = static_cast<DbConnection*>(context);
    connection->countChange(table);
    // Inside a batch the change is told once the batch has committed, so that no other thread reads
    // for it before it can see it.
    if (connection->holdChange(operation, table, rowId)) return;
    DbRadioRegistry::instance().notify(operation, string_make(table), rowId);
}

// "DELETE FROM <table>" without a WHERE clause empties the table in one step that bypasses the
// update hook, so its rows would never be reported. Answering SQLITE_IGNORE to a DELETE on a table
// turns that optimisation off: the rows are deleted one by one, each reported, and nothing else
// changes. Two DELETE checks keep SQLITE_OK, because IGNORE there would make a statement do nothing:
// those on SQLite's own tables (sqlite_schema and its kin, written by CREATE, DROP and ALTER) and the
// one on the table or view that a DROP statement, checked just before, removes. The authorizer runs
// while a statement is prepared, on the connection's thread.
thread_local std::string t_dropping;

int authorizer(void* /*context*/, int action, const char* table, const char* /*arg2*/,
               const char* /*database*/, const char* /*trigger*/) {
    switch (action) {
    case SQLITE_DROP_TABLE:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_VIEW:
    case SQLITE_DROP_TEMP_VIEW:
        t_dropping = table ? table : "";
        return SQLITE_OK;
    case SQLITE_DELETE:
        if (table == nullptr || std::strncmp(table, "sqlite_", 7) == 0) return SQLITE_OK;
        if (!t_dropping.empty() && t_dropping == table) {
            t_dropping.clear();
            return SQLITE_OK;
        }
        return SQLITE_IGNORE;
    default:
        return SQLITE_OK;
    }
}

// The longest part of one bound value that a failed statement's log line shows.
constexpr u64 k_shown_value_bytes = 256;

// Appends a quoted value of the expanded statement (from its opening quote to its closing one, or
// to the end): at most k_shown_value_bytes of it, control characters written as "\x0a".
const char* append_value(String& text, const char* at) {
    const char* start = at + 1;
    const char* end = start;
    while (*end) {
        if (*end == '\'' && end[1] == '\'') {
            end += 2;
            continue;
        }
        if (*end == '\'') break;
        ++end;
    }
    u64 shown = u64(end - start);
    if (shown > k_shown_value_bytes) {
        shown = k_shown_value_bytes;
        while (shown > 0 && (u8(start[shown]) & 0xC0) == 0x80) // not inside a UTF-8 sequence
            --shown;
    }
    string_append_char(text, '\'');
    for (u64 i = 0; i < shown; ++i) {
        const u8 c = u8(start[i]);
        if (c < 0x20 || c == 0x7F)
            string_append_format(text, "\\x%02x", unsigned(c));
        else
            string_append_char(text, char(c));
    }
    if (shown < u64(end - start))
        string_append_format(text, "...(%llu bytes)", static_cast<unsigned long long>(end - start));
    if (*end == '\'') {
        string_append_char(text, '\'');
        ++end;
    }
    return end;
}

// Appends the statement with its bound values as SQLite expands them; a value from outside cannot
// fill the log or write a line of its own there.
void append_expanded(String& text, const char* sql) {
    const char* at = sql;
    while (*at) {
        const char* run = at;
        while (*at && *at != '\'') {
            // Quoted names and comments are the statement's own text and may hold a quote.
            if (*at == '"' || *at == '`' || *at == '[') {
                const char close = *at == '[' ? ']' : *at;
                for (++at; *at && *at != close; ++at) {
                }
                if (*at) ++at;
            } else if (at[0] == '-' && at[1] == '-') {
                while (*at && *at != '\n')
                    ++at;
            } else if (at[0] == '/' && at[1] == '*') {
                const char* close = std::strstr(at + 2, "*/");
                at = close ? close + 2 : at + std::strlen(at);
            } else {
                ++at;
            }
        }
        string_append_cstrn(text, run, u64(at - run));
        if (*at == '\'') at = append_value(text, at);
    }
}

} // namespace

// ---- the process-wide reference ------------------------------------------------------------------

void sqlite_acquire() {
    std::lock_guard<std::mutex> lock(s_sqlite.mutex);
    if (s_sqlite.m_refCount == 0U) {
        db_failed(nullptr, sqlite3_config(SQLITE_CONFIG_MULTITHREAD), "failed to set sql thread mode");
        db_failed(nullptr, sqlite3_initialize(), "failed to initialize sql");
    }
    ++s_sqlite.m_refCount;
}

void sqlite_release() {
    std::lock_guard<std::mutex> lock(s_sqlite.mutex);
    QM_ASSERT(s_sqlite.m_refCount != 0U);
    if (s_sqlite.m_refCount == 0U) return;
    if (--s_sqlite.m_refCount != 0U) return;
    checkpointer_stop();
    db_failed(nullptr, sqlite3_shutdown(), "failed to shutdown sql");
}

void db_hold_checkpoints(bool hold) {
    Checkpointer& c = checkpointer();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.held = hold;
    c.changed.notify_all();
}

bool db_checkpoints_idle() {
    Checkpointer& c = checkpointer();
    std::lock_guard<std::mutex> lock(c.mutex);
    return c.asked.empty() && c.running.empty();
}

// ---- the error text ------------------------------------------------------------------------------

void db_log_verror(sqlite3* db, sqlite3_stmt* stmt, int code, const string_t& sql, const char* format,
                   va_list args) {
    QM_ASSERT(format != nullptr);
    String text;
    if (format) string_vformat(text, format, args);
    const int offset = db ? sqlite3_error_offset(db) : -1;
    string_append_format(text, ": %d (%d) - %s", code, offset, sqlite3_errstr(code));
    if (stmt) {
        char* expanded = sqlite3_expanded_sql(stmt);
        const char* shown = expanded ? expanded : sqlite3_sql(stmt);
        string_append_char(text, '\n');
        append_expanded(text, shown ? shown : "");
        sqlite3_free(expanded);
    } else if (string_not_empty(sql)) {
        string_append_format(text, "\n%s", string_cstr(sql));
    }
    log_print_string(LOGLEVEL_Error, LOGCATEGORY_DB, text);
}

void db_log_error(sqlite3* db, sqlite3_stmt* stmt, int code, const string_t& sql, const char* format, ...) {
    va_list args;
    va_start(args, format);
    db_log_verror(db, stmt, code, sql, format, args);
    va_end(args);
}

bool db_failed(sqlite3* db, int code, const char* format, ...) {
    if (code == SQLITE_OK) return false;
    va_list args;
    va_start(args, format);
    db_log_verror(db, nullptr, code, string_t{}, format, args);
    va_end(args);
    return true;
}

bool db_failed(sqlite3* db, sqlite3_stmt* stmt, int code, const string_t& sql, const char* format, ...) {
    if (code == SQLITE_OK) return false;
    va_list args;
    va_start(args, format);
    db_log_verror(db, stmt, code, sql, format, args);
    va_end(args);
    return true;
}

bool db_succeeded(sqlite3* db, int code, const char* format, ...) {
    if (code == SQLITE_OK) return true;
    va_list args;
    va_start(args, format);
    db_log_verror(db, nullptr, code, string_t{}, format, args);
    va_end(args);
    return false;
}

bool db_succeeded(sqlite3* db, sqlite3_stmt* stmt, int code, const string_t& sql, const char* format, ...) {
    if (code == SQLITE_OK) return true;
    va_list args;
    va_start(args, format);
    db_log_verror(db, stmt, code, sql, format, args);
    va_end(args);
    return false;
}

// ---- the connection ------------------------------------------------------------------------------

DbConnection::~DbConnection() {
    close();
}

bool DbConnection::open(const string_t& path) {
    QM_ASSERT(m_sqldb == nullptr);
    if (m_sqldb != nullptr) return false;
    if (!m_hasRef) {
        m_hasRef = true;
        sqlite_acquire();
    }
    if (string_is_empty(path)) return false;

    sqlite3* db = nullptr;
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE;
    const int rc = sqlite3_open_v2(string_cstr(path), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        db_log_error(db, nullptr, rc, string_t{}, "failed to open sql connection");
        sqlite3_close(db);
        m_sqldb = nullptr;
        return false;
    }
    m_sqldb = db;
    // Every opening of every connection gets its own number: stamps of an earlier opening never
    // match, as its change count starts again from 0.
    static std::atomic<u64> s_openings{0};
    m_opening = ++s_openings;
    m_tableChanges.clear();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_DB, "opened db: %s", string_cstr(path));
    configure();
    return true;
}

void DbConnection::configure() {
    QM_ASSERT(m_hasRef);
    QM_ASSERT(m_sqldb != nullptr);
    if (m_sqldb == nullptr) return;
    db_failed(m_sqldb, sqlite3_busy_timeout(m_sqldb, BUSY_TIMEOUT_MS), "failed to set sql busy timeout");
    if (!execute(QM_STATIC_STRING("PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL;")))
        log_print(LOGLEVEL_Error, LOGCATEGORY_DB, "failed to set WAL journal mode");
    // Statements build temporary b-trees on every execution (the catalogue's CHECK ... IN lists and
    // RETURNING clauses do, an upsert's update path twice over). Backed by a temporary file's pager
    // their pages are allocated and faulted in afresh each time, which made a photo upsert cost
    // milliseconds; in memory it costs as much as a plain insert. The stored data does not change.
    execute(QM_STATIC_STRING("PRAGMA temp_store=MEMORY;"));
    sqlite3_update_hook(m_sqldb, update_hook, this);
    // In place of SQLite's automatic checkpoint inside the commit.
    sqlite3_wal_hook(m_sqldb, wal_hook, nullptr);
    db_failed(m_sqldb, sqlite3_set_authorizer(m_sqldb, authorizer, nullptr), "failed to set sql authorizer");
}

void DbConnection::countChange(const char* table) {
    if (table == nullptr) return;
    for (auto& [name, count] : m_tableChanges) {
        if (name == table) {
            ++count;
            return;
        }
    }
    m_tableChanges.emplace_back(table, 1);
}

u64 DbConnection::tableChanges(const char* table) const {
    for (const auto& [name, count] : m_tableChanges) {
        if (name == table) return count;
    }
    return 0;
}

bool DbConnection::execute(const string_t& sql) {
    QM_ASSERT(m_hasRef);
    QM_ASSERT(m_sqldb != nullptr);
    if (m_sqldb == nullptr) return false;
    const int rc = sqlite3_exec(m_sqldb, string_cstr(sql), nullptr, nullptr, nullptr);
    return !db_failed(m_sqldb, nullptr, rc, sql, "failed to execute sql statement");
}

DbTransaction DbConnection::beginTransaction() {
    QM_ASSERT(m_hasRef);
    QM_ASSERT(m_sqldb != nullptr);
    return DbTransaction(*this);
}

namespace {

// The write-ahead log's shared index (SQLite's WAL-index file format): two copies of a 48-byte
// header at its start, which a committing writer rewrites, the second copy first. A reader that
// finds both copies equal has a whole header; byte 12 is set once the header was initialised.
constexpr size_t WAL_HEADER_BYTES = 48;
constexpr int WAL_INDEX_REGION_BYTES = 32768;

bool read_wal_header(const volatile void* index, u8* out) {
    const volatile u8* bytes = static_cast<const volatile u8*>(index);
    u8 second[WAL_HEADER_BYTES];
    for (size_t i = 0; i < WAL_HEADER_BYTES; ++i)
        out[i] = bytes[i];
    std::atomic_thread_fence(std::memory_order_acquire);
    for (size_t i = 0; i < WAL_HEADER_BYTES; ++i)
        second[i] = bytes[WAL_HEADER_BYTES + i];
    return out[12] != 0 && std::memcmp(out, second, WAL_HEADER_BYTES) == 0;
}

// The shared index region SQLite has mapped for the connection's main database; null when the
// database is not in WAL mode or the file system layer offers no shared memory. The mapping lives
// as long as the connection keeps its write-ahead log open, which in WAL mode is until it closes
// (while it is open no connection can take the database out of WAL mode).
const volatile void* find_wal_index(sqlite3* db) {
    sqlite3_stmt* mode = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr) != SQLITE_OK) return nullptr;
    bool wal = false;
    if (sqlite3_step(mode) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(mode, 0);
        wal = text && std::strcmp(reinterpret_cast<const char*>(text), "wal") == 0;
    }
    sqlite3_finalize(mode);
    if (!wal) return nullptr;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
        file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr)
        return nullptr;
    volatile void* region = nullptr;
    sqlite3_mutex_enter(sqlite3_db_mutex(db));
    const int rc = file->pMethods->xShmMap(file, 0, WAL_INDEX_REGION_BYTES, 0, &region);
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
    return rc == SQLITE_OK ? region : nullptr;
}

} // namespace

DbStamp DbConnection::changeStamp() {
    DbStamp stamp;
    QM_ASSERT(m_numOps == 0U);
    if (m_sqldb == nullptr) return stamp;
    // No commit since the last stamp (the index header is as it was before that stamp was read) and
    // no change by this connection: the stamp is the same.
    u8 header[WAL_HEADER_BYTES];
    const bool headerValid = m_walIndex != nullptr && read_wal_header(m_walIndex, header);
    if (headerValid && m_walHeaderValid && m_lastStamp.ok && m_lastStamp.opening == m_opening &&
        std::memcmp(header, m_walHeader, WAL_HEADER_BYTES) == 0 &&
        sqlite3_total_changes64(m_sqldb) == m_lastStamp.ownChanges)
        return m_lastStamp;
    if (m_dataVersion == nullptr) {
        const char* sql = "PRAGMA data_version";
        const int rc =
            sqlite3_prepare_v3(m_sqldb, sql, -1, SQLITE_PREPARE_PERSISTENT, &m_dataVersion, nullptr);
        if (rc != SQLITE_OK) {
            if (!m_stampFailing)
                db_log_error(m_sqldb, nullptr, rc, string_make(sql), "failed to prepare sql statement");
            m_stampFailing = true;
            sqlite3_finalize(m_dataVersion);
            m_dataVersion = nullptr;
            return stamp;
        }
    }
    // The index header was read before the data version, and the data version before the change
    // count: a commit that lands after either moves the next stamp.
    const int rc = sqlite3_step(m_dataVersion);
    if (rc == SQLITE_ROW) {
        stamp.dataVersion = sqlite3_column_int64(m_dataVersion, 0);
        stamp.ownChanges = sqlite3_total_changes64(m_sqldb);
        stamp.opening = m_opening;
        stamp.ok = true;
    } else if (!m_stampFailing) {
        db_log_error(m_sqldb, m_dataVersion, rc, string_t{}, "failed to read the data version");
    }
    m_stampFailing = !stamp.ok;
    sqlite3_reset(m_dataVersion);
    m_lastStamp = stamp;
    m_walHeaderValid = headerValid;
    if (headerValid) std::memcpy(m_walHeader, header, WAL_HEADER_BYTES);
    // The first stamp's read opened the write-ahead log (in WAL mode): its index is mapped now.
    if (!m_walIndexChecked && stamp.ok) {
        m_walIndexChecked = true;
        m_walIndex = find_wal_index(m_sqldb);
    }
    return stamp;
}

bool DbConnection::close() {
    if (m_sqldb != nullptr) {
        m_walIndex = nullptr;
        m_walIndexChecked = false;
        m_walHeaderValid = false;
        m_lastStamp = DbStamp{};
        m_stampFailing = false;
        if (m_dataVersion != nullptr) {
            sqlite3_finalize(m_dataVersion);
            m_dataVersion = nullptr;
        }
        for (sqlite3_stmt* stmt = sqlite3_next_stmt(m_sqldb, nullptr); stmt != nullptr;
             stmt = sqlite3_next_stmt(m_sqldb, stmt))
            log_printf(LOGLEVEL_Error, LOGCATEGORY_DB, "leaked statement:\n%s", sqlite3_sql(stmt));
        // The last connection's close copies the log back and removes it; a checkpoint connection
        // still open would keep the log until its own close.
        checkpoint_forget(sqlite3_db_filename(m_sqldb, "main"));
        const int rc = sqlite3_close(m_sqldb);
        if (db_failed(m_sqldb, rc, "failed to close sql connection")) return false;
        m_sqldb = nullptr;
    }
    if (m_hasRef) {
        m_hasRef = false;
        sqlite_release();
    }
    return true;
}

} // namespace qm
