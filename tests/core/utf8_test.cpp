/*
 * Checks the UTF-8 iterator, the code point classes and the tolerant float comparison. The
 * iterator tests share one protocol: init lands on a code point or returns false, the accessors
 * describe that position, and next or prev moves on until it returns false. Hence the walks are
 * do-while loops; a plain while on next would miss the first code point. Tests on bad bytes
 * announce assertions first and read the reports through an AssertCapture that is alive while the
 * iterator runs.
 */
#include "qm/core/utf8.h"

#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::ends_with;

namespace {

class Utf8Test : public CoreTest {};

const char MIXED[] = "a\xC3\xA9\xF0\x9F\x98\x80"; // "a", U+00E9, U+1F600

struct Step {
    u32 codepoint;
    u64 offset;
    u64 length;
};

// Reports are compared by their end only, which leaves open what stands before the assertion text.
// The leading colon and the final line break belong to the match.
std::string malformed_tail() {
    return ": ASSERT: !\"malformed utf8 string\"\n";
}

TEST_F(Utf8Test, WalkingForwardGivesEachCodePointWithItsLength) {
    utf8iter_t it;
    ASSERT_TRUE(utf8_iter_init(it, MIXED, 0));
    std::vector<Step> steps;
    do {
        steps.push_back({utf8_iter_codepoint(it), utf8_iter_offset(it), utf8_iter_length(it)});
    } while (utf8_iter_next(it));
    ASSERT_EQ(steps.size(), 3u);
    const Step expected[] = {{0x61, 0, 1}, {0xE9, 1, 2}, {0x1F600, 3, 4}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(steps[i].codepoint, expected[i].codepoint) << i;
        EXPECT_EQ(steps[i].offset, expected[i].offset) << i;
        EXPECT_EQ(steps[i].length, expected[i].length) << i;
    }
    // At the end the iterator stays on the last code point.
    EXPECT_FALSE(utf8_iter_next(it));
    EXPECT_EQ(utf8_iter_codepoint(it), 0x1F600u);
}

TEST_F(Utf8Test, WalkingBackwardFromTheEndGivesThemInReverse) {
    utf8iter_t it;
    // MIXED holds 1 + 2 + 4 = 7 bytes plus the terminator, so the start is offset 7, the end of
    // the text. Init settles on the code point at offset 3, and the walk then visits offsets 1 and
    // 0.
    ASSERT_TRUE(utf8_iter_init(it, MIXED, sizeof(MIXED) - 1));
    std::vector<u32> codepoints;
    do {
        codepoints.push_back(utf8_iter_codepoint(it));
    } while (utf8_iter_prev(it));
    EXPECT_EQ(codepoints, (std::vector<u32>{0x1F600, 0xE9, 0x61}));
    EXPECT_EQ(utf8_iter_offset(it), 0u);
}

TEST_F(Utf8Test, InitPositionsOnTheCodePointAtTheOffset) {
    struct Case {
        const char* text;
        u64 offset;
        bool ok;
        Step expected;
    };
    const Case cases[] = {
        {MIXED, 1, true, {0xE9, 1, 2}},      {MIXED, 3, true, {0x1F600, 3, 4}},
        {MIXED, 7, true, {0x1F600, 3, 4}},   // the end offset: the last code point
        {MIXED, 100, true, {0x1F600, 3, 4}}, // past the end, likewise
        {"x", 1, true, {'x', 0, 1}},         {"\xE2\x82\xAC", 0, true, {0x20AC, 0, 3}},
        {"", 0, false, {0, 0, 0}},           {nullptr, 0, false, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        utf8iter_t it;
        // A failed init must leave a defined state as well: for empty and null text the three
        // accessors give 0.
        EXPECT_EQ(utf8_iter_init(it, c.text, c.offset), c.ok);
        EXPECT_EQ(utf8_iter_codepoint(it), c.expected.codepoint);
        EXPECT_EQ(utf8_iter_offset(it), c.expected.offset);
        EXPECT_EQ(utf8_iter_length(it), c.expected.length);
        utf8_iter_term(it);
        EXPECT_EQ(it.cstr, nullptr);
        EXPECT_EQ(utf8_iter_length(it), 0u);
    }
}

TEST_F(Utf8Test, MalformedTextEndsTheWalkWithAReport) {
    expectAssertions();
    struct Case {
        const char* name;
        const char* text;
        u32 codepoints_before; // code points walked before the walk ends
    };
    const Case cases[] = {
        {"byte F8", "ab\xF8z", 2},
        {"byte FF", "\xFF", 0},
        {"two-byte sequence cut by the end", "a\xC3", 1},
        {"four-byte sequence cut by the end", "a\xF0\x9F\x98", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AssertCapture capture;
        utf8iter_t it;
        u32 walked = 0;
        // A bad first byte makes init itself fail, so walked stays 0 for the FF case. In the F8
        // case init and one step succeed, walked reaches 2, and the next step fails before z is
        // seen.
        if (utf8_iter_init(it, c.text, 0)) {
            do {
                ++walked;
            } while (utf8_iter_next(it));
        }
        EXPECT_EQ(walked, c.codepoints_before);
        EXPECT_EQ(capture.count(), 1u);
        EXPECT_TRUE(ends_with(capture.last(), malformed_tail())) << capture.last();
    }
}

TEST_F(Utf8Test, WrongContinuationByteIsReportedAndTheWalkGoesOn) {
    expectAssertions();
    AssertCapture capture;
    utf8iter_t it;
    // 0x41 has the top bits 01 where a continuation byte needs 10, so it is reported but still
    // used as the second byte. The payloads 0x03 and 0x01 combine to 0xC1; the length stays 2, so
    // the next step lands on z at offset 2.
    ASSERT_TRUE(utf8_iter_init(it, "\xC3\x41z", 0));
    EXPECT_EQ(utf8_iter_length(it), 2u);
    EXPECT_EQ(utf8_iter_codepoint(it), (0x03u << 6) | 0x01u); // combined as they are
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_TRUE(ends_with(capture.last(), ": ASSERT: (cstr[1] & 0xC0) == 0x80\n")) << capture.last();
    ASSERT_TRUE(utf8_iter_next(it));
    EXPECT_EQ(utf8_iter_codepoint(it), u32('z'));
}

TEST_F(Utf8Test, StepBackOverTooManyContinuationBytesIsReported) {
    expectAssertions();
    const char text[] = "\x80\x80\x80\x80\x80";
    AssertCapture capture;
    utf8iter_t it{};
    // The iterator is placed by hand behind five continuation bytes that have no lead byte. A
    // sequence has at most three of them, so prev must give up, and the failed step leaves the
    // offset where it was.
    it.cstr = text;
    it.offset = 5;
    EXPECT_FALSE(utf8_iter_prev(it));
    EXPECT_EQ(utf8_iter_offset(it), 5u);
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_TRUE(ends_with(capture.last(), malformed_tail())) << capture.last();
}

TEST_F(Utf8Test, CodePointClasses) {
    struct Case {
        u32 c;
        bool ascii;
        bool space;
        u32 lower;
        u32 upper;
    };
    const Case cases[] = {
        {'A', true, false, 'a', 'A'},
        {'z', true, false, 'z', 'Z'},
        {'5', true, false, '5', '5'},
        {' ', true, true, ' ', ' '},
        {'\t', true, true, '\t', '\t'},
        {'\n', true, true, '\n', '\n'},
        {'\r', true, true, '\r', '\r'},
        {'\v', true, false, '\v', '\v'},
        {0x7F, true, false, 0x7F, 0x7F},
        {0xC9, false, false, 0xC9, 0xC9}, // É stays: only ASCII changes case
        {0xE9, false, false, 0xE9, 0xE9},
        {0xA0, false, false, 0xA0, 0xA0}, // no-break space is not a blank
        {0x1F600, false, false, 0x1F600, 0x1F600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.c);
        EXPECT_EQ(utf8_is_ascii(c.c), c.ascii);
        EXPECT_EQ(utf8_is_space(c.c), c.space);
        EXPECT_EQ(utf8_tolower(c.c), c.lower);
        EXPECT_EQ(utf8_toupper(c.c), c.upper);
    }
}

TEST_F(Utf8Test, FloatEqualityHasTenEpsilonsOfTolerance) {
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    struct Case {
        f32 a;
        f32 b;
        bool eq;
    };
    // The tolerance is ten f32 epsilons, about 1.19e-6, scaled by the smaller operand but by no
    // less than 1. So 1000 against 1000.01 differs by 0.01, over the 0.0012 allowed. The negative
    // pair gets the unscaled 1.19e-6, and its gap of about 0.0001 is too wide.
    const Case cases[] = {
        {1000.0f, 1000.001f, true}, // tolerance about 0.0012 at 1000
        {1000.0f, 1000.01f, false},
        {1000.001f, 1000.0f, true}, // symmetric
        {0.5f, 0.5000005f, true},   // absolute 1.19e-6 below 1
        {0.5f, 0.500002f, false},
        {0.0f, 0.0f, true},
        {0.0f, 1e-6f, true},
        {0.0f, 2e-6f, false},
        {-1000.0f, -1000.0001f, false}, // the smaller value, not its magnitude: below 1, absolute
        {nan, nan, false},
        {nan, 1.0f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        EXPECT_EQ(float_eq(c.a, c.b), c.eq);
        // Inequality must be the exact opposite for NaN too: eq is false there, so ne is true even
        // for NaN against itself.
        EXPECT_EQ(float_ne(c.a, c.b), !c.eq);
    }
}

} // namespace
