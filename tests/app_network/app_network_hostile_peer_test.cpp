// A hostile host of the grid against the program itself: orvanta6 -c -g on 10.77.0.1 (its external
// API on loopback only to watch what it shows), a pyzmq peer on 10.77.0.2 sending each message a
// host of the grid could use against a node or its neighbours, and a well-behaved peer on 10.77.0.3.
// The node stays up, keeps 10.77.0.3 connected and as it said it is, writes bounded and escaped log
// lines, and shows only its own cameras' frames.
#include "app_network_program_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

using namespace qm;
using namespace qm::test;

namespace {

constexpr size_t k_max_line = 65536; // the log's bound on one line, line feed included

QJsonArray with(QJsonArray fields, std::initializer_list<QJsonArray> more) {
    for (const QJsonArray& field : more)
        fields.append(field);
    return fields;
}

std::string hex_of(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

// The size of a file, and its first bytes: a log that grew without bound is never read whole.
u64 file_size(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? u64(info.st_size) : 0;
}
std::string file_head(const std::string& path, size_t count) {
    std::string text(count, '\0');
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return std::string();
    text.resize(std::fread(text.data(), 1, count, file));
    std::fclose(file);
    return text;
}

} // namespace

class AppNetworkHostilePeer : public ProgramPeerTest {};

TEST_F(AppNetworkHostilePeer, TheNodeStaysUpKeepsItsPeersAndLogsBoundedEscapedLines) {
    QM_REQUIRE_NETNS();
    ASSERT_NO_FATAL_FAILURE(addSecondPeerAddress());

    startNode({"-c", "-g", "-a"});
    // A camera of this node, and one the hostile peer will own.
    ASSERT_NO_FATAL_FAILURE(
        sql("INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, node_id) "
            "SELECT 1, MIN(id), 'own-cam', '1', 'Ready', (SELECT id FROM nodes WHERE address = 'local') "
            "FROM camera_models;"
            "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) "
            "SELECT 2, MIN(id), 'peer-cam', '2' FROM camera_models;"));

    GridPeer hostile, neighbour;
    ASSERT_NO_FATAL_FAILURE(meet(hostile, "10.77.0.2", 700));
    ASSERT_NO_FATAL_FAILURE(meet(neighbour, "10.77.0.3", 800));
    ASSERT_NO_FATAL_FAILURE(
        sql("UPDATE cameras SET node_id = (SELECT id FROM nodes WHERE address = '10.77.0.2') WHERE id = 2;"));
    const std::string localName = sqlite3Query("SELECT name FROM nodes WHERE address = 'local'");

    const u32 own = m_sessions["10.77.0.2"];
    const QJsonArray header = hostile.header("10.77.0.2");
    u32 seq = 10;
    const auto event = [&](u16 id, std::initializer_list<QJsonArray> fields, int count = 1, u32 dst = 0) {
        hostile.send(id, MSGTYPE_Event, 700, dst ? dst : own, with(header, fields), seq, 0, 0, count);
        seq += u32(count);
    };
    const auto node_info = [](const char* key, std::initializer_list<QJsonArray> fields) {
        QJsonArray all{QJsonArray{GRIDFIELD_NodeSelection, "str", "Single"},
                       QJsonArray{GRIDFIELD_NodeKey, "str", key}};
        for (const QJsonArray& field : fields)
            all.append(field);
        return all;
    };
    const auto node_event = [&](const char* key, std::initializer_list<QJsonArray> fields) {
        QJsonArray all = header;
        for (const QJsonValue& field : node_info(key, fields))
            all.append(field);
        hostile.send(CAMMSG_NodeUpdated, MSGTYPE_Event, 700, own, all, seq++, 0);
    };

    // Another node's word about a connected peer's mode and live view.
    node_event("10.77.0.3", {QJsonArray{GRIDFIELD_NodeNetworkMode, "str", "Slave"},
                             QJsonArray{GRIDFIELD_NodeIsLiveviewConsumer, "bool", false}});
    // This node renamed through its "local" key; a node made up to be dialled on another host.
    node_event("local", {QJsonArray{GRIDFIELD_NodeName, "str", "renamed by a peer"}});
    node_event("10.77.0.9", {QJsonArray{GRIDFIELD_NodeNetworkMode, "str", "P2P"},
                             QJsonArray{GRIDFIELD_NodeEndpoint, "str", "tcp://10.77.0.99:5555"}});
    // A name of its own of a megabyte, with a forged line in it.
    const std::string longName = "evil\n[Error] forged name " + std::string(1 << 20, 'n');
    node_event("10.77.0.2", {QJsonArray{GRIDFIELD_NodeName, "str", QString::fromStdString(longName)}});
    // A camera without make or model whose key carries a forged line.
    event(CAMMSG_CameraUpdated, {QJsonArray{CAMFIELD_CameraSelection, "str", "Single"},
                                 QJsonArray{CAMFIELD_CameraKey, "str", "x\n[Error] forged line"},
                                 QJsonArray{CAMFIELD_CameraStatus, "str", "Ready"}});
    // A frame for this node's own camera.
    const std::string forged(3000, 'F');
    event(CAMMSG_LiveviewUpdated,
          {QJsonArray{CAMFIELD_CameraSelection, "str", "Single"},
           QJsonArray{CAMFIELD_CameraKey, "str", "own-cam"},
           QJsonArray{CAMFIELD_CameraLiveviewImage, "hex", QString::fromStdString(hex_of(forged))}});
    // Replies that answer nothing this node asked: an unasked node log among them.
    hostile.send(CAMMSG_TransferLog, MSGTYPE_Reply, 700, own,
                 with(header, {QJsonArray{GRIDFIELD_NodeSelection, "str", "Single"},
                               QJsonArray{GRIDFIELD_NodeKey, "str", "10.77.0.2"},
                               QJsonArray{GRIDFIELD_TransferData, "hex", "6c6f67"}}),
                 1000, 0, 0, 1000);
    // A Master's options with a node timeout of zero.
    hostile.send(
        CAMMSG_SetOptions, MSGTYPE_Request, 700, own,
        with(hostile.header("10.77.0.2", "v6.7", "Master"), {QJsonArray{CAMFIELD_NodeTimeout, "u32", 0}}),
        seq++, 0);
    // Transfers of a photo not saved here, of a size no message can carry.
    hostile.send(CAMMSG_TransferPhoto, MSGTYPE_Request, 700, own,
                 with(header, {QJsonArray{CAMFIELD_PhotoSelection, "str", "Single"},
                               QJsonArray{CAMFIELD_PhotoKey, "str", "nothing\n[Error] forged photo"},
                               QJsonArray{GRIDFIELD_TransferOffset, "u32", 0},
                               QJsonArray{GRIDFIELD_TransferSize, "u32", qint64(0xFFFFFFFFu)}}),
                 seq, 0, 0, 100);
    seq += 100;
    // Ten thousand messages to a session the node never had: each is stale.
    event(CAMMSG_CameraUpdated,
          {QJsonArray{CAMFIELD_CameraSelection, "str", "Single"},
           QJsonArray{CAMFIELD_CameraKey, "str", "peer-cam"}},
          10000, own + 1);

    // Then a frame of the hostile node's own camera: it is shown, and nothing of the forged one was.
    const std::string real(3000, 'P');
    event(CAMMSG_LiveviewUpdated,
          {QJsonArray{CAMFIELD_CameraSelection, "str", "Single"},
           QJsonArray{CAMFIELD_CameraKey, "str", "peer-cam"},
           QJsonArray{CAMFIELD_CameraLiveviewImage, "hex", QString::fromStdString(hex_of(real))}});
    bool shownPeerFrame = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!shownPeerFrame && std::chrono::steady_clock::now() < deadline) {
        for (const std::string& text : m_client.events(1, 1000)) {
            if (text.find("LiveviewUpdated") == std::string::npos) continue;
            EXPECT_EQ(text.find("own-cam"), std::string::npos)
                << "a peer's frame shown for this node's camera";
            shownPeerFrame = shownPeerFrame || text.find("peer-cam") != std::string::npos;
        }
    }
    const std::string log = m_home.dir().file("node.out");
    EXPECT_TRUE(shownPeerFrame) << "the peer's frame of its own camera never reached the API\n"
                                << file_head(log, 20000);

    // The neighbour is still served, and its row still says what it said itself.
    messagesBeforePingReply(neighbour, "10.77.0.3", 800, 20);
    EXPECT_TRUE(m_node.running());
    EXPECT_EQ(sqlite3Query("SELECT network_mode || '|' || is_liveview_consumer || '|' || (status != "
                           "'Disconnected') FROM nodes WHERE address = '10.77.0.3'"),
              "P2P|1|1\n");
    EXPECT_EQ(sqlite3Query("SELECT name FROM nodes WHERE address = 'local'"), localName);
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM nodes WHERE endpoint LIKE '%10.77.0.99%'"), "0\n");

    // The log: no forged line, no line past the bound, a bounded number of warnings about the flood.
    const u64 size = file_size(log);
    ASSERT_LT(size, u64(1) << 20) << "the log grew to " << size << " bytes:\n" << file_head(log, 4000);
    const std::string output = file_head(log, size_t(size));
    std::istringstream lines(output);
    std::string line;
    size_t longest = 0, stale = 0, unasked = 0;
    while (std::getline(lines, line)) {
        longest = std::max(longest, line.size() + 1);
        EXPECT_NE(line.rfind("[Error] forged", 0), 0u) << "a forged line: " << line.substr(0, 200);
        stale += line.find("ignoring stale") != std::string::npos ? 1 : 0;
        unasked += line.find("answers no") != std::string::npos ? 1 : 0;
    }
    EXPECT_LE(longest, k_max_line);
    EXPECT_LE(stale, 2u) << "a warning per stale message";
    EXPECT_LE(unasked, 4u) << "a warning per unanswered reply";
    EXPECT_NE(output.find("GRID camera without make and model not stored: x\\x0a[Error] forged line"),
              std::string::npos);
    EXPECT_EQ(output.find("disconnecting unresponsive node"), std::string::npos)
        << "a peer's node timeout was taken";
}
