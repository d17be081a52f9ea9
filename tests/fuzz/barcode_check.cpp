// The barcode target: a decoded photo scanned for a barcode as the barcode thread scans it (the grey
// copy, the halved sizes, the inverted copy, the barcode library on each), in any of the four pixel
// formats.
// Input: one byte choosing the pixel format (modulo four: RGB, RGBA, ABGR, grey), u16 width and u16
// height (each 1 to 1200; the height is cut so that the photo has at most 600,000 pixels), then the
// pixels row by row (zeros where the input ends first).
// Contract: a find has a text and a format name, and its location lies within the photo.

#include "fuzz/fuzz_targets.h"

#include "qm/barcode/barcodescan.h"
#include "qm/barcode/barcodescanner.h"
#include "qm/core/string.h"
#include "qm/image/geometry.h"
#include "qm/image/pixels.h"

#include <algorithm>
#include <cstring>

namespace qm::test {

namespace {

constexpr u32 MAX_SIDE = 1200;
constexpr u32 MAX_PIXELS = 600000;
const PixelFormat FORMATS[] = {PIXELFORMAT_RGB_888, PIXELFORMAT_RGBA_8888, PIXELFORMAT_ABGR_8888,
                               PIXELFORMAT_L_8};

} // namespace

bool fuzz_barcode(const u8* data, std::size_t size, std::string* failure) {
    FuzzCheck check(failure);
    FuzzInput input(data, size);
    const PixelFormat format = FORMATS[input.byte() % 4];
    const u32 width = 1 + input.u16le() % MAX_SIDE;
    const u32 height = std::min<u32>(1 + input.u16le() % MAX_SIDE, std::max<u32>(1, MAX_PIXELS / width));
    const FuzzBytes bytes = input.rest();

    pixels_t image{};
    pixels_init(image);
    if (!check.expect(pixels_alloc(image, width, height, format, ORIENTATION_None),
                      "no pixels for the photo")) {
        pixels_term(image);
        return false;
    }
    u64 stride = 0;
    u8* at = nullptr;
    if (pixels_lock(image, nullptr, &stride, &at)) {
        const u64 row = u64(width) * pixelformat_bytes_per_pixel(format);
        for (u32 y = 0; y < height; ++y) {
            const u64 from = u64(y) * row;
            const u64 n = from < bytes.size() ? std::min<u64>(row, bytes.size() - from) : 0;
            if (n) std::memcpy(at + u64(y) * stride, bytes.data() + from, n);
            if (n < row) std::memset(at + u64(y) * stride + n, 0, row - n);
        }
        pixels_unlock(image);
    }

    BarcodeScanner scanner;
    String text;
    String name;
    Rect2 location;
    if (barcodethread_scan_image(scanner, image, string_t{}, text, name, location)) {
        check.expect(string_not_empty(text), "a find without a text");
        check.expect(string_not_empty(name), "a find without a format name");
        check.expect(Rect2::fromEdges(0, 0, 1, 1).contains(location) && location.isValid(),
                     "a find lies outside the photo");
    }
    pixels_term(image);
    return check.ok();
}

} // namespace qm::test
