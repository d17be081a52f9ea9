// The Sony UMC driver's setup and properties: the SDIO umc_handshake and the extension's codes, the
// controls, the all-properties dataset read every poll, the bulb state and zoom position derived
// from it, the settings' bindings, Sony UMC value texts, battery and clock.

#include "mtpsony_internal.h"

#include "qm/mtp/sony/mtpumc.h"

#include "qm/camera/camera.h"
#include "qm/core/array.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpnames.h"
#include "qm/mtp/mtpproperty.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "qm/mtp/sony/mtpsony.h"

#include <cstring>

namespace qm {

namespace {

// The operation codes and the property codes share the 16-bit space but go through different
// checks: the first five are tested with sony_listed_operation, most of the PROP_ codes with
// sony_listed_property, and the latter decide which settings are bound.
constexpr u16 OP_GetAllExtDevicePropInfo = 0x96F6;
constexpr u16 OP_ControlDevice = 0x96F8;
constexpr u16 OP_SetExtDevicePropValue = 0x96FA;
constexpr u16 OP_GetExtDeviceInfo = 0x96FD;
constexpr u16 OP_Connect = 0x96FE;
constexpr u16 PROP_UmcDriveMode = 0xD6B0;
constexpr u16 PROP_UmcDateTime = 0xD6B1;
constexpr u16 PROP_AspectRatio = 0xD6B3;
constexpr u16 PROP_UmcImageSize = 0xD6B7;
constexpr u16 PROP_UmcWhiteBalance = 0xD6B8;
constexpr u16 PROP_UmcCompression = 0xD6B9;
constexpr u16 PROP_UmcZoomInfo = 0xD6BF;
constexpr u16 PROP_ExposureCompensation = 0xD6C3;
constexpr u16 PROP_UmcFNumber = 0xD6C5;
constexpr u16 PROP_ExposureMode = 0xD6CC;
constexpr u16 PROP_SaveMedia = 0xD6CF;
constexpr u16 PROP_BatteryRemaining = 0xD6E7;
constexpr u16 PROP_UmcShutterSpeed = 0xD6EA;
constexpr u16 PROP_UmcColourTemperature = 0xD6F0;
constexpr u16 PROP_BatteryLevelIndicator = 0xD6F1;
constexpr u16 PROP_UmcISO = 0xD6F2;
// The single parameter of GetExtDeviceInfo in read_ext_device_info.
constexpr u32 EXT_INFO_VERSION = 200;
// The two times belong together: retries are spaced 500 ms apart, so 5000 ms allows ten waits and
// therefore at most eleven reads of the code lists.
constexpr s64 HANDSHAKE_LIMIT_MS = 5000;
constexpr s64 HANDSHAKE_RETRY_MS = 500;

// All five operations must be listed before mtp_umc_setup swaps in the UMC hooks, because those
// hooks use them without asking again. With one missing the device keeps the generic hooks. The
// handshake itself asks for just two of them.
bool has_sdio_set(const mtpdevice_t& device) {
    for (const u16 code : {OP_Connect, OP_ControlDevice, OP_GetExtDeviceInfo, OP_GetAllExtDevicePropInfo,
                           OP_SetExtDevicePropValue}) {
        if (!sony_listed_operation(device, code)) return false;
    }
    return true;
}

// One phase of the handshake; the phase number is the first parameter and the other two are zero.
// The data that comes back lands in the context's buffer and is not looked at, so the result tells
// only whether the transfer succeeded.
bool sdio_connect(mtpdevice_t& device, u32 phase) {
    MtpContext context;
    return mtp_device_read(device, context.buffer(), OP_Connect, sony_params({phase, 0, 0}));
}

// GetExtDeviceInfo(200): the codes merged only when version and both lists were read whole.
bool read_ext_device_info(mtpdevice_t& device) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetExtDeviceInfo, sony_params({EXT_INFO_VERSION}))) return false;
    u64 offset = 0;
    u16 version = 0;
    ArrayScope<u16> first;
    ArrayScope<u16> second;
    // The reads share one running offset, so their order is the layout: version, first list,
    // second list. Both lists are complete before the first code is mapped, so a reply cut short
    // leaves the device's codes untouched and the handshake can simply ask again.
    if (!mtpbuffer_read_u16(buffer, offset, version) || !mtpbuffer_read_u16_array(buffer, offset, first) ||
        !mtpbuffer_read_u16_array(buffer, offset, second)) {
        return false;
    }
    for (const u16 code : first)
        mtp_umc_map_code(device, code);
    for (const u16 code : second)
        mtp_umc_map_code(device, code);
    return true;
}

// Phases 1 and 2 come first, then the code lists are requested until they parse, and phase 3
// follows once they have been merged. Nothing is returned: when a step fails, the device goes on
// with the codes it had, and the checks in mtp_umc_setup then decide which hooks and settings it
// gets.
void umc_handshake(mtpdevice_t& device) {
    if (!sony_listed_operation(device, OP_Connect) || !sony_listed_operation(device, OP_GetExtDeviceInfo))
        return;
    if (!sdio_connect(device, 1) || !sdio_connect(device, 2)) return;
    timer_t limit{};
    timer_init(limit);
    timer_start(limit, HANDSHAKE_LIMIT_MS, TimeUnit::Milliseconds);
    // Bounded by the waits as well, so that a clock that stands still cannot keep it going.
    for (s64 waited = 0;; waited += HANDSHAKE_RETRY_MS) {
        // A camera that is not ready yet makes this read fail, which is the reason for the loop.
        // The read comes before the limit check, so at least one attempt is made. The result of
        // phase 3 is not used, as the codes are already merged by then.
        if (read_ext_device_info(device)) {
            sdio_connect(device, 3);
            break;
        }
        // With a clock that stands still, waited runs 0, 500, 1000 and so on up to 5000; the loop
        // then ends after the eleventh read without another sleep.
        if (!timer_is_running(limit) || waited >= HANDSHAKE_LIMIT_MS) break;
        time_sleep(HANDSHAKE_RETRY_MS, TimeUnit::Milliseconds);
    }
    timer_term(limit);
}

// The record after its code: data type, getset, is_enabled, default and current value, form.
bool parse_record(mtppropertyinfo_t& prop, const mtpbuffer_t& buffer, u64& offset) {
    sony_reset_entry(prop);
    if (!mtpbuffer_read_u16(buffer, offset, prop.datatype)) return sony_parse_failed(prop, "datatype");
    if (!mtpbuffer_read_u8(buffer, offset, prop.getset)) return sony_parse_failed(prop, "getset");
    // Read to move the offset past the byte; the value is not stored.
    u8 is_enabled = 0;
    mtpbuffer_read_u8(buffer, offset, is_enabled);
    // The types must be set before the values are read, because the record carries the data type
    // once and the two values follow as bare data.
    mtpvalue_set_type(prop.default_value, prop.datatype);
    mtpvalue_set_type(prop.current_value, prop.datatype);
    if (!mtpbuffer_read_value(buffer, offset, prop.default_value))
        return sony_parse_failed(prop, "default_value");
    if (!mtpbuffer_read_value(buffer, offset, prop.current_value))
        return sony_parse_failed(prop, "current_value");
    if (!mtpbuffer_read_u8(buffer, offset, prop.formflag)) return sony_parse_failed(prop, "formflag");
    // The form's layout depends on both the form flag and the data type, so the dataset is
    // prepared with them before its content is read.
    mtpdataset_init(prop.dataset, prop.formflag, prop.datatype);
    if (!mtpdataset_read(prop.dataset, buffer, offset)) return sony_parse_failed(prop, "dataset");
    prop.desc_code = prop.code;
    prop.is_valid = 1;
    // The record brings description and value together, so both are fresh. That is why the two
    // single-property read hooks below have nothing to fetch.
    prop.value_stale = 0;
    prop.desc_stale = 0;
    ++prop.read_count;
    prop.desc_stamp.advance();
    prop.value_stamp.advance();
    // A colour temperature given as minimum, maximum and step is rewritten as the list of its
    // values, because bind_settings gives this setting the enumeration select and step functions.
    // The form must change along with the values, or the list would still be taken for a range.
    if (prop.code == PROP_UmcColourTemperature && prop.dataset.form == MTPPROPERTYFORM_Range) {
        mtpdataset_expand_range(prop.dataset);
        prop.dataset.form = MTPPROPERTYFORM_Enumeration;
    }
    return true;
}

// The record callback handed to sony_walk_records. The property entry comes in already chosen, so
// the code at the head of the record is read here just to bring the offset to the data type that
// parse_record expects.
bool read_umc_record(mtpdevice_t&, mtppropertyinfo_t& prop, const mtpbuffer_t& buffer, u64& offset) {
    u16 code = 0;
    return mtpbuffer_read_u16(buffer, offset, code) && parse_record(prop, buffer, offset);
}

// The change callback for sony_walk_records. A code without a known name is logged as four hex
// digits, such as d6c6, so that unnamed properties can still be told apart in the log.
void umc_log_value_change(mtpdevice_t& device, const mtppropertyinfo_t& prop, const string_t& text) {
    string_t name;
    string_init(name);
    if (mtp_property_has_name(prop.protocol, prop.code)) {
        string_copy(name, mtp_property_name(prop.protocol, prop.code));
    } else {
        string_format(name, "%04x", u32(prop.code));
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] PTP property value: %s - %s", sony_name(device),
               loggable(name).c_str(), loggable(text).c_str());
    string_term(name);
}

// The values are thousandths of a stop in camera thirds, so 300 stands for 0.3 and 700 for 0.7.
// Anything outside the table gives null, which umc_text turns into false so that the generic text
// is used instead.
const char* exposure_compensation_text(s16 value) {
    switch (value) {
    case 0:
        return "0.0";
    case 300:
        return "0.3";
    case 700:
        return "0.7";
    case 1000:
        return "1.0";
    case 1300:
        return "1.3";
    case 1700:
        return "1.7";
    case 2000:
        return "2.0";
    case 2300:
        return "2.3";
    case 2700:
        return "2.7";
    case 3000:
        return "3.0";
    case -300:
        return "-0.3";
    case -700:
        return "-0.7";
    case -1000:
        return "-1.0";
    case -1300:
        return "-1.3";
    case -1700:
        return "-1.7";
    case -2000:
        return "-2.0";
    case -2300:
        return "-2.3";
    case -2700:
        return "-2.7";
    case -3000:
        return "-3.0";
    default:
        return nullptr;
    }
}

// One row of a value-to-text table. The texts are string literals, so the pointers returned by
// row_text stay valid for the whole run and need no freeing.
struct TextRow {
    u32 value;
    const char* text;
};

// A linear search that returns the first match, or null when the value is not listed. The value is
// compared in 64 bits, so a number above 32 bits cannot match a row by losing its upper half.
const char* row_text(const TextRow* rows, size_t count, u64 value) {
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].value == value) return rows[i].text;
    }
    return nullptr;
}

// Takes the row count from the array type, so a table can grow without a separate count to keep in
// step.
template <size_t N> const char* row_text(const TextRow (&rows)[N], u64 value) {
    return row_text(rows, N, value);
}

constexpr TextRow DRIVE_MODES[] = {{1, "Single Frame"},
                                   {0x8004, "10s Timer"},
                                   {0x8005, "2s Timer"},
                                   {0x8013, "Continuous"},
                                   {0x8014, "Speed Priority Continuous"}};
constexpr TextRow ASPECT_RATIOS[] = {{1, "3:2"}, {2, "16:9"}};
constexpr TextRow IMAGE_SIZES[] = {{1, "Large"}, {2, "Medium"}, {3, "Small"}};
// "Fluorsecent" as the camera's own menus spell it.
constexpr TextRow WHITE_BALANCES[] = {{2, "AUTO"},
                                      {4, "Daylight"},
                                      {6, "Tungsten"},
                                      {0x8002, "Fluorescent Cool White"},
                                      {0x8003, "Fluorsecent Day White"},
                                      {0x8004, "Fluorsecent Daylight"},
                                      {0x8010, "Cloudy"},
                                      {0x8012, "Custom Colour Temp"}};
// A text containing "RAW" has a second use: mtp_umc_select_quality searches the quality text for
// that word to choose the order of its writes.
constexpr TextRow COMPRESSIONS[] = {{2, "JPEG Normal"}, {3, "JPEG Fine"}, {19, "RAW + JPEG Normal"}};
constexpr TextRow FOCUS_MODES[] = {{1, "MF"}, {2, "AF Single"}, {0x8004, "AF Continuous"}};
constexpr TextRow EXPOSURE_MODES[] = {{1, "Manual"},
                                      {2, "Program"},
                                      {3, "Aperture Priority"},
                                      {4, "Shutter Priority"},
                                      {0x8000, "Intelligent AUTO"},
                                      {0x8001, "Superior AUTO"},
                                      {0x8050, "Movie Program"},
                                      {0x8051, "Movie Aperture Priority"},
                                      {0x8052, "Movie Shutter Priority"},
                                      {0x8053, "Movie Manual"},
                                      {0x8054, "Movie Intelligent AUTO"}};
constexpr TextRow SAVE_MEDIA[] = {{1, "Disk"}, {2, "Card"}};
// Row 1 is also what mtp_umc_update_battery tests to report external power; other values count as
// battery, including 14.
constexpr TextRow BATTERY_INDICATORS[] = {{1, "USB"}, {14, "Battery & USB"}};

// The UMC text of an integer value; false when the value has none here.
bool umc_text(string_t& text, u16 code, u64 bits, u16 type) {
    const char* fixed = nullptr;
    switch (code) {
    case PROP_UmcDriveMode:
        fixed = row_text(DRIVE_MODES, bits);
        break;
    case PROP_AspectRatio:
        fixed = row_text(ASPECT_RATIOS, bits);
        break;
    case PROP_UmcImageSize:
        fixed = row_text(IMAGE_SIZES, bits);
        break;
    case PROP_UmcWhiteBalance:
        fixed = row_text(WHITE_BALANCES, bits);
        break;
    case PROP_UmcCompression:
        fixed = row_text(COMPRESSIONS, bits);
        break;
    case PROP_ExposureCompensation:
        // Narrowed to 16 bits before the sign is applied, so the raw bits 0xFED4 become -300 and
        // find "-0.3".
        fixed = exposure_compensation_text(s16(u16(bits)));
        break;
    case PROP_UmcFNumber: {
        // The aperture is stored times 100. A signed type is cut to 32 bits and sign-extended; an
        // unsigned one is taken as it is.
        const s64 value = (type == MTPDATATYPE_INT8 || type == MTPDATATYPE_INT16 || type == MTPDATATYPE_INT32)
                              ? s64(s32(u32(bits)))
                              : s64(bits);
        // Whole stops lose the decimal: 280 gives "2.8", 1100 gives "11".
        if (value % 100 != 0) return string_format(text, "%.1f", double(value) / 100.0), true;
        return string_format(text, "%d", int(value / 100)), true;
    }
    case PROP_UmcFocusMode:
        fixed = row_text(FOCUS_MODES, bits);
        break;
    case PROP_ExposureMode:
        fixed = row_text(EXPOSURE_MODES, bits);
        break;
    case PROP_SaveMedia:
        fixed = row_text(SAVE_MEDIA, bits);
        break;
    case PROP_UmcShutterSpeed: {
        const u32 v = u32(bits);
        // Bulb must be tested before the value is split, as 0xFFFFFFFE would otherwise come out as
        // n = 65535 and print "6553.5". The word itself matters too: mtp_umc_read_all_properties
        // compares this text to detect bulb mode.
        if (v == 0xFFFFFFFE) return string_copy_cstr(text, "Bulb"), true;
        // The upper half is the numerator and the lower half the denominator. 0x000100FA is 1 and
        // 250, giving "1/250". Other numerators are taken as tenths of a second without looking at
        // the denominator: 0x0005000A gives "0.5" and 0x012C000A, with n = 300, gives "30".
        const u32 n = v >> 16;
        const u32 d = v & 0xFFFF;
        if (n == 1) return string_format(text, "%u/%u", 1u, d), true;
        if (n % 10 != 0) return string_format(text, "%.1f", double(n) / 10.0), true;
        return string_format(text, "%u", n / 10), true;
    }
    case PROP_UmcColourTemperature:
        return string_format(text, "%dK", s32(u32(bits))), true;
    case PROP_BatteryLevelIndicator:
        fixed = row_text(BATTERY_INDICATORS, bits);
        break;
    case PROP_UmcISO:
        // The marker for automatic ISO; without this test it would be printed as 16777215.
        if (u32(bits) == 0xFFFFFF) return string_copy_cstr(text, "AUTO"), true;
        return string_format(text, "%d", s32(u32(bits))), true;
    default:
        return false;
    }
    if (!fixed) return false;
    string_copy_cstr(text, fixed);
    return true;
}

// Replaces one setting's binding as a whole. The reset first drops what bindStandard left there,
// so no standard code or hook survives beside the UMC ones. The type is used directly as an index
// and must be a valid CAMERAPROPERTYTYPE value.
MtpProperty& umc_bind(mtpdevice_t& device, u8 type, u16 primary, u16 secondary,
                      MtpProperty::refresh_fn refresh, MtpProperty::select_fn select,
                      MtpProperty::step_fn step) {
    MtpProperty& property = device.camera_properties[type];
    property.reset();
    property.primary = primary;
    property.secondary = secondary;
    property.refresh = refresh;
    property.select = select;
    property.step_hook = step;
    property.compute_str = mtp_umc_compute_str;
    return property;
}

// Standard bindings go in first and UMC bindings replace them where the camera lists the code, so
// the order of the two stages matters. It must run after the handshake, since that is what merges
// the extension's codes into those checked here.
void bind_settings(mtpdevice_t& device) {
    for (MtpProperty& property : device.camera_properties) {
        property.bindStandard(device);
        // Set for settings that keep the standard binding too, so their values also pass through
        // the UMC texts.
        property.compute_str = mtp_umc_compute_str;
    }
    // Quality is a pair of size and compression, and the select function refuses to work without
    // both, so the binding needs both codes listed.
    if (sony_listed_property(device, PROP_UmcImageSize) &&
        sony_listed_property(device, PROP_UmcCompression)) {
        umc_bind(device, CAMERAPROPERTYTYPE_Quality, PROP_UmcCompression, PROP_UmcImageSize,
                 mtp_umc_refresh_quality, mtp_umc_select_quality, mtp_generic_enum_step);
    }
    if (sony_listed_property(device, PROP_UmcColourTemperature)) {
        umc_bind(device, CAMERAPROPERTYTYPE_ColourTemperature, PROP_UmcColourTemperature,
                 MTPPROPERTYCODE_None, mtp_umc_refresh_colour_temperature, mtp_generic_enum_select,
                 mtp_generic_enum_step);
    }
    struct Plain {
        u8 type;
        u16 code;
        MtpProperty::step_fn step;
    };
    // The first five settings step through their enumeration. The last four instead ask the camera
    // to move by a number of steps, through mtp_umc_step_property; each code used that way needs a
    // one-byte case in mtp_umc_control, or stepping it hits the assertion there.
    const Plain plain[] = {
        {CAMERAPROPERTYTYPE_ProgramMode, PROP_ExposureMode, mtp_generic_enum_step},
        {CAMERAPROPERTYTYPE_FocusMode, PROP_UmcFocusMode, mtp_generic_enum_step},
        {CAMERAPROPERTYTYPE_DriveMode, PROP_UmcDriveMode, mtp_generic_enum_step},
        {CAMERAPROPERTYTYPE_WhiteBalance, PROP_UmcWhiteBalance, mtp_generic_enum_step},
        {CAMERAPROPERTYTYPE_Storage, PROP_SaveMedia, mtp_generic_enum_step},
        {CAMERAPROPERTYTYPE_Aperture, PROP_UmcFNumber, mtp_umc_step_property},
        {CAMERAPROPERTYTYPE_ShutterSpeed, PROP_UmcShutterSpeed, mtp_umc_step_property},
        {CAMERAPROPERTYTYPE_ISO, PROP_UmcISO, mtp_umc_step_property},
        {CAMERAPROPERTYTYPE_Exposure, PROP_ExposureCompensation, mtp_umc_step_property},
    };
    for (const Plain& p : plain) {
        if (sony_listed_property(device, p.code)) {
            umc_bind(device, p.type, p.code, MTPPROPERTYCODE_None, mtp_generic_enum_refresh,
                     mtp_generic_enum_select, p.step);
        }
    }
}

} // namespace

// The assignment clears the whole state, timers included, so the timers have to be initialised
// after it.
void mtpumc_init(mtpumc_t& umc) {
    umc = mtpumc_t{};
    timer_init(umc.capture_timer);
    timer_init(umc.focus_timer);
    timer_init(umc.zoom_still_timer);
}

// ---- setup ----

void mtp_umc_setup(mtpdevice_t& device) {
    QM_ASSERT_AS(device.protocol == MTPPROTOCOL_SonyUMC, "obj.protocol == MTPPROTOCOL_SonyUMC");
    mtpdevicehooks_t hooks{};
    hooks.read_devicepropdesc = mtp_generic_read_devicepropdesc;
    hooks.read_devicepropvalue = mtp_generic_read_devicepropvalue;
    hooks.write_devicepropvalue = mtp_generic_write_devicepropvalue;
    hooks.poll_events = mtp_generic_poll_events;
    hooks.capture = mtp_generic_capture;
    hooks.download_object = mtp_generic_download_object;
    hooks.discard_object = mtp_generic_discard_object;
    hooks.delete_object = mtp_generic_delete_object;
    hooks.format_cards = mtp_generic_format_cards;
    hooks.query_storage = mtp_generic_query_storage;
    hooks.compute_str = mtp_umc_compute_str;
    hooks.record_error = mtp_generic_record_error;
    hooks.record_zero_read = mtp_generic_record_zero_read;
    // Every slot is written, the empty ones too (also on a setup after DeviceInfoChanged).
    device.hooks = hooks;

    umc_handshake(device);

    mtpdevicehooks_t& h = device.hooks;
    // The UMC hooks are taken as a set. They rely on the all-properties read to keep entries
    // current, so mixing single ones with the generic poll or read hooks would leave values that
    // are marked fresh but were not read.
    if (has_sdio_set(device)) {
        h.open = mtp_umc_open;
        h.connect = mtp_umc_connect;
        h.close = mtp_umc_close;
        h.read_devicepropdesc = mtp_umc_read_devicepropdesc;
        h.read_devicepropvalue = mtp_umc_read_devicepropvalue;
        h.write_devicepropvalue = mtp_umc_write_devicepropvalue;
        h.poll_events = mtp_umc_poll_events;
        h.capture = mtp_umc_capture;
        h.autofocus = mtp_umc_autofocus;
        h.start_bulb = mtp_umc_start_bulb;
        h.end_bulb = mtp_umc_end_bulb;
        h.enable_liveview = mtp_umc_enable_liveview;
        h.update_liveview = mtp_umc_update_liveview;
        h.get_liveview_image = mtp_umc_get_liveview_image;
        h.move_liveview_focus = mtp_umc_move_liveview_focus;
        h.enable_video = mtp_umc_enable_video;
        h.update_video = mtp_umc_update_video;
        h.powerzoom_to = mtp_umc_powerzoom_to;
        h.powerzoom_move = mtp_umc_powerzoom_move;
        h.powerzoom_stop = mtp_umc_powerzoom_stop;
    }
    if (sony_listed_operation(device, OP_GetPartialObject)) {
        h.save_object = mtp_generic_save_object;
    }
    // Both properties are needed because one tells the power source and the other the charge.
    if (sony_listed_property(device, PROP_BatteryLevelIndicator) &&
        sony_listed_property(device, PROP_BatteryRemaining)) {
        h.update_battery = mtp_umc_update_battery;
    }
    if (sony_listed_property(device, PROP_UmcDateTime)) {
        h.read_clock = mtp_umc_read_clock;
        h.write_clock = mtp_umc_write_clock;
    }
    bind_settings(device);
}

void mtp_umc_map_code(mtpdevice_t& device, u16 code) {
    sony_map_code(device, code, "UMC");
}

// Sends one control command: the control code is the parameter and the value is the data. The
// switch doubles as the list of permitted codes, so a new control needs a case with its width
// before it can be sent.
bool mtp_umc_control(mtpdevice_t& device, u16 code, u16 value) {
    u32 width = 0;
    switch (code) {
    case 0xD60F:
    case 0xD613:
    case 0xD614:
    case 0xD617:
    case 0xD61D:
    case 0xD630:
    case 0xD637:
    case 0xD63C:
    case 0xD63E:
    case 0xD6A1:
    case 0xD6A2:
    case 0xD6A3:
    case 0xD6A4:
        // Two bytes for the controls that are pressed and released, such as S1, S2, zoom and
        // focus.
        width = 2;
        break;
    case PROP_ExposureCompensation:
    case PROP_UmcFNumber:
    case PROP_UmcShutterSpeed:
    case PROP_UmcISO:
        // One byte for the settings that move by steps; the byte holds a signed step count.
        width = 1;
        break;
    default:
        QM_ASSERT_FAIL("!\"unknown UMC control code\"");
        return false;
    }
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    const bool filled = mtpbuffer_reset(buffer) && (width == 1 ? mtpbuffer_write_u8(buffer, u8(value))
                                                               : mtpbuffer_write_u16(buffer, value));
    if (!filled) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to fill PTP transfer buffer",
                   sony_name(device));
        return false;
    }
    return mtp_device_write(device, buffer, OP_ControlDevice, sony_params({code}));
}

// ---- properties ----

bool mtp_umc_read_devicepropdesc(mtpdevice_t&, mtppropertyinfo_t& prop) {
    prop.desc_stale = 0;
    return true;
}

bool mtp_umc_read_devicepropvalue(mtpdevice_t&, mtppropertyinfo_t& prop) {
    prop.value_stale = 0;
    return true;
}

// The value is encoded by its own type, so the caller must pass it in the type the camera expects
// for this property. The entry in prop is not changed here; the new value shows up with the next
// all-properties read.
bool mtp_umc_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop, const MtpValue& value) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpbuffer_reset(buffer) || !mtpbuffer_write_value(buffer, value)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to fill PTP transfer buffer",
                   sony_name(device));
        return false;
    }
    return mtp_device_write(device, buffer, OP_SetExtDevicePropValue, sony_params({prop.code}));
}

// Reads the whole property dataset in one transfer, a 64-bit record count followed by the records,
// and then derives the bulb state and the zoom position. When the transfer fails the walk is
// skipped, and the derived states are worked out from the entries already stored.
void mtp_umc_read_all_properties(mtpdevice_t& device) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    u64 offset = 0;
    u64 count = 0;
    if (mtp_device_read(device, buffer, OP_GetAllExtDevicePropInfo, sony_params({})) &&
        mtpbuffer_read_u64(buffer, offset, count)) {
        const sonyrecordreader_t reader{read_umc_record, mtp_umc_compute_str, umc_log_value_change};
        sony_walk_records(device, device.umc.walk, buffer, offset, count, reader);
    }

    // Stays false when the shutter speed is absent or not valid, so bulb is switched off in those
    // cases and not left at its former state.
    bool bulb = false;
    if (const mtppropertyinfo_t* speed = mtp_device_find_property(device, PROP_UmcShutterSpeed)) {
        if (speed->is_valid) {
            string_t text;
            string_init(text);
            mtp_umc_compute_str(device, text, speed->current_value, PROP_UmcShutterSpeed);
            bulb = string_eq(text, QM_STATIC_STRING("Bulb"));
            string_term(text);
        }
    }
    camera_set_bulb_enabled(device, bulb);

    const mtppropertyinfo_t* zoom = mtp_device_find_property(device, PROP_UmcZoomInfo);
    // The position is the first byte of an array value. Type and size are checked before the
    // element is read, and with an unsuitable value the former position is kept.
    if (zoom != nullptr && zoom->is_valid && zoom->current_value.type == MTPDATATYPE_AUINT8 &&
        mtpvalue_array_size(zoom->current_value) > 0) {
        const s32 position = s32(mtpvalue_array_get_int(zoom->current_value, 0));
        // The target is passed back unchanged so that a zoom move in progress survives the
        // position update.
        camera_set_powerzoom_position(device, position, device.camera.powerzoom.target);
    }
}

// Tries the UMC texts first, then the zoom percentage, and leaves the rest to the generic text. A
// zoom value starting with the byte 45 reads "45 %".
void mtp_umc_compute_str(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code) {
    if (MtpDataType_is_integer(value.type) && umc_text(text, code, value.bits, value.type)) return;
    if (code == PROP_UmcZoomInfo && value.type == MTPDATATYPE_AUINT8 && mtpvalue_array_size(value) > 0) {
        string_format(text, "%u %%", unsigned(mtpvalue_array_get_int(value, 0)));
        return;
    }
    mtp_generic_compute_str(device, text, value, code);
}

// Sends a relative step under the property's own code. The signed step is packed into one byte: +1
// is sent as 0x01 and -1 as 0xFF. A step of zero succeeds without a command.
bool mtp_umc_step_property(mtpdevice_t& device, MtpProperty& property, s32 delta) {
    if (delta == 0) return true;
    return mtp_umc_control(device, property.primary, u16(u8(s8(delta))));
}

bool mtp_umc_refresh_quality(mtpdevice_t& device, MtpProperty& property) {
    return mtp_sony_refresh_quality_codes(device, property, PROP_UmcImageSize, PROP_UmcCompression);
}

// Each raw value packs two indexes, the image size in the upper 16 bits and the compression in the
// lower. For 0x00020001 the size gets index 2 and the compression index 1. These are positions in
// each property's list of values, not the camera's values themselves.
bool mtp_umc_select_quality(mtpdevice_t& device, MtpProperty& property, s32 index) {
    if (!mtp_device_find_property(device, PROP_UmcImageSize) ||
        !mtp_device_find_property(device, PROP_UmcCompression) || index < 0 ||
        u64(index) >= array_size(property.raw_values) || !property.base) {
        return false;
    }
    const u32 wanted = array_get(property.raw_values, u64(index));
    // With RAW in the setting's text the compression is written first, otherwise the size. In both
    // orders the second write is sent even if the first failed, and success needs both.
    if (string_contains(property.base->value, QM_STATIC_STRING("RAW"))) {
        const bool quality_ok = mtp_device_write_property_index(device, PROP_UmcCompression, wanted & 0xFFFF);
        const bool size_ok = mtp_device_write_property_index(device, PROP_UmcImageSize, wanted >> 16);
        return quality_ok && size_ok;
    }
    const bool size_ok = mtp_device_write_property_index(device, PROP_UmcImageSize, wanted >> 16);
    const bool quality_ok = mtp_device_write_property_index(device, PROP_UmcCompression, wanted & 0xFFFF);
    return size_ok && quality_ok;
}

bool mtp_umc_refresh_colour_temperature(mtpdevice_t& device, MtpProperty& property) {
    return mtp_sony_refresh_colour_temperature_with(device, property, PROP_UmcWhiteBalance);
}

void mtp_umc_update_battery(mtpdevice_t& device) {
    mtppropertyinfo_t* indicator = mtp_device_find_property(device, PROP_BatteryLevelIndicator);
    mtppropertyinfo_t* remaining = mtp_device_find_property(device, PROP_BatteryRemaining);
    s32 source = 0;
    s32 remaining_value = 0;
    // A missing, invalid or non-numeric entry on either side gives an unknown source and zero
    // charge, so an old reading does not linger.
    if (!indicator || !remaining || !indicator->is_valid || !remaining->is_valid ||
        !mtp_device_integer_value(device, *indicator, source) ||
        !mtp_device_integer_value(device, *remaining, remaining_value)) {
        camera_set_battery(device, POWERSOURCE_Unknown, 0);
        return;
    }
    // The charge is limited to 100, so a reported 120 is passed on as 100.
    const u32 level = u32(remaining_value);
    camera_set_battery(device, source == 1 ? POWERSOURCE_AC : POWERSOURCE_Battery,
                       s32(level > 100 ? 100 : level));
}

bool mtp_umc_read_clock(mtpdevice_t& device) {
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, PROP_UmcDateTime, true);
    if (!prop) return false;
    datetime_t camera_time{};
    if (!mtpvalue_get_datetime(prop->current_value, camera_time)) return false;
    // The offset is camera time minus computer time in milliseconds: a camera five seconds ahead
    // gives 5000. Both times should be taken close together, as any delay between them goes into
    // the offset.
    device.camera.clock_offset = datetime_get(camera_time, TimeUnit::Milliseconds) - time_now_ms();
    camera_set_update_flags(device, CAMERAUPDATEFLAG_Clock);
    return true;
}

bool mtp_umc_write_clock(mtpdevice_t& device, s64 offset, TimeUnit unit) {
    datetime_t when{};
    mtp_clock_next_second(when, offset, unit);
    MtpValue value;
    mtpvalue_set_type(value, MTPDATATYPE_STR);
    // The PTP date and time text: year, month, day, a T, then hour, minute and second, zero-padded
    // and without separators.
    string_format(value.text, "%4u%02u%02uT%02u%02u%02u", unsigned(when.year), unsigned(when.month),
                  unsigned(when.day), unsigned(when.hour), unsigned(when.minute), unsigned(when.second));
    datetime_t now{};
    // The computer's time is taken right before the write, so the log line shows when the command
    // went out and not when the camera answered.
    datetime_now(now);
    const bool ok = mtp_device_write_property(device, PROP_UmcDateTime, value);
    if (ok) {
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Clock);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] sent clock command at: %02d:%02d:%02d.%03d",
                   sony_name(device), now.hour, now.minute, now.second, now.microsecond / 1000);
    }
    // Reached on success and on failure alike, since the text belongs to the value and has to be
    // freed either way.
    mtpvalue_free(value);
    return ok;
}

} // namespace qm
