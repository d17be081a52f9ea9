#pragma once
// File-system operations and open files.
// Every operation logs its routine steps at Trace in the File category ("filesys ..."), failed system
// calls at Error with the error number and the system's text, and reports failure by its result;
// none throws. file_t is an open C stream with the size and modification time found when it was
// opened; it belongs to one thread at a time and a zero-initialised record is closed.
// Whole-file loading and saving, the safe save and mapped files are in filedata.h.

#include "qm/core/base.h"

#include <cstdio>
#include <string_view>

namespace qm {

struct stringarray_t;

// Open and save flags.
enum : u32 {
    FILEFLAG_Read = 1,           // open for reading ("rb"); a missing file fails
    FILEFLAG_Write = 2,          // open for writing ("wb", truncates)
    FILEFLAG_Append = 4,         // open for appending ("ab"; wins over Write)
    FILEFLAG_SafeSave = 8,       // whole-file save through a temporary sibling (filedata.h)
    FILEFLAG_Text = 16,          // whole-file save of text: a last byte of value 0 is not written
    FILEFLAG_Utf8Bom = 32,       // whole-file save writes the UTF-8 byte order mark EF BB BF first
    FILEFLAG_CreateFolders = 64, // opening a missing file first creates its folder and parents
};

// The result of a query. A missing path is all zero.
struct fileinfo_t {
    bool exists = false;
    bool is_dir = false;
    u64 size = 0;      // bytes; 0 for folders and when unreadable
    s64 timestamp = 0; // last modification, whole seconds since 1970; 0 when unreadable
};

struct file_t {
    FILE* fp = nullptr; // null when closed
    u64 size = 0;       // the size when opened
    s64 timestamp = 0;  // the modification time when opened
    u32 flags = 0;      // the open flags
};

// ---- file system ----
// Symbolic links are followed, except by filesys_delete (which removes the link itself).

// Fills info: a missing path gives all zero, a folder exists/is_dir with size 0.
void filesys_query(fileinfo_t& info, const string_t& path);
void filesys_query(fileinfo_t& info, const char* path);
bool filesys_exists(const string_t& path);
bool filesys_exists(const char* path);
// Renames, replacing an existing target. A missing source returns false without a message.
bool filesys_rename(const string_t& from, const string_t& to);
bool filesys_rename(const char* from, const char* to);
// Gives a whole file its final name without ever replacing another file: one atomic rename that
// refuses a taken name (through the rename_exclusive hook), or, where the file system has no such
// rename (EINVAL, ENOSYS, EOPNOTSUPP), a hard link of the new name and the removal of the old. Among
// callers racing for one name exactly one wins. Returns 0, EEXIST when the name is taken (the file
// keeps its old name), or another errno; nothing is logged but the trace line.
int filesys_move_exclusive(const char* from, const char* to);
// Whether a file name is that of a file on its way to a name: "<name>.<uuid>.tmp" (the temporary
// file of a save or copy) or "<name>.part" (the transfer file of an older version). *owner_length
// (may be null) gets the length of <name>, 0 for any other name.
bool filesys_is_temporary_name(std::string_view name, size_t* owner_length);
// Removes what interrupted saves left in the folder (and its sub-folders with `subfolders`, links
// not followed): every "<name>.<uuid>.tmp" file, every "<name>.part" file whose <name> beside it is
// empty, and an empty <name> beside either (the empty claim an older version made before writing).
// Nothing else is touched. Only while nothing saves into the folder. Returns the number of files
// removed; a file that cannot be removed is logged at Warning.
u32 filesys_remove_leftovers(const char* folder, bool subfolders);
// Copies a file over an existing target. The copy is written to a temporary sibling of the target,
// synced and renamed over it, so a failed copy leaves an existing target as it was.
bool filesys_copy(const string_t& to, const string_t& from);
bool filesys_copy(const char* to, const char* from);
// Deletes a file, or a folder with all its contents. A missing path returns false without a
// message; true when anything was removed.
bool filesys_delete(const string_t& path);
bool filesys_delete(const char* path);
// Syncs the folder's entries, so that a file created, renamed or deleted in it stays so after a
// power cut. False (logged at Error with the folder) when it cannot be synced or the path is empty;
// file systems that cannot sync a folder count as success.
bool filesys_sync_folder(const string_t& folder);
bool filesys_sync_folder(const char* folder);
// Creates the folder and every missing parent. True only when a folder was created; an existing
// folder or an empty path give false without a message.
bool filesys_mkdir(const string_t& path);
bool filesys_mkdir(const char* path);
// Makes the path the process's working folder; errors are ignored.
void filesys_set_current_folder(const string_t& path);
void filesys_set_current_folder(const char* path);
// Bytes available to the process on the volume that holds the path; 0 for an empty path or on error.
u64 filesys_free_space(const string_t& path);
u64 filesys_free_space(const char* path);
// Inserts the full path of every entry of the folder that is not a folder (links judged by their
// target) into the sorted list, descending into sub-folders when recursive is true. Links to folders
// are neither listed nor descended into (a link to a parent would loop). True when at least one path
// was added; false for a path that is not a folder. Unreadable entries are skipped.
bool filesys_list(const string_t& folder, bool recursive, stringarray_t& sorted);
bool filesys_list(const char* folder, bool recursive, stringarray_t& sorted);

// ---- open files ----

void file_init(file_t& obj);
// Closes the file when open.
void file_term(file_t& obj);
// Flushes and closes when open; fp, size and timestamp become zero.
void file_close(file_t& obj);
inline bool file_is_open(const file_t& obj) {
    return obj.fp != nullptr;
}
// Opens the path: "ab" with FILEFLAG_Append, else "wb" with FILEFLAG_Write, else "rb". A folder, a
// missing file for reading, or a file that this process has mapped into memory opened for rewriting
// ("wb" would truncate under the mapping) fail with a log line. With FILEFLAG_CreateFolders a
// missing folder is created first. An open file is closed first.
bool file_open(file_t& obj, const string_t& path, u32 flags);
bool file_open(file_t& obj, const char* path, u32 flags);
// Asserts that the file is open; then the stored value.
u64 file_size(const file_t& obj);
FILE* file_handle(const file_t& obj);

// ---- scope holder ----

class FileScope : public file_t {
public:
    FileScope() { file_init(*this); }
    ~FileScope() { file_term(*this); }
    FileScope(const FileScope&) = delete;
    FileScope& operator=(const FileScope&) = delete;
};

} // namespace qm
