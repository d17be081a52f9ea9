// libFuzzer entry point of the names target (names_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("names", qm::test::fuzz_names, data, size);
}
