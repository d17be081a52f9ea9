// A photo's save killed at every point of its way to disk, buffered and streamed: after the start-up
// clean-up no file under a photo's name is cut and no temporary file is left, and the photo, still
// on its camera, is saved whole when it is downloaded again (a whole file saved just before the kill
// is taken as its file, not saved a second time).

#include "objects_fixture.h"
#include "qm/core/file.h"
#include "qm/core/string.h"
#include "support/killpoint.h"

#include <filesystem>
#include <string>
#include <vector>

// Fork-heavy: the AddressSanitizer build runs these tests, the ThreadSanitizer build has none.
#ifndef QM_TSAN_BUILD

namespace qm::test {
namespace {

class ObjectsKillTest : public ObjectsTest {};

TEST_F(ObjectsKillTest, APhotoSaveKilledAnywhereLeavesNoCutFileAndIsSavedWholeOnceAgain) {
    start();
    device.partial_transfer_size = 100;
    struct Body {
        const char* what;
        const char* filename;
        u16 format;
    };
    const Body bodies[] = {
        {"buffered", "IMG_0001.JPG", 0},
        {"streamed", "MVI_0001.MOV", FMT_MOV},
    };
    int round = 0;
    for (const Body& body : bodies) {
        for (const KillPoint point : k_all_kill_points) {
            SCOPED_TRACE(std::string(body.what) + ", killed " + killpoint_name(point));
            ++round;
            const std::string folder = m_folder.file("photos" + std::to_string(round));
            setFolders(folder, m_folder.file("fallback" + std::to_string(round)));
            const Bytes bytes = pattern_bytes(300, u8(round));
            announce(test_object_bytes(bytes, body.filename, body.format));
            mtpobject_t* o = object(numObjects() - 1);
            ASSERT_TRUE(kill_save_at(point, [&] { downloadAll(); }));

            // The next start: the clean-up runs before any camera connects.
            filesys_remove_leftovers(folder.c_str(), true);
            const bool named = point == KillPoint::AfterRename || point == KillPoint::AfterFolderSync;
            const std::vector<std::string> left = files_left(folder, true);
            ASSERT_EQ(left.size(), named ? 1u : 0u) << "no temporary file, no empty or cut file";
            if (named) {
                EXPECT_EQ(file_bytes(folder + "/" + left[0]), as_string(bytes)) << left[0];
            }

            // The camera still holds the photo; the restart relinks it and it is downloaded again.
            o->relinked = true;
            downloadAll();
            ASSERT_TRUE(o->is_saved);
            EXPECT_EQ(mtpobject_photo(*o).location, PHOTOLOCATION_LocalDisk);
            const std::vector<std::string> saved = files_left(folder, true);
            ASSERT_EQ(saved.size(), 1u) << "one file for the photo";
            EXPECT_EQ(saved[0], std::string(mtpobject_photo(*o).name.cstr));
            EXPECT_EQ(std::string(mtpobject_photo(*o).filename.path.cstr), folder + "/" + saved[0]);
            EXPECT_EQ(file_bytes(mtpobject_photo(*o).filename.path.cstr), as_string(bytes));
            EXPECT_TRUE(files_left(m_folder.file("fallback" + std::to_string(round)), true).empty());
        }
    }
}

} // namespace
} // namespace qm::test

#endif // QM_TSAN_BUILD
