// Photos from the shutter to the file: a capture's ObjectAdded becomes a queued object that a
// second thread downloads into the download folder while the test thread keeps off the device;
// videos are streamed in chunks; a camera that goes away midway leaves no file; a downloaded photo
// gets its cached texture levels when it was decoded or the configuration asks for them.

#include "objects_fixture.h"
#include "qm/camera/camerafields.h"
#include "qm/core/config.h"
#include "qm/core/file.h"
#include "qm/core/memory.h"
#include "qm/core/string.h"
#include "qm/core/thread.h"
#include "qm/mtp/mtpcontext.h"
#include "support/sleeprecorder.h"
#include "testcamera/downloadfaults.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::test {
namespace {

using DownloadTest = ObjectsTest;

TEST_F(DownloadTest, ACapturedPhotoIsDownloadedIntoItsFileOnADownloadThread) {
    start();
    const std::string source = test_camera_data("capture.jpg");
    camera.queueCapture(test_capture_file(source));
    ASSERT_TRUE(mtp_device_capture(device, String("shoot"), 5));
    // Four rounds are the limit, so a capture that never ends fails the assert below instead of
    // hanging the test.
    for (int i = 0; i < 4 && device.camera.capture.is_pending; ++i) {
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }
    ASSERT_FALSE(device.camera.capture.is_pending);
    ASSERT_EQ(numObjects(), 1u);
    // The pointer is kept across the download: the object must stay at the same address, since
    // changed_objects is later compared with it.
    mtpobject_t* photo = object(0);
    EXPECT_STREQ(mtpobject_photo(*photo).origin.cstr, "shoot") << "the task's name";
    EXPECT_EQ(queue().size(), 1u);
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Busy);
    EXPECT_TRUE(device.update_flags & 0x80000) << "the download queue changed";
    EXPECT_TRUE(device.update_flags & CAMERAUPDATEFLAG_Photos);
    ASSERT_TRUE(mtp_device_downloads_ready(device));
    // CAMERAUPDATEFLAG_Photos was already seen set above. Resetting here, before the download, is
    // what lets the later checks of the flags and changed_objects speak for the download alone.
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
    EXPECT_EQ(std::string(mtpobject_photo(*photo).filename.folder.cstr), photos());
    EXPECT_STREQ(mtpobject_photo(*photo).name.cstr, mtpobject_photo(*photo).computed_name.cstr)
        << "saved under its computed name";
    // cmp exits with 0 only when the two files are equal byte for byte, so the status alone proves
    // the copy.
    const ChildResult same = run_child({"cmp", mtpobject_photo(*photo).filename.path.cstr, source});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    EXPECT_EQ(mtpobject_photo(*photo).location, PHOTOLOCATION_LocalDisk);
    EXPECT_EQ(string_length(mtpobject_photo(*photo).hash), 8u);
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
    // With 10500 bytes in chunks of 1000 there are ten full chunks and a last one of 500, so
    // eleven calls. The next check shows that no whole-object transfer was mixed in.
    EXPECT_EQ(calls(OP_GetPartialObject), 11u);
    EXPECT_EQ(calls(OP_GetObject), 0u);
    EXPECT_EQ(file_bytes(mtpobject_photo(*video).filename.path.cstr), as_string(bytes));
    // A streamed video ends without a hash, unlike the photo read whole in the test above, which
    // gets one of 8 characters.
    EXPECT_TRUE(string_is_empty(mtpobject_photo(*video).hash));
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
}

TEST_F(DownloadTest, ACameraGoneMidwayLeavesNoFileAndCountsAFailure) {
    struct Case {
        const char* what;
        TestObject object;
        TestFault fault;
    };
    // The stream breaks after two good chunks, when 2000 of the 5000 bytes have already arrived,
    // so there is partial data to clean up. The whole photo breaks on its first GetObject, before
    // any chunk could be written.
    const Case cases[] = {
        {"streamed video", test_object_bytes(pattern_bytes(5000), "MVI_0001.MOV", FMT_MOV),
         TestFault{.operation = OP_GetPartialObject, .after = 2, .disconnect = true}},
        {"whole photo", test_object_bytes(pattern_bytes(5000), "IMG_0001.JPG"),
         TestFault{.operation = OP_GetObject, .disconnect = true}},
    };
    start();
    device.partial_transfer_size = 1000;
    SleepRecorder pauses;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case left the camera disconnected and its errors counted. Both are undone
        // before the next object is announced, so that each case starts from a working connection.
        camera.reconnect();
        device.minor_errors = device.fatal_errors = 0;
        // The failure count runs on through the cases, so each case compares with the value it
        // found rather than with 1.
        const u32 failed = device.camera.num_downloads_failed;
        announce(c.object);
        camera.addFault(c.fault);
        download_on_thread(device);
        EXPECT_EQ(device.camera.num_downloads_failed, failed + 1);
        // Objects of earlier cases stay in the list, so the one just announced is the last.
        EXPECT_FALSE(object(numObjects() - 1)->is_saved);
        EXPECT_EQ(m_folder.list("photos"), "") << "no file, not even a partial one";
        EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    }
}

TEST_F(DownloadTest, NoPhotoIsLostWhenItsDownloadFails) {
    // Disk mode deletes the card copy once a photo is saved. That makes a failed download
    // dangerous here: a delete sent anyway would destroy the only copy, so the checks below look
    // for DeleteObject as well as for the transfer.
    start(STORAGEMODE_Disk);
    {
        SCOPED_TRACE("announced at 4 GiB or more");
        // An ObjectInfo that says 0xFFFFFFFF bytes: no 4 GiB of bytes are needed.
        mtpobjectinfo_t info;
        mtpobjectinfo_init(info);
        string_copy_cstr(info.filename, "MVI_0001.MOV");
        info.format = FMT_MOV;
        info.num_bytes = 0xFFFFFFFF;
        info.storage_id = 0x00010001;
        info.protocol = MTPPROTOCOL_Standard;
        info.handle = camera.addObject(test_object_bytes(pattern_bytes(100), "MVI_0001.MOV", FMT_MOV));
        ASSERT_TRUE(mtp_device_add_object(device, info, false));
        mtpobjectinfo_free(info);
        ASSERT_EQ(queue().size(), 1u);
        mtpobject_t* video = object(0);
        // Cleared after the announcement, so the zero counts below cover the download thread's own
        // requests and nothing sent earlier.
        camera.clearTransactions();
        LogCapture log(LOGCATEGORY_Camera);
        download_on_thread(device);
        EXPECT_EQ(calls(OP_GetObject) + calls(OP_GetPartialObject), 0u) << "never transferred";
        EXPECT_EQ(calls(OP_DeleteObject), 0u);
        EXPECT_TRUE(camera.object(mtpobject_info(*video).handle).has_value()) << "the card copy stays";
        EXPECT_FALSE(video->is_saved);
        EXPECT_EQ(mtpobject_photo(*video).location, PHOTOLOCATION_Camera);
        EXPECT_EQ(device.camera.num_downloads_failed, 1u);
        EXPECT_EQ(
            log.count(
                LOGLEVEL_Error,
                "1] photo too large to download whole (4 GiB or more), kept on the camera: MVI_0001.MOV"),
            1u);
        EXPECT_EQ(m_folder.list("photos"), "");
    }

    // The 3000-byte objects made below need three chunks when streamed, which leaves room for a
    // fault between chunks.
    device.partial_transfer_size = 1000;
    int made = 0;
    // A card photo announced as a driver does; Disk mode queues it with the card copy's delete.
    auto card = [&](const char* extension, u16 format) {
        // The inner lambda runs long after card() has returned, so it copies the parameters
        // extension and format. The counter made is held by reference and has to outlive
        // run_download_faults.
        return [&, extension, format] {
            // Counting up before use gives each photo its own name and byte pattern: the first is
            // IMG_1 with seed 1. A file holding another photo's bytes would therefore be noticed.
            ++made;
            const Bytes bytes = pattern_bytes(3000, u8(made));
            const u32 handle =
                camera.addObject(test_object_bytes(bytes, "IMG_" + std::to_string(made) + extension, format));
            mtp_device_object_added(device, handle, false);
            return FaultPhoto{last_queued_object(device), bytes};
        };
    };
    const auto holds = camera_holds(camera);
    DownloadFaultBody body = faultBody();
    // The two kinds differ in how the bytes travel: the JPEG goes through one GetObject, the MOV
    // through repeated GetPartialObject calls. Both name DeleteObject as the step that follows,
    // since the card copy goes only after the save.
    const std::vector<DownloadFaultKind> kinds = {
        {"card photo read whole", false, card(".JPG", FMT_ExifJpeg), OP_GetObject, {OP_DeleteObject}, holds},
        {"card photo streamed", false, card(".MOV", FMT_MOV), OP_GetPartialObject, {OP_DeleteObject}, holds},
    };
    run_download_faults(body, kinds);
}

// A 200 x 150 JPEG written by cjpeg from a gradient the test makes.
Bytes gradient_jpeg(const TempDir& dir) {
    // A binary PPM is a short text header with width, height and the highest sample value, then
    // three raw bytes per pixel, row by row. The first pixel is three zero bytes, which the
    // appended list keeps where a C string would end. The largest sample is 199, so each fits in a
    // byte.
    std::string ppm = "P6\n200 150\n255\n";
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 200; ++x)
            ppm += {char(x), char(y), char((x + y) / 2)};
    // The function returns a value, and the ASSERT macros work only in functions returning void,
    // so a failed step is reported and the code runs on.
    EXPECT_TRUE(dir.write("gradient.ppm", ppm));
    const ChildResult made = run_child(
        {"cjpeg", "-quality", "92", "-outfile", dir.file("gradient.jpg"), dir.file("gradient.ppm")});
    EXPECT_EQ(made.status, 0) << made.err;
    const std::string jpeg = file_bytes(dir.file("gradient.jpg"));
    return Bytes(jpeg.begin(), jpeg.end());
}

// The files below the folder whose names hold the key, as sorted relative paths.
std::vector<std::string> files_of_key(const std::string& folder, const std::string& key) {
    std::vector<std::string> out;
    std::error_code error;
    // A missing folder gives an empty list, not an error, so a cache that was never created counts
    // as holding no files.
    if (!std::filesystem::exists(folder, error)) return out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error)) {
        // The key is searched in the path relative to the folder, level directory included, so the
        // result reads like "1/<key>_1.jpeg".
        const std::string relative = std::filesystem::relative(entry.path(), folder).string();
        if (entry.is_regular_file() && relative.find(key) != std::string::npos) out.push_back(relative);
    }
    // Directory iteration has no fixed order; sorting makes the list comparable with a literal
    // one.
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(DownloadTest, ADownloadedPhotoGetsItsCachedLevelsWhenDecodedOrAskedFor) {
    struct Case {
        const char* what;
        const char* cache_images;
        bool scan_barcode; // the barcode scan decodes the downloaded bytes
        bool cached;
    };
    const Case cases[] = {
        {"cached images asked for", "true", false, true},
        {"decoded for the barcode scan", "false", true, true},
        {"neither", "false", false, false},
    };
    // The temporary home is set up before context_setup, and the cache path searched below is
    // built from its data folder.
    TempHome home;
    context_setup(string_make("Orvanta 6"), string_make("6.0.0"), 0);
    const std::string cache = home.dataHome() + "/Orvanta 6/cache";
    TempDir dir;
    const Bytes jpeg = gradient_jpeg(dir);
    Config cache_images;
    ASSERT_TRUE(cache_images.bind(string_make("qmcamera.cache_images"), string_make("false")));
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both switches are set before the announcement, as the download that follows acts on
        // them. The options message also repeats the two folders each time.
        cache_images.setValue(string_make(c.cache_images));
        apply_camera_options([&](msgbuilder_t& b) {
            msgbuilder_add_str(b, CAMFIELD_DownloadPath, String(photos().c_str()));
            msgbuilder_add_str(b, CAMFIELD_FallbackPath, String(m_folder.file("fallback").c_str()));
            msgbuilder_add_bool(b, CAMFIELD_AutoScanBarcode, c.scan_barcode);
        });
        // The count before the announcement is the new photo's index. It also numbers the file, so
        // the three cases save under different source names although they send the same JPEG
        // bytes.
        const u64 index = numObjects();
        announce(test_object_bytes(jpeg, "IMG_" + std::to_string(index + 1) + ".JPG"));
        ASSERT_EQ(numObjects(), index + 1);
        download_on_thread(device);
        const mtpobject_t* photo = object(index);
        ASSERT_TRUE(photo->is_saved);
        const std::string key = mtpobject_photo(*photo).key.cstr;
        // An empty key would be found in every path, and files_of_key would then return the files
        // of all photos.
        ASSERT_FALSE(key.empty());
        // The cases share one cache folder, so the search by key is what separates this photo's
        // files from those of earlier cases.
        const std::vector<std::string> files = files_of_key(cache, key);
        if (!c.cached) {
            EXPECT_EQ(files, std::vector<std::string>{}) << "no decode and not asked for: no level files";
            continue;
        }
        // The photo fits the largest texture: no level 0; level 1 halves it, level 2 halves level 1
        // (still wider than 65), and no level 3 after a level of 50 x 37.
        const std::vector<std::string> expected = {"1/" + key + "_1.jpeg", "2/" + key + "_2.jpeg",
                                                   "histogram/" + key + "_h.json"};
        // The expected list is written in sorted order, digits before letters, to match what
        // files_of_key returns. A level too many fails the comparison just as a missing one does.
        EXPECT_EQ(files, expected);
        // Half of 200 x 150 is 100 x 75; identify reads it from the file itself, so a level of the
        // wrong size under the right name is caught.
        const ChildResult size = run_child({"identify", "-format", "%wx%h", cache + "/1/" + key + "_1.jpeg"});
        EXPECT_EQ(size.out, "100x75") << size.err;
        EXPECT_EQ(file_bytes(mtpobject_photo(*photo).filename.path.cstr), as_string(jpeg))
            << "the photo is saved as sent";
    }
    cache_images.unbind();
}

} // namespace
} // namespace qm::test
