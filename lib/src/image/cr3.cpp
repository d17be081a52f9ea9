#include "qm/image/cr3.h"

namespace qm {

// No box parser is attached to the state, so no buffer is taken for a CR3 file: both readers
// decline every buffer without a log line and the dispatch goes on to the next decoder.

bool cr3_read_info(cr3state_t&, const buffer_t&, ImageFormat&, pixelinfo_t&, exif_t&) {
    return false;
}

bool cr3_decode(cr3state_t&, const buffer_t&, ImageFormat&, pixels_t&) {
    return false;
}

} // namespace qm
