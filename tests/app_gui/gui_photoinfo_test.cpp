// The photo information texts shown under a photo: size and format, and the exposure summary.

#include "qm/app/gui/gui_photoinfo.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::test {
namespace {

using PhotoInfoTest = CoreTest;

TEST_F(PhotoInfoTest, SizeTextNamesWidthHeightAndFormat) {
    // 4294967295 is the largest u32, so a width printed as a signed number would show -1 and fail.
    // Zero sizes are still printed. A format value without a name leaves the space after the
    // height with nothing behind it.
    const struct {
        u32 width, height;
        ImageFormat format;
        const char* text;
    } cases[] = {
        {6000, 4000, IMAGEFORMAT_JPEG, "6000 x 4000 JPEG"},
        {4294967295U, 1, IMAGEFORMAT_TIFF, "4294967295 x 1 TIFF"},
        {0, 0, IMAGEFORMAT_Raw, "0 x 0 Raw"},
        {640, 480, IMAGEFORMAT_Unknown, "640 x 480 Unknown"},
        {640, 480, ImageFormat(5), "640 x 480 "}, // a value without a name
    };
    for (const auto& c : cases) {
        // Both formatters get a string that already holds text, so one that appended to it, or
        // left it alone on empty input, would fail.
        String out("previous text");
        photoinfo_format_size(out, c.width, c.height, c.format);
        EXPECT_STREQ(string_cstr(out), c.text);
    }
}

TEST_F(PhotoInfoTest, ExposureSummaryJoinsThePartsThatAreThere) {
    // Three spaces stand only between parts that are present, so an empty aperture leaves no
    // double gap. Units depend on the text: 1/250 gains sec but Bulb does not, 5.6 becomes f/5.6
    // but F8 stays, and 50 gains mm but -- does not.
    const struct {
        const char *shutter, *aperture, *iso, *focal;
        const char* text;
    } cases[] = {
        {"1/250", "5.6", "100", "50", "1/250 sec   f/5.6   ISO 100   50 mm"},
        {"Bulb", "5.6", "100", "50", "Bulb   f/5.6   ISO 100   50 mm"},
        {"1/250", "5.6", "Auto", "50", "1/250 sec   f/5.6   ISO Auto   50 mm"},
        {"1/250", "", "100", "50", "1/250 sec   ISO 100   50 mm"},
        {"", "", "", "", ""},
        {"", "", "", "24-70", "24-70 mm"},
        {"", "F8", "", "", "F8"},
        {"30\"", "", "", "--", "30\" sec   --"},
        {"", "", "100", "", "ISO 100"},
    };
    for (const auto& c : cases) {
        String out("previous text");
        photoinfo_format_exposure(out, String(c.shutter), String(c.aperture), String(c.iso), String(c.focal));
        EXPECT_STREQ(string_cstr(out), c.text) << "shutter '" << c.shutter << "' aperture '" << c.aperture
                                               << "' iso '" << c.iso << "' focal '" << c.focal << "'";
    }
}

} // namespace
} // namespace qm::test
