#pragma once
// Date, time, timers and rate counters.
// Two clocks: wall-clock time in microseconds since 1970 (datetime_t, time_now_us) and the
// monotonic tick clock for intervals (time_ticks; one tick is one nanosecond on Linux). Every
// duration that crosses an interface is a value plus a TimeUnit. The clocks may be read from any
// thread; a datetime_t, timer_t or ratecounter_t belongs to its owner's thread. A zero-initialised
// record is an invalid date-time, a stopped timer, a stopped rate counter.

#include "qm/core/base.h"

namespace qm {

enum class TimeUnit : u8 {
    Ticks = 0, // the monotonic tick clock's own unit
    Microseconds = 1,
    Milliseconds = 2,
    Seconds = 3,
    Minutes = 4,
    Hours = 5,
    Days = 6,
    Zero = 7,     // the value counts as 0 whatever it is
    Infinite = 8, // no limit: the largest signed 64-bit value (as a float, the largest float)
};

// A moment: microseconds since 1970-01-01 00:00 UTC (0 means "no time") and its local calendar
// fields.
struct datetime_t {
    s64 us = 0;
    s32 year = 0;  // four digits
    s32 month = 0; // 1 to 12
    s32 day = 0;   // day of the month
    s32 hour = 0;
    s32 minute = 0;
    s32 second = 0;
    s32 microsecond = 0; // 0 to 999,999
};

// A countdown on the tick clock. start is 0 while stopped; a timer started for TimeUnit::Infinite
// never expires and serves as a stopwatch. Expiry is noticed by the call that reads it.
struct timer_t {
    u64 start = 0;
    u64 duration = 0;
    u64 elapsed = 0; // the last measured elapsed ticks
};

// Events per second over one-second windows.
struct ratecounter_t {
    timer_t timer{};
    u32 count = 0;
    f32 rate = 0.0f; // events per second of the last completed window
};

// ---- clocks and conversions ----

s64 time_now_ms();
s64 time_now_us();
// The monotonic tick count (CLOCK_MONOTONIC in nanoseconds).
u64 time_ticks();
// Ticks per second of the tick clock.
u64 time_ticks_per_second();

// Converts between units with 128-bit intermediates: multiplying going to a smaller unit,
// truncating division going to a larger one; a result beyond the signed 64-bit range saturates.
// Zero gives 0, Infinite the largest signed 64-bit value; a unit above Infinite is asserted and
// gives 0. Equal units return the value unchanged.
s64 time_convert(s64 value, TimeUnit from, TimeUnit to);
// A duration in ticks; a negative duration gives 0.
u64 time_to_ticks(s64 value, TimeUnit unit);
s64 time_from_ticks(u64 ticks, TimeUnit unit);
f32 time_from_ticks_float(u64 ticks, TimeUnit unit);

// Sleeps at least the duration and wakes precisely: the thread sleeps in the kernel and spins
// only through the last millisecond. Zero or negative durations return at once. A sleeper installed
// through timehooks.h is called in place of the sleep.
void time_sleep(s64 value, TimeUnit unit);

// Sets text to a short duration: "%lldus", "%lldms", "%llds", "%lldm" or "%lldh" (truncated).
void time_format_duration(s64 value, TimeUnit unit, string_t& text);
// Appends "<days> " (from one whole day on) and "%02d:%02d:%02d" of a duration; a negative
// duration reads as 0.
void time_format_hms(s64 value, TimeUnit unit, string_t& text);

// ---- date-time ----

void datetime_init(datetime_t& obj);
void datetime_term(datetime_t& obj);
bool datetime_is_valid(const datetime_t& obj);
// The current moment with its local fields.
void datetime_now(datetime_t& obj);
// The moment `value` (a time since 1970 in the unit) with its local fields. When the platform
// cannot break the moment down, every field is 0 (invalid).
void datetime_set_time(datetime_t& obj, s64 value, TimeUnit unit);
// Stores the fields as passed and derives the moment from them as local time (daylight saving
// decided by the platform). A time the platform cannot convert leaves the moment 0 (invalid).
void datetime_set(datetime_t& obj, s32 year, s32 month, s32 day, s32 hour, s32 minute, s32 second,
                  s32 microsecond);
// Moves the moment by a duration and recomputes the local fields.
void datetime_add(datetime_t& obj, s64 value, TimeUnit unit);
s64 datetime_get(const datetime_t& obj, TimeUnit unit);
// other minus obj, in the unit.
s64 datetime_diff(const datetime_t& obj, const datetime_t& other, TimeUnit unit);
// Appends "%04d%02d%02d %02d:%02d:%02d.%03d" (the last field in milliseconds).
void datetime_format(const datetime_t& obj, string_t& text);
bool datetime_eq(const datetime_t& a, const datetime_t& b);
bool datetime_less(const datetime_t& a, const datetime_t& b);

// ---- timers ----

void timer_init(timer_t& obj);
void timer_term(timer_t& obj);
void timer_start(timer_t& obj, s64 value, TimeUnit unit);
// Stops the timer and keeps the elapsed time.
void timer_stop(timer_t& obj);
// False when stopped or expired (expiry stops the timer with elapsed = duration).
bool timer_is_running(timer_t& obj);
// The elapsed time, capped at the duration (reaching it expires the timer).
s64 timer_elapsed(timer_t& obj, TimeUnit unit);
f32 timer_elapsed_float(timer_t& obj, TimeUnit unit);
// Time left; 0 when stopped or expired.
s64 timer_remaining(timer_t& obj, TimeUnit unit);

// ---- rate counters ----

void ratecounter_init(ratecounter_t& obj);
void ratecounter_term(ratecounter_t& obj);
// Starts a one-second window with a count of 0.
void ratecounter_start(ratecounter_t& obj);
void ratecounter_stop(ratecounter_t& obj);
// Counts one event. When the window has ended, computes the rate of that window, starts the next
// window and returns true. A counter that was never started only starts its window.
bool ratecounter_tick(ratecounter_t& obj);
f32 ratecounter_rate(const ratecounter_t& obj);

} // namespace qm
