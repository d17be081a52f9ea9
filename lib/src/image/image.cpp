/*
 * Pairs decoded pixels with the format they came from, and leaves decoding and encoding to the
 * calling thread's ImageContext. The format is set only once the pixels are in place, so a failed
 * load or copy leaves it Unknown.
 */
#include "qm/image/image.h"

#include "qm/image/imagecontext.h"

namespace qm {

void image_init(image_t& obj) {
    obj.format = IMAGEFORMAT_Unknown;
    pixels_init(obj.pixels);
}

void image_term(image_t& obj) {
    obj.format = IMAGEFORMAT_Unknown;
    pixels_term(obj.pixels);
}

bool image_set(image_t& obj, ImageFormat format, const pixels_t& pixels) {
    // Given its own pixels, the object only changes its format; the path below would clear them
    // before copying.
    if (&obj.pixels == &pixels) {
        obj.format = format;
        return true;
    }
    obj.format = IMAGEFORMAT_Unknown;
    pixels_clear(obj.pixels);
    if (!pixels_copy(obj.pixels, pixels)) return false;
    obj.format = format;
    return true;
}

bool image_load(image_t& obj, const buffer_t& bytes) {
    obj.format = IMAGEFORMAT_Unknown;
    pixels_clear(obj.pixels);
    ImageContext context(true);
    ImageFormat format = IMAGEFORMAT_Unknown;
    if (!context.decode(bytes, format, obj.pixels)) {
        pixels_clear(obj.pixels);
        return false;
    }
    obj.format = format;
    return true;
}

bool image_encode(const image_t& obj, buffer_t& out) {
    ImageContext context(true);
    return context.encode(obj.format, obj.pixels, out);
}

bool image_is_valid(const image_t& obj) {
    return pixels_is_valid(obj.pixels);
}

} // namespace qm
