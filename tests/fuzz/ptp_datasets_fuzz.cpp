// libFuzzer entry point of the PTP data sets target (ptp_datasets_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("ptp_datasets", qm::test::fuzz_ptp_datasets, data, size);
}
