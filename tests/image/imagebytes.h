#pragma once
// Bytes of the image tests:
//  - ExactBytes: a copy of a text in a block of exactly its size, referenced by a buffer_t, so that
//    a read past its end is caught by AddressSanitizer (a std::string has room after its end).
//  - pixel_buffer_bytes: the bytes of a pixels_t's block from its start.

#include "qm/core/buffer.h"
#include "qm/image/pixels.h"

#include <algorithm>
#include <memory>
#include <string>

namespace qm::test {

struct ExactBytes {
    explicit ExactBytes(const std::string& text) : data(new u8[text.size() ? text.size() : 1]) {
        std::copy(text.begin(), text.end(), data.get());
        buffer_init_reference(buffer, text.size() ? data.get() : nullptr, text.size());
    }
    std::unique_ptr<u8[]> data;
    buffer_t buffer{};
};

inline std::string pixel_buffer_bytes(const pixels_t& pixels) {
    return std::string(reinterpret_cast<const char*>(pixels.buffer.ptr), pixels_num_bytes(pixels));
}

} // namespace qm::test
