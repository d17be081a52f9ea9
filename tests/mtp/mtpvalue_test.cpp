/*
 * Checks MtpValue, a value tagged with a type code that holds an integer, a text or an array,
 * along with reading it from and writing it to an MtpBuffer, and the clock helper
 * mtp_clock_next_second. A value gets its type first, because switching to another type zeroes the
 * content, and is then filled from raw bits, a text, or wire bytes that pass through the fixture's
 * buffer. Tests that count library assertions call expectAssertions and then hold an AssertCapture
 * while they provoke them. The clock test replaces real time with a clock that advances when it is
 * read.
 */
#include "qm/mtp/mtpvalue.h"

#include "qm/core/buffer.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/core/time.h"
#include "qm/mtp/mtpbuffer.h"
#include "mtpbuffer_fixture.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace qm {
namespace {

using Bytes = std::vector<u8>;
using qm::test::text_of;

// An MtpValue released at the end of the scope.
struct Value : MtpValue {
    Value() = default;
    explicit Value(u16 t) { mtpvalue_set_type(*this, t); }
    // The delegated constructor sets the type before bits is stored. The other way round, the
    // switch of type would zero the bits again.
    Value(u16 t, u64 b) : Value(t) { bits = b; }
    // With copying deleted, a test has to go through mtpvalue_copy, and no second Value can free
    // what this one holds.
    Value(const Value&) = delete;
    ~Value() { mtpvalue_free(*this); }
};

// The helpers share the fixture's one buffer, so each fill replaces the bytes of the fill before
// it. Values filled earlier must therefore own their elements.
class MtpValueTest : public test::MtpBufferFixture {
protected:
    // Fills an array value from a u32 count and little-endian elements.
    void fill(MtpValue& value, const Bytes& wire) {
        receive(wire);
        u64 offset = 0;
        // The read goes by the type the value already has, so the caller must give it an array
        // type before calling fill.
        ASSERT_TRUE(mtpbuffer_read_value(buf, offset, value));
        // Catches a wire literal with bytes too many: {2, 0, 0, 0, 1, 0, 2, 0} read as AUINT16
        // must end at offset 8.
        ASSERT_EQ(offset, wire.size());
    }
    void fillTexts(MtpValue& value, const std::vector<std::string>& texts) {
        mtpvalue_set_type(value, MTPDATATYPE_ASTR);
        // Setting the type keeps the content when the value is an ASTR already, so old texts have
        // to be removed here.
        stringarray_clear(value.strings);
        for (const std::string& t : texts)
            ASSERT_TRUE(stringarray_append(value.strings, String(t.c_str())));
    }
    std::string textOf(const MtpValue& value) {
        String out;
        // ASSERT_TRUE returns without a value and so cannot be used in a function that returns a
        // string. EXPECT_TRUE records the failure and goes on.
        EXPECT_TRUE(mtpvalue_append_text(value, out));
        return text_of(out);
    }

};

TEST_F(MtpValueTest, DataTypesMapToTheirArrayAndElementTypes) {
    struct Case {
        u16 type;
        bool is_array;
        u16 to_array;
        u16 element;
        u32 width;
    };
    // An array code is its element's code with 0x4000 added, as in 0x4004 for UINT16. The last row
    // has an element code without a known width: the array bit still comes off, giving 0x0FFE, but
    // the width is 0. Texts have width 0 too, since their length varies.
    const Case cases[] = {
        {MTPDATATYPE_UNDEFINED, false, MTPDATATYPE_UNDEFINED, MTPDATATYPE_UNDEFINED, 0},
        {MTPDATATYPE_INT8, false, MTPDATATYPE_AINT8, MTPDATATYPE_INT8, 1},
        {MTPDATATYPE_UINT16, false, 0x4004, MTPDATATYPE_UINT16, 2},
        {MTPDATATYPE_UINT64, false, MTPDATATYPE_AUINT64, MTPDATATYPE_UINT64, 8},
        {MTPDATATYPE_UINT128, false, MTPDATATYPE_AUINT128, MTPDATATYPE_UINT128, 16},
        {MTPDATATYPE_STR, false, MTPDATATYPE_ASTR, MTPDATATYPE_STR, 0},
        {MTPDATATYPE_AINT32, true, MTPDATATYPE_AINT32, MTPDATATYPE_INT32, 4},
        {MTPDATATYPE_ASTR, true, MTPDATATYPE_ASTR, MTPDATATYPE_STR, 0},
        {0x4FFE, true, 0x4FFE, 0x0FFE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(MtpDataType_is_array(c.type), c.is_array);
        // Array rows fill in to_array, but it is compared for scalar types only.
        if (!c.is_array) {
            EXPECT_EQ(MtpDataType_to_array(c.type), c.to_array);
        }
        EXPECT_EQ(MtpDataType_element(c.type), c.element);
        EXPECT_EQ(MtpDataType_width(c.type), c.width);
    }
}

TEST_F(MtpValueTest, SettingATypeZeroInitialisesUnlessItIsTheSame) {
    Value v(MTPDATATYPE_UINT16);
    v.uint16 = 5;
    mtpvalue_set_type(v, MTPDATATYPE_UINT16);
    EXPECT_EQ(v.uint16, 5) << "the same type keeps the value";
    // From here the value moves between text, number array, text list and integer. Nothing of the
    // earlier content may show through: "text" must be gone when the type comes back to STR.
    mtpvalue_set_type(v, MTPDATATYPE_STR);
    ASSERT_TRUE(string_copy_cstr(v.text, "text"));
    mtpvalue_set_type(v, MTPDATATYPE_AUINT32);
    EXPECT_EQ(mtpvalue_array_size(v), 0u);
    EXPECT_TRUE(v.array.is_sorted);
    mtpvalue_set_type(v, MTPDATATYPE_ASTR);
    EXPECT_EQ(mtpvalue_array_size(v), 0u);
    mtpvalue_set_type(v, MTPDATATYPE_STR);
    EXPECT_EQ(text_of(v.text), "");
    mtpvalue_set_type(v, MTPDATATYPE_INT32);
    EXPECT_EQ(mtpvalue_get_int(v), 0);
    // Clearing empties the content but keeps the type; it does not return the value to undefined.
    mtpvalue_clear(v);
    EXPECT_EQ(v.type, MTPDATATYPE_INT32);
}

TEST_F(MtpValueTest, CopiesAreDeepAndTakeTheSourceType) {
    Value source(MTPDATATYPE_AUINT16);
    fill(source, {2, 0, 0, 0, 1, 0, 2, 0});
    // The same copy is the target of all the copies below, so each one must first let go of
    // content of another kind: a text, then a number array, then a text list.
    Value copy(MTPDATATYPE_STR);
    ASSERT_TRUE(mtpvalue_copy(copy, source));
    EXPECT_EQ(copy.type, MTPDATATYPE_AUINT16);
    EXPECT_TRUE(mtpvalue_eq(copy, source));
    EXPECT_NE(buffer_ptr(copy.array.buffer), buffer_ptr(source.array.buffer))
        << "elements copied, not shared";
    // Refilling the source with the single element 9 must not reach the copy, which still has two
    // elements with 2 at index 1.
    fill(source, {1, 0, 0, 0, 9, 0});
    EXPECT_EQ(mtpvalue_array_size(copy), 2u);
    EXPECT_EQ(mtpvalue_array_get_int(copy, 1), 2);

    Value texts;
    fillTexts(texts, {"a", "b"});
    ASSERT_TRUE(mtpvalue_copy(copy, texts));
    EXPECT_TRUE(mtpvalue_eq(copy, texts));

    Value name(MTPDATATYPE_STR);
    ASSERT_TRUE(string_copy_cstr(name.text, "EOS R5"));
    ASSERT_TRUE(mtpvalue_copy(copy, name));
    EXPECT_EQ(text_of(copy.text), "EOS R5");
    // A copy that released the target before reading the source would lose the text here.
    ASSERT_TRUE(mtpvalue_copy(copy, copy)) << "copying a value onto itself keeps it";
    EXPECT_EQ(text_of(copy.text), "EOS R5");

    // Only the type is checked, because mtpvalue_eq is false for 128-bit values even when both
    // sides are the same.
    Value wide(MTPDATATYPE_UINT128);
    ASSERT_TRUE(mtpvalue_copy(copy, wide));
    EXPECT_EQ(copy.type, MTPDATATYPE_UINT128);
}

TEST_F(MtpValueTest, WireSizesMatchWhatTheWritersSend) {
    Value str_abc(MTPDATATYPE_STR), str_accent(MTPDATATYPE_STR), str_pair(MTPDATATYPE_STR),
        str_long(MTPDATATYPE_STR);
    ASSERT_TRUE(string_copy_cstr(str_abc.text, "abc"));
    ASSERT_TRUE(string_copy_cstr(str_accent.text, "\xC3\xA9t\xC3\xA9"));
    ASSERT_TRUE(string_copy_cstr(str_pair.text, "\xF0\x9F\x98\x80"));
    ASSERT_TRUE(string_copy_cstr(str_long.text, std::string(300, 'x').c_str()));
    Value empty_array(MTPDATATYPE_AUINT16), pair_array(MTPDATATYPE_AUINT32), texts;
    fill(pair_array, {2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0});
    fillTexts(texts, {"a", ""});
    Value undefined, int8(MTPDATATYPE_INT8), uint64(MTPDATATYPE_UINT64), int128(MTPDATATYPE_INT128);
    struct Case {
        const char* name;
        const MtpValue& value;
        u64 num_bytes;
    };
    // A text takes one count byte plus two bytes for each UTF-16 unit and for the terminator:
    // "abc" is 1 + 2 * 4 = 9, and a surrogate pair is 1 + 2 * 3 = 7. The 300 characters are cut to
    // 254 and a terminator, 1 + 2 * 255 = 511. Arrays add a four-byte count, so {"a", ""} is 4 + 5
    // + 3 = 12, the empty text still sending its terminator.
    const Case cases[] = {
        {"STR abc", str_abc, 9},
        {"STR with two accents", str_accent, 9},
        {"STR surrogate pair", str_pair, 7},
        {"STR cut", str_long, 511},
        {"empty AUINT16", empty_array, 4},
        {"AUINT32 {1, 2}", pair_array, 12},
        {"ASTR {a, }", texts, 12},
        {"undefined", undefined, 0},
        {"INT8", int8, 1},
        {"UINT64", uint64, 8},
        {"INT128", int128, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mtpvalue_num_bytes(c.value), c.num_bytes);
        // Only texts and the integer codes 1 to 8 can be written. For arrays, undefined and
        // 128-bit values the computed size is all there is to check.
        if (c.value.type == MTPDATATYPE_STR || (c.value.type >= 1 && c.value.type <= 8)) {
            expectAssertions();
            // Without the reset the payload would still hold the previous row's bytes and the size
            // would be their sum.
            ASSERT_TRUE(mtpbuffer_reset(buf));
            ASSERT_TRUE(mtpbuffer_write_value(buf, c.value));
            EXPECT_EQ(mtpbuffer_payload_size(buf), c.num_bytes);
        }
    }
}

TEST_F(MtpValueTest, IntegersWidenByTheSignednessOfTheirType) {
    struct Case {
        u16 type;
        u64 bits;
        s32 as_int;
    };
    // The getter takes only the bytes of the type's width and then extends them by its sign, so
    // 0x80 is -128 as INT8 but 128 as UINT8. Wider values keep their low 32 bits: 2^32 + 2 gives
    // 2, and the UINT32 0xFFFFFFFF comes out as -1. Undefined and 128-bit types give 0 whatever
    // the bits are.
    const Case cases[] = {
        {MTPDATATYPE_UINT16, 0xFFFF, 65535},
        {MTPDATATYPE_INT16, 0xFFFF, -1},
        {MTPDATATYPE_INT8, 0x80, -128},
        {MTPDATATYPE_UINT8, 0x80, 128},
        {MTPDATATYPE_UINT32, 0xFFFFFFFF, -1},
        {MTPDATATYPE_UINT64, (u64(1) << 32) + 2, 2},
        {MTPDATATYPE_INT64, ~u64(0), -1},
        {MTPDATATYPE_UINT16, 0x10005, 5}, // bytes above the width do not count
        {MTPDATATYPE_UNDEFINED, 7, 0},
        {MTPDATATYPE_INT128, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.bits));
        Value v(c.type, c.bits);
        EXPECT_EQ(mtpvalue_get_int(v), c.as_int);
        // The unsigned getter returns the same 32 bits, so a row with -1 expects 4294967295 here.
        EXPECT_EQ(mtpvalue_get_uint(v), u32(c.as_int));
    }
}

TEST_F(MtpValueTest, IntegerGettersReportArraysAndTexts) {
    expectAssertions();
    Value array(MTPDATATYPE_AUINT8), str(MTPDATATYPE_STR), list(MTPDATATYPE_ASTR);
    test::AssertCapture asserts;
    EXPECT_EQ(mtpvalue_get_int(array), 0);
    // The search is for the source text of the failed condition, so renaming obj in the checked
    // function breaks these expectations.
    EXPECT_NE(asserts.last().find("MtpDataType_is_array(obj.type) == false"), std::string::npos);
    EXPECT_EQ(mtpvalue_get_int(str), 0);
    EXPECT_NE(asserts.last().find("obj.type != MTPDATATYPE_STR"), std::string::npos);
    EXPECT_EQ(mtpvalue_array_get_int(list, 0), 0);
    EXPECT_NE(asserts.last().find("obj.type != MTPDATATYPE_ASTR"), std::string::npos);
    EXPECT_EQ(asserts.count(), 3u);
    Value scalar(MTPDATATYPE_UINT8, 3);
    // Asking a scalar for its size answers 1 but also raises an assertion, which is why the count
    // goes from 3 to 4.
    EXPECT_EQ(mtpvalue_array_size(scalar), 1u) << "a scalar counts as one";
    EXPECT_EQ(asserts.count(), 4u);
}

TEST_F(MtpValueTest, ArrayElementsComeOutTypedAndWidened) {
    Value shorts(MTPDATATYPE_AINT16);
    fill(shorts, {2, 0, 0, 0, 0xFF, 0xFF, 5, 0});
    Value longs(MTPDATATYPE_AUINT32);
    fill(longs, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    // The same four 0xFF bytes of longs give -1 through the 32-bit getter and 4294967295 through
    // the 64-bit one, which has room for the unsigned value. The signed element of shorts is -1
    // through both.
    EXPECT_EQ(mtpvalue_array_get_int(shorts, 0), -1);
    EXPECT_EQ(mtpvalue_array_get_int64(shorts, 0), -1);
    EXPECT_EQ(mtpvalue_array_get_int(longs, 0), -1);
    EXPECT_EQ(mtpvalue_array_get_int64(longs, 0), 4294967295ll);
    Value element;
    // The target starts undefined and takes the element type of the array, INT16 for AINT16.
    // Further down the same target turns into a STR.
    ASSERT_TRUE(mtpvalue_array_get(element, shorts, 1));
    EXPECT_EQ(element.type, MTPDATATYPE_INT16);
    EXPECT_EQ(mtpvalue_get_int(element), 5);

    Value texts;
    fillTexts(texts, {"JPEG", "RAW"});
    ASSERT_TRUE(mtpvalue_array_get(element, texts, 1));
    EXPECT_EQ(element.type, MTPDATATYPE_STR);
    EXPECT_EQ(text_of(element.text), "RAW");

    expectAssertions();
    test::AssertCapture asserts;
    // Index 2 is one past the last of two texts. The call fails, yet it does change the target:
    // the "RAW" from before is replaced by an empty text.
    EXPECT_FALSE(mtpvalue_array_get(element, texts, 2));
    EXPECT_EQ(element.type, MTPDATATYPE_STR);
    EXPECT_EQ(text_of(element.text), "") << "an index past the count gives an empty element";
    EXPECT_EQ(mtpvalue_array_get_int64(shorts, 2), 0);
    EXPECT_EQ(asserts.count(), 2u);
}

TEST_F(MtpValueTest, EqualityNeedsTheSameTypeAndContents) {
    Value undefined_a, undefined_b;
    Value u8s(MTPDATATYPE_AUINT8), s8s(MTPDATATYPE_AINT8), u8s_other(MTPDATATYPE_AUINT8);
    fill(u8s, {2, 0, 0, 0, 1, 2});
    fill(s8s, {2, 0, 0, 0, 1, 2});
    fill(u8s_other, {2, 0, 0, 0, 1, 3});
    Value u8s_short(MTPDATATYPE_AUINT8);
    fill(u8s_short, {1, 0, 0, 0, 1});
    Value empty_a(MTPDATATYPE_AUINT32), empty_b(MTPDATATYPE_AUINT32);
    // The bits of uint16_b above the low 16 differ from uint16_a on purpose. Equality looks at the
    // type's width, so both count as 5.
    Value int8(MTPDATATYPE_INT8, 1), uint8(MTPDATATYPE_UINT8, 1), uint16_a(MTPDATATYPE_UINT16, 5),
        uint16_b(MTPDATATYPE_UINT16, 0xABCD0005);
    Value wide(MTPDATATYPE_UINT128);
    Value str_a(MTPDATATYPE_STR), str_b(MTPDATATYPE_STR), str_c(MTPDATATYPE_STR);
    ASSERT_TRUE(string_copy_cstr(str_a.text, "F2.8"));
    ASSERT_TRUE(string_copy_cstr(str_b.text, "F2.8"));
    ASSERT_TRUE(string_copy_cstr(str_c.text, "F4"));
    Value list_a, list_b, list_c;
    fillTexts(list_a, {"a", "b"});
    fillTexts(list_b, {"a", "b"});
    fillTexts(list_c, {"a", "c"});
    struct Case {
        const char* name;
        const MtpValue& a;
        const MtpValue& b;
        bool equal;
    };
    // Equality is not reflexive: an undefined or 128-bit value differs even from itself. Two
    // arrays of the same type without elements are equal, while equal bytes under different types
    // are not.
    const Case cases[] = {
        {"two undefined", undefined_a, undefined_b, false},
        {"undefined with itself", undefined_a, undefined_a, false},
        {"128-bit with itself", wide, wide, false},
        {"AUINT8 and AINT8 of the same bytes", u8s, s8s, false},
        {"AUINT8 with other bytes", u8s, u8s_other, false},
        {"AUINT8 of another count", u8s, u8s_short, false},
        {"two empty AUINT32", empty_a, empty_b, true},
        {"INT8 and UINT8 of 1", int8, uint8, false},
        {"UINT16 compared at its width", uint16_a, uint16_b, true},
        {"equal texts", str_a, str_b, true},
        {"different texts", str_a, str_c, false},
        {"equal lists", list_a, list_b, true},
        {"different lists", list_a, list_c, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mtpvalue_eq(c.a, c.b), c.equal);
        // mtpvalue_ne is the exact opposite of mtpvalue_eq, so an undefined value is reported as
        // unequal to itself.
        EXPECT_EQ(mtpvalue_ne(c.a, c.b), !c.equal);
    }
}

TEST_F(MtpValueTest, FindSearchesOnlyArraysOfTheScalarsOwnType) {
    Value u32s(MTPDATATYPE_AUINT32), u16s(MTPDATATYPE_AUINT16);
    fill(u32s, {2, 0, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0});
    fill(u16s, {3, 0, 0, 0, 7, 0, 9, 0, 9, 0});
    Value texts;
    fillTexts(texts, {"Daylight", "Cloudy"});
    Value nine16(MTPDATATYPE_UINT16, 9), nine32(MTPDATATYPE_UINT32, 9), eight16(MTPDATATYPE_UINT16, 8);
    Value cloudy(MTPDATATYPE_STR), shade(MTPDATATYPE_STR);
    ASSERT_TRUE(string_copy_cstr(cloudy.text, "Cloudy"));
    ASSERT_TRUE(string_copy_cstr(shade.text, "Shade"));
    struct Case {
        const char* name;
        const MtpValue& array;
        const MtpValue& value;
        bool found;
        u64 index;
    };
    // No widening takes place: the UINT16 9 is not found in an AUINT32 that holds 9. In u16s the 9
    // stands at indexes 1 and 2 and the lower one is returned. A scalar in the array's place finds
    // nothing, even when it equals the value sought.
    const Case cases[] = {
        {"UINT16 in AUINT32", u32s, nine16, false, 0},
        {"UINT32 in AUINT32", u32s, nine32, true, 1},
        {"UINT16 in AUINT16, first match", u16s, nine16, true, 1},
        {"absent UINT16", u16s, eight16, false, 0},
        {"text in ASTR", texts, cloudy, true, 1},
        {"absent text", texts, shade, false, 0},
        {"scalar searched", nine16, nine16, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 99 is no valid index in these arrays, so a find that succeeds without storing its result
        // is noticed.
        u64 index = 99;
        EXPECT_EQ(mtpvalue_array_find(c.array, c.value, &index), c.found);
        if (c.found) {
            EXPECT_EQ(index, c.index);
        }
        EXPECT_EQ(mtpvalue_array_contains(c.array, c.value), c.found);
    }
}

TEST_F(MtpValueTest, TextFormsFollowTheType) {
    Value int8(MTPDATATYPE_INT8, 0x80), uint32(MTPDATATYPE_UINT32, 0xFFFFFFFF), int64(MTPDATATYPE_INT64),
        uint64(MTPDATATYPE_UINT64, ~u64(0)), int32(MTPDATATYPE_INT32, 0xFFFFFFF6);
    // The smallest s64 has no positive counterpart in the type, so a conversion that simply
    // negated it would overflow.
    int64.int64 = std::numeric_limits<s64>::min();
    Value u16s(MTPDATATYPE_AUINT16), s8s(MTPDATATYPE_AINT8);
    fill(u16s, {2, 0, 0, 0, 1, 0, 2, 0});
    fill(s8s, {1, 0, 0, 0, 0xFF});
    Value texts, str(MTPDATATYPE_STR), undefined, wide(MTPDATATYPE_INT128);
    fillTexts(texts, {"a", "b"});
    ASSERT_TRUE(string_copy_cstr(str.text, "1/250"));
    struct Case {
        const char* name;
        const MtpValue& value;
        const char* text;
    };
    // Array texts put ", " after each element, the last one included. The INT32 bits 0xFFFFFFF6
    // are 2^32 - 10 and so print as -10.
    const Case cases[] = {
        {"INT8", int8, "-128"},
        {"INT32", int32, "-10"},
        {"UINT32", uint32, "4294967295"},
        {"INT64", int64, "-9223372036854775808"},
        {"UINT64", uint64, "18446744073709551615"},
        {"AUINT16", u16s, "1, 2, "},
        {"AINT8", s8s, "-1, "},
        {"ASTR", texts, "a, b, "},
        {"STR", str, "1/250"},
        {"undefined", undefined, ""},
        {"INT128", wide, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textOf(c.value), c.text);
    }
}

TEST_F(MtpValueTest, ValuesReadAtTheirTypeAndFailedReadsChangeNothing) {
    struct Case {
        u16 type;
        Bytes wire;
        bool ok;
        u64 offset_after;
        const char* text;
    };
    // Offsets move only on success, and only past the bytes used: the INT16 row leaves its third
    // byte unread. The ASTR row takes 4 bytes of count, 5 for "a" and 1 for a text with count 0,
    // together 10. A count of 0xFFFFFFFF must fail against the bytes really present, though
    // doubling it would wrap in 32 bits. The text column is not compared in rows that fail.
    const Case cases[] = {
        {MTPDATATYPE_INT16, {0xFE, 0xFF, 0x00}, true, 2, "-2"},
        {MTPDATATYPE_UINT64, {1, 0, 0, 0, 0, 0, 0}, false, 0, "old"},
        {MTPDATATYPE_AUINT16, {2, 0, 0, 0, 1, 0, 2, 0}, true, 8, "1, 2, "},
        {MTPDATATYPE_AUINT16, {3, 0, 0, 0, 1, 0, 2, 0}, false, 0, "old"},
        {MTPDATATYPE_AUINT16, {0xFF, 0xFF, 0xFF, 0xFF, 1, 0}, false, 0, "old"},
        {MTPDATATYPE_ASTR, {2, 0, 0, 0, 2, 0x61, 0, 0, 0, 0}, true, 10, "a, , "},
        {MTPDATATYPE_ASTR, {0xFF, 0xFF, 0xFF, 0xFF, 0}, false, 0, "old"},
        {MTPDATATYPE_STR, {2, 0x5A, 0, 0, 0}, true, 5, "Z"},
        {MTPDATATYPE_STR, {2, 0x5A, 0}, false, 0, "old"},
        {MTPDATATYPE_UNDEFINED, {1, 2, 3}, false, 0, ""},
        {MTPDATATYPE_UINT128, Bytes(16, 1), false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " from " + std::to_string(c.wire.size()) + " bytes");
        Value value(c.type);
        // Give the value an old content where its type has one.
        if (c.type == MTPDATATYPE_STR) {
            ASSERT_TRUE(string_copy_cstr(value.text, "old"));
        } else if (c.type == MTPDATATYPE_ASTR) {
            fillTexts(value, {"old"});
        } else if (MtpDataType_is_array(c.type)) {
            // These six bytes hold one element only if it is two bytes wide, so a new row with
            // another array width needs different old content.
            fill(value, {1, 0, 0, 0, 0x42, 0});
        }
        Value before;
        ASSERT_TRUE(mtpvalue_copy(before, value));
        // The wire bytes have to go in after the old content, since fill uses the same buffer.
        receive(c.wire);
        u64 offset = 0;
        EXPECT_EQ(mtpbuffer_read_value(buf, offset, value), c.ok);
        EXPECT_EQ(offset, c.offset_after);
        if (c.ok) {
            EXPECT_EQ(textOf(value), c.text);
        } else if (c.type != MTPDATATYPE_UNDEFINED && c.type != MTPDATATYPE_UINT128) {
            EXPECT_TRUE(mtpvalue_eq(value, before)) << "a failed read leaves the value";
            if (!MtpDataType_is_array(c.type) && c.type != MTPDATATYPE_STR) {
                // mtpvalue_eq sees only the bytes of the type's width, so the raw bits are
                // compared as well.
                EXPECT_EQ(value.bits, before.bits);
            }
        }
    }
}

TEST_F(MtpValueTest, CountedArrayReadsTakeTheCallersCount) {
    // There are no array counts in these bytes: three shorts take 6, the text "b" takes 5, and an
    // empty text with just its terminator takes 3, which makes 14.
    receive({1, 0, 2, 0, 3, 0, 2, 0x62, 0, 0, 0, 1, 0, 0});
    Value shorts(MTPDATATYPE_AUINT16);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_array_value_n(buf, offset, shorts, 3));
    EXPECT_EQ(textOf(shorts), "1, 2, 3, ");
    Value texts(MTPDATATYPE_ASTR);
    ASSERT_TRUE(mtpbuffer_read_array_value_n(buf, offset, texts, 2));
    EXPECT_EQ(textOf(texts), "b, , ");
    EXPECT_EQ(offset, 14u);
    EXPECT_FALSE(mtpbuffer_read_array_value_n(buf, offset, shorts, 1)) << "nothing is left";
    EXPECT_EQ(offset, 14u);

    expectAssertions();
    test::AssertCapture asserts;
    Value scalar(MTPDATATYPE_UINT16);
    // Going back to the start makes bytes available again, so the failure can only come from the
    // scalar type.
    offset = 0;
    EXPECT_FALSE(mtpbuffer_read_array_value_n(buf, offset, scalar, 1));
    EXPECT_EQ(asserts.count(), 1u);
}

TEST_F(MtpValueTest, OnlyIntegersAndTextsAreWritten) {
    Value int16(MTPDATATYPE_INT16, 0xFFFE), str(MTPDATATYPE_STR);
    ASSERT_TRUE(string_copy_cstr(str.text, "\xC3\xA9"));
    ASSERT_TRUE(mtpbuffer_reset(buf));
    ASSERT_TRUE(mtpbuffer_write_value(buf, int16));
    ASSERT_TRUE(mtpbuffer_write_value(buf, str));
    const u8* p = mtpbuffer_ptr(buf);
    // 0xFFFE goes out low byte first. The text is one accented letter: a count of 2 that includes
    // the terminator, then 0x00E9 and 0x0000 as two-byte units.
    EXPECT_EQ(Bytes(p, p + mtpbuffer_payload_size(buf)), Bytes({0xFE, 0xFF, 0x02, 0xE9, 0x00, 0x00, 0x00}));

    expectAssertions();
    Value undefined, wide(MTPDATATYPE_INT128), array(MTPDATATYPE_AUINT16), texts(MTPDATATYPE_ASTR);
    test::AssertCapture asserts;
    EXPECT_FALSE(mtpbuffer_write_value(buf, undefined));
    EXPECT_FALSE(mtpbuffer_write_value(buf, wide));
    // Undefined and 128-bit values are refused quietly, whereas the two array types below raise
    // one assertion each.
    EXPECT_EQ(asserts.count(), 0u);
    EXPECT_FALSE(mtpbuffer_write_value(buf, array));
    EXPECT_FALSE(mtpbuffer_write_value(buf, texts));
    EXPECT_EQ(asserts.count(), 2u);
    EXPECT_NE(asserts.last().find("MtpDataType_is_array(value.type) == false"), std::string::npos);
    // The four refused writes must not leave partial bytes behind the 7 already written.
    EXPECT_EQ(mtpbuffer_payload_size(buf), 7u);
}

TEST_F(MtpValueTest, TextValuesConvertToDateTimes) {
    Value str(MTPDATATYPE_STR), int32(MTPDATATYPE_INT32, 20240131);
    ASSERT_TRUE(string_copy_cstr(str.text, "20240131T100000"));
    datetime_t when{};
    ASSERT_TRUE(mtpvalue_get_datetime(str, when));
    EXPECT_EQ(when.year, 2024);
    EXPECT_EQ(when.month, 1);
    EXPECT_EQ(when.day, 31);
    EXPECT_EQ(when.hour, 10);
    EXPECT_EQ(when.minute, 0);
    EXPECT_EQ(when.second, 0);
    datetime_t untouched{};
    // The digits 20240131 look like a date, but an integer is refused: only texts are converted.
    EXPECT_FALSE(mtpvalue_get_datetime(int32, untouched));
    EXPECT_FALSE(datetime_is_valid(untouched));
    // The form with dashes, colon and space is refused as well; the accepted one is
    // 20240131T100000.
    ASSERT_TRUE(string_copy_cstr(str.text, "2024-01-31 10:00"));
    EXPECT_FALSE(mtpvalue_get_datetime(str, untouched));
}

// ---- camera clock ----

// A clock that moves by `step` microseconds on every read.
struct SteppingClock {
    s64 now;
    s64 step;
    u64 reads = 0;
    s64 last = 0;

    // Returns the time before the step is added, so the first read gives the starting time. last
    // keeps the latest time handed out, from which the test works out when the wait ended.
    static s64 read(void* context) {
        auto* self = static_cast<SteppingClock*>(context);
        self->last = self->now;
        self->now += self->step;
        ++self->reads;
        return self->last;
    }
};

TEST_F(MtpValueTest, ClockValueIsTheNextSecondAfterWaitingFor960Milliseconds) {
    constexpr s64 BASE = 1700000000ll * 1000000; // a whole second
    struct Case {
        const char* name;
        s64 start; // microseconds after BASE
        // Must not exceed 20000, or polling could jump over the stretch from .960 to .980 in which
        // the wait ends.
        s64 step;
        s64 offset;
        TimeUnit unit;
        s64 expected; // microseconds after BASE
        bool waits;
    };
    // From .500000 in steps of 997 the first read at or past .960 is .960614, and the next whole
    // second is returned. At .990000 the stretch is already over, so the wait runs on to 1.960000
    // and returns second 2. The offset is added last: 1000000 - 500 * 1000 = 500000.
    const Case cases[] = {
        {"mid-second waits for .960", 500000, 997, 0, TimeUnit::Seconds, 1000000, true},
        {"just before .960 waits", 959999, 1, 0, TimeUnit::Seconds, 1000000, true},
        {"between .960 and .980 returns at once", 970000, 1000, 0, TimeUnit::Seconds, 1000000, false},
        {"exactly .980 returns at once", 980000, 1000, 0, TimeUnit::Seconds, 1000000, false},
        {"past .980 waits into the next second", 990000, 1000, 0, TimeUnit::Seconds, 2000000, true},
        {"offset in seconds is added", 100000, 5000, 2, TimeUnit::Seconds, 3000000, true},
        {"negative offset in milliseconds", 970000, 1000, -500, TimeUnit::Milliseconds, 500000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SteppingClock clock{BASE + c.start, c.step};
        datetime_t out{};
        mtp_clock_next_second(out, c.offset, c.unit, mtpclock_t{SteppingClock::read, &clock});
        EXPECT_EQ(datetime_get(out, TimeUnit::Microseconds), BASE + c.expected);
        // A start inside the stretch is settled by the first read, so more than one read means
        // that it waited.
        EXPECT_EQ(clock.reads > 1, c.waits);
        // Takes the offset back out to get the whole second that the clock itself was nearing. For
        // -500 milliseconds that is 500000 + 500000 = 1000000, and the lead from .970000 is 30000.
        const s64 returned_second =
            BASE + c.expected - (c.unit == TimeUnit::Seconds ? c.offset * 1000000 : c.offset * 1000);
        const s64 lead = returned_second - clock.last;
        EXPECT_GE(lead, 20000) << "the wait ends at least 20 ms before the second it returns";
        EXPECT_LE(lead, 40000) << "the wait ends at most 40 ms before the second it returns";
    }
}

} // namespace
} // namespace qm
