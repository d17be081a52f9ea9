/*
 * Checks the histogram code by filling small images with known colours, counting them and
 * comparing the float block value by value. The block holds four channels of 257 values, the
 * largest count followed by 256 bins, and one last value taken from the mid tones. Compute and
 * build are both run, also on pixels they refuse, to see what happens to a block that is new,
 * reused or shared. A photo is counted a second time by a Python script as an independent
 * reference. Handles share a block by reference count, so each test releases what it holds.
 */
#include "qm/image/histogram.h"

#include "qm/core/memory.h"
#include "qm/image/pixels.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"
#include "testimages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

// Pixels of one format filled from 8-bit RGB triples (grey takes green), row by row.
void make_rgb_pixels(pixels_t& pixels, u32 width, u32 height, PixelFormat format, const std::string& rgb) {
    // pixels may come in uninitialised. A failed ASSERT below returns from this helper alone, so
    // the calling test carries on with what is there.
    pixels_init(pixels);
    ASSERT_TRUE(pixels_alloc(pixels, width, height, format, ORIENTATION_None));
    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(pixels, nullptr, &stride, &out));
    const u32 bpp = pixelformat_bytes_per_pixel(format);
    for (size_t i = 0; i < size_t(width) * height; i++) {
        const u8 r = u8(rgb[i * 3]), g = u8(rgb[i * 3 + 1]), b = u8(rgb[i * 3 + 2]);
        // The running index steps over pixels without using stride, so this holds for rows that
        // follow each other with no padding.
        u8* p = out + i * bpp;
        switch (format) {
        case PIXELFORMAT_RGB_888:
            p[0] = r, p[1] = g, p[2] = b;
            break;
        case PIXELFORMAT_RGBA_8888:
            p[0] = r, p[1] = g, p[2] = b, p[3] = u8(i * 13); // alpha must not count
            break;
        case PIXELFORMAT_ABGR_8888:
            // The bytes are in reverse order with alpha first, so the same triple lands in
            // different places than in RGBA.
            p[0] = 255, p[1] = b, p[2] = g, p[3] = r;
            break;
        default:
            p[0] = g;
            break;
        }
    }
    pixels_unlock(pixels);
}

void make_uniform(pixels_t& pixels, u32 width, u32 height, PixelFormat format, u8 r, u8 g, u8 b) {
    std::string rgb;
    for (size_t i = 0; i < size_t(width) * height; i++)
        rgb += {char(r), char(g), char(b)};
    make_rgb_pixels(pixels, width, height, format, rgb);
}

std::vector<f32> values_of(const histogram_t& histogram) {
    const histogramdata_t* data = histogram.data;
    // A histogram without a block gives an empty vector, so a comparison with expected values
    // fails cleanly and no null pointer is read.
    return data ? std::vector<f32>(data->values, data->values + HISTOGRAM_NumValues) : std::vector<f32>();
}

} // namespace

class HistogramTest : public CoreTest {};

TEST_F(HistogramTest, DataLayoutAndALockedBlockIsZero) {
    // 4 channels × 257 values + 1 = 1029 floats of 4 bytes = 4116. Bin v of a channel is therefore
    // at channel + 1 + v, which the tests below use throughout.
    EXPECT_EQ(sizeof(histogramdata_t), 4116u);
    EXPECT_EQ(u32(HISTOGRAM_Red - HISTOGRAM_Luminance), 257u);
    EXPECT_EQ(u32(HISTOGRAM_ClippedMax), 1028u);
    histogram_t histogram;
    histogram_init(histogram);
    EXPECT_FALSE(histogram_is_valid(histogram));
    histogramdata_t* data = nullptr;
    // Locking a histogram that has no block allocates one, so it is valid from here on without
    // having been computed.
    ASSERT_TRUE(histogram_lock(histogram, &data));
    histogram_unlock(histogram);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(values_of(histogram), std::vector<f32>(HISTOGRAM_NumValues, 0.0f));
    histogram_release(histogram);
    EXPECT_FALSE(histogram_is_valid(histogram));
}

TEST_F(HistogramTest, WhiteImageFillsTheTopBins) {
    for (PixelFormat format : {PIXELFORMAT_RGB_888, PIXELFORMAT_RGBA_8888}) {
        pixels_t pixels;
        make_uniform(pixels, 10, 7, format, 255, 255, 255);
        histogram_t histogram;
        histogram_init(histogram);
        ASSERT_TRUE(histogram_compute(histogram, pixels));
        // The first value of a channel is its largest bin, here all 10 × 7 = 70 pixels. The
        // mid-tone value stays 0, since bin 255 counts as clipped.
        std::vector<f32> expected(HISTOGRAM_NumValues, 0.0f);
        for (u32 channel : {HISTOGRAM_Luminance, HISTOGRAM_Red, HISTOGRAM_Green, HISTOGRAM_Blue})
            expected[channel] = 70;
        // Luminance is (2r + 4g + b) >> 3, so white gives 1785 >> 3 = 223 and the bins above that
        // stay empty.
        expected[HISTOGRAM_Luminance + 1 + 223] = 70; // the weights add to 7/8
        for (u32 channel : {HISTOGRAM_Red, HISTOGRAM_Green, HISTOGRAM_Blue})
            expected[channel + 1 + 255] = 70;
        EXPECT_EQ(values_of(histogram), expected) << PixelFormat_to_string(format).cstr;
        histogram_release(histogram);
        pixels_term(pixels);
    }
}

TEST_F(HistogramTest, GreyImageGivesFourIdenticalChannels) {
    // The values 0, 4, 8 up to 252 occur once each. Red and blue are 0 because the grey format
    // takes green alone.
    std::string rgb;
    for (u32 i = 0; i < 64; i++)
        rgb += {char(0), char(i * 4), char(0)};
    pixels_t pixels;
    make_rgb_pixels(pixels, 8, 8, PIXELFORMAT_L_8, rgb);
    histogram_t histogram;
    histogram_init(histogram);
    ASSERT_TRUE(histogram_compute(histogram, pixels));
    const std::vector<f32> values = values_of(histogram);
    const std::vector<f32> luminance(values.begin(), values.begin() + 257);
    EXPECT_EQ(luminance[0], 1.0f);
    // Grey 8 is counted in luminance bin 8 unchanged. The weights used for colour would have moved
    // it to (7 × 8) >> 3 = 7.
    EXPECT_EQ(luminance[1 + 8], 1.0f);
    for (u32 channel : {HISTOGRAM_Red, HISTOGRAM_Green, HISTOGRAM_Blue})
        EXPECT_EQ(std::vector<f32>(values.begin() + channel, values.begin() + channel + 257), luminance)
            << channel;
    histogram_release(histogram);
    pixels_term(pixels);
}

// The bins 1 to 254 of red, green and blue are ranked together; bins 0 and 255 and the luminance
// channel are left out. Two grey values fill six bins, 5, 5, 5, 3, 3, 3, so the seventh and eighth
// largest are 0.
TEST_F(HistogramTest, ClippedMaxIsTheEighthLargestMidToneCount) {
    struct Case {
        const char* name;
        std::vector<std::pair<u8, u32>> grey_runs; // value, pixel count (grey: all three channels)
        f32 expected;
    } cases[] = {
        {"only clipped values", {{0, 50}, {255, 50}}, 0},
        {"two mid-tone values (six non-zero bins)", {{10, 5}, {20, 3}, {0, 90}}, 0},
        // Three values give nine non-zero bins: 7, 7, 7, 4, 4, 4, 2, 2, 2 -> the eighth is 2.
        {"three mid-tone values", {{10, 7}, {20, 4}, {30, 2}}, 2},
    };
    for (const Case& c : cases) {
        std::string rgb;
        for (auto [value, count] : c.grey_runs)
            for (u32 i = 0; i < count; i++)
                rgb += {char(value), char(value), char(value)};
        pixels_t pixels;
        // The pixels form a single row, so the runs need not add up to a rectangle.
        make_rgb_pixels(pixels, u32(rgb.size() / 3), 1, PIXELFORMAT_RGB_888, rgb);
        histogram_t histogram;
        histogram_init(histogram);
        ASSERT_TRUE(histogram_compute(histogram, pixels));
        EXPECT_EQ(histogram.data->values[HISTOGRAM_ClippedMax], c.expected) << c.name;
        histogram_release(histogram);
        pixels_term(pixels);
    }
}

TEST_F(HistogramTest, AbgrFailsAndLeavesTheDataAsItWas) {
    pixels_t abgr, white;
    make_uniform(abgr, 4, 4, PIXELFORMAT_ABGR_8888, 10, 20, 30);
    make_uniform(white, 4, 4, PIXELFORMAT_RGB_888, 255, 255, 255);
    histogram_t histogram;
    histogram_init(histogram);
    // The format is refused after the block has been allocated and zeroed, so a false result does
    // not mean that the histogram is invalid.
    EXPECT_FALSE(histogram_compute(histogram, abgr));
    ASSERT_TRUE(histogram_is_valid(histogram)) << "the block stays allocated";
    EXPECT_EQ(values_of(histogram), std::vector<f32>(HISTOGRAM_NumValues, 0.0f));

    ASSERT_TRUE(histogram_build(nullptr, white, histogram));
    const std::vector<f32> built = values_of(histogram);
    // Unlike a first compute, this has good counts to lose: the format has to be refused before
    // the block is cleared.
    EXPECT_FALSE(histogram_build(nullptr, abgr, histogram));
    EXPECT_EQ(values_of(histogram), built) << "a reused block must stay untouched";

    pixels_t empty;
    pixels_init(empty);
    // Pixels that were initialised but not allocated are refused in the same way and also leave
    // the counts alone.
    EXPECT_FALSE(histogram_build(nullptr, empty, histogram));
    EXPECT_EQ(values_of(histogram), built);
    histogram_release(histogram);
    pixels_term(abgr);
    pixels_term(white);
}

TEST_F(HistogramTest, AReusedBlockIsClearedBeforeCounting) {
    pixels_t white, black;
    make_uniform(white, 5, 5, PIXELFORMAT_RGB_888, 255, 255, 255);
    make_uniform(black, 3, 3, PIXELFORMAT_RGBA_8888, 0, 0, 0);
    histogram_t histogram;
    histogram_init(histogram);
    ASSERT_TRUE(histogram_build(nullptr, white, histogram));
    // Kept to tell reuse from a new allocation; this histogram is the block's sole holder, so
    // build may write into it.
    histogramdata_t* block = histogram.data;
    ASSERT_TRUE(histogram_build(nullptr, black, histogram));
    EXPECT_EQ(histogram.data, block) << "the block is reused";
    // Black puts the 3 × 3 pixels into bin 0 of each channel, which makes both the largest count
    // and the first bin 9. Counts of 25 left from the white image would show in the top bins.
    std::vector<f32> expected(HISTOGRAM_NumValues, 0.0f);
    for (u32 channel : {HISTOGRAM_Luminance, HISTOGRAM_Red, HISTOGRAM_Green, HISTOGRAM_Blue})
        expected[channel] = expected[channel + 1] = 9;
    EXPECT_EQ(values_of(histogram), expected);
    histogram_release(histogram);
    pixels_term(white);
    pixels_term(black);
}

TEST_F(HistogramTest, CountsStayExactBeyondFloatIncrements) {
    pixels_t pixels;
    pixels_init(pixels);
    // 5000 × 4000 is 20,000,000 pixels, more than 2^24 = 16,777,216. From there on adding 1 to a
    // 32-bit float no longer changes it, so counting in the floats themselves would stick at that
    // number. The total is even and thus still exact as a float.
    ASSERT_TRUE(pixels_alloc(pixels, 5000, 4000, PIXELFORMAT_L_8, ORIENTATION_None));
    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(pixels, nullptr, &stride, &out));
    // One value fills the rows whole, padding included if there is any, so the pixel layout plays
    // no part.
    std::memset(out, 77, stride * 4000);
    pixels_unlock(pixels);
    histogram_t histogram;
    histogram_init(histogram);
    ASSERT_TRUE(histogram_compute(histogram, pixels));
    for (u32 channel : {HISTOGRAM_Luminance, HISTOGRAM_Red, HISTOGRAM_Green, HISTOGRAM_Blue}) {
        EXPECT_EQ(histogram.data->values[channel + 1 + 77], 20000000.0f) << channel;
        EXPECT_EQ(histogram.data->values[channel], 20000000.0f) << channel;
    }
    histogram_release(histogram);
    pixels_term(pixels);
}

TEST_F(HistogramTest, PhotoMatchesAnIndependentCount) {
    const std::string ppm = make_ppm(640, 480, 9);
    Pnm pnm;
    ASSERT_TRUE(parse_pnm(ppm, pnm));
    TempDir dir;
    ASSERT_TRUE(dir.write("photo.ppm", ppm));
    // The script reads the four header fields and skips the single whitespace byte after them. It
    // prints the values in the block's own order, each channel's largest count before its bins and
    // the eighth largest mid-tone count last, so the two lists can be compared directly.
    const char* script = R"(
import sys
data = open(sys.argv[1], 'rb').read()
fields, pos = [], 0
while len(fields) < 4:
    while data[pos:pos + 1].isspace(): pos += 1
    start = pos
    while not data[pos:pos + 1].isspace(): pos += 1
    fields.append(data[start:pos])
pixels = data[pos + 1:]
bins = [[0] * 256 for _ in range(4)]
for i in range(0, len(pixels), 3):
    r, g, b = pixels[i], pixels[i + 1], pixels[i + 2]
    bins[0][(2 * r + 4 * g + b) >> 3] += 1
    bins[1][r] += 1
    bins[2][g] += 1
    bins[3][b] += 1
values = []
for channel in bins:
    values += [max(channel)] + channel
mid = sorted([c for channel in bins[1:] for c in channel[1:255]], reverse=True)
values.append(mid[7])
print(' '.join(str(v) for v in values))
)";
    const std::string reference = run_tool({"python3", "-c", script, dir.file("photo.ppm")});
    std::istringstream in(reference);
    std::vector<f32> expected;
    for (double v; in >> v;)
        expected.push_back(f32(v));
    // If python3 is absent or the script fails, the list comes out short; stopping here shows its
    // output in place of a long mismatch.
    ASSERT_EQ(expected.size(), size_t(HISTOGRAM_NumValues)) << reference.substr(0, 200);

    pixels_t pixels;
    // RGBA adds an alpha that varies from pixel to pixel, which the script never sees; counting it
    // would break the match.
    make_rgb_pixels(pixels, pnm.width, pnm.height, PIXELFORMAT_RGBA_8888, pnm.pixels);
    histogram_t histogram;
    histogram_init(histogram);
    ASSERT_TRUE(histogram_compute(histogram, pixels));
    EXPECT_EQ(values_of(histogram), expected);
    // With a 0 here the comparison above would say nothing about how the mid tones are ranked.
    EXPECT_GT(histogram.data->values[HISTOGRAM_ClippedMax], 0.0f) << "the photo should have mid tones";
    histogram_release(histogram);
    pixels_term(pixels);
}

TEST_F(HistogramTest, HandlesShareTheBlockByReference) {
    pixels_t white;
    make_uniform(white, 2, 2, PIXELFORMAT_RGB_888, 255, 255, 255);
    histogram_t a, b;
    histogram_init(a);
    histogram_init(b);
    ASSERT_TRUE(histogram_compute(a, white));
    histogram_copy(b, a);
    EXPECT_EQ(b.data, a.data);
    EXPECT_EQ(memory_refcount(a.data), 2u);
    // Releasing the old block before taking the new reference would free it when both are the
    // same.
    histogram_copy(a, a); // onto itself: the block must survive
    EXPECT_EQ(memory_refcount(a.data), 2u);
    EXPECT_EQ(values_of(a)[HISTOGRAM_Red + 1 + 255], 4.0f);

    // Building into a shared histogram leaves the other holder's counts alone.
    pixels_t black;
    make_uniform(black, 3, 1, PIXELFORMAT_RGB_888, 0, 0, 0);
    // b shares its block with a here, so build has to give b a new one; with a sole holder it
    // reuses the block, as tested above.
    ASSERT_TRUE(histogram_build(nullptr, black, b));
    EXPECT_NE(b.data, a.data);
    EXPECT_EQ(values_of(a)[HISTOGRAM_Red + 1 + 255], 4.0f);
    EXPECT_EQ(values_of(b)[HISTOGRAM_Red + 1], 3.0f);

    // Release drops this handle's reference and clears its pointer; the block lives on through a.
    histogram_release(b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(memory_refcount(a.data), 1u);

    // Computing drops the old data first.
    ASSERT_TRUE(histogram_compute(a, black));
    // The earlier white image had 4 in this bin, so 0 shows that nothing was carried over.
    EXPECT_EQ(values_of(a)[HISTOGRAM_Red + 1 + 255], 0.0f);
    histogram_release(a);

    // a was released just before, so histogram_get must assert once and return null. The test
    // announces the assertion before it is raised.
    expectAssertions();
    AssertCapture asserts;
    EXPECT_EQ(histogram_get(a), nullptr);
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.last().find("histogram_is_valid(obj)"), std::string::npos) << asserts.last();
    pixels_term(white);
    pixels_term(black);
}
