// The Fujifilm driver's capture, autofocus and live view against the test camera's Fujifilm body:
// the two release phases on the tick clock, the failure path, photos found by counting objects,
// fetched and deleted, latched captures on their own threads, live view as an open capture with its
// zoom codes, geometry, focus area and focus moves, and the road of one photo to its file.

#include "mtp_fujifilm/fujifilm_fixture.h"
#include "support/core_fixture.h"
#include "qm/camera/camerafields.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/core/thread.h"
#include "qm/image/geometry.h"
#include "qm/mtp/mtpobject.h"
#include "testcamera/downloadfaults.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <thread>

namespace qm::test {
namespace {

// The tests write 1 here for manual focus and 0x8001 for a mode in which the driver has to wait
// for the autofocus result.
constexpr u16 PROP_FocusMode = 0x500A;
// The value written here decides what the next InitiateCapture does: 0x0200 is the half press,
// 0x0304 the full release and 4 ends a half press. The body's captureFunctions() list and the
// writes() checks below are read in these terms.
constexpr u16 PROP_CaptureFunction = 0xD208;

// Each test drives the device through its calls, then lets cycle() or cycleWhile() run the
// driver's updates until a pending flag falls, and afterwards compares what the camera saw
// (transactions, capture functions, property values) with the device's own state. Waiting is
// measured on the test clock, and the driver's short sleeps are recorded in FujiSleeps. Tests with
// a table of cases call renew() first in each round, so counters, logs and property values don't
// leak from one case into the next.
class FujifilmCaptureTest : public FujifilmTest {
protected:
    // ControlMode "App": PC priority wanted, autofocus and live view focus supported.
    void takeOver() {
        // The text only states the wish; the cycle after it lets the driver act on it. The
        // transactions and sleeps of that switch are then dropped, so a test's writes(), calls()
        // and sleep checks start from nothing.
        ASSERT_TRUE(mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_ControlMode, String("App")));
        cycle();
        camera.clearTransactions();
        FujiSleeps::clear();
    }
    // Ends the running fixture and starts it again within one test. Each call makes one TearDown
    // and one SetUp, so the pair that the test framework runs around the test stays balanced.
    void renew() {
        TearDown();
        // The body was built on the camera, so it has to go before the camera is destroyed. The
        // new camera is constructed in the same storage, which keeps the address of the member
        // valid for whatever refers to it.
        body.reset();
        camera.~TestCamera();
        new (&camera) TestCamera();
        SetUp();
    }
};

// ---- capture ----

TEST_F(FujifilmCaptureTest, TheReleaseWaitsForFocusAndTheReadyBit) {
    // The autofocus pairs are a time in ms after the half press and the status the body reports
    // from then on: 1 still focusing, 2 focused, 3 failed.
    struct Case {
        const char* what;
        s64 focus_mode;
        std::vector<std::pair<s64, u16>> autofocus;
        s64 release_ms; // -1: never ready
        bool released;
    };
    // Focus and ready bit may come in either order, but the release needs both. In the first row
    // focus arrives at 300 ms and ready at 500 ms, so the release can't come before 500 ms. In the
    // last row ready arrives at 100 ms, yet the status stays 1 and the capture fails after 4 s.
    const Case cases[] = {
        {"focused, then ready", 0x8001, {{0, 1}, {300, 2}}, 500, true},
        {"ready before focused", 0x8001, {{0, 1}, {400, 2}}, 100, true},
        {"manual focus skips the focus wait", 1, {{0, 1}}, 200, true},
        {"focus failed and never ready", 0x8001, {{0, 1}, {100, 3}}, -1, false},
        {"still focusing after 4 s", 0x8001, {{0, 1}}, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        startBody();
        body->setValue(PROP_FocusMode, test_int(MTPDATATYPE_UINT16, c.focus_mode));
        body->setAutofocus(c.autofocus);
        body->setReleaseDelay(c.release_ms);
        const u64 start = clock.now();
        ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
        // No cycle has run yet, so this is the phase chosen by the start itself: 1 waits for the
        // focus, 2 for the ready bit. Manual focus has no result to wait for and begins in phase
        // 2.
        EXPECT_EQ(device.fujifilm.capture_phase, c.focus_mode == 1 ? 2 : 1);
        EXPECT_EQ(cameraValue(0xD207), 2) << "PC priority for the capture";
        cycleWhile([&] { return device.camera.capture.is_pending; });
        const s64 took = time_from_ticks(clock.now() - start, TimeUnit::Milliseconds);
        if (c.released) {
            // On success the half press is followed directly by the full release. Function 4 must
            // not appear, since the release itself completes the press.
            EXPECT_EQ(body->captureFunctions(), (std::vector<u16>{0x0200, 0x0304}));
            EXPECT_EQ(body->releases(), 1u);
            EXPECT_EQ(FujiSleeps::taken(), (std::vector<s64>{50}));
            EXPECT_GE(took, c.release_ms);
            EXPECT_LT(took, 4000);
            EXPECT_FALSE(device.camera.capture.is_pending) << "the photo ended the capture";
            EXPECT_EQ(device.camera.num_photos_taken, 1u);
            EXPECT_EQ(array_size(device.pending_downloads), 1u);
        } else {
            EXPECT_EQ(body->captureFunctions(), (std::vector<u16>{0x0200, 4}));
            EXPECT_EQ(body->releases(), 0u);
            // A good release takes one sleep of 50 ms, while each attempt to end a half press
            // takes one of 100 ms. The recorded list therefore also tells which of the two paths
            // ran.
            EXPECT_EQ(FujiSleeps::taken(), (std::vector<s64>{100}));
            EXPECT_GE(took, 4000);
            // The limit is 4000 ms; the 200 ms above it leave room for the steps in which the
            // cycles move the clock.
            EXPECT_LT(took, 4200);
            EXPECT_FALSE(device.camera.capture.is_pending);
            EXPECT_EQ(device.camera.num_photos_failed, 1u);
        }
        // A successful case still has its photo queued. It is dropped and one more cycle runs,
        // after which the priority must have gone from 2 back to 1.
        mtp_device_cancel_downloads(device);
        cycle();
        EXPECT_EQ(cameraValue(0xD207), 1) << "the wanted priority once idle";
    }
}

// Ending the half press is itself a write of 4 followed by InitiateCapture, and either can be
// refused. The driver has to give up after three attempts and count the photo as failed, or the
// capture would stay pending for good.
TEST_F(FujifilmCaptureTest, TheFailurePathTriesThreeTimesAtMost) {
    struct Case {
        const char* what;
        u16 faulted;      // the operation that fails after the half press
        size_t initiates; // InitiateCapture calls in all
        size_t cancels;   // capture function 4 writes tried
    };
    const Case cases[] = {
        {"InitiateCapture refused", OPF_InitiateCapture, 4, 3},
        {"the writes refused", OPF_SetDevicePropValue, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        startBody();
        // With the ready bit withheld the capture runs into its time limit, which is what leads to
        // the failure path.
        body->setReleaseDelay(-1);
        ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
        // The half press has already been sent and is wiped from the record here, hence the + 1 in
        // the InitiateCapture check below. Its write of 0x0200 is gone too, so the writes counted
        // later are those of function 4 alone.
        camera.clearTransactions();
        // With times at -1 the fault stays for every later call until clearFaults(). A fault
        // without it, as in the next test, hits one call.
        camera.addFault(TestFault{.operation = c.faulted, .times = -1, .response = 0x2002});
        cycleWhile([&] { return device.camera.capture.is_pending; });
        EXPECT_FALSE(device.camera.capture.is_pending);
        EXPECT_EQ(device.camera.num_photos_failed, 1u);
        // Row one: 1 half press and 3 refused attempts make 4. Row two: 1 half press and 2 further
        // calls make 3, although the write of 4 is tried 3 times.
        EXPECT_EQ(calls(OPF_InitiateCapture) + 1, c.initiates);
        EXPECT_EQ(writes(PROP_CaptureFunction).size(), c.cancels);
        EXPECT_EQ(FujiSleeps::taken(), (std::vector<s64>{100, 100, 100}));
        camera.clearFaults();
    }
}

// The fault hits the half press alone. The attempt to end it goes through, so the body lists only
// function 4 and no 0x0200. The start returns false with nothing pending, and no cycle is needed
// to learn of the failure.
TEST_F(FujifilmCaptureTest, ARefusedHalfPressEndsItAndFailsAtOnce) {
    startBody();
    camera.addFault(TestFault{.operation = OPF_InitiateCapture, .response = 0x2002});
    EXPECT_FALSE(mtp_device_capture(device, String("shoot"), 4));
    EXPECT_FALSE(device.camera.capture.is_pending);
    EXPECT_EQ(body->captureFunctions(), (std::vector<u16>{4}));
    EXPECT_EQ(FujiSleeps::taken(), (std::vector<s64>{100}));
}

TEST_F(FujifilmCaptureTest, AnIdentifyPhotoLeavesTheCameraSoTheNextIsFound) {
    startBody();
    ASSERT_TRUE(mtp_device_identify(device, 3));
    cycleWhile([&] { return device.camera.capture.is_pending; });
    EXPECT_EQ(body->releases(), 1u);
    EXPECT_TRUE(camera.objectHandles().empty()) << "the identify photo was deleted";
    EXPECT_EQ(array_size(device.pending_downloads), 0u);
    // The object poll rests while a found photo is still on the camera. Deleting the identify
    // photo must switch it on again, otherwise the capture that follows would wait for a photo
    // nobody looks for.
    EXPECT_TRUE(device.fujifilm.object_poll);
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
    cycleWhile([&] { return device.camera.capture.is_pending; });
    // The identify photo counts as taken, so the next one makes 2, while only the second is queued
    // for download.
    EXPECT_EQ(device.camera.num_photos_taken, 2u);
    EXPECT_EQ(array_size(device.pending_downloads), 1u) << "the next photo is found";
}

// ---- latched captures ----

struct LatchJob {
    // Not owned. The job lives on the stack of run_both, which joins the thread before the job
    // goes out of scope.
    mtpdevice_t* device = nullptr;
    s32 latch = -1;
    // Written by the latch thread and read by the test only after thread_join, so it needs no
    // lock.
    bool started = false;
};

// The thread's entry. The latched capture blocks inside the call until the latch is released or
// cancelled, which is why each device gets a thread of its own.
void run_latched(void* user) {
    auto* job = static_cast<LatchJob*>(user);
    job->started = mtp_device_capture_latched(*job->device, job->latch);
    MtpContext(false).close();
}

// Two cameras are held at one latch, each after its own half press. The first run opens the latch
// and expects one release from each body; the second cancels it and expects none, with the half
// press ended.
TEST_F(FujifilmCaptureTest, TwoLatchedBodiesReleaseOnlyWhenTheLatchDoes) {
    constexpr s32 LATCH = 3;
    TransportContext transport(true);
    startBody();
    TestCamera second_camera;
    add_standard_properties(second_camera);
    FujifilmBody second_body(second_camera, {.serial = "FF00002"});
    mtpdevice_t second;
    mtp_device_init(second);
    const TestCallbacks cb = second_camera.callbacks();
    // The fixture holds only one device, so the second is set up by hand from its own camera's
    // callbacks. It must also be closed and ended by hand at the bottom of the test.
    ASSERT_TRUE(mtp_device_open(second, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                cb.engage_latch, cb.user));
    ASSERT_TRUE(mtp_device_connect(second));
    TestCamera* cameras[] = {&camera, &second_camera};
    FujifilmBody* bodies[] = {body.get(), &second_body};
    mtpdevice_t* devices[] = {&device, &second};

    // An ASSERT inside this lambda leaves only the lambda, not the test, so the checks after each
    // call still run.
    auto run_both = [&](bool release) {
        // The latch is engaged before the threads start. Otherwise a thread could pass it at once
        // and release early.
        ASSERT_TRUE(transport.engageLatch(LATCH));
        // The bodies keep counting across both runs, so each run compares with its own start: 0 to
        // 1 when the latch is released, then 1 to 1 when it is cancelled.
        const u32 before[] = {bodies[0]->releases(), bodies[1]->releases()};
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
        while ((camera.numLatchWaits() < 1 || second_camera.numLatchWaits() < 1) &&
               std::chrono::steady_clock::now() < held_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            // The value must be 1 in the second run as well, not 2.
            EXPECT_EQ(cameras[i]->numLatchWaits(), 1u) << "held at the latch, on the latch thread";
            EXPECT_EQ(bodies[i]->releases(), before[i]) << "no full release before the latch opens";
        }
        // Up to here both threads are blocked. Release and cancel both wake them, and they differ
        // in what the capture call returns and in the last function sent.
        ASSERT_TRUE(release ? transport.releaseLatch(LATCH) : transport.cancelLatch(LATCH));
        for (thread_t& t : threads) {
            ASSERT_TRUE(thread_join(t, 0, TimeUnit::Infinite));
            thread_term(t);
        }
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(jobs[i].started, release);
            EXPECT_EQ(bodies[i]->releases(), before[i] + (release ? 1u : 0u));
            const std::vector<u16> functions = bodies[i]->captureFunctions();
            ASSERT_FALSE(functions.empty());
            EXPECT_EQ(functions.back(), release ? 0x0304 : 4) << "a cancelled latch ends the half press";
        }
    };
    run_both(true);
    for (mtpdevice_t* d : devices) {
        // The clock isn't moved here, so the poll timer is stopped before each update to make the
        // poll due at once. Ten rounds bound the loop if the photo isn't found.
        for (int i = 0; i < 10 && d->camera.capture.is_pending; ++i) {
            timer_stop(d->poll_timer);
            mtp_device_update(*d);
        }
        EXPECT_FALSE(d->camera.capture.is_pending) << "the poll found the photo";
        EXPECT_EQ(d->camera.num_photos_taken, 1u);
        // The photo and the counters of the first run are cleared, so that after the cancelled run
        // num_photos_failed can be compared with 0.
        mtp_device_cancel_downloads(*d);
        mtp_device_reset_counters(*d);
    }
    run_both(false);
    for (mtpdevice_t* d : devices) {
        EXPECT_FALSE(d->camera.capture.is_pending);
        EXPECT_EQ(d->camera.num_photos_failed, 0u) << "a refused latched start is no counted capture";
    }
    mtp_device_close(second);
    mtp_device_cancel_downloads(second);
    mtp_device_reset_counters(second);
    mtp_device_term(second);
    transport.close();
}

// ---- autofocus ----

TEST_F(FujifilmCaptureTest, TheAutofocusEndsWithTheCameraResult) {
    // status_listed says whether the camera still lists the autofocus status property once the
    // autofocus runs, and started is the expected result of the call itself.
    struct Case {
        const char* what;
        s64 focus_mode;
        std::vector<std::pair<s64, u16>> autofocus;
        bool status_listed;
        bool started;
        bool focused;
    };
    const Case cases[] = {
        {"manual focus", 1, {{0, 2}}, true, false, false},
        {"focused", 0x8001, {{0, 1}, {200, 2}}, true, true, true},
        {"failed", 0x8001, {{0, 1}, {200, 3}}, true, true, false},
        {"status gone", 0x8001, {{0, 1}}, false, true, false},
        {"timer out", 0x8001, {{0, 1}}, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        startBody();
        // The autofocus is supported only under App control, so this has to come before the call.
        takeOver();
        body->setValue(PROP_FocusMode, test_int(MTPDATATYPE_UINT16, c.focus_mode));
        body->setAutofocus(c.autofocus);
        // Live view is switched on first so that the test can see the autofocus turn it off and
        // restore it.
        ASSERT_TRUE(mtp_device_enable_liveview(device, true));
        ASSERT_EQ(mtp_device_autofocus(device, 9), c.started);
        if (!c.started) {
            EXPECT_TRUE(body->captureFunctions().empty());
            // In manual focus the call is refused before any half press, so there is nothing to
            // wait for or to end.
            continue;
        }
        EXPECT_FALSE(device.camera.liveview.is_enabled) << "live view off for the autofocus";
        if (!c.status_listed) {
            // The property is taken out of the camera's list only after the autofocus has started.
            // The driver thus loses the status while waiting, and must end the wait as not
            // focused.
            TestDeviceInfo info = camera.deviceInfo();
            std::vector<u16> listed = *info.properties;
            listed.erase(std::remove(listed.begin(), listed.end(), u16(0xD209)), listed.end());
            info.properties = listed;
            camera.setDeviceInfo(info);
        }
        const u64 start = clock.now();
        cycleWhile([&] { return device.camera.autofocus.is_pending; });
        EXPECT_EQ(device.camera.autofocus.is_focused, c.focused);
        // The half press is ended whatever the result was: focused, failed, status gone or out of
        // time.
        EXPECT_EQ(body->captureFunctions(), (std::vector<u16>{0x0200, 4}));
        // This picks the row that runs out of time: its status list has the single entry 1 and the
        // property is still listed. The row with the status gone also has one entry, but isn't
        // held to the 4 s.
        if (c.autofocus.size() == 1 && c.status_listed) {
            EXPECT_GE(time_from_ticks(clock.now() - start, TimeUnit::Milliseconds), 4000);
        }
        EXPECT_TRUE(device.camera.liveview.is_enabled) << "live view back on, as wanted";
    }
}

// ---- live view ----

TEST_F(FujifilmCaptureTest, LiveViewIsAnOpenCaptureWhoseFramesAreDeleted) {
    startBody();
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_device_enable_liveview(device, true));
    EXPECT_EQ(writes(0xD173), (std::vector<s64>{1}));
    EXPECT_EQ(writes(0xD174), (std::vector<s64>{1}));
    EXPECT_TRUE(body->liveviewRunning());
    EXPECT_EQ(device.fujifilm.liveview_transaction, body->openCaptureTransaction());
    // The equality above would also hold if both sides were 0, so the number is checked on its
    // own.
    EXPECT_NE(device.fujifilm.liveview_transaction, 0u);
    EXPECT_TRUE(device.camera.liveview.is_enabled);
    EXPECT_EQ(cameraValue(0xD207), 2);
    // The 7.0% is the spacing of 0.07 that the geometry and move tests below use. The three
    // numbers are column, row and size.
    EXPECT_EQ(log.count(LOGLEVEL_Info, "FF00001] Fujifilm focus area: \"0,0,3\" (focus points 7.0% apart)"),
              1u)
        << log.text();

    camera.clearTransactions();
    // Called directly instead of through an update, so exactly one frame is asked for each time.
    mtp_fujifilm_get_liveview_image(device);
    EXPECT_EQ(device.camera.liveview.num_frames, 1u);
    EXPECT_EQ(device.camera.liveview.image.num_bytes, 256u);
    EXPECT_EQ(calls(OPF_DeleteObject), 1u);

    // The fault lasts for one call. The frame object exists on the camera even though its info
    // can't be read, so it has to be deleted all the same.
    camera.addFault(TestFault{.operation = OPF_GetObjectInfo, .data = TestDataPhase::Empty});
    mtp_fujifilm_get_liveview_image(device);
    EXPECT_EQ(device.camera.liveview.num_frames, 1u) << "an unreadable frame is not counted";
    EXPECT_EQ(calls(OPF_DeleteObject), 2u) << "but deleted";
    camera.addFault(TestFault{.operation = OPF_GetObject, .response = 0x2002});
    mtp_fujifilm_get_liveview_image(device);
    EXPECT_EQ(calls(OPF_DeleteObject), 3u);

    // With the next frame an hour away, the cycle fetches none itself. Any further GetNumObjects
    // call could then only come from the search for photos.
    timer_start(device.liveview_image_timer, 1, TimeUnit::Hours);
    const size_t looked = calls(OPF_GetNumObjects);
    cycle();
    EXPECT_EQ(calls(OPF_GetNumObjects), looked) << "the poll does not look for photos while live view runs";

    // Copied before live view ends, to be compared with the parameter of TerminateOpenCapture: the
    // camera is told by this number which open capture to stop.
    const u32 transaction = device.fujifilm.liveview_transaction;
    camera.clearTransactions();
    ASSERT_TRUE(mtp_device_enable_liveview(device, false));
    const std::vector<TestTransaction> sent = camera.transactions();
    const auto terminate = std::find_if(sent.begin(), sent.end(), [](const TestTransaction& t) {
        return t.code == OPF_TerminateOpenCapture;
    });
    ASSERT_NE(terminate, sent.end());
    EXPECT_EQ(terminate->params, (std::vector<u32>{transaction}));
    EXPECT_EQ(terminate->response, 0x2001);
    EXPECT_FALSE(body->liveviewRunning());
    EXPECT_FALSE(device.camera.liveview.is_enabled);
    EXPECT_EQ(cameraValue(0xD207), 1) << "back to the wanted priority";
}

// Frames and photos are both objects on the camera. With a photo still waiting for its download,
// the frame fetch must skip that handle, or the photo would be shown as a frame and then deleted.
TEST_F(FujifilmCaptureTest, APhotoWaitingForItsDownloadIsNoLiveViewFrame) {
    startBody();
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
    cycleWhile([&] { return device.camera.capture.is_pending; });
    ASSERT_EQ(array_size(device.pending_downloads), 1u);
    const u32 photo = mtpobject_info(*array_get(device.pending_downloads, 0).object).handle;
    ASSERT_TRUE(mtp_device_enable_liveview(device, true));
    camera.clearTransactions();
    mtp_fujifilm_get_liveview_image(device);
    EXPECT_EQ(device.camera.liveview.num_frames, 1u);
    EXPECT_TRUE(camera.object(photo).has_value()) << "the photo is not taken for a frame";
    for (const TestTransaction& t : camera.transactions()) {
        if (t.code == OPF_DeleteObject || t.code == OPF_GetObject) {
            // The first parameter of both operations is the object handle.
            EXPECT_NE(t.params[0], photo);
        }
    }
}

// The first choice is code 9 (x6.6). When the camera refuses it, the driver takes code 3 (x6.0)
// within the same call and reports success.
TEST_F(FujifilmCaptureTest, ZoomPicksTheCodeNearestSixTimesAndRemembersRefusals) {
    startBody();
    EXPECT_EQ(mtp_fujifilm_choose_zoom_code(device, true), 9);
    EXPECT_EQ(mtp_fujifilm_choose_zoom_code(device, false), 1);
    ASSERT_TRUE(mtp_device_enable_liveview(device, true));
    body->refuseZoom(9);
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_TRUE(mtp_device_enable_liveview_zoom(device, true));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "FF00001] Fujifilm live view zoom x6.6 (code 9): FAILED"), 1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "FF00001] Fujifilm live view zoom x6.0 (code 3): ok"), 1u);
    EXPECT_EQ(cameraValue(0xD01B), 3);
    EXPECT_TRUE(device.camera.liveview.zoom_is_enabled);
    EXPECT_TRUE(body->liveviewRunning()) << "restarted";
    // The zoom change restarts live view under a new open capture, so the stored number has to
    // follow it. Stopping live view with the old one would name a capture that no longer runs.
    EXPECT_EQ(device.fujifilm.liveview_transaction, body->openCaptureTransaction());
    EXPECT_TRUE(mtp_device_enable_liveview_zoom(device, false));
    EXPECT_EQ(cameraValue(0xD01B), 1);
    EXPECT_TRUE(mtp_device_enable_liveview_zoom(device, true));
    // In order: 1 when live view starts, 9 refused, 3 accepted, 1 for zoom off, and 3 straight
    // away when the zoom is asked for again.
    EXPECT_EQ(body->zoomWrites(), (std::vector<u16>{1, 9, 3, 1, 3})) << "code 9 is not tried again";
    EXPECT_EQ(mtp_fujifilm_zoom_magnification(12), 19.7f);
    // 12 is the last known code. Codes outside the table give 0, which means no magnification.
    EXPECT_EQ(mtp_fujifilm_zoom_magnification(13), 0.0f);
    EXPECT_EQ(mtp_fujifilm_zoom_magnification(0), 0.0f);
    ASSERT_TRUE(mtp_device_enable_liveview(device, false));
    EXPECT_FALSE(mtp_device_enable_liveview_zoom(device, true)) << "needs live view";
}

// The tolerance takes up the rounded thirds in the tables, such as 1666.67 for 5000 / 3.
void expect_rect(const Rect2& rect, f32 left, f32 top, f32 width, f32 height) {
    EXPECT_NEAR(rect.left(), left, 0.05);
    EXPECT_NEAR(rect.top(), top, 0.05);
    EXPECT_NEAR(rect.width(), width, 0.05);
    EXPECT_NEAR(rect.height(), height, 0.05);
}

// Columns count to the right and rows upwards, while pixels count down. Area (1, 1) is centred at
// 3000 + 420 = 3420 and 2000 - 420 = 1580. Size 0 counts as 2, and a box is (size - 1) x 420 wide,
// so size 3 gives 840. When zoomed, the focus region is the whole visible region.
TEST_F(FujifilmCaptureTest, TheGeometryFollowsZoomAndFocusArea) {
    struct Case {
        const char* what;
        bool known;
        s32 x, y, size;
        u16 zoom; // 0: not zoomed
        f32 sensor[4];
        f32 af[4];
    };
    // 6000 x 4000, focus points 0.07 apart: s = 420.
    const Case cases[] = {
        {"unknown area", false, 0, 0, 0, 0, {0, 0, 6000, 4000}, {0, 0, 6000, 4000}},
        {"centre, size 3", true, 0, 0, 3, 0, {0, 0, 6000, 4000}, {2580, 1580, 840, 840}},
        {"size 0 counts 2", true, 1, 1, 0, 0, {0, 0, 6000, 4000}, {3210, 1370, 420, 420}},
        {"zoom x6 at the centre",
         true,
         0,
         0,
         3,
         3,
         {2500, 1666.67f, 1000, 666.67f},
         {2500, 1666.67f, 1000, 666.67f}},
        {"zoom x6 kept inside",
         true,
         6,
         -4,
         1,
         3,
         {5000, 3333.33f, 1000, 666.67f},
         {5000, 3333.33f, 1000, 666.67f}},
        {"zoom x2.5 at the top left", true, -9, 9, 1, 2, {0, 0, 2400, 1600}, {0, 0, 2400, 1600}},
    };
    startBody();
    // Set by hand to give round numbers. For x6 at (6, -4) the view is 1000 x 666.67 around (5520,
    // 3680). Its left edge of 5020 and top of 3346.67 would pass the sensor's border, so they are
    // pulled back to 5000 and 3333.33.
    device.camera.liveview.sensor_width = 6000;
    device.camera.liveview.sensor_height = 4000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mtpfujifilm_t& fuji = device.fujifilm;
        fuji.focus_area_known = c.known;
        fuji.focus_area_x = c.x;
        fuji.focus_area_y = c.y;
        fuji.focus_area_size = c.size;
        fuji.focus_point_spacing = 0.07f;
        // Code 1 is the unzoomed view; the 0 exists only in the table.
        fuji.liveview_zoom_code = c.zoom == 0 ? 1 : c.zoom;
        device.camera.liveview.zoom_is_enabled = c.zoom != 0;
        mtp_fujifilm_update_liveview_geometry(device);
        expect_rect(device.camera.liveview.sensor_region, c.sensor[0], c.sensor[1], c.sensor[2], c.sensor[3]);
        expect_rect(device.camera.liveview.af_region, c.af[0], c.af[1], c.af[2], c.af[3]);
    }
}

// A move is given in sensor pixels, divided by the point spacing e and rounded. With e = 420, 210
// is half a step and gives 1, while 168 is 0.4 and gives 0. A positive dy moves down and so lowers
// the row. Columns stop at 6, or 12 with the finer spacing, and rows at the last one that fits:
// 2000 / 420 gives 4, 2000 / 210 gives 9.
TEST_F(FujifilmCaptureTest, TheFocusAreaMovesInGridSteps) {
    struct Case {
        s32 dx, dy;
        u16 focus_points;
        const char* written;    // null: nothing written
        const char* image_size; // the camera's only ImageSize; null: a sensor of 6000 x 4000
    };
    // 6000 wide: e = 420 (0.07) or 210 (0.035). 1 x 1: e = 0.07, the grid 6 points to each side
    // and 7 up and down.
    const Case cases[] = {
        {210, 168, 1, "1,0,3", nullptr},         {-210, -210, 1, "-1,1,3", nullptr},
        {42000, 0, 1, "6,0,3", nullptr},         {0, 42000, 1, "0,-4,3", nullptr},
        {10, 10, 1, nullptr, nullptr},           {21000, 0, 2, "12,0,3", nullptr},
        {0, -21000, 4, "0,9,3", nullptr},        {INT_MAX, 0, 1, "6,0,3", "1x1"},
        {INT_MIN, INT_MAX, 1, "-6,-7,3", "1x1"}, {0, INT_MIN, 1, "0,7,3", "1x1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " points " << c.focus_points);
        renew();
        if (c.image_size) {
            // The property has to be in place between opening and connecting, because the sensor
            // size is taken from it as the device starts. The steps of startBody() are therefore
            // made one by one.
            ASSERT_TRUE(openBody());
            TestPropDesc sizes = test_prop_text(0x5003, c.image_size);
            sizes.form = 2;
            sizes.enumeration = {test_str(c.image_size)};
            camera.addProperty(sizes);
            ASSERT_TRUE(mtp_device_connect(device));
            cycle();
            // With a sensor one pixel wide, e is only 0.07, so INT_MAX and INT_MIN become step
            // counts far beyond 32 bits. The limits must still come out right, also for INT_MIN,
            // whose negation doesn't fit in an int.
            ASSERT_EQ(device.camera.liveview.sensor_width, 1u);
        } else {
            startBody();
            device.camera.liveview.sensor_width = 6000;
            device.camera.liveview.sensor_height = 4000;
        }
        body->setValue(0xD025, test_int(MTPDATATYPE_UINT16, c.focus_points));
        ASSERT_TRUE(mtp_device_enable_liveview(device, true));
        // Starting live view writes properties of its own. They are dropped so that the check for
        // no write at all holds for a move of 10 pixels, which rounds to no step yet still
        // succeeds.
        camera.clearTransactions();
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_TRUE(mtp_device_set_liveview_position(device, c.dx, c.dy));
        const auto area = camera.property(0xD395);
        ASSERT_TRUE(area.has_value());
        if (c.written) {
            EXPECT_EQ(area->current.text, c.written);
            EXPECT_EQ(log.count(LOGLEVEL_Info, std::string("FF00001] Fujifilm focus area move to \"") +
                                                   c.written + "\": ok"),
                      1u)
                << log.text();
        } else {
            EXPECT_EQ(calls(OPF_SetDevicePropValue), 0u);
            EXPECT_EQ(area->current.text, "0,0,3");
        }
    }
}

// The text is parsed twice, once as live view starts and once for the move, and each failure is
// logged, hence two warnings. Live view itself still starts.
TEST_F(FujifilmCaptureTest, AnUnreadableFocusAreaFailsTheMoveAndShowsTheWholeFrame) {
    startBody();
    body->setValue(0xD395, test_str("centre"));
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_device_enable_liveview(device, true));
    EXPECT_FALSE(mtp_device_set_liveview_position(device, 500, 0));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "FF00001] Fujifilm focus area not understood: \"centre\""), 2u)
        << log.text();
    const cameraliveview_t& lv = device.camera.liveview;
    expect_rect(lv.af_region, 0, 0, f32(lv.sensor_width), f32(lv.sensor_height));
    // With a sensor of zero size the comparison above would pass without showing anything.
    EXPECT_GT(lv.sensor_width, 0u);
}

// Near moves towards E1 and Far towards E0, whichever of the two is the larger number, so with a
// reversed range Near lowers the position.
TEST_F(FujifilmCaptureTest, ManualFocusMovesByAShareOfTheFocusRange) {
    struct Case {
        const char* what;
        // As the cases use them, E0 is the infinity end, E1 the near end, E2 and E3 how far the
        // position may pass each end, and E5 the smallest step.
        std::vector<s64> e; // E0 .. E5
        s64 current;
        FocusStep step;
        s64 written;
    };
    // On a range of 500 the small, medium and large steps are 5, 37 and 112. Far3 from 150 would
    // reach 38 and stops at 100 - 20 = 80; Near3 from 600 stops at 600 + 30 = 630. A
    // depth-of-field step of 50 replaces the 5 and gives 350. On a range of 50 the small step
    // would be 0, so it is raised to 1 and gives 121.
    const Case cases[] = {
        {"near, small", {100, 600, 20, 20, 5, 3}, 300, FOCUSSTEP_Near1, 305},
        {"near, large", {100, 600, 20, 20, 5, 3}, 300, FOCUSSTEP_Near3, 412},
        {"far, medium", {100, 600, 20, 20, 5, 3}, 300, FOCUSSTEP_Far2, 263},
        {"far, clamped at infinity", {100, 600, 20, 20, 5, 3}, 150, FOCUSSTEP_Far3, 80},
        {"near, clamped", {100, 600, 20, 30, 5, 3}, 600, FOCUSSTEP_Near3, 630},
        {"reversed range", {600, 100, 20, 30, 5, 3}, 300, FOCUSSTEP_Near1, 295},
        {"reversed, clamped", {600, 100, 20, 30, 5, 3}, 100, FOCUSSTEP_Near3, 70},
        {"at least the depth-of-field step", {100, 600, 20, 20, 5, 50}, 300, FOCUSSTEP_Near1, 350},
        {"at least one", {100, 150, 20, 20, 5, 0}, 120, FOCUSSTEP_Near1, 121},
        {"negative positions", {-400, -100, 0, 0, 5, 1}, -300, FOCUSSTEP_Far3, -367},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        startBody();
        takeOver();
        // The six values reach the driver as the enumeration of the position property, so their
        // order there matters.
        TestPropDesc position = test_prop_value(0xD171, MTPDATATYPE_INT16, c.current);
        position.form = 2;
        for (const s64 v : c.e)
            position.enumeration.push_back(test_int(MTPDATATYPE_INT16, v));
        camera.addProperty(position);
        body->setValue(PROP_FocusMode, test_int(MTPDATATYPE_UINT16, 1));
        EXPECT_TRUE(mtp_device_move_liveview_focus(device, c.step));
        EXPECT_EQ(writes(0xD171), (std::vector<s64>{c.written}));
    }
}

TEST_F(FujifilmCaptureTest, AFocusMoveNeedsManualFocusAndRetriesWithLiveViewOff) {
    startBody();
    // Two conditions are checked in turn: without App control the move isn't supported, and with
    // it the camera must also be in manual focus. Neither refusal may write a position.
    EXPECT_FALSE(mtp_device_move_liveview_focus(device, FOCUSSTEP_Near1)) << "camera priority: not supported";
    takeOver();
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_FALSE(mtp_device_move_liveview_focus(device, FOCUSSTEP_Near1));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "FF00001] Fujifilm focus move needs the camera in MF"), 1u)
        << log.text();
    EXPECT_TRUE(writes(0xD171).empty());

    body->setValue(PROP_FocusMode, test_int(MTPDATATYPE_UINT16, 1));
    ASSERT_TRUE(mtp_device_enable_liveview(device, true));
    camera.clearTransactions();
    // Only the first write is refused. The driver then stops live view, writes the same 305 again
    // and starts live view anew, which is why one terminate and one initiate are expected.
    camera.addFault(TestFault{.operation = OPF_SetDevicePropValue, .response = 0x2019});
    EXPECT_TRUE(mtp_device_move_liveview_focus(device, FOCUSSTEP_Near1));
    EXPECT_EQ(writes(0xD171), (std::vector<s64>{305, 305})) << "refused, then written with live view off";
    EXPECT_EQ(calls(OPF_TerminateOpenCapture), 1u);
    EXPECT_EQ(calls(OPF_InitiateOpenCapture), 1u) << "live view back on, as wanted";
    EXPECT_TRUE(device.camera.liveview.is_enabled);
    // The range from 100 to 600 gives a small step of 5, the same as the depth-of-field step, so
    // 300 becomes 305.
    EXPECT_EQ(log.count(LOGLEVEL_Verbose,
                        "FF00001] Fujifilm focus move: Near1 300 -> 305 (INF 100, MOD 600, DOF step 5) ok"),
              1u)
        << log.text();
}

// ---- values the camera describes with another type ----

// Every property the driver reads as a number, described by the camera as text (or its
// enumeration as texts): the read gives no value, the driver goes on as without the property, and
// it says so once. No assertion is raised by a camera's bytes.
TEST_F(FujifilmCaptureTest, APropertyReadAsANumberThatTheCameraDescribesAsTextHasNoValue) {
    // drive runs with the property already described as text and checks what the driver does
    // without the number. before is for a case that has to start while the number is still
    // readable.
    struct Case {
        const char* what;
        u16 code;
        bool text_list; // the enumeration holds texts too
        std::function<void()> drive;
        std::function<void()> before = nullptr; // run before the camera describes the property
    };
    const Case cases[] = {
        {"AF-S release priority", 0xD10B, false,
         [this] {
             // The priority change itself must succeed; only the additional write that depends on
             // the unreadable value is left out.
             ASSERT_TRUE(mtp_fujifilm_set_priority(device, 2));
             EXPECT_TRUE(writes(0xD10B).empty()) << "nothing forced on a value not known";
         }},
        {"focal length", 0xD170, false,
         [this] {
             ASSERT_NE(mtp_device_property_updated(device, 0x5007, true), nullptr);
             EXPECT_TRUE(writes(0xD38C).empty()) << "no lens zoom position asked for";
         }},
        {"exposure program", 0x500E, false,
         [this] {
             takeOver();
             const mtppropertyinfo_t* f_number = mtp_device_property_updated(device, 0x5007, true);
             ASSERT_NE(f_number, nullptr);
             EXPECT_EQ(f_number->getset, 0) << "the aperture is not writeable without a known program";
         }},
        {"battery", 0xD36A, false,
         [this] {
             mtp_fujifilm_update_battery(device);
             EXPECT_EQ(device.camera.battery.power_source, POWERSOURCE_Unknown);
             EXPECT_EQ(device.camera.battery.level, 0);
         }},
        {"focus mode", PROP_FocusMode, false,
         [this] {
             takeOver();
             EXPECT_FALSE(mtp_device_move_liveview_focus(device, FOCUSSTEP_Near1));
             EXPECT_TRUE(writes(0xD171).empty());
         }},
        {"autofocus status", 0xD209, false,
         [this] {
             cycleWhile([&] { return device.camera.autofocus.is_pending; });
             EXPECT_FALSE(device.camera.autofocus.is_pending);
             EXPECT_FALSE(device.camera.autofocus.is_focused);
         },
         [this] {
             // Started while the camera still reports the status as a number.
             takeOver();
             // The autofocus wouldn't start in manual focus, so the mode is set first. The status
             // becomes text only after this, while the wait is running.
             body->setValue(PROP_FocusMode, test_int(MTPDATATYPE_UINT16, 0x8001));
             ASSERT_TRUE(mtp_device_autofocus(device, 9));
         }},
        {"focus points", 0xD025, false,
         [this] {
             EXPECT_TRUE(mtp_fujifilm_read_focus_area(device));
             // With the number of focus points unknown, the driver falls back to 0.07 and the
             // focus area can still be read.
             EXPECT_FLOAT_EQ(device.fujifilm.focus_point_spacing, 0.07f) << "the wider spacing";
         }},
        {"focus position", 0xD171, true,
         [this] {
             takeOver();
             body->setValue(PROP_FocusMode, test_int(MTPDATATYPE_UINT16, 1));
             EXPECT_FALSE(mtp_device_move_liveview_focus(device, FOCUSSTEP_Near1));
             EXPECT_TRUE(writes(0xD171).empty());
         }},
        {"live-view zoom", 0xD01B, true,
         [this] { EXPECT_EQ(mtp_fujifilm_choose_zoom_code(device, true), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        startBody();
        if (c.before) c.before();
        // The text looks like a number on purpose: the declared type decides, and the driver must
        // not parse it.
        TestPropDesc text = test_prop_text(c.code, "12");
        if (c.text_list) {
            text.form = 2;
            // Six entries, as many as the focus position needs for E0 to E5, so that only their
            // type can be the reason for the refusal.
            for (const char* entry : {"1", "2", "3", "4", "5", "12"})
                text.enumeration.push_back(test_str(entry));
        }
        camera.addProperty(text);
        // A property the driver has already read would be answered from its cache. Both marks make
        // it fetch the description and the value again.
        if (mtppropertyinfo_t* known = entry(c.code)) {
            known->desc_stale = 1;
            known->value_stale = 1;
        }
        LogCapture log(LOGCATEGORY_Camera);
        const AssertCapture asserts;
        c.drive();
        // A forced read between the two drives makes the driver meet the bad description again.
        // The warning must still appear only once.
        mtp_device_property_updated(device, c.code, true);
        c.drive();
        EXPECT_EQ(asserts.count(), 0u) << asserts.last();
        size_t warnings = 0;
        for (const std::string& message : log.messages(LOGLEVEL_Warning))
            warnings += message.find("is not an integer") != std::string::npos;
        EXPECT_EQ(warnings, 1u) << "once for two reads\n" << log.text();
    }
}

// ---- the road of one photo ----

TEST_F(FujifilmCaptureTest, APhotoGoesFromTheShutterToItsFileAndLeavesTheCamera) {
    // Capturing starts before startBody(), since the identification is logged while the device
    // connects.
    LogCapture log(LOGCATEGORY_Camera);
    startBody();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "identified camera as: Fujifilm X-T4 (Fujifilm)"), 1u) << log.text();
    body->setAutofocus({{0, 1}, {120, 2}});
    body->setReleaseDelay(200);
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
    cycleWhile([&] { return device.camera.capture.is_pending; });
    EXPECT_EQ(body->captureFunctions(), (std::vector<u16>{0x0200, 0x0304}));
    ASSERT_EQ(array_size(device.pending_downloads), 1u) << log.text();
    mtpobject_t* photo = array_get(device.pending_downloads, 0).object;
    EXPECT_TRUE(photo->in_memory);
    // The poll is off while this photo waits. It stays on the camera until it is saved, and a
    // search would find it a second time.
    EXPECT_FALSE(device.fujifilm.object_poll);
    const u32 handle = mtpobject_info(*photo).handle;
    // From here on the record holds only the download, so the list below can be compared as a
    // whole.
    camera.clearTransactions();
    download_on_thread(device);
    // The file name is used next, so the test stops here if nothing was saved.
    ASSERT_TRUE(photo->is_saved);
    const ChildResult same =
        run_child({"cmp", mtpobject_photo(*photo).filename.path.cstr, test_camera_data("capture.jpg")});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    std::vector<std::pair<u16, std::vector<u32>>> sent;
    for (const TestTransaction& t : camera.transactions())
        sent.push_back({t.code, t.params});
    // Exactly two operations in this order: the photo is fetched, then deleted. A delete sent
    // first would lose it.
    EXPECT_EQ(sent, (std::vector<std::pair<u16, std::vector<u32>>>{{OPF_GetObject, {handle}},
                                                                   {OPF_DeleteObject, {handle, 0}}}));
    EXPECT_FALSE(camera.object(handle).has_value());
    EXPECT_TRUE(device.fujifilm.object_poll) << "the next photo is looked for";
    camera.clearTransactions();
    cycle();
    // The camera answers that it holds no objects, so the driver doesn't ask for handles.
    EXPECT_EQ(calls(OPF_GetNumObjects), 1u);
    EXPECT_EQ(calls(OPF_GetObjectHandles), 0u) << "none left";
    EXPECT_EQ(cameraValue(0xD207), 1) << "camera priority once idle";
}

TEST_F(FujifilmCaptureTest, AShortDownloadStaysOnTheCamera) {
    startBody();
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 4));
    cycleWhile([&] { return device.camera.capture.is_pending; });
    ASSERT_EQ(array_size(device.pending_downloads), 1u);
    const u32 handle = mtpobject_info(*array_get(device.pending_downloads, 0).object).handle;
    // The fault stays for every attempt, so a repeated download gets only 100 bytes as well.
    camera.addFault(
        TestFault{.operation = OPF_GetObject, .times = -1, .data = TestDataPhase::Short, .data_bytes = 100});
    download_on_thread(device);
    EXPECT_TRUE(camera.object(handle).has_value()) << "not deleted without its bytes";
    // The photo is still on the camera. If the poll ran again, it would queue the same handle as a
    // second object.
    EXPECT_FALSE(device.fujifilm.object_poll) << "the same photo is not looked for as a new one";
    camera.clearTransactions();
    cycle();
    EXPECT_EQ(calls(OPF_GetObjectInfo), 0u) << "no second object for the waiting photo";
}

TEST_F(FujifilmCaptureTest, NoPhotoIsLostWhenItsDownloadFails) {
    startBody();
    // Deleting after the download belongs to this storage mode. With Both the camera's copy is
    // kept, and the release watched for below wouldn't happen.
    ASSERT_EQ(device.storage_mode, STORAGEMODE_Disk) << "MediaRecord Off: the camera's memory only";
    int made = 0;
    // A photo in the camera, found by the object poll.
    auto memory = [&] {
        // Each photo gets its own name and byte pattern from the counter, so a file holding
        // another photo's bytes would be noticed.
        ++made;
        const Bytes bytes = pattern_bytes(4000, u8(made));
        camera.addObject(test_object_bytes(bytes, "DSCF" + std::to_string(made) + ".JPG"));
        mtpobject_t* object = cycle_until_queued(faultBody());
        return FaultPhoto{object, bytes};
    };
    const auto holds = camera_holds(camera);
    DownloadFaultBody table = faultBody();
    // DeleteObject is the release: the table's watch checks that it finds the file saved whole.
    // The object poll looks for the next photo only once the last one is released: none queues
    // behind a held one.
    run_download_faults(
        table, {{"camera memory", true, memory, OPF_GetObject, {OPF_DeleteObject}, holds, true, false}});
}

// The driver finds photos by looking at what the camera holds, so with a card in use it has to
// tell old objects from new ones. Those present when it connects must be left alone.
TEST_F(FujifilmCaptureTest, WithStorageBothCardPhotosAreNeitherFetchedNorDeleted) {
    apply_camera_options([&](msgbuilder_t& b) {
        msgbuilder_add_str(b, CAMFIELD_DownloadPath, String(photos().c_str()));
        msgbuilder_add_str(b, CAMFIELD_FallbackPath, String(m_folder.file("fallback").c_str()));
        msgbuilder_add_str(b, CAMFIELD_DefaultStorage, String("Both"));
    });
    std::vector<u32> on_card;
    for (int i = 1; i <= 3; ++i)
        on_card.push_back(camera.addObject(
            test_object_bytes(pattern_bytes(500, u8(i)), "DSCF000" + std::to_string(i) + ".JPG")));
    ASSERT_TRUE(openBody());
    ASSERT_TRUE(mtp_device_connect(device));
    // Five cycles 200 ms apart give the poll several chances to take one of the old photos.
    for (int i = 0; i < 5; ++i) {
        cycle();
        clock.advance(200, TimeUnit::Milliseconds);
    }
    ASSERT_EQ(device.storage_mode, STORAGEMODE_Both);
    EXPECT_EQ(array_size(device.objects_list), 0u) << "no card photo is taken";
    EXPECT_EQ(calls(OPF_GetObject) + calls(OPF_DeleteObject), 0u);
    // The same handles in the same order: nothing was removed or added.
    EXPECT_EQ(camera.objectHandles(), on_card);
    // A new shot is saved and kept on the card.
    const Bytes shot = pattern_bytes(800, 9);
    // The new shot is simply put on the camera, without a capture from the device. The next poll
    // must single it out among four objects.
    const u32 handle = camera.addObject(test_object_bytes(shot, "DSCF0004.JPG"));
    cycle();
    mtpobject_t* photo = last_queued_object(device);
    ASSERT_NE(photo, nullptr);
    EXPECT_EQ(mtpobject_info(*photo).handle, handle);
    download_on_thread(device);
    ASSERT_TRUE(photo->is_saved);
    EXPECT_EQ(file_bytes(mtpobject_photo(*photo).filename.path.cstr), as_string(shot));
    EXPECT_EQ(calls(OPF_DeleteObject), 0u) << "the card copy is the user's";
    EXPECT_TRUE(camera.object(handle).has_value());
    // Later polls take none of them again.
    for (int i = 0; i < 3; ++i) {
        cycle();
        clock.advance(200, TimeUnit::Milliseconds);
    }
    // The saved photo remains in the list as the only entry. A second entry would mean that the
    // kept card copy had been taken as new.
    EXPECT_EQ(array_size(device.objects_list), 1u);
    EXPECT_EQ(camera.objectHandles().size(), 4u);
}

} // namespace
} // namespace qm::test
