// The node commands that reach other computers of the grid: a node's log asked of that computer,
// the network mode, removal and cleaning told to the peers, reconnecting a peer, and cleaning the
// other computers' download folders one computer after the other behind a single confirmation.
// The peers are network nodes whose messages are recorded instead of leaving the process.

#include "commands_fixture.h"

#include "qm/app/app_context.h"
#include "qm/core/log.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/schema/schema_context.h"
#include "support/gui/fake_peers.h"
#include "support/logcapture.h"

#include <QMetaMethod>
#include <QStandardItemModel>

#include <gmock/gmock.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace qm::test {

namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// The nodes of a case: this computer and the two peers.
enum class Node { Local, First, Second };

const char* node_name(Node node) {
    switch (node) {
    case Node::Local:
        return "local";
    case Node::First:
        return "first peer";
    case Node::Second:
        return "second peer";
    }
    return "?";
}

struct PeerCase {
    std::string slot; // the signature
    QVariantList arguments;
    std::vector<Node> picked; // the node rows selected (none: nothing selected)
    bool confirm;             // a cleaning confirmation is answered with Clean
    // The requests the peers receive, in the order they leave: the node and the message name.
    std::vector<std::pair<Node, std::string>> peers;
    std::vector<std::string> fields; // texts each peer request shows
    std::vector<std::string> local;  // the requests of this computer's camera thread
};

std::ostream& operator<<(std::ostream& out, const PeerCase& c) {
    out << c.slot << " on";
    if (c.picked.empty()) out << " nothing";
    for (const Node node : c.picked)
        out << " " << node_name(node);
    return out;
}

class PeerCommandsTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        if (HasFatalFailure()) return;
        grid_t& grid = AppContext().grid();
        // A computer with peers is on the network: it has an address of its own.
        grid_set_local_address(grid, String("10.9.9.1"), String("tcp://10.9.9.1:54443"));
        // Two computers that left the grid earlier leave gaps in the node rows: the peers get the
        // rows after them.
        NodeSelection gone;
        gone.mode = NODESELECTION_Multiple;
        for (const char* address : {"10.9.9.2", "10.9.9.3", "10.9.9.4", "10.9.9.5"}) {
            gridnode_t* node = grid_network_node(grid, String(address), true);
            ASSERT_NE(node, nullptr);
            if (address[7] == '2' || address[7] == '4') gone.nodeIds.push_back(node->nodeId);
        }
        grid_remove_nodes(grid, gone);
        m_peers = std::make_unique<FakePeers>(
            grid, [this](const std::string& sql) { return writer().execute(sql); }, is_marker_request);
        m_first = m_peers->connect("10.9.9.3");
        m_second = m_peers->connect("10.9.9.5");
        ASSERT_TRUE(m_first.isValid() && m_second.isValid());
        sent(); // what the set-up told this computer's camera thread
        m_peers->take();
    }

    void TearDown() override {
        m_peers.reset();
        CommandsTest::TearDown();
    }

    NodeId id(Node node) const {
        return node == Node::Local ? m_localNode : node == Node::First ? m_first : m_second;
    }

    // Selects these nodes as rows of a node table (one row: that node).
    void selectNodes(Actions& actions, const std::vector<Node>& nodes) {
        QStandardItemModel model;
        QModelIndexList rows;
        for (const Node node : nodes) {
            auto* item = new QStandardItem;
            item->setData(QVariant::fromValue(id(node)), Qt::UserRole);
            model.appendRow(item);
            rows.push_back(model.indexFromItem(item));
        }
        if (!rows.empty()) actions.selectNodeList(rows);
    }

    std::string column(const char* name, NodeId node) {
        return sqlite3Query(std::string("SELECT ") + name +
                            " FROM nodes WHERE id = " + std::to_string(node.value) + ";");
    }

    void check(const PeerCase& c) {
        SCOPED_TRACE(::testing::PrintToString(c));
        Actions actions;
        selectNodes(actions, c.picked);
        const QMetaObject* meta = actions.metaObject();
        const int index = meta->indexOfSlot(c.slot.c_str()) - meta->methodOffset();
        ASSERT_GE(index, 41) << c.slot;
        int dialogs = 0;
        {
            ConfirmAnswerer answer(c.confirm);
            ASSERT_TRUE(invoke(actions, index, c.arguments));
            dialogs = answer.dialogs();
        }
        const bool cleans = c.slot.rfind("nodeClean", 0) == 0;
        EXPECT_EQ(dialogs, cleans ? 1 : 0) << "one confirmation for cleaning, none otherwise";
        const std::vector<FakePeers::Sent> peers = m_peers->take();
        std::vector<std::string> expected;
        for (const auto& [node, name] : c.peers)
            expected.push_back(std::to_string(id(node).value) + ": " + name);
        EXPECT_THAT(FakePeers::lines(peers), ElementsAreArray(expected));
        for (const FakePeers::Sent& one : peers)
            for (const std::string& field : c.fields)
                EXPECT_THAT(one.json, HasSubstr(field)) << one.name;
        EXPECT_THAT(sentNames(), ElementsAreArray(c.local));
    }

    std::unique_ptr<FakePeers> m_peers;
    NodeId m_first;
    NodeId m_second;
};

} // namespace

TEST_F(PeerCommandsTest, NodeCommandsReachThePeersTheyName) {
    const std::vector<PeerCase> cases = {
        {"nodeTransferLog()", {}, {}, false, {}, {}, {}},
        {"nodeTransferLog()",
         {},
         {Node::First},
         false,
         {{Node::First, "TransferLog"}},
         {"\"NodeSelection\":\"Single\"", "\"10.9.9.3\""},
         {}},
        {"nodeTransferLog()",
         {},
         {Node::Local, Node::Second},
         false,
         {{Node::Second, "TransferLog"}},
         {"\"NodeSelection\":\"Multiple\"", "[\"10.9.9.1\",\"10.9.9.5\"]"},
         {}},
        {"nodeClean()", {}, {Node::Second}, false, {}, {}, {}},
        {"nodeClean()",
         {},
         {Node::Second, Node::First},
         true,
         {{Node::Second, "CleanNode"}, {Node::First, "CleanNode"}},
         {"\"NodeSelection\":\"Multiple\"", "[\"10.9.9.5\",\"10.9.9.3\"]"},
         {}},
        {"nodeCleanRemote()", {}, {}, false, {}, {}, {}},
        {"nodeCleanAll()",
         {},
         {},
         true,
         {{Node::First, "CleanNode"}, {Node::Second, "CleanNode"}},
         {"\"NodeSelection\":\"All\""},
         {"CleanNode"}},
        {"nodeCleanLocal()", {}, {Node::First}, true, {}, {}, {"CleanNode"}},
    };
    for (const PeerCase& c : cases)
        check(c);
}

TEST_F(PeerCommandsTest, CleaningTheOtherComputersCleansEachPeerInRowOrderBehindOneConfirmation) {
    // This computer is the first row, the peers the third and the fifth.
    ASSERT_EQ(m_localNode.value, 1);
    ASSERT_EQ(m_first.value, 3);
    ASSERT_EQ(m_second.value, 5);
    LogCapture log(LOGCATEGORY_Camera);
    // Whatever is selected, this computer included, only the peers are cleaned.
    check({"nodeCleanRemote()",
           {},
           {Node::Local},
           true,
           {{Node::First, "CleanNode"}, {Node::Second, "CleanNode"}},
           {"\"NodeSelection\":\"Multiple\"", "[\"10.9.9.3\",\"10.9.9.5\"]"},
           {}});
    EXPECT_EQ(log.count(LOGLEVEL_Info, "download folder"), 0U) << log.text();
}

TEST_F(PeerCommandsTest, CleaningTheOtherComputersWhenNoneIsLeftCleansNothingHere) {
    Actions actions;
    selectNodes(actions, {Node::First, Node::Second});
    actions.nodeRemove();
    ASSERT_EQ(sqlite3Query("SELECT COUNT(*) FROM nodes WHERE is_network = 1;"), "0\n");
    m_peers->take();
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, node_id, name) VALUES (1, 'p1', " +
                                 std::to_string(m_localNode.value) + ", 'one');"));
    check({"nodeCleanRemote()", {}, {Node::Local}, true, {}, {}, {}});
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM photos;"), "1\n") << "this computer's photos stay";
}

TEST_F(PeerCommandsTest, RenamingAPeerTellsEveryPeerTheNewName) {
    Actions actions;
    selectNodes(actions, {Node::Second});
    {
        auto answer = PromptAnswerer::text("Studio B");
        actions.nodeRename();
        ASSERT_TRUE(answer->seen().has_value());
    }
    const std::vector<FakePeers::Sent> peers = m_peers->take();
    EXPECT_THAT(FakePeers::lines(peers), ElementsAreArray({std::to_string(m_first.value) + ": RenameNode",
                                                           std::to_string(m_second.value) + ": RenameNode"}));
    for (const FakePeers::Sent& one : peers) {
        EXPECT_THAT(one.json, HasSubstr("\"10.9.9.5\"")) << "the renamed node";
        EXPECT_THAT(one.json, HasSubstr("\"Studio B\""));
    }
    EXPECT_EQ(column("name", m_second), "Studio B\n");
    EXPECT_THAT(sentNames(), ElementsAreArray(std::vector<std::string>{})) << "this computer's camera thread";
}

TEST_F(PeerCommandsTest, TheNetworkModeIsToldToEveryPeer) {
    check({"nodeSetNetworkMode(qm::GridNetworkMode)",
           {QVariant::fromValue(GRIDNETWORKMODE_Slave)},
           {Node::First},
           false,
           {{Node::First, "SetNetworkMode"}, {Node::Second, "SetNetworkMode"}},
           {"\"NodeSelection\":\"Single\"", "\"10.9.9.3\"", "\"Slave\""},
           {}});
    EXPECT_EQ(column("network_mode", m_first), "Slave\n");
    EXPECT_EQ(column("network_mode", m_second), "P2P\n");
    // A slave takes no requests from a computer of equal rank: the first peer's link goes.
    EXPECT_EQ(column("status", m_first), "Disconnected\n");

    // This computer becomes the master: its options go to the peer still linked before the mode.
    Actions actions;
    selectNodes(actions, {Node::Local, Node::Second});
    actions.nodeSetNetworkMode(GRIDNETWORKMODE_Master);
    EXPECT_THAT(FakePeers::lines(m_peers->take()),
                ElementsAreArray({std::to_string(m_second.value) + ": SetOptions",
                                  std::to_string(m_second.value) + ": SetNetworkMode"}));
    EXPECT_THAT(sentNames(), Contains("SetOptions")) << "this computer's camera thread";
    EXPECT_EQ(column("network_mode", m_localNode), "Master\n");
    EXPECT_EQ(column("network_mode", m_second), "Master\n");
}

TEST_F(PeerCommandsTest, RemovingAPeerTellsEveryPeerFirstThenDropsItsLink) {
    check({"nodeRemove()",
           {},
           {Node::Local, Node::First},
           false,
           {{Node::First, "RemoveNode"}, {Node::Second, "RemoveNode"}},
           {"\"NodeSelection\":\"Multiple\"", "\"10.9.9.3\""},
           {}});
    grid_t& grid = AppContext().grid();
    EXPECT_EQ(grid_node_by_id(grid, m_first), nullptr);
    EXPECT_EQ(column("COUNT(*)", m_first), "0\n");
    EXPECT_EQ(column("COUNT(*)", m_localNode), "1\n");
    // What follows reaches the peer that stays only.
    check({"nodeCleanRemote()", {}, {}, true, {{Node::Second, "CleanNode"}}, {}, {}});
}

TEST_F(PeerCommandsTest, ReconnectingAPeerDropsItsLinkSoNothingMoreIsSentToIt) {
    check({"nodeReconnect()", {}, {Node::First}, false, {}, {}, {}});
    EXPECT_EQ(column("status", m_first), "Disconnected\n");
    EXPECT_EQ(column("status", m_second), "Ready\n");
    check({"nodeCleanRemote()", {}, {}, true, {{Node::Second, "CleanNode"}}, {}, {}});
}

} // namespace qm::test
