#pragma once
// Base64 text of byte buffers: the standard alphabet "A-Z a-z 0-9 + /" with "=" padding to a
// multiple of four characters, no line breaks. Pure functions over the caller's records.

#include "qm/core/base.h"

namespace qm {

// Replaces the text with the Base64 form of the buffer's bytes: 4 * ceil(count / 3) characters. An
// empty buffer leaves the text empty and returns false; so does a failed allocation.
bool base64_encode(string_t& dst, const buffer_t& src);
// Replaces the buffer's content with the bytes of a Base64 text. Refused (false, buffer left empty):
// an empty text, a length that is not a multiple of 4, a character outside the alphabet, and "="
// anywhere but as one or two final padding characters.
bool base64_decode(buffer_t& dst, const string_t& src);

} // namespace qm
