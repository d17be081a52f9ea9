// The Sigma settings, live view and focus moves against the test camera's Sigma body: value names
// as one table, the rows each setting offers from the camera state and its ranges, the bytes a
// chosen row writes, the operation permission around writes in Camera control mode, live-view
// frames with their length checks, focus moves within the lens's range, and the road of a setting
// chosen by its text.

#include "mtp_sigma/sigma_fixture.h"
#include "qm/core/thread.h"
#include "qm/mtp/mtpobject.h"

#include <fstream>
#include <iterator>

namespace qm::test {
namespace {

std::string name_of(u8 type, u32 value) {
    String text;
    return mtp_sigma_value_name(type, value, text) ? std::string(text.cstr) : std::string("<none>");
}

// The tests change the simulated camera through `body` and look at the driver through `device`. A
// change on the body reaches the driver's settings after the matching mtp_sigma_read_ call and an
// update of the property, which is why many tests spell out that sequence.
class SigmaSettingTest : public SigmaTest {
protected:
    // Goes through the general device call, which has to find the row by its shown text, and not
    // through a Sigma select function with a row index. The result is false when the camera
    // refuses the write.
    bool setText(u8 type, const char* text) {
        return mtp_device_set_property_text(device, type, String(text));
    }
    // The settings read again from the camera state.
    void refresh() {
        // The reads come before the updates because the properties build their rows and current
        // value from what was read last. The results of update are dropped here: a property with
        // nothing to show may return false without harm to the others.
        mtp_sigma_read_camera_state(device);
        mtp_sigma_read_ranges(device);
        mtp_sigma_read_focus_group(device);
        for (MtpProperty& property : device.camera_properties)
            property.update(device);
    }
    // The published side of a setting, which holds is_writeable. The rows, raw values and hooks
    // are in device.camera_properties under the same type index.
    const cameraproperty_t& entry(u8 type) const { return device.camera.properties[type]; }
};

// Aperture, shutter speed, ISO and exposure codes count eight to a stop. ISO 0x18 is 50 and 0x30,
// 24 higher, is three stops up at 400. Exposure is a signed byte: 0x0B is 8 + 3, shown as +1.3,
// and 0xF5 is -11, shown as -1.3. Zero is a real value for exposure but has no name for aperture,
// shutter speed or ISO.
TEST_F(SigmaSettingTest, ValueNamesAsOneTable) {
    struct Case {
        u8 type;
        u32 value;
        const char* name;
    } cases[] = {
        {CAMERAPROPERTYTYPE_Aperture, 0x1C, "2.5"},
        {CAMERAPROPERTYTYPE_Aperture, 0x20, "2.8"},
        {CAMERAPROPERTYTYPE_Aperture, 0x08, "1"},
        {CAMERAPROPERTYTYPE_Aperture, 0x50, "22"},
        {CAMERAPROPERTYTYPE_Aperture, 0x58, "32"},
        {CAMERAPROPERTYTYPE_Aperture, 0, "<none>"},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0x38, "1\""},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0x40, "1/2"},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 8, "Bulb"},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0x10, "30\""},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0x2B, "3.2\""},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0x4C, "1/6"},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0x7D, "1/400"},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0, "<none>"},
        {CAMERAPROPERTYTYPE_ISO, 0x30, "400"},
        {CAMERAPROPERTYTYPE_ISO, 0x18, "50"},
        {CAMERAPROPERTYTYPE_ISO, 0, "<none>"},
        {CAMERAPROPERTYTYPE_Exposure, 0x0B, "+1.3"},
        {CAMERAPROPERTYTYPE_Exposure, 0x0C, "+1.5"},
        {CAMERAPROPERTYTYPE_Exposure, 0x0D, "+1.7"},
        {CAMERAPROPERTYTYPE_Exposure, 0, "0"},
        {CAMERAPROPERTYTYPE_Exposure, 0xF5, "-1.3"},
        {CAMERAPROPERTYTYPE_Exposure, 0xE8, "-3.0"},
        // Bits 0-2 of 1, 2, 6 and 7 carry no fraction.
        {CAMERAPROPERTYTYPE_Exposure, 0x09, "+1.0"},
        {CAMERAPROPERTYTYPE_Exposure, 0x0A, "+1.0"},
        {CAMERAPROPERTYTYPE_Exposure, 0x0E, "+1.0"},
        {CAMERAPROPERTYTYPE_Exposure, 0x0F, "+1.0"},
        {CAMERAPROPERTYTYPE_Quality, 0x12, "DNG + JPEG Fine"},
        {CAMERAPROPERTYTYPE_Quality, 0x08, "JPEG Basic"},
        {CAMERAPROPERTYTYPE_Quality, 0x03, "<none>"},
        {CAMERAPROPERTYTYPE_ProgramMode, 0x14, "M"},
        {CAMERAPROPERTYTYPE_ProgramMode, 0x02, "A"},
        {CAMERAPROPERTYTYPE_ProgramMode, 0x05, "<none>"},
        {CAMERAPROPERTYTYPE_MeteringMode, 2, "Center-weighted"},
        {CAMERAPROPERTYTYPE_MeteringMode, 3, "<none>"},
        {CAMERAPROPERTYTYPE_FocusMode, 3, "AF-S"},
        {CAMERAPROPERTYTYPE_FocusMode, 5, "<none>"},
        {CAMERAPROPERTYTYPE_DriveMode, 7, "Interval"},
        {CAMERAPROPERTYTYPE_DriveMode, 5, "<none>"},
        {CAMERAPROPERTYTYPE_WhiteBalance, 15, "Auto (Light Source)"},
        {CAMERAPROPERTYTYPE_WhiteBalance, 8, "<none>"},
        {CAMERAPROPERTYTYPE_ColourTemperature, 1, "<none>"},
    };
    // The lookup takes no device, so no body is started. The type and the hexadecimal code are
    // streamed because a failed comparison of two names would not tell which row it came from.
    for (const Case& c : cases)
        EXPECT_EQ(name_of(c.type, c.value), c.name) << int(c.type) << " 0x" << std::hex << c.value;
}

// Checks the rows the body offers at the start, then changes ranges and state bytes case by case.
// The cases share one body and one device, and the last one relies on what the case before it
// left, so their order matters.
TEST_F(SigmaSettingTest, ExposureRowsFollowTheCamerasRange) {
    startBody();
    // Three rows to a stop from -3.0 to +3.0 make 6 * 3 + 1 = 19 rows, with 0 in the middle.
    EXPECT_EQ(
        range_of(device, CAMERAPROPERTYTYPE_Exposure),
        (std::vector<std::string>{"-3.0", "-2.7", "-2.3", "-2.0", "-1.7", "-1.3", "-1.0", "-0.7", "-0.3", "0",
                                  "+0.3", "+0.7", "+1.0", "+1.3", "+1.7", "+2.0", "+2.3", "+2.7", "+3.0"}));
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Exposure), "0");
    EXPECT_TRUE(entry(CAMERAPROPERTYTYPE_Exposure).is_writeable);
    const std::vector<std::string> iso = range_of(device, CAMERAPROPERTYTYPE_ISO);
    ASSERT_GE(iso.size(), 3u);
    EXPECT_EQ(iso[0], "Auto");
    EXPECT_EQ(iso[1], "50");
    EXPECT_EQ(iso.back(), "3200");
    // The raw value of Auto is 256, one above the largest byte, so it can't be mistaken for an ISO
    // code such as 0x30. The camera keeps auto as a flag in a field of its own, apart from the ISO
    // code.
    EXPECT_EQ(array_get(device.camera_properties[CAMERAPROPERTYTYPE_ISO].raw_values, 0), 256u);
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_ISO), "400");
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Aperture), "2.8");

    struct Case {
        const char* what;
        u8 type;
        // The ranges the body reports, as minimum, maximum and step in 1/256 of a stop. For ISO,
        // 1024 to 1536 by 256 gives 50, 100 and 200; for exposure, a step of 85 is about a third
        // of a stop. Two numbers without a step count as no range.
        std::vector<SigmaItem> items;
        std::map<u32, u16> group1; // fields changed in data group 1
        // Left empty when the rows are not compared, as in the case that is about the selected
        // row.
        std::vector<std::string> range;
        const char* value;
        bool writeable;
        // The expected result of update: false means that the property had nothing to show and
        // kept its old rows and value.
        bool refreshed;
    } cases[] = {
        {"ISO auto selects Auto",
         CAMERAPROPERTYTYPE_ISO,
         {{215, 2, 2, {1024, 1536, 256}}},
         {{3, 1}},
         {"Auto", "50", "100", "200"},
         "Auto",
         true,
         true},
        {"a value between rows selects the first nearest",
         CAMERAPROPERTYTYPE_Exposure,
         {{217, 2, 2, {-768, 768, 85}}},
         {{3, 0}, {5, 0x0C}},
         {},
         "+1.3",
         true,
         true},
        {"a span of nothing gives one row",
         CAMERAPROPERTYTYPE_Exposure,
         {{217, 2, 2, {256, 256, 85}}},
         {{5, 0x08}},
         {"+1.0"},
         "+1.0",
         true,
         true},
        {"no range: the current value alone",
         CAMERAPROPERTYTYPE_Aperture,
         {{210, 2, 2, {256, 1792}}},
         {{1, 0x20}},
         {"2.8"},
         "2.8",
         false,
         true},
        {"no range and no name: left alone",
         CAMERAPROPERTYTYPE_Aperture,
         {{210, 2, 2, {256, 1792}}},
         {{1, 0}},
         {"2.8"},
         "2.8",
         false,
         false},
    };
    // In the second case the code 0x0C (+1.5) lies between the rows 0x0B (+1.3) and 0x0D (+1.7),
    // one away from both, and the lower row wins because it comes first. In the last case aperture
    // 0 has no name, so the "2.8" row of the case before must still stand.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        body->setCanSetItems(c.items);
        // Fields set for an earlier case stay set on the body. That is why the second case puts
        // field 3, the ISO auto flag, back to 0.
        for (const auto& [field, value] : c.group1)
            body->setField(1, field, value);
        // The state supplies the current value and the ranges supply the rows; update combines the
        // two, so both reads must precede it.
        mtp_sigma_read_camera_state(device);
        mtp_sigma_read_ranges(device);
        EXPECT_EQ(device.camera_properties[c.type].update(device), c.refreshed);
        if (!c.range.empty()) {
            EXPECT_EQ(range_of(device, c.type), c.range);
        }
        EXPECT_EQ(settingValue(c.type), c.value);
        EXPECT_EQ(entry(c.type).is_writeable, c.writeable);
    }
    // A step of a tiny size still gives at most 201 rows.
    body->setCanSetItems({{217, 2, 2, {-32768, 32767, 1}}});
    // From -32768 to 32767 by 1 there would be 65536 rows. The cap keeps a camera that reports
    // such a range from flooding the list.
    mtp_sigma_read_ranges(device);
    EXPECT_TRUE(device.camera_properties[CAMERAPROPERTYTYPE_Exposure].update(device));
    EXPECT_LE(range_of(device, CAMERAPROPERTYTYPE_Exposure).size(), 201u);
}

// The device is opened but no camera state has been read. Settings that live in the state bytes
// must then return false with no rows, and not show zeroed bytes as if the camera had sent them.
TEST_F(SigmaSettingTest, NothingBeforeTheFirstCameraState) {
    ASSERT_TRUE(openBody());
    // A precondition of the test: were the state already valid, the checks below would say nothing
    // about the time before the first read.
    ASSERT_FALSE(device.sigma.values.valid);
    for (const u8 type : {CAMERAPROPERTYTYPE_Aperture, CAMERAPROPERTYTYPE_ISO, CAMERAPROPERTYTYPE_Quality,
                          CAMERAPROPERTYTYPE_DriveMode, CAMERAPROPERTYTYPE_FocusMode}) {
        EXPECT_FALSE(device.camera_properties[type].update(device)) << int(type);
        EXPECT_TRUE(range_of(device, type).empty()) << int(type);
    }
    // Storage and control mode are kept by the driver itself, so they can be shown before the
    // first state arrives.
    EXPECT_TRUE(device.camera_properties[CAMERAPROPERTYTYPE_Storage].update(device));
    EXPECT_TRUE(device.camera_properties[CAMERAPROPERTYTYPE_ControlMode].update(device));
}

// Compares whole packets. The first byte counts the mask and value bytes, two mask bytes follow
// with one bit per field, then the values and a sum of what came before. For aperture 4, mask 02
// is field 1, and 03 + 02 + 00 + 28 gives 2D.
TEST_F(SigmaSettingTest, ChoicesWriteTheRecordedPackets) {
    startBody();
    struct Case {
        u8 type;
        const char* text;
        // The writes in the order they must go out. ISO 400 sets fields 3 and 4 in one packet
        // (mask 18), clearing the auto flag along with the new code 30. Continuous Medium needs
        // two packets, as the drive mode is in group 2 and its speed in group 4.
        std::vector<std::pair<u16, std::string>> packets;
    } cases[] = {
        {CAMERAPROPERTYTYPE_ISO, "Auto", {{SIGMAOP_SetCamDataGrp1, "03 08 00 01 0C"}}},
        {CAMERAPROPERTYTYPE_ISO, "400", {{SIGMAOP_SetCamDataGrp1, "04 18 00 00 30 4C"}}},
        {CAMERAPROPERTYTYPE_Aperture, "4", {{SIGMAOP_SetCamDataGrp1, "03 02 00 28 2D"}}},
        {CAMERAPROPERTYTYPE_DriveMode,
         "Continuous Medium",
         {{SIGMAOP_SetCamDataGrp2, "03 01 00 02 06"}, {SIGMAOP_SetCamDataGrp4, "03 80 00 02 85"}}},
        {CAMERAPROPERTYTYPE_DriveMode, "Single", {{SIGMAOP_SetCamDataGrp2, "03 01 00 01 05"}}},
        {CAMERAPROPERTYTYPE_Quality, "DNG", {{SIGMAOP_SetCamDataGrp2, "03 00 80 10 93"}}},
        {CAMERAPROPERTYTYPE_WhiteBalance, "Shade", {{SIGMAOP_SetCamDataGrp2, "03 00 20 03 26"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture log(LOGCATEGORY_Camera);
        // Drops the reads done by the refresh of the case before, so that what is recorded belongs
        // to this choice.
        camera.clearTransactions();
        EXPECT_TRUE(setText(c.type, c.text)) << log.text();
        std::vector<std::pair<u16, std::string>> packets;
        for (const TestTransaction& t : camera.transactions()) {
            // Keeps the transactions that send data to the camera; reads made on the way are no
            // part of the expectation.
            if (t.kind == TestDirection::DataOut) packets.push_back({t.code, hex(t.data_out)});
        }
        EXPECT_EQ(packets, c.packets);
        // The one choice here that writes two fields in two packets, and so must log a line for
        // both, under the same setting name.
        if (std::string(c.text) == "Continuous Medium") {
            EXPECT_EQ(log.count(LOGLEVEL_Info,
                                "SG00001] Sigma set drive mode 'Continuous Medium': DriveMode=0x02 ok"),
                      1u);
            EXPECT_EQ(log.count(LOGLEVEL_Info,
                                "SG00001] Sigma set drive mode 'Continuous Medium': ContinuousSpeed=0x02 ok"),
                      1u);
        }
        // Reads back from the camera, so the value compared next is what the body took from the
        // packet and not what the driver assumed.
        refresh();
        EXPECT_EQ(settingValue(c.type), c.text) << "the camera shows the choice";
    }
    // A refused write leaves the state; the next refresh shows the camera's value.
    camera.addFault(TestFault{.operation = SIGMAOP_SetCamDataGrp1, .response = 0x2002});
    // The aperture was set to 4 (0x28) by the table above. The failed write must not put the code
    // of 2.8 into the driver's state, or the setting would show a value the camera doesn't have.
    EXPECT_FALSE(setText(CAMERAPROPERTYTYPE_Aperture, "2.8"));
    EXPECT_EQ(device.sigma.values.aperture, 0x28);
    refresh();
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Aperture), "4");
}

// Steps count rows from the selected one. They are held to the ends of the list, and landing on
// the row already selected is a success without a write.
TEST_F(SigmaSettingTest, StepsAreClampedAndTheSameRowWritesNothing) {
    startBody();
    MtpProperty& exposure = device.camera_properties[CAMERAPROPERTYTYPE_Exposure];
    camera.clearTransactions();
    EXPECT_TRUE(mtp_device_step_property(device, CAMERAPROPERTYTYPE_Exposure, 2));
    // Two rows up from 0 is +0.7, code 5. Exposure is field 5, hence mask 0x20, and 3 + 0x20 + 0 +
    // 5 gives the closing 0x28.
    EXPECT_EQ(sent(SIGMAOP_SetCamDataGrp1), (std::vector<Bytes>{{3, 0x20, 0, 0x05, 0x28}}))
        << "two thirds up";
    // The next step starts from the selected row, so the camera's new value has to be read first.
    refresh();
    camera.clearTransactions();
    EXPECT_TRUE(mtp_device_step_property(device, CAMERAPROPERTYTYPE_Exposure, 100));
    refresh();
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Exposure), "+3.0") << "clamped to the range";
    camera.clearTransactions();
    // Already at +3.0, five more rows clamp to the same row. The result is still true, since the
    // setting stands where the step leads.
    EXPECT_TRUE(mtp_sigma_step(device, exposure, 5));
    EXPECT_EQ(calls(SIGMAOP_SetCamDataGrp1), 0u) << "the same row writes nothing";
    // Without a selected value there is no row to count from, so the step fails and doesn't start
    // from the first row.
    exposure.clearValue(device, true);
    EXPECT_FALSE(mtp_sigma_step(device, exposure, 1)) << "no value";
    refresh();
    // Set directly in the driver, so no permission packet is sent. The update that follows is what
    // carries the mode over into is_writeable.
    device.sigma.control_mode = CONTROLMODE_Camera;
    MtpProperty& quality = device.camera_properties[CAMERAPROPERTYTYPE_Quality];
    ASSERT_TRUE(quality.update(device));
    EXPECT_FALSE(entry(CAMERAPROPERTYTYPE_Quality).is_writeable);
    EXPECT_FALSE(mtp_sigma_step(device, quality, 1)) << "not writeable";
    MtpProperty& storage = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
    // Storage has no step function and is changed by choosing a row.
    EXPECT_EQ(storage.step_hook, nullptr);
}

// Here the rows are fixed lists and the state bytes just pick one. A code without a name, such as
// drive mode 5, leaves the value empty, but update still succeeds and the rows stay, unlike an
// aperture with neither range nor name.
TEST_F(SigmaSettingTest, EnumeratedAndDriveModeRowsComeFromTheStateBytes) {
    startBody();
    struct Case {
        u8 type;
        u32 group, field;
        u16 value;
        // Group 4, field 7, which tells apart the continuous modes that share drive mode 2: 0 is
        // High, 2 is Medium and 3 is Low.
        u16 speed;
        const char* shown; // "" : no value
    } cases[] = {
        {CAMERAPROPERTYTYPE_DriveMode, 2, 0, 2, 0, "Continuous High"},
        {CAMERAPROPERTYTYPE_DriveMode, 2, 0, 2, 2, "Continuous Medium"},
        {CAMERAPROPERTYTYPE_DriveMode, 2, 0, 2, 3, "Continuous Low"},
        {CAMERAPROPERTYTYPE_DriveMode, 2, 0, 4, 0, "10s Timer"},
        {CAMERAPROPERTYTYPE_DriveMode, 2, 0, 5, 0, ""},
        {CAMERAPROPERTYTYPE_ProgramMode, 2, 2, 0x13, 0, "S"},
        {CAMERAPROPERTYTYPE_MeteringMode, 2, 3, 4, 0, "Spot"},
        {CAMERAPROPERTYTYPE_MeteringMode, 2, 3, 9, 0, ""},
        {CAMERAPROPERTYTYPE_Quality, 2, 15, 0x04, 0, "JPEG Normal"},
        {CAMERAPROPERTYTYPE_WhiteBalance, 2, 13, 0x0F, 0, "Auto (Light Source)"},
    };
    // The same cases run in both control modes: the shown value must not depend on the mode, while
    // the right to write does.
    for (const u8 mode : {u8(CONTROLMODE_App), u8(CONTROLMODE_Camera)}) {
        device.sigma.control_mode = mode;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.value) + " " + std::to_string(mode));
            body->setField(c.group, c.field, c.value);
            // Written for the other settings too, so a speed left by a drive mode case doesn't
            // carry over.
            body->setField(4, 7, c.speed);
            ASSERT_TRUE(mtp_sigma_read_camera_state(device));
            ASSERT_TRUE(device.camera_properties[c.type].update(device));
            EXPECT_EQ(settingValue(c.type), c.shown);
            EXPECT_EQ(entry(c.type).is_writeable, mode == CONTROLMODE_App) << "writeable only in App mode";
        }
    }
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_DriveMode),
              (std::vector<std::string>{"Single", "Continuous High", "Continuous Medium", "Continuous Low",
                                        "2s Timer", "10s Timer", "Interval"}));
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_Quality),
              (std::vector<std::string>{"JPEG Fine", "JPEG Normal", "JPEG Basic", "DNG", "DNG + JPEG Fine"}));
}

// These settings are not picked from the exposure or drive bytes: storage is a driver choice,
// focus modes come from a list the camera allows, and control mode stands for who holds the
// operation permission.
TEST_F(SigmaSettingTest, StorageFocusModeAndControlMode) {
    startBody();
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_Storage), (std::vector<std::string>{"Disk", "Buffer"}));
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);
    LogCapture log(LOGCATEGORY_Camera);
    camera.clearTransactions();
    EXPECT_TRUE(setText(CAMERAPROPERTYTYPE_Storage, "Buffer"));
    EXPECT_TRUE(device.sigma.buffer_storage);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "SG00001] Sigma storage: Buffer, images are held on the camera"), 1u);
    EXPECT_TRUE(setText(CAMERAPROPERTYTYPE_Storage, "Disk"));
    EXPECT_EQ(
        log.count(LOGLEVEL_Info, "SG00001] Sigma storage: Disk, downloading the images held on the camera"),
        1u);
    // Storage decides what the driver does with images held on the camera; the camera itself is
    // not told.
    EXPECT_TRUE(camera.transactions().empty()) << "no camera traffic";
    // There are two rows, 0 and 1, so index 2 is one past the end and must leave the mode as it
    // was.
    EXPECT_FALSE(mtp_sigma_select_storage(device, device.camera_properties[CAMERAPROPERTYTYPE_Storage], 2));
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);

    struct FocusCase {
        const char* what;
        // The values of item 600, the modes the camera accepts at present. With a single one there
        // is nothing to choose, so the setting is shown but not writeable. With none, the current
        // mode is the one row, provided it has a name.
        std::vector<s64> allowed;
        u8 current;
        bool refreshed;
        std::vector<std::string> rows;
        bool writeable;
    } focus_cases[] = {
        {"three allowed", {1, 3, 4}, 3, true, {"MF", "AF-S", "AF-C"}, true},
        {"only AF-S", {3}, 3, true, {"AF-S"}, false},
        {"none allowed: the current mode", {}, 2, true, {"AF"}, false},
        {"none allowed and an unknown mode", {}, 9, false, {}, false},
    };
    for (const FocusCase& c : focus_cases) {
        SCOPED_TRACE(c.what);
        body->setCanSetItems({{600, 1, 1, c.allowed}});
        body->setFocusMode(c.current);
        // Clears the list of the case before, so the rows can only come from what this case reads.
        device.sigma.num_focus_modes = 0;
        mtp_sigma_read_ranges(device);
        mtp_sigma_read_focus_group(device);
        EXPECT_EQ(device.camera_properties[CAMERAPROPERTYTYPE_FocusMode].update(device), c.refreshed);
        if (c.refreshed) {
            EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_FocusMode), c.rows);
            EXPECT_EQ(entry(CAMERAPROPERTYTYPE_FocusMode).is_writeable, c.writeable);
        }
    }
    body->setCanSetItems({{600, 1, 1, {1, 3, 4}}});
    body->setFocusMode(3);
    mtp_sigma_read_ranges(device);
    camera.clearTransactions();
    EXPECT_TRUE(setText(CAMERAPROPERTYTYPE_FocusMode, "MF"));
    EXPECT_EQ(body->focusMode(), 1);
    EXPECT_EQ(device.sigma.focus_mode, 1);
    // The last argument is the value sent: 1 is MF, the first row of the allowed modes 1, 3 and 4.
    // The row index and the camera's code differ, so the code must come from the allowed list.
    EXPECT_EQ(sent(SIGMAOP_SetCamDataGroupFocus), (std::vector<Bytes>{mtp_sigma_long_packet(1, 1, 1)}));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "SG00001] Sigma set focus mode = 1: ok"), 1u) << log.text();

    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_ControlMode), (std::vector<std::string>{"App", "Camera"}));
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_ControlMode), "App");
    camera.clearTransactions();
    EXPECT_TRUE(setText(CAMERAPROPERTYTYPE_ControlMode, "Camera"));
    EXPECT_EQ(device.sigma.control_mode, CONTROLMODE_Camera);
    // Value 1 hands the operation to the camera. The test on writes in Camera mode shows the other
    // side, where 0 takes it back for the time of a write.
    EXPECT_EQ(sent(SIGMAOP_SetCamOpPermission), (std::vector<Bytes>{mtp_sigma_long_packet(1, 1, 1)}));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "SG00001] Sigma control mode: Camera"), 1u);
    camera.addFault(TestFault{.operation = SIGMAOP_SetCamOpPermission, .response = 0x2002});
    // The mode changes after the camera agrees. Otherwise the driver would take itself for App
    // mode and leave out the permission packets its writes still need.
    EXPECT_FALSE(setText(CAMERAPROPERTYTYPE_ControlMode, "App"));
    EXPECT_EQ(device.sigma.control_mode, CONTROLMODE_Camera) << "a refused permission keeps the mode";
}

// Runs four writes of different kinds in both modes. App mode sends them bare; Camera mode puts a
// permission packet before and after, which makes 4 * 3 = 12 writes, 8 of them permissions.
TEST_F(SigmaSettingTest, InCameraModeWritesGoBetweenThePermissions) {
    startBody();
    body->setFocusRange(100, 900);
    body->setFocusPosition(500);
    for (const u8 mode : {u8(CONTROLMODE_App), u8(CONTROLMODE_Camera)}) {
        SCOPED_TRACE(int(mode));
        device.sigma.control_mode = mode;
        // Zero means an unknown position, so the move reads it from the camera first. That read
        // sends no data and so doesn't appear among the writes below.
        device.sigma.focus_position = 0;
        camera.clearTransactions();
        ASSERT_TRUE(
            mtp_sigma_select_focus_mode(device, device.camera_properties[CAMERAPROPERTYTYPE_FocusMode], 0));
        ASSERT_TRUE(mtp_device_enable_liveview(device, true));
        ASSERT_TRUE(mtp_sigma_move_focus(device, FOCUSSTEP_Near1));
        // Live view ends switched off, so that switching it on in the second pass is a change
        // again; asking for the state it already has would send nothing.
        ASSERT_TRUE(mtp_device_enable_liveview(device, false));
        std::vector<u16> writes;
        for (const TestTransaction& t : camera.transactions()) {
            if (t.kind == TestDirection::DataOut) writes.push_back(t.code);
        }
        const u16 P = SIGMAOP_SetCamOpPermission, F = SIGMAOP_SetCamDataGroupFocus,
                  G = SIGMAOP_SetCamDataGrp2;
        if (mode == CONTROLMODE_App) {
            EXPECT_EQ(writes, (std::vector<u16>{F, G, F, G}));
        } else {
            EXPECT_EQ(writes, (std::vector<u16>{P, F, P, P, G, P, P, F, P, P, G, P}));
            const std::vector<Bytes> permissions = sent(P);
            ASSERT_EQ(permissions.size(), 8u);
            // Even entries open a write with 0 and odd ones close it with 1. A missing closing
            // packet would leave the camera's own controls locked out after the write.
            for (size_t i = 0; i < permissions.size(); ++i)
                EXPECT_EQ(permissions[i], mtp_sigma_long_packet(1, 1, i % 2 == 0 ? 0 : 1)) << i;
        }
    }
}

// ---- live view ----

std::string ppm(int width, int height) {
    // A binary PPM: a text header, then three bytes per pixel. At 48 by 32 the largest values are
    // 235, 217 and 234, so the gradients don't wrap around within a byte.
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            out.push_back(char(x * 5));
            out.push_back(char(y * 7));
            out.push_back(char((x + y) * 3));
        }
    return out;
}

// A GetCamViewFrame reply around the frame: u32 n (frame + 6), 4 bytes, u16 kind, the frame.
Bytes view_reply(const Bytes& frame, u16 kind = 2, s64 n_delta = 0) {
    Bytes out;
    // `n_delta` makes the stated length wrong while the frame stays as it is. The sum is done in
    // 64 bits so that a negative or a huge delta gives the intended 32-bit number.
    put_u32(out, u32(s64(frame.size()) + 6 + n_delta));
    put_u32(out, 0);
    put_u16(out, kind);
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Uses a real JPEG made with cjpeg, then replies with broken lengths. A bad reply must neither
// count as a frame nor touch the image already held.
TEST_F(SigmaSettingTest, LiveViewSwitchesAndReadsCheckedFrames) {
    ASSERT_TRUE(m_folder.write("frame.ppm", ppm(48, 32)));
    const ChildResult made = run_child(
        {"cjpeg", "-quality", "85", "-outfile", m_folder.file("frame.jpg"), m_folder.file("frame.ppm")});
    ASSERT_EQ(made.status, 0) << made.err;
    std::ifstream in(m_folder.file("frame.jpg"), std::ios::binary);
    const Bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(jpeg.size(), 100u);

    startBody();
    camera.clearTransactions();
    ASSERT_TRUE(mtp_device_enable_liveview(device, true));
    // Field 1 of group 2 (mask 2) switches live view: 2 is on, and 0, in the packet at the end of
    // the test, is off.
    EXPECT_EQ(sent(SIGMAOP_SetCamDataGrp2), (std::vector<Bytes>{{3, 2, 0, 2, 7}}));
    EXPECT_TRUE(device.camera.liveview.is_enabled);
    camera.clearTransactions();
    EXPECT_TRUE(mtp_sigma_enable_liveview(device, true));
    EXPECT_TRUE(camera.transactions().empty()) << "the same state sends nothing";

    // The reply has ten bytes in front of the frame. The file comparison below shows that exactly
    // these are cut off and the JPEG arrives unchanged.
    body->setViewFrame(view_reply(jpeg));
    mtp_sigma_get_liveview_image(device);
    ASSERT_EQ(device.camera.liveview.num_frames, 1u);
    const std::string frame_path = m_folder.file("got.jpg");
    {
        std::ofstream out(frame_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(buffer_ptr(device.camera.liveview.image)),
                  std::streamsize(buffer_num_bytes(device.camera.liveview.image)));
    }
    const ChildResult same = run_child({"cmp", frame_path, m_folder.file("frame.jpg")});
    EXPECT_EQ(same.status, 0) << same.out << same.err;

    struct Case {
        const char* what;
        // With a frame of 50 bytes the right length is 56. The cases state 5, which is less than
        // the header part it covers, then 57, one more than was sent, and 0xFFFFFFFD, where adding
        // the 4 bytes of the length field in 32 bits would wrap to 1 and look small enough.
        Bytes reply;
    } bad[] = {
        {"fewer than 10 bytes", Bytes{0x10, 0, 0, 0, 0, 0, 0, 0, 2}},
        {"another kind", view_reply(Bytes(50, 1), 3)},
        {"n below 6", view_reply(Bytes(50, 1), 2, -51)},
        {"n past the payload", view_reply(Bytes(50, 1), 2, 1)},
        {"n near the top of 32 bits", view_reply(Bytes(50, 1), 2, s64(0xFFFFFFFFll) - 56 - 2)},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.what);
        body->setViewFrame(c.reply);
        mtp_sigma_get_liveview_image(device);
        // Still the one good frame from above. Together with the unchanged size it shows that the
        // length is checked before the image is replaced.
        EXPECT_EQ(device.camera.liveview.num_frames, 1u);
        EXPECT_EQ(buffer_num_bytes(device.camera.liveview.image), jpeg.size()) << "the previous frame stays";
    }

    camera.addFault(TestFault{.operation = SIGMAOP_SetCamDataGrp2, .response = 0x2002});
    EXPECT_FALSE(mtp_device_enable_liveview(device, false));
    EXPECT_TRUE(device.camera.liveview.is_enabled) << "a refusal keeps the old state";
    camera.clearTransactions();
    // The fault applied to the first attempt alone. Because the old state was kept, this second
    // call still sees live view as on and sends the packet.
    EXPECT_TRUE(mtp_device_enable_liveview(device, false));
    EXPECT_EQ(sent(SIGMAOP_SetCamDataGrp2), (std::vector<Bytes>{{3, 2, 0, 0, 5}}));
    EXPECT_FALSE(device.camera.liveview.is_enabled);
}

// ---- focus ----

TEST_F(SigmaSettingTest, FocusMovesWithinTheLensRange) {
    startBody();
    struct Case {
        const char* what;
        u16 min, max, position;
        u16 remembered; // the driver's remembered position (0: unknown)
        u8 step;
        bool ok;
        // The position to be sent, held to the range: 120 - 67 would be 53 and becomes 100, and
        // 890 + 21 would be 911 and becomes 900. It is 0 where no move is expected.
        s32 target;
    } cases[] = {
        {"near 1", 100, 900, 500, 500, FOCUSSTEP_Near1, true, 509},
        {"near 2", 100, 900, 500, 500, FOCUSSTEP_Near2, true, 521},
        {"near 3", 100, 900, 500, 500, FOCUSSTEP_Near3, true, 567},
        {"far 1", 100, 900, 500, 500, FOCUSSTEP_Far1, true, 491},
        {"far 3", 100, 900, 500, 500, FOCUSSTEP_Far3, true, 433},
        {"clamped at the far end", 100, 900, 120, 120, FOCUSSTEP_Far3, true, 100},
        {"clamped at the near end", 100, 900, 890, 890, FOCUSSTEP_Near2, true, 900},
        {"an unknown position is read first", 0, 900, 450, 0, FOCUSSTEP_Near1, true, 460},
        {"outside the range is read first", 100, 900, 450, 950, FOCUSSTEP_Far1, true, 441},
        {"min not below max", 500, 500, 500, 500, FOCUSSTEP_Near1, false, 0},
        {"a step above 5", 100, 900, 500, 500, 6, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The ranges are not read again by the test, so the move has to fetch the lens's range
        // itself.
        body->setFocusRange(c.min, c.max);
        body->setFocusPosition(c.position);
        // May differ from the body's real position. 0 is unknown and 950 lies outside 100 to 900;
        // in both cases the driver must ask the camera and start from 450.
        device.sigma.focus_position = c.remembered;
        LogCapture log(LOGCATEGORY_Camera, 0x7F);
        camera.clearTransactions();
        EXPECT_EQ(mtp_sigma_move_focus(device, c.step), c.ok);
        const std::vector<Bytes> writes = sent(SIGMAOP_SetCamDataGroupFocus);
        if (!c.ok) {
            EXPECT_TRUE(writes.empty());
            continue;
        }
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0], mtp_sigma_long_packet(81, 3, u32(c.target)));
        // The target is remembered without reading it back, so a following move can start from it
        // at once.
        EXPECT_EQ(device.sigma.focus_position, c.target);
        // A remembered position inside the range saves the read; the two cases where it differs
        // from the body's cost exactly one.
        EXPECT_EQ(calls(SIGMAOP_GetCamDataGroupFocus), c.remembered == c.position ? 0u : 1u);
        char line[160];
        std::snprintf(line, sizeof(line), "SG00001] Sigma focus move: %s %u -> %d (range %u..%u) ok",
                      FocusStep_to_string(FocusStep(c.step)).cstr, unsigned(c.position), c.target,
                      unsigned(c.min), unsigned(c.max));
        EXPECT_EQ(log.count(LOGLEVEL_Verbose, line), 1u) << log.text();
    }
    // The new list lacks the item with the lens's range. The remembered position is set to a
    // plausible 500, so the refusal can only be due to the missing range.
    body->setCanSetItems({{600, 1, 1, {1, 3}}});
    device.sigma.focus_position = 500;
    EXPECT_FALSE(mtp_sigma_move_focus(device, FOCUSSTEP_Near1)) << "no item 658";
}

// ---- the road ----

TEST_F(SigmaSettingTest, SettingsShowTheCameraAndBufferStorageHoldsTheShot) {
    startBody();
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Aperture), "2.8");
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_ShutterSpeed), "1/30");
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_ISO), "400");
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Exposure), "0");
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Quality), "JPEG Fine");
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_ProgramMode), "M");
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_MeteringMode), "Evaluative");
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_WhiteBalance), "Auto");
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_DriveMode), "Single");
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_FocusMode), "AF-S");
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_Storage), "Disk");
    EXPECT_EQ(settingValue(CAMERAPROPERTYTYPE_ControlMode), "App");

    // With Buffer the capture must complete and be counted, yet no object may appear, even after
    // further polls. Going back to Disk then fetches the held shot.
    ASSERT_TRUE(setText(CAMERAPROPERTYTYPE_Storage, "Buffer"));
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 3));
    // Taken before the polls, so that the body can be asked about this same image once the capture
    // has ended.
    const u8 id = device.sigma.pending_image;
    cycleWhile([&] { return device.camera.capture.is_pending; });
    EXPECT_EQ(device.camera.num_photos_taken, 1u);
    for (int i = 0; i < 5; ++i)
        cycle();
    EXPECT_EQ(numObjects(), 0u) << "the shot stays on the camera";
    EXPECT_TRUE(body->imageUsed(id));

    ASSERT_TRUE(setText(CAMERAPROPERTYTYPE_Storage, "Disk"));
    // Choosing Disk sends nothing to the camera, so it takes a poll to find the held image and
    // queue its download.
    cycle();
    ASSERT_EQ(array_size(device.pending_downloads), 1u);
    download_on_thread(device);
    ASSERT_EQ(numObjects(), 1u);
    ASSERT_TRUE(object(0)->is_saved);
    const ChildResult same =
        run_child({"cmp", mtpobject_photo(*object(0)).filename.path.cstr, test_camera_data("capture.jpg")});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    // The image is released on the camera by a poll after the file was saved, so the camera keeps
    // its copy until the download is complete.
    cycle();
    EXPECT_FALSE(body->imageUsed(id));
}

} // namespace
} // namespace qm::test
