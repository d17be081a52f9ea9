/*
 * Checks the lookups that turn a code space and a 16-bit PTP code into a name, for operations,
 * responses, events, formats and properties. A standard name answers in every space, a vendor name
 * just in its own, and a code without a name gives the shared empty string. Picked codes pin exact
 * texts, while walks over all 65536 codes check row counts, prefixes and record identity through
 * one table of function pointers. The two property helpers are held to what the property name
 * lookup says, so a change to the name rows can alter their answers as well.
 */
#include "qm/mtp/mtpnames.h"

#include "qm/core/context.h"
#include "qm/core/enums.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "codespaces.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace qm {
namespace {

using test::text_of;

using name_fn = const string_t& (*)(u8 space, u16 code);

using namespace test::spaces;

// One kind of code with its lookup and expected row counts. The shared function type lets the
// walks below treat the five kinds alike, and the label serves the failure messages.
struct NameTable {
    const char* what;
    name_fn fn;
    // Expected number of standard rows, of vendor rows in all, and of vendor rows per code space
    // (index = space).
    u32 standard;
    // Must equal the sum of the per-space counts; for operations 95 + 42 + 7 + 6 + 30 = 180.
    u32 vendor_total;
    u32 vendor[NUM_SPACES];
};

// Adding or removing a name row means changing its count here and the grand total in the table
// walk. The standard counts sum to 238 and the vendor counts to 883, which gives the 1121 checked
// there.
const NameTable name_tables[] = {
    {"operation", mtp_operation_name, 36, 180, {0, 95, 0, 42, 7, 6, 30}},
    {"response", mtp_response_name, 44, 20, {0, 1, 0, 19, 0, 0, 0}},
    {"event", mtp_event_name, 18, 36, {0, 26, 0, 5, 4, 1, 0}},
    {"format", mtp_format_name, 73, 9, {0, 5, 0, 0, 2, 2, 0}},
    {"property", mtp_property_name, 67, 638, {0, 121, 166, 285, 19, 47, 0}},
};

class MtpNamesTest : public test::CoreTest {};

TEST_F(MtpNamesTest, NamedCodesGiveTheirNamesInTheirCodeSpaces) {
    struct Case {
        name_fn fn;
        u8 space;
        u16 code;
        const char* expected;
    };
    // Several codes are asked in more than one space on purpose. 0xD10B has a different name under
    // Canon, Fujifilm and Nikon and none in the other four spaces. "Skip" at 0x9820 has no vendor
    // prefix, so by the prefix rule checked further down it is a standard row, although it is
    // asked for through SonyUMC here.
    const Case cases[] = {
        // operations
        {mtp_operation_name, CANON, 0x9101, "Canon_GetStorageIDs"},
        {mtp_operation_name, STANDARD, 0x9101, ""},
        {mtp_operation_name, FUJIFILM, 0x9101, ""},
        {mtp_operation_name, NIKON, 0x9101, ""},
        {mtp_operation_name, SONYALPHA, 0x9101, ""},
        {mtp_operation_name, SONYUMC, 0x9101, ""},
        {mtp_operation_name, SIGMAFP, 0x9101, ""},
        {mtp_operation_name, NIKON, 0x9201, "Nikon_StartLiveView"},
        {mtp_operation_name, SONYALPHA, 0x9201, "SonyAlpha_SetPCMode"},
        {mtp_operation_name, CANON, 0x9033, "Canon_GetMACAddress"},
        {mtp_operation_name, SIGMAFP, 0x9033, "SigmaFP_GetCamDataGroupMovie"},
        {mtp_operation_name, STANDARD, 0x1000, ""},
        {mtp_operation_name, CANON, 0x1000, ""},
        {mtp_operation_name, STANDARD, 0x1001, "GetDeviceInfo"},
        {mtp_operation_name, NIKON, 0x101C, "InitiateOpenCapture"},
        {mtp_operation_name, SONYUMC, 0x9820, "Skip"},
        {mtp_operation_name, SONYUMC, 0x96FE, "SonyUMC_SDIO_Connect"},
        {mtp_operation_name, NIKON, 0x9439, "Nikon_GetVendorCodes"},
        {mtp_operation_name, CANON, 0x91FF, "Canon_FAPIMessageRx"},
        // responses
        {mtp_response_name, STANDARD, 0x2000, "Undefined"},
        {mtp_response_name, STANDARD, 0x2001, "OK"},
        {mtp_response_name, SIGMAFP, 0x2019, "Device_Busy"},
        {mtp_response_name, STANDARD, 0x2020, "Specification_of_Destination_Unsupported"},
        {mtp_response_name, FUJIFILM, 0xA80A, "ObjectProp_Not_Supported"},
        {mtp_response_name, STANDARD, 0x0001, "TriggerLatchCancelled"},
        {mtp_response_name, CANON, 0x0001, "TriggerLatchCancelled"},
        {mtp_response_name, SIGMAFP, 0x0001, "TriggerLatchCancelled"},
        {mtp_response_name, STANDARD, 0x0000, ""},
        {mtp_response_name, CANON, 0xA102, "Canon_ObjectNotReady"},
        {mtp_response_name, NIKON, 0xA102, ""},
        {mtp_response_name, STANDARD, 0xA102, ""},
        {mtp_response_name, NIKON, 0xA206, "Nikon_No_Jpeg_Present"},
        {mtp_response_name, NIKON, 0xA00D, ""},
        // events
        {mtp_event_name, STANDARD, 0x4000, "Undefined"},
        {mtp_event_name, NIKON, 0x400E, "UnreportedStatus"},
        {mtp_event_name, CANON, 0xC803, "ObjectReferencesChanged"},
        {mtp_event_name, CANON, 0xC101, "Canon_RequestGetEvent"},
        {mtp_event_name, NIKON, 0xC101, "Nikon_ObjectAddedInSdram"},
        {mtp_event_name, FUJIFILM, 0xC101, ""},
        {mtp_event_name, SONYUMC, 0xC204, "SonyUMC_CaptureComplete"},
        {mtp_event_name, SONYALPHA, 0xC204, ""},
        {mtp_event_name, SONYALPHA, 0xC206, "SonyAlpha_RequestObjectTransfer"},
        // formats
        {mtp_format_name, STANDARD, 0x3000, "Undefined"},
        {mtp_format_name, STANDARD, 0x3806, "Undefined2"},
        {mtp_format_name, STANDARD, 0x380C, "Undefined3"},
        {mtp_format_name, NIKON, 0x3801, "EXIF_JPEG"},
        {mtp_format_name, STANDARD, 0xB984, "3GPContainer"},
        {mtp_format_name, STANDARD, 0xBB82, "vCard2"},
        {mtp_format_name, CANON, 0xB101, "Canon_CRW"},
        {mtp_format_name, SONYALPHA, 0xB101, "SonyAlpha_ARW"},
        {mtp_format_name, SONYUMC, 0xB101, "SonyUMC_ARW"},
        {mtp_format_name, STANDARD, 0xB101, ""},
        {mtp_format_name, NIKON, 0xB101, ""},
        {mtp_format_name, CANON, 0xB108, "Canon_CR3"},
        {mtp_format_name, SONYUMC, 0xB301, "SonyUMC_MPO"},
        // properties
        {mtp_property_name, STANDARD, 0x5000, "Undefined"},
        {mtp_property_name, SIGMAFP, 0x5007, "FNumber"},
        {mtp_property_name, STANDARD, 0x501F, "CopyrightInfo"},
        {mtp_property_name, STANDARD, 0x5020, ""},
        {mtp_property_name, CANON, 0xD10B, "Canon_WhiteBalanceAdjustA"},
        {mtp_property_name, FUJIFILM, 0xD10B, "Fujifilm_AFS"},
        {mtp_property_name, NIKON, 0xD10B, "Nikon_RecordingMedia"},
        {mtp_property_name, STANDARD, 0xD10B, ""},
        {mtp_property_name, SONYALPHA, 0xD10B, ""},
        {mtp_property_name, SONYUMC, 0xD10B, ""},
        {mtp_property_name, SIGMAFP, 0xD10B, ""},
        {mtp_property_name, SIGMAFP, 0xD101, ""},
        {mtp_property_name, STANDARD, 0xDC87, "Width"},
        {mtp_property_name, CANON, 0xDC87, "Width"},
        {mtp_property_name, SIGMAFP, 0xDC83, "RepresentativeSampleWidth"},
        {mtp_property_name, NIKON, 0xDC85, ""},
        {mtp_property_name, NIKON, 0xDC89, ""},
        {mtp_property_name, FUJIFILM, 0xD20D, "Fujifilm_MediaCapacity"},
        {mtp_property_name, NIKON, 0xD20D, "Nikon_ElectronicFrontCurtainShutter"},
        {mtp_property_name, SONYALPHA, 0xD20D, "SonyAlpha_ShutterSpeed"},
        {mtp_property_name, SONYUMC, 0xD20D, ""},
        {mtp_property_name, SONYUMC, 0xD6F2, "SonyUMC_ISO"},
        {mtp_property_name, FUJIFILM, 0xD395, "Fujifilm_FocusAreaCurrent"},
        {mtp_property_name, NIKON, 0xD303, "Nikon_UseDeviceStageFlag"},
        {mtp_property_name, CANON, 0xD1DF, "Canon_CADarkBright"},
        {mtp_property_name, NIKON, 0xD0FB, "Nikon_ResetUserSertting"},
    };
    for (const Case& c : cases) {
        // std::hex stays in force on a stream, so std::dec has to come before the space is
        // printed.
        EXPECT_EQ(text_of(c.fn(c.space, c.code)), c.expected)
            << "code 0x" << std::hex << c.code << " in space " << std::dec << int(c.space);
    }
}

TEST_F(MtpNamesTest, UndefinedIsNamedForEveryKindButOperations) {
    EXPECT_EQ(text_of(mtp_operation_name(STANDARD, 0x1000)), "");
    EXPECT_EQ(text_of(mtp_response_name(STANDARD, 0x2000)), "Undefined");
    EXPECT_EQ(text_of(mtp_format_name(STANDARD, 0x3000)), "Undefined");
    EXPECT_EQ(text_of(mtp_event_name(STANDARD, 0x4000)), "Undefined");
    EXPECT_EQ(text_of(mtp_property_name(STANDARD, 0x5000)), "Undefined");
}

// Comparing addresses is stricter than comparing texts: a lookup that returned some other empty
// record would pass a text check and fail here. Both a code without any row and a code that
// belongs to another vendor are covered.
TEST_F(MtpNamesTest, AMissingNameIsTheProcessWideEmptyString) {
    EXPECT_EQ(&mtp_operation_name(CANON, 0x1000), &empty_string());
    EXPECT_EQ(&mtp_response_name(FUJIFILM, 0xA102), &empty_string());
    EXPECT_EQ(&mtp_event_name(SIGMAFP, 0xC101), &empty_string());
    EXPECT_EQ(&mtp_format_name(STANDARD, 0xB101), &empty_string());
    EXPECT_EQ(&mtp_property_name(SIGMAFP, 0xD101), &empty_string());
}

// Walks every code of every table in the seven code spaces and checks the number of standard and
// vendor rows, that a standard name is the same record in every space, and that every vendor
// name carries its space's text form as prefix.
TEST_F(MtpNamesTest, EveryTableHasItsRowsInTheRightSpaces) {
    u32 all = 0;
    for (const NameTable& table : name_tables) {
        u32 standard = 0;
        u32 vendor[NUM_SPACES] = {};
        u32 vendor_total = 0;
        // The counter is wider than the code: a u16 would wrap from 0xFFFF to 0 and the loop would
        // never end.
        for (u32 code = 0; code <= 0xFFFF; ++code) {
            // The Standard answer is the reference for the code and is counted once here, not
            // again for each space that repeats it.
            const string_t& standard_name = table.fn(STANDARD, u16(code));
            if (string_not_empty(standard_name)) ++standard;
            // Starts at 1 because space 0 is Standard, whose rows are counted separately.
            for (u8 space = 1; space < NUM_SPACES; ++space) {
                const string_t& name = table.fn(space, u16(code));
                if (string_not_empty(standard_name)) {
                    // Same address, not just same text: a vendor row placed on a standard code
                    // would hide the standard name and fail here. The assertion leaves the test at
                    // the first bad code instead of reporting thousands.
                    ASSERT_EQ(&name, &standard_name) << table.what << " 0x" << std::hex << code;
                } else if (string_not_empty(name)) {
                    ++vendor[space];
                    ++vendor_total;
                    // For space 1 the prefix is "Canon_", so "Canon_GetStorageIDs" passes. It is
                    // built from the enum's text form, so renaming a protocol there breaks the
                    // match with the names.
                    const std::string prefix =
                        std::string(MtpProtocol_to_string(MtpProtocol(space)).cstr) + "_";
                    // With a start position of 0, rfind can match just at the beginning, which
                    // makes this a starts-with test.
                    ASSERT_EQ(text_of(name).rfind(prefix, 0), 0u)
                        << table.what << " 0x" << std::hex << code << " is " << text_of(name);
                    // Rejects a row that consists of the prefix alone.
                    ASSERT_GT(name.length, prefix.size()) << table.what << " 0x" << std::hex << code;
                }
            }
        }
        EXPECT_EQ(standard, table.standard) << table.what;
        EXPECT_EQ(vendor_total, table.vendor_total) << table.what;
        for (u8 space = 1; space < NUM_SPACES; ++space)
            EXPECT_EQ(vendor[space], table.vendor[space]) << table.what << " in space " << int(space);
        all += standard + vendor_total;
    }
    EXPECT_EQ(all, 1121u) << "rows over all name tables";
}

// The code space is the vendor's own number when a vendor row supplies the name, and 0 both for
// standard names and for codes without a name. A result of 0 therefore does not tell whether a
// name exists; has_name does. Under Nikon, 0xD10B gives 3 but the standard 0x5005 gives 0, and
// space 9 answers as Standard does.
TEST_F(MtpNamesTest, PropertyHasNameAndCodeSpaceFollowTheName) {
    struct Case {
        u8 space;
        u16 code;
        bool has_name;
        u8 code_space;
    };
    const Case cases[] = {
        {SIGMAFP, 0xD101, false, 0}, {SIGMAFP, 0x5007, true, 0},    {NIKON, 0xD10B, true, 3},
        {NIKON, 0x5005, true, 0},    {STANDARD, 0xD10B, false, 0},  {CANON, 0xD10B, true, 1},
        {SONYUMC, 0xD6F2, true, 5},  {SONYALPHA, 0xD6F2, false, 0}, {CANON, 0xDC87, true, 0},
        {9, 0xD10B, false, 0},       {9, 0x5013, true, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mtp_property_has_name(c.space, c.code), c.has_name)
            << "0x" << std::hex << c.code << " in space " << std::dec << int(c.space);
        EXPECT_EQ(mtp_property_code_space(c.space, c.code), c.code_space)
            << "0x" << std::hex << c.code << " in space " << std::dec << int(c.space);
    }
    // The SigmaFP space has no vendor properties: every code files under Standard.
    for (u32 code = 0; code <= 0xFFFF; ++code)
        ASSERT_EQ(mtp_property_code_space(SIGMAFP, u16(code)), 0) << "0x" << std::hex << code;
}

// Every name function, over every code in every code space: no crash, no allocation, the flag
// functions agree with the names, and the spaces 7 to 255 answer exactly as Standard does.
TEST_F(MtpNamesTest, EveryLookupIsTotalAndAllocatesNothing) {
    // Taken before the first lookup, so the comparison after the loops covers all of them.
    const u64 allocs_before = memory_stat(MEMSTAT_Allocs);
    // Failures are tallied and checked once at the end, since the inner body runs 256 * 65536 =
    // 16777216 times. The price is that a failure gives a count and not the code that caused it.
    u64 mismatches = 0;
    u64 malformed = 0;
    for (u32 space = 0; space <= 255; ++space) {
        for (u32 code = 0; code <= 0xFFFF; ++code) {
            const u8 s = u8(space);
            const u16 c = u16(code);
            for (const NameTable& table : name_tables) {
                const string_t& name = table.fn(s, c);
                // Spaces past the known ones must return the very record Standard returns. Their
                // text needs no check of its own, because those records were already examined when
                // space was 0.
                if (space >= NUM_SPACES) {
                    mismatches += &name != &table.fn(STANDARD, c);
                } else if (name.cstr == nullptr || std::strlen(name.cstr) != name.length) {
                    ++malformed;
                }
            }
            const bool named = string_not_empty(mtp_property_name(s, c));
            mismatches += mtp_property_has_name(s, c) != named;
            const u8 code_space = mtp_property_code_space(s, c);
            // A name counts as a vendor row just when Standard has none for the code. For spaces
            // past the known ones both lookups agree, so this is false and the expected code space
            // is 0.
            const bool vendor_row = named && string_is_empty(mtp_property_name(STANDARD, c));
            mismatches += code_space != (vendor_row ? s : 0);
        }
    }
    EXPECT_EQ(memory_stat(MEMSTAT_Allocs), allocs_before) << "a name lookup allocated";
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(malformed, 0u) << "a name record's length differs from its text";
}

} // namespace
} // namespace qm
