#pragma once
// qm::test::read_file: the whole content of a file as bytes; empty when it cannot be read. The bytes
// are copied in blocks: the multi-node tests read files of a hundred megabytes.

#include <fstream>
#include <sstream>
#include <string>

namespace qm::test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

} // namespace qm::test
