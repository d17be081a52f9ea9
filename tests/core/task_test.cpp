/*
 * Exercises the task tracker, which counts the answers a unit of work still awaits and finds tasks
 * again by a number called the mapping. A new task awaits one answer; task_incr adds more,
 * task_decr takes one off and reports when the last has come, and task_result tells whether none
 * failed. Discard takes effect once nothing is pending, and the tracker is ended after its tasks
 * are gone. The last test runs this over real messages: a service thread splits jobs among workers
 * on a second thread and matches their replies through the mapping.
 */
#include "qm/core/task.h"

#include "qm/core/msg.h"
#include "qm/core/msgnode.h"
#include "support/core_fixture.h"
#include "msgnode_fixtures.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::header_msg;
using qm::test::Inbox;
using qm::test::run_on_thread;
using qm::test::ServingThread;
using qm::test::ValueMsg;

namespace {

struct TaskPayload {
    u32 a;
    u64 b;
};

// Cancels and discards every task of a tracker, then ends it; returns how many were discarded.
template <typename T> u64 tracker_shutdown(tasktracker_t<T>& tracker) {
    // A copy of the list is walked, because discarding a task takes it out of tracker.tasks and
    // would disturb an iteration over the array itself.
    std::vector<task_t<T>*> live(begin(tracker.tasks), end(tracker.tasks));
    for (task_t<T>* task : live)
        task_cancel(task);
    // Discard must follow cancel: a task that still awaits answers is kept in the tracker, and
    // cancelling brings its pending count to 0.
    for (task_t<T>* task : live)
        tasktracker_discard(tracker, task);
    tasktracker_term(tracker);
    // The size comes from the copy, since the tracker's own array has been emptied by now.
    return live.size();
}

} // namespace

class TaskTest : public CoreTest {};

TEST_F(TaskTest, MappingsCountUpFromOneWithAZeroedPayload) {
    tasktracker_t<TaskPayload> tracker;
    task_t<TaskPayload>* first = tasktracker_new(tracker);
    task_t<TaskPayload>* second = tasktracker_new(tracker);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->mapping, 1u);
    EXPECT_EQ(second->mapping, 2u);
    // A new task already awaits one answer, so work split into n parts needs n - 1 calls of
    // task_incr, not n.
    EXPECT_EQ(first->num_pending, 1u);
    EXPECT_TRUE(task_result(first));
    EXPECT_EQ(task_obj(first)->a, 0u);
    EXPECT_EQ(task_obj(first)->b, 0u);
    EXPECT_EQ(tasktracker_find(tracker, 2), second);
    EXPECT_EQ(tasktracker_find(tracker, 1), first);
    EXPECT_EQ(tracker_shutdown(tracker), 2u);
}

TEST_F(TaskTest, MappingSkipsZeroWhenTheCounterWraps) {
    tasktracker_t<u32> tracker;
    // Puts the counter at its last 32-bit value: the first task gets 0xFFFFFFFF, the next
    // increment wraps to 0, and 0 is passed over so that the second task gets 1.
    tracker.next_mapping = 0xFFFFFFFFu;
    task_t<u32>* last = tasktracker_new(tracker);
    task_t<u32>* wrapped = tasktracker_new(tracker);
    ASSERT_NE(last, nullptr);
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(last->mapping, 0xFFFFFFFFu);
    EXPECT_EQ(wrapped->mapping, 1u);
    EXPECT_EQ(tasktracker_find(tracker, 1), wrapped);
    EXPECT_EQ(tasktracker_find(tracker, 0xFFFFFFFFu), last);
    tracker_shutdown(tracker);
}

TEST_F(TaskTest, TaskForThreeSubRequestsFinishesAtTheThirdAnswer) {
    struct Case {
        bool failed[3];
        bool result;
    };
    // One failure decides the result wherever it falls: in the second row the first answer fails
    // and the two good ones after it do not repair that.
    const Case cases[] = {
        {{false, false, false}, true},
        {{true, false, false}, false},
        {{false, false, true}, false},
        {{true, true, true}, false},
    };
    for (const Case& c : cases) {
        tasktracker_t<u32> tracker;
        task_t<u32>* task = tasktracker_new(tracker);
        ASSERT_NE(task, nullptr);
        // Pending goes from the initial 1 to 3. The answers then take it to 2, 1 and 0, and only
        // the step to 0 returns true.
        task_incr(task);
        task_incr(task);
        EXPECT_FALSE(task_decr(task, c.failed[0]));
        EXPECT_FALSE(task_decr(task, c.failed[1]));
        EXPECT_TRUE(task_decr(task, c.failed[2]));
        EXPECT_EQ(task_result(task), c.result);
        tasktracker_discard(tracker, task);
        tasktracker_term(tracker);
    }
}

TEST_F(TaskTest, DiscardOfATaskStillAwaitingAnAnswerKeepsItFindable) {
    tasktracker_t<u32> tracker;
    task_t<u32>* task = tasktracker_new(tracker);
    ASSERT_NE(task, nullptr);
    // One answer is still pending, so this call must leave the task in place; a late reply can
    // then still find its task by mapping.
    tasktracker_discard(tracker, task);
    EXPECT_EQ(tasktracker_find(tracker, 1), task);
    EXPECT_TRUE(task_decr(task, false));
    tasktracker_discard(tracker, task);
    // Capturing starts here so that the count covers the failed lookup alone.
    AssertCapture capture;
    EXPECT_EQ(tasktracker_find(tracker, 1), nullptr);
    EXPECT_EQ(capture.count(), 1u) << "a lookup that finds nothing is reported";
    expectAssertions();
    tasktracker_term(tracker);
}

TEST_F(TaskTest, CancelledTasksAreDiscardedAndTheTrackerEndsEmpty) {
    tasktracker_t<TaskPayload> tracker;
    for (int i = 0; i < 5; ++i) {
        task_t<TaskPayload>* task = tasktracker_new(tracker);
        ASSERT_NE(task, nullptr);
        // Leaves two answers pending on each task, so cancelling has to clear more than the
        // initial one.
        task_incr(task);
    }
    task_t<TaskPayload>* third = tasktracker_find(tracker, 3);
    // Cancelling drops the pending count straight to 0 and marks the result as failed, but the
    // task stays in the tracker; that is why the shutdown below still counts 5. It cancels this
    // task a second time, which does no harm.
    task_cancel(third);
    EXPECT_FALSE(task_result(third));
    EXPECT_EQ(third->num_pending, 0u);
    EXPECT_EQ(tracker_shutdown(tracker), 5u);
    EXPECT_TRUE(array_is_empty(tracker.tasks));
}

TEST_F(TaskTest, AnswerAfterTheLastOneIsAnAssertion) {
    tasktracker_t<u32> tracker;
    task_t<u32>* task = tasktracker_new(tracker);
    ASSERT_NE(task, nullptr);
    EXPECT_TRUE(task_decr(task, false));
    AssertCapture capture;
    // The only expected answer has already come. The surplus one is reported once, returns false
    // so that no caller finishes the task twice, and its failure flag is ignored.
    EXPECT_FALSE(task_decr(task, true));
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_TRUE(task_result(task)) << "an answer past the end changed the result";
    expectAssertions();
    tasktracker_discard(tracker, task);
    tasktracker_term(tracker);
}

// A service fans each request out to three workers on another thread, using the task's mapping as
// the user id of the sub-requests, and answers the original request once all three replied: an ack
// when all succeeded, a nack when any failed.
TEST_F(TaskTest, ServiceAnswersOnceEverySubRequestHasBeenAnswered) {
    constexpr u16 MSG_Job = 2101, MSG_Part = 2102;
    constexpr u32 JOBS = 50;
    // The nodes belong to the test's own stack frame but are attached and detached in the pool's
    // callbacks, so they may be ended only after the pool has been joined.
    msgnode_t workers[3];
    for (auto& w : workers)
        msgnode_init(w);

    // Worker k fails the part of every job whose value is a multiple of (k + 5).
    struct WorkerCtx {
        u32 fail_every;
    } ctx[3] = {{5}, {6}, {7}};
    ServingThread pool(
        [&] {
            auto handle = [](msgnode_t& node, const msg_t* msg, void* user) {
                u32 value = 0;
                ASSERT_TRUE(qm::test::msg_value(msg, value));
                // Value 30, for example, is failed by workers 0 and 1 (30 % 5 and 30 % 6 are 0)
                // and accepted by worker 2 (30 % 7 is 2).
                const bool fail = value % static_cast<WorkerCtx*>(user)->fail_every == 0;
                EXPECT_TRUE(msgnode_reply(node, msg, nullptr, !fail));
            };
            for (int i = 0; i < 3; ++i)
                ASSERT_TRUE(msgnode_attach(workers[i], handle, &ctx[i]));
        },
        [&] {
            for (auto& w : workers)
                msgnode_detach(w);
        });
    pool.start();

    run_on_thread([&] {
        struct Job {
            // The answer goes out from a later handler call, when the request is no longer at
            // hand, so the task keeps its own copy of the header to reply to.
            msg_t request; // the original request's header
            u32 value;
        };
        struct Service {
            tasktracker_t<Job> tracker;
            msgnode_t* workers;
        } service{{}, workers};
        auto handle = [](msgnode_t& node, const msg_t* msg, void* user) {
            auto* s = static_cast<Service*>(user);
            // Client requests and worker replies arrive at this one handler; the message type
            // tells them apart.
            if (msg_type(msg) == MSGTYPE_Request) {
                task_t<Job>* task = tasktracker_new(s->tracker);
                if (!task) {
                    msgnode_send_nack(node, msg, nullptr);
                    return;
                }
                // Copies the header only. The value behind it is read separately on the next line.
                std::memcpy(&task_obj(task)->request, msg, sizeof(msg_t));
                ASSERT_TRUE(qm::test::msg_value(msg, task_obj(task)->value));
                // Raises the count to 3 before the first part is sent, so no reply can bring it to
                // 0 too early.
                task_incr(task);
                task_incr(task);
                for (int i = 0; i < 3; ++i) {
                    ValueMsg part(MSG_Part, task_obj(task)->value);
                    EXPECT_TRUE(
                        msgnode_send_request(node, msgnode_id(s->workers[i]), task->mapping, part.get()));
                }
                return;
            }
            task_t<Job>* task = tasktracker_find(s->tracker, msg_user_id(msg));
            // The first two replies end here. The third makes task_decr return true and goes on to
            // answer the client; a nack is counted as a failed answer.
            if (!task || !task_decr(task, msg_is_nack(msg))) return;
            ValueMsg answer(MSG_Job, task_obj(task)->value);
            EXPECT_TRUE(msgnode_reply(node, &task_obj(task)->request, answer.get(), task_result(task)));
            // Has to come after the reply, which reads the header and the value out of the task.
            tasktracker_discard(s->tracker, task);
        };
        msgnode_t service_node, client;
        msgnode_init(service_node);
        msgnode_init(client);
        Inbox answers;
        ASSERT_TRUE(msgnode_attach(service_node, handle, &service));
        ASSERT_TRUE(msgnode_attach(client, &Inbox::handler, &answers));
        // The value doubles as the request's user id, so an answer can be checked without relying
        // on the order of arrival.
        for (u32 v = 1; v <= JOBS; ++v) {
            ValueMsg job(MSG_Job, v);
            ASSERT_TRUE(msgnode_send_request(client, msgnode_id(service_node), v, job.get()));
        }
        while (answers.messages.size() < JOBS)
            msg_poll(50, TimeUnit::Milliseconds);

        for (const auto& answer : answers.messages) {
            const u32 v = msg_user_id(&answer.header);
            // Mirrors the workers' rule: job 35 is a nack because of 5 and 7, job 11 an ack.
            const bool any_failed = v % 5 == 0 || v % 6 == 0 || v % 7 == 0;
            EXPECT_EQ(msg_is_nack(&answer.header), any_failed) << "job " << v;
            EXPECT_EQ(answer.value, v);
        }
        EXPECT_EQ(msgnode_num_outstanding(client), 0u);
        EXPECT_EQ(msgnode_num_outstanding(service_node), 0u);
        EXPECT_EQ(array_size(service_node.outstanding_replies), 0u);
        EXPECT_TRUE(array_is_empty(service.tracker.tasks));
        tasktracker_term(service.tracker);
        // Ends the pool's serving, which pool.join() below waits for.
        EXPECT_TRUE(msg_send_eom(msgnode_id(workers[0])));
        msgnode_detach(service_node);
        msgnode_detach(client);
        msgnode_term(service_node);
        msgnode_term(client);
    });
    pool.join();
    for (auto& w : workers)
        msgnode_term(w);
}
