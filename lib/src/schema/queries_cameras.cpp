// Queries on cameras: the camera column list and the statements' SQL texts.

#include "qm/schema/queries_cameras.h"

namespace qm {

namespace {

using CameraRow = CameraRecord;

// Every selected column of cameras in table order; camera column k (k >= 1) is UpsertCamera's ?k.
const ColumnSpec<CameraRow> k_cameraColumns[] = {
    QM_COLUMN_ID(CameraRow, id),
    QM_COLUMN_ID(CameraRow, camera_model_id),
    QM_COLUMN_TEXT(CameraRow, uuid),
    QM_COLUMN_TEXT(CameraRow, serial_number),
    QM_COLUMN_ENUM(CameraRow, status, CameraStatus),
    QM_COLUMN_U32(CameraRow, batch_num),
    QM_COLUMN_INT64(CameraRow, offset_from_localtime_ms),
    QM_COLUMN_FLOAT(CameraRow, download_rate),
    QM_COLUMN_U32(CameraRow, num_photos_taken),
    QM_COLUMN_U32(CameraRow, num_photos_failed),
    QM_COLUMN_U32(CameraRow, num_downloads_complete),
    QM_COLUMN_U32(CameraRow, num_downloads_failed),
    QM_COLUMN_U32(CameraRow, num_autofocus),
    QM_COLUMN_U32(CameraRow, photos_per_capture),
    QM_COLUMN_U32(CameraRow, num_cards),
    QM_COLUMN_BOOL(CameraRow, capture_is_supported),
    QM_COLUMN_BOOL(CameraRow, capture_is_enabled),
    QM_COLUMN_BOOL(CameraRow, capture_is_pending),
    QM_COLUMN_BOOL(CameraRow, autofocus_is_supported),
    QM_COLUMN_BOOL(CameraRow, autofocus_is_pending),
    QM_COLUMN_BOOL(CameraRow, autofocus_is_focused),
    QM_COLUMN_ENUM(CameraRow, powersource, PowerSource),
    QM_COLUMN_INT(CameraRow, battery_level),
    QM_COLUMN_BOOL(CameraRow, video_is_supported),
    QM_COLUMN_BOOL(CameraRow, video_is_enabled),
    QM_COLUMN_BOOL(CameraRow, video_is_pending),
    QM_COLUMN_INT64(CameraRow, video_elapsed_ms),
    QM_COLUMN_BOOL(CameraRow, bulb_is_supported),
    QM_COLUMN_BOOL(CameraRow, bulb_is_enabled),
    QM_COLUMN_BOOL(CameraRow, bulb_is_pending),
    QM_COLUMN_BOOL(CameraRow, mirrorlockup_is_supported),
    QM_COLUMN_BOOL(CameraRow, mirrorlockup_is_enabled),
    QM_COLUMN_BOOL(CameraRow, mirrorlockup_is_up),
    QM_COLUMN_BOOL(CameraRow, shutterbutton_is_supported),
    QM_COLUMN_ENUM(CameraRow, shutterbutton_state, ShutterButton),
    QM_COLUMN_BOOL(CameraRow, powerzoom_is_supported),
    QM_COLUMN_BOOL(CameraRow, powerzoom_is_pending),
    QM_COLUMN_INT(CameraRow, powerzoom_position),
    QM_COLUMN_INT(CameraRow, powerzoom_target),
    QM_COLUMN_BOOL(CameraRow, liveview_is_supported),
    QM_COLUMN_BOOL(CameraRow, liveview_is_zoom_supported),
    QM_COLUMN_BOOL(CameraRow, liveview_is_dof_supported),
    QM_COLUMN_BOOL(CameraRow, liveview_is_focus_supported),
    QM_COLUMN_BOOL(CameraRow, liveview_is_enabled),
    QM_COLUMN_BOOL(CameraRow, liveview_is_zoom_enabled),
    QM_COLUMN_BOOL(CameraRow, liveview_is_dof_enabled),
    QM_COLUMN_U32(CameraRow, liveview_num_frames),
    QM_COLUMN_U32(CameraRow, liveview_fps),
    QM_COLUMN_U32(CameraRow, liveview_videofps),
    QM_COLUMN_U32(CameraRow, liveview_sensor_width),
    QM_COLUMN_U32(CameraRow, liveview_sensor_height),
    QM_COLUMN_RECT(CameraRow, liveview_sensor_region),
    QM_COLUMN_RECT(CameraRow, liveview_af_region),
    QM_COLUMN_ID(CameraRow, node_id),
};
// Entries (not columns) of the model, the key and the first column after them.
constexpr size_t k_modelEntry = 1;
// The entries up to here are one column wide, so the entry index is also the column index. The
// rectangles further down the list break that equality.
constexpr size_t k_keyEntry = 2;
constexpr size_t k_restEntry = 3;

// There is one name per database column, not per entry: the 54 entries include two rectangles of
// four columns each, which makes 60 names. The statement builders below use the index of a name as
// its parameter number.
const std::vector<std::string>& camera_columns() {
    static const std::vector<std::string> names = column_names(k_cameraColumns);
    return names;
}

// The rest is appended directly to the last column name, so it has to begin with a space. The
// prefix must match the table alias used in it.
std::string camera_select_sql(const char* prefix, const char* rest) {
    return "SELECT " + sql_join_columns(camera_columns(), 0, camera_columns().size(), prefix) + rest;
}

const std::string& camera_get_sql() {
    static const std::string text = camera_select_sql("", " FROM cameras WHERE id = ?1");
    return text;
}
// photos only filters here. Its own id column is the reason the camera columns need the "c."
// prefix.
const std::string& by_photo_sql() {
    static const std::string text =
        camera_select_sql("c.", " FROM cameras c JOIN photos p ON p.camera_id = c.id WHERE p.id = ?1");
    return text;
}
const std::string& by_key_sql() {
    static const std::string text = camera_select_sql("c.", " FROM cameras c WHERE c.uuid = ?1");
    return text;
}

// Columns 1 to 59 are inserted from ?1 to ?59, and the id is left to the database. On a known uuid
// the remaining columns are overwritten, and RETURNING gives the id in both cases.
const std::string& camera_upsert_sql() {
    static const std::string text = [] {
        const std::vector<std::string>& names = camera_columns();
        std::string sql = "INSERT INTO cameras (" + sql_join_columns(names, 1, names.size()) + ") VALUES (" +
                          sql_parameters(1, int(names.size()) - 1) + ") ON CONFLICT(uuid) DO UPDATE SET ";
        bool first = true;
        for (size_t k = 1; k < names.size(); ++k) {
            // The uuid is the conflict key, so both rows already hold the same value.
            if (names[k] == "uuid") continue;
            if (!first) sql += ", ";
            first = false;
            sql += names[k] + " = excluded." + names[k];
        }
        return sql + " RETURNING id";
    }();
    return text;
}

// The uuid and the model swap places compared with UpsertCamera: the key is ?1 and the model ?2.
// From column 3 on, column k is ?k again, from serial_number = ?3 to node_id = ?59.
// UpdateCameraOperation::bind has to follow the same numbering. An unknown uuid changes nothing
// and returns no row.
const std::string& camera_update_sql() {
    static const std::string text = [] {
        const std::vector<std::string>& names = camera_columns();
        std::string sql = "UPDATE cameras SET camera_model_id = ?2, ";
        for (size_t k = 3; k < names.size(); ++k) {
            if (k > 3) sql += ", ";
            sql += names[k] + " = ?" + std::to_string(k);
        }
        return sql + " WHERE uuid = ?1 RETURNING id";
    }();
    return text;
}

} // namespace

Result<CameraRecord> read_camera(const DbOperation& operation) {
    return read_columns(operation, k_cameraColumns);
}

// The positions are those of "SELECT id, node_id". If either id cannot be read, the whole pair
// fails, so no half-filled pair gets out.
Result<std::pair<CameraId, NodeId>> FindCameraIdsWithNodeIdOperation::read() const {
    const Result<CameraId> camera = db_read_id<SCHEMATABLE_cameras>(*this, 0);
    const Result<NodeId> node = db_read_id<SCHEMATABLE_nodes>(*this, 1);
    if (!camera.ok || !node.ok) return Result<std::pair<CameraId, NodeId>>::failed();
    return Result<std::pair<CameraId, NodeId>>(std::make_pair(camera.value, node.value));
}

// The status is stored as text and converted here; the pair fails only if reading a column fails,
// not because of what the text says.
Result<std::pair<CameraId, CameraStatus>> FindCameraIdsWithStatusOperation::read() const {
    const Result<CameraId> camera = db_read_id<SCHEMATABLE_cameras>(*this, 0);
    const Result<String> status = getString(1);
    if (!camera.ok || !status.ok) return Result<std::pair<CameraId, CameraStatus>>::failed();
    return Result<std::pair<CameraId, CameraStatus>>(
        std::make_pair(camera.value, CameraStatus_from_string(status.value)));
}

// The id entry is skipped, so the model lands on ?1 and the columns after it follow in list order.
// The model id has to be valid before the call.
bool UpsertCameraOperation::bind(const CameraRecord& camera) {
    QM_ASSERT_AS(camera.camera_model_id.isValid(), "camera.camera_model_id.isValid()");
    return bind_columns(*this, k_cameraColumns, k_modelEntry, camera);
}

// The columns of UpdateCameraState: from the status to the last one before the node.
constexpr size_t k_stateEntry = 4;
// The end is exclusive and drops exactly the last entry, so node_id must stay last in
// k_cameraColumns. A column added after it would put the node into the state update.
constexpr size_t k_stateEnd = sizeof(k_cameraColumns) / sizeof(k_cameraColumns[0]) - 1;

// The widths of the entries are summed to turn entry indexes into column indexes. The four entries
// before the status give first = 4; the state entries, with two rectangles of four columns, give
// end = 59. The text therefore runs from status = ?4 to the last edge of liveview_af_region = ?58.
// The camera's id is ?1, while ?2 and ?3 do not occur. Model, uuid, serial number and node stay
// untouched.
const std::string& update_state_sql() {
    static const std::string text = [] {
        const std::vector<std::string>& names = camera_columns();
        int first = 0;
        for (size_t i = 0; i < k_stateEntry; ++i)
            first += k_cameraColumns[i].width;
        int end = first;
        for (size_t i = k_stateEntry; i < k_stateEnd; ++i)
            end += k_cameraColumns[i].width;
        std::string sql = "UPDATE cameras SET ";
        for (int k = first; k < end; ++k) {
            if (k > first) sql += ", ";
            sql += names[size_t(k)] + " = ?" + std::to_string(k);
        }
        return sql + " WHERE id = ?1 RETURNING id";
    }();
    return text;
}

// This walk must give the same numbers as update_state_sql. The entries before the status are not
// bound, but their widths still count, so the status gets ?4. liveview_sensor_region is entry 51
// and takes ?51 to ?54, so liveview_af_region, entry 52, starts at ?55. The first bind that fails
// ends the walk with false.
bool UpdateCameraStateOperation::bind(const CameraRecord& camera) {
    if (!bindInt64(1, camera.id.value)) return false;
    int column = 0;
    for (size_t i = 0; i < k_stateEnd; ++i) {
        if (i >= k_stateEntry && !k_cameraColumns[i].bind(*this, column, camera)) return false;
        column += k_cameraColumns[i].width;
    }
    return true;
}

// The key and the model are bound by hand because their parameters are swapped against the list
// order. The remaining entries, from the serial number on, keep their column index as parameter
// number.
bool UpdateCameraOperation::bind(const CameraRecord& camera) {
    return k_cameraColumns[k_keyEntry].bind(*this, 1, camera) &&
           k_cameraColumns[k_modelEntry].bind(*this, 2, camera) &&
           bind_columns(*this, k_cameraColumns, k_restEntry, camera);
}

// The built texts live in function-local statics, which keeps these c_str() pointers valid.
// InsertOrIgnoreCamera sets uuid to itself on a conflict, so a known camera keeps its model and
// serial number and still returns its id. In FindCameraIdsByGroup the LEFT JOIN keeps cameras
// without a metadata row; their group_name is NULL, which COALESCE treats like an empty name.
QM_QUERY_SQL(GetCamera, camera_get_sql().c_str())
QM_QUERY_SQL(FindCameraByPhotoId, by_photo_sql().c_str())
QM_QUERY_SQL(FindCameraByKey, by_key_sql().c_str())
QM_QUERY_SQL(FindCameraIdByUuid, "SELECT id FROM cameras WHERE uuid = ?1")
QM_QUERY_SQL(GetCameraKeyById, "SELECT uuid FROM cameras WHERE id = ?1")
QM_QUERY_SQL(FindNodeIdByCameraId, "SELECT node_id FROM cameras WHERE id = ?1")
QM_QUERY_SQL(FindCameraIdsWithNodeId, "SELECT id, node_id FROM cameras")
QM_QUERY_SQL(FindCameraIdsWithStatus, "SELECT id, status FROM cameras")
QM_QUERY_SQL(FindCameraIdsByNodeId, "SELECT id FROM cameras WHERE node_id = ?1")
// A camera's group is the one its name record carries, as the camera servers resolve a group; a group
// imported from an earlier installation counts for a camera whose record names none.
QM_QUERY_SQL(FindCameraIdsByGroup,
             "SELECT c.id FROM cameras c LEFT JOIN camera_metadata cm ON cm.camera_id = c.id WHERE "
             "cm.group_name = ?1 OR (COALESCE(cm.group_name, '') = '' AND c.id IN (SELECT cgm.camera_id FROM "
             "camera_group_memberships cgm JOIN camera_groups cg ON cgm.group_id = cg.id WHERE cg.name = ?1)) "
             "ORDER BY c.id")
QM_QUERY_SQL(InsertOrIgnoreCamera,
             "INSERT INTO cameras (camera_model_id, uuid, serial_number) VALUES (?1, ?2, "
             "?3) ON CONFLICT(uuid) DO UPDATE SET uuid = uuid RETURNING id")
QM_QUERY_SQL(UpsertCamera, camera_upsert_sql().c_str())
QM_QUERY_SQL(UpdateCamera, camera_update_sql().c_str())
QM_QUERY_SQL(UpdateCameraState, update_state_sql().c_str())

} // namespace qm
