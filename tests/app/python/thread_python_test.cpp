// The script thread: RunScript requests queued by the handler and run in order, the replies by
// outcome, a stop that drops the queue, and the end of the thread.

#include "qm/app/thread/thread_python.h"

#include "python_test_support.h"
#include "qm/app/thread/worker.h"
#include "qm/core/log.h"
#include "qm/core/thread.h"

#include <chrono>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

// The test thread's requester: sends RunScript requests and collects the replies in arrival order.
class Requester {
public:
    // Attaching comes last, after the builder is ready; from then on handle appends to replies
    // through the this pointer given here.
    Requester() {
        msgnode_init(m_node);
        msgbuilder_init(m_builder);
        msgnode_attach(m_node, &Requester::handle, this);
    }
    ~Requester() {
        msgnode_detach(m_node);
        msgbuilder_term(m_builder);
        msgnode_term(m_node);
    }
    // Sends RunScript with the script (none when empty) and arguments; the request's sequence number.
    u32 send(u32 dst, const std::string& script, const std::vector<std::string>& argv = {}) {
        // Read before the send, the count of requests sent so far is the number this request will
        // carry. The tests compare it with the sequence number of each reply.
        const u32 seq = m_node.num_requests_sent;
        Texts args(argv);
        msgbuilder_lock(m_builder);
        msg_t* msg = nullptr;
        // Once a step fails, ok stays false and the remaining steps are skipped, but the unlock
        // below is still reached before the expectation is checked.
        bool ok = msgbuilder_begin(m_builder, PYTHONMSG_RunScript, MSGDATATYPE_Object);
        if (!script.empty())
            ok = ok && msgbuilder_add_str(m_builder, PYTHONFIELD_Script, string_make(script.c_str()));
        if (!argv.empty()) ok = ok && msgbuilder_add_astr(m_builder, PYTHONFIELD_Argv, args);
        ok = ok && msgbuilder_end(m_builder, &msg) && msgnode_send_request(m_node, dst, 0, msg);
        msgbuilder_unlock(m_builder);
        EXPECT_TRUE(ok);
        return seq;
    }
    // Serves the test thread until `count` replies arrived or 60 s passed.
    bool waitFor(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (replies.size() < count && std::chrono::steady_clock::now() < deadline)
            msg_poll(10, TimeUnit::Milliseconds);
        // More replies than asked for also count as success; expectReplies is the check for an
        // exact number.
        return replies.size() >= count;
    }
    struct Reply {
        u32 seq;
        bool ack;
    };
    std::vector<Reply> replies;

private:
    static void handle(msgnode_t&, const msg_t* msg, void* userctx) {
        // A nack is stored with ack false, so a refused request and a failed script look the same
        // here.
        if (msg_type(msg) == MSGTYPE_Reply)
            static_cast<Requester*>(userctx)->replies.push_back({msg_seq_num(msg), !msg_is_nack(msg)});
    }
    msgnode_t m_node{};
    msgbuilder_t m_builder{};
};

class ScriptThreadTest : public PythonTest {
protected:
    void SetUp() override {
        PythonTest::SetUp();
        // The test thread's router (made by its first attach) lives until the context ends.
        allowLiveBlocks();
        m_api = new StandInApi();
        // The node is initialised here, before the start, and not by the thread, so the test can
        // address requests to it.
        msgnode_init(m_scriptNode);
        thread_init(m_thread);
        worker_start(m_thread, m_scriptNode, "qm script", &pythonthread_main, "starting python thread",
                     m_api->id());
    }
    void TearDown() override {
        msg_send_eom(msgnode_id(m_scriptNode));
        thread_join(m_thread, 0, TimeUnit::Infinite);
        thread_term(m_thread);
        msgnode_term(m_scriptNode);
        delete m_api;
        PythonTest::TearDown();
    }
    std::string script(const std::string& name, const std::string& text) {
        EXPECT_TRUE(m_dir.write(name, text));
        return m_dir.file(name);
    }
    void expectReplies(const Requester& requester, const std::vector<std::pair<u32, bool>>& expected) {
        // Stopping here on a wrong count keeps the loop from reading past the end of replies. It
        // leaves this helper only; the calling test goes on.
        ASSERT_EQ(requester.replies.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(requester.replies[i].seq, expected[i].first) << "reply " << i;
            EXPECT_EQ(requester.replies[i].ack, expected[i].second) << "reply " << i;
        }
    }

    StandInApi* m_api = nullptr;
    msgnode_t m_scriptNode{};
    thread_t m_thread{};
};

TEST_F(ScriptThreadTest, ScriptsRunInRequestOrderAndReplyByOutcome) {
    LogCapture log(LOGCATEGORY_Script);
    Requester requester;
    const u32 dst = msgnode_id(m_scriptNode);
    // The sleep keeps the first script busy, giving the later requests time to queue up behind it.
    const u32 a = requester.send(dst, script("a.py", "import time\ntime.sleep(0.2)\nprint('ran a')\n"));
    // The script prints before it raises, so the log proves that it ran although its reply is a
    // nack.
    const u32 b = requester.send(dst, script("b.py", "print('ran b')\nraise ValueError('b fails')\n"));
    const u32 c = requester.send(dst, script("c.py", "import sys\nprint('ran c', sys.argv[1])\n"), {"arg"});
    const u32 d = requester.send(dst, "");
    ASSERT_TRUE(requester.waitFor(4)) << log.text();
    // The request without a script is refused as soon as the thread reads it; the others are answered
    // in order, by their outcome.
    Requester::Reply refused{};
    // The refusal of d may arrive anywhere among the other replies, so it is taken out before
    // their order is compared.
    std::vector<std::pair<u32, bool>> answered;
    for (const Requester::Reply& reply : requester.replies) {
        if (reply.seq == d)
            refused = reply;
        else
            answered.emplace_back(reply.seq, reply.ack);
    }
    EXPECT_EQ(refused.seq, d);
    EXPECT_FALSE(refused.ack);
    // The failure of b does not hold up c, which still runs and is acknowledged.
    EXPECT_EQ(answered, (std::vector<std::pair<u32, bool>>{{a, true}, {b, false}, {c, true}}));
    const std::vector<std::string> info = log.messages(LOGLEVEL_Info);
    std::vector<std::string> ran;
    for (const std::string& message : info)
        if (message.rfind("ran ", 0) == 0) ran.push_back(message);
    EXPECT_EQ(ran, (std::vector<std::string>{"ran a", "ran b", "ran c arg"})) << log.text();
}

TEST_F(ScriptThreadTest, AStopDropsTheQueueThenLaterScriptsRun) {
    LogCapture log(LOGCATEGORY_Script);
    Requester requester;
    const u32 dst = msgnode_id(m_scriptNode);
    // This script never ends by itself, so a reply to it shows that the stop interrupted it.
    const u32 a = requester.send(dst, script("busy.py", "while True:\n    pass\n"));
    const u32 b = requester.send(dst, script("b.py", "print('ran b')\n"));
    const u32 c = requester.send(dst, script("c.py", "print('ran c')\n"));
    // This object on the test thread reports on and stops the script that runs on the other
    // thread.
    PythonInterp interp(false);
    const auto running_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The stop has to wait until a script is running, because a stop that finds nothing running or
    // queued has no effect, as the next test shows.
    while (!interp.isRunning() && std::chrono::steady_clock::now() < running_by)
        msg_poll(10, TimeUnit::Milliseconds);
    ASSERT_TRUE(interp.isRunning());
    interp.stop();
    ASSERT_TRUE(requester.waitFor(3)) << log.text();
    // Dropped requests are still answered: a is refused because it was interrupted, b and c
    // without having run.
    expectReplies(requester, {{a, false}, {b, false}, {c, false}});
    const std::vector<std::string> errors = log.messages(LOGLEVEL_Error);
    ASSERT_FALSE(errors.empty());
    // The exception's own line is the last error logged, so any traceback lines before it do not
    // matter.
    EXPECT_EQ(errors.back(), "KeyboardInterrupt") << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "ran b") + log.count(LOGLEVEL_Info, "ran c"), 0u);

    // The stop was cleared: the next script runs.
    const u32 d = requester.send(dst, script("d.py", "print('ran d')\n"));
    ASSERT_TRUE(requester.waitFor(4)) << log.text();
    // Index 3 is the fourth reply, after the three refusals.
    EXPECT_EQ(requester.replies[3].seq, d);
    EXPECT_TRUE(requester.replies[3].ack);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "ran d"), 1u) << log.text();
    EXPECT_FALSE(interp.isStopped());
}

TEST_F(ScriptThreadTest, AStopWithNothingRunningOrQueuedNeverRefusesTheNextScript) {
    LogCapture log(LOGCATEGORY_Script);
    Requester requester;
    const u32 dst = msgnode_id(m_scriptNode);
    // One script runs to its end first, so the thread has been through its queue once.
    const u32 a = requester.send(dst, script("a.py", "print('ran a')\n"));
    ASSERT_TRUE(requester.waitFor(1)) << log.text();
    EXPECT_EQ(requester.replies[0].seq, a);
    // A stop that comes after the script ended (the operator's Stop landing late) finds nothing.
    PythonInterp interp(false);
    interp.stop();
    // A stop that stayed set here would refuse the next script, which is sent below.
    EXPECT_FALSE(interp.isStopped());
    const u32 b = requester.send(dst, script("b.py", "print('ran b')\n"));
    ASSERT_TRUE(requester.waitFor(2)) << log.text();
    EXPECT_EQ(requester.replies[1].seq, b);
    EXPECT_TRUE(requester.replies[1].ack);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "ran b"), 1u) << log.text();
}

TEST_F(ScriptThreadTest, EndOfMessagesEndsTheWaitsAndFailsTheQueue) {
    LogCapture log(LOGCATEGORY_Script);
    Requester requester;
    const u32 dst = msgnode_id(m_scriptNode);
    const u32 a = requester.send(
        dst,
        script("wait.py", "import apphooks\napphooks.send_request('hold')\nreply = apphooks.recv_reply()\n"
                          "print('after the end', reply, apphooks.check_status())\n"));
    const u32 b = requester.send(dst, script("b.py", "print('ran b')\n"));
    const u32 c = requester.send(dst, script("c.py", "print('ran c')\n"));
    const auto held_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (m_api->held() == 0 && std::chrono::steady_clock::now() < held_by)
        msg_poll(10, TimeUnit::Milliseconds);
    ASSERT_EQ(m_api->held(), 1u);
    msg_send_eom(dst);
    // After the join the replies have all been sent, so waitFor only needs to collect them.
    ASSERT_TRUE(thread_join(m_thread, 60, TimeUnit::Seconds));
    ASSERT_TRUE(requester.waitFor(3)) << log.text();
    // The waiting script is acknowledged, since it ran on to its normal end after the wait was cut
    // short. The queued ones are refused without running.
    expectReplies(requester, {{a, true}, {b, false}, {c, false}});
    EXPECT_EQ(log.count(LOGLEVEL_Info, "after the end None False"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "ran b") + log.count(LOGLEVEL_Info, "ran c"), 0u);
}

} // namespace
} // namespace qm::test
