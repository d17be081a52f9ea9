/*
 * Checks hash_bytes against FarmHash's Fingerprint32 as the reference, across lengths, start
 * offsets and contents, and pins a few literal values. The random inputs come from a generator
 * with a fixed seed, so a failing length or offset fails again on the next run. The pinned values
 * also tie fingerprint32 to the same results, and the last test covers the null span and equal
 * bytes held at two addresses.
 */
#include "qm/core/hash.h"

#include "support/core_fixture.h"

#include <farmhash.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

using namespace qm;
using qm::test::CoreTest;

namespace {

// Bytes covering every value, the high ones included (the short-length path reads them as signed).
std::vector<u8> random_bytes(u64 count, u32 seed) {
    // The standard fixes the output sequence of mt19937 for a given seed, so the bytes are the
    // same with each standard library.
    std::mt19937 rng(seed);
    std::vector<u8> bytes(count);
    for (u8& b : bytes)
        b = u8(rng());
    return bytes;
}

u32 oracle(const void* bytes, u64 count) {
    return util::Fingerprint32(static_cast<const char*>(bytes), count);
}

} // namespace

class HashTest : public CoreTest {};

TEST_F(HashTest, EqualsFarmHashFingerprint32ForEveryLengthUpTo64) {
    // The 8 extra bytes leave room for the furthest read: offset 7 with length 64 ends after byte
    // 71 of 72.
    const std::vector<u8> data = random_bytes(64 + 8, 1234);
    const std::vector<u8> high(64, 0xFF);
    for (u64 len = 0; len <= 64; len++) {
        // Several start offsets, so unaligned reads are covered as well.
        for (u64 offset = 0; offset < 8; offset++) {
            ASSERT_EQ(hash_bytes(data.data() + offset, len), oracle(data.data() + offset, len))
                << "length " << len << " offset " << offset;
        }
        ASSERT_EQ(hash_bytes(high.data(), len), oracle(high.data(), len)) << "0xFF bytes, length " << len;
    }
}

TEST_F(HashTest, EqualsFarmHashFingerprint32OverALargeRandomSpan) {
    // 4194317 bytes, which is 209715 blocks of 20 and a rest of 17, so the block loop does not end
    // evenly.
    const std::vector<u8> data = random_bytes((u64(1) << 22) + 13, 99);
    EXPECT_EQ(hash_bytes(data.data(), data.size()), oracle(data.data(), data.size()));
    // Lengths around the 20-byte block loop of the long path.
    for (u64 len : {25u, 44u, 45u, 64u, 65u, 1000u, 4099u})
        EXPECT_EQ(hash_bytes(data.data() + 3, len), oracle(data.data() + 3, len)) << "length " << len;
}

TEST_F(HashTest, ValuesAreStableAcrossRunsAndBuilds) {
    // Photo checksums and table keys stored earlier must keep matching.
    struct Case {
        const char* text;
        u32 value;
    };
    const Case cases[] = {
        {"", 0xDC56D17Au},
        {"a", 0x3C973D4Du},
        {"hello", 0x79969366u},
        {"Orvanta capture", 0xDC8FB157u},
        {"The quick brown fox jumps over the lazy dog", 0xEC998320u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hash_bytes(c.text, std::strlen(c.text)), c.value) << '"' << c.text << '"';
        EXPECT_EQ(fingerprint32(c.text, std::strlen(c.text)), c.value) << '"' << c.text << '"';
    }
}

TEST_F(HashTest, EmptySpanIsValidAndRepeatedCallsAgree) {
    EXPECT_EQ(hash_bytes(nullptr, 0), oracle("", 0));
    EXPECT_EQ(hash_bytes("ignored", 0), hash_bytes(nullptr, 0));
    const std::vector<u8> data = random_bytes(300, 7);
    // The copy has its own storage, so equal results show that the address does not enter the
    // hash.
    const std::vector<u8> copy = data;
    EXPECT_EQ(hash_bytes(data.data(), data.size()), hash_bytes(copy.data(), copy.size()));
    EXPECT_EQ(hash_bytes(data.data(), data.size()), hash_bytes(data.data(), data.size()));
}
