// libFuzzer entry point of the notice target (notice_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("notice", qm::test::fuzz_notice, data, size);
}
