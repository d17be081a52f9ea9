/*
 * Tests ocv_decode, directly and through ImageContext::decode, on files written by ImageMagick's
 * convert and on files assembled byte by byte here. Good files must decode to the same samples
 * that convert itself reads from them. Broken, oversized and unsupported files must return false,
 * and the captured log and standard error then show which way they failed: through an exception
 * from OpenCV, through the pixel bound, or without a word. Around the decoding, pixels_init comes
 * first and pixels_term last, also when the decode fails. The tests that start from a picture need
 * the convert tool to run.
 */
#include "qm/image/opencv.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/image/exif.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"
#include "rawfiles.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "testimages.h"
#include "imagebytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

using namespace qm;
using namespace qm::test;

namespace {

// Collects what is written to standard error (the file descriptor) while it lives.
class StderrCapture {
public:
    StderrCapture() {
        // Text still buffered in stdio belongs to the real standard error, so it is flushed before
        // descriptor 2 is pointed at the temporary file. Working on the descriptor rather than the
        // stream also catches what C libraries write.
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), 2);
    }
    ~StderrCapture() { restore(); }
    // Puts the real standard error back and returns the collected text. It can be called early and
    // again by the destructor: m_saved is -1 after the first call, so later calls return the
    // stored text without touching the closed descriptors.
    std::string restore() {
        if (m_saved < 0) return m_text;
        // Flushed while descriptor 2 still leads to the temporary file; after the dup2 below,
        // buffered text would go to the real standard error and be missing from the result.
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
        // The duplicated descriptor shares its file position with m_file, so after the writes it
        // stands at the end; reading has to start from the beginning again.
        std::rewind(m_file);
        char chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, m_file)) > 0)
            m_text.append(chunk, n);
        std::fclose(m_file);
        return m_text;
    }

private:
    // The duplicate of the original descriptor 2, or -1 once it has been restored.
    int m_saved = -1;
    std::FILE* m_file = nullptr;
    std::string m_text;
};

// The CRC of a PNG chunk (type and data).
u32 png_crc(const std::string& bytes) {
    // This is the bitwise, reflected CRC-32 that PNG prescribes: it starts with all bits set and
    // is inverted at the end. A chunk with any other value would count as damaged.
    u32 crc = 0xFFFFFFFFu;
    for (char c : bytes) {
        // The cast to u8 matters where char is signed: 0x89 would otherwise widen to 0xFFFFFF89
        // and disturb the upper bits. In the loop below, 0u - (crc & 1) is all ones when the low
        // bit is set and zero otherwise, so the polynomial is applied without a branch.
        crc ^= u8(c);
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return crc ^ 0xFFFFFFFFu;
}

// Lays out length, type, data and CRC. The length counts the data alone, while the CRC covers type
// and data, so a chunk is 12 bytes longer than its data and an empty one such as IEND is exactly
// 12 bytes.
std::string png_chunk(const char type[4], const std::string& data) {
    const std::string body = std::string(type, 4) + data;
    return be32(u32(data.size())) + body + be32(png_crc(body));
}

// A whole grey PNG whose header gives w × h pixels: its header chunk, one small data chunk and
// its end chunk.
std::string png_file(u32 w, u32 h) {
    // The five bytes after the size are bit depth 8, colour type 0 (grey), and zero for
    // compression, filter and interlace. The explicit length is needed because a plain literal
    // would end at the first zero byte.
    const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5);
    // The data chunk does not grow with w and h, so the file is always 8 + 25 + 20 + 12 = 65
    // bytes, even when its header claims 2^29 pixels.
    return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", ihdr) +
           png_chunk("IDAT", std::string("\x78\x9C\x03\x00\x00\x00\x00\x01", 8)) +
           png_chunk("IEND", std::string());
}

// A whole grey TIFF in either byte order whose one directory gives w × h pixels, with one strip.
std::string tiff_file(bool big_endian, u32 w, u32 h) {
    // The casts to char keep only the low 16 bits of v. u32_of relies on that when it passes the
    // whole value for its lower half.
    const auto u16_of = [&](u32 v) {
        return big_endian ? std::string{char(v >> 8), char(v)} : std::string{char(v), char(v >> 8)};
    };
    const auto u32_of = [&](u32 v) {
        return big_endian ? u16_of(v >> 16) + u16_of(v) : u16_of(v) + u16_of(v >> 16);
    };
    // The strip is 16 bytes whatever size the directory gives, so a huge picture can be claimed by
    // a file of 138 bytes.
    const std::string strip(16, '\x80');
    // Type 3 is a 16-bit value and type 4 a 32-bit one. TIFF wants the entries in ascending order
    // of tag, and the strip offset is filled in by its index, 5, so an entry added before it moves
    // that index.
    struct Entry {
        u32 tag, type, value;
    } entries[] = {
        {256, 4, w},                 // ImageWidth
        {257, 4, h},                 // ImageLength
        {258, 3, 8},                 // BitsPerSample
        {259, 3, 1},                 // Compression: none
        {262, 3, 1},                 // PhotometricInterpretation: black is zero
        {273, 4, 0},                 // StripOffsets, set below
        {277, 3, 1},                 // SamplesPerPixel
        {278, 4, h},                 // RowsPerStrip
        {279, 4, u32(strip.size())}, // StripByteCounts
    };
    const u32 count = u32(std::size(entries));
    // The strip follows the 8-byte header, the 2-byte entry count, the entries of 12 bytes and the
    // 4-byte offset of the next directory: with nine entries, 8 + 2 + 108 + 4 = 122.
    entries[5].value = 8 + 2 + count * 12 + 4;
    std::string out = big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    out += u32_of(8) + u16_of(count);
    for (const Entry& e : entries) {
        // A 16-bit value sits at the start of the 4-byte field in both byte orders, so the padding
        // comes after it: 8 is written 00 08 00 00 in a big-endian file and 08 00 00 00 in a
        // little-endian one.
        const std::string value = e.type == 3 ? u16_of(e.value) + u16_of(0) : u32_of(e.value);
        out += u16_of(e.tag) + u16_of(e.type) + u32_of(1) + value;
    }
    // The zero offset says that no further directory follows.
    return out + u32_of(0) + strip;
}

// The Error lines of the decode bound's refusal.
size_t bound_refusals(LogCapture& log) {
    size_t n = 0;
    for (const std::string& line : log.messages(LOGLEVEL_Error))
        n += line.find("pixels is too large to decode") != std::string::npos;
    return n;
}

// Samples of a test picture: w × h pixels of `channels` samples of `bytes` bytes (big-endian).
std::string samples(u32 w, u32 h, u32 channels, u32 bytes, u32 seed) {
    // The generator is seeded and drawn from once per sample, so the same arguments give the same
    // bytes on every run.
    std::mt19937 random(seed);
    std::string out;
    for (u32 y = 0; y < h; y++) {
        for (u32 x = 0; x < w; x++) {
            for (u32 c = 0; c < channels; c++) {
                // 16-bit samples spread over the whole range, which exercises the rounding to 8
                // bits. 8-bit samples are a gradient with noise of 0 to 8: x = 1, y = 1, c = 1
                // gives 5 + 3 + 70 = 78 plus the noise.
                const u32 value =
                    bytes == 2 ? u32(random() & 0xFFFF) : u32((x * 5 + y * 3 + c * 70 + random() % 9) & 0xFF);
                if (bytes == 2) out += char(value >> 8);
                out += char(value & 0xFF);
            }
        }
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so each test has its own directory and fixed file
// names such as picture.ppm do not clash between tests.
class OpenCvTest : public CoreTest {
protected:
    TempDir dir;

    // A 48 x 32 CMYK JPEG as ImageMagick writes it (empty when it could not).
    std::string cmyk_jpeg() {
        // A failed write gives the same empty string as a failed conversion, so callers need only
        // one check that the result is not empty.
        if (!dir.write("picture.ppm", make_ppm(48, 32, 4))) {
            return {};
        }
        run_tool({"convert", dir.file("picture.ppm"), "-colorspace", "CMYK", "-quality", "92",
                  dir.file("cmyk.jpg")});
        return dir.read("cmyk.jpg").value_or("");
    }
};

} // namespace

// Each case goes from raw samples to a file written by convert, then back through convert to the
// expected bytes, and the decoder's output is compared with those. The expected bytes come from
// the written file and not from the raw samples, so a change made by convert while writing is not
// blamed on the decoder.
TEST_F(OpenCvTest, DecodesWhatImageMagickWrites) {
    constexpr u32 w = 40, h = 30;
    struct Case {
        const char* name;
        const char* file;
        std::vector<std::string> make; // convert's arguments after the input
        const char* input;             // the raw input's form
        u32 channels, bytes;
        const char* oracle; // convert's raw output form
        PixelFormat format;
        int png_colour_type; // -1: not a PNG
        int png_bit_depth;
    } cases[] = {
        {"RGBA PNG",
         "rgba.png",
         {"-define", "png:color-type=6"},
         "rgba",
         4,
         1,
         "rgba",
         PIXELFORMAT_RGBA_8888,
         6,
         8},
        {"RGB PNG",
         "rgb.png",
         {"-define", "png:color-type=2"},
         "rgb",
         3,
         1,
         "rgb",
         PIXELFORMAT_RGB_888,
         2,
         8},
        {"grey PNG",
         "grey.png",
         {"-define", "png:color-type=0"},
         "gray",
         1,
         1,
         "gray",
         PIXELFORMAT_L_8,
         0,
         8},
        // OpenCV gives grey with alpha as four channels.
        {"grey and alpha PNG",
         "greya.png",
         {"-define", "png:color-type=4"},
         "rgba",
         4,
         1,
         "rgba",
         PIXELFORMAT_RGBA_8888,
         4,
         8},
        {"16-bit RGB PNG",
         "rgb16.png",
         {"-define", "png:color-type=2", "-define", "png:bit-depth=16"},
         "rgb",
         3,
         2,
         "rgb",
         PIXELFORMAT_RGB_888,
         2,
         16},
        {"16-bit RGBA PNG",
         "rgba16.png",
         {"-define", "png:color-type=6", "-define", "png:bit-depth=16"},
         "rgba",
         4,
         2,
         "rgba",
         PIXELFORMAT_RGBA_8888,
         6,
         16},
        {"RGB TIFF",
         "rgb.tif",
         {"-depth", "8", "-compress", "lzw"},
         "rgb",
         3,
         1,
         "rgb",
         PIXELFORMAT_RGB_888,
         -1,
         0},
        {"16-bit RGB TIFF", "rgb16.tif", {"-depth", "16"}, "rgb", 3, 2, "rgb", PIXELFORMAT_RGB_888, -1, 0},
    };
    ImageContext context(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw = samples(w, h, c.channels, c.bytes, 7);
        // Only samples with equal colours can be stored as grey without loss. The fourth sample,
        // alpha, stays as it was.
        if (c.png_colour_type == 4) { // grey with alpha: equal red, green and blue
            for (size_t i = 0; i + 3 < raw.size(); i += 4)
                raw[i + 1] = raw[i + 2] = raw[i];
        }
        ASSERT_TRUE(dir.write("input.raw", raw));
        std::vector<std::string> argv = {"convert",
                                         "-size",
                                         std::to_string(w) + "x" + std::to_string(h),
                                         "-depth",
                                         std::to_string(c.bytes * 8),
                                         std::string(c.input) + ":" + dir.file("input.raw")};
        argv.insert(argv.end(), c.make.begin(), c.make.end());
        argv.push_back(dir.file(c.file));
        run_tool(argv);
        const std::string file = dir.read(c.file).value_or("");
        ASSERT_FALSE(file.empty());
        if (c.png_colour_type >= 0) {
            // The header chunk comes first in a PNG: 8 bytes of signature, 4 of length, 4 of type
            // and 4 each for width and height put the bit depth at offset 24 and the colour type
            // at 25. Checking them shows that the case really tests the kind of file it names.
            ASSERT_GT(file.size(), 26u);
            EXPECT_EQ(int(u8(file[24])), c.png_bit_depth) << "ImageMagick wrote another bit depth";
            EXPECT_EQ(int(u8(file[25])), c.png_colour_type) << "ImageMagick wrote another colour type";
        }
        std::string expected =
            run_tool({"convert", dir.file(c.file), "-depth", "8", std::string(c.oracle) + ":-"});
        // Stops the test before the loops and comparisons below, which take both sides to have the
        // same number of samples.
        ASSERT_EQ(expected.size(), size_t(w) * h * pixelformat_bytes_per_pixel(c.format));
        if (c.bytes == 2) {
            // ImageMagick's own 8-bit output truncates (32768 → 127); the decoder rounds each value
            // ÷ 257 to the nearest (32768 → 128), so the oracle is ImageMagick's 16-bit samples.
            const std::string wide = run_tool({"convert", dir.file(c.file), "-depth", "16", "-endian", "MSB",
                                               std::string(c.oracle) + ":-"});
            ASSERT_EQ(wide.size(), expected.size() * 2);
            for (size_t i = 0; i < expected.size(); i++) {
                // The "-endian MSB" option above fixes the byte order that this line assumes.
                const u32 value = (u32(u8(wide[2 * i])) << 8) | u8(wide[2 * i + 1]);
                // Adding 128, half of 257 rounded down, makes the division round to the nearest:
                // 32767 gives 32895 / 257 = 127, and 32768 gives 32896 / 257 = 128. The largest
                // value, 65535, gives 255, so the result fits a byte.
                const u32 rounded = (value + 128) / 257;
                // Truncating and rounding differ by one at most. A larger gap would mean that the
                // two outputs of convert do not line up sample by sample, and the expected bytes
                // would be worthless.
                ASSERT_LE(std::abs(int(rounded) - int(u8(expected[i]))), 1)
                    << "ImageMagick's 8 bits at " << i;
                expected[i] = char(rounded);
            }
        }

        ExactBytes bytes(file);
        pixels_t pixels;
        pixels_init(pixels);
        // Starts as JPEG so that finding Unknown afterwards proves that the decoder set it.
        ImageFormat format = IMAGEFORMAT_JPEG;
        ASSERT_TRUE(ocv_decode(bytes.buffer, format, pixels));
        EXPECT_EQ(format, IMAGEFORMAT_Unknown);
        EXPECT_EQ(pixels.info.format, c.format);
        EXPECT_EQ(pixels.info.width, w);
        EXPECT_EQ(pixels.info.height, h);
        EXPECT_EQ(pixels.info.orientation, ORIENTATION_Count);
        const u8* p = pixels_region_ptr(pixels);
        ASSERT_NE(p, nullptr);
        // Compared inside EXPECT_TRUE so that a mismatch prints one sentence and not two binary
        // strings of up to 4800 bytes.
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(p), pixels_num_bytes(pixels)) == expected)
            << "pixels differ from ImageMagick's";

        // Through the image context: decoded by OpenCV, format Unknown; no information.
        pixels_clear(pixels);
        // The first decode left Unknown here, so the value is set again for the check below to
        // mean anything.
        format = IMAGEFORMAT_JPEG;
        ASSERT_TRUE(context.decode(bytes.buffer, format, pixels));
        EXPECT_EQ(format, IMAGEFORMAT_Unknown);
        EXPECT_EQ(pixels.info.format, c.format);
        pixelinfo_t info;
        exif_t exif;
        exif_init(exif);
        // Decoding works for these files although reading their information does not, so a false
        // result here says nothing about whether the pixels can be had.
        EXPECT_FALSE(context.readInfo(bytes.buffer, format, info, exif));
        exif_term(exif);
        pixels_term(pixels);
    }
}

// The two ways of being refused leave different Error lines. One line about the failed decode and
// none from the bound show that the file got past the bound and that the exception was caught
// inside ocv_decode.
TEST_F(OpenCvTest, AnOpenCvExceptionIsLoggedAndFails) {
    // A TIFF one pixel high and 2^20 + 1 wide: within the program's bound, but wider than OpenCV
    // takes, which it refuses with an exception.
    const std::string tiff = tiff_file(false, (1u << 20) + 1, 1);
    ExactBytes bytes(tiff);
    LogCapture log(LOGCATEGORY_Image);
    pixels_t pixels;
    pixels_init(pixels);
    ImageFormat format = IMAGEFORMAT_JPEG;
    // The outer macro reports an escaping exception as a failure of this check, and the inner one
    // tests the result when nothing is thrown.
    EXPECT_NO_THROW(EXPECT_FALSE(ocv_decode(bytes.buffer, format, pixels)));
    EXPECT_EQ(format, IMAGEFORMAT_Unknown);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to open decode image (ocv)"), 1u) << log.text();
    EXPECT_EQ(bound_refusals(log), 0u) << log.text();
    pixels_term(pixels);
}

TEST_F(OpenCvTest, BrokenFilesFailQuietly) {
    ASSERT_TRUE(dir.write("picture.ppm", make_ppm(40, 30)));
    run_tool({"convert", dir.file("picture.ppm"), dir.file("picture.png")});
    run_tool({"convert", dir.file("picture.ppm"), "-compress", "lzw", dir.file("picture.tif")});
    const std::string png = dir.read("picture.png").value_or("");
    const std::string tif = dir.read("picture.tif").value_or("");
    ASSERT_FALSE(png.empty());
    ASSERT_FALSE(tif.empty());
    std::string bad_crc = png;
    // XOR with a value other than zero changes the byte whatever it was, so the damage is certain.
    bad_crc[bad_crc.size() / 2] ^= 0x55;
    std::mt19937 random(3);
    std::string noise(5000, '\0');
    for (char& c : noise)
        c = char(random());
    // The cut at 37 bytes keeps the signature (8), the whole header chunk (25) and the 4 length
    // bytes of the next chunk, and loses that chunk's type. In the TIFF case the header is valid,
    // but the offset of its directory is already noise.
    struct Case {
        const char* name;
        std::string bytes;
        bool quiet; // nothing at all on standard error
    } cases[] = {
        {"PNG cut in its data", png.substr(0, png.size() / 2), true},
        {"PNG cut in a chunk header", png.substr(0, 37), true},
        {"PNG with a damaged chunk", bad_crc, false}, // its library prints the CRC error
        {"TIFF cut in its strips", tif.substr(0, tif.size() / 3), true},
        {"TIFF header and noise", std::string("II*\0", 4) + noise, true},
        {"noise", noise, true},
    };
    ImageContext context(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBytes bytes(c.bytes);
        pixels_t pixels;
        pixels_init(pixels);
        ImageFormat format = IMAGEFORMAT_JPEG;
        StderrCapture err;
        LogCapture log(LOGCATEGORY_Image);
        EXPECT_NO_THROW(EXPECT_FALSE(ocv_decode(bytes.buffer, format, pixels)));
        EXPECT_NO_THROW(EXPECT_FALSE(context.decode(bytes.buffer, format, pixels)));
        // Ends the capture after both decode calls, so the text covers the direct path and the one
        // through the context, and standard error is back in place before the checks run.
        const std::string text = err.restore();
        // Holds for the cases that are not quiet too: the PNG library may report its CRC error,
        // but a warning from OpenCV is a failure.
        EXPECT_EQ(text.find("WARN"), std::string::npos) << "OpenCV wrote to standard error: " << text;
        if (c.quiet) {
            EXPECT_EQ(text, "");
        }
        // This is the line logged when OpenCV throws. Damaged data has to end in a plain false
        // result instead.
        EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to open decode image (ocv)"), 0u);
        pixels_term(pixels);
    }
}

// The cut files go through the context, so no decoder behind it may return a partial picture for
// them. The whole RGB file at the end goes to ocv_decode directly, which must decline it.
TEST_F(OpenCvTest, OnlyWholeCmykJpegsReachOpenCv) {
    const std::string cmyk = cmyk_jpeg();
    const std::string rgb = cjpeg(make_ppm(48, 32, 4));
    ASSERT_FALSE(cmyk.empty());
    ASSERT_FALSE(rgb.empty());
    struct Case {
        const char* name;
        std::string bytes;
        bool decodes;
    } cases[] = {
        {"whole CMYK JPEG", cmyk, true},
        {"CMYK JPEG cut in its scan", cmyk.substr(0, cmyk.size() * 2 / 3), false},
        {"JPEG cut in its scan", rgb.substr(0, rgb.size() * 2 / 3), false},
        {"JPEG cut in its header", rgb.substr(0, 200), false},
        {"CMYK JPEG cut in its header", cmyk.substr(0, 120), false},
    };
    ImageContext context(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBytes bytes(c.bytes);
        pixels_t pixels;
        pixels_init(pixels);
        ImageFormat format = IMAGEFORMAT_JPEG;
        EXPECT_EQ(context.decode(bytes.buffer, format, pixels), c.decodes);
        if (c.decodes) {
            // Unknown is what the OpenCV path reports, as in DecodesWhatImageMagickWrites. The
            // four CMYK samples of each pixel arrive as three RGB ones.
            EXPECT_EQ(format, IMAGEFORMAT_Unknown);
            EXPECT_EQ(pixels.info.format, PIXELFORMAT_RGB_888);
            EXPECT_EQ(pixels.info.width, 48u);
            EXPECT_EQ(pixels.info.height, 32u);
        }
        pixels_term(pixels);
    }
    // A whole JPEG of another colour space is the JPEG codec's: OpenCV alone does not take it.
    ExactBytes whole(rgb);
    pixels_t pixels;
    pixels_init(pixels);
    ImageFormat format = IMAGEFORMAT_JPEG;
    EXPECT_FALSE(ocv_decode(whole.buffer, format, pixels));
    pixels_term(pixels);
}

// The bound is 2^29 = 536870912 pixels and counts the product of the sides. 23170 x 23170 =
// 536848900 would still fit, while 23171 x 23171 = 536895241 does not, so the square cases lie
// just past the limit.
TEST_F(OpenCvTest, HeadersBeyondThePixelBoundAreRefusedBeforeOpenCv) {
    const std::string cmyk = cmyk_jpeg();
    ASSERT_FALSE(cmyk.empty());
    // A printf format, filled in with the size of each case to give the exact line expected in the
    // log.
    const char* refused = "image of %ux%u pixels is too large to decode (at most 536870912)";
    struct Case {
        const char* name;
        std::string bytes;
        u32 width, height; // the refused size; 0: not refused by the bound
    } cases[] = {
        {"PNG just above 2^29 pixels", png_file(23171, 23171), 23171, 23171},
        {"TIFF II just above 2^29 pixels", tiff_file(false, 23171, 23171), 23171, 23171},
        {"TIFF MM just above 2^29 pixels", tiff_file(true, 23171, 23171), 23171, 23171},
        {"CMYK JPEG of 30000 x 30000", with_frame_size(cmyk, 30000, 30000), 30000, 30000},
        {"PNG of exactly 2^29 pixels", png_file(536870912, 1), 0, 0},
        {"PNG of 2^29 + 1 pixels", png_file(536870913, 1), 536870913, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBytes bytes(c.bytes);
        pixels_t pixels;
        pixels_init(pixels);
        ImageFormat format = IMAGEFORMAT_JPEG;
        LogCapture log(LOGCATEGORY_Image);
        EXPECT_NO_THROW(EXPECT_FALSE(ocv_decode(bytes.buffer, format, pixels)));
        // A refused picture must leave no pixel storage behind.
        EXPECT_EQ(pixels_num_bytes(pixels), 0u);
        if (c.width != 0) {
            char line[160];
            std::snprintf(line, sizeof line, refused, c.width, c.height);
            EXPECT_EQ(log.count(LOGLEVEL_Error, line), 1u) << log.text();
        } else {
            // The picture of exactly 2^29 pixels fails to decode as well, so only the missing
            // refusal shows that the limit itself is still allowed.
            EXPECT_EQ(bound_refusals(log), 0u) << log.text();
        }
        pixels_term(pixels);
    }
}

TEST_F(OpenCvTest, OnlyFormatsWithAKnownSizeReachOpenCv) {
    constexpr u32 w = 40, h = 30;
    ASSERT_TRUE(dir.write("picture.ppm", make_ppm(w, h, 5)));
    // The file ImageMagick's convert writes from the picture with these arguments.
    const auto convert = [&](const std::string& file, std::vector<std::string> options = {}) {
        std::vector<std::string> argv = {"convert", dir.file("picture.ppm")};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(dir.file(file));
        run_tool(argv);
        const std::string bytes = dir.read(file).value_or("");
        EXPECT_FALSE(bytes.empty()) << "convert wrote no " << file;
        return bytes;
    };
    const std::string bmp = convert("picture.bmp");
    const std::string webp = convert("picture.webp");
    const std::string webp_alpha =
        convert("alpha.webp", {"-alpha", "set", "-channel", "A", "-evaluate", "set", "50%", "-define",
                               "webp:alpha-compression=1"});
    // The patches below write at fixed offsets, up to byte 18 + 8 = 26 in the BMP and 24 + 6 = 30
    // in the WebP, so the files must be at least that long.
    ASSERT_GE(bmp.size(), 26u);
    ASSERT_GE(webp_alpha.size(), 30u);
    // Only the extended form of WebP has the canvas field that is patched below; the alpha options
    // are there to get it.
    ASSERT_EQ(webp_alpha.substr(12, 4), "VP8X") << "convert wrote no extended WebP";
    std::string huge_bmp = bmp;
    // 30000 is 0x7530, stored low byte first as 30 75 00 00.
    const std::string le30000 = std::string("\x30\x75\x00\x00", 4);
    // Width and height follow the 14-byte file header and the 4-byte length of the information
    // header. Eight bytes replace eight, so nothing after them moves.
    huge_bmp.replace(18, 8, le30000 + le30000);
    std::string huge_webp = webp_alpha;
    // WebP stores each canvas side less one in three bytes, low byte first: 29999 is 0x752F, hence
    // 2F 75 00.
    huge_webp.replace(24, 6, std::string("\x2F\x75\x00\x2F\x75\x00", 6)); // canvas 30000 x 30000
    // Enough for 40 x 30 pixels, 3600 bytes, and far too little for the size the headers claim. In
    // the case with comments, a reader that took the numbers in "# 40 30" for the size would find
    // the picture small enough and miss the refusal.
    const std::string ppm_pixels(size_t(w) * h * 3, '\x80');

    // The two flags give three outcomes: decoded, refused by the bound with its one Error line, or
    // declined with no Error line at all, as for formats such as JPEG 2000 and PFM. No case sets
    // both.
    struct Case {
        const char* name;
        std::string bytes;
        bool decodes;
        bool refused; // the bound's line
    } cases[] = {
        {"BMP", bmp, true, false},
        {"binary PPM (P6)", dir.read("picture.ppm").value_or(""), true, false},
        {"binary PGM (P5)", convert("picture.pgm"), true, false},
        {"binary PBM (P4)", convert("picture.pbm"), true, false},
        {"plain PPM (P3)", convert("plain.ppm", {"-compress", "none"}), true, false},
        {"plain PGM (P2)", convert("plain.pgm", {"-compress", "none"}), true, false},
        {"plain PBM (P1)", convert("plain.pbm", {"-compress", "none"}), true, false},
        {"lossy WebP", webp, true, false},
        {"lossless WebP", convert("lossless.webp", {"-define", "webp:lossless=true"}), true, false},
        {"WebP with alpha", webp_alpha, true, false},
        {"BMP whose header says 30000 x 30000", huge_bmp, false, true},
        {"PPM whose header says 30000 x 30000", "P6\n30000 30000\n255\n" + ppm_pixels, false, true},
        {"PPM whose header says so between comments",
         "P6\n# 40 30\n30000 # wide\n#\r30000\n255\n" + ppm_pixels, false, true},
        {"WebP whose canvas is 30000 x 30000", huge_webp, false, true},
        {"JPEG 2000 file", convert("picture.jp2"), false, false},
        {"JPEG 2000 code stream", convert("picture.j2k"), false, false},
        {"Radiance", convert("picture.hdr"), false, false},
        {"Sun raster", convert("picture.ras"), false, false},
        {"PAM (P7)", convert("picture.pam"), false, false},
        {"PFM", convert("picture.pfm"), false, false},
        {"core-header BMP", convert("core.bmp", {"-define", "bmp:format=bmp2"}), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        ExactBytes bytes(c.bytes);
        pixels_t pixels;
        pixels_init(pixels);
        ImageFormat format = IMAGEFORMAT_JPEG;
        LogCapture log(LOGCATEGORY_Image);
        EXPECT_EQ(ocv_decode(bytes.buffer, format, pixels), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(pixels.info.width, w);
            EXPECT_EQ(pixels.info.height, h);
        } else {
            EXPECT_EQ(pixels_num_bytes(pixels), 0u);
        }
        if (c.refused) {
            EXPECT_EQ(log.count(LOGLEVEL_Error,
                                "image of 30000x30000 pixels is too large to decode (at most 536870912)"),
                      1u)
                << log.text();
        }
        // Counts all Error lines captured, so a declined format that logs an error fails here even
        // though its result is the expected false.
        EXPECT_EQ(log.messages(LOGLEVEL_Error).size(), c.refused ? 1u : 0u) << log.text();
        pixels_term(pixels);
    }
}
