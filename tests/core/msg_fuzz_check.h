#pragma once
// The body of the message fuzz target, shared by the libFuzzer program and the plain tests that run
// its corpus and the mutated messages. The core context must be running; registered names make the
// dump use them.

#include "qm/core/base.h"

#include <cstddef>
#include <string>

namespace qm::test {

// Takes `data` as bytes received from the network, in a block of exactly `size` bytes: finds a
// message at its start (msg_from_bytes), validates it, and when it passes runs every reader, finder,
// conversion and the dump over the whole tree. Checks the contracts that hold for any input: the
// header check agrees with msg_validate, every node and payload a reader gives lies inside the
// message, the walk ends, readers of the right datatype neither fail nor report assertions.
// Returns false with the broken contract in *failure; reads outside the block are caught by the
// address sanitizer. *valid (optional) tells whether the message passed validation.
bool msg_fuzz_check(const u8* data, std::size_t size, bool* valid = nullptr, std::string* failure = nullptr);

} // namespace qm::test
