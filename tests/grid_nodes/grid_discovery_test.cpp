// Capture nodes finding one another on one network: three node processes on a bridge, a fourth
// namespace listening to what goes over the wire.
#include "grid_nodes_fixture.h"

#include "qm/core/msg.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <set>
#include <sstream>

using namespace qm;
using namespace qm::test;

namespace {

struct Datagram {
    std::string from;
    std::string hex;
};

std::vector<Datagram> read_datagrams(const std::string& text) {
    std::vector<Datagram> out;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
        if (!object.contains("hex")) continue;
        out.push_back(
            {object.value("from").toString().toStdString(), object.value("hex").toString().toStdString()});
    }
    return out;
}

std::string discovered(const std::string& endpoint) {
    return "discovered GRID node at: " + endpoint + " (version v6.7)";
}

class GridDiscovery : public GridNodesTest, public ::testing::WithParamInterface<const char*> {
protected:
    // The listener's command in the fourth namespace: every datagram on the grid port for `seconds`.
    std::vector<std::string> listenerCommand(int seconds, const std::string& group) const {
        std::vector<std::string> argv{python_program(),
                                      "-B",
                                      peerScript("datagram_sender.py"),
                                      "--listen",
                                      "0.0.0.0:" + std::to_string(GRIDNODES_Port),
                                      "--seconds",
                                      std::to_string(seconds)};
        if (!group.empty()) {
            argv.push_back("--group");
            argv.push_back(group);
        }
        return argv;
    }

    // The Python encoder's bytes of the discovery datagram node k sends with this sequence number and
    // timestamp.
    std::string expectedHex(int k, u32 seq, s64 timestamp, const char* mode = "P2P") const {
        const std::string fields = "[[2000,\"s64\"," + std::to_string(timestamp) + "],[2002,\"str\",\"" +
                                   address(k) + "\"],[2015,\"str\",\"" + endpoint(k) +
                                   "\"],[2003,\"str\",\"v6.7\"],[2030,\"str\",\"" + mode + "\"]]";
        const ChildResult result =
            run_child({python_program(), "-B", peerScript("datagram_sender.py"), "--print", "--seq",
                       std::to_string(seq), "--flags", "2", "--type", "2", "--fields", fields});
        EXPECT_EQ(result.status, 0) << result.err;
        std::string hex = result.out;
        while (!hex.empty() && hex.back() == '\n')
            hex.pop_back();
        return hex;
    }

    // Checks one received datagram against the encoder; its sequence number.
    u32 checkDatagram(int k, const Datagram& d, const char* mode = "P2P") {
        std::string bytes;
        for (size_t i = 0; i + 1 < d.hex.size(); i += 2)
            bytes.push_back(char(std::stoi(d.hex.substr(i, 2), nullptr, 16)));
        std::vector<u64> aligned(bytes.size() / 8 + 1);
        std::memcpy(aligned.data(), bytes.data(), bytes.size());
        const msg_t* msg = msg_from_bytes(aligned.data(), bytes.size());
        EXPECT_NE(msg, nullptr) << "not one message: " << d.hex;
        if (!msg) return ~0u;
        EXPECT_TRUE(msg_is_valid(msg));
        s64 timestamp = 0;
        EXPECT_TRUE(msgdata_find_s64(msg_data(msg), nullptr, 2000, timestamp));
        EXPECT_EQ(d.hex, expectedHex(k, msg_seq_num(msg), timestamp, mode)) << "from " << d.from;
        return msg_seq_num(msg);
    }
};

// Three nodes find one another, connect and synchronise; the wire carries exactly the datagram.
TEST_P(GridDiscovery, ThreeNodesFindOneAnotherAndConnect) {
    const std::string mode = GetParam();
    const bool multicast = mode == "Multicast";
    makeGrid(4);
    QM_REQUIRE_NETNS_GRID(grid());
    constexpr int listener = 3;

    const pid_t listen = grid().start(listener, listenerCommand(90, multicast ? "239.4.6.8" : ""), {},
                                      m_dir.file("listener.log"));
    ASSERT_GT(listen, 0);
    ASSERT_TRUE(waitFor(
        [&] { return m_dir.read("listener.log").value_or("").find("listening") != std::string::npos; }, 30))
        << m_dir.read("listener.log").value_or("(no listener log)");
    // In Multicast nothing may go to the broadcast address: tshark watches node 0's side.
    pid_t capture = -1;
    if (multicast)
        capture = grid().start(0,
                               {"tshark", "-i", "eth0", "-l", "-n", "-a", "duration:90", "-f",
                                "udp port " + std::to_string(GRIDNODES_Port), "-T", "fields", "-e", "ip.dst"},
                               {}, m_dir.file("capture.log"));
    if (multicast) {
        ASSERT_TRUE(waitFor(
            [&] {
                return m_dir.read("capture.log").value_or("").find("Capture started") != std::string::npos;
            },
            30))
            << m_dir.read("capture.log").value_or("(no capture log)");
    }

    NodeSetup setup;
    setup.discovery = mode;
    for (int k = 0; k < 3; ++k) {
        setup.cameras = k == 0 ? 2 : 0;
        ASSERT_TRUE(startNode(k, setup)) << "node " << k;
    }

    // Each hears its own datagram (the local node answers for it); P2P nodes stop sending once two
    // nodes are connected, so a node that starts late may never hear a datagram of the others: they
    // find it through its own.
    for (int k = 0; k < 3; ++k)
        ASSERT_TRUE(waitFor([&] { return countLine(k, discovered(endpoint(k))) >= 1; }, 60))
            << "node " << k << " never heard its own datagram\n"
            << logs();
    for (int k = 0; k < 3; ++k)
        for (int other = 0; other < 3; ++other) {
            if (other == k) continue;
            ASSERT_TRUE(waitFor([&] { return nodeStatus(k, address(other)) == "Ready"; }, 60))
                << "node " << k << " sees node " << other << " as '" << nodeStatus(k, address(other)) << "'\n"
                << logs();
        }
    // Its own address has no row of its own: the local node answered for it.
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(
            sql(k, "SELECT count(*) FROM nodes WHERE address = '" + address(k) + "' AND is_network = 1"),
            "0");

    // Node 0's two simulated cameras reach the others.
    for (int k = 1; k < 3; ++k)
        EXPECT_TRUE(waitFor([&] { return sql(k, "SELECT count(*) FROM cameras") == "2"; }, 60))
            << "node " << k << " has " << sql(k, "SELECT count(*) FROM cameras") << " cameras\n"
            << logs();

    // The wire: one message per datagram, equal to the encoder's bytes, counting from 0 by one.
    grid().stop(listen, 30000);
    const std::vector<Datagram> datagrams = read_datagrams(m_dir.read("listener.log").value_or(""));
    std::map<std::string, std::vector<u32>> seqs;
    for (const Datagram& d : datagrams) {
        int k = -1;
        for (int i = 0; i < 3; ++i)
            if (d.from == address(i)) k = i;
        ASSERT_GE(k, 0) << "datagram from " << d.from;
        seqs[d.from].push_back(checkDatagram(k, d));
    }
    for (int k = 0; k < 3; ++k) {
        const std::vector<u32>& list = seqs[address(k)];
        ASSERT_FALSE(list.empty()) << "nothing heard from node " << k;
        for (size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ(list[i], u32(i)) << "node " << k << " datagram " << i;
    }
    if (multicast) {
        grid().stop(capture, 30000);
        const std::string captured = m_dir.read("capture.log").value_or("");
        EXPECT_NE(captured.find("239.4.6.8"), std::string::npos) << captured;
        EXPECT_EQ(captured.find("255.255.255.255"), std::string::npos) << captured;
    }

    // Never twice for one endpoint, the own one included; of every pair, one found the other.
    for (int k = 0; k < 3; ++k)
        for (int other = 0; other < 3; ++other) {
            EXPECT_LE(countLine(k, discovered(endpoint(other))), 1u)
                << "node " << k << " about node " << other;
            EXPECT_GE(countLine(k, discovered(endpoint(other))) + countLine(other, discovered(endpoint(k))),
                      1u)
                << "nodes " << k << " and " << other;
        }
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(stopNode(k), 0) << "node " << k << "\n" << logs();
}

INSTANTIATE_TEST_SUITE_P(Modes, GridDiscovery, ::testing::Values("Broadcast", "Multicast"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// Manual discovery: no socket, nothing on the wire; nodes come from manual addition only. The API
// has no request that adds a node: node 1's manual row is written into its catalogue between two runs.
TEST_F(GridNodesTest, ManualModeSendsNothingAndNodesComeFromManualAddition) {
    makeGrid(3);
    QM_REQUIRE_NETNS_GRID(grid());
    NodeSetup setup;
    setup.discovery = "Manual";
    setup.cameras = 0;
    // The first run makes node 1's catalogue.
    ASSERT_TRUE(startNode(1, setup)) << logs();
    ASSERT_EQ(stopNode(1), 0) << logs();
    const ChildResult added =
        run_child({"sqlite3", catalogue(1),
                   "INSERT INTO nodes (address, is_manual, is_network) VALUES ('" + address(0) + "', 1, 1)"});
    ASSERT_EQ(added.status, 0) << added.err;

    const pid_t listen = grid().start(2,
                                      {python_program(), "-B", peerScript("datagram_sender.py"), "--listen",
                                       "0.0.0.0:" + std::to_string(GRIDNODES_Port), "--seconds", "600"},
                                      {}, m_dir.file("listener.log"));
    ASSERT_GT(listen, 0);
    ASSERT_TRUE(waitFor(
        [&] { return m_dir.read("listener.log").value_or("").find("listening") != std::string::npos; }, 30))
        << m_dir.read("listener.log").value_or("(no listener log)");
    ASSERT_TRUE(startNode(0, setup)) << logs();
    ASSERT_TRUE(restartNode(1)) << logs();
    ASSERT_TRUE(waitFor([&] { return nodeStatus(1, address(0)) == "Ready"; }, 60)) << logs();
    ASSERT_TRUE(waitFor([&] { return nodeStatus(0, address(1)) == "Ready"; }, 60)) << logs();
    grid().stop(listen, 30000);
    EXPECT_TRUE(read_datagrams(m_dir.read("listener.log").value_or("")).empty())
        << m_dir.read("listener.log").value_or("");
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(countLine(k, "waiting for GRID node broadcast on port: 54442"), 0u) << logs();
        EXPECT_EQ(countLine(k, discovered(endpoint(1 - k))), 0u);
    }
    for (int k = 0; k < 2; ++k)
        EXPECT_EQ(stopNode(k), 0);
}

// Who keeps sending once the grid has formed: a P2P node with one other node connected stops, a
// Master keeps on; a node that does not send still hears and connects.
TEST_F(GridNodesTest, SendingStopsInAFormedGridExceptForAMasterAndSilentNodesStillHear) {
    makeGrid(4);
    QM_REQUIRE_NETNS_GRID(grid());
    const pid_t listen = grid().start(3,
                                      {python_program(), "-B", peerScript("datagram_sender.py"), "--listen",
                                       "0.0.0.0:" + std::to_string(GRIDNODES_Port), "--seconds", "40"},
                                      {}, m_dir.file("listener.log"));
    ASSERT_GT(listen, 0);
    NodeSetup master;
    master.mode = "Master";
    master.cameras = 0;
    NodeSetup p2p;
    p2p.cameras = 0;
    NodeSetup silent = p2p;
    silent.sendDiscovery = false;
    ASSERT_TRUE(startNode(0, master));
    ASSERT_TRUE(startNode(1, p2p));
    ASSERT_TRUE(startNode(2, silent));
    // Node 1 finds the Master; the silent node hears the Master and both connect.
    for (const auto& [k, other] : std::vector<std::pair<int, int>>{{0, 1}, {1, 0}, {0, 2}, {2, 0}})
        ASSERT_TRUE(waitFor([&] { return nodeStatus(k, address(other)) == "Ready"; }, 60))
            << "node " << k << " sees node " << other << " as '" << nodeStatus(k, address(other)) << "'\n"
            << logs();
    EXPECT_EQ(countLine(2, discovered(endpoint(0))), 1u) << logs();

    // Two more periods after the grid formed.
    const auto heard = [&] {
        std::map<std::string, std::set<u32>> seqs;
        for (const Datagram& d : read_datagrams(m_dir.read("listener.log").value_or(""))) {
            if (d.hex.size() < 32) continue;
            u32 seq = 0;
            for (int i = 3; i >= 0; --i)
                seq = seq * 256 + u32(std::stoi(d.hex.substr(24 + size_t(i) * 2, 2), nullptr, 16));
            seqs[d.from].insert(seq);
        }
        return seqs;
    };
    const auto before = heard();
    const auto sent = [&](const std::map<std::string, std::set<u32>>& seqs, const std::string& from) {
        return seqs.count(from) ? seqs.at(from).size() : size_t(0);
    };
    // The Master goes on with its periods (two of them, however slow the machine).
    EXPECT_TRUE(poll_until([&] { return sent(heard(), address(0)) >= sent(before, address(0)) + 2; }, 60))
        << "the Master stopped sending";
    const auto after = heard();
    EXPECT_EQ(after.count(address(1)) ? after.at(address(1)).size() : 0,
              before.count(address(1)) ? before.at(address(1)).size() : 0)
        << "a P2P node in a formed grid kept sending";
    EXPECT_EQ(after.count(address(2)), 0u) << "the node with sending off sent";
    grid().stop(listen, 30000);
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(stopNode(k), 0);
}

} // namespace
