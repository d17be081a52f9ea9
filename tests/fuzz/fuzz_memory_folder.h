#pragma once
// The folder of a target that writes files (the options, the script parameters, the files of an
// earlier installation): made once for the process on a file system in memory (/dev/shm) when the
// machine has one, else in the temporary folder. The program saves there exactly as anywhere (a
// temporary sibling, its flush, the rename, the folder's flush); in memory a flush costs nothing, so
// an input costs what reading and writing its file costs, not what the disk makes the flush wait.

#include "support/tempdir.h"

#include <memory>
#include <optional>

#include <unistd.h>

namespace qm::test {

inline std::unique_ptr<TempDir> fuzz_make_memory_folder() {
    std::optional<ScopedEnv> memory;
    if (::access("/dev/shm", W_OK | X_OK) == 0) memory.emplace("TMPDIR", "/dev/shm");
    return std::make_unique<TempDir>();
}

} // namespace qm::test
