/*
 * Exercises message nodes end to end: requests with their acks and nacks, events to subscribers,
 * attaching and detaching, and how a thread's poll serves what has arrived. A send puts a message
 * in a channel, and it reaches the receiving node's handler, here mostly an `Inbox`, when the
 * receiver's thread polls, so the tests alternate sending and polling and then compare inboxes,
 * counters and the lists of outstanding requests and owed replies. Tests within one thread use
 * `Nodes` and are deterministic; those with several threads order their steps with atomic flags.
 * Nodes are initialised, attached, detached and ended in that order, and a thread that touches a
 * node is joined before the node ends.
 */
#include "qm/core/msgnode.h"

#include "qm/core/array.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "msgnode_fixtures.h"

// The router's reference count is checked from outside, as a writer racing with a thread's end
// holds it.
#include "../../lib/src/core/msgnode_internal.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace qm;
using qm::test::CoreTest;
using qm::test::header_msg;
using qm::test::Inbox;
using qm::test::LogCapture;
using qm::test::MSG_Changed;
using qm::test::MSG_Other;
using qm::test::msg_value;
using qm::test::MSG_Work;
using qm::test::run_on_thread;
using qm::test::ServingThread;
using qm::test::ValueMsg;

namespace {

// Nodes attached on the calling thread with an inbox each; detached and ended on destruction.
struct Nodes {
    // Both vectors get their final size in the constructor. The attach call is given the address
    // of an inbox element and tests keep references to nodes, so growing either vector later would
    // leave those pointers dangling.
    std::vector<msgnode_t> nodes;
    std::vector<Inbox> inboxes;
    explicit Nodes(size_t count) : nodes(count), inboxes(count) {
        for (size_t i = 0; i < count; ++i) {
            msgnode_init(nodes[i]);
            EXPECT_TRUE(msgnode_attach(nodes[i], &Inbox::handler, &inboxes[i]));
        }
    }
    // Runs for nodes that a test has already detached, or even ended, by itself, so the tests rely
    // on both calls accepting a repeat. Detaching comes first because a node must leave its
    // thread's channels before it ends.
    ~Nodes() {
        for (auto& node : nodes) {
            msgnode_detach(node);
            msgnode_term(node);
        }
    }
    msgnode_t& operator[](size_t i) { return nodes[i]; }
    Inbox& inbox(size_t i) { return inboxes[i]; }
};

// A zero timeout handles what is already waiting and returns without blocking. That is enough when
// sender and receiver share the thread, since the message is queued by the time the send returns.
void poll_now() {
    msg_poll(0, TimeUnit::Zero);
}

// Node 0 asks node 1 for MSG_Work: the request's header as node 1 received it (zero when it did not).
msg_t received_request(Nodes& n) {
    // This is the first request of node 0, so it carries sequence number 0 along with user id 5.
    // Callers change single fields of the returned copy to forge replies, while the untouched
    // header stays in node 1's inbox for the genuine answer.
    msg_t request = header_msg(MSG_Work);
    EXPECT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 5, &request));
    poll_now();
    EXPECT_EQ(n.inbox(1).messages.size(), 1u);
    // The expectation above does not stop the function, so an empty inbox is handled here instead
    // of being indexed. Callers that go on to use the inbox assert its size themselves.
    return n.inbox(1).messages.empty() ? msg_t{} : n.inbox(1).messages[0].header;
}

// A thread that attaches `sender`, waits until `subscribed`, sends `count` events, sets `sent` and
// detaches.
std::thread send_events_once_subscribed(msgnode_t& sender, std::atomic<bool>& subscribed,
                                        std::atomic<bool>& sent, int count) {
    // The node and both flags are captured by reference, so the caller must keep them alive until
    // it has joined the returned thread. Only the count is copied.
    return std::thread([&sender, &subscribed, &sent, count] {
        run_on_thread([&] {
            Inbox box;
            ASSERT_TRUE(msgnode_attach(sender, &Inbox::handler, &box));
            // An event sent without subscribers succeeds but goes nowhere, so sending before the
            // receiver has subscribed would lose events without a failure to show for it.
            while (!subscribed.load())
                std::this_thread::yield();
            for (int i = 0; i < count; ++i) {
                msg_t event = header_msg(MSG_Changed);
                EXPECT_TRUE(msgnode_send_event(sender, &event));
            }
            // Set after the last send, so a thread that reads true knows that all `count` events
            // are in the receiver's channel and can test a single poll against the full queue.
            sent = true;
            msgnode_detach(sender);
        });
    });
}

} // namespace

class MsgNodeTest : public CoreTest {};

// Ids come from initialisation alone; nothing is attached here. Zero has to stay free because it
// serves as a destination that no node has.
TEST_F(MsgNodeTest, IdsAreUniqueAndNeverZero) {
    msgnode_t a, b;
    msgnode_init(a);
    msgnode_init(b);
    EXPECT_NE(msgnode_id(a), 0u);
    EXPECT_NE(msgnode_id(b), 0u);
    EXPECT_NE(msgnode_id(a), msgnode_id(b));
    msgnode_term(a);
    msgnode_term(b);
}

TEST_F(MsgNodeTest, FirstRequestsCarrySequenceZeroAndOneAndAnAckClearsExactlyItsOwn) {
    run_on_thread([] {
        Nodes n(2);
        msg_t first = header_msg(MSG_Work), second = header_msg(MSG_Work);
        ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 11, &first));
        ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 12, &second));
        // The send writes the sequence number into the caller's header, which is why it can be
        // read back from the message that was passed in.
        EXPECT_EQ(msg_seq_num(&first), 0u);
        EXPECT_EQ(msg_seq_num(&second), 1u);
        EXPECT_EQ(msgnode_num_outstanding(n[0]), 2u);

        poll_now();
        ASSERT_EQ(n.inbox(1).messages.size(), 2u);
        EXPECT_EQ(array_size(n[1].outstanding_replies), 2u);
        EXPECT_EQ(n[1].num_requests_received, 2u);

        // The second request is answered first. If replies were settled in the order of sending
        // instead of by matching, request 0 would disappear here and the check of the remaining
        // entry would find sequence number 1.
        ASSERT_TRUE(msgnode_send_ack(n[1], &n.inbox(1).messages[1].header, nullptr));
        EXPECT_EQ(array_size(n[1].outstanding_replies), 1u);
        poll_now();
        ASSERT_EQ(n.inbox(0).messages.size(), 1u);
        const msg_t& ack = n.inbox(0).messages[0].header;
        EXPECT_EQ(msg_type(&ack), MSGTYPE_Reply);
        EXPECT_FALSE(msg_is_nack(&ack));
        EXPECT_EQ(msg_seq_num(&ack), 1u);
        EXPECT_EQ(msg_user_id(&ack), 12u);
        // A reply is addressed to the session the requester had when it asked, taken from the
        // request's header.
        EXPECT_EQ(msg_dst_session(&ack), n[0].session);
        EXPECT_EQ(msgnode_num_outstanding(n[0]), 1u);
        EXPECT_EQ(array_get(n[0].outstanding_requests, 0).seq_num, 0u) << "the wrong request was settled";

        ASSERT_TRUE(msgnode_send_ack(n[1], &n.inbox(1).messages[0].header, nullptr));
        poll_now();
        EXPECT_EQ(msgnode_num_outstanding(n[0]), 0u);
        EXPECT_EQ(array_size(n[1].outstanding_replies), 0u);
        EXPECT_EQ(n[0].num_replies_received, 2u);
        EXPECT_EQ(n[1].num_replies_sent, 2u);
    });
}

TEST_F(MsgNodeTest, RequestToAnIdNotAttachedFailsAndKeepsTheNextSequenceNumber) {
    run_on_thread([] {
        Nodes n(2);
        // This node has a valid id but is never attached, so no thread's channel can be found for
        // it. The test covers it beside id 0, which belongs to no node.
        msgnode_t never;
        msgnode_init(never);
        msg_t request = header_msg(MSG_Work);
        EXPECT_FALSE(msgnode_send_request(n[0], msgnode_id(never), 1, &request));
        EXPECT_FALSE(msgnode_send_request(n[0], 0, 1, &request));
        EXPECT_EQ(msgnode_num_outstanding(n[0]), 0u);
        EXPECT_EQ(n[0].num_requests_sent, 0u);

        // The same header is sent again after two failures. Sequence number 0 shows that a failed
        // send uses up no number, so the receiver sees no gap.
        ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 1, &request));
        EXPECT_EQ(msg_seq_num(&request), 0u);
        poll_now();
        // Answering the request leaves nothing outstanding or owed when `Nodes` detaches, which
        // would otherwise be logged as a warning.
        ASSERT_TRUE(msgnode_send_ack(n[1], &n.inbox(1).messages.at(0).header, nullptr));
        poll_now();
        msgnode_term(never);
    });
}

TEST_F(MsgNodeTest, ReplyThatDoesNotMatchIsDroppedAndTheRequestStaysOutstanding) {
    // A case departs from the true answer in one respect only, so a match that ignored that one
    // field would let its case through. The deltas are added to the received header, and a delta
    // of 0 leaves the field as it was.
    struct Case {
        const char* name;
        u32 seq_delta;
        u32 user_delta;
        bool from_third_node;
        // The default lets the first three rows leave the message id out and keep that of the
        // request.
        u16 msg_id = MSG_Work;
    };
    const Case cases[] = {
        {"other sequence number", 1, 0, false},
        {"other user id", 0, 1, false},
        {"other sender", 0, 0, true},
        {"other message id", 0, 0, false, MSG_Other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run_on_thread([&] {
            Nodes n(3);
            msg_t forged = received_request(n);
            ASSERT_EQ(n.inbox(1).messages.size(), 1u);
            forged.seq_num += c.seq_delta;
            forged.user_id += c.user_delta;
            forged.msg_id = c.msg_id;
            // The sender of a reply is the node that sends it, not a field of the forged header,
            // so the wrong sender is produced by letting node 2 answer a request that node 1
            // received.
            msgnode_t& replier = c.from_third_node ? n[2] : n[1];
            {
                LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Warning);
                // The send itself succeeds: the mismatch is found at the requester, when its
                // thread polls, and that is where the reply is dropped and the warning written.
                ASSERT_TRUE(msgnode_send_ack(replier, &forged, nullptr));
                poll_now();
                EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 1u) << log.text();
                EXPECT_NE(log.text().find("dropped reply"), std::string::npos) << log.text();
            }
            EXPECT_TRUE(n.inbox(0).messages.empty()) << "a reply that matches nothing reached the handler";
            EXPECT_EQ(msgnode_num_outstanding(n[0]), 1u);
            EXPECT_EQ(n[0].num_replies_received, 0u);

            // The genuine answer still goes through afterwards, so the forged one damaged neither
            // side's records: the request is settled and node 1 owes nothing more.
            ASSERT_TRUE(msgnode_send_ack(n[1], &n.inbox(1).messages[0].header, nullptr));
            poll_now();
            EXPECT_EQ(n.inbox(0).messages.size(), 1u);
            EXPECT_EQ(msgnode_num_outstanding(n[0]), 0u);
            EXPECT_EQ(array_size(n[1].outstanding_replies), 0u);
        });
    }
}

// A sender that keeps answering nothing writes its first warning, then a count once a minute; another
// sender has its own.
TEST_F(MsgNodeTest, UnmatchedRepliesOfOneSenderAreWarnedAboutOnceAMinute) {
    // The minute between warnings is measured on a clock the test moves by hand, so the sends
    // below all fall within one minute however slowly they run.
    qm::test::FakeClock clock;
    run_on_thread([&] {
        Nodes n(3);
        msg_t forged = received_request(n);
        ASSERT_EQ(n.inbox(1).messages.size(), 1u);
        forged.seq_num += 1;
        LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Warning);
        // Polling after each send makes the requester meet the replies one at a time, and the
        // count therefore follows the number of sends exactly.
        const auto send = [&](msgnode_t& replier, int count) {
            for (int i = 0; i < count; ++i) {
                ASSERT_TRUE(msgnode_send_ack(replier, &forged, nullptr));
                poll_now();
            }
        };
        send(n[1], 100);
        EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 1u) << log.text();
        // Node 2 is a sender the requester has not yet warned about, so its first reply is written
        // although node 1's are being held back; its other two add no line. That brings the total
        // to 2.
        send(n[2], 3);
        EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 2u) << "another sender's first\n" << log.text();

        clock.advance(1, TimeUnit::Minutes);
        // One more reply after the minute writes two lines, taking the total from 2 to 4. One of
        // them is the count of those held back: 100 were sent and the first was written at once,
        // which leaves 99.
        send(n[1], 1);
        const std::string count =
            "dropped replies that answer no outstanding request: 99 more from msgnode " +
            std::to_string(msgnode_id(n[0])) + " from " + std::to_string(msgnode_id(n[1])) +
            " in the last minute";
        EXPECT_EQ(log.count(LOGLEVEL_Warning, count), 1u) << log.text();
        EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 4u) << log.text();
        EXPECT_EQ(msgnode_num_outstanding(n[0]), 1u) << "no forged reply settled the request";
    });
}

TEST_F(MsgNodeTest, TheRecordOfUnmatchedRepliesGoesWithItsNode) {
    run_on_thread([&] {
        Nodes n(2);
        msg_t forged = received_request(n);
        forged.seq_num += 1;
        LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Warning);
        ASSERT_TRUE(msgnode_send_ack(n[1], &forged, nullptr));
        poll_now();
        EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 1u) << log.text();
        // The record belongs to the node that received the stray reply, not to the one that sent
        // it, and exists only once there has been such a reply.
        ASSERT_NE(n[0].unanswered, nullptr);
        EXPECT_EQ(n[1].unanswered, nullptr);
        // Ended with its node (the fixture finds any block left alive): nothing of it stays in the
        // process.
        msgnode_detach(n[0]);
        // Ending the node releases the record and resets the pointer to null, so the second round
        // of detaching and ending in the destructor of `Nodes` finds nothing to release.
        msgnode_term(n[0]);
        EXPECT_EQ(n[0].unanswered, nullptr);
    });
}

TEST_F(MsgNodeTest, UntrackedRequestAndReplyTakeNoPartInTheBookkeeping) {
    run_on_thread([] {
        Nodes n(2);
        msg_t request = header_msg(MSG_Work);
        // The flag is set before sending because it decides on both sides whether a record is
        // made: the requester lists nothing as outstanding and the receiver lists nothing as owed.
        request.flags = MSGFLAG_Untracked;
        ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 3, &request));
        EXPECT_EQ(msgnode_num_outstanding(n[0]), 0u);
        poll_now();
        ASSERT_EQ(n.inbox(1).messages.size(), 1u);
        EXPECT_EQ(array_size(n[1].outstanding_replies), 0u);

        msg_t reply = header_msg(MSG_Work);
        reply.flags = MSGFLAG_Untracked;
        ASSERT_TRUE(msgnode_send_ack(n[1], &n.inbox(1).messages[0].header, &reply));
        poll_now();
        ASSERT_EQ(n.inbox(0).messages.size(), 1u) << "the untracked reply must reach its handler";
        EXPECT_EQ(msg_flags(&n.inbox(0).messages[0].header), u32(MSGFLAG_Untracked));
        // The counter still advances: an untracked reply is left out of the matching, not out of
        // the statistics.
        EXPECT_EQ(n[0].num_replies_received, 1u);
    });
}

TEST_F(MsgNodeTest, AnUntrackedReplySettlesOnlyTheRequestItAnswers) {
    run_on_thread([] {
        Nodes n(2);
        msg_t request = header_msg(MSG_Work);
        ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 5, &request));
        poll_now();
        ASSERT_EQ(n.inbox(1).messages.size(), 1u);
        const msg_t asked = n.inbox(1).messages[0].header;

        // Answers with the flag of an untracked answer: one that answers nothing recorded passes as
        // such (its receiver matches it), the recorded request stays outstanding; the one that answers
        // it settles it.
        struct Case {
            const char* name;
            u16 msg_id;
            u32 seq_delta;
            size_t outstanding; // the requester's outstanding requests afterwards
        };
        const Case cases[] = {{"another message id", MSG_Other, 0, 1},
                              {"another sequence number", MSG_Work, 1, 1},
                              {"the answer", MSG_Work, 0, 0}};
        // Counts the answers that should have reached the handler so far. All three are delivered,
        // matching or not, so the expected inbox size runs 1, 2, 3 while the outstanding requests
        // run 1, 1, 0. A tracked reply that matched nothing would have been dropped instead.
        size_t arrived = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            msg_t forged = asked;
            forged.msg_id = c.msg_id;
            forged.seq_num += c.seq_delta;
            forged.flags = MSGFLAG_Untracked;
            ASSERT_TRUE(msgnode_send_ack(n[1], &forged, nullptr));
            poll_now();
            EXPECT_EQ(n.inbox(0).messages.size(), ++arrived);
            EXPECT_EQ(msgnode_num_outstanding(n[0]), c.outstanding);
        }
        // The replier still owes its tracked answer: the untracked ones cleared nothing there.
        EXPECT_EQ(array_size(n[1].outstanding_replies), 1u);
        // The request was settled by the last case, so this send is about the replier's side: only
        // a tracked answer removes the entry from its list of owed replies.
        ASSERT_TRUE(msgnode_send_ack(n[1], &asked, nullptr));
        poll_now();
        EXPECT_EQ(array_size(n[1].outstanding_replies), 0u);
    });
}

TEST_F(MsgNodeTest, AnswerToAnUntrackedRequestIsUntrackedAndArrives) {
    // The requester keeps no record of an untracked request: whatever the replier builds, ack or
    // nack, with or without a message, must reach the requester's handler.
    struct Case {
        bool ack;
        bool with_reply;
    };
    // The four combinations cover ack and nack, each with a reply message of the caller's and with
    // none.
    for (const Case c : {Case{true, false}, Case{false, false}, Case{true, true}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "ack " << c.ack << ", own reply " << c.with_reply);
        run_on_thread([c] {
            Nodes n(2);
            msg_t request = header_msg(MSG_Work);
            request.flags = MSGFLAG_Untracked;
            ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 3, &request));
            poll_now();
            ASSERT_EQ(n.inbox(1).messages.size(), 1u);

            // Built without the untracked flag on purpose: the flag found on the answer below must
            // have been added while replying, from the request's own flags. Without it the
            // requester would look for a record, find none and drop the answer.
            msg_t reply = header_msg(MSG_Work);
            ASSERT_TRUE(
                msgnode_reply(n[1], &n.inbox(1).messages[0].header, c.with_reply ? &reply : nullptr, c.ack));
            poll_now();
            ASSERT_EQ(n.inbox(0).messages.size(), 1u) << "the answer was dropped";
            const msg_t& answer = n.inbox(0).messages[0].header;
            EXPECT_NE(msg_flags(&answer) & MSGFLAG_Untracked, 0u);
            EXPECT_EQ(msg_is_nack(&answer), !c.ack);
            EXPECT_EQ(msgnode_num_outstanding(n[0]), 0u);
        });
    }
}

TEST_F(MsgNodeTest, NackWithoutMessageArrivesAsHeaderOnlyReply) {
    run_on_thread([] {
        Nodes n(2);
        // The request carries a value, so a nack built by copying the whole request would be
        // longer than a header. The sizes checked below rule that out.
        ValueMsg request(MSG_Work, 42);
        ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 77, request.get()));
        poll_now();
        ASSERT_EQ(n.inbox(1).messages.size(), 1u);
        EXPECT_TRUE(n.inbox(1).messages[0].has_value);
        ASSERT_TRUE(msgnode_send_nack(n[1], &n.inbox(1).messages[0].header, nullptr));
        poll_now();
        ASSERT_EQ(n.inbox(0).messages.size(), 1u);
        const msg_t& nack = n.inbox(0).messages[0].header;
        // With no message given, the reply is the 64 header bytes alone and its data offset is 0.
        // The message id, sequence number and user id still come from the request, since the
        // requester matches on them.
        EXPECT_EQ(msg_num_bytes(&nack), 64u);
        EXPECT_EQ(nack.data_offset, 0u);
        EXPECT_TRUE(msg_is_nack(&nack));
        EXPECT_EQ(msg_id(&nack), MSG_Work);
        EXPECT_EQ(msg_seq_num(&nack), 0u);
        EXPECT_EQ(msg_user_id(&nack), 77u);
        EXPECT_EQ(msg_src(&nack), msgnode_id(n[1]));
        EXPECT_EQ(msgnode_num_outstanding(n[0]), 0u);
    });
}

TEST_F(MsgNodeTest, ReplyWithAnotherMsgIdIsRefusedAndStaysOwed) {
    // The trailing argument 2 is the number of assertions expected on this thread: the two refused
    // acks below raise one each. The other runs leave it out and expect none.
    run_on_thread(
        [] {
            Nodes n(2);
            msg_t request = header_msg(MSG_Work);
            ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 1, &request));
            poll_now();
            msg_t reply = header_msg(MSG_Other);
            // The refusal happens before any bookkeeping, so the reply stays owed and can still be
            // sent correctly afterwards. Had the entry been removed first, the requester would
            // wait for an answer nobody owes.
            EXPECT_FALSE(msgnode_send_ack(n[1], &n.inbox(1).messages.at(0).header, &reply));
            EXPECT_EQ(array_size(n[1].outstanding_replies), 1u);
            // The header is turned into a reply and then passed as the message to be answered.
            // Only a request can be acked, so this is refused whatever its other fields hold.
            reply.msg_type = MSGTYPE_Reply;
            EXPECT_FALSE(msgnode_send_ack(n[1], &reply, nullptr)) << "an ack to a message that is no request";
            ASSERT_TRUE(msgnode_send_ack(n[1], &n.inbox(1).messages.at(0).header, nullptr));
            poll_now();
            EXPECT_EQ(msgnode_num_outstanding(n[0]), 0u);
        },
        2);
}

TEST_F(MsgNodeTest, TwoRequestersWithTheSameSequenceNumberAreOwedTwoRepliesEachClearedByItsOwn) {
    run_on_thread([] {
        Nodes n(3);
        msg_t from_a = header_msg(MSG_Work), from_c = header_msg(MSG_Work);
        ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 1, &from_a));
        ASSERT_TRUE(msgnode_send_request(n[2], msgnode_id(n[1]), 1, &from_c));
        // Each requester numbers its requests from 0 on its own. Both requests also share user id
        // 1 and the message id, so the source id is all that tells the two owed replies apart.
        EXPECT_EQ(msg_seq_num(&from_a), msg_seq_num(&from_c));
        poll_now();
        ASSERT_EQ(n.inbox(1).messages.size(), 2u);
        EXPECT_EQ(array_size(n[1].outstanding_replies), 2u);

        // Answers the later arrival, node 2's request, first. A lookup by sequence number alone
        // would find node 0's entry, because that one was recorded earlier.
        ASSERT_TRUE(msgnode_send_ack(n[1], &n.inbox(1).messages[1].header, nullptr));
        ASSERT_EQ(array_size(n[1].outstanding_replies), 1u);
        EXPECT_EQ(array_get(n[1].outstanding_replies, 0).src_id, msgnode_id(n[0]))
            << "the reply to the second requester cleared the first one's entry";
        poll_now();
        EXPECT_EQ(n.inbox(2).messages.size(), 1u);
        EXPECT_TRUE(n.inbox(0).messages.empty());

        ASSERT_TRUE(msgnode_send_ack(n[1], &n.inbox(1).messages[0].header, nullptr));
        poll_now();
        EXPECT_EQ(msgnode_num_outstanding(n[0]), 0u);
        EXPECT_EQ(msgnode_num_outstanding(n[2]), 0u);
    });
}

TEST_F(MsgNodeTest, RequestToItsOwnNodeIsOutstandingOnceAndOwedOnce) {
    run_on_thread([] {
        Nodes n(1);
        msg_t request = header_msg(MSG_Work);
        // The node is requester and replier at once, so both of its lists get an entry from the
        // same message. The inbox then holds the request and, after the second poll, the reply,
        // which makes 2.
        ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[0]), 4, &request));
        poll_now();
        ASSERT_EQ(n.inbox(0).messages.size(), 1u);
        EXPECT_EQ(msgnode_num_outstanding(n[0]), 1u);
        EXPECT_EQ(array_size(n[0].outstanding_replies), 1u);
        ASSERT_TRUE(msgnode_send_ack(n[0], &n.inbox(0).messages[0].header, nullptr));
        poll_now();
        EXPECT_EQ(n.inbox(0).messages.size(), 2u);
        EXPECT_EQ(msgnode_num_outstanding(n[0]), 0u);
        EXPECT_EQ(array_size(n[0].outstanding_replies), 0u);
    });
}

TEST_F(MsgNodeTest, EventsReachSubscribersInAscendingIdOrder) {
    run_on_thread([] {
        Nodes n(3); // n[0] publishes; n[1] and n[2] subscribe
        std::vector<u32> order;
        for (size_t i = 1; i < 3; ++i)
            n.inbox(i).react = [&order](msgnode_t& node, const msg_t*) { order.push_back(msgnode_id(node)); };

        msg_t event = header_msg(MSG_Changed);
        EXPECT_TRUE(msgnode_send_event(n[0], &event)) << "an event without subscribers succeeds";
        EXPECT_EQ(n[0].num_events_sent, 0u) << "an event without subscribers advanced the sequence";

        // Node 2 subscribes before node 1, yet node 1 comes first in the list and in delivery:
        // subscribers are kept by ascending id, not by the order in which they subscribed.
        EXPECT_TRUE(msgnode_subscribe(n[2], msgnode_id(n[0])));
        EXPECT_TRUE(msgnode_subscribe(n[1], msgnode_id(n[0])));
        // A repeated subscription is refused and leaves the count at 1, so an event cannot reach
        // one subscriber twice and a single unsubscribe is enough.
        EXPECT_FALSE(msgnode_subscribe(n[1], msgnode_id(n[0])));
        EXPECT_EQ(n[1].num_subscriptions, 1u);
        const array_t<u32>& subscribers = msgnode_subscribers(n[0]);
        ASSERT_EQ(array_size(subscribers), 2u);
        EXPECT_EQ(array_get(subscribers, 0), msgnode_id(n[1]));
        EXPECT_EQ(array_get(subscribers, 1), msgnode_id(n[2]));

        EXPECT_TRUE(msgnode_send_event(n[0], &event));
        EXPECT_EQ(n[0].num_events_sent, 1u);
        poll_now();
        EXPECT_EQ(order, (std::vector<u32>{msgnode_id(n[1]), msgnode_id(n[2])}));
        ASSERT_EQ(n.inbox(1).messages.size(), 1u);
        EXPECT_EQ(msg_type(&n.inbox(1).messages[0].header), MSGTYPE_Event);
        EXPECT_EQ(msg_seq_num(&n.inbox(1).messages[0].header), 0u);

        // A subscriber that went away makes the event fail, the others still get it.
        msgnode_detach(n[1]);
        // The failure speaks of one subscriber, not of the whole event: it was still sent to node
        // 2 and still advanced the publisher's sequence to 2. A caller must not resend on false,
        // or the remaining subscribers would get the event twice.
        EXPECT_FALSE(msgnode_send_event(n[0], &event));
        EXPECT_EQ(n[0].num_events_sent, 2u);
        poll_now();
        EXPECT_EQ(n.inbox(2).messages.size(), 2u);
        EXPECT_EQ(n[2].num_events_received, 2u);

        // Detaching does not end a subscription, so it can still be removed here once; the second
        // attempt finds nothing and returns false.
        EXPECT_TRUE(msgnode_unsubscribe(n[1], msgnode_id(n[0])));
        EXPECT_FALSE(msgnode_unsubscribe(n[1], msgnode_id(n[0])));
        EXPECT_TRUE(msgnode_unsubscribe(n[2], msgnode_id(n[0])));
        EXPECT_EQ(n[1].num_subscriptions + n[2].num_subscriptions, 0u);
        EXPECT_EQ(array_size(msgnode_subscribers(n[0])), 0u);
    });
}

TEST_F(MsgNodeTest, OwnThreadMessageSentWhileServingASideChannelIsHandledInTheSamePoll) {
    run_on_thread([] {
        Nodes n(3);
        // Node 1 passes the event on from inside its handler, so the message for node 2 comes into
        // being while the poll is already running. All three nodes are on this thread, and one
        // poll has to deal with both steps.
        n.inbox(1).react = [](msgnode_t& node, const msg_t*) {
            msg_t event = header_msg(MSG_Changed);
            EXPECT_TRUE(msgnode_send_event(node, &event));
        };
        ASSERT_TRUE(msgnode_subscribe(n[2], msgnode_id(n[1])));
        msg_t event = header_msg(MSG_Changed);
        ASSERT_TRUE(msgnode_subscribe(n[1], msgnode_id(n[0])));
        ASSERT_TRUE(msgnode_send_event(n[0], &event));
        poll_now();
        EXPECT_EQ(n.inbox(1).messages.size(), 1u);
        EXPECT_EQ(n.inbox(2).messages.size(), 1u) << "the message sent while serving side channel A waited";
        msgnode_unsubscribe(n[2], msgnode_id(n[1]));
        msgnode_unsubscribe(n[1], msgnode_id(n[0]));
    });
}

TEST_F(MsgNodeTest, OwnThreadMessageSentWhileServingTheRouterIsHandledByTheNextPoll) {
    msgnode_t sender, first, second;
    msgnode_init(sender);
    msgnode_init(first);
    msgnode_init(second);
    std::atomic<bool> sent{false};
    std::thread other([&] {
        run_on_thread([&] {
            Inbox box;
            ASSERT_TRUE(msgnode_attach(sender, &Inbox::handler, &box));
            // The attachment of `first` is this thread's signal to send. Whatever the event needs
            // must therefore be in place before that node is attached.
            msgnode_wait_attached(msgnode_id(first), 10, TimeUnit::Seconds);
            msg_t event = header_msg(MSG_Changed);
            EXPECT_TRUE(msgnode_send_event(sender, &event));
            sent = true;
            msgnode_detach(sender);
        });
    });
    run_on_thread([&] {
        Inbox first_box, second_box;
        first_box.react = [&](msgnode_t& node, const msg_t*) {
            msg_t event = header_msg(MSG_Changed);
            EXPECT_TRUE(msgnode_send_event(node, &event));
        };
        // Subscribing works before either node is attached, and has to come first here: the other
        // thread sends as soon as `first` is attached. Attaching `second` a moment later is in
        // time, because the event is handled, and relayed, only when this thread polls.
        ASSERT_TRUE(msgnode_subscribe(first, msgnode_id(sender)));
        ASSERT_TRUE(msgnode_subscribe(second, msgnode_id(first)));
        ASSERT_TRUE(msgnode_attach(first, &Inbox::handler, &first_box));
        ASSERT_TRUE(msgnode_attach(second, &Inbox::handler, &second_box));
        // A poll may time out and return 0 before the event arrives, so the results are added up
        // instead of being compared one by one.
        u32 fromOthers = 0;
        while (first_box.messages.empty())
            fromOthers += msg_poll(10, TimeUnit::Milliseconds);
        EXPECT_EQ(fromOthers, 1u) << "the polls count the one event from the other thread";
        EXPECT_TRUE(second_box.messages.empty()) << "sent while serving the router, handled in the same poll";
        // This poll handles the relayed event and still returns 0, so a return value of 0 does not
        // mean that no handler ran.
        EXPECT_EQ(msg_poll(0, TimeUnit::Zero), 0u)
            << "what the thread's own nodes sent each other is not counted as input from other threads";
        EXPECT_EQ(second_box.messages.size(), 1u);
        msgnode_unsubscribe(first, msgnode_id(sender));
        msgnode_unsubscribe(second, msgnode_id(first));
        msgnode_detach(first);
        msgnode_detach(second);
    });
    other.join();
    EXPECT_TRUE(sent);
    msgnode_term(sender);
    msgnode_term(first);
    msgnode_term(second);
}

// With the thread's own messages served between, each event a node relays to a node of the same
// thread is handled right after the message that made it, in the same poll.
TEST_F(MsgNodeTest, OwnThreadMessagesServedBetweenFollowEachRouterMessageInTheSamePoll) {
    constexpr int k_events = 3;
    msgnode_t sender, relay, subscriber;
    msgnode_init(sender);
    msgnode_init(relay);
    msgnode_init(subscriber);
    std::atomic<bool> sent{false}, subscribed{false};
    std::vector<std::string> order;
    std::thread other = send_events_once_subscribed(sender, subscribed, sent, k_events);
    run_on_thread([&] {
        // Changes when the thread's own messages are served: after each message from the router
        // channel instead of in the next poll. It is switched off again at the end.
        msg_serve_own_between(true);
        Inbox relay_box, subscriber_box;
        relay_box.react = [&](msgnode_t& node, const msg_t*) {
            order.push_back("relay");
            msg_t event = header_msg(MSG_Changed);
            EXPECT_TRUE(msgnode_send_event(node, &event));
        };
        subscriber_box.react = [&](msgnode_t&, const msg_t*) { order.push_back("subscriber"); };
        ASSERT_TRUE(msgnode_attach(relay, &Inbox::handler, &relay_box));
        ASSERT_TRUE(msgnode_attach(subscriber, &Inbox::handler, &subscriber_box));
        msgnode_wait_attached(msgnode_id(sender), 10, TimeUnit::Seconds);
        ASSERT_TRUE(msgnode_subscribe(relay, msgnode_id(sender)));
        ASSERT_TRUE(msgnode_subscribe(subscriber, msgnode_id(relay)));
        // Set once both subscriptions exist, since the other thread starts sending the moment it
        // reads true.
        subscribed = true;
        // Waits without polling, so all three events are queued before the single poll below.
        // Polling meanwhile would spread them over several polls and the order within one poll
        // would not be tested.
        while (!sent.load())
            std::this_thread::yield();
        poll_now();
        // Relay and subscriber alternate because each relayed event is handled before the next one
        // from the router channel. Were the own messages left to the next poll, only the three
        // relay entries would be there.
        const std::vector<std::string> expected = {"relay",      "subscriber", "relay",
                                                   "subscriber", "relay",      "subscriber"};
        EXPECT_EQ(order, expected);
        msgnode_unsubscribe(relay, msgnode_id(sender));
        msgnode_unsubscribe(subscriber, msgnode_id(relay));
        msgnode_detach(relay);
        msgnode_detach(subscriber);
        msg_serve_own_between(false);
    });
    other.join();
    msgnode_term(sender);
    msgnode_term(relay);
    msgnode_term(subscriber);
}

namespace {

// Another thread sends `count` events to a receiver on this test's thread, whose handler takes
// `cost_ms` of the test's clock for each; `body` runs once every event is in the receiver's channel.
void with_costly_events(int count, s64 cost_ms,
                        const std::function<void(const Inbox&, test::FakeClock&)>& body) {
    msgnode_t sender, receiver;
    msgnode_init(sender);
    msgnode_init(receiver);
    std::atomic<bool> sent{false}, subscribed{false};
    std::thread other = send_events_once_subscribed(sender, subscribed, sent, count);
    test::FakeClock clock;
    run_on_thread([&] {
        Inbox box;
        // Handling a message is what moves the test's clock, so the time a poll uses up is exactly
        // the number of messages it served multiplied by `cost_ms`.
        box.react = [&clock, cost_ms](msgnode_t&, const msg_t*) {
            clock.advance(cost_ms, TimeUnit::Milliseconds);
        };
        ASSERT_TRUE(msgnode_attach(receiver, &Inbox::handler, &box));
        msgnode_wait_attached(msgnode_id(sender), 10, TimeUnit::Seconds);
        ASSERT_TRUE(msgnode_subscribe(receiver, msgnode_id(sender)));
        subscribed = true;
        // The thread yields without polling here, which keeps the whole batch unserved until
        // `body` starts.
        while (!sent.load())
            std::this_thread::yield();
        body(box, clock);
        // A body may return with a deadline or a budget still set. Both are cleared here, before
        // the receiver is taken down.
        msg_set_poll_deadline(0);
        msg_set_poll_budget(0, TimeUnit::Zero);
        msgnode_unsubscribe(receiver, msgnode_id(sender));
        msgnode_detach(receiver);
    });
    other.join();
    msgnode_term(sender);
    msgnode_term(receiver);
}

} // namespace

// With a poll budget, a poll stops serving the router channel after the message during which the
// budget ran out; the next poll goes on with the rest, in order.
TEST_F(MsgNodeTest, APollBudgetLeavesTheRestOfTheRouterChannelToTheNextPoll) {
    // Each message takes longer than the budget.
    with_costly_events(3, 3, [](const Inbox& box, test::FakeClock&) {
        // A message costs 3 ms against a budget of 1 ms. The budget is looked at after a message
        // has been served, so a poll always gets one done, and the totals run 1, 2, 3; a check
        // before the first message could leave a queue stuck.
        msg_set_poll_budget(1, TimeUnit::Milliseconds);
        for (size_t expected = 1; expected <= 3; ++expected) {
            poll_now();
            EXPECT_EQ(box.messages.size(), expected) << "one message per poll";
        }
    });
}

// A poll deadline ends the router channel's service once it has passed, whatever is left of a
// poll's own budget: polls that share it serve the budget's worth between them, a poll begun after
// it serves one message, and once it is cleared the budget alone counts again.
TEST_F(MsgNodeTest, PollsThatShareADeadlineServeItsWorthBetweenThem) {
    with_costly_events(12, 4, [](const Inbox& box, test::FakeClock& clock) {
        msg_set_poll_budget(10, TimeUnit::Milliseconds);
        // Counted from the start, the deadline lies at 15 ms. The first poll serves messages
        // ending at 4, 8 and 12 ms and stops because its 10 ms are used up. The second begins at
        // 12 and stops at 16, past the deadline. The third begins late, serves one and ends at 20.
        msg_set_poll_deadline(clock.now() + time_to_ticks(15, TimeUnit::Milliseconds));
        struct Step {
            const char* what;
            size_t served; // in all, after the poll
        };
        const Step steps[] = {
            {"the poll's own budget ends first (3 messages of 4 ms)", 3},
            {"the deadline ends the second poll after one message", 4},
            {"a poll begun after the deadline serves one message", 5},
        };
        for (const Step& step : steps) {
            poll_now();
            EXPECT_EQ(box.messages.size(), step.served) << step.what;
        }
        // Zero clears the deadline. The next poll then has its full 10 ms again and serves three
        // messages, ending at 32 ms on the test's clock, which takes the total from 5 to 8.
        msg_set_poll_deadline(0);
        poll_now();
        EXPECT_EQ(box.messages.size(), 8u) << "without the deadline the poll has its whole budget";
        // A zero budget means no limit: the remaining four messages take 16 ms, more than the
        // former budget, and are still served in one poll.
        msg_set_poll_budget(0, TimeUnit::Zero);
        poll_now();
        EXPECT_EQ(box.messages.size(), 12u);
    });
}

namespace {

// Waits (yielding) until the condition holds; false after ten seconds.
bool wait_for(const std::function<bool()>& condition) {
    // Uses the real steady clock, so a stopped or hand-moved test clock cannot keep the wait from
    // ending. The loop serves no messages while it waits, so whatever arrives in the meantime
    // stays queued for the caller's next poll.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// What a poll of the client handled, in order: "R" for the reply, "E<value>" for an event.
std::string handled_order(const Inbox& box) {
    std::string order;
    for (const qm::test::Received& r : box.messages) {
        if (!order.empty()) order += ' ';
        // The value makes the events' own order visible beside the position of the reply: an event
        // with value 0, the reply, then an event with value 1 read "E0 R E1".
        order += msg_type(&r.header) == MSGTYPE_Reply ? "R" : "E" + std::to_string(r.value);
    }
    return order;
}

// A thread that attaches `server`, runs `onRequest` for each request it receives and serves its
// channels until the end of messages.
std::thread serve_requests(msgnode_t& server, std::function<void(msgnode_t&, const msg_t*)> onRequest) {
    // The callback is moved into the thread because this function returns while the thread is
    // still running. The node is held by reference, as is whatever the callback itself captured
    // that way, so the caller joins before any of it goes out of scope.
    return std::thread([&server, onRequest = std::move(onRequest)] {
        run_on_thread([&] {
            Inbox box;
            box.react = [&](msgnode_t& node, const msg_t* msg) {
                // The inbox reacts to whatever the node receives; only requests are passed on,
                // since the callbacks answer the message they are given and anything else cannot
                // be acked.
                if (msg_type(msg) == MSGTYPE_Request) onRequest(node, msg);
            };
            ASSERT_TRUE(msgnode_attach(server, &Inbox::handler, &box));
            while (!msg_quit_requested())
                msg_poll(10, TimeUnit::Milliseconds);
            msgnode_detach(server);
        });
    });
}

// The client's end, on its thread: replies go back to the queue's order, the node detaches.
void end_client(msgnode_t& client) {
    msg_serve_replies_first(false);
    msgnode_detach(client);
}

// Stops the thread serving `server` and ends the node.
void end_server(msgnode_t& server, std::thread& serving) {
    // The order matters: the end of messages can only be sent while the node is attached, the loop
    // in the serving thread ends because of it, and only after the join has that thread finished
    // detaching the node.
    EXPECT_TRUE(msg_send_eom(msgnode_id(server)));
    serving.join();
    msgnode_term(server);
}

} // namespace

// A server thread answers the client's request after sending it three events; the client's poll
// handles them in the order the table gives: with replies first, the reply passes the queued events
// (also when it arrives while the queue is being served), and the events keep their own order.
TEST_F(MsgNodeTest, WithRepliesFirstAReplyPassesTheQueuedEventsWhichKeepTheirOrder) {
    struct Case {
        const char* name;
        bool repliesFirst;
        bool replyDuringFirstEvent; // the reply is sent while the client handles the first event
        const char* expected;
    };
    const Case cases[] = {
        {"off: the queue's order", false, false, "E0 E1 E2 R"},
        {"on: a waiting reply goes first", true, false, "R E0 E1 E2"},
        {"on: a reply that comes while serving goes next", true, true, "E0 R E1 E2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        msgnode_t server, client;
        msgnode_init(server);
        msgnode_init(client);
        // `eventsSent` says that the queue is filled, `release` lets the server reply, and
        // `replied` says that the reply has been sent. The second is used only in the case where
        // the reply comes during the first event.
        std::atomic<bool> eventsSent{false}, release{false}, replied{false};
        std::thread serving = serve_requests(server, [&](msgnode_t& node, const msg_t* msg) {
            for (u32 i = 0; i < 3; ++i) {
                ValueMsg event(MSG_Changed, i);
                EXPECT_TRUE(msgnode_send_event(node, event.get()));
            }
            eventsSent = true;
            // In this case the reply is held back until the client is inside its handler for the
            // first event. Otherwise it would already be waiting when the poll begins and would go
            // before E0.
            if (c.replyDuringFirstEvent) {
                EXPECT_TRUE(wait_for([&] { return release.load(); }));
            }
            ValueMsg reply(MSG_Work, 99);
            EXPECT_TRUE(msgnode_send_ack(node, msg, reply.get()));
            replied = true;
        });
        run_on_thread([&] {
            Inbox box;
            box.react = [&](msgnode_t&, const msg_t* msg) {
                u32 value = 0;
                // Reacts only to the first event, the one with value 0, and only in the case that
                // needs it. The other messages return here, as waiting again for a reply already
                // sent would add nothing.
                if (!c.replyDuringFirstEvent || msg_type(msg) != MSGTYPE_Event || !msg_value(msg, value) ||
                    value != 0)
                    return;
                release = true;
                // Keeps the handler from returning until the reply has been sent. The poll, still
                // serving the queue, then finds it waiting, and the order becomes E0, R, E1, E2.
                EXPECT_TRUE(wait_for([&] { return replied.load(); }));
            };
            ASSERT_TRUE(msgnode_attach(client, &Inbox::handler, &box));
            // Chosen before the request goes out, so that the reply is already treated under the
            // case's setting when it arrives.
            ASSERT_TRUE(msg_serve_replies_first(c.repliesFirst));
            msgnode_wait_attached(msgnode_id(server), 10, TimeUnit::Seconds);
            ASSERT_TRUE(msgnode_subscribe(client, msgnode_id(server)));
            msg_t request = header_msg(MSG_Work);
            ASSERT_TRUE(msgnode_send_request(client, msgnode_id(server), 1, &request));
            // Nothing is polled before this point, so everything is handled by the one poll below.
            // In the last case the reply cannot be awaited here: the server sends it only after
            // the client has begun handling events, so the wait would run into its time limit.
            ASSERT_TRUE(
                wait_for([&] { return c.replyDuringFirstEvent ? eventsSent.load() : replied.load(); }));
            EXPECT_EQ(msg_poll(0, TimeUnit::Zero), 4u)
                << "the poll counts the events and the reply it served";
            EXPECT_EQ(handled_order(box), c.expected);
            EXPECT_EQ(msgnode_num_outstanding(client), 0u) << "the reply settled the request";
            msgnode_unsubscribe(client, msgnode_id(server));
            end_client(client);
        });
        end_server(server, serving);
        msgnode_term(client);
    }
}

// A thread that waits on its wake descriptor beside other inputs is woken by a reply that goes
// before its queue, although the reply is not written into the router channel the descriptor
// belongs to.
TEST_F(MsgNodeTest, AReplyThatPassesTheQueueWakesAWaitOnTheWakeDescriptor) {
    msgnode_t server, client;
    msgnode_init(server);
    msgnode_init(client);
    // Holds the answer back until the client has announced its wait. A reply that came earlier
    // would make the announcement fail and leave the wake-up untested.
    std::atomic<bool> go{false};
    std::thread serving = serve_requests(server, [&](msgnode_t& node, const msg_t* msg) {
        EXPECT_TRUE(wait_for([&] { return go.load(); }));
        EXPECT_TRUE(msgnode_send_ack(node, msg, nullptr));
    });
    run_on_thread([&] {
        Inbox box;
        ASSERT_TRUE(msgnode_attach(client, &Inbox::handler, &box));
        ASSERT_TRUE(msg_serve_replies_first(true));
        msgnode_wait_attached(msgnode_id(server), 10, TimeUnit::Seconds);
        msg_t request = header_msg(MSG_Work);
        ASSERT_TRUE(msgnode_send_request(client, msgnode_id(server), 1, &request));
        const int fd = msg_wake_fd();
        ASSERT_GE(fd, 0);
        // Announcing the wait returns true only if nothing is waiting yet. That check has to come
        // before the blocking call: a message already there would otherwise lie unserved while the
        // thread sleeps.
        ASSERT_TRUE(msg_wait_begin()) << "nothing waits yet";
        go = true;
        pollfd item{fd, POLLIN, 0};
        // Blocks for at most 10 seconds; a result of 1 means that the descriptor became readable.
        // The announced wait is ended before the thread polls its messages.
        EXPECT_EQ(::poll(&item, 1, 10000), 1) << "the reply did not wake the wait";
        msg_wait_end();
        poll_now();
        ASSERT_EQ(box.messages.size(), 1u);
        EXPECT_EQ(msg_type(&box.messages[0].header), MSGTYPE_Reply);
        // A reply that waits already keeps the thread from announcing a wait at all.
        msg_t second = header_msg(MSG_Work);
        ASSERT_TRUE(msgnode_send_request(client, msgnode_id(server), 2, &second));
        // Looks straight into the channel that holds replies going before the queue, because
        // polling to find out would also handle the reply. `go` is still true, so the server
        // answers this request without waiting.
        ASSERT_TRUE(wait_for([&] { return !channel_is_empty(msg_tls_peek()->router->replies); }));
        EXPECT_FALSE(msg_wait_begin());
        poll_now();
        EXPECT_EQ(box.messages.size(), 2u);
        end_client(client);
    });
    end_server(server, serving);
    msgnode_term(client);
}

TEST_F(MsgNodeTest, EndOfMessagesStopsTheServingThreadAndLaterMessagesAreNeverDelivered) {
    msgnode_t server, client;
    msgnode_init(server);
    msgnode_init(client);
    std::atomic<bool> client_done{false};
    std::atomic<u32> served{0};
    std::thread serving([&] {
        run_on_thread([&] {
            Inbox box;
            box.react = [&](msgnode_t& node, const msg_t* msg) {
                served++;
                msgnode_send_ack(node, msg, nullptr);
            };
            ASSERT_TRUE(msgnode_attach(server, &Inbox::handler, &box));
            // Serve until the end of messages, then keep polling: nothing more arrives.
            while (!msg_quit_requested())
                msg_poll(10, TimeUnit::Milliseconds);
            // After the end of messages the server stays attached and goes on polling, so the late
            // request is sent to a live channel. Leaving at once would make that send fail and
            // prove nothing about delivery.
            while (!client_done)
                msg_poll(1, TimeUnit::Milliseconds);
            for (int i = 0; i < 3; ++i)
                msg_poll(1, TimeUnit::Milliseconds);
            EXPECT_TRUE(msg_quit_requested()) << "the end of messages did not stay";
            // Only the first request was handled; the late one was accepted by the channel but
            // never passed to the handler. A successful send is therefore no promise that a
            // message will be served.
            EXPECT_EQ(box.messages.size(), 1u);
            msgnode_detach(server);
        });
    });
    run_on_thread([&] {
        Inbox box;
        ASSERT_TRUE(msgnode_attach(client, &Inbox::handler, &box));
        msgnode_wait_attached(msgnode_id(server), 10, TimeUnit::Seconds);
        msg_t request = header_msg(MSG_Work);
        ASSERT_TRUE(msgnode_send_request(client, msgnode_id(server), 1, &request));
        while (box.messages.empty())
            msg_poll(10, TimeUnit::Milliseconds);
        EXPECT_TRUE(msg_send_eom(msgnode_id(server)));
        msg_t late = header_msg(MSG_Work);
        EXPECT_TRUE(msgnode_send_request(client, msgnode_id(server), 2, &late)) << "the server still reads";
        // Set after the late request has been sent, so the server cannot detach before it.
        client_done = true;
        LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Warning);
        // The late request was recorded as outstanding although no answer can come, and detaching
        // reports it. The log capture starts just before, to keep that warning apart.
        msgnode_detach(client);
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "msgnode detached with outstanding requests: " +
                                                  std::to_string(msgnode_id(client)) + " (1 messages)"),
                  1u)
            << log.text();
    });
    serving.join();
    EXPECT_EQ(served, 1u);
    EXPECT_FALSE(msg_send_eom(msgnode_id(server))) << "the server's node is no longer attached";
    msgnode_term(server);
    msgnode_term(client);
}

TEST_F(MsgNodeTest, DetachReportsOutstandingRequestsAndOwedRepliesWithTheirHeaders) {
    run_on_thread([] {
        Nodes n(2);
        msg_t request = header_msg(MSG_Work);
        ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 31, &request));
        poll_now();
        LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Warning);
        // Both ends are detached with the request unanswered, so the two sides of one message are
        // reported separately: the requester for the answer it still expects, the receiver for the
        // one it still owes. Reporting also empties the lists.
        msgnode_detach(n[0]);
        msgnode_detach(n[1]);
        const std::string a = std::to_string(msgnode_id(n[0])), b = std::to_string(msgnode_id(n[1]));
        EXPECT_EQ(
            log.count(LOGLEVEL_Warning, "msgnode detached with outstanding requests: " + a + " (1 messages)"),
            1u)
            << log.text();
        EXPECT_EQ(
            log.count(LOGLEVEL_Warning, "msgnode detached with outstanding replies: " + b + " (1 messages)"),
            1u)
            << log.text();
        EXPECT_NE(log.text().find("user_id:     31"), std::string::npos) << "the header dump is missing";
        EXPECT_EQ(msgnode_num_outstanding(n[0]), 0u);
        EXPECT_EQ(array_size(n[1].outstanding_replies), 0u);
        EXPECT_EQ(msgchannel_num_attached(), 0u);
    });
}

TEST_F(MsgNodeTest, DetachDumpsRequestsThatCarriedFieldsAsTheirKeptHeadersAlone) {
    // Only the 64 header bytes of each request are kept; the dump must not follow the data offset
    // past them (into the next kept header, or past the list's block). run_on_thread checks that no
    // assertion was raised on the way.
    run_on_thread([] {
        Nodes n(2);
        // The two values lie in the data behind the header. Finding one of them in the log would
        // mean that the dump had read past the bytes that were kept.
        ValueMsg first(MSG_Work, 4242);
        ValueMsg second(MSG_Other, 4343);
        ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 41, first.get()));
        ASSERT_TRUE(msgnode_send_request(n[0], msgnode_id(n[1]), 42, second.get()));
        LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Warning);
        msgnode_detach(n[0]);
        const std::string text = log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "msgnode detached with outstanding requests: " +
                                                  std::to_string(msgnode_id(n[0])) + " (2 messages)"),
                  1u)
            << text;
        EXPECT_NE(text.find("user_id:     41"), std::string::npos) << text;
        EXPECT_NE(text.find("user_id:     42"), std::string::npos) << text;
        // The dump gives the size as the 64 bytes that were kept, not the larger size the request
        // had when it was sent.
        EXPECT_NE(text.find("num_bytes:   64"), std::string::npos) << text;
        EXPECT_EQ(text.find("4242"), std::string::npos) << "the dump followed the data offset:\n" << text;
        EXPECT_EQ(text.find("field["), std::string::npos) << "the dump followed the data offset:\n" << text;
        EXPECT_EQ(msgnode_num_outstanding(n[0]), 0u);
    });
}

TEST_F(MsgNodeTest, AttachCountsNodesAndSessionsAndRefusesAnIdAttachedElsewhere) {
    msgnode_t node;
    msgnode_init(node);
    std::atomic<bool> attached{false}, checked{false};
    std::thread owner([&] {
        run_on_thread([&] {
            Inbox box;
            ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));
            // The session number goes up with each attachment of the same node, from 1 to 2 here.
            // It tells one period of being attached from the next, and replies carry it.
            EXPECT_EQ(node.session, 1u);
            EXPECT_EQ(msgchannel_num_attached(), 1u);
            attached = true;
            // Keeps the node attached while the other thread tries the same id; detaching earlier
            // would leave the id free and let the second attachment succeed.
            while (!checked)
                std::this_thread::yield();
            msgnode_detach(node);
            ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));
            EXPECT_EQ(node.session, 2u);
            msgnode_detach(node);
        });
    });
    while (!attached)
        std::this_thread::yield();
    run_on_thread([&] {
        msgnode_t twin{};
        // The twin is zeroed and given the id by hand, since initialising it would have drawn a
        // new one. It then competes for an id that is attached on the other thread.
        twin.id = node.id;
        Inbox box;
        EXPECT_FALSE(msgnode_attach(twin, &Inbox::handler, &box)) << "one id attached on two threads";
        // The number of attached channels is counted per thread: this one reads 0 while the owner
        // has one attached. A refused attachment must change neither the count nor the node.
        EXPECT_EQ(msgchannel_num_attached(), 0u);
        EXPECT_EQ(twin.channel, nullptr);
        checked = true;
    });
    owner.join();
    msgnode_term(node);
}

TEST_F(MsgNodeTest, WaitAttachedReturnsOnceTheIdIsAttachedOrTheTimeIsUp) {
    msgnode_t node;
    msgnode_init(node);
    // Nobody attaches the node yet, so this call and the next return only because their time is
    // up: at once with 0, and after 5 ms.
    msgnode_wait_attached(msgnode_id(node), 0, TimeUnit::Milliseconds);
    msgnode_wait_attached(msgnode_id(node), 5, TimeUnit::Milliseconds);
    std::atomic<bool> done{false};
    std::thread owner([&] {
        run_on_thread([&] {
            Inbox box;
            ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));
            while (!done)
                std::this_thread::yield();
            msgnode_detach(node);
        });
    });
    // This form takes the node itself and has no time limit. The owner keeps the node attached
    // until `done` is set, so the channel can be read after the wait without racing with the
    // detach.
    msgnode_wait_attached(node, 0, TimeUnit::Infinite);
    EXPECT_NE(node.channel, nullptr) << "the wait for the node returned before it was attached";
    done = true;
    owner.join();
    msgnode_term(node);
}

TEST_F(MsgNodeTest, PollInsideAHandlerIsAnAssertion) {
    // One assertion is expected, as the last argument says. It comes from the poll that the
    // handler of node 1 makes while the outer poll is still calling it; the event itself is
    // delivered once all the same.
    run_on_thread(
        [] {
            Nodes n(2);
            n.inbox(1).react = [](msgnode_t&, const msg_t*) { msg_poll(0, TimeUnit::Zero); };
            msg_t event = header_msg(MSG_Changed);
            ASSERT_TRUE(msgnode_subscribe(n[1], msgnode_id(n[0])));
            ASSERT_TRUE(msgnode_send_event(n[0], &event));
            poll_now();
            EXPECT_EQ(n.inbox(1).messages.size(), 1u);
            msgnode_unsubscribe(n[1], msgnode_id(n[0]));
        },
        1);
}

TEST_F(MsgNodeTest, DisplayNamesAreStoredPerId) {
    LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Verbose);
    msgnode_set_name(4242, QM_STATIC_STRING("camera service"));
    // Setting an unchanged name writes no second line. The id belongs to no node in this test:
    // names are kept by number, whether or not such a node exists.
    msgnode_set_name(4242, QM_STATIC_STRING("camera service"));
    string_t name;
    string_init(name);
    EXPECT_TRUE(msgnode_get_name(4242, name));
    EXPECT_STREQ(name.cstr, "camera service");
    EXPECT_FALSE(msgnode_get_name(4243, name));
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "msgnode id 4242: camera service"), 1u)
        << "logged only when changed";
    msgnode_set_name(4242, QM_STATIC_STRING(""));
    EXPECT_FALSE(msgnode_get_name(4242, name));
    string_term(name);
}

// A writer that found the router of a thread just before the thread ended writes into a channel
// without reader, which fails; nothing is ever written into freed memory (the sanitizers watch).
TEST_F(MsgNodeTest, LateWritesToAThreadThatEndedFailAndNothingCrashes) {
    constexpr int WRITERS = 3;
    // Each round has a new target and new threads, because the moment at which a writer meets the
    // ending thread differs from run to run.
    for (int round = 0; round < 4; ++round) {
        msgnode_t target;
        msgnode_init(target);
        std::atomic<bool> ended{false};
        std::atomic<u32> delivered{0};
        std::thread serving([&] {
            run_on_thread([&] {
                Inbox box;
                box.react = [&](msgnode_t&, const msg_t*) { delivered++; };
                ASSERT_TRUE(msgnode_attach(target, &Inbox::handler, &box));
                // The target serves at least 20 messages before it goes away, so the writers are
                // in full swing when it detaches.
                while (delivered < 20)
                    msg_poll(5, TimeUnit::Milliseconds);
                box.react = nullptr;
                msgnode_detach(target);
            });
            // Set only after `run_on_thread` has returned, so a writer that reads true before it
            // sends is certain to be writing to a thread whose node is gone.
            ended = true;
        });
        msgnode_wait_attached(msgnode_id(target), 10, TimeUnit::Seconds);
        std::vector<std::thread> writers;
        std::atomic<u32> failures{0};
        for (int w = 0; w < WRITERS; ++w) {
            writers.emplace_back([&] {
                run_on_thread([&] {
                    msgnode_t self;
                    msgnode_init(self);
                    Inbox box;
                    ASSERT_TRUE(msgnode_attach(self, &Inbox::handler, &box));
                    BufferScope bytes;
                    std::vector<u8> payload(32768, 0x5A);
                    buffer_set(bytes, payload.data(), payload.size());
                    msgbuilder_t builder;
                    msgbuilder_init(builder);
                    bool failed_after_end = false;
                    while (!failed_after_end) {
                        msg_t* msg = nullptr;
                        msgbuilder_lock(builder);
                        ASSERT_TRUE(msgbuilder_begin(builder, MSG_Work, MSGDATATYPE_Object) &&
                                    msgbuilder_add_raw(builder, 10008, bytes) &&
                                    msgbuilder_end(builder, &msg));
                        // No one answers these requests. Untracked ones leave no record in the
                        // writer, which would otherwise collect one for every successful send and
                        // report them when it detaches.
                        msg->flags = MSGFLAG_Untracked;
                        // Read before the send, not after. A send may fail between the target's
                        // detaching and the flag being set; that failure is counted but the loop
                        // goes on, until a send begun after the end has failed too. Reading the
                        // flag afterwards could take the first kind for the second.
                        const bool was_ended = ended;
                        if (!msgnode_send_request(self, msgnode_id(target), 0, msg)) {
                            failures++;
                            failed_after_end = was_ended;
                        }
                        // The message is still used by the send above, so the builder is released
                        // only now, after a failed send as well as a successful one.
                        msgbuilder_unlock(builder);
                    }
                    msgbuilder_term(builder);
                    msgnode_detach(self);
                    msgnode_term(self);
                });
            });
        }
        for (auto& t : writers)
            t.join();
        serving.join();
        // A writer leaves its loop only after a failed send, so three writers give at least three
        // failures; those that failed before the flag was set come on top.
        EXPECT_GE(failures, u32(WRITERS));
        msgnode_term(target);
    }
}

TEST_F(MsgNodeTest, WriterHoldingTheRouterOfAThreadThatEndedFailsToWriteAndTheLastReleaseFreesIt) {
    msgnode_t node;
    msgnode_init(node);
    // Written by the owner thread and read here after the join, which makes the plain pointer
    // enough. It carries a reference that this test has to release.
    msgrouter_t* router = nullptr;
    std::thread owner([&] {
        run_on_thread([&] {
            Inbox box;
            ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &box));
            // A writer has just looked the channel up...
            router = msg_router_acquire(msgnode_id(node));
            // ...when the node detaches and the thread ends.
            msgnode_detach(node);
        });
    });
    owner.join();
    ASSERT_NE(router, nullptr);
    EXPECT_EQ(msg_router_acquire(msgnode_id(node)), nullptr) << "a detached id still leads to a router";
    // Taken after the owner thread has been joined, so its own frees are done and cannot be
    // mistaken for the release below.
    const u64 blocks = memory_stat(MEMSTAT_LiveBlocks);
    msg_t late = header_msg(MSG_Work);
    // The held reference keeps the router's memory valid, so the write can be tried at all; it is
    // refused because the channel no longer has a reader. Once the reference is released, the
    // pointer must not be used again.
    EXPECT_FALSE(channel_write(router->channel, 0, &late, sizeof(late)))
        << "a write without reader succeeded";
    msg_router_release(router);
    EXPECT_LT(memory_stat(MEMSTAT_LiveBlocks), blocks) << "the last reference did not free the router";
    msgnode_term(node);
}

// Two serving threads: the client keeps up to 256 requests in flight; the server acks two of three
// with a computed value, nacks the third, and publishes an event every tenth request. Every reply
// must answer its own request, and nothing stays outstanding or owed.
TEST_F(MsgNodeTest, TwoThreadsExchangeAHundredThousandRequestsAndEveryReplyMatchesItsRequest) {
    constexpr u32 TOTAL = 100000;
    constexpr u32 WINDOW = 256;
    msgnode_t server, client;
    msgnode_init(server);
    msgnode_init(client);
    // Starts at a value other than 0, so the final check passes only if the serving thread really
    // stored its count on the way out.
    std::atomic<u32> server_owed_at_end{999};
    u32 server_requests = 0, server_events = 0;

    ServingThread serving(
        [&] {
            // Captures nothing, so it can be passed as a plain handler function; its counter
            // arrives through the context pointer. The counter is an ordinary integer because only
            // the serving thread changes it and the test reads it after the join.
            static auto handle = [](msgnode_t& node, const msg_t* msg, void* ctx) {
                auto* count = static_cast<u32*>(ctx);
                u32 value = 0;
                ASSERT_TRUE(qm::test::msg_value(msg, value));
                ++*count;
                // Values 0, 3, 6 and so on are refused, the rest are answered with twice the
                // value. The client can work out both from the number it sent, which lets it
                // notice a reply that went to the wrong request.
                if (value % 3 == 0) {
                    EXPECT_TRUE(msgnode_send_nack(node, msg, nullptr));
                } else {
                    ValueMsg reply(MSG_Work, value * 2);
                    EXPECT_TRUE(msgnode_send_ack(node, msg, reply.get()));
                }
                if (value % 10 == 0) {
                    ValueMsg event(MSG_Changed, value);
                    EXPECT_TRUE(msgnode_send_event(node, event.get()));
                }
            };
            ASSERT_TRUE(msgnode_attach(server, handle, &server_requests));
        },
        [&] {
            // Read before detaching, because detaching empties the list of owed replies and the
            // count would then be 0 in any case.
            server_owed_at_end = u32(array_size(server.outstanding_replies));
            server_events = server.num_events_sent;
            msgnode_detach(server);
        });
    serving.start();

    run_on_thread([&] {
        struct Client {
            std::unordered_map<u32, u32> value_of_seq; // outstanding: sequence number -> value sent
            u32 acks = 0, nacks = 0, events = 0, mismatches = 0;
            u32 last_event = 0;
        } state;
        auto handle = [](msgnode_t&, const msg_t* msg, void* ctx) {
            auto* s = static_cast<Client*>(ctx);
            u32 value = 0;
            const bool has_value = qm::test::msg_value(msg, value);
            if (msg_type(msg) == MSGTYPE_Event) {
                // Events must be multiples of ten and keep rising. The first one has value 0, the
                // same as the initial `last_event`, so the comparison starts with the second; a
                // repeated or overtaken event counts as a mismatch.
                if (!has_value || value % 10 != 0 || (s->events > 0 && value <= s->last_event))
                    s->mismatches++;
                s->last_event = value;
                s->events++;
                return;
            }
            auto it = s->value_of_seq.find(msg_seq_num(msg));
            // The value was also sent as the user id, so a reply must name a request still in the
            // map and agree with it on both numbers. The entry is erased below, so a second reply
            // to the same request would end up here.
            if (it == s->value_of_seq.end() || msg_user_id(msg) != it->second) {
                s->mismatches++;
                return;
            }
            const u32 sent = it->second;
            s->value_of_seq.erase(it);
            if (msg_is_nack(msg)) {
                if (sent % 3 != 0 || has_value) s->mismatches++;
                s->nacks++;
            } else {
                if (sent % 3 == 0 || !has_value || value != sent * 2) s->mismatches++;
                s->acks++;
            }
        };
        ASSERT_TRUE(msgnode_attach(client, handle, &state));
        // Subscribes before the first request goes out, since the server publishes an event for
        // value 0 and the total below counts it.
        ASSERT_TRUE(msgnode_subscribe(client, msgnode_id(server)));
        msgbuilder_t builder;
        msgbuilder_init(builder);
        u32 next = 0;
        while (state.acks + state.nacks < TOTAL) {
            // Refills the window up to 256 unanswered requests, then polls. The map shrinks only
            // when replies are handled, so its size is the number in flight and bounds what piles
            // up in the channels.
            while (next < TOTAL && state.value_of_seq.size() < WINDOW) {
                msg_t* request = nullptr;
                msgbuilder_lock(builder);
                ASSERT_TRUE(msgbuilder_begin(builder, MSG_Work, MSGDATATYPE_Object) &&
                            msgbuilder_add_u32(builder, qm::test::FIELD_Value, next) &&
                            msgbuilder_end(builder, &request));
                ASSERT_TRUE(msgnode_send_request(client, msgnode_id(server), next, request));
                // The sequence number is known only once the send has written it into the message,
                // and it must be read before the builder is unlocked. No reply can arrive before
                // the entry exists, because replies are handled only in this thread's poll.
                state.value_of_seq[msg_seq_num(request)] = next;
                msgbuilder_unlock(builder);
                ++next;
            }
            msg_poll(100, TimeUnit::Milliseconds);
        }
        // The loop above counts replies alone, so events may still be on their way and are
        // collected here before the totals are compared.
        while (state.events < TOTAL / 10)
            msg_poll(100, TimeUnit::Milliseconds);
        msgbuilder_term(builder);
        EXPECT_EQ(state.mismatches, 0u);
        // The values 0 to 99999 contain (100000 + 2) / 3 = 33334 multiples of three, which are
        // nacked, and the other 66666 are acked. Adding 2 rounds the division up, because 0 counts
        // as a multiple.
        EXPECT_EQ(state.acks, TOTAL - (TOTAL + 2) / 3);
        EXPECT_EQ(state.nacks, (TOTAL + 2) / 3);
        EXPECT_EQ(state.events, TOTAL / 10);
        EXPECT_EQ(msgnode_num_outstanding(client), 0u);
        EXPECT_EQ(client.num_requests_sent, TOTAL);
        EXPECT_EQ(client.num_replies_received, TOTAL);
        EXPECT_TRUE(msgnode_unsubscribe(client, msgnode_id(server)));
        // Sent before the client detaches and after its totals are complete, so nothing the test
        // counts is cut off when the server stops.
        EXPECT_TRUE(msg_send_eom(msgnode_id(server)));
        msgnode_detach(client);
    });
    serving.join();
    EXPECT_EQ(server_requests, TOTAL);
    EXPECT_EQ(server_events, TOTAL / 10);
    EXPECT_EQ(server_owed_at_end, 0u);
    msgnode_term(server);
    msgnode_term(client);
}
