// Camera settings bound to PTP properties: range and value changes, their stamps and update marks,
// and the standard binding.

#include "qm/core/array.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpdevice.h"
#include "support/core_fixture.h"

#include <initializer_list>

namespace qm {
namespace {

// Gives each test a freshly initialised device inside a running core. The device object itself is
// constructed before SetUp and destroyed after TearDown, so work that needs the core belongs in
// the init and term calls.
class MtpPropertyTest : public test::CoreTest {
protected:
    // The core comes up before the device is initialised, and TearDown undoes the two in reverse
    // order. The counters are reset last so that tests start without update marks.
    void SetUp() override {
        CoreTest::SetUp();
        mtp_device_init(device);
        mtp_device_reset_counters(device);
    }
    void TearDown() override {
        mtp_device_term(device);
        CoreTest::TearDown();
    }
    // Returns the device's own entry, so changes made through it show in the device's flags. The
    // type is used as an index without a range check.
    MtpProperty& property(u8 type) { return device.camera_properties[type]; }
    // Clears the array first, which lets a test refill the same one with a second range.
    static void texts(Stringarray& out, std::initializer_list<const char*> items) {
        stringarray_clear(out);
        for (const char* item : items) {
            stringarray_append(out, string_make(item));
        }
    }
    mtpdevice_t device;
};

TEST_F(MtpPropertyTest, RangeWithSameTextsMakesNoMark) {
    MtpProperty& p = property(CAMERAPROPERTYTYPE_ISO);
    Stringarray range;
    // "200" is selected later by its index 1, so the order of the texts matters.
    texts(range, {"100", "200"});
    p.setRange(device, range);
    EXPECT_EQ(device.update_flags & 0xC0u, 0xC0u);
    // The update masks hold one bit per setting, at the position of its type. A first range marks
    // the value as well as the range.
    EXPECT_EQ(device.property_range_updates, 1u << CAMERAPROPERTYTYPE_ISO);
    EXPECT_EQ(device.property_value_updates, 1u << CAMERAPROPERTYTYPE_ISO);
    ASSERT_TRUE(p.setValueIndex(device, 1, true));
    const u64 range_count = p.base->range_version.counter();
    const u64 value_count = p.base->value_version.counter();
    // Clears the marks of the preparation, so that whatever shows up afterwards comes from the
    // second setRange alone.
    mtp_device_reset_counters(device);

    // A separate array with equal texts, so the comparison has to go by content and not by object.
    Stringarray same;
    texts(same, {"100", "200"});
    p.setRange(device, same);
    EXPECT_EQ(device.update_flags, 0u) << "an unchanged range must not be published again";
    EXPECT_EQ(device.property_range_updates, 0u);
    EXPECT_EQ(p.base->range_version.counter(), range_count);
    EXPECT_EQ(p.base->value_version.counter(), value_count);
    EXPECT_STREQ(p.base->value.cstr, "200") << "the value stays selected";
}

// A changed range drops the selection without looking for the old text in it: "100" is at index 0
// in both ranges, yet the value ends empty, the index -1 and the writeable flag off. Code that
// sets a new range must select the value again afterwards.
TEST_F(MtpPropertyTest, NewRangeEmptiesValueEvenWhenStillContained) {
    MtpProperty& p = property(CAMERAPROPERTYTYPE_ISO);
    Stringarray range;
    texts(range, {"100", "200"});
    p.setRange(device, range);
    ASSERT_TRUE(p.setValueIndex(device, 0, true));
    mtp_device_reset_counters(device);

    texts(range, {"100", "200", "400"});
    p.setRange(device, range);
    EXPECT_TRUE(string_is_empty(p.base->value));
    EXPECT_EQ(p.base->index, -1);
    EXPECT_FALSE(p.base->is_writeable);
    EXPECT_EQ(device.update_flags & 0xC0u, 0xC0u);
    EXPECT_EQ(device.property_value_updates, 1u << CAMERAPROPERTYTYPE_ISO);
    EXPECT_EQ(device.property_range_updates, 1u << CAMERAPROPERTYTYPE_ISO);
}

TEST_F(MtpPropertyTest, ValueIndexOutsideRangeFailsAndChangesNothing) {
    MtpProperty& p = property(CAMERAPROPERTYTYPE_Aperture);
    Stringarray range;
    texts(range, {"2.8", "4", "5.6"});
    p.setRange(device, range);
    mtp_device_reset_counters(device);
    const u64 stamp = p.base->value_version.counter();
    // The range has three entries, so 3 is the first index past its end. -1 is refused too,
    // although it is the index of an empty value; clearing goes through clearValue.
    for (s32 index : {3, -1, 100}) {
        EXPECT_FALSE(p.setValueIndex(device, index, true)) << index;
    }
    EXPECT_EQ(p.base->value_version.counter(), stamp);
    EXPECT_EQ(device.update_flags, 0u);
    EXPECT_EQ(p.base->index, -1);
}

// A value mark depends on the text and the writeable flag together. Selecting index 1 again with
// the same flag leaves stamp and marks alone, while turning the flag on moves the stamp by exactly
// one and marks the value but not the range.
TEST_F(MtpPropertyTest, ValueIndexMarksOnlyRealChanges) {
    MtpProperty& p = property(CAMERAPROPERTYTYPE_Aperture);
    Stringarray range;
    texts(range, {"2.8", "4"});
    p.setRange(device, range);
    ASSERT_TRUE(p.setValueIndex(device, 1, false));
    mtp_device_reset_counters(device);
    const u64 stamp = p.base->value_version.counter();

    ASSERT_TRUE(p.setValueIndex(device, 1, false));
    EXPECT_EQ(p.base->value_version.counter(), stamp) << "same text and flag";
    EXPECT_EQ(device.update_flags, 0u);

    ASSERT_TRUE(p.setValueIndex(device, 1, true));
    EXPECT_EQ(p.base->value_version.counter(), stamp + 1) << "the writeable flag changed";
    EXPECT_EQ(device.update_flags, u32(CAMERAUPDATEFLAG_PropertyValue));
    EXPECT_EQ(device.property_range_updates, 0u);
}

// Stands in for a camera's select hook and records the index it is given. The members are static
// because the hook is a plain function pointer without an object, so the counts outlive a single
// test and have to be reset by hand.
struct SelectLog {
    static inline int calls = 0;
    static inline s32 last = -1;
    static bool select(mtpdevice_t&, MtpProperty&, s32 index) {
        ++calls;
        last = index;
        return true;
    }
};

// setValue looks the text up in the range and passes its index to the select hook. For an unknown
// text or an entry that is not writeable it returns false without calling the hook, but still
// renews the value stamp and mark.
TEST_F(MtpPropertyTest, SetValueWritesOnlyKnownTextsOfWriteableEntries) {
    MtpProperty& p = property(CAMERAPROPERTYTYPE_WhiteBalance);
    Stringarray range;
    texts(range, {"Auto", "Daylight", "Cloudy"});
    p.setRange(device, range);
    p.select = SelectLog::select;
    SelectLog::calls = 0;

    struct Case {
        const char* text;
        bool writeable;
        bool result;
        int calls;
    };
    const Case cases[] = {
        {"Cloudy", true, true, 1},
        {"Tungsten", true, false, 0},  // not in the range
        {"Daylight", false, false, 0}, // not writeable
    };
    for (const Case& c : cases) {
        // Puts "Auto" back as the standing value with the flag of this case. The marks and the
        // call count are reset after it, so they cover setValue alone.
        ASSERT_TRUE(p.setValueIndex(device, 0, c.writeable));
        mtp_device_reset_counters(device);
        SelectLog::calls = 0;
        const u64 stamp = p.base->value_version.counter();
        EXPECT_EQ(p.setValue(device, string_make(c.text)), c.result) << c.text;
        EXPECT_EQ(SelectLog::calls, c.calls) << c.text;
        if (!c.result) {
            EXPECT_EQ(p.base->value_version.counter(), stamp + 1)
                << c.text << ": the standing value is re-sent";
            EXPECT_EQ(device.property_value_updates, 1u << CAMERAPROPERTYTYPE_WhiteBalance) << c.text;
        }
    }
    // "Cloudy" is at index 2. The two refused cases come after it and must not have replaced the
    // recorded index.
    EXPECT_EQ(SelectLog::last, 2);
}

TEST_F(MtpPropertyTest, ClearValueMarksWhenSomethingChanges) {
    MtpProperty& p = property(CAMERAPROPERTYTYPE_ISO);
    Stringarray range;
    texts(range, {"100"});
    p.setRange(device, range);
    mtp_device_reset_counters(device);
    // Setting a range does not select anything, so there is no value to clear yet and no mark may
    // appear.
    p.clearValue(device, false);
    EXPECT_EQ(device.update_flags, 0u) << "already empty and not writeable";
    ASSERT_TRUE(p.setValueIndex(device, 0, true));
    mtp_device_reset_counters(device);
    p.clearValue(device, true);
    EXPECT_TRUE(string_is_empty(p.base->value));
    EXPECT_EQ(p.base->index, -1);
    EXPECT_EQ(device.update_flags, u32(CAMERAUPDATEFLAG_PropertyValue));
}

// A setting binds when the camera lists the property it needs. Unbound settings carry 0x5000 in
// both codes and have no hooks, with Storage as the exception that has hooks but no property.
TEST_F(MtpPropertyTest, StandardBindingFollowsTheListedProperties) {
    const u16 listed[] = {0x5007, 0x500D, 0x500F, 0x5010, 0x5003, 0x500E, 0x500B, 0x500A, 0x5013, 0x5005};
    for (u16 code : listed) {
        array_append(device.device_info.supported_properties, code);
    }
    struct Case {
        u8 type;
        u16 primary;
        u16 secondary;
        bool hooks;
    };
    const Case cases[] = {
        {CAMERAPROPERTYTYPE_Aperture, 0x5007, 0x5000, true},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0x500D, 0x5000, true},
        {CAMERAPROPERTYTYPE_ISO, 0x500F, 0x5000, true},
        {CAMERAPROPERTYTYPE_Exposure, 0x5010, 0x5000, true},
        {CAMERAPROPERTYTYPE_Quality, 0x5000, 0x5000, false}, // ImageSize listed, CompressionSetting not
        {CAMERAPROPERTYTYPE_ProgramMode, 0x500E, 0x5000, true},
        {CAMERAPROPERTYTYPE_MeteringMode, 0x500B, 0x5000, true},
        {CAMERAPROPERTYTYPE_FocusMode, 0x500A, 0x5000, true},
        {CAMERAPROPERTYTYPE_DriveMode, 0x5013, 0x5000, true},
        {CAMERAPROPERTYTYPE_WhiteBalance, 0x5005, 0x5000, true},
        {CAMERAPROPERTYTYPE_ColourTemperature, 0x5000, 0x5000, false},
        {CAMERAPROPERTYTYPE_Storage, 0x5000, 0x5000, true},
        {CAMERAPROPERTYTYPE_MirrorLockup, 0x5000, 0x5000, false},
        {CAMERAPROPERTYTYPE_PixelShiftMode, 0x5000, 0x5000, false},
        {CAMERAPROPERTYTYPE_ControlMode, 0x5000, 0x5000, false},
    };
    for (const Case& c : cases) {
        MtpProperty& p = property(c.type);
        p.bindStandard(device);
        EXPECT_EQ(p.primary, c.primary) << int(c.type);
        EXPECT_EQ(p.secondary, c.secondary) << int(c.type);
        EXPECT_EQ(p.refresh != nullptr, c.hooks) << int(c.type);
        EXPECT_EQ(p.select != nullptr, c.hooks) << int(c.type);
        EXPECT_EQ(p.step_hook != nullptr, c.hooks) << int(c.type);
        // Storage has no text conversion hook even though its other hooks are set.
        EXPECT_EQ(p.compute_str != nullptr, c.hooks && c.type != CAMERAPROPERTYTYPE_Storage) << int(c.type);
        if (!c.hooks) {
            EXPECT_FALSE(p.update(device)) << int(c.type) << ": an unbound setting cannot refresh";
        }
    }

    // 0x5003 alone left Quality unbound. Once 0x5004 is listed too, binding again picks both up,
    // with 0x5004 as primary and 0x5003 as secondary, so binding can be repeated after the list
    // changes.
    array_append(device.device_info.supported_properties, u16(0x5004));
    MtpProperty& quality = property(CAMERAPROPERTYTYPE_Quality);
    quality.bindStandard(device);
    EXPECT_EQ(quality.primary, 0x5004);
    EXPECT_EQ(quality.secondary, 0x5003);
    EXPECT_EQ(quality.refresh, &mtp_generic_quality_refresh);
    EXPECT_EQ(quality.select, &mtp_generic_quality_select);
}

// No property is listed in this test, so the binding cannot depend on the camera's list. The range
// comes from the refresh hook, which is why update runs before the entries are read.
TEST_F(MtpPropertyTest, StorageIsAlwaysBoundAndDefaultsToDisk) {
    MtpProperty& p = property(CAMERAPROPERTYTYPE_Storage);
    p.bindStandard(device);
    ASSERT_TRUE(p.update(device));
    ASSERT_EQ(stringarray_size(p.base->range), 4u);
    EXPECT_STREQ(stringarray_get(p.base->range, 0).cstr, "Card");
    EXPECT_STREQ(stringarray_get(p.base->range, 3).cstr, "JPEG");
    EXPECT_STREQ(p.base->value.cstr, "Disk");
    EXPECT_TRUE(p.base->is_writeable);
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);

    EXPECT_TRUE(p.setValue(device, string_make("JPEG")));
    EXPECT_EQ(device.storage_mode, STORAGEMODE_JPEG);
    // Ten steps down from any of the four entries would fall below index 0, so the result is the
    // first one, "Card".
    EXPECT_TRUE(p.step(device, -10)) << "stepping is clamped to the first entry";
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Card);
    // Calls the hook directly, past the range lookup in setValue, to show that it checks the index
    // itself. Valid indices are 0 to 3.
    EXPECT_FALSE(mtp_generic_storage_select(device, p, 4)) << "no fifth storage mode";
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Card);
}

// invalidate renews the stamps and keeps the value, while reset also empties value and range and
// removes the binding. After a reset the setting has to be bound again before it can refresh.
TEST_F(MtpPropertyTest, ResetAndInvalidateRenewStamps) {
    MtpProperty& p = property(CAMERAPROPERTYTYPE_ISO);
    Stringarray range;
    texts(range, {"100"});
    p.setRange(device, range);
    ASSERT_TRUE(p.setValueIndex(device, 0, true));
    // Copies, not references, so they still hold the old stamps once invalidate has replaced them.
    const Version value = p.base->value_version;
    const Version seen = p.seen_value;
    p.invalidate();
    EXPECT_NE(p.base->value_version, value);
    EXPECT_NE(p.seen_value, seen);
    EXPECT_STREQ(p.base->value.cstr, "100") << "invalidate keeps the value";

    p.reset();
    EXPECT_TRUE(string_is_empty(p.base->value));
    EXPECT_TRUE(stringarray_is_empty(p.base->range));
    EXPECT_EQ(p.base->index, -1);
    EXPECT_FALSE(p.base->is_writeable);
    EXPECT_EQ(p.primary, MTPPROPERTYCODE_None);
    EXPECT_EQ(p.refresh, nullptr);
}

} // namespace
} // namespace qm
