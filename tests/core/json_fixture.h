#pragma once
// parse_json: parses a text into a JSON document with the product's parser (the text is copied into a
// string_t first); false when the parser refuses it.

#include "qm/core/json.h"
#include "qm/core/string.h"

#include <string>

namespace qm::test {

inline bool parse_json(array_t<jsonvalue_t>& doc, const std::string& text) {
    String s(text.c_str());
    return json_parse(doc, s);
}

} // namespace qm::test
