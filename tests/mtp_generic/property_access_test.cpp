// The device's property access against the test camera: reads, writes with their read-back, the
// wait for a written value, and camera settings set by text or index.

#include "device_fixture.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"

namespace qm::test {
namespace {

using PropertyAccessTest = DeviceTest;

// Builds a raw property value: the type tag is set along with the matching member. Apertures are
// passed in hundredths, so 400 is f/4.
MtpValue u16_value(u16 v) {
    MtpValue value;
    mtpvalue_set_type(value, MTPDATATYPE_UINT16);
    value.uint16 = v;
    return value;
}

TEST_F(PropertyAccessTest, AppliedWriteSettlesAndLogsTheNewValue) {
    connect();
    mtp_device_update(device);
    // Capture begins after connecting and the first update, so the check for no warnings covers
    // the write and its read-back.
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_TRUE(mtp_device_write_property(device, 0x5007, u16_value(400)));
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] sent PTP property to device: FNumber")) << log.text();
    // The write raises both request bits, the same two that marking an entry as refreshed raises.
    EXPECT_EQ(device.request_flags & 0xC0u, 0xC0u);
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, 0x5007, false);
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(prop->current_value.uint16, 400);
    EXPECT_EQ(prop->wanted_pending, 0) << "the camera shows the written value";
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] PTP property value: FNumber - 4")) << log.text();
    EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();

    // The text of the camera setting is checked after another update; the checks above look at the
    // property entry, which holds the raw 400.
    mtp_device_update(device);
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_Aperture].value.cstr, "4");
}

TEST_F(PropertyAccessTest, IgnoredWriteIsReportedAfterTheWait) {
    connect();
    mtp_device_update(device);
    // The test camera takes the write but keeps 560, so a true result below means the value was
    // sent, not that it was applied.
    camera.ignorePropertyWrites(0x5007);
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_device_write_property(device, 0x5007, u16_value(280)));
    // Cleared so that the bit checked below can come only from the read-back, not from the write
    // itself.
    device.request_flags = 0;
    ASSERT_NE(mtp_device_property_updated(device, 0x5007, false), nullptr);
    EXPECT_TRUE(device.request_flags & MTPREQUEST_Properties) << "still waiting: read again next cycle";
    // Counted after the first read-back, so a higher count later proves that the waiting entry was
    // read once more.
    const size_t reads = calls(0x1015);

    clock.advance(2999, TimeUnit::Milliseconds);
    ASSERT_NE(mtp_device_property_updated(device, 0x5007, false), nullptr);
    EXPECT_GT(calls(0x1015), reads) << "a waiting value is read from the camera each time";
    EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();

    // The test clock now stands 3001 ms past the write. There was no warning at 2999 ms, so the
    // wait ends between those two points.
    clock.advance(2, TimeUnit::Milliseconds);
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, 0x5007, false);
    ASSERT_NE(prop, nullptr);
    EXPECT_EQ(
        log.count(LOGLEVEL_Warning, "1] camera did not apply PTP property: FNumber - wanted 280, but is 560"),
        1u)
        << log.text();
    EXPECT_EQ(prop->current_value.uint16, 560) << "the entry holds the camera's value";
    // The warning ends the wait, so another call must not add a second one.
    mtp_device_property_updated(device, 0x5007, false);
    EXPECT_EQ(log.messages(LOGLEVEL_Warning).size(), 1u) << "reported once";
}

TEST_F(PropertyAccessTest, UnknownCodesAndIndicesNeverReachTheCamera) {
    connect();
    mtp_device_update(device);
    // Drops the traffic of connecting and updating, so the empty list below speaks for the refused
    // calls alone.
    camera.clearTransactions();
    EXPECT_EQ(mtp_device_find_property(device, 0x500F), nullptr);
    EXPECT_EQ(mtp_device_property_updated(device, 0x500F, true), nullptr);
    EXPECT_FALSE(mtp_device_write_property(device, 0x500F, u16_value(100)));
    EXPECT_FALSE(mtp_device_write_property_index(device, 0x5007, 3))
        << "three values: index 3 is past the end";
    EXPECT_TRUE(camera.transactions().empty());
    // A valid index after the refusals shows that the property itself is writable: index 0 sends
    // 280, and it is the only write counted.
    EXPECT_TRUE(mtp_device_write_property_index(device, 0x5007, 0));
    EXPECT_EQ(calls(0x1016), 1u);
    EXPECT_EQ(camera.property(0x5007)->current.bits, 280u);
}

TEST_F(PropertyAccessTest, SettingsAreSetOnlyOnAUsableDevice) {
    ASSERT_TRUE(open());
    // Opened but not connected, the device refuses the setting before any write goes out. The same
    // call succeeds once it is connected and updated.
    EXPECT_FALSE(mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_Aperture, String("4")))
        << "not connected";
    EXPECT_EQ(calls(0x1016), 0u);
    ASSERT_TRUE(mtp_device_connect(device));
    mtp_device_update(device);
    EXPECT_TRUE(mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_Aperture, String("4")));
    EXPECT_EQ(camera.property(0x5007)->current.bits, 400u);
    // Index 2 selects the raw value 25000, in units of 0.1 ms, which the last check reads back as
    // 2.5 seconds.
    EXPECT_TRUE(mtp_device_set_property_index(device, CAMERAPROPERTYTYPE_ShutterSpeed, 2));
    EXPECT_EQ(camera.property(0x500D)->current.bits, 25000u);
    // Both refused settings must leave the accepted ones alone, which the texts after the next
    // update confirm.
    EXPECT_FALSE(mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_Aperture, String("22")));
    EXPECT_FALSE(mtp_device_set_property_index(device, CAMERAPROPERTYTYPE_ShutterSpeed, 3));
    mtp_device_update(device);
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_Aperture].value.cstr, "4");
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_ShutterSpeed].value.cstr, "2.5");
}

TEST_F(PropertyAccessTest, RefreshedEntryIsReadAgain) {
    connect();
    mtp_device_update(device);
    ASSERT_NE(mtp_device_property_updated(device, 0x5007, false), nullptr);
    // The count starts after the first access, which may itself read the entry.
    const size_t descs = calls(0x1014);
    ASSERT_NE(mtp_device_property_updated(device, 0x5007, false), nullptr);
    EXPECT_EQ(calls(0x1014), descs) << "a fresh entry is not read again";
    // Starting from zero lets the exact comparison prove that the refresh sets these two bits and
    // no others.
    device.request_flags = 0;
    mtp_device_property_refreshed(device, 0x5007);
    EXPECT_EQ(device.request_flags, 0xC0u);
    ASSERT_NE(mtp_device_property_updated(device, 0x5007, false), nullptr);
    // Exactly one more read across the refresh and the access after it.
    EXPECT_EQ(calls(0x1014), descs + 1);
}

} // namespace
} // namespace qm::test
