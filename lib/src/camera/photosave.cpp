// Photo files: the path in a folder (with the claim of a free name), the save with its fallback
// folder, the rename, the content hash and the download rate.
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
#include <string>
#include <string_view>
#include <unistd.h>

namespace qm {

namespace {

// How many names "<stem>_<n>" a claim tries before it gives up.
constexpr u32 PHOTO_MaxUniqueNames = 1000000;
// The longest name of one folder entry, and of a whole path, that the file systems take (bytes).
constexpr size_t PHOTO_MaxNameBytes = NAME_MAX;
constexpr size_t PHOTO_MaxPathBytes = PATH_MAX - 1;

enum class Claim {
    None,   // only make the path
    Exact,  // claim the name itself
    Unique, // claim the name or its first free variant "<stem>_<n>"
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

// Makes the path of a photo and claims it as asked. `created_folders` (may be null) tells whether
// folders had to be created for it.
bool make_path(const string_t& folder_text, const string_t& name, const string_t& extension, Claim claim,
               string_t& file_name, filepath_t& path, bool* created_folders) {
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
    if (claim != Claim::None) {
        bool created = false;
        if (!ensure_folder(path, &created)) {
            filepath_clear(path);
            return false;
        }
        if (created_folders) *created_folders = created;
        const std::string stem(text_of(filepath_stem(relative)));
        for (u32 n = 0;; ++n) {
            if (n > 0) {
                if (claim == Claim::Exact || n >= PHOTO_MaxUniqueNames) {
                    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                               claim == Claim::Exact ? "photo name is taken: %s"
                                                     : "no free name for photo: %s",
                               filepath_cstr(path));
                    filepath_clear(path);
                    return false;
                }
                const std::string variant = stem + "_" + std::to_string(n);
                filepath_set_name(relative, variant.c_str());
                filepath_join(path, folder, filepath_string(relative));
            }
            bool exists = false;
            if (filesys_create_exclusive(filepath_string(path), &exists)) break;
            if (!exists) {
                filepath_clear(path);
                return false;
            }
        }
    }
    string_copy(file_name, filepath_string(relative));
    return true;
}

// One attempt to save the photo in one folder.
bool save_in_folder(const string_t& folder, const string_t& name, const string_t& extension, bool keep_unique,
                    string_t& file_name, filepath_t& path, const buffer_t& bytes) {
    bool created = false;
    if (!make_path(folder, name, extension, keep_unique ? Claim::Unique : Claim::None, file_name, path,
                   &created))
        return false;
    if (!keep_unique && !ensure_folder(path, &created)) return false;
    // The safe save goes over the claimed (empty) file, or replaces an existing one whole.
    // Nothing of the photo is kept in memory: whoever reads it next reads the file.
    if (!file_save_bytes(filepath_string(path), buffer_ptr(bytes), buffer_num_bytes(bytes),
                         FILEFLAG_SafeSave)) {
        if (keep_unique) filesys_delete(filepath_string(path));
        return false;
    }
    if (created) {
        FolderScope base;
        folder_set(base, folder);
        if (!sync_created_folders(path, base)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to sync new photo folder: %s",
                       string_cstr(filepath_folder(path)));
            // Not durable: a claimed copy is taken back, so that the fallback's copy is the only one.
            if (keep_unique) filesys_delete(filepath_string(path));
            return false;
        }
    }
    return true;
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
                            bool keep_unique, string_t& file_name, filepath_t& path, bool* created_folders) {
    return make_path(folder, name, extension, keep_unique ? Claim::Unique : Claim::None, file_name, path,
                     created_folders);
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
        saved = save_in_folder(fallback_folder, name, extension, keep_unique, file_name, path, bytes);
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
    bool ok = make_path(folder, name, extension, Claim::None, file_name, path, nullptr);
    const std::string wanted(text_of(ok ? filepath_string(path) : name));
    FilepathScope current;
    filepath_set(current, current_path);
    const bool same = ok && string_eq(filepath_string(path), filepath_string(current));
    bool claimed = false;
    if (ok && !same) {
        ok = make_path(folder, name, extension, keep_unique ? Claim::Unique : Claim::Exact, file_name, path,
                       nullptr);
        claimed = ok;
        ok = ok && filesys_rename(filepath_string(current), filepath_string(path));
        if (ok) {
            sync_folder(std::string(text_of(filepath_folder(path))));
            sync_folder(std::string(text_of(filepath_folder(current))));
        }
    }
    if (!ok) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to rename photo: %s",
                   string_not_empty(filepath_string(path)) ? filepath_cstr(path) : wanted.c_str());
        // The claim is ours and still empty: the photo stays where it was.
        if (claimed) filesys_delete(filepath_string(path));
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
