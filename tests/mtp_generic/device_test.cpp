// The PTP device core against the test camera: open and identification with the catalogue rows,
// connect, the update cycle, cards, DeviceInfo changes, close and loss.

#include "device_fixture.h"
#include "qm/camera/camerafields.h"
#include "qm/core/array.h"
#include "qm/core/msg.h"
#include "qm/mtp/mtpvalue.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/mtppropertyinfo.h"

#include <cstdio>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using DeviceOpenTest = DeviceTest;

// AutoConnect is off here, so opening stops after identification: the hooks are chosen and the
// catalogue rows written, but the status stays Disconnected and is_open false. The log names the
// camera "Unknown Unknown", while the key and the rows are built from the names and serial number
// the camera reports, joined by '|'.
TEST_F(DeviceOpenTest, OpenIdentifiesTheCameraAndWritesItsRows) {
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(open()) << log.text();
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "identified camera as: Unknown Unknown (Standard)"))
        << log.text();
    EXPECT_EQ(device.protocol, MTPPROTOCOL_Standard);
    EXPECT_STREQ(device.camera.key.cstr, "Generic|PTP Camera|1");
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Disconnected);
    EXPECT_FALSE(device.is_open) << "AutoConnect is off";
    EXPECT_EQ(device.hooks.capture, &mtp_generic_capture);
    EXPECT_EQ(device.hooks.update_battery, &mtp_generic_update_battery) << "BatteryLevel is listed";
    EXPECT_EQ(device.hooks.read_clock, nullptr) << "DateTime is not listed";

    EXPECT_EQ(sql("SELECT make || '/' || model FROM camera_models;"), "Generic/PTP Camera\n");
    EXPECT_EQ(sql("SELECT uuid || '/' || serial_number FROM cameras;"), "Generic|PTP Camera|1/1\n");
    EXPECT_EQ(sql("SELECT name FROM camera_metadata;"), "PTP Camera\n");

    // A second open of the same camera keeps one row of each.
    mtpdevice_t again;
    mtp_device_init(again);
    // The second device struct talks to the same test camera, so it reports the same identity and
    // must end on the existing rows. The counts of 1 below hold only if open matches a known
    // camera by its key instead of inserting again.
    const TestCallbacks cb = camera.callbacks();
    EXPECT_TRUE(mtp_device_open(again, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                cb.engage_latch, cb.user));
    mtp_device_reset_counters(again);
    mtp_device_term(again);
    EXPECT_EQ(sql("SELECT count(*) FROM cameras;"), "1\n");
    EXPECT_EQ(sql("SELECT count(*) FROM camera_metadata;"), "1\n");
}

TEST_F(DeviceOpenTest, OpenWithoutIdentityFailsWithoutRows) {
    struct Case {
        const char* manufacturer;
        const char* model;
        const char* serial;
    };
    // Each case takes away one of the three parts that make up the camera key and leaves the other
    // two valid, so a failed open can be traced to that part alone.
    const Case cases[] = {
        {"", "PTP Camera", "0001"},
        {"Generic", "", "0001"},
        {"Generic", "PTP Camera", ""},   // normalised to "0" by the parser: still missing
        {"Generic", "PTP Camera", "  "}, // blank
    };
    for (const Case& c : cases) {
        mtpdevice_t dev;
        // Every case gets a fresh device struct, so nothing an earlier failed open left behind can
        // influence the next. The camera's DeviceInfo must be replaced before the open, because
        // that is when the identity is read.
        mtp_device_init(dev);
        TestDeviceInfo info;
        info.manufacturer = c.manufacturer;
        info.model = c.model;
        info.serial_number = c.serial;
        camera.setDeviceInfo(info);
        const TestCallbacks cb = camera.callbacks();
        EXPECT_FALSE(mtp_device_open(dev, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                     cb.engage_latch, cb.user))
            << "'" << c.manufacturer << "' '" << c.model << "' '" << c.serial << "'";
        EXPECT_EQ(dev.camera.status, CAMERASTATUS_Absent);
        mtp_device_reset_counters(dev);
        mtp_device_term(dev);
    }
    EXPECT_EQ(sql("SELECT count(*) FROM cameras;"), "0\n");
    EXPECT_EQ(sql("SELECT count(*) FROM camera_metadata;"), "0\n");
}

TEST_F(DeviceOpenTest, FailedCatalogueWriteFailsTheOpen) {
    expectAssertions(); // the metadata id of a failed write is not valid
    // Only the metadata table goes. The cameras table stays, so the query at the end can show that
    // no camera row outlived the failed metadata write.
    sql("DROP TABLE camera_metadata;");
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_FALSE(open());
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Absent) << "never run without its catalogue row";
    EXPECT_EQ(sql("SELECT count(*) FROM cameras;"), "0\n") << "the transaction rolled back";
}

using DeviceConnectTest = DeviceTest;

TEST_F(DeviceConnectTest, ConnectReadsSettingsWithTheirTexts) {
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(open());
    // Connect brings the device to Ready with cards and battery known. The setting ranges and
    // values are checked only after the update that follows, so code that needs them must run a
    // cycle first.
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] memory card(s) detected in camera: 1 card(s)"))
        << log.text();
    EXPECT_EQ(device.camera.num_cards, 1u);
    EXPECT_EQ(device.camera.battery.power_source, POWERSOURCE_Battery);
    EXPECT_EQ(device.camera.battery.level, 80);

    mtp_device_update(device);
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_Aperture), (std::vector<std::string>{"2.8", "4", "5.6"}));
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_Aperture].value.cstr, "5.6");
    // The list holds the three ways a time is written: a whole denominator (1/250), a fractional
    // denominator (1/2.5) and plain seconds (2.5). The last two differ only by the "1/" prefix, so
    // a formatter that drops it would turn a short time into a long one.
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_ShutterSpeed),
              (std::vector<std::string>{"1/250", "1/2.5", "2.5"}));
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_ShutterSpeed].value.cstr, "1/250");
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_Exposure),
              (std::vector<std::string>{"-0.3", "0.0", "0.3"}));
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_Storage].value.cstr, "Disk");
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] PTP property value: FNumber - 5.6")) << log.text();
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] PTP property value: ExposureTime - 1/250")) << log.text();
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] camera poll timer updated to: 1000")) << log.text();
    EXPECT_TRUE(range_of(device, CAMERAPROPERTYTYPE_ISO).empty()) << "ExposureIndex is not listed";

    // The count is taken after the first connect and update have done their reading. An unchanged
    // count shows that the second connect returns true without querying the camera again.
    const u32 before = u32(calls(0x1014));
    EXPECT_TRUE(mtp_device_connect(device)) << "a second connect changes nothing";
    EXPECT_EQ(calls(0x1014), before);
}

TEST_F(DeviceConnectTest, FailedConnectLeavesTheDeviceClosedInError) {
    ASSERT_TRUE(open());
    // The hooks are plain function pointers, so a lambda stored in one cannot capture. Whatever it
    // must see or change has to be static, and a static keeps its value between runs, which is why
    // it is assigned again before use. The other tests here that install hooks follow the same
    // pattern.
    static bool accept = false;
    device.hooks.connect = [](mtpdevice_t&) { return accept; };
    mtp_device_reset_counters(device);
    LogCapture log(LOGCATEGORY_Camera);
    accept = false;
    EXPECT_FALSE(mtp_device_connect(device));
    EXPECT_TRUE(has_line(log, LOGLEVEL_Error, "1] failed to connect PTP device")) << log.text();
    EXPECT_FALSE(device.is_open);
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Error);
    EXPECT_TRUE(device.update_flags & CAMERAUPDATEFLAG_Status);
    // Transactions from the open are dropped first, so the empty list after the update proves that
    // a device whose connect failed sends nothing at all during a cycle.
    camera.clearTransactions();
    mtp_device_update(device);
    EXPECT_TRUE(camera.transactions().empty()) << "a failed connect is not served as connected";

    accept = true;
    EXPECT_TRUE(mtp_device_connect(device)) << "a later connect tries again";
    EXPECT_TRUE(device.is_open);
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
}

// Records the order in which the update cycle calls the driver.
std::vector<std::string>& order() {
    // A function-local static gives the capture-free hook lambdas one shared list. It outlives the
    // test, so it has to be cleared before recording starts.
    static std::vector<std::string> calls;
    return calls;
}

TEST_F(DeviceConnectTest, UpdateRunsEventsBeforeRequestsBeforeBatteryBeforeLiveview) {
    connect();
    // This first cycle works off what the connect left to do. The recording hooks go in
    // afterwards, so that the list shows one cycle with known causes only.
    mtp_device_update(device);
    order().clear();
    device.hooks.poll_events = [](mtpdevice_t& d) {
        order().push_back("poll");
        // The event is injected from inside the poll, so it has to be queued and then handed to
        // the driver's handle_event hook within the same cycle. Code 0xC001 is recorded in
        // decimal, which is the 49153 in the expected list.
        mtp_device_handle_event(d, 0xC001, mtpparams_t{1, {5}});
    };
    device.hooks.handle_event = [](mtpdevice_t&, u16 code, u32 param) {
        order().push_back("event " + std::to_string(code) + " " + std::to_string(param));
    };
    device.hooks.query_storage = [](mtpdevice_t&, array_t<u32>& ids) {
        order().push_back("cards");
        array_append(ids, u32(0x00010001));
        return true;
    };
    device.hooks.update_battery = [](mtpdevice_t&) { order().push_back("battery"); };
    device.hooks.update_liveview = [](mtpdevice_t&) { order().push_back("liveview"); };
    // The refresh function of a single property serves as the marker for the settings step.
    // Replacing it also keeps the real read out of the recorded order.
    device.camera_properties[CAMERAPROPERTYTYPE_ColourTemperature].refresh = [](mtpdevice_t&, MtpProperty&) {
        order().push_back("settings");
        return true;
    };
    // A stopped timer counts as run out, so stopping both makes the poll and the battery read due
    // at once without moving the clock. The two request flags below add the cards and settings
    // steps, so every stage has work in one cycle.
    timer_stop(device.poll_timer);
    timer_stop(device.battery_timer);
    device.request_flags |= MTPREQUEST_Cards | MTPREQUEST_Properties;
    mtp_device_update(device);
    EXPECT_EQ(order(), (std::vector<std::string>{"poll", "event 49153 5", "cards", "settings", "battery",
                                                 "liveview"}));

    order().clear();
    mtp_device_update(device);
    EXPECT_EQ(order(), (std::vector<std::string>{})) << "nothing is due: timers running, no events";
    clock.advance(1000, TimeUnit::Milliseconds);
    mtp_device_update(device);
    ASSERT_FALSE(order().empty());
    // Only the first entry is compared, since the poll hook injects its event again and other
    // steps may follow it.
    EXPECT_EQ(order().front(), "poll") << "the poll timer ran out after 1000 ms";
}

TEST_F(DeviceConnectTest, EventsAreTriagedBeforeTheDriverSeesThem) {
    connect();
    mtp_device_update(device);
    struct Case {
        u16 code;
        u32 param;
        u32 request;
        bool queued;
        const char* line;
    };
    // Store events become a request for the cards and DeviceInfoChanged a request to read
    // DeviceInfo again. A property change puts its code in the refresh list. Of these five, only
    // CaptureComplete is left for the driver and lands in the event queue. The parameter is logged
    // in hex with at least four digits: 0x00020001 gives 20001, 7 gives 0007.
    const Case cases[] = {
        {0x4004, 0x00020001, MTPREQUEST_Cards, false, "1] PTP event: 4004 StoreAdded - 20001"},
        {0x4005, 0x00020001, MTPREQUEST_Cards, false, "1] PTP event: 4005 StoreRemoved - 20001"},
        {0x4008, 0, MTPREQUEST_DeviceInfo, false, "1] PTP event: 4008 DeviceInfoChanged - 0000"},
        {0x4006, 0x5007, 0, false, "1] PTP event: DevicePropChanged - 5007 - FNumber"},
        {0x400D, 7, 0, true, "1] PTP event: 400d CaptureComplete - 0007"},
    };
    for (const Case& c : cases) {
        // The request flags and both lists keep what earlier events added, so all three are
        // emptied before each case. Otherwise the exact comparisons below would see the previous
        // case's result.
        device.request_flags = 0;
        array_clear(device.events);
        array_clear(device.refresh_codes);
        LogCapture log(LOGCATEGORY_Camera);
        mtp_device_handle_event(device, c.code, mtpparams_t{1, {c.param}});
        EXPECT_TRUE(has_line(log, LOGLEVEL_Info, c.line)) << log.text();
        EXPECT_EQ(device.request_flags, c.request) << c.line;
        EXPECT_EQ(array_size(device.events), c.queued ? 1u : 0u) << c.line;
        if (c.code == 0x4006) {
            ASSERT_EQ(array_size(device.refresh_codes), 1u);
            EXPECT_EQ(array_get(device.refresh_codes, 0), 0x5007);
        }
    }
    LogCapture log(LOGCATEGORY_Camera);
    // An event may arrive with no parameters at all; it must still be logged by name.
    mtp_device_handle_event(device, 0x4002, mtpparams_t{});
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] PTP event: ObjectAdded")) << log.text();
    mtp_device_reset_counters(device);
}

TEST_F(DeviceConnectTest, CardsAreCountedAsTheyComeAndGo) {
    connect();
    mtp_device_update(device);
    LogCapture log(LOGCATEGORY_Camera);
    TestStorageInfo second;
    second.id = 0x00020001;
    camera.addStorage(second, true);
    TestStorageInfo empty_slot;
    // The empty slot is announced by an event just like the real card, so two events arrive but
    // the count rises by one: the fixture's card plus 0x00020001 makes 2.
    empty_slot.id = 0x00030000;
    camera.addStorage(empty_slot, true);
    timer_stop(device.poll_timer);
    mtp_device_update(device); // the poll takes the events
    mtp_device_update(device); // the request runs
    EXPECT_EQ(device.camera.num_cards, 2u) << "a slot without media is no card";
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] memory card(s) detected in camera: 2 card(s)"))
        << log.text();
    EXPECT_TRUE(device.update_flags & CAMERAUPDATEFLAG_Cards);

    // Removal takes the same two cycles as insertion: the first turns the event into a request,
    // the second queries the storages again and finds one card left.
    ASSERT_TRUE(camera.removeStorage(0x00020001, true));
    timer_stop(device.poll_timer);
    mtp_device_update(device);
    mtp_device_update(device);
    EXPECT_EQ(device.camera.num_cards, 1u);
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] memory card(s) removed in camera: 1 card(s)")) << log.text();
}

TEST_F(DeviceConnectTest, DeviceInfoChangedRunsTheSetupAgain) {
    connect();
    mtp_device_update(device);
    EXPECT_EQ(mtp_device_find_property(device, 0x500F), nullptr);
    EXPECT_EQ(calls(0x1001), 1u);

    // Adding the property to the camera alone changes nothing for the device, which knows only
    // what the last DeviceInfo listed. The changed DeviceInfo below and its event are what make
    // the program look again.
    camera.addProperty(test_prop_enum(0x500F, MTPDATATYPE_UINT16, 200, {100, 200, 400}));
    TestDeviceInfo info = camera.deviceInfo();
    info.properties.reset(); // listed from the camera's table again, now with ExposureIndex
    camera.setDeviceInfo(info, true);
    timer_stop(device.poll_timer);
    mtp_device_update(device); // poll: DeviceInfoChanged becomes a request
    mtp_device_update(device); // the request: DeviceInfo again, setup, entries rebuilt
    EXPECT_EQ(calls(0x1001), 2u);
    ASSERT_NE(mtp_device_find_property(device, 0x500F), nullptr);
    // The cycle that handles the request rebuilds the property entries; this further one gives
    // their values time to be read before the ISO range and value are checked.
    mtp_device_update(device);
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_ISO), (std::vector<std::string>{"100", "200", "400"}));
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_ISO].value.cstr, "200");
}

TEST_F(DeviceConnectTest, PollPeriodFollowsBatteryAndTasks) {
    // The connect test sees a period of 1000 ms at battery level 80. At 95 the period drops to 100
    // ms, and a running task shortens it further to 20 ms. The level has to be set before the
    // connect, which reads it.
    camera.setPropertyValue(0x5001, test_int(MTPDATATYPE_UINT8, 95));
    connect();
    LogCapture log(LOGCATEGORY_Camera);
    mtp_device_update(device);
    EXPECT_EQ(device.poll_interval_ms, 100);
    ASSERT_TRUE(mtp_device_begin_task(device, 3, String("task")));
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Busy);
    mtp_device_update(device);
    EXPECT_EQ(device.poll_interval_ms, 20);
    EXPECT_TRUE(has_line(log, LOGLEVEL_Info, "1] camera poll timer updated to: 20")) << log.text();
    mtp_device_end_task(device, true);
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    ASSERT_EQ(array_size(device.completed_tasks), 1u);
    EXPECT_EQ(array_get(device.completed_tasks, 0).task_id, 3);
    EXPECT_EQ(array_get(device.completed_tasks, 0).result, 1);

    ASSERT_TRUE(mtp_device_begin_task(device, 4, String("first")));
    // The refused task is not dropped silently: it is answered at once under its own id 5 with
    // result 0, while task 4 is still running. The list of completed tasks is therefore in order
    // of completion, not of start.
    EXPECT_FALSE(mtp_device_begin_task(device, 5, String("second"))) << "one task at a time";
    ASSERT_EQ(array_size(device.completed_tasks), 2u);
    EXPECT_EQ(array_get(device.completed_tasks, 1).task_id, 5);
    EXPECT_EQ(array_get(device.completed_tasks, 1).result, 0);
    mtp_device_end_task(device, false);
}

TEST_F(DeviceConnectTest, CloseAndLossEndPendingWork) {
    static int close_calls = 0;
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "lost" : "closed");
        // Each pass ends with the device disconnected, so the second one, for the loss, has to
        // open and connect it again.
        if (!device.is_open) {
            ASSERT_TRUE(open());
            ASSERT_TRUE(mtp_device_connect(device));
        }
        mtp_device_reset_counters(device);
        close_calls = 0;
        // The hook is installed after the open because the open chooses the device's hooks. Set
        // earlier, the counting hook could be replaced.
        device.hooks.close = [](mtpdevice_t&) { ++close_calls; };
        ASSERT_TRUE(mtp_device_begin_task(device, 9, String("shoot")));
        device.camera.capture.is_pending = true;
        // The counter is compared with its value just before the disconnect, so the check does not
        // depend on whether failures from the first pass are carried over.
        const u32 failed = device.camera.num_photos_failed;
        LogCapture log(LOGCATEGORY_Camera);
        mtp_device_disconnect(device, lost);
        EXPECT_TRUE(has_line(log, LOGLEVEL_Error, "1] capture failed")) << log.text();
        EXPECT_EQ(device.camera.num_photos_failed, failed + 1);
        // The driver's close hook talks to the camera, so it runs for an orderly close only. All
        // local state below is cleared in both cases.
        EXPECT_EQ(close_calls, lost ? 0 : 1);
        EXPECT_FALSE(device.is_open);
        EXPECT_FALSE(device.task_pending);
        EXPECT_EQ(device.camera.status, lost ? CAMERASTATUS_Lost : CAMERASTATUS_Disconnected);
        EXPECT_EQ(device.camera.battery.power_source, POWERSOURCE_Unknown);
        // A pending capture and its task end together: one answer for id 9 with result 0, not one
        // for each.
        ASSERT_EQ(array_size(device.completed_tasks), 1u);
        EXPECT_EQ(array_get(device.completed_tasks, 0).result, 0);
        mtp_device_reset_counters(device);
    }
}

TEST_F(DeviceConnectTest, LiveviewFrameTimerStaysPositiveForAnyRate) {
    connect();
    mtp_device_update(device);
    static int frames = 0;
    device.hooks.get_liveview_image = [](mtpdevice_t&) { ++frames; };
    device.camera.liveview.is_enabled = true;
    struct Case {
        u32 fps;
        int frames;
        s64 interval_ms;
    };
    // The interval is 1000 ms divided by the rate, with a floor of 1 ms. 20 fps gives 50 and 1000
    // fps gives 1; at 5000 fps the whole-number division gives 0, which is raised to 1 so that the
    // timer is really started. A rate of 0 means no frames, and the division must not be reached.
    const Case cases[] = {{0, 0, 0}, {20, 1, 50}, {1000, 1, 1}, {5000, 1, 1}, {0xFFFFFFFF, 1, 1}};
    for (const Case& c : cases) {
        frames = 0;
        // The timer left running by the previous case would hold back the next frame, as the clock
        // does not move in this loop.
        timer_stop(device.liveview_image_timer);
        device.camera.liveview.fps = c.fps;
        mtp_device_update(device);
        EXPECT_EQ(frames, c.frames) << c.fps << " fps";
        if (c.frames) {
            EXPECT_TRUE(timer_is_running(device.liveview_image_timer)) << c.fps << " fps";
            EXPECT_EQ(timer_remaining(device.liveview_image_timer, TimeUnit::Milliseconds), c.interval_ms)
                << c.fps << " fps";
        }
    }
    device.camera.liveview.is_enabled = false;
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

TEST_F(DeviceOpenTest, ObjectPropertiesAreReadPerCaptureFormat) {
    static bool malformed = false;
    camera.addOperation(0x9801, TestDirection::DataIn, [](TestCamera&, TestCall& call) -> u16 {
        if (malformed) {
            // The list starts with a four-byte count, low byte first, followed by two bytes per
            // code. A count of 2 needs four more bytes and only one follows, yet the response is
            // still the normal 0x2001, so the parser itself has to notice the short data.
            call.data_in = {2, 0, 0, 0, 0x41}; // two codes announced, half of one present
        } else {
            put_u16_array(call.data_in, {0xDC41, 0xDC07});
        }
        return 0x2001;
    });
    TestDeviceInfo info = camera.deviceInfo();
    info.operations.reset(); // listed from what the camera answers, now with 0x9801
    info.capture_formats = {0x3801, 0x3000};
    camera.setDeviceInfo(info);

    malformed = false;
    ASSERT_TRUE(open());
    EXPECT_EQ(calls(0x9801), 2u) << "one query per capture format";
    EXPECT_TRUE(mtpdeviceinfo_has_object_property(device.device_info, 0x3801, 0xDC41));
    EXPECT_TRUE(mtpdeviceinfo_has_object_property(device.device_info, 0x3000, 0xDC07));

    malformed = true;
    LogCapture log(LOGCATEGORY_Camera);
    // The query as a whole still succeeds, since bad object property lists are not fatal. The
    // codes read at open must not survive it: each format's list is replaced, and here ends up
    // without them.
    ASSERT_TRUE(mtp_device_query_device_info(device));
    EXPECT_FALSE(mtpdeviceinfo_has_object_property(device.device_info, 0x3801, 0xDC41))
        << "a short list is dropped";
    size_t failures = 0;
    for (const std::string& m : log.messages(LOGLEVEL_Error)) {
        // rfind with position 0 tests whether the message starts with this text. The format
        // follows it, so the whole line is not compared. One failure is expected for each of the
        // two capture formats.
        failures += m.rfind("1] failed to query object properties for format: ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(failures, 2u) << log.text();
}

TEST_F(DeviceOpenTest, FujifilmHousekeepingCommandsLogAtTrace) {
    ASSERT_TRUE(open());
    struct Case {
        u8 protocol;
        u32 level;
    };
    const Case cases[] = {{MTPPROTOCOL_Standard, LOGLEVEL_Info}, {MTPPROTOCOL_Fujifilm, LOGLEVEL_Trace}};
    for (const Case& c : cases) {
        // The command really deletes the object, so each case needs a new one, and the expected
        // log line is built from the handle it was given.
        const u32 handle = camera.addObject(test_object_bytes(Bytes(10, 1), "A.JPG"));
        device.protocol = c.protocol;
        LogCapture log(LOGCATEGORY_Camera);
        ASSERT_TRUE(mtp_device_command(device, 0x100B, mtpparams_t{2, {handle, 0}}));
        char line[80];
        std::snprintf(line, sizeof line, "1] sent PTP command to device: DeleteObject(%x,0)", handle);
        EXPECT_EQ(log.count(c.level, line), 1u) << log.text();
        // The line must also be missing at the other level, so a command logged twice would fail
        // the test.
        EXPECT_EQ(log.count(c.level == LOGLEVEL_Info ? LOGLEVEL_Trace : LOGLEVEL_Info, line), 0u)
            << log.text();
    }
    device.protocol = MTPPROTOCOL_Standard;
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

TEST_F(DeviceConnectTest, BulbExposureEndsWhenItsTimerRunsOut) {
    connect();
    mtp_device_update(device);
    static bool end_ok = true;
    static int ends = 0;
    // The hook stands for the camera's answer to ending the exposure. Accepted, the bulb turns
    // into a pending capture and the task stays open until that capture is finished; refused, the
    // task ends at once with result 0.
    device.hooks.end_bulb = [](mtpdevice_t&) {
        ++ends;
        return end_ok;
    };
    for (const bool ok : {true, false}) {
        SCOPED_TRACE(ok ? "end accepted" : "end refused");
        end_ok = ok;
        ends = 0;
        mtp_device_reset_counters(device);
        // The task, the pending flag and the timer are set by hand to put the device in the middle
        // of a 2 s exposure. The update at zero elapsed time must leave it alone; the one after
        // exactly 2 s must end it.
        ASSERT_TRUE(mtp_device_begin_task(device, 21, String("bulb")));
        device.camera.bulb.is_pending = true;
        timer_start(device.bulb_timer, 2, TimeUnit::Seconds);
        mtp_device_update(device);
        EXPECT_EQ(ends, 0) << "the exposure still runs";
        clock.advance(2, TimeUnit::Seconds);
        mtp_device_update(device);
        EXPECT_EQ(ends, 1);
        EXPECT_FALSE(device.camera.bulb.is_pending);
        EXPECT_EQ(device.camera.capture.is_pending, ok) << "an accepted end becomes a pending capture";
        if (ok) {
            // Only the accepted case has a capture left to finish, and this call is what completes
            // the task with result 1. In the refused case the update has already completed it.
            mtp_device_capture_finished(device, true);
        }
        ASSERT_EQ(array_size(device.completed_tasks), 1u);
        EXPECT_EQ(array_get(device.completed_tasks, 0).result, ok ? 1 : 0);
        EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    }
}

TEST_F(DeviceConnectTest, WantedLiveviewIsAskedForAgainOnTheStatusTimer) {
    connect();
    mtp_device_update(device);
    static int asked = 0;
    static bool accept = false;
    asked = 0;
    accept = false;
    device.hooks.enable_liveview = [](mtpdevice_t& d, bool on) {
        // Only requests to switch on are counted. When accepting, the hook also has to mark live
        // view as enabled, because that state is what stops the cycle from asking again.
        asked += on ? 1 : 0;
        if (accept) camera_set_liveview_enabled(d, on);
        return accept;
    };
    device.liveview_wanted = true;
    device.camera.capture.is_pending = true;
    mtp_device_update(device);
    EXPECT_EQ(asked, 0) << "not while a capture is pending";
    device.camera.capture.is_pending = false;
    // The wait lets the status timer run out, so the next update may ask at once and starts a new
    // 5 s period from there.
    clock.advance(5, TimeUnit::Seconds);

    // A camera that refuses is asked once per status period, not once per cycle.
    accept = false;
    mtp_device_update(device);
    EXPECT_EQ(asked, 1);
    // 49 steps of 100 ms add up to 4900 ms, just inside the period, so the count stays at 1. The
    // single step after the loop reaches 5000 ms and brings the second request.
    for (int cycle = 0; cycle < 49; ++cycle) {
        clock.advance(100, TimeUnit::Milliseconds);
        mtp_device_update(device);
    }
    EXPECT_EQ(asked, 1) << "asked again within the 5 s status period";
    clock.advance(100, TimeUnit::Milliseconds);
    mtp_device_update(device);
    EXPECT_EQ(asked, 2) << "asked again when the status timer ran out";

    accept = true;
    clock.advance(5, TimeUnit::Seconds);
    mtp_device_update(device);
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(device.camera.liveview.is_enabled);
    clock.advance(5, TimeUnit::Seconds);
    mtp_device_update(device);
    EXPECT_EQ(asked, 3) << "already on";
    device.liveview_wanted = false;
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

TEST_F(DeviceConnectTest, SonyPropertyEventWithoutCodeGoesStraightToTheDriver) {
    connect();
    mtp_device_update(device);
    device.protocol = MTPPROTOCOL_SonyAlpha;
    LogCapture log(LOGCATEGORY_Camera);
    // With a parameter of 0 the event names no property to read again, so it goes into the event
    // queue for the driver and is logged at Verbose only. Both message counts are exact, which is
    // why the log capture starts after the update.
    mtp_device_handle_event(device, 0xC203, mtpparams_t{1, {0}});
    EXPECT_EQ(log.messages(LOGLEVEL_Info).size(), 0u) << log.text();
    EXPECT_EQ(log.messages(LOGLEVEL_Verbose).size(), 1u) << log.text();
    ASSERT_EQ(array_size(device.events), 1u);
    EXPECT_EQ(array_get(device.events, 0).code, 0xC203);
    // The protocol was only borrowed for this test. It is put back and the unhandled event
    // removed, so that the teardown meets the device as the fixture set it up.
    device.protocol = MTPPROTOCOL_Standard;
    array_clear(device.events);
}

TEST_F(DeviceConnectTest, ObjectsLeftInTheListAreFreedWithTheDevice) {
    // Appending to objects_list hands the object over to the device, which frees it when it is
    // terminated. The test must not free it as well.
    mtpobject_t* object = mtpobject_new();
    ASSERT_NE(object, nullptr);
    string_copy_cstr(mtpobject_photo(*object).key, "photo");
    array_append(device.objects_list, object); // the leak check of the fixture sees it freed
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

TEST_F(DeviceConnectTest, PropertyEventsOfTheNikonLiveviewPropertyLogAtVerbose) {
    connect();
    mtp_device_update(device);
    struct Case {
        u8 protocol;
        u32 property;
        u32 level;
    };
    // Each of the last two cases changes one thing from the first: another property on the same
    // protocol, then the same property on another protocol. Only the pair of Nikon and 0xD1B1 is
    // logged quietly.
    const Case cases[] = {
        {MTPPROTOCOL_Nikon, 0xD1B1, LOGLEVEL_Verbose},
        {MTPPROTOCOL_Nikon, 0x5007, LOGLEVEL_Info},
        {MTPPROTOCOL_Standard, 0xD1B1, LOGLEVEL_Info},
    };
    for (const Case& c : cases) {
        device.protocol = c.protocol;
        array_clear(device.refresh_codes);
        LogCapture log(LOGCATEGORY_Camera);
        mtp_device_handle_event(device, 0x4006, mtpparams_t{1, {c.property}});
        EXPECT_EQ(log.messages(c.level).size(), 1u) << std::hex << c.property << "\n" << log.text();
        EXPECT_EQ(log.messages(c.level == LOGLEVEL_Info ? LOGLEVEL_Verbose : LOGLEVEL_Info).size(), 0u)
            << log.text();
        ASSERT_EQ(array_size(device.refresh_codes), 1u) << "the property is still re-read";
        // Event parameters are 32 bits wide while the refresh list holds 16-bit property codes,
        // hence the cast in the comparison.
        EXPECT_EQ(array_get(device.refresh_codes, 0), u16(c.property));
        EXPECT_TRUE(array_is_empty(device.events));
    }
    device.protocol = MTPPROTOCOL_Standard;
    array_clear(device.refresh_codes);
}

// Counters shared with the hook lambdas. They sit in a struct at namespace scope because a class
// local to a function cannot have static data members.
struct SwitchCalls {
    static inline int liveview = 0;
    static inline int dof = 0;
    static inline int video = 0;
    static inline int end_bulb = 0;
};

TEST_F(DeviceConnectTest, LostCameraIsNotToldToSwitchAnythingOff) {
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "lost" : "closed");
        if (!device.is_open) {
            ASSERT_TRUE(open());
            ASSERT_TRUE(mtp_device_connect(device));
        }
        SwitchCalls::liveview = SwitchCalls::dof = SwitchCalls::video = SwitchCalls::end_bulb = 0;
        device.hooks.enable_liveview = [](mtpdevice_t&, bool on) {
            // Switching off adds 1 and switching on adds 100, so the expected total of 1 also
            // rules out a hook that was called with the wrong direction.
            SwitchCalls::liveview += on ? 100 : 1;
            return true;
        };
        device.hooks.enable_liveview_dof = [](mtpdevice_t&, bool on) {
            SwitchCalls::dof += on ? 100 : 1;
            return true;
        };
        device.hooks.enable_video = [](mtpdevice_t&, bool on) {
            SwitchCalls::video += on ? 100 : 1;
            return true;
        };
        device.hooks.end_bulb = [](mtpdevice_t&) {
            ++SwitchCalls::end_bulb;
            return true;
        };
        device.liveview_wanted = true;
        device.camera.liveview.is_enabled = true;
        device.camera.video.is_supported = true;
        device.camera.video.is_enabled = true;
        ASSERT_TRUE(mtp_device_begin_task(device, 11, String("bulb")));
        device.camera.bulb.is_pending = true;
        // The exposure is far from over, so the timer cannot run out by itself here; finding it
        // stopped afterwards is the work of the disconnect.
        timer_start(device.bulb_timer, 30, TimeUnit::Seconds);

        mtp_device_disconnect(device, lost);
        // A closed camera is told exactly once to switch each thing off, a lost one never, as
        // nobody is there to answer. The local flags and the timer are cleared either way.
        const int once = lost ? 0 : 1;
        EXPECT_EQ(SwitchCalls::end_bulb, once);
        EXPECT_EQ(SwitchCalls::dof, once);
        EXPECT_EQ(SwitchCalls::liveview, once);
        EXPECT_EQ(SwitchCalls::video, once);
        EXPECT_EQ(device.liveview_wanted, lost)
            << "only a camera that switched live view off forgets the wish";
        EXPECT_FALSE(device.camera.bulb.is_pending);
        EXPECT_FALSE(timer_is_running(device.bulb_timer));
        EXPECT_FALSE(device.camera.liveview.is_enabled);
        EXPECT_FALSE(device.camera.video.is_enabled);
        ASSERT_EQ(array_size(device.completed_tasks), 1u);
        EXPECT_EQ(array_get(device.completed_tasks, 0).task_id, 11);
        // The bulb end is accepted on close, yet the task fails: unlike after a normal timer end,
        // no capture can be awaited once the device is closed.
        EXPECT_EQ(array_get(device.completed_tasks, 0).result, 0);
        mtp_device_reset_counters(device);
        device.liveview_wanted = false;
    }
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

using DevicePathTest = DeviceTest;

// An options object built field by field and applied to the camera options.
void apply_options(void (*fill)(msgbuilder_t&)) {
    msgbuilder_t builder{};
    msgbuilder_init(builder);
    msgbuilder_lock(builder);
    // The order matters: the builder is initialised and locked before the object is begun, and the
    // finished message is applied while the lock is still held, before unlock and term.
    msgbuilder_begin(builder, 2048, MSGDATATYPE_Object);
    fill(builder);
    msg_t* msg = nullptr;
    EXPECT_TRUE(msgbuilder_end(builder, &msg));
    // If the build failed, msg is still null; the left side of the test then keeps msg_data from
    // being called on it.
    EXPECT_TRUE(msg && CameraContext().setOptions(msg_data(msg)));
    msgbuilder_unlock(builder);
    msgbuilder_term(builder);
}

TEST_F(DevicePathTest, OptionsSteerOpenAndConnect) {
    apply_options([](msgbuilder_t& b) {
        msgbuilder_add_bool(b, CAMFIELD_AutoConnect, true);
        msgbuilder_add_str(b, CAMFIELD_DefaultStorage, string_make("Both"));
    });
    // The row must exist before the open and carry the make and model the camera reports, since
    // that is how its sensor size of 36 by 24 reaches the device.
    sql("INSERT INTO camera_models (make, model, sensor_width, sensor_height, release_year, supported) "
        "VALUES ('Generic', 'PTP Camera', 36, 24, 2020, 'YES');");
    ASSERT_TRUE(open());
    EXPECT_TRUE(device.is_open) << "AutoConnect connects at open";
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    EXPECT_EQ(device.sensor_width, 36) << "taken from the camera model row";
    EXPECT_EQ(device.sensor_height, 24);
    // Without this option the connect test finds "Disk" here, so "Both" can only come from the
    // default storage.
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_Storage].value.cstr, "Both")
        << "the default storage is set at connect";
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Both);
}

TEST_F(DevicePathTest, RelinkWithoutCataloguePhotosStartsNoTaskAndImportRunsOne) {
    apply_options([](msgbuilder_t& b) { msgbuilder_add_bool(b, CAMFIELD_AutoImport, true); });
    connect();
    EXPECT_TRUE(device.refresh_requested);
    EXPECT_TRUE(device.import_requested);
    // Whatever the open and connect sent is dropped, so the 0x1007 count at the end covers the
    // three update cycles alone.
    camera.clearTransactions();
    // Cycle 1: the relink finds no photo of this camera in the catalogue and starts nothing.
    mtp_device_update(device);
    EXPECT_FALSE(device.refresh_requested);
    EXPECT_FALSE(device.relink_pending);
    EXPECT_FALSE(device.task_pending);
    // Cycle 2: the import starts its task; cycle 3 runs it and ends it.
    mtp_device_update(device);
    EXPECT_TRUE(device.import_pending);
    EXPECT_TRUE(device.task_pending);
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Busy);
    mtp_device_update(device);
    EXPECT_FALSE(device.import_pending);
    EXPECT_FALSE(device.task_pending);
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    // One enumeration, by the import only: all storages at once, then the one card on its own.
    EXPECT_EQ(calls(0x1007), 2u);
    EXPECT_TRUE(array_is_empty(device.completed_tasks)) << "tasks without id are not answered";
}

struct Released {
    static inline std::vector<std::string> calls;
};

TEST_F(DevicePathTest, CloseAndLossCancelQueuedDownloads) {
    for (const bool lost : {false, true}) {
        SCOPED_TRACE(lost ? "lost" : "closed");
        if (!device.is_open) connect();
        mtp_device_update(device);
        mtp_device_reset_counters(device);
        Released::calls.clear();
        // Any call of this hook is recorded with its arguments. The list is expected to stay
        // empty, for the card photo as well as for the one held in the camera's memory.
        device.hooks.complete_transfer = [](mtpdevice_t&, u32 handle, bool transferred, bool ok) {
            Released::calls.push_back(std::to_string(handle) + " " + std::to_string(transferred) + " " +
                                      std::to_string(ok));
        };
        mtpobject_t* in_memory = mtpobject_new();
        mtpobject_info(*in_memory).handle = 0xFFFF0001;
        in_memory->in_memory = true;
        in_memory->exists = true;
        mtpobject_t* on_card = mtpobject_new();
        mtpobject_info(*on_card).handle = 5;
        on_card->exists = true;
        // Both photos sit in the object list as well as in the download queue. The list owns them;
        // the queue entries only point to them, so cancelling a download must not free the photo.
        array_append(device.objects_list, in_memory);
        array_append(device.objects_list, on_card);
        // The first field is the task id. The entry with 0 belongs to no task and gets no answer,
        // so two cancelled downloads give a single completed task, number 17.
        array_append(device.pending_downloads, mtpdevicedownload_t{0, in_memory, 0});
        array_append(device.pending_downloads, mtpdevicedownload_t{17, on_card, 1});
        // The flags are emptied just before the disconnect, so that the Photos flag checked below
        // can only have been raised by it.
        camera_set_update_flags(device, 0);
        device.camera.status = CAMERASTATUS_Busy; // downloads queued

        LogCapture log(LOGCATEGORY_Camera);
        mtp_device_disconnect(device, lost);
        EXPECT_TRUE(has_line(log, LOGLEVEL_Warning, "1] PTP device has pending downloads: 2")) << log.text();
        EXPECT_TRUE(array_is_empty(device.pending_downloads));
        ASSERT_EQ(array_size(device.completed_tasks), 1u);
        EXPECT_EQ(array_get(device.completed_tasks, 0).task_id, 17);
        EXPECT_EQ(array_get(device.completed_tasks, 0).result, 0);
        EXPECT_EQ(Released::calls, std::vector<std::string>{})
            << "a photo in the camera's memory that was not saved is never given up";
        EXPECT_TRUE(in_memory->exists) << "it stays on the camera";
        EXPECT_TRUE(in_memory->is_acknowledged) << "and is not downloaded again in this session";
        EXPECT_TRUE(has_line(log, LOGLEVEL_Warning, "1] photo not saved, left on the camera: "))
            << log.text();
        EXPECT_TRUE(on_card->exists) << "a card photo stays on the card";
        EXPECT_EQ(array_size(device.changed_objects), 2u);
        EXPECT_TRUE(device.update_flags & CAMERAUPDATEFLAG_Photos);
        EXPECT_EQ(device.camera.status, lost ? CAMERASTATUS_Lost : CAMERASTATUS_Disconnected);
        mtp_device_reset_counters(device);
    }
    // The fixture's term finds nothing queued: no assertion.
}

TEST_F(DevicePathTest, WaitingEventsStopThePollTimer) {
    connect();
    mtp_device_update(device);
    // The running timer is the precondition of this test: if it were stopped, the next update
    // would poll anyway and the waiting event would prove nothing.
    ASSERT_TRUE(timer_is_running(device.poll_timer));
    TestStorageInfo second;
    second.id = 0x00020001;
    camera.addStorage(second, true);
    mtp_device_update(device); // no time passed: the waiting event alone makes the poll run
    EXPECT_EQ(camera.numQueuedEvents(), 0u);
    mtp_device_update(device);
    EXPECT_EQ(device.camera.num_cards, 2u);
}

TEST_F(DevicePathTest, NoLiveviewFrameWhileACaptureIsPending) {
    connect();
    mtp_device_update(device);
    static int frames = 0;
    frames = 0;
    device.hooks.get_liveview_image = [](mtpdevice_t&) { ++frames; };
    device.camera.liveview.is_enabled = true;
    device.camera.capture.is_pending = true;
    mtp_device_update(device);
    EXPECT_EQ(frames, 0);
    device.camera.capture.is_pending = false;
    // The clock has not moved since the held-back cycle, yet the frame comes at once. Skipping a
    // frame during a capture must therefore not start the frame timer.
    mtp_device_update(device);
    EXPECT_EQ(frames, 1);
    device.camera.liveview.is_enabled = false;
}

TEST_F(DevicePathTest, LatchCancelIsSilentOnlyForCommandsAndWrites) {
    connect();
    mtp_device_update(device);
    struct Case {
        const char* what;
        u16 operation;
        bool counted;
    };
    // One operation for each way of talking to the camera. All three return false under the same
    // fault, but only the read counts as a minor error and writes an error line.
    const Case cases[] = {
        {"read", 0x1015, true},
        {"command", 0x100B, false},
        {"write", 0x1016, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        camera.addFault(TestFault{.operation = c.operation, .response = 0x0001});
        // Errors of earlier cases stay in the counter, so only its growth is checked.
        const s32 minor = device.minor_errors;
        LogCapture log(LOGCATEGORY_Camera);
        MtpContext context;
        mtpbuffer_t& buffer = context.buffer();
        mtpparams_t params{1, {0x5007}};
        bool ok = true;
        if (c.operation == 0x1015) {
            ok = mtp_device_read(device, buffer, c.operation, params);
        } else if (c.operation == 0x100B) {
            ok = mtp_device_command(device, c.operation, mtpparams_t{2, {5, 0}});
        } else {
            MtpValue value;
            mtpvalue_set_type(value, MTPDATATYPE_UINT16);
            value.uint16 = 400;
            ok = mtp_device_write_property(device, 0x5007, value);
            mtpvalue_free(value);
        }
        EXPECT_FALSE(ok);
        EXPECT_EQ(device.minor_errors, minor + (c.counted ? 1 : 0));
        EXPECT_EQ(log.messages(LOGLEVEL_Error).size(), c.counted ? 1u : 0u) << log.text();
        camera.clearFaults();
    }
}

struct LiveviewOff {
    static inline std::vector<std::string> order;
};

TEST_F(DevicePathTest, GenericCaptureSwitchesLiveviewOffFirst) {
    connect();
    mtp_device_update(device);
    LiveviewOff::order.clear();
    device.hooks.enable_liveview = [](mtpdevice_t& d, bool on) {
        // user_data is the test camera that was passed along with the callbacks at open. Through
        // it the hook sees how many captures had been sent at the moment it was called, which
        // turns the order of the two steps into text that can be compared.
        const size_t shots = static_cast<TestCamera*>(d.user_data)->count(0x100E);
        LiveviewOff::order.push_back("liveview " + std::to_string(on) + " after " + std::to_string(shots) +
                                     " shots");
        camera_set_liveview_enabled(d, on);
        return true;
    };
    device.camera.liveview.is_enabled = true;
    ASSERT_TRUE(mtp_device_capture(device, String("a"), 1));
    EXPECT_EQ(LiveviewOff::order, std::vector<std::string>{"liveview 0 after 0 shots"});
    EXPECT_EQ(calls(0x100E), 1u);
    // The capture is still pending after the command was sent. It is finished by hand so that the
    // test does not end with open work.
    mtp_device_capture_finished(device, true);
    mtp_device_reset_counters(device);
}

TEST_F(DevicePathTest, OperationsTheCameraDoesNotListAreNeverSent) {
    TestDeviceInfo info = camera.deviceInfo();
    // The list leaves out 0x1016, the operation that writes a property, but keeps those for
    // reading, so the aperture still shows its value.
    info.operations = std::vector<u16>{0x1001, 0x1002, 0x1004, 0x1005, 0x1014, 0x1015, 0x100E};
    camera.setDeviceInfo(info); // no SetDevicePropValue: the settings are read-only to the program
    connect();
    mtp_device_update(device);
    EXPECT_STREQ(device.camera.properties[CAMERAPROPERTYTYPE_Aperture].value.cstr, "5.6");
    camera.clearTransactions();
    EXPECT_FALSE(mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_Aperture, String("4")));
    EXPECT_EQ(calls(0x1016), 0u) << "the driver sent an operation the camera does not list";
    // The refusal is decided before anything is sent, so it must not be counted as a communication
    // error either.
    EXPECT_EQ(device.minor_errors, 0);
}

} // namespace
} // namespace qm::test
