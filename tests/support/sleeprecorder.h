#pragma once
// qm::test::SleepRecorder: installs a sleeper for its lifetime, so that every time_sleep of the
// process returns at once and is recorded instead. Process-wide; one at a time. Threads may sleep
// while it records.

#include "qm/core/time.h"

#include <vector>

namespace qm::test {

class SleepRecorder {
public:
    SleepRecorder();
    ~SleepRecorder();
    SleepRecorder(const SleepRecorder&) = delete;
    SleepRecorder& operator=(const SleepRecorder&) = delete;

    // The durations asked for so far, oldest first, in the unit given.
    std::vector<s64> sleeps(TimeUnit unit) const;
    // Forgets what was recorded so far.
    void clear();
};

} // namespace qm::test
