// Whole-file saving: the direct save, the safe save through a temporary sibling, and appending.
#include "qm/core/filedata.h"

#include "file_internal.h"
#include "qm/core/buffer.h"
#include "qm/core/file.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

// The UTF-8 form of U+FEFF, written ahead of the content. The sizes in the failure messages do not
// count it.
const u8 UTF8_BOM[3] = {0xEF, 0xBB, 0xBF};

// The bytes a save writes: FILEFLAG_Text leaves out a last byte of value 0.
u64 payload_size(const void* data, u64 size, u32 flags) {
    // The two letters "ab" with their zero have size 3 and give 2. One zero is taken off per call,
    // so a save must come through here just once: a second pass would shorten content that ends in
    // two zeros again.
    if ((flags & FILEFLAG_Text) && size > 0 && data && static_cast<const u8*>(data)[size - 1] == 0)
        return size - 1;
    // Null data counts as no bytes whatever size says, so the save produces no content and does
    // not read through the pointer.
    return data ? size : 0;
}

void log_write_failed(u64 written, u64 expected, int err, const char* path) {
    log_printf(LOGLEVEL_Error, LOGCATEGORY_File,
               "failed to save file (size mismatch: %llu, expected %llu, err %s): %s",
               (unsigned long long)written, (unsigned long long)expected, file_error_text(err).c_str(), path);
}

// Writes the new content into a fresh temporary file and syncs it; a file that is to replace `target`
// (may be null) takes its permissions. Returns false (after logging why and removing the file) on
// any failure.
bool write_temp(const char* temp, const char* target, const void* data, u64 size, u32 flags) {
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys open (mode wb): %s", temp);
    mode_t mode = 0666;
    struct stat st {};
    // For a target that does not exist yet stat fails, and the new file keeps 0666 less the umask.
    const bool keep_mode = target && ::stat(target, &st) == 0;
    // O_EXCL makes the open fail when the name is already taken. So no existing file is
    // overwritten, and the unlink at the end removes only a file that this call created.
    const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to open file: %s", temp);
        return false;
    }
    filehooks().reached(FILEPOINT_TempCreated, temp);
    bool ok = true;
    // The new file replaces the target, so it keeps the target's permissions.
    if (keep_mode) ::fchmod(fd, st.st_mode & 07777);
    if (flags & FILEFLAG_Utf8Bom) {
        u64 written = 0;
        const int err = file_write_all(fd, UTF8_BOM, sizeof(UTF8_BOM), &written);
        if (err != 0) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "failed to write utf-8 BOM to file (err %s): %s",
                       file_error_text(err).c_str(), temp);
            // A missing byte order mark fails the whole save here, while direct_save logs it and
            // goes on to write the content.
            ok = false;
        }
    }
    if (ok) {
        u64 written = 0;
        const int err = file_write_all(fd, data, size, &written);
        if (err != 0) {
            log_write_failed(written, size, err, temp);
            ok = false;
        }
    }
    // The content has to reach the disk before the rename gives it the target's name; otherwise a
    // crash could leave that name on an incomplete file.
    if (ok && filehooks().fsync(fd) != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to sync file (err %s): %s",
                   file_error_text(errno).c_str(), temp);
        ok = false;
    }
    // The descriptor is closed in either case, but a failure to close is logged only when nothing
    // failed before it.
    if (::close(fd) != 0 && ok) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to close file (err %s): %s",
                   file_error_text(errno).c_str(), temp);
        ok = false;
    }
    if (!ok) ::unlink(temp);
    return ok;
}

// Writes and syncs a temporary file, renames it over path and then syncs the folder. Until the
// rename path keeps its old content, so a failure up to that point leaves it as it was. The size
// must already have gone through payload_size, because nothing is trimmed here.
bool safe_save(const char* path, const void* data, u64 size, u32 flags) {
    fileinfo_t info;
    filesys_query(info, path);
    // A file cannot be renamed over a folder, so this case ends before anything is written.
    if (info.is_dir) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "file is actually a directory: %s", path);
        return false;
    }
    FilepathScope target;
    filepath_set(target, path);
    // The result of creating the folder is not looked at here: if the folder is still missing,
    // write_temp cannot create its file and reports that.
    if ((flags & FILEFLAG_CreateFolders) && string_not_empty(filepath_folder(target)) &&
        !filesys_exists(filepath_folder(target)))
        filesys_mkdir(filepath_folder(target));

    FilepathScope temp;
    filepath_temp(temp, string_make(path));
    if (string_is_empty(filepath_string(temp))) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "failed to get temp filename: %s", path);
        return false;
    }
    // This pointer refers into temp, which therefore must stay unchanged until the rename or the
    // unlink is done.
    const char* temp_path = filepath_cstr(temp);
    filehooks().reached(FILEPOINT_NameChosen, path);
    if (!write_temp(temp_path, path, data, size, flags)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "failed to save to temp filename: %s", path);
        return false;
    }
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys rename: %s -> %s", temp_path, path);
    const int err = file_rename_retry(temp_path, path);
    if (err != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "file rename error: %s : %d (%s)", file_error_category(),
                   err, file_error_text(err).c_str());
        ::unlink(temp_path);
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "failed to rename from temp filename: %s", path);
        return false;
    }
    filehooks().reached(FILEPOINT_Renamed, path);
    const int sync_err = file_sync_folder(path);
    // The rename changes an entry of the folder, so the folder needs its own sync. A false from
    // here does not mean that the old file is still there: the new content already stands under
    // path, and only its survival of a crash is uncertain.
    if (sync_err != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to sync folder after save (err %s): %s",
                   file_error_text(sync_err).c_str(), path);
        return false;
    }
    filehooks().reached(FILEPOINT_FolderSynced, path);
    return true;
}

bool direct_save(const char* path, const void* data, u64 size, u32 flags) {
    QM_ASSERT((flags & FILEFLAG_Read) == 0);
    flags &= ~u32(FILEFLAG_Read);
    if (!(flags & FILEFLAG_Append)) flags |= FILEFLAG_Write;
    FileScope file;
    if (!file_open(file, path, flags)) return false;
    // The writes go to the descriptor and bypass the stdio buffer of file.fp. Mixing in stdio
    // writes to fp would make the order of the bytes in the file uncertain.
    const int fd = fileno(file.fp);
    if (flags & FILEFLAG_Utf8Bom) {
        const int err = file_write_all(fd, UTF8_BOM, sizeof(UTF8_BOM), nullptr);
        if (err != 0)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "failed to write utf-8 BOM to file (err %s): %s",
                       file_error_text(err).c_str(), path);
    }
    u64 written = 0;
    int err = file_write_all(fd, data, size, &written);
    if (err != 0) {
        log_write_failed(written, size, err, path);
        return false;
    }
    // Some write errors show up only on closing, so the close is checked too. In that case the log
    // shows two equal sizes and err carries the cause.
    if (!file_close_checked(file, &err)) {
        log_write_failed(written, size, err, path);
        return false;
    }
    return true;
}

} // namespace

bool file_save_direct(const char* path, const void* data, u64 size, u32 flags) {
    path = path ? path : "";
    // Trimmed before the route is chosen, so that both the rename and the direct write get the
    // same bytes.
    size = payload_size(data, size, flags);
    // A mapped file is replaced by a rename, never truncated under its readers.
    if (!(flags & FILEFLAG_Append) && filemap_contains_path(path)) return safe_save(path, data, size, flags);
    return direct_save(path, data, size, flags);
}

bool file_save_direct(const string_t& path, const void* data, u64 size, u32 flags) {
    return file_save_direct(string_cstr(path), data, size, flags);
}

// On success the synced file stays in place, and the caller has to rename or delete it; on failure
// temp is empty. With a null target and no flags, write_temp copies no permissions and adds no
// byte order mark.
bool file_save_temporary(const string_t& target, const void* data, u64 size, filepath_t& temp) {
    filepath_temp(temp, target);
    if (string_is_empty(filepath_string(temp))) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "failed to get temp filename: %s",
                   string_cstr(target));
        return false;
    }
    filehooks().reached(FILEPOINT_NameChosen, string_cstr(target));
    if (!write_temp(filepath_cstr(temp), nullptr, data, size, 0)) {
        filepath_clear(temp);
        return false;
    }
    return true;
}

bool file_save_bytes(const char* path, const void* data, u64 size, u32 flags) {
    path = path ? path : "";
    // The size is passed on untrimmed because file_save_direct trims it itself; the safe route
    // below trims it here.
    if (!(flags & FILEFLAG_SafeSave)) return file_save_direct(path, data, size, flags | FILEFLAG_Write);
    return safe_save(path, data, payload_size(data, size, flags), flags | FILEFLAG_Write);
}

bool file_save_bytes(const string_t& path, const void* data, u64 size, u32 flags) {
    return file_save_bytes(string_cstr(path), data, size, flags);
}

bool file_save_buffer(const string_t& path, const buffer_t& buffer, u32 flags) {
    return file_save_bytes(path, buffer.ptr, buffer.num_bytes, flags);
}

bool file_save_string(const string_t& path, const string_t& text, u32 flags) {
    return file_save_bytes(path, string_cstr(text), string_length(text),
                           flags | FILEFLAG_Text | FILEFLAG_Utf8Bom);
}

// The source is read completely before the target is opened, so appending a file to itself adds
// its content once. An empty source succeeds without creating the target. If writing fails midway,
// the bytes already written stay at the end of the target.
bool file_append_file(const string_t& target, const string_t& source) {
    BufferScope bytes;
    if (!file_load_buffer(source, bytes, nullptr)) return false;
    if (buffer_is_empty(bytes)) return true;
    const char* path = string_cstr(target);
    FileScope file;
    if (!file_open(file, path, FILEFLAG_Append)) return false;
    const int fd = fileno(file.fp);
    u64 written = 0;
    int err = file_write_all(fd, buffer_ptr(bytes), buffer_num_bytes(bytes), &written);
    if (err == 0 && filehooks().fsync(fd) != 0) err = errno;
    // The checked close runs only when write and sync succeeded, and it puts its own error into
    // err, so the log names the first cause.
    if (err != 0 || !file_close_checked(file, &err)) {
        log_write_failed(written, buffer_num_bytes(bytes), err, path);
        return false;
    }
    // A target made by this append has its entry in the folder.
    err = file_sync_folder(path);
    if (err != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to sync folder after save (err %s): %s",
                   file_error_text(err).c_str(), path);
        return false;
    }
    return true;
}

} // namespace qm
