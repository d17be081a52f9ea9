// libFuzzer entry point of the discovery target (discovery_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("discovery", qm::test::fuzz_discovery, data, size);
}
