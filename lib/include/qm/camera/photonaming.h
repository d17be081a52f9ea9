#pragma once
// Photo names made from the user's filename template, and the photo files saved under them: the
// path in the download or fallback folder, the save, a later rename, the content hash and the
// download rate.
// - Every function here may run on any thread (the camera thread and up to 64 download threads at
//   once); none takes a lock. The records passed in belong to the caller.
// - Names never leave their folder: what a token brings in (barcode, camera name, serial, original
//   name, extension ...) cannot add folders, and every joined path is checked to lie inside its
//   folder. A free name is claimed with an exclusive create, never guessed by a look at the folder.
// - Log lines use the Camera category.

#include "qm/core/base.h"
#include "qm/core/time.h"

namespace qm {

struct buffer_t;
struct camera_t;
struct filepath_t;
struct vcard_t;

// ---- names ----

// Expands a filename template into `out` (which may hold "/" for sub-folders of the download
// folder): tokens in brackets become the given texts and numbers, the date and time come from the
// local clock at the call, the extension is appended, ":" and control characters (and blanks unless
// allowed) become "_". The texts given (not the template) have "/", "\", ".." and control characters
// replaced by "_" before they are placed, and a "." or ".." folder element left in the result is
// replaced as well. No failure result: an empty result becomes "TWP_<sequence number>".
void camera_expand_filename(string_t& out, const string_t& expression, const string_t& application_name,
                            const string_t& session_name, const string_t& unique_tag, const string_t& barcode,
                            const string_t& camera_name, const string_t& serial, const string_t& camera_group,
                            const string_t& original_name, const string_t& extension, u32 session_num,
                            u32 sequence_num, u32 batch_num, const vcard_t& vcard, bool allow_spaces);
// The same at a given moment (its local fields give the date, the time and the milliseconds).
void camera_expand_filename_at(string_t& out, const datetime_t& now, const string_t& expression,
                               const string_t& application_name, const string_t& session_name,
                               const string_t& unique_tag, const string_t& barcode,
                               const string_t& camera_name, const string_t& serial,
                               const string_t& camera_group, const string_t& original_name,
                               const string_t& extension, u32 session_num, u32 sequence_num, u32 batch_num,
                               const vcard_t& vcard, bool allow_spaces);

// ---- files ----

// Whether a photo can be saved under the name (with the extension) in the folder: false when nothing
// is left of it once its outer separators are dropped (an empty name, "/", "///"), which every save
// refuses, and when a folder or file name of it is longer than a file system takes (255 bytes, the
// file's counted with the extension and the longest "_<n>" a claim appends) or the whole path in the
// folder is (4095 bytes). Other names are taken, their "." and ".." elements replaced when the
// photo is saved. An empty folder counts as "/".
bool camera_photo_name_is_usable(const string_t& name, const string_t& extension, const string_t& folder);

// The path of a photo named `name` (which may hold sub-folders) in `folder`, with the name's
// extension replaced by `extension` when that is not empty. The name's "." and ".." elements are
// replaced and the joined path must lie inside the folder; an empty folder or name is refused.
// With keep_unique the name is claimed: its missing sub-folders are created and an empty file is
// created exclusively at the path, or, when the name is taken, at "<stem>_1", "<stem>_2" ... (the
// extension kept). The caller then owns that empty file and writes over it or deletes it.
// `file_name` gets the (possibly suffixed) name relative to the folder, `path` the full path. False
// (both outputs empty, logged) when the name is refused or cannot be claimed. `created_folders` (may
// be null) tells whether the claim created folders.
bool camera_make_photo_path(const string_t& folder, const string_t& name, const string_t& extension,
                            bool keep_unique, string_t& file_name, filepath_t& path, bool* created_folders = nullptr);

// Syncs the folder of a photo file just written, so that its entry survives a power cut; after the
// claim created folders for it, every folder from the file's up to `base_folder` and the base
// folder's parent too. File systems that cannot sync a folder count as synced. False (logged) when a
// folder cannot be synced.
bool camera_sync_photo_folders(const filepath_t& path, const string_t& base_folder, bool created_folders);

// Saves a downloaded photo: in the download folder, or when that fails, once in the fallback folder.
// Missing folders are created. Success means the bytes are complete on disk, the file and its
// folder synced (the copy on the card may be deleted next). With keep_unique the photo gets a free
// name claimed for it; without, an existing file of the name is replaced only by the safe save
// (whole new content or the old file, never a mix). Bytes that are JPEG by content but hold no
// whole JPEG stream are saved and logged as possibly corrupted. False, both outputs empty, when
// neither folder takes the photo.
bool camera_save_photo(const string_t& download_folder, const string_t& fallback_folder, const string_t& name,
                       const string_t& extension, bool keep_unique, string_t& file_name, filepath_t& path,
                       const buffer_t& bytes);

// Moves the photo at `current_path` to the name in the folder (a path made as by
// camera_make_photo_path). It never replaces another file: the new name is claimed first (with
// keep_unique a free variant of it; without, the name itself must be free) and the photo renamed
// over its claim. Renaming a photo to the path it already has succeeds without a move. False (the
// photo left where it was, both outputs empty, logged) when the move fails.
bool camera_rename_photo(const string_t& folder, const string_t& name, const string_t& extension,
                         bool keep_unique, const string_t& current_path, string_t& file_name,
                         filepath_t& path);

// ---- hash and download rate ----

// The photo's hash: hash_bytes of all its bytes as eight upper-case hexadecimal digits, timed and
// logged with the photo's name. Always true.
bool camera_hash_photo_buffer(string_t& hash, const string_t& photo_name, const buffer_t& bytes);
// Loads the file (as a file resource, so a copy already in memory is used) and hashes it as
// camera_hash_photo_buffer does, with the file's name as the photo's name. False (hash unchanged,
// logged) when the file cannot be loaded.
bool camera_compute_photo_hash(string_t& hash, const string_t& path);

// The download rate of `num_bytes` read in the time the stopwatch shows, in MiB per second: logged
// with the camera's serial and stored in the camera's download_rate. A download timed at 0 ms has
// the rate 0 (never an infinite one).
f32 camera_log_download_rate(camera_t& camera, timer_t& stopwatch, u64 num_bytes);

} // namespace qm
