/*
 * Turns messages into JSON text and JSON documents into messages, and pins down the exact text and
 * field tree. Towards JSON, build fills a message through the shared builder and to_json writes it
 * with the shared writer; on the way back, parse_json and msg_from_json give a message that
 * describe lists as one string. The builder holds a single message, so it is unlocked before the
 * next lock, and a message is read before that. The directions are not mirror images: Raw comes
 * back as text, and a null not at all. The last test lets Python judge the round trip.
 */
#include "qm/core/msgjson.h"

#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/msgnames.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/stringtext.h"
#include "core/json_fixture.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::LogCapture;
using qm::test::parse_json;
using qm::test::text_of;

namespace {

// Ids registered by the fixture; the JSON texts use their names.
enum : u16 {
    // describe prints fields by number, so 61102 in an expected listing is F_count, which the JSON
    // texts call "count".
    ID_TestEvent = 61001,
    F_name = 61101,
    F_count = 61102,
    F_ratio = 61103,
    F_flag = 61104,
    F_raw = 61105,
    F_list = 61106,
    F_items = 61107,
    F_child = 61108,
    F_big = 61109,
    F_unnamed = 61199, // never registered
};

// Indexed by the numeric value of the datatype, so the order of the names has to follow the enum,
// from Bool at 0 to Array at 10. Values from 11 on give "?" instead of reading past the table.
const char* type_name(MsgDataType type) {
    static const char* const names[] = {"Bool", "S32",  "U32", "S64",    "U64",  "F32",
                                        "Str",  "AStr", "Raw", "Object", "Array"};
    return type < 11 ? names[type] : "?";
}

// A listing of a field tree: "field:Type=value", children in braces, separated by ";".
std::string describe(const msgdata_t* node) {
    // Calls itself for containers. A root holding count 1 and an empty child object is listed as
    // 0:Object{61102:U32=1;61108:Object{}}, where the leading 0 is the field id of the root.
    // Elements of an Array have field id 0 too.
    std::ostringstream out;
    out << msgdata_field(node) << ":" << type_name(msgdata_type(node));
    switch (msgdata_type(node)) {
    case MSGDATATYPE_Bool: {
        bool v = false;
        msgdata_get_bool(node, v);
        out << "=" << (v ? "true" : "false");
        break;
    }
    case MSGDATATYPE_U32: {
        u32 v = 0;
        msgdata_get_u32(node, v);
        out << "=" << v;
        break;
    }
    case MSGDATATYPE_S64: {
        s64 v = 0;
        msgdata_get_s64(node, v);
        out << "=" << v;
        break;
    }
    case MSGDATATYPE_F32: {
        f32 v = 0;
        msgdata_get_f32(node, v);
        char text[64];
        // Nine significant digits are enough to tell any two different 32-bit floats apart, so
        // 0.1f shows as 0.100000001 and a neighbouring value would show up as a mismatch.
        std::snprintf(text, sizeof text, "%.9g", double(v));
        out << "=" << text;
        break;
    }
    case MSGDATATYPE_Str: {
        String s;
        msgdata_get_str(node, s);
        out << "=" << text_of(s);
        break;
    }
    case MSGDATATYPE_AStr: {
        Stringarray list;
        msgdata_get_astr(node, list);
        // The strings are joined without quotes or escapes: a, an empty string and b give [a,,b].
        // An empty list and a list with one empty string therefore look the same.
        out << "=[";
        for (u64 i = 0; i < stringarray_size(list); i++)
            out << (i ? "," : "") << text_of(stringarray_get(list, i));
        out << "]";
        break;
    }
    case MSGDATATYPE_Object:
    case MSGDATATYPE_Array: {
        out << "{";
        // The separator is empty before the first child only, so the listing has no trailing
        // semicolon.
        const char* sep = "";
        for (const msgdata_t* c = msgdata_next_child(node, nullptr); c; c = msgdata_next_child(node, c)) {
            out << sep << describe(c);
            sep = ";";
        }
        out << "}";
        break;
    }
    // S32, U64 and Raw end up here. None of the listings expected in these tests contains them, so
    // one that turned up after a conversion from JSON would fail the comparison.
    default:
        out << "=?";
    }
    return out.str();
}

// Builds a message with the given id whose root object is filled by `fill`; null when any add
// fails. The message lives in the builder until its next lock.
msg_t* build(msgbuilder_t& b, u16 id, const std::function<bool(msgbuilder_t&)>& fill) {
    // The lock is left held on return, also when an add fails, because the caller still reads the
    // message. The caller must unlock before the next build; after the last one TearDown does it.
    msgbuilder_lock(b);
    msg_t* msg = nullptr;
    // The chain stops at the first step that returns false, so fill has to pass on the result of
    // its adds for a failure to be seen here.
    const bool ok = msgbuilder_begin(b, id, MSGDATATYPE_Object) && fill(b) && msgbuilder_end(b, &msg);
    return ok ? msg : nullptr;
}

} // namespace

class MsgJsonTest : public CoreTest {
protected:
    void SetUp() override {
        // The names are registered before the fixture counts the live blocks, and stay until the
        // runtime ends after its checks.
        context_init();
        msg_register_id(ID_TestEvent, string_make("TestEvent"));
        const struct {
            u16 id;
            const char* name;
        } fields[] = {{F_name, "name"},   {F_count, "count"}, {F_ratio, "ratio"},
                      {F_flag, "flag"},   {F_raw, "raw"},     {F_list, "list"},
                      {F_items, "items"}, {F_child, "child"}, {F_big, "big"}};
        for (const auto& f : fields)
            msg_register_field(f.id, string_make(f.name));
        CoreTest::SetUp();
        msgbuilder_init(m_builder);
        jsonwriter_init(m_writer);
    }
    // A test may end with the builder locked, either on purpose or because an ASSERT left it
    // early, so the lock is released before the builder is ended. Builder and writer go before the
    // base class runs its checks, and context_term comes last to match the context_init in SetUp.
    void TearDown() override {
        if (m_builder.is_locked) msgbuilder_unlock(m_builder);
        msgbuilder_term(m_builder);
        jsonwriter_term(m_writer);
        CoreTest::TearDown();
        context_term();
    }

    // The compact JSON text of a message ("" when it cannot be written).
    std::string to_json(const msg_t* msg, bool pretty = false) {
        // The text is copied into a std::string while the writer is locked, so the result outlives
        // both the writer's lock and the message.
        jsonwriter_lock(m_writer);
        const std::string text = text_of(msg_to_json(m_writer, msg, pretty));
        // Checked for failed conversions as well: giving up in the middle of a nested object must
        // still close every block that was opened. It is an EXPECT because an ASSERT cannot be
        // used in a function that returns a value.
        EXPECT_EQ(m_writer.block, nullptr) << "the writer was left with an open block";
        jsonwriter_unlock(m_writer);
        return text;
    }

    // One builder and one writer serve a whole test, so each message built replaces the one
    // before.
    msgbuilder_t m_builder{};
    jsonwriter_t m_writer{};
};

// ---- messages to JSON ----

TEST_F(MsgJsonTest, FieldsAreWrittenByTheirDatatype) {
    // The header a freshly built message has: type Request, zero numbers, and no Nack flag, which
    // is written as a result of true.
    const std::string head = "{\"msg_type\":\"Request\",\"msg_id\":\"TestEvent\",\"msg_seq_num\":0,\"msg_"
                             "user_id\":0,\"msg_result\":true";
    BufferScope abc;
    buffer_init_reference(abc, "abc", 3);
    BufferScope none;
    Stringarray words;
    // A plain string, an empty one and one with a quote, so that a list is checked for escaping
    // and for keeping its empty elements.
    stringarray_append(words, string_make("a"));
    stringarray_append(words, string_make(""));
    stringarray_append(words, string_make("b\"c"));
    Stringarray no_words;
    struct Case {
        const char* what;
        std::function<bool(msgbuilder_t&)> fill;
        const char* members; // what follows the header members
    };
    // 64-bit values are written as signed, so UINT64_MAX becomes -1 and the top bit alone becomes
    // -9223372036854775808, while a U32 keeps its full positive range. A field whose id has no
    // registered name is still written when it is a scalar, under an empty name. Raw bytes go out
    // as Base64: "abc" is YWJj.
    const Case cases[] = {
        {"no fields", [](msgbuilder_t&) { return true; }, ""},
        {"bool",
         [](msgbuilder_t& b) {
             // The same field may occur twice in an object. Both are written, in the order they
             // were added.
             return msgbuilder_add_bool(b, F_flag, true) && msgbuilder_add_bool(b, F_flag, false);
         },
         ",\"flag\":true,\"flag\":false"},
        {"s32", [](msgbuilder_t& b) { return msgbuilder_add_s32(b, F_count, -5); }, ",\"count\":-5"},
        {"u32", [](msgbuilder_t& b) { return msgbuilder_add_u32(b, F_count, 4294967295u); },
         ",\"count\":4294967295"},
        {"s64", [](msgbuilder_t& b) { return msgbuilder_add_s64(b, F_big, INT64_MIN); },
         ",\"big\":-9223372036854775808"},
        {"u64 max", [](msgbuilder_t& b) { return msgbuilder_add_u64(b, F_big, UINT64_MAX); }, ",\"big\":-1"},
        {"u64 top bit", [](msgbuilder_t& b) { return msgbuilder_add_u64(b, F_big, u64(1) << 63); },
         ",\"big\":-9223372036854775808"},
        {"f32",
         [](msgbuilder_t& b) {
             // A float is widened to double before it is written, which is why 0.1f shows the
             // digits 0.10000000149011612. The ".0" of 2.0 matters on the way back: without it the
             // number would be read as an integer and become a U32.
             return msgbuilder_add_f32(b, F_ratio, 0.1f) && msgbuilder_add_f32(b, F_ratio, 1.5f) &&
                    msgbuilder_add_f32(b, F_ratio, 2.0f) && msgbuilder_add_f32(b, F_ratio, -FLT_MAX);
         },
         ",\"ratio\":0.10000000149011612,\"ratio\":1.5,\"ratio\":2.0,\"ratio\":-3.4028234663852887e38"},
        {"str",
         [](msgbuilder_t& b) { return msgbuilder_add_str(b, F_name, string_make("Cam \"A\"\\\n\xC3\xA9")); },
         ",\"name\":\"Cam \\\"A\\\"\\\\\\n\xC3\xA9\""},
        {"empty str", [](msgbuilder_t& b) { return msgbuilder_add_str(b, F_name, string_make("")); },
         ",\"name\":\"\""},
        {"astr", [&](msgbuilder_t& b) { return msgbuilder_add_astr(b, F_list, words); },
         ",\"list\":[\"a\",\"\",\"b\\\"c\"]"},
        {"empty astr", [&](msgbuilder_t& b) { return msgbuilder_add_astr(b, F_list, no_words); },
         ",\"list\":[]"},
        {"raw", [&](msgbuilder_t& b) { return msgbuilder_add_raw(b, F_raw, abc); }, ",\"raw\":\"YWJj\""},
        {"empty raw", [&](msgbuilder_t& b) { return msgbuilder_add_raw(b, F_raw, none); }, ",\"raw\":\"\""},
        {"object",
         [](msgbuilder_t& b) {
             return msgbuilder_begin(b, F_child, MSGDATATYPE_Object) && msgbuilder_add_u32(b, F_count, 1) &&
                    msgbuilder_begin(b, F_child, MSGDATATYPE_Object) && msgbuilder_end(b, nullptr) &&
                    msgbuilder_end(b, nullptr);
         },
         ",\"child\":{\"count\":1,\"child\":{}}"},
        {"array of objects",
         [](msgbuilder_t& b) {
             // Elements of an Array carry field id 0 because they have no name in JSON. The same
             // id directly inside an Object makes the whole conversion fail.
             return msgbuilder_begin(b, F_items, MSGDATATYPE_Array) &&
                    msgbuilder_begin(b, 0, MSGDATATYPE_Object) &&
                    msgbuilder_add_str(b, F_name, string_make("x")) && msgbuilder_end(b, nullptr) &&
                    msgbuilder_begin(b, 0, MSGDATATYPE_Object) && msgbuilder_add_bool(b, F_flag, true) &&
                    msgbuilder_end(b, nullptr) && msgbuilder_end(b, nullptr);
         },
         ",\"items\":[{\"name\":\"x\"},{\"flag\":true}]"},
        {"array of scalars and lists",
         [&](msgbuilder_t& b) {
             return msgbuilder_begin(b, F_items, MSGDATATYPE_Array) && msgbuilder_add_u32(b, 0, 7) &&
                    msgbuilder_add_str(b, 0, string_make("s")) && msgbuilder_add_astr(b, 0, words) &&
                    msgbuilder_add_raw(b, 0, abc) && msgbuilder_add_f32(b, 0, 0.5f) &&
                    msgbuilder_begin(b, 0, MSGDATATYPE_Array) && msgbuilder_end(b, nullptr) &&
                    msgbuilder_end(b, nullptr);
         },
         ",\"items\":[7,\"s\",[\"a\",\"\",\"b\\\"c\"],\"YWJj\",0.5,[]]"},
        {"unregistered scalar", [](msgbuilder_t& b) { return msgbuilder_add_u32(b, F_unnamed, 3); },
         ",\"\":3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const msg_t* msg = build(m_builder, ID_TestEvent, c.fill);
        ASSERT_NE(msg, nullptr);
        const std::string text = to_json(msg);
        EXPECT_EQ(text, head + c.members + "}");
        std::string why;
        // A second opinion from Python's own parser, in case the expected text itself is not valid
        // JSON.
        EXPECT_TRUE(qm::test::python_json_valid(text, &why)) << why;
        // build takes the lock again in the next round.
        msgbuilder_unlock(m_builder);
    }
}

TEST_F(MsgJsonTest, HeaderMembersComeFirstInTheirOrder) {
    struct Case {
        u32 type;
        u16 id;
        u32 seq_num;
        u32 user_id;
        u32 flags;
        const char* text;
    };
    // The sequence number and user id are written unsigned, so 4294967295 stays positive. A type
    // or message id without a name gives an empty string rather than an error. msg_result is the
    // opposite of the Nack flag, and the Untracked flag leaves no trace in the text.
    const Case cases[] = {
        {MSGTYPE_Reply, ID_TestEvent, 4294967295u, 17, MSGFLAG_Nack,
         "{\"msg_type\":\"Reply\",\"msg_id\":\"TestEvent\",\"msg_seq_num\":4294967295,\"msg_user_id\":17,"
         "\"msg_result\":false}"},
        {MSGTYPE_Event, 4, 1, 0, MSGFLAG_Untracked,
         "{\"msg_type\":\"Event\",\"msg_id\":\"\",\"msg_seq_num\":1,\"msg_user_id\":0,\"msg_result\":true}"},
        {7, 0, 0, 4294967295u, MSGFLAG_Nack | MSGFLAG_Untracked,
         "{\"msg_type\":\"\",\"msg_id\":\"\",\"msg_seq_num\":0,\"msg_user_id\":4294967295,\"msg_result\":"
         "false}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A header-only message, as an empty reply is sent.
        msg_t msg{};
        // With data_offset left at 0 the message has no root, and its size is the header alone.
        // The object then ends after the five header members.
        msg.marker = MSG_MARKER;
        msg.num_bytes = sizeof(msg_t);
        msg.msg_type = c.type;
        msg.msg_id = c.id;
        msg.seq_num = c.seq_num;
        msg.user_id = c.user_id;
        msg.flags = c.flags;
        // Non-zero values that must not appear in the text, since the JSON form has no member for
        // them.
        msg.src_id = 5;
        msg.dst_session = 9;
        EXPECT_EQ(to_json(&msg), c.text);
    }
}

TEST_F(MsgJsonTest, PrettyFormIndentsMembersAndKeepsListsOnOneLine) {
    Stringarray words;
    stringarray_append(words, string_make("a"));
    stringarray_append(words, string_make("b"));
    // Each nested object adds four spaces of indentation, while the list of strings stays on the
    // line of its name.
    const msg_t* msg = build(m_builder, ID_TestEvent, [&](msgbuilder_t& b) {
        return msgbuilder_add_astr(b, F_list, words) && msgbuilder_begin(b, F_child, MSGDATATYPE_Object) &&
               msgbuilder_add_bool(b, F_flag, false) && msgbuilder_end(b, nullptr);
    });
    ASSERT_NE(msg, nullptr);
    const std::string text = to_json(msg, true);
    EXPECT_EQ(text, "{\n"
                    "    \"msg_type\": \"Request\",\n"
                    "    \"msg_id\": \"TestEvent\",\n"
                    "    \"msg_seq_num\": 0,\n"
                    "    \"msg_user_id\": 0,\n"
                    "    \"msg_result\": true,\n"
                    "    \"list\": [\"a\", \"b\"],\n"
                    "    \"child\": {\n"
                    "        \"flag\": false\n"
                    "    }\n"
                    "}");
    EXPECT_TRUE(qm::test::python_json_valid(text));
}

TEST_F(MsgJsonTest, AFieldThatCannotBeWrittenEmptiesTheText) {
    Stringarray words;
    stringarray_append(words, string_make("a"));
    struct Case {
        const char* what;
        std::function<bool(msgbuilder_t&)> fill;
    };
    // An empty name is tolerated for a scalar with an unregistered id, but not for a list or an
    // object, and field id 0 inside an object fails even for a scalar.
    const Case cases[] = {
        {"field id 0 in an object", [](msgbuilder_t& b) { return msgbuilder_add_u32(b, 0, 1); }},
        {"unregistered list", [&](msgbuilder_t& b) { return msgbuilder_add_astr(b, F_unnamed, words); }},
        {"unregistered object",
         [](msgbuilder_t& b) {
             return msgbuilder_begin(b, F_unnamed, MSGDATATYPE_Object) && msgbuilder_end(b, nullptr);
         }},
        {"deep failure",
         [](msgbuilder_t& b) {
             // The 2 is an array element, where field id 0 is right; the 3 sits directly in the
             // child object, where it is not. By then count, the child and the array have already
             // been written, yet the result must be empty and not a cut-off text.
             return msgbuilder_add_u32(b, F_count, 1) && msgbuilder_begin(b, F_child, MSGDATATYPE_Object) &&
                    msgbuilder_begin(b, F_items, MSGDATATYPE_Array) && msgbuilder_add_u32(b, 0, 2) &&
                    msgbuilder_end(b, nullptr) && msgbuilder_add_u32(b, 0, 3) && msgbuilder_end(b, nullptr);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const msg_t* msg = build(m_builder, ID_TestEvent, c.fill);
        // Building succeeds in each case: the builder takes these field ids, and only the writer
        // rejects them.
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(to_json(msg), "");
        msgbuilder_unlock(m_builder);
    }
    EXPECT_EQ(to_json(nullptr), "");
}

TEST_F(MsgJsonTest, NonFiniteFloatIsWrittenAsNullAndLogged) {
    // JSON has no notation for NaN or infinity. Both become null, one as a member and one as an
    // array element, and the fields after them are still written. Each gives its own warning,
    // hence two below.
    const msg_t* msg = build(m_builder, ID_TestEvent, [](msgbuilder_t& b) {
        return msgbuilder_add_str(b, F_name, string_make("kept")) && msgbuilder_add_f32(b, F_ratio, NAN) &&
               msgbuilder_begin(b, F_items, MSGDATATYPE_Array) && msgbuilder_add_f32(b, 0, -INFINITY) &&
               msgbuilder_add_f32(b, 0, 1.0f) && msgbuilder_end(b, nullptr) &&
               msgbuilder_add_u32(b, F_count, 3);
    });
    ASSERT_NE(msg, nullptr);
    LogCapture log(LOGCATEGORY_Message, LOGLEVEL_Warning);
    const std::string text = to_json(msg);
    EXPECT_EQ(text, "{\"msg_type\":\"Request\",\"msg_id\":\"TestEvent\",\"msg_seq_num\":0,\"msg_user_id\":0,"
                    "\"msg_result\":true,\"name\":\"kept\",\"ratio\":null,\"items\":[null,1.0],\"count\":3}");
    EXPECT_TRUE(qm::test::python_json_valid(text));
    EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 2u) << log.text();

    // Such a member cannot come back: a null fails the conversion.
    JsonDocument doc;
    ASSERT_TRUE(parse_json(doc, text));
    // The text is a separate string by now, so the source message can be given up and the builder
    // used for the way back.
    msgbuilder_unlock(m_builder);
    msgbuilder_lock(m_builder);
    EXPECT_EQ(msg_from_json(m_builder, doc), nullptr);
}

TEST_F(MsgJsonTest, WriterMisuseIsReportedAndGivesNoText) {
    expectAssertions();
    const msg_t* msg = build(m_builder, ID_TestEvent, [](msgbuilder_t&) { return true; });
    ASSERT_NE(msg, nullptr);
    {
        // The writer has not been locked yet; the conversion reports that and returns an empty
        // text.
        AssertCapture asserts;
        EXPECT_EQ(text_of(msg_to_json(m_writer, msg, false)), "");
        EXPECT_NE(asserts.last().find("is_locked"), std::string::npos) << asserts.last();
    }
    {
        // Locked this time, but with an object already open. msg_to_json writes a whole document
        // and insists on starting outside any block.
        jsonwriter_lock(m_writer);
        jsonblock_t open;
        ASSERT_TRUE(jsonwriter_begin(m_writer, JSONTYPE_Object, open, false));
        AssertCapture asserts;
        EXPECT_EQ(text_of(msg_to_json(m_writer, msg, false)), "");
        EXPECT_NE(asserts.last().find("block == nullptr"), std::string::npos) << asserts.last();
        jsonwriter_unlock(m_writer);
    }
    {
        // The reverse rule for a single field: jsonwriter_add_msgdata adds to the block that is
        // open, so having none is an error.
        AssertCapture asserts;
        EXPECT_FALSE(jsonwriter_add_msgdata(m_writer, F_count, msg_data(msg)));
        EXPECT_NE(asserts.last().find("block != nullptr"), std::string::npos) << asserts.last();
    }
}

// ---- JSON to messages ----

TEST_F(MsgJsonTest, HeaderMembersAreDecoded) {
    struct Case {
        const char* text;
        u32 type;
        u16 id;
        u32 seq_num;
        u32 user_id;
        bool nack;
    };
    // Type names match in any case, message id names only exactly, and a number is taken for
    // neither. A type that is missing or not understood becomes 3. Numbers are cut to 32 bits:
    // 4294967296 gives 0, -1 gives 4294967295 and 7.9 gives 7; a number in quotes gives 0. A
    // msg_result that is present but not the literal true means Nack, while a missing one does
    // not.
    const Case cases[] = {
        {"{\"msg_type\":\"Event\",\"msg_id\":\"TestEvent\",\"msg_seq_num\":4294967295,\"msg_user_id\":12,"
         "\"msg_result\":true}",
         MSGTYPE_Event, ID_TestEvent, 4294967295u, 12, false},
        {"{\"msg_type\":\"reply\"}", MSGTYPE_Reply, 0, 0, 0, false},
        {"{\"msg_type\":\"REQUEST\"}", MSGTYPE_Request, 0, 0, 0, false},
        {"{\"msg_type\":\"Answer\"}", 3, 0, 0, 0, false},
        {"{\"msg_type\":1}", 3, 0, 0, 0, false},
        {"{}", 3, 0, 0, 0, false},
        {"{\"msg_id\":\"testevent\"}", 3, 0, 0, 0, false},
        {"{\"msg_id\":61001}", 3, 0, 0, 0, false},
        {"{\"msg_seq_num\":4294967296}", 3, 0, 0, 0, false},
        {"{\"msg_seq_num\":7.9,\"msg_user_id\":-1}", 3, 0, 7, 4294967295u, false},
        {"{\"msg_seq_num\":\"5\",\"msg_user_id\":1e300}", 3, 0, 0, 4294967295u, false},
        {"{\"msg_result\":false}", 3, 0, 0, 0, true},
        {"{\"msg_result\":\"true\"}", 3, 0, 0, 0, true},
        {"{\"msg_result\":1}", 3, 0, 0, 0, true},
        {"{\"msg_result\":null}", 3, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonDocument doc;
        ASSERT_TRUE(parse_json(doc, c.text));
        msgbuilder_lock(m_builder);
        const msg_t* msg = msg_from_json(m_builder, doc);
        ASSERT_NE(msg, nullptr);
        EXPECT_EQ(msg->msg_type, c.type);
        EXPECT_EQ(msg_id(msg), c.id);
        EXPECT_EQ(msg_seq_num(msg), c.seq_num);
        EXPECT_EQ(msg_user_id(msg), c.user_id);
        EXPECT_EQ(msg_is_nack(msg), c.nack);
        EXPECT_EQ(msg_flags(msg) & ~u32(MSGFLAG_Nack), 0u);
        // Header members are used up by the header and do not turn into fields, so the root stays
        // empty.
        EXPECT_EQ(describe(msg_data(msg)), "0:Object{}");
        // Type 3 is no valid message type, so a message without a usable msg_type is built but
        // fails validation. Only the named types can be checked here.
        if (c.type <= MSGTYPE_Event) {
            EXPECT_TRUE(msg_is_valid(msg));
        }
        msgbuilder_unlock(m_builder);
    }
}

TEST_F(MsgJsonTest, ValuesBecomeFieldsByTheirJsonKind) {
    const std::string head = "{\"msg_type\":\"Request\",\"msg_id\":\"TestEvent\",";
    struct Case {
        const char* members;
        const char* fields; // the listing of the root's children
    };
    // Integers from 0 to 4294967295 become U32 and others S64, with 18446744073709551615 wrapping
    // to -1; one more no longer fits 64 bits and becomes F32. A fraction or exponent gives F32 as
    // well, limited to the largest finite float. A list of nothing but strings is an AStr, and so
    // is an empty one, while a single other element makes it an Array. An unknown name at the top
    // level is skipped with all it contains, even a null.
    const Case cases[] = {
        {"\"count\":4294967295", "61102:U32=4294967295"},
        {"\"count\":0", "61102:U32=0"},
        {"\"count\":4294967296", "61102:S64=4294967296"},
        {"\"count\":-1", "61102:S64=-1"},
        {"\"count\":18446744073709551615", "61102:S64=-1"},
        {"\"ratio\":2.0", "61103:F32=2"},
        {"\"ratio\":1e3", "61103:F32=1000"},
        {"\"ratio\":0.1", "61103:F32=0.100000001"},
        {"\"ratio\":1e300", "61103:F32=3.40282347e+38"},
        {"\"ratio\":-1e300", "61103:F32=-3.40282347e+38"},
        {"\"ratio\":18446744073709551616", "61103:F32=1.84467441e+19"},
        {"\"flag\":true,\"flag\":false", "61104:Bool=true;61104:Bool=false"},
        {"\"name\":\"x\\u00e9\"", "61101:Str=x\xC3\xA9"},
        {"\"name\":\"\"", "61101:Str="},
        {"\"list\":[]", "61106:AStr=[]"},
        {"\"list\":[\"a\",\"\",\"b\"]", "61106:AStr=[a,,b]"},
        {"\"items\":[\"a\",1]", "61107:Array{0:Str=a;0:U32=1}"},
        {"\"items\":[1,\"a\",[\"b\"],[2],{\"count\":3},[]]",
         "61107:Array{0:U32=1;0:Str=a;0:AStr=[b];0:Array{0:U32=2};0:Object{61102:U32=3};0:AStr=[]}"},
        {"\"items\":[{\"name\":\"x\"},{\"flag\":true}]",
         "61107:Array{0:Object{61101:Str=x};0:Object{61104:Bool=true}}"},
        {"\"child\":{\"count\":1,\"child\":{}}", "61108:Object{61102:U32=1;61108:Object{}}"},
        {"\"unknown\":{\"nope\":null},\"count\":5", "61102:U32=5"},
        {"\"raw\":\"YWJj\"", "61105:Str=YWJj"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.members);
        JsonDocument doc;
        ASSERT_TRUE(parse_json(doc, head + c.members + "}"));
        msgbuilder_lock(m_builder);
        const msg_t* msg = msg_from_json(m_builder, doc);
        ASSERT_NE(msg, nullptr);
        EXPECT_TRUE(msg_is_valid(msg));
        EXPECT_EQ(msg_id(msg), ID_TestEvent);
        EXPECT_EQ(describe(msg_data(msg)), std::string("0:Object{") + c.fields + "}");
        msgbuilder_unlock(m_builder);
    }
}

TEST_F(MsgJsonTest, ConversionFailsOnNullAndOnUnknownNamesInsideObjects) {
    struct Case {
        const char* text;
    };
    // An unknown name is skipped at the top level but is an error inside a nested object. msg_type
    // has a meaning only at the top, so within child it counts as unknown. A null fails wherever
    // it is actually converted, as a member or as an element.
    const Case cases[] = {
        {"{\"count\":null}"},
        {"{\"items\":[1,null]}"},
        {"{\"child\":{\"nope\":1}}"},
        {"{\"child\":{\"count\":1,\"msg_type\":\"Event\"}}"},
        {"{\"items\":[{\"count\":1},{\"nope\":2}]}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonDocument doc;
        ASSERT_TRUE(parse_json(doc, c.text));
        msgbuilder_lock(m_builder);
        EXPECT_EQ(msg_from_json(m_builder, doc), nullptr);
        // A failed conversion leaves the lock as it was, so the caller unlocks in the same way as
        // after a success.
        EXPECT_TRUE(m_builder.is_locked);
        msgbuilder_unlock(m_builder);
    }
    // A document that was never parsed has no root to convert, and a null value is refused in the
    // same manner.
    JsonDocument empty;
    msgbuilder_lock(m_builder);
    EXPECT_EQ(msg_from_json(m_builder, empty), nullptr);
    EXPECT_FALSE(msgbuilder_add_json(m_builder, F_count, nullptr));
}

TEST_F(MsgJsonTest, TopLevelArrayKeepsItsElements) {
    JsonDocument doc;
    // An array has no members to take a header from, so the message gets id 0, type 3 and no Nack
    // flag, as an empty object would, and its root is an Array instead of an Object.
    ASSERT_TRUE(parse_json(doc, "[\"a\",2,{\"count\":3}]"));
    msgbuilder_lock(m_builder);
    const msg_t* msg = msg_from_json(m_builder, doc);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(msg_id(msg), 0);
    EXPECT_EQ(msg->msg_type, 3u);
    EXPECT_EQ(msg_seq_num(msg), 0u);
    EXPECT_FALSE(msg_is_nack(msg));
    EXPECT_EQ(describe(msg_data(msg)), "0:Array{0:Str=a;0:U32=2;0:Object{61102:U32=3}}");
}

TEST_F(MsgJsonTest, DeepestParsedDocumentBuildsAValidMessage) {
    std::string text;
    // Opens JSON_MAX_DEPTH - 1 objects, and the innermost one with count completes the depth. For
    // a limit of 3 the text would be two objects around {"count":1}, closed by two more braces.
    // The outermost carries msg_type because the message would otherwise get type 3 and fail
    // msg_is_valid.
    for (u32 i = 1; i < JSON_MAX_DEPTH; i++)
        text += i == 1 ? "{\"msg_type\":\"Event\",\"child\":" : "{\"child\":";
    text += "{\"count\":1}" + std::string(JSON_MAX_DEPTH - 1, '}');
    JsonDocument doc;
    ASSERT_TRUE(parse_json(doc, text));
    msgbuilder_lock(m_builder);
    const msg_t* msg = msg_from_json(m_builder, doc);
    ASSERT_NE(msg, nullptr);
    EXPECT_TRUE(msg_is_valid(msg));
    // Writing must not add a level of nesting, or the parser would refuse the library's own output
    // at this depth.
    const std::string back = to_json(msg);
    JsonDocument again;
    EXPECT_TRUE(parse_json(again, back)) << "the JSON form of the message reads back";
}

TEST_F(MsgJsonTest, RawFieldGoesOutAsBase64AndComesBackAsText) {
    BufferScope abc;
    buffer_init_reference(abc, "abc", 3);
    BufferScope none;
    // JSON has no binary type, so nothing tells the reader that YWJj was Raw once. It comes back
    // as a Str with the encoded text, and a receiver has to decode it on its own.
    msg_t* msg = build(m_builder, ID_TestEvent, [&](msgbuilder_t& b) {
        return msgbuilder_add_raw(b, F_raw, abc) && msgbuilder_add_raw(b, F_raw, none);
    });
    ASSERT_NE(msg, nullptr);
    const std::string text = to_json(msg);
    msgbuilder_unlock(m_builder);
    JsonDocument doc;
    ASSERT_TRUE(parse_json(doc, text));
    msgbuilder_lock(m_builder);
    const msg_t* back = msg_from_json(m_builder, doc);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(describe(msg_data(back)), "0:Object{61105:Str=YWJj;61105:Str=}");
}

TEST_F(MsgJsonTest, MessagesWrittenByPythonComeBackAsPythonExpects) {
    // Python writes messages with random fields; each goes JSON -> message -> JSON here, and Python
    // checks the result against its own expectation: the same members in the same order, the header
    // normalised, numbers with a fraction as the nearest float, integers as 64-bit values.
    const std::string script = R"PY(
import json, random, struct
rng = random.Random(77)
def f32(x):
    x = max(min(x, 3.4028234663852886e38), -3.4028234663852886e38)
    return struct.unpack('<f', struct.pack('<f', x))[0]
def s64(v):
    return v - 2**64 if v >= 2**63 else v
def text():
    return ''.join(chr(rng.choice([0x41, 0x22, 0x5c, 0x0a, 0xe9, 0x20ac, 0x1f600])) for _ in range(rng.randrange(5)))
def value(depth):
    k = rng.randrange(8 if depth < 4 else 5)
    if k == 0: v = rng.randrange(0, 2**64); return v, s64(v)
    if k == 1: v = rng.randrange(-2**63, 0); return v, v
    if k == 2: v = rng.uniform(-1e9, 1e9); return v, f32(v)
    if k == 3: t = text(); return t, t
    if k == 4: b = rng.random() < 0.5; return b, b
    if k == 5:
        l = [text() for _ in range(rng.randrange(4))]
        return l, l
    if k == 6:
        pairs = [value(depth + 1) for _ in range(1 + rng.randrange(3))]
        return [p[0] for p in pairs], [p[1] for p in pairs]
    names = rng.sample(['name', 'count', 'ratio', 'flag', 'raw', 'list', 'items', 'child', 'big'], rng.randrange(4))
    pairs = [(n, value(depth + 1)) for n in names]
    return {n: p[0] for n, p in pairs}, {n: p[1] for n, p in pairs}
for i in range(30):
    seq = rng.randrange(0, 2**32)
    msg = {'msg_type': rng.choice(['Request', 'reply', 'EVENT']), 'msg_id': 'TestEvent', 'msg_seq_num': seq,
           'msg_user_id': i, 'msg_result': i % 3 != 0, 'skipped': 1}
    want = {'msg_type': msg['msg_type'].capitalize(), 'msg_id': 'TestEvent', 'msg_seq_num': seq,
            'msg_user_id': i, 'msg_result': i % 3 != 0}
    for n in rng.sample(['name', 'count', 'ratio', 'flag', 'raw', 'list', 'items', 'child', 'big'], 1 + rng.randrange(6)):
        sent, back = value(0)
        msg[n] = sent
        want[n] = back
    print(json.dumps({'send': json.dumps(msg, ensure_ascii=(i % 2 == 0)), 'want': want}))
)PY";
    // The fixed seed gives the same 30 messages in each run. value returns a pair, what is sent
    // and what should come back: integers from 2**63 up are expected 2**64 lower, and floats
    // rounded to 32 bits. Beyond a few levels it picks only scalars, which ends the recursion. The
    // member "skipped" has no registered name and must be missing from the result.
    const std::string output = qm::test::python_json_output(script);
    std::istringstream lines(output);
    std::string line;
    std::string results; // one JSON pair per line for the checker
    int count = 0;
    while (std::getline(lines, line)) {
        JsonDocument wrapper;
        ASSERT_TRUE(parse_json(wrapper, line));
        // The message travels as a JSON text inside a JSON string, so it is unwrapped here and
        // parsed a second time below. That keeps the exact characters Python wrote, with escapes
        // in the even cases and plain UTF-8 in the odd ones.
        const std::string send = text_of(json_string(json_member(json_root(wrapper), string_make("send"))));
        SCOPED_TRACE(send);
        JsonDocument doc;
        ASSERT_TRUE(parse_json(doc, send));
        msgbuilder_lock(m_builder);
        const msg_t* msg = msg_from_json(m_builder, doc);
        ASSERT_NE(msg, nullptr);
        EXPECT_TRUE(msg_is_valid(msg));
        // Alternates between the pretty and the compact form, so that Python reads both.
        std::string got = to_json(msg, count % 2 == 0);
        // One case per line for the checker: line breaks of the pretty form lie between tokens.
        for (char& ch : got)
            if (ch == '\n') ch = ' ';
        msgbuilder_unlock(m_builder);
        ASSERT_NE(got, "");
        // Pairs the original case with the result as a two-element array, which the checker takes
        // apart again.
        results += "[" + line + "," + got + "]\n";
        count++;
    }
    // Without this a script that printed nothing would skip the loop and the test would pass.
    EXPECT_EQ(count, 30);
    // Compares the dumped texts and not the parsed objects, because equal Python dicts may differ
    // in member order and 1 equals both 1.0 and True. As text these differences count. The exit
    // status is 1 as soon as one case is off, with the details printed.
    const std::string checker = R"PY(
import json, sys
bad = 0
for n, line in enumerate(sys.stdin):
    case, got = json.loads(line)
    want = case['want']
    if json.dumps(got) != json.dumps(want):
        bad += 1
        print('case %d:\n sent %s\n got  %s\n want %s' % (n, case['send'], json.dumps(got), json.dumps(want)))
sys.exit(1 if bad else 0)
)PY";
    // The collected lines are the child's standard input, one case per line.
    const qm::test::ChildResult check =
        qm::test::run_child({qm::test::python_program(), "-c", checker}, results);
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}
