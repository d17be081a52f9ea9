#pragma once
// For tests: the system calls through which the file layer writes, syncs and renames, so that a
// test can make them fail, and the points a save passes, so that a test can stop or kill the
// process there. Every save (direct, safe, the temporary file of a copy, a photo's file) writes
// through `write`, syncs files and folders through `fsync`, replaces a file through `rename` and
// gives a new file its name through `rename_exclusive`; a copy therefore fails when its writes fail.
// The table is process-wide and not synchronised: replace entries only while no other thread uses
// the file layer. Production code never changes it.

#include <sys/types.h>

namespace qm {

// Where a save through a temporary file stands, told to `reached` with the path named below.
enum FilePoint : int {
    FILEPOINT_NameChosen = 0,   // the target's name is known, nothing written yet (the target)
    FILEPOINT_TempCreated = 1,  // the temporary file exists, still empty (the temporary file)
    FILEPOINT_Renamed = 2,      // the whole file has its final name, its folder not synced (the target)
    FILEPOINT_FolderSynced = 3, // the folder that holds the final name is synced (the target)
};

struct filehooks_t {
    ssize_t (*write)(int fd, const void* bytes, size_t count);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
    // A rename that fails with EEXIST instead of replacing a file (renameat2 with RENAME_NOREPLACE).
    int (*rename_exclusive)(const char* from, const char* to);
    void (*reached)(FilePoint point, const char* path);
};

// The table in use.
filehooks_t& filehooks();
// Restores the system calls.
void filehooks_reset();

} // namespace qm
