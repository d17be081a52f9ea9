/*
 * Feeds the time functions a tick count held in process-wide atomics: fake_ticks() returns it and
 * counts the read, advance() and set() move it, and the destructor withdraws the source by passing
 * null.
 */
#include "support/fakeclock.h"

#include "qm/core/timehooks.h"

#include <atomic>

namespace qm::test {

namespace {

std::atomic<u64> g_now{0};
std::atomic<u64> g_reads{0};

u64 fake_ticks() {
    g_reads.fetch_add(1);
    return g_now.load();
}

} // namespace

FakeClock::FakeClock(u64 start) {
    g_now.store(start);
    g_reads.store(0);
    time_set_tick_source(fake_ticks);
}

FakeClock::~FakeClock() {
    time_set_tick_source(nullptr);
}

void FakeClock::advance(s64 value, TimeUnit unit) {
    g_now.fetch_add(time_to_ticks(value, unit));
}

void FakeClock::set(u64 ticks) {
    g_now.store(ticks);
}

u64 FakeClock::now() const {
    return g_now.load();
}

u64 FakeClock::reads() const {
    return g_reads.load();
}

} // namespace qm::test
