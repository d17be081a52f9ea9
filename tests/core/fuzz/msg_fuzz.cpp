// libFuzzer entry point: each input is taken as bytes received from the network and goes through
// message validation, and, when it passes, through every reader and the dump. A broken contract or
// a reported assertion stops the run like a crash.

#include "core/msg_fuzz_check.h"
#include "qm/core/context.h"
#include "qm/core/msgnames.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (qm::context_init(), qm::msg_register_names(), true);
    (void)started;
    const qm::u32 asserts_before = qm::assert_thread_count();
    std::string failure;
    if (!qm::test::msg_fuzz_check(data, size, nullptr, &failure)) {
        std::fprintf(stderr, "message contract broken: %s\n", failure.c_str());
        std::abort();
    }
    if (qm::assert_thread_count() != asserts_before) {
        std::fprintf(stderr, "assertion reported: %s\n", qm::assert_thread_last());
        std::abort();
    }
    return 0;
}
