#pragma once
// The barcode scan of one decoded photo: the photo is read as 8-bit grey at its full size and then
// at halved sizes until a code is found or the image just read is small. Runs on the thread that
// owns the scanner (the barcode thread, or a camera thread right after a download).
// - The grey copy goes into the scanner's work image 0 (RGB and RGBA with the BT.601 luma weights,
//   other formats through the blitters; a photo already grey is read where it lies; a conversion
//   that fails reads the photo as it is); the halved copies go into work images 1 and 2 in turn,
//   each made from the one read before it, in the pixel format of the first read.
// - Halving stops once the image just read is at most BARCODESCAN_SmallSize pixels wide and high,
//   or when the next size or its scaling fails (a side that would become 0 pixels).

#include "qm/core/base.h"

namespace qm {

class BarcodeScanner;
class Rect2;
struct pixels_t;

// Images at most this wide and this high are not halved again.
constexpr u32 BARCODESCAN_SmallSize = 511;

// One read of a barcode (barcode_read's arguments and result).
using barcodescan_read_fn = bool (*)(const pixels_t& pixels, const string_t& formats, string_t& text,
                                     string_t& format, Rect2& location);

// Scans the image for one barcode of the formats (empty: every format; see barcode_read). On a
// find: the decoded text, the library's format name and the location as fractions of the image's
// width and height; the outputs are untouched otherwise.
bool barcodethread_scan_image(BarcodeScanner& scanner, const pixels_t& image, const string_t& formats,
                              string_t& info, string_t& format, Rect2& location);

// For tests: the read each step runs; null restores barcode_read. Set only while no scan runs.
void barcodescan_set_reader(barcodescan_read_fn read);

} // namespace qm
