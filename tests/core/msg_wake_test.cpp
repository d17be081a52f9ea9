// Waiting for messages beside other inputs: the wake descriptor of a channel and of a thread's
// message router, and the announcement that keeps a published entry from being slept through.

#include "qm/core/channel.h"
#include "qm/core/msgnode.h"

#include "qm/core/context.h"
#include "support/core_fixture.h"
#include "msgnode_fixtures.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>

using namespace qm;
using qm::test::CoreTest;
using qm::test::Inbox;
using qm::test::run_on_thread;
using qm::test::ServingThread;
using qm::test::ValueMsg;

namespace {

// Whether the descriptor becomes readable within the time.
bool readable_within(int fd, int ms) {
    pollfd item{fd, POLLIN, 0};
    return ::poll(&item, 1, ms) == 1 && (item.revents & POLLIN);
}

class MsgWakeTest : public CoreTest {};

TEST_F(MsgWakeTest, WriterWakesAReaderWaitingOnTheDescriptor) {
    channel_t ch;
    channel_init(ch);
    ASSERT_TRUE(channel_create(ch));
    channel_attach(ch);
    const int fd = channel_wake_fd(ch);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(channel_wake_fd(ch), fd) << "one descriptor per channel";

    ASSERT_TRUE(channel_wait_begin(ch)) << "an empty channel may be waited for";
    EXPECT_FALSE(readable_within(fd, 0));
    std::thread writer([&] {
        context_init();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const char byte = 'x';
        EXPECT_TRUE(channel_write(ch, 0, &byte, 1));
        context_term();
    });
    EXPECT_TRUE(readable_within(fd, 60000)) << "the write must wake the wait";
    writer.join();
    channel_wait_end(ch);
    EXPECT_FALSE(readable_within(fd, 0)) << "the end of the wait empties the descriptor";

    // An entry already there: no wait is announced, so nothing can be slept through.
    EXPECT_FALSE(channel_wait_begin(ch));
    const void* bytes = nullptr;
    u64 size = 0;
    ASSERT_TRUE(channel_read_lock(ch, &bytes, &size));
    channel_read_unlock(ch);
    EXPECT_TRUE(channel_wait_begin(ch));
    channel_wait_end(ch);

    // A write without an announced wait leaves the descriptor quiet (no stale wake-ups).
    const char byte = 'y';
    EXPECT_TRUE(channel_write(ch, 0, &byte, 1));
    EXPECT_FALSE(readable_within(fd, 0));
    channel_detach(ch);
    channel_destroy(ch);
    channel_term(ch);
}

TEST_F(MsgWakeTest, EndOfMessagesEndsTheWait) {
    channel_t ch;
    channel_init(ch);
    ASSERT_TRUE(channel_create(ch));
    channel_attach(ch);
    const int fd = channel_wake_fd(ch);
    ASSERT_TRUE(channel_wait_begin(ch));
    std::thread writer([&] {
        context_init();
        EXPECT_TRUE(channel_write_eom(ch));
        context_term();
    });
    EXPECT_TRUE(readable_within(fd, 60000));
    writer.join();
    channel_wait_end(ch);
    EXPECT_FALSE(channel_wait_begin(ch)) << "end-of-messages is never waited through";
    channel_detach(ch);
    channel_destroy(ch);
    channel_term(ch);
}

TEST_F(MsgWakeTest, RequestFromAnotherThreadWakesTheRouterDescriptor) {
    // On a thread of its own: a thread's router lives until its core context ends.
    run_on_thread([] {
        EXPECT_EQ(msg_wake_fd(), -1) << "no router before the first attach";
        msgnode_t node;
        msgnode_init(node);
        Inbox inbox;
        ASSERT_TRUE(msgnode_attach(node, &Inbox::handler, &inbox));
        const int fd = msg_wake_fd();
        ASSERT_GE(fd, 0);
        const u32 target = msgnode_id(node);

        msgnode_t sender;
        msgnode_init(sender);
        Inbox senderInbox;
        ASSERT_TRUE(msg_wait_begin());
        // The other thread sends its request as soon as it runs, then serves until end-of-messages.
        ServingThread thread(
            [&] {
                ASSERT_TRUE(msgnode_attach(sender, &Inbox::handler, &senderInbox));
                ValueMsg request(2001, 7);
                EXPECT_TRUE(msgnode_send_request(sender, target, 0, request.get()));
            },
            [&] { msgnode_detach(sender); });
        thread.start();
        EXPECT_TRUE(readable_within(fd, 60000)) << "a message for this thread ends the wait";
        msg_wait_end();
        msg_poll(0, TimeUnit::Zero);
        ASSERT_EQ(inbox.messages.size(), 1u);
        msgnode_send_ack(node, &inbox.messages[0].header, nullptr);

        // A message between two nodes of this thread waits in a side channel: no wait is announced.
        msgnode_t local;
        msgnode_init(local);
        Inbox localInbox;
        ASSERT_TRUE(msgnode_attach(local, &Inbox::handler, &localInbox));
        ValueMsg event(2003, 1);
        ASSERT_TRUE(msgnode_send_request(local, target, 0, event.get()));
        EXPECT_FALSE(msg_wait_begin());
        msg_poll(0, TimeUnit::Zero);
        ASSERT_EQ(inbox.messages.size(), 2u);
        msgnode_send_ack(node, &inbox.messages[1].header, nullptr);
        msg_poll(0, TimeUnit::Zero);
        EXPECT_TRUE(msg_wait_begin());
        msg_wait_end();

        msg_send_eom(msgnode_id(sender));
        thread.join();
        msgnode_term(sender);
        msgnode_detach(local);
        msgnode_term(local);
        msgnode_detach(node);
        msgnode_term(node);
    });
}

} // namespace
