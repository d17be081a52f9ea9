/*
 * Sleeps from any thread reach a plain function with no object pointer, so the list it fills is
 * global and guarded by one mutex. Durations are kept in ticks, and sleeps() converts a copy.
 */
#include "support/sleeprecorder.h"

#include "qm/core/timehooks.h"

#include <mutex>

namespace qm::test {

namespace {

std::mutex g_mutex;
std::vector<u64> g_sleeps; // in ticks

void record(s64 value, TimeUnit unit) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sleeps.push_back(time_to_ticks(value, unit));
}

} // namespace

SleepRecorder::SleepRecorder() {
    clear();
    time_set_sleeper(record);
}

SleepRecorder::~SleepRecorder() {
    // Uninstalling comes before clearing, so later sleeps add nothing to the emptied list.
    time_set_sleeper(nullptr);
    clear();
}

std::vector<s64> SleepRecorder::sleeps(TimeUnit unit) const {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<s64> out;
    out.reserve(g_sleeps.size());
    for (u64 ticks : g_sleeps)
        out.push_back(time_from_ticks(ticks, unit));
    return out;
}

void SleepRecorder::clear() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sleeps.clear();
    g_sleeps.shrink_to_fit();
}

} // namespace qm::test
