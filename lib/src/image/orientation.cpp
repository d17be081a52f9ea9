#include "qm/image/orientation.h"

namespace qm {

namespace {

// The result of applying row a and then column b, for the eight known orientations.
constexpr u8 COMBINE[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 0, 7, 4, 5, 6}, {2, 3, 0, 1, 6, 7, 4, 5}, {3, 0, 1, 2, 5, 6, 7, 4},
    {4, 5, 6, 7, 0, 1, 2, 3}, {5, 6, 7, 4, 3, 0, 1, 2}, {6, 7, 4, 5, 2, 3, 0, 1}, {7, 4, 5, 6, 1, 2, 3, 0},
};

// Indexed by EXIF value 1 to 8.
constexpr Orientation FROM_EXIF[9] = {
    ORIENTATION_Count,     ORIENTATION_None,      ORIENTATION_FlipX,    ORIENTATION_Rotate180,
    ORIENTATION_FlipY,     ORIENTATION_Transpose, ORIENTATION_Rotate90, ORIENTATION_InverseTranspose,
    ORIENTATION_Rotate270,
};

// Indexed by orientation code 0 to 7.
constexpr u32 TO_EXIF[8] = {1, 8, 3, 6, 4, 7, 2, 5};

} // namespace

bool orientation_swaps_axes(Orientation orientation) {
    return orientation == ORIENTATION_Rotate270 || orientation == ORIENTATION_Rotate90 ||
           orientation == ORIENTATION_InverseTranspose || orientation == ORIENTATION_Transpose;
}

Orientation orientation_combine(Orientation a, Orientation b) {
    if (a >= ORIENTATION_Count || b >= ORIENTATION_Count) return ORIENTATION_None;
    return Orientation(COMBINE[a][b]);
}

Orientation orientation_from_exif(u32 exif_value) {
    return exif_value >= 1 && exif_value <= 8 ? FROM_EXIF[exif_value] : ORIENTATION_Count;
}

u32 orientation_to_exif(Orientation orientation) {
    return orientation < ORIENTATION_Count ? TO_EXIF[orientation] : 1;
}

} // namespace qm
