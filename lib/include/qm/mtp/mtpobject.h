#pragma once
// One object (photo, video) on a camera as the device keeps it: its photo record, its ObjectInfo and
// where it stands (on the camera, in the camera's memory, saved, released), and how a downloaded
// object becomes a photo file.
// - The device's object list owns the objects; they are used on the camera thread, and on a download
//   thread while the device is handed to it (the saves run there, with that thread's contexts).
// - Life: created and initialised from its ObjectInfo -> queued -> saved (is_saved) or failed ->
//   acknowledged -> released. A saved object is never saved again.
// - A saved photo kept for the day holds its record in compact form once its change is published;
//   reading the record rebuilds it (on the thread that holds the device), so every use reads it
//   through mtpobject_photo, mtpobject_info or mtpobject_record.
// - A file is saved only when it is whole and durable: a download shorter than the size the camera
//   announced is a failure, and success means the file and its folder are synced, so the card copy
//   may be deleted next. A reshoot keeps the earlier file until the new one is saved.
// - A photo's name is only ever given to a whole, synced file: bytes are written into a temporary
//   file beside it ("<name>.<uuid>.tmp") that takes the name at the end. A program stopped before
//   leaves no file under the name; its temporary file goes at the next start (the photo is still on
//   its camera). A relinked photo whose whole file was saved just before such a stop, under its name
//   or a "<stem>_<n>" one that no other photo is saved as, is given that file instead of a second.

#include "qm/camera/camera.h"
#include "qm/mtp/mtpobjectinfo.h"

namespace qm {

struct file_t;
struct mtpbuffer_t;
struct mtpdevice_t;

// The earlier shot a reshoot replaces: its file and its whole record, kept until the new shot is
// saved (the file then goes) and put back when the new shot's save fails.
struct mtpreplacedshot_t {
    filepath_t file{};
    photo_t photo{};
};

// The whole description of an object: its photo record, its ObjectInfo and the state of a streamed
// save. Held while the object is in use; a saved photo kept for the day holds its compact form
// instead (see mtpobject_compact).
struct mtpobjectrecord_t {
    photo_t photo{}; // photo.filesize is the object's size in bytes
    mtpobjectinfo_t info{};
    string_t save_folder{}; // a streamed save's folder (download or fallback): every folder of the
                            // photo's path below it is synced with the file
    string_t temp_path{};   // the temporary file a streamed save writes ("" none)
};

struct mtpobject_t {
    bool exists = false;          // the object is on the camera
    bool in_memory = false;       // held in the camera's memory, to be released after use
    bool is_saved = false;        // its file was written
    bool is_acknowledged = false; // released or given up; never downloaded again
    bool relinked = false;        // known from the catalogue of an earlier run, matched on the card
    u64 owner_index = 0;          // position in the device's object list
    u64 capture_index = 0;        // position within its capture, 0 for the first photo
    // The shot a reshoot replaces, while it runs (null otherwise: a photo kept for the day holds no
    // second record).
    mtpreplacedshot_t* replaced = nullptr;
    // Exactly one of the two is set: the whole record, or the compact form of a saved photo (its
    // numbers and texts in one block), from which the record is rebuilt when it is next used. Read
    // them through the functions below.
    mutable mtpobjectrecord_t* record = nullptr;
    mutable void* compact = nullptr;
};

// ---- life cycle ----

// A new object (tag "mtp"): photo record and ObjectInfo initialised, flags and indices 0; null when
// memory runs out.
mtpobject_t* mtpobject_new();
void mtpobject_delete(mtpobject_t* object);
// Reports an object in camera memory that was never released ("in_memory == false ||
// is_acknowledged"), then deletes it.
void mtpobject_release(mtpobject_t* object);

// Fills the object from the camera's ObjectInfo: camera-side facts, the photo's original name and
// path, capture date, origin (the device's task name, else "external"), extension, storage (0 for an
// object in camera memory), size and format (from the object format, else from the extension).
// - is_reshoot: the photo keeps its identity and names; only computed_name's extension follows the
//   new file. A file saved for the earlier shot is kept (replaced) until the new one is saved.
// - relink: the photo gets the device's camera as owner and no names or numbers (the caller copies
//   them from the catalogue); it is marked relinked.
// - otherwise a new photo: a new uuid, and named by the camera layer, together with the first photo
//   of its capture when it is not the first (taking its session and numbers).
// name and filename are empty afterwards.
void mtpobject_init(mtpobject_t& object, mtpdevice_t& device, const mtpobjectinfo_t& info, bool in_memory,
                    bool is_reshoot, bool relink);

// A saved photo kept for the day holds its record in compact form: every number and text of its
// photo record and ObjectInfo in one block of about the size of its texts, instead of the whole
// record (over 1.5 KiB) and a block per text. The record is rebuilt, equal field for field, the next
// time it is read (mtpobject_photo, mtpobject_info, mtpobject_record), and stays until the object is
// compacted again. Nothing for an object whose streamed save is under way, or when memory runs out
// (the record stays). References into the record are not valid across this call.
void mtpobject_compact(mtpobject_t& object);

// ---- saving ----

// Saves the whole object held as payload of the transfer buffer: the image facts (size, orientation,
// format, capture date and exposure values) are read from the bytes, then the bytes are saved under
// computed_name and the extension in DownloadPath, else in FallbackPath, with a free name. A payload
// longer than announced is logged and saved whole; a shorter one is a failed download (nothing
// saved). On success: is_saved, location Local Disk, and for images the hash of the bytes. False
// (name and filename empty) when the photo could not be saved.
bool mtpobject_save_buffer(mtpobject_t& object, mtpdevice_t& device, const mtpbuffer_t& transfer);
// Opens the temporary file of a streamed download beside the photo's name (in DownloadPath, else
// "saving file to fallback location" and FallbackPath); name and filename are the name it is meant
// to take. False ("failed to save file: %s", name and filename empty) when neither folder takes it.
bool mtpobject_save(mtpobject_t& object, file_t& file);
// Ends a streamed download: syncs and closes the temporary file, gives it a free name (or, for a
// relinked photo, takes its earlier whole copy and drops the new one) and syncs its folder (every
// folder the save created, up to the download folder's parent). With success, every announced byte
// written and the folders synced, the photo is saved (is_saved, location Local Disk, the hash of the
// file for images; a longer file is logged and its size taken); otherwise "PTP download failed,
// removing partial file (%llu bytes): %s" and the file is removed. An object announced at
// 0xFFFFFFFF bytes (4 GiB or more) is never whole: refused. Returns is_saved.
bool mtpobject_finish_save(mtpobject_t& object, file_t& file, bool success);

// Before each try of a reshoot whose earlier file is kept: the photo describes the new shot again
// (from its ObjectInfo), as its save needs. Nothing for any other object.
void mtpobject_prepare_download(mtpobject_t& object, mtpdevice_t& device);
// After a download that failed before anything was saved: a reshoot's photo is the earlier shot's
// record again, whole (its file was kept); the ObjectInfo keeps the new shot for a later try.
void mtpobject_download_failed(mtpobject_t& object);

// ---- queries ----

// The whole record, rebuilt from the compact form when the object holds that. Used on the thread that
// holds the device, as the rest of the object.
mtpobjectrecord_t& mtpobject_expand(const mtpobject_t& object);
inline mtpobjectrecord_t& mtpobject_record(mtpobject_t& object) {
    return object.record != nullptr ? *object.record : mtpobject_expand(object);
}
inline const mtpobjectrecord_t& mtpobject_record(const mtpobject_t& object) {
    return object.record != nullptr ? *object.record : mtpobject_expand(object);
}
inline photo_t& mtpobject_photo(mtpobject_t& object) {
    return mtpobject_record(object).photo;
}
inline const photo_t& mtpobject_photo(const mtpobject_t& object) {
    return mtpobject_record(object).photo;
}
inline mtpobjectinfo_t& mtpobject_info(mtpobject_t& object) {
    return mtpobject_record(object).info;
}
inline const mtpobjectinfo_t& mtpobject_info(const mtpobject_t& object) {
    return mtpobject_record(object).info;
}
// The photo's key ("" without one), read without rebuilding a compact record: the store and the
// device's lists find photos by it. Valid until the object changes.
const char* mtpobject_key(const mtpobject_t& object);
inline bool mtpobject_is_compact(const mtpobject_t& object) {
    return object.record == nullptr;
}

} // namespace qm
