// The process-wide SQLite reference, the connection and the error text.

#include "db_fixture.h"

#include "qm/db/sqlite.h"
#include "support/childprocess.h"

#include <gmock/gmock.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Drives the connection layer against real SQLite files: the library reference behind open and
// close, the logged error text, change stamps, per-table change counts and checkpoints of the
// write-ahead log. Tests act through DbConnection and the db_ functions, then look at the outcome
// from outside, by raw queries on sqlDb(), by log entries caught with capture_log, and by the
// files on disk. Library initialisation and the checkpoint thread are shared by the whole process,
// so references have to be dropped and a held thread let go before the next test starts.
class SqliteTest : public DbTest {};

TEST_F(SqliteTest, OpenConfiguresWalNormalSynchronousBusyTimeoutAndLogsThePath) {
    DbConnection connection;
    const std::string file = path();
    bool opened = false;
    // Exactly one entry is expected, so the settings applied during the opening must not log
    // anything of their own.
    const auto log = capture_log([&] { opened = connection.open(str(file.c_str())); });
    ASSERT_TRUE(opened);
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].category, "DB");
    EXPECT_EQ(log[0].level, "Info");
    EXPECT_EQ(log[0].text, "opened db: " + file);

    // The journal mode is stored in the database file, while the other three settings belong to a
    // connection. They can therefore be checked only through this connection's own handle; a
    // second handle would show its own values.
    sqlite3* db = connection.sqlDb();
    EXPECT_EQ(raw_text(db, "PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(raw_int(db, "PRAGMA synchronous;"), 1) << "synchronous should be NORMAL";
    EXPECT_EQ(raw_int(db, "PRAGMA busy_timeout;"), 5000);
    EXPECT_EQ(raw_int(db, "PRAGMA temp_store;"), 2) << "temporary tables should be kept in memory";
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(connection.close());
    EXPECT_FALSE(connection.isOpen());
}

TEST_F(SqliteTest, EmptyPathFailsWithoutLogAndCloseStillReleasesTheReference) {
    // The checks below say something only when no reference is held beforehand, so the test stops
    // here otherwise.
    ASSERT_FALSE(sqlite_is_initialised());
    DbConnection connection;
    // Starts as the opposite of the expected result, so the check cannot pass if the call never
    // assigned it.
    bool opened = true;
    const auto log = capture_log([&] { opened = connection.open(str("")); });
    EXPECT_FALSE(opened);
    EXPECT_TRUE(log.empty()) << log.front().text;
    EXPECT_FALSE(connection.isOpen());
    EXPECT_TRUE(sqlite_is_initialised()) << "the failed open keeps its library reference until close";

    // The connection is not open, yet it holds a library reference. This is why close has work to
    // do here and why isOpen() alone does not tell whether a reference is still held.
    EXPECT_TRUE(connection.close());
    EXPECT_FALSE(sqlite_is_initialised()) << "close must drop the reference of the failed open";
}

TEST_F(SqliteTest, LibraryIsSetUpByTheFirstConnectionAndShutDownByTheLast) {
    ASSERT_FALSE(sqlite_is_initialised());
    const std::string file = path();
    {
        // Both connections open the same file, yet each takes a reference of its own. The count
        // goes 1, 2, then 1 when the first closes and 0 when the second does, and the library
        // shuts down only at 0.
        DbConnection first, second;
        ASSERT_TRUE(first.open(str(file.c_str())));
        ASSERT_TRUE(sqlite_is_initialised());
        ASSERT_TRUE(second.open(str(file.c_str())));
        EXPECT_TRUE(first.close());
        EXPECT_TRUE(sqlite_is_initialised()) << "the second connection still holds a reference";
        EXPECT_TRUE(second.close());
        EXPECT_FALSE(sqlite_is_initialised());
    }
    // After the shutdown a further opening has to initialise the library afresh. Running a
    // statement shows that it works again, beyond the flag being set.
    DbConnection third;
    ASSERT_TRUE(third.open(str(file.c_str())));
    EXPECT_TRUE(sqlite_is_initialised());
    EXPECT_TRUE(third.execute(str("CREATE TABLE t (id INTEGER PRIMARY KEY);")));
    EXPECT_TRUE(third.close());
    EXPECT_TRUE(third.close()) << "closing a closed connection succeeds";
    EXPECT_FALSE(sqlite_is_initialised());
}

TEST_F(SqliteTest, DestroyingAnOpenConnectionClosesIt) {
    {
        // No close() is called in this scope, so only the destructor can drop the reference.
        DbConnection connection;
        ASSERT_TRUE(connection.open(str(path().c_str())));
    }
    EXPECT_FALSE(sqlite_is_initialised());
}

TEST_F(SqliteTest, OpenFailureIsLoggedAndLeavesTheConnectionClosed) {
    DbConnection connection;
    // SQLite creates a missing file but not a missing folder, which makes this opening fail inside
    // SQLite, unlike the empty path above that fails without a log entry.
    const std::string file = path("missing-folder/catalogue.sqlite");
    bool opened = true;
    const auto log = capture_log([&] { opened = connection.open(str(file.c_str())); });
    EXPECT_FALSE(opened);
    EXPECT_FALSE(connection.isOpen());
    // The text holds the result code, then in brackets the offset of the error within the SQL,
    // then SQLite's message. 14 is SQLITE_CANTOPEN, and the offset is -1 because no SQL is
    // involved.
    EXPECT_THAT(db_errors(log),
                ElementsAre("failed to open sql connection: 14 (-1) - unable to open database file"));
    EXPECT_TRUE(connection.close());
    EXPECT_FALSE(sqlite_is_initialised());
}

TEST_F(SqliteTest, OpeningAnOpenConnectionIsReportedAndKeepsIt) {
    expectAssertions();
    DbConnection connection;
    openWithTable(connection);
    AssertCapture asserts;
    EXPECT_FALSE(connection.open(str(path("other.sqlite").c_str())));
    EXPECT_EQ(asserts.count(), 1U);
    EXPECT_THAT(asserts.last(), HasSubstr("ASSERT: m_sqldb == nullptr"));
    // The insert shows that the first handle survived the refused call. The absent file shows that
    // the refusal came before SQLite was asked, since an opening that goes through leaves a file
    // behind.
    EXPECT_TRUE(connection.execute(str("INSERT INTO items (name) VALUES ('still here');")));
    EXPECT_FALSE(std::filesystem::exists(path("other.sqlite")));
}

TEST_F(SqliteTest, ExecuteFailureLogsCodeOffsetTextAndTheSql) {
    DbConnection connection;
    openWithTable(connection);
    struct Case {
        const char* sql;
        const char* expected;
    };
    // The bracketed offset counts bytes into the SQL: the misspelt keyword starts at 0, and "nope"
    // follows the seven bytes of "SELECT ", so it is at 7. The third text compiles and fails while
    // running, so it has no offset. Its code 2067 is the extended SQLITE_CONSTRAINT_UNIQUE, while
    // the message is the general one for constraints.
    const Case cases[] = {
        {"SELEC 1;", "failed to execute sql statement: 1 (0) - SQL logic error\nSELEC 1;"},
        {"SELECT nope FROM items;",
         "failed to execute sql statement: 1 (7) - SQL logic error\nSELECT nope FROM items;"},
        {"INSERT INTO items (name) VALUES ('a'); INSERT INTO items (name) VALUES ('a');",
         "failed to execute sql statement: 2067 (-1) - constraint failed\n"
         "INSERT INTO items (name) VALUES ('a'); INSERT INTO items (name) VALUES ('a');"},
    };
    for (const Case& c : cases) {
        bool ok = true;
        const auto log = capture_log([&] { ok = connection.execute(str(c.sql)); });
        EXPECT_FALSE(ok) << c.sql;
        EXPECT_THAT(db_errors(log), ElementsAre(c.expected)) << c.sql;
    }
    // Without a surrounding transaction each statement commits by itself. The first two cases add
    // nothing; in the third the first insert stays and its duplicate is refused, which leaves one
    // row.
    EXPECT_EQ(raw_int(connection.sqlDb(), "SELECT count(*) FROM items;"), 1)
        << "statements before the failing one have run";
}

TEST_F(SqliteTest, CloseWithAPreparedStatementLogsItAndKeepsTheConnectionOpen) {
    DbConnection connection;
    openWithTable(connection);
    DbStatement first(connection, str("SELECT id FROM items"));
    DbStatement second(connection, str("SELECT name FROM items"));
    bool closed = true;
    const auto log = capture_log([&] { closed = connection.close(); });
    EXPECT_FALSE(closed);
    EXPECT_TRUE(connection.isOpen());
    const auto errors = db_errors(log);
    // One entry for each statement still prepared, then one for the close itself. The order of the
    // first two is left open: they must begin alike and differ from each other.
    ASSERT_EQ(errors.size(), 3U);
    EXPECT_THAT(errors[0], HasSubstr("leaked statement:\nSELECT "));
    EXPECT_THAT(errors[1], HasSubstr("leaked statement:\nSELECT "));
    EXPECT_NE(errors[0], errors[1]);
    // 5 is SQLITE_BUSY, which SQLite returns for a close while statements are not finalized.
    // "database is locked" is its fixed text for that code; no other connection holds a lock here.
    EXPECT_EQ(errors[2], "failed to close sql connection: 5 (-1) - database is locked");
    EXPECT_TRUE(sqlite_is_initialised());

    // The refused close left the handle and the library reference in place, so the same close can
    // be tried again once both statements are gone.
    EXPECT_TRUE(first.release());
    EXPECT_TRUE(second.release());
    EXPECT_TRUE(connection.close());
    EXPECT_FALSE(sqlite_is_initialised());
}

TEST_F(SqliteTest, ErrorTextShowsTheExpandedStatementOrElseTheSqlText) {
    DbConnection connection;
    openWithTable(connection);
    DbStatement statement(connection, str("SELECT id FROM items WHERE name = ?1 AND value = ?2"));
    ASSERT_TRUE(statement.isPrepared());
    sqlite3_stmt* stmt = statement.sqlStatement();
    // The apostrophe is there to be doubled: the expanded SQL has to read 'it''s' to be a valid
    // literal.
    ASSERT_EQ(sqlite3_bind_text(stmt, 1, "it's", -1, SQLITE_TRANSIENT), SQLITE_OK);
    ASSERT_EQ(sqlite3_bind_int(stmt, 2, 42), SQLITE_OK);

    struct Case {
        sqlite3* db;
        sqlite3_stmt* stmt;
        int code;
        const char* sql;
        const char* expected;
    };
    // With neither statement nor SQL the message ends without a second line; with SQL alone that
    // text follows; with a statement its expanded text wins over the SQL argument. The last case
    // passes SQLITE_ERROR although the preceding calls on the connection succeeded, so the code
    // shown is the one handed in and not the connection's latest.
    const Case cases[] = {
        {nullptr, nullptr, SQLITE_BUSY, "", "message 7: 5 (-1) - database is locked"},
        {nullptr, nullptr, SQLITE_CONSTRAINT_UNIQUE, "UPDATE x",
         "message 7: 2067 (-1) - constraint failed\nUPDATE x"},
        {connection.sqlDb(), stmt, SQLITE_ERROR, "ignored when a statement is given",
         "message 7: 1 (-1) - SQL logic error\nSELECT id FROM items WHERE name = 'it''s' AND value = 42"},
    };
    for (const Case& c : cases) {
        const auto log =
            capture_log([&] { db_log_error(c.db, c.stmt, c.code, str(c.sql), "message %d", 7); });
        EXPECT_THAT(db_errors(log), ElementsAre(c.expected));
    }
    sqlite3_clear_bindings(stmt);
}

TEST_F(SqliteTest, CheckingWrappersLogOnlyFailures) {
    struct Case {
        int code;
        bool failed;
    };
    // SQLITE_OK is the case in which all four calls must stay silent.
    const Case cases[] = {{SQLITE_OK, false}, {SQLITE_ERROR, true}, {SQLITE_BUSY, true}};
    for (const Case& c : cases) {
        bool failed = false, succeeded = false, failedWithSql = false, succeededWithSql = false;
        const auto log = capture_log([&] {
            // Each call formats its own letter into the message, so every logged line can be
            // traced to the wrapper that wrote it. Both wrappers log a failure; they differ only
            // in the sense of the returned value.
            failed = db_failed(nullptr, c.code, "check %s", "a");
            succeeded = db_succeeded(nullptr, c.code, "check %s", "b");
            failedWithSql = db_failed(nullptr, nullptr, c.code, str("SQL"), "check %s", "c");
            succeededWithSql = db_succeeded(nullptr, nullptr, c.code, str("SQL"), "check %s", "d");
        });
        EXPECT_EQ(failed, c.failed);
        EXPECT_EQ(succeeded, !c.failed);
        EXPECT_EQ(failedWithSql, c.failed);
        EXPECT_EQ(succeededWithSql, !c.failed);
        const auto errors = db_errors(log);
        if (!c.failed) {
            EXPECT_TRUE(errors.empty());
            continue;
        }
        // For SQLITE_BUSY this gives ": 5 (-1) - database is locked". The overloads that take SQL
        // append it on a line of its own.
        const std::string tail = ": " + std::to_string(c.code) + " (-1) - " + sqlite3_errstr(c.code);
        EXPECT_THAT(errors, ElementsAre("check a" + tail, "check b" + tail, "check c" + tail + "\nSQL",
                                        "check d" + tail + "\nSQL"));
    }
}

TEST_F(SqliteTest, ChangeStampMovesWithEveryCommittedWriteOfAnyConnectionAndOnlyThen) {
    DbConnection reader, writer;
    openWithTable(reader);
    openWithTable(writer);
    struct Case {
        const char* name;
        std::function<void()> act;
        bool moves;
    };
    // The cases run in order on one database, and later ones need the rows of earlier ones. The
    // row count goes to 1 with 'a', to 0 with the delete, stays 0 over the rollback, then goes to
    // 1 with 'c', 2 with 'd' and back to 1. Moving or removing a case changes the count checked
    // after the loop.
    const Case cases[] = {
        {"nothing", [] {}, false},
        {"a read on the connection", [&] { raw_int(reader.sqlDb(), "SELECT COUNT(*) FROM items"); }, false},
        {"a read on another connection", [&] { raw_int(writer.sqlDb(), "SELECT COUNT(*) FROM items"); },
         false},
        {"an insert on the connection", [&] { reader.execute(str("INSERT INTO items (name) VALUES ('a')")); },
         true},
        {"an update on another connection",
         [&] { writer.execute(str("UPDATE items SET value = 2 WHERE name = 'a'")); }, true},
        {"a delete in another connection's transaction",
         [&] {
             DbTransaction transaction = writer.beginTransaction();
             writer.execute(str("DELETE FROM items"));
             transaction.commit();
         },
         true},
        {"another connection's transaction rolled back",
         [&] {
             // There is no commit, so the transaction is rolled back when it goes out of scope at
             // the end of the lambda.
             DbTransaction transaction = writer.beginTransaction();
             writer.execute(str("INSERT INTO items (name) VALUES ('b')"));
         },
         false},
        {"an update that matches no row", [&] { writer.execute(str("UPDATE items SET value = 3 WHERE 0")); },
         false},
        {"a write by another process's tool",
         [&] {
             // A bare SQLite handle opened in this process: the write passes through no
             // DbConnection, so nothing in that class can have noted it.
             sqlite3* db = nullptr;
             // A failing ASSERT leaves only this lambda, not the test. The loop then goes on to
             // compare the stamps.
             ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
             sqlite3_exec(db, "INSERT INTO items (name) VALUES ('c')", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         true},
        {"a write by another process",
         [&] {
             // Python's sqlite3 module opens a transaction before an INSERT, so without the
             // explicit commit the row would be lost and the stamp would rightly stay put.
             const ChildResult child = run_child({python_program(), "-c",
                                                  "import sqlite3, sys\n"
                                                  "db = sqlite3.connect(sys.argv[1])\n"
                                                  "db.execute(\"INSERT INTO items (name) VALUES ('d')\")\n"
                                                  "db.commit()\n"
                                                  "db.close()\n",
                                                  path()});
             ASSERT_EQ(child.status, 0) << child.err;
         },
         true},
        {"a read by another process",
         [&] {
             const ChildResult child =
                 run_child({python_program(), "-c",
                            "import sqlite3, sys\n"
                            "db = sqlite3.connect(sys.argv[1])\n"
                            "print(db.execute('SELECT COUNT(*) FROM items').fetchone()[0])\n",
                            path()});
             ASSERT_EQ(child.status, 0) << child.err;
         },
         false},
        {"another process's delete after a checkpoint",
         [&] {
             // TRUNCATE copies the whole log into the database file and cuts the log to zero
             // bytes. The delete that follows therefore starts a new log, and the stamp has to
             // move all the same.
             raw_int(writer.sqlDb(), "PRAGMA wal_checkpoint(TRUNCATE)");
             const ChildResult child = run_child({python_program(), "-c",
                                                  "import sqlite3, sys\n"
                                                  "db = sqlite3.connect(sys.argv[1])\n"
                                                  "db.execute(\"DELETE FROM items WHERE name = 'd'\")\n"
                                                  "db.commit()\n",
                                                  path()});
             ASSERT_EQ(child.status, 0) << child.err;
         },
         true},
    };
    for (const Case& c : cases) {
        // SQLite's own data version changes only for commits of other connections, so the case in
        // which the reader itself inserts needs more than that number to pass.
        const DbStamp before = reader.changeStamp();
        ASSERT_TRUE(before.ok) << c.name;
        EXPECT_TRUE(before.same(reader.changeStamp())) << c.name << ": reading the stamp changes nothing";
        c.act();
        // Compares in both directions: a write that leaves the stamp alone fails, and so does a
        // stamp that moves without a committed change.
        EXPECT_EQ(!before.same(reader.changeStamp()), c.moves) << c.name;
        // The stamp read after the change stays put while nothing else is written.
        const DbStamp after = reader.changeStamp();
        EXPECT_TRUE(after.same(reader.changeStamp())) << c.name << ": the stamp after the change";
    }
    EXPECT_EQ(raw_int(reader.sqlDb(), "SELECT COUNT(*) FROM items"), 1) << "the rolled-back row is not there";

    // Kept across the close to be compared with a stamp of the next opening.
    const DbStamp open = reader.changeStamp();
    EXPECT_TRUE(reader.close()) << "the kept statement is finalized by the close";
    EXPECT_FALSE(reader.changeStamp().ok) << "a closed connection has no stamp";
    // A default stamp has not been read, so same() is false even for two equal ones. A caller who
    // compares stamps thus takes a failed read for a change and not for a quiet database.
    EXPECT_FALSE(DbStamp{}.same(DbStamp{})) << "stamps that were not read never match";
    // The same object opens the same file again. Stamps from before and after must still differ,
    // or a caller holding the old one would miss what happened while the connection was closed.
    openWithTable(reader);
    EXPECT_FALSE(open.same(reader.changeStamp())) << "a new opening starts its own stamps";
}

TEST_F(SqliteTest, TableChangesCountTheRowsThisConnectionChangedInEachTable) {
    DbConnection here, other;
    openWithTable(here);
    openWithTable(other);
    ASSERT_TRUE(here.execute(str("CREATE TABLE tags (id INTEGER PRIMARY KEY, label TEXT)")));
    struct Step {
        const char* name;
        DbConnection* connection;
        const char* sql;
        u64 items, tags; // counted on `here` so far
    };
    // Traced on `here`: three inserts give 3 and two updates 5. A row counts when it is changed,
    // so the rolled-back tag still raises tags to 2. The final delete removes four rows, the one
    // inserted by `other` among them, giving 5 + 4 = 9. SQLite can empty a table without visiting
    // its rows, and then does not call an update hook; the count must include them even so.
    const Step steps[] = {
        {"three rows in one statement", &here, "INSERT INTO items (name) VALUES ('a'), ('b'), ('c')", 3, 0},
        {"an update of two", &here, "UPDATE items SET value = 1 WHERE name != 'a'", 5, 0},
        {"an update of none", &here, "UPDATE items SET value = 1 WHERE 0", 5, 0},
        {"another connection's insert", &other, "INSERT INTO items (name) VALUES ('d')", 5, 0},
        {"another table", &here, "INSERT INTO tags (label) VALUES ('x')", 5, 1},
        {"a row later rolled back", &here, "BEGIN; INSERT INTO tags (label) VALUES ('y'); ROLLBACK;", 5, 2},
        {"the whole table emptied", &here, "DELETE FROM items", 9, 2},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(step.connection->execute(str(step.sql))) << step.name;
        EXPECT_EQ(here.tableChanges("items"), step.items) << step.name;
        EXPECT_EQ(here.tableChanges("tags"), step.tags) << step.name;
    }
    // Only its own insert counts here, not the rows `here` wrote to the same table.
    EXPECT_EQ(other.tableChanges("items"), 1u);
    EXPECT_EQ(here.tableChanges("none"), 0u) << "a table never written";
    EXPECT_TRUE(here.close());
    openWithTable(here);
    EXPECT_EQ(here.tableChanges("items"), 0u) << "a new opening counts from 0";
}

// The stamp is asked for on every tick: a file that cannot be read as a database (its first page
// overwritten) is logged once, not on every tick, until a stamp is read again; failing again after
// that is logged again.
TEST_F(SqliteTest, AStampThatCannotBeReadIsLoggedOnceUntilOneIsReadAgain) {
    std::string good;
    {
        DbConnection writer;
        openWithTable(writer, "good.sqlite");
        // Leaves WAL mode before closing, so the bytes read below are a complete database that
        // needs no log beside it.
        ASSERT_TRUE(writer.execute(str("PRAGMA journal_mode=DELETE;")));
        ASSERT_TRUE(writer.close());
        std::ifstream in(path("good.sqlite"), std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_FALSE(good.empty());
    }
    // Just as long as the good copy, so either content overwrites the other completely and the
    // file never changes its size.
    const std::string garbage(good.size(), 'x');
    // Rewrites the catalogue's bytes in place (the connection keeps its open file).
    auto fill = [&](const std::string& bytes) {
        // Opening with in and out together keeps the existing file; out alone would truncate it
        // first.
        std::fstream out(path(), std::ios::binary | std::ios::in | std::ios::out);
        out.write(bytes.data(), std::streamsize(bytes.size()));
        ASSERT_TRUE(out.good());
    };
    {
        // The file must hold the garbage before the reader opens it, or SQLite would start a new,
        // readable database there.
        std::ofstream create(path(), std::ios::binary);
        create << garbage;
    }
    DbConnection reader;
    // The opening succeeds although the content is no database, since SQLite reads the first page
    // only when something needs it. Whatever is logged meanwhile is dropped, so that it does not
    // count as a failed stamp.
    capture_log([&] { ASSERT_TRUE(reader.open(str(path().c_str()))); });
    // The unreadable file may come to light while the statement is prepared or while it is
    // stepped, so either text counts as one failure.
    auto failures = [](const std::vector<LogEntry>& entries) {
        size_t n = 0;
        for (const std::string& text : db_errors(entries))
            n += text.find("failed to read the data version") != std::string::npos ||
                         text.find("failed to prepare sql statement") != std::string::npos
                     ? 1
                     : 0;
        return n;
    };
    std::vector<LogEntry> entries = capture_log([&] {
        for (int tick = 0; tick < 50; ++tick)
            EXPECT_FALSE(reader.changeStamp().ok) << tick;
    });
    EXPECT_EQ(failures(entries), 1u) << db_errors(entries).size() << " errors";

    // The reader is not reopened: it has to recover through the handle it already has. The
    // successful reads also make the next failure count as a new one.
    fill(good);
    entries = capture_log([&] {
        for (int tick = 0; tick < 5; ++tick)
            EXPECT_TRUE(reader.changeStamp().ok) << tick;
    });
    EXPECT_TRUE(db_errors(entries).empty());
    EXPECT_EQ(raw_int(reader.sqlDb(), "SELECT COUNT(*) FROM items"), 0) << "the database is read again";

    fill(garbage);
    entries = capture_log([&] {
        for (int tick = 0; tick < 50; ++tick)
            reader.changeStamp();
    });
    EXPECT_EQ(failures(entries), 1u) << "failing again is logged again, once";
}

// Holds the checkpoint thread for one test; lets it go again at the end, also when the test fails.
struct CheckpointsHeld {
    CheckpointsHeld() { db_hold_checkpoints(true); }
    // A test may already have let the thread go; releasing it a second time changes nothing.
    ~CheckpointsHeld() { db_hold_checkpoints(false); }
};

// Writes 1200 rows of 4000 bytes (a page each) in one transaction: the log passes 1000 pages.
void write_many_pages(DbConnection& connection) {
    // The table may exist already, depending on the calling test. A failing ASSERT in this helper
    // returns from the helper only, so the caller carries on.
    ASSERT_TRUE(connection.execute(str("CREATE TABLE IF NOT EXISTS blobs (data BLOB);")));
    // The recursive query counts from 1 to 1200 and yields one row for each number. All pages
    // reach the log in a single commit, so that one commit takes it past the mark.
    ASSERT_TRUE(connection.execute(
        str("BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1200) "
            "INSERT INTO blobs SELECT randomblob(4000) FROM n; COMMIT;")));
}

// A missing file counts as 0 bytes, which lets callers ask for a log that may not exist.
u64 file_bytes(const std::string& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    return error ? 0 : u64(size);
}

// Polls until the condition holds, yielding between tries, and returns false after 60 seconds. The
// condition is tested before the clock, so one that already holds returns at once.
template <typename Condition> bool eventually(Condition condition) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST_F(SqliteTest, CommitThatFillsTheLogLeavesItsCheckpointToTheCheckpointThread) {
    const std::string file = path();
    DbConnection writer;
    ASSERT_TRUE(writer.open(str(file.c_str())));
    // Declared after the writer and so destroyed before it: should the test stop early, the thread
    // is let go before the writer closes.
    CheckpointsHeld held;
    ASSERT_TRUE(writer.execute(str("CREATE TABLE blobs (data BLOB);")));
    const u64 before = file_bytes(file);
    write_many_pages(writer);
    // The committing thread copied nothing back: the rows are in the log only.
    EXPECT_EQ(file_bytes(file), before) << "the commit ran a checkpoint itself";
    // Each page in the log takes 4096 bytes plus a 24-byte header, so 1200 rows need at least 1200
    // * 4120 = 4,944,000 bytes, well above the 4,096,000 asked for.
    EXPECT_GT(file_bytes(file + "-wal"), u64(1000 * 4096));
    EXPECT_FALSE(db_checkpoints_idle()) << "the commit asked for a checkpoint";

    db_hold_checkpoints(false);
    // The copying happens on another thread, so the file's size may be read only after the request
    // has been dealt with.
    ASSERT_TRUE(eventually([&] { return db_checkpoints_idle(); }));
    EXPECT_GT(file_bytes(file), before + u64(1200 * 4000)) << "the thread copied the log into the file";
    DbConnection reader;
    ASSERT_TRUE(reader.open(str(file.c_str())));
    EXPECT_EQ(raw_int(reader.sqlDb(), "SELECT COUNT(*) FROM blobs"), 1200);
    // The log starts again from its beginning at the next write: it is not copied twice.
    ASSERT_TRUE(writer.execute(str("INSERT INTO blobs VALUES (x'00');")));
    // The log now counts this commit's few pages alone. Had the write been appended to the 1200
    // old ones, the log would still be past its mark and another checkpoint would have been asked
    // for.
    EXPECT_TRUE(db_checkpoints_idle()) << "a short log asks for no checkpoint";
    EXPECT_TRUE(reader.close());
    EXPECT_TRUE(writer.close());
}

// The log starts again from its beginning only at a write that finds it all copied into the file. A
// writer whose commits keep coming before the checkpoint thread has copied the log (a busy disk
// makes its syncs slow; here the thread is held) would otherwise never find it so, and the log would
// grow by every page written for as long as the commits keep coming.
TEST_F(SqliteTest, CommitsThatOutrunTheCheckpointThreadStillStartTheLogAgain) {
    const std::string file = path();
    DbConnection writer;
    ASSERT_TRUE(writer.open(str(file.c_str())));
    ASSERT_TRUE(writer.execute(str("CREATE TABLE blobs (data BLOB);")));
    // Held for the whole test, so the checkpoint thread cannot be what makes room in the log.
    CheckpointsHeld held;
    // 40 commits of 500 pages each: 20,000 pages written, five times the longest log allowed.
    constexpr int k_commits = 40;
    // A page in the log is preceded by a frame header of 24 bytes.
    constexpr u64 k_page_frame_bytes = 4096 + 24;
    u64 largest = 0;
    for (int commit = 0; commit < k_commits; ++commit) {
        ASSERT_TRUE(writer.execute(
            str("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                "INSERT INTO blobs SELECT randomblob(4000) FROM n;")));
        largest = std::max(largest, file_bytes(file + "-wal"));
    }
    // The limit is 5000 * 4120 = 20,600,000 bytes, while a log that never started again would pass
    // 20,000 * 4120 = 82,400,000. The margin over the 4000 pages allowed leaves room for the
    // commit that crosses that mark.
    EXPECT_LT(largest, 5000 * k_page_frame_bytes)
        << "the log grew by every page written: " << largest / k_page_frame_bytes << " pages";
    DbConnection reader;
    ASSERT_TRUE(reader.open(str(file.c_str())));
    // All 20,000 rows must be there: starting the log again before its pages were copied would
    // lose some.
    EXPECT_EQ(raw_int(reader.sqlDb(), "SELECT COUNT(*) FROM blobs"), k_commits * 500);
    EXPECT_TRUE(reader.close());
    EXPECT_TRUE(writer.close());
}

TEST_F(SqliteTest, ClosingTheLastConnectionDropsAnAskedCheckpointAndRemovesTheLog) {
    const std::string file = path();
    {
        DbConnection writer;
        ASSERT_TRUE(writer.open(str(file.c_str())));
        CheckpointsHeld held;
        write_many_pages(writer);
        // Without an outstanding request the check after the close would prove nothing.
        ASSERT_FALSE(db_checkpoints_idle());
        // The thread is still held here, so the close must not wait for it to carry out the
        // request.
        EXPECT_TRUE(writer.close());
        EXPECT_TRUE(db_checkpoints_idle()) << "the closed file's checkpoint is no longer asked";
    }
    EXPECT_FALSE(std::filesystem::exists(file + "-wal"))
        << "the last close copies the log back and removes it";
    // The log is gone, so these rows can come only from the database file.
    DbConnection reader;
    ASSERT_TRUE(reader.open(str(file.c_str())));
    EXPECT_EQ(raw_int(reader.sqlDb(), "SELECT COUNT(*) FROM blobs"), 1200);
    EXPECT_TRUE(reader.close());
}

} // namespace
} // namespace qm::test
