#pragma once
// What the file modules share: error texts, the hooked system calls, the register of mapped files
// and the durable write of a new file.

#include "qm/core/base.h"

#include <string>
#include <sys/types.h>

namespace qm {

struct file_t;

// The name of the category of errno values and the system's text of one.
const char* file_error_category();
std::string file_error_text(int err);

// Writes all bytes through the write hook, resuming after partial writes and interruptions.
// Returns 0, or the errno of the failure; *written gets the bytes written.
int file_write_all(int fd, const void* bytes, u64 count, u64* written);
// Syncs the folder that holds a path (its entries, after a rename). Returns 0 or the errno;
// file systems that cannot sync a folder count as success.
int file_sync_folder(const std::string& path);
// Renames through the rename hook, retrying an interrupted or busy rename a few times. Returns 0 or
// the errno of the last attempt.
int file_rename_retry(const char* from, const char* to);
// Closes an open file and reports whether the close (and its flush) succeeded.
bool file_close_checked(file_t& obj, int* err);

// Files this process has mapped into memory, by device and inode. A mapped file must never be
// truncated or rewritten in place: a reader of the mapping would die of SIGBUS.
void filemap_register(dev_t dev, ino_t ino);
void filemap_unregister(dev_t dev, ino_t ino);
// Whether the file at the path (links followed) is currently mapped by this process.
bool filemap_contains_path(const char* path);

} // namespace qm
