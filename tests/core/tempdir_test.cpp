// The test programs' temporary folders: a folder goes with the process that made it, never with a
// forked child (a child that ends through exit() runs the destructors of the folders its parent
// keeps for the whole run, such as the message fixtures' folder).

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include <sys/wait.h>
#include <unistd.h>

namespace qm::test {
namespace {

TEST(TempDirTest, AForkedChildLeavesItsParentsFolderAndTheParentRemovesIt) {
    std::optional<TempDir> dir;
    dir.emplace();
    ASSERT_TRUE(dir->write("kept.bin", "bytes"));
    const std::string path = dir->path();

    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << "fork failed";
    if (child == 0) {
        dir.reset(); // as exit() does with a folder kept in a static
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(dir->read("kept.bin"), "bytes") << "the child removed its parent's folder";

    dir.reset();
    EXPECT_FALSE(std::filesystem::exists(path)) << "the parent's folder outlived it";
}

} // namespace
} // namespace qm::test
