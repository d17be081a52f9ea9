#pragma once
// The CR3 decoder: Canon CR3 raw files (ISO base media boxes) shown through a JPEG they carry,
// the full-size JPEG of the first track or the preview JPEG. Its state is part of the thread's
// image state and is used only on that thread. Failures are silent: the dispatch then tries the
// next decoder.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/image/jpeg.h"

namespace qm {

struct exif_t;
struct pixelinfo_t;
struct pixels_t;

struct cr3state_t {
    jpegstate_t jpeg{}; // decodes the JPEG found in the file
};

// The header of the file's JPEG; format Raw. False when the bytes are not a CR3 file with a JPEG.
bool cr3_read_info(cr3state_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixelinfo_t& out_info,
                   exif_t& out_exif);
// The file's JPEG as RGBA_8888 pixels; format Raw. False when the bytes are not a CR3 file with a
// JPEG.
bool cr3_decode(cr3state_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels);

} // namespace qm
