#pragma once
// An image: the file format it came from and its pixels. Copies share the pixel bytes (copy on
// write). An image belongs to one thread at a time. A zero-initialised image_t must be set up with
// image_init; the image resource layer allocates images with memory_new and ends them with
// image_term when the block is released.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/image/pixels.h"

namespace qm {

struct image_t {
    ImageFormat format = IMAGEFORMAT_Unknown;
    pixels_t pixels{};
};

// ---- life cycle ----

// Format Unknown, pixels initialised.
void image_init(image_t& obj);
// Releases the pixels.
void image_term(image_t& obj);
// Format Unknown, then the given format and a shared copy of the given pixels. False when memory
// runs out (the image is then Unknown without pixels).
bool image_set(image_t& obj, ImageFormat format, const pixels_t& pixels);

// Decodes a file's bytes into the image with the calling thread's image context. The image is
// emptied first and stays empty (format Unknown) when no decoder accepts the bytes. The decoders
// log their own failures.
bool image_load(image_t& obj, const buffer_t& bytes);
// Encodes the image into out with the calling thread's image context. Only JPEG images are
// encoded; any other format gives false without a log line.
bool image_encode(const image_t& obj, buffer_t& out);

// ---- queries ----

// pixels_is_valid of the pixels.
bool image_is_valid(const image_t& obj);
inline ImageFormat image_format(const image_t& obj) {
    return obj.format;
}
inline const pixels_t& image_pixels(const image_t& obj) {
    return obj.pixels;
}
inline const pixelinfo_t& image_pixelinfo(const image_t& obj) {
    return obj.pixels.info;
}

} // namespace qm
