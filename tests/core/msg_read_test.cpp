// Header and node readers, field lookup with a cursor, the numeric conversions, the finders and the
// sync helpers.

#include "qm/core/msg.h"

#include "qm/core/buffer.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"

#include "core/msg_fixtures.h"
#include "support/core_fixture.h"

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace qm {
namespace {

using test::AssertCapture;
using test::Bytes;

// Builds small messages in one builder and reads them back through the field readers. A test
// passes a lambda that adds fields, gets the root node and walks or searches its children. The
// builder stays locked after a build, so the message and the nodes in it can be used until the
// next build or the teardown releases them. A test that builds twice must therefore stop using the
// first root, its children and any references into them before the second build.
class MsgReadTest : public test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        msgbuilder_init(builder);
    }
    // The last build usually leaves the builder locked, while tests that only use a fixture file
    // never lock it, hence the check. The builder is terminated before the base teardown so that
    // its memory is gone when the base class finishes.
    void TearDown() override {
        if (builder.is_locked) msgbuilder_unlock(builder);
        msgbuilder_term(builder);
        CoreTest::TearDown();
    }

    // Builds a message in the builder (left locked, so the message stays) and gives its root.
    const msgdata_t* build(const std::function<void(msgbuilder_t&)>& fields,
                           MsgDataType root = MSGDATATYPE_Object) {
        // A lock left by an earlier build is released first, which ends the life of that earlier
        // message. Tables of cases rely on this: they call build once for each case without any
        // cleanup of their own.
        if (builder.is_locked) msgbuilder_unlock(builder);
        msgbuilder_lock(builder);
        EXPECT_TRUE(msgbuilder_begin(builder, 10000, root));
        fields(builder);
        // Cleared first, so that a failed end cannot leave the pointer on the previous message.
        // The checks here are EXPECT and not ASSERT because ASSERT returns without a value, which
        // does not compile in a function that returns a pointer.
        msg = nullptr;
        EXPECT_TRUE(msgbuilder_end(builder, &msg));
        EXPECT_TRUE(msg_is_valid(msg));
        return msg ? msg_data(msg) : nullptr;
    }

    // The root's children in order.
    std::vector<const msgdata_t*> children(const msgdata_t* parent) {
        std::vector<const msgdata_t*> out;
        // A null child asks for the first one, and each child found is passed back to get its
        // successor. The walk ends on null, so an empty container gives an empty vector.
        for (const msgdata_t* c = msgdata_next_child(parent, nullptr); c; c = msgdata_next_child(parent, c))
            out.push_back(c);
        return out;
    }

    // Tells a reference into the message from a copy by its address alone: the range runs from the
    // first header byte up to, but not including, the byte after the message. It measures against
    // the message built last, so call it before another build.
    bool inside_message(const void* p) const {
        const u8* b = reinterpret_cast<const u8*>(msg);
        return p >= b && p < b + msg_num_bytes(msg);
    }

    msgbuilder_t builder{};
    // Points into the builder's memory and is not freed here. It stays null in tests that never
    // call build.
    msg_t* msg = nullptr;
};

TEST_F(MsgReadTest, HeaderReadersGiveEveryHeaderField) {
    Bytes bytes = test::msg_fixture("header_only_nack.bin");
    const msg_t* m = test::msg_of(bytes);
    EXPECT_EQ(msg_num_bytes(m), 64u);
    EXPECT_EQ(msg_id(m), 2029);
    EXPECT_EQ(msg_seq_num(m), 7u);
    EXPECT_EQ(msg_user_id(m), 9u);
    EXPECT_EQ(msg_type(m), MSGTYPE_Reply);
    EXPECT_EQ(msg_flags(m), MSGFLAG_Nack);
    EXPECT_TRUE(msg_is_nack(m));
    EXPECT_EQ(msg_src(m), 3u);
    EXPECT_EQ(msg_src_session(m), 4u);
    EXPECT_EQ(msg_dst(m), 5u);
    EXPECT_EQ(msg_dst_session(m), 6u);
    // The fixture is a bare header of 64 bytes. With nothing after it there is no root node, and
    // the reader gives null instead of a pointer just past the end.
    EXPECT_EQ(msg_data(m), nullptr);

    // The type is the low byte; the upper three are not read.
    test::msg_of(bytes)->msg_type = 0xABCDEF00u | MSGTYPE_Event;
    // The write above went through a second pointer to the same bytes, so m sees it. The stored
    // word is the event type with 0xABCDEF in its upper three bytes; a reader that compared the
    // whole word would not recognise the type.
    EXPECT_EQ(msg_type(m), MSGTYPE_Event);
}

TEST_F(MsgReadTest, ANullMessageIsReportedAndReadsAsZero) {
    expectAssertions();
    AssertCapture asserts;
    EXPECT_EQ(msg_num_bytes(nullptr), 0u);
    EXPECT_EQ(msg_data(nullptr), nullptr);
    EXPECT_FALSE(msg_is_nack(nullptr));
    // Three calls, three reports: each reader reports the null once and then returns its zero
    // value, without reading on or reporting again from a nested call.
    EXPECT_EQ(asserts.count(), 3u);
    EXPECT_NE(asserts.last().find("ASSERT: obj != nullptr"), std::string::npos) << asserts.last();
}

TEST_F(MsgReadTest, ChildrenAreWalkedInTheOrderWritten) {
    // The nested begin and end leave an empty Object between two numbers. The end with a null
    // result pointer closes only that Object, so field 3 lands in the root again and must show up
    // as the third child.
    const msgdata_t* root = build([](msgbuilder_t& b) {
        msgbuilder_add_u32(b, 1, 10);
        msgbuilder_begin(b, 2, MSGDATATYPE_Object);
        msgbuilder_end(b, nullptr);
        msgbuilder_add_u32(b, 3, 30);
    });
    const std::vector<const msgdata_t*> kids = children(root);
    ASSERT_EQ(kids.size(), 3u);
    EXPECT_EQ(msgdata_field(kids[0]), 1);
    EXPECT_EQ(msgdata_field(kids[1]), 2);
    EXPECT_EQ(msgdata_type(kids[1]), MSGDATATYPE_Object);
    EXPECT_EQ(msgdata_next_child(kids[1], nullptr), nullptr) << "an empty Object has no children";
    // An empty Object still counts 16 bytes, so a size of zero is no test for an empty Object. The
    // null first child above is.
    EXPECT_EQ(msgdata_num_bytes(kids[1]), 16u);
    EXPECT_EQ(msgdata_field(kids[2]), 3);
    EXPECT_EQ(msgdata_num_bytes(kids[2]), 4u);
}

TEST_F(MsgReadTest, FindWrapsRoundAndNeverReturnsTheCursor) {
    // Children by index: 0 field 1, 1 field 2, 2 field 3, 3 field 2, 4 field 4.
    const msgdata_t* root = build([](msgbuilder_t& b) {
        for (u16 field : {1, 2, 3, 2, 4})
            msgbuilder_add_u32(b, field, field);
    });
    const std::vector<const msgdata_t*> kids = children(root);
    ASSERT_EQ(kids.size(), 5u);
    struct Case {
        int cursor; // index, or -1 for none
        u16 field;
        int found; // index, or -1 for null
    };
    // With a cursor the search starts behind it, wraps at the end and stops before reaching it
    // again. Cursor 3 and field 2: children 4 and 0 do not match, child 1 does. Cursor 0 and field
    // 1: children 1 to 4 do not match and the result is null, although child 0 itself carries the
    // field. Looking up a unique field twice with the same cursor therefore fails the second time.
    const Case cases[] = {
        {-1, 2, 1}, {-1, 4, 4}, {-1, 9, -1}, // without a cursor: the first match
        {1, 2, 3},                           // forward from the cursor
        {3, 2, 1},                           // wraps round to an earlier child
        {4, 2, 1},                           // cursor on the last child
        {2, 1, 0},                           // wraps round to the first child
        {0, 1, -1},                          // only the cursor carries the field
        {4, 4, -1},                          // the same on the last child
        {2, 9, -1},
    };
    for (const Case& c : cases) {
        const msgdata_t* cursor = c.cursor < 0 ? nullptr : kids[size_t(c.cursor)];
        const msgdata_t* expected = c.found < 0 ? nullptr : kids[size_t(c.found)];
        // Node addresses are compared, not field numbers, because children 1 and 3 both carry
        // field 2 and only the address shows which one was found.
        EXPECT_EQ(msgdata_find(root, cursor, c.field), expected)
            << "cursor " << c.cursor << ", field " << c.field << ", expected child " << c.found;
    }
}

TEST_F(MsgReadTest, ExactReadersGiveTheStoredValues) {
    // The integers sit at the limits of their types, so a reader that used the wrong width or sign
    // would change them. The children are read by index below, which relies on their coming back
    // in the order added here.
    const msgdata_t* root = build([](msgbuilder_t& b) {
        msgbuilder_add_bool(b, 1, true);
        msgbuilder_add_s32(b, 2, INT32_MIN);
        msgbuilder_add_u32(b, 3, UINT32_MAX);
        msgbuilder_add_s64(b, 4, INT64_MIN);
        msgbuilder_add_u64(b, 5, UINT64_MAX);
        msgbuilder_add_f32(b, 6, -2.75f);
        msgbuilder_add_str(b, 7, String("Straße"));
    });
    const std::vector<const msgdata_t*> k = children(root);
    ASSERT_EQ(k.size(), 7u);
    bool flag = false;
    s32 a = 0;
    u32 b = 0;
    s64 c = 0;
    u64 d = 0;
    f32 e = 0;
    String text;
    ASSERT_TRUE(msgdata_get_bool(k[0], flag));
    ASSERT_TRUE(msgdata_get_s32(k[1], a));
    ASSERT_TRUE(msgdata_get_u32(k[2], b));
    ASSERT_TRUE(msgdata_get_s64(k[3], c));
    ASSERT_TRUE(msgdata_get_u64(k[4], d));
    ASSERT_TRUE(msgdata_get_f32(k[5], e));
    ASSERT_TRUE(msgdata_get_str(k[6], text));
    EXPECT_TRUE(flag);
    EXPECT_EQ(a, INT32_MIN);
    EXPECT_EQ(b, UINT32_MAX);
    EXPECT_EQ(c, INT64_MIN);
    EXPECT_EQ(d, UINT64_MAX);
    EXPECT_EQ(e, -2.75f);
    EXPECT_STREQ(string_cstr(text), "Straße");
    // The length counts bytes, not characters: the six letters take 7 bytes because ß needs two in
    // UTF-8.
    EXPECT_EQ(string_length(text), 7u);
    // The exact text reader refers to the bytes in the message instead of copying them. Such a
    // text must not be used after the message is gone; the finder without "ref" in its name gives
    // a copy.
    EXPECT_TRUE(inside_message(string_cstr(text))) << "msgdata_get_str copied the text";
}

TEST_F(MsgReadTest, ABoolReadsAsTheByteItHolds) {
    const msgdata_t* root = build([](msgbuilder_t& b) { msgbuilder_add_bool(b, 1, true); });
    msgdata_t* node = const_cast<msgdata_t*>(msgdata_next_child(root, nullptr));
    // The value's offset counts from the start of its node, so the byte is reached by indexing
    // from the node itself. It is set to 2 to show that any non-zero byte reads as true; a reader
    // that compared with 1 would give false.
    reinterpret_cast<u8*>(node)[node->base_offset] = 2;
    bool flag = false;
    ASSERT_TRUE(msgdata_get_bool(node, flag));
    EXPECT_TRUE(flag);
    ASSERT_TRUE(msgdata_find_bool(root, nullptr, 1, flag));
    EXPECT_TRUE(flag);
}

TEST_F(MsgReadTest, ExactReadersReportAnotherDatatypeOrSize) {
    expectAssertions();
    const msgdata_t* root = build([](msgbuilder_t& b) {
        msgbuilder_add_str(b, 1, String("x"));
        msgbuilder_add_u32(b, 2, 5);
        msgbuilder_add_u32(b, 3, 6);
    });
    const msgdata_t* str = msgdata_find(root, nullptr, 1);
    const msgdata_t* num = msgdata_find(root, nullptr, 2);
    // A node that claims to be an S64 but holds 4 bytes.
    msgdata_t* short_s64 = const_cast<msgdata_t*>(msgdata_find(root, nullptr, 3));
    // Only the datatype changes; the node still says 4 bytes. If the readers checked the type
    // alone, they would take 8 bytes and run 4 past the stored value, so the size needs its own
    // check.
    short_s64->datatype = MSGDATATYPE_S64;
    struct Case {
        const char* assertion;
        std::function<bool()> read;
    };
    // Each case ties a call to the exact condition it must report. The relabelled node appears
    // twice, since the converting reader also reports a wrong size, although it refuses a wrong
    // datatype quietly. The last case asks a U32 for children, which is reported too and not just
    // answered with null.
    const std::vector<Case> cases = {
        {"msgdata_type(obj) == MSGDATATYPE_Bool",
         [&] {
             bool v = false;
             return msgdata_get_bool(str, v);
         }},
        {"msgdata_type(obj) == MSGDATATYPE_S32",
         [&] {
             s32 v = 0;
             return msgdata_get_s32(str, v);
         }},
        {"msgdata_type(obj) == MSGDATATYPE_S64",
         [&] {
             s64 v = 0;
             return msgdata_get_s64(num, v);
         }},
        {"msgdata_num_bytes(obj) == sizeof(int64_t)",
         [&] {
             s64 v = 0;
             return msgdata_get_s64(short_s64, v);
         }},
        {"msgdata_num_bytes(obj) == sizeof(int64_t)",
         [&] {
             s64 v = 0;
             return msgdata_to_s64(short_s64, v);
         }},
        {"msgdata_type(obj) == MSGDATATYPE_F32",
         [&] {
             f32 v = 0;
             return msgdata_get_f32(num, v);
         }},
        {"msgdata_type(obj) == MSGDATATYPE_Str",
         [&] {
             String v;
             return msgdata_get_str(num, v);
         }},
        {"msgdata_type(obj) == MSGDATATYPE_AStr",
         [&] {
             Stringarray v;
             return msgdata_get_astr(num, v);
         }},
        {"msgdata_type(obj) == MSGDATATYPE_Object || msgdata_type(obj) == MSGDATATYPE_Array",
         [&] { return msgdata_next_child(num, nullptr) != nullptr; }},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps the count to that one call.
        AssertCapture asserts;
        EXPECT_FALSE(c.read()) << c.assertion;
        // One report means the reader stops at its first failed check. Reading the U32 as an S64
        // has both the wrong type and the wrong size, yet only the type is reported.
        EXPECT_EQ(asserts.count(), 1u) << c.assertion;
        // The line feed at the end makes the match cover the whole condition. Without it, a longer
        // condition that merely starts with the same text would pass.
        EXPECT_NE(asserts.last().find(std::string("ASSERT: ") + c.assertion + "\n"), std::string::npos)
            << "expected " << c.assertion << ", got " << asserts.last();
    }
    // The finders and conversions refuse quietly.
    AssertCapture asserts;
    s64 v = 0;
    String text;
    EXPECT_FALSE(msgdata_to_s64(str, v));
    EXPECT_FALSE(msgdata_find_str(root, nullptr, 2, text));
    EXPECT_EQ(asserts.count(), 0u) << asserts.last();
}

// Integer sources always convert. They are widened by their own sign and then cut to the low bits
// of the target: S32 -1 becomes 2^64 - 1 as u64, U32 max stays 4294967295 as s64, and S64 2^32 + 5
// becomes 5 in both 32-bit types. Str, Bool and Raw are refused for all four targets, even a Str
// that holds a digit.
TEST_F(MsgReadTest, NumericConversionsFollowTheTable) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Expect {
        bool ok;
        // One type has to hold values from -2^63 up to 2^64 - 1. A long double with a 64-bit
        // significand holds them exactly; a double would round 2^64 - 1 up to 2^64.
        long double value;
    };
    struct Case {
        const char* name;
        std::function<void(msgbuilder_t&)> add;
        Expect s32v, u32v, s64v, u64v;
    };
    // Stands for a refusal. Its value is not compared; the target variable must keep what it held
    // before the call.
    const Expect no{false, 0};
    // F32 sources drop the fraction first and are then checked for range, so -0.5 becomes 0 and is
    // accepted even as u64, while -3.9 becomes -3 and is refused there. For s32, -2^31 fits and
    // 2^31 does not. The u32 column acts as if the value went through s64 and kept its low 32
    // bits: -3e9 gives 4294967296 - 3000000000 = 1294967296, -2^63 gives 0, and 2^63 is refused
    // because s64 cannot hold it. NaN and the infinities are refused everywhere.
    const std::vector<Case> cases = {
        {"S32 -1",
         [](msgbuilder_t& b) { msgbuilder_add_s32(b, 1, -1); },
         {true, -1},
         {true, 4294967295.0L},
         {true, -1},
         {true, 18446744073709551615.0L}},
        {"U32 max",
         [](msgbuilder_t& b) { msgbuilder_add_u32(b, 1, UINT32_MAX); },
         {true, -1},
         {true, 4294967295.0L},
         {true, 4294967295.0L},
         {true, 4294967295.0L}},
        {"S64 -2",
         [](msgbuilder_t& b) { msgbuilder_add_s64(b, 1, -2); },
         {true, -2},
         {true, 4294967294.0L},
         {true, -2},
         {true, 18446744073709551614.0L}},
        {"S64 2^32+5",
         [](msgbuilder_t& b) { msgbuilder_add_s64(b, 1, (s64(1) << 32) + 5); },
         {true, 5},
         {true, 5},
         {true, 4294967301.0L},
         {true, 4294967301.0L}},
        {"U64 max",
         [](msgbuilder_t& b) { msgbuilder_add_u64(b, 1, UINT64_MAX); },
         {true, -1},
         {true, 4294967295.0L},
         {true, -1},
         {true, 18446744073709551615.0L}},
        {"F32 3.9",
         [](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, 3.9f); },
         {true, 3},
         {true, 3},
         {true, 3},
         {true, 3}},
        {"F32 -3.9",
         [](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, -3.9f); },
         {true, -3},
         {true, 4294967293.0L},
         {true, -3},
         no},
        {"F32 -0.5",
         [](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, -0.5f); },
         {true, 0},
         {true, 0},
         {true, 0},
         {true, 0}},
        {"F32 NaN", [&](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, nan); }, no, no, no, no},
        {"F32 +inf", [&](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, inf); }, no, no, no, no},
        {"F32 -inf", [&](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, -inf); }, no, no, no, no},
        {"F32 3e9",
         [](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, 3e9f); },
         no,
         {true, 3000000000.0L},
         {true, 3000000000.0L},
         {true, 3000000000.0L}},
        {"F32 -3e9",
         [](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, -3e9f); },
         no,
         {true, 1294967296.0L},
         {true, -3000000000.0L},
         no},
        {"F32 -2^31",
         [](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, -2147483648.0f); },
         {true, -2147483648.0L},
         {true, 2147483648.0L},
         {true, -2147483648.0L},
         no},
        {"F32 2^31",
         [](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, 2147483648.0f); },
         no,
         {true, 2147483648.0L},
         {true, 2147483648.0L},
         {true, 2147483648.0L}},
        {"F32 -2^63",
         [](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, -9223372036854775808.0f); },
         no,
         {true, 0},
         {true, -9223372036854775808.0L},
         no},
        {"F32 2^63",
         [](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, 9223372036854775808.0f); },
         no,
         no,
         no,
         {true, 9223372036854775808.0L}},
        {"F32 2^64", [](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, 18446744073709551616.0f); }, no, no, no,
         no},
        {"Str", [](msgbuilder_t& b) { msgbuilder_add_str(b, 1, String("7")); }, no, no, no, no},
        {"Bool", [](msgbuilder_t& b) { msgbuilder_add_bool(b, 1, true); }, no, no, no, no},
        {"Raw", [](msgbuilder_t& b) { msgbuilder_add_raw(b, 1, buffer_t{}); }, no, no, no, no},
    };
    for (const Case& c : cases) {
        // Each build replaces the message of the case before, so this node is valid for one pass
        // of the loop only.
        const msgdata_t* node = msgdata_next_child(build(c.add), nullptr);
        ASSERT_NE(node, nullptr) << c.name;
        // 99 is not an expected result of any case. If it is still there after a refusal, the
        // conversion has left the caller's variable alone; if it is there after a success, nothing
        // was stored.
        s32 a = 99;
        u32 b = 99;
        s64 d = 99;
        u64 e = 99;
        EXPECT_EQ(msgdata_to_s32(node, a), c.s32v.ok) << c.name << " to s32";
        EXPECT_EQ(msgdata_to_u32(node, b), c.u32v.ok) << c.name << " to u32";
        EXPECT_EQ(msgdata_to_s64(node, d), c.s64v.ok) << c.name << " to s64";
        EXPECT_EQ(msgdata_to_u64(node, e), c.u64v.ok) << c.name << " to u64";
        EXPECT_EQ((long double)a, c.s32v.ok ? c.s32v.value : 99) << c.name << " to s32";
        EXPECT_EQ((long double)b, c.u32v.ok ? c.u32v.value : 99) << c.name << " to u32";
        EXPECT_EQ((long double)d, c.s64v.ok ? c.s64v.value : 99) << c.name << " to s64";
        EXPECT_EQ((long double)e, c.u64v.ok ? c.u64v.value : 99) << c.name << " to u64";
    }
}

TEST_F(MsgReadTest, ConversionToF32RoundsEveryNumericType) {
    struct Case {
        const char* name;
        std::function<void(msgbuilder_t&)> add;
        float expected;
    };
    // Values that f32 cannot hold go to the nearest one it can. -16777217 is -(2^24 + 1), halfway
    // between two floats, and the tie goes to the even one, -16777216. The U64 maximum must come
    // out as 2^64; read as signed it would be -1.
    const std::vector<Case> cases = {
        {"S32", [](msgbuilder_t& b) { msgbuilder_add_s32(b, 1, -16777217); }, -16777216.0f},
        {"U32", [](msgbuilder_t& b) { msgbuilder_add_u32(b, 1, UINT32_MAX); }, 4294967296.0f},
        {"S64", [](msgbuilder_t& b) { msgbuilder_add_s64(b, 1, -(s64(1) << 40)); }, -1099511627776.0f},
        {"U64 as unsigned", [](msgbuilder_t& b) { msgbuilder_add_u64(b, 1, UINT64_MAX); },
         18446744073709551616.0f},
        {"F32", [](msgbuilder_t& b) { msgbuilder_add_f32(b, 1, 0.1f); }, 0.1f},
    };
    for (const Case& c : cases) {
        const msgdata_t* node = msgdata_next_child(build(c.add), nullptr);
        f32 value = 0;
        ASSERT_TRUE(msgdata_to_f32(node, value)) << c.name;
        EXPECT_EQ(value, c.expected) << c.name;
    }
    const msgdata_t* text =
        msgdata_next_child(build([](msgbuilder_t& b) { msgbuilder_add_str(b, 1, String("1")); }), nullptr);
    // The 5 must survive the refused conversion of a text.
    f32 value = 5;
    EXPECT_FALSE(msgdata_to_f32(text, value));
    EXPECT_EQ(value, 5.0f);
}

TEST_F(MsgReadTest, FindersMoveTheCursorAsSpecifiedForEachKind) {
    // Children: 0 U32 field 1, 1 Str field 2, 2 F32 field 3, 3 U32 field 4, 4 Raw field 5.
    const msgdata_t* root = build([](msgbuilder_t& b) {
        msgbuilder_add_u32(b, 1, 1);
        msgbuilder_add_str(b, 2, String("text"));
        msgbuilder_add_f32(b, 3, 3.9f);
        msgbuilder_add_u32(b, 4, 4);
        msgbuilder_add_raw(b, 5, buffer_t{});
    });
    const std::vector<const msgdata_t*> k = children(root);
    struct Case {
        const char* name;
        // Takes the address of the cursor, or null when the caller keeps none.
        std::function<bool(const msgdata_t**)> find;
        bool ok;
        int cursor_after; // index of the node the cursor is on afterwards (it starts on child 0)
    };
    // The numeric and bool finders move the cursor to the node that carries the field even when
    // they refuse its type: u32 on the Str fails but leaves the cursor on child 1. The str and
    // astr finders move it only on success, so str on the U32 leaves it on child 0. An absent
    // field does not move it. A caller that goes on after a failed find starts from a different
    // child depending on the kind.
    const std::vector<Case> cases = {
        {"find_u32 on a Str",
         [&](const msgdata_t** c) {
             u32 v = 0;
             return msgdata_find_u32(root, c, 2, v);
         },
         false, 1},
        {"find_u32 on an F32 holding 3.9",
         [&](const msgdata_t** c) {
             u32 v = 0;
             return msgdata_find_u32(root, c, 3, v) && v == 3;
         },
         true, 2},
        {"find_bool on a U32",
         [&](const msgdata_t** c) {
             bool v = false;
             return msgdata_find_bool(root, c, 4, v);
         },
         false, 3},
        {"find_str on a U32",
         [&](const msgdata_t** c) {
             String v;
             return msgdata_find_str(root, c, 4, v);
         },
         false, 0},
        {"find_str_ref on a Str",
         [&](const msgdata_t** c) {
             String v;
             return msgdata_find_str_ref(root, c, 2, v) && string_eq(v, string_make("text"));
         },
         true, 1},
        {"find_astr on a Str",
         [&](const msgdata_t** c) {
             Stringarray v;
             return msgdata_find_astr(root, c, 2, v);
         },
         false, 0},
        {"find_raw on a U32",
         [&](const msgdata_t** c) {
             BufferScope v;
             return msgdata_find_raw(root, c, 1, v);
         },
         false, 0},
        {"find_raw on an empty Raw",
         [&](const msgdata_t** c) {
             BufferScope v;
             return msgdata_find_raw(root, c, 5, v);
         },
         true, 4},
        {"find_s64 of an absent field",
         [&](const msgdata_t** c) {
             s64 v = 0;
             return msgdata_find_s64(root, c, 9, v);
         },
         false, 0},
    };
    for (const Case& c : cases) {
        const msgdata_t* cursor = k[0];
        EXPECT_EQ(c.find(&cursor), c.ok) << c.name;
        EXPECT_EQ(cursor, k[size_t(c.cursor_after)]) << c.name;
        // The same lookup again without a cursor: it starts at the first child, must give the same
        // answer and must cope with the null pointer.
        EXPECT_EQ(c.find(nullptr), c.ok) << c.name << " without a cursor";
    }
}

TEST_F(MsgReadTest, CopiesOutliveTheMessageAndReferencesPointIntoIt) {
    const msgdata_t* root = build([](msgbuilder_t& b) {
        msgbuilder_add_str(b, 1, String("camera one"));
        Stringarray list;
        stringarray_append(list, string_make("a"));
        stringarray_append(list, string_make(""));
        stringarray_append(list, string_make("bc"));
        msgbuilder_add_astr(b, 2, list);
        BufferScope raw;
        // The length is given as 3 because the literal has a fourth byte, its terminating zero,
        // that does not belong to the data.
        buffer_set(raw, "\x01\x02\x03", 3);
        msgbuilder_add_raw(b, 3, raw);
    });
    String text_copy;
    Stringarray list_copy;
    BufferScope raw_copy;
    ASSERT_TRUE(msgdata_find_str(root, nullptr, 1, text_copy));
    ASSERT_TRUE(msgdata_find_astr(root, nullptr, 2, list_copy));
    ASSERT_TRUE(msgdata_find_raw(root, nullptr, 3, raw_copy));
    // These checks come before the second build, because inside_message compares with the message
    // that is current at the time.
    EXPECT_FALSE(inside_message(string_cstr(text_copy)));
    EXPECT_FALSE(inside_message(stringarray_data(list_copy)));
    EXPECT_FALSE(inside_message(buffer_ptr(raw_copy)));
    {
        // References live only as long as the message: they end before it is overwritten.
        String text_ref;
        Stringarray list_ref;
        BufferScope raw_ref;
        ASSERT_TRUE(msgdata_find_str_ref(root, nullptr, 1, text_ref));
        ASSERT_TRUE(msgdata_find_astr_ref(root, nullptr, 2, list_ref));
        ASSERT_TRUE(msgdata_find_raw_ref(root, nullptr, 3, raw_ref));
        EXPECT_TRUE(inside_message(string_cstr(text_ref)));
        EXPECT_TRUE(inside_message(stringarray_data(list_ref)));
        EXPECT_TRUE(inside_message(buffer_ptr(raw_ref)));
        EXPECT_STREQ(string_cstr(text_ref), "camera one");
        ASSERT_EQ(stringarray_size(list_ref), 3u);
        EXPECT_STREQ(string_cstr(stringarray_get(list_ref, 2)), "bc");
    }

    // Overwrite the block with another message: the copies keep their content.
    build([](msgbuilder_t& b) {
        BufferScope junk;
        // 500 bytes are far more than the three short values above, so their place in the block is
        // written over.
        buffer_set(junk, std::string(500, 'x').data(), 500);
        msgbuilder_add_raw(b, 9, junk);
    });
    EXPECT_STREQ(string_cstr(text_copy), "camera one");
    ASSERT_EQ(stringarray_size(list_copy), 3u);
    EXPECT_STREQ(string_cstr(stringarray_get(list_copy, 0)), "a");
    EXPECT_STREQ(string_cstr(stringarray_get(list_copy, 1)), "");
    EXPECT_STREQ(string_cstr(stringarray_get(list_copy, 2)), "bc");
    // Comparing whole vectors checks the length along with the content; a copy that was too long
    // or too short fails as well.
    EXPECT_EQ(Bytes(buffer_ptr(raw_copy), buffer_ptr(raw_copy) + buffer_num_bytes(raw_copy)),
              Bytes({1, 2, 3}));
}

TEST_F(MsgReadTest, EmptyTextsAndListsReadBackEmpty) {
    const msgdata_t* root = build([](msgbuilder_t& b) {
        msgbuilder_add_str(b, 1, String(""));
        Stringarray none;
        msgbuilder_add_astr(b, 2, none);
    });
    const msgdata_t* text = msgdata_find(root, nullptr, 1);
    const msgdata_t* list = msgdata_find(root, nullptr, 2);
    // An empty text still occupies one byte, its terminating zero, so a reference into the message
    // is a proper C string. An empty list has neither bytes nor an offset; following its offset of
    // 0 would lead back to the node itself.
    EXPECT_EQ(msgdata_num_bytes(text), 1u);
    EXPECT_EQ(msgdata_num_bytes(list), 0u);
    EXPECT_EQ(list->base_offset, 0u);
    // Both variables start with content, so a finder that reported success on an empty value
    // without storing it would leave the old content behind and fail the checks below.
    String s("was here");
    Stringarray a;
    stringarray_append(a, string_make("old"));
    ASSERT_TRUE(msgdata_find_str(root, nullptr, 1, s));
    ASSERT_TRUE(msgdata_find_astr(root, nullptr, 2, a));
    EXPECT_TRUE(string_is_empty(s));
    EXPECT_EQ(stringarray_size(a), 0u);
    String r;
    ASSERT_TRUE(msgdata_get_str(text, r));
    EXPECT_STREQ(string_cstr(r), "");
}

TEST_F(MsgReadTest, SyncStoresChangesAndNeverClearsTheFlag) {
    const msgdata_t* root = build([](msgbuilder_t& b) {
        msgbuilder_add_bool(b, 1, true);
        msgbuilder_add_u32(b, 2, 42);
        msgbuilder_add_str(b, 3, String("new name"));
        msgbuilder_add_str(b, 4, String("x"));
    });
    struct Case {
        const char* name;
        bool changed_before;
        // The flag goes in by reference and the result folds two checks into one. Where success is
        // expected, the lambdas join the result with the new value by "and". Where a refusal is
        // expected, they join it with "variable has changed" by "or", so false means both refused
        // and untouched.
        std::function<bool(bool&)> sync; // runs the sync, checks the variable, returns the result
        bool ok;
        bool changed_after;
    };
    // A sync sets the flag when the stored value differs and otherwise leaves it as it was, so one
    // flag can collect the changes of many fields. The second case shows it: the bool is equal,
    // but the flag was already true and stays true.
    const std::vector<Case> cases = {
        {"bool differs", false,
         [&](bool& ch) {
             bool v = false;
             return msgdata_sync_bool(root, nullptr, 1, ch, v) && v;
         },
         true, true},
        {"bool equal keeps an earlier change", true,
         [&](bool& ch) {
             bool v = true;
             return msgdata_sync_bool(root, nullptr, 1, ch, v) && v;
         },
         true, true},
        {"u32 equal", false,
         [&](bool& ch) {
             u32 v = 42;
             return msgdata_sync_u32(root, nullptr, 2, ch, v) && v == 42;
         },
         true, false},
        {"u32 differs", false,
         [&](bool& ch) {
             u32 v = 7;
             return msgdata_sync_u32(root, nullptr, 2, ch, v) && v == 42;
         },
         true, true},
        {"str differs", false,
         [&](bool& ch) {
             String v("old name");
             return msgdata_sync_str(root, nullptr, 3, ch, v) && string_eq(v, string_make("new name"));
         },
         true, true},
        {"str equal", false,
         [&](bool& ch) {
             String v("new name");
             return msgdata_sync_str(root, nullptr, 3, ch, v);
         },
         true, false},
        {"str prefix differs", false,
         [&](bool& ch) {
             // "new" is the beginning of "new name", so a comparison over the shorter length would
             // call them equal and miss the change.
             String v("new");
             return msgdata_sync_str(root, nullptr, 3, ch, v) && string_eq(v, string_make("new name"));
         },
         true, true},
        {"absent field", false,
         [&](bool& ch) {
             u32 v = 7;
             return msgdata_sync_u32(root, nullptr, 9, ch, v) || v != 7;
         },
         false, false},
        {"str of another type", false,
         [&](bool& ch) {
             String v("keep");
             return msgdata_sync_str(root, nullptr, 2, ch, v) || !string_eq(v, string_make("keep"));
         },
         false, false},
        {"bool of another type", true,
         [&](bool& ch) {
             // The flag starts as true here: a refused sync must not clear a change that an
             // earlier field reported.
             bool v = false;
             return msgdata_sync_bool(root, nullptr, 4, ch, v) || v;
         },
         false, true},
    };
    for (const Case& c : cases) {
        bool changed = c.changed_before;
        EXPECT_EQ(c.sync(changed), c.ok) << c.name;
        EXPECT_EQ(changed, c.changed_after) << c.name;
    }
    // A synced text is the variable's own copy.
    String name;
    bool changed = false;
    ASSERT_TRUE(msgdata_sync_str(root, nullptr, 3, changed, name));
    // The variable has to outlive the message, so the sync must not leave it referring to the
    // message's bytes.
    EXPECT_FALSE(inside_message(string_cstr(name)));
}

TEST_F(MsgReadTest, ReadingInWrittenOrderFindsEachFieldAtTheFirstStep) {
    const msgdata_t* root = build([](msgbuilder_t& b) {
        // Fields 1 to 50 hold twice their number, 2 to 100, so a value taken from a neighbouring
        // field shows up at once.
        for (u16 f = 1; f <= 50; ++f)
            msgbuilder_add_u32(b, f, f * 2u);
    });
    const msgdata_t* cursor = nullptr;
    for (u16 f = 1; f <= 50; ++f) {
        const msgdata_t* before = cursor;
        u32 value = 0;
        ASSERT_TRUE(msgdata_find_u32(root, &cursor, f, value));
        EXPECT_EQ(value, f * 2u);
        // Before the first lookup the cursor is null and the first child is expected, afterwards
        // the direct successor of the last one found. This keeps reading in order at one step for
        // each field: 50 steps here, where starting from the first child each time would take 1 +
        // 2 + ... + 50 = 1275.
        EXPECT_EQ(cursor, before ? msgdata_next_child(root, before) : msgdata_next_child(root, nullptr))
            << "field " << f << " was not the next child";
    }
}

} // namespace
} // namespace qm
