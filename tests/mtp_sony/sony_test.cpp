// The Sony Alpha driver against the test camera's Sony Alpha body: the hook table a DeviceInfo
// gives, the PC-mode handshake, connect and close, battery, the shutter button sequences of a
// capture, autofocus and the user's button, Sony description records and value texts, and the road
// of one photo from the shutter to its file.

#include "mtp_sony/sony_fixture.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/core/thread.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "mtp_sony/shot_faults.h"
#include "qm/mtp/sony/mtpsony.h"
#include "testcamera/sonybody.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace qm::test {
namespace {

// ---- setup and handshake ----

TEST_F(SonyTest, TheListedOperationsChooseTheHooks) {
    // The four flags tell whether a slot must hold the Sony function once the operations in
    // removed are cut from the camera's list. False for the description, value and write slots
    // asserts no more than that the Sony function is absent, while the capture slot is also
    // checked for its generic replacement.
    struct Case {
        const char* what;
        std::vector<u16> removed;
        bool sony_desc, sony_value, sony_write, sony_capture;
    };
    // Losing the bulk read GetDevicePropValues alone changes no slot, because the per-property
    // reads are still listed. A read slot loses its Sony function when its own per-property
    // operation goes as well: GetDevicePropDescEx for descriptions, GetDevicePropValueEx for
    // values. The second pair leaves descriptions on the Sony function, so the two slots are
    // chosen independently of each other.
    const Case cases[] = {
        {"everything", {}, true, true, true, true},
        {"without GetDevicePropValues", {OP_GetDevicePropValues}, true, true, true, true},
        {"neither description read",
         {OP_GetDevicePropValues, OP_GetDevicePropDescEx},
         false,
         true,
         true,
         true},
        {"no value read", {OP_GetDevicePropValues, OP_GetDevicePropValueEx}, true, false, true, true},
        {"no write", {OP_SetDevicePropValueEx}, true, true, false, true},
        {"no device command", {OP_SendDeviceCommand}, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // The slots are already filled when the open returns; no mtp_device_connect is needed
        // before they are checked. They follow from the listed operations, so a changed list needs
        // a new open.
        ASSERT_TRUE(openBody({.removed_operations = c.removed}));
        const mtpdevicehooks_t& h = device.hooks;
        EXPECT_EQ(h.read_devicepropdesc == mtp_sony_read_devicepropdesc, c.sony_desc);
        EXPECT_EQ(h.read_devicepropvalue == mtp_sony_read_devicepropvalue, c.sony_value);
        EXPECT_EQ(h.write_devicepropvalue == mtp_sony_write_devicepropvalue, c.sony_write);
        EXPECT_EQ(h.capture == mtp_sony_capture, c.sony_capture);
        // The capture slot is not left empty: without SendDeviceCommand the generic capture takes
        // it. Autofocus on the next line has no such fallback, so its slot becomes null together
        // with the loss of the Sony capture.
        EXPECT_EQ(h.capture == mtp_generic_capture, !c.sony_capture);
        EXPECT_EQ(h.autofocus != nullptr, c.sony_capture);
        EXPECT_EQ(h.update_battery, mtp_sony_update_battery) << "0xD218 listed by the extension";
        EXPECT_EQ(h.poll_events, mtp_sony_poll_events);
        EXPECT_EQ(h.record_zero_read, mtp_sony_record_zero_read);
        // The command sender checks the operation list itself, so a caller that reaches it without
        // the hook gets false and no transaction goes out to a camera that does not list the
        // operation.
        if (!c.sony_capture) {
            EXPECT_FALSE(mtp_sony_send_command16(device, 0xD2C1, 2));
            EXPECT_EQ(calls(OP_SendDeviceCommand), 0u) << "nothing sent";
        }
        mtp_device_close(device);
    }
}

TEST_F(SonyTest, TheListedPropertiesChooseTheBatteryClockAndStreamingHooks) {
    using Battery = void (*)(mtpdevice_t&);
    // The battery field is compared with the slot as a plain function pointer, so null stands for
    // a camera that gives no battery level. The clock flag covers the read and the write slot
    // together, as the driver sets both or neither.
    struct Case {
        const char* what;
        std::vector<u16> add, remove, removed_operations;
        Battery battery;
        bool clock, streaming;
    };
    // The Sony level 0xD218 wins when both battery codes are listed, the standard 0x5001 is used
    // when it stands alone, and with neither the slot is null. Streaming to a file needs
    // GetPartialObject, 0x101B, and is independent of the properties.
    const Case cases[] = {
        {"0xD218 and 0x5001", {0x5001}, {}, {}, mtp_sony_update_battery, false, true},
        {"0xD218 alone", {}, {}, {}, mtp_sony_update_battery, false, true},
        {"0x5001 alone", {0x5001}, {0xD218}, {}, mtp_generic_update_battery, false, true},
        {"no battery property", {}, {0xD218}, {}, nullptr, false, true},
        {"DateTime", {0x5011}, {}, {}, mtp_sony_update_battery, true, true},
        {"no GetPartialObject", {}, {}, {0x101B}, mtp_sony_update_battery, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        ASSERT_TRUE(openBody({.removed_operations = c.removed_operations}, [&](SonyBody& b) {
            // Added codes get the same UINT8 filler, even DateTime, which still yields the clock
            // hooks: the choice goes by the listed code and not by the described type or value.
            for (const u16 code : c.add)
                b.setProp({.code = code, .type = MTPDATATYPE_UINT8, .current = 40, .form = 0});
            for (const u16 code : c.remove)
                b.removeProp(code);
        }));
        const mtpdevicehooks_t& h = device.hooks;
        EXPECT_EQ(h.update_battery, c.battery);
        EXPECT_EQ(h.read_clock == mtp_generic_read_clock, c.clock);
        EXPECT_EQ(h.write_clock == mtp_generic_write_clock, c.clock);
        EXPECT_EQ(h.save_object == mtp_generic_save_object, c.streaming);
        mtp_device_close(device);
    }
}

TEST_F(SonyTest, ASecondSetupWritesEverySlot) {
    // The two extra properties make the first setup fill the clock and live view zoom slots.
    // Without them those slots would be null from the start, and finding them null after the
    // second setup would prove nothing.
    ASSERT_TRUE(openBody({}, [](SonyBody& b) {
        b.setProp({.code = 0x5011, .type = MTPDATATYPE_UINT8, .current = 1, .form = 0});
        b.setProp({.code = 0xD254, .type = MTPDATATYPE_UINT64, .current = 0, .form = 0});
    }));
    ASSERT_EQ(device.hooks.capture, mtp_sony_capture);
    ASSERT_EQ(device.hooks.enable_liveview_zoom, mtp_sony_enable_liveview_zoom);
    ASSERT_EQ(device.hooks.read_clock, mtp_generic_read_clock);
    // The camera now lists none of the extension: the second setup must not keep the first one's hooks.
    array_clear(device.device_info.supported_operations);
    // The four codes left are the standard GetDeviceInfo, OpenSession, CloseSession and GetObject,
    // so neither a Sony operation nor GetPartialObject remains to justify a slot.
    for (const u16 code : {0x1001, 0x1002, 0x1003, 0x1009})
        array_append(device.device_info.supported_operations, u16(code));
    array_clear(device.device_info.supported_properties);
    // The Sony driver has no function for this slot, so a stale one is planted by hand. It shows
    // that setup clears slots it does not fill, rather than just overwriting those it does.
    device.hooks.start_bulb = [](mtpdevice_t&) { return true; };
    mtp_sony_setup(device);
    const mtpdevicehooks_t& h = device.hooks;
    EXPECT_EQ(h.start_bulb, nullptr) << "a slot the driver leaves empty is emptied";
    EXPECT_EQ(h.capture, mtp_generic_capture);
    EXPECT_EQ(h.read_devicepropdesc, mtp_generic_read_devicepropdesc);
    EXPECT_EQ(h.read_devicepropvalue, mtp_generic_read_devicepropvalue);
    EXPECT_EQ(h.write_devicepropvalue, mtp_generic_write_devicepropvalue);
    // The slots have different signatures, so their pointers are cast to one type to be checked in
    // a single list. A new optional hook that depends on a listed code belongs in this list too.
    for (const void* slot :
         {(const void*)h.autofocus, (const void*)h.update_battery, (const void*)h.read_clock,
          (const void*)h.write_clock, (const void*)h.save_object, (const void*)h.enable_liveview_zoom,
          (const void*)h.set_liveview_position, (const void*)h.move_liveview_focus,
          (const void*)h.powerzoom_to, (const void*)h.powerzoom_move, (const void*)h.powerzoom_stop}) {
        EXPECT_EQ(slot, nullptr);
    }
    EXPECT_EQ(h.enable_liveview, mtp_sony_enable_liveview) << "live view needs no listed code";
    EXPECT_EQ(h.connect, mtp_sony_connect);
    EXPECT_EQ(h.compute_str, mtp_sony_compute_str);
    // Setup also works out the property mapping again. With no property listed, ShutterSpeed has
    // no code to map to, and the code found by the first setup must not survive.
    EXPECT_EQ(device.camera_properties[CAMERAPROPERTYTYPE_ShutterSpeed].primary, MTPPROPERTYCODE_None);
}

TEST_F(SonyTest, TheBatteryComesFromTheCachedLevel) {
    // The level is what the camera reports in a UINT16 property, and shown is the number the
    // battery must hold afterwards. They differ where the driver cuts the value down or has no
    // property to read.
    struct Case {
        const char* what;
        bool present;
        u64 level;
        PowerSource source;
        s32 shown;
    };
    // Up to 100 the level is a battery percentage; 101 means external power and is passed on as it
    // stands. Just the low byte counts: 0x0132 is 306 as a whole, which would look like external
    // power, but its low byte 0x32 gives 50 on battery.
    const Case cases[] = {
        {"57", true, 57, POWERSOURCE_Battery, 57},
        {"100", true, 100, POWERSOURCE_Battery, 100},
        {"101", true, 101, POWERSOURCE_AC, 101},
        {"only the low byte", true, 0x0132, POWERSOURCE_Battery, 50},
        {"absent", false, 0, POWERSOURCE_Unknown, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        startBody({}, [&](SonyBody& b) {
            if (c.present) {
                b.setProp({.code = 0xD218, .type = MTPDATATYPE_UINT16, .current = c.level, .form = 0});
            } else {
                b.removeProp(0xD218);
            }
        });
        // The battery starts from a state that no case expects, AC with 99, so an update that
        // leaves it alone fails. The absent case depends on this: it must actively reset the
        // battery to Unknown and 0.
        camera_set_battery(device, POWERSOURCE_AC, 99);
        // Connecting has already read the properties. Clearing the record here makes the final
        // check speak about the update alone, which must work from the cached entry without a
        // transaction of its own.
        camera.clearTransactions();
        mtp_sony_update_battery(device);
        EXPECT_EQ(device.camera.battery.power_source, c.source);
        EXPECT_EQ(device.camera.battery.level, c.shown);
        EXPECT_TRUE(camera.transactions().empty()) << "the cached entry is not read again";
    }
}

// A battery level the camera describes as text is no level: the battery is unknown, said once per
// description, and the camera's bytes raise no assertion.
TEST_F(SonyTest, ABatteryLevelDescribedAsTextIsUnknown) {
    // Both captures are opened before startBody, because connecting already updates the battery. A
    // warning or an assertion raised during that first update would otherwise be missed, and the
    // warning is due once per description, not once per call.
    LogCapture log(LOGCATEGORY_Camera);
    const AssertCapture asserts;
    startBody({}, [](SonyBody& b) {
        b.setProp({.code = 0xD218, .type = MTPDATATYPE_STR, .form = 0, .text = "57"});
    });
    expect_unknown_battery(device, mtp_sony_update_battery, log, asserts,
                           "5012345] SonyAlpha_BatteryLevel is not an integer (type 0xFFFF)");
}

TEST_F(SonyTest, ConnectCopiesTheSensorSize) {
    ASSERT_TRUE(openBody());
    // The size is set between the open and the connect, because the connect is what copies it to
    // the live view. This is why the test uses openBody and connects by itself instead of calling
    // startBody.
    device.sensor_width = 6000;
    device.sensor_height = 4000;
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_EQ(device.camera.liveview.sensor_width, 6000u);
    EXPECT_EQ(device.camera.liveview.sensor_height, 4000u);
}

TEST_F(SonyTest, TheHandshakeMergesTheExtensionCodes) {
    LogCapture log(LOGCATEGORY_Camera);
    // The extension list names 0xD2C1 twice, to show that merging drops duplicates, and 0xA123,
    // which has no mapping and must give one warning without failing the handshake.
    ASSERT_TRUE(openBody({.protocol_version = 200, .second_codes = {0xD2C1, 0xA123, 0xD2C1}}));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "identified camera as: Sony a7 IV (SonyAlpha)"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "5012345] Sony protocol version: 200"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "unmapped Sony code: a123"), 1u) << log.text();
    EXPECT_EQ(body->pcModes(), (std::vector<u32>{1, 2, 3}));
    const std::vector<u16> sent = codes();
    const std::vector<u16> handshake = {OP_SetPCMode, OP_SetPCMode, OP_GetDeviceInfoEx, OP_SetPCMode};
    // The search wants the four operations as one unbroken run: modes 1 and 2, then the
    // extension's DeviceInfo, then mode 3. Other transactions may stand before or after the run,
    // but one between two of its steps fails the test.
    EXPECT_NE(std::search(sent.begin(), sent.end(), handshake.begin(), handshake.end()), sent.end());
    for (const TestTransaction& t : camera.transactions())
        if (t.code == OP_GetDeviceInfoEx) {
            // The driver asks with version 300 although this body speaks 200. What counts
            // afterwards is the answer, which is kept in protocol_version and selects the record
            // rules used by the description parser.
            EXPECT_EQ(t.params, (std::vector<u32>{300}));
        }
    u32 seen = 0;
    for (const u16 code : device.device_info.supported_properties)
        seen += code == 0xD2C1;
    EXPECT_EQ(seen, 1u) << "merged once";
    EXPECT_NE(mtp_device_find_property(device, 0xD218), nullptr) << "merged codes get entries";
    EXPECT_EQ(device.sony.protocol_version, 200u);
    EXPECT_EQ(device.camera_properties[CAMERAPROPERTYTYPE_ShutterSpeed].step_hook, mtp_sony_step_property);
}

TEST_F(SonyTest, AnUnreadableVersionChangesNothingAndRefusedPcModeIsNotCounted) {
    camera.addFault(TestFault{.operation = OP_GetDeviceInfoEx, .data = TestDataPhase::Empty});
    // Three refusals cover the three mode changes of one handshake. The open must still succeed,
    // and since the reply with the version is empty too, the device is left with version 0 and the
    // properties of its plain DeviceInfo.
    camera.addFault(TestFault{.operation = OP_SetPCMode, .times = 3, .response = 0x2002});
    ASSERT_TRUE(openBody());
    EXPECT_EQ(device.sony.protocol_version, 0u);
    EXPECT_EQ(mtp_device_find_property(device, 0xD218), nullptr);
    EXPECT_EQ(device.camera_properties[CAMERAPROPERTYTYPE_ShutterSpeed].primary, 0x5000)
        << "0xD20D was never merged";
    EXPECT_EQ(device.minor_errors, 0) << "General_Error to SetPCMode is not counted";
    // The hook's result tells whether an empty reply counts as a zero read: false for
    // GetObjectInfo, 0x1008, and true for GetObject, 0x1009. The next test follows the same rule
    // through mtp_device_read down to the counter.
    EXPECT_FALSE(mtp_sony_record_zero_read(device, 0x1008));
    EXPECT_TRUE(mtp_sony_record_zero_read(device, 0x1009));
}

TEST_F(SonyTest, AnEmptyObjectInfoIsNotCountedAsAZeroRead) {
    startBody();
    const u32 handle = camera.addObject(test_object_bytes(pattern_bytes(100), "DSC00001.JPG"));
    struct Case {
        u16 operation;
        s32 counted;
    };
    for (const Case c : {Case{0x1008, 0}, Case{0x1009, 1}}) {
        SCOPED_TRACE(c.operation);
        // The counter is cleared for each operation, so the expected count is that of a single
        // read and does not depend on the order of the cases.
        device.zero_reads = 0;
        camera.addFault(TestFault{.operation = c.operation, .data = TestDataPhase::Empty});
        MtpContext context;
        // An empty data phase is not a failed transaction: the read returns true for both
        // operations. The counter is the sole trace the empty reply leaves here, so a caller can't
        // tell it from the result.
        EXPECT_TRUE(mtp_device_read(device, context.buffer(), c.operation, mtpparams_t{1, {handle}}));
        EXPECT_EQ(device.zero_reads, c.counted);
    }
}

// ---- connect, close, battery ----

TEST_F(SonyTest, CloseReleasesTheButtonsAndTheNextConnectRepeatsTheHandshake) {
    startBody();
    EXPECT_EQ(device.camera.battery.level, 57);
    EXPECT_EQ(device.camera.battery.power_source, POWERSOURCE_Battery);
    mtp_sony_close(device);
    // A command value of 2 presses a button and 1 releases it. The close releases the full press
    // 0xD2C2 before the half press 0xD2C1, the reverse of pressing, and sends both releases
    // although no button is down here. The 0xD2C5 command follows them.
    EXPECT_EQ(body->commands(), (std::vector<SonyCommand>{{0xD2C2, 1, 2}, {0xD2C1, 1, 2}, {0xD2C5, 2, 2}}));
    EXPECT_TRUE(device.sony.redo_handshake);
    // The count is taken before the reconnect so that the repeated handshake shows as three more
    // mode changes. The close sets redo_handshake to ask for them and the connect clears it, so
    // the flag must not be left set after a successful connect.
    const size_t modes = body->pcModes().size();
    ASSERT_TRUE(mtp_sony_connect(device));
    EXPECT_EQ(body->pcModes().size(), modes + 3);
    EXPECT_FALSE(device.sony.redo_handshake);

    body->setValue(0xD218, 101);
    // The battery update reads the cached entry and sends nothing, so a poll has to bring the new
    // level into the cache first. Without this cycle the update would still see 57.
    cycle();
    mtp_sony_update_battery(device);
    EXPECT_EQ(device.camera.battery.power_source, POWERSOURCE_AC);
}

// ---- capture ----

TEST_F(SonyTest, ACapturePressesAndReleasesTheButtonsInOrder) {
    startBody();
    LogCapture log(LOGCATEGORY_Camera, 0x7F);
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
    // The sequence number is the state of the shutter buttons. At 2 both are pressed and the
    // driver waits for the photo, at 3 they are released and it waits for the camera to hand the
    // photo over, and 0 means no capture is running.
    EXPECT_EQ(device.sony.capture_sequence, 2u);
    cycle();
    EXPECT_EQ(device.sony.capture_sequence, 3u) << "released once the photo is pending";
    // The half press comes first and is released last, enclosing the full press. The releases are
    // sent by the cycle that finds the photo pending, not by the capture call, which returns with
    // both buttons held.
    EXPECT_EQ(body->commands(),
              (std::vector<SonyCommand>{{0xD2C1, 2, 2}, {0xD2C2, 2, 2}, {0xD2C2, 1, 2}, {0xD2C1, 1, 2}}));
    EXPECT_EQ(array_size(device.pending_downloads), 1u);
    // This cycle sees the same pending photo as the one before. It must neither end the capture
    // nor queue the photo a second time, which the last check of the test confirms.
    cycle();
    EXPECT_TRUE(device.camera.capture.is_pending) << "the camera still holds the photo";
    // No download runs in this test, so the transfer queue is emptied by hand. The capture ends
    // when the poll reads 0 here, and the queued download plays no part in it.
    body->setValue(PROP_PendingTransfers, 0);
    cycle();
    EXPECT_FALSE(device.camera.capture.is_pending);
    EXPECT_EQ(device.camera.num_photos_failed, 0u);
    EXPECT_EQ(device.sony.capture_sequence, 0u);
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "5012345] Sony capture sequence started: -> 2"), 1u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "5012345] Sony capture sequence: 2 -> 3"), 1u);
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "5012345] Sony capture sequence: 3 -> 0"), 1u);
    EXPECT_EQ(array_size(device.pending_downloads), 1u) << "the photo is filed once";
}

TEST_F(SonyTest, AFailedFullPressReleasesTheHalfPress) {
    startBody();
    // With after = 1 the first command passes and the second is refused, so the half press gets
    // through and the full press does not. Refused commands are missing from the body's record,
    // which is why just the half press and its release are expected.
    camera.addFault(TestFault{.operation = OP_SendDeviceCommand, .after = 1, .response = 0x2002});
    EXPECT_FALSE(mtp_sony_capture(device));
    EXPECT_EQ(body->commands(), (std::vector<SonyCommand>{{0xD2C1, 2, 2}, {0xD2C1, 1, 2}}));
    // The sequence must be back at 0 as well. A value left at 2 would stand for a photo being
    // awaited although the shutter was never fully pressed.
    EXPECT_EQ(device.sony.capture_sequence, 0u);
}

TEST_F(SonyTest, APhotoNeverSeenFailsTheCaptureAfterFourSeconds) {
    startBody();
    body->setShoots(false);
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
    cycle();
    EXPECT_TRUE(device.camera.capture.is_pending);
    // The two steps lie on either side of the limit: 3900 ms is still within four seconds, and 200
    // ms more makes 4100 ms, which is past it. The fake clock moves but nothing happens until the
    // next cycle looks at it.
    clock.advance(3900, TimeUnit::Milliseconds);
    cycle();
    EXPECT_TRUE(device.camera.capture.is_pending) << "still waiting";
    clock.advance(200, TimeUnit::Milliseconds);
    cycle();
    EXPECT_FALSE(device.camera.capture.is_pending);
    // The timeout must release the buttons too. Otherwise the camera would be left with its
    // shutter held down after the driver has given the capture up.
    EXPECT_FALSE(body->halfPressed());
    EXPECT_FALSE(body->fullPressed());
    EXPECT_EQ(device.sony.capture_sequence, 0u);
}

TEST_F(SonyTest, PendingTransfersDecideTheCapture) {
    struct Case {
        u64 pending;
        bool filed;
        u32 sequence;
    };
    // A photo is ready for transfer from 0x8000 upwards. So 0x8001 files a download and moves the
    // sequence on to 3, while 0x0005, though not zero, has the high bit clear and leaves the
    // buttons pressed at 2, just like 0.
    const Case cases[] = {{0x8001, true, 3}, {0x0005, false, 2}, {0, false, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pending);
        startBody();
        // The body must not make a photo of its own on the full press, since that would change the
        // property the case is about. The case that has a photo adds it by hand at 0xFFFFC001, the
        // handle the driver files for a shot.
        body->setShoots(false);
        body->setValue(PROP_PendingTransfers, c.pending);
        if (c.pending >= 0x8000) {
            TestObject photo = test_object_file(test_camera_data("capture.jpg"));
            photo.handle = 0xFFFFC001;
            camera.addObject(photo);
        }
        ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
        cycle();
        EXPECT_EQ(array_size(device.pending_downloads), c.filed ? 1u : 0u);
        EXPECT_EQ(device.sony.capture_sequence, c.sequence);
        EXPECT_EQ(device.sony.capture_ok, c.filed);
        // Two cases end with the capture still running and one with a queued download. The device
        // is closed, its downloads are cancelled and its counters are reset before the next
        // startBody, so that no case sees the state of another.
        mtp_device_close(device);
        mtp_device_cancel_downloads(device);
        mtp_device_reset_counters(device);
    }
}

TEST_F(SonyTest, EventsEndTheButtonSequence) {
    startBody();
    body->setShoots(false);
    // RequestObjectTransfer ends the buttons only with the photos kept on the card.
    struct Case {
        u8 storage;
        u32 sequence;
    };
    for (const Case c : {Case{STORAGEMODE_Card, 3}, Case{STORAGEMODE_Disk, 2}, Case{STORAGEMODE_Both, 2}}) {
        SCOPED_TRACE(int(c.storage));
        device.storage_mode = c.storage;
        ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
        // With the photos kept on the card, this event is enough to move the sequence to 3. When
        // they also or solely go to disk it stays at 2, the state in which the pending transfers
        // decide, as in the test before.
        mtp_sony_handle_event(device, 0xC206, 0);
        EXPECT_EQ(device.sony.capture_sequence, c.sequence);
        // The body makes no photo, so each capture is ended through its four second limit. The
        // next round needs that: it starts a capture of its own with another storage mode.
        clock.advance(4100, TimeUnit::Milliseconds);
        cycle();
        EXPECT_FALSE(device.camera.capture.is_pending);
        mtp_device_reset_counters(device);
    }
    mtp_sony_handle_event(device, 0xC203, 0xD21E);
    ASSERT_FALSE(array_is_empty(device.refresh_codes));
    // The property code carried by the event is queued for a later read rather than read at once.
    // The last entry is checked because earlier events may have queued codes of their own.
    EXPECT_EQ(array_get(device.refresh_codes, array_size(device.refresh_codes) - 1), 0xD21E);
}

TEST_F(SonyTest, ATwoFileCaptureStopsTheTimerOnTheSecondFile) {
    startBody();
    body->setShoots(false);
    // The number runs on through both rounds, so the four files get different names, DSC00001.JPG
    // to DSC00004.JPG, and different contents.
    u32 name = 0;
    for (const bool complete_listed : {true, false}) {
        SCOPED_TRACE(complete_listed ? "CaptureComplete listed" : "CaptureComplete not listed");
        if (!complete_listed) {
            // The second round needs the same device without CaptureComplete, 0x400D, so the event
            // list is rebuilt from the codes that are left. The driver looks at this list while
            // handling events, so no new setup is needed after the change.
            std::vector<u16> kept;
            for (const u16 code : device.device_info.supported_events)
                if (code != 0x400D) kept.push_back(code);
            array_clear(device.device_info.supported_events);
            for (const u16 code : kept)
                array_append(device.device_info.supported_events, code);
        }
        device.camera.photos_per_capture = 2;
        ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
        u32 handles[2];
        // Both objects exist before the first event names one, so the driver can look up either
        // handle as soon as it arrives.
        for (u32& handle : handles) {
            const std::string file = "DSC0000" + std::to_string(++name) + ".JPG";
            handle = camera.addObject(test_object_bytes(pattern_bytes(4000, u8(name)), file));
        }
        mtp_sony_handle_event(device, 0x4002, handles[0]);
        EXPECT_TRUE(timer_is_running(device.sony.capture_timer)) << "one more file is expected";
        mtp_sony_handle_event(device, 0x4002, handles[1]);
        // After the last expected file the timer stops if the camera does not list
        // CaptureComplete, as nothing more will come. If it is listed the timer runs on, because
        // that event ends the wait; capture_ok is already set in both rounds.
        EXPECT_EQ(timer_is_running(device.sony.capture_timer), complete_listed)
            << "with CaptureComplete listed, that event ends the wait";
        EXPECT_TRUE(device.sony.capture_ok) << "the capture's last file arrived";
        if (complete_listed) mtp_sony_handle_event(device, 0x400D, 0);
        cycle();
        EXPECT_FALSE(device.camera.capture.is_pending);
        bool succeeded = false;
        // The capture is looked up by the task id 4 given to mtp_device_capture, and a result of 1
        // stands for success. Other tasks may have completed as well, so the position in the list
        // is not relied on.
        for (const mtpdevicetask_t& task : device.completed_tasks)
            succeeded = succeeded || (task.task_id == 4 && task.result == 1);
        EXPECT_TRUE(succeeded) << "both files arrived: the capture succeeded";
        mtp_device_cancel_downloads(device);
        mtp_device_reset_counters(device);
    }
}

// This is what one latch thread is given and what it hands back. The started flag is written by
// the thread and read after thread_join, which orders the two without a lock; the job must outlive
// its thread.
struct LatchJob {
    mtpdevice_t* device = nullptr;
    s32 latch = -1;
    bool started = false;
};

void run_latched(void* user) {
    auto* job = static_cast<LatchJob*>(user);
    job->started = mtp_device_capture_latched(*job->device, job->latch);
    MtpContext(false).close();
}

TEST_F(SonyTest, TwoLatchedBodiesHoldTheFullPressUntilTheRelease) {
    constexpr s32 LATCH = 5;
    // The latch belongs to the transport, which is therefore set up before the devices that wait
    // on it and closed after the second one is gone.
    TransportContext transport(true);
    startBody();
    TestCamera second_camera;
    add_standard_properties(second_camera);
    SonyBody second_body(second_camera, {.serial = "5099999"});
    mtpdevice_t second;
    // The fixture owns just one device, so the second is opened, connected and, at the end, taken
    // down by hand. It has a serial of its own to be distinct from the first body.
    mtp_device_init(second);
    const TestCallbacks cb = second_camera.callbacks();
    ASSERT_TRUE(mtp_device_open(second, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                cb.engage_latch, cb.user));
    ASSERT_TRUE(mtp_device_connect(second));
    // Commands recorded while connecting are dropped, so the exact lists compared below hold
    // nothing but what the capture sends.
    second_body.clearCommands();
    TestCamera* cameras[] = {&camera, &second_camera};
    SonyBody* bodies[] = {body.get(), &second_body};
    mtpdevice_t* devices[] = {&device, &second};

    // The latch has to be engaged before the threads start. If it were still open, a thread could
    // run through to the full press before the half press state has been checked.
    ASSERT_TRUE(transport.engageLatch(LATCH));
    LatchJob jobs[2];
    thread_t threads[2];
    for (int i = 0; i < 2; ++i) {
        jobs[i] = {devices[i], LATCH, false};
        thread_init(threads[i]);
        ASSERT_TRUE(thread_create(threads[i], String("latch"), run_latched, &jobs[i]));
    }
    // Both latch threads reach the latch (at most 60 s; the sleep is real: time_sleep may only move a
    // fake clock).
    const auto held_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Both threads must have arrived before the commands are compared. The deadline keeps a lost
    // thread from hanging the loop, and the count is then checked again below, so running out of
    // time shows up as a failure.
    while ((camera.numLatchWaits() < 1 || second_camera.numLatchWaits() < 1) &&
           std::chrono::steady_clock::now() < held_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cameras[i]->numLatchWaits(), 1u);
        // The wait lies between the half and the full press. Each body has done its half press and
        // is held there, so a single release lets both go on to the full press.
        EXPECT_EQ(bodies[i]->commands(), (std::vector<SonyCommand>{{0xD2C1, 2, 2}})) << "half press only";
    }
    ASSERT_TRUE(transport.releaseLatch(LATCH));
    for (thread_t& t : threads) {
        // Joining makes sure that the full press has been sent and the started flag written before
        // either is checked. The buttons are still down at that point: a latched capture returns
        // without releasing them, like a plain one.
        ASSERT_TRUE(thread_join(t, 0, TimeUnit::Infinite));
        thread_term(t);
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(jobs[i].started);
        EXPECT_EQ(bodies[i]->commands(), (std::vector<SonyCommand>{{0xD2C1, 2, 2}, {0xD2C2, 2, 2}}));
    }
    mtp_device_close(second);
    mtp_device_cancel_downloads(second);
    mtp_device_reset_counters(second);
    mtp_device_term(second);
    transport.close();
}

// ---- autofocus and shutter button ----

TEST_F(SonyTest, TheFocusResultEndsTheAutofocus) {
    struct Case {
        u64 result;
        bool ends_at_once;
        bool focused;
    };
    // Results 2 and 6 end the autofocus as focused, and 3 and 5 end it at once as not focused.
    // With 4 and 0 the driver keeps waiting and the autofocus ends unfocused when its timer runs
    // out.
    const Case cases[] = {{2, true, true},  {6, true, true},   {3, true, false},
                          {5, true, false}, {4, false, false}, {0, false, false}};
    startBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        // The result is in place before the autofocus starts, so the first cycle already reads it.
        // That makes the difference between ending at once and waiting visible after a single
        // cycle.
        body->setValue(PROP_FocusResult, c.result);
        body->clearCommands();
        ASSERT_TRUE(mtp_device_autofocus(device, 7));
        cycle();
        EXPECT_EQ(!device.camera.autofocus.is_pending, c.ends_at_once);
        if (!c.ends_at_once) {
            clock.advance(4100, TimeUnit::Milliseconds);
            cycle();
        }
        EXPECT_FALSE(device.camera.autofocus.is_pending);
        EXPECT_EQ(device.camera.autofocus.is_focused, c.focused);
        // Whatever the result and however long it takes, the half press is sent once and released
        // once. A missing release would leave the camera's button held for the next case.
        EXPECT_EQ(body->commands(), (std::vector<SonyCommand>{{0xD2C1, 2, 2}, {0xD2C1, 1, 2}}));
        mtp_device_reset_counters(device);
    }
    body->setValue(0x500A, 1);
    body->clearCommands();
    // The refusal is decided from the cached focus mode, so the cycle must first bring in the new
    // value 1. The autofocus then fails before a command is sent.
    cycle();
    EXPECT_FALSE(mtp_sony_autofocus(device)) << "manual focus";
    EXPECT_TRUE(body->commands().empty());
}

// A focus mode the camera describes as text is no mode: autofocus is still tried, said once per
// description, and the camera's bytes raise no assertion.
TEST_F(SonyTest, AFocusModeDescribedAsTextStillAutofocuses) {
    startBody({}, [](SonyBody& b) {
        // The text is "1" on purpose: as a number it would mean manual focus and make the
        // autofocus refuse. That both calls succeed shows the text is not turned into a number.
        b.setProp({.code = 0x500A, .type = MTPDATATYPE_STR, .values = {1, 2}, .text = "1"});
    });
    LogCapture log(LOGCATEGORY_Camera);
    const AssertCapture asserts;
    // Two calls look at the same unusable description, yet a single warning is expected below. The
    // half press is sent both times, so the warning does not depend on the command failing.
    for (int press = 0; press < 2; ++press) {
        body->clearCommands();
        EXPECT_TRUE(mtp_sony_autofocus(device));
        EXPECT_EQ(body->commands(), (std::vector<SonyCommand>{{0xD2C1, 2, 2}}));
    }
    EXPECT_EQ(asserts.count(), 0u) << asserts.last();
    EXPECT_EQ(log.messages(LOGLEVEL_Warning),
              std::vector<std::string>{"5012345] FocusMode is not an integer (type 0xFFFF)"})
        << log.text();
}

// A number the poll reads, where the camera describes it as text, is no number: the poll goes on as
// without the property, said once per description, and the camera's bytes raise no assertion.
TEST_F(SonyTest, APollNumberDescribedAsTextIsNoNumber) {
    // The text member is the property as the camera describes it, run is the situation in which
    // the poll would use it, and warning is the one line that must appear however often the poll
    // comes by.
    struct Case {
        const char* what;
        SonyProp text;
        std::function<void()> run;
        const char* warning;
    };
    // Each text would have an effect if it were read as a number: "2" would report focus, "32769"
    // is 0x8001 and would file a photo, and "0" would replace the lens position 37. The expected
    // outcomes therefore show that the text is ignored and not converted.
    const Case cases[] = {
        {"a focus result waits for the autofocus timer",
         {.code = PROP_FocusResult, .type = MTPDATATYPE_STR, .getset = 0, .form = 0, .text = "2"},
         [this] {
             expect_autofocus_times_out(device, clock, [this] { cycle(); });
             EXPECT_EQ(body->commands(), (std::vector<SonyCommand>{{0xD2C1, 2, 2}, {0xD2C1, 1, 2}}));
         },
         "5012345] SonyAlpha_FocusResult is not an integer (type 0xFFFF)"},
        {"pending transfers file no photo and the capture fails at its limit",
         {.code = PROP_PendingTransfers, .type = MTPDATATYPE_STR, .getset = 0, .form = 0, .text = "32769"},
         [this] {
             ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
             cycle();
             EXPECT_EQ(array_size(device.pending_downloads), 0u);
             EXPECT_EQ(device.sony.capture_sequence, 2u);
             clock.advance(4100, TimeUnit::Milliseconds);
             cycle();
             EXPECT_FALSE(device.camera.capture.is_pending);
             EXPECT_FALSE(device.sony.capture_ok);
             EXPECT_FALSE(body->halfPressed());
             EXPECT_FALSE(body->fullPressed());
         },
         "5012345] SonyAlpha_PendingTransfers is not an integer (type 0xFFFF)"},
        {"a lens position keeps the last position",
         {.code = 0xD25D, .type = MTPDATATYPE_STR, .getset = 0, .form = 0, .text = "0"},
         [this] {
             camera_set_powerzoom_position(device, 37, -1);
             cycle();
             cycle();
             EXPECT_EQ(device.camera.powerzoom.position, 37);
         },
         "5012345] SonyAlpha_ZoomInfo is not an integer (type 0xFFFF)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // The connect runs inside the check, because it already reads the properties and may give
        // the warning. Further polls in run must then not repeat it.
        expect_one_warning(c.warning, [&](LogCapture&) {
            startBody({}, [&](SonyBody& b) { b.setProp(c.text); });
            c.run();
        });
    }
}

TEST_F(SonyTest, TheShutterButtonMovesBetweenStates) {
    struct Case {
        ShutterButton from, to;
        std::vector<SonyCommand> sent;
    };
    // The driver goes through the half press in both directions: Off to Full presses 0xD2C1 and
    // then 0xD2C2, and Full to Off releases them in reverse. Full to Half releases just the full
    // press, and asking for the state already held sends nothing and succeeds.
    const Case cases[] = {
        {SHUTTERBUTTON_Off, SHUTTERBUTTON_Half, {{0xD2C1, 2, 2}}},
        {SHUTTERBUTTON_Off, SHUTTERBUTTON_Full, {{0xD2C1, 2, 2}, {0xD2C2, 2, 2}}},
        {SHUTTERBUTTON_Half, SHUTTERBUTTON_Full, {{0xD2C2, 2, 2}}},
        {SHUTTERBUTTON_Half, SHUTTERBUTTON_Off, {{0xD2C1, 1, 2}}},
        {SHUTTERBUTTON_Full, SHUTTERBUTTON_Half, {{0xD2C2, 1, 2}}},
        {SHUTTERBUTTON_Full, SHUTTERBUTTON_Off, {{0xD2C2, 1, 2}, {0xD2C1, 1, 2}}},
        {SHUTTERBUTTON_Half, SHUTTERBUTTON_Half, {}},
    };
    startBody();
    body->setShoots(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        // The starting state is written straight into the camera record instead of being reached
        // by commands. The commands sent depend on this recorded state, so it has to match the
        // real buttons in normal use.
        device.camera.shutterbutton.state = c.from;
        body->clearCommands();
        EXPECT_TRUE(mtp_sony_set_shutter_button(device, c.to));
        EXPECT_EQ(body->commands(), c.sent);
        EXPECT_EQ(device.camera.shutterbutton.state, c.to);
    }
    device.camera.shutterbutton.state = SHUTTERBUTTON_Off;
    camera.addFault(TestFault{.operation = OP_SendDeviceCommand, .response = 0x2002});
    EXPECT_FALSE(mtp_sony_set_shutter_button(device, SHUTTERBUTTON_Half));
    // The state changes after the command has succeeded. If it moved on in spite of the refusal, a
    // second try for the half press would find nothing to do and send no command.
    EXPECT_EQ(device.camera.shutterbutton.state, SHUTTERBUTTON_Off) << "a failure keeps the old state";
}

// ---- descriptions and texts ----

TEST_F(SonyTest, RecordsFollowTheSonyRules) {
    // A case is one record as a body of the given protocol version writes it, with the values the
    // entry must offer after parsing and its access: 0 for read-only, 1 for writable.
    struct Case {
        const char* what;
        u32 version;
        u8 space;
        SonyProp prop;
        std::vector<u64> offered;
        u8 getset;
    };
    // On 300 the record's own list is used, and is_enabled 0 makes a property read-only. On 200
    // FNumber, ProgramMode and ISO keep the current value alone, and FNumber and ISO are writable
    // even though the record says otherwise. ProgramMode is read-only on both. A range is expanded
    // with both ends: 2500 to 2700 by 100 gives three values.
    const Case cases[] = {
        {"DriveMode drops a mode without a text",
         300,
         MTPPROTOCOL_SonyAlpha,
         {.code = 0x5013, .current = 1, .values = {1, 0x8030, 0x8012}},
         {1, 0x8012},
         1},
        {"FNumber on 300: the full list",
         300,
         MTPPROTOCOL_SonyAlpha,
         {.code = 0x5007, .current = 560, .values = {400, 560, 800}},
         {400, 560, 800},
         1},
        {"FNumber on an older body: current only, forced writable",
         200,
         MTPPROTOCOL_SonyAlpha,
         {.code = 0x5007, .getset = 0, .is_enabled = 0, .current = 560, .values = {400, 560, 800}},
         {560},
         1},
        {"not enabled on 300: read-only",
         300,
         MTPPROTOCOL_SonyAlpha,
         {.code = 0x5007, .is_enabled = 0, .current = 560, .values = {560}},
         {560},
         0},
        {"ProgramMode on 300: full list, never writable",
         300,
         MTPPROTOCOL_SonyAlpha,
         {.code = 0x500E, .type = MTPDATATYPE_UINT32, .current = 0x10002, .values = {0x10002, 0x20003}},
         {0x10002, 0x20003},
         0},
        {"ProgramMode older: current only",
         200,
         MTPPROTOCOL_SonyAlpha,
         {.code = 0x500E,
          .type = MTPDATATYPE_UINT32,
          .getset = 0,
          .is_enabled = 0,
          .current = 0x20003,
          .values = {0x10002, 0x20003}},
         {0x20003},
         0},
        {"ISO forced writable in the Sony space",
         200,
         MTPPROTOCOL_SonyAlpha,
         {.code = 0xD21E,
          .type = MTPDATATYPE_UINT32,
          .getset = 0,
          .is_enabled = 0,
          .current = 100,
          .values = {100, 200}},
         {100},
         1},
        {"a getset of 0x80 is writable on older bodies",
         200,
         MTPPROTOCOL_SonyAlpha,
         {.code = 0xD203,
          .type = MTPDATATYPE_UINT8,
          .getset = 0x80,
          .is_enabled = 0,
          .current = 1,
          .values = {1}},
         {1},
         1},
        {"a missing current value is appended",
         300,
         MTPPROTOCOL_SonyAlpha,
         {.code = 0xD203, .type = MTPDATATYPE_UINT8, .current = 3, .values = {1, 2}},
         {1, 2, 3},
         1},
        {"colour temperature range expanded",
         300,
         MTPPROTOCOL_SonyAlpha,
         {.code = 0xD20F, .current = 2500, .form = 1, .min = 2500, .max = 2700, .step = 100},
         {2500, 2600, 2700},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes;
        put_sony_record(bytes, c.prop, c.version);
        mtpbuffer_t buffer;
        mtpbuffer_init(buffer);
        mtpbuffer_reset(buffer);
        for (const u8 b : bytes)
            mtpbuffer_write_u8(buffer, b);
        mtppropertyinfo_t prop;
        mtpprop_init(prop);
        mtpprop_set_code(prop, c.space, c.prop.code);
        prop.protocol = c.space;
        // The offset is both input and output. It must end exactly behind the record, because the
        // walk over a whole reply starts the next record there; one byte too few or too many would
        // garble the records that follow.
        u64 offset = 0;
        EXPECT_TRUE(mtp_sony_parse_devicepropdesc(prop, c.version, buffer, offset));
        EXPECT_EQ(offset, bytes.size());
        EXPECT_TRUE(prop.is_valid);
        EXPECT_EQ(values_of(prop), c.offered);
        EXPECT_EQ(prop.getset, c.getset);
        mtpprop_free(prop);
        mtpbuffer_free(buffer);
    }
}

TEST_F(SonyTest, ATruncatedRecordLogsItsField) {
    const SonyProp full{.code = 0xD203, .type = MTPDATATYPE_UINT8, .current = 1, .values = {1, 2}};
    Bytes bytes;
    put_sony_record(bytes, full, 300);
    struct Case {
        size_t keep;
        const char* line;
    };
    // The cuts follow the field sizes of a UINT8 property: code 2 bytes, type 2, getset 1,
    // is_enabled 1, default 1, current 1, form flag 1, then the value list. Keeping 3 bytes thus
    // breaks off in the type, 6 leaves no default value and 8 no form flag. The last cut takes one
    // byte from the list.
    const Case cases[] = {
        {1, "failed to extract PTP propertyinfo: code (SonyAlpha_ImageSize)"},
        {3, "failed to extract PTP propertyinfo: datatype (SonyAlpha_ImageSize)"},
        {4, "failed to extract PTP propertyinfo: getset (SonyAlpha_ImageSize)"},
        {6, "failed to extract PTP propertyinfo: default_value (SonyAlpha_ImageSize)"},
        {7, "failed to extract PTP propertyinfo: current_value (SonyAlpha_ImageSize)"},
        {8, "failed to extract PTP propertyinfo: formflag (SonyAlpha_ImageSize)"},
        {bytes.size() - 1, "failed to extract PTP propertyinfo: dataset (SonyAlpha_ImageSize)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        LogCapture log(LOGCATEGORY_Camera);
        mtpbuffer_t buffer;
        mtpbuffer_init(buffer);
        mtpbuffer_reset(buffer);
        for (size_t i = 0; i < c.keep; ++i)
            mtpbuffer_write_u8(buffer, bytes[i]);
        mtppropertyinfo_t prop;
        mtpprop_init(prop);
        mtpprop_set_code(prop, MTPPROTOCOL_SonyAlpha, 0xD203);
        u64 offset = 0;
        EXPECT_FALSE(mtp_sony_parse_devicepropdesc(prop, 300, buffer, offset));
        // The entry stays invalid even when the cut comes late, as in the last case, where
        // everything but the end of the value list was read. A half-read record must not pass for
        // a usable one.
        EXPECT_FALSE(prop.is_valid);
        EXPECT_EQ(log.count(LOGLEVEL_Error, c.line), 1u) << log.text();
        mtpprop_free(prop);
        mtpbuffer_free(buffer);
    }
}

TEST_F(SonyTest, TheWalkSkipsUnknownRecordsAndEndsWithTheBytes) {
    startBody();
    // Three records: one the device has no entry for between two it knows, under a count of
    // 0xFFFFFFFF.
    Bytes payload;
    // The count is far larger than the three records that follow, so the walk must stop where the
    // bytes end. Reserving space or looping by this number would go wrong on such a reply.
    put_u32(payload, 0xFFFFFFFF);
    put_u32(payload, 0);
    put_sony_record(payload,
                    {.code = 0xD20D,
                     .type = MTPDATATYPE_UINT32,
                     .current = 0x000F000A,
                     .values = {0x0001000F, 0x000F000A}},
                    300);
    // No entry exists for 0xD2FF, but its length isn't known in advance. The walk still has to go
    // through its fields to find where the battery record begins.
    put_sony_record(payload, {.code = 0xD2FF, .type = MTPDATATYPE_UINT16, .current = 9, .values = {9}}, 300);
    put_sony_record(payload, {.code = 0xD218, .type = MTPDATATYPE_UINT8, .current = 33, .form = 0}, 300);
    body->nextValuesPayload(payload);
    LogCapture log(LOGCATEGORY_Camera);
    mtp_sony_read_all_properties(device);
    EXPECT_EQ(mtpvalue_get_uint(mtp_device_find_property(device, 0xD218)->current_value), 33u)
        << "the record after the unknown one applies";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "5012345] PTP property value: SonyAlpha_ShutterSpeed - 1.5"), 1u)
        << log.text();
    // The prepared payload serves one read. This one gets the body's own reply, in which the
    // shutter speed is back at 1/15, so the text changes and is logged again.
    mtp_sony_read_all_properties(device);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "5012345] PTP property value: SonyAlpha_ShutterSpeed - 1/15"), 1u)
        << "logged only on a changed text";
    const size_t lines = log.messages(LOGLEVEL_Info).size();
    mtp_sony_read_all_properties(device);
    EXPECT_EQ(log.messages(LOGLEVEL_Info).size(), lines) << "unchanged texts are not logged";
}

// How many times each entry that holds a record was parsed, by code.
std::map<u16, u32> parse_counts(const mtpdevice_t& device) {
    std::map<u16, u32> counts;
    for (const auto& [code, prop] : device.properties) {
        // Entries without a valid record are left out, so the size of the map is the number of
        // records in place, and comparing two maps shows both a lost record and an extra parse.
        if (prop->is_valid) counts[code] = prop->read_count;
    }
    return counts;
}

TEST_F(SonyTest, RepliesAtRestAreSteppedOverAndEveryChangeStillApplies) {
    // The focus result holds a value of its own, so a record read from the wrong place shows.
    startBody({}, [](SonyBody& b) { b.setValue(PROP_FocusResult, 2); });
    LogCapture log(LOGCATEGORY_Camera);
    const std::map<u16, u32> walked = parse_counts(device);
    ASSERT_EQ(walked.size(), 5u) << "the body's five records";
    // The reply is the same as the one read while connecting, so its records are recognised by
    // their bytes and stepped over. The unchanged parse counts prove that, since the values alone
    // would look the same either way.
    mtp_sony_read_all_properties(device);
    mtp_sony_read_all_properties(device);
    EXPECT_EQ(parse_counts(device), walked) << "unchanged records are not parsed again";
    EXPECT_TRUE(log.messages(LOGLEVEL_Info).empty()) << log.text();

    // FocusMode changes in place; ShutterSpeed offers one value more and changes, so the records
    // after it stand four bytes later; the battery level after it changes too.
    body->setValue(0x500A, 1);
    // The list grows from two to three UINT32 values, which is the four byte shift. Comparing the
    // new reply with the old one at equal offsets would fail from here on, so the records behind
    // it have to be read from their new place.
    body->setProp({.code = 0xD20D,
                   .type = MTPDATATYPE_UINT32,
                   .current = 0x000F000A,
                   .values = {0x0001000F, 0x000F000A, 0x0001001E}});
    body->setValue(0xD218, 40);
    mtp_sony_read_all_properties(device);
    const auto value = [&](u16 code) {
        return mtpvalue_get_uint(mtp_device_find_property(device, code)->current_value);
    };
    EXPECT_EQ(value(0x500A), 1u);
    EXPECT_EQ(value(0xD20D), 0x000F000Au);
    EXPECT_EQ(values_of(*mtp_device_find_property(device, 0xD20D)),
              (std::vector<u64>{0x0001000F, 0x000F000A, 0x0001001E}));
    EXPECT_EQ(value(0xD218), 40u);
    // The records after the shift that did not change: read whole from their new place.
    EXPECT_EQ(value(PROP_FocusResult), 2u) << "the records after the shift are read whole";
    EXPECT_EQ(value(PROP_PendingTransfers), 0u) << "the records after the shift are read whole";
    for (const auto& [code, count] : parse_counts(device))
        EXPECT_GT(count, 0u) << std::hex << code << " holds its record";
    EXPECT_EQ(parse_counts(device).size(), 5u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "5012345] PTP property value: SonyAlpha_ShutterSpeed - 1.5"), 1u)
        << log.text();
    // Three properties changed, so three lines are due: focus mode, shutter speed and battery
    // level. The records that merely moved are not logged, as their texts are the same as before.
    EXPECT_EQ(log.messages(LOGLEVEL_Info).size(), 3u) << log.text();

    const std::map<u16, u32> changed = parse_counts(device);
    mtp_sony_read_all_properties(device);
    EXPECT_EQ(parse_counts(device), changed) << "the new reply at rest is stepped over";
    EXPECT_EQ(log.messages(LOGLEVEL_Info).size(), 3u);

    // A value settled outside the walk: its record is parsed again though its bytes stand.
    mtpprop_settle(*mtp_device_find_property(device, 0xD218));
    mtp_sony_read_all_properties(device);
    // The entry no longer holds what the walk left in it, so equal bytes do not prove that it is
    // up to date. The count rises by exactly one, and the value comes from the camera again.
    EXPECT_EQ(mtp_device_find_property(device, 0xD218)->read_count, changed.at(0xD218) + 1);
    EXPECT_EQ(value(0xD218), 40u);
}

TEST_F(SonyTest, EntriesMadeAnewOrANewSessionParseTheWholeReply) {
    startBody();
    const std::map<u16, u32> walked = parse_counts(device);
    // A DeviceInfoChanged: the entries are made anew, empty, and the next poll fills them all.
    camera.queueEvent(0x4008);
    // Two cycles give the device time to take the event and then to poll the new, empty entries.
    // If the stored reply were still used to step over records, the entries would stay empty.
    cycle();
    cycle();
    std::map<u16, u32> filled = parse_counts(device);
    EXPECT_EQ(filled.size(), walked.size()) << "every record's entry is filled again";
    EXPECT_EQ(mtpvalue_get_uint(mtp_device_find_property(device, 0xD218)->current_value), 57u);

    // The entries live on through close and connect, so their counts continue. Exactly one more
    // parse per entry shows that the new session does not compare its first reply with the one
    // kept from the old session.
    mtp_device_close(device);
    ASSERT_TRUE(mtp_device_connect(device));
    const std::map<u16, u32> reconnected = parse_counts(device);
    ASSERT_EQ(reconnected.size(), filled.size());
    for (const auto& [code, count] : reconnected)
        EXPECT_EQ(count, filled.at(code) + 1) << std::hex << code << " is parsed by the new session";
}

TEST_F(SonyTest, TheSingleDescriptionReadParsesTheSonyRecord) {
    for (const bool trace : {false, true}) {
        SCOPED_TRACE(trace ? "at Trace" : "without Trace");
        restart();
        // The two masks differ in the bit 0x10, which lets Trace lines through. The read must give
        // the same entry with and without it; just the dump of the description depends on the
        // mask.
        LogCapture log(LOGCATEGORY_Camera, trace ? 0x7F : 0x6F);
        ASSERT_TRUE(openBody({.removed_operations = {OP_GetDevicePropValues}}));
        // The property is changed after the open, so the values checked below can't come from an
        // earlier read. GetDevicePropValues is removed above, which leaves the single description
        // read to fetch them.
        body->setProp({.code = 0xD20D,
                       .type = MTPDATATYPE_UINT32,
                       .getset = 1,
                       .is_enabled = 0,
                       .current = 0x000F000A,
                       .values = {0x0001000F, 0x000F000A}});
        mtppropertyinfo_t* prop = mtp_device_find_property(device, 0xD20D);
        ASSERT_NE(prop, nullptr);
        ASSERT_TRUE(mtp_sony_read_devicepropdesc(device, *prop));
        // The Sony record has the is_enabled byte between getset and the default value. Taking it
        // for the start of the default would shift each later field by one byte and give a wrong
        // current value.
        EXPECT_EQ(mtpvalue_get_uint(prop->current_value), 0x000F000Au)
            << "is_enabled is not the default value";
        EXPECT_EQ(values_of(*prop), (std::vector<u64>{0x0001000F, 0x000F000A}));
        EXPECT_EQ(prop->getset, 0) << "not enabled on protocol 300";
        size_t dumps = 0;
        for (const std::string& line : log.messages(LOGLEVEL_Trace))
            dumps += line.rfind("PTP property info:", 0) == 0;
        EXPECT_EQ(dumps, trace ? 1u : 0u) << log.text();
        mtp_device_close(device);
    }
}

TEST_F(SonyTest, ValueTexts) {
    struct Case {
        u8 space;
        u16 code;
        u16 type;
        u64 value;
        const char* text;
    };
    // A shutter speed has its numerator in the high 16 bits and its denominator in the low ones:
    // 0x0001000F is 1/15, 0x000F000A is 15/10 or 1.5, and 0x0064000A is 100/10 or 10. In the ISO
    // value 0x01000064 the top byte is left out of the text, and 0x64 gives 100. For 0xD25C the
    // value 2000 is shown as 2.0, and 0xD25D falls back to eight hexadecimal digits.
    const Case cases[] = {
        {MTPPROTOCOL_SonyAlpha, 0xD20D, MTPDATATYPE_UINT32, 0x0001000F, "1/15"},
        {MTPPROTOCOL_SonyAlpha, 0xD20D, MTPDATATYPE_UINT32, 0x000F000A, "1.5"},
        {MTPPROTOCOL_SonyAlpha, 0xD20D, MTPDATATYPE_UINT32, 0x0064000A, "10"},
        {MTPPROTOCOL_SonyAlpha, 0xD21E, MTPDATATYPE_UINT32, 0x00FFFFFF, "AUTO"},
        {MTPPROTOCOL_SonyAlpha, 0xD21E, MTPDATATYPE_UINT32, 0x01000064, "100"},
        {MTPPROTOCOL_SonyAlpha, 0xD23B, MTPDATATYPE_UINT16, 0xFFFF, "Shortest"},
        {MTPPROTOCOL_SonyAlpha, 0xD23B, MTPDATATYPE_UINT16, 0, "0.5s"},
        {MTPPROTOCOL_SonyAlpha, 0xD23B, MTPDATATYPE_UINT16, 3, "3s"},
        {MTPPROTOCOL_SonyAlpha, 0xD25C, MTPDATATYPE_UINT32, 2000, "2.0"},
        {MTPPROTOCOL_SonyAlpha, 0xD20F, MTPDATATYPE_UINT16, 5600, "5600K"},
        {MTPPROTOCOL_SonyAlpha, 0xD222, MTPDATATYPE_UINT16, 16, "Card"},
        {MTPPROTOCOL_SonyAlpha, 0x500E, MTPDATATYPE_UINT32, 0x78501, "Aperture Priority"},
        {MTPPROTOCOL_SonyAlpha, 0x500E, MTPDATATYPE_UINT32, 0x9850A, "Aperture Priority"},
        {MTPPROTOCOL_SonyAlpha, 0x500E, MTPDATATYPE_UINT32, 0x78051, "Aperture Priority"},
        {MTPPROTOCOL_SonyAlpha, 0x500E, MTPDATATYPE_UINT32, 0x9805A, "Aperture Priority"},
        {MTPPROTOCOL_SonyAlpha, 0x5013, MTPDATATYPE_UINT32, 0x68029, "DRO Bracket High Speed"},
        {MTPPROTOCOL_Standard, 0x5004, MTPDATATYPE_UINT8, 20, "RAW + JPEG Fine"},
        {MTPPROTOCOL_SonyAlpha, 0xD25D, MTPDATATYPE_UINT32, 0x1234, "00001234"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The protocol of the device decides which texts apply, so it is set for each case. The
        // image quality case uses the standard space to show that the Sony driver has a text there
        // too.
        device.protocol = c.space;
        string_t text;
        string_init(text);
        MtpValue value = int_value(c.type, c.value);
        mtp_sony_compute_str(device, text, value, c.code);
        EXPECT_STREQ(string_cstr(text), c.text);
        string_term(text);
        mtpvalue_free(value);
    }
    // Outside the Sony space the Sony codes fall through to the generic texts.
    device.protocol = MTPPROTOCOL_Standard;
    string_t generic;
    string_t sony;
    string_init(generic);
    string_init(sony);
    MtpValue value = int_value(MTPDATATYPE_UINT32, 0x00FFFFFF);
    // The value 0x00FFFFFF with this code is AUTO in the Sony space, as in the table above.
    // Comparing with the generic function's own output, instead of a fixed text, keeps the test
    // valid if the generic text changes.
    mtp_sony_compute_str(device, sony, value, 0xD21E);
    mtp_generic_compute_str(device, generic, value, 0xD21E);
    EXPECT_STREQ(string_cstr(sony), string_cstr(generic));
    string_term(generic);
    string_term(sony);
}

// ---- the road of one photo ----

TEST_F(SonyTest, APhotoGoesFromTheShutterToItsFile) {
    startBody();
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
    // This cycle polls the pending transfers, finds the photo the body made on the full press and
    // queues its download. The capture stays open until the queue in the camera is empty.
    cycle();
    ASSERT_EQ(array_size(device.pending_downloads), 1u) << log.text();
    mtpobject_t* photo = array_get(device.pending_downloads, 0).object;
    EXPECT_EQ(mtpobject_info(*photo).handle, 0xFFFFC001u);
    download_on_thread(device);
    // The download has taken the photo out of the camera, so this poll reads an empty queue and
    // closes the capture. Unlike the earlier capture test, nothing sets the property by hand here.
    cycle();
    EXPECT_FALSE(device.camera.capture.is_pending) << "the emptied transfer queue ends the capture";
    ASSERT_TRUE(photo->is_saved);
    // The saved file is compared byte for byte with the picture the test camera served; cmp exits
    // with 0 when they are equal, and its output is shown if they are not.
    const ChildResult same =
        run_child({"cmp", mtpobject_photo(*photo).filename.path.cstr, test_camera_data("capture.jpg")});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(body->value(PROP_PendingTransfers), 0u);
}

TEST_F(SonyTest, NoPhotoIsLostWhenItsDownloadFails) {
    startBody();
    // The checks themselves are in run_shot_faults. This test gives it the connected Sony body and
    // the property by which that body reports photos still waiting in the camera.
    run_shot_faults(faultBody(), *body, PROP_PendingTransfers);
}

} // namespace
} // namespace qm::test
