#pragma once
// Queries on the three tables that describe a camera beyond its own row: camera_models (one row
// per make and model), camera_metadata (the user's settings for one camera, one row per camera) and
// camera_properties (the last known value and range of each camera setting, one row per camera and
// setting). Conflicts rewrite the stored row with itself (InsertCameraModel, InsertOrIgnoreCamera-
// Metadata: the stored values stay and the stored id comes back) or update it (the two upserts);
// either way the row is reported as updated.
// A property's range is stored in range_json as a compact JSON array of strings; reading it back
// keeps the String elements of an array root in order and skips everything else.

#include "qm/core/enums.h"
#include "qm/schema/queries_common.h"
#include "qm/schema/records.h"

namespace qm {

// The read steps: all columns of one row (see the statements for the column lists).
Result<CameraModelRecord> read_camera_model(const DbOperation& operation);
Result<CameraMetadataRecord> read_camera_metadata(const DbOperation& operation);
Result<CameraPropertyRecord> read_camera_property(const DbOperation& operation);

// The range of a property from its range_json text: the String elements of an array root, in
// order; empty for an empty text, a text that is not JSON (logged by the JSON reader) or another
// root.
void camera_property_range_from_json(const string_t& text, Stringarray& range);
// range_json for a range: a compact JSON array of its strings ("[]" when empty).
String camera_property_range_to_json(const stringarray_t& range);

QM_RECORD_QUERY(GetCameraModel, IdKeyOperation<SCHEMATABLE_camera_models>, CameraModelRecord,
                read_camera_model);
QM_RECORD_QUERY(FindCameraModelByCameraId, IdKeyOperation<SCHEMATABLE_cameras>, CameraModelRecord,
                read_camera_model);

QM_QUERY_STATEMENT(InsertCameraModel);
class InsertCameraModelOperation : public DbOperation {
public:
    explicit InsertCameraModelOperation(InsertCameraModelStatement& statement) : DbOperation(statement) {}
    bool bind(const CameraModelRecord& record);
};

QM_RECORD_QUERY(FindCameraMetadataByCameraId, IdKeyOperation<SCHEMATABLE_cameras>, CameraMetadataRecord,
                read_camera_metadata);
QM_RECORD_QUERY(FindCameraMetadataByCameraUuid, TextKeyOperation, CameraMetadataRecord, read_camera_metadata);
QM_RECORD_QUERY(FindCameraMetadataByPhotoId, IdKeyOperation<SCHEMATABLE_photos>, CameraMetadataRecord,
                read_camera_metadata);
QM_QUERY_STATEMENT(FindCameraMetadataWithUuid);
class FindCameraMetadataWithUuidOperation : public DbOperation {
public:
    explicit FindCameraMetadataWithUuidOperation(FindCameraMetadataWithUuidStatement& statement)
        : DbOperation(statement) {}
    bool bind() { return true; }
    // (camera key, metadata row) of every camera that has a metadata row.
    Result<std::pair<String, CameraMetadataRecord>> read() const;
};
QM_QUERY_STATEMENT(FindCameraTriggerIndexWithUuid);
class FindCameraTriggerIndexWithUuidOperation : public DbOperation {
public:
    explicit FindCameraTriggerIndexWithUuidOperation(FindCameraTriggerIndexWithUuidStatement& statement)
        : DbOperation(statement) {}
    bool bind() { return true; }
    // Its rows: (camera key, trigger index) of every camera that has a metadata row.
};
QM_ID_QUERY(FindCameraMetadataIdByPhotoId, IdKeyOperation<SCHEMATABLE_photos>, SCHEMATABLE_camera_metadata);

QM_QUERY_STATEMENT(InsertOrIgnoreCameraMetadata);
class InsertOrIgnoreCameraMetadataOperation : public DbOperation {
public:
    explicit InsertOrIgnoreCameraMetadataOperation(InsertOrIgnoreCameraMetadataStatement& statement)
        : DbOperation(statement) {}
    bool bind(CameraId cameraId, const string_t& name) {
        return bindInt64(1, cameraId.value) && bindString(2, name);
    }
};

QM_QUERY_STATEMENT(UpsertCameraMetadata);
class UpsertCameraMetadataOperation : public DbOperation {
public:
    explicit UpsertCameraMetadataOperation(UpsertCameraMetadataStatement& statement)
        : DbOperation(statement) {}
    bool bind(const CameraMetadataRecord& record);
};

QM_RECORD_QUERY(GetCameraProperty, IdKeyOperation<SCHEMATABLE_camera_properties>, CameraPropertyRecord,
                read_camera_property);

// Every setting row of a camera, in ascending row id.
QM_RECORD_QUERY(FindCameraPropertiesByCameraId, IdKeyOperation<SCHEMATABLE_cameras>, CameraPropertyRecord,
                read_camera_property);

QM_QUERY_STATEMENT(FindCameraPropertyByCameraId);
class FindCameraPropertyByCameraIdOperation : public DbOperation {
public:
    explicit FindCameraPropertyByCameraIdOperation(FindCameraPropertyByCameraIdStatement& statement)
        : DbOperation(statement) {}
    bool bind(CameraId cameraId, CameraPropertyType type) {
        return bindInt64(1, cameraId.value) && bindString(2, CameraPropertyType_to_string(type));
    }
    Result<CameraPropertyRecord> read() const { return read_camera_property(*this); }
};

QM_QUERY_STATEMENT(UpsertCameraProperty);
class UpsertCameraPropertyOperation : public DbOperation {
public:
    explicit UpsertCameraPropertyOperation(UpsertCameraPropertyStatement& statement)
        : DbOperation(statement) {}
    bool bind(const CameraPropertyRecord& record);
};

} // namespace qm
