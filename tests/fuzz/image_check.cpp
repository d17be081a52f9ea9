// The image target: the whole decode dispatch of a photo file from a card or a peer (format
// detection, the JPEG codec, LibRaw, the CR3 walk and OpenCV with its header checks), both the
// information read and the decode.
// Contract: a successful decode gives pixels that fill their buffer, within the decode bound, with
// a known orientation or none, and so does the information read.

#include "fuzz/fuzz_targets.h"

#include "qm/core/buffer.h"
#include "qm/image/exif.h"
#include "qm/image/imagecontext.h"
#include "qm/image/jpeg.h"
#include "qm/image/pixels.h"

namespace qm::test {

bool fuzz_image(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    buffer_t bytes{};
    buffer_init_reference(bytes, data, size);
    ImageContext context(true);

    ImageFormat info_format = IMAGEFORMAT_Unknown;
    pixelinfo_t info{};
    pixelinfo_init(info);
    exif_t exif{};
    exif_init(exif);
    if (context.readInfo(bytes, info_format, info, exif))
        check.expect(info.orientation <= ORIENTATION_Count, "the information has an orientation out of range");

    ImageFormat format = IMAGEFORMAT_Unknown;
    pixels_t pixels{};
    pixels_init(pixels);
    if (context.decode(bytes, format, pixels)) {
        check.expect(pixels_is_valid(pixels), "a decode gives pixels that do not fill their buffer");
        check.expect(u64(pixels.info.width) * pixels.info.height <= JPEG_MAX_DECODE_PIXELS,
                     "a decode exceeds the pixel bound");
        check.expect(pixels.info.orientation <= ORIENTATION_Count, "a decode has an orientation out of range");
    }
    pixels_term(pixels);
    exif_term(exif);
    pixelinfo_term(info);
    buffer_term(bytes);
    return check.ok();
}

} // namespace qm::test
