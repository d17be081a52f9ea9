// The Sony Alpha driver's property descriptions: Sony's description record, read one at a time or
// all at once, the rules for offered values and writability, value reads and writes, stepping on
// older bodies and Sony's value texts.

#include "mtpsony_internal.h"

#include "qm/mtp/sony/mtpsony.h"

#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/string.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpnames.h"
#include "qm/mtp/mtpproperty.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"

#include <cstring>
#include <vector>

namespace qm {

namespace {

constexpr u16 PROP_MeteringMode = 0x500B;
constexpr u16 PROP_ProgramMode = 0x500E;
constexpr u16 PROP_DriveMode = 0x5013;
constexpr u16 PROP_ZoomInfo = 0xD25D;

// Copies the low `width` bytes into a zeroed word, so the bits above the datatype's width are
// gone. A 16-bit -1 comes out as 0xFFFF, in the same form as the elements from list_of, which lets
// the two be mixed in one list. The width must not exceed 8.
u64 element_bits(const MtpValue& value, u32 width) {
    u64 bits = 0;
    std::memcpy(&bits, &value.bits, width);
    return bits;
}

// Each element is widened with zeros, so signed values appear as bit patterns and not as negative
// numbers. A value that is no array, or an array of strings, gives an empty list. Every element is
// copied into eight bytes, which is why the callers check for an integer datatype first.
std::vector<u64> list_of(const MtpValue& values) {
    std::vector<u64> list;
    if (!MtpDataType_is_array(values.type) || values.type == MTPDATATYPE_ASTR) return list;
    const u32 width = MtpDataType_width(values.type);
    const u64 count = mtpvalue_array_size(values);
    list.reserve(count);
    for (u64 i = 0; i < count; ++i) {
        u64 bits = 0;
        std::memcpy(&bits, static_cast<const u8*>(buffer_ptr(values.array.buffer)) + i * width, width);
        list.push_back(bits);
    }
    return list;
}

// The counterpart of list_of: packs the low bytes of each element back at the width of the array's
// own type, which stays as it is. An empty list clears the buffer. On false the count and the
// sorted flag have not been touched.
bool set_list(MtpValue& values, const std::vector<u64>& list) {
    const u32 width = MtpDataType_width(values.type);
    if (width == 0 || width > 8 || values.type == MTPDATATYPE_ASTR) return false;
    std::vector<u8> bytes(list.size() * width);
    for (size_t i = 0; i < list.size(); ++i)
        std::memcpy(bytes.data() + i * width, &list[i], width);
    if (!buffer_set(values.array.buffer, bytes.empty() ? nullptr : bytes.data(), bytes.size())) return false;
    values.array.count = list.size();
    // The elements keep the order of the list, which need not be ascending, for instance after a
    // current value was appended. A sorted flag left from the earlier contents would no longer be
    // true.
    values.array.is_sorted = false;
    return true;
}

// The enumeration reduced to the current value alone.
void keep_current_only(mtppropertyinfo_t& prop) {
    // Only integers fit the 64-bit elements that set_list takes, so an entry of another type keeps
    // its whole enumeration.
    if (!MtpDataType_is_integer(prop.datatype)) return;
    set_list(prop.dataset.values, {element_bits(prop.current_value, MtpDataType_width(prop.datatype))});
}

// The null result is also a filter: mtp_sony_drop_value removes a drive mode without a text from
// the offered list. Adding or deleting a case here therefore changes which modes can be chosen,
// not just how they are shown. Where two values share a case they agree in their low 16 bits, as
// 0x8010 and 0x18010 do.
const char* drive_mode_text(u64 value) {
    switch (value) {
    case 1:
        return "Single Frame";
    case 2:
    case 0x10002:
        return "Continuous High Speed";
    case 0x8003:
    case 0x38003:
        return "Self Timer 5s";
    case 0x8004:
    case 0x38004:
        return "Self Timer 10s";
    case 0x8005:
    case 0x38005:
        return "Self Timer 2s";
    case 0x8010:
    case 0x18010:
        return "Continuous High Speed +";
    case 0x8012:
    case 0x18012:
        return "Continuous Low Speed";
    case 0x8015:
    case 0x18015:
        return "Continuous Medium Speed";
    case 0x8018:
    case 0x68018:
        return "WB Bracket Low Speed";
    case 0x8019:
    case 0x78019:
        return "DRO Bracket Low Speed";
    case 0x8028:
    case 0x68028:
        return "WB Bracket High Speed";
    case 0x8029:
    case 0x68029:
        return "DRO Bracket High Speed";
    default:
        return nullptr;
    }
}

// Texts of standard codes, in every code space; null when the value has none here.
const char* standard_text(u16 code, u64 value) {
    switch (code) {
    case 0x5004:
        // The combined formats are 16 for RAW plus the JPEG quality: 18 is 16 + 2, hence RAW with
        // Basic, and 20 is 16 + 4, RAW with Fine.
        switch (value) {
        case 2:
            return "JPEG Basic";
        case 3:
            return "JPEG Normal";
        case 4:
            return "JPEG Fine";
        case 16:
            return "RAW";
        case 18:
            return "RAW + JPEG Basic";
        case 19:
            return "RAW + JPEG Normal";
        case 20:
            return "RAW + JPEG Fine";
        default:
            return nullptr;
        }
    case PROP_FocusMode:
        switch (value) {
        case 0x8004:
            return "AF Continuous";
        case 0x8005:
            return "AF Auto";
        case 0x8006:
            return "AF DMF";
        default:
            return nullptr;
        }
    case PROP_MeteringMode:
        switch (value) {
        case 0x8001:
            return "Matrix";
        case 0x8002:
            return "Center Weighted";
        case 0x8003:
            return "Average";
        case 0x8004:
            return "Spot";
        case 0x8005:
            return "Spot Large";
        case 0x8006:
            return "Highlight Weighted";
        default:
            return nullptr;
        }
    case PROP_ProgramMode:
        switch (value) {
        case 0x10002:
        case 0x78050:
        case 0x98059:
            return "Program";
        case 0x48000:
            return "AUTO";
        // 0x78501 and 0x9850A as the camera tables list them; 0x78051 and 0x9805A follow the pattern
        // of the other rows (0x7805x, 0x9805x).
        case 0x20003:
        case 0x78501:
        case 0x9850A:
        case 0x78051:
        case 0x9805A:
            return "Aperture Priority";
        case 0x30004:
        case 0x78052:
        case 0x9805B:
            return "Shutter Priority";
        case 0x68041:
            return "Panorama";
        case 0x78053:
        case 0x9805C:
            return "Manual";
        default:
            return nullptr;
        }
    case PROP_DriveMode:
        return drive_mode_text(value);
    default:
        return nullptr;
    }
}

// Texts of Sony codes; false when the value has none here.
bool sony_text(string_t& text, u16 code, u64 value) {
    // The formatted numbers below use the low 32 bits, while the table lookups test the full
    // value, so that a large value cannot turn into a valid index by being cut.
    const u32 v32 = u32(value);
    switch (code) {
    case 0xD203: {
        // Index 0 is a placeholder that lets the camera's value serve as the index directly; the
        // range check below keeps it from being used.
        const char* names[] = {nullptr, "Large", "Medium", "Small"};
        // The comma operator discards what the copy returns. True means that the value has a text
        // here, not that the copy succeeded.
        if (value >= 1 && value <= 3) return string_copy_cstr(text, names[value]), true;
        return false;
    }
    // The upper half is the numerator, the lower half the denominator. 0x000100FA has n = 1 and d
    // = 250 and gives "1/250". Any other numerator is taken as tenths of a second without looking
    // at d: 0x000F000A has n = 15 and gives "1.5", 0x012C000A has n = 300 and gives "30".
    case PROP_ShutterSpeed: {
        const u32 n = v32 >> 16;
        const u32 d = v32 & 0xFFFF;
        if (n == 1) return string_format(text, "%u/%u", 1u, d), true;
        if (n % 10 != 0) return string_format(text, "%.1f", double(n) / 10.0), true;
        return string_format(text, "%u", n / 10), true;
    }
    case PROP_ColourTemperature:
        return string_format(text, "%dK", s32(v32)), true;
    case PROP_ISO:
        // Only the low 24 bits carry the sensitivity, so 0x01000064 reads as 100. All 24 bits set
        // means automatic, whatever the top byte holds, and has to be tested before the number is
        // printed.
        if ((v32 & 0xFFFFFF) == 0xFFFFFF) return string_copy_cstr(text, "AUTO"), true;
        return string_format(text, "%u", v32 & 0xFFFFFF), true;
    case 0xD222:
        if (value == 1) return string_copy_cstr(text, "Disk"), true;
        if (value == 16) return string_copy_cstr(text, "Card"), true;
        if (value == 17) return string_copy_cstr(text, "Both"), true;
        return false;
    case 0xD239:
        if (value == 0) return string_copy_cstr(text, "Off"), true;
        if (value == 1) return string_copy_cstr(text, "On"), true;
        return false;
    case 0xD23A:
        return string_format(text, "%u photos", v32), true;
    case 0xD23B:
        if (value == 0xFFFF) return string_copy_cstr(text, "Shortest"), true;
        if (value == 0) return string_copy_cstr(text, "0.5s"), true;
        return string_format(text, "%us", v32), true;
    case 0xD252: {
        const char* names[] = {nullptr, "Extra Fine", "Fine", "Standard"};
        if (value >= 1 && value <= 3) return string_copy_cstr(text, names[value]), true;
        return false;
    }
    case 0xD253: {
        const char* names[] = {nullptr, "RAW", "RAW + JPEG", "JPEG"};
        if (value >= 1 && value <= 3) return string_copy_cstr(text, names[value]), true;
        return false;
    }
    case 0xD25C:
        // The value counts thousandths, shown with one decimal: 2500 becomes "2.5".
        return string_format(text, "%.1f", double(v32) / 1000.0), true;
    case PROP_ZoomInfo:
        // Shown in hexadecimal because the value is packed: mtp_sony_read_all_properties takes the
        // lens position from its low 24 bits.
        return string_format(text, "%08X", v32), true;
    default:
        return false;
    }
}

// The log_change callback of the record walk. A property without a known name is logged by its
// code in hexadecimal, and a range also shows its limits and step, so a change of value can be
// read against them.
void log_value_change(mtpdevice_t& device, const mtppropertyinfo_t& prop, const string_t& text) {
    string_t name;
    string_init(name);
    if (mtp_property_has_name(prop.protocol, prop.code)) {
        string_copy(name, mtp_property_name(prop.protocol, prop.code));
    } else {
        string_format(name, "%04x", u32(prop.code));
    }
    if (prop.dataset.form == MTPPROPERTYFORM_Range) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                   "%s] PTP property value: %s - %s (min %d, max %d, step %d)", sony_name(device),
                   loggable(name).c_str(), loggable(text).c_str(), mtpvalue_get_int(prop.dataset.min_value),
                   mtpvalue_get_int(prop.dataset.max_value), mtpvalue_get_int(prop.dataset.step));
    } else {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] PTP property value: %s - %s", sony_name(device),
                   loggable(name).c_str(), loggable(text).c_str());
    }
    string_term(name);
}

// Fits the parser to the callback signature of sonyrecordreader_t by adding the device's protocol
// version, which decides how many lists a record has and which write rules apply.
bool read_alpha_record(mtpdevice_t& device, mtppropertyinfo_t& prop, const mtpbuffer_t& buffer, u64& offset) {
    return mtp_sony_parse_devicepropdesc(prop, device.sony.protocol_version, buffer, offset);
}

} // namespace

// ---- descriptions ----

bool mtp_sony_parse_devicepropdesc(mtppropertyinfo_t& prop, u32 protocol_version, const mtpbuffer_t& buffer,
                                   u64& offset) {
    // The entry is emptied before anything is read and becomes valid only after the whole record
    // has been read, so a record that breaks off midway leaves it invalid instead of mixing old
    // and new fields. The code in `prop` must already be set, since the record is checked against
    // it.
    sony_reset_entry(prop);
    u16 code = 0;
    if (!mtpbuffer_read_u16(buffer, offset, code)) return sony_parse_failed(prop, "code");
    if (!mtpbuffer_read_u16(buffer, offset, prop.datatype)) return sony_parse_failed(prop, "datatype");
    u8 getset = 0;
    if (!mtpbuffer_read_u8(buffer, offset, getset)) return sony_parse_failed(prop, "getset");
    // By now the offset has moved five bytes, past code, datatype and getset. After a false result
    // it points into the middle of a record and must not be used to read the next one.
    if (code != prop.code) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "PTP propertyinfo code mismatch");
        return false;
    }
    prop.desc_code = code;
    u8 is_enabled = 0;
    mtpbuffer_read_u8(buffer, offset, is_enabled);
    // The types have to be set before the two reads below, because the value's type is what tells
    // the reader how many bytes to take.
    mtpvalue_set_type(prop.default_value, prop.datatype);
    mtpvalue_set_type(prop.current_value, prop.datatype);
    if (!mtpbuffer_read_value(buffer, offset, prop.default_value))
        return sony_parse_failed(prop, "default_value");
    if (!mtpbuffer_read_value(buffer, offset, prop.current_value))
        return sony_parse_failed(prop, "current_value");
    if (!mtpbuffer_read_u8(buffer, offset, prop.formflag)) return sony_parse_failed(prop, "formflag");
    mtpdataset_init(prop.dataset, prop.formflag, prop.datatype);
    if (!mtpdataset_read(prop.dataset, buffer, offset)) return sony_parse_failed(prop, "dataset");
    // The comparison is exact: every other version number follows the older rules below.
    const bool newest = protocol_version == NEWEST_PROTOCOL;
    if (newest && prop.formflag == MTPPROPERTYFORM_Enumeration) {
        // At this version an enumeration is followed by a second list. It must be read too, or the
        // offset would stop short and the next record of an all-properties reply would start at
        // the wrong byte.
        if (!mtpdataset_read(prop.dataset, buffer, offset)) return sony_parse_failed(prop, "dataset");
    }

    // The record is complete, so the entry counts as read. The steps below only adjust the offered
    // values and the write access, and each return from here on is true.
    prop.is_valid = 1;
    prop.value_stale = 0;
    prop.desc_stale = 0;
    ++prop.read_count;
    prop.desc_stamp.advance();
    prop.value_stamp.advance();

    // Holds the form as the camera sent it. The colour temperature step further down may change
    // the dataset's form, which is why the last check reads the form again.
    const bool enumeration = prop.dataset.form == MTPPROPERTYFORM_Enumeration;
    if (enumeration && MtpDataType_is_integer(prop.datatype) && prop.code == PROP_DriveMode) {
        std::vector<u64> kept;
        for (const u64 value : list_of(prop.dataset.values)) {
            if (!mtp_sony_drop_value(prop.protocol, prop.code, value)) kept.push_back(value);
        }
        set_list(prop.dataset.values, kept);
    }

    if (newest) {
        // A disabled property becomes read-only; an enabled one keeps the camera's own getset. The
        // program mode is read-only at this version whatever the camera says.
        prop.getset = is_enabled == 1 ? getset : 0;
        if (prop.code == PROP_ProgramMode) prop.getset = 0;
    } else {
        // On older versions either sign is enough: enabled with getset 0 is writable, and so is
        // disabled with getset 0x81. The forced codes come last so that they override both.
        prop.getset = (is_enabled == 1 || getset >= 0x80) ? 1 : 0;
        if (mtp_sony_is_forced_writeable(prop.protocol, prop.code)) prop.getset = 1;
    }

    if (prop.code == PROP_ColourTemperature && prop.dataset.form == MTPPROPERTYFORM_Range) {
        // The range is turned into a list of values, and the form must follow it, since the check
        // for a missing current value looks only at enumerations.
        mtpdataset_expand_range(prop.dataset);
        prop.dataset.form = MTPPROPERTYFORM_Enumeration;
    }
    if (!newest) {
        const u16 c = prop.code;
        if (enumeration &&
            (c == PROP_FNumber || c == PROP_ExposureBias || c == PROP_ShutterSpeed || c == PROP_ISO)) {
            // The list then holds nothing but the current value, so the check at the end finds it
            // there and adds nothing.
            keep_current_only(prop);
        }
        if (c == PROP_ProgramMode) {
            if (!enumeration) return true;
            keep_current_only(prop);
        }
    }

    // Keeps the current value among the offered ones. This also brings back a current drive mode
    // that the filter above removed: from {1, 0x8020} with 0x8020 current, the filter leaves {1}
    // and this step restores {1, 0x8020}.
    if (prop.dataset.form == MTPPROPERTYFORM_Enumeration && MtpDataType_is_integer(prop.datatype) &&
        !mtpvalue_array_contains(prop.dataset.values, prop.current_value)) {
        std::vector<u64> list = list_of(prop.dataset.values);
        list.push_back(element_bits(prop.current_value, MtpDataType_width(prop.datatype)));
        set_list(prop.dataset.values, list);
    }
    return true;
}

bool mtp_sony_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& prop) {
    // With the all-properties operation listed, nothing is fetched here: the stale flag is cleared
    // and the entry keeps its contents until mtp_sony_read_all_properties refreshes it. True
    // therefore does not mean that the description is new.
    if (sony_listed_operation(device, OP_GetDevicePropValues)) {
        prop.desc_stale = 0;
        return true;
    }
    if (!sony_listed_operation(device, OP_GetDevicePropDescEx)) return false;
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetDevicePropDescEx, sony_params({prop.code}))) return false;
    u64 offset = 0;
    // The single description is one Sony record, read as such.
    if (!mtp_sony_parse_devicepropdesc(prop, device.sony.protocol_version, buffer, offset)) return false;
    // The dump is built only when it will be logged, as its text would otherwise be made for every
    // description read.
    if (log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera)) {
        string_t text;
        string_init(text);
        mtpprop_dump(prop, text, 2);
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "PTP property info:%s", string_cstr(text));
        string_term(text);
    }
    return true;
}

bool mtp_sony_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop) {
    if (sony_listed_operation(device, OP_GetDevicePropValues)) {
        prop.value_stale = 0;
        return true;
    }
    // The reply carries a bare value, so its datatype must be known from an earlier description;
    // an entry that is not valid cannot be read this way.
    if (!sony_listed_operation(device, OP_GetDevicePropValueEx) || !prop.is_valid) return false;
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetDevicePropValueEx, sony_params({prop.code}))) return false;
    u64 offset = 0;
    return mtpprop_read_value(prop, buffer, offset);
}

bool mtp_sony_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& prop, const MtpValue& value) {
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    // The reset comes first so that the transfer holds this value and nothing else. If either step
    // fails, nothing is sent. The entry supplies only its code, and its stored current value is
    // not changed here.
    if (!mtpbuffer_reset(buffer) || !mtpbuffer_write_value(buffer, value)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to fill PTP transfer buffer",
                   sony_name(device));
        return false;
    }
    return mtp_device_write(device, buffer, OP_SetDevicePropValueEx, sony_params({prop.code}));
}

void mtp_sony_read_all_properties(mtpdevice_t& device) {
    QM_ASSERT_AS(device.hooks.compute_str != nullptr, "obj.hooks.compute_str != nullptr");
    // The walk calls this hook for the texts, so without it nothing is requested from the camera.
    if (device.hooks.compute_str == nullptr) return;
    MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtp_device_read(device, buffer, OP_GetDevicePropValues, sony_params({}))) return;
    u64 offset = 0;
    u32 count = 0;
    u32 unused = 0;
    // Both header words must be consumed, although only the count is used, so that the walk starts
    // at the first record, eight bytes in.
    if (!mtpbuffer_read_u32(buffer, offset, count) || !mtpbuffer_read_u32(buffer, offset, unused)) return;

    const sonyrecordreader_t reader{read_alpha_record, device.hooks.compute_str, log_value_change};
    sony_walk_records(device, device.sony.walk, buffer, offset, count, reader);

    // The flags follow the count in the header, not the outcome of the walk, so any reply that
    // announces records signals an update even if no value changed.
    if (count != 0) {
        camera_set_update_flags(device, CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange);
    }

    // A lens position the camera describes as text leaves the last position known.
    mtppropertyinfo_t* zoom = mtp_device_find_property(device, PROP_ZoomInfo);
    s32 info = 0;
    if (zoom != nullptr && zoom->is_valid && mtp_device_integer_value(device, *zoom, info)) {
        // The low 24 bits are the position, limited to 100: 0x01000032 gives 50. The target is
        // passed back unchanged, so a running move keeps its goal and mtp_sony_powerzoom_step can
        // compare it with the new position.
        u32 position = u32(info) & 0xFFFFFF;
        if (position > 100) position = 100;
        camera_set_powerzoom_position(device, s32(position), device.camera.powerzoom.target);
    }
}

bool mtp_sony_drop_value(u8 protocol, u16 code, u64 value) {
    (void)protocol;
    return code == PROP_DriveMode && drive_mode_text(value) == nullptr;
}

// The parser asks this only for versions other than the newest, and a true result overrides what
// the camera reported. ISO and shutter speed are forced for the Alpha protocol alone.
bool mtp_sony_is_forced_writeable(u8 protocol, u16 code) {
    switch (code) {
    case PROP_WhiteBalance:
    case PROP_FNumber:
    case PROP_FocusMode:
    case PROP_MeteringMode:
    case PROP_ExposureBias:
    case PROP_DriveMode:
        return true;
    case PROP_ISO:
    case PROP_ShutterSpeed:
        return protocol == MTPPROTOCOL_SonyAlpha;
    default:
        return false;
    }
}

// Sends a relative step under the property's own code as a 16-bit two's complement number: -1 goes
// out as 0xFFFF. The delta must fit in a signed 16-bit value. A delta of zero succeeds without a
// command.
bool mtp_sony_step_property(mtpdevice_t& device, MtpProperty& property, s32 delta) {
    if (delta == 0) return true;
    return mtp_sony_send_command16(device, property.primary, u16(s16(delta)));
}

// The first source with a text wins: the standard codes for any protocol, then Sony's codes for
// the Alpha protocol only, then the generic text, which also takes all values that are not
// integers.
void mtp_sony_compute_str(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code) {
    if (MtpDataType_is_integer(value.type)) {
        const u64 bits = element_bits(value, MtpDataType_width(value.type));
        if (const char* standard = standard_text(code, bits)) {
            string_copy_cstr(text, standard);
            return;
        }
        if (device.protocol == MTPPROTOCOL_SonyAlpha && sony_text(text, code, bits)) return;
    }
    mtp_generic_compute_str(device, text, value, code);
}

} // namespace qm
