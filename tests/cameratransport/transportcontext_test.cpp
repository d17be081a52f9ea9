/*
 * Checks the numbered latches that hold threads until a trigger, and the table that keeps devices
 * pinned while other threads use them. TransportContext objects are handles on shared state: the
 * fixture opens it through a temporary, and each test reaches the same state through its own
 * object. A latch is engaged first, then either released, which gives its waiters true, or
 * cancelled, which gives them false. Staggered releases call a sleeper that the fixture replaces
 * with a recorder, so their timing is checked without real delays. A pin holds a counted reference
 * until it is removed or the context closes.
 */
#include "qm/cameratransport/transportcontext.h"

#include "qm/cameratransport/trdevice.h"
#include "qm/core/memory.h"
#include "qm/core/log.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/threadstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::LogCapture;

namespace {

// Records the sleeps of a staggered release instead of sleeping.
struct SleepLog {
    std::vector<s64> sleeps;
    // The user pointer is the one given to setSleeper, here the fixture's m_sleeps.
    static void record(s64 ms, void* user) { static_cast<SleepLog*>(user)->sleeps.push_back(ms); }
};

} // namespace

class TransportContextTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        TransportContext().open();
        // The sleeper is shared state and now points into this fixture, so TearDown has to reset
        // it before the fixture is destroyed.
        TransportContext::setSleeper(SleepLog::record, &m_sleeps);
    }
    void TearDown() override {
        TransportContext context;
        context.resetAllLatches();
        // Every latch inactive again before the close checks them.
        for (s32 n = 0; n < TRANSPORT_NUM_LATCHES; ++n)
            context.cancelLatch(n);
        context.close();
        TransportContext::setSleeper(nullptr, nullptr);
        CoreTest::TearDown();
    }
    SleepLog m_sleeps;
};

TEST_F(TransportContextTest, LatchIndexesOutsideZeroToNinetyNineAreRefused) {
    LogCapture log(LOGCATEGORY_Camera);
    TransportContext context;
    struct Case {
        s32 index;
        bool valid;
    };
    // The last index is the smallest s32. It is written as a subtraction because 2147483648 does
    // not fit an int, so negating it would not give an int literal.
    const Case cases[] = {{0, true}, {99, true}, {100, false}, {-1, false}, {-2147483647 - 1, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(context.engageLatch(c.index), c.valid) << c.index;
        EXPECT_EQ(context.releaseLatch(c.index), c.valid) << c.index;
        EXPECT_EQ(context.cancelLatch(c.index), c.valid) << c.index;
        const std::string line = "invalid trigger latch: " + std::to_string(c.index);
        // Engage, release and cancel each log the refusal once, which makes three lines for a
        // refused index and none for a valid one.
        EXPECT_EQ(log.count(LOGLEVEL_Error, line), c.valid ? 0u : 3u) << log.text();
    }
    // An index that is too large is refused without blocking or asserting, whereas the negative
    // one below also raises an assertion.
    EXPECT_FALSE(context.waitLatch(100));
    expectAssertions();
    AssertCapture asserts;
    EXPECT_FALSE(context.waitLatch(-1));
    EXPECT_NE(asserts.last().find("latchIndex >= 0"), std::string::npos);
}

TEST_F(TransportContextTest, ReleaseBeforeWaitAnswersAtOnceUntilEngagedAgain) {
    TransportContext context;
    ASSERT_TRUE(context.engageLatch(7));
    ASSERT_TRUE(context.releaseLatch(7));
    EXPECT_TRUE(context.waitLatch(7));
    EXPECT_TRUE(context.waitLatch(7)) << "a released latch stays released";

    // Engaging again arms the released latch anew, so the next wait blocks.
    ASSERT_TRUE(context.engageLatch(7));
    // Starts at -1 so that three states can be told apart: no answer yet, cancelled (0) and
    // released (1).
    std::atomic<int> result{-1};
    pid_t waiter_id = 0;
    std::thread waiter = test::start_thread(waiter_id, [&] { result = context.waitLatch(7) ? 1 : 0; });
    EXPECT_TRUE(test::wait_until_blocked(waiter_id)) << "an engaged latch blocks the waiter";
    EXPECT_EQ(result.load(), -1) << "an engaged latch blocks the waiter";
    context.releaseLatch(7);
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

TEST_F(TransportContextTest, CancelGivesEveryWaiterFalse) {
    TransportContext context;
    ASSERT_TRUE(context.engageLatch(3));
    std::atomic<int> released{0}, cancelled{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        pid_t id = 0;
        // The conditional yields one of the two counters itself, so the increment applies to the
        // atomic that was chosen.
        waiters.push_back(test::start_thread(id, [&] { (context.waitLatch(3) ? released : cancelled)++; }));
        // Each waiter is seen blocked before the next one starts, so the cancel below meets four
        // threads inside waitLatch and not some that have yet to arrive.
        EXPECT_TRUE(test::wait_until_blocked(id)) << "waiter " << i << " did not wait at the engaged latch";
    }
    EXPECT_EQ(released.load() + cancelled.load(), 0);
    context.cancelLatch(3);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released.load(), 0);
    EXPECT_EQ(cancelled.load(), 4);

    ASSERT_TRUE(context.engageLatch(4));
    // Nothing here waits for the thread to block, so the answer must be false whether the cancel
    // comes before the wait or during it.
    std::thread waiter([&] { EXPECT_FALSE(context.waitLatch(4)); });
    context.cancelAllLatches();
    waiter.join();
}

TEST_F(TransportContextTest, StaggeredReleaseSleepsByIndexSteps) {
    struct Case {
        std::vector<s32> engaged;
        s64 interval;
        std::vector<s64> sleeps;
    };
    // Each sleep is the step from the previous engaged index, counted from 0, times the interval.
    // For latches 2 and 5 at 100 ms that gives 2 x 100 = 200, then 3 x 100 = 300. A step of zero
    // length is not slept at all: latch 0 adds no entry, nor does an interval of 0.
    const Case cases[] = {
        {{2, 5}, 100, {200, 300}},
        {{0, 1, 2}, 50, {50, 50}},
        {{0, 99}, 10, {990}},
        {{4}, 0, {}},
        {{}, 1000, {}},
    };
    TransportContext context;
    for (const Case& c : cases) {
        m_sleeps.sleeps.clear();
        for (s32 n : c.engaged)
            context.engageLatch(n);
        // Only latches engaged at this moment count. Latch 5, released by the first case, adds no
        // step to the second.
        ASSERT_TRUE(context.releaseAllLatches(c.interval));
        EXPECT_EQ(m_sleeps.sleeps, c.sleeps) << "interval " << c.interval;
        for (s32 n : c.engaged)
            EXPECT_TRUE(context.waitLatch(n)) << n << " was released";
    }
}

TEST_F(TransportContextTest, ReleaseIntervalThatWouldHoldTheThreadTooLongIsRefused) {
    LogCapture log(LOGCATEGORY_Camera);
    TransportContext context;
    struct Case {
        s32 last_engaged;
        s64 interval;
        bool accepted;
    };
    // The last engaged index times the interval may reach 60000 ms: 99 x 606 = 59994 and 10 x 6000
    // = 60000 pass, while 99 x 607 = 60093 and 10 x 6001 = 60010 do not. With index 0 the product
    // is 0, so even 1000000 passes, but a negative interval is refused for any index. The
    // INT64_MAX / 2 case would overflow a plain multiplication by 50.
    const Case cases[] = {
        {99, -1, false},  {0, -5, false},    {99, 606, true},    {99, 607, false},
        {10, 6000, true}, {10, 6001, false}, {0, 1000000, true}, {50, INT64_MAX / 2, false},
    };
    for (const Case& c : cases) {
        m_sleeps.sleeps.clear();
        context.engageLatch(c.last_engaged);
        EXPECT_EQ(context.releaseAllLatches(c.interval), c.accepted) << c.last_engaged << " x " << c.interval;
        if (!c.accepted) {
            EXPECT_TRUE(m_sleeps.sleeps.empty());
            // Nothing was released: the latch is still engaged and a cancel ends it.
            std::thread waiter([&] { EXPECT_FALSE(context.waitLatch(c.last_engaged)); });
            // Leaves the latch inactive, so that it cannot count as engaged in the next case.
            context.cancelLatch(c.last_engaged);
            waiter.join();
        }
    }
    EXPECT_EQ(log.count(LOGLEVEL_Error, "invalid trigger latch interval: -1 ms"), 1u) << log.text();
}

TEST_F(TransportContextTest, PinnedDeviceIdsShrinkAndAreReused) {
    TransportContext context;
    qm::trdevice_t a{}, b{};
    ASSERT_TRUE(trdevice_create(a));
    ASSERT_TRUE(trdevice_create(b));
    EXPECT_EQ(context.numPinnedDevices(), 0u);
    // Ids start at 1, because 0 is the answer when nothing was pinned.
    const u64 id_a = context.pinDevice(a);
    const u64 id_b = context.pinDevice(b);
    EXPECT_EQ(id_a, 1u);
    EXPECT_EQ(id_b, 2u);
    EXPECT_EQ(memory_refcount(a.impl), 2u) << "the table holds a counted reference";
    qm::trdevice_t out{};
    ASSERT_TRUE(context.pinnedDevice(id_a, out));
    EXPECT_TRUE(trdevice_same(out, a));
    EXPECT_EQ(memory_refcount(a.impl), 3u);
    EXPECT_EQ(context.numPinnedDevices(), 2u);
    // Unpinning the first leaves a hole; unpinning the last shrinks back over it.
    ASSERT_TRUE(context.unpinDevice(id_a, out));
    EXPECT_TRUE(trdevice_same(out, a));
    // Before the unpin there were three references: a, the table and out. The old one in out was
    // given up and the table's moved into it, which leaves two.
    EXPECT_EQ(memory_refcount(a.impl), 2u) << "the table's reference moved out";
    // Still 2 because the count is the length of the table, holes included. Id 2 must keep its
    // place while b is pinned.
    EXPECT_EQ(context.numPinnedDevices(), 2u);
    ASSERT_TRUE(context.unpinDevice(id_b, out));
    EXPECT_TRUE(trdevice_same(out, b));
    EXPECT_EQ(context.numPinnedDevices(), 0u);
    // The table shrank to nothing, so numbering begins at 1 again.
    EXPECT_EQ(context.pinDevice(b), 1u);
    ASSERT_TRUE(context.unpinDevice(1, out));

    expectAssertions();
    AssertCapture asserts;
    EXPECT_FALSE(context.unpinDevice(5, out));
    EXPECT_NE(asserts.last().find("pinnedDevices.size()"), std::string::npos) << asserts.last();
    context.close();
    EXPECT_EQ(context.pinDevice(a), 0u) << "a closed context pins nothing";
    // Opened again because TearDown still works on the latches and closes the context itself.
    context.open();
    trdevice_release(out);
    trdevice_release(a);
    trdevice_release(b);
}

TEST_F(TransportContextTest, ClosingMakesPinnedDevicesAvailableAndReleasesThem) {
    TransportContext context;
    qm::trdevice_t device{};
    ASSERT_TRUE(trdevice_create(device));
    trdevice_set_available(device, false); // handed to a pool thread
    ASSERT_NE(context.pinDevice(device), 0u);
    context.close();
    EXPECT_TRUE(trdevice_is_available(device));
    // Closing gave up the table's reference, so just the test's own handle is left.
    EXPECT_EQ(memory_refcount(device.impl), 1u);
    context.open();
    trdevice_release(device);
}
