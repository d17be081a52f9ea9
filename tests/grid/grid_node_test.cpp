/*
 * Checks how a grid connects, disconnects, times out and synchronises its nodes, and how it reads
 * what they send, by running a real grid against a real database with network sockets replaced by
 * recorders. Outgoing messages pass through capture_send into g_wire; incoming ones are built by
 * hand and pushed in with msgsocket_forward, so the grid handles them before the call returns.
 * Requests from other threads arrive through PeerThread and need polling instead. Results are read
 * mainly from the nodes table with SQL, and otherwise from the node's own fields. g_wire and
 * g_targets are globals shared by the callbacks and the tests, so SetUp resets them before a test
 * opens its grid.
 */
#include "qm/grid/gridnode.h"

#include "grid_fixture.h"
#include "qm/camera/camera.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/json.h"
#include "qm/core/log.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridtask.h"
#include "qm/grid/gridtransfer.h"
#include "qm/camera/camerafields.h"
#include "qm/core/buffer.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

// The wire stand-ins and handlers of this file are its own (the grid test files build together).
namespace node_tests {

namespace {

// What left through the network nodes' sockets, and how often a close function ran.
struct Wire {
    // Index i here and in sentTo describes one message, so the two vectors are filled together and
    // must be cleared together.
    std::vector<msg_t> sent;               // headers of every message sent to a network node
    std::vector<const gridnode_t*> sentTo; // the node each of them was sent to
    int closes = 0;
    int events = 0;
    // Whether a NetworkPing left for the node among the messages sent from `from` on.
    bool pinged(const gridnode_t* node, size_t from) const { return count(node, GRIDMSG_NetworkPing, from) > 0; }
    // How many requests `id` left for the node among the messages sent from `from` on.
    size_t count(const gridnode_t* node, u16 id, size_t from) const {
        // Callers take sent.size() as a bookmark before an action and pass it as `from`, so the
        // count covers what that action sent. Replies and events with the same id are skipped by
        // the type check.
        size_t n = 0;
        for (size_t i = from; i < sent.size(); ++i) {
            if (sentTo[i] == node && msg_id(&sent[i]) == id && msg_type(&sent[i]) == MSGTYPE_Request) n++;
        }
        return n;
    }
};
// Global because the send, close and event callbacks are plain functions with no fixture to reach.
Wire g_wire;

// Keeps a copy of the header, not the fields behind it, so a recorded message still gives its id,
// type, sequence number and source after the sender has reused its builder. Returning true reports
// the send as successful.
bool capture_send(msgsocket_t&, const msg_t* msg, void* node) {
    msg_t header;
    // Copying bytes instead of the pointer matters: the message belongs to the caller and may be
    // gone or overwritten when a test looks at it.
    std::memcpy(&header, msg, sizeof(header));
    g_wire.sent.push_back(header);
    g_wire.sentTo.push_back(static_cast<const gridnode_t*>(node));
    return true;
}

// Lets a test tell a real close from a session reset, which leaves the socket attached and this
// count unchanged.
void count_close(gridnode_t&) {
    g_wire.closes++;
}

void count_event(grid_t&, gridnode_t&, const msg_t*) {
    g_wire.events++;
}

// Forwards the request to the node at the front of g_targets, keeping a copy of its header in the
// node's pending requests as the send filter does for network nodes.
std::vector<gridnode_t*> g_targets;
// The task gains one count per target, so it stays open until the targets have answered. The
// requests go straight through the grid's msgnode and not through gridtask_send_request, which is
// why they also reach a node that is still Pending. With no targets the closing release is the one
// step left.
void forward_request(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    for (gridnode_t* target : g_targets) {
        msg_t out = header_request(msg_id(request));
        // Counted before the send, so the task already expects the answer when the request leaves.
        task_incr(task);
        if (msgnode_send_request(grid.msgnode, target->dst_id, task->mapping, &out)) {
            // Appended after the send, so the stored header holds whatever the send filled in and
            // an answer can be matched against it. In-process targets get no such record.
            if (target->is_network) array_append(target->pending_requests, out);
        } else {
            // Takes back the count of a request that did not leave; otherwise the task would wait
            // for an answer nobody will send.
            task_decr(task, true);
        }
    }
    // Gives up the handler's own hold on the task once the counts of the targets are in place, so
    // the task cannot finish halfway through the loop.
    grid_task_release(grid, task, true);
}

} // namespace

// Fixture whose handler table starts out with three entries, so a test sees the node logic without
// the grid's default handlers acting on the same messages. Tests that need a default handler copy
// it into m_handlers.
class GridNode : public GridTest {
protected:
    void SetUp() override {
        GridTest::SetUp();
        // The globals outlive a test, so leftover messages or targets, whose node pointers belong
        // to an earlier grid, would otherwise leak into this one.
        g_wire = Wire();
        g_targets.clear();
        m_handlers.request[grid_handler_index(CAMMSG_DetectCameras)] = forward_request;
        m_handlers.event[grid_handler_index(CAMMSG_CameraUpdated)] = count_event;
        m_handlers.event[grid_handler_index(CAMMSG_NodeUpdated)] = count_event;
    }
    // The grid is given the address of m_handlers, not a copy, so an entry changed after the open
    // takes effect for the next message. One test relies on this to add SetOptions late.
    grid_t& openWithHandlers() {
        grid_t& grid = openGrid();
        grid.handlers = &m_handlers;
        return grid;
    }
    // A network node connected as the ZeroMQ layer connects it: its own socket, destination 0.
    gridnode_t* connectPeer(grid_t& grid, const char* address, const char* endpoint) {
        // Finds the node by its address or makes it, so connecting the same address twice yields
        // the same node with its failure counters intact.
        gridnode_t* node = grid_network_node(grid, string_make(address), true);
        // An EXPECT and not an ASSERT because the ASSERT macros return without a value and cannot
        // be used in a function that returns a pointer.
        EXPECT_NE(node, nullptr);
        grid_node_connect(grid, node, string_make(endpoint), 0, capture_send, count_close, &g_wire);
        return node;
    }
    // The columns text is pasted into the SELECT as it stands, so callers can pass an SQL
    // expression that joins several columns into one string and compare them in one go.
    std::string row(const gridnode_t* node, const char* columns) {
        return sqlite3(std::string("SELECT ") + columns +
                       " FROM nodes WHERE id = " + std::to_string(node->nodeId.value));
    }
    // A reply from the peer to one of the grid's requests, entering through the node's socket.
    bool reply(gridnode_t* node, const msg_t& request, bool nack = false, u32 flags = 0) {
        msg_t answer = header_request(msg_id(&request), MSGTYPE_Reply);
        answer.seq_num = request.seq_num;
        answer.user_id = request.user_id;
        answer.flags = flags | (nack ? u32(MSGFLAG_Nack) : 0u);
        // Source and destination swap: the answer goes back to the msgnode that sent the request.
        answer.dst_id = request.src_id;
        return msgsocket_forward(node->socket, request.src_id, &answer);
    }
    gridhandlers_t m_handlers;
};

// Covers the three kinds of node in turn: the local one backed by a camera thread, an in-process
// one with just a destination, and network peers with sockets, timers and pings.
TEST_F(GridNode, ConnectDependsOnTheKindOfNode) {
    PeerThread camera("qm camera");
    grid_t& grid = openWithHandlers();
    sqlite3Script("INSERT INTO nodes (address, is_network, is_liveview_consumer) VALUES ('10.0.0.3', 1, 1);");

    // The local node: Ready, and the camera thread's events reach the grid.
    gridnode_t* local = grid.local_node;
    // In-process nodes pass a destination id and no send or close function; network nodes do the
    // opposite and pass 0.
    grid_node_connect(grid, local, string_make("thread"), camera.id(), nullptr, nullptr, nullptr);
    EXPECT_EQ(local->dst_id, camera.id());
    EXPECT_FALSE(local->is_network);
    EXPECT_EQ(row(local, "status"), "Ready");
    // Sent from the camera's own thread, so it arrives at the grid later and the test has to poll
    // for it.
    camera.post([](msgnode_t& node) {
        msg_t event = header_request(CAMMSG_CameraUpdated, MSGTYPE_Event);
        msgnode_send_event(node, &event);
    });
    ASSERT_TRUE(pollUntil([&] { return g_wire.events == 1; })) << "the grid subscribed to the camera thread";

    // An in-process node: only its destination.
    gridnode_t* api = grid_add_manual_node(grid, string_make("api"), string_make("API"));
    grid_node_connect(grid, api, string_make("api"), 77, nullptr, nullptr, nullptr);
    EXPECT_EQ(api->dst_id, 77u);
    EXPECT_EQ(api->num_connections, 1u);

    // Network nodes: a socket of their own named after the endpoint, Pending, timers, a ping round.
    FakeClock clock;
    // Deliberately different from the 5 seconds of the reconnect timer, so the two timer checks
    // below cannot pass with the timers mixed up.
    grid.options.node_timeout = 12;
    struct Case {
        const char* address;
        bool consumer;
    };
    std::vector<gridnode_t*> connected;
    for (const Case& c : {Case{"10.0.0.2", false}, Case{"10.0.0.3", true}}) {
        const size_t before = g_wire.sent.size();
        // Both peers get the same endpoint text although their addresses differ, which shows that
        // the socket's name comes from the endpoint and not from the node's address.
        gridnode_t* node = connectPeer(grid, c.address, "tcp://10.0.0.2:54443");
        ASSERT_NE(node, nullptr);
        // The connect's ping round is on the wire at once, to the node just connected and to those
        // still Pending.
        connected.push_back(node);
        // The second round also goes to the first peer, since that one has not answered and is
        // still Pending: one ping target in the first pass, two in the second.
        for (const gridnode_t* pinged : connected)
            EXPECT_TRUE(g_wire.pinged(pinged, before)) << c.address << " pings " << text(pinged->address);
        EXPECT_TRUE(node->is_network);
        // The 0 given at the connect has been replaced by the id of the node's new socket.
        EXPECT_EQ(node->dst_id, msgsocket_id(node->socket));
        EXPECT_TRUE(msgsocket_is_attached(node->socket));
        String name;
        EXPECT_TRUE(msgnode_get_name(node->dst_id, name));
        EXPECT_EQ(text(name), "tcp://10.0.0.2:54443");
        EXPECT_EQ(text(node->endpoint), "tcp://10.0.0.2:54443");
        EXPECT_EQ(row(node, "status"), "Pending") << c.address;
        EXPECT_EQ(timer_remaining(node->reconnect_timer, TimeUnit::Seconds), 5);
        EXPECT_EQ(timer_remaining(node->reply_timer, TimeUnit::Seconds), 12);
        EXPECT_EQ(node->num_connections, 1u);
    }
    // Each connection started a ping round and sent nothing else; count only what follows.
    for (const msg_t& sent : g_wire.sent)
        EXPECT_EQ(msg_id(&sent), GRIDMSG_NetworkPing);
    // Cleared together with sentTo so that indexes keep matching and the count below starts from
    // zero.
    g_wire.sent.clear();
    g_wire.sentTo.clear();
    // What the grid publishes for the network reaches every network node; live view frames only the
    // consumer.
    for (msgnode_t* publisher : {&grid.networkevent, &grid.lvevent}) {
        msg_t event = header_request(CAMMSG_LiveviewUpdated, MSGTYPE_Event);
        msgnode_send_event(*publisher, &event);
    }
    EXPECT_EQ(g_wire.sent.size(), 3u);
    grid_node_disconnect(grid, local); // as the application does when the camera thread ends
}

// Checks the stored endpoint from both sides: the connect writes it to the row, and a later open
// takes it back if it is a single endpoint with a port that names the node's own address.
TEST_F(GridNode, AConnectedNodesEndpointIsStoredAndComesBackAfterTheGridOpensAgain) {
    grid_t& grid = openWithHandlers();
    gridnode_t* node = connectPeer(grid, "10.0.0.2", "tcp://10.0.0.2:60001");
    EXPECT_EQ(row(node, "endpoint"), "tcp://10.0.0.2:60001") << "the endpoint is written at the connect";
    // Rows an earlier run (or an older program) may have left.
    sqlite3Script("INSERT INTO nodes (address, endpoint, is_network) VALUES "
                  "('10.0.0.3', 'tcp://10.0.0.99:60002', 1), ('localhost', 'tcp://localhost:60003', 1), "
                  "('10.0.0.4', 'tcp://10.0.0.4:0', 1), ('10.0.0.5', NULL, 1), "
                  "('10.0.0.6', 'tcp://10.0.0.6:60004;10.0.0.9:1', 1);");
    // The rows survive in the database while the grid and its nodes are dropped, so whatever the
    // second grid knows about endpoints it has read from the table.
    grid_close(grid);
    m_grid.reset();

    grid_t& again = openWithHandlers();
    struct Case {
        const char* address;
        const char* endpoint; // the node's endpoint after the open
    };
    // Just the first row passes each condition. The others fail one apiece and come back with an
    // empty endpoint, yet the nodes themselves still exist and are network nodes.
    const Case cases[] = {
        {"10.0.0.2", "tcp://10.0.0.2:60001"}, // stored at the connect
        {"10.0.0.3", ""},                     // names another host
        {"localhost", ""},                    // a key that is no address
        {"10.0.0.4", ""},                     // no port
        {"10.0.0.5", ""},                     // none stored: the network layer uses its own port
        {"10.0.0.6", ""},                     // more than one endpoint
    };
    for (const Case& c : cases) {
        gridnode_t* opened = grid_network_node(again, string_make(c.address), false);
        ASSERT_NE(opened, nullptr) << c.address;
        EXPECT_TRUE(opened->is_network) << c.address;
        EXPECT_EQ(text(opened->endpoint), c.endpoint) << c.address;
    }
}

// Follows one peer from Pending to Ready to timed out, then checks that options received from it
// cannot set a timeout below 5 seconds.
TEST_F(GridNode, OnlyARepliesMakesAPendingNodeReadyAndKeepsItAlive) {
    FakeClock clock;
    grid_t& grid = openWithHandlers();
    grid.options.node_timeout = 20;
    gridnode_t* node = connectPeer(grid, "10.0.0.2", "tcp://10.0.0.2:54443");
    ASSERT_NE(node, nullptr);

    // An event from a Pending node does not make it Ready and does not restart the reply timer.
    clock.advance(5, TimeUnit::Seconds);
    // Addressed to the grid's msgnode, so it takes the same way in as a reply and differs from one
    // by its type.
    msg_t event = header_request(CAMMSG_NodeUpdated, MSGTYPE_Event);
    EXPECT_TRUE(msgsocket_forward(node->socket, grid.msgnode.id, &event));
    EXPECT_EQ(g_wire.events, 1);
    EXPECT_EQ(row(node, "status"), "Pending");
    // The timer was started with 20 seconds at the connect and 5 have passed. A restart by the
    // event would show 20 here.
    EXPECT_EQ(timer_remaining(node->reply_timer, TimeUnit::Seconds), 15);

    // A reply does, and carries the peer's mode in its header.
    grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
    // The ping lives in the grid's builder, so the lock has to be held until the send has taken
    // it.
    msgbuilder_lock(grid.builder);
    msg_t* ping = nullptr;
    ASSERT_TRUE(grid_msg_begin(grid, grid.builder, GRIDMSG_NetworkPing) &&
                grid_msg_end(grid, grid.builder, MSGTYPE_Request, &ping));
    ASSERT_TRUE(msgnode_send_request(grid.msgnode, node->dst_id, 0, ping));
    msgbuilder_unlock(grid.builder);
    {
        // The peer answers as a Master.
        msgbuilder_t peer{};
        // The answer is built in a builder of its own, apart from the one the grid uses for its
        // messages.
        msgbuilder_init(peer);
        msgbuilder_lock(peer);
        msg_t* answer = nullptr;
        ASSERT_TRUE(msgbuilder_begin(peer, GRIDMSG_NetworkPing, MSGDATATYPE_Object) &&
                    msgbuilder_add_str(peer, GRIDFIELD_NetworkMode, string_make("Master")) &&
                    msgbuilder_end(peer, &answer));
        // Refers into a vector that grows with every send, so it must not be used after the
        // forward below, which may make the grid send again.
        const msg_t& request = g_wire.sent.back();
        // The type and the addressing are written after msgbuilder_end, since the header can be
        // reached once the message is finished.
        answer->msg_type = MSGTYPE_Reply;
        answer->seq_num = request.seq_num;
        answer->dst_id = request.src_id;
        EXPECT_TRUE(msgsocket_forward(node->socket, grid.msgnode.id, answer));
        msgbuilder_unlock(peer);
        msgbuilder_term(peer);
    }
    EXPECT_EQ(row(node, "status || '|' || network_mode"), "Ready|Master");
    // Back to the full 20 seconds, counted from the reply and not from the connect.
    EXPECT_EQ(timer_remaining(node->reply_timer, TimeUnit::Seconds), 20);
    EXPECT_FALSE(grid_node_is_timed_out(grid, node));
    // Moves exactly the length of the timeout, which pins the boundary: a node counts as timed out
    // when the timer reaches zero, not one step later.
    clock.advance(20, TimeUnit::Seconds);
    EXPECT_TRUE(grid_node_is_timed_out(grid, node)) << "no reply for NodeTimeout seconds";

    // The Master's options cannot give the grid a node timeout that drops every peer at once: a
    // freshly connected node has time to answer.
    m_handlers.request[grid_handler_index(CAMMSG_SetOptions)] =
        grid_default_handlers().request[grid_handler_index(CAMMSG_SetOptions)];
    // Asks for a node timeout of 0, with which a peer would be timed out at the moment it is
    // connected.
    MessageBox options(CAMMSG_SetOptions, MSGTYPE_Request, [](msgbuilder_t& b) {
        add_text(b, GRIDFIELD_NetworkMode, "Master");
        EXPECT_TRUE(msgbuilder_add_u32(b, CAMFIELD_NodeTimeout, 0));
    });
    options.msg()->seq_num = 9;
    EXPECT_TRUE(msgsocket_forward(node->socket, grid.msgnode.id, options.msg()));
    // The requested 0 has been raised to the lower limit of 5.
    EXPECT_EQ(grid.options.node_timeout, 5u);
    gridnode_t* fresh = connectPeer(grid, "10.0.0.4", "tcp://10.0.0.4:54443");
    EXPECT_FALSE(grid_node_is_timed_out(grid, fresh));
    clock.advance(5, TimeUnit::Seconds);
    EXPECT_TRUE(grid_node_is_timed_out(grid, fresh)) << "the shortest node timeout is 5 seconds";
}

// Counts a connection that ends before the peer has answered as failed. Logging stays on for two
// of them and goes off at the third, and a single reply resets both the count and the flag.
TEST_F(GridNode, ThirdFailedConnectionStopsTheLoggingAndReadySetsItAgain) {
    FakeClock clock;
    grid_t& grid = openWithHandlers();
    gridnode_t* node = nullptr;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        node = connectPeer(grid, "10.0.0.2", "tcp://10.0.0.2:54443");
        // The peer has sent nothing, so this disconnect adds to the failures instead of ending a
        // working connection.
        grid_node_disconnect(grid, node);
        // True after attempts 1 and 2, false after attempt 3.
        EXPECT_EQ(node->log_connections, attempt < 3) << "attempt " << attempt;
        EXPECT_EQ(row(node, "status"), "Disconnected");
    }
    EXPECT_EQ(g_wire.closes, 3);
    // The clock has stood still since the last connect, so the whole 5 seconds of the reconnect
    // timer are left.
    EXPECT_FALSE(grid_node_should_reconnect(grid, node)) << "5 s must pass first";
    clock.advance(5, TimeUnit::Seconds);
    EXPECT_TRUE(grid_node_should_reconnect(grid, node));

    node = connectPeer(grid, "10.0.0.2", "tcp://10.0.0.2:54443");
    msg_t request = header_request(GRIDMSG_NetworkPing);
    // Sends a ping of its own after the connect's round, so the last recorded header is certain to
    // be one that can be answered.
    ASSERT_TRUE(msgnode_send_request(grid.msgnode, node->dst_id, 0, &request));
    EXPECT_TRUE(reply(node, g_wire.sent.back()));
    EXPECT_EQ(row(node, "status"), "Ready");
    EXPECT_TRUE(node->log_connections);
    EXPECT_EQ(node->num_failed_connects, 0u);
}

// Whether to reconnect depends on the pair of modes, this grid's own and the one stored in the
// peer's row. The table holds two rejected pairs and two accepted ones.
TEST_F(GridNode, ANodeOfARejectedModeIsNotReconnected) {
    FakeClock clock;
    grid_t& grid = openWithHandlers();
    struct Case {
        GridNetworkMode own;
        const char* peer;
        bool reconnect;
    };
    const Case cases[] = {{GRIDNETWORKMODE_P2P, "Slave", false},
                          {GRIDNETWORKMODE_P2P, "Master", true},
                          {GRIDNETWORKMODE_Slave, "P2P", false},
                          {GRIDNETWORKMODE_Master, "Slave", true}};
    int n = 0;
    for (const Case& c : cases) {
        grid.options.network_mode = c.own;
        const std::string address = "10.0.1." + std::to_string(++n);
        gridnode_t* node = connectPeer(grid, address.c_str(), "tcp://x:1");
        // Written after the connect, as if learned from the peer, and read again when the grid
        // decides about reconnecting.
        sqlite3("UPDATE nodes SET network_mode = '" + std::string(c.peer) + "' WHERE address = '" + address +
                "'");
        grid_node_disconnect(grid, node);
        // 6 seconds run out the 5 second reconnect timer, so a false answer below can come from
        // the mode alone.
        clock.advance(6, TimeUnit::Seconds);
        EXPECT_EQ(grid_node_should_reconnect(grid, node), c.reconnect) << c.peer;
        EXPECT_EQ(timer_is_running(node->reconnect_timer), false);
    }
}

// Compares a session reset with a full disconnect. Both answer the waiting requests with a nack;
// the disconnect also closes the socket, clears the destination and marks the node's cameras Lost.
TEST_F(GridNode, DisconnectAnswersWaitingRequestsClosesAndLosesTheCameras) {
    PeerThread requester("requester");
    grid_t& grid = openWithHandlers();
    gridnode_t* api = grid_add_manual_node(grid, string_make("api"), string_make("API"));
    // Gives the requester thread's id to an in-process node, which is then made the relay so that
    // its removal can be checked at the end.
    grid_node_connect(grid, api, string_make("api"), requester.id(), nullptr, nullptr, nullptr);
    grid_set_relay_node(grid, api);
    gridnode_t* node = connectPeer(grid, "10.0.0.2", "tcp://10.0.0.2:54443");
    const std::string id = std::to_string(node->nodeId.value);
    // Cameras a and b belong to the peer, with different statuses, and c belongs to no node. The
    // last one shows that the disconnect touches the peer's own cameras and no others.
    sqlite3Script("INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
                  "INSERT INTO cameras (camera_model_id, uuid, serial_number, status, node_id) VALUES "
                  "(1, 'a', '1', 'Ready', " +
                  id + "), (1, 'b', '2', 'Busy', " + id + "), (1, 'c', '3', 'Ready', NULL);");
    g_targets = {node};
    requester.sendRequest(grid.msgnode.id, CAMMSG_DetectCameras);
    // The request comes from another thread, so the test waits until the grid has forwarded it and
    // recorded it as pending.
    ASSERT_TRUE(pollUntil([&] { return array_size(node->pending_requests) == 1; }));
    EXPECT_EQ(requester.count(MSGTYPE_Reply), 0u) << "the peer has not answered";

    // The session reset answers the waiting request and keeps the node connected.
    {
        LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Info);
        grid_node_reset_session(grid, node);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "discarding 1 pending GRID request(s)"), 1u) << log.text();
    }
    EXPECT_TRUE(msgsocket_is_attached(node->socket)) << "the node stays connected";
    EXPECT_EQ(row(node, "status"), "Pending");
    ASSERT_TRUE(pollUntil([&] { return requester.count(MSGTYPE_Reply) == 1; }));
    // The requester is not left waiting: it is told that its request failed.
    EXPECT_TRUE(requester.seen()[0].nack);
    EXPECT_TRUE(array_is_empty(grid.tasks.tasks));

    // The disconnect does the same, then closes, and the node's cameras are lost.
    requester.sendRequest(grid.msgnode.id, CAMMSG_DetectCameras);
    ASSERT_TRUE(pollUntil([&] { return array_size(node->pending_requests) == 1; }));
    // A value other than zero, so that the 0.0 found after the disconnect proves the column was
    // reset.
    sqlite3("UPDATE nodes SET mps_in = 2.5 WHERE id = " + id);
    grid_node_disconnect(grid, node);
    ASSERT_TRUE(pollUntil([&] { return requester.count(MSGTYPE_Reply) == 2; }));
    // Leaves time for a surplus reply to turn up; checking the count right after the poll would
    // miss a late one.
    pollFor(20);
    EXPECT_EQ(requester.count(MSGTYPE_Reply), 2u) << "one answer per request";
    EXPECT_TRUE(requester.seen()[1].nack);
    // One close in total, so the session reset before did not close anything.
    EXPECT_EQ(g_wire.closes, 1);
    EXPECT_FALSE(msgsocket_is_attached(node->socket));
    EXPECT_EQ(node->dst_id, 0u);
    EXPECT_EQ(row(node, "status || '|' || mps_in"), "Disconnected|0.0");
    // The CASE prints none for a NULL node_id as well, because NULL > 0 is not true in SQL and
    // falls to the ELSE branch.
    EXPECT_EQ(sqlite3("SELECT group_concat(uuid || ':' || status || ':' || CASE WHEN node_id > 0 THEN "
                      "node_id ELSE 'none' END, ' ') FROM "
                      "(SELECT * FROM cameras ORDER BY id)"),
              "a:Lost:none b:Lost:none c:Ready:none");

    grid_node_disconnect(grid, api);
    // The grid must drop its relay pointer when that node disconnects, or later relaying would go
    // to a node without a destination.
    EXPECT_EQ(grid.relay_node, nullptr);
    EXPECT_EQ(api->dst_id, 0u);
}

// Sends a connected node's replies that match no pending request, or match one by number but not
// by message id, and checks that none of them stores data, changes status, restarts the timer or
// settles a task. Then the genuine answers are sent and must still work.
TEST_F(GridNode, AForgedReplyLeavesTheTaskWaitingForTheRealOne) {
    FakeClock clock;
    PeerThread requester("requester");
    // The grid's own reply handlers, and DetectCameras passed on to the nodes of g_targets.
    m_handlers = grid_default_handlers();
    // Has to follow the assignment of the whole default table, which overwrites the entries made
    // in SetUp.
    m_handlers.request[grid_handler_index(CAMMSG_DetectCameras)] = forward_request;
    grid_t& grid = openWithHandlers();
    grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
    grid.options.node_timeout = 20;
    gridnode_t* api = grid_add_manual_node(grid, string_make("api"), string_make("API"));
    api->dst_id = requester.id();
    gridnode_t* node = connectPeer(grid, "10.0.0.2", "tcp://10.0.0.2:54443");
    g_targets = {node};
    const std::string id = std::to_string(node->nodeId.value);
    // A photo of the node whose transfer is running.
    sqlite3Script("INSERT INTO photos (uuid, node_id, location, num_bytes, is_image, computed_name) VALUES "
                  "('p', " +
                  id + ", 'Local Disk', 1000, 1, 'p.jpg');");
    const PhotoId photo = SchemaContext().findPhotoIdByUuid(string_make("p"));
    // The transfer is put into its running state by hand, with nothing received. If the forged
    // chunk of 10 bytes were accepted, received would move from 0.
    gridtransfer_t* transfer = gridtask_transfer_entry(grid, photo, true);
    ASSERT_NE(transfer, nullptr);
    transfer->state = GRIDTRANSFER_Active;
    transfer->node = node->nodeId;

    const std::string folder = text(context_folder());
    // Counts the files whose names contain _log_. grep -c exits with an error status when it finds
    // none, and the trailing true keeps that from making the command fail.
    const auto stored_logs = [&] {
        return run_child({"sh", "-c", "ls '" + folder + "' | grep -c _log_ || true"}).out;
    };
    // Joins the three row counts into one string, so a single comparison notices a new node,
    // camera or photo.
    const auto counts = [&] {
        return sqlite3(
            "SELECT (SELECT COUNT(*) FROM nodes) || ' ' || (SELECT COUNT(*) FROM cameras) || ' ' || "
            "(SELECT COUNT(*) FROM photos)");
    };
    const std::string rowsBefore = counts();
    const std::string logsBefore = stored_logs();
    // 3 shifted left by 20 bits is 3,145,728 bytes of log data.
    std::vector<u8> bigLog(3u << 20, 'x');
    const auto transferLog = [&](msgbuilder_t& b) {
        add_text(b, GRIDFIELD_NodeSelection, "Single");
        add_text(b, GRIDFIELD_NodeKey, "10.0.0.2");
        buffer_t data{};
        // Points at bigLog's bytes, so the vector has to live as long as messages are built from
        // it.
        buffer_init_reference(data, bigLog.data(), bigLog.size());
        EXPECT_TRUE(msgbuilder_add_raw(b, GRIDFIELD_TransferData, data));
    };
    struct Forged {
        const char* name;
        u16 id;
        std::function<void(msgbuilder_t&)> fields;
        u32 flags;
        bool asSynchronise; // carries the sequence number and user id of the pending Synchronise
    };
    // The first four carry a sequence number no request is waiting under. The last two carry the
    // correct number and user id of the Synchronise but a different message id, with and without
    // the untracked flag.
    const std::vector<Forged> forged = {
        {"TransferLog with data", CAMMSG_TransferLog, transferLog, MSGFLAG_Untracked, false},
        {"Synchronise with a node, a camera and a photo", CAMMSG_Synchronise,
         [](msgbuilder_t& b) {
             msgbuilder_add_u32(b, GRIDFIELD_NodeSyncVersion, 9);
             EXPECT_TRUE(msgbuilder_begin(b, GRIDFIELD_NodeInfo, MSGDATATYPE_Object));
             add_text(b, GRIDFIELD_NodeSelection, "Single");
             add_text(b, GRIDFIELD_NodeKey, "10.0.0.5");
             add_text(b, GRIDFIELD_NodeNetworkMode, "P2P");
             EXPECT_TRUE(msgbuilder_end(b, nullptr));
             EXPECT_TRUE(msgbuilder_begin(b, CAMFIELD_CameraInfo, MSGDATATYPE_Object));
             add_text(b, CAMFIELD_CameraSelection, "Single");
             add_text(b, CAMFIELD_CameraKey, "Canon|EOS R5|9");
             add_text(b, CAMFIELD_CameraMake, "Canon");
             add_text(b, CAMFIELD_CameraModel, "EOS R5");
             EXPECT_TRUE(msgbuilder_end(b, nullptr));
             EXPECT_TRUE(msgbuilder_begin(b, CAMFIELD_PhotoInfo, MSGDATATYPE_Object));
             add_text(b, CAMFIELD_PhotoSelection, "Single");
             add_text(b, CAMFIELD_PhotoKey, "q");
             EXPECT_TRUE(msgbuilder_end(b, nullptr));
         },
         MSGFLAG_Untracked, false},
        {"TransferPhoto for the running transfer", CAMMSG_TransferPhoto,
         [](msgbuilder_t& b) {
             add_text(b, CAMFIELD_PhotoSelection, "Single");
             add_text(b, CAMFIELD_PhotoKey, "p");
             msgbuilder_add_u32(b, GRIDFIELD_TransferOffset, 0);
             buffer_t data{};
             buffer_init_reference(data, "0123456789", 10);
             EXPECT_TRUE(msgbuilder_add_raw(b, GRIDFIELD_TransferData, data));
         },
         MSGFLAG_Untracked, false},
        {"a plain DetectCameras reply", CAMMSG_DetectCameras, {}, MSGFLAG_Untracked, false},
        {"TransferLog under the pending Synchronise's number", CAMMSG_TransferLog, transferLog, 0, true},
        {"untracked TransferLog under the pending Synchronise's number", CAMMSG_TransferLog, transferLog,
         MSGFLAG_Untracked, true},
    };

    // The order matters: the Pending pass ends by making the node Ready, which the second pass
    // takes as its starting point.
    for (const char* status : {"Pending", "Ready"}) {
        const bool ready = std::string(status) == "Ready";
        // Requests of this node wait for the peer: one it passed on for the requester and, once the
        // node is Ready, a Synchronise.
        requester.sendRequest(grid.msgnode.id, CAMMSG_DetectCameras);
        ASSERT_TRUE(pollUntil([&] { return array_size(node->pending_requests) == 1; })) << status;
        // The last header on the wire is the forwarded DetectCameras. It is kept so that the
        // genuine answer can be sent after the forged ones.
        const msg_t detect = g_wire.sent.back();
        msg_t sync{};
        if (ready) {
            // Leaves a second request waiting beside DetectCameras, hence the expected two pending
            // requests in the Ready pass.
            gridtask_synchronise_node(grid, node);
            ASSERT_TRUE(node->sync_pending);
            sync = g_wire.sent.back();
            ASSERT_EQ(msg_id(&sync), CAMMSG_Synchronise);
        }
        for (const Forged& f : forged) {
            // The Pending pass has no Synchronise to imitate, so 4 of the 6 entries run there.
            if (f.asSynchronise && !ready) continue;
            // Makes a restarted timer visible. After the first step 19 of the 20 seconds remain,
            // and a restart would bring back 20.
            clock.advance(1, TimeUnit::Seconds);
            const s64 remaining = timer_remaining(node->reply_timer, TimeUnit::Milliseconds);
            MessageBox box(f.id, MSGTYPE_Reply, f.fields);
            msg_t* reply = box.msg();
            // Adding 1000 moves well away from the numbers in use, so the reply cannot hit the
            // waiting request by chance.
            reply->seq_num = f.asSynchronise ? sync.seq_num : detect.seq_num + 1000;
            reply->user_id = f.asSynchronise ? sync.user_id : 0;
            reply->flags = f.flags;
            reply->dst_id = grid.msgnode.id;
            // Handled at once, inside the forward.
            msgsocket_forward(node->socket, grid.msgnode.id, reply);
            EXPECT_EQ(stored_logs(), logsBefore) << status << ", " << f.name << ": no log stored";
            EXPECT_EQ(counts(), rowsBefore) << status << ", " << f.name << ": no row made";
            EXPECT_EQ(transfer->received, 0u) << status << ", " << f.name;
            EXPECT_EQ(transfer->state, GRIDTRANSFER_Active) << status << ", " << f.name;
            EXPECT_EQ(row(node, "status"), status) << status << ", " << f.name;
            EXPECT_EQ(timer_remaining(node->reply_timer, TimeUnit::Milliseconds), remaining)
                << status << ", " << f.name << ": the reply timer runs on";
            EXPECT_EQ(array_size(grid.tasks.tasks), 1u) << status << ", " << f.name << ": the task waits";
            // Both waiting requests must still be recorded in the Ready pass, and DetectCameras
            // alone in the Pending pass.
            EXPECT_EQ(array_size(node->pending_requests), ready ? 2u : 1u) << status << ", " << f.name;
            EXPECT_EQ(node->sync_pending, ready) << status << ", " << f.name;
        }
        if (!ready) {
            // A ping's answer is the one reply that answers no recorded request: it makes the node Ready.
            msg_t ping = header_request(GRIDMSG_NetworkPing);
            // Marked untracked, as is the reply to it, so no pending request is recorded or
            // expected for the ping.
            ping.flags = MSGFLAG_Untracked;
            ASSERT_TRUE(msgnode_send_request(grid.msgnode, node->dst_id, 0, &ping));
            EXPECT_TRUE(reply(node, g_wire.sent.back(), false, MSGFLAG_Untracked));
            EXPECT_EQ(row(node, "status"), "Ready");
            // This reply does restart the timer: 4 seconds had gone by in the forged rounds, and
            // the full 20 are back.
            EXPECT_EQ(timer_remaining(node->reply_timer, TimeUnit::Seconds), 20);
        } else {
            // The Synchronise still takes its own reply.
            MessageBox answer(CAMMSG_Synchronise, MSGTYPE_Reply,
                              [](msgbuilder_t& b) { msgbuilder_add_u32(b, GRIDFIELD_NodeSyncVersion, 3); });
            // Matches the request in number, user id and message id, which the two imitations
            // above did not do together.
            answer.msg()->seq_num = sync.seq_num;
            answer.msg()->user_id = sync.user_id;
            answer.msg()->dst_id = sync.src_id;
            EXPECT_TRUE(msgsocket_forward(node->socket, grid.msgnode.id, answer.msg()));
            EXPECT_FALSE(node->sync_pending);
            EXPECT_EQ(node->sync_version, 3u);
        }
        // The real answer settles the requester's task.
        const size_t answered = requester.count(MSGTYPE_Reply);
        EXPECT_TRUE(reply(node, detect));
        ASSERT_TRUE(pollUntil([&] { return requester.count(MSGTYPE_Reply) == answered + 1; })) << status;
        // A plain answer and not a nack, so the task was settled by the peer's reply rather than
        // by being discarded.
        EXPECT_FALSE(requester.seen().back().nack);
        EXPECT_TRUE(array_is_empty(node->pending_requests));
        EXPECT_TRUE(array_is_empty(grid.tasks.tasks));
    }
    // The transfer set up by hand is still marked as running, so it is cancelled before the
    // fixture takes the grid down.
    gridtask_cancel_transfers(grid);
}

// Checks the exact JSON written for a node: the short form, the full form of a peer, and the full
// form of the local node, which adds clock, platform, disk and memory fields.
TEST_F(GridNode, NodeInformationShortFullAndLocal) {
    FakeClock clock;
    grid_t& grid = openWithHandlers();
    grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
    sqlite3Script("UPDATE nodes SET name = 'Left', version = 'v6.7', platform = 'linux', disk_space = 1000, "
                  "mem_usage = 2000, init_ms = 0, network_mode = 'Master' WHERE address = 'local';"
                  "INSERT INTO nodes (address, endpoint, name, version, network_mode, is_network) VALUES "
                  "('10.0.0.2', 'tcp://10.0.0.2:54443', 'Right', 'v6.6', 'Slave', 1);");
    gridnode_t* peer = grid_network_node(grid, string_make("10.0.0.2"), true);
    // The row was inserted after the grid opened, so the endpoint held by the node itself is set
    // here to agree with it.
    string_copy_cstr(peer->endpoint, "tcp://10.0.0.2:54443");
    // Wraps the node's fields in a message, since gridnode_write_info adds to an object that is
    // already open, and returns the JSON from the first node field on.
    auto info = [&](NodeId id, bool full) {
        msgbuilder_lock(grid.builder);
        msg_t* msg = nullptr;
        const bool ok = msgbuilder_begin(grid.builder, CAMMSG_NodeUpdated, MSGDATATYPE_Object) &&
                        gridnode_write_info(grid, grid.builder, id, full) &&
                        msgbuilder_end(grid.builder, &msg);
        // The text is taken while the builder is still locked, because the message lives inside
        // it.
        std::string json = ok ? json_text(msg) : "";
        msgbuilder_unlock(grid.builder);
        // If the build failed the search finds nothing and substr throws std::out_of_range, so a
        // failure cannot pass as an empty result.
        return json.substr(json.find("\"NodeSelection\""));
    };
    EXPECT_EQ(
        info(peer->nodeId, false),
        "\"NodeSelection\":\"Single\",\"NodeKey\":\"10.0.0.2\",\"NodeEndpoint\":\"tcp://10.0.0.2:54443\","
        "\"NodeNetworkMode\":\"Slave\"}");
    EXPECT_EQ(
        info(peer->nodeId, true),
        "\"NodeSelection\":\"Single\",\"NodeKey\":\"10.0.0.2\",\"NodeEndpoint\":\"tcp://10.0.0.2:54443\","
        "\"NodeNetworkMode\":\"Slave\",\"NodeName\":\"Right\",\"NodeVersion\":\"v6.6\","
        "\"NodeIsLiveviewConsumer\":false}");
    const std::string local = info(grid.local_node->nodeId, true);
    const std::string now = std::to_string(time_now_ms());
    // The local text is compared in two pieces around the time fields, whose values are not
    // checked here. The key is the address set above and not the word local stored in the row.
    EXPECT_EQ(
        local.substr(0, local.find("\"NodeDateTime\"")),
        "\"NodeSelection\":\"Single\",\"NodeKey\":\"10.0.0.1\",\"NodeEndpoint\":\"tcp://10.0.0.1:54443\","
        "\"NodeNetworkMode\":\"Master\",\"NodeName\":\"Left\",\"NodeVersion\":\"v6.7\","
        "\"NodeIsLiveviewConsumer\":false,");
    EXPECT_NE(local.find("\"NodePlatform\":\"linux\",\"NodeDiskSpace\":1000,\"NodeMemoryUsage\":2000}"),
              std::string::npos)
        << local;
    // A row whose mode is no mode has no NodeNetworkMode: the short form then has three fields.
    sqlite3("PRAGMA ignore_check_constraints = 1; UPDATE nodes SET network_mode = 'Ring' WHERE address = "
            "'10.0.0.2'");
    EXPECT_EQ(
        info(peer->nodeId, false),
        "\"NodeSelection\":\"Single\",\"NodeKey\":\"10.0.0.2\",\"NodeEndpoint\":\"tcp://10.0.0.2:54443\"}");
}

// Applies node information step by step and checks the row, the observers and the connection after
// each. Later it covers clock and up time, including values at the ends of the 64 bit range.
TEST_F(GridNode, ReceivedNodeInformationIsApplied) {
    FakeClock clock;
    grid_t& grid = openWithHandlers();
    grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
    int optionsCalls = 0;
    gridobserver_t observer;
    gridobserver_init(observer);
    // The callback gets this pointer back and increments the counter through it, so the counter
    // must outlive the observer's registration.
    observer.user_data = &optionsCalls;
    observer.on_options_updated = [](void* user, const gridoptions_t&) { ++*static_cast<int*>(user); };
    grid_add_observer(grid, &observer);
    gridnode_t* connected = connectPeer(grid, "10.0.0.2", "tcp://10.0.0.2:54443");

    struct Case {
        const char* name;
        const char* key;
        const char* json;
        const char* row;   // columns of the node's row afterwards: name|endpoint|version|mode|consumer
        bool options;      // the options changed and were pushed with the observers told
        bool disconnected; // the node was disconnected
    };
    // The cases build on each other and must keep their order. The version v6.8 applied in the
    // third, for example, is still expected in the fourth, and Studio B from the fifth appears
    // again in the sixth.
    const Case cases[] = {
        {"unknown key makes a node", "10.0.0.9", "{\"NodeName\":\"New\"}", "New||||P2P|0", false, false},
        {"nothing new changes nothing", "10.0.0.9", "{\"NodeName\":\"New\"}", "New||||P2P|0", false, false},
        {"no endpoint keeps the endpoint written at the connect", "10.0.0.2",
         "{\"NodeVersion\":\"v6.8\",\"NodePlatform\":\"linux\"}", "|tcp://10.0.0.2:54443|v6.8|linux|P2P|0",
         false, false},
        {"a new endpoint disconnects", "10.0.0.2", "{\"NodeEndpoint\":\"tcp://10.0.0.2:60000\"}",
         "|tcp://10.0.0.2:60000|v6.8|linux|P2P|0", false, true},
        {"own address renames this computer", "10.0.0.1", "{\"NodeName\":\"Studio B\"}",
         "Studio B||v6.7|linux|P2P|0", true, false},
        {"own mode changes the options", "10.0.0.1", "{\"NodeNetworkMode\":\"Master\"}",
         "Studio B||v6.7|linux|Master|0", true, false},
        {"unknown mode is ignored", "10.0.0.9", "{\"NodeNetworkMode\":\"Ring\"}", "New||||P2P|0", false,
         false},
        {"live view consumer", "10.0.0.9", "{\"NodeIsLiveviewConsumer\":true}", "New||||P2P|1", false, false},
    };
    for (const Case& c : cases) {
        // The counter runs on through the table, so each case is judged by its difference.
        const int before = optionsCalls;
        JsonDocument doc;
        ASSERT_TRUE(json_parse(doc, string_make(c.json)));
        // The message arrives from outside: it lives in a builder of its own, since applying it may
        // build and send (SetOptions) in the grid's builder.
        msgbuilder_t incoming{};
        msgbuilder_init(incoming);
        msgbuilder_lock(incoming);
        msg_t* msg = msg_from_json(incoming, doc);
        ASSERT_NE(msg, nullptr);
        // Cleared so that one case's change does not carry over into the next.
        grid.node_stats_dirty = false;
        gridnode_t* node = grid_apply_node_info(grid, string_make(c.key), msg_data(msg));
        msgbuilder_unlock(incoming);
        msgbuilder_term(incoming);
        ASSERT_NE(node, nullptr) << c.name;
        // The grid's own address has to lead to the local node instead of making a network node
        // for this computer.
        if (std::string(c.key) == "10.0.0.1") {
            EXPECT_EQ(node, grid.local_node) << c.name;
        }
        // Six values are joined: name, endpoint, version, platform, mode and consumer. IFNULL is
        // needed because joining with NULL would turn the whole string into NULL. New||||P2P|0
        // thus means a name, three empty columns, the mode and no consumer.
        EXPECT_EQ(row(node,
                      "IFNULL(name, '') || '|' || IFNULL(endpoint, '') || '|' || IFNULL(version, '') || '|' "
                      "|| IFNULL(platform, '') || '|' || network_mode || '|' || is_liveview_consumer"),
                  c.row)
            << c.name;
        EXPECT_EQ(optionsCalls - before, c.options ? 1 : 0) << c.name;
        if (c.disconnected) {
            // The socket was opened for the old endpoint, so the changed one ends the connection.
            EXPECT_EQ(connected->dst_id, 0u) << c.name;
            EXPECT_EQ(g_wire.closes, 1) << c.name;
        }
    }
    EXPECT_EQ(text(grid.options.application_name), "Studio B");
    EXPECT_EQ(grid.options.network_mode, GRIDNETWORKMODE_Master);

    // Clock and up time become the offset and the start time.
    const s64 now = time_now_ms();
    JsonDocument doc;
    // The peer's clock is 1500 ms behind and it has run for 60000 ms. The expected offset is now
    // minus its clock, which gives 1500, and the expected start is now minus 60000.
    const std::string fields = "{\"NodeDateTime\":" + std::to_string(now - 1500) + ",\"NodeUpTime\":60000}";
    ASSERT_TRUE(json_parse(doc, string_make(fields.c_str())));
    msgbuilder_lock(grid.builder);
    msg_t* msg = msg_from_json(grid.builder, doc);
    ASSERT_NE(msg, nullptr);
    gridnode_t* node = grid_apply_node_info(grid, string_make("10.0.0.9"), msg_data(msg));
    msgbuilder_unlock(grid.builder);
    const std::string times = row(node, "offset_from_localtime_ms || ' ' || init_ms");
    const s64 offset = std::stoll(times.substr(0, times.find(' ')));
    const s64 init = std::stoll(times.substr(times.find(' ') + 1));
    // The grid reads its clock a little later than this test does, so up to 50 ms of difference is
    // accepted.
    EXPECT_NEAR(double(offset), 1500.0, 50.0) << times;
    EXPECT_NEAR(double(init), double(now - 60000), 50.0) << times;

    // A clock or up time whose difference to this clock does not fit in 64 bits leaves its column; one
    // that fits is taken, however far off.
    struct Far {
        const char* name;
        s64 value;
        bool taken;
    };
    // Both columns are stored as now minus the value. Subtracting INT64_MIN from a positive time
    // exceeds the 64 bit range, while subtracting INT64_MAX gives a large negative number that
    // still fits.
    const Far far[] = {{"INT64_MIN", INT64_MIN, false}, {"INT64_MAX", INT64_MAX, true}};
    for (const Far& f : far) {
        for (const u16 field : {GRIDFIELD_NodeDateTime, GRIDFIELD_NodeUpTime}) {
            const std::string before = row(node, "offset_from_localtime_ms || ' ' || init_ms");
            msgbuilder_lock(grid.builder);
            msg_t* farMsg = nullptr;
            ASSERT_TRUE(msgbuilder_begin(grid.builder, CAMMSG_NodeUpdated, MSGDATATYPE_Object) &&
                        msgbuilder_add_s64(grid.builder, field, f.value) &&
                        msgbuilder_end(grid.builder, &farMsg));
            // Read before the call, so it is a lower bound for the clock the grid uses, and the
            // stored value lies between at minus the value and 50 ms above that.
            const s64 at = time_now_ms();
            EXPECT_EQ(grid_apply_node_info(grid, string_make("10.0.0.9"), msg_data(farMsg)), node);
            msgbuilder_unlock(grid.builder);
            const std::string after = row(node, "offset_from_localtime_ms || ' ' || init_ms");
            const std::string column = field == GRIDFIELD_NodeDateTime ? after.substr(0, after.find(' '))
                                                                       : after.substr(after.find(' ') + 1);
            if (f.taken) {
                const s64 stored = std::stoll(column);
                EXPECT_LE(stored, at - f.value + 50) << f.name << " " << field;
                EXPECT_GE(stored, at - f.value) << f.name << " " << field;
            } else {
                // Compares both columns, so a refused value may not disturb the other column
                // either.
                EXPECT_EQ(after, before) << f.name << " " << field;
            }
        }
    }
    // The observer is a local variable and the grid lives on in the fixture, so the grid must drop
    // its pointer before the function returns.
    grid_remove_observer(grid, &observer);
}

// Deletes one of two nodes and checks that cameras and photos of the deleted one lose their
// reference while those of the other keep theirs.
TEST_F(GridNode, ClearingNodeReferencesLeavesNoRowNamingAMissingNode) {
    grid_t& grid = openGrid();
    sqlite3Script(
        "INSERT INTO nodes (id, address, is_network) VALUES (7, '10.0.0.7', 1), (8, '10.0.0.8', 1);"
        "INSERT INTO cameras (camera_model_id, uuid, serial_number, node_id) VALUES (1, 'a', '1', 7), "
        "(1, 'b', '2', 8);"
        "INSERT INTO photos (uuid, node_id) VALUES ('p', 7), ('q', 8);");
    (void)grid;
    const SchemaContext schema;
    // Clearing and deleting share one transaction, so other connections see both changes or
    // neither, and no state with references to a deleted node is committed.
    DbTransaction transaction = schema.beginTransaction();
    schema.clearNodeReferences(transaction, NodeId(7));
    schema.deleteNode(transaction, NodeId(7));
    ASSERT_TRUE(transaction.commit());
    EXPECT_EQ(
        sqlite3("SELECT COUNT(*) FROM cameras WHERE node_id > 0 AND node_id NOT IN (SELECT id FROM nodes)"),
        "0");
    EXPECT_EQ(
        sqlite3("SELECT COUNT(*) FROM photos WHERE node_id > 0 AND node_id NOT IN (SELECT id FROM nodes)"),
        "0");
    // Camera a pointed at node 7 and now has no node; camera b still points at node 8.
    EXPECT_EQ(
        sqlite3(
            "SELECT group_concat(IFNULL(node_id, 'none')) FROM (SELECT node_id FROM cameras ORDER BY id)"),
        "none,8");
    EXPECT_EQ(
        sqlite3("SELECT group_concat(IFNULL(node_id, 'none')) FROM (SELECT node_id FROM photos ORDER BY id)"),
        "none,8");
    // The cleared column comes back as -1, so code testing for a node has to check for a positive
    // id.
    EXPECT_EQ(schema.findCameraByKey(string_make("a")).node_id.value, -1) << "reads as no node";
}

// The consumer flag arrives after the connect and must change the live subscription as well as the
// row, in both directions. It counts when given without a sender, but not when another peer is
// named as the source.
TEST_F(GridNode, LiveViewConsumerFlagFromAPeerSubscribesItsSocket) {
    grid_t& grid = openWithHandlers();
    gridnode_t* node = connectPeer(grid, "10.0.0.2", "tcp://10.0.0.2:54443");
    // Publishes one live view event and returns how many copies left, which is the number of
    // subscribed sockets.
    auto frames = [&] {
        const size_t before = g_wire.sent.size();
        msg_t event = header_request(CAMMSG_LiveviewUpdated, MSGTYPE_Event);
        msgnode_send_event(grid.lvevent, &event);
        return g_wire.sent.size() - before;
    };
    // The baseline: a peer whose row says nothing about live view gets no frames.
    EXPECT_EQ(frames(), 0u);
    for (const bool consumer : {true, false}) {
        msgbuilder_lock(grid.builder);
        msg_t* msg = nullptr;
        ASSERT_TRUE(msgbuilder_begin(grid.builder, CAMMSG_NodeUpdated, MSGDATATYPE_Object) &&
                    msgbuilder_add_bool(grid.builder, GRIDFIELD_NodeIsLiveviewConsumer, consumer) &&
                    msgbuilder_end(grid.builder, &msg));
        grid.node_stats_dirty = false;
        EXPECT_EQ(grid_apply_node_info(grid, string_make("10.0.0.2"), msg_data(msg)), node);
        msgbuilder_unlock(grid.builder);
        // Turning the flag off has to remove the subscription, so the second pass returns to no
        // copies.
        EXPECT_EQ(frames(), consumer ? 1u : 0u) << "consumer " << consumer;
        EXPECT_EQ(row(node, "is_liveview_consumer"), consumer ? "1" : "0");
        EXPECT_TRUE(grid.node_stats_dirty) << "the changed row is announced";
    }
    // Another computer's word does not make a connected peer a consumer.
    gridnode_t* other = connectPeer(grid, "10.0.0.3", "tcp://10.0.0.3:54443");
    msgbuilder_lock(grid.builder);
    msg_t* msg = nullptr;
    ASSERT_TRUE(msgbuilder_begin(grid.builder, CAMMSG_NodeUpdated, MSGDATATYPE_Object) &&
                msgbuilder_add_bool(grid.builder, GRIDFIELD_NodeIsLiveviewConsumer, true) &&
                msgbuilder_end(grid.builder, &msg));
    // The fourth argument names the peer the information came from. It differs from the node
    // described, so the flag is ignored although the call still returns the described node.
    EXPECT_EQ(grid_apply_node_info(grid, string_make("10.0.0.2"), msg_data(msg), other), node);
    msgbuilder_unlock(grid.builder);
    EXPECT_EQ(frames(), 0u) << "another node's word subscribed the peer";
    EXPECT_EQ(row(node, "is_liveview_consumer"), "0");
}

// Calls the version check directly with chosen states and counts the Synchronise requests that
// leave.
TEST_F(GridNode, ASynchroniseIsAskedOnlyForANewVersionAndNotWhilePending) {
    grid_t& grid = openWithHandlers();
    gridnode_t* node = connectPeer(grid, "10.0.0.2", "tcp://10.0.0.2:54443");
    // A Ready peer: requests other than pings go out to it.
    sqlite3("UPDATE nodes SET status = 'Ready' WHERE id = " + std::to_string(node->nodeId.value));
    struct Case {
        u32 version;
        bool pending;
        bool asked;
    };
    // Version 0 asks for nothing on a fresh peer, version 3 asks once, and version 3 again while a
    // request is pending asks for nothing.
    const Case cases[] = {{0, false, false}, {3, false, true}, {3, true, false}};
    for (const Case& c : cases) {
        // Set by hand for each row, so the third case does not depend on the second having sent
        // its request.
        node->sync_pending = c.pending;
        const size_t before = g_wire.sent.size();
        gridnode_check_sync(*node, c.version);
        EXPECT_EQ(g_wire.count(node, CAMMSG_Synchronise, before), c.asked ? 1u : 0u)
            << "version " << c.version << " pending " << c.pending;
        // Covers both ways to be pending: set before the call, or set by the call because it
        // asked.
        EXPECT_EQ(node->sync_pending, c.asked || c.pending) << "an asked Synchronise is pending until answered";
    }
    node->sync_pending = false;
}

// Every way a network node's status or mode can change in its row is seen by the next message the
// grid handles from the node and by the next request sent to it, whether the grid wrote the row or
// another connection did.
TEST_F(GridNode, NodeRowValuesFollowEveryWriter) {
    // Every write of a node row is counted in a table of its own.
    sqlite3Script("CREATE TABLE node_writes (node_id INTEGER);"
                  "CREATE TRIGGER node_written AFTER UPDATE ON nodes BEGIN "
                  "INSERT INTO node_writes VALUES (new.id); END;");
    grid_t& grid = openWithHandlers();
    // The trigger adds one row per update of a node, even if the update changes no value, so a
    // needless write shows up in this count.
    auto writes = [&](const gridnode_t* node) {
        return std::stoi(sqlite3("SELECT COUNT(*) FROM node_writes WHERE node_id = " +
                                 std::to_string(node->nodeId.value)));
    };
    // Goes through gridtask_send_request, which looks at the node's status, unlike
    // forward_request. The untracked flag keeps these requests out of the lists of waiting ones.
    auto send = [&](gridnode_t* node, u16 id) {
        msg_t request = header_request(id);
        request.flags = MSGFLAG_Untracked;
        return gridtask_send_request(grid, node, &request);
    };
    // Searches from the end, so it finds the newest ping to this node. The loop tests i before
    // lowering it, which lets an unsigned index reach 0 and stop.
    auto lastPing = [&](const gridnode_t* node) {
        for (size_t i = g_wire.sent.size(); i-- > 0;)
            if (g_wire.sentTo[i] == node && msg_id(&g_wire.sent[i]) == GRIDMSG_NetworkPing)
                return g_wire.sent[i];
        ADD_FAILURE() << "no ping was sent to the node";
        return header_request(GRIDMSG_NetworkPing);
    };
    // The mode travels in GRIDFIELD_NetworkMode, which describes the sender, and not in
    // GRIDFIELD_NodeNetworkMode, which describes a node within node information.
    auto eventWithMode = [&](gridnode_t* node, const char* mode) {
        MessageBox event(CAMMSG_NodeUpdated, MSGTYPE_Event,
                         [&](msgbuilder_t& b) { add_text(b, GRIDFIELD_NetworkMode, mode); });
        event.msg()->dst_id = grid.msgnode.id;
        EXPECT_TRUE(msgsocket_forward(node->socket, grid.msgnode.id, event.msg()));
    };
    // Writes through the test's own database connection, so the grid gets no call that would tell
    // it about the change.
    auto sqlOn = [&](const gridnode_t* node, const std::string& set) {
        sqlite3Script("UPDATE nodes SET " + set + " WHERE id = " + std::to_string(node->nodeId.value) + ";");
    };

    struct Case {
        const char* name;
        std::function<void(gridnode_t*)> write;
        const char* status; // the row's status and mode afterwards, as the next send and message see them
        const char* mode;
        const char* nextEvent; // the next message: an event carrying this mode; null: the reply to a
                               // ping sent now; "": none (the node is gone)
        int nextWrites;        // rows that message writes (and announces)
        const char* after;     // the row then: status|mode
    };
    // Where the next event repeats the mode already in the row, no write is expected. In the fifth
    // case P2P is followed by Slave, so exactly one is. A reply to a ping writes once because it
    // turns Pending into Ready.
    const Case cases[] = {
        {"another connection sets it Pending", [&](gridnode_t* n) { sqlOn(n, "status = 'Pending'"); },
         "Pending", "P2P", nullptr, 1, "Ready|P2P"},
        {"another connection sets it Disconnected",
         [&](gridnode_t* n) { sqlOn(n, "status = 'Disconnected'"); }, "Disconnected", "P2P", "P2P", 0,
         "Disconnected|P2P"},
        {"another connection changes its mode", [&](gridnode_t* n) { sqlOn(n, "network_mode = 'Master'"); },
         "Ready", "Master", "Master", 0, "Ready|Master"},
        {"an event carrying another mode", [&](gridnode_t* n) { eventWithMode(n, "Master"); }, "Ready",
         "Master", "Master", 0, "Ready|Master"},
        {"an event carrying the mode it has, then another", [&](gridnode_t* n) { eventWithMode(n, "P2P"); },
         "Ready", "P2P", "Slave", 1, "Ready|Slave"},
        {"node information applied to it",
         [&](gridnode_t* n) {
             MessageBox info(CAMMSG_NodeUpdated, MSGTYPE_Event,
                             [](msgbuilder_t& b) { add_text(b, GRIDFIELD_NodeNetworkMode, "Master"); });
             EXPECT_EQ(grid_apply_node_info(grid, n->address, info.data()), n);
         },
         "Ready", "Master", "Master", 0, "Ready|Master"},
        {"the grid's own write taken back by a rollback",
         [&](gridnode_t* n) {
             // The transaction ends with this function and is not committed, so the update is
             // rolled back. The refused send proves the grid saw Disconnected in between, and the
             // case then expects Ready again.
             const SchemaContext schema;
             DbTransaction transaction = schema.beginTransaction();
             NodeRecord record = schema.getNode(n->nodeId);
             record.status = GRIDNODESTATUS_Disconnected;
             EXPECT_EQ(schema.updateNode(transaction, record), n->nodeId);
             EXPECT_FALSE(send(n, CAMMSG_DetectCameras)) << "inside the transaction the row is Disconnected";
         },
         "Ready", "P2P", "P2P", 0, "Ready|P2P"},
        {"the grid disconnects it", [&](gridnode_t* n) { grid_node_disconnect(grid, n); }, "Disconnected",
         "P2P", "", 0, "Disconnected|P2P"},
        {"the grid connects it again",
         [&](gridnode_t* n) {
             // Copied first, so the text given to the connect does not lie in the node that the
             // disconnect and the connect both change.
             const std::string endpoint = text(n->endpoint);
             grid_node_disconnect(grid, n);
             grid_node_connect(grid, n, string_make(endpoint.c_str()), 0, capture_send, count_close, &g_wire);
         },
         "Pending", "P2P", nullptr, 1, "Ready|P2P"},
    };
    int peer = 2;
    for (const Case& c : cases) {
        // A Ready peer whose row values were read at its current state.
        const std::string address = "10.0.0." + std::to_string(peer++);
        gridnode_t* node = connectPeer(grid, address.c_str(), ("tcp://" + address + ":54443").c_str());
        ASSERT_NE(node, nullptr) << c.name;
        // Answers the ping sent by the connect, which is what takes the new peer from Pending to
        // Ready.
        ASSERT_TRUE(reply(node, lastPing(node), false, MSGFLAG_Untracked)) << c.name;
        ASSERT_EQ(row(node, "status || '|' || network_mode"), "Ready|P2P") << c.name;
        // Also makes the grid read the row while it is Ready, so a value kept from this read would
        // be stale after the write below and the checks would expose it.
        ASSERT_TRUE(send(node, CAMMSG_DetectCameras)) << c.name << ": a Ready node takes a request";

        c.write(node);
        GridNodeStatus status = GRIDNODESTATUS_Disconnected;
        GridNetworkMode mode = GRIDNETWORKMODE_P2P;
        // Asks for the values as the grid sees them, to be compared with the table itself two
        // checks further on.
        gridnode_row_values(*node, status, mode);
        EXPECT_EQ(text(GridNodeStatus_to_string(status)), c.status) << c.name;
        EXPECT_EQ(text(GridNetworkMode_to_string(mode)), c.mode) << c.name;
        EXPECT_EQ(row(node, "status || '|' || network_mode"), std::string(c.status) + "|" + c.mode) << c.name;

        // The send filter: a Ready node takes every request, a Pending one only pings.
        const bool ready = std::string(c.status) == "Ready";
        const bool pending = std::string(c.status) == "Pending";
        EXPECT_EQ(send(node, CAMMSG_DetectCameras), ready) << c.name;
        // For the cases without a next event this ping is also the one answered below, so it has
        // to be sent before that step.
        EXPECT_EQ(send(node, GRIDMSG_NetworkPing), ready || pending) << c.name;

        // The next message from the node.
        const int writesBefore = writes(node);
        grid.node_stats_dirty = false;
        if (!c.nextEvent) {
            EXPECT_TRUE(reply(node, lastPing(node), false, MSGFLAG_Untracked)) << c.name;
        } else if (*c.nextEvent) {
            eventWithMode(node, c.nextEvent);
        }
        EXPECT_EQ(writes(node) - writesBefore, c.nextWrites) << c.name << ": rows written";
        // The flag must follow the writes exactly: set when the row was written and left alone
        // when the message brought nothing new.
        EXPECT_EQ(grid.node_stats_dirty, c.nextWrites > 0) << c.name << ": announced";
        EXPECT_EQ(row(node, "status || '|' || network_mode"), c.after) << c.name;
        // Searching backwards from position 0 tests whether the text starts with Ready, so the
        // mode behind the bar does not matter.
        EXPECT_EQ(send(node, CAMMSG_DetectCameras), std::string(c.after).rfind("Ready", 0) == 0)
            << c.name << ": the send after it";
    }
}

} // namespace node_tests
