// Validation: each failed condition with its text and one log line, the bounds that keep every node
// and payload inside its container, the depth limit, and msg_from_bytes.

#include "qm/core/msg.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/string.h"

#include "core/msg_fixtures.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"

#include <functional>
#include <string>
#include <vector>

namespace qm {
namespace {

using test::Bytes;
using test::LogCapture;

// Room past the message's end, so a header that claims a few more bytes is still readable memory.
constexpr size_t SLACK = 256;

// The message every failure case starts from, and its nodes inside a private copy:
//   root Object { a: U32 1 = 5, b: Str 2 = "abc", c: Object 3 { c1: U32 4 = 6, c2: Str 5 = "de" },
//                 d: Raw 6 = "wxyz" }
struct Sample {
    // Owns the message. The pointers below lead into this buffer, so it must not grow after they
    // are set, and a copied Sample would still point into the buffer of its source.
    Bytes bytes;
    msg_t* msg;
    msgdata_t *root, *a, *b, *c, *c1, *c2, *d;

    // The payload offset counts from the start of the node itself, so damage to base_offset also
    // moves this result.
    u8* payload(msgdata_t* node) { return reinterpret_cast<u8*>(node) + node->base_offset; }
};

Sample make_sample() {
    msgbuilder_t builder{};
    msgbuilder_init(builder);
    msgbuilder_lock(builder);
    msg_t* built = nullptr;
    // The outermost begin takes the message id, 10000, while the inner one below takes a field id,
    // 3. Each begin needs its own end, and the outermost end hands out the message.
    msgbuilder_begin(builder, 10000, MSGDATATYPE_Object);
    msgbuilder_add_u32(builder, 1, 5);
    msgbuilder_add_str(builder, 2, String("abc"));
    msgbuilder_begin(builder, 3, MSGDATATYPE_Object);
    msgbuilder_add_u32(builder, 4, 6);
    msgbuilder_add_str(builder, 5, String("de"));
    msgbuilder_end(builder, nullptr);
    BufferScope raw;
    buffer_set(raw, "wxyz", 4);
    msgbuilder_add_raw(builder, 6, raw);
    msgbuilder_end(builder, &built);
    Sample s{};
    // The built message belongs to the builder, so it is copied before the unlock. The slack must
    // be added before msg_of and the node pointers are taken, since a resize may move the buffer.
    // It lies beyond num_bytes and is no part of the message.
    s.bytes = test::msg_bytes(built);
    s.bytes.resize(s.bytes.size() + SLACK, 0);
    msgbuilder_unlock(builder);
    msgbuilder_term(builder);

    s.msg = test::msg_of(s.bytes);
    // A null prev asks for the first child. The const is cast away because the tests write their
    // damage through these pointers.
    auto next = [](const msgdata_t* parent, const msgdata_t* prev) {
        return const_cast<msgdata_t*>(msgdata_next_child(parent, prev));
    };
    s.root = const_cast<msgdata_t*>(msg_data(s.msg));
    s.a = next(s.root, nullptr);
    s.b = next(s.root, s.a);
    s.c = next(s.root, s.b);
    s.d = next(s.root, s.c);
    s.c1 = next(s.c, nullptr);
    s.c2 = next(s.c, s.c1);
    return s;
}

// n Objects, each the only child of the one before: the root at depth 0, the last at depth n - 1,
// written by hand.
Bytes nested_objects(u32 n) {
    // 64 bytes of header, then 16 per node. With n = 3 that is 112 bytes: the root has a payload
    // of 32 bytes at offset 16, its child one of 16 bytes, and the last node is empty.
    Bytes bytes(64 + 16 * size_t(n), 0);
    msg_t* msg = test::msg_of(bytes);
    msg->marker = MSG_MARKER;
    msg->num_bytes = u32(bytes.size());
    msg->data_offset = 64;
    msg->msg_id = 10000;
    for (u32 i = 0; i < n; ++i) {
        msgdata_t* node = reinterpret_cast<msgdata_t*>(bytes.data() + 64 + 16 * size_t(i));
        node->field = i == 0 ? 0 : 1;
        node->datatype = MSGDATATYPE_Object;
        // A container's payload is the nodes below it, right behind its own 16 bytes. An empty one
        // has offset 0 and counts its own node as its 16 bytes, so the header's size rule also
        // holds for n = 1: 64 + 0 + 16 = 80. next_offset stays 0, as no node here has a sibling.
        node->base_offset = i + 1 < n ? 16 : 0;
        node->num_bytes = i + 1 < n ? 16 * (n - 1 - i) : 16;
    }
    return bytes;
}

msgdata_t* nested_node(Bytes& bytes, u32 depth) {
    return reinterpret_cast<msgdata_t*>(bytes.data() + 64 + 16 * size_t(depth));
}

class MsgValidateTest : public test::CoreTest {};

// Besides being valid, each fixture must come back from msg_from_bytes as the very address passed
// in: the bytes are used in place and not copied.
TEST_F(MsgValidateTest, EveryEncodedFixtureIsValid) {
    for (const char* name : {"header_only_nack.bin", "empty_object.bin", "bool_u64.bin", "scalars.bin",
                             "texts.bin", "nested.bin", "array_root.bin", "camera_update.bin"}) {
        const Bytes bytes = test::msg_fixture(name);
        ASSERT_GE(bytes.size(), 64u) << name;
        EXPECT_TRUE(msg_is_valid(test::msg_of(bytes))) << name;
        EXPECT_EQ(msg_from_bytes(bytes.data(), bytes.size()), test::msg_of(bytes)) << name;
    }
    Sample s = make_sample();
    EXPECT_TRUE(msg_is_valid(s.msg));
}

TEST_F(MsgValidateTest, EachBrokenConditionFailsWithItsTextLoggedOnce) {
    struct Case {
        const char* name;
        std::function<void(Sample&)> damage;
        const char* condition;
    };
    // The expected text is that of the first condition to fail, so the order of the checks
    // matters. The 7 bytes claimed for c2, which holds "de" and a NUL in 3, break the text rule
    // too, but the container bound is reported. The sizes follow from a 64-byte header and 16-byte
    // nodes: 79 is one short of header plus root, a's next offset of 16 falls short of its 16 + 4
    // bytes of node and payload, and a sibling starting 8 bytes before the end cannot fit.
    const std::vector<Case> cases = {
        {"marker", [](Sample& s) { s.msg->marker = 0x6D72; }, "obj->marker == MSG_MARKER"},
        {"type 3", [](Sample& s) { s.msg->msg_type = 3; }, "MsgType_is_valid(mt)"},
        {"data offset 32", [](Sample& s) { s.msg->data_offset = 32; },
         "obj->data_offset == 0 || obj->data_offset >= sizeof(msg_t)"},
        {"data offset 1", [](Sample& s) { s.msg->data_offset = 1; },
         "obj->data_offset == 0 || obj->data_offset >= sizeof(msg_t)"},
        {"header only of 65 bytes",
         [](Sample& s) {
             // Offset 0 means there is no root, and then the size must be exactly the 64 bytes of
             // the header.
             s.msg->data_offset = 0;
             s.msg->num_bytes = 65;
         },
         "obj->num_bytes == sizeof(msg_t)"},
        {"too short for a root", [](Sample& s) { s.msg->num_bytes = 79; },
         "obj->num_bytes >= sizeof(msg_t) + sizeof(msgdata_t)"},
        {"root past the end", [](Sample& s) { s.msg->data_offset = s.msg->num_bytes - 8; },
         "obj->data_offset + sizeof(msgdata_t) <= obj->num_bytes"},
        {"size disagrees with the root", [](Sample& s) { s.msg->num_bytes += 4; },
         "obj->num_bytes == obj->data_offset + data->base_offset + data->num_bytes"},
        {"root not a container", [](Sample& s) { s.root->datatype = MSGDATATYPE_U32; },
         "data->datatype == MSGDATATYPE_Object || data->datatype == MSGDATATYPE_Array"},
        {"root with a sibling", [](Sample& s) { s.root->next_offset = 16; }, "data->next_offset == 0"},
        {"unknown datatype", [](Sample& s) { s.a->datatype = 11; }, "MsgDataType_is_valid(dt)"},
        {"U32 of 3 bytes", [](Sample& s) { s.a->num_bytes = 3; }, "obj->num_bytes >= min_size"},
        {"U32 of 5 bytes", [](Sample& s) { s.a->num_bytes = 5; }, "obj->num_bytes <= max_size"},
        {"Raw above the limit", [](Sample& s) { s.d->num_bytes = MSGDATA_MAX_BYTES + 1; },
         "obj->num_bytes <= max_size"},
        {"payload offset 8", [](Sample& s) { s.a->base_offset = 8; },
         "obj->base_offset == 0 || obj->base_offset >= sizeof(msgdata_t)"},
        {"payload offset without bytes", [](Sample& s) { s.d->num_bytes = 0; }, "obj->num_bytes > 0"},
        {"next offset 8", [](Sample& s) { s.a->next_offset = 8; }, "obj->next_offset >= sizeof(msgdata_t)"},
        {"next sibling inside the payload", [](Sample& s) { s.a->next_offset = 16; },
         "obj->next_offset >= obj->base_offset + obj->num_bytes"},
        {"text without its NUL", [](Sample& s) { s.payload(s.b)[3] = 'x'; },
         "cstr[length] == 0 && length == strlen(cstr)"},
        {"text with a NUL inside", [](Sample& s) { s.payload(s.b)[1] = 0; },
         "cstr[length] == 0 && length == strlen(cstr)"},
        {"one-byte text that is no NUL",
         [](Sample& s) {
             // The text length is num_bytes - 1, here 0, so the only byte has to be the NUL.
             s.b->num_bytes = 1;
             s.payload(s.b)[0] = 'a';
         },
         "cstr[length] == 0 && length == strlen(cstr)"},
        {"text without a payload offset", [](Sample& s) { s.b->base_offset = 0; },
         "cstr[length] == 0 && length == strlen(cstr)"},
        {"number without a payload offset", [](Sample& s) { s.a->base_offset = 0; },
         "obj->base_offset != 0 || obj->num_bytes == 0"},
        {"last child's payload past the message", [](Sample& s) { s.d->num_bytes = 100; },
         "ptr + obj->base_offset + obj->num_bytes <= end"},
        {"nested last child's payload past its container", [](Sample& s) { s.c2->num_bytes = 7; },
         "ptr + obj->base_offset + obj->num_bytes <= end"},
        {"sibling beyond the container", [](Sample& s) { s.a->next_offset = 1000; },
         "next->next_offset <= obj->base_offset + obj->num_bytes - sizeof(msgdata_t)"},
        {"sibling straddling the container's end",
         [](Sample& s) { s.a->next_offset = s.root->num_bytes - 8; }, "ptr + sizeof(msgdata_t) <= end"},
        {"first child does not fit", [](Sample& s) { s.c->num_bytes = 8; }, "ptr + sizeof(msgdata_t) <= end"},
        {"nested unknown datatype", [](Sample& s) { s.c1->datatype = 200; }, "MsgDataType_is_valid(dt)"},
    };
    for (const Case& c : cases) {
        Sample s = make_sample();
        c.damage(s);
        EXPECT_FALSE(msg_validate(s.msg, true, false)) << c.name;
        LogCapture log(LOGCATEGORY_Message);
        EXPECT_FALSE(msg_is_valid(s.msg)) << c.name;
        const std::vector<std::string> errors = log.messages(LOGLEVEL_Error);
        ASSERT_EQ(errors.size(), 1u) << c.name << ":\n" << log.text();
        EXPECT_EQ(errors[0], std::string("failed msgdata validation: ") + c.condition) << c.name;
    }
}

TEST_F(MsgValidateTest, WithoutTheLogSwitchNothingIsLogged) {
    Sample s = make_sample();
    // Index 3 is the NUL behind "abc".
    s.payload(s.b)[3] = 'x';
    LogCapture log(LOGCATEGORY_Message);
    EXPECT_FALSE(msg_validate(s.msg, true, false));
    EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
}

TEST_F(MsgValidateTest, BytesNoReaderLooksAtDoNotMatter) {
    struct Case {
        const char* name;
        std::function<void(Sample&)> change;
    };
    // Only the low byte of the type counts, so 0xFFFFFF00 with Event in the low byte passes where
    // a type of 3 fails. Reserved fields and flag bits have no say in validity.
    const std::vector<Case> cases = {
        {"upper bytes of the type", [](Sample& s) { s.msg->msg_type = 0xFFFFFF00u | MSGTYPE_Event; }},
        {"reserved header words",
         [](Sample& s) {
             s.msg->reserved0 = 0xFFFF;
             s.msg->reserved1 = s.msg->reserved2 = s.msg->reserved3[0] = s.msg->reserved3[1] = ~0u;
         }},
        {"reserved node byte", [](Sample& s) { s.a->reserved = s.c->reserved = 0xEE; }},
        {"every flag bit", [](Sample& s) { s.msg->flags = ~0u; }},
        {"Bool holding the byte 5",
         [](Sample& s) {
             // The U32 5 becomes a one-byte Bool whose byte is 5 rather than 0 or 1. The three
             // bytes left over form a gap before b, which is allowed: next_offset must be at least
             // the payload's end, not equal to it.
             s.a->datatype = MSGDATATYPE_Bool;
             s.a->num_bytes = 1;
         }},
    };
    for (const Case& c : cases) {
        Sample s = make_sample();
        c.change(s);
        EXPECT_TRUE(msg_validate(s.msg, true, false)) << c.name;
    }
}

TEST_F(MsgValidateTest, TheHeaderOnlyCheckLeavesTheTreeAlone) {
    Sample s = make_sample();
    s.payload(s.b)[3] = 'x';
    // The second argument turns the tree check on. With false the broken text goes unseen, but a
    // null message still fails.
    EXPECT_TRUE(msg_validate(s.msg, false, false));
    EXPECT_FALSE(msg_validate(s.msg, true, false));
    EXPECT_FALSE(msg_validate(nullptr, false, false));
}

TEST_F(MsgValidateTest, EveryLevelIsCheckedDownToTheDepthLimit) {
    // The deepest node allowed is at depth MSG_MAX_DEPTH - 1, so a chain of MSG_MAX_DEPTH nodes
    // passes.
    Bytes deepest = nested_objects(MSG_MAX_DEPTH);
    EXPECT_TRUE(msg_validate(test::msg_of(deepest), true, false));

    // The builder writes the same bytes for the same nesting.
    msgbuilder_t builder{};
    msgbuilder_init(builder);
    msgbuilder_lock(builder);
    ASSERT_TRUE(msgbuilder_begin(builder, 10000, MSGDATATYPE_Object));
    for (u32 i = 1; i < MSG_MAX_DEPTH; ++i)
        ASSERT_TRUE(msgbuilder_begin(builder, 1, MSGDATATYPE_Object));
    msg_t* built = nullptr;
    for (u32 i = 0; i < MSG_MAX_DEPTH; ++i)
        ASSERT_TRUE(msgbuilder_end(builder, &built));
    EXPECT_EQ(test::msg_difference(test::msg_bytes(built), deepest), "equal");
    msgbuilder_unlock(builder);
    msgbuilder_term(builder);

    // One node more puts the last at depth MSG_MAX_DEPTH, where depth < MSG_MAX_DEPTH no longer
    // holds.
    Bytes too_deep = nested_objects(MSG_MAX_DEPTH + 1);
    LogCapture log(LOGCATEGORY_Message);
    EXPECT_FALSE(msg_is_valid(test::msg_of(too_deep)));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed msgdata validation: depth < MSG_MAX_DEPTH"), 1u)
        << log.text();

    struct Case {
        u32 depth;
        std::function<void(msgdata_t*)> damage;
    };
    // An unknown datatype, a payload that runs 16 bytes past the end of its parent, and a payload
    // offset of 4 inside the node's own 16 bytes. The depths must stay below MSG_MAX_DEPTH, or
    // nested_node would point outside the chain.
    const std::vector<Case> cases = {
        {12, [](msgdata_t* n) { n->datatype = 42; }},
        {15, [](msgdata_t* n) { n->num_bytes += 16; }},
        {MSG_MAX_DEPTH - 1, [](msgdata_t* n) { n->base_offset = 4; }},
    };
    for (const Case& c : cases) {
        Bytes bytes = nested_objects(MSG_MAX_DEPTH);
        c.damage(nested_node(bytes, c.depth));
        EXPECT_FALSE(msg_validate(test::msg_of(bytes), true, false)) << "damage at depth " << c.depth;
    }
}

TEST_F(MsgValidateTest, ASubtreeIsCheckedOnItsOwn) {
    Sample s = make_sample();
    // The second argument is the depth the node sits at, 1 for children of the root. A leaf such
    // as a can be checked as well as a container.
    EXPECT_TRUE(msgdata_validate(s.c, 1));
    EXPECT_TRUE(msgdata_validate(s.a, 1));
    // Index 2 is the NUL of "de", so the damage lies one level below the node being checked.
    s.payload(s.c2)[2] = '!';
    EXPECT_FALSE(msgdata_validate(s.c, 1));
    EXPECT_FALSE(msgdata_validate(nullptr, 0));
    EXPECT_FALSE(msgdata_validate(s.c, MSG_MAX_DEPTH)) << "a container below the depth limit";
}

TEST_F(MsgValidateTest, FromBytesNeedsTheWholeMessageAndAPlausibleHeader) {
    const Bytes valid = test::msg_fixture("nested.bin");
    const Bytes header_only = test::msg_fixture("header_only_nack.bin");
    Bytes longer = valid;
    longer.resize(valid.size() + 10, 0xAB);
    Bytes bad_marker = valid;
    bad_marker[0] ^= 1;
    Sample s = make_sample(); // the tree is not looked at: a text loses its NUL
    Bytes broken_tree(s.bytes.begin(), s.bytes.end() - SLACK);
    // The payload pointer leads into s.bytes, so it is turned into an offset before it is used on
    // the copy.
    broken_tree[size_t(s.payload(s.b) - s.bytes.data()) + 3] = 'x';

    struct Case {
        const char* name;
        const Bytes* bytes;
        size_t length;
        bool accepted;
    };
    // The length must cover the header and the num_bytes it claims; bytes beyond that are ignored.
    // A damaged tree is accepted, so passing here says nothing about the fields, which only the
    // full validation checks.
    const std::vector<Case> cases = {
        {"whole message", &valid, valid.size(), true},
        {"one byte short", &valid, valid.size() - 1, false},
        {"shorter than a header", &valid, 63, false},
        {"nothing", &valid, 0, false},
        {"more bytes than the message", &longer, longer.size(), true},
        {"header only", &header_only, 64, true},
        {"bad marker", &bad_marker, bad_marker.size(), false},
        {"broken tree", &broken_tree, broken_tree.size(), true},
    };
    LogCapture log(LOGCATEGORY_Message);
    for (const Case& c : cases) {
        const msg_t* got = msg_from_bytes(c.bytes->data(), c.length);
        EXPECT_EQ(got != nullptr, c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(got, test::msg_of(*c.bytes)) << c.name;
        }
    }
    // A null pointer is refused even with a length that would be enough for a header. Refusals are
    // silent, unlike those of msg_is_valid.
    EXPECT_EQ(msg_from_bytes(static_cast<const void*>(nullptr), 100), nullptr);
    EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << "msg_from_bytes logged:\n" << log.text();
}

} // namespace
} // namespace qm
