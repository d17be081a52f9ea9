#pragma once
// Seams of the clocks, for tests and benchmarks. Both affect every thread of the process.
// - The tick source replaces the monotonic tick clock so that timers and rate counters can be driven
//   by hand; time_sleep keeps sleeping on the real clock.
// - The sleeper replaces what time_sleep does with a positive duration, so that tests record the
//   waits of the code they drive (simulated transfers, handshake pauses) instead of waiting, and
//   benchmarks can switch simulated waits off.
// Production code never calls these.

#include "qm/core/base.h"

namespace qm {

using tick_source_fn = u64 (*)();

// Installs a tick source; null restores the real clock.
void time_set_tick_source(tick_source_fn source);

enum class TimeUnit : u8;
using sleeper_fn = void (*)(s64 value, TimeUnit unit);

// Installs a sleeper that time_sleep calls in place of sleeping (only for positive durations);
// null restores the real sleep.
void time_set_sleeper(sleeper_fn sleeper);

} // namespace qm
