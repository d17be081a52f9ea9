// The node commands beyond renaming and adding: reconnecting a network node drops its link (this
// node's own link to its camera thread stays), removing takes the nodes' rows and the grid's nodes
// but never this node's, the network mode goes into the rows and this node's options, a node's log
// is never asked of this node's camera thread, and cleaning this node with no node of its own cleans nothing.

#include "commands_fixture.h"

#include "qm/app/app_context.h"
#include "qm/core/log.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/schema/schema_context.h"
#include "support/logcapture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace qm::test {

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class NodeCommandsTest : public CommandsTest {
protected:
    void SetUp() override {
        CommandsTest::SetUp();
        if (HasFatalFailure()) return;
        for (int i = 0; i < 2; ++i) {
            const std::string address = "10.9.9." + std::to_string(7 + i);
            gridnode_t* node = grid_network_node(AppContext().grid(), String(address.c_str()), true);
            ASSERT_NE(node, nullptr);
            m_remote[i] = node->nodeId;
            ASSERT_TRUE(m_remote[i].isValid());
        }
    }

    // Selects these nodes as rows of a node table.
    void selectNodes(Actions& actions, const std::vector<NodeId>& ids) {
        QStandardItemModel model;
        QModelIndexList rows;
        for (const NodeId id : ids) {
            auto* item = new QStandardItem;
            item->setData(QVariant::fromValue(id), Qt::UserRole);
            model.appendRow(item);
            rows.push_back(model.indexFromItem(item));
        }
        actions.selectNodeList(rows);
    }

    std::string column(const char* name, NodeId id) {
        return sqlite3Query(std::string("SELECT ") + name +
                            " FROM nodes WHERE id = " + std::to_string(id.value) + ";");
    }

    NodeId m_remote[2];
};

} // namespace

TEST_F(NodeCommandsTest, TheNetworkModeGoesIntoTheSelectedRowsAndThisNodesOptions) {
    grid_t& grid = AppContext().grid();
    ASSERT_EQ(grid.options.network_mode, GRIDNETWORKMODE_P2P);
    Actions actions;
    LogCapture log(LOGCATEGORY_Network);

    // Nothing selected: nothing changes.
    actions.nodeSetNetworkMode(GRIDNETWORKMODE_Master);
    EXPECT_EQ(column("network_mode", m_localNode), "P2P\n");
    EXPECT_EQ(column("network_mode", m_remote[0]), "P2P\n");
    EXPECT_THAT(sent(), IsEmpty());

    // A network node: its row only.
    actions.selectNode(m_remote[0]);
    actions.nodeSetNetworkMode(GRIDNETWORKMODE_Slave);
    EXPECT_EQ(column("network_mode", m_remote[0]), "Slave\n");
    EXPECT_EQ(column("network_mode", m_remote[1]), "P2P\n");
    EXPECT_EQ(column("network_mode", m_localNode), "P2P\n");
    EXPECT_EQ(grid.options.network_mode, GRIDNETWORKMODE_P2P);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "GRID network mode set to: Slave"), 0U) << log.text();

    // This node and the other network node: both rows, this node's mode, the change told to every node.
    m_recorder->clear();
    selectNodes(actions, {m_localNode, m_remote[1]});
    actions.nodeSetNetworkMode(GRIDNETWORKMODE_Master);
    EXPECT_EQ(column("network_mode", m_localNode), "Master\n");
    EXPECT_EQ(column("network_mode", m_remote[1]), "Master\n");
    EXPECT_EQ(column("network_mode", m_remote[0]), "Slave\n");
    EXPECT_EQ(grid.options.network_mode, GRIDNETWORKMODE_Master);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "GRID network mode set to: Master"), 1U) << log.text();
    std::vector<std::string> names;
    for (const RequestRecorder::Request& request : sent())
        names.push_back(request.name);
    EXPECT_THAT(names, Contains("SetOptions")) << "this node's camera thread gets the changed options";
}

TEST_F(NodeCommandsTest, RemovingTakesTheNetworkNodesButNeverThisNode) {
    // The second camera was last seen on the first network node.
    ASSERT_TRUE(writer().execute("UPDATE cameras SET node_id = " + std::to_string(m_remote[0].value) +
                                 " WHERE id = " + std::to_string(m_cameras[1].value) + ";"));
    grid_t& grid = AppContext().grid();
    Actions actions;

    actions.nodeRemove();
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM nodes;"), "3\n") << "nothing selected, nothing removed";

    selectNodes(actions, {m_localNode, m_remote[0]});
    actions.nodeRemove();
    EXPECT_EQ(column("COUNT(*)", m_localNode), "1\n");
    EXPECT_EQ(column("COUNT(*)", m_remote[0]), "0\n");
    EXPECT_EQ(column("COUNT(*)", m_remote[1]), "1\n");
    EXPECT_EQ(grid_node_by_id(grid, m_remote[0]), nullptr);
    EXPECT_NE(grid_node_by_id(grid, m_remote[1]), nullptr);
    EXPECT_EQ(grid_local_node_id(grid), m_localNode);
    // The removed node's camera belongs to no node; this node keeps its cameras.
    EXPECT_EQ(sqlite3Query("SELECT COALESCE(node_id, -1) FROM cameras ORDER BY id;"),
              std::to_string(m_localNode.value) + "\n-1\n" + std::to_string(m_localNode.value) + "\n");
    // And its camera thread still takes this node's requests.
    actions.selectCamera(m_cameras[0]);
    actions.cameraShoot();
    EXPECT_THAT(sentNames(), ElementsAre("Shoot"));
}

TEST_F(NodeCommandsTest, ReconnectingDropsANetworkNodesLinkAndLeavesThisNodesCameraThreadLinked) {
    ASSERT_TRUE(writer().execute("UPDATE nodes SET status = 'Ready' WHERE id IN (" +
                                 std::to_string(m_remote[0].value) + ", " +
                                 std::to_string(m_remote[1].value) + ");"));
    Actions actions;
    selectNodes(actions, {m_localNode, m_remote[0]});
    actions.nodeReconnect();
    EXPECT_EQ(column("status", m_remote[0]), "Disconnected\n");
    EXPECT_EQ(column("status", m_remote[1]), "Ready\n");
    // This node is no network node: its cameras stay, its camera thread still answers.
    EXPECT_EQ(sqlite3Query("SELECT status FROM cameras ORDER BY id;"), "Ready\nReady\nReady\n");
    EXPECT_EQ(SchemaContext().findNodeIdByCameraId(m_cameras[0]), m_localNode);
    actions.selectCamera(m_cameras[0]);
    actions.cameraIdentify();
    EXPECT_THAT(sentNames(), ElementsAre("Identify"));
}

TEST_F(NodeCommandsTest, ThisNodesLogIsNeverAskedOfItsCameraThread) {
    Actions actions;
    for (const bool select : {false, true}) {
        SCOPED_TRACE(select ? "this node" : "nothing selected");
        if (select) actions.selectNode(m_localNode);
        actions.nodeTransferLog();
        EXPECT_THAT(sent(), IsEmpty());
    }
}

TEST_F(NodeCommandsTest, CleaningThisNodeWithoutANodeOfItsOwnCleansNothing) {
    ASSERT_TRUE(writer().execute("INSERT INTO photos (id, uuid, node_id, name) VALUES (1, 'p1', " +
                                 std::to_string(m_localNode.value) + ", 'one');"));
    grid_t& grid = AppContext().grid();
    gridnode_t* const local = grid.local_node;
    Actions actions;
    LogCapture log(LOGCATEGORY_Camera);
    int dialogs = 0;
    {
        // The grid as it is when its own node could not be made.
        grid.local_node = nullptr;
        ConfirmAnswerer agree(true);
        actions.nodeCleanLocal();
        dialogs = agree.dialogs();
        grid.local_node = local;
    }
    EXPECT_EQ(dialogs, 1) << "the confirmation still comes first";
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM photos;"), "1\n");
    EXPECT_THAT(log.messages(LOGLEVEL_Info), IsEmpty()) << log.text();
    EXPECT_THAT(sent(), IsEmpty());

    // With its node it cleans.
    {
        ConfirmAnswerer agree(true);
        actions.nodeCleanLocal();
    }
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM photos;"), "0\n");
}

} // namespace qm::test
