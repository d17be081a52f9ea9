// libFuzzer entry point of the migration target (migration_check.cpp).
#include "fuzz/fuzz_targets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return qm::test::fuzz_entry("migration", qm::test::fuzz_migration, data, size);
}
