// Outside text in log lines (escaped, cut to a bound) and the per-sender rate limit of warnings.
#include "qm/core/logtext.h"

#include "qm/core/log.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <string>

using namespace qm;
using namespace qm::test;

namespace {

// U+2026 takes three bytes in UTF-8, and those three count towards LOGTEXT_MaxBytes.
const std::string k_ellipsis = "\xE2\x80\xA6";

} // namespace

TEST(LogText, ControlCharactersAreEscapedAndOtherTextKept) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The backslash must be escaped as well, or the literal input C:\x0a would read the same in a
    // log as an escaped newline. The NUL case passes its length of 3, because a constructor from a
    // plain literal would stop after "a". The C1 literal is split because a hex escape takes every
    // hex digit that follows, so "\x9B31" would be one escape.
    const Case cases[] = {
        {"plain", "Studio A", "Studio A"},
        {"a forged line", "x\n[Error] forged line", "x\\x0a[Error] forged line"},
        {"carriage return, tab, escape", "a\rb\tc\x1b[2J", "a\\x0db\\x09c\\x1b[2J"},
        {"the backslash itself", "C:\\x0a", "C:\\x5cx0a"},
        {"DEL", std::string("a\x7f"), "a\\x7f"},
        {"a NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"UTF-8 kept", "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7",
         "Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"},
        {"a C1 control",
         "a\xC2\x9B"
         "31m",
         "a\\xc2\\x9b31m"},
        {"a stray continuation byte", "a\x80z", "a\\x80z"},
        {"a sequence cut short", "a\xE2\x82", "a\\xe2\\x82"},
        {"empty", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(loggable(std::string_view(c.in)), c.out) << c.name;
        // The struct borrows the bytes of c.in, which outlives it. The length has to be set for
        // the NUL case, where the terminator alone would end the text after one byte.
        string_t text{};
        text.cstr = c.in.c_str();
        text.length = c.in.size();
        EXPECT_EQ(loggable(text), c.out) << c.name << " (string_t)";
    }
    EXPECT_EQ(loggable(string_t{}), "") << "a string without text";
}

TEST(LogText, AShownCStringIsTheTextItselfUnlessItNeedsEscaping) {
    const char* plain = "TEST_1_2_linux";
    // On two const char pointers EXPECT_EQ compares addresses, not characters, so this proves the
    // same pointer comes back. The checks below use EXPECT_STREQ for content.
    EXPECT_EQ(loggable_cstr(plain), plain) << "no copy of a text that needs no change";
    EXPECT_STREQ(loggable_cstr("7\n[Error] forged"), "7\\x0a[Error] forged");
    EXPECT_STREQ(loggable_cstr("Caf\xC3\xA9"), "Caf\xC3\xA9");
    EXPECT_STREQ(loggable_cstr(nullptr), "");
    const std::string longText(2 * LOGTEXT_MaxBytes, 's');
    EXPECT_EQ(std::string(loggable_cstr(longText.c_str())), loggable(std::string_view(longText)));
}

TEST(LogText, LongTextIsCutAtACharacterWithAnEllipsis) {
    struct Case {
        const char* name;
        std::string in;
    };
    // Each input has to exceed the bound once escaped, or the ellipsis check below fails. A
    // newline grows to four bytes, so the last case yields 4000 bytes from 1000.
    const Case cases[] = {
        {"a megabyte of letters", std::string(1 << 20, 'n')},
        {"two-byte characters",
         [] {
             std::string s;
             for (int i = 0; i < 1000; ++i)
                 s += "\xC3\xA9";
             return s;
         }()},
        {"four-byte characters",
         [] {
             std::string s;
             for (int i = 0; i < 1000; ++i)
                 s += "\xF0\x9F\x93\xB7";
             return s;
         }()},
        {"escapes", std::string(1000, '\n')},
    };
    for (const Case& c : cases) {
        const std::string out = loggable(std::string_view(c.in));
        EXPECT_LE(out.size(), LOGTEXT_MaxBytes) << c.name;
        // The ellipsis leaves LOGTEXT_MaxBytes - 3 bytes for text, and a four-byte unit that does
        // not fit wastes at most three of them. A margin of 8 therefore leaves slack for the cut
        // while catching one made much too early.
        EXPECT_GT(out.size(), LOGTEXT_MaxBytes - 8) << c.name << ": cut far too early";
        // This is an ASSERT because the subtraction below would wrap on a shorter result, and
        // substr would throw.
        ASSERT_GE(out.size(), k_ellipsis.size()) << c.name;
        EXPECT_EQ(out.substr(out.size() - k_ellipsis.size()), k_ellipsis) << c.name;
        // What is kept is the escaped text of a start of the input that ends on a character.
        const std::string kept = out.substr(0, out.size() - k_ellipsis.size());
        bool found = false;
        // Tries ever longer starts of the input until one escapes to the kept text. Half a
        // character left raw at the cut matches none of them, since loggable escapes incomplete
        // sequences. Starting at 1 makes an empty kept text fail.
        for (size_t i = 1; i <= c.in.size() && i <= 2 * LOGTEXT_MaxBytes && !found; ++i)
            found = loggable(std::string_view(c.in).substr(0, i)) == kept;
        EXPECT_TRUE(found) << c.name << ": the kept text is no start of the escaped text";
    }
    // Text of exactly the bound is whole.
    const std::string bound(LOGTEXT_MaxBytes, 'b');
    EXPECT_EQ(loggable(std::string_view(bound)), bound);
    // One byte too many costs four letters: LOGTEXT_MaxBytes - 3 remain, and the ellipsis fills
    // the result to exactly the bound.
    const std::string over(LOGTEXT_MaxBytes + 1, 'b');
    EXPECT_EQ(loggable(std::string_view(over)),
              std::string(LOGTEXT_MaxBytes - k_ellipsis.size(), 'b') + k_ellipsis);
}

class LogThrottle : public CoreTest {};

TEST_F(LogThrottle, TheFirstWarningOfASenderIsWrittenThenACountOnceAMinute) {
    FakeClock clock;
    logthrottle_t throttle;
    // The test logs nothing itself, so the warnings captured here are the count lines that
    // logthrottle_pass writes.
    LogCapture log(LOGCATEGORY_Network, LOGLEVEL_Warning);
    EXPECT_TRUE(
        logthrottle_pass(throttle, std::string_view("10.0.0.2"), LOGCATEGORY_Network, "stale messages"));
    EXPECT_TRUE(
        logthrottle_pass(throttle, std::string_view("10.0.0.3"), LOGCATEGORY_Network, "stale messages"))
        << "another sender has its own minute";
    u32 passed = 0;
    // Each true adds 1, so a sum of zero means that all 10000 repeats were held back.
    for (int i = 0; i < 10000; ++i)
        passed +=
            logthrottle_pass(throttle, std::string_view("10.0.0.2"), LOGCATEGORY_Network, "stale messages");
    EXPECT_EQ(passed, 0u);
    // One second short of the minute, the call is still refused and joins the held-back ones, and
    // no count is written yet.
    clock.advance(59, TimeUnit::Seconds);
    EXPECT_FALSE(
        logthrottle_pass(throttle, std::string_view("10.0.0.2"), LOGCATEGORY_Network, "stale messages"));
    EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();

    clock.advance(1, TimeUnit::Seconds);
    EXPECT_TRUE(
        logthrottle_pass(throttle, std::string_view("10.0.0.2"), LOGCATEGORY_Network, "stale messages"));
    // 10001 is the 10000 from the loop plus the one at 59 seconds. The first call and the one that
    // has just passed are not counted.
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "stale messages: 10001 more from 10.0.0.2 in the last minute"), 1u)
        << log.text();
    // A minute with nothing held back writes no count; the sender's own text is shown escaped.
    clock.advance(2, TimeUnit::Minutes);
    EXPECT_TRUE(
        logthrottle_pass(throttle, std::string_view("10.0.0.2"), LOGCATEGORY_Network, "stale messages"));
    const std::string forged = "x\n[Error] forged";
    // The first call passes and the second is held back, which gives the "1 more" once the minute
    // is over.
    EXPECT_TRUE(logthrottle_pass(throttle, std::string_view(forged), LOGCATEGORY_Network, "stale messages"));
    EXPECT_FALSE(logthrottle_pass(throttle, std::string_view(forged), LOGCATEGORY_Network, "stale messages"));
    clock.advance(1, TimeUnit::Minutes);
    EXPECT_TRUE(logthrottle_pass(throttle, std::string_view(forged), LOGCATEGORY_Network, "stale messages"));
    EXPECT_EQ(
        log.count(LOGLEVEL_Warning, "stale messages: 1 more from x\\x0a[Error] forged in the last minute"),
        1u)
        << log.text();
    // The two lines are the counts of 10001 and of 1. The call after two quiet minutes added none.
    EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 2u) << log.text();
}

TEST_F(LogThrottle, SendersBeyondTheBoundShareOneCount) {
    FakeClock clock;
    logthrottle_t throttle;
    LogCapture log(LOGCATEGORY_Network, LOGLEVEL_Warning);
    u32 passed = 0;
    // Every name is new. The first LOGTHROTTLE_MaxSenders pass on their own entries, and the
    // remaining two thirds share one entry, of which only the first call passes.
    for (u32 i = 0; i < 3 * LOGTHROTTLE_MaxSenders; ++i) {
        const std::string sender = "sender " + std::to_string(i);
        passed += logthrottle_pass(throttle, std::string_view(sender), LOGCATEGORY_Network, "refusals");
    }
    EXPECT_EQ(passed, LOGTHROTTLE_MaxSenders + 1) << "each known sender's first, and one for all the others";
    // The extra one is the shared entry.
    EXPECT_LE(throttle.senders.size(), LOGTHROTTLE_MaxSenders + 1);
    // Once their minute is over, senders that held nothing back make room for new ones.
    clock.advance(1, TimeUnit::Minutes);
    EXPECT_TRUE(logthrottle_pass(throttle, std::string_view("newcomer"), LOGCATEGORY_Network, "refusals"));
    EXPECT_LE(throttle.senders.size(), LOGTHROTTLE_MaxSenders + 1);
    // The shared entry had refused 2 * LOGTHROTTLE_MaxSenders - 1 calls, so a newcomer counted
    // there would have brought out its count line. An empty log shows that the newcomer got an
    // entry of its own.
    EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
}
