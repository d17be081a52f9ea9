#pragma once
// Queries on the table photos: one row per photo any camera took, keyed by its uuid.
// The full-row statements select the 42 columns id .. rating (date_added is never selected or
// bound). UpsertPhoto, run by InsertPhotoOperation, binds ?1 uuid .. ?41 rating from a PhotoRecord:
// a new uuid inserts a row, a stored one keeps its id and date_added and takes every other column
// from the record; both ways RETURNING gives the row's id. The barcode location is one rectangle
// over the four barcode_location_* columns.

#include "qm/core/enums.h"
#include "qm/schema/queries_common.h"
#include "qm/schema/records.h"

#include <utility>

namespace qm {

// The photo read step shared by GetPhoto, FindPhotoByUuid and FindPhotoByBarcodeId. rating is read
// as a 64-bit integer and kept in 32 bits (its low 32 bits).
Result<PhotoRecord> read_photo(const DbOperation& operation);
// Binds ?1 .. ?41 from the record, in order; false at the first failed bind.
bool bind_photo(DbOperation& operation, const PhotoRecord& record);

QM_RECORD_QUERY(GetPhoto, IdKeyOperation<SCHEMATABLE_photos>, PhotoRecord, read_photo);
QM_RECORD_QUERY(FindPhotoByBarcodeId, IdKeyOperation<SCHEMATABLE_barcodes>, PhotoRecord, read_photo);
QM_RECORD_QUERY(FindPhotoByUuid, TextKeyOperation, PhotoRecord, read_photo);

// (photo id, location from its text); ok when both columns could be read.
Result<std::pair<PhotoId, PhotoLocation>> read_photo_location(const DbOperation& operation);

QM_QUERY_STATEMENT(FindPhotoIdsWithLocation);
class FindPhotoIdsWithLocationOperation : public DbOperation {
public:
    explicit FindPhotoIdsWithLocationOperation(FindPhotoIdsWithLocationStatement& statement)
        : DbOperation(statement) {}
    bool bind() { return true; }
    Result<std::pair<PhotoId, PhotoLocation>> read() const { return read_photo_location(*this); }
};

QM_QUERY_STATEMENT(FindPhotoIdsWithLocationByNodeId);
class FindPhotoIdsWithLocationByNodeIdOperation : public IdKeyOperation<SCHEMATABLE_nodes> {
public:
    explicit FindPhotoIdsWithLocationByNodeIdOperation(FindPhotoIdsWithLocationByNodeIdStatement& statement)
        : IdKeyOperation(statement) {}
    Result<std::pair<PhotoId, PhotoLocation>> read() const { return read_photo_location(*this); }
};

QM_QUERY_STATEMENT(FindPhotoIdsByCameraIdLocation);
class FindPhotoIdsByCameraIdLocationOperation : public DbOperation {
public:
    explicit FindPhotoIdsByCameraIdLocationOperation(FindPhotoIdsByCameraIdLocationStatement& statement)
        : DbOperation(statement) {}
    bool bind(CameraId cameraId, PhotoLocation location) {
        return bindInt64(1, cameraId.value) && bindString(2, PhotoLocation_to_string(location));
    }
    Result<PhotoId> read() const { return read_id_result<SCHEMATABLE_photos>(*this); }
};

// ?1 camera id, ?2 a text of the photo; at most one photo id.
class CameraAndTextOperation : public DbOperation {
public:
    using DbOperation::DbOperation;
    bool bind(CameraId cameraId, const string_t& text) {
        return bindInt64(1, cameraId.value) && bindString(2, text);
    }
    Result<PhotoId> read() const { return read_id_result<SCHEMATABLE_photos>(*this); }
};

QM_QUERY_STATEMENT(FindPhotoByCameraAndPersistentId);
class FindPhotoByCameraAndPersistentIdOperation : public CameraAndTextOperation {
public:
    explicit FindPhotoByCameraAndPersistentIdOperation(FindPhotoByCameraAndPersistentIdStatement& statement)
        : CameraAndTextOperation(statement) {}
};

QM_QUERY_STATEMENT(FindPhotoByCameraAndOriginalPath);
class FindPhotoByCameraAndOriginalPathOperation : public CameraAndTextOperation {
public:
    explicit FindPhotoByCameraAndOriginalPathOperation(FindPhotoByCameraAndOriginalPathStatement& statement)
        : CameraAndTextOperation(statement) {}
};

QM_ID_QUERY(FindCameraIdByPhotoId, IdKeyOperation<SCHEMATABLE_photos>, SCHEMATABLE_cameras);
QM_ID_QUERY(FindNodeIdByPhotoId, IdKeyOperation<SCHEMATABLE_photos>, SCHEMATABLE_nodes);
QM_ID_QUERY(FindPhotoIdByUuid, TextKeyOperation, SCHEMATABLE_photos);
QM_ID_QUERY(FindSavedPhotoIdByFilename, TextKeyOperation, SCHEMATABLE_photos);
QM_TEXT_QUERY(GetPhotoUuidById, IdKeyOperation<SCHEMATABLE_photos>);

QM_QUERY_STATEMENT(UpsertPhoto);
class InsertPhotoOperation : public DbOperation {
public:
    explicit InsertPhotoOperation(UpsertPhotoStatement& statement) : DbOperation(statement) {}
    bool bind(const PhotoRecord& record) { return bind_photo(*this, record); }
};

QM_QUERY_STATEMENT(UpdatePhotoNodeId);
class UpdatePhotoNodeIdOperation : public DbOperation {
public:
    explicit UpdatePhotoNodeIdOperation(UpdatePhotoNodeIdStatement& statement) : DbOperation(statement) {}
    bool bind(PhotoId photoId, NodeId nodeId) {
        return bindInt64(1, photoId.value) && bindInt64(2, nodeId.value);
    }
};

QM_QUERY_STATEMENT(UpdatePhotoLocation);
class UpdatePhotoLocationOperation : public DbOperation {
public:
    explicit UpdatePhotoLocationOperation(UpdatePhotoLocationStatement& statement) : DbOperation(statement) {}
    bool bind(PhotoId photoId, PhotoLocation location, bool isSaved) {
        return bindInt64(1, photoId.value) && bindString(2, PhotoLocation_to_string(location)) &&
               bindBool(3, isSaved);
    }
};

} // namespace qm
