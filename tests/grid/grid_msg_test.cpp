/*
 * Exercises the grid's message layer from building a message to answering a request. A peer's
 * request is matched to a grid node by its sender id, gets a task and goes to a handler from a
 * table; the task is reference counted, and its answer leaves as one ack or nack when the last
 * reference is released. The test handlers forward, hold, fail or nest requests and record what
 * they saw in the shared g_log, which has to be reset for each new grid. The later tests write
 * camera, node and photo selections as keys and read them back as row ids, including hand-written
 * and very large lists.
 */
#include "qm/grid/gridmsg.h"

#include "grid_fixture.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/json.h"
#include "qm/core/log.h"
#include "qm/core/stringarray.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridnode.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

// The wire stand-ins and handlers of this file are its own (the grid test files build together).
namespace msg_tests {

namespace {

// What the test handlers saw, and where the forwarding handler sends.
struct HandlerLog {
    int requests = 0;
    int replies = 0;
    int events = 0;
    // Starts true and is only and-ed afterwards, so one mismatch in a handler sticks until g_log
    // is replaced. It is also true when no handler ran, which is why the tests check a counter
    // next to it.
    bool fields_as_expected = true;
    // Borrowed nodes of the current grid. They must not be used with a later grid, so the list is
    // emptied together with the rest of the log.
    std::vector<gridnode_t*> forward_to;
    // Borrowed task left waiting by holding_request; the test has to release it itself.
    gridtask_t* held = nullptr;
};
// Global because the handlers are plain functions with no context argument to carry it.
HandlerLog g_log;

// Forwards the request to every node of g_log.forward_to under the task's mapping, then drops its
// own reference.
void forward_request(grid_t& grid, gridnode_t& node, const msg_t* request, gridtask_t* task) {
    g_log.requests++;
    // The dispatcher passes the node and task as arguments and also publishes them in the grid's
    // fields; both ways must name the same objects.
    g_log.fields_as_expected &= grid.handler_requestnode == &node && grid.task == task;
    for (gridnode_t* target : g_log.forward_to) {
        // The lock spans building and sending, because the message comes out of the builder the
        // whole grid shares.
        msgbuilder_lock(grid.builder);
        msg_t* out = nullptr;
        // If the begin or the end fails, nothing is sent and no reference is taken, so a target
        // that was skipped cannot keep the task waiting.
        if (grid_msg_begin(grid, grid.builder, msg_id(request)) &&
            grid_msg_end(grid, grid.builder, MSGTYPE_Request, &out)) {
            // The reference is taken before the send so the task already counts the reply it is
            // about to wait for. A send that fails gives it back at once, since no reply will come
            // to do that.
            task_incr(task);
            if (!msgnode_send_request(grid.msgnode, target->dst_id, task->mapping, out))
                task_decr(task, true);
        }
        msgbuilder_unlock(grid.builder);
    }
    // Released last, so the count cannot reach zero while the loop still runs. With two targets it
    // goes 1, 2, 3 and then 2 here, leaving one reference for each reply.
    grid_task_release(grid, task, true);
}

// Keeps the task waiting (the dispatcher's reference is not dropped): the test answers it.
void holding_request(grid_t&, gridnode_t&, const msg_t*, gridtask_t* task) {
    g_log.requests++;
    g_log.held = task;
}

// Releases the only reference with false, so the task is finished inside the handler and its
// requester gets a nack.
void failing_request(grid_t& grid, gridnode_t&, const msg_t*, gridtask_t* task) {
    g_log.requests++;
    grid_task_release(grid, task, false);
}

// Gets no task: settling the reference behind a reply is the dispatcher's work, and this handler
// only records that it ran with its node published.
void count_reply(grid_t& grid, gridnode_t& node, const msg_t*) {
    g_log.replies++;
    g_log.fields_as_expected &= grid.handler_replynode == &node;
}

void count_event(grid_t& grid, gridnode_t& node, const msg_t*) {
    g_log.events++;
    g_log.fields_as_expected &= grid.handler_eventnode == &node;
}

// Dispatches an event and a reply from inside a request handler: each nested handler sees its own
// field set, and the request's fields are back when they return.
void nesting_request(grid_t& grid, gridnode_t& node, const msg_t*, gridtask_t* task) {
    g_log.requests++;
    // Header-only messages on the stack are enough here, since grid_dispatch runs the handler
    // before it returns.
    msg_t event = header_request(CAMMSG_CameraUpdated, MSGTYPE_Event);
    msg_t reply = header_request(CAMMSG_Connect, MSGTYPE_Reply);
    // grid_dispatch returns true when a handler took the message, so a missing table entry would
    // also show up in fields_as_expected.
    g_log.fields_as_expected &= grid_dispatch(grid, node, &event);
    g_log.fields_as_expected &= grid_dispatch(grid, node, &reply);
    // No event or reply was being handled before the nested calls, so their fields go back to
    // null, while the outer request's node and task must still be in place.
    g_log.fields_as_expected &= grid.handler_eventnode == nullptr && grid.handler_replynode == nullptr &&
                                grid.handler_requestnode == &node && grid.task == task;
    grid_task_release(grid, task, true);
}

// Put into grid.new_task to make the creation of a task fail.
gridtask_t* refuse_task(grid_t&) {
    return nullptr;
}

// Slots are found through grid_handler_index, never by the raw message id. DetectCameras has both
// a request and a reply handler because a forwarded request keeps its id and its reply comes back
// under the same one. PhotoUpdated is left without an event handler on purpose: the event test
// expects it to be refused.
gridhandlers_t test_handlers() {
    gridhandlers_t table;
    table.request[grid_handler_index(CAMMSG_DetectCameras)] = forward_request;
    table.request[grid_handler_index(CAMMSG_Disconnect)] = failing_request;
    table.request[grid_handler_index(CAMMSG_Shoot)] = nesting_request;
    table.request[grid_handler_index(CAMMSG_Format)] = holding_request;
    table.reply[grid_handler_index(CAMMSG_DetectCameras)] = count_reply;
    table.reply[grid_handler_index(CAMMSG_Connect)] = count_reply;
    table.event[grid_handler_index(CAMMSG_CameraUpdated)] = count_event;
    return table;
}

} // namespace

// Fixture that gives each test a fresh log and handler table. Tests that call openGrid directly
// keep the handlers the grid was opened with; those that need the recording handlers go through
// openWithHandlers.
class GridMsg : public GridTest {
protected:
    void SetUp() override {
        GridTest::SetUp();
        // The log outlives a test, and without the reset forward_to would still point at nodes of
        // the previous test's grid.
        g_log = HandlerLog();
        m_handlers = test_handlers();
    }
    // Opens the grid with the test handlers and an in-process node for each peer.
    grid_t& openWithHandlers() {
        grid_t& grid = openGrid();
        // The grid keeps only this pointer, so the table is a member of the fixture rather than a
        // local of this method.
        grid.handlers = &m_handlers;
        return grid;
    }
    // Finds or adds the node for an address and ties it to the peer's thread through dst_id. That
    // id works in both directions: forwarded messages are sent to it, and an incoming message is
    // matched to its node by it. Returns null after a recorded failure if the node could not be
    // added.
    gridnode_t* addPeer(grid_t& grid, const char* address, const PeerThread& peer) {
        gridnode_t* node = grid_find_or_add_node(grid, string_make(address), true, false, false);
        EXPECT_NE(node, nullptr);
        if (node) node->dst_id = peer.id();
        return node;
    }
    gridhandlers_t m_handlers;
};

// Builds the same message before and after the local address is set. The network fields must
// appear only the second time, and ahead of the message's own fields.
TEST_F(GridMsg, HeaderFieldsOpenEveryMessageOnceTheNetworkIsOpen) {
    grid_t& grid = openGrid();
    auto build = [&]() {
        msgbuilder_lock(grid.builder);
        msg_t* msg = nullptr;
        EXPECT_TRUE(grid_msg_begin(grid, grid.builder, CAMMSG_SetSequenceNum) &&
                    msgbuilder_add_u32(grid.builder, CAMFIELD_PhotoSequenceNum, 7) &&
                    grid_msg_end(grid, grid.builder, MSGTYPE_Request, &msg));
        // The text is made before the unlock because msg belongs to the builder. A failed build
        // gives an empty string, which matches neither expected text.
        const std::string json = msg ? json_text(msg) : std::string();
        msgbuilder_unlock(grid.builder);
        return json;
    };
    EXPECT_EQ(build(), "{\"msg_type\":\"Request\",\"msg_id\":\"SetSequenceNum\",\"msg_seq_num\":0,"
                       "\"msg_user_id\":0,\"msg_result\":true,\"PhotoSequenceNum\":7}");
    // Setting the local address is what turns the header fields on; the mode is read from the
    // options when the next message is built. The four network fields then stand between
    // msg_result and PhotoSequenceNum.
    grid_set_local_address(grid, string_make("192.168.1.20"), string_make("tcp://192.168.1.20:54443"));
    grid.options.network_mode = GRIDNETWORKMODE_Master;
    EXPECT_EQ(build(), "{\"msg_type\":\"Request\",\"msg_id\":\"SetSequenceNum\",\"msg_seq_num\":0,"
                       "\"msg_user_id\":0,\"msg_result\":true,\"NetworkAddress\":\"192.168.1.20\","
                       "\"NetworkEndpoint\":\"tcp://192.168.1.20:54443\",\"NetworkMode\":\"Master\","
                       "\"NetworkVersion\":\"v6.7\",\"PhotoSequenceNum\":7}");

    msgbuilder_lock(grid.builder);
    msg_t* event = nullptr;
    ASSERT_TRUE(grid_msg_begin(grid, grid.builder, CAMMSG_NodeUpdated) &&
                grid_msg_end(grid, grid.builder, MSGTYPE_Event, &event));
    EXPECT_EQ(msg_type(event), MSGTYPE_Event);
    // A null previous child asks for the first one. It is the network address here too, so the
    // header fields are not tied to requests.
    const msgdata_t* first = msgdata_next_child(msg_data(event), nullptr);
    EXPECT_EQ(msgdata_field(first), GRIDFIELD_NetworkAddress);
    msgbuilder_unlock(grid.builder);
}

// What leaves through a message socket: each reply with its nack flag and header size; the first
// `refuse` sends fail.
struct SocketSink {
    // Counts down with each refused send. With 1, the first attempt is recorded and refused, and
    // the second is recorded and accepted.
    int refuse = 0;
    std::vector<std::pair<bool, u32>> sent; // (nack, size) of every attempt
    static bool send(msgsocket_t&, const msg_t* msg, void* ctx) {
        auto* sink = static_cast<SocketSink*>(ctx);
        // Recorded before the decision to refuse, so that failed attempts can be checked as well.
        sink->sent.emplace_back(msg_is_nack(msg), msg_num_bytes(msg));
        if (sink->refuse > 0) {
            sink->refuse--;
            return false;
        }
        return true;
    }
};

// Runs each outcome with the network closed and open. In the case "ack not sent" the task ends
// well, but the ack is refused, so a nack must follow: the attempts are (false) and then (true).
TEST_F(GridMsg, ATaskIsAnsweredWithAnAckOnlyWhenItsResultIsSetAndTheAckGoesOut) {
    struct Case {
        const char* name;
        bool ok;
        int refuse;                                 // sends that fail
        // Only the flag of each pair is compared, and the list's length gives the number of sends.
        // The size depends on whether the network is open, so it is checked apart from the table.
        std::vector<std::pair<bool, u32>> attempts; // (nack, size) of each send
    };
    // Once the network is open every answer carries the four header fields.
    const u32 header_only = sizeof(msg_t);
    const Case cases[] = {
        {"ok", true, 0, {{false, 0}}},
        {"failed", false, 0, {{true, 0}}},
        {"ack not sent", true, 1, {{false, 0}, {true, 0}}},
    };
    for (const bool network : {false, true}) {
        for (const Case& c : cases) {
            // Each case has a grid of its own instead of the fixture's, so the handlers, the log
            // and the close are all handled here.
            grid_t grid;
            grid_open(grid);
            grid.handlers = &m_handlers;
            g_log = HandlerLog();
            if (network)
                grid_set_local_address(grid, string_make("10.0.0.1"), string_make("tcp://10.0.0.1:54443"));
            // A peer's requests enter through its message socket, as the network layer hands them on.
            SocketSink sink;
            msgsocket_t socket{};
            msgsocket_init(socket);
            ASSERT_TRUE(msgsocket_attach(socket, SocketSink::send, &sink));
            // Giving the node the socket's id makes the grid recognise the forwarded request as
            // this peer's and sends the answer back through SocketSink::send. The socket must be
            // initialised before its id is read.
            gridnode_t* peer = grid_network_node(grid, string_make("10.0.0.9"), true);
            peer->dst_id = msgsocket_id(socket);
            msg_t request = header_request(CAMMSG_Format);
            EXPECT_TRUE(msgsocket_forward(socket, grid.msgnode.id, &request));
            ASSERT_NE(g_log.held, nullptr) << c.name << ": delivered inside the forward";
            EXPECT_EQ(grid.task, nullptr) << "the dispatcher's field is cleared after the handler";
            EXPECT_TRUE(sink.sent.empty()) << c.name << ": the task still waits";

            // Set only once the request is in and nothing has been sent, so the refusals apply to
            // the answer alone.
            sink.refuse = c.refuse;
            gridtask_t* task = g_log.held;
            // The release drops the last reference and sends the answer before it returns, so no
            // polling is needed. The discard then takes the task out of the tracker; the pointer
            // is not to be used after that.
            grid_task_release(grid, task, c.ok);
            tasktracker_discard(grid.tasks, task);
            ASSERT_EQ(sink.sent.size(), c.attempts.size()) << c.name;
            for (size_t i = 0; i < c.attempts.size(); ++i) {
                EXPECT_EQ(sink.sent[i].first, c.attempts[i].first) << c.name << " send " << i;
                if (network) {
                    EXPECT_GT(sink.sent[i].second, header_only) << c.name << ": the header fields are there";
                } else {
                    // Without a network a message has no fields but still carries its root, so it
                    // is one msgdata_t larger than the bare header.
                    EXPECT_EQ(sink.sent[i].second, header_only + sizeof(msgdata_t))
                        << c.name << ": an empty root";
                }
            }
            EXPECT_TRUE(array_is_empty(grid.tasks.tasks));
            // The grid is closed while the id its peer node sends to still belongs to an attached
            // socket; only then is the socket taken down.
            grid_close(grid);
            msgsocket_detach(socket);
            msgsocket_term(socket);
        }
    }
}

// PropertyUpdated and RelinkPhoto are registered names only: the program's table has no handler.
TEST_F(GridMsg, ARequestWithoutHandlerGetsExactlyOneNack) {
    PeerThread requester("requester");
    grid_t& grid = openGrid();
    addPeer(grid, "api", requester);
    struct Case {
        u16 id;
        const char* line;
    };
    const Case cases[] = {{CAMMSG_PropertyUpdated, "no GRID handler for request: PropertyUpdated (2031)"},
                          {CAMMSG_RelinkPhoto, "no GRID handler for request: RelinkPhoto (2049)"}};
    // The requester keeps everything it has received across both cases, so the expected number
    // grows by one with each: 1, then 2.
    size_t answered = 0;
    for (const Case& c : cases) {
        // A new capture for each case, so that the warning is counted for this request alone. It
        // must exist before the request is sent.
        LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Warning);
        requester.sendRequest(grid.msgnode.id, c.id);
        ++answered;
        ASSERT_TRUE(pollUntil([&] { return requester.count(MSGTYPE_Reply) == answered; })) << c.line;
        // Keeps polling after the first answer to give a second one time to arrive; without this
        // the "exactly one" check could pass too early.
        pollFor(30);
        const std::vector<Seen> seen = requester.seen();
        ASSERT_EQ(seen.size(), answered) << c.line;
        EXPECT_TRUE(seen.back().nack) << c.line;
        EXPECT_EQ(seen.back().msg_id, c.id);
        EXPECT_TRUE(array_is_empty(grid.tasks.tasks)) << "the task is freed with its answer";
        EXPECT_EQ(log.count(LOGLEVEL_Warning, c.line), 1u) << log.text();
    }
}

TEST_F(GridMsg, ARequestForwardedToTwoNodesIsAnsweredOnceAfterBothReplies) {
    struct Case {
        bool nack_a, nack_b, nack;
    };
    // One nack is enough to fail the whole request. In {true, false, true} camera a refuses and
    // camera b accepts last, so the earlier failure has to survive a later success.
    const Case cases[] = {
        {false, false, false}, {true, false, true}, {false, true, true}, {true, true, true}};
    for (const Case& c : cases) {
        PeerThread requester("requester"), camA("camera a"), camB("camera b");
        // A grid of its own for each case, closed at the end of the loop body. The log is reset by
        // hand because forward_to still names nodes of the grid closed in the previous round.
        grid_t grid;
        grid_open(grid);
        grid.handlers = &m_handlers;
        g_log = HandlerLog();
        addPeer(grid, "api", requester);
        // A braced list is evaluated from left to right, so camera a is added first and is also
        // the first to get the request.
        g_log.forward_to = {addPeer(grid, "a", camA), addPeer(grid, "b", camB)};
        camA.setNack(c.nack_a);
        camB.setNack(c.nack_b);
        // Camera b keeps its request unanswered until answerHeld, which fixes the order: a's reply
        // settles one reference, b's settles the last.
        camB.setHold(true);
        requester.sendRequest(grid.msgnode.id, CAMMSG_DetectCameras);
        ASSERT_TRUE(
            pollUntil([&] { return camA.count(MSGTYPE_Request) == 1 && camB.count(MSGTYPE_Request) == 1; }));
        ASSERT_TRUE(pollUntil([&] { return g_log.replies == 1; })) << "camera a answered";
        pollFor(20);
        EXPECT_EQ(requester.count(MSGTYPE_Reply), 0u) << "camera b has not answered yet";
        ASSERT_EQ(array_size(grid.tasks.tasks), 1u);
        // The mapping travels as the user id of the forwarded request, and the reply is matched to
        // its task by it.
        EXPECT_EQ(camA.seen()[0].user_id, array_get(grid.tasks.tasks, 0)->mapping)
            << "the forwarded request carries the task's mapping";

        camB.answerHeld(c.nack_b);
        ASSERT_TRUE(pollUntil([&] { return requester.count(MSGTYPE_Reply) == 1; }));
        pollFor(20);
        const std::vector<Seen> seen = requester.seen();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].nack, c.nack) << "a " << c.nack_a << " b " << c.nack_b;
        EXPECT_EQ(g_log.replies, 2);
        EXPECT_TRUE(g_log.fields_as_expected);
        EXPECT_TRUE(array_is_empty(grid.tasks.tasks));
        EXPECT_EQ(grid.handler_replynode, nullptr);
        grid_close(grid);
    }
}

TEST_F(GridMsg, AReplyWithUserIdZeroRunsItsHandlerAndSettlesNoTask) {
    PeerThread requester("requester"), cam("camera");
    grid_t& grid = openWithHandlers();
    addPeer(grid, "api", requester);
    gridnode_t* camera = addPeer(grid, "camera", cam);
    g_log.forward_to = {camera};
    cam.setHold(true);
    requester.sendRequest(grid.msgnode.id, CAMMSG_DetectCameras);
    ASSERT_TRUE(pollUntil([&] { return cam.count(MSGTYPE_Request) == 1; }));
    ASSERT_EQ(array_size(grid.tasks.tasks), 1u);
    // The task stays alive while the camera holds its answer. Its count is 1 from the dispatcher,
    // plus 1 for the forward, minus 1 released by the handler.
    gridtask_t* task = array_get(grid.tasks.tasks, 0);
    EXPECT_EQ(task->num_pending, 1u) << "the forwarded request's reference";

    // A reply with the right message id but without the task's mapping. It is dispatched directly,
    // so its effect can be checked as soon as the call returns.
    msg_t reply = header_request(CAMMSG_DetectCameras, MSGTYPE_Reply);
    EXPECT_TRUE(grid_dispatch(grid, *camera, &reply));
    EXPECT_EQ(g_log.replies, 1) << "the reply handler ran";
    EXPECT_EQ(task->num_pending, 1u) << "no task is settled by user id 0";
    pollFor(20);
    EXPECT_EQ(requester.count(MSGTYPE_Reply), 0u);

    // The real reply carries the mapping, settles the last reference and lets the requester's ack
    // go out.
    cam.answerHeld(false);
    ASSERT_TRUE(pollUntil([&] { return requester.count(MSGTYPE_Reply) == 1; }));
    EXPECT_FALSE(requester.seen()[0].nack);
    EXPECT_TRUE(g_log.fields_as_expected);
}

// The checks made during nesting are gathered by nesting_request itself. Here the outer request
// has ended too, so all four fields must be null again.
TEST_F(GridMsg, HandlerFieldsAreRestoredAfterNestedDispatch) {
    PeerThread requester("requester");
    grid_t& grid = openWithHandlers();
    addPeer(grid, "api", requester);
    requester.sendRequest(grid.msgnode.id, CAMMSG_Shoot);
    ASSERT_TRUE(pollUntil([&] { return requester.count(MSGTYPE_Reply) == 1; }));
    EXPECT_EQ(g_log.requests, 1);
    EXPECT_EQ(g_log.events, 1);
    EXPECT_EQ(g_log.replies, 1);
    EXPECT_TRUE(g_log.fields_as_expected);
    EXPECT_FALSE(requester.seen()[0].nack);
    EXPECT_EQ(grid.handler_requestnode, nullptr);
    EXPECT_EQ(grid.handler_eventnode, nullptr);
    EXPECT_EQ(grid.handler_replynode, nullptr);
    EXPECT_EQ(grid.task, nullptr);
}

TEST_F(GridMsg, EventsRunTheirHandlerAndUnknownOnesAreIgnored) {
    grid_t& grid = openWithHandlers();
    gridnode_t* node = grid_find_or_add_node(grid, string_make("api"), true, false, false);
    ASSERT_NE(node, nullptr);
    msg_t known = header_request(CAMMSG_CameraUpdated, MSGTYPE_Event);
    msg_t unknown = header_request(CAMMSG_PhotoUpdated, MSGTYPE_Event);
    msg_t outside = header_request(10001, MSGTYPE_Event);
    // The test table has an event handler only for the first of the three, so the other two return
    // false and the counter stays at one.
    EXPECT_TRUE(grid_dispatch(grid, *node, &known));
    EXPECT_FALSE(grid_dispatch(grid, *node, &unknown));
    EXPECT_FALSE(grid_dispatch(grid, *node, &outside));
    EXPECT_EQ(g_log.events, 1);
    EXPECT_TRUE(g_log.fields_as_expected);
    EXPECT_EQ(grid.handler_eventnode, nullptr);
    EXPECT_EQ(node->bytes_received, 0u) << "only messages through the node's handler are counted";

    // A message reaching the grid's node goes to the first node with its sender's id, in list order,
    // and is counted in that node's bytes.
    PeerThread peer("publisher");
    node->dst_id = peer.id();
    gridnode_t* later = grid_find_or_add_node(grid, string_make("later"), true, false, false);
    ASSERT_NE(later, nullptr);
    later->dst_id = peer.id();
    // Sent from the peer's own message node, so the message takes the route through the grid's
    // node and not the direct grid_dispatch used above.
    peer.post([&](msgnode_t& self) {
        msg_t request = header_request(CAMMSG_Disconnect);
        msgnode_send_request(self, grid.msgnode.id, 0, &request);
    });
    ASSERT_TRUE(pollUntil([&] { return peer.count(MSGTYPE_Reply) == 1; }));
    // The request is a bare header, so exactly sizeof(msg_t) is added. The three direct dispatches
    // before it added nothing.
    EXPECT_EQ(node->bytes_received, sizeof(msg_t));
    EXPECT_EQ(later->bytes_received, 0u);
    EXPECT_TRUE(peer.seen()[0].nack) << "the failing handler's task is a nack";
}

TEST_F(GridMsg, AMessageFromAnUnknownSenderIsDropped) {
    PeerThread stranger("stranger");
    grid_t& grid = openWithHandlers();
    // The stranger gets no answer, so a verbose log line is the only sign that the message was
    // handled. The capture has to be in place before the request goes out.
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Verbose);
    stranger.sendRequest(grid.msgnode.id, CAMMSG_Disconnect);
    ASSERT_TRUE(pollUntil([&] { return !log.messages(LOGLEVEL_Verbose).empty(); }));
    pollFor(20);
    EXPECT_EQ(g_log.requests, 0);
    EXPECT_EQ(stranger.count(MSGTYPE_Reply), 0u);
    EXPECT_TRUE(array_is_empty(grid.tasks.tasks));
}

TEST_F(GridMsg, ARequestForWhichNoTaskCanBeMadeIsAnsweredWithANack) {
    PeerThread requester("requester");
    grid_t& grid = openWithHandlers();
    // Without a task there is nothing to release, so the nack must come from the dispatcher
    // itself.
    grid.new_task = refuse_task;
    addPeer(grid, "api", requester);
    requester.sendRequest(grid.msgnode.id, CAMMSG_DetectCameras);
    ASSERT_TRUE(pollUntil([&] { return requester.count(MSGTYPE_Reply) == 1; }));
    pollFor(20);
    const std::vector<Seen> seen = requester.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].nack);
    EXPECT_EQ(seen[0].msg_id, CAMMSG_DetectCameras);
    EXPECT_EQ(g_log.requests, 0) << "no handler runs without a task";
    EXPECT_EQ(grid.handler_requestnode, nullptr);
}

TEST_F(GridMsg, CloseAnswersEveryWaitingRequesterWithOneNack) {
    PeerThread first("first"), second("second"), cam("camera");
    grid_t& grid = openWithHandlers();
    addPeer(grid, "api", first);
    addPeer(grid, "backup", second);
    // Both requests are forwarded to the same camera, which holds them, so two separate tasks are
    // waiting when the grid is closed.
    g_log.forward_to = {addPeer(grid, "camera", cam)};
    cam.setHold(true);
    first.sendRequest(grid.msgnode.id, CAMMSG_DetectCameras);
    second.sendRequest(grid.msgnode.id, CAMMSG_DetectCameras);
    ASSERT_TRUE(pollUntil([&] { return cam.count(MSGTYPE_Request) == 2; }));
    ASSERT_EQ(array_size(grid.tasks.tasks), 2u);

    {
        LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Warning);
        grid_close(grid);
        // The test closed the grid itself, so the fixture's flag is brought in line.
        m_opened = false;
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "discarding 2 GRID tasks"), 1u) << log.text();
    }
    EXPECT_TRUE(array_is_empty(grid.tasks.tasks));
    // A marker sent from this thread after the close reaches each requester after everything the
    // close sent it: once a requester has answered its marker, the replies it holds are all it gets.
    int answered = 0;
    msgnode_t marker{};
    msgnode_init(marker);
    // The lambda captures nothing so that it can be passed as a plain function pointer; the
    // counter reaches it through the context argument.
    msgnode_attach(
        marker, [](msgnode_t&, const msg_t*, void* count) { ++*static_cast<int*>(count); }, &answered);
    for (PeerThread* peer : {&first, &second}) {
        // The id differs from DetectCameras, so the marker can be told apart from the answer in
        // what the requester has seen.
        msg_t request = header_request(CAMMSG_CheckClocks);
        ASSERT_TRUE(msgnode_send_request(marker, peer->id(), 0, &request));
    }
    ASSERT_TRUE(pollUntil([&] { return answered == 2; }));
    for (PeerThread* peer : {&first, &second}) {
        const std::vector<Seen> seen = peer->seen();
        ASSERT_EQ(seen.size(), 2u) << "one answer, then the marker";
        EXPECT_EQ(seen[0].type, MSGTYPE_Reply);
        EXPECT_TRUE(seen[0].nack);
        EXPECT_EQ(seen[1].msg_id, CAMMSG_CheckClocks);
    }
    msgnode_detach(marker);
    msgnode_term(marker);
    EXPECT_EQ(grid.msgnode.channel, nullptr) << "the close detaches the grid's node";
}

TEST_F(GridMsg, SelectionsTravelByKeyAndComeBackAsRowIds) {
    // Row ids mean something only within one database, so messages name rows by uuid or address.
    // Ids without a row here, such as camera 9, node 77 and photo 3, stand for selections that
    // have no key.
    sqlite3Script("INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
                  "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (1, 1, 'Canon|EOS "
                  "R5|1', '1'), "
                  "(2, 1, 'Canon|EOS R5|2', '2');"
                  "INSERT INTO nodes (id, address, is_network) VALUES (5, '10.0.0.5', 1), (6, '10.0.0.6', 1);"
                  "INSERT INTO photos (id, uuid) VALUES (1, 'photo-1'), (2, 'photo-2');");
    grid_t& grid = openGrid();
    // Gives the local node an address, which the node cases need as its key.
    grid_set_local_address(grid, string_make("192.168.1.20"), string_make("tcp://192.168.1.20:54443"));
    const NodeId local = grid.local_node->nodeId;

    // Writes with `write`, reads back with `read`; the written JSON text and what came back.
    auto round_trip = [&](auto write, auto read, std::string& json) {
        // The lock is held until the read is done, because the reader works on the message inside
        // the builder.
        msgbuilder_lock(grid.builder);
        msg_t* msg = nullptr;
        // A writer that refuses its selection stops the chain before the message is ended. The
        // read is then not tried, so a case that is not written is also not read.
        bool ok = grid_msg_begin(grid, grid.builder, CAMMSG_Connect) && write() &&
                  grid_msg_end(grid, grid.builder, MSGTYPE_Request, &msg);
        json = ok ? json_text(msg) : std::string();
        const bool read_ok = ok && read(msg_data(msg));
        msgbuilder_unlock(grid.builder);
        return std::make_pair(ok, read_ok);
    };
    // Puts a space after each id, the last one too, so the expected texts for lists end in a
    // space: "2 1 ".
    auto ids = [](const auto& list) {
        std::string out;
        for (const auto& id : list)
            out += std::to_string(id.value) + " ";
        return out;
    };

    struct CameraCase {
        const char* name;
        CameraSelectionMode mode;
        s64 id;
        std::vector<s64> list;
        const char* group;
        bool written, read;
        // The closing brace is part of the text, so the match also proves that no further member
        // follows the selection.
        const char* fields; // the selection's JSON members
        // The mode as a number, then the ids or the group name. "3 2 1 " is mode 3 (Multiple) with
        // cameras 2 and 1; "4 " is All, which has no ids.
        const char* back;   // mode and ids read back
    };
    // A single camera without a key makes the write fail, while in a list such ids are left out
    // and the order is kept: {2, 9, 1} is written as the keys of 2 and 1. If none is left, as with
    // {8, 9}, an empty list is still written, and it is the reader that refuses it.
    const CameraCase camera_cases[] = {
        {"all", CAMERASELECTION_All, -1, {}, "", true, true, "\"CameraSelection\":\"All\"}", "4 "},
        {"single",
         CAMERASELECTION_Single,
         2,
         {},
         "",
         true,
         true,
         "\"CameraSelection\":\"Single\",\"CameraKey\":\"Canon|EOS R5|2\"}",
         "1 2"},
        {"single without key", CAMERASELECTION_Single, 9, {}, "", false, false, "", ""},
        {"group",
         CAMERASELECTION_Group,
         -1,
         {},
         "left",
         true,
         true,
         "\"CameraSelection\":\"Group\",\"CameraGroup\":\"left\"}",
         "2 left"},
        {"multiple",
         CAMERASELECTION_Multiple,
         -1,
         {2, 9, 1},
         "",
         true,
         true,
         "\"CameraSelection\":\"Multiple\",\"CameraKeys\":[\"Canon|EOS R5|2\",\"Canon|EOS R5|1\"]}",
         "3 2 1 "},
        {"multiple without keys",
         CAMERASELECTION_Multiple,
         -1,
         {8, 9},
         "",
         true,
         false,
         "\"CameraSelection\":\"Multiple\",\"CameraKeys\":[]}",
         ""},
        {"none", CAMERASELECTION_None, -1, {}, "", false, false, "", ""},
    };
    for (const CameraCase& c : camera_cases) {
        CameraSelection selection;
        selection.mode = c.mode;
        selection.cameraId = CameraId(c.id);
        for (s64 id : c.list)
            selection.cameraIds.push_back(CameraId(id));
        selection.group = c.group;
        CameraSelection back;
        std::string json;
        const auto [written, read] = round_trip(
            [&] { return grid_write_camera_selection(grid, grid.builder, selection); },
            [&](const msgdata_t* data) { return grid_read_camera_selection(grid, data, back); }, json);
        EXPECT_EQ(written, c.written) << c.name;
        EXPECT_EQ(read, c.read) << c.name;
        if (c.written) {
            EXPECT_NE(json.find(c.fields), std::string::npos) << c.name << ": " << json;
        }
        if (!c.read) continue;
        std::string got = std::to_string(back.mode) + " ";
        got += back.mode == CAMERASELECTION_Single     ? std::to_string(back.cameraId.value)
               : back.mode == CAMERASELECTION_Group    ? text(back.group)
               : back.mode == CAMERASELECTION_Multiple ? ids(back.cameraIds)
                                                       : "";
        EXPECT_EQ(got, c.back) << c.name;
    }

    struct NodeCase {
        const char* name;
        NodeSelectionMode mode;
        s64 id;
        std::vector<s64> list;
        bool written, read;
        const char* fields;
        const char* back;
    };
    // The numbers differ from the camera modes: Multiple is 2 and All is 3 here. Node 77 has no
    // row, so {6, 77, 5} comes back as 6 and 5.
    const NodeCase node_cases[] = {
        {"all", NODESELECTION_All, -1, {}, true, true, "\"NodeSelection\":\"All\"}", "3 "},
        {"local node by its address",
         NODESELECTION_Single,
         local.value,
         {},
         true,
         true,
         "\"NodeSelection\":\"Single\",\"NodeKey\":\"192.168.1.20\"}",
         ""},
        {"network node",
         NODESELECTION_Single,
         6,
         {},
         true,
         true,
         "\"NodeSelection\":\"Single\",\"NodeKey\":\"10.0.0.6\"}",
         "1 6"},
        {"multiple",
         NODESELECTION_Multiple,
         -1,
         {6, 77, 5},
         true,
         true,
         "\"NodeSelection\":\"Multiple\",\"NodeKeys\":[\"10.0.0.6\",\"10.0.0.5\"]}",
         "2 6 5 "},
        {"none", NODESELECTION_None, -1, {}, false, false, "", ""},
    };
    for (const NodeCase& c : node_cases) {
        NodeSelection selection;
        selection.mode = c.mode;
        selection.nodeId = NodeId(c.id);
        for (s64 id : c.list)
            selection.nodeIds.push_back(NodeId(id));
        NodeSelection back;
        std::string json;
        const auto [written, read] = round_trip(
            [&] { return grid_write_node_selection(grid, grid.builder, selection); },
            [&](const msgdata_t* data) { return grid_read_node_selection(grid, data, back); }, json);
        EXPECT_EQ(written, c.written) << c.name;
        EXPECT_EQ(read, c.read) << c.name;
        if (c.written) {
            EXPECT_NE(json.find(c.fields), std::string::npos) << c.name << ": " << json;
        }
        if (!c.read) continue;
        // The local node's id is not known when the table is written, so an empty text stands for
        // Single (1) with that id. The None case also has an empty text but has already been
        // skipped as unread.
        const std::string expected = *c.back ? c.back : "1 " + std::to_string(local.value);
        std::string got = std::to_string(back.mode) + " ";
        got += back.mode == NODESELECTION_Single     ? std::to_string(back.nodeId.value)
               : back.mode == NODESELECTION_Multiple ? ids(back.nodeIds)
                                                     : "";
        EXPECT_EQ(got, expected) << c.name;
    }

    struct PhotoCase {
        const char* name;
        PhotoSelectionMode mode;
        s64 id;
        std::vector<s64> list;
        bool written, read;
        const char* fields;
        const char* back;
    };
    // The same rules hold for photos: a single id without a uuid stops the write, and {1, 3, 2}
    // loses only photo 3 and comes back as "2 1 2 ".
    const PhotoCase photo_cases[] = {
        {"all", PHOTOSELECTION_All, -1, {}, true, true, "\"PhotoSelection\":\"All\"}", "3 "},
        {"single",
         PHOTOSELECTION_Single,
         2,
         {},
         true,
         true,
         "\"PhotoSelection\":\"Single\",\"PhotoKey\":\"photo-2\"}",
         "1 2"},
        {"single without uuid", PHOTOSELECTION_Single, 3, {}, false, false, "", ""},
        {"multiple",
         PHOTOSELECTION_Multiple,
         -1,
         {1, 3, 2},
         true,
         true,
         "\"PhotoSelection\":\"Multiple\",\"PhotoKeys\":[\"photo-1\",\"photo-2\"]}",
         "2 1 2 "},
        {"none", PHOTOSELECTION_None, -1, {}, false, false, "", ""},
    };
    for (const PhotoCase& c : photo_cases) {
        PhotoSelection selection;
        selection.mode = c.mode;
        selection.photoId = PhotoId(c.id);
        for (s64 id : c.list)
            selection.photoIds.push_back(PhotoId(id));
        PhotoSelection back;
        std::string json;
        const auto [written, read] = round_trip(
            [&] { return grid_write_photo_selection(grid, grid.builder, selection); },
            [&](const msgdata_t* data) { return grid_read_photo_selection(grid, data, back); }, json);
        EXPECT_EQ(written, c.written) << c.name;
        EXPECT_EQ(read, c.read) << c.name;
        if (c.written) {
            EXPECT_NE(json.find(c.fields), std::string::npos) << c.name << ": " << json;
        }
        if (!c.read) continue;
        std::string got = std::to_string(back.mode) + " ";
        got += back.mode == PHOTOSELECTION_Single     ? std::to_string(back.photoId.value)
               : back.mode == PHOTOSELECTION_Multiple ? ids(back.photoIds)
                                                      : "";
        EXPECT_EQ(got, c.back) << c.name;
    }
}

// Feeds the readers messages that the grid's own writers would not all produce, built from JSON
// text instead of from a selection.
TEST_F(GridMsg, SelectionsFromPeersAreReadAsTheyCome) {
    sqlite3Script(
        "INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
        "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (1, 1, 'Canon|EOS R5|1', "
        "'1');"
        "INSERT INTO nodes (id, address, is_network) VALUES (5, '10.0.0.5', 1);");
    grid_t& grid = openGrid();
    // Each message as a peer might send it, in the JSON form.
    struct Case {
        const char* name;
        const char* json;
        int kind; // 0 camera, 1 node, 2 photo
        bool read;
    };
    // A node key alone is read as Single, whereas a camera key without a mode is refused. Mode
    // names match in any case. The key with quotes must be compared as a plain value and find
    // nothing; as part of the query text it would make the condition true for camera 1.
    const Case cases[] = {
        {"node key without mode reads as Single", "{\"NodeKey\":\"10.0.0.5\"}", 1, true},
        {"node key unknown", "{\"NodeKey\":\"10.0.0.9\"}", 1, false},
        {"node mode unknown", "{\"NodeSelection\":\"Some\",\"NodeKey\":\"10.0.0.5\"}", 1, false},
        {"node None", "{\"NodeSelection\":\"None\"}", 1, false},
        {"camera mode missing", "{\"CameraKey\":\"Canon|EOS R5|1\"}", 0, false},
        {"camera mode in lower case", "{\"CameraSelection\":\"single\",\"CameraKey\":\"Canon|EOS R5|1\"}", 0,
         true},
        {"camera key unknown", "{\"CameraSelection\":\"Single\",\"CameraKey\":\"Canon|EOS R5|9\"}", 0, false},
        {"camera key with SQL in it", "{\"CameraSelection\":\"Single\",\"CameraKey\":\"x' OR '1'='1\"}", 0,
         false},
        {"camera key of the wrong type", "{\"CameraSelection\":\"Single\",\"CameraKey\":5}", 0, false},
        {"camera group without name", "{\"CameraSelection\":\"Group\"}", 0, false},
        {"photo Multiple without keys", "{\"PhotoSelection\":\"Multiple\"}", 2, false},
    };
    for (const Case& c : cases) {
        JsonDocument doc;
        ASSERT_TRUE(json_parse(doc, string_make(c.json))) << c.name;
        msgbuilder_lock(grid.builder);
        msg_t* msg = msg_from_json(grid.builder, doc);
        ASSERT_NE(msg, nullptr) << c.name;
        // Fresh for each case, and only the one chosen by kind is passed to a reader; the other
        // two keep their initial None.
        CameraSelection camera;
        NodeSelection node;
        PhotoSelection photo;
        const bool read = c.kind == 0   ? grid_read_camera_selection(grid, msg_data(msg), camera)
                          : c.kind == 1 ? grid_read_node_selection(grid, msg_data(msg), node)
                                        : grid_read_photo_selection(grid, msg_data(msg), photo);
        msgbuilder_unlock(grid.builder);
        EXPECT_EQ(read, c.read) << c.name;
        // A refused read must not leave a half-filled selection behind. Both checks can run for
        // each kind, because a selection that was not read is at None as well.
        if (!read) {
            EXPECT_EQ(camera.mode, CAMERASELECTION_None) << c.name;
            EXPECT_EQ(node.mode, NODESELECTION_None) << c.name;
        }
        if (c.read && c.kind == 1) {
            EXPECT_EQ(node.nodeId.value, 5) << c.name;
        }
    }
    EXPECT_EQ(sqlite3("SELECT COUNT(*) FROM cameras"), "1") << "the catalogue is untouched";
}

TEST_F(GridMsg, APeersListOfEmptyKeysCostsNoMoreMemoryThanItsBytes) {
    sqlite3Script("INSERT INTO camera_models (id, make, model) VALUES (1, 'Canon', 'EOS R5');"
                  "INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (1, 1, 'Canon|EOS "
                  "R5|1', '1');"
                  "INSERT INTO nodes (id, address, is_network) VALUES (5, '10.0.0.5', 1);"
                  "INSERT INTO photos (id, uuid) VALUES (1, 'photo-1');");
    grid_t& grid = openGrid();
    // A million empty keys, one zero byte each, then one key that names a row: a list a peer may send
    // in one message of about a megabyte.
    struct Case {
        const char* kind;
        u16 modeField;
        u16 keysField;
        const char* key;
    };
    const Case cases[] = {
        {"photo", CAMFIELD_PhotoSelection, CAMFIELD_PhotoKeys, "photo-1"},
        {"camera", CAMFIELD_CameraSelection, CAMFIELD_CameraKeys, "Canon|EOS R5|1"},
        {"node", GRIDFIELD_NodeSelection, GRIDFIELD_NodeKeys, "10.0.0.5"},
    };
    for (const Case& c : cases) {
        // Each zero byte ends one empty key. With photo-1 and its own terminator the block is
        // 1000000 + 7 + 1 = 1000008 bytes and holds 1000001 keys.
        std::string packed(1000000, '\0');
        packed += c.key;
        packed += '\0';
        stringarray_t keys{};
        ASSERT_TRUE(stringarray_init_packed(keys, packed.data(), packed.size())) << c.kind;
        msgbuilder_lock(grid.builder);
        msg_t* msg = nullptr;
        const bool built = grid_msg_begin(grid, grid.builder, CAMMSG_Delete) &&
                           msgbuilder_add_str(grid.builder, c.modeField, string_make("Multiple")) &&
                           msgbuilder_add_astr(grid.builder, c.keysField, keys) &&
                           grid_msg_end(grid, grid.builder, MSGTYPE_Request, &msg);
        // Released whether or not the build succeeded, and before the measurement starts; the
        // reader works from the message alone.
        stringarray_term(keys);
        CameraSelection camera;
        NodeSelection node;
        PhotoSelection photo;
        // Taken after the message is built, so that only the reader's own allocations are counted.
        const u64 before = memory_stat(MEMSTAT_AllocBytes);
        const bool read =
            built &&
            (c.keysField == CAMFIELD_PhotoKeys    ? grid_read_photo_selection(grid, msg_data(msg), photo)
             : c.keysField == CAMFIELD_CameraKeys ? grid_read_camera_selection(grid, msg_data(msg), camera)
                                                  : grid_read_node_selection(grid, msg_data(msg), node));
        const u64 allocated = memory_stat(MEMSTAT_AllocBytes) - before;
        msgbuilder_unlock(grid.builder);
        // Asserted only after the unlock, since a failed assertion leaves the test at once and
        // would otherwise leave the builder locked.
        ASSERT_TRUE(built) << c.kind;
        EXPECT_TRUE(read) << c.kind;
        // The one key that names a row is read, and nothing is built per empty key (a view of each
        // would take tens of megabytes).
        EXPECT_EQ(photo.photoIds.size() + camera.cameraIds.size() + node.nodeIds.size(), 1u) << c.kind;
        // The limit is 1048576 bytes, about one byte per key. Even an 8-byte pointer for each key
        // would need about 8 MB and fail.
        EXPECT_LT(allocated, u64(1) << 20) << c.kind;
    }
}

} // namespace msg_tests
