/*
 * Exercises the growable array: setup, insertion, sorted search, removal, range checks, sharing
 * and release. Tests build an array, act on it and compare its contents as a std::vector, and
 * arrays holding elements are given back through array_term or a scope holder. Where a misuse is
 * provoked, the test calls expectAssertions first and then counts reports through an
 * AssertCapture, so both the refusal and the number of reports are pinned. Constness matters
 * throughout: access through a const array only reads, while writable access first gives the array
 * a block of its own.
 */
#include "qm/core/array.h"

#include "qm/core/memory.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;

namespace qm {
// An element ordered by its id, searched by a bare id.
struct keyed_t {
    u32 id;
    u32 payload;
};
// Compares instead of subtracting, because unsigned ids wrap: 1 - 2 would come out as a huge
// positive number. It sits in the namespace of keyed_t so that argument-dependent lookup can find
// it from the array templates.
inline int array_compare(const keyed_t& element, const u32& key) {
    return element.id < key ? -1 : element.id > key ? 1 : 0;
}
// Inserting in order compares two whole elements. Payload is ignored, so elements with the same id
// count as equal.
inline int array_compare(const keyed_t& element, const keyed_t& key) {
    return array_compare(element, key.id);
}
} // namespace qm

namespace {

// The const parameter selects the read-only range. A writable range would detach a shared block
// and spoil the tests that check sharing.
std::vector<u32> values_of(const array_t<u32>& a) {
    return std::vector<u32>(begin(a), end(a));
}

// Inserts at the end by index, which leaves is_sorted as array_init set it, whatever the order of
// the values. Tests that need the flag cleared do so by hand or through array_append. A failed
// ASSERT_TRUE returns from this helper only, not from the calling test.
void fill(array_t<u32>& a, std::initializer_list<u32> values) {
    array_init(a);
    for (u32 v : values)
        ASSERT_TRUE(array_insert_internal(a, v, array_size(a)));
}

} // namespace

class ArrayTest : public CoreTest {};

TEST_F(ArrayTest, InitIsEmptySortedWithArrayTagAndGrowth) {
    array_t<u32> a;
    // Starts from the opposite value, so the check below proves that array_init writes the flag.
    a.is_sorted = false;
    array_init(a);
    EXPECT_EQ(array_size(a), 0u);
    EXPECT_TRUE(a.is_sorted);
    EXPECT_TRUE(array_is_empty(a));
    EXPECT_EQ(a.buffer.tag, make_tag("a[]"));
    EXPECT_EQ(a.buffer.flags, u32(BUFFERFLAG_Grow));
    // No block is taken until something is stored.
    EXPECT_EQ(array_ptr(a), nullptr);

    array_t<u64> s;
    array_init(s, make_tag("s[]"));
    EXPECT_EQ(s.buffer.tag, make_tag("s[]"));
}

TEST_F(ArrayTest, ZeroInitialisedArrayTakesTheArrayDefaultsOnFirstWrite) {
    // All fields are zero and array_init is not called, so the tag and the grow flag seen below
    // must come from the first append.
    array_t<u32> a{};
    ASSERT_TRUE(array_append(a, 7u));
    EXPECT_EQ(a.buffer.tag, make_tag("a[]"));
    EXPECT_TRUE(a.buffer.flags & BUFFERFLAG_Grow);
    EXPECT_EQ(values_of(a), std::vector<u32>{7});
    array_term(a);
}

TEST_F(ArrayTest, InsertPlacesTheElementAtItsIndex) {
    struct Case {
        u64 index;
        std::vector<u32> expect;
    };
    // Index 3 equals the size and is still valid: it places the element after the last one.
    const Case cases[] = {{0, {9, 1, 2, 3}}, {1, {1, 9, 2, 3}}, {3, {1, 2, 3, 9}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        array_t<u32> a;
        fill(a, {1, 2, 3});
        ASSERT_TRUE(array_insert_internal(a, 9u, c.index));
        EXPECT_EQ(values_of(a), c.expect);
        EXPECT_EQ(a.buffer.num_bytes, 4 * sizeof(u32));
        array_term(a);
    }
}

TEST_F(ArrayTest, InsertBeyondTheEndIsReportedAndRefused) {
    expectAssertions();
    AssertCapture capture;
    array_t<u32> a;
    fill(a, {1, 2});
    // With two elements the highest valid index is 2, so 3 is the first to be refused.
    EXPECT_FALSE(array_insert_internal(a, 9u, 3));
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_NE(capture.last().find("ASSERT: index <= obj.size"), std::string::npos) << capture.last();
    EXPECT_EQ(values_of(a), (std::vector<u32>{1, 2}));
    array_term(a);
}

TEST_F(ArrayTest, InsertingAnElementOfTheArrayItselfCopiesItBeforeGrowing) {
    array_t<u64> a;
    array_init(a);
    buffer_set_flags(a.buffer, 0, 0); // every insert needs a new block
    ASSERT_TRUE(array_append(a, u64(0x1122334455667788ull)));
    // The argument refers into the block that the insert replaces, and inserting at 0 also shifts
    // that element. Without an early copy, the stored value could be read from memory already
    // released or overwritten.
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(array_insert_internal(a, array_get(std::as_const(a), 0), 0));
    ASSERT_EQ(array_size(a), 6u);
    for (u64 i = 0; i < 6; i++)
        EXPECT_EQ(array_get(std::as_const(a), i), 0x1122334455667788ull) << i;
    array_term(a);
}

TEST_F(ArrayTest, FindReturnsTheIndexOrTheInsertionPosition) {
    struct Case {
        u32 key;
        bool found;
        u64 index;
    };
    // A missing key yields the number of smaller elements: 25 gives 2, after 10 and 20, and 60
    // gives 5, the size.
    const Case cases[] = {
        {10, true, 0}, {30, true, 2}, {50, true, 4}, {5, false, 0}, {25, false, 2}, {60, false, 5},
    };
    array_t<u32> a;
    fill(a, {10, 20, 30, 40, 50});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        // A value no search here can return, so an index left unwritten shows up.
        u64 index = 999;
        EXPECT_EQ(array_find(a, c.key, &index), c.found);
        EXPECT_EQ(index, c.index);
        if (!c.found) {
            // array_insort places the missing key exactly there.
            array_t<u32> b;
            fill(b, {10, 20, 30, 40, 50});
            ASSERT_TRUE(array_insort(b, c.key));
            EXPECT_EQ(array_get(std::as_const(b), c.index), c.key);
            array_term(b);
        }
    }
    array_t<u32> empty;
    array_init(empty);
    u64 index = 999;
    EXPECT_FALSE(array_find(empty, 1u, &index));
    EXPECT_EQ(index, 0u);
    // The index output is optional; null asks only whether the key is present.
    EXPECT_FALSE(array_find(a, 25u, nullptr));
    array_term(a);
}

TEST_F(ArrayTest, InsortKeepsTheArraySorted) {
    array_t<u32> a;
    array_init(a);
    // The repeated 3 and 9 check that duplicates are kept rather than merged.
    for (u32 v : {5u, 3u, 9u, 3u, 1u, 7u, 9u, 0u})
        ASSERT_TRUE(array_insort(a, v));
    EXPECT_TRUE(a.is_sorted);
    EXPECT_EQ(values_of(a), (std::vector<u32>{0, 1, 3, 3, 5, 7, 9, 9}));
    array_term(a);
}

TEST_F(ArrayTest, InsortPlacesAnEqualElementBeforeItsEqual) {
    array_t<keyed_t> a;
    array_init(a);
    ASSERT_TRUE(array_insort(a, keyed_t{1, 100}));
    ASSERT_TRUE(array_insort(a, keyed_t{2, 200}));
    // The search stops at the first element not below the key, so 201 goes in at index 1 and
    // pushes 200 to index 2. Only the payload can tell the two apart.
    ASSERT_TRUE(array_insort(a, keyed_t{2, 201}));
    ASSERT_EQ(array_size(a), 3u);
    EXPECT_EQ(array_get(std::as_const(a), 1).payload, 201u);
    EXPECT_EQ(array_get(std::as_const(a), 2).payload, 200u);
    u64 index = 0;
    EXPECT_TRUE(array_find(a, 1u, &index));
    EXPECT_EQ(index, 0u);
    EXPECT_FALSE(array_find(a, 3u, &index));
    EXPECT_EQ(index, 3u);
    array_term(a);
}

TEST_F(ArrayTest, SearchingAnUnsortedArrayIsReported) {
    expectAssertions();
    array_t<u32> a;
    fill(a, {3, 1, 2});
    // Appending to an array that already has elements clears the flag, which fill left set.
    ASSERT_TRUE(array_append(a, 0u));
    EXPECT_FALSE(a.is_sorted);
    AssertCapture capture;
    u64 index = 0;
    array_find(a, 2u, &index);
    // A search over unsorted elements has no meaningful result, so only the range is checked: four
    // elements allow positions 0 to 4.
    EXPECT_LT(index, 5u);
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_NE(capture.last().find("ASSERT: obj.is_sorted"), std::string::npos) << capture.last();
    // The insert is reported but still carried out, and it does not make the array count as sorted
    // again.
    ASSERT_TRUE(array_insort(a, 5u));
    EXPECT_EQ(capture.count(), 2u);
    EXPECT_FALSE(a.is_sorted);
    EXPECT_EQ(array_size(a), 5u);
    array_term(a);
}

TEST_F(ArrayTest, AppendMarksTheArrayUnsortedUnlessItWasEmpty) {
    array_t<u32> a;
    array_init(a);
    ASSERT_TRUE(array_append(a, 2u));
    EXPECT_TRUE(a.is_sorted);
    ASSERT_TRUE(array_append(a, 1u));
    EXPECT_FALSE(a.is_sorted);
    array_term(a);
}

TEST_F(ArrayTest, RemoveDropsARunAndKeepsTheOrder) {
    struct Case {
        u64 index;
        u64 count;
        std::vector<u32> expect;
    };
    // An empty run is a valid request that changes nothing. The run 1+3 drops 2, 3 and 4, leaving
    // {1, 5}.
    const Case cases[] = {
        {0, 0, {1, 2, 3, 4, 5}}, {0, 1, {2, 3, 4, 5}}, {1, 3, {1, 5}}, {4, 1, {1, 2, 3, 4}}, {0, 5, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << "+" << c.count);
        array_t<u32> a;
        fill(a, {1, 2, 3, 4, 5});
        ASSERT_TRUE(array_remove(a, c.index, c.count));
        EXPECT_EQ(values_of(a), c.expect);
        EXPECT_EQ(a.buffer.num_bytes, c.expect.size() * sizeof(u32));
        array_term(a);
    }
}

TEST_F(ArrayTest, RemovingTheLastElementMarksTheArraySorted) {
    array_t<u32> a;
    fill(a, {2, 1});
    a.is_sorted = false;
    ASSERT_TRUE(array_remove(a, 0, 1));
    // One element is trivially in order, yet the flag is reset only when the array becomes empty.
    EXPECT_FALSE(a.is_sorted);
    ASSERT_TRUE(array_remove(a, 0, 1));
    EXPECT_TRUE(array_is_empty(a));
    EXPECT_TRUE(a.is_sorted);
    array_term(a);
}

TEST_F(ArrayTest, RemoveOutOfRangeIsReportedAndRemovesNothing) {
    expectAssertions();
    struct Case {
        u64 index;
        u64 count;
    };
    // The last two cases wrap in 64 bits: 1 + ~0 gives 0 and ~0 + 2 gives 1. Both sums would pass
    // a plain comparison with the size 3, so the range check has to withstand overflow.
    const Case cases[] = {{2, 2}, {4, 1}, {1, ~u64(0)}, {~u64(0), 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << "+" << c.count);
        AssertCapture capture;
        array_t<u32> a;
        fill(a, {1, 2, 3});
        EXPECT_FALSE(array_remove(a, c.index, c.count));
        EXPECT_EQ(capture.count(), 1u);
        EXPECT_NE(capture.last().find("ASSERT: (index + size) <= obj.size"), std::string::npos)
            << capture.last();
        EXPECT_EQ(values_of(a), (std::vector<u32>{1, 2, 3}));
        array_term(a);
    }
}

TEST_F(ArrayTest, ReadOutOfRangeIsReportedAndGivesAZeroElement) {
    expectAssertions();
    AssertCapture capture;
    array_t<keyed_t> a;
    array_init(a);
    const array_t<keyed_t>& ca = a;
    // Even an empty array without a block must yield a readable element.
    const keyed_t& none = array_get(ca, 0);
    EXPECT_EQ(none.id, 0u);
    EXPECT_EQ(none.payload, 0u);
    ASSERT_TRUE(array_append(a, keyed_t{7, 8}));
    const keyed_t& past = array_get(ca, 1);
    EXPECT_EQ(past.id, 0u);
    EXPECT_EQ(past.payload, 0u);
    EXPECT_EQ(array_get(ca, ~u64(0)).id, 0u);
    EXPECT_EQ(capture.count(), 3u);
    EXPECT_NE(capture.last().find("ASSERT: index < obj.size"), std::string::npos) << capture.last();
    array_term(a);
}

TEST_F(ArrayTest, WriteOutOfRangeLandsInAZeroedScratchElementOfTheThread) {
    expectAssertions();
    AssertCapture capture;
    array_t<keyed_t> a;
    array_init(a);
    ASSERT_TRUE(array_append(a, keyed_t{1, 2}));
    keyed_t& scratch = array_get(a, 1);
    EXPECT_EQ(scratch.id, 0u);
    // The stray reference must lie outside the array's only element, or the write below would
    // corrupt it.
    EXPECT_FALSE(&scratch >= array_ptr(a) && &scratch < array_ptr(a) + 1);
    scratch.id = 55;
    // The scratch element is zeroed again on each stray access, so the 55 written above is gone.
    keyed_t& again = array_get(a, 5);
    EXPECT_EQ(again.id, 0u) << "the scratch element keeps an earlier stray write";
    EXPECT_EQ(capture.count(), 2u);
    EXPECT_NE(capture.last().find("ASSERT: index < obj.size"), std::string::npos) << capture.last();
    EXPECT_EQ(array_size(a), 1u);
    EXPECT_EQ(array_get(std::as_const(a), 0).id, 1u);

    // Each thread has its own scratch element.
    keyed_t* other = nullptr;
    std::thread t([&a, &other] {
        context_init();
        other = &array_get(a, 9);
        context_term();
    });
    t.join();
    // Only the addresses are compared. The other thread has ended by now, so its pointer must not
    // be followed.
    EXPECT_NE(other, &again);
    array_term(a);
}

TEST_F(ArrayTest, WritingThroughAnArrayOverForeignBytesIsReportedAndCopiesFirst) {
    expectAssertions();
    u32 foreign[3] = {1, 2, 3};
    array_t<u32> a;
    array_init(a);
    buffer_reference(a.buffer, foreign, sizeof(foreign));
    // buffer_reference works on the buffer and knows only bytes, so the element count is set by
    // hand: 12 bytes are three u32.
    a.size = 3;
    AssertCapture capture;
    array_get(a, 1) = 20;
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_NE(capture.last().find("ASSERT: obj.buffer.storage != BUFFERSTORAGE_ConstReference"),
              std::string::npos)
        << capture.last();
    EXPECT_EQ(foreign[1], 2u) << "foreign bytes were written";
    EXPECT_EQ(values_of(a), (std::vector<u32>{1, 20, 3}));
    array_term(a);

    // The same through the writable range.
    array_init(a);
    buffer_reference(a.buffer, foreign, sizeof(foreign));
    a.size = 3;
    // Taking the writable range adds one report in total, since the array owns its copy from then
    // on.
    for (u32& v : a)
        v *= 10;
    EXPECT_EQ(capture.count(), 2u);
    EXPECT_EQ(foreign[0], 1u);
    EXPECT_EQ(values_of(a), (std::vector<u32>{10, 20, 30}));
    array_term(a);
}

TEST_F(ArrayTest, WritingACopyLeavesTheArrayItSharesWithIntact) {
    array_t<u32> a, b;
    fill(a, {1, 2, 3});
    array_init(b);
    ASSERT_TRUE(array_copy(b, a));
    // The copy shares the block; nothing is duplicated until one side is written.
    EXPECT_EQ(b.buffer.mem, a.buffer.mem);
    EXPECT_EQ(array_size(b), 3u);

    // The first writable access detaches b, so the loop then works on its private block: 100
    // becomes 101, and 2 and 3 become 3 and 4.
    array_get(b, 0) = 100;
    for (u32& v : b)
        v += 1;
    EXPECT_EQ(values_of(a), (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(values_of(b), (std::vector<u32>{101, 3, 4}));
    EXPECT_EQ(memory_refcount(a.buffer.mem), 1u);
    EXPECT_EQ(memory_refcount(b.buffer.mem), 1u);
    array_term(a);
    array_term(b);
}

TEST_F(ArrayTest, FailedGrowthIsReportedAndLeavesTheArrayUnchanged) {
    expectAssertions();
    AssertCapture capture;
    array_t<u64> a;
    array_init(a);
    ASSERT_TRUE(array_append(a, u64(4)));
    // Starts non-null, so the check below proves that a failed lock clears the pointer.
    u64* p = &a.size;
    // This request is 2^63 + 8 bytes, which fits in 64 bits but cannot be allocated. The next one,
    // 2^63 - 1 elements of 8 bytes, overflows the byte count itself.
    EXPECT_FALSE(array_lock(a, (u64(1) << 60) + 1, &p));
    EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(array_lock(a, ~u64(0) / 2, &p));
    EXPECT_EQ(capture.count(), 2u);
    EXPECT_NE(capture.last().find("ASSERT: ok"), std::string::npos) << capture.last();
    EXPECT_EQ(array_size(a), 1u);
    EXPECT_EQ(array_get(std::as_const(a), 0), 4u);
    array_term(a);
}

TEST_F(ArrayTest, LockAndUnlockWriteManyElementsAtOnce) {
    array_t<u32> a;
    fill(a, {7});
    u32* p = nullptr;
    // The count is the total wanted, not the number to add, and the pointer starts at element 0.
    // The existing 7 stays and the new elements begin as zero.
    ASSERT_TRUE(array_lock(a, 4, &p));
    EXPECT_EQ(p[0], 7u);
    EXPECT_EQ(p[1], 0u);
    for (u32 i = 1; i < 4; i++)
        p[i] = i;
    // The new size takes effect here, once the elements have been written.
    array_unlock(a, 4);
    EXPECT_EQ(values_of(a), (std::vector<u32>{7, 1, 2, 3}));
    array_term(a);
}

TEST_F(ArrayTest, ClearKeepsTheBlockAndTermReleasesIt) {
    array_t<u32> a;
    fill(a, {3, 2, 1});
    a.is_sorted = false;
    void* block = a.buffer.mem;
    array_clear(a);
    EXPECT_TRUE(array_is_empty(a));
    EXPECT_TRUE(a.is_sorted);
    EXPECT_EQ(a.buffer.mem, block);
    // Taken after the clear, so the drop of one block can only come from array_term.
    const u64 live = memory_stat(MEMSTAT_LiveBlocks);
    array_term(a);
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), live - 1);
    EXPECT_EQ(array_size(a), 0u);
}

TEST_F(ArrayTest, ScopeHolderEndsTheArray) {
    const u64 live = memory_stat(MEMSTAT_LiveBlocks);
    {
        // The holder sets the array up when constructed and ends it when the scope closes, even if
        // a failed ASSERT_TRUE returns early.
        ArrayScope<u32> a;
        EXPECT_EQ(a.buffer.tag, make_tag("a[]"));
        ASSERT_TRUE(array_insort(a, 3u));
        ASSERT_TRUE(array_insort(a, 1u));
        EXPECT_EQ(values_of(a), (std::vector<u32>{1, 3}));
        EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), live + 1);
    }
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), live);
}
