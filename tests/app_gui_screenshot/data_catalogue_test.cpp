// The screenshot run's demo catalogue on a fresh catalogue of the program: the batch runs without an
// error (and again without a change), and holds the rows the interface pictures look up, with photo
// files that exist under the source tree and decode to the size their rows give.

#include "data_demo.h"
#include "support/gui/dialog_bench.h"

#include "qm/core/buffer.h"
#include "qm/core/filedata.h"
#include "qm/core/string.h"
#include "qm/image/image.h"
#include "qm/schema/records.h"
#include "qm/schema/schema_context.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::test {
namespace {

class DemoCatalogueTest : public DialogBench {
protected:
    bool runDemo() {
        const std::string sql = demo_sql();
        EXPECT_FALSE(sql.empty()) << "the demo batch could not be read";
        return SchemaContext().connection().execute(string_make(sql.c_str()));
    }
};

TEST_F(DemoCatalogueTest, RunsOnAFreshCatalogueAndAgainWithoutAChange) {
    ASSERT_TRUE(runDemo());
    const std::string counts = "SELECT (SELECT COUNT(*) FROM nodes WHERE address LIKE '192.168.10.%'), "
                               "(SELECT COUNT(*) FROM cameras), (SELECT COUNT(*) FROM camera_metadata), "
                               "(SELECT COUNT(*) FROM camera_properties), (SELECT COUNT(*) FROM photos), "
                               "(SELECT COUNT(*) FROM barcodes), (SELECT group_concat(liveview_is_enabled) "
                               "FROM cameras WHERE id IN (104, 106));";
    const std::string first = sqlite3Query(counts);
    EXPECT_EQ(first, "3|12|12|48|26|2|0,0\n");
    // A second run in the same working folder succeeds and leaves every row as it was.
    const std::string dump =
        sqlite3Query("SELECT * FROM cameras; SELECT * FROM photos; SELECT * FROM barcodes;");
    ASSERT_TRUE(runDemo());
    EXPECT_EQ(sqlite3Query(counts), first);
    EXPECT_EQ(sqlite3Query("SELECT * FROM cameras; SELECT * FROM photos; SELECT * FROM barcodes;"), dump);
}

TEST_F(DemoCatalogueTest, HoldsTheRowsTheInterfacePicturesLookUp) {
    ASSERT_TRUE(runDemo());
    SchemaContext schema;

    struct CameraCase {
        const char* key;
        s64 row;        // the row the live-view steps write (0: any)
        u32 sensorWide; // the model's sensor, which the live view's sensor size matches (0: any)
        u32 sensorHigh;
    };
    const CameraCase cameras[] = {
        {"screenshot-cam-005", 104, 8256, 5504},
        {"screenshot-cam-007", 106, 6000, 4000},
        {"screenshot-cam-008", 0, 0, 0},
    };
    for (const CameraCase& c : cameras) {
        SCOPED_TRACE(c.key);
        const CameraRecord camera = schema.findCameraByKey(string_make(c.key));
        ASSERT_TRUE(camera.id.isValid()) << "no camera with that key";
        if (c.row) {
            EXPECT_EQ(camera.id.value, c.row);
        }
        EXPECT_EQ(camera.status, CAMERASTATUS_Ready);
        EXPECT_TRUE(schema.getNode(camera.node_id).id.isValid()) << "the camera's node is missing";
        EXPECT_FALSE(string_is_empty(schema.findCameraMetadataByCameraId(camera.id).name));
        const CameraModelRecord model = schema.getCameraModel(camera.camera_model_id);
        ASSERT_TRUE(model.id.isValid()) << "the camera's model is not in the model table";
        if (c.sensorWide) {
            EXPECT_EQ(u32(model.sensor_width), c.sensorWide);
            EXPECT_EQ(u32(model.sensor_height), c.sensorHigh);
        }
    }

    // Every photo: the ones the steps select by uuid among them, each file decoding to its row's size.
    const char* const uuids[] = {"screenshot-photo-000", "screenshot-photo-004", "screenshot-photo-025"};
    for (const char* uuid : uuids)
        EXPECT_TRUE(schema.findPhotoByUuid(string_make(uuid)).isValid()) << uuid;
    const auto photos = schema.findPhotoIdsWithLocation();
    EXPECT_GE(photos.size(), 4u) << "several steps select the fourth row of the photo table";
    image_t image;
    image_init(image);
    for (const auto& [photoId, location] : photos) {
        const PhotoRecord photo = schema.getPhoto(photoId);
        SCOPED_TRACE(string_cstr(photo.uuid));
        EXPECT_EQ(location, PHOTOLOCATION_LocalDisk);
        EXPECT_TRUE(photo.is_image && photo.is_saved);
        EXPECT_EQ(std::string(string_cstr(photo.filename)).rfind(demo_source_root() + "/data/photos/", 0), 0u)
            << string_cstr(photo.filename);
        EXPECT_STREQ(string_cstr(photo.owner), string_cstr(schema.getCameraKeyById(photo.camera_id)))
            << "owner and camera disagree";
        buffer_t bytes;
        buffer_init(bytes);
        ASSERT_TRUE(file_load_buffer(photo.filename, bytes, nullptr)) << string_cstr(photo.filename);
        ASSERT_TRUE(image_load(image, bytes)) << string_cstr(photo.filename);
        EXPECT_EQ(image_pixelinfo(image).width, photo.width);
        EXPECT_EQ(image_pixelinfo(image).height, photo.height);
        buffer_term(bytes);
    }
    image_term(image);

    // Rates in the unit the program stores and the tables show, megabytes per second: a camera's USB
    // link and a node's network link move a few to a few hundred, never millions.
    EXPECT_EQ(sqlite3Query("SELECT COUNT(*) FROM cameras WHERE download_rate > 1 AND download_rate < 1000;"
                           " SELECT COUNT(*) FROM cameras WHERE download_rate >= 1000;"
                           " SELECT COUNT(*) FROM nodes WHERE transfer_rate >= 1000;"),
              "11\n0\n0\n")
        << "the camera in Error has downloaded nothing";

    // The barcodes point at photos of the catalogue.
    const auto barcodes = schema.findRecordIds<SCHEMATABLE_barcodes>();
    ASSERT_FALSE(barcodes.empty());
    for (BarcodeId barcodeId : barcodes)
        EXPECT_TRUE(schema.findPhotoByBarcodeId(barcodeId).isValid()) << "barcode " << barcodeId.value;
}

} // namespace
} // namespace qm::test
