/*
 * Checks the packed string list from creation to release: how it is built, searched, changed,
 * compared and copied. A list keeps its text as zero-terminated runs in one byte block, with an
 * array of views in list order and a parallel array of offsets into the block. The tests read the
 * views through texts() and the raw bytes through packed(), because list order and byte order can
 * differ. They also follow the is_sorted flag, which insort expects to be set. A plain
 * stringarray_t is set up by one of the init functions and ended with stringarray_term before it
 * is set up again.
 */
#include "qm/core/stringarray.h"

#include "qm/core/memory.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::ends_with;

namespace {

class StringarrayTest : public CoreTest {};

// Copies the strings out by pointer and length, so the result stays valid after the list changes
// or is released.
std::vector<std::string> texts(const stringarray_t& list) {
    std::vector<std::string> out;
    for (u64 i = 0; i < stringarray_size(list); ++i) {
        const string_t& s = stringarray_get(list, i);
        out.emplace_back(string_cstr(s), string_length(s));
    }
    return out;
}

// The byte count is passed explicitly because the block holds zero bytes between strings; building
// from the pointer alone would stop after the first string.
std::string packed(const stringarray_t& list) {
    return std::string(reinterpret_cast<const char*>(stringarray_data(list)), stringarray_num_bytes(list));
}

using Texts = std::vector<std::string>;

TEST_F(StringarrayTest, NewListIsEmptySortedAndTagged) {
    stringarray_t list;
    stringarray_init(list);
    EXPECT_EQ(stringarray_size(list), 0u);
    EXPECT_TRUE(stringarray_is_empty(list));
    EXPECT_FALSE(stringarray_not_empty(list));
    EXPECT_TRUE(list.array.is_sorted);
    EXPECT_EQ(list.buffer.tag, make_tag("s[]"));
    EXPECT_EQ(list.array.buffer.tag, make_tag("s[]"));
    EXPECT_EQ(list.offsets.buffer.tag, make_tag("s[]"));
    EXPECT_EQ(stringarray_num_bytes(list), 0u);
    stringarray_term(list);
}

TEST_F(StringarrayTest, SplitGivesTheTokensBetweenSeparators) {
    struct Case {
        const char* text;
        const char* separators;
        Texts expected;
    };
    // Runs of separators, and separators at either end, give no empty tokens: ",a,,b," yields just
    // "a" and "b". With several separator characters any one of them splits, and with none the
    // whole text is a single token.
    const Case cases[] = {
        {",a,,b,", ",", {"a", "b"}},
        {"one two  three", " ", {"one", "two", "three"}},
        {" a;b , c ", " ;,", {"a", "b", "c"}},
        {"single", ",", {"single"}},
        {"caf\xC3\xA9,th\xC3\xA9", ",", {"caf\xC3\xA9", "th\xC3\xA9"}},
        {",,,", ",", {}},
        {"", ",", {}},
        {"no separators", "", {"no separators"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        stringarray_t list;
        ASSERT_TRUE(stringarray_init_split(list, c.text, c.separators));
        EXPECT_EQ(texts(list), c.expected);
        // A split list counts as sorted only when it has no tokens. Even "a", "b", which is in
        // order, and the lone "single" come back with the flag cleared, so a caller can't pass a
        // split result straight to insort.
        EXPECT_EQ(list.array.is_sorted, c.expected.empty());
        // Views and offsets run in parallel, one offset per string.
        EXPECT_EQ(array_size(list.offsets), stringarray_size(list));
        stringarray_term(list);
    }
}

TEST_F(StringarrayTest, SplitWorksOnACopyOfTheText) {
    static const char source[] = "x|y";
    stringarray_t list;
    ASSERT_TRUE(stringarray_init_split(list, string_make(source), "|"));
    EXPECT_EQ(texts(list), (Texts{"x", "y"}));
    EXPECT_STREQ(source, "x|y");
    // The packed form has a terminator after the last token too, so the three characters "x|y"
    // become four bytes: x, 0, y, 0.
    EXPECT_EQ(packed(list), std::string("x\0y\0", 4));
    stringarray_term(list);
}

TEST_F(StringarrayTest, PackedListRefersToTheCallersBytesAndIgnoresAnUnterminatedRun) {
    // A zero byte ends each string. The first closes "a", the second closes an empty string, and
    // the final 'b' has no zero after it, so it is left out of the list.
    const char bytes[] = {'a', 0, 0, 'b'};
    stringarray_t list;
    ASSERT_TRUE(stringarray_init_packed(list, bytes, sizeof(bytes)));
    EXPECT_EQ(texts(list), (Texts{"a", ""}));
    // Pointer equality shows that nothing was copied: the views point into the caller's array,
    // which must therefore outlive the list or its first copying change.
    EXPECT_EQ(stringarray_get(list, 0).cstr, bytes);
    EXPECT_EQ(stringarray_data(list), reinterpret_cast<const u8*>(bytes));
    EXPECT_FALSE(list.array.is_sorted);
    stringarray_term(list);

    stringarray_t empty;
    // Zero length gives an empty list even with a non-null pointer, and an empty list counts as
    // sorted, unlike the filled one above.
    ASSERT_TRUE(stringarray_init_packed(empty, bytes, 0));
    EXPECT_TRUE(stringarray_is_empty(empty));
    EXPECT_TRUE(empty.array.is_sorted);
    stringarray_term(empty);
}

TEST_F(StringarrayTest, WalkingPackedBytesGivesTheStringsAPackedListHoldsInPlace) {
    // Each case: the bytes, and the strings a list made of them holds.
    const std::pair<std::string, Texts> cases[] = {
        {std::string("a\0\0b", 4), Texts{"a", ""}},
        {std::string("first\0second\0", 13), Texts{"first", "second"}},
        {std::string("\0\0\0", 3), Texts{"", "", ""}},
        {std::string("no zero byte"), Texts{}},
        {std::string(), Texts{}},
    };
    for (const auto& [bytes, wanted] : cases) {
        stringarray_t list;
        ASSERT_TRUE(stringarray_init_packed(list, bytes.data(), bytes.size()));
        EXPECT_EQ(texts(list), wanted) << bytes;
        stringarray_term(list);
        // The walk runs on the same bytes after the list has been released, so it depends on no
        // list state and must reach the same strings by itself.
        Texts walked;
        bool inPlace = true;
        stringarray_each_packed(bytes.data(), bytes.size(), [&](const string_t& view) {
            walked.emplace_back(view.cstr, view.length);
            // A non-empty view must start inside the source bytes. Empty views are exempt, since
            // their pointer need not lie in the block.
            if (view.length && (view.cstr < bytes.data() || view.cstr >= bytes.data() + bytes.size()))
                inPlace = false;
        });
        EXPECT_EQ(walked, wanted) << bytes;
        EXPECT_TRUE(inPlace) << bytes;
    }
}

TEST_F(StringarrayTest, AppendingToAPackedListCopiesTheBytesFirst) {
    const char bytes[] = "first\0second";
    stringarray_t list;
    // sizeof counts the literal's own closing zero, giving 5 + 1 + 6 + 1 = 13 bytes, so "second"
    // is terminated and belongs to the list.
    ASSERT_TRUE(stringarray_init_packed(list, bytes, sizeof(bytes)));
    ASSERT_TRUE(stringarray_append(list, string_make("third")));
    EXPECT_EQ(texts(list), (Texts{"first", "second", "third"}));
    // The append moved the list to bytes of its own, so views taken earlier from the list no
    // longer match its current ones. The caller's array is left as it was.
    EXPECT_NE(stringarray_get(list, 0).cstr, bytes);
    EXPECT_EQ(std::string(bytes, sizeof(bytes)), std::string("first\0second\0", 13));
    stringarray_term(list);
}

TEST_F(StringarrayTest, InsertKeepsTheSortedFlagOnlyWhenTheNeighboursAllow) {
    stringarray_t list;
    stringarray_init(list);
    ASSERT_TRUE(stringarray_append(list, string_make("b")));
    EXPECT_TRUE(list.array.is_sorted);
    ASSERT_TRUE(stringarray_append(list, string_make("a")));
    EXPECT_FALSE(list.array.is_sorted);
    EXPECT_EQ(texts(list), (Texts{"b", "a"}));
    stringarray_term(list);

    // The flag survives an insert when the new string is not less than its left neighbour and not
    // greater than its right one. "b" at 1 gives b, b, d and stays sorted, as equals are allowed;
    // "e" at 1 gives b, e, d and clears it. An index equal to the size, here 2, adds at the end,
    // and the empty string sorts before the rest.
    struct Case {
        u64 index;
        const char* text;
        bool sorted;
    };
    // Inserted into the sorted list "b", "d".
    const Case cases[] = {{0, "a", true},  {0, "c", false}, {1, "c", true},  {1, "b", true},
                          {1, "e", false}, {2, "e", true},  {2, "a", false}, {0, "", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.index) + " " + c.text);
        // The list was released at the end of the previous round, so it must be set up again
        // before use.
        stringarray_init(list);
        ASSERT_TRUE(stringarray_append(list, string_make("b")));
        ASSERT_TRUE(stringarray_insort(list, string_make("d")));
        ASSERT_TRUE(list.array.is_sorted);
        ASSERT_TRUE(stringarray_insert(list, string_make(c.text), c.index));
        EXPECT_EQ(list.array.is_sorted, c.sorted);
        EXPECT_EQ(string_cstr(stringarray_get(list, c.index)), std::string(c.text));
        stringarray_term(list);
    }
}

TEST_F(StringarrayTest, InsortKeepsTheListSortedAndPutsEqualsBefore) {
    stringarray_t list;
    stringarray_init(list);
    for (const char* s : {"a", "c", "b"})
        ASSERT_TRUE(stringarray_insort(list, string_make(s)));
    EXPECT_EQ(texts(list), (Texts{"a", "b", "c"}));
    EXPECT_TRUE(list.array.is_sorted);

    // A second "b" goes before the first: its bytes are the newest in the packed run.
    ASSERT_TRUE(stringarray_insort(list, string_make("b")));
    EXPECT_EQ(texts(list), (Texts{"a", "b", "b", "c"}));
    // Bytes were added in the order a, c, b, b at two bytes each, so they start at 0, 2, 4 and 6.
    // Offset 6 at index 1 and 4 at index 2 prove that the newer "b" stands before the older one,
    // which the texts alone can't show.
    EXPECT_EQ(array_get(list.offsets, 1), 6u);
    EXPECT_EQ(array_get(list.offsets, 2), 4u);
    EXPECT_TRUE(list.array.is_sorted);
    stringarray_term(list);
}

TEST_F(StringarrayTest, InsortIntoAnUnsortedListIsReported) {
    expectAssertions();
    stringarray_t list;
    stringarray_init(list);
    ASSERT_TRUE(stringarray_append(list, string_make("z")));
    ASSERT_TRUE(stringarray_append(list, string_make("a")));
    // Capturing starts after the two appends, so the single assertion counted below comes from
    // insort.
    AssertCapture capture;
    // The assertion reports the broken precondition but does not stop the call: the string is
    // still added and the result is true.
    EXPECT_TRUE(stringarray_insort(list, string_make("m")));
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_TRUE(ends_with(capture.last(), ": ASSERT: obj.array.is_sorted\n")) << capture.last();
    EXPECT_EQ(stringarray_size(list), 3u);
    stringarray_term(list);
}

TEST_F(StringarrayTest, SearchesFindStringsAndInsertionPlaces) {
    stringarray_t list;
    stringarray_init(list);
    for (const char* s : {"delta", "alpha", "charlie", "bravo"})
        ASSERT_TRUE(stringarray_insort(list, string_make(s)));
    // For a missing text, index is the place where bfind would have it inserted: in alpha, bravo,
    // charlie, delta, "b" belongs at 1 and "echo" at 4, which is the list size.
    struct Case {
        const char* text;
        bool found;
        u64 index;
    };
    const Case cases[] = {{"alpha", true, 0}, {"charlie", true, 2}, {"delta", true, 3},
                          {"", false, 0},     {"b", false, 1},      {"echo", false, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // 99 lies outside the list, so it reveals whether a search wrote its result. bfind sets
        // the index on a hit and on a miss; lfind leaves it alone on a miss.
        u64 index = 99;
        EXPECT_EQ(stringarray_bfind(list, string_make(c.text), &index), c.found);
        EXPECT_EQ(index, c.index);
        u64 linear = 99;
        EXPECT_EQ(stringarray_lfind(list, string_make(c.text), &linear), c.found);
        EXPECT_EQ(linear, c.found ? c.index : 99u);
        EXPECT_EQ(stringarray_lcontains(list, string_make(c.text)), c.found);
    }
    stringarray_term(list);
}

TEST_F(StringarrayTest, LinearSearchFindsTheFirstEqualString) {
    stringarray_t list;
    // "x" is stored at 0 and 2, and the search must stop at the earlier one. The split list is
    // unsorted, which a linear search doesn't mind.
    ASSERT_TRUE(stringarray_init_split(list, "x y x", " "));
    u64 index = 0;
    ASSERT_TRUE(stringarray_lfind(list, string_make("x"), &index));
    EXPECT_EQ(index, 0u);
    stringarray_term(list);
}

TEST_F(StringarrayTest, GetOutOfRangeIsReportedAndGivesAnEmptyString) {
    expectAssertions();
    stringarray_t list;
    ASSERT_TRUE(stringarray_init_split(list, "only", ","));
    // Tries the first index past the single string, one far beyond it, and the largest u64, where
    // adding one would wrap to zero.
    for (u64 index : {u64(1), u64(1000000), ~u64(0)}) {
        SCOPED_TRACE(index);
        AssertCapture capture;
        const string_t& s = stringarray_get(list, index);
        EXPECT_EQ(capture.count(), 1u);
        EXPECT_TRUE(ends_with(capture.last(), ": ASSERT: index < obj.size\n")) << capture.last();
        // Callers can read the result even after a bad index: it is a real empty string, not a
        // null pointer. The check is fatal because the next line reads through the pointer.
        ASSERT_NE(s.cstr, nullptr);
        EXPECT_STREQ(s.cstr, "");
        EXPECT_EQ(s.length, 0u);
    }
    stringarray_term(list);
}

TEST_F(StringarrayTest, ViewsFollowThePackedBlockAsItGrows) {
    stringarray_t list;
    stringarray_init(list);
    Texts expected;
    std::string expected_packed;
    for (int i = 0; i < 1000; ++i) {
        // Every seventh string is empty, beginning with index 0, which the pointer check at the
        // end relies on. The string dies with each round, so the list has to hold its own copy.
        const std::string s = i % 7 == 0 ? std::string() : "item-" + std::to_string(i);
        ASSERT_TRUE(stringarray_append(list, string_make(s.c_str())));
        expected.push_back(s);
        expected_packed += s;
        // An empty string still takes up one zero byte in the packed block.
        expected_packed += '\0';
    }
    EXPECT_EQ(texts(list), expected);
    EXPECT_EQ(packed(list), expected_packed);
    // Empty strings point at the shared empty text, never into the packed bytes.
    EXPECT_EQ(stringarray_get(list, 0).cstr, string_make(nullptr).cstr);
    stringarray_term(list);
}

TEST_F(StringarrayTest, PackedBytesKeepTheOrderOfAddingAndOffsetsTrackTheList) {
    stringarray_t list;
    stringarray_init(list);
    ASSERT_TRUE(stringarray_append(list, string_make("one")));
    ASSERT_TRUE(stringarray_append(list, string_make("three")));
    ASSERT_TRUE(stringarray_insert(list, string_make("two"), 1));
    EXPECT_EQ(texts(list), (Texts{"one", "two", "three"}));
    // Inserting in the middle moves views and offsets but not packed bytes: "two" is appended
    // after 4 + 6 = 10 bytes, which is its offset. The offsets in list order are 0, 10, 4, hence
    // not ascending.
    EXPECT_EQ(packed(list), std::string("one\0three\0two\0", 14));
    EXPECT_EQ(array_get(list.offsets, 1), 10u);
    EXPECT_FALSE(list.offsets.is_sorted);
    stringarray_term(list);
}

TEST_F(StringarrayTest, InsertingOneOfTheListsOwnStringsCopiesItsText) {
    stringarray_t list;
    stringarray_init(list);
    ASSERT_TRUE(stringarray_append(list, string_make("self")));
    // Each append may move the packed block that the source view points into.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(stringarray_append(list, stringarray_get(list, u64(i))));
    for (const std::string& s : texts(list))
        EXPECT_EQ(s, "self");
    stringarray_term(list);
}

TEST_F(StringarrayTest, InsertPastTheEndIsReportedAndChangesNothing) {
    expectAssertions();
    stringarray_t list;
    stringarray_init(list);
    AssertCapture capture;
    // With an empty list the only valid position is 0. Unlike insort on an unsorted list, this
    // call fails as well as reporting, and neither a view nor any bytes are added.
    EXPECT_FALSE(stringarray_insert(list, string_make("x"), 1));
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_TRUE(stringarray_is_empty(list));
    EXPECT_EQ(stringarray_num_bytes(list), 0u);
    stringarray_term(list);
}

TEST_F(StringarrayTest, CopyAndEquality) {
    stringarray_t a, b, c;
    ASSERT_TRUE(stringarray_init_split(a, "x,y,z", ","));
    stringarray_init(b);
    // The target starts out filled to show that copying replaces its contents rather than adding
    // to them.
    ASSERT_TRUE(stringarray_append(b, string_make("stale")));
    ASSERT_TRUE(stringarray_copy(b, a));
    EXPECT_EQ(texts(b), (Texts{"x", "y", "z"}));
    EXPECT_TRUE(stringarray_eq(a, b));
    EXPECT_FALSE(stringarray_ne(a, b));
    EXPECT_NE(stringarray_get(b, 0).cstr, stringarray_get(a, 0).cstr); // b holds its own bytes

    struct Case {
        const char* text;
        bool eq;
    };
    // "x,z,y" has the same strings and the same byte count as the original, so it shows that order
    // matters for equality.
    const Case cases[] = {{"x,y,z", true}, {"x,y", false}, {"x,y,z,w", false}, {"x,z,y", false}, {"", false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.text);
        ASSERT_TRUE(stringarray_init_split(c, k.text, ","));
        EXPECT_EQ(stringarray_eq(a, c), k.eq);
        EXPECT_EQ(stringarray_ne(a, c), !k.eq);
        stringarray_term(c);
    }
    stringarray_t e1, e2;
    stringarray_init(e1);
    stringarray_init(e2);
    EXPECT_TRUE(stringarray_eq(e1, e2));
    stringarray_term(e1);
    stringarray_term(e2);
    stringarray_term(a);
    stringarray_term(b);
}

TEST_F(StringarrayTest, ClearEmptiesTheListAndKeepsTheBlocks) {
    stringarray_t list;
    stringarray_init(list);
    ASSERT_TRUE(stringarray_append(list, string_make("b")));
    ASSERT_TRUE(stringarray_append(list, string_make("a")));
    // The block's address is remembered to show that clear keeps the memory for reuse.
    void* packed_block = list.buffer.mem;
    stringarray_clear(list);
    EXPECT_TRUE(stringarray_is_empty(list));
    // Appending "a" after "b" had cleared the flag; emptying the list sets it again.
    EXPECT_TRUE(list.array.is_sorted);
    EXPECT_EQ(stringarray_num_bytes(list), 0u);
    EXPECT_EQ(list.buffer.mem, packed_block);
    ASSERT_TRUE(stringarray_append(list, string_make("again")));
    EXPECT_EQ(texts(list), (Texts{"again"}));
    stringarray_term(list);
    EXPECT_EQ(stringarray_size(list), 0u);
}

TEST_F(StringarrayTest, StringarrayClassCopiesMovesAndReleases) {
    Stringarray a;
    ASSERT_TRUE(stringarray_append(a, string_make("one")));
    ASSERT_TRUE(stringarray_append(a, string_make("two")));
    // The copy has separate storage: appending to b below leaves a at two strings. No
    // stringarray_term is called on these objects, unlike the plain lists in the other tests.
    Stringarray b = a;
    EXPECT_TRUE(stringarray_eq(a, b));
    ASSERT_TRUE(stringarray_append(b, string_make("three")));
    EXPECT_EQ(stringarray_size(a), 2u);
    Stringarray c = std::move(b);
    EXPECT_EQ(texts(c), (Texts{"one", "two", "three"}));
    // A moved-from list is empty and still usable; it is the target of a move assignment further
    // down.
    EXPECT_TRUE(stringarray_is_empty(b));
    // Assigns over a list that already holds two strings, which must be replaced and not extended.
    a = c;
    EXPECT_EQ(texts(a), (Texts{"one", "two", "three"}));
    b = std::move(a);
    EXPECT_EQ(texts(b), (Texts{"one", "two", "three"}));
    EXPECT_TRUE(stringarray_is_empty(a));
}

} // namespace
