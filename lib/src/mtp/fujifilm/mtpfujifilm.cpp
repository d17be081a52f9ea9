// The Fujifilm driver's setup and session hooks: the DeviceInfo corrections, the hook table and the
// settings, open, connect and close, the priority switch with its focus/release priorities, the
// description read with the lens's aperture list and the rules of what can be written, battery,
// value texts, and the ControlMode and Storage settings.

#include "mtp/mtpdevice_text.h"
#include "mtpfujifilm_internal.h"

#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpnames.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace qm {

namespace {

// Standard PTP operation. The save_object hook is installed only if the camera lists it.
constexpr u16 OP_GetPartialObject = 0x101B;
// Standard PTP operation through which mtp_fujifilm_write_u16 and fujifilm_write_string send their
// data, with the property code as its parameter.
constexpr u16 OP_SetDevicePropValue = 0x1016;

// Battery levels of Fujifilm_BatteryInfo's low byte, from -1 to 13.
constexpr s32 BATTERY_LEVELS[] = {100, 0, 0, 10, 50, 100, 100, 0, 10, 20, 40, 60, 80, 100, 100};

// The Fujifilm texts of one property's values.
struct ValueText {
    // Signed, because it is compared with the result of mtpvalue_get_int and EXPOSURE_INDEX has
    // entries from -1 to -4.
    s32 value;
    const char* text;
};
// Refers to one of the constant tables below without owning it; `count` is its length, as the
// pointer alone does not carry it.
struct ValueTexts {
    u16 code;
    const ValueText* texts;
    u64 count;
};

// Only the values that need a Fujifilm text are listed here and in the tables below; for others
// find_text returns null and the generic text is used.
constexpr ValueText WHITE_BALANCE[] = {
    {0x8001, "FL1"},
    {0x8002, "FL2"},
    {0x8003, "FL3"},
    {0x8006, "Shade"},
    {0x8007, "Color Temperature"},
    {0x8008, "Custom 1"},
    {0x8009, "Custom 2"},
    {0x800A, "Custom 3"},
    {0x8020, "Custom 4"},
    {0x8021, "Custom 5"},
    {0x8022, "Custom 6"},
};
constexpr ValueText FOCUS_MODE[] = {{0x8001, "AF Single"}, {0x8002, "AF Continuous"}};
// is_settable relies on the same numbers 1, 3 and 4 to decide who controls aperture and shutter
// speed.
constexpr ValueText PROGRAM_MODE[] = {
    {1, "Manual"}, {3, "Aperture Priority"}, {4, "Shutter Priority"}, {6, "Program"}};
constexpr ValueText EXPOSURE_INDEX[] = {
    {0x8001, "AUTO (400)"},  {0x8002, "AUTO (800)"},  {0x8003, "AUTO (1600)"},
    {0x8004, "AUTO (3200)"}, {0x8005, "AUTO (6400)"}, {-1, "AUTO 1"},
    {-2, "AUTO 2"},          {-3, "AUTO 3"},          {-4, "AUTO 4"},
};
constexpr ValueText IMAGE_QUALITY[] = {
    {1, "RAW"},
    {2, "JPEG Fine"},
    {3, "JPEG Normal"},
    {4, "RAW + JPEG Fine"},
    {5, "RAW + JPEG Normal"},
    {6, "JPEG Super Fine"},
    {7, "RAW + JPEG Super Fine"},
};
constexpr ValueText FUNCTION_MODE[] = {
    {1, "BKT"},      {2, "CH"},    {3, "CL"}, {4, "S"}, {5, "Multiple Exposure"}, {6, "Advanced Filter"},
    {7, "Panorama"}, {8, "Movie"},
};
// These two numbers steer much of the driver: 1 leaves control with the camera, 2 is needed before
// the application may write settings.
constexpr ValueText PRIORITY[] = {{1, "Camera"}, {2, "PC"}};
// mtp_fujifilm_connect writes 4, and the Storage setting offers only 4 and 1 as rows.
constexpr ValueText MEDIA_RECORD[] = {{1, "On"}, {2, "On RAW Only"}, {3, "On JPEG Only"}, {4, "Off"}};

// The length is deduced from the array, so a table can grow without a count to keep in step.
template <u64 N> constexpr ValueTexts texts_of(u16 code, const ValueText (&texts)[N]) {
    return ValueTexts{code, texts, N};
}

// mtp_fujifilm_compute_str stops at the first table with a matching code, so a second table for
// the same code would not be reached.
constexpr ValueTexts VALUE_TEXTS[] = {
    texts_of(PROP_WhiteBalance, WHITE_BALANCE), texts_of(PROP_FocusMode, FOCUS_MODE),
    texts_of(PROP_ProgramMode, PROGRAM_MODE),   texts_of(PROP_ExposureIndex, EXPOSURE_INDEX),
    texts_of(PROP_ImageQuality, IMAGE_QUALITY), texts_of(PROP_FunctionMode, FUNCTION_MODE),
    texts_of(PROP_Priority, PRIORITY),          texts_of(PROP_MediaRecord, MEDIA_RECORD),
};

const char* find_text(const ValueTexts& table, s32 value) {
    for (u64 i = 0; i < table.count; ++i) {
        if (table.texts[i].value == value) return table.texts[i].text;
    }
    return nullptr;
}

// Gives an empty text instead of null, because the result goes straight into a %s of the log.
const char* code_name(const mtpdevice_t& device, u16 code) {
    const string_t& name = mtp_property_name(device.protocol, code);
    return name.cstr ? name.cstr : "";
}

// The reset comes first so that no hook or second property code from an earlier binding stays
// behind.
void bind_enum(MtpProperty& property, u16 code) {
    property.reset();
    property.primary = code;
    property.refresh = mtp_generic_enum_refresh;
    property.select = mtp_generic_enum_select;
    property.step_hook = mtp_generic_enum_step;
    property.compute_str = mtp_fujifilm_compute_str;
}

// The logging writer of the focus/release priorities.
bool write_release_priority(mtpdevice_t& device, u16 code, s16 value) {
    // The value is signed in the driver's state but is sent as an unsigned 16-bit number.
    const bool ok = mtp_fujifilm_write_u16(device, code, u16(value), MTPDATATYPE_UINT16);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Fujifilm %s set to %s: %s", fujifilm_name(device),
               code_name(device, code), value == 1 ? "release priority" : "focus priority",
               ok ? "ok" : "FAILED");
    return ok;
}

// Release priority forced on AF-S or AF-C once per connection; the camera's own value is kept for
// close.
void force_release_priority(mtpdevice_t& device, u16 code, bool& handled, s16& restore) {
    if (handled) {
        return;
    }
    // A camera without the property counts as handled, which ends the matter for this connection.
    if (!fujifilm_listed_property(device, code)) {
        handled = true;
        return;
    }
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, code, true);
    s32 current = 0;
    // A failed read leaves `handled` false, so the next switch to PC priority tries again.
    if (!prop || !fujifilm_integer_value(device, *prop, current)) {
        return;
    }
    const s16 value = s16(current);
    // The camera already has release priority, so nothing is written and `restore` stays 0, which
    // mtp_fujifilm_close takes as nothing to put back.
    if (value == 1) {
        handled = true;
        return;
    }
    // The old value is kept only if the write went through: a camera at 2 is set to 1, `restore`
    // becomes 2, and close writes 2 again. After a failed write the next switch retries.
    if (write_release_priority(device, code, 1)) {
        restore = value;
        handled = true;
    }
}

// Replaces an integer array value's elements.
bool set_list(MtpValue& values, const std::vector<u64>& list) {
    const u32 width = MtpDataType_width(values.type);
    if (width == 0 || width > 8 || values.type == MTPDATATYPE_ASTR) {
        return false;
    }
    std::vector<u8> bytes(list.size() * width);
    for (size_t i = 0; i < list.size(); ++i) {
        // Takes the low bytes of each entry, which relies on a little-endian host.
        std::memcpy(bytes.data() + i * width, &list[i], width);
    }
    if (!buffer_set(values.array.buffer, bytes.empty() ? nullptr : bytes.data(), bytes.size())) {
        return false;
    }
    values.array.count = list.size();
    // The order of the entries is not checked here, so the array is not announced as sorted.
    values.array.is_sorted = false;
    return true;
}

// The aperture list of the mounted lens in place of FNumber's enumeration.
void apply_aperture_list(mtpdevice_t& device, mtppropertyinfo_t& prop) {
    mtpfujifilm_t& fuji = device.fujifilm;
    // The order is fixed: the focal length is read, written as the zoom position, and only then is
    // the aperture list fetched, so that the list fits the present zoom. Every early return leaves
    // the enumeration from the description in place.
    const mtppropertyinfo_t* focal = mtp_device_property_updated(device, PROP_FocalLength, false);
    s32 focal_length = 0;
    if (!focal || !fujifilm_integer_value(device, *focal, focal_length)) {
        return;
    }
    // Written only when the focal length has changed, which saves a camera write on each
    // description read.
    if (focal_length != fuji.last_focal_length) {
        if (!mtp_fujifilm_write_u16(device, PROP_LensZoomPos, u16(focal_length), MTPDATATYPE_UINT16)) {
            return;
        }
        // Remembered only after a successful write, so a failed one is tried again at the next
        // read.
        fuji.last_focal_length = focal_length;
    }
    DeviceText text;
    if (!fujifilm_read_string(device, PROP_FNumberList, text.value)) {
        return;
    }
    std::vector<u16> apertures;
    if (!mtp_fujifilm_parse_apertures(text.value.cstr, apertures)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] Fujifilm aperture list not understood: \"%s\"",
                   fujifilm_name(device), text.value.cstr ? text.value.cstr : "");
        return;
    }
    // Widened to u64 because set_list takes its entries in that form and cuts them back to the
    // array's element width.
    std::vector<u64> list(apertures.begin(), apertures.end());
    if (!set_list(prop.dataset.values, list)) {
        return;
    }
    // The list is put in place on each description read, but the stamp moves only when it differs
    // from the last one; otherwise each read would make the setting rebuild its range.
    if (apertures != fuji.apertures) {
        fuji.apertures = apertures;
        prop.desc_stamp.advance();
    }
}

// The current value as the only entry of an empty enumeration.
void fill_empty_enumeration(mtppropertyinfo_t& prop) {
    MtpValue& values = prop.dataset.values;
    // The entry is copied from the current value, so the array must be of the matching type; on a
    // mismatch nothing is added.
    const bool matching = values.type == MtpDataType_to_array(prop.current_value.type);
    QM_ASSERT_AS(matching, "obj.dataset.values.type == MtpDataType_to_array(obj.current_value.type)");
    if (!matching || mtpvalue_array_size(values) > 0) {
        return;
    }
    if (values.type == MTPDATATYPE_ASTR) {
        stringarray_append(values.strings, prop.current_value.text);
    } else if (MtpDataType_is_integer(prop.current_value.type)) {
        // Passes the raw bits, of which set_list keeps as many bytes as an element has.
        set_list(values, {prop.current_value.bits});
    }
    // A value of another kind (a 128-bit number the camera announced) has no entry to stand for it:
    // the enumeration stays empty.
}

// Whether the camera takes writes of the code now.
bool is_settable(mtpdevice_t& device, u16 code) {
    // Nothing is writable while live view runs or the camera holds priority.
    // mtp_fujifilm_read_devicepropdesc makes its own exception for the codes that must stay
    // changeable.
    if (device.camera.liveview.is_enabled || device.fujifilm.current_priority == 1) {
        return false;
    }
    if (code != PROP_FNumber && code != PROP_ExposureTime) {
        return true;
    }
    const mtppropertyinfo_t* mode = mtp_device_property_updated(device, PROP_ProgramMode, false);
    s32 program = 0;
    // With an unknown program mode, aperture and shutter speed count as not writable.
    if (!mode || !fujifilm_integer_value(device, *mode, program)) {
        return false;
    }
    // Manual (1) frees both. Otherwise aperture needs mode 3 and shutter speed mode 4, so in
    // Program (6) neither can be written.
    if (program == 1) {
        return true;
    }
    return code == PROP_FNumber ? program == 3 : program == 4;
}

// The supported flags of autofocus and live view focus follow PC priority.
void report_focus_support(mtpdevice_t& device, bool autofocus, bool liveview_focus) {
    camera_t& cam = device.camera;
    // The update flag is raised only on a real change, so repeated calls with the same state cause
    // no refresh.
    if (cam.autofocus.is_supported != autofocus) {
        cam.autofocus.is_supported = autofocus;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Autofocus);
    }
    if (cam.liveview.focus_is_supported != liveview_focus) {
        cam.liveview.focus_is_supported = liveview_focus;
        camera_set_update_flags(device, CAMERAUPDATEFLAG_Liveview);
    }
}

// Gives the enumeration position behind a row, or -1 if the index is out of range. A row the
// camera does not offer is stored as u32(-1) and comes back as -1 too, so callers test both cases
// with `id < 0`.
s32 raw_id(const MtpProperty& property, s32 index) {
    if (index < 0 || u64(index) >= array_size(property.raw_values)) {
        return -1;
    }
    return s32(array_get(property.raw_values, u64(index)));
}

// The range of a setting whose entries are enumeration positions (-1: the camera offers none).
void set_indexed_range(mtpdevice_t& device, MtpProperty& property, const stringarray_t& texts,
                       const array_t<u32>& ids) {
    property.setRange(device, texts, &ids);
    // setRange keeps equal texts without taking the ids: store them in any case.
    array_copy(property.raw_values, ids);
}

// A setting of two rows over an enumeration property: each row's text and property value, and the
// property's word in the log line of a value that is neither.
struct TwoRows {
    // Borrowed pointers: the strings must live as long as the rows are used, which here is one
    // refresh call.
    const string_t* texts[2];
    // Runs parallel to `texts`: values[0] belongs to the first row and values[1] to the second.
    s32 values[2];
    const char* what;
};

// Brings the two rows up to date with the property: a changed description rebuilds them from the
// enumeration (a value of neither row is logged unless in quiet), a changed value selects its row
// (a value of neither row is logged and shows the first). Returns whether the value was taken, then
// value is the property's current value.
bool update_two_rows(mtpdevice_t& device, MtpProperty& property, const mtppropertyinfo_t& prop,
                     const TwoRows& rows, std::initializer_list<s32> quiet, s32& value) {
    // A camera that describes the property with a type other than an integer gives no value to
    // choose a row by (one Warning per description).
    if (!MtpDataType_is_integer(prop.current_value.type)) {
        if (property.seen_desc != prop.desc_stamp) {
            property.seen_desc = prop.desc_stamp;
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "%s] Fujifilm %s is not an integer (type 0x%04X)", fujifilm_name(device), rows.what,
                       unsigned(prop.current_value.type));
        }
        return false;
    }
    // A rebuilt range needs its row selected again even if the value stamp has not moved, so this
    // flag bypasses the early return below.
    bool rebuilt = false;
    if (property.seen_desc != prop.desc_stamp) {
        property.seen_desc = prop.desc_stamp;
        Stringarray texts;
        stringarray_append(texts, *rows.texts[0]);
        stringarray_append(texts, *rows.texts[1]);
        ArrayScope<u32> ids;
        // Both rows start as not offered; the loop replaces the marks of those found in the
        // enumeration.
        array_append(ids, u32(-1));
        array_append(ids, u32(-1));
        const MtpValue& values = prop.dataset.values;
        // Anything but an integer array counts as empty, which leaves both rows in the range but
        // not selectable.
        const u64 count =
            MtpDataType_is_array(values.type) && MtpDataType_is_integer(MtpDataType_element(values.type))
                ? mtpvalue_array_size(values)
                : 0;
        // What is stored is the position, not the value. With Storage's row values {4, 1} and a
        // camera list {1, 2, 3, 4}, the ids become {3, 0}.
        for (u64 i = 0; i < count; ++i) {
            const s32 v = mtpvalue_array_get_int(values, i);
            if (v == rows.values[0]) {
                array_get(ids, 0) = u32(i);
            } else if (v == rows.values[1]) {
                array_get(ids, 1) = u32(i);
            } else if (std::find(quiet.begin(), quiet.end(), v) == quiet.end()) {
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Fujilfilm %s invalid: %d",
                           fujifilm_name(device), rows.what, v);
            }
        }
        set_indexed_range(device, property, texts, ids);
        rebuilt = true;
    }
    // Neither description nor value has changed since the last call, so `value` is not set and the
    // caller must not use it.
    if (!rebuilt && property.seen_value == prop.value_stamp) {
        return false;
    }
    property.seen_value = prop.value_stamp;
    value = mtpvalue_get_int(prop.current_value);
    // The first row is the fallback for an unexpected value, but `value` still returns what the
    // camera reported.
    s32 index = 0;
    if (value == rows.values[1]) {
        index = 1;
    } else if (value != rows.values[0]) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Fujilfilm %s invalid: %d", fujifilm_name(device),
                   rows.what, value);
    }
    // Whether the row can be changed follows the property's getset flag.
    property.setValueIndex(device, index, prop.getset != 0);
    return true;
}

} // namespace

// ---- shared helpers ----

const char* fujifilm_name(const mtpdevice_t& device) {
    // The camera's serial is preferred when it is not empty; before it is known, the one from the
    // device information identifies the camera in the log.
    if (device.camera.serial.cstr && device.camera.serial.cstr[0])
        return loggable_cstr(device.camera.serial.cstr);
    return loggable_cstr(device.device_info.serial_number.cstr);
}

mtpparams_t fujifilm_params(std::initializer_list<u32> values) {
    mtpparams_t params{};
    for (const u32 value : values) {
        params.values[params.count++] = value;
    }
    return params;
}

bool fujifilm_listed_property(const mtpdevice_t& device, u16 code) {
    return mtpdeviceinfo_has_property(device.device_info, code);
}

namespace {

// The Warning of a property read as integers that the camera describes otherwise: once per
// property and connection.
void warn_not_integer(mtpdevice_t& device, const mtppropertyinfo_t& prop, u16 type) {
    // The properties the driver reads as integers, each with its bit of the Warnings given; any
    // other shares the last bit.
    constexpr u16 read_as_integer[] = {PROP_AFS,         PROP_AFC,       PROP_FocalLength, PROP_ProgramMode,
                                       PROP_BatteryInfo, PROP_FocusMode, PROP_AFStatus,    PROP_FocusPoints,
                                       PROP_FocusPos,    PROP_LiveZoom,  PROP_Priority};
    // The table takes bits 0 to 10, so the shared bit 31 does not collide with an entry. A table
    // of more than 31 entries would.
    u32 bit = 31;
    for (u32 i = 0; i < std::size(read_as_integer); ++i) {
        if (read_as_integer[i] == prop.code) bit = i;
    }
    mtpfujifilm_t& fuji = device.fujifilm;
    // The bits live in the driver state, which mtpfujifilm_init replaces on open and connect; that
    // makes the warning appear once per connection.
    if ((fuji.not_integer_warned & (1u << bit)) != 0) {
        return;
    }
    fuji.not_integer_warned |= 1u << bit;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] Fujifilm %s is not an integer (type 0x%04X)",
               fujifilm_name(device), string_cstr(mtp_property_name(device.protocol, prop.code)),
               unsigned(type));
}

} // namespace

// On false, `value` is left untouched, and a property of another type gets its one warning.
// Callers must test the result before using the number.
bool fujifilm_integer_value(mtpdevice_t& device, const mtppropertyinfo_t& prop, s32& value) {
    if (MtpDataType_is_integer(prop.current_value.type)) {
        value = mtpvalue_get_int(prop.current_value);
        return true;
    }
    warn_not_integer(device, prop, prop.current_value.type);
    return false;
}

// Tells whether the enumeration can be read as integers. An array of another element type is
// warned about, while a dataset that is not an array just gives false.
bool fujifilm_integer_list(mtpdevice_t& device, const mtppropertyinfo_t& prop) {
    const u16 type = prop.dataset.values.type;
    if (MtpDataType_is_array(type) && MtpDataType_is_integer(MtpDataType_element(type))) {
        return true;
    }
    if (MtpDataType_is_array(type)) {
        warn_not_integer(device, prop, type);
    }
    return false;
}

bool fujifilm_listed_operation(const mtpdevice_t& device, u16 code) {
    return mtpdeviceinfo_has_operation(device.device_info, code);
}

// Queues the property codes behind the settings for a refresh instead of reading them here. Codes
// are not checked for duplicates, so a property shared by two settings is queued twice.
void fujifilm_mark_settings_changed(mtpdevice_t& device, bool control_mode_only) {
    for (const MtpProperty& property : device.camera_properties) {
        if (control_mode_only && property.base && property.base->type != CAMERAPROPERTYTYPE_ControlMode) {
            continue;
        }
        if (property.primary != MTPPROPERTYCODE_None) {
            array_append(device.refresh_codes, property.primary);
        }
        if (property.secondary != MTPPROPERTYCODE_None) {
            array_append(device.refresh_codes, property.secondary);
        }
    }
}

bool fujifilm_read_value(mtpdevice_t& device, u16 code, mtpbuffer_t& buffer) {
    return mtp_device_read(device, buffer, OP_GetDevicePropValue, fujifilm_params({code}));
}

bool fujifilm_read_string(mtpdevice_t& device, u16 code, string_t& text) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!fujifilm_read_value(device, code, buffer)) {
        return false;
    }
    // Parsing starts at the beginning of the payload; if it holds no PTP string, the size is
    // logged to help tell an empty answer from a different type.
    u64 offset = 0;
    if (!mtpbuffer_read_string(buffer, offset, text)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Fujifilm %s not a string (%llu bytes)",
                   fujifilm_name(device), code_name(device, code),
                   (unsigned long long)mtpbuffer_payload_size(buffer));
        return false;
    }
    return true;
}

bool fujifilm_write_string(mtpdevice_t& device, u16 code, const string_t& text) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpbuffer_reset(buffer) || !mtpbuffer_write_string(buffer, text)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to fill PTP transfer buffer",
                   fujifilm_name(device));
        return false;
    }
    const bool ok = mtp_device_write(device, buffer, OP_SetDevicePropValue, fujifilm_params({code}));
    // Marked stale even after a failed write, because what the camera now holds is known only
    // after the next read.
    if (mtppropertyinfo_t* prop = mtp_device_find_property(device, code)) {
        prop->value_stale = 1;
    }
    return ok;
}

void mtpfujifilm_init(mtpfujifilm_t& state) {
    // Replaces the whole state, including warnings, handled flags and restore values, so the timer
    // has to be initialised after this and not before.
    state = mtpfujifilm_t{};
    timer_init(state.capture_timer);
}

// ---- setup ----

void mtp_fujifilm_setup(mtpdevice_t& device) {
    QM_ASSERT_AS(device.protocol == MTPPROTOCOL_Fujifilm, "obj.protocol == MTPPROTOCOL_Fujifilm");
    const u16 overrides[] = {PROP_FNumber,         PROP_ExposureTime, PROP_ExposureBias,
                             PROP_ReleaseStatus,   PROP_BatteryInfo,  PROP_LiveViewImageSize,
                             PROP_LiveViewQuality, PROP_FocusArea0,   PROP_FocusPos,
                             PROP_FocalLength,     PROP_LensZoomPos,  PROP_FNumberList};
    // Must run before the hook tests below, since fujifilm_listed_property consults the device
    // information changed here.
    for (const u16 code : overrides) {
        mtpdeviceinfo_override_properties(device.device_info, device.protocol, code, true);
    }

    // Collected in a local table and assigned in one step at the end, so the device does not carry
    // a half-filled set.
    mtpdevicehooks_t hooks{};
    mtpdevicehooks_reset(hooks);
    hooks.open = mtp_fujifilm_open;
    hooks.connect = mtp_fujifilm_connect;
    hooks.close = mtp_fujifilm_close;
    hooks.read_devicepropdesc = mtp_fujifilm_read_devicepropdesc;
    hooks.read_devicepropvalue = mtp_generic_read_devicepropvalue;
    hooks.write_devicepropvalue = mtp_generic_write_devicepropvalue;
    hooks.poll_events = mtp_fujifilm_poll_events;
    hooks.capture = mtp_fujifilm_capture;
    hooks.download_object = mtp_generic_download_object;
    hooks.complete_transfer = mtp_fujifilm_complete_transfer;
    hooks.discard_object = mtp_generic_discard_object;
    hooks.delete_object = mtp_generic_delete_object;
    hooks.format_cards = mtp_generic_format_cards;
    hooks.query_storage = mtp_generic_query_storage;
    hooks.compute_str = mtp_fujifilm_compute_str;
    hooks.record_error = mtp_generic_record_error;
    hooks.record_zero_read = mtp_generic_record_zero_read;
    // From here on a hook is installed only if the camera lists what it needs. Others test for
    // null, as mtp_fujifilm_controlmode_select does with autofocus, so a hook set without its
    // operation would announce a feature that is not there.
    if (fujifilm_listed_operation(device, OP_GetPartialObject)) {
        hooks.save_object = mtp_generic_save_object;
    }
    if (fujifilm_listed_property(device, PROP_AFStatus)) {
        hooks.autofocus = mtp_fujifilm_autofocus;
    }
    if (fujifilm_listed_property(device, PROP_BatteryInfo)) {
        hooks.update_battery = mtp_fujifilm_update_battery;
    }
    if (fujifilm_listed_property(device, PROP_DateTime)) {
        hooks.read_clock = mtp_generic_read_clock;
        hooks.write_clock = mtp_generic_write_clock;
    }
    if (fujifilm_listed_operation(device, OP_InitiateOpenCapture)) {
        hooks.enable_liveview = mtp_fujifilm_enable_liveview;
        hooks.update_liveview = mtp_fujifilm_update_liveview;
        hooks.get_liveview_image = mtp_fujifilm_get_liveview_image;
        hooks.move_liveview_focus = mtp_fujifilm_move_liveview_focus;
        // Zoom and position are optional parts of live view and depend on properties of their own.
        if (fujifilm_listed_property(device, PROP_LiveZoom)) {
            hooks.enable_liveview_zoom = mtp_fujifilm_enable_liveview_zoom;
        }
        if (fujifilm_listed_property(device, PROP_FocusAreaCurrent) ||
            fujifilm_listed_property(device, PROP_FocusArea0)) {
            hooks.set_liveview_position = mtp_fujifilm_set_liveview_position;
        }
    }
    device.hooks = hooks;

    // Standard bindings go to all settings first; the assignments below then replace the ones that
    // work differently on this camera. In the other order they would be overwritten.
    for (MtpProperty& property : device.camera_properties) {
        property.bindStandard(device);
        property.compute_str = mtp_fujifilm_compute_str;
    }
    MtpProperty& quality = device.camera_properties[CAMERAPROPERTYTYPE_Quality];
    quality.reset();
    quality.primary = PROP_ImageQuality;
    // One setting over two properties: a change of either the image quality or the image size has
    // to refresh it.
    quality.secondary = PROP_ImageSize;
    quality.refresh = mtp_generic_quality_refresh;
    quality.select = mtp_generic_quality_select;
    quality.step_hook = mtp_generic_enum_step;
    quality.compute_str = mtp_fujifilm_compute_str;

    // Storage and ControlMode have their own refresh and select because they show two fixed rows
    // instead of the camera's enumeration.
    MtpProperty& storage = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
    storage.reset();
    storage.primary = PROP_MediaRecord;
    storage.refresh = mtp_fujifilm_storage_refresh;
    storage.select = mtp_fujifilm_storage_select;
    storage.step_hook = mtp_generic_enum_step;
    storage.compute_str = mtp_fujifilm_compute_str;

    MtpProperty& control = device.camera_properties[CAMERAPROPERTYTYPE_ControlMode];
    control.reset();
    control.primary = PROP_Priority;
    control.refresh = mtp_fujifilm_controlmode_refresh;
    control.select = mtp_fujifilm_controlmode_select;
    control.step_hook = mtp_generic_enum_step;
    control.compute_str = mtp_fujifilm_compute_str;

    MtpProperty& drive = device.camera_properties[CAMERAPROPERTYTYPE_DriveMode];
    // FunctionMode is preferred because its texts include bracketing, movie and the like. If
    // neither property is listed, the standard binding stays.
    if (fujifilm_listed_property(device, PROP_FunctionMode)) {
        bind_enum(drive, PROP_FunctionMode);
    } else if (fujifilm_listed_property(device, PROP_StillCaptureMode)) {
        bind_enum(drive, PROP_StillCaptureMode);
    }
    MtpProperty& colour = device.camera_properties[CAMERAPROPERTYTYPE_ColourTemperature];
    if (fujifilm_listed_property(device, PROP_WBColorTuning)) {
        bind_enum(colour, PROP_WBColorTuning);
    } else {
        // Unlike the drive mode, this setting does not keep its standard binding if the property
        // is missing: it is left without a property.
        colour.reset();
        colour.compute_str = mtp_fujifilm_compute_str;
    }
}

// ---- session ----

bool mtp_fujifilm_open(mtpdevice_t& device) {
    mtpfujifilm_init(device.fujifilm);
    return true;
}

bool mtp_fujifilm_connect(mtpdevice_t& device) {
    mtpfujifilm_t& fuji = device.fujifilm;
    // Repeated here after open, so a reconnect starts with fresh handled flags and asks again for
    // the focus and release priorities.
    mtpfujifilm_init(fuji);
    timer_stop(fuji.capture_timer);
    fuji.apertures.clear();
    // A connection starts with the camera in control. The result is not tested: a camera that
    // refuses the switch still connects.
    mtp_fujifilm_set_priority(device, 1);
    fuji.wanted_priority = 1;
    // Both need PC priority, so they are reported as unsupported until
    // mtp_fujifilm_controlmode_select switches to it.
    report_focus_support(device, false, false);
    if (fujifilm_listed_property(device, PROP_MediaRecord)) {
        // 4 is "Off": photos are not recorded on the card, which matches the first row of the
        // Storage setting.
        mtp_fujifilm_write_u16(device, PROP_MediaRecord, 4, MTPDATATYPE_UINT16);
    }
    return true;
}

void mtp_fujifilm_close(mtpdevice_t& device) {
    mtpfujifilm_t& fuji = device.fujifilm;
    if (fuji.afs_restore != 0 || fuji.afc_restore != 0) {
        // The release priorities were set under PC priority and are put back under it; the last
        // call below then returns control to the camera.
        if (fuji.current_priority != 2) {
            mtp_fujifilm_set_priority(device, 2);
        }
        // Tested after the switch, because changing to 2 can itself force a priority that was not
        // handled yet and leave a value to restore.
        if (fuji.afs_restore != 0) {
            write_release_priority(device, PROP_AFS, fuji.afs_restore);
            // Cleared whatever the result, so a second close does not write it again.
            fuji.afs_restore = 0;
        }
        if (fuji.afc_restore != 0) {
            write_release_priority(device, PROP_AFC, fuji.afc_restore);
            fuji.afc_restore = 0;
        }
    }
    mtp_fujifilm_set_priority(device, 1);
}

// `type` only chooses the writer; both send two bytes. Returns whether the camera took the write,
// and in both cases the cached value is marked stale.
bool mtp_fujifilm_write_u16(mtpdevice_t& device, u16 code, u16 value, u16 type) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    const bool filled =
        mtpbuffer_reset(buffer) && (type == MTPDATATYPE_INT16 ? mtpbuffer_write_i16(buffer, s16(value))
                                                              : mtpbuffer_write_u16(buffer, value));
    if (!filled) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to fill PTP transfer buffer",
                   fujifilm_name(device));
        return false;
    }
    const bool ok = mtp_device_write(device, buffer, OP_SetDevicePropValue, fujifilm_params({code}));
    if (mtppropertyinfo_t* prop = mtp_device_find_property(device, code)) {
        prop->value_stale = 1;
    }
    return ok;
}

bool mtp_fujifilm_set_priority(mtpdevice_t& device, s16 value) {
    mtpfujifilm_t& fuji = device.fujifilm;
    // On failure the driver keeps its old idea of the priority, since the camera has not changed
    // its own.
    if (!mtp_fujifilm_write_u16(device, PROP_Priority, u16(value), MTPDATATYPE_UINT16)) {
        return false;
    }
    fuji.current_priority = value;
    // is_settable depends on the priority just stored, so all settings are queued and their write
    // permission is worked out again.
    fujifilm_mark_settings_changed(device, false);
    // Tried only under PC priority; the handled flags make each of the two take effect once per
    // connection.
    if (value == 2) {
        force_release_priority(device, PROP_AFS, fuji.afs_handled, fuji.afs_restore);
        force_release_priority(device, PROP_AFC, fuji.afc_handled, fuji.afc_restore);
    }
    return true;
}

// ---- properties ----

bool mtp_fujifilm_parse_apertures(const char* text, std::vector<u16>& out) {
    // Accepts decimal numbers separated by single commas and nothing else: "280,400,560" gives
    // {280, 400, 560}. Null and the empty text fail, and `out` is empty after any failure.
    out.clear();
    const char* at = text ? text : "";
    while (true) {
        u32 number = 0;
        u32 digits = 0;
        while (*at >= '0' && *at <= '9') {
            number = number * 10 + u32(*at - '0');
            ++at;
            // Checked after each digit, so `number` is at most 65535 before the next step and
            // cannot overflow u32. "65536" is refused by value and "000280" by its six digits.
            if (++digits > 5 || number > 65535) {
                out.clear();
                return false;
            }
        }
        // No digits means a leading, doubled or trailing comma; any other character after a
        // number, including a space or a point, refuses the whole list.
        if (digits == 0 || (*at != ',' && *at != '\0')) {
            out.clear();
            return false;
        }
        out.push_back(u16(number));
        // Only the terminator ends the loop. After a comma the next round demands digits, which is
        // how "280," fails.
        if (*at == '\0') {
            return true;
        }
        ++at;
    }
}

bool mtp_fujifilm_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& prop) {
    // Taken before the generic read, which may overwrite it; the comparison below needs the
    // earlier state.
    const u8 old_getset = prop.getset;
    if (!mtp_generic_read_devicepropdesc(device, prop)) {
        return false;
    }
    // The lens's list goes in before the empty-enumeration step, so the current value is used only
    // if there is still no entry.
    if (prop.code == PROP_FNumber) {
        apply_aperture_list(device, prop);
    }
    fill_empty_enumeration(prop);
    // Priority and MediaRecord keep the access the camera reports. Under camera priority
    // is_settable refuses everything, so without the exception Priority could not be used to take
    // control back.
    if (prop.code != PROP_Priority && prop.code != PROP_MediaRecord) {
        const u8 getset = is_settable(device, prop.code) ? 1 : 0;
        // A change in what may be written has to reach those who compare value stamps, even if the
        // value itself is the same.
        if (getset != old_getset) {
            prop.value_stamp.advance();
        }
        prop.getset = getset;
    }
    return true;
}

void mtp_fujifilm_update_battery(mtpdevice_t& device) {
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, PROP_BatteryInfo, false);
    s32 info = 0;
    if (!prop || !fujifilm_integer_value(device, *prop, info)) {
        // Without a readable value the source is reported as unknown, not as an empty battery.
        camera_set_battery(device, POWERSOURCE_Unknown, 0);
        return;
    }
    // The low byte is signed: 0xFF becomes -1 and picks the first table entry.
    const s32 v = s8(u32(info) & 0xFF);
    // The table starts at -1, hence the shift by one: 10 picks entry 11, which is 60 percent.
    // Values outside -1 to 13 give 0, and 13 also means mains power.
    const s32 level = v >= -1 && v <= 13 ? BATTERY_LEVELS[v + 1] : 0;
    camera_set_battery(device, v == 13 ? POWERSOURCE_AC : POWERSOURCE_Battery, level);
}

void mtp_fujifilm_compute_str(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code) {
    // The tables hold integers only, so strings and other types go directly to the generic text.
    if (!MtpDataType_is_integer(value.type)) {
        mtp_generic_compute_str(device, text, value, code);
        return;
    }
    const s32 v = mtpvalue_get_int(value);
    const char* found = nullptr;
    // Exposure times have their own function instead of a table. If it returns null, the generic
    // text is used as for any other value not found.
    if (code == PROP_ExposureTime) {
        found = mtp_fujifilm_exposure_time_text(v);
    } else {
        for (const ValueTexts& table : VALUE_TEXTS) {
            if (table.code == code) {
                found = find_text(table, v);
                break;
            }
        }
    }
    if (found) {
        string_copy_cstr(text, found);
    } else {
        mtp_generic_compute_str(device, text, value, code);
    }
}

// ---- ControlMode over Fujifilm_Priority ----

bool mtp_fujifilm_controlmode_refresh(mtpdevice_t& device, MtpProperty& property) {
    if (!fujifilm_listed_property(device, PROP_Priority)) {
        return false;
    }
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, PROP_Priority, false);
    if (!prop) {
        return false;
    }
    // Row 0 is Camera with value 1, row 1 is App with value 2. No value is quiet, so any other
    // number the camera lists is logged.
    const TwoRows rows{{&ControlMode_to_string(CONTROLMODE_Camera), &ControlMode_to_string(CONTROLMODE_App)},
                       {1, 2},
                       "priority"};
    s32 v = 0;
    if (update_two_rows(device, property, *prop, rows, {}, v)) {
        // Follows a change made on the camera itself, so that is_settable judges by the real
        // priority. It is skipped when nothing new was read.
        device.fujifilm.current_priority = s16(v);
    }
    return true;
}

bool mtp_fujifilm_controlmode_select(mtpdevice_t& device, MtpProperty& property, s32 index) {
    const mtppropertyinfo_t* prop = mtp_device_find_property(device, PROP_Priority);
    if (!fujifilm_listed_property(device, PROP_Priority) || !prop || !property.base || index < 0 ||
        u64(index) >= stringarray_size(property.base->range)) {
        return false;
    }
    // The way goes from row to enumeration position to camera value, because the camera may list
    // the priorities in any order or leave one out.
    const s32 id = raw_id(property, index);
    if (id < 0 || !fujifilm_integer_list(device, *prop) ||
        u64(id) >= mtpvalue_array_size(prop->dataset.values)) {
        return false;
    }
    // Taken from the list before the write, so the state below records the priority that was
    // chosen, not one read back.
    const s16 value = s16(mtpvalue_array_get_int(prop->dataset.values, u64(id)));
    if (!mtp_device_write_property_index(device, PROP_Priority, u64(id))) {
        return false;
    }
    mtpfujifilm_t& fuji = device.fujifilm;
    // The state changes only after a successful write; a refused one leaves priority, write
    // permissions and focus support as they were.
    fuji.wanted_priority = value;
    fuji.current_priority = value;
    fujifilm_mark_settings_changed(device, false);
    // Each needs both its hook, which setup installs only if the camera can do it, and PC
    // priority.
    report_focus_support(device, device.hooks.autofocus != nullptr && value == 2,
                         device.hooks.move_liveview_focus != nullptr && value == 2);
    return true;
}

// ---- Storage over Fujifilm_MediaRecord ----

bool mtp_fujifilm_storage_refresh(mtpdevice_t& device, MtpProperty& property) {
    if (!fujifilm_listed_property(device, PROP_MediaRecord)) {
        // Without the property there is one fixed row, Disk. The range is filled once, and later
        // refreshes find it there and do nothing.
        if (stringarray_is_empty(property.base->range)) {
            Stringarray texts;
            stringarray_append(texts, StorageMode_to_string(STORAGEMODE_Disk));
            property.setRange(device, texts, nullptr);
            property.setValueIndex(device, 0, false);
            device.storage_mode = StorageMode_from_string(property.base->value);
        }
        return true;
    }
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, PROP_MediaRecord, false);
    if (!prop) {
        return false;
    }
    // "Off" (4) is shown as Disk and "On" (1) as Both. The values 2 and 3 record only one file
    // type and have no row; they are passed as quiet, so listing them is not logged.
    const TwoRows rows{{&StorageMode_to_string(STORAGEMODE_Disk), &StorageMode_to_string(STORAGEMODE_Both)},
                       {4, 1},
                       "media record"};
    s32 v = 0;
    if (update_two_rows(device, property, *prop, rows, {2, 3}, v)) {
        device.storage_mode = StorageMode_from_string(property.base->value);
    }
    return true;
}

bool mtp_fujifilm_storage_select(mtpdevice_t& device, MtpProperty& property, s32 index) {
    if (!property.base) {
        return false;
    }
    if (!fujifilm_listed_property(device, PROP_MediaRecord)) {
        // With no camera property behind it, the choice only changes the application's own mode.
        if (!property.setValueIndex(device, index, true)) {
            return false;
        }
        device.storage_mode = StorageMode_from_string(property.base->value);
        return true;
    }
    // A row marked -1 is not offered by the camera and cannot be selected, even though its text is
    // in the range.
    if (!mtp_device_find_property(device, PROP_MediaRecord) || index < 0 ||
        u64(index) >= stringarray_size(property.base->range) || raw_id(property, index) < 0) {
        return false;
    }
    // Both needs a card to record on. Without one the choice falls back to row 0, Disk, and the
    // call goes on.
    if (index != 0 && device.camera.num_cards == 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] no memory card present so unable to set storage mode: %s", fujifilm_name(device),
                   stringarray_get(property.base->range, u64(index)).cstr);
        index = 0;
    }
    // Looked up again because the index may have changed to 0 above, and that row may be one the
    // camera does not offer.
    const s32 id = raw_id(property, index);
    if (id < 0 || !mtp_device_write_property_index(device, PROP_MediaRecord, u64(id))) {
        return false;
    }
    // The object poll goes by the mode the camera now records in, before the next refresh shows it.
    device.storage_mode = StorageMode_from_string(stringarray_get(property.base->range, u64(index)));
    return true;
}

} // namespace qm
