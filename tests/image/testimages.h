#pragma once
// Test images made by the test itself: a photo-like PPM (gradients, edges and noise), the outside
// JPEG tools run on it (cjpeg, djpeg, jpegtran, ImageMagick, exiftool) and a PNM reader for what
// they give back. A tool that fails fails the calling test and gives "".

#include "qm/core/base.h"

#include <string>
#include <vector>

namespace qm::test {

struct Pnm {
    u32 width = 0;
    u32 height = 0;
    u32 channels = 0; // 1 (P5) or 3 (P6)
    std::string pixels;
};

// A binary PPM (P6) of the given size: smooth gradients, a few hard edges and seeded noise.
std::string make_ppm(u32 width, u32 height, u32 seed = 1);
// Reads a binary PNM (P5 or P6, maxval 255); false when it is not one.
bool parse_pnm(const std::string& bytes, Pnm& out);

// The standard output of a tool run with the input on its standard input; the test fails when
// the tool does not exit with 0.
std::string run_tool(const std::vector<std::string>& argv, const std::string& input = std::string());

// cjpeg at quality 92 of a PPM, with extra options such as "-progressive" or "-grayscale".
std::string cjpeg(const std::string& ppm, const std::vector<std::string>& options = {});
// djpeg's decoded PNM of a JPEG.
std::string djpeg(const std::string& jpeg);

// Offset of the first marker with this code in a JPEG's header (walking the segments from SOI);
// npos when there is none.
size_t marker_offset(const std::string& jpeg, u8 code);
// The JPEG with the frame size of its baseline frame header (SOF0) replaced; the test fails when
// it has none.
std::string with_frame_size(std::string jpeg, u32 width, u32 height);

// A buffer_t that refers to the text's bytes (valid while the text lives).
buffer_t bytes_of(const std::string& text);
// The bytes of a buffer as a text.
std::string text_of(const buffer_t& buffer);

} // namespace qm::test
