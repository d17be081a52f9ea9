// libFuzzer entry point of the Sony UMC target (umc_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("umc", qm::test::fuzz_umc, data, size);
}
