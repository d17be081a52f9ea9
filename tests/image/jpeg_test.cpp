/*
 * Tests the JPEG codec against independent tools: cjpeg and convert make the input, djpeg gives
 * the reference pixels, and exiftool and identify inspect what the encoder wrote. Four areas are
 * covered: the length of a stream inside a longer buffer, decoding and header reading, encoding,
 * and the orientation that travels in the EXIF segment. Many inputs are made by cutting or
 * patching a good file at a marker found with marker_offset. The codec tests reuse one jpegstate_t
 * across successes and failures, because a failed file must not spoil the next one. The tools have
 * to be installed for these tests to pass.
 */
#include "qm/image/jpeg.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/image/exif.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "testimages.h"
#include "imagebytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

using namespace qm;
using namespace qm::test;

class JpegStreamLengthTest : public CoreTest {};

TEST_F(JpegStreamLengthTest, FindsTheEndOfTheOuterStream) {
    const std::string ppm = make_ppm(96, 64);
    const std::string baseline = cjpeg(ppm);
    const std::string progressive = cjpeg(ppm, {"-progressive"});
    const std::string restarts = cjpeg(ppm, {"-restart", "1"}); // a restart marker after every MCU row
    // The cases below cut these strings at offsets from their ends, which needs real files; a
    // missing tool should stop the test here.
    ASSERT_FALSE(baseline.empty());
    ASSERT_FALSE(progressive.empty());
    ASSERT_FALSE(restarts.empty());
    ASSERT_NE(restarts.find("\xFF\xD0"), std::string::npos) << "cjpeg wrote no restart marker";

    // A JPEG whose EXIF segment carries a thumbnail JPEG with an end marker of its own.
    TempDir dir;
    ASSERT_TRUE(dir.write("thumb.jpg", cjpeg(make_ppm(16, 16, 7))));
    ASSERT_TRUE(dir.write("photo.jpg", baseline));
    run_tool({"exiftool", "-q", "-overwrite_original", "-ThumbnailImage<=" + dir.file("thumb.jpg"),
              dir.file("photo.jpg")});
    const std::string with_thumbnail = dir.read("photo.jpg").value_or("");
    ASSERT_GT(with_thumbnail.size(), baseline.size() + 100) << "exiftool added no thumbnail";
    // The first FF D9 belongs to the thumbnail. Code that merely searched for an end marker would
    // stop there, so the walk has to skip the EXIF segment by its length.
    ASSERT_NE(with_thumbnail.find("\xFF\xD9"), with_thumbnail.size() - 2) << "the thumbnail's end is inside";

    const size_t dqt = marker_offset(baseline, 0xDB);
    ASSERT_NE(dqt, std::string::npos);
    // JPEG allows extra 0xFF bytes ahead of a marker. The three added here belong to the stream,
    // so the expected length grows by three.
    const std::string with_fill = baseline.substr(0, dqt) + "\xFF\xFF\xFF" + baseline.substr(dqt);
    // Here the fill bytes follow entropy-coded data, where 0xFF also introduces stuffed zeros and
    // restart markers, so this takes another path than fill between header segments.
    const std::string fill_before_end =
        baseline.substr(0, baseline.size() - 2) + "\xFF\xFF" + baseline.substr(baseline.size() - 2);
    // Marker 0x01 stands alone. Reading the next two bytes as its length would take the following
    // marker for a size and lose the walk.
    const std::string with_tem = baseline.substr(0, 2) + std::string("\xFF\x01", 2) + baseline.substr(2);

    // The expected value counts the bytes up to and including the outer end marker, and 0 stands
    // for a stream that does not get that far. The cuts relative to dqt stop at successive points
    // of one segment: on its 0xFF, after the marker code, after one of the two length bytes, and
    // inside the payload. Each must end the walk without a read past the buffer.
    struct Case {
        const char* name;
        std::string bytes;
        u64 expected;
    } cases[] = {
        {"baseline", baseline, baseline.size()},
        {"trailing bytes", baseline + "trailing data\xFF\xD9", baseline.size()},
        {"progressive, final end marker", progressive + std::string(50, '\0'), progressive.size()},
        {"restart markers", restarts + "xx", restarts.size()},
        {"thumbnail inside EXIF", with_thumbnail, with_thumbnail.size()},
        {"fill bytes before a marker", with_fill, with_fill.size()},
        {"fill bytes before the end marker", fill_before_end, fill_before_end.size()},
        {"marker 0x01 without length", with_tem, with_tem.size()},
        {"empty", "", 0},
        {"three bytes", "\xFF\xD8\xFF", 0},
        {"ends inside the scan", baseline.substr(0, baseline.size() - 40), 0},
        {"ends before the end marker's code", baseline.substr(0, baseline.size() - 1), 0},
        {"ends right after a marker", baseline.substr(0, dqt + 2), 0},
        {"ends inside a length", baseline.substr(0, dqt + 3), 0},
        {"ends on a marker's 0xFF", baseline.substr(0, dqt + 1), 0},
        {"ends right after SOI and a marker", std::string("\xFF\xD8\xFF\xE0", 4), 0},
        {"segment runs past the end", baseline.substr(0, dqt + 10), 0},
        {"no marker after SOI", std::string("\xFF\xD8\x00\x00\x00\x00", 6), 0},
    };
    for (const Case& c : cases) {
        ExactBytes bytes(c.bytes);
        EXPECT_EQ(jpeg_stream_length(bytes.buffer), c.expected) << c.name;
    }
}

TEST_F(JpegStreamLengthTest, ContextMeasuresOnlyJpegContent) {
    const std::string jpeg = cjpeg(make_ppm(32, 32));
    ImageContext context(true);
    // The context answers only for content that starts as a JPEG. A whole JPEG behind a PNG
    // signature gives 0, and so does a stream without its first two bytes, though its segments are
    // intact.
    struct Case {
        const char* name;
        std::string bytes;
        u64 expected;
    } cases[] = {
        {"JPEG with trailing bytes", jpeg + "tail", jpeg.size()},
        {"PNG signature", std::string("\x89PNG\r\n\x1A\n", 8) + jpeg, 0},
        {"JPEG walk without the start marker", jpeg.substr(2), 0},
        {"text", "not an image at all", 0},
    };
    for (const Case& c : cases) {
        ExactBytes bytes(c.bytes);
        EXPECT_EQ(context.jpegLength(bytes.buffer), c.expected) << c.name;
    }
}

// ---- the codec ----

namespace {

// Decoded RGBA pixels against djpeg's output for the same file: equal colour bytes, alpha 255.
::testing::AssertionResult equals_djpeg(const pixels_t& pixels, const std::string& jpeg) {
    // The comparison is exact, with no tolerance, so the decoder has to use the same transform and
    // chroma upsampling as djpeg.
    Pnm reference;
    if (!parse_pnm(djpeg(jpeg), reference)) return ::testing::AssertionFailure() << "djpeg gave no PNM";
    if (pixels.info.width != reference.width || pixels.info.height != reference.height) {
        return ::testing::AssertionFailure() << "size " << pixels.info.width << "x" << pixels.info.height
                                             << ", djpeg " << reference.width << "x" << reference.height;
    }
    const u8* p = pixels_region_ptr(pixels);
    if (!p) return ::testing::AssertionFailure() << "no pixels";
    const size_t count = size_t(reference.width) * reference.height;
    for (size_t i = 0; i < count; i++) {
        for (u32 c = 0; c < 3; c++) {
            // A grey reference has one byte per pixel, which must appear in all three colour
            // channels. For pixel 10 of a grey file, byte 10 of the reference is compared with
            // decoded bytes 40, 41 and 42; byte 43 is the alpha.
            const u8 expected =
                u8(reference.pixels[i * reference.channels + (reference.channels == 3 ? c : 0)]);
            if (p[i * 4 + c] != expected) {
                return ::testing::AssertionFailure() << "pixel " << i << " channel " << c << " is "
                                                     << int(p[i * 4 + c]) << ", djpeg " << int(expected);
            }
        }
        if (p[i * 4 + 3] != 255)
            return ::testing::AssertionFailure() << "pixel " << i << " alpha " << int(p[i * 4 + 3]);
    }
    return ::testing::AssertionSuccess();
}

} // namespace

class JpegCodecTest : public CoreTest {
protected:
    // The base goes up first and comes down last, so the codec state and the pixels live entirely
    // inside its set-up. If jpeg_init fails, the fatal assertion keeps the test body from running.
    void SetUp() override {
        CoreTest::SetUp();
        ASSERT_TRUE(jpeg_init(m_state));
        pixels_init(m_pixels);
    }
    void TearDown() override {
        pixels_term(m_pixels);
        jpeg_term(m_state);
        CoreTest::TearDown();
    }
    jpegstate_t m_state;
    pixels_t m_pixels;
};

TEST_F(JpegCodecTest, DecodesToRgbaEqualToDjpeg) {
    const std::string ppm = make_ppm(123, 77); // sizes that are no multiple of the MCU
    struct Case {
        const char* name;
        std::string jpeg;
    } cases[] = {
        {"baseline 4:2:0", cjpeg(ppm)},
        {"progressive", cjpeg(ppm, {"-progressive"})},
        {"grey", cjpeg(ppm, {"-grayscale"})},
        {"4:4:4 with restarts", cjpeg(ppm, {"-sample", "1x1", "-restart", "2"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageFormat format = IMAGEFORMAT_TGA;
        // State and pixels are carried from case to case, so each decode also has to replace the
        // previous image. The format starts as TGA to show that the call writes it.
        ASSERT_TRUE(jpeg_decode(m_state, bytes_of(c.jpeg), format, m_pixels));
        EXPECT_EQ(format, IMAGEFORMAT_JPEG);
        EXPECT_EQ(m_pixels.info.width, 123u);
        EXPECT_EQ(m_pixels.info.height, 77u);
        EXPECT_EQ(m_pixels.info.format, PIXELFORMAT_RGBA_8888);
        // ORIENTATION_Count stands for no orientation known: the codec leaves that to its caller,
        // even on a successful decode.
        EXPECT_EQ(m_pixels.info.orientation, ORIENTATION_Count);
        EXPECT_EQ(pixels_num_bytes(m_pixels), 123u * 77u * 4u);
        EXPECT_TRUE(equals_djpeg(m_pixels, c.jpeg));
    }
}

TEST_F(JpegCodecTest, HeaderReadNeedsNoScan) {
    const std::string jpeg = cjpeg(make_ppm(200, 150));
    const size_t scan = marker_offset(jpeg, 0xDA);
    ASSERT_NE(scan, std::string::npos);
    ExactBytes header_only(jpeg.substr(0, scan + 20)); // cut just after the start of the scan
    ImageFormat format = IMAGEFORMAT_TGA;
    pixelinfo_t info;
    pixelinfo_init(info);
    ASSERT_TRUE(jpeg_read_info(m_state, header_only.buffer, format, info));
    EXPECT_EQ(format, IMAGEFORMAT_JPEG);
    EXPECT_EQ(info.width, 200u);
    EXPECT_EQ(info.height, 150u);
    EXPECT_EQ(info.format, PIXELFORMAT_RGBA_8888);
    EXPECT_EQ(info.orientation, ORIENTATION_Count);

    // Without a complete frame header there is nothing to report, and the format stays as it was.
    ExactBytes tables_only(jpeg.substr(0, marker_offset(jpeg, 0xC0)));
    // The read above set this to JPEG. Resetting it makes a write by the failing call visible.
    format = IMAGEFORMAT_TGA;
    EXPECT_FALSE(jpeg_read_info(m_state, tables_only.buffer, format, info));
    EXPECT_EQ(format, IMAGEFORMAT_TGA);
}

TEST_F(JpegCodecTest, BrokenFilesFailAndTheStateDecodesTheNextFile) {
    const std::string ppm = make_ppm(160, 120);
    const std::string good = cjpeg(ppm);
    TempDir dir;
    ASSERT_TRUE(dir.write("photo.ppm", ppm));
    // CMYK has four colour components, which this decoder refuses instead of converting.
    const std::string cmyk = run_tool({"convert", dir.file("photo.ppm"), "-colorspace", "CMYK", "jpeg:-"});
    ASSERT_FALSE(cmyk.empty());
    const std::string progressive = cjpeg(ppm, {"-progressive"});
    const std::string cut = run_tool({"head", "-c", std::to_string(good.size() * 2 / 3)}, good);
    // A second start-of-image marker in the middle of the entropy-coded data.
    const size_t scan = marker_offset(good, 0xDA);
    // The two bytes are overwritten in place, so the file keeps its size and its valid header, and
    // the error turns up only after decoding has begun.
    std::string corrupt = good;
    corrupt.replace(scan + 200, 2, "\xFF\xD8");

    // The level tells two kinds of failure apart. For a file that ends early the library only
    // warns and fills in the rest, and the decode must turn that warning into a failure; the other
    // cases stop on an error of the library.
    struct Case {
        const char* name;
        std::string bytes;
        u32 level;
        const char* line;
    } cases[] = {
        {"cut in the scan", cut, LOGLEVEL_Info, "JPEG: Premature end of JPEG file"},
        {"progressive, cut", progressive.substr(0, progressive.size() * 3 / 4), LOGLEVEL_Info,
         "JPEG: Premature end of JPEG file"},
        {"CMYK", cmyk, LOGLEVEL_Error, "JPEG decoder error"},
        {"corrupt scan", corrupt, LOGLEVEL_Error, "JPEG decoder error"},
        {"empty", "", LOGLEVEL_Error, "JPEG decoder error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LOGCATEGORY_Image);
        ImageFormat format = IMAGEFORMAT_TGA;
        EXPECT_FALSE(jpeg_decode(m_state, bytes_of(c.bytes), format, m_pixels));
        EXPECT_EQ(format, IMAGEFORMAT_TGA) << "the format is written only on success";
        // From the second case on, the pixels still held the good image when the call began. A
        // failure must drop that image too, or a caller could show the wrong picture.
        EXPECT_FALSE(pixels_is_valid(m_pixels)) << "a failed decode leaves no pixels";
        EXPECT_EQ(log.count(c.level, c.line), 1u) << log.text();

        // The same state has to recover fully, since an aborted decode leaves the library halfway
        // through a file.
        ASSERT_TRUE(jpeg_decode(m_state, bytes_of(good), format, m_pixels)) << log.text();
        EXPECT_EQ(format, IMAGEFORMAT_JPEG);
        EXPECT_TRUE(equals_djpeg(m_pixels, good));
    }
}

TEST_F(JpegCodecTest, OtherWarningsAreLoggedAndDoNotFail) {
    // Bytes between two header segments: the library warns about extraneous data and the image
    // is complete.
    const std::string good = cjpeg(make_ppm(64, 48));
    const size_t dqt = marker_offset(good, 0xDB);
    // The three letters sit between two segments, where a marker is expected, which accounts for
    // the "3 extraneous bytes" in the message. The result is compared with the clean file, because
    // no image data changed.
    const std::string padded = good.substr(0, dqt) + "abc" + good.substr(dqt);
    LogCapture log(LOGCATEGORY_Image);
    ImageFormat format = IMAGEFORMAT_Unknown;
    ASSERT_TRUE(jpeg_decode(m_state, bytes_of(padded), format, m_pixels)) << log.text();
    EXPECT_TRUE(equals_djpeg(m_pixels, good));
    const std::vector<std::string> info = log.messages(LOGLEVEL_Info);
    ASSERT_EQ(info.size(), 1u) << log.text();
    EXPECT_EQ(info[0].rfind("JPEG: Corrupt JPEG data: 3 extraneous bytes", 0), 0u) << info[0];
    EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
}

TEST_F(JpegCodecTest, HugeFrameIsRefusedBeforeReservingButItsHeaderReads) {
    // Only the size in the frame header is changed. 65500 x 65500 is 4,290,250,000 pixels, far
    // above the limit of 536,870,912, and would take about 17 GB at four bytes each. Reading the
    // header must still work, as it reserves no pixels.
    const std::string huge = with_frame_size(cjpeg(make_ppm(16, 16)), 65500, 65500);
    pixelinfo_t info;
    pixelinfo_init(info);
    ImageFormat format = IMAGEFORMAT_Unknown;
    ASSERT_TRUE(jpeg_read_info(m_state, bytes_of(huge), format, info));
    EXPECT_EQ(info.width, 65500u);
    EXPECT_EQ(info.height, 65500u);

    LogCapture log(LOGCATEGORY_Image);
    const u64 bytes_before = memory_stat(MEMSTAT_AllocBytes);
    format = IMAGEFORMAT_TGA;
    EXPECT_FALSE(jpeg_decode(m_state, bytes_of(huge), format, m_pixels));
    EXPECT_EQ(format, IMAGEFORMAT_TGA);
    // The bound is 1 MiB, room for the library's own tables but far below the image.
    EXPECT_LT(memory_stat(MEMSTAT_AllocBytes) - bytes_before, 1u << 20) << "pixels were reserved";
    EXPECT_EQ(
        log.count(LOGLEVEL_Error, "JPEG of 65500x65500 pixels is too large to decode (at most 536870912)"),
        1u)
        << log.text();
}

namespace {

// Pixels of the given format filled from the PPM's colours (grey: the green channel).
void fill_from_ppm(pixels_t& pixels, const Pnm& source, PixelFormat format, Orientation orientation) {
    // The caller must have initialised the pixels. They may hold an older image of another size,
    // as in the test that encodes again after a failure.
    ASSERT_TRUE(pixels_alloc(pixels, source.width, source.height, format, orientation));
    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(pixels, nullptr, &stride, &out));
    // One index runs over the whole image, so this relies on rows that follow each other without
    // padding; the stride is fetched but not applied.
    for (size_t i = 0; i < size_t(source.width) * source.height; i++) {
        const u8 r = u8(source.pixels[i * 3]), g = u8(source.pixels[i * 3 + 1]),
                 b = u8(source.pixels[i * 3 + 2]);
        switch (format) {
        case PIXELFORMAT_RGB_888:
            out[i * 3] = r, out[i * 3 + 1] = g, out[i * 3 + 2] = b;
            break;
        case PIXELFORMAT_RGBA_8888:
            // The 7 is a marker value: taken for a colour by mistake, it would push the mean error
            // up. ABGR below has it first in memory, followed by blue, green and red.
            out[i * 4] = r, out[i * 4 + 1] = g, out[i * 4 + 2] = b, out[i * 4 + 3] = 7;
            break;
        case PIXELFORMAT_ABGR_8888:
            out[i * 4] = 7, out[i * 4 + 1] = b, out[i * 4 + 2] = g, out[i * 4 + 3] = r;
            break;
        default:
            out[i] = g;
            break;
        }
    }
    pixels_unlock(pixels);
}

// The payload of the first APP1 segment ("" when there is none).
std::string app1_payload(const std::string& jpeg) {
    const size_t at = marker_offset(jpeg, 0xE1);
    if (at == std::string::npos) return "";
    // The length is stored high byte first and counts its own two bytes. For the 32-byte payload
    // expected of the encoder it is 34, so the payload starts four bytes after the marker and runs
    // for 34 - 2.
    const size_t length = (size_t(u8(jpeg[at + 2])) << 8) | u8(jpeg[at + 3]);
    return jpeg.substr(at + 4, length - 2);
}

// Mean absolute difference of the decoded file against the source colours.
double mean_error(const Pnm& decoded, const Pnm& source, bool grey) {
    double sum = 0;
    const size_t count = size_t(source.width) * source.height;
    for (size_t i = 0; i < count; i++) {
        for (u32 c = 0; c < (grey ? 1u : 3u); c++) {
            // A grey image is compared with the green channel, since that is what the L_8 fill
            // took from the source. The sum is then divided by one value per pixel instead of
            // three.
            const int expected = u8(source.pixels[i * 3 + (grey ? 1 : c)]);
            sum += std::abs(int(u8(decoded.pixels[i * decoded.channels + c])) - expected);
        }
    }
    return sum / double(count * (grey ? 1 : 3));
}

} // namespace

TEST_F(JpegCodecTest, EncodesEveryPixelFormatAtQuality92WithItsOrientation) {
    Pnm source;
    ASSERT_TRUE(parse_pnm(make_ppm(90, 60, 3), source));
    // The last column is the number stored in the file. Rotate90 becomes 6 and Rotate270 becomes
    // 8, while both no rotation and an unknown orientation are written as 1.
    struct Case {
        PixelFormat format;
        Orientation orientation;
        u8 exif_value;
    } cases[] = {
        {PIXELFORMAT_RGB_888, ORIENTATION_Rotate90, 6},
        {PIXELFORMAT_RGBA_8888, ORIENTATION_Count, 1},
        {PIXELFORMAT_ABGR_8888, ORIENTATION_Rotate270, 8},
        {PIXELFORMAT_L_8, ORIENTATION_None, 1},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(PixelFormat_to_string(c.format).cstr);
        pixels_t pixels;
        pixels_init(pixels);
        fill_from_ppm(pixels, source, c.format, c.orientation);
        BufferScope out;
        // These 24 bytes must be replaced, not extended. The stream length check below would see
        // them as surplus before or after the file.
        ASSERT_TRUE(buffer_set(out, "old content that must go", 24));
        ASSERT_TRUE(jpeg_encode(m_state, pixels, out));
        pixels_term(pixels);
        const std::string jpeg = text_of(out);
        EXPECT_EQ(jpeg_stream_length(out), jpeg.size()) << "the buffer holds exactly the file";

        Pnm decoded;
        ASSERT_TRUE(parse_pnm(djpeg(jpeg), decoded));
        EXPECT_EQ(decoded.width, 90u);
        EXPECT_EQ(decoded.height, 60u);
        EXPECT_EQ(decoded.channels, c.format == PIXELFORMAT_L_8 ? 1u : 3u);
        // JPEG loses detail, so the colours are judged on average. Swapped channels or a shifted
        // pixel layout would miss the source by much more than rounding does.
        EXPECT_LT(mean_error(decoded, source, c.format == PIXELFORMAT_L_8), 6.0)
            << "colours or channel order";

        // After "Exif" and two zeros comes a little-endian TIFF header whose directory starts at
        // offset 8. It has one entry: tag 0x0112 (orientation), type 3 (16-bit), count 1, then the
        // value at byte 24 of the payload. The last four zeros say that no further directory
        // follows.
        const u8 expected_app1[32] = {
            'E',  'x',  'i', 'f', 0, 0, 'I', 'I', 42,           0, 8, 0, 0, 0, 1, 0,
            0x12, 0x01, 3,   0,   1, 0, 0,   0,   c.exif_value, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(app1_payload(jpeg), std::string(reinterpret_cast<const char*>(expected_app1), 32));

        ASSERT_TRUE(dir.write("encoded.jpg", jpeg));
        // identify estimates the quality from the quantisation tables, so this reads the setting
        // back from the file itself.
        EXPECT_EQ(run_tool({"identify", "-format", "%Q", dir.file("encoded.jpg")}), "92");
        EXPECT_EQ(run_tool({"exiftool", "-s3", "-n", "-Orientation", dir.file("encoded.jpg")}),
                  std::to_string(c.exif_value) + "\n");
        EXPECT_EQ(run_tool({"identify", "-format", "%[interlace]", dir.file("encoded.jpg")}), "None")
            << "baseline, not progressive";
    }
}

TEST_F(JpegCodecTest, EncodeFailuresLeaveTheOutputUntouched) {
    BufferScope out;
    ASSERT_TRUE(buffer_set(out, "keep", 4));

    pixels_t pixels;
    pixels_init(pixels);
    {
        // No format: reported as a broken precondition.
        expectAssertions();
        AssertCapture asserts;
        EXPECT_FALSE(jpeg_encode(m_state, pixels, out));
        EXPECT_EQ(asserts.count(), 1u);
        EXPECT_NE(asserts.last().find("pixel format RGB_888, RGBA_8888, ABGR_8888 or L_8"), std::string::npos)
            << asserts.last();
    }
    {
        // Wider than a JPEG can be: the library refuses it.
        ASSERT_TRUE(pixels_alloc(pixels, 70000, 1, PIXELFORMAT_L_8, ORIENTATION_None));
        // The row is never filled, because the library rejects the width of 70000 before it looks
        // at a pixel.
        u64 stride = 0;
        u8* row = nullptr;
        ASSERT_TRUE(pixels_lock(pixels, nullptr, &stride, &row));
        pixels_unlock(pixels);
        LogCapture log(LOGCATEGORY_Image);
        EXPECT_FALSE(jpeg_encode(m_state, pixels, out));
        // A failure gives two lines: a general one at error level, with the same wording for
        // encoding as for decoding, and the library's own text at info level.
        EXPECT_EQ(log.count(LOGLEVEL_Error, "JPEG decoder error"), 1u) << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Info, "JPEG: Maximum supported image dimension is 65500 pixels"), 1u)
            << log.text();
    }
    // This holds after both failures, so the encoder may hand over its result only once the file
    // is complete.
    EXPECT_EQ(text_of(out), "keep");

    // The same state encodes the next image.
    Pnm source;
    ASSERT_TRUE(parse_pnm(make_ppm(8, 8), source));
    fill_from_ppm(pixels, source, PIXELFORMAT_RGB_888, ORIENTATION_None);
    ASSERT_TRUE(jpeg_encode(m_state, pixels, out));
    EXPECT_EQ(jpeg_stream_length(out), buffer_num_bytes(out));
    pixels_term(pixels);
}

namespace {

// The file with a segment (marker and payload) put in right after the end of its first APP1.
std::string with_segment_after_app1(const std::string& jpeg, u8 marker, const std::string& payload) {
    const size_t at = marker_offset(jpeg, 0xE1);
    if (at == std::string::npos) return "";
    // The segment ends two marker bytes plus its stored length after the marker. With a length of
    // 34 that is 36 bytes on, exactly where the next marker begins.
    const size_t end = at + 2 + ((size_t(u8(jpeg[at + 2])) << 8) | u8(jpeg[at + 3]));
    // The stored length has 16 bits and includes itself, so a payload may have at most 65533
    // bytes.
    const size_t length = payload.size() + 2;
    std::string segment = {char(0xFF), char(marker), char(length >> 8), char(length & 0xFF)};
    return jpeg.substr(0, end) + segment + payload + jpeg.substr(end);
}

// The orientation the metadata engine reads from the file; ORIENTATION_Count when it reads none.
Orientation engine_orientation(const std::string& jpeg) {
    exif_t exif;
    exif_init(exif);
    const ExactBytes bytes(jpeg);
    const Orientation found = exif_read(exif, bytes.buffer) ? exif.orientation : ORIENTATION_Count;
    exif_term(exif);
    return found;
}

// The orientation a decode through the image context gives the pixels.
Orientation decoded_orientation(const std::string& jpeg) {
    ImageContext context(true);
    const ExactBytes bytes(jpeg);
    ImageFormat format = IMAGEFORMAT_Unknown;
    pixels_t pixels;
    pixels_init(pixels);
    // A failed decode returns 0xFF, so it cannot be mistaken for ORIENTATION_Count, the answer for
    // a file without an orientation.
    const Orientation found =
        context.decode(bytes.buffer, format, pixels) ? pixels.info.orientation : Orientation(0xFF);
    pixels_term(pixels);
    return found;
}

} // namespace

TEST_F(JpegCodecTest, OwnFilesGiveTheOrientationTheMetadataEngineReads) {
    Pnm source;
    ASSERT_TRUE(parse_pnm(make_ppm(24, 16, 5), source));
    std::string encoded[ORIENTATION_Count];
    // Three readers must agree on a file written by the encoder: jpeg_own_orientation, which knows
    // the encoder's exact layout, the metadata engine, and a full decode through the image
    // context. A change to the encoder's EXIF segment has to keep all three in step.
    for (u32 o = 0; o < ORIENTATION_Count; o++) {
        const Orientation orientation = Orientation(o);
        SCOPED_TRACE(Orientation_to_string(orientation).cstr);
        pixels_t pixels;
        pixels_init(pixels);
        fill_from_ppm(pixels, source, PIXELFORMAT_RGB_888, orientation);
        BufferScope out;
        ASSERT_TRUE(jpeg_encode(m_state, pixels, out));
        pixels_term(pixels);
        encoded[o] = text_of(out);
        const ExactBytes bytes(encoded[o]);
        EXPECT_EQ(int(jpeg_own_orientation(bytes.buffer)), int(orientation));
        EXPECT_EQ(int(engine_orientation(encoded[o])), int(orientation));
        EXPECT_EQ(int(decoded_orientation(encoded[o])), int(orientation));
    }

    // Files not shaped as the encoder writes them are left to the metadata engine: the decode gives
    // what it reads.
    const std::string own = encoded[ORIENTATION_Rotate180]; // EXIF value 3
    // Four bytes of marker and length, then 24 bytes of payload, lead to the orientation value.
    // The check after it catches a changed layout before the patches below hit a wrong byte.
    const size_t value_at = marker_offset(own, 0xE1) + 4 + 24;
    ASSERT_EQ(u8(own[value_at]), 3);
    auto with_value = [&](u8 value) {
        std::string jpeg = own;
        jpeg[value_at] = char(value);
        return jpeg;
    };
    std::string big_endian = own;
    // Only the byte order mark changes and the fields stay little-endian, so the directory no
    // longer reads consistently. What the engine makes of it is not fixed here, only that the
    // decode agrees.
    big_endian.replace(value_at - 24 + 6, 2, "MM");
    // The zero is added as a character because it ends the packet's identifier; inside the literal
    // it would have cut the string short.
    const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/") + '\0' +
                            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
                            "rdf:about=\"\" xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\" "
                            "tiff:Orientation=\"6\"/></rdf:RDF></x:xmpmeta>";
    const std::string own_app1 = app1_payload(own);
    // In every case jpeg_own_orientation must answer ORIENTATION_Count, as it may speak only for
    // files it recognises completely. Values 0 and 9 lie outside the EXIF range of 1 to 8, and
    // extra segments could hold a second orientation. The two cut files cannot be decoded, so for
    // them the comparison with the engine is skipped.
    struct Case {
        const char* name;
        std::string jpeg;
        bool decodes;
    } cases[] = {
        {"value 0", with_value(0), true},
        {"value 9", with_value(9), true},
        {"big-endian directory", big_endian, true},
        {"an XMP packet after it", with_segment_after_app1(own, 0xE1, xmp), true},
        {"the segment twice", with_segment_after_app1(own, 0xE1, own_app1), true},
        {"a colour profile segment", with_segment_after_app1(own, 0xE2, "ICC_PROFILE"), true},
        {"another writer's file", cjpeg(make_ppm(24, 16, 5)), true},
        {"cut inside the segment", own.substr(0, value_at), false},
        {"cut before the scan", own.substr(0, marker_offset(own, 0xDA) + 2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.jpeg.empty());
        const ExactBytes bytes(c.jpeg);
        EXPECT_EQ(int(jpeg_own_orientation(bytes.buffer)), int(ORIENTATION_Count));
        if (c.decodes) {
            EXPECT_EQ(int(decoded_orientation(c.jpeg)), int(engine_orientation(c.jpeg)));
        }
    }
    // The EXIF value is 3 and the XMP packet says 6, so the result shows which of them wins. The
    // comparison in the loop would also pass if both sides picked the XMP value.
    EXPECT_EQ(int(decoded_orientation(with_segment_after_app1(own, 0xE1, xmp))), int(ORIENTATION_Rotate180))
        << "the file's EXIF comes before its XMP";
}
