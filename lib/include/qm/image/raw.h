#pragma once
// The raw decoder: raw camera files (other than CR3) opened in memory with LibRaw, shown through
// the JPEG thumbnail the camera embedded in them. Its state is part of the thread's image state and
// is used only on that thread. Failures are silent: the dispatch then tries the next decoder.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/image/jpeg.h"

namespace qm {

struct exif_t;
struct pixelinfo_t;
struct pixels_t;

struct rawstate_t {
    jpegstate_t jpeg{};        // decodes the embedded thumbnail
    void* processor = nullptr; // the LibRaw handle; null while the state has none
};

// The raw file's size, orientation and shooting values; format Raw. False when the bytes are not a
// raw file this decoder opens.
bool raw_read_info(rawstate_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixelinfo_t& out_info,
                   exif_t& out_exif);
// The embedded JPEG thumbnail as RGBA_8888 pixels; format Raw. False when there is none.
bool raw_decode(rawstate_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels);

} // namespace qm
