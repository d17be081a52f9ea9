#include "qm/image/jpeg.h"

#include "qm/core/buffer.h"
#include "qm/image/imagecontext.h"
#include "support/core_fixture.h"
#include "support/tempdir.h"
#include "testimages.h"

#include <gtest/gtest.h>

#include <memory>

using namespace qm;
using namespace qm::test;

namespace {

// The bytes in a heap block of exactly their size, so that AddressSanitizer sees any read past
// the end (a std::string has a terminating zero after its bytes).
struct ExactBytes {
    explicit ExactBytes(const std::string& text) : size(text.size()), data(new u8[text.size() ? text.size() : 1]) {
        std::copy(text.begin(), text.end(), data.get());
        buffer_init_reference(buffer, size ? data.get() : nullptr, size);
    }
    size_t size;
    std::unique_ptr<u8[]> data;
    buffer_t buffer{};
};

// Offset of the first marker with this code in the header (walking the segments from SOI).
size_t marker_offset(const std::string& jpeg, u8 code) {
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && u8(jpeg[pos]) == 0xFF) {
        if (u8(jpeg[pos + 1]) == code) return pos;
        pos += 2 + ((size_t(u8(jpeg[pos + 2])) << 8) | u8(jpeg[pos + 3]));
    }
    return std::string::npos;
}

} // namespace

class JpegStreamLengthTest : public CoreTest {};

TEST_F(JpegStreamLengthTest, FindsTheEndOfTheOuterStream) {
    const std::string ppm = make_ppm(96, 64);
    const std::string baseline = cjpeg(ppm);
    const std::string progressive = cjpeg(ppm, {"-progressive"});
    const std::string restarts = cjpeg(ppm, {"-restart", "1"}); // a restart marker after every MCU row
    ASSERT_FALSE(baseline.empty());
    ASSERT_FALSE(progressive.empty());
    ASSERT_FALSE(restarts.empty());
    ASSERT_NE(restarts.find("\xFF\xD0"), std::string::npos) << "cjpeg wrote no restart marker";

    // A JPEG whose EXIF segment carries a thumbnail JPEG with an end marker of its own.
    TempDir dir;
    ASSERT_TRUE(dir.write("thumb.jpg", cjpeg(make_ppm(16, 16, 7))));
    ASSERT_TRUE(dir.write("photo.jpg", baseline));
    run_tool({"exiftool", "-q", "-overwrite_original", "-ThumbnailImage<=" + dir.file("thumb.jpg"),
              dir.file("photo.jpg")});
    const std::string with_thumbnail = dir.read("photo.jpg").value_or("");
    ASSERT_GT(with_thumbnail.size(), baseline.size() + 100) << "exiftool added no thumbnail";
    ASSERT_NE(with_thumbnail.find("\xFF\xD9"), with_thumbnail.size() - 2) << "the thumbnail's end is inside";

    const size_t dqt = marker_offset(baseline, 0xDB);
    ASSERT_NE(dqt, std::string::npos);
    const std::string with_fill = baseline.substr(0, dqt) + "\xFF\xFF\xFF" + baseline.substr(dqt);
    const std::string fill_before_end =
        baseline.substr(0, baseline.size() - 2) + "\xFF\xFF" + baseline.substr(baseline.size() - 2);
    const std::string with_tem = baseline.substr(0, 2) + std::string("\xFF\x01", 2) + baseline.substr(2);

    struct Case {
        const char* name;
        std::string bytes;
        u64 expected;
    } cases[] = {
        {"baseline", baseline, baseline.size()},
        {"trailing bytes", baseline + "trailing data\xFF\xD9", baseline.size()},
        {"progressive, final end marker", progressive + std::string(50, '\0'), progressive.size()},
        {"restart markers", restarts + "xx", restarts.size()},
        {"thumbnail inside EXIF", with_thumbnail, with_thumbnail.size()},
        {"fill bytes before a marker", with_fill, with_fill.size()},
        {"fill bytes before the end marker", fill_before_end, fill_before_end.size()},
        {"marker 0x01 without length", with_tem, with_tem.size()},
        {"empty", "", 0},
        {"three bytes", "\xFF\xD8\xFF", 0},
        {"ends inside the scan", baseline.substr(0, baseline.size() - 40), 0},
        {"ends before the end marker's code", baseline.substr(0, baseline.size() - 1), 0},
        {"ends right after a marker", baseline.substr(0, dqt + 2), 0},
        {"ends inside a length", baseline.substr(0, dqt + 3), 0},
        {"ends on a marker's 0xFF", baseline.substr(0, dqt + 1), 0},
        {"ends right after SOI and a marker", std::string("\xFF\xD8\xFF\xE0", 4), 0},
        {"segment runs past the end", baseline.substr(0, dqt + 10), 0},
        {"no marker after SOI", std::string("\xFF\xD8\x00\x00\x00\x00", 6), 0},
    };
    for (const Case& c : cases) {
        ExactBytes bytes(c.bytes);
        EXPECT_EQ(jpeg_stream_length(bytes.buffer), c.expected) << c.name;
    }
}

TEST_F(JpegStreamLengthTest, ContextMeasuresOnlyJpegContent) {
    const std::string jpeg = cjpeg(make_ppm(32, 32));
    ImageContext context(true);
    struct Case {
        const char* name;
        std::string bytes;
        u64 expected;
    } cases[] = {
        {"JPEG with trailing bytes", jpeg + "tail", jpeg.size()},
        {"PNG signature", std::string("\x89PNG\r\n\x1A\n", 8) + jpeg, 0},
        {"JPEG walk without the start marker", jpeg.substr(2), 0},
        {"text", "not an image at all", 0},
    };
    for (const Case& c : cases) {
        ExactBytes bytes(c.bytes);
        EXPECT_EQ(context.jpegLength(bytes.buffer), c.expected) << c.name;
    }
}
