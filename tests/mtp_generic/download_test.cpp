// Photos from the shutter to the file: a capture's ObjectAdded becomes a queued object that a
// second thread downloads into the download folder while the test thread keeps off the device;
// videos are streamed in chunks; a camera that goes away midway leaves no file.

#include "objects_fixture.h"
#include "qm/core/file.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "qm/mtp/mtpcontext.h"

#include <string>

namespace qm::test {
namespace {

constexpr u16 OP_GetObject = 0x1009;
constexpr u16 OP_GetPartialObject = 0x101B;
constexpr u16 FMT_MOV = 0x300D;

// Runs one queued download on a thread of its own, as the transport's download threads do, and
// waits for it; the calling thread does not touch the device meanwhile.
void download_on_thread(mtpdevice_t& device) {
    thread_t thread;
    thread_init(thread);
    ASSERT_TRUE(thread_create(
        thread, String("download"),
        [](void* user) {
            mtp_device_download_next(*static_cast<mtpdevice_t*>(user));
            MtpContext(false).close();
        },
        &device));
    ASSERT_TRUE(thread_join(thread, 0, TimeUnit::Infinite));
    thread_term(thread);
}

using DownloadTest = ObjectsTest;

TEST_F(DownloadTest, ACapturedPhotoIsDownloadedIntoItsFileOnADownloadThread) {
    start();
    const std::string source = test_camera_data("capture.jpg");
    camera.queueCapture(test_capture_file(source));
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 5));
    for (int i = 0; i < 4 && device.camera.capture.is_pending; ++i) {
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }
    ASSERT_FALSE(device.camera.capture.is_pending);
    ASSERT_EQ(numObjects(), 1u);
    mtpobject_t* photo = object(0);
    EXPECT_STREQ(photo->photo.origin.cstr, "shoot") << "the task's name";
    EXPECT_EQ(queue().size(), 1u);
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Busy);
    EXPECT_TRUE(device.update_flags & 0x80000) << "the download queue changed";
    EXPECT_TRUE(device.update_flags & CAMERAUPDATEFLAG_Photos);
    ASSERT_TRUE(mtp_device_downloads_ready(device));
    mtp_device_reset_counters(device);

    download_on_thread(device);

    EXPECT_TRUE(photo->is_saved);
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    EXPECT_TRUE(array_is_empty(device.pending_downloads));
    EXPECT_TRUE(device.update_flags & CAMERAUPDATEFLAG_Photos);
    EXPECT_TRUE(device.update_flags & CAMERAUPDATEFLAG_Status);
    ASSERT_EQ(array_size(device.changed_objects), 1u);
    EXPECT_EQ(array_get(device.changed_objects, 0), photo);
    EXPECT_EQ(device.camera.num_downloads_complete, 1u);
    EXPECT_EQ(std::string(photo->photo.filename.folder.cstr), photos());
    EXPECT_STREQ(photo->photo.name.cstr, photo->photo.computed_name.cstr) << "saved under its computed name";
    const ChildResult same = run_child({"cmp", photo->photo.filename.path.cstr, source});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(photo->photo.location, PHOTOLOCATION_LocalDisk);
    EXPECT_EQ(string_length(photo->photo.hash), 8u);
}

TEST_F(DownloadTest, AVideoIsStreamedInChunksIntoAnEqualFile) {
    start();
    device.partial_transfer_size = 1000;
    const Bytes bytes = pattern_bytes(10500, 7);
    const u32 handle = announce(test_object_bytes(bytes, "MVI_0001.MOV", FMT_MOV));
    ASSERT_EQ(queue(), std::vector<std::string>{std::to_string(handle)});
    download_on_thread(device);
    mtpobject_t* video = object(0);
    ASSERT_TRUE(video->is_saved);
    EXPECT_EQ(calls(OP_GetPartialObject), 11u);
    EXPECT_EQ(calls(OP_GetObject), 0u);
    EXPECT_EQ(file_bytes(video->photo.filename.path.cstr), as_string(bytes));
    EXPECT_TRUE(string_is_empty(video->photo.hash));
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
}

TEST_F(DownloadTest, ACameraGoneMidwayLeavesNoFileAndCountsAFailure) {
    struct Case {
        const char* what;
        TestObject object;
        TestFault fault;
    };
    const Case cases[] = {
        {"streamed video", test_object_bytes(pattern_bytes(5000), "MVI_0001.MOV", FMT_MOV),
         TestFault{.operation = OP_GetPartialObject, .after = 2, .disconnect = true}},
        {"whole photo", test_object_bytes(pattern_bytes(5000), "IMG_0001.JPG"),
         TestFault{.operation = OP_GetObject, .disconnect = true}},
    };
    start();
    device.partial_transfer_size = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        camera.reconnect();
        device.minor_errors = device.fatal_errors = 0;
        const u32 failed = device.camera.num_downloads_failed;
        announce(c.object);
        camera.addFault(c.fault);
        download_on_thread(device);
        EXPECT_EQ(device.camera.num_downloads_failed, failed + 1);
        EXPECT_FALSE(object(numObjects() - 1)->is_saved);
        EXPECT_EQ(m_folder.list("photos"), "") << "no file, not even a partial one";
        EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    }
}

} // namespace
} // namespace qm::test
