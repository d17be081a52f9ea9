// The Sony settings that are built from more than one property or have none: Quality from an image
// size and a quality property, ColourTemperature that only has a value in colour-temperature white
// balance, PixelShiftMode from an on/off command and a shot count, and Storage.

#include "mtp/mtpdevice_text.h"
#include "mtpsony_internal.h"

#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/camera/camera.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpnames.h"
#include "qm/mtp/mtpproperty.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"
#include "qm/mtp/sony/mtpsony.h"

namespace qm {

namespace {

// Turns properties reported by the camera into the rows of one setting, and turns a chosen row
// back into property writes or commands. A refresh function compares the properties' stamps with
// those noted in the MtpProperty, rebuilds the range when a description moved, and then looks for
// the row of the current value. For Quality and PixelShiftMode each row carries an id in
// raw_values, which the select function decodes, so a refresh has to have filled the range before
// a row can be selected. Storage works on the range texts instead and also sets the device's
// storage mode.
constexpr u16 CMD_PixelShift = 0xD2D4;
constexpr u32 WB_ColourTemperature = 0x8012;
// The other rows' ids are enumeration indexes, so this one has to stay outside any index the
// camera can list.
constexpr u32 ROW_Off = 0xFFFFFFFF; // the raw value of the pixel shift "Off" row
constexpr s64 QUALITY_WRITE_GAP_MS = 5;

// Ties a string_t to a scope so that early returns release it. Copying is deleted because two
// copies would terminate the same string.
struct Text {
    Text() { string_init(value); }
    ~Text() { string_term(value); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    string_t value;
};

// The property's own formatter wins over the device's hook. The result can be null, which
// value_text checks for.
MtpProperty::compute_str_fn formatter(mtpdevice_t& device, const MtpProperty& property) {
    return property.compute_str ? property.compute_str : device.hooks.compute_str;
}

// A property whose values are not an array counts as empty, so loops over it do nothing.
u64 value_count(const mtppropertyinfo_t& prop) {
    return MtpDataType_is_array(prop.dataset.values.type) ? mtpvalue_array_size(prop.dataset.values) : 0;
}

// The display text of the enumeration's value at the index.
void value_text(mtpdevice_t& device, const MtpProperty& property, const mtppropertyinfo_t& prop, u64 index,
                string_t& text) {
    // Callers reuse one buffer for many values. Clearing it first means a failed read or a missing
    // formatter gives an empty text, not the text of the value before.
    string_clear(text);
    const MtpProperty::compute_str_fn format = formatter(device, property);
    MtpValue value;
    if (mtpvalue_array_get(value, prop.dataset.values, index) && format) {
        format(device, text, value, prop.code);
    }
    mtpvalue_free(value);
}

// Values without a text still get an empty entry, so a position in texts is also the index in the
// camera's enumeration. The Quality ids and large_index rely on this.
void value_texts(mtpdevice_t& device, const MtpProperty& property, const mtppropertyinfo_t& prop,
                 stringarray_t& texts) {
    stringarray_clear(texts);
    Text text;
    const u64 count = value_count(prop);
    for (u64 i = 0; i < count; ++i) {
        value_text(device, property, prop, i, text.value);
        stringarray_append(texts, text.value);
    }
}

// Gives the position of the current value within the property's own enumeration; false when there
// is no enumeration or the value is not listed in it.
bool find_current(const mtppropertyinfo_t& prop, u64& index) {
    return MtpDataType_is_array(prop.dataset.values.type) &&
           mtpvalue_array_find(prop.dataset.values, prop.current_value, &index);
}

// Searches from the front because Quality rows are ordered by text, which leaves their ids in no
// order. The row is written only on a match, so the caller's initial value survives a miss.
bool find_raw(const MtpProperty& property, u32 raw, s32& row) {
    for (u64 k = 0; k < array_size(property.raw_values); ++k) {
        if (array_get(property.raw_values, k) == raw) {
            row = s32(k);
            return true;
        }
    }
    return false;
}

// The last size named "Large"; 0 when none is.
u64 large_index(const stringarray_t& sizes) {
    u64 large = 0;
    for (u64 i = 0; i < stringarray_size(sizes); ++i) {
        if (string_eq(stringarray_get(sizes, i), QM_STATIC_STRING("Large"))) {
            large = i;
        }
    }
    return large;
}

void follow_storage_text(mtpdevice_t& device, const string_t& text) {
    device.storage_mode = StorageMode_from_string(text);
}

// The pointer refers either to the protocol's name or into fallback, so fallback has to outlive
// its use. A code without a name is shown in hex, 0xD2D4 as "d2d4".
const char* property_name(mtpdevice_t& device, u16 code, Text& fallback) {
    const string_t& name = mtp_property_name(device.protocol, code);
    if (string_not_empty(name)) {
        return name.cstr;
    }
    string_format(fallback.value, "%04x", u32(code));
    return fallback.value.cstr;
}

} // namespace

// ---- Quality ----

bool mtp_sony_refresh_quality_codes(mtpdevice_t& device, MtpProperty& property, u16 size_code,
                                    u16 quality_code) {
    QM_ASSERT_AS(property.compute_str != nullptr, "prop.compute_str != nullptr");
    const mtppropertyinfo_t* size = mtp_device_find_property(device, size_code);
    const mtppropertyinfo_t* quality = mtp_device_find_property(device, quality_code);
    if (!size || !quality || !property.base) {
        return false;
    }
    Stringarray size_names;
    Stringarray quality_names;
    // The rows combine both enumerations, so a new description of either one rebuilds them all.
    // The first seen slot belongs to quality, the second to size.
    const bool range_moved =
        property.seen_desc != quality->desc_stamp || property.seen_desc2 != size->desc_stamp;
    if (range_moved) {
        property.seen_desc = quality->desc_stamp;
        property.seen_desc2 = size->desc_stamp;
        value_texts(device, property, *size, size_names);
        value_texts(device, property, *quality, quality_names);
        const u64 large = large_index(size_names);
        Stringarray rows;
        ArrayScope<u32> ids;
        Text row;
        const u64 sizes = stringarray_size(size_names);
        const u64 qualities = stringarray_size(quality_names);
        bool cut = false;
        for (u64 i = 0; i < sizes && !cut; ++i) {
            for (u64 j = 0; j < qualities; ++j) {
                const string_t& quality_name = stringarray_get(quality_names, j);
                if (string_eq(quality_name, QM_STATIC_STRING("RAW"))) {
                    // RAW is listed once, under the "Large" index, and not once per size. Sizes
                    // Large, Medium, Small with qualities Fine, RAW give four rows: Fine Large,
                    // Fine Medium, Fine Small and RAW.
                    if (i != large) continue;
                    string_copy(row.value, quality_name);
                } else {
                    string_format(row.value, "%s %s", quality_name.cstr, stringarray_get(size_names, i).cstr);
                }
                // Tested before the insertion, so the range never exceeds QUALITY_MAX_ROWS. The
                // flag also ends the outer loop. Which combinations are left out depends on the
                // camera's enumeration order, not on the sorted order of the rows.
                if (stringarray_size(rows) == QUALITY_MAX_ROWS) {
                    cut = true;
                    break;
                }
                u64 at = 0;
                // The search only supplies the position that keeps the rows sorted. Its result is
                // ignored, so two equal texts each keep a row.
                stringarray_bfind(rows, row.value, &at);
                stringarray_insert(rows, row.value, at);
                // The size index goes in the upper 16 bits and the quality index in the lower 16:
                // size 2 with quality 1 is 0x20001. The id is inserted at the same position as its
                // text, which keeps both arrays parallel.
                array_insert_internal(ids, u32((i << 16) | j), at);
            }
        }
        mtp_generic_quality_set_range(device, property, rows, ids, cut, sizes, qualities);
    }
    const bool value_moved =
        property.seen_value != quality->value_stamp || property.seen_value2 != size->value_stamp;
    // A rebuilt range can move the current value to another row, so the row is looked up again
    // even if neither value changed.
    if (range_moved || value_moved) {
        property.seen_value = quality->value_stamp;
        property.seen_value2 = size->value_stamp;
        const bool writeable = quality->getset != 0 || size->getset != 0;
        u64 size_index = 0;
        u64 quality_index = 0;
        s32 row = -1;
        bool found = find_current(*size, size_index) && find_current(*quality, quality_index);
        if (found) {
            Text quality_name;
            value_text(device, property, *quality, quality_index, quality_name.value);
            if (string_eq(quality_name.value, QM_STATIC_STRING("RAW"))) {
                // size_names was filled above only if the range was rebuilt in this call.
                if (!range_moved) value_texts(device, property, *size, size_names);
                // While RAW is current the camera may report any size, but the RAW row exists only
                // under the "Large" index. With Large at 0, size 2 and RAW at 1 would give
                // 0x20001, which no row has; replacing the size gives 0x00001, which is found.
                size_index = large_index(size_names);
            }
            found = find_raw(property, u32((size_index << 16) | quality_index), row);
        }
        if (!found || !property.setValueIndex(device, row, writeable)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] quality out of sync",
                       mtp_device_name(device));
            property.clearValue(device, writeable);
        }
    }
    const string_t& value = property.base->value;
    // A combined quality, with a text such as "RAW+JPEG Large", counts as two photos per capture.
    // This runs on each successful refresh, after the value has been set or cleared.
    const bool both =
        string_contains(value, QM_STATIC_STRING("RAW")) && string_contains(value, QM_STATIC_STRING("JPEG"));
    camera_set_photos_per_capture(device, both ? 2 : 1);
    return true;
}

// The low half of each row id indexes the enumeration of the property picked here, so the select
// function paired with this refresh has to write that same property.
bool mtp_sony_refresh_quality(mtpdevice_t& device, MtpProperty& property) {
    const u16 quality_code =
        mtpdeviceinfo_has_property(device.device_info, PROP_FileFormat) ? PROP_FileFormat : PROP_Compression;
    return mtp_sony_refresh_quality_codes(device, property, PROP_ImageSize, quality_code);
}

// Splits the row's id into size and quality indexes and writes only the halves that differ from
// the current row. Choosing the current row succeeds without a write.
bool mtp_sony_select_quality(mtpdevice_t& device, MtpProperty& property, s32 index) {
    if (!mtp_device_find_property(device, PROP_ImageSize) ||
        !mtp_device_find_property(device, PROP_Compression) || index < 0 ||
        u64(index) >= array_size(property.raw_values)) {
        return false;
    }
    const u32 wanted = array_get(property.raw_values, u64(index));
    const u64 size = wanted >> 16;
    const u64 quality = wanted & 0xFFFF;
    const s32 current_row = property.base ? property.base->index : -1;
    if (current_row < 0 || u64(current_row) >= array_size(property.raw_values)) {
        // No current row to compare with: both are written.
        const bool size_ok = mtp_device_write_property_index(device, PROP_ImageSize, size);
        time_sleep(QUALITY_WRITE_GAP_MS, TimeUnit::Milliseconds);
        const bool quality_ok = mtp_device_write_property_index(device, PROP_Compression, quality);
        return size_ok && quality_ok;
    }
    const u32 current = array_get(property.raw_values, u64(current_row));
    const bool same_size = (current >> 16) == size;
    const bool same_quality = (current & 0xFFFF) == quality;
    if (same_size && same_quality) {
        return true;
    }
    if (same_size) {
        return mtp_device_write_property_index(device, PROP_Compression, quality);
    }
    // The size goes first. Moving from Fine Medium (0x10000) to RAW (0x00001) writes both halves,
    // because the RAW id carries the "Large" size; moving from 0x00001 to 0x20001 writes the size
    // alone.
    bool ok = mtp_device_write_property_index(device, PROP_ImageSize, size);
    if (!same_quality) {
        time_sleep(QUALITY_WRITE_GAP_MS, TimeUnit::Milliseconds);
        // The write stands left of the && so that it is still attempted after a failed size write.
        ok = mtp_device_write_property_index(device, PROP_Compression, quality) && ok;
    }
    return ok;
}

// Writes both halves without comparing them with the current row, format before size. The second
// write is made even if the first failed, and success needs both.
bool mtp_sony_select_quality_fileformat(mtpdevice_t& device, MtpProperty& property, s32 index) {
    if (!mtp_device_find_property(device, PROP_ImageSize) ||
        !mtp_device_find_property(device, PROP_FileFormat) || index < 0 ||
        u64(index) >= array_size(property.raw_values)) {
        return false;
    }
    const u32 wanted = array_get(property.raw_values, u64(index));
    const bool format_ok = mtp_device_write_property_index(device, PROP_FileFormat, wanted & 0xFFFF);
    const bool size_ok = mtp_device_write_property_index(device, PROP_ImageSize, wanted >> 16);
    return format_ok && size_ok;
}

// ---- ColourTemperature ----

bool mtp_sony_refresh_colour_temperature(mtpdevice_t& device, MtpProperty& property) {
    return mtp_sony_refresh_colour_temperature_with(device, property, PROP_WhiteBalance);
}

bool mtp_sony_refresh_colour_temperature_with(mtpdevice_t& device, MtpProperty& property, u16 white_balance) {
    QM_ASSERT_AS(property.compute_str != nullptr, "prop.compute_str != nullptr");
    mtppropertyinfo_t* balance = mtp_device_property_updated(device, white_balance, true);
    s32 balance_value = 0;
    // A white balance that is missing or has no integer value counts as another mode, so the
    // temperature is cleared.
    const bool in_mode = balance && mtp_device_integer_value(device, *balance, balance_value) &&
                         u32(balance_value) == WB_ColourTemperature;
    const mtppropertyinfo_t* prop = mtp_device_find_property(device, property.primary);
    if (!prop || !property.base) {
        return false;
    }
    if (property.seen_desc != prop->desc_stamp) {
        property.seen_desc = prop->desc_stamp;
        Stringarray texts;
        value_texts(device, property, *prop, texts);
        // No ids are passed because rows and enumeration values match one to one; the index from
        // find_current serves directly as the row below.
        property.setRange(device, texts, nullptr);
    }
    // The stamp is noted but not compared: a white balance change can show or hide the value while
    // this property's own stamp stays the same.
    property.seen_value = prop->value_stamp;
    if (!in_mode) {
        // The range is kept and only the value goes, marked as not writeable. This is a normal
        // state, hence the success result.
        property.clearValue(device, false);
        return true;
    }
    const bool writeable = prop->getset != 0;
    u64 index = 0;
    if (!find_current(*prop, index) || !property.setValueIndex(device, s32(index), writeable)) {
        Text name;
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] property value out of sync: %s",
                   mtp_device_name(device), property_name(device, prop->code, name));
        property.clearValue(device, writeable);
    }
    return true;
}

// ---- PixelShiftMode ----

bool mtp_sony_refresh_pixel_shift(mtpdevice_t& device, MtpProperty& property) {
    QM_ASSERT_AS(property.compute_str != nullptr, "prop.compute_str != nullptr");
    mtppropertyinfo_t* status = mtp_device_find_property(device, PROP_PXShootStatus);
    mtppropertyinfo_t* photos = mtp_device_find_property(device, PROP_PXPhotos);
    if (!status || !photos || !property.base) {
        return false;
    }
    const bool range_moved =
        property.seen_desc != photos->desc_stamp || property.seen_desc2 != status->desc_stamp;
    if (range_moved) {
        property.seen_desc = photos->desc_stamp;
        property.seen_desc2 = status->desc_stamp;
        Stringarray rows;
        ArrayScope<u32> ids;
        stringarray_append(rows, QM_STATIC_STRING("Off"));
        array_append(ids, ROW_Off);
        Text text;
        // The values are read as integers below, so a property without an integer list contributes
        // no rows and "Off" stands alone.
        const u64 count = mtp_device_integer_list(device, *photos) ? value_count(*photos) : 0;
        for (u64 i = 0; i < count; ++i) {
            // Counts of 1 or less get no row, so rows and enumeration indexes drift apart and the
            // ids have to link them. Values 0, 1, 4, 16 give "Off" plus rows with ids 2 and 3; a
            // current value of 16 has index 3 and is found at row 2.
            if (mtpvalue_array_get_int64(photos->dataset.values, i) <= 1) continue;
            value_text(device, property, *photos, i, text.value);
            stringarray_append(rows, text.value);
            array_append(ids, u32(i));
        }
        property.setRange(device, rows, &ids);
    }
    if (range_moved || property.seen_value != photos->value_stamp ||
        property.seen_value2 != status->value_stamp) {
        property.seen_value = photos->value_stamp;
        property.seen_value2 = status->value_stamp;
        const bool writeable = photos->getset != 0 || status->getset != 0;
        s32 row = 0;
        s32 shooting = 0;
        bool found = mtp_device_integer_value(device, *status, shooting);
        // With a status of zero the row stays 0, which is "Off", and the shot count is not
        // consulted.
        if (found && shooting != 0) {
            u64 index = 0;
            found = find_current(*photos, index) && find_raw(property, u32(index), row);
        }
        if (!found || !property.setValueIndex(device, row, writeable)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] pixel shift mode out of sync",
                       mtp_device_name(device));
            property.clearValue(device, writeable);
        }
    }
    return true;
}

// "Off" sends only the command and leaves the shot count alone. Any other row sends the on command
// before writing the count's index, and tries both even if the first fails.
bool mtp_sony_select_pixel_shift(mtpdevice_t& device, MtpProperty& property, s32 index) {
    if (!mtp_device_find_property(device, PROP_PXShootStatus) ||
        !mtp_device_find_property(device, PROP_PXPhotos) || index < 0 ||
        u64(index) >= array_size(property.raw_values)) {
        return false;
    }
    const u32 raw = array_get(property.raw_values, u64(index));
    if (raw == ROW_Off) {
        return mtp_sony_send_command16(device, CMD_PixelShift, 1);
    }
    const bool on = mtp_sony_send_command16(device, CMD_PixelShift, 2);
    const bool count = mtp_device_write_property_index(device, PROP_PXPhotos, raw);
    return on && count;
}

// ---- Storage ----

bool mtp_sony_refresh_storage(mtpdevice_t& device, MtpProperty& property) {
    if (!property.base) {
        return false;
    }
    if (mtpdeviceinfo_has_property(device.device_info, PROP_StorageMode)) {
        mtp_generic_enum_refresh(device, property);
    } else if (stringarray_is_empty(property.base->range)) {
        Stringarray texts;
        stringarray_append(texts, QM_STATIC_STRING("Disk"));
        property.setRange(device, texts, nullptr);
        property.setValueIndex(device, 0, false);
    }
    follow_storage_text(device, property.base->value);
    return true;
}

bool mtp_sony_select_storage(mtpdevice_t& device, MtpProperty& property, s32 index) {
    if (!property.base || index < 0 || u64(index) >= stringarray_size(property.base->range)) {
        return false;
    }
    if (mtpdeviceinfo_has_property(device.device_info, PROP_StorageMode)) {
        if (!mtp_generic_enum_select(device, property, index)) {
            return false;
        }
        // The camera shows the new value with its next read; the chosen row's text already holds.
        follow_storage_text(device, stringarray_get(property.base->range, u64(index)));
        return true;
    }
    if (!property.setValueIndex(device, index, true)) {
        return false;
    }
    follow_storage_text(device, property.base->value);
    return true;
}

} // namespace qm
