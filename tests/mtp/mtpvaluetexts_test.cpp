/*
 * Checks how property values of a camera are turned into display texts, depending on the code
 * space, the property code and the value. mtp_property_value_text looks up an integer and gives an
 * empty text where none is listed; mtp_property_value_name takes a whole MtpValue, reduces
 * integers to 32 bits for that lookup and prints the number when it finds nothing. Tables of
 * examples come first, then sweeps over spaces, codes and values that count the listed texts.
 * Allocation counters show that the lookup itself takes no memory.
 */
#include "qm/mtp/mtpvaluetexts.h"

#include "qm/core/context.h"
#include "qm/core/enums.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpvalue.h"
#include "codespaces.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using test::text_of;

using namespace test::spaces;

class MtpValueTextsTest : public test::CoreTest {
protected:
    // The display text of an integer value of the given type.
    std::string nameOf(u8 space, u16 code, u16 type, u64 bits) {
        MtpValue value;
        mtpvalue_init(value);
        // Must come before bits is stored, since switching the type zeroes the value.
        mtpvalue_set_type(value, type);
        value.bits = bits;
        String out;
        // A failure is only recorded, so the value is still freed below.
        EXPECT_TRUE(mtp_property_value_name(space, code, value, out));
        mtpvalue_free(value);
        return text_of(out);
    }
};

TEST_F(MtpValueTextsTest, IntegerValuesPrintTheirTextsInTheirSpaces) {
    struct Case {
        u8 space;
        u16 code;
        u16 type;
        u64 bits;
        const char* expected;
    };
    // Texts listed for Standard hold in other spaces too, even in 200, while 0xD10B has texts for
    // Nikon but prints plain numbers for Canon and Sony. Different values may share a text, such
    // as 4 and 0x8004 for "Daylight" or 12 and 13 for "1.2", so a text does not lead back to one
    // value.
    const Case cases[] = {
        {STANDARD, 0x5013, MTPDATATYPE_UINT16, 2, "Continuous High Speed"},
        {SIGMAFP, 0x5013, MTPDATATYPE_UINT16, 0x8019, "Continuous High Speed Extended"},
        {STANDARD, 0x5005, MTPDATATYPE_UINT16, 0x8004, "Daylight"},
        {STANDARD, 0x5005, MTPDATATYPE_UINT16, 4, "Daylight"},
        {CANON, 0x5005, MTPDATATYPE_UINT16, 5, "Florescent"},
        {STANDARD, 0x5005, MTPDATATYPE_UINT16, 99, "99"},
        {STANDARD, 0x500A, MTPDATATYPE_UINT16, 0x8013, "AF Constant"},
        {NIKON, 0x500B, MTPDATATYPE_UINT16, 0x8010, "Highlight Weighted"},
        {STANDARD, 0x500E, MTPDATATYPE_UINT16, 7, "Portrait"},
        {FUJIFILM, 0x500E, MTPDATATYPE_UINT16, 0x8011, "Portrait"},
        {STANDARD, 0x500E, MTPDATATYPE_UINT16, 0x8051, "USER 2"},
        {200, 0x500E, MTPDATATYPE_UINT16, 0x8050, "USER 1"},
        {CANON, 0xD104, MTPDATATYPE_UINT16, 216, "-5.0"},
        {CANON, 0xD104, MTPDATATYPE_UINT8, 253, "-0.3"},
        {CANON, 0xD104, MTPDATATYPE_UINT32, 0, "0.0"},
        {NIKON, 0xD104, MTPDATATYPE_UINT16, 216, "216"},
        {CANON, 0xD101, MTPDATATYPE_UINT16, 12, "1.2"},
        {CANON, 0xD101, MTPDATATYPE_UINT16, 13, "1.2"},
        {CANON, 0xD101, MTPDATATYPE_UINT16, 112, "91"},
        {CANON, 0xD102, MTPDATATYPE_UINT16, 12, "Bulb"},
        {CANON, 0xD102, MTPDATATYPE_UINT16, 160, "1/8000"},
        {CANON, 0xD102, MTPDATATYPE_UINT16, 20, "20"},
        {CANON, 0xD103, MTPDATATYPE_UINT16, 0, "AUTO"},
        {CANON, 0xD103, MTPDATATYPE_UINT16, 152, "102400"},
        {CANON, 0xD105, MTPDATATYPE_UINT16, 57, "Fireworks"},
        {CANON, 0xD106, MTPDATATYPE_UINT16, 3, "3"},
        {CANON, 0xD106, MTPDATATYPE_UINT16, 18, "Continuous High Speed +"},
        {CANON, 0xD109, MTPDATATYPE_UINT16, 23, "AUTO White Priority"},
        {CANON, 0xD11C, MTPDATATYPE_UINT16, 6, "Disk + SDCard"},
        {CANON, 0xD1B8, MTPDATATYPE_UINT32, 4, "Recording"},
        {CANON, 0xD1BF, MTPDATATYPE_UINT16, 2, "On + UP"},
        {STANDARD, 0xD1BF, MTPDATATYPE_UINT16, 2, "2"},
        {NIKON, 0xD10B, MTPDATATYPE_UINT8, 0, "Card"},
        {NIKON, 0xD10B, MTPDATATYPE_UINT8, 2, "Both"},
        {CANON, 0xD10B, MTPDATATYPE_UINT8, 0, "0"},
        {SONYALPHA, 0xD10B, MTPDATATYPE_UINT8, 1, "1"},
        // Widening follows the type: INT16 0xFFFF is -1, UINT16 0xFFFF is 65535.
        {STANDARD, 0x5001, MTPDATATYPE_INT16, 0xFFFF, "-1"},
        {STANDARD, 0x5001, MTPDATATYPE_UINT16, 0xFFFF, "65535"},
        // A 32-bit value with the top bit set prints as a negative number.
        {STANDARD, 0x5005, MTPDATATYPE_UINT32, 0xFFFFFFFFu, "-1"},
        {STANDARD, 0x5005, MTPDATATYPE_UINT32, 0x80000000u, "-2147483648"},
        // 64-bit values are cut to their low 32 bits before the lookup.
        {STANDARD, 0x5013, MTPDATATYPE_UINT64, 0x100000002ull, "Continuous High Speed"},
        // An INT8 216 is -40, which no Canon step lists.
        {CANON, 0xD104, MTPDATATYPE_INT8, 216, "-40"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nameOf(c.space, c.code, c.type, c.bits), c.expected)
            << "property 0x" << std::hex << c.code << " value " << c.bits << " in space " << std::dec
            << int(c.space);
    }
}

TEST_F(MtpValueTextsTest, TextsAndArraysPrintWhateverTheProperty) {
    String out;
    MtpValue value;
    mtpvalue_init(value);
    mtpvalue_set_type(value, MTPDATATYPE_STR);
    ASSERT_TRUE(string_copy_cstr(value.text, "abc"));
    ASSERT_TRUE(mtp_property_value_name(STANDARD, 0x5005, value, out));
    EXPECT_EQ(text_of(out), "abc");
    ASSERT_TRUE(mtp_property_value_name(CANON, 0xD102, value, out));
    EXPECT_EQ(text_of(out), "abc");

    mtpvalue_set_type(value, MTPDATATYPE_STR);
    // The value is a STR already, so setting the type again left "abc" in place; this call is what
    // empties it.
    string_clear(value.text);
    ASSERT_TRUE(mtp_property_value_name(CANON, 0xD103, value, out));
    EXPECT_EQ(text_of(out), "") << "an empty text is not read as the number 0";

    // The arrays printed here have no elements. The result is "[]" for numbers and texts alike,
    // and the property plays no part.
    const u16 array_types[] = {MTPDATATYPE_AUINT16, MTPDATATYPE_AINT8, MTPDATATYPE_AUINT64, MTPDATATYPE_ASTR};
    for (u16 type : array_types) {
        mtpvalue_set_type(value, type);
        ASSERT_TRUE(mtp_property_value_name(STANDARD, 0x5005, value, out));
        EXPECT_EQ(text_of(out), "[]") << "type 0x" << std::hex << type;
    }
    mtpvalue_free(value);
}

TEST_F(MtpValueTextsTest, UndefinedAndWideValuesReadAsZero) {
    struct Case {
        u8 space;
        u16 code;
        u16 type;
        const char* expected;
    };
    // A zero goes through the normal lookup: it is "AUTO" or "Card" where 0 is listed, and the
    // digit "0" for 0x5005, which has no text for it.
    const Case cases[] = {
        {CANON, 0xD103, MTPDATATYPE_UNDEFINED, "AUTO"},
        {STANDARD, 0x5005, MTPDATATYPE_UNDEFINED, "0"},
        {NIKON, 0xD10B, MTPDATATYPE_UINT128, "Card"},
    };
    for (const Case& c : cases) {
        MtpValue value;
        mtpvalue_init(value);
        // The type is assigned directly, so the rest of the value stays as mtpvalue_init left it.
        value.type = c.type;
        String out;
        ASSERT_TRUE(mtp_property_value_name(c.space, c.code, value, out));
        EXPECT_EQ(text_of(out), c.expected) << "type " << c.type;
    }
}

TEST_F(MtpValueTextsTest, ListedTextsAreReferredToWithoutAllocating) {
    MtpValue value;
    mtpvalue_init(value);
    mtpvalue_set_type(value, MTPDATATYPE_UINT16);
    value.uint16 = 152;
    string_t out;
    string_init(out);
    // Taken after the value and the output are set up, so that only the naming call is measured.
    const u64 allocs_before = memory_stat(MEMSTAT_Allocs);
    ASSERT_TRUE(mtp_property_value_name(CANON, 0xD103, value, out));
    EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs_before);
    // Compares addresses, not characters: the output has to point at the listed text itself. A
    // copy with the same letters would fail.
    EXPECT_EQ(out.cstr, mtp_property_value_text(CANON, 0xD103, 152).cstr);
    string_term(out);
}

// Every listed (space, property) with its number of texts, and the count over all values of the
// property in its own space and in every other space.
TEST_F(MtpValueTextsTest, EveryPropertyHasItsTextsOnlyInItsSpaces) {
    struct Case {
        u8 space; // the space whose texts these are; Standard means every space
        u16 code;
        u32 texts;
    };
    const Case cases[] = {
        {STANDARD, 0x5005, 21}, {STANDARD, 0x500A, 7}, {STANDARD, 0x500B, 5}, {STANDARD, 0x500E, 19},
        {STANDARD, 0x5013, 10}, {NIKON, 0xD10B, 3},    {CANON, 0xD101, 53},   {CANON, 0xD102, 74},
        {CANON, 0xD103, 34},    {CANON, 0xD104, 41},   {CANON, 0xD105, 52},   {CANON, 0xD106, 12},
        {CANON, 0xD107, 4},     {CANON, 0xD108, 4},    {CANON, 0xD109, 19},   {CANON, 0xD11C, 6},
        {CANON, 0xD13A, 2},     {CANON, 0xD1B1, 2},    {CANON, 0xD1B8, 3},    {CANON, 0xD1BF, 3},
    };
    u32 total = 0;
    for (const Case& c : cases) {
        // Visits each space up to and including NUM_SPACES, then goes on in steps of 31. With
        // NUM_SPACES at 7 the later stops are 38, 69 and so on, ending exactly at 255.
        for (u32 space = 0; space < 256; space = space < NUM_SPACES ? space + 1 : space + 31) {
            const bool holds = c.space == STANDARD || c.space == space;
            u32 texts = 0;
            // The range goes past 16 bits on both sides. A lookup that cut the value to 16 bits
            // would find the text of 2 again at 65538, and the count would be too high.
            for (s32 value = -70000; value <= 70000; ++value)
                texts += string_not_empty(mtp_property_value_text(u8(space), c.code, value));
            EXPECT_EQ(texts, holds ? c.texts : 0u)
                << "property 0x" << std::hex << c.code << " in space " << std::dec << space;
            // Adds a property once, in its own space, although a Standard row has its texts in all
            // the spaces visited.
            if (space == c.space) total += texts;
        }
    }
    EXPECT_EQ(total, 374u);
}

TEST_F(MtpValueTextsTest, NoOtherPropertyHasTexts) {
    // Trying all integers for each code would take too long, so a few stand for them, among them
    // 152, 216 and 0x8004, which listed properties do name.
    const s32 probes[] = {0, 1, 2, 3, 4, 8, 12, 152, 216, 0x8004, 0x8010, 0x8051};
    const u16 listed[] = {0x5005, 0x500A, 0x500B, 0x500E, 0x5013, 0xD10B, 0xD101, 0xD102, 0xD103, 0xD104,
                          0xD105, 0xD106, 0xD107, 0xD108, 0xD109, 0xD11C, 0xD13A, 0xD1B1, 0xD1B8, 0xD1BF};
    u32 found = 0;
    for (u8 space = 0; space < NUM_SPACES; ++space) {
        // The counter is wider than the code: a u16 would wrap from 0xFFFF to 0 and the loop would
        // never end.
        for (u32 code = 0; code <= 0xFFFF; ++code) {
            bool is_listed = false;
            for (u16 l : listed)
                is_listed |= l == code;
            // Skips a listed code in all spaces, also those where it has no texts; the test before
            // this one covers them.
            if (is_listed) continue;
            for (s32 value : probes)
                found += string_not_empty(mtp_property_value_text(space, u16(code), value));
        }
    }
    EXPECT_EQ(found, 0u);
}

// The value-text lookup over every property code in every code space: no crash, no allocation,
// and the spaces 7 to 255 answer exactly as Standard does.
TEST_F(MtpValueTextsTest, ValueTextLookupIsTotalAndAllocatesNothing) {
    const s32 probes[] = {0, 2, 216, 0x8004, -1};
    const u64 allocs_before = memory_stat(MEMSTAT_Allocs);
    // Differences are counted and checked once after the loops, because 256 * 65536 * 5 makes
    // about 84 million probes and an expectation for each would be slow.
    u64 mismatches = 0;
    for (u32 space = 0; space <= 255; ++space) {
        for (u32 code = 0; code <= 0xFFFF; ++code) {
            for (s32 value : probes) {
                const string_t& t = mtp_property_value_text(u8(space), u16(code), value);
                if (space >= NUM_SPACES)
                    mismatches += &t != &mtp_property_value_text(STANDARD, u16(code), value);
            }
        }
    }
    EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs_before) << "a value-text lookup allocated";
    EXPECT_EQ(mismatches, 0u);
}

} // namespace
} // namespace qm
