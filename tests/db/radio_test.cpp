// Change notification: runs of changes delivered on dispatch, the registry fed by every connection's
// update hook, and changes crossing threads.

#include "db_fixture.h"

#include "qm/db/radio.h"
#include "qm/db/sqlite.h"

#include <gmock/gmock.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// The tests pass these SQLite codes to post() and notify(), while a recorded Call takes its code
// from the callback that ran, so comparing the two also checks that each code reached the matching
// callback.
constexpr int INSERT = SQLITE_INSERT;
constexpr int UPDATE = SQLITE_UPDATE;
constexpr int DELETE = SQLITE_DELETE;

// One callback as a value. Equality covers the ids with their order and repeats, so {5, 6} differs
// from {6, 5}, and {7, 7} from {7}.
struct Call {
    int operation;
    SchemaTable table;
    std::vector<s64> ids;
    bool operator==(const Call&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints a readable call when a match
// fails, for example "{op 18, table 3, ids 5 6}" for an insert of rows 5 and 6 into the table with
// id 3.
std::ostream& operator<<(std::ostream& out, const Call& call) {
    out << "{op " << call.operation << ", table " << int(call.table) << ", ids";
    for (s64 id : call.ids)
        out << " " << id;
    return out << "}";
}

// Records every call with the thread it came on; `onCall` runs after recording.
class RecordingListener : public DbListener {
public:
    void dbInserted(SchemaTable table, const std::vector<s64>& ids) override { record(INSERT, table, ids); }
    void dbUpdated(SchemaTable table, const std::vector<s64>& ids) override { record(UPDATE, table, ids); }
    void dbDeleted(SchemaTable table, const std::vector<s64>& ids) override { record(DELETE, table, ids); }

    // Entry i of `threads` belongs to entry i of `calls`, so a test that reads both by index
    // clears both together. Nothing here is locked: a test reads these on the dispatching thread,
    // or after that thread has handed them over.
    std::vector<Call> calls;
    std::vector<std::thread::id> threads;
    std::function<void()> onCall;

private:
    void record(int operation, SchemaTable table, const std::vector<s64>& ids) {
        calls.push_back(Call{operation, table, ids});
        threads.push_back(std::this_thread::get_id());
        // Running after the record is added lets a hook tell the first call by calls.size() == 1.
        // The check is needed because calling an empty std::function throws.
        if (onCall) onCall();
    }
};

// Tests start with no radio joined and end the same way, so the registry starts from scratch.
class RadioTest : public DbTest {};

// Seven posts form five runs. A run ends when the operation or the table changes, so camera
// inserts 5 and 6 share a call while insert 7 gets its own. Ids inside a run are not made unique:
// the two deletes of row 7 arrive as {7, 7}.
TEST_F(RadioTest, DispatchDeliversOneCallPerRunOfOperationAndTable) {
    DbRadio radio;
    RecordingListener cameras, photos;
    radio.addListener(&cameras, SCHEMATABLE_cameras);
    radio.addListener(&photos, SCHEMATABLE_photos);
    radio.post(INSERT, SCHEMATABLE_cameras, 5);
    radio.post(INSERT, SCHEMATABLE_cameras, 6);
    radio.post(UPDATE, SCHEMATABLE_cameras, 5);
    radio.post(INSERT, SCHEMATABLE_photos, 1);
    radio.post(INSERT, SCHEMATABLE_cameras, 7);
    radio.post(DELETE, SCHEMATABLE_cameras, 7);
    radio.post(DELETE, SCHEMATABLE_cameras, 7);
    EXPECT_THAT(cameras.calls, IsEmpty()) << "nothing is delivered before dispatch";

    radio.dispatch();
    EXPECT_THAT(cameras.calls,
                ElementsAre(Call{INSERT, SCHEMATABLE_cameras, {5, 6}}, Call{UPDATE, SCHEMATABLE_cameras, {5}},
                            Call{INSERT, SCHEMATABLE_cameras, {7}},
                            Call{DELETE, SCHEMATABLE_cameras, {7, 7}}));
    EXPECT_THAT(photos.calls, ElementsAre(Call{INSERT, SCHEMATABLE_photos, {1}}));

    radio.dispatch();
    EXPECT_EQ(cameras.calls.size(), 4U) << "a dispatched batch is gone";
}

// Runs follow the order of all posts, not the posts one listener can see: the node change between
// them keeps camera updates 1 and 3 apart, although the cameras listener is never told of it.
TEST_F(RadioTest, AlternatingTablesAreSeparateRuns) {
    DbRadio radio;
    RecordingListener cameras, nodes;
    radio.addListener(&cameras, SCHEMATABLE_cameras);
    radio.addListener(&nodes, SCHEMATABLE_nodes);
    radio.post(UPDATE, SCHEMATABLE_cameras, 1);
    radio.post(UPDATE, SCHEMATABLE_nodes, 2);
    radio.post(UPDATE, SCHEMATABLE_cameras, 3);
    radio.dispatch();
    EXPECT_THAT(cameras.calls,
                ElementsAre(Call{UPDATE, SCHEMATABLE_cameras, {1}}, Call{UPDATE, SCHEMATABLE_cameras, {3}}));
    EXPECT_THAT(nodes.calls, ElementsAre(Call{UPDATE, SCHEMATABLE_nodes, {2}}));
}

// `second` subscribes to nodes before `first`, so the node change pushes 2 and then 1, and the
// camera change pushes another 1. It also shows that one listener may subscribe to several tables
// of the same radio.
TEST_F(RadioTest, EveryListenerOfATableIsCalledInSubscriptionOrder) {
    DbRadio radio;
    std::vector<int> order;
    RecordingListener first, second;
    first.onCall = [&] { order.push_back(1); };
    second.onCall = [&] { order.push_back(2); };
    radio.addListener(&second, SCHEMATABLE_nodes);
    radio.addListener(&first, SCHEMATABLE_nodes);
    radio.addListener(&first, SCHEMATABLE_cameras);
    radio.post(DELETE, SCHEMATABLE_nodes, 4);
    radio.post(DELETE, SCHEMATABLE_cameras, 4);
    radio.dispatch();
    EXPECT_THAT(order, ElementsAre(2, 1, 1));
    EXPECT_THAT(first.calls,
                ElementsAre(Call{DELETE, SCHEMATABLE_nodes, {4}}, Call{DELETE, SCHEMATABLE_cameras, {4}}));
}

// The radio keeps a list of listeners per table id, and the lists reach only as far as the highest
// table subscribed so far. The test therefore depends on the order of the table ids: photos must
// come after camera_metadata, and barcodes before it.
TEST_F(RadioTest, ChangesOfTablesBeyondTheListsAreDroppedAtThePost) {
    DbRadio radio;
    RecordingListener barcodes;
    // Dispatching with no lists and no changes must be harmless.
    radio.dispatch();
    EXPECT_THAT(barcodes.calls, IsEmpty());

    radio.post(INSERT, SCHEMATABLE_barcodes, 1); // no lists yet
    radio.addListener(&barcodes, SCHEMATABLE_camera_metadata);
    radio.post(INSERT, SCHEMATABLE_photos, 2);   // beyond the lists
    radio.post(INSERT, SCHEMATABLE_barcodes, 3); // below: collected, but nobody listens
    // Subscribing to photos now does not bring back photo 2, which was dropped when it was posted.
    // Had it been kept, the dispatch below would deliver it and the listener would not stay empty.
    // Only photo 4, posted after this line, arrives.
    radio.addListener(&barcodes, SCHEMATABLE_photos);
    radio.dispatch();
    EXPECT_THAT(barcodes.calls, IsEmpty());

    radio.post(INSERT, SCHEMATABLE_photos, 4);
    radio.dispatch();
    EXPECT_THAT(barcodes.calls, ElementsAre(Call{INSERT, SCHEMATABLE_photos, {4}}));
}

TEST_F(RadioTest, ChangesPostedDuringDispatchWaitForTheNextOne) {
    DbRadio radio;
    RecordingListener listener;
    radio.addListener(&listener, SCHEMATABLE_nodes);
    listener.onCall = [&] {
        // Posts from the first call only; without the condition every dispatch would leave one
        // more change pending.
        if (listener.calls.size() == 1) radio.post(UPDATE, SCHEMATABLE_nodes, 99);
    };
    radio.post(INSERT, SCHEMATABLE_nodes, 1);
    radio.dispatch();
    EXPECT_THAT(listener.calls, ElementsAre(Call{INSERT, SCHEMATABLE_nodes, {1}}));
    radio.dispatch();
    EXPECT_THAT(listener.calls,
                ElementsAre(Call{INSERT, SCHEMATABLE_nodes, {1}}, Call{UPDATE, SCHEMATABLE_nodes, {99}}));
}

// The change is already pending when its first listener is destroyed, so delivery must go by the
// subscriptions at dispatch, not by those at the post. The other listener of the same table must
// still get its call.
TEST_F(RadioTest, ADestroyedListenerIsNoLongerCalled) {
    DbRadio radio;
    RecordingListener kept;
    auto gone = std::make_unique<RecordingListener>();
    radio.addListener(gone.get(), SCHEMATABLE_cameras);
    radio.addListener(&kept, SCHEMATABLE_cameras);
    radio.post(INSERT, SCHEMATABLE_cameras, 1);
    gone.reset();
    radio.dispatch();
    EXPECT_THAT(kept.calls, ElementsAre(Call{INSERT, SCHEMATABLE_cameras, {1}}));
}

// The callback changes the very list being walked: it destroys the listener that is next in line
// and appends a new one. The insert and the delete are two runs, so `added`, subscribed during the
// first, must receive the second.
TEST_F(RadioTest, CallbacksMayDestroyAndSubscribeListeners) {
    DbRadio radio;
    RecordingListener destroyer, added;
    auto victim = std::make_unique<RecordingListener>();
    radio.addListener(&destroyer, SCHEMATABLE_nodes);
    radio.addListener(victim.get(), SCHEMATABLE_nodes);
    destroyer.onCall = [&] {
        // Acts once: the second run calls the destroyer again, and subscribing `added` to the same
        // table twice would raise an assertion.
        if (destroyer.calls.size() == 1) {
            victim.reset();
            radio.addListener(&added, SCHEMATABLE_nodes);
        }
    };
    radio.post(INSERT, SCHEMATABLE_nodes, 1);
    radio.post(DELETE, SCHEMATABLE_nodes, 1);
    radio.dispatch();
    EXPECT_EQ(victim, nullptr);
    EXPECT_THAT(added.calls, ElementsAre(Call{DELETE, SCHEMATABLE_nodes, {1}}))
        << "a listener subscribed by a callback receives the runs that follow";
}

TEST_F(RadioTest, LeavingWithASubscribedListenerReportsAndDetachesIt) {
    expectAssertions();
    auto listener = std::make_unique<RecordingListener>();
    DbRadio radio;
    radio.join();
    radio.addListener(listener.get(), SCHEMATABLE_photos);
    EXPECT_EQ(listener->radio(), &radio);
    // Capturing starts after the join and the subscription, so the single assertion counted below
    // comes from leave().
    AssertCapture asserts;
    radio.leave();
    EXPECT_EQ(asserts.count(), 1U);
    EXPECT_THAT(asserts.last(), EndsWith("ASSERT: list.listeners.empty()\n"));
    // The link is cut on both sides: the listener forgets the radio too, so its later destruction
    // has no radio to unsubscribe from.
    EXPECT_EQ(listener->radio(), nullptr);
    EXPECT_FALSE(radio.isJoined());

    // Posting and dispatching directly still work on a radio that has left; joining only matters
    // for changes that come through the registry.
    radio.post(INSERT, SCHEMATABLE_photos, 1);
    radio.dispatch();
    EXPECT_THAT(listener->calls, IsEmpty()) << "the detached listener is not called";
    listener.reset();
    radio.post(INSERT, SCHEMATABLE_photos, 2);
    radio.dispatch(); // must not reach the destroyed listener
}

TEST_F(RadioTest, ChangesNotDeliveredWhenTheRadioLeavesNeverReachTheListenersOfItsNextJoin) {
    DbRadio radio;
    radio.join();
    radio.registerTable(SCHEMATABLE_nodes, str("nodes"));
    {
        // The listener lives just long enough to create the nodes list, so that change 1 is
        // collected instead of being dropped at the post. It must be gone before leave(), which
        // asserts that no listener is left.
        RecordingListener closing;
        radio.addListener(&closing, SCHEMATABLE_nodes);
    }
    DbRadioRegistry::instance().notify(INSERT, str("nodes"), 1);
    radio.leave();

    // The thread opens its next connection: only that connection's changes are delivered.
    radio.join();
    // The names have to be registered again, because the registry forgets them when the last
    // joined radio leaves.
    radio.registerTable(SCHEMATABLE_nodes, str("nodes"));
    RecordingListener next;
    radio.addListener(&next, SCHEMATABLE_nodes);
    DbRadioRegistry::instance().notify(INSERT, str("nodes"), 2);
    radio.dispatch();
    EXPECT_THAT(next.calls, ElementsAre(Call{INSERT, SCHEMATABLE_nodes, {2}}));
}

// Both refused subscriptions raise an assertion and change nothing: the one on another radio, and
// the repeat for the same table on its own radio. The last message is from the repeat. A
// subscription that slipped through would show up as a second call at the end.
TEST_F(RadioTest, AListenerBelongsToOneRadio) {
    expectAssertions();
    DbRadio first, second;
    RecordingListener listener;
    first.addListener(&listener, SCHEMATABLE_nodes);
    AssertCapture asserts;
    second.addListener(&listener, SCHEMATABLE_nodes);
    first.addListener(&listener, SCHEMATABLE_nodes);
    EXPECT_EQ(asserts.count(), 2U);
    EXPECT_THAT(asserts.last(),
                EndsWith("ASSERT: std::find(list.listeners.begin(), list.listeners.end(), listener) == "
                         "list.listeners.end()\n"));
    EXPECT_EQ(listener.radio(), &first);
    first.post(INSERT, SCHEMATABLE_nodes, 1);
    second.post(INSERT, SCHEMATABLE_nodes, 1);
    first.dispatch();
    second.dispatch();
    EXPECT_THAT(listener.calls, ElementsAre(Call{INSERT, SCHEMATABLE_nodes, {1}}))
        << "called once, by its own radio";
}

TEST_F(RadioTest, RegistryPostsRegisteredTablesToEveryJoinedRadio) {
    DbRadio first, second, outside;
    RecordingListener a, b, c;
    first.join();
    second.join();
    // Table names belong to the registry, not to the radio that registers them: `second` registers
    // nothing and still receives the node change. A change to a name nobody registered, such as
    // schema_version here, is ignored.
    first.registerTable(SCHEMATABLE_nodes, str("nodes"));
    first.addListener(&a, SCHEMATABLE_nodes);
    second.addListener(&b, SCHEMATABLE_nodes);
    outside.addListener(&c, SCHEMATABLE_nodes);

    DbRadioRegistry& registry = DbRadioRegistry::instance();
    registry.notify(INSERT, str("nodes"), 3);
    registry.notify(INSERT, str("schema_version"), 1);
    first.dispatch();
    second.dispatch();
    outside.dispatch();
    EXPECT_THAT(a.calls, ElementsAre(Call{INSERT, SCHEMATABLE_nodes, {3}}));
    EXPECT_THAT(b.calls, ElementsAre(Call{INSERT, SCHEMATABLE_nodes, {3}}));
    EXPECT_THAT(c.calls, IsEmpty()) << "a radio that never joined receives nothing";
}

TEST_F(RadioTest, TheLastRadioToLeaveEmptiesTheTableMap) {
    {
        // This radio never calls leave(); going out of scope must do it. The listener is declared
        // later and so destroyed first, which leaves the radio without subscribers by then.
        DbRadio radio;
        radio.join();
        radio.registerTable(SCHEMATABLE_cameras, str("cameras"));
        RecordingListener listener;
        radio.addListener(&listener, SCHEMATABLE_cameras);
        DbRadioRegistry::instance().notify(UPDATE, str("cameras"), 1);
        radio.dispatch();
        EXPECT_THAT(listener.calls, ElementsAre(Call{UPDATE, SCHEMATABLE_cameras, {1}}));
    }
    DbRadio radio;
    radio.join();
    RecordingListener listener;
    radio.addListener(&listener, SCHEMATABLE_cameras);
    DbRadioRegistry::instance().notify(UPDATE, str("cameras"), 2);
    radio.dispatch();
    EXPECT_THAT(listener.calls, IsEmpty()) << "the table names were forgotten";

    // Registering the name does not recover update 2, which was lost while the name was unknown;
    // only update 3 is delivered.
    radio.registerTable(SCHEMATABLE_cameras, str("cameras"));
    DbRadioRegistry::instance().notify(UPDATE, str("cameras"), 3);
    radio.dispatch();
    EXPECT_THAT(listener.calls, ElementsAre(Call{UPDATE, SCHEMATABLE_cameras, {3}}));
}

// The registry maps a name to one table id. Registering "nodes" again with the same id passes,
// while giving the name the id of photos trips the check.
TEST_F(RadioTest, RegisteringANameUnderAnotherIdIsReported) {
    expectAssertions();
    DbRadio radio;
    radio.join();
    radio.registerTable(SCHEMATABLE_nodes, str("nodes"));
    AssertCapture asserts;
    radio.registerTable(SCHEMATABLE_nodes, str("nodes"));
    EXPECT_EQ(asserts.count(), 0U) << "registering the same pair again is fine";
    radio.registerTable(SCHEMATABLE_photos, str("nodes"));
    EXPECT_EQ(asserts.count(), 1U);
    EXPECT_THAT(asserts.last(),
                EndsWith("ASSERT: m_tableIds.find(string_cstr(tableName)) == m_tableIds.end() || "
                         "m_tableIds.find(string_cstr(tableName))->second == tableId\n"));
    radio.leave();
}

// ---- with SQLite ---------------------------------------------------------------------------------

class RadioDatabaseTest : public DbTest {
protected:
    // Uses a connection of its own and closes it, so each test starts from an existing schema.
    // AUTOINCREMENT keeps SQLite from reusing the ids of deleted rows, which the expected ids
    // below rely on.
    void createTables() {
        DbConnection connection;
        const std::string file = path();
        ASSERT_TRUE(connection.open(str(file.c_str())));
        ASSERT_TRUE(connection.execute(
            str("CREATE TABLE nodes (id INTEGER PRIMARY KEY AUTOINCREMENT, address TEXT);"
                "CREATE TABLE cameras (id INTEGER PRIMARY KEY AUTOINCREMENT, node_id INTEGER, name TEXT);"
                "CREATE TABLE schema_version (id INTEGER PRIMARY KEY, version INTEGER);")));
        ASSERT_TRUE(connection.close());
    }
    // schema_version is not registered, so writes to it reach no listener. The tests call this
    // after join(), since the names last only while some radio is joined.
    static void registerTables(DbRadio& radio) {
        radio.registerTable(SCHEMATABLE_cameras, str("cameras"));
        radio.registerTable(SCHEMATABLE_nodes, str("nodes"));
    }
};

TEST_F(RadioDatabaseTest, EveryRowChangeOfAConnectionReachesTheListenersOfItsTable) {
    createTables();
    DbRadio radio;
    radio.join();
    registerTables(radio);
    RecordingListener nodes, cameras;
    radio.addListener(&nodes, SCHEMATABLE_nodes);
    radio.addListener(&cameras, SCHEMATABLE_cameras);

    DbConnection connection;
    const std::string file = path();
    ASSERT_TRUE(connection.open(str(file.c_str())));
    ASSERT_TRUE(connection.execute(str("INSERT INTO nodes (address) VALUES ('a'), ('b');"
                                       "INSERT INTO cameras (node_id) VALUES (1);"
                                       "UPDATE nodes SET address = 'c';"
                                       "INSERT INTO schema_version (version) VALUES (2);"
                                       "DELETE FROM nodes WHERE id = 1;")));
    {
        // Declaration order matters: the operation and the statement are destroyed before the
        // transaction, so the RETURNING insert is finished with by the time the rollback runs.
        DbTransaction transaction(connection);
        DbStatement statement(connection, str("INSERT INTO cameras (node_id) VALUES (2) RETURNING id"));
        DbOperation operation(statement);
        ASSERT_TRUE(transaction.execute(operation));
        // destroyed without commit: the insert is rolled back, but it was reported when it was made
    }
    radio.dispatch();
    EXPECT_THAT(nodes.calls,
                ElementsAre(Call{INSERT, SCHEMATABLE_nodes, {1, 2}}, Call{UPDATE, SCHEMATABLE_nodes, {1, 2}},
                            Call{DELETE, SCHEMATABLE_nodes, {1}}));
    EXPECT_THAT(cameras.calls,
                ElementsAre(Call{INSERT, SCHEMATABLE_cameras, {1}}, Call{INSERT, SCHEMATABLE_cameras, {2}}));
    // One camera row remains although two inserts were delivered: listeners hear of changes when
    // they are made, so a notified id may not exist in the table.
    EXPECT_EQ(raw_int(connection.sqlDb(), "SELECT count(*) FROM cameras;"), 1);
    EXPECT_TRUE(connection.close());
}

TEST_F(RadioDatabaseTest, EmptyingATableReportsEveryRowAndDropStillDrops) {
    createTables();
    DbRadio radio;
    radio.join();
    registerTables(radio);
    RecordingListener nodes;
    radio.addListener(&nodes, SCHEMATABLE_nodes);

    DbConnection connection;
    const std::string file = path();
    ASSERT_TRUE(connection.open(str(file.c_str())));
    ASSERT_TRUE(connection.execute(str("INSERT INTO nodes (address) VALUES ('a'), ('b'), ('c');")));
    radio.dispatch();
    // Drops the insert call, so that the comparison below sees nothing but the delete.
    nodes.calls.clear();
    // Without a WHERE clause SQLite would empty the table in one step that no hook sees.
    ASSERT_TRUE(connection.execute(str("DELETE FROM nodes;")));
    radio.dispatch();
    EXPECT_THAT(nodes.calls, ElementsAre(Call{DELETE, SCHEMATABLE_nodes, {1, 2, 3}}));
    EXPECT_EQ(raw_int(connection.sqlDb(), "SELECT count(*) FROM nodes;"), 0);

    // Statements that change the schema still do their work.
    ASSERT_TRUE(connection.execute(str("CREATE TABLE extra (id INTEGER PRIMARY KEY AUTOINCREMENT, x TEXT);"
                                       "INSERT INTO extra (x) VALUES ('x');"
                                       "CREATE VIEW extra_view AS SELECT x FROM extra;"
                                       "CREATE TEMP TABLE scratch (x TEXT);"
                                       "DROP VIEW extra_view; DROP TABLE extra; DROP TABLE scratch;"
                                       "ALTER TABLE cameras ADD COLUMN rating INTEGER;")));
    EXPECT_EQ(raw_int(connection.sqlDb(),
                      "SELECT count(*) FROM sqlite_schema WHERE name IN ('extra', 'extra_view');"),
              0);
    // SQLite lists temporary tables in a schema table of their own, so the dropped scratch table
    // has to be looked for here.
    EXPECT_EQ(raw_int(connection.sqlDb(), "SELECT count(*) FROM sqlite_temp_schema WHERE name = 'scratch';"),
              0);
    EXPECT_EQ(raw_int(connection.sqlDb(),
                      "SELECT count(*) FROM pragma_table_info('cameras') WHERE name = 'rating';"),
              1);
    // A DELETE right after a DROP of another table is still reported row by row.
    ASSERT_TRUE(connection.execute(str("INSERT INTO nodes (address) VALUES ('d');"
                                       "CREATE TABLE other (x); DROP TABLE other; DELETE FROM nodes;")));
    radio.dispatch();
    // Calling back() on an empty vector is undefined, so the test stops here if nothing was
    // delivered.
    ASSERT_FALSE(nodes.calls.empty());
    // The new row has id 4 because ids 1 to 3 are not reused. The parentheses around Call keep the
    // macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ(nodes.calls.back(), (Call{DELETE, SCHEMATABLE_nodes, {4}}));
    EXPECT_TRUE(connection.close());
}

// A thread with its own core context, as every thread of the program has.
template <typename F> std::thread start_thread(F body) {
    // The locals of `body`, such as its radio or connection, are destroyed when it returns, so
    // they never outlive the thread's context.
    return std::thread([body = std::move(body)]() mutable {
        context_init();
        body();
        context_term();
    });
}

// Four writers insert 40 rows each through their own connections, while one thread dispatches all
// along. Every insert must arrive exactly once, and on the dispatching thread.
TEST_F(RadioDatabaseTest, WritesOfManyThreadsReachTheListenerOnItsOwnThreadWhenItDispatches) {
    createTables();
    constexpr int WRITERS = 4;
    constexpr int ROWS = 40;
    const std::string file = path();

    std::mutex mutex;
    std::condition_variable ready;
    bool listening = false;
    std::atomic<int> writersDone{0};
    std::atomic<int> failures{0};

    // Written by the listener thread alone and read by the test after joining it, so these need no
    // lock; `failures` is atomic because all writers share it.
    std::map<s64, int> inserted, updated;
    std::thread::id listenerThread;
    bool wrongThread = false;

    std::thread listener = start_thread([&] {
        listenerThread = std::this_thread::get_id();
        DbRadio radio;
        radio.join();
        registerTables(radio);
        RecordingListener cameras;
        radio.addListener(&cameras, SCHEMATABLE_cameras);
        {
            std::lock_guard<std::mutex> lock(mutex);
            listening = true;
        }
        ready.notify_all();
        // Delivers what is pending, adds it to the tallies and clears both vectors, so the next
        // round counts nothing twice. Anything that is not an insert counts as an update, which
        // holds because the writers delete nothing.
        auto take = [&] {
            radio.dispatch();
            for (size_t i = 0; i < cameras.calls.size(); ++i) {
                if (cameras.threads[i] != listenerThread) wrongThread = true;
                std::map<s64, int>& seen = cameras.calls[i].operation == INSERT ? inserted : updated;
                for (s64 id : cameras.calls[i].ids)
                    seen[id]++;
            }
            cameras.calls.clear();
            cameras.threads.clear();
        };
        while (writersDone.load() < WRITERS) {
            take();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The last writer may post changes and finish between a dispatch and the loop's check, so
        // one more round is needed to collect them.
        take();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The writers start only after the subscription exists; changes made earlier would be
        // dropped and the totals would fall short. The flag covers a notification sent before this
        // wait begins.
        ready.wait(lock, [&] { return listening; });
    }

    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        // `w` is captured by value because the loop changes it while the threads run.
        writers.push_back(start_thread([&, w] {
            DbConnection connection;
            if (!connection.open(str(file.c_str()))) failures++;
            DbStatement insert(connection,
                               str("INSERT INTO cameras (node_id, name) VALUES (?1, ?2) RETURNING id"));
            DbStatement update(connection, str("UPDATE cameras SET name = ?2 WHERE id = ?1"));
            for (int row = 0; row < ROWS; ++row) {
                DbTransaction transaction(connection);
                DbOperation op(insert);
                op.bindInt(1, w);
                op.bindString(2, str("new"));
                if (!transaction.execute(op)) failures++;
                // Even rows, 20 of each writer's 40, are also updated in the transaction that
                // inserted them, using the id from RETURNING.
                if (row % 2 == 0) {
                    DbOperation change(update);
                    change.bindInt64(1, op.rowId());
                    change.bindString(2, str("changed"));
                    if (!transaction.execute(change)) failures++;
                }
                if (!transaction.commit()) failures++;
            }
            // Both statements would otherwise outlive the explicit close() below, since their
            // destructors run only at the end of the thread body.
            insert.release();
            update.release();
            connection.close();
            // Counted last, after the connection is closed, so when the listener sees all four,
            // every change has already been posted.
            writersDone++;
        }));
    }
    for (std::thread& writer : writers)
        writer.join();
    listener.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_FALSE(wrongThread) << "listeners are called on the radio's own thread";
    ASSERT_EQ(inserted.size(), size_t(WRITERS * ROWS));
    for (const auto& [id, times] : inserted)
        EXPECT_EQ(times, 1) << "row " << id;
    // With 160 distinct ids, a lowest of 1 and a highest of 160 leave no room for a gap.
    EXPECT_EQ(inserted.begin()->first, 1);
    EXPECT_EQ(inserted.rbegin()->first, WRITERS * ROWS);
    EXPECT_EQ(updated.size(), size_t(WRITERS * ROWS / 2));
    for (const auto& [id, times] : updated)
        EXPECT_EQ(inserted.count(id), 1U) << "updated row " << id;
}

TEST_F(RadioDatabaseTest, TwoThreadsRadiosEachSeeAThirdThreadsChangeWhenTheyDispatch) {
    createTables();
    const std::string file = path();

    // The mutex guards `step`; `before` and `after` are handed over by it. The reader thread fills
    // them before it sets step 3, and the test reads them while that thread waits for its next
    // step.
    struct Reader {
        std::mutex mutex;
        std::condition_variable wake;
        int step = 0; // 0 subscribing, 1 subscribed, 2 dispatch asked, 3 dispatched, 4 finish
        std::vector<Call> before, after;
    };
    Reader readers[2];
    auto advance = [](Reader& reader, int step) {
        {
            std::lock_guard<std::mutex> lock(reader.mutex);
            reader.step = step;
        }
        reader.wake.notify_all();
    };
    // Waits for exactly this value, so a step must be seen by the other side before the next one
    // is set. Since the condition is checked first, a notification sent before the wait is not
    // lost.
    auto awaitStep = [](Reader& reader, int step) {
        std::unique_lock<std::mutex> lock(reader.mutex);
        reader.wake.wait(lock, [&] { return reader.step == step; });
    };

    std::vector<std::thread> threads;
    for (Reader& reader : readers) {
        // Capturing `reader` by reference reaches the array element itself, not the loop variable,
        // so each thread keeps its own Reader after the loop moves on.
        threads.push_back(start_thread([&] {
            DbRadio radio;
            radio.join();
            registerTables(radio);
            RecordingListener listener;
            radio.addListener(&listener, SCHEMATABLE_nodes);
            advance(reader, 1);
            awaitStep(reader, 2);
            reader.before = listener.calls; // the change is pending, not delivered
            radio.dispatch();
            reader.after = listener.calls;
            advance(reader, 3);
            // Keeps the radio and its listener alive until the test has checked both readers.
            awaitStep(reader, 4);
        }));
    }
    // Both radios must be subscribed before the write, or the change would be dropped for the one
    // that is late.
    for (Reader& reader : readers)
        awaitStep(reader, 1);

    std::thread writer = start_thread([&] {
        DbConnection connection;
        connection.open(str(file.c_str()));
        connection.execute(str("INSERT INTO nodes (address) VALUES ('10.0.0.7');"));
        connection.close();
    });
    // Once the writer has ended, its change is pending in both radios, so an empty `before` means
    // that it waits for dispatch, not that it has yet to be made.
    writer.join();

    advance(readers[0], 2);
    awaitStep(readers[0], 3);
    EXPECT_THAT(readers[0].after, ElementsAre(Call{INSERT, SCHEMATABLE_nodes, {1}}));
    // Reader 1 is still waiting for step 2 and touches nothing, so its `after` can be read here
    // without a lock.
    EXPECT_THAT(readers[1].after, IsEmpty()) << "the second radio has not dispatched yet";
    advance(readers[1], 2);
    awaitStep(readers[1], 3);
    for (Reader& reader : readers) {
        EXPECT_THAT(reader.before, IsEmpty());
        EXPECT_THAT(reader.after, ElementsAre(Call{INSERT, SCHEMATABLE_nodes, {1}}));
        advance(reader, 4);
    }
    for (std::thread& thread : threads)
        thread.join();
}

} // namespace
} // namespace qm::test
