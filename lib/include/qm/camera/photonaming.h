#pragma once
// Photo names made from the user's filename template, and the photo files saved under them: the
// path in the download or fallback folder, the save, a later rename, the content hash and the
// download rate.
// - Every function here may run on any thread (the camera thread and up to 64 download threads at
//   once); none takes a lock. The records passed in belong to the caller.
// - Names never leave their folder: what a token brings in (barcode, camera name, serial, original
//   name, extension ...) cannot add folders, and every joined path is checked to lie inside its
//   folder. A photo's file is written under a temporary name and takes its own name only when it is
//   whole and synced, by a rename that never replaces a file: a name is never guessed by a look at
//   the folder, and no empty or partial file ever has a photo's name.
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
// replaced and the joined path must lie inside the folder; an empty folder or name is refused. No
// file is made: a photo's file takes its name only once it is whole (camera_name_photo_file). With
// create_folders the missing sub-folders are created (`created_folders`, may be null, tells whether
// any were). `file_name` gets the name relative to the folder, `path` the full path. False (both
// outputs empty, logged) when the name is refused or its folders cannot be created.
bool camera_make_photo_path(const string_t& folder, const string_t& name, const string_t& extension,
                            bool create_folders, string_t& file_name, filepath_t& path,
                            bool* created_folders = nullptr);

// Gives a whole, synced file (a temporary file in the photo's folder) the photo's name, made by
// camera_make_photo_path (`file_name` in, with `path` out the name taken): it never replaces a file,
// not even one that appears meanwhile. With keep_unique the name is taken, or when it exists
// "<stem>_1", "<stem>_2" ... (the extension kept) in turn, so that two files never share a name;
// without, only the name itself. The caller syncs the folder (camera_sync_photo_folders). False
// (logged, the file keeping its temporary name for the caller to delete) when no name can be taken.
bool camera_name_photo_file(const string_t& temp_path, const string_t& folder, bool keep_unique,
                            string_t& file_name, filepath_t& path);

// Looks for a file that already holds a photo's bytes (saved just before the program was stopped,
// before its record said so): under the photo's name in the folder or its "<stem>_<n>" variants in
// turn, up to the first free name, a file of the same size and bytes that `is_taken` (may be null)
// does not call another photo's. `file_name` and `path` get the first one found; false (both empty,
// nothing logged) when there is none. The _file form compares with the bytes of a file.
bool camera_find_photo_copy(const string_t& folder, const string_t& name, const string_t& extension,
                            const buffer_t& bytes, bool (*is_taken)(const char* path), string_t& file_name,
                            filepath_t& path);
bool camera_find_photo_file_copy(const string_t& folder, const string_t& name, const string_t& extension,
                                 const string_t& file, bool (*is_taken)(const char* path),
                                 string_t& file_name, filepath_t& path);

// The files a photo save has given their names (camera_save_photo, camera_name_photo_file) whose
// photo the catalogue does not record yet: a look for another photo's copy never takes one of them,
// since the catalogue cannot tell yet whose it is. A name is counted from just before the save takes
// it. Whoever records the photo's file in the catalogue, or deletes the file, forgets it here.
bool camera_photo_file_unrecorded(const string_t& path);
bool camera_photo_file_unrecorded(const char* path);
void camera_photo_file_recorded(const string_t& path);

// Syncs the folder of a photo file just written, so that its entry survives a power cut; after
// folders were created for it, every folder from the file's up to `base_folder` and the base
// folder's parent too. File systems that cannot sync a folder count as synced. False (logged) when a
// folder cannot be synced.
bool camera_sync_photo_folders(const filepath_t& path, const string_t& base_folder, bool created_folders);

// Saves a downloaded photo: in the download folder, or when that fails, once in the fallback folder.
// Missing folders are created. Success means the bytes are complete on disk, the file and its
// folder synced (the copy on the card may be deleted next). The bytes go into a temporary file
// beside the name, synced, which then takes its name as camera_name_photo_file gives it: with
// keep_unique the photo gets a free name; without, an existing file of the name in the download folder
// is replaced only by the safe save (whole new content or the old file, never a mix), while the
// fallback folder always gives a free name. Bytes that are JPEG by content but hold no
// whole JPEG stream are saved and logged as possibly corrupted. False, both outputs empty, when
// neither folder takes the photo.
bool camera_save_photo(const string_t& download_folder, const string_t& fallback_folder, const string_t& name,
                       const string_t& extension, bool keep_unique, string_t& file_name, filepath_t& path,
                       const buffer_t& bytes);

// Moves the photo at `current_path` to the name in the folder (a path made as by
// camera_make_photo_path). It never replaces another file: the photo takes the name as
// camera_name_photo_file gives it (with keep_unique a free variant of it; without, the name itself
// must be free). Renaming a photo to the path it already has succeeds without a move. False (the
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
