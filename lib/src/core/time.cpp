// Date, time, timers and rate counters over clock_gettime.
#include "qm/core/time.h"

#include "qm/core/string.h"
#include "qm/core/timehooks.h"

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <ctime>

namespace qm {

namespace {

// Reads the monotonic clock for durations and the real-time clock for dates, and builds
// conversions, sleeping, text, local dates, polled timers and a per-second rate on top.
// Conversions go through nanoseconds in 128 bits and clamp at the 64-bit limits. A date holds
// microseconds since 1970 beside its broken-down local fields. No timer runs in the background:
// the query that finds the duration reached also stops the timer, and the rate counter builds on
// that.
constexpr u64 TICKS_PER_SECOND = 1000000000ull; // CLOCK_MONOTONIC in nanoseconds
constexpr u64 SPIN_TICKS = 1000000ull;          // the last millisecond of a sleep is spun

// Nanoseconds per unit, indexed by TimeUnit 0..6 (one tick is one nanosecond).
constexpr s64 NANOS_PER_UNIT[7] = {
    1, 1000, 1000000, 1000000000, 60ll * 1000000000, 3600ll * 1000000000, 86400ll * 1000000000,
};

// Null selects the built-in behaviour. The release stores and acquire loads let a hook see
// whatever its installer wrote before storing the pointer.
std::atomic<tick_source_fn> g_tick_source{nullptr};
std::atomic<sleeper_fn> g_sleeper{nullptr};

u64 real_ticks() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return u64(ts.tv_sec) * TICKS_PER_SECOND + u64(ts.tv_nsec);
}

s64 saturate(__int128 value) {
    if (value > __int128(INT64_MAX)) return INT64_MAX;
    if (value < __int128(INT64_MIN)) return INT64_MIN;
    return s64(value);
}

// Relies on Infinite being the highest enumerator. Zero and Infinite pass as well, so callers must
// handle them before indexing the seven entries of NANOS_PER_UNIT.
bool unit_is_valid(TimeUnit unit) {
    return u8(unit) <= u8(TimeUnit::Infinite);
}

// Floor division and modulo, so that moments before 1970 keep a microsecond field of 0..999,999.
s64 floor_div(s64 a, s64 b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

void datetime_breakdown(datetime_t& obj) {
    const s64 seconds = floor_div(obj.us, 1000000);
    const time_t t = time_t(seconds);
    tm fields{};
    if (localtime_r(&t, &fields) == nullptr) {
        obj = datetime_t{};
        return;
    }
    obj.year = fields.tm_year + 1900;
    obj.month = fields.tm_mon + 1;
    obj.day = fields.tm_mday;
    obj.hour = fields.tm_hour;
    obj.minute = fields.tm_min;
    obj.second = fields.tm_sec;
    // For us = -1, seconds is -1 and the field becomes -1 + 1000000 = 999999.
    obj.microsecond = s32(obj.us - seconds * 1000000);
}

} // namespace

void time_set_tick_source(tick_source_fn source) {
    g_tick_source.store(source, std::memory_order_release);
}

void time_set_sleeper(sleeper_fn sleeper) {
    g_sleeper.store(sleeper, std::memory_order_release);
}

// ---- clocks and conversions ----

s64 time_now_us() {
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    return s64(ts.tv_sec) * 1000000 + s64(ts.tv_nsec) / 1000;
}

s64 time_now_ms() {
    // Floors, so -1 us becomes -1 ms and not 0.
    return floor_div(time_now_us(), 1000);
}

u64 time_ticks() {
    const tick_source_fn source = g_tick_source.load(std::memory_order_acquire);
    return source ? source() : real_ticks();
}

u64 time_ticks_per_second() {
    return TICKS_PER_SECOND;
}

s64 time_convert(s64 value, TimeUnit from, TimeUnit to) {
    if (!unit_is_valid(from) || !unit_is_valid(to)) {
        QM_ASSERT_FAIL("0");
        return 0;
    }
    // The order settles the mixed cases: equal units return the value unchanged, even for
    // Infinite, and Zero is tested first, so Zero to Infinite gives 0.
    if (from == to) return value;
    if (from == TimeUnit::Zero || to == TimeUnit::Zero) return 0;
    if (from == TimeUnit::Infinite || to == TimeUnit::Infinite) return INT64_MAX;
    // Multiplying first keeps the precision: 1500 ms to seconds is 1500 * 1000000 / 1000000000 =
    // 1. The division truncates toward zero, so -1500 ms gives -1. The largest product, about
    // 9.2e18 * 8.64e13, fits in 128 bits.
    const __int128 wide = __int128(value) * NANOS_PER_UNIT[u8(from)] / NANOS_PER_UNIT[u8(to)];
    return saturate(wide);
}

// Negative values become 0 ticks. Infinite becomes INT64_MAX whatever the value, which is about
// 292 years of nanoseconds.
u64 time_to_ticks(s64 value, TimeUnit unit) {
    const s64 ticks = time_convert(value, unit, TimeUnit::Ticks);
    return ticks > 0 ? u64(ticks) : 0;
}

s64 time_from_ticks(u64 ticks, TimeUnit unit) {
    const s64 value = ticks > u64(INT64_MAX) ? INT64_MAX : s64(ticks);
    return time_convert(value, TimeUnit::Ticks, unit);
}

f32 time_from_ticks_float(u64 ticks, TimeUnit unit) {
    if (!unit_is_valid(unit)) {
        QM_ASSERT_FAIL("0");
        return 0.0f;
    }
    if (unit == TimeUnit::Zero) return 0.0f;
    if (unit == TimeUnit::Infinite) return FLT_MAX;
    return f32(f64(ticks) / f64(NANOS_PER_UNIT[u8(unit)]));
}

void time_sleep(s64 value, TimeUnit unit) {
    // Read first, so that the time spent converting counts toward the sleep. The real clock is
    // used even when a tick source is installed; a source that stands still would keep the final
    // loop from ending.
    const u64 start = real_ticks();
    const u64 ticks = time_to_ticks(value, unit);
    if (ticks == 0) return;
    if (const sleeper_fn sleeper = g_sleeper.load(std::memory_order_acquire)) {
        sleeper(value, unit);
        return;
    }
    const u64 deadline = ticks > UINT64_MAX - start ? UINT64_MAX : start + ticks;
    if (ticks > SPIN_TICKS) {
        // A sleeping thread may wake late, so it sleeps until one millisecond before the deadline
        // and spins the rest: 5 ms is about 4 asleep and 1 spinning. The wake time is absolute, so
        // a retry after a signal does not lengthen the sleep.
        const u64 wake = deadline - SPIN_TICKS;
        timespec until{};
        until.tv_sec = time_t(wake / TICKS_PER_SECOND);
        until.tv_nsec = long(wake % TICKS_PER_SECOND);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
        }
    }
    while (real_ticks() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
}

void time_format_duration(s64 value, TimeUnit unit, string_t& text) {
    const s64 us = time_convert(value, unit, TimeUnit::Microseconds);
    const long long v = us;
    // Negative durations of any size land here too. Each branch truncates to a whole unit: 90 s is
    // 90000000 us and prints as "1m".
    if (v <= 999) {
        string_format(text, "%lldus", v);
    } else if (v <= 999999) {
        string_format(text, "%lldms", v / 1000);
    } else if (v <= 59999999) {
        string_format(text, "%llds", v / 1000000);
    } else if (v < 3600000000ll) {
        string_format(text, "%lldm", v / 60000000);
    } else {
        string_format(text, "%lldh", v / 3600000000ll);
    }
}

void time_format_hms(s64 value, TimeUnit unit, string_t& text) {
    const s64 us = time_convert(value, unit, TimeUnit::Microseconds);
    // Negative durations print as 00:00:00. For 90061 s, days is 1 and rest is 3661, giving "1
    // 01:01:01".
    const s64 seconds = us > 0 ? us / 1000000 : 0;
    const long long days = seconds / 86400;
    const s64 rest = seconds % 86400;
    if (days > 0) string_append_format(text, "%lld ", days);
    string_append_format(text, "%02d:%02d:%02d", int(rest / 3600), int(rest / 60 % 60), int(rest % 60));
}

// ---- date-time ----

void datetime_init(datetime_t& obj) {
    obj = datetime_t{};
}

void datetime_term(datetime_t&) {}

bool datetime_is_valid(const datetime_t& obj) {
    // A zero us doubles as the mark for no date; time_now_us and datetime_set produce it on
    // failure.
    return obj.us != 0;
}

void datetime_now(datetime_t& obj) {
    obj.us = time_now_us();
    datetime_breakdown(obj);
}

void datetime_set_time(datetime_t& obj, s64 value, TimeUnit unit) {
    obj.us = time_convert(value, unit, TimeUnit::Microseconds);
    datetime_breakdown(obj);
}

void datetime_set(datetime_t& obj, s32 year, s32 month, s32 day, s32 hour, s32 minute, s32 second,
                  s32 microsecond) {
    // The fields are kept as passed; only us comes from mktime, which works on its own copy.
    obj.year = year;
    obj.month = month;
    obj.day = day;
    obj.hour = hour;
    obj.minute = minute;
    obj.second = second;
    obj.microsecond = microsecond;
    tm fields{};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    fields.tm_isdst = -1;
    errno = 0;
    const time_t seconds = mktime(&fields);
    // -1 is also the valid result for one second before 1970 UTC, so errno, cleared above, tells a
    // failure apart.
    if (seconds == time_t(-1) && errno != 0) {
        obj.us = 0;
        return;
    }
    obj.us = saturate(__int128(seconds) * 1000000 + microsecond);
}

void datetime_add(datetime_t& obj, s64 value, TimeUnit unit) {
    // The conversion and the sum both clamp. Parts below a microsecond are dropped: adding 1500 ns
    // adds 1 us.
    obj.us = saturate(__int128(obj.us) + time_convert(value, unit, TimeUnit::Microseconds));
    datetime_breakdown(obj);
}

s64 datetime_get(const datetime_t& obj, TimeUnit unit) {
    return time_convert(obj.us, TimeUnit::Microseconds, unit);
}

s64 datetime_diff(const datetime_t& obj, const datetime_t& other, TimeUnit unit) {
    // Positive when other is the later moment. The 128-bit subtraction keeps far-apart dates from
    // overflowing.
    return time_convert(saturate(__int128(other.us) - obj.us), TimeUnit::Microseconds, unit);
}

void datetime_format(const datetime_t& obj, string_t& text) {
    string_append_format(text, "%04d%02d%02d %02d:%02d:%02d.%03d", obj.year, obj.month, obj.day, obj.hour,
                         obj.minute, obj.second, obj.microsecond / 1000);
}

bool datetime_eq(const datetime_t& a, const datetime_t& b) {
    return a.us == b.us;
}

bool datetime_less(const datetime_t& a, const datetime_t& b) {
    return a.us < b.us;
}

// ---- timers ----

namespace {

// Reports exactly the duration, so a late poll shows no overshoot. A start of 0 marks a timer that
// is not running; elapsed stays readable afterwards.
void timer_expire(timer_t& obj) {
    obj.elapsed = obj.duration;
    obj.start = 0;
    obj.duration = 0;
}

// Measures a running timer: elapsed = now - start, expiring it when the duration is reached.
void timer_measure(timer_t& obj) {
    if (obj.start == 0) return;
    const u64 now = time_ticks();
    // Ticks are unsigned: if the tick source stepped back, a plain subtraction would wrap to a
    // huge value and expire the timer at once.
    const u64 elapsed = now > obj.start ? now - obj.start : 0;
    if (elapsed >= obj.duration) {
        timer_expire(obj);
    } else {
        obj.elapsed = elapsed;
    }
}

} // namespace

void timer_init(timer_t& obj) {
    obj = timer_t{};
}

void timer_term(timer_t&) {}

void timer_start(timer_t& obj, s64 value, TimeUnit unit) {
    obj.start = time_ticks();
    // A duration of zero or less gives 0 ticks, so the first query expires the timer.
    obj.duration = time_to_ticks(value, unit);
    obj.elapsed = 0;
}

void timer_stop(timer_t& obj) {
    // A timer that has already expired or stopped keeps its last elapsed value.
    if (obj.start != 0) {
        const u64 now = time_ticks();
        obj.elapsed = now > obj.start ? now - obj.start : 0;
    }
    obj.start = 0;
    obj.duration = 0;
}

bool timer_is_running(timer_t& obj) {
    timer_measure(obj);
    return obj.start != 0;
}

s64 timer_elapsed(timer_t& obj, TimeUnit unit) {
    timer_measure(obj);
    return time_from_ticks(obj.elapsed, unit);
}

f32 timer_elapsed_float(timer_t& obj, TimeUnit unit) {
    timer_measure(obj);
    return time_from_ticks_float(obj.elapsed, unit);
}

s64 timer_remaining(timer_t& obj, TimeUnit unit) {
    timer_measure(obj);
    if (obj.start == 0) return 0;
    // timer_measure leaves a running timer with elapsed below duration, so this cannot wrap.
    return time_from_ticks(obj.duration - obj.elapsed, unit);
}

// ---- rate counters ----

void ratecounter_init(ratecounter_t& obj) {
    timer_init(obj.timer);
    obj.count = 0;
    obj.rate = 0.0f;
}

void ratecounter_term(ratecounter_t& obj) {
    timer_term(obj.timer);
}

// Leaves rate alone, so the last result stays readable while the next second is counted.
void ratecounter_start(ratecounter_t& obj) {
    timer_start(obj.timer, 1, TimeUnit::Seconds);
    obj.count = 0;
}

void ratecounter_stop(ratecounter_t& obj) {
    timer_stop(obj.timer);
}

bool ratecounter_tick(ratecounter_t& obj) {
    obj.count += 1;
    if (timer_is_running(obj.timer)) return false;
    // After expiry elapsed is exactly one second, so the rate equals the count. Stopped after 0.5
    // s, 30 ticks give 30 / 0.5 = 60. On a counter that was never started elapsed is 0: nothing is
    // measured and this tick only starts the first second.
    const f32 seconds = timer_elapsed_float(obj.timer, TimeUnit::Seconds);
    const bool measured = seconds > 0.0f;
    if (measured) obj.rate = f32(obj.count) / (seconds < 1.0f ? seconds : 1.0f);
    obj.count = 0;
    ratecounter_start(obj);
    return measured;
}

f32 ratecounter_rate(const ratecounter_t& obj) {
    return obj.rate;
}

} // namespace qm
