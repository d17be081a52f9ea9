/*
 * Parses JSON texts into flat arrays of nodes and checks the nodes, the getters and the logged
 * errors, then drives the JSON writer and compares its output with literal texts and with Python's
 * json module. Reading goes from a text through parse_json or json_parse into a JsonDocument,
 * whose nodes are reached through json_root, json_member, json_at and json_next. Writing needs a
 * fixed order: lock, begin a root block, add values or nested blocks, end each block, take the
 * text from the end that closes the root, unlock. write_sample makes the text that both the
 * formatting test and the read-back test use, and list_node gives a listing that a Python script
 * can produce as well.
 */
#include "qm/core/json.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/stringtext.h"
#include "core/json_fixture.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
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

// Comparing bits instead of values tells 0.0 from -0.0 and allows no rounding difference. The
// memcpy reads the representation without breaking the aliasing rules.
u32 float_bits(f32 value) {
    u32 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// A flat listing of a document, one line per node: "<path> <type> <value>", where the path is the
// chain of member names and element indices; numbers list the integer, the float's bits in hex and
// the real flag. The same listing is made by Python from its own reading of the text.
void list_node(const jsonvalue_t* node, const std::string& path, std::ostringstream& out) {
    switch (json_type(node)) {
    case JSONTYPE_String:
        out << path << " s " << text_of(json_string(node)) << "\n";
        break;
    case JSONTYPE_Number: {
        char bits[16];
        // Eight hex digits and the terminating zero take 9 of the 16 bytes.
        std::snprintf(bits, sizeof bits, "%08x", float_bits(json_double(node)));
        out << path << " n " << json_int(node) << " " << bits << " " << int(node->is_real) << "\n";
        break;
    }
    case JSONTYPE_True:
        out << path << " t\n";
        break;
    case JSONTYPE_False:
        out << path << " f\n";
        break;
    case JSONTYPE_Null:
        out << path << " z\n";
        break;
    case JSONTYPE_Object: {
        // An object lists node->count, because json_size answers 0 for anything but an array.
        out << path << " o " << node->count << "\n";
        // A null child asks for the first member, and passing a member asks for the one after it.
        // Walking this way also lists members with equal names, which a lookup by name could not
        // reach.
        for (const jsonvalue_t* child = json_next(node, nullptr); child; child = json_next(node, child))
            list_node(child, path + "/" + text_of(json_name(child)), out);
        break;
    }
    case JSONTYPE_Array: {
        out << path << " a " << json_size(node) << "\n";
        for (u64 i = 0; i < json_size(node); i++)
            list_node(json_at(node, i), path + "/" + std::to_string(i), out);
        break;
    }
    default:
        out << path << " ?\n";
    }
}

// Writes a few members and nested blocks in the pretty or the compact form; the text or "".
std::string write_sample(jsonwriter_t& w, bool pretty) {
    jsonwriter_lock(w);
    // The writer compares the address of a new block with that of the open one, so each nesting
    // level needs a block of its own that lives until its end call.
    jsonblock_t root, list, inner, empty;
    String text;
    BufferScope abc;
    buffer_init_reference(abc, "abc", 3);
    // Stays empty on purpose: the member "nothing" shows that a buffer without bytes is written as
    // "".
    BufferScope none;
    // The chain stops at the first refused call, and the text then stays empty, which callers see
    // as "". The smallest s64 is written as a subtraction because 9223372036854775808 does not fit
    // a signed 64-bit literal. The nested blocks ask for the pretty form even when the root is
    // compact.
    if (jsonwriter_begin(w, JSONTYPE_Object, root, pretty) &&
        jsonwriter_add_string_field(w, string_make("name"), string_make("Cam \"A\"\n")) &&
        jsonwriter_add_bool_field(w, string_make("on"), true) &&
        jsonwriter_add_int_field(w, string_make("count"), -9223372036854775807LL - 1) &&
        jsonwriter_add_float_field(w, string_make("ratio"), 0.1f) &&
        jsonwriter_add_float_field(w, string_make("whole"), 2.0f) &&
        jsonwriter_add_base64_field(w, string_make("raw"), abc) &&
        jsonwriter_add_base64_field(w, string_make("nothing"), none) &&
        jsonwriter_begin_named(w, JSONTYPE_Array, list, string_make("list"), true) &&
        jsonwriter_add_string(w, string_make("x")) && jsonwriter_add_float(w, 1.5f) &&
        jsonwriter_add_base64(w, abc) && jsonwriter_begin(w, JSONTYPE_Object, inner, true) &&
        jsonwriter_add_int_field(w, string_make("k"), 7)) {
        // The first end closes the object in the list and the second closes the list. The root is
        // still open after both, so neither returns a text.
        jsonwriter_end(w);
        jsonwriter_end(w);
        if (jsonwriter_begin_named(w, JSONTYPE_Object, empty, string_make("empty"), true)) {
            jsonwriter_end(w);
            // This end closes the root, so it returns the finished text.
            text = jsonwriter_end(w);
        }
    }
    // The bytes are copied into a std::string before the unlock, since the writer's buffer may be
    // reused from the next lock on.
    std::string result = text_of(text);
    text = "";
    jsonwriter_unlock(w);
    return result;
}

} // namespace

class JsonTest : public CoreTest {};

// ---- parsing ----

TEST_F(JsonTest, ParseErrorsAreLoggedWithReasonOffsetAndText) {
    struct Case {
        std::string text;
        const char* reason;
        unsigned long long offset;
    };
    const Case cases[] = {
        {"", "The document is empty.", 0},
        {" \t\r\n ", "The document is empty.", 5},
        {"\xEF\xBB\xBF", "The document is empty.", 3},
        {"[1] 2", "The document root must not be followed by other values.", 4},
        {"[1,]", "Invalid value.", 3},
        {"NaN", "Invalid value.", 0},
        {"[Infinity]", "Invalid value.", 1},
        {"// note\n1", "Invalid value.", 0},
        {"{1:2}", "Missing a name for object member.", 1},
        {"{\"a\" 1}", "Missing a colon after a name of object member.", 5},
        {"{\"a\":1 \"b\":2}", "Missing a comma or '}' after an object member.", 7},
        {"{\"a\":1,}", "Missing a name for object member.", 7},
        {"[1 2]", "Missing a comma or ']' after an array element.", 3},
        {"\"\\uZZZZ\"", "Incorrect hex digit after \\u escape in string.", 1},
        {"\"\\ud800x\"", "The surrogate pair in string is invalid.", 1},
        {"\"\\x\"", "Invalid escape character in string.", 1},
        {"\"abc", "Missing a closing quotation mark in string.", 4},
        {"1e400", "Number too big to be stored in double.", 0},
        {"1.", "Miss fraction part in number.", 2},
        {"1e", "Miss exponent in number.", 2},
        {"\xEF\xBB\xBF[1,", "Invalid value.", 6},
        {"\"a\\u0000b\"", "A string holds a NUL character (\\u0000).", 10},
        {"{\"a\\u0000\":1}", "A string holds a NUL character (\\u0000).", 10},
        {std::string(65, '['), "Objects and arrays nested deeper than 64 levels.", 65},
        // Text that is not UTF-8, as a file in another encoding or damaged bytes bring it.
        {"\"caf\xE9\"", "Invalid encoding in string.", 4},
        {"{\"a\xC3(\":1}", "Invalid encoding in string.", 3},
        {"[\"\xE2\x82\"]", "Invalid encoding in string.", 2},
        {"\"\xF0\x9F\x98\"", "Invalid encoding in string.", 1},
        {"\"\xC0\xAF\"", "Invalid encoding in string.", 1},
        // The second half of a surrogate pair alone decodes into bytes that are not UTF-8.
        {"\"a\\ude00b\"", "A string holds half of a surrogate pair (\\udc00 to \\udfff alone).", 10},
        {"{\"\\uDFFF\":1}", "A string holds half of a surrogate pair (\\udc00 to \\udfff alone).", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text);
        JsonDocument doc;
        LogCapture log(LOGCATEGORY_General, LOGLEVEL_Error);
        EXPECT_FALSE(parse_json(doc, c.text));
        // The excerpt starts at the offset. An offset equal to the length gives an empty excerpt,
        // while a larger one in the table would make substr throw.
        const std::string expected = std::string("JSON parse failed: ") + c.reason +
                                     "\nJSON parse failed at character " + std::to_string(c.offset) + ":\n" +
                                     c.text.substr(c.offset, 80);
        const std::string logged = log.text();
        EXPECT_NE(logged.find(expected), std::string::npos) << "log was:\n" << logged;
        // Reason, offset and excerpt belong to one message, so a single Error entry is expected
        // and not one for each line.
        EXPECT_EQ(log.messages(LOGLEVEL_Error).size(), 1u);
    }
}

TEST_F(JsonTest, ATextHoldingMoreValuesThanTheBoundIsRefusedAtTheFirstValuePastIt) {
    struct Case {
        std::string text;
        u64 bound;
        bool ok;
        unsigned long long offset; // where the reader stands at the value past the bound
    };
    // Containers count as values and member names do not: "[0,0,0]" holds 4, the array and three
    // numbers. The offset is the start of a number but the place after an opening bracket or a
    // string. In "[0,0,0,0]" the fifth value is the 0 at 7, and in the last object case the string
    // "x" fills 25 to 27, which gives 28.
    const Case cases[] = {
        {"[0,0,0]", 4, true, 0},
        {"[0,0,0,0]", 4, false, 7},
        {"[[],[[]]]", 4, true, 0},
        {"[[],[[[]]]]", 4, false, 7},
        {"{\"a\":1,\"b\":{\"c\":null}}", 4, true, 0},
        {"{\"a\":1,\"b\":{\"c\":null,\"d\":\"x\"}}", 4, false, 28},
        {"7", 1, true, 0},
        {"[]", 0, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text: " + c.text.substr(0, 40) + " bound " + std::to_string(c.bound));
        JsonDocument doc;
        LogCapture log(LOGCATEGORY_General, LOGLEVEL_Error);
        String text(c.text.c_str());
        EXPECT_EQ(json_parse(doc, text, c.bound), c.ok);
        // One check serves both outcomes, because each accepted text in the table holds exactly as
        // many values as its bound.
        EXPECT_EQ(doc.size, c.bound) << "the values up to the bound are kept, none past it";
        if (c.ok) {
            EXPECT_TRUE(log.text().empty()) << log.text();
            continue;
        }
        const std::string expected = "JSON parse failed: The document holds more than " +
                                     std::to_string(c.bound) + " values.\nJSON parse failed at character " +
                                     std::to_string(c.offset) + ":";
        EXPECT_NE(log.text().find(expected), std::string::npos) << "log was:\n" << log.text();
    }
}

TEST_F(JsonTest, ErrorTextShowsAtMostEightyCharacters) {
    const std::string text = "[1," + std::string(100, 'x') + "]";
    JsonDocument doc;
    LogCapture log(LOGCATEGORY_General, LOGLEVEL_Error);
    EXPECT_FALSE(parse_json(doc, text));
    const std::string logged = log.text();
    // The line feed after the 80 characters is what proves the cut: the text still has 20 more x
    // there, so a longer excerpt would not match.
    EXPECT_NE(logged.find("at character 3:\n" + std::string(80, 'x') + "\n"), std::string::npos) << logged;
}

TEST_F(JsonTest, NodesAddedBeforeAnErrorStay) {
    JsonDocument doc;
    LogCapture log(LOGCATEGORY_General, LOGLEVEL_Error);
    EXPECT_FALSE(parse_json(doc, "{\"a\":\"kept\",\"b\":[true,"));
    // The four nodes are the root object, "kept", the array and true. The error comes only after
    // the comma, where a fifth value is missing.
    ASSERT_EQ(doc.size, 4u);
    // The String that parse_json built is destroyed by now, so reading the value also shows that
    // it does not depend on the parsed text.
    EXPECT_EQ(text_of(json_string(json_member(json_root(doc), string_make("a")))), "kept");
}

TEST_F(JsonTest, NestingUpToTheLimitParsesAndDeeperNestingFailsWithoutCrashing) {
    struct Case {
        u64 depth;
        bool ok;
    };
    // The two depths around JSON_MAX_DEPTH pin the limit itself. A million levels would overflow
    // the stack of a parser that recursed without one.
    const Case cases[] = {{1, true}, {JSON_MAX_DEPTH, true}, {JSON_MAX_DEPTH + 1, false}, {1000000, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        const std::string text = std::string(c.depth, '[') + std::string(c.depth, ']');
        // The same depth made of objects: depth 2 gives {"a":{"a":1}}. The innermost 1 is no
        // container, so it adds no level and the text at the limit is still accepted.
        const std::string objects = [&] {
            std::string t;
            for (u64 i = 0; i < c.depth; i++)
                t += "{\"a\":";
            return t + "1" + std::string(c.depth, '}');
        }();
        for (const std::string* t : {&text, &objects}) {
            JsonDocument doc;
            LogCapture log(LOGCATEGORY_General, LOGLEVEL_Error);
            EXPECT_EQ(parse_json(doc, *t), c.ok);
            if (!c.ok) {
                // The expected message spells out 64, as does the case of 65 brackets among the
                // parse errors, so a change to JSON_MAX_DEPTH has to be followed in both places.
                EXPECT_NE(log.text().find("nested deeper than 64 levels"), std::string::npos);
            }
        }
    }
}

TEST_F(JsonTest, NumbersKeepIntegerFloatAndRealFlag) {
    struct Case {
        const char* text;
        s64 integer;
        f32 real;
        u8 is_real;
    };
    // The integer is cut toward zero, so 7.9 gives 7 and -2.5 gives -2. The real flag follows the
    // way the number is written and not its value: 2.0 sets it and 2 does not.
    // 18446744073709551615 has all 64 bits set, which reads as -1 in an s64. A value too large for
    // f32 is clamped to FLT_MAX instead of becoming infinite, and 1e-300 becomes 0.
    const Case cases[] = {
        {"2", 2, 2.0f, 0},
        {"2.5", 2, 2.5f, 1},
        {"-2.5", -2, -2.5f, 1},
        {"7.9", 7, 7.9f, 1},
        {"0.1", 0, 0.1f, 1},
        {"1e3", 1000, 1000.0f, 1},
        {"2.0", 2, 2.0f, 1},
        {"-1", -1, -1.0f, 0},
        {"4294967295", 4294967295LL, 4294967295.0f, 0},
        {"4294967296", 4294967296LL, 4294967296.0f, 0},
        {"9223372036854775807", INT64_MAX, 9223372036854775807.0f, 0},
        {"-9223372036854775808", INT64_MIN, -9223372036854775808.0f, 0},
        // Above the s64 range but within 64 bits: the same 64 bits, as the writer gives them.
        {"18446744073709551615", -1, 18446744073709551615.0f, 0},
        // Beyond 64 bits: a real; the integer is clamped to the s64 range.
        {"18446744073709551616", INT64_MAX, 18446744073709551616.0f, 1},
        {"-9223372036854775809", INT64_MIN, -9223372036854775808.0f, 1},
        {"1e300", INT64_MAX, FLT_MAX, 1},
        {"-1e300", INT64_MIN, -FLT_MAX, 1},
        {"1e-300", 0, 0.0f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonDocument doc;
        ASSERT_TRUE(parse_json(doc, c.text));
        const jsonvalue_t* root = json_root(doc);
        ASSERT_EQ(json_type(root), JSONTYPE_Number);
        EXPECT_EQ(json_int(root), c.integer);
        EXPECT_EQ(float_bits(json_double(root)), float_bits(c.real));
        EXPECT_EQ(root->is_real, c.is_real);
    }
}

TEST_F(JsonTest, GettersReadOnlyTheirOwnKindAndAcceptNull) {
    JsonDocument doc;
    ASSERT_TRUE(parse_json(
        doc, "{\"s\":\"true\",\"n\":3,\"t\":true,\"f\":false,\"z\":null,\"o\":{\"x\":1},\"a\":[1,2]}"));
    const jsonvalue_t* root = json_root(doc);
    struct Case {
        const char* name;
        JsonType type;
        const char* text;
        s64 integer;
        bool boolean;
        u64 size;
    };
    // Each row holds the answers of all getters for one member, so a getter asked for another kind
    // must give its empty answer. The string "true" must not count as a boolean, and the object
    // reports size 0 although it has a member.
    const Case cases[] = {
        {"s", JSONTYPE_String, "true", 0, false, 0}, {"n", JSONTYPE_Number, "", 3, false, 0},
        {"t", JSONTYPE_True, "", 0, true, 0},        {"f", JSONTYPE_False, "", 0, false, 0},
        {"z", JSONTYPE_Null, "", 0, false, 0},       {"o", JSONTYPE_Object, "", 0, false, 0},
        {"a", JSONTYPE_Array, "", 0, false, 2},      {"missing", JSONTYPE_None, "", 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // For "missing" this is null, so the last row runs the same getters on a null node.
        const jsonvalue_t* node = json_member(root, string_make(c.name));
        EXPECT_EQ(json_type(node), c.type);
        EXPECT_EQ(text_of(json_string(node)), c.text);
        EXPECT_EQ(json_int(node), c.integer);
        EXPECT_EQ(json_bool(node), c.boolean);
        EXPECT_EQ(json_size(node), c.size);
        EXPECT_EQ(text_of(json_name(node)), node ? c.name : "");
        // The integer column serves here too: 3 must read as 3.0f, and the nodes that are no
        // numbers as 0.
        EXPECT_EQ(json_double(node), f32(c.integer));
    }
    EXPECT_EQ(json_at(nullptr, 0), nullptr);
    EXPECT_EQ(json_next(nullptr, nullptr), nullptr);
    EXPECT_EQ(json_member(nullptr, string_make("s")), nullptr);
    // The root is the first node of the array, and it has no name because no object holds it.
    EXPECT_EQ(json_root(doc), &array_get(doc, 0));
    EXPECT_EQ(text_of(json_name(root)), "");
}

TEST_F(JsonTest, ObjectsKeepDuplicateMembersAndAreWalkedNotIndexed) {
    JsonDocument doc;
    ASSERT_TRUE(parse_json(doc, "{\"a\":1,\"b\":2,\"a\":3}"));
    const jsonvalue_t* root = json_root(doc);
    // Size and index answer for arrays only. An object keeps its number of members in count and is
    // read by name or with json_next.
    EXPECT_EQ(json_size(root), 0u);
    EXPECT_EQ(json_at(root, 0), nullptr);
    EXPECT_EQ(root->count, 3u);
    // A lookup by name returns the first of several equal names, here 1 and not 3. The later one
    // is reached only by walking.
    EXPECT_EQ(json_int(json_member(root, string_make("a"))), 1);
    std::string walked;
    for (const jsonvalue_t* m = json_next(root, nullptr); m; m = json_next(root, m))
        walked += text_of(json_name(m)) + std::to_string(json_int(m));
    EXPECT_EQ(walked, "a1b2a3");
}

TEST_F(JsonTest, ArraysAreIndexedAndNodesLieInDocumentOrder) {
    JsonDocument doc;
    ASSERT_TRUE(parse_json(doc, "[10,[20,21],{\"k\":30},[]]"));
    const jsonvalue_t* root = json_root(doc);
    ASSERT_EQ(json_size(root), 4u);
    EXPECT_EQ(json_int(json_at(root, 0)), 10);
    EXPECT_EQ(json_int(json_at(json_at(root, 1), 1)), 21);
    EXPECT_EQ(json_int(json_member(json_at(root, 2), string_make("k"))), 30);
    EXPECT_EQ(json_size(json_at(root, 3)), 0u);
    EXPECT_EQ(json_next(json_at(root, 3), nullptr), nullptr);
    EXPECT_EQ(json_at(root, 4), nullptr);
    // Container before its children, children in text order.
    const s64 order[] = {-1, 10, -1, 20, 21, -1, 30, -1};
    // The nodes are the root, 10, the inner array, 20, 21, the object, 30 and the empty array. In
    // the expected order -1 marks a container, whose integer is not compared.
    ASSERT_EQ(doc.size, 8u);
    for (u64 i = 0; i < doc.size; i++) {
        const jsonvalue_t& node = array_get(doc, i);
        if (order[i] >= 0) {
            EXPECT_EQ(node.integer, order[i]) << "node " << i;
        }
        // Each node holds the address of its document, so nodes belong to this very array object
        // and not to a copy of it.
        EXPECT_EQ(node.document, &doc);
    }
}

TEST_F(JsonTest, StringsAreDecodedAndByteOrderMarkIsSkipped) {
    struct Case {
        std::string text;
        std::string value;
    };
    const Case cases[] = {
        {"\"plain\"", "plain"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"\"\\u00e9\\u20ac\"", "\xC3\xA9\xE2\x82\xAC"},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\xC3\xA9\"", "\xC3\xA9"},
        {"\"\xF0\x9F\x98\x80 \xE2\x82\xAC\"", "\xF0\x9F\x98\x80 \xE2\x82\xAC"},
        {"\"\"", ""},
        {"\xEF\xBB\xBF\"bom\"", "bom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonDocument doc;
        ASSERT_TRUE(parse_json(doc, c.text));
        EXPECT_EQ(text_of(json_string(json_root(doc))), c.value);
    }
}

TEST_F(JsonTest, Base64StringsDecodeAndAnythingElseGivesNoBytes) {
    JsonDocument doc;
    ASSERT_TRUE(parse_json(doc, "[\"YWJj\",\"\",\"YWJ\",3]"));
    const jsonvalue_t* root = json_root(doc);
    struct Case {
        u64 index;
        bool ok;
        const char* bytes;
    };
    // Index 1 is the empty string, which counts as a failure, so an empty buffer written as ""
    // reads back as false with no bytes. Index 2 has three characters where Base64 needs groups of
    // four, index 3 is a number, and index 9 lies past the end and gives a null node.
    const Case cases[] = {{0, true, "abc"}, {1, false, ""}, {2, false, ""}, {3, false, ""}, {9, false, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        BufferScope out;
        // The buffer starts with old bytes, so the failing cases show that it is emptied and not
        // left as it was.
        buffer_set(out, "old", 3);
        EXPECT_EQ(json_base64(json_at(root, c.index), out), c.ok);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer_ptr(out)), buffer_num_bytes(out)),
                  c.bytes);
    }
}

TEST_F(JsonTest, DocumentsWrittenByPythonReadTheSameAsPythonReadsThem) {
    // Python writes random documents with its json module and lists, per node, what it read; the
    // listing of our document must match it line by line.
    const std::string script = R"PY(
import json, random, struct
rng = random.Random(1234)
def f32hex(x):
    if abs(x) > 3.4028234663852886e38: x = 3.4028234663852886e38 if x > 0 else -3.4028234663852886e38
    return struct.pack('>f', x).hex()
def trunc(x):
    if x >= 2.0**63: return 2**63 - 1
    if x < -2.0**63: return -2**63
    return int(x)
def value(depth):
    k = rng.randrange(9 if depth < 6 else 6)
    if k == 0: return rng.randrange(-2**63, 2**63)
    if k == 1: return rng.randrange(0, 2**32)
    if k == 2: return rng.uniform(-1e6, 1e6)
    if k == 3: return rng.choice([0.1, 1e300, -1e-300, 2.5e10, -7.9, 1e20])
    if k == 4: return ''.join(chr(rng.choice([0x41, 0x22, 0x5c, 0x0a, 0x1f, 0xe9, 0x20ac, 0x1f600, 0x7f])) for _ in range(rng.randrange(6)))
    if k == 5: return rng.choice([True, False, None])
    if k in (6, 7): return [value(depth + 1) for _ in range(rng.randrange(5))]
    return {('k%d' % i) + rng.choice(['', '\u00e9', ' x']): value(depth + 1) for i in range(rng.randrange(5))}
def listing(v, path, out):
    if isinstance(v, bool): out.append(path + (' t' if v else ' f'))
    elif v is None: out.append(path + ' z')
    elif isinstance(v, int): out.append('%s n %d %s 0' % (path, v - 2**64 if v >= 2**63 else v, f32hex(float(v))))
    elif isinstance(v, float): out.append('%s n %d %s 1' % (path, trunc(v), f32hex(v)))
    elif isinstance(v, str): out.append(path + ' s ' + v)
    elif isinstance(v, list):
        out.append('%s a %d' % (path, len(v)))
        for i, e in enumerate(v): listing(e, path + '/' + str(i), out)
    else:
        out.append('%s o %d' % (path, len(v)))
        for n, e in v.items(): listing(e, path + '/' + n, out)
for i in range(40):
    doc = value(0)
    text = json.dumps(doc, ensure_ascii=(i % 2 == 0), indent=(4 if i % 3 == 0 else None))
    if i % 5 == 0: text = '\ufeff' + text
    out = []
    listing(doc, '', out)
    print(json.dumps({'text': text, 'listing': '\n'.join(out) + '\n'}))
)PY";
    // The fixed seed gives the same values on each run of the script. Its trunc and f32hex copy
    // the parser's clamping to the s64 and f32 ranges, so a change to those rules must be made
    // there too. Member names start with their index, which keeps them unique, since a Python dict
    // would drop duplicates. Some texts escape non-ASCII characters, some are indented, and every
    // fifth starts with a byte order mark.
    const std::string output = qm::test::python_json_output(script);
    std::istringstream lines(output);
    std::string line;
    int documents = 0;
    // json.dumps escapes line feeds inside strings, so one printed line is one whole wrapper
    // object even when its text is indented over many lines.
    while (std::getline(lines, line)) {
        // Each line is itself a JSON object holding the text and the listing.
        JsonDocument wrapper;
        ASSERT_TRUE(parse_json(wrapper, line));
        const std::string text = text_of(json_string(json_member(json_root(wrapper), string_make("text"))));
        const std::string expected =
            text_of(json_string(json_member(json_root(wrapper), string_make("listing"))));
        SCOPED_TRACE(text);
        JsonDocument doc;
        ASSERT_TRUE(parse_json(doc, text));
        std::ostringstream listed;
        list_node(json_root(doc), "", listed);
        EXPECT_EQ(listed.str(), expected);
        documents++;
    }
    // Without this count a script that printed nothing would pass, as the loop would compare
    // nothing.
    EXPECT_EQ(documents, 40);
}

TEST_F(JsonTest, ASecondParseAppendsAfterTheFirstDocument) {
    JsonDocument doc;
    ASSERT_TRUE(parse_json(doc, "{\"a\":\"one\"}"));
    ASSERT_TRUE(parse_json(doc, "[\"two\"]"));
    // The first parse fills nodes 0 and 1 and the second adds its root at 2 and "two" at 3.
    // json_root keeps returning node 0, so a later root has to be reached by its index.
    ASSERT_EQ(doc.size, 4u);
    EXPECT_EQ(text_of(json_string(json_member(json_root(doc), string_make("a")))), "one");
    EXPECT_EQ(text_of(json_string(json_at(&array_get(doc, 2), 0))), "two");
}

// ---- writing ----

TEST_F(JsonTest, WriterGivesPrettyAndCompactTextsThatPythonAccepts) {
    struct Case {
        bool pretty;
        const char* text;
    };
    // 0.1f is written with the digits of its exact value as a double, 0.10000000149011612, and
    // 2.0f keeps its ".0", so it reads back with the real flag set. In the pretty form array
    // elements stay on one line while an object among them is broken up. The compact case also
    // shows that a compact root overrides the pretty form its nested blocks ask for.
    const Case cases[] = {
        {true, "{\n"
               "    \"name\": \"Cam \\\"A\\\"\\n\",\n"
               "    \"on\": true,\n"
               "    \"count\": -9223372036854775808,\n"
               "    \"ratio\": 0.10000000149011612,\n"
               "    \"whole\": 2.0,\n"
               "    \"raw\": \"YWJj\",\n"
               "    \"nothing\": \"\",\n"
               "    \"list\": [\"x\", 1.5, \"YWJj\", {\n"
               "            \"k\": 7\n"
               "        }],\n"
               "    \"empty\": {}\n"
               "}"},
        {false, "{\"name\":\"Cam \\\"A\\\"\\n\",\"on\":true,\"count\":-9223372036854775808,"
                "\"ratio\":0.10000000149011612,\"whole\":2.0,\"raw\":\"YWJj\",\"nothing\":\"\","
                "\"list\":[\"x\",1.5,\"YWJj\",{\"k\":7}],\"empty\":{}}"},
    };
    JsonWriter w;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pretty);
        // The same writer makes both texts, so the second round also shows that nothing of the
        // first one is left in it.
        const std::string text = write_sample(w, c.pretty);
        EXPECT_EQ(text, c.text);
        std::string why;
        // Python judges the text on its own, which catches a literal in the table that is itself
        // not valid JSON.
        EXPECT_TRUE(qm::test::python_json_valid(text, &why)) << why;
    }
}

TEST_F(JsonTest, ValuesInTheWrongPlaceAreRefusedAndNothingIsWritten) {
    JsonWriter w;
    jsonwriter_lock(w);
    // The block called bad is passed only to calls that must be refused, so it never becomes the
    // open block and needs no end.
    jsonblock_t root, arr, obj, bad;
    BufferScope bytes;
    // Locking alone is not enough: without an open block both elements and members are refused.
    EXPECT_FALSE(jsonwriter_add_string(w, string_make("no block")));
    EXPECT_FALSE(jsonwriter_add_int_field(w, string_make("no"), 1));
    ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Array, root, false));
    // Members in an array.
    EXPECT_FALSE(jsonwriter_add_string_field(w, string_make("n"), string_make("v")));
    EXPECT_FALSE(jsonwriter_add_bool_field(w, string_make("n"), true));
    EXPECT_FALSE(jsonwriter_add_int_field(w, string_make("n"), 1));
    EXPECT_FALSE(jsonwriter_add_float_field(w, string_make("n"), 1));
    EXPECT_FALSE(jsonwriter_add_base64_field(w, string_make("n"), bytes));
    EXPECT_FALSE(jsonwriter_begin_named(w, JSONTYPE_Object, bad, string_make("n"), false));
    // Only objects and arrays can be begun, so a scalar type is refused even where an element
    // would be allowed.
    EXPECT_FALSE(jsonwriter_begin(w, JSONTYPE_True, bad, false));
    // Non-finite numbers.
    EXPECT_FALSE(jsonwriter_add_float(w, NAN));
    EXPECT_FALSE(jsonwriter_add_float(w, INFINITY));
    ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Object, obj, false));
    // Elements and unnamed containers in an object.
    EXPECT_FALSE(jsonwriter_add_string(w, string_make("e")));
    EXPECT_FALSE(jsonwriter_add_float(w, 1));
    EXPECT_FALSE(jsonwriter_add_base64(w, bytes));
    EXPECT_FALSE(jsonwriter_begin(w, JSONTYPE_Array, bad, false));
    // The name is valid here and the value is not. The call must refuse before it writes the name,
    // or the final text would hold a member without a value.
    EXPECT_FALSE(jsonwriter_add_float_field(w, string_make("nan"), -INFINITY));
    // A scalar member may have the empty name.
    EXPECT_TRUE(jsonwriter_add_int_field(w, string_make(""), 5));
    EXPECT_TRUE(jsonwriter_add_float_field(w, string_make("f"), -0.5f));
    // The root array is still open, so ending the object gives an empty text.
    EXPECT_EQ(text_of(jsonwriter_end(w)), "");
    ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Array, arr, false));
    EXPECT_EQ(text_of(jsonwriter_end(w)), "");
    const std::string text = text_of(jsonwriter_end(w));
    // Only the accepted calls show up. A refused call that had written a comma, a name or a
    // bracket would change this text.
    EXPECT_EQ(text, "[{\"\":5,\"f\":-0.5},[]]");
    EXPECT_TRUE(qm::test::python_json_valid(text));
    jsonwriter_unlock(w);
}

TEST_F(JsonTest, OneWriterServesTextAfterText) {
    JsonWriter w;
    jsonblock_t root;
    jsonwriter_lock(w);
    ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Array, root, false));
    jsonwriter_add_string(w, string_make("first"));
    const string_t first = jsonwriter_end(w); // refers to the writer's buffer
    EXPECT_EQ(text_of(first), "[\"first\"]");
    EXPECT_EQ(text_of(w.text), "[\"first\"]");
    jsonwriter_unlock(w);
    // The unlock empties w.text but does not touch the bytes, so a string_t taken earlier can
    // still be read.
    EXPECT_EQ(text_of(w.text), "");
    EXPECT_EQ(text_of(first), "[\"first\"]") << "the bytes stay until the next lock";

    // From here on the string_t called first must not be read, because its bytes may be
    // overwritten by the new text. The block root can be used again since its end call has closed
    // it.
    jsonwriter_lock(w);
    ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Object, root, true));
    jsonwriter_add_bool_field(w, string_make("second"), false);
    EXPECT_EQ(text_of(jsonwriter_end(w)), "{\n    \"second\": false\n}");
    jsonwriter_unlock(w);
}

TEST_F(JsonTest, MisuseOfLocksAndBlocksIsReported) {
    // The misuse below raises assertions on purpose.
    expectAssertions();
    JsonWriter w;
    jsonblock_t root, again;
    struct Case {
        const char* what;
        std::function<void()> run;
        const char* assertion;
    };
    // The cases share one writer and depend on their order. The first three need it unlocked,
    // "lock twice" leaves it locked for the rest, "same block twice" leaves the root array open,
    // and "second root" closes it as "[]" before trying another. The expected strings quote the
    // asserted expressions, so rewording an assertion in the writer means changing them here.
    const Case cases[] = {
        {"unlock unlocked", [&] { jsonwriter_unlock(w); }, "obj.is_locked"},
        {"end unlocked", [&] { EXPECT_EQ(text_of(jsonwriter_end(w)), ""); }, "obj.block != nullptr"},
        {"begin unlocked", [&] { EXPECT_FALSE(jsonwriter_begin(w, JSONTYPE_Object, root, true)); },
         "obj.is_locked"},
        {"lock twice",
         [&] {
             jsonwriter_lock(w);
             jsonwriter_lock(w);
         },
         "obj.is_locked == false"},
        {"end without block", [&] { EXPECT_EQ(text_of(jsonwriter_end(w)), ""); }, "obj.block != nullptr"},
        {"same block twice",
         [&] {
             ASSERT_TRUE(jsonwriter_begin(w, JSONTYPE_Array, root, true));
             EXPECT_FALSE(jsonwriter_begin(w, JSONTYPE_Array, root, true));
         },
         "&block != obj.block"},
        {"second root",
         [&] {
             EXPECT_EQ(text_of(jsonwriter_end(w)), "[]");
             EXPECT_FALSE(jsonwriter_begin(w, JSONTYPE_Object, again, true));
             EXPECT_EQ(text_of(w.text), "[]");
         },
         "the text's root is already written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AssertCapture asserts;
        c.run();
        // One misuse may raise several assertions, so the count is a lower bound and the text is
        // looked for in the last one.
        EXPECT_GE(asserts.count(), 1u);
        EXPECT_NE(asserts.last().find(c.assertion), std::string::npos) << asserts.last();
    }
    // Matches the first lock of the "lock twice" case.
    jsonwriter_unlock(w);
}

TEST_F(JsonTest, WrittenTextReadsBackThroughTheParser) {
    JsonWriter w;
    const std::string text = write_sample(w, true);
    JsonDocument doc;
    ASSERT_TRUE(parse_json(doc, text));
    const jsonvalue_t* root = json_root(doc);
    EXPECT_EQ(text_of(json_string(json_member(root, string_make("name")))), "Cam \"A\"\n");
    // An exact comparison is right here: the text has enough digits to give the same f32 bits
    // back.
    EXPECT_EQ(json_double(json_member(root, string_make("ratio"))), 0.1f);
    EXPECT_EQ(json_int(json_member(root, string_make("count"))), INT64_MIN);
    BufferScope raw;
    EXPECT_TRUE(json_base64(json_member(root, string_make("raw")), raw));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer_ptr(raw)), buffer_num_bytes(raw)), "abc");
    // The four elements are "x", 1.5, the Base64 string and the object. The object's own member is
    // not counted.
    EXPECT_EQ(json_size(json_member(root, string_make("list"))), 4u);
}

TEST_F(JsonTest, LargeDocumentsKeepEveryValue) {
    struct Case {
        int count;
    };
    // With the root the document holds count + 1 nodes, so the middle cases make 256, 257 and 258
    // of them, on both sides of a power of two. The 50000 elements force the storage to grow far
    // beyond that.
    const Case cases[] = {{1}, {255}, {256}, {257}, {50000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        std::string text = "[";
        for (int i = 0; i < c.count; i++)
            text += (i ? ",\"v" : "\"v") + std::to_string(i) + "\"";
        text += "]";
        JsonDocument doc;
        ASSERT_TRUE(parse_json(doc, text));
        const jsonvalue_t* root = json_root(doc);
        ASSERT_EQ(json_size(root), u64(c.count));
        // The first string is read only after the whole parse, so it would show whether growing
        // the document lost or moved early values.
        EXPECT_EQ(text_of(json_string(json_at(root, 0))), "v0");
        EXPECT_EQ(text_of(json_string(json_at(root, c.count - 1))), "v" + std::to_string(c.count - 1));
    }
}
