#pragma once
// For tests: replaces the source of the monotonic tick clock so that timers and rate counters can
// be driven by hand. Affects every thread of the process; time_sleep keeps sleeping on the real
// clock. Production code never calls this.

#include "qm/core/base.h"

namespace qm {

using tick_source_fn = u64 (*)();

// Installs a tick source; null restores the real clock.
void time_set_tick_source(tick_source_fn source);

} // namespace qm
