// The scan loop of a decoded photo: which sizes are read, from which work image, in which pixel
// format, and where halving stops. The reads go through a recording reader instead of the library.

#include "qm/barcode/barcodescan.h"

#include "qm/barcode/barcodescanner.h"
#include "qm/core/string.h"
#include "qm/image/geometry.h"
#include "qm/image/pixels.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace qm::test {
namespace {

struct Read {
    u32 width;
    u32 height;
    PixelFormat format;
    const pixels_t* where;
    std::vector<u8> firstRow; // the bytes of the first row read
};

std::vector<Read> g_reads;
size_t g_findAt = 0; // the read (1-based) that finds a code; 0: none does

// Stands in for the library while the fixture has it installed. A miss returns before the outputs
// are touched, so a test can check that the scan itself leaves them empty.
bool recording_reader(const pixels_t& pixels, const string_t&, string_t& text, string_t& format,
                      Rect2& location) {
    // Size and format are copied at once because the work images are written again by later reads.
    // Only the address of the image is kept, and the tests compare it without reading through it.
    const pixelinfo_t& info = pixels_info(pixels);
    const u8* bytes = pixels_region_ptr(pixels);
    std::vector<u8> firstRow;
    // An image without a pixel pointer leaves the row empty but is still recorded as a read. The
    // copy spans the whole stride, so any row padding would show up in firstRow.
    if (bytes) firstRow.assign(bytes, bytes + pixels_stride(pixels));
    g_reads.push_back({info.width, info.height, info.format, &pixels, firstRow});
    // The read has already been pushed, so the size is its 1-based number. With g_findAt at 0 the
    // two can't be equal and the loop runs through all its sizes.
    if (g_reads.size() != g_findAt) return false;
    string_copy_cstr(text, "found");
    string_copy_cstr(format, "QRCode");
    location = Rect2::fromEdges(0.1f, 0.2f, 0.3f, 0.4f);
    return true;
}

// A valid buffer of the size and format, every byte 128.
void make_pixels(pixels_t& pixels, u32 width, u32 height, PixelFormat format) {
    // A failed ASSERT leaves only this helper, and the calling test carries on after the call.
    ASSERT_TRUE(pixels_alloc(pixels, width, height, format, ORIENTATION_None));
    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(pixels, nullptr, &stride, &out));
    // Rows are stride bytes apart, so stride times height also fills any padding.
    std::memset(out, 128, stride * height);
    pixels_unlock(pixels);
}

class BarcodeScanTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        g_reads.clear();
        g_findAt = 0;
        barcodescan_set_reader(&recording_reader);
    }
    void TearDown() override {
        // The reader is set through a free function and not on a scanner, so it has to be taken
        // out again here or it would stay in place after the test.
        barcodescan_set_reader(nullptr);
        CoreTest::TearDown();
    }
};

std::string describe(const std::vector<Read>& reads) {
    std::ostringstream out;
    for (const Read& r : reads)
        out << r.width << "x" << r.height << " ";
    return out.str();
}

// The cases fit one rule: halve while the longer side is at least 512 and neither half becomes 0.
// So 1024 goes on to 512 and 256, 1023 stops at 511, and 5000x1 is read once because its half
// would be 2500x0.
TEST_F(BarcodeScanTest, ReadsAtHalvedSizesUntilTheImageIsSmall) {
    // Which image each read saw: I the photo itself, 0 1 2 the scanner's work images.
    struct Case {
        u32 width;
        u32 height;
        PixelFormat format;
        std::vector<std::pair<u32, u32>> sizes;
        // One character for each entry of sizes, at the same index. A grey photo is read in place
        // (I), while RGB and RGBA are first turned into grey in work image 0. The halved copies
        // then alternate between 1 and 2, so a copy is never made into the image it is read from:
        // "01212" for five sizes.
        const char* images;
        PixelFormat readFormat;
    };
    const Case cases[] = {
        {6000,
         4000,
         PIXELFORMAT_RGB_888,
         {{6000, 4000}, {3000, 2000}, {1500, 1000}, {750, 500}, {375, 250}},
         "01212",
         PIXELFORMAT_L_8},
        {400, 300, PIXELFORMAT_L_8, {{400, 300}}, "I", PIXELFORMAT_L_8},
        {400, 300, PIXELFORMAT_RGBA_8888, {{400, 300}}, "0", PIXELFORMAT_L_8},
        {1023, 1023, PIXELFORMAT_L_8, {{1023, 1023}, {511, 511}}, "I1", PIXELFORMAT_L_8},
        {1024, 1024, PIXELFORMAT_L_8, {{1024, 1024}, {512, 512}, {256, 256}}, "I12", PIXELFORMAT_L_8},
        {2000, 300, PIXELFORMAT_L_8, {{2000, 300}, {1000, 150}, {500, 75}}, "I12", PIXELFORMAT_L_8},
        {5000, 1, PIXELFORMAT_L_8, {{5000, 1}}, "I", PIXELFORMAT_L_8},
        // The program's blitters cannot turn ABGR into grey: the photo is read as it is, and the
        // halved copies keep its format.
        {1200,
         800,
         PIXELFORMAT_ABGR_8888,
         {{1200, 800}, {600, 400}, {300, 200}},
         "I12",
         PIXELFORMAT_ABGR_8888},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " format " << int(c.format));
        g_reads.clear();
        // A new scanner for each case, so no work image brings a size or format from the case
        // before.
        BarcodeScanner scanner;
        pixels_t image;
        pixels_init(image);
        make_pixels(image, c.width, c.height, c.format);
        String info;
        String format;
        Rect2 location;
        EXPECT_FALSE(barcodethread_scan_image(scanner, image, string_t{}, info, format, location));
        // The counts must agree before the loop below indexes g_reads by the positions of sizes.
        ASSERT_EQ(g_reads.size(), c.sizes.size()) << describe(g_reads);
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(g_reads[i].width, c.sizes[i].first) << "read " << i;
            EXPECT_EQ(g_reads[i].height, c.sizes[i].second) << "read " << i;
            EXPECT_EQ(g_reads[i].format, c.readFormat) << "read " << i;
            const char which = c.images[i];
            const pixels_t* expected = which == 'I' ? &image : &scanner.work(u32(which - '0'));
            EXPECT_EQ(g_reads[i].where, expected) << "read " << i << " should see image " << which;
        }
        EXPECT_TRUE(string_is_empty(info)) << "nothing found leaves the outputs";
        pixels_term(image);
    }
}

TEST_F(BarcodeScanTest, ColourIsReadAsItsLuma) {
    // Black, white, red, green, blue: grey = 0.299 R + 0.587 G + 0.114 B, rounded.
    const u8 colours[5][3] = {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    const std::vector<u8> expected = {0, 255, 76, 150, 29};
    for (const PixelFormat format : {PIXELFORMAT_RGB_888, PIXELFORMAT_RGBA_8888}) {
        SCOPED_TRACE(int(format));
        g_reads.clear();
        BarcodeScanner scanner;
        pixels_t image;
        pixels_init(image);
        // Five pixels in one row are too small to halve, so the single read holds the converted
        // row.
        ASSERT_TRUE(pixels_alloc(image, 5, 1, format, ORIENTATION_None));
        u64 stride = 0;
        u8* out = nullptr;
        ASSERT_TRUE(pixels_lock(image, nullptr, &stride, &out));
        const u32 size = pixelformat_bytes_per_pixel(format);
        for (u32 x = 0; x < 5; ++x) {
            std::memcpy(out + x * size, colours[x], 3);
            // Only the four-byte format has an alpha byte; writing it for RGB would hit the next
            // pixel.
            if (size == 4) out[x * size + 3] = 255;
        }
        pixels_unlock(image);
        String info;
        String found;
        Rect2 location;
        EXPECT_FALSE(barcodethread_scan_image(scanner, image, string_t{}, info, found, location));
        ASSERT_EQ(g_reads.size(), 1u);
        EXPECT_EQ(g_reads[0].format, PIXELFORMAT_L_8);
        EXPECT_EQ(g_reads[0].firstRow, expected);
        pixels_term(image);
    }
}

// The photo would be read at 4000x3000, 2000x1500, 1000x750 and 500x375. With the find at the
// second read, a count of 2 proves that the last two sizes were skipped.
TEST_F(BarcodeScanTest, FindStopsTheHalvingAndFillsTheOutputs) {
    BarcodeScanner scanner;
    pixels_t image;
    pixels_init(image);
    make_pixels(image, 4000, 3000, PIXELFORMAT_RGB_888);
    g_findAt = 2;
    String info;
    String format;
    Rect2 location;
    EXPECT_TRUE(barcodethread_scan_image(scanner, image, string_t{}, info, format, location));
    EXPECT_EQ(g_reads.size(), 2u) << describe(g_reads);
    EXPECT_STREQ(string_cstr(info), "found");
    EXPECT_STREQ(string_cstr(format), "QRCode");
    // Left and bottom are the first and last values the reader gave to fromEdges, so a swapped
    // edge order would be noticed.
    EXPECT_FLOAT_EQ(location.left(), 0.1f);
    EXPECT_FLOAT_EQ(location.bottom(), 0.4f);
    pixels_term(image);
}

// The photo is initialised but has no buffer. The reader is still called once, and no halving
// follows.
TEST_F(BarcodeScanTest, ImageWithoutPixelsIsReadOnceAndNotFound) {
    BarcodeScanner scanner;
    pixels_t image;
    pixels_init(image);
    String info;
    String format;
    Rect2 location;
    EXPECT_FALSE(barcodethread_scan_image(scanner, image, string_t{}, info, format, location));
    EXPECT_EQ(g_reads.size(), 1u);
    pixels_term(image);
}

} // namespace
} // namespace qm::test
