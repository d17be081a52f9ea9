// Queries on camera models, camera metadata and camera properties: their column lists, the range
// of a property as JSON, and the statements' SQL texts.

#include "qm/schema/queries_cameradata.h"

#include "qm/core/json.h"

#include <iterator>

namespace qm {

namespace {

using Model = CameraModelRecord;
using Metadata = CameraMetadataRecord;
using Property = CameraPropertyRecord;

// Entry k (k >= 1) is InsertCameraModel's ?k.
const ColumnSpec<Model> k_modelColumns[] = {
    QM_COLUMN_ID(Model, id),
    QM_COLUMN_TEXT(Model, make),
    QM_COLUMN_TEXT(Model, model),
    QM_COLUMN_INT(Model, sensor_width),
    QM_COLUMN_INT(Model, sensor_height),
    QM_COLUMN_INT(Model, release_year),
    QM_COLUMN_TEXT(Model, supported),
};

// Entry k (k >= 1) is UpsertCameraMetadata's ?k.
const ColumnSpec<Metadata> k_metadataColumns[] = {
    QM_COLUMN_ID(Metadata, id),
    QM_COLUMN_ID(Metadata, camera_id),
    QM_COLUMN_TEXT(Metadata, name),
    QM_COLUMN_TEXT(Metadata, group_name),
    QM_COLUMN_ENUM(Metadata, orientation, Orientation),
    QM_COLUMN_INT(Metadata, trigger_index),
    QM_COLUMN_TEXT(Metadata, notes),
    QM_COLUMN_TEXT(Metadata, last_modified),
};

// Entry k (k >= 1) is UpsertCameraProperty's ?k.
const ColumnSpec<Property> k_propertyColumns[] = {
    QM_COLUMN_ID(Property, id),
    QM_COLUMN_ID(Property, camera_id),
    QM_COLUMN_ENUM(Property, property_type, CameraPropertyType),
    QM_COLUMN_BOOL(Property, is_writeable),
    QM_COLUMN_TEXT(Property, value),
    ColumnSpec<Property>{
        "range_json",
        1,
        [](const DbOperation& op, int c, Property& r) {
            // A failed read leaves r.range as it was, while text that is not a JSON array empties
            // it.
            const Result<String> text = op.getString(c);
            if (text.ok) camera_property_range_from_json(text.value, r.range);
        },
        [](DbOperation& op, int p, const Property& r) {
            // The list is serialized on each bind, and an empty range is stored as an empty JSON
            // array.
            return op.bindString(p, camera_property_range_to_json(r.range));
        },
    },
    QM_COLUMN_TEXT(Property, last_modified),
};

// The array size N is deduced, so the whole list is joined and a column added to it reaches these
// SELECT texts by itself. The prefix goes before each name: "cm." gives "cm.id, cm.make, ..." for
// the models. Joined statements need it because both tables have an id column.
template <typename R, size_t N> std::string joined(const ColumnSpec<R> (&columns)[N], const char* prefix) {
    const std::vector<std::string> names = column_names(columns);
    return sql_join_columns(names, 0, names.size(), prefix);
}

// ?1 is a camera's id, not a model's. The cameras row only picks the model and adds no column to
// the result, so the positions still match k_modelColumns.
const std::string& model_by_camera_sql() {
    static const std::string text = "SELECT " + joined(k_modelColumns, "cm.") +
                                    " FROM camera_models cm JOIN cameras c ON c.camera_model_id = cm.id "
                                    "WHERE c.id = ?1";
    return text;
}
const std::string& metadata_by_camera_sql() {
    static const std::string text =
        "SELECT " + joined(k_metadataColumns, "") + " FROM camera_metadata WHERE camera_id = ?1";
    return text;
}
// The uuid is a column of cameras, not of camera_metadata, hence the join.
const std::string& metadata_by_uuid_sql() {
    static const std::string text = "SELECT " + joined(k_metadataColumns, "cm.") +
                                    " FROM camera_metadata cm JOIN cameras c ON c.id = cm.camera_id "
                                    "WHERE c.uuid = ?1";
    return text;
}
// The uuid must stay behind the metadata columns: read_camera_metadata then finds its columns from
// 0 on, and FindCameraMetadataWithUuidOperation::read takes the uuid from the position after them.
// Without a WHERE clause, one row comes back for each metadata row that has its camera.
const std::string& metadata_with_uuid_sql() {
    static const std::string text = "SELECT " + joined(k_metadataColumns, "cm.") +
                                    ", c.uuid FROM camera_metadata cm JOIN cameras c ON c.id = cm.camera_id";
    return text;
}
// Photos and metadata both carry camera_id, so they are joined directly and the cameras table is
// not needed.
const std::string& metadata_by_photo_sql() {
    static const std::string text = "SELECT " + joined(k_metadataColumns, "cm.") +
                                    " FROM camera_metadata cm JOIN photos p ON p.camera_id = cm.camera_id "
                                    "WHERE p.id = ?1";
    return text;
}

} // namespace

// The range is cleared before anything can fail, so empty text, malformed JSON or a root that is
// no array leaves an empty range and no old entries. The caller gets no error. Elements that are
// not strings are skipped: ["100", 200, "400"] gives "100" and "400", so an entry's index can
// differ from its index in the JSON.
void camera_property_range_from_json(const string_t& text, Stringarray& range) {
    stringarray_clear(range);
    if (string_is_empty(text)) return;
    JsonDocument document;
    if (!json_parse(document, text)) return;
    const jsonvalue_t* root = json_root(document);
    if (json_type(root) != JSONTYPE_Array) return;
    // A null element asks for the first child, and each later call continues from the one before
    // it. The elements belong to document, which therefore has to live until the loop ends.
    for (const jsonvalue_t* element = json_next(root, nullptr); element; element = json_next(root, element))
        if (json_type(element) == JSONTYPE_String) stringarray_append(range, json_string(element));
}

// This is the counterpart of camera_property_range_from_json: each entry becomes a JSON string in
// the same order, so a written range reads back with the same entries.
String camera_property_range_to_json(const stringarray_t& range) {
    JsonWriter writer;
    jsonwriter_lock(writer);
    jsonblock_t root;
    jsonwriter_begin(writer, JSONTYPE_Array, root, false);
    for (u64 i = 0; i < stringarray_size(range); ++i)
        jsonwriter_add_string(writer, stringarray_get(range, i));
    // The String is made while the writer is still locked; unlocking and destroying the writer
    // come afterwards.
    String text(jsonwriter_end(writer));
    jsonwriter_unlock(writer);
    return text;
}

// Columns are read by position, so a statement read through here must select k_modelColumns in
// list order. GetCameraModel spells that order out by hand and has to be changed along with the
// list.
Result<CameraModelRecord> read_camera_model(const DbOperation& operation) {
    return read_columns(operation, k_modelColumns);
}

// Only the listed columns are read, from position 0 on, so a statement may select more behind
// them, as FindCameraMetadataWithUuid does.
Result<CameraMetadataRecord> read_camera_metadata(const DbOperation& operation) {
    return read_columns(operation, k_metadataColumns);
}

// The three property SELECT texts are written by hand in the order of k_propertyColumns. A column
// inserted in the list but not in them would shift the fields after it.
Result<CameraPropertyRecord> read_camera_property(const DbOperation& operation) {
    return read_columns(operation, k_propertyColumns);
}

Result<std::pair<String, CameraMetadataRecord>> FindCameraMetadataWithUuidOperation::read() const {
    Result<CameraMetadataRecord> record = read_camera_metadata(*this);
    // The entry count serves as a column index: eight entries fill columns 0 to 7 and the uuid is
    // column 8. This holds only while each metadata entry is one column wide; a rectangle in the
    // list would need the sum of the widths instead.
    const Result<String> uuid = getString(int(std::size(k_metadataColumns)));
    if (!record.ok || !uuid.ok) return Result<std::pair<String, CameraMetadataRecord>>::failed();
    return Result<std::pair<String, CameraMetadataRecord>>(
        std::make_pair(uuid.value, std::move(record.value)));
}

// Binding starts at entry 1 because the id is not inserted: make goes to ?1 and supported to ?6.
// If the make and model already exist, the statement's update sets make to itself. The stored row
// keeps its values, but RETURNING still yields its id.
bool InsertCameraModelOperation::bind(const CameraModelRecord& record) {
    return bind_columns(*this, k_modelColumns, 1, record);
}

// record.id is not bound. The row is identified by camera_id, ?1, and on a conflict the other six
// columns are overwritten from the record, empty ones included. The id of the row comes from
// RETURNING.
bool UpsertCameraMetadataOperation::bind(const CameraMetadataRecord& record) {
    return bind_columns(*this, k_metadataColumns, 1, record);
}

// The key is the pair of camera_id and property_type, ?1 and ?2, so a camera holds one row per
// property type. The range goes through its own binder to ?5 as JSON.
bool UpsertCameraPropertyOperation::bind(const CameraPropertyRecord& record) {
    return bind_columns(*this, k_propertyColumns, 1, record);
}

// InsertOrIgnoreCameraMetadata sets camera_id to itself on a conflict: the existing row stays as
// it is, name included, and its id is still returned. A plain DO NOTHING would return no row in
// that case.
QM_QUERY_SQL(GetCameraModel,
             "SELECT id, make, model, sensor_width, sensor_height, release_year, supported FROM "
             "camera_models WHERE id = ?1")
QM_QUERY_SQL(FindCameraModelByCameraId, model_by_camera_sql().c_str())
QM_QUERY_SQL(InsertCameraModel, "INSERT INTO camera_models (make, model, sensor_width, sensor_height, "
                                "release_year, supported) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (make, "
                                "model) DO UPDATE SET make = make RETURNING id")
QM_QUERY_SQL(FindCameraMetadataByCameraId, metadata_by_camera_sql().c_str())
QM_QUERY_SQL(FindCameraMetadataByCameraUuid, metadata_by_uuid_sql().c_str())
QM_QUERY_SQL(FindCameraMetadataByPhotoId, metadata_by_photo_sql().c_str())
QM_QUERY_SQL(FindCameraMetadataWithUuid, metadata_with_uuid_sql().c_str())
QM_QUERY_SQL(FindCameraTriggerIndexWithUuid,
             "SELECT c.uuid, cm.trigger_index FROM camera_metadata cm JOIN cameras c ON c.id = cm.camera_id")
QM_QUERY_SQL(
    FindCameraMetadataIdByPhotoId,
    "SELECT cm.id FROM camera_metadata cm JOIN photos p ON p.camera_id = cm.camera_id WHERE p.id = ?1")
QM_QUERY_SQL(InsertOrIgnoreCameraMetadata,
             "INSERT INTO camera_metadata (camera_id, name) VALUES (?1, ?2) ON "
             "CONFLICT(camera_id) DO UPDATE SET camera_id = camera_id RETURNING id")
QM_QUERY_SQL(
    UpsertCameraMetadata,
    "INSERT INTO camera_metadata (camera_id, name, group_name, orientation, trigger_index, notes, "
    "last_modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (camera_id) DO UPDATE SET name = "
    "excluded.name, group_name = excluded.group_name, orientation = excluded.orientation, "
    "trigger_index = excluded.trigger_index, notes = excluded.notes, last_modified = "
    "excluded.last_modified RETURNING id")
QM_QUERY_SQL(GetCameraProperty, "SELECT id, camera_id, property_type, is_writeable, value, range_json, "
                                "last_modified FROM camera_properties WHERE id = ?1")
QM_QUERY_SQL(FindCameraPropertiesByCameraId,
             "SELECT id, camera_id, property_type, is_writeable, value, range_json, last_modified FROM "
             "camera_properties WHERE camera_id = ?1 ORDER BY id")
QM_QUERY_SQL(FindCameraPropertyByCameraId,
             "SELECT id, camera_id, property_type, is_writeable, value, range_json, last_modified FROM "
             "camera_properties WHERE camera_id = ?1 AND property_type = ?2")
QM_QUERY_SQL(
    UpsertCameraProperty,
    "INSERT INTO camera_properties (camera_id, property_type, is_writeable, value, range_json, "
    "last_modified) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (camera_id, property_type) DO UPDATE "
    "SET is_writeable = excluded.is_writeable, value = excluded.value, range_json = "
    "excluded.range_json, last_modified = excluded.last_modified RETURNING id")

} // namespace qm
