/*
 * Exercises named resources whose numbered slots are shared between handles, the list that keeps
 * slot data alive after the last handle closes, pins that carry a resource from one thread to
 * another, and the file contents built on top. Most resource tests store a counted payload through
 * a lock and unlock pair, read it back through acquire and release, and use the tracker's totals
 * to see when data was really freed. The file tests load, save and lock files in a temporary
 * folder and compare content, times and versions. Every extra thread calls context_init first and
 * closes its handle before context_term.
 */
#include "qm/core/resource.h"

#include "qm/core/buffer.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "support/threadstate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace qm {
namespace {

using test::AssertCapture;
using test::LogCapture;
using test::TempDir;

// Slot data for the tests: a block of tagged memory that knows its own value, so that a reader can
// tell whole data from torn or freed data. The release function counts what it frees.
struct SlotPayload {
    u64 value;
    u64 check; // ~value
};

// Shared by all threads of a test. The counters are atomic, but the vector needs the lock, since
// payloads may be released on several threads at once. Tests read the vector without the lock only
// while no other thread is running.
struct Tracker {
    std::atomic<int> made{0};
    std::atomic<int> released{0};
    std::mutex lock;
    std::vector<u64> released_values;
};

// The caller owns the block until it passes it to resource_unlock together with payload_release
// and the same tracker.
SlotPayload* payload_new(Tracker& tracker, u64 value) {
    auto* p = static_cast<SlotPayload*>(memory_alloc(sizeof(SlotPayload), 0, make_tag("tst"), 0));
    p->value = value;
    p->check = ~value;
    tracker.made++;
    return p;
}

// The userctx must be the tracker that counted the payload in payload_new, or made and released
// never balance. The value is recorded before memory_free, because the block can't be read
// afterwards, and the counter goes up last.
void payload_release(void* data, void* userctx) {
    auto* tracker = static_cast<Tracker*>(userctx);
    auto* p = static_cast<SlotPayload*>(data);
    {
        std::lock_guard<std::mutex> lock(tracker->lock);
        tracker->released_values.push_back(p->value);
    }
    memory_free(p);
    tracker->released++;
}

// Null counts as not whole, so a caller that accepts an empty slot has to test for null first, as
// the thread test does.
bool payload_whole(const void* data) {
    auto* p = static_cast<const SlotPayload*>(data);
    return p && p->check == ~p->value;
}

// Writes new data into a slot of the handle, releasing the data it replaces.
void put(resource_t& h, u32 slot, Tracker& tracker, u64 value) {
    // The lock hands over the old data, and the writer frees it while no reader can hold the slot.
    // The version from the lock is advanced before the unlock, so the new data counts as the next
    // version. A failed ASSERT here leaves only this function, not the calling test.
    void* old = nullptr;
    Version version;
    ASSERT_TRUE(resource_lock(h, slot, &old, nullptr, &version));
    if (old) payload_release(old, &tracker);
    version.advance();
    resource_unlock(h, slot, payload_new(tracker, value), sizeof(SlotPayload), version, payload_release,
                    &tracker);
}

// The value in a slot, or -1 when it holds nothing.
s64 peek(resource_t& h, u32 slot) {
    void* data = nullptr;
    // A failed acquire gives -2, apart from the -1 of an empty slot; a check for >= 0 treats both
    // as no data. After a successful acquire the release is due even when the slot is empty, or a
    // later writer would wait for this hold.
    if (!resource_acquire(h, slot, &data, nullptr, nullptr)) return -2;
    const s64 value = data ? s64(static_cast<SlotPayload*>(data)->value) : -1;
    resource_release(h, slot);
    return value;
}

// The returned string owns its memory, and the caller has to end it with string_term.
string_t name(const std::string& text) {
    string_t s;
    string_init(s);
    string_copy_cstr(s, text.c_str());
    return s;
}

// Opens the resource of a name (an owned copy of the name is used and dropped).
bool open(resource_t& h, const std::string& text) {
    string_t s = name(text);
    const bool ok = resource_open_named(h, s);
    string_term(s);
    return ok;
}

// The Config object is gone on return but the value stays in force, which the tests rely on. The
// default of "5" is the number of resources the tests without a setting expect to stay cached.
void set_cache_length(const char* value) {
    Config config;
    ASSERT_TRUE(config.bind(string_make("qm.resource_cache"), string_make("5")));
    config.setValue(string_make(value));
}

// Cached data outlives the tests' handles until the runtime ends, so leaks are judged by the memory
// report of the end instead of the block count.
class ResourceTest : public test::CoreTest {
protected:
    void SetUp() override {
        test::CoreTest::SetUp();
        allowLiveBlocks();
    }
    void TearDown() override {
        // The capture has to start before the base TearDown, which ends the runtime and prints the
        // memory report. The comma in the searched text matters: ", 10 leaks" does not contain ",
        // 0 leaks". The tracker is compared last, because cached data is released only when the
        // runtime ends.
        testing::internal::CaptureStdout();
        test::CoreTest::TearDown();
        const std::string report = testing::internal::GetCapturedStdout();
        EXPECT_NE(report.find(", 0 leaks"), std::string::npos) << report;
        EXPECT_EQ(tracker.made.load(), tracker.released.load()) << "slot data was never released";
    }
    // Cached slots keep this address as their release context until TearDown ends the runtime, so
    // the tracker lives in the fixture; one local to a test body would be gone by then.
    Tracker tracker;
};

TEST_F(ResourceTest, SixClosedResourcesLeaveTheLastFiveCached) {
    LogCapture log(LOGCATEGORY_General, LOGLEVEL_Verbose);
    for (u64 i = 0; i < 6; ++i) {
        ResourceScope h;
        ASSERT_TRUE(open(h, "res" + std::to_string(i)));
        put(h, 0, tracker, i);
        // Closing here rather than at the end of the scope lets the log be checked within the
        // round. The leading number in the log line is the slot, not a count.
        resource_close(h);
        EXPECT_EQ(log.count(LOGLEVEL_Verbose, "0 cached: res" + std::to_string(i)), 1u) << log.text();
    }
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "0 purged: res0"), 1u) << log.text();
    // Six cached lines and one purged line, and nothing else.
    EXPECT_EQ(log.messages(LOGLEVEL_Verbose).size(), 7u) << log.text();
    EXPECT_EQ(tracker.released.load(), 1);
    EXPECT_EQ(tracker.released_values, std::vector<u64>{0});

    ResourceScope h;
    for (u64 i = 1; i < 6; ++i) {
        ASSERT_TRUE(open(h, "res" + std::to_string(i)));
        EXPECT_EQ(peek(h, 0), s64(i)) << "the cached data of res" << i;
    }
    ASSERT_TRUE(open(h, "res0"));
    EXPECT_EQ(peek(h, 0), -1) << "a purged resource comes back empty";
}

TEST_F(ResourceTest, CacheLengthFollowsTheSetting) {
    struct Case {
        const char* setting;
        int kept; // of this case's three resources, and of all resources alive afterwards
    };
    // The order of the cases matters, as each starts with what the one before left cached. "0"
    // must also drop the three resources kept under "7", and "not a number" acts like 0 and drops
    // the two kept under "2".
    const Case cases[] = {{"7", 3}, {"0", 0}, {"2", 2}, {"not a number", 0}, {"3", 3}};
    int made_before = 0;
    for (const Case& c : cases) {
        set_cache_length(c.setting);
        for (int i = 0; i < 3; ++i) {
            ResourceScope h;
            ASSERT_TRUE(open(h, std::string(c.setting) + std::to_string(i)));
            put(h, 2, tracker, u64(made_before + i));
        }
        made_before += 3;
        EXPECT_EQ(tracker.made.load() - tracker.released.load(), c.kept) << "setting " << c.setting;
        ResourceScope h;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(open(h, std::string(c.setting) + std::to_string(i)));
            const bool cached = peek(h, 2) >= 0;
            // The oldest go first: with setting 2, resource 0 is gone while 1 and 2 are still
            // cached.
            EXPECT_EQ(cached, i >= 3 - c.kept) << "setting " << c.setting << ", resource " << i;
        }
    }
}

TEST_F(ResourceTest, HandleThatOnlyOpenedClosesWithoutCaching) {
    LogCapture log(LOGCATEGORY_General, LOGLEVEL_Verbose);
    const u64 blocks = memory_stat(MEMSTAT_LiveBlocks);
    {
        ResourceScope a, b;
        ASSERT_TRUE(open(a, "only-opened"));
        ASSERT_TRUE(open(b, "only-opened"));
        EXPECT_EQ(a.impl, b.impl) << "one name, one resource";
        // Opening alone touches no slot, so there is nothing to cache at the close and the log
        // stays empty.
        EXPECT_EQ(a.mask, 0u);
    }
    EXPECT_TRUE(log.messages(LOGLEVEL_Verbose).empty()) << log.text();
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), blocks) << "the resource outlived its last handle";

    ResourceScope h;
    // A refused name leaves the handle closed, and slot calls on a closed handle return false.
    EXPECT_FALSE(resource_open_named(h, string_make("")));
    EXPECT_EQ(h.impl, nullptr);
    EXPECT_FALSE(resource_acquire(h, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(resource_lock(h, 0, nullptr, nullptr, nullptr));
}

TEST_F(ResourceTest, ReopenedResourceKeepsItsPlaceInTheCache) {
    LogCapture log(LOGCATEGORY_General, LOGLEVEL_Verbose);
    // Five resources fill the list to its default length without purging any.
    for (int i = 0; i < 5; ++i) {
        ResourceScope h;
        ASSERT_TRUE(open(h, "r" + std::to_string(i)));
        put(h, 1, tracker, u64(i));
    }
    // r0 is in use again: the next resource pushes it out of the list all the same, but its data
    // stays with the handle, and it is cached anew (as the newest) when the handle closes.
    ResourceScope r0;
    ASSERT_TRUE(open(r0, "r0"));
    EXPECT_EQ(peek(r0, 1), 0);
    {
        ResourceScope h;
        ASSERT_TRUE(open(h, "r5"));
        put(h, 1, tracker, 5);
    }
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "1 purged: r0"), 1u) << log.text();
    EXPECT_EQ(tracker.released.load(), 0);
    EXPECT_EQ(peek(r0, 1), 0);
    // The list now holds r1 to r5. Closing r0 adds it as a sixth entry, so r1, the oldest, is
    // dropped, and as no handle uses r1 its data is freed.
    resource_close(r0);
    // The first of the two lines comes from the loop at the start, the second from this close.
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "1 cached: r0"), 2u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "1 purged: r1"), 1u) << log.text();
    EXPECT_EQ(tracker.released_values, std::vector<u64>{1});
}

TEST_F(ResourceTest, SlotFourIsCachedWithoutLogLines) {
    LogCapture log(LOGCATEGORY_General, LOGLEVEL_Verbose);
    set_cache_length("1");
    for (int i = 0; i < 2; ++i) {
        ResourceScope h;
        ASSERT_TRUE(open(h, "t" + std::to_string(i)));
        put(h, 4, tracker, u64(i));
    }
    EXPECT_TRUE(log.messages(LOGLEVEL_Verbose).empty()) << log.text();
    // With room for one entry, t1 pushed t0 out and is itself still alive. Without caching both
    // values would have been released, so the slot is cached even though nothing is logged.
    EXPECT_EQ(tracker.released_values, std::vector<u64>{0});
}

TEST_F(ResourceTest, FlushPurgesEverySlotAndCachingStaysOff) {
    LogCapture log(LOGCATEGORY_General, LOGLEVEL_Verbose);
    for (u32 slot : {0u, 3u, 8u}) {
        ResourceScope h;
        ASSERT_TRUE(open(h, "f" + std::to_string(slot)));
        put(h, slot, tracker, slot);
    }
    // No handle is open any more, so the list is the last owner of the three payloads and the
    // flush frees them at once.
    resource_cache_flush();
    EXPECT_EQ(tracker.released.load(), 3);
    for (const char* line : {"0 purged: f0", "3 purged: f3", "8 purged: f8"})
        EXPECT_EQ(log.count(LOGLEVEL_Verbose, line), 1u) << log.text();
    {
        ResourceScope h;
        ASSERT_TRUE(open(h, "after"));
        put(h, 0, tracker, 9);
    }
    // The payload was freed as soon as its handle closed, which takes the count from 3 to 4.
    EXPECT_EQ(tracker.released.load(), 4) << "data was cached after the flush";
}

TEST_F(ResourceTest, ReadersShareASlotAndAWriterWaitsForThem) {
    ResourceScope reader1, reader2;
    ASSERT_TRUE(open(reader1, "rw"));
    ASSERT_TRUE(open(reader2, "rw"));
    put(reader1, 0, tracker, 1);
    void* d1 = nullptr;
    void* d2 = nullptr;
    ASSERT_TRUE(resource_acquire(reader1, 0, &d1, nullptr, nullptr));
    ASSERT_TRUE(
        resource_acquire(reader2, 0, &d2, nullptr, nullptr)); // would hang if readers excluded each other
    EXPECT_EQ(d1, d2);

    std::atomic<bool> written{false};
    pid_t writer_id = 0;
    // The writer opens the resource by name through its own handle, and put then has to wait in
    // resource_lock until both readers have let go.
    std::thread writer = test::start_thread(writer_id, [&] {
        context_init();
        ResourceScope w;
        open(w, "rw");
        put(w, 0, tracker, 2);
        written = true;
        resource_close(w);
        context_term();
    });
    // Waiting until the thread really blocks avoids a fixed sleep, and only then does an unset
    // flag prove something: before that, the writer might simply not have got as far as the lock.
    EXPECT_TRUE(test::wait_until_blocked(writer_id)) << "the writer did not wait for the readers";
    EXPECT_FALSE(written.load()) << "the writer did not wait for the readers";
    resource_release(reader1, 0);
    EXPECT_TRUE(test::wait_until_blocked(writer_id)) << "the writer did not wait for the second reader";
    EXPECT_FALSE(written.load()) << "the writer did not wait for the second reader";
    // From here on d1 and d2 must not be read, since put frees the old payload as soon as the
    // writer gets the lock.
    resource_release(reader2, 0);
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(peek(reader1, 0), 2);
}

TEST_F(ResourceTest, UnlockWithAnotherReleaseFunctionIsReported) {
    expectAssertions();
    ResourceScope h;
    ASSERT_TRUE(open(h, "fn"));
    put(h, 0, tracker, 1);
    void* old = nullptr;
    Version version;
    ASSERT_TRUE(resource_lock(h, 0, &old, nullptr, &version));
    AssertCapture asserts;
    // Data and release function are the same as before; only the release context differs, nullptr
    // instead of &tracker. The asserted condition lets a context change pass only when the slot is
    // empty.
    resource_unlock(h, 0, old, sizeof(SlotPayload), version, payload_release, nullptr);
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.last().find("islot.data == nullptr || islot.atfree_userctx == userctx"),
              std::string::npos)
        << asserts.last();
    // Give the data back its own release context so that it is freed properly.
    ASSERT_TRUE(resource_lock(h, 0, nullptr, nullptr, &version));
    resource_unlock(h, 0, old, sizeof(SlotPayload), version, payload_release, &tracker);
}

TEST_F(ResourceTest, PinCarriesTheHoldsToAnotherThreadOnce) {
    expectAssertions();
    u64 id = 0;
    {
        ResourceScope h;
        ASSERT_TRUE(open(h, "pinned"));
        put(h, 0, tracker, 42);
        put(h, 6, tracker, 43);
        // The pin is taken while the handle is open. The handle closes at the end of this scope,
        // so the other thread has nothing but the id to go by.
        id = resource_pin(h);
    }
    ASSERT_NE(id, 0u);
    // The high half of an id has one bit for each slot in use, here 1 + 64 = 65; the low half is
    // an index into the pin table.
    EXPECT_EQ(id >> 32, u64((1u << 0) | (1u << 6)));
    EXPECT_EQ(tracker.released.load(), 0);

    s64 seen0 = 0, seen6 = 0;
    std::thread other([&] {
        context_init();
        ResourceScope h;
        if (resource_open_pinned(h, id)) {
            seen0 = peek(h, 0);
            seen6 = peek(h, 6);
        }
        resource_close(h);
        context_term();
    });
    // The seen values are plain variables, so they may be read only after the join.
    other.join();
    EXPECT_EQ(seen0, 42);
    EXPECT_EQ(seen6, 43);

    ResourceScope again;
    AssertCapture asserts;
    // The open in the other thread used up the pin. Of the two refusals here, exactly one raises
    // an assert.
    EXPECT_FALSE(resource_open_pinned(again, id)) << "a pin opened twice";
    EXPECT_FALSE(resource_open_pinned(again, 0));
    EXPECT_EQ(again.impl, nullptr);
    EXPECT_EQ(asserts.count(), 1u) << asserts.last();
}

TEST_F(ResourceTest, ForgedPinIdsAreRefused) {
    expectAssertions();
    ResourceScope h;
    ASSERT_TRUE(open(h, "forged"));
    put(h, 0, tracker, 7);
    const u64 id = resource_pin(h);
    ASSERT_NE(id, 0u);
    resource_close(h);

    LogCapture log(LOGCATEGORY_General, LOGLEVEL_Error);
    struct Case {
        const char* what;
        u64 id;
    };
    // Each case changes one half of a good id. For a first pin with slot 0 in use, the id is
    // 0x1_00000001: the first three cases keep index 1 and alter the slot bits, the last two keep
    // the slot bits and alter the index.
    const Case cases[] = {
        {"other slots in the high half", (id & 0xFFFFFFFFull) | (u64(0x1FF) << 32)},
        {"no slots in the high half", id & 0xFFFFFFFFull},
        {"bits above the slots", id | (1ull << 63)},
        {"index beyond the table", (id & ~0xFFFFFFFFull) | 0xFFFFFFFFull},
        {"the reserved entry", id & ~0xFFFFFFFFull},
    };
    for (const Case& c : cases) {
        ResourceScope forged;
        EXPECT_FALSE(resource_open_pinned(forged, c.id)) << c.what;
        EXPECT_EQ(forged.impl, nullptr) << c.what;
        EXPECT_EQ(tracker.released.load(), 0) << c.what << ": a forged id freed the pinned data";
    }
    size_t refusals = 0;
    // rfind with position 0 tests whether the message starts with this text, and the bool adds 1
    // for each that does.
    for (const std::string& m : log.messages(LOGLEVEL_Error))
        refusals += m.rfind("failed to open pinned resource ", 0) == 0;
    EXPECT_EQ(refusals, 3u) << log.text();

    ResourceScope real;
    ASSERT_TRUE(resource_open_pinned(real, id)) << "the pin is still there for its own id";
    EXPECT_EQ(peek(real, 0), 7);
}

TEST_F(ResourceTest, PinTableReusesFreedEntriesFromTheEnd) {
    ResourceScope a, b, c;
    ASSERT_TRUE(open(a, "pa"));
    ASSERT_TRUE(open(b, "pb"));
    ASSERT_TRUE(open(c, "pc"));
    // Declarators are evaluated from left to right, so a gets entry 1 and b entry 2. Entry 0 is
    // never handed out, so even a pin without slots has an id other than 0.
    const u64 ia = resource_pin(a), ib = resource_pin(b);
    EXPECT_EQ(ia & 0xFFFFFFFFull, 1u);
    EXPECT_EQ(ib & 0xFFFFFFFFull, 2u);
    ResourceScope open_b;
    // Opening the pin frees entry 2, the last one, so the next pin goes there instead of growing
    // the table to 3. Entry 1 stays where it is, and ia remains valid.
    ASSERT_TRUE(resource_open_pinned(open_b, ib));
    const u64 ic = resource_pin(c);
    EXPECT_EQ(ic & 0xFFFFFFFFull, 2u) << "the freed last entry is used again";
    ResourceScope open_a, open_c;
    ASSERT_TRUE(resource_open_pinned(open_a, ia));
    ASSERT_TRUE(resource_open_pinned(open_c, ic));
    EXPECT_EQ(open_c.impl, c.impl);
}

// The end of the runtime reports pins never opened and gives their data back.
TEST(ResourceEnd, PinsLeftOpenAreReportedAndReleased) {
    // This test starts and ends the runtime itself so that it can capture the final report. The
    // tracker is declared first because context_term still calls payload_release on it.
    Tracker tracker;
    context_init();
    {
        ResourceScope h;
        ASSERT_TRUE(open(h, "left"));
        put(h, 0, tracker, 1);
        // Pinning one handle twice makes two table entries, each with its own hold. The report
        // therefore counts 2 pins, although they share one payload.
        EXPECT_NE(resource_pin(h), 0u);
        EXPECT_NE(resource_pin(h), 0u);
    }
    {
        ResourceScope h;
        ASSERT_TRUE(open(h, "cached"));
        put(h, 3, tracker, 2);
    }
    testing::internal::CaptureStdout();
    context_term();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("2 pinned resources"), std::string::npos) << out;
    EXPECT_NE(out.find(", 0 leaks"), std::string::npos) << out;
    // One payload comes back from the pins and one from the cache.
    EXPECT_EQ(tracker.released.load(), 2);
}

// Many threads open, read, write, pin and close the same few slots at once. Readers check that the
// data they see is whole and alive; the run must end without deadlock, and every piece of data made
// must be released exactly once.
TEST_F(ResourceTest, ManyThreadsShareTheSameSlots) {
    // Three names compete for a cache of length 2, so purging goes on during the whole run.
    set_cache_length("2");
    constexpr int kThreads = 8;
    constexpr int kRounds = 5000;
    const char* names[] = {"shared-a", "shared-b", "shared-c"};
    std::mutex pins_lock;
    std::deque<u64> pins;
    std::atomic<int> torn{0};
    // Each payload gets a value of its own, so a value that turns up twice among the released ones
    // means a double release.
    std::atomic<u64> next_value{1};

    auto worker = [&](int seed) {
        context_init();
        std::mt19937 rng{u32(seed)};
        ResourceScope h;
        for (int round = 0; round < kRounds; ++round) {
            // The handle may be closed after an earlier round, so it is opened anew when needed;
            // otherwise the round goes on with the resource it already has.
            if (!h.impl && !open(h, names[rng() % 3])) continue;
            const u32 slot = rng() % 3;
            // Out of eight draws three read, one writes, one pins and closes, one opens a pin and
            // two close.
            switch (rng() % 8) {
            case 0:
            case 1:
            case 2: {
                void* data = nullptr;
                resource_acquire(h, slot, &data, nullptr, nullptr);
                // The check has to come before the release, because a writer may free the data
                // right after it. Null is fine here: nobody may have written the slot yet, or it
                // was purged.
                if (data && !payload_whole(data)) torn++;
                resource_release(h, slot);
                break;
            }
            case 3:
                put(h, slot, tracker, next_value++);
                break;
            case 4: {
                const u64 id = resource_pin(h);
                if (id) {
                    // The lock covers only the queue and is dropped before resource_close, so it
                    // is never held during a resource call and can't add to a deadlock.
                    std::lock_guard<std::mutex> lock(pins_lock);
                    pins.push_back(id);
                }
                resource_close(h);
                break;
            }
            case 5: {
                u64 id = 0;
                {
                    std::lock_guard<std::mutex> lock(pins_lock);
                    if (!pins.empty()) {
                        // Taking the id out under the lock gives it to a single thread. As a pin
                        // opens only once, that is what makes the expectation below hold.
                        id = pins.front();
                        pins.pop_front();
                    }
                }
                if (id) {
                    // The handle is still open at this point; the pinned resource takes the place
                    // of the one it held.
                    EXPECT_TRUE(resource_open_pinned(h, id));
                }
                break;
            }
            default:
                resource_close(h);
                break;
            }
        }
        resource_close(h);
        context_term();
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(worker, i + 1);
    for (std::thread& t : threads)
        t.join();

    EXPECT_EQ(torn.load(), 0);
    // Pins that no thread picked up still hold data. They are opened and closed here, before the
    // flush, or the totals below would not match.
    for (u64 id : pins) {
        ResourceScope h;
        EXPECT_TRUE(resource_open_pinned(h, id));
    }
    resource_cache_flush();
    EXPECT_EQ(tracker.made.load(), tracker.released.load());
    std::vector<u64> values = tracker.released_values;
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end()) << "data released twice";
}

// ---- file resources ----

class FileResourceTest : public ResourceTest {
protected:
    std::string path(const std::string& leaf) const { return dir.file(leaf); }

    // Sets the file's modification time.
    void set_mtime(const std::string& leaf, s64 seconds, long nanoseconds) {
        // The first entry is the access time, the second the modification time. AT_FDCWD only
        // matters for relative paths.
        const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
        ASSERT_EQ(utimensat(AT_FDCWD, path(leaf).c_str(), times, 0), 0) << std::strerror(errno);
    }
    static std::string content(const fileresource_t& f) {
        // The marker text lets a comparison fail with a readable message when nothing is acquired,
        // instead of reading through an empty handle. The bytes are copied by length, so no
        // terminator is needed.
        if (!fileresource_is_valid(f)) return "<none>";
        const buffer_t& b = filebuffer_buffer(*fileresource_data(f));
        return std::string(reinterpret_cast<const char*>(b.ptr), size_t(b.num_bytes));
    }
    TempDir dir;
};

TEST_F(FileResourceTest, UnchangedFileIsNotReadAgain) {
    ASSERT_TRUE(dir.write("a.txt", "hello"));
    set_mtime("a.txt", 1700000000, 123456789);
    FileresourceScope f;
    ASSERT_TRUE(fileresource_load(f, path("a.txt").c_str()));
    EXPECT_EQ(content(f), "hello");
    // The timestamp is in whole seconds, so the 123456789 nanoseconds don't show in it.
    EXPECT_EQ(fileresource_timestamp(f), 1700000000);
    const Version first = fileresource_version(f);
    const filebuffer_t* copy = fileresource_data(f);

    // Same size and the very same time: the file counts as unchanged, so the copy in memory is used
    // (the new bytes are not seen, which shows that nothing was read).
    ASSERT_TRUE(dir.write("a.txt", "HELLO"));
    // Writing the file moved its modification time, so it is put back to the nanosecond. Both
    // texts have five bytes, which leaves no difference in size either.
    set_mtime("a.txt", 1700000000, 123456789);
    ASSERT_TRUE(fileresource_load(f, path("a.txt").c_str()));
    EXPECT_EQ(content(f), "hello");
    EXPECT_EQ(fileresource_data(f), copy);
    EXPECT_EQ(fileresource_version(f), first);
}

TEST_F(FileResourceTest, ChangedFileIsReadAgainEvenWithinTheSameSecond) {
    struct Case {
        const char* what;
        const char* bytes;
        s64 seconds;
        long nanoseconds;
    };
    // Each case is measured against the one before. The second differs from the first only in
    // size, 5 to 6 bytes, and the last has an earlier time at the same size, so any difference in
    // time counts, not just a newer one.
    const Case cases[] = {
        {"rewritten within the same second", "HELLO", 1700000000, 200},
        {"grown, same time", "HELLO!", 1700000000, 200},
        {"a later second", "hello!", 1700000001, 200},
        {"an earlier time", "world!", 1600000000, 0},
    };
    ASSERT_TRUE(dir.write("b.txt", "hello"));
    set_mtime("b.txt", 1700000000, 100);
    FileresourceScope f;
    ASSERT_TRUE(fileresource_load(f, path("b.txt").c_str()));
    const u64 id = fileresource_version(f).id();
    // The id belongs to the resource and stays the same, while the counter goes up by exactly one
    // for each time the file is read again.
    u64 counter = fileresource_version(f).counter();
    for (const Case& c : cases) {
        ASSERT_TRUE(dir.write("b.txt", c.bytes));
        set_mtime("b.txt", c.seconds, c.nanoseconds);
        ASSERT_TRUE(fileresource_load(f, path("b.txt").c_str())) << c.what;
        EXPECT_EQ(content(f), c.bytes) << c.what;
        EXPECT_EQ(fileresource_timestamp(f), c.seconds) << c.what;
        EXPECT_EQ(fileresource_version(f).id(), id) << c.what;
        EXPECT_EQ(fileresource_version(f).counter(), ++counter) << c.what;
    }
}

TEST_F(FileResourceTest, HandlesShareOneCopyThatOutlivesThem) {
    ASSERT_TRUE(dir.write("c.txt", "shared"));
    const filebuffer_t* copy = nullptr;
    {
        FileresourceScope a, b;
        ASSERT_TRUE(fileresource_load(a, path("c.txt").c_str()));
        ASSERT_TRUE(fileresource_load(b, path("c.txt").c_str()));
        EXPECT_EQ(fileresource_data(a), fileresource_data(b));
        // Only the address is kept, for the comparison after both handles are closed; it is not
        // read through.
        copy = fileresource_data(a);
    }
    FileresourceScope again;
    ASSERT_TRUE(fileresource_load(again, path("c.txt").c_str()));
    EXPECT_EQ(fileresource_data(again), copy) << "the cached copy was not used";
    EXPECT_EQ(content(again), "shared");
}

TEST_F(FileResourceTest, MissingFileFailsAndDropsNothingElse) {
    FileresourceScope f;
    EXPECT_FALSE(fileresource_load(f, path("missing.txt").c_str()));
    EXPECT_FALSE(fileresource_is_valid(f));
    EXPECT_FALSE(fileresource_load(f, ""));
    EXPECT_FALSE(fileresource_load(f, dir.path().c_str())) << "a folder is no file";

    ASSERT_TRUE(dir.write("gone.txt", "x"));
    ASSERT_TRUE(fileresource_load(f, path("gone.txt").c_str()));
    ASSERT_EQ(std::remove(path("gone.txt").c_str()), 0);
    // The handle held good content a moment ago. A failed load takes it away rather than leaving
    // the old bytes in place, so validity and timestamp are reset too.
    EXPECT_FALSE(fileresource_load(f, path("gone.txt").c_str()));
    EXPECT_FALSE(fileresource_is_valid(f));
    EXPECT_EQ(fileresource_timestamp(f), 0);
}

TEST_F(FileResourceTest, SaveLeavesTheNewContentAcquiredAndCurrent) {
    ASSERT_TRUE(dir.write("d.txt", "old"));
    FileresourceScope reader;
    ASSERT_TRUE(fileresource_load(reader, path("d.txt").c_str()));
    const Version before = fileresource_version(reader);
    // The reader gives up its hold first: the save has to write the slot, and on this same thread
    // it would wait for that hold forever.
    resource_handle_release(reader);

    buffer_t bytes;
    buffer_init(bytes);
    ASSERT_TRUE(buffer_set(bytes, "new content", 11));
    FileresourceScope writer;
    ASSERT_TRUE(fileresource_save(writer, path("d.txt").c_str(), FILEFLAG_SafeSave, bytes));
    // The buffer is ended before the content is compared, so the resource must have a copy of its
    // own.
    buffer_term(bytes);
    EXPECT_EQ(content(writer), "new content");
    EXPECT_EQ(dir.read("d.txt").value_or(""), "new content");
    EXPECT_EQ(fileresource_version(writer).id(), before.id());
    EXPECT_EQ(fileresource_version(writer).counter(), before.counter() + 1);

    ASSERT_TRUE(fileresource_load(reader, path("d.txt").c_str()));
    EXPECT_EQ(fileresource_data(reader), fileresource_data(writer)) << "the saved content was read again";
    EXPECT_EQ(fileresource_version(reader), fileresource_version(writer));
}

TEST_F(FileResourceTest, WriteCycleWithoutContentEmptiesTheSlot) {
    ASSERT_TRUE(dir.write("e.txt", "e"));
    FileresourceScope f;
    ASSERT_TRUE(fileresource_load(f, path("e.txt").c_str()));
    fileresource_unacquire(f);

    filebuffer_t* file = nullptr;
    s64 timestamp = 0;
    Version version;
    ASSERT_TRUE(fileresource_lock(f, &file, &timestamp, &version));
    EXPECT_NE(file, nullptr);
    EXPECT_NE(timestamp, 0);
    // Passing no file empties the slot, and false says that nothing is acquired afterwards. The
    // test never frees the file it was given, and TearDown still demands 0 leaks, so the unlock
    // has to dispose of it.
    EXPECT_FALSE(fileresource_unlock(f, nullptr, 0, version));
    EXPECT_FALSE(fileresource_acquire(f)) << "the slot still holds content";

    // Content stored by a caller's own write cycle is read again by the next load.
    ASSERT_TRUE(fileresource_lock(f, &file, &timestamp, &version));
    // The emptied slot reports time 0, yet the lock still provides a file object to fill in.
    EXPECT_EQ(timestamp, 0);
    ASSERT_TRUE(buffer_set(file->buffer, "stale", 5));
    file->timestamp = 5;
    ASSERT_TRUE(fileresource_unlock(f, file, 5, version));
    EXPECT_EQ(content(f), "stale");
    EXPECT_EQ(fileresource_timestamp(f), 5);
    // The unlock above passed the version on without advancing it, so the single step expected
    // below comes from the load alone.
    const u64 counter = fileresource_version(f).counter();
    ASSERT_TRUE(fileresource_load(f, path("e.txt").c_str()));
    EXPECT_EQ(content(f), "e");
    EXPECT_EQ(fileresource_version(f).counter(), counter + 1);
}

TEST_F(FileResourceTest, ThreadsLoadingAChangingFileSeeWholeContent) {
    ASSERT_TRUE(dir.write("f.txt", std::string(4096, 'a')));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    const std::string file = path("f.txt");
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            context_init();
            FileresourceScope f;
            while (!stop.load()) {
                if (!fileresource_load(f, file.c_str())) continue;
                const std::string text = content(f);
                // Every version of the file is one letter repeated 4096 times, so a second letter
                // or another length means mixed content. The size is tested first, so text[0] is
                // read only when there is one.
                if (text.size() != 4096 || text.find_first_not_of(text[0]) != std::string::npos) bad++;
                // Readers that never pause would keep the writer out of the slot for good.
                resource_handle_release(f);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            // The handle has to be freed while this thread's context is still alive.
            resource_handle_free(f);
            context_term();
        });
    }
    for (int round = 0; round < 40; ++round) {
        buffer_t bytes;
        buffer_init(bytes);
        // The letters run from a to z and start over at round 26. Neighbouring rounds always
        // differ, so a mix of two saves can't go unnoticed.
        const std::string text(4096, char('a' + round % 26));
        ASSERT_TRUE(buffer_set(bytes, text.data(), text.size()));
        // A fresh handle each round lets go of the slot at the end of the round, which lets the
        // readers in between saves.
        FileresourceScope w;
        EXPECT_TRUE(fileresource_save(w, file.c_str(), FILEFLAG_SafeSave, bytes));
        buffer_term(bytes);
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
} // namespace qm
