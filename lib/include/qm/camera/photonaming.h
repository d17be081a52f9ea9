#pragma once
// Photo names made from the user's filename template.

#include "qm/core/base.h"

namespace qm {

struct vcard_t;

// Expands a filename template into `out` (which may hold "/" for sub-folders of the download
// folder): tokens in brackets become the given texts and numbers, the date and time come from the
// local clock at the call, the extension is appended, ":" and control characters (and blanks unless
// allowed) become "_". No failure result.
void camera_expand_filename(string_t& out, const string_t& expression, const string_t& application_name,
                            const string_t& session_name, const string_t& unique_tag, const string_t& barcode,
                            const string_t& camera_name, const string_t& serial, const string_t& camera_group,
                            const string_t& original_name, const string_t& extension, u32 session_num,
                            u32 sequence_num, u32 batch_num, const vcard_t& vcard, bool allow_spaces);

} // namespace qm
