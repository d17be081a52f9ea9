/*
 * Tests an image cache that turns a photo, or ready pixels, into a chain of JPEG levels and a
 * histogram file. A typical test makes its input, loads or builds it into a cache folder below its
 * own temporary folder, and then checks two sides: the files, through outside tools or OpenCV, and
 * the pins, by taking the resources over. The level-1 file marks a photo as cached, so the order
 * in which files appear matters. The file-hook tests keep their state in globals, which must be
 * set before a hook is installed. One test kills a child run of this program in mid-build and
 * loads again.
 */
#include "qm/image/cachedimage.h"

#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/filehooks.h"
#include "qm/core/path.h"
#include "qm/core/resource.h"
#include "qm/core/string.h"
#include "qm/image/exif.h"
#include "qm/image/histogram.h"
#include "qm/image/image.h"
#include "qm/image/imageresource.h"
#include "qm/image/pixels.h"
#include "resourcefixture.h"
#include "support/childprocess.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "testimages.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <spawn.h>

// The child process gets a copy of this environment with a few variables added.
extern char** environ;

using namespace qm;
using namespace qm::test;

namespace {

// The tests can share one key because each of them has its own temporary folder. Within a test it
// is the same cache entry every time, which is what the rebuild and reload tests rely on.
const char* const KEY = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// A field stays empty when the tool printed nothing for it, so a missing tag shows up as a failed
// comparison with the expected text.
struct Facts {
    std::string size;        // exiftool's ImageSize
    std::string orientation; // exiftool's Orientation ("" when the file has none)
    std::string quality;     // ImageMagick's estimate of the JPEG quality
};

// exiftool -s -ImageSize -Orientation and identify -format %Q of the files, by file name.
std::map<std::string, Facts> facts_of(const std::vector<std::string>& paths) {
    std::map<std::string, Facts> facts;
    // Without this return both tools would be started with no file to read. A photo too small for
    // any level file, such as 60x60, gets here with an empty list.
    if (paths.empty()) return facts;
    std::vector<std::string> argv = {"exiftool", "-s", "-ImageSize", "-Orientation"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    std::istringstream exif(run_tool(argv));
    std::string line;
    // exiftool prints its "======== path" header lines only when it is given several files. With a
    // single file the name has to be set beforehand, or its facts would be stored under an empty
    // name.
    std::string current = paths.size() == 1 ? std::filesystem::path(paths[0]).filename().string() : "";
    while (std::getline(exif, line)) {
        // The prefix is eight equals signs and a space, so the path starts at index 9. Results are
        // keyed by file name without the folder, which stays unique for level files because the
        // level number is part of the name.
        if (line.rfind("======== ", 0) == 0)
            current = std::filesystem::path(line.substr(9)).filename().string();
        // A line looks like "ImageSize      : 512x341". The tag ends at the first space and the
        // value starts three characters after the start of " : "; lines without that separator
        // carry no fact.
        const size_t colon = line.find(" : ");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, line.find(' '));
        const std::string value = line.substr(colon + 3);
        if (name == "ImageSize") facts[current].size = value;
        if (name == "Orientation") facts[current].orientation = value;
    }
    // The quality is estimated from the quantisation tables: the header is enough (-ping).
    argv = {"identify", "-ping", "-format", "%f %Q\n"};
    argv.insert(argv.end(), paths.begin(), paths.end());
    std::istringstream quality(run_tool(argv));
    std::string name, value;
    // Extraction splits at white space, so this pairing holds only for file names without spaces,
    // as the cache's names here are.
    while (quality >> name >> value)
        facts[name].quality = value;
    return facts;
}

// Every file below the folder, relative to it, sorted.
std::set<std::string> files_below(const std::string& folder) {
    std::set<std::string> files;
    std::error_code error;
    // A cache folder that was never created counts as an empty one, so tests can check that a
    // failed load wrote nothing without creating the folder first.
    if (!std::filesystem::exists(folder, error)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.is_regular_file()) files.insert(std::filesystem::relative(entry.path(), folder).string());
    return files;
}

// The layout the tests expect of the cache: level 2 of key K is "2/K_2.jpeg", relative to the
// cache folder.
std::string level_name(u32 level, const std::string& key = KEY) {
    return std::to_string(level) + "/" + key + "_" + std::to_string(level) + ".jpeg";
}

std::string histogram_name(const std::string& key = KEY) {
    return "histogram/" + key + "_h.json";
}

std::string size_text(u32 width, u32 height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// A JPEG photo written by cjpeg at quality 92 from a PPM the test makes.
void write_photo(const TempDir& dir, const std::string& name, u32 width, u32 height, u32 seed = 1) {
    // The PPM is only the input of cjpeg and is removed afterwards, so that the photo is all that
    // stays in the folder. A failed assertion in here ends this helper, not the test that called
    // it.
    const std::string ppm = name + ".ppm";
    ASSERT_TRUE(dir.write(ppm, make_ppm(width, height, seed)));
    run_tool({"cjpeg", "-quality", "92", "-outfile", dir.file(name), dir.file(ppm)});
    std::filesystem::remove(dir.file(ppm));
    ASSERT_TRUE(dir.exists(name));
}

// The size of the image under a pin id (taken over and let go); "" for pin 0 or a failed take-over.
std::string pinned_size(u64 pin) {
    // A failed take-over gives a text of its own, so it cannot be mistaken for the "" of a level
    // that has no pin. The scope lets the image go on return, so callers ask for a new pin for
    // each look.
    if (pin == 0) return "";
    ImageresourceScope image;
    if (!imageresource_acquire(image, pin)) return "acquire failed";
    const pixelinfo_t& info = image_pixelinfo(*imageresource_get(image));
    return size_text(info.width, info.height);
}

std::vector<f32> pinned_histogram(u64 pin) {
    if (pin == 0) return {};
    HistogramresourceScope handle;
    if (!histogramresource_acquire(handle, pin)) return {};
    const histogramdata_t* data = histogram_get(*histogramresource_get(handle));
    // The values are copied because the scope gives the histogram up on return. Pin 0, a failed
    // take-over and a handle without data all come back as an empty vector, so a size of
    // HISTOGRAM_NumValues proves that a histogram was there.
    return data ? std::vector<f32>(data->values, data->values + HISTOGRAM_NumValues) : std::vector<f32>();
}

std::vector<f32> histogram_of(const pixels_t& pixels) {
    histogram_t histogram;
    histogram_init(histogram);
    std::vector<f32> values;
    // If the histogram cannot be computed the vector stays empty; callers check the size before
    // they compare values.
    if (histogram_compute(histogram, pixels))
        values.assign(histogram.data->values, histogram.data->values + HISTOGRAM_NumValues);
    histogram_release(histogram);
    return values;
}

// RGBA (or ABGR) pixels with a pattern, in the given orientation.
void make_pattern_pixels(pixels_t& pixels, u32 width, u32 height, PixelFormat format,
                         Orientation orientation) {
    pixels_init(pixels);
    ASSERT_TRUE(pixels_alloc(pixels, width, height, format, orientation));
    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(pixels, nullptr, &stride, &out));
    for (u32 y = 0; y < height; y++)
        for (u32 x = 0; x < width; x++) {
            // Rows are stepped by the stride, which may be larger than width * 4. The first two
            // channels are ramps along x and y, the third is a checkerboard of 16-pixel squares
            // and the last is opaque: at x = 20, y = 0 the third channel is 220, since 20 / 16 is
            // odd.
            u8* p = out + y * stride + x * 4;
            p[0] = u8(x * 255 / width), p[1] = u8(y * 255 / height),
            p[2] = u8((x / 16 + y / 16) % 2 ? 220 : 30), p[3] = 255;
        }
    pixels_unlock(pixels);
}

// The matrix is a view: it neither copies nor owns the pixels, so they must outlive it, and
// writing to the matrix writes to them. It fits four-byte pixel formats only.
cv::Mat matrix_over(const pixels_t& pixels) {
    return cv::Mat(int(pixels.info.height), int(pixels.info.width), CV_8UC4,
                   const_cast<u8*>(pixels_region_ptr(pixels)), size_t(pixels_stride(pixels)));
}

// The JPEG bytes our encoder makes of the source resized with OpenCV's filter; the resized pixels
// are left in `out` for the next level.
std::string reference_level(const pixels_t& source, u32 width, u32 height, int interpolation, pixels_t& out) {
    // Initialises `out` itself, so the caller passes a fresh variable and calls pixels_term on it
    // later. The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    pixels_init(out);
    EXPECT_TRUE(pixels_alloc(out, width, height, source.info.format, source.info.orientation));
    u64 stride = 0;
    u8* bytes = nullptr;
    EXPECT_TRUE(pixels_lock(out, nullptr, &stride, &bytes));
    pixels_unlock(out);
    cv::Mat target = matrix_over(out);
    // The target already has the requested size and the type of the source, so cv::resize writes
    // straight into the memory of `out`. With another size or type it would allocate a new matrix
    // and leave `out` untouched.
    cv::resize(matrix_over(source), target, target.size(), 0, 0, interpolation);
    image_t image;
    image_init(image);
    EXPECT_TRUE(image_set(image, IMAGEFORMAT_JPEG, out));
    buffer_t encoded;
    buffer_init(encoded);
    EXPECT_TRUE(image_encode(image, encoded));
    const std::string text = text_of(encoded);
    buffer_term(encoded);
    image_term(image);
    return text;
}

} // namespace

// Gives each test a temporary folder and a cache folder handle inside it. The resource fixture is
// set up before the handle and torn down after it.
class CachedImageTest : public ResourceFixture {
protected:
    void SetUp() override {
        ResourceFixture::SetUp();
        folder_init(cache);
        // Only the path is set here. Tests for failed loads depend on no file turning up below it
        // unless a build writes one.
        folder_set(cache, dir.file("cache").c_str());
    }
    void TearDown() override {
        folder_term(cache);
        ResourceFixture::TearDown();
    }

    std::string cached(const std::string& relative) const { return dir.file("cache/" + relative); }
    // Loads under the shared key. With the default limit of 0 no level-0 file is expected: the
    // photo is not scaled down to a texture limit.
    bool load(cachedimage_t& record, const std::string& photo, u32 max_texture_size = 0) {
        return cachedimage_load(record, cache, String(dir.file(photo).c_str()), String(KEY),
                                max_texture_size);
    }

    // Declared per test object, so nothing cached by one test can be found by another.
    TempDir dir;
    folder_t cache{};
};

TEST_F(CachedImageTest, LevelChainsOfPhotosOfManyShapes) {
    struct Case {
        // The size of the photo, before any limit is applied.
        u32 width, height;
        u32 max_texture;    // the largest texture side of the load
        const char* level0; // the level-0 file's size, or null when the photo fits
        std::vector<const char*> levels;
        const char* photo_level0; // level 0's pin when it has no file: the photo itself
    };
    // Sizes are cut down to whole pixels, first to the texture limit and then by halving:
    // 6000x4000 at 4096 gives 4000 * 4096 / 6000 = 2730.67, so 4096x2730, then 2048x1365 and
    // 1024x682. The chains below end when the next longer side would be 32 or less (64x42 is
    // written, 32x21 is not), or when a side would reach 0: 256x1 would become 128x0.
    const Case cases[] = {
        // A camera's photo at a large texture limit.
        {6000,
         4000,
         4096,
         "4096x2730",
         {"2048x1365", "1024x682", "512x341", "256x170", "128x85", "64x42"},
         nullptr},
        // Portrait: the height meets the limit.
        {2000, 3000, 2048, "1365x2048", {"682x1024", "341x512", "170x256", "85x128", "42x64"}, nullptr},
        {3000,
         2000,
         4096,
         nullptr,
         {"1500x1000", "750x500", "375x250", "187x125", "93x62", "46x31"},
         "3000x2000"},
        {100, 50, 4096, nullptr, {"50x25"}, "100x50"},
        {60, 60, 4096, nullptr, {}, "60x60"},
        // More than 128:1: the chain ends without a file where a side would become 0.
        {8200, 60, 4096, "4096x29", {"2048x14", "1024x7", "512x3", "256x1"}, nullptr},
    };
    for (const Case& c : cases) {
        const std::string shape = size_text(c.width, c.height);
        SCOPED_TRACE(shape);
        // All cases use the same key, so files of the previous shape would otherwise be found and
        // taken for this photo's levels.
        std::filesystem::remove_all(dir.file("cache"));
        write_photo(dir, "photo.jpg", c.width, c.height);

        // The image thread builds and pins; this thread takes the pins over, as the GPU layer does.
        bool loaded = false;
        // Zero means no pin, so slots the thread never fills read as levels that do not exist.
        u64 pins[CACHEDIMAGE_NumLevels] = {};
        u64 histogram_pin = 0;
        // The pins are used after both the record and this thread are gone, so they have to keep
        // the images alive on their own. Joining at once also makes the plain variables written in
        // the lambda readable here without a lock.
        std::thread([&] {
            context_init();
            CachedimageScope record;
            loaded = load(record, "photo.jpg", c.max_texture);
            for (u32 level = 0; level < CACHEDIMAGE_NumLevels; level++)
                pins[level] = cachedimage_level(record, level);
            histogram_pin = cachedimage_histogram(record);
            context_term();
        }).join();
        ASSERT_TRUE(loaded);

        // The expected files are collected by name, so the check below fails for an extra file as
        // well as for a missing one.
        std::set<std::string> expected;
        std::vector<std::string> paths;
        std::map<std::string, std::string> sizes;
        if (c.level0) sizes[level_name(0)] = c.level0;
        for (size_t i = 0; i < c.levels.size(); i++)
            sizes[level_name(u32(i + 1))] = c.levels[i];
        for (const auto& [name, size] : sizes) {
            expected.insert(name);
            paths.push_back(cached(name));
        }
        // The histogram is expected only with at least one level below the photo: the 60x60 photo
        // has none and must leave the cache folder empty.
        if (!c.levels.empty()) expected.insert(histogram_name());
        EXPECT_EQ(files_below(dir.file("cache")), expected);

        const std::map<std::string, Facts> facts = facts_of(paths);
        for (const auto& [name, size] : sizes) {
            // at() throws if the tools reported nothing for a file, which ends the test instead of
            // comparing with made-up empty facts.
            const Facts& f = facts.at(std::filesystem::path(name).filename().string());
            EXPECT_EQ(f.size, size) << name;
            // The photo from cjpeg is given no orientation, yet its levels are expected to state
            // the normal one explicitly.
            EXPECT_EQ(f.orientation, "Horizontal (normal)") << name;
            EXPECT_EQ(f.quality, "92") << name;
        }
        // Level 0 always has a pin here: the scaled file when the photo exceeds the limit,
        // otherwise the photo itself at its full size.
        EXPECT_EQ(pinned_size(pins[0]), c.level0 ? c.level0 : c.photo_level0);
        // levels[0] describes level 1, hence the index shift. Past the end of the chain the pin
        // must be 0, which pinned_size turns into "".
        for (u32 level = 1; level < CACHEDIMAGE_NumLevels; level++)
            EXPECT_EQ(pinned_size(pins[level]), level <= c.levels.size() ? c.levels[level - 1] : "")
                << "level " << level;
        EXPECT_EQ(pinned_histogram(histogram_pin).size(),
                  c.levels.empty() ? 0u : size_t(HISTOGRAM_NumValues));
    }
}

// Compares whole files byte by byte, so a change of filter, of rounding or of the source of a
// level shows up, not just a wrong size.
TEST_F(CachedImageTest, LanczosMakesLevelZeroAndLinearTheHalvings) {
    write_photo(dir, "photo.jpg", 600, 400, 7);
    LogCapture log(LOGCATEGORY_Image);
    CachedimageScope record;
    ASSERT_TRUE(load(record, "photo.jpg", 512));

    image_t photo;
    image_init(photo);
    buffer_t bytes;
    buffer_init(bytes);
    ASSERT_TRUE(file_load_buffer(dir.file("photo.jpg").c_str(), bytes, nullptr));
    ASSERT_TRUE(image_load(photo, bytes));
    buffer_term(bytes);
    pixels_t levels[4];
    // The order matters: each call fills the pixels the next one reads, and a braced list is
    // evaluated from left to right. Level 0 comes from the photo and each later level from the
    // resized pixels of the level before it, not from the photo or a decoded JPEG.
    const std::string expected[4] = {
        reference_level(image_pixels(photo), 512, 341, cv::INTER_LANCZOS4, levels[0]),
        reference_level(levels[0], 256, 170, cv::INTER_LINEAR, levels[1]),
        reference_level(levels[1], 128, 85, cv::INTER_LINEAR, levels[2]),
        reference_level(levels[2], 64, 42, cv::INTER_LINEAR, levels[3]),
    };
    for (u32 level = 0; level < 4; level++) {
        // EXPECT_TRUE on the comparison keeps the raw JPEG bytes out of the failure message. A
        // level file that does not exist compares as different.
        EXPECT_TRUE(dir.read("cache/" + level_name(level)) == expected[level])
            << "level " << level << " differs from OpenCV's resize with its filter";
        pixels_term(levels[level]);
    }
    // Halving 64x42 once more would give 32x21, which is below the size that gets a file.
    EXPECT_FALSE(dir.exists("cache/" + level_name(4)));
    image_term(photo);

    // The trace must hold exactly these four lines in this order, so an additional or repeated
    // resize fails the test too.
    const std::vector<std::string> trace = log.messages(LOGLEVEL_Trace);
    const std::vector<std::string> resizing = {
        "resizing image to max texture size 600x400 -> 512x341", "resizing image for level[1] -> 256x170",
        "resizing image for level[2] -> 128x85", "resizing image for level[3] -> 64x42"};
    EXPECT_EQ(std::vector<std::string>(trace.begin(), trace.end()), resizing) << log.text();
    // These lines end in measured times, so only their fixed beginnings are matched.
    bool decoded = false, thumbnails = false, histogram = false;
    for (const std::string& line : log.messages(LOGLEVEL_Verbose)) {
        decoded |= line.rfind("decoded 600x400 JPEG in ", 0) == 0;
        thumbnails |= line.rfind("computed 600x400 image thumbnails in: ", 0) == 0 &&
                      line.find(" ms") != std::string::npos;
        histogram |= line.rfind("computed image histogram in: ", 0) == 0;
    }
    EXPECT_TRUE(decoded && thumbnails && histogram) << log.text();
}

// Here the cache is filled from pixels in memory, with no photo file. The orientation must travel
// as a tag: the levels stay 512x341 and so on, while turned pixels would give 341x512.
TEST_F(CachedImageTest, ABuiltImageKeepsItsOrientationOnEveryLevel) {
    pixels_t pixels;
    make_pattern_pixels(pixels, 600, 400, PIXELFORMAT_RGBA_8888, ORIENTATION_Rotate90);
    image_t image;
    image_init(image);
    ASSERT_TRUE(image_set(image, IMAGEFORMAT_JPEG, pixels));
    CachedimageScope record;
    ASSERT_TRUE(cachedimage_build(record, cache, image, String(KEY), 512));
    std::vector<std::string> paths;
    for (u32 level = 0; level < 4; level++)
        paths.push_back(cached(level_name(level)));
    const std::map<std::string, Facts> facts = facts_of(paths);
    const char* sizes[] = {"512x341", "256x170", "128x85", "64x42"};
    for (u32 level = 0; level < 4; level++) {
        const Facts& f = facts.at(std::filesystem::path(paths[level]).filename().string());
        EXPECT_EQ(f.orientation, "Rotate 90 CW") << "level " << level;
        EXPECT_EQ(f.size, sizes[level]) << "the pixels must not be turned, level " << level;
    }
    EXPECT_TRUE(dir.exists("cache/" + histogram_name()));
    // 600x400 exceeds the limit of 512, so the pin of level 0 leads to the scaled file, not to the
    // 600x400 image that was passed in.
    EXPECT_EQ(pinned_size(cachedimage_level(record, 0)), "512x341");
    image_term(image);
    pixels_term(pixels);
}

namespace {

// The orientation of the image under a pin id (taken over and let go); ORIENTATION_Count for none.
Orientation pinned_orientation(u64 pin) {
    // ORIENTATION_Count is no orientation of an image, so it cannot be confused with an image that
    // was read and has ORIENTATION_None.
    ImageresourceScope image;
    if (pin == 0 || !imageresource_acquire(image, pin)) return ORIENTATION_Count;
    return image_pixelinfo(*imageresource_get(image)).orientation;
}

// The orientation the metadata engine reads from a file; ORIENTATION_Count when it reads none.
Orientation file_orientation(const std::string& path) {
    BufferScope bytes;
    exif_t exif;
    exif_init(exif);
    // The file is loaded first and parsed only if that worked; either failure gives
    // ORIENTATION_Count. The result is copied out before exif_term.
    const Orientation found = file_load_buffer(path.c_str(), bytes, nullptr) && exif_read(exif, bytes)
                                  ? exif.orientation
                                  : ORIENTATION_Count;
    exif_term(exif);
    return found;
}

} // namespace

// Goes through three loads of the same photo: one that builds the levels, one that reads them
// back, and one after a level file was changed behind the cache's back.
TEST_F(CachedImageTest, LevelsReadBackWithTheirOrientationAndAChangedLevelFileIsReadAgain) {
    write_photo(dir, "photo.jpg", 600, 400);
    // With -n exiftool takes the raw number, and 6 is "Rotate 90 CW" in EXIF. -overwrite_original
    // keeps it from leaving a backup copy beside the photo.
    run_tool({"exiftool", "-q", "-n", "-Orientation=6", "-overwrite_original", dir.file("photo.jpg")});
    {
        // The record is released at the end of the block, so the next load starts with a new one
        // and has to find the levels through their files.
        CachedimageScope built;
        ASSERT_TRUE(load(built, "photo.jpg", 512));
    }
    const std::string level = cached(level_name(2));
    const Orientation turned = file_orientation(level);
    // Without these two checks the comparisons below could pass with no orientation in the file at
    // all.
    ASSERT_NE(int(turned), int(ORIENTATION_Count));
    ASSERT_NE(int(turned), int(ORIENTATION_None));
    {
        CachedimageScope record;
        ASSERT_TRUE(load(record, "photo.jpg", 512)) << "cached: nothing is built";
        EXPECT_EQ(int(pinned_orientation(cachedimage_level(record, 2))), int(turned));
        EXPECT_EQ(int(pinned_orientation(cachedimage_level(record, 3))),
                  int(file_orientation(cached(level_name(3)))));
    }

    // The level file rewritten with the same size in the same second, only its orientation changed.
    std::string bytes = dir.read("cache/" + level_name(2)).value_or("");
    // The offset counts from the JPEG's 0xE1 segment to the byte that holds the orientation. The
    // check that follows proves the spot: it must hold the 6 that was given to the photo,
    // otherwise the edit would damage some other part of the file.
    const size_t value_at = marker_offset(bytes, 0xE1) + 4 + 24;
    ASSERT_EQ(u8(bytes[value_at]), 6);
    // In EXIF 3 means turned by 180 degrees. One byte replaces another, so the file keeps its
    // length.
    bytes[value_at] = 3;
    struct stat before {};
    ASSERT_EQ(stat(level.c_str(), &before), 0);
    ASSERT_TRUE(dir.write("cache/" + level_name(2), bytes));
    // The first entry is the access time, the second the modification time. The whole seconds are
    // kept and only the nanoseconds change, to 7, or to 8 if they were 7 already, so the stamp is
    // sure to differ. A cache that compares just size and seconds would serve the old image here.
    const struct timespec times[2] = {before.st_mtim,
                                      {before.st_mtim.tv_sec, before.st_mtim.tv_nsec == 7 ? 8 : 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, level.c_str(), times, 0), 0);
    const Orientation upside_down = file_orientation(level);
    // Makes sure the edit is visible to the reader of the file itself before the cache is tested
    // for noticing it.
    ASSERT_NE(int(upside_down), int(turned));
    CachedimageScope record;
    ASSERT_TRUE(load(record, "photo.jpg", 512));
    EXPECT_EQ(int(pinned_orientation(cachedimage_level(record, 2))), int(upside_down));
}

TEST_F(CachedImageTest, APhotoThatCannotBeDecodedWritesNothing) {
    ASSERT_TRUE(dir.write("text.jpg", "this is no photo"));
    for (const char* photo : {"text.jpg", "missing.jpg"}) {
        SCOPED_TRACE(photo);
        // A new capture for each photo, so the count of one warning applies to this photo alone.
        LogCapture log(LOGCATEGORY_Image);
        CachedimageScope record;
        EXPECT_FALSE(load(record, photo));
        EXPECT_EQ(log.count(LOGLEVEL_Warning, "failed to decode image: " + dir.file(photo)), 1u)
            << log.text();
        // The folder is shared by both rounds, so the second check also covers anything the first
        // photo might have left.
        EXPECT_TRUE(files_below(dir.file("cache")).empty());
        EXPECT_EQ(cachedimage_level(record, 1), 0u);
        EXPECT_EQ(cachedimage_histogram(record), 0u);
    }
}

// A photo still being downloaded has no file yet: asking for its levels gives none, quietly (it is
// no decoding failure), and writes nothing.
TEST_F(CachedImageTest, APhotoWithoutAFileYetGivesNoLevelsAndNoWarning) {
    LogCapture log(LOGCATEGORY_Image);
    CachedimageScope record;
    // There is no path at all here. A path to a file that does not exist is another case:
    // missing.jpg in the test above does count as a decoding failure and is logged.
    EXPECT_FALSE(cachedimage_load(record, cache, String(), String(KEY), 0));
    EXPECT_TRUE(files_below(dir.file("cache")).empty());
    // The image thread then asks for the levels and the histogram it was asked for.
    for (u32 level = 0; level < CACHEDIMAGE_NumLevels; ++level)
        EXPECT_EQ(cachedimage_level(record, level), 0u) << level;
    EXPECT_EQ(cachedimage_histogram(record), 0u);
    EXPECT_TRUE(log.messages(LOGLEVEL_Warning).empty()) << log.text();
    EXPECT_TRUE(log.messages(LOGLEVEL_Error).empty()) << log.text();
}

// The histogram is not computed for these ABGR pixels. That costs one warning and the histogram
// file, but the build still succeeds: 200x100 gets 100x50 and 50x25.
TEST_F(CachedImageTest, PixelsWithoutAHistogramStillGetTheirLevels) {
    pixels_t pixels;
    make_pattern_pixels(pixels, 200, 100, PIXELFORMAT_ABGR_8888, ORIENTATION_None);
    image_t image;
    image_init(image);
    ASSERT_TRUE(image_set(image, IMAGEFORMAT_JPEG, pixels));
    LogCapture log(LOGCATEGORY_Image);
    CachedimageScope record;
    ASSERT_TRUE(cachedimage_build(record, cache, image, String(KEY), 0));
    EXPECT_EQ(log.count(LOGLEVEL_Warning, std::string("failed to compute image histogram: ") + KEY), 1u)
        << log.text();
    EXPECT_EQ(files_below(dir.file("cache")), (std::set<std::string>{level_name(1), level_name(2)}));
    EXPECT_EQ(cachedimage_histogram(record), 0u);
    image_term(image);
    pixels_term(pixels);
}

// A missing histogram file alone does not make a photo uncached: the load must succeed from the
// level files, without decoding the photo and without writing the histogram again.
TEST_F(CachedImageTest, ACachedPhotoIsNotDecodedAgainEvenWithoutItsHistogram) {
    write_photo(dir, "photo.jpg", 300, 200);
    {
        CachedimageScope record;
        ASSERT_TRUE(load(record, "photo.jpg"));
    }
    ASSERT_TRUE(std::filesystem::remove(cached(histogram_name())));
    const std::set<std::string> before = files_below(dir.file("cache"));
    // The capture starts after the first load, whose "decoded" line would otherwise fail the check
    // below.
    LogCapture log(LOGCATEGORY_Image);
    CachedimageScope record;
    EXPECT_TRUE(load(record, "photo.jpg"));
    for (const std::string& line : log.messages(LOGLEVEL_Verbose))
        EXPECT_NE(line.rfind("decoded ", 0), 0u) << line;
    EXPECT_EQ(files_below(dir.file("cache")), before);
    EXPECT_EQ(pinned_size(cachedimage_level(record, 2)), "75x50");
}

TEST_F(CachedImageTest, TheHistogramFileIsPrettyJsonOfTheLevelOneImage) {
    write_photo(dir, "photo.jpg", 640, 480, 3);
    CachedimageScope record;
    ASSERT_TRUE(load(record, "photo.jpg"));
    const std::string text = *dir.read("cache/" + histogram_name());
    // The file starts with a UTF-8 byte order mark. It is not part of the JSON, so it is cut off
    // for the validity check, and the script further down opens the file with utf-8-sig, which
    // skips it.
    ASSERT_EQ(text.substr(0, 3), "\xEF\xBB\xBF");
    std::string why;
    EXPECT_TRUE(python_json_valid(text.substr(3), &why)) << why;
    EXPECT_NE(text.find("{\n    \"format\": 1,\n    \"luminance\": {\n        \"max_value\": "),
              std::string::npos)
        << text.substr(0, 200);

    // The script prints one line of member names and one of numbers, in the order of the
    // histogram's value array: for each of four channels its maximum and 256 values, then the
    // clipped maximum, 4 * 257 + 1 = 1029 numbers. The type checks catch a float written without a
    // decimal point, which Python would read as an int.
    const std::string script = "import json\n"
                               "d = json.loads(open(r'''" +
                               cached(histogram_name()) +
                               "''', encoding='utf-8-sig').read())\n"
                               "assert type(d['format']) is int and d['format'] == 1\n"
                               "print(' '.join(d.keys()))\n"
                               "out = []\n"
                               "for c in ['luminance', 'red', 'green', 'blue']:\n"
                               "    v = [d[c]['max_value']] + d[c]['values']\n"
                               "    assert len(v) == 257 and all(type(x) is float for x in v), c\n"
                               "    out += v\n"
                               "assert type(d['clipped_max_value']) is float\n"
                               "out.append(d['clipped_max_value'])\n"
                               "print(' '.join(repr(x) for x in out))\n";
    std::istringstream output(python_json_output(script));
    std::string keys;
    std::getline(output, keys);
    EXPECT_EQ(keys, "format luminance red green blue clipped_max_value");
    std::vector<f32> written;
    double value = 0;
    // repr prints a float so that it reads back exactly, so rounding to f32 happens once, here.
    while (output >> value)
        written.push_back(f32(value));

    const u64 level1 = cachedimage_level(record, 1);
    ImageresourceScope level;
    ASSERT_TRUE(imageresource_acquire(level, level1));
    // Computed anew from the level-1 image under its pin, not from the photo, whose histogram may
    // differ after resizing and JPEG encoding.
    const std::vector<f32> expected = histogram_of(image_pixels(*imageresource_get(level)));
    ASSERT_EQ(expected.size(), size_t(HISTOGRAM_NumValues));
    // Exact equality on purpose: the text in the file must have enough digits to give each f32
    // back unchanged.
    EXPECT_EQ(written, expected);
    // Guards against a clipped maximum that was left at zero and would compare equal on all sides.
    EXPECT_GT(expected[HISTOGRAM_ClippedMax], 0.0f);
    EXPECT_EQ(pinned_histogram(cachedimage_histogram(record)), expected);
}

TEST_F(CachedImageTest, HistogramFilesThatAreNotFormatOneGiveNoHistogram) {
    // A histogram text: 256 values per channel unless changed; "-" drops a member.
    auto text = [](const std::string& format, int red_values, bool green, bool clipped, bool word) {
        std::string t = "{\"format\": " + format;
        const char* names[] = {"luminance", "red", "green", "blue"};
        for (int c = 0; c < 4; c++) {
            if (c == 2 && !green) continue;
            t += std::string(", \"") + names[c] + "\": {\"max_value\": " + std::to_string(100 + c) +
                 ".0, \"values\": [";
            const int count = c == 1 ? red_values : 256;
            for (int i = 0; i < count; i++)
                t += (i ? ", " : "") + (c == 3 && i == 7 && word ? std::string("\"seven\"")
                                                                 : std::to_string(c * 1000 + i) + ".0");
            t += "]}";
        }
        if (clipped) t += ", \"clipped_max_value\": 77.0";
        return t + "}";
    };
    struct Case {
        const char* what;
        std::string content; // "" deletes the file
        // Whether the file must give a histogram; the two numbers after it are looked at only if
        // so.
        bool valid;
        f32 clipped;
        f32 blue7;
    };
    // The cases separate what is tolerated from what is refused. A missing clipped maximum or an
    // entry that is no number is read as 0, while another format number, a channel without exactly
    // 256 values, a missing channel or text cut short rejects the whole file.
    const Case cases[] = {
        {"format 1", text("1", 256, true, true, false), true, 77, 3007},
        {"no clipped max value", text("1", 256, true, false, false), true, 0, 3007},
        {"a value that is no number", text("1", 256, true, true, true), true, 77, 0},
        {"format 2", text("2", 256, true, true, false), false, 0, 0},
        {"255 red values", text("1", 255, true, true, false), false, 0, 0},
        {"257 red values", text("1", 257, true, true, false), false, 0, 0},
        {"no green channel", text("1", 256, false, true, false), false, 0, 0},
        {"broken JSON", text("1", 256, true, true, false).substr(0, 300), false, 0, 0},
        {"no file", "", false, 0, 0},
    };
    // The record is filled by hand, with no load or build: folder and key are enough for
    // cachedimage_histogram to find the file.
    CachedimageScope record;
    folder_copy(record.folder, cache);
    string_copy_cstr(record.key, KEY);
    const std::string path = cached(histogram_name());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A good file first, so that slot 3 holds a histogram the case must replace or empty.
        ASSERT_TRUE(
            dir.write("cache/" + histogram_name(), "\xEF\xBB\xBF" + text("1", 256, true, true, false)));
        // Asking for the histogram here is what fills the slot; writing the good file alone would
        // not.
        ASSERT_EQ(pinned_histogram(cachedimage_histogram(record)).size(), size_t(HISTOGRAM_NumValues));
        if (c.content.empty())
            ASSERT_TRUE(std::filesystem::remove(path));
        else
            ASSERT_TRUE(dir.write("cache/" + histogram_name(), c.content));
        const std::vector<f32> values = pinned_histogram(cachedimage_histogram(record));
        if (!c.valid) {
            EXPECT_TRUE(values.empty());
            // An empty result could also hide an old histogram still held for this path, so the
            // resource is opened directly and must have nothing to read. Opening is expected to
            // work even in the case without a file.
            HistogramresourceScope probe;
            ASSERT_TRUE(resource_open(probe.resource, String(path.c_str())));
            EXPECT_FALSE(histogramresource_read(probe)) << "slot 3 must be emptied";
            continue;
        }
        ASSERT_EQ(values.size(), size_t(HISTOGRAM_NumValues));
        // Each channel starts with its maximum, followed by its 256 values, hence the + 1 before a
        // value's index.
        EXPECT_EQ(values[HISTOGRAM_Red], 101.0f);
        EXPECT_EQ(values[HISTOGRAM_Red + 1 + 255], 1255.0f);
        EXPECT_EQ(values[HISTOGRAM_Blue + 1 + 7], c.blue7);
        EXPECT_EQ(values[HISTOGRAM_ClippedMax], c.clipped);
    }
}

TEST_F(CachedImageTest, KeysFromOutsideNeverLeaveTheCacheFolder) {
    pixels_t pixels;
    make_pattern_pixels(pixels, 200, 100, PIXELFORMAT_RGBA_8888, ORIENTATION_None);
    image_t image;
    image_init(image);
    ASSERT_TRUE(image_set(image, IMAGEFORMAT_JPEG, pixels));
    // The cache is placed one folder deeper so that an escape can be seen: "../../x" taken
    // literally from deep/cache/1 would end up in deep, which is still inside the temporary folder
    // that is searched below.
    folder_set(cache, dir.file("deep/cache").c_str());
    for (const char* key : {"../../x", "a/b", "..", "/etc/passwd"}) {
        SCOPED_TRACE(key);
        CachedimageScope record;
        // Such a key is not refused: the build succeeds under a changed file name, and the same
        // key finds its levels again.
        EXPECT_TRUE(cachedimage_build(record, cache, image, String(key), 0));
        EXPECT_EQ(pinned_size(cachedimage_level(record, 1)), "100x50");
    }
    // No photo is written in this test, so the cache's own files must be all there is in the
    // temporary folder.
    for (const std::string& file : files_below(dir.path()))
        EXPECT_EQ(file.rfind("deep/cache/", 0), 0u) << file;
    // Dots and slashes each become an underscore: the six characters of "../../" give six,
    // followed by the x.
    EXPECT_TRUE(dir.exists("deep/cache/1/______x_1.jpeg")) << dir.list("deep/cache/1");
    EXPECT_TRUE(dir.exists("deep/cache/1/a_b_1.jpeg")) << dir.list("deep/cache/1");

    LogCapture log(LOGCATEGORY_Image);
    CachedimageScope record;
    // A build without a key or without a folder fails before it writes, and each error names the
    // half that was given: the folder in the first case, the key in the second.
    EXPECT_FALSE(cachedimage_build(record, cache, image, String(""), 0));
    folder_t none;
    folder_init(none);
    EXPECT_FALSE(cachedimage_build(record, none, image, String(KEY), 0));
    folder_term(none);
    EXPECT_EQ(log.count(LOGLEVEL_Error, "no image cache key in: " + dir.file("deep/cache")), 1u)
        << log.text();
    EXPECT_EQ(log.count(LOGLEVEL_Error, std::string("no image cache folder for: ") + KEY), 1u) << log.text();
    // Four keys with levels 1 and 2 and a histogram each make 12 files.
    EXPECT_EQ(files_below(dir.file("deep/cache")).size(), 12u) << "nothing more was written";
    image_term(image);
    pixels_term(pixels);
}

TEST_F(CachedImageTest, AReshotPhotoAndARebuiltKeyGetNewLevels) {
    write_photo(dir, "photo.jpg", 600, 400, 1);
    {
        CachedimageScope record;
        ASSERT_TRUE(load(record, "photo.jpg", 512));
    }
    // The first photo is larger than the limit of 512 and gets a level-0 file. This is the file
    // that has to disappear after the reshoot, so it must be there first.
    ASSERT_TRUE(dir.exists("cache/" + level_name(0)));
    // The reshoot writes the photo again, later than its levels (a second later on its stamp, as
    // the file system's clock may not have moved since the levels were written).
    write_photo(dir, "photo.jpg", 300, 200, 2);
    std::filesystem::last_write_time(dir.file("photo.jpg"),
                                     std::filesystem::last_write_time(cached(level_name(1))) +
                                         std::chrono::seconds(1));
    LogCapture log(LOGCATEGORY_Image);
    {
        CachedimageScope record;
        ASSERT_TRUE(load(record, "photo.jpg", 512));
        EXPECT_EQ(pinned_size(cachedimage_level(record, 0)), "300x200") << "level 0 is the photo itself now";
    }
    // 300x200 fits the limit, so the old 512x341 file must be gone; a leftover would be shown in
    // place of the new photo. The levels are now 150x100, 75x50 and 37x25.
    EXPECT_EQ(files_below(dir.file("cache")),
              (std::set<std::string>{level_name(1), level_name(2), level_name(3), histogram_name()}));
    EXPECT_EQ(facts_of({cached(level_name(1))}).begin()->second.size, "150x100");

    // Building over an existing key replaces its files.
    pixels_t pixels;
    make_pattern_pixels(pixels, 200, 100, PIXELFORMAT_RGBA_8888, ORIENTATION_None);
    image_t image;
    image_init(image);
    ASSERT_TRUE(image_set(image, IMAGEFORMAT_JPEG, pixels));
    CachedimageScope record;
    ASSERT_TRUE(cachedimage_build(record, cache, image, String(KEY), 512));
    // The smaller image ends at level 2 (50x25), so the level-3 file of the photo before it has to
    // be removed as well.
    EXPECT_EQ(files_below(dir.file("cache")),
              (std::set<std::string>{level_name(1), level_name(2), histogram_name()}));
    EXPECT_EQ(facts_of({cached(level_name(1))}).begin()->second.size, "100x50");
    image_term(image);
    pixels_term(pixels);
}

// The child's stop: the first write into the level-3 file or its temporary sibling (level 2 is whole
// by then) reports through the inherited descriptor and waits there until the parent kills the child.
constexpr int k_child_signal_fd = 100;
// Set before the hook is installed, since stopping_write is a plain function and can get the path
// only from a global. It is compared as a prefix, so names that go on after the level file's name
// match too.
std::string g_child_stop_path;
// The child's photo and texture limit: a level-0 file and levels 1 to 4 below it.
constexpr u32 k_child_width = 1500;
constexpr u32 k_child_height = 1000;
// 1500x1000 becomes 1024x682, then 512x341, 256x170, 128x85 and 64x42, so there are levels both
// before and after the stop at level 3.
constexpr u32 k_child_max_texture = 1024;

// Stands in for the file layer's write. It is given only a descriptor, so it asks /proc for the
// path behind it; writes to other files are passed on unchanged.
ssize_t stopping_write(int fd, const void* bytes, size_t count) {
    char target[4096];
    // readlink does not terminate the text, so the returned length marks its end. A failure gives
    // -1 and counts as no match.
    const ssize_t length =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof(target) - 1);
    if (length > 0 && std::string(target, size_t(length)).rfind(g_child_stop_path, 0) == 0) {
        const char reached = 1;
        if (::write(k_child_signal_fd, &reached, 1) == 1) {
            // pause returns whenever a signal handler has run, so it is called in a loop; only the
            // parent's kill is meant to end the wait.
            for (;;)
                pause();
        }
    }
    return ::write(fd, bytes, count);
}

// The files the layer had synced and named when the level-1 file, the mark of a cached photo, took
// its name: what a power cut right after could not take away.
namespace {
std::set<std::string> g_durable;
std::set<std::string> g_durable_at_mark;
std::string g_mark;
// Keeps a running set of files whose names were synced and copies it at the moment the mark is
// renamed into place. Files synced later still enter g_durable but not the copy, which is how a
// wrong order is detected.
void record_durable(FilePoint point, const char* path) {
    if (point == FILEPOINT_FolderSynced) g_durable.insert(path);
    if (point == FILEPOINT_Renamed && g_mark == path) g_durable_at_mark = g_durable;
}
} // namespace

// Every level file and the histogram are on disk, synced under their names, before the level-1 file
// marks the photo cached: a power cut cannot leave the mark beside an empty or partial level.
TEST_F(CachedImageTest, EveryLevelIsSyncedUnderItsNameBeforeTheMarkOfACachedPhoto) {
    write_photo(dir, "photo.jpg", k_child_width, k_child_height, 9);
    std::filesystem::remove_all(dir.file("cache"));
    // The globals outlive a test, so results of an earlier run in the same process must be cleared
    // before the hook is installed.
    g_durable.clear();
    g_durable_at_mark.clear();
    g_mark = cached(level_name(1));
    filehooks().reached = &record_durable;
    CachedimageScope record;
    const bool loaded = load(record, "photo.jpg", k_child_max_texture);
    // Reset before the first assertion after the load: a failing ASSERT returns at once and would
    // leave the hook in place for the tests that follow.
    filehooks_reset();
    ASSERT_TRUE(loaded);
    ASSERT_FALSE(g_durable_at_mark.empty()) << "the level-1 file never took its name";
    for (const std::string& file : files_below(dir.file("cache"))) {
        // The mark is left out because it is renamed before its own name can be synced, so it
        // cannot be in the set copied at that moment.
        if (file == level_name(1)) continue;
        EXPECT_EQ(g_durable_at_mark.count(cached(file)), 1u) << file << " was not on disk before the mark";
    }
}

// Run by BuildKilledMidwayLeavesNoMarker in a child process of this program: loads the photo named
// by the environment into the cache folder named there, and stops before it writes level 3.
TEST(CachedImageChild, LoadsUntilKilled) {
    const char* folder = std::getenv("QM_CACHEDIMAGE_CHILD_FOLDER");
    const char* photo = std::getenv("QM_CACHEDIMAGE_CHILD_PHOTO");
    const char* stop = std::getenv("QM_CACHEDIMAGE_CHILD_STOP");
    // In an ordinary run of all tests the variables are not set and this one is skipped; without
    // that it would stop for good in the hook.
    if (!folder || !photo || !stop) GTEST_SKIP() << "the child part of BuildKilledMidwayLeavesNoMarker";
    g_child_stop_path = stop;
    filehooks().write = &stopping_write;
    context_init();
    {
        // The inner block releases the record and the folder while the context still exists. The
        // lines after it are reached only if the load never wrote level 3; the child then exits
        // and the parent sees the pipe end without a report.
        FolderScope cache;
        folder_set(cache, folder);
        CachedimageScope record;
        cachedimage_load(record, cache, String(photo), String(KEY), k_child_max_texture);
    }
    context_term();
    filehooks_reset();
}

TEST_F(CachedImageTest, BuildKilledMidwayLeavesNoMarker) {
    write_photo(dir, "photo.jpg", k_child_width, k_child_height, 9);
    std::filesystem::remove_all(dir.file("cache"));
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        env.emplace_back(*e);
    env.push_back("QM_CACHEDIMAGE_CHILD_FOLDER=" + dir.file("cache"));
    env.push_back("QM_CACHEDIMAGE_CHILD_PHOTO=" + dir.file("photo.jpg"));
    env.push_back("QM_CACHEDIMAGE_CHILD_STOP=" + cached(level_name(3)));
    // The pointers are taken only after the last push_back to `env`, because a growing vector
    // moves its strings and would leave earlier pointers dangling. posix_spawn expects a null
    // pointer at the end.
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    int signal[2];
    // Both ends close by themselves when the child starts, and only the copy made by dup2 stays
    // open in it. As the parent closes its own writing end after the spawn, the child's exit ends
    // the pipe instead of leaving the parent to wait for the timeout.
    ASSERT_EQ(pipe2(signal, O_CLOEXEC), 0);
    // The child is this same test program, limited by the filter to the one test that plays the
    // child's part.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=CachedImageChild.LoadsUntilKilled";
    char* argv[] = {self.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, signal[1], k_child_signal_fd);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(signal[1]);
    ASSERT_EQ(spawned, 0);
    // The child reports once it is about to write level 3, and then waits; an end of the pipe
    // without the report is a child that ended (or failed) before.
    pollfd reached{signal[0], POLLIN, 0};
    char byte = 0;
    // poll returns 1 for a byte as well as for a closed pipe; read tells them apart, with 1 for
    // the report and 0 for the end. The wait is limited to 120000 ms, two minutes.
    const bool stopped = poll(&reached, 1, 120000) == 1 && ::read(signal[0], &byte, 1) == 1;
    ::close(signal[0]);
    // The child is killed and collected before the assertions on its report, so a failure does not
    // leave a waiting process behind.
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(stopped) << "the child never came to write level 3";
    // Proves that the kill ended the child in mid-build and that it had not exited or crashed on
    // its own.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    // Level 2 present and level 1 absent shows that the mark is not written in the order of the
    // level numbers.
    EXPECT_TRUE(std::filesystem::exists(cached(level_name(2))));
    EXPECT_FALSE(std::filesystem::exists(cached(level_name(1))))
        << "a build cut short must not leave the mark of a cached photo";

    LogCapture log(LOGCATEGORY_Image);
    CachedimageScope record;
    // The same photo, key and limit as in the child, now over the remains of its build.
    ASSERT_TRUE(load(record, "photo.jpg", k_child_max_texture));
    bool decoded = false;
    for (const std::string& line : log.messages(LOGLEVEL_Verbose))
        decoded |= line.rfind("decoded 1500x1000 JPEG in ", 0) == 0;
    EXPECT_TRUE(decoded) << "the next load must build the photo again: " << log.text();
    std::set<std::string> expected = {histogram_name()};
    for (u32 level = 0; level <= 4; level++)
        expected.insert(level_name(level));
    // Beside them only the temporary file the killed build was writing (the start-up clean-up's).
    std::set<std::string> found = files_below(dir.file("cache"));
    // Removes the interrupted build's leftovers from the comparison: names that start with level
    // 3's file name and a dot and end in ".tmp". The size check keeps size() - 4 from wrapping
    // below zero, and erase returns the next element, so the loop header does not advance the
    // iterator.
    for (auto it = found.begin(); it != found.end();) {
        const bool temporary = it->rfind(level_name(3) + ".", 0) == 0 && it->size() > 4 &&
                               it->compare(it->size() - 4, 4, ".tmp") == 0;
        it = temporary ? found.erase(it) : std::next(it);
    }
    EXPECT_EQ(found, expected);
}
