// Queries on photos: the photo column list and the statements' SQL texts.

#include "qm/schema/queries_photos.h"

namespace qm {

namespace {

using PhotoRow = PhotoRecord;

// Every selected column of photos in table order; entry k (k >= 1) is bound as ?k.
const ColumnSpec<PhotoRow> k_photoColumns[] = {
    QM_COLUMN_ID(PhotoRow, id),
    QM_COLUMN_TEXT(PhotoRow, uuid),
    QM_COLUMN_TEXT(PhotoRow, owner),
    QM_COLUMN_ID(PhotoRow, camera_id),
    QM_COLUMN_ID(PhotoRow, node_id),
    QM_COLUMN_ENUM(PhotoRow, location, PhotoLocation),
    QM_COLUMN_TEXT(PhotoRow, name),
    QM_COLUMN_TEXT(PhotoRow, original_name),
    QM_COLUMN_TEXT(PhotoRow, original_path),
    QM_COLUMN_TEXT(PhotoRow, computed_name),
    QM_COLUMN_TEXT(PhotoRow, session_name),
    QM_COLUMN_TEXT(PhotoRow, date_captured),
    QM_COLUMN_TEXT(PhotoRow, origin),
    QM_COLUMN_TEXT(PhotoRow, hash),
    QM_COLUMN_TEXT(PhotoRow, barcode_info),
    QM_COLUMN_TEXT(PhotoRow, barcode_format),
    QM_COLUMN_TEXT(PhotoRow, extension),
    QM_COLUMN_TEXT(PhotoRow, aperture),
    QM_COLUMN_TEXT(PhotoRow, shutter_speed),
    QM_COLUMN_TEXT(PhotoRow, iso),
    QM_COLUMN_TEXT(PhotoRow, focal_length),
    QM_COLUMN_TEXT(PhotoRow, persistent_id),
    QM_COLUMN_TEXT(PhotoRow, filename),
    QM_COLUMN_RECT(PhotoRow, barcode_location),
    QM_COLUMN_ENUM(PhotoRow, format, ImageFormat),
    QM_COLUMN_ENUM(PhotoRow, orientation, Orientation),
    QM_COLUMN_ENUM(PhotoRow, backup_status, BackupStatus),
    QM_COLUMN_U32(PhotoRow, storage_id),
    QM_COLUMN_U32(PhotoRow, width),
    QM_COLUMN_U32(PhotoRow, height),
    QM_COLUMN_U64(PhotoRow, num_bytes),
    QM_COLUMN_BOOL(PhotoRow, is_image),
    QM_COLUMN_BOOL(PhotoRow, is_hidden),
    QM_COLUMN_BOOL(PhotoRow, is_scanned),
    QM_COLUMN_BOOL(PhotoRow, is_saved),
    QM_COLUMN_U32(PhotoRow, batch_num),
    QM_COLUMN_U32(PhotoRow, sequence_num),
    QM_COLUMN_U32(PhotoRow, session_num),
    // Read as 64 bits and kept in 32; written as an unsigned 32-bit value.
    QM_COLUMN(PhotoRow, rating, static_cast<s32>(static_cast<u32>(op.getInt64(c).value)),
              op.bindUInt(p, static_cast<u32>(r.rating))),
};

// The position of a name here equals its index in k_photoColumns, and the select, insert and
// update texts all rely on that. Adding a column to the table is enough to carry it into each of
// them.
const std::vector<std::string>& photo_columns() {
    static const std::vector<std::string> names = column_names(k_photoColumns);
    return names;
}

// The prefix goes before the column names and the rest follows the list, so it has to begin with a
// space. The result is a temporary; the callers keep it in a static before a pointer to its
// characters is taken.
std::string photo_select_sql(const char* prefix, const char* rest) {
    return "SELECT " + sql_join_columns(photo_columns(), 0, photo_columns().size(), prefix) + rest;
}

// Inserts a photo, or overwrites the existing one when its uuid is already stored. RETURNING gives
// the id in both cases, and an overwritten row keeps the id it had.
const std::string& photo_upsert_sql() {
    static const std::string text = [] {
        const std::vector<std::string>& names = photo_columns();
        // With 39 entries, names 1 to 38 are listed against ?1 to ?38. The id is left out so that
        // the database assigns it to a new row.
        std::string sql = "INSERT INTO photos (" + sql_join_columns(names, 1, names.size()) + ") VALUES (" +
                          sql_parameters(1, int(names.size()) - 1) + ") ON CONFLICT(uuid) DO UPDATE SET ";
        // Begins at 2 because entry 1 is the uuid, the conflict key, which is equal on both sides
        // anyway. In SQL, "excluded" names the row that could not be inserted, so the text reads
        // "owner = excluded.owner, camera_id = excluded.camera_id" and so on. Every other column
        // is replaced, including those the new record left at their defaults.
        for (size_t k = 2; k < names.size(); ++k) {
            if (k > 2) sql += ", ";
            sql += names[k] + " = excluded." + names[k];
        }
        return sql + " RETURNING id";
    }();
    return text;
}

const std::string& photo_get_sql() {
    static const std::string text = photo_select_sql("", " FROM photos WHERE id = ?1");
    return text;
}
// Both joined tables have an id column, so the photo columns need the "p." prefix: a bare "id"
// would be ambiguous and the statement would not prepare.
const std::string& by_barcode_sql() {
    static const std::string text =
        photo_select_sql("p.", " FROM photos p JOIN barcodes b ON b.photo_id = p.id WHERE b.id = ?1");
    return text;
}
const std::string& by_uuid_sql() {
    static const std::string text = photo_select_sql("", " FROM photos WHERE uuid = ?1");
    return text;
}

} // namespace

// Reads by position, so it fits only statements whose column list comes from photo_select_sql with
// nothing placed ahead of it.
Result<PhotoRecord> read_photo(const DbOperation& operation) {
    return read_columns(operation, k_photoColumns);
}

// The 1 skips the id entry and keeps the numbering in step with the upsert text: uuid goes to ?1
// and rating, the last entry, to ?38.
bool bind_photo(DbOperation& operation, const PhotoRecord& record) {
    return bind_columns(operation, k_photoColumns, 1, record);
}

// Expects the id in column 0 and the location text in column 1, which is the order selected by
// both statements that list ids with locations. The stored text is turned into the enum here, and
// a row with either column unreadable fails as a whole.
Result<std::pair<PhotoId, PhotoLocation>> read_photo_location(const DbOperation& operation) {
    const Result<PhotoId> id = db_read_id<SCHEMATABLE_photos>(operation, 0);
    const Result<String> location = operation.getString(1);
    if (!id.ok || !location.ok) return Result<std::pair<PhotoId, PhotoLocation>>::failed();
    return Result<std::pair<PhotoId, PhotoLocation>>(
        std::make_pair(id.value, PhotoLocation_from_string(location.value)));
}

// Statements ending in LIMIT 1 give one id even when several rows match, and without an ORDER BY
// nothing fixes which one. UpdatePhotoLocation writes location and is_saved in one statement, so
// the two change together.
QM_QUERY_SQL(GetPhoto, photo_get_sql().c_str())
QM_QUERY_SQL(FindPhotoByBarcodeId, by_barcode_sql().c_str())
QM_QUERY_SQL(FindPhotoByUuid, by_uuid_sql().c_str())
QM_QUERY_SQL(FindPhotoIdsWithLocation, "SELECT id, location FROM photos")
QM_QUERY_SQL(FindPhotoIdsWithLocationByNodeId, "SELECT id, location FROM photos WHERE node_id = ?1")
QM_QUERY_SQL(FindPhotoIdsByCameraIdLocation, "SELECT id FROM photos WHERE camera_id = ?1 AND location = ?2")
QM_QUERY_SQL(FindPhotoByCameraAndPersistentId,
             "SELECT id FROM photos WHERE camera_id = ?1 AND persistent_id = ?2 LIMIT 1")
QM_QUERY_SQL(FindPhotoByCameraAndOriginalPath,
             "SELECT id FROM photos WHERE camera_id = ?1 AND original_path = ?2 LIMIT 1")
QM_QUERY_SQL(FindCameraIdByPhotoId, "SELECT camera_id FROM photos WHERE id = ?1")
QM_QUERY_SQL(FindNodeIdByPhotoId, "SELECT node_id FROM photos WHERE id = ?1")
QM_QUERY_SQL(FindPhotoIdByUuid, "SELECT id FROM photos WHERE uuid = ?1")
QM_QUERY_SQL(FindSavedPhotoIdByFilename, "SELECT id FROM photos WHERE filename = ?1 AND is_saved = 1 LIMIT 1")
QM_QUERY_SQL(GetPhotoUuidById, "SELECT uuid FROM photos WHERE id = ?1")
QM_QUERY_SQL(UpsertPhoto, photo_upsert_sql().c_str())
QM_QUERY_SQL(UpdatePhotoNodeId, "UPDATE photos SET node_id = ?2 WHERE id = ?1 RETURNING id")
QM_QUERY_SQL(UpdatePhotoLocation, "UPDATE photos SET location = ?2, is_saved = ?3 WHERE id = ?1 RETURNING id")

} // namespace qm
