// The barcode scan of a decoded photo: grey copy, then reads at halved sizes.

#include "qm/barcode/barcodescan.h"

#include "qm/barcode/barcodereader.h"
#include "qm/barcode/barcodescanner.h"
#include "qm/image/blit.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"

#include <atomic>

namespace qm {

namespace {

std::atomic<barcodescan_read_fn> s_read{nullptr};

bool read_one(const pixels_t& pixels, const string_t& formats, string_t& info, string_t& format,
              Rect2& location) {
    barcodescan_read_fn read = s_read.load(std::memory_order_acquire);
    if (!read) read = &barcode_read;
    return read(pixels, formats, info, format, location);
}

bool is_small(const pixelinfo_t& info) {
    return info.width <= BARCODESCAN_SmallSize && info.height <= BARCODESCAN_SmallSize;
}

} // namespace

bool barcodethread_scan_image(BarcodeScanner& scanner, const pixels_t& image, const string_t& formats,
                              string_t& info, string_t& format, Rect2& location) {
    ImageContext context(true);
    const pixelinfo_t& original = pixels_info(image);
    const pixels_t* source = &image;
    if (original.format != PIXELFORMAT_L_8) {
        pixels_t& grey = scanner.work(0);
        if (pixels_alloc(grey, original.width, original.height, PIXELFORMAT_L_8, original.orientation) &&
            image_blit(context, image, grey, FILTERMODE_Nearest)) {
            source = &grey;
        }
    }
    const PixelFormat scanFormat = pixels_info(*source).format;
    if (read_one(*source, formats, info, format, location)) return true;

    u32 next = 1;
    while (!is_small(pixels_info(*source))) {
        const pixelinfo_t& current = pixels_info(*source);
        const u32 width = current.width / 2;
        const u32 height = current.height / 2;
        if (width == 0 || height == 0) return false;
        pixels_t& halved = scanner.work(next);
        if (!pixels_alloc(halved, width, height, scanFormat, current.orientation)) return false;
        if (!image_blit(context, *source, halved, FILTERMODE_Area)) return false;
        source = &halved;
        next = next == 1 ? 2 : 1;
        if (read_one(*source, formats, info, format, location)) return true;
    }
    return false;
}

void barcodescan_set_reader(barcodescan_read_fn read) {
    s_read.store(read, std::memory_order_release);
}

} // namespace qm
