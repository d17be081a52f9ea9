// The Canon event stream against the test camera's Canon body: record sizes and terminators, new
// objects by destination, transfers downloaded and confirmed, the camera status ending a capture,
// other events handed on, invalid records, and replies cut at every byte.

#include "canon_fixture.h"
#include "support/sleeprecorder.h"

#include <thread>

namespace qm::test {
namespace {

// Feeds hand-built GetEvent replies to the Canon driver and checks the device state, the completed
// tasks and the calls the camera recorded. A test usually opens a body with startBody, which also
// clears counters and recorded calls, then queues and decodes one reply with feed and reads
// device.canon, the object list or the confirmed transfers. Call counts therefore start after the
// open. Tests that need a property or a record in place before the open build the body themselves.
// The autofocus tests install their own hook, so the end of a focus run is checked apart from the
// way it was started.
constexpr u16 OP_GetObject = 0x1009;

// The first terminator stands between two records and the shot count behind it is still decoded,
// so a terminator does not stop the walk. The last step bypasses feed to queue two raw bytes,
// fewer than the four of a size word, and expects false.
TEST_F(CanonTest, TerminatorsMidReplyAndLastEndNoDecoding) {
    startBody();
    ASSERT_TRUE(feed({canon_camera_status(5), canon_terminator(), canon_value_u32(0xD11B, 123)}));
    EXPECT_EQ(device.canon.camera_status, 5u);
    EXPECT_EQ(device.canon.available_shots, 123);
    // The reply ends with the terminator: nothing after it is read, and a reply without any record
    // size fails the pass.
    body->nextEventPayload(Bytes{1, 2});
    EXPECT_FALSE(mtp_canon_get_event(device));
}

// A wrong size is logged and corrected, and decoding goes on. The lower bound is the 8-byte
// header, the upper bound is what is left of the reply.
TEST_F(CanonTest, RecordSizesAreClippedToTheReply) {
    startBody();
    LogCapture log(LOGCATEGORY_Camera);
    // A record claiming 4 bytes is read as its 8-byte header; the next record follows it.
    Bytes small = le32({4, CANON_CameraStatusChanged});
    ASSERT_TRUE(feed({small, canon_value_u32(0xD11B, 77)}));
    EXPECT_TRUE(logged(log, LOGLEVEL_Error, "] Canon event size mismatch: 4 (expected >= 8)")) << log.text();
    // Clipped to its header, the record has no payload left, so it is also reported as invalid.
    // The shot count after it proves that the walk advanced by 8 bytes and not by the claimed 4.
    EXPECT_TRUE(logged(log, LOGLEVEL_Error, "] Canon event invalid: Canon_CameraStatusChanged"));
    EXPECT_EQ(device.canon.available_shots, 77);
    // A record claiming more than the reply holds is cut at its end.
    ASSERT_TRUE(feed({le32({100, CANON_CameraStatusChanged, 9})}, false));
    // This reply was fed without a terminator and is exactly three words long, which gives the 12
    // in the message. The third word, 9, lies inside the clipped record and is still taken as the
    // status.
    EXPECT_TRUE(logged(log, LOGLEVEL_Error, "] Canon event size mismatch: 100 (expected <= 12)"))
        << log.text();
    EXPECT_EQ(device.canon.camera_status, 9u);
}

// One new-object record and the destination state it meets. With -1 as the chosen destination,
// modes 0 and 3 expect an object and modes 1 and 2 expect none; with STORAGEMODE_JPEG chosen, mode
// 2 expects one.
struct AddedCase {
    u32 type;
    u8 destination_mode;
    s32 chosen;
    bool object;
};

class CanonAddedTest : public CanonTest, public testing::WithParamInterface<AddedCase> {};

INSTANTIATE_TEST_SUITE_P(Destinations, CanonAddedTest,
                         testing::Values(AddedCase{CANON_ObjectAddedEx, 0, -1, true},
                                         AddedCase{CANON_ObjectAddedEx2, 0, -1, true},
                                         AddedCase{CANON_ObjectAddedEx3, 0, -1, true},
                                         AddedCase{CANON_ObjectAddedEx, 1, -1, false},
                                         AddedCase{CANON_ObjectAddedEx2, 2, -1, false},
                                         AddedCase{CANON_ObjectAddedEx3, 2, STORAGEMODE_JPEG, true},
                                         AddedCase{CANON_ObjectAddedEx, 3, -1, true}));

// The record is logged whatever the destination, while the object and its info request depend on
// it. Both destination fields are set after startBody, because its update may have filled them
// from the body's settings.
TEST_P(CanonAddedTest, ObjectAddedFollowsTheDestination) {
    const AddedCase c = GetParam();
    startBody();
    const u32 handle = camera.addObject(test_object_bytes(pattern_bytes(300), "IMG_0007.JPG"));
    device.canon.destination_mode = c.destination_mode;
    device.canon.chosen_destination = c.chosen;
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(feed({canon_object_added(c.type, handle, 300, "IMG_0007.JPG")}));
    const std::string name = c.type == CANON_ObjectAddedEx    ? "Canon_ObjectAddedEx"
                             : c.type == CANON_ObjectAddedEx2 ? "Canon_ObjectAddedEx2"
                                                              : "Canon_ObjectAddedEx3";
    EXPECT_TRUE(
        logged(log, LOGLEVEL_Info, "] Canon event: " + name + " (num_bytes: 300, name: 'IMG_0007.JPG')"))
        << log.text();
    EXPECT_EQ(numObjects(), c.object ? 1u : 0u);
    // A skipped object must not cost an exchange either: the info is requested only for an object
    // that is taken in.
    EXPECT_EQ(calls(0x1008), c.object ? 1u : 0u); // GetObjectInfo
}

// The object record alone completes the capture with result 1; no camera status is fed.
TEST_F(CanonTest, ObjectAddedEndsAPendingCapture) {
    startBody({.release_operations = false, .partial_object_ex = false});
    ASSERT_TRUE(mtp_device_capture(device, String("shot"), 7));
    const u32 handle = camera.addObject(test_object_bytes(pattern_bytes(300), "IMG_0007.JPG"));
    device.canon.destination_mode = 0;
    ASSERT_TRUE(feed({canon_object_added(CANON_ObjectAddedEx, handle, 300, "IMG_0007.JPG")}));
    ASSERT_EQ(array_size(device.completed_tasks), 1u);
    EXPECT_EQ(array_get(device.completed_tasks, 0).result, 1);
}

// Follows two transfers from their records to their confirmations. The records give handle, format
// and size; the bytes come from the two objects stored on the camera under the same handles.
TEST_F(CanonTest, TransfersDownloadAndAreConfirmed) {
    startBody(standard_download());
    TestObject first = test_object_bytes(pattern_bytes(4000, 5), "IMG_0001.JPG");
    first.handle = 0xFFFF0001;
    TestObject second = test_object_bytes(pattern_bytes(3000, 9), "IMG_0002.JPG");
    second.handle = 0xFFFF0002;
    camera.addObject(first);
    camera.addObject(second);
    ASSERT_TRUE(feed({canon_transfer(CANON_RequestObjectTransfer, 0xFFFF0001, 0x3801, 4000),
                      canon_transfer(CANON_RequestObjectTransfer2, 0xFFFF0002, 0x3801, 3000)}));
    ASSERT_EQ(numObjects(), 2u);
    // The camera's object is called IMG_0001.JPG, but the queued one is named by the driver,
    // starting at 0000.
    EXPECT_STREQ(mtpobject_info(*object(0)).filename.cstr, "IMG_0000.JPG");
    EXPECT_TRUE(device.canon.transfer_seen);
    // Forgets the calls made so far, so that the capacity counts below belong to the two
    // downloads.
    camera.clearTransactions();
    mtp_device_download_next(device);
    EXPECT_EQ(body->transferCompletes(), std::vector<u32>({0xFFFF0001}));
    EXPECT_EQ(calls(OPC_PCHDDCapacity), 0u); // one transfer still waits
    // Emptying the queue is what triggers the capacity call: none after the first download, one
    // after the second, while confirmations go out one per download.
    mtp_device_download_next(device);
    EXPECT_EQ(body->transferCompletes(), std::vector<u32>({0xFFFF0001, 0xFFFF0002}));
    EXPECT_EQ(calls(OPC_PCHDDCapacity), 1u);
    EXPECT_EQ(device.camera.num_downloads_complete, 2u);
}

// A failed download must send neither a confirmation nor a cancel, so the photo stays on the
// camera and can be fetched later. standard_download makes the driver use GetObject, the operation
// the fault is set on.
TEST_F(CanonTest, AFailedTransferStaysInTheCamerasMemory) {
    startBody(standard_download());
    TestObject memory = test_object_bytes(pattern_bytes(4000, 5), "IMG_0001.JPG");
    memory.handle = 0xFFFF0001;
    camera.addObject(memory);
    ASSERT_TRUE(feed({canon_transfer(CANON_RequestObjectTransfer3, 0xFFFF0001, 0x3801, 4000)}));
    camera.addFault({.operation = OP_GetObject, .times = -1, .response = 0x2002});
    SleepRecorder pauses;
    mtp_device_download_next(device);
    EXPECT_TRUE(body->transferCancels().empty()) << "not cancelled: the photo waits for a later try";
    EXPECT_TRUE(body->transferCompletes().empty());
    EXPECT_TRUE(camera.object(0xFFFF0001).has_value());
    EXPECT_EQ(device.camera.num_downloads_failed, 1u);
    EXPECT_FALSE(device.has_communication_issues) << "a General_Error to a transfer costs no session";
}

// Status 0 ends a pending capture, and transfer_seen decides its result: 1 if a transfer record
// arrived since the capture began, otherwise 0. Status 1 leaves the capture pending in both cases.
TEST_F(CanonTest, CameraStatusIdleEndsACaptureByTheTransferSeen) {
    struct Case {
        bool transfer;
        s32 result;
    };
    for (const Case c : {Case{false, 0}, Case{true, 1}}) {
        SCOPED_TRACE(c.transfer);
        // The body is opened for the first case and kept for the second, so the second case
        // depends on the clean-up at the end of the loop.
        if (!body) startBody({.release_operations = false, .partial_object_ex = false});
        camera.clearTransactions();
        ASSERT_TRUE(mtp_device_capture(device, String("shot"), 11));
        std::vector<Bytes> records;
        if (c.transfer)
            records.push_back(canon_transfer(CANON_RequestObjectTransfer, 0xFFFF0005, 0x3801, 10));
        records.push_back(canon_camera_status(1));
        ASSERT_TRUE(feed(records));
        EXPECT_TRUE(device.camera.capture.is_pending); // busy is no end
        ASSERT_TRUE(feed({canon_camera_status(0)}));
        EXPECT_FALSE(device.camera.capture.is_pending);
        ASSERT_EQ(array_size(device.completed_tasks), 1u);
        EXPECT_EQ(array_get(device.completed_tasks, 0).task_id, 11);
        EXPECT_EQ(array_get(device.completed_tasks, 0).result, c.result);
        // The flag has to be cleared with the capture, or a later capture without a photo would be
        // reported as successful.
        EXPECT_FALSE(device.canon.transfer_seen);
        // Drops the transfer queued by this case and the finished task. The next pass expects
        // exactly one completed task, at index 0.
        mtp_device_cancel_downloads(device);
        mtp_device_reset_counters(device);
    }
}

TEST_F(CanonTest, OtherRecordsBecomeDeviceEvents) {
    startBody();
    LogCapture log(LOGCATEGORY_Camera);
    // 20 payload bytes: five parameters, the first one kept with the queued event.
    ASSERT_TRUE(feed({canon_record(0xC1F0, le32({0x11, 0x22, 0x33, 0x44, 0x55})), canon_record(0xC1F1, {}),
                      canon_record(0x0001C1F2, Bytes{1, 2, 3})}));
    ASSERT_EQ(array_size(device.events), 3u);
    EXPECT_EQ(array_get(device.events, 0).code, 0xC1F0);
    EXPECT_EQ(array_get(device.events, 0).param, 0x11u);
    EXPECT_EQ(array_get(device.events, 1).code, 0xC1F1);
    // The event code is the low 16 bits of the type; a partial word is no parameter.
    EXPECT_EQ(array_get(device.events, 2).code, 0xC1F2);
    // Three payload bytes do not fill a 4-byte word, so the parameter stays 0.
    EXPECT_EQ(array_get(device.events, 2).param, 0u);
    // Sorts the log lines of the three events: one must show the code c1f0 with its first
    // parameter, and two must be event lines that do not contain c1f. Adding a bool counts a match
    // as 1.
    const std::vector<std::string> lines = log.messages(LOGLEVEL_Info);
    size_t with_param = 0;
    size_t without = 0;
    for (const std::string& line : lines) {
        with_param +=
            line.find("] PTP event: c1f0") != std::string::npos && line.find("- 0011") != std::string::npos;
        without += line.find("] PTP event: ") != std::string::npos && line.find("c1f") == std::string::npos;
    }
    EXPECT_EQ(with_param, 1u) << log.text();
    EXPECT_EQ(without, 2u) << log.text();
}

// The payloads hold 2, 0, 1 and 3 bytes, each too short for one 4-byte word. Each record is logged
// as invalid and dropped, yet feed returns true: a bad record does not fail the whole reply.
TEST_F(CanonTest, RecordsWithoutTheirFirstFieldAreInvalid) {
    startBody();
    LogCapture log(LOGCATEGORY_Camera);
    ASSERT_TRUE(
        feed({canon_record(CANON_RequestObjectTransfer, Bytes{1, 2}),
              canon_record(CANON_PropValueChanged, Bytes{}), canon_record(CANON_AvailListChanged, Bytes{1}),
              canon_record(CANON_ObjectAddedEx, Bytes{1, 2, 3})}));
    for (const char* name : {"Canon_RequestObjectTransfer", "Canon_PropValueChanged",
                             "Canon_AvailListChanged", "Canon_ObjectAddedEx"}) {
        EXPECT_TRUE(logged(log, LOGLEVEL_Error, std::string("] Canon event invalid: ") + name)) << log.text();
    }
    EXPECT_EQ(numObjects(), 0u);
}

// Empties both lists that fill while device.canon.opening is set. The infos are freed first,
// because after array_clear they can no longer be reached.
void clear_deferred(mtpcanon_t& canon) {
    for (mtpobjectinfo_t& info : canon.deferred_transfers)
        mtpobjectinfo_free(info);
    array_clear(canon.deferred_transfers);
    array_clear(canon.deferred_objects);
}

// Cuts one reply with many kinds of records at each possible length, from empty to complete, so
// that every decoder meets an end of data inside its fields. Afterwards the uncut reply must still
// decode, which shows that the cut ones left no damaged state behind.
TEST_F(CanonTest, RepliesCutAtEveryByteDecodeWithinTheirBytes) {
    body = std::make_unique<CanonBody>(camera, CanonBodyOptions{.reported_serial = "42"});
    // The property has to be on the body before the open, which is why startBody is not used here.
    body->setProperty(0xD1D3, 0); // FocusInfoEx
    ASSERT_TRUE(open());
    ASSERT_TRUE(mtp_device_connect(device));
    // Builds 38 bytes: a 4-byte word, eight 16-bit words, 16 filler bytes and a last 16-bit word
    // of 1. The decoded value expected below is that last word; a read that lands in the filler
    // would give 0xEEEE instead.
    Bytes focus;
    put_u32(focus, 0);
    for (const u16 word : {1, 2, 2, 4, 5, 6, 7, 8})
        put_u16(focus, word);
    focus.resize(focus.size() + 16, 0xEE);
    put_u16(focus, 1);
    const Bytes reply = canon_reply({
        canon_object_added(CANON_ObjectAddedEx2, 0x77, 300, "IMG_0007.JPG"),
        canon_transfer(CANON_RequestObjectTransfer, 0xFFFF0001, 0x3801, 10),
        canon_value_u32(0xD11B, 5),
        canon_avail_image_formats(0xD120, {{{6, 0, 0}, {1, 0, 3}}, {{1, 1, 2}}}),
        canon_value_image_format(0xD120, {{6, 0, 0}, {1, 0, 3}}),
        canon_avail_u32(0xD101, {0x28, 0x30}),
        canon_value_bytes(0xD1A0, canon_custom_function_bytes({{1, {{0x101, {0, 1}}, {0x60F, {1}}}}})),
        canon_value_bytes(0xD1D3, focus),
        canon_value_text(0xD1AF, "42"),
        canon_record(0xC1F0, le32({1, 2, 3})),
        canon_camera_status(0),
    });
    device.canon.opening = true; // objects and transfers wait in the lists
    for (size_t cut = 0; cut <= reply.size(); ++cut) {
        body->nextEventPayload(Bytes(reply.begin(), reply.begin() + cut));
        // The result is ignored on purpose: cuts shorter than a size word fail, longer ones may
        // succeed. What counts is that decoding stays within the bytes given.
        mtp_canon_get_event(device);
        clear_deferred(device.canon);
        array_clear(device.events);
    }
    // From here on a transfer goes to the download queue instead of the waiting list, hence the
    // cancel at the end.
    device.canon.opening = false;
    // The whole reply still decodes after all the cut ones.
    body->nextEventPayload(reply);
    ASSERT_TRUE(mtp_canon_get_event(device));
    EXPECT_EQ(current(0xD1D3), 1u);
    EXPECT_EQ(device.canon.custom_function_id, 0x60F);
    EXPECT_EQ(allowed(0xD101), std::vector<u64>({0x28, 0x30}));
    mtp_device_cancel_downloads(device);
}

// The counts in these records are far larger than their payloads, so the decoders have to limit
// them by the bytes present before they store or reserve anything.
TEST_F(CanonTest, CountsBeyondTheRecordReserveNothing) {
    startBody();
    LogCapture log(LOGCATEGORY_Camera);
    const u64 before = current(0xD120);
    // A known start value, so that the check at the end shows that neither custom function record
    // was accepted.
    device.canon.custom_function_id = -1;
    // Allowed values, image formats and custom functions that claim more than their record holds.
    ASSERT_TRUE(feed({canon_record(CANON_AvailListChanged, le32({0xD101, 3, 0x40000000, 0x28})),
                      canon_value_bytes(0xD120, le32({2, 16, 6, 0, 0})),
                      canon_value_bytes(0xD1A0, le32({100, 0x30000000, 1, 2, 3})),
                      canon_value_bytes(0xD1A0, le32({100, 1, 1, 20, 0x20000000}))}));
    // One value, 0x28, follows a claimed count of 0x40000000. At 4 bytes each that is 2^32 bytes,
    // which wraps to 0 in 32-bit arithmetic, so a size check done in 32 bits would let it through.
    EXPECT_TRUE(allowed(0xD101).size() <= 1u);
    EXPECT_EQ(current(0xD120), before);
    EXPECT_EQ(device.canon.custom_function_id, -1);
}

// A custom function table and the number of the group that holds item 0x60F, or -1 if no group
// does.
struct CustomCase {
    const char* name;
    std::vector<CanonCustomGroup> groups;
    s32 group;
};

class CanonCustomTest : public CanonTest, public testing::WithParamInterface<CustomCase> {};

// The item stands first, behind items with two and with no values, and in a second group, so the
// search has to step over lists of varying length. In "Absent" 0x60F occurs as a value of item
// 0x101 and must not be taken for an item.
INSTANTIATE_TEST_SUITE_P(
    Groups, CanonCustomTest,
    testing::Values(
        CustomCase{"First", {{3, {{0x60F, {2}}, {0x101, {1, 2, 3}}}}}, 3},
        CustomCase{"AfterItemsWithValues", {{1, {{0x101, {9, 9}}, {0x102, {}}, {0x60F, {0}}}}}, 1},
        CustomCase{"InALaterGroup", {{1, {{0x101, {1, 2}}}}, {7, {{0x205, {4}}, {0x60F, {1, 1}}}}}, 7},
        CustomCase{"Absent", {{1, {{0x101, {0x60F}}, {0x510, {}}}}}, -1}),
    [](const testing::TestParamInfo<CustomCase>& info) { return std::string(info.param.name); });

TEST_P(CanonCustomTest, CustomFunctionsFindMirrorLockupWhereverItStands) {
    const CustomCase& c = GetParam();
    startBody();
    // Sets everything to "not found" first, so that a found group comes from the record fed below
    // and "Absent" is not judged by what the open left behind.
    device.canon.custom_function_id = -1;
    device.canon.custom_function_group = -1;
    camera_set_mirrorlockup(device, false, false, false);
    ASSERT_TRUE(feed({canon_value_bytes(0xD1A0, canon_custom_function_bytes(c.groups))}));
    EXPECT_EQ(device.canon.custom_function_group, c.group);
    EXPECT_EQ(device.canon.custom_function_id, c.group < 0 ? -1 : 0x60F);
    EXPECT_EQ(device.camera.mirror_lockup.is_supported, c.group >= 0);
}

struct NameCase {
    u16 format;
    const char* name;
};

class CanonNameTest : public CanonTest, public testing::WithParamInterface<NameCase> {};

// The format code picks the extension. The number is 0000 throughout, as each case starts with a
// new device and queues one transfer.
INSTANTIATE_TEST_SUITE_P(Formats, CanonNameTest,
                         testing::Values(NameCase{0x3801, "IMG_0000.JPG"}, NameCase{0xB103, "IMG_0000.CR2"},
                                         NameCase{0xB108, "IMG_0000.CR3"}, NameCase{0xB105, "IMG_0000.MOV2"},
                                         NameCase{0x3808, "IMG_0000.JFIF"}));

TEST_P(CanonNameTest, TransfersAreNamedByTheirFormat) {
    const NameCase c = GetParam();
    startBody();
    ASSERT_TRUE(feed({canon_transfer(CANON_RequestObjectTransfer, 0xFFFF0001, c.format, 100)}));
    ASSERT_EQ(numObjects(), 1u);
    EXPECT_STREQ(mtpobject_info(*object(0)).filename.cstr, c.name);
    EXPECT_EQ(mtpobject_info(*object(0)).protocol, MTPPROTOCOL_Canon);
    mtp_device_cancel_downloads(device);
}

// A transfer record that arrives during the open must not be lost: it is kept back and handed over
// by the first update. The body is built by hand because startBody would already run that update.
TEST_F(CanonTest, TransferReportedDuringOpenIsDownloadedAfterIt) {
    body = std::make_unique<CanonBody>(camera, standard_download());
    TestObject memory = test_object_bytes(pattern_bytes(2000, 4), "IMG_0001.JPG");
    memory.handle = 0xFFFF0001;
    camera.addObject(memory);
    // Queued before open(), so the driver meets the record while it is still opening.
    body->queueRecord(canon_transfer(CANON_RequestObjectTransfer, 0xFFFF0001, 0x3801, 2000));
    ASSERT_TRUE(open());
    ASSERT_TRUE(device.is_open);
    mtp_device_update(device); // the first poll hands the transfer to the download queue
    ASSERT_EQ(array_size(device.pending_downloads), 1u);
    downloadAll();
    EXPECT_EQ(body->transferCompletes(), std::vector<u32>({0xFFFF0001}));
    EXPECT_EQ(device.camera.num_downloads_complete, 1u);
}

// Runs the whole way without feeding replies by hand: identification, capture, polling, download,
// file on disk and confirmation. The log capture starts before the body so that it holds the
// identification line.
TEST_F(CanonTest, RoadOfOnePhotoToDisk) {
    LogCapture log(LOGCATEGORY_Camera);
    startBody({.model = "Canon EOS RP", .release_operations = false, .partial_object_ex = false});
    EXPECT_TRUE(logged(log, LOGLEVEL_Info, "identified camera as: Canon RP (Canon)"));
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    EXPECT_EQ(setting(CAMERAPROPERTYTYPE_Storage), "Disk");
    const std::string source = test_camera_data("capture.jpg");
    body->captureToComputer(source);
    ASSERT_TRUE(mtp_device_capture(device, String("shot"), 21));
    // Polls once per simulated second and gives up after 20, so a capture that never ends fails
    // the test instead of hanging it.
    for (int i = 0; i < 20 && device.camera.capture.is_pending; ++i) {
        clock.advance(1000, TimeUnit::Milliseconds);
        mtp_device_update(device);
    }
    EXPECT_FALSE(device.camera.capture.is_pending);
    ASSERT_TRUE(mtp_device_downloads_ready(device));
    // The download runs on a different thread than the polling. It is joined before anything is
    // read, so the checks below do not race with it.
    std::thread downloader([this] { mtp_device_download_next(device); });
    downloader.join();
    ASSERT_EQ(numObjects(), 1u);
    EXPECT_TRUE(object(0)->is_saved);
    // The path may be null if nothing was saved, and a std::string must not be built from null.
    const std::string saved =
        mtpobject_photo(*object(0)).filename.path.cstr ? mtpobject_photo(*object(0)).filename.path.cstr : "";
    EXPECT_EQ(file_bytes(saved), file_bytes(source));
    EXPECT_EQ(run_child({"cmp", saved, source}).status, 0);
    EXPECT_EQ(body->transferCompletes(), std::vector<u32>({0xFFFF0001}));
    EXPECT_EQ(device.camera.num_downloads_complete, 1u);
}

} // namespace
} // namespace qm::test

namespace qm::test {
namespace {

// Starts an autofocus as a Canon autofocus hook does: by DoAf or by a half press, with its 4 s timer.
template <bool ByDoAf> bool start_autofocus(mtpdevice_t& device) {
    // Remembers how the focus was started, because the end must match it: AfCancel after DoAf,
    // RemoteReleaseOff after a half press.
    device.canon.af_by_doaf = ByDoAf;
    timer_start(device.autofocus_timer, MTP_CANON_AUTOFOCUS_MS, TimeUnit::Milliseconds);
    return true;
}

// Starts an autofocus through the public call but with a hook that sends nothing, so the calls
// counted afterwards belong to the ending.
class CanonAutofocusTest : public CanonTest {
protected:
    void startFocus(bool by_doaf) {
        // The hook receives nothing but the device, so the choice is carried by the template
        // argument.
        device.hooks.autofocus = by_doaf ? start_autofocus<true> : start_autofocus<false>;
        device.camera.autofocus.is_supported = true;
        ASSERT_TRUE(mtp_device_autofocus(device, 31));
        camera.clearTransactions();
    }
    // -1 means that no task has completed, which keeps it apart from the results 0 and 1.
    s32 result() const {
        return array_is_empty(device.completed_tasks) ? -1 : array_get(device.completed_tasks, 0).result;
    }
};

TEST_F(CanonAutofocusTest, FocusInformationEndsTheAutofocus) {
    body = std::make_unique<CanonBody>(camera, CanonBodyOptions{});
    body->setProperty(0xD1D3, 0);
    ASSERT_TRUE(open());
    ASSERT_TRUE(mtp_device_connect(device));
    startFocus(true);
    Bytes focus = le32({0});
    for (const u16 word : {0, 0, 1, 0, 0, 0, 0, 0})
        put_u16(focus, word);
    focus.resize(focus.size() + 8, 0);
    // Copied before the last word is added, so the two payloads differ in that word alone: 0
    // leaves the autofocus pending, 2 ends it with result 1.
    Bytes unfocused = focus;
    put_u16(unfocused, 0);
    put_u16(focus, 2);
    ASSERT_TRUE(feed({canon_value_bytes(0xD1D3, unfocused)}));
    EXPECT_TRUE(device.camera.autofocus.is_pending);
    ASSERT_TRUE(feed({canon_value_bytes(0xD1D3, focus)}));
    EXPECT_FALSE(device.camera.autofocus.is_pending);
    EXPECT_EQ(calls(OPC_AfCancel), 1u);
    EXPECT_EQ(result(), 1);
}

// When the time runs out, DoAf counts as failed (0), while a half press counts as done (1). The
// first poll, before the clock moves, must change nothing.
TEST_F(CanonAutofocusTest, TheTimerEndsAnAutofocusThatNeverFocused) {
    struct Case {
        bool by_doaf;
        u16 operation;
        s32 result;
    };
    for (const Case c : {Case{true, OPC_AfCancel, 0}, Case{false, OPC_RemoteReleaseOff, 1}}) {
        SCOPED_TRACE(c.by_doaf);
        if (!body) startBody();
        startFocus(c.by_doaf);
        mtp_canon_poll_events(device);
        EXPECT_TRUE(device.camera.autofocus.is_pending);
        // One millisecond past the limit, so the check does not depend on how the exact limit is
        // treated.
        clock.advance(MTP_CANON_AUTOFOCUS_MS + 1, TimeUnit::Milliseconds);
        mtp_canon_poll_events(device);
        EXPECT_FALSE(device.camera.autofocus.is_pending);
        EXPECT_EQ(calls(c.operation), 1u);
        if (!c.by_doaf) {
            EXPECT_EQ(paramsOf(c.operation)[0], std::vector<u32>({1}));
        }
        EXPECT_EQ(result(), c.result);
        // Clears the finished task, since result() reads index 0 and would otherwise return the
        // first case's result.
        mtp_device_reset_counters(device);
    }
}

// Closing must stop a running focus drive on the camera, with one AfCancel, and not just forget it
// on the device.
TEST_F(CanonAutofocusTest, CloseEndsAPendingAutofocusUnfocused) {
    startBody();
    startFocus(true);
    mtp_device_close(device);
    EXPECT_EQ(calls(OPC_AfCancel), 1u);
    EXPECT_FALSE(device.camera.autofocus.is_pending);
}

} // namespace
} // namespace qm::test
