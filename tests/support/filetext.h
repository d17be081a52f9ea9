#pragma once
// qm::test::read_file: the whole content of a file as bytes; empty when it cannot be read.

#include <fstream>
#include <iterator>
#include <string>

namespace qm::test {

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace qm::test
