// The barcode scan of a decoded photo: grey copy, then reads at halved sizes.

#include "qm/barcode/barcodescan.h"

#include "qm/barcode/barcodereader.h"
#include "qm/barcode/barcodescanner.h"
#include "qm/image/blit.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <climits>

namespace qm {

namespace {

// Null stands for barcode_read. The pointer is atomic because it may be replaced while another
// thread is scanning; the release store pairs with the acquire load in read_one.
std::atomic<barcodescan_read_fn> s_read{nullptr};

// Loads the pointer afresh for each read, so a reader set during a scan takes over from the next
// size on.
bool read_one(const pixels_t& pixels, const string_t& formats, string_t& info, string_t& format,
              Rect2& location) {
    barcodescan_read_fn read = s_read.load(std::memory_order_acquire);
    if (!read) read = &barcode_read;
    return read(pixels, formats, info, format, location);
}

bool is_small(const pixelinfo_t& info) {
    return info.width <= BARCODESCAN_SmallSize && info.height <= BARCODESCAN_SmallSize;
}

// The grey copy of RGB and RGBA pixels through OpenCV's vectorised conversion (the luma weights of
// ITU-R BT.601); other formats, or a failure, through the blitters. False when neither converts.
bool convert_to_grey(ImageContext& context, const pixels_t& image, pixels_t& grey) {
    const pixelinfo_t& info = pixels_info(image);
    // Both ways of converting write into this buffer, so it gets the size and orientation of the
    // source first.
    if (!pixels_alloc(grey, info.width, info.height, PIXELFORMAT_L_8, info.orientation)) return false;
    const u8* source = pixels_region_ptr(image);
    // -1 marks a format without an OpenCV conversion here, which goes straight to the blitter.
    const int code = info.format == PIXELFORMAT_RGBA_8888 ? cv::COLOR_RGBA2GRAY
                     : info.format == PIXELFORMAT_RGB_888 ? cv::COLOR_RGB2GRAY
                                                          : -1;
    if (source && code >= 0 && info.width <= u32(INT_MAX) && info.height <= u32(INT_MAX)) {
        u64 stride = 0;
        u8* out = nullptr;
        if (pixels_lock(grey, nullptr, &stride, &out)) {
            bool converted = false;
            try {
                // Both matrices wrap memory that already exists, with its own stride, and copy
                // nothing. The const_cast is needed because cv::Mat takes a non-const pointer; the
                // source is only read.
                const cv::Mat from(int(info.height), int(info.width),
                                   info.format == PIXELFORMAT_RGBA_8888 ? CV_8UC4 : CV_8UC3,
                                   const_cast<u8*>(source), size_t(pixels_stride(image)));
                cv::Mat to(int(info.height), int(info.width), CV_8UC1, out, size_t(stride));
                cv::cvtColor(from, to, code);
                // cvtColor allocates new memory for a target whose size or type does not suit it.
                // The grey pixels would then not be in out, so an unchanged pointer is the proof
                // that they are.
                converted = to.data == out;
            } catch (const cv::Exception&) {
                converted = false;
            }
            pixels_unlock(grey);
            if (converted) return true;
        }
    }
    // Source and target have the same size, so nearest sampling takes each pixel once and loses no
    // detail.
    return image_blit(context, image, grey, FILTERMODE_Nearest);
}

} // namespace

// Stops at the first size that reads, starting with the full one: 4000x3000 is followed by
// 2000x1500, then 1000x750, until both sides are within the small limit. False means that no size
// read or that a halved copy could not be made.
bool barcodethread_scan_image(BarcodeScanner& scanner, const pixels_t& image, const string_t& formats,
                              string_t& info, string_t& format, Rect2& location) {
    ImageContext context(true);
    const pixelinfo_t& original = pixels_info(image);
    const pixels_t* source = &image;
    if (original.format != PIXELFORMAT_L_8) {
        pixels_t& grey = scanner.work(0);
        // When the conversion fails, the scan goes on with the original pixels, and the halved
        // copies then keep the original's format through scanFormat.
        if (convert_to_grey(context, image, grey)) source = &grey;
    }
    const PixelFormat scanFormat = pixels_info(*source).format;
    if (read_one(*source, formats, info, format, location)) return true;

    u32 next = 1;
    while (!is_small(pixels_info(*source))) {
        const pixelinfo_t& current = pixels_info(*source);
        const u32 width = current.width / 2;
        const u32 height = current.height / 2;
        // A very thin image can reach zero before its long side is small: 5000x1 would halve to
        // 2500x0, so the scan ends there.
        if (width == 0 || height == 0) return false;
        pixels_t& halved = scanner.work(next);
        if (!pixels_alloc(halved, width, height, scanFormat, current.orientation)) return false;
        if (!image_blit(context, *source, halved, FILTERMODE_Area)) return false;
        source = &halved;
        // Slots 1 and 2 take turns, so the blit never writes into the image it reads from. Slot 0
        // is left to the full-size grey copy.
        next = next == 1 ? 2 : 1;
        if (read_one(*source, formats, info, format, location)) return true;
    }
    return false;
}

// Passing null brings back barcode_read.
void barcodescan_set_reader(barcodescan_read_fn read) {
    s_read.store(read, std::memory_order_release);
}

} // namespace qm
