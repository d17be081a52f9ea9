// libFuzzer entry point of the API JSON target (api_json_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("api_json", qm::test::fuzz_api_json, data, size);
}
