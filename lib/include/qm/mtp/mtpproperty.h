#pragma once
// MtpProperty: one of a connected camera's fifteen settings (CameraPropertyType) bound to the PTP
// device properties that carry it. The camera record owns the setting's entry (range texts, value
// text, index, writeable flag and two change stamps); the property fills it through four hooks that
// a driver installs: refresh range and value from the camera, write the n-th range entry, step
// through the range, and format one PTP value. Every change of the entry raises the camera's update
// marks so that it is published. Owned by the device record, used on the camera thread only.
// Invariant: the entry's value is one of its range texts, or value and range are both empty.

#include "qm/core/array.h"
#include "qm/core/base.h"
#include "qm/core/config.h"
#include "qm/core/stringarray.h"

namespace qm {

struct cameraproperty_t;
struct mtpdevice_t;
struct MtpValue;

// A plain 16-bit PTP device property code.
using MtpPropertyCode = u16;
// The code that stands for "no PTP property".
constexpr MtpPropertyCode MTPPROPERTYCODE_None = 0x5000;

class MtpProperty {
public:
    // Re-derives range and value from the camera; false when the camera lacks the PTP property.
    using refresh_fn = bool (*)(mtpdevice_t& device, MtpProperty& property);
    // Writes the range entry at the index to the camera.
    using select_fn = bool (*)(mtpdevice_t& device, MtpProperty& property, s32 index);
    // Moves the value by delta range entries.
    using step_fn = bool (*)(mtpdevice_t& device, MtpProperty& property, s32 delta);
    // The display text of one PTP value of the given property code.
    using compute_str_fn = void (*)(mtpdevice_t& device, string_t& text, const MtpValue& value, u16 code);

    cameraproperty_t* base = nullptr; // the camera record's entry; set before any other operation
    MtpPropertyCode primary = MTPPROPERTYCODE_None;
    MtpPropertyCode secondary = MTPPROPERTYCODE_None; // the second code of a two-code setting (Quality)
    array_t<u32> raw_values{};                        // one driver-defined word per range entry, or empty
    // The stamps of the PTP properties from which range and value were last built.
    Version seen_value;
    Version seen_desc;
    Version seen_value2;
    Version seen_desc2;
    refresh_fn refresh = nullptr;
    select_fn select = nullptr;
    step_fn step_hook = nullptr;
    compute_str_fn compute_str = nullptr;

    // ---- life cycle ----

    // Unbound, no hooks, no raw values.
    void init();
    // Releases the raw values.
    void term();
    void setBase(cameraproperty_t& entry);
    // Entry: not writeable, index -1, value and range emptied, both stamps renewed. Property: both
    // codes MTPPROPERTYCODE_None, raw values emptied, seen stamps renewed, every hook removed.
    void reset();
    // Renews the entry's and the seen stamps without clearing anything, so that the next refresh
    // rebuilds range and value (a camera connects).
    void invalidate();
    // reset, then the standard binding of the entry's type from the device's DeviceInfo.
    void bindStandard(mtpdevice_t& device);

    // ---- changes, raising the camera's update marks ----

    // Equal texts: nothing happens. Otherwise the range becomes the texts (and raw values, or none),
    // the value is emptied (not writeable, index -1), the range stamp advances and the value and range
    // marks are raised.
    void setRange(mtpdevice_t& device, const stringarray_t& texts, const array_t<u32>* raw = nullptr);
    // False for an index outside the range. Otherwise selects range[index]; the value stamp and mark
    // advance only when the text or the writeable flag changed.
    bool setValueIndex(mtpdevice_t& device, s32 index, bool writeable);
    // Empties the value (index -1); the stamp and mark advance when the value was set or the writeable
    // flag changes.
    void clearValue(mtpdevice_t& device, bool writeable);

    // ---- requests ----

    // Runs the refresh hook; false without one.
    bool update(mtpdevice_t& device);
    // Refreshes, then writes the text's range index when a select hook is installed, the entry is
    // writeable and the text is in the range; true when that write succeeds. Any other outcome
    // advances the value stamp and raises the value mark (the standing value is published again) and
    // gives false.
    bool setValue(mtpdevice_t& device, const string_t& text);
    // Refreshes, then steps when a step hook is installed and the entry is writeable; otherwise as
    // setValue's failure.
    bool step(mtpdevice_t& device, s32 delta);

    // The setting's type (the entry's), CAMERAPROPERTYTYPE_Count without an entry.
    u8 type() const;

private:
    void touchValue(mtpdevice_t& device);
};

} // namespace qm
