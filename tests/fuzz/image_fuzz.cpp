// libFuzzer entry point of the image target (image_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("image", qm::test::fuzz_image, data, size);
}
