// libFuzzer entry point of the options target (options_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("options", qm::test::fuzz_options, data, size);
}
