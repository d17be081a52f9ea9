// The Fujifilm driver's session against the test camera's Fujifilm body: the DeviceInfo corrections
// and the hook table a DeviceInfo gives, connect and close with the priority switch and its
// focus/release priorities, what can be written when, the lens's aperture list, value texts, the
// ControlMode and Storage settings and the battery.

#include "mtp_fujifilm/fujifilm_fixture.h"
#include "qm/core/buffer.h"
#include "qm/mtp/generic/mtpgeneric.h"

#include <algorithm>
#include <set>

namespace qm::test {
namespace {

// Each case takes codes out of the test camera's DeviceInfo or adds properties to it, opens the
// device and compares the hook and property tables that the open built. No connect is needed,
// because both tables are already filled when openBody returns.
TEST_F(FujifilmTest, TheSetupCorrectsTheDeviceInfoAndFillsTheTableFromTheListedCodes) {
    struct Case {
        const char* what;
        std::vector<u16> removed_operations;
        std::vector<u16> removed_properties;
        std::vector<TestPropDesc> added;
        // Each flag says whether the matching hook is expected. For save, autofocus and liveview,
        // false only means that the hook is not the named function; for zoom and position it means
        // the hook is null. Without 0x101C the live view, zoom and position hooks go together,
        // while without 0xD01B only zoom goes.
        bool save, autofocus, liveview, zoom, position;
        // The expected primary codes of DriveMode and ColourTemperature. 0x5000 is what a
        // setting's primary holds when no listed property backs it, so ColourTemperature has it
        // until 0xD017 is added.
        u16 drive, colour;
    };
    const Case cases[] = {
        {"everything", {}, {}, {}, true, true, true, true, true, 0xD201, 0x5000},
        {"no GetPartialObject", {0x101B}, {}, {}, false, true, true, true, true, 0xD201, 0x5000},
        {"no AFStatus", {}, {0xD209}, {}, true, false, true, true, true, 0xD201, 0x5000},
        {"no InitiateOpenCapture", {0x101C}, {}, {}, true, true, false, false, false, 0xD201, 0x5000},
        {"no LiveZoom", {}, {0xD01B}, {}, true, true, true, false, true, 0xD201, 0x5000},
        {"FocusArea0 in place of FocusAreaCurrent",
         {},
         {0xD395},
         {},
         true,
         true,
         true,
         true,
         true,
         0xD201,
         0x5000},
        {"StillCaptureMode without FunctionMode",
         {},
         {0xD201},
         {test_prop_enum(0x5013, MTPDATATYPE_UINT16, 1, {1, 2})},
         true,
         true,
         true,
         true,
         true,
         0x5013,
         0x5000},
        {"WBColorTuning",
         {},
         {},
         {test_prop_enum(0xD017, MTPDATATYPE_UINT16, 5000, {5000, 5500})},
         true,
         true,
         true,
         true,
         true,
         0xD201,
         0xD017},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The test framework has already run SetUp once and will run TearDown once more at the
        // end, so each pass tears down first and sets up last to keep the pairs balanced. The
        // camera is rebuilt in the same storage, which drops the properties that the pass before
        // added or removed while its address stays the same.
        TearDown();
        camera.~TestCamera();
        new (&camera) TestCamera();
        SetUp();
        // The additions must come before the open, as the tables are worked out there from the
        // listed codes.
        for (const TestPropDesc& desc : c.added)
            camera.addProperty(desc);
        // The capture has to exist before the open, since the messages counted below are logged
        // during it.
        LogCapture log(LOGCATEGORY_Camera);
        ASSERT_TRUE(openBody(
            {.removed_operations = c.removed_operations, .removed_properties = c.removed_properties}));
        EXPECT_EQ(log.count(LOGLEVEL_Info, "identified camera as: Fujifilm X-T4 (Fujifilm)"), 1u)
            << log.text();
        // rfind with position 0 matches only at the start of the line, and the comparison adds 0
        // or 1. The total is 12 in every case, so it does not depend on which codes the case took
        // away or added.
        size_t overrides = 0;
        for (const std::string& line : log.messages(LOGLEVEL_Info))
            overrides += line.rfind("overriding ", 0) == 0;
        EXPECT_EQ(overrides, 12u) << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Info, "overriding Fujifilm_LensEachOptZoomPosFNumberList to: supported"),
                  1u);
        EXPECT_TRUE(mtpdeviceinfo_has_property(device.device_info, 0xD347)) << "FocusArea0 marked supported";
        const mtpdevicehooks_t& h = device.hooks;
        // Comparing the equality itself with the flag checks both directions at once: the hook is
        // present when the code is listed and not that function when it is missing.
        EXPECT_EQ(h.save_object == mtp_generic_save_object, c.save);
        EXPECT_EQ(h.autofocus == mtp_fujifilm_autofocus, c.autofocus);
        EXPECT_EQ(h.enable_liveview == mtp_fujifilm_enable_liveview, c.liveview);
        EXPECT_EQ(h.get_liveview_image != nullptr, c.liveview);
        EXPECT_EQ(h.move_liveview_focus != nullptr, c.liveview);
        EXPECT_EQ(h.update_liveview != nullptr, c.liveview);
        EXPECT_EQ(h.enable_liveview_zoom != nullptr, c.zoom);
        EXPECT_EQ(h.set_liveview_position != nullptr, c.position);
        EXPECT_EQ(h.update_battery, mtp_fujifilm_update_battery) << "BatteryInfo is always marked supported";
        EXPECT_EQ(h.read_clock, nullptr) << "no DateTime listed";
        EXPECT_EQ(h.poll_events, mtp_fujifilm_poll_events);
        EXPECT_EQ(h.capture, mtp_fujifilm_capture);
        EXPECT_EQ(h.download_object, mtp_generic_download_object);
        EXPECT_EQ(h.compute_str, mtp_fujifilm_compute_str);
        EXPECT_EQ(h.complete_transfer, mtp_fujifilm_complete_transfer);
        EXPECT_EQ(h.start_bulb, nullptr);
        const MtpProperty* p = device.camera_properties;
        EXPECT_EQ(p[CAMERAPROPERTYTYPE_Aperture].primary, 0x5007);
        EXPECT_EQ(p[CAMERAPROPERTYTYPE_ShutterSpeed].primary, 0x500D);
        EXPECT_EQ(p[CAMERAPROPERTYTYPE_Quality].primary, 0xD018);
        EXPECT_EQ(p[CAMERAPROPERTYTYPE_Quality].secondary, 0x5003);
        EXPECT_EQ(p[CAMERAPROPERTYTYPE_Quality].refresh, mtp_generic_quality_refresh);
        EXPECT_EQ(p[CAMERAPROPERTYTYPE_Storage].primary, 0xD20C);
        EXPECT_EQ(p[CAMERAPROPERTYTYPE_ControlMode].primary, 0xD207);
        EXPECT_EQ(p[CAMERAPROPERTYTYPE_DriveMode].primary, c.drive);
        EXPECT_EQ(p[CAMERAPROPERTYTYPE_ColourTemperature].primary, c.colour);
        EXPECT_EQ(p[CAMERAPROPERTYTYPE_MirrorLockup].primary, 0x5000);
        EXPECT_EQ(p[CAMERAPROPERTYTYPE_ISO].primary, 0x5000) << "ExposureIndex not listed";
        for (u8 t = 0; t < CAMERA_NUM_PROPERTIES; ++t)
            EXPECT_EQ(p[t].compute_str, mtp_fujifilm_compute_str) << int(t);
        // The device is closed while its camera still exists; the next pass destroys and rebuilds
        // the camera.
        mtp_device_close(device);
    }
}

// The open derives focus support from the autofocus hook, and the connect then withdraws it
// because the camera is put in priority 1. Clearing the transactions between the two leaves only
// the writes of the connect to be checked.
TEST_F(FujifilmTest, ConnectLeavesTheCameraInCameraPriorityWithFocusReportedUnsupported) {
    ASSERT_TRUE(openBody());
    EXPECT_TRUE(device.camera.autofocus.is_supported) << "derived from the hook at setup";
    camera.clearTransactions();
    mtp_device_reset_counters(device);
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_EQ(writes(0xD207), (std::vector<s64>{1}));
    EXPECT_EQ(writes(0xD20C), (std::vector<s64>{4}));
    EXPECT_FALSE(device.camera.autofocus.is_supported);
    EXPECT_FALSE(device.camera.liveview.focus_is_supported);
    // The two bits are tested singly, so other update flags may be set without failing the test.
    EXPECT_NE(device.update_flags & 0x800, 0u);
    EXPECT_NE(device.update_flags & 0x2000, 0u);
    EXPECT_EQ(device.fujifilm.current_priority, 1);
    EXPECT_EQ(device.fujifilm.wanted_priority, 1);
    EXPECT_EQ(writes(0xD10B).size() + writes(0xD10A).size(), 0u) << "nothing forced in camera priority";
}

// Follows the AF-S and AF-C priorities (0xD10B and 0xD10A) through a whole connection. Entering
// priority 2 writes 1 to those that are not 1 yet, remembers the old value, and does so only the
// first time; closing writes the old value back. With AF-C preset to 1, only AF-S is written, from
// 2 to 1 and at the end back to 2.
TEST_F(FujifilmTest, PcPriorityForcesReleasePriorityOnceAndCloseRestoresIt) {
    startBody();
    body->setValue(0xD10A, test_int(MTPDATATYPE_UINT16, 1)); // AF-C already release priority
    LogCapture log(LOGCATEGORY_Camera);
    // Emptied so that the codes found below can only come from the priority switch.
    array_clear(device.refresh_codes);
    ASSERT_TRUE(mtp_fujifilm_set_priority(device, 2));
    EXPECT_EQ(writes(0xD207), (std::vector<s64>{2}));
    EXPECT_EQ(writes(0xD10B), (std::vector<s64>{1}));
    EXPECT_EQ(writes(0xD10A), (std::vector<s64>{})) << "AF-C was 1 already";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "FF00001] Fujifilm Fujifilm_AFS set to release priority: ok"), 1u)
        << log.text();
    std::set<u16> marked;
    for (const u16 code : device.refresh_codes)
        marked.insert(code);
    // A change of priority alters what can be written, so every setting backed by a property has
    // to be read again. Settings whose primary is 0x5000 have nothing to read and are skipped.
    for (const MtpProperty& property : device.camera_properties) {
        if (property.primary != 0x5000) {
            EXPECT_TRUE(marked.count(property.primary)) << property.primary;
        }
    }

    ASSERT_TRUE(mtp_fujifilm_set_priority(device, 1));
    ASSERT_TRUE(mtp_fujifilm_set_priority(device, 2));
    EXPECT_EQ(writes(0xD10B).size(), 1u) << "forced once per connection";

    // Closing from priority 1 is the harder path: the driver has to enter priority 2 by itself to
    // restore AF-S, then go back to 1.
    ASSERT_TRUE(mtp_fujifilm_set_priority(device, 1));
    camera.clearTransactions();
    mtp_device_close(device);
    // Collected by hand because writes() filters on one code and would lose the order between
    // different codes, which is what matters here.
    std::vector<std::pair<u16, s64>> sequence;
    for (const TestTransaction& t : camera.transactions())
        if (t.code == OPF_SetDevicePropValue && t.data_out.size() >= 2)
            sequence.push_back({u16(t.params[0]), s64(t.data_out[0] | (t.data_out[1] << 8))});
    EXPECT_EQ(sequence, (std::vector<std::pair<u16, s64>>{{0xD207, 2}, {0xD10B, 2}, {0xD207, 1}}))
        << "PC priority, the AF-S value back, camera priority";
    EXPECT_EQ(cameraValue(0xD10B), 2);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "FF00001] Fujifilm Fujifilm_AFS set to focus priority: ok"), 1u);
}

// Selecting a mode changes the focus support at once, before any cycle, while the setting's own
// text is checked after a cycle has read the property back. The setting calls value 2 "App",
// although the value text of 0xD207 for the same number is "PC".
TEST_F(FujifilmTest, ControlModeShowsThePriorityAndItsSelectionSwitchesFocusSupport) {
    startBody();
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_ControlMode), (std::vector<std::string>{"Camera", "App"}));
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_ControlMode), "Camera");
    ASSERT_TRUE(mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_ControlMode, String("App")));
    EXPECT_EQ(cameraValue(0xD207), 2);
    EXPECT_TRUE(device.camera.autofocus.is_supported);
    EXPECT_TRUE(device.camera.liveview.focus_is_supported);
    EXPECT_EQ(device.fujifilm.wanted_priority, 2);
    cycle();
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_ControlMode), "App");
    ASSERT_TRUE(mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_ControlMode, String("Camera")));
    EXPECT_FALSE(device.camera.autofocus.is_supported);
    EXPECT_FALSE(device.camera.liveview.focus_is_supported);

    LogCapture log(LOGCATEGORY_Camera);
    // The camera itself now reports a priority that is neither 1 nor 2. The cycle logs it as an
    // error and the setting shows "Camera".
    body->setValue(0xD207, test_int(MTPDATATYPE_UINT16, 5));
    cycle();
    EXPECT_EQ(log.count(LOGLEVEL_Error, "FF00001] Fujilfilm priority invalid: 5"), 1u) << log.text();
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_ControlMode), "Camera");
}

// Priority 1 or live view makes all three exposure properties read-only, whatever the program. In
// priority 2 without live view the bias is writable for each program tried, the f-number for
// programs 1 and 3, and the exposure time for programs 1 and 4. A missing program property counts
// like program 6: only the bias remains.
TEST_F(FujifilmTest, WhatCanBeWrittenFollowsPriorityLiveViewAndTheExposureProgram) {
    struct Case {
        s16 priority;
        bool liveview;
        s64 program; // -1: no program property
        u8 fnumber, exposure_time, bias;
    };
    const Case cases[] = {
        {1, false, 1, 0, 0, 0}, {2, true, 1, 0, 0, 0},  {2, false, 1, 1, 1, 1},  {2, false, 3, 1, 0, 1},
        {2, false, 4, 0, 1, 1}, {2, false, 6, 0, 0, 1}, {2, false, -1, 0, 0, 1}, {1, true, 3, 0, 0, 0},
    };
    startBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.priority << " " << c.liveview << " " << c.program);
        // The two states are set directly on the device, so each combination is tried without the
        // writes and focus changes that a real switch would bring.
        device.fujifilm.current_priority = c.priority;
        device.camera.liveview.is_enabled = c.liveview;
        TestDeviceInfo info = camera.deviceInfo();
        std::vector<u16> listed = *info.properties;
        if (c.program < 0) {
            // With 0x500E off the list the driver cannot learn the program, which is a different
            // situation from reading a value it has no rule for, such as 6.
            listed.erase(std::remove(listed.begin(), listed.end(), u16(0x500E)), listed.end());
        } else {
            body->setValue(0x500E, test_int(MTPDATATYPE_UINT16, c.program));
        }
        info.properties = listed;
        camera.setDeviceInfo(info);
        // The program is held in its entry between reads. Without the stale marks the driver could
        // judge this case by the program of the one before.
        entry(0x500E)->value_stale = 1;
        entry(0x500E)->desc_stale = 1;
        const u16 probed[] = {0x5007, 0x500D, 0x5010};
        const u8 wanted[] = {c.fnumber, c.exposure_time, c.bias};
        for (int i = 0; i < 3; ++i) {
            mtppropertyinfo_t& prop = *entry(probed[i]);
            ASSERT_TRUE(mtp_fujifilm_read_devicepropdesc(device, prop));
            EXPECT_EQ(prop.getset, wanted[i]) << std::hex << probed[i];
        }
        // These two must stay writable in every state. If 0xD207 followed the rule for exposure
        // properties, camera priority could not be left through ControlMode.
        for (const u16 own : {u16(0xD207), u16(0xD20C)}) {
            ASSERT_TRUE(mtp_fujifilm_read_devicepropdesc(device, *entry(own)));
            EXPECT_EQ(entry(own)->getset, 1) << "keeps the camera's flag";
        }
        // Drops this pass's property list, so that 0x500E does not stay missing after the case
        // that erased it.
        info.properties = std::nullopt;
        camera.setDeviceInfo(info);
    }
    // The last case left the bias read-only, so the first read here turns getset from 0 to 1 and
    // the stamp is taken only after that. The second read changes nothing, and the switch to
    // priority 1 turns getset back to 0, which has to show in the stamp for the setting to be
    // refreshed.
    device.camera.liveview.is_enabled = false;
    device.fujifilm.current_priority = 2;
    body->setValue(0x500E, test_int(MTPDATATYPE_UINT16, 1));
    mtppropertyinfo_t& bias = *entry(0x5010);
    ASSERT_TRUE(mtp_fujifilm_read_devicepropdesc(device, bias));
    const Version before = bias.value_stamp;
    ASSERT_TRUE(mtp_fujifilm_read_devicepropdesc(device, bias));
    EXPECT_EQ(bias.value_stamp, before) << "no change, no stamp";
    device.fujifilm.current_priority = 1;
    ASSERT_TRUE(mtp_fujifilm_read_devicepropdesc(device, bias));
    EXPECT_NE(bias.value_stamp, before) << "a change of settability advances the value stamp";
}

// Reading 0x5007 takes the focal length from 0xD170, writes it to 0xD38C when it has changed, then
// fetches the list in 0xD38D and puts it in place of the enumeration. Here 230 was written during
// startBody and the four values of the list followed. The order matters, because the list belongs
// to the zoom position written before it.
TEST_F(FujifilmTest, TheLensApertureListBecomesTheFNumberEnumeration) {
    startBody();
    mtppropertyinfo_t& fnumber = *entry(0x5007);
    EXPECT_EQ(enumeration_of(fnumber), (std::vector<s64>{280, 320, 350, 400}));
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_Aperture).size(), 4u);
    EXPECT_EQ(cameraValue(0xD38C), 230) << "the focal length was written as the zoom position";

    camera.clearTransactions();
    Version stamp = fnumber.desc_stamp;
    ASSERT_TRUE(mtp_fujifilm_read_devicepropdesc(device, fnumber));
    EXPECT_EQ(writes(0xD38C).size(), 0u) << "focal length unchanged";
    EXPECT_EQ(calls(OPF_GetDevicePropValue), 1u) << "the list is fetched on every read";
    EXPECT_EQ(fnumber.desc_stamp, stamp) << "same list";

    // The new focal length is noticed only once its entry is stale. 550 differs from the 230
    // written last, so one zoom write goes out before the new list is read, and the changed list
    // advances the descriptor stamp.
    body->setValue(0xD170, test_int(MTPDATATYPE_UINT32, 550));
    body->setValue(0xD38D, test_str("350,400,560"));
    entry(0xD170)->value_stale = 1;
    ASSERT_TRUE(mtp_fujifilm_read_devicepropdesc(device, fnumber));
    EXPECT_EQ(writes(0xD38C), (std::vector<s64>{550}));
    EXPECT_EQ(enumeration_of(fnumber), (std::vector<s64>{350, 400, 560}));
    EXPECT_NE(fnumber.desc_stamp, stamp);

    stamp = fnumber.desc_stamp;
    body->setValue(0xD170, test_int(MTPDATATYPE_UINT32, 900));
    body->setValue(0xD38D, test_str("450,560"));
    entry(0xD170)->value_stale = 1;
    // Makes the zoom write for 900 fail. The read still succeeds, but "450,560" must not be taken
    // over, since the camera never accepted the position it would belong to.
    camera.addFault(TestFault{.operation = OPF_SetDevicePropValue, .response = 0x2002});
    ASSERT_TRUE(mtp_fujifilm_read_devicepropdesc(device, fnumber));
    EXPECT_EQ(enumeration_of(fnumber), (std::vector<s64>{350, 400, 560}))
        << "a failed zoom write keeps the list";
    EXPECT_EQ(fnumber.desc_stamp, stamp);
}

// One bad item rejects the whole list. The inputs cover a word, a number above 65535, an empty
// text, an empty item in the middle and at the end, a negative number, and one too large even for
// 64 bits.
TEST_F(FujifilmTest, AnApertureListThatIsNotNumbersLeavesTheCameraEnumeration) {
    const char* lists[] = {"280,abc", "70000", "", "280,,320", "-5", "280,320,", "99999999999999999999"};
    startBody();
    for (const char* list : lists) {
        SCOPED_TRACE(list);
        body->setValue(0xD38D, test_str(list));
        mtppropertyinfo_t& fnumber = *entry(0x5007);
        buffer_clear(fnumber.raw);
        body->setValue(0x5007, test_int(MTPDATATYPE_UINT16, 400));
        ASSERT_TRUE(mtp_fujifilm_read_devicepropdesc(device, fnumber));
        // These are the values of the camera's own descriptor. startBody had left the lens list
        // 280, 320, 350, 400 in the entry, so this also shows that neither that list nor the valid
        // first items of a bad one, such as 280 in "280,abc", remain.
        EXPECT_EQ(enumeration_of(fnumber), (std::vector<s64>{280, 400, 560}));
        // Starts with one element, so that the check below proves the parser empties its output on
        // failure and does not merely leave it alone.
        std::vector<u16> parsed{1};
        EXPECT_FALSE(mtp_fujifilm_parse_apertures(list, parsed));
        EXPECT_TRUE(parsed.empty());
    }
    std::vector<u16> parsed;
    // Both ends of the 16-bit range are accepted.
    EXPECT_TRUE(mtp_fujifilm_parse_apertures("0,65535", parsed));
    EXPECT_EQ(parsed, (std::vector<u16>{0, 65535}));
}

// An enumeration without values would leave a setting nothing to show, so the driver puts the
// current value in as the only one. 0xD209 gives the number 0. 0xD395 is a text, for which
// enumeration_of returns nothing, so its type and size are checked directly.
TEST_F(FujifilmTest, AnEmptyEnumerationHoldsTheCurrentValue) {
    startBody();
    mtppropertyinfo_t& status = *entry(0xD209);
    ASSERT_TRUE(mtp_fujifilm_read_devicepropdesc(device, status));
    EXPECT_EQ(enumeration_of(status), (std::vector<s64>{0}));
    mtppropertyinfo_t& area = *entry(0xD395);
    ASSERT_TRUE(mtp_fujifilm_read_devicepropdesc(device, area));
    ASSERT_EQ(area.dataset.values.type, MTPDATATYPE_ASTR);
    ASSERT_EQ(mtpvalue_array_size(area.dataset.values), 1u);
}

// Builds a value of any integer type from a signed number. The conversion to u64 keeps the two's
// complement bits, so -7812 is stored as 2^64 - 7812 and reads as negative again under a signed
// type.
MtpValue int_value(u16 type, s64 v) {
    MtpValue value;
    mtpvalue_set_type(value, type);
    value.bits = u64(v);
    return value;
}

// A value found in the Fujifilm tables gets their text, and one that is not gets the generic text.
// For exposure times the sign is not simply dropped: 7812 and -7812 both give "1/125", but -1 is
// "BULB" and 0 is "unknown".
TEST_F(FujifilmTest, ValueTextsComeFromTheFujifilmTables) {
    struct Case {
        u16 code;
        u16 type;
        s64 value;
        const char* text; // null: the generic text
    };
    const Case cases[] = {
        {0x500D, MTPDATATYPE_INT32, 7812, "1/125"},
        {0x500D, MTPDATATYPE_INT32, -7812, "1/125"},
        {0x500D, MTPDATATYPE_UINT32, 64000060, "240"},
        {0x500D, MTPDATATYPE_INT32, 0, "unknown"},
        {0x500D, MTPDATATYPE_INT32, -1, "BULB"},
        {0x500D, MTPDATATYPE_INT32, 1000001, nullptr},
        {0x5005, MTPDATATYPE_UINT16, 0x8006, "Shade"},
        {0x5005, MTPDATATYPE_UINT16, 0x8022, "Custom 6"},
        {0x5005, MTPDATATYPE_UINT16, 2, nullptr},
        {0x500A, MTPDATATYPE_UINT16, 0x8002, "AF Continuous"},
        {0x500E, MTPDATATYPE_UINT16, 3, "Aperture Priority"},
        {0x500F, MTPDATATYPE_INT32, -3, "AUTO 3"},
        {0x500F, MTPDATATYPE_UINT32, 0x8005, "AUTO (6400)"},
        {0xD018, MTPDATATYPE_UINT16, 7, "RAW + JPEG Super Fine"},
        {0xD018, MTPDATATYPE_UINT16, 8, nullptr},
        {0xD201, MTPDATATYPE_UINT16, 8, "Movie"},
        {0xD207, MTPDATATYPE_UINT16, 2, "PC"},
        {0xD20C, MTPDATATYPE_UINT16, 4, "Off"},
        {0x5007, MTPDATATYPE_UINT16, 280, nullptr},
    };
    startBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.code << " " << std::dec << c.value);
        String fuji;
        String generic;
        MtpValue value = int_value(c.type, c.value);
        // Both functions get the same value and code, so a case with a null text follows the
        // generic output without repeating it here.
        mtp_fujifilm_compute_str(device, fuji, value, c.code);
        mtp_generic_compute_str(device, generic, value, c.code);
        EXPECT_STREQ(fuji.cstr, c.text ? c.text : generic.cstr);
    }
    u64 count = 0;
    const fujifilmexposuretime_t* table = mtp_fujifilm_exposure_times(count);
    EXPECT_EQ(count, 379u);
    std::set<s32> keys;
    std::set<std::string> texts;
    for (u64 i = 0; i < count; ++i) {
        keys.insert(table[i].key);
        texts.insert(table[i].text);
    }
    // A duplicate key would make one of its two entries unreachable or ambiguous. Texts may
    // repeat: 379 keys share 269 texts, so 110 entries reuse a text that another key has.
    EXPECT_EQ(keys.size(), 379u) << "no key twice";
    EXPECT_EQ(texts.size(), 269u);
}

// One setting stands for two properties, 0xD018 and 0x5003. Every quality with a JPEG is paired
// with each of the three sizes and RAW alone has none, which gives 3 + 1 + 3 = 7 entries. Choosing
// an entry writes both properties, and the photos per capture follow it: 1 for a JPEG, 2 for RAW +
// JPEG.
TEST_F(FujifilmTest, QualityPairsTheImageQualityWithTheImageSize) {
    startBody();
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_Quality),
              (std::vector<std::string>{"JPEG Fine Large", "JPEG Fine Medium", "JPEG Fine Small", "RAW",
                                        "RAW + JPEG Fine Large", "RAW + JPEG Fine Medium",
                                        "RAW + JPEG Fine Small"}));
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Quality), "JPEG Fine Large");
    EXPECT_EQ(device.camera.photos_per_capture, 1u);
    EXPECT_FALSE(device.camera.properties[CAMERAPROPERTYTYPE_Quality].is_writeable) << "camera priority";
    // The quality is read-only in camera priority, so the mode has to be switched first; the cycle
    // then reads the properties again and picks up the new settability.
    ASSERT_TRUE(mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_ControlMode, String("App")));
    cycle();
    EXPECT_TRUE(device.camera.properties[CAMERAPROPERTYTYPE_Quality].is_writeable) << "PC priority";
    ASSERT_TRUE(
        mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_Quality, String("RAW + JPEG Fine Small")));
    EXPECT_EQ(cameraValue(0xD018), 4);
    EXPECT_EQ(camera.property(0x5003)->current.text, "3120x2080");
    cycle();
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Quality), "RAW + JPEG Fine Small");
    EXPECT_EQ(device.camera.photos_per_capture, 2u);
}

// "Disk" stands for the value 4 of 0xD20C and "Both" for 1, and storage_mode follows what a cycle
// reads back.
TEST_F(FujifilmTest, StorageFollowsTheMediaRecord) {
    startBody();
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_Storage), (std::vector<std::string>{"Disk", "Both"}));
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Storage), "Disk") << "connect writes 4";
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);
    ASSERT_TRUE(mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_Storage, String("Both")));
    EXPECT_EQ(cameraValue(0xD20C), 1);
    cycle();
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Storage), "Both");
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Both);

    LogCapture log(LOGCATEGORY_Camera);
    // Without a card the request for "Both" is turned into "Disk" and still returns true, so the
    // return value does not tell the caller that the choice was replaced; the warning and the
    // written 4 do.
    device.camera.num_cards = 0;
    EXPECT_TRUE(mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_Storage, String("Both")));
    EXPECT_EQ(cameraValue(0xD20C), 4) << "Disk without cards";
    EXPECT_EQ(
        log.count(LOGLEVEL_Warning, "FF00001] no memory card present so unable to set storage mode: Both"),
        1u)
        << log.text();

    // A value that is neither 1 nor 4 is logged as an error and shown as "Disk".
    body->setValue(0xD20C, test_int(MTPDATATYPE_UINT16, 3));
    cycle();
    EXPECT_EQ(log.count(LOGLEVEL_Error, "FF00001] Fujilfilm media record invalid: 3"), 1u) << log.text();
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Storage), "Disk");
}

// Without 0xD20C the connect skips its write, and the setting stays present but read-only with its
// single choice.
TEST_F(FujifilmTest, StorageWithoutMediaRecordIsDiskAlone) {
    startBody({.removed_properties = {0xD20C}});
    EXPECT_EQ(writes(0xD20C).size(), 0u);
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_Storage), (std::vector<std::string>{"Disk"}));
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Storage), "Disk");
    EXPECT_FALSE(device.camera.properties[CAMERAPROPERTYTYPE_Storage].is_writeable);
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);
}

// Each pass sets 0xD36A and runs the battery hook alone, without a cycle. The table holds a mains
// value, a half and an empty battery, and two less regular numbers, 0x0104 and 0xFF, which both
// count as a full battery.
TEST_F(FujifilmTest, TheBatteryInfoGivesSourceAndLevel) {
    struct Case {
        s64 info; // -1: the property is gone
        PowerSource source;
        s32 level;
    };
    const Case cases[] = {{13, POWERSOURCE_AC, 100},        {3, POWERSOURCE_Battery, 50},
                          {20, POWERSOURCE_Battery, 0},     {0x0104, POWERSOURCE_Battery, 100},
                          {0xFF, POWERSOURCE_Battery, 100}, {-1, POWERSOURCE_Unknown, 0}};
    startBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info);
        if (c.info >= 0) {
            body->setValue(0xD36A, test_int(MTPDATATYPE_UINT16, c.info));
        } else {
            // This case has to stay last, as the erased code is not put back on the list. The pass
            // before left a battery at 100, so the expected Unknown and 0 also show that old
            // readings are cleared when the property is gone.
            TestDeviceInfo info = camera.deviceInfo();
            std::vector<u16> listed = *info.properties;
            listed.erase(std::remove(listed.begin(), listed.end(), u16(0xD36A)), listed.end());
            info.properties = listed;
            camera.setDeviceInfo(info);
        }
        // Both marks are needed for the hook to ask the camera again; otherwise it could answer
        // from the value the previous pass left in the entry.
        entry(0xD36A)->value_stale = 1;
        entry(0xD36A)->desc_stale = 1;
        mtp_fujifilm_update_battery(device);
        EXPECT_EQ(device.camera.battery.power_source, c.source);
        EXPECT_EQ(device.camera.battery.level, c.level);
    }
}

} // namespace
} // namespace qm::test
