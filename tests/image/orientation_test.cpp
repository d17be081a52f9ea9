/*
 * Checks the orientation algebra: which codes swap width and height, what two codes applied in
 * turn amount to, and how codes convert to and from EXIF numbers. Codes outside the valid range
 * are passed in too and must give a fixed answer.
 */
#include "qm/image/orientation.h"

#include <gtest/gtest.h>

using namespace qm;

TEST(OrientationTest, SwapsAxesForQuarterTurnsAndTranspositions) {
    // The index is the code: the odd codes up to 7 swap the axes, 8 does not.
    const bool swaps[] = {false, true, false, true, false, true, false, true, false};
    for (u32 code = 0; code < 9; code++)
        EXPECT_EQ(orientation_swaps_axes(Orientation(code)), swaps[code]) << "code " << code;
    EXPECT_FALSE(orientation_swaps_axes(Orientation(200)));
}

TEST(OrientationTest, CombineSpecialCases) {
    struct Case {
        u32 a, b, result;
    };
    // An operand of 8 or more gives 0 even when the other one is valid, as in {3, 8, 0}.
    const Case cases[] = {
        {3, 3, 2}, {1, 3, 0}, {6, 6, 0}, {8, 3, 0}, {3, 8, 0}, {0, 8, 0}, {8, 0, 0}, {8, 8, 0},
        {0, 5, 5}, {5, 0, 5}, {1, 1, 2}, {4, 6, 2}, {2, 4, 6}, {7, 1, 4}, {9, 3, 0}, {3, 255, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orientation_combine(Orientation(c.a), Orientation(c.b)), Orientation(c.result))
            << c.a << " then " << c.b;
    }
}

TEST(OrientationTest, CombineHasNoneAsIdentityAndEveryCodeAnInverse) {
    for (u32 a = 0; a < 8; a++) {
        EXPECT_EQ(orientation_combine(Orientation(a), ORIENTATION_None), Orientation(a));
        EXPECT_EQ(orientation_combine(ORIENTATION_None, Orientation(a)), Orientation(a));
        // Trying all eight partners catches a second inverse as well as a missing one.
        u32 inverses = 0;
        for (u32 b = 0; b < 8; b++)
            inverses += orientation_combine(Orientation(a), Orientation(b)) == ORIENTATION_None ? 1 : 0;
        EXPECT_EQ(inverses, 1u) << "code " << a << " must have exactly one inverse";
    }
}

TEST(OrientationTest, ExifValuesMapBothWays) {
    struct Case {
        u32 exif;
        Orientation orientation;
    };
    const Case cases[] = {
        {1, ORIENTATION_None},
        {2, ORIENTATION_FlipX},
        {3, ORIENTATION_Rotate180},
        {4, ORIENTATION_FlipY},
        {5, ORIENTATION_Transpose},
        {6, ORIENTATION_Rotate90},
        {7, ORIENTATION_InverseTranspose},
        {8, ORIENTATION_Rotate270},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orientation_from_exif(c.exif), c.orientation) << "EXIF " << c.exif;
        EXPECT_EQ(orientation_to_exif(c.orientation), c.exif) << "orientation " << int(c.orientation);
    }
    // A bad EXIF value gives ORIENTATION_Count, distinct from a real "no change"; 0x10006 would
    // pass as 6 if cut to 16 bits. The other way round, a bad code falls back to EXIF 1.
    for (u32 bad : {0u, 9u, 255u, 0x10006u})
        EXPECT_EQ(orientation_from_exif(bad), ORIENTATION_Count) << "EXIF " << bad;
    for (u32 code : {8u, 9u, 200u})
        EXPECT_EQ(orientation_to_exif(Orientation(code)), 1u) << "code " << code;
}
