// Queries on camera models, camera metadata and camera properties through the schema context:
// conflicts that keep the stored row, the property range as JSON, and rows written by another
// program.

#include "qm/schema/queries_cameradata.h"
#include "schema/queries_fixture.h"

namespace qm::test {
namespace {

using CameraDataQueriesTest = QueriesTest;

// Copies the list into a vector so that a whole range can be compared in one EXPECT_EQ. An empty
// list gives an empty vector, which is what the tests expect for unreadable ranges.
std::vector<std::string> strings(const stringarray_t& list) {
    std::vector<std::string> out;
    for (u64 i = 0; i < stringarray_size(list); ++i)
        out.push_back(text(stringarray_get(list, i)));
    return out;
}

// Gives each test two cameras and two photos, with photo 1 taken by camera 1 and photo 2 by camera
// 2. There are no models, metadata or properties yet, so the first row a test adds to one of those
// tables gets id 1.
class CameraDataTest : public QueriesTest {
protected:
    void SetUp() override {
        QueriesTest::SetUp();
        // The cameras name models 1 and 2 although neither exists at this point. The photos are
        // given no ids; the tests count on them becoming 1 and 2 in insertion order.
        sqlExec("INSERT INTO cameras (camera_model_id, uuid, serial_number) VALUES (1, 'k1', '1'), (2, 'k2', "
                "'2');"
                "INSERT INTO photos (uuid, camera_id) VALUES ('p1', 1), ('p2', 2);");
    }
};

TEST_F(CameraDataTest, InsertOfAStoredModelReturnsItsIdAndKeepsItsValues) {
    CameraModelRecord model;
    model.make = "Canon.Inc";
    model.model = "Canon EOS R5";
    model.sensor_width = 8192;
    model.sensor_height = 5464;
    model.release_year = 2020;
    model.supported = "YES";
    SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    const CameraModelId id = schema.insertCameraModel(transaction, model);
    CameraModelRecord other = model;
    // Make and model stay the same, so this insert collides with the stored row. The changed
    // values (1 x 2 against 8192 x 5464, NO against YES) would show up in the comparisons below if
    // the collision overwrote anything.
    other.sensor_width = 1;
    other.sensor_height = 2;
    other.supported = "NO";
    EXPECT_EQ(schema.insertCameraModel(transaction, other), id);
    // The short form that takes only make and model has to resolve to the same row and must not
    // reset the other columns to defaults.
    EXPECT_EQ(schema.insertCameraModel(transaction, String("Canon.Inc"), String("Canon EOS R5")), id);
    ASSERT_TRUE(transaction.commit());

    const CameraModelRecord back = schema.getCameraModel(id);
    EXPECT_EQ(back.id, id);
    QM_EXPECT_TEXT(back, model, make);
    QM_EXPECT_TEXT(back, model, model);
    QM_EXPECT_FIELD(back, model, sensor_width);
    QM_EXPECT_FIELD(back, model, sensor_height);
    QM_EXPECT_FIELD(back, model, release_year);
    QM_EXPECT_TEXT(back, model, supported);
    EXPECT_EQ(schema.findCameraModelByCameraId(CameraId(1)).id, id) << "camera 1 names model 1";
    // Camera 2 itself exists, but no model with id 2 was ever inserted. The finder then returns a
    // default record, whose id is invalid and whose support text is UNKNOWN rather than empty.
    const CameraModelRecord missing = schema.findCameraModelByCameraId(CameraId(2));
    EXPECT_EQ(missing.id, CameraModelId()) << "camera 2's model row is missing";
    EXPECT_EQ(text(missing.supported), "UNKNOWN");
}

TEST_F(CameraDataTest, MetadataInsertOrIgnoreKeepsTheStoredNameAndUpsertReplaces) {
    SchemaContext schema;
    // Declared outside the block because the id is compared again after the transaction has gone
    // out of scope. The same id must survive the ignored insert and the later upsert.
    CameraMetadataId id;
    {
        DbTransaction transaction = schema.beginTransaction();
        id = schema.insertOrIgnoreCameraMetadata(transaction, CameraId(1), String("first"));
        EXPECT_TRUE(id.isValid());
        // The camera id alone decides the conflict: a different name for camera 1 still returns
        // the first row's id, and "second" is dropped.
        EXPECT_EQ(schema.insertOrIgnoreCameraMetadata(transaction, CameraId(1), String("second")), id);
        ASSERT_TRUE(transaction.commit());
    }
    CameraMetadataRecord back = schema.findCameraMetadataByCameraId(CameraId(1));
    EXPECT_EQ(text(back.name), "first");
    EXPECT_EQ(back.orientation, ORIENTATION_None) << "the schema's default";
    EXPECT_FALSE(text(back.last_modified).empty());

    // The record carries no id of its own, so the upsert can find the row only through the camera
    // id. Its values differ from those stored by the short insert, so a column left out of the
    // update would be noticed.
    CameraMetadataRecord record;
    record.camera_id = CameraId(1);
    record.name = "Left 01";
    record.group_name = "left";
    record.orientation = ORIENTATION_Rotate270;
    record.trigger_index = 7;
    record.notes = "notes";
    // The stored row has a non-empty time by now. Reading back an empty one therefore shows that
    // the upsert writes the caller's value and does not stamp the current time.
    record.last_modified = "";
    DbTransaction again = schema.beginTransaction();
    EXPECT_EQ(schema.upsertCameraMetadata(again, record), id);
    ASSERT_TRUE(again.commit());

    // Three routes lead to the same row: the camera id, the camera's uuid k1, and photo 1, which
    // belongs to camera 1. All must return identical contents.
    for (const CameraMetadataRecord& read : {schema.findCameraMetadataByCameraId(CameraId(1)),
                                             schema.findCameraMetadataByCameraUuid(String("k1")),
                                             schema.findCameraMetadataByPhotoId(PhotoId(1))}) {
        EXPECT_EQ(read.id, id);
        QM_EXPECT_FIELD(read, record, camera_id);
        QM_EXPECT_TEXT(read, record, name);
        QM_EXPECT_TEXT(read, record, group_name);
        QM_EXPECT_FIELD(read, record, orientation);
        QM_EXPECT_FIELD(read, record, trigger_index);
        QM_EXPECT_TEXT(read, record, notes);
        EXPECT_TRUE(text(read.last_modified).empty()) << "written from the record unchanged";
    }
    EXPECT_EQ(schema.findCameraMetadataIdByPhotoId(PhotoId(1)), id);
    // Photo 2 leads to camera 2, which has no metadata row, so the result is an invalid id.
    EXPECT_EQ(schema.findCameraMetadataIdByPhotoId(PhotoId(2)), CameraMetadataId());
}

TEST_F(CameraDataTest, PropertyRangeIsStoredAsCompactJsonAndReadBack) {
    CameraPropertyRecord property;
    property.camera_id = CameraId(1);
    property.property_type = CAMERAPROPERTYTYPE_ShutterSpeed;
    property.is_writeable = true;
    property.value = "1/125";
    stringarray_append(property.range, string_make("1/125"));
    stringarray_append(property.range, string_make("1/250"));
    property.last_modified = "2024-01-02 03:04:05";

    SchemaContext schema;
    CameraPropertyId id;
    {
        DbTransaction transaction = schema.beginTransaction();
        id = schema.upsertCameraProperty(transaction, property);
        ASSERT_TRUE(transaction.commit());
    }
    // The comparison is on the exact text, so a space after the comma would fail. The property
    // type is likewise stored by its name and not as a number.
    EXPECT_EQ(sqlText("SELECT range_json FROM camera_properties"), R"(["1/125","1/250"])");
    EXPECT_EQ(sqlText("SELECT property_type FROM camera_properties"), "ShutterSpeed");

    for (const CameraPropertyRecord& read :
         {schema.getCameraProperty(id),
          schema.findCameraPropertyByCameraId(CameraId(1), CAMERAPROPERTYTYPE_ShutterSpeed)}) {
        EXPECT_EQ(read.id, id);
        QM_EXPECT_FIELD(read, property, camera_id);
        QM_EXPECT_FIELD(read, property, property_type);
        QM_EXPECT_FIELD(read, property, is_writeable);
        QM_EXPECT_TEXT(read, property, value);
        EXPECT_EQ(strings(read.range), (std::vector<std::string>{"1/125", "1/250"}));
        QM_EXPECT_TEXT(read, property, last_modified);
    }
    // Camera 1 has a property, but of another type. Both parts of the key must match, otherwise an
    // empty record comes back.
    EXPECT_EQ(schema.findCameraPropertyByCameraId(CameraId(1), CAMERAPROPERTYTYPE_Aperture).id,
              CameraPropertyId());

    CameraPropertyRecord emptied = property;
    stringarray_clear(emptied.range);
    emptied.value = "";
    DbTransaction again = schema.beginTransaction();
    EXPECT_EQ(schema.upsertCameraProperty(again, emptied), id)
        << "same camera and type update the stored row";
    ASSERT_TRUE(again.commit());
    // An empty range is stored as an empty JSON array, not as NULL or empty text.
    EXPECT_EQ(sqlText("SELECT range_json FROM camera_properties"), "[]");
    EXPECT_TRUE(strings(schema.getCameraProperty(id).range).empty());
}

TEST_F(CameraDataTest, OddRowsFromAnotherProgramReadAsSpecified) {
    // These rows bypass the context's writers, so they can hold values the writers would not
    // produce. Ids follow the order within each table: the five properties become 1 to 5, and the
    // metadata and model rows become 1 each. Reordering the rows would break the table of cases
    // below.
    pythonRows(R"({"ignore_checks": true, "rows": [
        {"table": "camera_properties", "values": {"camera_id": 1, "property_type": "Aperture", "range_json": "{\"a\": \"b\"}"}},
        {"table": "camera_properties", "values": {"camera_id": 1, "property_type": "ISO", "range_json": "[100, 200]"}},
        {"table": "camera_properties", "values": {"camera_id": 1, "property_type": "Quality", "range_json": "not json"}},
        {"table": "camera_properties", "values": {"camera_id": 1, "property_type": "Storage", "range_json": "[\"A\", 1, null, \"B\", [\"C\"]]"}},
        {"table": "camera_properties", "values": {"camera_id": 1, "property_type": "Zoom", "range_json": null, "is_writeable": null}},
        {"table": "camera_metadata", "values": {"camera_id": 2, "name": null, "orientation": "Sideways", "trigger_index": null}},
        {"table": "camera_models", "values": {"make": "M", "model": "X", "supported": "MAYBE", "sensor_width": null}}]})");
    struct Case {
        s64 id;
        std::vector<std::string> range;
        CameraPropertyType type;
    };
    // An object, an array of numbers and text that is not JSON all read as an empty range. From
    // the mixed array only the direct string elements A and B are kept; the number, the null and
    // the nested "C" are skipped. The unknown type name "Zoom" reads as the Count value, and the
    // row is still returned.
    const Case cases[] = {{1, {}, CAMERAPROPERTYTYPE_Aperture},
                          {2, {}, CAMERAPROPERTYTYPE_ISO},
                          {3, {}, CAMERAPROPERTYTYPE_Quality},
                          {4, {"A", "B"}, CAMERAPROPERTYTYPE_Storage},
                          {5, {}, CAMERAPROPERTYTYPE_Count}};
    SchemaContext schema;
    for (const Case& c : cases) {
        const CameraPropertyRecord read = schema.getCameraProperty(CameraPropertyId(c.id));
        EXPECT_EQ(read.id, CameraPropertyId(c.id));
        EXPECT_EQ(strings(read.range), c.range) << "row " << c.id;
        EXPECT_EQ(read.property_type, c.type) << "row " << c.id;
    }
    EXPECT_FALSE(schema.getCameraProperty(CameraPropertyId(5)).is_writeable);

    const CameraMetadataRecord metadata = schema.findCameraMetadataByCameraId(CameraId(2));
    EXPECT_TRUE(metadata.id.isValid());
    EXPECT_TRUE(text(metadata.name).empty());
    // Unknown orientation text maps to the Count value, not to None, so it stays distinguishable
    // from the schema's default.
    EXPECT_EQ(metadata.orientation, ORIENTATION_Count);
    EXPECT_EQ(metadata.trigger_index, 0) << "a NULL number reads as 0";

    const CameraModelRecord model = schema.getCameraModel(CameraModelId(1));
    // The support column is plain text in the record, so an unlisted word comes through unchanged,
    // unlike the enum columns above.
    EXPECT_EQ(text(model.supported), "MAYBE");
    EXPECT_EQ(model.sensor_width, 0);
}

TEST_F(CameraDataTest, WriterPreconditionsAreReportedAndTheWriterRunsAllTheSame) {
    expectAssertions();
    SchemaContext schema;
    // The capture has to exist before the writer is called, so that its report is counted here.
    AssertCapture asserts;
    DbTransaction transaction = schema.beginTransaction();
    CameraPropertyRecord property;
    // The camera id is deliberately left unset. The writer reports this exactly once, still stores
    // the row as id 1, and leaves the transaction able to commit.
    property.property_type = CAMERAPROPERTYTYPE_ISO;
    EXPECT_EQ(schema.upsertCameraProperty(transaction, property), CameraPropertyId(1))
        << "camera id -1 is stored";
    EXPECT_EQ(asserts.count(), 1u);
    EXPECT_NE(asserts.last().find("record.camera_id.isValid()"), std::string::npos) << asserts.last();
    EXPECT_TRUE(transaction.commit());
}

} // namespace
} // namespace qm::test
