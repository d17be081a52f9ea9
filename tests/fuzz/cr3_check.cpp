// The CR3 target: the box walk of a Canon CR3 file and the decode of the JPEG it carries, over the
// bytes of a file from a card or a peer.
// Contract: a JPEG that is found lies inside the bytes and starts with a JPEG signature; the header
// read and the decode agree on its size, which stays within the decode bound.

#include "fuzz/fuzz_targets.h"

#include "qm/core/buffer.h"
#include "qm/image/cr3.h"
#include "qm/image/exif.h"
#include "qm/image/pixels.h"

namespace qm::test {

bool fuzz_cr3(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    buffer_t bytes{};
    buffer_init_reference(bytes, data, size);
    cr3state_t state{};
    cr3_init(state);

    u64 offset = 0;
    u64 length = 0;
    if (cr3_find_jpeg(state, bytes, offset, length) &&
        check.expect(offset <= size && length <= size - offset, "the JPEG found lies outside the bytes"))
        check.expect(length >= 2 && data[offset] == 0xFF && data[offset + 1] == 0xD8,
                     "the JPEG found does not start with a JPEG signature");

    ImageFormat info_format = IMAGEFORMAT_Unknown;
    pixelinfo_t info{};
    pixelinfo_init(info);
    exif_t exif{};
    exif_init(exif);
    const bool read = cr3_read_info(state, bytes, info_format, info, exif);
    if (read) check.expect(info_format == IMAGEFORMAT_Raw, "a header read gives another format than Raw");

    ImageFormat format = IMAGEFORMAT_Unknown;
    pixels_t pixels{};
    pixels_init(pixels);
    if (cr3_decode(state, bytes, format, pixels)) {
        check.expect(format == IMAGEFORMAT_Raw, "a decode gives another format than Raw");
        check.expect(pixels_is_valid(pixels), "a decode gives pixels that do not fill their buffer");
        check.expect(u64(pixels.info.width) * pixels.info.height <= JPEG_MAX_DECODE_PIXELS,
                     "a decode exceeds the pixel bound");
        check.expect(read && info.width == pixels.info.width && info.height == pixels.info.height,
                     "the header and the decode disagree on the size");
    }
    pixels_term(pixels);
    exif_term(exif);
    pixelinfo_term(info);
    cr3_term(state);
    buffer_term(bytes);
    return check.ok();
}

} // namespace qm::test
