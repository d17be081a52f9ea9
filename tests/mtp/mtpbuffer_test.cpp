/*
 * Checks the MTP transfer buffer byte for byte: container framing, the lock, fill and unlock
 * cycle, and the scalar, array, string and date-time codecs, with what failed calls leave behind.
 * The tests run on the fixture's single buffer, which starts without a header, so a test first
 * calls mtpbuffer_reset to write, mtpbuffer_begin_receive to take raw bytes, or the fixture's
 * receive to get a ready payload. Container writes go behind the 12-byte header and move the
 * offset, the header's length and the buffer size together. Readers take the buffer as const and
 * advance an offset owned by the caller, counted from the payload's start and not from the header.
 */
#include "qm/mtp/mtpbuffer.h"

#include "qm/core/array.h"
#include "qm/core/buffer.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/core/time.h"
#include "mtpbuffer_fixture.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qm {
namespace {

using Bytes = std::vector<u8>;
using qm::test::payload;
using qm::test::text_of;
using qm::test::whole;

// Reads one T into `out` through a destination preset to `sentinel`.
template <typename T>
bool read_as(const mtpbuffer_t& buf, u64& offset, u64& out, u64 sentinel,
             bool (*reader)(const mtpbuffer_t&, u64&, T&)) {
    // The conversion narrows the sentinel to T, so it must fit: 0xCAFE put into a u8 comes back as
    // 0xFE and would no longer equal what the caller passed.
    T value = T(sentinel);
    const bool ok = reader(buf, offset, value);
    out = value;
    return ok;
}

class MtpBufferTest : public test::MtpBufferFixture {
protected:
    // The payload a writer produced for one UTF-8 text.
    Bytes written(const std::string& utf8) {
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
        // compile in a function that returns one. The string stays in the buffer after the return,
        // so a caller can read it back from offset 0.
        EXPECT_TRUE(mtpbuffer_reset(buf));
        String value(utf8.c_str());
        EXPECT_TRUE(mtpbuffer_write_string(buf, value));
        return payload(buf);
    }
};

// ---- containers ----

TEST_F(MtpBufferTest, ResetGivesOneEmptyContainerThatGrowsWithEveryAppend) {
    ASSERT_TRUE(mtpbuffer_reset(buf));
    ASSERT_NE(mtpbuffer_header(buf), nullptr);
    // An empty container is its header alone: a u32 length of 12 that counts the header itself,
    // then type, code and transaction id, all still zero.
    EXPECT_EQ(whole(buf), Bytes({12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(mtpbuffer_payload_size(buf), 0u);
    EXPECT_EQ(buf.offset, 12u);
    EXPECT_TRUE(buf.is_container);

    // The values are packed without padding: 12 + 2 + 4 = 18, with the u32 starting at the
    // unaligned byte 14.
    ASSERT_TRUE(mtpbuffer_write_u16(buf, 0x0102));
    ASSERT_TRUE(mtpbuffer_write_u32(buf, 0x03040506));
    EXPECT_EQ(mtpbuffer_header(buf)->num_bytes, 18u);
    EXPECT_EQ(buf.offset, 18u) << "offset, num_bytes and size agree after every append";
    EXPECT_EQ(buffer_num_bytes(buf.buffer), 18u);
    EXPECT_EQ(payload(buf), Bytes({0x02, 0x01, 0x06, 0x05, 0x04, 0x03}));
}

TEST_F(MtpBufferTest, SetHeaderFillsTheFieldsAndKeepsLengthAndPayload) {
    ASSERT_TRUE(mtpbuffer_reset(buf));
    ASSERT_TRUE(mtpbuffer_write_u32(buf, 1));
    // The header is filled after the payload was written, so the length must stay 12 + 4 = 16, and
    // the code 0x1002 goes out as 02 10.
    ASSERT_TRUE(mtpbuffer_set_header(buf, MTPCONTAINER_Command, 0x1002, 7));
    EXPECT_EQ(whole(buf), Bytes({0x10, 0, 0, 0, 0x01, 0, 0x02, 0x10, 0x07, 0, 0, 0, 0x01, 0, 0, 0}));
    EXPECT_GE(buf.buffer.max_bytes, 512u) << "the room behind the data reaches the packet boundary";

    // The transport may set the header again for a retry: the payload stays.
    ASSERT_TRUE(mtpbuffer_set_header(buf, MTPCONTAINER_Command, 0x1002, 8));
    EXPECT_EQ(mtpbuffer_header(buf)->transaction_id, 8u);
    EXPECT_EQ(mtpbuffer_header(buf)->num_bytes, 16u);
}

TEST_F(MtpBufferTest, AppendsReserveWholePacketsZeroFilledAndCommitWhatWasWritten) {
    struct Case {
        u64 packet_size;
        u64 asked;
        u64 committed;
        u64 min_room;
    };
    // min_room is the asked size rounded up to whole packets: 513 bytes at 512 per packet need
    // 1024. A packet size of 0 switches the rounding off, so 5 stays 5. Asking for nothing still
    // yields at least one byte, so the caller gets a usable pointer.
    const Case cases[] = {
        {512, 5, 3, 512}, {512, 512, 512, 512}, {512, 513, 100, 1024},
        {64, 1, 1, 64},   {0, 5, 5, 5},         {0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("packet size " + std::to_string(c.packet_size) + ", " + std::to_string(c.asked) +
                     " bytes");
        ASSERT_TRUE(mtpbuffer_reset(buf));
        buf.packet_size = c.packet_size;
        u8* p = nullptr;
        ASSERT_TRUE(mtpbuffer_lock_append(buf, c.asked, &p));
        ASSERT_EQ(p, buf.ptr);
        ASSERT_EQ(p, buf.buffer.mem ? static_cast<u8*>(buf.buffer.mem) + 12 : nullptr);
        // max_bytes covers the whole allocation, so the 12 header bytes are taken off before
        // comparing it with the room.
        EXPECT_GE(buf.buffer.max_bytes - 12, c.min_room);
        bool zero = true;
        // The whole rounded room is checked, not just the asked bytes. Earlier rounds wrote 1, 2,
        // 3 and so on behind the header, so where memory is reused only a fresh clearing gives
        // zeros here.
        for (u64 i = 0; i < c.min_room; ++i)
            zero = zero && p[i] == 0;
        EXPECT_TRUE(zero) << "reserved room is zero-filled";
        for (u64 i = 0; i < c.committed; ++i)
            p[i] = u8(i + 1);
        // The commit decides the length, not the lock: with 5 bytes asked and 3 committed the
        // offset ends at 15. Unlocking also resets ptr, whose value marks an append as open.
        mtpbuffer_unlock_append(buf, c.committed);
        EXPECT_EQ(buf.ptr, nullptr);
        EXPECT_EQ(buf.offset, 12 + c.committed);
        EXPECT_EQ(mtpbuffer_header(buf)->num_bytes, 12 + c.committed);
        EXPECT_EQ(mtpbuffer_payload_size(buf), c.committed);
    }
}

TEST_F(MtpBufferTest, RawReceiveOverwritesFromByteZeroAndLeavesTheHeaderAsReceived) {
    ASSERT_TRUE(mtpbuffer_reset(buf));
    // Leaves 172 bytes of old content, 12 of header and 160 of payload, so anything that
    // begin_receive fails to drop would show in the 20 bytes expected below.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(mtpbuffer_write_u32(buf, 0xEEEEEEEE));

    // From here the header is part of the incoming data: no header is built and the first append
    // lands at byte 0.
    mtpbuffer_begin_receive(buf, 64);
    EXPECT_FALSE(buf.is_container);
    EXPECT_EQ(buf.packet_size, 64u);
    // The first part carries the complete 12-byte header and two payload bytes, the second six
    // more payload bytes. Together that is 14 + 6 = 20, the 0x14 the header starts with.
    const Bytes first = {0x14, 0, 0, 0, 0x03, 0, 0x01, 0x20, 0x05, 0, 0, 0, 0xAA, 0xBB};
    const Bytes second = {1, 2, 3, 4, 5, 6};
    for (const Bytes& part : {first, second}) {
        u8* p = nullptr;
        ASSERT_TRUE(mtpbuffer_lock_append(buf, part.size(), &p));
        std::copy(part.begin(), part.end(), p);
        mtpbuffer_unlock_append(buf, part.size());
    }
    EXPECT_EQ(buffer_num_bytes(buf.buffer), 20u);
    const mtpheader_t* header = mtpbuffer_header(buf);
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->num_bytes, 20u);
    EXPECT_EQ(header->type, MTPCONTAINER_Response);
    EXPECT_EQ(header->code, 0x2001);
    EXPECT_EQ(header->transaction_id, 5u);
    EXPECT_EQ(payload(buf), Bytes({0xAA, 0xBB, 1, 2, 3, 4, 5, 6}));
}

TEST_F(MtpBufferTest, ReceiveAppends) {
    struct Case {
        const char* name;
        bool container;
    };
    const Case cases[] = {{"raw receive", false}, {"container", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(mtpbuffer_reset(buf));
        // A model of the buffer's bytes that each step extends in parallel. In container mode it
        // starts with the 12 header bytes, in raw mode it starts empty.
        Bytes expected = whole(buf);
        if (!c.container) {
            mtpbuffer_begin_receive(buf, 64);
            expected.clear();
        }
        const auto check = [&](const char* step) {
            SCOPED_TRACE(step);
            // Only a container's length field follows the appends, so only then is the model
            // patched: 12 + 37 = 49 gives 31 00 00 00. In raw mode the first four bytes are plain
            // received data.
            if (c.container) // the header's length, little-endian
                for (int i = 0; i < 4; ++i)
                    expected[i] = u8(expected.size() >> (8 * i));
            EXPECT_EQ(whole(buf), expected);
            EXPECT_EQ(buf.offset, expected.size());
            if (c.container) {
                EXPECT_EQ(mtpbuffer_header(buf)->num_bytes, buf.offset);
            }
        };
        // Fills the whole room the lock gave, commits only `committed` of it.
        const auto receive = [&](u64 asked, u64 committed, u8 first) {
            // This lambda hides the fixture's receive for the rest of the test: it appends to what
            // is there, while the fixture's one starts a new container.
            u8* p = nullptr;
            ASSERT_TRUE(mtpbuffer_lock_receive(buf, asked, &p));
            // The room can be larger than what was asked, so it is measured and filled to its end.
            // The 0x77 bytes behind the committed part must not appear in the content afterwards.
            const u64 room = buf.buffer.max_bytes - buf.offset;
            ASSERT_GE(room, asked);
            for (u64 i = 0; i < room; ++i)
                p[i] = i < committed ? u8(first + i) : 0x77;
            // Moves the offset by the committed count only, so the next lock hands out the same
            // place where the filler now lies.
            mtpbuffer_unlock_append(buf, committed);
            for (u64 i = 0; i < committed; ++i)
                expected.push_back(u8(first + i));
        };

        receive(100, 37, 1);
        check("fewer bytes committed than locked");

        receive(50, 0, 0);
        check("nothing committed");

        // Depends on the step before: it filled the room with 0x77 and committed nothing, so this
        // lock starts at the same byte and must still find the filler there.
        u8* p = nullptr;
        ASSERT_TRUE(mtpbuffer_lock_receive(buf, 8, &p));
        EXPECT_EQ(p[0], 0x77) << "the room a receive hands out is left as it is";
        mtpbuffer_unlock_append(buf, 0);

        // Large and tiny blocks alternate so that the memory has to grow with data already in it.
        // Each block counts up from the low byte of its size, 0xB8 for 3000, which makes lost or
        // misplaced bytes visible.
        for (u64 n : {3000u, 70000u, 1u, 300000u})
            receive(n, n, u8(n));
        check("growth across several receives");

        // Dirties 1000 bytes without committing them, so the writer's lock that follows gets the
        // same place and has to clear it. That is the difference between the two locks: a receive
        // will overwrite its room anyway, a writer may skip bytes.
        ASSERT_TRUE(mtpbuffer_lock_receive(buf, 1000, &p));
        std::fill(p, p + 1000, u8(0x77));
        mtpbuffer_unlock_append(buf, 0);
        ASSERT_TRUE(mtpbuffer_lock_append(buf, 1000, &p));
        EXPECT_EQ(std::count(p, p + 1000, u8(0)), 1000) << "a writer's room is zero-filled";
        mtpbuffer_unlock_append(buf, 0);
        check("a writer's empty append");
    }
}

TEST_F(MtpBufferTest, SetHeaderOnAReceivedContainerDoesNotTrustItsLength) {
    mtpbuffer_begin_receive(buf, 512);
    // The first four bytes claim a length of 0xFFFFFFF0 while only 13 bytes are present, the
    // header and one payload byte.
    const Bytes received = {0xF0, 0xFF, 0xFF, 0xFF, 0x02, 0, 0x09, 0x10, 0x01, 0, 0, 0, 0xAB};
    u8* p = nullptr;
    ASSERT_TRUE(mtpbuffer_lock_append(buf, received.size(), &p));
    std::copy(received.begin(), received.end(), p);
    mtpbuffer_unlock_append(buf, received.size());
    // Room has to be worked out from the bytes the buffer really holds, since the length field
    // comes from the other side.
    ASSERT_TRUE(mtpbuffer_set_header(buf, MTPCONTAINER_Data, 0x1009, 2));
    EXPECT_LE(buf.buffer.max_bytes, 4096u) << "no room reserved for the 4 GB the header claims";
    // In a raw receive the length field stays as it came, even when the other header fields are
    // set. The payload size is taken from the buffer instead: 13 - 12 = 1.
    EXPECT_EQ(mtpbuffer_header(buf)->num_bytes, 0xFFFFFFF0u);
    EXPECT_EQ(payload(buf), Bytes({0xAB}));
}

TEST_F(MtpBufferTest, AppendWithoutHeaderIsReportedAndWritesNothing) {
    expectAssertions();
    test::AssertCapture asserts;
    // The fixture only initialised the buffer, so there is no header yet. The three queries answer
    // with null or 0 and stay silent, which is why the count below is 1, from the write alone.
    EXPECT_EQ(mtpbuffer_header(buf), nullptr);
    EXPECT_EQ(mtpbuffer_ptr(buf), nullptr);
    EXPECT_EQ(mtpbuffer_payload_size(buf), 0u);
    EXPECT_FALSE(mtpbuffer_write_u32(buf, 1));
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.last().find("header != nullptr"), std::string::npos) << asserts.last();
    EXPECT_FALSE(mtpbuffer_set_header(buf, 1, 0x1001, 1));
    EXPECT_EQ(buffer_num_bytes(buf.buffer), 0u);
}

TEST_F(MtpBufferTest, OverlappingAppendsAreReportedAndTheOpenOneStillCompletes) {
    expectAssertions();
    ASSERT_TRUE(mtpbuffer_reset(buf));
    u8* p = nullptr;
    ASSERT_TRUE(mtpbuffer_lock_append(buf, 4, &p));
    {
        test::AssertCapture asserts;
        // Preset to a non-null value so that the null afterwards proves the refused lock cleared
        // the output pointer.
        u8* q = reinterpret_cast<u8*>(1);
        EXPECT_FALSE(mtpbuffer_lock_append(buf, 4, &q));
        EXPECT_EQ(q, nullptr);
        EXPECT_FALSE(mtpbuffer_reset(buf));
        EXPECT_FALSE(mtpbuffer_write_u8(buf, 9));
        // One report for each refused call: the lock, the reset and the write. All of them need
        // ptr to be null, because moving or clearing the memory would leave the holder of p with a
        // stale pointer.
        EXPECT_EQ(asserts.count(), 3u);
        EXPECT_NE(asserts.last().find("obj.ptr == nullptr"), std::string::npos) << asserts.last();
    }
    // Writing through p is still valid here because none of the refused calls touched the memory
    // it points to.
    p[0] = 0x42;
    mtpbuffer_unlock_append(buf, 1);
    EXPECT_EQ(payload(buf), Bytes({0x42}));
    {
        test::AssertCapture asserts;
        mtpbuffer_unlock_append(buf, 1);
        EXPECT_EQ(asserts.count(), 1u);
        EXPECT_NE(asserts.last().find("obj.ptr != nullptr"), std::string::npos) << asserts.last();
        EXPECT_EQ(payload(buf), Bytes({0x42})) << "an unlock without a lock commits nothing";
    }
}

TEST_F(MtpBufferTest, CommittingMoreThanTheRoomIsReportedAndCut) {
    expectAssertions();
    ASSERT_TRUE(mtpbuffer_reset(buf));
    buf.packet_size = 0;
    u8* p = nullptr;
    ASSERT_TRUE(mtpbuffer_lock_append(buf, 4, &p));
    // Measured and not taken as 4, because the allocation may be larger than what was asked even
    // with packet rounding off.
    const u64 room = buf.buffer.max_bytes - buf.offset;
    test::AssertCapture asserts;
    // The commit is limited to the room, otherwise the size and the header's length would reach
    // past the allocated bytes.
    mtpbuffer_unlock_append(buf, room + 1000);
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_EQ(mtpbuffer_payload_size(buf), room);
    EXPECT_EQ(mtpbuffer_header(buf)->num_bytes, 12 + room);
}

TEST_F(MtpBufferTest, FreeReleasesTheBytesAndLeavesAReusableBuffer) {
    ASSERT_TRUE(mtpbuffer_reset(buf));
    ASSERT_TRUE(mtpbuffer_write_u64(buf, 5));
    mtpbuffer_free(buf);
    EXPECT_EQ(buf.buffer.mem, nullptr);
    EXPECT_EQ(buf.offset, 0u);
    // Freeing also puts the packet size back to its default. The header is gone with the memory,
    // so a reset has to come before the next write.
    EXPECT_EQ(buf.packet_size, 512u);
    ASSERT_TRUE(mtpbuffer_reset(buf));
    ASSERT_TRUE(mtpbuffer_write_u8(buf, 1));
    EXPECT_EQ(mtpbuffer_header(buf)->num_bytes, 13u);
}

TEST_F(MtpBufferTest, WritersStoreLittleEndianAtTheirWidth) {
    ASSERT_TRUE(mtpbuffer_reset(buf));
    ASSERT_TRUE(mtpbuffer_write_i8(buf, -2));
    ASSERT_TRUE(mtpbuffer_write_u8(buf, 0xFE));
    ASSERT_TRUE(mtpbuffer_write_i16(buf, -2));
    ASSERT_TRUE(mtpbuffer_write_u16(buf, 0xA1B2));
    ASSERT_TRUE(mtpbuffer_write_i32(buf, -2));
    ASSERT_TRUE(mtpbuffer_write_u32(buf, 0xA1B2C3D4));
    ASSERT_TRUE(mtpbuffer_write_i64(buf, -2));
    ASSERT_TRUE(mtpbuffer_write_u64(buf, 0x0102030405060708ull));
    // The widths add up to 1 + 1 + 2 + 2 + 4 + 4 + 8 + 8 = 30 bytes without gaps. A signed -2 is
    // FE followed by FF up to its width.
    const Bytes expected = {0xFE, 0xFE, 0xFE, 0xFF, 0xB2, 0xA1, 0xFE, 0xFF, 0xFF, 0xFF,
                            0xD4, 0xC3, 0xB2, 0xA1, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xFF, 0xFF, 8,    7,    6,    5,    4,    3,    2,    1};
    EXPECT_EQ(payload(buf), expected);
}

// ---- readers ----

TEST_F(MtpBufferTest, ScalarReadsSucceedOnlyInsideThePayloadAndChangeNothingOtherwise) {
    receive({0x11, 0x22, 0x33, 0x44, 0x55});
    struct Case {
        int width;
        u64 offset;
        bool ok;
        u64 value;
    };
    // With 5 bytes the last good offset is 5 minus the width. The final two rows would wrap if the
    // reader added the width to the offset: 2^64 - 2 plus 4 gives 2, which looks as if it were
    // inside the payload.
    const Case cases[] = {
        {1, 0, true, 0x11}, {1, 4, true, 0x55},       {1, 5, false, 0},           {2, 3, true, 0x5544},
        {2, 4, false, 0},   {4, 0, true, 0x44332211}, {4, 1, true, 0x55443322},   {4, 2, false, 0},
        {8, 0, false, 0},   {1, ~u64(0), false, 0},   {4, ~u64(0) - 1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + " at " + std::to_string(c.offset));
        const u64 sentinel = c.width == 1 ? 0xFE : 0xCAFE;
        u64 offset = c.offset;
        u64 value = 0;
        bool ok = false;
        switch (c.width) {
        case 1:
            ok = read_as<u8>(buf, offset, value, sentinel, mtpbuffer_read_u8);
            break;
        case 2:
            ok = read_as<u16>(buf, offset, value, sentinel, mtpbuffer_read_u16);
            break;
        case 4:
            ok = read_as<u32>(buf, offset, value, sentinel, mtpbuffer_read_u32);
            break;
        default:
            ok = read_as<u64>(buf, offset, value, sentinel, mtpbuffer_read_u64);
            break;
        }
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(offset, c.offset + c.width);
        } else {
            EXPECT_EQ(value, sentinel) << "a failed read leaves the destination";
            EXPECT_EQ(offset, c.offset) << "a failed read leaves the offset";
        }
    }
}

TEST_F(MtpBufferTest, SignedReadersSignExtendAndU128KeepsWireOrder) {
    // Seven bytes hold the three signed values: 80 is -128, FE FF is -2 and FD FF FF FF is -3. The
    // sixteen bytes behind them are copied in order, not reversed like an integer.
    Bytes bytes = {0x80, 0xFE, 0xFF, 0xFD, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 16; ++i)
        bytes.push_back(u8(i));
    receive(bytes);
    u64 offset = 0;
    s8 a = 0;
    s16 b = 0;
    s32 c = 0;
    u8 id[16] = {};
    ASSERT_TRUE(mtpbuffer_read_i8(buf, offset, a));
    ASSERT_TRUE(mtpbuffer_read_i16(buf, offset, b));
    ASSERT_TRUE(mtpbuffer_read_i32(buf, offset, c));
    ASSERT_TRUE(mtpbuffer_read_u128(buf, offset, id));
    EXPECT_EQ(a, -128);
    EXPECT_EQ(b, -2);
    EXPECT_EQ(c, -3);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(id[i], i);
    EXPECT_EQ(offset, bytes.size());
    // The offset now stands at the end, byte 23, so a second read of 16 bytes has nothing left to
    // take.
    EXPECT_FALSE(mtpbuffer_read_u128(buf, offset, id));
}

TEST_F(MtpBufferTest, ArrayWithMissingElementsKeepsThoseReadAndFails) {
    // The count announces three elements but only five bytes follow: two u16 values and one odd
    // byte, which stays unread. The offset ends at 4 + 2 * 2 = 8.
    receive({3, 0, 0, 0, 0x01, 0x10, 0x02, 0x10, 0x03});
    ArrayScope<u16> values;
    u64 offset = 0;
    EXPECT_FALSE(mtpbuffer_read_u16_array(buf, offset, values));
    ASSERT_EQ(array_size(values), 2u);
    EXPECT_EQ(array_get(values, 0), 0x1001);
    EXPECT_EQ(array_get(values, 1), 0x1002);
    EXPECT_EQ(offset, 8u) << "the offset stands past the elements read";
}

TEST_F(MtpBufferTest, AnnouncedCountBeyondThePayloadReservesNothingLarge) {
    // Announces about 4 billion elements in front of just 16 bytes. Reserving by the count alone
    // would ask for gigabytes before the first element is read.
    Bytes bytes = {0xFF, 0xFF, 0xFF, 0xFF};
    for (int i = 0; i < 16; ++i)
        bytes.push_back(u8(i));
    receive(bytes);
    struct Case {
        const char* name;
        // Each entry reads into an array of its own element type and reports its capacity and
        // size, so that one loop can check all widths.
        bool (*read)(const mtpbuffer_t&, u64&, u64& max_bytes, u64& size);
    };
    const Case cases[] = {
        {"u8",
         [](const mtpbuffer_t& b, u64& o, u64& m, u64& s) {
             ArrayScope<u8> v;
             const bool ok = mtpbuffer_read_u8_array(b, o, v);
             m = v.buffer.max_bytes, s = array_size(v);
             return ok;
         }},
        {"u16",
         [](const mtpbuffer_t& b, u64& o, u64& m, u64& s) {
             ArrayScope<u16> v;
             const bool ok = mtpbuffer_read_u16_array(b, o, v);
             m = v.buffer.max_bytes, s = array_size(v);
             return ok;
         }},
        {"i32",
         [](const mtpbuffer_t& b, u64& o, u64& m, u64& s) {
             ArrayScope<s32> v;
             const bool ok = mtpbuffer_read_i32_array(b, o, v);
             m = v.buffer.max_bytes, s = array_size(v);
             return ok;
         }},
        {"u64",
         [](const mtpbuffer_t& b, u64& o, u64& m, u64& s) {
             ArrayScope<u64> v;
             const bool ok = mtpbuffer_read_u64_array(b, o, v);
             m = v.buffer.max_bytes, s = array_size(v);
             return ok;
         }},
        {"u32 _n",
         [](const mtpbuffer_t& b, u64& o, u64& m, u64& s) {
             ArrayScope<u32> v;
             // The _n form gets the count as an argument and expects none in the payload, so the
             // four count bytes are skipped by hand.
             o = 4;
             const bool ok = mtpbuffer_read_u32_array_n(b, o, v, 0xFFFFFFFFu);
             m = v.buffer.max_bytes, s = array_size(v);
             return ok;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        u64 offset = 0, max_bytes = 0, size = 0;
        const u64 before = memory_stat(MEMSTAT_AllocBytes);
        EXPECT_FALSE(c.read(buf, offset, max_bytes, size));
        EXPECT_LE(max_bytes, 64u) << "room is reserved only for what the payload holds";
        EXPECT_LE(memory_stat(MEMSTAT_AllocBytes) - before, 256u);
        // The 16 element bytes divide evenly by 1, 2, 4 and 8, so each width ends at 4 + 16 = 20.
        // The sizes run from 16 elements for u8 down to 2 for u64.
        EXPECT_EQ(offset, 20u) << "every element present was read";
        EXPECT_LE(size, 16u);
    }
}

TEST_F(MtpBufferTest, ArraysReadTheirElementsAndTellWhetherTheyAreSorted) {
    // Three arrays one after another: a count of 0, then 3 u16 values, then 2 u32 values, 4 + 10 +
    // 12 = 26 bytes. Each read has to leave the offset on the next count.
    receive({0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 2, 0, 3, 0, 2, 0, 0, 0, 9, 0, 0, 0, 4, 0, 0, 0});
    ArrayScope<u16> u16s;
    ArrayScope<u32> u32s;
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_u16_array(buf, offset, u16s));
    EXPECT_EQ(array_size(u16s), 0u) << "a count of 0 gives an empty array";
    ASSERT_TRUE(mtpbuffer_read_u16_array(buf, offset, u16s));
    ASSERT_EQ(array_size(u16s), 3u);
    EXPECT_TRUE(u16s.is_sorted);
    u64 index = 0;
    EXPECT_TRUE(array_find(u16s, u16(2), &index));
    EXPECT_EQ(index, 1u);
    ASSERT_TRUE(mtpbuffer_read_u32_array(buf, offset, u32s));
    ASSERT_EQ(array_size(u32s), 2u);
    EXPECT_EQ(array_get(u32s, 0), 9u);
    EXPECT_FALSE(u32s.is_sorted) << "9 before 4 is not ascending";
    EXPECT_EQ(offset, mtpbuffer_payload_size(buf));
}

// ---- PTP strings ----

TEST_F(MtpBufferTest, StringsAreWrittenAsUtf16WithCountAndTerminator) {
    struct Case {
        const char* utf8;
        Bytes wire;
    };
    // The first byte counts UTF-16 units including the terminator, so "abc" has 4 and takes 1 + 2
    // * 4 = 9 bytes. A character beyond U+FFFF takes two units, and each invalid byte becomes one
    // U+FFFD. Some literals are split because a hex escape would swallow a following letter such
    // as b.
    const Case cases[] = {
        {"", {0x01, 0x00, 0x00}},
        {"abc", {0x04, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00, 0x00, 0x00}},
        {"\xC3\xA9", {0x02, 0xE9, 0x00, 0x00, 0x00}},                     // é
        {"\xC3\x9F", {0x02, 0xDF, 0x00, 0x00, 0x00}},                     // ß
        {"\xE2\x82\xAC", {0x02, 0xAC, 0x20, 0x00, 0x00}},                 // €
        {"\xF0\x9F\x98\x80", {0x03, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}}, // U+1F600
        {"a\xFF"
         "b",
         {0x04, 0x61, 0x00, 0xFD, 0xFF, 0x62, 0x00, 0x00, 0x00}},                 // invalid byte
        {"\xED\xA0\x80", {0x04, 0xFD, 0xFF, 0xFD, 0xFF, 0xFD, 0xFF, 0x00, 0x00}}, // encoded surrogate
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(written(c.utf8), c.wire);
    }
}

TEST_F(MtpBufferTest, StringsReadBackToUtf8DroppingControlCharacters) {
    struct Case {
        Bytes wire;
        const char* utf8;
        u64 offset_after;
    };
    // offset_after is 1 plus twice the count byte, whatever is dropped on the way. Control
    // characters include 0x7F and 0x85, while 0xA0 is kept. A surrogate without its partner
    // becomes U+FFFD, and the unit after it is still read normally.
    const Case cases[] = {
        {{0x04, 0x41, 0x00, 0x0A, 0x00, 0x42, 0x00, 0x00, 0x00}, "AB", 9},
        {{0x00}, "", 1},
        {{0x01, 0x00, 0x00}, "", 3},
        {{0x03, 0xE9, 0x00, 0xDF, 0x00, 0x00, 0x00}, "\xC3\xA9\xC3\x9F", 7},
        {{0x03, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}, "\xF0\x9F\x98\x80", 7},
        {{0x04, 0x41, 0x00, 0x00, 0xD8, 0x42, 0x00, 0x00, 0x00},
         "A\xEF\xBF\xBD"
         "B",
         9},
        {{0x03, 0x00, 0xDC, 0x43, 0x00, 0x00, 0x00},
         "\xEF\xBF\xBD"
         "C",
         7},
        {{0x04, 0x7F, 0x00, 0x85, 0x00, 0xA0, 0x00, 0x00, 0x00}, "\xC2\xA0", 9},
        {{0x02, 0x41, 0x00, 0x42, 0x00}, "AB", 5}, // no terminator sent
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8);
        receive(c.wire);
        // Old text in the destination shows that a successful read replaces it, also when the
        // string is empty.
        String value("old");
        u64 offset = 0;
        ASSERT_TRUE(mtpbuffer_read_string(buf, offset, value));
        EXPECT_EQ(text_of(value), c.utf8);
        EXPECT_EQ(offset, c.offset_after);
    }
}

TEST_F(MtpBufferTest, ShortStringFailsPastTheCountByteAndKeepsTheText) {
    // A count of 4 needs eight bytes and three are there. The count byte is consumed before this
    // is found out, so a caller cannot simply retry from the same offset variable.
    receive({0x04, 0x41, 0x00, 0x42});
    String value("old");
    u64 offset = 0;
    EXPECT_FALSE(mtpbuffer_read_string(buf, offset, value));
    EXPECT_EQ(offset, 1u);
    EXPECT_EQ(text_of(value), "old");
    offset = 4;
    EXPECT_FALSE(mtpbuffer_read_string(buf, offset, value));
    EXPECT_EQ(offset, 4u) << "without a count byte the offset stays";
}

TEST_F(MtpBufferTest, OwnerTextsWithAccentsSurviveTheRoundTrip) {
    const char* texts[] = {"Jos\xC3\xA9 M\xC3\xBCller",
                           "Stra\xC3\x9F"
                           "e 12",
                           "\xC2\xA9 2024 Bj\xC3\xB6rk", "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
                           "plain ASCII ~!"};
    for (const char* t : texts) {
        SCOPED_TRACE(t);
        // Called for its effect on the buffer; the returned bytes are not needed because the
        // string is read back from there.
        written(t);
        String back;
        u64 offset = 0;
        ASSERT_TRUE(mtpbuffer_read_string(buf, offset, back));
        EXPECT_EQ(text_of(back), t);
        EXPECT_EQ(offset, mtpbuffer_payload_size(buf));
    }
}

TEST_F(MtpBufferTest, LongTextsAreCutAt254UnitsOnACharacterBoundary) {
    struct Case {
        std::string utf8;
        u8 count_byte;
        std::string read_back;
        bool reported;
    };
    const std::string pair = "\xF0\x9F\x98\x80";
    std::string eacute300;
    for (int i = 0; i < 300; ++i)
        eacute300 += "\xC3\xA9";
    // The count byte holds at most 255 with the terminator, which leaves 254 units of text. 253
    // letters and a pair make 255, and a cut at 254 would split the pair, so it goes entirely and
    // the count is 254. With 252 letters it just fits. An é is two UTF-8 bytes but one unit, hence
    // 2 * 254 bytes read back.
    const Case cases[] = {
        {std::string(300, 'x'), 255, std::string(254, 'x'), true},
        {std::string(254, 'x'), 255, std::string(254, 'x'), false},
        {std::string(253, 'a') + pair, 254, std::string(253, 'a'), true},
        {std::string(252, 'a') + pair, 255, std::string(252, 'a') + pair, false},
        {eacute300, 255, eacute300.substr(0, 2 * 254), true},
    };
    expectAssertions();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.utf8.size());
        // A new capture for each row, so the count covers that row's write alone.
        test::AssertCapture asserts;
        const Bytes wire = written(c.utf8);
        ASSERT_FALSE(wire.empty());
        EXPECT_EQ(wire[0], c.count_byte);
        EXPECT_EQ(wire.size(), 1 + 2u * c.count_byte);
        EXPECT_EQ(asserts.count(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_NE(asserts.last().find("ASSERT: string_length(value) <= 254U"), std::string::npos);
        }
        String back;
        u64 offset = 0;
        ASSERT_TRUE(mtpbuffer_read_string(buf, offset, back));
        EXPECT_EQ(text_of(back), c.read_back);
    }
}

TEST_F(MtpBufferTest, StringListsAreClearedThenFilled) {
    // The two announced strings end at 4 + 5 + 3 = 12. The bytes behind them start a further
    // string that promises 2 units and brings only one.
    receive({2, 0, 0, 0, 0x02, 0x61, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x02, 0x62, 0x00});
    Stringarray list;
    ASSERT_TRUE(stringarray_append(list, String("stale")));
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_string_array(buf, offset, list));
    ASSERT_EQ(stringarray_size(list), 2u);
    EXPECT_EQ(text_of(stringarray_get(list, 0)), "a");
    EXPECT_EQ(text_of(stringarray_get(list, 1)), "");
    EXPECT_EQ(offset, 12u);
    // Reads on from byte 12, where the count asks for four bytes and two are left. The list is
    // emptied before reading, so the two earlier entries are gone as well.
    EXPECT_FALSE(mtpbuffer_read_string_array_n(buf, offset, list, 2)) << "the second string is cut short";
    EXPECT_EQ(stringarray_size(list), 0u);
}

// ---- date-time texts ----

TEST_F(MtpBufferTest, DateTimesAreWrittenAsPtpText) {
    datetime_t when{};
    datetime_set(when, 2024, 1, 31, 10, 0, 0, 0);
    ASSERT_TRUE(mtpbuffer_reset(buf));
    ASSERT_TRUE(mtpbuffer_write_datetime(buf, when));
    String back;
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_string(buf, offset, back));
    EXPECT_EQ(text_of(back), "20240131T100000");
    // The text has 15 characters, so with the terminator it is 16 units: 1 + 2 * 16 = 33 bytes.
    EXPECT_EQ(mtpbuffer_payload_size(buf), 33u);
}

TEST_F(MtpBufferTest, DateTimesReadOnlyWhenTheTextNamesARealMoment) {
    struct Case {
        const char* wire_text;
        bool ok;
        // The defaults let a rejected row give just its text and false; its date fields are not
        // looked at.
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    };
    // A fraction or a zone suffix is accepted but does not shift the time: 12:00 with +0100 stays
    // 12:00. Rejected are texts without a full time of day, and impossible values such as 29
    // February 2023, month 13, month and day 0 or minute 60.
    const Case cases[] = {
        {"20240131T235959.0", true, 2024, 1, 31, 23, 59, 59},
        {"20240229T120000+0100", true, 2024, 2, 29, 12, 0, 0},
        {"20240131", false},
        {"20240131T1000", false},
        {"20230229T000000", false},
        {"20241301T000000", false},
        {"00000000T000000", false},
        {"20240131T246000", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire_text);
        ASSERT_TRUE(mtpbuffer_reset(buf));
        ASSERT_TRUE(mtpbuffer_write_string(buf, String(c.wire_text)));
        datetime_t when{};
        // A valid date that differs from the rows' dates, so a failed read that stored even a part
        // of its text would be noticed.
        datetime_set(when, 1999, 12, 31, 1, 2, 3, 0);
        const datetime_t before = when;
        u64 offset = 0;
        EXPECT_EQ(mtpbuffer_read_datetime(buf, offset, when), c.ok);
        EXPECT_EQ(offset, mtpbuffer_payload_size(buf)) << "the text is consumed either way";
        if (c.ok) {
            EXPECT_EQ(when.year, c.year);
            EXPECT_EQ(when.month, c.month);
            EXPECT_EQ(when.day, c.day);
            EXPECT_EQ(when.hour, c.hour);
            EXPECT_EQ(when.minute, c.minute);
            EXPECT_EQ(when.second, c.second);
            EXPECT_EQ(when.microsecond, 0);
        } else {
            EXPECT_TRUE(datetime_eq(when, before)) << "a failed read leaves the date-time";
        }
    }
}

} // namespace
} // namespace qm
