// The device record without a camera: capabilities from the hook table, the hook reset, and the
// camera record setters with their update bits.

#include "qm/core/enums.h"
#include "qm/mtp/mtpdevice.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"

#include <functional>
#include <string>

namespace qm {
namespace {

// Each test starts from a freshly initialised device record and the services CoreTest sets up,
// with no camera attached. The tests change the record directly and then look at
// device.update_flags, the camera fields or the captured log.
class MtpDeviceRecordTest : public test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        mtp_device_init(device);
        // The serial has to be set before the tests run, because the log checks look for it as the
        // prefix, as in "42] liveview status changed".
        string_copy_cstr(device.camera.serial, "42");
        // Comes last, so that update bits raised while the record was being initialised cannot
        // show up in a test's own checks.
        mtp_device_reset_counters(device);
    }
    void TearDown() override {
        // The device is torn down before CoreTest, the reverse of SetUp, so the core services are
        // still there while the record is released.
        mtp_device_reset_counters(device);
        mtp_device_term(device);
        CoreTest::TearDown();
    }
    mtpdevice_t device;
};

// Fills hook slots that take only the device. What counts for a capability is that a slot is
// filled, so the body has nothing to do beyond matching the signature.
bool yes(mtpdevice_t&) {
    return true;
}
bool yes_bool(mtpdevice_t&, bool) {
    return true;
}

// Each case fills a few hook slots, or binds one property, derives the capabilities and reads back
// a single flag. The negative rows matter as much as the positive ones: bulb needs both its start
// and its end hook, while power zoom needs a way to move and is not offered for a stop hook alone.
TEST_F(MtpDeviceRecordTest, CapabilitiesFollowTheFilledSlots) {
    struct Case {
        const char* name;
        // Runs after the hook reset, so the slots it fills are the only difference from the
        // defaults.
        std::function<void(mtpdevice_t&)> fill;
        std::function<bool(const camera_t&)> capability;
        bool expected;
    };
    const Case cases[] = {
        {"bulb with start only", [](mtpdevice_t& d) { d.hooks.start_bulb = yes; },
         [](const camera_t& c) { return c.bulb.is_supported; }, false},
        {"bulb with end only", [](mtpdevice_t& d) { d.hooks.end_bulb = yes; },
         [](const camera_t& c) { return c.bulb.is_supported; }, false},
        {"bulb with both",
         [](mtpdevice_t& d) {
             // Both slots are needed here; the two rows before this one show that either of them
             // alone leaves bulb unsupported.
             d.hooks.start_bulb = yes;
             d.hooks.end_bulb = yes;
         },
         [](const camera_t& c) { return c.bulb.is_supported; }, true},
        {"power zoom by position",
         [](mtpdevice_t& d) { d.hooks.powerzoom_to = [](mtpdevice_t&, s32) { return true; }; },
         [](const camera_t& c) { return c.powerzoom.is_supported; }, true},
        {"power zoom by direction",
         [](mtpdevice_t& d) { d.hooks.powerzoom_move = [](mtpdevice_t&, u8) { return true; }; },
         [](const camera_t& c) { return c.powerzoom.is_supported; }, true},
        {"power zoom stop alone", [](mtpdevice_t& d) { d.hooks.powerzoom_stop = yes; },
         [](const camera_t& c) { return c.powerzoom.is_supported; }, false},
        {"autofocus", [](mtpdevice_t& d) { d.hooks.autofocus = yes; },
         [](const camera_t& c) { return c.autofocus.is_supported; }, true},
        {"live view", [](mtpdevice_t& d) { d.hooks.enable_liveview = yes_bool; },
         [](const camera_t& c) { return c.liveview.is_supported; }, true},
        {"live view zoom", [](mtpdevice_t& d) { d.hooks.enable_liveview_zoom = yes_bool; },
         [](const camera_t& c) { return c.liveview.zoom_is_supported; }, true},
        {"depth of field", [](mtpdevice_t& d) { d.hooks.enable_liveview_dof = yes_bool; },
         [](const camera_t& c) { return c.liveview.dof_is_supported; }, true},
        {"focus", [](mtpdevice_t& d) { d.hooks.move_liveview_focus = [](mtpdevice_t&, u8) { return true; }; },
         [](const camera_t& c) { return c.liveview.focus_is_supported; }, true},
        {"video", [](mtpdevice_t& d) { d.hooks.enable_video = yes_bool; },
         [](const camera_t& c) { return c.video.is_supported; }, true},
        {"shutter button",
         [](mtpdevice_t& d) { d.hooks.set_shutter_button = [](mtpdevice_t&, u8) { return true; }; },
         [](const camera_t& c) { return c.shutterbutton.is_supported; }, true},
        {"mirror lock-up bound",
         [](mtpdevice_t& d) { d.camera_properties[CAMERAPROPERTYTYPE_MirrorLockup].primary = 0xD1BC; },
         [](const camera_t& c) { return c.mirror_lockup.is_supported; }, true},
        {"mirror lock-up unbound", [](mtpdevice_t&) {},
         [](const camera_t& c) { return c.mirror_lockup.is_supported; }, false},
    };
    for (const Case& c : cases) {
        // Without this the slots of earlier cases would pile up: start_bulb from the first row
        // together with end_bulb from the second would make bulb supported where false is
        // expected. The last row also relies on it to drop the 0xD1BC binding made by the row
        // before.
        mtp_device_reset_hooks(device);
        camera_t& cam = device.camera; // capabilities are sticky: start each case without any
        cam.bulb.is_supported = cam.powerzoom.is_supported = cam.autofocus.is_supported = false;
        cam.liveview.is_supported = cam.liveview.zoom_is_supported = cam.liveview.dof_is_supported = false;
        cam.liveview.focus_is_supported = cam.video.is_supported = cam.shutterbutton.is_supported = false;
        cam.mirror_lockup.is_supported = false;
        c.fill(device);
        // Filling a slot does not touch the camera record by itself; the flags follow from this
        // call, so it must come after the fill.
        mtp_device_derive_capabilities(device);
        EXPECT_EQ(c.capability(device.camera), c.expected) << c.name;
    }
    // A capability already set stays set.
    device.camera.autofocus.is_supported = true;
    // With the slot empty, nothing in the hook table asks for autofocus any more, so the true seen
    // below can only be the value that was there before.
    device.hooks.autofocus = nullptr;
    mtp_device_derive_capabilities(device);
    EXPECT_TRUE(device.camera.autofocus.is_supported);
}

// Every field set here gets a value that differs from what the reset should leave, so a field that
// the reset forgets makes its check fail instead of passing by chance.
TEST_F(MtpDeviceRecordTest, HookResetClearsTheSessionState) {
    device.has_communication_issues = true;
    device.fatal_errors = 2;
    device.task_pending = true;
    device.latch_index = 4;
    device.storage_mode = STORAGEMODE_Card;
    // Live view has to be on beforehand, since the log line and the update bit checked below
    // report a change from on to off.
    device.camera.liveview.is_enabled = true;
    device.camera.liveview.num_frames = 9;
    device.camera.mirror_lockup.is_enabled = true;
    device.hooks.capture = yes;
    device.camera.battery.power_source = POWERSOURCE_Battery;
    device.camera.battery.level = 80;
    // Capturing starts right before the reset, so the count below covers only what the reset
    // itself logs.
    test::LogCapture log(LOGCATEGORY_Camera);
    mtp_device_reset_hooks(device);
    EXPECT_FALSE(device.has_communication_issues);
    EXPECT_EQ(device.fatal_errors, 0);
    EXPECT_FALSE(device.task_pending);
    EXPECT_EQ(device.latch_index, -1);
    EXPECT_EQ(device.storage_mode, MTPDEVICE_StorageNotSet);
    EXPECT_EQ(device.hooks.capture, nullptr);
    EXPECT_FALSE(device.camera.liveview.is_enabled);
    EXPECT_EQ(device.camera.liveview.num_frames, 0u);
    EXPECT_FALSE(device.camera.mirror_lockup.is_enabled);
    // Not reported yet: unknown, never an empty battery that would warn of low power.
    EXPECT_EQ(device.camera.battery.power_source, POWERSOURCE_Unknown);
    EXPECT_EQ(device.camera.battery.level, 0);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "42] liveview status changed: disabled"), 1u) << log.text();
    EXPECT_TRUE(device.update_flags & (CAMERAUPDATEFLAG_Liveview | CAMERAUPDATEFLAG_MirrorLockup));
}

// The serial number a camera gives is the prefix of its log lines: it shows escaped, so a camera
// cannot start a line of its own.
TEST_F(MtpDeviceRecordTest, ASerialNumberWithControlCharactersShowsEscapedInLogLines) {
    // The newline would end the log line early and make the rest of the serial look like an entry
    // of its own if it were written out unchanged.
    string_copy_cstr(device.camera.serial, "7\n[Error] forged");
    device.camera.liveview.is_enabled = true;
    test::LogCapture log(LOGCATEGORY_Camera);
    mtp_device_reset_hooks(device);
    // The newline byte 0x0A is expected as the four characters \x0a; the doubled backslash in the
    // literal stands for one backslash in the log.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "7\\x0a[Error] forged] liveview status changed: disabled"), 1u)
        << log.text();
    // One line in total shows that the serial did not split the entry in two.
    EXPECT_EQ(log.lines().size(), 1u) << log.text();
}

// Each setter is called twice with the same arguments. The first call must raise exactly its own
// bits, and the second must raise none unless the row is marked as always raising.
TEST_F(MtpDeviceRecordTest, SettersRaiseTheirBitsOnlyForChanges) {
    struct Case {
        const char* name;
        std::function<void(mtpdevice_t&)> set;
        u32 bits;
        // True for setters that raise their bits on each call even when the values are the same,
        // such as the batch number and the frame counter.
        bool always;
    };
    // All rows work on one device and its state carries over from row to row. A new row with
    // always set to false must therefore change something that earlier rows have not already set,
    // or its first call raises no bit.
    const Case cases[] = {
        {"battery", [](mtpdevice_t& d) { camera_set_battery(d, POWERSOURCE_AC, 100); },
         CAMERAUPDATEFLAG_Battery, false},
        {"bulb", [](mtpdevice_t& d) { camera_set_bulb_enabled(d, true); }, CAMERAUPDATEFLAG_Bulb, false},
        {"live view", [](mtpdevice_t& d) { camera_set_liveview_enabled(d, true); }, CAMERAUPDATEFLAG_Liveview,
         false},
        {"live view status", [](mtpdevice_t& d) { camera_set_liveview_status(d, true, true, false); },
         CAMERAUPDATEFLAG_Liveview, false},
        {"geometry", [](mtpdevice_t& d) { camera_set_liveview_geometry(d, 6000, 4000, Rect2(), Rect2()); },
         CAMERAUPDATEFLAG_Liveview, false},
        {"mirror", [](mtpdevice_t& d) { camera_set_mirrorlockup(d, true, true, false); },
         CAMERAUPDATEFLAG_MirrorLockup, false},
        {"shutter button", [](mtpdevice_t& d) { camera_set_shutter_button(d, true, SHUTTERBUTTON_Half); },
         CAMERAUPDATEFLAG_ShutterButton, false},
        {"photos per capture", [](mtpdevice_t& d) { camera_set_photos_per_capture(d, 2); },
         CAMERAUPDATEFLAG_Status, false},
        {"power zoom", [](mtpdevice_t& d) { camera_set_powerzoom_position(d, 30, 50); },
         CAMERAUPDATEFLAG_PowerZoom, false},
        {"video", [](mtpdevice_t& d) { camera_set_video_status(d, true, false); }, CAMERAUPDATEFLAG_Video,
         false},
        {"batch", [](mtpdevice_t& d) { camera_set_batch_num(d, 7); }, CAMERAUPDATEFLAG_Status, true},
        {"frame", [](mtpdevice_t& d) { camera_count_liveview_frame(d); },
         CAMERAUPDATEFLAG_LiveviewImage | CAMERAUPDATEFLAG_Liveview, true},
        {"fps", [](mtpdevice_t& d) { camera_set_liveview_fps(d, -1, 30); }, CAMERAUPDATEFLAG_Liveview, true},
    };
    for (const Case& c : cases) {
        mtp_device_reset_counters(device);
        c.set(device);
        EXPECT_EQ(device.update_flags, c.bits) << c.name << ": first call";
        // Clears the bits of the first call so that the second one is measured alone.
        mtp_device_reset_counters(device);
        c.set(device);
        EXPECT_EQ(device.update_flags, c.always ? c.bits : 0u) << c.name << ": same values again";
    }
    // The test never sets 20 itself: it is the rate the record already held, and the -1 passed in
    // the fps row must not replace it, although the 30 in the same call is taken over.
    EXPECT_EQ(device.camera.liveview.fps, 20u) << "a negative rate leaves it unchanged";
    EXPECT_EQ(device.camera.liveview.video_fps, 30u);
    EXPECT_EQ(device.camera.photos_per_capture, 2u);
    // The second argument of camera_set_powerzoom_position is the target, so 30, 50 leaves 50
    // here.
    EXPECT_EQ(device.camera.powerzoom.target, 50);
}

// Setting an error moves Ready to Error and clearing it moves Error back to Ready. Busy and
// Disconnected are kept, so an error report does not hide those states.
TEST_F(MtpDeviceRecordTest, ErrorStatusOnlyTogglesReady) {
    struct Case {
        CameraStatus from;
        bool error;
        CameraStatus to;
    };
    const Case cases[] = {
        {CAMERASTATUS_Ready, true, CAMERASTATUS_Error},
        {CAMERASTATUS_Error, false, CAMERASTATUS_Ready},
        {CAMERASTATUS_Busy, true, CAMERASTATUS_Busy},
        {CAMERASTATUS_Disconnected, true, CAMERASTATUS_Disconnected},
        {CAMERASTATUS_Ready, false, CAMERASTATUS_Ready},
    };
    for (const Case& c : cases) {
        // The starting status is written straight into the record and the counters are cleared
        // afterwards, so the bits seen below come from camera_set_error alone.
        device.camera.status = c.from;
        mtp_device_reset_counters(device);
        camera_set_error(device, c.error);
        EXPECT_EQ(device.camera.status, c.to) << int(c.from) << " " << c.error;
        // The status bit must go with a real change: Ready to Error raises it, while Busy staying
        // Busy raises nothing.
        EXPECT_EQ(device.update_flags, c.from != c.to ? u32(CAMERAUPDATEFLAG_Status) : 0u);
    }
}

} // namespace
} // namespace qm
