// libFuzzer entry point of the Sigma target (sigma_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("sigma", qm::test::fuzz_sigma, data, size);
}
