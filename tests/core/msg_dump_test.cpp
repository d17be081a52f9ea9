// The text dump of messages and nodes.

#include "qm/core/msg.h"

#include "qm/core/buffer.h"
#include "qm/core/msgnames.h"
#include "qm/core/msgnode.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"

#include "core/msg_fixtures.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <functional>
#include <string>

using qm::test::text_of;

namespace qm {
namespace {

// Builds the expected hex block with string_hexdump itself, so the tests below pin where the dump
// puts that block and how many bytes it covers, not the layout of the hex.
std::string hexdump(const void* bytes, u64 count) {
    String text;
    EXPECT_TRUE(string_hexdump(text, bytes, count));
    return text_of(text);
}

// Keeps one builder locked for the whole test. Tests use the message from build() only while that
// lock is held and do not free it.
class MsgDumpTest : public test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The names registered here are why 2029 is expected as PhotoUpdated and 10000 as
        // TestBool. Ids without a name, such as 4000 and 4321, are expected as numbers.
        msg_register_names();
        msgbuilder_init(builder);
        msgbuilder_lock(builder);
    }
    void TearDown() override {
        msgbuilder_unlock(builder);
        msgbuilder_term(builder);
        // The registered names are freed before the fixture counts the blocks left alive.
        msg_registry_term();
        // SetUp registers names without calling msg_registry_init itself, so the registry is put
        // back into its initialised state here.
        msg_registry_init();
        CoreTest::TearDown();
    }

    // The root Object is opened and closed here, so the callback must pair each msgbuilder_begin
    // of its own with a msgbuilder_end. One left open would make the last msgbuilder_end close
    // that node instead of the root.
    msg_t* build(u16 msg_id, const std::function<void(msgbuilder_t&)>& fields) {
        msg_t* msg = nullptr;
        EXPECT_TRUE(msgbuilder_begin(builder, msg_id, MSGDATATYPE_Object));
        fields(builder);
        EXPECT_TRUE(msgbuilder_end(builder, &msg));
        EXPECT_TRUE(msg_is_valid(msg));
        return msg;
    }

    std::string dump(const msg_t* msg) {
        String text;
        EXPECT_TRUE(msg_dump(msg, text));
        return text_of(text);
    }

    msgbuilder_t builder{};
};

// Compares the whole text, so order, indentation and line breaks all count. Fields 10006 and 10007
// are added twice, and each occurrence must get its own line in the order it was added.
TEST_F(MsgDumpTest, EveryDatatypeIsWrittenInItsForm) {
    const char raw_bytes[] = "abc";
    msg_t* msg = build(2029, [&](msgbuilder_t& b) {
        msgbuilder_add_bool(b, 10000, true);
        msgbuilder_add_s32(b, 10001, -5);
        // Above the s32 maximum of 2147483647: read as signed 32 bits it would come out as
        // -294967296.
        msgbuilder_add_u32(b, 10002, 4000000000u);
        msgbuilder_add_s64(b, 10003, -9000000000ll);
        msgbuilder_add_u64(b, 10004, UINT64_MAX);
        msgbuilder_add_f32(b, 10005, 1.5f);
        msgbuilder_add_str(b, 10006, String("Cam A"));
        Stringarray list;
        // The empty middle item must show up as "" and not be dropped.
        for (const char* s : {"a", "", "bc"})
            stringarray_append(list, string_make(s));
        msgbuilder_add_astr(b, 10007, list);
        Stringarray none;
        msgbuilder_add_astr(b, 10007, none);
        BufferScope raw;
        buffer_set(raw, raw_bytes, 3);
        msgbuilder_add_raw(b, 10008, raw);
        // Each open container indents its children by two spaces: field 4321 in the Object gets
        // two, the items of the Array inside it get four.
        msgbuilder_begin(b, 10009, MSGDATATYPE_Object);
        msgbuilder_add_u32(b, 4321, 1);
        msgbuilder_begin(b, 10010, MSGDATATYPE_Array);
        msgbuilder_add_u32(b, 0, 2);
        msgbuilder_add_bool(b, 0, false);
        msgbuilder_end(b, nullptr);
        msgbuilder_end(b, nullptr);
        // Both containers are closed by now, so this field belongs to the root again and is
        // expected without indentation.
        msgbuilder_add_str(b, 10006, String(""));
    });
    // The header values all differ, so a dump that swaps two fields cannot pass.
    msg->seq_num = 11;
    msg->user_id = 12;
    msg->src_id = 13;
    msg->dst_id = 14;
    msg->src_session = 15;
    msg->dst_session = 16;
    msg->msg_type = MSGTYPE_Reply;
    msg->flags = MSGFLAG_Nack | MSGFLAG_Untracked;

    // The size is taken from the message, which leaves this test independent of how many bytes the
    // encoding needs.
    const std::string expected = "num_bytes:   " + std::to_string(msg_num_bytes(msg)) +
                                 "\n"
                                 "seq_num:     11\n"
                                 "user_id:     12\n"
                                 "src_id:      13\n"
                                 "dst_id:      14\n"
                                 "src_session: 15\n"
                                 "dst_session: 16\n"
                                 "msg_id:      PhotoUpdated\n"
                                 "type:        Reply\n"
                                 "flags:       0x00000003\n"
                                 "TestBool: true\n"
                                 "TestS32: -5\n"
                                 "TestU32: 4000000000\n"
                                 "TestS64: -9000000000\n"
                                 "TestU64: 18446744073709551615\n"
                                 "TestF32: 1.500000\n"
                                 "TestStr: \"Cam A\"\n"
                                 "TestAStr: [\"a\",\"\",\"bc\"]\n"
                                 "TestAStr: []\n"
                                 "TestRaw: 3 bytes (showing max 64)\n" +
                                 hexdump(raw_bytes, 3) +
                                 "\n"
                                 "TestObject:\n"
                                 "  field[4321]: 1\n"
                                 "  TestArray:\n"
                                 "    field[0]: 2\n"
                                 "    field[0]: false\n"
                                 "TestStr: \"\"\n";
    EXPECT_EQ(dump(msg), expected);
}

TEST_F(MsgDumpTest, AnUnnamedMessageIdIsWrittenAsItsNumber) {
    msg_t* msg = build(4000, [](msgbuilder_t&) {});
    const std::string text = dump(msg);
    // Header fields the test leaves alone are expected as Request with no flags set.
    EXPECT_NE(text.find("\nmsg_id:      4000\ntype:        Request\nflags:       0x00000000\n"),
              std::string::npos)
        << text;
    // The flags value is ten characters plus the line break, so the last 11 characters show that
    // nothing follows the flags line.
    EXPECT_EQ(text.substr(text.size() - 11), "0x00000000\n") << "an empty root adds no lines";
}

TEST_F(MsgDumpTest, AHeaderOnlyMessageDumpsItsHeader) {
    // The message pointer refers into this vector, so it needs a local that lives through the
    // dump.
    const test::Bytes bytes = test::msg_fixture("header_only_nack.bin");
    EXPECT_EQ(dump(test::msg_of(bytes)), "num_bytes:   64\n"
                                         "seq_num:     7\n"
                                         "user_id:     9\n"
                                         "src_id:      3\n"
                                         "dst_id:      5\n"
                                         "src_session: 4\n"
                                         "dst_session: 6\n"
                                         "msg_id:      PhotoUpdated\n"
                                         "type:        Reply\n"
                                         "flags:       0x00000001\n");
}

TEST_F(MsgDumpTest, EndpointsWithADisplayNameAreWrittenByName) {
    // Only 13 is both named and used as an endpoint. The name of 15 must not leak into the dump,
    // and 14, 16 and 0 have no name and stay numbers.
    msgnode_set_name(13, String("camera thread"));
    msgnode_set_name(15, String("not in this message"));
    msg_t* msg = build(2029, [](msgbuilder_t&) {});
    struct Case {
        u32 src_id;
        u32 dst_id;
        const char* lines;
    };
    const Case cases[] = {
        {13, 14, "src_id:      camera thread\ndst_id:      14\n"},
        {14, 13, "src_id:      14\ndst_id:      camera thread\n"},
        {0, 16, "src_id:      0\ndst_id:      16\n"},
    };
    for (const Case& c : cases) {
        msg->src_id = c.src_id;
        msg->dst_id = c.dst_id;
        const std::string text = dump(msg);
        // The user_id line before and the src_session line after pin both endpoint lines as
        // complete and adjacent.
        EXPECT_NE(text.find(std::string("user_id:     0\n") + c.lines + "src_session: 0\n"),
                  std::string::npos)
            << text;
    }
    // An empty name removes the entry. TearDown of this class does not clear node names, so both
    // are removed here.
    msgnode_set_name(13, String(""));
    msgnode_set_name(15, String(""));
    msg->src_id = 13;
    EXPECT_NE(dump(msg).find("src_id:      13\n"), std::string::npos) << "a removed name is no longer used";
}

TEST_F(MsgDumpTest, RawShowsAtMost64BytesAndIndentStopsAt16) {
    u8 seventy[70];
    for (u8 i = 0; i < 70; ++i)
        seventy[i] = i;
    msg_t* msg = build(10000, [&](msgbuilder_t& b) {
        // Twelve nested Objects would put the Raw field at 24 spaces if the indent kept growing by
        // two. It is expected at 16.
        for (int level = 0; level < 12; ++level)
            msgbuilder_begin(b, 4321, MSGDATATYPE_Object);
        BufferScope raw;
        buffer_set(raw, seventy, sizeof(seventy));
        msgbuilder_add_raw(b, 10008, raw);
        for (int level = 0; level < 12; ++level)
            msgbuilder_end(b, nullptr);
    });
    const std::string text = dump(msg);
    const std::string deepest =
        std::string(16, ' ') + "TestRaw: 70 bytes (showing max 64)\n" + hexdump(seventy, 64) + "\n";
    // Without this stop, the unsigned subtraction below would wrap on a short text and substr
    // would throw.
    ASSERT_GE(text.size(), deepest.size());
    EXPECT_EQ(text.substr(text.size() - deepest.size()), deepest);
    // The eighth nested Object sits at 14 spaces and the ninth at 16, so the indent still grows
    // right up to the limit.
    EXPECT_NE(
        text.find("\n" + std::string(14, ' ') + "field[4321]:\n" + std::string(16, ' ') + "field[4321]:\n"),
        std::string::npos)
        << text;
}

TEST_F(MsgDumpTest, ANodeDumpsOnItsOwnWithTheGivenIndent) {
    msg_t* msg = build(10000, [](msgbuilder_t& b) {
        msgbuilder_begin(b, 10009, MSGDATATYPE_Object);
        msgbuilder_add_f32(b, 10005, -0.25f);
        msgbuilder_end(b, nullptr);
    });
    String text("before\n");
    // Passing null to msgdata_next_child gives the first child, so the dump starts at TestObject,
    // not at the root. It appends to the text already there. The given indent of 3 applies to the
    // node itself, and its child gets 3 + 2 = 5.
    ASSERT_TRUE(msgdata_dump(msgdata_next_child(msg_data(msg), nullptr), text, 3));
    EXPECT_EQ(text_of(text), "before\n   TestObject:\n     TestF32: -0.250000\n");
}

} // namespace
} // namespace qm
