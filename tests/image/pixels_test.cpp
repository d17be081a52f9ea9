/*
 * Exercises the pixel buffer through its life cycle: init, alloc, lock, write, unlock, read, term.
 * Alloc records size, format and orientation, but the bytes count as held only after unlock, so
 * most checks compare what the info claims with what the buffer holds. Readers get a pointer only
 * when the two agree and the requested region lies inside the image. Copies share their bytes
 * until one of them is locked for writing, and a failed alloc must leave the earlier image intact.
 */
#include "qm/image/pixels.h"

#include "qm/core/buffer.h"
#include "qm/core/memory.h"
#include "qm/image/geometry.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace qm;
using qm::test::CoreTest;

namespace {

// Fills every byte of a width × height image with (row * 16 + byte-in-row) & 0xFF.
void fill_pattern(pixels_t& p, u32 width, u32 height, PixelFormat format) {
    // A failed ASSERT returns from this helper only, so the calling test carries on after it.
    ASSERT_TRUE(pixels_alloc(p, width, height, format, ORIENTATION_None));
    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(p, nullptr, &stride, &out));
    ASSERT_NE(out, nullptr);
    // The stride counts bytes, not pixels, so x covers every channel. With a 16-byte stride each
    // value equals its own index: byte 17 is row 1, byte 1, that is 1 * 16 + 1 = 17.
    for (u32 y = 0; y < height; y++)
        for (u64 x = 0; x < stride; x++)
            out[y * stride + x] = u8((y * 16 + x) & 0xFF);
    pixels_unlock(p);
}

} // namespace

class PixelsTest : public CoreTest {};

TEST_F(PixelsTest, BytesPerPixelOfEachFormat) {
    struct Case {
        PixelFormat format;
        u32 bytes;
    };
    // PIXELFORMAT_Count and values beyond it have no pixel size and give 0 rather than failing.
    const Case cases[] = {{PIXELFORMAT_RGB_888, 3}, {PIXELFORMAT_RGBA_8888, 4}, {PIXELFORMAT_ABGR_8888, 4},
                          {PIXELFORMAT_L_8, 1},     {PIXELFORMAT_Count, 0},     {PixelFormat(200), 0}};
    for (const Case& c : cases)
        EXPECT_EQ(pixelformat_bytes_per_pixel(c.format), c.bytes) << "format " << int(c.format);
}

TEST_F(PixelsTest, InitGivesEmptyBufferTaggedPixWithUnsetInfo) {
    pixels_t p;
    pixels_init(p);
    EXPECT_EQ(p.buffer.tag, make_tag("pix"));
    EXPECT_EQ(pixels_num_bytes(p), 0u);
    EXPECT_EQ(pixelinfo_width(pixels_info(p)), 0u);
    EXPECT_EQ(pixelinfo_height(pixels_info(p)), 0u);
    // The Count enumerators serve as "not set" for both format and orientation, which keeps an
    // unset orientation apart from ORIENTATION_None.
    EXPECT_EQ(pixelinfo_format(pixels_info(p)), PIXELFORMAT_Count);
    EXPECT_EQ(pixelinfo_orientation(pixels_info(p)), ORIENTATION_Count);
    EXPECT_FALSE(pixels_is_valid(p));
    EXPECT_EQ(pixels_region_ptr(p), nullptr);
    pixels_term(p);
}

TEST_F(PixelsTest, ValidOnlyAfterTheWholeWriteProtocol) {
    pixels_t p;
    pixels_init(p);
    ASSERT_TRUE(pixels_alloc(p, 5, 3, PIXELFORMAT_RGB_888, ORIENTATION_Rotate90));
    EXPECT_FALSE(pixels_is_valid(p)) << "alloc alone holds no bytes";
    EXPECT_EQ(pixels_num_bytes(p), 0u);
    // The stride comes from the info alone, so it is known before a byte is written: 5 pixels * 3
    // bytes = 15, with no row padding.
    EXPECT_EQ(pixels_stride(p), 15u);
    EXPECT_EQ(pixelinfo_orientation(pixels_info(p)), ORIENTATION_Rotate90);

    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(p, nullptr, &stride, &out));
    EXPECT_EQ(stride, 15u);
    // 15 bytes * 3 rows = 45, the whole image. The byte count moves from 0 to 45 at the unlock,
    // not at the lock.
    std::memset(out, 0x7F, 45);
    pixels_unlock(p);
    EXPECT_TRUE(pixels_is_valid(p));
    EXPECT_EQ(pixels_num_bytes(p), 45u);
    pixels_term(p);
}

TEST_F(PixelsTest, ValidityNeedsSizeFormatAndAllBytes) {
    pixels_t p;
    pixels_init(p);
    fill_pattern(p, 4, 4, PIXELFORMAT_L_8);
    ASSERT_TRUE(pixels_is_valid(p));

    struct Case {
        const char* what;
        pixelinfo_t info;
        bool valid;
    };
    // The buffer holds 16 bytes throughout; only the info changes. Fewer rows need 8 bytes and
    // still fit, while RGB needs 4 * 4 * 3 = 48 and a fifth row needs 20, so both must be refused.
    const Case cases[] = {
        {"as written", {4, 4, PIXELFORMAT_L_8, ORIENTATION_None}, true},
        {"fewer rows than held", {4, 2, PIXELFORMAT_L_8, ORIENTATION_None}, true},
        {"zero width", {0, 4, PIXELFORMAT_L_8, ORIENTATION_None}, false},
        {"zero height", {4, 0, PIXELFORMAT_L_8, ORIENTATION_None}, false},
        {"no format", {4, 4, PIXELFORMAT_Count, ORIENTATION_None}, false},
        {"more bytes than held", {4, 4, PIXELFORMAT_RGB_888, ORIENTATION_None}, false},
        {"more rows than held", {4, 5, PIXELFORMAT_L_8, ORIENTATION_None}, false},
    };
    const pixelinfo_t written = p.info;
    for (const Case& c : cases) {
        p.info = c.info;
        EXPECT_EQ(pixels_is_valid(p), c.valid) << c.what;
        // The pointer must follow validity in each case, since a caller may test only for null.
        EXPECT_EQ(pixels_region_ptr(p) != nullptr, c.valid) << c.what;
    }
    p.info = written;
    pixels_term(p);
}

TEST_F(PixelsTest, AllocOnAWrittenBufferKeepsItsBytesUntilTheNextWrite) {
    pixels_t p;
    pixels_init(p);
    fill_pattern(p, 2, 2, PIXELFORMAT_L_8);
    // The info now asks for 10 * 10 * 4 = 400 bytes while the 4 old ones stay. Validity has to
    // compare the two, as a non-empty buffer alone proves nothing.
    ASSERT_TRUE(pixels_alloc(p, 10, 10, PIXELFORMAT_RGBA_8888, ORIENTATION_None));
    EXPECT_EQ(pixels_num_bytes(p), 4u) << "alloc must not change the bytes held";
    EXPECT_FALSE(pixels_is_valid(p)) << "4 bytes cannot hold a 10x10 RGBA image";
    EXPECT_EQ(pixels_region_ptr(p), nullptr) << "a reader would run past the bytes held";
    pixels_term(p);
}

TEST_F(PixelsTest, AllocForOverwriteGivesRoomOfItsOwnAndLeavesSharedBytesAlone) {
    pixels_t a;
    pixels_t b;
    pixels_init(a);
    pixels_init(b);
    fill_pattern(a, 4, 2, PIXELFORMAT_RGBA_8888);
    // Sharing the bytes first is what makes the overwrite risky: writing in place would also
    // change a.
    ASSERT_TRUE(pixels_copy(b, a));
    ASSERT_TRUE(pixels_alloc_for_overwrite(b, 6, 5, PIXELFORMAT_RGB_888, ORIENTATION_Rotate90));
    EXPECT_FALSE(pixels_is_valid(b)) << "no bytes until the writer's unlock";
    EXPECT_EQ(pixels_stride(b), 18u);
    EXPECT_EQ(pixelinfo_orientation(pixels_info(b)), ORIENTATION_Rotate90);
    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(b, nullptr, &stride, &out));
    // The stride is 6 * 3 = 18, so five rows take 90 bytes and index 89 below is the last one.
    std::memset(out, 0x5A, 18 * 5);
    pixels_unlock(b);
    ASSERT_TRUE(pixels_is_valid(b));
    EXPECT_EQ(pixels_num_bytes(b), 90u);
    EXPECT_EQ(pixels_region_ptr(b)[89], 0x5A);
    ASSERT_TRUE(pixels_is_valid(a)) << "the copy it shared with keeps its bytes";
    // a has a stride of 16, so index 17 is row 1, byte 1, and still holds the pattern value 17.
    EXPECT_EQ(pixels_region_ptr(a)[17], 17u);

    // A size that overflows must be refused before anything is changed: the info stays equal and
    // the 90 bytes remain readable.
    const pixelinfo_t before = b.info;
    EXPECT_FALSE(
        pixels_alloc_for_overwrite(b, 0xFFFFFFFFu, 0xFFFFFFFFu, PIXELFORMAT_RGBA_8888, ORIENTATION_None));
    EXPECT_FALSE(pixelinfo_differs(b.info, before));
    EXPECT_TRUE(pixels_is_valid(b));
    pixels_term(a);
    pixels_term(b);
}

TEST_F(PixelsTest, AllocTooLargeFailsAndKeepsTheInfo) {
    pixels_t p;
    pixels_init(p);
    fill_pattern(p, 3, 2, PIXELFORMAT_RGB_888);
    // Kept for comparison: had the failed alloc stored its new size, the 18 bytes held would no
    // longer match the info.
    const pixelinfo_t before = p.info;
    EXPECT_FALSE(pixels_alloc(p, 0xFFFFFFFFu, 0xFFFFFFFFu, PIXELFORMAT_RGBA_8888, ORIENTATION_None))
        << "width x height x 4 does not fit in 64 bits";
    EXPECT_FALSE(pixelinfo_differs(p.info, before));
    EXPECT_TRUE(pixels_is_valid(p));
    pixels_term(p);
}

TEST_F(PixelsTest, RegionPointerOffsetsAndBounds) {
    pixels_t p;
    pixels_init(p);
    fill_pattern(p, 8, 6, PIXELFORMAT_RGB_888); // stride 24, 144 bytes
    const u8* base = pixels_region_ptr(p);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(base, p.buffer.ptr);

    struct Case {
        const char* what;
        Rect2 region;
        long offset; // -1: null
    };
    // Offsets are top * stride + left * 3, so the inner region starts at 3 * 24 + 2 * 3 = 78.
    // Edges are cut to whole pixels, 1.9 to 1 and 2.7 to 2. The empty region at the corner would
    // start at 6 * 24 + 8 * 3 = 168, past the 144 bytes held, so it gives null although it covers
    // no pixel.
    const Case cases[] = {
        {"whole image", Rect2::fromEdges(0, 0, 8, 6), 0},
        {"inner region", Rect2::fromEdges(2, 3, 5, 6), 3 * 24 + 2 * 3},
        {"fractional edges truncate", Rect2::fromEdges(1.9f, 2.7f, 4, 5), 2 * 24 + 1 * 3},
        {"one pixel wider", Rect2::fromEdges(0, 0, 9, 6), -1},
        {"one pixel taller", Rect2::fromEdges(0, 0, 8, 7), -1},
        {"one pixel left", Rect2::fromEdges(-1, 0, 7, 6), -1},
        {"one pixel above", Rect2::fromEdges(0, -1, 8, 5), -1},
        {"NaN edge", Rect2::fromEdges(std::nanf(""), 0, 8, 6), -1},
        {"empty region at the far corner", Rect2::fromEdges(8, 6, 8, 6), -1},
    };
    for (const Case& c : cases) {
        const u8* ptr = pixels_region_ptr(p, &c.region);
        if (c.offset < 0) {
            EXPECT_EQ(ptr, nullptr) << c.what;
        } else {
            EXPECT_EQ(ptr, base + c.offset) << c.what;
        }
    }
    pixels_term(p);
}

TEST_F(PixelsTest, LockedRegionWritesOnlyThatRegion) {
    pixels_t p;
    pixels_init(p);
    fill_pattern(p, 6, 4, PIXELFORMAT_L_8);
    const Rect2 region = Rect2::fromEdges(2, 1, 4, 3);
    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(p, &region, &stride, &out));
    // The stride remains that of the full image, not the region's width of 2. Stepping by 2 would
    // write the second row into the wrong pixels.
    ASSERT_EQ(stride, 6u);
    for (u32 y = 0; y < 2; y++)
        for (u32 x = 0; x < 2; x++)
            out[y * stride + x] = 0xEE;
    pixels_unlock(p);
    const u8* bytes = pixels_region_ptr(p);
    for (u32 y = 0; y < 4; y++) {
        for (u32 x = 0; x < 6; x++) {
            // Right and bottom edges are exclusive, so the region covers columns 2 and 3 of rows 1
            // and 2. The pixels around it must survive the lock and unlock.
            const bool inside = x >= 2 && x < 4 && y >= 1 && y < 3;
            EXPECT_EQ(bytes[y * 6 + x], inside ? 0xEE : u8(y * 16 + x)) << "pixel " << x << "," << y;
        }
    }

    const Rect2 outside = Rect2::fromEdges(0, 0, 7, 4);
    // Starts as a non-null value so that the check below proves a failed lock clears the pointer.
    out = reinterpret_cast<u8*>(1);
    EXPECT_FALSE(pixels_lock(p, &outside, &stride, &out));
    EXPECT_EQ(out, nullptr);
    pixels_term(p);
}

TEST_F(PixelsTest, LockWithoutPixelsFails) {
    pixels_t p;
    pixels_init(p);
    // Starts at 1 so that the 0 below must come from the failed lock.
    u64 stride = 1;
    u8* out = nullptr;
    EXPECT_FALSE(pixels_lock(p, nullptr, &stride, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(stride, 0u);
    pixels_term(p);
}

TEST_F(PixelsTest, CopiesShareBytesUntilOneIsWritten) {
    pixels_t a;
    pixels_t b;
    pixels_init(a);
    pixels_init(b);
    fill_pattern(a, 4, 2, PIXELFORMAT_RGBA_8888);
    // Changed from the ORIENTATION_None that fill_pattern sets, so the info comparison also shows
    // that a copy carries the orientation over.
    a.info.orientation = ORIENTATION_FlipX;
    ASSERT_TRUE(pixels_copy(b, a));
    EXPECT_EQ(pixels_region_ptr(b), pixels_region_ptr(a)) << "a copy shares the bytes";
    EXPECT_FALSE(pixelinfo_differs(pixels_info(a), pixels_info(b)));

    u64 stride = 0;
    u8* out = nullptr;
    // Locking shared bytes gives b a copy of its own. The old content comes along: only byte 0 is
    // rewritten, and byte 1 must still read 1.
    ASSERT_TRUE(pixels_lock(b, nullptr, &stride, &out));
    out[0] = 0xAB;
    pixels_unlock(b);
    EXPECT_NE(pixels_region_ptr(b), pixels_region_ptr(a));
    EXPECT_EQ(pixels_region_ptr(a)[0], 0u) << "writing the copy must not change the original";
    EXPECT_EQ(pixels_region_ptr(b)[0], 0xAB);
    EXPECT_EQ(pixels_region_ptr(b)[1], 1u);
    pixels_term(a);
    pixels_term(b);
}

TEST_F(PixelsTest, ClearEmptiesAndResetsInfo) {
    pixels_t p;
    pixels_init(p);
    fill_pattern(p, 3, 3, PIXELFORMAT_L_8);
    pixels_clear(p);
    EXPECT_EQ(pixels_num_bytes(p), 0u);
    EXPECT_FALSE(pixels_is_valid(p));
    // Clear must bring back the default info too; a leftover size would describe an image that is
    // gone.
    EXPECT_FALSE(pixelinfo_differs(pixels_info(p), pixelinfo_t{}));
    pixels_term(p);
}

TEST_F(PixelsTest, PixelInfoDiffersInAnyField) {
    pixelinfo_t base;
    pixelinfo_init(base);
    pixelinfo_set(base, 10, 20, PIXELFORMAT_L_8, ORIENTATION_None);
    struct Case {
        const char* what;
        pixelinfo_t other;
        bool differs;
    };
    // Each case after the first changes exactly one field, so a field left out of the comparison
    // fails under its own name.
    const Case cases[] = {
        {"same", {10, 20, PIXELFORMAT_L_8, ORIENTATION_None}, false},
        {"width", {11, 20, PIXELFORMAT_L_8, ORIENTATION_None}, true},
        {"height", {10, 21, PIXELFORMAT_L_8, ORIENTATION_None}, true},
        {"format", {10, 20, PIXELFORMAT_RGB_888, ORIENTATION_None}, true},
        {"orientation", {10, 20, PIXELFORMAT_L_8, ORIENTATION_Rotate90}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pixelinfo_differs(base, c.other), c.differs) << c.what;
}
