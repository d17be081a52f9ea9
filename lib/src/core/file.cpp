// File-system operations, open files, the hooked system calls and the register of mapped files.
#include "qm/core/file.h"

#include "file_internal.h"
#include "path_internal.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <system_error>
#include <unistd.h>
#include <vector>
#include <dirent.h>

namespace qm {

// ---- hooks ----

namespace {

// Wraps the POSIX calls for querying, moving, copying, deleting, listing and opening files, and
// turns their failures into false, zero or an errno. The writes of a copy, the syncs and the
// renames go through one shared table of function pointers, so replacing an entry affects every
// later call made through it. A copy is built in a temporary sibling, synced and then renamed into
// place. A lock-guarded list counts the files that are mapped, and opening for writing consults it
// before truncating. The string_t overloads forward to the const char* ones, which treat a null
// path as empty.
int fsync_system(int fd) {
    return ::fsync(fd);
}
int rename_system(const char* from, const char* to) {
    return ::rename(from, to);
}
// RENAME_NOREPLACE makes the check for an existing target and the rename one atomic step: a taken
// name fails with EEXIST. AT_FDCWD resolves relative paths against the current folder, as plain
// rename does.
int rename_exclusive_system(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
// A function that does nothing, rather than a null pointer, lets the table entry be called without
// a check.
void reached_nothing(FilePoint, const char*) {}

// Read without a lock, so entries may only be replaced while no other thread is doing file work.
// The initialisers are positional and must follow the member order of filehooks_t.
filehooks_t g_hooks{::write, fsync_system, rename_system, rename_exclusive_system, reached_nothing};

} // namespace

// Hands out the live table, not a copy: an assignment through the reference takes effect at the
// next hooked call and lasts until filehooks_reset.
filehooks_t& filehooks() {
    return g_hooks;
}

void filehooks_reset() {
    g_hooks = filehooks_t{::write, fsync_system, rename_system, rename_exclusive_system, reached_nothing};
}

// ---- shared helpers ----

const char* file_error_category() {
    return std::generic_category().name();
}

std::string file_error_text(int err) {
    return std::generic_category().message(err);
}

// A count of 0 skips the loop and succeeds without touching bytes. On failure, written still tells
// how much reached the descriptor before the error.
int file_write_all(int fd, const void* bytes, u64 count, u64* written) {
    const u8* at = static_cast<const u8*>(bytes);
    u64 done = 0;
    int err = 0;
    while (done < count) {
        // Caps one call at 1 GiB, since Linux transfers at most slightly less than 2 GiB per
        // write. A count of 2.5 GiB goes out as 1, 1 and 0.5 GiB when no write is partial.
        const u64 chunk = count - done < (u64(1) << 30) ? count - done : (u64(1) << 30);
        const ssize_t n = g_hooks.write(fd, at + done, size_t(chunk));
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        // A write that makes no progress sets no errno and would repeat forever, so it is reported
        // as EIO.
        if (n == 0) {
            err = EIO;
            break;
        }
        done += u64(n);
    }
    if (written) *written = done;
    return err;
}

namespace {

// Syncs the folder's entries through the fsync hook: 0 or the errno; file systems that cannot sync
// a folder count as success.
int sync_folder_entries(const char* folder) {
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    if (g_hooks.fsync(fd) != 0) {
        err = errno;
        if (err == EINVAL || err == ENOTSUP || err == EROFS || err == EBADF) err = 0;
    }
    ::close(fd);
    return err;
}

} // namespace

int file_sync_folder(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The folder is what stands before the last slash: "/a/b" gives "/a", "/a" gives "/", and a
    // bare "a" gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    return sync_folder_entries(folder.c_str());
}

int file_rename_retry(const char* from, const char* to) {
    int err = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (g_hooks.rename(from, to) == 0) return 0;
        err = errno;
        // Other errors would not go away by waiting, so they end the loop at once. The errno is
        // saved before usleep, which may overwrite it. Three busy attempts block the caller for
        // about 30 ms in total.
        if (err != EINTR && err != EBUSY && err != EAGAIN) break;
        usleep(10000);
    }
    return err;
}

// Buffered data may first hit the disk here, so this is where a full disk can show up. The first
// error wins. The handle is cleared even on failure, because fclose invalidates it either way, and
// closing an object that is not open succeeds.
bool file_close_checked(file_t& obj, int* err) {
    int code = 0;
    if (obj.fp) {
        if (std::fflush(obj.fp) != 0) code = errno;
        if (std::fclose(obj.fp) != 0 && code == 0) code = errno;
    }
    obj.fp = nullptr;
    obj.size = 0;
    obj.timestamp = 0;
    if (err) *err = code;
    return code == 0;
}

// ---- register of mapped files ----

namespace {

// Identity is the device and inode pair, not the path, so a file reached through another hard link
// or a symbolic link still matches. An entry exists only while its count is at least 1.
struct mapped_file_t {
    dev_t dev;
    ino_t ino;
    u32 count;
};

std::mutex g_map_lock;
std::vector<mapped_file_t> g_mapped;

} // namespace

void filemap_register(dev_t dev, ino_t ino) {
    std::lock_guard<std::mutex> lock(g_map_lock);
    for (auto& entry : g_mapped) {
        if (entry.dev == dev && entry.ino == ino) {
            ++entry.count;
            return;
        }
    }
    g_mapped.push_back({dev, ino, 1});
}

// Must be paired with filemap_register: after two registrations the first call lowers the count to
// 1 and the file still counts as mapped, and the second removes the entry. An unknown pair is
// ignored.
void filemap_unregister(dev_t dev, ino_t ino) {
    std::lock_guard<std::mutex> lock(g_map_lock);
    for (size_t i = 0; i < g_mapped.size(); ++i) {
        if (g_mapped[i].dev == dev && g_mapped[i].ino == ino) {
            if (--g_mapped[i].count == 0) g_mapped.erase(g_mapped.begin() + long(i));
            return;
        }
    }
}

// The answer holds only for the moment of the call, as another thread may map or unmap the file
// right after. A path that cannot be queried counts as not mapped.
bool filemap_contains_path(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return false;
    std::lock_guard<std::mutex> lock(g_map_lock);
    for (const auto& entry : g_mapped) {
        if (entry.dev == st.st_dev && entry.ino == st.st_ino) return true;
    }
    return false;
}

// ---- file system ----

namespace {

const char* cstr_or_empty(const char* text) {
    return text ? text : "";
}

// The format must take a string, an int and a string, in that order: category, code and text.
void log_sys_error(const char* format, int err) {
    log_printf(LOGLEVEL_Error, LOGCATEGORY_File, format, file_error_category(), err,
               file_error_text(err).c_str());
}

bool stat_is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies the open source into a new temporary sibling of `to` and renames it over `to`.
int copy_through_temp(int src, mode_t mode, const char* to) {
    // A sibling lies in the same folder as the target, which lets the final rename stay within one
    // file system. Since the rename gives the name to a new inode, a mapping of the old target
    // keeps its old content, and no check of the mapped files is needed here.
    FilepathScope temp;
    filepath_temp(temp, string_make(to));
    if (string_is_empty(filepath_string(temp))) return EINVAL;
    const char* temp_path = filepath_cstr(temp);
    // O_EXCL refuses a temporary name that already exists instead of writing into it. The source's
    // permission bits are passed on, though the process umask may still clear some.
    const int dst = ::open(temp_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (dst < 0) return errno;
    constexpr size_t CHUNK = 1 << 20;
    std::unique_ptr<u8[]> chunk(new (std::nothrow) u8[CHUNK]);
    int err = chunk ? 0 : ENOMEM;
    while (err == 0) {
        const ssize_t n = ::read(src, chunk.get(), CHUNK);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
        } else if (n == 0) {
            break;
        } else {
            err = file_write_all(dst, chunk.get(), u64(n), nullptr);
        }
    }
    // The data must be on disk before the rename; otherwise a crash could leave the target name on
    // incomplete content.
    if (err == 0 && g_hooks.fsync(dst) != 0) err = errno;
    if (::close(dst) != 0 && err == 0) err = errno;
    if (err == 0) err = file_rename_retry(temp_path, to);
    // Makes the rename itself durable. An error here comes after the switch, so the caller gets a
    // failure although the target already holds the new content.
    if (err == 0) err = file_sync_folder(to);
    if (err != 0) ::unlink(temp_path);
    return err;
}

} // namespace

void filesys_query(fileinfo_t& info, const char* path) {
    path = cstr_or_empty(path);
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys query: %s", path);
    info = fileinfo_t{};
    struct stat st {};
    // The info was reset above, so a failed query reads as a file that does not exist. Links are
    // followed, which makes a dangling link count as missing.
    if (*path == 0 || ::stat(path, &st) != 0) return;
    info.exists = true;
    if (S_ISDIR(st.st_mode)) {
        info.is_dir = true;
        return;
    }
    info.size = st.st_size > 0 ? u64(st.st_size) : 0;
    // Whole seconds only: two changes within the same second give the same timestamp.
    info.timestamp = s64(st.st_mtim.tv_sec);
}

void filesys_query(fileinfo_t& info, const string_t& path) {
    filesys_query(info, string_cstr(path));
}

bool filesys_exists(const char* path) {
    fileinfo_t info;
    filesys_query(info, path);
    return info.exists;
}

bool filesys_exists(const string_t& path) {
    return filesys_exists(string_cstr(path));
}

bool filesys_rename(const char* from, const char* to) {
    from = cstr_or_empty(from);
    to = cstr_or_empty(to);
    struct stat st {};
    // lstat looks at the link itself, so a dangling link can still be renamed. A missing source
    // returns false without an error in the log.
    if (*from == 0 || ::lstat(from, &st) != 0) return false;
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys rename: %s -> %s", from, to);
    const int err = file_rename_retry(from, to);
    if (err != 0) {
        log_sys_error("file rename error: %s : %d (%s)", err);
        return false;
    }
    return true;
}

bool filesys_rename(const string_t& from, const string_t& to) {
    return filesys_rename(string_cstr(from), string_cstr(to));
}

// Returns 0 or an errno rather than a bool, so the caller can tell a taken name, EEXIST, from
// other failures.
int filesys_move_exclusive(const char* from, const char* to) {
    from = cstr_or_empty(from);
    to = cstr_or_empty(to);
    if (*from == 0 || *to == 0) return ENOENT;
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys move exclusive: %s -> %s", from, to);
    if (g_hooks.rename_exclusive(from, to) == 0) return 0;
    const int err = errno;
    // Only errors that mean the exclusive rename is unsupported lead to the fallback; EEXIST and
    // the rest go straight back to the caller.
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
    // The file system cannot rename without replacing: a hard link takes the name only when it is
    // free, and the file then loses its old name.
    if (::link(from, to) != 0) return errno;
    ::unlink(from);
    return 0;
}

bool filesys_copy(const char* to, const char* from) {
    to = cstr_or_empty(to);
    from = cstr_or_empty(from);
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys copy: %s -> %s", from, to);
    int err = 0;
    const int src = ::open(from, O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        err = errno;
    } else {
        struct stat st {};
        if (::fstat(src, &st) != 0) {
            err = errno;
        } else if (S_ISDIR(st.st_mode)) {
            err = EISDIR;
        } else if (*to == 0) {
            err = ENOENT;
        } else if (stat_is_folder(to)) {
            // Refused before any data is copied, since a file cannot be renamed over a folder.
            err = EISDIR;
        } else {
            err = copy_through_temp(src, st.st_mode, to);
        }
        ::close(src);
    }
    if (err != 0) {
        log_sys_error("file copy error: %s : %d (%s)", err);
        return false;
    }
    return true;
}

bool filesys_copy(const string_t& to, const string_t& from) {
    return filesys_copy(string_cstr(to), string_cstr(from));
}

bool filesys_delete(const char* path) {
    path = cstr_or_empty(path);
    struct stat st {};
    // With lstat, a link to a folder is not taken for a folder: the link is unlinked and the
    // contents behind it stay.
    if (*path == 0 || ::lstat(path, &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys delete dir: %s", path);
        std::error_code ec;
        const auto removed = std::filesystem::remove_all(path, ec);
        if (ec) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "file remove all error: %s : %d (%s)",
                       ec.category().name(), ec.value(), ec.message().c_str());
            return false;
        }
        // remove_all returns the number of entries removed, or the largest uintmax_t on error, so
        // success needs a real count above 0.
        return removed != static_cast<std::uintmax_t>(-1) && removed > 0;
    }
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys delete: %s", path);
    if (::unlink(path) != 0) {
        log_sys_error("file remove error: %s : %d (%s)", errno);
        return false;
    }
    return true;
}

bool filesys_delete(const string_t& path) {
    return filesys_delete(string_cstr(path));
}

// Syncs the folder given, whereas file_sync_folder takes a path and syncs its parent.
bool filesys_sync_folder(const char* folder) {
    folder = cstr_or_empty(folder);
    if (*folder == 0) return false;
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys sync folder: %s", folder);
    const int err = sync_folder_entries(folder);
    if (err == 0) return true;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "folder sync error: %s : %d (%s)", folder, err,
               file_error_text(err).c_str());
    return false;
}

bool filesys_sync_folder(const string_t& folder) {
    return filesys_sync_folder(string_cstr(folder));
}

// True means that this call created the last folder. A folder that was already there gives false,
// just as an error does, but without an error in the log.
bool filesys_mkdir(const char* path) {
    path = cstr_or_empty(path);
    if (*path == 0) return false;
    std::string target(path);
    while (target.size() > 1 && target.back() == '/')
        target.pop_back();
    if (stat_is_folder(target)) return false;
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys mkdir: %s", path);
    // Every prefix that ends before a separator, then the whole path.
    for (size_t pos = 1; pos <= target.size(); ++pos) {
        // For "a//b/c" the prefixes tried are "a", "a//b" and the whole path; the second of two
        // slashes is skipped. In an absolute path the root is never tried, because the scan starts
        // at 1.
        if (pos < target.size() && target[pos] != '/') continue;
        if (pos < target.size() && target[pos - 1] == '/') continue;
        const std::string prefix = target.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0777) == 0) {
            if (pos == target.size()) return true;
            continue;
        }
        const int err = errno;
        if (err == EEXIST && stat_is_folder(prefix)) {
            if (pos == target.size()) return false;
            continue;
        }
        // EEXIST at this point means that something other than a folder holds the name, which
        // ENOTDIR describes better.
        log_sys_error("file mkdir error: %s : %d (%s)", err == EEXIST ? ENOTDIR : err);
        return false;
    }
    return false;
}

bool filesys_mkdir(const string_t& path) {
    return filesys_mkdir(string_cstr(path));
}

void filesys_set_current_folder(const char* path) {
    // The working folder belongs to the process, so a change affects how relative paths resolve on
    // every thread.
    if (path && *path && ::chdir(path) != 0) {
        // Errors are ignored by design: the caller restores a folder it had before.
    }
}

void filesys_set_current_folder(const string_t& path) {
    filesys_set_current_folder(string_cstr(path));
}

u64 filesys_free_space(const char* path) {
    if (!path || *path == 0) return 0;
    struct statvfs st {};
    if (::statvfs(path, &st) != 0) return 0;
    // Counts the blocks open to unprivileged users, in fragment units: 1000 blocks of 4096 bytes
    // give 4096000. Zero can mean a full disk or a failed query.
    return u64(st.f_bavail) * u64(st.f_frsize);
}

u64 filesys_free_space(const string_t& path) {
    return filesys_free_space(string_cstr(path));
}

// Adds to the array without clearing it. False covers an unreadable root as well as a listing that
// added nothing.
bool filesys_list(const char* folder, bool recursive, stringarray_t& sorted) {
    const std::string root(cstr_or_empty(folder));
    if (!stat_is_folder(root)) return false;
    bool added = false;
    // Folders still to visit form a stack, which avoids recursion. The visiting order does not
    // matter, because each path is inserted in sorted position.
    std::vector<std::string> pending{root};
    FilepathScope entry_path;
    while (!pending.empty()) {
        const std::string current = std::move(pending.back());
        pending.pop_back();
        DIR* dir = ::opendir(current.c_str());
        if (!dir) continue;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            const std::string full = path_join(current, name);
            struct stat st {};
            if (::stat(full.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                struct stat link {};
                // Linked folders are not entered, as a link to a parent would make the walk loop.
                // Links to files are listed, and dangling links were dropped by the stat above.
                const bool is_link = ::lstat(full.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
                if (recursive && !is_link) pending.push_back(full);
                continue;
            }
            filepath_set(entry_path, full.c_str());
            if (string_not_empty(filepath_string(entry_path)) &&
                stringarray_insort(sorted, filepath_string(entry_path)))
                added = true;
        }
        ::closedir(dir);
    }
    return added;
}

bool filesys_list(const string_t& folder, bool recursive, stringarray_t& sorted) {
    return filesys_list(string_cstr(folder), recursive, sorted);
}

// ---- open files ----

void file_init(file_t& obj) {
    obj = file_t{};
}

void file_term(file_t& obj) {
    file_close(obj);
}

void file_close(file_t& obj) {
    file_close_checked(obj, nullptr);
}

bool file_open(file_t& obj, const char* path, u32 flags) {
    path = cstr_or_empty(path);
    // Whatever the object held is closed first, even if the new open then fails.
    file_close(obj);
    fileinfo_t info;
    filesys_query(info, path);
    if (info.is_dir) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "file is actually a directory: %s", path);
        return false;
    }
    if (!info.exists) {
        // Only reading needs the file to be there; writing and appending go on and let fopen
        // create it.
        if (flags & FILEFLAG_Read) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_File, "file does not exist: %s", path);
            return false;
        }
        if (flags & FILEFLAG_CreateFolders) {
            FilepathScope file_path;
            filepath_set(file_path, path);
            const string_t& folder = filepath_folder(file_path);
            // The result is ignored because a folder that is still missing makes the fopen below
            // fail.
            if (string_not_empty(folder) && !filesys_exists(folder)) filesys_mkdir(folder);
        }
    }
    // Append wins over Write, and neither of them means reading. This form is for the log; the one
    // passed to fopen adds "e", which closes the descriptor on exec.
    const char* mode = (flags & FILEFLAG_Append) ? "ab" : (flags & FILEFLAG_Write) ? "wb" : "rb";
    const char* open_mode = (flags & FILEFLAG_Append) ? "abe" : (flags & FILEFLAG_Write) ? "wbe" : "rbe";
    // "wb" truncates the existing inode, which would pull pages from under a mapping. Appending
    // only makes the file longer, so it is let through.
    if (info.exists && !(flags & FILEFLAG_Append) && (flags & FILEFLAG_Write) &&
        filemap_contains_path(path)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "file is mapped and cannot be rewritten in place: %s",
                   path);
        return false;
    }
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys open (mode %s): %s", mode, path);
    FILE* fp = std::fopen(path, open_mode);
    if (!fp) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to open file: %s", path);
        return false;
    }
    obj.fp = fp;
    obj.size = info.size;
    obj.timestamp = info.timestamp;
    obj.flags = flags;
    struct stat st {};
    // Measured again on the open handle, because "wb" has just cut the file to 0 bytes while the
    // earlier query saw its old size.
    if (::fstat(fileno(fp), &st) == 0) {
        obj.size = st.st_size > 0 ? u64(st.st_size) : 0;
        obj.timestamp = s64(st.st_mtim.tv_sec);
    }
    return true;
}

bool file_open(file_t& obj, const string_t& path, u32 flags) {
    return file_open(obj, string_cstr(path), flags);
}

// The size is the one taken at opening; later writes through the handle do not change it.
u64 file_size(const file_t& obj) {
    QM_ASSERT(obj.fp != nullptr);
    return obj.size;
}

// The object keeps ownership: a caller that closed the handle itself would make file_close close
// it twice.
FILE* file_handle(const file_t& obj) {
    QM_ASSERT(obj.fp != nullptr);
    return obj.fp;
}

} // namespace qm
