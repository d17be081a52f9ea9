// The Sigma capture and autofocus (SnapCommand and the status of the image id it makes), the image
// database poll that announces each ready image's files as objects of the device and clears images
// once their files are saved, the chunked download, and the watch for a camera that has stopped
// making images.

#include "mtpsigma_internal.h"

#include "qm/camera/photonaming.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/mtpobjectinfo.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace qm {

namespace {

// Applied twice to a capture: once while the camera works on the image and again, started afresh,
// while the capture waits for its files.
constexpr s64 PHASE_LIMIT_S = 15;
constexpr s64 LOCKUP_LIMIT_S = 5;
constexpr s64 LOST_FRAME_LIMIT_S = 5;
constexpr s64 STATUS_WAIT_S = 5;
// With the 5 second limit this gives 5000 / 20 = 250 steps.
constexpr s64 STATUS_WAIT_STEP_MS = 20;
constexpr u16 FORMAT_ExifJpeg = 0x3801;
constexpr u16 FORMAT_Dng = 0x3802;
// The one status of the 0x8000 family that the poll still treats as an image with files; the
// others mark an entry to be cleared.
constexpr u16 STATUS_ReadOut = 0x8003;
constexpr u16 STATUS_NoFocus = 0x6001;
constexpr u32 DUMP_LIST_LIMIT = 465;
constexpr u32 DUMP_FILES_LIMIT = 1024;
constexpr u8 DUMP_LAST_ID = 28;

// Cuts the source to the slot's size and always terminates it. The length is bounded too, so the
// source is not read past that size.
void copy_name(char (&dst)[SIGMA_NAME_SIZE], const char* src) {
    const size_t n = strnlen(src, SIGMA_NAME_SIZE - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Starts Capturing or Focusing after an accepted SnapCommand.
void begin_phase(mtpdevice_t& device, u32 phase) {
    mtpsigma_t& sigma = device.sigma;
    sigma.phase = phase;
    // Polls quickly while a phase runs. Each way out of the phase has to switch this off and stop
    // the timer, as sigma_finish_capture and the focusing branch of poll_phase do.
    device.fast_poll = true;
    timer_start(sigma.phase_timer, PHASE_LIMIT_S, TimeUnit::Seconds);
}

// The baseline status and the image id the SnapCommand will produce.
bool take_baseline(mtpdevice_t& device, sigmacaptstatus_t& status) {
    if (!mtp_sigma_capt_status(device, 0, status)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] Sigma: GetCamCaptStatus failed",
                   sigma_name(device));
        return false;
    }
    // The tail is the id that the next image gets: with head 3 and tail 5, the coming shot is
    // expected as 5. It has to be read before the SnapCommand is sent.
    device.sigma.pending_image = status.tail;
    return true;
}

// One image can have several files, each in its own slot. The except argument lets a slot that is
// about to be emptied ask whether any other slot still needs the image.
bool slot_holds_image(const mtpsigma_t& sigma, u8 image_id, const sigmaslot_t* except = nullptr) {
    for (const sigmaslot_t& slot : sigma.file_slots) {
        if (&slot != except && slot.handle != 0 && slot.image_id == image_id) return true;
    }
    return false;
}

// A file counts as known while a slot holds it, and after that for as long as its name stays in
// the recent list. Comparison is limited to the size at which copy_name cuts names.
bool name_is_known(const mtpsigma_t& sigma, const char* name) {
    for (const sigmaslot_t& slot : sigma.file_slots) {
        if (slot.handle != 0 && std::strncmp(slot.name, name, SIGMA_NAME_SIZE) == 0) return true;
    }
    for (const auto& recent : sigma.recent_names) {
        if (recent[0] != '\0' && std::strncmp(recent, name, SIGMA_NAME_SIZE) == 0) return true;
    }
    return false;
}

void remember_name(mtpsigma_t& sigma, const char* name) {
    copy_name(sigma.recent_names[sigma.recent_index], name);
    // Used as a ring: when it is full, the next name replaces the oldest.
    sigma.recent_index = u8((sigma.recent_index + 1) % SIGMA_NUM_RECENT);
}

// The characters before a "." found at the same position in both names are equal.
bool same_base(const char* first, const char* name) {
    const char* dot = std::strchr(first, '.');
    const size_t length = dot ? size_t(dot - first) : std::strlen(first);
    if (std::strncmp(first, name, length) != 0) return false;
    // The matching characters alone are not enough. A0001.DNG and A0001.JPG belong together, but
    // A00010.JPG has a 0 where the dot must be and is refused. A first name without a dot needs an
    // equal name.
    return dot ? name[length] == '.' : name[length] == '\0';
}

// Clears an image in the camera; a capture waiting for this image's files fails with it.
void clear_image(mtpdevice_t& device, u8 image_id) {
    mtpsigma_t& sigma = device.sigma;
    mtp_sigma_clear_image(device, image_id);
    // Only the Captured phase is ended here. During Capturing and Focusing, poll_phase clears its
    // own image and ends the phase itself.
    if (sigma.phase == SIGMAPHASE_Captured && image_id == sigma.pending_image) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] Sigma capture failed: ImageID %u was cleared",
                   sigma_name(device), unsigned(image_id));
        sigma_finish_capture(device, false);
    }
}

// Results are ignored on purpose of the poll: each read keeps its earlier state when the camera
// does not answer, and the next idle poll tries again.
void refresh_state(mtpdevice_t& device) {
    mtp_sigma_read_camera_state(device);
    mtp_sigma_read_ranges(device);
    mtp_sigma_read_focus_group(device);
}

// Part 1 of the poll: the capture or autofocus in progress.
void poll_phase(mtpdevice_t& device) {
    // Moves the phase on by one status read per poll. Capturing becomes Captured once the status
    // is finished, and goes back to Idle on an error or when the time is up. Focusing goes
    // straight back to Idle. Captured normally ends in poll_database, when the files of the image
    // are announced; here it ends only through Buffer storage or the timer.
    mtpsigma_t& sigma = device.sigma;
    const char* name = sigma_name(device);
    if (sigma.phase == SIGMAPHASE_Captured) {
        if (sigma.buffer_storage) {
            sigma_finish_capture(device, true);
        } else if (!timer_is_running(sigma.phase_timer)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "%s] Sigma capture failed: no files for ImageID %u", name,
                       unsigned(sigma.pending_image));
            sigma_finish_capture(device, false);
        }
        return;
    }
    if (sigma.phase != SIGMAPHASE_Capturing && sigma.phase != SIGMAPHASE_Focusing) {
        return;
    }
    sigmacaptstatus_t status;
    // A failed read counts as neither success nor error, so a single lost reply does not end the
    // phase; the timer does that if the camera stays silent.
    const bool read = mtp_sigma_capt_status(device, sigma.pending_image, status);
    const bool success = read && sigma_status_finished(status.status);
    const bool error = read && sigma_status_error(status.status);
    if (sigma.phase == SIGMAPHASE_Focusing) {
        const bool expired = !timer_is_running(sigma.phase_timer);
        if (!success && !error && !expired) {
            return;
        }
        if (!success) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] Sigma AF %s (status 0x%04x)", name,
                       error ? "failed" : "timed out", unsigned(read ? status.status : 0));
        }
        // The focus drive takes an image id of its own, so its entry is cleared on success, error
        // and timeout alike. Left in place, it would stay in the database as an entry without
        // files.
        mtp_sigma_clear_image(device, sigma.pending_image);
        sigma.phase = SIGMAPHASE_Idle;
        device.fast_poll = false;
        sigma.focus_position = 0;
        timer_stop(sigma.phase_timer);
        // The device is told only if it is still waiting for a result, and after the phase is back
        // to Idle.
        if (device.camera.autofocus.is_pending) {
            mtp_device_autofocus_finished(device, success);
        }
        return;
    }
    if (success) {
        sigma.phase = SIGMAPHASE_Captured;
        // The capture waits this long for its files.
        timer_start(sigma.phase_timer, PHASE_LIMIT_S, TimeUnit::Seconds);
        // With Buffer storage the files are not announced, so the finished status is itself the
        // success and there is nothing to wait for.
        if (sigma.buffer_storage) {
            sigma_finish_capture(device, true);
        }
        return;
    }
    if (error) {
        if (status.status == STATUS_NoFocus) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] Sigma capture failed: no focus", name);
        } else {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] Sigma capture failed: status 0x%04x", name,
                       unsigned(status.status));
        }
        mtp_sigma_clear_image(device, sigma.pending_image);
        sigma_finish_capture(device, false);
        return;
    }
    // Reached when the status is neither finished nor an error. The image is not cleared here,
    // because the camera may still complete it; poll_database deals with it later by its status.
    if (!timer_is_running(sigma.phase_timer)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] Sigma capture timed out", name);
        sigma_finish_capture(device, false);
    }
}

} // namespace

// Empties the slots whose object is done with and clears an image once no slot needs it. For an
// image with two files, the first released slot is just emptied, because the other still holds the
// image, and the second one then clears it. Runs at the start of each database poll and at close.
void sigma_clear_released(mtpdevice_t& device) {
    mtpsigma_t& sigma = device.sigma;
    for (sigmaslot_t& slot : sigma.file_slots) {
        if (slot.handle == 0 || !slot.released) continue;
        // Bit 0 of the camera's download flags makes the clear wait until the status reaches the
        // 0x8000 family or an error. A failed status read also ends the wait.
        if (sigma.values.download_flags & 1) {
            timer_t wait{};
            timer_init(wait);
            timer_start(wait, STATUS_WAIT_S, TimeUnit::Seconds);
            // Bounded by both the timer and the number of tries: at most 251 status reads, even if
            // the clock should not advance.
            for (s64 tries = 0; tries <= STATUS_WAIT_S * 1000 / STATUS_WAIT_STEP_MS && timer_is_running(wait);
                 ++tries) {
                sigmacaptstatus_t status;
                if (!mtp_sigma_capt_status(device, slot.image_id, status) ||
                    (status.status & 0xF000) == 0x8000 || sigma_status_error(status.status)) {
                    break;
                }
                time_sleep(STATUS_WAIT_STEP_MS, TimeUnit::Milliseconds);
            }
        }
        // The slot's own handle is still set at this point, so it has to be left out of the search
        // or it would keep its own image from being cleared.
        if (!slot_holds_image(sigma, slot.image_id, &slot)) {
            mtp_sigma_clear_image(device, slot.image_id);
        }
        // Done whatever the clear returned, which frees the slot for announce_files.
        slot = sigmaslot_t{};
    }
}

namespace {

// The status list of GetCamStatus2: the camera status (item 2) and the image ids in use (item 5).
struct camstatus_t {
    bool has_status = false;
    u16 status = 0;
    u32 num_ids = 0;
    u8 ids[32] = {};
};

// On a failed read the result keeps its defaults, with has_status false, so callers can tell a
// missing status from a status of 0.
void read_cam_status(mtpdevice_t& device, camstatus_t& out) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!sigma_read(device, buffer, SIGMAOP_GetCamStatus2, {0, 0, 0})) {
        return;
    }
    const u8* p = mtpbuffer_ptr(buffer);
    const u64 size = mtpbuffer_payload_size(buffer);
    std::vector<sigmaitem_t> items;
    mtp_sigma_parse_items(p, size, items);
    for (const sigmaitem_t& item : items) {
        const u8* elements = nullptr;
        if (item.id == 2 && item.count > 0 && mtp_sigma_item_elements(p, size, item, 2, elements, 1)) {
            out.has_status = true;
            out.status = get_u16(elements);
        } else if (item.id == 5 && item.count > 0) {
            // The ids come as one-byte or two-byte elements depending on the type. Of a two-byte
            // id only the low byte is kept, as image ids have eight bits here.
            const u32 width = item.type == 1 ? 1 : 2;
            const u32 n = item.count < 32 ? item.count : 32;
            if (!mtp_sigma_item_elements(p, size, item, width, elements, 32)) continue;
            out.num_ids = n;
            for (u32 i = 0; i < n; ++i) {
                out.ids[i] = elements[u64(i) * width];
            }
        }
    }
}

// Files of the head image become objects of the device; the number taken (dropped files of an
// identify count as taken).
u32 announce_files(mtpdevice_t& device, u8 head, bool& dropped) {
    // The picture list can run on into files of later images. The first named file sets the base
    // name, and the walk stops at the first file with another one, so only files that belong
    // together get the id of the head image.
    mtpsigma_t& sigma = device.sigma;
    const char* name = sigma_name(device);
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!sigma_read(device, buffer, SIGMAOP_GetPictFileInfo2) || mtpbuffer_payload_size(buffer) < 8) {
        return 0;
    }
    std::vector<sigmafile_t> files;
    mtp_sigma_parse_files(mtpbuffer_ptr(buffer), mtpbuffer_payload_size(buffer), files);
    char first[SIGMA_NAME_SIZE] = {};
    bool have_first = false;
    u32 taken = 0;
    for (const sigmafile_t& file : files) {
        const bool named = file.name[0] != '\0';
        if (named) {
            if (!have_first) {
                copy_name(first, file.name);
                have_first = true;
            } else if (!same_base(first, file.name)) {
                break;
            }
            // Not counted as taken. When all files of an image are known, the result is 0, and for
            // an image already read out the poll takes that as the sign to clear it.
            if (name_is_known(sigma, file.name)) {
                continue;
            }
        }
        sigmaslot_t* slot = nullptr;
        for (sigmaslot_t& candidate : sigma.file_slots) {
            if (candidate.handle == 0) {
                slot = &candidate;
                break;
            }
        }
        if (slot == nullptr) {
            break;
        }
        mtpobjectinfo_t info;
        mtpobjectinfo_init(info);
        info.protocol = device.protocol;
        info.handle = sigma.handle_counter++;
        // Handle 0 marks an empty slot, so the counter passes over it: after 0xFFFFFFFF comes 1.
        if (sigma.handle_counter == 0) sigma.handle_counter = 1;
        info.format = std::strncmp(file.type, "DNG", 3) == 0 ? FORMAT_Dng : FORMAT_ExifJpeg;
        info.num_bytes = file.size;
        info.width = file.width;
        info.height = file.height;
        string_copy_cstr(info.filename, file.name);
        // The slot is filled before the device learns of the object, so a download can already
        // find the address and size by handle.
        slot->handle = info.handle;
        slot->released = false;
        slot->image_id = head;
        slot->address = file.address;
        slot->size = file.size;
        copy_name(slot->name, file.name);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                   "%s] Sigma captured image: %s (%s, %u bytes, %ux%u) id=%u at 0x%08x", name, file.name,
                   file.type, unsigned(file.size), unsigned(file.width), unsigned(file.height),
                   unsigned(head), unsigned(file.address));
        if (!mtp_device_add_object(device, info, true)) {
            // No object will ever download this file (an identify shot, or no memory): the slot is
            // not kept and the name is not announced again.
            slot->handle = 0;
            remember_name(sigma, file.name);
            dropped = true;
        }
        // Dropped files are counted too, so an identify shot still ends its capture as a success
        // in the poll.
        ++taken;
        mtpobjectinfo_free(info);
    }
    return taken;
}

// Part 2 of the poll: the image database.
void poll_database(mtpdevice_t& device) {
    mtpsigma_t& sigma = device.sigma;
    const char* name = sigma_name(device);
    // Comes first, so the head and tail read next already reflect the images cleared here, and
    // freed slots can take new files in the same poll.
    sigma_clear_released(device);

    sigmacaptstatus_t current;
    if (!mtp_sigma_capt_status(device, 0, current)) {
        return;
    }
    const u8 head = current.head;
    const u8 tail = current.tail;
    camstatus_t cam;
    read_cam_status(device, cam);

    if (cam.has_status && cam.num_ids > 0) {
        for (u32 i = 0; i < cam.num_ids; ++i) {
            if (cam.ids[i] == head) continue;
            sigmacaptstatus_t status;
            if (!mtp_sigma_capt_status(device, cam.ids[i], status)) continue;
            // An image with status 0 that still has a destination, and is not the head, points to
            // a lost frame. The timer spaces the warnings at least 5 seconds apart and covers all
            // ids together.
            if (status.status == 0 && status.destination != 0 && status.image_id != status.head &&
                !timer_is_running(sigma.lost_frame_timer)) {
                timer_start(sigma.lost_frame_timer, LOST_FRAME_LIMIT_S, TimeUnit::Seconds);
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                           "%s] Sigma ImageID %u is cleared but staged for destination 0x%02x - the camera "
                           "has lost a frame",
                           name, unsigned(cam.ids[i]), unsigned(status.destination));
            }
        }
    }

    // Equal head and tail mean an empty database. The settings are read only in the Idle phase, so
    // they add no traffic while a capture or focus drive is running.
    if (head == tail) {
        if (sigma.phase == SIGMAPHASE_Idle) {
            refresh_state(device);
        }
        if (cam.has_status) {
            // The key has the head in the top byte, the tail in the next and the head's status in
            // the low 16 bits. There is no head image here, so those stay 0: head and tail 4 give
            // 0x04040000.
            mtp_sigma_check_lockup(device, (u32(head) << 24) | (u32(tail) << 16), cam.status);
        }
        return;
    }

    sigmacaptstatus_t head_status;
    if (!mtp_sigma_capt_status(device, head, head_status)) {
        return;
    }
    const u16 hs = head_status.status;
    if (cam.has_status) {
        // With Buffer storage, images at status 5 stay on the camera, so an unchanged database is
        // expected. Passing 0 keeps the watch from taking that for a lockup.
        const u16 camera_status = (hs == 5 && sigma.buffer_storage) ? 0 : cam.status;
        mtp_sigma_check_lockup(device, (u32(head) << 24) | (u32(tail) << 16) | hs, camera_status);
    }
    if (sigma.buffer_storage) {
        // Packs all the logged values into separate bit ranges: free count in bits 0 to 7, its
        // valid flag in 8, camera status from 16, head status from 32, tail from 48, head from 56.
        // A new line is logged only when one of them changes.
        const u64 key = u64(sigma.frame_buffer_free) | (u64(sigma.frame_buffer_valid ? 1 : 0) << 8) |
                        (u64(cam.status) << 16) | (u64(hs) << 32) | (u64(tail) << 48) | (u64(head) << 56);
        if (key != sigma.holding_key) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                       "%s] Sigma holding: image DB head=%u tail=%u, head status 0x%04x, camera status "
                       "0x%04x, frame buffer %d free",
                       name, unsigned(head), unsigned(tail), unsigned(hs), unsigned(cam.status),
                       sigma.frame_buffer_valid ? int(sigma.frame_buffer_free) : -1);
            sigma.holding_key = key;
        }
    }
    if (sigma_status_error(hs) || ((hs & 0xF000) == 0x8000 && hs != STATUS_ReadOut)) {
        const bool in_progress = sigma.phase == SIGMAPHASE_Capturing || sigma.phase == SIGMAPHASE_Focusing;
        // The image of a running capture or focus drive is left alone, because poll_phase needs
        // its status to report the result and then clears it itself.
        if (!(head == sigma.pending_image && in_progress)) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                       "%s] Sigma clearing non-image ImageID %u (status 0x%04x)", name, unsigned(head),
                       unsigned(hs));
            clear_image(device, head);
        }
        return;
    }
    // Only these two statuses mean that files can be listed. Any other one is left for a later
    // poll, and since images are handled from the head, those behind it wait as well.
    if (hs != 5 && hs != STATUS_ReadOut) {
        return;
    }
    if (slot_holds_image(sigma, head)) {
        // A file of the head image whose download failed: the walk waits until it is saved.
        const mtpobject_t* held = device.held_object;
        // Logged once for each waiting head rather than on each poll; the id is remembered in
        // waiting_logged.
        if (held != nullptr && s32(head) != sigma.waiting_logged) {
            for (const sigmaslot_t& slot : sigma.file_slots) {
                if (slot.handle != 0 && slot.image_id == head &&
                    slot.handle == mtpobject_info(*held).handle) {
                    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                               "%s] Sigma ImageID %u is waiting for its file to be saved: %s", name,
                               unsigned(head), slot.name);
                    sigma.waiting_logged = s32(head);
                    break;
                }
            }
        }
        return;
    }
    // Nothing is announced or cleared in this mode. The settings are still refreshed here, as the
    // database may not become empty while images are held.
    if (sigma.buffer_storage) {
        if (sigma.phase == SIGMAPHASE_Idle) {
            refresh_state(device);
        }
        return;
    }
    bool dropped = false;
    const u32 taken = announce_files(device, head, dropped);
    // No new files from an image already read out: its files are saved or there were none, so the
    // entry can go. clear_image also fails a capture that was still waiting for this image.
    if (taken == 0 && hs == STATUS_ReadOut) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma clearing downloaded ImageID %u", name,
                   unsigned(head));
        clear_image(device, head);
    } else if (dropped && !slot_holds_image(sigma, head)) {
        mtp_sigma_clear_image(device, head);
    }
    // Ends the capture on the announcement of its files, not on their download. Capturing is
    // included because the files can turn up before poll_phase has seen the finished status.
    if ((sigma.phase == SIGMAPHASE_Capturing || sigma.phase == SIGMAPHASE_Captured) && taken > 0 &&
        head == sigma.pending_image) {
        sigma_finish_capture(device, true);
    }
}

// The database and the picture list, logged when the camera has stopped making images.
void dump_database(mtpdevice_t& device, const char* why) {
    const char* name = sigma_name(device);
    // Starts from zeros, so a failed status read logs head 0 and tail 0 instead of indeterminate
    // values.
    sigmacaptstatus_t current{};
    mtp_sigma_capt_status(device, 0, current);
    std::string list;
    for (u8 id = 0; id <= DUMP_LAST_ID; ++id) {
        sigmacaptstatus_t status;
        if (!mtp_sigma_capt_status(device, id, status) || (status.status == 0 && status.destination == 0))
            continue;
        char piece[40];
        std::snprintf(piece, sizeof(piece), " %u:0x%04x/0x%02x", unsigned(id), unsigned(status.status),
                      unsigned(status.destination));
        // Stops before the text would reach the limit, so the log line ends with a whole entry.
        if (list.size() + std::strlen(piece) >= DUMP_LIST_LIMIT) break;
        list += piece;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
               "%s] Sigma image DB (%s): head=%u tail=%u, ImageID:status/destination in use:%s", name, why,
               unsigned(current.head), unsigned(current.tail), list.empty() ? " none" : list.c_str());
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!sigma_read(device, buffer, SIGMAOP_GetPictFileInfo2)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma picture list (%s): GetPictFileInfo2 failed",
                   name, why);
        return;
    }
    const u64 size = mtpbuffer_payload_size(buffer);
    if (size <= 7) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma picture list (%s): %u bytes", name, why,
                   unsigned(size));
        return;
    }
    std::vector<sigmafile_t> files;
    mtp_sigma_parse_files(mtpbuffer_ptr(buffer), size, files);
    std::string text;
    for (const sigmafile_t& file : files) {
        char piece[80];
        std::snprintf(piece, sizeof(piece), " %.*s:%u@0x%08x", 32, file.name[0] ? file.name : "?",
                      unsigned(file.size), unsigned(file.address));
        if (text.size() + std::strlen(piece) >= DUMP_FILES_LIMIT) break;
        text += piece;
    }
    // The number is the count the camera sent, which can be larger than the number of entries
    // after it. The size test above makes sure that these four bytes exist.
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
               "%s] Sigma picture list (%s): %u files, name:size@address:%s", name, why,
               unsigned(get_u32(mtpbuffer_ptr(buffer) + 4)), text.c_str());
}

} // namespace

// The common end of a capture, for success and failure. The phase is Idle and the timer stopped
// before the device is told, and it is told only while a capture is pending, so a second call does
// no harm to a finished one.
void sigma_finish_capture(mtpdevice_t& device, bool success) {
    mtpsigma_t& sigma = device.sigma;
    sigma.phase = SIGMAPHASE_Idle;
    device.fast_poll = false;
    timer_stop(sigma.phase_timer);
    if (device.camera.capture.is_pending) {
        mtp_device_capture_finished(device, success);
    }
}

// Starts a capture and returns; the result comes later through the poll. The order matters: live
// view off, then the baseline that fixes the expected image id, then the notice to the owner, then
// the SnapCommand. True means only that the camera accepted the command.
bool mtp_sigma_capture(mtpdevice_t& device) {
    mtpsigma_t& sigma = device.sigma;
    const char* name = sigma_name(device);
    if (sigma.control_mode == CONTROLMODE_Camera) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] Sigma: app trigger ignored - camera is in Camera control mode", name);
        return false;
    }
    // Both of these need the file of the new image, and with Buffer storage no files are
    // announced.
    if (sigma.buffer_storage && (device.identify_pending || device.reshoot_object != nullptr)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] Sigma: identify or reshoot ignored - Storage is Buffer", name);
        return false;
    }
    if (device.camera.liveview.is_enabled && device.hooks.enable_liveview) {
        device.hooks.enable_liveview(device, false);
    }
    sigmacaptstatus_t status;
    if (!take_baseline(device, status)) {
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
               "%s] Sigma capture: baseline status 0x%04x, next ImageID %u, sending SnapCommand", name,
               unsigned(status.status), unsigned(sigma.pending_image));
    // The status read above is a data-in operation: the latch waits for the shutter command alone.
    mtp_device_notify_owner(device);
    // The first byte selects the action: 2 takes a picture, 3 only drives the focus. With count
    // and checksum the packets are 02 02 01 05 and 02 03 01 06.
    const bool ok = mtp_sigma_write_packet(device, SIGMAOP_SnapCommand, {2, 1});
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma SnapCommand %s", name,
               ok ? "accepted" : "FAILED");
    if (ok) {
        begin_phase(device, SIGMAPHASE_Capturing);
    }
    return ok;
}

// Works like a capture, with an image id from the baseline and a SnapCommand, but leaves live view
// running and does not notify the owner. The end is found by poll_phase, which also clears the
// image id used.
bool mtp_sigma_autofocus(mtpdevice_t& device) {
    mtpsigma_t& sigma = device.sigma;
    const char* name = sigma_name(device);
    if (sigma.control_mode == CONTROLMODE_Camera) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] Sigma: app AF ignored - camera is in Camera control mode", name);
        return false;
    }
    sigmacaptstatus_t status;
    if (!take_baseline(device, status)) {
        return false;
    }
    const bool ok = mtp_sigma_write_packet(device, SIGMAOP_SnapCommand, {3, 1});
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma AF drive (ImageID %u): SnapCommand %s", name,
               unsigned(sigma.pending_image), ok ? "accepted" : "FAILED");
    if (ok) {
        begin_phase(device, SIGMAPHASE_Focusing);
    }
    return ok;
}

// The phase goes first: a capture that has just finished becomes Captured, and the database part
// can then announce its files and complete it in the same poll.
void mtp_sigma_poll_events(mtpdevice_t& device) {
    poll_phase(device);
    poll_database(device);
}

// Only marks the slot; the camera is contacted by sigma_clear_released at the next poll or at
// close. The outcome is ignored, so an object that was given up releases its image just like a
// saved one.
void mtp_sigma_complete_transfer(mtpdevice_t& device, u32 handle, bool transferred, bool ok) {
    (void)transferred;
    (void)ok;
    for (sigmaslot_t& slot : device.sigma.file_slots) {
        if (slot.handle != 0 && slot.handle == handle) {
            slot.released = true;
        }
    }
}

// Reads the file chunk by chunk from the address stored in its slot and appends it to the caller's
// buffer. The slot is not released here; that happens in mtp_sigma_complete_transfer. A failure
// leaves the name out of the recent list, and the buffer may then hold part of the file.
bool mtp_sigma_download_object(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer) {
    mtpsigma_t& sigma = device.sigma;
    const char* name = sigma_name(device);
    sigmaslot_t* slot = nullptr;
    for (sigmaslot_t& candidate : sigma.file_slots) {
        if (candidate.handle != 0 && candidate.handle == mtpobject_info(object).handle) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] no Sigma image record for handle 0x%08x", name,
                   unsigned(mtpobject_info(object).handle));
        return false;
    }
    if (!mtpbuffer_reset(buffer)) {
        return false;
    }
    timer_t stopwatch{};
    timer_init(stopwatch);
    timer_start(stopwatch, 0, TimeUnit::Infinite);

    // Each chunk is read into the thread's chunk buffer, kept from one download to the next.
    MtpContext context;
    // Separate from the caller's buffer, because each read replaces the chunk while the file grows
    // in the other one.
    mtpbuffer_t& chunk = context.chunkBuffer();
    u64 received = 0;
    bool ok = true;
    while (received < slot->size) {
        if (!sigma_read(device, chunk, SIGMAOP_GetBigPartialPictFile,
                        {slot->address, u32(received), SIGMA_CHUNK_SIZE})) {
            ok = false;
            break;
        }
        const u8* p = mtpbuffer_ptr(chunk);
        const u64 size = mtpbuffer_payload_size(chunk);
        // A reply is a 32-bit length, that many bytes of the file and a 16-bit next value, so
        // fewer than 6 bytes cannot be valid.
        if (p == nullptr || size <= 5) {
            ok = false;
            break;
        }
        // Held in 64 bits, so adding 6 cannot wrap even for the largest length. A chunk of 1000
        // bytes needs a payload of at least 1006.
        const u64 n = get_u32(p);
        if (n + 6 > size) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Sigma chunk too short: %llu of %llu bytes",
                       name, (unsigned long long)size, (unsigned long long)(n + 6));
            ok = false;
            break;
        }
        const u16 next = get_u16(p + 4 + n);
        u8* out = nullptr;
        if (n > 0) {
            if (!mtpbuffer_lock_receive(buffer, n, &out)) {
                ok = false;
                break;
            }
            std::memcpy(out, p + 4, n);
            mtpbuffer_unlock_append(buffer, n);
        }
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
                   "%s] Sigma chunk: addr=0x%08x off=%u recv=%u payload=%u next=%u", name,
                   unsigned(slot->address), unsigned(received), unsigned(size), unsigned(n), unsigned(next));
        received += n;
        // A next value of 0 ends the file. An empty chunk has to end the loop too, or the same
        // offset would be requested forever.
        if (next == 0 || n == 0) {
            break;
        }
    }
    // The camera may end the transfer early without an error. The size announced with the file
    // decides, so a short file is treated as a failure.
    if (ok && received < slot->size) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Sigma download short: %s, %llu of %u bytes", name,
                   slot->name, (unsigned long long)received, unsigned(slot->size));
        ok = false;
    }
    if (!ok) {
        return false;
    }
    camera_log_download_rate(device.camera, stopwatch, received);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma download complete: %s, %u bytes", name,
               slot->name, unsigned(received));
    // Remembered only after a complete download. Once the slot is emptied, this is what keeps the
    // poll from announcing the same file again.
    remember_name(sigma, slot->name);
    return true;
}

// Watches for a camera that reports status 3 while the key, made of head, tail and head status,
// equals that of the previous call. The first call after a change therefore only stores the key. A
// lockup is declared when the frame buffer also has no free place and this lasts for 5 seconds.
void mtp_sigma_check_lockup(mtpdevice_t& device, u32 key, u16 camera_status) {
    mtpsigma_t& sigma = device.sigma;
    const char* name = sigma_name(device);
    const u32 previous = sigma.lockup_key;
    sigma.lockup_key = key;
    if (camera_status == 3 && key == previous) {
        MtpContext context;
        mtpbuffer_t& buffer = context.buffer();
        sigmagroup_t group;
        // Reads the free count anew, since the settings are not refreshed while images are in the
        // database. If this fails, the last known count is used.
        if (sigma_read(device, buffer, SIGMAOP_GetCamDataGrp1) &&
            mtp_sigma_parse_group(1, mtpbuffer_ptr(buffer), mtpbuffer_payload_size(buffer), group) &&
            (group.present & (1u << 8))) {
            sigma.frame_buffer_free = u8(group.fields[8]);
            sigma.frame_buffer_valid = true;
        }
        // The free count in the low byte and the valid flag in bit 8, so 3 free gives 0x0103. The
        // busy line is logged again only when this changes.
        const u16 logged = u16(sigma.frame_buffer_free | (u16(sigma.frame_buffer_valid ? 1 : 0) << 8));
        if (logged != sigma.lockup_logged) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                       "%s] Sigma camera busy with no progress: image DB head=%u tail=%u, head status "
                       "0x%04x, frame buffer %d free",
                       name, unsigned(key >> 24), unsigned((key >> 16) & 0xFF), unsigned(key & 0xFFFF),
                       sigma.frame_buffer_valid ? int(sigma.frame_buffer_free) : -1);
            sigma.lockup_logged = logged;
        }
        if (sigma.frame_buffer_valid && sigma.frame_buffer_free == 0) {
            // The first pass starts the timer, and later ones only look at whether it has run out.
            // The flag is needed because a stopped timer and an expired one both count as not
            // running.
            if (!sigma.lockup_started) {
                sigma.lockup_started = true;
                timer_start(sigma.lockup_timer, LOCKUP_LIMIT_S, TimeUnit::Seconds);
            } else if (!timer_is_running(sigma.lockup_timer)) {
                // The message and the database dump come once per lockup, while the camera's error
                // state is set again on each later call.
                if (!sigma.lockup_reported) {
                    log_printf(
                        LOGLEVEL_Error, LOGCATEGORY_Camera,
                        "%s] Sigma camera has stopped making images: frame buffer 0 free, busy with no "
                        "progress for %u seconds. Unplug the USB cable and plug it back in to recover",
                        name, unsigned(LOCKUP_LIMIT_S));
                    sigma.lockup_reported = true;
                    dump_database(device, "lockup");
                }
                camera_set_error(device, true);
            }
        }
        return;
    }
    // Any progress, or a status other than 3, ends the watch and resets it in full, so the next
    // lockup gets its own 5 seconds and its own report. The camera's error is withdrawn only if a
    // lockup had been reported.
    sigma.lockup_logged = 0xFFFF;
    if (sigma.lockup_reported) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sigma camera is making images again", name);
        camera_set_error(device, false);
    }
    sigma.lockup_started = false;
    sigma.lockup_reported = false;
    timer_stop(sigma.lockup_timer);
}

} // namespace qm
