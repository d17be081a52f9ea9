// Exchanges with a capture node on "another computer": a pyzmq peer on 10.77.0.2 that binds its own
// incoming socket and connects to this node from its address, as a node does.
#include "app_network_fixture.h"
#include "qm/app/migration.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/msgsocket.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnode.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

#include <sqlite3.h>
#include <zmq.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

constexpr u32 k_peer_session = 500;

// Info lines of the Camera category with exactly this message.
size_t camera_lines(LogCapture& log, const std::string& message) {
    size_t n = 0;
    for (const LogCapture::Line& line : log.lines())
        n += line.category == "Camera" && line.level == "Info" && line.message == message ? 1 : 0;
    return n;
}

// A burst of events from the peer, followed by one NetworkPing: the grid's handlers count each
// NodeUpdated event (advancing the fake clock by a step each, as handling takes time; writing a
// catalogue row for it in a transaction of its own when asked) and note how many were served when
// the ping is.
struct Burst {
    Burst(FakeClock& clock, s64 stepUs, u32 firstSeq = 1)
        : clock(clock), stepUs(stepUs), lastSeq(firstSeq - 1) {}
    FakeClock& clock;
    const s64 stepUs;
    bool writeRows = false;
    u32 events = 0;
    u32 lastSeq;
    bool inOrder = true;
    s64 eventsAtPing = -1;
    u32 served() const { return events + (eventsAtPing >= 0 ? 1u : 0u); }
};
Burst* t_burst = nullptr;

const gridhandlers_t& burst_handlers() {
    static const gridhandlers_t table = [] {
        gridhandlers_t t = grid_default_handlers();
        t.event[grid_handler_index(CAMMSG_NodeUpdated)] = [](grid_t&, gridnode_t&, const msg_t* event) {
            Burst& b = *t_burst;
            b.inOrder = b.inOrder && msg_seq_num(event) == b.lastSeq + 1;
            b.lastSeq = msg_seq_num(event);
            b.events++;
            b.clock.advance(b.stepUs, TimeUnit::Microseconds);
            if (!b.writeRows) return;
            SchemaContext schema;
            DbTransaction transaction = schema.beginTransaction();
            const std::string sql = "INSERT INTO photos (uuid, location) VALUES ('burst" +
                                    std::to_string(msg_seq_num(event)) + "', 'Camera');";
            EXPECT_EQ(sqlite3_exec(schema.connection().sqlDb(), sql.c_str(), nullptr, nullptr, nullptr),
                      SQLITE_OK);
            EXPECT_TRUE(transaction.commit());
        };
        t.request[grid_handler_index(GRIDMSG_NetworkPing)] = [](grid_t& grid, gridnode_t& node,
                                                                const msg_t* request, gridtask_t* task) {
            if (t_burst->eventsAtPing < 0) t_burst->eventsAtPing = t_burst->events;
            grid_default_handlers().request[grid_handler_index(GRIDMSG_NetworkPing)](grid, node, request,
                                                                                     task);
        };
        return t;
    }();
    return table;
}

// The burst's handlers serve the grid while it lives.
class BurstScope {
public:
    BurstScope(grid_t& grid, Burst& burst) : m_grid(grid) {
        t_burst = &burst;
        grid.handlers = &burst_handlers();
    }
    ~BurstScope() {
        m_grid.handlers = &grid_default_handlers();
        t_burst = nullptr;
    }
    BurstScope(const BurstScope&) = delete;
    BurstScope& operator=(const BurstScope&) = delete;

private:
    grid_t& m_grid;
};

class AppNetworkPeer : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        if (!netns_missing().empty()) return;
        net().update();
        ASSERT_EQ(net().status(), NETWORK_Up);
    }
    gridnode_t* peerNode(const char* address = "10.77.0.2") {
        return grid_network_node(grid(), string_make(address), false);
    }
    GridNodeStatus status(gridnode_t* node) { return SchemaContext().getNode(node->nodeId).status; }
    u32 own(gridnode_t* node) { return msgsocket_session(node->socket); }
    // The peer sends `count` NodeUpdated events at once, numbered from `firstSeq`.
    void sendBurst(GridPeer& peer, gridnode_t* node, u32 firstSeq, u32 count) {
        peer.send(CAMMSG_NodeUpdated, MSGTYPE_Event, k_peer_session, own(node), peer.header(), firstSeq, 0, 0,
                  int(count));
    }
    u32 requestsReceived() { return grid().msgnode.num_requests_received; }

    // The peer binds, connects and pings with destination session 0 (as a node that never met this
    // one); the node is made and connected back. The connection comes up before the node's first
    // answer is taken off.
    gridnode_t* meet(GridPeer& peer, u32 session = k_peer_session) {
        peer.bind();
        peer.connect("tcp://10.77.0.1:54442");
        peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, session, 0, peer.header(), 1, 0);
        gridnode_t* node = nullptr;
        EXPECT_TRUE(pumpUntil([&] { return (node = peerNode()) != nullptr && node->dst_id != 0; }));
        EXPECT_TRUE(peer.waitConnected()) << "the node's socket towards the peer never came up";
        pump(200);
        while (!peer.receive(100).isEmpty()) {
        }
        return node;
    }
    // Sends a request from the grid to the node, as the grid's actions do; true when it left.
    bool gridRequest(gridnode_t* node, u16 msgId, u32 userId = 0, msg_t* sentHeader = nullptr) {
        grid_t& g = grid();
        msgbuilder_lock(g.builder);
        msg_t* msg = nullptr;
        bool ok = grid_msg_begin(g, g.builder, msgId) &&
                  msgbuilder_add_s64(g.builder, GRIDFIELD_NetworkTimestamp, time_now_us()) &&
                  grid_msg_end(g, g.builder, MSGTYPE_Request, &msg);
        ok = ok && msgnode_send_request(g.msgnode, node->dst_id, userId, msg);
        if (ok && sentHeader) std::memcpy(sentHeader, msg, sizeof(msg_t));
        msgbuilder_unlock(g.builder);
        return ok;
    }
    // Calls the service as the logic tick does until `done` holds (at most 60 seconds); the number
    // of calls in which `served` grew is added to `reading`, and the most it grew in one call is kept
    // in `most`.
    template <typename Done, typename Served>
    bool serveUntil(s64 budget, TimeUnit unit, Done done, Served served, u32* reading = nullptr,
                    u32* most = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            const u32 before = served();
            net().service(budget, unit);
            msg_poll(0, TimeUnit::Zero);
            const u32 grew = served() - before;
            if (grew > 0 && reading) ++*reading;
            if (most && grew > *most) *most = grew;
        }
        return true;
    }
    // The next message the peer received that is not a request of the node (the node's own pings).
    QJsonObject receiveAnswer(GridPeer& peer) {
        for (;;) {
            const QJsonObject msg = peer.receive();
            if (msg.isEmpty() || msg.value("msg_type").toInt() != MSGTYPE_Request) return msg;
        }
    }
    // Gives the peer's answer to a request it received; the answer to an untracked request (the
    // grid's connect ping) is untracked too, as a node's is.
    void answer(GridPeer& peer, const QJsonObject& request, u32 srcSession, bool nack = false) {
        const u32 untracked = u32(request.value("flags").toInteger()) & u32(MSGFLAG_Untracked);
        peer.send(u16(request.value("msg_id").toInt()), MSGTYPE_Reply, srcSession,
                  u32(request.value("src_session").toInteger()), peer.header(),
                  u32(request.value("seq_num").toInteger()), u32(request.value("user_id").toInteger()),
                  (nack ? u32(MSGFLAG_Nack) : 0u) | untracked);
    }
};

} // namespace

TEST_F(AppNetworkPeer, APingFromAnUnseenPeerIsServedAndTheNodeConnectsBackButAShootIsStale) {
    QM_REQUIRE_NETNS();
    GridPeer peer;
    const std::string endpoint = peer.bind();
    peer.connect("tcp://10.77.0.1:54442");
    LogCapture log(LOGCATEGORY_Network);
    peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, k_peer_session, 0, peer.header(), 1, 7);
    ASSERT_TRUE(pumpUntil([&] { return requestsReceived() == 1; })) << log.text();
    gridnode_t* node = peerNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "added new GRID node endpoint: " + endpoint), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "network request: NetworkPing"), 1u);
    EXPECT_EQ(nodeColumn("10.77.0.2", "status || '|' || is_network"), "Pending|1");
    EXPECT_TRUE(net().isNodeConnected(node, string_make(endpoint.c_str())));

    // The answer to the first ping met a connection that was not up yet (a silent EAGAIN); once it
    // is, the next ping is answered with the sessions swapped: an untracked ack that echoes the stamp
    // and carries the counter this node keeps for the peer (its first connection).
    ASSERT_TRUE(peer.waitConnected()) << log.text();
    pump(200);
    while (!peer.receive(100).isEmpty()) {
    }
    QJsonArray stamped = peer.header();
    stamped.append(QJsonArray{GRIDFIELD_NetworkTimestamp, "s64", qint64(1234567890123)});
    peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, k_peer_session, 0, stamped, 2, 8, MSGFLAG_Untracked);
    ASSERT_TRUE(pumpUntil([&] { return requestsReceived() == 2; }));
    const QJsonObject reply = peer.receive();
    ASSERT_FALSE(reply.isEmpty()) << log.text();
    EXPECT_EQ(reply.value("msg_id").toInt(), GRIDMSG_NetworkPing);
    EXPECT_EQ(reply.value("msg_type").toInt(), MSGTYPE_Reply);
    EXPECT_EQ(reply.value("seq_num").toInt(), 2);
    EXPECT_EQ(reply.value("user_id").toInt(), 8);
    EXPECT_EQ(reply.value("dst_session").toInteger(), k_peer_session);
    EXPECT_EQ(reply.value("peer_address").toString(), "10.77.0.1")
        << "the connection leaves from the node's address";
    EXPECT_EQ(reply.value("src_session").toInteger(), own(node));
    const QJsonObject fields = reply.value("fields").toObject();
    EXPECT_EQ(fields.value("2002").toString(), "10.77.0.1");
    EXPECT_EQ(fields.value("2015").toString(), "tcp://10.77.0.1:54442");
    EXPECT_EQ(fields.value("2003").toString(), "v6.7");
    EXPECT_EQ(reply.value("flags").toInt(), int(MSGFLAG_Untracked)) << "an ack";
    EXPECT_EQ(fields.value("2000").toInteger(), 1234567890123);
    EXPECT_EQ(fields.value("2017").toInteger(), 1);

    // A Shoot with destination session 0 is not delivered.
    peer.send(CAMMSG_Shoot, MSGTYPE_Request, k_peer_session, 0, peer.header(), 3, 9);
    ASSERT_TRUE(
        pumpUntil([&] { return count_prefix(log.messages(LOGLEVEL_Warning), "ignoring stale") == 1; }));
    const std::string expected = "ignoring stale Shoot Request for session: 500 -> 0 (expected 0 -> " +
                                 std::to_string(own(node)) + "), " + endpoint + " (";
    EXPECT_TRUE(starts_with(log.messages(LOGLEVEL_Warning)[0], expected)) << log.text();
    EXPECT_EQ(requestsReceived(), 2u);
    EXPECT_TRUE(peer.receive(200).isEmpty()) << "nothing answers a stale request";
    EXPECT_EQ(count_prefix(log.messages(LOGLEVEL_Warning), "failed to send network message"), 0u);
}

TEST_F(AppNetworkPeer, ThePeersReplyToAPingMakesItReadyAndARestartedPeerIsServedInItsNewSession) {
    QM_REQUIRE_NETNS();
    GridPeer peer;
    sqlite3Script("INSERT INTO camera_models (id, make, model) VALUES (1, 'Nikon', 'Z 6III');");
    gridnode_t* node = meet(peer);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(status(node), GRIDNODESTATUS_Pending);

    LogCapture log(LOGCATEGORY_Network);
    ASSERT_TRUE(gridRequest(node, GRIDMSG_NetworkPing));
    const QJsonObject ping = peer.receive();
    ASSERT_EQ(ping.value("msg_id").toInt(), GRIDMSG_NetworkPing) << log.text();
    EXPECT_EQ(ping.value("src_session").toInteger(), own(node));
    EXPECT_EQ(ping.value("dst_session").toInteger(), 0) << "the peer's session is not known yet";
    answer(peer, ping, k_peer_session);
    ASSERT_TRUE(pumpUntil([&] { return status(node) == GRIDNODESTATUS_Ready; })) << log.text();
    EXPECT_EQ(nodeColumn("10.77.0.2", "status"), "Ready");
    EXPECT_EQ(node->session, k_peer_session);
    const std::string established =
        "established new node session: 500 -> " + std::to_string(own(node)) + ", " + peer.endpoint() + " (";
    EXPECT_EQ(count_prefix(log.messages(LOGLEVEL_Info), established), 1u) << log.text();

    // A camera of the peer and a request the peer has not answered yet.
    sqlite3Script("INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, node_id) VALUES "
                  "(1, 1, 'Nikon|Z 6III|1', '1', 'Ready', " +
                  std::to_string(node->nodeId.value) + ");");
    msg_t pending;
    ASSERT_TRUE(gridRequest(node, CAMMSG_DetectCameras, 0, &pending));
    array_append(node->pending_requests, pending);
    ASSERT_FALSE(peer.receive().isEmpty());

    // The peer restarted: its request in a new session discards what it owed, loses its cameras and
    // is served.
    const u32 before = requestsReceived();
    peer.send(CAMMSG_DetectCameras, MSGTYPE_Request, 900, own(node), peer.header(), 1, 3);
    ASSERT_TRUE(pumpUntil([&] { return requestsReceived() == before + 1; })) << log.text();
    EXPECT_EQ(camera_lines(log, "discarding 1 pending GRID request(s)"), 1u) << log.text();
    EXPECT_EQ(sqlite3("SELECT status || '|' || ifnull(node_id, -1) FROM cameras WHERE id = 1"), "Lost|-1");
    EXPECT_EQ(node->session, 900u);
    EXPECT_EQ(count_prefix(log.messages(LOGLEVEL_Info),
                           "established new node session: 900 -> " + std::to_string(own(node)) + ", "),
              1u);
    const QJsonObject served = peer.receive();
    EXPECT_EQ(served.value("msg_id").toInt(), CAMMSG_DetectCameras);
    EXPECT_EQ(served.value("dst_session").toInteger(), 900);

    // Replies: one to an earlier session of this node is stale; one in the current session whose
    // sequence number or user id answers nothing settles nothing; the right one settles.
    msg_t header;
    ASSERT_TRUE(gridRequest(node, GRIDMSG_NetworkPing, 41, &header));
    const QJsonObject request = peer.receive();
    ASSERT_EQ(request.value("dst_session").toInteger(), 900) << "requests carry the peer's new session";
    ASSERT_EQ(msgnode_num_outstanding(grid().msgnode), 1u);
    struct Case {
        u32 dst_session;
        u32 seq;
        u32 user;
        u64 outstanding;
    };
    const u32 seq = header.seq_num;
    for (const Case& c : {Case{own(node) - 1, seq, 41, 1}, Case{own(node), seq + 100, 41, 1},
                          Case{own(node), seq, 42, 1}, Case{own(node), seq, 41, 0}}) {
        SCOPED_TRACE(c.dst_session);
        log.clear();
        peer.send(GRIDMSG_NetworkPing, MSGTYPE_Reply, 900, c.dst_session, peer.header(), c.seq, c.user);
        // A reply that changes something is waited for; one that is silently dropped gets a while.
        if (c.dst_session != own(node)) {
            EXPECT_TRUE(pumpUntil([&] { return !log.messages(LOGLEVEL_Warning).empty(); })) << log.text();
        } else if (c.outstanding == 0) {
            EXPECT_TRUE(pumpUntil([&] { return msgnode_num_outstanding(grid().msgnode) == 0; }));
        }
        pump(150);
        EXPECT_EQ(msgnode_num_outstanding(grid().msgnode), c.outstanding);
        EXPECT_EQ(count_prefix(log.messages(LOGLEVEL_Warning),
                               "ignoring stale NetworkPing Reply for session: 900 -> "),
                  c.dst_session == own(node) ? 0u : 1u)
            << log.text();
    }
    EXPECT_EQ(status(node), GRIDNODESTATUS_Ready);
}

TEST_F(AppNetworkPeer, IncompatibleVersionsAndModesAreDroppedAndANewEndpointReplacesTheOld) {
    QM_REQUIRE_NETNS();
    GridPeer peer;
    peer.bind();
    peer.connect("tcp://10.77.0.1:54442");
    LogCapture log(LOGCATEGORY_Network);

    // Another major version: dropped, logged once.
    for (int i = 0; i < 2; ++i)
        peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, k_peer_session, 0, peer.header("10.77.0.2", "v7.0"));
    const std::string ignored =
        "ignoring v7 GRID node at: " + peer.endpoint() + " (incompatible version v7.0)";
    EXPECT_TRUE(pumpUntil([&] { return log.count(LOGLEVEL_Info, ignored) > 0; })) << log.text();
    pump(300);
    EXPECT_EQ(log.count(LOGLEVEL_Info, ignored), 1u) << log.text();
    EXPECT_EQ(nodeColumn("10.77.0.2", "count(*)"), "0");

    // A Slave node takes only Master senders.
    grid().options.network_mode = GRIDNETWORKMODE_Slave;
    peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, k_peer_session, 0,
              peer.header("10.77.0.2", "v6.7", "P2P"));
    pump(300);
    EXPECT_EQ(nodeColumn("10.77.0.2", "count(*)"), "0");
    EXPECT_EQ(requestsReceived(), 0u);
    peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, k_peer_session, 0,
              peer.header("10.77.0.2", "v6.7", "Master"));
    ASSERT_TRUE(pumpUntil([&] { return requestsReceived() == 1; }));
    gridnode_t* node = peerNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(nodeColumn("10.77.0.2", "network_mode"), "Master");

    // The peer binds again on another port: the old connection goes, a new one is made.
    peer.unbind();
    const std::string moved = peer.bind();
    peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, k_peer_session, 0,
              peer.header("10.77.0.2", "v6.7", "Master"));
    ASSERT_TRUE(pumpUntil([&] { return requestsReceived() == 2; }));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "removing stale GRID node endpoint: " + moved), 1u) << log.text();
    EXPECT_EQ(text(node->endpoint), moved);
    EXPECT_TRUE(net().isNodeConnected(node, string_make(moved.c_str())));
}

TEST_F(AppNetworkPeer,
       ASilentNodeIsDroppedAfterTheTimeoutReconnectedEveryFiveSecondsAndQuietAfterThreeFailures) {
    QM_REQUIRE_NETNS();
    FakeClock clock;
    GridPeer peer;
    gridnode_t* node = meet(peer);
    ASSERT_NE(node, nullptr);
    net().service(0, TimeUnit::Milliseconds);
    LogCapture log(LOGCATEGORY_Network);
    const std::string unresponsive = "disconnecting unresponsive node: " + peer.endpoint() + " (";
    const std::string reconnecting = "reconnecting node: " + peer.endpoint() + " (";
    for (int cycle = 1; cycle <= 4; ++cycle) {
        SCOPED_TRACE(cycle);
        clock.advance(19, TimeUnit::Seconds);
        net().service(0, TimeUnit::Milliseconds);
        EXPECT_EQ(status(node), GRIDNODESTATUS_Pending) << "not before nodeTimeout";
        clock.advance(1, TimeUnit::Seconds);
        net().service(0, TimeUnit::Milliseconds);
        EXPECT_EQ(status(node), GRIDNODESTATUS_Disconnected);
        clock.advance(4, TimeUnit::Seconds);
        net().service(0, TimeUnit::Milliseconds);
        EXPECT_EQ(status(node), GRIDNODESTATUS_Disconnected) << "not before 5 seconds";
        clock.advance(1, TimeUnit::Seconds);
        net().service(0, TimeUnit::Milliseconds);
        EXPECT_EQ(status(node), GRIDNODESTATUS_Pending);
    }
    // Three failed connections in a row silence the connection lines.
    EXPECT_EQ(count_prefix(log.messages(LOGLEVEL_Warning), unresponsive), 3u) << log.text();
    EXPECT_EQ(count_prefix(log.messages(LOGLEVEL_Info), reconnecting), 2u) << log.text();

    // Ready again: the lines come back.
    // The ping leaves once the node's new connection is up (until then the send is refused and
    // nothing waits for it).
    pump(200);
    ASSERT_TRUE(pumpUntil([&] { return gridRequest(node, GRIDMSG_NetworkPing); })) << log.text();
    QJsonObject ping;
    for (int i = 0; i < 10 && ping.value("src_session").toInteger() != own(node); ++i) {
        ping = peer.receive();
        if (ping.isEmpty()) break;
    }
    ASSERT_EQ(ping.value("src_session").toInteger(), own(node));
    answer(peer, ping, k_peer_session);
    ASSERT_TRUE(pumpUntil([&] { return status(node) == GRIDNODESTATUS_Ready; })) << log.text();
    EXPECT_TRUE(node->log_connections);
    log.clear();
    clock.advance(20, TimeUnit::Seconds);
    net().service(0, TimeUnit::Milliseconds);
    EXPECT_EQ(count_prefix(log.messages(LOGLEVEL_Warning), unresponsive), 1u) << log.text();
}

TEST_F(AppNetworkPeer, AManualNodeIsReachedAtItsAddressOnThisNodesPortButNeverTheOwnAddress) {
    QM_REQUIRE_NETNS();
    LogCapture log(LOGCATEGORY_Network);
    net().addManualNode(string_make("10.77.0.1"));
    net().addManualNode(string_make("peer.example"));
    EXPECT_EQ(log.messages(LOGLEVEL_Warning),
              (std::vector<std::string>{"manually added GRID node clashes with local address: 10.77.0.1",
                                        "manually added GRID node is not an IPv4 address: peer.example"}));
    EXPECT_EQ(sqlite3("SELECT count(*) FROM nodes WHERE is_network = 1"), "0");

    net().addManualNode(string_make("10.77.0.2"));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "manually added GRID node: 10.77.0.2"), 1u);
    EXPECT_EQ(nodeColumn("10.77.0.2", "is_manual || '|' || status"), "1|Disconnected");
    net().service(0, TimeUnit::Milliseconds);
    EXPECT_EQ(count_prefix(log.messages(LOGLEVEL_Info), "reconnecting node: tcp://10.77.0.2:54442 ("), 1u)
        << log.text();
    gridnode_t* node = peerNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(text(node->endpoint), "tcp://10.77.0.2:54442");
    EXPECT_EQ(status(node), GRIDNODESTATUS_Pending);

    // Nothing listens there: a send cannot be queued for a connection that is not up (EAGAIN), and
    // that is no failure worth a line.
    log.clear();
    EXPECT_FALSE(gridRequest(node, GRIDMSG_NetworkPing));
    EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
    EXPECT_EQ(msgnode_num_outstanding(grid().msgnode), 0u)
        << "a request that did not leave is not waited for";
}

TEST_F(AppNetworkPeer, SendsToAPeerThatStopsReadingFailAtOnceWithoutALogLine) {
    QM_REQUIRE_NETNS();
    GridPeer peer;
    gridnode_t* node = meet(peer);
    ASSERT_NE(node, nullptr);
    LogCapture log(LOGCATEGORY_Network);
    grid_t& g = grid();
    std::vector<u8> payload(64 * 1024, 0x5a);
    buffer_t bytes{};
    buffer_init_reference(bytes, payload.data(), payload.size());
    bool refused = false;
    int sent = 0;
    for (int i = 0; i < 20000 && !refused; ++i) {
        msgbuilder_lock(g.builder);
        msg_t* msg = nullptr;
        ASSERT_TRUE(grid_msg_begin(g, g.builder, CAMMSG_CameraUpdated) &&
                    msgbuilder_add_raw(g.builder, GRIDFIELD_TransferData, bytes) &&
                    grid_msg_end(g, g.builder, MSGTYPE_Event, &msg));
        msg->src_session = own(node);
        if (AppNetwork::sendToNode(node->socket, msg, node))
            sent++;
        else
            refused = true;
        msgbuilder_unlock(g.builder);
    }
    EXPECT_TRUE(refused) << "the peer's queue never filled";
    EXPECT_GT(sent, 0);
    EXPECT_GE(node->bytes_sent, u32(sent) * u32(payload.size())) << "every sent byte is counted";
    EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
}

// A peer that takes the connection and then reads nothing: ZeroMQ on this side would queue a
// thousand messages of any size for it. Larger messages stop at a bound of bytes queued (as many
// chunks of the transfer size as a peer keeps asked for), refused as a full queue is, and go again
// once the peer reads.
TEST_F(AppNetworkPeer, APeerThatStopsReadingGetsABoundOfLargerMessagesQueuedAndMoreOnceItReads) {
    QM_REQUIRE_NETNS();
    void* context = zmq_ctx_new();
    ASSERT_NE(context, nullptr);
    void* pull = zmq_socket(context, ZMQ_PULL);
    ASSERT_NE(pull, nullptr);
    const int one = 1, zero = 0, kernelBuffer = 64 << 10;
    ASSERT_EQ(zmq_setsockopt(pull, ZMQ_RCVHWM, &one, sizeof(one)), 0);
    ASSERT_EQ(zmq_setsockopt(pull, ZMQ_RCVBUF, &kernelBuffer, sizeof(kernelBuffer)), 0);
    ASSERT_EQ(zmq_setsockopt(pull, ZMQ_LINGER, &zero, sizeof(zero)), 0);
    ASSERT_EQ(zmq_bind(pull, "tcp://10.77.0.2:*"), 0);
    char endpoint[256] = {};
    size_t length = sizeof(endpoint);
    ASSERT_EQ(zmq_getsockopt(pull, ZMQ_LAST_ENDPOINT, endpoint, &length), 0);
    gridnode_t* node = grid_network_node(grid(), string_make("10.77.0.2"), true);
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(net().connectNode(node, string_make(endpoint)));

    grid_t& g = grid();
    const u64 limit = std::max<u64>(u64(64) << 20, 16 * u64(g.options.transfer_size));
    // What the connection itself holds beside the bound: the kernel's buffers both ways and the
    // message the peer's socket took.
    const u64 slack = u64(16) << 20;
    u64 delivered = 0; // larger messages the peer has read
    const auto read_all = [&] {
        zmq_msg_t in;
        zmq_msg_init(&in);
        while (zmq_msg_recv(&in, pull, ZMQ_DONTWAIT) >= 0)
            delivered += zmq_msg_size(&in) >= (u64(64) << 10) ? 1 : 0;
        zmq_msg_close(&in);
    };
    const auto send = [&](const std::vector<u8>& payload) {
        buffer_t bytes{};
        buffer_init_reference(bytes, payload.data(), payload.size());
        msgbuilder_lock(g.builder);
        msg_t* msg = nullptr;
        const bool built = grid_msg_begin(g, g.builder, CAMMSG_CameraUpdated) &&
                           msgbuilder_add_raw(g.builder, GRIDFIELD_TransferData, bytes) &&
                           grid_msg_end(g, g.builder, MSGTYPE_Event, &msg);
        EXPECT_TRUE(built);
        if (built) msg->src_session = own(node);
        const bool sent = built && AppNetwork::sendToNode(node->socket, msg, node);
        msgbuilder_unlock(g.builder);
        return sent;
    };
    struct Case {
        const char* what;
        u64 size;
    };
    const Case cases[] = {{"chunks out of the send pool", u64(4) << 20},
                          {"messages of a quarter MiB", u64(256) << 10}};
    u64 sentMessages = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<u8> payload(c.size, 0x5a);
        // The first message leaves once the connection is up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!send(payload)) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the connection never came up";
            read_all();
            std::this_thread::yield();
        }
        u64 sent = 1;
        // Twice the bound and its slack: without a bound, all of them would queue.
        const u64 tries = 2 * (limit + slack) / c.size;
        while (sent < tries && send(payload))
            ++sent;
        EXPECT_LT(sent, tries) << "every message was queued for a peer that reads nothing";
        EXPECT_LE(sent * c.size, limit + slack) << sent << " messages of " << c.size << " bytes queued";
        sentMessages += sent;

        // Once the peer reads what it was sent, the node sends to it again.
        for (bool again = false; !again;) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "nothing was sent again after the peer read " << delivered << " messages";
            read_all();
            again = delivered == sentMessages && send(payload);
            if (!again) std::this_thread::yield();
        }
        ++sentMessages;
        while (delivered < sentMessages) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the last message never arrived";
            read_all();
            std::this_thread::yield();
        }
    }
    net().close();
    zmq_close(pull);
    zmq_ctx_term(context);
}

TEST_F(AppNetworkPeer, ANodeKnownUnderTheAddressThisNodeNowHasIsNeverConnected) {
    QM_REQUIRE_NETNS();
    // Known from an earlier run, before this computer took the address over.
    m_options->networkAddress = "10.77.0.2";
    net().update();
    gridnode_t* node = grid_network_node(grid(), string_make("10.77.0.1"), true);
    ASSERT_NE(node, nullptr);
    ASSERT_FALSE(node->is_local);
    m_options->networkAddress = "10.77.0.1";
    net().update();
    ASSERT_EQ(text(net().localAddress()), "10.77.0.1");
    LogCapture log(LOGCATEGORY_Network);
    EXPECT_FALSE(net().connectNode(node, string_make("tcp://10.77.0.1:54442")));
    EXPECT_EQ(log.messages(LOGLEVEL_Warning),
              std::vector<std::string>{"GRID node clashes with local address: 10.77.0.1"});
    EXPECT_FALSE(net().connectNode(grid().local_node, string_make("tcp://10.77.0.1:54442")));
    EXPECT_TRUE(net().isNodeConnected(grid().local_node, string_make("tcp://10.77.0.1:54442")));
}

TEST_F(AppNetworkPeer, EveryWaitingMessageIsServedWhateverTheBudget) {
    QM_REQUIRE_NETNS();
    FakeClock clock;
    GridPeer peer;
    gridnode_t* node = meet(peer);
    ASSERT_NE(node, nullptr);
    constexpr u32 k_events = 400;
    struct Case {
        const char* what;
        s64 budget;
        TimeUnit unit;
    };
    const Case cases[] = {
        {"the windowed program's tick", 0, TimeUnit::Zero},
        {"the headless node's tick", 16, TimeUnit::Milliseconds},
    };
    u32 seq = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Handling an event takes a millisecond of the clock: a tick that stops reading once its
        // budget is spent stops after 16 of them.
        Burst burst(clock, 1000, seq);
        BurstScope scope(grid(), burst);
        sendBurst(peer, node, seq, k_events);
        seq += k_events;
        peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, k_peer_session, own(node), peer.header(), seq++, 5);
        u32 reading = 0;
        ASSERT_TRUE(serveUntil(
            c.budget, c.unit, [&] { return burst.eventsAtPing >= 0; }, [&] { return burst.served(); },
            &reading));
        EXPECT_EQ(burst.eventsAtPing, s64(k_events)) << "every event was served before the ping";
        EXPECT_TRUE(burst.inOrder);
        // Today's read loop takes one message per call with no budget, and 16 with this one; each
        // call now reads what waits, up to its slice of 100 ms (100 of these events).
        EXPECT_LE(reading, k_events / 20) << "calls that read a message";
        const QJsonObject reply = receiveAnswer(peer);
        EXPECT_EQ(reply.value("msg_id").toInt(), GRIDMSG_NetworkPing);
        EXPECT_EQ(reply.value("msg_type").toInt(), MSGTYPE_Reply);
        EXPECT_EQ(reply.value("user_id").toInt(), 5);
    }
}

TEST_F(AppNetworkPeer, APeerThatNeverStopsSendingLetsTheTickGoOn) {
    QM_REQUIRE_NETNS();
    FakeClock clock;
    GridPeer peer;
    gridnode_t* node = meet(peer);
    ASSERT_NE(node, nullptr);
    constexpr u32 k_events = 400;
    Burst burst(clock, 1000); // a 100 ms slice holds 100 of them
    BurstScope scope(grid(), burst);
    sendBurst(peer, node, 1, k_events);
    u32 reading = 0;
    u32 most = 0;
    ASSERT_TRUE(serveUntil(
        0, TimeUnit::Zero, [&] { return burst.events == k_events; }, [&] { return burst.served(); }, &reading,
        &most));
    EXPECT_EQ(most, 100u) << "a call returns at its slice while events still wait";
    EXPECT_GE(reading, k_events / 100) << "the next calls serve the rest";
    EXPECT_TRUE(burst.inOrder) << "nothing read was dropped";
    EXPECT_EQ(status(node), GRIDNODESTATUS_Pending) << "the node stays connected";
}

// Another node's thousand cameras announce their photos a message each: the rows written for the
// messages one call reads are committed together, not one by one.
TEST_F(AppNetworkPeer, TheRowsWrittenForTheMessagesOfOneReadAreCommittedTogether) {
    QM_REQUIRE_NETNS();
    FakeClock clock;
    GridPeer peer;
    gridnode_t* node = meet(peer);
    ASSERT_NE(node, nullptr);
    constexpr u32 k_events = 400;
    Burst burst(clock, 1000); // a 100 ms slice holds 100 of them
    burst.writeRows = true;
    BurstScope scope(grid(), burst);
    CommitCount commits;
    sendBurst(peer, node, 1, k_events);
    u32 reading = 0;
    const bool served = serveUntil(
        0, TimeUnit::Zero, [&] { return burst.events == k_events; }, [&] { return burst.served(); },
        &reading);
    commits.stop();
    ASSERT_TRUE(served);
    EXPECT_EQ(sqlite3("SELECT count(*) FROM photos WHERE uuid LIKE 'burst%'"), std::to_string(k_events));
    EXPECT_LT(reading, k_events) << "some call read several messages";
    EXPECT_LE(u32(commits.commits()), reading) << "one commit for each call that read messages";
}

TEST_F(AppNetworkPeer, APeerAnsweringTheConnectPingIsReadyWithoutWaitingForTheRound) {
    QM_REQUIRE_NETNS();
    // The clock stands still: no ping round ever comes.
    FakeClock clock;
    GridPeer peer;
    peer.bind("10.77.0.2", 54442); // where a manual node is reached
    peer.connect("tcp://10.77.0.1:54442");
    LogCapture log(LOGCATEGORY_Network);
    net().addManualNode(string_make("10.77.0.2"));
    gridnode_t* node = peerNode();
    ASSERT_NE(node, nullptr);

    // The ping of the connect leaves as soon as the connection is up.
    QJsonObject ping;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ping.isEmpty() && std::chrono::steady_clock::now() < deadline) {
        net().service(0, TimeUnit::Zero);
        msg_poll(0, TimeUnit::Zero);
        ping = peer.receive(20);
    }
    ASSERT_EQ(ping.value("msg_id").toInt(), GRIDMSG_NetworkPing) << log.text();
    ASSERT_EQ(ping.value("msg_type").toInt(), MSGTYPE_Request);
    EXPECT_EQ(status(node), GRIDNODESTATUS_Pending);

    // The peer's ack makes the node Ready.
    peer.send(GRIDMSG_NetworkPing, MSGTYPE_Reply, k_peer_session, u32(ping.value("src_session").toInteger()),
              peer.header(), u32(ping.value("seq_num").toInteger()), u32(ping.value("user_id").toInteger()),
              MSGFLAG_Untracked);
    ASSERT_TRUE(serveUntil(
        0, TimeUnit::Zero, [&] { return status(node) == GRIDNODESTATUS_Ready; }, [] { return 0u; }))
        << log.text();
    EXPECT_EQ(nodeColumn("10.77.0.2", "status"), "Ready");
}

TEST_F(AppNetworkPeer, APeerOnAnotherPortIsDialledThereAfterARestart) {
    QM_REQUIRE_NETNS();
    GridPeer peer;
    const std::string endpoint = peer.bind();
    ASSERT_NE(endpoint, "tcp://10.77.0.2:54442");
    peer.connect("tcp://10.77.0.1:54442");
    // An earlier run of the program meets the peer and connects to it at its endpoint.
    peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, k_peer_session, 0, peer.header());
    ASSERT_TRUE(pumpUntil([&] {
        gridnode_t* node = peerNode();
        return node && net().isNodeConnected(node, string_make(endpoint.c_str()));
    }));
    ASSERT_TRUE(peer.waitConnected(1));
    peer.disconnect();

    // The next run dials the peer there before it hears anything from it.
    ASSERT_TRUE(restart());
    LogCapture log(LOGCATEGORY_Network);
    net().service(0, TimeUnit::Zero);
    EXPECT_EQ(count_prefix(log.messages(LOGLEVEL_Info), "reconnecting node: " + endpoint + " ("), 1u)
        << log.text();
    gridnode_t* node = peerNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(text(node->endpoint), endpoint);
    EXPECT_TRUE(net().isNodeConnected(node, string_make(endpoint.c_str())));
    EXPECT_TRUE(peer.waitConnected(2)) << "the new run's connection reached the peer";
    EXPECT_EQ(status(node), GRIDNODESTATUS_Pending);
}

TEST_F(AppNetworkPeer, AStoredEndpointNamingAnotherHostIsNeverDialled) {
    QM_REQUIRE_NETNS();
    GridPeer elsewhere;
    elsewhere.bind("10.77.0.1", 60001);
    GridPeer peer;
    const std::string fallback = peer.bind("10.77.0.2", 54442);
    // Rows an earlier run (or a peer's word) left in the catalogue.
    sqlite3Script("INSERT INTO nodes (address, endpoint, is_network, status) VALUES "
                  "('10.77.0.2', 'tcp://10.77.0.1:60001', 1, 'Disconnected'), "
                  "('localhost', 'tcp://localhost:54442', 1, 'Disconnected');");
    ASSERT_TRUE(restart());
    LogCapture log(LOGCATEGORY_Network);
    net().service(0, TimeUnit::Zero);
    gridnode_t* node = peerNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(text(node->endpoint), fallback) << "reached at its address on this node's port";
    EXPECT_TRUE(net().isNodeConnected(node, string_make(fallback.c_str())));
    EXPECT_TRUE(peer.waitConnected(1)) << log.text();
    EXPECT_FALSE(elsewhere.waitConnected(1, 0)) << "the stored endpoint on another host was dialled";
    gridnode_t* named = grid_network_node(grid(), string_make("localhost"), false);
    if (named) {
        EXPECT_FALSE(net().isNodeConnected(named, string_make("tcp://localhost:54442")));
        EXPECT_EQ(nodeColumn("localhost", "status"), "Disconnected");
    }
    // Each refusal is told once, however often the service comes round.
    net().service(0, TimeUnit::Zero);
    EXPECT_LE(count_prefix(log.messages(LOGLEVEL_Warning), "not connecting GRID node 10.77.0.2 at "), 1u)
        << log.text();
    EXPECT_LE(count_prefix(log.messages(LOGLEVEL_Warning), "not connecting GRID node localhost at "), 1u)
        << log.text();
}

TEST_F(AppNetworkPeer, AManualNodeCarriedOverFromAnEarlierInstallationIsDialled) {
    QM_REQUIRE_NETNS();
    ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 4/orvanta4_db.json",
                                   R"({"nodes": [{"address": "10.77.0.2", "endpoint": "tcp://10.77.0.2:54442",
                                                  "is_manual": true}]})"));
    migrate_legacy_data();
    EXPECT_EQ(nodeColumn("10.77.0.2", "is_manual || '|' || is_network"), "1|1");
    ASSERT_TRUE(restart());
    net().service(0, TimeUnit::Zero);
    EXPECT_EQ(nodeColumn("10.77.0.2", "status"), "Pending");
    gridnode_t* node = peerNode();
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(net().isNodeConnected(node, string_make("tcp://10.77.0.2:54442")));
}
