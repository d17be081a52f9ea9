// The schema context: the stored path and the count of thread connections, the per-thread
// connection and radio, closing at the end of a thread, and change notification across threads.

#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/db/radio.h"
#include "qm/db/sqlite.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/sqltexts.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

// Collects the ids of rows inserted into the nodes table and ignores other tables, updates and
// deletes. Ids are appended, so a row announced twice would show up as two entries.
class CountingListener : public DbListener {
public:
    void dbInserted(SchemaTable table, const std::vector<s64>& ids) override {
        if (table == SCHEMATABLE_nodes) inserted.insert(inserted.end(), ids.begin(), ids.end());
    }
    void dbUpdated(SchemaTable, const std::vector<s64>&) override {}
    void dbDeleted(SchemaTable, const std::vector<s64>&) override {}

    std::vector<s64> inserted;
};

// Runs `body` on a new thread inside the core runtime and waits for it.
void on_core_thread(const std::function<void()>& body) {
    // Capturing by reference works because the thread is joined before this function returns, so
    // `body` outlives its use. Results the body writes to the caller's variables can be read after
    // the join without a lock.
    std::thread thread([&] {
        context_init();
        body();
        context_term();
    });
    thread.join();
}

// Whether a thread that opens now, with no path of its own, gets a connection: true exactly while
// some thread connection is counted open (the stored path is kept until the count returns to 0).
bool stored_path_is_kept() {
    // The probe runs on a new thread because the calling thread may have a connection of its own,
    // which would answer true whatever the stored path is.
    bool opened = false;
    on_core_thread([&] {
        SchemaContext schema(true);
        opened = schema.isOpen();
        // The probe closes what it opened, so the count ends where it began: with one connection
        // open it goes from 1 to 2 and back to 1. At 0 the open fails and nothing is counted.
        schema.close();
    });
    return opened;
}

class SchemaContextTest : public CoreTest {
protected:
    void TearDown() override {
        // Tests such as those using openAsService leave this thread's connection open. Passing
        // false gets a handle without opening one, and closing a thread that is already closed
        // does nothing, so this suits every test here.
        SchemaContext(false).close();
        CoreTest::TearDown();
    }

    String path(const char* name = "catalogue.sqlite") const { return String(m_folder.file(name).c_str()); }

    // Opens the calling thread's connection as the database service does and creates the schema.
    void openAsService() {
        // The handle is local but the connection belongs to the thread, so it stays open after
        // this function returns and later handles on the same thread find it.
        SchemaContext schema(false);
        ASSERT_TRUE(schema.open(path()));
        ASSERT_TRUE(schema.connection().execute(sqltext_schema()));
    }

    // Inserts one node on the calling thread and returns its id.
    s64 insertNode(const char* address) {
        SchemaContext schema;
        String sql;
        string_format(sql, "INSERT INTO nodes (address) VALUES ('%s');", address);
        DbTransaction transaction = schema.beginTransaction();
        EXPECT_TRUE(schema.connection().execute(sql));
        EXPECT_TRUE(transaction.commit());
        // MAX(id) is the new row's id because the tests insert from one thread at a time and ids
        // grow. An aggregate without GROUP BY yields exactly one row, so a single step is enough.
        DbStatement statement(schema.connection(), string_make("SELECT MAX(id) FROM nodes"));
        DbOperation operation(statement);
        operation.step();
        return operation.getInt64(0).value;
    }

    TempDir m_folder;
};

TEST_F(SchemaContextTest, HandleBeforeTheServiceOpensStaysClosedWithoutLogLines) {
    // The capture has to exist before the handle, whose constructor makes the attempt to open that
    // must stay silent.
    LogCapture capture(LOGCATEGORY_DB);
    SchemaContext schema;
    EXPECT_FALSE(schema.isOpen());
    EXPECT_FALSE(schema.connection().isOpen());
    EXPECT_TRUE(capture.lines().empty()) << capture.text();
}

TEST_F(SchemaContextTest, FailedOpenIsNotCountedSoTheLastCloseForgetsThePath) {
    {
        // If this failed attempt were counted, the service's open would raise the count to 2 and
        // its close would leave 1, so the path would still be kept at the end.
        SchemaContext early; // fails: no path stored yet
        EXPECT_FALSE(early.isOpen());
    }
    SchemaContext service(false);
    ASSERT_TRUE(service.open(path()));
    EXPECT_TRUE(stored_path_is_kept());
    service.close();
    EXPECT_FALSE(stored_path_is_kept()) << "a failed open left the count of connections raised";
}

TEST_F(SchemaContextTest, FailedOpenWithAnotherPathKeepsTheStoredOne) {
    SchemaContext service(false);
    ASSERT_TRUE(service.open(path()));
    // Both flags start at the opposite of what is expected, so a worker that never ran its body
    // would fail the test.
    bool badOpened = true, laterOpened = false;
    on_core_thread([&] {
        SchemaContext worker(false);
        // SQLite creates a missing database file but not a missing folder, which makes this open
        // fail reliably.
        badOpened = worker.open(path("missing-folder/catalogue.sqlite"));
        // Same thread, no path given: this handle can open only through the stored path, which
        // must still be the service's.
        SchemaContext again(true);
        laterOpened = again.isOpen();
        again.close();
    });
    EXPECT_FALSE(badOpened);
    EXPECT_TRUE(laterOpened) << "the failed path replaced the working one";
}

TEST_F(SchemaContextTest, HandlesOnOneThreadShareTheConnection) {
    SchemaContext first(false);
    ASSERT_TRUE(first.open(path()));
    SchemaContext second;
    // The addresses are compared, not the contents: handles on one thread must refer to the very
    // same connection and radio objects.
    EXPECT_EQ(&first.connection(), &second.connection());
    EXPECT_EQ(&first.radio(), &second.radio());
    EXPECT_TRUE(second.isOpen());
    // Closing through one handle closes the thread's connection for all its handles, so `first` is
    // closed without being touched.
    second.close();
    EXPECT_FALSE(first.isOpen());
    EXPECT_FALSE(first.connection().isOpen());
}

TEST_F(SchemaContextTest, CloseOnAClosedThreadDoesNothing) {
    AssertCapture asserts;
    SchemaContext schema(false);
    // Covers a close before the first open, and below a second close after the real one. Neither
    // may lower the count or raise an assertion.
    schema.close();
    ASSERT_TRUE(schema.open(path()));
    schema.close();
    schema.close();
    EXPECT_EQ(asserts.count(), 0u) << asserts.last();
    EXPECT_FALSE(stored_path_is_kept());
}

TEST_F(SchemaContextTest, OpeningAnOpenThreadIsReportedAndCountedOnce) {
    // Tells the fixture that this test raises an assertion on purpose.
    expectAssertions();
    SchemaContext schema(false);
    ASSERT_TRUE(schema.open(path()));
    AssertCapture asserts;
    // The second open still returns true, since the thread is open, but adds nothing to the count.
    // That is why the single close below is enough to bring it from 1 to 0.
    EXPECT_TRUE(schema.open(path()));
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.last().find("m_tls.isOpen == false"), std::string::npos) << asserts.last();
    schema.close();
    EXPECT_FALSE(stored_path_is_kept());
}

TEST_F(SchemaContextTest, EndOfACoreThreadClosesItsConnection) {
    SchemaContext service(false);
    ASSERT_TRUE(service.open(path()));
    bool openBefore = false, openAfter = true;
    std::thread thread([&] {
        context_init();
        // The temporary handle opens this thread's connection and goes away at once, leaving the
        // connection open for context_term to close.
        openBefore = SchemaContext().isOpen();
        context_term();
        // The thread's state outlives its core runtime; its connection must not.
        openAfter = SchemaContext(false).connection().isOpen();
    });
    thread.join();
    EXPECT_TRUE(openBefore);
    EXPECT_FALSE(openAfter) << "the thread's last context_term left its connection open";
    service.close();
    // The worker's close must also be counted: 2 while both were open, 1 after context_term, 0
    // after the service closes.
    EXPECT_FALSE(stored_path_is_kept());
}

TEST_F(SchemaContextTest, ThreadOutsideTheCoreRuntimeClosesWhenItExits) {
    allowLiveBlocks(); // the log's record of a thread outside the runtime lives until the runtime ends
    SchemaContext service(false);
    ASSERT_TRUE(service.open(path()));
    bool opened = false;
    // This thread calls neither context_init nor context_term, so its exit is the only point left
    // at which its connection can be closed and uncounted.
    std::thread plain([&] { opened = SchemaContext().isOpen(); });
    plain.join();
    EXPECT_TRUE(opened);
    service.close();
    EXPECT_FALSE(stored_path_is_kept()) << "the exited thread's connection stayed counted";
}

TEST_F(SchemaContextTest, TransactionOfTheContextCommitsOnTheThreadConnection) {
    openAsService();
    const s64 id = insertNode("10.0.0.7");
    EXPECT_GE(id, 1);
    SchemaContext schema;
    DbStatement statement(schema.connection(), string_make("SELECT address FROM nodes WHERE id = ?"));
    DbOperation operation(statement);
    // Parameters are numbered from 1, result columns from 0, hence bindInt64(1, ...) here and
    // getString(0) below.
    ASSERT_TRUE(operation.bindInt64(1, id));
    ASSERT_EQ(operation.step().value, DbOperation::RowReady);
    EXPECT_STREQ(string_cstr(operation.getString(0).value), "10.0.0.7");
}

TEST_F(SchemaContextTest, ReleasedStatementsAreFreedAndPreparedAgainAtTheirNextUse) {
    openAsService();
    const s64 id = insertNode("10.0.0.8");
    SchemaContext schema;
    // The baseline is taken after the insert and with the handle in place, so that the difference
    // measured next comes from the lookup alone.
    const u64 before = memory_stat(MEMSTAT_LiveBlocks);
    // The first lookup prepares its statement and keeps it. The returned record is a temporary
    // that ends with this line, so its strings are not in the next count.
    EXPECT_STREQ(string_cstr(schema.getNode(NodeId(id)).address), "10.0.0.8");
    const u64 prepared = memory_stat(MEMSTAT_LiveBlocks);
    EXPECT_GT(prepared, before) << "the lookup's statement is kept";
    schema.releaseStatements();
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), before);
    EXPECT_TRUE(schema.isOpen());
    EXPECT_STREQ(string_cstr(schema.getNode(NodeId(id)).address), "10.0.0.8");
    // The lookup after a release costs exactly as many blocks as the first one did, so nothing
    // from the earlier preparation was left behind.
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), prepared);
    // Releasing twice, or with nothing prepared, is harmless.
    schema.releaseStatements();
    schema.releaseStatements();
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), before);
}

TEST_F(SchemaContextTest, StatementsPreparedAheadAreTheOnesEveryLookupUses) {
    openAsService();
    const s64 id = insertNode("10.0.0.9");
    SchemaContext schema;
    const u64 before = memory_stat(MEMSTAT_LiveBlocks);
    schema.prepareStatements();
    const u64 prepared = memory_stat(MEMSTAT_LiveBlocks);
    EXPECT_GT(prepared, before);
    // Typed lookups, writers and the plain id lists prepare nothing more.
    EXPECT_STREQ(string_cstr(schema.getNode(NodeId(id)).address), "10.0.0.9");
    EXPECT_EQ(schema.findNodeIdByAddress(string_make("10.0.0.9")), NodeId(id));
    EXPECT_EQ(schema.findNetworkNodeIds().size(), 0u);
    EXPECT_EQ(schema.findRecordIds<SCHEMATABLE_nodes>().size(), 1u);
    EXPECT_EQ(schema.findRecordIds<SCHEMATABLE_photos>().size(), 0u);
    // Equality is the point here: one lookup with a statement of its own, outside the set prepared
    // ahead, would raise the number of live blocks.
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), prepared);
    // Preparing again while everything is prepared must add nothing.
    schema.prepareStatements();
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), prepared);
    schema.releaseStatements();
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), before);
}

TEST_F(SchemaContextTest, EarlyFailedOpenOnAWorkerLeavesListenersOfOtherThreadsHearing) {
    // A worker asks for the database before the service has opened it, and keeps running.
    std::promise<void> workerTried, workerMayEnd;
    std::thread worker([&] {
        context_init();
        {
            SchemaContext early;
            EXPECT_FALSE(early.isOpen());
        }
        workerTried.set_value();
        workerMayEnd.get_future().wait();
        context_term();
    });
    workerTried.get_future().wait();

    openAsService();

    // A listener on another thread follows the nodes table through its own radio.
    std::promise<void> listening, inserted;
    std::vector<s64> heard;
    std::thread listener([&] {
        context_init();
        {
            SchemaContext schema;
            EXPECT_TRUE(schema.isOpen());
            CountingListener counting;
            // The listener is registered before `listening` is signalled, so the main thread
            // cannot insert the row too early for it to be heard.
            schema.radio().addListener(&counting, SCHEMATABLE_nodes);
            listening.set_value();
            inserted.get_future().wait();
            // Changes reach the listener on its own thread, when it calls dispatch. It waits for
            // `inserted` first, so the row is already committed by then.
            schema.radio().dispatch();
            // The ids are copied out because `counting` ends with this block, while the checks run
            // on the main thread after the join.
            heard = counting.inserted;
        }
        context_term();
    });
    listening.get_future().wait();
    const s64 id = insertNode("192.168.1.20");
    inserted.set_value();
    listener.join();
    workerMayEnd.set_value();
    worker.join();

    ASSERT_EQ(heard.size(), 1u) << "the listener heard nothing: the table names were never registered";
    EXPECT_EQ(heard[0], id);
}

TEST_F(SchemaContextTest, TableNamesAreRegisteredAgainAfterEveryConnectionClosed) {
    openAsService();
    // openAsService left the only connection open, so this close takes the count to 0. The open
    // below needs its path passed again for the same reason.
    SchemaContext(false).close(); // the last radio leaves: the registry forgets the names
    SchemaContext schema(false);
    ASSERT_TRUE(schema.open(path()));
    std::vector<s64> heard;
    {
        CountingListener counting;
        schema.radio().addListener(&counting, SCHEMATABLE_nodes);
        const s64 id = insertNode("10.1.1.1");
        // Insert, radio and listener share one thread here, so no signalling is needed, but the
        // change still has to be dispatched.
        schema.radio().dispatch();
        heard = counting.inserted;
        // Stops the test before heard[0] is read from an empty list.
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0], id);
    }
}

} // namespace
} // namespace qm::test
