/*
 * Checks the string type through its calls and its public fields: when a string refers to foreign
 * text, when it holds a counted block, and what an edit does to the text, the block and its other
 * holders. A test typically brings a string into one storage state, makes the call under test,
 * compares text, block pointer, reference count or allocation count, and releases the string with
 * string_term if it may own a block. Tests that provoke an assertion read its report through
 * AssertCapture. The last group makes version-1 UUIDs and checks their form, order, time,
 * uniqueness and node, with help from threads and a Python child process.
 */
#include "qm/core/string.h"

#include "qm/core/hash.h"
#include "qm/core/memory.h"
#include "qm/core/utf8.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <chrono>
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. run_python hands it on so that the child runs with
// this process's environment.
extern char** environ;

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::ends_with;
using qm::test::text_of;

namespace {

// The report line of a failed assertion ends with its condition and a line feed.
std::string assert_tail(const char* condition) {
    // Tests compare only this tail with ends_with, so whatever the report puts before it does not
    // matter.
    return std::string(": ASSERT: ") + condition + "\n";
}

// The counter also holds what ran earlier, so tests compare two readings taken around a call and
// never rely on the value itself.
u64 allocs() {
    return memory_stat(MEMSTAT_Allocs);
}

bool is_digit(u32 c) {
    return c >= '0' && c <= '9';
}
// U+00E9 takes two bytes in UTF-8 where 'a' takes one. The "banana" case uses this to show that
// such a mapping is not applied, so the text keeps its byte length.
u32 ascii_a_to_e_acute(u32 c) {
    return c == 'a' ? 0xE9 : c;
}

class StringTest : public CoreTest {};

// Four ways to make an empty string must end at the same static text. A length of 0 wins over a
// valid pointer: "xyz" is not referred to.
TEST_F(StringTest, EmptyStringsShareOneStaticTextAndOwnNoBlock) {
    string_t plain, from_null, from_empty, from_zero_length;
    string_init(plain);
    string_init_cstr(from_null, nullptr);
    string_init_cstr(from_empty, "");
    string_init_cstrn(from_zero_length, "xyz", 0);
    for (const string_t* s : {&plain, &from_null, &from_empty, &from_zero_length}) {
        EXPECT_EQ(s->cstr, plain.cstr);
        EXPECT_EQ(s->length, 0u);
        EXPECT_EQ(s->mem, nullptr);
        EXPECT_EQ(s->max_bytes, 0u);
        EXPECT_EQ(s->storage, STRINGSTORAGE_Reference);
    }
    EXPECT_STREQ(plain.cstr, "");
    EXPECT_EQ(plain.tag, make_tag("str"));
    EXPECT_EQ(plain.flags, u32(BUFFERFLAG_Grow));

    // A released string and a string cleared with FreeOnClear point at the same text again.
    string_t s;
    string_init(s);
    // The last argument is added to the flags. The Grow flag set by string_init stays, as
    // SetCstrReleasesTheBlockAndKeepsFlags checks.
    string_set_flags(s, 0, BUFFERFLAG_FreeOnClear);
    ASSERT_TRUE(string_copy_cstr(s, "text"));
    string_clear(s);
    EXPECT_EQ(s.cstr, plain.cstr);
    ASSERT_TRUE(string_copy_cstr(s, "text"));
    string_term(s);
    EXPECT_EQ(s.cstr, plain.cstr);
    EXPECT_EQ(s.mem, nullptr);
    // string_term drops the Grow flag too, so a string used again without string_init gets blocks
    // of the exact size; the growing lock test relies on this.
    EXPECT_EQ(s.flags, 0u);
    EXPECT_EQ(s.tag, make_tag("str"));
}

// The string keeps the caller's pointer, so the text must outlive it; here it is static. With a
// length given, literal[5] must be the zero byte, which holds for "hello".
TEST_F(StringTest, InitCstrRefersToTheCallersTextWithoutAllocating) {
    static const char literal[] = "hello";
    const u64 before = allocs();
    string_t s;
    string_init_cstr(s, literal);
    EXPECT_EQ(s.cstr, literal);
    EXPECT_EQ(s.length, 5u);
    EXPECT_EQ(s.mem, nullptr);
    string_t n;
    string_init_cstrn(n, literal, 5);
    EXPECT_EQ(n.cstr, literal);
    EXPECT_EQ(n.length, 5u);
    EXPECT_EQ(allocs(), before);
    string_term(s);
    string_term(n);
}

TEST_F(StringTest, InitCstrnWithoutZeroByteAtLengthIsReportedAndCopied) {
    expectAssertions();
    char bytes[] = "abcdef";
    // The capture must exist before the faulty call, or the report would be missed. bytes[3] is
    // 'd' and not a zero byte, which makes the condition fail.
    AssertCapture capture;
    string_t s;
    string_init_cstrn(s, bytes, 3);
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_TRUE(ends_with(capture.last(), assert_tail("cstr[length] == 0"))) << capture.last();
    // A reference would let readers of cstr run on to "def": the string holds its own copy.
    EXPECT_NE(s.cstr, bytes);
    EXPECT_STREQ(s.cstr, "abc");
    EXPECT_EQ(s.length, 3u);
    string_term(s);
}

// A copy only adds a holder to the block. The first write through one holder moves that holder to
// a new block, so the count of the old one falls from 2 to 1 and the other text stays where it
// was.
TEST_F(StringTest, CopySharesTheBlockAndAWriterGetsItsOwn) {
    string_t a, b;
    string_init(a);
    string_init(b);
    ASSERT_TRUE(string_copy_cstr(a, "shared text"));
    void* a_mem = a.mem;
    ASSERT_TRUE(string_copy(b, a));
    EXPECT_EQ(b.cstr, a.cstr);
    EXPECT_EQ(memory_refcount(a.mem), 2u);

    // This append is the write that separates the two. a must keep the very block it had, so the
    // writer moves and not the other holder.
    ASSERT_TRUE(string_append_cstr(b, "!"));
    EXPECT_EQ(text_of(a), "shared text");
    EXPECT_EQ(a.mem, a_mem);
    EXPECT_EQ(memory_refcount(a.mem), 1u);
    EXPECT_EQ(text_of(b), "shared text!");
    EXPECT_NE(b.mem, a.mem);
    EXPECT_EQ(memory_refcount(b.mem), 1u);
    string_term(a);
    string_term(b);
}

// string_copy gives text that no longer depends on the source's memory, at the price of one
// allocation. string_assign takes over the pointer, so after it the foreign text must outlive the
// assigned string as well.
TEST_F(StringTest, CopyOfAReferringStringAllocatesAndAssignDoesNot) {
    const string_t literal = QM_STATIC_STRING("literal text");
    string_t copied, assigned;
    string_init(copied);
    string_init(assigned);

    u64 before = allocs();
    ASSERT_TRUE(string_copy(copied, literal));
    EXPECT_EQ(allocs(), before + 1);
    EXPECT_NE(copied.cstr, literal.cstr);
    EXPECT_EQ(copied.storage, STRINGSTORAGE_DynamicAllocation);
    EXPECT_EQ(text_of(copied), "literal text");

    // Read again, since the copy above has already raised the counter by one.
    before = allocs();
    ASSERT_TRUE(string_assign(assigned, literal));
    EXPECT_EQ(allocs(), before);
    EXPECT_EQ(assigned.cstr, literal.cstr);
    EXPECT_EQ(assigned.length, literal.length);
    EXPECT_EQ(assigned.storage, STRINGSTORAGE_Reference);

    // Assigning a dynamic string shares its block, like a copy.
    ASSERT_TRUE(string_assign(assigned, copied));
    EXPECT_EQ(assigned.mem, copied.mem);
    EXPECT_EQ(memory_refcount(copied.mem), 2u);
    string_term(copied);
    string_term(assigned);
}

// The flag on the source decides: the destination has no flag set, yet it gets a block of its own
// and the source's count stays 1.
TEST_F(StringTest, SourceMarkedDoNotShareIsCopiedNotShared) {
    string_t src, dst;
    string_init(src);
    string_init(dst);
    string_set_flags(src, 0, BUFFERFLAG_DoNotShare);
    ASSERT_TRUE(string_copy_cstr(src, "private"));
    ASSERT_TRUE(string_copy(dst, src));
    EXPECT_NE(dst.mem, src.mem);
    EXPECT_EQ(memory_refcount(src.mem), 1u);
    EXPECT_EQ(text_of(dst), "private");
    string_term(src);
    string_term(dst);
}

TEST_F(StringTest, ClearReleasesTheBlockOnlyWithFreeOnClear) {
    struct Case {
        u32 flags;
        bool keeps_block;
    };
    const Case cases[] = {{0, true}, {BUFFERFLAG_FreeOnClear, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        string_t s;
        string_init(s);
        string_set_flags(s, 0, c.flags);
        ASSERT_TRUE(string_copy_cstr(s, "some text"));
        // Kept to tell a reused block from a new one. It is compared only in the branch where the
        // block survives the clear.
        void* mem = s.mem;
        string_clear(s);
        EXPECT_EQ(s.length, 0u);
        EXPECT_STREQ(s.cstr, "");
        if (c.keeps_block) {
            EXPECT_EQ(s.mem, mem);
            EXPECT_EQ(s.storage, STRINGSTORAGE_DynamicAllocation);
        } else {
            EXPECT_EQ(s.mem, nullptr);
            EXPECT_EQ(s.storage, STRINGSTORAGE_Reference);
        }
        string_term(s);
    }
}

// Without FreeOnClear a clear normally keeps the block, but here that block is also a's. Ending
// the text in place would cut "kept" to nothing, so b has to let go of the block instead.
TEST_F(StringTest, ClearOfASharedStringLeavesTheOtherIntact) {
    string_t a, b;
    string_init(a);
    string_init(b);
    ASSERT_TRUE(string_copy_cstr(a, "kept"));
    ASSERT_TRUE(string_copy(b, a));
    string_clear(b);
    EXPECT_EQ(text_of(a), "kept");
    EXPECT_EQ(memory_refcount(a.mem), 1u);
    EXPECT_EQ(text_of(b), "");
    EXPECT_NE(b.mem, a.mem);
    string_term(a);
    string_term(b);
}

TEST_F(StringTest, GrowingLockAllocatesHalfAgainAndAtLeastSixteenBytes) {
    struct Case {
        u64 n;
        u64 max_bytes;
    };
    // A lock for n characters needs n + 1 bytes with the zero byte, and growth adds half of that,
    // rounded down, with 16 as the least. For n = 10: 11 + 5 = 16. For n = 11: 12 + 6 = 18. For n
    // = 100: 101 + 50 = 151. For n = 0 the sum is 1, so 16 applies.
    const Case cases[] = {{0, 16}, {10, 16}, {11, 18}, {100, 151}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        string_t s;
        string_init(s);
        char* ptr = nullptr;
        ASSERT_TRUE(string_lock(s, c.n, &ptr));
        EXPECT_EQ(ptr, s.cstr);
        EXPECT_EQ(s.max_bytes, c.max_bytes);
        string_unlock(s, 0);
        string_term(s);
    }
    // Without BUFFERFLAG_Grow (flags 0 after string_term) the lock takes exactly what is needed.
    string_t s;
    string_init(s);
    string_term(s);
    char* ptr = nullptr;
    ASSERT_TRUE(string_lock(s, 10, &ptr));
    // Ten characters and the zero byte, with nothing added for later growth.
    EXPECT_EQ(s.max_bytes, 11u);
    string_unlock(s, 0);
    string_term(s);
}

// string_make refers to the literal, where index 3 holds 'd'. Finding a zero byte there after the
// lock shows that the lock moved the first three characters into writable memory of the string's
// own.
TEST_F(StringTest, LockKeepsTheTextCutToTheRequestedLength) {
    string_t s = string_make("abcdef");
    char* ptr = nullptr;
    ASSERT_TRUE(string_lock(s, 3, &ptr));
    EXPECT_EQ(std::string(ptr, 3), "abc");
    EXPECT_EQ(ptr[3], 0);
    string_unlock(s, 3);
    EXPECT_EQ(text_of(s), "abc");
    string_term(s);
}

// A writer that overwrites from the start: the unlock's length alone decides the text, whatever the
// string held before, and a block shared with a copy or text owned elsewhere is never written.
TEST_F(StringTest, LockForOverwriteMakesTheWrittenBytesTheWholeText) {
    static const char foreign[] = "foreign text that must stay";
    // `before` is the text held when the lock is taken, `shared` adds a second holder of its
    // block, `referring` makes the string point at `foreign` instead of owning a block, and `room`
    // is the length asked for.
    struct Case {
        const char* what;
        std::string before;
        bool shared;
        bool referring;
        u64 room;
    };
    // In the second case 200 characters leave far more than the 41 bytes needed, so the old text
    // could show through behind the new one if the length were not taken from the unlock. The
    // third case needs 4001 bytes and has to get a larger block.
    const Case cases[] = {
        {"empty string", "", false, false, 40},
        {"own block with room, longer text", std::string(200, 'X'), false, false, 40},
        {"own block too small", "tiny", false, false, 4000},
        {"shared block", std::string(200, 'S'), true, false, 40},
        {"text owned elsewhere", foreign, false, true, 40},
    };
    const std::string written = "written";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        string_t s;
        string_init(s);
        // string_set_cstr only refers to the text, while string_copy_cstr gives the string a
        // block. An empty `before` leaves the string fresh, with no block at all.
        if (c.referring) {
            string_set_cstr(s, foreign);
        } else if (!c.before.empty()) {
            ASSERT_TRUE(string_copy_cstr(s, c.before.c_str()));
        }
        string_t copy;
        string_init(copy);
        // Copied only after the text is set, so that both strings hold the same block when the
        // lock is taken.
        if (c.shared) {
            ASSERT_TRUE(string_copy(copy, s));
        }
        char* ptr = nullptr;
        ASSERT_TRUE(string_lock_for_overwrite(s, c.room, &ptr));
        ASSERT_NE(ptr, nullptr);
        // The room asked for does not count the zero byte, so a room of 40 needs at least 41
        // bytes.
        EXPECT_GE(s.max_bytes, c.room + 1);
        // Copies seven characters and no zero byte. The unlock has to put it at index 7, which is
        // checked below.
        std::memcpy(ptr, written.data(), written.size());
        string_unlock(s, written.size());
        EXPECT_EQ(text_of(s), written);
        EXPECT_EQ(string_cstr(s)[written.size()], 0);
        if (c.shared) {
            EXPECT_EQ(text_of(copy), c.before);
        }
        EXPECT_STREQ(foreign, "foreign text that must stay");
        string_term(copy);
        string_term(s);
    }
    // Too much room asked: refused, the string unchanged.
    string_t s;
    string_init(s);
    ASSERT_TRUE(string_copy_cstr(s, "kept"));
    // Starts as a non-null pointer, so the null seen after the call must have been set by the
    // refused lock itself.
    char* ptr = reinterpret_cast<char*>(&s);
    EXPECT_FALSE(string_lock_for_overwrite(s, u64(1) << 62, &ptr));
    EXPECT_EQ(ptr, nullptr);
    EXPECT_EQ(text_of(s), "kept");
    string_term(s);
}

TEST_F(StringTest, ReserveKeepsTheTextAndUnlockStrlenFindsTheLength) {
    string_t s;
    string_init(s);
    ASSERT_TRUE(string_copy_cstr(s, "keep"));
    ASSERT_TRUE(string_reserve(s, 100));
    EXPECT_GE(s.max_bytes, 101u);
    EXPECT_EQ(text_of(s), "keep");
    char* ptr = nullptr;
    ASSERT_TRUE(string_lock(s, 50, &ptr));
    // Writes from index 4, just behind "keep", and ends the text with its own zero byte.
    // string_unlock_strlen searches for that byte and finds a length of 9; without it there would
    // be no defined end.
    std::strcpy(ptr + 4, "-more");
    string_unlock_strlen(s);
    EXPECT_EQ(text_of(s), "keep-more");
    string_term(s);
}

// A string that refers to foreign text has max_bytes 0, so an unlock to length 1 fails the check 0
// >= 2. It must stop there: writing a zero byte at index 1 would hit the literal. Nothing is
// owned, so no string_term is needed.
TEST_F(StringTest, UnlockWithoutALockIsReportedAndLeavesForeignTextAlone) {
    expectAssertions();
    static const char literal[] = "lit";
    string_t s = string_make(literal);
    AssertCapture capture;
    string_unlock(s, 1);
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_TRUE(ends_with(capture.last(), assert_tail("obj.max_bytes >= length + 1U"))) << capture.last();
    EXPECT_STREQ(literal, "lit");
    EXPECT_EQ(text_of(s), "lit");
}

TEST_F(StringTest, FormatRetriesWhenTheTextFillsTheFirstCapacity) {
    // "%s" has length 2, so the first capacity of a fresh string is 202 bytes.
    const u64 lengths[] = {1, 201, 202, 203, 405, 406, 5000};
    // With 202 bytes, 201 characters and the zero byte just fit, and 202 characters are the first
    // that do not. The lengths on both sides of that edge catch a comparison that is off by one,
    // which would lose the last character.
    for (u64 length : lengths) {
        SCOPED_TRACE(length);
        const std::string arg(length, 'x');
        string_t s;
        string_init(s);
        ASSERT_TRUE(string_format(s, "%s", arg.c_str()));
        EXPECT_EQ(text_of(s), arg);
        EXPECT_EQ(s.length, length);
        string_term(s);
    }
}

TEST_F(StringTest, FormatReplacesAndAppendFormatAppends) {
    string_t s;
    string_init(s);
    ASSERT_TRUE(string_format(s, "%d-%s", 42, "x"));
    EXPECT_EQ(text_of(s), "42-x");
    // The width of 5 counts the point and the decimal, and the 0 flag fills up on the left:
    // 3.14159 becomes "003.1".
    ASSERT_TRUE(string_append_format(s, "/%05.1f", 3.14159));
    EXPECT_EQ(text_of(s), "42-x/003.1");
    ASSERT_TRUE(string_format(s, "%s", "new"));
    EXPECT_EQ(text_of(s), "new");
    // An empty result leaves the string empty.
    ASSERT_TRUE(string_format(s, "%s", ""));
    EXPECT_EQ(text_of(s), "");
    // Formatting into a shared block leaves the other holder's text alone.
    string_t other;
    string_init(other);
    ASSERT_TRUE(string_copy_cstr(other, "shared"));
    // From here s and other hold one block, so the append that follows has to move s to another
    // one before it writes.
    ASSERT_TRUE(string_copy(s, other));
    ASSERT_TRUE(string_append_format(s, "+%u", 7u));
    EXPECT_EQ(text_of(s), "shared+7");
    EXPECT_EQ(text_of(other), "shared");
    string_term(s);
    string_term(other);
}

TEST_F(StringTest, AppendFormatRetriesBeyondTheFirstCapacity) {
    // For "start:" (6 bytes) and "%s" the first capacity is 6 + 2 + 1000 = 1008 bytes.
    const u64 lengths[] = {1, 1001, 1002, 1003, 4000};
    // The six bytes of "start:" count too: 6 + 1001 + 1 = 1008 just fits, and an argument of 1002
    // characters is the first to need another try. That try must still begin behind the text
    // already there and not append twice.
    for (u64 length : lengths) {
        SCOPED_TRACE(length);
        const std::string arg(length, 'y');
        string_t s;
        string_init(s);
        ASSERT_TRUE(string_copy_cstr(s, "start:"));
        ASSERT_TRUE(string_append_format(s, "%s", arg.c_str()));
        EXPECT_EQ(text_of(s), "start:" + arg);
        string_term(s);
    }
}

// A short formatted text takes a block of about its size (a photo's capture date and hash live as long
// as the photo): whether the string is fresh, had a text (and a block) of its own before, or is
// formatted again after a clear. A block reserved by the caller stays as large as it was.
TEST_F(StringTest, AShortFormattedTextKeepsNoSpareRoom) {
    struct Case {
        const char* name;
        bool append;
        const char* before; // "" for a fresh string
        bool cleared;       // the text before is cleared first (its block stays)
    };
    const Case cases[] = {
        {"format into a fresh string", false, "", false},
        {"append into a fresh string", true, "", false},
        {"format over a text", false, "a text of some length before", false},
        {"append to a text", true, "start:", false},
        {"append after a clear", true, "start:", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        string_t s;
        string_init(s);
        if (*c.before) {
            ASSERT_TRUE(string_copy_cstr(s, c.before));
        }
        // This string lacks FreeOnClear, so the clear sets the length to 0 and leaves the block.
        // The append then starts at the front of an old block.
        if (c.cleared) string_clear(s);
        // The text that must still stand before the new one: only an append to a string that was
        // not cleared keeps anything.
        const std::string kept = c.append && !c.cleared ? c.before : "";
        ASSERT_TRUE(c.append ? string_append_format(s, "%04d%02d%02d %02d:%02d", 2026, 12, 16, 4, 30)
                             : string_format(s, "%04d%02d%02d %02d:%02d", 2026, 12, 16, 4, 30));
        EXPECT_EQ(text_of(s), kept + "20261216 04:30");
        // The formatted text has 14 characters: eight for the date, a blank and five for the time.
        // The limit is 2 * 14 + 16 = 44 bytes when nothing is kept and 2 * 20 + 16 = 56 behind
        // "start:". A block that kept a first capacity of some 200 bytes would fail.
        EXPECT_LE(s.max_bytes, 2 * (kept.size() + 14) + 16);
        string_term(s);
    }
    string_t reserved;
    string_init(reserved);
    ASSERT_TRUE(string_reserve(reserved, 4096));
    // Two formatted writes follow. Neither may trade the reserved block for one fitted to the
    // short text, or the caller's reserve would be lost.
    const u64 room = reserved.max_bytes;
    ASSERT_TRUE(string_format(reserved, "%d", 7));
    ASSERT_TRUE(string_append_format(reserved, "%d", 8));
    EXPECT_EQ(text_of(reserved), "78");
    EXPECT_EQ(reserved.max_bytes, room);
    string_term(reserved);
}

// Appends in a loop still grow the block by half each time it is full: a long text built from short
// formatted pieces makes a few dozen blocks, not one per piece.
TEST_F(StringTest, ShortFormattedAppendsInALoopGrowTheBlockGeometrically) {
    string_t s;
    string_init(s);
    std::string expected;
    int blocks = 0;
    const void* block = nullptr;
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(string_append_format(s, "%d,", i));
        expected += std::to_string(i) + ",";
        // A changed pointer means that the text moved to a new block; the first block counts as
        // well, since `block` starts as null.
        if (s.mem != block) {
            ++blocks;
            block = s.mem;
        }
    }
    EXPECT_EQ(text_of(s), expected);
    // The text ends at 23890 characters: 18890 digits and 5000 commas. Growing by half from 16
    // bytes reaches that in about 19 blocks, so 40 leaves room for other starting sizes but not
    // for growth by a fixed small step.
    EXPECT_LT(blocks, 40);
    string_term(s);
}

TEST_F(StringTest, HexdumpOfTwentyBytesGivesAFullAndAShortLine) {
    // Sixteen bytes fill the first line and four are left for the second. 0x00 and 0x7F are not
    // printable and appear as dots in the text column, while the blank stands for itself.
    const u8 bytes[20] = {'0', '1', '2', '3', '4', '5', '6', '7',  '8',  '9',
                          'a', 'b', 'c', 'd', 'e', 'f', 'x', 0x00, 0x7F, ' '};
    string_t s;
    string_init(s);
    // Text that is already there shows that the dump is appended and does not replace it.
    ASSERT_TRUE(string_copy_cstr(s, "dump:\n"));
    ASSERT_TRUE(string_hexdump(s, bytes, sizeof(bytes)));
    // Twelve missing bytes: 4 x 3 blanks in the first column group, the group gap, 8 x 3 blanks in
    // the second, then the two blanks before the bar.
    const std::string expected =
        "dump:\n"
        "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
        "00000010  78 00 7F 20" +
        std::string(12 + 1 + 24 + 2, ' ') + "|x.. |\n";
    EXPECT_EQ(text_of(s), expected);

    // A count of 0 appends nothing.
    ASSERT_TRUE(string_hexdump(s, bytes, 0));
    EXPECT_EQ(text_of(s), expected);
    string_term(s);
}

// The 260 bytes make 16 full lines and one of four bytes, so the offset has to pass from two hex
// digits to three. The byte values wrap at 256, which is why the line at offset 0x100 starts again
// with 00.
TEST_F(StringTest, HexdumpOffsetsCountUpInHexadecimal) {
    u8 bytes[260];
    for (u32 i = 0; i < sizeof(bytes); ++i)
        bytes[i] = u8(i);
    string_t s;
    string_init(s);
    ASSERT_TRUE(string_hexdump(s, bytes, sizeof(bytes)));
    const std::string dump = text_of(s);
    // The leading line feed ties the match to the start of a line. Offsets use lower-case hex
    // digits and bytes upper-case ones, as the search for f0 and F0 below shows.
    EXPECT_NE(dump.find("\n00000100  00 01 02 03  "), std::string::npos) << dump;
    EXPECT_NE(dump.find("\n000000f0  F0 F1"), std::string::npos) << dump;
    u64 lines = 0;
    for (char c : dump)
        lines += c == '\n';
    EXPECT_EQ(lines, 17u);
    string_term(s);
}

TEST_F(StringTest, CopyStdstringReencodesMalformedUtf8WithReplacementCharacters) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    // How far the decoder moves on decides the number of replacements. E0 80 80 has well-formed
    // continuation bytes but a forbidden value: only the lead is consumed, and each remaining byte
    // gives one more, three in all. In E2 41 42 the byte 41 is no continuation: it is consumed
    // with the lead, one replacement stands for both, and B survives.
    const Case cases[] = {
        {"bad lead byte C0", std::string("\x41\xC0\x42"), "A" + fffd + "B"},
        {"valid text is kept", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
         "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"lone continuation byte", "a\x80z", "a" + fffd + "z"},
        {"lead byte above F4", "a\xF5z", "a" + fffd + "z"},
        {"overlong form resumes after the lead", "\xE0\x80\x80", fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"sequence cut by the end", "a\xE2\x82", "a" + fffd},
        {"wrong continuation is consumed with its sequence", "\xE2\x41\x42", fffd + "B"},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        string_t s;
        string_init(s);
        ASSERT_TRUE(string_copy_stdstring(s, c.input));
        EXPECT_EQ(text_of(s), c.expected);
        // The way back gives the repaired text and not the input: the replacement is made once,
        // when the text enters the string.
        std::string back;
        string_to_stdstring(s, back);
        EXPECT_EQ(back, c.expected);
        string_term(s);
    }
}

TEST_F(StringTest, ComparisonsAndSearches) {
    struct Case {
        const char* a;
        const char* b;
        bool eq;
        int order; // sign of string_compare
        bool eq_nocase;
        bool contains;
        bool contains_nocase;
    };
    // Where one text is the start of the other, the longer one sorts after it. 'a' is 0x61 and 'A'
    // is 0x41, so "abc" sorts after "ABC". An empty text counts as contained, both in "x" and in
    // another empty text.
    const Case cases[] = {
        {"abc", "abc", true, 0, true, true, true},
        {"abc", "ABC", false, 1, true, false, true},
        {"abc", "abd", false, -1, false, false, false},
        {"abc", "ab", false, 1, false, true, true},
        {"ab", "abc", false, -1, false, false, false},
        {"hello world", "O W", false, 1, false, false, true},
        {"", "", true, 0, true, true, true},
        {"x", "", false, 1, false, true, true},
        {"\xC3\xA9", "\xC3\x89", false, 1, false, false, false}, // only ASCII case is folded
        {"a\x80", "a\x7F", false, 1, false, false, false},       // bytes compare unsigned
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        string_t a, b;
        string_init(a);
        string_init(b);
        // Both texts are copied, so equal non-empty texts lie at different addresses and the
        // comparison has to read the bytes.
        ASSERT_TRUE(string_copy_cstr(a, c.a));
        ASSERT_TRUE(string_copy_cstr(b, c.b));
        EXPECT_EQ(string_eq(a, b), c.eq);
        EXPECT_EQ(string_ne(a, b), !c.eq);
        const int order = string_compare(a, b);
        // Turns the result into -1, 0 or 1, because only its sign is compared; a difference of 32,
        // for example, becomes 1.
        EXPECT_EQ((order > 0) - (order < 0), c.order);
        EXPECT_EQ(string_eq_nocase(a, b), c.eq_nocase);
        EXPECT_EQ(string_contains(a, b), c.contains);
        EXPECT_EQ(string_contains_nocase(a, b), c.contains_nocase);
        string_term(a);
        string_term(b);
    }
    // The same pointer is equal without reading the bytes.
    const string_t literal = QM_STATIC_STRING("same");
    EXPECT_TRUE(string_eq(literal, literal));
    EXPECT_EQ(string_compare(literal, literal), 0);
}

// Strings that compare equal must also hash alike, whether they refer to a literal or own a block;
// otherwise a lookup keyed by the hash would miss one of them.
TEST_F(StringTest, HashIsTheHashOfTheTextWhateverItsStorage) {
    const string_t literal = QM_STATIC_STRING("hash me");
    string_t copy;
    string_init(copy);
    ASSERT_TRUE(string_copy(copy, literal));
    EXPECT_EQ(string_hash(literal), hash_bytes("hash me", 7));
    EXPECT_EQ(string_hash(copy), string_hash(literal));
    string_t empty;
    string_init(empty);
    EXPECT_EQ(string_hash(empty), hash_bytes("", 0));
    string_term(copy);
}

TEST_F(StringTest, AppendingTheStringsOwnTextWorks) {
    string_t s;
    string_init(s);
    ASSERT_TRUE(string_copy_cstr(s, "abc"));
    // Each append outgrows the block at some point: the source must survive the move.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(string_append(s, s));
    // Six doublings of three characters: 3, 6, 12, 24, 48, 96, 192.
    EXPECT_EQ(s.length, 3u * 64u);
    EXPECT_EQ(text_of(s).substr(0, 9), "abcabcabc");
    // The source lies inside the string's own block. The two characters from index 1 are "bc", and
    // they must be read correctly even if the append moves the text.
    ASSERT_TRUE(string_append_cstrn(s, s.cstr + 1, 2));
    EXPECT_TRUE(ends_with(text_of(s), "cabc"
                                      "bc"));
    // Source and destination overlap in one block here: the four characters from index 3, "abca",
    // become the whole text.
    ASSERT_TRUE(string_copy_cstrn(s, s.cstr + 3, 4));
    EXPECT_EQ(text_of(s), "abca");
    ASSERT_TRUE(string_append_char(s, '!'));
    EXPECT_EQ(text_of(s), "abca!");
    string_term(s);
}

// The string refers to a literal, so an append of even one character would have to allocate. An
// unchanged pointer and counter show that nothing to append means no write, and the calls still
// report success.
TEST_F(StringTest, AppendsOfNothingChangeNothing) {
    string_t s = string_make("fixed");
    const char* before = s.cstr;
    const u64 count = allocs();
    EXPECT_TRUE(string_append_cstr(s, nullptr));
    EXPECT_TRUE(string_append_cstr(s, ""));
    EXPECT_TRUE(string_append_cstrn(s, "abc", 0));
    EXPECT_TRUE(string_append(s, string_make(nullptr)));
    EXPECT_EQ(s.cstr, before);
    EXPECT_EQ(allocs(), count);
}

TEST_F(StringTest, MapCharsChangesOnlyAsciiCodePoints) {
    struct Case {
        const char* input;
        codepoint_mapper_fn mapper;
        const char* expected;
    };
    // Only the ASCII letters change: the two-byte characters come through byte for byte, also
    // where they have another case. Some literals are split because a hex escape takes in every
    // hex digit that follows, so "\x9Fe" would be read as one escape.
    const Case cases[] = {
        {"Gr\xC3\xBC\xC3\x9F"
         "e, \xC3\xA4rger",
         utf8_toupper,
         "GR\xC3\xBC\xC3\x9F"
         "E, \xC3\xA4RGER"},
        {"\xC3\x80"
         "B c",
         utf8_tolower,
         "\xC3\x80"
         "b c"},
        {"banana", ascii_a_to_e_acute, "banana"}, // an ASCII code point never becomes a non-ASCII one
        {"", utf8_toupper, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        string_t original, s;
        string_init(original);
        string_init(s);
        ASSERT_TRUE(string_copy_cstr(original, c.input));
        // Makes s share the block of original, so the mapping may not work in place; original is
        // compared with the input afterwards.
        ASSERT_TRUE(string_copy(s, original));
        ASSERT_TRUE(string_map_chars(s, c.mapper));
        EXPECT_EQ(text_of(s), c.expected);
        EXPECT_EQ(text_of(original), c.input);
        string_term(original);
        string_term(s);
    }
    // A literal is mapped into a block of the string's own.
    static const char literal[] = "abc";
    string_t lit = string_make(literal);
    ASSERT_TRUE(string_map_chars(lit, utf8_toupper));
    EXPECT_EQ(text_of(lit), "ABC");
    EXPECT_STREQ(literal, "abc");
    string_term(lit);
}

TEST_F(StringTest, RemoveAndTrimByPredicate) {
    enum Op { Remove, Trim, TrimStart, TrimEnd };
    struct Case {
        Op op;
        const char* input;
        const char* expected;
    };
    // Remove also drops blanks inside the text, while the trims stop at the first other character
    // from their end. The emoji case makes TrimEnd walk back over a four-byte character, where a
    // step by single bytes would land inside it.
    const Case cases[] = {
        {Remove, " a b\tc\n", "abc"},
        {Remove, "abc", "abc"},
        {Remove, " \t\r\n", ""},
        {Remove, "\xC3\xA9 \xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
        {Trim, "  a b  ", "a b"},
        {Trim, " \t\r\n", ""},
        {Trim, "x", "x"},
        {Trim, "", ""},
        {TrimStart, "  \xC3\xA9 x ", "\xC3\xA9 x "},
        {TrimStart, "   ", ""},
        {TrimEnd, " x \xF0\x9F\x98\x80 \n", " x \xF0\x9F\x98\x80"},
        {TrimEnd, "   ", ""},
        {TrimEnd, "x", "x"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.op)) + " '" + c.input + "'");
        string_t original, s;
        string_init(original);
        string_init(s);
        ASSERT_TRUE(string_copy_cstr(original, c.input));
        ASSERT_TRUE(string_copy(s, original));
        // Starts as false, so an operation without a branch in the switch would fail the test.
        bool ok = false;
        switch (c.op) {
        case Remove:
            ok = string_remove_chars(s, utf8_is_space);
            break;
        case Trim:
            ok = string_trim(s, utf8_is_space);
            break;
        case TrimStart:
            ok = string_trim_start(s, utf8_is_space);
            break;
        case TrimEnd:
            ok = string_trim_end(s, utf8_is_space);
            break;
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(text_of(s), c.expected);
        // None of the expected texts holds a zero byte, so strlen must agree with the length: the
        // shortened text has to get its zero byte at the new end.
        EXPECT_EQ(s.length, std::strlen(s.cstr));
        EXPECT_EQ(text_of(original), c.input); // the shared block was not written
        string_term(original);
        string_term(s);
    }
}

// 0xF8 starts no valid UTF-8 sequence. The blank before it is removed, then the edit stops: the
// rest moves down by one byte with its own blank untouched, giving "ab", 0xF8, " c". The call
// still returns true, so only the assertion tells the caller that the edit was cut short.
TEST_F(StringTest, EditingStopsAtMalformedTextAndKeepsTheRest) {
    expectAssertions();
    string_t s;
    string_init(s);
    ASSERT_TRUE(string_copy_cstr(s, "a b\xF8 c"));
    AssertCapture capture;
    ASSERT_TRUE(string_remove_chars(s, utf8_is_space));
    EXPECT_EQ(text_of(s), "ab\xF8 c");
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_TRUE(ends_with(capture.last(), assert_tail("!\"malformed utf8 string\""))) << capture.last();
    string_term(s);
}

TEST_F(StringTest, HasCharIfFindsACodePoint) {
    EXPECT_TRUE(string_has_char_if(string_make("abc1"), is_digit));
    EXPECT_FALSE(string_has_char_if(string_make("abc"), is_digit));
    EXPECT_FALSE(string_has_char_if(string_make(""), is_digit));
    // string_contains also takes a predicate in place of a second string and then asks about code
    // points, like string_has_char_if.
    EXPECT_TRUE(string_contains(string_make(" x"), utf8_is_space));
}

TEST_F(StringTest, SetCstrReleasesTheBlockAndKeepsFlags) {
    string_t s;
    string_init(s);
    string_set_flags(s, 0, BUFFERFLAG_FreeOnClear);
    ASSERT_TRUE(string_copy_cstr(s, "owned"));
    static const char literal[] = "literal";
    // Lets go of the owned block and refers to the literal. The flags belong to the string and not
    // to its storage, so they outlast the change.
    string_set_cstr(s, literal);
    EXPECT_EQ(s.cstr, literal);
    EXPECT_EQ(s.mem, nullptr);
    EXPECT_EQ(s.flags, u32(BUFFERFLAG_FreeOnClear | BUFFERFLAG_Grow));
    string_set_cstrn(s, literal, 7);
    EXPECT_EQ(s.length, 7u);
    string_term(s);
}

TEST_F(StringTest, StringClassOwnsSharesAndReleasesItsBlock) {
    String a("hello");
    // Unlike a string set up with string_init, a String has FreeOnClear from the start. The last
    // check of this test depends on it.
    EXPECT_EQ(a.flags, u32(BUFFERFLAG_FreeOnClear | BUFFERFLAG_Grow));
    EXPECT_EQ(a.memory_flags, 0u);
    EXPECT_TRUE(a.owned);
    {
        String b = a;
        EXPECT_EQ(b.cstr, a.cstr);
        EXPECT_EQ(memory_refcount(a.mem), 2u);
        // The move hands the shared block on to c and leaves b empty but still usable.
        String c = std::move(b);
        EXPECT_EQ(c.cstr, a.cstr);
        EXPECT_TRUE(string_is_empty(b));
        // A write through one of the holders: a gets other memory, and c still reads "hello".
        a = "other";
        EXPECT_EQ(text_of(c), "hello");
        EXPECT_EQ(text_of(a), "other");
    }
    EXPECT_EQ(memory_refcount(a.mem), 1u);
    // A String never refers to foreign text: a literal is copied.
    const string_t literal = QM_STATIC_STRING("lit");
    String d(literal);
    EXPECT_NE(d.cstr, literal.cstr);
    EXPECT_EQ(text_of(d), "lit");
    String e(nullptr);
    EXPECT_TRUE(string_is_empty(e));
    // With FreeOnClear, clearing releases the block.
    string_clear(a);
    EXPECT_EQ(a.mem, nullptr);
}

// ---- time-based UUIDs ------------------------------------------------------------------------------

class StringUuidTest : public CoreTest {};

// Uses EXPECT_TRUE because the ASSERT macros return without a value and do not compile in a
// function that returns one. Each call makes its own string, so threads can call it side by side.
std::string make_uuid() {
    string_t s;
    string_init(s);
    EXPECT_TRUE(string_set_uuid(s));
    std::string result = text_of(s);
    string_term(s);
    return result;
}

// The 60-bit time of a version-1 UUID text.
u64 uuid_time(const std::string& uuid) {
    // The text puts the lowest 32 bits first, then 16 middle bits, then the version digit with the
    // top 12 bits. UUID texts therefore do not sort by time, and the parts must be put together
    // again before two are compared. The mask removes the version digit: "1abc" gives 0xabc.
    const u64 low = std::stoull(uuid.substr(0, 8), nullptr, 16);
    const u64 mid = std::stoull(uuid.substr(9, 4), nullptr, 16);
    const u64 high = std::stoull(uuid.substr(14, 4), nullptr, 16) & 0x0FFF;
    return (high << 48) | (mid << 32) | low;
}

// Runs python3 with an argument list (never through a shell); gives its standard output and exit
// status. False when it could not be started.
bool run_python(const std::vector<std::string>& args, std::string& out, int& status) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in the child in the order they are added. The write end must become standard
    // output before its original descriptor is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    // Owns the argument texts that argv points into. argv is filled only after the last insert,
    // because a growing vector moves its strings and would leave the pointers dangling.
    std::vector<std::string> storage = {"python3"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Searches PATH for python3 and returns an error number instead of setting errno.
    const int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to close its write end before it reads. While any write end is open, read
    // waits for more data instead of returning 0, and the loop below would never end.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return false;
    }
    char buffer[256];
    ssize_t n = 0;
    // Reads to the end before waiting for the child. The other way round, a child with more output
    // than the pipe holds would block in its write while the parent waits for its exit.
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0)
        out.append(buffer, size_t(n));
    close(fds[0]);
    int wstatus = 0;
    if (waitpid(pid, &wstatus, 0) != pid) return false;
    // A child ended by a signal has no exit code; -1 keeps it apart from a normal end with status
    // 0.
    status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return true;
}

TEST_F(StringUuidTest, TextIsAVersionOneUuidAndConsecutiveOnesDiffer) {
    // The third group must start with the version digit 1. The fourth starts with 8, 9, a or b,
    // the digits whose top two bits are 10, which mark the standard variant.
    const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::vector<std::string> uuids;
    for (int i = 0; i < 1000; ++i)
        uuids.push_back(make_uuid());
    // Checked for the whole list first, because uuid_time cuts the text at fixed positions and
    // relies on this form.
    for (const std::string& uuid : uuids)
        ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    // Most of these are made within one microsecond of each other: each still gets a later time.
    for (size_t i = 1; i < uuids.size(); ++i)
        ASSERT_GT(uuid_time(uuids[i]), uuid_time(uuids[i - 1])) << uuids[i - 1] << " then " << uuids[i];
}

TEST_F(StringUuidTest, PythonReadsItAsAVersionOneUuidOfNow) {
    // Python reports the UUID's time in seconds since 1970; it must lie between the moments just
    // before the UUID was made and just after Python answered (however slow Python starts).
    const auto wall_seconds = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    const double before = wall_seconds();
    const std::string uuid = make_uuid();
    // With -c, sys.argv[1] is the first argument behind the script, here the UUID. Its time counts
    // steps of 100 nanoseconds from 15 October 1582; subtracting the constant moves the start to
    // 1970, and dividing by 1e7 gives seconds. repr prints the number with all its digits.
    const std::string script = "import sys, uuid\n"
                               "u = uuid.UUID(sys.argv[1])\n"
                               "print(u.version, u.variant == uuid.RFC_4122,"
                               " repr((u.time - 0x01B21DD213814000) / 1e7))\n";
    std::string out;
    int status = -1;
    ASSERT_TRUE(run_python({"-c", script, uuid}, out, status)) << "python3 could not be started";
    const double after = wall_seconds();
    ASSERT_EQ(status, 0) << out;
    int version = 0;
    char variant[8] = {};
    double uuid_seconds = 0;
    // %7s stores at most seven characters and a zero byte, which fills `variant` exactly at worst.
    // All three fields must be read, or the values below would still be their starting ones.
    ASSERT_EQ(std::sscanf(out.c_str(), "%d %7s %lf", &version, variant, &uuid_seconds), 3) << out;
    EXPECT_EQ(version, 1) << uuid;
    EXPECT_STREQ(variant, "True") << uuid;
    // The millisecond on either side allows for rounding and small differences between clock
    // readings.
    EXPECT_GE(uuid_seconds, before - 0.001) << uuid << " is older than the moment it was made";
    EXPECT_LE(uuid_seconds, after + 0.001) << uuid << " is newer than the moment Python answered";
}

TEST_F(StringUuidTest, UuidsAreUniqueAcrossThreads) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 4000;
    // Sized before the threads start, so the outer vector never moves. Each thread appends only to
    // its own list, which is why no lock is needed; the lists are read after all threads are
    // joined.
    std::vector<std::vector<std::string>> made(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&made, t] {
            // Each thread sets up its own context before it makes its first string and ends it
            // after its last.
            context_init();
            for (int i = 0; i < PER_THREAD; ++i)
                made[t].push_back(make_uuid());
            context_term();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> distinct;
    for (const auto& list : made)
        distinct.insert(list.begin(), list.end());
    // Any UUID made twice, by one thread or by two, would leave fewer than 32000 entries in the
    // set.
    EXPECT_EQ(distinct.size(), size_t(THREADS * PER_THREAD));
}

TEST_F(StringUuidTest, NodeIsAHardwareAddressOfThisMachine) {
    std::set<std::string> addresses;
    std::error_code error;
    // With the error code a missing directory gives an empty loop instead of an exception. The set
    // then stays empty and the test takes its first branch below.
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net", error)) {
        std::ifstream file(entry.path() / "address");
        std::string line;
        if (!std::getline(file, line)) continue;
        // Keeps the hex digits in lower case without separators, the form in which the UUID text
        // shows its node.
        std::string hex;
        for (char c : line)
            if (std::isxdigit(static_cast<unsigned char>(c))) hex += char(std::tolower(c));
        // A node has six bytes, twelve digits. Longer interface addresses are cut to their first
        // twelve and shorter ones filled with zeros at the end.
        if (hex.size() >= 12) hex.resize(12);
        while (hex.size() < 12)
            hex += '0';
        // An address of zeros, as the loopback interface has, identifies no hardware and does not
        // count as a candidate.
        if (hex != "000000000000") addresses.insert(hex);
    }
    // The node is the last group: 8 + 4 + 4 + 4 digits and four hyphens stand before it, so it
    // starts at 24.
    const std::string node = make_uuid().substr(24);
    if (addresses.empty()) {
        EXPECT_EQ(node, "000000000000");
    } else {
        // Which interface supplies the node is left open: the address of any one listed is
        // accepted.
        EXPECT_TRUE(addresses.count(node)) << node << " is not the address of a network interface";
    }
}

} // namespace
