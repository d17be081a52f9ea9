#include "support/fakeclock.h"

#include "qm/core/timehooks.h"

#include <atomic>

namespace qm::test {

namespace {

std::atomic<u64> g_now{0};

u64 fake_ticks() {
    return g_now.load();
}

} // namespace

FakeClock::FakeClock(u64 start) {
    g_now.store(start);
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

} // namespace qm::test
