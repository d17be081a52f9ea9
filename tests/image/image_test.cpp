/*
 * Checks the image type, which pairs a format with pixels, and the per-thread state behind
 * decoding and encoding. Small grey pixel blocks are set into an image to see what is shared and
 * what is replaced. Load and encode are driven into failure, with the log captured to tell
 * reported failures from silent ones. The last test runs in its own thread, because whether the
 * state is open depends on the thread.
 */
#include "qm/image/image.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/image/imagecontext.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;
using qm::test::LogCapture;

namespace {

// p must be initialised already, since this only allocates and fills it. The rotated orientation
// gives the later pixelinfo comparison something other than the unset value to match.
void make_grey(pixels_t& p, u32 width, u32 height, u8 value) {
    ASSERT_TRUE(pixels_alloc(p, width, height, PIXELFORMAT_L_8, ORIENTATION_Rotate180));
    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(p, nullptr, &stride, &out));
    for (u64 i = 0; i < stride * height; i++)
        out[i] = value;
    pixels_unlock(p);
}

} // namespace

class ImageTest : public CoreTest {};

TEST_F(ImageTest, InitIsUnknownAndInvalid) {
    image_t image;
    image_init(image);
    EXPECT_EQ(image_format(image), IMAGEFORMAT_Unknown);
    EXPECT_FALSE(image_is_valid(image));
    // image_init sets up the pixels inside as well, down to their buffer tag, so they can be
    // filled directly, as the encode test does.
    EXPECT_EQ(image_pixels(image).buffer.tag, make_tag("pix"));
    image_term(image);
}

TEST_F(ImageTest, SetSharesThePixelsAndTakesTheFormat) {
    pixels_t p;
    pixels_init(p);
    make_grey(p, 4, 3, 0x42);
    image_t image;
    image_init(image);
    ASSERT_TRUE(image_set(image, IMAGEFORMAT_PNG, p));
    EXPECT_EQ(image_format(image), IMAGEFORMAT_PNG);
    EXPECT_TRUE(image_is_valid(image));
    // Equal pointers show that setting takes a reference to the memory and copies no pixels.
    EXPECT_EQ(pixels_region_ptr(image_pixels(image)), pixels_region_ptr(p));
    EXPECT_FALSE(pixelinfo_differs(image_pixelinfo(image), pixels_info(p)));

    pixels_t empty;
    pixels_init(empty);
    // Setting empty pixels succeeds and still takes the format, so a known format does not imply a
    // valid image.
    ASSERT_TRUE(image_set(image, IMAGEFORMAT_JPEG, empty));
    EXPECT_EQ(image_format(image), IMAGEFORMAT_JPEG);
    EXPECT_FALSE(image_is_valid(image)) << "the old pixels must be gone";
    EXPECT_EQ(pixels_region_ptr(p)[0], 0x42);

    pixels_term(empty);
    pixels_term(p);
    image_term(image);
}

TEST_F(ImageTest, LoadOfACutJpegFailsEmptyAndLogged) {
    image_t image;
    image_init(image);
    pixels_t p;
    pixels_init(p);
    make_grey(p, 2, 2, 1);
    ASSERT_TRUE(image_set(image, IMAGEFORMAT_TGA, p));
    // The image keeps its own hold on the pixels, so it is still valid when the load below has to
    // empty it.
    pixels_term(p);

    // The data ends inside the header, so the JPEG decoder is chosen and then runs out of bytes.
    static const u8 jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10};
    buffer_t bytes;
    buffer_init_reference(bytes, jpeg, sizeof(jpeg));
    LogCapture log(LOGCATEGORY_Image);
    EXPECT_FALSE(image_load(image, bytes));
    EXPECT_EQ(image_format(image), IMAGEFORMAT_Unknown);
    EXPECT_FALSE(image_is_valid(image)) << "a failed load leaves no pixels behind";
    EXPECT_EQ(log.count(LOGLEVEL_Info, "JPEG: Premature end of JPEG file"), 1u) << log.text();
    image_term(image);
}

TEST_F(ImageTest, EncodeOfNonJpegFailsSilently) {
    image_t image;
    image_init(image);
    make_grey(image.pixels, 2, 2, 9);
    image.format = IMAGEFORMAT_PNG;
    buffer_t out;
    buffer_init(out);
    LogCapture log(LOGCATEGORY_Image);
    // The format is refused with no log line and no output, unlike the failed load above, which
    // logs its reason.
    EXPECT_FALSE(image_encode(image, out));
    EXPECT_TRUE(log.lines().empty()) << log.text();
    EXPECT_EQ(buffer_num_bytes(out), 0u);
    buffer_term(out);
    image_term(image);
}

TEST_F(ImageTest, ContextOpensOncePerThread) {
    // A new thread starts with its state closed, whatever other tests did in theirs.
    std::thread([] {
        context_init();
        AssertCapture asserts;
        ImageContext closed(false);
        ImageContext first(true);
        ImageContext second(true); // must not open the state again
        EXPECT_EQ(asserts.count(), 0u) << asserts.last();
        // The constructor skips opening when the state is open, whereas open() called directly
        // asserts.
        first.open(); // the state is open already
        EXPECT_EQ(asserts.count(), 1u);
        EXPECT_NE(asserts.last().find("m_tls.is_open == false"), std::string::npos) << asserts.last();
        context_term();
    }).join();
}
