// libFuzzer entry point of the Nikon target (nikon_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("nikon", qm::test::fuzz_nikon, data, size);
}
