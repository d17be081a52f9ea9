// The record types: the values of a default record (the "not found" record) and independent copies.

#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/schema/records.h"
#include "support/core_fixture.h"

#include <gtest/gtest.h>

namespace qm::test {
namespace {

using RecordsTest = CoreTest;

TEST_F(RecordsTest, DefaultPhotoRecordIsNotFound) {
    const PhotoRecord photo;
    EXPECT_FALSE(photo.isValid());
    EXPECT_EQ(photo.id.value, -1);
    EXPECT_EQ(photo.camera_id.value, -1);
    EXPECT_EQ(photo.node_id.value, -1);
    // Location and format are compared as plain integers, so these checks pin the numeric values 4
    // and 6: renumbering either enum fails here even if the default keeps its name.
    EXPECT_EQ(int(photo.location), 4) << "the value that names no location";
    EXPECT_EQ(int(photo.format), 6) << "Unknown";
    EXPECT_EQ(photo.orientation, ORIENTATION_None);
    EXPECT_EQ(photo.backup_status, BACKUPSTATUS_None);
    // The one flag of this record checked here that starts out true. Code that fills a record for
    // something other than an image has to clear it.
    EXPECT_TRUE(photo.is_image);
    EXPECT_FALSE(photo.is_hidden || photo.is_scanned || photo.is_saved);
    EXPECT_EQ(photo.rating, 0);
    EXPECT_EQ(photo.num_bytes, 0u);
    EXPECT_TRUE(string_is_empty(photo.uuid) && string_is_empty(photo.filename));
    EXPECT_EQ(photo.barcode_location.right(), 0.0f);
}

TEST_F(RecordsTest, DefaultCameraRecordCarriesItsNonZeroDefaults) {
    const CameraRecord camera;
    EXPECT_EQ(camera.id.value, -1);
    EXPECT_EQ(camera.camera_model_id.value, -1);
    EXPECT_EQ(camera.node_id.value, -1);
    EXPECT_EQ(camera.status, CAMERASTATUS_Absent);
    // One photo per capture, not zero, is the starting value. A camera record built in memory
    // without a database row already carries it.
    EXPECT_EQ(camera.photos_per_capture, 1u);
    // Target and position start out different, -1 against 0, so a fresh record's two values do not
    // compare equal.
    EXPECT_EQ(camera.powerzoom_target, -1);
    EXPECT_EQ(camera.powerzoom_position, 0);
    EXPECT_EQ(camera.powersource, POWERSOURCE_Unknown) << "Unknown in memory, although the column says AC";
    EXPECT_EQ(camera.shutterbutton_state, SHUTTERBUTTON_Off);
    EXPECT_FALSE(camera.capture_is_supported || camera.liveview_is_enabled);
    EXPECT_EQ(camera.liveview_af_region.bottom(), 0.0f);
}

TEST_F(RecordsTest, DefaultRecordsOfTheOtherTables) {
    const CameraMetadataRecord metadata;
    EXPECT_EQ(metadata.id.value, -1);
    EXPECT_EQ(metadata.camera_id.value, -1);
    EXPECT_EQ(metadata.trigger_index, -1);
    EXPECT_EQ(metadata.orientation, ORIENTATION_None);

    const CameraModelRecord model;
    EXPECT_EQ(model.id.value, -1);
    // The default is a text and not an empty string, so testing this field for emptiness does not
    // tell a default model from a loaded one.
    EXPECT_STREQ(string_cstr(model.supported), "UNKNOWN");
    EXPECT_EQ(model.sensor_width, 0);

    const CameraPropertyRecord property;
    // As with the photo's location, the number itself is pinned: 15 must stay outside the values
    // that name a setting.
    EXPECT_EQ(int(property.property_type), 15) << "the value that names no setting";
    EXPECT_FALSE(property.is_writeable);
    EXPECT_EQ(stringarray_size(property.range), 0u);

    const NodeRecord node;
    EXPECT_EQ(node.id.value, -1);
    EXPECT_EQ(node.status, GRIDNODESTATUS_Disconnected);
    EXPECT_EQ(node.network_mode, GRIDNETWORKMODE_P2P);
    EXPECT_EQ(node.disk_space, 0u);

    const BarcodeRecord barcode;
    EXPECT_EQ(barcode.id.value, -1);
    EXPECT_EQ(barcode.photo_id.value, -1);
    EXPECT_EQ(barcode.camera_id.value, -1);
    EXPECT_FALSE(barcode.is_hidden);
}

// Both ways of copying are covered: the copy constructor with a string and a string array, then
// assignment with a string. The first half changes the copy and checks the original, the second
// changes the source and checks the copy.
TEST_F(RecordsTest, CopiesAreIndependent) {
    CameraPropertyRecord original;
    original.id = CameraPropertyId(3);
    original.value = "f/2.8";
    ASSERT_TRUE(stringarray_append(original.range, string_make("f/2.8")));
    ASSERT_TRUE(stringarray_append(original.range, string_make("f/4")));

    CameraPropertyRecord copy(original);
    copy.value = "f/4";
    // This append makes the copy's list three entries long. If the two records shared one array,
    // the original would no longer report its own two.
    ASSERT_TRUE(stringarray_append(copy.range, string_make("f/5.6")));

    EXPECT_STREQ(string_cstr(original.value), "f/2.8");
    EXPECT_EQ(stringarray_size(original.range), 2u);
    EXPECT_EQ(stringarray_size(copy.range), 3u);
    // Index 1 was filled before the copy was made, so this shows that the entries came across and
    // not just the count.
    EXPECT_STREQ(string_cstr(stringarray_get(copy.range, 1)), "f/4");
    EXPECT_EQ(copy.id, original.id);

    PhotoRecord photo;
    photo.uuid = "a";
    PhotoRecord assigned;
    assigned = photo;
    photo.uuid = "b";
    EXPECT_STREQ(string_cstr(assigned.uuid), "a");
}

} // namespace
} // namespace qm::test
