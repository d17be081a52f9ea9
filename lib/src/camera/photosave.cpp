// Photo files: the path in a folder, the naming of a whole file with a free name, the save with its
// fallback folder, the look for a copy saved before, the rename, the content hash and the download
// rate.
#include "qm/camera/camera.h"
#include "qm/camera/photonaming.h"
#include "photonaming_internal.h"
#include "qm/core/buffer.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/filehooks.h"
#include "qm/core/hash.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/path.h"
#include "qm/core/resource.h"
#include "qm/core/string.h"
#include "qm/image/imagecontext.h"
#include "qm/image/imageformat.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_set>

namespace qm {

namespace {

// How many names "<stem>_<n>" a photo's file tries before it gives up.
constexpr u32 PHOTO_MaxUniqueNames = 1000000;
// The longest name of one folder entry, and of a whole path, that the file systems take (bytes).
constexpr size_t PHOTO_MaxNameBytes = NAME_MAX;
constexpr size_t PHOTO_MaxPathBytes = PATH_MAX - 1;

// The names photo saves have taken (or are taking) whose photo the catalogue does not record yet.
struct UnrecordedFiles {
    std::mutex lock;
    std::unordered_set<std::string> paths;
};
UnrecordedFiles& unrecorded_files() {
    static UnrecordedFiles files;
    return files;
}
void note_unrecorded(const char* path) {
    UnrecordedFiles& files = unrecorded_files();
    std::lock_guard<std::mutex> guard(files.lock);
    files.paths.insert(path);
}
void forget_unrecorded(const char* path) {
    UnrecordedFiles& files = unrecorded_files();
    std::lock_guard<std::mutex> guard(files.lock);
    files.paths.erase(path);
}

// How a whole file takes its name.
enum class Claim {
    Exact,  // the name itself, never replacing a file
    Unique, // the name or its first free variant "<stem>_<n>"
};

std::string_view text_of(const string_t& text) {
    return std::string_view(string_cstr(text), string_length(text));
}

// The relative name of a photo as a path: outer separators dropped, a run of separators made one
// (the path has it once, so the name recorded is the path's), "." and ".." elements replaced, the
// extension replaced when one is given.
void relative_name(filepath_t& relative, const string_t& name, const string_t& extension) {
    std::string text;
    for (const char c : text_of(name))
        if (!photoname_is_separator(c) || (!text.empty() && !photoname_is_separator(text.back())))
            text.push_back(c);
    photoname_replace_dot_elements(text);
    filepath_set(relative, text.c_str());
    if (string_not_empty(extension) && string_not_empty(filepath_string(relative))) {
        String safe(extension);
        filename_sanitize(safe);
        filepath_set_ext(relative, string_cstr(safe));
    }
}

// The relative name joined to the folder; false when the result does not lie inside it.
bool join_inside(filepath_t& path, const folder_t& folder, const filepath_t& relative) {
    filepath_join(path, folder, filepath_string(relative));
    std::string prefix(text_of(folder_string(folder)));
    if (prefix.empty() || prefix.back() != '/') prefix.push_back('/');
    const std::string_view joined = text_of(filepath_string(path));
    return joined.size() > prefix.size() && joined.substr(0, prefix.size()) == prefix;
}

// The one rule for a photo's name: its relative name is not empty and, joined to the folder, lies
// inside it. Only the name decides; any folder gives the same answer.
bool join_photo_name(filepath_t& path, filepath_t& relative, const folder_t& folder, const string_t& name,
                     const string_t& extension) {
    relative_name(relative, name, extension);
    return string_not_empty(filepath_string(relative)) && join_inside(path, folder, relative);
}

// Creates the folder of the path when it is missing; *created tells whether it was.
bool ensure_folder(const filepath_t& path, bool* created) {
    const string_t& parent = filepath_folder(path);
    if (created) *created = false;
    fileinfo_t info;
    filesys_query(info, parent);
    if (info.exists) {
        if (info.is_dir) return true;
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "photo folder is not a folder: %s",
                   string_cstr(parent));
        return false;
    }
    if (filesys_mkdir(parent)) {
        if (created) *created = true;
        return true;
    }
    // Another thread may have made it meanwhile; any other failure is logged by the file layer.
    filesys_query(info, parent);
    return info.is_dir;
}

// Syncs the folder's entries to disk; file systems that cannot sync a folder count as synced.
bool sync_folder(const std::string& folder) {
    const char* path = folder.empty() ? "." : folder.c_str();
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int result = fd < 0 ? -1 : filehooks().fsync(fd);
    if (result != 0 && fd >= 0 && (errno == EINVAL || errno == ENOTSUP || errno == EROFS)) result = 0;
    if (result != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to sync photo folder: %s (%d: %s)", path,
                   errno, std::strerror(errno));
    }
    if (fd >= 0) ::close(fd);
    return result == 0;
}

// After folders were created for a photo: syncs every folder from the photo's up to the base
// folder, so that the new folders' entries are on disk too.
bool sync_created_folders(const filepath_t& path, const folder_t& base) {
    std::string folder(text_of(filepath_folder(path)));
    const std::string_view root = text_of(folder_string(base));
    bool ok = true;
    while (folder.size() >= root.size() && !folder.empty()) {
        ok = sync_folder(folder) && ok;
        if (folder.size() == root.size()) break;
        const size_t slash = folder.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        folder.resize(slash);
    }
    // The base folder itself may be new: its parent holds its entry.
    const size_t slash = root.rfind('/');
    if (slash != std::string_view::npos && slash > 0)
        ok = sync_folder(std::string(root.substr(0, slash))) && ok;
    return ok;
}

// Makes the path of a photo; with create_folders its missing folders are created
// (`created_folders`, may be null, tells whether any were).
bool make_path(const string_t& folder_text, const string_t& name, const string_t& extension,
               bool create_folders, string_t& file_name, filepath_t& path, bool* created_folders) {
    string_clear(file_name);
    filepath_clear(path);
    if (created_folders) *created_folders = false;
    FolderScope folder;
    folder_set(folder, folder_text);
    if (!folder_not_empty(folder)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "no folder to save photo in: %s",
                   loggable(name).c_str());
        return false;
    }
    FilepathScope relative;
    if (!join_photo_name(path, relative, folder, name, extension)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "refused photo name that leaves its folder: %s : %s",
                   folder_cstr(folder), loggable(name).c_str());
        filepath_clear(path);
        return false;
    }
    if (create_folders && !ensure_folder(path, created_folders)) {
        filepath_clear(path);
        return false;
    }
    string_copy(file_name, filepath_string(relative));
    return true;
}

// The name of a photo in the folder (as make_path makes it, the folders existing) or, for n > 0,
// its variant "<stem>_<n>" (the extension kept).
void variant_path(const folder_t& folder, const string_t& file_name, u32 n, string_t& variant_name,
                  filepath_t& path) {
    FilepathScope relative;
    filepath_set(relative, file_name);
    if (n > 0) {
        const std::string stem = std::string(text_of(filepath_stem(relative))) + "_" + std::to_string(n);
        filepath_set_name(relative, stem.c_str());
    }
    filepath_join(path, folder, filepath_string(relative));
    string_copy(variant_name, filepath_string(relative));
}

// Gives the whole file at `from` the photo's name (made by make_path: `file_name` in and out, `path`
// out) without ever replacing a file: with Claim::Unique the first free of the name and its variants
// "<stem>_<n>", taken in turn. False (logged, the file keeping its old name) when no name is free or
// the move fails.
bool take_name(const char* from, const string_t& folder_text, Claim claim, string_t& file_name,
               filepath_t& path, bool is_save) {
    FolderScope folder;
    folder_set(folder, folder_text);
    const String wanted(file_name);
    for (u32 n = 0;; ++n) {
        if (n > 0 && (claim == Claim::Exact || n >= PHOTO_MaxUniqueNames)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                       claim == Claim::Exact ? "photo name is taken: %s" : "no free name for photo: %s",
                       filepath_cstr(path));
            return false;
        }
        variant_path(folder, wanted, n, file_name, path);
        // A saved photo's name counts as unrecorded from before it is taken: no look for a copy sees
        // the file under its name while it is nobody's yet.
        if (is_save) note_unrecorded(filepath_cstr(path));
        const int err = filesys_move_exclusive(from, filepath_cstr(path));
        if (err == 0) {
            filehooks().reached(FILEPOINT_Renamed, filepath_cstr(path));
            return true;
        }
        if (is_save) forget_unrecorded(filepath_cstr(path));
        if (err != EEXIST) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to give photo its name: %s -> %s (%d: %s)",
                       from, filepath_cstr(path), err, std::strerror(err));
            return false;
        }
    }
}

// Writes the photo into a temporary file beside its name, syncs it and gives it its name.
bool write_and_name(const string_t& folder, bool keep_unique, string_t& file_name, filepath_t& path,
                    const buffer_t& bytes) {
    if (!keep_unique) {
        // A reshoot's earlier file is replaced whole by the safe save, or stays as it was.
        return file_save_bytes(filepath_string(path), buffer_ptr(bytes), buffer_num_bytes(bytes),
                               FILEFLAG_SafeSave);
    }
    FilepathScope temp;
    if (!file_save_temporary(filepath_string(path), buffer_ptr(bytes), buffer_num_bytes(bytes), temp))
        return false;
    if (take_name(filepath_cstr(temp), folder, Claim::Unique, file_name, path, true)) return true;
    filesys_delete(filepath_string(temp));
    return false;
}

// One attempt to save the photo in one folder.
bool save_in_folder(const string_t& folder, const string_t& name, const string_t& extension, bool keep_unique,
                    string_t& file_name, filepath_t& path, const buffer_t& bytes) {
    bool created = false;
    if (!make_path(folder, name, extension, true, file_name, path, &created)) return false;
    // Nothing of the photo is kept in memory: whoever reads it next reads the file.
    if (!write_and_name(folder, keep_unique, file_name, path, bytes)) return false;
    FolderScope base;
    folder_set(base, folder);
    // The safe save syncs the folder of the file it replaces itself.
    const bool synced = created       ? sync_created_folders(path, base)
                        : keep_unique ? sync_folder(std::string(text_of(filepath_folder(path))))
                                      : true;
    if (!synced) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to sync new photo folder: %s",
                   string_cstr(filepath_folder(path)));
        // Not durable: a new file is taken back, so that the fallback's copy is the only one.
        if (keep_unique) {
            filesys_delete(filepath_string(path));
            forget_unrecorded(filepath_cstr(path));
        }
        return false;
    }
    filehooks().reached(FILEPOINT_FolderSynced, filepath_cstr(path));
    return true;
}

// Whether the file holds exactly the bytes the reader gives in turn: `read(offset, into, count)`
// fills `into` with `count` bytes of the other side.
template <typename Reader> bool file_holds(const char* path, u64 size, Reader&& read) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    constexpr u64 k_chunk = u64(1) << 20;
    std::string mine(size_t(std::min(size, k_chunk)), '\0');
    std::string theirs(mine.size(), '\0');
    bool same = true;
    for (u64 done = 0; same && done < size;) {
        const u64 count = std::min(size - done, k_chunk);
        const ssize_t n = ::pread(fd, mine.data(), size_t(count), off_t(done));
        same = n == ssize_t(count) && read(done, theirs.data(), count) &&
               std::memcmp(mine.data(), theirs.data(), size_t(count)) == 0;
        done += count;
    }
    char extra = 0;
    same = same && ::pread(fd, &extra, 1, off_t(size)) == 0;
    ::close(fd);
    return same;
}

// The first file under the photo's name or one of its variants that holds the same bytes.
template <typename Reader>
bool find_copy(const string_t& folder_text, const string_t& name, const string_t& extension, u64 size,
               bool (*is_taken)(const char* path), Reader&& read, string_t& file_name, filepath_t& path) {
    String wanted;
    if (!make_path(folder_text, name, extension, false, wanted, path, nullptr)) return false;
    FolderScope folder;
    folder_set(folder, folder_text);
    for (u32 n = 0; n < PHOTO_MaxUniqueNames; ++n) {
        variant_path(folder, wanted, n, file_name, path);
        fileinfo_t info;
        filesys_query(info, filepath_string(path));
        // Names are taken in turn: past the first free one no copy was ever saved.
        if (!info.exists) break;
        if (info.is_dir || info.size != size || camera_photo_file_unrecorded(filepath_cstr(path)) ||
            (is_taken && is_taken(filepath_cstr(path))))
            continue;
        if (file_holds(filepath_cstr(path), size, read)) return true;
    }
    string_clear(file_name);
    filepath_clear(path);
    return false;
}

// Bytes that are JPEG by content must hold a whole JPEG stream: a download cut short has no end
// marker. The save still counts; the line tells the user to check the photo.
void check_jpeg_stream(const buffer_t& bytes, const filepath_t& path) {
    if (image_detect_format(bytes) != IMAGEFORMAT_JPEG) return;
    ImageContext image(true);
    if (image.jpegLength(bytes) != 0) return;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
               "photo may be corrupted, no JPEG end marker within %llu bytes: %s",
               (unsigned long long)buffer_num_bytes(bytes), filepath_cstr(path));
}

} // namespace

bool camera_photo_name_is_usable(const string_t& name, const string_t& extension,
                                 const string_t& folder_text) {
    FolderScope folder;
    folder_set(folder, string_not_empty(folder_text) ? string_cstr(folder_text) : "/");
    FilepathScope relative;
    FilepathScope path;
    if (!join_photo_name(path, relative, folder, name, extension)) return false;
    // The file systems' limits, with room for the "_<n>" a claim may append to a taken name.
    const size_t suffix = std::to_string(PHOTO_MaxUniqueNames - 1).size() + 1;
    if (string_length(filepath_string(path)) + suffix > PHOTO_MaxPathBytes) return false;
    const std::string_view text = text_of(filepath_string(relative));
    size_t start = 0;
    while (start <= text.size()) {
        const size_t slash = std::min(text.find('/', start), text.size());
        const size_t element = slash - start + (slash == text.size() ? suffix : 0);
        if (element > PHOTO_MaxNameBytes) return false;
        start = slash + 1;
    }
    return true;
}

bool camera_make_photo_path(const string_t& folder, const string_t& name, const string_t& extension,
                            bool create_folders, string_t& file_name, filepath_t& path,
                            bool* created_folders) {
    return make_path(folder, name, extension, create_folders, file_name, path, created_folders);
}

bool camera_name_photo_file(const string_t& temp_path, const string_t& folder, bool keep_unique,
                            string_t& file_name, filepath_t& path) {
    return take_name(string_cstr(temp_path), folder, keep_unique ? Claim::Unique : Claim::Exact, file_name,
                     path, true);
}

bool camera_photo_file_unrecorded(const char* path) {
    if (!path || !*path) return false;
    UnrecordedFiles& files = unrecorded_files();
    std::lock_guard<std::mutex> guard(files.lock);
    return files.paths.count(path) != 0;
}

bool camera_photo_file_unrecorded(const string_t& path) {
    return camera_photo_file_unrecorded(string_cstr(path));
}

void camera_photo_file_recorded(const string_t& path) {
    if (string_is_empty(path)) return;
    forget_unrecorded(string_cstr(path));
}

bool camera_find_photo_copy(const string_t& folder, const string_t& name, const string_t& extension,
                            const buffer_t& bytes, bool (*is_taken)(const char* path), string_t& file_name,
                            filepath_t& path) {
    const u8* data = static_cast<const u8*>(buffer_ptr(bytes));
    const auto read = [data](u64 offset, char* into, u64 count) {
        std::memcpy(into, data + offset, size_t(count));
        return true;
    };
    return find_copy(folder, name, extension, buffer_num_bytes(bytes), is_taken, read, file_name, path);
}

bool camera_find_photo_file_copy(const string_t& folder, const string_t& name, const string_t& extension,
                                 const string_t& file, bool (*is_taken)(const char* path),
                                 string_t& file_name, filepath_t& path) {
    fileinfo_t info;
    filesys_query(info, file);
    const int fd = info.exists && !info.is_dir ? ::open(string_cstr(file), O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) return false;
    const auto read = [fd](u64 offset, char* into, u64 count) {
        return ::pread(fd, into, size_t(count), off_t(offset)) == ssize_t(count);
    };
    const bool found = find_copy(folder, name, extension, info.size, is_taken, read, file_name, path);
    ::close(fd);
    return found;
}

bool camera_sync_photo_folders(const filepath_t& path, const string_t& base_folder, bool created_folders) {
    if (!created_folders) return sync_folder(std::string(text_of(filepath_folder(path))));
    FolderScope base;
    folder_set(base, base_folder);
    return sync_created_folders(path, base);
}

bool camera_save_photo(const string_t& download_folder, const string_t& fallback_folder, const string_t& name,
                       const string_t& extension, bool keep_unique, string_t& file_name, filepath_t& path,
                       const buffer_t& bytes) {
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    bool saved = save_in_folder(download_folder, name, extension, keep_unique, file_name, path, bytes);
    if (!saved) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "saving photo to fallback location");
        // A file of the name in the fallback folder is another photo's: never replaced.
        saved = save_in_folder(fallback_folder, name, extension, true, file_name, path, bytes);
    }
    if (!saved) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to save photo: %s",
                   string_not_empty(filepath_string(path)) ? filepath_cstr(path) : loggable(name).c_str());
        string_clear(file_name);
        filepath_clear(path);
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo saved in %.2f ms to: %s",
               double(timer_elapsed_float(watch, TimeUnit::Milliseconds)), filepath_cstr(path));
    check_jpeg_stream(bytes, path);
    return true;
}

bool camera_rename_photo(const string_t& folder, const string_t& name, const string_t& extension,
                         bool keep_unique, const string_t& current_path, string_t& file_name,
                         filepath_t& path) {
    bool ok = make_path(folder, name, extension, false, file_name, path, nullptr);
    const std::string wanted(text_of(ok ? filepath_string(path) : name));
    FilepathScope current;
    filepath_set(current, current_path);
    const bool same = ok && string_eq(filepath_string(path), filepath_string(current));
    if (ok && !same) {
        ok = make_path(folder, name, extension, true, file_name, path, nullptr) &&
             take_name(string_cstr(current_path), folder, keep_unique ? Claim::Unique : Claim::Exact,
                       file_name, path, false);
        if (ok) {
            sync_folder(std::string(text_of(filepath_folder(path))));
            sync_folder(std::string(text_of(filepath_folder(current))));
        }
    }
    if (!ok) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to rename photo: %s",
                   string_not_empty(filepath_string(path)) ? filepath_cstr(path) : wanted.c_str());
        string_clear(file_name);
        filepath_clear(path);
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo renamed to: %s", filepath_cstr(path));
    return true;
}

bool camera_hash_photo_buffer(string_t& hash, const string_t& photo_name, const buffer_t& bytes) {
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    const u32 value = hash_bytes(buffer_ptr(bytes), buffer_num_bytes(bytes));
    string_format(hash, "%08X", value);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "computed hash in %.2f ms for photo: %s - %s",
               double(timer_elapsed_float(watch, TimeUnit::Milliseconds)), loggable(photo_name).c_str(),
               string_cstr(hash));
    return true;
}

bool camera_compute_photo_hash(string_t& hash, const string_t& path) {
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    FileresourceScope resource;
    if (!fileresource_load(resource, path)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to compute hash for photo: %s",
                   string_cstr(path));
        return false;
    }
    FilepathScope file;
    filepath_set(file, path);
    camera_hash_photo_buffer(hash, filepath_name(file), filebuffer_buffer(*fileresource_data(resource)));
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "filesys hash (%.2f ms): %s",
               double(timer_elapsed_float(watch, TimeUnit::Milliseconds)), string_cstr(path));
    return true;
}

f32 camera_log_download_rate(camera_t& camera, timer_t& stopwatch, u64 num_bytes) {
    const f32 megabytes = f32(num_bytes) / f32(1u << 20);
    const f32 milliseconds = timer_elapsed_float(stopwatch, TimeUnit::Milliseconds);
    f32 rate = 0.0f;
    // A download timed at 0 ms has no measurable rate; the rate travels in messages and JSON, which
    // take no infinite number.
    if (milliseconds > 0.0f) rate = megabytes / (milliseconds / 1000.0f);
    if (!std::isfinite(rate)) rate = 0.0f;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
               "%s] USB download rate: %.2f mbytes in %.2f ms (%.2f mbytes/sec)",
               loggable_cstr(camera.serial.cstr), double(megabytes), double(milliseconds), double(rate));
    camera.download_rate = rate;
    return rate;
}

} // namespace qm
