#pragma once
// Orientation arithmetic shared by the views and the decoders, and the mapping to and from the
// EXIF orientation tag (values 1 to 8). Pure functions: any thread, no state, no log lines.
// ORIENTATION_Count (8) means "not known"; any code above it is treated the same way.

#include "qm/core/base.h"
#include "qm/core/enums.h"

namespace qm {

// True for Rotate270, Rotate90, InverseTranspose and Transpose: width and height trade places on
// display.
bool orientation_swaps_axes(Orientation orientation);

// The orientation that applying a and then b amounts to. None leaves the other unchanged; when
// either is not known the result is None.
Orientation orientation_combine(Orientation a, Orientation b);

// The orientation of an EXIF orientation value: 1 None, 2 FlipX, 3 Rotate180, 4 FlipY, 5 Transpose,
// 6 Rotate90, 7 InverseTranspose, 8 Rotate270; any other value gives ORIENTATION_Count.
Orientation orientation_from_exif(u32 exif_value);
// The EXIF orientation value (1 to 8) written for an orientation; None, not known and any other
// code give 1.
u32 orientation_to_exif(Orientation orientation);

} // namespace qm
