#pragma once
// Byte-level access to message headers and field nodes shared by the message sources. Every read
// goes through memcpy, so a node or payload at any address is read without undefined behaviour;
// the compiler turns each into a plain load.

#include "qm/core/msg.h"

#include <cstddef>
#include <cstring>

namespace qm::msgwire {

template <typename T> inline T load(const void* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

template <typename T> inline void store(void* at, T value) {
    std::memcpy(at, &value, sizeof(T));
}

inline const u8* bytes(const void* at) {
    return static_cast<const u8*>(at);
}

// Header fields.
inline u32 header_u32(const msg_t* obj, std::size_t offset) {
    return load<u32>(bytes(obj) + offset);
}
inline u32 marker(const msg_t* obj) {
    return header_u32(obj, offsetof(msg_t, marker));
}
inline u32 num_bytes(const msg_t* obj) {
    return header_u32(obj, offsetof(msg_t, num_bytes));
}
inline u32 data_offset(const msg_t* obj) {
    return header_u32(obj, offsetof(msg_t, data_offset));
}
inline u8 type_byte(const msg_t* obj) {
    return bytes(obj)[offsetof(msg_t, msg_type)];
}

// Node fields.
inline u32 node_num_bytes(const msgdata_t* obj) {
    return load<u32>(bytes(obj) + offsetof(msgdata_t, num_bytes));
}
inline u16 node_field(const msgdata_t* obj) {
    return load<u16>(bytes(obj) + offsetof(msgdata_t, field));
}
inline u8 node_datatype(const msgdata_t* obj) {
    return bytes(obj)[offsetof(msgdata_t, datatype)];
}
inline u32 node_next(const msgdata_t* obj) {
    return load<u32>(bytes(obj) + offsetof(msgdata_t, next_offset));
}
inline u32 node_base(const msgdata_t* obj) {
    return load<u32>(bytes(obj) + offsetof(msgdata_t, base_offset));
}
inline const u8* node_payload(const msgdata_t* obj) {
    return bytes(obj) + node_base(obj);
}
inline const msgdata_t* node_at(const void* at) {
    return static_cast<const msgdata_t*>(at);
}

inline bool is_container(u8 datatype) {
    return datatype == MSGDATATYPE_Object || datatype == MSGDATATYPE_Array;
}

} // namespace qm::msgwire
