#pragma once
// The last decoder of the dispatch: any other picture (PNG, TIFF, TGA, ...) decoded in memory with
// OpenCV's image codecs. No state of its own; any thread. OpenCV's own log lines are switched off
// by ocv_init (they would go to standard error); its exceptions are caught and logged.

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
// rounded). The format stays Unknown, also on success. Fails without a log line for bytes OpenCV
// cannot read, two channels or samples of another width; an OpenCV exception is logged as "failed
// to open decode image (ocv)". JPEG bytes reach this decoder only after the JPEG codec refused
// them, so it takes only those with four colour components (CMYK, which the codec does not
// convert) that end with their end marker; a cut or corrupt JPEG is never shown with a made-up
// rest. A PNG whose chunks do not reach its end chunk is refused the same way.
bool ocv_decode(const buffer_t& bytes, ImageFormat& out_format, pixels_t& out_pixels);

} // namespace qm
