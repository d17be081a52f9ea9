// Another program on the same catalogue file: it never sees rows that are not committed, and a
// write of ours waits for its write lock up to the busy timeout (5 s), then fails with a logged
// error. The tests' own sqlite3 tool waits for such a write too.

#include "db_fixture.h"

#include "qm/db/sqlite.h"
#include "support/childprocess.h"
#include "support/threadstate.h"

#include <gmock/gmock.h>

#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

namespace qm::test {
namespace {

using ::testing::ElementsAre;

// Python's sqlite3 module as the other program: takes the write lock with "BEGIN IMMEDIATE", adds a
// row, tells it holds the lock by creating the "ready" file, and commits after `hold` seconds or as
// soon as the "release" file exists, whichever comes first.
constexpr const char* HOLDER_SCRIPT = R"py(
import os, sqlite3, sys, time
db, ready, release, hold = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
con = sqlite3.connect(db, isolation_level=None, timeout=10)
con.execute("BEGIN IMMEDIATE")
con.execute("INSERT INTO items (name) VALUES ('other program')")
open(ready, "w").close()
deadline = time.monotonic() + hold
while time.monotonic() < deadline and not os.path.exists(release):
    time.sleep(0.01)
con.execute("COMMIT")
con.close()
)py";

class OtherProcessTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        openWithTable(m_connection);
    }
    void TearDown() override {
        if (m_holder.joinable()) m_holder.join();
        EXPECT_TRUE(m_connection.close());
        DbTest::TearDown();
    }

    // The sqlite3 tool's answer to one query on the catalogue, without the line feed.
    std::string sqliteTool(const char* sql) {
        const ChildResult result = run_child({"sqlite3", path(), sql});
        EXPECT_EQ(result.status, 0) << result.err;
        std::string out = result.out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Starts the other program holding the write lock for `seconds`; returns once it holds it.
    ::testing::AssertionResult holdWriteLock(double seconds) {
        m_holder = std::thread([this, seconds] {
            m_holderResult = run_child({python_program(), "-c", HOLDER_SCRIPT, path(), path("ready"),
                                        path("release"), std::to_string(seconds)});
            m_holderDone = true;
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::access(path("ready").c_str(), F_OK) != 0) {
            if (m_holderDone || std::chrono::steady_clock::now() > give_up) {
                m_holder.join();
                return ::testing::AssertionFailure()
                       << "the other program never held the lock: " << m_holderResult.err;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return ::testing::AssertionSuccess();
    }
    // Tells the other program to commit and waits for it to end.
    void releaseWriteLock() {
        ASSERT_TRUE(m_folder.write("release", ""));
        if (m_holder.joinable()) m_holder.join();
        EXPECT_EQ(m_holderResult.status, 0) << m_holderResult.err;
    }

    bool insert(DbTransaction& transaction, const char* name) {
        DbStatement statement(m_connection, str("INSERT INTO items (name) VALUES (?1)"));
        DbOperation operation(statement);
        return operation.bindString(1, str(name)) && transaction.execute(operation);
    }

    DbConnection m_connection;
    std::thread m_holder;
    std::atomic<bool> m_holderDone{false};
    ChildResult m_holderResult;
};

TEST_F(OtherProcessTest, AnotherProgramNeverSeesRowsThatAreNotCommitted) {
    {
        DbTransaction transaction(m_connection);
        ASSERT_TRUE(insert(transaction, "pending"));
        EXPECT_EQ(sqliteTool("SELECT count(*) FROM items;"), "0") << "a row was seen before its commit";
        ASSERT_TRUE(transaction.commit());
    }
    EXPECT_EQ(sqliteTool("SELECT group_concat(name) FROM items;"), "pending");
    {
        DbTransaction transaction(m_connection);
        ASSERT_TRUE(insert(transaction, "rolled back"));
        EXPECT_EQ(sqliteTool("SELECT count(*) FROM items;"), "1");
        // Ends without a commit: rolled back.
    }
    EXPECT_EQ(sqliteTool("SELECT group_concat(name) FROM items;"), "pending");
}

TEST_F(OtherProcessTest, AWriteWaitsForAnotherProgramHoldingTheLockForASecondAndSucceeds) {
    ASSERT_TRUE(holdWriteLock(1.0));
    std::vector<LogEntry> log = capture_log([&] {
        DbTransaction transaction(m_connection);
        EXPECT_EQ(transaction.state(), DbTransaction::Active) << "the begin did not wait for the lock";
        EXPECT_TRUE(insert(transaction, "ours"));
        EXPECT_TRUE(transaction.commit());
    });
    EXPECT_THAT(db_errors(log), ElementsAre());
    releaseWriteLock();
    EXPECT_EQ(sqliteTool("SELECT group_concat(name, ',') FROM (SELECT name FROM items ORDER BY id);"),
              "other program,ours");
}

TEST_F(OtherProcessTest, AWriteFailsWithALoggedErrorWhenTheLockIsHeldPastTheBusyTimeout) {
    ASSERT_TRUE(holdWriteLock(60.0));
    std::vector<LogEntry> log = capture_log([&] {
        DbTransaction transaction(m_connection);
        EXPECT_EQ(transaction.state(), DbTransaction::None);
        EXPECT_FALSE(insert(transaction, "ours")) << "a transaction that did not begin runs nothing";
        EXPECT_FALSE(transaction.commit());
    });
    EXPECT_THAT(db_errors(log), ElementsAre("failed to begin sql transaction: 5 (-1) - database is locked"));
    releaseWriteLock();
    EXPECT_EQ(m_connection.numTrs(), 0U);
    EXPECT_EQ(sqliteTool("SELECT group_concat(name) FROM items;"), "other program");
}

TEST_F(OtherProcessTest, TheTestsSqliteToolWaitsForAProgramsWriteInsteadOfFailing) {
    ASSERT_TRUE(holdWriteLock(60.0));
    std::promise<pid_t> started;
    auto tool = std::async(std::launch::async, [&] {
        return run_sqlite3(path(), "INSERT INTO items (name) VALUES ('tool');", "",
                           [&](pid_t pid) { started.set_value(pid); });
    });
    // The lock is given up only once the tool sleeps waiting for it, so a tool that gives up at once
    // is seen.
    EXPECT_TRUE(wait_until_napping(started.get_future().get())) << "the tool never waited for the lock";
    releaseWriteLock();
    const ChildResult result = tool.get();
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(sqliteTool("SELECT group_concat(name, ',') FROM (SELECT name FROM items ORDER BY id);"),
              "other program,tool");
}

} // namespace
} // namespace qm::test
