// Live view frames over the node network: a pyzmq peer on 10.77.0.2 receives this node's frames only
// once its node information says it consumes live view, and then at most one per camera and grid
// update.
#include "app_network_fixture.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/buffer.h"
#include "qm/core/msgsocket.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridliveview.h"
#include "qm/grid/gridtask.h"

#include <QByteArray>

using namespace qm;
using namespace qm::test;

namespace {

constexpr u32 k_liveview_peer_session = 700;

class AppNetworkLiveview : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        if (!netns_missing().empty()) return;
        sqlite3Script(
            "INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
            "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (1, 1, 'a', '1'), "
            "(2, 1, 'b', '2');");
        net().update();
        ASSERT_EQ(net().status(), NETWORK_Up);
    }
    // The peer binds, connects and pings; the node is made and connected back, and its link to the
    // peer is up once a ping of the grid's update reaches the peer.
    gridnode_t* meet(GridPeer& peer) {
        peer.bind();
        peer.connect("tcp://10.77.0.1:54442");
        peer.send(GRIDMSG_NetworkPing, MSGTYPE_Request, k_liveview_peer_session, 0, peer.header(), 1, 0);
        gridnode_t* node = nullptr;
        EXPECT_TRUE(pumpUntil([&] {
            return (node = grid_network_node(grid(), string_make("10.77.0.2"), false)) != nullptr &&
                   node->dst_id != 0;
        }));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool pinged = false;
        while (!pinged && std::chrono::steady_clock::now() < deadline) {
            gridtask_ping(grid());
            pump(50);
            for (QJsonObject msg = peer.receive(50); !msg.isEmpty(); msg = peer.receive(50))
                pinged = pinged || msg.value("msg_id").toInt() == GRIDMSG_NetworkPing;
        }
        EXPECT_TRUE(pinged) << "the node's socket towards the peer never came up";
        return node;
    }
    // The first `count` live view frames the peer receives (other messages are skipped; at most 60 s):
    // their camera keys and frames (hex).
    std::vector<std::pair<std::string, std::string>> frames(GridPeer& peer, size_t count) {
        std::vector<std::pair<std::string, std::string>> out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
            pump(20);
            for (QJsonObject msg = peer.receive(20); !msg.isEmpty() && out.size() < count;
                 msg = peer.receive(20)) {
                if (msg.value("msg_id").toInt() != CAMMSG_LiveviewUpdated) continue;
                const QJsonObject fields = msg.value("fields").toObject();
                out.emplace_back(fields.value("1017").toString().toStdString(),
                                 fields.value("1044").toString().toStdString());
            }
        }
        return out;
    }
    void frame(s64 camera, const std::vector<u8>& bytes) {
        buffer_t b{};
        buffer_init_reference(b, bytes.data(), bytes.size());
        grid_set_liveview_frame(grid(), CameraId(camera), b);
    }
    static std::string hex(const std::vector<u8>& bytes) {
        return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
            .toHex()
            .toStdString();
    }
};

} // namespace

TEST_F(AppNetworkLiveview, APeerThatConsumesLiveViewGetsOneFramePerCameraAndUpdate) {
    QM_REQUIRE_NETNS();
    GridPeer peer;
    gridnode_t* node = meet(peer);
    ASSERT_NE(node, nullptr);
    grid_update(grid()); // counts the network node, so frames are announced
    const std::vector<u8> f1(3000, 0x11), f2(3000, 0x22), f3(2000, 0x33), f4(1000, 0x44);
    const std::string key1 = text(SchemaContext().getCameraKeyById(CameraId(1)));
    const std::string key2 = text(SchemaContext().getCameraKeyById(CameraId(2)));

    // Not a consumer yet: this frame goes nowhere (had it gone to the peer, it would come first below).
    frame(1, f1);

    // The peer's node information says it consumes live view.
    QJsonArray info = peer.header();
    info.append(QJsonArray{GRIDFIELD_NodeSelection, "str", "Single"});
    info.append(QJsonArray{GRIDFIELD_NodeKey, "str", "10.77.0.2"});
    info.append(QJsonArray{GRIDFIELD_NodeEndpoint, "str", QString::fromStdString(peer.endpoint())});
    info.append(QJsonArray{GRIDFIELD_NodeNetworkMode, "str", "P2P"});
    info.append(QJsonArray{GRIDFIELD_NodeIsLiveviewConsumer, "bool", true});
    peer.send(CAMMSG_NodeUpdated, MSGTYPE_Event, k_liveview_peer_session, msgsocket_session(node->socket),
              info, 2, 0);
    ASSERT_TRUE(pumpUntil([&] { return nodeColumn("10.77.0.2", "is_liveview_consumer") == "1"; }));

    grid_update(grid());
    frame(1, f2);
    frame(1, f1); // the same update: dropped (had it gone out, it would stand between the two below)
    frame(2, f3);
    std::vector<std::pair<std::string, std::string>> got = frames(peer, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(key1, hex(f2))) << "the first frame the peer gets";
    EXPECT_EQ(got[1], std::make_pair(key2, hex(f3)));

    grid_update(grid());
    frame(1, f4);
    got = frames(peer, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(key1, hex(f4)));
}
