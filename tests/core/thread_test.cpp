/*
 * Checks threads, signals and a yielding helper against the real system scheduler. Most thread
 * tests start probe_entry with a Probe that records what the new thread saw, and hold it on a
 * signal where it must still be running. The order then matters: set the signal, join the thread,
 * and only afterwards end the signal or read the plain fields of the Probe. The signal tests cover
 * results, time-outs and waking, and the last test shares a processor with a busy thread to
 * provoke late yields.
 */
#include "qm/core/thread.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/threadhooks.h"
#include "qm/core/time.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/threadstate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;

namespace {

using Clock = std::chrono::steady_clock;

// Cuts down to whole milliseconds, so 49.9 ms gives 49 and a check for at least 50 passes only
// after the full time.
s64 ms_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Carries orders to the started thread and findings back. sleep_ms and release are set before the
// thread is created; os_name is not atomic and may be read only after the join.
struct Probe {
    std::atomic<bool> ran{false};
    std::atomic<bool> context_running{false};
    // Starts at a value the test does not expect, so an entry that never ran cannot pass for
    // record 0 or 1.
    std::atomic<u32> id{999};
    // Linux limits a thread name to 16 bytes including the terminating zero.
    char os_name[16] = {};
    s64 sleep_ms = 0;
    signal_t* release = nullptr;
};

void probe_entry(void* user) {
    Probe* p = static_cast<Probe*>(user);
    p->context_running = context_is_running();
    p->id = get_tls().id;
    pthread_getname_np(pthread_self(), p->os_name, sizeof(p->os_name));
    if (p->sleep_ms) std::this_thread::sleep_for(std::chrono::milliseconds(p->sleep_ms));
    if (p->release) signal_wait(*p->release, 0, TimeUnit::Infinite);
    // Set last, after the sleep and the wait, so a true value shows that the whole entry was run
    // through.
    p->ran = true;
}

// Has the signature of pthread_create and, like it, returns the error code instead of setting
// errno.
int refuse_thread(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) {
    return EAGAIN;
}

} // namespace

class ThreadTest : public CoreTest {};

TEST_F(ThreadTest, ThreadRunsItsEntryInsideItsOwnContextUnderItsName) {
    Probe probe;
    thread_t t;
    thread_init(t);
    // The name has 16 characters, one more than the system keeps: thread_name gives it whole,
    // while os_name loses the final r.
    ASSERT_TRUE(thread_create(t, string_make("qm camera worker"), probe_entry, &probe));
    EXPECT_STREQ(string_cstr(thread_name(t)), "qm camera worker");
    EXPECT_TRUE(thread_join(t, 0, TimeUnit::Infinite));
    // A successful join also releases the record, which leaves the handle empty.
    EXPECT_EQ(t.impl, nullptr);
    EXPECT_FALSE(thread_is_running(t));
    EXPECT_TRUE(probe.ran.load());
    EXPECT_TRUE(probe.context_running.load());
    EXPECT_EQ(probe.id.load(), 1u) << "the thread got its own record after the test thread's 0";
    EXPECT_STREQ(probe.os_name, "qm camera worke") << "the system's name is cut to 15 bytes";
}

TEST_F(ThreadTest, JoinWithoutTimeoutWaitsForTheEnd) {
    Probe probe;
    probe.sleep_ms = 100;
    thread_t t;
    thread_init(t);
    ASSERT_TRUE(thread_create(t, string_make("qm sleeper"), probe_entry, &probe));
    // A time-out of 0 means no limit here, whereas signal_wait takes 0 as a poll. The 100 ms sleep
    // makes the difference visible: a poll would return before ran is set.
    EXPECT_TRUE(thread_join(t, 0, TimeUnit::Milliseconds));
    EXPECT_TRUE(probe.ran.load());
    EXPECT_EQ(t.impl, nullptr);
}

TEST_F(ThreadTest, JoinWithTimeoutGivesUpAtTheDeadlineAndALaterJoinSucceeds) {
    signal_t release;
    signal_init(release);
    Probe probe;
    // Holds the thread until the test sets the signal, so the 50 ms join below cannot succeed by
    // chance.
    probe.release = &release;
    thread_t t;
    thread_init(t);
    ASSERT_TRUE(thread_create(t, string_make("qm waiter"), probe_entry, &probe));
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(thread_join(t, 50, TimeUnit::Milliseconds));
    EXPECT_GE(ms_since(start), 50);
    EXPECT_TRUE(thread_is_running(t));
    EXPECT_NE(t.impl, nullptr) << "a join that gave up released the record";
    signal_set(release, 1);
    EXPECT_TRUE(thread_join(t, 5, TimeUnit::Seconds));
    EXPECT_TRUE(probe.ran.load());
    // Comes after the join because the thread uses the signal until it is released.
    signal_term(release);
}

TEST_F(ThreadTest, EmptyHandleJoinsAtOnce) {
    thread_t t;
    thread_init(t);
    // With no thread in the handle there is nothing to wait for: the join succeeds without using
    // its ten seconds.
    EXPECT_TRUE(thread_join(t, 10, TimeUnit::Seconds));
    EXPECT_FALSE(thread_is_running(t));
    thread_term(t);
}

TEST_F(ThreadTest, CreatingOverAHandleThatHoldsAThreadIsReported) {
    expectAssertions();
    signal_t release;
    signal_init(release);
    Probe probe;
    probe.release = &release;
    thread_t t;
    thread_init(t);
    ASSERT_TRUE(thread_create(t, string_make("qm first"), probe_entry, &probe));
    threadimpl_t* first = t.impl;
    // Created after the first thread has started, so the count covers the refused second creation
    // alone.
    AssertCapture asserts;
    Probe second;
    EXPECT_FALSE(thread_create(t, string_make("qm second"), probe_entry, &second));
    EXPECT_EQ(asserts.count(), 2u);
    EXPECT_EQ(t.impl, first) << "the running thread's handle was replaced";
    signal_set(release, 1);
    EXPECT_TRUE(thread_join(t, 0, TimeUnit::Infinite));
    EXPECT_FALSE(second.ran.load());
    signal_term(release);
}

TEST_F(ThreadTest, ReleasingARunningThreadIsReportedAndLeavesItAlone) {
    expectAssertions();
    signal_t release;
    signal_init(release);
    Probe probe;
    probe.release = &release;
    thread_t t;
    thread_init(t);
    ASSERT_TRUE(thread_create(t, string_make("qm busy"), probe_entry, &probe));
    AssertCapture asserts;
    // Ending the handle of a running thread is refused with one assertion, and the record stays,
    // so the thread can still be released and joined below.
    thread_term(t);
    EXPECT_EQ(asserts.count(), 1u);
    // Compares the text of the failed condition, so rewording that condition in the thread code
    // means changing it here too.
    EXPECT_NE(asserts.last().find("thread_is_running(obj) == false"), std::string::npos);
    EXPECT_NE(t.impl, nullptr);
    signal_set(release, 1);
    EXPECT_TRUE(thread_join(t, 0, TimeUnit::Infinite));
    signal_term(release);
}

TEST_F(ThreadTest, ThreadTheSystemRefusesIsNotLeftRunning) {
    thread_set_start_hook(refuse_thread);
    Probe probe;
    thread_t t;
    thread_init(t);
    // The failure is reported as a log line on standard output, which the last check reads.
    testing::internal::CaptureStdout();
    bool created = thread_create(t, string_make("qm refused"), probe_entry, &probe);
    std::string out = testing::internal::GetCapturedStdout();
    // Taken out again straight after the attempt, since the hook would also refuse threads started
    // later.
    thread_set_start_hook(nullptr);
    EXPECT_FALSE(created);
    EXPECT_EQ(t.impl, nullptr);
    EXPECT_FALSE(thread_is_running(t));
    EXPECT_TRUE(thread_join(t, 0, TimeUnit::Infinite));
    // 11 is EAGAIN on Linux, the code refuse_thread returned. The comparison stops at the bracket
    // and leaves the text after it open.
    EXPECT_NE(out.find("Error:  0] failed to start thread qm refused: 11 ("), std::string::npos) << out;
}

TEST_F(ThreadTest, SignalWaitResults) {
    struct Case {
        const char* name;
        bool set;
        u8 value;
        s64 timeout;
        TimeUnit unit;
        bool expect;
    };
    // Being set and succeeding are different things: a signal set to 0 ends the wait at once but
    // gives false, while 1 and 7 both give true. The time-out is ignored for Infinite and Zero, so
    // 99 with Zero still polls.
    const Case cases[] = {
        {"set to 1, no wait", true, 1, 0, TimeUnit::Milliseconds, true},
        {"set to 1, long wait", true, 1, 10, TimeUnit::Seconds, true},
        {"set to 0", true, 0, 10, TimeUnit::Seconds, false},
        {"set to 7, infinite", true, 7, 0, TimeUnit::Infinite, true},
        {"unset, 10 ms", false, 0, 10, TimeUnit::Milliseconds, false},
        {"unset, zero time-out polls", false, 0, 0, TimeUnit::Milliseconds, false},
        {"unset, Zero unit polls", false, 0, 99, TimeUnit::Zero, false},
        {"unset, negative time-out polls", false, 0, -5, TimeUnit::Seconds, false},
    };
    for (const Case& c : cases) {
        signal_t s;
        signal_init(s);
        if (c.set) signal_set(s, c.value);
        // The second round shows that a wait does not use the signal up.
        for (int round = 0; round < 2; ++round) {
            Clock::time_point start = Clock::now();
            EXPECT_EQ(signal_wait(s, c.timeout, c.unit), c.expect) << c.name << ", wait " << round;
            // Half of the 10 s time-out leaves a slow machine ample room and still exposes a wait
            // that ran its full length.
            EXPECT_LT(ms_since(start), 5000) << c.name << ": no wait may run to the 10 s";
        }
        signal_term(s);
        EXPECT_EQ(s.impl, nullptr);
    }
}

TEST_F(ThreadTest, SignalWaitOfTenMillisecondsTimesOut) {
    signal_t s;
    signal_init(s);
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(signal_wait(s, 10, TimeUnit::Milliseconds));
    EXPECT_GE(ms_since(start), 10);
    signal_term(s);
}

TEST_F(ThreadTest, SignalWakesWaitersOnOtherThreadsAndStaysSetUntilReset) {
    signal_t s;
    signal_init(s);
    std::atomic<int> woken{0};
    std::thread waiters[3];
    for (auto& w : waiters) {
        pid_t id = 0;
        w = test::start_thread(id, [&] {
            if (signal_wait(s, 0, TimeUnit::Infinite)) woken++;
        });
        // Makes sure each thread is really asleep in the wait before the signal is set; otherwise
        // a late thread would find it already set and waking would go untested.
        EXPECT_TRUE(test::wait_until_blocked(id)) << "a waiter did not wait for the signal";
    }
    EXPECT_EQ(woken.load(), 0) << "woken before the signal was set";
    signal_set(s, 1);
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(woken.load(), 3);
    // Three waits have succeeded and the signal is still set; only the reset below clears it.
    EXPECT_TRUE(signal_wait(s, 0, TimeUnit::Milliseconds));
    signal_reset(s);
    EXPECT_FALSE(signal_wait(s, 0, TimeUnit::Milliseconds));
    signal_term(s);
}

TEST_F(ThreadTest, NullSignalNeitherWaitsNorSucceeds) {
    // Left without signal_init on purpose: setting and resetting it do nothing, and even an
    // infinite wait returns false instead of hanging.
    signal_t s;
    signal_set(s, 1);
    signal_reset(s);
    EXPECT_FALSE(signal_wait(s, 0, TimeUnit::Infinite));
    signal_term(s);
}

// A busy thread on this thread's processor, sharing it on equal terms, takes it for its whole turn
// when the thread yields. One late yield after many prompt ones (a thread of lower priority getting
// its turn now and then) leaves the caller yielding; a late yield soon after another one makes it
// keep the processor.
TEST_F(ThreadTest, OnlyLateYieldsCloseTogetherMakeTheCallerKeepItsProcessor) {
    test::BusyNeighbour busy;
    if (!busy.pinned()) GTEST_SKIP() << "the thread cannot be pinned";
    test::FakeClock clock; // the clock stands still: a while of keeping does not run out
    constexpr s64 SLOW_US = 200, KEEP_MS = 100;
    yieldkeep_t keep;
    keep.yields_since_late = YIELDKEEP_AGAIN; // as after many prompt yields
    // Yields until one comes back late; returns the prompt yields counted before it.
    auto yield_until_late = [&] {
        // The count has to be read before the yield, because a late yield puts it back to 0. That
        // 0, or a false return, ends the loop.
        u32 before = 0;
        do {
            before = keep.yields_since_late;
            if (!thread_yield_unless_late(keep, SLOW_US, KEEP_MS)) break;
        } while (keep.yields_since_late != 0);
        return before;
    };
    // The count began at YIELDKEEP_AGAIN, so even if the very first yield is late it has enough
    // prompt ones before it.
    EXPECT_GE(yield_until_late(), YIELDKEEP_AGAIN);
    EXPECT_EQ(keep.keep_until, 0u) << "one late yield after many prompt ones keeps nothing";
    // The busy thread stays: the next late yield comes within a few yields (if not, the one after).
    for (;;) {
        const u32 before = yield_until_late();
        // A gap of YIELDKEEP_AGAIN or more counts as an isolated late yield again, so the loop
        // tries once more until two fall close together.
        if (before < YIELDKEEP_AGAIN) break;
        EXPECT_EQ(keep.keep_until, 0u) << "a late yield after " << before << " prompt ones";
    }
    EXPECT_GT(keep.keep_until, time_ticks()) << "a late yield soon after another one keeps the processor";
    EXPECT_FALSE(thread_yield_unless_late(keep, SLOW_US, KEEP_MS)) << "while it keeps it, it does not yield";
    // Moves the clock exactly to the end of the keeping time; at that moment the caller already
    // yields again.
    clock.advance(KEEP_MS, TimeUnit::Milliseconds);
    EXPECT_TRUE(thread_yield_unless_late(keep, SLOW_US, KEEP_MS)) << "the while of keeping ran out";
}
