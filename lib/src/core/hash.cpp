// FarmHash Fingerprint32 (farmhashmk Hash32): length classes 0-4, 5-12, 13-24 and above 24 bytes,
// Murmur3-style mixing. Bytes are read as little-endian words, so the value is the same everywhere.

#include "qm/core/hash.h"

#include <cstring>

namespace qm {

namespace {

// Multipliers of the 32-bit Murmur3. The arithmetic on u32 wraps modulo 2^32, and the hash values
// depend on that.
constexpr u32 c1 = 0xcc9e2d51u;
constexpr u32 c2 = 0x1b873593u;

inline u32 fetch32(const u8* p) {
    u32 value;
    // memcpy allows a read from any address, as the words below are often not aligned.
    std::memcpy(&value, p, sizeof(value));
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    value = __builtin_bswap32(value);
#endif
    return value;
}

inline u32 rotate32(u32 value, int shift) {
    // Shifting a 32-bit value by 32 is undefined, so a shift of 0 is handled apart. The rotation
    // goes right: 1 rotated by 1 gives 0x80000000.
    return shift == 0 ? value : (value >> shift) | (value << (32 - shift));
}

// Murmur3's final avalanche.
inline u32 fmix(u32 h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}

// Murmur3's step combining two 32-bit values.
inline u32 mur(u32 a, u32 h) {
    a *= c1;
    a = rotate32(a, 17);
    a *= c2;
    h ^= a;
    h = rotate32(h, 19);
    return h * 5 + 0xe6546b64u;
}

u32 hash_len_0_to_4(const u8* s, u64 len) {
    u32 b = 0;
    u32 c = 9;
    for (u64 i = 0; i < len; i++) {
        // Bytes count as signed, so 0xFF adds -1 and not 255. An unsigned read would change the
        // hash of short inputs with bytes above 0x7F.
        const signed char v = static_cast<signed char>(s[i]);
        b = b * c1 + static_cast<u32>(v);
        c ^= b;
    }
    return fmix(mur(b, mur(static_cast<u32>(len), c)));
}

u32 hash_len_5_to_12(const u8* s, u64 len) {
    u32 a = static_cast<u32>(len);
    u32 b = static_cast<u32>(len) * 5;
    u32 c = 9;
    const u32 d = b;
    a += fetch32(s);
    b += fetch32(s + len - 4);
    // This word starts at 0 for lengths 5 to 7 and at 4 for 8 to 12, which closes the gap between
    // the first and the last word: length 9 reads from 0, 5 and 4.
    c += fetch32(s + ((len >> 1) & 4));
    return fmix(mur(c, mur(b, mur(a, d))));
}

u32 hash_len_13_to_24(const u8* s, u64 len) {
    // The six words cover every byte and may overlap. For length 24 they start at 8, 4, 16, 12, 0
    // and 20 and just meet; for length 13 at 2, 4, 5, 6, 0 and 9.
    u32 a = fetch32(s - 4 + (len >> 1));
    const u32 b = fetch32(s + 4);
    const u32 c = fetch32(s + len - 8);
    const u32 d = fetch32(s + (len >> 1));
    const u32 e = fetch32(s);
    const u32 f = fetch32(s + len - 4);
    u32 h = d * c1 + static_cast<u32>(len);
    a = rotate32(a, 12) + f;
    h = mur(c, h) + a;
    a = rotate32(a, 3) + c;
    h = mur(e, h) + a;
    a = rotate32(a + f, 12) + d;
    h = mur(b, h) + a;
    return fmix(h);
}

// Kept out of line: inlined into fingerprint32, the compiler ends the loop on a pointer comparison
// and places it where one pass takes 8 to 10 % longer than this function's own loop.
[[gnu::noinline]] u32 hash_len_above_24(const u8* s, u64 len) {
    u32 h = static_cast<u32>(len);
    u32 g = c1 * static_cast<u32>(len);
    u32 f = g;
    // These five words are the last 20 bytes, mixed in first because the loop leaves the end of
    // the input unread.
    const u32 a0 = rotate32(fetch32(s + len - 4) * c1, 17) * c2;
    const u32 a1 = rotate32(fetch32(s + len - 8) * c1, 17) * c2;
    const u32 a2 = rotate32(fetch32(s + len - 16) * c1, 17) * c2;
    const u32 a3 = rotate32(fetch32(s + len - 12) * c1, 17) * c2;
    const u32 a4 = rotate32(fetch32(s + len - 20) * c1, 17) * c2;
    h ^= a0;
    h = rotate32(h, 19);
    h = h * 5 + 0xe6546b64u;
    h ^= a2;
    h = rotate32(h, 19);
    h = h * 5 + 0xe6546b64u;
    g ^= a1;
    g = rotate32(g, 19);
    g = g * 5 + 0xe6546b64u;
    g ^= a3;
    g = rotate32(g, 19);
    g = g * 5 + 0xe6546b64u;
    f += a4;
    f = rotate32(f, 19) + 113;
    // Leaves 1 to 20 bytes to the tail words above: lengths 25 and 40 give one pass, 41 gives two.
    // Since the length is above 24 the count starts at 1 or more, which the do loop needs, as 0
    // would wrap around.
    u64 iters = (len - 1) / 20;
    do {
        const u32 a = fetch32(s);
        const u32 b = fetch32(s + 4);
        const u32 c = fetch32(s + 8);
        const u32 d = fetch32(s + 12);
        const u32 e = fetch32(s + 16);
        h += a;
        g += b;
        f += c;
        h = mur(d, h) + e;
        g = mur(c, g) + a;
        f = mur(b + e * c1, f) + d;
        // f takes in the new g, then g takes in the new f; swapping these two lines would change
        // the hash.
        f += g;
        g += f;
        s += 20;
    } while (--iters != 0);
    g = rotate32(g, 11) * c1;
    g = rotate32(g, 17) * c1;
    f = rotate32(f, 11) * c1;
    f = rotate32(f, 17) * c1;
    h = rotate32(h + g, 19);
    h = h * 5 + 0xe6546b64u;
    h = rotate32(h, 17) * c1;
    h = rotate32(h + f, 19);
    h = h * 5 + 0xe6546b64u;
    h = rotate32(h, 17) * c1;
    return h;
}

} // namespace

u32 fingerprint32(const void* bytes, u64 count) {
    const u8* s = static_cast<const u8*>(bytes);
    // A null pointer hashes like empty input whatever the count, and with length 0 the pointer is
    // not read.
    if (count == 0 || !s) return hash_len_0_to_4(s, 0);
    if (count <= 4) return hash_len_0_to_4(s, count);
    if (count <= 12) return hash_len_5_to_12(s, count);
    if (count <= 24) return hash_len_13_to_24(s, count);
    return hash_len_above_24(s, count);
}

u32 hash_bytes(const void* bytes, u64 count) {
    return fingerprint32(bytes, count);
}

} // namespace qm
