// libFuzzer entry point: every reader of the transfer buffer and of PTP values over each input.
// A broken reader contract or a reported assertion stops the run like a crash.

#include "mtp/mtpfuzz_readers.h"
#include "qm/core/context.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = (qm::context_init(), true);
    (void)started;
    const qm::u32 asserts_before = qm::assert_thread_count();
    std::string failure;
    if (!qm::test::mtp_fuzz_readers(data, size, &failure)) {
        std::fprintf(stderr, "reader contract broken: %s\n", failure.c_str());
        std::abort();
    }
    if (qm::assert_thread_count() != asserts_before) {
        std::fprintf(stderr, "assertion reported: %s\n", qm::assert_thread_last());
        std::abort();
    }
    return 0;
}
