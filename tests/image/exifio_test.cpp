// The in-memory file the metadata engine reads and writes through.

#include "qm/image/xmpmemoryio.h"

#include "qm/core/buffer.h"
#include "support/core_fixture.h"
#include "testimages.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

using namespace qm;
using namespace qm::test;

namespace {

// A fresh XmpMemoryIO over a small text starts each case here, or an empty one in the reserve
// table; the expected positions below count from 0.
class XmpMemoryIOTest : public CoreTest {};

std::string content(const XmpMemoryIO& io) {
    return text_of(io.bytes());
}

// The text of the exception f raises, with its kind: "out_of_range: bad offset"; "" when none.
std::string raised(const std::function<void()>& f) {
    // A bad offset, a bad argument and a failed allocation arrive as different types, so the kind
    // goes into the text. out_of_range and invalid_argument derive from logic_error, not
    // runtime_error, so no handler hides another. An exception outside these types passes through
    // and fails the test.
    try {
        f();
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return std::string("invalid_argument: ") + e.what();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error: ") + e.what();
    }
    // The kind is put in front of the message, so even an exception with an empty message gives a
    // text that differs from this one.
    return std::string();
}

} // namespace

TEST_F(XmpMemoryIOTest, ReadsCopyFromThePositionAndReadAllRaisesAfterTheCopy) {
    const std::string text = "0123456789";
    buffer_t source = bytes_of(text);
    XmpMemoryIO io(source);
    char out[16] = {};
    EXPECT_EQ(io.Read(out, 4), 4u);
    EXPECT_EQ(std::string(out, 4), "0123");
    EXPECT_EQ(io.position(), 4u);

    // Six left: a plain read takes them, a read-all of more takes them too and then raises.
    EXPECT_EQ(io.Seek(4, 0), 4);
    // The dots mark bytes the read did not fill. From position 4 of 10 there are six bytes left,
    // two fewer than the eight asked for.
    std::string rest(8, '.');
    EXPECT_EQ(raised([&] { io.Read(rest.data(), 8, true); }), "out_of_range: not enough data");
    EXPECT_EQ(rest.substr(0, 6), "456789") << "the bytes are copied before the error";
    // The position has moved by the six bytes that were copied although the call raised, so a
    // caller that catches the error continues at the end, not at 4.
    EXPECT_EQ(io.position(), 10u);
    EXPECT_EQ(io.Read(out, 4), 0u) << "nothing left at the end";
    EXPECT_EQ(content(io), text) << "reading never changes the bytes";
}

TEST_F(XmpMemoryIOTest, WritesGrowTheBytesAndNeverTouchTheCallersBytes) {
    std::string text = "abcdef";
    buffer_t source = bytes_of(text);
    XmpMemoryIO io(source);
    io.Seek(4, 0);
    // A write starts at the position and runs over the end: from 4, "XY" replaces "ef" and "Z" is
    // added, which gives length and position 4 + 3 = 7.
    io.Write("XYZ", 3);
    EXPECT_EQ(content(io), "abcdXYZ");
    EXPECT_EQ(io.position(), 7u);
    EXPECT_EQ(io.Length(), 7);
    EXPECT_EQ(text, "abcdef") << "the caller's bytes stay as they were";

    // A shared block is copied on the first write as well.
    BufferScope block;
    ASSERT_TRUE(buffer_set(block, "hello", 5));
    XmpMemoryIO shared(block);
    // A new object starts at position 0, so this replaces the first byte. It stays within the five
    // bytes, which shows that the copy depends on writing, not on growing.
    shared.Write("J", 1);
    EXPECT_EQ(content(shared), "Jello");
    EXPECT_EQ(text_of(block), "hello");
}

TEST_F(XmpMemoryIOTest, SeekModesAndTheirErrors) {
    std::string text = "0123456789";
    buffer_t source = bytes_of(text);
    XmpMemoryIO io(source);
    struct Case {
        s64 offset;
        int mode;
        s64 position; // -1: raises
        const char* error;
    };
    // The rows depend on their order, since one io runs through them and mode 1 counts from the
    // position the row before left: 3, then 3 + 2 = 5, then 5 - 1 = 4. Mode 2 counts from the end:
    // 10 - 2 = 8, and 10 - 11 = -1 is refused. The position is 10 when INT64_MAX is added, so that
    // sum does not fit into s64 and must be refused, not wrapped.
    const Case cases[] = {
        {3, 0, 3, ""},
        {2, 1, 5, ""},
        {-1, 1, 4, ""},
        {-2, 2, 8, ""},
        {0, 2, 10, ""},
        {-11, 2, -1, "out_of_range: bad offset"},
        {-1, 0, -1, "out_of_range: bad offset"},
        {INT64_MAX, 1, -1, "out_of_range: bad offset"},
        {0, 3, -1, "invalid_argument: invalid seek mode"},
        {0, -1, -1, "invalid_argument: invalid seek mode"},
    };
    for (const Case& c : cases) {
        const u64 before = io.position();
        if (c.position >= 0) {
            EXPECT_EQ(io.Seek(c.offset, c.mode), c.position) << c.offset << " mode " << c.mode;
            EXPECT_EQ(io.position(), u64(c.position));
        } else {
            EXPECT_EQ(raised([&] { io.Seek(c.offset, c.mode); }), c.error) << c.offset << " mode " << c.mode;
            EXPECT_EQ(io.position(), before) << "a failed seek keeps the position";
        }
    }
    // The largest valid target is 10, the end itself, so none of the seeks may have grown the
    // bytes.
    EXPECT_EQ(content(io), text);
}

TEST_F(XmpMemoryIOTest, SeekPastTheEndGrowsByZeroBytes) {
    std::string text = "0123456789";
    buffer_t source = bytes_of(text);
    XmpMemoryIO io(source);
    // The seek itself does the growing, with no write needed: 10 past the end of 10 bytes gives
    // length 20 at once.
    EXPECT_EQ(io.Seek(10, 2), 20);
    EXPECT_EQ(content(io), text + std::string(10, '\0'));

    // Also where an earlier, longer content left its bytes in the block.
    io.Truncate(5);
    // After the cut to 5 the block may still hold "567" behind the end. Growing to 8 without
    // clearing would bring those digits back in place of three zero bytes.
    EXPECT_EQ(io.Seek(3, 2), 8);
    EXPECT_EQ(content(io), std::string("01234") + std::string(3, '\0'));
}

TEST_F(XmpMemoryIOTest, TruncateClampsThePositionAndRefusesBadLengths) {
    std::string text = "0123456789";
    buffer_t source = bytes_of(text);
    XmpMemoryIO io(source);
    io.Seek(8, 0);
    io.Truncate(5);
    EXPECT_EQ(content(io), "01234");
    EXPECT_EQ(io.position(), 5u) << "a position past the new end moves to it";
    io.Seek(2, 0);
    io.Truncate(4);
    EXPECT_EQ(io.position(), 2u) << "a position before the end stays";

    EXPECT_EQ(raised([&] { io.Truncate(-1); }), "out_of_range: bad length");
    // The length is 4 by now, so 5 would be longer. Truncate can only shorten; growing is left to
    // Seek and Write.
    EXPECT_EQ(raised([&] { io.Truncate(5); }), "out_of_range: bad length");
    EXPECT_EQ(content(io), "0123");

    // Zero is a valid length, and the position 2 is clamped to the new end like any other.
    io.Truncate(0);
    EXPECT_EQ(io.Length(), 0);
    EXPECT_EQ(io.position(), 0u);
}

TEST_F(XmpMemoryIOTest, TemporaryIsTakenOverWholeAndThePositionStays) {
    std::string text = "old content";
    buffer_t source = bytes_of(text);
    XmpMemoryIO io(source);
    io.Seek(3, 0);
    io.AbsorbTemp(); // without a temporary: nothing happens
    EXPECT_EQ(content(io), text);

    XmpMemoryIO* temp = io.DeriveTemp();
    ASSERT_NE(temp, nullptr);
    EXPECT_EQ(temp->Length(), 0) << "a new temporary is empty";
    // One temporary may exist at a time. A second request raises, so the pointer in temp stays
    // usable for the write below.
    EXPECT_EQ(raised([&] { io.DeriveTemp(); }), "invalid_argument: invalid tmp state");
    temp->Write("new", 3);
    io.AbsorbTemp();
    // The eleven old bytes are replaced as a whole; a copy over their start would have left
    // "newcontent" behind.
    EXPECT_EQ(content(io), "new");
    EXPECT_EQ(io.position(), 3u) << "the position is kept";
    EXPECT_EQ(text, "old content");

    // After the temporary went, a new one may be made; DeleteTemp drops it unused.
    io.DeriveTemp()->Write("dropped", 7);
    // With the temporary dropped, the AbsorbTemp that follows finds none and leaves the content as
    // it is, as in the first call of this test.
    io.DeleteTemp();
    io.AbsorbTemp();
    EXPECT_EQ(content(io), "new");
    EXPECT_NE(io.DeriveTemp(), nullptr);
}

TEST_F(XmpMemoryIOTest, BytesThatCannotGrowRaiseAndStayAsTheyWere) {
    std::string text = "0123456789";
    buffer_t source = bytes_of(text);
    XmpMemoryIO io(source);
    io.Seek(4, 0);
    // The value still fits into s64, so the offset check lets it through and the failure comes
    // from resizing the buffer.
    const s64 huge = s64(1) << 52; // far beyond any memory
    EXPECT_EQ(raised([&] { io.Seek(huge, 0); }), "runtime_error: buffer resize failed");
    EXPECT_EQ(io.position(), 4u);
    EXPECT_EQ(content(io), text);
    // The source has ten bytes, far fewer than the length claims, so the resize has to fail before
    // a byte is copied; otherwise this would read past the text.
    EXPECT_EQ(raised([&] { io.assign(text.data(), u64(huge)); }), "runtime_error: buffer resize failed");
    EXPECT_EQ(content(io), text);
}

TEST_F(XmpMemoryIOTest, AssignTakesTheReservedBlockWhenTheBytesFitAndAnExactOneOtherwise) {
    struct Case {
        u64 room;
        u64 assigned;
        bool same_block;
    };
    const Case cases[] = {
        {100, 10, true},   // fits with room to spare
        {100, 100, true},  // fits exactly
        {100, 101, false}, // one byte too many: a block of exactly that size
        {0, 40, false},    // nothing reserved
    };
    for (const Case& c : cases) {
        XmpMemoryIO io;
        io.reserve(c.room);
        EXPECT_EQ(io.Length(), 0) << c.room << " reserving writes nothing";
        // The address is kept just for comparing: an equal one after assign means that the
        // reserved block was used, a different one that it was replaced.
        const void* reserved = io.bytes().mem;
        const std::string text(c.assigned, 'x');
        io.Seek(0, 2);
        io.assign(text.data(), text.size());
        EXPECT_EQ(content(io), text) << c.room << "/" << c.assigned;
        EXPECT_EQ(io.position(), 0u);
        EXPECT_EQ(io.bytes().mem == reserved, c.same_block) << c.room << "/" << c.assigned;
        if (!c.same_block) {
            EXPECT_EQ(io.bytes().max_bytes, c.assigned) << "no room to grow in a new block";
        }
        // The bytes still grow on a write past their end.
        io.Seek(0, 2);
        // In the {100, 100} row and in the exact blocks there is no room left, so this write has
        // to enlarge the block and carry the old content over.
        io.Write("yz", 2);
        EXPECT_EQ(content(io), text + "yz") << c.room << "/" << c.assigned;
    }
}

TEST_F(XmpMemoryIOTest, ReserveLeavesBytesItAlreadyHoldsAlone) {
    std::string text = "shared content";
    buffer_t source = bytes_of(text);
    XmpMemoryIO io(source);
    io.reserve(1000);
    EXPECT_EQ(content(io), text);
    // Equal pointers rule out a copy, which the content check alone could not tell. Reserving
    // therefore matters just for an object that holds no bytes yet.
    EXPECT_EQ(io.bytes().ptr, source.ptr) << "still shared with the caller, not copied";
    // Assigning afterwards never writes into the caller's bytes.
    io.assign("new", 3);
    EXPECT_EQ(content(io), "new");
    EXPECT_EQ(text_of(source), text);
}
