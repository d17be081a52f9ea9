// The worker pattern with a worker made by the test: the starter, the loop until end-of-messages,
// the handler's checks and failure replies.

#include "qm/app/thread/worker.h"

#include "core/msgnode_fixtures.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

namespace qm::test {
namespace {

constexpr u16 MSG_Served = 2008; // the one request the test worker serves
// Has no branch of its own in test_handler, so it takes the worker_reject path there.
constexpr u16 MSG_Unserved = 2011;

// What the test worker saw, read by the test after the worker ended.
struct WorkerState {
    // Counted on entry to test_body and read while the worker is still running, hence atomic.
    std::atomic<u32> bodies{0};
    std::atomic<u32> served{0};
    std::atomic<u32> drained{0};
    std::atomic<u32> asserts{0};
    // A plain string, so it may be read only after thread_join: test_body writes it on the worker
    // thread just before that thread ends.
    std::string lastAssert;
};
// test_body's one argument is the worker's own record, so the state reaches it through this
// pointer. It must be set before worker_start and stay valid until the thread is joined.
WorkerState* g_state = nullptr;

// Runs worker_accept first, because the lines after it read msg and cast userctx, and either may
// be null until that check has passed.
void test_handler(msgnode_t& node, const msg_t* msg, void* userctx) {
    if (!worker_accept(node, msg, userctx)) return;
    if (msg_id(msg) != MSG_Served) {
        worker_reject(node, msg);
        return;
    }
    static_cast<WorkerState*>(userctx)->served++;
    msgnode_send_ack(node, msg, nullptr);
}

void test_drain(void* state) {
    static_cast<WorkerState*>(state)->drained++;
}

// Runs on the worker thread. worker_run returns once the end-of-messages arrives, so the lines
// after it record the result of the whole run.
void test_body(void* arg) {
    // Stands before worker_run so that the assertion raised by the rejected request is caught; its
    // results are copied to the state before it goes out of scope.
    AssertCapture asserts;
    g_state->bodies++;
    worker_run(static_cast<const workerargs_t*>(arg), "testworker", &test_handler, g_state, &test_drain);
    g_state->asserts = asserts.count();
    if (asserts.count() > 0) g_state->lastAssert = asserts.last();
}

class WorkerTest : public CoreTest {};

TEST_F(WorkerTest, StarterWaitsForTheNodeAndTheWorkerAnswersUntilEndOfMessages) {
    run_on_thread([] {
        WorkerState state;
        g_state = &state;
        thread_t thread;
        thread_init(thread);
        msgnode_t node;
        msgnode_init(node);

        msgnode_t& started = worker_start(thread, node, "qm test", &test_body, "starting test thread");
        EXPECT_EQ(&started, &node);
        EXPECT_EQ(&worker_start(thread, node, "qm test", &test_body, "starting test thread"), &node);
        // The count can be read without waiting: test_body raises it before worker_run, and the
        // starter returns only when the worker's node is ready.
        EXPECT_EQ(state.bodies.load(), 1u) << "a running worker is not started again";
        String name;
        EXPECT_TRUE(msgnode_get_name(msgnode_id(node), name));
        EXPECT_STREQ(string_cstr(name), "testworker");

        // Requests sent right after the start reach the worker: one it serves, one it does not.
        msgnode_t client;
        msgnode_init(client);
        Inbox inbox;
        ASSERT_TRUE(msgnode_attach(client, &Inbox::handler, &inbox));
        msg_t served = header_msg(MSG_Served);
        msg_t unserved = header_msg(MSG_Unserved);
        // The third argument comes back as user_id in the reply, which is how the second reply is
        // matched to request 2 below.
        ASSERT_TRUE(msgnode_send_request(client, msgnode_id(node), 1, &served));
        ASSERT_TRUE(msgnode_send_request(client, msgnode_id(node), 2, &unserved));
        // Replies reach the inbox while this thread polls, 10 ms at a time. The deadline turns a
        // lost reply into a failed size check instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (inbox.messages.size() < 2 && std::chrono::steady_clock::now() < deadline)
            msg_poll(10, TimeUnit::Milliseconds);
        // Asserted rather than expected, since the lines below index both messages.
        ASSERT_EQ(inbox.messages.size(), 2u);
        EXPECT_FALSE(msg_is_nack(&inbox.messages[0].header)) << "the served request is acked";
        EXPECT_EQ(inbox.messages[1].header.user_id, 2u);
        EXPECT_TRUE(msg_is_nack(&inbox.messages[1].header)) << "an id the worker does not serve is nacked";
        EXPECT_EQ(msgnode_num_outstanding(client), 0u) << "every request got its one reply";

        EXPECT_TRUE(msg_send_eom(msgnode_id(node)));
        // The join must come before the checks on drained, served and asserts, which are final
        // only when the worker has ended.
        EXPECT_TRUE(thread_join(thread, 0, TimeUnit::Infinite));
        EXPECT_EQ(state.drained.load(), 1u) << "what is pending is failed once, at the end";
        EXPECT_EQ(state.served.load(), 1u);
        EXPECT_EQ(state.asserts.load(), 1u) << "the unserved id is a programming error";
        EXPECT_NE(state.lastAssert.find("false"), std::string::npos) << state.lastAssert;
        EXPECT_FALSE(msgnode_send_request(client, msgnode_id(node), 3, &served)) << "the node is detached";

        // The client was attached here and is detached here; the worker's node is already
        // detached, so it needs only msgnode_term.
        msgnode_detach(client);
        msgnode_term(client);
        msgnode_term(node);
        thread_term(thread);
        // The state dies with this lambda, so the pointer must not outlive it.
        g_state = nullptr;
    });
}

// Calls worker_run directly on the test's thread: with a piece missing it returns before
// attaching, so no end-of-messages is needed.
TEST_F(WorkerTest, MissingRecordOrNodeIsReportedAndNothingIsServed) {
    struct Case {
        bool withRecord;
        const char* assertion;
    };
    const Case cases[] = {{false, "ctx != nullptr"}, {true, "args.node != nullptr"}};
    for (const Case& c : cases) {
        // Made anew for each case, so the count of 1 holds in the second pass too.
        AssertCapture asserts;
        workerargs_t args; // no node
        WorkerState state;
        worker_run(c.withRecord ? &args : nullptr, "testworker", &test_handler, &state, &test_drain);
        EXPECT_EQ(asserts.count(), 1u) << c.assertion;
        EXPECT_NE(asserts.last().find(c.assertion), std::string::npos) << asserts.last();
        EXPECT_EQ(state.drained.load(), 0u) << "nothing was attached, nothing to drain";
        EXPECT_EQ(msgchannel_num_attached(), 0u);
    }
    expectAssertions();
}

TEST_F(WorkerTest, HandlerChecksRefuseMissingPiecesAndMessagesThatAreNoRequests) {
    msgnode_t node;
    msgnode_init(node);
    WorkerState state;
    struct Case {
        const char* what;
        MsgType type;
        bool withMessage;
        bool withState;
        // Null when the case must raise no assertion.
        const char* assertion;
        bool accepted;
    };
    // Each row after the first changes one thing from the accepted request, so its refusal has a
    // single cause. The event row, for example, keeps message and state and fails on the type
    // alone.
    const Case cases[] = {
        {"request", MSGTYPE_Request, true, true, nullptr, true},
        {"event", MSGTYPE_Event, true, true, "false", false},
        {"reply", MSGTYPE_Reply, true, true, "false", false},
        {"no message", MSGTYPE_Request, false, true, "msg != nullptr", false},
        {"no state", MSGTYPE_Request, true, false, "userctx != nullptr", false},
    };
    for (const Case& c : cases) {
        AssertCapture asserts;
        msg_t msg = header_msg(MSG_Served);
        msg.msg_type = c.type;
        const bool accepted =
            worker_accept(node, c.withMessage ? &msg : nullptr, c.withState ? &state : nullptr);
        EXPECT_EQ(accepted, c.accepted) << c.what;
        if (c.assertion) {
            EXPECT_EQ(asserts.count(), 1u) << c.what;
            EXPECT_NE(asserts.last().find(c.assertion), std::string::npos)
                << c.what << ": " << asserts.last();
        } else {
            EXPECT_EQ(asserts.count(), 0u) << c.what;
        }
    }
    msgnode_term(node);
    expectAssertions();
}

} // namespace
} // namespace qm::test
