// libFuzzer entry point of the PTP over USB target (usb_ptp_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("usb_ptp", qm::test::fuzz_usb_ptp, data, size);
}
