// Time-based (version 1) UUID texts.

#include "qm/core/string.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace qm {

namespace {

// 100 ns intervals from 15 October 1582 (the start of the UUID clock) to 1 January 1970.
constexpr u64 UUID_EPOCH_OFFSET = 0x01B21DD213814000ull;

// The last time issued in this process, in 100 ns units since 1970.
std::atomic<u64> last_uuid_time{0};

// Wall-clock time in 100 ns units since 1970, made strictly greater than every value issued
// before in this process (also when several threads ask at once).
u64 next_uuid_time() {
    timeval now{};
    u64 t = 0;
    if (gettimeofday(&now, nullptr) == 0) t = u64(now.tv_sec) * 10000000ull + u64(now.tv_usec) * 10ull;
    u64 last = last_uuid_time.load(std::memory_order_relaxed);
    u64 issued = 0;
    do {
        issued = t > last ? t : last + 1;
    } while (!last_uuid_time.compare_exchange_weak(last, issued, std::memory_order_relaxed));
    return issued;
}

// The hardware address of the first network interface that has one (not all zero; the loopback
// interface's zero address is skipped), cut or zero-extended to 6 bytes, as a 48-bit number; 0 when
// there is none.
u64 read_node() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return 0;
    u64 node = 0;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        const sockaddr_ll* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        u8 bytes[6] = {};
        const u64 count = link->sll_halen < 6 ? link->sll_halen : 6;
        std::memcpy(bytes, link->sll_addr, count);
        u64 value = 0;
        for (u8 byte : bytes)
            value = (value << 8) | byte;
        if (value != 0) {
            node = value;
            break;
        }
    }
    freeifaddrs(list);
    return node;
}

u64 uuid_node() {
    static const u64 node = read_node();
    return node;
}

} // namespace

bool string_set_uuid(string_t& dst) {
    const u64 t = next_uuid_time();
    const u64 stamp = t + UUID_EPOCH_OFFSET;
    const u32 time_low = u32(stamp & 0xFFFFFFFFull);
    const u32 time_mid = u32((stamp >> 32) & 0xFFFF);
    const u32 time_hi_and_version = u32((stamp >> 48) & 0x0FFF) | 0x1000;
    const u32 clock_sequence = u32(t & 0x3FFF) | 0x8000;
    char text[40];
    const int length = std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%04x-%012llx", time_low, time_mid,
                                     time_hi_and_version, clock_sequence, (unsigned long long)uuid_node());
    return string_copy_cstrn(dst, text, u64(length));
}

} // namespace qm
