#pragma once
// A test fixture holding one transfer buffer inside a started core context, and the way a camera's
// data phase arrives in it.

#include "qm/core/buffer.h"
#include "qm/mtp/mtpbuffer.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::test {

// The buffer's bytes from its start (the container header included), and its payload alone.
inline std::vector<u8> whole(const mtpbuffer_t& buf) {
    return std::vector<u8>(buffer_ptr(buf.buffer), buffer_ptr(buf.buffer) + buffer_num_bytes(buf.buffer));
}

inline std::vector<u8> payload(const mtpbuffer_t& buf) {
    const u8* p = mtpbuffer_ptr(buf);
    return p ? std::vector<u8>(p, p + mtpbuffer_payload_size(buf)) : std::vector<u8>();
}

class MtpBufferFixture : public CoreTest {
protected:
    using Bytes = std::vector<u8>;

    void SetUp() override {
        CoreTest::SetUp();
        mtpbuffer_init(buf);
    }
    void TearDown() override {
        mtpbuffer_free(buf);
        CoreTest::TearDown();
    }
    // A container whose payload is the given bytes, as a camera's data phase arrives.
    void receive(const Bytes& bytes) {
        ASSERT_TRUE(mtpbuffer_reset(buf));
        buffer_t ref{};
        buffer_init_reference(ref, bytes.data(), bytes.size());
        ASSERT_TRUE(mtpbuffer_write_buffer(buf, ref));
    }

    mtpbuffer_t buf;
};

} // namespace qm::test
