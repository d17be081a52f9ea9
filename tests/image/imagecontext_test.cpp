/*
 * Runs the image context on real JPEGs, made and decoded for reference by external tools, and
 * compares the pixels byte for byte. A context is a handle to state that belongs to its thread, so
 * several handles in one thread work on the same decoder. The tests follow that state from closed
 * to open, through failed decodes and on to the next good one, and in two threads at once. Address
 * sanitizer builds also check that it is freed when its thread ends.
 */
#include "qm/image/imagecontext.h"

#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/image/exif.h"
#include "qm/image/image.h"
#include "qm/image/pixels.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "testimages.h"
#include "imagebytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using namespace qm;
using namespace qm::test;

namespace {

// The RGBA bytes djpeg gives for a JPEG (alpha 255).
std::string djpeg_rgba(const std::string& jpeg) {
    Pnm pnm;
    EXPECT_TRUE(parse_pnm(djpeg(jpeg), pnm));
    std::string rgba;
    for (size_t i = 0; i < size_t(pnm.width) * pnm.height; i++) {
        // A grey image has one channel, which is repeated for red, green and blue to match the
        // decoder's RGBA output.
        for (u32 c = 0; c < 3; c++)
            rgba += pnm.pixels[i * pnm.channels + (pnm.channels == 3 ? c : 0)];
        rgba += char(255);
    }
    return rgba;
}

} // namespace

class ImageContextTest : public CoreTest {};

TEST_F(ImageContextTest, HandleWithoutOpenFlagLeavesAFreshThreadClosed) {
    const std::string jpeg = cjpeg(make_ppm(20, 10));
    std::thread([&] {
        context_init();
        {
            // The inner block ends the life of the handles before context_term closes down the
            // thread's context.
            AssertCapture asserts;
            ImageContext closed(false);
            pixels_t pixels;
            pixels_init(pixels);
            ImageFormat format = IMAGEFORMAT_TGA;
            // A handle made with false opens nothing, so decoding asserts and fails without a
            // crash.
            EXPECT_FALSE(closed.decode(bytes_of(jpeg), format, pixels)) << "the state must still be closed";
            EXPECT_EQ(asserts.count(), 1u);
            EXPECT_NE(asserts.last().find("m_tls.is_open"), std::string::npos) << asserts.last();

            ImageContext first(true); // opens the thread's state, which the first handle shares
            // The same handle now works without having been opened itself: opening is a property
            // of the thread, not of the handle.
            EXPECT_TRUE(closed.decode(bytes_of(jpeg), format, pixels));
            EXPECT_EQ(format, IMAGEFORMAT_JPEG);
            EXPECT_EQ(pixels.info.width, 20u);
            // The count is still the 1 from the closed decode, so neither opening nor decoding
            // asserted.
            EXPECT_EQ(asserts.count(), 1u) << asserts.last();
            pixels_term(pixels);
        }
        context_term();
    }).join();
}

TEST_F(ImageContextTest, DecodesAJpegWithoutMetadataAsUnsetOrientation) {
    const std::string jpeg = cjpeg(make_ppm(41, 29));
    image_t image;
    image_init(image);
    ASSERT_TRUE(image_load(image, bytes_of(jpeg)));
    EXPECT_EQ(image_format(image), IMAGEFORMAT_JPEG);
    EXPECT_EQ(image_pixelinfo(image).format, PIXELFORMAT_RGBA_8888);
    // ORIENTATION_Count marks an orientation that the file does not give; it is no orientation to
    // apply.
    EXPECT_EQ(image_pixelinfo(image).orientation, ORIENTATION_Count);
    // The match is exact, so the decoder has to reconstruct and convert colours just as djpeg
    // does.
    EXPECT_EQ(pixel_buffer_bytes(image_pixels(image)), djpeg_rgba(jpeg));

    // Encoded again and decoded: the same size and nearly the same colours.
    BufferScope encoded;
    ASSERT_TRUE(image_encode(image, encoded));
    image_t again;
    image_init(again);
    ASSERT_TRUE(image_load(again, encoded));
    EXPECT_EQ(image_pixelinfo(again).width, 41u);
    EXPECT_EQ(image_pixelinfo(again).height, 29u);
    image_term(again);
    image_term(image);
}

TEST_F(ImageContextTest, ReadInfoGivesTheHeaderAndEmptiesTheMetadata) {
    const std::string jpeg = cjpeg(make_ppm(300, 200));
    ImageContext context(true);
    exif_t exif;
    exif_init(exif);
    // Filled by hand so that leftovers show: a JPEG without metadata must reset these values, not
    // merely leave them unwritten.
    exif.valid = true;
    exif.rating = 4;
    string_copy_cstr(exif.iso, "400");

    ImageFormat format = IMAGEFORMAT_Unknown;
    pixelinfo_t info;
    pixelinfo_init(info);
    ASSERT_TRUE(context.readInfo(bytes_of(jpeg), format, info, exif));
    EXPECT_EQ(format, IMAGEFORMAT_JPEG);
    EXPECT_EQ(info.width, 300u);
    EXPECT_EQ(info.height, 200u);
    EXPECT_EQ(info.format, PIXELFORMAT_RGBA_8888);
    EXPECT_EQ(info.orientation, ORIENTATION_Count);
    EXPECT_FALSE(exif_is_valid(exif)) << "the old metadata must be gone";
    EXPECT_EQ(exif_rating(exif), 0u);
    EXPECT_TRUE(string_is_empty(exif_iso(exif)));

    format = IMAGEFORMAT_TGA;
    // A failed readInfo leaves the caller's format untouched, while a failed decode sets it to
    // Unknown, as the broken JPEG test expects.
    EXPECT_FALSE(context.readInfo(bytes_of("not an image"), format, info, exif));
    EXPECT_EQ(format, IMAGEFORMAT_TGA);
    exif_term(exif);
}

TEST_F(ImageContextTest, BrokenJpegsGoPastTheJpegDecoderAndTheStateGoesOn) {
    const std::string ppm = make_ppm(160, 120, 5);
    const std::string good = cjpeg(ppm);
    TempDir dir;
    ASSERT_TRUE(dir.write("photo.ppm", ppm));
    std::string corrupt = good;
    // Two bytes are overwritten in place, so the length stays the same and the decoder reaches the
    // damage after a valid start.
    corrupt.replace(good.size() / 2, 2, "\xFF\xC0"); // a second frame header inside the scan
    struct Case {
        const char* name;
        std::string bytes;
        const char* jpeg_line;
    } cases[] = {
        {"cut in the scan", run_tool({"head", "-c", std::to_string(good.size() / 2)}, good),
         "JPEG: Premature end of JPEG file"},
        {"CMYK", run_tool({"convert", dir.file("photo.ppm"), "-colorspace", "CMYK", "jpeg:-"}),
         "JPEG: Unsupported color conversion request"},
        {"corrupt scan", corrupt, "JPEG: Invalid JPEG file structure: two SOF markers"},
    };
    // One context and one pixels_t serve all the cases, so whatever a failure leaves behind would
    // disturb the next decode.
    ImageContext context(true);
    pixels_t pixels;
    pixels_init(pixels);
    const std::string expected = djpeg_rgba(good);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        // Neither outcome should leave this start value in place unnoticed: a failure has to
        // overwrite it with Unknown.
        ImageFormat format = IMAGEFORMAT_TGA;
        LogCapture log(LOGCATEGORY_Image);
        if (context.decode(bytes_of(c.bytes), format, pixels)) {
            // Only a later decoder of the dispatch may take it; the JPEG decoder never does.
            EXPECT_NE(format, IMAGEFORMAT_JPEG);
        } else {
            EXPECT_EQ(format, IMAGEFORMAT_Unknown);
            EXPECT_FALSE(pixels_is_valid(pixels));
        }
        // The line must appear exactly once, whether or not another decoder then accepts the
        // bytes.
        EXPECT_EQ(log.count(LOGLEVEL_Info, c.jpeg_line), 1u)
            << "the JPEG decoder must have failed: " << log.text();
        // A good file straight after the failure shows that the JPEG state was reset; a stale
        // error or half-read header would spoil these pixels.
        ASSERT_TRUE(context.decode(bytes_of(good), format, pixels));
        EXPECT_EQ(pixel_buffer_bytes(pixels), expected);
    }
    pixels_term(pixels);
}

TEST_F(ImageContextTest, ThreadsDecodeAtOnceWithTheirOwnStates) {
    // The sizes are swapped and the second file is progressive, so the threads need different
    // decoder buffers and mixed-up state would change the pixels.
    const std::string jpegs[2] = {cjpeg(make_ppm(120, 90, 11)),
                                  cjpeg(make_ppm(90, 120, 12), {"-progressive"})};
    const std::string expected[2] = {djpeg_rgba(jpegs[0]), djpeg_rgba(jpegs[1])};
    std::atomic<int> mismatches{0};
    std::thread threads[2];
    for (int t = 0; t < 2; t++) {
        // t is captured by value because the loop goes on changing it while the thread runs; the
        // arrays and the counter outlive the threads and are taken by reference.
        threads[t] = std::thread([&, t] {
            context_init();
            ImageContext context(true);
            pixels_t pixels;
            pixels_init(pixels);
            for (int i = 0; i < 20; i++) {
                ImageFormat format = IMAGEFORMAT_Unknown;
                if (!context.decode(bytes_of(jpegs[t]), format, pixels) ||
                    pixel_buffer_bytes(pixels) != expected[t]) {
                    // Both threads may count here at once, hence the atomic. The total is checked
                    // after the joins.
                    mismatches++;
                }
            }
            pixels_term(pixels);
            context_term();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

#if defined(__SANITIZE_ADDRESS__)
// Only the AddressSanitizer build has the leak checker that sees this, so only it has the test.
TEST_F(ImageContextTest, AnEndedThreadLeavesNoDecoderMemoryBehind) {
    const std::string jpeg = cjpeg(make_ppm(64, 64));
    for (int i = 0; i < 3; i++) {
        // No context_init or context_term is called here, so freeing the decoder's memory rests on
        // the end of the thread alone.
        std::thread([&] {
            ImageContext context(true);
            pixels_t pixels;
            pixels_init(pixels);
            ImageFormat format = IMAGEFORMAT_Unknown;
            EXPECT_TRUE(context.decode(bytes_of(jpeg), format, pixels));
            // Encoding as well brings the compressor's memory into the check, not just the
            // decompressor's.
            BufferScope out;
            EXPECT_TRUE(context.encode(IMAGEFORMAT_JPEG, pixels, out));
            pixels_term(pixels);
        }).join();
    }
    // The threads are joined by now, so their states must be gone. This form of the check returns
    // non-zero on a leak and lets the process go on, so the test can report it.
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory of the ended threads' decoders leaked";
}
#endif
