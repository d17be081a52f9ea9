// Live view frames of another node through the program itself: orvanta6 started as a headless node
// with its external API (-c -a), networking on 10.77.0.1 and apiLiveviewConsumer on. Two pyzmq
// peers (10.77.0.2 and 10.77.0.3) say they consume live view; the frames the first sends reach the
// API's publisher and go back to neither peer.
#include "app_network_program_fixture.h"

using namespace qm;
using namespace qm::test;

class AppNetworkApiLiveview : public ProgramPeerTest {};

TEST_F(AppNetworkApiLiveview, APeersFramesReachTheApiAndNoOtherPeer) {
    QM_REQUIRE_NETNS();
    ASSERT_NO_FATAL_FAILURE(addSecondPeerAddress());

    startNode({"-c", "-a"});
    ASSERT_NO_FATAL_FAILURE(sql("INSERT INTO cameras (id, camera_model_id, uuid, serial_number) "
                                "SELECT 1, MIN(id), 'cam-one', '1' FROM camera_models;"));

    GridPeer sender, other;
    ASSERT_NO_FATAL_FAILURE(meet(sender, "10.77.0.2", 700));
    ASSERT_NO_FATAL_FAILURE(meet(other, "10.77.0.3", 800));
    // The camera is the sender's: a node's frames are taken only for its own cameras.
    ASSERT_NO_FATAL_FAILURE(
        sql("UPDATE cameras SET node_id = (SELECT id FROM nodes WHERE address = '10.77.0.2') WHERE id = 1;"));

    const std::string frame(3000, '\x5a');
    const std::string hex = QByteArray::fromStdString(frame).toHex().toStdString();
    QJsonArray fields = sender.header("10.77.0.2");
    fields.append(QJsonArray{CAMFIELD_CameraSelection, "str", "Single"});
    fields.append(QJsonArray{CAMFIELD_CameraKey, "str", "cam-one"});
    fields.append(QJsonArray{CAMFIELD_CameraLiveviewImage, "hex", QString::fromStdString(hex)});
    sender.send(CAMMSG_LiveviewUpdated, MSGTYPE_Event, 700, m_sessions["10.77.0.2"], fields, 3, 0);

    const std::string event = nextLiveviewEvent();
    ASSERT_NE(event, "") << "no live view event on the API's publisher\n" << m_node.output();
    EXPECT_NE(event.find("cam-one"), std::string::npos) << event;

    // Neither peer got the frame back: each one's ping reply comes after anything sent to it before.
    for (const int id : messagesBeforePingReply(other, "10.77.0.3", 800, 10))
        EXPECT_NE(id, int(CAMMSG_LiveviewUpdated)) << "the frame was echoed to the other peer";
    for (const int id : messagesBeforePingReply(sender, "10.77.0.2", 700, 11))
        EXPECT_NE(id, int(CAMMSG_LiveviewUpdated)) << "the frame was echoed to its sender";
}
