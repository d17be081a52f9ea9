#pragma once
// The body of the reader fuzz target, shared by the libFuzzer program and the plain tests that run
// its corpus and random payloads. The core context must be running.

#include "qm/core/base.h"

#include <cstddef>
#include <string>

namespace qm::test {

// Runs every reader of the transfer buffer and of PTP values over `data` taken as a container
// payload, and checks the readers' contracts (offsets stay inside the payload, failed scalar reads
// change nothing, values read back the same after writing). Returns false when a contract does not
// hold, with the broken contract in *failure; readers that crash or read out of bounds are caught
// by the sanitizers.
bool mtp_fuzz_readers(const u8* data, std::size_t size, std::string* failure = nullptr);

} // namespace qm::test
