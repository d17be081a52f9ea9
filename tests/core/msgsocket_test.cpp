/*
 * Drives messages between nodes of this process and an outside peer through a socket: a node's
 * send ends in the send function given at attach, and msgsocket_forward brings a received message
 * back in with the socket as its sender. Where no real peer is needed the send function is Wire,
 * whose copies let a test read what left and build the matching ack from it. The framer tests cut
 * received bytes into messages, and two tests get such bytes from a Python child process, over
 * ZeroMQ and over UDP. The last two tests keep parts of a forwarded message through a hold.
 * Sockets and nodes are attached and detached inside run_on_thread, and terminated only after
 * that.
 */
#include "qm/core/msgsocket.h"

#include "qm/core/array.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/msgframer.h"
#include "qm/core/msgnode.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/hangwatch.h"
#include "support/logcapture.h"
#include "msgnode_fixtures.h"
#include "core/msg_fixtures.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using qm::test::ChildResult;
using qm::test::CoreTest;
using qm::test::HangWatch;
using qm::test::header_msg;
using qm::test::Inbox;
using qm::test::LogCapture;
using qm::test::MSG_Changed;
using qm::test::MSG_Other;
using qm::test::MSG_Work;
using qm::test::run_on_thread;
using qm::test::ValueMsg;

namespace {

// A socket whose send function keeps a copy of every message it carries; it refuses when told to.
struct Wire {
    // Each entry is one whole message, header and data, so it can still be read after the sender's
    // own message is gone.
    std::vector<std::vector<u8>> sent;
    // A refusal returns before the copy is made, so sent holds only messages that did leave.
    bool refuse = false;
    // Runs inside the send function after the copy was kept.
    std::function<void(msgsocket_t&, const msg_t*)> react;

    // Static, because attach takes a plain function and a context pointer. The context is the Wire
    // itself, which must therefore outlive the attachment.
    static bool send(msgsocket_t& socket, const msg_t* msg, void* ctx) {
        auto* wire = static_cast<Wire*>(ctx);
        if (wire->refuse) return false;
        const u8* bytes = reinterpret_cast<const u8*>(msg);
        wire->sent.emplace_back(bytes, bytes + msg_num_bytes(msg));
        // Last step, so that last() already shows this message to the reaction. The reaction may
        // forward a reply from here and so run handlers while the outer send is still going on;
        // msg is the sender's message, not the copy, so growth of sent does not move it.
        if (wire->react) wire->react(socket, msg);
        return true;
    }
    // Needs at least one sent message, since back() of an empty vector is undefined. The pointer
    // reads into the stored copy and lives no longer than the Wire.
    const msg_t* last() const { return reinterpret_cast<const msg_t*>(sent.back().data()); }
};

// A request as a remote capture node would send it.
msg_t remote_request(u16 msg_id, u32 seq, u32 user, u32 remote_session) {
    msg_t msg = header_msg(msg_id);
    msg.msg_type = MSGTYPE_Request;
    msg.seq_num = seq;
    msg.user_id = user;
    // Forwarding replaces this sender id with the socket's id, while the session below is kept and
    // comes back as the destination session of the reply.
    msg.src_id = 900;
    msg.src_session = remote_session;
    return msg;
}

// The ack a remote node sends back for a request it received through the wire.
msg_t remote_ack(const msg_t* request) {
    msg_t ack = header_msg(msg_id(request));
    ack.msg_type = MSGTYPE_Reply;
    // The sequence number and the user id are repeated from the request, so the ack can be matched
    // with what the node has outstanding.
    ack.seq_num = msg_seq_num(request);
    ack.user_id = msg_user_id(request);
    ack.src_id = 900;
    ack.src_session = 77;
    // The request left with the node as its source and the session of the socket's attach as its
    // source session. Turning both round addresses the ack to that node and to that attach.
    ack.dst_id = msg_src(request);
    ack.dst_session = msg_src_session(request);
    return ack;
}

// The Debian package of pyzmq belongs to the system's interpreter.
const char* const PYTHON = "/usr/bin/python3";

// Goes up from the test data directory and down into support/peer, where the Python programs lie.
std::string peer_script(const char* name) {
    return std::string(QM_TEST_DATA) + "/../support/peer/" + name;
}

std::vector<u8> fixture_bytes(const char* name) {
    return qm::test::msg_fixture(name);
}

// A message whose last field is a Bool: 97 bytes, so a message after it starts unaligned.
std::vector<u8> odd_sized_message() {
    msgbuilder_t builder;
    msgbuilder_init(builder);
    msgbuilder_lock(builder);
    // Stays null when a builder step fails, as the && chain stops there. The result is then empty
    // and the caller's check for 97 bytes fails.
    msg_t* msg = nullptr;
    EXPECT_TRUE(msgbuilder_begin(builder, MSG_Work, MSGDATATYPE_Object) &&
                msgbuilder_add_bool(builder, 10000, true) && msgbuilder_end(builder, &msg));
    // Copied out before the unlock and the term, because msg comes from the builder and must not
    // be used past them.
    std::vector<u8> bytes;
    if (msg)
        bytes.assign(reinterpret_cast<const u8*>(msg), reinterpret_cast<const u8*>(msg) + msg_num_bytes(msg));
    msgbuilder_unlock(builder);
    msgbuilder_term(builder);
    return bytes;
}

// Plays one receive: the lock gives room to write into, the unlock says how many bytes were
// filled. A failed ASSERT leaves only this helper, so the calling test goes on.
void framer_push(msgframer_t& framer, const std::vector<u8>& bytes) {
    u8* at = nullptr;
    ASSERT_TRUE(msgframer_lock(framer, bytes.size(), &at));
    std::memcpy(at, bytes.data(), bytes.size());
    msgframer_unlock(framer, bytes.size());
}

} // namespace

class MsgSocketTest : public CoreTest {};

TEST_F(MsgSocketTest,
       ForwardedRequestToANodeOfThisThreadIsHandledInsideTheForwardAndItsAckLeavesThroughTheSocket) {
    run_on_thread([] {
        msgsocket_t socket;
        msgsocket_init(socket);
        Wire wire;
        ASSERT_TRUE(msgsocket_attach(socket, &Wire::send, &wire));
        // Sessions count attaches from 1, so the first attach gives 1.
        EXPECT_EQ(msgsocket_session(socket), 1u);
        EXPECT_TRUE(msgsocket_is_attached(socket));

        msgnode_t node;
        msgnode_init(node);
        Inbox box;
        // Runs while msgsocket_forward is still on the stack, since node and socket are attached
        // to the same thread. That is why this test never polls.
        box.react = [&](msgnode_t& n, const msg_t* msg) {
            EXPECT_EQ(msg_src(msg), msgsocket_id(socket)) << "forwarding makes the socket the sender";
            EXPECT_TRUE(msgnode_send_ack(n, msg, nullptr));
        };
        ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));

        // The values differ so that a mixed-up field shows: sequence number 41 and user 7 must
        // come back unchanged in the ack, and session 5 must become its destination session.
        msg_t request = remote_request(MSG_Work, 41, 7, 5);
        ASSERT_TRUE(msgsocket_forward(socket, msgnode_id(node), &request));
        ASSERT_EQ(box.messages.size(), 1u) << "not handled inside the forward";
        ASSERT_EQ(wire.sent.size(), 1u) << "the ack did not leave through the socket within the forward";
        const msg_t* ack = wire.last();
        EXPECT_EQ(msg_type(ack), MSGTYPE_Reply);
        EXPECT_EQ(msg_seq_num(ack), 41u);
        EXPECT_EQ(msg_user_id(ack), 7u);
        EXPECT_EQ(msg_dst(ack), msgsocket_id(socket));
        EXPECT_EQ(msg_dst_session(ack), 5u) << "the reply must carry the remote sender's session";
        EXPECT_EQ(msg_src(ack), msgnode_id(node));
        EXPECT_EQ(msg_src_session(ack), msgsocket_session(socket));
        // The ack has paid the reply the node owed. When the ack fails, as in the test with two
        // threads below, this count stays at 1.
        EXPECT_EQ(array_size(node.outstanding_replies), 0u);
        EXPECT_EQ(node.num_requests_received, 1u);

        msgnode_detach(node);
        msgnode_term(node);
        msgsocket_detach(socket);
        EXPECT_FALSE(msgsocket_is_attached(socket));
        msgsocket_term(socket);
    });
}

// The node is attached to one thread and the socket to the other. The forward succeeds and the
// handler runs in the polls of the node's thread, but its ack has to fail, because only the
// socket's own thread may run the send function. Two promises keep the order: attach the node,
// forward, try the reply, and only then detach the socket.
TEST_F(MsgSocketTest, NodeOnAnotherThreadCannotReplyThroughTheSocket) {
    // Every wait has a limit, and the watch ends a test that hangs anyway (in a join or a detach)
    // with the stacks of its threads.
    constexpr auto k_limit = std::chrono::seconds(60);
    HangWatch watch;
    watch.start(std::chrono::seconds(300), "a node replying through another thread's socket");
    // Socket and node live outside both threads, as each thread uses the node or its id. They are
    // terminated after the join, when nobody can touch them any more.
    msgsocket_t socket;
    msgsocket_init(socket);
    msgnode_t node;
    msgnode_init(node);
    std::promise<bool> attached;
    std::future<bool> attached_seen = attached.get_future();
    std::promise<void> answered;
    std::future<void> answered_seen = answered.get_future();
    std::atomic<bool> replied{false};
    // -1 means the handler never ran, 0 that its ack failed, 1 that it was sent. The check at the
    // end accepts only 0, so a handler that never ran fails the test too.
    std::atomic<int> reply_result{-1};
    std::thread other([&] {
        run_on_thread([&] {
            Inbox box;
            box.react = [&](msgnode_t& n, const msg_t* msg) {
                reply_result = msgnode_send_ack(n, msg, nullptr) ? 1 : 0;
                // A promise throws when it is set twice, so the exchange lets only the first call
                // through. The same flag ends the polling loop below.
                if (!replied.exchange(true)) answered.set_value();
            };
            const bool ok = msgnode_attach(node, &Inbox::handler, &box);
            // Set before the assertion, so that a failed attach is reported to the other thread at
            // once instead of leaving it to wait out its limit.
            attached.set_value(ok);
            ASSERT_TRUE(ok);
            const auto deadline = std::chrono::steady_clock::now() + k_limit;
            // Handlers of this node run only while its thread polls. Short polls let the loop see
            // the flag or the deadline soon after either changes.
            while (!replied && std::chrono::steady_clock::now() < deadline)
                msg_poll(10, TimeUnit::Milliseconds);
            EXPECT_TRUE(replied.load()) << "the forwarded request never reached the node";
            EXPECT_EQ(array_size(node.outstanding_replies), 1u) << "a failed reply is still owed";
            // Opened only now, so that the text holds what the detach logs about the unpaid reply
            // and not what the failed ack may have logged before.
            LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Warning);
            msgnode_detach(node);
            EXPECT_NE(log.text().find("outstanding replies"), std::string::npos) << log.text();
        });
    });
    run_on_thread([&] {
        Wire wire;
        ASSERT_TRUE(msgsocket_attach(socket, &Wire::send, &wire));
        ASSERT_EQ(attached_seen.wait_for(k_limit), std::future_status::ready) << "the node's thread never attached it";
        ASSERT_TRUE(attached_seen.get());
        msg_t request = remote_request(MSG_Work, 1, 2, 3);
        ASSERT_TRUE(msgsocket_forward(socket, msgnode_id(node), &request));
        // The socket must stay attached until the node has tried to reply. Were it detached
        // earlier, the ack would fail for that reason and prove nothing about threads.
        EXPECT_EQ(answered_seen.wait_for(k_limit), std::future_status::ready) << "the node never tried to reply";
        EXPECT_TRUE(wire.sent.empty());
        msgsocket_detach(socket);
    });
    other.join();
    // Stopped after the join, because a join that hangs is one of the things the watch is there to
    // end.
    watch.stop();
    EXPECT_EQ(reply_result, 0) << "a node of another thread reached the socket";
    msgnode_term(node);
    msgsocket_term(socket);
}

TEST_F(MsgSocketTest, EverySendThroughTheSocketCarriesItsSessionWhichCountsAttaches) {
    run_on_thread([] {
        msgsocket_t socket;
        msgsocket_init(socket);
        msgnode_t node;
        msgnode_init(node);
        Inbox box;
        ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));
        // Subscribing works before the socket is attached. The second attempt for the same node is
        // refused and adds nothing.
        ASSERT_TRUE(msgsocket_subscribe(socket, msgnode_id(node)));
        EXPECT_FALSE(msgsocket_subscribe(socket, msgnode_id(node)));
        // The subscription outlives each detach, so one subscribe serves both rounds. Every round
        // has a fresh Wire and a new attach, so the event must leave once per round, with session
        // 1 and then with session 2.
        for (u32 session = 1; session <= 2; ++session) {
            Wire wire;
            ASSERT_TRUE(msgsocket_attach(socket, &Wire::send, &wire));
            msg_t event = header_msg(MSG_Changed);
            ASSERT_TRUE(msgnode_send_event(node, &event));
            ASSERT_EQ(wire.sent.size(), 1u);
            EXPECT_EQ(msg_type(wire.last()), MSGTYPE_Event);
            EXPECT_EQ(msg_src(wire.last()), msgnode_id(node));
            EXPECT_EQ(msg_src_session(wire.last()), session);
            EXPECT_EQ(msg_dst(wire.last()), msgsocket_id(socket));
            msgsocket_detach(socket);
        }
        // One unsubscribe brings the count to 0, which also shows that the refused second
        // subscribe left no extra entry.
        EXPECT_TRUE(msgsocket_unsubscribe(socket, msgnode_id(node)));
        EXPECT_EQ(socket.num_subscriptions, 0u);
        msgnode_detach(node);
        msgnode_term(node);
        msgsocket_term(socket);
    });
}

TEST_F(MsgSocketTest, TermOfASocketThatStillHoldsASubscriptionIsAnAssertion) {
    run_on_thread(
        [] {
            msgsocket_t socket;
            msgsocket_init(socket);
            // No node has this id. A subscription takes the id alone and does not need the node to
            // exist.
            ASSERT_TRUE(msgsocket_subscribe(socket, 12345));
            msgsocket_term(socket);
            // Must follow the term: any earlier and it would take away the very condition being
            // tested. Here it removes the leftover entry for 12345.
            msgsocket_unsubscribe(socket, 12345);
        },
        1);
}

TEST_F(MsgSocketTest, ForwardedReplySettlesOnlyTheRequestThatLeftThroughThatSocket) {
    run_on_thread([] {
        msgsocket_t out, other;
        msgsocket_init(out);
        msgsocket_init(other);
        Wire out_wire, other_wire;
        ASSERT_TRUE(msgsocket_attach(out, &Wire::send, &out_wire));
        // Both sockets are attached to the same thread with working wires, so the only thing wrong
        // with the first ack below is the socket it comes in through.
        ASSERT_TRUE(msgsocket_attach(other, &Wire::send, &other_wire));
        msgnode_t node;
        msgnode_init(node);
        Inbox box;
        ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));

        msg_t request = header_msg(MSG_Work);
        // Sending to the socket's own id hands the request to out's send function, and the node
        // records it as outstanding towards that socket.
        ASSERT_TRUE(msgnode_send_request(node, msgsocket_id(out), 21, &request));
        ASSERT_EQ(out_wire.sent.size(), 1u);
        EXPECT_EQ(msg_src_session(out_wire.last()), msgsocket_session(out));
        EXPECT_EQ(msgnode_num_outstanding(node), 1u);

        // Every field of this ack is right: type, sequence number, user, destination and session
        // all come from the real request.
        msg_t forged = remote_ack(out_wire.last());
        {
            // The inner scope limits the capture to the refused forward, so the count of one
            // warning belongs to it alone.
            LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Warning);
            EXPECT_FALSE(msgsocket_forward(other, msgnode_id(node), &forged));
            EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 1u) << log.text();
        }
        EXPECT_TRUE(box.messages.empty()) << "a reply through another socket reached the handler";
        EXPECT_EQ(msgnode_num_outstanding(node), 1u);

        // Built anew, so this step does not depend on what the refused forward did to the first
        // ack.
        msg_t ack = remote_ack(out_wire.last());
        // The same content through the right socket reaches the handler inside the forward and
        // takes the outstanding count from 1 to 0.
        ASSERT_TRUE(msgsocket_forward(out, msgnode_id(node), &ack));
        ASSERT_EQ(box.messages.size(), 1u);
        EXPECT_EQ(msg_user_id(&box.messages[0].header), 21u);
        EXPECT_EQ(msgnode_num_outstanding(node), 0u);

        msgnode_detach(node);
        msgnode_term(node);
        msgsocket_detach(out);
        msgsocket_detach(other);
        msgsocket_term(out);
        msgsocket_term(other);
    });
}

TEST_F(MsgSocketTest, ReplyThatComesBackInsideTheSendFunctionFindsItsRecord) {
    run_on_thread([] {
        msgsocket_t socket;
        msgsocket_init(socket);
        msgnode_t node;
        msgnode_init(node);
        Wire wire;
        // Everything here nests: send_request calls the wire, the wire calls this reaction, and
        // the forward runs the node's handler, all before send_request returns. The record of the
        // request must therefore exist before the send function is called; made afterwards, it
        // would miss its reply and stay outstanding for good.
        wire.react = [&](msgsocket_t& s, const msg_t* msg) {
            msg_t ack = remote_ack(msg);
            // The request left with the node as its source, so its source id is where the ack has
            // to go.
            EXPECT_TRUE(msgsocket_forward(s, msg_src(msg), &ack));
        };
        ASSERT_TRUE(msgsocket_attach(socket, &Wire::send, &wire));
        Inbox box;
        ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));
        msg_t request = header_msg(MSG_Work);
        ASSERT_TRUE(msgnode_send_request(node, msgsocket_id(socket), 3, &request));
        EXPECT_EQ(box.messages.size(), 1u);
        EXPECT_EQ(msgnode_num_outstanding(node), 0u) << "the loop-back reply left its request outstanding";
        msgnode_detach(node);
        msgnode_term(node);
        msgsocket_detach(socket);
        msgsocket_term(socket);
    });
}

TEST_F(MsgSocketTest, RefusedSendFailsTheRequestAndLeavesNoRecord) {
    run_on_thread([] {
        msgsocket_t socket;
        msgsocket_init(socket);
        msgnode_t node;
        msgnode_init(node);
        Wire wire;
        wire.refuse = true;
        ASSERT_TRUE(msgsocket_attach(socket, &Wire::send, &wire));
        Inbox box;
        ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));
        msg_t request = header_msg(MSG_Work);
        // The refusal of the send function comes back as the result of the request. The record
        // made before the send must be taken back, and the count of sent requests must stay at 0.
        EXPECT_FALSE(msgnode_send_request(node, msgsocket_id(socket), 3, &request));
        EXPECT_EQ(msgnode_num_outstanding(node), 0u);
        EXPECT_EQ(node.num_requests_sent, 0u);
        wire.refuse = false;
        ASSERT_TRUE(msgnode_send_request(node, msgsocket_id(socket), 3, &request));
        // Sequence numbers follow the count of requests sent. As the refused request was not
        // counted, the first one accepted still gets 0.
        EXPECT_EQ(msg_seq_num(wire.last()), 0u) << "a refused request used up a sequence number";
        // Settles the accepted request, so that the node is detached with nothing outstanding.
        msg_t ack = remote_ack(wire.last());
        ASSERT_TRUE(msgsocket_forward(socket, msgnode_id(node), &ack));
        EXPECT_EQ(msgnode_num_outstanding(node), 0u);
        msgnode_detach(node);
        msgnode_term(node);
        msgsocket_detach(socket);
        msgsocket_term(socket);
    });
}

TEST_F(MsgSocketTest, AllowListsLimitWhatForwardingMayReach) {
    struct Case {
        const char* name;
        bool list_destination; // list the node that is not the target
        bool list_target;
        // Ids put on the socket's message id list. When this is empty, no id is listed and every
        // id passes.
        std::vector<u16> ids;
        u16 msg_id;
        bool delivered;
    };
    // There are two lists, one of destinations and one of message ids, and a message must pass
    // both. An empty list limits nothing; the first entry turns it into a limit. In "only another
    // node listed" the destinations hold just the bystander, so the target is refused; in the last
    // case the target is listed, but MSG_Work is not among {MSG_Other}, and that alone stops the
    // message.
    const Case cases[] = {
        {"no list", false, false, {}, MSG_Work, true},
        {"target listed", true, true, {}, MSG_Work, true},
        {"only another node listed", true, false, {}, MSG_Work, false},
        {"message id listed", false, false, {MSG_Other, MSG_Work}, MSG_Work, true},
        {"message id not listed", false, false, {MSG_Other}, MSG_Work, false},
        {"target listed, message id not", false, true, {MSG_Other}, MSG_Work, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_on_thread([&] {
            msgsocket_t socket;
            msgsocket_init(socket);
            Wire wire;
            ASSERT_TRUE(msgsocket_attach(socket, &Wire::send, &wire));
            msgnode_t target, bystander;
            msgnode_init(target);
            msgnode_init(bystander);
            Inbox box, other_box;
            // Answers a delivered request, so that the target owes no reply when it is detached.
            box.react = [](msgnode_t& n, const msg_t* msg) { msgnode_send_ack(n, msg, nullptr); };
            ASSERT_TRUE(msgnode_attach(target, &Inbox::handler, &box));
            ASSERT_TRUE(msgnode_attach(bystander, &Inbox::handler, &other_box));
            if (c.list_destination) {
                ASSERT_TRUE(msgsocket_allow_destination(socket, msgnode_id(bystander)));
            }
            if (c.list_target) {
                ASSERT_TRUE(msgsocket_allow_destination(socket, msgnode_id(target)));
            }
            for (u16 id : c.ids)
                ASSERT_TRUE(msgsocket_allow_msg_id(socket, id));

            msg_t request = remote_request(c.msg_id, 1, 1, 1);
            // Opened after the setup, so the count below covers only the forward: one warning for
            // a refusal, none for a delivery.
            LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Warning);
            EXPECT_EQ(msgsocket_forward(socket, msgnode_id(target), &request), c.delivered);
            EXPECT_EQ(box.messages.size(), c.delivered ? 1u : 0u);
            EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), c.delivered ? 0u : 1u) << log.text();

            msgnode_detach(target);
            msgnode_detach(bystander);
            msgnode_term(target);
            msgnode_term(bystander);
            msgsocket_detach(socket);
            msgsocket_term(socket);
        });
    }
}

TEST_F(MsgSocketTest, ForwardThroughASocketNotAttachedHereIsRefused) {
    run_on_thread([] {
        msgsocket_t socket;
        msgsocket_init(socket);
        msgnode_t node;
        msgnode_init(node);
        Inbox box;
        ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));
        msg_t request = remote_request(MSG_Work, 1, 1, 1);
        // The socket is initialised but attached to no thread, so the forward fails and the
        // handler is not reached.
        EXPECT_FALSE(msgsocket_forward(socket, msgnode_id(node), &request));
        EXPECT_TRUE(box.messages.empty());
        msg_t to_nowhere = remote_request(MSG_Work, 1, 1, 1);
        Wire wire;
        ASSERT_TRUE(msgsocket_attach(socket, &Wire::send, &wire));
        // Now the socket is attached, so the unknown destination is the only reason left for the
        // refusal.
        EXPECT_FALSE(msgsocket_forward(socket, 987654321, &to_nowhere)) << "forwarding to an unknown id";
        msgsocket_detach(socket);
        msgnode_detach(node);
        msgnode_term(node);
        msgsocket_term(socket);
    });
}

TEST_F(MsgSocketTest, NackOnBehalfOfTheSocketIsHeaderOnlyAndUncounted) {
    run_on_thread([] {
        msgsocket_t socket;
        msgsocket_init(socket);
        Wire wire;
        ASSERT_TRUE(msgsocket_attach(socket, &Wire::send, &wire));
        msgnode_t node;
        msgnode_init(node);
        Inbox box;
        ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));
        msg_t request = header_msg(MSG_Work);
        ASSERT_TRUE(msgnode_send_request(node, msgsocket_id(socket), 8, &request));
        // The copy kept by the wire stands in for the request as the far side saw it. The socket
        // answers it itself, with no remote peer taking part.
        ASSERT_TRUE(msg_send_nack(socket, wire.last()));
        // Unlike a forward, the nack is not handled inside the call; it waits until the node's
        // thread polls. A wait of zero is enough, as it is already there.
        msg_poll(0, TimeUnit::Zero);
        ASSERT_EQ(box.messages.size(), 1u);
        const msg_t& nack = box.messages[0].header;
        EXPECT_TRUE(msg_is_nack(&nack));
        // 64 bytes is the size of a header with no data behind it.
        EXPECT_EQ(msg_num_bytes(&nack), 64u);
        EXPECT_EQ(msg_src(&nack), msgsocket_id(socket));
        EXPECT_EQ(msg_src_session(&nack), msgsocket_session(socket));
        // The request left with the socket's session as its source, yet the nack arrives with the
        // node's own session, the one the node knows itself by.
        EXPECT_EQ(msg_dst_session(&nack), node.session);
        EXPECT_EQ(msg_user_id(&nack), 8u);
        EXPECT_EQ(msgnode_num_outstanding(node), 0u);
        msgnode_detach(node);
        msgnode_term(node);
        msgsocket_detach(socket);
        msgsocket_term(socket);
    });
}

TEST_F(MsgSocketTest, FramerCutsWholeMessagesOutOfReceivedBytes) {
    const std::vector<u8> odd = odd_sized_message();
    const std::vector<u8> nested = fixture_bytes("nested.bin");
    // This message is nothing but its 64-byte header, which makes it the shortest input for the
    // cases below.
    const std::vector<u8> header_only = fixture_bytes("header_only_nack.bin");
    ASSERT_EQ(odd.size(), 97u);
    auto join = [](std::vector<std::vector<u8>> parts) {
        std::vector<u8> all;
        for (auto& p : parts)
            all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    std::vector<u8> bad_marker = nested;
    // Flips every bit of the first byte, so the marker is wrong whatever its value is.
    bad_marker[0] ^= 0xFF;
    struct Case {
        const char* name;
        std::vector<std::vector<u8>> pushes; // one lock/unlock each
        std::vector<u32> sizes;              // sizes of the messages that come out, in order
    };
    // The cut points matter. 63 bytes is one short of a header, so nothing comes out. A cut at 70
    // leaves the header complete and the data not, and a cut at 20 falls inside the header; both
    // must wait for the rest. After a bad marker nothing comes out at all, although whole messages
    // follow: the framer does not search for the next marker.
    const Case cases[] = {
        {"two messages back to back", {join({odd, nested})}, {97, u32(nested.size())}},
        {"header-only message", {header_only}, {64}},
        {"63 bytes", {std::vector<u8>(header_only.begin(), header_only.begin() + 63)}, {}},
        {"bad marker, however much follows", {join({bad_marker, odd, nested})}, {}},
        {"a message cut in two",
         {std::vector<u8>(nested.begin(), nested.begin() + 70),
          std::vector<u8>(nested.begin() + 70, nested.end())},
         {u32(nested.size())}},
        {"one and a half, then the rest",
         {join({odd, std::vector<u8>(nested.begin(), nested.begin() + 20)}),
          std::vector<u8>(nested.begin() + 20, nested.end())},
         {97, u32(nested.size())}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        msgframer_t framer;
        msgframer_init(framer);
        std::vector<u32> sizes;
        for (const auto& bytes : c.pushes) {
            framer_push(framer, bytes);
            // Drained after every push, so an unfinished tail has to survive in the framer until
            // the next push completes it. In the last case 97 comes out after the first push and
            // the nested message after the second.
            while (msg_t* msg = msgframer_next(framer)) {
                EXPECT_TRUE(msg_is_valid(msg));
                sizes.push_back(msg_num_bytes(msg));
            }
        }
        EXPECT_EQ(sizes, c.sizes);
        // In the cases with 63 bytes and with the bad marker, bytes are still waiting here.
        // Clearing must drop them, so the framer has nothing left to give.
        msgframer_clear(framer);
        EXPECT_EQ(msgframer_next(framer), nullptr);
        msgframer_term(framer);
    }
}

// The Trace block that starts with the log line "<head>" (the line's message) and runs to the next
// log line: the dump that follows the head. "" when there is no such line.
std::string trace_block(const std::string& text, const std::string& head) {
    // The closing bracket of the log prefix before the head and the line break after it make sure
    // that the head is the whole message of the line, not a part of a longer one.
    const std::string start = "] " + head + "\n";
    const size_t at = text.find(start);
    if (at == std::string::npos) return std::string();
    const size_t body = at + start.size();
    // A log line begins with a bracket, so a line break followed by one ends the dump. The break
    // itself is kept by the + 1: for "[x] sent ack:", "a", "[y] next" on three lines the result is
    // "a" with its line break, and expected texts that end in a break match the last dump line
    // too.
    const size_t end = text.find("\n[", body);
    return text.substr(body, end == std::string::npos ? std::string::npos : end + 1 - body);
}

TEST_F(MsgSocketTest, TraceOnForMessagesLogsEverySentAndFramedMessageWithItsDump) {
    struct Case {
        const char* name;
        // Runs with Trace on for the Message category: nodes a (requester) and b (server) are
        // attached on this thread, b answers with its inbox reaction.
        std::function<void(msgnode_t& a, msgnode_t& b, Inbox& box_b)> act;
        const char* head;                     // the Trace line; its count is expected_lines
        size_t expected_lines;                // 1, or 0 for an untracked message
        std::vector<std::string> in_dump;     // texts the dump after the head must hold
        std::vector<std::string> not_in_dump; // texts it must not hold
    };
    // The start of a dumped field line. Each case adds its own number to it, so a value from
    // another message cannot match.
    const std::string value = "field[" + std::to_string(qm::test::FIELD_Value) + "]: ";
    // Runs inside a case's act and with its own framer, so the line about the framed message falls
    // into the capture of that case.
    auto frame = [](const std::vector<u8>& bytes) {
        msgframer_t framer;
        msgframer_init(framer);
        framer_push(framer, bytes);
        EXPECT_NE(msgframer_next(framer), nullptr) << "the header checks refused the bytes";
        msgframer_term(framer);
    };
    // Two kinds of row check what must be absent. Untracked messages log no head line, so their
    // dump is empty and they list no expected texts. The message whose Raw field points far
    // outside must still show its header lines, but no field and no byte dump, since reading that
    // field would leave the message.
    const Case cases[] = {
        {"request with a field",
         [](msgnode_t& a, msgnode_t& b, Inbox&) {
             ValueMsg request(MSG_Work, 7001);
             EXPECT_TRUE(msgnode_send_request(a, msgnode_id(b), 51, request.get()));
             msg_poll(0, TimeUnit::Zero);
         },
         "sent request:",
         1,
         {"type:        Request\n", "user_id:     51\n", value + "7001\n"},
         {}},
        {"ack with a field",
         [](msgnode_t& a, msgnode_t& b, Inbox& box) {
             box.react = [](msgnode_t& node, const msg_t* msg) {
                 ValueMsg reply(msg_id(msg), 7002);
                 EXPECT_TRUE(msgnode_send_ack(node, msg, reply.get()));
             };
             msg_t request = header_msg(MSG_Work);
             EXPECT_TRUE(msgnode_send_request(a, msgnode_id(b), 52, &request));
             // The first poll lets b handle the request and send its ack, the second lets a
             // receive that ack.
             msg_poll(0, TimeUnit::Zero);
             msg_poll(0, TimeUnit::Zero);
         },
         "sent ack:",
         1,
         {"type:        Reply\n", "user_id:     52\n", "flags:       0x00000000\n", value + "7002\n"},
         {}},
        {"header-only nack",
         [](msgnode_t& a, msgnode_t& b, Inbox& box) {
             box.react = [](msgnode_t& node, const msg_t* msg) {
                 // A nack without a message of its own consists of the header alone: 64 bytes, the
                 // nack flag set and no field lines in the dump.
                 EXPECT_TRUE(msgnode_send_nack(node, msg, nullptr));
             };
             msg_t request = header_msg(MSG_Work);
             EXPECT_TRUE(msgnode_send_request(a, msgnode_id(b), 53, &request));
             msg_poll(0, TimeUnit::Zero);
             msg_poll(0, TimeUnit::Zero);
         },
         "sent nack:",
         1,
         {"num_bytes:   64\n", "type:        Reply\n", "flags:       0x00000001\n"},
         {"field["}},
        {"event with a field",
         [](msgnode_t& a, msgnode_t& b, Inbox&) {
             EXPECT_TRUE(msgnode_subscribe(a, msgnode_id(b)));
             ValueMsg event(MSG_Changed, 7003);
             EXPECT_TRUE(msgnode_send_event(b, event.get()));
             msg_poll(0, TimeUnit::Zero);
             // Taken back inside the case, because the shared teardown below knows nothing of
             // subscriptions.
             EXPECT_TRUE(msgnode_unsubscribe(a, msgnode_id(b)));
         },
         "sent event:",
         1,
         {"type:        Event\n", value + "7003\n"},
         {}},
        {"untracked request",
         [](msgnode_t& a, msgnode_t& b, Inbox&) {
             ValueMsg request(MSG_Work, 7004);
             // The flag must be set before the send. It keeps the message out of the trace,
             // although it is sent and delivered like any other.
             request.get()->flags = MSGFLAG_Untracked;
             EXPECT_TRUE(msgnode_send_request(a, msgnode_id(b), 54, request.get()));
             msg_poll(0, TimeUnit::Zero);
         },
         "sent request:",
         0,
         {},
         {}},
        {"framed message with a field",
         [&](msgnode_t&, msgnode_t&, Inbox&) {
             ValueMsg received(MSG_Work, 7005);
             const u8* bytes = reinterpret_cast<const u8*>(received.get());
             frame(std::vector<u8>(bytes, bytes + msg_num_bytes(received.get())));
         },
         "new message framed:",
         1,
         {"msg_id:      2001\n", value + "7005\n"},
         {}},
        {"framed message whose Raw field points far outside",
         [&](msgnode_t&, msgnode_t&, Inbox&) { frame(qm::test::msg_with_far_raw_field(MSG_Work)); },
         "new message framed:",
         1,
         {"msg_id:      2001\n", "type:        Request\n"},
         {"field[", "bytes (showing max 64)"}},
        {"framed untracked message",
         [&](msgnode_t&, msgnode_t&, Inbox&) {
             ValueMsg received(MSG_Work, 7006);
             received.get()->flags = MSGFLAG_Untracked;
             const u8* bytes = reinterpret_cast<const u8*>(received.get());
             frame(std::vector<u8>(bytes, bytes + msg_num_bytes(received.get())));
         },
         "new message framed:",
         0,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_on_thread([&] {
            msgnode_t a, b;
            msgnode_init(a);
            msgnode_init(b);
            Inbox box_a, box_b;
            ASSERT_TRUE(msgnode_attach(a, &Inbox::handler, &box_a));
            ASSERT_TRUE(msgnode_attach(b, &Inbox::handler, &box_b));
            std::string text;
            size_t lines = 0;
            {
                // The scope ends before the detaches, so whatever those log about unanswered
                // requests cannot disturb the counts.
                LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Trace);
                c.act(a, b, box_b);
                text = log.text();
                // Compares the whole message, so only lines that are exactly the head are counted,
                // each adding 1.
                for (const std::string& message : log.messages(LOGLEVEL_Trace))
                    lines += message == c.head;
            }
            EXPECT_EQ(lines, c.expected_lines) << text;
            const std::string dump = trace_block(text, c.head);
            for (const std::string& want : c.in_dump)
                EXPECT_NE(dump.find(want), std::string::npos) << "missing \"" << want << "\" in:\n" << text;
            for (const std::string& unwanted : c.not_in_dump)
                EXPECT_EQ(dump.find(unwanted), std::string::npos) << "unexpected \"" << unwanted << "\" in:\n"
                                                                  << text;
            msgnode_detach(a);
            msgnode_detach(b);
            msgnode_term(a);
            msgnode_term(b);
        });
    }
}

TEST_F(MsgSocketTest, FramedMessageCanBeForwarded) {
    run_on_thread([] {
        msgsocket_t socket;
        msgsocket_init(socket);
        Wire wire;
        ASSERT_TRUE(msgsocket_attach(socket, &Wire::send, &wire));
        msgnode_t node;
        msgnode_init(node);
        Inbox box;
        box.react = [](msgnode_t& n, const msg_t* msg) { msgnode_send_ack(n, msg, nullptr); };
        ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));

        msgframer_t framer;
        msgframer_init(framer);
        ValueMsg request(MSG_Work, 5);
        // Both values must come back in the ack: session 4 as its destination session and 6 as its
        // sequence number.
        request.get()->src_session = 4;
        request.get()->seq_num = 6;
        const u8* bytes = reinterpret_cast<const u8*>(request.get());
        // The three filler bytes push the message to an odd place in the buffer. What the framer
        // returns must still be a valid message that can be forwarded.
        std::vector<u8> received(3, 0xEE); // bytes already handed out before, then the message
        received.insert(received.end(), bytes, bytes + msg_num_bytes(request.get()));
        framer_push(framer, received);
        // Tells the framer that the filler has been consumed. Without this it would look for a
        // marker in the 0xEE bytes and return nothing.
        framer.offset = 3;
        msg_t* msg = msgframer_next(framer);
        ASSERT_NE(msg, nullptr);
        ASSERT_TRUE(msg_is_valid(msg));
        ASSERT_TRUE(msgsocket_forward(socket, msgnode_id(node), msg));
        ASSERT_EQ(box.messages.size(), 1u);
        EXPECT_TRUE(box.messages[0].has_value);
        EXPECT_EQ(box.messages[0].value, 5u);
        ASSERT_EQ(wire.sent.size(), 1u);
        EXPECT_EQ(msg_seq_num(wire.last()), 6u);
        EXPECT_EQ(msg_dst_session(wire.last()), 4u);
        msgframer_term(framer);
        msgnode_detach(node);
        msgnode_term(node);
        msgsocket_detach(socket);
        msgsocket_term(socket);
    });
}

namespace {

// libzmq, loaded at run time: the core tests do not link it.
struct Zmq {
    // The function pointers below may be used only after load() has returned true. Until then some
    // or all of them are null.
    void* lib = nullptr;
    void* (*ctx_new)() = nullptr;
    int (*ctx_term)(void*) = nullptr;
    void* (*socket)(void*, int) = nullptr;
    int (*close)(void*) = nullptr;
    int (*bind)(void*, const char*) = nullptr;
    int (*setsockopt)(void*, int, const void*, size_t) = nullptr;
    int (*getsockopt)(void*, int, void*, size_t*) = nullptr;
    int (*send)(void*, const void*, size_t, int) = nullptr;
    int (*recv)(void*, void*, size_t, int) = nullptr;

    bool load() {
        // RTLD_NOW makes missing dependencies fail here rather than at a later call, and
        // RTLD_LOCAL keeps the library's symbols out of the lookups of other libraries.
        lib = dlopen("libzmq.so.5", RTLD_NOW | RTLD_LOCAL);
        if (!lib) return false;
        // Stops at the first missing function and reports failure. The library stays open in that
        // case and is closed by the destructor.
        return get(ctx_new, "zmq_ctx_new") && get(ctx_term, "zmq_ctx_term") && get(socket, "zmq_socket") &&
               get(close, "zmq_close") && get(bind, "zmq_bind") && get(setsockopt, "zmq_setsockopt") &&
               get(getsockopt, "zmq_getsockopt") && get(send, "zmq_send") && get(recv, "zmq_recv");
    }
    ~Zmq() {
        // After this the function pointers lead nowhere, so sockets and context have to be closed
        // while this object still lives.
        if (lib) dlclose(lib);
    }
    template <typename F> bool get(F& fn, const char* name) {
        // The type comes from the member being filled, so its declaration has to match the C
        // signature in libzmq; nothing checks this at run time.
        fn = reinterpret_cast<F>(dlsym(lib, name));
        return fn != nullptr;
    }
};

struct ZmqWire {
    Zmq* zmq;
    void* sock;
    static bool send(msgsocket_t&, const msg_t* msg, void* ctx) {
        auto* w = static_cast<ZmqWire*>(ctx);
        // One ZeroMQ message carries one whole message. The call copies the bytes, so msg is not
        // needed afterwards. It returns the byte count, or -1 on an error or a timeout, which then
        // counts as a refused send.
        const int n = w->zmq->send(w->sock, msg, msg_num_bytes(msg), 0);
        return n == int(msg_num_bytes(msg));
    }
};

} // namespace

// A capture node in a second process: the request leaves through a socket whose send function
// pushes its bytes over ZeroMQ to a Python program on 127.0.0.1, which answers with an ack made by
// the Python encoder of the wire format; the ack comes back through the socket.
// libzmq is not built for ThreadSanitizer (its lock-free queues read as races): the AddressSanitizer
// build runs this test, the ThreadSanitizer build has none.
#ifndef QM_TSAN_BUILD
TEST_F(MsgSocketTest, AckFromAPeerProcessOverZeroMqSettlesTheRequest) {
    Zmq zmq;
    ASSERT_TRUE(zmq.load()) << "libzmq.so.5 could not be loaded: " << dlerror();
    void* ctx = zmq.ctx_new();
    ASSERT_NE(ctx, nullptr);
    void* sock = zmq.socket(ctx, ZMQ_PAIR);
    ASSERT_NE(sock, nullptr);
    // No linger means that unsent data is dropped on close instead of holding up the end of the
    // context. The timeouts turn a missing peer into a failed test after 15 seconds.
    const int linger = 0, timeout_ms = 15000;
    zmq.setsockopt(sock, ZMQ_LINGER, &linger, sizeof(linger));
    zmq.setsockopt(sock, ZMQ_RCVTIMEO, &timeout_ms, sizeof(timeout_ms));
    zmq.setsockopt(sock, ZMQ_SNDTIMEO, &timeout_ms, sizeof(timeout_ms));
    // The star lets the system pick a free port, so test runs side by side do not collide. The
    // real address is read back below and given to the child.
    ASSERT_EQ(zmq.bind(sock, "tcp://127.0.0.1:*"), 0);
    char endpoint[256] = {};
    size_t endpoint_size = sizeof(endpoint);
    ASSERT_EQ(zmq.getsockopt(sock, ZMQ_LAST_ENDPOINT, endpoint, &endpoint_size), 0);

    ChildResult peer;
    // run_child has the child's result only when the child has ended, so it needs a thread of its
    // own while this test talks to the child. peer may be read only after the join.
    std::thread child([&] {
        peer = qm::test::run_child(
            {PYTHON, "-B", peer_script("ack_peer.py"), endpoint, std::to_string(qm::test::FIELD_Value)});
    });

    run_on_thread([&] {
        msgsocket_t socket;
        msgsocket_init(socket);
        // A ZeroMQ socket must not be used by two threads at once. Inside run_on_thread only this
        // code uses it; the outer thread closes it afterwards.
        ZmqWire wire{&zmq, sock};
        ASSERT_TRUE(msgsocket_attach(socket, &ZmqWire::send, &wire));
        msgnode_t node;
        msgnode_init(node);
        Inbox box;
        ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));

        ValueMsg request(MSG_Work, 1234);
        // The count supplies the next sequence number, so this request gets 5. A peer that left
        // the number at 0 would otherwise go unnoticed.
        node.num_requests_sent = 5; // as if the node had sent five requests before
        ASSERT_TRUE(msgnode_send_request(node, msgsocket_id(socket), 4711, request.get()));
        const u32 seq = 5;

        msgframer_t framer;
        msgframer_init(framer);
        u8* at = nullptr;
        ASSERT_TRUE(msgframer_lock(framer, 65536, &at));
        const int n = zmq.recv(sock, at, 65536, 0);
        ASSERT_GT(n, 0) << "no answer from the peer";
        // Gives back only the bytes that were received, not the 65536 that were reserved.
        msgframer_unlock(framer, u64(n));
        msg_t* ack = msgframer_next(framer);
        ASSERT_NE(ack, nullptr);
        ASSERT_TRUE(msg_is_valid(ack));
        EXPECT_EQ(msgframer_next(framer), nullptr);
        // The destination is taken from the ack itself, so the forward works only if the peer has
        // copied the request's source correctly.
        ASSERT_TRUE(msgsocket_forward(socket, msg_dst(ack), ack));

        ASSERT_EQ(box.messages.size(), 1u);
        const qm::test::Received& got = box.messages[0];
        EXPECT_EQ(msg_type(&got.header), MSGTYPE_Reply);
        EXPECT_FALSE(msg_is_nack(&got.header));
        EXPECT_EQ(msg_seq_num(&got.header), seq);
        EXPECT_EQ(msg_user_id(&got.header), 4711u);
        EXPECT_EQ(msg_dst_session(&got.header), node.session);
        EXPECT_TRUE(got.has_value);
        // Twice the 1234 that was sent, so an ack that merely echoed the request's value would
        // fail here.
        EXPECT_EQ(got.value, 2468u);
        EXPECT_EQ(msgnode_num_outstanding(node), 0u);

        msgframer_term(framer);
        msgnode_detach(node);
        msgnode_term(node);
        msgsocket_detach(socket);
        msgsocket_term(socket);
    });
    child.join();
    // The socket has to be closed first, because ending a context waits until all its sockets are
    // closed.
    zmq.close(sock);
    zmq.ctx_term(ctx);
    EXPECT_EQ(peer.status, 0) << peer.err;
}
#endif

TEST_F(MsgSocketTest, OneUdpDatagramFromAPeerProcessIsFramedIntoExactlyOneMessage) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free one; getsockname then writes the chosen port into the
    // same structure. As the socket is bound before the child starts, a datagram that arrives
    // before the recv waits in its queue.
    addr.sin_port = 0;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    // Limits the wait to 15 seconds. After that recv returns -1 and the test fails instead of
    // hanging.
    timeval timeout{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    ChildResult sender;
    std::thread child([&] {
        // The port is stored in network byte order and has to be converted before it is printed.
        // The numbers 2000, 17 and 99 are the message id, sequence number and field value that are
        // checked at the end.
        sender = qm::test::run_child({PYTHON, "-B", peer_script("datagram_sender.py"),
                                      std::to_string(ntohs(addr.sin_port)), "2000", "17",
                                      std::to_string(qm::test::FIELD_Value), "99"});
    });

    msgframer_t framer;
    msgframer_init(framer);
    // Clearing a framer that holds nothing must leave it usable.
    msgframer_clear(framer);
    u8* at = nullptr;
    // More than the largest UDP payload over IPv4, 65507 bytes, so the datagram cannot be cut
    // short.
    ASSERT_TRUE(msgframer_lock(framer, 65536, &at));
    const ssize_t n = ::recv(fd, at, 65536, 0);
    // Joined before the checks on the received data, since an ASSERT that returned with the thread
    // still joinable would end the whole program.
    child.join();
    ::close(fd);
    ASSERT_GT(n, 0) << "no datagram arrived";
    msgframer_unlock(framer, u64(n));
    msg_t* msg = msgframer_next(framer);
    ASSERT_NE(msg, nullptr);
    EXPECT_TRUE(msg_is_valid(msg));
    // The message is exactly as long as the datagram, so nothing was lost and nothing is left
    // over.
    EXPECT_EQ(msg_num_bytes(msg), u32(n));
    EXPECT_EQ(msg_id(msg), 2000u);
    EXPECT_EQ(msg_type(msg), MSGTYPE_Event);
    EXPECT_EQ(msg_seq_num(msg), 17u);
    EXPECT_EQ(msg_flags(msg), u32(MSGFLAG_Untracked));
    u32 value = 0;
    EXPECT_TRUE(qm::test::msg_value(msg, value));
    EXPECT_EQ(value, 99u);
    EXPECT_EQ(msgframer_next(framer), nullptr) << "one datagram, one message";
    msgframer_term(framer);
    EXPECT_EQ(sender.status, 0) << sender.err;
}

namespace {

// Holds on a forwarded message's received bytes as a network layer makes them: a copy of the bytes
// it was read from (`short_by` bytes too few when set), counted; `refuse` makes none.
struct Received {
    std::vector<u8> bytes;
    bool refuse = false;
    u64 short_by = 0;
    // Both counters are atomic because a hold may be released on another thread than the one that
    // made it.
    std::atomic<int> made{0};
    std::atomic<int> released{0};

    // One per kept part: it owns its copy of the bytes and remembers whose counter to raise when
    // it goes.
    struct Hold {
        Received* owner;
        std::vector<u8> bytes;
    };
    static msgkept_t keep(void* userctx) {
        auto* self = static_cast<Received*>(userctx);
        // An empty result, with no bytes and no handle, says that there is no hold.
        if (self->refuse) return msgkept_t{};
        auto* hold = new Hold{self, self->bytes};
        // short_by must not exceed the size of the bytes, or the subtraction would wrap round. The
        // pointer below is taken after this resize and stays good, as the copy is not changed
        // again.
        hold->bytes.resize(hold->bytes.size() - self->short_by);
        self->made++;
        msgkept_t kept;
        kept.bytes = hold->bytes.data();
        kept.size = hold->bytes.size();
        kept.handle = hold;
        // Captures nothing, so it converts to the plain function pointer the struct takes; all it
        // needs comes through the handle. The count is raised before the delete because the owner
        // is read from the hold.
        kept.release = [](void* handle) {
            auto* h = static_cast<Hold*>(handle);
            h->owner->released++;
            delete h;
        };
        return kept;
    }
};

} // namespace

// A handler of this thread may keep a part of the message it is handling, through the hold the
// forwarding's caller makes: the part's bytes at the same place in the held copy. Nothing is kept
// for a part outside the message, a plain forward, a failed or too short hold, or once the handling
// has ended.
TEST_F(MsgSocketTest, AHandlerKeepsAPartOfTheMessageItIsHandlingThroughTheForwardersHold) {
    struct Case {
        const char* name;
        bool keepable;
        bool refuse;
        u64 short_by;
        s64 from; // the part's offset from the first data byte
        u64 size; // 0: up to the message's end
        bool held;
    };
    // "a field inside" asks for 8 bytes from the fifth data byte on and must get the same 8 bytes
    // of the held copy. "hold too short" makes a hold one byte shorter than the message, which
    // cannot cover it and is dropped. The last two rows ask for parts that lie outside the message
    // on either side.
    const Case cases[] = {
        {"the data", true, false, 0, 0, 0, true},
        {"a field inside", true, false, 0, 4, 8, true},
        {"plain forward", false, false, 0, 0, 0, false},
        {"hold refused", true, true, 0, 0, 0, false},
        {"hold too short", true, false, 1, 0, 0, false},
        {"part past the end", true, false, 0, 0, 1000, false},
        {"part before the message", true, false, 0, -200, 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_on_thread([&] {
            msgsocket_t socket;
            msgsocket_init(socket);
            Wire wire;
            ASSERT_TRUE(msgsocket_attach(socket, &Wire::send, &wire));
            msgnode_t node;
            msgnode_init(node);
            ValueMsg sent(MSG_Work, 0xA1B2C3D4u);
            msg_t* msg = sent.get();
            msg->src_session = 4;
            Received received;
            received.bytes.assign(reinterpret_cast<const u8*>(msg),
                                  reinterpret_cast<const u8*>(msg) + msg_num_bytes(msg));
            received.refuse = c.refuse;
            received.short_by = c.short_by;
            const u64 data_offset = msg->data_offset;
            std::vector<u8> expected;
            // Declared outside the reaction, because a kept part has to stay readable after the
            // handler and the forward have returned.
            msgkept_t kept;
            Inbox box;
            box.react = [&](msgnode_t&, const msg_t* handled) {
                const u8* part = reinterpret_cast<const u8*>(handled) + data_offset + c.from;
                const u64 size = c.size ? c.size : msg_num_bytes(handled) - data_offset - c.from;
                // Copied only where the part lies inside the message. In the rows that ask for
                // bytes outside it, reading them here would itself be out of bounds.
                if (c.held) expected.assign(part, part + size);
                // Has to be called from inside the handler, while the forward that offers the hold
                // is still running.
                kept = msg_keep_received(handled, part, size);
            };
            ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));
            if (c.keepable)
                ASSERT_TRUE(
                    msgsocket_forward_keepable(socket, msgnode_id(node), msg, Received::keep, &received));
            else
                ASSERT_TRUE(msgsocket_forward(socket, msgnode_id(node), msg));
            ASSERT_EQ(box.messages.size(), 1u);
            if (c.held) {
                ASSERT_NE(kept.bytes, nullptr);
                EXPECT_EQ(kept.size, expected.size());
                // Compares with the copy taken during the handling, which proves that kept.bytes
                // points to the same place within the held bytes and not to their start.
                EXPECT_TRUE(std::equal(expected.begin(), expected.end(), kept.bytes));
                EXPECT_EQ(received.made.load(), 1);
            } else {
                EXPECT_EQ(kept.bytes, nullptr);
                EXPECT_EQ(kept.size, 0u);
            }
            // Only the short hold has been made and given back by now. A good one is still held by
            // kept, and the other rows made none.
            EXPECT_EQ(received.released.load(), c.short_by ? 1 : 0) << "a short hold is given up at once";
            EXPECT_EQ(msg_keep_received(msg, reinterpret_cast<const u8*>(msg) + data_offset, 4).bytes,
                      nullptr)
                << "nothing is kept once the handling has ended";

            // The hold is given up on another thread, once.
            std::thread([&] { msgkept_release(kept); }).join();
            // The release empties kept, so the second release below has nothing to give up and
            // must not count again.
            EXPECT_EQ(kept.bytes, nullptr);
            msgkept_release(kept);
            // Every hold made is released exactly once. In the rows with a part outside the
            // message nothing was released, so this also demands that no hold was made for them.
            EXPECT_EQ(received.released.load(), received.made.load());

            msgnode_detach(node);
            msgnode_term(node);
            msgsocket_detach(socket);
            msgsocket_term(socket);
        });
    }
}

// A node of another thread gets its own copy of a forwarded message through its channel: that copy
// is not the received message, so nothing of it is kept through the forwarder's hold.
TEST_F(MsgSocketTest, AMessageForwardedToAnotherThreadIsNeverKeptThroughTheForwardersHold) {
    msgnode_t node;
    msgnode_init(node);
    Received received;
    std::atomic<bool> handled{false};
    // Starts as true, so a handler that never ran cannot pass for one that kept nothing.
    std::atomic<bool> keptAny{true};
    std::thread other([&] {
        run_on_thread([&] {
            Inbox box;
            box.react = [&](msgnode_t&, const msg_t* msg) {
                msgkept_t kept = msg_keep_received(msg, msg, msg_num_bytes(msg));
                keptAny = kept.bytes != nullptr;
                msgkept_release(kept);
                // Set last, after the result is stored and the part released, because it ends the
                // polling loop and with it the node's attachment.
                handled = true;
            };
            ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!handled && std::chrono::steady_clock::now() < deadline)
                msg_poll(5, TimeUnit::Milliseconds);
            msgnode_detach(node);
        });
    });
    run_on_thread([&] {
        // The node attaches on the other thread at its own pace, and a forward to an id that is
        // not attached yet would fail.
        msgnode_wait_attached(msgnode_id(node), 60, TimeUnit::Seconds);
        msgsocket_t socket;
        msgsocket_init(socket);
        Wire wire;
        ASSERT_TRUE(msgsocket_attach(socket, &Wire::send, &wire));
        ValueMsg sent(MSG_Work, 7);
        msg_t* msg = sent.get();
        // An event wants no reply. For a request the node would owe an ack that it cannot send
        // through a socket of another thread.
        msg->msg_type = MSGTYPE_Event;
        msg->src_session = 4;
        received.bytes.assign(reinterpret_cast<const u8*>(msg),
                              reinterpret_cast<const u8*>(msg) + msg_num_bytes(msg));
        EXPECT_TRUE(msgsocket_forward_keepable(socket, msgnode_id(node), msg, Received::keep, &received));
        // There is no need to wait for the handler: the node's copy is already in its channel and
        // does not depend on this socket or on sent.
        msgsocket_detach(socket);
        msgsocket_term(socket);
    });
    other.join();
    EXPECT_TRUE(handled) << "the other thread did not get the message within 60 s";
    EXPECT_FALSE(keptAny);
    // The forwarder's keep function was never called, so the refusal comes before any hold is
    // made.
    EXPECT_EQ(received.made.load(), 0);
    msgnode_term(node);
}
