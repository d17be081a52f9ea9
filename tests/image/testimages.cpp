/*
 * Makes repeatable test photos, passes them through the command-line tools cjpeg and djpeg, and
 * takes apart or alters the results. A picture usually starts in make_ppm, becomes a JPEG in
 * cjpeg, and comes back through djpeg as a PNM that parse_pnm can read. The JPEG helpers walk the
 * header segments to find a marker or to change the size stated in the frame header.
 */
#include "testimages.h"

#include "qm/core/buffer.h"
#include "support/childprocess.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace qm::test {

namespace {

// The pattern written straight into the bytes. Only this thread sees them while they are made, and
// a camera-sized photo is tens of millions of writes: ThreadSanitizer's check of each would make the
// photo cost more than the code the test is about.
__attribute__((no_sanitize("thread"))) void fill_ppm_pixels(u8* out, u32 width, u32 height, u32 seed) {
    // The whole pattern follows from the seed, so equal arguments give equal bytes. The arithmetic
    // wraps in 32 bits, and the + 1 gives seed 0 a nonzero start.
    u32 state = seed * 2654435761u + 1;
    for (u32 y = 0; y < height; y++) {
        for (u32 x = 0; x < width; x++) {
            state = state * 1664525u + 1013904223u;
            // Taken from the high bits, since the low bits of such a generator repeat after few
            // steps. The range is -16 to 15.
            const int noise = int((state >> 24) & 31) - 16;
            const bool block = ((x / 37) + (y / 23)) % 3 == 0; // hard edges
            const int r = int(x * 255 / (width ? width : 1)) + noise;
            const int g = int(y * 255 / (height ? height : 1)) + noise / 2;
            const int b = (block ? 220 : 40) + noise;
            // Noise can leave the byte range at the ends of a gradient; without the clamp -16
            // would wrap to 240.
            out[0] = r < 0 ? 0 : r > 255 ? 255 : u8(r);
            out[1] = g < 0 ? 0 : g > 255 ? 255 : u8(g);
            out[2] = b < 0 ? 0 : b > 255 ? 255 : u8(b);
            out += 3;
        }
    }
}

} // namespace

std::string make_ppm(u32 width, u32 height, u32 seed) {
    std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    const size_t header = out.size();
    // Widened to size_t before multiplying, so a large photo's byte count does not wrap in 32
    // bits.
    out.resize(header + size_t(width) * height * 3);
    fill_ppm_pixels(reinterpret_cast<u8*>(out.data() + header), width, height, seed);
    return out;
}

// Reads binary PGM and PPM with a maximum of 255. On false, `out` may be partly filled, so use it
// only on true. Bytes after the pixels are ignored.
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
    // Exactly one byte is skipped, since a first pixel may itself have the value of a space or
    // newline.
    pos++; // the one white-space byte before the pixels
    if (values[2] != 255) return false;
    out.width = values[0];
    out.height = values[1];
    const size_t size = size_t(out.width) * out.height * out.channels;
    if (bytes.size() < pos + size) return false;
    out.pixels = bytes.substr(pos, size);
    return true;
}

// A failing tool marks the test as failed but does not stop it; the caller goes on with an empty
// string.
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
        // A segment's length counts its own two bytes but not the marker: length 16 moves on by
        // 18. The walk suits header segments only and ends at the first byte that is not 0xFF.
        pos += 2 + ((size_t(u8(jpeg[pos + 2])) << 8) | u8(jpeg[pos + 3]));
    }
    return std::string::npos;
}

std::string with_frame_size(std::string jpeg, u32 width, u32 height) {
    const size_t sof = marker_offset(jpeg, 0xC0);
    EXPECT_NE(sof, std::string::npos) << "the JPEG has no baseline frame header";
    if (sof == std::string::npos) return jpeg;
    // The height comes before the width, after marker, length and precision. Only these four bytes
    // change, so the compressed data still describes the old size.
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
