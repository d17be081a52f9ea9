// The per-thread camera protocol state: one state per thread, its configuration keys, open and close,
// the cache folder, and its release when the thread's core runtime ends.

#include "qm/barcode/barcodescanner.h"
#include "qm/core/config.h"
#include "qm/core/context.h"
#include "qm/core/memory.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/mtp/mtpbuffer.h"
#include "qm/mtp/mtpcontext.h"
#include "support/core_fixture.h"
#include "support/stringtext.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

using qm::test::text_of;

namespace qm {
namespace {

// The two keys' masters live until the runtime ends; they are made before the blocks are counted, and
// the test's own state is closed before they are counted again.
class MtpContextTest : public test::CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        allowLiveBlocks();
        ASSERT_TRUE(cache_images.bind(string_make("qmcamera.cache_images"), string_make("false")));
        ASSERT_TRUE(texture_size.bind(string_make("qmimage.max_texture_size"), string_make("8192")));
        m_blocks = memory_stat(MEMSTAT_LiveBlocks);
    }
    void TearDown() override {
        MtpContext(false).close();
        if (m_count_blocks) {
            EXPECT_EQ(memory_stat(MEMSTAT_LiveBlocks), m_blocks) << "the closed state kept blocks";
        }
        cache_images.unbind();
        texture_size.unbind();
        CoreTest::TearDown();
    }

    Config cache_images;
    Config texture_size;
    // For tests that change the runtime's own texts.
    bool m_count_blocks = true;

private:
    u64 m_blocks = 0;
};

TEST_F(MtpContextTest, HandlesOnOneThreadShareItsStateAndOtherThreadsHaveTheirOwn) {
    MtpContext a;
    MtpContext b;
    EXPECT_TRUE(a.isOpen());
    EXPECT_EQ(&a.buffer(), &b.buffer());
    EXPECT_EQ(&a.barcodeScanner(), &b.barcodeScanner());
    EXPECT_EQ(a.buffer().buffer.tag, make_tag("mtp"));
    EXPECT_EQ(a.buffer().packet_size, 512u);

    const mtpbuffer_t* other = nullptr;
    const BarcodeScanner* other_scanner = nullptr;
    std::thread thread([&] {
        context_init();
        MtpContext c;
        other = &c.buffer();
        other_scanner = &c.barcodeScanner();
        context_term();
    });
    thread.join();
    EXPECT_NE(other, &a.buffer());
    EXPECT_NE(other_scanner, &a.barcodeScanner());
}

TEST_F(MtpContextTest, KeysAreReadWhenTheyChange) {
    MtpContext context;
    EXPECT_FALSE(context.cacheImages());
    EXPECT_EQ(context.maxTextureSize(), 8192u);

    struct Case {
        const char* cache_images;
        bool expected_cache;
        const char* texture_size;
        u32 expected_size;
    };
    const Case cases[] = {
        {"True", false, "4096", 4096},   {"true", true, "abc", 0}, {"true ", false, "16384px", 16384},
        {"true", true, "4294967297", 1}, {"false", false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cache_images);
        cache_images.setValue(string_make(c.cache_images));
        texture_size.setValue(string_make(c.texture_size));
        EXPECT_EQ(context.cacheImages(), c.expected_cache);
        EXPECT_EQ(context.maxTextureSize(), c.expected_size);
        // Another handle on the thread sees the same values.
        MtpContext again(false);
        EXPECT_EQ(again.cacheImages(), c.expected_cache);
    }
    // Back to the defaults, so that the masters hold what they held when the blocks were counted.
    cache_images.setValue(string_make("false"));
    texture_size.setValue(string_make("8192"));
    cache_images.value();
    texture_size.value();
}

TEST_F(MtpContextTest, CloseReleasesAndALaterHandleOpensAgain) {
    {
        MtpContext context;
        ASSERT_TRUE(context.isOpen());
        mtpbuffer_t& buffer = context.buffer();
        ASSERT_TRUE(mtpbuffer_reset(buffer));
        ASSERT_TRUE(mtpbuffer_write_u32(buffer, 42));
        EXPECT_EQ(mtpbuffer_payload_size(buffer), 4u);
    }
    // Destroying the handle left the state open.
    MtpContext closed(false);
    EXPECT_TRUE(closed.isOpen());
    EXPECT_EQ(mtpbuffer_payload_size(closed.buffer()), 4u);
    closed.close();
    EXPECT_FALSE(closed.isOpen());
    EXPECT_EQ(mtpbuffer_payload_size(closed.buffer()), 0u);
    closed.close(); // closing twice does nothing

    MtpContext reopened;
    EXPECT_TRUE(reopened.isOpen());
    EXPECT_FALSE(reopened.cacheImages());
    EXPECT_EQ(reopened.maxTextureSize(), 8192u);

    test::AssertCapture asserts;
    expectAssertions();
    reopened.open();
    EXPECT_EQ(asserts.count(), 1u) << "opening an open state is a broken precondition";
    EXPECT_TRUE(reopened.isOpen());
}

TEST_F(MtpContextTest, CacheFolderIsInTheApplicationDataFolder) {
    m_count_blocks = false;
    test::TempHome home;
    context_setup(string_make("Orvanta 6"), string_make("6.0.0"), 0);
    MtpContext context;
    EXPECT_EQ(text_of(folder_string(context.cacheFolder())), home.dataHome() + "/Orvanta 6/cache");
    context.close();
    EXPECT_FALSE(folder_not_empty(context.cacheFolder()));
}

TEST_F(MtpContextTest, TheStateGoesWhenTheThreadsRuntimeEnds) {
    const u64 blocks_before = memory_stat(MEMSTAT_LiveBlocks);
    bool was_open = false;
    u64 blocks_while_open = 0;
    u64 blocks_after_end = 0;
    std::thread thread([&] {
        context_init();
        MtpContext context;
        was_open = context.isOpen();
        mtpbuffer_t& buffer = context.buffer();
        EXPECT_TRUE(mtpbuffer_reset(buffer));
        EXPECT_TRUE(mtpbuffer_write_u64(buffer, 7));
        EXPECT_FALSE(context.cacheImages());
        blocks_while_open = memory_stat(MEMSTAT_LiveBlocks);
        context_term();
        // Counted before the thread itself ends: the runtime's end released the state.
        blocks_after_end = memory_stat(MEMSTAT_LiveBlocks);
    });
    thread.join();
    EXPECT_TRUE(was_open);
    EXPECT_GT(blocks_while_open, blocks_before);
    EXPECT_EQ(blocks_after_end, blocks_before) << "the thread's buffer and keys were released";
}

} // namespace
} // namespace qm
