/*
 * Checks the life of a buffer_t, which either owns a reference-counted block (mem) or only points
 * at bytes that belong to someone else. Copies may share a block, so the central rule is that a
 * write through one holder must not change what another holder or the owner of foreign bytes sees.
 * Direct writes go through a lock, which provides room, followed by an unlock, whose count sets
 * the content length. Most checks compare the fields, the block's reference count and the global
 * memory counters before and after a call. A buffer is ended with buffer_term or by a BufferScope.
 */
#include "qm/core/buffer.h"

#include "qm/core/hash.h"
#include "qm/core/memory.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::bytes_of;
using qm::test::CoreTest;

namespace {

// A buffer owning a block with the given text.
void make_dynamic(buffer_t& b, const char* text) {
    // A failed ASSERT returns only from this helper, so the calling test would carry on with the
    // buffer as it stands.
    buffer_init(b);
    ASSERT_TRUE(buffer_set(b, text, std::strlen(text)));
    ASSERT_EQ(b.storage, BUFFERSTORAGE_DynamicAllocation);
}

} // namespace

class BufferTest : public CoreTest {};

TEST_F(BufferTest, InitIsEmptyWithTagBuf) {
    buffer_t b;
    // The fill pattern makes every field nonzero beforehand, so a field that buffer_init forgot
    // would show up.
    std::memset(static_cast<void*>(&b), 0xA5, sizeof(b));
    buffer_init(b);
    EXPECT_EQ(b.ptr, nullptr);
    EXPECT_EQ(b.mem, nullptr);
    EXPECT_EQ(b.num_bytes, 0u);
    EXPECT_EQ(b.max_bytes, 0u);
    EXPECT_EQ(b.tag, make_tag("buf"));
    EXPECT_EQ(b.memory_flags, 0u);
    EXPECT_EQ(b.flags, 0u);
    EXPECT_EQ(b.storage, BUFFERSTORAGE_None);
    EXPECT_TRUE(buffer_is_empty(b));
    EXPECT_FALSE(buffer_not_empty(b));
}

TEST_F(BufferTest, ReferenceUsesCallerBytesWithoutAllocating) {
    static const char text[] = "camera";
    // Counters are compared with a value read just before the step, so blocks allocated earlier do
    // not matter.
    const u64 allocs = memory_stat(MEMSTAT_Allocs);
    buffer_t b;
    buffer_init_reference(b, text, 6);
    EXPECT_EQ(buffer_ptr(b), reinterpret_cast<const u8*>(text));
    EXPECT_EQ(buffer_num_bytes(b), 6u);
    EXPECT_EQ(b.storage, BUFFERSTORAGE_ConstReference);
    EXPECT_EQ(b.tag, make_tag("buf"));
    EXPECT_EQ(b.mem, nullptr);
    EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs);
    buffer_term(b);
}

TEST_F(BufferTest, ReferenceReleasesTheOwnBlock) {
    static const char text[] = "xyz";
    buffer_t b;
    make_dynamic(b, "owned bytes");
    // Read after make_dynamic, so the count includes the buffer's own block and must fall by
    // exactly one when the reference replaces it.
    const u64 live = memory_stat(MEMSTAT_LiveBlocks);
    buffer_reference(b, text, 3);
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), live - 1);
    EXPECT_EQ(bytes_of(b), "xyz");
    EXPECT_EQ(b.storage, BUFFERSTORAGE_ConstReference);
    EXPECT_EQ(b.mem, nullptr);
    EXPECT_EQ(b.max_bytes, 0u);
    buffer_term(b);
}

TEST_F(BufferTest, TermReleasesTheBlockAndZeroesEveryField) {
    buffer_t b;
    make_dynamic(b, "data");
    // Both flag fields are made nonzero first, so the zeros below come from buffer_term. The tag
    // also becomes 0 here, while a freshly initialised buffer carries the tag "buf".
    buffer_set_flags(b, MEMORYFLAG_ZeroFill, BUFFERFLAG_Grow);
    buffer_term(b);
    EXPECT_EQ(b.ptr, nullptr);
    EXPECT_EQ(b.mem, nullptr);
    EXPECT_EQ(b.num_bytes, 0u);
    EXPECT_EQ(b.max_bytes, 0u);
    EXPECT_EQ(b.tag, 0u);
    EXPECT_EQ(b.memory_flags, 0u);
    EXPECT_EQ(b.flags, 0u);
    EXPECT_EQ(b.storage, BUFFERSTORAGE_None);
}

TEST_F(BufferTest, ClearKeepsTheBlockUnlessFreeOnClear) {
    struct Case {
        u32 flags;
        bool keeps_block;
    };
    // Emptiness is carried by ptr and num_bytes, not by mem: a cleared buffer can still hold its
    // block and its room. Only FreeOnClear gives the block back at once and returns the storage to
    // None.
    const Case cases[] = {{0, true}, {BUFFERFLAG_Grow, true}, {BUFFERFLAG_FreeOnClear, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        buffer_t b;
        buffer_init(b);
        buffer_set_flags(b, 0, c.flags);
        ASSERT_TRUE(buffer_set(b, "0123456789", 10));
        void* block = b.mem;
        buffer_clear(b);
        EXPECT_EQ(b.ptr, nullptr);
        EXPECT_EQ(b.num_bytes, 0u);
        EXPECT_TRUE(buffer_is_empty(b));
        if (c.keeps_block) {
            EXPECT_EQ(b.mem, block);
            EXPECT_GE(b.max_bytes, 10u);
            EXPECT_EQ(b.storage, BUFFERSTORAGE_DynamicAllocation);
            // The next write reuses the block.
            const u64 allocs = memory_stat(MEMSTAT_Allocs);
            ASSERT_TRUE(buffer_set(b, "abc", 3));
            EXPECT_EQ(b.mem, block);
            EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs);
            EXPECT_EQ(bytes_of(b), "abc");
        } else {
            EXPECT_EQ(b.mem, nullptr);
            EXPECT_EQ(b.max_bytes, 0u);
            EXPECT_EQ(b.storage, BUFFERSTORAGE_None);
        }
        buffer_term(b);
    }
}

TEST_F(BufferTest, CopyOfDynamicBufferSharesUntilTheCopyWrites) {
    buffer_t a, b;
    make_dynamic(a, "shared bytes");
    void* block_a = a.mem;
    buffer_init(b);
    // Copying a dynamic buffer adds a holder to the same block and copies no bytes, hence the
    // count of 2.
    ASSERT_TRUE(buffer_copy(b, a));
    EXPECT_EQ(b.mem, a.mem);
    EXPECT_EQ(b.ptr, a.ptr);
    EXPECT_EQ(memory_refcount(a.mem), 2u);

    // The write finds two holders, so b moves to a block of its own and gives up its hold on the
    // old one. Both blocks then have one holder each, and a still has its original block.
    ASSERT_TRUE(buffer_append_bytes(b, "!", 1));
    EXPECT_EQ(bytes_of(a), "shared bytes") << "the first buffer changed through its copy";
    EXPECT_EQ(a.mem, block_a);
    EXPECT_EQ(memory_refcount(a.mem), 1u);
    EXPECT_NE(b.mem, a.mem);
    EXPECT_EQ(memory_refcount(b.mem), 1u);
    EXPECT_EQ(bytes_of(b), "shared bytes!");
    buffer_term(a);
    buffer_term(b);
}

TEST_F(BufferTest, CopyFromReferenceAllocatesNothingButCopyOwnedCopies) {
    static const char text[] = "foreign";
    buffer_t src, ref, own;
    buffer_init_reference(src, text, 7);
    buffer_init(ref);
    buffer_init(own);

    const u64 allocs = memory_stat(MEMSTAT_Allocs);
    ASSERT_TRUE(buffer_copy(ref, src));
    EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs);
    EXPECT_EQ(ref.ptr, src.ptr);
    EXPECT_EQ(ref.storage, BUFFERSTORAGE_ConstReference);

    // The plain copy above keeps pointing at the static text and is valid only as long as that
    // text is. The owned copy takes exactly one allocation and no longer depends on the source
    // bytes.
    ASSERT_TRUE(buffer_copy_owned(own, src));
    EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs + 1);
    EXPECT_NE(own.ptr, src.ptr);
    EXPECT_EQ(own.storage, BUFFERSTORAGE_DynamicAllocation);
    EXPECT_EQ(bytes_of(own), "foreign");
    buffer_term(src);
    buffer_term(ref);
    buffer_term(own);
}

TEST_F(BufferTest, CopyDecidesBetweenSharingReferringAndCopying) {
    static const char text[] = "payload";
    enum Source { Empty, Reference, ReferenceDoNotShare, Dynamic, DynamicDoNotShare };
    struct Case {
        const char* name;
        Source source;
        bool owned;               // buffer_copy_owned instead of buffer_copy
        u8 expect_storage;        // destination storage afterwards
        bool expect_same_pointer; // destination reads the source's bytes in place
    };
    // Two things decide the outcome: where the source bytes live and whether the source carries
    // DoNotShare. A dynamic block is shared even by buffer_copy_owned, since holding a counted
    // block is already ownership. Foreign bytes are referred to by buffer_copy but duplicated by
    // buffer_copy_owned. DoNotShare forces a separate block in each row that sets it.
    const Case cases[] = {
        {"copy empty", Empty, false, BUFFERSTORAGE_DynamicAllocation, false},
        {"copy reference", Reference, false, BUFFERSTORAGE_ConstReference, true},
        {"copy reference do-not-share", ReferenceDoNotShare, false, BUFFERSTORAGE_DynamicAllocation, false},
        {"copy dynamic", Dynamic, false, BUFFERSTORAGE_DynamicAllocation, true},
        {"copy dynamic do-not-share", DynamicDoNotShare, false, BUFFERSTORAGE_DynamicAllocation, false},
        {"owned reference", Reference, true, BUFFERSTORAGE_DynamicAllocation, false},
        {"owned dynamic", Dynamic, true, BUFFERSTORAGE_DynamicAllocation, true},
        {"owned dynamic do-not-share", DynamicDoNotShare, true, BUFFERSTORAGE_DynamicAllocation, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        buffer_t src, dst;
        buffer_init(src);
        switch (c.source) {
        case Empty:
            break;
        case Reference:
            buffer_reference(src, text, 7);
            break;
        case ReferenceDoNotShare:
            // The flag is set on the source before it gets its bytes and has to survive
            // buffer_reference, because the copy looks at the source's flags.
            buffer_set_flags(src, 0, BUFFERFLAG_DoNotShare);
            buffer_reference(src, text, 7);
            break;
        case Dynamic:
            ASSERT_TRUE(buffer_set(src, text, 7));
            break;
        case DynamicDoNotShare:
            buffer_set_flags(src, 0, BUFFERFLAG_DoNotShare);
            ASSERT_TRUE(buffer_set(src, text, 7));
            break;
        }
        // The destination starts with a block of its own, which the copy must not leak.
        make_dynamic(dst, "old destination content");
        ASSERT_TRUE(c.owned ? buffer_copy_owned(dst, src) : buffer_copy(dst, src));
        EXPECT_EQ(bytes_of(dst), bytes_of(src));
        if (c.source == Empty) {
            EXPECT_TRUE(buffer_is_empty(dst));
        } else {
            EXPECT_EQ(dst.storage, c.expect_storage);
            EXPECT_EQ(dst.ptr == src.ptr, c.expect_same_pointer);
        }
        buffer_term(src);
        buffer_term(dst);
    }
}

TEST_F(BufferTest, CopyToItselfKeepsTheContent) {
    buffer_t b;
    make_dynamic(b, "self");
    // Source and destination are the same object here, so releasing the destination first would
    // destroy the bytes to be copied. The count must also stay at 1, or the block would outlive
    // buffer_term.
    ASSERT_TRUE(buffer_copy(b, b));
    ASSERT_TRUE(buffer_copy_owned(b, b));
    EXPECT_EQ(bytes_of(b), "self");
    EXPECT_EQ(memory_refcount(b.mem), 1u);
    buffer_term(b);
}

TEST_F(BufferTest, ConsumeDropsBytesFromTheFront) {
    struct Case {
        u64 count;
        const char* expect;
    };
    // A count of 3 leaves 7 of the 10 bytes. Counts beyond the content succeed and empty the
    // buffer; the largest u64 shows that the comparison does not wrap around.
    const Case cases[] = {{0, "0123456789"}, {3, "3456789"}, {9, "9"}, {10, ""}, {11, ""}, {~u64(0), ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        buffer_t b;
        make_dynamic(b, "0123456789");
        ASSERT_TRUE(buffer_consume(b, c.count));
        EXPECT_EQ(bytes_of(b), c.expect);
        EXPECT_EQ(buffer_num_bytes(b), std::strlen(c.expect));
        buffer_term(b);
    }
}

TEST_F(BufferTest, ConsumeOfASharedBlockLeavesTheOtherHolderIntact) {
    buffer_t a, b;
    make_dynamic(a, "0123456789");
    buffer_init(b);
    ASSERT_TRUE(buffer_copy(b, a));
    // The block has two holders at this point, so the remaining bytes must not be moved to the
    // front inside it; a would then lose its first digits.
    ASSERT_TRUE(buffer_consume(b, 3));
    EXPECT_EQ(bytes_of(b), "3456789");
    EXPECT_EQ(bytes_of(a), "0123456789");
    buffer_term(a);
    buffer_term(b);
}

TEST_F(BufferTest, GrowingLockAllocatesHalfAgainWithSixteenAtLeast) {
    struct Case {
        u32 flags;
        u64 lock;
        u64 expect_max;
    };
    // With Grow the room is the request plus half of it, rounded down, but at least 16: 11 + 5 =
    // 16, 12 + 6 = 18, 101 + 50 = 151. Without the flag the room is exactly the request.
    const Case cases[] = {
        {BUFFERFLAG_Grow, 1, 16},
        {BUFFERFLAG_Grow, 11, 16},
        {BUFFERFLAG_Grow, 12, 18},
        {BUFFERFLAG_Grow, 16, 24},
        {BUFFERFLAG_Grow, 101, 151},
        {0, 1, 1},
        {0, 101, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " lock " << c.lock);
        buffer_t b;
        buffer_init(b);
        buffer_set_flags(b, 0, c.flags);
        u8* p = nullptr;
        ASSERT_TRUE(buffer_lock(b, c.lock, &p));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(b.max_bytes, c.expect_max);
        EXPECT_EQ(p, b.mem);
        // The loop runs to max_bytes, not to the locked size, so the extra room gained by growth
        // must be zero as well.
        for (u64 i = 0; i < b.max_bytes; i++)
            ASSERT_EQ(p[i], 0u) << "new block not zeroed at " << i;
        buffer_unlock(b, c.lock);
        EXPECT_EQ(buffer_num_bytes(b), c.lock);
        buffer_term(b);
    }
}

TEST_F(BufferTest, LockKeepsTheOldPrefixAndWritesInPlaceWhenItFits) {
    buffer_t b;
    make_dynamic(b, "abcdef");
    void* block = b.mem;
    u8* p = nullptr;
    // Smaller: in place, content untouched.
    ASSERT_TRUE(buffer_lock(b, 3, &p));
    EXPECT_EQ(p, block);
    // The unlock count cuts the content from 6 bytes to 3, although the block still has room for
    // the rest.
    buffer_unlock(b, 3);
    EXPECT_EQ(bytes_of(b), "abc");
    // Larger than the block: a new block with the old bytes first and zeros after.
    ASSERT_TRUE(buffer_lock(b, 40, &p));
    EXPECT_NE(p, block);
    EXPECT_EQ(std::memcmp(p, "abc", 3), 0);
    // Only the current content moves to the new block. The bytes "def", cut off by the unlock
    // above, must not reappear at index 3.
    for (u64 i = 3; i < 40; i++)
        ASSERT_EQ(p[i], 0u);
    buffer_unlock(b, 40);
    EXPECT_EQ(buffer_num_bytes(b), 40u);
    buffer_term(b);
}

// A writer that overwrites from the start: the unlock's count alone decides the content, whatever
// the buffer held before, and a shared block or bytes owned elsewhere are never written.
TEST_F(BufferTest, LockForOverwriteMakesTheWrittenBytesTheWholeContent) {
    static const char foreign[] = "foreign bytes that must stay";
    struct Case {
        const char* what;
        std::string before;
        bool shared;
        bool referring;
        u64 room;
    };
    // The rows separate the reasons for needing another block: no block yet, too little room, a
    // second holder, or bytes that are not the buffer's own. In the second row the old content is
    // longer than the request, so its 200 bytes must not leak into the new length.
    const Case cases[] = {
        {"empty buffer", "", false, false, 40},
        {"own block with room, more bytes", std::string(200, 'X'), false, false, 40},
        {"own block too small", "tiny", false, false, 4000},
        {"shared block", std::string(200, 'S'), true, false, 40},
        {"bytes owned elsewhere", foreign, false, true, 40},
    };
    const std::string written = "written";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The scope objects end both buffers at the close of each round, so this loop has no
        // buffer_term.
        BufferScope b;
        BufferScope copy;
        if (c.referring) {
            // The size leaves out the terminating zero of the array.
            buffer_reference(b, foreign, sizeof foreign - 1);
        } else if (!c.before.empty()) {
            ASSERT_TRUE(buffer_set(b, c.before.data(), c.before.size()));
        }
        if (c.shared) {
            // The source is dynamic here, so even an owned copy shares the block, and the
            // following lock meets a block with two holders.
            ASSERT_TRUE(buffer_copy_owned(copy, b));
        }
        u8* p = nullptr;
        ASSERT_TRUE(buffer_lock_for_overwrite(b, c.room, &p));
        ASSERT_NE(p, nullptr);
        EXPECT_GE(b.max_bytes, c.room);
        std::memcpy(p, written.data(), written.size());
        // Room for 40 bytes was requested but only 7 were written; the content becomes those 7.
        buffer_unlock(b, written.size());
        EXPECT_EQ(bytes_of(b), written);
        if (c.shared) {
            EXPECT_EQ(bytes_of(copy), c.before);
        }
        EXPECT_STREQ(foreign, "foreign bytes that must stay");
    }
    // Too much room asked: refused, the buffer unchanged.
    buffer_t b;
    make_dynamic(b, "keep me");
    // A plain snapshot of the fields, used only for comparison and never ended itself.
    const buffer_t before = b;
    // The pointer starts as something other than null, so the null check below proves that the
    // refused call cleared it.
    u8* p = reinterpret_cast<u8*>(&b);
    EXPECT_FALSE(buffer_lock_for_overwrite(b, (u64(1) << 62) + 1, &p));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(std::memcmp(&b, &before, sizeof(b)), 0);
    buffer_term(b);
}

TEST_F(BufferTest, LockOfAReferenceCopiesTheForeignBytes) {
    // A writable array, so that a write through the lock would change the text and be caught by
    // the comparison below.
    char text[] = "foreign";
    buffer_t b;
    buffer_init_reference(b, text, 7);
    u8* p = nullptr;
    ASSERT_TRUE(buffer_lock(b, 7, &p));
    p[0] = 'F';
    buffer_unlock(b, 7);
    EXPECT_STREQ(text, "foreign") << "a lock wrote into bytes owned elsewhere";
    EXPECT_EQ(bytes_of(b), "Foreign");
    buffer_term(b);
}

TEST_F(BufferTest, LockOfZeroBytesIsReportedAndFails) {
    // The assertion is provoked on purpose. AssertCapture keeps the messages, so the test can
    // check that one was raised and which condition it names.
    expectAssertions();
    AssertCapture capture;
    buffer_t b;
    make_dynamic(b, "data");
    u8* p = reinterpret_cast<u8*>(&b);
    EXPECT_FALSE(buffer_lock(b, 0, &p));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_NE(capture.last().find("ASSERT: num_bytes > 0"), std::string::npos) << capture.last();
    EXPECT_EQ(bytes_of(b), "data");
    buffer_term(b);
}

TEST_F(BufferTest, UnlockBeyondTheRoomIsReportedAndKeptInsideTheBlock) {
    expectAssertions();
    AssertCapture capture;
    buffer_t b;
    buffer_init(b);
    // The pointer argument is optional. Without Grow the room is exactly 8 bytes, so the unlock
    // with 100 overshoots it and the length is held at max_bytes.
    ASSERT_TRUE(buffer_lock(b, 8, nullptr));
    buffer_unlock(b, 100);
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_NE(capture.last().find("ASSERT: obj.max_bytes >= num_bytes"), std::string::npos) << capture.last();
    EXPECT_EQ(buffer_num_bytes(b), b.max_bytes);
    buffer_term(b);
}

TEST_F(BufferTest, FailedAllocationLeavesTheBufferUnchanged) {
    buffer_t b;
    make_dynamic(b, "keep me");
    const buffer_t before = b;
    // More than 2 to the power of 62 bytes, a request that both lock and reserve must refuse
    // before they touch the existing block or any field.
    const u64 huge = (u64(1) << 62) + 1;
    u8* p = reinterpret_cast<u8*>(&b);
    EXPECT_FALSE(buffer_lock(b, huge, &p));
    EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(buffer_reserve(b, huge));
    EXPECT_EQ(std::memcmp(&b, &before, sizeof(b)), 0);
    EXPECT_EQ(bytes_of(b), "keep me");
    buffer_term(b);
}

TEST_F(BufferTest, SetAndAppendBuildTheContent) {
    buffer_t a, b;
    buffer_init(a);
    buffer_init(b);
    ASSERT_TRUE(buffer_set(a, "head", 4));
    ASSERT_TRUE(buffer_set(b, "-tail", 5));
    ASSERT_TRUE(buffer_append(a, b));
    ASSERT_TRUE(buffer_append_bytes(a, "!", 1));
    // Appending nothing is a success, even with a null pointer.
    ASSERT_TRUE(buffer_append_bytes(a, nullptr, 0));
    EXPECT_EQ(bytes_of(a), "head-tail!");
    // The length decides, not the pointer: zero bytes from a valid address empty the buffer.
    ASSERT_TRUE(buffer_set(a, "x", 0));
    EXPECT_TRUE(buffer_is_empty(a));
    buffer_term(a);
    buffer_term(b);
}

TEST_F(BufferTest, AppendingTheBufferToItselfDoublesIt) {
    buffer_t b;
    make_dynamic(b, "ab");
    // Source and destination are one buffer, so the bytes to append may sit in the very block that
    // is being replaced. Two bytes doubled six times give 2 * 64 = 128.
    for (int i = 0; i < 6; i++)
        ASSERT_TRUE(buffer_append(b, b));
    EXPECT_EQ(buffer_num_bytes(b), 128u);
    for (u64 i = 0; i < 128; i += 2)
        ASSERT_EQ(std::memcmp(b.ptr + i, "ab", 2), 0) << "at " << i;
    buffer_term(b);
}

TEST_F(BufferTest, SetFromBytesInsideTheBufferKeepsThem) {
    struct Case {
        u32 flags;
    };
    // Without growth every set that needs more room replaces the block the bytes live in.
    const Case cases[] = {{0}, {BUFFERFLAG_Grow}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        buffer_t b;
        buffer_init(b);
        buffer_set_flags(b, 0, c.flags);
        ASSERT_TRUE(buffer_set(b, "0123456789", 10));
        // The source range, bytes 4 to 9, overlaps the target range, bytes 0 to 5, so the bytes
        // must be moved in a way that allows overlap.
        ASSERT_TRUE(buffer_set(b, b.ptr + 4, 6));
        EXPECT_EQ(bytes_of(b), "456789");
        // Appending bytes of the buffer when the block must grow.
        ASSERT_TRUE(buffer_append_bytes(b, b.ptr + 1, 5));
        EXPECT_EQ(bytes_of(b), "45678956789");
        buffer_term(b);
    }
}

TEST_F(BufferTest, RepeatedAppendsAllocateRarely) {
    buffer_t b;
    buffer_init(b);
    // The flag is what keeps the count low. With an exact fit the block would be full after each
    // append, and the next byte would need a new one. With growth, a request for 17 bytes after
    // the first 16 already brings room for 17 + 8 = 25.
    buffer_set_flags(b, 0, BUFFERFLAG_Grow);
    const u64 allocs = memory_stat(MEMSTAT_Allocs);
    for (int i = 0; i < 10000; i++)
        ASSERT_TRUE(buffer_append_bytes(b, "x", 1));
    EXPECT_EQ(buffer_num_bytes(b), 10000u);
    // Growth by half from 16 bytes reaches 10000 in about 16 steps.
    EXPECT_LE(memory_stat(MEMSTAT_Allocs) - allocs, 20u);
    buffer_term(b);
}

TEST_F(BufferTest, ReserveMakesRoomAndKeepsTheContent) {
    buffer_t b;
    make_dynamic(b, "content");
    // Unlike a lock, reserving zero bytes is a valid request that succeeds.
    ASSERT_TRUE(buffer_reserve(b, 0));
    ASSERT_TRUE(buffer_reserve(b, 100));
    EXPECT_GE(b.max_bytes, 100u);
    EXPECT_EQ(bytes_of(b), "content");
    const u64 allocs = memory_stat(MEMSTAT_Allocs);
    // The content becomes 7 + 10 = 17 bytes, well inside the reserved 100, so the counter must
    // stand still.
    ASSERT_TRUE(buffer_append_bytes(b, "0123456789", 10));
    EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs) << "append after reserve allocated";
    EXPECT_EQ(bytes_of(b), "content0123456789");
    buffer_term(b);
}

TEST_F(BufferTest, HashIsTheHashOfTheBytes) {
    buffer_t b;
    make_dynamic(b, "photo bytes");
    EXPECT_EQ(buffer_hash(b), hash_bytes("photo bytes", 11));
    buffer_term(b);
    // An ended buffer has a null pointer and length 0, and its hash must equal that of no bytes at
    // all.
    EXPECT_EQ(buffer_hash(b), hash_bytes(nullptr, 0));
}

TEST_F(BufferTest, ScopeHolderEndsTheBuffer) {
    const u64 live = memory_stat(MEMSTAT_LiveBlocks);
    {
        BufferScope b;
        EXPECT_EQ(b.tag, make_tag("buf"));
        ASSERT_TRUE(buffer_set(b, "scoped", 6));
        EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), live + 1);
    }
    // No buffer_term was called, so the drop back to the starting count is the work of the scope's
    // destructor.
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), live);
}

TEST_F(BufferTest, ThreadsWritingCopiesOfASharedBlockNeverChangeIt) {
    buffer_t original;
    make_dynamic(original, "the shared block");
    constexpr int kThreads = 8;
    // Sized before the threads start, so the vector never reallocates and each thread writes only
    // its own element, which needs no lock.
    std::vector<std::string> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // The index is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&original, &results, t] {
            context_init();
            for (int round = 0; round < 200; round++) {
                buffer_t copy;
                buffer_init(copy);
                // All threads add and drop holders of the one block at the same time, so its
                // reference count has to withstand concurrent changes.
                buffer_copy(copy, original);
                const char mark = char('A' + t);
                // The append makes the copy leave the shared block. Each thread adds its own
                // letter, A to H, so bytes mixed up between threads would show in the results.
                buffer_append_bytes(copy, &mark, 1);
                results[t] = bytes_of(copy);
                buffer_term(copy);
            }
            context_term();
        });
    }
    // The threads use original and results by reference, so they must all have finished before
    // either is checked or ended.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(bytes_of(original), "the shared block");
    // After 8 * 200 copies the original must be the only holder again; a higher count would mean
    // that a copy was not released.
    EXPECT_EQ(memory_refcount(original.mem), 1u);
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(results[t], std::string("the shared block") + char('A' + t));
    buffer_term(original);
}
