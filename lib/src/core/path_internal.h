#pragma once
// The lexical rules shared by file paths and folders.

#include "qm/core/base.h"

#include <string>
#include <string_view>

namespace qm {

// The normal form of a path text (see path.h).
std::string path_normalize(std::string_view text);
// The join rule: a second part that begins with "/" replaces the first; otherwise a "/" is
// inserted when the first part is not empty and does not end with one.
std::string path_join(std::string_view first, std::string_view second);
// The folder form of a normal path: no trailing separator (the root stays "/"), "." is empty.
std::string path_folder_form(std::string normal);

inline std::string_view path_view(const string_t& text) {
    return text.cstr ? std::string_view(text.cstr, text.length) : std::string_view();
}

} // namespace qm
