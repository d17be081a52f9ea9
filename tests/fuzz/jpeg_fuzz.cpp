// libFuzzer entry point of the JPEG target (jpeg_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("jpeg", qm::test::fuzz_jpeg, data, size);
}
