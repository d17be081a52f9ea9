/*
 * Turns one raw fuzz input into typed parts and runs a target's check around it. The FuzzInput
 * readers share the cursor m_at, so the order of calls decides which bytes each part gets.
 * fuzz_entry takes its baselines after a one-time warm-up, runs the check, then compares
 * assertions and live blocks.
 */
#include "fuzz/fuzz_support.h"

#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/msgnames.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace qm::test {

u8 FuzzInput::byte() {
    return m_at < m_size ? m_data[m_at++] : 0;
}

u16 FuzzInput::u16le() {
    // Two statements fix the read order, since the operands of | may be evaluated in either order:
    // bytes 34 12 give 0x1234.
    const u16 low = byte();
    return u16(low | (u16(byte()) << 8));
}

u32 FuzzInput::u32le() {
    const u32 low = u16le();
    return low | (u32(u16le()) << 16);
}

FuzzBytes FuzzInput::chunk() {
    // The length is read before what remains is known.
    const std::size_t wanted = u16le();
    // A length of 5 with 3 bytes left yields 3, so m_at never passes m_size.
    const std::size_t length = std::min(wanted, remaining());
    FuzzBytes out(m_data + m_at, m_data + m_at + length);
    m_at += length;
    return out;
}

FuzzBytes FuzzInput::rest() {
    FuzzBytes out(m_data + m_at, m_data + m_size);
    m_at = m_size;
    return out;
}

std::vector<FuzzBytes> FuzzInput::chunks(std::size_t count) {
    std::vector<FuzzBytes> out;
    // Every pass consumes at least one length byte, so the loop ends; a lone last byte of zero
    // gives an empty chunk.
    while (remaining() > 0 && out.size() < count)
        out.push_back(chunk());
    return out;
}

String fuzz_text(const u8* data, std::size_t size) {
    // Without a zero byte the end is data + size; null data gives length 0 whatever the size.
    const u8* end = data ? std::find(data, data + size, u8(0)) : data;
    return String(reinterpret_cast<const char*>(data), u64(end - data));
}

int fuzz_entry(const char* name, FuzzCheckFn check, const u8* data, std::size_t size) {
    // What a target keeps for the life of the thread (its image state, the names) is made by one
    // empty input before any input is counted.
    static const bool started = (context_init(), msg_register_names(), check(data, 0, nullptr), true);
    (void)started;
    const u32 asserts_before = assert_thread_count();
    const u64 blocks_before = memory_stat(MEMSTAT_LiveBlocks);
    std::string failure;
    if (!check(data, size, &failure)) {
        std::fprintf(stderr, "%s contract broken: %s\n", name, failure.c_str());
        std::abort();
    }
    if (assert_thread_count() != asserts_before) {
        std::fprintf(stderr, "assertion reported: %s\n", assert_thread_last());
        std::abort();
    }
    const u64 blocks_after = memory_stat(MEMSTAT_LiveBlocks);
    // Only growth counts, so an input that frees kept blocks passes.
    if (blocks_after > blocks_before) {
        std::fprintf(stderr, "%s contract broken: %llu blocks left alive\n", name,
                     (unsigned long long)(blocks_after - blocks_before));
        std::abort();
    }
    return 0;
}

} // namespace qm::test
