#pragma once
// Queries on the table cameras: one row per camera body any node has seen, keyed by its camera key
// in uuid. The full-row statements select the 60 columns id .. node_id (date_added is never
// selected or bound); the live-view sensor and AF regions are rectangles over four columns each.
// - UpsertCamera binds camera column k as ?k (1 camera_model_id .. 59 node_id): a new key inserts,
//   a stored key keeps id, uuid and date_added and takes the 58 other columns from the record.
// - UpdateCamera binds ?1 the key (its WHERE), ?2 camera_model_id, then column k as ?k; no row with
//   the key changes nothing and returns no row.
// - InsertOrIgnoreCamera inserts model, key and serial number only; on a stored key it rewrites the
//   key with itself and returns the stored row's id (reported as an update).

#include "qm/core/enums.h"
#include "qm/schema/queries_common.h"
#include "qm/schema/records.h"

#include <utility>

namespace qm {

// The camera read step shared by GetCamera, FindCameraByPhotoId and FindCameraByKey.
Result<CameraRecord> read_camera(const DbOperation& operation);

QM_RECORD_QUERY(GetCamera, IdKeyOperation<SCHEMATABLE_cameras>, CameraRecord, read_camera);
QM_RECORD_QUERY(FindCameraByPhotoId, IdKeyOperation<SCHEMATABLE_photos>, CameraRecord, read_camera);
QM_RECORD_QUERY(FindCameraByKey, TextKeyOperation, CameraRecord, read_camera);
QM_ID_QUERY(FindCameraIdByUuid, TextKeyOperation, SCHEMATABLE_cameras);
QM_TEXT_QUERY(GetCameraKeyById, IdKeyOperation<SCHEMATABLE_cameras>);
QM_ID_QUERY(FindNodeIdByCameraId, IdKeyOperation<SCHEMATABLE_cameras>, SCHEMATABLE_nodes);

QM_QUERY_STATEMENT(FindCameraIdsWithNodeId);
class FindCameraIdsWithNodeIdOperation : public DbOperation {
public:
    explicit FindCameraIdsWithNodeIdOperation(FindCameraIdsWithNodeIdStatement& statement)
        : DbOperation(statement) {}
    bool bind() { return true; }
    // (camera id, node id); ok when both could be read, else (-1, -1).
    Result<std::pair<CameraId, NodeId>> read() const;
};

QM_QUERY_STATEMENT(FindCameraIdsWithStatus);
class FindCameraIdsWithStatusOperation : public DbOperation {
public:
    explicit FindCameraIdsWithStatusOperation(FindCameraIdsWithStatusStatement& statement)
        : DbOperation(statement) {}
    bool bind() { return true; }
    // (camera id, status from its text: the none value when no name matches); ok when both could
    // be read, else (-1, status 0).
    Result<std::pair<CameraId, CameraStatus>> read() const;
};

QM_ID_QUERY(FindCameraIdsByNodeId, IdKeyOperation<SCHEMATABLE_nodes>, SCHEMATABLE_cameras);
// The member cameras of the named group, in ascending camera id.
QM_ID_QUERY(FindCameraIdsByGroup, TextKeyOperation, SCHEMATABLE_cameras);

QM_QUERY_STATEMENT(InsertOrIgnoreCamera);
class InsertOrIgnoreCameraOperation : public DbOperation {
public:
    explicit InsertOrIgnoreCameraOperation(InsertOrIgnoreCameraStatement& statement)
        : DbOperation(statement) {}
    bool bind(CameraModelId modelId, const string_t& key, const string_t& serialNumber) {
        return bindInt64(1, modelId.value) && bindString(2, key) && bindString(3, serialNumber);
    }
};

QM_QUERY_STATEMENT(UpsertCamera);
class UpsertCameraOperation : public DbOperation {
public:
    explicit UpsertCameraOperation(UpsertCameraStatement& statement) : DbOperation(statement) {}
    // Reports "camera.camera_model_id.isValid()" for a record without a valid model and binds it
    // all the same.
    bool bind(const CameraRecord& camera);
};

// UpdateCameraState rewrites every column of the row with the record's id except its key, serial
// number, model and node (?1 the id, then column k as ?k); the indexes on those columns stay
// untouched.
QM_QUERY_STATEMENT(UpdateCameraState);
class UpdateCameraStateOperation : public DbOperation {
public:
    explicit UpdateCameraStateOperation(UpdateCameraStateStatement& statement) : DbOperation(statement) {}
    bool bind(const CameraRecord& record);
};

QM_QUERY_STATEMENT(UpdateCamera);
class UpdateCameraOperation : public DbOperation {
public:
    explicit UpdateCameraOperation(UpdateCameraStatement& statement) : DbOperation(statement) {}
    bool bind(const CameraRecord& camera);
};

} // namespace qm
