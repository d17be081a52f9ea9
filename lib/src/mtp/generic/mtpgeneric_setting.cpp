// The generic hooks of the camera settings: enumerated standard properties, Quality built from
// image size and compression, and Storage, which has no PTP property.

#include "mtp/mtpdevice_text.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpdevice.h"
#include "qm/mtp/mtpnames.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace qm {

namespace {

// Ties a string_t to a scope: the constructor initialises it and the destructor ends it, so each
// return path releases the text. Copying is deleted because two copies would both end the same
// string.
struct Text {
    Text() { string_init(value); }
    ~Text() { string_term(value); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    string_t value;
};

// The property's own formatter wins over the device-wide hook. The result can still be null, so
// value_texts tests it before calling.
MtpProperty::compute_str_fn formatter(mtpdevice_t& device, const MtpProperty& property) {
    return property.compute_str ? property.compute_str : device.hooks.compute_str;
}

// A value whose type is not an array counts as zero entries, so a property without a list of
// allowed values produces no rows.
u64 value_count(const MtpValue& values) {
    return MtpDataType_is_array(values.type) ? mtpvalue_array_size(values) : 0;
}

// The display texts of a property's allowed values, in camera order.
void value_texts(mtpdevice_t& device, const MtpProperty& property, const mtppropertyinfo_t& prop,
                 stringarray_t& texts) {
    stringarray_clear(texts);
    const MtpProperty::compute_str_fn format = formatter(device, property);
    const u64 count = value_count(prop.dataset.values);
    Text text;
    for (u64 i = 0; i < count; ++i) {
        MtpValue value;
        // One string serves the whole loop. Without this clear, a value that cannot be read would
        // show the text of the value before it.
        string_clear(text.value);
        if (mtpvalue_array_get(value, prop.dataset.values, i) && format) {
            format(device, text.value, value, prop.code);
        }
        // Appended even when the text stayed empty. Row i has to remain camera value i, because
        // callers use the row number as an index into the camera's list; skipping an entry would
        // shift all later ones.
        stringarray_append(texts, text.value);
        mtpvalue_free(value);
    }
}

// The index is meaningful only when this returns true. A current value that is absent from the
// list, or a property without a list, gives false.
bool find_current(const mtppropertyinfo_t& prop, u64& index) {
    return MtpDataType_is_array(prop.dataset.values.type) &&
           mtpvalue_array_find(prop.dataset.values, prop.current_value, &index);
}

// The returned pointer may point into the fallback, so the caller must keep that object alive
// until the name has been used. Without a known name, code 0x500d becomes "500d".
const char* setting_property_name(mtpdevice_t& device, u16 code, Text& fallback) {
    const string_t& name = mtp_property_name(device.protocol, code);
    if (string_not_empty(name)) {
        return name.cstr;
    }
    string_format(fallback.value, "%04x", code);
    return fallback.value.cstr;
}

} // namespace

// ---- enumerated settings ----

bool mtp_generic_enum_refresh(mtpdevice_t& device, MtpProperty& property) {
    // Two stamps drive the refresh: a new desc_stamp rebuilds the rows, a new value_stamp only
    // moves the selection. False means the property was not available; a value that matches no row
    // still returns true, with the value cleared.
    const mtppropertyinfo_t* prop = mtp_device_property_updated(device, property.primary, false);
    if (!prop) {
        return false;
    }
    bool rebuilt = false;
    if (property.seen_desc != prop->desc_stamp) {
        property.seen_desc = prop->desc_stamp;
        Stringarray texts;
        value_texts(device, property, *prop, texts);
        property.setRange(device, texts, nullptr);
        rebuilt = true;
    }
    // A rebuild forces this step even when the value stamp is unchanged, since the selection has
    // to be applied again to the new rows.
    if (rebuilt || property.seen_value != prop->value_stamp) {
        property.seen_value = prop->value_stamp;
        u64 index = 0;
        // The index is passed on only after a successful find. If either half fails, the value is
        // cleared, so an outdated selection does not stay on display.
        if (!find_current(*prop, index) || !property.setValueIndex(device, s32(index), prop->getset != 0)) {
            Text name;
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] property value out of sync: %s",
                       mtp_device_name(device), setting_property_name(device, prop->code, name));
            property.clearValue(device, false);
        }
    }
    return true;
}

bool mtp_generic_enum_select(mtpdevice_t& device, MtpProperty& property, s32 index) {
    // The sign is tested before the cast because -1 would turn into a huge unsigned index. The
    // property itself is not changed here; mtp_generic_enum_refresh sets its value.
    return index >= 0 && mtp_device_write_property_index(device, property.primary, u64(index));
}

bool mtp_generic_enum_step(mtpdevice_t& device, MtpProperty& property, s32 delta) {
    // A step is relative, so it needs a current row and a non-empty range to start from.
    if (!property.base || property.base->index < 0 || stringarray_is_empty(property.base->range)) {
        return false;
    }
    const s64 last = s64(stringarray_size(property.base->range)) - 1;
    // The sum is made in 64 bits so that a large delta cannot overflow. With six rows, index 4 and
    // delta 3 give 7, which is clamped to 5.
    const s64 wanted = std::clamp<s64>(s64(property.base->index) + delta, 0, last);
    // Already at the end in that direction, or a delta of zero: this counts as success and sends
    // nothing to the camera.
    if (wanted == property.base->index) {
        return true;
    }
    // Goes through the property's own select hook, so stepping follows the same write path as a
    // direct choice. A property without a hook reports false.
    return property.select && property.select(device, property, s32(wanted));
}

// ---- Quality: image size and compression ----

void mtp_generic_quality_set_range(mtpdevice_t& device, MtpProperty& property, const stringarray_t& rows,
                                   const array_t<u32>& ids, bool cut, u64 sizes, u64 qualities) {
    // Said once for a list: a re-read of the same descriptions builds the same rows again.
    if (cut && property.base && !stringarray_eq(property.base->range, rows)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] quality list cut at %u rows (%llu sizes, %llu qualities)", mtp_device_name(device),
                   u32(QUALITY_MAX_ROWS), (unsigned long long)sizes, (unsigned long long)qualities);
    }
    property.setRange(device, rows, &ids);
}

bool mtp_generic_quality_refresh(mtpdevice_t& device, MtpProperty& property) {
    QM_ASSERT_AS(property.compute_str != nullptr, "prop.compute_str != nullptr");
    // A Quality row is a pair, primary for compression and secondary for image size, so the
    // refresh gives up unless both are available.
    const mtppropertyinfo_t* compression = mtp_device_property_updated(device, property.primary, false);
    const mtppropertyinfo_t* size = mtp_device_property_updated(device, property.secondary, false);
    if (!compression || !size) {
        return false;
    }
    bool rebuilt = false;
    // Either description can change the rows, so one new stamp is enough to rebuild the whole
    // list.
    if (property.seen_desc != compression->desc_stamp || property.seen_desc2 != size->desc_stamp) {
        property.seen_desc = compression->desc_stamp;
        property.seen_desc2 = size->desc_stamp;
        Stringarray size_texts;
        Stringarray compression_texts;
        value_texts(device, property, *size, size_texts);
        value_texts(device, property, *compression, compression_texts);

        // Sizes with a leading width, ordered by width; the first value of the greatest width.
        struct Sized {
            u64 index;
            s32 width;
        };
        std::vector<Sized> sized;
        u64 widest = 0;
        s32 widest_width = -1;
        for (u64 i = 0; i < stringarray_size(size_texts); ++i) {
            int width = 0;
            // Reads the leading integer, so "6000x4000" gives 6000. A text without one stays out
            // of the ranking and keeps its own wording. The strict comparison below keeps the
            // first of several equal widths.
            if (std::sscanf(stringarray_get(size_texts, i).cstr, "%20d", &width) == 1) {
                sized.push_back({i, width});
                if (width > widest_width) {
                    widest_width = width;
                    widest = i;
                }
            }
        }
        // The stable sort keeps camera order among equal widths, so the same list receives the
        // same names each time.
        std::stable_sort(sized.begin(), sized.end(),
                         [](const Sized& a, const Sized& b) { return a.width < b.width; });
        std::vector<std::string> names(stringarray_size(size_texts));
        for (u64 i = 0; i < names.size(); ++i) {
            names[i] = stringarray_get(size_texts, i).cstr;
        }
        // Widths 2000, 3000, 4000 and 6000 become Small, Medium, Medium2 and Large. The test for
        // the last entry comes first, so a single size is called Large.
        for (u64 k = 0; k < sized.size(); ++k) {
            std::string name;
            if (k + 1 == sized.size()) {
                name = "Large";
            } else if (k == 0) {
                name = "Small";
            } else if (k == 1) {
                name = "Medium";
            } else {
                name = "Medium" + std::to_string(k);
            }
            // The stored index leads back from width order to camera order. Names must stay in
            // camera order because the row ids below are built from their positions.
            names[sized[k].index] = name;
        }

        Stringarray entries;
        ArrayScope<u32> ids;
        Text entry;
        const u64 compressions = stringarray_size(compression_texts);
        bool cut = false;
        // Sizes "6000x4000" and "3000x2000" with compressions "RAW" and "RAW + JPEG" give three
        // rows: "RAW", "RAW + JPEG Large" and "RAW + JPEG Small".
        for (u64 i = 0; i < names.size() && !cut; ++i) {
            for (u64 j = 0; j < compressions; ++j) {
                const string_t& cname = stringarray_get(compression_texts, j);
                if (string_contains(cname, QM_STATIC_STRING("JPEG"))) {
                    string_format(entry.value, "%s %s", cname.cstr, names[i].c_str());
                } else if (i == widest && widest_width >= 0) {
                    // A compression without JPEG in its text is listed once, without a size name,
                    // and is paired with the widest size.
                    string_copy(entry.value, cname);
                } else {
                    continue;
                }
                // Tested before the insert, so the list never exceeds the limit, and cut is set
                // only when a further row really existed. The flag also ends the outer loop.
                if (stringarray_size(entries) == QUALITY_MAX_ROWS) {
                    cut = true;
                    break;
                }
                u64 at = 0;
                // Rows are kept in text order. The id goes in at the same position as its text,
                // which keeps the two lists parallel; size index 2 with compression index 3 is
                // stored as 0x20003.
                stringarray_bfind(entries, entry.value, &at);
                stringarray_insert(entries, entry.value, at);
                array_insert_internal(ids, u32((i << 16) | j), at);
            }
        }
        mtp_generic_quality_set_range(device, property, entries, ids, cut, names.size(), compressions);
        rebuilt = true;
    }
    if (rebuilt || property.seen_value != compression->value_stamp ||
        property.seen_value2 != size->value_stamp) {
        property.seen_value = compression->value_stamp;
        property.seen_value2 = size->value_stamp;
        u64 size_index = 0;
        u64 compression_index = 0;
        bool found = find_current(*size, size_index) && find_current(*compression, compression_index);
        u64 position = 0;
        if (found) {
            // Packs the current pair the same way as the rows. The ids follow the text order of
            // the rows, not numeric order, hence the linear search, and the position found is the
            // row number.
            const u32 id = u32((size_index << 16) | compression_index);
            found = false;
            for (u64 k = 0; k < array_size(property.raw_values); ++k) {
                if (array_get(property.raw_values, k) == id) {
                    position = k;
                    found = true;
                    break;
                }
            }
        }
        // One settable half is enough to make the combined setting writeable.
        const bool writeable = compression->getset != 0 || size->getset != 0;
        if (!found || !property.setValueIndex(device, s32(position), writeable)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] quality out of sync",
                       mtp_device_name(device));
            property.clearValue(device, false);
        }
    }
    // Stands outside the stamp checks, so the count is set on each successful refresh. "RAW +
    // JPEG" gives 2 files per capture, "RAW" alone or JPEG alone gives 1.
    const string_t& value = property.base->value;
    u32 per_capture = 1;
    if (string_contains(value, QM_STATIC_STRING("RAW"))) {
        per_capture = string_contains(value, QM_STATIC_STRING("JPEG")) ? 2 : 1;
    }
    camera_set_photos_per_capture(device, per_capture);
    return true;
}

bool mtp_generic_quality_select(mtpdevice_t& device, MtpProperty& property, s32 index) {
    // Both camera properties must exist and the row must have an id before anything is written, so
    // a bad index cannot change just one half.
    if (!mtp_device_find_property(device, property.primary) ||
        !mtp_device_find_property(device, property.secondary) || index < 0 ||
        u64(index) >= array_size(property.raw_values)) {
        return false;
    }
    // Undoes the packing of the refresh: 0x20003 gives size index 2 and compression index 3.
    const u32 id = array_get(property.raw_values, u64(index));
    const u64 size_index = id >> 16;
    const u64 compression_index = id & 0xFFFF;
    // The value shown now, not the requested one, decides the order: from a RAW value the
    // compression is written first, otherwise the size. Both writes are attempted even if the
    // first fails, and success needs both.
    if (string_contains(property.base->value, QM_STATIC_STRING("RAW"))) {
        const bool first = mtp_device_write_property_index(device, property.primary, compression_index);
        const bool second = mtp_device_write_property_index(device, property.secondary, size_index);
        return first && second;
    }
    const bool first = mtp_device_write_property_index(device, property.secondary, size_index);
    const bool second = mtp_device_write_property_index(device, property.primary, compression_index);
    return first && second;
}

// ---- Storage ----

bool mtp_generic_storage_refresh(mtpdevice_t& device, MtpProperty& property) {
    // The rows are built once. Later calls find a filled range and leave it alone, so the user's
    // choice survives a refresh.
    if (stringarray_is_empty(property.base->range)) {
        Stringarray texts;
        for (u32 mode = 0; mode < STORAGEMODE_Count; ++mode) {
            stringarray_append(texts, StorageMode_to_string(StorageMode(mode)));
        }
        property.setRange(device, texts, nullptr);
        // The enum value serves as a row index, which holds because the rows were appended in enum
        // order from 0.
        property.setValueIndex(device, STORAGEMODE_Disk, true);
        device.storage_mode = StorageMode_from_string(property.base->value);
    }
    return true;
}

bool mtp_generic_storage_select(mtpdevice_t& device, MtpProperty& property, s32 index) {
    // A refused index returns before the device's storage mode is touched, so the mode and the
    // shown value stay in step.
    if (!property.setValueIndex(device, index, true)) {
        return false;
    }
    // The mode is derived from the row's text, so StorageMode_from_string has to recognise what
    // StorageMode_to_string produced.
    device.storage_mode = StorageMode_from_string(property.base->value);
    return true;
}

} // namespace qm
