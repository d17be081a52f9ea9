/*
 * One list macro is the single source for the statement fields and for their release, so a query
 * added to the list gets both at once. A struct expands the list twice: first to declare one
 * object per query, then inside release() to let go of each of them. The shown callers are the
 * thread's close path, which runs release() after the radio has left and before the connection
 * closes, and SchemaContext::releaseStatements, which runs it while the connection stays open. The
 * struct has no lock of its own and relies on living in thread-local state.
 */
#pragma once
// The prepared statements of one thread's schema context: one object per query of the catalogue,
// each prepared on the thread's connection the first time it is needed and released when the
// connection closes (release before close: SQLite refuses to close a connection with statements).
// Touched only by the owning thread.

#include "qm/db/sqlite.h"
#include "qm/schema/queries_barcodes.h"
#include "qm/schema/queries_cameradata.h"
#include "qm/schema/queries_cameras.h"
#include "qm/schema/queries_nodes.h"
#include "qm/schema/queries_photos.h"

namespace qm {

// The catalogue's statements in their slot order, followed by the plain statements.
#define QM_SCHEMA_STATEMENTS(X)                                                                              \
    X(GetBarcode)                                                                                            \
    X(GetCamera)                                                                                             \
    X(FindCameraByPhotoId)                                                                                   \
    X(FindCameraByKey)                                                                                       \
    X(GetCameraModel)                                                                                        \
    X(GetCameraProperty)                                                                                     \
    X(GetNode)                                                                                               \
    X(GetPhoto)                                                                                              \
    X(FindPhotoByBarcodeId)                                                                                  \
    X(FindPhotoByUuid)                                                                                       \
    X(FindPhotoIdsWithLocation)                                                                              \
    X(FindPhotoIdsWithLocationByNodeId)                                                                      \
    X(FindPhotoIdsByCameraIdLocation)                                                                        \
    X(FindPhotoByCameraAndPersistentId)                                                                      \
    X(FindPhotoByCameraAndOriginalPath)                                                                      \
    X(FindBarcodeIdByPhotoId)                                                                                \
    X(FindPhotoIdByBarcodeId)                                                                                \
    X(FindCameraIdByUuid)                                                                                    \
    X(FindCameraIdByPhotoId)                                                                                 \
    X(FindCameraIdsWithNodeId)                                                                               \
    X(FindCameraMetadataWithUuid)                                                                            \
    X(FindCameraTriggerIndexWithUuid)                                                                        \
    X(FindCameraIdsWithStatus)                                                                               \
    X(FindCameraIdsByNodeId)                                                                                 \
    X(FindCameraIdsByGroup)                                                                                  \
    X(FindNodeIdsWithAddress)                                                                                \
    X(FindNodeIdsWithStatus)                                                                                 \
    X(FindNodeIdByAddress)                                                                                   \
    X(FindNodeIdByCameraId)                                                                                  \
    X(FindNodeIdByPhotoId)                                                                                   \
    X(FindPhotoIdByUuid)                                                                                     \
    X(FindSavedPhotoIdByFilename)                                                                            \
    X(GetCameraKeyById)                                                                                      \
    X(GetNodeAddressById)                                                                                    \
    X(GetPhotoUuidById)                                                                                      \
    X(FindCameraMetadataByCameraId)                                                                          \
    X(FindCameraMetadataByCameraUuid)                                                                        \
    X(FindCameraMetadataByPhotoId)                                                                           \
    X(FindCameraMetadataIdByPhotoId)                                                                         \
    X(FindCameraModelByCameraId)                                                                             \
    X(FindCameraPropertiesByCameraId)                                                                        \
    X(FindCameraPropertyByCameraId)                                                                          \
    X(InsertBarcode)                                                                                         \
    X(InsertOrIgnoreCamera)                                                                                  \
    X(InsertOrIgnoreCameraMetadata)                                                                          \
    X(InsertCameraModel)                                                                                     \
    X(InsertNode)                                                                                            \
    X(UpsertCamera)                                                                                          \
    X(UpsertCameraMetadata)                                                                                  \
    X(UpsertCameraProperty)                                                                                  \
    X(UpsertPhoto)                                                                                           \
    X(UpdateCamera)                                                                                          \
    X(UpdateCameraState)                                                                                     \
    X(UpdateNode)                                                                                            \
    X(UpdateNodeTransferRate)                                                                                \
    X(DeleteNode)                                                                                            \
    X(ClearCameraNodeId)                                                                                     \
    X(ClearPhotoNodeId)                                                                                      \
    X(UpdatePhotoNodeId)                                                                                     \
    X(UpdatePhotoLocation)

// Lives as a member of SchemaContext::Tls, declared after the connection. C++ destroys members in
// reverse order, so these objects are destroyed before the connection object, which matches the
// order the explicit close path uses. A statement added as a plain field, outside the list macro,
// also needs its own line in release(), or it would still be held when the connection is asked to
// close.
struct SchemaStatements {
// Pastes the list entry onto the word Statement to get the type and uses the bare entry as the
// field name: X(GetBarcode) becomes "GetBarcodeStatement GetBarcode;". An entry therefore compiles
// only if one of the included query headers declares a type of exactly that name. The semicolon
// belongs to the macro because the list puts nothing between its entries.
#define QM_SCHEMA_STATEMENT_FIELD(Name) Name##Statement Name;
    // Declares the fields in list order, and release() walks the same list, so reordering the
    // entries changes the declaration order and the release order together.
    QM_SCHEMA_STATEMENTS(QM_SCHEMA_STATEMENT_FIELD)
#undef QM_SCHEMA_STATEMENT_FIELD
    DbStatement networkNodeIds;
    // One slot for each table value from 0 to SCHEMATABLE_Count - 1, the same range that
    // SchemaContext::open walks when it registers the tables. A table added before the count
    // enlarges the array and, through the range loop in release(), is released without further
    // edits.
    DbStatement tableIds[SCHEMATABLE_Count];

    // Releases every statement in field order; unprepared ones release trivially.
    void release() {
// Turns X(GetBarcode) into "GetBarcode.release();", so every type named by the list must offer a
// release() that can be called without arguments. The helper macro is undefined again right after
// its use, which keeps it out of the sources that include this header.
#define QM_SCHEMA_STATEMENT_RELEASE(Name) Name.release();
        // Only the statements are let go here; the objects themselves stay as fields of the
        // struct, which is why this can run while the thread's state lives on.
        QM_SCHEMA_STATEMENTS(QM_SCHEMA_STATEMENT_RELEASE)
#undef QM_SCHEMA_STATEMENT_RELEASE
        networkNodeIds.release();
        // Iterates by reference: the release has to act on the array's own elements, not on copies
        // of them.
        for (DbStatement& statement : tableIds)
            statement.release();
    }
};

} // namespace qm
