// What every received message passes before any field of it is used: the whole tree checked, the
// sender's announced address against the address the bytes came from, the header fields and
// sessions as outside input, the size bound; and the Trace dumps.
#include "app_network_fixture.h"
#include "qm/core/log.h"
#include "qm/grid/gridfields.h"
#include "support/logcapture.h"

#include <algorithm>
#include <cstdio>

using namespace qm;
using namespace qm::test;

namespace {

// Writes two lower-case digits per byte, so 0x0a 0xff becomes "0aff". The buffer has three places
// because snprintf adds a NUL. The tests pass the result to sendRaw.
std::string hex(const std::vector<u8>& bytes) {
    std::string out;
    char pair[3];
    for (u8 b : bytes) {
        std::snprintf(pair, sizeof(pair), "%02x", b);
        out += pair;
    }
    return out;
}

// Overwrites four bytes in the machine's own byte order; memcpy allows any alignment. There is no
// bounds check, so at + 4 must not pass the end of the vector.
void put_u32(std::vector<u8>& bytes, size_t at, u32 value) {
    std::memcpy(bytes.data() + at, &value, sizeof(value));
}

// The counterpart of put_u32, with the same byte order and the same demand on the offset.
u32 get_u32(const std::vector<u8>& bytes, size_t at) {
    u32 value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof(value));
    return value;
}

// Gives each test a network that is already listening. A GridPeer then sends good or bad messages,
// and the tests look at the log, the nodes table and the count of delivered requests to see how
// far each one got.
class AppNetworkChecks : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        // Without the network namespace the endpoint is left unopened, so SetUp does not fail
        // before the test reaches its own QM_REQUIRE_NETNS.
        if (!netns_missing().empty()) return;
        net().update();
        // A fatal failure in SetUp keeps the test body from running against an endpoint that is
        // not up.
        ASSERT_EQ(net().status(), NETWORK_Up);
    }
    // The bytes of a well-formed NetworkPing request of the peer (its header fields first).
    std::vector<u8> pingBytes(const std::string& endpoint) {
        msgbuilder_t builder{};
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        msg_t* msg = nullptr;
        EXPECT_TRUE(msgbuilder_begin(builder, GRIDMSG_NetworkPing, MSGDATATYPE_Object) &&
                    msgbuilder_add_str(builder, GRIDFIELD_NetworkAddress, string_make("10.77.0.2")) &&
                    msgbuilder_add_str(builder, GRIDFIELD_NetworkEndpoint, string_make(endpoint.c_str())) &&
                    msgbuilder_add_str(builder, GRIDFIELD_NetworkVersion, string_make("v6.7")) &&
                    msgbuilder_end(builder, &msg));
        // The source session is a field of the message header, not of the object, so it is set
        // after the build. The tests' own sends mostly use 500 too.
        msg->src_session = 500;
        // The whole message is copied out while the builder is still locked, so the result does
        // not depend on the builder's memory.
        std::vector<u8> bytes(reinterpret_cast<u8*>(msg), reinterpret_cast<u8*>(msg) + msg_num_bytes(msg));
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
        return bytes;
    }
    gridnode_t* peerNode() { return grid_network_node(grid(), string_make("10.77.0.2"), false); }
    // Grows only when a request gets through to the grid, so an unchanged value shows that a
    // message was dropped on the way.
    u32 requestsReceived() { return grid().msgnode.num_requests_received; }
};

} // namespace

// Damages one well-formed ping in eight ways and sends each before the peer is known, then sends
// the good one and a bad one again to see a known peer disconnected.
TEST_F(AppNetworkChecks, CorruptBytesAreDroppedAndDisconnectAKnownPeer) {
    QM_REQUIRE_NETNS();
    GridPeer peer;
    const std::string endpoint = peer.bind();
    peer.connect("tcp://10.77.0.1:54442");
    const std::vector<u8> good = pingBytes(endpoint);
    // Offset 8 of the message holds the position of the root. Within an entry, offset 0 is the
    // data size, 8 the distance to the next sibling and 12 the distance to the first child or the
    // data. Distances count from the entry itself, hence root + value for the child.
    const u32 root = get_u32(good, 8);
    const u32 child = root + get_u32(good, root + 12);
    struct Case {
        const char* what;
        std::vector<u8> bytes;
    };
    std::vector<Case> cases;
    cases.push_back({"shorter than a header", std::vector<u8>(good.begin(), good.begin() + 10)});
    // Needs a good message of more than 100 bytes: the header is then whole, but the size it
    // states exceeds what arrives.
    cases.push_back({"cut short of its size", std::vector<u8>(good.begin(), good.begin() + 100)});
    // Each case starts from a fresh copy of the good bytes, so exactly one field is wrong in it.
    auto mutate = [&](const char* what, size_t at, u32 value) {
        std::vector<u8> bytes = good;
        put_u32(bytes, at, value);
        cases.push_back({what, bytes});
    };
    mutate("a root beyond the message", 8, 0x7ffffff0u);
    mutate("a size smaller than the header", 4, 16);
    mutate("a first child beyond the message", root + 12, 0x7ffffff0u);
    mutate("a sibling beyond the message", child + 8, 0x7ffffff0u);
    mutate("a text longer than the message", child, 0x7fffffffu);
    {
        std::vector<u8> bytes = good;
        const u32 payload = child + get_u32(good, child + 12);
        bytes[payload + get_u32(good, child) - 1] = 'x';
        cases.push_back({"a text without its NUL", bytes});
    }

    LogCapture log(LOGCATEGORY_Network);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so the error awaited below cannot be one left by the case before.
        log.clear();
        peer.sendRaw(hex(c.bytes));
        ASSERT_TRUE(pumpUntil([&] { return !log.messages(LOGLEVEL_Error).empty(); })) << log.text();
        // No node exists yet, so the line names the address the bytes came from.
        EXPECT_EQ(log.messages(LOGLEVEL_Error),
                  std::vector<std::string>{"corrupt data detected from node: 10.77.0.2"});
    }
    // None of the eight cases may leave a row in the nodes table or count as a request.
    EXPECT_EQ(nodeColumn("10.77.0.2", "count(*)"), "0");
    EXPECT_EQ(requestsReceived(), 0u);

    // The well-formed message still makes the node; bad bytes then disconnect it.
    peer.sendRaw(hex(good));
    ASSERT_TRUE(pumpUntil([&] { return requestsReceived() == 1; }));
    gridnode_t* node = peerNode();
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(net().isNodeConnected(node, string_make(endpoint.c_str())));
    log.clear();
    // Index 5 is the sibling case, so the order of the list matters here. The error now names the
    // endpoint, because the peer is known.
    peer.sendRaw(hex(cases[5].bytes));
    ASSERT_TRUE(pumpUntil([&] { return !log.messages(LOGLEVEL_Error).empty(); }));
    EXPECT_EQ(log.messages(LOGLEVEL_Error),
              std::vector<std::string>{"corrupt data detected from node: " + endpoint});
    // The disconnect must show both in the live connection and in the stored status.
    EXPECT_FALSE(net().isNodeConnected(node, string_make(endpoint.c_str())));
    EXPECT_EQ(nodeColumn("10.77.0.2", "status"), "Disconnected");
}

// The peer sends from 10.77.0.2. Each row contradicts that in the address or the endpoint, or
// names an endpoint that is not plain TCP, and none may create a node or a connection.
TEST_F(AppNetworkChecks, AMessageNamingAnotherSenderThanItsPeerAddressMakesNoNodeAndNoConnection) {
    QM_REQUIRE_NETNS();
    GridPeer peer;
    const std::string endpoint = peer.bind();
    peer.connect("tcp://10.77.0.1:54442");
    struct Case {
        const char* what;
        const char* address;
        std::string endpoint;
    };
    const std::vector<Case> cases = {
        {"another host's address", "10.77.0.9", "tcp://10.77.0.9:5555"},
        {"an endpoint on another host", "10.77.0.2", "tcp://10.77.0.1:80"},
        {"an endpoint with a source part", "10.77.0.2", "tcp://10.77.0.2:0;10.77.0.1:80"},
        {"an endpoint that is no TCP endpoint", "10.77.0.2", "ipc:///tmp/socket"},
    };
    LogCapture log(LOGCATEGORY_Network);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, 500, 0,
                  peer.header(c.address, "v6.7", "P2P", c.endpoint));
    }
    EXPECT_TRUE(pumpUntil([&] { return !log.messages(LOGLEVEL_Warning).empty(); })) << log.text();
    // Only the first message leaves a Warning to wait for. The fixed time lets the other three be
    // handled before the counts are checked.
    pump(400);
    EXPECT_EQ(sqlite3("SELECT count(*) FROM nodes WHERE is_network = 1"), "0");
    EXPECT_EQ(requestsReceived(), 0u);
    // All four come from the same address, so only the first row is reported, with the address and
    // endpoint it claimed.
    EXPECT_EQ(log.messages(LOGLEVEL_Warning),
              std::vector<std::string>{"dropping GRID message from 10.77.0.2: it names the sender 10.77.0.9 "
                                       "(tcp://10.77.0.9:5555)"})
        << "one Warning per address";
    // Dropping must come before any attempt to connect back to the endpoint named in the message.
    EXPECT_EQ(count_prefix(log.messages(LOGLEVEL_Info), "added new GRID node endpoint"), 0u);
    (void)endpoint;
}

// Each row must end in exactly one Warning and no delivery, whether a header field is missing,
// empty or blank or the session is 0.
TEST_F(AppNetworkChecks, HeaderFieldsAndSessionsFromPeersAreOutsideInputNotAssertions) {
    QM_REQUIRE_NETNS();
    GridPeer peer;
    const std::string endpoint = peer.bind();
    peer.connect("tcp://10.77.0.1:54442");
    LogCapture log(LOGCATEGORY_Network);
    const std::string unaddressed = "incoming message does not contain node address:";
    struct Case {
        const char* what;
        std::vector<QJsonArray> messages; // each sent with source session 500, unless `srcSession`
        u32 srcSession;
        // Points into `unaddressed` for the first row, so that string has to live as long as the
        // table.
        const char* warning; // prefix of the one Warning
    };
    // Messages without the sender's address and endpoint: the first from a host is dumped, the
    // next ones from it are dropped without a line (the row after them shows they were handled).
    const QJsonArray noEndpoint{QJsonArray{2002, "str", "10.77.0.2"}};
    // Here the endpoint field is present but empty, and it is treated like a missing one.
    const QJsonArray emptyEndpoint{QJsonArray{2002, "str", "10.77.0.2"}, QJsonArray{2015, "str", ""}};
    // A single space is not the same as empty: it passes as an endpoint being there and fails the
    // sender check instead. In the last row address and endpoint are in order, so only the session
    // is left to refuse.
    const std::vector<Case> cases = {
        {"five messages without an address",
         {peer.header(""), noEndpoint, emptyEndpoint, peer.header(""), noEndpoint},
         500,
         unaddressed.c_str()},
        {"a blank endpoint",
         {peer.header("10.77.0.2", "v6.7", "P2P", " ")},
         500,
         "dropping GRID message from"},
        {"source session 0",
         {peer.header()},
         0,
         "ignoring stale NetworkPing Request for session: 0 -> 0 (expected 0 -> "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        for (const QJsonArray& fields : c.messages)
            peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, c.srcSession, 0, fields);
        ASSERT_TRUE(pumpUntil([&] { return !log.messages(LOGLEVEL_Warning).empty(); })) << log.text();
        // Only the row with several messages needs a marker behind them. The v7.0 ping serves as
        // one because its refusal is logged at Info and adds no Warning.
        if (c.messages.size() > 1) {
            // Served in order: once a later message is handled, every one before it was.
            peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, 500, 0, peer.header("10.77.0.2", "v7.0"));
            ASSERT_TRUE(pumpUntil([&] {
                return count_prefix(log.messages(LOGLEVEL_Info), "ignoring v7 GRID node at: ") == 1;
            })) << log.text();
        }
        const std::vector<std::string> warnings = log.messages(LOGLEVEL_Warning);
        // For the first row this means one line for five messages. It is fatal because the next
        // line reads entry 0.
        ASSERT_EQ(warnings.size(), 1u) << log.text();
        EXPECT_TRUE(starts_with(warnings[0], c.warning)) << warnings[0];
    }
    EXPECT_EQ(requestsReceived(), 0u) << "nothing was delivered";

    // Another host gets its own Warning.
    GridPeer second;
    second.connect("tcp://10.77.0.1:54442", "10.77.0.1");
    log.clear();
    second.send(GRIDMSG_NetworkPing, MSGTYPE_Request, 500, 0, noEndpoint);
    ASSERT_TRUE(pumpUntil([&] { return !log.messages(LOGLEVEL_Warning).empty(); })) << log.text();
    EXPECT_EQ(count_prefix(log.messages(LOGLEVEL_Warning), unaddressed), 1u) << log.text();
    (void)endpoint;
}

TEST_F(AppNetworkChecks, AMessageNamingThisNodesOwnAddressIsRogue) {
    QM_REQUIRE_NETNS();
    GridPeer peer;
    peer.bind("10.77.0.1");
    peer.connect("tcp://10.77.0.1:54442", "10.77.0.1");
    LogCapture log(LOGCATEGORY_Network);
    peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, 500, 0,
              peer.header("10.77.0.1", "v6.7", "P2P", "tcp://10.77.0.1:54442"));
    ASSERT_TRUE(pumpUntil([&] { return !log.messages(LOGLEVEL_Error).empty(); }));
    EXPECT_EQ(log.messages(LOGLEVEL_Error),
              std::vector<std::string>{
                  "ignoring rogue NetworkPing Request from 10.77.0.1 (tcp://10.77.0.1:54442 P2P)"});
    EXPECT_EQ(requestsReceived(), 0u);
}

TEST_F(AppNetworkChecks, AMessageBeyondTheSizeBoundEndsOnlyThatConnection) {
    QM_REQUIRE_NETNS();
    // With a transfer size of 1 the bound is 256 MiB + 1, or 268435457 bytes. The message sent
    // below has 268435458, one byte too many.
    m_options->networkTransferSize = 1;
    // Closing and updating opens the endpoint again, so that the new bound applies.
    net().close();
    net().update();
    ASSERT_EQ(net().maxMessageSize(), (s64(256) << 20) + 1);
    GridPeer peer;
    peer.bind();
    peer.connect("tcp://10.77.0.1:54442");
    LogCapture log(LOGCATEGORY_Network);
    peer.sendZeros((s64(256) << 20) + 2);
    // No log line is expected, so there is nothing to wait for but time.
    pump(500);
    EXPECT_EQ(log.messages(LOGLEVEL_Error), std::vector<std::string>{}) << "the large message never surfaced";
    // The peer's socket connects again by itself; its next message is served.
    peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, 500, 0, peer.header());
    ASSERT_TRUE(pumpUntil([&] { return requestsReceived() == 1; })) << log.text();
    EXPECT_NE(peerNode(), nullptr);
}

// With 2 MiB the bound becomes 258 MiB. The 257 MiB message would have been over the old bound of
// 256 MiB + 1 and is under the new one, so it must arrive and be judged by its content.
TEST_F(AppNetworkChecks, ARaisedTransferSizeRaisesTheSizeBound) {
    QM_REQUIRE_NETNS();
    m_options->networkTransferSize = 1;
    net().close();
    net().update();
    // The transfer size is raised to 2 MiB: the update opens the endpoint again with the new bound.
    m_options->networkTransferSize = 2 << 20;
    // Called without close() before it: the update itself has to notice the changed transfer size.
    net().update();
    EXPECT_EQ(net().maxMessageSize(), (s64(256) << 20) + (2 << 20));
    GridPeer peer;
    peer.bind();
    peer.connect("tcp://10.77.0.1:54442");
    LogCapture log(LOGCATEGORY_Network);
    // 1 MiB above the old bound: the bytes reach the read loop, which checks them whole (no message
    // that large is valid), instead of ending the connection inside ZeroMQ unseen.
    peer.sendZeros((s64(256) << 20) + (1 << 20));
    // An error line is the proof of arrival here, since a message over the bound leaves none.
    ASSERT_TRUE(pumpUntil([&] { return !log.messages(LOGLEVEL_Error).empty(); }))
        << "the bytes never surfaced\n"
        << log.text();
    EXPECT_EQ(log.messages(LOGLEVEL_Error),
              std::vector<std::string>{"corrupt data detected from node: 10.77.0.2"});
    // The peer's next message comes through.
    peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, 500, 0, peer.header());
    ASSERT_TRUE(pumpUntil([&] { return requestsReceived() == 1; })) << log.text();
    EXPECT_NE(peerNode(), nullptr);
}

// Runs the same exchange with Trace on and off. With it on, both pings and at least one answer
// must be dumped; with it off, nothing may be.
TEST_F(AppNetworkChecks, TraceLoggingDumpsTrackedMessagesBothWays) {
    QM_REQUIRE_NETNS();
    for (const bool trace : {true, false}) {
        SCOPED_TRACE(trace);
        GridPeer peer;
        const std::string endpoint = peer.bind();
        peer.connect("tcp://10.77.0.1:54442");
        // The second round removes just the Trace bit from the mask, so the other levels are still
        // captured.
        LogCapture log(LOGCATEGORY_Network, trace ? 0x7F : 0x7F & ~u32(LOGLEVEL_Trace));
        // The counter runs on across both rounds, so each round counts from its own start.
        const u32 before = requestsReceived();
        peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, 500, 0, peer.header(), 1, 1);
        ASSERT_TRUE(pumpUntil([&] { return requestsReceived() == before + 1; }));
        // The answers travel over the node's connection to the peer's bound endpoint, so the
        // second ping waits until that is up.
        ASSERT_TRUE(peer.waitConnected()) << log.text();
        pump(200);
        peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, 500, 0, peer.header(), 2, 2);
        ASSERT_TRUE(pumpUntil([&] { return requestsReceived() == before + 2; }));
        ASSERT_FALSE(peer.receive().isEmpty()) << log.text();
        // An untracked message is never dumped.
        peer.send(GRIDMSG_NetworkPing, MSGTYPE_Event, 500, 0, peer.header(), 3, 3, MSGFLAG_Untracked);
        pump(200);
        const std::vector<std::string> lines = log.messages(LOGLEVEL_Trace);
        // Three messages were sent, but the untracked one must not be counted.
        EXPECT_EQ(count_prefix(lines, "received network message:"), trace ? 2u : 0u) << log.text();
        // The answer to the first ping may have met a connection not yet up; the second's is sent.
        const size_t sent = count_prefix(lines, "sent network message to: " + endpoint + " (");
        if (trace)
            EXPECT_GE(sent, 1u) << log.text();
        else
            EXPECT_EQ(sent, 0u) << log.text();
        // The fields are looked for in the whole log text, because the counted lines only open a
        // dump.
        if (trace) {
            const std::string all = log.text();
            EXPECT_NE(all.find("NetworkEndpoint: \"" + endpoint + "\""), std::string::npos)
                << "the dump follows";
        }
        // Opening the endpoint again lets the next round start with a new peer and no connection
        // from this one.
        net().close();
        net().update();
    }
}
