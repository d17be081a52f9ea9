// The JPEG target: the stream length, the header read and the whole decode of libjpeg-turbo behind
// the program's error hooks, over bytes as a card, a camera or a peer sends them.

#include "fuzz/fuzz_targets.h"

#include "qm/core/buffer.h"
#include "qm/image/jpeg.h"
#include "qm/image/pixels.h"

namespace qm::test {

bool fuzz_jpeg(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    buffer_t bytes{};
    buffer_init_reference(bytes, data, size);

    // A length of 0 is accepted and skips the end marker check below.
    const u64 length = jpeg_stream_length(bytes);
    check.expect(length <= size, "the stream length runs past the bytes");
    // The bound is tested again because expect records a failure without stopping, and the
    // indexing below would read past the data.
    if (length != 0 && length <= size)
        check.expect(length >= 2 && data[length - 2] == 0xFF && data[length - 1] == 0xD9,
                     "the stream does not end on its end marker");

    jpegstate_t state{};
    jpeg_init(state);
    ImageFormat info_format = IMAGEFORMAT_Unknown;
    pixelinfo_t info{};
    pixelinfo_init(info);
    // The result is kept, not required: a failed header read breaks nothing by itself, and the
    // decode still runs on the same state.
    const bool read = jpeg_read_info(state, bytes, info_format, info);
    if (read) check.expect(info_format == IMAGEFORMAT_JPEG, "a header read gives another format");

    ImageFormat format = IMAGEFORMAT_Unknown;
    pixels_t pixels{};
    pixels_init(pixels);
    if (jpeg_decode(state, bytes, format, pixels)) {
        check.expect(format == IMAGEFORMAT_JPEG, "a decode gives another format");
        check.expect(pixels_is_valid(pixels), "a decode gives pixels that do not fill their buffer");
        // Widening before the multiplication matters: 65536 x 65536 would wrap to 0 in 32 bits and
        // pass the bound.
        check.expect(u64(pixels.info.width) * pixels.info.height <= JPEG_MAX_DECODE_PIXELS,
                     "a decode exceeds the pixel bound");
        // Including read makes a decode that succeeds after a refused header a broken contract
        // too.
        check.expect(read && info.width == pixels.info.width && info.height == pixels.info.height,
                     "the header and the decode disagree on the size");
    } else {
        check.expect(buffer_is_empty(pixels.buffer), "a failed decode leaves pixels behind");
    }
    // No check above returns early, so this cleanup runs on each path before fuzz_entry counts the
    // live blocks.
    pixels_term(pixels);
    pixelinfo_term(info);
    jpeg_term(state);
    buffer_term(bytes);
    return check.ok();
}

} // namespace qm::test
