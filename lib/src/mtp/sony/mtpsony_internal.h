#pragma once
// What the Sony drivers' source files share (the Alpha driver and the UMC/SDIO driver): small helpers
// over the device record and the property entries. Not part of the drivers' interface.

#include "qm/core/array.h"
#include "qm/core/base.h"
#include "qm/mtp/mtpdevice.h"

#include <initializer_list>

namespace qm {

struct mtppropertyinfo_t;

// The camera's serial number; during the setup, before the record has it, the DeviceInfo's.
const char* sony_name(const mtpdevice_t& device);
mtpparams_t sony_params(std::initializer_list<u32> values);
bool sony_listed_operation(const mtpdevice_t& device, u16 code);
bool sony_listed_property(const mtpdevice_t& device, u16 code);
// Appends the code unless the list has it already; the list is then unsorted.
void sony_add_code(array_t<u16>& list, u16 code);
// Files a vendor code under the camera's properties, events or operations by its kind; `family`
// names the protocol in the Warning for a code of no known kind.
void sony_map_code(mtpdevice_t& device, u16 code, const char* family);
// Logs "failed to extract PTP propertyinfo" with the field and the property's name; returns false.
bool sony_parse_failed(const mtppropertyinfo_t& prop, const char* field);
// The entry back to invalid and empty: no values, an empty dataset, before it is parsed again.
void sony_reset_entry(mtppropertyinfo_t& prop);
bool sony_is_integer(u16 type);

} // namespace qm
