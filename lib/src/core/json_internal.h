#pragma once
// Value writes of the JSON writer shared by the public adds and the message JSON form. Each writes
// one value into the current block: as a member under *name when the block is an object, as an
// element when name is null and the block is an array. False, with nothing written, for a value in
// the wrong place, a NaN or infinite number, or a text the library cannot take.

#include "qm/core/json.h"

namespace qm {

bool jsonwriter_put_null(jsonwriter_t& obj, const string_t* name);
bool jsonwriter_put_bool(jsonwriter_t& obj, const string_t* name, bool value);
bool jsonwriter_put_int(jsonwriter_t& obj, const string_t* name, s64 value);
bool jsonwriter_put_float(jsonwriter_t& obj, const string_t* name, f32 value);
bool jsonwriter_put_string(jsonwriter_t& obj, const string_t* name, const string_t& value);
// The bytes as a Base64 string; no bytes give "".
bool jsonwriter_put_base64(jsonwriter_t& obj, const string_t* name, const buffer_t& value);

} // namespace qm
