// The Canon shutter against the test camera's Canon body: the shutter button as presses and
// releases, captures through RemoteReleaseOn/Off and RemoteRelease, two bodies held at one trigger
// latch, bulb exposures, and autofocus by DoAf or a half press with every way it ends.

#include "canon_fixture.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/core/thread.h"
#include "qm/mtp/mtpcontext.h"

#include <chrono>
#include <thread>
#include <utility>

namespace qm::test {
namespace {

constexpr u16 OPC_DoAf = 0x9154;
constexpr u16 PROPC_DriveMode = 0xD106;
constexpr u16 PROPC_FocusMode = 0xD108;
constexpr u16 PROPC_FocusInfoEx = 0xD1D3;
constexpr u16 RC_DeviceBusy = 0x2019;

// One exchange: the operation and its parameters.
using Exchange = std::pair<u16, std::vector<u32>>;

// One RemoteReleaseOn exchange as a whole expected list. Level 1 is the half press and 2 the full
// press; b is 1 in captures and bulb exposures, and 0 when the button or the autofocus presses.
std::vector<Exchange> on(u32 level, u32 b) {
    return {{OPC_RemoteReleaseOn, {level, b}}};
}

// The Canon_FocusInfoEx value in its wire form: u32, seven u16 (the third a count n), one u16, n
// entries of 8 bytes, then the u16 value.
Bytes focus_info(u16 value, u16 entries = 1) {
    Bytes bytes;
    put_u32(bytes, 0);
    // The count in the third u16 must match the number of 8-byte entries appended below, because
    // the value lies behind them and its offset depends on that count.
    for (u16 i = 0; i < 7; ++i)
        put_u16(bytes, i == 2 ? entries : 0);
    put_u16(bytes, 0);
    // The filler differs from the tested values on purpose: a read that lands inside the entries
    // yields 0x5555 and not a plausible 0 or 2.
    bytes.insert(bytes.end(), size_t(entries) * 8, u8(0x55));
    put_u16(bytes, value);
    return canon_value_bytes(PROPC_FocusInfoEx, bytes);
}

// The latch callback of a device whose owner notification a test watches: how many shutter
// commands the camera had seen when the owner was told.
struct Notified {
    // The state is static because record ignores its user pointer. watchOwner has to set the
    // camera before a capture can call record, which dereferences it unchecked.
    static inline TestCamera* camera = nullptr;
    static inline std::vector<size_t> at{};
    static void record(s32, void*) {
        // Releases are left out of the count, so 1 in a pressing capture means after the half
        // press and before the full one, and 0 means before any press.
        size_t n = 0;
        for (const TestTransaction& t : camera->transactions())
            n += t.code == OPC_RemoteReleaseOn || t.code == OPC_RemoteRelease ? 1 : 0;
        at.push_back(n);
    }
};

// Adds to CanonTest a filter on the camera's transaction log, a watch on the owner notification
// and a step that delivers the photo. The usual order in a test is to start the body, clear the
// log, act, then compare shutter() with the expected exchanges; without the clear, commands from
// an earlier case would show up in the comparison.
class CanonCaptureTest : public CanonTest {
protected:
    // The shutter exchanges recorded since the last clear.
    std::vector<Exchange> shutter() const {
        std::vector<Exchange> out;
        for (const TestTransaction& t : camera.transactions()) {
            // DoAf and AfCancel are kept as well, so an autofocus start, its fallback to a half
            // press and its ending appear in one ordered list. Event polls and property writes are
            // dropped, so the expected lists do not depend on them.
            if (t.code == OPC_RemoteReleaseOn || t.code == OPC_RemoteReleaseOff ||
                t.code == OPC_RemoteRelease || t.code == OPC_DoAf || t.code == OPC_AfCancel)
                out.emplace_back(t.code, t.params);
        }
        return out;
    }
    // The recorded counts live in static storage and outlast a test, so they are cleared before
    // the callback is installed. The latch index stays set on the device until a test puts it
    // back.
    void watchOwner() {
        Notified::camera = &camera;
        Notified::at.clear();
        device.notify_owner = Notified::record;
        device.latch_index = 3;
    }
    // The camera's photo comes due and one GetEvent pass reads it.
    void photoArrives(s64 ms = 200) {
        // The clock has to move before the events are read: a pass without the advance leaves the
        // capture pending. A failed assertion here leaves only this helper, and the calling test
        // goes on.
        clock.advance(ms, TimeUnit::Milliseconds);
        ASSERT_TRUE(mtp_canon_get_event(device));
    }
    bool lastTask(s32 id) const {
        const u64 n = array_size(device.completed_tasks);
        // An empty array must be caught first, since n is unsigned and n - 1 would wrap around to
        // a huge index.
        if (n == 0) return false;
        const mtpdevicetask_t& task = array_get(device.completed_tasks, n - 1);
        return task.task_id == id && task.result == 1;
    }
};

// ---- the shutter button ----

TEST_F(CanonCaptureTest, ShutterButtonMovesBetweenStatesByPressesAndReleases) {
    // Moves go through Half one level at a time. Off to Full presses 1 and then 2, Full to Off
    // releases 2 and then 1, and a move to the state already held sends nothing.
    struct Case {
        ShutterButton from, to;
        std::vector<Exchange> sent;
    };
    const std::vector<Exchange> none;
    const Case cases[] = {
        {SHUTTERBUTTON_Full, SHUTTERBUTTON_Off, {{OPC_RemoteReleaseOff, {2}}, {OPC_RemoteReleaseOff, {1}}}},
        {SHUTTERBUTTON_Off,
         SHUTTERBUTTON_Full,
         {{OPC_RemoteReleaseOn, {1, 0}}, {OPC_RemoteReleaseOn, {2, 0}}}},
        {SHUTTERBUTTON_Off, SHUTTERBUTTON_Half, on(1, 0)},
        {SHUTTERBUTTON_Half, SHUTTERBUTTON_Full, on(2, 0)},
        {SHUTTERBUTTON_Half, SHUTTERBUTTON_Off, {{OPC_RemoteReleaseOff, {1}}}},
        {SHUTTERBUTTON_Full, SHUTTERBUTTON_Half, {{OPC_RemoteReleaseOff, {2}}}},
        {SHUTTERBUTTON_Off, SHUTTERBUTTON_Off, none},
        {SHUTTERBUTTON_Half, SHUTTERBUTTON_Half, none},
        {SHUTTERBUTTON_Full, SHUTTERBUTTON_Full, none},
    };
    startBody();
    EXPECT_EQ(device.hooks.set_shutter_button, mtp_canon_set_shutter_button);
    EXPECT_TRUE(device.camera.shutterbutton.is_supported) << "connect reports the button";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        // Setting the start state directly makes a case independent of where the one before it
        // ended. The log is cleared afterwards, so just the move under test is compared.
        camera_set_shutter_button(device, true, c.from);
        camera.clearTransactions();
        EXPECT_TRUE(mtp_device_set_shutter_button(device, c.to));
        EXPECT_EQ(shutter(), c.sent);
        EXPECT_EQ(device.camera.shutterbutton.state, c.to);
    }
}

TEST_F(CanonCaptureTest, AFailedPressOrReleaseKeepsTheRecordedState) {
    // The recorded state follows the last command that succeeded. For Off to Full with after = 1,
    // the press of level 1 passes, the press of level 2 is refused, and the state is left at Half.
    // For Full to Off with after = 1, level 2 is released, the release of level 1 is refused, and
    // Half is left again.
    struct Case {
        ShutterButton from, to;
        u16 failing;
        u32 after; // calls of the failing operation that pass first
        ShutterButton left;
    };
    const Case cases[] = {
        {SHUTTERBUTTON_Off, SHUTTERBUTTON_Half, OPC_RemoteReleaseOn, 0, SHUTTERBUTTON_Off},
        {SHUTTERBUTTON_Off, SHUTTERBUTTON_Full, OPC_RemoteReleaseOn, 1, SHUTTERBUTTON_Half},
        {SHUTTERBUTTON_Full, SHUTTERBUTTON_Off, OPC_RemoteReleaseOff, 1, SHUTTERBUTTON_Half},
        {SHUTTERBUTTON_Full, SHUTTERBUTTON_Off, OPC_RemoteReleaseOff, 0, SHUTTERBUTTON_Full},
        {SHUTTERBUTTON_Half, SHUTTERBUTTON_Off, OPC_RemoteReleaseOff, 0, SHUTTERBUTTON_Half},
    };
    startBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        camera_set_shutter_button(device, true, c.from);
        camera.addFault({.operation = c.failing, .after = c.after, .response = RC_DeviceBusy});
        EXPECT_FALSE(mtp_device_set_shutter_button(device, c.to));
        EXPECT_EQ(device.camera.shutterbutton.state, c.left);
        // The next case may fail the same operation after a different count, so no fault may carry
        // over.
        camera.clearFaults();
    }
}

TEST_F(CanonCaptureTest, ALevelAboveTwoAssertsAndSendsZero) {
    startBody();
    expectAssertions();
    {
        AssertCapture asserts;
        // An out-of-range level raises one assertion per call, yet the call succeeds and puts
        // level 0 on the wire. Level 0 is neither a half nor a full press, so the recorded button
        // stays Off.
        EXPECT_TRUE(mtp_canon_press(device, 3, 0));
        EXPECT_TRUE(mtp_canon_release(device, 7));
        EXPECT_EQ(asserts.count(), 2u);
    }
    EXPECT_EQ(shutter(), (std::vector<Exchange>{{OPC_RemoteReleaseOn, {0, 0}}, {OPC_RemoteReleaseOff, {0}}}));
    EXPECT_EQ(device.camera.shutterbutton.state, SHUTTERBUTTON_Off);
}

// ---- captures ----

TEST_F(CanonCaptureTest, CapturePressesHalfThenFullAndWaitsForThePhoto) {
    startBody();
    EXPECT_EQ(device.hooks.capture, mtp_canon_capture);
    watchOwner();
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 7));
    // The releases run in the reverse order of the presses and are sent within the capture call
    // itself, before the photo exists. Just the end of the capture is left to the event stream.
    EXPECT_EQ(shutter(), (std::vector<Exchange>{{OPC_RemoteReleaseOn, {1, 1}},
                                                {OPC_RemoteReleaseOn, {2, 1}},
                                                {OPC_RemoteReleaseOff, {2}},
                                                {OPC_RemoteReleaseOff, {1}}}));
    EXPECT_EQ(Notified::at, (std::vector<size_t>{1}))
        << "the owner is told between the half and the full press";
    EXPECT_EQ(body->numShots(), 1u);
    EXPECT_EQ(device.camera.shutterbutton.state, SHUTTERBUTTON_Off);
    EXPECT_TRUE(device.camera.capture.is_pending) << "the event stream ends the capture";
    // The clock has not moved since the shot, so this pass finds no photo and must not end the
    // capture. The pass inside photoArrives, 200 ms later, does.
    ASSERT_TRUE(mtp_canon_get_event(device));
    EXPECT_TRUE(device.camera.capture.is_pending) << "the photo is not there yet";
    photoArrives();
    EXPECT_FALSE(device.camera.capture.is_pending);
    EXPECT_TRUE(lastTask(7));
    EXPECT_EQ(numObjects(), 1u);
}

TEST_F(CanonCaptureTest, AFailedPressFailsTheCaptureAndStillReleases) {
    // What is released depends on how far the presses got. When the half press is refused nothing
    // is held, so no release follows and the owner is never told. When the full press is refused
    // the owner has been told already, and just level 1 is released because level 2 never took.
    struct Case {
        const char* name;
        u32 after; // RemoteReleaseOn calls that pass
        std::vector<Exchange> sent;
        std::vector<size_t> notified;
    };
    const Case cases[] = {
        {"half press", 0, on(1, 1), {}},
        {"full press",
         1,
         {{OPC_RemoteReleaseOn, {1, 1}}, {OPC_RemoteReleaseOn, {2, 1}}, {OPC_RemoteReleaseOff, {1}}},
         {1}},
    };
    startBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera.clearTransactions();
        watchOwner();
        camera.addFault({.operation = OPC_RemoteReleaseOn, .after = c.after, .response = RC_DeviceBusy});
        EXPECT_FALSE(mtp_device_capture(device, String("shoot"), 8));
        EXPECT_EQ(shutter(), c.sent);
        EXPECT_EQ(Notified::at, c.notified);
        EXPECT_FALSE(device.camera.capture.is_pending);
        EXPECT_EQ(body->numShots(), 0u);
        camera.clearFaults();
        // Undoes the latch index of watchOwner and clears the counters, so the failure of this
        // case does not weigh on the next one.
        device.latch_index = -1;
        mtp_device_reset_counters(device);
    }
}

TEST_F(CanonCaptureTest, TheCaptureToTheComputerEndsWithTheCameraStatus) {
    startBody();
    ASSERT_EQ(body->value(PROPC_CaptureDestination), 4u) << "connect chose Disk";
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 9));
    photoArrives();
    EXPECT_FALSE(device.camera.capture.is_pending) << "status 0 after the transfer request";
    EXPECT_TRUE(lastTask(9));
    // The shot is queued for download by the same event pass that ends the capture. Its in_memory
    // flag later selects the chunked read from the camera's memory instead of GetObject.
    ASSERT_EQ(array_size(device.pending_downloads), 1u);
    EXPECT_TRUE(array_get(device.pending_downloads, 0).object->in_memory);
}

TEST_F(CanonCaptureTest, RemoteReleaseBodiesTellTheOwnerRightBeforeTheRelease) {
    // The hooks follow the operations the body offers. With both press operations gone, capture
    // runs on RemoteRelease, and the hooks for bulb and the shutter button stay null.
    startBody({.removed_operations = {OPC_RemoteReleaseOn, OPC_RemoteReleaseOff}});
    EXPECT_EQ(device.hooks.capture, mtp_canon_capture_remote_release);
    EXPECT_EQ(device.hooks.start_bulb, nullptr);
    EXPECT_EQ(device.hooks.set_shutter_button, nullptr);
    watchOwner();
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 10));
    EXPECT_EQ(shutter(), (std::vector<Exchange>{{OPC_RemoteRelease, {}}}));
    // There is no half press to precede the notification here, so the expected count is 0 where a
    // pressing body gives 1. A count of 1 would mean the owner was told after the photo had been
    // triggered.
    EXPECT_EQ(Notified::at, (std::vector<size_t>{0})) << "told before RemoteRelease went out";
    photoArrives();
    EXPECT_TRUE(lastTask(10));
}

// ---- two bodies on one trigger latch ----

struct LatchJob {
    // Input and result of one capture thread. The device and latch are filled in before the thread
    // starts, and started may be read only after the thread is joined.
    mtpdevice_t* device = nullptr;
    s32 latch = -1;
    bool started = false;
};

void run_latched(void* user) {
    auto* job = static_cast<LatchJob*>(user);
    job->started = mtp_device_capture_latched(*job->device, job->latch);
    // Closes the MTP context on the thread that ran the capture, as its last step before it ends.
    MtpContext(false).close();
}

// Adds a second camera, body and device beside those of the base fixture. Index 0 of jobs, cameras
// and bodies belongs to the first device and index 1 to the second, so the checks can loop over
// both.
class CanonLatchTest : public CanonCaptureTest {
protected:
    void SetUp() override {
        CanonCaptureTest::SetUp();
        add_standard_properties(second_camera);
        // The second body gets a serial number of its own, so the two can be told apart.
        second_body = std::make_unique<CanonBody>(second_camera, CanonBodyOptions{.serial = "083021009999"});
        mtp_device_init(second);
    }
    void TearDown() override {
        // A test that stopped before opening the second device comes through here too, hence the
        // check. Terminating the device comes last because the calls before it still work on it.
        if (second.is_open) mtp_device_close(second);
        mtp_device_cancel_downloads(second);
        mtp_device_reset_counters(second);
        mtp_device_term(second);
        CanonCaptureTest::TearDown();
    }
    // Both devices capture on their own thread, held at one latch; `end` releases or cancels it
    // once both full presses wait there. The result of each capture.
    void shootBoth(bool release) {
        constexpr s32 LATCH = 4;
        TransportContext transport(true);
        startBody();
        bodies[0] = body.get();
        bodies[1] = second_body.get();
        const TestCallbacks cb = second_camera.callbacks();
        // startBody opens just the first device, so the second is opened here with the callbacks
        // of its own camera.
        ASSERT_TRUE(mtp_device_open(second, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                    cb.engage_latch, cb.user));
        // Opening can already leave the device connected, so the explicit connect runs only when
        // it has not.
        ASSERT_TRUE(second.is_open || mtp_device_connect(second));
        second_camera.clearTransactions();
        mtpdevice_t* devices[] = {&device, &second};
        // The latch is engaged before the threads exist, so neither capture can reach its full
        // press ahead of it.
        ASSERT_TRUE(transport.engageLatch(LATCH));
        thread_t threads[2];
        for (int i = 0; i < 2; ++i) {
            jobs[i] = {devices[i], LATCH, false};
            thread_init(threads[i]);
            // The job handed to the thread lies in a member array, not on this function's stack,
            // so it stays valid if an assertion leaves the function early.
            ASSERT_TRUE(thread_create(threads[i], String("latch"), run_latched, &jobs[i]));
        }
        // Both latch threads reach the latch (at most 60 s; the sleep is real: time_sleep may only move a
        // fake clock).
        const auto held_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // On a time-out the loop simply ends. The checks below then show by index which body did
        // not arrive, and the latch is still opened so that the threads can finish.
        while ((camera.numLatchWaits() < 1 || second_camera.numLatchWaits() < 1) &&
               std::chrono::steady_clock::now() < held_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(cameras[i]->numLatchWaits(), 1u) << "the full press waits at the latch";
            // A press held at the latch is not in the camera's log yet. It is recorded once the
            // latch is released or cancelled, which is why the log holds one press here and two
            // afterwards.
            EXPECT_EQ(cameras[i]->count(OPC_RemoteReleaseOn), 1u) << "only the half press went out";
            EXPECT_EQ(bodies[i]->button(), 1u);
            EXPECT_EQ(bodies[i]->numShots(), 0u);
        }
        ASSERT_TRUE(release ? transport.releaseLatch(LATCH) : transport.cancelLatch(LATCH));
        for (thread_t& t : threads) {
            // The jobs and the camera logs are written by the capture threads, so the tests read
            // the results only after both joins. The transport is closed after them too, since the
            // threads wait on its latch.
            ASSERT_TRUE(thread_join(t, 0, TimeUnit::Infinite));
            thread_term(t);
        }
        transport.close();
    }
    // Like shutter(), but for either camera and limited to presses and releases.
    std::vector<Exchange> sent(const TestCamera& c) const {
        std::vector<Exchange> out;
        for (const TestTransaction& t : c.transactions())
            if (t.code == OPC_RemoteReleaseOn || t.code == OPC_RemoteReleaseOff)
                out.emplace_back(t.code, t.params);
        return out;
    }

    TestCamera second_camera;
    std::unique_ptr<CanonBody> second_body;
    mtpdevice_t second;
    LatchJob jobs[2];
    // The cameras exist for the whole test, while the first body is created by startBody, so
    // bodies is filled in by shootBoth.
    TestCamera* cameras[2] = {&camera, &second_camera};
    CanonBody* bodies[2] = {nullptr, nullptr};
};

TEST_F(CanonLatchTest, TwoBodiesHoldTheFullPressUntilTheRelease) {
    shootBoth(true);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(jobs[i].started);
        // Both cameras get the same four commands as a capture by a single body: the latch delays
        // the full press but changes nothing in the sequence.
        EXPECT_EQ(sent(*cameras[i]), (std::vector<Exchange>{{OPC_RemoteReleaseOn, {1, 1}},
                                                            {OPC_RemoteReleaseOn, {2, 1}},
                                                            {OPC_RemoteReleaseOff, {2}},
                                                            {OPC_RemoteReleaseOff, {1}}}));
        EXPECT_EQ(bodies[i]->numShots(), 1u);
    }
}

TEST_F(CanonLatchTest, ACancelledLatchFailsTheFullPressQuietlyAndReleases) {
    // The log is captured before the captures start, because the check at the end of the test
    // covers the lines they write.
    LogCapture log(LOGCATEGORY_Camera);
    shootBoth(false);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(jobs[i].started) << "the capture fails";
        EXPECT_EQ(sent(*cameras[i]), (std::vector<Exchange>{{OPC_RemoteReleaseOn, {1, 1}},
                                                            {OPC_RemoteReleaseOn, {2, 1}},
                                                            {OPC_RemoteReleaseOff, {1}}}));
        for (const TestTransaction& t : cameras[i]->transactions()) {
            // The cancelled press still appears in the log, but as not executed. Since level 2
            // never took, just level 1 is released and no photo is made.
            if (t.code == OPC_RemoteReleaseOn && t.params[0] == 2) {
                EXPECT_EQ(t.response, 0x0001);
                EXPECT_FALSE(t.executed);
            }
        }
        EXPECT_EQ(bodies[i]->numShots(), 0u);
    }
    // Cancelling is a deliberate outcome and not a camera error, so no error line may mention the
    // press.
    for (const std::string& line : log.messages(LOGLEVEL_Error))
        EXPECT_EQ(line.find("RemoteReleaseOn"), std::string::npos) << line;
}

// ---- bulb ----

TEST_F(CanonCaptureTest, BulbOverridesTheTimerAndPressesUntilTheEnd) {
    // The delay keeps the photo away until after the bulb has ended. The press is at 0 s, the bulb
    // ends at 2.1 s, and photoArrives(3000) brings the clock to 5.1 s, just past the 5 s delay.
    startBody({.shot_delay_ms = 5000});
    ASSERT_TRUE(feed({canon_value_u32(PROPC_DriveMode, 7)}));
    camera_set_bulb_enabled(device, true);
    camera.clearTransactions();
    // Starting the body may write properties too, so the count is taken first and the bulb must
    // add exactly one write. The expected bytes are three 32-bit words, 12 in all, which is the
    // leading number.
    const size_t writes = body->propertyWrites().size();
    ASSERT_TRUE(mtp_device_bulb(device, String("bulb"), 2, TimeUnit::Seconds, 11));
    const std::vector<Bytes> written = body->propertyWrites();
    ASSERT_EQ(written.size(), writes + 1);
    EXPECT_EQ(written.back(), le32({12, PROPC_DriveMode, 0})) << "the self-timer drive mode becomes 0";
    EXPECT_EQ(device.canon.saved_drive_mode, 7);
    EXPECT_EQ(shutter(),
              (std::vector<Exchange>{{OPC_RemoteReleaseOn, {1, 1}}, {OPC_RemoteReleaseOn, {2, 1}}}));
    camera.clearTransactions();
    // The press ends in the first update after the two seconds have passed, so a caller that stops
    // updating the device leaves the shutter held.
    clock.advance(2100, TimeUnit::Milliseconds);
    mtp_device_update(device);
    EXPECT_EQ(shutter(), (std::vector<Exchange>{{OPC_RemoteReleaseOff, {2}}, {OPC_RemoteReleaseOff, {1}}}));
    EXPECT_TRUE(device.camera.capture.is_pending) << "the photo is still to come";
    photoArrives(3000);
    EXPECT_FALSE(device.camera.capture.is_pending);
    EXPECT_TRUE(lastTask(11));
}

// ---- autofocus ----

struct AfStartCase {
    // One way to start autofocus. by_doaf is compared only when the start succeeds, so its value
    // in the failing cases has no effect; sent is compared in each case.
    const char* name;
    CanonBodyOptions options;
    u32 focus_mode;
    bool fail_doaf;
    bool started;
    bool by_doaf;
    std::vector<Exchange> sent;
};

class CanonAutofocusStartTest : public CanonCaptureTest, public testing::WithParamInterface<AfStartCase> {};

// Focus mode 3 is manual focus and fails before anything is sent. A refused DoAf falls back to a
// half press if the body has the release operations, and fails the start if it does not. A body
// without DoAf goes straight to the half press.
const AfStartCase af_start_cases[] = {
    {"ManualFocus", {}, 3, false, false, false, {}},
    {"DoAf", {}, 0, false, true, true, {{OPC_DoAf, {}}}},
    {"DoAfFailsHalfPress", {}, 0, true, true, false, {{OPC_DoAf, {}}, {OPC_RemoteReleaseOn, {1, 0}}}},
    {"DoAfFailsWithoutReleaseOperations",
     {.release_operations = false},
     0,
     true,
     false,
     true,
     {{OPC_DoAf, {}}}},
    {"HalfPressBody", {.removed_operations = {OPC_DoAf}}, 0, false, true, false, on(1, 0)},
    {"HalfPressBodyInManualFocus", {.removed_operations = {OPC_DoAf}}, 3, false, false, false, {}},
};

// The case name becomes part of the test name, so names must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Starts, CanonAutofocusStartTest, testing::ValuesIn(af_start_cases),
                         [](const testing::TestParamInfo<AfStartCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_P(CanonAutofocusStartTest, AutofocusStartsByDoAfOrAHalfPress) {
    const AfStartCase& c = GetParam();
    startBody(c.options);
    // DoAf is the one operation this table ever removes, so an empty list stands for the DoAf
    // hook. A new case that removes something else would need a different check here.
    EXPECT_EQ(device.hooks.autofocus, c.options.removed_operations.empty() ? mtp_canon_autofocus_doaf
                                                                           : mtp_canon_autofocus_half_press);
    ASSERT_TRUE(feed({canon_value_u32(PROPC_FocusMode, c.focus_mode)}));
    camera.clearTransactions();
    if (c.fail_doaf) camera.addFault({.operation = OPC_DoAf, .response = 0x2002});
    EXPECT_EQ(mtp_device_autofocus(device, 12), c.started);
    EXPECT_EQ(shutter(), c.sent);
    if (c.focus_mode == 3) {
        EXPECT_TRUE(camera.transactions().empty()) << "manual focus fails without any exchange";
    }
    EXPECT_EQ(device.camera.autofocus.is_pending, c.started);
    if (c.started) {
        EXPECT_EQ(device.canon.af_by_doaf, c.by_doaf);
        EXPECT_TRUE(timer_is_running(device.autofocus_timer));
        // The clock has not moved since the start, so the full time is still left.
        EXPECT_EQ(timer_remaining(device.autofocus_timer, TimeUnit::Milliseconds), MTP_CANON_AUTOFOCUS_MS);
    }
    EXPECT_EQ(device.fatal_errors, 0) << "a refused DoAf is not counted";
}

// In the first two endings the camera reports focus, in the third the time runs out, and in the
// last two the host breaks the autofocus off.
enum class AfEnd { FocusInfo, FrameFocus, Timeout, LiveViewOff, Close };

struct AfEndCase {
    const char* name;
    AfEnd end;
    bool doaf;
    bool focused;
};

class CanonAutofocusEndTest : public CanonCaptureTest, public testing::WithParamInterface<AfEndCase> {};

// A report from the camera counts as focused for both kinds, and breaking off counts for neither.
// Just the time-out differs: DoAf ends unfocused, while a half press ends as focused.
const AfEndCase af_end_cases[] = {
    {"FocusInfoExDoAf", AfEnd::FocusInfo, true, true},
    {"FocusInfoExHalfPress", AfEnd::FocusInfo, false, true},
    {"FrameFocusBitDoAf", AfEnd::FrameFocus, true, true},
    {"FrameFocusBitHalfPress", AfEnd::FrameFocus, false, true},
    {"TimerDoAf", AfEnd::Timeout, true, false},
    {"TimerHalfPress", AfEnd::Timeout, false, true},
    {"LiveViewOffDoAf", AfEnd::LiveViewOff, true, false},
    {"LiveViewOffHalfPress", AfEnd::LiveViewOff, false, false},
    {"CloseDoAf", AfEnd::Close, true, false},
    {"CloseHalfPress", AfEnd::Close, false, false},
};

INSTANTIATE_TEST_SUITE_P(Endings, CanonAutofocusEndTest, testing::ValuesIn(af_end_cases),
                         [](const testing::TestParamInfo<AfEndCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_P(CanonAutofocusEndTest, EveryAutofocusEndingCancelsItsOwnWay) {
    const AfEndCase& c = GetParam();
    CanonBodyOptions options{.liveview = true};
    if (!c.doaf) options.removed_operations = {OPC_DoAf};
    // The body is built by hand instead of through startBody, so that its extra properties are in
    // place before the device opens.
    body = std::make_unique<CanonBody>(camera, options);
    body->setProperty(PROPC_FocusInfoEx, 0);
    body->setProperty(0xD1B0, 2);
    ASSERT_TRUE(open());
    ASSERT_TRUE(device.is_open || mtp_device_connect(device));
    mtp_device_update(device);
    ASSERT_TRUE(mtp_canon_enable_liveview(device, true));
    ASSERT_TRUE(device.camera.liveview.is_enabled);
    ASSERT_TRUE(mtp_device_autofocus(device, 13));
    // Cleared after the start, so the log compared at the end holds just what the ending sent.
    mtp_device_reset_counters(device);
    camera.clearTransactions();
    switch (c.end) {
    case AfEnd::FocusInfo:
        // The two values differ in entry count as well as in state. With one entry the value lies
        // at offset 20 + 8 = 28, with three at 20 + 24 = 44, so it is found only if the count is
        // honoured.
        ASSERT_TRUE(feed({focus_info(0)}));
        EXPECT_TRUE(device.camera.autofocus.is_pending) << "0 is not focused yet";
        ASSERT_TRUE(feed({focus_info(2, 3)}));
        break;
    case AfEnd::FrameFocus:
        // Frames are read in the order they were queued, one per call: the first leaves the
        // autofocus pending and the second ends it.
        body->queueViewFinder(canon_lv_words(8, {0, 0}));
        body->queueViewFinder(canon_lv_words(8, {0xFFFF, 1}));
        mtp_canon_get_liveview_image(device);
        EXPECT_TRUE(device.camera.autofocus.is_pending) << "bit 0 clear";
        mtp_canon_get_liveview_image(device);
        break;
    case AfEnd::Timeout:
        // 3900 ms and 200 ms add up to 4100 ms, which straddles the 4 s limit. The poll is what
        // notices that the time is up, so it has to follow each advance.
        clock.advance(3900, TimeUnit::Milliseconds);
        mtp_canon_poll_events(device);
        EXPECT_TRUE(device.camera.autofocus.is_pending) << "before 4 s";
        clock.advance(200, TimeUnit::Milliseconds);
        mtp_canon_poll_events(device);
        break;
    case AfEnd::LiveViewOff:
        ASSERT_TRUE(mtp_canon_enable_liveview(device, false));
        break;
    case AfEnd::Close:
        // Closing must send the ending command while the camera can still be reached; the log
        // outlives the connection and is checked below.
        mtp_device_close(device);
        break;
    }
    EXPECT_FALSE(device.camera.autofocus.is_pending);
    EXPECT_EQ(device.camera.autofocus.is_focused, c.focused);
    // DoAf is undone by AfCancel and a half press by releasing level 1. Exactly one such command
    // is expected, even when the camera itself reported focus; otherwise a half press would stay
    // held.
    const Exchange ending = c.doaf ? Exchange{OPC_AfCancel, {}} : Exchange{OPC_RemoteReleaseOff, {1}};
    EXPECT_EQ(shutter(), std::vector<Exchange>{ending});
    EXPECT_EQ(device.camera.shutterbutton.state, SHUTTERBUTTON_Off);
}

} // namespace
} // namespace qm::test
