#pragma once
// Loading of the data set fixtures written by tests/mtp/make_devinfo_fixtures.py: the payload
// <name>.bin and its field ranges <name>.fields, and a transfer buffer holding a payload.

#include "qm/core/buffer.h"
#include "qm/mtp/mtpbuffer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {

using Bytes = std::vector<u8>;

struct FixtureField {
    u64 start = 0;
    u64 end = 0;
    std::string name;
};

inline std::string devinfo_fixture_path(const std::string& file) {
    return std::string(QM_TEST_DATA) + "/mtp/devinfo/" + file;
}

inline Bytes load_devinfo_payload(const std::string& name) {
    std::ifstream in(devinfo_fixture_path(name + ".bin"), std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture " << name << " (run tests/mtp/make_devinfo_fixtures.py)";
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::vector<FixtureField> load_devinfo_fields(const std::string& name) {
    std::ifstream in(devinfo_fixture_path(name + ".fields"));
    EXPECT_TRUE(in.good()) << "missing fixture fields " << name;
    std::vector<FixtureField> fields;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        FixtureField f;
        if (row >> f.start >> f.end >> f.name) fields.push_back(f);
    }
    return fields;
}

// A transfer buffer whose payload is a copy of the bytes (the first `count` of them).
class PayloadBuffer {
public:
    explicit PayloadBuffer(const Bytes& bytes) : PayloadBuffer(bytes, bytes.size()) {}
    PayloadBuffer(const Bytes& bytes, size_t count) {
        mtpbuffer_init(buf);
        EXPECT_TRUE(mtpbuffer_reset(buf));
        if (count > 0) {
            buffer_t ref{};
            buffer_init_reference(ref, bytes.data(), count);
            EXPECT_TRUE(mtpbuffer_write_buffer(buf, ref));
        }
    }
    ~PayloadBuffer() { mtpbuffer_free(buf); }
    PayloadBuffer(const PayloadBuffer&) = delete;
    PayloadBuffer& operator=(const PayloadBuffer&) = delete;

    mtpbuffer_t buf;
};

} // namespace qm::test
