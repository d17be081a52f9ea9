// libFuzzer entry point of the grid message target (grid_msg_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("grid_msg", qm::test::fuzz_grid_msg, data, size);
}
