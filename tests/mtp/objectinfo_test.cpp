// ObjectInfo: parsing of Canon-, Nikon- and Sony-like payloads, optional dates, failures at every field
// boundary, the persistent id, the listing and the format classifications.

#include "devinfo_fixtures.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpnames.h"
#include "qm/mtp/mtpobjectinfo.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

using qm::test::text_of;
using test::Bytes;
using test::PayloadBuffer;

// Whole seconds only, so a fraction in the parsed date is not compared here; the listing test sees
// it as .000.
struct Date {
    s32 year, month, day, hour, minute, second;
};

// The ASSERT leaves this helper but not the calling test, so an invalid date is reported once, its
// fields are not compared, and the caller goes on with its next line.
void expect_date(const datetime_t& d, const Date& e) {
    ASSERT_TRUE(datetime_is_valid(d));
    EXPECT_EQ(d.year, e.year);
    EXPECT_EQ(d.month, e.month);
    EXPECT_EQ(d.day, e.day);
    EXPECT_EQ(d.hour, e.hour);
    EXPECT_EQ(d.minute, e.minute);
    EXPECT_EQ(d.second, e.second);
}

class ObjectInfoTest : public test::CoreTest {
protected:
    // The base fixture comes up before the record is initialised and goes down after the record is
    // freed, so the record lives wholly inside the base's lifetime.
    void SetUp() override {
        CoreTest::SetUp();
        mtpobjectinfo_init(info);
    }
    void TearDown() override {
        mtpobjectinfo_free(info);
        CoreTest::TearDown();
    }
    // Parses a fixture into the shared record without resetting it first, so a second call in one
    // test also exercises reuse of a filled record. The payload bytes are gone on return, so
    // whatever the tests read from info afterwards must be held by the record itself.
    bool read(const std::string& name, u8 protocol = MTPPROTOCOL_Standard, u32 handle = 1) {
        const Bytes bytes = test::load_devinfo_payload(name);
        PayloadBuffer payload(bytes);
        u64 offset = 0;
        return mtpbuffer_read_objectinfo(info, protocol, handle, payload.buf, offset);
    }

    // TearDown frees this record, so a test that frees it early has to initialise it again.
    mtpobjectinfo_t info;
};

TEST_F(ObjectInfoTest, ParsesTheBodiesObjects) {
    struct Case {
        const char* fixture;
        u8 protocol;
        u32 storage;
        u16 format;
        u32 num_bytes;
        u32 width, height, parent;
        const char* filename;
        Date captured;
        // For the modification date the table states just whether one is present; its value is not
        // compared.
        bool has_modified;
    };
    const Case cases[] = {
        {"objectinfo_canon",
         MTPPROTOCOL_Canon,
         0x00020001,
         0xB108,
         31457280,
         6000,
         4000,
         0x90000001,
         "IMG_0001.CR3",
         {2024, 1, 31, 10, 15, 2},
         true},
        {"objectinfo_nikon",
         MTPPROTOCOL_Nikon,
         0x00010001,
         0x3801,
         9437184,
         6048,
         4024,
         0x000A0001,
         "DSC_0042.JPG",
         {2023, 12, 24, 23, 59, 59},
         false},
        {"objectinfo_sony",
         MTPPROTOCOL_SonyAlpha,
         0x00010001,
         0xB101,
         62914560,
         9504,
         6336,
         4,
         "DSC01234.ARW",
         {2023, 6, 15, 8, 0, 0},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        // The ASSERT stops the test on a failed read, since the checks below would otherwise look
        // at fields left from the previous case. Protocol and handle are arguments of the read and
        // are expected back unchanged.
        ASSERT_TRUE(read(c.fixture, c.protocol, 0x1234));
        EXPECT_EQ(info.protocol, c.protocol);
        EXPECT_EQ(info.handle, 0x1234u);
        EXPECT_EQ(info.storage_id, c.storage);
        EXPECT_EQ(info.format, c.format);
        EXPECT_EQ(info.num_bytes, c.num_bytes);
        // The three fixtures share the same thumbnail fields and depth, which is why these numbers
        // are not in the table.
        EXPECT_EQ(info.thumb_format, 0x3808);
        EXPECT_EQ(info.thumb_num_bytes, 11422u);
        EXPECT_EQ(info.thumb_width, 160u);
        EXPECT_EQ(info.thumb_height, 120u);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.depth, 24u);
        EXPECT_EQ(info.parent_object, c.parent);
        EXPECT_EQ(text_of(info.filename), c.filename);
        expect_date(info.capture_date, c.captured);
        // The Nikon case, without a modification date, follows the Canon case, which has one, on
        // the same record. A date left over from the earlier read would therefore fail here.
        EXPECT_EQ(datetime_is_valid(info.modification_date), c.has_modified);
    }
}

TEST_F(ObjectInfoTest, DatesAreOptionalAndAReusedRecordDropsTheOldOnes) {
    ASSERT_TRUE(read("objectinfo_canon"));
    // Proves that the record held a date before the second read; without it the checks for absent
    // dates could pass on a record that never had one.
    ASSERT_TRUE(datetime_is_valid(info.capture_date));
    ASSERT_TRUE(read("objectinfo_nodates"));
    EXPECT_EQ(text_of(info.filename), "A.JPG");
    EXPECT_FALSE(datetime_is_valid(info.capture_date));
    EXPECT_FALSE(datetime_is_valid(info.modification_date));

    // A malformed capture date stays invalid; the modification date after it is still read.
    ASSERT_TRUE(read("objectinfo_baddate"));
    EXPECT_FALSE(datetime_is_valid(info.capture_date));
    expect_date(info.modification_date, {2024, 1, 1, 0, 0, 0});
}

// Keeps only the first bytes of each payload and expects the read to name the field that the end
// falls into. The field names and their start and end offsets come from the fixture's field list,
// so that list has to match the payload.
TEST_F(ObjectInfoTest, APayloadCutAtAnyFieldBoundaryNamesThatField) {
    for (const char* fixture : {"objectinfo_canon", "objectinfo_nikon", "objectinfo_sony"}) {
        const Bytes bytes = test::load_devinfo_payload(fixture);
        const auto fields = test::load_devinfo_fields(fixture);
        for (const auto& field : fields) {
            // The cuts keep none of the field, its first byte, or all but its last. A four-byte
            // field at 4 to 8 is cut at 4, 5 and 7.
            for (u64 cut : {field.start, field.start + 1, field.end - 1}) {
                // For a one-byte field start + 1 is already its end; that cut would leave the
                // field whole and the failure would belong to the next one.
                if (cut >= field.end) continue;
                SCOPED_TRACE(std::string(fixture) + " cut at " + std::to_string(cut) + " in " + field.name);
                PayloadBuffer payload(bytes, cut);
                // Opened anew for each cut, so the error count below belongs to this one read.
                test::LogCapture log(LOGCATEGORY_Camera);
                u64 offset = 0;
                const bool ok = mtpbuffer_read_objectinfo(info, MTPPROTOCOL_Standard, 7, payload.buf, offset);
                // A payload may end inside these fields and still be accepted. A cut in the
                // capture date also removes the modification date behind it, so the read has to
                // tolerate a missing tail and not just one missing field.
                const bool optional = field.name == "capture_date" || field.name == "modification_date" ||
                                      field.name == "keywords";
                EXPECT_EQ(ok, optional);
                if (optional) {
                    EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
                    continue;
                }
                const auto errors = log.messages(LOGLEVEL_Error);
                // Has to be an ASSERT because the next line indexes the first error.
                ASSERT_EQ(errors.size(), 1u) << log.text();
                EXPECT_EQ(errors[0], "failed to extract PTP objectinfo: " + field.name);
                // The handle comes from the caller and not from the payload, so it is expected in
                // the record even when the read fails.
                EXPECT_EQ(info.handle, 7u);
            }
        }
    }
}

TEST_F(ObjectInfoTest, AFileNameLongerThanThePayloadFails) {
    // The capture is opened before the read so that the error line falls inside it.
    test::LogCapture log(LOGCATEGORY_Camera);
    EXPECT_FALSE(read("objectinfo_long_filename"));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to extract PTP objectinfo: filename"), 1u) << log.text();
}

TEST_F(ObjectInfoTest, PersistentIdReadsMostSignificantByteFirst) {
    Bytes ascending;
    for (u8 b = 0; b < 16; ++b)
        ascending.push_back(b);
    PayloadBuffer payload(ascending);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_puoid(info, payload.buf, offset));
    // The payload holds 00 to 0f in ascending order and the text starts with its last byte, so 16
    // bytes become 32 hex digits from 0f down to 00.
    EXPECT_EQ(text_of(info.persistent_id), "0f0e0d0c0b0a09080706050403020100");
    EXPECT_EQ(offset, 16u);

    PayloadBuffer short_payload(ascending, 15);
    test::LogCapture log(LOGCATEGORY_Camera);
    // The first read left the offset at 16. Without the reset this read would begin beyond its 15
    // bytes instead of running one byte short.
    offset = 0;
    EXPECT_FALSE(mtpbuffer_read_puoid(info, short_payload.buf, offset));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to extract PUOID for objectinfo"), 1u);
    EXPECT_EQ(text_of(info.persistent_id), "0f0e0d0c0b0a09080706050403020100")
        << "a failed read keeps the id";
}

TEST_F(ObjectInfoTest, CopyIsDeepAndListingShowsTheFields) {
    ASSERT_TRUE(read("objectinfo_canon", MTPPROTOCOL_Canon, 42));
    mtpobjectinfo_t copy;
    mtpobjectinfo_init(copy);
    mtpobjectinfo_copy(copy, info);
    // The source is freed before the copy is looked at, so a copy that merely shared the file
    // name's storage would not survive the checks below.
    mtpobjectinfo_free(info);
    // TearDown frees info once more, so it has to be a valid empty record again.
    mtpobjectinfo_init(info);
    EXPECT_EQ(text_of(copy.filename), "IMG_0001.CR3");
    EXPECT_EQ(copy.handle, 42u);
    EXPECT_EQ(copy.format, 0xB108);

    String listing;
    // The last argument sets the indent: with 1 each expected line has one space after its
    // newline, while the property dump called with 0 has none.
    mtpobjectinfo_print(copy, listing, 1);
    const std::string t = text_of(listing);
    // The leading newline ties each label to the start of a line. The order of the lines and
    // additional lines are not checked. The storage id is printed in decimal: 0x00020001 is 2 *
    // 65536 + 1 = 131073.
    for (const char* line : {
             "\n Handle:        42",
             "\n Storage ID:    131073",
             "\n Format:        Canon_CR3",
             "\n Protection:    0",
             "\n Num bytes:     31457280",
             "\n Width:         6000",
             "\n Height:        4000",
             "\n Filename:      IMG_0001.CR3",
             "\n Date created:  20240131 10:15:02.000",
             "\n Persistent ID: ",
         })
        EXPECT_NE(t.find(line), std::string::npos) << "missing " << line << " in" << t;
    // The fixture frees info alone, so the local copy is released here.
    mtpobjectinfo_free(copy);
}

TEST_F(ObjectInfoTest, VideoFormatsDependOnTheCodeSpace) {
    struct Case {
        u8 protocol;
        u16 format;
        bool video;
    };
    // The rows sit on the edges of the video ranges: 0x300A and 0x300D are inside, 0x3009 and
    // 0x300E just outside; for Nikon 0xB984 is inside and 0xB985 is not. 0xB104 and 0xB105 count
    // as video for Canon, but 0xB104 does not for Nikon nor 0xB105 for Sony, so the code alone
    // cannot decide.
    const Case cases[] = {
        {MTPPROTOCOL_Standard, 0x300A, true},   {MTPPROTOCOL_Standard, 0x300D, true},
        {MTPPROTOCOL_Standard, 0x3009, false},  {MTPPROTOCOL_Standard, 0x300E, false},
        {MTPPROTOCOL_Nikon, 0xB980, true},      {MTPPROTOCOL_Nikon, 0xB984, true},
        {MTPPROTOCOL_Nikon, 0xB985, false},     {MTPPROTOCOL_Canon, 0xB104, true},
        {MTPPROTOCOL_Canon, 0xB105, true},      {MTPPROTOCOL_Nikon, 0xB104, false},
        {MTPPROTOCOL_SonyAlpha, 0xB105, false}, {MTPPROTOCOL_Canon, 0xB108, false},
        {MTPPROTOCOL_Canon, 0x3801, false},
    };
    for (const Case& c : cases) {
        // Nothing is parsed here; protocol and format are set by hand on a freshly initialised
        // record.
        info.protocol = c.protocol;
        info.format = c.format;
        // The protocol is cast to int because a u8 would be streamed as a character.
        EXPECT_EQ(mtpobjectinfo_is_video(info), c.video) << int(c.protocol) << " " << std::hex << c.format;
    }
}

TEST_F(ObjectInfoTest, FormatsMapToImageFormatsAndShortNames) {
    struct Case {
        u8 protocol;
        u16 format;
        ImageFormat image;
        // Null marks a format without a short name of its own, for which the full name is expected
        // instead.
        const char* short_name;
    };
    // A short name does not imply an image format: 0x3810 is named JPX and yet maps to Unknown.
    // The vendor codes again depend on the protocol, as 0xB101 is raw for Canon and Sony but
    // Unknown for Nikon.
    const Case cases[] = {
        {MTPPROTOCOL_Standard, 0x3801, IMAGEFORMAT_JPEG, "JPG"},
        {MTPPROTOCOL_Standard, 0x3808, IMAGEFORMAT_JPEG, "JFIF"},
        {MTPPROTOCOL_Standard, 0x380F, IMAGEFORMAT_JPEG, "JP2"},
        {MTPPROTOCOL_Standard, 0x3810, IMAGEFORMAT_Unknown, "JPX"},
        {MTPPROTOCOL_Standard, 0x380B, IMAGEFORMAT_PNG, "PNG"},
        {MTPPROTOCOL_Standard, 0x3802, IMAGEFORMAT_TIFF, "TIFF"},
        {MTPPROTOCOL_Standard, 0x380D, IMAGEFORMAT_TIFF, "TIFF"},
        {MTPPROTOCOL_Standard, 0x380E, IMAGEFORMAT_TIFF, "TIFF"},
        {MTPPROTOCOL_Canon, 0xB101, IMAGEFORMAT_Raw, "CRW"},
        {MTPPROTOCOL_Canon, 0xB103, IMAGEFORMAT_Raw, "CR2"},
        {MTPPROTOCOL_Canon, 0xB104, IMAGEFORMAT_Unknown, "MOV"},
        {MTPPROTOCOL_Canon, 0xB105, IMAGEFORMAT_Unknown, "MOV2"},
        {MTPPROTOCOL_Canon, 0xB108, IMAGEFORMAT_Raw, "CR3"},
        {MTPPROTOCOL_SonyAlpha, 0xB101, IMAGEFORMAT_Raw, nullptr},
        {MTPPROTOCOL_SonyAlpha, 0xB301, IMAGEFORMAT_Raw, nullptr},
        {MTPPROTOCOL_SonyAlpha, 0xB103, IMAGEFORMAT_Unknown, nullptr},
        {MTPPROTOCOL_Nikon, 0xB101, IMAGEFORMAT_Unknown, nullptr},
        {MTPPROTOCOL_Standard, 0x3000, IMAGEFORMAT_Unknown, "Undefined"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.protocol) + " " + std::to_string(c.format));
        EXPECT_EQ(mtp_format_image_format(c.protocol, c.format), c.image);
        const std::string name = text_of(mtp_format_short_name(c.protocol, c.format));
        if (c.short_name) {
            EXPECT_EQ(name, c.short_name);
        } else {
            // Compared with the full-name lookup rather than a literal, so renaming a vendor
            // format does not break this table.
            EXPECT_EQ(name, text_of(mtp_format_name(c.protocol, c.format)))
                << "vendor formats use their name";
        }
    }
}

} // namespace
} // namespace qm
