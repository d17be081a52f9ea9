// The generic driver's hooks against the test camera: value texts, Quality built from image size and
// compression, battery, clock, capture, download, deletion and card formatting.

#include "device_fixture.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/mtpvalue.h"

#include <cmath>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using GenericDriverTest = DeviceTest;

MtpValue int_value(u16 type, s64 v) {
    MtpValue value;
    mtpvalue_set_type(value, type);
    // A negative value such as -333 becomes a sign-extended 64-bit pattern here. The 16-bit field
    // is written afterwards, so it holds the narrowed value even if the two share storage.
    value.bits = u64(v);
    if (type == MTPDATATYPE_INT16) {
        value.int16 = s16(v);
    }
    return value;
}

TEST_F(GenericDriverTest, ValueTextsFollowThePropertyCode) {
    struct Case {
        u16 code;
        u16 type;
        s64 value;
        const char* text;
    };
    // For 0x500D the raw value counts ten-thousandths: 40 / 10000 is 1/250. The divisor 10000 /
    // 3500 is about 2.86 and is shown as 3, while 10000 / 4000 keeps its 2.5. For 0x5007 the raw
    // value counts hundredths, so 560 is 5.6, and for 0x5010 thousandths, so -333 is rounded to
    // -0.3.
    const Case cases[] = {
        {0x500D, MTPDATATYPE_UINT32, 40, "1/250"},   {0x500D, MTPDATATYPE_UINT32, 3500, "1/3"},
        {0x500D, MTPDATATYPE_UINT32, 4000, "1/2.5"}, {0x500D, MTPDATATYPE_UINT32, 10000, "1"},
        {0x500D, MTPDATATYPE_UINT32, 25000, "2.5"},  {0x500D, MTPDATATYPE_UINT32, 0, "0"},
        {0x5007, MTPDATATYPE_UINT16, 560, "5.6"},    {0x5007, MTPDATATYPE_UINT16, 800, "8"},
        {0x5010, MTPDATATYPE_INT16, -333, "-0.3"},   {0x5010, MTPDATATYPE_INT16, 0, "0.0"},
        {0x5001, MTPDATATYPE_UINT8, 80, "80"},       {0x500F, MTPDATATYPE_UINT16, 6400, "6400"},
        {0x5004, MTPDATATYPE_UINT8, 2, "C2"},
    };
    // One string serves all the cases, so each call has to replace the previous text completely:
    // "0" comes right after "2.5".
    String text;
    for (const Case& c : cases) {
        MtpValue value = int_value(c.type, c.value);
        mtp_generic_compute_str(device, text, value, c.code);
        EXPECT_STREQ(text.cstr, c.text) << std::hex << c.code << std::dec << " " << c.value;
        mtpvalue_free(value);
    }
    // A value that is already text passes through unchanged.
    MtpValue str;
    mtpvalue_set_type(str, MTPDATATYPE_STR);
    string_copy_cstr(str.text, "6000x4000");
    mtp_generic_compute_str(device, text, str, 0x5003);
    EXPECT_STREQ(text.cstr, "6000x4000");
    mtpvalue_free(str);
}

// Compression names of a body whose driver names its compression settings.
void named_compression(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code) {
    // Only 0x5004 gets its own names: 1 is RAW, any other value JPEG Fine. Other codes, image
    // sizes among them, fall through to the generic texts.
    if (code == 0x5004) {
        string_copy_cstr(text, mtpvalue_get_int(value) == 1 ? "RAW" : "JPEG Fine");
        return;
    }
    mtp_generic_compute_str(device, text, value, code);
}

// The size and compression properties are added after the base set-up and before a test calls
// connect(), so the device meets them when it connects. The sizes are deliberately not listed by
// width, so names such as Large cannot come from the list position.
class GenericQualityTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        camera.addProperty(test_prop_text_enum(0x5003, "6000x4000", {"3008x2000", "6000x4000", "1504x1000"}));
        camera.addProperty(test_prop_enum(0x5004, MTPDATATYPE_UINT8, 2, {1, 2}));
    }
    // Returned by reference, so a test can replace compute_str on the device's own property and
    // read its raw_values.
    MtpProperty& quality() { return device.camera_properties[CAMERAPROPERTYTYPE_Quality]; }
};

TEST_F(GenericQualityTest, RangeNamesSizesByTheirOrder) {
    connect();
    EXPECT_EQ(device.camera.liveview.sensor_width, 6000u);
    EXPECT_EQ(device.camera.liveview.sensor_height, 4000u);
    // The naming function is replaced after connecting and before the update, because the update
    // is what builds the rows from these names.
    quality().compute_str = named_compression;
    mtp_device_update(device);
    // Three sizes and two compressions would give six rows. JPEG Fine gets one for each size, with
    // 6000 wide as Large, 3008 as Medium and 1504 as Small, while RAW takes a single row without a
    // size name, which leaves four.
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_Quality),
              (std::vector<std::string>{"JPEG Fine Large", "JPEG Fine Medium", "JPEG Fine Small", "RAW"}));
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_Quality].value.cstr, "JPEG Fine Large");
    EXPECT_TRUE(device.camera.properties[CAMERAPROPERTYTYPE_Quality].is_writeable);
    EXPECT_EQ(device.camera.photos_per_capture, 1u);

    // Choosing RAW writes the size first (the current text has no RAW in it), then the compression.
    camera.clearTransactions();
    EXPECT_TRUE(mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_Quality, String("RAW")));
    std::vector<u32> written;
    // Collects the property codes in the order they were written; the first parameter of operation
    // 0x1016 is the code of the property being set.
    for (const TestTransaction& t : camera.transactions()) {
        if (t.code == 0x1016) {
            written.push_back(t.params.at(0));
        }
    }
    EXPECT_EQ(written, (std::vector<u32>{0x5003, 0x5004}));
    EXPECT_EQ(camera.property(0x5004)->current.bits, 1u);
    // Choosing RAW leaves the size at the largest one, which was also the size before.
    EXPECT_EQ(camera.property(0x5003)->current.text, "6000x4000");
    mtp_device_update(device);
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_Quality].value.cstr, "RAW");
}

// The sensor size comes from the camera's texts: a width or height that is not positive is no size.
TEST_F(GenericQualityTest, TheSensorSizeTakesOnlyPositiveSizes) {
    struct Case {
        std::vector<std::string> sizes;
        u32 width, height;
    };
    // In the first case 7000 would win if only widths were checked, and 6000 would become the
    // height if only heights were; each bad text is rejected as a whole. With no usable size left,
    // both results are 0.
    const Case cases[] = {
        {{"7000x-5000", "6000x4000", "-8000x6000"}, 6000, 4000},
        {{"9000x0", "3008x2000"}, 3008, 2000},
        {{"-1x-1", "0x0"}, 0, 0},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sizes.front());
        camera.addProperty(test_prop_text_enum(0x5003, c.sizes.back(), c.sizes));
        // A value no case expects is put in first, so the zeros of the last case prove that the
        // function wrote them and that nothing was carried over from the case before.
        device.camera.liveview.sensor_width = 1;
        device.camera.liveview.sensor_height = 1;
        mtp_generic_read_sensor_size(device);
        EXPECT_EQ(device.camera.liveview.sensor_width, c.width);
        EXPECT_EQ(device.camera.liveview.sensor_height, c.height);
    }
}

TEST_F(GenericQualityTest, StandardCompressionTextsGiveOnlyTheWidestSize) {
    connect();
    mtp_device_update(device);
    // C1 and C2 do not say which of them is JPEG or RAW, so the rows are not multiplied by the
    // three sizes: two rows, not six.
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_Quality), (std::vector<std::string>{"C1", "C2"}));
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_Quality].value.cstr, "C2");
}

TEST_F(GenericQualityTest, CompressionOutsideItsListClearsTheSetting) {
    connect();
    // The first update gives the setting a valid text, so that the empty one at the end is seen to
    // be a change.
    mtp_device_update(device);
    // The list holds only 1 and 2, so 3 matches no row. The setting is then emptied, not left
    // showing the last valid quality.
    ASSERT_TRUE(camera.setPropertyValue(0x5004, test_int(MTPDATATYPE_UINT8, 3), true));
    LogCapture log(LOGCATEGORY_Camera);
    timer_stop(device.poll_timer);
    mtp_device_update(device);
    EXPECT_TRUE(has_line(log, LOGLEVEL_Warning, "1] quality out of sync")) << log.text();
    EXPECT_TRUE(string_is_empty(device.camera.properties[CAMERAPROPERTYTYPE_Quality].value));
}

// Compression names of a body that lists 40 JPEG compressions.
void many_compressions(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code) {
    if (code == 0x5004) {
        // The texts run from "JPEG Q01" to "JPEG Q40", all different and all JPEG, so each
        // compression is combined with each size.
        string_format(text, "JPEG Q%02u", u32(mtpvalue_get_int(value)));
        return;
    }
    mtp_generic_compute_str(device, text, value, code);
}

TEST_F(GenericQualityTest, QualityRowsStayWithinTheBound) {
    std::vector<std::string> sizes;
    std::vector<s64> compressions;
    // Sizes grow with k, from 100x50 at index 0 to 4000x2000 at index 39. Compression values start
    // at 1, so index 15 holds the value 16. In all this asks for 40 x 40 = 1600 rows.
    for (u32 k = 1; k <= 40; ++k) {
        sizes.push_back(std::to_string(k * 100) + "x" + std::to_string(k * 50));
        compressions.push_back(s64(k));
    }
    camera.addProperty(test_prop_text_enum(0x5003, sizes[0], sizes));
    camera.addProperty(test_prop_enum(0x5004, MTPDATATYPE_UINT8, 1, compressions));
    connect();
    quality().compute_str = many_compressions;
    // This capture stays open to the end of the test, so the final count covers both updates.
    LogCapture log(LOGCATEGORY_Camera);
    mtp_device_update(device);
    EXPECT_TRUE(has_line(log, LOGLEVEL_Warning, "1] quality list cut at 256 rows (40 sizes, 40 qualities)"))
        << log.text();
    ASSERT_EQ(range_of(device, CAMERAPROPERTYTYPE_Quality).size(), QUALITY_MAX_ROWS);
    // The camera is on sizes[0], the narrowest, and compression 1, and that row is among those
    // kept.
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_Quality].value.cstr, "JPEG Q01 Small");

    // A kept row keeps its id: choosing it writes its size and compression.
    u64 chosen = 0;
    // The rows are not in the order of their ids, so the highest id is searched for. Its position
    // also serves as the index into the range texts below, which run parallel to raw_values.
    for (u64 k = 0; k < array_size(quality().raw_values); ++k)
        if (array_get(quality().raw_values, k) > array_get(quality().raw_values, chosen)) chosen = k;
    const u32 id = array_get(quality().raw_values, chosen);
    // An id holds the size index in its upper 16 bits and the compression index in the lower 16.
    // As 256 = 6 x 40 + 16, the last row kept is size index 6 with compression index 15, which is
    // 700x350 with the value 16.
    EXPECT_EQ(id, (6u << 16) | 15u) << "six sizes of 40 rows, then 16 of the seventh";
    EXPECT_TRUE(
        mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_Quality,
                                     String(range_of(device, CAMERAPROPERTYTYPE_Quality)[chosen].c_str())));
    EXPECT_EQ(camera.property(0x5003)->current.text, sizes[6]);
    EXPECT_EQ(camera.property(0x5004)->current.bits, 16u);

    // The camera on a size whose rows were cut: out of sync, and the list is not cut again.
    ASSERT_TRUE(camera.setPropertyValue(0x5003, test_str(sizes[39]), true));
    timer_stop(device.poll_timer);
    mtp_device_update(device);
    EXPECT_TRUE(has_line(log, LOGLEVEL_Warning, "1] quality out of sync")) << log.text();
    EXPECT_TRUE(string_is_empty(device.camera.properties[CAMERAPROPERTYTYPE_Quality].value));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "1] quality list cut at 256 rows (40 sizes, 40 qualities)"), 1u);
}

TEST_F(GenericDriverTest, BatteryLevelAboveAHundredMeansMainsPower) {
    connect();
    struct Case {
        s64 level;
        PowerSource source;
    };
    // 100 is the highest level that still means battery. The 12 after 255 shows that the source
    // also returns from mains to battery.
    const Case cases[] = {{100, POWERSOURCE_Battery}, {255, POWERSOURCE_AC}, {12, POWERSOURCE_Battery}};
    for (const Case& c : cases) {
        ASSERT_TRUE(camera.setPropertyValue(0x5001, test_int(MTPDATATYPE_UINT8, c.level)));
        // The device is told of the new value before the battery is updated, so the update works
        // from this case's level and not the last one's.
        mtp_device_property_refreshed(device, 0x5001);
        mtp_generic_update_battery(device);
        EXPECT_EQ(device.camera.battery.power_source, c.source) << c.level;
        // The level is passed on as the camera gave it, 255 included; only the power source
        // interprets it.
        EXPECT_EQ(device.camera.battery.level, c.level);
    }
}

// A battery level the camera describes as text is no level: the battery is unknown, said once, and
// no assertion is raised by the camera's bytes.
TEST_F(GenericDriverTest, ABatteryLevelDescribedAsTextIsUnknown) {
    connect();
    // A valid level of 80 is stored first, so the unknown state has to overwrite something.
    ASSERT_TRUE(camera.setPropertyValue(0x5001, test_int(MTPDATATYPE_UINT8, 80)));
    mtp_device_property_refreshed(device, 0x5001);
    mtp_generic_update_battery(device);
    ASSERT_EQ(device.camera.battery.level, 80);

    camera.addProperty(test_prop_text(0x5001, "80%"));
    // The device already knows this property as an integer. Marking the description stale makes it
    // pick up the text one just added.
    mtp_device_find_property(device, 0x5001)->desc_stale = 1;
    LogCapture log(LOGCATEGORY_Camera);
    const AssertCapture asserts;
    expect_unknown_battery(device, mtp_generic_update_battery, log, asserts,
                           "1] BatteryLevel is not an integer (type 0xFFFF)");
}

TEST_F(GenericDriverTest, CameraWithoutBatteryLevelReportsUnknown) {
    TestCamera bare;
    bare.addStorage(TestStorageInfo{});
    const TestCallbacks cb = bare.callbacks();
    ASSERT_TRUE(mtp_device_open(device, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                cb.engage_latch, cb.user));
    // Without the property the hook stays null. The function is then called directly, to show that
    // it copes with a missing property by itself.
    EXPECT_EQ(device.hooks.update_battery, nullptr);
    mtp_generic_update_battery(device);
    EXPECT_EQ(device.camera.battery.power_source, POWERSOURCE_Unknown);
    EXPECT_EQ(device.camera.battery.level, 0);
}

TEST_F(GenericDriverTest, ClockIsReadAndWritten) {
    TestPropDesc clock_desc;
    clock_desc.code = 0x5011;
    clock_desc.type = MTPDATATYPE_STR;
    // The form is YYYYMMDDThhmmss, here 2 January 2026 at 03:04:05, the same moment that expected
    // is set to below.
    clock_desc.current = test_str("20260102T030405");
    clock_desc.factory = clock_desc.current;
    camera.addProperty(clock_desc);
    connect();
    ASSERT_EQ(device.hooks.read_clock, &mtp_generic_read_clock);
    ASSERT_TRUE(mtp_generic_read_clock(device));
    datetime_t expected{};
    datetime_set(expected, 2026, 1, 2, 3, 4, 5, 0);
    // The offset is the camera's clock minus the current time, in milliseconds. The device and the
    // test read the current time at different moments, hence the tolerance of five seconds.
    const s64 offset = datetime_get(expected, TimeUnit::Milliseconds) - time_now_ms();
    EXPECT_NEAR(double(device.camera.clock_offset), double(offset), 5000.0);
    EXPECT_TRUE(device.update_flags & CAMERAUPDATEFLAG_Clock);

    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_generic_write_clock(device, 0, TimeUnit::Milliseconds));
    const std::string written = camera.property(0x5011)->current.text;
    // Eight date digits, the T at index 8 and six time digits make 15 characters; a zone or
    // fraction at the end would make the text longer.
    ASSERT_EQ(written.size(), 15u) << written;
    EXPECT_EQ(written[8], 'T') << written;
    size_t sent = 0;
    for (const std::string& m : log.messages(LOGLEVEL_Info)) {
        // rfind with position 0 matches only at the start of the message, so the time that follows
        // the prefix does not matter.
        sent += m.rfind("1] sent clock command at: ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(sent, 1u) << log.text();
}

TEST_F(GenericDriverTest, CaptureSendsInitiateCaptureAndEndsOnCaptureComplete) {
    connect();
    mtp_device_update(device);
    // The capture hook is called directly here, so the test itself begins the task and marks the
    // capture pending. Task id 11 is the one expected among the completed tasks.
    ASSERT_TRUE(mtp_device_begin_task(device, 11, String("shoot")));
    device.camera.capture.is_pending = true;
    camera.clearTransactions();
    ASSERT_TRUE(device.hooks.capture(device));
    ASSERT_EQ(camera.count(0x100E), 1u);
    EXPECT_EQ(camera.transactions().front().params, (std::vector<u32>{0, 0}));
    // The loop is bounded, so a missing completion event shows up as a failed check and not as an
    // endless wait.
    for (int i = 0; i < 3 && device.camera.capture.is_pending; ++i) {
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }
    EXPECT_FALSE(device.camera.capture.is_pending);
    EXPECT_EQ(device.camera.num_photos_taken, 1u);
    ASSERT_EQ(array_size(device.completed_tasks), 1u);
    EXPECT_EQ(array_get(device.completed_tasks, 0).task_id, 11);
    EXPECT_EQ(array_get(device.completed_tasks, 0).result, 1);
    // The ObjectAdded made the photo an object, queued for download: Busy until it is downloaded.
    ASSERT_EQ(array_size(device.objects_list), 1u);
    ASSERT_EQ(array_size(device.pending_downloads), 1u);
    EXPECT_EQ(array_get(device.pending_downloads, 0).object, array_get(device.objects_list, 0));
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Busy);
}

TEST_F(GenericDriverTest, ShortDownloadIsAFailedDownload) {
    connect();
    const u32 handle = camera.addObject(test_object_bytes(Bytes(1000, 0x5A), "IMG_0001.JPG"));
    // This object is built by hand and never announced to the device, so the test owns it and
    // deletes it after its last use.
    mtpobject_t* object = mtpobject_new();
    ASSERT_NE(object, nullptr);
    mtpobject_info(*object).handle = handle;
    mtpobject_info(*object).num_bytes = 1000;
    string_copy_cstr(mtpobject_info(*object).filename, "IMG_0001.JPG");
    MtpContext context;
    struct Case {
        TestDataPhase phase;
        u64 bytes;
        bool ok;
    };
    const Case cases[] = {
        {TestDataPhase::Full, 0, true}, {TestDataPhase::Short, 500, false}, {TestDataPhase::Empty, 0, false}};
    for (const Case& c : cases) {
        // The Full case runs without a fault. Each of the others gets its own, and even a partly
        // filled buffer must be reported as failure: 500 of 1000 bytes is no photo.
        if (c.phase != TestDataPhase::Full) {
            TestFault fault;
            fault.operation = 0x1009;
            fault.data = c.phase;
            fault.data_bytes = c.bytes;
            camera.addFault(fault);
        }
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_EQ(mtp_generic_download_object(device, *object, context.buffer()), c.ok) << int(c.phase);
        if (c.ok) {
            EXPECT_EQ(mtpbuffer_payload_size(context.buffer()), 1000u);
            // The rate is logged with the serial and stored, finite even for a download timed at 0 ms.
            size_t rate_lines = 0;
            // 1000 bytes are about 0.001 megabytes and print as 0.00, so the prefix can be fixed
            // while the time and rate after it vary.
            for (const std::string& m : log.messages(LOGLEVEL_Info))
                if (m.rfind("1] USB download rate: 0.00 mbytes in ", 0) == 0) ++rate_lines;
            EXPECT_EQ(rate_lines, 1u) << log.text();
            EXPECT_TRUE(std::isfinite(device.camera.download_rate));
        }
        if (c.phase == TestDataPhase::Short) {
            EXPECT_TRUE(has_line(log, LOGLEVEL_Error, "1] PTP download size mismatch: 500 (expected 1000)"))
                << log.text();
        }
    }

    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_TRUE(mtp_generic_delete_object(device, *object));
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] photo removed from camera: IMG_0001.JPG")) << log.text();
    EXPECT_FALSE(camera.object(handle).has_value());
    // The first delete removed the handle from the camera, so the same request now fails and is
    // logged as an error.
    EXPECT_FALSE(mtp_generic_delete_object(device, *object)) << "already gone";
    EXPECT_TRUE(has_line(log, LOGLEVEL_Error, "1] failed to remove photo from camera: IMG_0001.JPG"))
        << log.text();
    mtpobject_delete(object);

    camera.clearTransactions();
    // This handle value must be ignored without any request; the list was cleared just before, so
    // even one would be seen.
    mtp_generic_discard_object(device, 0xFFFFFFFF);
    EXPECT_TRUE(camera.transactions().empty());
}

TEST_F(GenericDriverTest, FormattingSkipsEmptySlots) {
    constexpr u16 OP_FormatStore = 0x100F;
    struct Case {
        const char* what;
        std::vector<u32> storages; // in the camera's order; an empty slot has low half 0
        u32 busy_after;            // FormatStore calls answered OK before Device_Busy; 0: none
        std::vector<u32> formatted;
        bool result;
    };
    // Storages whose low half is 0 are skipped wherever they stand, and having no card at all
    // still counts as success. In the last case the first card is formatted and the second answers
    // busy, so both requests are sent but the result is false.
    const Case cases[] = {
        {"empty, card", {0x00010000, 0x00020001}, 0, {0x00020001}, true},
        {"card, empty", {0x00010001, 0x00020000}, 0, {0x00010001}, true},
        {"empty, empty", {0x00010000, 0x00020000}, 0, {}, true},
        {"card, card answering Device_Busy", {0x00010001, 0x00020001}, 1, {0x00010001, 0x00020001}, false},
    };
    connect();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All four ids are removed first, so that nothing is left of the previous case or of the
        // storage present at connection. As the slots change after connecting, format_cards has to
        // work from the camera's present list.
        for (const u32 id : {0x00010000u, 0x00010001u, 0x00020000u, 0x00020001u})
            camera.removeStorage(id);
        for (const u32 id : c.storages) {
            TestStorageInfo storage;
            storage.id = id;
            camera.addStorage(storage);
        }
        if (c.busy_after > 0)
            camera.addFault(
                TestFault{.operation = OP_FormatStore, .after = c.busy_after, .response = 0x2019});
        camera.clearTransactions();
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_EQ(device.hooks.format_cards(device), c.result);
        std::vector<u32> sent;
        for (const TestTransaction& t : camera.transactions())
            if (t.code == OP_FormatStore) sent.push_back(t.params.at(0));
        EXPECT_EQ(sent, c.formatted);
        EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << "an empty slot is no failed request";
        if (!c.result) {
            EXPECT_TRUE(has_line(log, LOGLEVEL_Error, "1] failed to format memory card: 00020001"))
                << log.text();
        }
        // Otherwise a busy answer that was set up here could reach a later case.
        camera.clearFaults();
    }
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

// Receives the chunks of a streamed read. The context must point to a Bytes, to which each chunk
// is appended in order of arrival, so the result equals the source only if nothing is lost,
// repeated or moved.
bool collect(void* context, const u8* bytes, u64 count) {
    auto* out = static_cast<Bytes*>(context);
    out->insert(out->end(), bytes, bytes + count);
    return true;
}

TEST_F(GenericDriverTest, StreamedObjectArrivesInChunksAndGivesUpOnEmptyOnes) {
    connect();
    Bytes source(3000);
    for (size_t i = 0; i < source.size(); ++i) {
        // The product wraps at 256, and as 7 is odd the values repeat only every 256 bytes.
        // Reading on from a wrong offset after the 100-byte chunk would therefore show in the
        // comparison.
        source[i] = u8(i * 7);
    }
    const u32 handle = camera.addObject(test_object_bytes(source, "MOV_0001.MOV"));
    mtpobject_t* object = mtpobject_new();
    ASSERT_NE(object, nullptr);
    mtpobject_info(*object).handle = handle;
    mtpobject_info(*object).num_bytes = 3000;
    // 3000 bytes take three calls: 1024, 1024 and 952. A short chunk of 100 adds a fourth, because
    // the next read continues at 100 and not at 1024.
    device.partial_transfer_size = 1024;

    struct Case {
        const char* name;
        TestFault fault;
        bool ok;
        size_t calls;
    };
    TestFault none;
    // Giving the undisturbed case a fault that never triggers lets all cases run through the same
    // loop without a special branch.
    none.operation = 0x9999; // never sent
    TestFault one_short;
    one_short.operation = 0x101B;
    one_short.data = TestDataPhase::Short;
    one_short.data_bytes = 100;
    TestFault always_empty;
    always_empty.operation = 0x101B;
    // The fault repeats without end, so only the reader's own limit on empty chunks can stop the
    // transfer.
    always_empty.times = -1;
    always_empty.data = TestDataPhase::Empty;
    const Case cases[] = {
        {"whole", none, true, 3},
        {"one short chunk", one_short, true, 4}, // 100 + 1024 + 1024 + 852
        {"empty chunks", always_empty, false, MTP_PARTIAL_EMPTY_LIMIT},
    };
    for (const Case& c : cases) {
        // The fault of the first case is never used up, so it has to be removed before the next is
        // added.
        camera.clearFaults();
        camera.addFault(c.fault);
        camera.clearTransactions();
        Bytes received;
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_EQ(mtp_generic_read_partial_object(device, *object, collect, &received), c.ok) << c.name;
        EXPECT_EQ(calls(0x101B), c.calls) << c.name;
        if (c.ok) {
            EXPECT_EQ(received, source) << c.name;
            // One comparison covers both ways: the warning must appear in the case with four calls
            // and must be absent from the one with three.
            EXPECT_EQ(has_line(log, LOGLEVEL_Warning, "1] PTP buffer fill mismatch: 100 (expected 1024)"),
                      c.calls == 4)
                << log.text();
        } else {
            EXPECT_TRUE(has_line(log, LOGLEVEL_Error,
                                 "1] PTP object transfer stopped after 3 empty chunks: 0 of 3000 bytes"))
                << log.text();
        }
    }
    camera.clearFaults();
    mtpobject_delete(object);
}

} // namespace
} // namespace qm::test
