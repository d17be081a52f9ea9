// libFuzzer entry point of the EXIF target (exif_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("exif", qm::test::fuzz_exif, data, size);
}
