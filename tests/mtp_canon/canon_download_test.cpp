// Canon downloads against the test camera's Canon body: transfers read in phased GetPartialObject
// chunks, card objects through GetObject, failed and oversized chunks, streamed saves into files,
// and the road of one photo shot by the shutter to the computer and to the card.

#include "canon_fixture.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpcontext.h"
#include "support/childprocess.h"
#include "support/sleeprecorder.h"
#include "testcamera/downloadfaults.h"

#include <fstream>
#include <thread>

namespace qm::test {
namespace {

constexpr u16 OPC_GetObject = 0x1009;
constexpr u16 OPC_GetPartialObject = 0x101B;
constexpr u32 MiB = 1048576;

// Tests reach a download by two routes. Some build an object by hand with transfer() and call the
// download hook's function directly, which shows single reads; others let the camera announce a
// photo and run the device's queue, which adds retries, files and counters.
class CanonDownloadTest : public CanonTest {
protected:
    void SetUp() override {
        CanonTest::SetUp();
        m_count_blocks = false;
    }
    void TearDown() override {
        // The device does not own the object made by transfer(), so it is deleted here. A test
        // that deletes it earlier has to set the pointer to null.
        if (loose) mtpobject_delete(loose);
        CanonTest::TearDown();
    }
    // A photo of n bytes held in the camera's memory, as a transfer request reports it; the device's
    // object made for it by hand.
    mtpobject_t& transfer(u32 n, u32 handle = 0xFFFF0001) {
        // Keeps a copy of the bytes in held for comparison with what is downloaded. The pointer in
        // loose is overwritten, so a test that calls this again must delete the previous object
        // first.
        TestObject object = test_object_bytes(pattern_bytes(n, 3), "IMG_0001.JPG");
        object.handle = handle;
        held = *object.bytes;
        camera.addObject(object);
        loose = mtpobject_new();
        mtpobject_info(*loose).handle = handle;
        mtpobject_info(*loose).num_bytes = n;
        mtpobject_info(*loose).format = 0x3801;
        loose->in_memory = true;
        loose->exists = true;
        return *loose;
    }
    std::string payload(const mtpbuffer_t& buffer) const {
        const u8* bytes = mtpbuffer_ptr(buffer);
        // A buffer without data may have no pointer, and a string must not be built from null.
        return bytes
                   ? std::string(reinterpret_cast<const char*>(bytes), size_t(mtpbuffer_payload_size(buffer)))
                   : std::string();
    }
    std::string saved(u64 index) {
        // A missing object or an unset path gives an empty string, so the comparison in the test
        // fails instead of reading through null.
        const mtpobject_t* o = object(index);
        return o && mtpobject_photo(*o).filename.path.cstr ? mtpobject_photo(*o).filename.path.cstr : "";
    }
    // Writes the bytes to a file of the test folder, for cmp.
    std::string reference(const Bytes& bytes) {
        const std::string path = m_folder.file("reference.bin");
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before cmp reads it. The name is fixed, and a second call overwrites the first file.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
        return path;
    }
    size_t filesIn(const std::string& folder) const {
        // find prints one line per regular file and descends into subfolders, so the number of
        // newlines is the number of files.
        const ChildResult listed = run_child({"find", folder, "-type", "f"});
        size_t n = 0;
        for (const char c : listed.out)
            n += c == '\n' ? 1 : 0;
        return n;
    }

    mtpobject_t* loose = nullptr;
    Bytes held;
};

TEST_F(CanonDownloadTest, TransfersAreReadInPhasedChunks) {
    // A chunk is offset, length and phase: 1 for the first, 2 for those between, 3 for the last. A
    // single chunk has phase 1, not 3. For 5 * MiB / 2, or 2621440 bytes, two full chunks are
    // followed by one of 524288 at offset 2097152. An empty object succeeds without a read.
    struct Case {
        u32 size;
        std::vector<CanonChunk> chunks;
    };
    const Case cases[] = {
        {0, {}},
        {1, {{0, 1, 1}}},
        {MiB, {{0, MiB, 1}}},
        {2 * MiB, {{0, MiB, 1}, {MiB, MiB, 3}}},
        {5 * MiB / 2, {{0, MiB, 1}, {MiB, MiB, 2}, {2 * MiB, MiB / 2, 3}}},
    };
    startBody();
    EXPECT_EQ(device.hooks.download_object, mtp_canon_download_object);
    LogCapture log(LOGCATEGORY_Camera);
    u32 handle = 0xFFFF0001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // The body's list of chunks grows over all cases, so just the part added by this download
        // is compared.
        const size_t before = body->chunks().size();
        mtpobject_t& object = transfer(c.size, handle++);
        MtpContext context;
        EXPECT_TRUE(mtp_canon_download_object(device, object, context.buffer()));
        const std::vector<CanonChunk> all = body->chunks();
        EXPECT_EQ(std::vector<CanonChunk>(all.begin() + long(before), all.end()), c.chunks);
        EXPECT_EQ(payload(context.buffer()), as_string(held));
        mtpobject_delete(loose);
        loose = nullptr;
    }
    // Just the last case, of 2.5 MiB, produces this figure.
    EXPECT_TRUE(logged(log, LOGLEVEL_Info, "USB download rate: 2.50 mbytes"));
    EXPECT_EQ(calls(OPC_GetObject), 0u);
}

TEST_F(CanonDownloadTest, CardObjectsGoThroughGetObject) {
    startBody();
    mtpobject_t& object = transfer(3 * MiB);
    // This flag alone turns the same object from a chunked read into one GetObject.
    object.in_memory = false;
    MtpContext context;
    EXPECT_TRUE(mtp_canon_download_object(device, object, context.buffer()));
    EXPECT_EQ(calls(OPC_GetObject), 1u);
    EXPECT_EQ(calls(OPC_GetPartialObject), 0u);
    EXPECT_EQ(payload(context.buffer()), as_string(held));
}

struct FailureCase {
    const char* name;
    TestFault fault;
};

class CanonDownloadFailureTest : public CanonDownloadTest, public testing::WithParamInterface<FailureCase> {};

// The photo is 2.5 MiB and takes three chunks, so after = 2 strikes the last one. times = -1 keeps
// the fault in force, so the retries fail as well and the download cannot recover.
const FailureCase failure_cases[] = {
    {"EmptyFirstChunk", {.operation = OPC_GetPartialObject, .times = -1, .data = TestDataPhase::Empty}},
    {"EmptySecondChunk",
     {.operation = OPC_GetPartialObject, .after = 1, .times = -1, .data = TestDataPhase::Empty}},
    {"FailedLastChunk", {.operation = OPC_GetPartialObject, .after = 2, .times = -1, .response = 0x2019}},
};

INSTANTIATE_TEST_SUITE_P(Failures, CanonDownloadFailureTest, testing::ValuesIn(failure_cases),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_P(CanonDownloadFailureTest, AnEmptyChunkOrAFailedReadFailsTheDownload) {
    startBody();
    ASSERT_TRUE(feed({canon_value_image_format(0xD120, {{1, 0, 3}})})) << "one photo per capture";
    TestObject photo = test_object_bytes(pattern_bytes(5 * MiB / 2, 9), "IMG_0001.JPG");
    photo.handle = 0xFFFF0001;
    const u32 handle = camera.addObject(photo);
    // The photo arrives as a transfer request and not through transfer(), so it passes through the
    // device's queue and its failure is counted there.
    ASSERT_TRUE(feed({canon_transfer(CANON_RequestObjectTransfer, handle, 0x3801, 5 * MiB / 2)}));
    ASSERT_EQ(queue(), std::vector<std::string>({std::to_string(handle)}));
    camera.addFault(GetParam().fault);
    SleepRecorder pauses;
    LogCapture log(LOGCATEGORY_Camera);
    downloadAll();
    EXPECT_EQ(device.camera.num_downloads_failed, 1u);
    EXPECT_EQ(device.camera.num_downloads_complete, 0u);
    EXPECT_EQ(filesIn(photos()), 0u) << "no file";
    EXPECT_FALSE(logged(log, LOGLEVEL_Info, "USB download rate")) << "nothing logged as saved";
    EXPECT_TRUE(logged(log, LOGLEVEL_Error, "failed to download"));
    // Both commands would let the shot go from the camera's memory. After a failed download
    // neither may be sent, so that the photo can still be fetched.
    EXPECT_TRUE(body->transferCancels().empty()) << "the photo stays in the camera's memory";
    EXPECT_TRUE(body->transferCompletes().empty());
    EXPECT_TRUE(camera.object(handle).has_value());
}

TEST_F(CanonDownloadTest, AChunkLongerThanAskedAddsNoMoreThanTheObjectHasLeft) {
    startBody();
    // The camera answers the read of 1048576 bytes with 4096 more, 1052672 in all. The surplus is
    // dropped with a warning, and the download still succeeds with the right content.
    body->setPartialExtra(4096);
    mtpobject_t& object = transfer(MiB);
    MtpContext context;
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_TRUE(mtp_canon_download_object(device, object, context.buffer()));
    EXPECT_EQ(mtpbuffer_payload_size(context.buffer()), u64(MiB));
    EXPECT_EQ(payload(context.buffer()), as_string(held));
    EXPECT_TRUE(logged(log, LOGLEVEL_Warning, "PTP buffer fill mismatch: 1052672 (expected 1048576)"));
}

TEST_F(CanonDownloadTest, SaveObjectStreamsPhasedChunksIntoTheFile) {
    startBody();
    EXPECT_EQ(device.hooks.save_object, mtp_canon_save_object);
    const Bytes movie = pattern_bytes(5 * MiB / 2, 5);
    announce(test_object_bytes(movie, "MVI_0001.MOV"));
    ASSERT_EQ(numObjects(), 1u);
    ASSERT_EQ(queue(), std::vector<std::string>({"1 delete"})) << "on Disk the photo is queued at once";
    LogCapture log(LOGCATEGORY_Camera);
    downloadAll();
    // A save into a file uses the same offsets and phases as a download into a buffer.
    EXPECT_EQ(body->chunks(), (std::vector<CanonChunk>{{0, MiB, 1}, {MiB, MiB, 2}, {2 * MiB, MiB / 2, 3}}));
    EXPECT_TRUE(object(0)->is_saved);
    EXPECT_EQ(run_child({"cmp", saved(0), reference(movie)}).status, 0);
    EXPECT_TRUE(logged(log, LOGLEVEL_Info, "USB download rate: 2.50 mbytes"));
    EXPECT_EQ(calls(OPC_GetObject), 0u);
}

TEST_F(CanonDownloadTest, AFailedStreamedSaveLeavesNoFile) {
    startBody();
    announce(test_object_bytes(pattern_bytes(5 * MiB / 2, 5), "MVI_0001.MOV"));
    // The first chunk passes and the second is empty, so the save breaks off partway. The test
    // then requires that no partial file is left in the folder.
    camera.addFault(
        {.operation = OPC_GetPartialObject, .after = 1, .times = -1, .data = TestDataPhase::Empty});
    SleepRecorder pauses;
    LogCapture log(LOGCATEGORY_Camera);
    downloadAll();
    EXPECT_FALSE(object(0)->is_saved);
    EXPECT_EQ(filesIn(photos()), 0u);
    EXPECT_TRUE(logged(log, LOGLEVEL_Error, "failed to save file"));
    // The first attempt stops at its empty second chunk, the two others at their first.
    EXPECT_EQ(body->chunks().size(), 4u) << "an empty chunk is not asked again";
}

// ---- failures ----

TEST_F(CanonDownloadTest, NoPhotoIsLostWhenItsDownloadFails) {
    startBody();
    ASSERT_EQ(setting(CAMERAPROPERTYTYPE_Storage), "Disk");
    ASSERT_EQ(device.storage_mode, STORAGEMODE_Disk);
    // Numbers the photos of both sources below. It seeds their bytes and forms their names, so
    // that a file saved with another photo's content is noticed.
    int made = 0;
    const auto holds = camera_holds(camera);
    // A shot held in the camera's memory (CaptureDestination Disk), announced by a transfer request.
    auto memory = [&] {
        ++made;
        const Bytes bytes = pattern_bytes(4000, u8(made));
        TestObject shot = test_object_bytes(bytes, "IMG_" + std::to_string(made) + ".JPG");
        shot.handle = 0xFFFF0000 + u32(made);
        const u32 handle = camera.addObject(shot);
        EXPECT_TRUE(feed({canon_transfer(CANON_RequestObjectTransfer, handle, 0x3801, u32(bytes.size()))}));
        return FaultPhoto{last_queued_object(device), bytes};
    };
    // A photo on the card, reported to the device as the driver reports ObjectAddedEx; Disk mode
    // deletes the card copy once saved.
    auto card = [&] {
        ++made;
        const Bytes bytes = pattern_bytes(4000, u8(made));
        const u32 handle = camera.addObject(test_object_bytes(bytes, "IMG_" + std::to_string(made) + ".CR3"));
        // Unlike the shot in memory, this photo is reported by its handle with no transfer
        // request, and the camera assigns that handle.
        mtp_device_object_added(device, handle, false);
        return FaultPhoto{last_queued_object(device), bytes};
    };
    DownloadFaultBody table = faultBody();
    // TransferComplete and CancelTransfer let a shot go from the camera's memory; the watch of the
    // table checks that TransferComplete finds the shot's file saved whole when it arrives.
    const std::vector<u16> releases = {OPC_TransferComplete, OPC_CancelTransfer, 0x100B};
    // The same faults run over both sources, which differ in the operation that reads the photo:
    // GetPartialObject for a shot in memory and GetObject for one on the card. Both are judged by
    // the same list of releasing commands and the same check of what the camera still holds.
    const std::vector<DownloadFaultKind> kinds = {
        {"CaptureDestination Disk", true, memory, OPC_GetPartialObject, releases, holds},
        {"card", false, card, OPC_GetObject, releases, holds},
    };
    run_download_faults(table, kinds);
    EXPECT_EQ(body->transferCancels().size(), 1u)
        << "no shot is cancelled but the one deleted while it waited";
}

// ---- the road of one photo ----

TEST_F(CanonDownloadTest, RoadOfOneShotToDisk) {
    startBody();
    ASSERT_EQ(setting(CAMERAPROPERTYTYPE_Storage), "Disk");
    ASSERT_TRUE(mtp_device_capture(device, String("shot"), 30));
    // Allows at most ten steps of 100 ms, one second on the test clock. If the photo does not
    // come, the loop ends and the check after it fails, so the test cannot hang.
    for (int i = 0; i < 10 && device.camera.capture.is_pending; ++i) {
        clock.advance(100, TimeUnit::Milliseconds);
        mtp_device_update(device);
    }
    EXPECT_FALSE(device.camera.capture.is_pending);
    ASSERT_TRUE(mtp_device_downloads_ready(device));
    // The download runs on a thread of its own, which closes its MTP context before it ends. It is
    // joined at once, so the device is not used from two threads at the same time.
    std::thread downloader([this] {
        mtp_device_download_next(device);
        MtpContext(false).close();
    });
    downloader.join();
    ASSERT_EQ(numObjects(), 1u);
    EXPECT_TRUE(object(0)->is_saved);
    EXPECT_EQ(run_child({"cmp", saved(0), test_camera_data("capture.jpg")}).status, 0);
    // The camera is told once, for this handle, that the shot has been transferred.
    EXPECT_EQ(body->transferCompletes(), std::vector<u32>({0xFFFF0001}));
    EXPECT_GT(body->chunks().size(), 0u);
    EXPECT_EQ(body->chunks().front().phase, 1u);
    EXPECT_EQ(calls(OPC_GetObject), 0u);
    EXPECT_EQ(device.camera.num_downloads_complete, 1u);
}

TEST_F(CanonDownloadTest, RoadOfOneShotToCard) {
    startBody();
    ASSERT_TRUE(mtp_device_set_property_text(device, CAMERAPROPERTYTYPE_Storage, String("Card")));
    // The setting is confirmed by the camera's echo, which an update has to read after time has
    // passed, so it is checked only after this step.
    clock.advance(1100, TimeUnit::Milliseconds);
    mtp_device_update(device); // the camera's echo
    ASSERT_EQ(setting(CAMERAPROPERTYTYPE_Storage), "Card");
    ASSERT_EQ(body->value(PROPC_CaptureDestination), 1u);
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(mtp_device_capture(device, String("shot"), 31));
    for (int i = 0; i < 10 && device.camera.capture.is_pending; ++i) {
        clock.advance(100, TimeUnit::Milliseconds);
        mtp_device_update(device);
    }
    EXPECT_FALSE(device.camera.capture.is_pending);
    EXPECT_TRUE(logged(log, LOGLEVEL_Info, "Canon event: Canon_ObjectAddedEx"));
    ASSERT_EQ(numObjects(), 1u);
    EXPECT_FALSE(object(0)->in_memory);
    // The photo is on the card and not in the camera's memory, so the test requests its download
    // explicitly.
    ASSERT_TRUE(mtp_device_request_download(device, object(0), 0));
    std::thread downloader([this] {
        mtp_device_download_next(device);
        MtpContext(false).close();
    });
    downloader.join();
    EXPECT_TRUE(object(0)->is_saved);
    EXPECT_EQ(run_child({"cmp", saved(0), test_camera_data("capture.jpg")}).status, 0);
    EXPECT_EQ(calls(OPC_GetObject), 1u);
    // A card photo needs neither chunked reads nor TransferComplete, since no shot is waiting in
    // the camera's memory.
    EXPECT_TRUE(body->chunks().empty());
    EXPECT_TRUE(body->transferCompletes().empty());
}

} // namespace
} // namespace qm::test
