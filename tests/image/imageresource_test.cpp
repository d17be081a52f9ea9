/*
 * Exercises the shared slots that hold decoded images and histograms under a name. A handle is
 * opened on a name, then either locked, filled and unlocked to store a datum, or read to share the
 * stored one; a pin carries a datum from one thread to another. On top of this, load decodes a
 * file only when the slot does not already match it, and save puts given pixels into the slot.
 * Decodes are counted through the "decoded ..." log lines, and sharing is shown by comparing datum
 * addresses. Threads started here call context_init before they touch a resource and context_term
 * at the end.
 */
#include "qm/image/imageresource.h"

#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/memory.h"
#include "qm/core/resource.h"
#include "qm/core/string.h"
#include "qm/image/histogram.h"
#include "qm/image/image.h"
#include "qm/image/pixels.h"
#include "resourcefixture.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "testimages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

// A small RGB image of one colour.
void make_solid_pixels(pixels_t& pixels, u32 width, u32 height, u8 value) {
    // Callers may pass an uninitialised pixels_t and must call pixels_term on it later. A failed
    // ASSERT leaves only this helper, so the calling test goes on with whatever was set up so far.
    pixels_init(pixels);
    ASSERT_TRUE(pixels_alloc(pixels, width, height, PIXELFORMAT_RGB_888, ORIENTATION_None));
    u64 stride = 0;
    u8* out = nullptr;
    ASSERT_TRUE(pixels_lock(pixels, nullptr, &stride, &out));
    // The fill covers stride * height bytes, so padding at the end of a row, if there is some,
    // gets the value too and byte comparisons stay well defined.
    for (u64 i = 0; i < stride * height; i++)
        out[i] = value;
    pixels_unlock(pixels);
}

// Pixels without a region give an empty string. Two such results compare equal, so a test that
// compares bytes should also check a size or a valid load.
std::string pixel_bytes(const pixels_t& pixels) {
    const u8* p = pixels_region_ptr(pixels);
    return p ? std::string(reinterpret_cast<const char*>(p), pixels_num_bytes(pixels)) : "";
}

std::string pixel_bytes(const image_t& image) {
    return pixel_bytes(image_pixels(image));
}

// Sets a file's modification time to the given second and nanosecond.
void set_mtime(const std::string& path, time_t seconds, long nanoseconds) {
    // utimensat takes the access time first and the modification time second; both get the same
    // value here.
    const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct timespec mtime_of(const std::string& path) {
    struct stat st {};
    // The result is not void, which rules out ASSERT here: after a failed stat the zeroed time is
    // returned and the test continues.
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mtim;
}

} // namespace

class ImageResourceTest : public ResourceFixture {
protected:
    // The "decoded ..." lines of the capture that name the path.
    static size_t decodes(LogCapture& log, const std::string& path) {
        // A line counts when it starts with "decoded " and ends with the path. The size check
        // comes before the subtraction, which would wrap around for a message shorter than the
        // path.
        size_t n = 0;
        for (const std::string& message : log.messages(LOGLEVEL_Verbose))
            if (message.rfind("decoded ", 0) == 0 && message.size() >= path.size() &&
                message.compare(message.size() - path.size(), path.size(), path) == 0)
                n++;
        return n;
    }

    TempDir dir;
};

TEST_F(ImageResourceTest, MisuseIsReportedWithItsCondition) {
    expectAssertions();
    // No file of this name is written: lock, read and unlock work on the slot alone, without the
    // file system.
    String name(dir.file("misuse").c_str());
    struct Case {
        const char* what;
        std::function<void(imageresource_t&, histogramresource_t&)> run;
        const char* text;
    };
    // The text is the source form of the failed condition, compared up to the line end. Renaming a
    // variable inside one of these checks therefore needs the same change here.
    const Case cases[] = {
        {"get of an empty image handle",
         [](imageresource_t& i, histogramresource_t&) { imageresource_get(i); },
         "imageresource_is_valid(obj)"},
        {"get of an empty histogram handle",
         [](imageresource_t&, histogramresource_t& h) { histogramresource_get(h); },
         "histogramresource_is_valid(obj)"},
        {"release without a read", [](imageresource_t& i, histogramresource_t&) { imageresource_release(i); },
         "obj.ptr != nullptr"},
        {"unlock without a lock",
         [](imageresource_t& i, histogramresource_t&) { imageresource_unlock(i, nullptr, 0, Version()); },
         "obj.ptr != nullptr"},
        {"read while locked",
         [](imageresource_t& i, histogramresource_t&) {
             ASSERT_TRUE(imageresource_lock(i, nullptr, nullptr, nullptr));
             EXPECT_FALSE(imageresource_read(i));
             imageresource_unlock(i, nullptr, 0, Version());
         },
         "obj.ptr == nullptr"},
        {"lock while reading",
         [](imageresource_t&, histogramresource_t& h) {
             // A successful unlock leaves the handle holding the datum as a reader. That is why
             // the second lock meets a non-null obj.ptr and is refused.
             histogram_t* histogram = nullptr;
             ASSERT_TRUE(histogramresource_lock(h, &histogram, nullptr, nullptr));
             ASSERT_TRUE(histogramresource_unlock(h, histogram, 0, Version()));
             EXPECT_FALSE(histogramresource_lock(h, nullptr, nullptr, nullptr));
         },
         "obj.ptr == nullptr"},
        {"unlock with another image",
         [](imageresource_t& i, histogramresource_t&) {
             // This image lives on the stack and was never handed out by the lock. Storing it
             // would leave the slot pointing at a dead local, so the unlock has to refuse it and
             // also give up the lock.
             image_t other;
             image_init(other);
             ASSERT_TRUE(imageresource_lock(i, nullptr, nullptr, nullptr));
             EXPECT_FALSE(imageresource_unlock(i, &other, 0, Version()));
             EXPECT_FALSE(imageresource_read(i)) << "the refused unlock must leave the slot empty";
             image_term(other);
         },
         "ptr == nullptr || ptr == obj.ptr"},
        {"close while locked",
         [](imageresource_t& i, histogramresource_t&) {
             ASSERT_TRUE(imageresource_lock(i, nullptr, nullptr, nullptr));
             // The close reports the open lock but still goes through, and the handle is invalid
             // afterwards.
             imageresource_close(i);
             EXPECT_FALSE(imageresource_is_valid(i));
         },
         "obj.is_locked == false"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImageresourceScope image;
        HistogramresourceScope histogram;
        ASSERT_TRUE(resource_open(image.resource, name));
        ASSERT_TRUE(resource_open(histogram.resource, name));
        AssertCapture asserts;
        c.run(image, histogram);
        // Only the last report is compared. A case may go on after its misuse, as the read after
        // the refused unlock does, but those later calls must fail quietly or their report would
        // replace the expected one.
        ASSERT_GE(asserts.count(), 1u);
        EXPECT_NE(asserts.last().find(std::string("ASSERT: ") + c.text + "\n"), std::string::npos)
            << asserts.last();
    }
}

TEST_F(ImageResourceTest, LockUnlockAndReadShareOneImage) {
    String name(dir.file("shared").c_str());
    ImageresourceScope writer;
    ASSERT_TRUE(resource_open(writer.resource, name));
    image_t* image = nullptr;
    // The starting 7 shows that lock writes the stamp: a new datum has to report 0.
    u64 stamp = 7;
    Version version;
    ASSERT_TRUE(imageresource_lock(writer, &image, &stamp, &version));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image_format(*image), IMAGEFORMAT_Unknown) << "a new image starts as image_init leaves it";
    EXPECT_FALSE(image_is_valid(*image));
    EXPECT_EQ(stamp, 0u);

    pixels_t pixels;
    make_solid_pixels(pixels, 4, 3, 9);
    ASSERT_TRUE(image_set(*image, IMAGEFORMAT_PNG, pixels));
    pixels_term(pixels);
    Version stored;
    // An advanced version differs from a default one, so the comparison with writer.version below
    // cannot pass on an untouched field.
    stored.advance();
    ASSERT_TRUE(imageresource_unlock(writer, image, 1234, stored));
    EXPECT_TRUE(imageresource_is_valid(writer));
    // After the unlock the writer still holds the datum, now for reading, at the same address. The
    // reader further down gets that address too, so nothing is copied.
    EXPECT_EQ(imageresource_get(writer), image);
    EXPECT_EQ(imageresource_stamp(writer), 1234u);
    EXPECT_EQ(writer.version, stored);

    ImageresourceScope reader;
    ASSERT_TRUE(resource_open(reader.resource, name));
    ASSERT_TRUE(imageresource_read(reader));
    EXPECT_EQ(imageresource_get(reader), image);
    EXPECT_EQ(imageresource_stamp(reader), 1234u);
    // Release gives up the datum but leaves the handle open, with stamp and pin falling back to 0.
    // Reading again would need no new resource_open.
    imageresource_release(reader);
    EXPECT_FALSE(imageresource_is_valid(reader));
    EXPECT_EQ(imageresource_stamp(reader), 0u);
    EXPECT_EQ(imageresource_pin(reader), 0u) << "no pin without a datum";
    // Closing every handle and purging the caches must end the image and free its block (the
    // fixture checks that no block is left alive).
    imageresource_close(writer);
    imageresource_close(reader);
}

TEST_F(ImageResourceTest, ANewDatumIsABlockTaggedRes) {
    String name(dir.file("tagged").c_str());
    ImageresourceScope image;
    HistogramresourceScope histogram;
    ASSERT_TRUE(resource_open(image.resource, name));
    ASSERT_TRUE(resource_open(histogram.resource, name));
    image_t* image_datum = nullptr;
    histogram_t* histogram_datum = nullptr;
    ASSERT_TRUE(imageresource_lock(image, &image_datum, nullptr, nullptr));
    ASSERT_TRUE(histogramresource_lock(histogram, &histogram_datum, nullptr, nullptr));
    // The report of live blocks names each block's tag and address.
    LogCapture log(LOGCATEGORY_General);
    // Both slots are still locked here, so their blocks are alive and must appear in the report.
    memory_report();
    const std::string report = log.text();
    for (const void* datum :
         {static_cast<const void*>(image_datum), static_cast<const void*>(histogram_datum)}) {
        char address[32];
        std::snprintf(address, sizeof(address), "ptr=%p", datum);
        const size_t at = report.find(address);
        ASSERT_NE(at, std::string::npos) << report;
        // The search runs backwards from the address to the start of its own entry. The 21
        // characters compared are 13 for "memory leak: " and 8 for "tag=res ", whose final space
        // keeps out longer tags that begin with "res".
        const size_t line = report.rfind("memory leak: ", at);
        ASSERT_NE(line, std::string::npos);
        EXPECT_EQ(report.substr(line, 21), "memory leak: tag=res ") << report.substr(line, at - line);
    }
    imageresource_unlock(image, nullptr, 0, Version());
    histogramresource_unlock(histogram, nullptr, 0, Version());
}

TEST_F(ImageResourceTest, UnlockWithNullOnAFreshSlotEmptiesIt) {
    String name(dir.file("fresh").c_str());
    for (int kind = 0; kind < 2; kind++) {
        SCOPED_TRACE(kind == 0 ? "image" : "histogram");
        ImageresourceScope image;
        HistogramresourceScope histogram;
        ASSERT_TRUE(resource_open(image.resource, name));
        ASSERT_TRUE(resource_open(histogram.resource, name));
        if (kind == 0) {
            image_t* datum = nullptr;
            ASSERT_TRUE(imageresource_lock(image, &datum, nullptr, nullptr));
            ASSERT_NE(datum, nullptr);
            // Null means that nothing is to be stored, so the unlock returns false and the stamp 5
            // is dropped. The false is the expected outcome here, not an error report.
            EXPECT_FALSE(imageresource_unlock(image, nullptr, 5, Version()));
            EXPECT_FALSE(imageresource_is_valid(image));
            EXPECT_FALSE(imageresource_read(image)) << "the slot must be empty";
        } else {
            histogram_t* datum = nullptr;
            ASSERT_TRUE(histogramresource_lock(histogram, &datum, nullptr, nullptr));
            ASSERT_NE(datum, nullptr);
            EXPECT_FALSE(histogram_is_valid(*datum)) << "a new histogram is empty";
            histogramdata_t* data = nullptr;
            ASSERT_TRUE(histogram_lock(*datum, &data)); // the release must free this data too
            histogram_unlock(*datum);
            EXPECT_FALSE(histogramresource_unlock(histogram, nullptr, 5, Version()));
            EXPECT_FALSE(histogramresource_read(histogram)) << "the slot must be empty";
        }
    }
}

TEST_F(ImageResourceTest, HistogramSlotHoldsItsDataUntilTheLastHolderGoes) {
    String name(dir.file("histogram").c_str());
    HistogramresourceScope writer;
    ASSERT_TRUE(resource_open(writer.resource, name));
    histogram_t* histogram = nullptr;
    ASSERT_TRUE(histogramresource_lock(writer, &histogram, nullptr, nullptr));
    histogramdata_t* data = nullptr;
    ASSERT_TRUE(histogram_lock(*histogram, &data));
    data->values[HISTOGRAM_Red + 10] = 42;
    histogram_unlock(*histogram);
    ASSERT_TRUE(histogramresource_unlock(writer, histogram, 99, Version()));
    // The pin is taken while the writer still holds the datum. After the close it alone keeps the
    // histogram alive for the other thread.
    const u64 pin = histogramresource_pin(writer);
    ASSERT_NE(pin, 0u);
    histogramresource_close(writer);

    u64 value = 0;
    std::thread([&] {
        context_init();
        HistogramresourceScope reader;
        // One number checks two things: 42 from the histogram plus 99 from the stamp gives 141. If
        // the acquire fails the value stays 0. The join comes before the value is read, so it
        // needs no lock.
        if (histogramresource_acquire(reader, pin))
            value = u64(histogram_get(*histogramresource_get(reader))->values[HISTOGRAM_Red + 10]) +
                    histogramresource_stamp(reader);
        context_term();
    }).join();
    EXPECT_EQ(value, 42u + 99u);
}

TEST_F(ImageResourceTest, UnchangedFileDecodesOnceAndAChangedOneAgain) {
    const std::string path = dir.file("photo.jpg");
    ASSERT_TRUE(dir.write("photo.jpg", cjpeg(make_ppm(64, 48, 3))));
    String name(path.c_str());
    LogCapture log(LOGCATEGORY_Image);
    ImageresourceScope image;
    ASSERT_TRUE(imageresource_load(image, name));
    ASSERT_EQ(decodes(log, path), 1u) << log.text();
    const std::vector<std::string> lines = log.messages(LOGLEVEL_Verbose);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("decoded 64x48 JPEG in ", 0), 0u) << lines[0];
    // The stamp carries whole seconds only. It cannot tell two writes within one second apart, so
    // the load must compare something finer, as the rewrite below demands.
    EXPECT_EQ(u64(imageresource_stamp(image)), u64(mtime_of(path).tv_sec));
    const std::string first = pixel_bytes(*imageresource_get(image));

    // The handle already holds the image here; load accepts that without a close by the caller.
    ASSERT_TRUE(imageresource_load(image, name)); // through the cache after the close
    ImageresourceScope other;
    ASSERT_TRUE(imageresource_load(other, name)); // while the first handle holds it
    EXPECT_EQ(decodes(log, path), 1u) << log.text();
    EXPECT_EQ(imageresource_get(other), imageresource_get(image));

    // The same size and the same whole second, only the nanoseconds differ: a rewrite within the
    // same second must still be decoded again.
    imageresource_close(image);
    imageresource_close(other);
    const struct timespec before = mtime_of(path);
    ASSERT_TRUE(dir.write("photo.jpg", cjpeg(make_ppm(64, 48, 3))));
    // The same bytes were written again, so only the time can differ. Choosing 6 when the old
    // nanoseconds were 5, and 5 otherwise, guarantees a change.
    set_mtime(path, before.tv_sec, before.tv_nsec == 5 ? 6 : 5);
    ASSERT_TRUE(imageresource_load(image, name));
    EXPECT_EQ(decodes(log, path), 2u) << log.text();

    // New content decodes again and gives the new pixels.
    imageresource_close(image);
    ASSERT_TRUE(dir.write("photo.jpg", cjpeg(make_ppm(64, 48, 4))));
    ASSERT_TRUE(imageresource_load(image, name));
    EXPECT_EQ(decodes(log, path), 3u) << log.text();
    EXPECT_NE(pixel_bytes(*imageresource_get(image)), first);
}

TEST_F(ImageResourceTest, LoadFailsForDeletedUndecodableAndEmptyPaths) {
    const std::string path = dir.file("gone.jpg");
    ASSERT_TRUE(dir.write("gone.jpg", cjpeg(make_ppm(32, 32))));
    ImageresourceScope image;
    ASSERT_TRUE(imageresource_load(image, String(path.c_str())));
    imageresource_close(image);
    // The decoded image may still be cached at this point. A load has to look at the file first,
    // or it would hand out an image whose file is gone.
    ASSERT_TRUE(filesys_delete(path.c_str()));
    EXPECT_FALSE(imageresource_load(image, String(path.c_str()))) << "a cached image of a deleted file";
    EXPECT_FALSE(imageresource_is_valid(image));

    ASSERT_TRUE(dir.write("text.jpg", "not an image at all"));
    EXPECT_FALSE(imageresource_load(image, String(dir.file("text.jpg").c_str())));
    // The probe reads the slot directly, with no load that could try the decode again. It would
    // find a half-filled image left behind by the failure.
    ImageresourceScope probe;
    ASSERT_TRUE(resource_open(probe.resource, String(dir.file("text.jpg").c_str())));
    EXPECT_FALSE(imageresource_read(probe)) << "a failed decode must leave the slot empty";
    EXPECT_FALSE(imageresource_load(image, String("")));
}

TEST_F(ImageResourceTest, TwoThreadsLoadingOneFileDecodeItOnce) {
    const std::string path = dir.file("busy.jpg");
    ASSERT_TRUE(dir.write("busy.jpg", cjpeg(make_ppm(800, 600, 5))));
    LogCapture log(LOGCATEGORY_Image);
    std::atomic<int> ready{0};
    std::atomic<int> loaded{0};
    std::string bytes[2];
    std::thread threads[2];
    for (int t = 0; t < 2; t++) {
        threads[t] = std::thread([&, t] {
            context_init();
            ImageresourceScope image;
            ready++;
            // Both threads spin until the other is ready, so the two loads start as close together
            // as possible and can meet during the decode.
            while (ready.load() < 2) {
            }
            if (imageresource_load(image, String(path.c_str()))) {
                loaded++;
                bytes[t] = pixel_bytes(*imageresource_get(image));
            }
            // Closed by hand, because the scope itself ends only after context_term.
            imageresource_close(image);
            context_term();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(loaded.load(), 2);
    // Whichever thread comes second has to take the first one's result. Two decodes would give
    // equal pixels as well, so only the log shows the difference.
    EXPECT_EQ(decodes(log, path), 1u) << log.text();
    EXPECT_EQ(bytes[0], bytes[1]);
    // Four bytes per pixel make 1,920,000 bytes. This also rules out that the equality above
    // compared two empty strings.
    EXPECT_EQ(bytes[0].size(), 800u * 600u * 4u);
}

TEST_F(ImageResourceTest, SaveOfJpegWritesTheFileAndHoldsThePixels) {
    const std::string path = dir.file("saved/level.jpeg");
    pixels_t pixels;
    make_solid_pixels(pixels, 40, 30, 200);
    ImageresourceScope image;
    // The folder "saved" does not exist yet, so the save depends on FILEFLAG_CreateFolders.
    ASSERT_TRUE(
        imageresource_save(image, String(path.c_str()), FILEFLAG_CreateFolders, IMAGEFORMAT_JPEG, pixels));
    ASSERT_TRUE(dir.exists("saved/level.jpeg"));
    EXPECT_EQ(imageresource_stamp(image), u64(mtime_of(path).tv_sec));
    // The source has three bytes per pixel and a decode gives four, so equal bytes can only come
    // from the pixels that were passed in.
    EXPECT_EQ(pixel_bytes(*imageresource_get(image)), pixel_bytes(pixels))
        << "the slot holds the saved pixels, not a decode of the file";
    const std::string decoded = djpeg(*dir.read("saved/level.jpeg"));
    Pnm pnm;
    ASSERT_TRUE(parse_pnm(decoded, pnm));
    EXPECT_EQ(pnm.width, 40u);
    EXPECT_EQ(pnm.height, 30u);

    // A load of the saved file uses the held pixels.
    LogCapture log(LOGCATEGORY_Image);
    ImageresourceScope again;
    ASSERT_TRUE(imageresource_load(again, String(path.c_str())));
    EXPECT_EQ(decodes(log, path), 0u) << log.text();
    EXPECT_EQ(imageresource_get(again), imageresource_get(image));
    pixels_term(pixels);
}

TEST_F(ImageResourceTest, SaveOfPngWritesNoFileAndALaterLoadDecodesTheFileThere) {
    const std::string path = dir.file("other.png");
    pixels_t pixels;
    make_solid_pixels(pixels, 16, 8, 10);
    ImageresourceScope image;
    // Saving as PNG succeeds although only the slot is filled. With no file there is no
    // modification time, and the stamp stays 0.
    ASSERT_TRUE(imageresource_save(image, String(path.c_str()), 0, IMAGEFORMAT_PNG, pixels));
    EXPECT_FALSE(dir.exists("other.png"));
    EXPECT_EQ(imageresource_stamp(image), 0u);
    EXPECT_EQ(image_format(*imageresource_get(image)), IMAGEFORMAT_PNG);
    EXPECT_EQ(image_pixelinfo(*imageresource_get(image)).width, 16u);
    imageresource_close(image);

    LogCapture log(LOGCATEGORY_Image);
    EXPECT_FALSE(imageresource_load(image, String(path.c_str()))) << "no file there yet";
    // JPEG bytes go into a file named .png, so the decode has to follow the content. Width 24
    // instead of 16 shows that the file replaced the saved pixels.
    ASSERT_TRUE(dir.write("other.png", cjpeg(make_ppm(24, 12))));
    ASSERT_TRUE(imageresource_load(image, String(path.c_str())));
    EXPECT_EQ(decodes(log, path), 1u) << log.text();
    EXPECT_EQ(image_pixelinfo(*imageresource_get(image)).width, 24u);
    pixels_term(pixels);
}

TEST_F(ImageResourceTest, APinnedImageIsTakenOverByAnotherThreadOnce) {
    const std::string path = dir.file("pinned.jpg");
    ASSERT_TRUE(dir.write("pinned.jpg", cjpeg(make_ppm(50, 40, 8))));
    u64 pin = 0;
    std::string loaded;
    std::thread([&] {
        context_init();
        ImageresourceScope image;
        if (imageresource_load(image, String(path.c_str()))) {
            pin = imageresource_pin(image);
            loaded = pixel_bytes(*imageresource_get(image));
        }
        imageresource_close(image); // the pin keeps the image alive
        context_term();
    }).join();
    ASSERT_NE(pin, 0u);

    ImageresourceScope taken;
    // The loading thread has ended and closed its handle by now. Acquire uses up the pin, so a
    // second try with the same number must fail.
    ASSERT_TRUE(imageresource_acquire(taken, pin));
    EXPECT_EQ(pixel_bytes(*imageresource_get(taken)), loaded);
    EXPECT_EQ(pixel_bytes(*imageresource_get(taken)).size(), 50u * 40u * 4u);

    ImageresourceScope second;
    {
        AssertCapture asserts; // an opened id is gone: reported, then refused
        EXPECT_FALSE(imageresource_acquire(second, pin));
        EXPECT_FALSE(imageresource_is_valid(second));
        expectAssertions();
    }
}
