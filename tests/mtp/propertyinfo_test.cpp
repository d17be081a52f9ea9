// Device property descriptions: DevicePropDesc payloads of Canon-, Nikon- and Sony-like bodies,
// failures at every field boundary, range expansion in all eight integer types, value reads with
// their change stamps, and the wait for a written value (on a hand-driven clock).

#include "devinfo_fixtures.h"
#include "qm/core/config.h"
#include "qm/core/enums.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "support/core_fixture.h"
#include "support/fakeclock.h"
#include "support/logcapture.h"
#include "support/stringtext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace qm {
namespace {

using qm::test::text_of;
using test::Bytes;
using test::PayloadBuffer;

// Reads the values as signed 64-bit numbers, so an unsigned 64-bit value above INT64_MAX comes out
// negative: the largest one is seen as -1, and the range table relies on that.
std::vector<s64> elements(const MtpValue& values) {
    std::vector<s64> out;
    for (u64 i = 0; i < mtpvalue_array_size(values); ++i)
        out.push_back(mtpvalue_array_get_int64(values, i));
    return out;
}

// Little-endian bytes of an integer of the given width.
void put(Bytes& out, u64 value, u32 width) {
    // Emits the lowest byte first: 0x0230 with width 2 becomes 30 02. The width may be at most 8,
    // since a shift by 64 bits is undefined.
    for (u32 i = 0; i < width; ++i)
        out.push_back(u8(value >> (8 * i)));
}

// Writes a PTP string: a count byte that includes the terminator, two bytes per character, then a
// two-byte zero. "Fine" becomes the count 5 and ten more bytes. The count has to fit one byte, so
// the text may have at most 254 characters.
void put_string(Bytes& out, const char* ascii) {
    const size_t n = std::strlen(ascii);
    out.push_back(u8(n + 1));
    for (size_t i = 0; i < n; ++i)
        put(out, u8(ascii[i]), 2);
    put(out, 0, 2);
}

// u16 code, u16 type, u8 getset: the head of every description.
Bytes head(u16 code, u16 type, u8 getset = 1) {
    // Builds five bytes. The caller appends the default value, the current value and, if wanted, a
    // form flag with its data, in that order.
    Bytes b;
    put(b, code, 2);
    put(b, type, 2);
    put(b, getset, 1);
    return b;
}

class PropertyInfoTest : public test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        mtpprop_init(prop);
    }
    void TearDown() override {
        mtpprop_free(prop);
        CoreTest::TearDown();
    }
    // A count below the size of the bytes cuts the payload short. The record is not reset here, so
    // repeated calls on one record meet the description remembered from the last one.
    bool parse(mtppropertyinfo_t& p, const Bytes& bytes, size_t count) {
        PayloadBuffer payload(bytes, count);
        u64 offset = 0;
        return mtpbuffer_read_devicepropdesc(p, payload.buf, offset);
    }
    bool parse(const Bytes& bytes) { return parse(prop, bytes, bytes.size()); }
    // The bytes are a bare value without code or type, so the tests parse a description first to
    // give the record its data type.
    bool read_value(const Bytes& bytes) {
        PayloadBuffer payload(bytes);
        u64 offset = 0;
        return mtpprop_read_value(prop, payload.buf, offset);
    }

    // Initialised without a property code. Tests that parse into it set the code first, because a
    // description for a different code is refused.
    mtppropertyinfo_t prop;
};

TEST_F(PropertyInfoTest, ParsesTheBodiesDescriptions) {
    struct Case {
        const char* fixture;
        u8 protocol;
        u16 code;
        u16 datatype;
        u8 getset;
        u8 form;
        // The size of the expanded list; it is not compared for text properties.
        size_t num_values;
        // Only the beginning of the list, which keeps long ranges short in the table.
        std::vector<s64> first_values;
        // Null means that the dump of this case is not compared.
        const char* dump;
    };
    // The Nikon range is given as bounds and a step but expected as a list: 193 values from 280 in
    // steps of 10, which ends at 280 + 192 * 10 = 2200. The two cases without a form expect no
    // values.
    const Case cases[] = {
        {"propdesc_canon_enum",
         MTPPROTOCOL_Canon,
         0x5010,
         MTPDATATYPE_INT16,
         1,
         MTPPROPERTYFORM_Enumeration,
         5,
         {-6666, -3333, 0},
         "\nProperty:  ExposureBiasCompensation\nData type: INT16\nGet/Set:   1\nDefault:   0\nCurrent:   "
         "-3333"
         "\nForm flag: Enumeration\nData set:  -6666, -3333, 0, 3333, 6666, "},
        {"propdesc_nikon_range",
         MTPPROTOCOL_Nikon,
         0x5007,
         MTPDATATYPE_UINT16,
         1,
         MTPPROPERTYFORM_Range,
         193,
         {280, 290, 300},
         nullptr},
        {"propdesc_sony_str",
         MTPPROTOCOL_SonyAlpha,
         0xD203,
         MTPDATATYPE_STR,
         0,
         MTPPROPERTYFORM_None,
         0,
         {},
         "\nProperty:  SonyAlpha_ImageSize\nData type: STR\nGet/Set:   0\nDefault:   ILCE-7RM4A"
         "\nCurrent:   \nForm flag: None"},
        {"propdesc_sony_noform",
         MTPPROTOCOL_SonyAlpha,
         0x500F,
         MTPDATATYPE_UINT32,
         1,
         MTPPROPERTYFORM_None,
         0,
         {},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        mtppropertyinfo_t p;
        mtpprop_init(p);
        // The code is set before the stamps are noted, so a change caused by setting it cannot be
        // mistaken for one caused by the parse.
        mtpprop_set_code(p, c.protocol, c.code);
        const Version desc_before = p.desc_stamp;
        const Version value_before = p.value_stamp;
        const Bytes bytes = test::load_devinfo_payload(c.fixture);
        test::LogCapture log(LOGCATEGORY_Camera);
        ASSERT_TRUE(parse(p, bytes, bytes.size())) << log.text();
        EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty());
        EXPECT_EQ(p.is_valid, 1);
        EXPECT_EQ(p.value_stale, 0);
        EXPECT_EQ(p.desc_stale, 0);
        EXPECT_EQ(p.read_count, 1u);
        // Stamps are compared for being different and not for a particular value; how far they
        // advance is left open.
        EXPECT_NE(p.desc_stamp, desc_before);
        EXPECT_NE(p.value_stamp, value_before);
        EXPECT_EQ(p.desc_code, c.code);
        EXPECT_EQ(p.datatype, c.datatype);
        EXPECT_EQ(p.getset, c.getset);
        EXPECT_EQ(p.formflag, c.form);
        EXPECT_EQ(p.default_value.type, c.datatype);
        EXPECT_EQ(p.current_value.type, c.datatype);
        // The list takes the array type that belongs to the property's data type, even when the
        // description has no form and the list stays empty.
        EXPECT_EQ(p.dataset.values.type, MtpDataType_to_array(c.datatype));
        // The record keeps the payload byte for byte; a later description is compared with it to
        // decide whether parsing can be skipped.
        EXPECT_EQ(Bytes(buffer_ptr(p.raw), buffer_ptr(p.raw) + buffer_num_bytes(p.raw)), bytes);
        // Text properties are left out because elements() reads integers.
        if (c.datatype != MTPDATATYPE_STR) {
            EXPECT_EQ(mtpvalue_array_size(p.dataset.values), c.num_values);
            std::vector<s64> values = elements(p.dataset.values);
            // Trims the list to the expected prefix. Resizing would also pad a list that is too
            // short with zeros, and a zero can be an expected value, as in the Canon case; the
            // size check above catches that.
            values.resize(c.first_values.size());
            EXPECT_EQ(values, c.first_values);
        }
        if (c.dump) {
            String dump;
            mtpprop_dump(p, dump, 0);
            EXPECT_EQ(text_of(dump), c.dump);
        }
        mtpprop_free(p);
    }
}

TEST_F(PropertyInfoTest, APayloadCutAtAnyFieldBoundaryNamesThatField) {
    struct Case {
        const char* fixture;
        u8 protocol;
        u16 code;
        const char* name;
    };
    const Case cases[] = {
        {"propdesc_canon_enum", MTPPROTOCOL_Canon, 0x5010, "ExposureBiasCompensation"},
        {"propdesc_nikon_range", MTPPROTOCOL_Nikon, 0x5007, "FNumber"},
        {"propdesc_sony_noform", MTPPROTOCOL_SonyAlpha, 0x500F, "ExposureIndex"},
    };
    for (const Case& c : cases) {
        const Bytes bytes = test::load_devinfo_payload(c.fixture);
        for (const auto& field : test::load_devinfo_fields(c.fixture)) {
            for (u64 cut : {field.start, field.start + 1, field.end - 1}) {
                if (cut >= field.end) continue;
                SCOPED_TRACE(std::string(c.fixture) + " cut at " + std::to_string(cut) + " in " + field.name);
                // A fresh record for each cut is essential. A two-byte field at 7 to 9 is cut at
                // 7, 8 and 8 again, and a record that had already failed on those same bytes would
                // log nothing the second time.
                mtppropertyinfo_t p;
                mtpprop_init(p);
                mtpprop_set_code(p, c.protocol, c.code);
                test::LogCapture log(LOGCATEGORY_Camera);
                const bool ok = parse(p, bytes, cut);
                const auto errors = log.messages(LOGLEVEL_Error);
                // The form flag is one byte, so the cut that remains for it lies directly before
                // it.
                if (field.name == "formflag") {
                    // A description that ends after its current value is complete, without a form.
                    EXPECT_TRUE(ok);
                    EXPECT_EQ(p.formflag, MTPPROPERTYFORM_None);
                    EXPECT_TRUE(errors.empty());
                } else {
                    EXPECT_FALSE(ok);
                    EXPECT_EQ(p.is_valid, 0);
                    ASSERT_FALSE(errors.empty());
                    // The line naming the property comes last; an error from reading the data set
                    // may precede it.
                    EXPECT_EQ(errors.back(),
                              "failed to extract PTP propertyinfo: " + field.name + " (" + c.name + ")");
                    // 0x5007 is the range case, where the data set reader first logs its own line
                    // and the property line follows. In the other cases a single line is expected.
                    if (field.name == "dataset" && c.code == 0x5007) {
                        ASSERT_EQ(errors.size(), 2u);
                        // rfind with position 0 can match only at the start, so this checks the
                        // prefix and leaves the rest of the message open.
                        EXPECT_EQ(errors[0].rfind("failed to extract PTP dataset: ", 0), 0u) << errors[0];
                    } else {
                        EXPECT_EQ(errors.size(), 1u) << log.text();
                    }
                }
                mtpprop_free(p);
            }
        }
    }
}

TEST_F(PropertyInfoTest, UnusableDescriptionsFailWithTheirReason) {
    // The payload is complete, with default, current, minimum, maximum and step, so the failure
    // must come from the text type and not from missing bytes.
    Bytes str_range = head(0xD203, MTPDATATYPE_STR);
    put_string(str_range, "a");
    put_string(str_range, "b");
    str_range.push_back(MTPPROPERTYFORM_Range);
    put_string(str_range, "a");
    put_string(str_range, "z");
    put_string(str_range, "b");

    // Complete up to and including the form flag; the date-time form itself is what makes the data
    // set fail.
    Bytes datetime_form = head(0xD203, MTPDATATYPE_STR);
    put_string(datetime_form, "20240101T000000");
    put_string(datetime_form, "20240101T000000");
    datetime_form.push_back(MTPPROPERTYFORM_DateTime);

    // Four bytes follow the head, so the payload does not simply end there. The failure is
    // reported at the default value, the first field whose layout depends on the type.
    Bytes unknown_type = head(0xD203, 0x0123);
    put(unknown_type, 0, 4);

    // Well formed in itself, but it carries 0x5010 while the record is set to 0xD203. Just the
    // mismatch line is expected, with no line about a field.
    Bytes other_code = head(0x5010, MTPDATATYPE_UINT8);
    put(other_code, 1, 1);
    put(other_code, 1, 1);

    struct Case {
        const char* what;
        u16 code;
        Bytes bytes;
        // The complete error log in order. An empty list means that only the data set line is
        // counted and other lines are tolerated.
        std::vector<std::string> errors;
    };
    const Case cases[] = {
        {"range of texts",
         0xD203,
         str_range,
         {"invalid type for dataset range: STR",
          "failed to extract PTP propertyinfo: dataset (SonyAlpha_ImageSize)"}},
        {"date-time form",
         0xD203,
         datetime_form,
         {"failed to extract PTP propertyinfo: dataset (SonyAlpha_ImageSize)"}},
        {"unknown data type",
         0xD203,
         unknown_type,
         {"failed to extract PTP propertyinfo: default_value (SonyAlpha_ImageSize)"}},
        {"another property's description", 0xD203, other_code, {"PTP propertyinfo code mismatch"}},
        {"huge enumeration", 0x500E, test::load_devinfo_payload("propdesc_huge_count"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mtppropertyinfo_t p;
        mtpprop_init(p);
        mtpprop_set_code(p, MTPPROTOCOL_SonyAlpha, c.code);
        test::LogCapture log(LOGCATEGORY_Camera);
        EXPECT_FALSE(parse(p, c.bytes, c.bytes.size()));
        EXPECT_EQ(p.is_valid, 0);
        // The oversized enumeration takes the second branch, where the data set error has to
        // appear exactly once among whatever else is logged.
        if (!c.errors.empty()) {
            EXPECT_EQ(log.messages(LOGLEVEL_Error), c.errors);
        } else {
            EXPECT_EQ(log.count(LOGLEVEL_Error,
                                "failed to extract PTP propertyinfo: dataset (ExposureProgramMode)"),
                      1u)
                << log.text();
        }
        // The failed description is remembered: the same bytes fail again without a new line.
        log.clear();
        EXPECT_FALSE(parse(p, c.bytes, c.bytes.size()));
        EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty());
        mtpprop_free(p);
    }
}

TEST_F(PropertyInfoTest, AnOffsetPastThePayloadFailsQuietly) {
    const Bytes bytes = test::load_devinfo_payload("propdesc_canon_enum");
    PayloadBuffer payload(bytes);
    // One beyond the end position, so not even an empty remainder is left to read.
    u64 offset = bytes.size() + 1;
    test::LogCapture log(LOGCATEGORY_Camera);
    EXPECT_FALSE(mtpbuffer_read_devicepropdesc(prop, payload.buf, offset));
    EXPECT_TRUE(log.lines().empty());
    // Nothing was taken into the record, so this failure is not remembered as a description.
    EXPECT_TRUE(buffer_is_empty(prop.raw));
}

TEST_F(PropertyInfoTest, EnumerationsOfNoValuesAndOfTexts) {
    // After the head come a two-byte default, a two-byte current value, the form flag and a count
    // of zero. The parse still has to succeed and give the empty list its array type.
    Bytes empty_enum = head(0x5004, MTPDATATYPE_UINT16);
    put(empty_enum, 1, 2);
    put(empty_enum, 1, 2);
    empty_enum.push_back(MTPPROPERTYFORM_Enumeration);
    put(empty_enum, 0, 2);
    mtpprop_set_code(prop, MTPPROTOCOL_Standard, 0x5004);
    ASSERT_TRUE(parse(empty_enum));
    EXPECT_EQ(prop.dataset.values.type, MTPDATATYPE_AUINT16);
    EXPECT_EQ(mtpvalue_array_size(prop.dataset.values), 0u);

    Bytes texts;
    put(texts, 2, 2);
    put_string(texts, "Fine");
    put_string(texts, "RAW");
    mtpdataset_t dataset{};
    // The form and element type given here steer the read below: despite its name,
    // mtpbuffer_read_range also reads enumerations.
    mtpdataset_init(dataset, MTPPROPERTYFORM_Enumeration, MTPDATATYPE_STR);
    PayloadBuffer payload(texts);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_range(payload.buf, offset, dataset));
    // The whole input is consumed: 2 bytes of count, 11 for "Fine" and 9 for "RAW" make 22.
    EXPECT_EQ(offset, texts.size());
    ASSERT_EQ(dataset.values.type, MTPDATATYPE_ASTR);
    ASSERT_EQ(mtpvalue_array_size(dataset.values), 2u);
    EXPECT_EQ(text_of(stringarray_get(dataset.values.strings, 1)), "RAW");
    // The data set is local to the test, so TearDown does not release it.
    mtpdataset_free(dataset);
}

// Expansion begins with the minimum and stops before passing the maximum or the limits of the
// type. A zero step, a negative step or a minimum above the maximum yields the minimum alone. Long
// ranges are capped: UINT16 from 0 to 65535 by 1 gives 1001 values, the last being 1000.
TEST_F(PropertyInfoTest, RangesExpandInEveryIntegerTypeWithinLimits) {
    struct Case {
        const char* what;
        u16 type;
        // Signed for all types; UINT64 rows give the bit pattern, so -1 stands for the largest
        // value and -3 for two below it.
        s64 min, max, step;
        size_t count;
        std::vector<s64> head; // the first values
        s64 last;
    };
    constexpr s64 I64_MAX = INT64_MAX;
    // Comparing with the maximum is not enough to stop. In UINT8, 10 and 210 are followed by 410,
    // which wraps to 154 and lies inside 10 to 255 again, so the wrap itself has to end the list.
    // In UINT32, 0xFFFFFFF8 + 8 wraps to 0. The huge UINT64 step gives 1, then 2^63, then 2^64 -
    // 1, and the next sum would wrap.
    const Case cases[] = {
        {"INT8 -3 by 1 to 3", MTPDATATYPE_INT8, -3, 3, 1, 7, {-3, -2, -1, 0}, 3},
        {"UINT8 250 by 10 to 255", MTPDATATYPE_UINT8, 250, 255, 10, 1, {250}, 250},
        {"UINT8 wrapping inside the range", MTPDATATYPE_UINT8, 10, 255, 200, 2, {10, 210}, 210},
        {"INT8 to its maximum", MTPDATATYPE_INT8, 120, 127, 5, 2, {120, 125}, 125},
        {"INT8 negative step", MTPDATATYPE_INT8, 0, 100, -1, 1, {0}, 0},
        {"INT16 zero step", MTPDATATYPE_INT16, -7, 7, 0, 1, {-7}, -7},
        {"UINT16 full range", MTPDATATYPE_UINT16, 0, 65535, 1, 1001, {0, 1, 2}, 1000},
        {"INT32 minimum above maximum", MTPDATATYPE_INT32, 5, 1, 1, 1, {5}, 5},
        {"INT32 signed thirds", MTPDATATYPE_INT32, -6666, 6666, 3333, 5, {-6666, -3333, 0}, 6666},
        {"UINT32 wrapping",
         MTPDATATYPE_UINT32,
         0xFFFFFFF0,
         0xFFFFFFFF,
         8,
         2,
         {0xFFFFFFF0, 0xFFFFFFF8},
         0xFFFFFFF8},
        {"INT64 at its top", MTPDATATYPE_INT64, I64_MAX - 2, I64_MAX, 1, 3, {I64_MAX - 2}, I64_MAX},
        {"UINT64 wrapping", MTPDATATYPE_UINT64, -3, -1, 1, 3, {-3, -2}, -1},
        {"UINT64 huge step", MTPDATATYPE_UINT64, 1, -1, I64_MAX, 3, {1, s64(u64(I64_MAX) + 1)}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mtpdataset_t dataset{};
        mtpdataset_init(dataset, MTPPROPERTYFORM_Range, c.type);
        // The bounds are stored as raw 64-bit patterns, so a negative INT8 such as -3 goes in
        // sign-extended to 64 bits.
        dataset.min_value.bits = u64(c.min);
        dataset.max_value.bits = u64(c.max);
        dataset.step.bits = u64(c.step);
        mtpdataset_expand_range(dataset);
        const std::vector<s64> values = elements(dataset.values);
        // Has to be an ASSERT: the lines below take a prefix of the list and its last element,
        // which a shorter or empty list does not have.
        ASSERT_EQ(values.size(), c.count);
        EXPECT_EQ(std::vector<s64>(values.begin(), values.begin() + c.head.size()), c.head);
        EXPECT_EQ(values.back(), c.last);
        mtpdataset_free(dataset);
    }

    // Only integer ranges expand.
    mtpdataset_t enumeration{};
    mtpdataset_init(enumeration, MTPPROPERTYFORM_Enumeration, MTPDATATYPE_UINT8);
    // Gives the call a non-zero bound to work with, so the list stays empty because of the form
    // and not because nothing was set.
    enumeration.max_value.bits = 10;
    mtpdataset_expand_range(enumeration);
    EXPECT_EQ(mtpvalue_array_size(enumeration.values), 0u);
    mtpdataset_free(enumeration);
}

TEST_F(PropertyInfoTest, TheSameDescriptionIsNotParsedTwice) {
    const Bytes bytes = test::load_devinfo_payload("propdesc_nikon_range");
    mtpprop_set_code(prop, MTPPROTOCOL_Nikon, 0x5007);
    ASSERT_TRUE(parse(bytes));
    const Version desc = prop.desc_stamp;
    const Version value = prop.value_stamp;
    // Both flags are set by hand so that the checks below can show the skipped parse clearing
    // them.
    prop.value_stale = 1;
    prop.desc_stale = 1;
    // Changing a parsed field shows that the second parse leaves the record alone.
    prop.getset = 7;
    ASSERT_TRUE(parse(bytes));
    EXPECT_EQ(prop.getset, 7);
    // A repeated description counts as a read and clears the stale flags although it is not
    // parsed, but it leaves both stamps alone.
    EXPECT_EQ(prop.read_count, 2u);
    EXPECT_EQ(prop.value_stale, 0);
    EXPECT_EQ(prop.desc_stale, 0);
    EXPECT_EQ(prop.desc_stamp, desc);
    EXPECT_EQ(prop.value_stamp, value);

    // Other bytes are parsed in full.
    Bytes changed = bytes;
    // Bytes 0 to 4 are the head, 5 and 6 the default and 7 and 8 the current value, low byte
    // first. Changing byte 7 turns 0x0230 (560) into 0x0240 (576).
    changed[7] = 0x40; // the current value: 0x0240
    ASSERT_TRUE(parse(changed));
    // The 7 written by hand is gone, which shows that the whole description was parsed and not
    // just its value.
    EXPECT_EQ(prop.getset, 1);
    EXPECT_EQ(mtpvalue_get_uint(prop.current_value), 0x0240u);
    EXPECT_NE(prop.desc_stamp, desc);
}

TEST_F(PropertyInfoTest, AChangedValueAdvancesItsStampAndForcesAFullDescription) {
    const Bytes bytes = test::load_devinfo_payload("propdesc_nikon_range"); // current 560
    mtpprop_set_code(prop, MTPPROTOCOL_Nikon, 0x5007);
    ASSERT_TRUE(parse(bytes));
    const Version desc = prop.desc_stamp;
    Version value = prop.value_stamp;

    prop.value_stale = 1;
    // 30 02 is 0x0230 = 560, the value already held.
    ASSERT_TRUE(read_value({0x30, 0x02}));
    EXPECT_EQ(prop.value_stale, 0);
    EXPECT_EQ(prop.value_stamp, value) << "the same value changes nothing";
    EXPECT_EQ(prop.read_count, 2u);
    // The kept bytes still agree with the record, so they stay available for skipping an identical
    // description.
    EXPECT_TRUE(buffer_not_empty(prop.raw));

    // 20 03 is 0x0320 = 800, a real change.
    ASSERT_TRUE(read_value({0x20, 0x03}));
    EXPECT_EQ(mtpvalue_get_uint(prop.current_value), 800u);
    EXPECT_NE(prop.value_stamp, value);
    // A value read moves the value stamp only; the description stamp waits for a parsed
    // description.
    EXPECT_EQ(prop.desc_stamp, desc);
    // The kept bytes describe 560 while the record now holds 800. If they stayed, the identical
    // description parsed below would be skipped and the record would remain at 800.
    EXPECT_TRUE(buffer_is_empty(prop.raw));
    // Noted again after the change, so that the failed read below is measured against the current
    // stamp.
    value = prop.value_stamp;

    // A short value keeps the previous one.
    EXPECT_FALSE(read_value({0x01}));
    EXPECT_EQ(mtpvalue_get_uint(prop.current_value), 800u);
    EXPECT_EQ(prop.value_stamp, value);

    // The next description, though its bytes are those of the first, is parsed again.
    ASSERT_TRUE(parse(bytes));
    EXPECT_EQ(mtpvalue_get_uint(prop.current_value), 560u);
    EXPECT_NE(prop.desc_stamp, desc);
}

// mtpprop_check_wanted answers 0 when nothing is awaited or the value has arrived, 1 while still
// waiting and 2 when the time has run out.
TEST_F(PropertyInfoTest, AWrittenValueIsAwaitedForThreeSeconds) {
    // Time moves only through advance(), so the limit can be tested to the millisecond without
    // sleeping.
    test::FakeClock clock;
    const Bytes bytes = test::load_devinfo_payload("propdesc_nikon_range");
    mtpprop_set_code(prop, MTPPROTOCOL_Nikon, 0x5007);
    ASSERT_TRUE(parse(bytes));
    EXPECT_EQ(mtpprop_check_wanted(prop), 0u) << "nothing awaited";

    MtpValue wanted;
    // The wanted value gets the property's own type so that it can be compared with the current
    // value.
    mtpvalue_set_type(wanted, MTPDATATYPE_UINT16);
    wanted.uint16 = 800;

    // Taken at once.
    mtpprop_set_wanted(prop, wanted);
    ASSERT_TRUE(read_value({0x20, 0x03}));
    EXPECT_EQ(mtpprop_check_wanted(prop), 0u);
    EXPECT_EQ(prop.wanted_pending, 0);

    // Not yet, then too late.
    wanted.uint16 = 1000;
    mtpprop_set_wanted(prop, wanted);
    // Together with the further millisecond below this pins the limit: at 2999 ms the wait still
    // runs, at 3000 ms it is over.
    clock.advance(2999, TimeUnit::Milliseconds);
    // Cleared by hand to show that checking an unfinished wait marks the value stale, which asks
    // for another read.
    prop.value_stale = 0;
    EXPECT_EQ(mtpprop_check_wanted(prop), 1u);
    EXPECT_EQ(prop.value_stale, 1);
    clock.advance(1, TimeUnit::Milliseconds);
    // Running out of time also ends the wait, so 2 is reported once and the next check gives 0.
    EXPECT_EQ(mtpprop_check_wanted(prop), 2u);
    EXPECT_EQ(mtpprop_check_wanted(prop), 0u) << "the wait is over";

    // Taken late but within the time.
    mtpprop_set_wanted(prop, wanted);
    // The three seconds count from the latest mtpprop_set_wanted call, so the time used by the
    // previous wait does not matter here.
    clock.advance(1500, TimeUnit::Milliseconds);
    EXPECT_EQ(mtpprop_check_wanted(prop), 1u);
    // E8 03 is 0x03E8 = 1000, the wanted value.
    ASSERT_TRUE(read_value({0xE8, 0x03}));
    EXPECT_EQ(mtpprop_check_wanted(prop), 0u);

    // A value that cannot be compared never counts as applied.
    MtpValue undefined;
    mtpprop_set_wanted(prop, undefined);
    EXPECT_EQ(mtpprop_check_wanted(prop), 1u);
    clock.advance(3, TimeUnit::Seconds);
    EXPECT_EQ(mtpprop_check_wanted(prop), 2u);

    // Settling ends a wait and marks everything to be read again.
    mtpprop_set_wanted(prop, wanted);
    // Noted after the wait is set up, so the differences below come from mtpprop_settle alone.
    const Version desc = prop.desc_stamp;
    const Version value = prop.value_stamp;
    mtpprop_settle(prop);
    EXPECT_EQ(prop.wanted_pending, 0);
    EXPECT_EQ(prop.value_stale, 1);
    EXPECT_EQ(prop.desc_stale, 1);
    EXPECT_NE(prop.desc_stamp, desc);
    EXPECT_NE(prop.value_stamp, value);
    // A settled wait counts as nothing awaited and not as a timeout.
    EXPECT_EQ(mtpprop_check_wanted(prop), 0u);
    mtpvalue_free(wanted);
}

TEST_F(PropertyInfoTest, CodesAreNamedInTheirOwnCodeSpace) {
    struct Case {
        u8 device_protocol;
        u16 code;
        // The space the code belongs to, which can differ from the protocol of the device.
        u8 space;
    };
    // Neither the device nor a high code number settles the space: on a Nikon device 0xD0E0 is
    // Nikon's while 0xD116 is Standard, and 0x5007 is Standard on a Canon device as well.
    const Case cases[] = {
        {MTPPROTOCOL_Canon, 0xD101, MTPPROTOCOL_Canon},
        {MTPPROTOCOL_Canon, 0x5007, MTPPROTOCOL_Standard},
        {MTPPROTOCOL_Nikon, 0xD116, MTPPROTOCOL_Standard},
        {MTPPROTOCOL_Nikon, 0xD0E0, MTPPROTOCOL_Nikon},
    };
    for (const Case& c : cases) {
        // The same record is given a new code each time, so a space left over from the previous
        // row would show up as a mismatch.
        mtpprop_set_code(prop, c.device_protocol, c.code);
        EXPECT_EQ(prop.code, c.code);
        EXPECT_EQ(prop.protocol, c.space) << std::hex << c.code;
    }
}

} // namespace
} // namespace qm
