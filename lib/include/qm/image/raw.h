#pragma once
// The raw decoder: raw camera files (other than CR3) opened in memory with LibRaw, shown through
// the JPEG thumbnail the camera embedded in them; LibRaw also gives their size, orientation and
// shooting values. Its state is part of the thread's image state and is used only on that thread:
// one LibRaw handle, made by raw_init and closed by raw_term (at thread exit). Without a handle
// both operations fail. Failures are silent: the dispatch then tries the next decoder. LibRaw's
// own complaints about damaged data go to the log (Verbose, Image), never to standard error.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/image/jpeg.h"

namespace qm {

struct exif_t;
struct pixelinfo_t;
struct pixels_t;

struct rawstate_t {
    jpegstate_t jpeg{};        // decodes the embedded thumbnail
    void* processor = nullptr; // the LibRaw handle (libraw_data_t); null while the state has none
};

// ---- life cycle ----

// Initialises the JPEG state and makes the LibRaw handle (no flags). False (logged) when LibRaw
// cannot make it; the state then has none.
bool raw_init(rawstate_t& obj);
// Closes the LibRaw handle and the JPEG state; the state is then as zero-initialised.
void raw_term(rawstate_t& obj);

// ---- reading ----

// The orientation of a LibRaw flip code: 3 Rotate180, 5 Rotate270, 6 Rotate90, anything else None.
Orientation raw_flip_orientation(int flip);

// The raw file's size (LibRaw's image size, or the inset crop's when it has one), RGBA_8888, the
// flip's orientation, and the metadata filled from the file's shooting values (exif_set_values);
// format Raw. The size is the raw image's and may differ from the thumbnail's. False when LibRaw
// does not open the bytes.
bool raw_read_info(rawstate_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixelinfo_t& out_info,
                   exif_t& out_exif);
// The embedded JPEG thumbnail as RGBA_8888 pixels (decoded from LibRaw's copy of it), with the
// flip's orientation; format Raw. False when the file has no JPEG thumbnail (a bitmap one
// included) or it does not decode.
bool raw_decode(rawstate_t& obj, const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels);

} // namespace qm
