// The device's objects: the photo description filled from an ObjectInfo, saving a download from
// memory and streamed, what becomes of new objects (folders, duplicates, storage modes, identify
// shots, camera memory), the download queue and the choice of transfer, deletion and the guards
// of the object list.

#include "objects_fixture.h"
#include "qm/camera/photonaming.h"
#include "qm/core/buffer.h"
#include "qm/core/file.h"
#include "qm/core/filehooks.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpcontext.h"
#include "support/sleeprecorder.h"

#include <farmhash.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer brings its own allocator, so the heap count has to come from it. The function is
// declared here by hand, with C linkage, and heap_bytes picks the branch by this macro.
#define QM_HEAP_COUNT_FROM_SANITIZER 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#define QM_HEAP_COUNT_FROM_SANITIZER 0
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm::test {
namespace {

constexpr u16 OP_GetObjectInfo = 0x1008;
constexpr u16 FMT_Jfif = 0x3808;
constexpr u16 FMT_Jp2 = 0x380F;
constexpr u16 FMT_Unknown = 0xB103;
constexpr u32 BIT_Queue = 0x80000;

// Owns an ObjectInfo for one scope: initialised before make_info copies a file name into it, freed
// at the end of the scope on each way out, a failed ASSERT included.
struct InfoScope {
    InfoScope() { mtpobjectinfo_init(info); }
    ~InfoScope() { mtpobjectinfo_free(info); }
    mtpobjectinfo_t info;
};

// A transfer buffer holding bytes as the payload of one data container.
struct TransferScope {
    // The buffer is initialised and reset before the bytes go in, and holds exactly the given
    // bytes as its payload. The save tests compare that payload's length with the size announced
    // in the ObjectInfo, so the two can be made to differ.
    explicit TransferScope(const Bytes& bytes) {
        mtpbuffer_init(buffer);
        mtpbuffer_reset(buffer);
        BufferScope b;
        buffer_set(b, bytes.data(), bytes.size());
        mtpbuffer_write_buffer(buffer, b);
    }
    ~TransferScope() { mtpbuffer_free(buffer); }
    mtpbuffer_t buffer;
};

// The expected hash of a saved file: a 32-bit fingerprint of the whole content as eight upper-case
// hex digits. The zero padding keeps the length fixed, so 0x1AB gives "000001AB"; 16 characters
// leave room for the digits and the end mark.
std::string hash_text(const std::string& bytes) {
    char text[16];
    std::snprintf(text, sizeof(text), "%08X", unsigned(util::Fingerprint32(bytes.data(), bytes.size())));
    return text;
}

// ---- the photo description ----

TEST_F(ObjectsTest, InitFillsThePhotoFromTheObjectInfo) {
    start();
    // One object as the camera reports it and the photo it should become. An empty task means that
    // no task is running, and the origin is then "external".
    struct Case {
        const char* filename;
        u16 format;
        bool in_memory;
        const char* task;
        ImageFormat image_format;
        bool is_image;
        u32 storage_id;
        const char* origin;
    };
    // Each row changes one thing: the format read from the name, a video that is no image, a
    // camera-memory photo whose storage id becomes 0 although make_info passes 0x00010001, and a
    // running task whose name becomes the origin.
    const Case cases[] = {
        {"IMG_0001.CR2", FMT_Unknown, false, "", IMAGEFORMAT_Raw, true, 0x00010001, "external"},
        {"img_0002.jpeg", FMT_Unknown, false, "", IMAGEFORMAT_JPEG, true, 0x00010001, "external"},
        {"MVI_0003.MOV", FMT_MOV, false, "", IMAGEFORMAT_Unknown, false, 0x00010001, "external"},
        {"IMG_0004.JPG", FMT_ExifJpeg, true, "", IMAGEFORMAT_JPEG, true, 0, "external"},
        {"IMG_0005.JPG", FMT_ExifJpeg, false, "session shot", IMAGEFORMAT_JPEG, true, 0x00010001,
         "session shot"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.filename);
        // The origin is taken when the object is created, so the task name has to be in place
        // before that call.
        string_copy_cstr(device.task_name, c.task);
        InfoScope s;
        // Handle 7 is used in every round. Creating an object directly returns a new one each
        // time; the test of duplicates further down goes through mtp_device_object_added, which
        // recognises a repeated handle.
        make_info(s.info, c.filename, c.format, 1234, 7);
        mtpobject_t* o = mtp_device_create_object(device, s.info, c.in_memory, false);
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(mtpobject_photo(*o).format, c.image_format);
        EXPECT_EQ(mtpobject_photo(*o).is_image, c.is_image);
        EXPECT_EQ(mtpobject_photo(*o).storage_id, c.storage_id);
        EXPECT_STREQ(mtpobject_photo(*o).origin.cstr, c.origin);
        EXPECT_STREQ(mtpobject_photo(*o).original_name.cstr, c.filename);
        EXPECT_EQ(mtpobject_photo(*o).filesize, 1234u);
        EXPECT_EQ(mtpobject_photo(*o).location, PHOTOLOCATION_Camera);
        EXPECT_STREQ(mtpobject_photo(*o).owner.cstr, device.camera.key.cstr);
        // A uuid written as text has 32 hex digits and 4 hyphens, 36 characters in all.
        EXPECT_EQ(string_length(mtpobject_photo(*o).key), 36u) << "a new photo gets a uuid";
        EXPECT_TRUE(string_not_empty(mtpobject_photo(*o).computed_name)) << "a new photo is named";
        // There are two names: computed_name is planned at creation, while name stays empty until
        // a file is saved under it.
        EXPECT_TRUE(string_is_empty(mtpobject_photo(*o).name));
        EXPECT_TRUE(o->exists);
        EXPECT_EQ(o->in_memory, c.in_memory);
    }
    string_clear(device.task_name);
}

// Walks one list of objects through the three ways an ObjectInfo can be taken in: as a new photo
// of a capture, as a relink, and as a reshoot into an existing object. They differ in who gives
// the names and numbers, and in which of the device's maps are updated.
TEST_F(ObjectsTest, PhotosOfOneCaptureShareTheirNumbersAndARelinkOrReshootKeepsNames) {
    start();
    // With two photos per capture the places run 0, 1, 0: the raw file opens the first capture,
    // the JPEG closes it, and the third file opens the next one. The order of the three create
    // calls below is therefore part of the test.
    device.camera.photos_per_capture = 2;
    InfoScope raw, jpeg, next;
    make_info(raw.info, "IMG_0001.CR2", FMT_Unknown, 100, 1);
    make_info(jpeg.info, "IMG_0001.JPG", FMT_ExifJpeg, 100, 2);
    make_info(next.info, "IMG_0002.CR2", FMT_Unknown, 100, 3);
    mtpobject_t* first = mtp_device_create_object(device, raw.info, false, false);
    mtpobject_t* second = mtp_device_create_object(device, jpeg.info, false, false);
    mtpobject_t* third = mtp_device_create_object(device, next.info, false, false);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(second->capture_index, 1u);
    EXPECT_EQ(mtpobject_photo(*second).sequence_num, mtpobject_photo(*first).sequence_num);
    EXPECT_EQ(mtpobject_photo(*second).batch_num, mtpobject_photo(*first).batch_num);
    EXPECT_STREQ(mtpobject_photo(*second).session_name.cstr, mtpobject_photo(*first).session_name.cstr);
    EXPECT_EQ(third->capture_index, 0u);
    EXPECT_NE(mtpobject_photo(*third).sequence_num, mtpobject_photo(*first).sequence_num)
        << "the next capture is numbered anew";
    // A new object is filed twice, by its camera handle and by its photo key, and both maps have
    // to lead to the same object.
    EXPECT_EQ(device.objects_by_handle.at(2), second);
    EXPECT_EQ(device.objects_by_key.at(mtpobject_photo(*second).key.cstr), second);

    // A relink leaves the names to the catalogue.
    InfoScope card;
    make_info(card.info, "IMG_0100.JPG", FMT_ExifJpeg, 100, 9);
    // The last argument marks a relink. Such an object gets an owner but no computed name, session
    // or numbers, and is not put into the map by handle.
    mtpobject_t* relinked = mtp_device_create_object(device, card.info, false, true);
    ASSERT_NE(relinked, nullptr);
    EXPECT_TRUE(string_is_empty(mtpobject_photo(*relinked).computed_name));
    EXPECT_TRUE(string_is_empty(mtpobject_photo(*relinked).session_name));
    // The three numbers are checked through their sum: it is 0 when none of them was given.
    EXPECT_EQ(mtpobject_photo(*relinked).sequence_num + mtpobject_photo(*relinked).batch_num +
                  mtpobject_photo(*relinked).session_num,
              0u);
    EXPECT_STREQ(mtpobject_photo(*relinked).owner.cstr, device.camera.key.cstr);
    EXPECT_EQ(device.objects_by_handle.count(9), 0u) << "the relink files it itself";

    // A reshoot keeps the photo's identity; only computed_name's extension follows the new file.
    const std::string key = mtpobject_photo(*third).key.cstr;
    // Copied into strings of the test's own, because the reshoot writes into the same record and a
    // pointer into it would then show the new text.
    const std::string name = mtpobject_photo(*third).computed_name.cstr;
    const u32 sequence = mtpobject_photo(*third).sequence_num;
    // While reshoot_object is set, the next photo created does not become a new object: the call
    // returns this one, filled again from the new ObjectInfo. The count of photos since the last
    // capture goes back to 0 so that the new file is taken as the first of its capture.
    device.reshoot_object = third;
    device.photos_since_last_capture = 0;
    InfoScope again;
    make_info(again.info, "IMG_0003.CR3", FMT_Unknown, 200, 11);
    ASSERT_EQ(mtp_device_create_object(device, again.info, false, false), third);
    EXPECT_EQ(mtpobject_photo(*third).key.cstr, key);
    EXPECT_EQ(mtpobject_photo(*third).sequence_num, sequence);
    EXPECT_EQ(std::string(mtpobject_photo(*third).computed_name.cstr),
              name.substr(0, name.rfind('.')) + ".CR3");
    // The object moves in the map from handle 3 to handle 11. If the old entry stayed, a later
    // object reported under handle 3 would be taken for this one.
    EXPECT_EQ(device.objects_by_handle.count(3), 0u) << "the old handle is forgotten";
    EXPECT_EQ(device.objects_by_handle.at(11), third);
    device.reshoot_object = nullptr;
}

// A video the camera reports between the photos of one capture takes a place in the object list but
// is not counted into the capture: the capture's later photo is still named with its first, without
// an assertion; one whose first cannot be found (a list the counts do not explain) is named on its
// own, also without one.
TEST_F(ObjectsTest, AVideoBetweenThePhotosOfOneCaptureLeavesTheLaterPhotoNamedWithTheFirst) {
    // The four objects take places 0 to 3 in the list, with the video at place 1. Counted over
    // photos alone, the raw file is the second of its capture, although two objects stand before
    // it.
    start();
    device.camera.photos_per_capture = 2;
    InfoScope jpeg, video, raw, next;
    make_info(jpeg.info, "IMG_0001.JPG", FMT_ExifJpeg, 100, 1);
    make_info(video.info, "MVI_0002.MOV", 0xB982, 100, 2);
    make_info(raw.info, "IMG_0001.CR3", FMT_Unknown, 100, 3);
    make_info(next.info, "IMG_0003.JPG", FMT_ExifJpeg, 100, 4);
    // Collects the assertions raised from here on, so the test can require that there were none
    // and show the last one if there was.
    AssertCapture asserts;
    mtpobject_t* first = mtp_device_create_object(device, jpeg.info, false, false);
    mtpobject_t* clip = mtp_device_create_object(device, video.info, false, false);
    mtpobject_t* second = mtp_device_create_object(device, raw.info, false, false);
    mtpobject_t* third = mtp_device_create_object(device, next.info, false, false);
    ASSERT_TRUE(first && clip && second && third);
    EXPECT_FALSE(mtpobject_photo(*clip).is_image);
    // Place 2 less capture index 1 gives place 1, which is the video. Subtracting the two is thus
    // not enough to find the capture's first photo; the search has to step over objects that are
    // not images.
    EXPECT_EQ(second->owner_index, 2u);
    EXPECT_EQ(second->capture_index, 1u);
    EXPECT_EQ(mtpobject_photo(*second).sequence_num, mtpobject_photo(*first).sequence_num);
    EXPECT_EQ(mtpobject_photo(*second).batch_num, mtpobject_photo(*first).batch_num);
    EXPECT_EQ(third->capture_index, 0u) << "the video did not count: the capture ended with its second photo";
    EXPECT_NE(mtpobject_photo(*third).sequence_num, mtpobject_photo(*first).sequence_num);
    EXPECT_EQ(asserts.count(), 0u) << asserts.last();

    // The photo at the capture's place is not a capture's first (a list the counts do not explain):
    // the later photo is numbered on its own.
    third->capture_index = 1;
    // The stray photo gets place 4 and capture index 1, but the photo before it, at place 3, now
    // claims index 1 as well. No first photo with index 0 is found there, so the stray one gets
    // numbers of its own.
    InfoScope stray;
    make_info(stray.info, "IMG_0003.CR3", FMT_Unknown, 100, 5);
    mtpobject_t* fourth = mtp_device_create_object(device, stray.info, false, false);
    ASSERT_NE(fourth, nullptr);
    EXPECT_EQ(fourth->capture_index, 1u);
    EXPECT_NE(mtpobject_photo(*fourth).sequence_num, mtpobject_photo(*third).sequence_num);
    // Puts back the index changed by hand, so the list is consistent again when the fixture closes
    // the device.
    third->capture_index = 0;
    EXPECT_EQ(asserts.count(), 0u) << asserts.last();
}

// ---- saving ----

TEST_F(ObjectsTest, SaveFromMemoryTakesTheWholePayloadOrFails) {
    start();
    const Bytes bytes = pattern_bytes(5000);
    struct Case {
        const char* what;
        u32 announced;
        bool saved;
    };
    // The payload is 5000 bytes in each row. More than announced is accepted and saved whole, so
    // 4990 gives a file of 5000 bytes; less than announced, as with 5010, means that part of the
    // photo is missing and the save fails.
    const Case cases[] = {
        {"exact", 5000, true},
        {"10 bytes longer than announced", 4990, true},
        {"shorter than announced", 5010, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(LOGCATEGORY_Camera);
        InfoScope s;
        make_info(s.info, "DATA.BIN", FMT_Unknown, c.announced, 1);
        // The announced size reaches the save through the object, the real one through the
        // transfer buffer; the save compares the two.
        mtpobject_t* o = mtp_device_create_object(device, s.info, false, false);
        TransferScope transfer(bytes);
        EXPECT_EQ(mtpobject_save_buffer(*o, device, transfer.buffer), c.saved);
        EXPECT_EQ(o->is_saved, c.saved);
        if (c.saved) {
            // The record takes the size of what was written: in the second row it goes from the
            // announced 4990 to 5000.
            EXPECT_EQ(mtpobject_photo(*o).filesize, 5000u);
            EXPECT_EQ(mtpobject_photo(*o).location, PHOTOLOCATION_LocalDisk);
            EXPECT_EQ(file_bytes(mtpobject_photo(*o).filename.path.cstr), as_string(bytes));
            EXPECT_EQ(std::string(mtpobject_photo(*o).hash.cstr), hash_text(as_string(bytes)));
            EXPECT_EQ(std::string(mtpobject_photo(*o).filename.folder.cstr), photos());
        } else {
            // After a failed save the record must not point at a file: the path stays empty and
            // the location stays on the camera, where the photo still is.
            EXPECT_TRUE(string_is_empty(mtpobject_photo(*o).filename.path));
            EXPECT_EQ(mtpobject_photo(*o).location, PHOTOLOCATION_Camera);
        }
        // One text serves both outcomes and only its level differs: a warning when the longer
        // payload was saved, an error when the shorter one was refused. The exact size logs
        // neither.
        const std::string mismatch =
            "1] PTP download size mismatch: 5000 (expected " + std::to_string(c.announced) + ")";
        EXPECT_EQ(log.count(c.saved ? LOGLEVEL_Warning : LOGLEVEL_Error, mismatch),
                  c.announced != 5000 ? 1u : 0u);
    }
}

// Saving tries the download folder first and the fallback folder second. The folders are made
// unusable through a plain file in their place, which stops the save whatever rights the test runs
// with.
TEST_F(ObjectsTest, SaveFromMemoryFallsBackAndFailsWithEmptyNames) {
    start();
    // A plain file where a folder should be: nothing can be written below it.
    ASSERT_TRUE(m_folder.write("blocked", "x"));
    const std::string blocked = m_folder.file("blocked");
    struct Case {
        const char* what;
        std::string download;
        std::string fallback;
        std::string lands; // "" : not saved
    };
    // In the last row the fallback lies below the same plain file, so it cannot be created either
    // and no folder is left to try.
    const Case cases[] = {
        {"download folder", m_folder.file("photos"), m_folder.file("fallback"), m_folder.file("photos")},
        {"fallback folder", blocked, m_folder.file("fallback"), m_folder.file("fallback")},
        {"neither", blocked, blocked + "/sub", ""},
    };
    const Bytes bytes = pattern_bytes(300);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The options are applied before the object is created and saved, so each row's folders
        // hold for the whole of its round.
        setFolders(c.download, c.fallback);
        InfoScope s;
        make_info(s.info, "DATA.BIN", FMT_Unknown, 300, 1);
        mtpobject_t* o = mtp_device_create_object(device, s.info, false, false);
        TransferScope transfer(bytes);
        const bool saved = mtpobject_save_buffer(*o, device, transfer.buffer);
        EXPECT_EQ(saved, !c.lands.empty());
        if (saved) {
            EXPECT_EQ(std::string(mtpobject_photo(*o).filename.folder.cstr), c.lands);
            EXPECT_EQ(file_bytes(mtpobject_photo(*o).filename.path.cstr), as_string(bytes));
        } else {
            // With no file written, both the name and the path have to be empty; a name left over
            // from the failed tries would describe a file that does not exist.
            EXPECT_TRUE(string_is_empty(mtpobject_photo(*o).name));
            EXPECT_TRUE(string_is_empty(mtpobject_photo(*o).filename.path));
        }
    }
}

// The orientation is not known from the ObjectInfo, so it is read from the file's own data during
// the save. A real JPEG is encoded for this, since the byte patterns used elsewhere hold no image.
TEST_F(ObjectsTest, SavedPhotoTakesTheImageOrientationAndAVideoHasNoHash) {
    start();
    // A JPEG whose EXIF says it is turned.
    pixels_t pixels;
    pixels_init(pixels);
    // The pixels are 16 by 8 and carry the rotation as a mark. The encoder writes that mark into
    // the JPEG, and the save has to find it there.
    ASSERT_TRUE(pixels_alloc(pixels, 16, 8, PIXELFORMAT_RGBA_8888, ORIENTATION_Rotate90));
    u64 stride = 0;
    u8* rows = nullptr;
    ASSERT_TRUE(pixels_lock(pixels, nullptr, &stride, &rows));
    // Counts in bytes: stride is the length of a row with its padding, so stride times 8 covers
    // all eight rows.
    for (u64 i = 0; i < stride * 8; ++i)
        rows[i] = u8(i * 5);
    pixels_unlock(pixels);
    BufferScope jpeg;
    {
        ImageContext image(true);
        ASSERT_TRUE(image.encode(IMAGEFORMAT_JPEG, pixels, jpeg));
    }
    pixels_term(pixels);
    // Copied out of the encoder's buffer, since the announced size, the transfer payload and the
    // test camera's helpers work on Bytes.
    const Bytes jpeg_bytes(buffer_ptr(jpeg), buffer_ptr(jpeg) + buffer_num_bytes(jpeg));

    InfoScope photo, video;
    make_info(photo.info, "IMG_0001.JPG", FMT_ExifJpeg, u32(jpeg_bytes.size()), 1);
    make_info(video.info, "MVI_0002.MOV", FMT_MOV, 64, 2);
    mtpobject_t* p = mtp_device_create_object(device, photo.info, false, false);
    mtpobject_t* v = mtp_device_create_object(device, video.info, false, false);
    EXPECT_EQ(mtpobject_photo(*p).orientation, ORIENTATION_None) << "photos start unturned";
    // The video's 64 bytes are a plain pattern and no real MOV; the save accepts them all the
    // same, as the checks below show.
    TransferScope pt(jpeg_bytes), vt(pattern_bytes(64));
    ASSERT_TRUE(mtpobject_save_buffer(*p, device, pt.buffer));
    ASSERT_TRUE(mtpobject_save_buffer(*v, device, vt.buffer));
    EXPECT_EQ(mtpobject_photo(*p).orientation, ORIENTATION_Rotate90);
    // Width and height are those of the stored pixels, 16 by 8. They are not swapped for the
    // quarter turn, which the orientation field states on its own.
    EXPECT_EQ(mtpobject_photo(*p).width, 16u);
    EXPECT_EQ(mtpobject_photo(*p).height, 8u);
    EXPECT_TRUE(string_not_empty(mtpobject_photo(*p).hash));
    EXPECT_TRUE(string_is_empty(mtpobject_photo(*v).hash)) << "videos are not hashed";
    EXPECT_TRUE(v->is_saved);
}

// A streamed save has two steps. mtpobject_save opens a temporary file beside the final place and
// notes its path in the object's record; mtpobject_finish_save then either gives it a free name or
// removes it. One object goes through a failed stream, a short one and a whole one, so a failure
// must leave it fit for another try.
TEST_F(ObjectsTest, StreamedSaveWritesATemporaryFileThatTakesAFreeNameOnlyWhenWhole) {
    start();
    InfoScope s;
    make_info(s.info, "MVI_0001.MOV", FMT_MOV, 1000, 1);
    mtpobject_t* o = mtp_device_create_object(device, s.info, false, false);
    // A file already holding the photo's name is never written nor replaced.
    FilepathScope taken;
    String taken_name;
    // Asks for the path the photo would get in an empty folder. A file is then put exactly there,
    // so the save is forced to look for another name.
    ASSERT_TRUE(camera_make_photo_path(String(photos().c_str()), mtpobject_photo(*o).computed_name,
                                       mtpobject_photo(*o).extension, false, taken_name, taken));
    ASSERT_TRUE(m_folder.write(std::string("photos/") + taken_name.cstr, "keep me"));

    const Bytes bytes = pattern_bytes(1000);
    struct Case {
        const char* what;
        size_t written;
        bool success;
    };
    // The announced size is 1000. The middle row reports success with 999 bytes written, so the
    // caller's word is not enough: the finish has to compare the sizes as well.
    const Case cases[] = {{"stream failed", 500, false}, {"short stream", 999, true}, {"whole", 1000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileScope file;
        ASSERT_TRUE(mtpobject_save(*o, file));
        const std::string temp = mtpobject_record(*o).temp_path.cstr;
        // Searching from position 0 only makes this a test for the start of the text: the
        // temporary name is the wished path, a dot and something more. It is built from the wished
        // name even though a file already holds that name.
        ASSERT_EQ(temp.rfind(std::string(taken.path.cstr) + ".", 0), 0u) << temp;
        ASSERT_EQ(std::fwrite(bytes.data(), 1, c.written, file_handle(file)), c.written);
        // Flushed so that the bytes leave the C library's buffer and are in the file itself before
        // the folder is looked at.
        ASSERT_EQ(std::fflush(file_handle(file)), 0);
        // While the bytes stream in, no file but the temporary one holds any of them.
        EXPECT_EQ(m_folder.list("photos"),
                  std::string(taken_name.cstr) + " " + temp.substr(temp.rfind('/') + 1));
        // The third argument is the transfer's own result; the file takes its final name only if
        // that is true and the size is right.
        const bool saved = mtpobject_finish_save(*o, file, c.success);
        EXPECT_EQ(saved, c.written == bytes.size());
        EXPECT_FALSE(filesys_exists(temp.c_str())) << "the temporary file is gone either way";
        if (saved) {
            const std::string path = mtpobject_photo(*o).filename.path.cstr;
            // The saved photo must have moved to another name, since the wished one belongs to the
            // file written before the loop.
            EXPECT_NE(path, std::string(taken.path.cstr));
            EXPECT_EQ(file_bytes(path), as_string(bytes));
            EXPECT_EQ(mtpobject_photo(*o).location, PHOTOLOCATION_LocalDisk);
            EXPECT_EQ(m_folder.list("photos"),
                      std::string(taken_name.cstr) + " " + mtpobject_photo(*o).name.cstr);
        } else {
            EXPECT_EQ(m_folder.list("photos"), std::string(taken_name.cstr))
                << "a failed download leaves no file";
        }
    }
    // Read after all three rounds: neither the two failures nor the success touched the file that
    // was there first.
    EXPECT_EQ(file_bytes(taken.path.cstr), "keep me");
}

// The fields of a photo record, by name, as text.
std::vector<std::pair<std::string, std::string>> record_fields(const photo_t& p) {
    // A string that was never set may have no text pointer, and building a std::string from a null
    // pointer is undefined. Null is read as "", so an unset and an emptied field compare equal.
    auto text = [](const string_t& t) { return std::string(t.cstr ? t.cstr : ""); };
    // Fields are paired with their names so that a failed comparison shows which one differs.
    // Owner, session, shooting values and numbers are left out here; every_field adds them.
    return {{"key", text(p.key)},
            {"location", std::to_string(p.location)},
            {"name", text(p.name)},
            {"filename", text(p.filename.path)},
            {"hash", text(p.hash)},
            {"filesize", std::to_string(p.filesize)},
            {"width", std::to_string(p.width)},
            {"height", std::to_string(p.height)},
            {"orientation", std::to_string(p.orientation)},
            {"format", std::to_string(p.format)},
            {"original_name", text(p.original_name)},
            {"original_path", text(p.original_path)},
            {"computed_name", text(p.computed_name)},
            {"extension", text(p.extension)},
            {"date_captured", text(p.date_captured)},
            {"persistent_id", text(p.persistent_id)},
            {"barcode_info", text(p.barcode_info)},
            {"barcode_format", text(p.barcode_format)},
            {"barcode_location", std::to_string(p.barcode_location.left()) + "," +
                                     std::to_string(p.barcode_location.top()) + "," +
                                     std::to_string(p.barcode_location.right()) + "," +
                                     std::to_string(p.barcode_location.bottom())},
            {"storage_id", std::to_string(p.storage_id)},
            {"is_image", std::to_string(p.is_image)},
            {"is_scanned", std::to_string(p.is_scanned)}};
}

// Three steps on one object: a reshoot that fails, a later request that fetches the same new shot,
// and a reshoot that succeeds at once. Sizes of 400, 500 and 600 bytes with different patterns
// show which shot a file holds.
TEST_F(ObjectsTest, AReshootKeepsTheEarlierFileUntilTheNewOneIsSaved) {
    start();
    // Records the pauses made between the attempts of a failing download, which
    // LargeImagesAndVideosAreStreamedOthersReadWhole checks in detail.
    SleepRecorder pauses;
    const Bytes old_bytes = pattern_bytes(400, 3);
    TestObject earlier = test_object_bytes(old_bytes, "IMG_0001.JPG");
    earlier.info.capture_date = "20260101T101010";
    announce(earlier);
    ASSERT_EQ(numObjects(), 1u);
    mtpobject_t* o = object(0);
    downloadAll();
    ASSERT_TRUE(o->is_saved);
    const std::string path = mtpobject_photo(*o).filename.path.cstr;
    ASSERT_EQ(file_bytes(path), as_string(old_bytes));
    // Taken as text, so it keeps the earlier shot's values while the object's record is filled
    // with the new one.
    const auto earlier_record = record_fields(mtpobject_photo(*o));

    // A reshoot whose transfer fails on every attempt: the earlier file stays, and the record is the
    // earlier shot's again, whole.
    const Bytes new_bytes = pattern_bytes(500, 9);
    TestObject shot = test_object_bytes(new_bytes, "IMG_0002.JPG");
    shot.info.capture_date = "20260202T202020";
    device.reshoot_object = o;
    device.photos_since_last_capture = 0;
    // With times at -1 the fault answers each GetObject until clearFaults, so all the attempts of
    // this download fail.
    camera.addFault(TestFault{.operation = OP_GetObject, .times = -1, .response = 0x2009});
    const u32 failed = announce(shot);
    // Cleared before the download runs. From here on the object itself has to know that an earlier
    // file and an earlier record must be restored if the transfer fails.
    device.reshoot_object = nullptr;
    ASSERT_EQ(numObjects(), 1u) << "the reshoot re-fills the object";
    EXPECT_TRUE(filesys_exists(path.c_str())) << "kept until the new file is saved";
    downloadAll();
    camera.clearFaults();
    // The count covers the whole test so far: one transfer for the first shot and three for the
    // failed reshoot.
    EXPECT_EQ(calls(OP_GetObject), 4u) << "one download, three attempts, after the first";
    EXPECT_FALSE(o->is_saved);
    EXPECT_EQ(record_fields(mtpobject_photo(*o)), earlier_record)
        << "the published record is the earlier shot's";
    EXPECT_EQ(file_bytes(path), as_string(old_bytes));
    // Record and ObjectInfo differ on purpose now: the record describes the file on disk, the
    // ObjectInfo the shot waiting on the camera. The new handle kept here is what lets the next
    // request transfer the right shot.
    EXPECT_EQ(mtpobject_info(*o).handle, failed) << "the ObjectInfo keeps the new shot";

    // A later Download request fetches the new shot and replaces the earlier file, as the reshoot
    // would have.
    ASSERT_TRUE(mtp_device_request_download(device, o, 0));
    downloadAll();
    ASSERT_TRUE(o->is_saved);
    EXPECT_EQ(mtpobject_photo(*o).location, PHOTOLOCATION_LocalDisk);
    // Once the new file is saved, the record changes over to the new shot: its original name, its
    // size and its content.
    EXPECT_EQ(std::string(mtpobject_photo(*o).original_name.cstr), "IMG_0002.JPG");
    EXPECT_EQ(mtpobject_photo(*o).filesize, 500u);
    EXPECT_EQ(file_bytes(mtpobject_photo(*o).filename.path.cstr), as_string(new_bytes));

    // A reshoot that succeeds replaces the file at once.
    const Bytes third_bytes = pattern_bytes(600, 5);
    device.reshoot_object = o;
    device.photos_since_last_capture = 0;
    announce(test_object_bytes(third_bytes, "IMG_0003.JPG"));
    device.reshoot_object = nullptr;
    downloadAll();
    EXPECT_TRUE(o->is_saved);
    EXPECT_EQ(file_bytes(mtpobject_photo(*o).filename.path.cstr), as_string(third_bytes));
    // The folder holds one file under the photo's present name, so the files of both earlier shots
    // are gone.
    EXPECT_EQ(m_folder.list("photos"), std::string(mtpobject_photo(*o).name.cstr))
        << "one file, no stray copy";
}

// A reshoot's earlier file may have moved away since (the photo was renamed) while another photo took
// its path: a file the catalogue names as another photo's saved file is neither removed after the new
// shot is saved nor replaced by it. A file the catalogue names as this photo's own is replaced.
TEST_F(ObjectsTest, AReshootNeitherRemovesNorReplacesAFileTheCatalogueNamesAsAnotherPhotos) {
    start();
    struct Case {
        const char* what;
        bool another; // the catalogue names the earlier path as another photo's file (else as this one's)
        bool renamed; // the photo took another name since its earlier shot
    };
    // Only the uuid in the catalogue decides whose file the path is. The second row is the hard
    // one: the new shot wants the very path that now belongs to another photo and has to take a
    // different name.
    const Case cases[] = {
        {"renamed, the old path another photo's", true, true},
        {"the same name, its path another photo's", true, false},
        {"the same name, its path its own", false, false},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++index;
        // Lengths and names carry the round's number, so the files of the three rounds cannot be
        // mistaken for each other.
        announce(
            test_object_bytes(pattern_bytes(400 + index, 3), "IMG_000" + std::to_string(index) + ".JPG"));
        mtpobject_t* o = object(numObjects() - 1);
        downloadAll();
        ASSERT_TRUE(o->is_saved);
        const std::string path = mtpobject_photo(*o).filename.path.cstr;
        const std::string key = mtpobject_photo(*o).key.cstr;
        // For the photo's own file the row gets the photo's key; otherwise it gets a key that no
        // object of this device has.
        const std::string owner = c.another ? "another-" + std::to_string(index) : key;
        sql("INSERT INTO photos (uuid, filename, is_saved, location) VALUES ('" + owner + "', '" + path +
            "', 1, 'Local Disk');");
        if (c.another) {
            // Replaces the content in place, as if another photo had taken the path. The stream is
            // a temporary, so it is closed at the end of the statement and the next line reads the
            // finished file.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << "other photo";
            ASSERT_EQ(file_bytes(path), "other photo");
        }
        // The reshoot keeps computed_name apart from its extension, so changing it here makes the
        // new shot ask for a different path than the earlier file's.
        if (c.renamed) {
            string_copy_cstr(mtpobject_photo(*o).computed_name, ("renamed" + std::to_string(index)).c_str());
        }

        LogCapture log(LOGCATEGORY_Camera);
        const Bytes new_bytes = pattern_bytes(500 + index, 9);
        device.reshoot_object = o;
        device.photos_since_last_capture = 0;
        announce(test_object_bytes(new_bytes, "IMG_010" + std::to_string(index) + ".JPG"));
        device.reshoot_object = nullptr;
        downloadAll();
        ASSERT_TRUE(o->is_saved);
        const std::string saved = mtpobject_photo(*o).filename.path.cstr;
        EXPECT_EQ(file_bytes(saved), as_string(new_bytes));
        // The warning names the earlier path and is due in both rows where another photo owns it,
        // also where the photo kept its name.
        const std::string warning = "earlier file of reshot photo kept, it is another photo's now: " + path;
        if (c.another) {
            EXPECT_NE(saved, path) << "the new shot takes a name of its own";
            EXPECT_EQ(file_bytes(path), "other photo");
            EXPECT_EQ(log.count(LOGLEVEL_Warning, warning), 1u) << log.text();
        } else {
            // When the file is the photo's own, the new shot goes to the very same path, with no
            // number or other addition to the name.
            EXPECT_EQ(saved, path) << "the earlier file is replaced";
            EXPECT_EQ(log.count(LOGLEVEL_Warning, warning), 0u) << log.text();
        }
    }
}

// Every field of an object's record, the ObjectInfo's included, as text.
std::vector<std::pair<std::string, std::string>> every_field(const mtpobject_t& object) {
    const photo_t& p = mtpobject_photo(object);
    const mtpobjectinfo_t& i = mtpobject_info(object);
    auto text = [](const string_t& t) { return std::string(t.cstr ? t.cstr : ""); };
    // Both the microsecond value and the separate parts are written out, so a date that comes back
    // with only one of them right is still noticed.
    auto date = [](const datetime_t& d) {
        return std::to_string(d.us) + " " + std::to_string(d.year) + "-" + std::to_string(d.month) + "-" +
               std::to_string(d.day) + " " + std::to_string(d.hour) + ":" + std::to_string(d.minute) + ":" +
               std::to_string(d.second) + "." + std::to_string(d.microsecond);
    };
    // Builds on record_fields, then adds the rest of the photo and the ObjectInfo. Reading either
    // part of a compact object rebuilds it, so calling this function ends the compact state.
    auto fields = record_fields(p);
    const std::pair<std::string, std::string> more[] = {
        {"owner", text(p.owner)},
        {"session_name", text(p.session_name)},
        {"origin", text(p.origin)},
        {"aperture", text(p.aperture)},
        {"shutter_speed", text(p.shutter_speed)},
        {"iso", text(p.iso)},
        {"focal_length", text(p.focal_length)},
        {"filename parts", text(p.filename.folder) + "|" + text(p.filename.name) + "|" +
                               text(p.filename.stem) + "|" + text(p.filename.ext)},
        {"backup_status", std::to_string(p.backup_status)},
        {"is_hidden", std::to_string(p.is_hidden)},
        {"numbers", std::to_string(p.batch_num) + " " + std::to_string(p.sequence_num) + " " +
                        std::to_string(p.session_num) + " " + std::to_string(p.rating)},
        {"info.filename", text(i.filename)},
        {"info.persistent_id", text(i.persistent_id)},
        {"info.numbers", std::to_string(i.protocol) + " " + std::to_string(i.handle) + " " +
                             std::to_string(i.storage_id) + " " + std::to_string(i.format) + " " +
                             std::to_string(i.protection) + " " + std::to_string(i.num_bytes) + " " +
                             std::to_string(i.thumb_format) + " " + std::to_string(i.thumb_num_bytes) + " " +
                             std::to_string(i.thumb_width) + " " + std::to_string(i.thumb_height) + " " +
                             std::to_string(i.width) + " " + std::to_string(i.height) + " " +
                             std::to_string(i.depth) + " " + std::to_string(i.parent_object) + " " +
                             std::to_string(i.association_type) + " " + std::to_string(i.association_desc) +
                             " " + std::to_string(i.seq_num)},
        {"info.capture_date", date(i.capture_date)},
        {"info.modification_date", date(i.modification_date)},
    };
    fields.insert(fields.end(), std::begin(more), std::end(more));
    return fields;
}

// The bytes the heap holds for the program (the sanitizer's count under a sanitizer).
u64 heap_bytes() {
#if QM_HEAP_COUNT_FROM_SANITIZER
    // Both branches count bytes allocated at this moment in the whole program, so only the
    // difference between two calls means something, and nothing else may be allocated or freed in
    // between.
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// A saved photo kept for the day costs little more than its texts once compacted, and reads back
// every field as it was; its key is read without rebuilding the record.
TEST_F(ObjectsTest, ASavedPhotoIsCompactedToLittleMoreThanItsTextsAndReadsBackEveryField) {
    start();
    announce(test_object_bytes(pattern_bytes(300), "IMG_0001.JPG"));
    mtpobject_t* o = object(0);
    // Resetting the counters is the step that compacts the photos listed as changed. This one is
    // listed but not yet saved, and so it stays whole.
    mtp_device_reset_counters(device);
    EXPECT_FALSE(mtpobject_is_compact(*o)) << "not saved yet: kept whole";
    downloadAll();
    ASSERT_TRUE(o->is_saved);
    // Every field not set by the camera or the save gets a value of its own.
    photo_t& p = mtpobject_photo(*o);
    // These references lead into the whole record, which compacting frees. They are used up to the
    // snapshot below and not after it.
    string_copy_cstr(p.session_name, "Session A");
    string_copy_cstr(p.aperture, "f/8");
    string_copy_cstr(p.shutter_speed, "1/125");
    string_copy_cstr(p.iso, "ISO 200");
    string_copy_cstr(p.focal_length, "50mm");
    string_copy_cstr(p.barcode_info, "SKU-4711");
    string_copy_cstr(p.barcode_format, "QRCode");
    string_copy_cstr(p.persistent_id, "0123456789abcdef0123456789abcdef");
    // Fractions that a float holds exactly, so the text compared afterwards cannot differ through
    // rounding.
    p.barcode_location.set(1.5f, 2.5f, 30.25f, 40.75f);
    p.backup_status = BackupStatus(2);
    p.is_hidden = true;
    p.is_scanned = true;
    p.rating = 4;
    p.batch_num = 7;
    p.session_num = 9;
    mtpobjectinfo_t& info = mtpobject_info(*o);
    info.thumb_width = 160;
    info.depth = 24;
    info.association_desc = 3;
    datetime_set(info.modification_date, 2026, 3, 4, 5, 6, 7, 0);
    const auto before = every_field(*o);
    const std::string key = mtpobject_photo(*o).key.cstr;
    // The photo is put on the list of changed objects by hand, because the reset looks there for
    // photos to compact.
    array_append(device.changed_objects, o);

    // Measured after the snapshot and the key were made, so their memory is in both counts and
    // drops out of the difference.
    const u64 whole = heap_bytes();
    mtp_device_reset_counters(device);
    const u64 compact = heap_bytes();
    ASSERT_TRUE(mtpobject_is_compact(*o));
    EXPECT_GE(whole - compact, 1024u) << "the whole record is freed";
    // The order of these checks matters: reading the key has to leave the photo compact, while the
    // full comparison further down rebuilds it.
    EXPECT_STREQ(mtpobject_key(*o), key.c_str());
    EXPECT_TRUE(mtpobject_is_compact(*o)) << "the key is read from the compact form";
    EXPECT_EQ(device.objects_by_key.at(key), o);

    // Reading the record is what rebuilds it; the next line shows that the photo is whole from
    // then on, until it is compacted again.
    EXPECT_EQ(every_field(*o), before) << "rebuilt field for field";
    EXPECT_FALSE(mtpobject_is_compact(*o));

    // A photo on its own, with texts of the usual lengths: once compact it holds little more than
    // its texts.
    const u64 start_bytes = heap_bytes();
    // This object belongs to no device, so no list or map takes part in the measurement, and the
    // test has to delete it itself.
    mtpobject_t* alone = mtpobject_new();
    ASSERT_NE(alone, nullptr);
    photo_t& a = mtpobject_photo(*alone);
    const std::pair<string_t*, const char*> texts[] = {
        {&a.key, "6f1c2a9e-4b7d-4e0a-9c1f-2d3e4f5a6b7c"},
        {&a.owner, "Canon|Canon EOS R5|012345678901"},
        {&a.name, "Session A_0001_0007.jpg"},
        {&a.computed_name, "Session A_0001_0007"},
        {&a.original_name, "IMG_0001.JPG"},
        {&a.original_path, "/DCIM/100CANON/IMG_0001.JPG"},
        {&a.date_captured, "2026-12-16T06:45:52"},
        {&a.origin, "shoot"},
        {&a.hash, "1A2B3C4D"},
        {&a.extension, ".jpg"},
        {&a.persistent_id, "0123456789abcdef0123456789abcdef"},
        {&mtpobject_info(*alone).filename, "IMG_0001.JPG"},
        {&mtpobject_info(*alone).persistent_id, "0123456789abcdef0123456789abcdef"},
    };
    // Adds up the bare text lengths without end marks. With the path, the texts come to 323 bytes,
    // so the limit below allows the compact photo 835 bytes in all.
    u64 text_bytes = 0;
    for (const auto& [text, value] : texts) {
        ASSERT_TRUE(string_copy_cstr(*text, value));
        text_bytes += std::strlen(value);
    }
    const char* path = "/home/studio/Pictures/Orvanta/Session A/Session A_0001_0007.jpg";
    // The path is counted once, although the file path also offers folder, name, stem and
    // extension. Storing these parts separately would use up the allowance.
    filepath_set(a.filename, path);
    text_bytes += std::strlen(path);
    // A photo not yet saved is kept whole, so this one is marked as saved before it is compacted.
    alone->is_saved = true;
    mtpobject_compact(*alone);
    ASSERT_TRUE(mtpobject_is_compact(*alone));
    // The starting count was taken before the object was made, so this covers the object itself as
    // well as its compact form.
    const u64 held = heap_bytes() - start_bytes;
    EXPECT_LE(held, text_bytes + 512) << "texts: " << text_bytes << " bytes";
    // The stem was never set on its own; it has to come back from the path when the record is
    // rebuilt.
    EXPECT_STREQ(mtpobject_photo(*alone).filename.stem.cstr, "Session A_0001_0007");
    mtpobject_delete(alone);
}

// A compact photo is used as a whole one: deleted from the card, downloaded again when its file is
// gone, and reshot into the same photo.
TEST_F(ObjectsTest, ACompactPhotoIsDeletedDownloadedAndReshotAsAWholeOne) {
    start();
    // Three sizes and three patterns, so each file can be told from the others by its content.
    const Bytes bytes[] = {pattern_bytes(300, 1), pattern_bytes(310, 2), pattern_bytes(320, 3)};
    u32 handles[3] = {};
    for (int i = 0; i < 3; ++i)
        handles[i] =
            announce(test_object_bytes(bytes[i], ("IMG_000" + std::to_string(i + 1) + ".JPG").c_str()));
    downloadAll();
    ASSERT_EQ(numObjects(), 3u);
    for (u64 i = 0; i < 3; ++i) {
        ASSERT_TRUE(object(i)->is_saved);
        // Listed as changed for the reset below, which compacts the three saved photos in one go.
        array_append(device.changed_objects, object(i));
    }
    mtp_device_reset_counters(device);
    for (u64 i = 0; i < 3; ++i)
        ASSERT_TRUE(mtpobject_is_compact(*object(i)));

    // Delete: the card copy goes, the saved file stays.
    mtpobject_t* deleted = object(0);
    // Works on the compact object directly. Afterwards exists is false, which speaks of the copy
    // on the camera; the location still says local disk.
    ASSERT_TRUE(mtp_device_delete_object(device, deleted));
    EXPECT_FALSE(camera.object(handles[0]).has_value());
    EXPECT_FALSE(deleted->exists);
    EXPECT_EQ(mtpobject_photo(*deleted).location, PHOTOLOCATION_LocalDisk);
    EXPECT_EQ(file_bytes(mtpobject_photo(*deleted).filename.path.cstr), as_string(bytes[0]));

    // Download: its file gone, the photo is transferred again into an equal file.
    mtpobject_t* again = object(1);
    // Reading the path rebuilds the record, so the photo has to be listed and compacted once more
    // before the part under test.
    const std::string path = mtpobject_photo(*again).filename.path.cstr;
    array_append(device.changed_objects, again);
    mtp_device_reset_counters(device);
    ASSERT_TRUE(mtpobject_is_compact(*again));
    ASSERT_TRUE(filesys_delete(path.c_str()));
    camera.clearTransactions();
    // The entry is made by hand and given straight to the download, without the queue.
    mtpdevicedownload_t entry{0, again, 0};
    EXPECT_TRUE(mtp_device_download_object(device, entry));
    EXPECT_EQ(calls(OP_GetObject), 1u);
    EXPECT_EQ(file_bytes(mtpobject_photo(*again).filename.path.cstr), as_string(bytes[1]));

    // Reshoot: the new shot re-fills the photo under its key, its file replaces the earlier one.
    mtpobject_t* reshot = object(2);
    // The key can be read without rebuilding, but the path on the next line cannot, which is why
    // this photo is compacted again as well.
    const std::string key = mtpobject_key(*reshot);
    const std::string earlier = mtpobject_photo(*reshot).filename.path.cstr;
    ASSERT_EQ(file_bytes(earlier), as_string(bytes[2]));
    array_append(device.changed_objects, reshot);
    mtp_device_reset_counters(device);
    ASSERT_TRUE(mtpobject_is_compact(*reshot));
    ASSERT_TRUE(mtp_device_reshoot(device, reshot, 3));
    const Bytes new_bytes = pattern_bytes(400, 9);
    const u32 shot = announce(test_object_bytes(new_bytes, "IMG_0004.JPG"));
    // Ends the reshoot once its one photo has arrived, as a driver does after a capture; the
    // download follows on the queue.
    mtp_device_capture_finished(device, true);
    downloadAll();
    ASSERT_EQ(numObjects(), 3u) << "the reshoot re-fills the object";
    EXPECT_TRUE(reshot->is_saved);
    EXPECT_EQ(std::string(mtpobject_photo(*reshot).key.cstr), key);
    EXPECT_EQ(mtpobject_info(*reshot).handle, shot);
    EXPECT_EQ(file_bytes(mtpobject_photo(*reshot).filename.path.cstr), as_string(new_bytes));
    EXPECT_EQ(std::string(mtpobject_photo(*reshot).original_name.cstr), "IMG_0004.JPG");
    // Two outcomes are fine: the earlier path is gone, or the new shot's file has taken it. What
    // must not be left is the old content under the old path.
    EXPECT_FALSE(filesys_exists(earlier.c_str()) && file_bytes(earlier) == as_string(bytes[2]))
        << "the earlier shot's file is replaced";
}

// A sync hook that records the folders synced, and fails their syncs when asked; the sync of the
// folder `fail_once` fails once, unrecorded.
struct FolderSyncs {
    // The hook receives nothing but a file descriptor, so what it records and the failures asked
    // of it are static. They outlast a test, so each user clears them before installing the hook.
    static inline std::vector<std::string> synced;
    static inline bool fail = false;
    static inline std::string fail_once;
    static int sync(int fd) {
        struct stat st {};
        // Only folders are recorded or made to fail. The descriptor of a file goes straight on to
        // the real fsync, so the photo's own data is synced normally.
        if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            // The path behind the descriptor is read from its link in /proc. readlink writes no
            // end mark, so the text is built from the returned length. The result is a resolved
            // path, which is why the tests compare it with canonical ones.
            char target[4096];
            const ssize_t n =
                ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
            const std::string path = n > 0 ? std::string(target, size_t(n)) : std::string();
            if (!fail_once.empty() && path == fail_once) {
                // Cleared before returning, so the next sync of the same folder goes through. This
                // is how a first try fails and a second one succeeds.
                fail_once.clear();
                errno = EIO;
                return -1;
            }
            // The folder is noted before the general failure is applied, so in the failing rounds
            // the list shows attempts, not successes.
            if (n > 0) synced.push_back(path);
            if (fail) {
                errno = EIO;
                return -1;
            }
        }
        return ::fsync(fd);
    }
};

// The regular files below a folder, as paths relative to it.
std::vector<std::string> files_below(const std::string& folder) {
    std::vector<std::string> out;
    // With an error code the iterator over a missing folder is simply at its end, so a folder that
    // was never created gives an empty list and no exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file()) out.push_back(std::filesystem::relative(entry.path(), folder).string());
    return out;
}

// In Disk mode a photo is deleted from the card after its download, so its file must be able to
// survive a power loss by then. Three situations are tried, each with a whole and a streamed save:
// all syncs failing, only the folder syncs failing, and all going through.
TEST_F(ObjectsTest, ACardCopyIsDeletedOnlyAfterItsFileIsDurable) {
    start(STORAGEMODE_Disk);
    SleepRecorder pauses;
    device.partial_transfer_size = 100;
    struct Case {
        const char* what;
        TestObject object;
    };
    const Case cases[] = {
        {"whole photo", test_object_bytes(pattern_bytes(300), "IMG_0001.JPG")},
        {"streamed video", test_object_bytes(pattern_bytes(300), "MVI_0001.MOV", FMT_MOV)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const u32 handle = announce(c.object);
        // Fails each sync, of files and folders alike, with an I/O error. The download must then
        // count as not saved, although the bytes were written.
        filehooks().fsync = [](int) {
            errno = EIO;
            return -1;
        };
        downloadAll();
        // The hooks are shared by the whole program, so they are put back as soon as the download
        // is over.
        filehooks_reset();
        mtpobject_t* o = object(numObjects() - 1);
        EXPECT_FALSE(o->is_saved);
        EXPECT_TRUE(camera.object(handle).has_value()) << "the card copy stays";
        EXPECT_TRUE(o->exists);
        EXPECT_EQ(m_folder.list("photos"), "") << "no file that may not survive";
    }

    // A name that creates two folders: each of them, the download folder and its parent are synced
    // before the card copy goes.
    apply_camera_options([&](msgbuilder_t& b) {
        // The folders are given again together with the name expression. The slashes in the
        // expression make the save create two folders below the download folder.
        msgbuilder_add_str(b, CAMFIELD_DownloadPath, String(photos().c_str()));
        msgbuilder_add_str(b, CAMFIELD_FallbackPath, String(m_folder.file("fallback").c_str()));
        msgbuilder_add_str(b, CAMFIELD_FilenameExpression, String("shoot/roll/[S]"));
    });
    // From the innermost folder to the parent of the download folder. A new folder's entry is
    // stored in its parent, so each parent up to the first old one has to be synced as well.
    const std::vector<std::string> folders = {
        std::filesystem::canonical(m_folder.path()).string() + "/photos/shoot/roll",
        std::filesystem::canonical(m_folder.path()).string() + "/photos/shoot",
        std::filesystem::canonical(m_folder.path()).string() + "/photos",
        std::filesystem::canonical(m_folder.path()).string()};
    // A copy of the list is taken at the moment the delete reaches the camera. Looking at the list
    // after the download could not show whether the syncs came before the delete or after it.
    std::vector<std::string> synced_at_delete;
    camera.watchCalls([&](TestCamera&, const TestCall& call) {
        if (call.code == OP_DeleteObject) synced_at_delete = FolderSyncs::synced;
    });
    const Case into_folders[] = {
        {"whole photo into new folders", test_object_bytes(pattern_bytes(300, 4), "IMG_0002.JPG")},
        {"streamed video into new folders",
         test_object_bytes(pattern_bytes(300, 5), "MVI_0002.MOV", FMT_MOV)},
    };
    for (const Case& c : into_folders) {
        SCOPED_TRACE(c.what);
        // Both folders are removed so that the save has to create the whole chain again in each
        // round.
        std::filesystem::remove_all(photos());
        std::filesystem::remove_all(m_folder.file("fallback"));
        // The folder syncs fail: no file is left and the card copy stays.
        FolderSyncs::synced.clear();
        FolderSyncs::fail = true;
        filehooks().fsync = FolderSyncs::sync;
        const u32 handle = announce(c.object);
        downloadAll();
        mtpobject_t* o = object(numObjects() - 1);
        EXPECT_FALSE(o->is_saved);
        EXPECT_TRUE(camera.object(handle).has_value()) << "the card copy stays";
        EXPECT_EQ(files_below(photos()), std::vector<std::string>{});
        EXPECT_EQ(files_below(m_folder.file("fallback")), std::vector<std::string>{});
        // The syncs go through: every new folder is synced before the delete.
        std::filesystem::remove_all(photos());
        // The attempts noted in the failing half are dropped, so what the delete finds in the list
        // comes from this try alone.
        FolderSyncs::synced.clear();
        FolderSyncs::fail = false;
        synced_at_delete.clear();
        // The failed download has left the queue, so it is queued again by hand; the last argument
        // asks for the card copy to be deleted afterwards.
        ASSERT_TRUE(mtp_device_queue_download(device, o, 0, true));
        downloadAll();
        filehooks_reset();
        EXPECT_TRUE(o->is_saved);
        EXPECT_FALSE(camera.object(handle).has_value()) << "deleted once durable";
        EXPECT_NE(std::string(mtpobject_photo(*o).filename.path.cstr).find("/photos/shoot/roll/"),
                  std::string::npos);
        for (const std::string& folder : folders)
            EXPECT_NE(std::find(synced_at_delete.begin(), synced_at_delete.end(), folder),
                      synced_at_delete.end())
                << folder << " was not synced before the delete";
    }
    // The watcher holds a reference to a local vector, so it must be removed before the test
    // returns.
    camera.watchCalls({});
}

// A streamed save whose sync of a new folder failed left that folder behind; the next try finds
// every folder there, and still syncs each of them before the card copy goes.
TEST_F(ObjectsTest, AFolderSyncThatFailedIsMadeAgainByTheNextTry) {
    // Differs from the test before in that one sync fails once and the retry is left to the
    // download itself. The retry finds the folders existing, so syncing only the ones it has just
    // created would miss those whose first sync failed.
    start(STORAGEMODE_Disk);
    device.partial_transfer_size = 100;
    SleepRecorder pauses;
    apply_camera_options([&](msgbuilder_t& b) {
        msgbuilder_add_str(b, CAMFIELD_DownloadPath, String(photos().c_str()));
        msgbuilder_add_str(b, CAMFIELD_FallbackPath, String(m_folder.file("fallback").c_str()));
        msgbuilder_add_str(b, CAMFIELD_FilenameExpression, String("shoot/roll/[S]"));
    });
    const std::string root = std::filesystem::canonical(m_folder.path()).string();
    const std::vector<std::string> folders = {root + "/photos/shoot/roll", root + "/photos/shoot",
                                              root + "/photos"};
    std::vector<std::string> synced_at_delete;
    camera.watchCalls([&](TestCamera&, const TestCall& call) {
        if (call.code == OP_DeleteObject) synced_at_delete = FolderSyncs::synced;
    });
    // The sync of each new folder fails in turn.
    for (size_t i = 0; i < folders.size(); ++i) {
        SCOPED_TRACE(folders[i]);
        std::filesystem::remove_all(photos());
        FolderSyncs::synced.clear();
        FolderSyncs::fail = false;
        // Set to the resolved path, since the hook compares it with the target of the descriptor's
        // link.
        FolderSyncs::fail_once = folders[i];
        filehooks().fsync = FolderSyncs::sync;
        synced_at_delete.clear();
        const Bytes bytes = pattern_bytes(300, u8(i));
        const u32 handle =
            announce(test_object_bytes(bytes, "MVI_000" + std::to_string(i) + ".MOV", FMT_MOV));
        mtpobject_t* o = object(numObjects() - 1);
        // One call covers both the try that fails and the one that saves; the check of fail_once
        // below proves that the failure really took place.
        downloadAll();
        filehooks_reset();
        EXPECT_TRUE(FolderSyncs::fail_once.empty()) << "the sync failed once";
        ASSERT_TRUE(o->is_saved) << "saved by the next try";
        EXPECT_EQ(file_bytes(mtpobject_photo(*o).filename.path.cstr), as_string(bytes));
        // The photo's name includes its folders. "shoot/roll/" is 11 characters long, so the rest
        // is the bare file name, and the list must hold that single file.
        EXPECT_EQ(
            files_below(photos()),
            std::vector<std::string>{"shoot/roll/" + std::string(mtpobject_photo(*o).name.cstr).substr(11)})
            << "no file of the failed try";
        EXPECT_FALSE(camera.object(handle).has_value()) << "deleted once durable";
        for (const std::string& folder : folders)
            EXPECT_NE(std::find(synced_at_delete.begin(), synced_at_delete.end(), folder),
                      synced_at_delete.end())
                << folder << " was not synced before the delete";
    }
    // As above, the watcher refers to a local list and has to go before it does.
    camera.watchCalls({});
}

// ---- new objects ----

TEST_F(ObjectsTest, FoldersDuplicatesAndIdentifyShotsCreateNoObject) {
    start();
    LogCapture log(LOGCATEGORY_Camera);
    // The format alone marks this object as a folder; it is reported like a photo and only a log
    // line is left of it.
    TestObject folder = test_object_bytes({}, "DCIM", FMT_Association);
    announce(folder);
    EXPECT_EQ(numObjects(), 0u);
    EXPECT_EQ(log.count(LOGLEVEL_Info, "1] ignoring PTP object (folder): DCIM"), 1u);

    // One handle announced twice is one photo; two handles are two photos, even with equal facts.
    TestObject shot = test_object_bytes(pattern_bytes(50), "IMG_0001.JPG");
    shot.info.capture_date = "20260101T101010";
    // Added to the camera once and reported twice by hand, since announce would add a second
    // object with a handle of its own. Both reports return true: a repeat counts as dealt with,
    // and the driver need not ask again.
    const u32 once = camera.addObject(shot);
    EXPECT_TRUE(mtp_device_object_added(device, once, false));
    EXPECT_TRUE(mtp_device_object_added(device, once, false));
    EXPECT_EQ(numObjects(), 1u) << "the same handle reported twice is one object";
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "1] ignoring duplcate PTP pbject: IMG_0001.JPG"), 1u);
    // Same name, size, content and date, but a new handle. The handle decides, so this is a second
    // photo with its own place in the queue.
    const u32 twin = announce(shot);
    EXPECT_EQ(numObjects(), 2u) << "another handle with equal facts is another photo";
    EXPECT_EQ(queue(), (std::vector<std::string>{std::to_string(once), std::to_string(twin)}));
    EXPECT_EQ(log.count(LOGLEVEL_Verbose, "1] ignoring duplcate PTP pbject: IMG_0001.JPG"), 1u);
    downloadAll();

    // Identify shots: a card object is discarded, a camera-memory one released; neither is kept.
    device.identify_pending = true;
    // Cleared so that the delete counted below can come only from the identify shot on the card.
    camera.clearTransactions();
    const u32 card = announce(test_object_bytes(pattern_bytes(60), "IMG_0002.JPG"));
    const u32 memory = announce(test_object_bytes(pattern_bytes(70), "IMG_0003.JPG"), true);
    device.identify_pending = false;
    EXPECT_EQ(numObjects(), 2u);
    EXPECT_EQ(calls(OP_DeleteObject), 1u);
    EXPECT_FALSE(camera.object(card).has_value()) << "discarded on the card";
    // A release is recorded as handle, transferred, ok. The discarded shot gives "1 0", while a
    // saved photo gives "1 1" in the tests below.
    EXPECT_EQ(Releases::calls, (std::vector<std::string>{std::to_string(memory) + " 1 0"}));
}

// Every mode creates the object; what differs is whether a download is queued and whether its
// entry asks for the card copy to be deleted. Disk is the one mode here that deletes, and a
// storage mode that is not set acts like Both.
TEST_F(ObjectsTest, TheStorageModeDecidesWhatIsDownloadedAndDeleted) {
    struct Case {
        const char* what;
        u8 mode;
        u16 format;
        bool queued;
        bool deleted;
    };
    // The name is IMG.JPG in each row, so in JPEG mode the format code decides: EXIF/JPEG, JFIF
    // and JP2 are downloaded, the unknown code is not, whatever the name says.
    const Case cases[] = {
        {"Card", STORAGEMODE_Card, FMT_ExifJpeg, false, false},
        {"Disk", STORAGEMODE_Disk, FMT_ExifJpeg, true, true},
        {"Both", STORAGEMODE_Both, FMT_ExifJpeg, true, false},
        {"not set", MTPDEVICE_StorageNotSet, FMT_ExifJpeg, true, false},
        {"JPEG, EXIF/JPEG", STORAGEMODE_JPEG, FMT_ExifJpeg, true, false},
        {"JPEG, JFIF", STORAGEMODE_JPEG, FMT_Jfif, true, false},
        {"JPEG, JP2", STORAGEMODE_JPEG, FMT_Jp2, true, false},
        {"JPEG, raw", STORAGEMODE_JPEG, FMT_Unknown, false, false},
    };
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        device.storage_mode = c.mode;
        const u64 before = numObjects();
        const u32 handle = announce(test_object_bytes(pattern_bytes(100 + before), "IMG.JPG", c.format));
        ASSERT_EQ(numObjects(), before + 1) << "the object is created in every mode";
        EXPECT_EQ(queue().size(), c.queued ? 1u : 0u);
        // Nothing was queued, so there is no file, status or card copy to look at.
        if (!c.queued) continue;
        EXPECT_EQ(queue()[0], std::to_string(handle) + (c.deleted ? " delete" : ""));
        // The camera is busy as long as a download is owed and ready again once the queue has been
        // worked off.
        EXPECT_EQ(device.camera.status, CAMERASTATUS_Busy);
        camera.clearTransactions();
        downloadAll();
        mtpobject_t* o = object(before);
        EXPECT_TRUE(o->is_saved);
        // With delete both the camera's copy and the exists mark go; without it both stay.
        EXPECT_EQ(camera.object(handle).has_value(), !c.deleted);
        EXPECT_EQ(o->exists, !c.deleted);
        EXPECT_EQ(mtpobject_photo(*o).location, PHOTOLOCATION_LocalDisk)
            << "a saved photo stays on disk when deleted";
        EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    }
}

// Photos in camera memory go ahead of card photos that were queued earlier, but keep their order
// among themselves: announced as A, B, C, D with C and D in memory, they wait as C, D, A, B.
TEST_F(ObjectsTest, CameraMemoryObjectsAreDownloadedFirst) {
    start();
    const u32 a = announce(test_object_bytes(pattern_bytes(10), "A.JPG"));
    const u32 b = announce(test_object_bytes(pattern_bytes(11), "B.JPG"));
    const u32 c = announce(test_object_bytes(pattern_bytes(12), "C.JPG"), true);
    const u32 d = announce(test_object_bytes(pattern_bytes(13), "D.JPG"), true);
    EXPECT_EQ(queue(), (std::vector<std::string>{std::to_string(c), std::to_string(d), std::to_string(a),
                                                 std::to_string(b)}));
    downloadAll();
    // Only the two camera-memory photos are released; the card photos are counted as downloads but
    // need no release.
    EXPECT_EQ(Releases::calls,
              (std::vector<std::string>{std::to_string(c) + " 1 1", std::to_string(d) + " 1 1"}));
    EXPECT_EQ(device.camera.num_downloads_complete, 4u);
}

// Losing the description must not lose the photo: the device makes no object, deletes and releases
// nothing, and returns false so that the same handle can be reported again.
TEST_F(ObjectsTest, AnUnreadableObjectInfoCreatesNoObjectAndLeavesThePhotoOnTheCamera) {
    start();
    LogCapture log(LOGCATEGORY_Camera);
    // The fault lasts for two reads, one for each of the first two reports; the third report is
    // answered normally.
    camera.addFault(TestFault{.operation = OP_GetObjectInfo, .times = 2, .response = 0x2009});
    const u32 card = camera.addObject(test_object_bytes(pattern_bytes(10), "A.JPG"));
    const u32 memory = camera.addObject(test_object_bytes(pattern_bytes(11), "B.JPG"));
    EXPECT_FALSE(mtp_device_object_added(device, card, false));
    EXPECT_FALSE(mtp_device_object_added(device, memory, true));
    EXPECT_EQ(numObjects(), 0u);
    EXPECT_EQ(Releases::calls, std::vector<std::string>{}) << "the driver asks again; nothing is released";
    EXPECT_EQ(calls(OP_DeleteObject), 0u);
    // Read at the next try, the photo becomes an object.
    EXPECT_TRUE(mtp_device_object_added(device, memory, true));
    EXPECT_EQ(queue(), std::vector<std::string>{std::to_string(memory)});
}

TEST_F(ObjectsTest, APersistentIdIsReadWhenTheCameraListsItForTheFormat) {
    // Set before start connects, so the property is already listed when the device asks the camera
    // about it.
    camera.setObjectProperties({0xDC41});
    start();
    const u32 handle = announce(test_object_bytes(pattern_bytes(10), "A.JPG"));
    ASSERT_EQ(numObjects(), 1u);
    // 16 bytes, least significant first on the wire: handle, zeros, 0x5A.
    char low[16];
    // The text shows the 16 bytes in reverse, most significant first: 5a, then 22 zeros, then the
    // handle as eight digits, 32 digits in all. Handle 1 would end in 00000001.
    std::snprintf(low, sizeof low, "%08x", handle);
    EXPECT_EQ(std::string(mtpobject_photo(*object(0)).persistent_id.cstr), "5a" + std::string(22, '0') + low);
}

// ---- downloads ----

TEST_F(ObjectsTest, DownloadsAreReadyOnlyWhenNothingElseNeedsTheDevice) {
    // One photo stays queued throughout, and each case changes a single condition of the device
    // and takes it back, so a failure points to that condition.
    start();
    EXPECT_FALSE(mtp_device_downloads_ready(device)) << "nothing queued";
    announce(test_object_bytes(pattern_bytes(10), "A.JPG"));
    struct Case {
        const char* what;
        std::function<void()> set;
        std::function<void()> undo;
        bool ready;
    };
    // A running task alone does not hold up downloads. It does when the queued download was itself
    // asked for by a task, which the cases show by giving the first entry a task id.
    const Case cases[] = {
        {"usable", [] {}, [] {}, true},
        {"relink requested", [&] { device.refresh_requested = true; },
         [&] { device.refresh_requested = false; }, false},
        {"import requested", [&] { device.import_requested = true; },
         [&] { device.import_requested = false; }, false},
        {"relink pending", [&] { device.relink_pending = true; }, [&] { device.relink_pending = false; },
         false},
        {"import pending", [&] { device.import_pending = true; }, [&] { device.import_pending = false; },
         false},
        {"task running, no task waits", [&] { device.task_pending = true; },
         [&] { device.task_pending = false; }, true},
        {"task running, a download's task waits",
         [&] {
             device.task_pending = true;
             array_get(device.pending_downloads, 0).task_id = 5;
         },
         [&] {
             device.task_pending = false;
             array_get(device.pending_downloads, 0).task_id = 0;
         },
         false},
        {"communication issues, a download's task waits",
         [&] {
             device.has_communication_issues = true;
             array_get(device.pending_downloads, 0).task_id = 5;
         },
         [&] {
             device.has_communication_issues = false;
             array_get(device.pending_downloads, 0).task_id = 0;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set, check and undo run in this order in each round, so the next case starts from the
        // usable state again.
        c.set();
        EXPECT_EQ(mtp_device_downloads_ready(device), c.ready);
        c.undo();
    }
}

// Stand for the two ways a driver can fetch an object: 12 is noted for reading it whole, 13 for
// streaming it. Both report failure, so the device uses up its attempts on the same way and
// nothing is saved.
struct Slots {
    static inline std::vector<int> used;
    static bool download(mtpdevice_t&, mtpobject_t&, mtpbuffer_t&) {
        used.push_back(12);
        return false;
    }
    static bool save(mtpdevice_t&, mtpobject_t&) {
        used.push_back(13);
        return false;
    }
};

// Follows one photo in camera memory that cannot be read. It leaves the queue and is held, a timer
// brings it back, and meanwhile card photos are downloaded while other camera-memory photos wait
// for it.
TEST_F(ObjectsTest, AHeldCameraMemoryPhotoIsTriedAgainByItsTimerWhileCardDownloadsGoOn) {
    start();
    SleepRecorder pauses;
    const u32 a = announce(test_object_bytes(pattern_bytes(10), "A.JPG"), true);
    mtpobject_t* held = object(0);
    camera.addFault(TestFault{.operation = OP_GetObject, .times = -1, .response = 0x2009});
    // One call makes all the attempts of a download. When they fail, the photo moves from the
    // queue to held_object, and the camera counts as ready.
    mtp_device_download_next(device);
    ASSERT_EQ(device.held_object, held);
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
    // The timer waits 10 s, then twice as long after each failed try.
    for (const s64 wait : {10, 20, 40}) {
        SCOPED_TRACE(wait);
        // Steps to one second before the timer is due and then one second past it: for the first
        // wait 9 s and then 11 s. The second update puts the photo back into the queue, and the
        // failing download doubles the next wait.
        clock.advance(wait - 1, TimeUnit::Seconds);
        mtp_device_update(device);
        EXPECT_TRUE(queue().empty()) << "not yet";
        clock.advance(2, TimeUnit::Seconds);
        mtp_device_update(device);
        ASSERT_EQ(queue(), std::vector<std::string>{std::to_string(a)});
        mtp_device_download_next(device);
    }
    camera.clearFaults();
    // While A is held, another camera-memory photo waits on the camera; a card photo goes on.
    const u32 b = announce(test_object_bytes(pattern_bytes(11), "B.JPG"), true);
    const u32 c = announce(test_object_bytes(pattern_bytes(12), "C.JPG"));
    // B stands in front of C because it is in camera memory, yet the next download is C: B has to
    // wait for the held photo, C does not.
    EXPECT_EQ(queue(), (std::vector<std::string>{std::to_string(b), std::to_string(c)}));
    ASSERT_TRUE(mtp_device_downloads_ready(device));
    mtp_device_download_next(device);
    EXPECT_TRUE(object(2)->is_saved) << "the card photo";
    EXPECT_FALSE(object(1)->is_saved);
    EXPECT_EQ(queue(), std::vector<std::string>{std::to_string(b)});
    // The queue is not empty, but what is left in it may not be downloaded yet. The camera still
    // counts as busy, because B is owed.
    EXPECT_FALSE(mtp_device_downloads_ready(device)) << "B waits while A is held";
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Busy);
    // The saved download set the timer back to 10 s.
    clock.advance(11, TimeUnit::Seconds);
    // After the failed try at 40 s the next wait would have been 80 s. The update after 11 s
    // brings A back, which shows that the successful download of C shortened it again.
    mtp_device_update(device);
    EXPECT_EQ(queue(), (std::vector<std::string>{std::to_string(b), std::to_string(a)}));
    // B is first in the queue, but A is the held photo and is saved and released before it.
    downloadAll();
    EXPECT_TRUE(held->is_saved);
    EXPECT_TRUE(object(1)->is_saved);
    EXPECT_EQ(device.held_object, nullptr);
    EXPECT_EQ(Releases::calls,
              (std::vector<std::string>{std::to_string(a) + " 1 1", std::to_string(b) + " 1 1"}))
        << "each released once saved, the held one first";
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
}

// The bytes of a camera-memory photo whose save failed are kept for its next try only within the
// bound over every device: past it, the photo stays on the camera and is transferred again, so a full
// disk on a thousand cameras does not hold a thousand photos in memory.
TEST_F(ObjectsTest, HeldBytesStayWithinTheBoundOverEveryDeviceAndThePhotoIsTransferredAgainPastIt) {
    start();
    ASSERT_TRUE(m_folder.write("blocked", "x"));
    const std::string blocked = m_folder.file("blocked");
    // Kept so that the normal bound can be put back; it holds for the whole program, not for this
    // device alone.
    const u64 limit = mtp_held_bytes_limit();
    struct Case {
        const char* what;
        u64 limit;        // the bound over every device, during the failed save
        bool kept;        // the bytes stay in memory for the next try
        size_t transfers; // GetObject calls for the two tries
    };
    // The second row's bound of 10 bytes is below the 21 bytes of its photo, so the bytes are
    // dropped and the photo has to be transferred a second time.
    const Case cases[] = {
        {"within the bound", limit, true, 1},
        {"past the bound", 10, false, 2},
    };
    u32 index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Warning);
        mtp_set_held_bytes_limit(c.limit);
        // Neither folder can be written, so the transfer itself succeeds and only the save fails.
        // That is the case in which there are bytes worth keeping.
        setFolders(blocked, blocked + "/sub");
        // The total runs over every device, so the checks use the growth since this point.
        const u64 before = mtp_held_bytes_total();
        const std::string name = "H" + std::to_string(index) + ".JPG";
        const Bytes bytes = pattern_bytes(20 + index);
        const u32 handle = announce(test_object_bytes(bytes, name.c_str()), true);
        mtpobject_t* held = object(numObjects() - 1);
        camera.clearTransactions();
        mtp_device_download_next(device);
        ASSERT_EQ(device.held_object, held);
        EXPECT_FALSE(held->is_saved);
        // The photo is held in both rows; the rows differ in whether its bytes are held with it.
        EXPECT_EQ(mtpbuffer_payload_size(device.held_bytes) > 0, c.kept);
        EXPECT_EQ(mtp_held_bytes_total() - before, c.kept ? mtpbuffer_payload_size(device.held_bytes) : 0u);
        EXPECT_LE(mtp_held_bytes_total(), c.limit);
        const std::vector<std::string> warnings = log.messages(LOGLEVEL_Warning);
        EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                                [&](const std::string& line) {
                                    return line.find("] photo bytes not kept for the next try") !=
                                           std::string::npos;
                                }),
                  c.kept ? 0 : 1)
            << log.text();
        EXPECT_TRUE(Releases::calls.empty()) << "the photo stays on the camera";

        // The folders take files again: the next try saves the photo, from memory or transferred again.
        mtp_set_held_bytes_limit(limit);
        setFolders(photos(), m_folder.file("fallback"));
        // Asks for the held photo at once, without moving the clock to the timer's next try.
        ASSERT_TRUE(mtp_device_request_download(device, held, 0));
        downloadAll();
        EXPECT_TRUE(held->is_saved);
        EXPECT_EQ(file_bytes(mtpobject_photo(*held).filename.path.cstr), as_string(bytes));
        // Counted since the queue was set up: a single transfer when the bytes were kept, two when
        // they had to be fetched again.
        EXPECT_EQ(calls(OP_GetObject), c.transfers);
        EXPECT_EQ(device.held_object, nullptr);
        EXPECT_EQ(mtp_held_bytes_total(), before) << "nothing is counted once the photo is saved";
        EXPECT_EQ(Releases::calls, std::vector<std::string>{std::to_string(handle) + " 1 1"});
        // The list is static and shared by the rounds, so it is emptied for the next one.
        Releases::calls.clear();
        ++index;
    }
}

// A reshoot of a camera-memory photo whose save failed (held, its bytes kept for the next try): the
// new shot replaces it, so the earlier one is given up on the camera, and the new shot's own bytes
// are transferred, saved and only then released; the earlier shot's bytes never become the new
// photo's file.
TEST_F(ObjectsTest, AReshootOfAHeldPhotoSavesTheNewShotsOwnBytes) {
    start();
    ASSERT_TRUE(m_folder.write("blocked", "x"));
    const std::string blocked = m_folder.file("blocked");
    setFolders(blocked, blocked + "/sub");
    const Bytes old_bytes = pattern_bytes(30, 3);
    const u32 earlier = announce(test_object_bytes(old_bytes, "IMG_0001.JPG"), true);
    mtpobject_t* o = object(0);
    // The transfer succeeds and the save fails, which leaves the 30 bytes of the earlier shot in
    // the device's held buffer.
    mtp_device_download_next(device);
    ASSERT_EQ(device.held_object, o);
    ASSERT_GT(mtpbuffer_payload_size(device.held_bytes), 0u);

    // The name is copied now because the reshoot rewrites the record, and the expected warning
    // speaks of the photo by its earlier name.
    const std::string earlier_name = mtpobject_photo(*o).computed_name.cstr;
    setFolders(photos(), m_folder.file("fallback"));
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Warning);
    camera.clearTransactions();
    // A payload longer than announced is accepted by a save, so 30 old bytes would pass for this
    // photo of 20. The size check cannot catch a mix-up here; only dropping the held bytes can.
    const Bytes new_bytes = pattern_bytes(20, 9); // no longer than the earlier shot
    device.reshoot_object = o;
    device.photos_since_last_capture = 0;
    const u32 shot = announce(test_object_bytes(new_bytes, "IMG_0002.JPG"), true);
    device.reshoot_object = nullptr;
    ASSERT_EQ(numObjects(), 1u) << "the reshoot re-fills the object";
    EXPECT_EQ(device.held_object, nullptr) << "the earlier shot is no longer held";
    // Released as not saved: the earlier shot is gone from the camera's memory without ever having
    // become a file.
    EXPECT_EQ(Releases::calls, std::vector<std::string>{std::to_string(earlier) + " 1 0"})
        << "the earlier shot is given up on the camera";
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "1] photo not saved, replaced by its reshoot: " + earlier_name), 1u)
        << log.text();
    downloadAll();
    ASSERT_TRUE(o->is_saved);
    // Exactly one transfer shows that the held bytes were not used for the new shot.
    EXPECT_EQ(calls(OP_GetObject), 1u) << "the new shot is transferred";
    EXPECT_EQ(file_bytes(mtpobject_photo(*o).filename.path.cstr), as_string(new_bytes));
    EXPECT_EQ(Releases::calls,
              (std::vector<std::string>{std::to_string(earlier) + " 1 0", std::to_string(shot) + " 1 1"}));
    EXPECT_EQ(mtp_held_bytes_total(), 0u);
}

// Deleting has to take a waiting photo out of the queue too, or the device would later try to
// transfer something that no longer exists. A stays held during all this, and must still be saved
// at the end.
TEST_F(ObjectsTest, APhotoDeletedWhileItWaitsLeavesTheQueueAndIsNeverDownloaded) {
    start();
    SleepRecorder pauses;
    LogCapture log(LOGCATEGORY_Camera);
    // A is held after its failed download; B waits behind it, with a Download task; C, a card
    // photo, is queued.
    announce(test_object_bytes(pattern_bytes(10), "A.JPG"), true);
    mtpobject_t* held = object(0);
    camera.addFault(TestFault{.operation = OP_GetObject, .times = -1, .response = 0x2009});
    // A's attempts fail, so it is held and the queue is empty; B then has to wait behind it.
    downloadAll();
    camera.clearFaults();
    ASSERT_EQ(device.held_object, held);
    const u32 b = announce(test_object_bytes(pattern_bytes(11), "B.JPG"), true);
    mtpobject_t* waiting = object(1);
    // B is already queued, so the request ties task 41 to that entry; the queue below still lists
    // B once.
    ASSERT_TRUE(mtp_device_request_download(device, waiting, 41));
    const u32 c = announce(test_object_bytes(pattern_bytes(12), "C.JPG"));
    mtpobject_t* card = object(2);
    ASSERT_EQ(queue(), (std::vector<std::string>{std::to_string(b), std::to_string(c)}));
    // Read after A's failure, so that failure is not mistaken for one caused by the deletions.
    const u32 failed = device.camera.num_downloads_failed;
    camera.clearTransactions();

    EXPECT_TRUE(mtp_device_delete_object(device, waiting));
    EXPECT_TRUE(mtp_device_delete_object(device, card));
    EXPECT_EQ(queue(), std::vector<std::string>{}) << "both left the queue";
    // The two deletions reach the camera in different ways: a photo in camera memory is released
    // as not saved, one on the card is deleted.
    EXPECT_EQ(Releases::calls, std::vector<std::string>{std::to_string(b) + " 1 0"}) << "B released";
    EXPECT_EQ(calls(OP_DeleteObject), 1u) << "C deleted from the card";
    ASSERT_EQ(array_size(device.completed_tasks), 1u);
    EXPECT_EQ(array_get(device.completed_tasks, 0).task_id, 41);
    // The task's photo will never be downloaded, so the task is completed together with the
    // deletion and does not wait for ever.
    EXPECT_EQ(array_get(device.completed_tasks, 0).result, 1) << "the Download task is done";
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);

    // A is saved; nothing else is downloaded or counted as failed.
    ASSERT_TRUE(mtp_device_request_download(device, held, 0));
    downloadAll();
    EXPECT_TRUE(held->is_saved);
    EXPECT_EQ(calls(OP_GetObject), 1u) << "only A was transferred";
    EXPECT_EQ(device.camera.num_downloads_failed, failed);
    // Looks through all errors logged in the test, since the failed download of A has logged some
    // of its own and their number says nothing about B.
    for (const std::string& m : log.messages(LOGLEVEL_Error))
        EXPECT_EQ(m.find("failed to download: " + std::string(mtpobject_photo(*waiting).computed_name.cstr)),
                  std::string::npos)
            << m;
    EXPECT_EQ(device.camera.status, CAMERASTATUS_Ready);
}

// The choice between reading whole and streaming depends on the size, the format, where the photo
// is and what the driver offers. Only the size is announced here; no such file exists, as the
// hooks take the calls and fail.
TEST_F(ObjectsTest, LargeImagesAndVideosAreStreamedOthersReadWhole) {
    start();
    struct Case {
        const char* what;
        u32 size;
        u16 format;
        bool in_memory;
        bool with_save_hook;
        int slot;
    };
    // 200 MiB is 200 * 1024 * 1024 = 209715200 bytes, 0xC800000. That size is still read whole and
    // one byte more is streamed. A video is streamed at any size, but camera memory or a missing
    // save hook leads back to reading whole.
    const Case cases[] = {
        {"image of 200 MiB", 0xC800000, FMT_ExifJpeg, false, true, 12},
        {"image of 200 MiB + 1", 0xC800001, FMT_ExifJpeg, false, true, 13},
        {"small video", 100, FMT_MOV, false, true, 13},
        {"large image in camera memory", 0xC800001, FMT_ExifJpeg, true, true, 12},
        {"video without a streaming driver", 100, FMT_MOV, false, false, 12},
    };
    device.hooks.download_object = Slots::download;
    SleepRecorder pauses;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a save hook the driver cannot stream, and the device has to use the other one.
        device.hooks.save_object = c.with_save_hook ? Slots::save : nullptr;
        Slots::used.clear();
        pauses.clear();
        InfoScope s;
        make_info(s.info, c.format == FMT_MOV ? "M.MOV" : "I.JPG", c.format, c.size, 40);
        mtpobject_t* o = mtp_device_create_object(device, s.info, c.in_memory, false);
        mtpdevicedownload_t entry{0, o, 0};
        const u32 failed = device.camera.num_downloads_failed;
        EXPECT_FALSE(mtp_device_download_object(device, entry));
        // Three entries of the same number: a failed attempt is repeated in the same way and does
        // not switch to the other hook.
        EXPECT_EQ(Slots::used, std::vector<int>(3, c.slot)) << "three attempts";
        // Three attempts have two pauses between them, and there is none after the last.
        EXPECT_EQ(pauses.sleeps(TimeUnit::Milliseconds), (std::vector<s64>{200, 200}));
        EXPECT_EQ(device.camera.num_downloads_failed, failed + 1) << "one failed download";
        if (c.in_memory) {
            EXPECT_TRUE(Releases::calls.empty()) << "not released: the photo stays on the camera";
            EXPECT_TRUE(o->exists);
            // Not acknowledged means that the camera has not been told to let go of the photo, so
            // it can still be tried again.
            EXPECT_FALSE(o->is_acknowledged);
            EXPECT_EQ(device.held_object, o);
        }
    }
}

// Giving up sends nothing to the camera, but marks the photo as acknowledged. From then on it is
// neither transferred nor released nor queued, since the device has no more say over it.
TEST_F(ObjectsTest, ACameraMemoryObjectGivenUpAtACloseIsNeitherTransferredNorReleased) {
    start();
    expectAssertions();
    announce(test_object_bytes(pattern_bytes(10), "A.JPG"), true);
    mtpobject_t* o = object(0);
    // Copied out of the queue before the cancel empties it, so that a download of the given-up
    // photo can still be attempted below.
    mtpdevicedownload_t entry = array_get(device.pending_downloads, 0);
    LogCapture log(LOGCATEGORY_Camera);
    mtp_device_cancel_downloads(device); // as at a close
    EXPECT_TRUE(Releases::calls.empty()) << "nothing sent: the photo stays on the camera";
    EXPECT_TRUE(o->exists);
    EXPECT_TRUE(o->is_acknowledged);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, std::string("1] photo not saved, left on the camera: ") +
                                              mtpobject_photo(*o).computed_name.cstr),
              1u);
    camera.clearTransactions();
    AssertCapture asserts;
    // The attempt is treated as a mistake of the caller: it raises one assertion, returns false
    // and leaves the camera alone.
    EXPECT_FALSE(mtp_device_download_object(device, entry));
    EXPECT_EQ(asserts.count(), 1u) << "already given up";
    EXPECT_EQ(calls(OP_GetObject), 0u);
    EXPECT_TRUE(Releases::calls.empty());
    EXPECT_FALSE(o->is_saved);
    EXPECT_FALSE(mtp_device_request_download(device, o, 3)) << "never queued again";
}

// Downloads still queued when the device closes (or is lost) end as failed downloads: counted and
// logged one by one, so the camera does not look done while photos of it are owed.
TEST_F(ObjectsTest, DownloadsEndedByACloseAreCountedAsFailed) {
    // One photo in camera memory and two on the card, to show that the place of a photo makes no
    // difference to the count of failures.
    start();
    announce(test_object_bytes(pattern_bytes(10), "A.JPG"), true);
    announce(test_object_bytes(pattern_bytes(11), "B.JPG"));
    announce(test_object_bytes(pattern_bytes(12), "C.JPG"));
    ASSERT_EQ(queue().size(), 3u);
    const u32 failed = device.camera.num_downloads_failed;
    LogCapture log(LOGCATEGORY_Camera, LOGLEVEL_Error | LOGLEVEL_Warning);
    mtp_device_cancel_downloads(device); // as at a close
    EXPECT_TRUE(queue().empty());
    EXPECT_EQ(device.camera.num_downloads_failed, failed + 3);
    // Each photo is named in an error of its own, and the check after the loop makes sure that
    // there are three errors and no more.
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(log.count(LOGLEVEL_Error, std::string("1] failed to download: ") +
                                                mtpobject_photo(*object(i)).computed_name.cstr),
                  1u)
            << log.text();
    EXPECT_EQ(log.messages(LOGLEVEL_Error).size(), 3u) << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Warning, std::string("1] photo not saved, left on the camera: ") +
                                              mtpobject_photo(*object(0)).computed_name.cstr),
              1u)
        << "the camera-memory photo stays on the camera";
}

// Whether a transfer is needed depends on the saved mark and on the file together: with both, the
// download reports success without asking the camera.
TEST_F(ObjectsTest, APhotoAlreadyDownloadedIsNotTransferredAgain) {
    start();
    const u32 handle = announce(test_object_bytes(pattern_bytes(10), "A.JPG"));
    downloadAll();
    mtpobject_t* o = object(0);
    ASSERT_TRUE(o->is_saved);
    LogCapture log(LOGCATEGORY_Camera);
    camera.clearTransactions();
    mtpdevicedownload_t entry{0, o, 0};
    EXPECT_TRUE(mtp_device_download_object(device, entry));
    EXPECT_EQ(calls(OP_GetObject), 0u);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, std::string("1] photo already downloaded: ") +
                                              mtpobject_photo(*o).filename.path.cstr),
              1u);
    // Its file gone, it is transferred again.
    ASSERT_TRUE(filesys_delete(mtpobject_photo(*o).filename.path));
    // The photo still counts as saved at this point; the missing file alone is the reason for the
    // new transfer.
    EXPECT_TRUE(mtp_device_download_object(device, entry));
    EXPECT_EQ(calls(OP_GetObject), 1u);
    EXPECT_TRUE(o->is_saved);
    (void)handle;
}

// A reshoot of a two-photo capture re-fills both its photos in order: new handles, the same keys and
// numbers. A video the camera reported between the two photos, which the capture does not count, is
// stepped over and keeps its own handle.
TEST_F(ObjectsTest, AReshootOfATwoPhotoCaptureRefillsBothObjectsInOrder) {
    start();
    device.camera.photos_per_capture = 2;
    // The second case puts a video between the two photos, so the capture's photos are at places 0
    // and 2 of its part of the list.
    const struct {
        const char* name;
        bool video;
        const char* photos[2];
        const char* reshot[2];
    } cases[] = {
        {"two photos", false, {"IMG_0001.CR2", "IMG_0001.JPG"}, {"IMG_0002.CR2", "IMG_0002.JPG"}},
        {"a video between the photos",
         true,
         {"IMG_0003.JPG", "IMG_0003.CR3"},
         {"IMG_0004.JPG", "IMG_0004.CR3"}},
    };
    size_t size = 10; // every file of its own size
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The objects of the first case stay in the list, so each case finds its own ones from
        // this index on.
        const u64 base = numObjects();
        announce(test_object_bytes(pattern_bytes(size++), c.photos[0]));
        const u32 clip_handle =
            c.video ? announce(test_object_bytes(pattern_bytes(size++), "MVI_0005.MOV", 0xB982)) : 0;
        announce(test_object_bytes(pattern_bytes(size++), c.photos[1]));
        ASSERT_EQ(numObjects(), base + (c.video ? 3u : 2u));
        downloadAll();
        mtpobject_t* first = object(base);
        mtpobject_t* second = object(numObjects() - 1);
        const std::string keys[] = {mtpobject_photo(*first).key.cstr, mtpobject_photo(*second).key.cstr};
        AssertCapture asserts;
        // The reshoot is asked for on the second photo, but it concerns the capture as a whole, so
        // it starts with the capture's first photo.
        ASSERT_TRUE(mtp_device_reshoot(device, second, 3));
        EXPECT_EQ(device.reshoot_object, first);
        const u32 h1 = announce(test_object_bytes(pattern_bytes(size++), c.reshot[0]));
        // Filling the first photo moves the pointer on to the second, stepping over the video if
        // there is one.
        EXPECT_EQ(device.reshoot_object, second);
        const u32 h2 = announce(test_object_bytes(pattern_bytes(size++), c.reshot[1]));
        // Called after both photos have arrived, because the reshoot must stay open until the last
        // one is filled.
        mtp_device_capture_finished(device, true);
        EXPECT_EQ(asserts.count(), 0u) << asserts.last();
        ASSERT_EQ(numObjects(), base + (c.video ? 3u : 2u));
        EXPECT_EQ(mtpobject_info(*first).handle, h1);
        EXPECT_EQ(mtpobject_info(*second).handle, h2);
        // The video lies between the two photos in the list and must not have taken a handle meant
        // for either of them.
        if (c.video) {
            EXPECT_FALSE(mtpobject_photo(*object(base + 1)).is_image);
            EXPECT_EQ(mtpobject_info(*object(base + 1)).handle, clip_handle);
        }
        EXPECT_EQ(std::string(mtpobject_photo(*first).key.cstr), keys[0]);
        EXPECT_EQ(std::string(mtpobject_photo(*second).key.cstr), keys[1]);
        EXPECT_EQ(mtpobject_photo(*second).sequence_num, mtpobject_photo(*first).sequence_num);
        EXPECT_EQ(second->capture_index, 1u);
        downloadAll();
    }
}

// ---- guards ----

TEST_F(ObjectsTest, QueueingAndDeletionRefuseObjectsNotWhereTheirIndexSays) {
    // The object is downloaded first, so the queue is empty and nothing but the guards can stop
    // the calls below.
    start();
    announce(test_object_bytes(pattern_bytes(10), "A.JPG"));
    downloadAll();
    mtpobject_t* o = object(0);
    expectAssertions();
    struct Case {
        const char* what;
        std::function<void()> set;
        std::function<void()> undo;
        const char* assertion;
    };
    // Index 5 lies past a list of one object, and a foreign owner means that the object belongs to
    // another camera. The texts are those of the conditions that have to fail.
    const Case cases[] = {
        {"index past the list", [&] { o->owner_index = 5; }, [&] { o->owner_index = 0; },
         "object->owner_index < obj.objects_list.size()"},
        {"another camera's", [&] { string_copy_cstr(mtpobject_photo(*o).owner, "Other|Camera|2"); },
         [&] { string_copy(mtpobject_photo(*o).owner, device.camera.key); },
         "string_eq(obj.camera.key, mtpobject_photo(*object).owner)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        AssertCapture asserts;
        EXPECT_FALSE(mtp_device_queue_download(device, o, 0, false));
        EXPECT_FALSE(mtp_device_delete_object(device, o));
        // One assertion from queueing and one from deletion; the next line checks the text of the
        // last.
        EXPECT_EQ(asserts.count(), 2u);
        EXPECT_NE(asserts.last().find(c.assertion), std::string::npos) << asserts.last();
        // Put back at once, so the second case meets a sound object and fails for its own reason.
        c.undo();
    }
    EXPECT_TRUE(array_is_empty(device.pending_downloads));
    EXPECT_TRUE(o->exists) << "nothing was deleted";
}

// Clearing frees objects, so it is refused while the queue or a pending reshoot still points to
// one. A held photo is the exception: clearing goes ahead, but keeps that photo, because its only
// copy may be the one in camera memory.
TEST_F(ObjectsTest, ClearingWaitsForQueuedDownloadsAndReshoots) {
    start();
    announce(test_object_bytes(pattern_bytes(10), "A.JPG"));
    expectAssertions();
    {
        AssertCapture asserts;
        // The refusal is an assertion and a false result; the object stays and can be downloaded
        // right after.
        EXPECT_FALSE(mtp_device_clear_objects(device)) << "a download is queued";
        EXPECT_EQ(asserts.count(), 1u);
    }
    downloadAll();
    device.reshoot_object = object(0);
    {
        AssertCapture asserts;
        EXPECT_FALSE(mtp_device_clear_objects(device)) << "a reshoot is pending";
        EXPECT_EQ(asserts.count(), 1u);
    }
    device.reshoot_object = nullptr;
    // A camera-memory photo whose download failed is still to be saved.
    SleepRecorder pauses;
    // B gets place 1 in the list, behind A, which is saved and may be cleared.
    announce(test_object_bytes(pattern_bytes(11), "B.JPG"), true);
    camera.addFault(TestFault{.operation = OP_GetObject, .times = -1, .response = 0x2009});
    downloadAll();
    camera.clearFaults();
    ASSERT_NE(device.held_object, nullptr);
    mtpobject_t* held = device.held_object;
    // It is kept, and found by its handle and key; every other object goes.
    {
        LogCapture log(LOGCATEGORY_Camera);
        EXPECT_TRUE(mtp_device_clear_objects(device));
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "1] photos in camera memory not cleared, not saved yet: 1"), 1u)
            << log.text();
    }
    ASSERT_EQ(numObjects(), 1u);
    EXPECT_EQ(object(0), held);
    // With A gone, B moves from place 1 to place 0. Its index has to follow, since queueing and
    // deletion refuse an object that is not where its index says.
    EXPECT_EQ(held->owner_index, 0u);
    EXPECT_TRUE(mtp_device_holds_handle(device, mtpobject_info(*held).handle));
    EXPECT_EQ(device.objects_by_key.size(), 1u);
    ASSERT_TRUE(mtp_device_request_download(device, device.held_object, 0));
    downloadAll();
    EXPECT_TRUE(held->is_saved);
    // Now that the photo is saved nothing holds it back, and the same call empties the list and
    // both maps.
    EXPECT_TRUE(mtp_device_clear_objects(device));
    EXPECT_EQ(numObjects(), 0u);
    EXPECT_TRUE(device.objects_by_handle.empty());
    EXPECT_TRUE(device.objects_by_key.empty());
}

// The size field has 32 bits, so 0xFFFFFFFF stands for 4 GB or more and the true size is not known
// from it. Such a file cannot be checked for completeness, so its card copy has to stay.
TEST_F(ObjectsTest, AnObjectOfFourGigabytesOrMoreStaysOnTheCard) {
    start(STORAGEMODE_Disk);
    InfoScope s;
    make_info(s.info, "MVI_0001.MOV", FMT_MOV, 0xFFFFFFFF, 77);
    ASSERT_TRUE(mtp_device_add_object(device, s.info, false));
    // Disk mode would normally add " delete" to the entry; its absence is what this line checks.
    EXPECT_EQ(queue(), std::vector<std::string>{"77"}) << "refused, never deleted";
    mtpobject_t* o = object(0);
    // The queue is emptied and the status set by hand, so the deletion below meets no waiting
    // download and is refused for the size alone.
    array_clear(device.pending_downloads);
    device.camera.status = CAMERASTATUS_Ready;
    LogCapture log(LOGCATEGORY_Camera);
    EXPECT_FALSE(mtp_device_delete_object(device, o));
    EXPECT_EQ(calls(OP_DeleteObject), 0u);
    EXPECT_TRUE(o->exists);
    EXPECT_EQ(log.count(LOGLEVEL_Warning, "1] photo kept on camera, too large to read whole: MVI_0001.MOV"),
              1u);
}

} // namespace
} // namespace qm::test
