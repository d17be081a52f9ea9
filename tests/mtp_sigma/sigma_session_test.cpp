// The Sigma driver's setup and session against the test camera's Sigma body: the hook table without
// camera traffic, the packets byte for byte, data groups, item lists and file records read with
// their bounds, connect with its ConfigAPI retry, the image database flush, battery, clock and the
// error accounting.

#include "mtp_sigma/sigma_fixture.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpvalue.h"

#include <cstring>

namespace qm::test {
namespace {

// Exercises the Sigma driver by calling its functions directly and checking what reaches the fake
// camera, what the device then holds and what is logged. Parser tests need only byte buffers; the
// others open a body, usually through `startBody`, which also connects, runs one cycle and clears
// the recorded calls. A test then changes body fields or queues a fault, calls the driver, and
// compares `device.sigma`, the camera's transactions and a `LogCapture`. The device and the
// transaction list carry over between the steps of a test, so a test that counts calls clears the
// list just before the step it measures.
class SigmaSessionTest : public SigmaTest {};

// Opening installs the hooks and property bindings without connecting, so this test uses
// `openBody` and not `startBody`: connecting would add the vendor operations that the loop below
// rules out.
TEST_F(SigmaSessionTest, SetupFillsItsSlotsWithoutCameraTraffic) {
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(openBody());
    EXPECT_EQ(log.count(LOGLEVEL_Info, "identified camera as: Sigma fp (SigmaFP)"), 1u) << log.text();
    for (const TestTransaction& t : camera.transactions())
        EXPECT_LT(t.code, 0x9000) << "no vendor operation at setup: " << std::hex << t.code;
    const mtpdevicehooks_t& h = device.hooks;
    EXPECT_EQ(h.connect, mtp_sigma_connect);
    EXPECT_EQ(h.close, mtp_sigma_close);
    EXPECT_EQ(h.read_devicepropdesc, mtp_generic_read_devicepropdesc);
    EXPECT_EQ(h.read_devicepropvalue, mtp_generic_read_devicepropvalue);
    EXPECT_EQ(h.write_devicepropvalue, mtp_generic_write_devicepropvalue);
    EXPECT_EQ(h.poll_events, mtp_sigma_poll_events);
    EXPECT_EQ(h.capture, mtp_sigma_capture);
    EXPECT_EQ(h.download_object, mtp_sigma_download_object);
    EXPECT_EQ(h.complete_transfer, mtp_sigma_complete_transfer);
    EXPECT_EQ(h.autofocus, mtp_sigma_autofocus);
    EXPECT_EQ(h.update_battery, mtp_sigma_update_battery);
    EXPECT_EQ(h.write_clock, mtp_sigma_write_clock);
    EXPECT_EQ(h.compute_str, mtp_generic_compute_str);
    EXPECT_EQ(h.record_error, mtp_sigma_record_error);
    EXPECT_EQ(h.record_zero_read, mtp_generic_record_zero_read);
    EXPECT_EQ(h.enable_liveview, mtp_sigma_enable_liveview);
    EXPECT_EQ(h.update_liveview, mtp_sigma_update_liveview);
    EXPECT_EQ(h.get_liveview_image, mtp_sigma_get_liveview_image);
    EXPECT_EQ(h.move_liveview_focus, mtp_sigma_move_focus);
    // The casts to `const void*` let hooks of different signatures share one loop. The failure
    // message gives only the index, counted from 0 in this list, so 0 is `open` and 18 is
    // `query_storage`. A hook the driver starts to fill has to move from here to the checks above.
    const void* empty[] = {(const void*)h.open,
                           (const void*)h.handle_event,
                           (const void*)h.start_bulb,
                           (const void*)h.end_bulb,
                           (const void*)h.save_object,
                           (const void*)h.discard_object,
                           (const void*)h.delete_object,
                           (const void*)h.read_clock,
                           (const void*)h.enable_liveview_zoom,
                           (const void*)h.set_liveview_position,
                           (const void*)h.enable_liveview_dof,
                           (const void*)h.enable_video,
                           (const void*)h.update_video,
                           (const void*)h.format_cards,
                           (const void*)h.set_shutter_button,
                           (const void*)h.powerzoom_to,
                           (const void*)h.powerzoom_move,
                           (const void*)h.powerzoom_stop,
                           (const void*)h.query_storage};
    for (size_t i = 0; i < std::size(empty); ++i)
        EXPECT_EQ(empty[i], nullptr) << "slot " << i << " stays empty";
    // These settings have no device property code of their own, primary or secondary, because the
    // driver gets their values from the data groups. They still use the generic text function.
    for (const u8 type :
         {CAMERAPROPERTYTYPE_Aperture, CAMERAPROPERTYTYPE_ISO, CAMERAPROPERTYTYPE_Quality,
          CAMERAPROPERTYTYPE_DriveMode, CAMERAPROPERTYTYPE_Storage, CAMERAPROPERTYTYPE_ControlMode}) {
        EXPECT_EQ(device.camera_properties[type].primary, MTPPROPERTYCODE_None) << int(type);
        EXPECT_EQ(device.camera_properties[type].secondary, MTPPROPERTYCODE_None) << int(type);
        EXPECT_EQ(device.camera_properties[type].compute_str, mtp_generic_compute_str) << int(type);
    }
    // One row for each kind of binding. Storage, focus mode and control mode have a null step
    // hook, so a step function added to one of them fails here.
    struct Binding {
        u8 type;
        MtpProperty::refresh_fn refresh;
        MtpProperty::select_fn select;
        MtpProperty::step_fn step;
    } bindings[] = {
        {CAMERAPROPERTYTYPE_ShutterSpeed, mtp_sigma_refresh_exposure, mtp_sigma_select_exposure,
         mtp_sigma_step},
        {CAMERAPROPERTYTYPE_WhiteBalance, mtp_sigma_refresh_enum, mtp_sigma_select_enum, mtp_sigma_step},
        {CAMERAPROPERTYTYPE_DriveMode, mtp_sigma_refresh_drive_mode, mtp_sigma_select_drive_mode,
         mtp_sigma_step},
        {CAMERAPROPERTYTYPE_Storage, mtp_sigma_refresh_storage, mtp_sigma_select_storage, nullptr},
        {CAMERAPROPERTYTYPE_FocusMode, mtp_sigma_refresh_focus_mode, mtp_sigma_select_focus_mode, nullptr},
        {CAMERAPROPERTYTYPE_ControlMode, mtp_sigma_refresh_control_mode, mtp_sigma_select_control_mode,
         nullptr},
    };
    for (const Binding& b : bindings) {
        const MtpProperty& property = device.camera_properties[b.type];
        EXPECT_EQ(property.refresh, b.refresh) << int(b.type);
        EXPECT_EQ(property.select, b.select) << int(b.type);
        EXPECT_EQ(property.step_hook, b.step) << int(b.type);
    }
}

// Each packet ends in a one-byte sum of all bytes before it. The short form starts with its
// payload length: {2, 1} becomes 02 02 01, and 2 + 2 + 1 gives 05.
TEST_F(SigmaSessionTest, PacketsAreWrittenByteForByte) {
    datetime_t when{};
    when.year = 2026;
    when.month = 3;
    when.day = 5;
    when.hour = 14;
    when.minute = 7;
    when.second = 9;
    // After the length 6 come second, minute, hour, day, month and the year less 2000: 9, 7, 14,
    // 5, 3 and 26 (1A). The sum 6 + 9 + 7 + 14 + 5 + 3 + 26 is 70, or 46 in hexadecimal.
    EXPECT_EQ(hex(mtp_sigma_clock_packet(when)), "06 09 07 0E 05 03 1A 46");
    EXPECT_EQ(hex(mtp_sigma_short_packet({2, 1})), "02 02 01 05");
    EXPECT_EQ(hex(mtp_sigma_short_packet({3, 1})), "02 03 01 06");
    const Bytes permission = mtp_sigma_long_packet(1, 1, 0);
    // The long form has a 4-byte length of 20, those 20 bytes in little-endian order, and the sum:
    // 4 + 20 + 1 = 25. For (1, 1, 0) the nonzero bytes are 14, 01, 01, 01 and 01, which add up to
    // 18 in hexadecimal.
    EXPECT_EQ(permission.size(), 25u);
    EXPECT_EQ(permission.back(), 0x18);
    EXPECT_EQ(hex(mtp_sigma_long_packet(81, 3, 0x1234)),
              "14 00 00 00 01 00 00 00 51 00 03 00 01 00 00 00 34 12 00 00 00 00 00 00 B0");

    startBody();
    // A field write is a short packet with two mask bytes and the value. `mask_byte` is 1 or 2 and
    // `bit` counts within that byte: byte 1, bit 2, value 3 gives 03 04 00 03, and the sum 0A.
    struct Case {
        u16 operation;
        u8 mask_byte, bit, value;
        const char* packet;
    } cases[] = {
        {SIGMAOP_SetCamDataGrp2, 1, 2, 3, "03 04 00 03 0A"},
        {SIGMAOP_SetCamDataGrp2, 2, 5, 4, "03 00 20 04 27"},
        {SIGMAOP_SetCamDataGrp3, 2, 7, 2, "03 00 80 02 85"},
    };
    for (const Case& c : cases) {
        // `sent` returns the writes of an operation since the last clear, and two cases use the
        // same operation, so without this the second case would find two packets.
        camera.clearTransactions();
        EXPECT_TRUE(mtp_sigma_set_field(device, c.operation, c.mask_byte, c.bit, c.value));
        const std::vector<Bytes> data = sent(c.operation);
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(hex(data[0]), c.packet);
    }
    // Field numbers run through both mask bytes, so bit 5 of the second byte is field 8 + 5 = 13,
    // which the second case set to 4.
    EXPECT_EQ(body->field(2, 13), 4) << "the body applied the masked field";
    EXPECT_EQ(body->badPackets(), 0u);
}

TEST_F(SigmaSessionTest, DataGroupsAreReadFieldByField) {
    // Bytes 1 and 2 of a reply are the field mask, low byte first, and the fields present follow
    // in ascending order without gaps. In the first case 03 0A is mask 0x0A03, bits 0, 1, 9 and
    // 11; fields 0 and 1 take one byte each, 9 and 11 take two, so 34 12 reads as 0x1234. Field
    // width depends on the group as well as the number: field 6 has two bytes in group 3 and one
    // in group 2. A wrong width would shift every later field.
    struct Case {
        const char* what;
        u32 group;
        Bytes reply;
        bool ok;
        u16 present;
        std::vector<std::pair<u32, u16>> fields;
    } cases[] = {
        {"group 1 with its two 2-byte fields",
         1,
         {0, 0x03, 0x0A, 0x60, 0x20, 0x34, 0x12, 0x02, 0x01},
         true,
         0x0A03,
         {{0, 0x60}, {1, 0x20}, {9, 0x1234}, {11, 0x0102}}},
        {"group 1 without them", 1, {0, 0x03, 0x14, 0x60, 0x20, 7, 1}, true, 0x1403, {{10, 7}, {12, 1}}},
        {"group 3 fields 6 and 7 are 2 bytes",
         3,
         {0, 0xC0, 0x80, 0x0B, 0x0A, 0x0D, 0x0C, 2},
         true,
         0x80C0,
         {{6, 0x0A0B}, {7, 0x0C0D}, {15, 2}}},
        {"group 2 field 6 is 1 byte", 2, {0, 0x40, 0x00, 9}, true, 0x0040, {{6, 9}}},
        {"cut inside a 2-byte field", 1, {0, 0x00, 0x02, 0x34}, false, 0, {}},
        {"cut before a field", 3, {0, 0x01, 0x80, 5}, false, 0, {}},
        {"no mask", 1, {0, 0x01}, false, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sigmagroup_t out;
        // A marker value, so that a failed parse which had already stored the mask would show.
        out.present = 0xBEEF;
        EXPECT_EQ(mtp_sigma_parse_group(c.group, c.reply.data(), c.reply.size(), out), c.ok);
        if (!c.ok) {
            EXPECT_EQ(out.present, 0xBEEF) << "a cut read changes nothing";
            continue;
        }
        EXPECT_EQ(out.present, c.present);
        for (const auto& [field, value] : c.fields)
            EXPECT_EQ(out.fields[field], value) << "field " << field;
    }
}

TEST_F(SigmaSessionTest, CameraStateComesFromTheGroupsAndACutReadKeepsIt) {
    LogCapture log(LOGCATEGORY_Camera);
    startBody();
    const sigmavalues_t& v = device.sigma.values;
    EXPECT_EQ(v.valid, 1);
    EXPECT_EQ(v.shutter, 0x60);
    EXPECT_EQ(v.aperture, 0x20);
    EXPECT_EQ(v.iso, 0x30);
    EXPECT_EQ(v.drive_mode, 1);
    EXPECT_EQ(v.program_mode, 4);
    EXPECT_EQ(v.quality, 2);
    EXPECT_EQ(v.download_flags, 2) << "written at connect";
    EXPECT_TRUE(device.sigma.frame_buffer_valid);
    EXPECT_EQ(device.sigma.frame_buffer_free, 10);
    EXPECT_EQ(log.count(LOGLEVEL_Info,
                        "SG00001] Sigma drive mode from camera: DriveMode=0x01 ContinuousSpeed=0x00"),
              1u)
        << log.text();

    // The body now holds an aperture that differs from the driver's copy, so the two failed reads
    // below can show that no new value slips in.
    body->setField(1, 1, 0x28);
    // Five bytes leave room for the leading byte, the two mask bytes and two bytes of fields.
    // Values that did arrive before the cut must not be stored either.
    camera.addFault(
        TestFault{.operation = SIGMAOP_GetCamDataGrp1, .data = TestDataPhase::Short, .data_bytes = 5});
    EXPECT_FALSE(mtp_sigma_read_camera_state(device));
    EXPECT_EQ(device.sigma.values.aperture, 0x20) << "a cut read changes nothing";
    // Here group 1 is not cut, yet the aperture stays 0x20: the values are taken over together,
    // and a failure in group 3 holds back group 1 as well.
    camera.addFault(TestFault{.operation = SIGMAOP_GetCamDataGrp3, .response = 0x2002});
    EXPECT_FALSE(mtp_sigma_read_camera_state(device));
    EXPECT_EQ(device.sigma.values.aperture, 0x20);
    mtp_device_reset_counters(device);
    // Group 4 is the optional one. Its failure still gives a successful read that stores the new
    // aperture, but the continuous speed becomes 0 although the body holds 2.
    camera.addFault(TestFault{.operation = SIGMAOP_GetCamDataGrp4, .response = 0x2005});
    body->setField(4, 7, 2);
    EXPECT_TRUE(mtp_sigma_read_camera_state(device));
    EXPECT_EQ(device.sigma.values.aperture, 0x28);
    EXPECT_EQ(device.sigma.values.continuous_speed, 0) << "group 4 failed: speed unknown";
    EXPECT_TRUE(device.request_flags & MTPREQUEST_Properties) << "the settings are read again";
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "SG00001] Sigma GetCamDataGrp4 failed, continuous speed unknown"),
              1u);
    mtp_device_reset_counters(device);
    // Cleared by hand before each read, since the flag left by the previous one would hide whether
    // this read set it. The next read changes the speed from 0 to 2 and logs the drive mode again;
    // the one after it finds no difference.
    device.request_flags = 0;
    EXPECT_TRUE(mtp_sigma_read_camera_state(device));
    EXPECT_EQ(device.sigma.values.continuous_speed, 2);
    EXPECT_EQ(log.count(LOGLEVEL_Info,
                        "SG00001] Sigma drive mode from camera: DriveMode=0x01 ContinuousSpeed=0x02"),
              1u);
    device.request_flags = 0;
    EXPECT_TRUE(mtp_sigma_read_camera_state(device));
    EXPECT_FALSE(device.request_flags & MTPREQUEST_Properties) << "nothing changed: nothing marked";
}

// An item list has an 8-byte header and 12-byte entries. The last 4 bytes of an entry, at `entry +
// 8`, hold the elements themselves when they fit and otherwise an offset into the payload: two
// 1-byte elements are inline, four 2-byte elements are not.
TEST_F(SigmaSessionTest, ItemListsAreBoundedByThePayload) {
    // Inline and offset elements, an offset past the payload, a count of elements that overruns it.
    Bytes list = encode_sigma_items(
        {{210, 2, 2, {256, 1792, 85, 43}}, {600, 1, 1, {1, 3}}, {5, 1, 1, {1, 2, 3, 4, 5}}});
    std::vector<sigmaitem_t> items;
    ASSERT_TRUE(mtp_sigma_parse_items(list.data(), list.size(), items));
    ASSERT_EQ(items.size(), 3u);
    const u8* elements = nullptr;
    ASSERT_TRUE(mtp_sigma_item_elements(list.data(), list.size(), items[0], 2, elements));
    EXPECT_EQ(elements[0] | (elements[1] << 8), 256);
    ASSERT_TRUE(mtp_sigma_item_elements(list.data(), list.size(), items[1], 1, elements));
    EXPECT_EQ(elements, list.data() + items[1].entry + 8) << "inline";
    EXPECT_EQ(elements[1], 3);
    sigmaitem_t overrun = items[2];
    // No payload holds this many elements, so the check has to cover the whole count and not just
    // the first element.
    overrun.count = 0xFFFFFFFF;
    EXPECT_FALSE(mtp_sigma_item_elements(list.data(), list.size(), overrun, 2, elements));
    Bytes bad = list;
    // Replacing the low byte makes the offset at least 240, well beyond the end of this short
    // list.
    bad[items[0].entry + 8] = 0xF0; // the offset points past the payload
    EXPECT_FALSE(mtp_sigma_item_elements(bad.data(), bad.size(), items[0], 2, elements));

    // A count above 128 reads 128 entries; a count past the payload stops at its end.
    std::vector<SigmaItem> many(200, SigmaItem{7, 1, 1, {1}});
    Bytes big = encode_sigma_items(many);
    ASSERT_TRUE(mtp_sigma_parse_items(big.data(), big.size(), items));
    EXPECT_EQ(items.size(), SIGMA_MAX_ITEMS);
    // The header still claims 200 entries, but these 49 bytes hold the header, three whole entries
    // and 5 bytes of a fourth, which is dropped.
    Bytes cut(big.begin(), big.begin() + 8 + 12 * 3 + 5);
    ASSERT_TRUE(mtp_sigma_parse_items(cut.data(), cut.size(), items));
    EXPECT_EQ(items.size(), 3u);
    // Seven bytes are less than the 8-byte header, so this is a failure and not an empty list.
    EXPECT_FALSE(mtp_sigma_parse_items(cut.data(), 7, items));
}

TEST_F(SigmaSessionTest, FileRecordsAreBoundedByThePayload) {
    // Writes one record of 26 bytes: four 32-bit numbers, the 4-byte type, two 16-bit numbers and
    // two zero bytes. `type` must have at least three characters, as its terminating NUL is copied
    // as the fourth byte. The record positions below follow from the size: 20 + 26 = 46 and 46 +
    // 26 = 72, where the names start.
    auto record = [](Bytes& out, u32 address, u32 size, u32 name_offset, const char* type) {
        put_u32(out, address);
        put_u32(out, size);
        put_u32(out, 0);
        put_u32(out, name_offset);
        for (int i = 0; i < 4; ++i)
            out.push_back(u8(type[i]));
        put_u16(out, 6000);
        put_u16(out, 4000);
        out.push_back(0);
        out.push_back(0);
    };
    Bytes reply;
    put_u32(reply, 0);
    // The slot of the fourth offset is byte 20, where record 1 begins, so it reads that record's
    // address 0x100, or 256. The reply is 122 bytes long, so this offset is rejected like the 1000
    // of record 3, and two files remain.
    put_u32(reply, 4);                   // four offsets claimed, three present and one past the end
    put_u32(reply, 20);                  // record 1
    put_u32(reply, 46);                  // record 2: its name runs to the end without NUL
    put_u32(reply, 1000);                // record 3: outside
    record(reply, 0x100, 10, 72, "JPG"); // at 20
    record(reply, 0x200, 20, 82, "DNG"); // at 46
    const std::string first = "A0001.JPG";
    reply.insert(reply.end(), first.begin(), first.end()); // at 72
    reply.push_back(0);
    const std::string long_name(40, 'N'); // at 82, no NUL
    reply.insert(reply.end(), long_name.begin(), long_name.end());
    std::vector<sigmafile_t> files;
    ASSERT_TRUE(mtp_sigma_parse_files(reply.data(), reply.size(), files));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_STREQ(files[0].name, "A0001.JPG");
    EXPECT_EQ(files[0].address, 0x100u);
    EXPECT_STREQ(files[0].type, "JPG");
    // The name has 40 characters up to the end of the reply; it is cut to 31 and still ends in a
    // NUL.
    EXPECT_EQ(std::string(files[1].name), std::string(31, 'N')) << "31 characters kept";
    EXPECT_EQ(files[1].size, 20u);
    EXPECT_FALSE(mtp_sigma_parse_files(reply.data(), 7, files));
}

TEST_F(SigmaSessionTest, RangesAndFocusModesComeFromCanSetInfo) {
    ASSERT_TRUE(openBody());
    // The first two elements of a range are its minimum and maximum, and the step is the smallest
    // positive value after them: of 0, -5, 85 and 43 that is 43. An item needs more than two
    // elements to count as a range. Item 210 feeds the aperture, 212 the shutter speed and 215 the
    // ISO; the exposure range has no item here and stays invalid.
    body->setCanSetItems({
        {600, 1, 1, {1, 2, 3, 4, 4, 4}},
        {210, 2, 2, {256, 1792, 0, -5, 85, 43}},
        {212, 2, 2, {-768, 3072}},
        {215, 2, 2, {1024, 2560, -3}},
    });
    ASSERT_TRUE(mtp_device_connect(device));
    ASSERT_TRUE(mtp_sigma_read_ranges(device));
    const mtpsigma_t& s = device.sigma;
    EXPECT_EQ(s.num_focus_modes, 4) << "capped at 4";
    EXPECT_EQ(s.focus_modes[3], 4);
    EXPECT_EQ(s.ranges[SIGMARANGE_Aperture].has_range, 1);
    EXPECT_EQ(s.ranges[SIGMARANGE_Aperture].min, 256);
    EXPECT_EQ(s.ranges[SIGMARANGE_Aperture].max, 1792);
    EXPECT_EQ(s.ranges[SIGMARANGE_Aperture].step, 43) << "the smallest positive of the rest";
    EXPECT_EQ(s.ranges[SIGMARANGE_ShutterSpeed].valid, 1);
    EXPECT_EQ(s.ranges[SIGMARANGE_ShutterSpeed].has_range, 0) << "two elements are no range";
    EXPECT_EQ(s.ranges[SIGMARANGE_ISO].step, 0) << "no positive step";
    EXPECT_EQ(s.ranges[SIGMARANGE_Exposure].valid, 0);
}

TEST_F(SigmaSessionTest, BatteryStatesAsTabled) {
    startBody();
    // A case with `stored` false must leave the battery as it was. State 9 is still logged, as -1%
    // from an unknown source, while a missing field gets only the verbose line.
    struct Case {
        s32 state; // -1: no field 12
        PowerSource source;
        s32 level;
        bool stored;
    } cases[] = {{1, POWERSOURCE_Battery, 100, true}, {2, POWERSOURCE_Battery, 66, true},
                 {3, POWERSOURCE_Battery, 33, true},  {4, POWERSOURCE_Battery, 15, true},
                 {5, POWERSOURCE_Battery, 0, true},   {6, POWERSOURCE_Battery, 5, true},
                 {7, POWERSOURCE_Battery, 0, true},   {8, POWERSOURCE_AC, 100, true},
                 {10, POWERSOURCE_Battery, 80, true}, {11, POWERSOURCE_Battery, 60, true},
                 {9, POWERSOURCE_Unknown, -1, false}, {-1, POWERSOURCE_Unknown, -1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        LogCapture log(LOGCATEGORY_Camera);
        device.camera.battery.power_source = POWERSOURCE_Battery;
        // No case expects 42, so a level that was written always differs from one left alone.
        device.camera.battery.level = 42;
        if (c.state < 0)
            body->removeField(1, 12);
        else
            body->setField(1, 12, u16(c.state));
        mtp_sigma_update_battery(device);
        if (c.stored) {
            EXPECT_EQ(device.camera.battery.power_source, c.source);
            EXPECT_EQ(device.camera.battery.level, c.level);
        } else {
            EXPECT_EQ(device.camera.battery.level, 42) << "not stored";
        }
        if (c.state < 0) {
            EXPECT_EQ(log.count(LOGLEVEL_Verbose, "SG00001] Sigma DataGroup1 has no BatteryState"), 1u)
                << log.text();
        } else {
            char line[128];
            std::snprintf(line, sizeof(line), "SG00001] Sigma battery: state=0x%02x -> %d%% (source=%d)",
                          c.state, c.level, int(c.stored ? c.source : POWERSOURCE_Unknown));
            EXPECT_EQ(log.count(LOGLEVEL_Info, line), 1u) << log.text();
        }
    }
}

// A wall clock for the clock write: 14:07:08.970 on 2026-03-05, local time.
struct FixedClock {
    s64 now_us = 0;
    static s64 read(void* context) {
        auto* clock = static_cast<FixedClock*>(context);
        // Each read moves the time on by 1 ms, because the test's sleeper advances a different
        // clock and a fixed time would never reach the next second. From 08.970 the 30th read
        // returns 09.000.
        clock->now_us += 1000;
        return clock->now_us;
    }
};

TEST_F(SigmaSessionTest, ClockIsSentAsAShortPacketAtTheNextSecond) {
    startBody();
    datetime_t base{};
    datetime_set(base, 2026, 3, 5, 14, 7, 8, 970000);
    FixedClock fixed{datetime_get(base, TimeUnit::Microseconds)};
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_TRUE(mtp_sigma_write_clock_at(device, 0, TimeUnit::Seconds, mtpclock_t{FixedClock::read, &fixed}));
    ASSERT_EQ(body->clockWrites().size(), 1u);
    EXPECT_EQ(hex(body->clockWrites()[0]), "06 09 07 0E 05 03 1A 46");
    EXPECT_EQ(log.count(LOGLEVEL_Info, "SG00001] Sigma clock set to 2026-03-05 14:07:09 - ok"), 1u)
        << log.text();
    camera.addFault(TestFault{.operation = SIGMAOP_SetCamClockAdj, .response = 0x2002});
    // The first write moved this clock past 14:07:09, so it is set back for the second one to aim
    // at the same second.
    fixed.now_us = datetime_get(base, TimeUnit::Microseconds);
    EXPECT_FALSE(
        mtp_sigma_write_clock_at(device, 0, TimeUnit::Seconds, mtpclock_t{FixedClock::read, &fixed}));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "SG00001] Sigma clock set to 2026-03-05 14:07:09 - FAILED"), 1u);
}

TEST_F(SigmaSessionTest, ConnectEntersControlModeAndRetriesConfigOnce) {
    // One refusal costs one CloseApplication and a second ConfigAPI. After two refusals there is
    // no third attempt, and the connect still succeeds.
    struct Case {
        u32 refusals;
        size_t config_calls, close_calls;
        const char* warning;
        const char* error;
    } cases[] = {
        {0, 1, 0, nullptr, nullptr},
        {1, 2, 1, "SG00001] Sigma: ConfigAPI failed - retrying after CloseApplication", nullptr},
        {2, 2, 1, "SG00001] Sigma: ConfigAPI failed - retrying after CloseApplication",
         "SG00001] Sigma: ConfigAPI failed - vendor operations will not work"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.refusals);
        if (device.is_open) mtp_device_close(device);
        mtp_device_reset_counters(device);
        mtp_device_term(device);
        mtp_device_init(device);
        camera.clearTransactions();
        // The old body goes before `openBody` builds the next one. Otherwise the new body would be
        // constructed on the same camera first, and the old one destroyed after it.
        body.reset();
        ASSERT_TRUE(openBody());
        body->refuseConfig(c.refusals);
        // Planted after opening and before connecting, so the checks at the end prove that the
        // connect itself clears the slots and recent names.
        device.sigma.file_slots[3].handle = 77; // a file of an earlier session
        std::strcpy(device.sigma.recent_names[0], "OLD.JPG");
        LogCapture log(LOGCATEGORY_Camera);
        camera.clearTransactions();
        EXPECT_TRUE(mtp_device_connect(device)) << "still connected";
        EXPECT_EQ(device.partial_transfer_size, 0x400000u);
        EXPECT_EQ(calls(SIGMAOP_ConfigAPI), c.config_calls);
        EXPECT_EQ(sent(SIGMAOP_CloseApplication).size(), c.close_calls);
        if (c.close_calls) {
            EXPECT_EQ(hex(sent(SIGMAOP_CloseApplication)[0]), "00");
        }
        if (c.warning) {
            EXPECT_EQ(log.count(LOGLEVEL_Warning, c.warning), 1u) << log.text();
        }
        if (c.error) {
            EXPECT_EQ(log.count(LOGLEVEL_Error, c.error), 1u) << log.text();
        }
        EXPECT_EQ(log.count(LOGLEVEL_Info, "SG00001] Sigma: entered camera control mode"), c.error ? 0u : 1u);
        // Checked in all three cases: the permission packet and the group 3 write go out even when
        // ConfigAPI was refused twice, and the control mode is set as well.
        const std::vector<Bytes> permission = sent(SIGMAOP_SetCamOpPermission);
        ASSERT_EQ(permission.size(), 1u);
        EXPECT_EQ(permission[0], mtp_sigma_long_packet(1, 1, 0));
        const std::vector<Bytes> group3 = sent(SIGMAOP_SetCamDataGrp3);
        ASSERT_EQ(group3.size(), 1u);
        EXPECT_EQ(hex(group3[0]), "03 00 80 02 85");
        EXPECT_EQ(device.sigma.control_mode, CONTROLMODE_App);
        EXPECT_EQ(device.sigma.file_slots[3].handle, 0u) << "files of an earlier session are announced anew";
        EXPECT_EQ(device.sigma.recent_names[0][0], '\0');
    }
}

TEST_F(SigmaSessionTest, FlushEndsWhenTheDatabaseIsEmptyAQueryFailsOrAfter64Clears) {
    ASSERT_TRUE(openBody());
    for (int i = 0; i < 3; ++i)
        body->addImage({}, {{0, 5}});
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_EQ(body->cleared(), std::vector<u8>{}) << "connect keeps the images the camera holds";
    mtp_sigma_flush_image_db(device);
    EXPECT_EQ(body->cleared(), (std::vector<u8>{1, 2, 3}));
    EXPECT_EQ(body->head(), body->tail());
    EXPECT_EQ(log.count(LOGLEVEL_Info, "SG00001] Sigma flushing image DB: head=1 tail=4"), 1u) << log.text();

    // A camera whose database never empties.
    camera.addOperation(SIGMAOP_GetCamCaptStatus, TestDirection::DataIn, [](TestCamera&, TestCall& call) {
        call.data_in = {0, 3, 3, 9, 5, 0, 0};
        return u16(0x2001);
    });
    camera.clearTransactions();
    mtp_sigma_flush_image_db(device);
    EXPECT_EQ(calls(SIGMAOP_ClearImageDBSingle), 64u);

    camera.clearTransactions();
    // Two queries are answered before the fault. Each clear follows a query of its own, so exactly
    // two clears are sent.
    camera.addFault(TestFault{.operation = SIGMAOP_GetCamCaptStatus, .after = 2, .response = 0x2002});
    mtp_sigma_flush_image_db(device);
    EXPECT_EQ(calls(SIGMAOP_ClearImageDBSingle), 2u) << "a failed query ends it";
}

TEST_F(SigmaSessionTest, CloseApplicationAnsweredSessionNotOpenIsNotCounted) {
    startBody();
    const s32 minor = device.minor_errors;
    const s32 fatal = device.fatal_errors;
    EXPECT_FALSE(mtp_sigma_record_error(device, SIGMAOP_CloseApplication, MTPRESPONSE_SessionNotOpen));
    // The sums are compared because the test does not depend on which of the two counters an error
    // would raise.
    EXPECT_EQ(device.minor_errors + device.fatal_errors, minor + fatal);
    mtp_sigma_record_error(device, SIGMAOP_ConfigAPI, MTPRESPONSE_SessionNotOpen);
    EXPECT_GT(device.minor_errors + device.fatal_errors, minor + fatal) << "any other operation counts";
}

TEST_F(SigmaSessionTest, CloseKeepsTheHeldImagesAndLeavesTheCamerasControlMode) {
    startBody();
    // Buffer storage with an image still held is the case that logs the warning. Closing must
    // neither clear that image nor send anything after CloseApplication.
    device.sigma.buffer_storage = true;
    const u8 id = body->addImage({}, {{0, 5}});
    LogCapture log(LOGCATEGORY_Camera);
    camera.clearTransactions();
    mtp_device_close(device);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "SG00001] Sigma: Storage is Buffer, the images held on the camera are kept"),
              1u)
        << log.text();
    EXPECT_EQ(calls(SIGMAOP_ClearImageDBSingle), 0u);
    EXPECT_TRUE(body->imageUsed(id));
    const std::vector<u16> all = codes();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), SIGMAOP_CloseApplication);
}

} // namespace
} // namespace qm::test
