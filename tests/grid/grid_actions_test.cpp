/*
 * Calls the grid's action, routing and announcement functions and checks what they send, log and
 * store. Network nodes are connected with capture_send, which files each outgoing message in the
 * global g_wire during the call, while the local, backup and relay nodes are PeerThread objects
 * whose messages arrive later and must be polled for. The fixture resets g_wire before each test
 * and disconnects the nodes after it. Most tests are tables: a row clears or measures the wire,
 * runs one call, then compares network sends at once and thread arrivals against a running total.
 * Rows share one grid and one database, so an earlier row's effects are still there for the next.
 */
#include "qm/grid/gridactions.h"

#include "grid_fixture.h"
#include "qm/camera/camera.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/json.h"
#include "qm/core/log.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridtask.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

// The wire stand-ins and handlers of this file are its own (the grid test files build together).
namespace actions_tests {

namespace {

// One message that left through a network node's socket: which node, its header and its JSON form.
struct Sent {
    // The context pointer handed to the send function. peer() passes the node itself there, so
    // comparing this address tells which node a message went to; it is not dereferenced.
    const void* node = nullptr;
    // Just the fixed-size header. The payload that follows it in the real message is not copied,
    // so payload fields must be looked up in the JSON text.
    msg_t header{};
    std::string json;
};
// One record shared by all network nodes of a test. Sends stay in the order they were made, which
// the batch number test relies on to see that SetBatchNum comes before Shoot.
struct Wire {
    std::vector<Sent> sent;
    // Set to make capture_send report failure, as a socket that takes no message would. Reset it
    // after use, or later sends of the same test fail too.
    bool refuse = false; // the send function fails while set
};
// A global because the context argument of the send function is already taken by the node. SetUp
// replaces it, so nothing carries over from one test to the next.
Wire g_wire;

// Stands in for a socket's send function. It runs inside the grid's own call, so a test can read
// g_wire as soon as the action returns, without polling.
bool capture_send(msgsocket_t& socket, const msg_t* msg, void* userctx) {
    // Returns before anything is recorded, so a refused send leaves no entry in the wire.
    if (g_wire.refuse) return false;
    Sent sent;
    sent.node = userctx;
    std::memcpy(&sent.header, msg, sizeof(msg_t));
    // The text is made now, while the whole message is at hand; the stored header alone could not
    // be turned into JSON later.
    sent.json = json_text(msg);
    (void)socket;
    g_wire.sent.push_back(sent);
    return true;
}

// A stand-in for the request handlers: a Shoot from another node runs the route function with the
// selection it carries.
void serve_shoot(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    // The selection is read out of the request's payload. When that fails nothing is shot, but the
    // task is still released below, with ok false.
    CameraSelection selection;
    const bool ok = grid_read_camera_selection(grid, msg_data(request), selection);
    // Uses the gridtask_ form that runs inside a served request. The test of a served Shoot
    // expects this to reach the local node and no other node.
    if (ok) gridtask_shoot(grid, selection, -1, string_make("ui"));
    // Runs on both paths, so the task is released whether or not the selection could be read. It
    // does not answer the requester at once: a served Shoot is expected to stay unanswered until
    // the camera thread has replied.
    grid_task_release(grid, task, ok);
}

} // namespace

// Fixture for a grid with captured network nodes. A test opens the grid, adds its peers, and then
// acts; the helpers count what reached a network node or the camera thread.
class GridActions : public GridTest {
protected:
    // The base is set up first, then the capture is emptied and the Shoot handler entered. Other
    // request kinds get no handler from here.
    void SetUp() override {
        GridTest::SetUp();
        g_wire = Wire();
        m_handlers.request[grid_handler_index(CAMMSG_Shoot)] = serve_shoot;
    }
    // The nodes have to be disconnected while the grid is still there, so this runs before the
    // base class teardown. A test that opened no grid skips the loop.
    void TearDown() override {
        // As the network layer does when it stops: every connected node is disconnected.
        if (m_grid) {
            for (gridnode_t* node : m_grid->nodes) {
                // Nodes that were added but not connected, such as the relay in the send filter
                // test, have no connection to end and are passed over.
                if (node->num_connections > 0) grid_node_disconnect(*m_grid, node);
            }
        }
        GridTest::TearDown();
    }
    // The grid with its local node on `camera`'s thread.
    grid_t& openWithLocal(PeerThread& camera) {
        // The grid receives the address of m_handlers, not a copy, so the fixture's table has to
        // stay in place for as long as the grid may serve requests.
        grid_t& grid = openGrid();
        grid.handlers = &m_handlers;
        // A node on a thread is given a thread id and no send function. peer() does the opposite:
        // id 0 and capture_send. That difference decides whether a message shows up in PeerThread
        // or in g_wire.
        grid_node_connect(grid, grid.local_node, string_make("thread"), camera.id(), nullptr, nullptr,
                          nullptr);
        return grid;
    }
    // A network node connected as the ZeroMQ layer connects it, then set to `status`.
    gridnode_t* peer(grid_t& grid, const char* address, const char* status = "Ready") {
        // The address is also the key for the status update below, so two peers of one test need
        // different addresses.
        gridnode_t* node = grid_network_node(grid, string_make(address), true);
        EXPECT_NE(node, nullptr);
        const std::string endpoint = std::string("tcp://") + address + ":54443";
        // The last argument is the node itself; it comes back as userctx in capture_send and is
        // what sentTo compares.
        grid_node_connect(grid, node, string_make(endpoint.c_str()), 0, capture_send, nullptr, node);
        // The status goes straight into the nodes table, after the connect, so the row ends with
        // the wanted value whatever connecting stored there. The send rules are then tested
        // against that row.
        sqlite3("UPDATE nodes SET status = '" + std::string(status) + "' WHERE address = '" + address + "'");
        // Drops whatever connecting caused to be sent. It empties the record for all nodes, so
        // create every peer before the action whose sends are to be counted.
        g_wire.sent.clear();
        return node;
    }
    // Counts by node and message id without looking at the message type, so a reply or an event
    // with that id counts as well as a request. The served Shoot test uses this to find the reply.
    size_t sentTo(const gridnode_t* node, u16 id) const {
        size_t n = 0;
        // The conditional covers the whole && expression: a message adds 1 when both node and id
        // match, otherwise 0.
        for (const Sent& sent : g_wire.sent)
            n += sent.node == node && msg_id(&sent.header) == id ? 1 : 0;
        return n;
    }
    // Counts requests alone, over the whole life of the PeerThread, because its list is not
    // cleared between table rows. Callers therefore compare with a running total and not with a
    // count per row.
    static size_t seenByLocal(PeerThread& camera, u16 id) {
        size_t n = 0;
        for (const Seen& seen : camera.seen())
            n += seen.type == MSGTYPE_Request && seen.msg_id == id ? 1 : 0;
        return n;
    }
    // A request from a network node, entering through its socket.
    bool requestFrom(gridnode_t* node, msg_t* request) {
        // Puts the request in through the node's own socket, addressed to the grid's message node,
        // so the grid takes it as coming from that peer. A grid must be open.
        return msgsocket_forward(node->socket, m_grid->msgnode.id, request);
    }
    // Lives in the fixture because openWithLocal stores its address in the grid.
    gridhandlers_t m_handlers;
};

// A selection is valid when its mode has the operand it needs: Single an id, Group a name,
// Multiple at least one entry, All nothing. The default mode, None, is not valid.
TEST_F(GridActions, SelectionValidity) {
    struct Case {
        const char* name;
        std::function<void(CameraSelection&)> set;
        bool valid;
    };
    // Each setter starts from a default selection, so a row such as "group without name" shows the
    // effect of the mode alone. The comma in some setters joins two assignments in one statement.
    const Case cases[] = {
        {"none", [](CameraSelection&) {}, false},
        {"single without id", [](CameraSelection& s) { s.mode = CAMERASELECTION_Single; }, false},
        {"single", [](CameraSelection& s) { s.mode = CAMERASELECTION_Single, s.cameraId = CameraId(3); },
         true},
        {"group without name", [](CameraSelection& s) { s.mode = CAMERASELECTION_Group; }, false},
        {"group", [](CameraSelection& s) { s.mode = CAMERASELECTION_Group, s.group = "left"; }, true},
        {"multiple empty", [](CameraSelection& s) { s.mode = CAMERASELECTION_Multiple; }, false},
        {"multiple",
         [](CameraSelection& s) { s.mode = CAMERASELECTION_Multiple, s.cameraIds = {CameraId(1)}; }, true},
        {"all", [](CameraSelection& s) { s.mode = CAMERASELECTION_All; }, true},
    };
    for (const Case& c : cases) {
        // Made anew for each row, so an id or name set by one row cannot make a later one valid.
        CameraSelection selection;
        c.set(selection);
        EXPECT_EQ(selection.isValid(), c.valid) << c.name;
    }
    // Unlike the camera rows, one object is taken through the modes here, so operands set earlier
    // remain in it.
    BarcodeSelection barcodes;
    EXPECT_FALSE(barcodes.isValid());
    barcodes.mode = BARCODESELECTION_Single;
    EXPECT_FALSE(barcodes.isValid());
    barcodes.barcodeId = BarcodeId(2);
    EXPECT_TRUE(barcodes.isValid());
    // The id 2 from the Single step is still set, yet the selection turns invalid: Multiple looks
    // at its own list, which is empty.
    barcodes.mode = BARCODESELECTION_Multiple;
    EXPECT_FALSE(barcodes.isValid());
    barcodes.mode = BARCODESELECTION_All;
    EXPECT_TRUE(barcodes.isValid());
}

// The resolvers turn a selection into ids and replace the contents of the vector they are given. A
// selection with mode None yields an empty result and raises an assert.
TEST_F(GridActions, ResolversGiveIdsAndNoneAsserts) {
    // Cameras 1 and 3 are in group left and camera 2 is in right, so All must give three ids and
    // left two.
    sqlite3Script(
        "INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
        "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (1, 1, 'a', '1'), "
        "(2, 1, 'b', '2'), (3, 1, 'c', '3');"
        "INSERT INTO camera_groups (id, name) VALUES (1, 'left'), (2, 'right');"
        "INSERT INTO camera_group_memberships (camera_id, group_id) VALUES (1, 1), (2, 2), (3, 1);");
    grid_t& grid = openGrid();
    // Starts with an id that is not in the table. If the resolver appended instead of replacing,
    // the count for All would be 4 and not 3.
    std::vector<CameraId> ids{CameraId(9)};
    CameraSelection selection;
    selection.mode = CAMERASELECTION_All;
    grid_camera_ids(grid, selection, ids);
    EXPECT_EQ(ids.size(), 3u);
    selection.mode = CAMERASELECTION_Group;
    // The quote would end the string if the name were pasted into the SQL text, and OR 1=1 would
    // then match every camera. As a bound value it is just a group name that no row has.
    selection.group = "left' OR 1=1 --";
    grid_camera_ids(grid, selection, ids);
    EXPECT_TRUE(ids.empty()) << "a group name is a bound value";
    selection.group = "left";
    grid_camera_ids(grid, selection, ids);
    // Cameras 1 and 3.
    ASSERT_EQ(ids.size(), 2u);

    AssertCapture capture;
    // The calls below raise asserts on purpose, so the fixture's own check for asserts is turned
    // off and the capture counts them instead.
    m_checkAsserts = false;
    selection.mode = CAMERASELECTION_None;
    grid_camera_ids(grid, selection, ids);
    EXPECT_TRUE(ids.empty());
    // The photo and barcode vectors also start filled, so being empty afterwards shows that the
    // failing path clears them and does not leave old ids to be acted on.
    std::vector<PhotoId> photos{PhotoId(1)};
    grid_photo_ids(grid, PhotoSelection(), photos);
    EXPECT_TRUE(photos.empty());
    std::vector<BarcodeId> barcodes{BarcodeId(1)};
    grid_barcode_ids(BarcodeSelection(), barcodes);
    EXPECT_TRUE(barcodes.empty());
    // One assert for each of the three resolvers called with mode None: cameras, photos and
    // barcodes.
    EXPECT_EQ(capture.count(), 3u);
}

// Each rule of the send filter, one row each: who sends what to whom, and whether it goes out.
TEST_F(GridActions, SendFilter) {
    // Two threads keep the traffic apart: one stands behind the local node and the other behind
    // the backup node.
    PeerThread camera("qm camera");
    PeerThread backupThread("qm backup");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* ready = peer(grid, "10.0.0.2");
    gridnode_t* pending = peer(grid, "10.0.0.3", "Pending");
    // The relay is set but not connected here. The test of a cleared relay covers the connected
    // one, which gets no request either.
    gridnode_t* relay = grid_add_manual_node(grid, string_make("api"), string_make("API"));
    grid_set_relay_node(grid, relay);
    gridnode_t* backup = grid_add_manual_node(grid, string_make("backup"), string_make("Backup"));
    // The backup node is reached through a thread id like the local node, so its sends do not
    // appear in g_wire.
    grid_node_connect(grid, backup, string_make("backup"), backupThread.id(), nullptr, nullptr, nullptr);
    grid_set_backup_node(grid, backup);

    // The expected value is the return of gridtask_send_request; for network nodes the wire and
    // the pending list are checked as well.
    struct Case {
        const char* name;
        gridnode_t* target;
        u16 id;
        GridNetworkMode mode;
        bool sent;
    };
    // Requests that must not go to the local node, although the same node does accept Shoot and
    // SetOptions in the table below.
    const u16 localRefused[] = {GRIDMSG_NetworkPing,
                                CAMMSG_RenameCamera,
                                CAMMSG_RenameNode,
                                CAMMSG_RemoveNode,
                                CAMMSG_SetCameraGroup,
                                CAMMSG_SetCameraOrientation,
                                CAMMSG_SetCameraTriggerIndex,
                                CAMMSG_SetNetworkMode,
                                CAMMSG_TransferLog,
                                CAMMSG_GetCamera,
                                CAMMSG_SetPhotoRating};
    // SetOptions appears once for each network mode because it is the one request here whose
    // outcome changes with the mode: a network node gets it from a Master alone, while the local
    // node gets it even in P2P.
    std::vector<Case> cases = {
        {"relay never", relay, CAMMSG_Shoot, GRIDNETWORKMODE_P2P, false},
        {"SetOptions to a network node as P2P", ready, CAMMSG_SetOptions, GRIDNETWORKMODE_P2P, false},
        {"SetOptions to a network node as Slave", ready, CAMMSG_SetOptions, GRIDNETWORKMODE_Slave, false},
        {"SetOptions to a network node as Master", ready, CAMMSG_SetOptions, GRIDNETWORKMODE_Master, true},
        {"SetOptions to the local node as P2P", grid.local_node, CAMMSG_SetOptions, GRIDNETWORKMODE_P2P,
         true},
        {"backup gets Backup", backup, CAMMSG_Backup, GRIDNETWORKMODE_P2P, true},
        {"backup gets nothing else", backup, CAMMSG_Shoot, GRIDNETWORKMODE_P2P, false},
        {"local gets Shoot", grid.local_node, CAMMSG_Shoot, GRIDNETWORKMODE_P2P, true},
        {"pending gets no Shoot", pending, CAMMSG_Shoot, GRIDNETWORKMODE_P2P, false},
        {"pending gets NetworkPing", pending, GRIDMSG_NetworkPing, GRIDNETWORKMODE_P2P, true},
        {"ready gets Shoot", ready, CAMMSG_Shoot, GRIDNETWORKMODE_P2P, true},
    };
    // These rows share one name, which is why the failure text below also prints the message id.
    for (u16 id : localRefused)
        cases.push_back({"local never", grid.local_node, id, GRIDNETWORKMODE_P2P, false});

    for (const Case& c : cases) {
        // Written directly into the grid's options, so changing the mode sends no messages that
        // would disturb the counts.
        grid.options.network_mode = c.mode;
        // The wire is not cleared between rows and unanswered requests stay in the pending lists,
        // so both checks use the difference from before the call.
        const size_t before = g_wire.sent.size();
        const size_t pendingBefore = c.target->is_network ? array_size(c.target->pending_requests) : 0;
        msg_t request = header_request(c.id);
        EXPECT_EQ(gridtask_send_request(grid, c.target, &request), c.sent) << c.name << " " << c.id;
        // For the local, backup and relay nodes the return value is the whole check; capture_send
        // is not involved there.
        if (c.target->is_network) {
            EXPECT_EQ(g_wire.sent.size() - before, c.sent ? 1u : 0u) << c.name;
            // Every request but NetworkPing waits in the node's pending list for its reply.
            const size_t kept = c.sent && c.id != GRIDMSG_NetworkPing ? 1 : 0;
            // For example, Shoot to the Ready node is sent and kept, so the list grows by 1, while
            // NetworkPing to the Pending node is sent and the list stays as it was.
            EXPECT_EQ(array_size(c.target->pending_requests) - pendingBefore, kept) << c.name;
        }
    }

    // A failed send refuses and keeps nothing.
    g_wire.refuse = true;
    // Not zero at this point: the rows above left two unanswered requests with this node,
    // SetOptions as Master and Shoot. The failed send must leave that number unchanged.
    const u64 kept = array_size(ready->pending_requests);
    msg_t request = header_request(CAMMSG_Connect);
    // Connect is a request that a Ready node normally gets, so the refusal comes from the failing
    // send function and not from the filter.
    EXPECT_FALSE(gridtask_send_request(grid, ready, &request));
    EXPECT_EQ(array_size(ready->pending_requests), kept);
    g_wire.refuse = false;
}

// A Shoot All from a Ready network node reaches this node's camera thread once and no other node,
// and is answered once, after the camera thread's reply, with its result.
TEST_F(GridActions, AServedShootGoesOnlyToTheLocalNodeAndIsAnsweredAfterIt) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* requester = peer(grid, "10.0.0.2");
    gridnode_t* other = peer(grid, "10.0.0.3");
    // The camera thread now keeps requests unanswered until answerHeld. That opens a gap in which
    // the test can see that the requester has not been answered early.
    camera.setHold(true);

    struct Case {
        bool nack;
    };
    // The same grid serves both rounds, first with a successful camera reply and then with a nack,
    // so the second round also shows that the first left nothing behind.
    for (const Case c : {Case{false}, Case{true}}) {
        g_wire.sent.clear();
        // The builder belongs to the grid and is locked for as long as a message is built in it
        // and read from it.
        msgbuilder_lock(grid.builder);
        msg_t* built = nullptr;
        CameraSelection all;
        all.mode = CAMERASELECTION_All;
        ASSERT_TRUE(grid_msg_begin(grid, grid.builder, CAMMSG_Shoot));
        ASSERT_TRUE(grid_write_camera_selection(grid, grid.builder, all));
        ASSERT_TRUE(grid_msg_end(grid, grid.builder, MSGTYPE_Request, &built));
        // The finished message lies in the builder's memory, so it is copied before the unlock,
        // after which the builder may be used for another message.
        std::vector<u8> bytes(msg_num_bytes(built));
        std::memcpy(bytes.data(), built, bytes.size());
        msgbuilder_unlock(grid.builder);
        // Points into bytes, which therefore has to outlive both the forwarding and the comparison
        // of sequence numbers at the end of the round.
        msg_t* request = reinterpret_cast<msg_t*>(bytes.data());
        // The message was built on this side, so the sender is rewritten to the peer's socket. The
        // reply is expected to go back there.
        request->src_id = requester->socket.id;
        // A different number for each round, 7 and then 8, so a late reply to the first request
        // could not pass as the answer to the second.
        request->seq_num = c.nack ? 8 : 7;
        ASSERT_TRUE(requestFrom(requester, request));

        // The camera thread's list keeps growing: one Shoot after the first round, two after the
        // second.
        const size_t want = c.nack ? 2 : 1;
        ASSERT_TRUE(pollUntil([&] { return seenByLocal(camera, CAMMSG_Shoot) == want; }));
        // An absent message cannot be waited for, so the test goes on polling for a short while to
        // give a wrong one time to arrive before the two zero checks.
        pollFor(30);
        EXPECT_EQ(sentTo(other, CAMMSG_Shoot), 0u) << "never to a third node";
        EXPECT_EQ(sentTo(requester, CAMMSG_Shoot), 0u)
            << "the requester has no answer before the camera thread's";
        // Releases the held request with success or nack. This is the event that lets the grid
        // answer the requester.
        camera.answerHeld(c.nack);
        ASSERT_TRUE(pollUntil([&] { return sentTo(requester, CAMMSG_Shoot) == 1; }));
        pollFor(30);
        // The total over all nodes is 1, so there is no second answer and nothing was sent to the
        // other peer in the meantime.
        ASSERT_EQ(g_wire.sent.size(), 1u);
        EXPECT_EQ(msg_type(&g_wire.sent[0].header), MSGTYPE_Reply);
        // The camera thread's result has to pass through to the requester unchanged, a nack as a
        // nack.
        EXPECT_EQ(msg_is_nack(&g_wire.sent[0].header), c.nack);
        EXPECT_EQ(msg_seq_num(&g_wire.sent[0].header), request->seq_num);
    }
}

// Only a Single selection is routed by the camera's owner. Group, Multiple and All go to every
// connected node, and an invalid selection goes nowhere.
TEST_F(GridActions, RoutingByCameraSelection) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* a = peer(grid, "10.0.0.2");
    gridnode_t* b = peer(grid, "10.0.0.3");
    const std::string local = std::to_string(grid.local_node->nodeId.value);
    // Camera 1 belongs to peer a, camera 2 to no node and camera 3 to the local node. Group left
    // holds camera 1 alone.
    sqlite3Script("INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
                  "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id) VALUES "
                  "(1, 1, 'a', '1', " +
                  std::to_string(a->nodeId.value) +
                  "), (2, 1, 'b', '2', NULL), "
                  "(3, 1, 'c', '3', " +
                  local +
                  ");"
                  "INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (1, 'A', 'left');");
    struct Case {
        const char* name;
        CameraSelection selection;
        size_t toA, toB, toLocal;
    };
    auto single = [](s64 id) {
        CameraSelection s;
        s.mode = CAMERASELECTION_Single;
        s.cameraId = CameraId(id);
        return s;
    };
    CameraSelection group;
    group.mode = CAMERASELECTION_Group;
    group.group = "left";
    CameraSelection multiple;
    multiple.mode = CAMERASELECTION_Multiple;
    multiple.cameraIds = {CameraId(1)};
    CameraSelection all;
    all.mode = CAMERASELECTION_All;
    // Mode Group without a name, which isValid rejects.
    CameraSelection invalid;
    invalid.mode = CAMERASELECTION_Group;
    // The group row expects all three nodes although the one camera in left belongs to a: the
    // sender does not narrow a group down to the owners of its cameras.
    const Case cases[] = {
        {"single of a network node", single(1), 1, 0, 0}, {"single of no known node", single(2), 0, 0, 0},
        {"single of the local node", single(3), 0, 0, 1}, {"group everywhere", group, 1, 1, 1},
        {"multiple everywhere", multiple, 1, 1, 1},       {"all everywhere", all, 1, 1, 1},
        {"invalid selection: nothing", invalid, 0, 0, 0},
    };
    // Running total for the camera thread, whose list is not cleared from row to row.
    size_t localSeen = 0;
    for (const Case& c : cases) {
        g_wire.sent.clear();
        grid_autofocus(grid, c.selection);
        EXPECT_EQ(sentTo(a, CAMMSG_Autofocus), c.toA) << c.name;
        EXPECT_EQ(sentTo(b, CAMMSG_Autofocus), c.toB) << c.name;
        localSeen += c.toLocal;
        // The wire is complete when the call returns, but the camera thread gets its message later
        // and needs polling. For a row that expects nothing locally the condition already holds.
        ASSERT_TRUE(pollUntil([&] { return seenByLocal(camera, CAMMSG_Autofocus) == localSeen; })) << c.name;
    }
    // Gives a surplus request time to arrive, so that the final count catches one that a row above
    // did not wait for.
    pollFor(30);
    EXPECT_EQ(seenByLocal(camera, CAMMSG_Autofocus), localSeen);
}

// Download and Reshoot go by photo: a Single photo to its owner only, several or all photos to every
// node. Node selections reach the nodes they name that the grid holds.
TEST_F(GridActions, RoutingByPhotoAndByNodeSelection) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* a = peer(grid, "10.0.0.2");
    gridnode_t* b = peer(grid, "10.0.0.3");
    const std::string local = std::to_string(grid.local_node->nodeId.value);
    // Photo 1 belongs to peer a, photo 2 to no node and photo 3 to the local node.
    sqlite3Script("INSERT INTO photos (id, uuid, node_id) VALUES (1, 'p1', " +
                  std::to_string(a->nodeId.value) + "), (2, 'p2', NULL), (3, 'p3', " + local + ");");
    // Single reads ids[0], so it must be given at least one id. All ignores the list, and Multiple
    // with an empty list gives the invalid selection used below.
    auto photo = [](PhotoSelectionMode mode, std::vector<s64> ids) {
        PhotoSelection s;
        s.mode = mode;
        if (mode == PHOTOSELECTION_Single) s.photoId = PhotoId(ids[0]);
        for (s64 id : ids)
            if (mode == PHOTOSELECTION_Multiple) s.photoIds.push_back(PhotoId(id));
        return s;
    };
    // The same rule as for photos: Single needs one id in the list, and the other modes accept an
    // empty one.
    auto node = [](NodeSelectionMode mode, std::vector<NodeId> ids) {
        NodeSelection s;
        s.mode = mode;
        if (mode == NODESELECTION_Single) s.nodeId = ids[0];
        if (mode == NODESELECTION_Multiple) s.nodeIds = ids;
        return s;
    };
    // The action is stored as a function, because the rows call different functions with different
    // selections while the checks stay the same.
    struct Case {
        const char* name;
        std::function<void()> act;
        u16 id;
        size_t toA, toB, toLocal;
    };
    // The functions capture the grid, the peers and the helpers by reference; they run later in
    // this test, while all of these still exist.
    const Case cases[] = {
        {"photo of a network node", [&] { grid_download(grid, photo(PHOTOSELECTION_Single, {1})); },
         CAMMSG_Download, 1, 0, 0},
        {"photo of no known node", [&] { grid_download(grid, photo(PHOTOSELECTION_Single, {2})); },
         CAMMSG_Download, 0, 0, 0},
        {"photo of the local node", [&] { grid_reshoot(grid, photo(PHOTOSELECTION_Single, {3})); },
         CAMMSG_Reshoot, 0, 0, 1},
        {"several photos", [&] { grid_reshoot(grid, photo(PHOTOSELECTION_Multiple, {1})); }, CAMMSG_Reshoot,
         1, 1, 1},
        {"all photos", [&] { grid_download(grid, photo(PHOTOSELECTION_All, {})); }, CAMMSG_Download, 1, 1, 1},
        {"invalid photo selection", [&] { grid_download(grid, photo(PHOTOSELECTION_Multiple, {})); },
         CAMMSG_Download, 0, 0, 0},
        {"one node",
         [&] {
             msg_t request = header_request(CAMMSG_CheckClocks);
             gridtask_send_by_node(grid, node(NODESELECTION_Single, {b->nodeId}), &request);
         },
         CAMMSG_CheckClocks, 0, 1, 0},
        {"listed nodes the grid holds",
         [&] {
             msg_t request = header_request(CAMMSG_CheckClocks);
             // Node 999 is not in the grid. It is skipped without stopping the send to peer a,
             // which stands after it in the list.
             gridtask_send_by_node(grid, node(NODESELECTION_Multiple, {NodeId(999), a->nodeId}), &request);
         },
         CAMMSG_CheckClocks, 1, 0, 0},
        {"every node",
         [&] {
             msg_t request = header_request(CAMMSG_CheckClocks);
             gridtask_send_by_node(grid, node(NODESELECTION_All, {}), &request);
         },
         CAMMSG_CheckClocks, 1, 1, 1},
        {"no node selection",
         [&] {
             msg_t request = header_request(CAMMSG_CheckClocks);
             gridtask_send_by_node(grid, NodeSelection(), &request);
         },
         CAMMSG_CheckClocks, 0, 0, 0},
    };
    size_t localSeen = 0;
    for (const Case& c : cases) {
        g_wire.sent.clear();
        // Counts requests of any kind, not just the row's id, so a wrong message to the camera
        // thread would show up too.
        const size_t before = camera.count(MSGTYPE_Request);
        c.act();
        EXPECT_EQ(sentTo(a, c.id), c.toA) << c.name;
        EXPECT_EQ(sentTo(b, c.id), c.toB) << c.name;
        // The sum covers both peers, so a message with another id fails the row even when the two
        // counts above are right.
        EXPECT_EQ(g_wire.sent.size(), c.toA + c.toB) << c.name;
        localSeen = before + c.toLocal;
        ASSERT_TRUE(pollUntil([&] { return camera.count(MSGTYPE_Request) == localSeen; })) << c.name;
        // The poll above ends as soon as the expected number is reached. Polling a little longer
        // and comparing again finds one request too many.
        pollFor(10);
        EXPECT_EQ(camera.count(MSGTYPE_Request), localSeen) << c.name;
    }
}

// Before a Shoot All, cameras whose batch numbers differ are brought to the highest one by a
// SetBatchNum sent ahead of the Shoot. Cameras that are not Ready do not count.
TEST_F(GridActions, ShootAllAlignsBatchNumbersFirst) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* a = peer(grid, "10.0.0.2");
    struct Case {
        const char* name;
        const char* cameras; // status, batch number; one camera per ";"
        u32 aligned;         // the batch every camera is set to; 0: none is sent
    };
    // In the first row the Ready cameras have 3 and 5, so the target is 5, and the disconnected
    // camera's 9 is ignored. With one Ready camera, or equal numbers, no alignment is sent. The
    // last row has to follow the equal one: it shows that finding equality once does not switch
    // the check off.
    const Case cases[] = {
        {"batches 3 and 5", "'Ready', 3;'Ready', 5;'Disconnected', 9", 5},
        {"one Ready camera", "'Ready', 3;'Disconnected', 5", 0},
        {"equal batches", "'Ready', 4;'Ready', 4", 0},
        {"batches apart again after a check found them equal", "'Ready', 2;'Ready', 6", 6},
    };
    for (const Case& c : cases) {
        // Turns the short camera list into SQL rows. For example "'Ready', 3" as the first entry
        // becomes (1, 'k1', '1', 'Ready', 3), with the running number giving each camera its own
        // uuid and serial number.
        std::string rows;
        int n = 0;
        for (const char* row = c.cameras; *row;) {
            const char* end = std::strchr(row, ';');
            const std::string one(row, end ? size_t(end - row) : std::strlen(row));
            ++n;
            rows += std::string(rows.empty() ? "" : ", ") + "(1, 'k" + std::to_string(n) + "', '" +
                    std::to_string(n) + "', " + one + ")";
            // Steps past the semicolon, or after the last entry to the terminating zero, which
            // ends the loop.
            row = end ? end + 1 : row + one.size();
        }
        // Each row replaces all cameras. They are deleted before the models they refer to, and the
        // model is inserted again before the new cameras.
        sqlite3Script(
            "DELETE FROM cameras; DELETE FROM camera_models;"
            "INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
            "INSERT INTO cameras (camera_model_id, uuid, serial_number, status, batch_num) VALUES " +
            rows + ";");
        g_wire.sent.clear();
        // A value that differs from both targets, 5 and 6, so the checks below can tell a changed
        // batch number from an untouched one.
        grid.batch_num = 1;
        CameraSelection all;
        all.mode = CAMERASELECTION_All;
        grid_shoot(grid, all);
        // Comparing the whole list of ids checks the order as well: a Shoot that went out before
        // the SetBatchNum would fail.
        std::vector<u16> ids;
        for (const Sent& sent : g_wire.sent)
            ids.push_back(msg_id(&sent.header));
        if (c.aligned) {
            EXPECT_EQ(ids, (std::vector<u16>{CAMMSG_SetBatchNum, CAMMSG_Shoot})) << c.name;
            // Stops here when nothing was sent, since the next line reads the first entry.
            ASSERT_FALSE(g_wire.sent.empty());
            EXPECT_NE(g_wire.sent[0].json.find("\"PhotoBatchNum\":" + std::to_string(c.aligned)),
                      std::string::npos)
                << g_wire.sent[0].json;
            // The grid's own batch number follows the one it sends out, and in the other branch it
            // keeps the 1 it started with.
            EXPECT_EQ(grid.batch_num, c.aligned);
        } else {
            EXPECT_EQ(ids, (std::vector<u16>{CAMMSG_Shoot})) << c.name;
            EXPECT_EQ(grid.batch_num, 1u);
        }
        // The alignment must not lead to a second Shoot.
        EXPECT_EQ(sentTo(a, CAMMSG_Shoot), 1u);
    }
}

// Every camera action with the request it sends (JSON form after the header fields).
TEST_F(GridActions, EveryCameraActionSendsItsRequest) {
    // Compares each request's complete JSON, so a missing, extra or reordered field fails as well
    // as a wrong value.
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* a = peer(grid, "10.0.0.2");
    CameraSelection all;
    all.mode = CAMERASELECTION_All;
    // Stored in the grid and not passed to grid_shoot: the Shoot row expects it as BulbTimer 2000,
    // that is 2 seconds in milliseconds.
    grid_set_bulb_timer(grid, 2, TimeUnit::Seconds);
    PhotoSelection allPhotos;
    allPhotos.mode = PHOTOSELECTION_All;

    struct Case {
        std::function<void()> act;
        const char* json;
    };
    // Contains a quote and SQL text. It must arrive as plain data, with the quote escaped in the
    // JSON.
    const String peerText("f/2.8\"; DROP TABLE cameras; --");
    // The edge values have rows of their own. A liveview rate of -1 leaves its field out, while 0
    // is sent as a value. Property types 15 and 200 have no name and are written as an empty
    // string. A clock offset of 3 seconds is written as 3000.
    const Case cases[] = {
        {[&] { grid_detect_cameras(grid); }, R"("msg_id":"DetectCameras")"},
        {[&] { grid_connect(grid, all); }, R"("msg_id":"Connect","CameraSelection":"All")"},
        {[&] { grid_disconnect(grid, all); }, R"("msg_id":"Disconnect","CameraSelection":"All")"},
        {[&] { grid_shoot(grid, all); },
         R"("msg_id":"Shoot","CameraSelection":"All","BulbTimer":2000,"PhotoOrigin":"ui")"},
        {[&] { grid_set_shutter_button(grid, all, SHUTTERBUTTON_Half); },
         R"("msg_id":"SetShutterButton","CameraSelection":"All","CameraShutterButton":"Half")"},
        {[&] { grid_power_zoom_position(grid, all, -40); },
         R"("msg_id":"PowerZoomPosition","CameraSelection":"All","CameraPowerZoomPosition":-40)"},
        {[&] { grid_power_zoom_direction(grid, all, ZOOMSTEP_Wide3); },
         R"("msg_id":"PowerZoomDirection","CameraSelection":"All","CameraPowerZoomDirection":"Wide3")"},
        {[&] { grid_power_zoom_stop(grid, all); }, R"("msg_id":"PowerZoomStop","CameraSelection":"All")"},
        {[&] { grid_autofocus(grid, all); }, R"("msg_id":"Autofocus","CameraSelection":"All")"},
        {[&] { grid_identify(grid, all); }, R"("msg_id":"Identify","CameraSelection":"All")"},
        {[&] { grid_liveview_focus(grid, all, FOCUSSTEP_Far2); },
         R"("msg_id":"LiveviewFocus","CameraSelection":"All","CameraLiveviewFocusStep":"Far2")"},
        {[&] { grid_liveview_position(grid, all, 120, -7); },
         R"("msg_id":"LiveviewPosition","CameraSelection":"All","CameraLiveviewPositionX":120,"CameraLiveviewPositionY":-7)"},
        {[&] { grid_set_liveview_fps(grid, all, 15, 30); },
         R"("msg_id":"LiveviewFPS","CameraSelection":"All","CameraLiveviewFPS":15,"CameraLiveviewVideoFPS":30)"},
        {[&] { grid_set_liveview_fps(grid, all, 0, -1); },
         R"("msg_id":"LiveviewFPS","CameraSelection":"All","CameraLiveviewFPS":0)"},
        {[&] { grid_set_liveview_fps(grid, all, -1, 25); },
         R"("msg_id":"LiveviewFPS","CameraSelection":"All","CameraLiveviewVideoFPS":25)"},
        {[&] { grid_enable_liveview(grid, all, true); },
         R"("msg_id":"EnableLiveview","CameraSelection":"All","Enable":true)"},
        {[&] { grid_enable_liveview_zoom(grid, all, false); },
         R"("msg_id":"EnableLiveviewZoom","CameraSelection":"All","Enable":false)"},
        {[&] { grid_enable_liveview_dof(grid, all, true); },
         R"("msg_id":"EnableLiveviewDOF","CameraSelection":"All","Enable":true)"},
        {[&] { grid_enable_video(grid, all, true); },
         R"("msg_id":"EnableVideo","CameraSelection":"All","Enable":true)"},
        {[&] { grid_set_property(grid, all, CAMERAPROPERTYTYPE_Aperture, peerText); },
         R"("msg_id":"SetProperty","CameraSelection":"All","CameraPropertyType":"Aperture","CameraPropertyValue":"f/2.8\"; DROP TABLE cameras; --")"},
        {[&] { grid_set_property(grid, all, 15, string_make("x")); },
         R"("msg_id":"SetProperty","CameraSelection":"All","CameraPropertyType":"","CameraPropertyValue":"x")"},
        {[&] { grid_increment_property(grid, all, CAMERAPROPERTYTYPE_ControlMode, -1); },
         R"("msg_id":"IncrementProperty","CameraSelection":"All","CameraPropertyType":"ControlMode","CameraPropertyStep":-1)"},
        {[&] { grid_increment_property(grid, all, 200, 1); },
         R"("msg_id":"IncrementProperty","CameraSelection":"All","CameraPropertyType":"","CameraPropertyStep":1)"},
        {[&] { grid_format_card(grid, all); }, R"("msg_id":"Format","CameraSelection":"All")"},
        {[&] { grid_import_photos(grid, all); }, R"("msg_id":"ImportPhotos","CameraSelection":"All")"},
        {[&] { grid_sync_clocks(grid, all, 3, TimeUnit::Seconds); },
         R"("msg_id":"SyncClocks","CameraSelection":"All","CameraDateTimeOffset":3000)"},
        {[&] { grid_check_clocks(grid, all); }, R"("msg_id":"CheckClocks","CameraSelection":"All")"},
        {[&] { grid_engage_latch(grid, all, 2); },
         R"("msg_id":"EngageLatch","CameraSelection":"All","CameraLatchIndex":2)"},
        {[&] { grid_release_latch(grid, 2); }, R"("msg_id":"ReleaseLatch","CameraLatchIndex":2)"},
        {[&] { gridtask_cancel_latch(grid, 1); }, R"("msg_id":"CancelLatch","CameraLatchIndex":1)"},
        {[&] { grid_engage_trigger(grid, all); }, R"("msg_id":"EngageTrigger","CameraSelection":"All")"},
        {[&] { grid_release_trigger(grid, 250); },
         R"("msg_id":"ReleaseTrigger","CameraTriggerInterval":250)"},
        {[&] { grid_cancel_trigger(grid); }, R"("msg_id":"CancelTrigger")"},
        {[&] { grid_set_sequence_num(grid, 41); }, R"("msg_id":"SetSequenceNum","PhotoSequenceNum":41)"},
        {[&] { grid_set_batch_num(grid, 7); }, R"("msg_id":"SetBatchNum","PhotoBatchNum":7)"},
        {[&] { grid_download(grid, allPhotos); }, R"("msg_id":"Download","PhotoSelection":"All")"},
        {[&] { grid_reshoot(grid, allPhotos); }, R"("msg_id":"Reshoot","PhotoSelection":"All")"},
    };
    size_t localCount = 0;
    for (const Case& c : cases) {
        g_wire.sent.clear();
        c.act();
        // There is one network node, so one message is expected. The database has no cameras, so
        // the Shoot row has no batch numbers to align and sends no SetBatchNum first.
        ASSERT_EQ(g_wire.sent.size(), 1u) << c.json;
        EXPECT_EQ(g_wire.sent[0].node, a);
        // The header's sequence number differs from send to send: compare the id and the payload.
        const std::string json = std::regex_replace(
            g_wire.sent[0].json, std::regex(R"(,"msg_seq_num":\d+,"msg_user_id":0,"msg_result":true)"), "");
        // The expected text in the table starts after msg_type and stops before the closing brace;
        // both are added here to form the whole message.
        EXPECT_EQ(json, std::string("{\"msg_type\":\"Request\",") + c.json + "}");
        // Every one of these also reaches this computer's camera thread.
        ++localCount;
        ASSERT_TRUE(pollUntil([&] { return camera.count(MSGTYPE_Request) == localCount; })) << c.json;
    }
    // The two setters also update the grid's own counters, to 41 and 7, besides sending the
    // request to the nodes.
    EXPECT_EQ(grid.sequence_num, 41u);
    EXPECT_EQ(grid.batch_num, 7u);
}

// A Single selection is logged with the camera's name from its metadata. For several cameras Shoot
// writes a general line and identify writes none.
TEST_F(GridActions, ShootAndIdentifyLogTheCamera) {
    sqlite3Script("INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
                  "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (1, 1, 'a', '1');"
                  "INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'Left 01');");
    // No node is connected, so the lines are written whether or not there is anyone to receive the
    // request.
    grid_t& grid = openGrid();
    LogCapture log(LOGCATEGORY_App, LOGLEVEL_Info);
    CameraSelection single;
    single.mode = CAMERASELECTION_Single;
    single.cameraId = CameraId(1);
    grid_shoot(grid, single);
    grid_identify(grid, single);
    CameraSelection multiple;
    multiple.mode = CAMERASELECTION_Multiple;
    multiple.cameraIds = {CameraId(1)};
    grid_shoot(grid, multiple);
    grid_identify(grid, multiple);
    // Four calls but three lines, in call order: the identify with a Multiple selection adds
    // nothing.
    EXPECT_EQ(log.messages(LOGLEVEL_Info),
              (std::vector<std::string>{"SHOOT: Left 01", "identifying camera: Left 01",
                                        "SHOOT: multiple cameras"}));
}

// Who gets an announcement: the network unless the message being served came from a network node,
// the relay always; with no relay and no network node nothing is built.
TEST_F(GridActions, AnnouncementsFollowTheBroadcastGuard) {
    PeerThread camera("qm camera");
    PeerThread relayThread("qm relay");
    grid_t& grid = openWithLocal(camera);
    const NodeId local = grid.local_node->nodeId;
    gridnode_t* relay = grid_add_manual_node(grid, string_make("api"), string_make("API"));
    // Copied out of the grid so that the function posted to the relay thread holds just a number
    // and does not read the grid from another thread.
    const u32 relayEvents = grid.relayevent.id;
    std::atomic<bool> subscribed{false};
    // The subscription has to be made with the relay thread's own message node, so it is posted to
    // that thread.
    relayThread.post([relayEvents, &subscribed](msgnode_t& node) {
        msgnode_subscribe(node, relayEvents);
        subscribed.store(true);
    });
    // Without this wait an event could be sent before the subscription is in place, and the counts
    // below would come out too low.
    ASSERT_TRUE(pollUntil([&] { return subscribed.load(); })) << "the relay thread subscribed";

    EXPECT_FALSE(gridtask_may_broadcast(grid)) << "no relay, no network node";
    // The broadcast is asked for, but with nobody to receive it no event must be built.
    gridtask_node_updated(grid, local, true);
    pollFor(30);
    EXPECT_EQ(relayThread.count(MSGTYPE_Event), 0u) << "nothing built";

    gridnode_t* a = peer(grid, "10.0.0.2");
    grid.num_network_nodes = 1; // as the node statistics count it
    struct Case {
        const char* name;
        bool withRelay;
        gridnode_t* serving; // the node whose event is being handled
        bool toNetwork, toRelay;
    };
    // In the first row the relay thread gets the event even without a relay node: it is built for
    // the network, and the thread is subscribed to it. In the second row the change came from the
    // network, so it is not sent back, and without a relay nothing is built. The last row shows
    // that serving the local node does not hold back the network.
    const Case cases[] = {
        {"own change, no relay", false, nullptr, true, true},
        {"a network node's change, no relay", false, a, false, false},
        {"a network node's change with a relay", true, a, false, true},
        {"the camera thread's change with a relay", true, grid.local_node, true, true},
    };
    size_t relaySeen = 0;
    for (const Case& c : cases) {
        grid.relay_node = c.withRelay ? relay : nullptr; // only the field is read here
        g_wire.sent.clear();
        // Set by hand in place of real message handling, and cleared right after the call so that
        // nothing later looks like part of serving that node.
        grid.handler_eventnode = c.serving;
        gridtask_node_updated(grid, local, true);
        grid.handler_eventnode = nullptr;
        EXPECT_EQ(sentTo(a, CAMMSG_NodeUpdated), c.toNetwork ? 1u : 0u) << c.name;
        // Running total of the events the relay thread should have seen so far.
        relaySeen += c.toRelay ? 1 : 0;
        ASSERT_TRUE(pollUntil([&] { return relayThread.count(MSGTYPE_Event) == relaySeen; })) << c.name;
        EXPECT_TRUE(grid.node_stats_dirty && grid.camera_stats_dirty) << c.name;
    }
    pollFor(30);
    EXPECT_EQ(relayThread.count(MSGTYPE_Event), relaySeen);
    grid.relay_node = nullptr;
    std::atomic<bool> unsubscribed{false};
    // Captures local variables by reference, so the wait below is needed to keep them alive until
    // the posted function has run.
    relayThread.post([&](msgnode_t& node) {
        msgnode_unsubscribe(node, relayEvents);
        unsubscribed.store(true);
    });
    ASSERT_TRUE(pollUntil([&] { return unsubscribed.load(); }));
    pollFor(30);
}

// The relay is cleared through the grid as its disconnect clears it: with no network node no event is
// built any more, the node still gets no request, and a relay can be set again.
TEST_F(GridActions, ARelayClearedThroughTheGridEndsTheEventsBuiltForIt) {
    PeerThread camera("qm camera");
    PeerThread relayThread("qm relay");
    grid_t& grid = openWithLocal(camera);
    const NodeId local = grid.local_node->nodeId;
    gridnode_t* relay = grid_add_manual_node(grid, string_make("api"), string_make("API"));
    ASSERT_NE(relay, nullptr);
    // Here the relay has a live connection to its thread, so the refused request further down
    // cannot be put down to a missing connection.
    grid_node_connect(grid, relay, string_make("api"), relayThread.id(), nullptr, nullptr, nullptr);
    const u32 relayEvents = grid.relayevent.id;
    std::atomic<bool> subscribed{false};
    relayThread.post([relayEvents, &subscribed](msgnode_t& node) {
        msgnode_subscribe(node, relayEvents);
        subscribed.store(true);
    });
    ASSERT_TRUE(pollUntil([&] { return subscribed.load(); })) << "the relay thread subscribed";

    // Counts the asserts from here on. Setting, clearing twice and setting again are all expected
    // to raise none.
    AssertCapture capture;
    grid_set_relay_node(grid, relay);
    gridtask_node_updated(grid, local, true);
    // The first event proves that the path to the relay works; without it, the unchanged count
    // after the clear would prove nothing.
    ASSERT_TRUE(pollUntil([&] { return relayThread.count(MSGTYPE_Event) == 1; }));

    grid_set_relay_node(grid, nullptr);
    EXPECT_EQ(grid.relay_node, nullptr);
    EXPECT_FALSE(gridtask_may_broadcast(grid)) << "no relay, no network node";
    gridtask_node_updated(grid, local, true);
    // Gives an event built by mistake time to arrive before the count is compared again.
    pollFor(30);
    EXPECT_EQ(relayThread.count(MSGTYPE_Event), 1u) << "nothing built once the relay is cleared";
    msg_t request = header_request(CAMMSG_Shoot);
    EXPECT_FALSE(gridtask_send_request(grid, relay, &request)) << "the node still gets no request";
    grid_set_relay_node(grid, nullptr);
    EXPECT_EQ(grid.relay_node, nullptr) << "clearing no relay changes nothing";

    grid_set_relay_node(grid, relay);
    EXPECT_EQ(grid.relay_node, relay);
    gridtask_node_updated(grid, local, true);
    // One event from before the clear and one after the relay was set again. The update in between
    // added none.
    ASSERT_TRUE(pollUntil([&] { return relayThread.count(MSGTYPE_Event) == 2; }));
    EXPECT_EQ(capture.count(), 0u) << "neither the clear nor the new relay is a broken precondition";

    // The relay is cleared before the thread unsubscribes, so the grid has no relay left when the
    // subscription ends.
    grid_set_relay_node(grid, nullptr);
    std::atomic<bool> unsubscribed{false};
    relayThread.post([&](msgnode_t& node) {
        msgnode_unsubscribe(node, relayEvents);
        unsubscribed.store(true);
    });
    ASSERT_TRUE(pollUntil([&] { return unsubscribed.load(); }));
    pollFor(30);
}

TEST_F(GridActions, APingRoundReachesPendingAndReadyNetworkNodesUntracked) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    gridnode_t* ready = peer(grid, "10.0.0.2");
    gridnode_t* pending = peer(grid, "10.0.0.3", "Pending");
    // Connected like the other two and different just in its status, so it is the status that
    // keeps the ping away.
    gridnode_t* gone = peer(grid, "10.0.0.4", "Disconnected");
    gridtask_ping(grid);
    for (gridnode_t* node : {ready, pending})
        EXPECT_EQ(sentTo(node, GRIDMSG_NetworkPing), 1u);
    EXPECT_EQ(sentTo(gone, GRIDMSG_NetworkPing), 0u);
    // Goes through all captured messages, so anything other than a ping in the round would fail
    // for lack of a timestamp.
    for (const Sent& sent : g_wire.sent) {
        EXPECT_EQ(msg_flags(&sent.header) & MSGFLAG_Untracked, u32(MSGFLAG_Untracked));
        EXPECT_NE(sent.json.find("\"NetworkTimestamp\":"), std::string::npos) << sent.json;
    }
    // Consistent with the untracked flag: a ping that waited for a reply would add an entry here
    // in each round.
    EXPECT_EQ(array_size(ready->pending_requests), 0u) << "pings are not kept";
    pollFor(30);
    // The local node is left out of the round.
    EXPECT_EQ(seenByLocal(camera, GRIDMSG_NetworkPing), 0u);
}

// Photo 1 is marked as scanned but has no barcode row; photo 2 has barcode text but is not marked.
// Updating photo 1 twice must create one record, and updating photo 2 none.
TEST_F(GridActions, AScannedPhotoGetsItsMissingBarcodeRecordOnce) {
    grid_t& grid = openGrid();
    sqlite3Script(
        "INSERT INTO photos (id, uuid, computed_name, barcode_info, barcode_format, is_scanned) VALUES "
        "(1, 'p1', 'IMG_0001', 'ORDER-77', 'QRCode', 1), (2, 'p2', 'IMG_0002', 'ORDER-78', 'QRCode', 0);");
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
    gridtask_photo_updated(grid, PhotoId(1), true);
    gridtask_photo_updated(grid, PhotoId(1), true);
    gridtask_photo_updated(grid, PhotoId(2), true);
    // The query has no filter, so a second record, whether a duplicate for photo 1 or one for
    // photo 2, would add a line to the result and fail the comparison.
    EXPECT_EQ(sqlite3("SELECT info, format, origin, photo_id FROM barcodes"), "ORDER-77|QRCode|PHOTO|1");
    EXPECT_EQ(log.count(LOGLEVEL_Info, "created barcode record for photo: IMG_0001"), 1u) << log.text();
}

TEST_F(GridActions, OptionsReachTheLocalNodeInFullAndThenEveryNodeWithoutFolders) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithLocal(camera);
    // The endpoint set here is expected again in the OptionsUpdated event, where it tells the
    // receiver which node the options belong to.
    grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
    gridnode_t* a = peer(grid, "10.0.0.2");
    grid.num_network_nodes = 1; // as the node statistics count it
    gridoptions_t options;
    cameraoptions_init(options);
    // The changes are made on a separate copy, so the grid can still compare the new options with
    // its current ones and notice the new folder.
    ASSERT_TRUE(cameraoptions_copy(options, grid.options));
    // A path that this test does not create. The check of the log line below therefore accepts the
    // form with known and the form with unknown free space.
    const std::string folder = m_home.dir().file("Shoot 12");
    string_copy_cstr(options.download_path, folder.c_str());
    string_copy_cstr(options.application_name, "Studio B");
    options.liveview_consumer = true;

    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
    ASSERT_TRUE(grid_set_options(grid, options));
    // The copy belongs to the test and is freed here. The checks that follow read the log, the
    // database and the wire, not the options.
    cameraoptions_free(options);
    const std::vector<std::string> lines = log.messages(LOGLEVEL_Info);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines[0] == "download folder updated (free space unknown): " + folder ||
                (lines[0].rfind("download folder updated (", 0) == 0 &&
                 lines[0].find(" GB free): " + folder) != std::string::npos))
        << lines[0];
    // The new application name becomes the node's name and the liveview flag is stored as 1, so
    // the local node's row follows its options.
    EXPECT_EQ(sqlite3("SELECT name, is_liveview_consumer FROM nodes WHERE id = " +
                      std::to_string(grid.local_node->nodeId.value)),
              "Studio B|1");
    EXPECT_EQ(sentTo(a, CAMMSG_SetOptions), 0u) << "a P2P node sends its options to no network node";
    // Two SetOptions requests reach the camera thread for one change.
    ASSERT_TRUE(pollUntil([&] { return seenByLocal(camera, CAMMSG_SetOptions) == 2; })) << "full, then short";
    bool announced = false;
    for (const Sent& sent : g_wire.sent) {
        // Other messages may be in the record as well, so they are skipped. The flag below makes
        // sure that the loop did find an OptionsUpdated event.
        if (msg_id(&sent.header) != CAMMSG_OptionsUpdated) continue;
        announced = true;
        EXPECT_NE(sent.json.find("\"NodeSelection\":\"Single\""), std::string::npos) << sent.json;
        EXPECT_NE(sent.json.find("\"NodeEndpoint\":\"tcp://10.0.0.1:54443\""), std::string::npos)
            << sent.json;
        EXPECT_NE(sent.json.find("Studio B"), std::string::npos) << sent.json;
    }
    EXPECT_TRUE(announced);
}

// CameraUpdated carries the groups asked for, the camera's metadata whenever its status is given,
// and the local node's key for a camera of this computer.
TEST_F(GridActions, CameraUpdatedCarriesMetadataWithStatusAndTheLocalKey) {
    grid_t& grid = openGrid();
    grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
    gridnode_t* a = peer(grid, "10.0.0.2");
    grid.num_network_nodes = 1; // as the node statistics count it
    // Camera 1 is on this computer and camera 2 on peer a. Both have a status, a battery level and
    // a name, so a field missing from a message was left out on purpose and not for lack of data.
    sqlite3Script(
        "INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
        "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id, status, battery_level) "
        "VALUES (1, 1, 'Canon|EOS R5|1', '1', " +
        std::to_string(grid.local_node->nodeId.value) + ", 'Ready', 80), (2, 1, 'Canon|EOS R5|2', '2', " +
        std::to_string(a->nodeId.value) +
        ", 'Busy', 30);"
        "INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'Left 01'), (2, 'Right 01');");
    struct Case {
        const char* name;
        s64 camera;
        u32 mask;
        std::vector<const char*> present, absent;
    };
    // Asking for the battery alone must bring neither status nor name. Another node's camera comes
    // without a NodeKey, because that key is added for cameras of this computer.
    const Case cases[] = {
        {"status of a local camera",
         1,
         CAMERAUPDATEFLAG_Status,
         {R"("CameraKey":"Canon|EOS R5|1")", R"("CameraStatus":"Ready")", R"("CameraName":"Left 01")",
          R"("NodeKey":"10.0.0.1")"},
         {"\"CameraBatterylevel\""}},
        {"battery of a local camera",
         1,
         CAMERAUPDATEFLAG_Battery,
         {R"("CameraBatterylevel":80)", R"("NodeKey":"10.0.0.1")"},
         {"\"CameraStatus\"", "\"CameraName\""}},
        {"status of another node's camera",
         2,
         CAMERAUPDATEFLAG_Status,
         {R"("CameraStatus":"Busy")", R"("CameraName":"Right 01")"},
         {"\"NodeKey\""}},
    };
    for (const Case& c : cases) {
        g_wire.sent.clear();
        // Cleared for each row, so the check after the call shows that this very update marked
        // both statistics as out of date.
        grid.camera_stats_dirty = grid.node_stats_dirty = false;
        gridtask_camera_updated(grid, CameraId(c.camera), c.mask, 0, 0, true);
        EXPECT_TRUE(grid.camera_stats_dirty && grid.node_stats_dirty) << c.name;
        ASSERT_EQ(sentTo(a, CAMMSG_CameraUpdated), 1u) << c.name;
        const std::string& json = g_wire.sent[0].json;
        for (const char* field : c.present)
            EXPECT_NE(json.find(field), std::string::npos) << c.name << ": " << field << " in " << json;
        for (const char* field : c.absent)
            EXPECT_EQ(json.find(field), std::string::npos) << c.name << ": " << field << " in " << json;
    }
}

// The periodic update pings Pending and Ready network nodes once every 2 seconds of the tick
// clock, with the wall-clock time in microseconds, untracked.
TEST_F(GridActions, TheUpdatePingsOnceEveryTwoSeconds) {
    // Created before the grid is opened, so the grid's tick clock is under the test's control from
    // the start.
    FakeClock clock;
    grid_t& grid = openGrid();
    gridnode_t* ready = peer(grid, "10.0.0.2");
    gridnode_t* pending = peer(grid, "10.0.0.3", "Pending");
    struct Case {
        s64 advance_ms;
        size_t rounds; // rounds so far
    };
    // Traced on the tick clock: the first update at 0 ms pings at once, 1000 and 1999 ms are too
    // early, and 2000 ms gives round two. At 9000 ms there is a single round three, so missed
    // rounds are not made up for, and 9100 ms is again too early.
    const Case cases[] = {{0, 1}, {1000, 1}, {999, 1}, {1, 2}, {7000, 3}, {100, 3}};
    for (const Case& c : cases) {
        clock.advance(c.advance_ms, TimeUnit::Milliseconds);
        // Read from the real system clock, because the fake clock moves the ticks that space the
        // rounds and not the time written into the ping.
        const s64 before = std::chrono::duration_cast<std::chrono::microseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        // The wire is not cleared, since the round counts are totals. This index marks where the
        // messages of the coming update start.
        const size_t sent = g_wire.sent.size();
        grid_update(grid);
        for (gridnode_t* node : {ready, pending})
            EXPECT_EQ(sentTo(node, GRIDMSG_NetworkPing), c.rounds) << "after " << c.advance_ms << " ms";
        for (size_t i = sent; i < g_wire.sent.size(); ++i) {
            const Sent& one = g_wire.sent[i];
            if (msg_id(&one.header) != GRIDMSG_NetworkPing) continue;
            // Compares the whole flags value, so no flag other than Untracked may be set.
            EXPECT_EQ(msg_flags(&one.header), u32(MSGFLAG_Untracked)) << one.json;
            const size_t at = one.json.find("\"NetworkTimestamp\":");
            ASSERT_NE(at, std::string::npos) << one.json;
            // 19 is the length of "NetworkTimestamp": with its two quotes and the colon, so the
            // number is read from the character right after it.
            const long long stamp = std::atoll(one.json.c_str() + at + 19);
            EXPECT_GE(stamp, before) << "wall-clock microseconds";
            // The stamp may be at most a minute later than the time read before the call. A value
            // in milliseconds would already fail the lower bound, being about a thousand times too
            // small.
            EXPECT_LT(stamp, before + 60 * 1000000ll) << "wall-clock microseconds";
        }
    }
    EXPECT_EQ(array_size(ready->pending_requests), 0u) << "pings are not kept";
}

// A changed download folder is logged with its free space when the volume reports it.
TEST_F(GridActions, ANewDownloadFolderIsLoggedWithItsFreeSpace) {
    grid_t& grid = openGrid();
    const std::string existing = m_home.dir().path();
    const std::string missing = m_home.dir().file("no such folder");
    struct statvfs st {};
    ASSERT_EQ(::statvfs(existing.c_str(), &st), 0);
    // Blocks available to ordinary users times the block size, in units of 2^30 bytes: 262144
    // blocks of 4096 bytes give 1.0. The casts keep the product in 64 bits.
    const double gigabytes = double(u64(st.f_bavail) * u64(st.f_frsize)) / double(u64(1) << 30);
    ASSERT_GT(gigabytes, 0.0) << "the test folder's volume reports no free space";
    struct Case {
        std::string folder;
        bool known;
    };
    // The missing folder comes twice in a row: the first time it is a change and is logged, the
    // second time it is not.
    const Case cases[] = {{existing, true}, {missing, false}, {missing, false}};
    std::string previous;
    for (const Case& c : cases) {
        gridoptions_t options;
        cameraoptions_init(options);
        // Starts from the grid's current options, so the download folder is the one thing that can
        // differ in each round.
        ASSERT_TRUE(cameraoptions_copy(options, grid.options));
        string_copy_cstr(options.download_path, c.folder.c_str());
        LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
        ASSERT_TRUE(grid_set_options(grid, options));
        cameraoptions_free(options);
        // Other Info lines of the same category are left out, so the counts below are about the
        // folder message alone.
        std::vector<std::string> lines;
        for (const std::string& line : log.messages(LOGLEVEL_Info))
            if (line.rfind("download folder updated", 0) == 0) lines.push_back(line);
        // Empty in the first round, so the existing folder counts as changed there.
        if (c.folder == previous) {
            EXPECT_TRUE(lines.empty()) << "an unchanged folder is not logged again";
        } else if (!c.known) {
            EXPECT_EQ(lines,
                      std::vector<std::string>{"download folder updated (free space unknown): " + c.folder});
        } else {
            ASSERT_EQ(lines.size(), 1u);
            double logged = -1.0;
            // Room for the 511 characters the format allows plus the terminating zero. The format
            // reads up to the line end, so a path with spaces stays whole.
            char rest[512] = {};
            // Both the number and the path must be read; the assert guards the comparisons below,
            // which use them.
            ASSERT_EQ(std::sscanf(lines[0].c_str(), "download folder updated (%lf GB free): %511[^\n]",
                                  &logged, rest),
                      2)
                << lines[0];
            EXPECT_EQ(rest, c.folder);
            EXPECT_NEAR(logged, gigabytes, 1.0) << lines[0]; // other programs write to the volume meanwhile
            EXPECT_NE(lines[0].find(" GB free"), std::string::npos);
            EXPECT_NE(lines[0].find('.'), std::string::npos) << "two decimals: " << lines[0];
        }
        previous = c.folder;
    }
}

// PhotoUpdated carries the photo and, for a photo of this computer, the local node's key; NodeUpdated
// carries the node's full fields, with the local node's own figures.
TEST_F(GridActions, PhotoAndNodeUpdatesCarryTheirFields) {
    grid_t& grid = openGrid();
    grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
    gridnode_t* a = peer(grid, "10.0.0.2");
    grid.num_network_nodes = 1; // as the node statistics count it
    // One photo of this computer and one of peer a, to show that NodeKey is added for the first
    // and left out for the second.
    sqlite3Script("INSERT INTO photos (id, uuid, node_id, computed_name) VALUES (1, 'p1', " +
                  std::to_string(grid.local_node->nodeId.value) + ", 'IMG_0001'), (2, 'p2', " +
                  std::to_string(a->nodeId.value) + ", 'IMG_0002');");
    // An id of 0 marks the row in which nothing at all may be sent.
    struct Case {
        const char* name;
        std::function<void()> act;
        u16 id;
        std::vector<const char*> present, absent;
    };
    // The local node's update carries figures such as time, platform, disk space and memory use. A
    // network node's update has its key, name and version, and must not contain the date or the
    // platform.
    const Case cases[] = {
        {"a photo of this computer",
         [&] { gridtask_photo_updated(grid, PhotoId(1), true); },
         CAMMSG_PhotoUpdated,
         {R"("PhotoKey":"p1")", R"("NodeKey":"10.0.0.1")"},
         {}},
        {"a photo of another node",
         [&] { gridtask_photo_updated(grid, PhotoId(2), true); },
         CAMMSG_PhotoUpdated,
         {R"("PhotoKey":"p2")"},
         {"\"NodeKey\""}},
        {"without broadcast", [&] { gridtask_photo_updated(grid, PhotoId(1), false); }, 0, {}, {}},
        {"the local node",
         [&] { gridtask_node_updated(grid, grid.local_node->nodeId, true); },
         CAMMSG_NodeUpdated,
         {R"("NodeSelection":"Single")", R"("NodeKey":"10.0.0.1")",
          R"("NodeEndpoint":"tcp://10.0.0.1:54443")", "\"NodeName\":", "\"NodeVersion\":",
          "\"NodeIsLiveviewConsumer\":", "\"NodeDateTime\":", "\"NodeUpTime\":", R"("NodePlatform":"linux")",
          "\"NodeDiskSpace\":", "\"NodeMemoryUsage\":"},
         {}},
        {"a network node",
         [&] { gridtask_node_updated(grid, a->nodeId, true); },
         CAMMSG_NodeUpdated,
         {R"("NodeKey":"10.0.0.2")", "\"NodeName\":", "\"NodeVersion\":"},
         {"\"NodeDateTime\":", "\"NodePlatform\":"}},
    };
    for (const Case& c : cases) {
        g_wire.sent.clear();
        c.act();
        if (c.id == 0) {
            EXPECT_TRUE(g_wire.sent.empty()) << c.name;
            continue;
        }
        // The count has to be 1 before the first captured message is read.
        ASSERT_EQ(sentTo(a, c.id), 1u) << c.name;
        const std::string& json = g_wire.sent[0].json;
        // Updates go out as events, which expect no reply, and not as requests.
        EXPECT_EQ(msg_type(&g_wire.sent[0].header), MSGTYPE_Event) << c.name;
        for (const char* field : c.present)
            EXPECT_NE(json.find(field), std::string::npos) << c.name << ": " << field << " in " << json;
        for (const char* field : c.absent)
            EXPECT_EQ(json.find(field), std::string::npos) << c.name << ": " << field << " in " << json;
    }
}

} // namespace actions_tests
