// The photos on the cards at connect: the card enumeration (its fallback to one query per storage,
// its order), the relink of the catalogue's photos to the card's objects, and the import of the
// card's photos the catalogue does not know. The catalogue rows are written with the sqlite3 tool.

#include "objects_fixture.h"
#include "qm/camera/photonaming.h"
#include "qm/core/buffer.h"
#include "qm/core/string.h"

#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace qm::test {
namespace {

constexpr u16 OP_GetObjectHandles = 0x1007;

class RelinkTest : public ObjectsTest {
protected:
    void SetUp() override {
        ObjectsTest::SetUp();
        camera.setObjectProperties({0xDC41});
    }
    // The persistent id as the device reads it: the camera's 16 bytes, last first, in hex.
    std::string puoid(u32 handle) const {
        const Bytes id = camera.objectPuoid(handle);
        std::string text;
        for (size_t i = id.size(); i-- > 0;) {
            char two[4];
            std::snprintf(two, sizeof two, "%02x", id[i]);
            text += two;
        }
        return text;
    }
    u32 addCardObject(const std::string& name, const std::string& date, u16 format = 0) {
        TestObject o = test_object_bytes(pattern_bytes(100 + camera.objectHandles().size()), name, format);
        o.info.capture_date = date;
        return camera.addObject(o);
    }
    // A photo row of this camera.
    void addPhoto(const std::string& uuid, const std::string& location, const std::string& original_path,
                  const std::string& persistent_id, u32 storage_id, const std::string& computed_name = "") {
        sql("INSERT INTO photos (uuid, owner, camera_id, location, original_path, persistent_id, storage_id, "
            "computed_name, session_name, batch_num, sequence_num, session_num) VALUES ('" +
            uuid + "', '" + device.camera.key.cstr + "', (SELECT id FROM cameras WHERE uuid = '" +
            device.camera.key.cstr + "'), '" + location + "', '" + original_path + "', '" + persistent_id +
            "', " + std::to_string(storage_id) + ", '" + computed_name + "', 'Session A', 3, 4, 5);");
    }
    mtpobject_t* byKey(const std::string& uuid) {
        const auto it = device.objects_by_key.find(uuid);
        return it == device.objects_by_key.end() ? nullptr : it->second;
    }
    void cycle() {
        timer_stop(device.poll_timer);
        mtp_device_update(device);
    }
};

// A camera that cannot list every storage at once answers Operation_Not_Supported or General_Error;
// neither counts as a failure of the camera: it is asked storage by storage.
TEST_F(RelinkTest, EnumerationFallsBackToEachStorageAndSortsByDateThenHandle) {
    const u32 late = addCardObject("C.JPG", "20260301T100000");
    const u32 early = addCardObject("A.JPG", "20260101T100000");
    const u32 same_a = addCardObject("B1.JPG", "20260201T100000");
    const u32 same_b = addCardObject("B2.JPG", "20260201T100000");
    start();
    for (const u16 response : {u16(0x2005), u16(0x2002)}) {
        SCOPED_TRACE(response);
        mtp_device_disconnect(device, false); // a new connection
        ASSERT_TRUE(mtp_device_connect(device));
        camera.clearTransactions();
        LogCapture log(LOGCATEGORY_Camera);
        camera.addFault(TestFault{.operation = OP_GetObjectHandles, .response = response});
        mtp_device_enumerate_card(device);
        std::vector<u32> order;
        for (const mtpobjectinfo_t* info : device.card_objects)
            order.push_back(info->handle);
        EXPECT_EQ(order, (std::vector<u32>{early, same_a, same_b, late}));
        EXPECT_EQ(calls(OP_GetObjectHandles), 2u) << "all storages, then the one card";
        EXPECT_EQ(log.count(LOGLEVEL_Verbose, "1] enumerate card: GetStorageIDs returned ok (1 storages)"),
                  1u);
        EXPECT_EQ(log.count(LOGLEVEL_Verbose, "1] enumerate card: storage 0x00010001 returned ok, 4 handles"),
                  1u);
        EXPECT_EQ(std::string(array_get(device.card_objects, 0)->persistent_id.cstr), puoid(early));
        EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
        EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
        EXPECT_EQ(device.fatal_errors, 0);
        EXPECT_FALSE(mtp_device_has_communication_issues(device));
        // Once per connection: a second call reads nothing.
        camera.clearTransactions();
        mtp_device_enumerate_card(device);
        EXPECT_EQ(calls(OP_GetObjectHandles), 0u);
        EXPECT_EQ(array_size(device.card_objects), 4u);
    }
}

// A camera that refuses to list its card (no card, a busy card): one Warning per connection, no
// failure counted, the camera stays usable, and the import of the same connection does not ask again.
TEST_F(RelinkTest, ACardTheCameraRefusesToListIsOneWarningPerConnectionAndNoFailure) {
    addCardObject("A.JPG", "20260101T100000");
    start();
    for (int connection = 1; connection <= 2; ++connection) {
        SCOPED_TRACE("connection " + std::to_string(connection));
        mtp_device_disconnect(device, false);
        ASSERT_TRUE(mtp_device_connect(device));
        camera.clearTransactions();
        LogCapture log(LOGCATEGORY_Camera);
        camera.addFault(TestFault{.operation = OP_GetObjectHandles, .times = 2, .response = 0x2002});
        mtp_device_enumerate_card(device);
        EXPECT_EQ(calls(OP_GetObjectHandles), 2u) << "all storages, then the one card";
        EXPECT_TRUE(array_is_empty(device.card_objects));
        mtp_device_enumerate_card(device); // the import after the relink
        EXPECT_EQ(calls(OP_GetObjectHandles), 2u) << "not asked again in the same connection";
        EXPECT_EQ(log.count(LOGLEVEL_Warning,
                            "1] the camera did not list its card; photos in the catalogue stay as they are"),
                  1u)
            << log.text();
        EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
        EXPECT_EQ(device.fatal_errors, 0);
        EXPECT_EQ(device.minor_errors, 0);
        EXPECT_FALSE(mtp_device_has_communication_issues(device));
        EXPECT_TRUE(mtp_device_is_usable(device));
    }
}

TEST_F(RelinkTest, CataloguePhotosOnTheCameraAreRelinkedByPersistentIdElseByPath) {
    const u32 by_id = addCardObject("IMG_0001.JPG", "20260101T100000");
    const u32 by_path = addCardObject("Café_01.JPG", "20260101T100001");
    const u32 by_plain_path = addCardObject("IMG_0003.JPG", "20260101T100002");
    addCardObject("DCIM", "", FMT_Association);
    ASSERT_TRUE(open());
    addPhoto("photo-by-id", "Camera", "renamed.JPG", puoid(by_id), 0x00010001, "shot_1.JPG");
    addPhoto("photo-by-path", "Camera", "Caf_01.JPG", "", 0x00010001);
    addPhoto("photo-plain", "Camera", "IMG_0003.JPG", "", 0x00010001);
    addPhoto("photo-in-memory", "Camera", "IMG_0003.JPG", "", 0);
    addPhoto("photo-on-disk", "Local Disk", "IMG_0001.JPG", "", 0x00010001);
    addPhoto("photo-gone", "Camera", "IMG_0999.JPG", "", 0x00010001);
    ASSERT_TRUE(mtp_device_connect(device));
    LogCapture log(LOGCATEGORY_Camera);

    cycle(); // the relink request: four photos on the camera, the task begins
    EXPECT_TRUE(device.relink_pending);
    EXPECT_TRUE(device.task_pending);
    EXPECT_FALSE(mtp_device_downloads_ready(device));
    cycle(); // the relink
    EXPECT_FALSE(device.task_pending);
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1] relink: 5 photos in database, 4 objects on card"), 1u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1] relink: 3 of 5 photos matched in 0.00 secs"), 1u) << log.text();

    struct Expect {
        const char* uuid;
        u32 handle;
    };
    for (const Expect& e : {Expect{"photo-by-id", by_id}, Expect{"photo-by-path", by_path},
                            Expect{"photo-plain", by_plain_path}}) {
        SCOPED_TRACE(e.uuid);
        mtpobject_t* o = byKey(e.uuid);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(mtpobject_info(*o).handle, e.handle);
        EXPECT_EQ(device.objects_by_handle.at(e.handle), o);
        EXPECT_STREQ(mtpobject_photo(*o).session_name.cstr, "Session A");
        EXPECT_EQ(mtpobject_photo(*o).batch_num, 3u);
        EXPECT_EQ(mtpobject_photo(*o).sequence_num, 4u);
        EXPECT_EQ(mtpobject_photo(*o).session_num, 5u);
        EXPECT_TRUE(o->exists);
    }
    EXPECT_STREQ(mtpobject_photo(*byKey("photo-by-id")).computed_name.cstr, "shot_1.JPG");
    EXPECT_EQ(byKey("photo-gone"), nullptr);
    EXPECT_EQ(byKey("photo-in-memory"), nullptr) << "photos held in camera memory are not relinked";
    EXPECT_TRUE(array_is_empty(device.pending_downloads)) << "relinked photos are not downloaded again";

    // The import finds every card photo known by its handle now: nothing to import.
    ASSERT_TRUE(mtp_device_request_import(device));
    cycle();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1] import card: 0 imported, 3 skipped in 0.00 secs"), 1u)
        << log.text();
    EXPECT_EQ(numObjects(), 3u);
}

// The program was killed after a photo's file took its name and before its record said so: when the
// relinked photo is downloaded again, a file under its name (or a "<stem>_<n>" one) with its very
// bytes is taken as its file, unless another photo is saved as it; any other file is left alone.
TEST_F(RelinkTest, ARelinkedPhotoSavedBeforeAKillTakesItsWholeFileInsteadOfASecond) {
    struct Case {
        const char* what;
        const char* file;         // the file already in the photo folder ("" none)
        bool sameBytes;           // it holds the photo's bytes
        bool savedAsAnotherPhoto; // a saved row of another photo names it
        const char* takes;        // the name the photo's file has afterwards
        size_t files;             // files in the folder afterwards
    };
    const Case cases[] = {
        {"whole copy under its name", "TWP_7.JPG", true, false, "TWP_7.JPG", 1},
        {"no copy", "", true, false, "TWP_7.JPG", 1},
        {"other bytes under its name", "TWP_7.JPG", false, false, "TWP_7_1.JPG", 2},
        {"same bytes, another photo's file", "TWP_7.JPG", true, true, "TWP_7_1.JPG", 2},
    };
    const Bytes bytes = pattern_bytes(700, 3);
    std::vector<u32> handles;
    for (size_t i = 0; i < std::size(cases); ++i) {
        TestObject card = test_object_bytes(bytes, "IMG_000" + std::to_string(i) + ".JPG");
        card.info.capture_date = "20260101T10000" + std::to_string(i);
        handles.push_back(camera.addObject(card));
    }
    ASSERT_TRUE(open());
    for (size_t i = 0; i < std::size(cases); ++i)
        addPhoto("photo-" + std::to_string(i), "Camera", "IMG_000" + std::to_string(i) + ".JPG",
                 puoid(handles[i]), 0x00010001, "TWP_7.JPG");
    ASSERT_TRUE(mtp_device_connect(device));
    cycle();
    cycle();
    String hash;
    BufferScope whole;
    buffer_set(whole, bytes.data(), bytes.size());
    camera_hash_photo_buffer(hash, String("TWP_7.JPG"), whole);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        const std::string sub = "photos" + std::to_string(i);
        const std::string folder = m_folder.file(sub);
        setFolders(folder, m_folder.file("fallback"));
        if (*c.file) {
            ASSERT_TRUE(m_folder.write(sub + "/" + c.file,
                                       c.sameBytes ? as_string(bytes) : as_string(pattern_bytes(700, 4))));
        }
        if (c.savedAsAnotherPhoto) {
            sql("INSERT INTO photos (uuid, location, name, filename, is_saved) VALUES ('other-" +
                std::to_string(i) + "', 'Local Disk', '" + c.file + "', '" + folder + "/" + c.file +
                "', 1);");
        }
        mtpobject_t* o = byKey("photo-" + std::to_string(i));
        ASSERT_NE(o, nullptr);
        EXPECT_TRUE(o->relinked);

        ASSERT_TRUE(mtp_device_request_download(device, o, 0));
        downloadAll();
        ASSERT_TRUE(o->is_saved);
        EXPECT_EQ(mtpobject_photo(*o).location, PHOTOLOCATION_LocalDisk);
        EXPECT_STREQ(mtpobject_photo(*o).name.cstr, c.takes);
        EXPECT_EQ(std::string(mtpobject_photo(*o).filename.path.cstr), folder + "/" + c.takes);
        EXPECT_EQ(file_bytes(mtpobject_photo(*o).filename.path.cstr), as_string(bytes));
        EXPECT_STREQ(mtpobject_photo(*o).hash.cstr, hash.cstr);
        size_t files = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error))
            files += entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(files, c.files);
    }
}

TEST_F(RelinkTest, ImportTakesOnlyCardPhotosNobodyKnowsOnce) {
    const u32 known_by_id = addCardObject("IMG_0001.JPG", "20260101T100000");
    addCardObject("Café_01.JPG", "20260101T100001");
    const u32 fresh = addCardObject("IMG_0002.JPG", "20260101T100002");
    addCardObject("DCIM", "", FMT_Association);
    ASSERT_TRUE(open());
    // Photos already downloaded earlier (no longer on the camera, so not relinked).
    addPhoto("saved-by-id", "Local Disk", "other.JPG", puoid(known_by_id), 0x00010001);
    addPhoto("saved-by-path", "Local Disk", "Caf_01.JPG", "", 0x00010001);
    ASSERT_TRUE(mtp_device_connect(device));
    cycle(); // nothing to relink
    LogCapture log(LOGCATEGORY_Camera);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first import" : "second import");
        ASSERT_TRUE(mtp_device_request_import(device));
        EXPECT_TRUE(device.task_pending);
        cycle();
        EXPECT_FALSE(device.task_pending);
        EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
        ASSERT_EQ(numObjects(), 1u);
        mtpobject_t* o = object(0);
        EXPECT_EQ(mtpobject_info(*o).handle, fresh);
        EXPECT_STREQ(mtpobject_photo(*o).origin.cstr, "import");
        EXPECT_TRUE(array_is_empty(device.pending_downloads)) << "imported photos are not downloaded";
    }
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1] import card: 1 imported, 2 skipped in 0.00 secs"), 1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1] import card: 0 imported, 3 skipped in 0.00 secs"), 1u)
        << log.text();
}

} // namespace
} // namespace qm::test
