/*
 * Tests reading of camera raw files, from generated DNGs to hostile input. The fixture builds a
 * DNG around a JPEG preview, lets exiftool add shooting values, and uses raw-identify and djpeg as
 * independent references. Decoding must show the preview while reading the info must describe the
 * raw image, so the two differ in size. Further tests feed bitmaps, noise and foreign signatures
 * to the single decoders and to ImageContext, which tries them in turn. The last ones check how
 * camera numbers become EXIF text, without any file.
 */
#include "qm/image/raw.h"

#include "qm/core/buffer.h"
#include "qm/core/string.h"
#include "qm/image/cr3.h"
#include "qm/image/exif.h"
#include "qm/image/imagecontext.h"
#include "qm/image/opencv.h"
#include "qm/image/pixels.h"
#include "rawfiles.h"
#include "support/core_fixture.h"
#include "support/filetext.h"
#include "support/tempdir.h"
#include "testimages.h"
#include "imagebytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <limits>
#include <memory>
#include <random>

using namespace qm;
using namespace qm::test;

namespace {

// An unset string has a null cstr, which std::string must not be given, so it reads as empty.
std::string text(const string_t& s) {
    return s.cstr ? std::string(s.cstr, s.length) : std::string();
}

// The local time zone for the scope (TZ, re-read by the C library).
class ScopedTimeZone {
public:
    // m_env is built before the body runs, so tzset() already sees the new TZ.
    explicit ScopedTimeZone(const char* zone) : m_env("TZ", std::string(zone)) { tzset(); }
    ~ScopedTimeZone() { tzset(); }

private:
    ScopedEnv m_env;
};

class RawTest : public CoreTest {
protected:
    // JPEG loses detail, so the reference is djpeg's output for the preview, not the PPM it was
    // made from.
    void SetUp() override {
        CoreTest::SetUp();
        preview = cjpeg(make_ppm(64, 48, 11));
        ASSERT_FALSE(preview.empty());
        ASSERT_TRUE(parse_pnm(djpeg(preview), preview_pnm));
    }
    // A DNG with the JPEG preview and the given orientation, with shooting values written by
    // exiftool.
    std::string dng(u16 orientation) {
        // Each call replaces photo.dng, so outside tools run afterwards see the latest one.
        // exiftool edits the file on disk, which is why it is read back rather than returned from
        // memory. A failed write or read gives an empty string, which callers need to check.
        DngOptions o{preview, 64, 48, orientation};
        if (!dir.write("photo.dng", make_dng(o))) return std::string();
        run_tool({"exiftool", "-q", "-overwrite_original", "-DateTimeOriginal=2024:05:01 10:20:30",
                  "-FNumber=5.6", "-ExposureTime=1/250", "-ISO=400", "-FocalLength=50",
                  dir.file("photo.dng")});
        return dir.read("photo.dng").value_or("");
    }
    TempDir dir;
    std::string preview;
    Pnm preview_pnm;
};

} // namespace

TEST_F(RawTest, GeneratedDngIsReadByTheOutsideTools) {
    const std::string file = dng(1);
    ASSERT_FALSE(file.empty());
    // The preview must come back byte for byte, which shows that the generated file embeds the
    // JPEG unchanged.
    EXPECT_EQ(run_tool({"exiftool", "-b", "-PreviewImage", dir.file("photo.dng")}), preview);
    const std::string identify = run_tool({"raw-identify", "-v", dir.file("photo.dng")});
    // The preview is 64 x 48 and the raw image 32 x 24, so a size alone tells which of the two was
    // read.
    EXPECT_NE(identify.find("Thumb size:    64 x 48"), std::string::npos) << identify;
    EXPECT_NE(identify.find("Image size:    32 x 24"), std::string::npos) << identify;
}

TEST_F(RawTest, DecodeShowsThePreviewAndReadInfoTheRawImage) {
    // The EXIF date written by the fixture names no zone, so the zone is fixed to keep the
    // expected date independent of the machine.
    const ScopedTimeZone zone("UTC");
    // The flip numbers are not the TIFF ones: TIFF 8 is flip 5, and TIFF 5 is flip 4. The mirrored
    // orientations 5 and 7 have flips of their own but are reported as ORIENTATION_None; only the
    // three rotations are carried over.
    struct Case {
        u16 tiff_orientation;
        int flip; // as raw-identify reports it
        Orientation orientation;
    } cases[] = {
        {1, 0, ORIENTATION_None},      {3, 3, ORIENTATION_Rotate180}, {6, 6, ORIENTATION_Rotate90},
        {8, 5, ORIENTATION_Rotate270}, {5, 4, ORIENTATION_None},      {7, 7, ORIENTATION_None},
    };
    ImageContext context(true);
    for (const Case& c : cases) {
        SCOPED_TRACE("TIFF orientation " + std::to_string(c.tiff_orientation));
        const std::string file = dng(c.tiff_orientation);
        ASSERT_FALSE(file.empty());
        const std::string identify = run_tool({"raw-identify", "-v", dir.file("photo.dng")});
        // The newline ends the match, so the whole number has to agree and not just its first
        // digit.
        EXPECT_NE(identify.find("Image flip: " + std::to_string(c.flip) + "\n"), std::string::npos)
            << identify;
        ExactBytes bytes(file);

        pixels_t pixels;
        pixels_init(pixels);
        ImageFormat format = IMAGEFORMAT_Unknown;
        // Decode takes the embedded preview, hence 64 x 48, but the orientation comes from the
        // DNG.
        ASSERT_TRUE(context.decode(bytes.buffer, format, pixels));
        EXPECT_EQ(format, IMAGEFORMAT_Raw);
        EXPECT_EQ(pixels.info.width, 64u);
        EXPECT_EQ(pixels.info.height, 48u);
        EXPECT_EQ(pixels.info.format, PIXELFORMAT_RGBA_8888);
        EXPECT_EQ(pixels.info.orientation, c.orientation);
        EXPECT_TRUE(rgb_of(pixels) == preview_pnm.pixels) << "pixels differ from djpeg's";
        pixels_term(pixels);

        pixelinfo_t info;
        exif_t exif;
        exif_init(exif);
        // Reset so that readInfo has to report the format itself instead of inheriting it from
        // decode.
        format = IMAGEFORMAT_Unknown;
        ASSERT_TRUE(context.readInfo(bytes.buffer, format, info, exif));
        EXPECT_EQ(format, IMAGEFORMAT_Raw);
        // Unlike decode, readInfo gives the size of the raw image, both in the pixel info and in
        // the EXIF record.
        EXPECT_EQ(info.width, DNG_RAW_WIDTH);
        EXPECT_EQ(info.height, DNG_RAW_HEIGHT);
        EXPECT_EQ(info.format, PIXELFORMAT_RGBA_8888);
        EXPECT_EQ(info.orientation, c.orientation);
        EXPECT_TRUE(exif_is_valid(exif));
        EXPECT_EQ(exif.width, DNG_RAW_WIDTH);
        EXPECT_EQ(exif.height, DNG_RAW_HEIGHT);
        EXPECT_EQ(exif_orientation(exif), c.orientation);
        EXPECT_EQ(text(exif_date_time(exif)), "20240501 10:20:30.000");
        EXPECT_EQ(text(exif_aperture(exif)), "5.6");
        EXPECT_EQ(text(exif_shutter_speed(exif)), "1/250");
        EXPECT_EQ(text(exif_iso(exif)), "400");
        EXPECT_EQ(text(exif_focal_length(exif)), "50");
        exif_term(exif);
    }
}

TEST_F(RawTest, BitmapThumbnailFallsThroughToOpenCv) {
    // IFD0 holds uncompressed RGB samples: LibRaw's thumbnail is a bitmap, which the raw step
    // refuses; OpenCV then reads IFD0 as a plain TIFF.
    std::string samples;
    // The step of 7 modulo 251 gives neighbouring rows different bytes: row 1 starts at i = 192,
    // where 1344 % 251 = 89, while row 0 starts at 0. A decoder that shifts or repeats rows is
    // therefore caught.
    for (u32 i = 0; i < 64 * 48 * 3; i++)
        samples += char((i * 7) % 251);
    DngOptions o{samples, 64, 48, 1, true};
    ExactBytes bytes(make_dng(o));

    rawstate_t raw;
    ASSERT_TRUE(raw_init(raw));
    pixels_t pixels;
    pixels_init(pixels);
    ImageFormat format = IMAGEFORMAT_Unknown;
    // Called directly first, to show that the raw step itself refuses the file. ImageContext hides
    // such a refusal by moving on to the next decoder.
    EXPECT_FALSE(raw_decode(raw, bytes.buffer, format, pixels));
    raw_term(raw);

    ImageContext context(true);
    ASSERT_TRUE(context.decode(bytes.buffer, format, pixels));
    // The OpenCV path succeeds without naming a format, so success has to be read from the return
    // value. RGB_888 also sets it apart from the preview path, which gives RGBA_8888.
    EXPECT_EQ(format, IMAGEFORMAT_Unknown);
    EXPECT_EQ(pixels.info.format, PIXELFORMAT_RGB_888);
    EXPECT_EQ(pixels.info.width, 64u);
    EXPECT_EQ(pixels.info.height, 48u);
    EXPECT_TRUE(rgb_of(pixels) == samples) << "pixels differ from IFD0's samples";
    pixels_term(pixels);
}

TEST_F(RawTest, WithoutAHandleBothOperationsFail) {
    const std::string file = dng(1);
    ExactBytes bytes(file);
    // raw_init is never called here, so there is nothing for raw_term to release at the end.
    rawstate_t raw; // zero-initialised: no LibRaw handle
    pixels_t pixels;
    pixels_init(pixels);
    pixelinfo_t info;
    exif_t exif;
    exif_init(exif);
    ImageFormat format = IMAGEFORMAT_Unknown;
    EXPECT_FALSE(raw_decode(raw, bytes.buffer, format, pixels));
    EXPECT_FALSE(raw_read_info(raw, bytes.buffer, format, info, exif));
    EXPECT_EQ(format, IMAGEFORMAT_Unknown);
    exif_term(exif);
    pixels_term(pixels);
}

TEST_F(RawTest, FlipCodesMapToOrientations) {
    // Only 3, 5 and 6 are plain rotations. Mirrored flips, 90 and -1 give ORIENTATION_None, so an
    // odd value leaves the image as stored instead of making it fail.
    struct Case {
        int flip;
        Orientation orientation;
    } cases[] = {
        {0, ORIENTATION_None},      {1, ORIENTATION_None},  {2, ORIENTATION_None},
        {3, ORIENTATION_Rotate180}, {4, ORIENTATION_None},  {5, ORIENTATION_Rotate270},
        {6, ORIENTATION_Rotate90},  {7, ORIENTATION_None},  {8, ORIENTATION_None},
        {90, ORIENTATION_None},     {-1, ORIENTATION_None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(raw_flip_orientation(c.flip), c.orientation) << "flip " << c.flip;
}

TEST_F(RawTest, RandomBytesFailInEveryDecoder) {
    // The same two states serve all twenty rounds, so a refused file must not leave them unable to
    // take the next one.
    rawstate_t raw;
    ASSERT_TRUE(raw_init(raw));
    cr3state_t cr3;
    cr3_init(cr3);
    ImageContext context(true);
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(51);
    for (size_t size : {1u, 7u, 64u, 4096u, 100000u}) {
        for (int round = 0; round < 4; round++) {
            std::string noise(size, '\0');
            for (char& c : noise)
                c = char(random());
            // Round 0 stays pure noise; the others get a known signature so that the input passes
            // the first check and reaches deeper parsing. Sizes 1 and 7 are too short for that and
            // stay noise. The length is passed because the literal contains a NUL.
            if (round == 1 && size >= 8) noise.replace(0, 4, "II*\0", 4); // looks like a TIFF
            // The literal is split because the f of "ftyp" is a hex digit and would otherwise be
            // read as part of \x18.
            if (round == 2 && size >= 8)
                noise.replace(0, 8,
                              "\0\0\0\x18"
                              "ftyp",
                              8);                                            // like a CR3
            if (round == 3 && size >= 8) noise.replace(0, 2, "\xFF\xD8", 2); // like a JPEG
            SCOPED_TRACE("size " + std::to_string(size) + " round " + std::to_string(round));
            ExactBytes bytes(noise);
            pixels_t pixels;
            pixels_init(pixels);
            pixelinfo_t info;
            exif_t exif;
            exif_init(exif);
            ImageFormat format = IMAGEFORMAT_Unknown;
            // Decoders must turn a library's exceptions into a false result. All seven calls share
            // the outputs, so each one also has to cope with what the refusal before it left
            // behind.
            EXPECT_NO_THROW({
                EXPECT_FALSE(raw_decode(raw, bytes.buffer, format, pixels));
                EXPECT_FALSE(raw_read_info(raw, bytes.buffer, format, info, exif));
                EXPECT_FALSE(cr3_decode(cr3, bytes.buffer, format, pixels));
                EXPECT_FALSE(cr3_read_info(cr3, bytes.buffer, format, info, exif));
                EXPECT_FALSE(ocv_decode(bytes.buffer, format, pixels));
                EXPECT_FALSE(context.decode(bytes.buffer, format, pixels));
                EXPECT_FALSE(context.readInfo(bytes.buffer, format, info, exif));
            });
            exif_term(exif);
            pixels_term(pixels);
        }
    }
    cr3_term(cr3);
    raw_term(raw);
}

TEST_F(RawTest, LibRawIsGivenOnlyRawFilesOfAKnownKind) {
    // Little-endian and big-endian TIFF heads and their raw variants are accepted from 8 bytes on.
    // The correct signature "II*\0" alone is refused, since 4 bytes leave no room for the offset
    // of the first directory. Boxed files starting with "ftyp" are refused whatever their brand.
    struct Case {
        std::string head;
        bool known;
    } cases[] = {
        {std::string("II*\0\x08\0\0\0", 8), true},
        {std::string("MM\0*\0\0\0\x08", 8), true},
        {std::string("IIU\0\x08\0\0\0", 8), true},
        {std::string("IIRO\x08\0\0\0", 8), true},
        {std::string("MMOR\0\0\0\x08", 8), true},
        {std::string("II\x1a\0\0\0HEAPCCDR", 14), true},
        {"FUJIFILMCCD-RAW 0201", true},
        {std::string("\0\0\0\x18"
                     "ftypcrx \0\0\0\x01",
                     16),
         false}, // CR3: the box walker's
        {std::string("\0\0\0\x14"
                     "ftypqt  \0\0\0\0",
                     16),
         false},
        {"RIFF\x1a\0\0\0WEBPVP8L", false},
        {"\x89PNG\r\n\x1a\n", false},
        {std::string("II*\0", 4), false}, // too short to be a file
        {"", false},
    };
    for (const Case& c : cases) {
        ExactBytes bytes(c.head);
        EXPECT_EQ(raw_format_is_known(bytes.buffer), c.known) << "head \"" << c.head << "\"";
    }
}

// A CR3 whose boxes nest without end once made LibRaw's own CR3 parser run for many seconds; the
// file now reaches only the program's bounded box walker, and every decoder refuses it at once.
TEST_F(RawTest, NestedCr3BoxesNeverReachLibRaw) {
    const std::string file = read_file(QM_TEST_DATA "/fuzz/image/cr3-libraw-stall");
    // An unreadable test file would give empty input, which is refused as well, so the test would
    // pass without proving anything.
    ASSERT_FALSE(file.empty());
    ExactBytes bytes(file);
    rawstate_t raw;
    ASSERT_TRUE(raw_init(raw));
    pixelinfo_t info;
    exif_t exif;
    exif_init(exif);
    ImageFormat format = IMAGEFORMAT_Unknown;
    // Tried on the raw step alone and then through ImageContext, because the context's later
    // decoders must refuse the file too.
    EXPECT_FALSE(raw_read_info(raw, bytes.buffer, format, info, exif));
    ImageContext context(true);
    EXPECT_FALSE(context.readInfo(bytes.buffer, format, info, exif));
    EXPECT_EQ(format, IMAGEFORMAT_Unknown);
    exif_term(exif);
    raw_term(raw);
}

// Needs no generated DNG and no outside tools: these tests pass numbers straight to the EXIF
// functions.
class ExifValuesTest : public CoreTest {};

TEST_F(ExifValuesTest, ShutterSpeedsReadAsPhotographersWriteThem) {
    // Times below one second become 1 over the reciprocal: 0.004 gives 1/250, and 0.3 gives 1/3.3
    // from 3.33. From one second on the number itself is shown. One decimal is kept at most, and
    // it is dropped close to a whole number, so 1.05 reads 1 while 2.5 stays.
    struct Case {
        f64 seconds;
        const char* text;
    } cases[] = {
        {0.004, "1/250"},
        {1.0 / 3.0, "1/3"},
        {0.5, "1/2"},
        {2.0, "2"},
        {2.5, "2.5"},
        {0.625, "1/1.6"},
        {0.3, "1/3.3"},
        {1.05, "1"},
        {30.0, "30"},
        // LibRaw keeps times as floats; widened to double they lie just below the fraction.
        {f64(1.0f / 1600.0f), "1/1600"},
        {f64(1.0f / 3200.0f), "1/3200"},
        {f64(1.0f / 6400.0f), "1/6400"},
        {f64(1.0f / 8000.0f), "1/8000"},
        {f64(1.0f / 250.0f), "1/250"},
        // Nothing to show: unknown, below the resolution, negative, not finite, beyond 32 bits.
        {0.0, ""},
        {1e-12, ""},
        {-0.004, ""},
        {std::nan(""), ""},
        {std::numeric_limits<f64>::infinity(), ""},
        {-std::numeric_limits<f64>::infinity(), ""},
        {5e9, ""},
    };
    // One string serves every case, so the empty results also prove that old text is cleared: 0.0
    // comes right after a case that wrote 1/250.
    string_t out;
    string_init(out);
    for (const Case& c : cases) {
        exif_format_shutter_speed(out, c.seconds);
        EXPECT_EQ(text(out), c.text) << "seconds " << c.seconds;
    }
    string_term(out);
}

TEST_F(ExifValuesTest, CameraValuesFillTheRecord) {
    // 1714558830 seconds after the epoch is 10:20:30 on 1 May 2024 in UTC; another zone could
    // shift the text.
    const ScopedTimeZone zone("UTC");
    const f64 nan = std::nan("");
    const f64 inf = std::numeric_limits<f64>::infinity();
    // Zero means different things by field: a shutter time of 0 has no reciprocal and stays empty,
    // aperture, ISO and focal length show 0, and a time of 0 gives no date. ISO drops its
    // fraction, 100.9 to 100, while 2.95 goes to 3 and 35.05 to 35.
    struct Case {
        const char* name;
        s64 time;
        f64 aperture, shutter, iso, focal;
        const char *date, *aperture_text, *shutter_text, *iso_text, *focal_text;
    } cases[] = {
        {"typical", 1714558830, 5.6, 0.004, 400, 50, "20240501 10:20:30.000", "5.6", "1/250", "400", "50"},
        {"near whole numbers", 1714558830, 2.95, 2.0, 100.9, 35.05, "20240501 10:20:30.000", "3", "2", "100",
         "35"},
        {"floats from LibRaw", 0, f64(2.8f), f64(1.0f / 3200.0f), f64(12800.0f), f64(70.0f), "", "2.8",
         "1/3200", "12800", "70"},
        {"negative", 1714558830, -1, -1, -1, -1, "20240501 10:20:30.000", "", "", "", ""},
        {"not finite", 1714558830, nan, inf, nan, -inf, "20240501 10:20:30.000", "", "", "", ""},
        {"beyond 32 bits", 1714558830, 5e9, 5e9, 5e9, 5e9, "20240501 10:20:30.000", "", "", "", ""},
        {"unknown exposure", 1714558830, 0, 0, 0, 0, "20240501 10:20:30.000", "0", "", "0", "0"},
    };
    exif_t exif;
    exif_init(exif);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record is refilled without a reset, so a value that cannot be shown must erase the
        // text of the case before it.
        exif_set_values(exif, 6000, 4000, ORIENTATION_Rotate90, c.time, c.aperture, c.shutter, c.iso,
                        c.focal);
        // Unusable camera values blank only their own text; the record stays valid because its
        // size and orientation are still good.
        EXPECT_TRUE(exif_is_valid(exif));
        EXPECT_EQ(exif.width, 6000u);
        EXPECT_EQ(exif.height, 4000u);
        EXPECT_EQ(exif_orientation(exif), ORIENTATION_Rotate90);
        EXPECT_EQ(text(exif_date_time(exif)), c.date);
        EXPECT_EQ(text(exif_aperture(exif)), c.aperture_text);
        EXPECT_EQ(text(exif_shutter_speed(exif)), c.shutter_text);
        EXPECT_EQ(text(exif_iso(exif)), c.iso_text);
        EXPECT_EQ(text(exif_focal_length(exif)), c.focal_text);
        // exif_set_values takes no rating, so filling in the camera values must leave it at 0.
        EXPECT_EQ(exif_rating(exif), 0u);
    }
    exif_term(exif);
}
