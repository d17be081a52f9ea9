#pragma once
// Row lookups of the PTP code name tables (mtpnames_table.cpp). Each returns the row's constant
// name record, or null when the code is not a row of that table. The vendor lookups answer only
// for the rows of the given code space; a space without vendor rows gives null for every code.

#include "qm/core/base.h"

namespace qm {

const string_t* mtpnames_standard_operation(u16 code);
const string_t* mtpnames_vendor_operation(u8 space, u16 code);
const string_t* mtpnames_standard_response(u16 code);
const string_t* mtpnames_vendor_response(u8 space, u16 code);
const string_t* mtpnames_standard_event(u16 code);
const string_t* mtpnames_vendor_event(u8 space, u16 code);
const string_t* mtpnames_standard_format(u16 code);
const string_t* mtpnames_vendor_format(u8 space, u16 code);
const string_t* mtpnames_standard_property(u16 code);
const string_t* mtpnames_vendor_property(u8 space, u16 code);

} // namespace qm
