// The test camera's data sets, built from field values, read back by the program's own parsers:
// DeviceInfo with identification, ObjectInfo, DevicePropDesc and values of every type.

#include "qm/core/array.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpdeviceinfo.h"
#include "qm/mtp/mtpidentify.h"
#include "qm/mtp/mtpobjectinfo.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"
#include "testcamera/datasets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using qm::test::text_of;

namespace qm::test {
namespace {

std::vector<u16> list(const array_t<u16>& a) {
    return std::vector<u16>(begin(a), end(a));
}

// A transfer buffer holding the bytes as the payload of one Data container.
class Payload {
public:
    explicit Payload(const Bytes& bytes) {
        mtpbuffer_init(buf);
        EXPECT_TRUE(mtpbuffer_reset(buf));
        if (!bytes.empty()) {
            u8* p = nullptr;
            EXPECT_TRUE(mtpbuffer_lock_append(buf, bytes.size(), &p));
            std::copy(bytes.begin(), bytes.end(), p);
            mtpbuffer_unlock_append(buf, bytes.size());
        }
        mtpbuffer_set_header(buf, MTPCONTAINER_Data, 0x1001, 1);
    }
    ~Payload() { mtpbuffer_free(buf); }
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;
    mtpbuffer_t buf;
};

class DataSetTest : public CoreTest {};

TEST_F(DataSetTest, DeviceInfoFieldsReadBackThroughTheDeviceInfoParser) {
    const TestDeviceInfo fixture{
        .standard_version = 100,
        .extension_id = 0x0A,
        .extension_version = 110,
        .extensions = "nikon.com: 1.0",
        .functional_mode = 0x8001,
        .operations = std::vector<u16>{0x1001, 0x1002, 0x90C7},
        .events = std::vector<u16>{0x4002, 0xC101},
        .properties = std::vector<u16>{0x5007, 0xD1A2},
        .capture_formats = {0x3801, 0x3000},
        .playback_formats = {},
        .manufacturer = "Nikon Corporation",
        .model = "Z 6III",
        .device_version = "V1.10",
        .serial_number = "3001234",
    };
    const Bytes bytes = encode_deviceinfo(fixture);
    Payload payload(bytes);
    mtpdeviceinfo_t info;
    mtpdeviceinfo_init(info);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_deviceinfo(info, payload.buf, offset));
    EXPECT_EQ(offset, bytes.size()) << "the parser must consume the whole data set";
    EXPECT_EQ(info.standard_version, 100);
    EXPECT_EQ(info.extension_id, 0x0Au);
    EXPECT_EQ(info.mtp_version, 110);
    EXPECT_EQ(text_of(info.extensions), "nikon.com: 1.0");
    EXPECT_EQ(info.functional_mode, 0x8001);
    EXPECT_EQ(list(info.supported_operations), (std::vector<u16>{0x1001, 0x1002, 0x90C7}));
    EXPECT_EQ(list(info.supported_events), (std::vector<u16>{0x4002, 0xC101}));
    EXPECT_EQ(list(info.supported_properties), (std::vector<u16>{0x5007, 0xD1A2}));
    EXPECT_EQ(list(info.capture_formats), (std::vector<u16>{0x3801, 0x3000}));
    EXPECT_TRUE(list(info.playback_formats).empty());
    EXPECT_EQ(text_of(info.manufacturer), "Nikon Corporation");
    EXPECT_EQ(text_of(info.model), "Z 6III");
    EXPECT_EQ(text_of(info.device_version), "V1.10");
    EXPECT_EQ(text_of(info.serial_number), "3001234");
    mtpdeviceinfo_free(info);
}

TEST_F(DataSetTest, DeviceInfoIdentifiesTheVendorAndProtocolItNames) {
    struct Case {
        const char* manufacturer;
        const char* model;
        u8 vendor;
        u8 protocol;
    };
    const Case cases[] = {
        {"Nikon Corporation", "Z 6III", MTPVENDOR_Nikon, MTPPROTOCOL_Nikon},
        {"Canon Inc.", "Canon EOS R5", MTPVENDOR_Canon, MTPPROTOCOL_Canon},
        {"FUJIFILM", "X-T5", MTPVENDOR_Fujifilm, MTPPROTOCOL_Fujifilm},
        {"Generic", "PTP Camera", MTPVENDOR_None, MTPPROTOCOL_Standard},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.manufacturer) + " " + c.model);
        Payload payload(
            encode_deviceinfo({.manufacturer = c.manufacturer, .model = c.model, .serial_number = "1"}));
        mtpdeviceinfo_t info;
        mtpdeviceinfo_init(info);
        u64 offset = 0;
        ASSERT_TRUE(mtpbuffer_read_deviceinfo(info, payload.buf, offset));
        const u8 vendor = mtp_detect_vendor(info);
        EXPECT_EQ(vendor, c.vendor);
        EXPECT_EQ(mtp_select_protocol(info, vendor, mtp_detect_model(info, vendor)), c.protocol);
        mtpdeviceinfo_free(info);
    }
}

TEST_F(DataSetTest, EmptyTextsAreSentAsOneZeroByteAndReadAsEmpty) {
    const Bytes bytes = encode_deviceinfo({.capture_formats = {}, .playback_formats = {}});
    // 2 + 4 + 2 + extensions (1) + 2 + five empty lists (20) + four empty texts (4).
    EXPECT_EQ(bytes.size(), 35u);
    Payload payload(bytes);
    mtpdeviceinfo_t info;
    mtpdeviceinfo_init(info);
    u64 offset = 0;
    EXPECT_TRUE(mtpbuffer_read_deviceinfo(info, payload.buf, offset));
    EXPECT_TRUE(string_is_empty(info.model));
    mtpdeviceinfo_free(info);
}

TEST_F(DataSetTest, TextsBeyondAsciiReadBackUnchanged) {
    for (const std::string& value :
         {std::string("Café"), std::string("日本のカメラ"), std::string("😀 smile")}) {
        Bytes bytes;
        put_string(bytes, value);
        Payload payload(bytes);
        string_t read{};
        string_init(read);
        u64 offset = 0;
        EXPECT_TRUE(mtpbuffer_read_string(payload.buf, offset, read)) << value;
        EXPECT_EQ(text_of(read), value);
        EXPECT_EQ(offset, bytes.size());
        string_term(read);
    }
}

TEST_F(DataSetTest, ObjectInfoFieldsReadBackThroughTheObjectInfoParser) {
    const TestObjectInfo fixture{
        .storage_id = 0x00010001,
        .format = 0x3801,
        .protection = 1,
        .num_bytes = 123456,
        .thumb_format = 0x3808,
        .thumb_num_bytes = 4096,
        .thumb_width = 160,
        .thumb_height = 120,
        .width = 6048,
        .height = 4024,
        .depth = 24,
        .parent_object = 7,
        .association_type = 0,
        .association_desc = 0,
        .seq_num = 3,
        .filename = "DSC_0042.JPG",
        .capture_date = "20240131T235959",
        .modification_date = "20240201T000102.5",
        .keywords = "studio",
    };
    Payload payload(encode_objectinfo(fixture));
    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_objectinfo(info, MTPPROTOCOL_Standard, 42, payload.buf, offset));
    EXPECT_EQ(info.handle, 42u);
    EXPECT_EQ(info.storage_id, 0x00010001u);
    EXPECT_EQ(info.format, 0x3801);
    EXPECT_EQ(info.protection, 1);
    EXPECT_EQ(info.num_bytes, 123456u);
    EXPECT_EQ(info.thumb_format, 0x3808);
    EXPECT_EQ(info.thumb_num_bytes, 4096u);
    EXPECT_EQ(info.thumb_width, 160u);
    EXPECT_EQ(info.thumb_height, 120u);
    EXPECT_EQ(info.width, 6048u);
    EXPECT_EQ(info.height, 4024u);
    EXPECT_EQ(info.depth, 24u);
    EXPECT_EQ(info.parent_object, 7u);
    EXPECT_EQ(info.seq_num, 3u);
    EXPECT_EQ(text_of(info.filename), "DSC_0042.JPG");
    EXPECT_EQ(info.capture_date.year, 2024);
    EXPECT_EQ(info.capture_date.month, 1);
    EXPECT_EQ(info.capture_date.day, 31);
    EXPECT_EQ(info.capture_date.hour, 23);
    EXPECT_EQ(info.capture_date.second, 59);
    EXPECT_EQ(info.modification_date.day, 1);
    EXPECT_EQ(info.modification_date.second, 2);
    mtpobjectinfo_free(info);
}

TEST_F(DataSetTest, ObjectInfoWithoutDatesParsesWithInvalidDates) {
    Payload payload(encode_objectinfo({.format = 0x3801, .filename = "A.JPG"}));
    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_objectinfo(info, MTPPROTOCOL_Standard, 1, payload.buf, offset));
    EXPECT_FALSE(datetime_is_valid(info.capture_date));
    EXPECT_FALSE(datetime_is_valid(info.modification_date));
    mtpobjectinfo_free(info);
}

TEST_F(DataSetTest, PropertyDescriptionsReadBackThroughThePropertyParser) {
    struct Case {
        const char* name;
        TestPropDesc desc;
        u8 form;
        std::vector<s64> values; // the allowed values the program lists
    };
    const Case cases[] = {
        {"iso enumeration",
         test_prop_enum(0x500F, MTPDATATYPE_UINT16, 400, {100, 200, 400, 800}),
         MTPPROPERTYFORM_Enumeration,
         {100, 200, 400, 800}},
        {"exposure bias range",
         test_prop_range(0x5010, MTPDATATYPE_INT16, -3, -6, 6, 3),
         MTPPROPERTYFORM_Range,
         {-6, -3, 0, 3, 6}},
        {"battery read only",
         test_prop_range(0x5001, MTPDATATYPE_UINT8, 80, 0, 100, 50, 0),
         MTPPROPERTYFORM_Range,
         {0, 50, 100}},
        {"vendor value", test_prop_value(0xD1A2, MTPDATATYPE_UINT32, 0x12345678), MTPPROPERTYFORM_None, {}},
        {"signed 64-bit enumeration",
         test_prop_enum(0xD100, MTPDATATYPE_INT64, -1, {-1, 1ll << 40}),
         MTPPROPERTYFORM_Enumeration,
         {-1, 1ll << 40}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Payload payload(encode_devicepropdesc(c.desc));
        mtppropertyinfo_t prop;
        mtpprop_init(prop);
        mtpprop_set_code(prop, MTPPROTOCOL_Standard, c.desc.code);
        u64 offset = 0;
        ASSERT_TRUE(mtpbuffer_read_devicepropdesc(prop, payload.buf, offset));
        EXPECT_EQ(prop.datatype, c.desc.type);
        EXPECT_EQ(prop.getset, c.desc.getset);
        EXPECT_EQ(prop.formflag, c.form);
        EXPECT_EQ(s64(mtpvalue_get_int(prop.current_value)), test_value_int(c.desc.current));
        std::vector<s64> values;
        for (u64 i = 0; i < mtpvalue_array_size(prop.dataset.values); ++i)
            values.push_back(mtpvalue_array_get_int64(prop.dataset.values, i));
        EXPECT_EQ(values, c.values);
        mtpprop_free(prop);
    }
}

TEST_F(DataSetTest, TextPropertyReadsBackWithItsText) {
    Payload payload(encode_devicepropdesc(test_prop_text(0x5011, "20240131T120000")));
    mtppropertyinfo_t prop;
    mtpprop_init(prop);
    mtpprop_set_code(prop, MTPPROTOCOL_Standard, 0x5011);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_devicepropdesc(prop, payload.buf, offset));
    EXPECT_EQ(prop.datatype, MTPDATATYPE_STR);
    EXPECT_EQ(text_of(prop.current_value.text), "20240131T120000");
    mtpprop_free(prop);
}

TEST_F(DataSetTest, ValuesOfEveryTypeReadBackThroughTheValueReader) {
    const TestValue cases[] = {
        test_int(MTPDATATYPE_INT8, -128),
        test_int(MTPDATATYPE_UINT8, 255),
        test_int(MTPDATATYPE_INT16, -2),
        test_int(MTPDATATYPE_UINT16, 0xFFFF),
        test_int(MTPDATATYPE_INT32, -70000),
        test_int(MTPDATATYPE_UINT32, 0xDEADBEEF),
        test_int(MTPDATATYPE_INT64, -(1ll << 40)),
        test_int(MTPDATATYPE_UINT64, 1ll << 62),
        test_array(MTPDATATYPE_AUINT16, {1, 2, 0xFFFF}),
        test_array(MTPDATATYPE_AINT32, {-1, 5}),
        test_array(MTPDATATYPE_AUINT8, {}),
        test_str("abc"),
        test_str(""),
        test_strings({"one", "", "three"}),
    };
    for (const TestValue& value : cases) {
        SCOPED_TRACE(test_value_text(value));
        Bytes bytes;
        put_value(bytes, value);

        // The program's reader agrees with the encoder...
        Payload payload(bytes);
        MtpValue read;
        mtpvalue_set_type(read, value.type);
        u64 offset = 0;
        ASSERT_TRUE(mtpbuffer_read_value(payload.buf, offset, read));
        EXPECT_EQ(offset, bytes.size());
        mtpvalue_free(read);

        // ... and the camera's own reader gives the value back.
        TestValue back;
        u64 at = 0;
        ASSERT_TRUE(take_value(bytes.data(), bytes.size(), at, value.type, back));
        EXPECT_EQ(back, value) << test_value_text(back);
        EXPECT_EQ(at, bytes.size());
    }
}

TEST_F(DataSetTest, ShortOrOverCountedValuesAreRefused) {
    struct Case {
        const char* name;
        Bytes bytes;
        u16 type;
    };
    const Case cases[] = {
        {"u16 of one byte", {0x01}, MTPDATATYPE_UINT16},
        {"array counting more than present", {0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x00}, MTPDATATYPE_AUINT16},
        {"string missing its code units", {0x04, 0x41, 0x00}, MTPDATATYPE_STR},
        {"string list counting more than present", {0x10, 0x00, 0x00, 0x00, 0x00}, MTPDATATYPE_ASTR},
        {"128-bit value", Bytes(16, 0), MTPDATATYPE_UINT128},
    };
    for (const Case& c : cases) {
        TestValue out;
        u64 offset = 0;
        EXPECT_FALSE(take_value(c.bytes.data(), c.bytes.size(), offset, c.type, out)) << c.name;
        EXPECT_EQ(offset, 0u) << c.name;
    }
}

TEST_F(DataSetTest, DescriptionsAllowOnlyTheirValues) {
    struct Case {
        const char* name;
        TestPropDesc desc;
        TestValue value;
        bool allowed;
    };
    const TestPropDesc iso = test_prop_enum(0x500F, MTPDATATYPE_UINT16, 400, {100, 200, 400});
    const TestPropDesc bias = test_prop_range(0x5010, MTPDATATYPE_INT16, 0, -6, 6, 3);
    const Case cases[] = {
        {"listed", iso, test_int(MTPDATATYPE_UINT16, 200), true},
        {"not listed", iso, test_int(MTPDATATYPE_UINT16, 300), false},
        {"another type", iso, test_int(MTPDATATYPE_UINT32, 200), false},
        {"range low end", bias, test_int(MTPDATATYPE_INT16, -6), true},
        {"range on a step", bias, test_int(MTPDATATYPE_INT16, 3), true},
        {"range between steps", bias, test_int(MTPDATATYPE_INT16, 1), false},
        {"range beyond", bias, test_int(MTPDATATYPE_INT16, 9), false},
        {"no form", test_prop_value(0xD100, MTPDATATYPE_UINT8, 1), test_int(MTPDATATYPE_UINT8, 77), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(test_prop_allows(c.desc, c.value), c.allowed) << c.name;
}

} // namespace
} // namespace qm::test
