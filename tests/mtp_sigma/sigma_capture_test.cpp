// The Sigma driver's capture, autofocus, image database, download and lock-up watch against the test
// camera's Sigma body: refusals and statuses as tables, the files of the head image announced once,
// read-out and error images cleared, downloads in chunks on a second thread with the image cleared
// only once its files are saved, latched captures on their own threads, and the road of one shot.

#include "mtp_sigma/sigma_fixture.h"
#include "qm/cameratransport/transportcontext.h"
#include "qm/core/thread.h"
#include "qm/mtp/mtpobject.h"
#include "support/sleeprecorder.h"
#include "testcamera/downloadfaults.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace qm::test {
namespace {

// Returns a fresh copy of the test JPEG's bytes by value, so a test can hand one copy to the body
// and keep or build another to compare the saved file with.
Bytes jpeg_bytes() {
    return *test_object_file(test_camera_data("capture.jpg")).bytes;
}

// The tests here work through two handles: body scripts what the camera does, and device is the
// driver under test. The helpers below sit between them and read only the driver's side.
class SigmaCaptureTest : public SigmaTest {
protected:
    // Runs the queued downloads on download threads.
    void downloadQueued() {
        // One call of download_on_thread takes one file, so the loop runs until the queue is
        // empty. The guard stops it after 40 passes: a file that stays queued makes a later
        // expectation fail instead of hanging the test.
        for (int guard = 0; guard < 40 && array_not_empty(device.pending_downloads); ++guard)
            download_on_thread(device);
    }
    // Gives the names in the order of the object list, which the tests rely on as the order of
    // announcement. A null file name becomes an empty string, because building a std::string from
    // a null pointer is undefined behaviour.
    std::vector<std::string> announced() const {
        std::vector<std::string> out;
        for (const mtpobject_t* object : device.objects_list)
            out.push_back(mtpobject_info(*object).filename.cstr ? mtpobject_info(*object).filename.cstr : "");
        return out;
    }
};

// ---- capture and autofocus ----

TEST_F(SigmaCaptureTest, CaptureIsRefusedInCameraModeAndForIdentifyWithBufferStorage) {
    struct Case {
        const char* what;
        u8 control_mode;
        bool buffer, identify;
        const char* warning; // null: the capture runs
    } cases[] = {
        {"camera mode", CONTROLMODE_Camera, false, false,
         "SG00001] Sigma: app trigger ignored - camera is in Camera control mode"},
        {"identify with Buffer", CONTROLMODE_App, true, true,
         "SG00001] Sigma: identify or reshoot ignored - Storage is Buffer"},
        {"identify with Disk", CONTROLMODE_App, false, true, nullptr},
        {"capture with Buffer", CONTROLMODE_App, true, false, nullptr},
    };
    startBody();
    // All cases share one connected body, so a case that runs must leave the driver idle and the
    // camera without an image before the next one starts. The steps at the end of the loop do
    // this.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device.sigma.control_mode = c.control_mode;
        device.sigma.buffer_storage = c.buffer;
        LogCapture log(LOGCATEGORY_Camera);
        camera.clearTransactions();
        const bool started =
            c.identify ? mtp_device_identify(device, 7) : mtp_device_capture(device, String("x"), 7);
        // The warning column also holds the expected result: a null warning means that the call
        // must return true, any other value that it must return false.
        EXPECT_EQ(started, c.warning == nullptr);
        if (c.warning) {
            EXPECT_EQ(log.count(LOGLEVEL_Warning, c.warning), 1u) << log.text();
            // A refusal has to come before anything is sent to the camera. It leaves no capture
            // pending and no file queued, so the case can skip the clean-up below.
            EXPECT_EQ(calls(SIGMAOP_SnapCommand), 0u);
            continue;
        }
        // Identify and capture send the same bytes; the autofocus test expects {2, 3, 1, 6}. In
        // both, the last byte is the sum of the three before it: 2 + 2 + 1 = 5 and 2 + 3 + 1 = 6.
        EXPECT_EQ(sent(SIGMAOP_SnapCommand), (std::vector<Bytes>{{2, 2, 1, 5}}));
        EXPECT_EQ(device.sigma.phase, SIGMAPHASE_Capturing);
        EXPECT_TRUE(device.fast_poll);
        cycleWhile([&] { return device.camera.capture.is_pending; });
        EXPECT_FALSE(device.camera.capture.is_pending);
        // The order matters: the files are saved first, and the poll after that lets the walk
        // clear their image. With Buffer storage nothing is queued, so the loop inside does no
        // pass.
        downloadQueued();
        cycle();
        mtp_device_reset_counters(device);
    }
}

TEST_F(SigmaCaptureTest, CaptureEndsOnTheStatusOfItsImage) {
    struct Case {
        const char* what;
        // Each pair is a time and the status that the image shows from then on. {{0, 1}, {100, 5}}
        // starts at 1 and turns to 5 after a delay of 100; a lone {0, 1} stays at 1, which is how
        // the time-out case is made.
        std::vector<std::pair<s64, u16>> statuses;
        bool success;
        const char* warning;
        // False means only that the clearing is not checked for this case, not that the image must
        // still be there.
        bool cleared; // the pending image cleared in the camera by the failure
    } cases[] = {
        {"finished (5)", {{0, 1}, {100, 5}}, true, nullptr, false},
        // Finished without an image: the database walk clears it, and the capture waiting for its
        // files fails with it.
        {"finished (0x8001)", {{0, 1}, {100, 0x8001}}, false, nullptr, true},
        {"no focus", {{0, 1}, {100, 0x6001}}, false, "SG00001] Sigma capture failed: no focus", true},
        {"other error", {{0, 1}, {100, 0x6004}}, false, "SG00001] Sigma capture failed: status 0x6004", true},
        {"never finishes", {{0, 1}}, false, "SG00001] Sigma capture timed out", false},
    };
    startBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SigmaShot shot;
        shot.files.push_back(sigma_file("SDIM0001.JPG", jpeg_bytes()));
        shot.statuses = c.statuses;
        body->queueShot(shot);
        LogCapture log(LOGCATEGORY_Camera);
        // The counter is compared as a difference, so the check holds whatever the earlier cases
        // have added to it.
        const u32 failed = device.camera.num_photos_failed;
        // Read before the capture, because a new image takes the number at the tail and moves the
        // tail on. The driver must therefore name this same number as its pending image.
        const u8 image = body->tail();
        ASSERT_TRUE(mtp_device_capture(device, String("x"), 3));
        EXPECT_EQ(device.sigma.pending_image, image);
        cycleWhile([&] { return device.camera.capture.is_pending; });
        EXPECT_FALSE(device.camera.capture.is_pending);
        EXPECT_EQ(device.camera.num_photos_failed, failed + (c.success ? 0 : 1));
        EXPECT_EQ(device.sigma.phase, SIGMAPHASE_Idle);
        EXPECT_FALSE(device.fast_poll);
        if (c.warning) {
            EXPECT_EQ(log.count(LOGLEVEL_Warning, c.warning), 1u) << log.text();
        }
        if (c.cleared) {
            EXPECT_FALSE(body->imageUsed(image)) << "the pending image is cleared";
        }
        downloadQueued();
        // Whatever is left is flushed, so that the next case starts from an empty database.
        mtp_sigma_flush_image_db(device);
        cycle();
        mtp_device_reset_counters(device);
    }
}

TEST_F(SigmaCaptureTest, AutofocusEndsOnSuccessFailureOrTimeOut) {
    struct Case {
        const char* what;
        // The value the autofocus image shows after the delay. In the last case it stays at 1,
        // which is no result, so the driver's own limit ends the wait and the warning quotes the
        // last status read, 0x0001.
        u16 status;
        s64 delay;
        bool focused;
        const char* warning;
    } cases[] = {
        {"focused", 0x8001, 100, true, nullptr},
        {"failed", 0x6001, 100, false, "SG00001] Sigma AF failed (status 0x6001)"},
        {"timed out", 1, 0, false, "SG00001] Sigma AF timed out (status 0x0001)"},
    };
    startBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        body->setFocusMode(3);
        // The driver learns the new focus mode only from this read, and whether autofocus is
        // supported follows from it. The assertion after it makes sure that the autofocus below is
        // not refused for that reason.
        ASSERT_TRUE(mtp_sigma_read_focus_group(device));
        ASSERT_TRUE(device.camera.autofocus.is_supported);
        body->setAutofocus(c.status, c.delay);
        // Any value other than 0 would serve: it only has to differ from the 0 that the driver
        // must put there when the autofocus ends, in success and in failure alike.
        device.sigma.focus_position = 321;
        LogCapture log(LOGCATEGORY_Camera);
        camera.clearTransactions();
        // An autofocus takes an entry of the image database just as a shot does. No file will ever
        // come for it, so the driver has to clear it when the result is known, or it would stay at
        // the head in front of later shots.
        const u8 image = body->tail();
        ASSERT_TRUE(mtp_device_autofocus(device, 5));
        EXPECT_EQ(sent(SIGMAOP_SnapCommand), (std::vector<Bytes>{{2, 3, 1, 6}}));
        EXPECT_EQ(device.sigma.phase, SIGMAPHASE_Focusing);
        cycleWhile([&] { return device.camera.autofocus.is_pending; });
        EXPECT_FALSE(device.camera.autofocus.is_pending);
        EXPECT_EQ(device.camera.autofocus.is_focused, c.focused);
        EXPECT_FALSE(body->imageUsed(image)) << "the autofocus image is cleared";
        EXPECT_EQ(device.sigma.focus_position, 0) << "the position is unknown again";
        if (c.warning) {
            EXPECT_EQ(log.count(LOGLEVEL_Warning, c.warning), 1u) << log.text();
        }
        mtp_device_reset_counters(device);
    }
    device.sigma.control_mode = CONTROLMODE_Camera;
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_FALSE(mtp_sigma_autofocus(device));
    EXPECT_EQ(
        log.count(LOGLEVEL_Warning, "SG00001] Sigma: app AF ignored - camera is in Camera control mode"), 1u);
}

// ---- the image database ----

TEST_F(SigmaCaptureTest, TheHeadImagesFilesAreAnnouncedOnce) {
    startBody();
    // The image lists three files, but only two are expected as objects: A0001.JPG and A0001.DNG
    // share a stem, while A0002.JPG has another one and is left out.
    const u8 id =
        body->addImage({sigma_file("A0001.JPG", Bytes(100, 1)), sigma_file("A0001.DNG", Bytes(200, 2), "DNG"),
                        sigma_file("A0002.JPG", Bytes(300, 3))},
                       {{0, 5}});
    LogCapture log(LOGCATEGORY_Camera);
    cycle();
    EXPECT_EQ(announced(), (std::vector<std::string>{"A0001.JPG", "A0001.DNG"}));
    ASSERT_EQ(numObjects(), 2u);
    EXPECT_EQ(mtpobject_info(*object(0)).format, 0x3801);
    EXPECT_EQ(mtpobject_info(*object(1)).format, 0x3802);
    EXPECT_TRUE(object(1)->in_memory);
    EXPECT_EQ(mtpobject_info(*object(1)).num_bytes, 200u);
    EXPECT_EQ(usedSlots(), 2u);
    // The address in this line belongs to the second file of the image. The download test below
    // sees the same value as the first parameter of the chunk reads for its own second file.
    EXPECT_EQ(
        log.count(LOGLEVEL_Info, "SG00001] Sigma captured image: A0001.DNG (DNG, 200 bytes, 6000x4000) id=" +
                                     std::to_string(id) + " at 0x02000000"),
        1u)
        << log.text();
    // Nothing was downloaded in between, so the image is still the head and is walked again. The
    // two slots are what keeps its files from being announced and queued a second time.
    cycle();
    EXPECT_EQ(numObjects(), 2u) << "a slot holds the head: nothing announced twice";
    EXPECT_EQ(array_size(device.pending_downloads), 2u);
}

TEST_F(SigmaCaptureTest, ReadOutAndErrorImagesAreCleared) {
    struct Case {
        const char* what;
        u16 status;
        bool pending_capture;
        // A printf format that takes the image number, since the number is known only once the
        // image has been added. Null means that no line is looked for.
        const char* line;
        bool cleared;
    } cases[] = {
        {"read out, no new file", 0x8003, false, "SG00001] Sigma clearing downloaded ImageID %u", true},
        {"an error", 0x6002, false, "SG00001] Sigma clearing non-image ImageID %u (status 0x6002)", true},
        {"another finished status", 0x8004, false,
         "SG00001] Sigma clearing non-image ImageID %u (status 0x8004)", true},
        // The capture's own status read clears it first; the walk does not clear it again.
        {"an error of the pending image", 0x6002, true, nullptr, true},
        {"still in progress", 0x0002, false, nullptr, false},
    };
    startBody();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u8 id = body->addImage({}, {{0, c.status}});
        // The state of a running capture is set by hand instead of taking a shot. The timer gets
        // 15 s to run, so the poll below finds the phase still within its limit and reads the
        // status of this image as the capture's own.
        if (c.pending_capture) {
            device.sigma.phase = SIGMAPHASE_Capturing;
            device.sigma.pending_image = id;
            timer_start(device.sigma.phase_timer, 15, TimeUnit::Seconds);
        }
        LogCapture log(LOGCATEGORY_Camera);
        mtp_sigma_poll_events(device);
        device.sigma.phase = SIGMAPHASE_Idle;
        EXPECT_EQ(body->imageUsed(id), !c.cleared);
        const std::vector<u8> cleared = body->cleared();
        // An exact count, not just a check that the image is gone: in the pending case both the
        // capture's status read and the walk could clear the image, and a second clear of the same
        // number would show up here as 2.
        EXPECT_EQ(std::count(cleared.begin(), cleared.end(), id), c.cleared ? 1 : 0);
        if (c.line) {
            char line[160];
            std::snprintf(line, sizeof(line), c.line, unsigned(id));
            EXPECT_EQ(log.count(LOGLEVEL_Info, line), 1u) << log.text();
        }
        mtp_sigma_flush_image_db(device);
    }
}

TEST_F(SigmaCaptureTest, ARecentNameIsSkippedAndFullSlotsWait) {
    startBody();
    // 16 files of one image fill every slot; the 17th waits.
    std::vector<SigmaFile> files;
    // The names run from B0001.X00 to B0001.X16, so the one left without a slot is X16. They share
    // one stem and therefore count as files of the same image.
    for (int i = 0; i < 17; ++i) {
        char name[32];
        std::snprintf(name, sizeof(name), "B0001.X%02d", i);
        files.push_back(sigma_file(name, Bytes(10, u8(i))));
    }
    body->addImage(files, {{0, 5}});
    cycle();
    EXPECT_EQ(numObjects(), 16u);
    EXPECT_EQ(usedSlots(), 16u);
    // A name among the last 16 downloaded is not announced again.
    mtpsigma_t& s = device.sigma;
    std::strcpy(s.recent_names[3], "B0001.X16");
    // A slot with handle 0 is free. With the slots freed and the queue emptied, the driver has no
    // record of the first 16 files, so it announces them again. Their old objects stay in the
    // list, which gives 16 + 16 = 32 and not 33, as X16 is held back by its name.
    for (sigmaslot_t& slot : s.file_slots)
        slot.handle = 0;
    mtp_device_cancel_downloads(device);
    cycle();
    EXPECT_EQ(numObjects(), 16u + 16u) << "the 16 names in no slot now come again; B0001.X16 is recent";
    for (const mtpobject_t* object : device.objects_list)
        EXPECT_STRNE(mtpobject_info(*object).filename.cstr, "B0001.X16");
    mtp_device_cancel_downloads(device);
}

TEST_F(SigmaCaptureTest, BufferStorageKeepsImagesAndLogsTheHoldingLineOnChanges) {
    startBody();
    device.sigma.buffer_storage = true;
    body->setCameraStatus(1);
    const u8 id = body->addImage({sigma_file("C0001.JPG", Bytes(10, 1))}, {{0, 5}});
    LogCapture log(LOGCATEGORY_Camera);
    cycle();
    cycle();
    EXPECT_EQ(numObjects(), 0u) << "nothing downloaded";
    EXPECT_TRUE(body->imageUsed(id));
    // The whole state is part of the line: head, tail, both statuses and the free frames. The two
    // polls above see the same values, so the line must be there once and not twice.
    const std::string line = "SG00001] Sigma holding: image DB head=" + std::to_string(id) +
                             " tail=" + std::to_string(body->tail()) +
                             ", head status 0x0005, camera status 0x0001, frame buffer 10 free";
    EXPECT_EQ(log.count(LOGLEVEL_Info, line), 1u) << log.text();
    // Only the camera status changes, from 1 to 2, and that alone has to bring a second holding
    // line. The loop below counts holding lines whatever values they carry, so one line for each
    // state makes 2.
    body->setCameraStatus(2);
    cycle();
    EXPECT_EQ(log.messages(LOGLEVEL_Info).size() > 0, true);
    size_t holding = 0;
    for (const std::string& m : log.messages(LOGLEVEL_Info))
        holding += m.find("Sigma holding:") != std::string::npos ? 1 : 0;
    EXPECT_EQ(holding, 2u) << "logged again only on a change";
    // A capture with Buffer storage completes once its image is finished.
    const u32 taken = device.camera.num_photos_taken;
    // C0001 is still held at the head, and the image of this capture stands behind it. The capture
    // must complete on the status of its own image, without waiting to reach the head or for a
    // file to be announced.
    ASSERT_TRUE(mtp_device_capture(device, String("x"), 4));
    cycleWhile([&] { return device.camera.capture.is_pending; });
    EXPECT_EQ(device.camera.num_photos_taken, taken + 1);
    EXPECT_EQ(numObjects(), 0u);
}

TEST_F(SigmaCaptureTest, CapturedFailsWhenItsImageIsClearedOrItsFilesNeverCome) {
    startBody();
    // Finished, but the camera lists no file: the capture fails 15 s after Captured.
    SigmaShot shot;
    // The image shows 1 at first and 5 after a delay of 50. The shot brings no files, so the
    // capture gets as far as Captured and is left waiting there.
    shot.statuses = {{0, 1}, {50, 5}};
    body->queueShot(shot);
    body->setFileListReply(Bytes{0, 0, 0, 0, 0, 0, 0, 0});
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_device_capture(device, String("x"), 2));
    cycleWhile([&] { return device.sigma.phase != SIGMAPHASE_Captured; });
    ASSERT_EQ(device.sigma.phase, SIGMAPHASE_Captured);
    // 14 s stays within the limit and the capture must still be pending. The next step brings the
    // total to 14 + 1.1 = 15.1 s, just past it, so the two checks together pin the limit down from
    // both sides.
    clock.advance(14, TimeUnit::Seconds);
    cycle();
    EXPECT_TRUE(device.camera.capture.is_pending);
    clock.advance(1100, TimeUnit::Milliseconds);
    cycle();
    EXPECT_FALSE(device.camera.capture.is_pending) << "never waits for ever";
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "SG00001] Sigma capture failed: no files for ImageID " +
                                              std::to_string(device.sigma.pending_image)),
              1u)
        << log.text();
    // The finished image without files is still in the camera. It has to go, or it would be the
    // head in front of the image of the second half.
    mtp_sigma_flush_image_db(device);

    // Finished, then the image turns into an error and is cleared: the capture fails with it.
    body->setFileListReply(Bytes{0, 0, 0, 0, 0, 0, 0, 0});
    body->queueShot(shot);
    ASSERT_TRUE(mtp_device_capture(device, String("x"), 2));
    cycleWhile([&] { return device.sigma.phase != SIGMAPHASE_Captured; });
    const u8 id = device.sigma.pending_image;
    // The clock is not moved on by 15 s here, so the failure below can come only from the clearing
    // of the image and not from the limit tested above.
    body->setImageStatus(id, 0x6003);
    const u32 failed = device.camera.num_photos_failed;
    cycle();
    EXPECT_FALSE(body->imageUsed(id));
    EXPECT_FALSE(device.camera.capture.is_pending);
    EXPECT_EQ(device.camera.num_photos_failed, failed + 1);
}

TEST_F(SigmaCaptureTest, TheLostFrameWarningComesAtMostOnceIn5Seconds) {
    startBody();
    body->setCameraStatus(1);
    // An image still in progress is neither downloaded nor cleared, so it stays at the head and
    // keeps the second image, numbered head + 1, behind it for all the polls of this test.
    const u8 head = body->addImage({}, {{0, 2}});
    body->addImage({}, {{0, 0}}, 0x21); // cleared, but still staged for a destination
    LogCapture log(LOGCATEGORY_Camera);
    cycle();
    cycle();
    clock.advance(4, TimeUnit::Seconds);
    cycle();
    const std::string line = "SG00001] Sigma ImageID " + std::to_string(head + 1) +
                             " is cleared but staged for destination 0x21 - the camera has lost a frame";
    EXPECT_EQ(log.count(LOGLEVEL_Warning, line), 1u) << log.text();
    // The polls fall at about 0 s, 4 s and 4 + 1.1 = 5.1 s after the first warning. Only the last
    // is outside the 5 seconds, so the count goes from 1 to 2 here.
    clock.advance(1100, TimeUnit::Milliseconds);
    cycle();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, line), 2u);
}

// ---- downloads ----

TEST_F(SigmaCaptureTest, DownloadReadsChunksAndTheImageIsClearedOnceSaved) {
    startBody();
    // 1000 bytes more than one chunk of 0x400000 bytes, so this file takes two reads. The JPEG
    // takes one, which makes the three chunks expected below.
    const Bytes big = pattern_bytes(0x400000 + 1000, 3);
    const u8 id = body->addImage({sigma_file("D0001.JPG", jpeg_bytes()), sigma_file("D0001.DNG", big, "DNG")},
                                 {{0, 5}});
    cycle();
    ASSERT_EQ(array_size(device.pending_downloads), 2u);
    LogCapture log(LOGCATEGORY_Camera, 0x7F);
    camera.clearTransactions();
    download_on_thread(device);
    EXPECT_TRUE(body->imageUsed(id)) << "one file of the image is still to come";
    download_on_thread(device);
    std::vector<std::vector<u32>> chunks;
    for (const TestTransaction& t : camera.transactions()) {
        if (t.code == SIGMAOP_GetBigPartialPictFile) chunks.push_back(t.params);
    }
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1], (std::vector<u32>{0x02000000, 0, 0x400000}));
    // The parameters are address, offset and length. The second read starts where the first ended
    // and asks for a full chunk again, although only 1000 bytes are left, so the driver has to go
    // by the length that comes back.
    EXPECT_EQ(chunks[2], (std::vector<u32>{0x02000000, 0x400000, 0x400000}));
    EXPECT_EQ(log.count(LOGLEVEL_Info, "SG00001] Sigma download complete: D0001.DNG, " +
                                           std::to_string(big.size()) + " bytes"),
              1u)
        << log.text();
    // Both files are saved by now, but clearing is left to the poll: the download thread sends no
    // clear itself. That is why the image goes away only with the cycle further down.
    EXPECT_EQ(calls(SIGMAOP_ClearImageDBSingle), 0u) << "not cleared before the files are saved";
    for (u64 i = 0; i < numObjects(); ++i) {
        ASSERT_TRUE(object(i)->is_saved);
    }
    EXPECT_EQ(file_bytes(mtpobject_photo(*object(1)).filename.path.cstr), as_string(big));
    // Names are entered in the order of the downloads: D0001.JPG took entry 0 and the DNG entry 1.
    EXPECT_STREQ(device.sigma.recent_names[1], "D0001.DNG");
    cycle();
    EXPECT_EQ(body->cleared(), (std::vector<u8>{id})) << "cleared once, when no slot holds it";
    EXPECT_EQ(usedSlots(), 0u);
    EXPECT_FALSE(body->imageUsed(id));
}

TEST_F(SigmaCaptureTest, NoPhotoIsLostWhenItsDownloadFails) {
    startBody();
    int made = 0;
    std::map<u32, u8> image_of; // the image id of each announced file's handle
    // An image of one file, announced by the poll of the image database.
    auto image = [&] {
        // The running number goes into both the file name and the pattern. Names must differ,
        // because a recent name would not be announced, and differing bytes show when one photo is
        // saved in place of another.
        ++made;
        const Bytes bytes = pattern_bytes(4000, u8(made));
        const u8 id =
            body->addImage({sigma_file("F" + std::to_string(1000 + made) + ".JPG", bytes)}, {{0, 5}});
        mtpobject_t* object = cycle_until_queued(faultBody());
        // A null object is passed on to the caller, who checks for it. No entry is made then, as
        // there is no handle to file the number under.
        if (object) image_of[mtpobject_info(*object).handle] = id;
        return FaultPhoto{object, bytes};
    };
    auto holds = [&](const FaultPhoto& photo) {
        return body->imageUsed(image_of[mtpobject_info(*photo.object).handle]);
    };
    SleepRecorder pauses;

    // The walk waits for an image whose file is not saved, and says so once; the next image is
    // announced only after it.
    {
        const FaultPhoto first = image();
        ASSERT_NE(first.object, nullptr);
        // The fault is removed right after one download attempt, so just that attempt fails. The
        // file is left unsaved with its slot still taken, which is the state the walk has to wait
        // on.
        camera.addFault(
            TestFault{.operation = SIGMAOP_GetBigPartialPictFile, .times = -1, .response = 0x2002});
        download_on_thread(device);
        camera.clearFaults();
        const u8 next = body->addImage({sigma_file("F2000.JPG", pattern_bytes(300, 7))}, {{0, 5}});
        LogCapture log(LOGCATEGORY_Camera);
        for (int i = 0; i < 3; ++i)
            cycle();
        EXPECT_EQ(numObjects(), 1u) << "the next image waits";
        EXPECT_EQ(
            log.count(LOGLEVEL_Warning, "SG00001] Sigma ImageID " +
                                            std::to_string(image_of[mtpobject_info(*first.object).handle]) +
                                            " is waiting for its file to be saved: F1001.JPG"),
            1u)
            << log.text();
        EXPECT_TRUE(body->imageUsed(image_of[mtpobject_info(*first.object).handle]));
        // The failed file is tried again only after a wait. The clock is put past it, and the poll
        // then queues the file once more, so that the next download can save it.
        clock.advance(301, TimeUnit::Seconds);
        cycle();
        download_on_thread(device);
        EXPECT_TRUE(first.object->is_saved);
        // This one poll does two things in order: it clears the first image, whose file is now
        // saved, and then announces the file of the next image, which has become the head.
        cycle();
        ASSERT_EQ(numObjects(), 2u) << "announced once the first is saved";
        download_on_thread(device);
        cycle();
        EXPECT_FALSE(body->imageUsed(next));
        EXPECT_EQ(usedSlots(), 0u);
    }

    // A CleanNode between a save and the next poll still frees the slot.
    {
        const FaultPhoto photo = image();
        ASSERT_NE(photo.object, nullptr);
        // Taken while the object is still in the list. After the objects are cleared, neither the
        // pointer nor its handle may be used to look the number up.
        const u8 id = image_of[mtpobject_info(*photo.object).handle];
        download_on_thread(device);
        // The slot was filled by an object that is now gone, so the driver cannot find out from
        // the object list that the file was saved. The slot itself must have kept that, or the
        // image would stay in the camera.
        ASSERT_TRUE(mtp_device_clear_objects(device));
        image_of.clear();
        cycle();
        EXPECT_FALSE(body->imageUsed(id)) << "cleared after the save";
        EXPECT_EQ(usedSlots(), 0u);
    }

    DownloadFaultBody table = faultBody();
    // The next image waits in the camera while one is held (above).
    run_download_faults(table, {{"image",
                                 true,
                                 image,
                                 SIGMAOP_GetBigPartialPictFile,
                                 {SIGMAOP_ClearImageDBSingle},
                                 holds,
                                 false,
                                 false}});

    // The close kept the unsaved image: the next connect announces it again and saves it.
    const u8 kept = body->head();
    EXPECT_TRUE(body->imageUsed(kept));
    camera.clearTransactions();
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_EQ(calls(SIGMAOP_ClearImageDBSingle), 0u) << "connect clears nothing";
    // The count before the poll is also the index of the object the poll adds, as new objects go
    // to the end of the list.
    const u64 before = numObjects();
    cycle();
    ASSERT_EQ(numObjects(), before + 1);
    download_on_thread(device);
    EXPECT_TRUE(object(before)->is_saved);
    cycle();
    EXPECT_FALSE(body->imageUsed(kept));
}

TEST_F(SigmaCaptureTest, StorageBufferKeepsItsImagesThroughAClose) {
    startBody();
    device.sigma.buffer_storage = true;
    const u8 id = body->addImage({sigma_file("C0001.JPG", Bytes(10, 1))}, {{0, 5}});
    cycle();
    LogCapture log(LOGCATEGORY_Camera);
    // The image was not downloaded, so the camera has the only copy. Closing must send no clear
    // for it and must say in the log that it is left there.
    mtp_device_close(device);
    EXPECT_TRUE(body->imageUsed(id)) << "kept on the camera";
    EXPECT_EQ(calls(SIGMAOP_ClearImageDBSingle), 0u);
    EXPECT_EQ(log.count(LOGLEVEL_Warning,
                        "SG00001] Sigma: Storage is Buffer, the images held on the camera are kept"),
              1u)
        << log.text();
    // The next connect sets Storage back to Disk: the held image is downloaded.
    ASSERT_TRUE(mtp_device_connect(device));
    EXPECT_FALSE(device.sigma.buffer_storage);
    cycle();
    ASSERT_EQ(numObjects(), 1u);
    download_on_thread(device);
    EXPECT_TRUE(object(0)->is_saved);
    cycle();
    EXPECT_FALSE(body->imageUsed(id));
}

TEST_F(SigmaCaptureTest, TheStatusWaitFollowsBit0OfGroup3Field15) {
    startBody();
    // 2 and 3 are 10 and 11 in binary: they differ only in bit 0, so any difference between the
    // two passes comes from that bit.
    for (const u8 flags : {u8(2), u8(3)}) {
        SCOPED_TRACE(int(flags));
        body->setField(3, 15, flags);
        // The driver works from its own copy of the field, which a poll refreshes. The assertion
        // makes sure that the new value has arrived before an image depends on it.
        cycle();
        ASSERT_EQ(device.sigma.values.download_flags, flags);
        const u8 id =
            body->addImage({sigma_file("F000" + std::to_string(flags) + ".JPG", jpeg_bytes())}, {{0, 5}});
        cycle();
        download_on_thread(device);
        // The file is already saved, but the image keeps its status 5 for a delay of 200 before it
        // shows 0x8003. With bit 0 set, the driver has to ask more than once before it clears the
        // image.
        body->setImageStatus(id, 0x8003, 200);
        camera.clearTransactions();
        cycle();
        size_t waits = 0;
        for (const TestTransaction& t : camera.transactions()) {
            // Only queries for this image are counted; status reads for other numbers say nothing
            // about the wait.
            if (t.code == SIGMAOP_GetCamCaptStatus && !t.params.empty() && t.params[0] == id) ++waits;
        }
        if (flags & 1) {
            EXPECT_GE(waits, 2u) << "queried until the status shows 0x8000-0x8FFF";
            EXPECT_LT(waits, 30u);
        } else {
            EXPECT_EQ(waits, 0u);
        }
        EXPECT_FALSE(body->imageUsed(id));
        mtp_device_reset_counters(device);
    }
}

TEST_F(SigmaCaptureTest, RecentNamesWrapAt16) {
    startBody();
    // The next name goes to entry 15, after which the index wraps to 0. H0001.JPG lands in entry
    // 15, H0002.JPG replaces H0000.JPG in entry 0, and the index ends at 1.
    device.sigma.recent_index = 15;
    std::strcpy(device.sigma.recent_names[0], "H0000.JPG");
    for (const char* name : {"H0001.JPG", "H0002.JPG"}) {
        body->addImage({sigma_file(name, jpeg_bytes())}, {{0, 5}});
        cycle();
        download_on_thread(device);
        cycle();
    }
    EXPECT_STREQ(device.sigma.recent_names[15], "H0001.JPG");
    EXPECT_STREQ(device.sigma.recent_names[0], "H0002.JPG") << "the oldest name is replaced";
    EXPECT_EQ(device.sigma.recent_index, 1);
    EXPECT_EQ(numObjects(), 2u);
}

TEST_F(SigmaCaptureTest, ADownloadWithoutItsSlotFails) {
    startBody();
    body->addImage({sigma_file("G0001.JPG", jpeg_bytes())}, {{0, 5}});
    cycle();
    ASSERT_EQ(numObjects(), 1u);
    // A download finds the file's address and size through the slot that carries the object's
    // handle. With the handles at 0 the object is still in the list, but nothing leads from it to
    // the file.
    for (sigmaslot_t& slot : device.sigma.file_slots)
        slot.handle = 0;
    LogCapture log(LOGCATEGORY_Camera);
    MtpContext context;
    EXPECT_FALSE(mtp_sigma_download_object(device, *object(0), context.buffer()));
    char line[80];
    std::snprintf(line, sizeof(line), "SG00001] no Sigma image record for handle 0x%08x",
                  unsigned(mtpobject_info(*object(0)).handle));
    EXPECT_EQ(log.count(LOGLEVEL_Error, line), 1u) << log.text();
    mtp_device_cancel_downloads(device);
}

// Downloads in a row on one thread read their chunks into the thread's kept chunk buffer: each
// file equals its source, whatever the one before left in that buffer, and a chunk shorter than its
// length field still fails its download.
TEST_F(SigmaCaptureTest, DownloadsInARowOnOneThreadEachEqualTheirSource) {
    startBody();
    const Bytes big = pattern_bytes(0x400000 + 1000, 3);
    const Bytes small = pattern_bytes(3000, 8);
    body->addImage({sigma_file("E0001.DNG", big, "DNG"), sigma_file("E0001.JPG", small)}, {{0, 5}});
    cycle();
    ASSERT_EQ(numObjects(), 2u);
    // The object of each file, by the size its slot announced.
    auto objectOf = [&](const Bytes& bytes) -> mtpobject_t* {
        for (const sigmaslot_t& slot : device.sigma.file_slots)
            for (u64 i = 0; slot.handle != 0 && slot.size == bytes.size() && i < numObjects(); ++i)
                if (mtpobject_info(*object(i)).handle == slot.handle) return object(i);
        return nullptr;
    };
    mtpobject_t* bigObject = objectOf(big);
    mtpobject_t* smallObject = objectOf(small);
    ASSERT_NE(bigObject, nullptr);
    ASSERT_NE(smallObject, nullptr);

    MtpContext context;
    mtpbuffer_t& chunk = context.chunkBuffer();
    auto received = [&] {
        const u8* p = mtpbuffer_ptr(context.buffer());
        return p ? Bytes(p, p + mtpbuffer_payload_size(context.buffer())) : Bytes();
    };
    ASSERT_TRUE(mtp_sigma_download_object(device, *bigObject, context.buffer()));
    EXPECT_TRUE(received() == big) << "the 4 MiB + 1000 byte file, in two chunks";
    // The address is kept to compare after the next download: the same block there shows that the
    // buffer was neither freed nor replaced in between.
    const void* block = chunk.buffer.mem;
    ASSERT_NE(block, nullptr) << "the chunk buffer keeps its room after the download";
    EXPECT_GE(chunk.buffer.max_bytes, u64(0x400000));

    // The small file comes second on purpose: the buffers still have room for, and may still
    // contain, the 4 MiB before it. If a length were not set anew, bytes of the larger file would
    // follow its 3000.
    ASSERT_TRUE(mtp_sigma_download_object(device, *smallObject, context.buffer()));
    EXPECT_TRUE(received() == small) << "nothing of the larger file before it";
    EXPECT_EQ(chunk.buffer.mem, block) << "the second download reuses the chunk buffer";

    // The camera's first chunk breaks off after 100 bytes while its length field says 3000.
    camera.addFault(TestFault{
        .operation = SIGMAOP_GetBigPartialPictFile, .data = TestDataPhase::Short, .data_bytes = 100});
    LogCapture log(LOGCATEGORY_Camera);
    // No poll has run since the files were announced, so the slot is still there and the same
    // object can be downloaded again. The failure can therefore come only from the short chunk.
    EXPECT_FALSE(mtp_sigma_download_object(device, *smallObject, context.buffer()));
    EXPECT_EQ(log.count(LOGLEVEL_Error, "SG00001] Sigma chunk too short: 100 of 3006 bytes"), 1u)
        << log.text();
    camera.clearFaults();
    mtp_device_cancel_downloads(device);
}

// ---- lock-up ----

TEST_F(SigmaCaptureTest, ACameraThatStopsMakingImagesIsReportedAndRecovers) {
    startBody();
    body->setCameraStatus(3);
    // This makes the camera report 0 free frames, as the error text below shows. Together with a
    // busy camera and a head that does not finish, it gives the state the watch looks for.
    body->setField(1, 8, 0);
    const u8 head = body->addImage({}, {{0, 2}});
    body->addImage({}, {{0, 1}});
    LogCapture log(LOGCATEGORY_Camera);
    cycle();
    cycle();
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    // Until here the camera has been stuck for less than 5 seconds and counts as Ready. The step
    // to 5.1 s passes the limit, and the next poll must raise the error.
    clock.advance(5100, TimeUnit::Milliseconds);
    cycle();
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Error);
    // The second poll in the same state keeps the error but must not report it again: the error
    // line and the dump of the image database are each expected once.
    cycle();
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Error);
    const std::string error = "SG00001] Sigma camera has stopped making images: frame buffer 0 free, busy "
                              "with no progress for 5 seconds. "
                              "Unplug the USB cable and plug it back in to recover";
    EXPECT_EQ(log.count(LOGLEVEL_Error, error), 1u) << log.text();
    size_t dumps = 0;
    for (const std::string& m : log.messages(LOGLEVEL_Info)) {
        if (m.rfind("SG00001] Sigma image DB (lockup): head=" + std::to_string(head), 0) == 0) {
            ++dumps;
            EXPECT_LT(m.size(), 465u + 80u);
            EXPECT_NE(m.find(" " + std::to_string(head) + ":0x0002/0x00"), std::string::npos) << m;
        }
        if (m.rfind("SG00001] Sigma picture list (lockup):", 0) == 0) {
            EXPECT_LT(m.size(), 1024u + 80u);
        }
    }
    EXPECT_EQ(dumps, 1u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "SG00001] Sigma camera busy with no progress: image DB head=" +
                                           std::to_string(head) + " tail=" + std::to_string(body->tail()) +
                                           ", head status 0x0002, frame buffer 0 free"),
              1u);
    // The head goes from 2 to 1, which is still not finished, and the frame buffer stays at 0
    // free. The change of status alone counts as progress and ends the error.
    body->setImageStatus(head, 1);
    cycle();
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "SG00001] Sigma camera is making images again"), 1u);
}

// ---- latched captures ----

struct LatchJob {
    mtpdevice_t* device = nullptr;
    s32 latch = -1;
    bool started = false;
};

// Runs on a thread of its own and blocks inside the capture until the latch is released. The
// result is written to the job without a lock, so the test may read it only after joining the
// thread.
void run_latched(void* user) {
    auto* job = static_cast<LatchJob*>(user);
    job->started = mtp_device_capture_latched(*job->device, job->latch);
    MtpContext(false).close();
}

TEST_F(SigmaCaptureTest, TwoLatchedBodiesSendNoSnapCommandBeforeTheRelease) {
    constexpr s32 LATCH = 2;
    TransportContext transport(true);
    startBody();
    TestCamera second_camera;
    add_standard_properties(second_camera);
    SigmaBody second_body(second_camera, {.serial = "SG00002"});
    // The fixture looks after its own device only. This one is set up by hand in the order init,
    // open, connect, and is taken down by hand at the end of the test, while the camera behind its
    // callbacks still exists.
    mtpdevice_t second;
    mtp_device_init(second);
    const TestCallbacks cb = second_camera.callbacks();
    ASSERT_TRUE(mtp_device_open(second, cb.command, cb.read, cb.write, cb.has_event, cb.pop_event,
                                cb.engage_latch, cb.user));
    ASSERT_TRUE(mtp_device_connect(second));
    // The three arrays run in parallel: index i means the same camera, body and driver in each.
    TestCamera* cameras[] = {&camera, &second_camera};
    SigmaBody* bodies[] = {body.get(), &second_body};
    mtpdevice_t* devices[] = {&device, &second};

    {
        const bool release = true;
        // The latch must be engaged before the threads start; otherwise a capture could pass it
        // without waiting.
        ASSERT_TRUE(transport.engageLatch(LATCH));
        LatchJob jobs[2];
        thread_t threads[2];
        for (int i = 0; i < 2; ++i) {
            jobs[i] = {devices[i], LATCH, false};
            thread_init(threads[i]);
            ASSERT_TRUE(thread_create(threads[i], String("latch"), run_latched, &jobs[i]));
        }
        // Both latch threads reach the latch (at most 60 s).
        const auto held_by = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while ((camera.numLatchWaits() < 1 || second_camera.numLatchWaits() < 1) &&
               std::chrono::steady_clock::now() < held_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const size_t before[] = {bodies[0]->snaps().size(), bodies[1]->snaps().size()};
        for (int i = 0; i < 2; ++i) {
            // One wait for each camera means that the status read went through without the latch.
            // Only the SnapCommand is left to send, so nothing else delays the shutter after the
            // release.
            EXPECT_EQ(cameras[i]->numLatchWaits(), 1u) << "the SnapCommand waits at the latch";
            EXPECT_GE(cameras[i]->count(SIGMAOP_GetCamCaptStatus), 1u) << "the status read came first";
        }
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(bodies[i]->snaps().size(), before[i]) << "no SnapCommand before the release";
        ASSERT_TRUE(transport.releaseLatch(LATCH));
        // Both threads are joined before the jobs are read and before the block ends, since the
        // threads hold pointers into the jobs array.
        for (thread_t& t : threads) {
            ASSERT_TRUE(thread_join(t, 0, TimeUnit::Infinite));
            thread_term(t);
        }
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(jobs[i].started, release);
            EXPECT_EQ(bodies[i]->snaps().size(), before[i] + (release ? 1u : 0u));
        }
        for (mtpdevice_t* d : devices) {
            // Stopping the poll timer lets each update poll without waiting for the interval. 50
            // passes of 20 ms give each capture up to 1 s of test time.
            for (int i = 0; i < 50 && d->camera.capture.is_pending; ++i) {
                timer_stop(d->poll_timer);
                mtp_device_update(*d);
                clock.advance(20, TimeUnit::Milliseconds);
            }
            EXPECT_FALSE(d->camera.capture.is_pending);
            mtp_device_cancel_downloads(*d);
            mtp_device_reset_counters(*d);
        }
    }
    mtp_device_close(second);
    mtp_device_cancel_downloads(second);
    mtp_device_reset_counters(second);
    mtp_device_term(second);
    transport.close();
}

// ---- the road of one shot ----

TEST_F(SigmaCaptureTest, AShotGoesFromTheShutterToItsFilesAndLeavesTheCamera) {
    // Set up before the body is started, because the line that identifies the camera is logged
    // during the start.
    LogCapture log(LOGCATEGORY_Camera);
    startBody();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "identified camera as: Sigma fp (SigmaFP)"), 1u) << log.text();
    const std::string dng_path = test_camera_data("capture.jpg");
    SigmaShot shot;
    shot.files = {sigma_file("SDIM0042.JPG", jpeg_bytes()),
                  sigma_file("SDIM0042.DNG", pattern_bytes(70000, 9), "DNG")};
    body->queueShot(shot);
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 9));
    const u8 id = device.sigma.pending_image;
    cycleWhile([&] { return device.camera.capture.is_pending; });
    EXPECT_EQ(device.camera.num_photos_taken, 1u);
    // The capture is over once its files are announced, not once they are saved: both are still
    // queued at this point.
    ASSERT_EQ(array_size(device.pending_downloads), 2u) << log.text();
    downloadQueued();
    ASSERT_EQ(numObjects(), 2u);
    const Bytes expected[] = {jpeg_bytes(), pattern_bytes(70000, 9)};
    for (u64 i = 0; i < 2; ++i) {
        ASSERT_TRUE(object(i)->is_saved);
        const std::string path = mtpobject_photo(*object(i)).filename.path.cstr;
        EXPECT_EQ(file_bytes(path), as_string(expected[i]));
        if (i == 0) {
            TempDir scratch;
            const std::string copy = scratch.file("expected.jpg");
            FILE* f = std::fopen(copy.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(expected[0].data(), 1, expected[0].size(), f);
            // Closed before the comparison, so that buffered bytes are on disk when the other
            // process reads the file. The scratch directory lasts until the end of this block and
            // so outlives that process.
            std::fclose(f);
            const ChildResult same = run_child({"cmp", path, copy});
            EXPECT_EQ(same.status, 0) << same.out << same.err;
        }
    }
    EXPECT_TRUE(body->imageUsed(id));
    cycle();
    EXPECT_FALSE(body->imageUsed(id)) << "cleared from the ring once both files are saved";
    // The whole list is compared, which shows that the image was cleared exactly once and that no
    // other number was cleared along the way.
    EXPECT_EQ(body->cleared(), (std::vector<u8>{id}));
}

} // namespace
} // namespace qm::test
