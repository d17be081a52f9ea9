// The Canon driver's property values against the test camera's Canon body: allowed-values updates
// and their fix-ups, reactions to values (bulb and the drive-mode timer override, photos per
// capture, video, mirror lock-up), writes byte for byte, value texts, the Storage setting, battery,
// clock and the error filter.

#include "canon_fixture.h"
#include "qm/core/time.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace qm::test {
namespace {

// An image format value as the program keeps it.
MtpValue image_format(u32 count, std::initializer_list<CanonImage> images) {
    // The packed form has room for two images, so later ones are dropped while count is passed on
    // as given. Unused slots stay zero. For {6, 0, 0} and {1, 0, 3} the arrays become kind {6, 1},
    // size {0, 0} and quality {0, 3}.
    u32 kind[2] = {};
    u32 size[2] = {};
    u32 quality[2] = {};
    u32 i = 0;
    for (const CanonImage& image : images) {
        if (i < 2) {
            kind[i] = image.kind;
            size[i] = image.size;
            quality[i] = image.quality;
        }
        ++i;
    }
    MtpValue value;
    mtpvalue_set_type(value, MTPDATATYPE_UINT64);
    value.uint64 = mtp_canon_image_format_pack(count, kind, size, quality);
    return value;
}

// Also used on purpose with image format codes, which hold 64-bit values, to check how the driver
// treats a value of the wrong type.
MtpValue u32_value(u32 bits) {
    MtpValue value;
    mtpvalue_set_type(value, MTPDATATYPE_UINT32);
    value.uint32 = bits;
    return value;
}

// The driver sets type and form from the property code: image formats become packed 64-bit
// enumerations, plain settings 32-bit ones, and the serial number a string without a form. The
// current value must carry the same type as the entry.
TEST_F(CanonTest, AllowedValuesGiveCanonTypesAndForms) {
    ASSERT_TRUE(openBody({.reported_serial = "77"}));
    struct Case {
        u16 code;
        u16 type;
        u8 form;
    };
    for (const Case c : {Case{0xD120, MTPDATATYPE_UINT64, MTPPROPERTYFORM_Enumeration},
                         Case{0xD101, MTPDATATYPE_UINT32, MTPPROPERTYFORM_Enumeration},
                         Case{0xD1AF, MTPDATATYPE_STR, MTPPROPERTYFORM_None}}) {
        SCOPED_TRACE(c.code);
        const mtppropertyinfo_t* p = prop(c.code);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->is_valid);
        EXPECT_EQ(p->datatype, c.type);
        EXPECT_EQ(p->dataset.form, c.form);
        EXPECT_EQ(p->current_value.type, c.type);
    }
    EXPECT_EQ(allowed(0xD101), std::vector<u64>({0x28, 0x30, 0x38}));
    EXPECT_EQ(allowed(0xD120).size(), 3u);
    EXPECT_EQ(prop(0xD120)->getset, 1);

    // A fresh entry takes the first listed value as its current one.
    mtppropertyinfo_t* metering = prop(0xD101);
    // Clearing is_valid makes the entry count as never described. The current value then becomes
    // 0x38, the first listed, instead of the earlier 0x30, and the list keeps the order the camera
    // sent.
    metering->is_valid = 0;
    ASSERT_TRUE(feed({canon_avail_u32(0xD101, {0x38, 0x28})}));
    EXPECT_EQ(current(0xD101), 0x38u);
    EXPECT_EQ(allowed(0xD101), std::vector<u64>({0x38, 0x28}));
}

// An entry for 0xD101 is offered data for 0xD102. The stamp counters are compared as well as the
// values, because a rewrite with equal contents would still advance a stamp and make readers
// refresh.
TEST_F(CanonTest, ACodeMismatchLeavesTheEntry) {
    ASSERT_TRUE(openBody());
    LogCapture log(LOGCATEGORY_Camera);
    mtppropertyinfo_t* p = prop(0xD101);
    const u64 desc = p->desc_stamp.counter();
    const u64 value = p->value_stamp.counter();
    const std::vector<u64> before = allowed(0xD101);
    EXPECT_FALSE(mtp_canon_apply_allowed_values(device, *p, 0xD102, nullptr, 0, 0));
    EXPECT_TRUE(logged(log, LOGLEVEL_Error, "] PTP propertyinfo code mismatch"));
    EXPECT_EQ(p->desc_stamp.counter(), desc);
    EXPECT_EQ(p->value_stamp.counter(), value);
    EXPECT_EQ(allowed(0xD101), before);
    EXPECT_EQ(current(0xD101), 0x30u);
}

// Holds the list and current value as the camera gives them, then the list and getset expected
// after the fix-up, where 1 is writeable and 0 is read-only.
struct FixCase {
    const char* name;
    u16 code;
    std::vector<u32> list;
    u32 current;
    std::vector<u64> fixed;
    u8 getset;
};

class CanonFixTest : public CoreTest, public testing::WithParamInterface<FixCase> {};

// The fix-ups add missing choices without duplicating present ones: focus mode {0, 2} gains 3,
// while {3, 0} stays as it is. Destination {1, 4} gains 2 and 6 at the end. A mirror that is up,
// value 2, leaves {2} and read-only, and any other current value gives {0, 1}. A list of one or no
// values is replaced by the current value and becomes read-only, so {0x30} with current 0x28 ends
// as {0x28}. In longer lists a missing current value is appended.
INSTANTIATE_TEST_SUITE_P(
    Lists, CanonFixTest,
    testing::Values(FixCase{"FocusModeGainsManual", 0xD108, {0, 2}, 0, {0, 2, 3}, 1},
                    FixCase{"FocusModeKeepsManual", 0xD108, {3, 0}, 3, {3, 0}, 1},
                    FixCase{"DestinationGainsTheRest", 0xD11C, {1, 4}, 1, {1, 4, 2, 6}, 1},
                    FixCase{"MirrorUpAlone", 0xD1BF, {0, 1, 2}, 2, {2}, 0},
                    FixCase{"MirrorLockupSettable", 0xD1BF, {2}, 1, {0, 1}, 1},
                    FixCase{"OneValueReadOnly", 0xD101, {0x30}, 0x28, {0x28}, 0},
                    FixCase{"EmptyListReadOnly", 0xD101, {}, 0x28, {0x28}, 0},
                    FixCase{"CurrentAppended", 0xD101, {0x28, 0x30}, 0x38, {0x28, 0x30, 0x38}, 1}),
    [](const testing::TestParamInfo<FixCase>& info) { return std::string(info.param.name); });

TEST_P(CanonFixTest, EnumerationFixUps) {
    const FixCase& c = GetParam();
    mtppropertyinfo_t p;
    mtpprop_init(p);
    mtpprop_set_code(p, MTPPROTOCOL_Canon, c.code);
    p.datatype = MTPDATATYPE_UINT32;
    mtpdataset_init(p.dataset, MTPPROPERTYFORM_Enumeration, MTPDATATYPE_UINT32);
    // The list goes through a buffer so that the dataset's array is filled by the same kind of
    // read that camera data gets. An empty list takes this path too, with a count of zero.
    mtpbuffer_t buffer;
    mtpbuffer_init(buffer);
    mtpbuffer_reset(buffer);
    for (const u32 value : c.list)
        mtpbuffer_write_u32(buffer, value);
    u64 offset = 0;
    ASSERT_TRUE(mtpbuffer_read_array_value_n(buffer, offset, p.dataset.values, u32(c.list.size())));
    mtpvalue_set_type(p.current_value, MTPDATATYPE_UINT32);
    p.current_value.uint32 = c.current;
    // Starting from the opposite of the expected flag makes the test fail if the fix-up leaves
    // getset untouched.
    p.getset = 1 - c.getset;
    mtp_canon_fix_enumeration(p);
    std::vector<u64> list;
    for (u64 i = 0; i < mtpvalue_array_size(p.dataset.values); ++i)
        list.push_back(u64(mtpvalue_array_get_int64(p.dataset.values, i)));
    EXPECT_EQ(list, c.fixed);
    EXPECT_EQ(p.getset, c.getset);
    mtpbuffer_free(buffer);
    mtpprop_free(p);
}

// A self-timer drive mode is replaced while bulb is on and restored when bulb ends.
// saved_drive_mode holds the mode to restore, with -1 meaning that no override is active. The test
// follows drive mode 7 through this cycle, first with bulb set by the shutter speed, then with
// bulb set by the exposure mode.
TEST_F(CanonTest, BulbSetsTheDriveModeTimerOverride) {
    startBody();
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(feed({canon_value_u32(0xD106, 7)}));
    // The count is taken after the drive mode has arrived, so the single extra write below can
    // only come from the bulb change.
    const size_t writes = body->propertyWrites().size();
    // ShutterSpeed "Bulb": bulb on, the self-timer drive mode set to 0 and remembered.
    ASSERT_TRUE(feed({canon_value_u32(0xD102, 0x0C)}));
    EXPECT_TRUE(device.camera.bulb.is_enabled);
    ASSERT_EQ(body->propertyWrites().size(), writes + 1);
    EXPECT_EQ(body->propertyWrites().back(), le32({12, 0xD106, 0}));
    EXPECT_TRUE(logged(log, LOGLEVEL_Info, "] Canon drive mode timer override: enabled"));
    EXPECT_EQ(device.canon.saved_drive_mode, 7);
    mtp_device_update(device);
    // Bulb off: the old drive mode comes back.
    ASSERT_TRUE(feed({canon_value_u32(0xD102, 0x68)}));
    EXPECT_FALSE(device.camera.bulb.is_enabled);
    EXPECT_EQ(body->propertyWrites().back(), le32({12, 0xD106, 7}));
    EXPECT_TRUE(logged(log, LOGLEVEL_Info, "] Canon drive mode timer override: disabled"));
    EXPECT_EQ(device.canon.saved_drive_mode, -1);

    // The exposure mode's "Bulb" holds whatever the shutter speed says; a drive mode without a
    // timer is left alone.
    ASSERT_TRUE(feed({canon_value_u32(0xD106, 1), canon_value_u32(0xD105, 4)}));
    EXPECT_TRUE(device.camera.bulb.is_enabled);
    EXPECT_TRUE(device.canon.bulb_by_mode);
    // A shutter speed of 1/60 would end bulb if the speed had set it. While bulb_by_mode is set,
    // the exposure mode decides and bulb stays on.
    ASSERT_TRUE(feed({canon_value_u32(0xD102, 0x68)}));
    EXPECT_TRUE(device.camera.bulb.is_enabled);
    // The last write is still the restored 7 from the first half, which shows that drive mode 1
    // caused no write of its own.
    EXPECT_EQ(body->propertyWrites().back(), le32({12, 0xD106, 7}));
    ASSERT_TRUE(feed({canon_value_u32(0xD105, 1)}));
    EXPECT_FALSE(device.camera.bulb.is_enabled);
}

// The camera refuses the drive mode write. Bulb still takes effect, since it follows the value the
// camera reported, but saved_drive_mode stays at -1. Leaving bulb later then has no drive mode to
// restore.
TEST_F(CanonTest, AFailedDriveModeOverrideIsLogged) {
    startBody();
    ASSERT_TRUE(feed({canon_value_u32(0xD106, 16)}));
    LogCapture log(LOGCATEGORY_Camera);
    camera.addFault({.operation = OPC_SetDevicePropValueEx, .response = 0x2019});
    ASSERT_TRUE(feed({canon_value_u32(0xD105, 4)}));
    EXPECT_TRUE(device.camera.bulb.is_enabled);
    EXPECT_TRUE(logged(log, LOGLEVEL_Error, "] failed to override drive mode timer"));
    EXPECT_EQ(device.canon.saved_drive_mode, -1);
}

TEST_F(CanonTest, ValuesSetPhotosPerCaptureVideoAndMirrorLockup) {
    body = std::make_unique<CanonBody>(camera, CanonBodyOptions{});
    // Both properties are added before open so that the driver has entries for them when the
    // events below arrive.
    body->setProperty(0xD1B1, 0); // EVFMode
    body->setProperty(0xD1B8, 0); // EVFRecordStatus
    ASSERT_TRUE(open());
    ASSERT_TRUE(mtp_device_connect(device));
    // The count comes from the image format: two images in the value mean two files for each shot.
    // The single JPEG fed next brings it down to 1.
    EXPECT_EQ(device.camera.photos_per_capture, 2u); // RAW + JPEG
    ASSERT_TRUE(feed({canon_value_image_format(0xD120, {{1, 0, 3}})}));
    EXPECT_EQ(device.camera.photos_per_capture, 1u);
    EXPECT_FALSE(device.camera.video.is_supported);
    // Video support and recording are separate: EVFMode 2 makes video available, and record status
    // 4 marks it as running.
    ASSERT_TRUE(feed({canon_value_u32(0xD1B1, 2)}));
    EXPECT_TRUE(device.camera.video.is_supported);
    ASSERT_TRUE(feed({canon_value_u32(0xD1B8, 4)}));
    EXPECT_TRUE(device.camera.video.is_enabled);
    // Record status 0 clears the support flag along with the running one, without a new EVFMode
    // value in between.
    ASSERT_TRUE(feed({canon_value_u32(0xD1B8, 0)}));
    EXPECT_FALSE(device.camera.video.is_supported);
    EXPECT_FALSE(device.camera.video.is_enabled);
    // Value 2 means locked up and raised, and the entry turns read-only while the mirror is up.
    // Value 1 keeps lock-up enabled with the mirror down and brings back the writeable choices 0
    // and 1.
    ASSERT_TRUE(feed({canon_value_u32(0xD1BF, 2)}));
    EXPECT_TRUE(device.camera.mirror_lockup.is_enabled);
    EXPECT_TRUE(device.camera.mirror_lockup.is_mirror_up);
    EXPECT_EQ(prop(0xD1BF)->getset, 0);
    ASSERT_TRUE(feed({canon_value_u32(0xD1BF, 1)}));
    EXPECT_TRUE(device.camera.mirror_lockup.is_enabled);
    EXPECT_FALSE(device.camera.mirror_lockup.is_mirror_up);
    EXPECT_EQ(allowed(0xD1BF), std::vector<u64>({0, 1}));
}

TEST_F(CanonTest, WritesAsRecordsByteForByte) {
    startBody();
    struct Case {
        u16 code;
        MtpValue value;
        Bytes record;
    };
    // Lengths in the records count their own word. In the 44-byte record eleven words are sent,
    // and each image is a block of 16 bytes: its length, kind, size and quality. The mirror
    // lock-up value goes out under 0xD1A0 instead of its own code, with nested lengths: 40 for the
    // whole record, 32 from the third word on, and 20 for the last five words, which carry
    // function 0x60F and the value 1.
    const Case cases[] = {
        {0xD101, u32_value(0x38), le32({12, 0xD101, 0x38})},
        {0xD120, image_format(2, {{6, 0, 0}, {1, 0, 3}}), le32({44, 0xD120, 2, 16, 6, 0, 0, 16, 1, 0, 3})},
        {0xD120, image_format(1, {{1, 1, 2}}), le32({28, 0xD120, 1, 16, 1, 1, 2})},
        // After CustomFuncEx named the mirror lock-up function (group 1).
        {0xD1BF, u32_value(1), le32({40, 0xD1A0, 32, 1, 1, 20, 1, 0x60F, 1, 1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_TRUE(mtp_device_write_property(device, c.code, c.value));
        ASSERT_FALSE(body->propertyWrites().empty());
        EXPECT_EQ(body->propertyWrites().back(), c.record);
    }
}

TEST_F(CanonTest, MirrorLockupBeforeTheCustomFunctionsGoesToMirrorUpSetting) {
    body = std::make_unique<CanonBody>(camera, CanonBodyOptions{});
    body->setProperty(0xD13A, 0, {0, 1}); // MirrorUpSetting
    ASSERT_TRUE(open());
    // The event stream read during open may already have named the custom function, so both fields
    // are reset after open. The write then has to fall back to MirrorUpSetting, which takes the
    // value as a plain 12-byte record.
    device.canon.custom_function_id = -1;
    device.canon.custom_function_group = -1;
    EXPECT_TRUE(mtp_device_write_property(device, 0xD1BF, u32_value(1)));
    EXPECT_EQ(body->propertyWrites().back(), le32({12, 0xD13A, 1}));
}

// Here the body has no MirrorUpSetting either, so no record can be built. The write must fail
// before an operation is sent, which the zero call count confirms. Resetting the function id is
// enough; the group can keep its value.
TEST_F(CanonTest, MirrorLockupWithNowhereToGoFailsToFillTheBuffer) {
    ASSERT_TRUE(openBody());
    device.canon.custom_function_id = -1;
    LogCapture log(LOGCATEGORY_Camera);
    camera.clearTransactions();
    EXPECT_FALSE(mtp_device_write_property(device, 0xD1BF, u32_value(1)));
    EXPECT_TRUE(logged(log, LOGLEVEL_Error, "] failed to fill PTP transfer buffer"));
    EXPECT_EQ(calls(OPC_SetDevicePropValueEx), 0u);
}

TEST_F(CanonTest, ValueTexts) {
    ASSERT_TRUE(openBody());
    struct Case {
        u16 code;
        MtpValue value;
        const char* text;
    };
    // For kind 6 the size picks the prefix: 0 gives RAW, 1 MRAW and 2 SRAW, with quality 3 at size
    // 0 giving CRAW. For kind 1 the quality word comes before the size. Quality 9 has no word and
    // is left out, giving "JPEG Small3". Two images are joined by " + ", none gives an empty text,
    // and an unlisted kind, an unlisted RAW size or a value that is not a packed format gives
    // "unknown".
    const Case cases[] = {
        {0xD120, image_format(2, {{6, 0, 0}, {1, 0, 3}}), "RAW + JPEG Fine Large"},
        {0xD121, image_format(0, {}), ""},
        {0xD120, image_format(1, {{6, 0, 3}}), "CRAW"},
        {0xD122, image_format(1, {{6, 1, 0}}), "MRAW"},
        {0xD123, image_format(1, {{6, 2, 1}}), "SRAW"},
        {0xD120, image_format(1, {{6, 7, 0}}), "unknown"},
        {0xD120, image_format(2, {{1, 14, 2}, {1, 15, 1}}), "JPEG Normal Small1 + JPEG Basic Small2"},
        {0xD120, image_format(1, {{1, 16, 9}}), "JPEG Small3"},
        {0xD120, image_format(1, {{1, 1, 3}}), "JPEG Fine Medium"},
        {0xD120, image_format(1, {{1, 2, 3}}), "JPEG Fine Small"},
        {0xD120, image_format(1, {{4, 0, 3}}), "unknown"},
        {0xD120, u32_value(3), "unknown"},
        {0xD102, u32_value(0x0C), "Bulb"},
        {0xD102, u32_value(0x68), "1/60"},
        {0xD101, u32_value(0x30), "5.6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        String text;
        mtp_canon_compute_str(device, text, c.value, c.code);
        // The string may hold a null pointer when the text is empty, so it is mapped to "" before
        // the comparison.
        EXPECT_STREQ(text.cstr ? text.cstr : "", c.text);
    }
    EXPECT_EQ(mtp_canon_photos_per_capture(image_format(2, {{6, 0, 0}, {1, 0, 3}})), 2u);
    // A value that is not a packed image format counts as one photo, whatever number it holds; the
    // 2 here is not taken as a count.
    EXPECT_EQ(mtp_canon_photos_per_capture(u32_value(2)), 1u);
}

// The initial value is the camera's destination before the driver connects. The choice is what the
// user asks for, written is the destination sent for it, and shown is the setting read back, which
// differs from the choice when there is no card.
struct StorageCase {
    const char* name;
    std::vector<u32> list;
    u32 initial;
    bool card;
    const char* choice;
    u32 written;
    const char* shown;
};

class CanonStorageTest : public CanonTest, public testing::WithParamInterface<StorageCase> {};

// "Card" returns to the initial destination if that was a card, so initial 2 writes 2, while
// initial 4, the disk, takes the first listed value, 1. "Both" pairs with the initial card: 1
// gives 5 and 2 gives 6. With {1, 4} there is no 5, and 6 is usable because the enumeration fix-up
// adds it to the list. Without a card each choice ends as 4, the disk.
INSTANTIATE_TEST_SUITE_P(
    Destinations, CanonStorageTest,
    testing::Values(StorageCase{"JpegWritesCard", {1, 4}, 1, true, "JPEG", 1, "JPEG"},
                    StorageCase{"CardTakesTheInitialValue", {1, 2, 4}, 2, true, "Card", 2, "Card"},
                    StorageCase{"CardTakesTheFirstValue", {1, 2, 4}, 4, true, "Card", 1, "Card"},
                    StorageCase{"BothFollowsInitialCardOne", {1, 4, 5, 6}, 1, true, "Both", 5, "Both"},
                    StorageCase{"BothFollowsInitialCardTwo", {2, 4, 5, 6}, 2, true, "Both", 6, "Both"},
                    StorageCase{"BothWithoutFiveTakesSix", {1, 4}, 1, true, "Both", 6, "Both"},
                    StorageCase{"CardWithoutCardsIsDisk", {1, 4}, 1, false, "Card", 4, "Disk"},
                    StorageCase{"BothWithoutCardsIsDisk", {1, 4, 5}, 1, false, "Both", 4, "Disk"},
                    StorageCase{"JpegWithoutCardsIsDisk", {1, 4}, 1, false, "JPEG", 4, "Disk"}),
    [](const testing::TestParamInfo<StorageCase>& info) { return std::string(info.param.name); });

TEST_P(CanonStorageTest, StorageChoiceWritesTheDestination) {
    const StorageCase& c = GetParam();
    body = std::make_unique<CanonBody>(camera, CanonBodyOptions{.card = c.card});
    // This has to precede open, because connect moves the destination to the disk and the driver
    // must have seen the camera's own value before that.
    body->setProperty(PROPC_CaptureDestination, c.initial, c.list);
    ASSERT_TRUE(open());
    ASSERT_TRUE(mtp_device_connect(device));
    mtp_device_update(device);
    // Connecting has already selected "Disk". The choice below therefore starts from there, and
    // the initial destination matters only as a remembered value.
    EXPECT_EQ(setting(CAMERAPROPERTYTYPE_Storage), "Disk");
    LogCapture log(LOGCATEGORY_Camera);
    camera.clearTransactions();
    mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_Storage, String(c.choice));
    ASSERT_FALSE(body->propertyWrites().empty());
    EXPECT_EQ(body->propertyWrites().back(), le32({12, PROPC_CaptureDestination, c.written}));
    EXPECT_EQ(calls(OPC_PCHDDCapacity), 1u);
    // Comparing with the card flag checks both sides: the warning appears when there is no card
    // and must be absent when there is one.
    EXPECT_EQ(logged(log, LOGLEVEL_Warning,
                     std::string("] no memory card present so unable to set storage mode: ") + c.choice),
              !c.card);
    // The setting is read after the test clock has moved on and an update has run, not straight
    // after the write.
    clock.advance(2, TimeUnit::Seconds);
    mtp_device_update(device);
    EXPECT_EQ(setting(CAMERAPROPERTYTYPE_Storage), c.shown);
    EXPECT_EQ(device.storage_mode, StorageMode_from_string(String(c.shown)));
    EXPECT_TRUE(device.camera.properties[CAMERAPROPERTYTYPE_Storage].is_writeable);
}

// Value 3 matches none of the storage modes. It is reported and passed over, so connecting still
// works with the remaining values and the disk is chosen.
TEST_F(CanonTest, AnUnknownDestinationValueIsLogged) {
    body = std::make_unique<CanonBody>(camera, CanonBodyOptions{});
    body->setProperty(PROPC_CaptureDestination, 1, {1, 3, 4});
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(open());
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_TRUE(logged(log, LOGLEVEL_Error, "] Canon capture destination invalid: 3")) << log.text();
    mtp_device_update(device);
    EXPECT_EQ(setting(CAMERAPROPERTYTYPE_Storage), "Disk");
}

// The removed list decides the source of the level. Without 0x5001 the driver has to work from the
// power index in 0xD111; with it, that property's own percentage is used.
struct BatteryCase {
    const char* name;
    std::vector<u16> removed;
    u32 power;
    u32 select;
    PowerSource source;
    s32 level;
};

class CanonBatteryTest : public CanonTest, public testing::WithParamInterface<BatteryCase> {};

// The power index is not ordered by charge: 2 gives 100, 1 gives 50, 0 gives 10 and 3 gives 0, and
// an index outside the table, such as 9, gives 0. Select 0 means battery and 1 means AC; without
// 0xD112 the source is unknown but the level is still read. LevelFromBatteryLevel has power index
// 0, which would give 10, so its 80 must come from 0x5001.
INSTANTIATE_TEST_SUITE_P(
    Power, CanonBatteryTest,
    testing::Values(BatteryCase{"FullBattery", {0x5001}, 2, 0, POWERSOURCE_Battery, 100},
                    BatteryCase{"LowOnAC", {0x5001}, 0, 1, POWERSOURCE_AC, 10},
                    BatteryCase{"Half", {0x5001}, 1, 0, POWERSOURCE_Battery, 50},
                    BatteryCase{"Empty", {0x5001}, 3, 0, POWERSOURCE_Battery, 0},
                    BatteryCase{"UnknownIndex", {0x5001}, 9, 0, POWERSOURCE_Battery, 0},
                    BatteryCase{"LevelFromBatteryLevel", {}, 0, 0, POWERSOURCE_Battery, 80},
                    BatteryCase{"NoBatterySelect", {0x5001, 0xD112}, 2, 0, POWERSOURCE_Unknown, 100}),
    [](const testing::TestParamInfo<BatteryCase>& info) { return std::string(info.param.name); });

TEST_P(CanonBatteryTest, BatteryFromPowerAndSelect) {
    const BatteryCase& c = GetParam();
    body = std::make_unique<CanonBody>(camera, CanonBodyOptions{.removed_properties = c.removed});
    body->setProperty(0xD111, c.power);
    // The select property is written only for a nonzero choice. A plain write would bring 0xD112
    // back in the NoBatterySelect row, which removes it on purpose.
    if (body->value(0xD112) == 0 && c.select != 0) body->setProperty(0xD112, c.select);
    ASSERT_TRUE(open());
    ASSERT_TRUE(mtp_device_connect(device));
    mtp_canon_update_battery(device);
    EXPECT_EQ(device.camera.battery.power_source, c.source);
    EXPECT_EQ(device.camera.battery.level, c.level);
}

// BatteryLevel is described by the camera itself (not in the event stream): described as text, the
// battery is unknown, said once per description, instead of a level of 0.
TEST_F(CanonTest, ABatteryLevelDescribedAsTextLeavesTheBatteryUnknown) {
    startBody();
    camera.addProperty(test_prop_text(0x5001, "70"));
    // Marking the description stale makes the driver fetch it again. Without this it would go on
    // using the numeric description read when the session started.
    prop(0x5001)->desc_stale = 1;
    LogCapture log(LOGCATEGORY_Camera);
    const AssertCapture asserts;
    expect_unknown_battery(device, mtp_canon_update_battery, log, asserts,
                           "83021001234] BatteryLevel is not an integer (type 0xFFFF)");

    // Described as a number again, the level is known again.
    camera.addProperty(test_prop_range(0x5001, MTPDATATYPE_UINT8, 70, 0, 100, 1, 0));
    prop(0x5001)->desc_stale = 1;
    mtp_canon_update_battery(device);
    EXPECT_EQ(device.camera.battery.power_source, POWERSOURCE_Battery);
    EXPECT_EQ(device.camera.battery.level, 70);
}

TEST_F(CanonTest, ClockOnCameraTimeAndUtcTime) {
    // The two passes share one body. The first has camera time alone; the second adds the UTC
    // property 0xD17C, and reading and writing must then both move to it. The device is closed and
    // opened again in between so that the new property is found.
    for (const u16 code : {0xD113, 0xD17C}) {
        SCOPED_TRACE(code);
        camera.clearTransactions();
        if (!body) {
            body = std::make_unique<CanonBody>(camera, CanonBodyOptions{});
        }
        if (code == 0xD17C) {
            mtp_device_close(device);
            body->setProperty(0xD17C, 1600000000);
            ASSERT_TRUE(open());
        } else {
            ASSERT_TRUE(open());
        }
        ASSERT_TRUE(mtp_device_connect(device));
        EXPECT_EQ(device.hooks.read_clock, mtp_canon_read_clock);
        const s64 seconds = code == 0xD17C ? 1600000000 : 1700000000;
        ASSERT_TRUE(mtp_canon_read_clock(device));
        // The offset is the camera's clock minus the host's, in milliseconds. The camera counts
        // whole seconds and the host clock runs on between the two readings, hence the tolerance
        // of 2000 ms.
        const s64 expected = seconds * 1000 - time_now_ms();
        EXPECT_LT(std::llabs(device.camera.clock_offset - expected), 2000);
        LogCapture log(LOGCATEGORY_Camera);
        // The host time is cut to whole seconds before the write, as the camera's value is. The
        // written value may not be older than this and may be up to 3 seconds newer, which leaves
        // room for the command to be timed.
        const s64 before = time_now_ms() / 1000;
        ASSERT_TRUE(mtp_canon_write_clock(device, 0, TimeUnit::Milliseconds));
        const Bytes record = body->propertyWrites().back();
        ASSERT_EQ(record.size(), 12u);
        EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), le32({12, code}));
        // Bytes 8 to 11 follow the length and code words and hold the seconds, lowest byte first.
        const s64 written =
            s64(u32(record[8]) | u32(record[9]) << 8 | u32(record[10]) << 16 | u32(record[11]) << 24);
        EXPECT_GE(written, before);
        EXPECT_LE(written, before + 3);
        EXPECT_TRUE(logged(log, LOGLEVEL_Info, "] sent clock command at: "));
        mtp_device_close(device);
    }
}

TEST_F(CanonTest, ExpectedErrorsAreNeitherCountedNorLogged) {
    ASSERT_TRUE(openBody());
    struct Case {
        u16 operation;
        u16 response;
        bool reported;
    };
    // A response is ignored for a particular operation, not in general: 0x2002 is expected from
    // 0x9127 and 0x9154 but reported from 0x9153, and 0xA102 is expected from 0x9153 but reported
    // from 0x9116.
    const Case cases[] = {
        {0x9127, 0x2002, false}, {0x9154, 0x2002, false}, {0x9153, 0xA102, false},
        {0x9153, 0x2002, true},  {0x9127, 0x2019, true},  {0x9116, 0xA102, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        const s32 minor = device.minor_errors;
        const s32 fatal = device.fatal_errors;
        EXPECT_EQ(mtp_canon_record_error(device, c.operation, c.response), c.reported);
        // The sum of both counters is compared, so the test does not depend on whether an error is
        // counted as minor or fatal.
        EXPECT_EQ(device.minor_errors + device.fatal_errors > minor + fatal, c.reported);
    }
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

TEST_F(CanonTest, AllowedValuesAreListedAtTrace) {
    ASSERT_TRUE(openBody());
    {
        // The captured levels leave out Trace, so feeding the same kind of event must not produce
        // the property listing. The second capture includes Trace and expects it.
        LogCapture quiet(LOGCATEGORY_Camera, LOGLEVEL_Info | LOGLEVEL_Error);
        ASSERT_TRUE(feed({canon_avail_u32(0xD101, {0x28, 0x30})}));
        EXPECT_FALSE(logged(quiet, LOGLEVEL_Trace, "PTP property info:"));
    }
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Trace | LOGLEVEL_Verbose | LOGLEVEL_Info);
    ASSERT_TRUE(feed({canon_avail_u32(0xD101, {0x28, 0x30, 0x38})}));
    EXPECT_TRUE(logged(log, LOGLEVEL_Trace, "PTP property info:")) << log.text();
    EXPECT_TRUE(
        logged(log, LOGLEVEL_Verbose, "] Canon event: Canon_AvailListChanged - Canon_Aperture (flags: 3)"))
        << log.text();
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

// Value texts in another case than the camera's table, as another formatter might give them.
void shouting_texts(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code) {
    // The driver's own text is built first and then raised to upper case, so "Bulb" becomes "BULB"
    // while "1/60" is unchanged.
    mtp_canon_compute_str(device, text, value, code);
    std::string upper = text.cstr ? text.cstr : "";
    for (char& ch : upper)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    string_copy_cstr(text, upper.c_str());
}

TEST_F(CanonTest, BulbIsReadIgnoringCase) {
    startBody();
    // The hook is replaced after the session has started. The driver recognises bulb by the text
    // this hook returns, so an exact comparison with "Bulb" would miss it in the feeds below.
    device.hooks.compute_str = shouting_texts;
    ASSERT_TRUE(feed({canon_value_u32(0xD102, 0x0C)})); // "BULB"
    EXPECT_TRUE(device.camera.bulb.is_enabled);
    // Bulb has to end here before the exposure mode is tried, or the next check would pass on the
    // state left by the shutter speed.
    ASSERT_TRUE(feed({canon_value_u32(0xD102, 0x68)}));
    EXPECT_FALSE(device.camera.bulb.is_enabled);
    ASSERT_TRUE(feed({canon_value_u32(0xD105, 4)})); // "BULB"
    EXPECT_TRUE(device.camera.bulb.is_enabled);
    EXPECT_TRUE(device.canon.bulb_by_mode);
}

} // namespace
} // namespace qm::test
