#include "qm/core/channel.h"

#include "qm/core/context.h"
#include "qm/core/log.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/hangwatch.h"
#include "support/threadstate.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::MiB;

namespace {

// The bytes an entry of `size` bytes takes in the ring: its marker and its payload, rounded up to
// whole cache lines.
u64 entry_bytes(u64 size) {
    return (32 + size + 63) & ~u64(63);
}

// An entry whose bytes tell who wrote it, its place in the writer's order, and a check pattern.
std::string make_entry(u32 writer, u32 seq, u64 size) {
    std::string bytes(size, '\0');
    for (u64 i = 0; i < size; ++i)
        bytes[i] = char((writer * 31 + seq * 7 + i) & 0xFF);
    if (size >= 8) {
        std::memcpy(&bytes[0], &writer, 4);
        std::memcpy(&bytes[4], &seq, 4);
    }
    return bytes;
}

bool entry_intact(const void* bytes, u64 size, u32* writer, u32* seq) {
    if (size < 8) return false;
    const u8* p = static_cast<const u8*>(bytes);
    std::memcpy(writer, p, 4);
    std::memcpy(seq, p + 4, 4);
    for (u64 i = 8; i < size; ++i)
        if (p[i] != u8((*writer * 31 + *seq * 7 + i) & 0xFF)) return false;
    return true;
}

std::string read_one(channel_t& ch) {
    const void* bytes = nullptr;
    u64 size = 0;
    if (!channel_read_lock(ch, &bytes, &size)) return "<none>";
    std::string s(static_cast<const char*>(bytes), size);
    channel_read_unlock(ch);
    return s;
}

// Writes entries of `size` bytes from another thread, without waiting, until the ring is full.
u32 fill_from_other_thread(channel_t& ch, u64 size) {
    u32 count = 0;
    std::thread t([&] {
        std::string bytes(size, 'f');
        while (channel_write(ch, CHANNELFLAG_NoWait, bytes.data(), size))
            count++;
    });
    t.join();
    return count;
}

} // namespace

class ChannelTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        channel_init(m_ch);
        ASSERT_TRUE(channel_create(m_ch));
        channel_attach(m_ch);
    }
    void TearDown() override {
        if (m_ch.impl && channel_is_attached(m_ch)) channel_detach(m_ch);
        channel_destroy(m_ch);
        channel_term(m_ch);
        CoreTest::TearDown();
    }
    channel_t m_ch{};
};

TEST_F(ChannelTest, EntriesAreReadInPlaceInTheOrderWritten) {
    const char* texts[] = {"a", "second entry", "third"};
    for (const char* t : texts)
        ASSERT_TRUE(channel_write(m_ch, 0, t, std::strlen(t)));
    EXPECT_FALSE(channel_is_empty(m_ch));
    for (const char* t : texts)
        EXPECT_EQ(read_one(m_ch), t);
    EXPECT_TRUE(channel_is_empty(m_ch));
    EXPECT_EQ(read_one(m_ch), "<none>");
}

// Writers copying at once never write into the same cache line, nor into the line the reader reads:
// every entry's 32-byte marker starts a line and the entry takes whole lines.
TEST_F(ChannelTest, EveryEntryTakesWholeCacheLinesOfItsOwn) {
    const u64 sizes[] = {1, 31, 32, 33, 63, 64, 65, 96, 97, 150, 4000, 1};
    for (u64 size : sizes)
        ASSERT_TRUE(channel_write(m_ch, 0, std::string(size, 'e').data(), size));
    uintptr_t previous = 0;
    u64 previous_size = 0;
    for (u64 size : sizes) {
        const void* bytes = nullptr;
        u64 got = 0;
        ASSERT_TRUE(channel_read_lock(m_ch, &bytes, &got));
        ASSERT_EQ(got, size);
        const uintptr_t at = reinterpret_cast<uintptr_t>(bytes);
        EXPECT_EQ(at % 64, 32u) << size << " B: the marker before the payload starts a line";
        if (previous != 0) {
            EXPECT_EQ(at - previous, entry_bytes(previous_size))
                << previous_size << " B: the next entry follows at the next whole line";
        }
        previous = at;
        previous_size = size;
        channel_read_unlock(m_ch);
    }
}

// A reader that keeps up (it finds nothing more to read after each entry) sends its writers back to
// the start of the ring once it is 64 KiB in: four laps' worth of traffic, one entry at a time, from
// this thread and from another one, keep to the ring's first pages, in order and intact. Without
// that, every page of the ring would become resident in turn.
TEST_F(ChannelTest, EntriesOfAReaderThatKeepsUpStayInTheFirstPagesOfTheRing) {
    const u64 size = 1000;
    const u32 count = u32(4 * MiB / entry_bytes(size));
    struct Case {
        const char* name;
        bool other_thread;
    };
    for (const Case& c :
         {Case{"written by the reader's thread", false}, Case{"written by another thread", true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<u32> taken{0};
        std::thread writer;
        if (c.other_thread) {
            // Each entry is written once the reader has taken the one before and found nothing after it.
            writer = std::thread([&] {
                for (u32 seq = 0; seq < count; ++seq) {
                    while (taken.load() < seq)
                        std::this_thread::yield();
                    EXPECT_TRUE(channel_write(m_ch, 0, make_entry(1, seq, size).data(), size));
                }
            });
        }
        uintptr_t lowest = ~uintptr_t(0), highest = 0;
        for (u32 seq = 0; seq < count; ++seq) {
            if (!c.other_thread) {
                ASSERT_TRUE(channel_write(m_ch, 0, make_entry(0, seq, size).data(), size));
            }
            const void* bytes = nullptr;
            u64 got = 0;
            ASSERT_TRUE(channel_read_wait(m_ch, &bytes, &got, 30, TimeUnit::Seconds)) << "entry " << seq;
            u32 w = 0, s = 0;
            ASSERT_TRUE(entry_intact(bytes, got, &w, &s)) << "entry " << seq;
            EXPECT_EQ(w, c.other_thread ? 1u : 0u);
            ASSERT_EQ(s, seq);
            lowest = std::min(lowest, reinterpret_cast<uintptr_t>(bytes));
            highest = std::max(highest, reinterpret_cast<uintptr_t>(bytes) + got);
            channel_read_unlock(m_ch);
            EXPECT_EQ(read_one(m_ch), "<none>");
            taken = seq + 1;
        }
        if (writer.joinable()) writer.join();
        EXPECT_LE(highest - lowest, u64(64 * 1024) + entry_bytes(size))
            << "the entries spread over " << (highest - lowest) / 1024 << " KiB of the ring";
        EXPECT_EQ(channel_ring_size(m_ch), MiB);
        EXPECT_TRUE(channel_is_empty(m_ch));
    }
}

// A reader that finds nothing published while a writer still holds its claim does not move on: the
// entry, published later, is read where it was claimed. The writers go back to the ring's start
// after it, once the reader finds the ring empty again further on.
TEST_F(ChannelTest, AClaimNotYetPublishedKeepsTheReaderWhereItIs) {
    const u64 size = 1000;
    // Far enough into the ring that a reader finding it empty would go back to its start.
    u32 seq = 0;
    for (; seq < 100; ++seq) {
        ASSERT_TRUE(channel_write(m_ch, 0, make_entry(0, seq, size).data(), size));
        EXPECT_EQ(read_one(m_ch), make_entry(0, seq, size));
    }
    void* claimed = nullptr;
    ASSERT_TRUE(channel_write_lock(m_ch, 0, &claimed, size));
    const std::string held = make_entry(0, seq++, size);
    std::memcpy(claimed, held.data(), size);
    EXPECT_EQ(read_one(m_ch), "<none>") << "an entry not yet published was read";
    channel_write_unlock(m_ch, false);
    const void* bytes = nullptr;
    u64 got = 0;
    ASSERT_TRUE(channel_read_lock(m_ch, &bytes, &got)) << "the entry published after the look was lost";
    EXPECT_EQ(std::string(static_cast<const char*>(bytes), got), held);
    EXPECT_EQ(bytes, claimed);
    channel_read_unlock(m_ch);
    EXPECT_EQ(read_one(m_ch), "<none>");
    // Entries one at a time, each read and followed by a look that finds nothing: within another
    // 64 KiB the writers are back at the ring's start.
    bool back = false;
    for (const u32 last = seq + u32(64 * 1024 / entry_bytes(size)) + 2; seq < last && !back; ++seq) {
        const std::string entry = make_entry(0, seq, size);
        ASSERT_TRUE(channel_write(m_ch, 0, entry.data(), size));
        ASSERT_TRUE(channel_read_lock(m_ch, &bytes, &got));
        EXPECT_EQ(std::string(static_cast<const char*>(bytes), got), entry);
        back = bytes < claimed;
        channel_read_unlock(m_ch);
        EXPECT_EQ(read_one(m_ch), "<none>");
    }
    EXPECT_TRUE(back) << "the writers never went back to the ring's start";
}

TEST_F(ChannelTest, WritesFailWithoutAnAttachedReader) {
    channel_detach(m_ch);
    AssertCapture asserts;
    EXPECT_FALSE(channel_write(m_ch, 0, "x", 1));
    EXPECT_FALSE(channel_write_eom(m_ch));
    void* out = reinterpret_cast<void*>(1);
    EXPECT_FALSE(channel_write_lock(m_ch, 0, &out, 8));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(asserts.count(), 0u) << "a write to a channel without reader is an expected failure";
    EXPECT_TRUE(channel_is_empty(m_ch));
}

TEST_F(ChannelTest, FreshRingHoldsJustUnderOneMebibyteThenWriterWaitsForTheReader) {
    const u64 size = 1000;
    // A writer that finds no room within CHANNEL_GROW_WAIT_MS grows the ring, so a round in which
    // this thread was kept off the processor that long before it had read the ring empty says
    // nothing about the wait; such a round is run again on a fresh channel.
    bool in_time = false;
    for (int round = 0; round < 20 && !in_time; ++round) {
        SCOPED_TRACE(round);
        channel_t ch{};
        channel_init(ch);
        ASSERT_TRUE(channel_create(ch));
        channel_attach(ch);
        const u32 count = fill_from_other_thread(ch, size);
        // Every entry needs room for itself and for the following marker inside the 1 MiB ring.
        EXPECT_EQ(count, u32((MiB - 32) / entry_bytes(size)));
        EXPECT_EQ(channel_ring_size(ch), MiB);

        std::atomic<bool> done{false};
        const auto started = std::chrono::steady_clock::now();
        std::thread writer([&] {
            std::string bytes(size, 'w');
            EXPECT_TRUE(channel_write(ch, 0, bytes.data(), size));
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Read before the clock: a writer seen done within its wait did not wait for room.
        const bool doneEarly = done.load();
        const bool lookedInTime =
            std::chrono::steady_clock::now() - started < std::chrono::milliseconds(CHANNEL_GROW_WAIT_MS);
        for (u32 i = 0; i < count; ++i)
            EXPECT_EQ(read_one(ch), std::string(size, 'f'));
        in_time = lookedInTime && std::chrono::steady_clock::now() - started <
                                      std::chrono::milliseconds(CHANNEL_GROW_WAIT_MS);
        writer.join();
        EXPECT_EQ(read_one(ch), std::string(size, 'w'));
        if (in_time) {
            EXPECT_FALSE(doneEarly) << "the writer did not wait for room";
            EXPECT_EQ(channel_ring_size(ch), MiB) << "the ring grew although the reader made room";
        }
        channel_detach(ch);
        channel_destroy(ch);
        channel_term(ch);
    }
    EXPECT_TRUE(in_time) << "the reader never emptied the ring within the writer's wait";
}

TEST_F(ChannelTest, ReaderWritingIntoItsFullRingGrowsItAtOnce) {
    const u64 size = 4096;
    const u32 count = fill_from_other_thread(m_ch, size);
    ASSERT_GT(count, 0u);
    std::string own(size, 'o');
    ASSERT_TRUE(channel_write(m_ch, 0, own.data(), size));
    EXPECT_EQ(channel_ring_size(m_ch), 2 * MiB);
    for (u32 i = 0; i < count; ++i)
        ASSERT_EQ(read_one(m_ch), std::string(size, 'f'));
    EXPECT_EQ(read_one(m_ch), own);
}

TEST_F(ChannelTest, ReaderWritingIntoItsFullRingWhileHoldingAnEntryFails) {
    expectAssertions();
    const u64 size = 4096;
    ASSERT_GT(fill_from_other_thread(m_ch, size), 0u);
    const void* held = nullptr;
    u64 held_size = 0;
    ASSERT_TRUE(channel_read_lock(m_ch, &held, &held_size));
    AssertCapture asserts;
    std::string own(size, 'o');
    EXPECT_FALSE(channel_write(m_ch, 0, own.data(), size));
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.last().find("impl.red == 0"), std::string::npos) << asserts.last();
    EXPECT_EQ(channel_ring_size(m_ch), MiB);
    channel_read_unlock(m_ch);
}

TEST_F(ChannelTest, OversizedEntryGrowsTheRingInWholeMebibytes) {
    const u64 big = 300 * 1024;
    // 800 KiB already queued: a 300 KiB entry does not fit, and four times it exceeds the ring.
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(channel_write(m_ch, 0, make_entry(0, i, 100 * 1024).data(), 100 * 1024));
    std::thread writer([&] { EXPECT_TRUE(channel_write(m_ch, 0, make_entry(1, 0, big).data(), big)); });
    writer.join();
    EXPECT_EQ(channel_ring_size(m_ch), 2 * MiB);
    for (u32 i = 0; i < 9; ++i) {
        const void* bytes;
        u64 size;
        u32 w, s;
        ASSERT_TRUE(channel_read_lock(m_ch, &bytes, &size));
        ASSERT_TRUE(entry_intact(bytes, size, &w, &s));
        EXPECT_EQ(i < 8 ? 0u : 1u, w);
        EXPECT_EQ(i < 8 ? i : 0u, s);
        channel_read_unlock(m_ch);
    }
}

TEST_F(ChannelTest, EndOfMessagesStaysAtTheHeadAndHidesLaterEntries) {
    ASSERT_TRUE(channel_write(m_ch, 0, "a", 1));
    ASSERT_TRUE(channel_write_eom(m_ch));
    ASSERT_TRUE(channel_write(m_ch, 0, "b", 1));
    EXPECT_FALSE(channel_is_eom(m_ch));
    EXPECT_EQ(read_one(m_ch), "a");
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(channel_is_eom(m_ch));
        const void* bytes = reinterpret_cast<const void*>(1);
        u64 size = 1;
        EXPECT_FALSE(channel_read_wait(m_ch, &bytes, &size, 5, TimeUnit::Seconds)) << "an EOM ends the wait";
        EXPECT_EQ(bytes, nullptr);
        EXPECT_EQ(size, 0u);
    }
    EXPECT_FALSE(channel_is_empty(m_ch));
}

TEST_F(ChannelTest, GrowthWithWrappedEntriesKeepsTheirOrder) {
    const u64 size = 100 * 1024;
    u32 next_write = 0, next_read = 0;
    for (; next_write < 9; ++next_write)
        ASSERT_TRUE(channel_write(m_ch, 0, make_entry(0, next_write, size).data(), size));
    auto read_expect = [&](u32 writer_id) {
        const void* bytes;
        u64 n;
        u32 w, s;
        ASSERT_TRUE(channel_read_lock(m_ch, &bytes, &n));
        ASSERT_TRUE(entry_intact(bytes, n, &w, &s));
        EXPECT_EQ(w, writer_id);
        EXPECT_EQ(s, next_read);
        channel_read_unlock(m_ch);
        next_read++;
    };
    for (int i = 0; i < 5; ++i)
        read_expect(0);
    // These wrap round to the start of the ring.
    for (; next_write < 13; ++next_write)
        ASSERT_TRUE(channel_write(m_ch, 0, make_entry(0, next_write, size).data(), size));
    // An entry from another thread that needs more room than the ring has grows it.
    const u64 big = 400 * 1024;
    std::thread writer(
        [&] { EXPECT_TRUE(channel_write(m_ch, 0, make_entry(0, next_write, big).data(), big)); });
    writer.join();
    EXPECT_EQ(channel_ring_size(m_ch), 2 * MiB);
    while (next_read <= 13)
        read_expect(0);
    EXPECT_TRUE(channel_is_empty(m_ch));
}

TEST_F(ChannelTest, HeldEntryStaysReadableWhileAnotherThreadGrowsTheRing) {
    const u64 size = 200 * 1024;
    for (u32 i = 0; i < 4; ++i)
        ASSERT_TRUE(channel_write(m_ch, 0, make_entry(0, i, size).data(), size));
    const void* held = nullptr;
    u64 held_size = 0;
    ASSERT_TRUE(channel_read_lock(m_ch, &held, &held_size));
    // A 600 KiB entry makes the other thread grow the ring while the reader holds its first entry.
    const u64 big = 600 * 1024;
    std::thread writer([&] { EXPECT_TRUE(channel_write(m_ch, 0, make_entry(1, 0, big).data(), big)); });
    writer.join();
    EXPECT_GT(channel_ring_size(m_ch), MiB);
    // AddressSanitizer fails here if the old ring was freed under the reader.
    u32 w, s;
    EXPECT_TRUE(entry_intact(held, held_size, &w, &s));
    EXPECT_EQ(s, 0u);
    channel_read_unlock(m_ch);
    for (u32 i = 1; i < 5; ++i) {
        const void* bytes;
        u64 n;
        ASSERT_TRUE(channel_read_lock(m_ch, &bytes, &n));
        ASSERT_TRUE(entry_intact(bytes, n, &w, &s));
        EXPECT_EQ(w, i < 4 ? 0u : 1u);
        channel_read_unlock(m_ch);
    }
}

// Eight writers of large entries that a slow reader keeps waiting for room: each of them needs
// room for a few entries while the others copy, so their ring grows past the 16 entries that suit
// a few writers; every entry still arrives once, intact and in its writer's order.
TEST_F(ChannelTest, ManyWritersOfLargeEntriesWaitingAtOnceGrowTheRingForAllOfThem) {
    test::HangWatch watch;
    watch.start(std::chrono::seconds(120), "many writers of large entries");
    constexpr u32 writers = 8;
    constexpr u32 per_writer = 16;
    const u64 size = 512 * 1024;
    std::vector<std::thread> threads;
    for (u32 w = 0; w < writers; ++w) {
        threads.emplace_back([this, w, size] {
            context_init();
            // Made once and only renumbered: the writers copy, while the reader checks every byte.
            std::string bytes(size, '\0');
            for (u64 i = 8; i < size; ++i)
                bytes[i] = char((w * 31 + i) & 0xFF);
            std::memcpy(&bytes[0], &w, 4);
            for (u32 seq = 0; seq < per_writer; ++seq) {
                std::memcpy(&bytes[4], &seq, 4);
                EXPECT_TRUE(channel_write(m_ch, 0, bytes.data(), size)) << "writer " << w << " entry " << seq;
            }
            context_term();
        });
    }
    std::vector<u32> next(writers, 0);
    for (u32 received = 0; received < writers * per_writer; ++received) {
        const void* bytes = nullptr;
        u64 n = 0;
        ASSERT_TRUE(channel_read_wait(m_ch, &bytes, &n, 30, TimeUnit::Seconds))
            << "the reader stopped after " << received << " entries";
        ASSERT_EQ(n, size);
        const u8* p = static_cast<const u8*>(bytes);
        u32 w = 0, seq = 0;
        std::memcpy(&w, p, 4);
        std::memcpy(&seq, p + 4, 4);
        ASSERT_LT(w, writers);
        u64 damaged = 0;
        for (u64 i = 8; i < size; ++i)
            damaged += p[i] != u8((w * 31 + i) & 0xFF);
        ASSERT_EQ(damaged, 0u) << "writer " << w << " entry " << seq;
        ASSERT_EQ(seq, next[w]) << "writer " << w << " out of order";
        next[w]++;
        channel_read_unlock(m_ch);
    }
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(channel_is_empty(m_ch));
    EXPECT_GT(channel_ring_size(m_ch), 16 * entry_bytes(size))
        << "writers waiting at once were kept to the ring of a few writers";
}

TEST_F(ChannelTest, ReadWaitReturnsAtOnceWithoutTimeoutAndWakesOnPublication) {
    const void* bytes;
    u64 size;
    EXPECT_FALSE(channel_read_wait(m_ch, &bytes, &size, 0, TimeUnit::Milliseconds));
    EXPECT_FALSE(channel_read_wait(m_ch, &bytes, &size, 5, TimeUnit::Zero));
    // Written only once the reader sleeps in its wait.
    const pid_t reader = test::current_thread_id();
    std::thread writer([&] {
        EXPECT_TRUE(test::wait_until_blocked(reader)) << "the reader did not wait";
        channel_write(m_ch, 0, "late", 4);
    });
    ASSERT_TRUE(channel_read_wait(m_ch, &bytes, &size, 0, TimeUnit::Infinite));
    EXPECT_EQ(std::string(static_cast<const char*>(bytes), size), "late");
    channel_read_unlock(m_ch);
    writer.join();
}

// A reader asleep in its wait is woken by every entry written to it: each entry below is written
// only once the reader sleeps, so a lost wake-up hangs the wait (and the watch reports it), and the
// entries arrive one by one, in the order written.
TEST_F(ChannelTest, EveryEntryWrittenToASleepingReaderWakesIt) {
    struct Case {
        const char* name;
        TimeUnit unit;
        s64 limit;
    };
    const Case cases[] = {{"wait without a limit", TimeUnit::Infinite, 0},
                          {"wait with a limit", TimeUnit::Seconds, 120}};
    constexpr int kRounds = 100;
    const pid_t reader = test::current_thread_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::HangWatch watch;
        watch.start(std::chrono::seconds(120), c.name);
        std::atomic<bool> writer_ok{true};
        std::thread writer([&] {
            for (int i = 0; i < kRounds && writer_ok; ++i)
                writer_ok = test::wait_until_blocked(reader) && channel_write(m_ch, 0, &i, sizeof(i));
        });
        for (int expected = 0; expected < kRounds; ++expected) {
            const void* bytes = nullptr;
            u64 size = 0;
            if (!channel_read_wait(m_ch, &bytes, &size, c.limit, c.unit)) {
                ADD_FAILURE() << "no entry " << expected;
                break;
            }
            int value = -1;
            if (size == sizeof(value)) std::memcpy(&value, bytes, sizeof(value));
            channel_read_unlock(m_ch);
            EXPECT_EQ(value, expected);
        }
        writer.join();
        watch.stop();
        EXPECT_TRUE(writer_ok);
        EXPECT_TRUE(channel_is_empty(m_ch));
    }
}

// A reader whose timed wait brought nothing sleeps at once on its next wait: a write, or an end of
// messages, from another thread still ends that wait long before its limit, and the reader looks for
// entries as before once one came.
TEST_F(ChannelTest, ReadWaitAfterAnIdleTimeoutStillWakesOnAWriteAndOnEndOfMessages) {
    struct Case {
        const char* name;
        bool eom;
    };
    const Case cases[] = {{"entry", false}, {"end of messages", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channel_t ch{};
        channel_init(ch);
        ASSERT_TRUE(channel_create(ch));
        channel_attach(ch);
        const void* bytes = nullptr;
        u64 size = 0;
        // Nothing comes within the first waits: the reader counts as idle from then on.
        EXPECT_FALSE(channel_read_wait(ch, &bytes, &size, 1, TimeUnit::Milliseconds));
        EXPECT_FALSE(channel_read_wait(ch, &bytes, &size, 1, TimeUnit::Milliseconds));
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (c.eom)
                channel_write_eom(ch);
            else
                channel_write(ch, 0, "woken", 5);
        });
        const auto start = std::chrono::steady_clock::now();
        const bool got = channel_read_wait(ch, &bytes, &size, 120, TimeUnit::Seconds);
        const auto waited = std::chrono::steady_clock::now() - start;
        writer.join();
        EXPECT_LT(waited, std::chrono::seconds(60)) << "the write did not wake the idle reader";
        if (c.eom) {
            EXPECT_FALSE(got);
            EXPECT_TRUE(channel_is_eom(ch));
        } else {
            ASSERT_TRUE(got);
            EXPECT_EQ(std::string(static_cast<const char*>(bytes), size), "woken");
            channel_read_unlock(ch);
            // Entries written while the reader is awake are read by the next waits, in order.
            std::thread more([&] {
                channel_write(ch, 0, "one", 3);
                channel_write(ch, 0, "two", 3);
            });
            for (const char* text : {"one", "two"}) {
                ASSERT_TRUE(channel_read_wait(ch, &bytes, &size, 120, TimeUnit::Seconds));
                EXPECT_EQ(std::string(static_cast<const char*>(bytes), size), text);
                channel_read_unlock(ch);
            }
            more.join();
        }
        channel_detach(ch);
        channel_destroy(ch);
        channel_term(ch);
    }
}

// A reader looks for entries before it sleeps only while entries keep coming: when its last wait
// found its entry without sleeping, or when it is back soon after the entry it last slept for. A
// reader that was away longer after sleeping for its entry (its handler waited, as a latch thread
// waits for its trigger) sleeps at once and leaves the processor to the threads that need it. The
// tick clock is driven by hand.
TEST_F(ChannelTest, ReaderLooksAgainOnlyWhileEntriesKeepComing) {
    enum Step { Write, TakeAtOnce, TakeWrittenWhileAsleep, Away, NothingComes };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        u64 looked_again;
    };
    const Case cases[] = {
        {"before its first entry", {NothingComes}, 0},
        {"back after an entry found at once", {Write, TakeAtOnce, NothingComes}, 1},
        {"back at once after the entry it slept for", {TakeWrittenWhileAsleep, NothingComes}, 1},
        {"back after a handler that waited", {TakeWrittenWhileAsleep, Away, NothingComes}, 0},
        {"after a timed wait that brought nothing", {Write, TakeAtOnce, NothingComes, NothingComes}, 1},
        {"an entry found at once after being away",
         {TakeWrittenWhileAsleep, Away, Write, TakeAtOnce, NothingComes},
         1},
    };
    const pid_t reader = test::current_thread_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::FakeClock clock;
        channel_t ch{};
        channel_init(ch);
        ASSERT_TRUE(channel_create(ch));
        channel_attach(ch);
        int written = 0;
        int taken = 0;
        for (Step step : c.steps) {
            const void* bytes = nullptr;
            u64 size = 0;
            std::thread writer;
            switch (step) {
            case Write:
                ASSERT_TRUE(channel_write(ch, 0, &written, sizeof(written)));
                written++;
                break;
            case TakeWrittenWhileAsleep:
                // Written only once the reader sleeps in its wait, so the wait has to wait for it.
                writer = std::thread([&ch, reader, value = written] {
                    if (test::wait_until_blocked(reader)) channel_write(ch, 0, &value, sizeof(value));
                });
                written++;
                [[fallthrough]];
            case TakeAtOnce: {
                const bool got = channel_read_wait(ch, &bytes, &size, 120, TimeUnit::Seconds);
                if (writer.joinable()) writer.join();
                ASSERT_TRUE(got);
                int value = -1;
                ASSERT_EQ(size, sizeof(value));
                std::memcpy(&value, bytes, sizeof(value));
                EXPECT_EQ(value, taken++);
                channel_read_unlock(ch);
                break;
            }
            case Away:
                clock.advance(1, TimeUnit::Seconds);
                break;
            case NothingComes:
                EXPECT_FALSE(channel_read_wait(ch, &bytes, &size, 1, TimeUnit::Microseconds));
                break;
            }
        }
        EXPECT_EQ(channel_reader_looked_again(ch), c.looked_again);
        channel_detach(ch);
        channel_destroy(ch);
        channel_term(ch);
    }
}

// A reader whose looks for its next entry keep handing its processor to a busy thread keeps the
// processor in its next looks. Handing it over put the reader behind that thread for its whole turn
// (milliseconds on a loaded machine), and an entry written meanwhile waited with it: a writer wakes
// only a sleeping reader. Here the reader shares its processor with a thread that never sleeps;
// every round it is back at once after the entry it slept for (the tick clock does not move), so it
// looks again and then sleeps until its wait ends. Handing its processor over shows as an
// involuntary switch of its thread: once or a few times, not once per round.
TEST_F(ChannelTest, AReaderThatHandedItsProcessorToABusyThreadKeepsItInItsNextLooks) {
    test::BusyNeighbour busy;
    if (!busy.pinned()) GTEST_SKIP() << "the thread cannot be pinned";
    test::FakeClock clock;
    const pid_t reader = test::current_thread_id();
    constexpr int ROUNDS = 40;
    rusage before{};
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    for (int round = 0; round < ROUNDS; ++round) {
        // Written from any processor once the reader sleeps in its wait.
        std::thread writer([&, round] {
            sched_setaffinity(0, sizeof(busy.allowed()), &busy.allowed());
            if (test::wait_until_blocked(reader)) channel_write(m_ch, 0, &round, sizeof(round));
        });
        const void* bytes = nullptr;
        u64 size = 0;
        const bool got = channel_read_wait(m_ch, &bytes, &size, 120, TimeUnit::Seconds);
        writer.join();
        ASSERT_TRUE(got);
        channel_read_unlock(m_ch);
        EXPECT_FALSE(channel_read_wait(m_ch, &bytes, &size, 2, TimeUnit::Milliseconds));
    }
    rusage after{};
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    EXPECT_EQ(channel_reader_looked_again(m_ch), u64(ROUNDS)) << "every round looked again";
    EXPECT_LT(after.ru_nivcsw - before.ru_nivcsw, ROUNDS / 2) << "switches away from the reader";
}

TEST_F(ChannelTest, TryLockFailsWhileAnotherWriterIsBetweenLockAndPublication) {
    std::atomic<int> stage{0};
    std::thread holder([&] {
        void* out = nullptr;
        ASSERT_TRUE(channel_write_lock(m_ch, 0, &out, 5));
        std::memcpy(out, "first", 5);
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        channel_write_unlock(m_ch, false);
    });
    while (stage.load() != 1)
        std::this_thread::yield();
    EXPECT_FALSE(channel_write(m_ch, CHANNELFLAG_TryLock, "second", 6));
    stage = 2;
    holder.join();
    EXPECT_TRUE(channel_write(m_ch, CHANNELFLAG_TryLock, "third", 5));
    EXPECT_EQ(read_one(m_ch), "first");
    EXPECT_EQ(read_one(m_ch), "third");
}

TEST_F(ChannelTest, DisableWriteLockIsAChannelFlagOnly) {
    expectAssertions();
    AssertCapture asserts;
    EXPECT_TRUE(channel_write(m_ch, CHANNELFLAG_DisableWriteLock, "x", 1));
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.last().find("(flags & CHANNELFLAG_DisableWriteLock) == 0"), std::string::npos);
    EXPECT_EQ(read_one(m_ch), "x");
}

TEST_F(ChannelTest, NoWaitWriterFailsOnAFullRingWithoutGrowingIt) {
    const u32 count = fill_from_other_thread(m_ch, 64 * 1024);
    EXPECT_EQ(count, u32((MiB - 32) / entry_bytes(64 * 1024)));
    EXPECT_EQ(channel_ring_size(m_ch), MiB);
}

// An entry larger than the ring could hold even empty: waiting would never make room for it, so a
// writer that may not wait grows the ring for it all the same.
TEST_F(ChannelTest, NoWaitWriterOfAnEntryTooLargeForTheRingGrowsIt) {
    const u64 size = MiB;
    const std::string bytes(size, 'z');
    bool written = false;
    std::thread writer([&] { written = channel_write(m_ch, CHANNELFLAG_NoWait, bytes.data(), size); });
    writer.join();
    EXPECT_TRUE(written);
    EXPECT_GE(channel_ring_size(m_ch), 4 * MiB);
    EXPECT_EQ(read_one(m_ch), bytes);
}

TEST_F(ChannelTest, WriterWaitingForRoomGivesUpWhenTheReaderDetaches) {
    const u64 size = 64 * 1024;
    fill_from_other_thread(m_ch, size);
    std::atomic<int> result{-1};
    std::thread writer([&] {
        std::string bytes(size, 'w');
        result = channel_write(m_ch, 0, bytes.data(), size) ? 1 : 0;
    });
    // The writer either is waiting for room (and fails at the detach) or, when it waited long
    // enough, grew the ring; it never waits on.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    channel_detach(m_ch);
    writer.join();
    EXPECT_NE(result.load(), -1);
    if (result.load() == 0) {
        EXPECT_EQ(channel_ring_size(m_ch), MiB);
    }
}

// Many writers of mixed sizes (1 byte to 300 KiB) into one reader: every entry arrives once, intact,
// and in its writer's order, through wrapped and oversized growth.
TEST_F(ChannelTest, ManyWritersOfMixedSizesDeliverEveryEntryOnceAndInOrder) {
    constexpr u32 writers = 8;
    constexpr u32 per_writer = 300;
    std::vector<std::thread> threads;
    for (u32 w = 0; w < writers; ++w) {
        threads.emplace_back([this, w] {
            context_init();
            u64 state = 0x9E3779B97F4A7C15ull * (w + 1);
            for (u32 seq = 0; seq < per_writer; ++seq) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                u64 size;
                switch (state % 20) {
                case 0:
                    size = 100 * 1024 + state % (200 * 1024 + 1);
                    break; // up to 300 KiB
                case 1:
                case 2:
                    size = 4096 + state % 16384;
                    break;
                case 3:
                    size = 1 + state % 7;
                    break; // too small to carry the header
                default:
                    size = 8 + state % 512;
                    break;
                }
                std::string bytes = make_entry(w, seq, size);
                if (size < 8) bytes.assign(size, char(0xA0 + w));
                EXPECT_TRUE(channel_write(m_ch, 0, bytes.data(), size)) << "writer " << w << " entry " << seq;
            }
            context_term();
        });
    }
    std::vector<u32> next(writers, 0);
    u32 tiny = 0, received = 0;
    const u32 expected_total = writers * per_writer;
    while (received < expected_total) {
        const void* bytes;
        u64 size;
        ASSERT_TRUE(channel_read_wait(m_ch, &bytes, &size, 30, TimeUnit::Seconds))
            << "no entry within 30 s after " << received;
        received++;
        if (size < 8) {
            // Too small for the header: every byte names the writer.
            const u32 w = static_cast<const u8*>(bytes)[0] - 0xA0u;
            ASSERT_LT(w, writers);
            next[w]++;
            tiny++;
        } else {
            u32 w = 0, seq = 0;
            ASSERT_TRUE(entry_intact(bytes, size, &w, &seq)) << "damaged entry of " << size << " bytes";
            ASSERT_LT(w, writers);
            EXPECT_EQ(seq, next[w]) << "writer " << w << " out of order";
            next[w] = seq + 1;
        }
        channel_read_unlock(m_ch);
    }
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(channel_is_empty(m_ch));
    EXPECT_GT(tiny, 0u);
    EXPECT_GE(channel_ring_size(m_ch), 2 * MiB) << "the oversized entries never grew the ring";
}

// Writers that keep trying without waiting on a ring the reader keeps full, some of them racing
// each other for the room at its end: every entry whose write succeeded arrives once, intact and in
// its writer's order; none that failed leaves a trace (the reader never stops before a hole, and the
// channel reads empty at the end); and writers that do not wait never grow the ring.
TEST_F(ChannelTest, WritersRacingForTheLastRoomLoseNothingAndLeaveNoHole) {
    test::HangWatch watch;
    watch.start(std::chrono::seconds(120), "writers racing for the last room");
    constexpr u32 writers = 4;
    constexpr u32 per_writer = 3000; // about 6 MiB in all: several laps of the 1 MiB ring
    std::atomic<u32> refused{0}, finished{0};
    std::vector<std::thread> threads;
    for (u32 w = 0; w < writers; ++w) {
        threads.emplace_back([this, w, &refused, &finished] {
            context_init();
            for (u32 seq = 0; seq < per_writer;) {
                // Sizes that do not divide the ring, so entries meet its end at every offset.
                const u64 size = 8 + (seq * 37 + w * 101) % 900;
                if (channel_write(m_ch, CHANNELFLAG_NoWait, make_entry(w, seq, size).data(), size))
                    ++seq;
                else {
                    refused++;
                    std::this_thread::yield();
                }
            }
            finished++;
            context_term();
        });
    }
    std::vector<u32> next(writers, 0);
    for (u32 received = 0; received < writers * per_writer; ++received) {
        // Every few hundred entries the reader lets the writers fill the ring and race for its end.
        if (received % 700 == 0) {
            const u32 seen = refused.load();
            while (refused.load() == seen && finished.load() < writers)
                std::this_thread::yield();
        }
        const void* bytes = nullptr;
        u64 size = 0;
        ASSERT_TRUE(channel_read_wait(m_ch, &bytes, &size, 30, TimeUnit::Seconds))
            << "the reader stopped after " << received << " entries";
        u32 w = 0, seq = 0;
        ASSERT_TRUE(entry_intact(bytes, size, &w, &seq)) << "damaged entry of " << size << " bytes";
        ASSERT_LT(w, writers);
        ASSERT_EQ(seq, next[w]) << "writer " << w << " out of order";
        next[w]++;
        channel_read_unlock(m_ch);
    }
    for (auto& t : threads)
        t.join();
    EXPECT_GT(refused.load(), 0u) << "the ring was never full: the race was not run";
    EXPECT_TRUE(channel_is_empty(m_ch));
    EXPECT_EQ(read_one(m_ch), "<none>");
    EXPECT_EQ(channel_ring_size(m_ch), MiB) << "writers that do not wait grew the ring";
    ASSERT_TRUE(channel_write(m_ch, 0, "after", 5));
    EXPECT_EQ(read_one(m_ch), "after");
}

// Entries whose writes are ordered by the threads themselves (each writer hands a baton to the next
// after its write) are read in that order, while other writers crowd the channel and the reader
// itself writes into its ring whenever the crowd has filled it, which grows it at once.
TEST_F(ChannelTest, EntriesOrderedByTheirWritersAreReadInThatOrderUnderContention) {
    test::HangWatch watch;
    watch.start(std::chrono::seconds(120), "entries ordered by their writers");
    constexpr u32 relay_writers = 3;
    constexpr u32 relay_entries = 1000;
    constexpr u32 crowd_writers = 3;
    std::atomic<u32> baton{0};
    std::atomic<bool> relay_done{false};
    std::atomic<u32> refusals{0}; // crowd writes refused: the ring was full
    std::vector<std::thread> threads;
    for (u32 r = 0; r < relay_writers; ++r) {
        threads.emplace_back([&, r] {
            context_init();
            for (u32 turn = r; turn < relay_entries; turn += relay_writers) {
                while (baton.load(std::memory_order_acquire) != turn)
                    std::this_thread::yield();
                EXPECT_TRUE(channel_write(m_ch, 0, make_entry(100, turn, 16).data(), 16));
                baton.store(turn + 1, std::memory_order_release);
            }
            context_term();
        });
    }
    for (u32 c = 0; c < crowd_writers; ++c) {
        threads.emplace_back([&, c] {
            context_init();
            for (u32 seq = 0; !relay_done.load(); ++seq) {
                const u64 size = 16 + (seq * 53 + c * 7) % 2000;
                const std::string entry = make_entry(c, seq, size);
                // Retried at once, so that claims being given back are often in flight when the
                // reader grows the ring; now and then the processor is left to the others.
                while (!channel_write(m_ch, CHANNELFLAG_NoWait, entry.data(), size) && !relay_done.load())
                    if (++refusals % 16 == 0) std::this_thread::yield();
            }
            context_term();
        });
    }
    u32 next_turn = 0, own_written = 0, own_read = 0, received = 0;
    while (next_turn < relay_entries) {
        const void* bytes = nullptr;
        u64 size = 0;
        ASSERT_TRUE(channel_read_wait(m_ch, &bytes, &size, 30, TimeUnit::Seconds))
            << "the reader stopped at turn " << next_turn;
        u32 w = 0, seq = 0;
        ASSERT_TRUE(entry_intact(bytes, size, &w, &seq)) << "damaged entry of " << size << " bytes";
        if (w == 100) {
            ASSERT_EQ(seq, next_turn) << "an entry written after another was read before it";
            next_turn++;
        } else if (w == 200) {
            ASSERT_EQ(seq, own_read) << "the reader's own entries out of order";
            own_read++;
        }
        channel_read_unlock(m_ch);
        // Now and then the reader writes into its own channel once the crowd has found it full; as
        // nothing is read meanwhile, it is still full.
        if (++received % 500 == 0 && own_written < 4) {
            const u32 seen = refusals.load();
            while (refusals.load() == seen)
                std::this_thread::yield();
            ASSERT_TRUE(channel_write(m_ch, 0, make_entry(200, own_written, 4096).data(), 4096));
            own_written++;
        }
    }
    relay_done = true;
    for (auto& t : threads)
        t.join();
    const void* bytes = nullptr;
    u64 size = 0;
    while (channel_read_lock(m_ch, &bytes, &size)) {
        u32 w = 0, seq = 0;
        ASSERT_TRUE(entry_intact(bytes, size, &w, &seq));
        if (w == 200) {
            EXPECT_EQ(seq, own_read);
            own_read++;
        }
        channel_read_unlock(m_ch);
    }
    EXPECT_EQ(own_read, own_written) << "entries the reader wrote into its own channel were lost";
    EXPECT_GE(channel_ring_size(m_ch), (1 + own_written) * MiB)
        << "the reader's writes into its full ring never grew it";
}

// Two threads that fill each other's channels before reading their own both finish.
TEST_F(ChannelTest, TwoThreadsFillingEachOthersChannelsBothFinish) {
    channel_t a{}, b{};
    channel_init(a);
    channel_init(b);
    ASSERT_TRUE(channel_create(a));
    ASSERT_TRUE(channel_create(b));
    constexpr u32 count = 48;
    constexpr u64 size = 64 * 1024; // 3 MiB each way: three times the fresh ring
    std::atomic<int> attached{0};
    auto peer = [&](channel_t& own, channel_t& other, u32 id, u32* got) {
        context_init();
        channel_attach(own);
        attached++;
        while (attached.load() < 2)
            std::this_thread::yield();
        for (u32 i = 0; i < count; ++i)
            EXPECT_TRUE(channel_write(other, 0, make_entry(id, i, size).data(), size));
        const void* bytes;
        u64 n;
        u32 w, s;
        while (*got < count && channel_read_wait(own, &bytes, &n, 10, TimeUnit::Seconds)) {
            EXPECT_TRUE(entry_intact(bytes, n, &w, &s));
            EXPECT_EQ(s, *got);
            (*got)++;
            channel_read_unlock(own);
        }
        channel_detach(own);
        context_term();
    };
    u32 got_a = 0, got_b = 0;
    std::thread ta(peer, std::ref(a), std::ref(b), 1u, &got_a);
    std::thread tb(peer, std::ref(b), std::ref(a), 2u, &got_b);
    ta.join();
    tb.join();
    EXPECT_EQ(got_a, count);
    EXPECT_EQ(got_b, count);
    channel_destroy(a);
    channel_destroy(b);
    channel_term(a);
    channel_term(b);
}

// A burst like a thousand cameras found at once: the writer fills the ring while its reader is busy
// for several grow waits (the logic thread recording what it read before), then waits and grows.
// That is a full queue, not a deadlock: no warning, and every entry arrives in order.
TEST_F(ChannelTest, WriterFillingTheRingOfABusyReaderWarnsOfNoDeadlock) {
    constexpr u32 count = 1000;
    constexpr u64 size = 2048; // about twice the fresh ring in all
    testing::internal::CaptureStdout();
    const u32 filled = fill_from_other_thread(m_ch, size);
    const u64 ring = channel_ring_size(m_ch);
    std::atomic<bool> written{false};
    std::thread writer([&] {
        context_init();
        for (u32 i = 0; i < count; ++i)
            EXPECT_TRUE(channel_write(m_ch, 0, make_entry(1, i, size).data(), size));
        written = true;
        context_term();
    });
    // The reader stays busy until the writer has waited for room and grown the ring.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (channel_ring_size(m_ch) == ring)
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writer never grew the ring";
    for (u32 i = 0; i < filled; ++i)
        ASSERT_EQ(read_one(m_ch), std::string(size, 'f'));
    u32 got = 0;
    const void* bytes = nullptr;
    u64 n = 0;
    u32 w = 0, seq = 0;
    while (got < count && channel_read_wait(m_ch, &bytes, &n, 10, TimeUnit::Seconds)) {
        EXPECT_TRUE(entry_intact(bytes, n, &w, &seq));
        EXPECT_EQ(seq, got);
        ++got;
        channel_read_unlock(m_ch);
    }
    writer.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(got, count);
    EXPECT_EQ(out.find("possible deadlock"), std::string::npos) << out;
}

TEST_F(ChannelTest, DestroyWithAttachedReaderIsReportedAndKeepsTheBody) {
    expectAssertions();
    AssertCapture asserts;
    channel_destroy(m_ch);
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(m_ch.impl, nullptr);
}

#ifndef QM_TSAN_BUILD
// Fills a ring to its 1 GiB bound with a reader that never reads: the next write fails with an
// Error line after its wait instead of waiting for ever. (Too large for ThreadSanitizer's shadow.)
TEST_F(ChannelTest, WriteFailsWithAnErrorLineOnceTheRingHasReachedItsBound) {
    const u64 quarter = CHANNEL_MAX_RING_BYTES / 4;
    std::string block(quarter - 16, 'q');
    testing::internal::CaptureStdout();
    bool written[3] = {}, refused = false;
    u64 ring = 0;
    std::thread writer([&] {
        context_init();
        for (bool& w : written)
            w = channel_write(m_ch, 0, block.data(), block.size());
        ring = channel_ring_size(m_ch);
        refused = !channel_write(m_ch, 0, block.data(), block.size());
        context_term();
    });
    writer.join();
    std::string out = testing::internal::GetCapturedStdout();
    for (bool w : written)
        EXPECT_TRUE(w);
    EXPECT_EQ(ring, CHANNEL_MAX_RING_BYTES);
    EXPECT_TRUE(refused) << "a write beyond the bound must fail";
    EXPECT_NE(out.find("Error:  1] failed to lock channel["), std::string::npos) << out;
    EXPECT_NE(out.find("no room for"), std::string::npos) << out;
    // Nothing already written is lost.
    for (int i = 0; i < 3; ++i) {
        const void* bytes;
        u64 size = 0;
        ASSERT_TRUE(channel_read_lock(m_ch, &bytes, &size));
        EXPECT_EQ(size, block.size());
        EXPECT_EQ(static_cast<const char*>(bytes)[size - 1], 'q');
        channel_read_unlock(m_ch);
    }
}
#endif
