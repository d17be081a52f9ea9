#pragma once
// The message byte fixtures and helpers the message tests share. The fixtures are written by the
// second encoder of the wire format, tests/support/peer/msg_encoder.py, run once per test program into a
// temporary folder, so the builder is always compared with what the encoder makes now. The fuzz
// corpus ("corpus/<name>") is read from tests/data/msg/corpus, where it is kept.

#include "qm/core/buffer.h"
#include "qm/core/msg.h"
#include "support/childprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {

using Bytes = std::vector<u8>;

// The folder the encoder wrote this run ("" when it failed; the failure is reported once).
inline const std::string& msg_encoded_folder() {
    static TempDir folder;
    static const std::string path = [] {
        const std::string encoder = std::string(QM_TEST_DATA) + "/../support/peer/msg_encoder.py";
        const ChildResult run = run_child({python_program(), "-B", encoder, folder.path()});
        if (run.status != 0) {
            ADD_FAILURE() << "the message encoder failed (" << run.status << "): " << run.err;
            return std::string();
        }
        return folder.path();
    }();
    return path;
}

// The bytes of one fixture; fails the test when it cannot be read.
inline Bytes msg_fixture(const std::string& name) {
    const std::string path = name.rfind("corpus/", 0) == 0 ? std::string(QM_TEST_DATA) + "/msg/" + name
                                                           : msg_encoded_folder() + "/" + name;
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file.good()) << "cannot read " << path;
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A request whose header and root pass the header checks but whose one Raw field points its payload
// far outside the message: what a reader may only meet after validation refused it.
inline Bytes msg_with_far_raw_field(u16 msg_id) {
    msgbuilder_t builder;
    msgbuilder_init(builder);
    msgbuilder_lock(builder);
    const u8 payload[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    buffer_t raw;
    buffer_init_reference(raw, payload, sizeof(payload));
    msg_t* msg = nullptr;
    Bytes bytes;
    if (msgbuilder_begin(builder, msg_id, MSGDATATYPE_Object) && msgbuilder_add_raw(builder, 10001, raw) &&
        msgbuilder_end(builder, &msg)) {
        const u8* p = reinterpret_cast<const u8*>(msg);
        bytes.assign(p, p + msg_num_bytes(msg));
    }
    buffer_term(raw);
    msgbuilder_unlock(builder);
    msgbuilder_term(builder);
    EXPECT_GE(bytes.size(), 96u) << "building the message failed";
    if (bytes.size() < 96) return bytes;
    msg_t* header = reinterpret_cast<msg_t*>(bytes.data());
    header->msg_type = MSGTYPE_Request;
    // The first child follows the root node; its payload offset is counted from the node itself.
    const u32 far = 0x7FFFFF00u;
    std::memcpy(bytes.data() + sizeof(msg_t) + sizeof(msgdata_t) + offsetof(msgdata_t, base_offset), &far,
                sizeof(far));
    return bytes;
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
