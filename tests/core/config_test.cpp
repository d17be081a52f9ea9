/*
 * Exercises the settings store through its holders: a Config is bound to a key, the first bind
 * makes the key's shared master, and later holders of that key read and write the same text. A
 * holder reports a change until value() reads it, so the tests read once to settle a holder before
 * they look for a new change. Later tests cover config_peek, which looks without making a master,
 * reader threads with their own holders, and watcher callbacks. The fixture checks the memory
 * report after each test.
 */
#include "qm/core/config.h"

#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::text_of;

namespace {} // namespace

// Masters stay until the runtime ends, so blocks are counted by the end's memory report instead.
class ConfigTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        allowLiveBlocks();
    }
    void TearDown() override {
        // Capturing starts before the base teardown because the report is printed while that runs.
        // Both searches are needed: the first rejects a reported leak, the second also fails when
        // no report was printed at all. The comma and space in ", 0 leaks" keep a count such as 10
        // from matching.
        testing::internal::CaptureStdout();
        CoreTest::TearDown();
        std::string report = testing::internal::GetCapturedStdout();
        EXPECT_EQ(report.find("memory leak"), std::string::npos) << report;
        EXPECT_NE(report.find(", 0 leaks"), std::string::npos) << report;
    }
};

TEST_F(ConfigTest, VersionIdsAreUniqueAndStartWithCounterOne) {
    Version a, b;
    EXPECT_NE(a.id(), b.id());
    EXPECT_EQ(a.counter(), 1u);
    EXPECT_NE(a, b);
    // A copy takes over both the id and the counter, so it equals its source until advance() moves
    // a from 1 to 2. The id is the same after that, so the inequality comes from the counter.
    Version copy = a;
    EXPECT_EQ(copy, a);
    a.advance();
    EXPECT_EQ(a.counter(), 2u);
    EXPECT_NE(copy, a);
    u64 before = version_next_id();
    EXPECT_EQ(version_next_id(), before + 1);
}

TEST_F(ConfigTest, FirstBindersDefaultStands) {
    Config first, second;
    ASSERT_TRUE(first.bind(string_make("a.b"), string_make("1")));
    EXPECT_EQ(text_of(first.value()), "1");
    // A bind to an existing master still succeeds; its default "2" is dropped without an error.
    ASSERT_TRUE(second.bind(string_make("a.b"), string_make("2")));
    EXPECT_EQ(text_of(second.value()), "1");
}

TEST_F(ConfigTest, FreshHolderReportsOneChangeBeforeItsFirstRead) {
    Config holder;
    ASSERT_TRUE(holder.bind(string_make("qm.resource_cache"), string_make("5")));
    EXPECT_TRUE(holder.isChanged());
    EXPECT_EQ(text_of(holder.value()), "5");
    EXPECT_FALSE(holder.isChanged());
}

TEST_F(ConfigTest, SetValueChangesOtherHoldersOnlyWhenTheTextDiffers) {
    struct Case {
        const char* new_value;
        bool differs;
    };
    // The rows run in order on one master that starts as "ICC", so each flag compares with the row
    // before: "USB" differs from "ICC", the second "USB" does not. The empty text is a value like
    // the others, and setting it twice counts as one change.
    const Case cases[] = {{"USB", true}, {"USB", false}, {"ICC", true}, {"", true}, {"", false}};
    Config writer, reader;
    ASSERT_TRUE(writer.bind(string_make("qmcamera.transport_backend"), string_make("ICC")));
    ASSERT_TRUE(reader.bind(string_make("qmcamera.transport_backend"), string_make("ICC")));
    // These reads use up the change that a fresh holder reports, so what isChanged() says below
    // comes from setValue().
    reader.value();
    writer.value();
    for (const Case& c : cases) {
        EXPECT_EQ(writer.setValue(string_make(c.new_value)), c.differs) << c.new_value;
        EXPECT_FALSE(writer.isChanged()) << "the writer holds what it wrote";
        EXPECT_EQ(text_of(writer.value()), c.new_value);
        EXPECT_EQ(reader.isChanged(), c.differs) << c.new_value;
        EXPECT_EQ(reader.isChanged(), c.differs) << "isChanged must not consume the change";
        EXPECT_EQ(text_of(reader.value()), c.new_value);
        EXPECT_FALSE(reader.isChanged());
    }
}

TEST_F(ConfigTest, KeysAreIndependent) {
    Config a, b;
    ASSERT_TRUE(a.bind(string_make("qmimage.max_texture_size"), string_make("4096")));
    ASSERT_TRUE(b.bind(string_make("qmcamera.cache_images"), string_make("1")));
    // Without these reads b would still report its fresh-holder change, and the check after a's
    // write would fail for the wrong reason.
    a.value();
    b.value();
    a.setValue(string_make("8192"));
    EXPECT_FALSE(b.isChanged());
    EXPECT_EQ(text_of(b.value()), "1");
}

TEST_F(ConfigTest, UnboundHolderReportsAndKeepsItsOwnValue) {
    expectAssertions();
    Config holder;
    AssertCapture asserts;
    EXPECT_FALSE(holder.isChanged());
    EXPECT_FALSE(holder.setValue(string_make("x")));
    EXPECT_EQ(text_of(holder.value()), "");
    // One assertion for each of the three calls above: isChanged, setValue and value. The capture
    // has to exist before the first of them to count it.
    EXPECT_EQ(asserts.count(), 3u);
    EXPECT_NE(asserts.last().find("m_master != nullptr"), std::string::npos);
}

TEST_F(ConfigTest, UnbindEmptiesTheHolderAndRebindSeesTheMasterAgain) {
    Config holder, other;
    ASSERT_TRUE(holder.bind(string_make("qmcamera.num_test_devices"), string_make("0")));
    holder.setValue(string_make("3"));
    holder.unbind();
    EXPECT_FALSE(holder.isBound());
    ASSERT_TRUE(other.bind(string_make("qmcamera.num_test_devices"), string_make("0")));
    EXPECT_EQ(text_of(other.value()), "3") << "the master lives on after its holders unbind";
    ASSERT_TRUE(holder.bind(string_make("qmcamera.num_test_devices"), string_make("0")));
    // A new bind starts the holder afresh: it reports a change even though it wrote this same "3"
    // before it was unbound.
    EXPECT_TRUE(holder.isChanged());
    EXPECT_EQ(text_of(holder.value()), "3");
}

TEST_F(ConfigTest, MastersLiveUntilTheRuntimeEnds) {
    {
        Config holder;
        ASSERT_TRUE(holder.bind(string_make("qm.restart_key"), string_make("first")));
        holder.setValue(string_make("changed"));
    }
    // The fixture checks that no block leaks: the masters go with the runtime's end.
    context_term();
    // The context_term above used up the start this test was given, so one start has to follow it
    // before the fixture ends the runtime again.
    context_init();
    Config holder;
    ASSERT_TRUE(holder.bind(string_make("qm.restart_key"), string_make("second")));
    EXPECT_EQ(text_of(holder.value()), "second") << "a master survived the end of the runtime";
    holder.unbind();
}

TEST_F(ConfigTest, PeekReadsAKeyWithoutMakingItsMaster) {
    String value;
    string_copy_cstr(value, "untouched");
    // Counted after value has received its text, so that a block taken for that copy is not
    // mistaken for a new master.
    const s64 blocks = memory_stat(MEMSTAT_LiveBlocks);
    EXPECT_FALSE(config_peek(string_make("qm.peek_key"), value));
    EXPECT_EQ(text_of(value), "untouched");
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), blocks) << "a peek made a master";
    // A later bind still makes the master with its own default.
    Config holder;
    ASSERT_TRUE(holder.bind(string_make("qm.peek_key"), string_make("first")));
    ASSERT_TRUE(config_peek(string_make("qm.peek_key"), value));
    EXPECT_EQ(text_of(value), "first");
    // An empty value is not a missing key: the peek still returns true, and its result is what
    // tells the two apart.
    holder.setValue(string_make(""));
    ASSERT_TRUE(config_peek(string_make("qm.peek_key"), value));
    EXPECT_EQ(text_of(value), "");
}

TEST_F(ConfigTest, HoldersOnManyThreadsSeeEveryLastValue) {
    Config writer;
    ASSERT_TRUE(writer.bind(string_make("qmtarnwell.texture_loadlimit"), string_make("0")));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&] {
            context_init();
            Config holder;
            // The writer bound the key first, so this default must not take effect. If it did,
            // std::stol would throw on "x" and the test would abort.
            holder.bind(string_make("qmtarnwell.texture_loadlimit"), string_make("x"));
            long last = -1;
            while (!stop.load()) {
                // A reader may skip values, since it sees what the master holds at the time of the
                // read. The writer counts upwards, so going from 7 to 12 is fine, while going from
                // 12 to 7 adds to bad. Starting last at -1 lets the initial 0 pass.
                if (!holder.isChanged()) continue;
                long v = std::stol(text_of(holder.value()));
                if (v < last) bad++;
                last = v;
            }
            // Unbound by hand because the holder's destructor runs at the end of the lambda, after
            // this thread has already ended its use of the runtime.
            holder.unbind();
            context_term();
        });
    for (int i = 1; i <= 2000; ++i)
        writer.setValue(string_make(std::to_string(i).c_str()));
    // Must come before the joins; the readers loop until they see it.
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0) << "a holder went back to an older value";
    EXPECT_EQ(text_of(writer.value()), "2000");
}

// A watcher hears each change of its own key, once, and nothing of a set that leaves the text as it
// was, of another key, or after config_unwatch.
TEST_F(ConfigTest, WatchersHearEveryChangeOfTheirKeyOnly) {
    struct Calls {
        int backend = 0;
        int both = 0;
    } calls;
    // Lambdas without captures convert to plain function pointers, so the counters travel through
    // the user pointer. The same function and pointer are passed again to config_unwatch.
    const auto count_backend = [](void* user) { static_cast<Calls*>(user)->backend++; };
    const auto count_both = [](void* user) { static_cast<Calls*>(user)->both++; };
    // Watched before any holder made the key's master.
    ASSERT_TRUE(config_watch(string_make("qmcamera.transport_backend"), count_backend, &calls));
    ASSERT_TRUE(config_watch(string_make("qmcamera.transport_backend"), count_both, &calls));
    ASSERT_TRUE(config_watch(string_make("qmcamera.num_test_devices"), count_both, &calls));
    Config backend, count, other;
    ASSERT_TRUE(backend.bind(string_make("qmcamera.transport_backend"), string_make("USB")));
    ASSERT_TRUE(count.bind(string_make("qmcamera.num_test_devices"), string_make("0")));
    // This key is a watched key with "_x" added, so a lookup that matched by prefix would show up
    // in the counts.
    ASSERT_TRUE(other.bind(string_make("qmcamera.transport_backend_x"), string_make("USB")));
    EXPECT_EQ(calls.backend + calls.both, 0) << "a bind is no change";

    struct Step {
        Config* holder;
        const char* value;
        int backend, both; // the counts after the step
    };
    // The first "ICC" replaces "USB" and calls both watchers, giving 1 and 1; repeating it adds
    // nothing. Setting count to "2" raises both to 2, other's key reaches no watcher, and "USB"
    // ends at 2 and 3. The counts are read straight after each set, so the callbacks must have run
    // before setValue returns.
    const Step steps[] = {
        {&backend, "ICC", 1, 1}, {&backend, "ICC", 1, 1}, {&count, "2", 1, 2},
        {&other, "ICC", 1, 2},   {&count, "2", 1, 2},     {&backend, "USB", 2, 3},
    };
    for (const Step& step : steps) {
        step.holder->setValue(string_make(step.value));
        EXPECT_EQ(calls.backend, step.backend) << step.value;
        EXPECT_EQ(calls.both, step.both) << step.value;
    }

    config_unwatch(count_both, &calls);
    backend.setValue(string_make("ICC"));
    count.setValue(string_make("3"));
    EXPECT_EQ(calls.both, 3) << "unwatched on every key";
    EXPECT_EQ(calls.backend, 3) << "the other watcher of the key stays";
    // calls is a local of this test, so the last watcher that points to it is removed before the
    // test ends. The set that follows is a real change, from "ICC" to "USB".
    config_unwatch(count_backend, &calls);
    backend.setValue(string_make("USB"));
    EXPECT_EQ(calls.backend, 3);
}
