#pragma once
// The message byte fixtures written by tests/core/msg_encoder.py (tests/data/msg), and helpers the
// message tests share.

#include "qm/core/msg.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {

using Bytes = std::vector<u8>;

// The bytes of one fixture file; fails the test when it cannot be read.
inline Bytes msg_fixture(const std::string& name) {
    const std::string path = std::string(QM_TEST_DATA) + "/msg/" + name;
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << "cannot read " << path;
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline Bytes msg_bytes(const msg_t* msg) {
    const u8* p = reinterpret_cast<const u8*>(msg);
    return msg ? Bytes(p, p + msg_num_bytes(msg)) : Bytes();
}

// "equal" or where and how two byte strings first differ.
inline std::string msg_difference(const Bytes& got, const Bytes& want) {
    if (got == want) return "equal";
    std::ostringstream out;
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    out << "sizes " << got.size() << " and " << want.size() << ", first difference at byte " << i;
    if (i < got.size() && i < want.size()) out << ": " << int(got[i]) << " instead of " << int(want[i]);
    return out.str();
}

// The message at the start of a byte vector (which must outlive the use).
inline const msg_t* msg_of(const Bytes& bytes) {
    return reinterpret_cast<const msg_t*>(bytes.data());
}
inline msg_t* msg_of(Bytes& bytes) {
    return reinterpret_cast<msg_t*>(bytes.data());
}

} // namespace qm::test
