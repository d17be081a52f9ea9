// A burst of photo updates from this node's camera thread, served as the logic tick serves its
// channels (one poll inside one catalogue batch): the rows are written in one SQLite transaction,
// while the change notifications and the relayed events still come one per row, in order. A write
// that fails inside a batch undoes only itself, and a request to the camera thread finds the rows
// the batch wrote before it.

#include "grid_consumer_fixture.h"
#include "qm/db/radio.h"
#include "qm/grid/gridactions.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace qm::test {
namespace {

class GridBatch : public NodeMsgTest {};

std::string photo_key(int i) {
    return "burst" + std::to_string(1000 + i);
}

TEST_F(GridBatch, OneTicksHundredPhotoUpdatesAreOneTransactionAndStillAnnouncedOneByOneInOrder) {
    constexpr int k_photos = 100;
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    Consumer api("api relay", {msgnode_id(grid.relayevent)});
    gridnode_t* relay = grid_add_manual_node(grid, string_make("api"), string_make("API"));
    grid_node_connect(grid, relay, string_make("api"), api.id(), nullptr, nullptr, nullptr);
    grid_set_relay_node(grid, relay);
    SchemaContext schema;
    InsertedRows inserts({SCHEMATABLE_photos});
    CommitCount commits;

    // The camera thread announces a hundred photos while this thread is busy elsewhere.
    std::atomic<bool> sent{false};
    camera.post([&](msgnode_t& node) {
        for (int i = 0; i < k_photos; ++i) {
            MessageBox box(CAMMSG_PhotoUpdated, MSGTYPE_Event, [&](msgbuilder_t& b) {
                add_text(b, CAMFIELD_PhotoSelection, "Single");
                add_text(b, CAMFIELD_PhotoKey, photo_key(i).c_str());
                add_text(b, CAMFIELD_PhotoLocation, "Camera");
            });
            EXPECT_TRUE(msgnode_send_event(node, box.msg()));
        }
        sent = true;
    });
    while (!sent.load())
        std::this_thread::yield();

    // One tick's serving of the queue.
    {
        DbBatch batch(schema.connection());
        msg_poll(0, TimeUnit::Zero);
    }
    commits.stop();
    EXPECT_EQ(commits.commits(), 1) << "one transaction for the tick's updates";
    EXPECT_EQ(sqlite3("SELECT count(*) FROM photos WHERE uuid LIKE 'burst%'"), std::to_string(k_photos));

    schema.radio().dispatch();
    const std::vector<s64>& rows = inserts.of(SCHEMATABLE_photos);
    ASSERT_EQ(rows.size(), size_t(k_photos)) << "one notification per row";
    for (int i = 0; i < k_photos; ++i)
        EXPECT_EQ(sqlite3("SELECT uuid FROM photos WHERE id = " + std::to_string(rows[i])), photo_key(i))
            << "notification " << i;

    ASSERT_TRUE(pollUntil([&] { return api.count(CAMMSG_PhotoUpdated, MSGTYPE_Event) >= size_t(k_photos); }));
    const std::vector<Consumer::Message> events = api.received(CAMMSG_PhotoUpdated, MSGTYPE_Event);
    ASSERT_EQ(events.size(), size_t(k_photos)) << "one relayed event per row";
    for (int i = 0; i < k_photos; ++i)
        EXPECT_EQ(events[i].text(CAMFIELD_PhotoKey), photo_key(i)) << "event " << i;
}

// The camera thread reads the catalogue on its own connection when it takes a request (a Shoot of
// a group reads the cameras' groups): a group set inside a batch, then a Shoot of that group sent
// to the camera thread while the batch goes on, must find the new group there.
TEST_F(GridBatch, ARequestToTheCameraThreadFindsWhatTheBatchWroteBeforeIt) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    camera.setHold(true);
    sqlite3Script(
        "INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
        "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (1, 1, 'Canon|EOS R5|1', '1');"
        "INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (1, 'A', 'Left');");
    SchemaContext schema;
    // Shared with the camera thread's job, which may outlive a failed wait.
    const auto seen = std::make_shared<std::promise<std::string>>();
    std::future<std::string> group = seen->get_future();
    {
        DbBatch batch(schema.connection());
        {
            DbTransaction transaction = schema.beginTransaction();
            ASSERT_EQ(sqlite3_exec(schema.connection().sqlDb(),
                                   "UPDATE camera_metadata SET group_name = 'Right' WHERE camera_id = 1;",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            ASSERT_TRUE(transaction.commit());
        }
        MessageBox shoot(CAMMSG_Shoot, MSGTYPE_Request, [](msgbuilder_t& b) {
            add_text(b, CAMFIELD_CameraSelection, "Group");
            add_text(b, CAMFIELD_CameraGroup, "Right");
        });
        ASSERT_TRUE(gridtask_send_request(grid, grid.local_node, shoot.msg()));
        // The camera thread's read, while this thread's batch is still open.
        camera.post([seen](msgnode_t&) {
            SchemaContext own(false);
            std::string value = "(catalogue not open)";
            if (own.open(empty_string())) {
                sqlite3_exec(
                    own.connection().sqlDb(), "SELECT group_name FROM camera_metadata WHERE camera_id = 1;",
                    [](void* out, int, char** values, char**) {
                        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
                        return 0;
                    },
                    &value, nullptr);
                own.close();
            }
            seen->set_value(value);
        });
        ASSERT_EQ(group.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_EQ(group.get(), "Right");
    }
    EXPECT_EQ(sqlite3("SELECT group_name FROM camera_metadata WHERE camera_id = 1"), "Right");
}

// A write that fails inside a batch undoes only itself: the rows written before and after it are
// committed with the batch, and only they are announced.
TEST_F(GridBatch, AFailedWriteInsideTheBatchUndoesOnlyItself) {
    openGrid();
    SchemaContext schema;
    InsertedRows inserts({SCHEMATABLE_photos});
    const auto insert = [&](const char* uuid) {
        DbTransaction transaction = schema.beginTransaction();
        EXPECT_TRUE(transaction.isNested());
        const std::string sql =
            std::string("INSERT INTO photos (uuid, location) VALUES ('") + uuid + "', 'Camera');";
        const bool ok =
            sqlite3_exec(schema.connection().sqlDb(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        return ok && transaction.commit();
    };
    {
        DbBatch batch(schema.connection());
        EXPECT_TRUE(insert("kept1"));
        {
            DbTransaction dropped = schema.beginTransaction();
            ASSERT_TRUE(dropped.isActive());
            ASSERT_EQ(sqlite3_exec(schema.connection().sqlDb(),
                                   "INSERT INTO photos (uuid, location) VALUES ('dropped', 'Camera');",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            // Ends without a commit: rolled back.
        }
        EXPECT_TRUE(insert("kept2"));
        EXPECT_EQ(sqlite3("SELECT count(*) FROM photos"), "0") << "nothing is visible before the batch ends";
    }
    EXPECT_EQ(sqlite3("SELECT group_concat(uuid, ',') FROM (SELECT uuid FROM photos ORDER BY id)"),
              "kept1,kept2");
    schema.radio().dispatch();
    EXPECT_EQ(inserts.of(SCHEMATABLE_photos).size(), 3u)
        << "a write rolled back inside the batch is told all the same, as outside";
}

} // namespace
} // namespace qm::test
