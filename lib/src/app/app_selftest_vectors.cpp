// The expected results of the self-tests, one table per case. The first rows of each table were
// worked out by hand from the formulas of the scene functions (thirds written as fractions); the
// rows after them were produced once by the scene functions after those rows had passed.

#include "qm/app/app_selftest.h"

namespace qm {

namespace {

// An image of the tables: width, height and orientation code (8 names no orientation), RGBA.
pixelinfo_t image(u32 width, u32 height, u8 orientation) {
    // Each field the rows depend on is set one by one below, which keeps the rows short and the
    // pixel format the same in all of them.
    pixelinfo_t info;
    info.width = width;
    info.height = height;
    info.format = PIXELFORMAT_RGBA_8888;
    // The byte is converted without a range check, which is what lets rows carry 8. In the
    // projection and loupe rectangle tables, the rows with 8 expect the same result as the
    // matching rows with 0.
    info.orientation = Orientation(orientation);
    return info;
}

// The arguments are edges, not a position and a size: rect(50, 0, 350, 300) is 300 wide and starts
// at 50. The same helper builds screen rectangles in pixels and image rectangles in fractions from
// 0 to 1.
Rect2 rect(f32 left, f32 top, f32 right, f32 bottom) {
    return Rect2::fromEdges(left, top, right, bottom);
}

} // namespace

// Orientation must have no effect here: the 400 by 300 image gives 0, 0, 400, 300 even for 1, 3, 5
// and 7, the codes that exchange width and height in the tables below. If this function turned the
// size as well, a caller that also applies the orientation would turn it twice.
selftestvectors_t<selftestsurfacerect_t> selftest_surface_rect_vectors() {
    // image; expected surface rectangle. Every orientation byte, 8 included, gives the stored size.
    static const selftestsurfacerect_t rows[] = {
        {image(400, 300, 0), rect(0, 0, 400, 300)}, {image(400, 300, 1), rect(0, 0, 400, 300)},
        {image(400, 300, 2), rect(0, 0, 400, 300)}, {image(400, 300, 3), rect(0, 0, 400, 300)},
        {image(400, 300, 4), rect(0, 0, 400, 300)}, {image(400, 300, 5), rect(0, 0, 400, 300)},
        {image(400, 300, 6), rect(0, 0, 400, 300)}, {image(400, 300, 7), rect(0, 0, 400, 300)},
        {image(400, 300, 8), rect(0, 0, 400, 300)},
    };
    // The rows are static, so the pointer handed out stays valid after the return and the table is
    // built once, on the first call. The count comes from the array itself, so a row can be added
    // without changing a number elsewhere. The same holds for the other tables.
    return {rows, u32(sizeof(rows) / sizeof(rows[0]))};
}

selftestvectors_t<selftestimagegeometry_t> selftest_image_geometry_vectors() {
    // image; image_lsrect; display_ssrect; expected image_ssrect and image_uvrect.
    static const selftestimagegeometry_t rows[] = {
        {image(400, 300, 0), rect(0, 0, 400, 300), rect(0, 0, 300, 400), rect(0, 87.5f, 300, 312.5f),
         rect(0, 0, 1, 1)},
        {image(100, 100, 0), rect(0, 0, 100, 100), rect(0, 0, 400, 300), rect(50, 0, 350, 300),
         rect(0, 0, 1, 1)},
        {image(400, 300, 1), rect(0, 0, 400, 300), rect(0, 0, 400, 300), rect(87.5f, 0, 312.5f, 300),
         rect(0, 0, 1, 1)},
        {image(400, 200, 1), rect(0, 0, 400, 200), rect(0, 0, 600, 100), rect(275, 0, 325, 100),
         rect(0, 0, 1, 1)},
        // produced by the scene functions
        {image(400, 300, 0), rect(0, 0, 400, 300), rect(0, 0, 400, 300), rect(0, 0, 400, 300),
         rect(0, 0, 1, 1)},
        {image(400, 300, 2), rect(0, 0, 400, 300), rect(0, 0, 400, 300), rect(0, 0, 400, 300),
         rect(0, 0, 1, 1)},
        {image(400, 300, 3), rect(0, 0, 400, 300), rect(0, 0, 400, 300), rect(87.5f, 0, 312.5f, 300),
         rect(0, 0, 1, 1)},
        {image(400, 300, 4), rect(0, 0, 400, 300), rect(0, 0, 400, 300), rect(0, 0, 400, 300),
         rect(0, 0, 1, 1)},
        {image(400, 300, 5), rect(0, 0, 400, 300), rect(0, 0, 400, 300), rect(87.5f, 0, 312.5f, 300),
         rect(0, 0, 1, 1)},
        {image(400, 300, 6), rect(0, 0, 400, 300), rect(0, 0, 400, 300), rect(0, 0, 400, 300),
         rect(0, 0, 1, 1)},
        {image(400, 300, 7), rect(0, 0, 400, 300), rect(0, 0, 400, 300), rect(87.5f, 0, 312.5f, 300),
         rect(0, 0, 1, 1)},
        {image(400, 300, 1), rect(0, 0, 400, 300), rect(0, 0, 300, 400), rect(0, 0, 300, 400),
         rect(0, 0, 1, 1)},
        {image(400, 300, 2), rect(0, 0, 400, 300), rect(0, 0, 300, 400), rect(0, 87.5f, 300, 312.5f),
         rect(0, 0, 1, 1)},
        {image(400, 300, 3), rect(0, 0, 400, 300), rect(0, 0, 300, 400), rect(0, 0, 300, 400),
         rect(0, 0, 1, 1)},
        {image(400, 300, 4), rect(0, 0, 400, 300), rect(0, 0, 300, 400), rect(0, 87.5f, 300, 312.5f),
         rect(0, 0, 1, 1)},
        {image(400, 300, 5), rect(0, 0, 400, 300), rect(0, 0, 300, 400), rect(0, 0, 300, 400),
         rect(0, 0, 1, 1)},
        {image(400, 300, 6), rect(0, 0, 400, 300), rect(0, 0, 300, 400), rect(0, 87.5f, 300, 312.5f),
         rect(0, 0, 1, 1)},
        {image(400, 300, 7), rect(0, 0, 400, 300), rect(0, 0, 300, 400), rect(0, 0, 300, 400),
         rect(0, 0, 1, 1)},
        {image(400, 300, 0), rect(0, 0, 400, 300), rect(100, 50, 500, 350), rect(100, 50, 500, 350),
         rect(0, 0, 1, 1)},
        {image(400, 300, 0), rect(100, 50, 300, 250), rect(0, 0, 400, 300), rect(50, 0, 350, 300),
         rect(0, 0, 1, 1)},
        {image(6000, 4000, 0), rect(0, 0, 6000, 4000), rect(10, 20, 1290, 820), rect(50, 20, 1250, 820),
         rect(0, 0, 1, 1)},
        {image(4000, 6000, 3), rect(0, 0, 4000, 6000), rect(0, 0, 1920, 1080),
         rect(149.99994f, 0, 1770, 1080), rect(0, 0, 1, 1)},
    };
    // Two rows above pin down less obvious rules. The one with image_lsrect 100, 50, 300, 250
    // expects a square, 50 to 350, although the image is 400 by 300: the proportions come from
    // image_lsrect, not from the stored size. The one with a display area starting at 10, 20 fits
    // 6000 by 4000 into 1280 by 800 at 0.2, giving 1200 by 800, and adds the origin to the margin:
    // 10 + 40 = 50. The expected image_uvrect is the whole image in each row.
    return {rows, u32(sizeof(rows) / sizeof(rows[0]))};
}

// The smallest scale allowed is the percentage at which the loupe shows no more than the image,
// rounded up. A 100 by 100 loupe on 400 by 300 needs 100/400 = 25 and 100/300 = 33.3 percent; the
// larger one rules, so 33 becomes 34 and 34 stays. With odd codes the sides are exchanged: a 200
// by 100 loupe on 400 by 300 with code 1 needs 200/300, so 66 becomes 67, while code 2 needs
// 200/400 and leaves 50 alone.
selftestvectors_t<selftestloupescale_t> selftest_loupe_scale_vectors() {
    // image; loupe_ssrect; requested scale; expected scale, raised and clamped to 20 ... 400.
    static const selftestloupescale_t rows[] = {
        {image(400, 300, 0), rect(0, 0, 100, 100), 33, 34},
        {image(400, 300, 0), rect(0, 0, 100, 100), 34, 34},
        {image(400, 300, 0), rect(0, 0, 100, 100), 100, 100},
        {image(400, 300, 0), rect(0, 0, 100, 100), 400, 400},
        {image(300, 400, 0), rect(0, 0, 200, 100), 66, 67},
        {image(400, 300, 1), rect(0, 0, 200, 100), 66, 67},
        {image(400, 300, 1), rect(0, 0, 200, 100), 400, 400},
        // produced by the scene functions
        {image(400, 300, 0), rect(0, 0, 100, 100), 10, 34},
        {image(400, 300, 0), rect(0, 0, 100, 100), 19, 34},
        {image(400, 300, 0), rect(0, 0, 100, 100), 20, 34},
        {image(400, 300, 0), rect(0, 0, 100, 100), 50, 50},
        {image(400, 300, 0), rect(0, 0, 100, 100), 401, 400},
        {image(400, 300, 0), rect(0, 0, 100, 100), 1000, 400},
        {image(6000, 4000, 0), rect(0, 0, 200, 200), 1, 20},
        {image(6000, 4000, 0), rect(0, 0, 200, 200), 19, 20},
        {image(6000, 4000, 0), rect(0, 0, 200, 200), 21, 21},
        {image(400, 300, 2), rect(0, 0, 200, 100), 50, 50},
        {image(400, 300, 3), rect(0, 0, 200, 100), 50, 67},
        {image(400, 300, 4), rect(0, 0, 200, 100), 50, 50},
        {image(400, 300, 5), rect(0, 0, 200, 100), 50, 67},
        {image(400, 300, 6), rect(0, 0, 200, 100), 50, 50},
        {image(400, 300, 7), rect(0, 0, 200, 100), 50, 67},
        {image(400, 300, 0), rect(0, 0, 400, 300), 100, 100},
        {image(400, 300, 1), rect(0, 0, 400, 300), 100, 134},
    };
    // The 6000 by 4000 rows separate the two limits: a 200 by 200 loupe needs only 200/4000 = 5
    // percent there, so the fixed minimum decides and 1 becomes 20. In the last row the raise goes
    // past 100, since 400/300 rounds up to 134. Above the maximum the request is simply cut: both
    // 401 and 1000 give 400.
    return {rows, u32(sizeof(rows) / sizeof(rows[0]))};
}

// Maps a rectangle in fractions of the stored image onto the screen. Code 0 just scales: 0.4 of
// 400 is 160 and 0.4 of 300 is 120. Writing u and v for the stored fractions, the rows with 0.1,
// 0.2, 0.4, 0.6 show screen x and y as: 1 gives v and 1 - u, 2 gives 1 - u and 1 - v, 3 gives 1 -
// v and u, 4 gives u and 1 - v, 5 gives 1 - v and 1 - u, 6 gives 1 - u and v, 7 gives v and u.
selftestvectors_t<selftestprojectloupe_t> selftest_project_loupe_vectors() {
    // image; image_ssrect; loupe_uvrect; expected loupe_ssrect.
    static const selftestprojectloupe_t rows[] = {
        {image(400, 300, 0), rect(0, 0, 400, 300), rect(0.4f, 0.4f, 0.6f, 0.6f), rect(160, 120, 240, 180)},
        {image(400, 300, 1), rect(0, 0, 300, 400), rect(0.1f, 0.1f, 0.3f, 0.3f), rect(30, 280, 90, 360)},
        {image(400, 300, 3), rect(0, 0, 300, 400), rect(0.2f, 0.2f, 0.4f, 0.6f), rect(120, 80, 240, 160)},
        // produced by the scene functions
        {image(400, 300, 0), rect(0, 0, 400, 300), rect(0.1f, 0.2f, 0.4f, 0.6f),
         rect(39.999996f, 60.000004f, 160, 180.00002f)},
        {image(400, 300, 1), rect(0, 0, 400, 300), rect(0.1f, 0.2f, 0.4f, 0.6f),
         rect(80.00001f, 180, 240.00003f, 270)},
        {image(400, 300, 2), rect(0, 0, 400, 300), rect(0.1f, 0.2f, 0.4f, 0.6f),
         rect(240, 119.999985f, 360, 240)},
        {image(400, 300, 3), rect(0, 0, 400, 300), rect(0.1f, 0.2f, 0.4f, 0.6f),
         rect(159.99997f, 30, 320, 120)},
        {image(400, 300, 4), rect(0, 0, 400, 300), rect(0.1f, 0.2f, 0.4f, 0.6f),
         rect(39.999996f, 119.999985f, 160, 240)},
        {image(400, 300, 5), rect(0, 0, 400, 300), rect(0.1f, 0.2f, 0.4f, 0.6f),
         rect(159.99997f, 180, 320, 270)},
        {image(400, 300, 6), rect(0, 0, 400, 300), rect(0.1f, 0.2f, 0.4f, 0.6f),
         rect(240, 60.000004f, 360, 180.00002f)},
        {image(400, 300, 7), rect(0, 0, 400, 300), rect(0.1f, 0.2f, 0.4f, 0.6f),
         rect(80.00001f, 30, 240.00003f, 120)},
        {image(400, 300, 8), rect(0, 0, 400, 300), rect(0.1f, 0.2f, 0.4f, 0.6f),
         rect(39.999996f, 60.000004f, 160, 180.00002f)},
        {image(400, 300, 0), rect(100, 50, 400, 450), rect(0.25f, 0.25f, 0.75f, 0.75f),
         rect(175, 150, 325, 350)},
        {image(400, 300, 1), rect(100, 50, 400, 450), rect(0.25f, 0.25f, 0.75f, 0.75f),
         rect(175, 150, 325, 350)},
        {image(400, 300, 2), rect(100, 50, 400, 450), rect(0.25f, 0.25f, 0.75f, 0.75f),
         rect(175, 150, 325, 350)},
        {image(400, 300, 3), rect(100, 50, 400, 450), rect(0.25f, 0.25f, 0.75f, 0.75f),
         rect(175, 150, 325, 350)},
        {image(400, 300, 4), rect(100, 50, 400, 450), rect(0.25f, 0.25f, 0.75f, 0.75f),
         rect(175, 150, 325, 350)},
        {image(400, 300, 5), rect(100, 50, 400, 450), rect(0.25f, 0.25f, 0.75f, 0.75f),
         rect(175, 150, 325, 350)},
        {image(400, 300, 6), rect(100, 50, 400, 450), rect(0.25f, 0.25f, 0.75f, 0.75f),
         rect(175, 150, 325, 350)},
        {image(400, 300, 7), rect(100, 50, 400, 450), rect(0.25f, 0.25f, 0.75f, 0.75f),
         rect(175, 150, 325, 350)},
        {image(400, 300, 0), rect(87.5f, 0, 312.5f, 300), rect(0, 0, 1, 1), rect(87.5f, 0, 312.5f, 300)},
        {image(400, 300, 1), rect(87.5f, 0, 312.5f, 300), rect(0, 0, 1, 1), rect(87.5f, 0, 312.5f, 300)},
        {image(400, 300, 2), rect(87.5f, 0, 312.5f, 300), rect(0, 0, 1, 1), rect(87.5f, 0, 312.5f, 300)},
        {image(400, 300, 3), rect(87.5f, 0, 312.5f, 300), rect(0, 0, 1, 1), rect(87.5f, 0, 312.5f, 300)},
        {image(400, 300, 4), rect(87.5f, 0, 312.5f, 300), rect(0, 0, 1, 1), rect(87.5f, 0, 312.5f, 300)},
        {image(400, 300, 5), rect(87.5f, 0, 312.5f, 300), rect(0, 0, 1, 1), rect(87.5f, 0, 312.5f, 300)},
        {image(400, 300, 6), rect(87.5f, 0, 312.5f, 300), rect(0, 0, 1, 1), rect(87.5f, 0, 312.5f, 300)},
        {image(400, 300, 7), rect(87.5f, 0, 312.5f, 300), rect(0, 0, 1, 1), rect(87.5f, 0, 312.5f, 300)},
        {image(400, 300, 1), rect(10, 10, 410, 310), rect(0.9f, 0.05f, 1, 0.15f),
         rect(30.000002f, 10, 70.00001f, 40.000008f)},
        {image(400, 300, 3), rect(10, 10, 410, 310), rect(0.9f, 0.05f, 1, 0.15f), rect(350, 280, 390, 310)},
        {image(400, 300, 5), rect(10, 10, 410, 310), rect(0.9f, 0.05f, 1, 0.15f),
         rect(350, 10, 390, 40.000008f)},
        {image(400, 300, 7), rect(10, 10, 410, 310), rect(0.9f, 0.05f, 1, 0.15f),
         rect(30.000002f, 280, 70.00001f, 310)},
    };
    // The centred rows, 0.25 to 0.75, look the same under each orientation, so they test only the
    // offset and size of image_ssrect: 100 + 0.25 * 300 = 175 and 50 + 0.25 * 400 = 150. The rows
    // starting at 10, 10 test offset and orientation together. With code 1 the left edge is 10 +
    // 0.05 * 400 = 30, and the top is 10, since the stored right edge, 1, becomes the top of the
    // screen.
    return {rows, u32(sizeof(rows) / sizeof(rows[0]))};
}

selftestvectors_t<selftestloupeuvrect_t> selftest_loupe_uvrect_vectors() {
    // image; loupe_ssrect; focus x and y; scale; expected loupe_uvrect.
    static const selftestloupeuvrect_t rows[] = {
        {image(400, 300, 0), rect(0, 0, 100, 100), 0.5f, 0.5f, 100, rect(0.375f, 1.0f / 3, 0.625f, 2.0f / 3)},
        {image(400, 300, 0), rect(0, 0, 100, 100), 0, 0, 100, rect(0, 0, 0.25f, 1.0f / 3)},
        {image(400, 300, 0), rect(0, 0, 100, 100), 0.5f, 0.5f, 200,
         rect(0.4375f, 5.0f / 12, 0.5625f, 7.0f / 12)},
        {image(400, 300, 0), rect(0, 0, 100, 100), 1, 1, 200, rect(0.875f, 5.0f / 6, 1, 1)},
        {image(400, 300, 1), rect(0, 0, 100, 100), 0, 0, 50, rect(0.5f, 0, 1, 2.0f / 3)},
        {image(400, 300, 2), rect(0, 0, 100, 100), 0, 0, 50, rect(0.5f, 1.0f / 3, 1, 1)},
        // produced by the scene functions
        {image(400, 300, 0), rect(0, 0, 100, 100), 0.25f, 0.75f, 100,
         rect(0.125f, 0.5833333f, 0.375f, 0.9166666f)},
        {image(400, 300, 1), rect(0, 0, 100, 100), 0.25f, 0.75f, 100,
         rect(0.125f, 0.08333333f, 0.375f, 0.4166667f)},
        {image(400, 300, 2), rect(0, 0, 100, 100), 0.25f, 0.75f, 100,
         rect(0.625f, 0.08333333f, 0.875f, 0.4166667f)},
        {image(400, 300, 3), rect(0, 0, 100, 100), 0.25f, 0.75f, 100,
         rect(0.625f, 0.5833333f, 0.875f, 0.9166666f)},
        {image(400, 300, 4), rect(0, 0, 100, 100), 0.25f, 0.75f, 100,
         rect(0.125f, 0.08333333f, 0.375f, 0.4166667f)},
        {image(400, 300, 5), rect(0, 0, 100, 100), 0.25f, 0.75f, 100,
         rect(0.125f, 0.5833333f, 0.375f, 0.9166666f)},
        {image(400, 300, 6), rect(0, 0, 100, 100), 0.25f, 0.75f, 100,
         rect(0.625f, 0.5833333f, 0.875f, 0.9166666f)},
        {image(400, 300, 7), rect(0, 0, 100, 100), 0.25f, 0.75f, 100,
         rect(0.625f, 0.08333333f, 0.875f, 0.4166667f)},
        {image(400, 300, 8), rect(0, 0, 100, 100), 0.25f, 0.75f, 100,
         rect(0.125f, 0.5833333f, 0.375f, 0.9166666f)},
        {image(400, 300, 0), rect(0, 0, 100, 100), 0.9f, 0.1f, 300,
         rect(0.8583333f, 0.04444444f, 0.9416666f, 0.15555556f)},
        {image(400, 300, 1), rect(0, 0, 100, 100), 0.9f, 0.1f, 300,
         rect(0.8583333f, 0.8444444f, 0.9416666f, 0.9555555f)},
        {image(400, 300, 2), rect(0, 0, 100, 100), 0.9f, 0.1f, 300,
         rect(0.058333356f, 0.8444444f, 0.1416667f, 0.9555555f)},
        {image(400, 300, 3), rect(0, 0, 100, 100), 0.9f, 0.1f, 300,
         rect(0.058333334f, 0.044444464f, 0.14166667f, 0.15555558f)},
        {image(400, 300, 4), rect(0, 0, 100, 100), 0.9f, 0.1f, 300,
         rect(0.8583333f, 0.8444444f, 0.9416666f, 0.9555555f)},
        {image(400, 300, 5), rect(0, 0, 100, 100), 0.9f, 0.1f, 300,
         rect(0.8583333f, 0.044444464f, 0.9416666f, 0.15555558f)},
        {image(400, 300, 6), rect(0, 0, 100, 100), 0.9f, 0.1f, 300,
         rect(0.058333356f, 0.04444444f, 0.1416667f, 0.15555556f)},
        {image(400, 300, 7), rect(0, 0, 100, 100), 0.9f, 0.1f, 300,
         rect(0.058333334f, 0.8444444f, 0.14166667f, 0.9555555f)},
        {image(400, 300, 0), rect(0, 0, 200, 100), 0.5f, 0.5f, 50, rect(0, 0.16666666f, 1, 0.8333334f)},
        {image(400, 300, 1), rect(0, 0, 200, 100), 0.5f, 0.5f, 50, rect(0.3125f, 0, 0.6875f, 1)},
        {image(400, 300, 2), rect(0, 0, 200, 100), 0.5f, 0.5f, 50, rect(0, 0.16666666f, 1, 0.8333334f)},
        {image(400, 300, 3), rect(0, 0, 200, 100), 0.5f, 0.5f, 50, rect(0.3125f, 0, 0.6875f, 1)},
        {image(400, 300, 4), rect(0, 0, 200, 100), 0.5f, 0.5f, 50, rect(0, 0.16666666f, 1, 0.8333334f)},
        {image(400, 300, 5), rect(0, 0, 200, 100), 0.5f, 0.5f, 50, rect(0.3125f, 0, 0.6875f, 1)},
        {image(400, 300, 6), rect(0, 0, 200, 100), 0.5f, 0.5f, 50, rect(0, 0.16666666f, 1, 0.8333334f)},
        {image(400, 300, 7), rect(0, 0, 200, 100), 0.5f, 0.5f, 50, rect(0.3125f, 0, 0.6875f, 1)},
        {image(6000, 4000, 0), rect(0, 0, 300, 200), 0.3f, 0.6f, 20,
         rect(0.17500001f, 0.47500002f, 0.425f, 0.725f)},
        {image(6000, 4000, 1), rect(0, 0, 300, 200), 0.3f, 0.6f, 20,
         rect(0.31666663f, 0.11250001f, 0.4833333f, 0.4875f)},
        {image(6000, 4000, 2), rect(0, 0, 300, 200), 0.3f, 0.6f, 20,
         rect(0.575f, 0.27499998f, 0.825f, 0.525f)},
        {image(6000, 4000, 3), rect(0, 0, 300, 200), 0.3f, 0.6f, 20,
         rect(0.5166667f, 0.5125f, 0.6833334f, 0.8875f)},
        {image(6000, 4000, 4), rect(0, 0, 300, 200), 0.3f, 0.6f, 20,
         rect(0.17500001f, 0.27499998f, 0.425f, 0.525f)},
        {image(6000, 4000, 5), rect(0, 0, 300, 200), 0.3f, 0.6f, 20,
         rect(0.31666663f, 0.5125f, 0.4833333f, 0.8875f)},
        {image(6000, 4000, 6), rect(0, 0, 300, 200), 0.3f, 0.6f, 20,
         rect(0.575f, 0.47500002f, 0.825f, 0.725f)},
        {image(6000, 4000, 7), rect(0, 0, 300, 200), 0.3f, 0.6f, 20,
         rect(0.5166667f, 0.11250001f, 0.6833334f, 0.4875f)},
        {image(100, 100, 0), rect(0, 0, 400, 300), 0.5f, 0.5f, 100, rect(0, 0.125f, 1, 0.875f)},
        {image(100, 100, 1), rect(0, 0, 400, 300), 0.5f, 0.5f, 100, rect(0.125f, 0, 0.875f, 1)},
        {image(400, 300, 0), rect(0, 0, 100, 100), 1, 0, 400, rect(0.9375f, 0, 1, 0.083333336f)},
        {image(400, 300, 0), rect(0, 0, 100, 100), 0, 1, 400, rect(0, 0.9166666f, 0.0625f, 0.99999994f)},
        {image(400, 300, 0), rect(0, 0, 100, 100), 0.5f, 0.5f, 20, rect(0.12500003f, 0, 0.875f, 1)},
        {image(400, 300, 3), rect(0, 0, 100, 100), 0.7f, 0.2f, 150,
         rect(0.11666667f, 0.18888889f, 0.28333333f, 0.41111112f)},
        {image(400, 300, 5), rect(0, 0, 100, 100), 0.2f, 0.9f, 75, rect(0, 0.5555556f, 0.33333334f, 1)},
        {image(400, 300, 7), rect(0, 0, 100, 100), 0.6f, 0.4f, 125,
         rect(0.3f, 0.4666667f, 0.5f, 0.73333335f)},
        {image(1920, 1080, 0), rect(0, 0, 320, 240), 0.1f, 0.95f, 100,
         rect(0.016666666f, 0.7777778f, 0.18333334f, 1)},
        {image(1920, 1080, 1), rect(0, 0, 320, 240), 0.1f, 0.95f, 100, rect(0, 0, 0.125f, 0.2962963f)},
        {image(1920, 1080, 6), rect(0, 0, 320, 240), 0.1f, 0.95f, 100,
         rect(0.81666666f, 0.7777778f, 0.98333335f, 1)},
        {image(1920, 1080, 4), rect(0, 0, 320, 240), 0.1f, 0.95f, 100,
         rect(0.016666666f, 0, 0.18333334f, 0.22222222f)},
        {image(400, 300, 0), rect(50, 50, 250, 150), 0.5f, 0.5f, 100,
         rect(0.25f, 0.3333333f, 0.75f, 0.6666666f)},
        {image(400, 300, 3), rect(50, 50, 250, 150), 0.5f, 0.5f, 100,
         rect(0.375f, 0.16666666f, 0.625f, 0.8333334f)},
        {image(3000, 2000, 2), rect(0, 0, 500, 500), 0.75f, 0.25f, 33, rect(0, 0.24242425f, 0.50505054f, 1)},
        {image(4000, 6000, 1), rect(0, 0, 256, 256), 0.5f, 0.1f, 64,
         rect(0.84999996f, 0.46666667f, 0.95f, 0.5333333f)},
    };
    // The focus is given as seen on the screen, the result in the stored image: with code 1, focus
    // 0.25, 0.75 is centred on 0.25, 0.25. A scale too small for the image is raised by the exact
    // ratio, not by a whole percentage: a 100 by 100 loupe at 20 percent on 400 by 300 works as at
    // 1/3, covering 300 by 300 pixels, hence 0.125 to 0.875 across and the full height. Only the
    // size of loupe_ssrect counts, as the rows starting at 50, 50 show.
    return {rows, u32(sizeof(rows) / sizeof(rows[0]))};
}

} // namespace qm
