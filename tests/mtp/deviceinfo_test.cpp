// DeviceInfo: parsing of Canon-, Nikon- and Sony-like payloads, failures at every field boundary,
// vendor corrections, object property lookups, the listing and the cache of device kinds.

#include "devinfo_fixtures.h"
#include "qm/core/array.h"
#include "qm/core/enums.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpdeviceinfo.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

using qm::test::text_of;
using test::Bytes;
using test::PayloadBuffer;

// Copies an array_t into a vector, so that gtest can compare and print a whole code list and
// back() gives its last code.
std::vector<u16> codes(const array_t<u16>& a) {
    return std::vector<u16>(begin(a), end(a));
}

// Overlapping matches count too, because the search goes on one character after the start of the
// last match: "aa" is found twice in "aaa". The comparison is case-sensitive, which the listing
// counts further down depend on.
size_t occurrences(const std::string& haystack, const std::string& needle) {
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

// Gives the tests one device record, info. It is initialised after the core set-up and freed
// before the core tear-down, so it exists only while the core is up. A test that needs further
// records has to init and free them itself.
class DeviceInfoTest : public test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        mtpdeviceinfo_init(info);
    }
    void TearDown() override {
        mtpdeviceinfo_free(info);
        CoreTest::TearDown();
    }
    // Parses a fixture from offset 0 into the record. The transfer buffer is freed on return, so
    // whatever a test checks afterwards has to be held by the record itself.
    bool read(mtpdeviceinfo_t& into, const std::string& name) {
        const Bytes bytes = test::load_devinfo_payload(name);
        PayloadBuffer payload(bytes);
        u64 offset = 0;
        return mtpbuffer_read_deviceinfo(into, payload.buf, offset);
    }

    mtpdeviceinfo_t info;
};

TEST_F(DeviceInfoTest, ParsesTheBodiesWithTrimmedTextsAndNormalisedSerials) {
    struct Case {
        const char* fixture;
        u16 extension_id;
        const char* extensions;
        const char* manufacturer;
        const char* model;
        const char* device_version;
        const char* serial;
        size_t operations;
        u16 last_operation;
        std::vector<u16> capture;
    };
    // The capture formats are compared as whole lists, so order and repeats count: the Nikon body
    // lists 0x3801 twice and both must survive parsing. Operations are checked by number and last
    // code, which shows a list cut short or shifted without spelling it out.
    const Case cases[] = {
        {"deviceinfo_canon",
         11,
         "",
         "Canon Inc.",
         "Canon EOS R6 Mark II",
         "3-1.3.0",
         "12345678a",
         21,
         0x9153,
         {0x3801, 0xB108}},
        {"deviceinfo_nikon",
         10,
         "microsoft.com: 1.0; nikon.com: 1.0;",
         "Nikon Corporation",
         "Z 6_2",
         "V1.60",
         "0",
         20,
         0x9203,
         {0x3801, 0x3000, 0x3801}},
        {"deviceinfo_sony",
         6,
         "Sony PTP Extensions",
         "Sony Corporation",
         "ILCE-7RM4A",
         "5.00",
         "D0F5A0123456",
         17,
         0x9209,
         {0x3801, 0xB101}},
    };
    // The cases share one record without freeing it in between, so a value left over from the body
    // before would show up as a mismatch here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const Bytes bytes = test::load_devinfo_payload(c.fixture);
        PayloadBuffer payload(bytes);
        u64 offset = 0;
        ASSERT_TRUE(mtpbuffer_read_deviceinfo(info, payload.buf, offset));
        // The reader moves the offset past what it has read, so a full parse ends exactly at the
        // payload's size.
        EXPECT_EQ(offset, bytes.size());
        EXPECT_EQ(info.standard_version, 100);
        EXPECT_EQ(info.extension_id, c.extension_id);
        EXPECT_EQ(text_of(info.extensions), c.extensions);
        EXPECT_EQ(text_of(info.manufacturer), c.manufacturer);
        EXPECT_EQ(text_of(info.model), c.model);
        EXPECT_EQ(text_of(info.device_version), c.device_version);
        EXPECT_EQ(text_of(info.serial_number), c.serial);
        ASSERT_EQ(array_size(info.supported_operations), c.operations);
        EXPECT_EQ(codes(info.supported_operations).back(), c.last_operation);
        EXPECT_EQ(codes(info.capture_formats), c.capture);
        EXPECT_EQ(Bytes(buffer_ptr(info.raw), buffer_ptr(info.raw) + buffer_num_bytes(info.raw)), bytes)
            << "the whole payload is kept";
        // The last line of the field file is the serial number's range. The record must report the
        // same byte offsets into the raw payload.
        const auto fields = test::load_devinfo_fields(c.fixture);
        EXPECT_EQ(info.serial_start, fields.back().start);
        EXPECT_EQ(info.serial_end, fields.back().end);
    }
}

TEST_F(DeviceInfoTest, APayloadCutAtAnyFieldBoundaryNamesThatField) {
    for (const char* fixture : {"deviceinfo_canon", "deviceinfo_nikon", "deviceinfo_sony"}) {
        const Bytes bytes = test::load_devinfo_payload(fixture);
        const auto fields = test::load_devinfo_fields(fixture);
        // Fixes the number of fields, since a short or empty field file would otherwise let the
        // loop pass with little or nothing tested.
        ASSERT_EQ(fields.size(), 14u);
        for (const auto& field : fields) {
            // Leaves none of the field, its first byte, or all but its last byte. For a two-byte
            // field at 0 to 2 the cuts are 0, 1 and 1, so the same cut simply runs twice.
            for (u64 cut : {field.start, field.start + 1, field.end - 1}) {
                // A cut at the field's end would keep the field whole and the error would belong
                // to a later one. This happens with one-byte fields: for 10 to 11 the second cut
                // is 11 and is skipped, while the other two are both 10.
                if (cut >= field.end) continue;
                SCOPED_TRACE(std::string(fixture) + " cut at " + std::to_string(cut) + " in " + field.name);
                // Only the first cut bytes go into the buffer; with a cut of 0 nothing is written
                // and the reader meets an empty payload.
                PayloadBuffer payload(bytes, cut);
                test::LogCapture log(LOGCATEGORY_Camera);
                u64 offset = 0;
                EXPECT_FALSE(mtpbuffer_read_deviceinfo(info, payload.buf, offset));
                const auto errors = log.messages(LOGLEVEL_Error);
                // One error per failed read: the reader has to stop at the broken field and not
                // report the ones after it as well.
                ASSERT_EQ(errors.size(), 1u) << log.text();
                EXPECT_EQ(errors[0], "failed to extract PTP DeviceInfo: " + field.name);
                // Even when earlier fields were read well, a failed parse must not leave a raw
                // payload in the record.
                EXPECT_TRUE(buffer_is_empty(info.raw));
            }
        }
    }
}

TEST_F(DeviceInfoTest, CountsLargerThanThePayloadFailWithoutReadingPastIt) {
    struct Case {
        const char* fixture;
        const char* field;
    };
    const Case cases[] = {
        {"deviceinfo_huge_count", "supported_operations"},
        {"deviceinfo_long_string", "extensions"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        test::LogCapture log(LOGCATEGORY_Camera);
        // A count or length that the payload cannot satisfy is reported like a cut inside that
        // field: the read returns false and logs one error with the field's name.
        EXPECT_FALSE(read(info, c.fixture));
        EXPECT_EQ(log.count(LOGLEVEL_Error, std::string("failed to extract PTP DeviceInfo: ") + c.field), 1u)
            << log.text();
    }
}

TEST_F(DeviceInfoTest, ReadingAgainReplacesEverythingOfTheEarlierDevice) {
    ASSERT_TRUE(read(info, "deviceinfo_nikon"));
    array_t<u16> props{};
    array_init(props);
    array_append(props, u16(0xDC01));
    // Gives the first capture format a property list, so that the second read has something
    // outside the parsed payload to clear as well.
    ASSERT_TRUE(mtpdeviceinfo_set_object_properties(info, 0, props));
    array_term(props);
    ASSERT_TRUE(read(info, "deviceinfo_sony"));
    EXPECT_EQ(text_of(info.manufacturer), "Sony Corporation");
    EXPECT_EQ(array_size(info.object_properties), 0u);
    // 0x90C1 is one of the Nikon body's operations and 0x9209 the last of Sony's, so the pair
    // shows that the list was replaced and not extended.
    EXPECT_FALSE(mtpdeviceinfo_has_operation(info, 0x90C1));
    EXPECT_TRUE(mtpdeviceinfo_has_operation(info, 0x9209));
}

TEST_F(DeviceInfoTest, OverridesAddAndRemoveCodesAndAlwaysLog) {
    ASSERT_TRUE(read(info, "deviceinfo_nikon"));
    struct Case {
        bool operation;
        u16 code;
        bool supported;
        size_t size_change;
        bool listed_after;
        const char* line;
    };
    // The rows run in order on one record. A removal is written as size_t(-1), which wraps when
    // added: 20 + size_t(-1) is 19. Setting a supported code to supported, or removing an absent
    // one, changes nothing but still logs. A code without a name leaves a gap of two spaces in the
    // line, and nullptr skips the text check.
    const Case cases[] = {
        {true, 0x1001, true, 0, true, "overriding GetDeviceInfo to: supported"},
        {true, 0x90C1, false, size_t(-1), false, "overriding Nikon_AfDrive to: unsupported"},
        {true, 0x9999, false, 0, false, "overriding  to: unsupported"},
        {false, 0xD0E0, false, size_t(-1), false, nullptr},
        {false, 0x5011, true, 1, true, "overriding DateTime to: supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        array_t<u16>& list = c.operation ? info.supported_operations : info.supported_properties;
        const size_t before = array_size(list);
        test::LogCapture log(LOGCATEGORY_Camera);
        if (c.operation)
            mtpdeviceinfo_override_operations(info, MTPPROTOCOL_Nikon, c.code, c.supported);
        else
            mtpdeviceinfo_override_properties(info, MTPPROTOCOL_Nikon, c.code, c.supported);
        EXPECT_EQ(array_size(list), before + c.size_change);
        EXPECT_EQ(c.operation ? mtpdeviceinfo_has_operation(info, c.code)
                              : mtpdeviceinfo_has_property(info, c.code),
                  c.listed_after);
        const auto infos = log.messages(LOGLEVEL_Info);
        // Stops here unless there is exactly one line, because infos[0] is read next.
        ASSERT_EQ(infos.size(), 1u);
        if (c.line) {
            EXPECT_EQ(infos[0], c.line);
        }
    }
    // An appended code goes to the end and the list no longer counts as sorted.
    EXPECT_EQ(codes(info.supported_properties).back(), 0x5011);
    EXPECT_FALSE(info.supported_properties.is_sorted);
}

TEST_F(DeviceInfoTest, ObjectPropertiesFollowTheFirstListingOfAFormat) {
    ASSERT_TRUE(read(info, "deviceinfo_nikon")); // capture formats 3801, 3000, 3801
    array_t<u16> first{};
    array_t<u16> third{};
    array_init(first);
    array_init(third);
    array_append(first, u16(0xDC01));
    array_append(first, u16(0xDC87));
    array_append(third, u16(0xDC02));
    // Properties are stored by position in the capture formats but looked up by format code.
    // Position 2 is filled before position 0, so that the order of the calls cannot be what
    // decides: 0x3801 stands at both, and the lookup must use position 0.
    ASSERT_TRUE(mtpdeviceinfo_set_object_properties(info, 2, third));
    ASSERT_TRUE(mtpdeviceinfo_set_object_properties(info, 0, first));
    // Both source lists are released before the lookups, so the record must not depend on them.
    array_term(first);
    array_term(third);

    struct Case {
        u16 format;
        u16 property;
        bool expected;
    };
    // 0xDC02 was set only at the second listing of 0x3801 and must not be found. 0x3000 is listed
    // but was given no properties, and 0xB108 is not among this body's formats.
    const Case cases[] = {
        {0x3801, 0xDC01, true},  {0x3801, 0xDC87, true},  {0x3801, 0xDC02, false},
        {0x3000, 0xDC01, false}, {0xB108, 0xDC01, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mtpdeviceinfo_has_object_property(info, c.format, c.property), c.expected)
            << std::hex << c.format << " " << c.property;

    test::AssertCapture asserts;
    expectAssertions();
    array_t<u16> none{};
    // The body has three capture formats, so position 3 is the first one past the end: the call
    // must refuse it and report one assertion.
    EXPECT_FALSE(mtpdeviceinfo_set_object_properties(info, 3, none));
    EXPECT_EQ(asserts.count(), 1u);
}

TEST_F(DeviceInfoTest, ListingNamesCodesInTheProtocolsCodeSpace) {
    ASSERT_TRUE(read(info, "deviceinfo_canon"));
    array_t<u16> props{};
    array_init(props);
    array_append(props, u16(0xDC01));
    // Position 1 is 0xB108, which has no name, so its heading ends after the colon. 0x3801 at
    // position 0 has no properties, so the two headings follow each other directly.
    ASSERT_TRUE(mtpdeviceinfo_set_object_properties(info, 1, props));
    array_term(props);

    String listing;
    mtpdeviceinfo_print(info, MTPPROTOCOL_Canon, listing, 2);
    const std::string t = text_of(listing);
    // The leading line break in each text ties it to the start of a line, so the indentation is
    // checked too. With an indent of 2, headings start after two spaces and list entries after
    // four; with 0, as below, entries start after two.
    for (const char* line : {
             "\n  Standard Version:        100",
             "\n  PTP Vendor Extension ID: 11",
             "\n  PTP Version:             100",
             "\n  PTP Extensions:          \n",
             "\n  Operations Supported:\n    1001 - GetDeviceInfo",
             "\n    9101 - Canon_GetStorageIDs",
             "\n  Capture Formats:\n    3801 - EXIF_JPEG",
             "\n  Manufacturer:            Canon Inc.",
             "\n  Serial Number:           12345678a",
             "\n  Object Properties Supported for: EXIF_JPEG\n  Object Properties Supported for: ",
             "\n    DC01 - StorageID",
         })
        EXPECT_NE(t.find(line), std::string::npos) << "missing " << line << " in" << t;

    // The same code in the Standard space has no vendor name.
    String standard;
    mtpdeviceinfo_print(info, MTPPROTOCOL_Standard, standard, 0);
    EXPECT_NE(text_of(standard).find("\n  9101 - \n"), std::string::npos);
}

TEST_F(DeviceInfoTest, EachKindOfDeviceIsListedOncePerProcess) {
    mtpdeviceinfo_t second;
    mtpdeviceinfo_t firmware;
    mtpdeviceinfo_init(second);
    mtpdeviceinfo_init(firmware);
    ASSERT_TRUE(read(info, "deviceinfo_canon"));
    ASSERT_TRUE(read(second, "deviceinfo_canon_serial2"));
    ASSERT_TRUE(read(firmware, "deviceinfo_canon_firmware"));
    {
        test::LogCapture log(LOGCATEGORY_Camera);
        // The result is the number of the kind. The second body differs from the first in its
        // serial number and shares type 0; the one with other firmware becomes type 1.
        EXPECT_EQ(mtpdeviceinfo_register(info, MTPPROTOCOL_Canon), 0u);
        EXPECT_EQ(mtpdeviceinfo_register(second, MTPPROTOCOL_Canon), 0u);
        EXPECT_EQ(mtpdeviceinfo_register(firmware, MTPPROTOCOL_Canon), 1u);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "PTP device info: Canon EOS R6 Mark II (type 0)"), 1u)
            << log.text();
        EXPECT_EQ(
            log.count(LOGLEVEL_Info,
                      "PTP device info: serial number 98765432b, see previous Canon EOS R6 Mark II (type 0)"),
            1u);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "PTP device info: Canon EOS R6 Mark II (type 1)"), 1u);
        // The short line for a known kind says "serial number" in small letters, so this search
        // counts full listings alone.
        EXPECT_EQ(occurrences(log.text(), "Serial Number:"), 2u) << "one full listing per kind";
    }
    {
        // Without Info logging a new kind is still remembered, just not listed.
        test::LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Error);
        log_set_level(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
        mtpdeviceinfo_t sony;
        mtpdeviceinfo_init(sony);
        ASSERT_TRUE(read(sony, "deviceinfo_sony"));
        // Getting number 2 shows that the kind was entered in the cache although nothing was
        // listed.
        EXPECT_EQ(mtpdeviceinfo_register(sony, MTPPROTOCOL_SonyAlpha), 2u);
        EXPECT_EQ(occurrences(log.text(), "Serial Number:"), 0u);
        mtpdeviceinfo_free(sony);
        log_set_level(LOGLEVEL_Info, LOGCATEGORY_Camera, true);
    }
    mtpdeviceinfo_free(second);
    mtpdeviceinfo_free(firmware);
    // Frees the fixture's own record as well, since the cache restarts only when no registered
    // record is left. It is initialised again below, which also gives TearDown a valid record to
    // free.
    mtpdeviceinfo_free(info);

    // With every record gone the cache starts again: the same kind is type 0 and listed anew.
    mtpdeviceinfo_init(info);
    ASSERT_TRUE(read(info, "deviceinfo_canon_firmware"));
    test::LogCapture log(LOGCATEGORY_Camera);
    // The same payload was type 1 above; getting 0 now shows that the numbering started over.
    EXPECT_EQ(mtpdeviceinfo_register(info, MTPPROTOCOL_Canon), 0u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "PTP device info: Canon EOS R6 Mark II (type 0)"), 1u);
}

} // namespace
} // namespace qm
