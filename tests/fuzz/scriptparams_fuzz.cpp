// libFuzzer entry point of the script-parameters target (scriptparams_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("scriptparams", qm::test::fuzz_scriptparams, data, size);
}
