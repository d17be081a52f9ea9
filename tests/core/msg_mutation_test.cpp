// Damaged messages: thousands of valid messages with flipped bits, overwritten words, truncations
// and random offsets go through validation, every reader and the dump; nothing may read outside
// the received bytes (the address sanitizer checks each block of exactly the received size). The
// fuzz target's corpus runs here too.

#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/msgframer.h"
#include "qm/core/msgnames.h"

#include "core/msg_fixtures.h"
#include "core/msg_fuzz_check.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qm {
namespace {

using test::Bytes;

const char* const SEEDS[] = {"header_only_nack.bin", "empty_object.bin", "bool_u64.bin",
                             "scalars.bin",          "texts.bin",        "nested.bin",
                             "array_root.bin",       "camera_update.bin"};

// Offsets and values that steer mutations at the words that matter: header words, node words.
u32 interesting_value(std::mt19937& rng, u32 size) {
    const u32 values[] = {0,
                          1,
                          3,
                          4,
                          8,
                          15,
                          16,
                          17,
                          20,
                          64,
                          79,
                          80,
                          size,
                          size - 1,
                          size + 1,
                          size - 16,
                          MSGDATA_MAX_BYTES,
                          MSGDATA_MAX_BYTES + 1,
                          0x7FFFFFFF,
                          0x80000000u,
                          0xFFFFFFF0u,
                          0xFFFFFFFFu};
    return values[rng() % (sizeof(values) / sizeof(values[0]))];
}

Bytes mutate(const Bytes& seed, std::mt19937& rng) {
    Bytes m = seed;
    const u32 rounds = 1 + rng() % 3;
    for (u32 r = 0; r < rounds && !m.empty(); ++r) {
        const u32 size = u32(m.size());
        switch (rng() % 6) {
        case 0: { // flip a few bits
            const u32 flips = 1 + rng() % 4;
            for (u32 i = 0; i < flips; ++i)
                m[rng() % size] ^= u8(1u << (rng() % 8));
            break;
        }
        case 1: { // an interesting value at a 4-aligned offset (node and header words)
            if (size < 4) break;
            const u32 at = (rng() % (size / 4)) * 4;
            const u32 v = interesting_value(rng, size);
            std::memcpy(&m[at], &v, 4);
            break;
        }
        case 2: { // a random word at a random offset
            if (size < 4) break;
            const u32 at = rng() % (size - 3);
            const u32 v = rng();
            std::memcpy(&m[at], &v, 4);
            break;
        }
        case 3: { // truncation, sometimes with the header told
            const u32 length = rng() % size;
            m.resize(length);
            if (length >= 8 && rng() % 2) {
                std::memcpy(&m[4], &length, 4);
            }
            break;
        }
        case 4: { // a datatype byte set to anything
            if (size < 80) break;
            const u32 node = 64 + (rng() % ((size - 64) / 4)) * 4;
            if (node + 7 < size) m[node + 6] = u8(rng() % 13);
            break;
        }
        default: { // extra bytes at the end
            const u32 extra = 1 + rng() % 40;
            for (u32 i = 0; i < extra; ++i)
                m.push_back(u8(rng()));
            break;
        }
        }
    }
    return m;
}

class MsgMutationTest : public test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        msg_register_names();
    }
    void TearDown() override {
        // The registered names are freed before the fixture counts the blocks left alive.
        msg_registry_term();
        msg_registry_init();
        CoreTest::TearDown();
    }
};

TEST_F(MsgMutationTest, DamagedMessagesNeverLeadReadersOutsideTheBytes) {
    std::mt19937 rng(20240613);
    constexpr u32 PER_SEED = 2500;
    u32 still_valid = 0;
    u32 refused = 0;
    for (const char* name : SEEDS) {
        const Bytes seed = test::msg_fixture(name);
        ASSERT_FALSE(seed.empty()) << name;
        for (u32 i = 0; i < PER_SEED; ++i) {
            const Bytes damaged = mutate(seed, rng);
            bool valid = false;
            std::string failure;
            ASSERT_TRUE(test::msg_fuzz_check(damaged.data(), damaged.size(), &valid, &failure))
                << name << ", mutation " << i << ": " << failure;
            (valid ? still_valid : refused)++;
        }
    }
    // Both sides must be well exercised: readers on messages that pass, validation on ones that do not.
    EXPECT_GT(still_valid, 2000u);
    EXPECT_GT(refused, 2000u);
}

TEST_F(MsgMutationTest, RandomBytesBehindAValidHeaderNeverLeadReadersOutside) {
    // A plausible header and root followed by noise: the tree check sees arbitrary offsets.
    std::mt19937 rng(77);
    for (u32 i = 0; i < 4000; ++i) {
        const u32 size = 80 + rng() % 200;
        Bytes bytes(size);
        for (u8& b : bytes)
            b = u8(rng());
        msg_t* msg = test::msg_of(bytes);
        msg->marker = MSG_MARKER;
        msg->num_bytes = size;
        msg->data_offset = 64;
        msg->msg_type = rng() % 3;
        msgdata_t* root = reinterpret_cast<msgdata_t*>(bytes.data() + 64);
        root->datatype = rng() % 2 ? MSGDATATYPE_Object : MSGDATATYPE_Array;
        root->next_offset = 0;
        root->base_offset = 16;
        root->num_bytes = size - 80;
        // Small offsets in the nodes, so that some trees hold together.
        for (u32 at = 80; at + 16 <= size; at += 16) {
            msgdata_t* node = reinterpret_cast<msgdata_t*>(bytes.data() + at);
            node->num_bytes %= 24;
            node->datatype %= 11;
            node->next_offset %= 64;
            node->base_offset %= 32;
        }
        std::string failure;
        ASSERT_TRUE(test::msg_fuzz_check(bytes.data(), bytes.size(), nullptr, &failure))
            << "case " << i << ": " << failure;
    }
}

TEST_F(MsgMutationTest, DamagedDatagramsFramedWithTraceOnAreDumpedOnlyAsFarAsTheyWereChecked) {
    // The framer checks headers only; with Trace on for messages it logs what it hands out. A tree
    // that fails validation must not be followed by the dump: only its header lines are logged.
    std::vector<Bytes> datagrams;
    for (u16 id : {u16(2001), u16(4000)})
        datagrams.push_back(test::msg_with_far_raw_field(id));
    std::mt19937 rng(5150);
    for (const char* name : SEEDS) {
        const Bytes seed = test::msg_fixture(name);
        ASSERT_FALSE(seed.empty()) << name;
        for (u32 i = 0; i < 300; ++i)
            datagrams.push_back(mutate(seed, rng));
    }
    u32 framed = 0, framed_invalid = 0;
    test::LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Trace);
    for (size_t i = 0; i < datagrams.size(); ++i) {
        const Bytes& datagram = datagrams[i];
        if (datagram.empty()) continue;
        msgframer_t framer;
        msgframer_init(framer);
        u8* at = nullptr;
        ASSERT_TRUE(msgframer_lock(framer, datagram.size(), &at));
        std::memcpy(at, datagram.data(), datagram.size());
        msgframer_unlock(framer, datagram.size());
        log.clear();
        if (msg_t* msg = msgframer_next(framer)) {
            ++framed;
            const bool valid = msg_validate(msg, true, false);
            const bool tracked = (msg_flags(msg) & MSGFLAG_Untracked) == 0;
            const std::string text = log.text();
            EXPECT_EQ(log.count(LOGLEVEL_Trace, "new message framed:"), tracked ? 1u : 0u)
                << "datagram " << i;
            if (!valid) {
                ++framed_invalid;
                // The header lines end with "flags:"; only line feeds may follow them.
                const size_t flags = text.find("flags:       ");
                const size_t rest = flags == std::string::npos ? flags : text.find('\n', flags);
                EXPECT_TRUE(!tracked || (rest != std::string::npos &&
                                         text.find_first_not_of('\n', rest) == std::string::npos))
                    << "datagram " << i << " dumped past its header:\n"
                    << text;
            }
        }
        msgframer_term(framer);
    }
    // Both kinds must be well exercised: trees that hold and trees the dump must not follow.
    EXPECT_GT(framed - framed_invalid, 100u);
    EXPECT_GT(framed_invalid, 100u);
}

TEST_F(MsgMutationTest, TheFuzzCorpusKeepsItsVerdicts) {
    const std::string folder = std::string(QM_TEST_DATA) + "/msg/corpus";
    DIR* dir = opendir(folder.c_str());
    ASSERT_NE(dir, nullptr) << folder;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    ASSERT_GE(names.size(), 10u);
    for (const std::string& name : names) {
        const Bytes bytes = test::msg_fixture("corpus/" + name);
        bool valid = false;
        std::string failure;
        EXPECT_TRUE(test::msg_fuzz_check(bytes.data(), bytes.size(), &valid, &failure))
            << name << ": " << failure;
        // The encoder's seeds keep their verdict; inputs the fuzzer added only have to be survived.
        if (name.rfind("valid_", 0) == 0) {
            EXPECT_TRUE(valid) << name << " was refused";
        }
        if (name.rfind("invalid_", 0) == 0) {
            EXPECT_FALSE(valid) << name << " passed validation";
        }
    }
}

} // namespace
} // namespace qm
