// Camera settings bound to PTP device properties: the entry's range and value, its change stamps and
// the camera's update marks.

#include "qm/mtp/mtpproperty.h"

#include "qm/camera/camera.h"
#include "qm/core/enums.h"
#include "qm/core/string.h"
#include "qm/mtp/generic/mtpgeneric.h"
#include "qm/mtp/mtpdevice.h"

namespace qm {

namespace {

// One row binds a setting type to the device property codes it needs. A secondary of
// MTPPROPERTYCODE_None means that one code is enough.
struct StandardBinding {
    u8 type;
    u16 primary;
    u16 secondary;
};

// The settings every driver starts from; Quality needs both of its codes listed.
constexpr StandardBinding standard_bindings[] = {
    {CAMERAPROPERTYTYPE_Aperture, 0x5007, MTPPROPERTYCODE_None},
    {CAMERAPROPERTYTYPE_ShutterSpeed, 0x500D, MTPPROPERTYCODE_None},
    {CAMERAPROPERTYTYPE_ISO, 0x500F, MTPPROPERTYCODE_None},
    {CAMERAPROPERTYTYPE_Exposure, 0x5010, MTPPROPERTYCODE_None},
    {CAMERAPROPERTYTYPE_Quality, 0x5004, 0x5003},
    {CAMERAPROPERTYTYPE_ProgramMode, 0x500E, MTPPROPERTYCODE_None},
    {CAMERAPROPERTYTYPE_MeteringMode, 0x500B, MTPPROPERTYCODE_None},
    {CAMERAPROPERTYTYPE_FocusMode, 0x500A, MTPPROPERTYCODE_None},
    {CAMERAPROPERTYTYPE_DriveMode, 0x5013, MTPPROPERTYCODE_None},
    {CAMERAPROPERTYTYPE_WhiteBalance, 0x5005, MTPPROPERTYCODE_None},
};

} // namespace

// Prepares a fresh object without releasing anything, so running it on one in use would drop the
// storage of raw_values. The seen_ stamps are left to reset() and invalidate(), and base must come
// from setBase() before the methods that assert it.
void MtpProperty::init() {
    base = nullptr;
    primary = MTPPROPERTYCODE_None;
    secondary = MTPPROPERTYCODE_None;
    array_init(raw_values);
    refresh = nullptr;
    select = nullptr;
    step_hook = nullptr;
    compute_str = nullptr;
}

// Only raw_values is released; the entry behind base belongs to whoever passed it to setBase().
void MtpProperty::term() {
    array_term(raw_values);
}

// Keeps a pointer, not a copy, so the entry must outlive this object or be replaced by another
// setBase().
void MtpProperty::setBase(cameraproperty_t& entry) {
    base = &entry;
}

// CAMERAPROPERTYTYPE_Count is the answer for an object that has no entry yet.
u8 MtpProperty::type() const {
    return base ? base->type : u8(CAMERAPROPERTYTYPE_Count);
}

// Back to the unbound state: the entry loses its range and value, and the codes and hooks go, but
// base stays so that bindStandard() can fill the object again. There is no device here, so no
// update mark is set on the camera.
void MtpProperty::reset() {
    QM_ASSERT_AS(base != nullptr, "obj.base != nullptr");
    if (base) {
        base->is_writeable = false;
        base->index = -1;
        string_clear(base->value);
        stringarray_clear(base->range);
        base->value_version.renew();
        base->range_version.renew();
    }
    primary = MTPPROPERTYCODE_None;
    secondary = MTPPROPERTYCODE_None;
    array_clear(raw_values);
    seen_value.renew();
    seen_desc.renew();
    seen_value2.renew();
    seen_desc2.renew();
    refresh = nullptr;
    select = nullptr;
    step_hook = nullptr;
    compute_str = nullptr;
}

// Renews every stamp that reset() renews but keeps range, value, codes and hooks, so the binding
// goes on working.
void MtpProperty::invalidate() {
    QM_ASSERT_AS(base != nullptr, "obj.base != nullptr");
    if (base) {
        base->value_version.renew();
        base->range_version.renew();
    }
    seen_value.renew();
    seen_desc.renew();
    seen_value2.renew();
    seen_desc2.renew();
}

// Starts from reset(), so each early return below leaves the setting unbound: update() then
// returns false, and setValue() and step() find no hook to call.
void MtpProperty::bindStandard(mtpdevice_t& device) {
    reset();
    if (!base) {
        return;
    }
    const u8 t = base->type;
    // Storage is bound without asking the device for a property code, which is why it is handled
    // before the table and gets no compute_str.
    if (t == CAMERAPROPERTYTYPE_Storage) {
        refresh = mtp_generic_storage_refresh;
        select = mtp_generic_storage_select;
        step_hook = mtp_generic_enum_step;
        return;
    }
    for (const StandardBinding& binding : standard_bindings) {
        if (binding.type != t) {
            continue;
        }
        if (!mtpdeviceinfo_has_property(device.device_info, binding.primary)) {
            return;
        }
        // A two-code setting is bound only if the device reports both; Quality with 0x5004 but not
        // 0x5003 stays unbound.
        if (binding.secondary != MTPPROPERTYCODE_None &&
            !mtpdeviceinfo_has_property(device.device_info, binding.secondary)) {
            return;
        }
        primary = binding.primary;
        secondary = binding.secondary;
        if (t == CAMERAPROPERTYTYPE_Quality) {
            refresh = mtp_generic_quality_refresh;
            select = mtp_generic_quality_select;
        } else {
            refresh = mtp_generic_enum_refresh;
            select = mtp_generic_enum_select;
        }
        step_hook = mtp_generic_enum_step;
        compute_str = mtp_generic_compute_str;
        return;
    }
}

// Replaces the list of choices and, beside it, the raw device values. Texts equal to the present
// range change nothing: no stamp moves, no mark is set, and the current value and index stay.
void MtpProperty::setRange(mtpdevice_t& device, const stringarray_t& texts, const array_t<u32>* raw) {
    QM_ASSERT_AS(base != nullptr, "obj.base != nullptr");
    if (!base || stringarray_eq(base->range, texts)) {
        return;
    }
    stringarray_copy(base->range, texts);
    // The old index pointed into the old range, so the value goes with it. The next
    // setValueIndex() with a non-empty text then differs from this empty value and moves the value
    // stamp.
    string_clear(base->value);
    base->is_writeable = false;
    base->index = -1;
    base->range_version.advance();
    if (raw) {
        array_copy(raw_values, *raw);
    } else {
        array_clear(raw_values);
    }
    camera_mark_property_range(device, base->type);
}

// Makes one entry of the range the current value. With three texts, 0 to 2 are accepted; -1 or 3
// returns false and changes nothing.
bool MtpProperty::setValueIndex(mtpdevice_t& device, s32 index, bool writeable) {
    QM_ASSERT_AS(base != nullptr, "obj.base != nullptr");
    if (!base || index < 0 || u64(index) >= stringarray_size(base->range)) {
        return false;
    }
    const string_t& text = stringarray_get(base->range, u64(index));
    // The comparison has to come before the copy below, or the old and new texts would always
    // match and no change would be announced.
    if (writeable != base->is_writeable || string_ne(text, base->value)) {
        base->value_version.advance();
        camera_mark_property_value(device, base->type);
    }
    string_copy(base->value, text);
    base->is_writeable = writeable;
    base->index = index;
    return true;
}

// Drops the value but keeps the range, for a setting whose current value is unknown or not in the
// list. Stamp and mark move only if there was a text or the writeable flag changes.
void MtpProperty::clearValue(mtpdevice_t& device, bool writeable) {
    QM_ASSERT_AS(base != nullptr, "obj.base != nullptr");
    if (!base) {
        return;
    }
    if (writeable != base->is_writeable || string_not_empty(base->value)) {
        base->value_version.advance();
        camera_mark_property_value(device, base->type);
    }
    string_clear(base->value);
    base->is_writeable = writeable;
    base->index = -1;
}

bool MtpProperty::update(mtpdevice_t& device) {
    QM_ASSERT_AS(base != nullptr, "obj.base != nullptr");
    return base && refresh ? refresh(device, *this) : false;
}

// Announces a value change although the text is the same. It uses base unchecked, so callers must
// have tested it, as setValue() and step() do.
void MtpProperty::touchValue(mtpdevice_t& device) {
    base->value_version.advance();
    camera_mark_property_value(device, base->type);
}

// Refreshes first, so that the text is looked up in the current range and the writeable flag is up
// to date. Returns true only when the select hook accepts the index.
bool MtpProperty::setValue(mtpdevice_t& device, const string_t& text) {
    QM_ASSERT_AS(base != nullptr, "obj.base != nullptr");
    if (!base) {
        return false;
    }
    update(device);
    u64 index = 0;
    if (select && base->is_writeable && stringarray_lfind(base->range, text, &index) &&
        select(device, *this, s32(index))) {
        return true;
    }
    // A refused request still moves the stamp and sets the mark, so whoever watches them takes the
    // real value again in place of the one asked for.
    touchValue(device);
    return false;
}

// Same course as setValue(), but the hook gets the relative delta and works out the target itself.
bool MtpProperty::step(mtpdevice_t& device, s32 delta) {
    QM_ASSERT_AS(base != nullptr, "obj.base != nullptr");
    if (!base) {
        return false;
    }
    update(device);
    if (step_hook && base->is_writeable && step_hook(device, *this, delta)) {
        return true;
    }
    touchValue(device);
    return false;
}

} // namespace qm
