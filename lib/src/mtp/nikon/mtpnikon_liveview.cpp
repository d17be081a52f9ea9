// The Nikon driver's live view and movie hooks: live view on and off (with the Storage held on the
// camera's memory for bodies that cannot shoot onto the card during live view), the periodic status
// check, fetching a frame and finding the JPEG inside Nikon's live view data, the magnified view,
// the focus point, manual focus steps, exposure preview and movie recording onto the card.

#include "mtp/mtpdevice_text.h"
#include "mtpnikon_internal.h"
#include "qm/core/log.h"
#include "qm/image/image.h"
#include "qm/image/imageformat.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "qm/mtp/nikon/mtpnikon.h"

#include <algorithm>
#include <cstring>

namespace qm {

namespace {

constexpr u16 OP_EndMovieRec = 0x920B;
constexpr s32 AF_AREA_NormalArea = 2;
constexpr s32 STORAGE_Card = 0;
constexpr s32 STORAGE_Disk = 1;
constexpr s32 SEARCH_LIMIT = 512;

// The property freshly read, with its value as a number. Null when the read fails or the camera
// describes the property with another type (a text: one Warning per description), as for a property
// the camera does not have.
mtppropertyinfo_t* read_number(mtpdevice_t& device, u16 code, s32& value) {
    mtppropertyinfo_t* prop = mtp_device_property_updated(device, code, true);
    return prop && mtp_device_integer_value(device, *prop, value) ? prop : nullptr;
}

// As read_number, null too when the camera does not list the property.
mtppropertyinfo_t* reread(mtpdevice_t& device, u16 code, s32& value) {
    return listed_property(device, code) ? read_number(device, code, value) : nullptr;
}

// Whether the listed property reads as a number other than 0.
bool reread_on(mtpdevice_t& device, u16 code) {
    s32 value = 0;
    return reread(device, code, value) && value != 0;
}

// The position of value among the property's enumeration; -1 when it is not listed (also when the
// camera lists another type than numbers).
s64 enum_position(mtpdevice_t& device, mtppropertyinfo_t& prop, s64 value) {
    const MtpValue& values = prop.dataset.values;
    const u64 count = mtp_device_integer_list(device, prop) ? mtpvalue_array_size(values) : 0;
    for (u64 index = 0; index < count; ++index) {
        if (mtpvalue_array_get_int64(values, index) == value) {
            return s64(index);
        }
    }
    return -1;
}

u64 enum_count(mtpdevice_t& device, mtppropertyinfo_t& prop) {
    return mtp_device_integer_list(device, prop) ? mtpvalue_array_size(prop.dataset.values) : 0;
}

// Re-reads the live view status property: LiveViewStatus, else CameraLiveViewStatus. False for none
// (or one not read as a number); else `on` is whether its value is other than 0.
bool liveview_status(mtpdevice_t& device, bool& on) {
    s32 value = 0;
    const bool found = listed_property(device, PROP_LiveViewStatus)
                           ? read_number(device, PROP_LiveViewStatus, value) != nullptr
                           : reread(device, PROP_CameraLiveViewStatus, value) != nullptr;
    on = found && value != 0;
    return found;
}

void release_storage_lock(mtpdevice_t& device) {
    if (device.nikon.storage_locked) {
        device.nikon.storage_locked = false;
        mtp_device_property_refreshed(device, PROP_RecordingMedia);
    }
}

// Holds the Storage on the medium live view or a movie needs; the setting shows read-only from its
// next refresh.
void lock_storage(mtpdevice_t& device) {
    if (!device.nikon.storage_locked) {
        device.nikon.storage_locked = true;
        mtp_device_property_refreshed(device, PROP_RecordingMedia);
    }
}

void select_storage(mtpdevice_t& device, s32 index) {
    mtp_nikon_storage_select(device, device.camera_properties[CAMERAPROPERTYTYPE_Storage], index);
}

// Whether live view holds the Storage on the camera's memory (bodies that cannot shoot onto the
// card during live view).
bool liveview_holds_storage(const mtpdevice_t& device) {
    return device.camera.liveview.is_enabled && !listed_operation(device, OP_InitiateCaptureRecInMedia);
}

// Releases a lock the movie held, unless live view still needs it.
void release_movie_lock(mtpdevice_t& device) {
    if (!liveview_holds_storage(device)) {
        release_storage_lock(device);
    }
}

Rect2 around_centre(u16 centre_x, u16 centre_y, u16 width, u16 height) {
    const f32 left = f32(centre_x) - f32(width) / 2.0f;
    const f32 top = f32(centre_y) - f32(height) / 2.0f;
    return Rect2::fromEdges(left, top, left + f32(width), top + f32(height));
}

u16 big_endian_u16(const u8* bytes) {
    return u16((u16(bytes[0]) << 8) | bytes[1]);
}

ImageFormat format_at(const u8* data, u64 size, u64 offset) {
    buffer_t view{};
    buffer_init_reference(view, data + offset, size - offset);
    const ImageFormat format = image_detect_format(view);
    buffer_term(view);
    return format;
}

bool decodes_at(const u8* data, u64 size, u64 offset) {
    buffer_t view{};
    buffer_init_reference(view, data + offset, size - offset);
    image_t image{};
    image_init(image);
    const bool decoded = image_load(image, view);
    image_term(image);
    buffer_term(view);
    return decoded;
}

// Finds the frame's offset in the data: the held one when a JPEG still starts there, else the first
// of the first 512 bytes that decodes (0 when none does).
void locate_frame(mtpdevice_t& device, const u8* data, u64 size) {
    mtpnikon_t& nikon = device.nikon;
    if (nikon.lv_offset >= 0) {
        const bool inside = u64(nikon.lv_offset) < size;
        // Nikon live view frames are JPEG; another format's signature at the held offset means the
        // frame's layout changed.
        if (!inside || format_at(data, size, u64(nikon.lv_offset)) != IMAGEFORMAT_JPEG) {
            nikon.lv_offset = -1;
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] live view offset is invalid",
                       mtp_device_name(device));
        }
    }
    if (nikon.lv_offset != -1) {
        return;
    }
    nikon.lv_offset = 0;
    const u64 limit = size < u64(SEARCH_LIMIT) ? size : u64(SEARCH_LIMIT);
    for (u64 i = 0; i < limit; ++i) {
        const ImageFormat format = format_at(data, size, i);
        if (format == IMAGEFORMAT_Unknown) {
            continue;
        }
        if (decodes_at(data, size, i)) {
            nikon.lv_offset = s32(i);
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Nikon live view offset found at: %d - %s",
                       mtp_device_name(device), nikon.lv_offset, ImageFormat_to_string(format).cstr);
            return;
        }
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] skipping Nikon live view offset at: %zu - %s",
                   mtp_device_name(device), size_t(i), ImageFormat_to_string(format).cstr);
    }
}

bool write_zoom(mtpdevice_t& device, u16 code, bool on, bool middle_when_missing) {
    s32 value = 0;
    mtppropertyinfo_t* prop = reread(device, code, value);
    camera_t& cam = device.camera;
    bool state = false;
    if (prop) {
        state = value != 0;
        if (state != on) {
            const s64 target = on ? device.nikon.lv_zoom_value : 0;
            s64 position = enum_position(device, *prop, target);
            if (position < 0) {
                const u64 n = enum_count(device, *prop);
                if (!on) {
                    position = 0;
                } else if (middle_when_missing) {
                    position = s64(n / 2);
                } else {
                    position = n > 0 ? s64(n - 1) : 0;
                }
            }
            if (mtp_device_write_property_index(device, code, u64(position))) {
                state = on;
            }
        }
    }
    camera_set_liveview_status(device, cam.liveview.is_enabled, state, cam.liveview.dof_is_enabled);
    return state == on;
}

} // namespace

// ---- live view ----

bool mtp_nikon_enable_liveview(mtpdevice_t& device, bool on) {
    bool current = false;
    if (!liveview_status(device, current)) {
        return false;
    }
    if (current != on) {
        bool ok = false;
        if (on) {
            if (!listed_operation(device, OP_InitiateCaptureRecInMedia)) {
                lock_storage(device);
                select_storage(device, STORAGE_Disk);
            }
            s32 size_value = 0;
            if (mtppropertyinfo_t* size = reread(device, PROP_LiveViewImageSize, size_value)) {
                const s64 position = enum_position(device, *size, device.nikon.lv_image_size);
                if (position < 0) {
                    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to map Nikon live view size",
                               mtp_device_name(device));
                } else if (mtp_device_write_property_index(device, PROP_LiveViewImageSize, u64(position))) {
                    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Nikon live view size set to: %d",
                               mtp_device_name(device), device.nikon.lv_image_size);
                } else {
                    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to set Nikon live view size",
                               mtp_device_name(device));
                }
            }
            ok = mtp_device_command(device, OP_StartLiveView, mtpparams_t{});
        } else {
            mtp_nikon_set_liveview_af_area(device, false);
            ok = mtp_device_command(device, OP_EndLiveView, mtpparams_t{});
        }
        if (ok) {
            current = on;
        }
    }
    if (!current) {
        release_storage_lock(device);
    }
    camera_set_liveview_enabled(device, current);
    return current == on;
}

void mtp_nikon_update_liveview(mtpdevice_t& device) {
    if (!mtp_nikon_check_device_state(device)) {
        return;
    }
    bool on = false;
    liveview_status(device, on);
    if (!on) {
        release_storage_lock(device);
        camera_set_liveview_status(device, false, false, false);
        return;
    }
    bool zoom = false;
    if (listed_property(device, PROP_LiveViewZoomArea)) {
        s32 area = 0;
        zoom = reread(device, PROP_LiveViewZoomArea, area) && (u32(area) & 0xFFFF) != 0;
    } else {
        zoom = reread_on(device, PROP_LiveViewImageZoomRatio);
    }
    const bool dof = reread_on(device, PROP_LiveViewExposurePreview);
    mtp_nikon_set_liveview_af_area(device, true);
    camera_set_liveview_status(device, true, zoom, dof);
}

void mtp_nikon_set_liveview_af_area(mtpdevice_t& device, bool force_normal) {
    mtpnikon_t& nikon = device.nikon;
    const bool saved = nikon.saved_af_area != -1;
    if (force_normal == saved) {
        return;
    }
    s32 current = 0;
    mtppropertyinfo_t* prop = reread(device, PROP_AfAtLiveView, current);
    if (!prop) {
        return;
    }
    s32 target = 0;
    if (force_normal) {
        nikon.saved_af_area = current;
        target = AF_AREA_NormalArea;
    } else {
        target = nikon.saved_af_area;
        nikon.saved_af_area = -1;
    }
    const s64 position = enum_position(device, *prop, target);
    if (position < 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to map Nikon live view AF area mode",
                   mtp_device_name(device));
        return;
    }
    if (!mtp_device_write_property_index(device, PROP_AfAtLiveView, u64(position))) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to set Nikon live view AF area mode",
                   mtp_device_name(device));
    } else if (target == AF_AREA_NormalArea) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                   "%s] Nikon live view AF area mode set to: Normal Area AF", mtp_device_name(device));
    }
}

void mtp_nikon_get_liveview_image(mtpdevice_t& device) {
    camera_t& cam = device.camera;
    if (!cam.liveview.is_enabled || !mtp_nikon_check_device_state(device)) {
        return;
    }
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetLiveViewImage, mtpparams_t{})) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to get Nikon live view image",
                   mtp_device_name(device));
        return;
    }
    const u8* data = mtpbuffer_ptr(buffer);
    const u64 size = data ? mtpbuffer_payload_size(buffer) : 0;
    mtpnikon_t& nikon = device.nikon;
    // A reply too short for its header or without a byte at the held offset (an empty or cut reply
    // of a hiccup) is dropped whole, before any search: the offsets stay for the next good frame.
    const bool header_inside =
        nikon.lv_header_pos >= 0 && u64(nikon.lv_header_pos) + MTPNIKON_LiveViewHeaderSize <= size;
    const bool offset_inside = nikon.lv_offset < 0 || u64(nikon.lv_offset) < size;
    if (!header_inside || !offset_inside) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Nikon live view size mismatch",
                   mtp_device_name(device));
        return;
    }
    locate_frame(device, data, size);
    const u8* header = data + nikon.lv_header_pos;
    for (u32 word = 0; word < 8; ++word) {
        nikon.lv_header[word] = big_endian_u16(header + word * 2);
    }
    for (u32 word = 0; word < 4; ++word) {
        nikon.af_area[word] = big_endian_u16(header + 16 + word * 2);
    }
    std::memcpy(&nikon.af_area[4], header + 24, MTPNIKON_LiveViewHeaderSize - 24);

    const Rect2 sensor =
        around_centre(nikon.lv_header[6], nikon.lv_header[7], nikon.lv_header[4], nikon.lv_header[5]);
    Rect2 af = around_centre(nikon.af_area[2], nikon.af_area[3], nikon.af_area[0], nikon.af_area[1]);
    const bool cropped = nikon.lv_header[4] < nikon.lv_header[2] || nikon.lv_header[5] < nikon.lv_header[3];
    if (cam.liveview.zoom_is_enabled && cropped) {
        af = sensor;
    }
    camera_set_liveview_geometry(device, nikon.lv_header[2], nikon.lv_header[3], sensor, af);
    if (!buffer_set(cam.liveview.image, data + nikon.lv_offset, size - u64(nikon.lv_offset))) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to get Nikon live view image",
                   mtp_device_name(device));
        return;
    }
    camera_count_liveview_frame(device);
}

bool mtp_nikon_enable_liveview_zoom_area(mtpdevice_t& device, bool on) {
    return write_zoom(device, PROP_LiveViewZoomArea, on, true);
}

bool mtp_nikon_enable_liveview_zoom_ratio(mtpdevice_t& device, bool on) {
    return write_zoom(device, PROP_LiveViewImageZoomRatio, on, false);
}

bool mtp_nikon_set_liveview_position(mtpdevice_t& device, s32 x, s32 y) {
    const mtpnikon_t& nikon = device.nikon;
    if (nikon.lv_header_pos == -1) {
        return false;
    }
    const bool zoom = device.camera.liveview.zoom_is_enabled;
    const s64 base_x = zoom ? nikon.lv_header[6] : nikon.af_area[2];
    const s64 base_y = zoom ? nikon.lv_header[7] : nikon.af_area[3];
    // The offsets come from other nodes and the API: the point stays within the header's u16 range.
    const auto coordinate = [](s64 base, s32 offset) {
        return u32(std::clamp<s64>(base + offset, 0, 0xFFFF));
    };
    return mtp_device_command(device, OP_ChangeAfArea,
                              params_of({coordinate(base_x, x), coordinate(base_y, y)}));
}

bool mtp_nikon_move_liveview_focus(mtpdevice_t& device, u8 step) {
    static constexpr u32 amounts[3] = {20, 80, 800};
    QM_ASSERT_AS(step < FOCUSSTEP_Count, "step < FOCUSSTEP_Count");
    if (step >= FOCUSSTEP_Count) {
        return false;
    }
    const u32 direction = step < FOCUSSTEP_Far1 ? 1 : 2;
    return mtp_device_command(device, OP_MfDrive, params_of({direction, amounts[step % 3]}));
}

bool mtp_nikon_enable_liveview_dof(mtpdevice_t& device, bool on) {
    s32 value = 0;
    mtppropertyinfo_t* prop = reread(device, PROP_LiveViewExposurePreview, value);
    if (!prop) {
        return false;
    }
    if ((value != 0) == on) {
        return true;
    }
    const s64 position = enum_position(device, *prop, on ? 1 : 0);
    if (position < 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to map Nikon live view exposure preview",
                   mtp_device_name(device));
        return false;
    }
    if (!mtp_device_write_property_index(device, PROP_LiveViewExposurePreview, u64(position))) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to set Nikon live view exposure preview",
                   mtp_device_name(device));
        return false;
    }
    const camera_t& cam = device.camera;
    camera_set_liveview_status(device, cam.liveview.is_enabled, cam.liveview.zoom_is_enabled, on);
    return true;
}

// ---- movie ----

bool mtp_nikon_enable_video(mtpdevice_t& device, bool on) {
    camera_t& cam = device.camera;
    mtpnikon_t& nikon = device.nikon;
    const bool current = cam.video.is_enabled;
    bool updated = current;
    if (current != on) {
        bool ok = false;
        if (on) {
            if (!cam.liveview.is_enabled) {
                if (!mtp_nikon_enable_liveview(device, true)) {
                    return false;
                }
                nikon.video_started_liveview = true;
                return true;
            }
            nikon.video_started_liveview = false;
            lock_storage(device);
            select_storage(device, STORAGE_Card);
            ok = mtp_device_command(device, OP_StartMovieRecInCard, mtpparams_t{});
        } else {
            ok = mtp_device_command(device, OP_EndMovieRec, mtpparams_t{});
            if (ok && nikon.video_started_liveview) {
                nikon.video_started_liveview = false;
                mtp_nikon_enable_liveview(device, false);
            }
        }
        updated = ok ? on : current;
    }
    if (!updated) {
        release_movie_lock(device);
    }
    mtp_device_video_finished(device, updated, updated == on);
    return true;
}

void mtp_nikon_start_deferred_video(mtpdevice_t& device) {
    lock_storage(device);
    select_storage(device, STORAGE_Card);
    const bool ok = mtp_device_command(device, OP_StartMovieRecInCard, mtpparams_t{});
    mtp_device_video_finished(device, ok, ok);
    if (!device.camera.video.is_enabled) {
        release_movie_lock(device);
    }
}

void mtp_nikon_update_video(mtpdevice_t& device) {
    const camera_t& cam = device.camera;
    const bool recording = cam.video.is_enabled && cam.liveview.is_enabled;
    if (!recording) {
        release_movie_lock(device);
    }
    camera_set_video_status(device, cam.video.is_supported, recording);
}

} // namespace qm
