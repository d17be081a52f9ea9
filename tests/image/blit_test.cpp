/*
 * Runs image_blit and the two blitters beneath it, OpenCV and CPU, on small synthetic images and
 * compares the output with bytes obtained independently: cv::resize on a copied region, arithmetic
 * repeated in the test, or literal tables. Source and destination are pixels_t objects that go
 * through init, alloc, lock, write and unlock before use, and term at the end. Blits within one
 * format are held to OpenCV's result, blits that change the format to the CPU blitter's nearest
 * pick. Refusals are tested as well: they must return false, and a bad region must leave the
 * destination as it was.
 */
#include "qm/image/blit.h"

#include "qm/core/buffer.h"
#include "qm/image/geometry.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"
#include "support/core_fixture.h"
#include "imagebytes.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <vector>
#include <string>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::pixel_buffer_bytes;

namespace {

// ABGR belongs here although the CPU blitter refuses it: a blit that keeps the format goes through
// OpenCV, which sees just four channels.
const PixelFormat ALL_FORMATS[] = {PIXELFORMAT_RGB_888, PIXELFORMAT_RGBA_8888, PIXELFORMAT_ABGR_8888,
                                   PIXELFORMAT_L_8};

// Pixels whose bytes follow a pattern with edges and noise (every byte differs from its
// neighbours often enough that a wrong offset shows).
void make_pattern(pixels_t& pixels, u32 width, u32 height, PixelFormat format, u32 seed = 1) {
    // The ASSERT macros need a function returning void, so the result goes out through the
    // reference. A failed one ends this helper, not the test that called it.
    pixels_init(pixels);
    ASSERT_TRUE(pixels_alloc(pixels, width, height, format, ORIENTATION_None));
    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(pixels, nullptr, &stride, &out));
    u32 state = seed;
    // The sum can reach 250 + 3 + 100 = 353 and wraps in the byte to 97. Every fifth row, from row
    // 0 on, is 100 brighter, which makes the horizontal edges. With seed 1 the first state is
    // 1103527590, whose noise bits give 2, so byte 0 is 0 + 2 + 100 = 102. The loop covers the
    // full stride, including any row padding.
    for (u64 i = 0; i < stride * height; i++) {
        state = state * 1103515245u + 12345u;
        out[i] = u8((i * 7) % 251 + ((state >> 16) & 3) + ((i / stride) % 5 == 0 ? 100 : 0));
    }
    pixels_unlock(pixels);
}

// A destination of that size and format whose bytes are all `fill`.
void make_filled(pixels_t& pixels, u32 width, u32 height, PixelFormat format, u8 fill) {
    pixels_init(pixels);
    ASSERT_TRUE(pixels_alloc(pixels, width, height, format, ORIENTATION_None));
    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(pixels, nullptr, &stride, &out));
    std::memset(out, fill, stride * height);
    pixels_unlock(pixels);
}

// Only the number of channels matters to a resize, not their order, so RGBA and ABGR share one
// type. Anything other than grey or RGB is taken as four bytes per pixel.
int cv_type(PixelFormat format) {
    return format == PIXELFORMAT_L_8 ? CV_8UC1 : format == PIXELFORMAT_RGB_888 ? CV_8UC3 : CV_8UC4;
}

// A separate matrix holding a copy of the region (whole pixels).
cv::Mat region_copy(const pixels_t& pixels, const Rect2& rect) {
    // This matrix is a view on the image's own bytes with the image's stride. The constructor
    // wants a mutable pointer, hence the cast, but the bytes are only read.
    const cv::Mat whole(int(pixels.info.height), int(pixels.info.width), cv_type(pixels.info.format),
                        const_cast<u8*>(pixels_region_ptr(pixels)), size_t(pixels_stride(pixels)));
    // Edges are truncated to whole pixels. The clone owns its bytes, so later changes to the image
    // do not reach it.
    return whole(cv::Rect(int(rect.left()), int(rect.top()), int(rect.width()), int(rect.height()))).clone();
}

} // namespace

class BlitTest : public CoreTest {};

TEST_F(BlitTest, ResolveRegionTakesTheWholeImageOrARectInsideIt) {
    pixels_t pixels;
    pixels_init(pixels);
    ASSERT_TRUE(pixels_alloc(pixels, 40, 30, PIXELFORMAT_RGB_888, ORIENTATION_None)); // size only, no bytes
    // Every ordered comparison with NaN is false, so a check written only as "reject if beyond the
    // edge" would let such a rectangle through.
    const f32 nan = std::nanf("");
    struct Case {
        const char* name;
        bool has_rect;
        // Edges are left, top, right, bottom, with right and bottom exclusive: 39, 29, 40, 30 is
        // the last pixel of the 40 x 30 image.
        Rect2 rect;
        bool ok;
    } cases[] = {
        {"no rect", false, Rect2(), true},
        {"the whole image", true, Rect2::fromEdges(0, 0, 40, 30), true},
        {"inside", true, Rect2::fromEdges(3, 4, 20, 25), true},
        {"one pixel", true, Rect2::fromEdges(39, 29, 40, 30), true},
        {"one pixel too wide", true, Rect2::fromEdges(0, 0, 41, 30), false},
        {"one pixel too high", true, Rect2::fromEdges(0, 0, 40, 31), false},
        {"left of the image", true, Rect2::fromEdges(-1, 0, 10, 10), false},
        {"NaN edge", true, Rect2::fromEdges(0, 0, nan, 10), false},
        {"zero width", true, Rect2::fromEdges(5, 5, 5, 10), false},
        {"zero height", true, Rect2::fromEdges(5, 5, 10, 5), false},
        {"under one pixel wide", true, Rect2::fromEdges(5, 5, 5.5f, 10), false},
        {"inverted", true, Rect2::fromEdges(10, 10, 5, 20), false},
    };
    ImageContext context(true);
    for (const Case& c : cases) {
        // The start value equals none of the expected regions, so a call that returns true without
        // setting the result fails the comparison below. After a refusal the result is not looked
        // at.
        Rect2 out = Rect2::fromEdges(-7, -7, -7, -7);
        EXPECT_EQ(context.resolveRegion(pixels, c.has_rect ? &c.rect : nullptr, out), c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(out == (c.has_rect ? c.rect : Rect2::fromSize(40, 30))) << c.name;
        }
    }
    pixels_term(pixels);
}

TEST_F(BlitTest, ARegionOutsideFailsBeforeAnyByteIsWritten) {
    pixels_t src, dst;
    make_pattern(src, 20, 20, PIXELFORMAT_RGBA_8888);
    make_filled(dst, 10, 10, PIXELFORMAT_RGBA_8888, 0x5A);
    const std::string before = pixel_buffer_bytes(dst);
    ImageContext context(true);
    // Each call has one bad region and leaves the other null, meaning the whole image, so each
    // side's check is tested alone. Here 11 columns are asked of a destination 10 wide; below, the
    // right edge 25 lies beyond a source 20 wide.
    const Rect2 too_wide = Rect2::fromEdges(0, 0, 11, 10);
    EXPECT_FALSE(image_blit(context, src, dst, FILTERMODE_Linear, nullptr, &too_wide));
    const Rect2 outside = Rect2::fromEdges(15, 15, 25, 20);
    EXPECT_FALSE(image_blit(context, src, dst, FILTERMODE_Linear, &outside, nullptr));
    EXPECT_EQ(pixel_buffer_bytes(dst), before);
    pixels_term(src);
    pixels_term(dst);
}

TEST_F(BlitTest, OpenCvPathEqualsResizeOfACopyForEveryFilterAndFormat) {
    struct Geometry {
        const char* name;
        // The sub-rects case maps 35 x 28 source pixels to 17 x 21, a different ratio on each
        // axis. It is also the one case with destination pixels outside the rectangle, so only
        // there can the check for untouched bytes find anything.
        u32 src_w, src_h, dst_w, dst_h;
        Rect2 src_rect, dst_rect;
    } geometries[] = {
        {"whole, down", 37, 29, 20, 13, Rect2::fromSize(37, 29), Rect2::fromSize(20, 13)},
        {"whole, up", 9, 7, 25, 16, Rect2::fromSize(9, 7), Rect2::fromSize(25, 16)},
        {"sub-rects", 50, 40, 30, 30, Rect2::fromEdges(7, 5, 42, 33), Rect2::fromEdges(4, 6, 21, 27)},
    };
    // The two arrays are read with the same index, so their order must match, and the loop bound
    // of 4 must follow their length.
    const FilterMode filters[] = {FILTERMODE_Nearest, FILTERMODE_Linear, FILTERMODE_Lanczos, FILTERMODE_Area};
    const int interpolations[] = {cv::INTER_NEAREST, cv::INTER_LINEAR, cv::INTER_LANCZOS4, cv::INTER_AREA};
    ImageContext context(true);
    for (const Geometry& g : geometries) {
        for (PixelFormat format : ALL_FORMATS) {
            for (u32 f = 0; f < 4; f++) {
                SCOPED_TRACE(std::string(g.name) + " " + PixelFormat_to_string(format).cstr + " filter " +
                             std::to_string(f));
                pixels_t src, dst;
                make_pattern(src, g.src_w, g.src_h, format, f + 1);
                make_filled(dst, g.dst_w, g.dst_h, format, 0xC3);
                // cv::resize allocates a new matrix when the output it is given has another size
                // or type. The result would then miss the destination, so the pointer is compared
                // after the blit.
                const u8* dst_bytes = dst.buffer.ptr;
                const std::string before = pixel_buffer_bytes(dst);
                ASSERT_TRUE(image_blit(context, src, dst, filters[f], &g.src_rect, &g.dst_rect));
                EXPECT_EQ(dst.buffer.ptr, dst_bytes)
                    << "the resize must write into the destination's own bytes";

                cv::Mat expected;
                cv::resize(region_copy(src, g.src_rect), expected,
                           cv::Size(int(g.dst_rect.width()), int(g.dst_rect.height())), 0, 0,
                           interpolations[f]);
                const cv::Mat got = region_copy(dst, g.dst_rect);
                ASSERT_EQ(got.total() * got.elemSize(), expected.total() * expected.elemSize());
                // NORM_INF is the largest difference of any channel, so 0.0 means every byte is
                // equal.
                EXPECT_EQ(cv::norm(got, expected, cv::NORM_INF), 0.0) << "differs from cv::resize";

                // Bytes outside the destination rect are untouched.
                const u64 stride = pixels_stride(dst);
                const u64 bpp = pixelformat_bytes_per_pixel(format);
                const std::string after = pixel_buffer_bytes(dst);
                size_t changed_outside = 0;
                // Each byte offset is turned back into a pixel position. With RGB and a stride of
                // 90, byte 552 is row 6 and column (552 - 540) / 3 = 4, the first pixel inside the
                // sub-rects destination. Differences are counted, so a stray write gives one
                // failure and not one per byte.
                for (u64 i = 0; i < after.size(); i++) {
                    const u64 x = (i % stride) / bpp, y = i / stride;
                    const bool inside = x >= u64(g.dst_rect.left()) && x < u64(g.dst_rect.right()) &&
                                        y >= u64(g.dst_rect.top()) && y < u64(g.dst_rect.bottom());
                    if (!inside && after[i] != before[i]) changed_outside++;
                }
                EXPECT_EQ(changed_outside, 0u);
                pixels_term(src);
                pixels_term(dst);
            }
        }
    }
}

TEST_F(BlitTest, EqualRegionsAndFormatsCopyExactly) {
    ImageContext context(true);
    for (PixelFormat format : ALL_FORMATS) {
        pixels_t src, dst;
        make_pattern(src, 33, 21, format);
        make_filled(dst, 33, 21, format, 0);
        // At equal size even the widest filter has to give back the source bytes unchanged.
        // Without rectangles both regions are the whole image.
        ASSERT_TRUE(image_blit(context, src, dst, FILTERMODE_Lanczos));
        EXPECT_EQ(pixel_buffer_bytes(dst), pixel_buffer_bytes(src)) << PixelFormat_to_string(format).cstr;
        pixels_term(src);
        pixels_term(dst);
    }
}

TEST_F(BlitTest, OpenCvBlitterRefusesDifferentFormatsAndTakesBilinearForUnknownFilters) {
    pixels_t src, dst;
    make_pattern(src, 16, 16, PIXELFORMAT_RGBA_8888);
    make_filled(dst, 8, 8, PIXELFORMAT_RGB_888, 0);
    const Rect2 whole_src = Rect2::fromSize(16, 16), whole_dst = Rect2::fromSize(8, 8);
    EXPECT_FALSE(ocvblitter_blit(src, dst, FILTERMODE_Linear, whole_src, whole_dst));
    pixels_term(dst);

    make_filled(dst, 7, 5, PIXELFORMAT_RGBA_8888, 0);
    {
        expectAssertions();
        AssertCapture asserts;
        // 7 is none of the four filters. The blitter asserts once but carries on and succeeds,
        // unlike the CPU blitter, which returns false for a filter it does not take.
        ASSERT_TRUE(ocvblitter_blit(src, dst, FilterMode(7), whole_src, Rect2::fromSize(7, 5)));
        EXPECT_EQ(asserts.count(), 1u);
        // The message holds the text of the failed condition, so rewording that condition in the
        // blitter means changing this string too.
        EXPECT_NE(asserts.last().find("filter <= FILTERMODE_Area"), std::string::npos) << asserts.last();
    }
    cv::Mat expected;
    cv::resize(region_copy(src, whole_src), expected, cv::Size(7, 5), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(region_copy(dst, Rect2::fromSize(7, 5)), expected, cv::NORM_INF), 0.0);
    pixels_term(src);
    pixels_term(dst);
}

// Target index i takes source index i * from / to, cut down to a whole number. For 7 to 3 the
// scale is 2.33, giving 0, 2.33 and 4.67, so 0, 2 and 4; sampling at pixel centres would give 1, 3
// and 5. For 2 to 5 the scale is 0.4, giving 0, 0, 0, 1, 1.
TEST_F(BlitTest, CpuBlitterPicksSourcePixelsByTruncatedFloatScale) {
    struct Case {
        u32 from, to;
        std::vector<u8> picks;
    } cases[] = {
        {3, 2, {0, 1}},
        {7, 3, {0, 2, 4}},
        {2, 5, {0, 0, 0, 1, 1}},
        {5, 5, {0, 1, 2, 3, 4}},
    };
    for (const Case& c : cases) {
        for (bool columns : {true, false}) {
            // Grey source whose value is the index along the tested axis.
            pixels_t src, dst;
            pixels_init(src);
            // The same case runs once as a single row and once as a single column. Indexing the
            // bytes by i in both relies on a grey row one pixel wide taking exactly one byte.
            const u32 sw = columns ? c.from : 1, sh = columns ? 1 : c.from;
            ASSERT_TRUE(pixels_alloc(src, sw, sh, PIXELFORMAT_L_8, ORIENTATION_None));
            u64 stride = 0;
            u8* out = nullptr;
            ASSERT_TRUE(pixels_lock(src, nullptr, &stride, &out));
            for (u32 i = 0; i < c.from; i++)
                out[i] = u8(i);
            pixels_unlock(src);
            const u32 dw = columns ? c.to : 1, dh = columns ? 1 : c.to;
            // 99 appears in no list of picks, so a pixel that was never written shows up.
            make_filled(dst, dw, dh, PIXELFORMAT_L_8, 99);
            ASSERT_TRUE(cpublitter_blit(src, dst, FILTERMODE_Nearest, Rect2::fromSize(f32(sw), f32(sh)),
                                        Rect2::fromSize(f32(dw), f32(dh))));
            EXPECT_EQ(std::vector<u8>(dst.buffer.ptr, dst.buffer.ptr + c.to), c.picks)
                << c.from << " -> " << c.to << (columns ? " columns" : " rows");
            pixels_term(src);
            pixels_term(dst);
        }
    }
}

TEST_F(BlitTest, CpuBlitterConvertsTheNinePairsAndNothingElse) {
    // One pixel of each source format: white, pure green and a mixed colour, side by side.
    const u8 rgb[3][3] = {{255, 255, 255}, {0, 255, 0}, {200, 100, 50}};
    // The alpha of 77 differs from the 255 that conversions from RGB and grey fill in, so the
    // table can tell a copied alpha from an invented one.
    auto make_source = [&](pixels_t& src, PixelFormat format) {
        pixels_init(src);
        ASSERT_TRUE(pixels_alloc(src, 3, 1, format, ORIENTATION_None));
        u64 stride = 0;
        u8* p = nullptr;
        ASSERT_TRUE(pixels_lock(src, nullptr, &stride, &p));
        for (u32 i = 0; i < 3; i++) {
            const u8 r = rgb[i][0], g = rgb[i][1], b = rgb[i][2];
            switch (format) {
            case PIXELFORMAT_RGB_888:
                p[i * 3] = r, p[i * 3 + 1] = g, p[i * 3 + 2] = b;
                break;
            case PIXELFORMAT_RGBA_8888:
                p[i * 4] = r, p[i * 4 + 1] = g, p[i * 4 + 2] = b, p[i * 4 + 3] = 77;
                break;
            case PIXELFORMAT_ABGR_8888:
                p[i * 4] = 77, p[i * 4 + 1] = b, p[i * 4 + 2] = g, p[i * 4 + 3] = r;
                break;
            default:
                p[i] = g; // the grey source holds 255, 255, 100
                break;
            }
        }
        pixels_unlock(src);
    };
    // The table covers all sixteen pairs of the four formats: nine convert, and the seven with
    // ABGR on either side are refused. Grey is (2r + 4g + b) >> 3. The weights add up to 7, not 8,
    // so white gives 1785 >> 3 = 223; green gives 1020 >> 3 = 127 and the mixed colour 850 >> 3 =
    // 106.
    struct Case {
        PixelFormat from, to;
        std::vector<u8> expected; // empty: the pair is refused
    } cases[] = {
        {PIXELFORMAT_RGBA_8888, PIXELFORMAT_RGBA_8888, {255, 255, 255, 77, 0, 255, 0, 77, 200, 100, 50, 77}},
        {PIXELFORMAT_RGBA_8888, PIXELFORMAT_RGB_888, {255, 255, 255, 0, 255, 0, 200, 100, 50}},
        {PIXELFORMAT_RGBA_8888, PIXELFORMAT_L_8, {223, 127, 106}},
        {PIXELFORMAT_RGB_888, PIXELFORMAT_RGBA_8888, {255, 255, 255, 255, 0, 255, 0, 255, 200, 100, 50, 255}},
        {PIXELFORMAT_RGB_888, PIXELFORMAT_RGB_888, {255, 255, 255, 0, 255, 0, 200, 100, 50}},
        {PIXELFORMAT_RGB_888, PIXELFORMAT_L_8, {223, 127, 106}},
        {PIXELFORMAT_L_8,
         PIXELFORMAT_RGBA_8888,
         {255, 255, 255, 255, 255, 255, 255, 255, 100, 100, 100, 255}},
        {PIXELFORMAT_L_8, PIXELFORMAT_RGB_888, {255, 255, 255, 255, 255, 255, 100, 100, 100}},
        {PIXELFORMAT_L_8, PIXELFORMAT_L_8, {255, 255, 100}},
        {PIXELFORMAT_ABGR_8888, PIXELFORMAT_ABGR_8888, {}},
        {PIXELFORMAT_ABGR_8888, PIXELFORMAT_RGBA_8888, {}},
        {PIXELFORMAT_ABGR_8888, PIXELFORMAT_RGB_888, {}},
        {PIXELFORMAT_ABGR_8888, PIXELFORMAT_L_8, {}},
        {PIXELFORMAT_RGBA_8888, PIXELFORMAT_ABGR_8888, {}},
        {PIXELFORMAT_RGB_888, PIXELFORMAT_ABGR_8888, {}},
        {PIXELFORMAT_L_8, PIXELFORMAT_ABGR_8888, {}},
    };
    // Source and destination have the same size, so each pixel maps to itself and only the
    // conversion is tested.
    const Rect2 region = Rect2::fromSize(3, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(PixelFormat_to_string(c.from).cstr) + " -> " +
                     PixelFormat_to_string(c.to).cstr);
        pixels_t src, dst;
        make_source(src, c.from);
        pixels_init(dst);
        ASSERT_TRUE(pixels_alloc(dst, 3, 1, c.to, ORIENTATION_None)); // no bytes until the blit's unlock
        const bool ok = cpublitter_blit(src, dst, FILTERMODE_Nearest, region, region);
        EXPECT_EQ(ok, !c.expected.empty());
        // Checked for refused pairs too: a blit that gives up must still unlock the destination,
        // and only then do its bytes exist.
        EXPECT_EQ(pixels_num_bytes(dst), 3u * pixelformat_bytes_per_pixel(c.to))
            << "the destination was not unlocked";
        if (ok) {
            EXPECT_EQ(std::vector<u8>(dst.buffer.ptr, dst.buffer.ptr + c.expected.size()), c.expected);
        }
        pixels_term(src);
        pixels_term(dst);
    }
}

TEST_F(BlitTest, CpuBlitterAcceptsOnlyNearest) {
    pixels_t src, dst;
    make_pattern(src, 4, 4, PIXELFORMAT_RGB_888);
    pixels_init(dst);
    ASSERT_TRUE(pixels_alloc(dst, 2, 2, PIXELFORMAT_RGB_888, ORIENTATION_None));
    expectAssertions();
    AssertCapture asserts;
    EXPECT_FALSE(cpublitter_blit(src, dst, FILTERMODE_Linear, Rect2::fromSize(4, 4), Rect2::fromSize(2, 2)));
    // One assertion and a false return: the blitter does not fall back to nearest by itself, so
    // its caller has to pass that filter.
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.last().find("filter == FILTERMODE_Nearest"), std::string::npos) << asserts.last();
    // 2 x 2 pixels of 3 bytes, present although nothing was converted.
    EXPECT_EQ(pixels_num_bytes(dst), 12u) << "the destination was not unlocked";
    pixels_term(src);
    pixels_term(dst);
}

TEST_F(BlitTest, FormatChangeTakesTheCpuPathWithNearestWhateverTheFilter) {
    pixels_t src, dst;
    make_pattern(src, 13, 11, PIXELFORMAT_RGBA_8888);
    make_filled(dst, 6, 4, PIXELFORMAT_L_8, 0);
    ImageContext context(true);
    // Linear is asked for, yet the CPU blitter takes only nearest, so image_blit has to replace
    // the filter before handing over. No assertion is expected on this path.
    ASSERT_TRUE(image_blit(context, src, dst, FILTERMODE_Linear));
    const u8* s = pixels_region_ptr(src);
    const f32 sx = 13.0f / 6.0f, sy = 11.0f / 4.0f;
    for (u32 y = 0; y < 4; y++) {
        for (u32 x = 0; x < 6; x++) {
            // Repeats the blitter's pick in f32, with 13 * 4 = 52 bytes per source row. The last
            // target pixel, x 5 and y 3, scales to 10.83 and 8.25, so it reads column 10 of row 8
            // at offset 8 * 52 + 40 = 456.
            const u8* p = s + u32(f32(y) * sy) * 13 * 4 + u32(f32(x) * sx) * 4;
            EXPECT_EQ(dst.buffer.ptr[y * 6 + x], u8((2 * p[0] + 4 * p[1] + p[2]) >> 3)) << x << "," << y;
        }
    }

    // ABGR to RGB: neither blitter takes it.
    pixels_term(src);
    pixels_term(dst);
    make_pattern(src, 8, 8, PIXELFORMAT_ABGR_8888);
    make_filled(dst, 8, 8, PIXELFORMAT_RGB_888, 0);
    // The sizes are equal and the filter is nearest, so the formats alone cause the refusal:
    // OpenCV's blitter needs equal ones and the CPU blitter has no conversion from ABGR.
    EXPECT_FALSE(image_blit(context, src, dst, FILTERMODE_Nearest));
    pixels_term(src);
    pixels_term(dst);
}
