// libFuzzer entry point of the SetConfig target (set_config_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("set_config", qm::test::fuzz_set_config, data, size);
}
