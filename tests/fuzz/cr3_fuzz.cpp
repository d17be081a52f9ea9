// libFuzzer entry point of the CR3 target (cr3_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("cr3", qm::test::fuzz_cr3, data, size);
}
