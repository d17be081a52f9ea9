#pragma once
// Texts of the core records as std::string, for comparisons and messages.
//  - text_of: a string_t's characters, its whole length (inner zero bytes included); empty for a
//    string that holds no text.
//  - bytes_of: a buffer_t's bytes; empty for a buffer without a block.
//  - ends_with: whether a text ends with another.

#include "qm/core/buffer.h"
#include "qm/core/string.h"

#include <string>

namespace qm::test {

inline std::string text_of(const string_t& s) {
    return s.cstr ? std::string(s.cstr, s.length) : std::string();
}

inline std::string bytes_of(const buffer_t& b) {
    return b.ptr && b.num_bytes ? std::string(reinterpret_cast<const char*>(b.ptr), b.num_bytes)
                                : std::string();
}

inline bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace qm::test
