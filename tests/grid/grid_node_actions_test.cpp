// The grid's camera metadata and node actions against a real catalogue: renames, camera group of
// All, network mode, node removal (also of the node whose message is being served) and cleaning.

#include "qm/grid/gridnodeactions.h"

#include "grid_fixture.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/json.h"
#include "qm/core/log.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridtask.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

// The wire stand-ins and handlers of this file are its own (the grid test files build together).
namespace node_actions_tests {

namespace {

// One message that left through capture_send, stored as plain values so that it can still be read
// once the message itself is gone. The node field is the context pointer given at connect time;
// peer() passes the gridnode_t there, so a test can tell which node was addressed. It is compared,
// not dereferenced, because that node may have been removed since.
struct Sent {
    const void* node = nullptr;
    u16 id = 0;
    MsgType type = MSGTYPE_Request;
    bool nack = false;
    std::string json;
};
// Outlives the single test, so SetUp empties it. Tests also clear it right before an action, which
// makes the counts that follow belong to that action alone.
std::vector<Sent> g_sent;

// Takes the place of a peer's transport. Returning true reports the send as done, yet nothing
// answers, so a request to a peer stays pending.
bool capture_send(msgsocket_t&, const msg_t* msg, void* userctx) {
    JsonWriter writer;
    // The writer stays locked until the JSON has been copied into the Sent entry's own string.
    jsonwriter_lock(writer);
    Sent sent{userctx, msg_id(msg), msg_type(msg), msg_is_nack(msg), text(msg_to_json(writer, msg, false))};
    jsonwriter_unlock(writer);
    g_sent.push_back(sent);
    return true;
}

} // namespace

class GridNodeActions : public GridTest {
protected:
    void SetUp() override {
        GridTest::SetUp();
        g_sent.clear();
    }
    // The test body's PeerThread objects are already destroyed when this runs. Nodes that still
    // have connections are disconnected before the base class tears the grid down. The null check
    // covers a test that never opened a grid.
    void TearDown() override {
        if (m_grid) {
            for (gridnode_t* node : m_grid->nodes) {
                if (node->num_connections > 0) grid_node_disconnect(*m_grid, node);
            }
        }
        GridTest::TearDown();
    }
    grid_t& open(PeerThread& camera) {
        grid_t& grid = openGrid();
        // Connected by message node id with no send callback, so what the camera thread is sent
        // shows up in camera.seen() and not in g_sent.
        grid_node_connect(grid, grid.local_node, string_make("thread"), camera.id(), nullptr, nullptr,
                          nullptr);
        // This address is the NodeKey that messages about the local node carry, as the rename test
        // checks.
        grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
        m_peer = peer(grid, "10.0.0.2");
        grid.num_network_nodes = 1;
        // Just a path at this point: the cleaning test creates the folder by writing files into
        // it.
        string_copy_cstr(grid.options.download_path, m_home.dir().file("shoot").c_str());
        // Camera ids are fixed so that tests can write CameraId(1) and expect cam-a, while node
        // ids come from the grid and are spliced in as text.
        sqlite3Script("INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
                      "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id) VALUES "
                      "(1, 1, 'cam-a', '1', " +
                      local() + "), (2, 1, 'cam-b', '2', " + local() + "), (3, 1, 'cam-c', '3', " +
                      std::to_string(m_peer->nodeId.value) +
                      ");"
                      "INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'A'), (2, 'B'), (3, 'C');");
        // Drops whatever connecting and setting the address sent, so a test starts counting from
        // zero.
        g_sent.clear();
        return grid;
    }
    // Makes a network node whose outgoing messages end in capture_send. The node itself is passed
    // as the last argument and comes back as the callback's context. No handshake takes place, so
    // the Ready status is written straight into the row.
    gridnode_t* peer(grid_t& grid, const char* address) {
        gridnode_t* node = grid_network_node(grid, string_make(address), true);
        EXPECT_NE(node, nullptr);
        const std::string endpoint = std::string("tcp://") + address + ":54443";
        grid_node_connect(grid, node, string_make(endpoint.c_str()), 0, capture_send, nullptr, node);
        sqlite3("UPDATE nodes SET status = 'Ready' WHERE address = '" + std::string(address) + "'");
        return node;
    }
    // The local node's row id as text, ready for splicing into SQL or comparing with a query
    // result. Needs an open grid.
    std::string local() const { return std::to_string(m_grid->local_node->nodeId.value); }
    // Matches id and type together, so a RemoveNode request passed on and the reply to a
    // RemoveNode are counted apart.
    size_t sent(u16 id, MsgType type = MSGTYPE_Request) const {
        size_t n = 0;
        for (const Sent& s : g_sent)
            n += s.id == id && s.type == type ? 1 : 0;
        return n;
    }
    // Looks at the id alone, whatever the type, and returns null if nothing matches, hence the
    // ASSERT_NE before a result is dereferenced. The pointer goes into g_sent, so it is good only
    // until the next captured send or clear.
    const Sent* first(u16 id) const {
        for (const Sent& s : g_sent)
            if (s.id == id) return &s;
        return nullptr;
    }
    // Counts requests that have reached the camera thread so far. Delivery runs on another thread,
    // so a positive check has to poll and a check for zero has to allow some time first.
    static size_t seen(PeerThread& camera, u16 id) {
        size_t n = 0;
        for (const Seen& s : camera.seen())
            n += s.type == MSGTYPE_Request && s.msg_id == id ? 1 : 0;
        return n;
    }
    // The id matters for Single; for All it is left at -1.
    static NodeSelection nodes(NodeSelectionMode mode, s64 id = -1) {
        NodeSelection selection;
        selection.mode = mode;
        selection.nodeId = NodeId(id);
        return selection;
    }
    // Belongs to the grid. Tests that remove this node set it back to null, because the pointer is
    // stale from then on.
    gridnode_t* m_peer = nullptr;
};

TEST_F(GridNodeActions, CameraRenameAndMetadata) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    // Opened after the scene is built, so log lines from the setup are not in the count.
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
    grid_rename_camera(grid, CameraId(1), string_make("Front left"));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "renaming camera \"cam-a\" to: Front left"), 1u) << log.text();
    EXPECT_EQ(sqlite3("SELECT name FROM camera_metadata WHERE camera_id = 1"), "Front left");
    ASSERT_NE(first(CAMMSG_RenameCamera), nullptr);
    // The request names the camera by its uuid, cam-a, and not by row id 1.
    EXPECT_NE(first(CAMMSG_RenameCamera)->json.find("\"CameraKey\":\"cam-a\""), std::string::npos);
    EXPECT_NE(first(CAMMSG_RenameCamera)->json.find("\"CameraName\":\"Front left\""), std::string::npos);
    ASSERT_NE(first(CAMMSG_CameraUpdated), nullptr);
    EXPECT_NE(first(CAMMSG_CameraUpdated)->json.find("Front left"), std::string::npos)
        << first(CAMMSG_CameraUpdated)->json;

    // The group of All: every row of this catalogue, and the selection sent as All, not ids.
    g_sent.clear();
    CameraSelection all;
    all.mode = CAMERASELECTION_All;
    grid_set_camera_group(grid, all, string_make("left"));
    // The query result joins rows with a newline, and ORDER BY fixes their order, so three cameras
    // give three lines.
    EXPECT_EQ(sqlite3("SELECT group_name FROM camera_metadata ORDER BY camera_id"), "left\nleft\nleft");
    ASSERT_EQ(sent(CAMMSG_SetCameraGroup), 1u);
    const std::string& group = first(CAMMSG_SetCameraGroup)->json;
    EXPECT_NE(group.find("\"CameraSelection\":\"All\""), std::string::npos) << group;
    // The uuids of the scene all start with "cam-", so this one search shows that no camera is
    // listed in the message.
    EXPECT_EQ(group.find("cam-"), std::string::npos) << group;
    // One event for each camera row, cam-c on the peer included, though the request itself went
    // out once.
    EXPECT_EQ(sent(CAMMSG_CameraUpdated, MSGTYPE_Event), 3u);

    CameraSelection one;
    one.mode = CAMERASELECTION_Single;
    one.cameraId = CameraId(2);
    grid_set_camera_orientation(grid, one, ORIENTATION_Rotate90);
    grid_set_camera_trigger_index(grid, one, 7);
    // Columns of one row are joined with "|". The orientation text is taken from
    // Orientation_to_string, so the test follows the name that the enum gives.
    EXPECT_EQ(sqlite3("SELECT orientation, trigger_index FROM camera_metadata WHERE camera_id = 2"),
              std::string(string_cstr(Orientation_to_string(ORIENTATION_Rotate90))) + "|7");
    // Gives a wrongly sent message time to arrive; without the wait the two zero counts could pass
    // too early.
    pollFor(50);
    EXPECT_EQ(seen(camera, CAMMSG_RenameCamera), 0u) << "never to the camera thread";
    EXPECT_EQ(seen(camera, CAMMSG_SetCameraGroup), 0u);
}

TEST_F(GridNodeActions, RenamingTheLocalNodeAndItsNetworkModeReachTheOptions) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    // The local node's name is kept in two places, its row and options.application_name, and one
    // rename has to change both. The changed options then go to the camera thread, which is waited
    // for because it receives them on its own thread.
    grid_rename_node(grid, grid.local_node->nodeId, string_make("Studio B"));
    EXPECT_EQ(sqlite3("SELECT name FROM nodes WHERE id = " + local()), "Studio B");
    EXPECT_STREQ(string_cstr(grid.options.application_name), "Studio B");
    EXPECT_TRUE(pollUntil([&] { return seen(camera, CAMMSG_SetOptions) >= 1; })) << "options pushed";
    ASSERT_EQ(sent(CAMMSG_RenameNode), 1u);
    EXPECT_NE(first(CAMMSG_RenameNode)->json.find("\"NodeKey\":\"10.0.0.1\""), std::string::npos);

    // Clears the rename's traffic, so the SetNetworkMode and SetOptions counts below come from the
    // mode change alone. With one connected peer, each message sent to the network counts once.
    g_sent.clear();
    LogCapture log(LOGCATEGORY_Network, LOGLEVEL_Info);
    grid_set_network_mode(grid, nodes(NODESELECTION_Single, grid.local_node->nodeId.value),
                          GRIDNETWORKMODE_Master);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "GRID network mode set to: Master"), 1u) << log.text();
    EXPECT_EQ(grid.options.network_mode, GRIDNETWORKMODE_Master);
    EXPECT_EQ(sqlite3("SELECT network_mode FROM nodes WHERE id = " + local()), "Master");
    EXPECT_EQ(sent(CAMMSG_SetNetworkMode), 1u);
    EXPECT_EQ(sent(CAMMSG_SetOptions), 1u) << "as Master the options reach the network";

    // Another node's mode: its row only.
    grid_set_network_mode(grid, nodes(NODESELECTION_Single, m_peer->nodeId.value), GRIDNETWORKMODE_Slave);
    EXPECT_EQ(sqlite3("SELECT network_mode FROM nodes WHERE address = '10.0.0.2'"), "Slave");
    // The Slave mode went into the peer's row; this node's own option must still be the Master set
    // above.
    EXPECT_EQ(grid.options.network_mode, GRIDNETWORKMODE_Master);
}

// The node table also shows rows the grid holds no node for (written by another session, say):
// renaming one is an ordinary action. The row is renamed and the rename sent under the row's key;
// only a node of this grid is announced afterwards, and no precondition breaks on the way.
TEST_F(GridNodeActions, RenamingARowWithoutANodeRenamesItWithoutAnAnnouncement) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    // Inserted with SQL behind the grid's back, which is what leaves the row without a node
    // object. The fixed id 40 lets the case table name it.
    sqlite3Script("INSERT INTO nodes (id, address, endpoint, name, is_network) VALUES "
                  "(40, '10.0.0.40', 'tcp://10.0.0.40:54443', 'Old name', 1);");
    ASSERT_EQ(grid_node_by_id(grid, NodeId(40)), nullptr) << "the row has no node in this grid";
    // One row to rename: its id, the address expected as NodeKey, and how many NodeUpdated events
    // the peer should receive.
    struct Case {
        const char* name;
        s64 id;
        const char* key;
        size_t announcements;
    };
    // The case with a node comes last on purpose: g_sent is cleared at the start of each round, so
    // after the loop it still holds that case's announcement for the checks below.
    const Case cases[] = {
        {"a row of the catalogue only", 40, "10.0.0.40", 0},
        {"a node of this grid", m_peer->nodeId.value, "10.0.0.2", 1},
    };
    for (const Case& c : cases) {
        g_sent.clear();
        // Reset in each round, so a true value afterwards comes from this rename and not from the
        // setup or the previous case.
        grid.node_stats_dirty = false;
        // Created anew for each case, so the count belongs to this rename.
        AssertCapture capture;
        grid_rename_node(grid, NodeId(c.id), string_make("Studio C"));
        EXPECT_EQ(capture.count(), 0u) << c.name << ": " << capture.last();
        EXPECT_EQ(sqlite3("SELECT name FROM nodes WHERE id = " + std::to_string(c.id)), "Studio C") << c.name;
        ASSERT_EQ(sent(CAMMSG_RenameNode), 1u) << c.name;
        EXPECT_NE(first(CAMMSG_RenameNode)->json.find(std::string("\"NodeKey\":\"") + c.key + "\""),
                  std::string::npos)
            << c.name << ": " << first(CAMMSG_RenameNode)->json;
        EXPECT_EQ(sent(CAMMSG_NodeUpdated, MSGTYPE_Event), c.announcements) << c.name;
        EXPECT_TRUE(grid.node_stats_dirty) << c.name << ": the node statistics are counted again";
    }
    const Sent* announced = first(CAMMSG_NodeUpdated);
    ASSERT_NE(announced, nullptr);
    EXPECT_NE(announced->json.find("\"NodeName\":\"Studio C\""), std::string::npos) << announced->json;
    EXPECT_EQ(grid_node_by_id(grid, NodeId(40)), nullptr) << "renaming made no node of the row";
}

TEST_F(GridNodeActions, RemovingNodesKeepsThisNodeAndUnlinksTheirRows) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    // A node known only by its row (not connected) and a connected one with a request pending.
    gridnode_t* idle = grid_network_node(grid, string_make("10.0.0.3"), true);
    ASSERT_NE(idle, nullptr);
    // Both ids are saved as text while the nodes exist; after the removals the pointers must not
    // be read.
    const std::string idleId = std::to_string(idle->nodeId.value);
    const std::string peerId = std::to_string(m_peer->nodeId.value);
    // Photo p1 belongs to the peer, p2 to this node and p3 to the idle node, which also gets
    // camera 4. Each removal below can then be checked by the links it clears.
    sqlite3("INSERT INTO photos (id, uuid, node_id) VALUES (1, 'p1', " + peerId + "), (2, 'p2', " + local() +
            "), (3, 'p3', " + idleId +
            "); INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id) "
            "VALUES (4, 1, 'cam-d', '4', " +
            idleId + ");");

    grid_remove_nodes(grid, nodes(NODESELECTION_Single, idle->nodeId.value));
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM nodes WHERE address = '10.0.0.3'"), "0");
    // The one request is the one captured at the connected peer; the idle node has no connection
    // to capture from.
    EXPECT_EQ(sent(CAMMSG_RemoveNode), 1u);
    EXPECT_EQ(grid.nodes_by_address.count(String("10.0.0.3")), 0u);
    // IFNULL turns a cleared link into the word null, which cannot be mistaken for an empty query
    // result.
    EXPECT_EQ(sqlite3("SELECT IFNULL(node_id, 'null') FROM cameras WHERE id = 4"), "null");
    EXPECT_EQ(sqlite3("SELECT IFNULL(node_id, 'null') FROM photos WHERE id = 3"), "null");

    g_sent.clear();
    grid_remove_nodes(grid, nodes(NODESELECTION_All));
    EXPECT_EQ(sent(CAMMSG_RemoveNode), 1u) << "told before anything is removed";
    EXPECT_EQ(sqlite3("SELECT id FROM nodes"), local()) << "this node's own row stays";
    // The connected node's camera was made node-less when it was disconnected; its photo is unlinked.
    EXPECT_EQ(sqlite3("SELECT IFNULL(node_id, -1) FROM cameras ORDER BY id"),
              local() + "\n" + local() + "\n-1\n-1");
    EXPECT_EQ(sqlite3("SELECT IFNULL(node_id, 'null') FROM photos ORDER BY id"),
              "null\n" + local() + "\nnull");
    EXPECT_EQ(grid.nodes_by_address.count(String("10.0.0.2")), 0u);
    // Compares ids, not pointers, since m_peer no longer names a live node.
    for (gridnode_t* node : grid.nodes)
        EXPECT_NE(node->nodeId.value, std::stoll(peerId));
    EXPECT_NE(grid.local_node, nullptr);
    m_peer = nullptr;
}

// RemoveNode All from a node selects that node itself: it leaves the map and the list at once, still
// gets its answer, and is freed after the dispatch (AddressSanitizer watches the memory).
TEST_F(GridNodeActions, ANodeRemovedByItsOwnRequestIsFreedAfterTheDispatch) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    // Kept for comparing with removed_nodes later; after grid_update it must not be dereferenced.
    gridnode_t* sender = m_peer;
    // The built message lies in the grid's shared builder, so it is copied into a buffer of the
    // test's own before the lock is released.
    msgbuilder_lock(grid.builder);
    msg_t* built = nullptr;
    ASSERT_TRUE(grid_msg_begin(grid, grid.builder, CAMMSG_RemoveNode));
    ASSERT_TRUE(grid_write_node_selection(grid, grid.builder, nodes(NODESELECTION_All)));
    ASSERT_TRUE(grid_msg_end(grid, grid.builder, MSGTYPE_Request, &built));
    std::vector<u8> bytes(msg_num_bytes(built));
    std::memcpy(bytes.data(), built, bytes.size());
    msgbuilder_unlock(grid.builder);
    msg_t* request = reinterpret_cast<msg_t*>(bytes.data());
    // Makes the request look as if it had come in over the peer's socket: the answer goes back to
    // src_id and so ends in capture_send, where the test can see it.
    request->src_id = sender->socket.id;
    request->seq_num = 5;
    g_sent.clear();
    ASSERT_TRUE(msgsocket_forward(sender->socket, grid.msgnode.id, request));
    EXPECT_TRUE(pollUntil([&] { return sent(CAMMSG_RemoveNode, MSGTYPE_Reply) == 1; })) << "answered";
    EXPECT_EQ(sent(CAMMSG_RemoveNode, MSGTYPE_Request), 0u) << "a served request is not sent on";
    EXPECT_EQ(grid.nodes_by_address.count(String("10.0.0.2")), 0u);
    // The node is out of the address map but parked here, because its own request was still being
    // served. The next grid_update empties the list.
    ASSERT_EQ(grid.removed_nodes.size(), 1u);
    EXPECT_EQ(grid.removed_nodes[0], sender);
    grid_update(grid);
    EXPECT_TRUE(grid.removed_nodes.empty());
    EXPECT_EQ(sqlite3("SELECT id FROM nodes"), local());
    m_peer = nullptr;
}

// A control script's RemoveNode reaches the grid through the API's node: no one else was told, so the
// network hears it from this node, and the node is gone here too.
TEST_F(GridNodeActions, ARemoveNodeOfTheApiIsSentOnToTheNetwork) {
    PeerThread camera("qm camera");
    PeerThread api("qm api");
    grid_t& grid = open(camera);
    // The relay is attached to the api thread by message node id, like the camera thread, so its
    // traffic does not show in g_sent.
    gridnode_t* relay = grid_add_manual_node(grid, string_make("api"), string_make("API"));
    grid_node_connect(grid, relay, string_make("api"), api.id(), nullptr, nullptr, nullptr);
    grid_set_relay_node(grid, relay);
    // The node to be removed exists but is not connected, so the only network node that can be
    // told is m_peer.
    ASSERT_NE(grid_network_node(grid, string_make("10.0.0.3"), true), nullptr);
    msgbuilder_lock(grid.builder);
    msg_t* built = nullptr;
    ASSERT_TRUE(grid_msg_begin(grid, grid.builder, CAMMSG_RemoveNode));
    // Written field by field, naming the node by its address as NodeKey and not by a row id.
    ASSERT_TRUE(msgbuilder_add_str(grid.builder, GRIDFIELD_NodeSelection, string_make("Single")));
    ASSERT_TRUE(msgbuilder_add_str(grid.builder, GRIDFIELD_NodeKey, string_make("10.0.0.3")));
    ASSERT_TRUE(grid_msg_end(grid, grid.builder, MSGTYPE_Request, &built));
    // Shared ownership keeps the bytes alive for the posted lambda, which runs on the api thread
    // and may do so after this function has moved on.
    auto bytes = std::make_shared<std::vector<u8>>(msg_num_bytes(built));
    std::memcpy(bytes->data(), built, bytes->size());
    msgbuilder_unlock(grid.builder);
    g_sent.clear();
    // Copied to a plain value so that the lambda does not read the grid from the api thread.
    const u32 gridNode = grid.msgnode.id;
    api.post([bytes, gridNode](msgnode_t& node) {
        EXPECT_TRUE(msgnode_send_request(node, gridNode, 0, reinterpret_cast<msg_t*>(bytes->data())));
    });
    // The API's answer waits for the network node's.
    ASSERT_TRUE(pollUntil([&] { return sent(CAMMSG_RemoveNode, MSGTYPE_Request) > 0; }))
        << "the network node is told";
    // The wait ends at the first request; this check then rules out a second one sent along with
    // it.
    EXPECT_EQ(sent(CAMMSG_RemoveNode, MSGTYPE_Request), 1u);
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM nodes WHERE address = '10.0.0.3'"), "0");
    EXPECT_EQ(first(CAMMSG_RemoveNode)->node, m_peer);
    EXPECT_NE(first(CAMMSG_RemoveNode)->json.find("\"NodeKey\":\"10.0.0.3\""), std::string::npos)
        << first(CAMMSG_RemoveNode)->json;
}

TEST_F(GridNodeActions, CleaningPurgesOnlyThisNodesPhotoFilesAndEmptiesThePhotos) {
    PeerThread camera("qm camera");
    grid_t& grid = open(camera);
    const std::string folder = m_home.dir().file("shoot");
    ASSERT_TRUE(m_home.dir().write("shoot/IMG_1.jpg", "1"));
    ASSERT_TRUE(m_home.dir().write("shoot/sub/IMG_2.jpg", "2"));
    ASSERT_TRUE(m_home.dir().write("shoot/notes.txt", "the user's own file"));
    ASSERT_TRUE(m_home.dir().write("elsewhere/IMG_3.jpg", "3"));
    // Two photos lie under the download folder, one of them in a subfolder, and one lies outside
    // it. notes.txt has no photo row. The barcode points at photo 1 to show what happens to the
    // link.
    sqlite3("INSERT INTO photos (id, uuid, filename, is_saved, node_id) VALUES (1, 'p1', '" + folder +
            "/IMG_1.jpg', 1, " + local() + "), (2, 'p2', '" + folder + "/sub/IMG_2.jpg', 1, " + local() +
            "), (3, 'p3', '" + m_home.dir().file("elsewhere/IMG_3.jpg") + "', 1, " + local() +
            "); INSERT INTO barcodes (uuid, info, origin, photo_id) VALUES ('b1', 'X', 'PHOTO', 1);");

    // Another node: this node's photos table is emptied all the same, no file touched.
    grid_clean_node(grid, nodes(NODESELECTION_Single, m_peer->nodeId.value));
    EXPECT_EQ(sent(CAMMSG_CleanNode), 1u);
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM photos"), "0");
    // The barcode row itself survives; only its link to the deleted photo is cleared.
    EXPECT_EQ(sqlite3("SELECT IFNULL(photo_id, 'null') FROM barcodes"), "null");
    EXPECT_TRUE(m_home.dir().exists("shoot/IMG_1.jpg"));

    // The first clean emptied the table but left the files, so the same rows are put back to give
    // the next clean something to purge.
    sqlite3("INSERT INTO photos (id, uuid, filename, is_saved, node_id) VALUES (1, 'p1', '" + folder +
            "/IMG_1.jpg', 1, " + local() + "), (2, 'p2', '" + folder + "/sub/IMG_2.jpg', 1, " + local() +
            "), (3, 'p3', '" + m_home.dir().file("elsewhere/IMG_3.jpg") + "', 1, " + local() + ");");
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
    grid_clean_node(grid, nodes(NODESELECTION_All));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "all files purged from download folder: " + folder), 1u) << log.text();
    EXPECT_FALSE(m_home.dir().exists("shoot/IMG_1.jpg"));
    EXPECT_FALSE(m_home.dir().exists("shoot/sub")) << "a folder left empty goes";
    EXPECT_TRUE(m_home.dir().exists("shoot/notes.txt")) << "other files stay";
    EXPECT_TRUE(m_home.dir().exists("elsewhere/IMG_3.jpg")) << "outside the download folder";
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM photos"), "0");

    // A folder that was never created: cleaning it must report a clean folder. The log is cleared
    // so that the count covers this run alone.
    string_copy_cstr(grid.options.download_path, m_home.dir().file("missing").c_str());
    log.clear();
    grid_clean_node(grid, nodes(NODESELECTION_Single, grid.local_node->nodeId.value));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "download folder is clean: " + m_home.dir().file("missing")), 1u)
        << log.text();

    // A computer without a network address cannot name itself in the selection: its camera thread
    // still gets the one CleanNode (it reads no selection), and no other node any.
    // A request sent after the others reaches the camera thread after them: it marks where the
    // CleanNodes sent so far have all arrived.
    const auto markAndWait = [&](size_t markers) {
        // The argument is the total number of markers expected so far, 1 on the first call and 2
        // on the second, because seen() counts from the start of the thread. If the send fails,
        // the wait is skipped and the result is false.
        msg_t marker = header_request(CAMMSG_DetectCameras);
        return msgnode_send_request(grid.msgnode, camera.id(), 0, &marker) &&
               pollUntil([&] { return seen(camera, CAMMSG_DetectCameras) == markers; });
    };
    // Lets the CleanNodes of the earlier steps arrive before the starting count is read; a late
    // one would otherwise be counted as belonging to the last clean.
    ASSERT_TRUE(markAndWait(1));
    grid.local_address = String();
    grid.local_endpoint = String();
    const size_t before = seen(camera, CAMMSG_CleanNode);
    g_sent.clear();
    grid_clean_node(grid, nodes(NODESELECTION_Single, grid.local_node->nodeId.value));
    ASSERT_TRUE(markAndWait(2));
    // Compared with the count taken before, since earlier cleans may have reached the same thread.
    // The second marker has arrived by now, so a duplicate sent ahead of it would show here.
    EXPECT_EQ(seen(camera, CAMMSG_CleanNode), before + 1);
    EXPECT_EQ(sent(CAMMSG_CleanNode), 0u);
}

} // namespace node_actions_tests
