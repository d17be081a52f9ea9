#pragma once
// qm::test::FakeClock: replaces the monotonic tick clock for its lifetime, so that timers and rate
// counters can be driven by hand. Process-wide; one at a time. time_sleep keeps the real clock.

#include "qm/core/time.h"

namespace qm::test {

class FakeClock {
public:
    // The clock starts at `start` ticks (never 0: a timer's start tick of 0 means stopped).
    explicit FakeClock(u64 start = 1000000000ull);
    ~FakeClock();
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    void advance(s64 value, TimeUnit unit);
    void set(u64 ticks);
    u64 now() const;
    // How often the clock was read (by any thread) since it was made.
    u64 reads() const;
};

} // namespace qm::test
