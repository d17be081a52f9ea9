#pragma once
// For tests: the system calls through which the file layer writes, syncs and renames, so that a
// test can make them fail. Every save (direct, safe and the temporary file of a copy) writes
// through `write`, syncs files and folders through `fsync` and renames through `rename`; a copy
// therefore fails when its writes fail. The table is process-wide and not synchronised: replace
// entries only while no other thread uses the file layer. Production code never changes it.

#include <sys/types.h>

namespace qm {

struct filehooks_t {
    ssize_t (*write)(int fd, const void* bytes, size_t count);
    int (*fsync)(int fd);
    int (*rename)(const char* from, const char* to);
};

// The table in use.
filehooks_t& filehooks();
// Restores the system calls.
void filehooks_reset();

} // namespace qm
