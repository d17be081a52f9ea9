#pragma once
// Display texts of PTP property values, for the values a vendor driver does not format itself.
// The standard properties' texts hold in every code space (WhiteBalance, FocusMode,
// ExposureMeteringMode, ExposureProgramMode, StillCaptureMode); vendor properties have texts only in
// their own space (Canon and Nikon). A value without a text prints as its number. The texts are
// constant records over static text; the functions keep no state and may run on any thread.

#include "qm/core/base.h"

namespace qm {

struct MtpValue;

// Writes the display text of the value into `out`: a copy of the text for a STR value, "[]" for an
// array value (ASTR included), else the value read as a 32-bit integer (an undefined value reads as
// 0) turned into its listed text, or printed with "%d" when the property lists none. A listed text
// is referred to, not copied. False (the text logged) only when memory for the text ran out.
bool mtp_property_value_name(u8 space, u16 code, const MtpValue& value, string_t& out);

// The listed text of an integer value of the property in the given space (7 to 255 behave as
// Standard); empty_string() when there is none. Constant time, never allocates.
const string_t& mtp_property_value_text(u8 space, u16 code, s32 value);

} // namespace qm
