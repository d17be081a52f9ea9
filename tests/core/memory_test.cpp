/*
 * Checks reference-counted memory blocks through what a caller can observe: the returned pointer,
 * the header words in front of it, the global counters, and the text that reaches stdout or the
 * assertion capture. Several tests follow one path: allocate a tagged block, read its sequence
 * number from the header while the block is alive, release or leak it, then search the captured
 * output for a line naming that tag, number and size. The report tests start and stop the context
 * themselves, because the leak list is printed by the last context_term.
 */
#include "qm/core/memory.h"

#include "qm/core/context.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;

namespace {

// Offsets count from the start of the header, which lies HEADER_SIZE bytes before the caller's
// pointer: offset 60 is the last header word, and offsets from 64 on reach the payload and the
// trailing guard. memcpy keeps the read valid whatever the alignment or declared type of those
// bytes.
template <typename T> T header_field(const void* ptr, u64 offset) {
    T v;
    std::memcpy(&v, static_cast<const u8*>(ptr) - HEADER_SIZE + offset, sizeof(T));
    return v;
}

struct Counted {
    // Shared by all tests that count through it, so each one sets it to 0 before it starts
    // counting.
    static int destroyed;
    int value = 7;
    ~Counted() { destroyed++; }
};
int Counted::destroyed = 0;

} // namespace

class MemoryTest : public CoreTest {};

TEST_F(MemoryTest, NullPointersAreIgnored) {
    memory_free(nullptr);
    memory_addref(nullptr);
    EXPECT_EQ(memory_refcount(nullptr), 0u);
}

TEST_F(MemoryTest, HeaderHoldsSizeCountTagSequenceAndGuards) {
    // The new block's sequence number equals the number of allocations made before it, so the
    // counter must be read first. Another allocation in between would shift the expected value by
    // one.
    u64 allocs_before = memory_stat(MEMSTAT_Allocs);
    void* p = memory_alloc(10, 0, make_tag("tst"), 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(header_field<u64>(p, 16), 10u);                            // num_bytes
    EXPECT_EQ(header_field<u32>(p, 40), 1u);                             // reference count
    EXPECT_STREQ(static_cast<const char*>(p) - HEADER_SIZE + 44, "tst"); // tag as text
    EXPECT_EQ(header_field<u32>(p, 52), u32(allocs_before));             // sequence number
    EXPECT_EQ(header_field<u32>(p, 56), 0u);                             // free marker
    EXPECT_EQ(header_field<u32>(p, 60), MAGIC_MARKER);                   // leading guard
    // The trailing guard sits at 64 + 10 rounded up to a multiple of 4 from the header start.
    EXPECT_EQ(header_field<u32>(p, 76), MAGIC_MARKER);
    memory_free(p);
}

TEST_F(MemoryTest, AlignmentZeroGivesEightAndSixtyFourIsHonoured) {
    struct Case {
        u64 alignment;
        u64 expect_multiple;
    } cases[] = {{0, 8}, {1, 8}, {16, 16}, {32, 32}, {64, 64}};
    // Requests for 0 and 1 both expect a multiple of 8, so 8 is the smallest alignment a caller
    // ever gets.
    for (const Case& c : cases) {
        std::vector<void*> blocks;
        // Sixteen blocks of 1 to 106 bytes stay alive together, so the allocator cannot pass by
        // handing back the same well-aligned address each time.
        for (int i = 0; i < 16; ++i) {
            void* p = memory_alloc(1 + i * 7, c.alignment, make_tag("aln"), 0);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.expect_multiple, 0u) << "alignment " << c.alignment;
            blocks.push_back(p);
        }
        for (void* p : blocks)
            memory_free(p);
    }
}

TEST_F(MemoryTest, ZeroFillGivesZeroedBytes) {
    auto* p = static_cast<u8*>(memory_alloc(4096, 0, make_tag("zer"), MEMORYFLAG_ZeroFill));
    ASSERT_NE(p, nullptr);
    // ASSERT stops at the first wrong byte instead of printing up to 4096 failures.
    for (int i = 0; i < 4096; ++i)
        ASSERT_EQ(p[i], 0) << "byte " << i;
    memory_free(p);
}

TEST_F(MemoryTest, ReleaseFunctionRunsOnceOnLastRelease) {
    // The release function captures nothing and reports through these statics. The run count is
    // reset below because statics outlive a repeated run of the test.
    static int runs = 0;
    static void* seen = nullptr;
    runs = 0;
    void* p = memory_alloc(32, 0, make_tag("ref"), 0);
    ASSERT_NE(p, nullptr);
    // The block stores only this address, so the variable has to live until the last memory_free
    // hands it to the release function.
    int context_value = 42;
    memory_set_atfree(
        p,
        [](void* ptr, void* context) {
            runs++;
            seen = ptr;
            EXPECT_EQ(*static_cast<int*>(context), 42);
        },
        &context_value);
    // Two holders now exist: the first memory_free only lowers the count from 2 to 1, and the
    // second ends the block and runs the function.
    memory_addref(p);
    EXPECT_EQ(memory_refcount(p), 2u);
    memory_free(p);
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(memory_refcount(p), 1u);
    memory_free(p);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, p);
}

TEST_F(MemoryTest, ReplacingAReleaseFunctionWithoutClearingAsserts) {
    expectAssertions();
    void* p = memory_alloc(8, 0, make_tag("atf"), 0);
    auto fn = [](void*, void*) {};
    memory_set_atfree(p, fn, nullptr);
    // Capturing starts after the first registration, so the count of 1 belongs to the second call
    // alone.
    AssertCapture capture;
    memory_set_atfree(p, fn, nullptr);
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_NE(capture.last().find(": ASSERT: ref->atfree_function == nullptr || function == nullptr\n"),
              std::string::npos);
    // Passing nullptr satisfies the asserted condition, which makes clearing the permitted step
    // before a different function is set.
    memory_set_atfree(p, nullptr, nullptr);
    memory_free(p);
}

TEST_F(MemoryTest, MemoryNewConstructsAndFreeDestroys) {
    Counted::destroyed = 0;
    Counted* c = memory_new<Counted>(make_tag("obj"), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->value, 7);
    // No delete is involved: memory_new ties the destructor to the block, and the last memory_free
    // runs it.
    memory_free(c);
    EXPECT_EQ(Counted::destroyed, 1);
}

TEST_F(MemoryTest, TrailingGuardOverwriteIsReportedOnRelease) {
    auto* p = static_cast<u8*>(memory_alloc(5, 0, make_tag("trm"), 0));
    ASSERT_NE(p, nullptr);
    // Read before the release, since the header may not be touched afterwards.
    u64 seq = header_field<u32>(p, 52);
    // Bytes 5..7 are padding; byte 8 starts the guard (64 + 5 rounded up to 72 from the header).
    p[8] = 0x55;
    testing::internal::CaptureStdout();
    // The guard is checked by the release itself. The report gives the requested size of 5, not
    // the padded 8.
    memory_free(p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("memory trampling detected post: tag=trm seq=" + std::to_string(seq) + " size=5, ptr="),
        std::string::npos)
        << out;
}

TEST_F(MemoryTest, DoubleReleaseIsReportedWithoutTouchingFreedMemory) {
    void* p = memory_alloc(24, 0, make_tag("dbl"), 0);
    ASSERT_NE(p, nullptr);
    u32 seq = header_field<u32>(p, 52);
    memory_free(p);
    // The block is back with the system: AddressSanitizer fails this test if the second release
    // reads its header.
    testing::internal::CaptureStdout();
    // The expected line still names tag, number and size, which by now must come from somewhere
    // other than the block's header.
    memory_free(p);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("double free detected: tag=dbl seq=" + std::to_string(seq) + " size=24, ptr="),
              std::string::npos)
        << out;
}

TEST_F(MemoryTest, HugeAllocationFailsWithNullAndIsLogged) {
    testing::internal::CaptureStdout();
    // 2 to the power of 61 is 2305843009213693952, the figure expected in the log. Adding a header
    // to it does not wrap 64 bits, so the request stays impossibly large instead of turning into a
    // small one that succeeds.
    void* p = memory_alloc(u64(1) << 61, 0, make_tag("big"), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p, nullptr);
    EXPECT_NE(out.find("FATAL ERROR failed to allocate 2305843009213693952 bytes (tag big)"),
              std::string::npos)
        << out;

    // A block of the per-thread kind fails silently.
    testing::internal::CaptureStdout();
    p = memory_alloc(u64(1) << 61, 0, make_tag("big"), BUFFERFLAG_DoNotShare);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(out.find("FATAL ERROR"), std::string::npos) << out;
}

TEST_F(MemoryTest, AddrefOnUnshareableBlockAsserts) {
    expectAssertions();
    void* p = memory_alloc(8, 0, make_tag("dns"), BUFFERFLAG_DoNotShare);
    AssertCapture capture;
    memory_addref(p);
    EXPECT_EQ(capture.count(), 1u);
    // The refused addref leaves the count at 1, so the single memory_free below is the last
    // release.
    EXPECT_EQ(memory_refcount(p), 1u);
    memory_free(p);
}

TEST_F(MemoryTest, CountersFollowAllocationsAcrossThreads) {
    u64 blocks_before = memory_stat(MEMSTAT_LiveBlocks);
    u64 bytes_before = memory_stat(MEMSTAT_LiveBytes);
    u64 allocs_before = memory_stat(MEMSTAT_Allocs);
    constexpr int kThreads = 8, kRounds = 2000;
    // Every block's sequence number, by thread: each allocation takes its own.
    std::vector<std::vector<u32>> seqs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &seqs] {
            // Each thread keeps up to 50 blocks between rounds and frees the oldest first, so
            // allocations and releases of all threads interleave while many blocks are alive.
            std::vector<void*> held;
            for (int i = 0; i < kRounds; ++i) {
                // Sizes run from 16 to 715 bytes, so the 16-byte fill below always fits.
                void* p = memory_alloc(16 + (i * 13 + t) % 700, 0, make_tag("thr"), 0);
                ASSERT_NE(p, nullptr);
                memset(p, t, 16);
                // The outer vector got its full size before the threads started and each thread
                // touches only its own element, so no lock is needed.
                seqs[t].push_back(header_field<u32>(p, 52));
                held.push_back(p);
                if (held.size() > 50) {
                    memory_free(held.front());
                    held.erase(held.begin());
                }
            }
            for (void* p : held)
                memory_free(p);
        });
    for (auto& th : threads)
        th.join();
    // The counters are compared only after every join. The live figures must be back where they
    // began, while the allocation count must have risen by exactly 8 * 2000 = 16000.
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), blocks_before);
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBytes), bytes_before);
    EXPECT_EQ(memory_stat(MEMSTAT_Allocs) - allocs_before, u64(kThreads * kRounds));
    std::vector<u32> all;
    for (const auto& mine : seqs)
        all.insert(all.end(), mine.begin(), mine.end());
    // Sorting puts equal numbers side by side, so adjacent_find catches a duplicate between any
    // two threads.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "two blocks share a sequence number";
}

TEST_F(MemoryTest, SamplingTwiceWithinASecondKeepsRates) {
    memstats_t stats;
    memstats_init(stats);
    memory_sample_stats(stats); // first sample computes rates against zero
    u64 rate = stats.memory.count_per_sec;
    void* p = memory_alloc(100, 0, make_tag("smp"), 0);
    // So soon after the first sample the rate stays as it was, yet the totals are refreshed and
    // must match the current counters.
    f32 seconds = memory_sample_stats(stats);
    EXPECT_LE(seconds, 1.0f);
    EXPECT_EQ(stats.memory.count_per_sec, rate);
    EXPECT_EQ(stats.live_blocks, memory_stat(MEMSTAT_LiveBlocks));
    EXPECT_EQ(stats.memory.count, memory_stat(MEMSTAT_Allocs));
    memory_free(p);
    memstats_term(stats);
}

// The leak report runs at the last end of the context, so these tests start and end it themselves.
TEST(MemoryReportTest, LeakedBlocksAreListedAtTheLastEnd) {
    context_init();
    void* leaked = memory_alloc(33, 0, make_tag("lek"), 0);
    u32 seq = header_field<u32>(leaked, 52);
    void* quiet = memory_alloc(12, 0, make_tag("tls"), BUFFERFLAG_DoNotShare);
    (void)quiet;
    testing::internal::CaptureStdout();
    context_term();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("memory leak: tag=lek seq=" + std::to_string(seq) + " size=33, ptr="),
              std::string::npos)
        << out;
    // The comma ends the number, so a longer size that merely starts with 12 would not match.
    EXPECT_EQ(out.find("size=12,"), std::string::npos) << "unshareable blocks are not leaks: " << out;
    EXPECT_NE(out.find("1 unfreed memory allocations"), std::string::npos) << out;
    EXPECT_NE(out.find("leaks"), std::string::npos);
    EXPECT_NE(out.find(", 1 leaks"), std::string::npos) << out;
    // The blocks are the system's to reclaim at exit; the test frees them for the leak checker.
    free(static_cast<u8*>(leaked) - HEADER_SIZE);
    // With the default alignment the header starts the system's own block, so stepping back
    // HEADER_SIZE gives the address that free expects.
    free(static_cast<u8*>(quiet) - HEADER_SIZE);
}

TEST(MemoryReportTest, SummaryIsWrittenWithoutLeaks) {
    context_init();
    void* p = memory_alloc(1 << 20, 0, make_tag("sum"), 0);
    memory_free(p);
    // Capturing starts after the release, so only what context_term prints is searched.
    testing::internal::CaptureStdout();
    context_term();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("unfreed"), std::string::npos) << out;
    // The peak holds the 1 MiB block plus whatever the runtime itself keeps (its log channel).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m, std::regex(R"(memory usage: (\d+\.\d\d) MB peak \((\d+) blocks\), (\d+) allocs, 0 leaks)")))
        << out;
    EXPECT_GE(std::stod(m[1].str()), 1.0);
    EXPECT_GE(std::stoul(m[2].str()), 1u);
}

// No context_init runs here, so the allocation meets a reference count of 0. The check accepts
// more than one assertion and compares only the last one.
TEST(MemoryReportTest, AllocatingWhileStoppedAsserts) {
    AssertCapture capture;
    testing::internal::CaptureStdout();
    void* p = memory_alloc(8, 0, make_tag("stp"), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_GE(capture.count(), 1u);
    EXPECT_NE(std::string(assert_thread_last()).find("ASSERT: get_context().ref_count > 0"),
              std::string::npos);
    // The allocation itself still succeeds; the caller is told through the report.
    if (p) free(static_cast<u8*>(p) - HEADER_SIZE);
}

TEST(MemoryReportTest, ABlockWithADamagedHeaderIsReportedKeptAndListedAsALeak) {
    // A release through a header that cannot be trusted must neither free the block nor run its
    // release function: the block is reported, stays alive and shows up in the leak report.
    struct Case {
        const char* name;
        // make_tag packs the text into a number, so the readable form is carried beside it for
        // matching the printed report.
        u32 tag;
        const char* tag_text;
        u64 offset; // header word overwritten before the release
        u32 value;
        bool pre_trampling; // also reported as "memory trampling detected pre"
        u32 asserts;        // the damaged leading guard is an assertion
    };
    const Case cases[] = {
        {"leading guard damaged", make_tag("gpr"), "gpr", 60, 0x12345678u, true, 1},
        {"count already 0", make_tag("rc0"), "rc0", 40, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs in its own context, so the leak report at the end covers only that case's
        // block.
        context_init();
        void* p = memory_alloc(20, 0, c.tag, 0);
        ASSERT_NE(p, nullptr);
        Counted::destroyed = 0;
        memory_set_atfree(
            p, [](void*, void*) { Counted::destroyed++; }, nullptr);
        const u32 seq = header_field<u32>(p, 52);
        // Both the release report and the later leak report must end in this same text, even
        // though a header word has been damaged in between.
        const std::string block =
            std::string("tag=") + c.tag_text + " seq=" + std::to_string(seq) + " size=20, ptr=";
        std::memcpy(static_cast<u8*>(p) - HEADER_SIZE + c.offset, &c.value, sizeof(c.value));
        // Taken after the allocation, so an unchanged figure shows that memory_free kept the
        // block.
        const u64 live = memory_stat(MEMSTAT_LiveBlocks);

        AssertCapture asserts;
        testing::internal::CaptureStdout();
        memory_free(p);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("double free detected: " + block), std::string::npos) << out;
        EXPECT_EQ(out.find("memory trampling detected pre: " + block) != std::string::npos, c.pre_trampling)
            << out;
        EXPECT_EQ(asserts.count(), c.asserts) << asserts.last();
        EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), live) << "the block was released";
        // When word 40 is the damaged one, the test itself wrote the 0. Otherwise the 1 from the
        // allocation must remain, since a refused release may not lower it.
        EXPECT_EQ(header_field<u32>(p, 40), c.offset == 40 ? 0u : 1u) << "the reference count changed";
        EXPECT_EQ(Counted::destroyed, 0) << "the release function ran";

        testing::internal::CaptureStdout();
        context_term();
        out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("memory leak: " + block), std::string::npos) << out;
        EXPECT_NE(out.find("1 unfreed memory allocations"), std::string::npos) << out;
        // The block is the system's to reclaim at exit; the test frees it for the leak checker.
        free(static_cast<u8*>(p) - HEADER_SIZE);
    }
}
