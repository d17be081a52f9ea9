// Several connections writing to one catalogue at once: every transaction gets its turn.
#include "db_fixture.h"

#include "qm/db/sqlite.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

class ContentionTest : public DbTest {};

// Four threads, each with its own connection, insert 100 rows apiece. SQLite lets one writer in at
// a time, so the transactions have to queue. With 3 ms of sleep after each insert, 400 turns hold
// the lock for at least 1.2 s in total; a writer may wait that long but must not fail.
TEST_F(ContentionTest, FourWritersHoldingTheLockInTurnAllCommit) {
    {
        DbConnection setup;
        openWithTable(setup);
        setup.close();
    }
    constexpr int kThreads = 4;
    constexpr int kTransactions = 100;
    const std::string file = path();
    std::atomic<int> failed_begins{0};
    std::atomic<int> committed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is copied because the loop changes it while the thread runs; the other variables are
        // shared by reference and outlive the threads thanks to the join below.
        threads.emplace_back([&, t] {
            context_init();
            {
                DbConnection connection;
                if (connection.open(str(file.c_str()))) {
                    for (int i = 0; i < kTransactions; ++i) {
                        DbTransaction transaction(connection);
                        if (!transaction.isActive()) {
                            // A failed begin is not retried, so it also costs a row: one failure
                            // leaves at most 399 commits.
                            failed_begins++;
                            continue;
                        }
                        // Thread and pass number keep the name unique, as the table demands: t2-17
                        // carries the value 17.
                        std::string sql = "INSERT INTO items (name, value) VALUES ('t" + std::to_string(t) + "-" +
                                          std::to_string(i) + "', " + std::to_string(i) + ");";
                        bool written = connection.execute(str(sql.c_str()));
                        // Hold the lock as long as a photo upsert with its file checks does.
                        std::this_thread::sleep_for(std::chrono::milliseconds(3));
                        if (written && transaction.commit()) committed++;
                    }
                    connection.close();
                }
            }
            context_term();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed_begins.load(), 0) << "a writer ran out of time waiting for the lock";
    EXPECT_EQ(committed.load(), kThreads * kTransactions);

    sqlite3* raw = nullptr;
    // A separate raw connection counts the rows that reached the file, independently of what
    // commit answered.
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(raw_int(raw, "SELECT COUNT(*) FROM items;"), kThreads * kTransactions);
    sqlite3_close(raw);
}

} // namespace
} // namespace qm::test
