// libFuzzer entry point of the Canon target (canon_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("canon", qm::test::fuzz_canon, data, size);
}
