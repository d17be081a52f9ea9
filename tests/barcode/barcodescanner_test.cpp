/*
 * Checks that a barcode scanner owns its work images and how it hands them out by index. The
 * images start without pixels, are allocated by whoever uses them and are released when the
 * scanner goes out of scope.
 */
#include "qm/barcode/barcodescanner.h"

#include "qm/core/memory.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;

class BarcodeScannerTest : public CoreTest {};

TEST_F(BarcodeScannerTest, WorkImagesStartEmptyAndAreReleasedWithTheScanner) {
    // The inner scope ends the scanner before the count is taken again. Each of the three
    // allocations adds one live block, and all three must be gone afterwards.
    const u64 blocks_before = memory_stat(MEMSTAT_LiveBlocks);
    {
        BarcodeScanner scanner;
        for (u32 i = 0; i < BarcodeScanner::NUM_WORK_IMAGES; i++) {
            pixels_t& work = scanner.work(i);
            EXPECT_EQ(work.buffer.tag, make_tag("pix")) << "work image " << i;
            EXPECT_FALSE(pixels_is_valid(work)) << "work image " << i;
            ASSERT_TRUE(pixels_alloc(work, 64, 32, PIXELFORMAT_L_8, ORIENTATION_None));
            u64 stride = 0;
            u8* out = nullptr;
            ASSERT_TRUE(pixels_lock(work, nullptr, &stride, &out));
            out[0] = u8(i);
            pixels_unlock(work);
        }
        EXPECT_NE(&scanner.work(0), &scanner.work(1));
        EXPECT_NE(&scanner.work(1), &scanner.work(2));
        EXPECT_EQ(pixels_region_ptr(scanner.work(2))[0], 2u);
        EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), blocks_before + 3);
    }
    EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), blocks_before) << "the scanner must release its work images";
}

TEST_F(BarcodeScannerTest, IndexPastTheWorkImagesIsAssertedAndGivesTheFirst) {
    expectAssertions();
    BarcodeScanner scanner;
    AssertCapture asserts;
    // Index 3 is the first one past the end; it falls back to image 0.
    EXPECT_EQ(&scanner.work(3), &scanner.work(0));
    EXPECT_EQ(asserts.count(), 1u);
}
