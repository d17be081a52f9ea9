// libFuzzer entry point of the vCard target (vcard_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("vcard", qm::test::fuzz_vcard, data, size);
}
