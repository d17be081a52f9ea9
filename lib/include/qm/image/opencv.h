#pragma once
// The last decoder of the dispatch: PNG, TIFF, BMP, PNM, WebP and CMYK JPEG pictures decoded in
// memory with OpenCV's image codecs. No state of its own; any thread. OpenCV's own log lines are
// switched off by ocv_init (they would go to standard error); its exceptions are caught and logged.

#include "qm/core/base.h"
#include "qm/core/enums.h"

namespace qm {

struct pixels_t;

// Silences OpenCV's logger, once per process. Any thread.
void ocv_init();

// Always false: this decoder reads no header on its own, so such files have no info.
bool ocv_read_info();
// Decodes to L_8 (one channel), RGB_888 (three) or RGBA_8888 (four, alpha kept) pixels in red,
// green, blue order, orientation not known. Samples of 16 bits become 8 bits (each value ÷ 257,
// rounded). The format stays Unknown, also on success. OpenCV gets only bytes whose size is read
// from their header first: PNG (whose header chunk comes first and whose chunks reach its end
// chunk), classic TIFF, BMP, PNM (P1 to P6), WebP, and whole JPEGs with four colour components
// (CMYK, which the JPEG codec does not convert; a cut or corrupt JPEG is never shown with a
// made-up rest). An image of more than JPEG_MAX_DECODE_PIXELS pixels is refused with an Error
// line. Fails without a log line for any other bytes (OpenEXR, JPEG 2000, Radiance ...), a header
// that cannot be read, bytes OpenCV cannot read, two channels or samples of another width; an
// OpenCV exception is logged as "failed to open decode image (ocv)".
bool ocv_decode(const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels);

} // namespace qm
