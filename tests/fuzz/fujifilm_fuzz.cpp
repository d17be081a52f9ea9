// libFuzzer entry point of the Fujifilm target (fujifilm_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("fujifilm", qm::test::fuzz_fujifilm, data, size);
}
