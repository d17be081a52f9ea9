#pragma once
// qm::SchemaContext: the one way any thread reaches the catalogue database. A small handle built on
// the stack wherever the database is needed; behind it stand one process-wide state (the database
// file path and the count of open thread connections, under one mutex) and one state per thread
// (its own SQLite connection and change radio), created on the thread's first handle and destroyed
// when the thread exits. Nothing behind a handle is shared between threads, so a handle is used
// only on the thread that built it.
//
// The database service opens first, with the file path; every other thread opens its own connection
// with its first handle (openNow true), on the stored path. A thread's connection is closed by
// SchemaContext::close, which runs on its own when the thread's core runtime ends (a thread-exit
// hook) and, for a thread outside the core runtime, when the thread exits. The stored path is
// forgotten when the last thread connection closes.

#include "qm/core/base.h"
#include "qm/db/radio.h"
#include "qm/db/sqlite.h"
#include "qm/schema/records.h"

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

namespace qm {

class SchemaContext {
public:
    struct Gbl;
    struct Tls;

    // Binds the calling thread's state (made on its first use). With openNow, a thread whose
    // connection is not open opens it on the stored path; a failure is not reported here and shows
    // as a closed connection.
    explicit SchemaContext(bool openNow = true);
    SchemaContext(const SchemaContext&) = default;
    SchemaContext& operator=(const SchemaContext&) = default;
    // Does nothing: the thread's connection stays open between handles.
    virtual ~SchemaContext();

    // Opens the calling thread's connection. A path that is not empty is used and, when the open
    // succeeds, stored for the threads that open later; an empty path uses the stored one (and
    // fails at once, without a log line, when none is stored). True when the connection is open.
    // Opening an open thread is a caller error (reported). A failed open leaves the thread closed
    // and counts nothing.
    bool open(const string_t& path);
    // Closes the calling thread's connection when it is open; its radio leaves the registry first
    // (listeners still subscribed to it are reported and detached). Does nothing otherwise.
    void close();
    // Releases the calling thread's prepared statements; the connection stays open and each
    // statement is prepared again at its next use.
    void releaseStatements();
    // Prepares every statement of the calling thread's catalogue queries that is not prepared yet,
    // instead of at its first use; nothing when the connection is closed.
    void prepareStatements();

    // Whether the calling thread's connection is open.
    bool isOpen() const;
    // The calling thread's connection, for callers that run their own SQL on this thread.
    DbConnection& connection() const;
    // The calling thread's radio: listeners subscribed to it receive the changes of every thread's
    // connection when this thread dispatches it.
    DbRadio& radio() const;
    // Begins a write transaction ("BEGIN IMMEDIATE;") on the calling thread's connection; the caller
    // commits it or lets it roll back.
    DbTransaction beginTransaction() const;

private:
    Gbl* m_gbl;
    Tls* m_tls;

public:
    // ---- typed access to the catalogue ------------------------------------------------------------
    // Each call runs one query of the catalogue on the calling thread's connection, preparing its
    // statement the first time. Nothing is prepared, and the not-found value comes back at once, for
    // an id below 1, an empty text key or a closed connection. Failures (logged by the database
    // layer) also give the not-found value: the default record (id -1), an empty text, id -1, or an
    // empty list (rows already read stay in a list cut short by a failed step).

    // Record getters: the first row only.
    BarcodeRecord getBarcode(BarcodeId id) const;
    CameraRecord getCamera(CameraId id) const;
    CameraRecord findCameraByPhotoId(PhotoId photoId) const;
    CameraRecord findCameraByKey(const string_t& key) const;
    CameraModelRecord getCameraModel(CameraModelId id) const;
    CameraPropertyRecord getCameraProperty(CameraPropertyId id) const;
    NodeRecord getNode(NodeId id) const;
    PhotoRecord getPhoto(PhotoId id) const;
    PhotoRecord findPhotoByUuid(const string_t& uuid) const;
    PhotoRecord findPhotoByBarcodeId(BarcodeId barcodeId) const;
    CameraMetadataRecord findCameraMetadataByCameraId(CameraId cameraId) const;
    CameraMetadataRecord findCameraMetadataByPhotoId(PhotoId photoId) const;
    CameraMetadataRecord findCameraMetadataByCameraUuid(const string_t& cameraUuid) const;
    // Every camera's metadata row with its camera's key, in one query.
    std::vector<std::pair<String, CameraMetadataRecord>> findCameraMetadataWithUuid() const;
    // Calls `visit` with every camera's key and trigger index (cameras with a metadata row), in one
    // query: what a selection of cameras needs, without the rest of the rows. The key is not copied:
    // it is valid during its call only.
    void visitCameraTriggerIndexes(const std::function<void(std::string_view key, s32 index)>& visit) const;
    CameraModelRecord findCameraModelByCameraId(CameraId cameraId) const;
    // Only the camera id is checked before the query.
    CameraPropertyRecord findCameraPropertyByCameraId(CameraId cameraId, CameraPropertyType type) const;
    // Every setting row of a camera, with one query (findCameraPropertyByCameraId takes one per setting).
    std::vector<CameraPropertyRecord> findCameraPropertiesByCameraId(CameraId cameraId) const;

    // Text getters.
    String getCameraKeyById(CameraId id) const;
    String getNodeAddressById(NodeId id) const;
    String getPhotoUuidById(PhotoId id) const;

    // Id finders.
    BarcodeId findBarcodeIdByPhotoId(PhotoId photoId) const;
    PhotoId findPhotoIdByBarcodeId(BarcodeId barcodeId) const;
    CameraId findCameraIdByUuid(const string_t& uuid) const;
    NodeId findNodeIdByAddress(const string_t& address) const;
    NodeId findNodeIdByCameraId(CameraId cameraId) const;
    NodeId findNodeIdByPhotoId(PhotoId photoId) const;
    CameraId findCameraIdByPhotoId(PhotoId photoId) const;
    PhotoId findPhotoByCameraAndPersistentId(CameraId cameraId, const string_t& persistentId) const;
    PhotoId findPhotoByCameraAndOriginalPath(CameraId cameraId, const string_t& originalPath) const;
    CameraMetadataId findCameraMetadataIdByPhotoId(PhotoId photoId) const;
    PhotoId findPhotoIdByUuid(const string_t& uuid) const;
    // The photo saved as this file (its path), if any.
    PhotoId findSavedPhotoIdByFilename(const string_t& filename) const;

    // List finders, in the order the rows come back; unreadable rows are skipped.
    std::vector<std::pair<CameraId, NodeId>> findCameraIdsWithNodeId() const;
    std::vector<std::pair<CameraId, CameraStatus>> findCameraIdsWithStatus() const;
    std::vector<CameraId> findCameraIdsByNodeId(NodeId nodeId) const;
    // Ascending camera id.
    std::vector<CameraId> findCameraIdsByGroup(const string_t& groupName) const;
    // The nodes whose is_network is 1.
    std::vector<NodeId> findNetworkNodeIds() const;
    std::vector<std::pair<NodeId, String>> findNodeIdsWithAddress() const;
    std::vector<std::pair<NodeId, GridNodeStatus>> findNodeIdsWithStatus() const;
    std::vector<std::pair<PhotoId, PhotoLocation>> findPhotoIdsWithLocation() const;
    std::vector<std::pair<PhotoId, PhotoLocation>> findPhotoIdsWithLocationByNodeId(NodeId nodeId) const;
    std::vector<PhotoId> findPhotoIdsByCameraIdLocation(CameraId cameraId, PhotoLocation location) const;
    // Every id of the table T.
    template <SchemaTable T> std::vector<RecordId<T>> findRecordIds() const;

    // Writers: each runs inside the caller's transaction (which it never commits) and returns the
    // id its statement's RETURNING clause gave back, or -1 when the transaction is not active (a
    // writer after a failed one runs nothing), when the statement fails (the transaction is then
    // marked failed and its commit rolls back) or when no row came back. A broken precondition is
    // reported and the writer runs all the same.
    BarcodeId insertBarcode(DbTransaction& transaction, const BarcodeRecord& record) const;
    // A model already stored keeps its values; its id comes back.
    CameraModelId insertCameraModel(DbTransaction& transaction, const CameraModelRecord& record) const;
    CameraModelId insertCameraModel(DbTransaction& transaction, const string_t& make,
                                    const string_t& model) const;
    NodeId insertNode(DbTransaction& transaction, const NodeRecord& record) const;
    // A key already stored keeps its row unchanged; its id comes back.
    CameraId insertOrIgnoreCamera(DbTransaction& transaction, CameraModelId modelId, const string_t& key,
                                  const string_t& serialNumber) const;
    CameraMetadataId insertOrIgnoreCameraMetadata(DbTransaction& transaction, CameraId cameraId,
                                                  const string_t& name) const;
    CameraId upsertCamera(DbTransaction& transaction, const CameraRecord& record) const;
    // Inserts, or replaces every column but id, uuid and date_added of the photo with the same uuid.
    PhotoId insertPhoto(DbTransaction& transaction, const PhotoRecord& record) const;
    CameraMetadataId upsertCameraMetadata(DbTransaction& transaction,
                                          const CameraMetadataRecord& record) const;
    CameraPropertyId upsertCameraProperty(DbTransaction& transaction,
                                          const CameraPropertyRecord& record) const;
    // -1 when no camera has the record's key.
    CameraId updateCamera(DbTransaction& transaction, const CameraRecord& record) const;
    // Writes every column of the camera with the record's id except its key, serial number, model and
    // node, so the indexes on those stay untouched; -1 for an id below 1 or no such camera.
    CameraId updateCameraState(DbTransaction& transaction, const CameraRecord& record) const;
    // -1 when no node has the record's address.
    NodeId updateNode(DbTransaction& transaction, const NodeRecord& record) const;
    NodeId updateNodeTransferRate(DbTransaction& transaction, NodeId nodeId, float rate) const;
    PhotoId updatePhotoNodeId(DbTransaction& transaction, PhotoId photoId, NodeId nodeId) const;
    PhotoId updatePhotoLocation(DbTransaction& transaction, PhotoId photoId, PhotoLocation location,
                                bool isSaved) const;
    // Deletes the node row alone (cameras and photos that name it keep their node_id); does nothing
    // for an id below 1.
    void deleteNode(DbTransaction& transaction, NodeId nodeId) const;
    // Sets node_id to NULL in every cameras and photos row that names the node (they then read as
    // "no node"); does nothing for an id below 1.
    void clearNodeReferences(DbTransaction& transaction, NodeId nodeId) const;
};

} // namespace qm
