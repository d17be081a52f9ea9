// libFuzzer entry point of the Sony Alpha target (sony_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("sony", qm::test::fuzz_sony, data, size);
}
