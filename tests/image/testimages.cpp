#include "testimages.h"

#include "qm/core/buffer.h"
#include "support/childprocess.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qm::test {

std::string make_ppm(u32 width, u32 height, u32 seed) {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const size_t header = out.size();
    out.resize(header + size_t(width) * height * 3);
    u32 state = seed * 2654435761u + 1;
    for (u32 y = 0; y < height; y++) {
        for (u32 x = 0; x < width; x++) {
            state = state * 1664525u + 1013904223u;
            const int noise = int((state >> 24) & 31) - 16;
            const bool block = ((x / 37) + (y / 23)) % 3 == 0; // hard edges
            int r = int(x * 255 / (width ? width : 1)) + noise;
            int g = int(y * 255 / (height ? height : 1)) + noise / 2;
            int b = (block ? 220 : 40) + noise;
            auto clamp = [](int v) { return char(v < 0 ? 0 : v > 255 ? 255 : v); };
            char* p = &out[header + (size_t(y) * width + x) * 3];
            p[0] = clamp(r);
            p[1] = clamp(g);
            p[2] = clamp(b);
        }
    }
    return out;
}

bool parse_pnm(const std::string& bytes, Pnm& out) {
    out = Pnm{};
    if (bytes.size() < 2 || bytes[0] != 'P' || (bytes[1] != '5' && bytes[1] != '6')) return false;
    out.channels = bytes[1] == '5' ? 1 : 3;
    size_t pos = 2;
    u32 values[3] = {};
    for (u32& value : values) {
        while (pos < bytes.size() && (isspace((unsigned char)bytes[pos]) || bytes[pos] == '#')) {
            if (bytes[pos] == '#') {
                while (pos < bytes.size() && bytes[pos] != '\n')
                    pos++;
            } else {
                pos++;
            }
        }
        if (pos >= bytes.size() || !isdigit((unsigned char)bytes[pos])) return false;
        while (pos < bytes.size() && isdigit((unsigned char)bytes[pos]))
            value = value * 10 + u32(bytes[pos++] - '0');
    }
    pos++; // the one white-space byte before the pixels
    if (values[2] != 255) return false;
    out.width = values[0];
    out.height = values[1];
    const size_t size = size_t(out.width) * out.height * out.channels;
    if (bytes.size() < pos + size) return false;
    out.pixels = bytes.substr(pos, size);
    return true;
}

std::string run_tool(const std::vector<std::string>& argv, const std::string& input) {
    const ChildResult result = run_child(argv, input);
    std::string command;
    for (const std::string& arg : argv)
        command += arg + " ";
    EXPECT_EQ(result.status, 0) << command << "failed: " << result.err;
    return result.status == 0 ? result.out : std::string();
}

std::string cjpeg(const std::string& ppm, const std::vector<std::string>& options) {
    std::vector<std::string> argv = {"cjpeg", "-quality", "92"};
    argv.insert(argv.end(), options.begin(), options.end());
    return run_tool(argv, ppm);
}

std::string djpeg(const std::string& jpeg) {
    return run_tool({"djpeg", "-pnm"}, jpeg);
}

size_t marker_offset(const std::string& jpeg, u8 code) {
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && u8(jpeg[pos]) == 0xFF) {
        if (u8(jpeg[pos + 1]) == code) return pos;
        pos += 2 + ((size_t(u8(jpeg[pos + 2])) << 8) | u8(jpeg[pos + 3]));
    }
    return std::string::npos;
}

std::string with_frame_size(std::string jpeg, u32 width, u32 height) {
    const size_t sof = marker_offset(jpeg, 0xC0);
    EXPECT_NE(sof, std::string::npos) << "the JPEG has no baseline frame header";
    if (sof == std::string::npos) return jpeg;
    jpeg[sof + 5] = char(height >> 8);
    jpeg[sof + 6] = char(height & 0xFF);
    jpeg[sof + 7] = char(width >> 8);
    jpeg[sof + 8] = char(width & 0xFF);
    return jpeg;
}

buffer_t bytes_of(const std::string& text) {
    buffer_t buffer;
    buffer_init_reference(buffer, text.data(), text.size());
    return buffer;
}

std::string text_of(const buffer_t& buffer) {
    return std::string(reinterpret_cast<const char*>(buffer_ptr(buffer)), buffer_num_bytes(buffer));
}

} // namespace qm::test
