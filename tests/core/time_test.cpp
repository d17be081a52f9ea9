/*
 * Checks unit conversion, duration text, calendar times, timers, rate counters and sleeping. Much
 * of it is tables of input and expected result. Timers and rate counters run on a FakeClock that
 * moves only when a test advances it, so their numbers are exact, while the sleep tests measure
 * real time with time_ticks. The calendar tests that depend on a zone use TimeZoneTest, which
 * switches the whole process to Berlin time and back around each test.
 */
#include "qm/core/time.h"

#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/sleeprecorder.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace qm {
namespace {

using test::AssertCapture;
using test::FakeClock;

class TimeTest : public test::CoreTest {};

// Runs the test body under a time zone with daylight saving and restores the previous zone.
class TimeZoneTest : public TimeTest {
protected:
    void SetUp() override {
        TimeTest::SetUp();
        // The C library quietly falls back to UTC for a zone it cannot load, so a missing file is
        // reported here instead of showing up as wrong hours.
        struct stat st {};
        ASSERT_EQ(stat("/usr/share/zoneinfo/Europe/Berlin", &st), 0) << "the tzdata package is missing";
        const char* old = std::getenv("TZ");
        // Copies the text, because the pointer from getenv may no longer be valid after setenv.
        if (old) m_old_tz = old;
        setenv("TZ", "Europe/Berlin", 1);
        // Makes the C library take up the changed TZ; setenv alone does not do that.
        tzset();
    }
    void TearDown() override {
        if (m_old_tz)
            setenv("TZ", m_old_tz->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        TimeTest::TearDown();
    }

private:
    // Empty when TZ was not set at all, in which case TearDown removes the variable instead of
    // giving it a value.
    std::optional<std::string> m_old_tz;
};

std::string format_duration(s64 value, TimeUnit unit) {
    String text;
    time_format_duration(value, unit, text);
    return string_cstr(text);
}

// The prefix is there to show that time_format_hms appends to the string and keeps what it held.
std::string format_hms(const char* prefix, s64 value, TimeUnit unit) {
    String text(prefix);
    time_format_hms(value, unit, text);
    return string_cstr(text);
}

TEST_F(TimeTest, ConvertsBetweenUnitsWithTruncationAndWithoutOverflow) {
    struct Case {
        s64 value;
        TimeUnit from, to;
        s64 expected;
    };
    // Truncation goes towards zero: -1999 us gives -1 ms, not -2. Zero on either side gives 0 and
    // Infinite on either side gives INT64_MAX, whatever the value. Results that do not fit stop at
    // the nearest limit, so INT64_MIN hours stay INT64_MIN in seconds.
    const Case cases[] = {
        {90, TimeUnit::Seconds, TimeUnit::Minutes, 1},
        {1, TimeUnit::Days, TimeUnit::Hours, 24},
        {1, TimeUnit::Days, TimeUnit::Microseconds, 86400000000ll},
        {1999, TimeUnit::Microseconds, TimeUnit::Milliseconds, 1},
        {-1999, TimeUnit::Microseconds, TimeUnit::Milliseconds, -1},
        {59, TimeUnit::Minutes, TimeUnit::Hours, 0},
        {5, TimeUnit::Seconds, TimeUnit::Seconds, 5},
        {12345, TimeUnit::Zero, TimeUnit::Seconds, 0},
        {12345, TimeUnit::Seconds, TimeUnit::Zero, 0},
        {7, TimeUnit::Infinite, TimeUnit::Milliseconds, INT64_MAX},
        {7, TimeUnit::Seconds, TimeUnit::Infinite, INT64_MAX},
        // Ticks are nanoseconds; microseconds x 1e9 would overflow 64 bits above about 2.5 hours.
        {1500, TimeUnit::Ticks, TimeUnit::Microseconds, 1},
        {3ll * 3600 * 1000000, TimeUnit::Microseconds, TimeUnit::Ticks, 3ll * 3600 * 1000000000},
        {2, TimeUnit::Days, TimeUnit::Ticks, 2ll * 86400 * 1000000000},
        {200ll * 86400 * 1000000000, TimeUnit::Ticks, TimeUnit::Microseconds, 200ll * 86400 * 1000000},
        {INT64_MAX, TimeUnit::Days, TimeUnit::Microseconds, INT64_MAX},
        {INT64_MIN, TimeUnit::Hours, TimeUnit::Seconds, INT64_MIN},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(time_convert(c.value, c.from, c.to), c.expected)
            << c.value << " from unit " << int(c.from) << " to unit " << int(c.to);
    }
}

TEST_F(TimeTest, UnknownUnitIsReportedAndGivesZero) {
    expectAssertions();
    AssertCapture asserts;
    // Each call has one unit outside the enum, once as source and once as target, which makes the
    // two assertions counted below.
    EXPECT_EQ(time_convert(5, TimeUnit(9), TimeUnit::Seconds), 0);
    EXPECT_EQ(time_convert(5, TimeUnit::Seconds, TimeUnit(200)), 0);
    EXPECT_EQ(asserts.count(), 2u);
    EXPECT_NE(asserts.last().find("ASSERT: 0\n"), std::string::npos) << asserts.last();
    // Placed after the checks on the capture, so an assertion raised by this unknown unit does not
    // disturb them.
    EXPECT_EQ(format_duration(5, TimeUnit(9)), "0us");
}

TEST_F(TimeTest, TickConversionsClampAndConvertToFloat) {
    // Ticks are unsigned: a negative duration becomes 0 instead of wrapping to a huge count.
    EXPECT_EQ(time_to_ticks(-5, TimeUnit::Seconds), 0u);
    EXPECT_EQ(time_to_ticks(3, TimeUnit::Milliseconds), 3000000u);
    EXPECT_EQ(time_to_ticks(1, TimeUnit::Infinite), u64(INT64_MAX));
    // The unsigned maximum does not fit the signed result and is held at INT64_MAX.
    EXPECT_EQ(time_from_ticks(UINT64_MAX, TimeUnit::Ticks), INT64_MAX);
    // The integer form drops the half of 2.5 s; the float form below keeps the fraction.
    EXPECT_EQ(time_from_ticks(2500000000ull, TimeUnit::Seconds), 2);
    EXPECT_FLOAT_EQ(time_from_ticks_float(1500000000ull, TimeUnit::Seconds), 1.5f);
    EXPECT_FLOAT_EQ(time_from_ticks_float(123, TimeUnit::Zero), 0.0f);
    EXPECT_EQ(time_from_ticks_float(1, TimeUnit::Infinite), FLT_MAX);
    EXPECT_EQ(time_ticks_per_second(), 1000000000u);
}

TEST_F(TimeTest, DurationTextPicksTheLargestFittingUnit) {
    struct Case {
        s64 value;
        TimeUnit unit;
        const char* expected;
    };
    // The rows sit on both sides of each switch: 59999999 us is still 59s and one more is 1m. The
    // remainder is dropped, so 90 s reads 1m, and hours are the largest unit, so two days read
    // 48h. Infinite is INT64_MAX microseconds, which makes 2562047788 whole hours.
    const Case cases[] = {
        {0, TimeUnit::Microseconds, "0us"},
        {999, TimeUnit::Microseconds, "999us"},
        {1000, TimeUnit::Microseconds, "1ms"},
        {999999, TimeUnit::Microseconds, "999ms"},
        {59999999, TimeUnit::Microseconds, "59s"},
        {60000000, TimeUnit::Microseconds, "1m"},
        {3599999999ll, TimeUnit::Microseconds, "59m"},
        {3600000000ll, TimeUnit::Microseconds, "1h"},
        {90, TimeUnit::Seconds, "1m"},
        {2, TimeUnit::Days, "48h"},
        {1, TimeUnit::Infinite, "2562047788h"},
        {42, TimeUnit::Zero, "0us"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_duration(c.value, c.unit), c.expected) << c.value;
}

TEST_F(TimeTest, HmsTextAppendsDaysAndTimeOfDay) {
    struct Case {
        s64 value;
        TimeUnit unit;
        const char* expected;
    };
    // 90061 s is 86400 + 3600 + 60 + 1, hence one day and 01:01:01. The day count is left out when
    // it is 0, fractions of a second are dropped, and a negative duration is shown as zero.
    const Case cases[] = {
        {90061, TimeUnit::Seconds, "t=1 01:01:01"},
        {59, TimeUnit::Seconds, "t=00:00:59"},
        {86399999, TimeUnit::Milliseconds, "t=23:59:59"},
        // The day count keeps counting past a year.
        {400, TimeUnit::Days, "t=400 00:00:00"},
        {-5, TimeUnit::Seconds, "t=00:00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_hms("t=", c.value, c.unit), c.expected) << c.value;
}

TEST_F(TimeTest, DateTimeFormatAppendsDigitsAndMilliseconds) {
    datetime_t dt;
    datetime_init(dt);
    EXPECT_FALSE(datetime_is_valid(dt));
    // The last argument is in microseconds; the text shows its whole milliseconds, 123 out of
    // 123456.
    datetime_set(dt, 2024, 3, 5, 7, 8, 9, 123456);
    EXPECT_TRUE(datetime_is_valid(dt));
    String text("at ");
    datetime_format(dt, text);
    EXPECT_STREQ(string_cstr(text), "at 20240305 07:08:09.123");
    datetime_term(dt);
}

TEST_F(TimeTest, NowIsValidAndOrdered) {
    datetime_t a, b;
    datetime_now(a);
    b = a;
    // Works on a copy moved by one microsecond, so the ordering does not depend on the clock
    // advancing between two readings.
    datetime_add(b, 1, TimeUnit::Microseconds);
    EXPECT_TRUE(datetime_is_valid(a));
    EXPECT_TRUE(datetime_less(a, b));
    EXPECT_FALSE(datetime_eq(a, b));
    // The difference is the second argument minus the first, so a later second moment gives a
    // positive number.
    EXPECT_EQ(datetime_diff(a, b, TimeUnit::Microseconds), 1);
    EXPECT_GE(a.year, 2024);
    // Read after a, so a cannot lie ahead of it. The lower bound of one minute leaves room for a
    // slow run.
    const s64 now_ms = time_now_ms();
    EXPECT_LE(datetime_get(a, TimeUnit::Milliseconds), now_ms);
    EXPECT_GT(datetime_get(a, TimeUnit::Milliseconds), now_ms - 60000);
}

TEST_F(TimeZoneTest, LocalFieldsFollowDaylightSaving) {
    struct Case {
        s32 year, month, day, hour;
        s64 utc_seconds;
    };
    // Both rows are noon in Berlin: in January that is 11:00 UTC, in July 10:00 UTC.
    const Case cases[] = {
        {2024, 1, 15, 12, 1705316400}, // CET: UTC + 1
        {2024, 7, 1, 12, 1719828000},  // CEST: UTC + 2
    };
    for (const auto& c : cases) {
        datetime_t dt;
        datetime_set(dt, c.year, c.month, c.day, c.hour, 0, 0, 250);
        // us counts microseconds since 1970 in UTC; the 250 shows that the part below a second is
        // carried along.
        EXPECT_EQ(dt.us, c.utc_seconds * 1000000 + 250) << c.month;
        datetime_t back;
        // Goes back from whole seconds without the 250 us, which is why microsecond is expected to
        // be 0.
        datetime_set_time(back, c.utc_seconds * 1000, TimeUnit::Milliseconds);
        EXPECT_EQ(back.hour, c.hour) << c.month;
        EXPECT_EQ(back.day, c.day);
        EXPECT_EQ(back.microsecond, 0);
    }
}

TEST_F(TimeZoneTest, AddingAcrossAClockChangeRecomputesTheLocalFields) {
    struct Case {
        s32 month, day, hour, minute;
        s64 add_minutes;
        s32 expect_hour, expect_minute;
    };
    // Minutes are added to the moment, not to the clock face. In March 01:30 is 00:30 UTC, and an
    // hour later 01:30 UTC reads 03:30. In October 01:30 is 23:30 UTC the day before, and two
    // hours later 01:30 UTC reads 02:30.
    const Case cases[] = {
        {3, 31, 1, 30, 60, 3, 30},   // spring forward: 02:00 CET becomes 03:00 CEST
        {10, 27, 1, 30, 120, 2, 30}, // fall back: 03:00 CEST becomes 02:00 CET
    };
    for (const auto& c : cases) {
        datetime_t start;
        datetime_set(start, 2024, c.month, c.day, c.hour, c.minute, 0, 0);
        datetime_t later = start;
        datetime_add(later, c.add_minutes, TimeUnit::Minutes);
        EXPECT_EQ(later.hour, c.expect_hour) << c.month;
        EXPECT_EQ(later.minute, c.expect_minute) << c.month;
        // Gives the minutes that really passed, 60 in March, although the clock face moved by two
        // hours.
        EXPECT_EQ(datetime_diff(start, later, TimeUnit::Minutes), c.add_minutes);
    }
    datetime_t spring;
    datetime_set(spring, 2024, 3, 31, 1, 30, 0, 0);
    // This is 00:30 UTC: the hour before the change still counts as UTC + 1.
    EXPECT_EQ(datetime_get(spring, TimeUnit::Seconds), 1711845000);
}

TEST_F(TimeZoneTest, MomentsBefore1970KeepAPositiveMicrosecond) {
    datetime_t dt;
    // One microsecond before 1970 has to be rounded down to second -1 with 999999 us left over;
    // dividing towards zero would leave second 0 and a microsecond of -1.
    datetime_set_time(dt, -1, TimeUnit::Microseconds);
    EXPECT_EQ(dt.year, 1970); // 1969-12-31 23:59:59.999999 UTC is 00:59:59 in Berlin
    EXPECT_EQ(dt.hour, 0);
    EXPECT_EQ(dt.second, 59);
    EXPECT_EQ(dt.microsecond, 999999);
}

TEST_F(TimeTest, TimerRunsUntilItsDurationThenKeepsTheDuration) {
    FakeClock clock;
    timer_t timer;
    timer_init(timer);
    EXPECT_FALSE(timer_is_running(timer));
    timer_start(timer, 100, TimeUnit::Milliseconds);
    // One millisecond short of the end: the timer still runs, with 1000 us remaining.
    clock.advance(99, TimeUnit::Milliseconds);
    EXPECT_TRUE(timer_is_running(timer));
    EXPECT_EQ(timer_elapsed(timer, TimeUnit::Milliseconds), 99);
    EXPECT_EQ(timer_remaining(timer, TimeUnit::Microseconds), 1000);
    // Reaches exactly 100 ms; the end itself no longer counts as running.
    clock.advance(1, TimeUnit::Milliseconds);
    EXPECT_FALSE(timer_is_running(timer));
    // However far the clock moves on, the elapsed time stays at the 100 ms asked for and does not
    // grow with it.
    for (int i = 0; i < 3; ++i) {
        clock.advance(5, TimeUnit::Seconds);
        EXPECT_EQ(timer_elapsed(timer, TimeUnit::Microseconds), 100000);
        EXPECT_FLOAT_EQ(timer_elapsed_float(timer, TimeUnit::Seconds), 0.1f);
        EXPECT_EQ(timer_remaining(timer, TimeUnit::Microseconds), 0);
        EXPECT_FALSE(timer_is_running(timer));
    }
    timer_term(timer);
}

TEST_F(TimeTest, TimerOfDaysMeasuresInEveryUnit) {
    FakeClock clock;
    timer_t timer;
    timer_init(timer);
    // Three days are 259200000000 us, far beyond 32 bits, so the checks below would show any
    // narrowing.
    timer_start(timer, 3, TimeUnit::Days);
    clock.advance(1, TimeUnit::Days);
    EXPECT_TRUE(timer_is_running(timer));
    EXPECT_EQ(timer_remaining(timer, TimeUnit::Microseconds), 2ll * 86400 * 1000000);
    EXPECT_EQ(timer_remaining(timer, TimeUnit::Hours), 48);
    EXPECT_EQ(timer_elapsed(timer, TimeUnit::Microseconds), 86400ll * 1000000);
    EXPECT_FLOAT_EQ(timer_elapsed_float(timer, TimeUnit::Hours), 24.0f);
    clock.advance(2, TimeUnit::Days);
    EXPECT_FALSE(timer_is_running(timer));
    EXPECT_EQ(timer_elapsed(timer, TimeUnit::Days), 3);
}

TEST_F(TimeTest, InfiniteTimerIsAStopwatch) {
    FakeClock clock;
    timer_t timer;
    timer_init(timer);
    // With Infinite the value 0 is ignored: the timer has no end and elapsed just keeps growing.
    timer_start(timer, 0, TimeUnit::Infinite);
    clock.advance(3650, TimeUnit::Days);
    EXPECT_TRUE(timer_is_running(timer));
    EXPECT_EQ(timer_elapsed(timer, TimeUnit::Days), 3650);
}

TEST_F(TimeTest, StoppedTimerKeepsItsElapsedTime) {
    FakeClock clock;
    timer_t timer;
    timer_init(timer);
    timer_start(timer, 1, TimeUnit::Seconds);
    clock.advance(300, TimeUnit::Milliseconds);
    // Freezes elapsed at 300 ms. Remaining then reads 0, not the 700 ms that were left.
    timer_stop(timer);
    clock.advance(10, TimeUnit::Seconds);
    EXPECT_FALSE(timer_is_running(timer));
    EXPECT_EQ(timer_elapsed(timer, TimeUnit::Milliseconds), 300);
    EXPECT_EQ(timer_remaining(timer, TimeUnit::Milliseconds), 0);
    // A timer without duration is over as soon as it starts.
    timer_start(timer, 0, TimeUnit::Zero);
    EXPECT_FALSE(timer_is_running(timer));
}

TEST_F(TimeTest, RateCounterReportsTheCountOfEachSecond) {
    FakeClock clock;
    ratecounter_t counter;
    ratecounter_init(counter);
    ratecounter_start(counter);
    // Thirty ticks of 30 ms reach 900 ms, so the one-second window is still open at each of them.
    for (int i = 0; i < 30; ++i) {
        clock.advance(30, TimeUnit::Milliseconds);
        EXPECT_FALSE(ratecounter_tick(counter)) << i;
    }
    // The 31st tick comes at 1100 ms and closes the window. The window's length is capped at one
    // second, so the rate is 31 / 1 and not 31 / 1.1, about 28.
    clock.advance(200, TimeUnit::Milliseconds);
    EXPECT_TRUE(ratecounter_tick(counter));
    EXPECT_FLOAT_EQ(ratecounter_rate(counter), 31.0f);
    // A slow loop: one tick in three seconds counts as one event in the capped second.
    clock.advance(3, TimeUnit::Seconds);
    EXPECT_TRUE(ratecounter_tick(counter));
    EXPECT_FLOAT_EQ(ratecounter_rate(counter), 1.0f);
    ratecounter_term(counter);
}

TEST_F(TimeTest, StoppedRateCounterRatesTheShortWindow) {
    FakeClock clock;
    ratecounter_t counter;
    ratecounter_init(counter);
    ratecounter_start(counter);
    for (int i = 0; i < 5; ++i) {
        clock.advance(100, TimeUnit::Milliseconds);
        ratecounter_tick(counter);
    }
    // Stopping at 500 ms lets the next tick close the window early. That tick is counted too,
    // which gives 6 events in 0.5 s, a rate of 12.
    ratecounter_stop(counter);
    EXPECT_TRUE(ratecounter_tick(counter));
    EXPECT_FLOAT_EQ(ratecounter_rate(counter), 12.0f);
}

TEST_F(TimeTest, RateCounterThatWasNeverStartedOnlyStartsItsWindow) {
    FakeClock clock;
    ratecounter_t counter;
    ratecounter_init(counter);
    // The first tick only opens the window and is not counted. One second later the second tick
    // closes it with a count of 1; had both counted, the rate would be 2.
    EXPECT_FALSE(ratecounter_tick(counter));
    EXPECT_FLOAT_EQ(ratecounter_rate(counter), 0.0f);
    clock.advance(1, TimeUnit::Seconds);
    EXPECT_TRUE(ratecounter_tick(counter));
    EXPECT_FLOAT_EQ(ratecounter_rate(counter), 1.0f);
}

// Processor time of the calling thread alone, so work done by other threads does not enter the
// measurement.
s64 thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return s64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

TEST_F(TimeTest, SleepWakesAfterTheDurationWithoutBurningACore) {
    const int rounds = 10;
    const s64 cpu_start = thread_cpu_ns();
    const u64 wall_start = time_ticks();
    for (int i = 0; i < rounds; ++i) {
        const u64 before = time_ticks();
        time_sleep(30, TimeUnit::Milliseconds);
        EXPECT_GE(time_ticks() - before, 30000000u) << "woke early in round " << i;
    }
    const s64 cpu = thread_cpu_ns() - cpu_start;
    const u64 wall = time_ticks() - wall_start;
    // Ten sleeps of 30 ms take at least 300 ms of wall time, and the thread may compute for less
    // than a tenth of it. A sleep built on spinning would use nearly all of it.
    EXPECT_LT(double(cpu), 0.10 * double(wall)) << "cpu " << cpu << " ns over " << wall << " ns";
}

TEST_F(TimeTest, SleepOfNothingReturnsAtOnce) {
    const u64 before = time_ticks();
    time_sleep(0, TimeUnit::Seconds);
    time_sleep(-5, TimeUnit::Seconds);
    time_sleep(10, TimeUnit::Zero);
    // One second is a loose bound that still tells an immediate return from a sleep of five or
    // ten.
    EXPECT_LT(time_ticks() - before, 1000000000u);
}

TEST_F(TimeTest, AnInstalledSleeperTakesThePlaceOfTheSleep) {
    {
        // Stands in for the real sleep until the end of this block, which is why the ten minutes
        // below pass at once.
        test::SleepRecorder sleeps;
        const u64 before = time_ticks();
        time_sleep(10, TimeUnit::Minutes);
        time_sleep(1500, TimeUnit::Microseconds);
        time_sleep(0, TimeUnit::Seconds); // nothing to sleep: the sleeper is not asked
        time_sleep(-5, TimeUnit::Seconds);
        EXPECT_LT(time_ticks() - before, 1000000000u) << "slept in spite of the sleeper";
        // Ten minutes are 600000000 us; the zero and negative requests leave no entry. The outer
        // parentheses keep the macro from splitting the braces at the comma.
        EXPECT_EQ(sleeps.sleeps(TimeUnit::Microseconds), (std::vector<s64>{600000000, 1500}));
    }
    // Without it the sleep is real again.
    const u64 before = time_ticks();
    time_sleep(20, TimeUnit::Milliseconds);
    EXPECT_GE(time_ticks() - before, 20000000u);
}

} // namespace
} // namespace qm
