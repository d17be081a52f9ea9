// The Fujifilm live view: an open capture whose frames are objects, its zoom among the camera's
// LiveZoom codes, the focus area that moves in steps of the focus-point grid, the geometry the
// viewer draws, and manual focus moves by a share of the lens's focus range.

#include "mtp/mtpdevice_text.h"
#include "mtpfujifilm_internal.h"

#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/image/geometry.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/mtpobjectinfo.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qm {

namespace {

constexpr u16 ZOOM_OUT_CODE = 1;
// The comparison with this limit is inclusive and the value is the same literal as code 9's table
// entry, so x6.6 itself still counts as within the limit.
constexpr f32 ZOOM_IN_LIMIT = 6.6f;
// Magnification of LiveZoom codes 1 to 12.
constexpr f32 ZOOM_MAGNIFICATIONS[] = {1.0f, 2.5f, 6.0f, 4.0f,  8.0f,  16.0f,
                                       2.0f, 3.3f, 6.6f, 13.1f, 24.0f, 19.7f};
// The most focus points above or below the frame centre; bounds the grid's half height that a
// sensor size from the camera's texts gives (a real grid has a dozen or fewer).
constexpr s32 FOCUS_GRID_MAX_ROWS = 0xFFFF;
// Focus steps Near1 .. Far3: direction and share of the focus range in per mille.
constexpr s32 FOCUS_DIRECTIONS[] = {1, 1, 1, -1, -1, -1};
// Indexed, like FOCUS_DIRECTIONS, by the step number, so both tables need the same order. On a
// focus range of 2000, step 1 takes 75 per mille, which is 150 positions.
constexpr u32 FOCUS_PER_MILLE[] = {10, 75, 225, 10, 75, 225};

// Code 1 is the unzoomed picture, and codes outside 1 to 12 have no magnification. The geometry
// relies on this range: it divides by the table's factor only after this test passed.
bool is_zoomed_code(u16 code) {
    return code >= 2 && code <= 12;
}

// The zoom flag is derived from the stored LiveZoom code, so liveview_zoom_code has to be up to
// date before this is called. With live view off the zoom is reported off too, whatever code is
// stored.
void report_state(mtpdevice_t& device, bool on) {
    camera_set_liveview_status(device, on, on && is_zoomed_code(device.fujifilm.liveview_zoom_code), false);
}

// Reading and moving the focus area both pick the property here, so they work on the same one.
// PROP_FocusAreaCurrent wins when the camera lists both; 0 means it lists neither.
u16 focus_area_code(const mtpdevice_t& device) {
    if (fujifilm_listed_property(device, PROP_FocusAreaCurrent)) return PROP_FocusAreaCurrent;
    if (fujifilm_listed_property(device, PROP_FocusArea0)) return PROP_FocusArea0;
    return 0;
}

// The distance between neighbouring focus points as a share of the sensor width: with a width of
// 6000, 0.07 gives 420 and 0.035 gives 210. A missing property, or one that is not an integer,
// falls back to the coarse 0.07.
f32 focus_spacing(mtpdevice_t& device) {
    const mtppropertyinfo_t* points = mtp_device_property_updated(device, PROP_FocusPoints, false);
    s32 value = 0;
    if (points && !fujifilm_integer_value(device, *points, value)) value = 0;
    return value == 2 || value == 4 ? 0.035f : 0.07f;
}

// Sets the zoom: tries the chosen codes until one is taken (a refused zoom-in code is not tried
// again on this connection).
void set_zoom(mtpdevice_t& device, bool zoom_in) {
    mtpfujifilm_t& fuji = device.fujifilm;
    // The loop ends because each refused zoom-in code is added to failed_zoom_codes, which the
    // chooser skips, so the next pass gets another code or 0.
    while (true) {
        const u16 code = mtp_fujifilm_choose_zoom_code(device, zoom_in);
        // With nothing to choose, or the chosen code already set, there is no write and the stored
        // code stays as it is.
        if (code == 0 || code == fuji.liveview_zoom_code) {
            return;
        }
        const bool ok = mtp_fujifilm_write_u16(device, PROP_LiveZoom, code, MTPDATATYPE_UINT16);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Fujifilm live view zoom x%.1f (code %u): %s",
                   fujifilm_name(device), double(mtp_fujifilm_zoom_magnification(code)), u32(code),
                   ok ? "ok" : "FAILED");
        if (ok) {
            fuji.liveview_zoom_code = code;
            return;
        }
        // A refused zoom-out code is not remembered, so it may be tried again later. A code of 32
        // or more has no bit in the mask; looping on it would choose the same code again without
        // end.
        if (!zoom_in || code >= 32) {
            return;
        }
        fuji.failed_zoom_codes |= 1u << code;
    }
}

// The first object that is not a photo waiting for its download: live view may be back on before
// the last photo left the camera, and a frame is deleted once read.
bool first_frame(const mtpdevice_t& device, const array_t<u32>& handles, u32& handle) {
    for (const u32 candidate : handles) {
        bool queued = false;
        for (const mtpdevicedownload_t& download : device.pending_downloads) {
            queued = queued ||
                     (download.object != nullptr && mtpobject_info(*download.object).handle == candidate);
        }
        // When every handle belongs to a waiting download the function returns false and leaves
        // the handle untouched, so the caller neither reads nor deletes anything.
        if (!queued) {
            handle = candidate;
            return true;
        }
    }
    return false;
}

// The quality, size and zoom are written before the open capture starts. Their failure does not
// stop live view; the result is that of InitiateOpenCapture alone.
bool start_liveview(mtpdevice_t& device, bool zoom) {
    mtpfujifilm_t& fuji = device.fujifilm;
    mtp_fujifilm_write_u16(device, PROP_LiveViewQuality, 1, MTPDATATYPE_UINT16);
    mtp_fujifilm_write_u16(device, PROP_LiveViewImageSize, 1, MTPDATATYPE_UINT16);
    if (fujifilm_listed_property(device, PROP_LiveZoom)) {
        set_zoom(device, zoom);
    }
    const bool ok = mtp_device_command(device, OP_InitiateOpenCapture, fujifilm_params({0, 0}));
    if (ok) {
        // TerminateOpenCapture names the open capture by this transaction id. It is saved before
        // the focus area is read, because that read runs transactions of its own.
        fuji.liveview_transaction = device.last_transaction_id;
        mtp_fujifilm_read_focus_area(device);
    }
    return ok;
}

bool terminate_liveview(mtpdevice_t& device) {
    return mtp_device_command(device, OP_TerminateOpenCapture,
                              fujifilm_params({device.fujifilm.liveview_transaction}));
}

} // namespace

f32 mtp_fujifilm_zoom_magnification(u32 code) {
    // 0 marks a code without a known magnification. Code 8 reads entry 7, which is x3.3.
    return code >= 1 && code <= 12 ? ZOOM_MAGNIFICATIONS[code - 1] : 0.0f;
}

// Chooses among the codes the camera enumerates, leaving out refused ones; 0 means there is no
// suitable code. For zooming in, the strongest magnification up to the limit wins, and only
// without one the weakest above it. From codes 1, 2, 3 and 5 (x1, x2.5, x6, x8) it takes 3; once 3
// has been refused it takes 2. From 1, 5 and 6 (x1, x8, x16) it takes 5.
u16 mtp_fujifilm_choose_zoom_code(mtpdevice_t& device, bool zoom_in) {
    const mtppropertyinfo_t* zoom = mtp_device_property_updated(device, PROP_LiveZoom, false);
    if (!zoom || !fujifilm_integer_list(device, *zoom)) {
        return 0;
    }
    const u32 failed = device.fujifilm.failed_zoom_codes;
    u16 out_code = 0;
    u16 best_below = 0;
    f32 best_below_m = 0.0f;
    u16 best_above = 0;
    f32 best_above_m = 0.0f;
    const u64 count = mtpvalue_array_size(zoom->dataset.values);
    for (u64 i = 0; i < count; ++i) {
        const u32 code = u32(mtpvalue_array_get_int(zoom->dataset.values, i)) & 0xFFFF;
        // The test for code < 32 comes first because shifting a 32-bit value by 32 or more is
        // undefined.
        if (code < 32 && (failed & (1u << code)) != 0) {
            continue;
        }
        if (code == ZOOM_OUT_CODE) {
            out_code = u16(code);
            continue;
        }
        const f32 m = mtp_fujifilm_zoom_magnification(code);
        // Codes without a known magnification give 0 here and match neither branch, so they are
        // never chosen for zooming in.
        if (m > 1.0f && m <= ZOOM_IN_LIMIT) {
            if (m > best_below_m) {
                best_below_m = m;
                best_below = u16(code);
            }
        } else if (m > ZOOM_IN_LIMIT && (best_above == 0 || m < best_above_m)) {
            best_above_m = m;
            best_above = u16(code);
        }
    }
    if (!zoom_in) {
        return out_code;
    }
    return best_below != 0 ? best_below : best_above;
}

bool mtp_fujifilm_enable_liveview(mtpdevice_t& device, bool on) {
    mtpfujifilm_t& fuji = device.fujifilm;
    camera_t& cam = device.camera;
    // Nothing is sent when the state already matches, but the status is reported again so that its
    // zoom flag follows the stored zoom code.
    if (cam.liveview.is_enabled == on) {
        report_state(device, on);
        return true;
    }
    fujifilm_mark_settings_changed(device, false);
    if (on) {
        // Live view is started with priority 2. wanted_priority is left alone here, so that the
        // stop path below knows what to go back to.
        if (fuji.current_priority != 2) {
            mtp_fujifilm_set_priority(device, 2);
        }
        const bool started = start_liveview(device, device.liveview_zoom_wanted);
        report_state(device, started);
        return started;
    }
    if (!terminate_liveview(device)) {
        // The open capture may still be running, so live view stays reported as on and the
        // transaction id is kept for another attempt to stop it.
        report_state(device, true);
        return false;
    }
    fuji.liveview_transaction = 0;
    // Puts LiveZoom back to the unzoomed code once the capture is closed; the stored code follows
    // if the camera accepts it.
    if (fujifilm_listed_property(device, PROP_LiveZoom)) {
        set_zoom(device, false);
    }
    // The priority goes back only after the capture was terminated, and only if it differs from
    // the wanted one.
    if (fuji.wanted_priority != fuji.current_priority) {
        mtp_fujifilm_set_priority(device, fuji.wanted_priority);
    }
    report_state(device, false);
    return true;
}

void mtp_fujifilm_update_liveview(mtpdevice_t&) {}

void mtp_fujifilm_get_liveview_image(mtpdevice_t& device) {
    mtpparams_t response{};
    // The first response parameter of GetNumObjects is the object count. Asking for it first means
    // that a call with no frame waiting costs one transaction and skips the handle list.
    if (mtp_device_command_params(device, OP_GetNumObjects, fujifilm_params({ALL_STORAGES, 0, 0}),
                                  response) &&
        response.count > 0 && response.values[0] > 0) {
        MtpContext context;
        mtpbuffer_t& buffer = context.buffer();
        ArrayScope<u32> handles;
        u64 offset = 0;
        u32 handle = 0;
        // One buffer serves all the reads of this frame, so the handles are taken out into their
        // own array before the next read replaces the contents.
        if (mtp_device_read(device, buffer, OP_GetObjectHandles, fujifilm_params({ALL_STORAGES, 0, 0})) &&
            mtpbuffer_read_u32_array(buffer, offset, handles) && first_frame(device, handles, handle)) {
            mtpobjectinfo_t info;
            mtpobjectinfo_init(info);
            // The buffer now gets a new dataset, so parsing starts again from its beginning rather
            // than after the handle array.
            offset = 0;
            if (mtp_device_read(device, buffer, OP_GetObjectInfo, fujifilm_params({handle})) &&
                mtpbuffer_read_objectinfo(info, device.protocol, handle, buffer, offset) &&
                mtp_device_read(device, buffer, OP_GetObject, fujifilm_params({handle})) &&
                mtpbuffer_payload_size(buffer) > 0) {
                // A frame is counted only once its bytes are in the live view image; if storing
                // them fails, the frame is deleted below without being counted.
                if (buffer_set(device.camera.liveview.image, mtpbuffer_ptr(buffer),
                               mtpbuffer_payload_size(buffer))) {
                    camera_count_liveview_frame(device);
                }
            }
            mtpobjectinfo_free(info);
            // A frame leaves the camera's memory also when it could not be read.
            mtp_device_command(device, OP_DeleteObject, fujifilm_params({handle, 0}));
        }
    }
    // Runs also when no frame was fetched, so that a changed focus area or zoom still reaches the
    // viewer.
    mtp_fujifilm_update_liveview_geometry(device);
}

// Changes the zoom by closing the open capture and starting a new one, since start_liveview writes
// LiveZoom before it opens the capture.
bool mtp_fujifilm_enable_liveview_zoom(mtpdevice_t& device, bool on) {
    mtpfujifilm_t& fuji = device.fujifilm;
    camera_t& cam = device.camera;
    if (!cam.liveview.is_enabled) {
        return false;
    }
    if (cam.liveview.zoom_is_enabled == on) {
        return true;
    }
    // Checked before the capture is closed: a camera with no code for the wanted state keeps its
    // running live view.
    if (mtp_fujifilm_choose_zoom_code(device, on) == 0) {
        return false;
    }
    if (!terminate_liveview(device)) {
        return false;
    }
    fuji.liveview_transaction = 0;
    const bool started = start_liveview(device, on);
    // If the restart fails, this reports live view as off, because the old capture has already
    // been terminated.
    report_state(device, started);
    mtp_fujifilm_update_liveview_geometry(device);
    // A successful restart is not enough. The camera may have refused each zoom code while live
    // view itself runs, so the result is read from the reported status.
    return cam.liveview.is_enabled && cam.liveview.zoom_is_enabled == on;
}

bool mtp_fujifilm_read_focus_area(mtpdevice_t& device) {
    mtpfujifilm_t& fuji = device.fujifilm;
    // Cleared first, so that each early return leaves the area unknown. The geometry then uses the
    // frame centre, and the next move reads the area again.
    fuji.focus_area_known = false;
    const u16 code = focus_area_code(device);
    if (code == 0) {
        return false;
    }
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!fujifilm_read_value(device, code, buffer)) {
        return false;
    }
    DeviceText text;
    u64 offset = 0;
    if (!mtpbuffer_read_string(buffer, offset, text.value)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] Fujifilm focus area not a string (%zu bytes)",
                   fujifilm_name(device), size_t(mtpbuffer_payload_size(buffer)));
        return false;
    }
    const char* area = text.value.cstr ? text.value.cstr : "";
    int x = 0;
    int y = 0;
    int size = 0;
    // The text is x, y and size in focus points, counted from the frame centre: "-3,2,1" is three
    // points left, two up, size 1. All three numbers must be there, or the area stays unknown.
    if (std::sscanf(area, "%20d,%20d,%20d", &x, &y, &size) != 3) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] Fujifilm focus area not understood: \"%s\"",
                   fujifilm_name(device), area);
        return false;
    }
    fuji.focus_area_x = x;
    fuji.focus_area_y = y;
    fuji.focus_area_size = size;
    fuji.focus_point_spacing = focus_spacing(device);
    fuji.focus_area_known = true;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
               "%s] Fujifilm focus area: \"%s\" (focus points %.1f%% apart)", fujifilm_name(device), area,
               double(fuji.focus_point_spacing) * 100.0);
    return true;
}

// Turns the focus area, counted in focus points from the centre, into sensor coordinates. For a
// 6000 by 4000 sensor and a spacing of 0.07 one point is 420, so the area at (2, 1) is centred on
// (3840, 1580).
void mtp_fujifilm_update_liveview_geometry(mtpdevice_t& device) {
    const mtpfujifilm_t& fuji = device.fujifilm;
    const camera_t& cam = device.camera;
    const f32 w = f32(cam.liveview.sensor_width);
    const f32 h = f32(cam.liveview.sensor_height);
    const f32 s = fuji.focus_point_spacing * w;
    f32 cx = w / 2;
    f32 cy = h / 2;
    if (fuji.focus_area_known) {
        cx = w / 2 + s * f32(fuji.focus_area_x);
        // Focus points count upwards while the picture's y runs downwards, hence the minus; the
        // move in mtp_fujifilm_set_liveview_position does the same.
        cy = h / 2 - s * f32(fuji.focus_area_y);
    }
    Rect2 sensor = Rect2::fromSize(w, h);
    Rect2 af = sensor;
    if (cam.liveview.zoom_is_enabled && is_zoomed_code(fuji.liveview_zoom_code)) {
        const f32 m = mtp_fujifilm_zoom_magnification(fuji.liveview_zoom_code);
        const f32 zw = w / m;
        const f32 zh = h / m;
        // Keeps the zoomed window inside the sensor when the area is near an edge. At x2.5 on 6000
        // by 4000 the window is 2400 by 1600; around (3840, 1580) it starts at (2640, 780), while
        // a centre at x = 5520 is held at left = 3600. The inner maximum keeps the upper bound
        // from falling below the lower one, which std::clamp requires.
        const f32 left = std::clamp(cx - zw / 2, 0.0f, std::max(0.0f, w - zw));
        const f32 top = std::clamp(cy - zh / 2, 0.0f, std::max(0.0f, h - zh));
        sensor = Rect2::fromEdges(left, top, left + zw, top + zh);
        af = sensor;
    } else if (fuji.focus_area_known) {
        // The square is (size + 1) / 2 spacings wide and at least one: with 420 per point, size 1
        // gives 420 and size 3 gives 840.
        const f32 side = s * f32(std::max(fuji.focus_area_size + 1, 2)) / 2;
        af = Rect2::aligned(cx - side / 2, cy - side / 2, side, side, RECTALIGN_TopLeft);
    }
    camera_set_liveview_geometry(device, cam.liveview.sensor_width, cam.liveview.sensor_height, sensor, af);
}

// Moves the focus area by an offset in sensor units, x to the right and y downwards, relative to
// where it is now. The offset is rounded to whole focus points: with 420 per point, x = 900 is 2
// steps and x = 200 is none.
bool mtp_fujifilm_set_liveview_position(mtpdevice_t& device, s32 x, s32 y) {
    mtpfujifilm_t& fuji = device.fujifilm;
    const camera_t& cam = device.camera;
    if (!cam.liveview.is_enabled) {
        return false;
    }
    if (!fuji.focus_area_known && !mtp_fujifilm_read_focus_area(device)) {
        mtp_fujifilm_update_liveview_geometry(device);
        return false;
    }
    const f32 e = fuji.focus_point_spacing * f32(cam.liveview.sensor_width);
    // Written as a negation so that a NaN is turned away as well as a zero; the divisions below
    // need a positive spacing.
    if (!(e > 0.0f)) {
        return false;
    }
    // The grid's half width r and half height l in focus points. The offsets come from other nodes
    // and the API, and the sensor size from the camera's texts: every quotient is kept within the
    // grid's range before it becomes an integer, and the sums are taken in 64 bits.
    const s32 r = fuji.focus_point_spacing < 0.05f ? 12 : 6;
    // The half height is rounded down to whole points: 4000 / 2 / 420 is 4.76, which gives 4.
    const s32 l = s32(std::min(f64(cam.liveview.sensor_height) / 2.0 / f64(e), f64(FOCUS_GRID_MAX_ROWS)));
    const auto steps = [e](s32 offset, s32 half) {
        // Twice the half size is the way from one edge of the grid to the other, so limiting a
        // move to it loses no reachable position.
        const f64 span = 2.0 * f64(half);
        return s64(std::round(std::clamp(f64(offset) / f64(e), -span, span)));
    };
    const s32 new_x = s32(std::clamp<s64>(s64(fuji.focus_area_x) + steps(x, r), -r, r));
    const s32 new_y = s32(std::clamp<s64>(s64(fuji.focus_area_y) - steps(y, l), -l, l));
    // Already there, because the offset rounded to nothing or the area is at the grid's edge; this
    // counts as success without a write.
    if (new_x == fuji.focus_area_x && new_y == fuji.focus_area_y) {
        return true;
    }
    const u16 code = focus_area_code(device);
    if (code == 0) {
        mtp_fujifilm_update_liveview_geometry(device);
        return false;
    }
    DeviceText text;
    string_format(text.value, "%d,%d,%d", new_x, new_y, fuji.focus_area_size);
    const bool ok = fujifilm_write_string(device, code, text.value);
    // The stored position changes only when the camera took the write, so the geometry drawn below
    // keeps showing the old place after a refusal.
    if (ok) {
        fuji.focus_area_x = new_x;
        fuji.focus_area_y = new_y;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Fujifilm focus area move to \"%s\": %s",
               fujifilm_name(device), text.value.cstr, ok ? "ok" : "FAILED");
    mtp_fujifilm_update_liveview_geometry(device);
    return ok;
}

bool mtp_fujifilm_move_liveview_focus(mtpdevice_t& device, u8 step) {
    if (!device.camera.liveview.focus_is_supported) {
        return false;
    }
    const mtppropertyinfo_t* mode = mtp_device_property_updated(device, PROP_FocusMode, true);
    s32 focus_mode = 0;
    // A value of 1 is manual focus. Without it, or when the mode cannot be read as an integer, no
    // focus position is sent.
    if (!mode || !fujifilm_integer_value(device, *mode, focus_mode) || focus_mode != 1) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] Fujifilm focus move needs the camera in MF",
                   fujifilm_name(device));
        return false;
    }
    const mtppropertyinfo_t* pos = mtp_device_property_updated(device, PROP_FocusPos, true);
    // Six entries of the enumeration are read below, so five or fewer are refused. The step is
    // checked here too, before it indexes the direction and share tables.
    if (!pos || !fujifilm_integer_list(device, *pos) || mtpvalue_array_size(pos->dataset.values) <= 5 ||
        step >= FOCUSSTEP_Count) {
        return false;
    }
    // The enumeration holds parameters rather than a choice of positions: [0] is the infinity end,
    // [1] the near end, [2] and [3] how far the target may pass each of them, and [5] the smallest
    // move.
    s32 e[6];
    for (u64 i = 0; i < 6; ++i) {
        e[i] = mtpvalue_array_get_int(pos->dataset.values, i);
    }
    s32 lower = 0;
    s32 upper = 0;
    s32 direction = FOCUS_DIRECTIONS[step];
    // Positions may rise or fall from infinity to near. With ends 100 and 1100 and margins 20 and
    // 30 the limits are 80 to 1130. With the ends swapped they are 70 to 1120, and the direction
    // is reversed so that the near steps still move towards the near end.
    if (e[0] < e[1]) {
        lower = e[0] - e[2];
        upper = e[3] + e[1];
    } else {
        lower = e[1] - e[3];
        upper = e[2] + e[0];
        direction = -direction;
    }
    // Subtracted in 64 bits because the difference of two 32-bit positions may not fit in 32.
    const u32 range = u32(std::abs(s64(e[1]) - s64(e[0])));
    const u32 share = u32(u64(range) * FOCUS_PER_MILLE[step] / 1000);
    // At least the camera's smallest move and at least 1. A range of 50 at 10 per mille rounds
    // down to 0, which would otherwise not move the lens at all.
    const s32 amount = std::max<s32>(std::max<s32>(e[5], s32(share)), 1);
    s32 current = 0;
    if (!fujifilm_integer_value(device, *pos, current)) {
        return false;
    }
    // The limits are put in order first, since std::clamp needs the lower bound not to exceed the
    // upper one whatever entries the camera sent.
    const s32 target =
        std::clamp<s32>(current + direction * amount, std::min(lower, upper), std::max(lower, upper));

    // The position is signed but the writer takes a u16, so the bit pattern is passed on: -5 goes
    // out as 0xFFFB with the type INT16.
    bool ok = mtp_fujifilm_write_u16(device, PROP_FocusPos, u16(s16(target)), MTPDATATYPE_INT16);
    // A write refused during live view is tried once more with live view off. Afterwards live view
    // is turned on again only if it is still wanted, and the second write decides the result.
    if (!ok && device.camera.liveview.is_enabled && device.hooks.enable_liveview) {
        device.hooks.enable_liveview(device, false);
        ok = mtp_fujifilm_write_u16(device, PROP_FocusPos, u16(s16(target)), MTPDATATYPE_INT16);
        if (device.liveview_wanted) {
            device.hooks.enable_liveview(device, true);
        }
    }
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
               "%s] Fujifilm focus move: %s %d -> %d (INF %d, MOD %d, DOF step %d) %s", fujifilm_name(device),
               FocusStep_to_string(FocusStep(step)).cstr, current, target, e[0], e[1], e[4],
               ok ? "ok" : "FAILED");
    return ok;
}

} // namespace qm
