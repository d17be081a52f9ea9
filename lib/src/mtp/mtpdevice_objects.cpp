// The device's objects: new objects announced by the drivers, the download queue and its policy,
// downloads on the download thread, deletion from the card, forgetting objects, card enumeration,
// and the relink and import of the photos found on the cards.

#include "mtpdevice_internal.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpobject.h"
#include "qm/schema/schema_context.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>
#include <vector>

namespace qm {

namespace {

constexpr u16 OP_GetStorageIDs = 0x1004;
constexpr u16 OP_GetObjectHandles = 0x1007;
constexpr u16 OP_GetObjectPropValue = 0x9803;
constexpr u16 OBJECTPROP_PersistentUniqueObjectId = 0xDC41;
constexpr u16 FORMAT_Association = 0x3001;
constexpr u16 FORMAT_ExifJpeg = 0x3801;
constexpr u16 FORMAT_Jfif = 0x3808;
constexpr u16 FORMAT_Jp2 = 0x380F;
// Images from this size on are streamed to disk when the driver can.
constexpr u32 SIZE_Streamed = 0xC800001;
constexpr u32 ALL_STORAGES = 0xFFFFFFFF;
// Transfer attempts of one download, and the pause between two.
constexpr int TRANSFER_ATTEMPTS = 3;
constexpr s64 TRANSFER_PAUSE_MS = 200;
// The retry timer of a held camera-memory photo.
constexpr s64 RETRY_FIRST_S = 10;
constexpr s64 RETRY_LONGEST_S = 300;

const string_t NO_TASK_NAME = QM_STATIC_STRING("");
const string_t ORIGIN_Import = QM_STATIC_STRING("import");

// The list must fit the values array of mtpparams_t. The calls in this file pass one to three
// values, and the values not given stay zero.
mtpparams_t params_of(std::initializer_list<u32> values) {
    mtpparams_t params{};
    for (const u32 value : values) {
        params.values[params.count++] = value;
    }
    return params;
}

// Whether the object is this device's and stands where its index says.
bool object_is_listed(mtpdevice_t& device, const mtpobject_t* object) {
    QM_ASSERT_AS(object != nullptr, "object != nullptr");
    if (object == nullptr) {
        return false;
    }
    const bool owned = string_eq(device.camera.key, mtpobject_photo(*object).owner);
    QM_ASSERT_AS(owned, "string_eq(obj.camera.key, mtpobject_photo(*object).owner)");
    // in_range guards array_get below, and the last assertion stays quiet for an index out of
    // range, which the one before it has already reported.
    const bool in_range = object->owner_index < array_size(device.objects_list);
    QM_ASSERT_AS(in_range, "object->owner_index < obj.objects_list.size()");
    const bool in_place = in_range && array_get(device.objects_list, object->owner_index) == object;
    QM_ASSERT_AS(!in_range || in_place, "object == obj.objects_list[object->owner_index]");
    return owned && in_place;
}

// The bytes held by all devices together, so the count is atomic. Relaxed order is enough, because
// only the numbers are shared: the bytes themselves stay with their device.
std::atomic<u64> g_held_total{0};
std::atomic<u64> g_held_limit{MTP_HELD_BYTES_LIMIT};

// The device's held bytes go, and their count.
void free_held_bytes(mtpdevice_t& device) {
    mtpbuffer_free(device.held_bytes);
    // Gives back exactly what keep_held_bytes added for this device. With held_counted at zero
    // afterwards, a second call subtracts nothing.
    g_held_total.fetch_sub(device.held_counted, std::memory_order_relaxed);
    device.held_counted = 0;
}

// Keeps the bytes of a whole transfer whose save failed for the next try, when the held photos of
// every device stay within their bound. The buffer is left empty when they are kept.
bool keep_held_bytes(mtpdevice_t& device, mtpbuffer_t& buffer) {
    // The old bytes go first, so that they do not count against the room for the new ones. They
    // are gone even when the new ones are then refused.
    free_held_bytes(device);
    const u64 size = mtpbuffer_payload_size(buffer);
    u64 total = g_held_total.load(std::memory_order_relaxed);
    // The bound is checked and the room taken as one step: when another device changes the total
    // in between, the exchange fails, loads the new total and the check runs again. With a limit
    // of 100 and 70 held, 40 more are refused, and 30 more still fit.
    do {
        if (total + size > g_held_limit.load(std::memory_order_relaxed)) return false;
    } while (!g_held_total.compare_exchange_weak(total, total + size, std::memory_order_relaxed));
    // held_bytes was freed above, so the swap hands the caller an empty buffer and moves the
    // payload without copying it.
    std::swap(buffer, device.held_bytes);
    device.held_counted = size;
    return true;
}

// Takes the held bytes into the buffer for a try; the device holds none after.
void take_held_bytes(mtpdevice_t& device, mtpbuffer_t& buffer) {
    // The swap comes before the free, so what gets freed is the buffer's former content, while the
    // count of the held bytes is still given back.
    std::swap(buffer, device.held_bytes);
    free_held_bytes(device);
}

// The device no longer holds the photo: its bytes go, the retry timer stops.
void forget_held(mtpdevice_t& device, const mtpobject_t& object) {
    // Compared by address, so callers may pass any object: one that is not held leaves the held
    // photo and its timer alone.
    if (device.held_object != &object) {
        return;
    }
    device.held_object = nullptr;
    free_held_bytes(device);
    timer_stop(device.retry_timer);
}

// The two flags together take the object out of play. mtp_device_queue_download refuses it,
// mtp_device_clear_objects no longer keeps it as unsaved, and mtp_device_holds_handle answers
// false, so the camera may use the handle for a new photo.
void mark_released(mtpdevice_t& device, mtpobject_t& object) {
    object.exists = false;
    object.is_acknowledged = true;
    forget_held(device, object);
}

// A camera-memory object is released (unless the camera is lost) and given up: after its file was
// saved (downloaded), or on purpose.
void release_in_memory(mtpdevice_t& device, mtpobject_t& object, bool downloaded) {
    // A lost camera is not told anything, but the object is given up all the same.
    if (device.camera.status != CAMERASTATUS_Lost && device.hooks.complete_transfer) {
        device.hooks.complete_transfer(device, mtpobject_info(object).handle, true, downloaded);
    }
    mark_released(device, object);
}

// Starts the held photo's retry timer with the current interval, which then doubles.
void start_retry_timer(mtpdevice_t& device) {
    // Starting from 10 seconds the waits are 10, 20, 40, 80 and 160, and from then on 300, because
    // 320 is cut to the longest interval.
    timer_start(device.retry_timer, device.retry_interval_s, TimeUnit::Seconds);
    device.retry_interval_s = std::min(device.retry_interval_s * 2, RETRY_LONGEST_S);
}

// A camera-memory photo that was not saved stays on the camera, unreleased: the device holds it
// (when it holds none yet) and tries again when the retry timer runs out.
void hold_unsaved(mtpdevice_t& device, mtpobject_t& object) {
    // Leaves alone an object that is on the card, saved, gone or given up, so callers need not
    // check first.
    if (!object.in_memory || object.is_saved || !object.exists || object.is_acknowledged) {
        return;
    }
    if (device.held_object == nullptr) {
        device.held_object = &object;
    }
    // A photo that is already held gets the next, longer wait. When another photo is held, this
    // one gets no timer; it just stays on the camera unreleased.
    if (device.held_object == &object) {
        start_retry_timer(device);
    }
}

bool is_queued(const mtpdevice_t& device, const mtpobject_t* object) {
    for (const mtpdevicedownload_t& download : device.pending_downloads) {
        if (download.object == object) {
            return true;
        }
    }
    return false;
}

// The first queued download that may run now: while a camera-memory photo is held, the other
// camera-memory photos wait on the camera. -1 when none may.
s64 next_download(const mtpdevice_t& device) {
    for (u64 i = 0; i < array_size(device.pending_downloads); ++i) {
        const mtpobject_t* object = array_get(device.pending_downloads, i).object;
        // With photo H held and a queue of another camera-memory photo, H and a card photo, the
        // answer is 1, which is H itself. An entry without an object is also returned, so that
        // mtp_device_download_next can remove it.
        if (device.held_object == nullptr || object == nullptr || !object->in_memory ||
            object == device.held_object) {
            return s64(i);
        }
    }
    return -1;
}

void mark_changed(mtpdevice_t& device, mtpobject_t* object) {
    // The flag goes up only when the object really was added to the list.
    if (array_append(device.changed_objects, object)) {
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Photos);
    }
}

// Deletes the object from the camera (a camera-memory object is released); its queue entries stay.
bool delete_object(mtpdevice_t& device, mtpobject_t* object);

// JPEG 2000 counts as JPEG here, so STORAGEMODE_JPEG downloads it too.
bool is_jpeg_format(u16 format) {
    return format == FORMAT_ExifJpeg || format == FORMAT_Jfif || format == FORMAT_Jp2;
}

// The text without its bytes above 0x7F: the names earlier installations stored.
void strip_non_ascii(const string_t& text, string_t& out) {
    string_clear(out);
    const char* p = text.cstr ? text.cstr : "";
    for (; *p; ++p) {
        // All bytes of a multi-byte UTF-8 character are 0x80 or above, so such a character
        // vanishes whole: "Übung.jpg" becomes "bung.jpg".
        if (u8(*p) < 0x80) {
            string_append_char(out, *p);
        }
    }
}

// Whether the card object's file name is the photo's original path (or the path as stored by earlier
// installations, without its characters above U+007F).
bool path_matches(const string_t& filename, const string_t& original_path) {
    // Without this, a card object with no file name would match every photo that has no original
    // path.
    if (string_is_empty(original_path)) {
        return false;
    }
    if (string_eq(filename, original_path)) {
        return true;
    }
    String stripped;
    strip_non_ascii(filename, stripped);
    // Only the card's name is stripped, and it counts only when stripping changed it. A card file
    // "é1.jpg" matches a stored "1.jpg", but a stored "é1.jpg" matches only the full name.
    return string_ne(stripped, filename) && string_eq(stripped, original_path);
}

void free_card_objects(mtpdevice_t& device) {
    // The list owns its entries: mtpobjectinfo_free releases what an info holds, and delete the
    // info itself, which mtp_device_enumerate_card made with new.
    for (mtpobjectinfo_t* info : device.card_objects) {
        mtpobjectinfo_free(*info);
        delete info;
    }
    array_clear(device.card_objects);
}

// False covers both a request the camera refused and a reply that cannot be read as an array of
// handles.
bool read_handles(mtpdevice_t& device, const mtpparams_t& params, array_t<u32>& handles) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetObjectHandles, params)) {
        return false;
    }
    u64 offset = 0;
    return mtpbuffer_read_u32_array(buffer, offset, handles);
}

void file_object(mtpdevice_t& device, mtpobject_t* object) {
    // An empty key and handle 0 stand for none and are not filed. An object filed under a key or
    // handle already in use takes the entry over.
    if (string_not_empty(mtpobject_photo(*object).key)) {
        device.objects_by_key[mtpobject_photo(*object).key.cstr] = object;
    }
    if (mtpobject_info(*object).handle != 0) {
        device.objects_by_handle[mtpobject_info(*object).handle] = object;
    }
}

void forget_handle(mtpdevice_t& device, const mtpobject_t* object) {
    const auto it = device.objects_by_handle.find(mtpobject_info(*object).handle);
    // The entry may by now belong to a newer object that the camera gave the same handle, so it is
    // erased only when it still points to this one.
    if (it != device.objects_by_handle.end() && it->second == object) {
        device.objects_by_handle.erase(it);
    }
}

} // namespace

// ---- new objects ----

void mtp_device_release_handle(mtpdevice_t& device, u32 handle, bool in_ram) {
    // Works on a bare handle, for objects that get no mtpobject_t or could not be queued. A
    // camera-memory object is completed as not downloaded, a card object is discarded; without the
    // matching hook nothing is sent.
    if (in_ram) {
        if (device.hooks.complete_transfer) {
            device.hooks.complete_transfer(device, handle, true, false);
        }
    } else if (device.hooks.discard_object) {
        device.hooks.discard_object(device, handle);
    }
}

// Reads the object info and, for a card object, its persistent id. Only the info decides the
// result: when the id cannot be read, the info is still good and relink and import fall back to
// the file name.
bool mtp_device_read_object_info(mtpdevice_t& device, mtpobjectinfo_t& info, u32 handle, bool in_ram) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetObjectInfo, params_of({handle}))) {
        return false;
    }
    u64 offset = 0;
    if (!mtpbuffer_read_objectinfo(info, device.protocol, handle, buffer, offset)) {
        return false;
    }
    // The id is asked for only when the device info lists the property for this format. The buffer
    // can be used again, since the info has already been read out of it.
    if (!in_ram &&
        mtpdeviceinfo_has_object_property(device.device_info, info.format,
                                          OBJECTPROP_PersistentUniqueObjectId) &&
        mtp_device_read(device, buffer, OP_GetObjectPropValue,
                        params_of({handle, OBJECTPROP_PersistentUniqueObjectId}))) {
        u64 at = 0;
        mtpbuffer_read_puoid(info, buffer, at);
    }
    return true;
}

// The result tells whether the info could be read, not whether an object was created: a folder, a
// duplicate or an identify shot also gives true.
bool mtp_device_object_added(mtpdevice_t& device, u32 handle, bool in_ram) {
    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    const bool read = mtp_device_read_object_info(device, info, handle, in_ram);
    if (read) {
        if (device.identify_pending) {
            mtp_device_release_handle(device, handle, in_ram);
        } else {
            mtp_device_add_object(device, info, in_ram);
        }
    }
    // An unreadable camera-memory object stays on the camera: the driver asks again.
    mtpobjectinfo_free(info);
    return read;
}

// Decides what becomes of a new object. Identify shots, folders and known handles are turned away;
// a camera-memory object is listed and queued at once; for a card object the storage mode decides
// about download and deletion.
bool mtp_device_add_object(mtpdevice_t& device, const mtpobjectinfo_t& info, bool in_ram) {
    const char* name = mtp_device_name(device);
    // Checked here as well as in mtp_device_object_added, so that a caller who brings its own info
    // gets the same treatment.
    if (device.identify_pending) {
        mtp_device_release_handle(device, info.handle, in_ram);
        return false;
    }
    if (info.format == FORMAT_Association) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] ignoring PTP object (folder): %s", name,
                   info.filename.cstr);
        return false;
    }
    // Two handles are two objects on the camera: only a handle that already files an object still on
    // the camera (and, in camera memory, not yet released) is the same photo reported again.
    if (info.handle != 0 && mtp_device_holds_handle(device, info.handle)) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] ignoring duplcate PTP pbject: %s", name,
                   info.filename.cstr);
        return false;
    }
    if (in_ram) {
        mtpobject_t* object = mtp_device_create_object(device, info, true, false);
        // A camera-memory photo that cannot be listed or queued would otherwise stay in the
        // camera's memory with nobody to fetch it, so its handle is released. An object that was
        // already listed stays in the list, marked as released.
        if (object == nullptr || !mtp_device_queue_download(device, object, 0, false)) {
            mtp_device_release_handle(device, info.handle, true);
            if (object) {
                mark_released(device, *object);
            }
        }
        // True once the object exists, even when it could not be queued.
        return object != nullptr;
    }
    mtpobject_t* object = mtp_device_create_object(device, info, false, false);
    if (object == nullptr) {
        return false;
    }
    bool download = true;
    bool delete_after = false;
    // Card lists the object without a download, Disk downloads it and then deletes the card copy,
    // Both and a mode not set yet download it and keep the copy. JPEG downloads only the formats
    // of is_jpeg_format and leaves the others on the card.
    switch (device.storage_mode) {
    case STORAGEMODE_Card:
        download = false;
        break;
    case STORAGEMODE_Disk:
        delete_after = true;
        break;
    case STORAGEMODE_Both:
    case MTPDEVICE_StorageNotSet:
        break;
    case STORAGEMODE_JPEG:
        download = is_jpeg_format(info.format);
        break;
    // Outside the assertion, an unknown mode acts like Both: download, and keep the card copy.
    default:
        QM_ASSERT_AS(false, "false");
        break;
    }
    // An object of 4 GiB or more cannot be read whole: its card copy always stays.
    if (info.num_bytes == SIZE_TooLarge) {
        delete_after = false;
    }
    if (download) {
        // The result is not used: the object is listed either way and can still be requested
        // later.
        mtp_device_queue_download(device, object, 0, delete_after);
    }
    return true;
}

// With a photo at index 4, a video at 5 and a photo with capture_index 1 at 6, the walk from 6
// passes the video without counting it, counts the photo at 4 and stops there. An object with
// capture_index 0 is returned itself, without a step.
mtpobject_t* mtp_device_capture_first(mtpdevice_t& device, const mtpobject_t& object) {
    if (object.owner_index >= array_size(device.objects_list)) return nullptr;
    u64 photos = object.capture_index;
    u64 index = object.owner_index;
    while (photos > 0) {
        if (index == 0) return nullptr;
        const mtpobject_t* earlier = array_get(device.objects_list, --index);
        if (earlier == nullptr) return nullptr;
        if (mtpobject_photo(*earlier).is_image) --photos;
    }
    mtpobject_t* first = array_get(device.objects_list, index);
    // The walk may end on a photo from the middle of another capture; only one with capture_index
    // 0 is a valid start.
    return first != nullptr && first->capture_index == 0 ? first : nullptr;
}

// Gives an info its object: during a reshoot the existing one, filled again in its slot, and
// otherwise a new one at the end of the list. It then moves the count of the running capture on.
// Null means that no object could be made.
mtpobject_t* mtp_device_create_object(mtpdevice_t& device, const mtpobjectinfo_t& info, bool in_ram,
                                      bool relink) {
    // The text is built only when it will be logged.
    if (log_is_enabled(LOGLEVEL_Info, LOGCATEGORY_Camera)) {
        String text;
        string_format(text, "PTP object info (%s):", in_ram ? "memory" : "card");
        mtpobjectinfo_print(info, text, 2);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] %s", mtp_device_name(device), text.cstr);
    }
    // Relinked photos were taken earlier, so they must not overwrite the object of a reshoot under
    // way.
    const bool reshoot = !relink && device.reshoot_object != nullptr;
    mtpobject_t* object = nullptr;
    if (reshoot) {
        object = device.reshoot_object;
        // The earlier shot still in the camera's memory, never saved (held for another try after a
        // failed save): the new shot replaces it, so it is given up on the camera now. Its bytes are
        // not the new shot's and are never saved as them.
        if (object->in_memory && object->exists && !object->is_acknowledged && !object->is_saved) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "%s] photo not saved, replaced by its reshoot: %s", mtp_device_name(device),
                       mtpobject_photo(*object).computed_name.cstr);
            release_in_memory(device, *object, false);
        }
        // The handle is looked up through the object's current info, so it has to be unfiled
        // before mtpobject_init replaces that info. Later, the old handle would stay filed.
        forget_handle(device, object);
    } else {
        object = mtpobject_new();
        if (object == nullptr) {
            return nullptr;
        }
        // The size before the append is the slot the object is about to take. object_is_listed
        // relies on the two agreeing.
        object->owner_index = array_size(device.objects_list);
        if (!array_append(device.objects_list, object)) {
            mtpobject_delete(object);
            return nullptr;
        }
    }
    mark_changed(device, object);
    mtpobject_init(*object, device, info, in_ram, reshoot, relink);
    // The relink returns before the filing and the counting: its caller first sets the key stored
    // in the catalogue and files the object itself, and a photo found on the card is no part of a
    // running capture.
    if (relink) {
        return object;
    }
    file_object(device, object);

    if (mtpobject_photo(*object).is_image) {
        // With two photos per capture, the first brings the count to 1, and the second to 2, which
        // completes the capture: the count returns to 0 and the batch number goes up by one. A
        // reshoot keeps the batch number, and videos are not counted at all.
        device.photos_since_last_capture += 1;
        if (device.photos_since_last_capture >= s32(device.camera.photos_per_capture)) {
            device.photos_since_last_capture = 0;
            if (device.reshoot_object == nullptr) {
                device.camera.batch_num += 1;
            }
        }
    }
    // The next photo of a reshot capture re-fills the capture's next photo; videos between them,
    // which the capture does not count, are stepped over.
    if (device.reshoot_object != nullptr && device.photos_since_last_capture != 0) {
        // When the first photo of a pair at index 4 has been filled again, the count is 1 and the
        // search starts at 5. A video there is passed, and an image at 6 with capture_index 1
        // becomes the next target. An image with capture_index 0 starts another capture and does
        // not fit.
        u64 index = object->owner_index + 1;
        while (index < array_size(device.objects_list) && array_get(device.objects_list, index) != nullptr &&
               !mtpobject_photo(*array_get(device.objects_list, index)).is_image)
            ++index;
        QM_ASSERT_AS(index < array_size(device.objects_list), "index < obj.objects_list.size()");
        mtpobject_t* next =
            index < array_size(device.objects_list) ? array_get(device.objects_list, index) : nullptr;
        const bool fits = next != nullptr && next->capture_index == u64(device.photos_since_last_capture);
        QM_ASSERT_AS(next == nullptr || fits, "next->capture_index == obj.photos_since_last_capture");
        // Without a fitting next object, further photos become new photos instead of overwriting one.
        device.reshoot_object = fits ? next : nullptr;
    }
    return object;
}

// ---- download queue ----

bool mtp_device_request_download(mtpdevice_t& device, mtpobject_t* object, s32 task_id) {
    // A request on its own keeps the card copy. When the object is already queued with deletion
    // after the download, that stays in force.
    return mtp_device_queue_download(device, object, task_id, false);
}

// Queues an object, or joins an entry it already has, and sets the device to busy. False means
// that nothing was queued: the object is not listed, is gone or given up, the device is closed, or
// the insertion failed.
bool mtp_device_queue_download(mtpdevice_t& device, mtpobject_t* object, s32 task_id,
                               bool delete_after_download) {
    if (!object_is_listed(device, object)) {
        return false;
    }
    if (!device.is_open || !object->exists || object->is_acknowledged) {
        return false;
    }
    array_t<mtpdevicedownload_t>& queue = device.pending_downloads;
    // One entry per object: a task joins the entry that has none yet.
    for (mtpdevicedownload_t& queued : queue) {
        // A request without a task joins whatever entry the object has. Task 7 joins an entry that
        // has no task and gives it its id, but a later task 9 finds that entry taken and gets a
        // second one, so that both tasks receive a result.
        if (queued.object == object && (task_id == 0 || queued.task_id == 0)) {
            if (task_id != 0) {
                queued.task_id = task_id;
            }
            // A wish to delete, once made, is not withdrawn by a later request that does not ask
            // for it.
            queued.delete_after_download |= delete_after_download ? 1 : 0;
            return true;
        }
    }
    u64 position = array_size(queue);
    // Camera-memory photos go before the card photos but behind those of their own kind. With two
    // memory photos and one card photo queued, a third memory photo is put at position 2, ahead of
    // the card photo.
    if (object->in_memory) {
        position = 0;
        while (position < array_size(queue) && array_get(queue, position).object &&
               array_get(queue, position).object->in_memory) {
            ++position;
        }
    }
    mtpdevicedownload_t entry;
    entry.task_id = task_id;
    entry.object = object;
    entry.delete_after_download = delete_after_download ? 1 : 0;
    // The entry is placed by kind and arrival, not by handle, so the queue counts as sorted only
    // when the new handle lies strictly between its neighbours. Handle 5 put after 9 ends the
    // order. All this is worked out before the insertion, which shifts the neighbours.
    const bool was_sorted = queue.is_sorted;
    const u32 handle = mtpobject_info(*object).handle;
    const bool ascends_before =
        position == 0 || mtpobject_info(*array_get(queue, position - 1).object).handle < handle;
    const bool ascends_after =
        position == array_size(queue) || handle < mtpobject_info(*array_get(queue, position).object).handle;
    const bool inserted = array_insert_internal(queue, entry, position);
    if (!inserted) {
        return false;
    }
    queue.is_sorted = was_sorted && ascends_before && ascends_after;
    // The queue keeps the device busy; mtp_device_download_next, mtp_device_cancel_downloads or
    // dequeue_gone makes it ready again when the queue is empty.
    mtp_device_set_status(device, CAMERASTATUS_Busy);
    camera_set_update_flags(device, 0x80000);
    return true;
}

bool mtp_device_downloads_ready(mtpdevice_t& device) {
    // Refresh, import and relink go before the downloads, whether they are only requested or
    // already pending.
    if (next_download(device) < 0 || device.refresh_requested || device.import_requested ||
        device.relink_pending || device.import_pending) {
        return false;
    }
    if (mtp_device_is_usable(device)) {
        return true;
    }
    // On a device that is not usable, downloads without a task may still run, since they need not
    // begin one. One entry with a task, anywhere in the queue, holds all of them back.
    for (const mtpdevicedownload_t& download : device.pending_downloads) {
        if (download.task_id != 0) {
            return false;
        }
    }
    return true;
}

// Runs one queued download from start to end, removes its entry and sets the device to ready after
// the last one. The caller is expected to have asked mtp_device_downloads_ready first.
void mtp_device_download_next(mtpdevice_t& device) {
    const s64 index = next_download(device);
    if (index < 0) {
        return;
    }
    QM_ASSERT_AS(device.camera.status == CAMERASTATUS_Busy, "obj.camera.status == CAMERASTATUS_Busy");
    // A copy of the entry. The entry itself stays queued during the download and is removed by its
    // index afterwards; delete_object, which a download may call, leaves the queue alone and so
    // does not shift that index.
    mtpdevicedownload_t download = array_get(device.pending_downloads, u64(index));
    QM_ASSERT_AS(download.object != nullptr, "download.object != nullptr");
    mtpobject_t* object = download.object;
    if (object != nullptr) {
        // Without a task the result is seen only in the object and the device's counters.
        if (download.task_id == 0) {
            mtp_device_download_object(device, download);
        } else if (mtp_device_begin_task(device, download.task_id, NO_TASK_NAME)) {
            const bool result = mtp_device_download_object(device, download);
            mtp_device_end_task(device, result);
        } else {
            // Not tried: a camera-memory photo stays on the camera for a later try.
            hold_unsaved(device, *object);
        }
        mark_changed(device, object);
    }
    array_remove(device.pending_downloads, u64(index), 1);
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Photos);
    // Ready is set only from Busy and with no task running, so that a lost or otherwise changed
    // status is not overwritten.
    if (array_not_empty(device.pending_downloads)) {
        camera_set_update_flags(device, 0x80000);
    } else if (!device.task_pending && device.camera.status == CAMERASTATUS_Busy) {
        mtp_device_set_status(device, CAMERASTATUS_Ready);
    }
    timer_stop(device.poll_timer);
}

namespace {

// Whether a failed transfer may be tried again: not once the camera is lost or its session needs
// a reopen.
bool may_try_again(mtpdevice_t& device) {
    return device.camera.status != CAMERASTATUS_Lost && !mtp_device_has_communication_issues(device);
}

// One download with up to `attempts` transfers (see mtp_device_download_object).
bool download_turn(mtpdevice_t& device, mtpdevicedownload_t& download, int attempts) {
    QM_ASSERT_AS(download.object != nullptr, "download.object != nullptr");
    if (download.object == nullptr) {
        return false;
    }
    mtpobject_t& object = *download.object;
    QM_ASSERT_AS(object.exists, "download.object->exists");
    QM_ASSERT_AS(object.is_acknowledged == false, "download.object->is_acknowledged == false");
    const char* name = mtp_device_name(device);
    // A photo saved before counts as done only while its file is still there. When the file has
    // been removed, the mark is taken back and the photo is downloaded again.
    if (object.is_saved) {
        if (filesys_exists(mtpobject_photo(object).filename.path)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] photo already downloaded: %s", name,
                       mtpobject_photo(object).filename.path.cstr);
            return true;
        }
        object.is_saved = false;
    }

    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    // Videos go straight to disk whatever their size, images only above 200 MiB: one of exactly
    // that size still goes through the buffer. Camera-memory photos are never streamed, so that
    // their bytes are at hand when the save fails.
    const bool streamed =
        device.hooks.save_object && !object.in_memory &&
        (!mtpobject_photo(object).is_image || mtpobject_info(object).num_bytes >= SIZE_Streamed);
    // An object no longer on the camera (or already given up) is neither transferred nor released
    // again.
    const bool available = object.exists && !object.is_acknowledged;
    const bool held = available && &object == device.held_object;
    bool transferred = false;
    // No transfer is tried, so the code below takes the failure branch and counts a failed
    // download.
    if (mtpobject_info(object).num_bytes == SIZE_TooLarge) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "%s] photo too large to download whole (4 GiB or more), kept on the camera: %s", name,
                   mtpobject_info(object).filename.cstr);
    } else if (held && mtpbuffer_payload_size(device.held_bytes) > 0) {
        // The bytes of the last try arrived whole: only their save failed.
        mtpobject_prepare_download(object, device);
        // The bytes leave the device for this try, and the camera is not asked again. When the
        // save fails once more, keep_held_bytes below takes them back.
        take_held_bytes(device, buffer);
        transferred = true;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] saving photo from the bytes of its last try: %s",
                   name, mtpobject_photo(object).computed_name.cstr);
    } else if (available) {
        // Three attempts mean at most two pauses of 200 ms, and a single attempt means none. The
        // object is prepared anew for each one, and a lost camera or a session with communication
        // issues ends the loop early.
        for (int attempt = 1;; ++attempt) {
            mtpobject_prepare_download(object, device);
            if (streamed) {
                transferred = device.hooks.save_object(device, object);
            } else if (device.hooks.download_object) {
                transferred = device.hooks.download_object(device, object, buffer);
            }
            if (transferred || attempt >= attempts || !may_try_again(device)) {
                break;
            }
            time_sleep(TRANSFER_PAUSE_MS, TimeUnit::Milliseconds);
        }
    }
    // A hook that has already saved the object itself leaves nothing to write here.
    if (transferred && !streamed && !object.is_saved) {
        mtpobject_save_buffer(object, device, buffer);
    }
    bool result = false;
    // A complete transfer is not enough: without a saved file the download has failed, and the
    // camera's copy must not be released.
    if (transferred && object.is_saved) {
        device.camera.num_downloads_complete += 1;
        result = true;
        // The folders take files again: a held photo is tried again soon.
        device.retry_interval_s = RETRY_FIRST_S;
        // Another photo that may have been waiting up to 300 seconds now gets a new timer of 10,
        // because this save has shown that files can be written.
        if (device.held_object != nullptr && device.held_object != &object) {
            start_retry_timer(device);
        }
        // Released only after the save, since until then the camera's memory may have the only
        // copy.
        if (object.in_memory) {
            release_in_memory(device, object, true);
        }
        // For a camera-memory photo this does nothing more: its release above has cleared exists,
        // and delete_object returns at once.
        if (download.delete_after_download) {
            delete_object(device, &object);
        }
    } else {
        mtpobject_download_failed(object);
        device.camera.num_downloads_failed += 1;
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to download: %s", name,
                   mtpobject_photo(object).computed_name.cstr);
        if (object.in_memory && available && device.camera.status != CAMERASTATUS_Lost) {
            hold_unsaved(device, object);
            // Bytes are worth keeping only when nothing is missing. For an announced size of 1000,
            // a payload of 1000 or more is whole, while 999 is dropped and the next try transfers
            // the photo again.
            const bool whole = transferred && !streamed && mtpbuffer_payload_size(buffer) > 0 &&
                               mtpbuffer_payload_size(buffer) >= mtpobject_info(object).num_bytes;
            // The device has a single place for held bytes, and it belongs to the held photo. When
            // another photo is held, the bytes of this one are not kept.
            if (device.held_object == &object && whole && !keep_held_bytes(device, buffer)) {
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                           "%s] photo bytes not kept for the next try, which transfers them again (%llu "
                           "bytes held for other photos): %s",
                           name, (unsigned long long)mtp_held_bytes_total(),
                           mtpobject_photo(object).computed_name.cstr);
            }
        }
    }
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Status);
    return result;
}

// An unsaved camera-memory photo is given up without a word to the camera: it stays there.
void leave_on_camera(mtpdevice_t& device, mtpobject_t& object) {
    if (!object.in_memory || object.is_saved || object.is_acknowledged) {
        return;
    }
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] photo not saved, left on the camera: %s",
               mtp_device_name(device), mtpobject_photo(object).computed_name.cstr);
    // Acknowledged while exists stays true: the photo is not queued or retried any more, but it is
    // not marked as gone. mtp_device_holds_handle then answers false, so when the camera reports
    // the handle again, it becomes a new object.
    object.is_acknowledged = true;
    forget_held(device, object);
}

} // namespace

u64 mtp_held_bytes_total() {
    return g_held_total.load(std::memory_order_relaxed);
}

u64 mtp_held_bytes_limit() {
    return g_held_limit.load(std::memory_order_relaxed);
}

// A new limit applies to the next bytes that are to be kept. Lowering it does not free what is
// held already.
void mtp_set_held_bytes_limit(u64 limit) {
    g_held_limit.store(limit, std::memory_order_relaxed);
}

bool mtp_device_download_object(mtpdevice_t& device, mtpdevicedownload_t& download) {
    return download_turn(device, download, TRANSFER_ATTEMPTS);
}

// Empties the queue without downloading. Each waiting task gets a failed result, and unsaved
// camera-memory photos are given up but stay on the camera.
void mtp_device_cancel_downloads(mtpdevice_t& device) {
    for (const mtpdevicedownload_t& download : device.pending_downloads) {
        QM_ASSERT_AS(download.object != nullptr, "download.object != nullptr");
        // These tasks were never begun, so their result is recorded directly instead of through
        // mtp_device_end_task.
        if (download.task_id != 0) {
            mtp_device_record_task(device, download.task_id, false);
        }
        mtpobject_t* object = download.object;
        if (object == nullptr) {
            continue;
        }
        // A photo that was owed and is not downloaded now is a failed download, counted and told as
        // one, so that a camera does not look done while photos of it are still owed.
        if (!object->is_saved) {
            device.camera.num_downloads_failed += 1;
            camera_set_update_flags(device, CAMERAUPDATEFLAG_Status);
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to download: %s",
                       mtp_device_name(device), mtpobject_photo(*object).computed_name.cstr);
        }
        leave_on_camera(device, *object);
        mark_changed(device, object);
    }
    // Cleared in one go after the loop, which is still reading the entries until then.
    array_clear(device.pending_downloads);
    if (device.camera.status == CAMERASTATUS_Busy && !device.task_pending) {
        mtp_device_set_status(device, CAMERASTATUS_Ready);
    }
}

// Settles the downloads of a device that is going away: the held photo gets a last try, what is
// still queued is cancelled, and a photo still held after that is left on the camera. When the
// device is lost, the last try is skipped.
void mtp_device_finish_downloads(mtpdevice_t& device, bool lost) {
    if (device.held_object != nullptr && !lost) {
        const bool has_bytes = mtpbuffer_payload_size(device.held_bytes) > 0;
        // Bytes held from an earlier try need only the disk, so they are saved even when the
        // device is closed or its session is broken. Without them the photo has to be transferred,
        // which takes an open device that still answers.
        if (has_bytes || (device.is_open && !mtp_device_has_communication_issues(device))) {
            // No task and no deletion, with a single transfer, so no pause is spent on further
            // attempts.
            mtpdevicedownload_t last{0, device.held_object, 0};
            download_turn(device, last, 1);
            mark_changed(device, last.object);
        }
    }
    if (array_not_empty(device.pending_downloads)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] PTP device has pending downloads: %llu",
                   mtp_device_name(device), (unsigned long long)array_size(device.pending_downloads));
        mtp_device_cancel_downloads(device);
    }
    // Read again, because the last try or the cancelling may have dropped the held photo already.
    // One that was held but not queued is still here.
    if (mtpobject_t* held = device.held_object) {
        leave_on_camera(device, *held);
        mark_changed(device, held);
    }
}

// An object that is gone or given up does not hold its handle any more. That lets
// mtp_device_add_object accept the same number for a new photo instead of ignoring it as a
// duplicate.
bool mtp_device_holds_handle(mtpdevice_t& device, u32 handle) {
    const auto found = device.objects_by_handle.find(handle);
    return found != device.objects_by_handle.end() && found->second != nullptr && found->second->exists &&
           !found->second->is_acknowledged;
}

void mtp_device_requeue_held(mtpdevice_t& device) {
    mtpobject_t* held = device.held_object;
    // While the photo already waits in the queue nothing happens, so the message and the request
    // are not repeated on every call.
    if (held != nullptr && !timer_is_running(device.retry_timer) && !is_queued(device, held)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] trying again to download: %s",
                   mtp_device_name(device), mtpobject_photo(*held).computed_name.cstr);
        mtp_device_queue_download(device, held, 0, false);
    }
}

// ---- deletion and forgetting ----

namespace {

bool delete_object(mtpdevice_t& device, mtpobject_t* object) {
    // An object that is already gone counts as deleted, so a repeated call succeeds.
    if (!object->exists) {
        return true;
    }
    // A release needs neither a usable device nor the delete hook, so it comes before those
    // checks, and it succeeds even when the camera is lost.
    if (object->in_memory) {
        release_in_memory(device, *object, false);
        return true;
    }
    // Such an object cannot be downloaded whole, so the card copy may be the only complete one.
    if (mtpobject_info(*object).num_bytes == SIZE_TooLarge) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] photo kept on camera, too large to read whole: %s", mtp_device_name(device),
                   mtpobject_info(*object).filename.cstr);
        return false;
    }
    if (!mtp_device_is_usable(device) || !device.hooks.delete_object ||
        !device.hooks.delete_object(device, *object)) {
        return false;
    }
    object->exists = false;
    // A saved photo still has its file, so its location stays; without one, the deletion leaves
    // nothing of the photo.
    if (!object->is_saved) {
        mtpobject_photo(*object).location = PHOTOLOCATION_Deleted;
    }
    mark_changed(device, object);
    return true;
}

// A photo that is gone from the camera leaves the download queue: nothing is left to download,
// and a task that waited on it is done.
void dequeue_gone(mtpdevice_t& device, mtpobject_t* object) {
    array_t<mtpdevicedownload_t>& queue = device.pending_downloads;
    bool removed = false;
    // Runs from the end, because a removal shifts the entries behind it. An object may have
    // several entries, one for each task that asked for it, and all of them go.
    for (u64 i = array_size(queue); i-- > 0;) {
        const mtpdevicedownload_t entry = array_get(queue, i);
        if (entry.object != object) {
            continue;
        }
        // The photo is gone as asked, so the waiting task is recorded as successful, unlike one
        // ended by mtp_device_cancel_downloads.
        if (entry.task_id != 0) {
            mtp_device_record_task(device, entry.task_id, true);
        }
        array_remove(queue, i, 1);
        removed = true;
    }
    if (!removed) {
        return;
    }
    mark_changed(device, object);
    if (array_is_empty(queue) && !device.task_pending && device.camera.status == CAMERASTATUS_Busy) {
        mtp_device_set_status(device, CAMERASTATUS_Ready);
    }
}

} // namespace

// Deletes on request and clears the object's queue entries as well. A download that deletes its
// own object calls delete_object directly, because mtp_device_download_next removes that entry
// itself.
bool mtp_device_delete_object(mtpdevice_t& device, mtpobject_t* object) {
    if (!object_is_listed(device, object)) {
        return false;
    }
    if (!delete_object(device, object)) {
        return false;
    }
    dequeue_gone(device, object);
    return true;
}

// Empties the object list except for camera-memory photos that are not saved yet. It refuses,
// changing nothing, when the device is not usable, a reshoot is pending or anything else is
// queued.
bool mtp_device_clear_objects(mtpdevice_t& device) {
    if (!mtp_device_is_usable(device)) {
        return false;
    }
    // A camera-memory photo still on the camera and not given up is not saved yet: it is kept, with
    // its queue entry when it waits behind a held one.
    const auto unsaved_in_memory = [](const mtpobject_t* object) {
        return object->in_memory && object->exists && !object->is_acknowledged && !object->is_saved;
    };
    // Everything queued must be among the photos that are kept, because the entries hold plain
    // pointers, which would outlive an object released below.
    bool only_unsaved_queued = true;
    for (const mtpdevicedownload_t& download : device.pending_downloads) {
        only_unsaved_queued = only_unsaved_queued && download.object && unsaved_in_memory(download.object);
    }
    QM_ASSERT_AS(device.reshoot_object == nullptr, "obj.reshoot_object == nullptr");
    QM_ASSERT_AS(only_unsaved_queued, "array_is_empty(obj.pending_downloads)");
    const char* reason = nullptr;
    // The reshoot target is an object of this list, so the list cannot be cleared while the
    // reshoot still needs it.
    if (device.reshoot_object != nullptr) {
        reason = "a reshoot is pending";
    } else if (!only_unsaved_queued) {
        reason = "downloads are waiting";
    }
    if (reason != nullptr) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] photos not cleared: %s",
                   mtp_device_name(device), reason);
        return false;
    }
    // The change list and both indexes hold pointers to the objects, so they are emptied before
    // any object is released.
    array_clear(device.changed_objects);
    device.objects_by_key.clear();
    device.objects_by_handle.clear();
    std::vector<mtpobject_t*> kept;
    for (mtpobject_t* object : device.objects_list) {
        if (unsaved_in_memory(object)) {
            kept.push_back(object);
        } else {
            mtpobject_release(object);
        }
    }
    array_clear(device.objects_list);
    for (mtpobject_t* object : kept) {
        // The kept objects move up to fill the list from its start: of four objects, those at 1
        // and 3 become 0 and 1. With a stale index, object_is_listed would refuse them. The queue
        // and held_object point to the objects themselves and need no change.
        object->owner_index = array_size(device.objects_list);
        array_append(device.objects_list, object);
        file_object(device, object);
        // Shown again: the store forgot every photo of the device before the clean.
        mark_changed(device, object);
    }
    if (!kept.empty()) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] photos in camera memory not cleared, not saved yet: %llu", mtp_device_name(device),
                   (unsigned long long)kept.size());
    }
    return true;
}

// ---- card enumeration ----

void mtp_device_enumerate_card(mtpdevice_t& device) {
    // The card is listed once per connection: a filled list or a refusal stands until
    // mtp_device_forget_card. A card that turned out empty is asked again.
    if (array_not_empty(device.card_objects) || device.card_unlisted) {
        return;
    }
    const char* name = mtp_device_name(device);
    // Stays up while the handles and the infos are read, and goes down before the outcome is
    // judged.
    device.listing_card = true;
    ArrayScope<u32> handles;
    if (!read_handles(device, params_of({ALL_STORAGES, 0, 0}), handles) || array_is_empty(handles)) {
        // A camera that cannot list every storage at once is asked storage by storage: only a refusal
        // there leaves the card unlisted.
        device.card_unlisted = false;
        // Drops whatever the first request may have left, so that the handles collected per
        // storage start from an empty list.
        array_clear(handles);
        ArrayScope<u32> storages;
        const bool listed = mtp_generic_get_storage_ids(device, storages);
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
                   "%s] enumerate card: GetStorageIDs returned %s (%zu storages)", name,
                   listed ? "ok" : "error", size_t(array_size(storages)));
        // A storage that refuses adds no handles, and the ones after it are still asked.
        for (const u32 storage : storages) {
            ArrayScope<u32> found;
            const bool ok = read_handles(device, params_of({storage, 0, 0}), found);
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
                       "%s] enumerate card: storage 0x%08x returned %s, %zu handles", name, storage,
                       ok ? "ok" : "error", size_t(array_size(found)));
            for (const u32 handle : found) {
                array_append(handles, handle);
            }
        }
    }
    for (const u32 handle : handles) {
        if (handle == 0) {
            continue;
        }
        auto* info = new mtpobjectinfo_t;
        mtpobjectinfo_init(*info);
        // The result is not looked at: an info that could not be read is listed as well. Relink
        // and import pass over entries whose handle is 0.
        mtp_device_read_object_info(device, *info, handle, false);
        array_append(device.card_objects, info);
    }
    device.listing_card = false;
    if (device.card_unlisted) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] the camera did not list its card; photos in the catalogue stay as they are", name);
    }
    // An empty list has no first element to point to, so there is nothing to sort.
    mtpobjectinfo_t** first = device.card_objects.size ? &array_get(device.card_objects, 0) : nullptr;
    if (first) {
        // Oldest first, and by handle when the dates are equal, so 0x10 comes before 0x11 for two
        // files of the same moment. Import creates its objects in this order, which also decides
        // how they are counted into captures.
        std::stable_sort(first, first + array_size(device.card_objects),
                         [](const mtpobjectinfo_t* a, const mtpobjectinfo_t* b) {
                             if (a->capture_date.us != b->capture_date.us) {
                                 return a->capture_date.us < b->capture_date.us;
                             }
                             return a->handle < b->handle;
                         });
    }
}

// ---- relink ----

void mtp_device_request_relink(mtpdevice_t& device) {
    // Collects the catalogue photos of this camera that are still marked as being on it. The card
    // itself is read later, in mtp_device_relink_card.
    SchemaContext schema;
    const CameraId camera_id = schema.findCameraIdByUuid(device.camera.key);
    if (camera_id.isValid()) {
        device.relink_photo_ids.clear();
        for (const PhotoId id : schema.findPhotoIdsByCameraIdLocation(camera_id, PHOTOLOCATION_Camera)) {
            device.relink_photo_ids.push_back(id.value);
        }
    }
    // The task is begun last, so that none is left open when there is nothing to relink or the
    // device is not usable. While relink_pending is up, mtp_device_downloads_ready holds the
    // downloads back.
    if (!device.relink_photo_ids.empty() && mtp_device_is_usable(device) &&
        mtp_device_begin_task(device, 0, NO_TASK_NAME)) {
        device.relink_pending = true;
    }
}

void mtp_device_relink_card(mtpdevice_t& device) {
    std::vector<s64> ids;
    // The swap takes the ids and leaves the device's list empty, so a second call without a new
    // request returns at once.
    ids.swap(device.relink_photo_ids);
    if (ids.empty()) {
        return;
    }
    const char* name = mtp_device_name(device);
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    mtp_device_enumerate_card(device);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] relink: %zu photos in database, %zu objects on card",
               name, ids.size(), size_t(array_size(device.card_objects)));
    SchemaContext schema;
    int matched = 0;
    for (const s64 id : ids) {
        const PhotoRecord photo = schema.getPhoto(PhotoId(id));
        // Skips a photo that has left the catalogue since the request, and one stored without a
        // storage id.
        if (!photo.isValid() || photo.storage_id == 0) {
            continue;
        }
        mtpobject_t* existing = nullptr;
        const auto filed = device.objects_by_key.find(photo.uuid.cstr ? photo.uuid.cstr : "");
        // An object that is already listed for this photo and still exists is brought up to date
        // below instead of getting a second one.
        if (filed != device.objects_by_key.end() && filed->second->exists) {
            existing = filed->second;
        }
        log_printf(
            LOGLEVEL_Verbose, LOGCATEGORY_Camera,
            "%s] relink: searching for db photo: persistent_id='%s' original_path='%s' storage_id=0x%08x",
            name, photo.persistent_id.cstr, photo.original_path.cstr, photo.storage_id);
        for (u64 i = 0; i < array_size(device.card_objects); ++i) {
            const mtpobjectinfo_t& entry = *array_get(device.card_objects, i);
            if (entry.handle == 0 || entry.format == FORMAT_Association) {
                continue;
            }
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
                       "%s] relink:   card object[%zu]: handle=0x%08x puoid='%s' filename='%s'", name,
                       size_t(i), entry.handle, entry.persistent_id.cstr, entry.filename.cstr);
            // Both ids must be present, since two missing ids would count as equal. When the ids
            // do not match, the path may still do so.
            const bool by_id = string_not_empty(entry.persistent_id) &&
                               string_not_empty(photo.persistent_id) &&
                               string_eq(entry.persistent_id, photo.persistent_id);
            if (!by_id && !path_matches(entry.filename, photo.original_path)) {
                continue;
            }
            if (existing) {
                // As with a reshoot, the old handle is unfiled before the new info overwrites it.
                forget_handle(device, existing);
                mtpobjectinfo_copy(mtpobject_info(*existing), entry);
                // The object is now an ordinary card photo that has not been downloaded: these
                // three values let mtp_device_queue_download accept it again.
                existing->exists = true;
                existing->is_saved = false;
                existing->is_acknowledged = false;
                if (mtpobject_info(*existing).handle != 0) {
                    device.objects_by_handle[mtpobject_info(*existing).handle] = existing;
                }
            } else if (mtpobject_t* object = mtp_device_create_object(device, entry, false, true)) {
                photo_t& p = mtpobject_photo(*object);
                // mtp_device_create_object does not file a relinked object. Its key is therefore
                // set to the uuid from the catalogue first and then filed, so that the next relink
                // finds the object under the same key.
                string_copy(p.key, photo.uuid);
                device.objects_by_key[p.key.cstr] = object;
                if (mtpobject_info(*object).handle != 0) {
                    device.objects_by_handle[mtpobject_info(*object).handle] = object;
                }
                // Names and numbers come from the catalogue, so the photo keeps those it was given
                // when it was taken.
                string_copy(p.computed_name, photo.computed_name);
                string_copy(p.session_name, photo.session_name);
                p.batch_num = photo.batch_num;
                p.sequence_num = photo.sequence_num;
                p.session_num = photo.session_num;
            }
            ++matched;
            // The first match in card order wins, so a catalogue photo is counted once even when
            // two card files would fit.
            break;
        }
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] relink: %d of %zu photos matched in %.2f secs", name,
               matched, ids.size(), double(timer_elapsed_float(watch, TimeUnit::Seconds)));
}

// ---- import ----

bool mtp_device_request_import(mtpdevice_t& device) {
    // The usable check comes first, so that no task is begun on a device that cannot import.
    if (!mtp_device_is_usable(device) || !mtp_device_begin_task(device, 0, NO_TASK_NAME)) {
        return false;
    }
    device.import_pending = true;
    return true;
}

// Creates an object for each card file that is neither listed on the device nor known to the
// catalogue. Nothing is queued: the objects are listed, and downloads are requested separately.
void mtp_device_import_card(mtpdevice_t& device) {
    const char* name = mtp_device_name(device);
    timer_t watch{};
    timer_start(watch, 0, TimeUnit::Infinite);
    mtp_device_enumerate_card(device);
    SchemaContext schema;
    const CameraId camera_id = schema.findCameraIdByUuid(device.camera.key);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] import card: %zu objects on card", name,
               size_t(array_size(device.card_objects)));
    int imported = 0;
    int skipped = 0;
    String stripped;
    for (const mtpobjectinfo_t* entry : device.card_objects) {
        if (entry->handle == 0 || entry->format == FORMAT_Association) {
            continue;
        }
        const auto known = device.objects_by_handle.find(entry->handle);
        // A listed object that still exists already stands for this handle. One marked as gone
        // does not stop the import.
        if (known != device.objects_by_handle.end() && known->second->exists) {
            ++skipped;
            continue;
        }
        // A camera the catalogue does not know has no photos there to compare with, so everything
        // not yet listed is imported.
        if (camera_id.isValid()) {
            bool in_catalogue =
                string_not_empty(entry->persistent_id) &&
                schema.findPhotoByCameraAndPersistentId(camera_id, entry->persistent_id).isValid();
            // The lookups run from the surest to the weakest: the persistent id, the full file
            // name, and then the name without its characters above U+007F.
            if (!in_catalogue && string_not_empty(entry->filename)) {
                in_catalogue = schema.findPhotoByCameraAndOriginalPath(camera_id, entry->filename).isValid();
                strip_non_ascii(entry->filename, stripped);
                // A name made up only of such characters strips to nothing and is not looked up.
                // An unchanged name has already been tried.
                if (!in_catalogue && string_not_empty(stripped) && string_ne(stripped, entry->filename)) {
                    in_catalogue = schema.findPhotoByCameraAndOriginalPath(camera_id, stripped).isValid();
                }
            }
            if (in_catalogue) {
                ++skipped;
                continue;
            }
        }
        // Not a relink, so the object is filed under its own key and handle and counted into
        // captures like a new photo.
        if (mtpobject_t* object = mtp_device_create_object(device, *entry, false, false)) {
            string_copy(mtpobject_photo(*object).origin, ORIGIN_Import);
            ++imported;
        }
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] import card: %d imported, %d skipped in %.2f secs",
               name, imported, skipped, double(timer_elapsed_float(watch, TimeUnit::Seconds)));
}

// ---- internal ----

void mtp_device_free_objects(mtpdevice_t& device) {
    // The held photo is one of the objects deleted below, so the pointer goes first. Its bytes are
    // given back to the total that all devices share; otherwise they would take up room there for
    // good.
    device.held_object = nullptr;
    free_held_bytes(device);
    timer_stop(device.retry_timer);
    for (mtpobject_t* object : device.objects_list) {
        mtpobject_delete(object);
    }
    array_clear(device.objects_list);
    // Both indexes point to the objects just deleted, so they must not outlive them.
    device.objects_by_key.clear();
    device.objects_by_handle.clear();
    free_card_objects(device);
}

void mtp_device_forget_card(mtpdevice_t& device) {
    // The list and the refusal are dropped together, because either one alone would keep
    // mtp_device_enumerate_card from reading the new card.
    free_card_objects(device);
    device.card_unlisted = false;
}

} // namespace qm
