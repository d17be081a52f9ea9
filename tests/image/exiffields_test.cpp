// One recognised property into the metadata record: how each field's value is normalised.

#include "qm/image/exif.h"

#include "qm/core/string.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <string>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;

namespace {

class ExifFieldTest : public CoreTest {};

// The index is the field number that exif_set_field() and field_text() take. A new field needs its
// path at the same place here and its own case in field_text().
const char* const PATHS[] = {
    "exif:PixelXDimension", "exif:PixelYDimension", "tiff:Orientation",        "exif:DateTimeOriginal",
    "exif:FNumber",         "exif:ExposureTime",    "exif:ISOSpeedRatings[1]", "exif:FocalLength",
    "exif:UserComment",     "xmp:Rating",
};

// The record's text for a field, as one string (numbers printed).
std::string field_text(const exif_t& exif, u32 field) {
    switch (field) {
    case 0:
        return std::to_string(exif.width);
    case 1:
        return std::to_string(exif.height);
    case 2: {
        // Listed in the order of the enum values, because the value is used as the index. "None"
        // is a real orientation, the upright one, while "Count" means that none is known.
        static const char* const names[] = {"None",     "Rotate270", "Rotate180",
                                            "Rotate90", "FlipY",     "InverseTranspose",
                                            "FlipX",    "Transpose", "Count"};
        // The bound keeps a value outside the enum from reading past the names.
        return exif.orientation <= ORIENTATION_Count ? names[exif.orientation] : "?";
    }
    case 3:
        return string_cstr(exif.date_time);
    case 4:
        return string_cstr(exif.aperture);
    case 5:
        return string_cstr(exif.shutter_speed);
    case 6:
        return string_cstr(exif.iso);
    case 7:
        return string_cstr(exif.focal_length);
    case 8:
        return string_cstr(exif.user_comment);
    case 9:
        return std::to_string(exif.rating);
    }
    return "?";
}

} // namespace

TEST_F(ExifFieldTest, EachFieldIsNormalisedItsWay) {
    struct Case {
        u32 field;
        const char* value;
        // Null stands for a value that must be stored unchanged; the loop then compares with the
        // value itself.
        const char* stored;
    };
    // 400 digits exceed the largest f64, about 1.8e308, so the number becomes infinite. The string
    // has to outlive the table, which keeps only a pointer to its characters.
    const std::string not_finite(400, '9');
    // Exposure times below a second become 1/n: 10/32000 is 0.0003125, hence 1/3200, while 25/10
    // gives 2.5. Where no usable number comes out, only digits and points survive, so 28/0 turns
    // into 280. Orientations outside 1 to 8 end as Count, and ratings are limited to 0 to 5, even
    // when the number is too large for 32 bits.
    const Case cases[] = {
        {0, "6000", "6000"},
        {1, " 4000 ", "4000"},
        {0, "4294967295", "4294967295"},
        {2, "1", "None"},
        {2, "6", "Rotate90"},
        {2, "8", "Rotate270"},
        {2, "9", "Count"},
        {2, "0", "Count"},
        {2, "-3", "Count"},
        {2, "4294967302", "Count"}, // 6 beyond 32 bits: no wrap-around to Rotate90
        {2, "99999999999999999999999", "Count"},
        {2, "up", "Count"},
        {3, "2024-05-01T10:20:30.12", "2024-05-01T10:20:30.12"},
        {4, "28/10", "2.8"},
        {4, "4/1", "4"},
        {4, "56/10", "5.6"},
        {4, "f/2.8", "2.8"},
        {4, "28/0", "280"}, // no positive number: digits and "." kept
        {4, "0/1", "01"},
        {4, "99999999999/1", "999999999991"},        // beyond 32 bits: kept as text
        {4, not_finite.c_str(), nullptr}, // not finite: kept as text (checked below)
        {5, "1/250", "1/250"},
        {5, "2/1", "2"},
        {5, "1/3200", "1/3200"},
        {5, "10/32000", "1/3200"},
        {5, "25/10", "2.5"},
        {5, "1/3 s", "1/3"},
        {5, "0/1", "01"},
        {5, "1/4000000000", "14000000000"}, // shorter than the formatter's resolution: text
        {6, "ISO 400", "400"},
        {6, "100", "100"},
        {7, "50/1", "50"},
        {7, "35.0 mm", "35"},
        {7, "247/10", "24.7"},
        {8, "Café", "Café"},
        {9, "3", "3"},
        {9, "7", "5"},
        {9, "-1", "0"},
        {9, "x", "0"},
        {9, "99999999999", "5"},
        {9, "-99999999999999999999", "0"},
    };
    for (const Case& c : cases) {
        exif_t exif;
        exif_init(exif);
        const std::string value = c.value;
        // Success is expected for every row, also for texts such as "up" or "x" that hold no
        // number. Only the sizes, fields 0 and 1, can be refused for their value, as the next test
        // shows for the width.
        ASSERT_TRUE(exif_set_field(exif, c.field, String(PATHS[c.field]), String(value.c_str())))
            << PATHS[c.field] << " " << value;
        if (c.stored) {
            EXPECT_EQ(field_text(exif, c.field), c.stored) << PATHS[c.field] << " " << value;
        } else {
            // The value consists of digits alone, so keeping digits and points leaves it as it is.
            EXPECT_EQ(field_text(exif, c.field), value)
                << PATHS[c.field] << " " << value.substr(0, 8) << "...";
        }
        ASSERT_EQ(array_size(exif.properties), 1u);
        const exifproperty_t& property = array_get(exif.properties, 0);
        EXPECT_EQ(property.field, c.field);
        EXPECT_STREQ(string_cstr(property.path), PATHS[c.field]);
        EXPECT_EQ(std::string(string_cstr(property.value)), value) << "the raw value is kept";
        exif_term(exif);
    }
}

TEST_F(ExifFieldTest, SizesThatAreNoUnsigned32BitNumberAreRefused) {
    // 4294967296 is 2^32, one more than the largest size accepted above. "12px" shows that
    // trailing text is refused here, although the aperture and focal length tolerate it.
    for (const char* value : {"abc", "", "-5", "12px", "4294967296", "99999999999999999999999"}) {
        exif_t exif;
        exif_init(exif);
        // A value other than 0 shows whether a refused size still overwrites the old one. The
        // property list must stay empty as well, so a refusal leaves no trace in the record.
        exif.width = 7;
        EXPECT_FALSE(exif_set_field(exif, 0, String(PATHS[0]), String(value))) << value;
        EXPECT_EQ(exif.width, 7u) << value;
        EXPECT_TRUE(array_is_empty(exif.properties)) << value;
        exif_term(exif);
    }
}

TEST_F(ExifFieldTest, PropertiesKeepTheirReadingOrder) {
    exif_t exif;
    exif_init(exif);
    // Field 9 goes in before field 4, so a list sorted by field number would fail the checks.
    ASSERT_TRUE(exif_set_field(exif, 9, String(PATHS[9]), String("2")));
    ASSERT_TRUE(exif_set_field(exif, 4, String(PATHS[4]), String("8/1")));
    ASSERT_EQ(array_size(exif.properties), 2u);
    EXPECT_EQ(array_get(exif.properties, 0).field, 9);
    EXPECT_EQ(array_get(exif.properties, 1).field, 4);
    EXPECT_EQ(exif_rating(exif), 2u);
    EXPECT_STREQ(string_cstr(exif_aperture(exif)), "8");

    expectAssertions();
    AssertCapture asserts;
    // 10 is the first number past the known fields 0 to 9. The call must raise one assertion,
    // return false and leave the two stored properties alone.
    EXPECT_FALSE(exif_set_field(exif, 10, String("exif:Other"), String("1")));
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_EQ(array_size(exif.properties), 2u);
    exif_term(exif);
}

TEST_F(ExifFieldTest, RationalsParseAsFarAsTheyGo) {
    struct Case {
        const char* text;
        bool positive;
        f64 value;
    };
    // The slash counts only directly after the first number: "3 /4" stops at the space and gives
    // 3. Text after the second number is ignored, so "6/4x9" is 6/4 = 1.5. A missing or zero
    // denominator makes the whole value fail instead of falling back on the numerator.
    const Case cases[] = {
        {"28/10", true, 2.8}, {"2.8", true, 2.8},   {"1/250", true, 0.004}, {"10/0", false, 0.0},
        {"0", false, 0.0},    {"", false, 0.0},     {"5/", false, 0.0},     {".5", true, 0.5},
        {"3 /4", true, 3.0},  {"6/4x9", true, 1.5}, {"1.5/0.5", true, 3.0}, {"abc", false, 0.0},
    };
    for (const Case& c : cases) {
        // Starts at -1 so that a failed parse is seen to write 0 and not merely to leave the
        // variable alone.
        f64 out = -1.0;
        EXPECT_EQ(exif_parse_rational(String(c.text), out), c.positive) << c.text;
        EXPECT_NEAR(out, c.value, 1e-9) << c.text;
    }
    f64 out = -1.0;
    EXPECT_FALSE(exif_parse_rational(String(std::string(400, '9').c_str()), out)) << "not finite";
    EXPECT_EQ(out, 0.0);
}
