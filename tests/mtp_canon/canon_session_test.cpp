// The Canon driver's setup and session against the test camera's Canon body: the hook table a
// DeviceInfo gives, open with its deferrals and the serial number from the event stream, connect and
// close as recorded exchanges.

#include "canon_fixture.h"
#include "qm/mtp/generic/mtpgeneric.h"

namespace qm::test {
namespace {

// Drives the Canon driver against a simulated camera body and checks what it leaves in the device:
// hooks, session flags, deferred queues, the stored serial number and the operations sent. Most
// tests shape a body through CanonBodyOptions, open the device and then compare device state with
// the exchanges the camera recorded. Opening and connecting are separate steps: open reads the
// event stream and switches the camera's modes on, while connect sends the session's capacity and
// storage destination. Records must therefore be queued and properties added before open, and the
// recorded transactions cleared just before the step being measured.
constexpr u16 OPC_GetPartialObjectEx = 0x9107;
constexpr u16 OPC_GetDeviceInfoEx = 0x9108;

// Gives the tests a non-null value for the powerzoom_to slot, which Canon setup leaves null. If
// the slot still holds it afterwards, setup skipped the slot instead of writing null to it.
bool dummy_powerzoom(mtpdevice_t&, s32) {
    return true;
}

using capture_fn = bool (*)(mtpdevice_t&);

// Pairs the operations a body lists with the hooks expected from them. A true flag expects the
// Canon hook, except generic_download, where true expects the generic pair. A null autofocus means
// both an empty slot and autofocus reported as unsupported.
struct SetupCase {
    const char* name;
    CanonBodyOptions options;
    capture_fn capture;
    bool generic_download;
    bool canon_poll;
    bool canon_settings;
    bool release_on_off; // bulb and the shutter button
    capture_fn autofocus;
    bool liveview;
};

class CanonSetupTest : public CanonTest, public testing::WithParamInterface<SetupCase> {};

// Capture falls back in steps: the Canon capture needs RemoteReleaseOn and RemoteReleaseOff, the
// single RemoteRelease comes next, and the generic capture is last. Autofocus prefers 0x9154, then
// a half press through the release pair, then nothing. RemoteReleaseAlone still has autofocus
// because 0x9154 does not depend on the release pair. CodesWithHighBits expects the same hooks as
// LiveView, so the upper 16 bits of a listed code, here 0xABCD, must not take part in matching.
const SetupCase setup_cases[] = {
    {"FullBody", {}, mtp_canon_capture, false, true, true, true, mtp_canon_autofocus_doaf, false},
    {"NoReleaseNoChunkedDownload",
     {.release_operations = false, .partial_object_ex = false},
     mtp_generic_capture,
     true,
     true,
     true,
     false,
     mtp_canon_autofocus_doaf,
     false},
    {"RemoteReleaseAlone",
     {.removed_operations = {OPC_RemoteReleaseOn}},
     mtp_canon_capture_remote_release,
     false,
     true,
     true,
     false,
     mtp_canon_autofocus_doaf,
     false},
    {"RemoteReleaseOnWithoutOff",
     {.removed_operations = {OPC_RemoteReleaseOff, OPC_RemoteRelease}},
     mtp_generic_capture,
     false,
     true,
     true,
     false,
     mtp_canon_autofocus_doaf,
     false},
    {"HalfPressAutofocus",
     {.removed_operations = {0x9154}},
     mtp_canon_capture,
     false,
     true,
     true,
     true,
     mtp_canon_autofocus_half_press,
     false},
    {"NoAutofocus",
     {.release_operations = false, .removed_operations = {0x9154}},
     mtp_generic_capture,
     false,
     true,
     true,
     false,
     nullptr,
     false},
    {"LiveView",
     {.liveview = true},
     mtp_canon_capture,
     false,
     true,
     true,
     true,
     mtp_canon_autofocus_doaf,
     true},
    {"NoGetEvent",
     {.removed_operations = {OPC_GetEvent}},
     mtp_canon_capture,
     false,
     false,
     true,
     true,
     mtp_canon_autofocus_doaf,
     false},
    {"NoGetDeviceInfoEx",
     {.removed_operations = {OPC_GetDeviceInfoEx}},
     mtp_canon_capture,
     false,
     true,
     false,
     true,
     mtp_canon_autofocus_doaf,
     false},
    {"CodesWithHighBits",
     {.ex_code_high_bits = 0xABCD0000, .liveview = true},
     mtp_canon_capture,
     false,
     true,
     true,
     true,
     mtp_canon_autofocus_doaf,
     true},
};

INSTANTIATE_TEST_SUITE_P(Bodies, CanonSetupTest, testing::ValuesIn(setup_cases),
                         [](const testing::TestParamInfo<SetupCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_P(CanonSetupTest, SetupFillsTheTableFromTheListedCodes) {
    const SetupCase& c = GetParam();
    // The body has to exist with its options before open, because the hook table is filled from
    // the operations and properties it lists during open.
    body = std::make_unique<CanonBody>(camera, c.options);
    ASSERT_TRUE(open());
    const mtpdevicehooks_t& h = device.hooks;
    EXPECT_EQ(h.open, mtp_canon_open);
    EXPECT_EQ(h.connect, mtp_canon_connect);
    EXPECT_EQ(h.close, mtp_canon_close);
    EXPECT_EQ(h.read_devicepropdesc, mtp_canon_read_devicepropdesc);
    EXPECT_EQ(h.write_devicepropvalue, mtp_canon_write_devicepropvalue);
    EXPECT_EQ(h.complete_transfer, mtp_canon_complete_transfer);
    EXPECT_EQ(h.compute_str, mtp_canon_compute_str);
    EXPECT_EQ(h.record_error, mtp_canon_record_error);
    EXPECT_EQ(h.query_storage, mtp_generic_query_storage);
    EXPECT_EQ(h.handle_event, nullptr);
    EXPECT_EQ(h.capture, c.capture);
    // Download and save are compared as equalities against the flag, once for the generic and once
    // for the Canon hook. This pins both directions: a row expecting one pair also fails if the
    // other is installed, and the two slots cannot come from different drivers.
    EXPECT_EQ(h.download_object == mtp_generic_download_object, c.generic_download);
    EXPECT_EQ(h.save_object == mtp_generic_save_object, c.generic_download);
    EXPECT_EQ(h.download_object == mtp_canon_download_object, !c.generic_download);
    EXPECT_EQ(h.save_object == mtp_canon_save_object, !c.generic_download);
    // Without GetEvent in the operation list there is nothing for the Canon poll to call, so the
    // NoGetEvent row expects the generic poll here while its other Canon hooks stay in place.
    EXPECT_EQ(h.poll_events == mtp_canon_poll_events, c.canon_poll);
    EXPECT_EQ(h.poll_events == mtp_generic_poll_events, !c.canon_poll);
    EXPECT_EQ(device.partial_transfer_size, MTP_CANON_CHUNK_SIZE);
    // Bulb and the shutter button need both release operations; autofocus DoAf, else them.
    EXPECT_EQ(h.start_bulb == mtp_canon_start_bulb && h.end_bulb == mtp_canon_end_bulb, c.release_on_off);
    EXPECT_EQ(h.set_shutter_button == mtp_canon_set_shutter_button, c.release_on_off);
    EXPECT_EQ(device.camera.bulb.is_supported, c.release_on_off);
    EXPECT_EQ(device.camera.shutterbutton.is_supported, c.release_on_off);
    EXPECT_EQ(h.autofocus, c.autofocus);
    EXPECT_EQ(device.camera.autofocus.is_supported, c.autofocus != nullptr);
    // Live view, its controls and movies by the listed properties and operations.
    EXPECT_EQ(h.enable_liveview == mtp_canon_enable_liveview, c.liveview);
    EXPECT_EQ(h.update_liveview == mtp_canon_update_liveview, c.liveview);
    EXPECT_EQ(h.get_liveview_image == mtp_canon_get_liveview_image, c.liveview);
    EXPECT_EQ(h.enable_liveview_zoom == mtp_canon_enable_liveview_zoom, c.liveview);
    EXPECT_EQ(h.set_liveview_position == mtp_canon_set_liveview_position, c.liveview);
    EXPECT_EQ(h.move_liveview_focus == mtp_canon_move_liveview_focus, c.liveview);
    EXPECT_EQ(h.enable_liveview_dof == mtp_canon_enable_liveview_dof, c.liveview);
    EXPECT_EQ(h.enable_video == mtp_canon_enable_video && h.update_video == mtp_canon_update_video,
              c.liveview);
    EXPECT_EQ(device.camera.liveview.is_supported, c.liveview);
    EXPECT_EQ(h.powerzoom_to, nullptr);
    // The Canon codes of GetDeviceInfoEx: battery, clock and the settings.
    EXPECT_EQ(h.update_battery == mtp_canon_update_battery, c.canon_settings);
    EXPECT_EQ(h.read_clock == mtp_canon_read_clock, c.canon_settings);
    EXPECT_EQ(mtpdeviceinfo_has_property(device.device_info, 0xD11C), c.canon_settings);
    EXPECT_EQ(mtpdeviceinfo_has_event(device.device_info, 0xC189), c.canon_settings);
    const MtpProperty* settings = device.camera_properties;
    // Aperture has a standard code to fall back on, 0x5007, when GetDeviceInfoEx is absent.
    // Quality, Storage and MirrorLockup have no such fallback and end up with no primary code at
    // all.
    EXPECT_EQ(settings[CAMERAPROPERTYTYPE_Aperture].primary, c.canon_settings ? 0xD101 : 0x5007);
    EXPECT_EQ(settings[CAMERAPROPERTYTYPE_Quality].primary, c.canon_settings ? 0xD120 : MTPPROPERTYCODE_None);
    EXPECT_EQ(settings[CAMERAPROPERTYTYPE_Storage].primary, c.canon_settings ? 0xD11C : MTPPROPERTYCODE_None);
    EXPECT_EQ(settings[CAMERAPROPERTYTYPE_Storage].refresh == mtp_canon_storage_refresh, c.canon_settings);
    // The step hook is expected in each row, also where Storage has no primary code, unlike the
    // refresh hook one line up, which depends on the Canon settings.
    EXPECT_EQ(settings[CAMERAPROPERTYTYPE_Storage].step_hook, mtp_generic_enum_step);
    EXPECT_EQ(settings[CAMERAPROPERTYTYPE_MirrorLockup].primary,
              c.canon_settings ? 0xD1BF : MTPPROPERTYCODE_None);
    EXPECT_EQ(device.camera.mirror_lockup.is_supported, c.canon_settings);
    EXPECT_EQ(settings[CAMERAPROPERTYTYPE_ColourTemperature].primary, MTPPROPERTYCODE_None);
}

// Setup runs more than once on the same device, so it must write the slots it does not use as
// well. Otherwise a hook from an earlier setup would stay callable. The test dirties slots and
// repeats setup twice, first by a direct call and then through the update that follows a
// DeviceInfo request.
TEST_F(CanonTest, EverySetupWritesEverySlot) {
    ASSERT_TRUE(openBody());
    device.hooks.powerzoom_to = dummy_powerzoom;
    device.hooks.handle_event = mtp_generic_handle_event;
    mtp_canon_setup(device);
    EXPECT_EQ(device.hooks.powerzoom_to, nullptr);
    EXPECT_EQ(device.hooks.handle_event, nullptr);
    EXPECT_EQ(device.hooks.poll_events, mtp_canon_poll_events);
    EXPECT_EQ(device.partial_transfer_size, MTP_CANON_CHUNK_SIZE);
    // The re-setup after DeviceInfoChanged.
    camera.setDeviceInfo(camera.deviceInfo(), true);
    // Opening alone leaves the device disconnected when no work was deferred, so the test connects
    // explicitly before it asks for the refresh.
    ASSERT_TRUE(mtp_device_connect(device));
    device.hooks.powerzoom_to = dummy_powerzoom;
    // Raising the request flag by hand takes the path of a changed DeviceInfo: the next update
    // handles the request and runs setup again, which is what must clear the dirtied slot.
    device.request_flags |= MTPREQUEST_DeviceInfo;
    mtp_device_update(device);
    EXPECT_EQ(device.hooks.powerzoom_to, nullptr);
    EXPECT_EQ(device.hooks.complete_transfer, mtp_canon_complete_transfer);
    EXPECT_TRUE(mtpdeviceinfo_has_property(device.device_info, 0xD120));
}

// The row is an index into mtp_models. MTPMODEL_Count lies one past the last entry and selects a
// name that matches no model.
struct EvfCase {
    u16 row;
    bool evf;
};

class CanonEvfTest : public CanonTest, public testing::WithParamInterface<EvfCase> {};

// Rows 45 and 46 sit on either side of the change in live view style, so an off-by-one in the
// driver's comparison fails here. An unknown model must come out as false, even though its row
// number is above 46.
INSTANTIATE_TEST_SUITE_P(Rows, CanonEvfTest,
                         testing::Values(EvfCase{45, false}, EvfCase{46, true}, EvfCase{66, true},
                                         EvfCase{MTPMODEL_Count, false}));

TEST_P(CanonEvfTest, EvfStyleFollowsTheModelRow) {
    const EvfCase c = GetParam();
    const std::string model =
        c.row < MTPMODEL_Count ? std::string("Canon EOS ") + mtp_models[c.row].name.cstr : "Canon Zzyzx";
    ASSERT_TRUE(openBody({.model = model}));
    EXPECT_EQ(device.model, c.row < MTPMODEL_Count ? c.row : u16(MTPDEVICE_ModelNone));
    EXPECT_EQ(device.canon.evf_style, c.evf);
}

TEST_F(CanonTest, OpenSwitchesModesOnAndDefersObjectsAndTransfers) {
    LogCapture log(LOGCATEGORY_Camera);
    body = std::make_unique<CanonBody>(camera, CanonBodyOptions{});
    const u32 card = camera.addObject(test_object_bytes(pattern_bytes(300), "IMG_0007.JPG"));
    // The handle is set explicitly rather than left to the camera, since the transfer record
    // queued below must name the same object.
    const u32 memory = camera.addObject([] {
        TestObject o = test_object_bytes(pattern_bytes(500, 3), "IMG_0008.JPG");
        o.handle = 0xFFFF0001;
        return o;
    }());
    // Both records are queued before open, so they arrive while the session is still being set up.
    // Open must then put them in the deferred lists instead of handling them at once.
    body->queueRecord(canon_object_added(CANON_ObjectAddedEx, card, 300, "IMG_0007.JPG"));
    body->queueRecord(canon_transfer(CANON_RequestObjectTransfer, memory, 0x3801, 500));
    ASSERT_TRUE(open());
    EXPECT_EQ(calls(OPC_GetEvent), 2u);
    EXPECT_TRUE(logged(log, LOGLEVEL_Info, "] Canon remote mode: enabled"));
    EXPECT_TRUE(logged(log, LOGLEVEL_Info, "] Canon event mode: enabled"));
    EXPECT_TRUE(logged(log, LOGLEVEL_Info, "Canon object deferred: " + std::to_string(card)));
    // The logged name comes from the transfer record, which was built without a file name, and not
    // from the object itself. That is why it reads IMG_0000.JPG although the object is
    // IMG_0008.JPG.
    EXPECT_TRUE(
        logged(log, LOGLEVEL_Info, "Canon transfer deferred: " + std::to_string(memory) + " - IMG_0000.JPG"));
    // AutoConnect is off: the deferred work made the device connect.
    EXPECT_TRUE(device.is_open);
    EXPECT_FALSE(device.connect_after_open);
    EXPECT_EQ(numObjects(), 0u);
    log.clear();
    // The first event read after open works through both lists: the two objects appear and the
    // lists must be empty afterwards, or the next read would process them again.
    mtp_canon_get_event(device);
    const std::string text = log.text();
    EXPECT_NE(text.find("] Processing 1 deferred transfers"), std::string::npos) << text;
    EXPECT_NE(text.find("] Processing 1 deferred objects"), std::string::npos) << text;
    ASSERT_EQ(numObjects(), 2u);
    EXPECT_EQ(array_size(device.canon.deferred_transfers), 0u);
    EXPECT_EQ(array_size(device.canon.deferred_objects), 0u);
    // The test ends without carrying the downloads through, so they are cancelled before the
    // fixture is torn down.
    mtp_device_cancel_downloads(device);
}

// The camera's remote and event modes are on after open even though the device does not count as
// connected. The opening flag must be cleared as well, as it marks the phase in which work is
// deferred.
TEST_F(CanonTest, OpenWithoutDeferredWorkLeavesTheCameraDisconnected) {
    ASSERT_TRUE(openBody());
    EXPECT_FALSE(device.is_open);
    EXPECT_TRUE(body->remoteMode());
    EXPECT_TRUE(body->eventMode());
    EXPECT_FALSE(device.canon.opening);
}

// The reported text is normalised before use: surrounding spaces and leading zeros go, so "
// 0099887766 " becomes 99887766. The same text must reach both the camera and its database row.
TEST_F(CanonTest, SerialNumberFromTheEventStreamNamesACameraWithoutOne) {
    ASSERT_TRUE(openBody({.serial = "", .reported_serial = " 0099887766 "}));
    EXPECT_STREQ(device.camera.serial.cstr, "99887766");
    EXPECT_FALSE(device.serial_missing);
    EXPECT_EQ(sql("SELECT serial_number FROM cameras;"), "99887766\n");
    EXPECT_GE(calls(OPC_RequestDevicePropValue), 1u);
}

TEST_F(CanonTest, ASerialNumberReportedReplacesTheDeviceInfoOne) {
    ASSERT_TRUE(openBody({.serial = "111", .reported_serial = "222"}));
    EXPECT_STREQ(device.camera.serial.cstr, "222");
    EXPECT_EQ(sql("SELECT serial_number FROM cameras;"), "222\n");
}

// With neither source giving a serial number the camera cannot be identified, so open fails and no
// row is written.
TEST_F(CanonTest, AnEmptySerialNumberReportedKeepsTheCameraUnnamed) {
    EXPECT_FALSE(openBody({.serial = "", .reported_serial = ""}));
    EXPECT_EQ(sql("SELECT count(*) FROM cameras;"), "0\n");
}

TEST_F(CanonTest, ConnectAndCloseAsRecordedExchanges) {
    ASSERT_TRUE(openBody());
    // Open has already sent both mode operations. Clearing the record here makes the counts below
    // those of connect alone.
    camera.clearTransactions();
    ASSERT_TRUE(mtp_device_connect(device));
    const std::vector<std::vector<u32>> modes = paramsOf(OPC_SetRemoteMode);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0], std::vector<u32>({1}));
    EXPECT_EQ(paramsOf(OPC_SetEventMode), std::vector<std::vector<u32>>({{1}}));
    const std::vector<std::vector<u32>> capacity = paramsOf(OPC_PCHDDCapacity);
    ASSERT_EQ(capacity.size(), 2u); // at connect, after the Storage choice
    EXPECT_EQ(capacity[0], std::vector<u32>({0x4FFFFFFF, 0x1000, 1}));
    // Storage "Disk": CaptureDestination 4 as one 12-byte record.
    const std::vector<Bytes> writes = body->propertyWrites();
    ASSERT_EQ(writes.size(), 1u);
    // The record is three 32-bit words, its own length, the property code and the value, so the
    // length is 3 * 4 = 12.
    EXPECT_EQ(writes[0], le32({12, 0xD11C, 4}));
    // The operation carries no parameters, since the property code travels inside the data record.
    EXPECT_EQ(paramsOf(OPC_SetDevicePropValueEx)[0], std::vector<u32>{});
    mtp_device_update(device);
    EXPECT_EQ(setting(CAMERAPROPERTYTYPE_Storage), "Disk");
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);
    EXPECT_EQ(device.canon.destination_mode, 1);

    camera.clearTransactions();
    mtp_device_close(device);
    EXPECT_EQ(paramsOf(OPC_SetRemoteMode), std::vector<std::vector<u32>>({{0}}));
    EXPECT_EQ(paramsOf(OPC_SetEventMode), std::vector<std::vector<u32>>({{0}}));
    EXPECT_FALSE(body->remoteMode());
    EXPECT_FALSE(body->eventMode());
}

// Values from one session must not leak into the next. Each field is given a value it would not
// have by itself, then a close and connect must bring back the unset state: -1 for the numbers and
// false for the flag.
TEST_F(CanonTest, ConnectResetsTheSessionState) {
    startBody();
    device.canon.chosen_destination = 3;
    device.canon.saved_drive_mode = 7;
    device.canon.transfer_seen = true;
    device.canon.custom_function_id = 0x60F;
    mtp_device_close(device);
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_EQ(device.canon.saved_drive_mode, -1);
    EXPECT_FALSE(device.canon.transfer_seen);
    EXPECT_EQ(device.canon.custom_function_id, -1);
    EXPECT_EQ(device.canon.chosen_destination, -1); // Disk has a camera value of its own
}

} // namespace
} // namespace qm::test
