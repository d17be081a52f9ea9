// The builder against the independent encoder's fixtures (tests/support/peer/msg_encoder.py), block reuse
// and growth, whole-message copies, refusals and misuse.

#include "qm/core/msg.h"

#include "qm/core/buffer.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"

#include "core/msg_fixtures.h"
#include "support/core_fixture.h"

#include <functional>
#include <string>
#include <vector>

namespace qm {
namespace {

using test::AssertCapture;
using test::Bytes;
using test::msg_bytes;
using test::msg_difference;
using test::msg_fixture;

using BuildFn = std::function<void(msgbuilder_t&)>;

// A failed append is reported here on its own, so a false return means that the builder refused
// the list.
bool add_list(msgbuilder_t& b, u16 field, std::initializer_list<const char*> texts) {
    Stringarray list;
    for (const char* text : texts)
        EXPECT_TRUE(stringarray_append(list, string_make(text)));
    return msgbuilder_add_astr(b, field, list);
}

// As with the list helper, the return value is the builder's answer alone. An empty vector gives a
// payload of zero bytes, which the fixtures also cover.
bool add_bytes(msgbuilder_t& b, u16 field, const Bytes& bytes) {
    BufferScope buf;
    EXPECT_TRUE(buffer_set(buf, bytes.data(), bytes.size()));
    return msgbuilder_add_raw(b, field, buf);
}

// The fields of the camera update fixture, by the same rule as the encoder's.
void add_camera_update_fields(msgbuilder_t& b) {
    // Field ids run from 1004 to 1083, and i % 8 picks the type, so each of the eight types occurs
    // ten times. A failed ASSERT leaves only this function, and the caller goes on to close its
    // container.
    for (int i = 0; i < 80; ++i) {
        const u16 field = u16(1004 + i);
        switch (i % 8) {
        case 0:
            // Only multiples of 8 arrive here, so the values alternate: true for 0, false for 8,
            // true for 16.
            ASSERT_TRUE(msgbuilder_add_bool(b, field, i % 16 == 0));
            break;
        case 1:
            ASSERT_TRUE(msgbuilder_add_s32(b, field, -1000 * i));
            break;
        case 2:
            ASSERT_TRUE(msgbuilder_add_u32(b, field, 77777u * u32(i)));
            break;
        case 3:
            // The shift is done on the positive number and the result is negated, which avoids
            // shifting a negative value. For i = 3 the field holds -(3 << 40).
            ASSERT_TRUE(msgbuilder_add_s64(b, field, -(s64(i) << 40)));
            break;
        case 4:
            // The largest i here is 76, which needs 7 bits, so the shifted value stays below 2 to
            // the power of 57.
            ASSERT_TRUE(msgbuilder_add_u64(b, field, u64(i) << 50));
            break;
        case 5:
            // Multiples of a quarter are exact in binary floating point, so both encoders must
            // arrive at the same bits.
            ASSERT_TRUE(msgbuilder_add_f32(b, field, f32(i) * 0.25f));
            break;
        case 6:
            ASSERT_TRUE(msgbuilder_add_str(b, field, String(("value " + std::to_string(i)).c_str())));
            break;
        default:
            // The length i % 5 varies the padding that follows: i = 7 gives two bytes of 7, i = 15
            // gives an empty payload, i = 23 gives three bytes.
            ASSERT_TRUE(add_bytes(b, field, Bytes(size_t(i % 5), u8(i))));
            break;
        }
    }
}

// One message and the file holding its expected bytes. The function adds only what lies inside the
// root; whoever runs the case opens the root with the id and type given here and closes it.
struct FixtureCase {
    const char* file;
    u16 msg_id;
    MsgDataType root;
    BuildFn fields;
};

// Other tests pick cases by position: 0 for the empty object, 1 for the Bool and U64 pair, 2 for
// the scalars. New cases therefore belong at the end.
const std::vector<FixtureCase>& fixture_cases() {
    static const std::vector<FixtureCase> cases = {
        {"empty_object.bin", 2000, MSGDATATYPE_Object, [](msgbuilder_t&) {}},
        {"bool_u64.bin", 10000, MSGDATATYPE_Object,
         [](msgbuilder_t& b) {
             ASSERT_TRUE(msgbuilder_add_bool(b, 10000, true));
             // All eight bytes differ, so a wrong byte order cannot go unnoticed.
             ASSERT_TRUE(msgbuilder_add_u64(b, 10004, 0x0102030405060708ull));
         }},
        {"scalars.bin", 10000, MSGDATATYPE_Object,
         [](msgbuilder_t& b) {
             ASSERT_TRUE(msgbuilder_add_bool(b, 10000, false));
             ASSERT_TRUE(msgbuilder_add_s32(b, 10001, -123456));
             ASSERT_TRUE(msgbuilder_add_u32(b, 10002, 0xDEADBEEFu));
             // The 64-bit fields take their extreme values, where a lost sign or a cut to 32 bits
             // would show.
             ASSERT_TRUE(msgbuilder_add_s64(b, 10003, INT64_MIN));
             ASSERT_TRUE(msgbuilder_add_u64(b, 10004, UINT64_MAX));
             ASSERT_TRUE(msgbuilder_add_f32(b, 10005, 1.5f));
             // Fields 10005 and 10000 are each added a second time, so the builder has to accept a
             // repeated id. -0.1 has no exact binary form, which also pins the rounding to 32
             // bits.
             ASSERT_TRUE(msgbuilder_add_f32(b, 10005, -0.1f));
             ASSERT_TRUE(msgbuilder_add_bool(b, 10000, true));
         }},
        {"texts.bin", 10000, MSGDATATYPE_Object,
         [](msgbuilder_t& b) {
             Bytes seventy(70);
             for (size_t i = 0; i < seventy.size(); ++i)
                 seventy[i] = u8(i);
             ASSERT_TRUE(msgbuilder_add_str(b, 10006, String("")));
             // The text holds characters that take several bytes in UTF-8, so its length in bytes
             // differs from its length in characters.
             ASSERT_TRUE(msgbuilder_add_str(b, 10006, String("Müller – Straße")));
             ASSERT_TRUE(add_list(b, 10007, {}));
             // The empty string in the middle must survive as an element of its own.
             ASSERT_TRUE(add_list(b, 10007, {"a", "", "bc"}));
             ASSERT_TRUE(add_bytes(b, 10008, {}));
             ASSERT_TRUE(add_bytes(b, 10008, {'a', 'b', 'c'}));
             ASSERT_TRUE(add_bytes(b, 10008, seventy));
             // A 64-bit value after a 70-byte payload makes the builder realign, with padding that
             // must match the fixture.
             ASSERT_TRUE(msgbuilder_add_u64(b, 10004, 7));
         }},
        {"nested.bin", 2027, MSGDATATYPE_Object,
         [](msgbuilder_t& b) {
             ASSERT_TRUE(msgbuilder_begin(b, 1000, MSGDATATYPE_Object));
             ASSERT_TRUE(msgbuilder_add_u32(b, 1017, 42));
             ASSERT_TRUE(msgbuilder_add_str(b, 1020, String("Cam A")));
             ASSERT_TRUE(msgbuilder_begin(b, 1028, MSGDATATYPE_Array));
             // Children of an array are added with field id 0; only children of an object carry an
             // id.
             ASSERT_TRUE(msgbuilder_add_u32(b, 0, 1));
             ASSERT_TRUE(msgbuilder_add_u32(b, 0, 2));
             ASSERT_TRUE(msgbuilder_begin(b, 0, MSGDATATYPE_Object));
             ASSERT_TRUE(msgbuilder_add_s32(b, 1027, -3));
             // Each end closes the innermost open container: first the object inside the array,
             // then the array. Inner ends may pass nullptr, as only closing the root yields a
             // message.
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
             ASSERT_TRUE(msgbuilder_begin(b, 10009, MSGDATATYPE_Object));
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
             ASSERT_TRUE(msgbuilder_begin(b, 10010, MSGDATATYPE_Array));
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
             // Closes object 1000, so the Bool that follows is a child of the root.
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
             ASSERT_TRUE(msgbuilder_add_bool(b, 1092, true));
         }},
        {"array_root.bin", 10000, MSGDATATYPE_Array,
         [](msgbuilder_t& b) {
             // The elements of one array may differ in type: a number, a text and a further array.
             ASSERT_TRUE(msgbuilder_add_u32(b, 0, 1));
             ASSERT_TRUE(msgbuilder_add_str(b, 0, String("x")));
             ASSERT_TRUE(msgbuilder_begin(b, 0, MSGDATATYPE_Array));
             ASSERT_TRUE(msgbuilder_add_bool(b, 0, true));
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
         }},
        {"camera_update.bin", 2027, MSGDATATYPE_Object,
         [](msgbuilder_t& b) {
             ASSERT_TRUE(msgbuilder_begin(b, 1000, MSGDATATYPE_Object));
             add_camera_update_fields(b);
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
         }},
    };
    return cases;
}

class MsgBuilderTest : public test::CoreTest {
protected:
    // The base fixture is set up before the builder, and TearDown undoes this in reverse, so the
    // builder ends while the base fixture is still in place.
    void SetUp() override {
        CoreTest::SetUp();
        msgbuilder_init(builder);
    }
    void TearDown() override {
        msgbuilder_term(builder);
        CoreTest::TearDown();
    }

    // Builds one fixture's message between lock and unlock and returns its bytes.
    Bytes build(const FixtureCase& c) {
        // The lock must come before msgbuilder_begin, which asserts on an unlocked builder.
        msgbuilder_lock(builder);
        msg_t* msg = nullptr;
        // EXPECT is used because GoogleTest's fatal assertions need a function returning void, and
        // this one returns the bytes.
        EXPECT_TRUE(msgbuilder_begin(builder, c.msg_id, c.root)) << c.file;
        c.fields(builder);
        EXPECT_TRUE(msgbuilder_end(builder, &msg)) << c.file;
        // The bytes are copied out before the unlock, because unlocking zeroes the message header
        // in the block.
        Bytes bytes = msg_bytes(msg);
        msgbuilder_unlock(builder);
        return bytes;
    }

    // Leaves the block full of 0xFF bytes, as an earlier message may have left it.
    void dirty_block() {
        msgbuilder_lock(builder);
        msg_t* msg = nullptr;
        ASSERT_TRUE(msgbuilder_begin(builder, 1, MSGDATATYPE_Object));
        // The large payload makes the block grow, so the next messages are built in memory that
        // has already been used.
        ASSERT_TRUE(add_bytes(builder, 1, Bytes(6000, 0xFF)));
        ASSERT_TRUE(msgbuilder_end(builder, &msg));
        msgbuilder_unlock(builder);
        // Unlocking keeps the block, so it can still be written here. Filling up to the capacity
        // rather than the used size also covers bytes that no message has reached.
        std::memset(builder.data, 0xFF, builder.capacity);
    }

    // GoogleTest makes a new fixture object for each test, so no block carries over between tests,
    // while repeated builds inside one test share this one.
    msgbuilder_t builder{};
};

TEST_F(MsgBuilderTest, BuiltMessagesEqualTheIndependentEncodersBytes) {
    for (const FixtureCase& c : fixture_cases()) {
        const Bytes expected = msg_fixture(c.file);
        // An empty fixture cannot hold a message, so the test stops instead of comparing against
        // nothing.
        ASSERT_FALSE(expected.empty()) << c.file;
        const Bytes built = build(c);
        EXPECT_EQ(msg_difference(built, expected), "equal") << c.file;
        EXPECT_TRUE(msg_is_valid(test::msg_of(built))) << c.file;
    }
}

TEST_F(MsgBuilderTest, PaddingAndReservedBytesAreZeroWhateverTheBlockHeld) {
    for (const FixtureCase& c : fixture_cases()) {
        // Repeated for every case, because the build before it has overwritten part of the block.
        // Any padding byte that the builder skips instead of clearing then shows up as 0xFF.
        dirty_block();
        const Bytes built = build(c);
        EXPECT_EQ(msg_difference(built, msg_fixture(c.file)), "equal") << c.file << " built in a used block";
    }
}

TEST_F(MsgBuilderTest, TheExampleSizesAndOffsetsHold) {
    const Bytes empty = build(fixture_cases()[0]);
    // 64 bytes of message header and 16 of root header make 80.
    ASSERT_EQ(empty.size(), 80u);
    const msgdata_t* root = msg_data(test::msg_of(empty));
    EXPECT_EQ(reinterpret_cast<const u8*>(root) - empty.data(), 64);
    EXPECT_EQ(root->base_offset, 0u);
    EXPECT_EQ(root->num_bytes, 16u);

    const Bytes two = build(fixture_cases()[1]);
    // The root header ends at 80. The Bool has its header at 80 and its one byte at 96, which ends
    // at 97. The next header starts at the following multiple of 4, 100, and ends at 116; the U64
    // payload moves up to 120 and ends at 128.
    ASSERT_EQ(two.size(), 128u);
    const msgdata_t* data = msg_data(test::msg_of(two));
    // Passing nullptr asks for the first child, and passing a child asks for the one after it.
    const msgdata_t* flag = msgdata_next_child(data, nullptr);
    const msgdata_t* number = msgdata_next_child(data, flag);
    EXPECT_EQ(reinterpret_cast<const u8*>(flag) - two.data(), 80);
    EXPECT_EQ(flag->base_offset, 16u) << "the Bool payload lies at 96";
    EXPECT_EQ(reinterpret_cast<const u8*>(number) - two.data(), 100);
    EXPECT_EQ(number->base_offset, 20u) << "the U64 payload lies at 120, 8-aligned";
}

TEST_F(MsgBuilderTest, AHeaderOnlyNackHasTheEncodersBytes) {
    // The header is filled by hand without the builder. The ids and the sequence number all
    // differ, so two swapped fields would change the bytes.
    msg_t msg{};
    msg.marker = MSG_MARKER;
    // The message ends with its header, so there is no root, and msg_data must give nullptr.
    msg.num_bytes = sizeof(msg_t);
    msg.msg_id = 2029;
    msg.seq_num = 7;
    msg.user_id = 9;
    msg.msg_type = MSGTYPE_Reply;
    msg.flags = MSGFLAG_Nack;
    msg.src_id = 3;
    msg.src_session = 4;
    msg.dst_id = 5;
    msg.dst_session = 6;
    EXPECT_EQ(msg_difference(msg_bytes(&msg), msg_fixture("header_only_nack.bin")), "equal");
    EXPECT_TRUE(msg_is_valid(&msg));
    EXPECT_TRUE(msg_is_nack(&msg));
    EXPECT_EQ(msg_data(&msg), nullptr);
}

TEST_F(MsgBuilderTest, LockKeepsTheBlockSoARepeatedMessageAllocatesNothing) {
    // Numbers only: building them needs no memory besides the builder's own block.
    const FixtureCase c{"", 10000, MSGDATATYPE_Object, [](msgbuilder_t& b) {
                            for (u32 i = 0; i < 500; ++i)
                                ASSERT_TRUE(msgbuilder_add_u64(b, u16(1 + i), u64(i) << 33));
                        }};
    const Bytes first = build(c);
    // Every U64 child takes 24 bytes, a 16-byte header and 8 of payload, so the message has 80 +
    // 500 * 24 = 12080 bytes.
    ASSERT_GT(first.size(), 1088u) << "the message was meant to need more than the first block";
    u8* block = builder.data;
    // Read after the first build, so the allocations made while the block grew are not counted
    // against the second.
    const u64 allocs = memory_stat(MEMSTAT_Allocs);
    const Bytes second = build(c);
    EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs);
    EXPECT_EQ(builder.data, block);
    EXPECT_EQ(first, second);
}

TEST_F(MsgBuilderTest, GrowingKeepsEveryFieldWritten) {
    Bytes big(50000);
    // Multiplying by 7 gives a pattern that repeats only every 256 bytes, so a payload copied to a
    // slightly wrong place would not compare equal.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = u8(i * 7);
    msgbuilder_lock(builder);
    msg_t* msg = nullptr;
    ASSERT_TRUE(msgbuilder_begin(builder, 10000, MSGDATATYPE_Object));
    for (u32 i = 0; i < 300; ++i)
        ASSERT_TRUE(msgbuilder_add_u32(builder, u16(1 + i), i * 3));
    // At this point 300 fields are already in the block, and they have to move with it when this
    // payload makes it grow.
    ASSERT_TRUE(add_bytes(builder, 400, big));
    ASSERT_TRUE(msgbuilder_add_str(builder, 401, String("after")));
    ASSERT_TRUE(msgbuilder_end(builder, &msg));
    ASSERT_TRUE(msg_is_valid(msg));

    const msgdata_t* root = msg_data(msg);
    // One cursor is handed from lookup to lookup, and the fields are asked for in the order in
    // which they were written.
    const msgdata_t* cursor = nullptr;
    for (u32 i = 0; i < 300; ++i) {
        u32 value = 0;
        ASSERT_TRUE(msgdata_find_u32(root, &cursor, u16(1 + i), value));
        EXPECT_EQ(value, i * 3);
    }
    BufferScope raw;
    // All reading is done before the unlock, which zeroes the header of the message being read.
    ASSERT_TRUE(msgdata_find_raw_ref(root, &cursor, 400, raw));
    EXPECT_EQ(Bytes(buffer_ptr(raw), buffer_ptr(raw) + buffer_num_bytes(raw)), big);
    String text;
    ASSERT_TRUE(msgdata_find_str_ref(root, &cursor, 401, text));
    EXPECT_STREQ(string_cstr(text), "after");
    EXPECT_GT(builder.capacity, builder.size) << "the block stays larger than the bytes used";
    msgbuilder_unlock(builder);
}

TEST_F(MsgBuilderTest, AddMsgGivesAPrivateCopyAtTheStartOfAFreshBlock) {
    Bytes received = msg_fixture("nested.bin");
    msgbuilder_lock(builder);
    msg_t* copy = nullptr;
    ASSERT_TRUE(msgbuilder_add_msg(builder, test::msg_of(received), &copy));
    ASSERT_EQ(reinterpret_cast<u8*>(copy), builder.data);
    EXPECT_EQ(msg_bytes(copy), received);
    // Writing to the copy must leave the received bytes alone, whose sequence number stays 0.
    copy->seq_num = 77;
    EXPECT_EQ(msg_seq_num(test::msg_of(received)), 0u) << "the copy shares bytes with the original";
    msgbuilder_unlock(builder);
}

TEST_F(MsgBuilderTest, AMessageBuiltAfterACopyAlignsFromItsOwnStart) {
    // A 97-byte copy puts the next header at 100, which is not 8-aligned: the U64 and S64 payloads
    // must still lie 8-aligned from the message start, as the encoder places them.
    const Bytes odd = msg_fixture("bool_u64.bin");
    // 97 bytes are the message header, the root header, the Bool's header and its one byte: 64 +
    // 16 + 16 + 1. The U64 child is cut off.
    Bytes bool_only(odd.begin(), odd.begin() + 97);
    msg_t* head = test::msg_of(bool_only);
    head->num_bytes = 97;
    ASSERT_EQ(reinterpret_cast<msgdata_t*>(bool_only.data() + 64)->num_bytes, 48u);
    // The root's size has to shrink along with the message. It covers what follows the root
    // header, which was 128 - 80 = 48 bytes and is now 97 - 80 = 17.
    reinterpret_cast<msgdata_t*>(bool_only.data() + 64)->num_bytes = 17;

    const FixtureCase& scalars = fixture_cases()[2];
    msgbuilder_lock(builder);
    msg_t* copy = nullptr;
    ASSERT_TRUE(msgbuilder_add_msg(builder, head, &copy));
    msg_t* msg = nullptr;
    ASSERT_TRUE(msgbuilder_begin(builder, scalars.msg_id, scalars.root));
    scalars.fields(builder);
    ASSERT_TRUE(msgbuilder_end(builder, &msg));
    // Because this message starts at 100, any offset in it that is a multiple of 8 is not one in
    // the block: 160 becomes 260. Aligning by block offset would therefore change the bytes
    // compared below.
    EXPECT_EQ(reinterpret_cast<u8*>(msg) - builder.data, 100);
    EXPECT_EQ(msg_difference(msg_bytes(msg), msg_fixture(scalars.file)), "equal");
    msgbuilder_unlock(builder);
}

TEST_F(MsgBuilderTest, AddMsgCopiesAMessageOfItsOwnBlockAcrossGrowth) {
    msgbuilder_lock(builder);
    msg_t* msg = nullptr;
    ASSERT_TRUE(msgbuilder_begin(builder, 10000, MSGDATATYPE_Object));
    // The message takes 80 + 16 + 900 = 996 bytes, so a copy behind it needs nearly twice that.
    ASSERT_TRUE(add_bytes(builder, 10008, Bytes(900, 0x5A)));
    ASSERT_TRUE(msgbuilder_end(builder, &msg));
    // Saved beforehand because the growth may move the block, after which msg must no longer be
    // read.
    const Bytes original = msg_bytes(msg);
    const u32 capacity = builder.capacity;
    msg_t* copy = nullptr;
    ASSERT_TRUE(msgbuilder_add_msg(builder, msg, &copy));
    EXPECT_GT(builder.capacity, capacity) << "the copy was meant to make the block grow";
    EXPECT_EQ(msg_bytes(copy), original);
    msgbuilder_unlock(builder);
}

TEST_F(MsgBuilderTest, UnlockZeroesTheHeader) {
    build(fixture_cases()[1]);
    ASSERT_NE(builder.data, nullptr);
    // The build has already unlocked the builder. The block is still there, but its first 64 bytes
    // no longer look like a message.
    EXPECT_EQ(Bytes(builder.data, builder.data + sizeof(msg_t)), Bytes(sizeof(msg_t), 0));
    EXPECT_FALSE(builder.is_locked);
}

// Whatever was added after a mark, however deep and however much the block grew, rewinding leaves
// the bytes of a message in which it was never added.
TEST_F(MsgBuilderTest, RewindingDropsWhatWasAddedSinceTheMarkAsIfNeverAdded) {
    // Each case adds and drops extra fields, then has to match the same fixture file as the plain
    // version. The builds run in a dirtied block, so leftovers of dropped fields count as
    // differences too.
    const FixtureCase cases[] = {
        {"empty_object.bin", 2000, MSGDATATYPE_Object,
         [](msgbuilder_t& b) {
             // The first child of the root, large enough to move the block.
             const msgbuildermark_t mark = msgbuilder_mark(b);
             ASSERT_TRUE(add_bytes(b, 10008, Bytes(20000, 0xAB)));
             ASSERT_TRUE(msgbuilder_add_u32(b, 10002, 9));
             // The mark was taken before the block moved, so it must still be usable with the new
             // block.
             msgbuilder_rewind(b, mark);
         }},
        {"bool_u64.bin", 10000, MSGDATATYPE_Object,
         [](msgbuilder_t& b) {
             ASSERT_TRUE(msgbuilder_add_bool(b, 10000, true));
             const msgbuildermark_t mark = msgbuilder_mark(b);
             ASSERT_TRUE(msgbuilder_add_str(b, 10006, String("dropped")));
             ASSERT_TRUE(msgbuilder_add_u32(b, 10002, 1));
             msgbuilder_rewind(b, mark);
             // The U64's header takes the place of the dropped text's header at 100. Bytes 116 to
             // 119 become padding again and must be zero, even if the dropped text was written
             // there.
             ASSERT_TRUE(msgbuilder_add_u64(b, 10004, 0x0102030405060708ull));
         }},
        {"nested.bin", 2027, MSGDATATYPE_Object,
         [](msgbuilder_t& b) {
             ASSERT_TRUE(msgbuilder_begin(b, 1000, MSGDATATYPE_Object));
             ASSERT_TRUE(msgbuilder_add_u32(b, 1017, 42));
             ASSERT_TRUE(msgbuilder_add_str(b, 1020, String("Cam A")));
             // Two containers left open, as a writer that failed half-way leaves them.
             const msgbuildermark_t mark = msgbuilder_mark(b);
             ASSERT_TRUE(msgbuilder_begin(b, 1000, MSGDATATYPE_Object));
             ASSERT_TRUE(msgbuilder_begin(b, 1028, MSGDATATYPE_Array));
             ASSERT_TRUE(msgbuilder_add_str(b, 0, String("dropped")));
             // Rewinding also restores the nesting: the two open containers are gone, and the
             // array begun next is a child of the first object 1000.
             msgbuilder_rewind(b, mark);
             ASSERT_TRUE(msgbuilder_begin(b, 1028, MSGDATATYPE_Array));
             ASSERT_TRUE(msgbuilder_add_u32(b, 0, 1));
             ASSERT_TRUE(msgbuilder_add_u32(b, 0, 2));
             ASSERT_TRUE(msgbuilder_begin(b, 0, MSGDATATYPE_Object));
             ASSERT_TRUE(msgbuilder_add_s32(b, 1027, -3));
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
             // A container whose only children are dropped is empty again.
             ASSERT_TRUE(msgbuilder_begin(b, 10009, MSGDATATYPE_Object));
             const msgbuildermark_t inner = msgbuilder_mark(b);
             ASSERT_TRUE(msgbuilder_add_u32(b, 1017, 7));
             ASSERT_TRUE(msgbuilder_begin(b, 1028, MSGDATATYPE_Array));
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
             // The mark lies inside object 10009, so this object stays open and still needs its
             // own end. The array dropped here had already been closed.
             msgbuilder_rewind(b, inner);
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
             ASSERT_TRUE(msgbuilder_begin(b, 10010, MSGDATATYPE_Array));
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
             ASSERT_TRUE(msgbuilder_end(b, nullptr));
             ASSERT_TRUE(msgbuilder_add_bool(b, 1092, true));
         }},
    };
    for (const FixtureCase& c : cases) {
        dirty_block();
        const Bytes built = build(c);
        EXPECT_EQ(msg_difference(built, msg_fixture(c.file)), "equal") << c.file;
        EXPECT_TRUE(msg_is_valid(test::msg_of(built))) << c.file;
    }
}

TEST_F(MsgBuilderTest, TextsWithANulByteAreRefused) {
    msgbuilder_lock(builder);
    ASSERT_TRUE(msgbuilder_begin(builder, 10000, MSGDATATYPE_Object));
    // A record over five bytes with a NUL inside (no string function would make one).
    const string_t text = QM_STATIC_STRING("ab\0cd");
    // Confirms that the length counts past the NUL; a length of 2 would make the refusal below
    // test nothing.
    ASSERT_EQ(string_length(text), 5u);
    EXPECT_FALSE(msgbuilder_add_str(builder, 10006, text));
    // The root is still open here. Unlocking without an end abandons the unfinished message.
    msgbuilder_unlock(builder);
}

TEST_F(MsgBuilderTest, APayloadAboveTheLimitIsRefusedBeforeItIsRead) {
    u8 small[4] = {1, 2, 3, 4};
    buffer_t huge{};
    // Refers to far more bytes than exist: the builder must refuse on the size alone.
    huge.ptr = small;
    // One byte over the limit, added in 64 bits so that the sum cannot wrap. Only four bytes
    // really exist behind the pointer.
    huge.num_bytes = u64(MSGDATA_MAX_BYTES) + 1;
    huge.storage = BUFFERSTORAGE_ConstReference;
    msgbuilder_lock(builder);
    ASSERT_TRUE(msgbuilder_begin(builder, 10000, MSGDATATYPE_Object));
    EXPECT_FALSE(msgbuilder_add_raw(builder, 10008, huge));
    // The message and root headers take 80 bytes, so the bound leaves some slack but none for a
    // payload of that size.
    EXPECT_LT(builder.size, 200u) << "nothing was written";
    msgbuilder_unlock(builder);
}

TEST_F(MsgBuilderTest, NestingStopsAtTheDepthLimitAndTheDeepestMessageIsValid) {
    msgbuilder_lock(builder);
    ASSERT_TRUE(msgbuilder_begin(builder, 10000, MSGDATATYPE_Array));
    // The root is the first level, so the loop starts at 1 and opens MSG_MAX_DEPTH - 1 further
    // arrays.
    for (u32 depth = 1; depth < MSG_MAX_DEPTH; ++depth)
        ASSERT_TRUE(msgbuilder_begin(builder, 0, MSGDATATYPE_Array)) << depth;
    // The limit applies to containers; a plain value still fits into the deepest one.
    ASSERT_TRUE(msgbuilder_add_u32(builder, 0, 5));
    EXPECT_FALSE(msgbuilder_begin(builder, 0, MSGDATATYPE_Array)) << "one container too many";
    msg_t* msg = nullptr;
    // The refused begin must not count as an open container: exactly as many ends as successful
    // begins close the message, and the last one, for the root, delivers it.
    for (u32 depth = 1; depth < MSG_MAX_DEPTH; ++depth)
        ASSERT_TRUE(msgbuilder_end(builder, nullptr));
    ASSERT_TRUE(msgbuilder_end(builder, &msg));
    EXPECT_TRUE(msg_is_valid(msg));
    msgbuilder_unlock(builder);
}

TEST_F(MsgBuilderTest, MisuseIsReportedAndRefused) {
    expectAssertions();
    struct Case {
        const char* assertion;
        // Operations without a result return false here, so the common check for a refusal holds
        // for them too.
        std::function<bool(msgbuilder_t&)> misuse; // gives the operation's result
    };
    const std::vector<Case> cases = {
        {"obj.is_locked", [](msgbuilder_t& b) { return msgbuilder_begin(b, 1, MSGDATATYPE_Object); }},
        {"obj.is_locked",
         [](msgbuilder_t& b) {
             msgbuilder_unlock(b);
             return false;
         }},
        {"obj.is_locked == false",
         [](msgbuilder_t& b) {
             msgbuilder_lock(b);
             msgbuilder_lock(b);
             // The second lock is reported but leaves the builder locked, so this single unlock
             // raises no further assertion and the count stays at 1.
             msgbuilder_unlock(b);
             return false;
         }},
        {"obj.depth > 0",
         [](msgbuilder_t& b) {
             msgbuilder_lock(b);
             const bool ok = msgbuilder_add_u32(b, 1, 1);
             msgbuilder_unlock(b);
             return ok;
         }},
        {"datatype == MSGDATATYPE_Object || datatype == MSGDATATYPE_Array",
         [](msgbuilder_t& b) {
             msgbuilder_lock(b);
             const bool ok = msgbuilder_begin(b, 1, MSGDATATYPE_U32);
             msgbuilder_unlock(b);
             return ok;
         }},
        {"msg != nullptr",
         [](msgbuilder_t& b) {
             msgbuilder_lock(b);
             msgbuilder_begin(b, 1, MSGDATATYPE_Object);
             // This end closes the root, where an output pointer is required; for inner containers
             // nullptr is fine.
             msgbuilder_end(b, nullptr);
             msgbuilder_unlock(b);
             return false;
         }},
        {"num_bytes > 0",
         [](msgbuilder_t& b) {
             msg_t empty{};
             msg_t* out = nullptr;
             msgbuilder_lock(b);
             const bool ok = msgbuilder_add_msg(b, &empty, &out);
             msgbuilder_unlock(b);
             // The case passes only if the call fails and also leaves the output pointer null.
             return ok || out != nullptr;
         }},
    };
    for (const Case& c : cases) {
        // A separate builder for each case keeps the state left by one misuse out of the next.
        msgbuilder_t b{};
        msgbuilder_init(b);
        AssertCapture asserts;
        EXPECT_FALSE(c.misuse(b)) << c.assertion;
        EXPECT_EQ(asserts.count(), 1u) << c.assertion;
        // The newline ends the asserted expression, so \"obj.is_locked\" does not also match
        // \"obj.is_locked == false\".
        EXPECT_NE(asserts.last().find(std::string("ASSERT: ") + c.assertion + "\n"), std::string::npos)
            << "expected " << c.assertion << ", got " << asserts.last();
        msgbuilder_term(b);
    }
}

TEST_F(MsgBuilderTest, EndWithNothingOpenAndCopiesOfNoMessageFail) {
    msgbuilder_lock(builder);
    // Any non-null address will do: it is never read through and only makes the clearing visible.
    // It is set again below because the first call has already cleared it.
    msg_t* out = reinterpret_cast<msg_t*>(&builder);
    EXPECT_FALSE(msgbuilder_end(builder, &out));
    EXPECT_EQ(out, nullptr) << "the output is cleared first";
    out = reinterpret_cast<msg_t*>(&builder);
    EXPECT_FALSE(msgbuilder_add_msg(builder, nullptr, &out));
    EXPECT_EQ(out, nullptr);
    msgbuilder_unlock(builder);
}

} // namespace
} // namespace qm
