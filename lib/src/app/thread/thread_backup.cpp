// The backup thread: Backup requests checked, copied and answered one at a time.

#include "qm/app/thread/thread_backup.h"

#include "qm/app/thread/worker.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/camera/photonaming.h"
#include "qm/core/file.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/string.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace qm {

namespace {

constexpr size_t COPY_CHUNK = 4u << 20;
// As many "_<n>" names as a download tries.
constexpr u32 BACKUP_MaxUniqueNames = 1000000;

bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

// Whether the name, with "\" read as "/", is relative and free of ".." elements and control
// characters.
bool name_is_safe(const std::string& name) {
    if (name.empty()) return false;
    std::string slashed = name;
    for (char& c : slashed) {
        if (is_control(static_cast<unsigned char>(c))) return false;
        if (c == '\\') c = '/';
    }
    if (slashed.front() == '/') return false;
    size_t start = 0;
    while (start <= slashed.size()) {
        size_t end = slashed.find('/', start);
        if (end == std::string::npos) end = slashed.size();
        if (slashed.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

void log_copy_error(const char* what, const char* path, int err) {
    log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "backup copy error: %s %s : %d (%s)", what, path, err,
               std::strerror(err));
}

// Writes every byte through the hooks; 0 or the error number.
int write_all(int fd, const u8* bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = filehooks().write(fd, bytes, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes += n;
        count -= size_t(n);
    }
    return 0;
}

// Copies in the kernel while the writes are the system's own (a test's write hook sees every
// byte otherwise). Gives the error number, 0 at the end of the source, or -1 when the file system
// cannot copy this way (the caller goes on with reads and writes from where this stopped).
int copy_in_kernel(int src, int dst) {
    if (filehooks().write != &::write) return -1;
    for (;;) {
        const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, size_t(1) << 30, 0);
        if (n > 0) continue;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) return -1;
        return errno;
    }
}

// Copies the open source into the new file; 0 or the error number.
int copy_bytes(int src, int dst) {
    const int kernel = copy_in_kernel(src, dst);
    if (kernel >= 0) return kernel;
    std::unique_ptr<u8[]> chunk(new (std::nothrow) u8[COPY_CHUNK]);
    if (!chunk) return ENOMEM;
    for (;;) {
        const ssize_t n = ::read(src, chunk.get(), COPY_CHUNK);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        const int err = write_all(dst, chunk.get(), size_t(n));
        if (err != 0) return err;
    }
}

int sync_folder_of(const char* path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int err = filehooks().fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return err;
}

bool reply(backupthread_t& state, msgnode_t& node, const msg_t* request, const string_t& key, bool ok) {
    msgbuilder_t& builder = state.builder;
    msgbuilder_lock(builder);
    msg_t* answer = nullptr;
    const bool built = msgbuilder_begin(builder, CAMMSG_Backup, MSGDATATYPE_Object) &&
                       msgbuilder_add_str(builder, CAMFIELD_PhotoSelection, string_make("Single")) &&
                       msgbuilder_add_str(builder, CAMFIELD_PhotoKey, key) &&
                       msgbuilder_end(builder, &answer);
    bool sent = false;
    if (built) sent = msgnode_reply(node, request, answer, ok);
    msgbuilder_unlock(builder);
    if (!built) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to build backup reply: %s", string_cstr(key));
        sent = msgnode_send_nack(node, request, nullptr);
    }
    return sent;
}

// Whether the two files hold the same bytes (false when either cannot be read).
bool same_bytes(const char* a, const char* b) {
    const int fa = ::open(a, O_RDONLY | O_CLOEXEC);
    if (fa < 0) return false;
    const int fb = ::open(b, O_RDONLY | O_CLOEXEC);
    bool same = false;
    struct stat sa {
    }, sb{};
    if (fb >= 0 && ::fstat(fa, &sa) == 0 && ::fstat(fb, &sb) == 0 && S_ISREG(sa.st_mode) &&
        S_ISREG(sb.st_mode) && sa.st_size == sb.st_size) {
        std::unique_ptr<u8[]> chunk(new (std::nothrow) u8[2 * COPY_CHUNK]);
        same = chunk != nullptr;
        u8* ca = chunk.get();
        u8* cb = chunk.get() + COPY_CHUNK;
        for (off_t done = 0; same && done < sa.st_size;) {
            const ssize_t na = ::pread(fa, ca, COPY_CHUNK, done);
            const ssize_t nb = na > 0 ? ::pread(fb, cb, size_t(na), done) : -1;
            same = na > 0 && nb == na && std::memcmp(ca, cb, size_t(na)) == 0;
            done += na > 0 ? na : 0;
        }
    }
    if (fb >= 0) ::close(fb);
    ::close(fa);
    return same;
}

// The name of the n-th free-name try, as a download names it: "<stem>_<n><extension>".
std::string numbered_name(const std::string& destination, u32 n) {
    if (n == 0) return destination;
    const std::filesystem::path path(destination);
    return (path.parent_path() / (path.stem().string() + "_" + std::to_string(n) + path.extension().string()))
        .string();
}

// The topmost of the folder and its parents that does not exist yet; empty when the folder exists.
std::string first_missing_folder(const std::string& folder) {
    namespace fs = std::filesystem;
    std::string missing;
    std::error_code error;
    for (fs::path at(folder); !at.empty() && !fs::is_directory(at, error); at = at.parent_path()) {
        missing = at.string();
        if (at == at.parent_path()) break;
    }
    return missing;
}

// After a copy into folders this backup made (from `made` down to the file's): syncs each made
// folder into its parent, so that the backup's path survives a power cut as its file does. When a
// folder cannot be synced the copy and the folders made are taken back, so that a later backup of
// the photo makes them, and syncs them, again.
bool sync_made_folders(const std::string& target, const std::string& made) {
    if (made.empty()) return true;
    FilepathScope path;
    filepath_set(path, string_make(target.c_str()));
    if (camera_sync_photo_folders(path, String(made.c_str(), made.size()), true)) return true;
    ::unlink(target.c_str());
    namespace fs = std::filesystem;
    for (fs::path folder = fs::path(target).parent_path(); folder.string().size() >= made.size();
         folder = folder.parent_path()) {
        if (::rmdir(folder.c_str()) != 0 || folder == folder.parent_path()) break;
    }
    return false;
}

// The copy of one photo with the request's fields; the log lines tell what happened. Without
// overwrite a backup is never skipped: a file of the same name with the photo's bytes is its backup
// already, and one with other bytes leaves the photo the next free "_<n>" name.
bool back_up(const string_t& source, const string_t& name, const string_t& folder, bool overwrite) {
    if (string_is_empty(folder)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "backup directory not valid: %s", string_cstr(folder));
        return false;
    }
    std::string destination;
    if (!backup_destination(folder, name, destination)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "backup name not valid: %s", string_cstr(name));
        return false;
    }
    const std::string parent = std::filesystem::path(destination).parent_path().string();
    const std::string made = first_missing_folder(parent);
    filesys_mkdir(folder);
    filesys_mkdir(parent.c_str());
    for (u32 n = 0; n < BACKUP_MaxUniqueNames; ++n) {
        const std::string target = numbered_name(destination, n);
        // A file taken by another writer during the copy is judged like one found before it.
        for (int look = 0; look < 2; ++look) {
            if (!overwrite && filesys_exists(target.c_str())) {
                if (!same_bytes(string_cstr(source), target.c_str())) break;
                log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "photo already backed up: %s", target.c_str());
                return true;
            }
            switch (backup_copy_file(string_cstr(source), target.c_str(), overwrite)) {
            case BACKUPCOPY_Copied:
                if (!sync_made_folders(target, made)) {
                    log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to back up photo: %s",
                               target.c_str());
                    return false;
                }
                log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "photo backed up: %s", target.c_str());
                return true;
            case BACKUPCOPY_Exists:
                continue;
            case BACKUPCOPY_Failed:
            default:
                log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to back up photo: %s", target.c_str());
                return false;
            }
        }
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "no free name for backup: %s", destination.c_str());
    return false;
}

} // namespace

bool backup_destination(const string_t& folder, const string_t& name, std::string& out) {
    out.clear();
    const std::string text(string_cstr(name), string_length(name));
    if (string_is_empty(folder) || !name_is_safe(text)) return false;
    namespace fs = std::filesystem;
    const fs::path base =
        fs::path(std::string(string_cstr(folder), string_length(folder))).lexically_normal();
    const fs::path joined = (base / fs::path(text)).lexically_normal();
    const fs::path inside = joined.lexically_relative(base);
    if (inside.empty() || inside == "." || *inside.begin() == "..") return false;
    if (joined.filename().empty()) return false;
    out = joined.string();
    return true;
}

BackupCopyResult backup_copy_file(const char* from, const char* to, bool overwrite) {
    const int src = ::open(from, O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        log_copy_error("open", from, errno);
        return BACKUPCOPY_Failed;
    }
    struct stat st {};
    if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
        log_copy_error("read", from, S_ISDIR(st.st_mode) ? EISDIR : errno != 0 ? errno : EINVAL);
        ::close(src);
        return BACKUPCOPY_Failed;
    }
    ::posix_fadvise(src, 0, 0, POSIX_FADV_SEQUENTIAL);
    FilepathScope temp;
    filepath_temp(temp, string_make(to));
    const char* tempPath = filepath_cstr(temp);
    filehooks().reached(FILEPOINT_NameChosen, to);
    const int dst = ::open(tempPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0666);
    if (dst < 0) {
        log_copy_error("create", tempPath, errno);
        ::close(src);
        return BACKUPCOPY_Failed;
    }
    filehooks().reached(FILEPOINT_TempCreated, tempPath);
    int err = copy_bytes(src, dst);
    ::close(src);
    if (err == 0 && filehooks().fsync(dst) != 0) err = errno;
    if (::close(dst) != 0 && err == 0) err = errno;
    if (err != 0) {
        log_copy_error("write", tempPath, err);
        ::unlink(tempPath);
        return BACKUPCOPY_Failed;
    }
    if (overwrite) {
        err = filehooks().rename(tempPath, to) != 0 ? errno : 0;
    } else {
        err = filesys_move_exclusive(tempPath, to);
    }
    if (err != 0) {
        ::unlink(tempPath);
        if (err == EEXIST) return BACKUPCOPY_Exists;
        log_copy_error("rename", to, err);
        return BACKUPCOPY_Failed;
    }
    filehooks().reached(FILEPOINT_Renamed, to);
    err = sync_folder_of(to);
    if (err != 0) {
        log_copy_error("sync folder of", to, err);
        return BACKUPCOPY_Failed;
    }
    filehooks().reached(FILEPOINT_FolderSynced, to);
    return BACKUPCOPY_Copied;
}

void backupthread_main(void* arg) {
    backupthread_t state;
    msgbuilder_init(state.builder);
    worker_run(static_cast<const workerargs_t*>(arg), "backupthread", &backupthread_handle_message, &state,
               nullptr);
    msgbuilder_term(state.builder);
}

void backupthread_handle_message(msgnode_t& node, const msg_t* msg, void* userctx) {
    if (!worker_accept(node, msg, userctx)) return;
    if (msg_id(msg) != CAMMSG_Backup) {
        worker_reject(node, msg);
        return;
    }
    backupthread_t& state = *static_cast<backupthread_t*>(userctx);
    const msgdata_t* root = msg_data(msg);
    string_t key{};
    if (!root || !msgdata_find_str_ref(root, nullptr, CAMFIELD_PhotoKey, key)) {
        log_print(LOGLEVEL_Error, LOGCATEGORY_App, "backup request without a photo key");
        msgnode_send_nack(node, msg, nullptr);
        return;
    }
    string_t source{};
    string_t name{};
    string_t folder{};
    bool overwrite = false;
    if (!msgdata_find_str_ref(root, nullptr, CAMFIELD_PhotoFilename, source) ||
        !msgdata_find_str_ref(root, nullptr, CAMFIELD_PhotoComputedName, name) ||
        !msgdata_find_str_ref(root, nullptr, CAMFIELD_BackupPath, folder) ||
        !msgdata_find_bool(root, nullptr, CAMFIELD_OverwriteBackup, overwrite)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "backup request without the photo's file fields: %s",
                   string_cstr(key));
        reply(state, node, msg, key, false);
        return;
    }
    reply(state, node, msg, key, back_up(source, name, folder, overwrite));
}

} // namespace qm
