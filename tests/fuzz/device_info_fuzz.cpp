// libFuzzer entry point of the vendor device-information target (device_info_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("device_info", qm::test::fuzz_device_info, data, size);
}
