// The Nikon driver against the test camera's Nikon body: value texts, per-model constants, the
// hook table a DeviceInfo gives, connect and close, the DeviceReady check, the GetEvent poll, the
// Storage setting over RecordingMedia, formatting and the road of one photo from the shutter to
// its file.

#include "mtp_generic/objects_fixture.h"
#include "nikon_codes.h"
#include "qm/core/thread.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpmodels.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "qm/mtp/nikon/mtpnikon.h"
#include "testcamera/downloadfaults.h"
#include "testcamera/nikonbody.h"

#include <string>
#include <utility>
#include <vector>

namespace qm::test {
namespace {

// Drives the Nikon hooks of a device against a simulated camera and checks both ends: what the
// device then holds, and which operations and values reached the camera. Most tests call
// startBody, which opens, connects and polls once, then change the camera by a property, queued
// event or fault and call cycle to let the driver notice. Tests that need a different DeviceInfo
// for each case build a local camera, body and device, and end with close, reset_counters and term
// in that order. Bodies, photos and captured logs must be in place before the step they are meant
// to affect, since open and connect already talk to the camera.
constexpr u16 OP_SetDevicePropValue = 0x1016;
constexpr u16 OP_FormatStore = 0x100F;
constexpr u16 OP_AfDrive = 0x90C1;
constexpr u16 OP_ChangeCameraMode = 0x90C2;
constexpr u16 OP_DeleteImagesInSdram = 0x90C3;
constexpr u16 OP_GetEvent = 0x90C7;
constexpr u16 OP_DeviceReady = 0x90C8;
constexpr u16 OP_InitiateCaptureRecInSdram = 0x90C0;
constexpr u16 OP_TerminateCapture = 0x920C;
constexpr u16 OP_GetVendorPropCodes = 0x90CA;
constexpr u16 OP_GetObject = 0x1009;
constexpr u16 OP_DeleteObject = 0x100B;
constexpr u16 EV_ObjectAddedInSdram = 0xC101;
// First handle a photo in camera memory gets in these tests; further shots count up from it, so
// the second is 0xFFFF0002. The same number is the fixed handle of the D40, D80 and D200 rows
// below.
constexpr u32 SDRAM_Handle = 0xFFFF0001;
constexpr u16 PROP_ApplicationMode = 0xD1F0;

// Scans the model table for an exact, case-sensitive name. A name that matches no row gives
// MTPMODEL_Count, the same id the constants test passes on purpose to stand for an unrecognised
// model, so callers that need a real row must check for it first.
u16 model_id(const char* name) {
    for (u16 id = 0; id < MTPMODEL_Count; ++id)
        if (std::string(mtp_models[id].name.cstr) == name) return id;
    return MTPMODEL_Count;
}

// Builds a value by writing the number to a buffer and reading it back. The type is set before the
// read because the read call is given no type of its own. A type other than UINT32 or UINT16 is
// written as a single byte, so higher bits of the number are dropped: 0x0102 would become 2. The
// caller frees the result with mtpvalue_free.
MtpValue int_value(u16 type, u32 bits) {
    MtpValue value;
    mtpvalue_set_type(value, type);
    // Reads the bits as a camera would send them.
    mtpbuffer_t buffer;
    mtpbuffer_init(buffer);
    mtpbuffer_reset(buffer);
    if (type == MTPDATATYPE_UINT32) {
        mtpbuffer_write_u32(buffer, bits);
    } else if (type == MTPDATATYPE_UINT16) {
        mtpbuffer_write_u16(buffer, u16(bits));
    } else {
        mtpbuffer_write_u8(buffer, u8(bits));
    }
    u64 offset = 0;
    mtpbuffer_read_value(buffer, offset, value);
    mtpbuffer_free(buffer);
    return value;
}

// Fixture that puts a Nikon body on the inherited test camera. openBody stops after
// identification, for tests that watch connect itself; startBody goes on to a connected device
// that has been polled once, for tests that begin from a steady state.
class NikonTest : public ObjectsTest {
protected:
    // Opens a body built with the options; the device is then identified and set up.
    bool openBody(NikonBodyOptions options = {}) {
        // The body has to be on the camera before open, since open reads the DeviceInfo from which
        // the driver picks its hooks.
        body = std::make_unique<NikonBody>(camera, options);
        return open();
    }
    // Returns void because the ASSERT macros of GoogleTest can only be used in functions without a
    // result. A failed ASSERT leaves this helper alone, not the test that called it.
    void startBody(NikonBodyOptions options = {}) {
        ASSERT_TRUE(openBody(options));
        ASSERT_TRUE(mtp_device_connect(device));
        mtp_device_update(device);
        device.hooks.complete_transfer = device.hooks.complete_transfer; // the driver's own
        // Counters and transactions are dropped last, so what connect and the first poll sent or
        // counted does not show up in a test's own numbers.
        mtp_device_reset_counters(device);
        camera.clearTransactions();
    }
    // Text of the Storage setting as published to the user. It is a separate thing from
    // device.storage_mode, the mode in force, and from cameraMedia, the value in the camera; the
    // storage tests check that the three agree.
    std::string storageShown() const {
        return device.camera.properties[CAMERAPROPERTYTYPE_Storage].value.cstr;
    }
    // Reads the camera's side, not the driver's idea of it. The values met here are 0 for the
    // card, 1 for the camera's memory and 2 for both.
    s64 cameraMedia() const { return test_value_int(camera.property(PROP_RecordingMedia)->current); }
    // Operation codes in the order they were sent since the last clearTransactions, for tests
    // where the order matters.
    std::vector<u16> codes() const {
        std::vector<u16> out;
        for (const TestTransaction& t : camera.transactions())
            out.push_back(t.code);
        return out;
    }
    // One poll on demand. Stopping the poll timer makes the next update poll at once without
    // moving the test clock, so a test can count exact numbers of polls, as the GetObjectInfo
    // counts further down do.
    void cycle() {
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }
    // The body is built on the inherited camera. As a member of the derived fixture it is
    // destroyed before the members of the base class.
    std::unique_ptr<NikonBody> body;
};

// ---- value texts and model constants ----

TEST_F(NikonTest, ValueTextsFollowTheModelAndTheProperty) {
    // One code can mean different things by model: for 0x5004, 3 is "RAW" on the D80 but "TIFF" on
    // the D750, and 7 is "RAW + JPEG Fine" on the D750 but unknown to the D80. A value without a
    // name falls back by property as well: 0xD161 gives "unknown" for 9, while 0xD05D gives the
    // bare number "7".
    struct Case {
        const char* model;
        u16 code;
        u16 type;
        u32 value;
        const char* text;
    };
    // Shutter speeds (0xD100) hold a numerator in the high half and a denominator in the low half.
    // 0x0001000A is 1 over 10, 0x000A0001 is 10 over 1 and shows as "10", 0x0019000A is 25 over 10
    // or "2.5", and 0x000A0019 is 10 over 25, written "1/2.5". The three highest values are names,
    // not fractions, so they must be recognised before the halves are split. The aperture 560 is
    // in hundredths: "5.6".
    const Case cases[] = {
        {"D80", 0x5004, MTPDATATYPE_UINT8, 3, "RAW"},
        {"D750", 0x5004, MTPDATATYPE_UINT8, 3, "TIFF"},
        {"D750", 0x5004, MTPDATATYPE_UINT8, 7, "RAW + JPEG Fine"},
        {"Z 6 III", 0x5004, MTPDATATYPE_UINT8, 5, "JPEG Fine *"},
        {"Z 6 III", 0x5004, MTPDATATYPE_UINT8, 14, "unknown"},
        {"D80", 0x5004, MTPDATATYPE_UINT8, 7, "unknown"},
        {"Z 6 III", 0xD100, MTPDATATYPE_UINT32, 0x0001000A, "1/10"},
        {"Z 6 III", 0xD100, MTPDATATYPE_UINT32, 0x000A0001, "10"},
        {"Z 6 III", 0xD100, MTPDATATYPE_UINT32, 0x0019000A, "2.5"},
        {"Z 6 III", 0xD100, MTPDATATYPE_UINT32, 0x000A0019, "1/2.5"},
        {"Z 6 III", 0xD100, MTPDATATYPE_UINT32, 0xFFFFFFFD, "Time"},
        {"Z 6 III", 0xD100, MTPDATATYPE_UINT32, 0xFFFFFFFE, "Flash"},
        {"Z 6 III", 0xD100, MTPDATATYPE_UINT32, 0xFFFFFFFF, "Bulb"},
        {"Z 6 III", 0x5013, MTPDATATYPE_UINT16, 0x813C, "High Speed Frame Capture (C60)"},
        {"Z 6 III", 0xD01E, MTPDATATYPE_UINT16, 5600, "5600K"},
        {"Z 6 III", 0xD05D, MTPDATATYPE_UINT8, 3, "Target Tracking AF"},
        {"Z 6 III", 0xD05D, MTPDATATYPE_UINT8, 7, "7"},
        {"Z 6 III", 0xD101, MTPDATATYPE_UINT8, 1, "Connected"},
        {"Z 6 III", 0xD10C, MTPDATATYPE_UINT8, 2, "Super Speed"},
        {"Z 6 III", 0xD161, MTPDATATYPE_UINT8, 3, "MF (fixed)"},
        {"Z 6 III", 0xD161, MTPDATATYPE_UINT8, 9, "unknown"},
        {"Z 6 III", 0xD1F0, MTPDATATYPE_UINT8, 1, "enabled"},
        {"Z 6 III", 0xD1AC, MTPDATATYPE_UINT8, 3, "XGA"},
        {"Z 6 III", 0xD1AC, MTPDATATYPE_UINT8, 0, "0"},
        {"Z 6 III", 0x5007, MTPDATATYPE_UINT16, 560, "5.6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.code) + " " + std::to_string(c.value));
        // No camera is opened here. The text depends on the model and protocol in the device, so
        // both are set by hand; the check that follows keeps a misspelt model name from being
        // tested as an unlisted model.
        device.model = model_id(c.model);
        ASSERT_LT(device.model, MTPMODEL_Count);
        device.protocol = MTPPROTOCOL_Nikon;
        MtpValue value = int_value(c.type, c.value);
        String text;
        mtp_nikon_compute_str(device, text, value, c.code);
        EXPECT_STREQ(text.cstr, c.text);
        mtpvalue_free(value);
    }
}

TEST_F(NikonTest, PerModelConstantsCoverEveryNikonRow) {
    struct Case {
        const char* model;
        s32 lv_offset, lv_header_pos, lv_image_size, lv_zoom_value;
        // 0 means the model has no fixed handle and the handle in the event is used; otherwise
        // photos in camera memory are looked up at this handle whatever the event says.
        u32 sdram_handle;
    };
    // Neighbouring names are listed side by side because they differ in single values: D4 and D4s
    // in the header position and zoom, D5 and D6 in the zoom alone (6 against 1024). A lookup that
    // matched on the beginning of a name would give one of them the other's row.
    const Case cases[] = {
        {"D3", 64, 0, 2, 5, 0},
        {"D3s", 128, 0, 2, 5, 0},
        {"D4", 384, 0, 2, 4, 0},
        {"D4s", 384, 8, 2, 6, 0},
        {"D5", 384, 8, 3, 6, 0},
        {"D6", 384, 8, 3, 1024, 0},
        {"D40", 384, 0, 2, 1024, 0xFFFF0001},
        {"D80", 384, 0, 2, 1024, 0xFFFF0001},
        {"D200", 384, 0, 2, 1024, 0xFFFF0001},
        {"D90", 128, 0, 2, 5, 0},
        {"D780", 384, 8, 3, 1024, 0},
        {"D850", 384, 8, 3, 6, 0},
        {"D3100", 384, 0, 2, 1024, 0},
        {"D3200", 384, 8, 2, 1024, 0},
        {"D5000", 128, 0, 2, 5, 0},
        {"D7500", 384, 8, 3, 6, 0},
        {"Df", 384, 8, 2, 3, 0},
        {"S2800", 384, 8, 3, 1024, 0},
        {"Z 5", 384, 8, 3, 720, 0},
        {"Z 6 III", 384, 8, 3, 1024, 0},
        {"Z R", 384, 8, 3, 1024, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        const mtpnikonmodel_t k = mtp_nikon_model_constants(model_id(c.model));
        EXPECT_EQ(k.lv_offset, c.lv_offset);
        EXPECT_EQ(k.lv_header_pos, c.lv_header_pos);
        EXPECT_EQ(k.lv_image_size, c.lv_image_size);
        EXPECT_EQ(k.lv_zoom_value, c.lv_zoom_value);
        EXPECT_EQ(k.sdram_handle, c.sdram_handle);
    }
    // An unrecognised Nikon model takes the values of unlisted models.
    const mtpnikonmodel_t other = mtp_nikon_model_constants(MTPMODEL_Count);
    // The D3200 row above has these same five numbers, so it cannot tell a listed model from an
    // unlisted one; rows such as D3100, with header position 0, can.
    EXPECT_EQ(other.lv_offset, 384);
    EXPECT_EQ(other.lv_header_pos, 8);
    EXPECT_EQ(other.lv_image_size, 2);
    EXPECT_EQ(other.lv_zoom_value, 1024);
    EXPECT_EQ(other.sdram_handle, 0u);
}

// ---- setup ----

TEST_F(NikonTest, TheDeviceInfoDecidesTheSlots) {
    struct Case {
        const char* what;
        std::vector<u16> extra;
        std::vector<u16> removed;
        // Run twice for each case, after open and again after a second DeviceInfo query, so it
        // must describe the full result of a setup and not depend on what the slots held before.
        std::function<void(const mtpdevicehooks_t&)> check;
    };
    const Case cases[] = {
        {"every vendor operation",
         {},
         {},
         [](const mtpdevicehooks_t& h) {
             EXPECT_EQ(h.poll_events, mtp_nikon_poll_events);
             // The body lists both Nikon captures here, and the one that records to the chosen
             // medium wins. The next cases take them away in turn: without it the SDRAM capture is
             // used, and without either the generic capture.
             EXPECT_EQ(h.capture, mtp_nikon_capture_in_media);
             EXPECT_EQ(h.start_bulb, mtp_nikon_start_bulb);
             EXPECT_EQ(h.end_bulb, mtp_nikon_end_bulb);
             EXPECT_EQ(h.autofocus, mtp_nikon_autofocus);
             EXPECT_EQ(h.update_battery, mtp_nikon_update_battery);
             EXPECT_EQ(h.query_storage, mtp_nikon_query_storage);
             EXPECT_EQ(h.save_object, mtp_generic_save_object);
             EXPECT_EQ(h.complete_transfer, mtp_nikon_complete_transfer);
             EXPECT_EQ(h.record_error, mtp_nikon_record_error);
             EXPECT_EQ(h.read_clock, nullptr) << "no DateTime listed";
             EXPECT_EQ(h.set_shutter_button, nullptr);
         }},
        {"no GetEvent, capture in SDRAM only, no bulb, no autofocus",
         {},
         {OP_GetEvent, OP_InitiateCaptureRecInMedia, OP_TerminateCapture, OP_AfDrive, 0x9209, 0x101B},
         [](const mtpdevicehooks_t& h) {
             // What a missing operation does depends on the slot. Event polling, capture and the
             // storage query have a generic version to fall back on, while bulb, autofocus and
             // save_object become null.
             EXPECT_EQ(h.poll_events, mtp_generic_poll_events);
             EXPECT_EQ(h.capture, mtp_nikon_capture_in_sdram);
             EXPECT_EQ(h.start_bulb, nullptr);
             EXPECT_EQ(h.end_bulb, nullptr);
             EXPECT_EQ(h.autofocus, nullptr);
             EXPECT_EQ(h.query_storage, mtp_generic_query_storage);
             EXPECT_EQ(h.save_object, nullptr);
         }},
        {"no Nikon capture at all",
         {},
         {OP_InitiateCaptureRecInMedia, OP_InitiateCaptureRecInSdram},
         [](const mtpdevicehooks_t& h) { EXPECT_EQ(h.capture, mtp_generic_capture); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The slots follow from the DeviceInfo read at open, so each case gets its own camera and
        // device instead of the fixture's connected pair.
        TestCamera cam;
        NikonBodyOptions options;
        options.removed_operations = c.removed;
        NikonBody nikon(cam, options);
        mtpdevice_t d;
        mtp_device_init(d);
        const TestCallbacks cb = cam.callbacks();
        ASSERT_TRUE(mtp_device_open(d, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                    cb.engage_latch, cb.user));
        EXPECT_EQ(d.protocol, MTPPROTOCOL_Nikon);
        c.check(d.hooks);
        // DeviceInfoChanged sets the driver up again, every slot written.
        d.hooks.set_shutter_button = [](mtpdevice_t&, u8) { return true; };
        // The slot filled by hand just above must be null again in the first case. A setup that
        // wrote only the slots it supports would leave the old function there, and the device
        // would keep a hook its camera no longer backs.
        ASSERT_TRUE(mtp_device_query_device_info(d));
        c.check(d.hooks);
        mtp_device_close(d);
        mtp_device_reset_counters(d);
        mtp_device_term(d);
    }
}

TEST_F(NikonTest, VendorCodesAreAddedAndModelsOverridden) {
    // Checks two additions to the DeviceInfo: property codes from the vendor's own list, and
    // StartLiveView for certain models. "D3300" and "d3999" both get the override, so letter case
    // does not matter; "D39990" does not, so a matching beginning is not enough.
    struct Case {
        const char* model;
        bool liveview_listed;
    };
    const Case cases[] = {{"D3300", true}, {"d3999", true}, {"D39990", false}, {"Z 6 III", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        TestCamera cam;
        NikonBodyOptions options;
        options.model = c.model;
        options.vendor_prop_codes = {0xD1A3, 0xD1AC};
        NikonBody nikon(cam, options);
        // Created before open, because the override is logged while the device is being set up.
        LogCapture log(LOGCATEGORY_Camera);
        mtpdevice_t d;
        mtp_device_init(d);
        const TestCallbacks cb = cam.callbacks();
        ASSERT_TRUE(mtp_device_open(d, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                    cb.engage_latch, cb.user));
        EXPECT_TRUE(mtpdeviceinfo_has_property(d.device_info, 0xD1AC)) << "added from GetVendorPropCodes";
        EXPECT_NE(mtp_device_find_property(d, 0xD1AC), nullptr) << "an added code gets its entry";
        // The body does not list StartLiveView by itself, as the Z 6 III case shows, so finding it
        // means the override put it there. The log line is expected in exactly the same cases.
        EXPECT_EQ(mtpdeviceinfo_has_operation(d.device_info, OP_StartLiveView), c.liveview_listed);
        EXPECT_EQ(log.count(LOGLEVEL_Info, "overriding Nikon_StartLiveView to: supported") > 0,
                  c.liveview_listed)
            << log.text();
        mtp_device_close(d);
        mtp_device_reset_counters(d);
        mtp_device_term(d);
    }
}

// ---- connect, close and errors ----

TEST_F(NikonTest, ConnectAndCloseSpeakApplicationMode) {
    ASSERT_TRUE(openBody());
    // Drops what open sent, so that the positions compared below are those within connect.
    camera.clearTransactions();
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_device_connect(device));
    const std::vector<u16> sent = codes();
    // Position of the first use of a code. A code that was not sent yields sent.size(), which puts
    // it behind the ones that were.
    auto first = [&](u16 code) { return std::find(sent.begin(), sent.end(), code) - sent.begin(); };
    // Connect changes the camera mode first, then writes properties, and clears the camera's
    // memory last.
    EXPECT_LT(first(OP_ChangeCameraMode), first(OP_SetDevicePropValue));
    EXPECT_LT(first(OP_SetDevicePropValue), first(OP_DeleteImagesInSdram));
    EXPECT_EQ(test_value_int(camera.property(PROP_ApplicationMode)->current), 1);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3001234] Nikon device ApplicationMode: enabled"), 1u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3001234] Nikon USB speed: 1 - High Speed"), 1u);
    EXPECT_EQ(cameraMedia(), 1) << "Storage Disk: photos go to the camera's memory";
    cycle();
    EXPECT_EQ(storageShown(), "Disk");
    EXPECT_EQ(device.storage_mode, STORAGEMODE_Disk);
    mtp_device_close(device);
    // Close undoes what connect did: ApplicationMode goes from 1 back to 0.
    EXPECT_EQ(test_value_int(camera.property(PROP_ApplicationMode)->current), 0);
}

// The USB speed or the application mode the camera describes as text: connect and close raise no
// assertion and say so once per description; a speed that is not a number is not logged, an
// application mode whose list holds no numbers is not written (its failure is logged at each use).
TEST_F(NikonTest, ConnectWithAPropertyTheCameraDescribesAsText) {
    struct Case {
        const char* what;
        // Takes the place of the numeric description the body would otherwise give for the same
        // code.
        TestPropDesc text;
        const char* warning;
        size_t speed_lines;
        s64 mode_after_connect; // -1: the camera's text is left as it was
    };
    const Case cases[] = {
        {"USB speed", test_prop_text(0xD10C, "High Speed"),
         "3001234] Nikon_USBSpeed is not an integer (type 0xFFFF)", 0, 1},
        {"application mode", test_prop_text_enum(PROP_ApplicationMode, "0", {"0", "1"}),
         "3001234] Nikon_ApplicationMode is not an integer (type 0x4FFF)", 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Warnings are given once per description, so each case starts with a new camera and
        // device. The order matters: the body adds its own properties first, the text description
        // then replaces one of them, and open comes last because it talks to the camera.
        renew();
        body = std::make_unique<NikonBody>(camera);
        camera.addProperty(c.text);
        ASSERT_TRUE(open());
        LogCapture log(LOGCATEGORY_Camera);
        const AssertCapture asserts;
        ASSERT_TRUE(mtp_device_connect(device));
        EXPECT_EQ(log.count(LOGLEVEL_Info, "3001234] Nikon USB speed: 1 - High Speed"), c.speed_lines);
        const TestValue mode = camera.property(PROP_ApplicationMode)->current;
        if (c.mode_after_connect >= 0) {
            EXPECT_EQ(test_value_int(mode), c.mode_after_connect);
        } else {
            EXPECT_EQ(mode, test_str("0"));
            EXPECT_EQ(log.count(LOGLEVEL_Error, "3001234] failed to enable Nikon device ApplicationMode"),
                      1u);
        }
        mtp_device_close(device);
        EXPECT_EQ(asserts.count(), 0u) << asserts.last();
        // The whole list of warnings is compared, and the capture covers both connect and close.
        // ApplicationMode is used in both, yet its warning must appear once.
        EXPECT_EQ(log.messages(LOGLEVEL_Warning), std::vector<std::string>{c.warning}) << log.text();
    }
}

TEST_F(NikonTest, AGeneralErrorToTheApplicationModeWriteIsNotCounted) {
    ASSERT_TRUE(openBody());
    LogCapture log(LOGCATEGORY_Camera);
    // 0x2002 is General_Error. The first property that connect writes is ApplicationMode, so that
    // is the write which meets this answer. Connect still succeeds: the refusal is logged but does
    // not count against the connection.
    camera.addFault(TestFault{.operation = OP_SetDevicePropValue, .response = 0x2002});
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_EQ(device.fatal_errors, 0);
    EXPECT_EQ(device.minor_errors, 0);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "3001234] failed to enable Nikon device ApplicationMode"), 1u);
    // The same answer to any other write is fatal.
    camera.addFault(TestFault{.operation = OP_SetDevicePropValue, .response = 0x2002});
    MtpValue media = int_value(MTPDATATYPE_UINT8, 2);
    // The same operation with the same answer now counts as fatal, which shows that the exemption
    // belongs to the ApplicationMode property and not to the operation or the response code.
    EXPECT_FALSE(mtp_device_write_property(device, PROP_RecordingMedia, media));
    mtpvalue_free(media);
    EXPECT_EQ(device.fatal_errors, 1);
}

// ---- device state and events ----

TEST_F(NikonTest, DeviceReadyDecidesWhatHappensToPendingTasks) {
    // An OK answer ends a pending autofocus with success but leaves a capture pending, since a
    // ready camera has not yet reported its photo. Device_Busy keeps either task, and
    // General_Error ends either one as failed.
    struct Case {
        const char* what;
        u16 answer;
        bool capture; // else an autofocus is pending
        bool kept;
        bool succeeded; // when not kept
    };
    const Case cases[] = {
        {"OK, autofocus", 0x2001, false, false, true},
        {"OK, capture", 0x2001, true, true, false},
        {"Device_Busy, autofocus", 0x2019, false, true, false},
        {"Device_Busy, capture", 0x2019, true, true, false},
        {"General_Error, autofocus", 0x2002, false, false, false},
        {"General_Error, capture", 0x2002, true, false, false},
    };
    startBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case expects exactly one completed task, so results of earlier cases have to go
        // first.
        mtp_device_reset_counters(device);
        ASSERT_TRUE(c.capture ? mtp_device_capture(device, String("shoot"), 9)
                              : mtp_device_autofocus(device, 9));
        body->readyAnswers({c.answer});
        // Taken after the command was sent, so the comparison covers the state check alone.
        const s32 minor = device.minor_errors;
        const s32 fatal = device.fatal_errors;
        EXPECT_EQ(mtp_nikon_check_device_state(device), c.answer == 0x2001);
        const bool pending =
            c.capture ? device.camera.capture.is_pending : device.camera.autofocus.is_pending;
        EXPECT_EQ(pending, c.kept);
        EXPECT_EQ(device.minor_errors, minor) << "DeviceReady is never counted";
        EXPECT_EQ(device.fatal_errors, fatal);
        // A task the check has ended must be in completed_tasks with its result. One it has kept
        // is finished by hand, so that the next case does not start with a task still pending.
        if (!c.kept) {
            ASSERT_EQ(array_size(device.completed_tasks), 1u);
            EXPECT_EQ(array_get(device.completed_tasks, 0).result, c.succeeded ? 1 : 0);
        } else if (c.capture) {
            mtp_device_capture_finished(device, true);
        } else {
            mtp_device_autofocus_finished(device, true);
        }
        // The driver remembers the last state it saw. An OK answer between cases puts it back to
        // ready, so that one case's answer does not colour the next.
        body->readyAnswers({0x2001});
        mtp_nikon_check_device_state(device);
        camera.clearFaults();
        device.fatal_errors = device.minor_errors = 0;
    }
    // A bulb release busy with no bulb or capture pending ends the stray bulb.
    LogCapture log(LOGCATEGORY_Camera);
    camera.clearTransactions();
    // 0xA200 is the bulb release busy answer. With no bulb or capture of its own in progress, the
    // driver warns and sends TerminateCapture, which frees a camera that would otherwise stay in
    // the exposure; the check still reports not ready.
    body->readyAnswers({0xA200});
    EXPECT_FALSE(mtp_nikon_check_device_state(device));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "3001234] inconsitent bulb mode detected"), 1u);
    EXPECT_EQ(calls(OP_TerminateCapture), 1u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3001234] Nikon device state: Nikon_Bulb_Release_Busy"), 1u)
        << log.text();
    // The state line only on a change.
    body->readyAnswers({0xA200});
    // The log capture is the same as before, so a count that stays at 1 means the first check
    // wrote the line and the repeat wrote nothing.
    mtp_nikon_check_device_state(device);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3001234] Nikon device state: Nikon_Bulb_Release_Busy"), 1u);
}

TEST_F(NikonTest, GetEventRecordsAreReadUpToTheSmallerCount) {
    startBody();
    // Builds a GetEvent answer: a 16-bit count, then 6 bytes per record, a 16-bit code and a
    // 32-bit parameter. The count is passed separately from the records so that the two can
    // disagree, and cut drops bytes from the end. Two records with a cut of 3 make 2 + 12 - 3 = 11
    // bytes, which hold one whole record and half of another.
    auto payload = [](u16 count, std::vector<std::pair<u16, u32>> records, size_t cut = 0) {
        Bytes out;
        put_u16(out, count);
        for (const auto& [code, param] : records) {
            put_u16(out, code);
            put_u32(out, param);
        }
        out.resize(out.size() - cut);
        return out;
    };
    struct Case {
        const char* what;
        Bytes bytes;
        // The smaller of the announced count and the whole records present: a count of 5 with two
        // records gives 2, a count of 1 with two records gives 1. A single byte cannot even hold
        // the count, so it gives no events and no mismatch line either.
        size_t events;
        bool mismatch;
    };
    const Case cases[] = {
        {"two records", payload(2, {{0x4006, 0x5007}, {0xC0FF, 1}}), 2, false},
        {"count above the records", payload(5, {{0xC0FF, 1}, {0xC0FF, 2}}), 2, true},
        {"count below the records", payload(1, {{0xC0FF, 1}, {0xC0FF, 2}}), 1, true},
        {"last record cut", payload(2, {{0xC0FF, 1}, {0xC0FF, 2}}, 3), 1, true},
        {"one byte", Bytes{1}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(LOGCATEGORY_Camera);
        // Both lists are emptied for each case because they are counted together below: a record
        // may end up as a property to refresh instead of a queued event, and the sum tells how
        // many records were read.
        array_clear(device.events);
        array_clear(device.refresh_codes);
        body->nextEventPayload(c.bytes);
        mtp_nikon_poll_events(device);
        EXPECT_EQ(array_size(device.events) + array_size(device.refresh_codes), c.events);
        size_t lines = 0;
        for (const std::string& m : log.messages(LOGLEVEL_Error))
            lines += m.find("Nikon event size mismatch") != std::string::npos;
        EXPECT_EQ(lines, c.mismatch ? 1u : 0u);
    }
}

TEST_F(NikonTest, WhereThePhotosArriveDecidesWhichEventsMakeObjects) {
    // ObjectAdded (0x4002) makes an object when the camera records to the card (media 0) or while
    // a storage change is pending, that is, when the index is not -1. With media 1 or 2 and no
    // change pending it is ignored. ObjectAddedInSdram (0xC101) makes one in each of the listed
    // states and marks it as being in memory.
    struct Case {
        u8 media;
        s32 pending;
        u16 event;
        bool object;
        bool in_memory;
    };
    const Case cases[] = {
        {0, -1, 0x4002, true, false}, {1, -1, 0x4002, false, false}, {2, -1, 0x4002, false, false},
        {1, 3, 0x4002, true, false},  {2, 3, 0x4002, true, false},   {0, -1, 0xC101, true, true},
        {1, -1, 0xC101, true, true},  {1, 3, 0xC101, true, true},
    };
    startBody();
    device.storage_mode = STORAGEMODE_Card; // objects are made, not downloaded
    for (const Case& c : cases) {
        SCOPED_TRACE("media " + std::to_string(c.media) + ", pending " + std::to_string(c.pending) +
                     ", event " + std::to_string(c.event));
        // Written straight into the driver's state, so the combinations can be tried without a
        // poll that would replace them with the camera's own value.
        device.nikon.storage_mode = c.media;
        device.nikon.pending_storage_index = c.pending;
        // Objects pile up over the cases, so a new one is found at the index equal to the old
        // count.
        const u64 before = array_size(device.objects_list);
        const u32 handle = camera.addObject(test_object_bytes(pattern_bytes(40 + before), "DSC.JPG"));
        mtp_nikon_handle_event(device, c.event, handle);
        ASSERT_EQ(array_size(device.objects_list), before + (c.object ? 1 : 0));
        if (c.object) {
            const mtpobject_t* o = array_get(device.objects_list, before);
            EXPECT_EQ(o->in_memory, c.in_memory);
            EXPECT_EQ(mtpobject_info(*o).handle, handle);
        }
    }
    // A body whose SDRAM photos have a fixed handle (D40, D60, D80, D200) uses it whatever the event says.
    device.nikon.sdram_handle = 0xFFFF0001;
    TestObject fixed = test_object_bytes(pattern_bytes(99), "DSC_0001.JPG");
    fixed.handle = 0xFFFF0001;
    camera.addObject(fixed);
    const u64 before = array_size(device.objects_list);
    // No object was put at 1234. A handler that took the handle from the event would find nothing
    // there, while the fixed handle leads to the photo added above.
    mtp_nikon_handle_event(device, 0xC101, 1234);
    ASSERT_EQ(array_size(device.objects_list), before + 1);
    EXPECT_EQ(mtpobject_info(*array_get(device.objects_list, before)).handle, 0xFFFF0001u);
}

// Either battery property described as text leaves the battery unknown, said once per description,
// and the camera's bytes raise no assertion.
TEST_F(NikonTest, ABatteryPropertyDescribedAsTextLeavesTheBatteryUnknown) {
    startBody();
    // Pairs the proper numeric description with the warning its text version causes. The loop
    // first describes the same code as text, then puts the numeric description back.
    const std::pair<TestPropDesc, const char*> cases[] = {
        {test_prop_range(0x5001, MTPDATATYPE_UINT8, 70, 0, 100, 1, 0),
         "3001234] BatteryLevel is not an integer (type 0xFFFF)"},
        {test_prop_enum(0xD101, MTPDATATYPE_UINT8, 0, {0, 1}, 0),
         "3001234] Nikon_ExternalDCIN is not an integer (type 0xFFFF)"},
    };
    for (const auto& [number, warning] : cases) {
        const u16 code = number.code;
        SCOPED_TRACE(code);
        camera.addProperty(test_prop_text(code, "70"));
        // Marks the cached description as out of date so that the driver reads it again. Replacing
        // the property on the camera does not by itself reach the copy in the device.
        mtp_device_find_property(device, code)->desc_stale = 1;
        LogCapture log(LOGCATEGORY_Camera);
        const AssertCapture asserts;
        expect_unknown_battery(device, mtp_nikon_update_battery, log, asserts, warning);

        // Described as a number again, the battery is known again.
        camera.addProperty(number);
        mtp_device_find_property(device, code)->desc_stale = 1;
        mtp_nikon_update_battery(device);
        // In both rounds the full result is back: 0xD101 reads 0, which means battery, and 0x5001
        // reads 70. The second round relies on the first having restored the level property.
        EXPECT_EQ(device.camera.battery.power_source, POWERSOURCE_Battery);
        EXPECT_EQ(device.camera.battery.level, 70);
    }
}

TEST_F(NikonTest, PowerShutterSpeedAndFocusModeFollowTheCamera) {
    startBody();
    // External power: 0 on battery, else AC; the level from BatteryLevel.
    EXPECT_EQ(device.camera.battery.power_source, POWERSOURCE_Battery);
    EXPECT_EQ(device.camera.battery.level, 70);
    ASSERT_TRUE(camera.setPropertyValue(0xD101, test_int(MTPDATATYPE_UINT8, 1), true));
    cycle();
    mtp_nikon_update_battery(device);
    EXPECT_EQ(device.camera.battery.power_source, POWERSOURCE_AC);

    // A shutter speed reading "Bulb" enables bulb mode; another one disables it.
    EXPECT_EQ(std::string(device.camera.properties[CAMERAPROPERTYTYPE_ShutterSpeed].value.cstr), "1/4000");
    // 0xFFFFFFFF is the value whose text is "Bulb", and the following 0x000A0001 is 10 over 1, a
    // ten-second exposure. Bulb mode has to follow in both directions, or it would stay on after
    // the dial has moved away.
    ASSERT_TRUE(camera.setPropertyValue(0xD100, test_int(MTPDATATYPE_UINT32, 0xFFFFFFFF), true));
    cycle();
    EXPECT_TRUE(device.camera.bulb.is_enabled);
    ASSERT_TRUE(camera.setPropertyValue(0xD100, test_int(MTPDATATYPE_UINT32, 0x000A0001), true));
    cycle();
    EXPECT_FALSE(device.camera.bulb.is_enabled);
    EXPECT_EQ(std::string(device.camera.properties[CAMERAPROPERTYTYPE_ShutterSpeed].value.cstr), "10");

    // Focus mode: "MF (fixed)" is shown but not writeable; a value outside the list is out of sync.
    camera.addProperty(test_prop_enum(0xD161, MTPDATATYPE_UINT8, 3, {0, 1, 3}));
    LogCapture log(LOGCATEGORY_Camera);
    // 0x4006 is DevicePropChanged. The new description is on the camera already; the event names
    // the property the driver has to look at again. Three polls leave room for reading the event
    // and for bringing the result into the setting.
    camera.queueEvent(0x4006, {0xD161});
    for (int i = 0; i < 3; ++i)
        cycle();
    const cameraproperty_t& focus = device.camera.properties[CAMERAPROPERTYTYPE_FocusMode];
    EXPECT_STREQ(focus.value.cstr, "MF (fixed)");
    EXPECT_FALSE(focus.is_writeable);
    // 2 is not among the listed values 0, 1 and 3. The setting then shows an empty text but can be
    // written, so the user can choose a listed mode again, unlike the fixed manual focus above.
    // The warning comes once, although three polls see the same state.
    ASSERT_TRUE(camera.setPropertyValue(0xD161, test_int(MTPDATATYPE_UINT8, 2), true));
    for (int i = 0; i < 3; ++i)
        cycle();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "3001234] focusmode out of sync"), 1u) << log.text();
    EXPECT_STREQ(focus.value.cstr, "");
    EXPECT_TRUE(focus.is_writeable);
}

// ---- storage ----

TEST_F(NikonTest, JpegIsShownWhileTheCameraRecordsToTheCard) {
    startBody();
    // Storage exists twice in the device: this entry in camera_properties is the one the driver
    // works on and selects through, while storageShown reads the published copy in
    // device.camera.properties.
    MtpProperty& storage = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
    // The camera has no medium of its own for JPEG: the choice is written as 0, the card. When 0
    // is read back at the next poll, the driver must keep the user's choice and not turn it into
    // Card.
    ASSERT_TRUE(mtp_nikon_storage_select(device, storage, STORAGEMODE_JPEG));
    cycle();
    EXPECT_EQ(cameraMedia(), 0) << "the camera records to the card";
    EXPECT_EQ(storageShown(), "JPEG");
    EXPECT_EQ(device.storage_mode, STORAGEMODE_JPEG) << "only JPEGs are downloaded";
    EXPECT_EQ(device.nikon.storage_mode, 0);
}

TEST_F(NikonTest, InvalidMediaValuesAreSkippedAndALockedStorageIsNotWriteable) {
    startBody();
    LogCapture log(LOGCATEGORY_Camera);
    MtpProperty& storage = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
    // The order of the list matters as well. The formatting test compares the setting's index with
    // the STORAGEMODE value itself, so Card, Disk, Both and JPEG must stay at 0 to 3.
    EXPECT_EQ(range_of(device, CAMERAPROPERTYTYPE_Storage),
              (std::vector<std::string>{"Card", "Disk", "Both", "JPEG"}));
    // Outside the known media 0 to 2, so the value is logged and dropped; were it stored, the
    // setting would refer to a medium that does not exist.
    ASSERT_TRUE(camera.setPropertyValue(0xD10B, test_int(MTPDATATYPE_UINT8, 7), true));
    cycle();
    EXPECT_EQ(log.count(LOGLEVEL_Error, "3001234] Nikon storage value invalid: 7"), 1u);
    EXPECT_EQ(device.nikon.storage_mode, 1) << "the last valid value stays";
    // The lock is set by hand in place of live view or a movie. It bars the user from changing the
    // setting, but a change made on the camera, here to 2, is still shown.
    device.nikon.storage_locked = true;
    ASSERT_TRUE(camera.setPropertyValue(0xD10B, test_int(MTPDATATYPE_UINT8, 2), true));
    cycle();
    EXPECT_EQ(storageShown(), "Both");
    EXPECT_FALSE(storage.base->is_writeable) << "locked while live view or a movie needs the medium";
}

// A storage medium or focus mode the camera describes as text (a text and a list of texts) gives
// the setting no new value: one Warning per description, and the camera's bytes raise no assertion.
TEST_F(NikonTest, ASettingTheCameraDescribesAsTextHasNoValue) {
    startBody();
    // The later check that 1 "stays" means something only if the device begins with 1.
    ASSERT_EQ(device.nikon.storage_mode, 1);
    LogCapture log(LOGCATEGORY_Camera);
    const AssertCapture asserts;
    camera.addProperty(test_prop_text_enum(0xD10B, "0", {"0", "1", "2"}));
    camera.addProperty(test_prop_text_enum(0xD161, "1", {"0", "1", "3"}));
    camera.queueEvent(0x4006, {0xD10B});
    camera.queueEvent(0x4006, {0xD161});
    for (int i = 0; i < 3; ++i)
        cycle();
    EXPECT_EQ(asserts.count(), 0u) << asserts.last();
    EXPECT_EQ(device.nikon.storage_mode, 1) << "the last number the camera gave stays";
    const cameraproperty_t& focus = device.camera.properties[CAMERAPROPERTYTYPE_FocusMode];
    EXPECT_STREQ(focus.value.cstr, "");
    // Differs from a number outside the list, which leaves the setting writeable: with a text
    // description there are no numeric choices that could be written.
    EXPECT_FALSE(focus.is_writeable);
    // Compared as an ordered list: the focus warning comes first although its event was queued
    // second. Three polls with one warning each show that the text is not reported again at each
    // poll.
    EXPECT_EQ(log.messages(LOGLEVEL_Warning),
              (std::vector<std::string>{"3001234] Nikon_AFModeSelect is not an integer (type 0xFFFF)",
                                        "3001234] Nikon_RecordingMedia is not an integer (type 0x4FFF)"}));
}

TEST_F(NikonTest, CardWithoutCardsSelectsDisk) {
    NikonBodyOptions options;
    options.card = false;
    startBody(options);
    LogCapture log(LOGCATEGORY_Camera);
    MtpProperty& storage = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
    // Selecting Card succeeds even though there is none. The driver warns and settles on Disk, so
    // photos still have somewhere to go, and after a poll the shown text and the camera's value
    // agree on that.
    ASSERT_TRUE(mtp_nikon_storage_select(device, storage, STORAGEMODE_Card));
    cycle();
    EXPECT_EQ(
        log.count(LOGLEVEL_Warning, "3001234] no memory card present so unable to set storage mode: Card"),
        1u);
    EXPECT_EQ(storageShown(), "Disk");
    EXPECT_EQ(cameraMedia(), 1);
    // Formatting a body without cards formats nothing and succeeds.
    camera.clearTransactions();
    EXPECT_TRUE(mtp_nikon_format_cards(device));
    EXPECT_EQ(calls(OP_FormatStore), 0u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3001234] skipping formatting, no cards detected"), 1u);
}

TEST_F(NikonTest, FormattingRestoresTheChosenStorage) {
    startBody();
    MtpProperty& storage = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
    // JPEG is the telling case. Formatting switches the camera to the card and back, and JPEG is
    // stored in the camera as the card too, so a driver that restored the setting from the
    // camera's value would end up with Card.
    for (const s32 chosen : {s32(STORAGEMODE_Disk), s32(STORAGEMODE_JPEG), s32(STORAGEMODE_Both)}) {
        SCOPED_TRACE(chosen);
        ASSERT_TRUE(mtp_nikon_storage_select(device, storage, chosen));
        cycle();
        camera.clearTransactions();
        EXPECT_TRUE(mtp_nikon_format_cards(device));
        cycle();
        EXPECT_EQ(calls(OP_FormatStore), 1u);
        EXPECT_EQ(storage.base->index, chosen) << "the setting's own choice comes back";
        // Compares the mode in force with the published text, since restoring one without the
        // other would download by a different rule from the one the user sees.
        EXPECT_EQ(StorageMode_to_string(StorageMode(device.storage_mode)).cstr, storageShown());
        EXPECT_EQ(test_value_int(camera.property(PROP_ApplicationMode)->current), 1);
    }
}

TEST_F(NikonTest, FormattingWritesInItsOrderAndLeavesAStorageWithoutMediaAlone) {
    // What was written and sent, in order: "<property>=<value>" and "format <id>".
    struct Run {
        bool result = false;
        std::vector<std::string> steps;
    };
    // Formats on a camera of its own and returns what was sent. An empty storages list keeps the
    // storage the body comes with; otherwise that storage is replaced by the given ids. busy_after
    // is the number of FormatStore calls let through before the camera answers Device_Busy, and 0
    // means no such answer.
    auto format = [](bool media, const std::vector<u32>& storages, u32 busy_after) {
        TestCamera cam;
        NikonBodyOptions options;
        options.recording_media = media;
        NikonBody nikon(cam, options);
        if (!storages.empty()) {
            for (const u32 id : cam.storageIds())
                cam.removeStorage(id);
            for (const u32 id : storages) {
                TestStorageInfo storage;
                storage.id = id;
                cam.addStorage(storage);
            }
        }
        mtpdevice_t d;
        mtp_device_init(d);
        const TestCallbacks cb = cam.callbacks();
        Run run;
        EXPECT_TRUE(mtp_device_open(d, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                    cb.engage_latch, cb.user));
        EXPECT_TRUE(mtp_device_connect(d));
        mtp_device_update(d);
        // Connect writes ApplicationMode and RecordingMedia as well, so its transactions must be
        // gone before the steps are collected.
        cam.clearTransactions();
        if (busy_after > 0)
            cam.addFault(TestFault{.operation = OP_FormatStore, .after = busy_after, .response = 0x2019});
        run.result = mtp_nikon_format_cards(d);
        char id[16];
        // Turns the transactions into comparable text. Property codes are printed in decimal, so
        // ApplicationMode (0xD1F0) set to 0 reads "53744=0". The first data byte is the whole
        // value, because both properties written here are one byte wide.
        for (const TestTransaction& t : cam.transactions()) {
            if (t.code == OP_FormatStore) {
                std::snprintf(id, sizeof id, "%08x", t.params.at(0));
                run.steps.push_back(std::string("format ") + id);
            }
            if (t.code == OP_SetDevicePropValue && !t.params.empty() && !t.data_out.empty())
                run.steps.push_back(std::to_string(t.params[0]) + "=" + std::to_string(t.data_out[0]));
        }
        mtp_device_close(d);
        mtp_device_reset_counters(d);
        mtp_device_term(d);
        return run;
    };
    const std::string media_card = std::to_string(PROP_RecordingMedia) + "=0";
    const std::string media_back = std::to_string(PROP_RecordingMedia) + "=1";
    const std::string app_off = std::to_string(PROP_ApplicationMode) + "=0";
    const std::string app_on = std::to_string(PROP_ApplicationMode) + "=1";
    {
        SCOPED_TRACE("RecordingMedia listed");
        const Run run = format(true, {}, 0);
        EXPECT_TRUE(run.result);
        // The steps are nested: the medium is switched before application mode is turned off, and
        // restored after it is back on. The final value is 1 because the device starts with
        // Storage on Disk.
        EXPECT_EQ(run.steps,
                  (std::vector<std::string>{media_card, app_off, "format 00010001", app_on, media_back}));
    }
    {
        SCOPED_TRACE("no RecordingMedia");
        const Run run = format(false, {}, 0);
        EXPECT_TRUE(run.result);
        // Without the property there is no medium to switch, but application mode still has to be
        // off during the format and on afterwards.
        EXPECT_EQ(run.steps, (std::vector<std::string>{app_off, "format 00010001", app_on}));
    }
    // Empty slots (low half 0) are skipped; only a real failure stops the loop.
    struct Case {
        const char* what;
        std::vector<u32> storages;
        u32 busy_after;
        std::vector<std::string> formats;
        bool result;
    };
    const Case cases[] = {
        {"empty, card", {0x00010000, 0x00020001}, 0, {"format 00020001"}, true},
        {"card, empty", {0x00010001, 0x00020000}, 0, {"format 00010001"}, true},
        {"empty, empty", {0x00010000, 0x00020000}, 0, {}, true},
        {"card, card answering Device_Busy",
         {0x00010001, 0x00020001},
         1,
         {"format 00010001", "format 00020001"},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Run run = format(true, c.storages, c.busy_after);
        EXPECT_EQ(run.result, c.result);
        std::vector<std::string> expected;
        // With no card in any slot nothing at all is written, not even the switch of medium. In
        // the Device_Busy case the second card is still tried and both settings are restored,
        // although the overall result is false.
        if (!c.formats.empty()) {
            expected = {media_card, app_off};
            expected.insert(expected.end(), c.formats.begin(), c.formats.end());
            expected.insert(expected.end(), {app_on, media_back});
        }
        EXPECT_EQ(run.steps, expected);
    }
}

TEST_F(NikonTest, TheOwnerIsToldRightBeforeTheShutterCommand) {
    startBody();
    // Static because notify_owner is given a lambda without captures, which can still reach a
    // static local. Being static it would outlast one run of the test, hence the clear.
    static std::vector<size_t> seen;
    seen.clear();
    device.notify_owner = [](s32, void* user) {
        // The user pointer is the test camera. Noting how many transactions exist at this moment
        // fixes the notification's place in the sequence.
        seen.push_back(static_cast<TestCamera*>(user)->transactions().size());
    };
    device.latch_index = 2;
    LogCapture log(LOGCATEGORY_Camera);
    camera.addFault(TestFault{.operation = OP_InitiateCaptureRecInMedia, .response = 0x0001});
    const s32 minor = device.minor_errors;
    EXPECT_FALSE(mtp_nikon_capture_in_media(device)) << "a cancelled latch fails the capture";
    ASSERT_EQ(seen.size(), 1u);
    const std::vector<TestTransaction> all = camera.transactions();
    // If 3 transactions existed at the notification, there must be 4 now, and the last is the
    // shutter command. Another operation in between would delay the shutter after the owner had
    // already been told.
    ASSERT_EQ(all.size(), seen[0] + 1) << "the shutter command follows the notification at once";
    EXPECT_EQ(all.back().code, OP_InitiateCaptureRecInMedia);
    EXPECT_EQ(all.back().params, (std::vector<u32>{0xFFFFFFFF, 1}));
    EXPECT_EQ(device.minor_errors, minor) << "not counted";
    EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
}

// ---- the road of one photo ----

TEST_F(NikonTest, APhotoGoesFromTheShutterToItsFile) {
    // Created before startBody, because the identification line is written during open.
    LogCapture log(LOGCATEGORY_Camera);
    startBody();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "identified camera as: Nikon Z 6 III (Nikon)"), 1u);
    // Autofocus, ended by the next OK.
    ASSERT_TRUE(mtp_device_autofocus(device, 3));
    cycle();
    EXPECT_FALSE(device.camera.autofocus.is_pending);
    const std::string source = test_camera_data("capture.jpg");
    struct Case {
        const char* what;
        bool memory;
    };
    for (const Case& c :
         {Case{"onto the card (Storage JPEG)", false}, Case{"into the camera's memory", true}}) {
        SCOPED_TRACE(c.what);
        // Chooses the road: Disk leaves the photo in the camera's memory, while JPEG puts it on
        // the card and still downloads it, since the source is a JPEG. The poll after it brings
        // the choice into force before the shutter is released.
        ASSERT_TRUE(mtp_nikon_storage_select(device, device.camera_properties[CAMERAPROPERTYTYPE_Storage],
                                             c.memory ? STORAGEMODE_Disk : STORAGEMODE_JPEG));
        cycle();
        mtp_device_reset_counters(device);
        // The photo is prepared before the capture command, so that the camera has something to
        // deliver when the shutter command arrives.
        if (c.memory) {
            body->captureToMemory(source);
        } else {
            camera.queueCapture(test_capture_file(source));
        }
        ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
        // The limit of four polls turns a capture that does not finish into a failed check instead
        // of an endless loop.
        for (int i = 0; i < 4 && device.camera.capture.is_pending; ++i)
            cycle();
        ASSERT_FALSE(device.camera.capture.is_pending);
        ASSERT_EQ(array_size(device.pending_downloads), 1u) << log.text();
        mtpobject_t* photo = array_get(device.pending_downloads, 0).object;
        EXPECT_EQ(photo->in_memory, c.memory);
        if (c.memory) {
            EXPECT_EQ(mtpobject_info(*photo).handle, 0xFFFF0001u);
        }
        // Connect may already have cleared the memory, so the number of deletes is compared before
        // and after the download, not with zero.
        const size_t deletes = body->sdramDeletes().size();
        download_on_thread(device);
        ASSERT_TRUE(photo->is_saved);
        EXPECT_STREQ(mtpobject_photo(*photo).owner.cstr, device.camera.key.cstr);
        // cmp ends with status 0 when the two files are identical byte for byte, so this covers
        // both the length and the content of the saved photo.
        const ChildResult same = run_child({"cmp", mtpobject_photo(*photo).filename.path.cstr, source});
        EXPECT_EQ(same.status, 0) << same.out << same.err;
        EXPECT_EQ(body->sdramDeletes().size(), deletes) << "a downloaded photo is not deleted from memory";
    }
}

TEST_F(NikonTest, NoPhotoIsLostWhenItsDownloadFails) {
    startBody();
    ASSERT_EQ(device.storage_mode, STORAGEMODE_Disk);
    // Numbers the photos. It goes into each name and seeds the bytes, so one photo saved in place
    // of another would be noticed.
    int made = 0;
    const auto holds = camera_holds(camera);
    // A shot in SDRAM, announced by ObjectAddedInSdram through GetEvent. The body lets go of every
    // shot the device no longer holds (as after its transfer); a new shot takes the first free
    // handle.
    std::vector<u32> shots;
    auto sdram = [&] {
        ++made;
        const Bytes bytes = pattern_bytes(4000, u8(made));
        // The predicate also acts: a shot the device has let go of is removed from the camera in
        // the same step that drops it from the list. This must happen before the search below, or
        // its handle would still look taken.
        std::erase_if(shots, [&](u32 handle) {
            if (mtp_device_holds_handle(device, handle)) return false;
            camera.removeObject(handle);
            return true;
        });
        u32 handle = SDRAM_Handle;
        while (camera.object(handle).has_value())
            ++handle;
        shots.push_back(handle);
        TestObject shot = test_object_bytes(bytes, "DSC_" + std::to_string(made) + ".JPG");
        shot.handle = handle;
        camera.addObject(shot);
        camera.queueEvent(EV_ObjectAddedInSdram, {handle});
        mtpobject_t* object = cycle_until_queued(faultBody());
        return FaultPhoto{object, bytes};
    };
    // A photo on the card, announced by ObjectAdded; Disk mode deletes the card copy once saved.
    auto card = [&] {
        ++made;
        const Bytes bytes = pattern_bytes(4000, u8(made));
        const u32 handle = camera.addObject(test_object_bytes(bytes, "DSC_" + std::to_string(made) + ".NEF"));
        // Handed straight to the device instead of being queued as an event: in Disk mode the
        // Nikon handler ignores ObjectAdded when no storage change is pending.
        mtp_device_object_added(device, handle, false);
        return FaultPhoto{last_queued_object(device), bytes};
    };
    DownloadFaultBody table = faultBody();
    // The operations that delete a photo from the camera's memory or from its card.
    const std::vector<u16> releases = {OP_DeleteImagesInSdram, OP_DeleteObject};
    const std::vector<DownloadFaultKind> kinds = {
        {"SDRAM", true, sdram, OP_GetObject, releases, holds, true, true, true},
        {"card", false, card, OP_GetObject, releases, holds},
    };
    run_download_faults(table, kinds);

    // The shot left in SDRAM at the close is read at the next connect and saved; the memory is not
    // cleared while it holds a shot.
    body->clearSdramDeletes();
    // The rest depends on the fault runs having left a shot at the first handle, so that is
    // checked before connecting.
    ASSERT_TRUE(camera.object(SDRAM_Handle).has_value());
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_EQ(body->sdramDeletes(), std::vector<u32>{}) << "no DeleteImagesInSdram while a shot is held";
    mtpobject_t* left = last_queued_object(device);
    ASSERT_NE(left, nullptr) << "the shot in SDRAM is a new camera-memory photo";
    EXPECT_TRUE(left->in_memory);
    download_on_thread(device);
    EXPECT_TRUE(left->is_saved);
    EXPECT_EQ(file_bytes(mtpobject_photo(*left).filename.path.cstr),
              as_string(*camera.object(SDRAM_Handle)->bytes));

    // A shot whose save fails stays through a close and a reopen, and is saved once the folder takes
    // it.
    LogCapture log(LOGCATEGORY_Camera);
    // New folders cannot be created under /proc, so the save fails in the main folder and in the
    // fallback alike.
    setFolders("/proc/orvanta-photos", "/proc/orvanta-fallback");
    const FaultPhoto shot = sdram();
    ASSERT_NE(shot.object, nullptr);
    download_on_thread(device);
    EXPECT_FALSE(shot.object->is_saved);
    mtp_device_close(device);
    // The object is still used after the close: its name is needed to find the warning, so closing
    // must not have destroyed it.
    EXPECT_EQ(log.count(LOGLEVEL_Warning, std::string("3001234] photo not saved, left on the camera: ") +
                                              mtpobject_photo(*shot.object).computed_name.cstr),
              1u);
    ASSERT_TRUE(holds(shot));
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_EQ(body->sdramDeletes(), std::vector<u32>{});
    // The folders are put right only after connect, so the shot is found again first and the
    // download that follows is the one that can succeed.
    setFolders(photos(), m_folder.file("fallback"));
    mtpobject_t* again = last_queued_object(device);
    ASSERT_NE(again, nullptr);
    download_on_thread(device);
    ASSERT_TRUE(again->is_saved);
    EXPECT_EQ(file_bytes(mtpobject_photo(*again).filename.path.cstr), as_string(shot.bytes)) << "saved whole";
    // With nothing in SDRAM, connect clears it as before.
    camera.removeObject(SDRAM_Handle);
    mtp_device_close(device);
    ASSERT_TRUE(mtp_device_connect(device));
    // The recorded deletes were last emptied before the first reconnect. A single entry therefore
    // also proves that the earlier connects, made with a shot in memory, sent none.
    EXPECT_EQ(body->sdramDeletes(), std::vector<u32>{0});
    for (const std::string& m : log.messages(LOGLEVEL_Error))
        EXPECT_EQ(m.find("GetObjectInfo"), std::string::npos)
            << "the look into an empty memory is no failure";
}

TEST_F(NikonTest, AnSdramShotWhoseObjectInfoStaysUnreadableStaysOnTheCameraUntilItIsRead) {
    startBody();
    body->clearSdramDeletes();
    const Bytes bytes = pattern_bytes(100);
    TestObject shot = test_object_bytes(bytes, "DSC_0001.JPG");
    shot.handle = SDRAM_Handle;
    camera.addObject(shot);
    // 0x1008 is GetObjectInfo and 0x2019 is Device_Busy; times -1 keeps the answer up until
    // clearFaults. The photo is there, but the driver cannot learn anything about it.
    camera.addFault(TestFault{.operation = 0x1008, .times = -1, .response = 0x2019});
    camera.queueEvent(EV_ObjectAddedInSdram, {SDRAM_Handle});
    for (size_t i = 1; i <= 6; ++i) {
        cycle();
        EXPECT_EQ(calls(0x1008), i) << "read again at every poll";
    }
    // While the camera says it is busy, the photo is not asked about.
    body->readyAnswers({0x2019});
    // The count stays at 6 because the poll stops at the busy DeviceReady answer, before the list
    // of unread shots is worked through.
    cycle();
    EXPECT_EQ(calls(0x1008), 6u);
    EXPECT_TRUE(body->sdramDeletes().empty()) << "an unread photo is never released";
    EXPECT_EQ(array_size(device.objects_list), 0u);
    camera.clearFaults();
    // The seventh request gets an answer, so the object is made without a new event; the driver
    // had kept the handle by itself.
    cycle();
    mtpobject_t* photo = last_queued_object(device);
    ASSERT_NE(photo, nullptr) << "read once the camera answers";
    download_on_thread(device);
    ASSERT_TRUE(photo->is_saved);
    EXPECT_EQ(file_bytes(mtpobject_photo(*photo).filename.path.cstr), as_string(bytes));
    cycle();
    EXPECT_EQ(calls(0x1008), 7u) << "not read again once read";

    // A photo the camera then says is gone is no longer asked about.
    camera.addFault(TestFault{.operation = 0x1008, .times = 1, .response = 0x2019});
    // No photo was put at this handle. The first request meets the busy answer and the shot is
    // kept for later; the second gets the camera's real answer, Invalid_ObjectHandle, and the
    // handle is dropped. Requests thus go from 7 to 8 to 9 and then stop.
    camera.queueEvent(EV_ObjectAddedInSdram, {0xFFFF0002});
    cycle();
    EXPECT_EQ(calls(0x1008), 8u);
    cycle();
    EXPECT_EQ(calls(0x1008), 9u) << "answered Invalid_ObjectHandle: gone";
    cycle();
    EXPECT_EQ(calls(0x1008), 9u);
    EXPECT_TRUE(device.nikon.unread_sdram.empty());
}

TEST_F(NikonTest, ConnectClearsCameraMemoryOnlyWhenTheCameraSaysItHoldsNoPhoto) {
    // Clearing the memory cannot be undone, so connect does it only on a clear sign that nothing
    // is there: an invalid handle or an empty ObjectInfo. Busy or failed answers leave the
    // question open, and the memory is left alone even when it is in fact empty.
    struct Case {
        const char* what;
        std::vector<u32> shots; // the SDRAM handles holding a photo at connect
        TestFault fault;        // met by the first look
        bool cleared;
    };
    // A count of 0 marks "no fault"; the loop tests for it and adds nothing to the camera.
    const TestFault none{.operation = 0x1008, .times = 0};
    const Case cases[] = {
        {"empty memory", {}, none, true},
        {"an empty ObjectInfo",
         {},
         TestFault{.operation = 0x1008, .times = 1, .data = TestDataPhase::Empty},
         true},
        {"one photo", {SDRAM_Handle}, none, false},
        {"Device_Busy once",
         {SDRAM_Handle},
         TestFault{.operation = 0x1008, .times = 1, .response = 0x2019},
         false},
        {"a failed transaction once",
         {SDRAM_Handle},
         TestFault{.operation = 0x1008, .times = 1, .response = 0x2002},
         false},
        {"Device_Busy on an empty memory",
         {},
         TestFault{.operation = 0x1008, .times = 1, .response = 0x2019},
         false},
        {"three photos in a row", {SDRAM_Handle, SDRAM_Handle + 1, SDRAM_Handle + 2}, none, false},
    };
    startBody();
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The device comes connected from startBody or from the case before, and the look into
        // memory is made at connect, so it has to be closed first.
        mtp_device_close(device);
        std::vector<Bytes> held;
        for (const u32 handle : c.shots) {
            held.push_back(pattern_bytes(500, u8(++made)));
            TestObject shot = test_object_bytes(held.back(), "DSC_" + std::to_string(made) + ".JPG");
            shot.handle = handle;
            camera.addObject(shot);
        }
        if (c.fault.times != 0) camera.addFault(c.fault);
        body->clearSdramDeletes();
        const u64 before = array_size(device.objects_list);
        ASSERT_TRUE(mtp_device_connect(device));
        EXPECT_EQ(body->sdramDeletes(), c.cleared ? std::vector<u32>{0} : std::vector<u32>{});
        // A look that went unanswered is made again at the next polls.
        for (int i = 0; i < 3 && (array_size(device.objects_list) < before + c.shots.size() ||
                                  !device.nikon.unread_sdram.empty());
             ++i)
            cycle();
        // Three shots at neighbouring handles must give three objects, so the look goes on past
        // the first photo it finds.
        ASSERT_EQ(array_size(device.objects_list), before + c.shots.size());
        for (size_t i = 0; i < c.shots.size(); ++i) {
            mtpobject_t* photo = array_get(device.objects_list, before + i);
            EXPECT_TRUE(photo->in_memory);
            // One photo is downloaded per call, in the order the objects were made, which is why
            // held[i] belongs to the photo at before + i.
            download_on_thread(device);
            ASSERT_TRUE(photo->is_saved);
            EXPECT_EQ(file_bytes(mtpobject_photo(*photo).filename.path.cstr), as_string(held[i]))
                << "saved whole";
        }
        EXPECT_TRUE(device.nikon.unread_sdram.empty());
        // Checked a second time because the polls and downloads since connect could have released
        // something too.
        EXPECT_EQ(body->sdramDeletes(), c.cleared ? std::vector<u32>{0} : std::vector<u32>{})
            << "nothing released";
        camera.clearFaults();
        // The photos are taken out by hand, as the driver has released none, so that the next case
        // finds just its own shots.
        for (const u32 handle : c.shots)
            camera.removeObject(handle);
        cycle();
    }
}

TEST_F(NikonTest, APhotoLeftInCameraMemoryBehindAnEmptyFirstHandleIsReadAtConnect) {
    startBody();
    // The first photo is saved; the second one's save fails and it is left on the camera at the close.
    const Bytes first = pattern_bytes(300, 1);
    const Bytes second = pattern_bytes(300, 2);
    for (const auto& [handle, bytes] :
         {std::pair{SDRAM_Handle, first}, std::pair{SDRAM_Handle + 1, second}}) {
        // The low four bits of the handles are 1 and 2, which gives the names DSC_1.JPG and
        // DSC_2.JPG.
        TestObject shot = test_object_bytes(bytes, "DSC_" + std::to_string(handle & 0xF) + ".JPG");
        shot.handle = handle;
        camera.addObject(shot);
        camera.queueEvent(EV_ObjectAddedInSdram, {handle});
    }
    cycle();
    ASSERT_EQ(array_size(device.pending_downloads), 2u);
    // This call saves the first photo; the folders are made unusable after it, so that the second
    // call fails for the other one.
    download_on_thread(device);
    camera.removeObject(SDRAM_Handle); // released once saved
    setFolders("/proc/orvanta-photos", "/proc/orvanta-fallback");
    download_on_thread(device);
    mtp_device_close(device);
    setFolders(photos(), m_folder.file("fallback"));
    body->clearSdramDeletes();
    // The first handle is now empty and the second still holds a photo. A look that stopped at the
    // first empty handle would take the memory for empty and clear it, and the unsaved photo would
    // be lost.
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_EQ(body->sdramDeletes(), std::vector<u32>{}) << "the memory still holds a photo";
    mtpobject_t* left = last_queued_object(device);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(mtpobject_info(*left).handle, SDRAM_Handle + 1);
    download_on_thread(device);
    ASSERT_TRUE(left->is_saved);
    EXPECT_EQ(file_bytes(mtpobject_photo(*left).filename.path.cstr), as_string(second));
}

TEST_F(NikonTest, ASecondShotAtAFixedHandleIsReadOnceTheFirstIsReleased) {
    NikonBodyOptions options;
    // The D80 is one of the models with a fixed handle, so two shots in a row can appear only at
    // the same place, one after the other.
    options.model = "D80";
    startBody(options);
    ASSERT_EQ(device.nikon.sdram_handle, SDRAM_Handle);
    const Bytes first = pattern_bytes(300, 1);
    const Bytes second = pattern_bytes(300, 2);
    TestObject shot = test_object_bytes(first, "DSC_0001.JPG");
    shot.handle = SDRAM_Handle;
    camera.addObject(shot);
    // The parameters 1 and 2 of the two events are not handles of any stored photo; this model's
    // photos are read at the fixed handle.
    camera.queueEvent(EV_ObjectAddedInSdram, {1});
    cycle();
    mtpobject_t* one = last_queued_object(device);
    ASSERT_NE(one, nullptr);
    setFolders("/proc/orvanta-photos", "/proc/orvanta-fallback");
    download_on_thread(device);
    // The save failed, so the device goes on holding the first photo, and its handle stays taken.
    ASSERT_EQ(device.held_object, one);
    // The body takes a second shot while the first still holds the handle.
    camera.queueEvent(EV_ObjectAddedInSdram, {2});
    // Two polls must add nothing to this count. Asking about the handle now would describe the
    // first photo again and make a second object for it.
    const size_t looks = calls(0x1008);
    cycle();
    cycle();
    EXPECT_EQ(array_size(device.objects_list), 1u) << "no object while the first holds the handle";
    EXPECT_EQ(calls(0x1008), looks) << "the handle is not asked about while the first holds it";
    // The first is saved and released; the body then shows the second at the handle.
    setFolders(photos(), m_folder.file("fallback"));
    // Moves the clock past the wait before the failed save is tried again; the folders were
    // repaired before that.
    clock.advance(301, TimeUnit::Seconds);
    cycle();
    download_on_thread(device);
    ASSERT_TRUE(one->is_saved);
    EXPECT_EQ(file_bytes(mtpobject_photo(*one).filename.path.cstr), as_string(first));
    TestObject next = test_object_bytes(second, "DSC_0002.JPG");
    next.handle = SDRAM_Handle;
    // The first photo leaves before the next takes the same handle, as on a body with room for one
    // at a time.
    camera.removeObject(SDRAM_Handle);
    camera.addObject(next);
    // No new event is queued here. The driver has to remember from the earlier one that a shot is
    // waiting, and look at the handle once it is free.
    cycle();
    mtpobject_t* two = last_queued_object(device);
    ASSERT_NE(two, nullptr) << "the second shot is an object once the first is released";
    ASSERT_NE(two, one);
    download_on_thread(device);
    ASSERT_TRUE(two->is_saved);
    EXPECT_EQ(file_bytes(mtpobject_photo(*two).filename.path.cstr), as_string(second));
    // The waiting count must return to zero, or the following poll would read the same photo once
    // more and make a third object.
    EXPECT_EQ(device.nikon.sdram_shots_waiting, 0u);
    cycle();
    EXPECT_EQ(array_size(device.objects_list), 2u) << "no third object";
}

} // namespace
} // namespace qm::test
