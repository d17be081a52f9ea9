/*
 * Checks the CR3 parser on files that make_cr3() builds in memory, with exiftool, cjpeg and djpeg
 * as outside judges. A file usually carries two JPEGs of different size, one reached through a
 * 'trak' and one in the preview box. The tests look at which of them comes back: the trak JPEG
 * first, the preview when the trak gives none. Other tests bend box sizes, nesting depth and box
 * counts to show that the walk ends and stays within the bytes. A cr3state_t needs cr3_init()
 * before its first use and cr3_term() at the end, and serves several files in between.
 */
#include "qm/image/cr3.h"

#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/image/exif.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"
#include "qm/image/raw.h"
#include "rawfiles.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "testimages.h"
#include "imagebytes.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <thread>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

class Cr3Test : public CoreTest {
protected:
    // The JPEGs measure 64x48 and 16x12, so width and height alone already tell which one was
    // decoded. The expected pixels come from djpeg reading the same JPEGs, not from the PPM input,
    // because JPEG is lossy and the decoder can only be held to what another decoder makes of the
    // same bytes.
    void SetUp() override {
        CoreTest::SetUp();
        trak_jpeg = cjpeg(make_ppm(64, 48, 3));
        prvw_jpeg = cjpeg(make_ppm(16, 12, 5));
        ASSERT_FALSE(trak_jpeg.empty());
        ASSERT_FALSE(prvw_jpeg.empty());
        ASSERT_TRUE(parse_pnm(djpeg(trak_jpeg), trak_pnm));
        ASSERT_TRUE(parse_pnm(djpeg(prvw_jpeg), prvw_pnm));
    }
    // Returns a new set of options on each call, so a test can change one field without touching
    // the next case. The 300 tail bytes are the last in the file, and
    // DecodeAndReadInfoChooseTheJpeg counts back over them to find the trak JPEG.
    Cr3Options options() const {
        Cr3Options o;
        o.trak_jpeg = trak_jpeg;
        o.mdat_tail = std::string(300, '\x5A'); // stands for the raw data
        o.prvw_jpeg = prvw_jpeg;
        return o;
    }
    std::string trak_jpeg, prvw_jpeg;
    Pnm trak_pnm, prvw_pnm;
};

// The JPEG a case should give. None means that decoding and reading the info both have to fail.
enum class Found { Trak, Prvw, None };

} // namespace

TEST_F(Cr3Test, ExiftoolFindsTheSameJpegsAndLibRawRefusesTheFile) {
    Cr3Options o = options();
    o.mdat_tail.clear(); // exiftool gives the whole 'mdat' as the media data
    const std::string file = make_cr3(o);
    TempDir dir;
    ASSERT_TRUE(dir.write("photo.cr3", file));

    EXPECT_EQ(run_tool({"exiftool", "-b", "-PreviewImage", dir.file("photo.cr3")}), prvw_jpeg)
        << "exiftool reads another preview";
    // -s3 prints bare values and -n keeps them numeric, so the output is two plain numbers that
    // the stream can read in the order of the tags. If exiftool prints nothing, both stay 0 and
    // the assertion on the size stops the test.
    std::istringstream media(
        run_tool({"exiftool", "-n", "-s3", "-MediaDataOffset", "-MediaDataSize", dir.file("photo.cr3")}));
    u64 media_offset = 0, media_size = 0;
    media >> media_offset >> media_size;
    ASSERT_GT(media_size, 0u) << "exiftool found no media data";

    cr3state_t state;
    cr3_init(state);
    ExactBytes bytes(file);
    u64 offset = 0, size = 0;
    ASSERT_TRUE(cr3_find_jpeg(state, bytes.buffer, offset, size));
    EXPECT_EQ(offset, media_offset);
    EXPECT_EQ(size, media_size);

    // Without a trak JPEG the preview is the answer: the same bytes exiftool extracts.
    o.sample_size = 0;
    // The state is used again without a new cr3_init(), so the answer for the first file must not
    // leak into this search. Only the sample size was changed; the trak JPEG is still set in the
    // options.
    ExactBytes no_sample(make_cr3(o));
    ASSERT_TRUE(cr3_find_jpeg(state, no_sample.buffer, offset, size));
    // The offset counts from the first byte of the file, so adding it to the start of the data
    // gives the JPEG itself.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(no_sample.data.get()) + offset, size), prvw_jpeg);
    cr3_term(state);

    // LibRaw opens no such file, so the dispatch reaches the CR3 parser.
    rawstate_t raw;
    ASSERT_TRUE(raw_init(raw));
    ImageFormat format = IMAGEFORMAT_Unknown;
    pixels_t pixels;
    pixels_init(pixels);
    EXPECT_FALSE(raw_decode(raw, bytes.buffer, format, pixels));
    pixels_term(pixels);
    raw_term(raw);
}

TEST_F(Cr3Test, DecodeAndReadInfoChooseTheJpeg) {
    const std::string whole = make_cr3(options());
    // Counted from the end: the file closes with the tail, and the trak JPEG lies directly before
    // it. The assertion below guards this layout, since the two cut cases would otherwise cut at
    // the wrong place without notice.
    const size_t trak_at = whole.size() - options().mdat_tail.size() - trak_jpeg.size();
    ASSERT_EQ(whole.substr(trak_at, trak_jpeg.size()), trak_jpeg);

    // The first four bytes are the big-endian size of the first box. One more than the file length
    // is the smallest size that overflows. The table expects no JPEG here and no overflow warning
    // either, unlike a later box that overflows.
    std::string first_overflows = whole;
    first_overflows.replace(0, 4, be32(u32(whole.size() + 1)));

    struct Case {
        const char* name;
        std::string bytes;
        Found found;
        // Compared right after cr3_decode() and before cr3_read_info() walks the same bytes again,
        // so the numbers stand for a single walk.
        size_t box_overflows; // "BMFF box overflow" lines per walk
        size_t trak_overflows;
    };
    std::vector<Case> cases;
    // Builds a file that differs from the whole one only in what the given function changes.
    auto with = [&](auto change) {
        Cr3Options o = options();
        change(o);
        return make_cr3(o);
    };
    cases.push_back({"whole file", whole, Found::Trak, 0, 0});
    cases.push_back({"sample size 0", with([](Cr3Options& o) { o.sample_size = 0; }), Found::Prvw, 0, 0});
    cases.push_back(
        {"co64 with 4-byte entries", with([](Cr3Options& o) { o.co64_width = 4; }), Found::Trak, 0, 0});
    // Without an entry there is no offset to follow, and offset 0 must not be taken for the place
    // of a JPEG, so the preview is chosen.
    cases.push_back({"co64 with 0 entries keeps offset 0", with([](Cr3Options& o) { o.co64_entries = 0; }),
                     Found::Prvw, 0, 0});
    // Three 4-byte entries take 12 bytes, enough to hold one 8-byte offset. The number of bytes
    // left is therefore no proof of 8-byte entries; the entry count has to be weighed too.
    cases.push_back({"co64 with three 4-byte entries", with([](Cr3Options& o) {
                         o.co64_width = 4;
                         o.co64_entries = 3;
                     }),
                     Found::Trak, 0, 0});
    cases.push_back(
        {"mdat with a 64-bit size", with([](Cr3Options& o) { o.mdat_large = true; }), Found::Trak, 0, 0});
    cases.push_back({"mdat of size 0 runs to the end", with([](Cr3Options& o) { o.mdat_to_end = true; }),
                     Found::Trak, 0, 0});
    // The cut falls 10 bytes into the tail: 'mdat' now claims more than the file has, which gives
    // one box warning, but the trak JPEG is still complete and must be used.
    cases.push_back({"cut in mdat after the trak JPEG", whole.substr(0, trak_at + trak_jpeg.size() + 10),
                     Found::Trak, 1, 0});
    // Here the sample itself runs past the end, so both warnings appear once and the preview,
    // which lies before the cut, takes over.
    cases.push_back(
        {"cut inside the trak JPEG", whole.substr(0, trak_at + trak_jpeg.size() / 2), Found::Prvw, 1, 1});
    // The offset is 2^64 - 5. Adding a sample size of n bytes in 64 bits wraps to n - 5, which
    // looks like a valid end inside the file. The range check must not be fooled by that sum.
    cases.push_back({"trak offset near 2^64", with([](Cr3Options& o) { o.co64_offset = ~u64(0) - 4; }),
                     Found::Prvw, 0, 1});
    cases.push_back({"first box overflows", first_overflows, Found::None, 0, 0});
    cases.push_back({"JPEG", trak_jpeg, Found::None, 0, 0});
    // The explicit length of 16 is needed because the header contains zero bytes, at which a plain
    // C string would end.
    cases.push_back({"PNG", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16) + std::string(40, '\0'),
                     Found::None, 0, 0});
    cases.push_back({"TIFF", make_dng({prvw_jpeg, 16, 12}), Found::None, 0, 0});
    cases.push_back({"empty", "", Found::None, 0, 0});

    // One context serves all cases, so its decodes also follow one another on the same state.
    ImageContext context(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExactBytes bytes(c.bytes);
        // A null pointer doubles as the sign that the case must be refused.
        const Pnm* expected = c.found == Found::Trak   ? &trak_pnm
                              : c.found == Found::Prvw ? &prvw_pnm
                                                       : nullptr;

        LogCapture log(LOGCATEGORY_Image);
        ImageFormat format = IMAGEFORMAT_Unknown;
        pixels_t pixels;
        pixels_init(pixels);
        cr3state_t state;
        cr3_init(state);
        const bool decoded = cr3_decode(state, bytes.buffer, format, pixels);
        EXPECT_EQ(decoded, expected != nullptr);
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "BMFF box overflow"), c.box_overflows) << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "BMFF trak overflow"), c.trak_overflows) << log.text();
        if (expected && decoded) {
            EXPECT_EQ(format, IMAGEFORMAT_Raw);
            EXPECT_EQ(pixels.info.format, PIXELFORMAT_RGBA_8888);
            // ORIENTATION_Count means that no orientation was found, which differs from
            // ORIENTATION_None.
            EXPECT_EQ(pixels.info.orientation, ORIENTATION_Count);
            EXPECT_EQ(pixels.info.width, expected->width);
            EXPECT_EQ(pixels.info.height, expected->height);
            EXPECT_TRUE(rgb_of(pixels) == expected->pixels) << "pixels differ from djpeg's";
        }
        pixelinfo_t info;
        exif_t exif;
        exif_init(exif);
        // Reset so that the check below sees what cr3_read_info() writes and not the value left by
        // the decode.
        format = IMAGEFORMAT_Unknown;
        EXPECT_EQ(cr3_read_info(state, bytes.buffer, format, info, exif), expected != nullptr);
        if (expected) {
            EXPECT_EQ(format, IMAGEFORMAT_Raw);
            EXPECT_EQ(info.width, expected->width);
            EXPECT_EQ(info.height, expected->height);
            EXPECT_EQ(info.format, PIXELFORMAT_RGBA_8888);
            EXPECT_EQ(info.orientation, ORIENTATION_Count);
        }
        cr3_term(state);

        // The same through the thread's image context: the dispatch reaches the CR3 parser.
        if (expected) {
            // Pixels and format are reset for the same reason: the results of the direct decode
            // must not satisfy the checks on the dispatch.
            pixels_clear(pixels);
            format = IMAGEFORMAT_Unknown;
            ASSERT_TRUE(context.decode(bytes.buffer, format, pixels));
            EXPECT_EQ(format, IMAGEFORMAT_Raw);
            EXPECT_EQ(pixels.info.orientation, ORIENTATION_Count);
            EXPECT_TRUE(rgb_of(pixels) == expected->pixels) << "pixels differ from djpeg's";
            format = IMAGEFORMAT_Unknown;
            ASSERT_TRUE(context.readInfo(bytes.buffer, format, info, exif));
            EXPECT_EQ(format, IMAGEFORMAT_Raw);
            EXPECT_EQ(info.width, expected->width);
            EXPECT_EQ(info.orientation, ORIENTATION_Count);
        }
        exif_term(exif);
        pixels_term(pixels);
    }
}

TEST_F(Cr3Test, BoxesSmallerThanTheirHeaderEndTheWalk) {
    struct Case {
        std::string name;
        std::string box; // placed between 'ftyp' and 'moov'
        bool found;      // whether the trak JPEG after it is still found
    };
    std::vector<Case> cases;
    // Size 0 means that a box runs to the end, so a 'free' box of size 0 swallows the 'moov'
    // behind it. Size 1 announces a 64-bit size, for which the first 8 bytes of 'moov' would then
    // be taken. Sizes 2 to 7 don't even cover the 8-byte header. From 8 on the padding fills the
    // box exactly, for example 4 zero bytes for size 12, and the walk goes on.
    for (u32 size = 0; size < 16; size++) {
        // Sizes 8 and up are whole boxes; below that the box would not move the walk.
        const std::string padding(size >= 8 ? size - 8 : 0, '\0');
        cases.push_back({"32-bit size " + std::to_string(size), be32(size) + "free" + padding, size >= 8});
        // The 64-bit form needs 16 bytes; size 0 there would never move the walk at all.
        cases.push_back({"64-bit size " + std::to_string(size), be32(1) + "free" + be64(size), false});
    }
    cases.push_back({"64-bit size 16", be32(1) + "free" + be64(16), true});
    // A 'uuid' box carries a 16-byte identifier after its 8-byte header, so 24 is the smallest
    // whole one.
    cases.push_back({"uuid of 23 bytes", be32(23) + "uuid" + std::string(15, '\0'), false});
    cases.push_back({"uuid of 24 bytes", be32(24) + "uuid" + std::string(16, '\0'), true});
    // The size is 2^64 - 8. Added to a box start of 24 it wraps to 16, back inside 'ftyp', and a
    // walk that trusted the sum would go round in circles.
    cases.push_back({"64-bit size near 2^64", be32(1) + "free" + be64(~u64(0) - 7), false});

    // Found and refused cases follow each other on one state, so a result left from an earlier
    // file would show.
    cr3state_t state;
    cr3_init(state);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Cr3Options o = options();
        o.before_moov = c.box;
        o.prvw_jpeg.clear(); // only the trak JPEG can be found
        ExactBytes bytes(make_cr3(o));
        u64 offset = 0, size = 0;
        EXPECT_EQ(cr3_find_jpeg(state, bytes.buffer, offset, size), c.found);
        if (c.found) {
            EXPECT_EQ(size, trak_jpeg.size());
        }
    }
    cr3_term(state);
}

TEST_F(Cr3Test, NestingStopsAtAFixedDepth) {
    // 100,000 'moov' boxes, each the only child of the one before, then Canon's preview box.
    constexpr u32 count = 100000;
    std::string file = bmff_box("ftyp", "crx " + be32(1) + "crx isom");
    // Each size covers the box and all those after it: 800,000 bytes for the first, 8 for the
    // last. They all end at the same byte, so no box overflows its parent and only the depth limit
    // can stop the descent.
    for (u32 i = 0; i < count; i++)
        file += be32(8 * (count - i)) + "moov";
    Cr3Options o = options();
    const std::string normal = make_cr3(o);
    // Everything after the normal file's 'moov' (the preview box and 'mdat') follows the nesting.
    const size_t ftyp_size = 8 + 16;
    // Reads the big-endian size of 'moov', which follows the 24 bytes of 'ftyp'. The casts to u8
    // matter where char is signed: a byte of 0x80 or more would otherwise turn negative and spoil
    // the sum.
    const size_t moov_size = (u8(normal[ftyp_size]) << 24) | (u8(normal[ftyp_size + 1]) << 16) |
                             (u8(normal[ftyp_size + 2]) << 8) | u8(normal[ftyp_size + 3]);
    file += normal.substr(ftyp_size + moov_size);

    cr3state_t state;
    cr3_init(state);
    ExactBytes bytes(file);
    u64 offset = 0, size = 0;
    // The nested boxes hold no trak, so the preview is the only answer. Finding it shows that the
    // walk gives up the descent but still carries on after the outermost 'moov'.
    ASSERT_TRUE(cr3_find_jpeg(state, bytes.buffer, offset, size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data.get()) + offset, size), prvw_jpeg);
    u32 deepest = 0;
    // The state keeps the boxes of the last walk with their depth. Depths start at 0, so the
    // deepest one allowed is CR3_MAX_DEPTH - 1.
    for (u64 i = 0; i < state.num_boxes; i++)
        deepest = std::max(deepest, state.boxes[i].depth);
    EXPECT_EQ(deepest, CR3_MAX_DEPTH - 1);
    // The few extra places are for the boxes outside the nesting. A list anywhere near 100,000
    // would mean that the boxes below the limit were still recorded.
    EXPECT_LE(state.num_boxes, u64(CR3_MAX_DEPTH) + 8);
    cr3_term(state);
}

TEST_F(Cr3Test, ReadsEveryFieldBigEndianWithinTheBytes) {
    const std::string text("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9);
    ExactBytes bytes(text);
    u64 position = 0;
    u16 v16 = 0;
    u32 v32 = 0;
    u64 v64 = 0;
    // Each successful read moves the position on by its width: 2 after the u16, 6 after the u32.
    // Only 3 of the 9 bytes are then left, too few for a u64.
    ASSERT_TRUE(cr3_read_u16(bytes.buffer, position, v16));
    EXPECT_EQ(v16, 0x0102);
    ASSERT_TRUE(cr3_read_u32(bytes.buffer, position, v32));
    EXPECT_EQ(v32, 0x03040506u);
    EXPECT_FALSE(cr3_read_u64(bytes.buffer, position, v64));
    EXPECT_EQ(position, 6u) << "a failed read moved the position";
    // From 1 the u64 takes the last 8 bytes and ends exactly at 9, so a read may touch the end but
    // not pass it.
    position = 1;
    ASSERT_TRUE(cr3_read_u64(bytes.buffer, position, v64));
    EXPECT_EQ(v64, 0x0203040506070809ull);
    EXPECT_FALSE(cr3_read_u16(bytes.buffer, position, v16));
    // The position is 2^64 - 2. Adding 4 would wrap to 2, which looks like a place inside the 9
    // bytes.
    position = ~u64(0) - 1; // far past the end: no wrap-around
    EXPECT_FALSE(cr3_read_u32(bytes.buffer, position, v32));
}

TEST_F(Cr3Test, DecodesStraightFromTheFileBytes) {
    // A large trak JPEG: a copy of it would show in the bytes allocated during the decode.
    // (cjpeg reads a file: the test support's pipe would stall on an input this large.)
    TempDir dir;
    ASSERT_TRUE(dir.write("big.ppm", make_ppm(400, 300, 9)));
    const std::string big = run_tool({"cjpeg", "-quality", "100", dir.file("big.ppm")});
    Cr3Options o = options();
    o.trak_jpeg = big;
    ExactBytes bytes(make_cr3(o));
    ImageContext context(true);
    pixels_t pixels;
    pixels_init(pixels);
    ImageFormat format = IMAGEFORMAT_Unknown;
    ASSERT_TRUE(context.decode(bytes.buffer, format, pixels)); // the state's lists are grown once
    // The statistic is a running total, so only the difference belongs to the second decode.
    const u64 before = memory_stat(MEMSTAT_AllocBytes);
    ASSERT_TRUE(context.decode(bytes.buffer, format, pixels));
    const u64 allocated = memory_stat(MEMSTAT_AllocBytes) - before;
    const u64 pixel_bytes = u64(400) * 300 * 4;
    // Keeps the limit below meaningful: half of the JPEG is then over 50,000 bytes, room for small
    // allocations, while a full copy of it would still break the limit.
    ASSERT_GT(big.size(), 100000u);
    EXPECT_LT(allocated, pixel_bytes + big.size() / 2)
        << "the decode allocated " << allocated << " bytes for " << pixel_bytes << " bytes of pixels";
    pixels_term(pixels);
}

TEST_F(Cr3Test, ThreadsReleaseTheirStateWhenTheyEnd) {
    // Every thread opens its own image state, decodes raw and CR3 files and ends; the leak check
    // of the sanitizer build sees anything a thread's exit left behind.
    const std::string cr3 = make_cr3(options());
    const std::string dng = make_dng({prvw_jpeg, 16, 12});
    std::vector<int> results(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); t++) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own element of results and merely reads the two files, so no lock is needed;
        // the vector must not be resized while the threads run.
        threads.emplace_back([&, t] {
            ImageContext context(true);
            for (const std::string* file : {&cr3, &dng}) {
                ExactBytes bytes(*file);
                pixels_t pixels;
                pixels_init(pixels);
                ImageFormat format = IMAGEFORMAT_Unknown;
                if (context.decode(bytes.buffer, format, pixels) && format == IMAGEFORMAT_Raw) results[t]++;
                pixels_term(pixels);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // Two means that the CR3 and the DNG were both decoded and reported as raw.
    for (size_t t = 0; t < results.size(); t++)
        EXPECT_EQ(results[t], 2) << "thread " << t;
}

TEST_F(Cr3Test, TheWalkStopsAfterMoreBoxesThanAnyCameraWrites) {
    cr3state_t state;
    cr3_init(state);
    struct Case {
        u32 empty_boxes; // 8-byte 'free' boxes between 'ftyp' and 'moov'
        // 70,000 boxes use up the limit of 65,536 before 'moov' is reached, so nothing is found
        // although both JPEGs are in the file. 1,000 boxes stay well below it.
        bool found;
    } cases[] = {{1000, true}, {70000, false}};
    for (const Case& c : cases) {
        std::string filler;
        filler.reserve(size_t(c.empty_boxes) * 8);
        for (u32 i = 0; i < c.empty_boxes; i++)
            filler += be32(8) + "free";
        Cr3Options o = options();
        o.before_moov = filler;
        ExactBytes bytes(make_cr3(o));
        u64 offset = 0, size = 0;
        EXPECT_EQ(cr3_find_jpeg(state, bytes.buffer, offset, size), c.found)
            << c.empty_boxes << " empty boxes";
        EXPECT_LE(state.num_boxes, 65536u);
    }
    cr3_term(state);
}
