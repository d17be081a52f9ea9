// The pool of memory for large outgoing messages: what is lent, what is taken again, what is kept
// and freed, and buffers given back on another thread.
#include "qm/core/sendbuffers.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

using namespace qm;
using qm::test::CoreTest;
using qm::test::MiB;

namespace {

std::vector<u8> pattern(u64 size, u8 seed) {
    std::vector<u8> bytes(size);
    for (u64 i = 0; i < size; ++i)
        bytes[i] = u8(seed + i * 7);
    return bytes;
}

// One lent buffer and where its copy starts.
struct Lent {
    sendbuffer_t* buffer = nullptr;
    void* data = nullptr;
};

Lent lend(sendbuffers_t* pool, const std::vector<u8>& bytes) {
    Lent lent;
    lent.buffer = sendbuffers_lend_copy(pool, bytes.data(), bytes.size(), &lent.data);
    return lent;
}

class SendBuffers : public CoreTest {};

} // namespace

// Only messages of the pool's size are lent a buffer, and the buffer holds their bytes.
TEST_F(SendBuffers, LendsACopyOfMessagesOfThePoolsSizeOnly) {
    struct Case {
        u64 size;
        bool lent;
    };
    const Case cases[] = {{MiB - 1, false}, {MiB, true}, {3 * MiB + 5, true}};
    sendbuffers_t* pool = sendbuffers_create(MiB, 4);
    ASSERT_NE(pool, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::vector<u8> bytes = pattern(c.size, u8(c.size));
        Lent lent = lend(pool, bytes);
        EXPECT_EQ(lent.buffer != nullptr, c.lent);
        EXPECT_EQ(sendbuffers_num_lent(pool), c.lent ? 1u : 0u);
        if (!lent.buffer) {
            EXPECT_EQ(lent.data, nullptr);
            continue;
        }
        ASSERT_NE(lent.data, static_cast<const void*>(bytes.data()));
        EXPECT_EQ(std::memcmp(lent.data, bytes.data(), bytes.size()), 0) << "the copy holds the message";
        sendbuffers_give_back(lent.data, lent.buffer);
        EXPECT_EQ(sendbuffers_num_lent(pool), 0u);
    }
    void* data = nullptr;
    EXPECT_EQ(sendbuffers_lend_copy(pool, nullptr, 2 * MiB, &data), nullptr);
    EXPECT_EQ(sendbuffers_lend_copy(nullptr, pattern(2 * MiB, 1).data(), 2 * MiB, &data), nullptr);
    sendbuffers_release(pool);
}

// A buffer given back is taken again by the next message that fits it (the smallest that fits);
// a message larger than every idle buffer gets a new one.
TEST_F(SendBuffers, AGivenBackBufferIsTakenAgainByAMessageThatFits) {
    sendbuffers_t* pool = sendbuffers_create(MiB, 4);
    const std::vector<u8> small = pattern(2 * MiB, 1);
    const std::vector<u8> large = pattern(5 * MiB, 2);
    Lent a = lend(pool, small);
    Lent b = lend(pool, large);
    ASSERT_TRUE(a.buffer && b.buffer);
    sendbuffers_give_back(b.data, b.buffer);
    sendbuffers_give_back(a.data, a.buffer);
    EXPECT_EQ(sendbuffers_num_idle(pool), 2u);

    const std::vector<u8> middle = pattern(2 * MiB - 100, 3);
    Lent c = lend(pool, middle);
    EXPECT_EQ(c.data, a.data) << "the smallest idle buffer that fits";
    EXPECT_EQ(std::memcmp(c.data, middle.data(), middle.size()), 0);
    const std::vector<u8> larger = pattern(6 * MiB, 4);
    Lent d = lend(pool, larger);
    EXPECT_NE(d.data, b.data) << "no idle buffer fits";
    EXPECT_EQ(sendbuffers_num_idle(pool), 1u);
    EXPECT_EQ(sendbuffers_num_lent(pool), 2u);
    sendbuffers_give_back(c.data, c.buffer);
    sendbuffers_give_back(d.data, d.buffer);
    sendbuffers_release(pool);
}

// A buffer lent to be filled by its borrower holds the whole size asked for and takes the place of
// a copy: the same memory comes and goes between both ways of lending.
TEST_F(SendBuffers, ABufferLentToBeFilledHoldsTheSizeAskedForAndIsReused) {
    sendbuffers_t* pool = sendbuffers_create(MiB, 4);
    void* data = nullptr;
    EXPECT_EQ(sendbuffers_lend(pool, MiB - 1, &data), nullptr) << "smaller than the pool's size";
    EXPECT_EQ(sendbuffers_lend(pool, 0, &data), nullptr);
    Lent copied = lend(pool, pattern(3 * MiB, 5));
    ASSERT_NE(copied.buffer, nullptr);
    sendbuffers_give_back(copied.data, copied.buffer);

    const std::vector<u8> bytes = pattern(3 * MiB - 7, 6);
    sendbuffer_t* filled = sendbuffers_lend(pool, bytes.size(), &data);
    ASSERT_NE(filled, nullptr);
    EXPECT_EQ(data, copied.data) << "the idle buffer is lent again";
    std::memcpy(data, bytes.data(), bytes.size());
    EXPECT_EQ(sendbuffers_num_lent(pool), 1u);
    sendbuffers_give_back(data, filled);
    Lent again = lend(pool, bytes);
    EXPECT_EQ(again.data, copied.data);
    EXPECT_EQ(std::memcmp(again.data, bytes.data(), bytes.size()), 0);
    sendbuffers_give_back(again.data, again.buffer);
    EXPECT_EQ(sendbuffers_num_lent(pool), 0u);
    sendbuffers_release(pool);
}

// At most `keepIdle` buffers are kept; a periodic trim frees them once nothing was lent since the
// previous trim.
TEST_F(SendBuffers, IdleMemoryIsBoundedAndFreedWhenNoLongerUsed) {
    sendbuffers_t* pool = sendbuffers_create(MiB, 2);
    const std::vector<u8> bytes = pattern(MiB, 5);
    std::vector<Lent> out;
    for (int i = 0; i < 3; ++i)
        out.push_back(lend(pool, bytes));
    for (const Lent& lent : out)
        sendbuffers_give_back(lent.data, lent.buffer);
    EXPECT_EQ(sendbuffers_num_idle(pool), 2u);

    sendbuffers_trim_unused(pool);
    EXPECT_EQ(sendbuffers_num_idle(pool), 2u) << "lent since the last trim: kept";
    Lent again = lend(pool, bytes);
    sendbuffers_give_back(again.data, again.buffer);
    sendbuffers_trim_unused(pool);
    EXPECT_EQ(sendbuffers_num_idle(pool), 2u) << "lent since the last trim: kept";
    sendbuffers_trim_unused(pool);
    EXPECT_EQ(sendbuffers_num_idle(pool), 0u) << "nothing lent since the last trim: freed";
    sendbuffers_release(pool);
}

// Buffers come back on another thread (the transport's), also after the owner released the pool:
// the bytes stay valid until they are given back, and the pool ends with the last one.
TEST_F(SendBuffers, BuffersComeBackOnAnotherThreadAlsoAfterRelease) {
    sendbuffers_t* pool = sendbuffers_create(MiB, 4);
    std::vector<std::vector<u8>> messages;
    std::vector<Lent> out;
    for (int i = 0; i < 8; ++i) {
        messages.push_back(pattern(MiB + u64(i) * 4096, u8(i)));
        out.push_back(lend(pool, messages.back()));
        ASSERT_NE(out.back().buffer, nullptr);
    }
    std::vector<bool> intact(out.size(), false);
    std::thread transport([&] {
        for (size_t i = 0; i < out.size() / 2; ++i) {
            intact[i] = std::memcmp(out[i].data, messages[i].data(), messages[i].size()) == 0;
            sendbuffers_give_back(out[i].data, out[i].buffer);
        }
    });
    transport.join();
    EXPECT_EQ(sendbuffers_num_lent(pool), 4u);
    EXPECT_EQ(sendbuffers_num_idle(pool), 4u);

    sendbuffers_release(pool);
    std::thread late([&] {
        for (size_t i = out.size() / 2; i < out.size(); ++i) {
            intact[i] = std::memcmp(out[i].data, messages[i].data(), messages[i].size()) == 0;
            sendbuffers_give_back(out[i].data, out[i].buffer);
        }
    });
    late.join();
    for (size_t i = 0; i < intact.size(); ++i)
        EXPECT_TRUE(intact[i]) << "message " << i << " was intact when it was given back";
}
