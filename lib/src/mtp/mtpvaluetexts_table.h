#pragma once
// Row lookups of the property value texts (mtpvaluetexts_table.cpp). Each returns the value's
// constant text record, or null when the property has no text for that value.

#include "qm/core/base.h"

namespace qm {

// The texts of the standard properties, which hold in every code space.
const string_t* mtpvaluetexts_standard(u16 property, s32 value);
// The texts of the given code space's own properties (only the Canon and Nikon spaces have any).
const string_t* mtpvaluetexts_vendor(u8 space, u16 property, s32 value);

} // namespace qm
