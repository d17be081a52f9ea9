// The Nikon driver's per-model constants, value texts and setting hooks (Storage over
// RecordingMedia, ShutterSpeed with the bulb flag, FocusMode with its fixed manual focus).

#include "mtp/mtpdevice_text.h"
#include "mtpnikon_internal.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpproperty.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "qm/mtp/nikon/mtpnikon.h"

#include <algorithm>
#include <initializer_list>

namespace qm {

namespace {

constexpr u16 PROP_StillCaptureMode = 0x5013;
// The AFModeSelect value that mtp_nikon_compute_str names "MF (fixed)";
// mtp_nikon_focusmode_refresh shows the setting as read-only while the camera reports it.
constexpr u32 AFMODE_ManualFixed = 3;

// Model ids of the model table's Nikon rows.
enum : u16 {
    // The ids run on from 85, so the order of the names is part of the logic: the checks below use
    // ranges such as D3000 to D5600 (110 to 121) and everything above Df (126). Inserting or
    // moving a name shifts the ids after it and changes which ranges they fall in.
    D3 = 85,
    D3s,
    D3x,
    D4,
    D4s,
    D5,
    D6,
    D40,
    D60,
    D80,
    D90,
    D200,
    D300,
    D300s,
    D500,
    D600,
    D610,
    D700,
    D750,
    D780,
    D800,
    D800E,
    D810,
    D810A,
    D850,
    D3000,
    D3100,
    D3200,
    D3300,
    D3400,
    D3500,
    D5000,
    D5100,
    D5200,
    D5300,
    D5500,
    D5600,
    D7000,
    D7100,
    D7200,
    D7500,
    Df,
    S2800,
    // Counting on from S2800 would give 128, so the jump is explicit. Ids between Z5 and ZR have
    // no name here but still count as Nikon rows in mtp_nikon_model_constants.
    Z5 = 131,
    ZR = 145,
};

bool is_one_of(u16 model, std::initializer_list<u16> models) {
    return std::find(models.begin(), models.end(), model) != models.end();
}

// The camera's raw value is the index into these tables, so the order is the mapping. The same
// text sits at different values: "RAW" is 3 here, 4 in COMPRESSION_Tiff and 7 in COMPRESSION_Star.
const char* const COMPRESSION_Old[] = {"JPEG Basic",       "JPEG Normal",       "JPEG Fine",      "RAW",
                                       "RAW + JPEG Basic", "RAW + JPEG Normal", "RAW + JPEG Fine"};
const char* const COMPRESSION_Tiff[] = {
    "JPEG Basic", "JPEG Normal",      "JPEG Fine",         "TIFF",
    "RAW",        "RAW + JPEG Basic", "RAW + JPEG Normal", "RAW + JPEG Fine"};
const char* const COMPRESSION_Star[] = {"JPEG Basic",
                                        "JPEG Basic *",
                                        "JPEG Normal",
                                        "JPEG Normal *",
                                        "JPEG Fine",
                                        "JPEG Fine *",
                                        "TIFF",
                                        "RAW",
                                        "RAW + JPEG Basic",
                                        "RAW + JPEG Basic *",
                                        "RAW + JPEG Normal",
                                        "RAW + JPEG Normal *",
                                        "RAW + JPEG Fine",
                                        "RAW + JPEG Fine *"};

void compression_text(u16 model, u32 value, string_t& text) {
    // The longest table is the default, so a model named in neither list below, such as D5, D850
    // or Z5, is read with the starred names.
    const char* const* names = COMPRESSION_Star;
    u32 count = sizeof(COMPRESSION_Star) / sizeof(COMPRESSION_Star[0]);
    if (is_one_of(model, {D40, D60, D80, D200})) {
        names = COMPRESSION_Old;
        count = sizeof(COMPRESSION_Old) / sizeof(COMPRESSION_Old[0]);
    } else if (is_one_of(model, {D3,   D3s,  D3x,  D4,    D4s,  D90,   D300,  D300s, D600,  D610,
                                 D700, D750, D800, D800E, D810, D810A, D7000, D7100, D7200, Df}) ||
               (model >= D3000 && model <= D5600)) {
        // A model given an id between D3000 and D5600 gets this table without being listed.
        names = COMPRESSION_Tiff;
        count = sizeof(COMPRESSION_Tiff) / sizeof(COMPRESSION_Tiff[0]);
    }
    // The bound depends on the table chosen: value 7 is "unknown" with the seven old names but
    // "RAW" with the starred ones.
    string_copy_cstr(text, value < count ? names[value] : "unknown");
}

// A text of a small table, else "%d" of the value.
void table_text(string_t& text, u32 value, std::initializer_list<const char*> names) {
    // The index is unsigned, so one comparison covers the whole range. The fallback prints it as
    // signed: 0xFFFFFFFF comes out as -1.
    if (value < names.size()) {
        string_copy_cstr(text, names.begin()[value]);
    } else {
        string_format(text, "%d", s32(value));
    }
}

void shutter_text(u32 value, string_t& text) {
    // These three codes must be matched before the value is split, or 0xFFFFFFFF would be treated
    // as the fraction 65535/65535. The "Bulb" text is also what mtp_nikon_shutterspeed_refresh
    // compares the setting's value with.
    switch (value) {
    case 0xFFFFFFFD:
        string_copy_cstr(text, "Time");
        return;
    case 0xFFFFFFFE:
        string_copy_cstr(text, "Flash");
        return;
    case 0xFFFFFFFF:
        string_copy_cstr(text, "Bulb");
        return;
    default:
        break;
    }
    // The exposure time is a fraction with the numerator in the high 16 bits and the denominator
    // in the low 16: 0x000100FA is 1 over 250 and gives "1/250", 0x001E0001 gives "30".
    const u32 numerator = value >> 16;
    const u32 denominator = value & 0xFFFF;
    if (denominator == 1) {
        string_format(text, "%u", numerator);
    } else if (numerator == 1) {
        string_format(text, "%u/%u", 1u, denominator);
    } else if (denominator == 0) {
        string_format(text, "%u", numerator);
    } else {
        // Other fractions become a decimal, or one over a decimal when below a second: 13/10 gives
        // "1.3" and 10/25 gives "1/2.5".
        const f32 ratio = f32(numerator) / f32(denominator);
        if (ratio >= 1) {
            string_format(text, "%g", double(ratio));
        } else {
            string_format(text, "1/%g", double(1.0f / ratio));
        }
    }
}

// Storage names by StorageMode, the range of the Storage setting.
void storage_range(Stringarray& texts) {
    // Texts are appended in StorageMode order, so a position in the setting's range is the mode's
    // number. The refresh and select hooks below rely on this when they use a mode as an index.
    for (u32 mode = 0; mode < STORAGEMODE_Count; ++mode) {
        stringarray_append(texts, StorageMode_to_string(StorageMode(mode)));
    }
}

// Turns a Storage range position into a position in the camera's own enumeration. A mode the
// camera does not list is stored as u32(-1) and comes back as -1, the same answer as for an index
// out of range, so callers need a single test for below zero.
s32 value_id(const MtpProperty& property, s32 index) {
    if (index < 0 || u64(index) >= array_size(property.raw_values)) {
        return -1;
    }
    return s32(array_get(property.raw_values, u64(index)));
}

} // namespace

// ---- per-model constants ----

mtpnikonmodel_t mtp_nikon_model_constants(u16 m) {
    // Each group below assigns its field only for the models it names; for the others the field
    // keeps the initial value mtpnikonmodel_t gives it.
    mtpnikonmodel_t c;
    // Bounds the open-ended "above Df" test further down, so that ids past ZR do not pick up the
    // live view size.
    const bool nikon_row = m >= D3 && m <= ZR;
    // A held frame offset is only a starting point: locate_frame checks that a JPEG begins there
    // and otherwise searches the start of the data.
    if (is_one_of(m, {D3, D3x, D300, D300s, D700})) {
        c.lv_offset = 64;
    } else if (is_one_of(m, {D3s, D90, D5000})) {
        c.lv_offset = 128;
    }
    if (is_one_of(m, {D3, D3s, D3x, D4, D40, D60, D80, D90, D200, D300, D300s, D700, D800, D800E, D3000,
                      D3100, D5000, D5100, D7000})) {
        // Position 0 is a real header position, distinct from a negative one:
        // mtp_nikon_get_liveview_image drops the reply when device.nikon.lv_header_pos is
        // negative, and mtp_nikon_set_liveview_position refuses at -1.
        c.lv_header_pos = 0;
    }
    if (nikon_row && (is_one_of(m, {D5, D6, D500, D780, D850, D7500}) || m > Df)) {
        // This is the property's value, not an index: mtp_nikon_enable_liveview looks it up in the
        // sizes the camera lists. Value 3 is the one shown as "XGA" below.
        c.lv_image_size = 3;
    }
    if (is_one_of(m,
                  {D3, D3s, D3x, D90, D300, D300s, D700, D5000, D5100, D5200, D5300, D5500, D5600, D7000})) {
        // The zoom values are raw property values too. write_zoom searches the camera's
        // enumeration for the value and falls back to a middle or last entry when it is not
        // listed.
        c.lv_zoom_value = 5;
    } else if (is_one_of(m, {D4, D800, D800E})) {
        c.lv_zoom_value = 4;
    } else if (is_one_of(m, {D4s, D5, D500, D600, D610, D750, D810, D810A, D850, D7100, D7200, D7500})) {
        c.lv_zoom_value = 6;
    } else if (m == Df) {
        c.lv_zoom_value = 3;
    } else if (m == Z5) {
        c.lv_zoom_value = 720;
    }
    if (is_one_of(m, {D40, D60, D80, D200})) {
        c.sdram_handle = 0xFFFF0001;
    }
    return c;
}

// ---- value texts ----

void mtp_nikon_compute_str(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code) {
    // Texts and arrays leave here, so the switch below deals only with single values read as
    // unsigned numbers.
    if (value.type == MTPDATATYPE_STR || MtpDataType_is_array(value.type)) {
        mtp_generic_compute_str(device, text, value, code);
        return;
    }
    const u32 v = mtpvalue_get_uint(value);
    switch (code) {
    case PROP_CompressionSetting:
        compression_text(device.model, v, text);
        return;
    case PROP_StillCaptureMode:
        if (v == 0x811E) {
            string_copy_cstr(text, "High Speed Frame Capture (C30)");
        } else if (v == 0x813C) {
            string_copy_cstr(text, "High Speed Frame Capture (C60)");
        } else if (v == 0x8178) {
            string_copy_cstr(text, "High Speed Frame Capture (C120)");
        } else {
            mtp_generic_compute_str(device, text, value, code);
        }
        return;
    case PROP_WbColorTemp:
        string_format(text, "%dK", s32(v));
        return;
    case PROP_AfAtLiveView:
        table_text(text, v, {"Face Detection AF", "Wide Area AF", "Normal Area AF", "Target Tracking AF"});
        return;
    case PROP_ShutterSpeed:
        shutter_text(v, text);
        return;
    case PROP_ExternalDCIN:
        table_text(text, v, {"Not Connected", "Connected"});
        return;
    case PROP_USBSpeed:
        table_text(text, v, {"Full Speed", "High Speed", "Super Speed"});
        return;
    case PROP_AFModeSelect:
        // The test comes first because table_text would print a number for a value past the table,
        // while this property shows "unknown".
        if (v <= 4) {
            table_text(text, v, {"AF Single", "AF Continuous", "AF Auto", "MF (fixed)", "MF"});
        } else {
            string_copy_cstr(text, "unknown");
        }
        return;
    case PROP_LiveViewStatus:
    case PROP_CameraLiveViewStatus:
    case PROP_ApplicationMode:
        table_text(text, v, {"disabled", "enabled"});
        return;
    case PROP_LiveViewImageZoomRatio:
    case PROP_LiveViewZoomArea:
        string_format(text, "%d", s32(v));
        return;
    case PROP_LiveViewImageSize:
        // Entry 0 only keeps the names aligned with values that start at 1: 3 gives "XGA", while 0
        // and 4 are printed as numbers.
        if (v >= 1 && v <= 3) {
            table_text(text, v, {"", "QVGA", "VGA", "XGA"});
        } else {
            string_format(text, "%d", s32(v));
        }
        return;
    default:
        mtp_generic_compute_str(device, text, value, code);
        return;
    }
}

// ---- Storage over RecordingMedia ----

bool mtp_nikon_storage_refresh(mtpdevice_t& device, MtpProperty& property) {
    // The refresh has two stages, each guarded by a stamp: a new description rebuilds the range
    // and the mode-to-position map, then a new value or a changed lock publishes the setting
    // again.
    mtppropertyinfo_t* prop = mtp_device_property_updated(device, property.primary, false);
    if (!prop) {
        return false;
    }
    mtpnikon_t& nikon = device.nikon;
    if (property.seen_desc != prop->desc_stamp) {
        property.seen_desc = prop->desc_stamp;
        Stringarray texts;
        storage_range(texts);
        // One entry per StorageMode, holding where the camera lists that mode, or u32(-1) when it
        // does not. A camera listing 1 then 0 gives entry 0 the position 1, entry 1 the position
        // 0, and leaves the rest at u32(-1).
        ArrayScope<u32> ids;
        for (u32 i = 0; i < STORAGEMODE_Count; ++i)
            array_append(ids, u32(-1));
        const MtpValue& values = prop->dataset.values;
        const u64 count = mtp_device_integer_list(device, *prop) ? mtpvalue_array_size(values) : 0;
        for (u64 i = 0; i < count; ++i) {
            MtpValue value;
            if (mtpvalue_array_get(value, values, i)) {
                const s32 v = s32(mtpvalue_get_int(value));
                if (v < 0 || v > 2) {
                    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Nikon storage mode invalid: %d",
                               mtp_device_name(device), v);
                } else {
                    // The position is stored rather than the value, since writes go by position.
                    // If the camera lists a mode twice, the later position wins.
                    array_get(ids, u64(v)) = u32(i);
                }
            }
            mtpvalue_free(value);
        }
        property.setRange(device, texts, &ids);
        // setRange keeps equal texts without taking the ids: store them in any case.
        array_copy(property.raw_values, ids);
        // Resetting the stamp makes the value stage below run against the new range even if the
        // camera's value has not changed.
        property.seen_value = Version();
    }
    // The lock of live view or a movie changes whether the setting is writeable, also without a new
    // value from the camera.
    const bool writeable = !nikon.storage_locked && prop->getset != 0;
    if (property.seen_value != prop->value_stamp || property.base->is_writeable != writeable) {
        property.seen_value = prop->value_stamp;
        s32 v = 0;
        const bool integer = mtp_device_integer_value(device, *prop, v);
        // A value outside 0 to 2 is logged and nikon.storage_mode keeps the last good one, which
        // is then what gets shown.
        if (integer && (v < 0 || v > 2)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Nikon storage value invalid: %d",
                       mtp_device_name(device), v);
        } else if (integer) {
            nikon.storage_mode = u8(v);
        }
        // A choice the camera cannot hold itself takes precedence over its reported medium. If
        // mode 2 was chosen on a camera listing only 0 and 1, the camera reports 0 and the setting
        // still shows 2.
        const s32 shown =
            nikon.pending_storage_index >= 0 ? nikon.pending_storage_index : s32(nikon.storage_mode);
        if (shown < s32(STORAGEMODE_Count)) {
            property.setValueIndex(device, shown, writeable);
            // Taken from the published text, so device.storage_mode follows a pending choice as
            // well.
            device.storage_mode = StorageMode_from_string(property.base->value);
        }
    }
    return true;
}

// The storage lock is deliberately not tested here: the live view and movie hooks take the lock
// first and then select their medium through this function, so a test would block them.
bool mtp_nikon_storage_select(mtpdevice_t& device, MtpProperty& property, s32 index) {
    if (!mtp_device_find_property(device, property.primary) || index < 0 ||
        u64(index) >= stringarray_size(property.base->range) ||
        u64(index) >= array_size(property.raw_values)) {
        return false;
    }
    mtpnikon_t& nikon = device.nikon;
    // Without a card any choice other than Disk is turned into Disk, with a warning. This covers
    // the movie hooks' request for the card too.
    if (index != STORAGEMODE_Disk && device.camera.num_cards == 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] no memory card present so unable to set storage mode: %s", mtp_device_name(device),
                   stringarray_get(property.base->range, u64(index)).cstr);
        index = STORAGEMODE_Disk;
    }
    // Any earlier pending choice is dropped first, otherwise it would go on hiding the medium
    // selected now.
    nikon.pending_storage_index = -1;
    s32 id = value_id(property, index);
    // For a mode the camera does not list, the choice is kept as pending and the camera is set to
    // mode 0 instead. If mode 0 is not listed either, nothing is written.
    if (id < 0) {
        nikon.pending_storage_index = index;
        id = value_id(property, 0);
        if (id < 0) {
            return false;
        }
    }
    // The value is published again even when the camera's medium does not change (a pending choice).
    property.seen_value = Version();
    return mtp_device_write_property_index(device, property.primary, u64(id));
}

// ---- ShutterSpeed and FocusMode ----

bool mtp_nikon_shutterspeed_refresh(mtpdevice_t& device, MtpProperty& property) {
    // The generic refresh has to run first, because the bulb flag is derived from the text it
    // leaves in the setting. The flag is updated whatever the result, and a setting without a base
    // counts as not bulb.
    const bool result = mtp_generic_enum_refresh(device, property);
    const string_t bulb = QM_STATIC_STRING("Bulb");
    camera_set_bulb_enabled(device, property.base && string_eq_nocase(property.base->value, bulb));
    return result;
}

bool mtp_nikon_focusmode_refresh(mtpdevice_t& device, MtpProperty& property) {
    const bool result = mtp_generic_enum_refresh(device, property);
    mtppropertyinfo_t* prop = mtp_device_find_property(device, property.primary);
    // With no valid property to refine, the generic refresh's outcome stands.
    if (!prop || !prop->is_valid) {
        return result;
    }
    s32 mode = 0;
    // A mode that does not read as a number cannot be checked for fixed manual focus, so the value
    // is cleared and shown read-only.
    if (!mtp_device_integer_value(device, *prop, mode)) {
        property.clearValue(device, false);
        return false;
    }
    const bool writeable = u32(mode) != AFMODE_ManualFixed;
    // The value is set a second time to apply the writeable flag, using the current value's
    // position in the camera's enumeration. With modes 0, 1, 3, 4 listed and 3 current, the index
    // is 2 and the setting is read-only.
    u64 index = 0;
    if (MtpDataType_is_array(prop->dataset.values.type) &&
        mtpvalue_array_find(prop->dataset.values, prop->current_value, &index) &&
        property.setValueIndex(device, s32(index), writeable)) {
        return true;
    }
    // Reached when the camera gives no enumeration, its current value is not in it, or the setting
    // does not accept the index. Clearing avoids leaving an outdated mode on show.
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] focusmode out of sync", mtp_device_name(device));
    property.clearValue(device, writeable);
    return false;
}

} // namespace qm
