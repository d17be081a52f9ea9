#pragma once
// The bound the waits of threads and channels share.

#include "qm/core/base.h"

namespace qm {

// Waits longer than this count as waits without limit (and keep clock arithmetic in range).
constexpr s64 MAX_WAIT_US = s64(1000000) * 3600 * 24 * 365 * 10;

} // namespace qm
