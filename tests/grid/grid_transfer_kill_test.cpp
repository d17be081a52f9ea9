// The receiving side of a photo transfer killed at every point of storing the file: after the
// start-up clean-up nothing is under the photo's name but the whole file, no temporary file is
// left, and a transfer asked for again stores the photo whole.

#include "../../lib/src/grid/grid_transfer_store.h"
#include "qm/camera/photonaming.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"
#include "support/killpoint.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

// Fork-heavy: the AddressSanitizer build runs these tests, the ThreadSanitizer build has none.
#ifndef QM_TSAN_BUILD

namespace qm::test {
namespace {

class GridTransferKill : public CoreTest {};

std::vector<u8> photo(size_t size, u32 seed) {
    std::vector<u8> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = u8(seed * 31 + i * 7 + (i >> 8));
    return bytes;
}

// Stores the bytes as the receiving node does: two chunks through the transfer's writer into the
// temporary file beside the name, then the finish. True when the writer stored the file; `name`
// gets the name it took.
bool store(const std::string& folder, const std::string& name, const std::vector<u8>& bytes,
           std::string& taken) {
    FileScope file;
    std::string temp;
    if (!gridstore_open_temporary((folder + "/" + name).c_str(), file, temp)) return false;
    FILE* fp = file_handle(file);
    gridtransferstore_t* writer = nullptr;
    const size_t half = bytes.size() / 2;
    bool ok = gridstore_add_copy(writer, bytes.data(), half) &&
              gridstore_start(writer, fp, temp.c_str(), folder.c_str(), name.c_str()) &&
              gridstore_add_copy(writer, bytes.data() + half, bytes.size() - half);
    if (ok) gridstore_finish(writer);
    // The writer reports through its result; the grid's pass looks at it the same way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ok && gridstore_result(writer) == GRIDSTORE_Pending && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    std::string path;
    ok = ok && gridstore_saved_as(writer, taken, path) == GRIDSTORE_Stored;
    gridstore_end(writer);
    file_close(file);
    if (!ok) std::remove(temp.c_str());
    return ok;
}

TEST_F(GridTransferKill, AStoreKilledAnywhereLeavesNoCutFileAndTheTransferAgainStoresItWhole) {
    TempDir dir;
    u32 round = 0;
    for (const KillPoint point : k_all_kill_points) {
        SCOPED_TRACE(std::string("killed ") + killpoint_name(point));
        ++round;
        const std::string folder = dir.file("downloads" + std::to_string(round));
        std::filesystem::create_directories(folder);
        const std::vector<u8> bytes = photo(5000, round);
        ASSERT_TRUE(kill_save_at(point, [&] {
            std::string taken;
            store(folder, "IMG_1.jpg", bytes, taken);
        }));

        filesys_remove_leftovers(folder.c_str(), true);
        const bool named = point == KillPoint::AfterRename || point == KillPoint::AfterFolderSync;
        const std::vector<std::string> left = files_left(folder, false);
        ASSERT_EQ(left, named ? std::vector<std::string>{"IMG_1.jpg"} : std::vector<std::string>{})
            << "no temporary file, no empty or cut file";

        // The photo is transferred again: whole, and never over the file already there.
        std::string taken;
        ASSERT_TRUE(store(folder, "IMG_1.jpg", bytes, taken));
        EXPECT_EQ(taken, named ? "IMG_1_1.jpg" : "IMG_1.jpg");
        for (const std::string& file : files_left(folder, false)) {
            std::FILE* in = std::fopen((folder + "/" + file).c_str(), "rb");
            ASSERT_NE(in, nullptr) << file;
            std::vector<u8> got(bytes.size() + 1);
            got.resize(std::fread(got.data(), 1, got.size(), in));
            std::fclose(in);
            EXPECT_TRUE(got == bytes) << file << " is not the whole photo";
        }
    }
}

} // namespace
} // namespace qm::test

#endif // QM_TSAN_BUILD
