// The schema context's typed access: getters, finders and writers over the query catalogue, each
// on the calling thread's connection and its lazily prepared statements.

#include "qm/core/enums.h"
#include "qm/schema/schema_context.h"
#include "schema/schema_tls.h"

namespace qm {

namespace {

// Prepares the statement on the thread's connection when it is not prepared yet. False when the
// connection is closed or the preparation failed (logged by the database layer); the next call tries
// again.
template <typename Statement> bool ready(SchemaContext::Tls& tls, Statement& statement) {
    // Tested first because preparing needs an open connection. Once prepared, a statement is
    // reused by later calls on the same thread, so the cost is paid once for each thread.
    if (!tls.isOpen) return false;
    if (!statement.isPrepared()) statement.prepare(tls.connection);
    return statement.isPrepared();
}

// The plain statements, prepared when they are not yet: the ids of the network nodes, and the ids of
// every row of a table.
DbStatement& network_node_ids(SchemaContext::Tls& tls) {
    // Does not look at isOpen itself; its callers do that first. The returned statement may still
    // be unprepared when preparing failed, so they test isPrepared as well.
    DbStatement& statement = tls.statements.networkNodeIds;
    if (!statement.isPrepared())
        statement.prepare(tls.connection, string_make("SELECT id FROM nodes WHERE is_network = 1"));
    return statement;
}

// Keeps one statement for each table, indexed by the enum value, so the value has to be below
// SCHEMATABLE_Count. As with network_node_ids, the caller checks isOpen before and isPrepared
// after.
DbStatement& table_ids(SchemaContext::Tls& tls, SchemaTable table) {
    DbStatement& statement = tls.statements.tableIds[table];
    if (!statement.isPrepared()) {
        // A table name cannot be a bound parameter in SQL, so it is joined into the text. It comes
        // from the enum's own name, never from a caller's string, and an enum value without a name
        // trips the assertion.
        const string_t& tableName = SchemaTable_to_string(table);
        QM_ASSERT_AS(string_not_empty(tableName), "string_not_empty(tableName)");
        String sql("SELECT id FROM ");
        string_append(sql, tableName);
        statement.prepare(tls.connection, sql);
    }
    return statement;
}

// Binds, steps once and reads the first row; `notFound` when any of it fails or no row comes back.
template <typename Operation, typename Statement, typename Value, typename... Args>
Value read_one(SchemaContext::Tls& tls, Statement& statement, Value notFound, const Args&... args) {
    // The caller names only the Operation; the other types are deduced, and the type of notFound
    // becomes the return type. Passing CameraRecord() or CameraId() therefore chooses both the
    // result and its empty value.
    if (!ready(tls, statement)) return notFound;
    Operation operation(statement);
    if (!operation.bind(args...)) return notFound;
    // One step is enough because a single row is wanted; further matches are not fetched.
    const Result<DbOperation::State> step = operation.step();
    if (!step.ok || step.value != DbOperation::RowReady) return notFound;
    auto row = operation.read();
    // An absent row and a failed read look the same to the caller: both give the empty value
    // passed in. Code that must tell them apart cannot do so through this function.
    return row.ok ? std::move(row.value) : notFound;
}

// Binds and steps through every row, keeping the rows that could be read, in order.
template <typename Operation, typename Statement, typename... Args>
auto read_all(SchemaContext::Tls& tls, Statement& statement, const Args&... args) {
    using Value = decltype(std::declval<const Operation&>().read().value);
    // The element type is taken from what Operation::read() wraps in its Result, so an operation
    // that reads a pair yields a vector of pairs with nothing more to state at the call.
    std::vector<Value> values;
    if (!ready(tls, statement)) return values;
    Operation operation(statement);
    if (!operation.bind(args...)) return values;
    for (;;) {
        const Result<DbOperation::State> step = operation.step();
        // The end of the rows and a failed step both leave the loop, and what was gathered so far
        // is returned. A short or empty list is therefore no proof that the table holds nothing
        // more.
        if (!step.ok || step.value != DbOperation::RowReady) break;
        auto row = operation.read();
        // An unreadable row is passed over without ending the loop: if the third of five rows
        // fails to read, the result holds the other four.
        if (row.ok) values.push_back(std::move(row.value));
    }
    return values;
}

// Column 0 of every row of a plain statement, as ids of table T.
template <SchemaTable T> std::vector<RecordId<T>> read_ids(DbStatement& statement) {
    // Has no readiness check of its own, so the statement must be prepared before the call. It
    // exists beside read_all because the plain statements have no operation class with a read()
    // and no parameters to bind.
    std::vector<RecordId<T>> ids;
    DbOperation operation(statement);
    for (;;) {
        const Result<DbOperation::State> step = operation.step();
        if (!step.ok || step.value != DbOperation::RowReady) break;
        const Result<RecordId<T>> id = db_read_id<T>(operation, 0);
        if (id.ok) ids.push_back(id.value);
    }
    return ids;
}

// Runs a writing statement inside the caller's transaction and returns its RETURNING id. Nothing
// runs when the transaction is not active; a failed statement marks the transaction failed.
template <SchemaTable T, typename Operation, typename Statement, typename... Args>
RecordId<T> write(SchemaContext::Tls& tls, DbTransaction& transaction, Statement& statement,
                  const Args&... args) {
    // Returns an invalid id without touching the statement. T only decides the type of the
    // returned id; which table is written is settled by the statement's SQL, so the two have to be
    // kept matching at each call.
    if (!transaction.isActive()) return RecordId<T>();
    // An unprepared statement leaves the operation in its error state: the execution below then
    // fails and marks the transaction failed, as any failed statement does.
    ready(tls, statement);
    Operation operation(statement);
    operation.bind(args...);
    // The invalid id tells the caller that this write failed, while the failed mark on the
    // transaction covers the work done in it as a whole.
    if (!transaction.execute(operation)) return RecordId<T>();
    return RecordId<T>::normalised(operation.rowId());
}

} // namespace

// Optional warm-up: getters and writers prepare what they need on first use, so calling this only
// moves that cost forward for the calling thread. Failures are not reported here, since a
// statement left unprepared is tried again when it is used.
void SchemaContext::prepareStatements() {
    Tls& tls = *m_tls;
    // Needed for the two plain-statement helpers below, which prepare on the connection without
    // checking that it is open.
    if (!tls.isOpen) return;
// Expands to one ready() call for each name in the QM_SCHEMA_STATEMENTS list, so a statement added
// to that list is prepared here with no further change. The macro is undefined straight after,
// keeping it local to this function.
#define QM_SCHEMA_STATEMENT_PREPARE(Name) ready(tls, tls.statements.Name);
    QM_SCHEMA_STATEMENTS(QM_SCHEMA_STATEMENT_PREPARE)
#undef QM_SCHEMA_STATEMENT_PREPARE
    network_node_ids(tls);
    // Walks the enum values from 0 up to SCHEMATABLE_Count, which relies on them being consecutive
    // and each having a table name.
    for (u32 table = 0; table < SCHEMATABLE_Count; ++table)
        table_ids(tls, SchemaTable(table));
}

// ---- record getters --------------------------------------------------------------------------------

BarcodeRecord SchemaContext::getBarcode(BarcodeId id) const {
    // An invalid id cannot name a row, so the empty record is returned without a query. The
    // getters and finders that take an id repeat this test, and those that take a text do the same
    // for an empty one.
    if (!id.isValid()) return BarcodeRecord();
    return read_one<GetBarcodeOperation>(*m_tls, m_tls->statements.GetBarcode, BarcodeRecord(), id);
}

CameraRecord SchemaContext::getCamera(CameraId id) const {
    if (!id.isValid()) return CameraRecord();
    return read_one<GetCameraOperation>(*m_tls, m_tls->statements.GetCamera, CameraRecord(), id);
}

CameraRecord SchemaContext::findCameraByPhotoId(PhotoId photoId) const {
    if (!photoId.isValid()) return CameraRecord();
    return read_one<FindCameraByPhotoIdOperation>(*m_tls, m_tls->statements.FindCameraByPhotoId,
                                                  CameraRecord(), photoId);
}

// An empty key is turned away before the query, so a camera stored with an empty key cannot be
// found this way.
CameraRecord SchemaContext::findCameraByKey(const string_t& key) const {
    if (string_is_empty(key)) return CameraRecord();
    return read_one<FindCameraByKeyOperation>(*m_tls, m_tls->statements.FindCameraByKey, CameraRecord(), key);
}

CameraModelRecord SchemaContext::getCameraModel(CameraModelId id) const {
    if (!id.isValid()) return CameraModelRecord();
    return read_one<GetCameraModelOperation>(*m_tls, m_tls->statements.GetCameraModel, CameraModelRecord(),
                                             id);
}

CameraPropertyRecord SchemaContext::getCameraProperty(CameraPropertyId id) const {
    if (!id.isValid()) return CameraPropertyRecord();
    return read_one<GetCameraPropertyOperation>(*m_tls, m_tls->statements.GetCameraProperty,
                                                CameraPropertyRecord(), id);
}

// The record comes back with created_at filled, although the insert does not write it: the select
// covers all the columns of the node list.
NodeRecord SchemaContext::getNode(NodeId id) const {
    if (!id.isValid()) return NodeRecord();
    return read_one<GetNodeOperation>(*m_tls, m_tls->statements.GetNode, NodeRecord(), id);
}

PhotoRecord SchemaContext::getPhoto(PhotoId id) const {
    if (!id.isValid()) return PhotoRecord();
    return read_one<GetPhotoOperation>(*m_tls, m_tls->statements.GetPhoto, PhotoRecord(), id);
}

PhotoRecord SchemaContext::findPhotoByUuid(const string_t& uuid) const {
    if (string_is_empty(uuid)) return PhotoRecord();
    return read_one<FindPhotoByUuidOperation>(*m_tls, m_tls->statements.FindPhotoByUuid, PhotoRecord(), uuid);
}

// Fetches the whole photo with one joined query, where findPhotoIdByBarcodeId followed by getPhoto
// would take two.
PhotoRecord SchemaContext::findPhotoByBarcodeId(BarcodeId barcodeId) const {
    if (!barcodeId.isValid()) return PhotoRecord();
    return read_one<FindPhotoByBarcodeIdOperation>(*m_tls, m_tls->statements.FindPhotoByBarcodeId,
                                                   PhotoRecord(), barcodeId);
}

CameraMetadataRecord SchemaContext::findCameraMetadataByCameraId(CameraId cameraId) const {
    if (!cameraId.isValid()) return CameraMetadataRecord();
    return read_one<FindCameraMetadataByCameraIdOperation>(
        *m_tls, m_tls->statements.FindCameraMetadataByCameraId, CameraMetadataRecord(), cameraId);
}

CameraMetadataRecord SchemaContext::findCameraMetadataByPhotoId(PhotoId photoId) const {
    if (!photoId.isValid()) return CameraMetadataRecord();
    return read_one<FindCameraMetadataByPhotoIdOperation>(
        *m_tls, m_tls->statements.FindCameraMetadataByPhotoId, CameraMetadataRecord(), photoId);
}

CameraMetadataRecord SchemaContext::findCameraMetadataByCameraUuid(const string_t& cameraUuid) const {
    if (string_is_empty(cameraUuid)) return CameraMetadataRecord();
    return read_one<FindCameraMetadataByCameraUuidOperation>(
        *m_tls, m_tls->statements.FindCameraMetadataByCameraUuid, CameraMetadataRecord(), cameraUuid);
}

// Takes no argument, so there is nothing to turn away first; a closed connection gives an empty
// list through read_all.
std::vector<std::pair<String, CameraMetadataRecord>> SchemaContext::findCameraMetadataWithUuid() const {
    return read_all<FindCameraMetadataWithUuidOperation>(*m_tls,
                                                         m_tls->statements.FindCameraMetadataWithUuid);
}

// Hands each key and index to the callback instead of building a list, which spares a String for
// each row. The callback runs while this thread's statement is still being stepped, so it must not
// call this method again: the nested call would use the same statement.
void SchemaContext::visitCameraTriggerIndexes(
    const std::function<void(std::string_view key, s32 index)>& visit) const {
    FindCameraTriggerIndexWithUuidStatement& statement = m_tls->statements.FindCameraTriggerIndexWithUuid;
    if (!ready(*m_tls, statement)) return;
    FindCameraTriggerIndexWithUuidOperation operation(statement);
    for (;;) {
        const Result<DbOperation::State> step = operation.step();
        if (!step.ok || step.value != DbOperation::RowReady) break;
        // The key is a view into the current row and the loop steps on after the callback returns,
        // so a callback that wants to keep the key has to copy it.
        const Result<std::string_view> key = operation.getText(0);
        const Result<int> index = operation.getInt(1);
        // A row with an unreadable key or index is skipped and the walk goes on with the next one.
        if (key.ok && index.ok) visit(key.value, s32(index.value));
    }
}

CameraModelRecord SchemaContext::findCameraModelByCameraId(CameraId cameraId) const {
    if (!cameraId.isValid()) return CameraModelRecord();
    return read_one<FindCameraModelByCameraIdOperation>(*m_tls, m_tls->statements.FindCameraModelByCameraId,
                                                        CameraModelRecord(), cameraId);
}

// Only the camera id is checked; the type is bound as given, and a camera without such a property
// gives the empty record.
CameraPropertyRecord SchemaContext::findCameraPropertyByCameraId(CameraId cameraId,
                                                                 CameraPropertyType type) const {
    if (!cameraId.isValid()) return CameraPropertyRecord();
    return read_one<FindCameraPropertyByCameraIdOperation>(
        *m_tls, m_tls->statements.FindCameraPropertyByCameraId, CameraPropertyRecord(), cameraId, type);
}

// The rows are copied into the vector before it is returned, so a caller may run other queries,
// even this same one, while going through the result.
std::vector<CameraPropertyRecord> SchemaContext::findCameraPropertiesByCameraId(CameraId cameraId) const {
    if (!cameraId.isValid()) return {};
    return read_all<FindCameraPropertiesByCameraIdOperation>(
        *m_tls, m_tls->statements.FindCameraPropertiesByCameraId, cameraId);
}

// ---- text getters ----------------------------------------------------------------------------------

String SchemaContext::getCameraKeyById(CameraId id) const {
    if (!id.isValid()) return String();
    return read_one<GetCameraKeyByIdOperation>(*m_tls, m_tls->statements.GetCameraKeyById, String(), id);
}

// An empty text can mean an invalid id, an unknown node or a failed query.
String SchemaContext::getNodeAddressById(NodeId id) const {
    if (!id.isValid()) return String();
    return read_one<GetNodeAddressByIdOperation>(*m_tls, m_tls->statements.GetNodeAddressById, String(), id);
}

String SchemaContext::getPhotoUuidById(PhotoId id) const {
    if (!id.isValid()) return String();
    return read_one<GetPhotoUuidByIdOperation>(*m_tls, m_tls->statements.GetPhotoUuidById, String(), id);
}

// ---- id finders ------------------------------------------------------------------------------------

BarcodeId SchemaContext::findBarcodeIdByPhotoId(PhotoId photoId) const {
    if (!photoId.isValid()) return BarcodeId();
    return read_one<FindBarcodeIdByPhotoIdOperation>(*m_tls, m_tls->statements.FindBarcodeIdByPhotoId,
                                                     BarcodeId(), photoId);
}

PhotoId SchemaContext::findPhotoIdByBarcodeId(BarcodeId barcodeId) const {
    if (!barcodeId.isValid()) return PhotoId();
    return read_one<FindPhotoIdByBarcodeIdOperation>(*m_tls, m_tls->statements.FindPhotoIdByBarcodeId,
                                                     PhotoId(), barcodeId);
}

CameraId SchemaContext::findCameraIdByUuid(const string_t& uuid) const {
    if (string_is_empty(uuid)) return CameraId();
    return read_one<FindCameraIdByUuidOperation>(*m_tls, m_tls->statements.FindCameraIdByUuid, CameraId(),
                                                 uuid);
}

// The address identifies a node throughout this schema: updateNode matches its row by it too, so
// this lookup finds the row such an update would change.
NodeId SchemaContext::findNodeIdByAddress(const string_t& address) const {
    if (string_is_empty(address)) return NodeId();
    return read_one<FindNodeIdByAddressOperation>(*m_tls, m_tls->statements.FindNodeIdByAddress, NodeId(),
                                                  address);
}

NodeId SchemaContext::findNodeIdByCameraId(CameraId cameraId) const {
    if (!cameraId.isValid()) return NodeId();
    return read_one<FindNodeIdByCameraIdOperation>(*m_tls, m_tls->statements.FindNodeIdByCameraId, NodeId(),
                                                   cameraId);
}

// Reads the node_id column of the photo's own row and does not visit the nodes table, so the
// returned id is not checked against an existing node.
NodeId SchemaContext::findNodeIdByPhotoId(PhotoId photoId) const {
    if (!photoId.isValid()) return NodeId();
    return read_one<FindNodeIdByPhotoIdOperation>(*m_tls, m_tls->statements.FindNodeIdByPhotoId, NodeId(),
                                                  photoId);
}

CameraId SchemaContext::findCameraIdByPhotoId(PhotoId photoId) const {
    if (!photoId.isValid()) return CameraId();
    return read_one<FindCameraIdByPhotoIdOperation>(*m_tls, m_tls->statements.FindCameraIdByPhotoId,
                                                    CameraId(), photoId);
}

// Both parts are needed, because the persistent id is looked up among one camera's photos only.
// The arguments follow the statement's order: camera as ?1, persistent id as ?2.
PhotoId SchemaContext::findPhotoByCameraAndPersistentId(CameraId cameraId,
                                                        const string_t& persistentId) const {
    if (!cameraId.isValid() || string_is_empty(persistentId)) return PhotoId();
    return read_one<FindPhotoByCameraAndPersistentIdOperation>(
        *m_tls, m_tls->statements.FindPhotoByCameraAndPersistentId, PhotoId(), cameraId, persistentId);
}

PhotoId SchemaContext::findPhotoByCameraAndOriginalPath(CameraId cameraId,
                                                        const string_t& originalPath) const {
    if (!cameraId.isValid() || string_is_empty(originalPath)) return PhotoId();
    return read_one<FindPhotoByCameraAndOriginalPathOperation>(
        *m_tls, m_tls->statements.FindPhotoByCameraAndOriginalPath, PhotoId(), cameraId, originalPath);
}

CameraMetadataId SchemaContext::findCameraMetadataIdByPhotoId(PhotoId photoId) const {
    if (!photoId.isValid()) return CameraMetadataId();
    return read_one<FindCameraMetadataIdByPhotoIdOperation>(
        *m_tls, m_tls->statements.FindCameraMetadataIdByPhotoId, CameraMetadataId(), photoId);
}

PhotoId SchemaContext::findPhotoIdByUuid(const string_t& uuid) const {
    if (string_is_empty(uuid)) return PhotoId();
    return read_one<FindPhotoIdByUuidOperation>(*m_tls, m_tls->statements.FindPhotoIdByUuid, PhotoId(), uuid);
}

// Considers only rows with is_saved = 1, so a photo that has this filename but is not marked as
// saved is not found. When several saved photos share the name, one of them is returned.
PhotoId SchemaContext::findSavedPhotoIdByFilename(const string_t& filename) const {
    if (string_is_empty(filename)) return PhotoId();
    return read_one<FindSavedPhotoIdByFilenameOperation>(*m_tls, m_tls->statements.FindSavedPhotoIdByFilename,
                                                         PhotoId(), filename);
}

// ---- list finders ----------------------------------------------------------------------------------

std::vector<std::pair<CameraId, NodeId>> SchemaContext::findCameraIdsWithNodeId() const {
    return read_all<FindCameraIdsWithNodeIdOperation>(*m_tls, m_tls->statements.FindCameraIdsWithNodeId);
}

std::vector<std::pair<CameraId, CameraStatus>> SchemaContext::findCameraIdsWithStatus() const {
    return read_all<FindCameraIdsWithStatusOperation>(*m_tls, m_tls->statements.FindCameraIdsWithStatus);
}

std::vector<CameraId> SchemaContext::findCameraIdsByNodeId(NodeId nodeId) const {
    if (!nodeId.isValid()) return {};
    return read_all<FindCameraIdsByNodeIdOperation>(*m_tls, m_tls->statements.FindCameraIdsByNodeId, nodeId);
}

std::vector<CameraId> SchemaContext::findCameraIdsByGroup(const string_t& groupName) const {
    if (string_is_empty(groupName)) return {};
    return read_all<FindCameraIdsByGroupOperation>(*m_tls, m_tls->statements.FindCameraIdsByGroup, groupName);
}

// Uses a plain statement rather than one from the catalogue, so the checks that ready() makes
// elsewhere are written out here, around the call that prepares it.
std::vector<NodeId> SchemaContext::findNetworkNodeIds() const {
    Tls& tls = *m_tls;
    if (!tls.isOpen) return {};
    DbStatement& statement = network_node_ids(tls);
    if (!statement.isPrepared()) return {};
    return read_ids<SCHEMATABLE_nodes>(statement);
}

std::vector<std::pair<NodeId, String>> SchemaContext::findNodeIdsWithAddress() const {
    return read_all<FindNodeIdsWithAddressOperation>(*m_tls, m_tls->statements.FindNodeIdsWithAddress);
}

std::vector<std::pair<NodeId, GridNodeStatus>> SchemaContext::findNodeIdsWithStatus() const {
    return read_all<FindNodeIdsWithStatusOperation>(*m_tls, m_tls->statements.FindNodeIdsWithStatus);
}

// Has no filter and so reads a row for every photo; its cost grows with the table.
// findPhotoIdsWithLocationByNodeId is the narrower choice when one node is enough.
std::vector<std::pair<PhotoId, PhotoLocation>> SchemaContext::findPhotoIdsWithLocation() const {
    return read_all<FindPhotoIdsWithLocationOperation>(*m_tls, m_tls->statements.FindPhotoIdsWithLocation);
}

std::vector<std::pair<PhotoId, PhotoLocation>>
SchemaContext::findPhotoIdsWithLocationByNodeId(NodeId nodeId) const {
    if (!nodeId.isValid()) return {};
    return read_all<FindPhotoIdsWithLocationByNodeIdOperation>(
        *m_tls, m_tls->statements.FindPhotoIdsWithLocationByNodeId, nodeId);
}

// Only ids are returned, since the caller already knows the camera and the location. The location
// is bound as given, without a check.
std::vector<PhotoId> SchemaContext::findPhotoIdsByCameraIdLocation(CameraId cameraId,
                                                                   PhotoLocation location) const {
    if (!cameraId.isValid()) return {};
    return read_all<FindPhotoIdsByCameraIdLocationOperation>(
        *m_tls, m_tls->statements.FindPhotoIdsByCameraIdLocation, cameraId, location);
}

// The table is a template argument, so the id type follows from it:
// findRecordIds<SCHEMATABLE_nodes>() gives a vector of NodeId. Both checks are needed because
// table_ids and read_ids make neither.
template <SchemaTable T> std::vector<RecordId<T>> SchemaContext::findRecordIds() const {
    Tls& tls = *m_tls;
    if (!tls.isOpen) return {};
    DbStatement& statement = table_ids(tls, T);
    if (!statement.isPrepared()) return {};
    return read_ids<T>(statement);
}

// The template body lives in this source file, so other files can link only to the instantiations
// listed here. A new table needs its own line, or callers asking for its ids fail at link time.
template std::vector<BarcodeId> SchemaContext::findRecordIds<SCHEMATABLE_barcodes>() const;
template std::vector<RecordId<SCHEMATABLE_camera_group_memberships>>
SchemaContext::findRecordIds<SCHEMATABLE_camera_group_memberships>() const;
template std::vector<RecordId<SCHEMATABLE_camera_groups>>
SchemaContext::findRecordIds<SCHEMATABLE_camera_groups>() const;
template std::vector<CameraMetadataId> SchemaContext::findRecordIds<SCHEMATABLE_camera_metadata>() const;
template std::vector<CameraModelId> SchemaContext::findRecordIds<SCHEMATABLE_camera_models>() const;
template std::vector<RecordId<SCHEMATABLE_camera_preset_settings>>
SchemaContext::findRecordIds<SCHEMATABLE_camera_preset_settings>() const;
template std::vector<RecordId<SCHEMATABLE_camera_presets>>
SchemaContext::findRecordIds<SCHEMATABLE_camera_presets>() const;
template std::vector<CameraPropertyId> SchemaContext::findRecordIds<SCHEMATABLE_camera_properties>() const;
template std::vector<CameraId> SchemaContext::findRecordIds<SCHEMATABLE_cameras>() const;
template std::vector<NodeId> SchemaContext::findRecordIds<SCHEMATABLE_nodes>() const;
template std::vector<PhotoId> SchemaContext::findRecordIds<SCHEMATABLE_photos>() const;

// ---- writers ---------------------------------------------------------------------------------------

BarcodeId SchemaContext::insertBarcode(DbTransaction& transaction, const BarcodeRecord& record) const {
    // Writers assert the fields that identify a row instead of quietly returning an invalid id: an
    // empty one is a mistake in the calling code, whereas an unknown id in a getter is an ordinary
    // case.
    QM_ASSERT_AS(string_not_empty(record.uuid), "string_not_empty(record.uuid)");
    return write<SCHEMATABLE_barcodes, InsertBarcodeOperation>(*m_tls, transaction,
                                                               m_tls->statements.InsertBarcode, record);
}

CameraModelId SchemaContext::insertCameraModel(DbTransaction& transaction,
                                               const CameraModelRecord& record) const {
    QM_ASSERT_AS(string_not_empty(record.make) && string_not_empty(record.model),
                 "string_not_empty(record.make) && string_not_empty(record.model)");
    return write<SCHEMATABLE_camera_models, InsertCameraModelOperation>(
        *m_tls, transaction, m_tls->statements.InsertCameraModel, record);
}

// Convenience form that fills a fresh record, so fields other than make and model keep the
// record's defaults. The assertion on both texts happens in the overload it calls.
CameraModelId SchemaContext::insertCameraModel(DbTransaction& transaction, const string_t& make,
                                               const string_t& model) const {
    CameraModelRecord record;
    record.make = make;
    record.model = model;
    return insertCameraModel(transaction, record);
}

// The record's id and created_at are not written. The database assigns the id, which is returned,
// so the record passed in does not learn it.
NodeId SchemaContext::insertNode(DbTransaction& transaction, const NodeRecord& record) const {
    QM_ASSERT_AS(string_not_empty(record.address), "string_not_empty(record.address)");
    return write<SCHEMATABLE_nodes, InsertNodeOperation>(*m_tls, transaction, m_tls->statements.InsertNode,
                                                         record);
}

// The serial number is not asserted, so it may be empty; the model and the key may not. The
// arguments are passed on in the order in which the operation binds them.
CameraId SchemaContext::insertOrIgnoreCamera(DbTransaction& transaction, CameraModelId modelId,
                                             const string_t& key, const string_t& serialNumber) const {
    QM_ASSERT_AS(modelId.isValid(), "modelId.isValid()");
    QM_ASSERT_AS(string_not_empty(key), "string_not_empty(key)");
    return write<SCHEMATABLE_cameras, InsertOrIgnoreCameraOperation>(
        *m_tls, transaction, m_tls->statements.InsertOrIgnoreCamera, modelId, key, serialNumber);
}

CameraMetadataId SchemaContext::insertOrIgnoreCameraMetadata(DbTransaction& transaction, CameraId cameraId,
                                                             const string_t& name) const {
    QM_ASSERT_AS(cameraId.isValid(), "cameraId.isValid()");
    return write<SCHEMATABLE_camera_metadata, InsertOrIgnoreCameraMetadataOperation>(
        *m_tls, transaction, m_tls->statements.InsertOrIgnoreCameraMetadata, cameraId, name);
}

CameraId SchemaContext::upsertCamera(DbTransaction& transaction, const CameraRecord& record) const {
    QM_ASSERT_AS(string_not_empty(record.uuid), "string_not_empty(record.uuid)");
    return write<SCHEMATABLE_cameras, UpsertCameraOperation>(*m_tls, transaction,
                                                             m_tls->statements.UpsertCamera, record);
}

// Runs the UpsertPhoto statement despite its name. Writing two records with the same uuid leaves
// one row, holding the second record's values, and both calls return the same id.
PhotoId SchemaContext::insertPhoto(DbTransaction& transaction, const PhotoRecord& record) const {
    QM_ASSERT_AS(string_not_empty(record.uuid), "string_not_empty(record.uuid)");
    return write<SCHEMATABLE_photos, InsertPhotoOperation>(*m_tls, transaction, m_tls->statements.UpsertPhoto,
                                                           record);
}

CameraMetadataId SchemaContext::upsertCameraMetadata(DbTransaction& transaction,
                                                     const CameraMetadataRecord& record) const {
    QM_ASSERT_AS(record.camera_id.isValid(), "record.camera_id.isValid()");
    return write<SCHEMATABLE_camera_metadata, UpsertCameraMetadataOperation>(
        *m_tls, transaction, m_tls->statements.UpsertCameraMetadata, record);
}

CameraPropertyId SchemaContext::upsertCameraProperty(DbTransaction& transaction,
                                                     const CameraPropertyRecord& record) const {
    QM_ASSERT_AS(record.camera_id.isValid(), "record.camera_id.isValid()");
    return write<SCHEMATABLE_camera_properties, UpsertCameraPropertyOperation>(
        *m_tls, transaction, m_tls->statements.UpsertCameraProperty, record);
}

// Unlike the writers that assert, this one returns an invalid id quietly when the record has none.
// Nothing is run and the transaction is not marked failed, so the caller can carry on with it.
CameraId SchemaContext::updateCameraState(DbTransaction& transaction, const CameraRecord& record) const {
    if (!record.id.isValid()) return CameraId();
    return write<SCHEMATABLE_cameras, UpdateCameraStateOperation>(
        *m_tls, transaction, m_tls->statements.UpdateCameraState, record);
}

CameraId SchemaContext::updateCamera(DbTransaction& transaction, const CameraRecord& record) const {
    QM_ASSERT_AS(string_not_empty(record.uuid), "string_not_empty(record.uuid)");
    return write<SCHEMATABLE_cameras, UpdateCameraOperation>(*m_tls, transaction,
                                                             m_tls->statements.UpdateCamera, record);
}

// The row is found by record.address and not by record.id, which the statement does not use. The
// address itself is absent from the SET list, so a node cannot be given a new address through this
// method.
NodeId SchemaContext::updateNode(DbTransaction& transaction, const NodeRecord& record) const {
    QM_ASSERT_AS(string_not_empty(record.address), "string_not_empty(record.address)");
    return write<SCHEMATABLE_nodes, UpdateNodeOperation>(*m_tls, transaction, m_tls->statements.UpdateNode,
                                                         record);
}

// Writes the single transfer_rate column, so the node's other columns keep their stored values,
// whereas updateNode would replace them from a record.
NodeId SchemaContext::updateNodeTransferRate(DbTransaction& transaction, NodeId nodeId, float rate) const {
    QM_ASSERT_AS(nodeId.isValid(), "nodeId.isValid()");
    return write<SCHEMATABLE_nodes, UpdateNodeTransferRateOperation>(
        *m_tls, transaction, m_tls->statements.UpdateNodeTransferRate, nodeId, rate);
}

// Only the photo id is asserted. The node id is passed to the binding as it is, valid or not.
PhotoId SchemaContext::updatePhotoNodeId(DbTransaction& transaction, PhotoId photoId, NodeId nodeId) const {
    QM_ASSERT_AS(photoId.isValid(), "photoId.isValid()");
    return write<SCHEMATABLE_photos, UpdatePhotoNodeIdOperation>(
        *m_tls, transaction, m_tls->statements.UpdatePhotoNodeId, photoId, nodeId);
}

PhotoId SchemaContext::updatePhotoLocation(DbTransaction& transaction, PhotoId photoId,
                                           PhotoLocation location, bool isSaved) const {
    QM_ASSERT_AS(photoId.isValid(), "photoId.isValid()");
    return write<SCHEMATABLE_photos, UpdatePhotoLocationOperation>(
        *m_tls, transaction, m_tls->statements.UpdatePhotoLocation, photoId, location, isSaved);
}

// The statement names the nodes table alone. References to the node held by cameras and photos are
// the business of clearNodeReferences, which this method does not call.
void SchemaContext::deleteNode(DbTransaction& transaction, NodeId nodeId) const {
    if (!nodeId.isValid()) return;
    write<SCHEMATABLE_nodes, DeleteNodeOperation>(*m_tls, transaction, m_tls->statements.DeleteNode, nodeId);
}

// Sets node_id to NULL in the cameras and photos that point at the node; the node's own row stays.
// Both updates use the caller's transaction, so they are committed or rolled back together.
void SchemaContext::clearNodeReferences(DbTransaction& transaction, NodeId nodeId) const {
    if (!nodeId.isValid()) return;
    // One operation class serves both statements, as each takes just the node id as ?1. The
    // returned ids are ignored, since neither text has a RETURNING clause and many rows may
    // change.
    write<SCHEMATABLE_cameras, ClearNodeIdOperation>(*m_tls, transaction, m_tls->statements.ClearCameraNodeId,
                                                     nodeId);
    write<SCHEMATABLE_photos, ClearNodeIdOperation>(*m_tls, transaction, m_tls->statements.ClearPhotoNodeId,
                                                    nodeId);
}

} // namespace qm
