#include "qm/image/raw.h"

namespace qm {

// The state holds no LibRaw handle (processor is null), so no raw file opens: both readers decline
// every buffer without a log line and the dispatch goes on to the next decoder.

bool raw_read_info(rawstate_t&, const buffer_t&, ImageFormat&, pixelinfo_t&, exif_t&) {
    return false;
}

bool raw_decode(rawstate_t&, const buffer_t&, ImageFormat&, pixels_t&) {
    return false;
}

} // namespace qm
