// The Canon live view and movie hooks: live view on the EVF output device, its status, frames
// fetched with GetViewFinderData and walked block by block, the magnified view and its position,
// focus drive steps, the depth-of-field preview and movie recording on the record status.

#include "mtpcanon_internal.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/image/geometry.h"
#include "qm/mtp/canon/mtpcanon.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"

#include <algorithm>
#include <cstring>

namespace qm {

using namespace canon;

namespace {

constexpr u32 VIEWFINDER_Request = 0x00100000;
// Used both ways: written to start a movie, and read back as the status while one runs.
constexpr u32 RECORD_Recording = 4;
// The same scale comes back in the zoom block, where a level above 1 counts as zoomed, so 5 reads
// as on and 1 as off.
constexpr u32 ZOOM_On = 5;
constexpr u32 ZOOM_Off = 1;
// A block opens with its size and type, four bytes each, and the size includes them.
constexpr u32 BLOCK_Header = 8;

enum : s32 {
    BLOCK_Image = 1,
    BLOCK_Zoom = 4,
    BLOCK_Position = 5,
    BLOCK_Focus = 8,
    BLOCK_Frame = 13,
    BLOCK_Sensor = 14,
};

// True means the write was accepted. The callers then take the written value as the new state
// without reading it again.
bool write_u32(mtpdevice_t& device, u16 code, u32 bits) {
    MtpValue value;
    mtpvalue_set_type(value, MTPDATATYPE_UINT32);
    value.uint32 = bits;
    return mtp_device_write_property(device, code, value);
}

// Whether the EVF output device shows live view: above 1 on EVF-style models, not 0 on others.
bool output_is_on(const mtpdevice_t& device, const mtppropertyinfo_t& output) {
    // On EVF-style models 1 means off, which is why mtp_canon_enable_liveview writes 1 there to
    // switch off. The 2 it writes to switch on passes both tests.
    const u32 value = value_u32(output.current_value);
    return device.canon.evf_style ? value > 1 : value != 0;
}

// The live view status read from the camera: on, zoom (kept while on) and depth-of-field preview.
void refresh_status(mtpdevice_t& device) {
    const mtppropertyinfo_t* output = mtp_device_property_updated(device, PROP_EVFOutputDevice, true);
    const bool on = output && output_is_on(device, *output);
    bool dof = false;
    // The preview is asked for only while live view is on; otherwise it counts as off and a round
    // of property access is saved.
    if (on) {
        const mtppropertyinfo_t* preview =
            mtp_device_property_updated(device, PROP_DepthOfFieldPreview, true);
        dof = preview && value_u32(preview->current_value) != 0;
    }
    const bool zoom = on && device.camera.liveview.zoom_is_enabled;
    camera_set_liveview_status(device, on, zoom, dof);
}

// A little-endian word of a block, read only inside [at, end).
bool block_u32(const u8* data, u64& at, u64 end, u32& value) {
    // The first test guards the second: with at past end, the unsigned difference would wrap and
    // let the read through.
    if (at > end || end - at < 4) {
        return false;
    }
    // Copied bytewise because a block may start at an offset that is not a multiple of four.
    std::memcpy(&value, data + at, 4);
    at += 4;
    return true;
}

// Keeps the bits and changes only the sign reading, so 0xFFFFFFFF becomes -1. On failure the value
// is left untouched.
bool block_s32(const u8* data, u64& at, u64 end, s32& value) {
    u32 bits = 0;
    if (!block_u32(data, at, end, bits)) {
        return false;
    }
    value = s32(bits);
    return true;
}

// What one GetViewFinderData reply says.
struct Frame {
    bool image = false;
    // The has_ flags tell a missing block from one that carried zeros;
    // mtp_canon_get_liveview_image picks its fallbacks by them.
    bool has_zoom = false;
    u32 zoom = 0;
    bool focused = false;
    bool has_position = false;
    s32 x = 0;
    s32 y = 0;
    bool has_frame = false;
    s32 frame[4] = {}; // x, y, width, height
    bool has_sensor = false;
    u32 sensor_width = 0;
    u32 sensor_height = 0;
};

// Walks the blocks as the event stream walks its records: a size under 8 counts as 8, a size past
// the reply is cut to what is left, so every step moves on and nothing is read past the reply.
void walk_blocks(mtpdevice_t& device, const u8* data, u64 size, Frame& frame) {
    u64 start = 0;
    // Requires a full header, so the two reads below cannot fail and their results need no check.
    // A tail of under eight bytes ends the walk.
    while (data && start < size && size - start >= BLOCK_Header) {
        u64 at = start;
        u32 block_size = 0;
        s32 type = 0;
        block_u32(data, at, size, block_size);
        block_s32(data, at, size, type);
        const u64 left = size - start;
        u64 used = block_size;
        // A stated 3 counts as 8, and a stated 500 with 120 bytes left counts as 120.
        if (block_size < BLOCK_Header) {
            used = BLOCK_Header;
        } else if (block_size > left) {
            used = left;
        }
        if (used != block_size) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
                       "%s] Canon live view block size mismatch: %u (used %llu)", name_of(device),
                       unsigned(block_size), (unsigned long long)used);
        }
        const u64 end = start + used;
        switch (type) {
        case BLOCK_Image:
            // The picture is everything behind the header. It goes straight into the camera's live
            // view image and not into Frame, which only notes that it came.
            if (buffer_set(device.camera.liveview.image, data + at, end - at)) {
                frame.image = true;
            } else {
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to get Canon live view image",
                           name_of(device));
            }
            break;
        case BLOCK_Zoom:
            frame.has_zoom = block_u32(data, at, end, frame.zoom);
            break;
        case BLOCK_Position: {
            s32 x = 0;
            s32 y = 0;
            // Both coordinates must be present before either is stored, so half a position is
            // never used.
            if (block_s32(data, at, end, x) && block_s32(data, at, end, y)) {
                frame.has_position = true;
                frame.x = x;
                frame.y = y;
            }
            break;
        }
        case BLOCK_Focus: {
            u32 skipped = 0;
            u32 info = 0;
            // Only the lowest bit of the second word counts: 5 means focused, 4 does not.
            if (block_u32(data, at, end, skipped) && block_u32(data, at, end, info) && (info & 1) != 0) {
                frame.focused = true;
            }
            break;
        }
        case BLOCK_Frame: {
            s32 values[4] = {};
            bool ok = true;
            // Read into a local array first, and after one failure the rest are skipped, so a
            // partial rectangle does not reach the frame.
            for (s32& value : values)
                ok = ok && block_s32(data, at, end, value);
            if (ok) {
                frame.has_frame = true;
                std::memcpy(frame.frame, values, sizeof(values));
            }
            break;
        }
        case BLOCK_Sensor: {
            u32 width = 0;
            u32 height = 0;
            if (block_u32(data, at, end, width) && block_u32(data, at, end, height)) {
                frame.has_sensor = true;
                frame.sensor_width = width;
                frame.sensor_height = height;
            }
            break;
        }
        default:
            break;
        }
        start = end;
    }
}

} // namespace

// ---- live view ----

bool mtp_canon_enable_liveview(mtpdevice_t& device, bool on) {
    // Refreshed first, so the choice below rests on what the camera says now. Without this
    // property there is nothing to switch.
    const mtppropertyinfo_t* output = mtp_device_property_updated(device, PROP_EVFOutputDevice, true);
    if (!output) {
        return false;
    }
    bool state = output_is_on(device, *output);
    if (state == on) {
        // Nothing is written when the camera is already in the wanted state, but the flag is still
        // brought into line.
        camera_set_liveview_enabled(device, state);
        return true;
    }
    if (on) {
        // Written before live view is switched on, and only if the camera has the property. The
        // result is ignored, so a refusal here does not keep live view off.
        if (mtp_device_property_updated(device, PROP_LvAfSystem, true)) {
            write_u32(device, PROP_LvAfSystem, 1);
        }
    } else if (device.camera.autofocus.is_pending) {
        // A waiting autofocus is ended as unsuccessful before the output is switched away.
        mtp_canon_end_autofocus(device, false);
    }
    const u32 wanted = on ? 2 : (device.canon.evf_style ? 1 : 0);
    if (write_u32(device, PROP_EVFOutputDevice, wanted)) {
        state = on;
    }
    // After a failed write the state is still the old one, so the flag stays true to the camera
    // and the comparison below returns false.
    camera_set_liveview_enabled(device, state);
    return state == on;
}

void mtp_canon_update_liveview(mtpdevice_t& device) {
    refresh_status(device);
}

void mtp_canon_get_liveview_image(mtpdevice_t& device) {
    refresh_status(device);
    cameraliveview_t& liveview = device.camera.liveview;
    if (!liveview.is_enabled) {
        return;
    }
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetViewFinderData, params_of({VIEWFINDER_Request}))) {
        return;
    }
    Frame frame;
    walk_blocks(device, mtpbuffer_ptr(buffer), mtpbuffer_payload_size(buffer), frame);
    if (frame.has_zoom) {
        // Set before the geometry is worked out, because the sensor rectangle below depends on
        // zoom_is_enabled, which liveview sees at once as a reference.
        camera_set_liveview_status(device, liveview.is_enabled, frame.zoom > 1, liveview.dof_is_enabled);
    }
    if (frame.focused && device.camera.autofocus.is_pending) {
        mtp_canon_end_autofocus(device, true);
    }
    u32 sensor_width = frame.sensor_width;
    u32 sensor_height = frame.sensor_height;
    if (!frame.has_sensor) {
        // Clamped before the cast, since a size of -1 would turn into 4294967295.
        sensor_width = u32(std::max(device.sensor_width, 0));
        sensor_height = u32(std::max(device.sensor_height, 0));
    }
    s32 x = frame.frame[0];
    s32 y = frame.frame[1];
    s32 width = frame.frame[2];
    s32 height = frame.frame[3];
    if (!frame.has_frame) {
        // Without a frame block the position block, if there is one, gives the corner, and the
        // size is a fifth of the sensor: 6000 by 4000 gives 1200 by 800.
        x = frame.has_position ? frame.x : 0;
        y = frame.has_position ? frame.y : 0;
        width = s32(sensor_width / 5);
        height = s32(sensor_height / 5);
    }
    const Rect2 af = Rect2::fromEdges(f32(x), f32(y), f32(x) + f32(width), f32(y) + f32(height));
    // While zoomed, the picture shows only the focus frame's area, so that area is passed as the
    // visible part of the sensor.
    const Rect2 sensor =
        liveview.zoom_is_enabled ? af : Rect2::fromSize(f32(sensor_width), f32(sensor_height));
    // Remembered for mtp_canon_set_liveview_position, which adds this corner to the position it is
    // given.
    device.canon.liveview_offset_x = x;
    device.canon.liveview_offset_y = y;
    camera_set_liveview_geometry(device, sensor_width, sensor_height, sensor, af);
    // A reply without a picture still updates zoom, focus and geometry, but is not counted as a
    // frame.
    if (frame.image) {
        camera_count_liveview_frame(device);
    }
}

bool mtp_canon_enable_liveview_zoom(mtpdevice_t& device, bool on) {
    if (!device.camera.liveview.is_enabled || device.canon.camera_status != 0) {
        return false;
    }
    return mtp_device_command(device, OP_Zoom, params_of({on ? ZOOM_On : ZOOM_Off}));
}

bool mtp_canon_set_liveview_position(mtpdevice_t& device, s32 x, s32 y) {
    if (!device.camera.liveview.is_enabled) {
        return false;
    }
    // Added in 64 bits so that the sum cannot overflow, then held at 0 or above for the unsigned
    // parameter. An offset of 300 with x at -500 gives 0.
    const s64 to_x = std::max<s64>(s64(x) + device.canon.liveview_offset_x, 0);
    const s64 to_y = std::max<s64>(s64(y) + device.canon.liveview_offset_y, 0);
    return mtp_device_command(device, OP_ZoomPosition, params_of({u32(to_x), u32(to_y)}));
}

bool mtp_canon_move_liveview_focus(mtpdevice_t& device, u8 step) {
    // Indexed by the focus step. The second three are the first three with bit 0x8000 set, so step
    // 3 sends 0x8001.
    static constexpr u32 drives[FOCUSSTEP_Count] = {1, 2, 3, 0x8001, 0x8002, 0x8003};
    if (!device.camera.liveview.is_enabled) {
        return false;
    }
    QM_ASSERT_AS(step < FOCUSSTEP_Count, "step < FOCUSSTEP_Count");
    if (step >= FOCUSSTEP_Count) {
        return false;
    }
    return mtp_device_command(device, OP_DriveLens, params_of({drives[step]}));
}

bool mtp_canon_enable_liveview_dof(mtpdevice_t& device, bool on) {
    const mtppropertyinfo_t* preview = mtp_device_property_updated(device, PROP_DepthOfFieldPreview, true);
    if (!preview) {
        return false;
    }
    bool state = value_u32(preview->current_value) != 0;
    // Writes only on a difference and follows only an accepted write, so the status below holds
    // the real state and the result is false after a refusal.
    if (state != on && write_u32(device, PROP_DepthOfFieldPreview, on ? 1 : 0)) {
        state = on;
    }
    const cameraliveview_t& liveview = device.camera.liveview;
    camera_set_liveview_status(device, liveview.is_enabled, liveview.zoom_is_enabled, state);
    return state == on;
}

// ---- movies ----

namespace {

// The movie no longer holds the capture destination: the Storage setting is read again from the
// camera and can be changed again.
void end_destination_override(mtpdevice_t& device) {
    // Makes the call free to repeat: mtp_canon_update_video comes here whenever it finds no
    // recording, and only the first time after a movie does anything happen.
    if (!device.canon.video_destination_override) {
        return;
    }
    device.canon.video_destination_override = false;
    mtp_device_property_refreshed(device, PROP_CaptureDestination);
    device.camera_properties[CAMERAPROPERTYTYPE_Storage].seen_value.renew();
}

} // namespace

bool mtp_canon_enable_video(mtpdevice_t& device, bool on) {
    if (!mtp_device_property_updated(device, PROP_EVFRecordStatus, true)) {
        return false;
    }
    bool recording = device.camera.video.is_enabled;
    bool written = false;
    if (on) {
        // Starting a movie goes in order: hold the destination, select the card, make sure live
        // view is on, then write the record status. If that last write fails, the hold is lifted
        // again below.
        device.canon.video_destination_override = true;
        mtp_canon_storage_select(device, device.camera_properties[CAMERAPROPERTYTYPE_Storage],
                                 STORAGEMODE_Card);
        if (!device.camera.liveview.is_enabled) {
            mtp_canon_enable_liveview(device, true);
        }
        written = write_u32(device, PROP_EVFRecordStatus, RECORD_Recording);
    } else {
        written = write_u32(device, PROP_EVFRecordStatus, 0);
    }
    if (written) {
        recording = on;
    }
    // Decided by the resulting state, not by the request: a stop that fails leaves recording true
    // and the destination still held.
    if (!recording) {
        end_destination_override(device);
    }
    // The outcome travels through this call. The true returned below only says that the camera has
    // a record status, not that the movie started or stopped.
    mtp_device_video_finished(device, recording, recording == on);
    return true;
}

void mtp_canon_update_video(mtpdevice_t& device) {
    const mtppropertyinfo_t* record = mtp_device_property_updated(device, PROP_EVFRecordStatus, true);
    const mtppropertyinfo_t* mode = mtp_device_property_updated(device, PROP_EVFMode, true);
    const u32 status = record ? value_u32(record->current_value) : 0;
    // Status 3 or 4 proves support by itself. With any other status, EVFMode has to be 2, so an
    // idle 0 can still count as supported.
    const bool supported = record && (status == 3 || status == RECORD_Recording ||
                                      (mode && value_u32(mode->current_value) == 2));
    if (record && status == RECORD_Recording) {
        camera_set_video_status(device, supported, true);
        return;
    }
    // Reached when no movie is running, which also lifts the hold after a movie that ended without
    // a call to mtp_canon_enable_video.
    end_destination_override(device);
    camera_set_video_status(device, supported, false);
}

} // namespace qm
