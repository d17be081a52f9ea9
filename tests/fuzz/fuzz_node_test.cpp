// The grid targets' kept node: what an input leaves (nodes, rows, recorded connections, what the
// node links learned of a peer, the peer's transfer and awaited requests, the warnings a message node
// keeps) is gone after the reset, whether it is put back in place or the node is made again, and the
// start check finds what a reset would leave behind.

#include "fuzz/fuzz_fixture.h"
#include "qm/core/logtext.h"
#include "qm/core/memory.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/msgnode.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/schema/schema_context.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace qm::test {
namespace {

class FuzzNodeTest : public FuzzTargetTest {
protected:
    FuzzNode* begin() {
        FuzzCheck check(&m_failure);
        FuzzNode* node = FuzzNode::begin(true, check);
        EXPECT_NE(node, nullptr) << m_failure;
        return node;
    }

    // A datagram from 127.0.0.2 that names `address` and `endpoint` as its sender.
    void discover(FuzzNode& node, const char* address, const char* endpoint) {
        msgbuilder_t builder{};
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        msg_t* msg = nullptr;
        const bool built = msgbuilder_begin(builder, GRIDMSG_NetworkDiscovery, MSGDATATYPE_Object) &&
                           msgbuilder_add_str(builder, GRIDFIELD_NetworkAddress, string_make(address)) &&
                           msgbuilder_add_str(builder, GRIDFIELD_NetworkEndpoint, string_make(endpoint)) &&
                           msgbuilder_add_str(builder, GRIDFIELD_NetworkVersion, string_make("v6.7")) &&
                           msgbuilder_add_str(builder, GRIDFIELD_NetworkMode, string_make("P2P")) &&
                           msgbuilder_end(builder, &msg);
        EXPECT_TRUE(built && msg);
        if (built && msg) node.network().handleDiscovery(msg, string_make("127.0.0.2"));
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
        node.serve();
    }

    static long long network_rows() { return SchemaContext().findNetworkNodeIds().size(); }

    FuzzNode* beginWithPeer() {
        FuzzCheck check(&m_failure);
        FuzzNode* node = fuzz_grid_msg_node(check);
        EXPECT_NE(node, nullptr) << m_failure;
        return node;
    }

    // A message of the grid message target's peer (its address, endpoint and version, its session
    // 500 to this node's 1), as the node links take it from the peer's socket.
    void fromPeer(FuzzNode& node, u16 id, MsgType type, u32 seq, u32 flags) {
        msgbuilder_t builder{};
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
        msg_t* msg = nullptr;
        const bool built =
            msgbuilder_begin(builder, id, MSGDATATYPE_Object) &&
            msgbuilder_add_str(builder, GRIDFIELD_NetworkAddress, string_make("127.0.0.2")) &&
            msgbuilder_add_str(builder, GRIDFIELD_NetworkEndpoint, string_make("tcp://127.0.0.2:54442")) &&
            msgbuilder_add_str(builder, GRIDFIELD_NetworkVersion, string_make("v6.7")) &&
            msgbuilder_end(builder, &msg);
        EXPECT_TRUE(built && msg);
        if (built && msg) {
            msg->msg_type = type;
            msg->seq_num = seq;
            msg->flags = flags;
            msg->src_session = 500;
            msg->dst_session = type == MSGTYPE_Reply ? 1 : 0;
            node.network().handleMessage(msg, string_make("127.0.0.2"));
        }
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
        node.serve();
        grid_update(node.grid());
        node.serve();
    }

    static gridtransfer_t* transfer_of(FuzzNode& node) {
        auto& transfers = node.grid().transfers;
        return transfers.size() == 1 ? static_cast<gridtransfer_t*>(transfers.begin()->second) : nullptr;
    }

    std::string m_failure;
};

TEST_F(FuzzNodeTest, AnInputGivesTheSameOutcomeAfterTheResetAsOnTheNewNode) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        FuzzNode* kept = begin();
        ASSERT_NE(kept, nullptr);
        FuzzNode& node = *kept;
        // The capture lives for the round only: the start check counts every block of the thread.
        LogCapture log(LOGCATEGORY_Network);
        discover(node, "127.0.0.9", "tcp://127.0.0.9:54442"); // names another sender
        discover(node, "127.0.0.2", "tcp://127.0.0.2:54442");
        // Warned once per sender: each round meets a node that never heard of it.
        size_t warnings = 0;
        for (const std::string& m : log.messages(LOGLEVEL_Warning))
            warnings += m.rfind("dropping GRID node discovery from 127.0.0.2:", 0) == 0;
        EXPECT_EQ(warnings, 1u) << log.text();
        ASSERT_EQ(node.network().connections.size(), 1u);
        EXPECT_EQ(node.network().connections[0].endpoint, "tcp://127.0.0.2:54442");
        EXPECT_EQ(node.grid().nodes.size(), 2u);
        EXPECT_EQ(network_rows(), 1);
        EXPECT_GT(node.differenceFromStart(), "");

        FuzzCheck check(&m_failure);
        EXPECT_TRUE(node.reset(check)) << m_failure;
        // The same rows as at the start (the peer's gone), the same blocks (the catalogue's
        // statements released), the grid with its local node only.
        EXPECT_EQ(node.differenceFromStart(), "");
        EXPECT_EQ(node.grid().nodes.size(), 1u);
    }
}

TEST_F(FuzzNodeTest, APeerInputGivesTheSameOutcomeWhetherTheResetPutsBackOrMakesTheNodeAgain) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        FuzzNode* kept = beginWithPeer();
        ASSERT_NE(kept, nullptr);
        FuzzNode& node = *kept;
        ASSERT_EQ(node.grid().nodes.size(), 2u);
        ASSERT_NE(transfer_of(node), nullptr);
        const u64 madeAgain = node.timesMadeAgain();
        const u64 outstanding = msgnode_num_outstanding(node.grid().msgnode);
        FuzzCheck check(&m_failure);
        // A reply that answers nothing is warned about by every input: each meets a node whose
        // message node never heard from the peer, the same peer socket as the input before.
        for (int input = 0; input < 2; ++input) {
            SCOPED_TRACE(input);
            LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Warning);
            fromPeer(node, GRIDMSG_NetworkPing, MSGTYPE_Reply, 99, 0);
            size_t warnings = 0;
            for (const std::string& m : log.messages(LOGLEVEL_Warning))
                warnings += m.find("dropped reply that answers no outstanding request") != std::string::npos;
            EXPECT_EQ(warnings, 1u) << log.text();
            EXPECT_EQ(msgnode_num_outstanding(node.grid().msgnode), outstanding);
            EXPECT_TRUE(node.reset(check)) << m_failure;
            EXPECT_EQ(node.differenceFromStart(), "");
            EXPECT_EQ(node.timesMadeAgain(), madeAgain) << "nothing the start holds changed: put back";
        }

        // The peer refuses the chunk: the transfer's state and the awaited requests are put back
        // in place.
        fromPeer(node, CAMMSG_TransferPhoto, MSGTYPE_Reply, 1, MSGFLAG_Nack);
        EXPECT_LT(msgnode_num_outstanding(node.grid().msgnode), outstanding);
        EXPECT_NE(node.differenceFromStart(), "");
        EXPECT_TRUE(node.reset(check)) << m_failure;
        EXPECT_EQ(node.timesMadeAgain(), madeAgain);
        EXPECT_EQ(node.differenceFromStart(), "");
        ASSERT_NE(transfer_of(node), nullptr);
        EXPECT_EQ(transfer_of(node)->received, 0u);
        EXPECT_EQ(msgnode_num_outstanding(node.grid().msgnode), outstanding);

        // The peer is gone: the node is made again with it, connected, its transfer begun.
        grid_node_disconnect(node.grid(), node.grid().nodes[1]);
        node.serve();
        EXPECT_NE(node.differenceFromStart(), "");
        EXPECT_TRUE(node.reset(check)) << m_failure;
        EXPECT_EQ(node.timesMadeAgain(), madeAgain + 1);
        EXPECT_EQ(node.differenceFromStart(), "");
        ASSERT_EQ(node.grid().nodes.size(), 2u);
        EXPECT_EQ(node.grid().nodes[1]->num_connections, 1u);
        ASSERT_NE(transfer_of(node), nullptr);
        EXPECT_EQ(msgnode_num_outstanding(node.grid().msgnode), outstanding);
    }
}

TEST_F(FuzzNodeTest, TheStartCheckFindsWhatAResetLeavesOfThePeer) {
    struct Case {
        const char* what;
        std::function<void(FuzzNode&)> leave;
        const char* difference;
    };
    const Case cases[] = {
        {"the transfer moved", [](FuzzNode& node) { transfer_of(node)->received = 4096; },
         "the state of a transfer"},
        {"the transfer's bytes", [](FuzzNode& node) { transfer_of(node)->data.push_back(1); },
         "the state of a transfer"},
        {"the peer connected twice", [](FuzzNode& node) { node.grid().nodes[1]->num_connections += 1; },
         "the connection of node 127.0.0.2"},
        {"the peer disconnected", [](FuzzNode& node) { grid_node_disconnect(node.grid(), node.grid().nodes[1]); },
         "the rows of table nodes"},
        {"a request answered",
         [](FuzzNode& node) { array_remove(node.grid().msgnode.outstanding_requests, 0, 1); },
         "the requests of a message node"},
        {"the peer's session", [](FuzzNode& node) { node.grid().nodes[1]->session = 7; },
         "the state of node 127.0.0.2"},
        {"the peer's pending request answered",
         [](FuzzNode& node) { array_remove(node.grid().nodes[1]->pending_requests, 0, 1); },
         "the state of node 127.0.0.2"},
        {"a task", [](FuzzNode& node) { tasktracker_new(node.grid().tasks); }, "the grid's tasks"},
        {"a connection past the start's",
         [](FuzzNode& node) { node.network().connections.push_back({"127.0.0.2", "tcp://127.0.0.2:1"}); },
         "the recorded connections"},
        {"a send past the start's", [](FuzzNode& node) { node.network().sent.push_back(msg_t{}); },
         "the recorded connections"},
        {"a warning record",
         [](FuzzNode& node) {
             node.grid().msgnode.unanswered = memory_new<logthrottle_t>(make_tag("thr"), 0);
         },
         "the warnings a message node keeps"},
    };
#ifdef NDEBUG
    GTEST_SKIP() << "the start check is made in debug builds";
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FuzzNode* started = beginWithPeer();
        ASSERT_NE(started, nullptr);
        FuzzNode& node = *started;
        ASSERT_NE(transfer_of(node), nullptr);
        ASSERT_EQ(array_size(node.grid().tasks.tasks), 0u);
        ASSERT_GT(array_size(node.grid().nodes[1]->pending_requests), 0u);
        c.leave(node);
        const std::string difference = node.differenceFromStart();
        EXPECT_NE(difference.find(c.difference), std::string::npos) << difference;
        FuzzCheck check(&m_failure);
        EXPECT_FALSE(fuzz_grid_msg_node(check));
        EXPECT_EQ(m_failure, "the node is not back to its start: " + difference);
        FuzzCheck reset(&m_failure);
        EXPECT_TRUE(node.reset(reset)) << m_failure;
        EXPECT_EQ(node.differenceFromStart(), "");
        ASSERT_NE(transfer_of(node), nullptr);
        EXPECT_EQ(transfer_of(node)->received, 0u);
        EXPECT_EQ(array_size(node.grid().tasks.tasks), 0u);
    }
}

TEST_F(FuzzNodeTest, TheStartCheckFindsWhatAResetLeaves) {
    // Each case leaves one thing behind (and gives a block it kept, freed once it was found).
    struct Case {
        const char* what;
        std::function<void*(FuzzNode&)> leave;
        const char* difference;
    };
    const Case cases[] = {
        {"a catalogue row gone",
         [](FuzzNode&) -> void* {
             SchemaContext().connection().execute(string_make("DELETE FROM nodes;"));
             return nullptr;
         },
         "the rows of table nodes"},
        {"a grid node",
         [](FuzzNode& node) -> void* {
             grid_network_node(node.grid(), string_make("127.0.0.6"), true);
             return nullptr;
         },
         "the rows of table nodes"},
        {"a number",
         [](FuzzNode& node) -> void* {
             node.grid().sequence_num += 1;
             return nullptr;
         },
         "the grid's numbers"},
        {"a recorded connection",
         [](FuzzNode& node) -> void* {
             node.network().connections.push_back({"127.0.0.2", "tcp://127.0.0.2:1"});
             return nullptr;
         },
         "the recorded connections"},
        {"a block", [](FuzzNode&) { return memory_alloc(16, 0, make_tag("tst"), 0); }, "blocks alive"},
    };
#ifdef NDEBUG
    GTEST_SKIP() << "the start check is made in debug builds";
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FuzzNode* started = begin();
        ASSERT_NE(started, nullptr);
        FuzzNode& node = *started;
        void* kept = c.leave(node);
        const std::string difference = node.differenceFromStart();
        EXPECT_NE(difference.find(c.difference), std::string::npos) << difference;
        FuzzCheck check(&m_failure);
        EXPECT_FALSE(FuzzNode::begin(true, check));
        EXPECT_EQ(m_failure, "the node is not back to its start: " + difference);
        if (kept) memory_free(kept);
        FuzzCheck reset(&m_failure);
        EXPECT_TRUE(node.reset(reset)) << m_failure;
        EXPECT_EQ(node.differenceFromStart(), "");
    }
}

} // namespace
} // namespace qm::test
