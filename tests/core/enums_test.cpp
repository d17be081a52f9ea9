/*
 * Checks the conversions between enum values and their texts against one hand-written table. Each
 * entry wraps an enum's functions so that they take and return u32, which lets the same loops run
 * over enums of different types. The loops check the tabled values, the values outside the table,
 * the way back from text in several spellings, and texts that name nothing. Separate tests cover
 * single edge cases, the validity checks and the PTP data type codes, which have their own tables.
 * The table is built on first use and then shared.
 */
#include "qm/core/enums.h"
#include "qm/core/string.h"

#include "support/core_fixture.h"
#include "support/stringtext.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qm {
namespace {

using qm::test::text_of;
using test::CoreTest;

// One expected pair. The text must match exactly, including case, when converting from the value;
// the way back ignores case.
struct Row {
    u32 value;
    const char* text;
};

// One enum: its text functions seen through u32, the fallback of its from-text function, the
// largest value its type can hold, and every value that has a text.
struct EnumCase {
    const char* name;
    std::function<const string_t&(u32)> to_text;
    std::function<u32(const string_t&)> from_text; // empty when the enum has no from-text function
    // What from_text returns for a text it does not know. In most entries this is one past the
    // last value, such as 3 for ControlMode with values 0 to 2. PowerSource and ImageFormat return
    // their own "Unknown" value instead, 2 and 6. Entries without a from-text function hold 0
    // here, and it is not read.
    u32 fallback;
    // Also decides how values are probed: up to 255 all of them are tried, above that a selection.
    // It must not exceed what the enum's type holds, because the cast to a one-byte type would
    // turn 256 into 0 and find a text where none is expected.
    u32 max_value;
    std::vector<Row> rows;
};

// Wraps a typed to-text function so that it takes a u32. The return type of the lambda is spelled
// out because a deduced one would drop the reference and return a copy; the test that compares the
// addresses of two results relies on getting the function's own record.
template <typename E> std::function<const string_t&(u32)> to(const string_t& (*fn)(E)) {
    return [fn](u32 value) -> const string_t& { return fn(E(value)); };
}
// The counterpart for from-text functions. E is deduced from the function pointer, and the result
// becomes a u32 by implicit conversion, so this compiles for unscoped enums and not for an enum
// class.
template <typename E> std::function<u32(const string_t&)> from(E (*fn)(const string_t&)) {
    return [fn](const string_t& text) -> u32 { return fn(text); };
}

// Returns the shared table, built once at the first call. A new enum needs one entry here to be
// covered by the four table tests.
const std::vector<EnumCase>& enum_cases() {
    // Every value that has a text must be listed, since the tests expect the empty text for the
    // rest. The values need not be contiguous: ImageFormat has no text for 5, TransportType none
    // for 2, and LogLevel uses single bits, 1 to 64. An empty {} in third place marks an enum
    // without a from-text function. Texts within an enum that has one must differ by more than
    // case, or the way back would be ambiguous.
    static const std::vector<EnumCase> cases = {
        {"ControlMode",
         to(ControlMode_to_string),
         from(ControlMode_from_string),
         3,
         255,
         {{0, "Camera"}, {1, "App"}, {2, "Both"}}},
        {"FocusStep",
         to(FocusStep_to_string),
         from(FocusStep_from_string),
         6,
         255,
         {{0, "Near1"}, {1, "Near2"}, {2, "Near3"}, {3, "Far1"}, {4, "Far2"}, {5, "Far3"}}},
        {"PowerSource",
         to(PowerSource_to_string),
         from(PowerSource_from_string),
         2,
         255,
         {{0, "AC"}, {1, "Battery"}, {2, "Unknown"}}},
        {"ZoomStep",
         to(ZoomStep_to_string),
         from(ZoomStep_from_string),
         6,
         255,
         {{0, "Tele1"}, {1, "Tele2"}, {2, "Tele3"}, {3, "Wide1"}, {4, "Wide2"}, {5, "Wide3"}}},
        {"CameraPropertyType",
         to(CameraPropertyType_to_string),
         from(CameraPropertyType_from_string),
         15,
         255,
         {{0, "Aperture"},
          {1, "ShutterSpeed"},
          {2, "ISO"},
          {3, "Exposure"},
          {4, "Quality"},
          {5, "ProgramMode"},
          {6, "MeteringMode"},
          {7, "FocusMode"},
          {8, "DriveMode"},
          {9, "WhiteBalance"},
          {10, "ColourTemperature"},
          {11, "Storage"},
          {12, "MirrorLockup"},
          {13, "PixelShiftMode"},
          {14, "ControlMode"}}},
        {"CameraSelectionMode",
         to(CameraSelectionMode_to_string),
         from(CameraSelectionMode_from_string),
         5,
         255,
         {{0, "None"}, {1, "Single"}, {2, "Group"}, {3, "Multiple"}, {4, "All"}}},
        {"ShutterButton",
         to(ShutterButton_to_string),
         from(ShutterButton_from_string),
         3,
         255,
         {{0, "Off"}, {1, "Half"}, {2, "Full"}}},
        {"CameraStatus",
         to(CameraStatus_to_string),
         from(CameraStatus_from_string),
         6,
         255,
         {{0, "Absent"}, {1, "Lost"}, {2, "Disconnected"}, {3, "Ready"}, {4, "Busy"}, {5, "Error"}}},
        {"StorageMode",
         to(StorageMode_to_string),
         from(StorageMode_from_string),
         4,
         255,
         {{0, "Card"}, {1, "Disk"}, {2, "Both"}, {3, "JPEG"}}},
        {"DiscoveryMode",
         to(DiscoveryMode_to_string),
         from(DiscoveryMode_from_string),
         3,
         255,
         {{0, "Manual"}, {1, "Broadcast"}, {2, "Multicast"}}},
        {"LayoutMode",
         to(LayoutMode_to_string),
         from(LayoutMode_from_string),
         4,
         255,
         {{0, "Automatic"}, {1, "Horizontal"}, {2, "Vertical"}, {3, "Grid"}}},
        {"GridNetworkMode",
         to(GridNetworkMode_to_string),
         from(GridNetworkMode_from_string),
         3,
         255,
         {{0, "P2P"}, {1, "Master"}, {2, "Slave"}}},
        {"NodeSelectionMode",
         to(NodeSelectionMode_to_string),
         from(NodeSelectionMode_from_string),
         4,
         255,
         {{0, "None"}, {1, "Single"}, {2, "Multiple"}, {3, "All"}}},
        {"GridNodeStatus",
         to(GridNodeStatus_to_string),
         from(GridNodeStatus_from_string),
         5,
         255,
         {{0, "Disconnected"}, {1, "Pending"}, {2, "Ready"}, {3, "Busy"}, {4, "Error"}}},
        {"BackupMode",
         to(BackupMode_to_string),
         from(BackupMode_from_string),
         3,
         255,
         {{0, "None"}, {1, "All"}, {2, "JPEG"}}},
        {"ImageFormat",
         to(ImageFormat_to_string),
         from(ImageFormat_from_string),
         6,
         255,
         {{0, "JPEG"}, {1, "PNG"}, {2, "Raw"}, {3, "TGA"}, {4, "TIFF"}, {6, "Unknown"}}},
        {"LogLevel",
         to(LogLevel_to_string),
         {},
         0,
         0xFFFFFFFFu,
         {{1, "Info"},
          {2, "Perf"},
          {4, "Debug"},
          {8, "Error"},
          {16, "Trace"},
          {32, "Warning"},
          {64, "Verbose"}}},
        {"LogCategory",
         to(LogCategory_to_string),
         {},
         0,
         0xFFFFFFFFu,
         {{0, "App"},
          {1, "Camera"},
          {2, "Database"},
          {3, "Example"},
          {4, "Font"},
          {5, "General"},
          {6, "Graphics"},
          {7, "Image"},
          {8, "Message"},
          {9, "Network"},
          {10, "Script"},
          {11, "Test"},
          {12, "DB"},
          {13, "File"}}},
        {"MsgType",
         to(MsgType_to_string),
         from(MsgType_from_string),
         3,
         255,
         {{0, "Request"}, {1, "Reply"}, {2, "Event"}}},
        {"MtpPropertyForm",
         to(MtpPropertyForm_to_string),
         {},
         0,
         255,
         {{0, "None"},
          {1, "Range"},
          {2, "Enumeration"},
          {3, "DateTime"},
          {4, "FixedLengthArray"},
          {5, "RegularExpression"},
          {6, "ByteArray"},
          {7, "LongString"}}},
        {"MtpVendor",
         to(MtpVendor_to_string),
         from(MtpVendor_from_string),
         6,
         255,
         {{0, "Canon"}, {1, "Fujifilm"}, {2, "Nikon"}, {3, "Ricoh"}, {4, "Sony"}, {5, "Sigma"}}},
        {"MtpProtocol",
         to(MtpProtocol_to_string),
         {},
         0,
         255,
         {{0, "Standard"},
          {1, "Canon"},
          {2, "Fujifilm"},
          {3, "Nikon"},
          {4, "SonyAlpha"},
          {5, "SonyUMC"},
          {6, "SigmaFP"}}},
        {"Orientation",
         to(Orientation_to_string),
         from(Orientation_from_string),
         8,
         255,
         {{0, "None"},
          {1, "Rotate270"},
          {2, "Rotate180"},
          {3, "Rotate90"},
          {4, "FlipY"},
          {5, "InverseTranspose"},
          {6, "FlipX"},
          {7, "Transpose"}}},
        {"BackupStatus",
         to(BackupStatus_to_string),
         from(BackupStatus_from_string),
         5,
         255,
         {{0, "None"}, {1, "Pending"}, {2, "In Progress"}, {3, "Complete"}, {4, "Failed"}}},
        {"PhotoLocation",
         to(PhotoLocation_to_string),
         from(PhotoLocation_from_string),
         4,
         255,
         {{0, "Orphaned"}, {1, "Deleted"}, {2, "Camera"}, {3, "Local Disk"}}},
        {"PhotoSelectionMode",
         to(PhotoSelectionMode_to_string),
         from(PhotoSelectionMode_from_string),
         4,
         255,
         {{0, "None"}, {1, "Single"}, {2, "Multiple"}, {3, "All"}}},
        {"PixelFormat",
         to(PixelFormat_to_string),
         {},
         0,
         255,
         {{0, "RGB_888"}, {1, "RGBA_8888"}, {2, "ABGR_8888"}, {3, "L_8"}}},
        {"SchemaTable",
         to(SchemaTable_to_string),
         {},
         0,
         255,
         {{0, "barcodes"},
          {1, "camera_group_memberships"},
          {2, "camera_groups"},
          {3, "camera_metadata"},
          {4, "camera_models"},
          {5, "camera_preset_settings"},
          {6, "camera_presets"},
          {7, "camera_properties"},
          {8, "cameras"},
          {9, "nodes"},
          {10, "photos"}}},
        {"TransportType", to(TransportType_to_string), {}, 0, 255, {{0, "USB"}, {1, "WPD"}, {3, "Test"}}},
    };
    return cases;
}

std::string upper(std::string text) {
    // The cast is needed because std::toupper is undefined for negative values other than EOF, and
    // a plain char may be negative. The text was taken by value, so the caller's string stays as
    // it was.
    for (char& c : text)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
std::string lower(std::string text) {
    // Same cast, for the same reason. This form also serves to compare two texts without regard to
    // case.
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Values to probe outside the table: every value of a one-byte enum, a spread of others for the
// 32-bit log enums.
std::vector<u32> probe_values(const EnumCase& c) {
    std::vector<u32> values;
    if (c.max_value <= 255) {
        // The inclusive bound works because the limit is at most 255. With 0xFFFFFFFF the counter
        // would wrap to 0 and the loop would not end, which is one more reason for the separate
        // branch below.
        for (u32 v = 0; v <= c.max_value; ++v)
            values.push_back(v);
    } else {
        // The low range takes in the tabled log values, the gaps between them and sums of flags
        // such as 3, which is Info and Perf together.
        for (u32 v = 0; v < 300; ++v)
            values.push_back(v);
        // Each single bit up to 2^31. The lowest nine, 1 to 256, were already added above; trying
        // a value twice does no harm.
        for (u32 bit = 0; bit < 32; ++bit)
            values.push_back(1u << bit);
        values.push_back(0xFFFFFFFFu);
    }
    return values;
}

// Adds nothing to the base fixture; it gives these tests a suite name of their own.
class EnumsTest : public CoreTest {};

TEST_F(EnumsTest, EveryValueConvertsToItsTabledText) {
    for (const EnumCase& c : enum_cases()) {
        for (const Row& row : c.rows) {
            // Bound as a reference, not copied, so that its address can be compared with that of a
            // second call.
            const string_t& text = c.to_text(row.value);
            EXPECT_EQ(text_of(text), row.text) << c.name << " value " << row.value;
            // The length the string reports must agree with its characters up to the terminator,
            // so a record whose length and text disagree is caught.
            EXPECT_EQ(string_length(text), std::strlen(string_cstr(text)))
                << c.name << " value " << row.value;
            // Two calls with the same value must return the same object. A function that built its
            // result anew could leave callers with a reference to something already gone or
            // overwritten.
            EXPECT_EQ(&c.to_text(row.value), &text)
                << c.name << " value " << row.value << " is not a static record";
        }
    }
}

TEST_F(EnumsTest, ValuesOutsideTheTableGiveTheEmptyText) {
    for (const EnumCase& c : enum_cases()) {
        // Collected first so that the probe loop can skip tabled values. For ImageFormat that
        // leaves 5 and 7 to 255 to be checked.
        std::set<u32> named;
        for (const Row& row : c.rows)
            named.insert(row.value);
        for (u32 value : probe_values(c)) {
            if (named.count(value)) continue;
            const string_t& text = c.to_text(value);
            EXPECT_TRUE(string_is_empty(text))
                << c.name << " value " << value << " gave \"" << text_of(text) << "\"";
            // Not the same check as the one above: EXPECT_STREQ tells a null pointer from "", so
            // an empty result must still give a usable C string.
            EXPECT_STREQ(string_cstr(text), "") << c.name << " value " << value;
        }
    }
}

TEST_F(EnumsTest, EveryTextConvertsBackIgnoringCase) {
    for (const EnumCase& c : enum_cases()) {
        // Calling an empty std::function would throw std::bad_function_call.
        if (!c.from_text) continue;
        for (const Row& row : c.rows) {
            // Tries the text as tabled, then all upper and all lower case. "In Progress" is also
            // tried as "IN PROGRESS" and "in progress"; the space stays, since case is the one
            // thing that may vary.
            for (const std::string& spelling : {std::string(row.text), upper(row.text), lower(row.text)}) {
                EXPECT_EQ(c.from_text(string_make(spelling.c_str())), row.value)
                    << c.name << " text \"" << spelling << "\"";
            }
        }
    }
}

TEST_F(EnumsTest, TextsThatNameNoValueGiveTheFallback) {
    for (const EnumCase& c : enum_cases()) {
        if (!c.from_text) continue;
        // "None of these" begins with "None", which is a real text in several enums, so a
        // comparison that stopped at the shorter length would be caught.
        std::vector<std::string> unknown = {"", " ", "?", "NotAValue", "None of these"};
        for (const Row& row : c.rows) {
            const std::string text = row.text;
            // Near misses built from each real text: a space after, a space before, the last
            // character missing, one character too many. "Near1" gives "Near1 ", " Near1", "Near"
            // and "Near1x". They show that the functions neither trim blanks nor accept part of a
            // text.
            unknown.push_back(text + " ");
            unknown.push_back(" " + text);
            unknown.push_back(text.substr(0, text.size() - 1));
            unknown.push_back(text + "x");
        }
        for (const std::string& text : unknown) {
            // A candidate made from one text could happen to spell another value of the same enum.
            // It would then rightly convert, so it is left out. The comparison is in lower case
            // because the conversion ignores case too.
            bool names_a_value = false;
            for (const Row& row : c.rows)
                names_a_value |= lower(row.text) == lower(text);
            if (names_a_value) continue;
            EXPECT_EQ(c.from_text(string_make(text.c_str())), c.fallback)
                << c.name << " text \"" << text << "\"";
        }
        // This record does not come from string_make; its members are all zero. It must give the
        // same result as a text that names nothing.
        const string_t zero_record{};
        EXPECT_EQ(c.from_text(zero_record), c.fallback) << c.name << " zero-initialised string";
    }
}

TEST_F(EnumsTest, EdgeCasesOfTheTables) {
    EXPECT_EQ(CameraStatus_from_string(string_make("ready")), CAMERASTATUS_Ready);
    EXPECT_EQ(CameraStatus_from_string(string_make("")), CAMERASTATUS_Count);
    // Pins the number itself, since the table uses a plain 6 as the CameraStatus fallback. The
    // line before checks the same fallback through the constant.
    EXPECT_EQ(u32(CAMERASTATUS_Count), 6u);
    EXPECT_TRUE(string_is_empty(ImageFormat_to_string(ImageFormat(5))));
    EXPECT_EQ(ImageFormat_from_string(string_make("BMP")), IMAGEFORMAT_Unknown);
    EXPECT_EQ(ImageFormat_from_string(string_make("")), IMAGEFORMAT_Unknown);
    // LogLevel values are flags, but a combination has no text: Info | Perf is 3, which is not in
    // the table.
    EXPECT_TRUE(string_is_empty(LogLevel_to_string(LogLevel(LOGLEVEL_Info | LOGLEVEL_Perf))));
    EXPECT_EQ(PowerSource_from_string(string_make("Mains")), POWERSOURCE_Unknown);
    EXPECT_EQ(BackupStatus_from_string(string_make("in progress")), BACKUPSTATUS_InProgress);
    // The text has a space where the constant's name has none, so the spelling of the constant is
    // not accepted.
    EXPECT_EQ(BackupStatus_from_string(string_make("InProgress")), BACKUPSTATUS_Count);
    EXPECT_EQ(PhotoLocation_from_string(string_make("LOCAL DISK")), PHOTOLOCATION_LocalDisk);
    EXPECT_EQ(text_of(TransportType_to_string(TRANSPORTTYPE_Test)), "Test");
    // A constant alone does not mean there is a text: this one exists in the enum, yet it converts
    // to the empty text.
    EXPECT_TRUE(string_is_empty(TransportType_to_string(TRANSPORTTYPE_ICC)));
}

TEST_F(EnumsTest, ValidityChecksAcceptExactlyTheTabledValues) {
    struct Case {
        const char* name;
        // Takes the raw u32 rather than the enum, so a number can be checked before it is cast.
        bool (*is_valid)(u32);
        u32 limit;
    };
    // The limit is one past the last valid value, as these enums run from 0 without gaps. For the
    // four that are also in the table above, it equals the number of rows there; MsgDataType is
    // checked here alone.
    const Case cases[] = {
        {"CameraPropertyType", CameraPropertyType_is_valid, 15},
        {"ShutterButton", ShutterButton_is_valid, 3},
        {"GridNetworkMode", GridNetworkMode_is_valid, 3},
        {"MsgDataType", MsgDataType_is_valid, 11},
        {"MsgType", MsgType_is_valid, 3},
    };
    for (const Case& c : cases) {
        // Going past 255 matters: a check that first narrowed its argument to one byte would see
        // 256 as 0 and accept it.
        for (u32 value = 0; value < 300; ++value)
            EXPECT_EQ(c.is_valid(value), value < c.limit) << c.name << " value " << value;
        // As a signed number this is -1, which a signed comparison would find below the limit.
        EXPECT_FALSE(c.is_valid(0xFFFFFFFFu)) << c.name;
    }
}

TEST_F(EnumsTest, PtpDataTypeCodesHaveTheirStandardNames) {
    // An array type has the code of its element type plus 0x4000 and an "A" before the name:
    // 0x0004 is UINT16 and 0x4004 is AUINT16. The two string codes, 0x4FFF and 0xFFFF, stand
    // outside that pattern.
    const std::map<u32, std::string> names = {
        {0x0001, "INT8"},   {0x0002, "UINT8"},   {0x0003, "INT16"},   {0x0004, "UINT16"},
        {0x0005, "INT32"},  {0x0006, "UINT32"},  {0x0007, "INT64"},   {0x0008, "UINT64"},
        {0x0009, "INT128"}, {0x000A, "UINT128"}, {0x4001, "AINT8"},   {0x4002, "AUINT8"},
        {0x4003, "AINT16"}, {0x4004, "AUINT16"}, {0x4005, "AINT32"},  {0x4006, "AUINT32"},
        {0x4007, "AINT64"}, {0x4008, "AUINT64"}, {0x4009, "AINT128"}, {0x400A, "AUINT128"},
        {0x4FFF, "ASTR"},   {0xFFFF, "STR"},
    };
    // The counter is wider than the code on purpose. A u16 would wrap from 0xFFFF to 0 and the
    // loop would not end.
    for (u32 code = 0; code <= 0xFFFF; ++code) {
        const auto found = names.find(code);
        // A code that is not in the map must give the empty text, so the whole 16-bit range is
        // covered and not just the listed codes.
        const std::string expected = found == names.end() ? std::string() : found->second;
        // ASSERT stops at the first wrong code; with EXPECT, a broken function could print up to
        // 65536 failures.
        ASSERT_EQ(text_of(MtpDataType_to_string(u16(code))), expected) << "code 0x" << std::hex << code;
    }
}

} // namespace
} // namespace qm
