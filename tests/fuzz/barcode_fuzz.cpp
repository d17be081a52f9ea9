// libFuzzer entry point of the barcode target (barcode_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("barcode", qm::test::fuzz_barcode, data, size);
}
