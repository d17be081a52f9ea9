// A backup copy killed at every point of its way to the backup folder: after the start-up clean-up
// the destination is missing or whole, no temporary file is left, and the copy asked for again
// leaves the photo whole in the backup folder.

#include "qm/app/thread/thread_backup.h"

#include "qm/core/file.h"
#include "support/core_fixture.h"
#include "support/killpoint.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// Fork-heavy: the AddressSanitizer build runs these tests, the ThreadSanitizer build has none.
#ifndef QM_TSAN_BUILD

namespace qm::test {
namespace {

class BackupKillTest : public CoreTest {};

TEST_F(BackupKillTest, ACopyKilledAnywhereLeavesNoCutFileAndIsCopiedWholeAgain) {
    TempDir dir;
    std::string bytes;
    for (size_t i = 0; i < 9000; ++i)
        bytes.push_back(char('a' + (i * 7 + (i >> 8)) % 26));
    ASSERT_TRUE(dir.write("photos/IMG_1.jpg", bytes));
    const std::string source = dir.file("photos/IMG_1.jpg");
    int round = 0;
    for (const KillPoint point : k_all_kill_points) {
        SCOPED_TRACE(std::string("killed ") + killpoint_name(point));
        const std::string folder = dir.file("backup" + std::to_string(++round));
        std::filesystem::create_directories(folder);
        const std::string destination = folder + "/IMG_1.jpg";
        ASSERT_TRUE(
            kill_save_at(point, [&] { backup_copy_file(source.c_str(), destination.c_str(), false); }));

        filesys_remove_leftovers(folder.c_str(), true);
        const bool named = point == KillPoint::AfterRename || point == KillPoint::AfterFolderSync;
        ASSERT_EQ(files_left(folder, false),
                  named ? std::vector<std::string>{"IMG_1.jpg"} : std::vector<std::string>{})
            << "no temporary file, no empty or cut file";

        // Asked again: a whole copy is there already, or is made now.
        const BackupCopyResult again = backup_copy_file(source.c_str(), destination.c_str(), false);
        EXPECT_EQ(again, named ? BACKUPCOPY_Exists : BACKUPCOPY_Copied);
        EXPECT_EQ(files_left(folder, false), std::vector<std::string>{"IMG_1.jpg"});
        EXPECT_EQ(dir.read("backup" + std::to_string(round) + "/IMG_1.jpg"), bytes);
    }
}

} // namespace
} // namespace qm::test

#endif // QM_TSAN_BUILD
