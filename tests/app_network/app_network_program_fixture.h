#pragma once
// The program itself (orvanta6) as a headless node with networking on 10.77.0.1 and its external
// API with apiLiveviewConsumer on, met by pyzmq peers of the namespace (GridPeer) that speak the
// wire format.
//  - ProgramPeerTest: the node's options file, SQL on its catalogue, a peer's meeting with the node
//    (ping, the node's session, node information saying it consumes live view), a ping round trip
//    that shows what the node sent a peer before it, and the live view events of the API.

#include "app_network_fixture.h"
#include "app_node/node_fixture.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/grid/gridfields.h"
#include "support/childprocess.h"

#include <QByteArray>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {

class ProgramPeerTest : public NodeTest {
protected:
    void SetUp() override {
        NodeTest::SetUp();
        const std::string options = "{\n  \"apiServerEndpoint\": \"" + serverEndpoint() +
                                    "\",\n  \"apiPublisherEndpoint\": \"" + publisherEndpoint() +
                                    "\",\n  \"apiLiveviewConsumer\": true,\n  \"enableNetwork\": true,\n"
                                    "  \"networkAddress\": \"10.77.0.1\",\n  \"nodeTimeout\": 600\n}\n";
        ASSERT_TRUE(m_home.dir().write(".local/share/Orvanta 6/orvanta6_options.json", options));
    }
    // A third address on the peers' side of the pair, for a second peer (a test repeated in one
    // namespace finds it there already).
    void addSecondPeerAddress() {
        const ChildResult added = run_child({"ip", "addr", "add", "10.77.0.3/24", "dev", "qmveth1"});
        const ChildResult shown = run_child({"ip", "-o", "addr", "show", "dev", "qmveth1"});
        ASSERT_NE(shown.out.find("10.77.0.3/24"), std::string::npos) << added.err;
    }
    // Runs SQL on the running node's catalogue (waiting up to 30 s for its lock).
    void sql(const std::string& text) {
        const ChildResult result = run_sqlite3(dataFolder() + "/orvanta6_db.sqlite", text);
        ASSERT_EQ(result.status, 0) << text << ": " << result.err;
    }
    // The peer binds on its address, connects to the node and pings until the node's socket towards
    // it is up; then its node information says it consumes live view.
    void meet(GridPeer& peer, const char* address, u32 session) {
        ASSERT_FALSE(peer.bind(address).empty());
        peer.connect("tcp://10.77.0.1:54442", address);
        peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, session, 0, peer.header(address), 1, 0);
        ASSERT_TRUE(peer.waitConnected()) << "the node never connected to " << address << "\n"
                                          << m_node.output();
        // The node's first message (its ping) names its session, which every event must be sent to.
        const QJsonObject first = peer.receive(60000);
        m_sessions[address] = u32(first.value("src_session").toVariant().toLongLong());
        ASSERT_NE(m_sessions[address], 0u) << "no message from the node to " << address;
        QJsonArray info = peer.header(address);
        info.append(QJsonArray{GRIDFIELD_NodeSelection, "str", "Single"});
        info.append(QJsonArray{GRIDFIELD_NodeKey, "str", address});
        info.append(QJsonArray{GRIDFIELD_NodeEndpoint, "str", QString::fromStdString(peer.endpoint())});
        info.append(QJsonArray{GRIDFIELD_NodeNetworkMode, "str", "P2P"});
        info.append(QJsonArray{GRIDFIELD_NodeIsLiveviewConsumer, "bool", true});
        peer.send(CAMMSG_NodeUpdated, MSGTYPE_Event, session, m_sessions[address], info, 2, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (sqlite3Query(std::string("SELECT is_liveview_consumer FROM nodes WHERE address = '") +
                            address + "'") != "1\n") {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << address << " never became a consumer";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // Sends a timed ping and reads the peer's messages up to its reply (at most 60 s): the ids of the
    // messages before it. The node's sends towards one peer keep their order, so whatever it had
    // sent to the peer before it answered the ping is among them.
    std::vector<int> messagesBeforePingReply(GridPeer& peer, const char* address, u32 session, u32 seq) {
        QJsonArray fields = peer.header(address);
        fields.append(QJsonArray{GRIDFIELD_NetworkTimestamp, "s64", qint64(seq)});
        peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, session, m_sessions[address], fields, seq, 0);
        std::vector<int> ids;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            const QJsonObject msg = peer.receive(1000);
            if (msg.isEmpty()) continue;
            const int id = msg.value("msg_id").toInt();
            if (id == GRIDMSG_NetworkPing && msg.value("msg_type").toInt() == int(MSGTYPE_Reply) &&
                msg.value("fields")
                        .toObject()
                        .value(QString::number(GRIDFIELD_NetworkTimestamp))
                        .toVariant()
                        .toLongLong() == qint64(seq))
                return ids;
            ids.push_back(id);
        }
        ADD_FAILURE() << address << " got no reply to its ping";
        return ids;
    }
    // The next live view event on the API's publisher (at most 60 s), "" without one.
    std::string nextLiveviewEvent() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            for (const std::string& event : m_client.events(1, 1000))
                if (event.find("LiveviewUpdated") != std::string::npos) return event;
        }
        return std::string();
    }

    std::map<std::string, u32> m_sessions;
};

} // namespace qm::test
