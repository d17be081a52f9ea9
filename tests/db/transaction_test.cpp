// Write transactions: BEGIN IMMEDIATE, commit, and roll-back on every other end.

#include "db_fixture.h"

#include "qm/db/sqlite.h"
#include "support/threadstate.h"

#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

// Runs write transactions against a real database file through two connections and checks the
// state, the connection's transaction count, the log and the stored rows after each way a
// transaction can end. The tests write through one connection and mostly count rows through the
// other, which sees only what has been committed. Setup must create the table before the shared
// insert is prepared, and teardown releases that insert before its connection closes. A
// transaction goes from Active to None on commit, or through Failed when a statement fails, and
// one that never began stays at None.
class TransactionTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        openWithTable(m_writer);
        const std::string file = path();
        ASSERT_TRUE(m_reader.open(str(file.c_str())));
        // SQLite resolves table and column names while preparing, so the items table has to exist
        // by now. RETURNING id makes the insert yield a row, from which the new id is read.
        m_insert.prepare(m_writer, str("INSERT INTO items (name) VALUES (?1) RETURNING id"));
        ASSERT_TRUE(m_insert.isPrepared());
    }
    void TearDown() override {
        // The statement belongs to m_writer. SQLite's plain close refuses a connection that still
        // has unfinalized statements, so the release comes first.
        m_insert.release();
        EXPECT_TRUE(m_writer.close());
        EXPECT_TRUE(m_reader.close());
        DbTest::TearDown();
    }

    // Inserts one row named `name` inside the transaction; the transaction's execute result.
    bool insert(DbTransaction& transaction, const char* name) {
        // Each call binds through a new operation on the shared statement, so one prepared insert
        // serves many rows.
        DbOperation operation(m_insert);
        operation.bindString(1, str(name));
        return transaction.execute(operation);
    }
    // Rows visible to the other connection.
    s64 committedRows() { return raw_int(m_reader.sqlDb(), "SELECT count(*) FROM items;"); }

    DbConnection m_writer;
    DbConnection m_reader;
    // Prepared on m_writer, so it writes through that connection whichever transaction it is
    // handed to. A test that writes through m_reader prepares its own statement.
    DbStatement m_insert;
};

TEST_F(TransactionTest, CommitMakesTheWritesVisibleToOtherConnections) {
    DbTransaction transaction = m_writer.beginTransaction();
    EXPECT_EQ(transaction.state(), DbTransaction::Active);
    EXPECT_EQ(m_writer.numTrs(), 1U);
    EXPECT_TRUE(insert(transaction, "a"));
    EXPECT_TRUE(insert(transaction, "b"));
    EXPECT_EQ(committedRows(), 0) << "nothing is visible before the commit";

    std::vector<LogEntry> log = capture_log([&] { EXPECT_TRUE(transaction.commit()); });
    EXPECT_TRUE(db_errors(log).empty());
    EXPECT_EQ(transaction.state(), DbTransaction::None);
    EXPECT_EQ(committedRows(), 2);
    EXPECT_FALSE(transaction.commit()) << "a finished transaction commits nothing";
}

TEST_F(TransactionTest, DestructionAfterCommitRunsNoRollback) {
    std::vector<LogEntry> log = capture_log([&] {
        // The transaction lives inside the lambda so that its destructor also runs under the log
        // capture. A stray ROLLBACK after the commit would make SQLite report an error, which
        // would show up here.
        DbTransaction transaction(m_writer);
        EXPECT_TRUE(insert(transaction, "kept"));
        EXPECT_TRUE(transaction.commit());
    });
    // GoogleTest evaluates the streamed message only when the expectation fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(db_errors(log).empty()) << db_errors(log).front();
    EXPECT_EQ(m_writer.numTrs(), 0U);
    EXPECT_EQ(committedRows(), 1);
}

TEST_F(TransactionTest, DestructionWhileActiveRollsBack) {
    {
        DbTransaction transaction(m_writer);
        EXPECT_TRUE(insert(transaction, "lost"));
        // A connection sees its own uncommitted rows, so the count is 1 here and falls to 0 once
        // the destructor has rolled back.
        EXPECT_EQ(raw_int(m_writer.sqlDb(), "SELECT count(*) FROM items;"), 1);
    }
    EXPECT_EQ(m_writer.numTrs(), 0U);
    EXPECT_EQ(raw_int(m_writer.sqlDb(), "SELECT count(*) FROM items;"), 0);
    EXPECT_EQ(committedRows(), 0);
    EXPECT_NE(sqlite3_get_autocommit(m_writer.sqlDb()), 0) << "no transaction is left open";
}

TEST_F(TransactionTest, AFailedStatementLeavesTheTransactionFailedAndCommitRollsBack) {
    DbTransaction transaction(m_writer);
    EXPECT_TRUE(insert(transaction, "first"));
    // Inserting the same name again is the statement that fails, which turns the transaction from
    // Active to Failed.
    std::vector<LogEntry> log = capture_log([&] { EXPECT_FALSE(insert(transaction, "first")); });
    const auto errors = db_errors(log);
    ASSERT_FALSE(errors.empty());
    // Only the last entry is compared, since the failing statement may log errors of its own
    // before it.
    EXPECT_EQ(errors.back(), "sql transaction failed, rolling back");
    EXPECT_EQ(transaction.state(), DbTransaction::Failed);

    log = capture_log([&] { EXPECT_FALSE(insert(transaction, "later")); });
    EXPECT_TRUE(log.empty()) << "a failed transaction runs nothing";
    EXPECT_EQ(raw_int(m_writer.sqlDb(), "SELECT count(*) FROM items WHERE name = 'later';"), 0);

    // Committing a failed transaction returns false yet still ends it: the state becomes None and
    // the rollback itself logs no error.
    log = capture_log([&] { EXPECT_FALSE(transaction.commit()); });
    EXPECT_TRUE(db_errors(log).empty());
    EXPECT_EQ(transaction.state(), DbTransaction::None);
    EXPECT_EQ(raw_int(m_writer.sqlDb(), "SELECT count(*) FROM items;"), 0)
        << "the first insert is rolled back";
    EXPECT_EQ(committedRows(), 0);
}

TEST_F(TransactionTest, BeginTakesTheWriteLockAtOnce) {
    DbTransaction holder(m_writer);
    ASSERT_EQ(holder.state(), DbTransaction::Active);

    // With a zero timeout SQLite answers busy immediately. Holder and contender share this thread,
    // so the holder could not commit while the contender waited.
    sqlite3_busy_timeout(m_reader.sqlDb(), 0);
    std::vector<LogEntry> log = capture_log([&] {
        DbTransaction other(m_reader);
        EXPECT_EQ(other.state(), DbTransaction::None);
        DbStatement statement(m_reader, str("INSERT INTO items (name) VALUES ('blocked')"));
        DbOperation operation(statement);
        EXPECT_FALSE(other.execute(operation)) << "a transaction that did not begin runs nothing";
        EXPECT_FALSE(other.commit());
    });
    // Result code 5 is SQLITE_BUSY. The single entry also shows that the refused execute and
    // commit log no error.
    EXPECT_THAT(db_errors(log), ElementsAre("failed to begin sql transaction: 5 (-1) - database is locked"));
    EXPECT_EQ(m_reader.numTrs(), 0U);
    EXPECT_TRUE(holder.commit());
}

// Writers of this process on another thread wait for the holder's transaction to end instead of
// meeting SQLite's busy answer: with no busy timeout at all, the begin still succeeds after it.
TEST_F(TransactionTest, AWriterOfAnotherThreadWaitsItsTurnInsteadOfFindingTheFileLocked) {
    // Signals that the holder has begun and written, so the other transaction cannot take the
    // write lock first.
    std::promise<void> begun;
    // The holder commits only once this thread waits for its turn.
    const pid_t waiter = test::current_thread_id();
    std::thread holder([&] {
        DbTransaction transaction(m_writer);
        EXPECT_EQ(transaction.state(), DbTransaction::Active);
        EXPECT_TRUE(insert(transaction, "first"));
        begun.set_value();
        EXPECT_TRUE(test::wait_until_blocked(waiter)) << "the second writer did not wait";
        EXPECT_TRUE(transaction.commit());
    });
    begun.get_future().wait();
    sqlite3_busy_timeout(m_reader.sqlDb(), 0);
    std::vector<LogEntry> log = capture_log([&] {
        DbTransaction other(m_reader);
        EXPECT_EQ(other.state(), DbTransaction::Active) << "began once the holder committed";
        // The holder's row is visible because this transaction began after the commit.
        EXPECT_EQ(raw_int(m_reader.sqlDb(), "SELECT count(*) FROM items;"), 1);
        EXPECT_TRUE(other.commit());
    });
    // The thread uses the fixture and locals by reference, and destroying a joinable std::thread
    // terminates the process.
    holder.join();
    EXPECT_TRUE(db_errors(log).empty());
}

TEST_F(TransactionTest, ASecondTransactionOnOneConnectionIsReportedAndRunsNothing) {
    expectAssertions();
    DbTransaction first(m_writer);
    EXPECT_TRUE(insert(first, "first"));
    {
        AssertCapture asserts;
        std::vector<LogEntry> log;
        log = capture_log([&] {
            DbTransaction second(m_writer);
            EXPECT_EQ(second.state(), DbTransaction::None);
            EXPECT_FALSE(insert(second, "second"));
        });
        EXPECT_GE(asserts.count(), 1U);
        // Code 1 is SQLITE_ERROR, SQLite's answer to a BEGIN inside an open transaction.
        EXPECT_THAT(db_errors(log), ElementsAre("failed to begin sql transaction: 1 (-1) - SQL logic error"));
    }
    // The refused transaction has been destroyed by now, and its destructor must not have rolled
    // back the first one on the same connection.
    EXPECT_EQ(first.state(), DbTransaction::Active);
    EXPECT_EQ(m_writer.numTrs(), 1U);
    EXPECT_TRUE(first.commit());
    EXPECT_EQ(committedRows(), 1);
}

// A transaction that has ended is no longer the connection's live one, though its object is still in
// scope: the connection begins the next transaction without a report (a caller commits, then goes
// on to code that writes), and the ended object's destruction later reports nothing either.
TEST_F(TransactionTest, AnEndedTransactionStillInScopeLeavesTheConnectionFreeForTheNext) {
    struct Case {
        const char* what;
        bool inBatch;
        std::function<void(DbTransaction&)> end;
    };
    const std::vector<Case> cases = {
        {"committed", false, [&](DbTransaction& t) { EXPECT_TRUE(t.commit()); }},
        {"rolled back after a failed statement", false,
         [&](DbTransaction& t) {
             EXPECT_TRUE(insert(t, "twice"));
             // The captured log is dropped, as the failure is intended and only the resulting
             // rollback matters.
             capture_log([&] { EXPECT_FALSE(insert(t, "twice")); });
             EXPECT_FALSE(t.commit());
         }},
        {"committed inside a batch", true, [&](DbTransaction& t) { EXPECT_TRUE(t.commit()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows of earlier cases stay in the table, so each case writes its own name, such as
        // "after committed", and later counts exactly that one.
        const std::string name = std::string("after ") + c.what;
        AssertCapture asserts;
        {
            // Declared before the transaction, so the batch outlives it when the block ends.
            std::optional<DbBatch> batch;
            if (c.inBatch) batch.emplace(m_writer);
            DbTransaction first(m_writer);
            ASSERT_EQ(first.state(), DbTransaction::Active);
            EXPECT_EQ(first.isNested(), c.inBatch);
            c.end(first);
            EXPECT_EQ(first.state(), DbTransaction::None);
            EXPECT_EQ(m_writer.numTrs(), 0U) << "an ended transaction is not live";
            {
                DbTransaction next(m_writer);
                EXPECT_EQ(next.state(), DbTransaction::Active);
                EXPECT_TRUE(insert(next, name.c_str()));
                EXPECT_TRUE(next.commit());
            }
            // Checked once before the ended transaction is destroyed and again after the block,
            // which tells a report from the next begin apart from one made by the destructor.
            EXPECT_EQ(asserts.count(), 0U) << asserts.last();
        }
        EXPECT_EQ(asserts.count(), 0U) << asserts.last();
        EXPECT_EQ(m_writer.numTrs(), 0U);
        EXPECT_EQ(raw_int(m_writer.sqlDb(), ("SELECT count(*) FROM items WHERE name = '" + name + "';").c_str()), 1);
        EXPECT_NE(sqlite3_get_autocommit(m_writer.sqlDb()), 0) << "no transaction is left open";
    }
    EXPECT_EQ(raw_int(m_writer.sqlDb(), "SELECT count(*) FROM items WHERE name = 'twice';"), 0);
}

TEST_F(TransactionTest, AMovedTransactionEndsOnce) {
    {
        DbTransaction original(m_writer);
        DbTransaction moved(std::move(original));
        EXPECT_EQ(original.state(), DbTransaction::None);
        EXPECT_FALSE(insert(original, "nowhere"));
        EXPECT_TRUE(insert(moved, "moved"));
        // Moving hands over the live transaction without counting it twice. At the block's end the
        // moved-to object rolls back, and the emptied original has nothing to end.
        EXPECT_EQ(m_writer.numTrs(), 1U);
    }
    EXPECT_EQ(m_writer.numTrs(), 0U);
    EXPECT_EQ(raw_int(m_writer.sqlDb(), "SELECT count(*) FROM items;"), 0)
        << "the moved transaction rolled back";
}

TEST_F(TransactionTest, ReturningIdIsReadAfterRunningInTheTransaction) {
    DbTransaction transaction(m_writer);
    // In the empty table the ids start at 1, so the first pass binds "row1" and expects id 1, and
    // the third binds "row3" and expects 3.
    for (s64 expected = 1; expected <= 3; ++expected) {
        DbOperation operation(m_insert);
        ASSERT_TRUE(operation.bindString(1, str(("row" + std::to_string(expected)).c_str())));
        ASSERT_TRUE(transaction.execute(operation));
        EXPECT_EQ(operation.rowId(), expected);
    }
    EXPECT_TRUE(transaction.commit());
    EXPECT_EQ(committedRows(), 3);
}

} // namespace
} // namespace qm::test
