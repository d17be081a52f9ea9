// The device's property access: finding, reading (with the check of a written value), writing and
// invalidating property entries, and setting camera settings by text or index.

#include "mtpdevice_internal.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpnames.h"
#include "qm/mtp/mtppropertyinfo.h"
#include "qm/mtp/mtpvalue.h"

namespace qm {

namespace {

// Looks up property entries by code, brings stale entries up to date through the driver's read
// hooks and sends new values through its write hook. A write or an invalidation reads nothing
// itself: it leaves stale marks on the entry and request bits on the device, and
// mtp_device_property_updated acts on the marks when it is next called. A successful write also
// stores the wanted value, which that function checks against what the camera reports. The setters
// by text and index take a camera setting type instead of a property code and work through the
// device's camera_properties table.
void request_refresh(mtpdevice_t& device) {
    device.request_flags |= MTPREQUEST_Properties | MTPREQUEST_PropertyRanges;
}

} // namespace

mtppropertyinfo_t* mtp_device_find_property(mtpdevice_t& device, u16 code) {
    auto it = device.properties.find(code);
    return it == device.properties.end() ? nullptr : it->second;
}

namespace {

void warn_not_integer(mtpdevice_t& device, mtppropertyinfo_t& prop, u16 type) {
    // The flag is kept in the entry, so a property that is polled again and again gives one
    // warning, not one per poll.
    if (!prop.not_integer_warned) {
        prop.not_integer_warned = 1;
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] %s is not an integer (type 0x%04X)",
                   mtp_device_name(device), string_cstr(mtp_property_name(prop.protocol, prop.code)),
                   unsigned(type));
    }
}

} // namespace

// On false, value is left untouched, so the caller must test the result before using it.
bool mtp_device_integer_value(mtpdevice_t& device, mtppropertyinfo_t& prop, s32& value) {
    const u16 type = prop.current_value.type;
    if (MtpDataType_is_integer(type)) {
        value = mtpvalue_get_int(prop.current_value);
        return true;
    }
    warn_not_integer(device, prop, type);
    return false;
}

// Hands out the stored bits as they are, without the conversion to s32 that
// mtp_device_integer_value makes.
bool mtp_device_integer_bits(mtpdevice_t& device, mtppropertyinfo_t& prop, u64& bits) {
    const u16 type = prop.current_value.type;
    if (MtpDataType_is_integer(type)) {
        bits = prop.current_value.bits;
        return true;
    }
    warn_not_integer(device, prop, type);
    return false;
}

bool mtp_device_integer_list(mtpdevice_t& device, mtppropertyinfo_t& prop) {
    const u16 type = prop.dataset.values.type;
    // A value list that is not an array is an ordinary no and stays silent; only an array with
    // elements of another kind earns the warning.
    if (!MtpDataType_is_array(type)) {
        return false;
    }
    if (MtpDataType_is_integer(MtpDataType_element(type))) {
        return true;
    }
    warn_not_integer(device, prop, type);
    return false;
}

mtppropertyinfo_t* mtp_device_property_updated(mtpdevice_t& device, u16 code, bool force) {
    mtppropertyinfo_t* prop = mtp_device_find_property(device, code);
    if (!prop) {
        return nullptr;
    }
    // A forced call makes both reads below happen in this same call, and also asks for a general
    // refresh.
    if (force) {
        prop->desc_stale = 1;
        prop->value_stale = 1;
        request_refresh(device);
    }
    // Both are noted before the hooks run, so that the comparisons further down tell whether this
    // very call read something or changed the value.
    const Version value_stamp = prop->value_stamp;
    const u32 read_count = prop->read_count;
    if (prop->desc_stale) {
        if (!device.hooks.read_devicepropdesc || !device.hooks.read_devicepropdesc(device, *prop)) {
            return nullptr;
        }
    }
    // Tested after the descriptor read, so a descriptor hook that clears this mark spares the
    // second read. The function itself clears neither mark; that is left to the hooks.
    if (prop->value_stale) {
        if (!device.hooks.read_devicepropvalue || !device.hooks.read_devicepropvalue(device, *prop)) {
            return nullptr;
        }
    }
    if (!prop->is_valid) {
        return nullptr;
    }
    // The wanted value is captured before the check ends the wait.
    MtpValue wanted;
    const bool has_wanted = prop->wanted_pending != 0;
    if (has_wanted) {
        mtpvalue_copy(wanted, prop->wanted_value);
    }
    const u32 wanted_state = mtpprop_check_wanted(*prop);
    if (wanted_state == 2 && has_wanted) {
        DeviceText name;
        DeviceText wanted_text;
        DeviceText current_text;
        mtpvalue_append_text(wanted, wanted_text.value);
        mtpvalue_append_text(prop->current_value, current_text.value);
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "%s] camera did not apply PTP property: %s - wanted %s, but is %s",
                   mtp_device_name(device), mtp_device_property_name(device, code, name),
                   wanted_text.value.cstr, current_text.value.cstr);
    } else if (wanted_state == 1 && read_count != prop->read_count) {
        // Still waiting for the written value: another round is requested, but only if this call
        // did read. A call served from the stored entry therefore does not keep the refresh going.
        device.request_flags |= MTPREQUEST_Properties;
    }
    mtpvalue_free(wanted);
    // The value is logged only when its stamp moved during this call, so repeated calls on an
    // unchanged property stay quiet.
    if (value_stamp != prop->value_stamp) {
        QM_ASSERT_AS(device.hooks.compute_str != nullptr, "obj.hooks.compute_str != nullptr");
        if (device.hooks.compute_str) {
            DeviceText text;
            DeviceText name;
            device.hooks.compute_str(device, text.value, prop->current_value, code);
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] PTP property value: %s - %s",
                       mtp_device_name(device), mtp_device_property_name(device, code, name),
                       text.value.cstr);
        }
    }
    return prop;
}

void mtp_device_property_refreshed(mtpdevice_t& device, u16 code) {
    mtppropertyinfo_t* prop = mtp_device_find_property(device, code);
    if (!prop) {
        return;
    }
    // Nothing is read here. The entry is settled and marked, and the next
    // mtp_device_property_updated does both reads.
    mtpprop_settle(*prop);
    prop->desc_stale = 1;
    prop->value_stale = 1;
    request_refresh(device);
}

bool mtp_device_write_property(mtpdevice_t& device, u16 code, const MtpValue& value) {
    mtppropertyinfo_t* prop = mtp_device_find_property(device, code);
    if (!prop || !device.hooks.write_devicepropvalue) {
        return false;
    }
    const bool ok = device.hooks.write_devicepropvalue(device, *prop, value);
    // A refused write stores no wanted value, so no later read complains that it was not applied.
    if (ok) {
        mtpprop_set_wanted(*prop, value);
    }
    // Marked after a failed write too, so that the next read shows what the camera really holds.
    prop->value_stale = 1;
    request_refresh(device);
    return ok;
}

bool mtp_device_write_property_index(mtpdevice_t& device, u16 code, u64 index) {
    mtppropertyinfo_t* prop = mtp_device_find_property(device, code);
    // In a list of 5 values, index 4 is accepted and 5 is refused.
    if (!prop || !MtpDataType_is_array(prop->dataset.values.type) ||
        index >= mtpvalue_array_size(prop->dataset.values)) {
        return false;
    }
    MtpValue value;
    // The write is skipped when the element cannot be fetched; the local value is released in both
    // cases.
    bool ok = mtpvalue_array_get(value, prop->dataset.values, index) &&
              mtp_device_write_property(device, code, value);
    mtpvalue_free(value);
    return ok;
}

bool mtp_device_set_property_text(mtpdevice_t& device, u8 type, const string_t& text) {
    QM_ASSERT_AS(CameraPropertyType_is_valid(type), "CameraPropertyType_is_valid(type)");
    if (!CameraPropertyType_is_valid(type) || !mtp_device_is_usable(device)) {
        return false;
    }
    return device.camera_properties[type].setValue(device, text);
}

bool mtp_device_set_property_index(mtpdevice_t& device, u8 type, s32 index) {
    QM_ASSERT_AS(CameraPropertyType_is_valid(type), "CameraPropertyType_is_valid(type)");
    if (!CameraPropertyType_is_valid(type) || !mtp_device_is_usable(device)) {
        return false;
    }
    MtpProperty& property = device.camera_properties[type];
    // The update comes first, so that the index is checked against the refreshed range.
    property.update(device);
    if (!property.base || index < 0 || u64(index) >= stringarray_size(property.base->range)) {
        return false;
    }
    return property.setValue(device, stringarray_get(property.base->range, u64(index)));
}

} // namespace qm
