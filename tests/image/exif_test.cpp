/*
 * Checks the metadata record as a whole: the table of field names, and that a record is empty
 * after exif_init(), exif_clear() or a failed exif_read(). The record is filled before each of
 * these resets, so that a value left behind would show.
 */
#include "qm/image/exif.h"

#include "qm/core/buffer.h"
#include "qm/core/string.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

using namespace qm;
using qm::test::AssertCapture;
using qm::test::CoreTest;

class ExifTest : public CoreTest {};

TEST_F(ExifTest, WrittenFieldTableInItsOrder) {
    ASSERT_EQ(exif_field_count(), 4u);
    // The index is part of the contract, so a new or moved field has to be changed here too.
    const char* names[] = {"UserComment", "ImageDescription", "Copyright", "Artist"};
    for (u32 i = 0; i < 4; i++)
        EXPECT_STREQ(string_cstr(exif_field_name(i)), names[i]) << i;

    expectAssertions();
    AssertCapture asserts;
    // 4 is the first index past the table. It must give an empty name and raise exactly one
    // assertion.
    EXPECT_TRUE(string_is_empty(exif_field_name(4)));
    EXPECT_EQ(asserts.count(), 1u);
}

TEST_F(ExifTest, ClearAndAFailedReadLeaveTheEmptyRecord) {
    exif_t exif;
    exif_init(exif);
    EXPECT_FALSE(exif_is_valid(exif));
    EXPECT_EQ(exif_orientation(exif), ORIENTATION_Count);

    // Sets numbers, a text and a list entry, since each kind is reset in its own way.
    auto fill = [&] {
        exif.valid = true;
        exif.orientation = ORIENTATION_Rotate90;
        exif.rating = 5;
        exif.width = 6000;
        ASSERT_TRUE(string_copy_cstr(exif.aperture, "2.8"));
        exifproperty_t property;
        // Both strings must be initialised before anything is copied into them.
        string_init(property.path);
        string_init(property.value);
        ASSERT_TRUE(string_copy_cstr(property.path, "exif:FNumber"));
        ASSERT_TRUE(string_copy_cstr(property.value, "28/10"));
        property.field = 4;
        ASSERT_TRUE(array_append(exif.properties, property));
    };
    auto expect_empty = [&](const char* after) {
        EXPECT_FALSE(exif_is_valid(exif)) << after;
        // The empty value is ORIENTATION_Count, not ORIENTATION_None.
        EXPECT_EQ(exif_orientation(exif), ORIENTATION_Count) << after;
        EXPECT_EQ(exif_rating(exif), 0u) << after;
        EXPECT_EQ(exif.width, 0u) << after;
        EXPECT_TRUE(string_is_empty(exif_aperture(exif))) << after;
        EXPECT_TRUE(array_is_empty(exif.properties)) << after;
    };

    fill();
    exif_clear(exif);
    expect_empty("clear");

    // Filled again so that the failed read has to do the clearing itself.
    fill();
    buffer_t nothing;
    buffer_init(nothing);
    EXPECT_FALSE(exif_read(exif, nothing));
    expect_empty("read of no bytes");

    fill();
    exif_term(exif); // frees the texts and the property list (the leak check sees it)
}
