#pragma once
// The barcode reader: the one place where the program calls the barcode library (zxing-cpp). It
// reads at most one barcode from a pixel buffer, in place, and may run on any thread; the caller
// makes the image small and grey beforehand, since the library's thorough search is the costly
// part.

#include "qm/core/base.h"

namespace qm {

struct pixels_t;
class Rect2;

// Reads one barcode from the pixels (any of the four pixel formats, read where they lie).
// `formats` is empty for every format, or a list of the library's format names ("QRCode",
// "Code128", "EAN-13" …, separated by '|', ',' or blanks) to restrict the search; a list with an
// unknown name is logged and searches every format. On a find: `text` is the decoded content,
// `format` the library's name of the format, `location` where the barcode lies as fractions of the
// image's width and height; the three outputs are untouched when nothing is found. When the first
// read finds nothing, an inverted copy (made in a buffer the calling thread keeps) is read as well,
// so a light code on a dark ground is found. Logs the time taken by both reads in one line:
// "scanned zxing barcode in %.2fms: %s" (Info) or "no zxing barcode found within %.2fms" (Verbose).
bool barcode_read(const pixels_t& pixels, const string_t& formats, string_t& text, string_t& format,
                  Rect2& location);

} // namespace qm
