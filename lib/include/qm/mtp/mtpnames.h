#pragma once
// Printable names of PTP codes: operations, responses, events, object formats and device and object
// properties. Vendors reuse the same code numbers for different things, so every lookup takes the
// camera's code space (its MtpProtocol as u8; 7 to 255 behave as Standard) besides the code.
// Standard codes (PTP, its MTP extension and the program's own response 0x0001) are named alike in
// every space; vendor codes only in their own space, as "<space>_<word>" ("Canon_GetStorageIDs").
// A name is a constant record over static text that lives as long as the process; a code without a
// name in the given space gives empty_string(). No lookup fails, allocates or keeps state; each is
// a constant-time switch, safe from any thread while the core context runs.

#include "qm/core/base.h"

namespace qm {

const string_t& mtp_operation_name(u8 space, u16 code);
const string_t& mtp_response_name(u8 space, u16 code);
const string_t& mtp_event_name(u8 space, u16 code);
const string_t& mtp_format_name(u8 space, u16 code);
const string_t& mtp_property_name(u8 space, u16 code);

// Exactly when mtp_property_name gives a non-empty name for the same arguments.
bool mtp_property_has_name(u8 space, u16 code);
// The space in which the property code is named: the given space when the code is one of that
// space's vendor properties, else 0 (Standard), also for every standard property. A property is
// filed under the pair (this space, code), so that equal codes of different vendors never meet.
u8 mtp_property_code_space(u8 space, u16 code);

} // namespace qm
