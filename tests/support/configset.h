#pragma once
// qm::test::set_config: gives a configuration key a value, through a holder of its own bound with an
// empty default (the value stays after the holder is gone).

#include "qm/core/config.h"
#include "qm/core/string.h"

#include <string>

namespace qm::test {

inline void set_config(const char* key, const std::string& value) {
    Config config;
    config.bind(string_make(key), string_make(""));
    config.setValue(String(value.c_str()));
}

} // namespace qm::test
