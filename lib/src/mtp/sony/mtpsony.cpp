// The Sony Alpha driver's setup and session hooks: the PC-mode handshake and the extension's codes,
// the device-command senders, connect and close, battery and error accounting; then the shutter
// button: captures, autofocus, the user's button and the poll cycle with its events.

#include "mtpsony_internal.h"

#include "qm/mtp/sony/mtpsony.h"

#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/string.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpnames.h"
#include "qm/mtp/mtpobject.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"

namespace qm {

namespace {

// Setup fills the device's hook table with defaults, runs the handshake, and then swaps in Sony
// handlers wherever the handshake or the device info listed the matching code. Button presses go
// out as device commands that carry a press or release value. A capture presses both buttons and
// starts capture_timer. Events and polls then record success in capture_ok and stop that timer,
// and the poll cycle finishes the capture once the timer is no longer running, whether it was
// stopped or ran out. Closing marks the session so that the next connect repeats the handshake.
constexpr u16 OP_GetObjectInfo = 0x1008;
constexpr u16 OP_SetPCMode = 0x9201;
constexpr u16 OP_GetDeviceInfoEx = 0x9202;
constexpr u16 OP_SendDeviceCommand = 0x9207;
constexpr u16 RC_GeneralError = 0x2002;
constexpr u16 EVENT_ObjectAdded = 0x4002;
constexpr u16 EVENT_CaptureComplete = 0x400D;
constexpr u16 EVENT_DevicePropChanged = 0xC203;
constexpr u16 EVENT_RequestObjectTransfer = 0xC206;
constexpr u16 PROP_BatteryLevel = 0x5001;
constexpr u16 PROP_DateTime = 0x5011;
constexpr u16 PROP_FocusResult = 0xD213;
constexpr u16 PROP_PendingTransfers = 0xD215;
constexpr u16 PROP_SonyBattery = 0xD218;
constexpr u16 PROP_ZoomScale = 0xD25C;
constexpr u16 CMD_HalfPress = 0xD2C1;
constexpr u16 CMD_FullPress = 0xD2C2;
constexpr u16 CMD_Close = 0xD2C5;
// Press and release are the 16-bit payload of CMD_HalfPress and CMD_FullPress; the command code
// itself travels as the operation's parameter.
constexpr u16 BUTTON_Press = 2;
constexpr u16 BUTTON_Release = 1;
constexpr u16 MODEL_a6000 = 147;
constexpr u32 ZOOM_SCALE_Default = 2000;

// The extended info is read between phases 2 and 3. Results are ignored here: a step whose
// operation the camera does not list returns false without sending anything, and the next step
// still runs.
void handshake(mtpdevice_t& device) {
    mtp_sony_set_pc_mode(device, 1);
    mtp_sony_set_pc_mode(device, 2);
    mtp_sony_read_device_info_ex(device);
    mtp_sony_set_pc_mode(device, 3);
}

void log_sequence(const mtpdevice_t& device, u32 from, u32 to) {
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] Sony capture sequence: %d -> %d", sony_name(device),
               s32(from), s32(to));
}

// Releasing per sequence state: Pressed lets go of both buttons (full press first).
void release_buttons(mtpdevice_t& device) {
    // Any state but Pressed returns at once, so the poll cycle can call this again after an event
    // has already let go of the buttons.
    if (device.sony.capture_sequence != SONYCAPTURESEQUENCE_Pressed) return;
    mtp_sony_send_command16(device, CMD_FullPress, BUTTON_Release);
    mtp_sony_send_command16(device, CMD_HalfPress, BUTTON_Release);
    device.sony.capture_sequence = SONYCAPTURESEQUENCE_Released;
    log_sequence(device, SONYCAPTURESEQUENCE_Pressed, SONYCAPTURESEQUENCE_Released);
}

// A property the camera does not list keeps the binding that bindStandard gave it, because the
// return comes before the reset.
void bind_exposure(mtpdevice_t& device, u8 type, u16 code) {
    if (!sony_listed_property(device, code)) return;
    MtpProperty& property = device.camera_properties[type];
    property.reset();
    property.primary = code;
    property.secondary = MTPPROPERTYCODE_None;
    property.refresh = mtp_generic_enum_refresh;
    property.select = mtp_generic_enum_select;
    // Only a camera that reported exactly NEWEST_PROTOCOL steps through the generic enum code; any
    // other version steps through mtp_sony_step_property.
    property.step_hook =
        device.sony.protocol_version == NEWEST_PROTOCOL ? mtp_generic_enum_step : mtp_sony_step_property;
    property.compute_str = mtp_sony_compute_str;
}

// Resets the entry before filling it, so nothing from the standard binding survives, and
// compute_str has to be set again here.
MtpProperty& bind(mtpdevice_t& device, u8 type, u16 primary, u16 secondary, MtpProperty::refresh_fn refresh,
                  MtpProperty::select_fn select) {
    MtpProperty& property = device.camera_properties[type];
    property.reset();
    property.primary = primary;
    property.secondary = secondary;
    property.refresh = refresh;
    property.select = select;
    property.step_hook = mtp_generic_enum_step;
    property.compute_str = mtp_sony_compute_str;
    return property;
}

// The settings that combine properties or have none of their own.
void bind_combined(mtpdevice_t& device) {
    // A listed file format takes precedence over compression. Both branches bind the same two
    // properties and the same refresh, and differ only in the function that writes a selection.
    if (sony_listed_property(device, PROP_ImageSize) && sony_listed_property(device, PROP_FileFormat)) {
        bind(device, CAMERAPROPERTYTYPE_Quality, PROP_Compression, PROP_ImageSize, mtp_sony_refresh_quality,
             mtp_sony_select_quality_fileformat);
    } else if (sony_listed_property(device, PROP_ImageSize) &&
               sony_listed_property(device, PROP_Compression)) {
        bind(device, CAMERAPROPERTYTYPE_Quality, PROP_Compression, PROP_ImageSize, mtp_sony_refresh_quality,
             mtp_sony_select_quality);
    }
    if (sony_listed_property(device, PROP_ColourTemperature)) {
        bind(device, CAMERAPROPERTYTYPE_ColourTemperature, PROP_ColourTemperature, MTPPROPERTYCODE_None,
             mtp_sony_refresh_colour_temperature, mtp_generic_enum_select);
    }
    // Storage is bound without consulting the property list, unlike the other settings in this
    // function.
    bind(device, CAMERAPROPERTYTYPE_Storage, PROP_StorageMode, MTPPROPERTYCODE_None, mtp_sony_refresh_storage,
         mtp_sony_select_storage);
    // Pixel shift needs both properties, the photo count as primary and the shoot status as
    // secondary; with just one of them listed, the standard binding stays.
    if (sony_listed_property(device, PROP_PXShootStatus) && sony_listed_property(device, PROP_PXPhotos)) {
        bind(device, CAMERAPROPERTYTYPE_PixelShiftMode, PROP_PXPhotos, PROP_PXShootStatus,
             mtp_sony_refresh_pixel_shift, mtp_sony_select_pixel_shift);
    }
}

// Puts the value in the data phase, as one byte for width 1 and as 16 bits for any other width,
// and passes the command code as the only parameter. Returns false without a transfer if the
// operation is not listed or the buffer cannot be filled.
bool send_command(mtpdevice_t& device, u16 code, u64 value, u32 width) {
    if (!sony_listed_operation(device, OP_SendDeviceCommand)) return false;
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    const bool filled = mtpbuffer_reset(buffer) && (width == 1 ? mtpbuffer_write_u8(buffer, u8(value))
                                                               : mtpbuffer_write_u16(buffer, u16(value)));
    if (!filled) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to fill PTP transfer buffer",
                   sony_name(device));
        return false;
    }
    return mtp_device_write(device, buffer, OP_SendDeviceCommand, sony_params({code}));
}

} // namespace

// Prefers the serial in the camera record and falls back to the one in the device info while the
// first is null or empty, so log lines have a name early in setup too.
const char* sony_name(const mtpdevice_t& device) {
    if (device.camera.serial.cstr && device.camera.serial.cstr[0])
        return loggable_cstr(device.camera.serial.cstr);
    return loggable_cstr(device.device_info.serial_number.cstr);
}

// count ends up as the number of values given, zeros included: {phase, 0, 0} yields three
// parameters. The loop does not check the capacity of params.values, so callers must keep the list
// within it.
mtpparams_t sony_params(std::initializer_list<u32> values) {
    mtpparams_t params{};
    for (const u32 value : values) {
        params.values[params.count++] = value;
    }
    return params;
}

bool sony_listed_operation(const mtpdevice_t& device, u16 code) {
    return mtpdeviceinfo_has_operation(device.device_info, code);
}

bool sony_listed_property(const mtpdevice_t& device, u16 code) {
    return mtpdeviceinfo_has_property(device.device_info, code);
}

// Skips a code that is already listed, which keeps the lists free of repeats when the handshake
// runs again on reconnect. A real append clears is_sorted, since the new code may land out of
// order.
void sony_add_code(array_t<u16>& list, u16 code) {
    for (const u16 listed : list) {
        if (listed == code) return;
    }
    array_append(list, code);
    list.is_sorted = false;
}

// The result is always false, so a parser can log the failing field and return in one statement.
bool sony_parse_failed(const mtppropertyinfo_t& prop, const char* field) {
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PTP propertyinfo: %s (%s)", field,
               string_cstr(mtp_property_name(prop.protocol, prop.code)));
    return false;
}

// Frees the values and the dataset before giving the dataset an empty form, which leaves the entry
// ready to be parsed again. The code and protocol fields are left alone, so the entry keeps its
// identity.
void sony_reset_entry(mtppropertyinfo_t& prop) {
    prop.is_valid = 0;
    prop.getset = 0;
    prop.formflag = 0;
    prop.datatype = 0;
    mtpvalue_free(prop.default_value);
    mtpvalue_free(prop.current_value);
    mtpdataset_free(prop.dataset);
    mtpdataset_init(prop.dataset, MTPPROPERTYFORM_None, MTPDATATYPE_UNDEFINED);
}

// The assignment overwrites the whole struct, so the timers must be initialised after it, not
// before.
void mtpsony_init(mtpsony_t& sony) {
    sony = mtpsony_t{};
    timer_init(sony.capture_timer);
    timer_init(sony.powerzoom_timer);
}

// ---- setup ----

void mtp_sony_setup(mtpdevice_t& device) {
    QM_ASSERT_AS(device.protocol == MTPPROTOCOL_SonyAlpha, "obj.protocol == MTPPROTOCOL_SonyAlpha");
    mtpdevicehooks_t hooks{};
    hooks.connect = mtp_sony_connect;
    hooks.close = mtp_sony_close;
    hooks.read_devicepropdesc = mtp_generic_read_devicepropdesc;
    hooks.read_devicepropvalue = mtp_generic_read_devicepropvalue;
    hooks.write_devicepropvalue = mtp_generic_write_devicepropvalue;
    hooks.poll_events = mtp_sony_poll_events;
    hooks.handle_event = mtp_sony_handle_event;
    hooks.capture = mtp_generic_capture;
    hooks.download_object = mtp_generic_download_object;
    hooks.discard_object = mtp_generic_discard_object;
    hooks.delete_object = mtp_generic_delete_object;
    hooks.format_cards = mtp_generic_format_cards;
    hooks.set_shutter_button = mtp_sony_set_shutter_button;
    hooks.query_storage = mtp_generic_query_storage;
    hooks.compute_str = mtp_sony_compute_str;
    hooks.record_error = mtp_sony_record_error;
    hooks.record_zero_read = mtp_sony_record_zero_read;
    // Every slot is written, the empty ones too (also on a setup after DeviceInfoChanged).
    device.hooks = hooks;

    // The handshake must come before the tests below, because it appends the camera's extended
    // codes to the lists they read. Tested earlier, those codes would seem unsupported and the
    // generic hooks would stay.
    handshake(device);

    mtpdevicehooks_t& h = device.hooks;
    // Either operation is enough to switch to the Sony reader; with neither, the generic one set
    // above remains.
    if (sony_listed_operation(device, OP_GetDevicePropDescEx) ||
        sony_listed_operation(device, OP_GetDevicePropValues)) {
        h.read_devicepropdesc = mtp_sony_read_devicepropdesc;
    }
    if (sony_listed_operation(device, OP_GetDevicePropValueEx) ||
        sony_listed_operation(device, OP_GetDevicePropValues)) {
        h.read_devicepropvalue = mtp_sony_read_devicepropvalue;
    }
    if (sony_listed_operation(device, OP_SetDevicePropValueEx)) {
        h.write_devicepropvalue = mtp_sony_write_devicepropvalue;
    }
    // capture has a generic fallback, but autofocus has none, so that slot stays empty on a camera
    // without device commands.
    if (sony_listed_operation(device, OP_SendDeviceCommand)) {
        h.capture = mtp_sony_capture;
        h.autofocus = mtp_sony_autofocus;
    }
    if (sony_listed_operation(device, OP_GetPartialObject)) {
        h.save_object = mtp_generic_save_object;
    }
    // The Sony battery property wins when both are listed. With neither, update_battery stays
    // empty.
    if (sony_listed_property(device, PROP_SonyBattery)) {
        h.update_battery = mtp_sony_update_battery;
    } else if (sony_listed_property(device, PROP_BatteryLevel)) {
        h.update_battery = mtp_generic_update_battery;
    }
    if (sony_listed_property(device, PROP_DateTime)) {
        h.read_clock = mtp_generic_read_clock;
        h.write_clock = mtp_generic_write_clock;
    }
    // This model gets no live view hooks at all, whatever properties it lists; zoom hooks are
    // added only where live view itself is available.
    if (device.model != MODEL_a6000) {
        h.enable_liveview = mtp_sony_enable_liveview;
        h.update_liveview = mtp_sony_update_liveview;
        h.get_liveview_image = mtp_sony_get_liveview_image;
        if (sony_listed_property(device, PROP_LiveviewZoom)) {
            h.enable_liveview_zoom = mtp_sony_enable_liveview_zoom;
            h.set_liveview_position = mtp_sony_set_liveview_position;
        }
    }
    // This test sits outside the model check, so the excluded model can still get the focus and
    // power zoom hooks.
    if (sony_listed_operation(device, OP_SendDeviceCommand)) {
        h.move_liveview_focus = mtp_sony_move_liveview_focus;
        h.powerzoom_to = mtp_sony_powerzoom_to;
        h.powerzoom_move = mtp_sony_powerzoom_move;
        h.powerzoom_stop = mtp_sony_powerzoom_stop;
    }

    // Every setting gets its standard binding first, and the calls after the loop replace those
    // the camera handles differently. Run in the other order, bindStandard would undo the Sony
    // bindings.
    for (MtpProperty& property : device.camera_properties) {
        property.bindStandard(device);
        property.compute_str = mtp_sony_compute_str;
    }
    bind_exposure(device, CAMERAPROPERTYTYPE_Aperture, PROP_FNumber);
    bind_exposure(device, CAMERAPROPERTYTYPE_ShutterSpeed, PROP_ShutterSpeed);
    bind_exposure(device, CAMERAPROPERTYTYPE_ISO, PROP_ISO);
    bind_exposure(device, CAMERAPROPERTYTYPE_Exposure, PROP_ExposureBias);
    bind_combined(device);
}

// ---- connection ----

bool mtp_sony_set_pc_mode(mtpdevice_t& device, u32 phase) {
    // The operation runs as a read, but the buffer is never looked at; only the success of the
    // transfer is returned.
    if (!sony_listed_operation(device, OP_SetPCMode)) return false;
    MtpContext context;
    return mtp_device_read(device, context.buffer(), OP_SetPCMode, sony_params({phase, 0, 0}));
}

// The reply holds a 16-bit version followed by two arrays of 16-bit codes. The offset runs on from
// one to the next, so the second array is tried only if the first was read. Missing arrays are no
// failure: once the version is stored the result is true.
bool mtp_sony_read_device_info_ex(mtpdevice_t& device) {
    if (!sony_listed_operation(device, OP_GetDeviceInfoEx)) return false;
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetDeviceInfoEx, sony_params({NEWEST_PROTOCOL}))) return false;
    u64 offset = 0;
    u16 version = 0;
    if (!mtpbuffer_read_u16(buffer, offset, version)) return false;
    device.sony.protocol_version = version;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sony protocol version: %u", sony_name(device),
               u32(version));
    ArrayScope<u16> first;
    if (mtpbuffer_read_u16_array(buffer, offset, first)) {
        for (const u16 code : first)
            mtp_sony_map_code(device, code);
        ArrayScope<u16> second;
        if (mtpbuffer_read_u16_array(buffer, offset, second)) {
            for (const u16 code : second)
                mtp_sony_map_code(device, code);
        }
    }
    return true;
}

void mtp_sony_map_code(mtpdevice_t& device, u16 code) {
    sony_map_code(device, code, "Sony");
}

void sony_map_code(mtpdevice_t& device, u16 code, const char* family) {
    // The mask drops the top bit, so vendor codes land with their standard counterparts: 0xD213
    // and 0x5001 both give 0x5000 (properties), 0xC203 gives 0x4000 (events) and 0x9207 gives
    // 0x1000 (operations). A code such as 0x2002 gives 0x2000 and is only logged.
    switch (code & 0x7000) {
    case 0x5000:
        sony_add_code(device.device_info.supported_properties, code);
        break;
    case 0x4000:
        sony_add_code(device.device_info.supported_events, code);
        break;
    case 0x1000:
        sony_add_code(device.device_info.supported_operations, code);
        break;
    default:
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "unmapped %s code: %x", family, u32(code));
        break;
    }
}

bool mtp_sony_send_command16(mtpdevice_t& device, u16 code, u16 value) {
    return send_command(device, code, value, 2);
}

bool mtp_sony_send_command8(mtpdevice_t& device, u16 code, u8 value) {
    return send_command(device, code, value, 1);
}

bool mtp_sony_connect(mtpdevice_t& device) {
    mtpsony_t& sony = device.sony;
    // Clears what an earlier session may have left, so the first poll does not find a sequence to
    // finish.
    sonywalk_clear(sony.walk);
    sony.capture_sequence = SONYCAPTURESEQUENCE_Idle;
    sony.capture_ok = false;
    timer_stop(sony.capture_timer);
    timer_stop(sony.powerzoom_timer);
    sony.powerzoom_direction = 6;
    // Set by mtp_sony_close, so reconnecting without a new setup still puts the camera through the
    // handshake. The flag is cleared first, which makes it one attempt per close.
    if (sony.redo_handshake) {
        sony.redo_handshake = false;
        handshake(device);
    }
    if (sony_listed_operation(device, OP_GetDevicePropValues)) {
        mtp_sony_read_all_properties(device);
    }
    if (device.hooks.set_shutter_button) {
        camera_set_shutter_button(device, true, SHUTTERBUTTON_Off);
    }
    // The powerzoom_to hook stands for device command support here. A failed write of the scale
    // does not fail the connect.
    if (device.hooks.powerzoom_to) {
        MtpValue scale;
        mtpvalue_set_type(scale, MTPDATATYPE_UINT32);
        scale.bits = ZOOM_SCALE_Default;
        mtp_device_write_property(device, PROP_ZoomScale, scale);
        mtpvalue_free(scale);
    }
    // A negative size becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    device.camera.liveview.sensor_width = u32(device.sensor_width > 0 ? device.sensor_width : 0);
    device.camera.liveview.sensor_height = u32(device.sensor_height > 0 ? device.sensor_height : 0);
    return true;
}

void mtp_sony_close(mtpdevice_t& device) {
    mtpsony_t& sony = device.sony;
    sonywalk_clear(sony.walk);
    camera_set_powerzoom_position(device, device.camera.powerzoom.position, -1);
    sony.powerzoom_reversals = 0;
    sony.powerzoom_direction = 6;
    timer_stop(sony.powerzoom_timer);
    timer_stop(sony.capture_timer);
    sony.capture_sequence = SONYCAPTURESEQUENCE_Idle;
    // Both releases are sent whatever the capture sequence was, since a half press may also come
    // from autofocus or the user's button. The full press is released first, and CMD_Close goes
    // out last.
    mtp_sony_send_command16(device, CMD_FullPress, BUTTON_Release);
    mtp_sony_send_command16(device, CMD_HalfPress, BUTTON_Release);
    if (device.camera.shutterbutton.is_supported) {
        camera_set_shutter_button(device, true, SHUTTERBUTTON_Off);
    }
    sony.redo_handshake = true;
    mtp_sony_send_command16(device, CMD_Close, 2);
}

void mtp_sony_update_battery(mtpdevice_t& device) {
    mtppropertyinfo_t* prop = mtp_device_find_property(device, PROP_SonyBattery);
    s32 value = 0;
    if (prop == nullptr || !prop->is_valid || !mtp_device_integer_value(device, *prop, value)) {
        camera_set_battery(device, POWERSOURCE_Unknown, 0);
        return;
    }
    // Only the low byte counts. 100 (0x64) is reported as battery power at level 100, while 0xFF
    // gives 255, which is above 100 and so means mains power.
    const s32 level = value & 0xFF;
    camera_set_battery(device, level <= 100 ? POWERSOURCE_Battery : POWERSOURCE_AC, level);
}

bool mtp_sony_record_error(mtpdevice_t& device, u16 operation, u16 response) {
    // A general error in answer to the PC-mode operation returns false without reaching the
    // generic error accounting; other errors are passed on.
    if (operation == OP_SetPCMode && response == RC_GeneralError) return false;
    return mtp_generic_record_error(device, operation, response);
}

bool mtp_sony_record_zero_read(mtpdevice_t& device, u16 operation) {
    // An empty read of object info is likewise kept out of the generic accounting.
    if (operation == OP_GetObjectInfo) return false;
    return mtp_generic_record_zero_read(device, operation);
}

// ---- capture, autofocus, shutter button ----

bool mtp_sony_capture(mtpdevice_t& device) {
    mtpsony_t& sony = device.sony;
    // Left Idle until both presses have succeeded, so a failed start leaves nothing for the poll
    // cycle to finish or release.
    sony.capture_sequence = SONYCAPTURESEQUENCE_Idle;
    sony.capture_ok = false;
    if (!mtp_sony_send_command16(device, CMD_HalfPress, BUTTON_Press)) return false;
    mtp_device_notify_owner(device);
    if (!mtp_sony_send_command16(device, CMD_FullPress, BUTTON_Press)) {
        // The half press already went through, so it is taken back here; release_buttons would do
        // nothing while the sequence is still Idle.
        mtp_sony_send_command16(device, CMD_HalfPress, BUTTON_Release);
        return false;
    }
    sony.capture_sequence = SONYCAPTURESEQUENCE_Pressed;
    // The timer is both the time limit and the end signal: stopping it early makes the poll cycle
    // finish the capture.
    timer_start(sony.capture_timer, CAPTURE_LIMIT_S, TimeUnit::Seconds);
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] Sony capture sequence started: -> %d",
               sony_name(device), s32(sony.capture_sequence));
    return true;
}

bool mtp_sony_autofocus(mtpdevice_t& device) {
    mtppropertyinfo_t* mode = mtp_device_property_updated(device, PROP_FocusMode, true);
    s32 focus_mode = 0;
    // Focus mode 1 refuses the autofocus before anything is sent. A mode that is missing or has no
    // integer value does not block it.
    if (mode != nullptr && mtp_device_integer_value(device, *mode, focus_mode) && focus_mode == 1)
        return false;
    // The half press stays down after this returns; the poll cycle releases it on a result or when
    // the timer ends.
    if (!mtp_sony_send_command16(device, CMD_HalfPress, BUTTON_Press)) return false;
    timer_start(device.autofocus_timer, AUTOFOCUS_LIMIT_S, TimeUnit::Seconds);
    return true;
}

bool mtp_sony_set_shutter_button(mtpdevice_t& device, u8 state) {
    const u8 current = device.camera.shutterbutton.state;
    QM_ASSERT_AS(current < SHUTTERBUTTON_Count, "current < SHUTTERBUTTON_Count");
    if (current >= SHUTTERBUTTON_Count || state >= SHUTTERBUTTON_Count) return false;
    // Asking for the current state succeeds without sending a command.
    if (current == state) return true;
    bool ok = false;
    // Moves pass through the half press in order: Off to Full sends half then full, Full to Off
    // releases full then half, and Full to Half releases only the full press. The second command
    // is skipped if the first fails, and the new state is recorded only when all of them
    // succeeded.
    if (current == SHUTTERBUTTON_Off) {
        ok = mtp_sony_send_command16(device, CMD_HalfPress, BUTTON_Press);
        if (ok && state == SHUTTERBUTTON_Full)
            ok = mtp_sony_send_command16(device, CMD_FullPress, BUTTON_Press);
    } else if (current == SHUTTERBUTTON_Half) {
        ok = state == SHUTTERBUTTON_Full ? mtp_sony_send_command16(device, CMD_FullPress, BUTTON_Press)
                                         : mtp_sony_send_command16(device, CMD_HalfPress, BUTTON_Release);
    } else {
        ok = mtp_sony_send_command16(device, CMD_FullPress, BUTTON_Release);
        if (ok && state == SHUTTERBUTTON_Off)
            ok = mtp_sony_send_command16(device, CMD_HalfPress, BUTTON_Release);
    }
    if (!ok) return false;
    camera_set_shutter_button(device, true, ShutterButton(state));
    return true;
}

void mtp_sony_poll_events(mtpdevice_t& device) {
    mtpsony_t& sony = device.sony;
    // Queued events are drained first, so what they change, such as capture_ok or a stopped timer,
    // is seen by the checks further down in the same poll.
    if (device.pop_event_fn) {
        mtpdeviceevent_t event;
        while (device.pop_event_fn(event, device.user_data)) {
            mtp_device_handle_event(device, event.code, sony_params({event.param}));
        }
    }
    if (sony_listed_operation(device, OP_GetDevicePropValues)) {
        mtp_sony_read_all_properties(device);
    }

    if (device.camera.autofocus.is_pending) {
        // A result the camera describes as text is no result: the autofocus waits for its timer.
        mtppropertyinfo_t* result = mtp_device_property_updated(device, PROP_FocusResult, true);
        s32 value = 0;
        const bool known = result && mtp_device_integer_value(device, *result, value);
        // 2 and 6 end the autofocus as a success, 3 and 5 as a failure. Any other value, such as
        // 1, keeps waiting until the timer ends, which counts as a failure. Each of these endings
        // releases the half press.
        if (known && (value == 2 || value == 6)) {
            mtp_sony_send_command16(device, CMD_HalfPress, BUTTON_Release);
            mtp_device_autofocus_finished(device, true);
        } else if (known && (value == 3 || value == 5)) {
            mtp_sony_send_command16(device, CMD_HalfPress, BUTTON_Release);
            mtp_device_autofocus_finished(device, false);
        } else if (!timer_is_running(device.autofocus_timer)) {
            mtp_sony_send_command16(device, CMD_HalfPress, BUTTON_Release);
            mtp_device_autofocus_finished(device, false);
        }
    }

    // A count the camera describes as text is no count, as when the camera does not list it.
    mtppropertyinfo_t* pending = mtp_device_property_updated(device, PROP_PendingTransfers, true);
    s32 count = 0;
    if (pending && mtp_device_integer_value(device, *pending, count)) {
        const u32 value = u32(count);
        // A count with 0x8000 or more, such as 0x8001, announces a shot under SHOT_HANDLE, while 3
        // does nothing here. The handle check keeps the same shot from being added again on later
        // polls while the device still holds it.
        if (value >= 0x8000 && !mtp_device_holds_handle(device, SHOT_HANDLE)) {
            if (mtp_device_object_added(device, SHOT_HANDLE, true) && device.camera.capture.is_pending) {
                sony.capture_ok = true;
                release_buttons(device);
            }
        } else if (value == 0 && sony.capture_ok && device.camera.capture.is_pending) {
            // The shot was taken and no transfer is left. Stopping the timer lets the block below
            // finish the capture within this poll.
            timer_stop(sony.capture_timer);
        }
    }

    if (sony.capture_sequence != SONYCAPTURESEQUENCE_Idle && !timer_is_running(sony.capture_timer)) {
        release_buttons(device);
        // Read after the release, so a capture that timed out while Pressed is logged here as
        // Released to Idle; release_buttons has already logged the step before.
        const u32 from = sony.capture_sequence;
        // Idle is stored before the capture is reported finished, so a new sequence begun during
        // that call would not be overwritten. capture_ok is still false if nothing confirmed a
        // photo, and the capture is then reported as failed.
        sony.capture_sequence = SONYCAPTURESEQUENCE_Idle;
        if (device.camera.capture.is_pending) {
            mtp_device_capture_finished(device, sony.capture_ok);
        }
        log_sequence(device, from, SONYCAPTURESEQUENCE_Idle);
    }

    if (device.camera.powerzoom.is_pending) {
        mtp_sony_powerzoom_step(device);
    }
    const cameraliveview_t& lv = device.camera.liveview;
    // While zoomed live view is on, the stored zoom value is written again on every poll, but not
    // during a pending capture.
    if (lv.is_enabled && !device.camera.capture.is_pending && lv.zoom_is_enabled &&
        sony_listed_property(device, PROP_LiveviewZoom)) {
        MtpValue zoom;
        mtpvalue_set_type(zoom, MTPDATATYPE_UINT64);
        zoom.bits = sony.liveview_zoom_value;
        mtp_device_write_property(device, PROP_LiveviewZoom, zoom);
        mtpvalue_free(zoom);
    }
}

void mtp_sony_handle_event(mtpdevice_t& device, u16 code, u32 param) {
    mtpsony_t& sony = device.sony;
    switch (code) {
    case EVENT_ObjectAdded:
        // The last argument marks the shot handle, matching the true that the poll cycle passes
        // for SHOT_HANDLE.
        mtp_device_object_added(device, param, param == SHOT_HANDLE);
        // The capture's last file arrived: the capture has its photos. Without CaptureComplete this
        // also ends the wait; with it, that event does.
        if (device.camera.capture.is_pending && device.photos_since_last_capture == 0) {
            sony.capture_ok = true;
            if (!mtpdeviceinfo_has_event(device.device_info, EVENT_CaptureComplete)) {
                timer_stop(sony.capture_timer);
            }
        }
        break;
    case EVENT_CaptureComplete:
        // Only ends the wait. It does not set capture_ok, so a completed capture with no confirmed
        // photo can still end as failed.
        if (device.camera.capture.is_pending) timer_stop(sony.capture_timer);
        break;
    case EVENT_DevicePropChanged:
        // The property is not read here; its code, cut to 16 bits, is just queued in
        // refresh_codes.
        array_append(device.refresh_codes, u16(param));
        break;
    case EVENT_RequestObjectTransfer:
        // With storage set to the card, the transfer request itself counts as proof of the shot,
        // and the buttons are let go. The timer keeps running, so the capture ends later, through
        // CaptureComplete, a zero transfer count or the time limit.
        if (device.storage_mode == STORAGEMODE_Card && device.camera.capture.is_pending) {
            sony.capture_ok = true;
            release_buttons(device);
        }
        break;
    default:
        break;
    }
}

} // namespace qm
