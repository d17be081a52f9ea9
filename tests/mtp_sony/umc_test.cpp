// The Sony UMC driver against the test camera's UMC body: the hook table the SDIO operations give,
// the handshake with its retries, the all-properties walk, controls, value texts, battery and clock,
// captures by S1 and S2, autofocus, close, focus holds, movie recording, live view, the power zoom
// and the road of one photo from the shutter to its file.

#include "mtp_generic/objects_fixture.h"
#include "qm/core/stringarray.h"
#include "qm/core/thread.h"
#include "qm/core/timehooks.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "mtp_sony/shot_faults.h"
#include "mtp_sony/sony_fixture.h"
#include "qm/mtp/sony/mtpumc.h"
#include "support/childprocess.h"
#include "support/logcapture.h"
#include "support/sleeprecorder.h"
#include "testcamera/umcbody.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qm::test {
namespace {

// Each test drives the driver through one round trip: a `UmcBody` on the fake camera holds
// property values and records the controls it receives, while the device code reads them by
// polling. `openBody` fills in a default set of properties and opens the device; `startBody` also
// connects, polls once and then clears the counters and recordings, so a test sees just its own
// traffic. A value changed on the body reaches the device's entries only at the next `cycle` or a
// direct `mtp_umc_read_all_properties`. Time comes from a test clock that tests advance by hand.
// Tables of cases call `restart` to get a fresh camera and device for each row.
constexpr u16 OP_GetAllExtDevicePropInfo = 0x96F6;
constexpr u16 OP_ControlDevice = 0x96F8;
constexpr u16 OP_SetExtDevicePropValue = 0x96FA;
constexpr u16 OP_GetExtDeviceInfo = 0x96FD;
constexpr u16 OP_Connect = 0x96FE;
constexpr u16 S1 = 0xD61D, S2 = 0xD617;
constexpr u16 PROP_DateTime = 0xD6B1;
constexpr u16 PROP_ZoomInfo = 0xD6BF;
constexpr u16 PROP_ShootingFileInfo = 0xD6C6;
constexpr u16 PROP_FocusMode = 0xD6CB;
constexpr u16 PROP_MovieRecordingState = 0xD6CD;
constexpr u16 PROP_OperatingMode = 0xD6E2;
constexpr u16 PROP_BatteryRemaining = 0xD6E7;
// A 32-bit fraction, numerator in the high half and denominator in the low half: 0x0001000F is
// 1/15 and 0x000F000A is 15/10, shown as 1.5.
constexpr u16 PROP_ShutterSpeed = 0xD6EA;
constexpr u16 PROP_FocusIndicator = 0xD6EC;
constexpr u16 PROP_UmcColourTemperature = 0xD6F0;
constexpr u16 PROP_BatteryLevelIndicator = 0xD6F1;
// A whole shutter speed value of its own, not a fraction: the driver must test for it before it
// splits the number into halves.
constexpr u64 BULB = 0xFFFFFFFE;

using Controls = std::vector<SonyCommand>;

// A control is recorded as code, value and width in bytes; 2 is the pressed value and 1, below,
// the released one. Tests compare whole lists of these, so an extra, missing or reordered control
// fails them.
SonyCommand press(u16 code) {
    return {code, 2, 2};
}
SonyCommand release(u16 code) {
    return {code, 1, 2};
}

// The controls sent when the owner was told that the trigger goes out.
UmcBody* g_body = nullptr;
// Global because `record_owner` is a plain function pointer without a fixture to reach. Tests that
// install the callback clear it first, since it outlives a restart.
std::vector<size_t> g_notified_at;
// Stores how many controls had gone out when the owner was notified, which places the notification
// within the sequence: 0 means before the first control, 1 between the first and the second.
void record_owner(s32, void*) {
    g_notified_at.push_back(g_body ? g_body->controls().size() : 0);
}

class UmcTest : public ObjectsTest {
protected:
    // The base fixture goes first because the sleeper works on its clock. From here on a sleep in
    // the driver goes through `sleep_on_clock` and does not hold up the test, and its length lands
    // in `g_sleeps_ms`.
    void SetUp() override {
        ObjectsTest::SetUp();
        g_clock = &clock;
        g_sleeps_ms.clear();
        time_set_sleeper(sleep_on_clock);
    }
    // Undoes `SetUp` in reverse: the sleeper is taken out before the clock pointer it uses is
    // cleared. `g_body` goes too, so a late notification counts 0 controls instead of reading a
    // body that may be gone.
    void TearDown() override {
        time_set_sleeper(nullptr);
        g_clock = nullptr;
        g_body = nullptr;
        ObjectsTest::TearDown();
    }
    // Gives a table row a fresh start within one test. The camera is rebuilt in place, so its
    // address stays valid for whatever refers to it. Anything set on the camera or the device
    // beforehand is lost, so faults, callbacks and hand-set fields must come after this call. The
    // old `body` stays until `openBody` replaces it.
    void restart() {
        TearDown();
        camera.~TestCamera();
        new (&camera) TestCamera();
        SetUp();
    }
    // Opens the device without connecting it, which is enough to look at the hook table. The
    // defaults put the body in autofocus (focus mode 2) at 1/15 with the battery at 80. `prepare`
    // runs after them and before `open`, so a case can overwrite, add or remove a property and the
    // driver meets the result from its very first read.
    bool openBody(UmcBodyOptions options = {}, const std::function<void(UmcBody&)>& prepare = {}) {
        body = std::make_unique<UmcBody>(camera, options);
        g_body = body.get();
        body->setProp({.code = PROP_FocusMode, .current = 2, .values = {1, 2, 0x8004}});
        body->setProp({.code = PROP_FocusIndicator, .getset = 0, .form = 0});
        body->setProp({.code = PROP_ShutterSpeed,
                       .type = MTPDATATYPE_UINT32,
                       .current = 0x0001000F,
                       .values = {0x0001000F, 0x000F000A, BULB}});
        body->setProp(
            {.code = PROP_BatteryLevelIndicator, .type = MTPDATATYPE_UINT8, .current = 14, .form = 0});
        body->setProp({.code = PROP_BatteryRemaining, .type = MTPDATATYPE_UINT8, .current = 80, .form = 0});
        body->setProp(
            {.code = PROP_OperatingMode, .type = MTPDATATYPE_UINT8, .current = 1, .values = {1, 3, 2}});
        if (prepare) prepare(*body);
        return open();
    }
    // Returns void because the ASSERT macros need it; a failure in here ends this helper but not
    // the calling test. The recordings are cleared last, after the first poll has filled the
    // entries, so the handshake and the first walk never show up in a test's expectations.
    void startBody(UmcBodyOptions options = {}, const std::function<void(UmcBody&)>& prepare = {}) {
        ASSERT_TRUE(openBody(options, prepare));
        ASSERT_TRUE(mtp_device_connect(device));
        cycle();
        mtp_device_reset_counters(device);
        camera.clearTransactions();
        body->clearControls();
    }
    // Runs one update with a poll in it. Stopping the poll timer first makes the poll due at once,
    // so tests need not advance the clock by the poll interval, which would also move the timers
    // they are measuring.
    void cycle() {
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }
    // Lists the property writes in the order sent, as pairs of code and value. The bytes are put
    // together lowest first: 0x12 0x80 becomes 0x8012. Values shorter than eight bytes read as if
    // padded with zeros, so one list can hold writes of different widths.
    std::vector<std::pair<u16, u64>> writes() const {
        std::vector<std::pair<u16, u64>> out;
        for (const TestTransaction& t : camera.transactions()) {
            if (t.code != OP_SetExtDevicePropValue) continue;
            u64 bits = 0;
            for (size_t i = 0; i < t.data_out.size() && i < 8; ++i)
                bits |= u64(t.data_out[i]) << (8 * i);
            out.emplace_back(u16(t.params.at(0)), bits);
        }
        return out;
    }
    s32 taskResult(s32 task_id) const {
        for (const mtpdevicetask_t& task : device.completed_tasks)
            if (task.task_id == task_id) return task.result;
        // A task still running gives -1, which keeps it apart from a failed one (0) and a
        // successful one (1).
        return -1;
    }
    // Past the capture's limit, the polls that follow end the capture task failed, both buttons let go.
    void expectCaptureFailed(s32 task_id) {
        cycle();
        cycle();
        EXPECT_FALSE(device.camera.capture.is_pending);
        EXPECT_EQ(taskResult(task_id), 0);
        EXPECT_FALSE(body->pressed(S1));
        EXPECT_FALSE(body->pressed(S2));
    }
    std::unique_ptr<UmcBody> body;
};

// ---- setup and handshake ----

TEST_F(UmcTest, TheSdioOperationsChooseTheHooks) {
    // Takes one operation away at a time: the hooks of the UMC driver may be chosen only when all
    // five are there, so each row with a gap must fall back to the generic ones.
    struct Case {
        const char* what;
        u16 removed;
    };
    const Case cases[] = {{"all five", 0},
                          {"no Connect", OP_Connect},
                          {"no ControlDevice", OP_ControlDevice},
                          {"no GetExtDeviceInfo", OP_GetExtDeviceInfo},
                          {"no GetAllExtDevicePropInfo", OP_GetAllExtDevicePropInfo},
                          {"no SetExtDevicePropValue", OP_SetExtDevicePropValue}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        UmcBodyOptions options;
        // A removed code of 0 means that nothing is taken away, which makes the first row the
        // complete set.
        if (c.removed) options.removed_operations = {c.removed};
        ASSERT_TRUE(openBody(options, [](UmcBody& b) {
            b.setProp({.code = 0xD6C5, .current = 280, .values = {280, 400}});
            // Without all the operations the handshake cannot supply the property codes, so they
            // are listed in the plain device info. That keeps the properties the same in every row
            // and leaves the operations as the only difference.
            b.listPropertiesInDeviceInfo();
        }));
        const bool sdio = c.removed == 0;
        const mtpdevicehooks_t& h = device.hooks;
        EXPECT_EQ(h.connect == mtp_umc_connect, sdio);
        EXPECT_EQ(h.open == mtp_umc_open, sdio);
        EXPECT_EQ(h.close == mtp_umc_close, sdio);
        EXPECT_EQ(h.read_devicepropdesc,
                  sdio ? mtp_umc_read_devicepropdesc : mtp_generic_read_devicepropdesc);
        EXPECT_EQ(h.read_devicepropvalue,
                  sdio ? mtp_umc_read_devicepropvalue : mtp_generic_read_devicepropvalue);
        EXPECT_EQ(h.write_devicepropvalue,
                  sdio ? mtp_umc_write_devicepropvalue : mtp_generic_write_devicepropvalue);
        EXPECT_EQ(h.poll_events, sdio ? mtp_umc_poll_events : mtp_generic_poll_events);
        EXPECT_EQ(h.capture, sdio ? mtp_umc_capture : mtp_generic_capture);
        // These slots have no generic counterpart, so they must be empty in the fallback. A slot
        // left filled would send controls that the camera never said it takes.
        for (const void* slot :
             {(const void*)h.autofocus, (const void*)h.start_bulb, (const void*)h.end_bulb,
              (const void*)h.enable_liveview, (const void*)h.update_liveview,
              (const void*)h.get_liveview_image, (const void*)h.move_liveview_focus,
              (const void*)h.enable_video, (const void*)h.update_video, (const void*)h.powerzoom_to,
              (const void*)h.powerzoom_move, (const void*)h.powerzoom_stop}) {
            EXPECT_EQ(slot != nullptr, sdio);
        }
        // From here on the expectations hold for every row: value texts, battery, clock and
        // setting codes depend on the listed properties, not on the five operations.
        EXPECT_EQ(h.handle_event, nullptr);
        EXPECT_EQ(h.compute_str, mtp_umc_compute_str);
        EXPECT_EQ(h.update_battery, mtp_umc_update_battery) << "0xD6F1 and 0xD6E7 listed";
        EXPECT_EQ(h.read_clock, nullptr) << "no 0xD6B1";
        EXPECT_EQ(h.save_object, mtp_generic_save_object);
        const MtpProperty& aperture = device.camera_properties[CAMERAPROPERTYTYPE_Aperture];
        EXPECT_EQ(aperture.primary, 0xD6C5) << "the settings bind to the UMC codes in any case";
        EXPECT_EQ(aperture.step_hook, mtp_umc_step_property);
        // Closed while its camera still exists, because the next row's `restart` destroys it.
        if (device.is_open) mtp_device_close(device);
    }
}

// Setup may run again on a device whose abilities have changed. The second run gets a bare list of
// operations and no properties at all, and must clear the hooks that the first run filled in.
TEST_F(UmcTest, BatteryClockAndASecondSetup) {
    ASSERT_TRUE(openBody({}, [](UmcBody& b) {
        b.setProp({.code = PROP_DateTime, .type = MTPDATATYPE_STR, .form = 0, .text = "20260305T140709"});
    }));
    EXPECT_EQ(device.hooks.read_clock, mtp_umc_read_clock);
    EXPECT_EQ(device.hooks.write_clock, mtp_umc_write_clock);
    EXPECT_EQ(device.hooks.update_battery, mtp_umc_update_battery);
    array_clear(device.device_info.supported_operations);
    for (const u16 code : {0x1001, 0x1002, 0x1003, 0x1009})
        array_append(device.device_info.supported_operations, u16(code));
    array_clear(device.device_info.supported_properties);
    // A hook planted from outside: setup must empty this slot as well, which shows that it starts
    // from a clean table rather than clearing only what it once set itself.
    device.hooks.enable_liveview_zoom = [](mtpdevice_t&, bool) { return true; };
    mtp_umc_setup(device);
    const mtpdevicehooks_t& h = device.hooks;
    for (const void* slot : {(const void*)h.enable_liveview_zoom, (const void*)h.read_clock,
                             (const void*)h.write_clock, (const void*)h.update_battery,
                             (const void*)h.save_object, (const void*)h.connect, (const void*)h.autofocus}) {
        EXPECT_EQ(slot, nullptr);
    }
    EXPECT_EQ(h.capture, mtp_generic_capture);
}

// The battery text needs both the indicator and the level. With either one missing the hook stays
// empty, so the driver never reports a half-known battery.
TEST_F(UmcTest, BatteryNeedsBothItsProperties) {
    for (const u16 missing : {PROP_BatteryLevelIndicator, PROP_BatteryRemaining}) {
        SCOPED_TRACE(missing);
        restart();
        ASSERT_TRUE(openBody({}, [&](UmcBody& b) { b.removeProp(missing); }));
        EXPECT_EQ(device.hooks.update_battery, nullptr);
    }
}

// Either battery property described as text leaves the battery unknown, said once per description,
// and the camera's bytes raise no assertion.
TEST_F(UmcTest, ABatteryPropertyDescribedAsTextLeavesTheBatteryUnknown) {
    // Each warning names the property and its type, 0xFFFF for text. The log is opened before
    // `startBody` because the first poll can already raise the warning.
    const std::pair<u16, const char*> cases[] = {
        {PROP_BatteryLevelIndicator,
         "3012345] SonyUMC_BatteryLevelIndicator is not an integer (type 0xFFFF)"},
        {PROP_BatteryRemaining, "3012345] SonyUMC_BatteryRemaining is not an integer (type 0xFFFF)"},
    };
    for (const auto& [text, warning] : cases) {
        SCOPED_TRACE(text);
        restart();
        LogCapture log(LOGCATEGORY_Camera);
        const AssertCapture asserts;
        startBody({}, [&](UmcBody& b) {
            b.setProp({.code = text, .type = MTPDATATYPE_STR, .form = 0, .text = "80"});
        });
        expect_unknown_battery(device, mtp_umc_update_battery, log, asserts, warning);
    }
}

TEST_F(UmcTest, TheHandshakeRetriesUntilTheExtensionAnswers) {
    // This takes the place of the fixture's sleeper. With a clock that never moves, a loop bounded
    // by elapsed time alone would not end, so the retries have to add up their own waits.
    SleepRecorder sleeps; // the clock stands still: the retries are bounded by their waits too
    LogCapture log(LOGCATEGORY_Camera);
    // Three failures and then an answer: four reads with a 500 ms wait after each failed one, 1500
    // ms in all. The operations come from the extension here, so the UMC hooks can appear only if
    // setup looks at them after the merge. Of the two control codes, 0xD617 is known and 0xA123 is
    // not.
    ASSERT_TRUE(
        openBody({.ext_info_failures = 3, .control_codes = {0xD617, 0xA123}, .sdio_in_extension = true}));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "identified camera as: Sony UMC-R10C (SonyUMC)"), 1u) << log.text();
    EXPECT_EQ(body->extInfoReads(), 4u);
    EXPECT_EQ(sleeps.sleeps(TimeUnit::Milliseconds), (std::vector<s64>{500, 500, 500}));
    // Phase 3 comes only after the extension has answered; the give-up test below stops at phase
    // 2.
    EXPECT_EQ(body->connectPhases(), (std::vector<u32>{1, 2, 3}));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "unmapped UMC code: a123"), 1u) << log.text();
    EXPECT_EQ(device.hooks.connect, mtp_umc_connect) << "the SDIO set completed by the extension's codes";
    for (const TestTransaction& t : camera.transactions())
        if (t.code == OP_GetExtDeviceInfo) {
            EXPECT_EQ(t.params.at(0), 200u);
        }
    EXPECT_NE(mtp_device_find_property(device, PROP_FocusMode), nullptr) << "merged codes get entries";
    u32 seen = 0;
    for (const u16 code : device.device_info.supported_properties)
        seen += code == 0xD617;
    // The merge must not list a code twice.
    EXPECT_EQ(seen, 1u);
}

// A failed handshake is not a failed open. The device opens on the generic hooks, without any of
// the extension's codes, and the time spent waiting stays within 5 seconds.
TEST_F(UmcTest, TheHandshakeGivesUpSilently) {
    struct Case {
        const char* what;
        u32 failures;
        bool connect_fails;
        std::vector<u32> phases;
    };
    const Case cases[] = {{"GetExtDeviceInfo fails for 5 s", 1000, false, {1, 2}},
                          {"Connect refused", 0, true, {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // Added after `restart`, which would have thrown the fault away with the old camera. With
        // the first Connect refused, no phase is recorded and the extension info is never asked
        // for.
        if (c.connect_fails) camera.addFault(TestFault{.operation = OP_Connect, .response = 0x2002});
        LogCapture log(LOGCATEGORY_Camera);
        ASSERT_TRUE(openBody({.ext_info_failures = c.failures, .sdio_in_extension = true}));
        EXPECT_EQ(body->connectPhases(), c.phases);
        s64 waited = 0;
        for (const s64 ms : g_sleeps_ms)
            waited += ms;
        // At 500 ms a retry this allows ten waits at most, however many failures are still to
        // come.
        EXPECT_LE(waited, 5000);
        EXPECT_EQ(body->extInfoReads() > 0, !c.connect_fails) << "a refused Connect stops the handshake";
        EXPECT_EQ(mtp_device_find_property(device, PROP_FocusMode), nullptr) << "no extension code merged";
        EXPECT_EQ(device.camera_properties[CAMERAPROPERTYTYPE_FocusMode].primary, MTPPROPERTYCODE_None);
        EXPECT_EQ(device.hooks.connect, nullptr) << "generic hooks serve";
        EXPECT_EQ(device.hooks.capture, mtp_generic_capture);
        EXPECT_EQ(device.hooks.poll_events, mtp_generic_poll_events);
    }
}

// ---- the walk ----

TEST_F(UmcTest, TheWalkSkipsUnknownRecordsExpandsRangesAndLogsChangedTexts) {
    // Form 1 is a range. From 2500 to 2700 in steps of 100 it becomes the list 2500, 2600, 2700,
    // so the rest of the code has only enumerations to deal with.
    startBody({}, [](UmcBody& b) {
        b.setProp({.code = PROP_UmcColourTemperature,
                   .current = 2600,
                   .form = 1,
                   .min = 2500,
                   .max = 2700,
                   .step = 100});
    });
    const mtppropertyinfo_t* temperature = mtp_device_find_property(device, PROP_UmcColourTemperature);
    ASSERT_NE(temperature, nullptr);
    EXPECT_EQ(temperature->dataset.form, MTPPROPERTYFORM_Enumeration);
    EXPECT_EQ(mtpvalue_array_size(temperature->dataset.values), 3u);

    Bytes payload;
    // The record count is absurdly large on purpose. The walk must end where the payload ends and
    // must neither loop nor reserve memory by this number.
    put_u64(payload, 0xFFFFFFFFFFFFFFFFull);
    put_umc_record(payload,
                   {.code = PROP_ShutterSpeed, .type = MTPDATATYPE_UINT32, .current = 0x000F000A, .form = 0});
    // No entry exists for this code. The walk still has to work out the record's length from its
    // fields, or the battery record behind it would be read from the wrong offset.
    put_umc_record(payload, {.code = 0xD6FE, .current = 9, .values = {9}});
    put_umc_record(payload,
                   {.code = PROP_BatteryRemaining, .type = MTPDATATYPE_UINT8, .current = 33, .form = 0});
    body->nextPayload(payload);
    LogCapture log(LOGCATEGORY_Camera);
    mtp_umc_read_all_properties(device);
    EXPECT_EQ(mtpvalue_get_uint(mtp_device_find_property(device, PROP_BatteryRemaining)->current_value), 33u)
        << "the record after the unknown one applies";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3012345] PTP property value: SonyUMC_ShutterSpeed - 1.5"), 1u)
        << log.text();
    const size_t lines = log.messages(LOGLEVEL_Info).size();
    // The payload is handed over again because it serves a single read. The bytes are the same, so
    // no text changes and no line may be logged.
    body->nextPayload(payload);
    mtp_umc_read_all_properties(device);
    EXPECT_EQ(log.messages(LOGLEVEL_Info).size(), lines) << "an unchanged text is not logged";
}

// The codes of the test body's records (the control codes have entries but no records).
constexpr u16 RECORD_CODES[] = {
    PROP_ShootingFileInfo, PROP_FocusMode,    PROP_MovieRecordingState, PROP_OperatingMode,
    PROP_BatteryRemaining, PROP_ShutterSpeed, PROP_FocusIndicator,      PROP_BatteryLevelIndicator};

// How many times each record's entry was parsed, by code; 0 for an invalid entry.
std::map<u16, u32> parse_counts(mtpdevice_t& device) {
    // Codes without a valid entry count 0 here, which lets the callers prove with one `EXPECT_GT`
    // that every record was found and parsed.
    std::map<u16, u32> counts;
    for (const u16 code : RECORD_CODES) {
        const mtppropertyinfo_t* prop = mtp_device_find_property(device, code);
        counts[code] = prop != nullptr && prop->is_valid ? prop->read_count : 0;
    }
    return counts;
}

// The driver compares a reply with the one before and skips records whose bytes are unchanged. The
// danger in such a shortcut is a missed change, so this test mixes a value changed in place, a
// record that grows, and changes behind the one that grew.
TEST_F(UmcTest, RepliesAtRestAreSteppedOverAndEveryChangeStillApplies) {
    startBody();
    LogCapture log(LOGCATEGORY_Camera);
    const std::map<u16, u32> walked = parse_counts(device);
    mtp_umc_read_all_properties(device);
    mtp_umc_read_all_properties(device);
    EXPECT_EQ(parse_counts(device), walked) << "unchanged records are not parsed again";
    EXPECT_TRUE(log.messages(LOGLEVEL_Info).empty()) << log.text();

    // FocusMode changes in place; OperatingMode offers one value more, so every record after it
    // stands a few bytes later, and two of those change too.
    body->setValue(PROP_FocusMode, 0x8004);
    body->setProp(
        {.code = PROP_OperatingMode, .type = MTPDATATYPE_UINT8, .current = 1, .values = {1, 3, 2, 4}});
    body->setValue(PROP_BatteryRemaining, 55);
    body->setValue(PROP_ShutterSpeed, 0x000F000A);
    mtp_umc_read_all_properties(device);
    const auto value = [&](u16 code) {
        return mtpvalue_get_uint(mtp_device_find_property(device, code)->current_value);
    };
    EXPECT_EQ(value(PROP_FocusMode), 0x8004u);
    EXPECT_EQ(values_of(*mtp_device_find_property(device, PROP_OperatingMode)),
              (std::vector<u64>{1, 3, 2, 4}));
    EXPECT_EQ(value(PROP_BatteryRemaining), 55u);
    EXPECT_EQ(value(PROP_ShutterSpeed), 0x000F000Au);
    EXPECT_EQ(value(PROP_BatteryLevelIndicator), 14u) << "the records after the shift are read whole";
    for (const auto& [code, count] : parse_counts(device))
        EXPECT_GT(count, 0u) << std::hex << code << " holds its record";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3012345] PTP property value: SonyUMC_FocusMode - AF Continuous"), 1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3012345] PTP property value: SonyUMC_ShutterSpeed - 1.5"), 1u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3012345] PTP property value: SonyUMC_BatteryRemaining - 55"), 1u);

    // The baseline is taken again after the changed reply: stepping over has to work against the
    // newest reply, not just against the first one.
    const std::map<u16, u32> changed = parse_counts(device);
    const size_t lines = log.messages(LOGLEVEL_Info).size();
    mtp_umc_read_all_properties(device);
    EXPECT_EQ(parse_counts(device), changed) << "the new reply at rest is stepped over";
    EXPECT_EQ(log.messages(LOGLEVEL_Info).size(), lines);

    // A value read or settled outside the walk: its record is parsed again though its bytes stand.
    mtpprop_settle(*mtp_device_find_property(device, PROP_FocusMode));
    mtp_umc_read_all_properties(device);
    EXPECT_EQ(mtp_device_find_property(device, PROP_FocusMode)->read_count, changed.at(PROP_FocusMode) + 1);
    EXPECT_EQ(value(PROP_FocusMode), 0x8004u);
}

// Skipping unchanged bytes is right only while the entries still hold what those bytes said. New
// entries start empty and a new session starts over, so in both cases the identical reply must be
// parsed in full.
TEST_F(UmcTest, EntriesMadeAnewOrANewSessionParseTheWholeReply) {
    startBody();
    // A DeviceInfoChanged: the entries are made anew, empty, and the next poll fills them all.
    camera.queueEvent(0x4008);
    // Two polls are needed: the first takes the event and makes the entries anew, the second fills
    // them from the property table.
    cycle();
    cycle();
    for (const auto& [code, count] : parse_counts(device))
        EXPECT_GT(count, 0u) << std::hex << code << " is filled again";
    EXPECT_EQ(mtpvalue_get_uint(mtp_device_find_property(device, PROP_BatteryRemaining)->current_value), 80u);

    const std::map<u16, u32> before = parse_counts(device);
    mtp_device_close(device);
    ASSERT_TRUE(mtp_device_connect(device));
    // Exactly one more parse for each record: the connect reads the table once and does not skip
    // it because of the bytes remembered from the closed session.
    for (const auto& [code, count] : parse_counts(device))
        EXPECT_EQ(count, before.at(code) + 1) << std::hex << code << " is parsed by the new session";
}

TEST_F(UmcTest, ATruncatedRecordLogsItsField) {
    startBody();
    Bytes record;
    put_umc_record(record, {.code = PROP_FocusMode, .current = 2, .values = {1, 2}});
    struct Case {
        size_t keep;
        const char* line;
    };
    // The cuts follow the record's layout. The code takes bytes 0 and 1 and the data type 2 and 3,
    // so 3 bytes leave half a type and 4 leave no getset. The two-byte default value starts at 6
    // and the current value at 8, so 7 and 9 split them; 10 ends just before the form flag. The
    // last case loses one byte of the value list.
    const Case cases[] = {
        {3, "failed to extract PTP propertyinfo: datatype (SonyUMC_FocusMode)"},
        {4, "failed to extract PTP propertyinfo: getset (SonyUMC_FocusMode)"},
        {7, "failed to extract PTP propertyinfo: default_value (SonyUMC_FocusMode)"},
        {9, "failed to extract PTP propertyinfo: current_value (SonyUMC_FocusMode)"},
        {10, "failed to extract PTP propertyinfo: formflag (SonyUMC_FocusMode)"},
        {record.size() - 1, "failed to extract PTP propertyinfo: dataset (SonyUMC_FocusMode)"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep);
        Bytes payload;
        // Two records are announced but just one cut record follows, so the walk must check every
        // field against the bytes that are left.
        put_u64(payload, 2);
        payload.insert(payload.end(), record.begin(), record.begin() + long(c.keep));
        body->nextPayload(payload);
        LogCapture log(LOGCATEGORY_Camera);
        mtp_umc_read_all_properties(device);
        EXPECT_EQ(log.count(LOGLEVEL_Error, c.line), 1u) << log.text();
        // A half-read entry counts as invalid instead of keeping a mix of old and new fields. The
        // full reply of the next poll has to bring it back, which also leaves a valid entry for
        // the next row.
        EXPECT_FALSE(mtp_device_find_property(device, PROP_FocusMode)->is_valid);
        cycle(); // the whole table again
        EXPECT_TRUE(mtp_device_find_property(device, PROP_FocusMode)->is_valid);
    }
}

// Bulb state and zoom position are derived from the entries after every walk, whether the read
// worked or not. The test tells the two sources apart by letting the camera and the entries
// disagree.
TEST_F(UmcTest, BulbAndZoomFollowTheWalkEvenWhenTheReadFails) {
    startBody({}, [](UmcBody& b) { b.setLens(42, 0.0); });
    EXPECT_EQ(device.camera.powerzoom.position, 42);
    EXPECT_FALSE(device.camera.bulb.is_enabled);
    body->setValue(PROP_ShutterSpeed, BULB);
    cycle();
    EXPECT_TRUE(device.camera.bulb.is_enabled);
    // A failed read keeps every entry; the bulb state and zoom still come from them.
    device.camera.bulb.is_enabled = false;
    camera.addFault(TestFault{.operation = OP_GetAllExtDevicePropInfo, .response = 0x2002});
    // The camera has now left Bulb, but the failed read never brings that in. A true flag
    // afterwards can only have been worked out again from the kept entry. The fault hits one read,
    // so the next cycle sees 1/15.
    body->setValue(PROP_ShutterSpeed, 0x0001000F);
    mtp_umc_read_all_properties(device);
    EXPECT_TRUE(device.camera.bulb.is_enabled) << "the entry still reads Bulb";
    cycle();
    EXPECT_FALSE(device.camera.bulb.is_enabled);
    // The position is the first element of this array. With no elements there is nothing to read,
    // so the last known position must stay rather than fall to 0.
    body->setProp(
        {.code = PROP_ZoomInfo, .type = MTPDATATYPE_AUINT8, .getset = 0, .form = 0, .elements = {}});
    cycle();
    EXPECT_EQ(device.camera.powerzoom.position, 42) << "an empty zoom array is ignored";
}

TEST_F(UmcTest, SettingsBindToTheUmcCodes) {
    struct Case {
        u8 type;
        u16 code;
        MtpProperty::refresh_fn refresh;
        MtpProperty::step_fn step;
    };
    // The first four settings step by a relative control; the others step by writing a value from
    // their list. Colour temperature and quality have refreshes of their own because each depends
    // on a second property.
    const Case cases[] = {
        {CAMERAPROPERTYTYPE_Aperture, 0xD6C5, mtp_generic_enum_refresh, mtp_umc_step_property},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0xD6EA, mtp_generic_enum_refresh, mtp_umc_step_property},
        {CAMERAPROPERTYTYPE_ISO, 0xD6F2, mtp_generic_enum_refresh, mtp_umc_step_property},
        {CAMERAPROPERTYTYPE_Exposure, 0xD6C3, mtp_generic_enum_refresh, mtp_umc_step_property},
        {CAMERAPROPERTYTYPE_ProgramMode, 0xD6CC, mtp_generic_enum_refresh, mtp_generic_enum_step},
        {CAMERAPROPERTYTYPE_FocusMode, 0xD6CB, mtp_generic_enum_refresh, mtp_generic_enum_step},
        {CAMERAPROPERTYTYPE_DriveMode, 0xD6B0, mtp_generic_enum_refresh, mtp_generic_enum_step},
        {CAMERAPROPERTYTYPE_WhiteBalance, 0xD6B8, mtp_generic_enum_refresh, mtp_generic_enum_step},
        {CAMERAPROPERTYTYPE_Storage, 0xD6CF, mtp_generic_enum_refresh, mtp_generic_enum_step},
        {CAMERAPROPERTYTYPE_ColourTemperature, 0xD6F0, mtp_umc_refresh_colour_temperature,
         mtp_generic_enum_step},
        {CAMERAPROPERTYTYPE_Quality, 0xD6B9, mtp_umc_refresh_quality, mtp_generic_enum_step},
    };
    startBody({}, [](UmcBody& b) {
        for (const u16 code : {0xD6C5, 0xD6EA, 0xD6F2, 0xD6C3, 0xD6CC, 0xD6B0, 0xD6B8, 0xD6CF, 0xD6F0})
            b.setProp({.code = code, .current = 1, .values = {1, 2}});
        b.setProp({.code = 0xD6B7, .type = MTPDATATYPE_UINT8, .current = 1, .values = {1, 3}});
        b.setProp({.code = 0xD6B9, .type = MTPDATATYPE_UINT8, .current = 3, .values = {3, 19}});
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        const MtpProperty& property = device.camera_properties[c.type];
        EXPECT_EQ(property.primary, c.code);
        EXPECT_EQ(property.refresh, c.refresh);
        EXPECT_EQ(property.step_hook, c.step);
        EXPECT_EQ(property.compute_str, mtp_umc_compute_str);
    }
    // Quality is the one setting here made of two properties: 0xD6B9 holds the compression and
    // 0xD6B7 the image size.
    EXPECT_EQ(device.camera_properties[CAMERAPROPERTYTYPE_Quality].secondary, 0xD6B7);
}

// One row of the quality list stands for a compression and a size, so a selection takes two writes
// and their order depends on the current compression.
TEST_F(UmcTest, QualityWritesCompressionFirstFromRaw) {
    startBody({}, [](UmcBody& b) {
        b.setProp({.code = 0xD6B7, .type = MTPDATATYPE_UINT8, .current = 1, .values = {1, 3}});
        b.setProp({.code = 0xD6B9, .type = MTPDATATYPE_UINT8, .current = 19, .values = {3, 19}});
    });
    MtpProperty& quality = device.camera_properties[CAMERAPROPERTYTYPE_Quality];
    ASSERT_TRUE(quality.update(device));
    const stringarray_t& rows = device.camera.properties[CAMERAPROPERTYTYPE_Quality].range;
    // Two compressions times two sizes give four rows, with the size changing fastest: row 0 is
    // JPEG Fine Large and row 1 JPEG Fine Small.
    ASSERT_EQ(stringarray_size(rows), 4u);
    EXPECT_STREQ(stringarray_get(rows, 0).cstr, "JPEG Fine Large");
    EXPECT_STREQ(string_cstr(device.camera.properties[CAMERAPROPERTYTYPE_Quality].value),
                 "RAW + JPEG Normal Large");
    // RAW + JPEG makes two files with one shot, and the capture code needs to know how many to
    // expect.
    EXPECT_EQ(device.camera.photos_per_capture, 2u);
    camera.clearTransactions();
    ASSERT_TRUE(mtp_umc_select_quality(device, quality, 1)); // JPEG Fine Small
    EXPECT_EQ(writes(), (std::vector<std::pair<u16, u64>>{{0xD6B9, 3}, {0xD6B7, 3}}))
        << "from RAW: compression first";
    // The writes reached the camera but not yet the entries. Without this poll and update the
    // driver would still take the current compression for RAW and write in the other order.
    cycle();
    quality.update(device);
    camera.clearTransactions();
    ASSERT_TRUE(mtp_umc_select_quality(device, quality, 0)); // JPEG Fine Large
    EXPECT_EQ(writes(), (std::vector<std::pair<u16, u64>>{{0xD6B7, 1}, {0xD6B9, 3}}))
        << "else the size first";
    camera.clearTransactions();
    // Row 4 is one past the end of the four rows. It is refused before anything is sent.
    EXPECT_FALSE(mtp_umc_select_quality(device, quality, 4));
    EXPECT_TRUE(writes().empty());
}

// The temperature means something only under white balance 0x8012. Under any other, shown here
// with 2, the setting goes blank and read-only although the camera still reports 5600.
TEST_F(UmcTest, ColourTemperatureFollowsTheUmcWhiteBalance) {
    startBody({}, [](UmcBody& b) {
        b.setProp({.code = 0xD6B8, .current = 0x8012, .values = {2, 0x8012}});
        b.setProp({.code = PROP_UmcColourTemperature, .current = 5600, .values = {2500, 5600}});
    });
    MtpProperty& temperature = device.camera_properties[CAMERAPROPERTYTYPE_ColourTemperature];
    ASSERT_TRUE(temperature.update(device));
    EXPECT_STREQ(string_cstr(device.camera.properties[CAMERAPROPERTYTYPE_ColourTemperature].value), "5600K");
    body->setValue(0xD6B8, 2);
    cycle();
    ASSERT_TRUE(temperature.update(device));
    EXPECT_STREQ(string_cstr(device.camera.properties[CAMERAPROPERTYTYPE_ColourTemperature].value), "");
    EXPECT_FALSE(device.camera.properties[CAMERAPROPERTYTYPE_ColourTemperature].is_writeable);
}

// ---- controls and texts ----

TEST_F(UmcTest, ControlsHaveTheirWidths) {
    startBody();
    const std::pair<u16, u32> cases[] = {{0xD60F, 2}, {0xD613, 2}, {0xD614, 2}, {0xD617, 2}, {0xD61D, 2},
                                         {0xD630, 2}, {0xD637, 2}, {0xD63C, 2}, {0xD63E, 2}, {0xD6A1, 2},
                                         {0xD6A4, 2}, {0xD6C3, 1}, {0xD6C5, 1}, {0xD6EA, 1}, {0xD6F2, 1}};
    // The width belongs to the code, not to the caller: buttons take two bytes and the four
    // stepping settings one. The value 0xFE fits in both, so only the width can differ.
    for (const auto& [code, width] : cases) {
        SCOPED_TRACE(code);
        body->clearControls();
        EXPECT_TRUE(mtp_umc_control(device, code, 0xFE));
        EXPECT_EQ(body->controls(), (Controls{{code, 0xFE, width}}));
    }
    body->clearControls();
    expectAssertions();
    AssertCapture asserts;
    // A code outside the table has no known width. The driver asserts, returns false and sends
    // nothing rather than guess one.
    EXPECT_FALSE(mtp_umc_control(device, 0xD2C1, 2));
    EXPECT_EQ(asserts.count(), 1u);
    MtpProperty& aperture = device.camera_properties[CAMERAPROPERTYTYPE_Aperture];
    // Bound by hand because this body lists no aperture property.
    aperture.primary = 0xD6C5;
    EXPECT_TRUE(mtp_umc_step_property(device, aperture, 0));
    EXPECT_TRUE(body->controls().empty()) << "a step of 0 sends nothing";
    EXPECT_TRUE(mtp_umc_step_property(device, aperture, -1));
    // A step travels as one signed byte, so -1 goes out as 0xFF.
    EXPECT_EQ(body->controls(), (Controls{{0xD6C5, 0xFF, 1}}));
}

TEST_F(UmcTest, ValueTexts) {
    struct Case {
        u16 code;
        u16 type;
        u64 value;
        const char* text;
    };
    // Raw bits and the text they must give. Aperture is in hundredths, so 280 is 2.8 and 400 loses
    // its decimals. Exposure is in thousandths and signed: 0xF448 as 16 bits is -3000, hence -3.0.
    // Shutter 0x0064000A is 100/10, which is shown as 10 and not as a fraction.
    const Case cases[] = {
        {0xD6C5, MTPDATATYPE_UINT16, 280, "2.8"},
        {0xD6C5, MTPDATATYPE_UINT16, 400, "4"},
        {0xD6C3, MTPDATATYPE_INT16, 0xF448, "-3.0"},
        {0xD6C3, MTPDATATYPE_INT16, 700, "0.7"},
        {0xD6F2, MTPDATATYPE_UINT32, 0xFFFFFF, "AUTO"},
        {0xD6F2, MTPDATATYPE_UINT32, 400, "400"},
        {0xD6EA, MTPDATATYPE_UINT32, BULB, "Bulb"},
        {0xD6EA, MTPDATATYPE_UINT32, 0x0001000F, "1/15"},
        {0xD6EA, MTPDATATYPE_UINT32, 0x0064000A, "10"},
        {0xD6B8, MTPDATATYPE_UINT16, 0x8003, "Fluorsecent Day White"},
        {0xD6B8, MTPDATATYPE_UINT16, 0x8002, "Fluorescent Cool White"},
        {0xD6B0, MTPDATATYPE_UINT16, 0x8014, "Speed Priority Continuous"},
        {0xD6B3, MTPDATATYPE_UINT8, 2, "16:9"},
        {0xD6B9, MTPDATATYPE_UINT8, 19, "RAW + JPEG Normal"},
        {0xD6CB, MTPDATATYPE_UINT16, 1, "MF"},
        {0xD6CC, MTPDATATYPE_UINT16, 0x8054, "Movie Intelligent AUTO"},
        {0xD6CF, MTPDATATYPE_UINT8, 2, "Card"},
        {0xD6F0, MTPDATATYPE_UINT16, 5600, "5600K"},
        {0xD6F1, MTPDATATYPE_UINT8, 14, "Battery & USB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        string_t text;
        string_init(text);
        // Strings and values own memory in this library and have no destructor to rely on here, so
        // both are released at the end of each row.
        MtpValue value;
        mtpvalue_set_type(value, c.type);
        value.bits = c.value;
        mtp_umc_compute_str(device, text, value, c.code);
        EXPECT_STREQ(string_cstr(text), c.text);
        string_term(text);
        mtpvalue_free(value);
    }
    // ZoomInfo shows its first element as a percentage.
    startBody({}, [](UmcBody& b) { b.setLens(37, 0.0); });
    string_t text;
    string_init(text);
    mtp_umc_compute_str(device, text, mtp_device_find_property(device, PROP_ZoomInfo)->current_value,
                        PROP_ZoomInfo);
    EXPECT_STREQ(string_cstr(text), "37 %");
    string_term(text);
}

TEST_F(UmcTest, BatteryFromTheIndicatorAndTheLevel) {
    struct Case {
        u64 indicator, level;
        bool present;
        PowerSource source;
        s32 shown;
    };
    // Indicator 1 means mains power; 14 and 0 both count as battery. A level of 130 is cut to 100.
    // The last row takes the level property away, and that alone makes the battery unknown.
    const Case cases[] = {{1, 80, true, POWERSOURCE_AC, 80},
                          {14, 130, true, POWERSOURCE_Battery, 100},
                          {0, 55, true, POWERSOURCE_Battery, 55},
                          {0, 0, false, POWERSOURCE_Unknown, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        restart();
        startBody({}, [&](UmcBody& b) {
            b.setValue(PROP_BatteryLevelIndicator, c.indicator);
            b.setValue(PROP_BatteryRemaining, c.level);
            if (!c.present) b.removeProp(PROP_BatteryRemaining);
        });
        // Puts in a state that no row expects, so an update that quietly does nothing cannot pass.
        // The hook is called directly because it stays empty in the row without the level.
        camera_set_battery(device, POWERSOURCE_AC, 7);
        mtp_umc_update_battery(device);
        EXPECT_EQ(device.camera.battery.power_source, c.source);
        EXPECT_EQ(device.camera.battery.level, c.shown);
    }
}

TEST_F(UmcTest, TheClockIsReadAndWritten) {
    startBody({}, [](UmcBody& b) {
        b.setProp({.code = PROP_DateTime, .type = MTPDATATYPE_STR, .form = 0, .text = "20260305T140709"});
    });
    ASSERT_TRUE(mtp_umc_read_clock(device));
    datetime_t camera_time{};
    datetime_set(camera_time, 2026, 3, 5, 14, 7, 9, 0);
    // The offset is camera time minus host time. Both sides read the running host clock at
    // slightly different moments, so the comparison allows two seconds.
    const s64 expected = datetime_get(camera_time, TimeUnit::Milliseconds) - time_now_ms();
    EXPECT_NEAR(double(device.camera.clock_offset), double(expected), 2000.0);

    LogCapture log(LOGCATEGORY_Camera);
    camera.clearTransactions();
    ASSERT_TRUE(mtp_umc_write_clock(device, 0, TimeUnit::Milliseconds));
    // The clock write must be the last transaction, since the driver may send others before it.
    // The vector is a copy, so the reference taken from it below stays valid.
    const std::vector<TestTransaction> sent = camera.transactions();
    ASSERT_FALSE(sent.empty());
    const TestTransaction& write = sent.back();
    EXPECT_EQ(write.code, OP_SetExtDevicePropValue);
    EXPECT_EQ(write.params.at(0), PROP_DateTime);
    TestValue text;
    u64 offset = 0;
    ASSERT_TRUE(take_value(write.data_out.data(), write.data_out.size(), offset, MTPDATATYPE_STR, text));
    // Eight digits for the date, a T and six digits for the time make 15 characters, with the T at
    // index 8. The digits themselves depend on the moment of the test and are not compared.
    EXPECT_EQ(text.text.size(), 15u);
    EXPECT_EQ(text.text[8], 'T');
    size_t sent_lines = 0;
    // Only the start of the line is matched, because the time that follows it varies.
    for (const std::string& line : log.messages(LOGLEVEL_Info))
        sent_lines += line.rfind("3012345] sent clock command at: ", 0) == 0;
    EXPECT_EQ(sent_lines, 1u) << log.text();
}

// ---- capture ----

TEST_F(UmcTest, CapturesPressTheirButtons) {
    struct Case {
        const char* what;
        u64 focus_mode;
        Controls sent;
        size_t notified_at;
        const char* line;
    };
    // In manual focus S2 is pressed and let go within the call. In autofocus both controls stay
    // down and the sequence moves to 1; later polls have to let go of them.
    const Case cases[] = {
        {"manual focus", 1, {press(S2), release(S2)}, 0, "3012345] UMC MF capture started"},
        {"autofocus", 2, {press(S1), press(S2)}, 1, "3012345] UMC AF capture sequence started: -> 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        startBody({}, [&](UmcBody& b) { b.setValue(PROP_FocusMode, c.focus_mode); });
        // Keeps the body from producing a photo, so just the controls of the capture call itself
        // are compared.
        body->setShoots(false);
        device.notify_owner = record_owner;
        device.latch_index = 4;
        g_notified_at.clear();
        LogCapture log(LOGCATEGORY_Camera, 0x7F);
        ASSERT_TRUE(mtp_umc_capture(device));
        EXPECT_EQ(body->controls(), c.sent);
        EXPECT_EQ(g_notified_at, (std::vector<size_t>{c.notified_at})) << "right before S2";
        EXPECT_EQ(device.umc.af_sequence, c.focus_mode == 1 ? 0u : 1u);
        EXPECT_EQ(log.count(LOGLEVEL_Verbose, c.line), 1u) << log.text();
    }
    restart();
    startBody();
    // `after = 1` lets the first control through and refuses the second. A refused control is not
    // recorded, so the list shows S1 going down and up again and no S2. Without that release the
    // camera would stay half pressed after a failed capture.
    camera.addFault(TestFault{.operation = OP_ControlDevice, .after = 1, .response = 0x2002});
    EXPECT_FALSE(mtp_umc_capture(device));
    EXPECT_EQ(body->controls(), (Controls{press(S1), release(S1)})) << "a refused S2 lets go of S1";
    EXPECT_EQ(device.umc.af_sequence, 0u);
}

// Follows a capture through the polls: the first files the photo as a pending download, and the
// task ends only after the download is done. Both focus modes must end with result 1, though they
// let go of the controls at different times.
TEST_F(UmcTest, TheShotFinishesTheCapture) {
    for (const u64 focus_mode : {u64(1), u64(2)}) {
        SCOPED_TRACE(focus_mode == 1 ? "manual focus" : "autofocus");
        restart();
        startBody({}, [&](UmcBody& b) { b.setValue(PROP_FocusMode, focus_mode); });
        LogCapture log(LOGCATEGORY_Camera, 0x7F);
        ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 5));
        cycle();
        ASSERT_EQ(array_size(device.pending_downloads), 1u) << log.text();
        EXPECT_EQ(mtpobject_info(*array_get(device.pending_downloads, 0).object).handle, 0xFFFFC001u);
        EXPECT_TRUE(device.umc.capture_ok);
        cycle();
        // The camera keeps announcing the photo until it is fetched, so a second poll sees the
        // same announcement and must not queue it twice.
        EXPECT_EQ(array_size(device.pending_downloads), 1u) << "filed once while the camera holds it";
        downloadAll();
        body->clearControls();
        cycle();
        if (focus_mode == 2) {
            // The photo stops the timer; the end of the sequence lets go of both buttons.
            EXPECT_EQ(body->controls(), (Controls{release(S2), release(S1)}));
            EXPECT_EQ(log.count(LOGLEVEL_Verbose, "3012345] UMC AF capture sequence: 1 -> 0"), 1u)
                << log.text();
        } else {
            EXPECT_EQ(log.count(LOGLEVEL_Verbose, "3012345] UMC capture finished"), 1u) << log.text();
        }
        EXPECT_FALSE(device.camera.capture.is_pending);
        EXPECT_EQ(taskResult(5), 1);
    }
}

TEST_F(UmcTest, ACaptureWithoutAPhotoFails) {
    struct Case {
        const char* what;
        bool bulb;
        s64 limit_ms;
    };
    // An ordinary shot may wait 4 seconds for its photo and a bulb exposure 10. Each limit is
    // checked from both sides, 100 ms before it and 100 ms after it.
    for (const Case c : {Case{"a shot", false, 4000}, Case{"a bulb exposure", true, 10000}}) {
        SCOPED_TRACE(c.what);
        restart();
        startBody();
        body->setShoots(false);
        if (c.bulb) {
            body->setValue(PROP_ShutterSpeed, BULB);
            // The driver takes the Bulb state from its entries, so the changed shutter speed has
            // to be polled in before the exposure can start.
            cycle();
            ASSERT_TRUE(device.camera.bulb.is_enabled);
            ASSERT_TRUE(mtp_device_bulb(device, String("bulb"), 1, TimeUnit::Seconds, 6));
            EXPECT_EQ(body->controls(), (Controls{press(S1), press(S2)}));
            // Just past the one second asked for, so the next poll ends the exposure. The 10
            // second limit then counts from here and not from the start: the wait is still on
            // about 10.9 seconds after the first press.
            clock.advance(1001, TimeUnit::Milliseconds);
            body->clearControls();
            cycle();
            EXPECT_EQ(body->controls(), (Controls{release(S2), release(S1)}));
        } else {
            ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 6));
        }
        clock.advance(c.limit_ms - 100, TimeUnit::Milliseconds);
        cycle();
        EXPECT_TRUE(device.camera.capture.is_pending) << "still waiting";
        clock.advance(200, TimeUnit::Milliseconds);
        expectCaptureFailed(6);
    }
}

// ---- autofocus and close ----

TEST_F(UmcTest, TheFocusIndicatorEndsTheAutofocus) {
    struct Case {
        u64 indicator;
        bool at_once, focused;
    };
    // Indicators 2 and 6 end the autofocus as focused, 3 and 5 end it as not focused. With 4 or 0
    // the camera has not decided, so the driver keeps S1 down until its own timer ends the attempt
    // about 4 seconds later.
    const Case cases[] = {{2, true, true},  {6, true, true},   {3, true, false},
                          {5, true, false}, {4, false, false}, {0, false, false}};
    startBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.indicator);
        body->setValue(PROP_FocusIndicator, c.indicator);
        body->clearControls();
        ASSERT_TRUE(mtp_device_autofocus(device, 7));
        cycle();
        EXPECT_EQ(!device.camera.autofocus.is_pending, c.at_once);
        if (!c.at_once) {
            clock.advance(4100, TimeUnit::Milliseconds);
            cycle();
        }
        EXPECT_FALSE(device.camera.autofocus.is_pending);
        EXPECT_EQ(device.camera.autofocus.is_focused, c.focused);
        // However the attempt ends, S1 is pressed once and let go once.
        EXPECT_EQ(body->controls(), (Controls{press(S1), release(S1)}));
        mtp_device_reset_counters(device);
    }
    body->setValue(PROP_FocusMode, 1);
    cycle();
    body->clearControls();
    EXPECT_FALSE(mtp_umc_autofocus(device)) << "manual focus";
    EXPECT_TRUE(body->controls().empty());
}

// Close must release everything that is still held, whatever was going on. The test piles up all
// the holds at once, which also fixes the order in which they are let go.
TEST_F(UmcTest, CloseLetsGoInOrderAndSetsTheOperatingMode) {
    startBody();
    body->setShoots(false);
    ASSERT_TRUE(mtp_umc_capture(device));
    // Set by hand to stand for an autofocus and a bulb exposure in progress, without running
    // either of them.
    device.camera.autofocus.is_pending = true;
    device.camera.bulb.is_pending = true;
    ASSERT_TRUE(mtp_umc_move_liveview_focus(device, FOCUSSTEP_Near1));
    body->clearControls();
    camera.clearTransactions();
    LogCapture log(LOGCATEGORY_Camera);
    mtp_umc_close(device);
    // The flags were set by hand and are taken back the same way, so the poll and the second close
    // below run with nothing pending.
    device.camera.autofocus.is_pending = false;
    device.camera.bulb.is_pending = false;
    // The AF capture's buttons, the bulb's, the autofocus's half press, then the focus hold.
    EXPECT_EQ(body->controls(),
              (Controls{release(S2), release(S1), release(S2), release(S1), release(S1), release(0xD6A3)}));
    EXPECT_EQ(writes(), (std::vector<std::pair<u16, u64>>{{PROP_OperatingMode, 2}}));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "3012345] UMC operatong mode set to: 2"), 1u) << log.text();

    // Mode 2 is no longer among the offered values. The driver checks the list before it writes,
    // so close reports the failure instead of sending a mode that the camera does not offer.
    body->setProp({.code = PROP_OperatingMode, .type = MTPDATATYPE_UINT8, .current = 1, .values = {1, 3}});
    cycle();
    mtp_umc_close(device);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "3012345] failed to set UMC operating mode"), 1u) << log.text();
}

// A number the driver reads, where the camera describes it as text, is no number: the driver goes on
// as without the property, said once per description, and the camera's bytes raise no assertion.
TEST_F(UmcTest, ANumberDescribedAsTextIsNoNumber) {
    // Each row swaps one property for a text version and runs the part of the driver that reads
    // it. The functions capture the fixture and not the body, because the body is replaced after
    // the table has been built.
    struct Case {
        const char* what;
        UmcProp text;
        std::function<void(LogCapture&)> run;
        const char* warning;
    };
    const Case cases[] = {
        {"a focus mode is no manual focus: the capture focuses first",
         {.code = PROP_FocusMode, .type = MTPDATATYPE_STR, .values = {1, 2}, .text = "1"},
         [this](LogCapture&) {
             for (int capture = 0; capture < 2; ++capture) {
                 body->clearControls();
                 ASSERT_TRUE(mtp_umc_capture(device));
                 EXPECT_EQ(body->controls(), (Controls{press(S1), press(S2)}));
                 EXPECT_EQ(device.umc.af_sequence, 1u);
             }
         },
         "3012345] SonyUMC_FocusMode is not an integer (type 0xFFFF)"},
        {"a recording state is not recording",
         {.code = PROP_MovieRecordingState, .type = MTPDATATYPE_STR, .getset = 0, .form = 0, .text = "1"},
         [this](LogCapture&) {
             mtp_umc_update_video(device);
             EXPECT_FALSE(device.camera.video.is_enabled);
             EXPECT_TRUE(mtp_device_enable_video(device, true, 8));
             EXPECT_EQ(body->controls(), (Controls{press(0xD60F)}));
             EXPECT_EQ(taskResult(8), 1);
         },
         "3012345] SonyUMC_MovieRecordingState is not an integer (type 0xFFFF)"},
        {"a focus indicator waits for the autofocus timer",
         {.code = PROP_FocusIndicator, .type = MTPDATATYPE_STR, .getset = 0, .form = 0, .text = "2"},
         [this](LogCapture&) {
             expect_autofocus_times_out(device, clock, [this] { cycle(); });
             EXPECT_EQ(body->controls(), (Controls{press(S1), release(S1)}));
         },
         "3012345] SonyUMC_FocusIndicator is not an integer (type 0xFFFF)"},
        {"a shooting file info files no photo and the capture fails at its limit",
         {.code = PROP_ShootingFileInfo, .type = MTPDATATYPE_STR, .getset = 0, .form = 0, .text = "32769"},
         [this](LogCapture&) {
             ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 6));
             cycle();
             EXPECT_EQ(array_size(device.pending_downloads), 0u);
             EXPECT_FALSE(device.umc.capture_ok);
             clock.advance(4100, TimeUnit::Milliseconds);
             expectCaptureFailed(6);
         },
         "3012345] SonyUMC_ShootingFileInfo is not an integer (type 0xFFFF)"},
        {"an operating mode listed as texts is not set at close",
         {.code = PROP_OperatingMode, .type = MTPDATATYPE_STR, .values = {1, 3, 2}, .text = "1"},
         [this](LogCapture& log) {
             mtp_umc_close(device);
             EXPECT_TRUE(writes().empty());
             EXPECT_EQ(log.count(LOGLEVEL_Error, "3012345] failed to set UMC operating mode"), 1u)
                 << log.text();
         },
         "3012345] SonyUMC_OperatingMode is not an integer (type 0x4FFF)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // The body is started inside the helper, so warnings from the connect and the first poll
        // count towards the single one allowed.
        expect_one_warning(c.warning, [&](LogCapture& log) {
            startBody({}, [&](UmcBody& b) { b.setProp(c.text); });
            c.run(log);
        });
    }
}

// ---- focus, video, live view ----

TEST_F(UmcTest, FocusHoldsItsControlForTheStep) {
    startBody();
    // Near steps hold 0xD6A3 and far steps 0xD6A4, for a time that depends on the step: 50 ms for
    // step 1. A repeat in the same direction extends the hold and sends nothing new.
    ASSERT_TRUE(mtp_device_move_liveview_focus(device, FOCUSSTEP_Near1));
    clock.advance(40, TimeUnit::Milliseconds);
    ASSERT_TRUE(mtp_device_move_liveview_focus(device, FOCUSSTEP_Near1));
    EXPECT_EQ(body->controls(), (Controls{press(0xD6A3)})) << "still held";
    clock.advance(40, TimeUnit::Milliseconds);
    // 80 ms after the first request but only 40 ms after the second. Without the restart of the
    // hold the control would be up by now.
    cycle();
    EXPECT_TRUE(body->pressed(0xD6A3)) << "the second request restarted the 50 ms";
    // A change of direction must let go of the old control before pressing the new one, so the two
    // are never down together.
    ASSERT_TRUE(mtp_device_move_liveview_focus(device, FOCUSSTEP_Far1));
    EXPECT_EQ(body->controls(), (Controls{press(0xD6A3), release(0xD6A3), press(0xD6A4)}));
    clock.advance(40, TimeUnit::Milliseconds);
    cycle();
    EXPECT_TRUE(body->pressed(0xD6A4));
    clock.advance(20, TimeUnit::Milliseconds);
    cycle();
    EXPECT_FALSE(body->pressed(0xD6A4)) << "the poll lets go once the hold ended";
    EXPECT_EQ(device.umc.held_focus_code, 0);
    // Far3 holds for a second.
    ASSERT_TRUE(mtp_device_move_liveview_focus(device, FOCUSSTEP_Far3));
    clock.advance(990, TimeUnit::Milliseconds);
    cycle();
    EXPECT_TRUE(body->pressed(0xD6A4));
    clock.advance(20, TimeUnit::Milliseconds);
    cycle();
    EXPECT_FALSE(body->pressed(0xD6A4));
    expectAssertions();
    // Step 6 is outside the known steps. It asserts and returns false instead of looking up a code
    // and a hold time for it.
    EXPECT_FALSE(mtp_umc_move_liveview_focus(device, 6));
}

// Recording starts with a press of 0xD60F and stops with its release. The state is set as soon as
// the control is accepted and is afterwards confirmed from the property that the camera reports.
TEST_F(UmcTest, VideoFollowsTheRecordingState) {
    startBody();
    EXPECT_TRUE(mtp_device_enable_video(device, true, 8));
    EXPECT_EQ(body->controls(), (Controls{press(0xD60F)}));
    EXPECT_EQ(taskResult(8), 1);
    EXPECT_TRUE(device.camera.video.is_enabled);
    cycle();
    mtp_umc_update_video(device);
    EXPECT_TRUE(device.camera.video.is_enabled) << "0xD6CD reads 1";
    mtp_device_reset_counters(device);

    body->clearControls();
    EXPECT_TRUE(mtp_device_enable_video(device, true, 9));
    EXPECT_TRUE(body->controls().empty()) << "already recording";
    EXPECT_EQ(taskResult(9), 1);
    mtp_device_reset_counters(device);

    camera.addFault(TestFault{.operation = OP_ControlDevice, .response = 0x2002});
    // The call returns true because the task was taken on; that the camera refused shows only in
    // the task's result. A caller that looks at the return value alone would miss it.
    EXPECT_TRUE(mtp_device_enable_video(device, false, 10));
    EXPECT_EQ(taskResult(10), 0);
    EXPECT_TRUE(device.camera.video.is_enabled) << "a refusal keeps the old state";
    mtp_device_reset_counters(device);

    EXPECT_TRUE(mtp_device_enable_video(device, false, 11));
    EXPECT_EQ(body->controls().back(), release(0xD60F));
    EXPECT_FALSE(device.camera.video.is_enabled);
    mtp_device_reset_counters(device);

    body->removeProp(PROP_MovieRecordingState);
    restart();
    startBody({}, [](UmcBody& b) { b.removeProp(PROP_MovieRecordingState); });
    mtp_umc_update_video(device);
    EXPECT_FALSE(device.camera.video.is_enabled) << "without 0xD6CD the state is off";
}

TEST_F(UmcTest, LiveViewFramesAndOneShotZoom) {
    startBody();
    device.camera.liveview.sensor_width = 4000;
    device.camera.liveview.sensor_height = 3000;
    ASSERT_TRUE(mtp_device_enable_liveview(device, true));
    const std::string jpeg = file_bytes(test_camera_data("capture.jpg"));
    const Bytes frame(jpeg.begin(), jpeg.end());
    ASSERT_FALSE(frame.empty());
    struct Case {
        const char* what;
        u32 offset, size;
        bool stored;
    };
    // The image is taken from a payload that carries its own offset and size, so both must be
    // checked. In the second row the size is one byte too long. In the third 0xFFFFFF00 + 0x200 is
    // 0x100000100, which 32 bits would cut to 0x100, a small number that could pass a check
    // against the payload's end.
    const Case cases[] = {{"the frame", 16, u32(frame.size()), true},
                          {"past the payload", 16, u32(frame.size()) + 1, false},
                          {"an offset that wraps a 32-bit sum", 0xFFFFFF00u, 0x200, false}};
    u32 frames = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes payload;
        put_u32(payload, c.offset);
        put_u32(payload, c.size);
        // The two header fields fill 8 bytes and zeros pad them to 16, the offset that the good
        // frame names.
        payload.resize(16, 0);
        payload.insert(payload.end(), frame.begin(), frame.end());
        body->setLiveView(payload);
        mtp_umc_get_liveview_image(device);
        frames += c.stored;
        // A refused frame must not be counted.
        EXPECT_EQ(device.camera.liveview.num_frames, frames);
    }
    // Looked at after all three rows, so an exact match with the file also shows that the two
    // refused payloads left the good image alone.
    const buffer_t& image = device.camera.liveview.image;
    ASSERT_TRUE(m_folder.write("stored.jpg", std::string(reinterpret_cast<const char*>(buffer_ptr(image)),
                                                         size_t(buffer_num_bytes(image)))));
    const ChildResult same = run_child({"cmp", m_folder.file("stored.jpg"), test_camera_data("capture.jpg")});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    // The stream says nothing about a region, so both cover the whole sensor as set above.
    EXPECT_EQ(device.camera.liveview.sensor_region, Rect2::fromEdges(0, 0, 4000, 3000));
    EXPECT_EQ(device.camera.liveview.af_region, Rect2::fromEdges(0, 0, 4000, 3000));

    body->clearControls();
    EXPECT_TRUE(mtp_umc_powerzoom_move(device, ZOOMSTEP_Tele1));
    EXPECT_TRUE(mtp_umc_powerzoom_move(device, ZOOMSTEP_Wide2));
    // A single zoom step presses and releases within the call, so there is nothing for a later
    // poll to let go.
    EXPECT_EQ(body->controls(), (Controls{press(0xD614), release(0xD614), press(0xD613), release(0xD613)}));
}

// ---- power zoom ----

TEST_F(UmcTest, ThePowerZoomReachesItsTargetOrStops) {
    struct Case {
        const char* what;
        u32 start;
        double per_ms;
        s32 target;
        bool pressed_at_all;
        s32 result;
        const char* line;
    };
    // The zoom counts as arrived within 5 of its target, so 3 away needs no control at all. At
    // 0.05 per ms the lens moves 5 in each 100 ms round, and the 70 from 10 to 80 take about 14
    // rounds. At 3.0 per ms it moves 300 in a round, flies past the target each time and is given
    // up after 6 loops.
    const Case cases[] = {
        {"3 away", 50, 0.05, 53, false, 1, nullptr},
        {"far tele", 10, 0.05, 80, true, 1, nullptr},
        {"far wide", 90, 0.05, 20, true, 1, nullptr},
        {"a sticking lens", 50, 0.0, 90, true, 0, "3012345] UMC powerzoom stopped: the lens does not move"},
        {"an overshooting lens", 50, 3.0, 70, true, 0, "3012345] UMC powerzoom cancelled after 6 loops"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        startBody({}, [&](UmcBody& b) { b.setLens(c.start, c.per_ms); });
        ASSERT_EQ(device.camera.powerzoom.position, s32(c.start));
        LogCapture log(LOGCATEGORY_Camera);
        ASSERT_TRUE(mtp_device_powerzoom_to(device, c.target, 12));
        // The bound of 200 rounds, 20 seconds on the test clock, keeps a zoom that never ends from
        // hanging the test; it then fails on the pending flag below.
        for (int round = 0; round < 200 && device.camera.powerzoom.is_pending; ++round) {
            clock.advance(100, TimeUnit::Milliseconds);
            cycle();
        }
        EXPECT_FALSE(device.camera.powerzoom.is_pending);
        EXPECT_EQ(taskResult(12), c.result);
        EXPECT_EQ(!body->controls().empty(), c.pressed_at_all);
        // One control drives each direction. Both must be up after every outcome, failures
        // included, or the lens would go on moving.
        EXPECT_FALSE(body->pressed(0xD63C));
        EXPECT_FALSE(body->pressed(0xD63E));
        if (c.result == 1) {
            EXPECT_LE(std::abs(s32(body->lensPosition()) - c.target), 5);
        }
        if (c.line) {
            EXPECT_EQ(log.count(LOGLEVEL_Info, c.line), 1u) << log.text();
        }
        // -1 is the mark for no target. It must be back after failures too, so later polls do not
        // take up the old zoom again.
        EXPECT_EQ(device.camera.powerzoom.target, -1);
    }
}

TEST_F(UmcTest, StopAndCloseLetGoOfTheZoom) {
    // At 0.01 per ms the way from 10 to 90 takes 8 seconds, so the lens is certainly still moving
    // when stop and close come in.
    startBody({}, [](UmcBody& b) { b.setLens(10, 0.01); });
    device.poll_interval_ms = 10; // a far target: the control is held between polls
    ASSERT_TRUE(mtp_device_powerzoom_to(device, 90, 13));
    EXPECT_TRUE(body->pressed(0xD63C));
    ASSERT_TRUE(mtp_device_powerzoom_stop(device));
    EXPECT_FALSE(body->pressed(0xD63C));
    // Stopping by request finishes the task as a success, unlike a zoom that gives up by itself.
    EXPECT_EQ(taskResult(13), 1);
    mtp_device_reset_counters(device);
    device.poll_interval_ms = 10;
    ASSERT_TRUE(mtp_device_powerzoom_to(device, 90, 14));
    ASSERT_TRUE(body->pressed(0xD63C));
    mtp_umc_close(device);
    EXPECT_FALSE(body->pressed(0xD63C));
    EXPECT_EQ(device.camera.powerzoom.target, -1);
}

// ---- the road of one photo ----

TEST_F(UmcTest, APhotoGoesFromTheShutterToItsFile) {
    // Opened before `startBody` because the camera is identified while the device opens.
    LogCapture log(LOGCATEGORY_Camera);
    startBody();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "identified camera as: Sony UMC-R10C (SonyUMC)"), 1u) << log.text();
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
    cycle();
    ASSERT_EQ(array_size(device.pending_downloads), 1u) << log.text();
    // The pointer is kept now because the entry leaves the pending list once the photo is
    // downloaded, while the object itself is looked at afterwards.
    mtpobject_t* photo = array_get(device.pending_downloads, 0).object;
    // The download runs on a thread of its own, as opposed to the polls, which run here. The two
    // cycles after it let the device take in the finished file and close the capture.
    download_on_thread(device);
    cycle();
    cycle();
    EXPECT_FALSE(device.camera.capture.is_pending);
    EXPECT_EQ(taskResult(4), 1);
    ASSERT_TRUE(photo->is_saved);
    const ChildResult same =
        run_child({"cmp", mtpobject_photo(*photo).filename.path.cstr, test_camera_data("capture.jpg")});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    // Back at 0, so the camera holds no photo any more and the next poll has nothing to file
    // again.
    EXPECT_EQ(body->value(PROP_ShootingFileInfo), 0u);
}

// Runs the shared shot-fault scenarios on this body. They are given the property by which it
// announces waiting photos, so they can check what the camera still holds after a failed download.
TEST_F(UmcTest, NoPhotoIsLostWhenItsDownloadFails) {
    startBody();
    run_shot_faults(faultBody(), *body, PROP_ShootingFileInfo);
}

} // namespace
} // namespace qm::test
