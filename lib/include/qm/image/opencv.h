#pragma once
// The last decoder of the dispatch: any other picture (PNG, TIFF, TGA, ...) decoded in memory with
// OpenCV's image codecs. No state of its own; any thread.

#include "qm/core/base.h"
#include "qm/core/enums.h"

namespace qm {

struct pixels_t;

// Always false: this decoder reads no header on its own, so such files have no info.
bool ocv_read_info();
// Decodes to L_8, RGB_888 or RGBA_8888 pixels. The format stays Unknown, also on success.
bool ocv_decode(const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels);

} // namespace qm
