#pragma once
// What the photo naming and saving modules share.

#include <string>

namespace qm {

// Whether the character separates folder elements in a photo name ("/", and "\", which the path
// layer reads as "/").
inline bool photoname_is_separator(char c) {
    return c == '/' || c == '\\';
}

// Replaces every "." or ".." folder element of a photo name by as many underscores, so that the
// name cannot climb out of its folder.
void photoname_replace_dot_elements(std::string& name);

} // namespace qm
