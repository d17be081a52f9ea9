/*
 * Checks barcode_read against images whose texts, formats and positions are known beforehand. Grey
 * PNG files are decoded by libpng into pixels, and read_barcode runs the reader and hands its
 * outputs back as plain C++ values. Captured log lines pin what a hit and a miss report, while the
 * layout tests rebuild one image in other byte orders. Two tests also need outside programs:
 * zbarimg in both, and zint, convert and identify in the last. Pixels have to be initialised
 * before use and terminated afterwards, which the fixture does for m_pixels.
 */
#include "qm/barcode/barcodereader.h"

#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/image/geometry.h"
#include "qm/image/pixels.h"
#include "support/childprocess.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. It is passed to posix_spawnp so that the child
// gets the same environment, PATH included.
extern char** environ;

using namespace qm;
using qm::test::CoreTest;
using qm::test::LogCapture;

namespace {

// QM_TEST_DATA is a macro that the build has to supply as a string literal.
std::string fixture_path(const char* name) {
    return std::string(QM_TEST_DATA) + "/barcode/" + name;
}

// Loads an 8-bit grey PNG file into L_8 pixels.
::testing::AssertionResult load_grey_png_file(const std::string& path, pixels_t& out) {
    // libpng wants the structure zeroed and its version set before the first call, and refuses it
    // otherwise.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Once this succeeds the image holds memory inside libpng, so the early returns below have to
    // free it. When it fails, libpng has already cleaned up and left its reason in the message.
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return ::testing::AssertionFailure() << "cannot read " << path << ": " << image.message;
    }
    // This chooses the output and does not describe the file: libpng converts what it finds to one
    // grey byte per pixel, which is the layout of L_8.
    image.format = PNG_FORMAT_GRAY;
    if (!pixels_alloc(out, image.width, image.height, PIXELFORMAT_L_8, ORIENTATION_None)) {
        png_image_free(&image);
        return ::testing::AssertionFailure() << "cannot allocate " << image.width << "x" << image.height;
    }
    u64 stride = 0;
    u8* bytes = nullptr;
    if (!pixels_lock(out, nullptr, &stride, &bytes)) {
        png_image_free(&image);
        return ::testing::AssertionFailure() << "cannot lock the pixels";
    }
    // libpng counts the row step in components and not in bytes; with one byte per component the
    // two are equal. The call releases the image whether it succeeds or fails, so no
    // png_image_free follows.
    const bool ok = png_image_finish_read(&image, nullptr, bytes, png_int_32(stride), nullptr) != 0;
    // Unlocking comes before the result is looked at, so a failed decode does not leave the pixels
    // locked.
    pixels_unlock(out);
    if (!ok) return ::testing::AssertionFailure() << "cannot decode " << path << ": " << image.message;
    return ::testing::AssertionSuccess();
}

// Loads an 8-bit grey PNG fixture into L_8 pixels.
::testing::AssertionResult load_grey_png(const char* name, pixels_t& out) {
    return load_grey_png_file(fixture_path(name), out);
}

// A copy of grey pixels in a four- or three-byte layout: the grey value in the red byte, 0 in green
// and blue, 255 in alpha. Read with the wrong layout, such an image is flat and holds no barcode.
void red_only_copy(const pixels_t& grey, PixelFormat format, pixels_t& out) {
    const u32 width = grey.info.width;
    const u32 height = grey.info.height;
    // A failed ASSERT leaves only this function, not the test that called it. The test goes on and
    // fails later, when no barcode is found.
    ASSERT_TRUE(pixels_alloc(out, width, height, format, ORIENTATION_None));
    u64 stride = 0;
    u8* bytes = nullptr;
    ASSERT_TRUE(pixels_lock(out, nullptr, &stride, &bytes));
    // The source is read as packed rows, width bytes each, while the target rows follow the stride
    // given by the lock.
    const u8* src = pixels_region_ptr(grey);
    const u32 bpp = pixelformat_bytes_per_pixel(format);
    for (u32 y = 0; y < height; y++) {
        for (u32 x = 0; x < width; x++) {
            // For RGB_888 the pixel at x = 2, y = 1 starts at stride + 6: one full row and two
            // pixels of three bytes.
            u8* px = bytes + y * stride + x * bpp;
            const u8 v = src[y * width + x];
            switch (format) {
            case PIXELFORMAT_RGB_888:
                px[0] = v, px[1] = 0, px[2] = 0;
                break;
            case PIXELFORMAT_RGBA_8888:
                px[0] = v, px[1] = 0, px[2] = 0, px[3] = 255;
                break;
            case PIXELFORMAT_ABGR_8888:
                // In this layout alpha comes first in memory and red last, the mirror image of
                // RGBA_8888.
                px[0] = 255, px[1] = 0, px[2] = 0, px[3] = v;
                break;
            default:
                // L_8 lands here and becomes a plain copy of the grey values.
                px[0] = v;
                break;
            }
        }
    }
    pixels_unlock(out);
}

// The texts zbarimg decodes from a fixture, one per barcode found.
std::vector<std::string> zbarimg_texts(const std::string& path) {
    // The list is also empty when the pipe or the start of the program fails, so an empty result
    // alone does not prove that the image holds no barcode.
    std::vector<std::string> texts;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return texts;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the writing end of the pipe, and the child closes the
    // reading end, which only the parent uses. Its error output is left as it is.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // argv needs writable character pointers, so each argument lives in a string of its own that
    // lasts until the child has been started.
    std::string program = "zbarimg";
    std::string quiet = "--quiet";
    std::string raw = "--raw";
    std::string file = path;
    char* argv[] = {program.data(), quiet.data(), raw.data(), file.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "zbarimg", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its writing end, or the read loop would never see the end of the
    // data. If the start failed, this was the last writer and the loop ends at once.
    close(pipe_fds[1]);
    std::string output;
    char chunk[512];
    ssize_t n = 0;
    // The output is read to its end before waiting for the child. The other way round, a child
    // with more output than the pipe can hold would block while the parent waited for it.
    while ((n = read(pipe_fds[0], chunk, sizeof(chunk))) > 0)
        output.append(chunk, size_t(n));
    close(pipe_fds[0]);
    // The process number is meaningful only after a successful start. Waiting for it keeps
    // finished children from piling up.
    if (rc == 0) waitpid(pid, nullptr, 0);
    std::istringstream lines(output);
    // Each line counts as one barcode, so a text containing a line break would come out as two
    // entries.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) texts.push_back(line);
    return texts;
}

// Looks in these two places only and does not search PATH.
bool zbarimg_installed() {
    for (const char* dir : {"/usr/bin/zbarimg", "/usr/local/bin/zbarimg"})
        if (access(dir, X_OK) == 0) return true;
    return false;
}

// Holds copies of its own, so it can still be used after the reader's strings have been released.
struct ReadResult {
    bool found = false;
    std::string text;
    std::string format;
    Rect2 location;
};

// Each call starts with empty strings. Because a miss leaves the outputs alone, text and format
// are then empty, which the tests rely on when they compare with "".
ReadResult read_barcode(const pixels_t& pixels, const char* wanted) {
    string_t text;
    string_t format;
    string_init(text);
    string_init(format);
    ReadResult r;
    r.found = barcode_read(pixels, string_make(wanted), text, format, r.location);
    // The texts are copied here, before string_term releases the memory they come from.
    r.text = string_cstr(text);
    r.format = string_cstr(format);
    string_term(text);
    string_term(format);
    return r;
}

// Lists the edges as left, top, right, bottom, the same order that fromEdges takes, so a printed
// location can be compared with the tables directly.
std::string rect_text(const Rect2& r) {
    std::ostringstream s;
    s << "(" << r.left() << ", " << r.top() << ", " << r.right() << ", " << r.bottom() << ")";
    return s.str();
}

} // namespace

class BarcodeReaderTest : public CoreTest {
protected:
    // The base class is set up first and torn down last, so the pixels exist only while the core
    // fixture does.
    void SetUp() override {
        CoreTest::SetUp();
        pixels_init(m_pixels);
    }
    void TearDown() override {
        pixels_term(m_pixels);
        CoreTest::TearDown();
    }
    pixels_t m_pixels;
};

TEST_F(BarcodeReaderTest, FindsTextFormatAndLocation) {
    struct Case {
        const char* fixture;
        const char* wanted;
        const char* text;
        const char* format;
        Rect2 symbol; // where the fixture's maker drew the symbol, as fractions of the image
        bool linear;  // a linear code's location spans its scan lines, not the whole bar height
    };
    // The edges are pixel positions divided by the image size. The first code runs from 28 to 112
    // in a 480 x 360 image: left 0.058, right 0.233, top 0.078, bottom 0.311. The shared image
    // appears twice, so the wanted format decides which of its two codes is returned.
    const Case cases[] = {
        {"qr_top_left.png", "", "ORV-SUBJECT-0042", "QRCode",
         Rect2::fromEdges(28 / 480.f, 28 / 360.f, 112 / 480.f, 112 / 360.f), false},
        {"code128.png", "", "SUBJ-1234-A", "Code128",
         Rect2::fromEdges(60 / 480.f, 60 / 200.f, 372 / 480.f, 140 / 200.f), true},
        {"qr_and_code128.png", "QRCode", "https://example.com/s/9", "QRCode",
         Rect2::fromEdges(420 / 640.f, 110 / 360.f, 545 / 640.f, 235 / 360.f), false},
        {"qr_and_code128.png", "Code128", "CARD-77", "Code128",
         Rect2::fromEdges(40 / 640.f, 140 / 360.f, 264 / 640.f, 220 / 360.f), true},
    };
    // As a fraction this grows with the image: 0.02 is 9.6 pixels across a width of 480, but 4
    // pixels down a height of 200.
    const f32 slack = 0.02f; // a couple of pixels around the drawn symbol
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " wanting \"" + c.wanted + "\"");
        // Drops the image of the previous case before the next one is loaded into the same pixels.
        pixels_clear(m_pixels);
        ASSERT_TRUE(load_grey_png(c.fixture, m_pixels));
        const ReadResult r = read_barcode(m_pixels, c.wanted);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.format, c.format);
        // Being inside the grown rectangle stops the location from reaching too far on any side;
        // the comparisons of single edges below stop it from being too small.
        const Rect2 grown = Rect2::fromEdges(c.symbol.left() - slack, c.symbol.top() - slack,
                                             c.symbol.right() + slack, c.symbol.bottom() + slack);
        EXPECT_TRUE(grown.contains(r.location))
            << "location " << rect_text(r.location) << " outside " << rect_text(grown);
        EXPECT_NEAR(r.location.left(), c.symbol.left(), slack) << rect_text(r.location);
        EXPECT_NEAR(r.location.right(), c.symbol.right(), slack) << rect_text(r.location);
        // The scan lines of a linear code may cover just a strip of the bars, so its top and
        // bottom are held only by the containment check above.
        if (!c.linear) {
            EXPECT_NEAR(r.location.top(), c.symbol.top(), slack) << rect_text(r.location);
            EXPECT_NEAR(r.location.bottom(), c.symbol.bottom(), slack) << rect_text(r.location);
        }
        EXPECT_TRUE(r.location.isValid()) << rect_text(r.location);
    }
}

TEST_F(BarcodeReaderTest, QrCodeInTopLeftQuarterLiesInsideThatQuarter) {
    ASSERT_TRUE(load_grey_png("qr_top_left.png", m_pixels));
    const ReadResult r = read_barcode(m_pixels, "");
    ASSERT_TRUE(r.found);
    // This needs no exact position. It fails if the location comes back in pixels, where the left
    // edge would be near 28 instead of 0.058, or measured from the opposite side.
    EXPECT_TRUE(Rect2::fromEdges(0, 0, 0.5f, 0.5f).contains(r.location)) << rect_text(r.location);
}

TEST_F(BarcodeReaderTest, WantedFormatsFilterTheSearch) {
    struct Case {
        const char* fixture;
        const char* wanted;
        bool found;
        const char* format;
    };
    // The rows cover lower case, lists split by a bar or a comma, a filter that leaves out the
    // only code present, and an empty filter that allows all formats. The image with two codes
    // shows that the filter picks one and does not just accept the first found.
    const Case cases[] = {
        {"qr_and_code128.png", "QRCode", true, "QRCode"},
        {"qr_and_code128.png", "qrcode", true, "QRCode"},
        {"qr_and_code128.png", "Code128", true, "Code128"},
        {"qr_and_code128.png", "EAN-13 | Code128", true, "Code128"},
        {"qr_top_left.png", "Code128", false, ""},
        {"code128.png", "QRCode, DataMatrix", false, ""},
        {"code128.png", "", true, "Code128"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " wanting \"" + c.wanted + "\"");
        pixels_clear(m_pixels);
        ASSERT_TRUE(load_grey_png(c.fixture, m_pixels));
        const ReadResult r = read_barcode(m_pixels, c.wanted);
        EXPECT_EQ(r.found, c.found);
        // For a miss the expected format is empty, because read_barcode begins with an empty
        // string and the reader does not touch it.
        EXPECT_EQ(r.format, c.format);
    }
}

TEST_F(BarcodeReaderTest, UnknownFormatNameIsLoggedAndSearchesEveryFormat) {
    // The image holds a Code128 while the known name in the list is QRCode. Dropping only the
    // unknown name would leave a search that misses it, so a hit shows that the whole filter is
    // given up.
    ASSERT_TRUE(load_grey_png("code128.png", m_pixels));
    LogCapture log(LOGCATEGORY_App);
    const ReadResult r = read_barcode(m_pixels, "QRCode NoSuchCode");
    EXPECT_TRUE(r.found) << "an unknown name must not restrict the search";
    EXPECT_EQ(r.format, "Code128");
    const std::vector<std::string> warnings = log.messages(LOGLEVEL_Warning);
    // There is one warning for the whole list, and it quotes the list as given, so the wrong name
    // can be found in the settings.
    ASSERT_EQ(warnings.size(), 1u) << log.text();
    EXPECT_NE(warnings[0].find("QRCode NoSuchCode"), std::string::npos) << warnings[0];
}

TEST_F(BarcodeReaderTest, ImageWithoutBarcodeGivesFalseAndOnlyTheVerboseLine) {
    ASSERT_TRUE(load_grey_png("no_barcode.png", m_pixels));
    string_t text;
    string_t format;
    string_init(text);
    string_init(format);
    // The outputs start with recognisable values, so both overwriting and emptying them would be
    // noticed. This is why barcode_read is called directly: read_barcode always starts with fresh
    // strings.
    ASSERT_TRUE(string_copy_cstr(text, "previous"));
    ASSERT_TRUE(string_copy_cstr(format, "EAN8"));
    Rect2 location = Rect2::fromEdges(0.1f, 0.2f, 0.3f, 0.4f);

    LogCapture log(LOGCATEGORY_App);
    EXPECT_FALSE(barcode_read(m_pixels, string_make(""), text, format, location));
    // Lines of all levels are counted here, so a warning or an error beside the expected line
    // fails the test too.
    const std::vector<LogCapture::Line> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].level, "Verbose");
    // The time changes from run to run, so the pattern fixes only its form: digits, a point and
    // two decimals.
    EXPECT_TRUE(
        std::regex_match(lines[0].message, std::regex(R"(no zxing barcode found within \d+\.\d\dms)")))
        << lines[0].message;
    EXPECT_STREQ(string_cstr(text), "previous") << "nothing found leaves the outputs alone";
    EXPECT_STREQ(string_cstr(format), "EAN8");
    // Exact comparison of floats works here because both sides are built from the same constants
    // and nothing is calculated in between.
    EXPECT_TRUE(location == Rect2::fromEdges(0.1f, 0.2f, 0.3f, 0.4f));
    string_term(text);
    string_term(format);
}

TEST_F(BarcodeReaderTest, FoundBarcodeLogsResultAndTiming) {
    ASSERT_TRUE(load_grey_png("qr_top_left.png", m_pixels));
    // The capture starts after the image is loaded, so it covers the reading alone.
    LogCapture log(LOGCATEGORY_App);
    ASSERT_TRUE(read_barcode(m_pixels, "").found);
    const std::vector<std::string> info = log.messages(LOGLEVEL_Info);
    // A hit writes two lines in a fixed order, a heading and then the time with the text.
    ASSERT_EQ(info.size(), 2u) << log.text();
    EXPECT_EQ(info[0], "zxing barcode result:");
    EXPECT_TRUE(
        std::regex_match(info[1], std::regex(R"(scanned zxing barcode in \d+\.\d\dms: ORV-SUBJECT-0042)")))
        << info[1];
    // The verbose line belongs to a miss, so it must not appear beside a hit.
    EXPECT_TRUE(log.messages(LOGLEVEL_Verbose).empty()) << log.text();
}

TEST_F(BarcodeReaderTest, EachPixelFormatIsReadWithItsOwnLayout) {
    // The grey source is kept apart from m_pixels, which is filled anew for each format.
    pixels_t grey;
    pixels_init(grey);
    ASSERT_TRUE(load_grey_png("qr_top_left.png", grey));
    // In the three colour formats the code is visible in the red channel alone. A reader that took
    // another byte for red would see a constant value and find nothing.
    for (PixelFormat format :
         {PIXELFORMAT_L_8, PIXELFORMAT_RGB_888, PIXELFORMAT_RGBA_8888, PIXELFORMAT_ABGR_8888}) {
        SCOPED_TRACE(string_cstr(PixelFormat_to_string(format)));
        pixels_clear(m_pixels);
        red_only_copy(grey, format, m_pixels);
        const ReadResult r = read_barcode(m_pixels, "");
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.text, "ORV-SUBJECT-0042");
    }
    pixels_term(grey);
}

TEST_F(BarcodeReaderTest, FourByteLayoutsAreNotInterchangeable) {
    // The red-only ABGR image described as RGBA (and the other way round) shows the library a flat
    // alpha channel where it expects red: nothing to find. This pins that the layouts are told apart.
    pixels_t grey;
    pixels_init(grey);
    ASSERT_TRUE(load_grey_png("qr_top_left.png", grey));
    struct Case {
        PixelFormat written;
        PixelFormat described;
    };
    const Case cases[] = {{PIXELFORMAT_ABGR_8888, PIXELFORMAT_RGBA_8888},
                          {PIXELFORMAT_RGBA_8888, PIXELFORMAT_ABGR_8888}};
    for (const Case& c : cases) {
        pixels_clear(m_pixels);
        red_only_copy(grey, c.written, m_pixels);
        // Only the description changes, not the bytes. Both layouts use four bytes per pixel, so
        // the size still fits and the miss comes from the channels. An ABGR pixel 255, 0, 0, v
        // read as RGBA has red 255, green 0 and blue 0 everywhere, with the picture hidden in
        // alpha.
        m_pixels.info.format = c.described;
        EXPECT_FALSE(read_barcode(m_pixels, "").found)
            << string_cstr(PixelFormat_to_string(c.written)) << " bytes read as "
            << string_cstr(PixelFormat_to_string(c.described));
    }
    pixels_term(grey);
}

TEST_F(BarcodeReaderTest, PixelsWithoutAllTheirBytesAreNotRead) {
    struct Case {
        const char* what;
        pixelinfo_t info;
    };
    ASSERT_TRUE(load_grey_png("qr_top_left.png", m_pixels));
    const pixelinfo_t loaded = m_pixels.info;
    // The buffer holds 480 x 360 = 172800 grey bytes. One more row would need 480 more, and three
    // bytes per pixel would need 518400. The other two rows describe no usable format and no width
    // at all.
    const Case cases[] = {
        {"no format", {loaded.width, loaded.height, PIXELFORMAT_Count, ORIENTATION_None}},
        {"more rows than held", {loaded.width, loaded.height + 1, PIXELFORMAT_L_8, ORIENTATION_None}},
        {"wider than held", {loaded.width, loaded.height, PIXELFORMAT_RGB_888, ORIENTATION_None}},
        {"zero width", {0, loaded.height, PIXELFORMAT_L_8, ORIENTATION_None}},
    };
    for (const Case& c : cases) {
        // The buffer stays as it was loaded and only its description is replaced, so the reader
        // has to compare the two before it touches the bytes.
        m_pixels.info = c.info;
        EXPECT_FALSE(read_barcode(m_pixels, "").found) << c.what;
    }
    // The true description goes back before TearDown releases the pixels.
    m_pixels.info = loaded;

    // Initialised but never allocated, so there are no bytes behind it.
    pixels_t empty;
    pixels_init(empty);
    EXPECT_FALSE(read_barcode(empty, "").found);
    pixels_term(empty);
}

TEST_F(BarcodeReaderTest, DecodedTextsAgreeWithZbarimg) {
    // A missing program fails the test instead of skipping it. Without this check it would look as
    // if zbarimg had found nothing.
    ASSERT_TRUE(zbarimg_installed()) << "zbarimg (Debian zbar-tools, in tools/debian-packages.txt) is not installed";
    struct Case {
        const char* fixture;
        const char* wanted;
    };
    const Case cases[] = {{"qr_top_left.png", ""},
                          {"code128.png", ""},
                          {"qr_and_code128.png", "QRCode"},
                          {"qr_and_code128.png", "Code128"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        pixels_clear(m_pixels);
        ASSERT_TRUE(load_grey_png(c.fixture, m_pixels));
        const ReadResult r = read_barcode(m_pixels, c.wanted);
        ASSERT_TRUE(r.found);
        // zbarimg gets no format filter and reports both codes of the shared image, so the
        // reader's text only has to be among its results.
        const std::vector<std::string> theirs = zbarimg_texts(fixture_path(c.fixture));
        ASSERT_FALSE(theirs.empty()) << "zbarimg found nothing";
        EXPECT_NE(std::find(theirs.begin(), theirs.end(), r.text), theirs.end())
            << "zxing read \"" << r.text << "\", zbarimg read " << ::testing::PrintToString(theirs);
    }
    // The image used for the miss is confirmed from outside as well: zbarimg sees no code in it
    // either. The earlier hits in this test show that the program does run.
    EXPECT_TRUE(zbarimg_texts(fixture_path("no_barcode.png")).empty());
}

// A light code on a dark ground: zint draws it white on black (zbarimg reads it only when told to
// try inverted images); the reader finds it through its inverted copy, and logs one time line.
TEST_F(BarcodeReaderTest, LightCodeOnDarkGroundIsFoundThroughTheInvertedCopy) {
    qm::test::TempDir dir;
    const std::string symbol = dir.file("symbol.png");
    const std::string photo = dir.file("inverted.png");
    // The -r option swaps the colours, which makes the code light on dark.
    ASSERT_EQ(
        qm::test::run_child({"zint", "-b", "QRCODE", "-r", "--scale=4", "-d", "ORV-INVERTED-7", "-o", symbol})
            .status,
        0);
    // Places the symbol on a black 640 x 480 image with its top left corner at (400, 260), then
    // writes it as 8-bit grey, the form the loader expects.
    ASSERT_EQ(
        qm::test::run_child({"convert", "-size", "640x480", "xc:black", symbol, "-geometry", "+400+260",
                             "-composite", "-colorspace", "Gray", "-type", "Grayscale", "-depth", "8", photo})
            .status,
        0);
    EXPECT_EQ(qm::test::run_child({"zbarimg", "-q", "--raw", photo}).out, "")
        << "zbarimg reads no light code on a dark ground by default";
    // This is the control for the check before it: the same file is readable once inverted codes
    // are tried, so the empty result above is due to the colours and not to a damaged symbol.
    EXPECT_EQ(qm::test::run_child({"zbarimg", "-q", "--raw", "-Stest-inverted", photo}).out,
              "ORV-INVERTED-7\n");
    // The size of the symbol is measured from the file, so the expected rectangle does not depend
    // on how many modules or how much margin zint draws.
    const qm::test::ChildResult size = qm::test::run_child({"identify", "-format", "%w %h", symbol});
    int symbolWidth = 0, symbolHeight = 0;
    ASSERT_EQ(std::sscanf(size.out.c_str(), "%d %d", &symbolWidth, &symbolHeight), 2) << size.out;

    ASSERT_TRUE(load_grey_png_file(photo, m_pixels));
    LogCapture log(LOGCATEGORY_App);
    const ReadResult r = read_barcode(m_pixels, "");
    ASSERT_TRUE(r.found) << log.text();
    EXPECT_EQ(r.text, "ORV-INVERTED-7");
    EXPECT_EQ(r.format, "QRCode");
    // The symbol lies at (400, 260) of the 640 x 480 photo.
    const Rect2 drawn =
        Rect2::fromEdges(400 / 640.f, 260 / 480.f, (400 + symbolWidth) / 640.f, (260 + symbolHeight) / 480.f);
    // The location has to lie within the pasted picture, but a tiny rectangle would also pass
    // that. The next check therefore asks for more than half of the picture's width.
    EXPECT_TRUE(drawn.contains(r.location)) << rect_text(r.location) << " outside " << rect_text(drawn);
    EXPECT_GT(r.location.right() - r.location.left(), 0.5f * (drawn.right() - drawn.left()))
        << rect_text(r.location);
    const std::vector<std::string> info = log.messages(LOGLEVEL_Info);
    // Although the image is searched twice, the two lines of a single hit are all that is logged
    // at this level.
    ASSERT_EQ(info.size(), 2u) << log.text();
    EXPECT_TRUE(
        std::regex_match(info[1], std::regex(R"(scanned zxing barcode in \d+\.\d\dms: ORV-INVERTED-7)")))
        << info[1];
    // The first search, which finds nothing, must not leave its "no barcode" line behind when the
    // second one succeeds.
    EXPECT_TRUE(log.messages(LOGLEVEL_Verbose).empty()) << log.text();

    // The reader's own copy is made only when the first read found nothing: a dark code on a light
    // ground in the same buffer is read as before.
    ASSERT_TRUE(load_grey_png("qr_top_left.png", m_pixels));
    EXPECT_EQ(read_barcode(m_pixels, "").text, "ORV-SUBJECT-0042");
}
