// The Sony Alpha driver's live view, focus and power zoom: live view frames from the object
// 0xFFFFC002 (the image after a header whose length differs between bodies, found once), the zoom
// window of LiveviewZoom in a 640 x 480 grid over the sensor, focus steps by device command and a
// power zoom lens driven to a position by timed pulses, one per poll cycle.

#include "mtp/mtpdevice_text.h"
#include "mtpsony_internal.h"

#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/camera/camera.h"
#include "qm/image/image.h"
#include "qm/image/imageformat.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "qm/mtp/sony/mtpsony.h"

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

constexpr u16 CMD_Focus = 0xD2D1;
constexpr u16 CMD_PowerZoom = 0xD2DD;
constexpr u64 SCAN_LIMIT = 5000;
constexpr u32 GRID_WIDTH = 640;
constexpr u32 GRID_HEIGHT = 480;
constexpr u32 DEFAULT_ZOOM_SCALE = 59;
constexpr s32 REVERSAL_LIMIT = 5;
constexpr s64 LENS_WAIT_MS = 2000;
constexpr s32 MOVE_PULSE_MS = 50;
constexpr s16 FOCUS_STEPS[FOCUSSTEP_Count] = {-2, -4, -6, 2, 4, 6};

struct ZoomValue {
    u32 scale = 0;
    u16 x = 0;
    u16 y = 0;
};

ZoomValue zoom_of(u64 bits) {
    return ZoomValue{u32(bits >> 32), u16(bits >> 16), u16(bits)};
}

// LiveviewZoom read from the camera, its value in `zoom`; null when it is not listed, cannot be read
// or is described as something else than a number (said once per description).
mtppropertyinfo_t* read_zoom(mtpdevice_t& device, ZoomValue& zoom) {
    if (!sony_listed_property(device, PROP_LiveviewZoom)) {
        return nullptr;
    }
    mtppropertyinfo_t* prop = mtp_device_property_updated(device, PROP_LiveviewZoom, true);
    u64 bits = 0;
    if (prop == nullptr || !mtp_device_integer_bits(device, *prop, bits)) {
        return nullptr;
    }
    zoom = zoom_of(bits);
    return prop;
}

// The zoom window: the sensor divided by the zoom factor, centred on the grid position and kept
// inside the sensor. A scale below 10 (a factor under 1) shows the whole sensor.
Rect2 zoom_region(u32 width, u32 height, const ZoomValue& zoom) {
    const f64 factor = std::max(f64(zoom.scale) / 10.0, 1.0);
    const f64 w = f64(width) / factor;
    const f64 h = f64(height) / factor;
    const f64 cx = f64(zoom.x) * f64(width) / f64(GRID_WIDTH);
    const f64 cy = f64(zoom.y) * f64(height) / f64(GRID_HEIGHT);
    const f64 left = std::clamp(cx - w / 2.0, 0.0, f64(width) - w);
    const f64 top = std::clamp(cy - h / 2.0, 0.0, f64(height) - h);
    return Rect2::fromEdges(f32(left), f32(top), f32(left + w), f32(top + h));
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

// The offset of the frame inside the payload: the one held when a JPEG still starts there, else
// the first position within the first bytes whose image decodes. False when no frame is there.
// The frames are JPEG: another format's signature at the held offset (a TIFF header in the
// camera's own header, say) means the header changed.
bool locate_frame(mtpdevice_t& device, const u8* data, u64 size, u64& frame) {
    mtpsony_t& sony = device.sony;
    if (sony.liveview_offset >= size) {
        sony.liveview_offset = 0;
    }
    if (format_at(data, size, sony.liveview_offset) == IMAGEFORMAT_JPEG) {
        frame = sony.liveview_offset;
        return true;
    }
    sony.liveview_offset = 0;
    const u64 limit = std::min(size, SCAN_LIMIT);
    for (u64 n = 0; n < limit; ++n) {
        const ImageFormat format = format_at(data, size, n);
        if (format == IMAGEFORMAT_Unknown) {
            continue;
        }
        const char* format_name = ImageFormat_to_string(format).cstr;
        if (decodes_at(data, size, n)) {
            sony.liveview_offset = n;
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sony live view offset found at: %zu - %s",
                       mtp_device_name(device), size_t(n), format_name);
            frame = n;
            return true;
        }
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] skipping Sony live view offset at: %zu - %s",
                   mtp_device_name(device), size_t(n), format_name);
        if (n + 1 == limit) {
            frame = n;
            return true;
        }
    }
    return false;
}

void end_move(mtpdevice_t& device, bool success) {
    mtpsony_t& sony = device.sony;
    camera_set_powerzoom_position(device, device.camera.powerzoom.position, -1);
    sony.powerzoom_reversals = 0;
    sony.powerzoom_direction = DIRECTION_None;
    timer_stop(sony.powerzoom_timer);
    if (device.camera.powerzoom.is_pending) {
        mtp_device_powerzoom_finished(device, success);
    }
}

} // namespace

// ---- live view ----

bool mtp_sony_enable_liveview(mtpdevice_t& device, bool enable) {
    camera_set_liveview_enabled(device, enable);
    mtp_sony_update_liveview(device);
    return true;
}

void mtp_sony_update_liveview(mtpdevice_t& device) {
    cameraliveview_t& lv = device.camera.liveview;
    const u32 width = lv.sensor_width;
    const u32 height = lv.sensor_height;
    const Rect2 sensor = Rect2::fromSize(f32(width), f32(height));
    Rect2 zoom = sensor;
    bool zoom_on = false;
    if (lv.is_enabled) {
        ZoomValue value;
        if (read_zoom(device, value) != nullptr && value.scale != 0) {
            zoom_on = true;
            zoom = zoom_region(width, height, value);
        }
    }
    camera_set_liveview_status(device, lv.is_enabled, zoom_on, false);
    camera_set_liveview_geometry(device, width, height, sensor, zoom);
}

void mtp_sony_get_liveview_image(mtpdevice_t& device) {
    camera_t& cam = device.camera;
    if (!cam.liveview.is_enabled) {
        return;
    }
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetObject, mtpparams_t{1, {LIVEVIEW_HANDLE}})) {
        return;
    }
    const u8* data = mtpbuffer_ptr(buffer);
    const u64 size = data ? mtpbuffer_payload_size(buffer) : 0;
    if (size == 0) {
        return;
    }
    mtp_sony_update_liveview(device);
    u64 frame = 0;
    if (!locate_frame(device, data, size, frame)) {
        return;
    }
    if (!buffer_set(cam.liveview.image, data + frame, size - frame)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to store Sony live view image",
                   mtp_device_name(device));
        return;
    }
    camera_count_liveview_frame(device);
}

bool mtp_sony_enable_liveview_zoom(mtpdevice_t& device, bool enable) {
    cameraliveview_t& lv = device.camera.liveview;
    if (!lv.is_enabled) {
        return false;
    }
    ZoomValue current;
    mtppropertyinfo_t* prop = read_zoom(device, current);
    if (!prop) {
        return false;
    }
    bool zoom_on = current.scale != 0;
    if (zoom_on != enable) {
        u32 scale = 0;
        if (enable) {
            scale = DEFAULT_ZOOM_SCALE;
            const MtpValue& values = prop->dataset.values;
            const u64 count = mtp_device_integer_list(device, *prop) ? mtpvalue_array_size(values) : 0;
            for (u64 i = 0; i < count; ++i) {
                const u32 candidate = zoom_of(u64(mtpvalue_array_get_int64(values, i))).scale;
                if (candidate == 0) {
                    continue; // zoom off (the current value the list was given) switches nothing on
                }
                if (candidate == DEFAULT_ZOOM_SCALE) {
                    scale = DEFAULT_ZOOM_SCALE;
                    break;
                }
                if (i == 1 || i == 2) {
                    scale = candidate;
                }
            }
        }
        if (mtp_sony_write_liveview_zoom(device, scale, current.x, current.y)) {
            zoom_on = enable;
        }
    }
    camera_set_liveview_status(device, lv.is_enabled, zoom_on, lv.dof_is_enabled);
    return zoom_on == enable;
}

bool mtp_sony_write_liveview_zoom(mtpdevice_t& device, u32 scale, u16 x, u16 y) {
    const u64 bits = (u64(scale) << 32) | (u64(x) << 16) | u64(y);
    MtpValue value;
    mtpvalue_set_type(value, MTPDATATYPE_UINT64);
    value.bits = bits;
    const bool ok = mtp_device_write_property(device, PROP_LiveviewZoom, value);
    mtpvalue_free(value);
    if (ok) {
        device.sony.liveview_zoom_value = bits;
    }
    return ok;
}

bool mtp_sony_set_liveview_position(mtpdevice_t& device, s32 dx, s32 dy) {
    const cameraliveview_t& lv = device.camera.liveview;
    if (!lv.is_enabled || lv.sensor_width == 0 || lv.sensor_height == 0) {
        return false;
    }
    ZoomValue current;
    if (read_zoom(device, current) == nullptr || current.scale == 0) {
        return false;
    }
    // Sensor pixels to grid steps, in floating point; the centre stays inside the grid.
    const f64 x = f64(current.x) + std::trunc(f64(dx) * f64(GRID_WIDTH) / f64(lv.sensor_width));
    const f64 y = f64(current.y) + std::trunc(f64(dy) * f64(GRID_HEIGHT) / f64(lv.sensor_height));
    const u16 new_x = u16(std::clamp(x, 0.0, f64(GRID_WIDTH)));
    const u16 new_y = u16(std::clamp(y, 0.0, f64(GRID_HEIGHT)));
    return mtp_sony_write_liveview_zoom(device, current.scale, new_x, new_y);
}

bool mtp_sony_move_liveview_focus(mtpdevice_t& device, u8 step) {
    if (step >= FOCUSSTEP_Count) {
        QM_ASSERT_FAIL("step <= FOCUSSTEP_Far3");
        return false;
    }
    return mtp_sony_send_command16(device, CMD_Focus, u16(FOCUS_STEPS[step]));
}

// ---- power zoom ----

bool mtp_sony_powerzoom_pulse(mtpdevice_t& device, u8 step, s32 milliseconds) {
    const ZoomStep zoom_step = step < ZOOMSTEP_Count ? ZoomStep(step) : ZOOMSTEP_Wide1;
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] Sony powerzoom: %s for %d ms",
               mtp_device_name(device), ZoomStep_to_string(zoom_step).cstr, milliseconds);
    if (!mtp_sony_send_command8(device, CMD_PowerZoom, step == ZOOMSTEP_Tele1 ? 1 : 255)) {
        return false;
    }
    time_sleep(milliseconds, TimeUnit::Milliseconds);
    mtp_sony_send_command8(device, CMD_PowerZoom, 0);
    return true;
}

bool mtp_sony_powerzoom_move(mtpdevice_t& device, u8 step) {
    return mtp_sony_powerzoom_pulse(device, step, MOVE_PULSE_MS);
}

bool mtp_sony_powerzoom_to(mtpdevice_t& device, s32 target) {
    mtpsony_t& sony = device.sony;
    camera_set_powerzoom_position(device, device.camera.powerzoom.position, target);
    sony.powerzoom_reversals = 0;
    sony.powerzoom_direction = DIRECTION_None;
    mtp_sony_powerzoom_step(device);
    return true;
}

void mtp_sony_powerzoom_step(mtpdevice_t& device) {
    mtpsony_t& sony = device.sony;
    const camerapowerzoom_t& zoom = device.camera.powerzoom;
    if (zoom.target < 0) {
        // Nothing to move to: the move ends without reaching anything.
        end_move(device, false);
        return;
    }
    if (u32(zoom.position) == sony.powerzoom_last_position && timer_is_running(sony.powerzoom_timer)) {
        return; // the lens has not moved yet
    }
    sony.powerzoom_last_position = u32(zoom.position);
    const s32 diff = zoom.target - zoom.position;
    const s32 distance = std::abs(diff);
    if (distance <= 2) {
        end_move(device, true);
        return;
    }
    const s32 milliseconds = distance < 5 ? 1 : distance < 10 ? 25 : distance < 20 ? 50 : 100;
    const u8 direction = diff > 0 ? ZOOMSTEP_Tele1 : ZOOMSTEP_Wide1;
    if (direction != sony.powerzoom_direction) {
        sony.powerzoom_reversals += 1;
        sony.powerzoom_direction = direction;
    }
    if (sony.powerzoom_reversals > REVERSAL_LIMIT) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sony powerzoom cancelled after %d loops",
                   mtp_device_name(device), sony.powerzoom_reversals);
        end_move(device, false);
        return;
    }
    if (!mtp_sony_powerzoom_pulse(device, direction, milliseconds)) {
        end_move(device, false);
        return;
    }
    timer_start(sony.powerzoom_timer, LENS_WAIT_MS, TimeUnit::Milliseconds);
}

bool mtp_sony_powerzoom_stop(mtpdevice_t& device) {
    end_move(device, true);
    return true;
}

} // namespace qm
