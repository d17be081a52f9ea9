// Textures uploaded through the harness's OpenGL context and read back by drawing them, their
// statistics and purge rule, the level a photo wants for a display rectangle and the texture it
// falls back to, and the view references of a frame.

#include "gpu/gpu_fixture.h"

#include "qm/app/gui/gpu/gpuview.h"
#include "qm/vg/vg.h"

#include <string>

namespace qm::test {
namespace {

// Checks textures by generating a small image with a formula, uploading it through the current
// nanovg context, drawing it and comparing the pixels with the same formula. The later tests skip
// the pixels and check the bookkeeping instead: tracker counters, last use, view reference counts
// and the pending bits of a photo. The tests share the fixture's context and tracker, so one that
// swaps the context or fills the queue by hand puts it back. A texture goes through init, upload
// and term, and has to be terminated while the context that made it still exists.
class GpuTextureTest : public GpuTest {
protected:
    // Draws the texture one pixel per texel (pixel centres on texel centres) and returns the
    // read-back.
    QImage drawTexture(const gputexture_t& texture, int width, int height) {
        GlTarget target(width, height);
        // An opaque black ground makes texels that were not drawn, or drawn transparent, differ
        // from the expected colours.
        target.bindAndClear(0, 0, 0, 255);
        // Taken from the shared state rather than from the fixture's own context, so a test that
        // swaps the context draws with the one it uploaded to.
        NVGcontext* ctx = gpu().nanovg_ctx;
        nvgBeginFrame(ctx, f32(width), f32(height), 1);
        nvgBeginPath(ctx);
        nvgRect(ctx, 0, 0, f32(width), f32(height));
        nvgFillPaint(ctx,
                     nvgImagePattern(ctx, 0, 0, f32(width), f32(height), 0, gputexture_image(texture), 1));
        nvgFill(ctx);
        // nanovg queues its draw calls until the frame ends, so reading the target before this
        // would return just the clear colour.
        nvgEndFrame(ctx);
        return target.read();
    }
    // Gives neighbouring texels different values, so swapped channels, rows or columns show up.
    // Texel 2, 1 is 130, 110, 130. Red stays within a byte up to x = 4; at x = 7 it is 380 and
    // wraps to 124, which does no harm in the 8 wide image because its pixels are not read back.
    static void colour(u32 x, u32 y, u8* px) {
        px[0] = u8(30 + 50 * x);
        px[1] = u8(200 - 90 * y);
        px[2] = u8(10 + 40 * (x + y));
        px[3] = 255;
    }
};

TEST_F(GpuTextureTest, EachPixelFormatUploadsAsRgbaAndReadsBack) {
    struct Case {
        PixelFormat format;
        const char* name;
    };
    const Case cases[] = {
        {PIXELFORMAT_RGB_888, "RGB"}, {PIXELFORMAT_RGBA_8888, "RGBA"}, {PIXELFORMAT_L_8, "grey"}};
    for (GlPath path : GlHarness::instance().paths()) {
        NVGcontext* ctx = gl_create(path, NVG_ANTIALIAS);
        ASSERT_NE(ctx, nullptr);
        // Upload and drawing both go through this pointer, so it has to be set before the first
        // texture of the path is made.
        gpu().nanovg_ctx = ctx;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(gl_path_name(path)) + " " + c.name);
            image_t image;
            image_init(image);
            ASSERT_TRUE(makeImage(image, 4, 2, c.format, colour));
            gputexture_t texture;
            gputexture_init(texture);
            ASSERT_TRUE(gputexture_upload(texture, image));
            EXPECT_TRUE(gputexture_is_loaded(texture));
            EXPECT_EQ(texture.info.width, 4u);
            EXPECT_EQ(texture.info.format, c.format);
            // The size is counted in the source format, although the read-back is RGBA: 24 bytes
            // for RGB, 32 for RGBA and 8 for grey.
            EXPECT_EQ(texture.num_bytes, s64(4 * 2 * pixelformat_bytes_per_pixel(c.format)));
            const QImage read = drawTexture(texture, 4, 2);
            keep_png(read, std::string("gpu texture ") + c.name + " " + gl_path_name(path));
            for (u32 y = 0; y < 2; ++y) {
                for (u32 x = 0; x < 4; ++x) {
                    u8 px[4];
                    colour(x, y, px);
                    // A grey image keeps the first channel alone, which comes back in red, green
                    // and blue: texel 2, 1 reads 130, 130, 130.
                    const Rgba want = c.format == PIXELFORMAT_L_8 ? Rgba{px[0], px[0], px[0], 255}
                                                                  : Rgba{px[0], px[1], px[2], 255};
                    EXPECT_EQ(pixel(read, int(x), int(y)), want) << "texel " << x << ", " << y;
                }
            }
            gputexture_term(texture);
            image_term(image);
        }
        // The fixture's context is put back before the temporary one is deleted, so the shared
        // pointer does not dangle. The textures made in it are already terminated by then.
        gpu().nanovg_ctx = vg();
        gl_delete(path, ctx);
    }
}

TEST_F(GpuTextureTest, SamePixelInformationUpdatesInPlaceAndANewSizeMakesANewTexture) {
    // A reference, so the checks below see the counters as they stand after each upload without
    // fetching them again.
    const gputrackerstats_t& stats = tracker().stats;
    image_t first, second, wider;
    image_init(first);
    image_init(second);
    image_init(wider);
    ASSERT_TRUE(makeImage(first, 4, 2, PIXELFORMAT_RGBA_8888, colour));
    ASSERT_TRUE(makeImage(second, 4, 2, PIXELFORMAT_RGBA_8888,
                          [](u32, u32, u8* px) { px[0] = 250, px[1] = 5, px[2] = 5; }));
    ASSERT_TRUE(makeImage(wider, 8, 2, PIXELFORMAT_RGBA_8888, colour));

    gputexture_t texture;
    gputexture_init(texture);
    ASSERT_TRUE(gputexture_upload(texture, first));
    const s32 id = texture.image;
    ASSERT_TRUE(gputexture_upload(texture, second));
    EXPECT_EQ(texture.image, id) << "the same pixel information is updated in place";
    EXPECT_EQ(pixel(drawTexture(texture, 4, 2), 2, 1), (Rgba{250, 5, 5, 255}));
    EXPECT_EQ(stats.num_textures, 1u);
    // Bytes held and bytes sent are counted apart: two uploads of 4 * 2 * 4 = 32 bytes leave 32
    // held and 64 sent.
    EXPECT_EQ(stats.texture_bytes, 32u);
    EXPECT_EQ(stats.num_uploads, 2u);
    EXPECT_EQ(stats.uploaded_bytes, 64u);

    ASSERT_TRUE(gputexture_upload(texture, wider));
    EXPECT_NE(texture.image, id) << "a new size unloads and creates";
    EXPECT_EQ(texture.info.width, 8u);
    EXPECT_EQ(stats.num_textures, 1u);
    // The 32 bytes of the old texture are taken off and 8 * 2 * 4 = 64 added, while the sent total
    // grows from 64 to 128.
    EXPECT_EQ(stats.texture_bytes, 64u);
    EXPECT_EQ(stats.num_uploads, 3u);
    EXPECT_EQ(stats.uploaded_bytes, 128u);

    gputexture_term(texture);
    EXPECT_EQ(stats.num_textures, 0u);
    EXPECT_EQ(stats.texture_bytes, 0u);
    image_term(first);
    image_term(second);
    image_term(wider);
}

TEST_F(GpuTextureTest, UnsupportedFormatFailsAndPaddedRowsAreReportedYetUploadedRowByRow) {
    // The fixture fails a test on any assertion, so the ones provoked here have to be announced
    // first.
    expectAssertions();
    AssertCapture capture;
    image_t abgr;
    image_init(abgr);
    ASSERT_TRUE(makeImage(abgr, 4, 2, PIXELFORMAT_ABGR_8888, colour));
    gputexture_t texture;
    gputexture_init(texture);
    EXPECT_FALSE(gputexture_upload(texture, abgr));
    // A refused upload leaves the object empty but usable: the same texture takes the padded image
    // below without a new init.
    EXPECT_FALSE(gputexture_is_loaded(texture));
    EXPECT_NE(capture.last().find("ASSERT: false"), std::string::npos) << capture.last();
    EXPECT_EQ(tracker().stats.num_textures, 0u);

    // Rows of 5 pixels' room holding 4 pixels each: the fifth is padding.
    image_t padded;
    image_init(padded);
    // The padding is white so that a wrong row step shows. Rows start 20 bytes apart; an upload
    // stepping by 16 would read the white pixel as texel 0, 1, where 30, 110, 50 is expected.
    ASSERT_TRUE(makeImage(padded, 5, 2, PIXELFORMAT_RGBA_8888, [](u32 x, u32 y, u8* px) {
        if (x == 4) {
            px[0] = 255, px[1] = 255, px[2] = 255;
        } else {
            colour(x, y, px);
        }
    }));
    // Narrowing the width after the pixels are made leaves the stride at 5 * 4 = 20 bytes, against
    // the 4 * 4 = 16 a tight row would have.
    padded.pixels.info.width = 4;
    const u32 before = capture.count();
    EXPECT_TRUE(gputexture_upload(texture, padded));
    // One report for the whole image, not one per row.
    EXPECT_EQ(capture.count(), before + 1);
    EXPECT_NE(capture.last().find("stride == width * bpp"), std::string::npos) << capture.last();
    const QImage read = drawTexture(texture, 4, 2);
    for (u32 y = 0; y < 2; ++y) {
        for (u32 x = 0; x < 4; ++x) {
            u8 px[4];
            colour(x, y, px);
            EXPECT_EQ(pixel(read, int(x), int(y)), (Rgba{px[0], px[1], px[2], 255}))
                << "texel " << x << ", " << y;
        }
    }
    gputexture_term(texture);
    image_term(abgr);
    image_term(padded);
}

TEST_F(GpuTextureTest, PurgeOnlyStrictlyBeforeTheLimitAndWithoutViewReferences) {
    image_t image;
    image_init(image);
    ASSERT_TRUE(makeImage(image, 4, 2, PIXELFORMAT_RGBA_8888, colour));
    gputexture_t texture;
    gputexture_init(texture);
    ASSERT_TRUE(gputexture_upload(texture, image));
    gputexture_touch(texture);
    const s64 used = texture.last_use;
    EXPECT_GT(used, 0);
    EXPECT_FALSE(gputexture_purge(texture, used)) << "used exactly at the limit";
    gpuview_t view;
    gpuview_init(view);
    ASSERT_TRUE(gpuview_use_texture(view, &texture));
    // The limit is now one past the last use, so age alone would allow the purge and the view's
    // reference is what prevents it.
    EXPECT_FALSE(gputexture_purge(texture, used + 1)) << "a canvas draws it";
    gpuview_release_textures(view);
    EXPECT_TRUE(gputexture_purge(texture, used + 1));
    EXPECT_FALSE(gputexture_is_loaded(texture));
    EXPECT_EQ(texture.last_use, 0);
    EXPECT_EQ(tracker().stats.num_textures, 0u);
    // The cleared last use of 0 lies before the limit, so it is the missing image, not the age,
    // that gives false here.
    EXPECT_FALSE(gputexture_purge(texture, used + 1)) << "nothing left to unload";
    gpuview_term(view);
    gputexture_term(texture);
    image_term(image);
}

TEST_F(GpuTextureTest, ATextureUsedTwiceHoldsTwoReferencesAndAReleaseAtZeroStillDecrements) {
    gputexture_t texture;
    gputexture_init(texture);
    gpuphoto_t* photo = gpuphoto_new();
    ASSERT_NE(photo, nullptr);
    gpuview_t view;
    gpuview_init(view);
    // The texture has no image yet: references count uses of the object, whether or not anything
    // is loaded.
    ASSERT_TRUE(gpuview_use_texture(view, &texture));
    ASSERT_TRUE(gpuview_use_texture(view, &texture));
    ASSERT_TRUE(gpuview_use_histogram(view, photo));
    EXPECT_EQ(texture.view_refcount, 2);
    EXPECT_EQ(photo->histogram_refcount, 1);
    gpuview_release_textures(view);
    gpuview_release_histograms(view);
    EXPECT_EQ(texture.view_refcount, 0);
    EXPECT_EQ(photo->histogram_refcount, 0);

    // A count already 0 is reported and lowered all the same.
    expectAssertions();
    AssertCapture capture;
    ASSERT_TRUE(gpuview_use_texture(view, &texture));
    // Forces the mismatch: the view still lists the texture once, so its release meets a count of
    // 0.
    texture.view_refcount = 0;
    gpuview_release_textures(view);
    EXPECT_EQ(capture.count(), 1u);
    EXPECT_NE(capture.last().find("gt->view_refcount > 0"), std::string::npos) << capture.last();
    EXPECT_EQ(texture.view_refcount, -1);
    // Undoes the forced mismatch by hand, as the view no longer holds a reference that could
    // balance the -1.
    texture.view_refcount = 0;
    gpuview_term(view);
    gpuphoto_free(photo);
    gputexture_term(texture);
}

TEST_F(GpuTextureTest, WantedLevelForADisplayWidth) {
    struct Case {
        u32 width, height, limit;
        u32 orientation;
        f32 display;
        u32 level;
        const char* what;
    };
    // The choice is the coarsest level still at least as wide as the display: 2730 / 8 = 341
    // serves 300 but not 350, which needs 2730 / 4 = 682. A display of 0.5 fits every level, so
    // those rows show how far the levels go: level L needs a side of 33 * 2^L, thus 66 for 1, 132
    // for 2 and 8448 for 8. In the last row level 1 would be 4224, less than 5000.
    const Case cases[] = {
        {6000, 4000, 4096, 0, 300, 3, "clamped to 4096 x 2730: side 512 at level 3, 256 < 300"},
        {6000, 4000, 4096, 0, 512, 3, "exactly as wide as level 3 selects it"},
        {6000, 4000, 4096, 0, 513, 2, "one pixel wider needs the finer level"},
        {6000, 4000, 4096, 0, 350, 3, "the width is compared"},
        {6000, 4000, 4096, 1, 350, 2, "turned: the clamped height 2730 is compared"},
        {6000, 4000, 4096, 3, 300, 3, "turned, 341 >= 300"},
        {4000, 6000, 4096, 0, 300, 3, "portrait clamped to 2730 x 4096"},
        {64, 48, 4096, 0, 1, 0, "a small photo always uses level 0"},
        {65, 65, 16384, 0, 0.5f, 0, "side 65: L 0"},
        {66, 66, 16384, 0, 0.5f, 1, "side 66: L 1"},
        {131, 131, 16384, 0, 0.5f, 1, "side 131: L 1"},
        {132, 132, 16384, 0, 0.5f, 2, "side 132: L 2"},
        {8447, 8447, 16384, 0, 0.5f, 7, "side 8447: L 7"},
        {8448, 8448, 16384, 0, 0.5f, 8, "side 8448: L 8"},
        {8448, 8448, 16384, 0, 5000, 0, "wider than the photo: level 0"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gpuphoto_wanted_level(c.width, c.height, c.limit, Orientation(c.orientation), c.display),
                  c.level)
            << c.what;
}

TEST_F(GpuTextureTest, BestTextureReadsTheSizeFromTheRowAndFallsBackInOrder) {
    const s64 id = insertPhoto(folder().file("a.jpg"), 6000, 4000);
    gpuphoto_t* photo = gputracker_photo(tracker(), id);
    ASSERT_NE(photo, nullptr);
    // The object starts without a size; the first call for a texture fills it from the catalogue
    // row.
    EXPECT_EQ(photo->width, 0u);
    gputexture_t& first = gpuphoto_best_texture(*photo, Rect2::fromSize(300, 200), ORIENTATION_None);
    EXPECT_EQ(photo->width, 6000u);
    EXPECT_EQ(photo->height, 4000u);
    // Bit n stands for level n. Nothing is loaded yet, so the call returns the empty level 0 while
    // both requests wait.
    EXPECT_EQ(photo->pending, 1u | 8u) << "level 0 for the size, level 3 for the rectangle";
    EXPECT_EQ(&first, &photo->levels[0]);
    // The queue and the photo's bits describe the same requests, so they are cleared together.
    array_clear(tracker().photos_pending);
    photo->pending = 0;

    image_t image;
    image_init(image);
    ASSERT_TRUE(makeImage(image, 2, 2, PIXELFORMAT_RGBA_8888, colour));
    struct Case {
        std::vector<u32> loaded;
        f32 display;
        u32 want;
    };
    // A width of 300 wants level 3. With 0, 1 and 5 loaded, 3 and 2 are empty and 1 is taken
    // before the coarser 5.
    const Case cases[] = {
        {{0}, 300, 0},       // only level 0: returned last
        {{0, 1, 5}, 300, 1}, // finer levels first
        {{5, 8}, 300, 5},    // then coarser ones
        {{2, 3}, 300, 3},    // the wanted level itself
        {{4}, 5000, 4},      // wanted 0: 0, 1, ... 8
    };
    for (const Case& c : cases) {
        for (u32 n : c.loaded)
            ASSERT_TRUE(gputexture_upload(photo->levels[n], image));
        // Uploading straight into the levels bypasses the reply handling that normally sets these
        // bits, so they are derived from the textures.
        photo->loaded = gpuphoto_loadedbits(*photo);
        photo->failed = 0x3FF; // asks nothing: only the order is checked here
        gputexture_t& got = gpuphoto_best_texture(*photo, Rect2::fromSize(c.display, 10), ORIENTATION_None);
        EXPECT_EQ(&got, &photo->levels[c.want]) << "wanted from " << c.display;
        // All levels are emptied between cases, or one left over could answer the next case in
        // place of the expected level.
        for (gputexture_t& level : photo->levels)
            gputexture_unload(level);
        photo->loaded = 0;
        photo->failed = 0;
    }
    image_term(image);
}

TEST_F(GpuTextureTest, AssetsAndNonImagesAskForLevelZeroOnly) {
    const s64 id = insertPhoto(folder().file("movie.mov"), 1920, 1080, false);
    gpuphoto_t* movie = gputracker_photo(tracker(), id);
    ASSERT_NE(movie, nullptr);
    // The result is a reference, so a photo that will load nothing still yields its empty level 0.
    EXPECT_EQ(&gpuphoto_best_texture(*movie, Rect2::fromSize(100, 100), ORIENTATION_None), &movie->levels[0]);
    EXPECT_EQ(movie->pending, 0u) << "a catalogue photo that is not an image loads nothing";

    gpuphoto_t* asset = gputracker_new_asset(tracker());
    ASSERT_NE(asset, nullptr);
    gpuphoto_set_file(*asset, String(folder().file("overlay.png").c_str()));
    EXPECT_FALSE(string_is_empty(asset->uuid));
    EXPECT_EQ(&gpuphoto_best_texture(*asset, Rect2::fromSize(100, 100), ORIENTATION_None), &asset->levels[0]);
    // No smaller level is requested for the 100 pixel rectangle, unlike the catalogue photo above,
    // which also asked for level 3.
    EXPECT_EQ(asset->pending, 1u);
    // Released with its request still queued and unsent, so the purge has to clear both lists. The
    // pointer must not be used after that.
    gputracker_release_asset(tracker(), asset);
    gputracker_purge(tracker());
    EXPECT_TRUE(array_is_empty(tracker().deleted_assets)) << "a released asset with nothing loaded is freed";
    EXPECT_TRUE(array_is_empty(tracker().photos_pending)) << "and leaves the queue";
    EXPECT_EQ(gputracker_photo(tracker(), 0), nullptr);
    EXPECT_EQ(gputracker_photo(tracker(), id + 100), nullptr) << "not in the catalogue";
}

} // namespace
} // namespace qm::test
