// The selections and signals of the user commands.

#include "qm/app/gui/gui_actions.h"

#include "qm/core/log.h"
#include "qm/app/gui/model/model_barcodegrid.h"
#include "qm/app/gui/model/model_cameragrid.h"
#include "qm/app/gui/model/model_nodegrid.h"
#include "qm/app/gui/model/model_photogrid.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"

#include <mutex>

namespace qm {

namespace {

constexpr const char* SQL_BarcodeInfo = "SELECT info FROM barcodes WHERE id = ?1";
// The inner join returns no row for a barcode whose photo_id matches no photo. Code that reads the
// columns by number depends on the order given here.
constexpr const char* SQL_BarcodePhoto = "SELECT p.id, p.name, p.is_image, p.location, p.is_saved\n"
                                         "FROM barcodes b INNER JOIN photos p ON b.photo_id = p.id\n"
                                         "WHERE b.id = ?1";
// Sorting by id keeps the row order stable, which SQL does not promise without it.
constexpr const char* SQL_NetworkNodes = "SELECT id FROM nodes WHERE is_network = 1 ORDER BY id";

// The list rule shared by barcodes, nodes and photos. No row: mode `none` with id -1; one row: Single
// with that row's id, whatever it is; more rows: Multiple with the valid ids in row order and the
// first of them as the single id (-1 when no row gave one).
template <typename Selection, typename Id, typename Mode>
void select_list(Selection& selection, Id Selection::*single, std::vector<Id> Selection::*list,
                 Mode Selection::*mode, Mode none, Mode one, Mode many, const QModelIndexList& rows,
                 Id (*read)(const QModelIndex&)) {
    (selection.*list).clear();
    if (rows.isEmpty()) {
        // Barcodes and nodes pass their Single mode as none, so for them an empty selection reads
        // as Single with a default id.
        selection.*mode = none;
        selection.*single = Id();
        return;
    }
    if (rows.size() == 1) {
        selection.*mode = one;
        selection.*single = read(rows.front());
        return;
    }
    selection.*mode = many;
    selection.*single = Id();
    // Rows without a valid id are dropped: rows giving 7, an invalid id and 9 leave the list {7,
    // 9} and the single id 7. The mode stays Multiple even if fewer than two ids remain.
    for (const QModelIndex& row : rows) {
        const Id id = read(row);
        if (id.isValid()) (selection.*list).push_back(id);
    }
    if (!(selection.*list).empty()) selection.*single = (selection.*list).front();
}

// Qt's string-based queued connections find argument types by name, so the name has to match the
// spelling in the signal's signature.
template <typename T> void register_alias(const char* name) {
    qRegisterMetaType<T>(name);
}

} // namespace

// Can be called from several places and threads. The first caller registers and the others wait in
// call_once, so the types are known to Qt once this returns.
void actions_register_metatypes() {
    static std::once_flag once;
    std::call_once(once, [] {
        gui_register_metatypes();
        register_alias<BarcodeId>("qm::BarcodeId");
        register_alias<CameraId>("qm::CameraId");
        register_alias<NodeId>("qm::NodeId");
        register_alias<PhotoId>("qm::PhotoId");
        register_alias<string_t>("qm::string_t");
        register_alias<Orientation>("qm::Orientation");
        register_alias<GridNetworkMode>("qm::GridNetworkMode");
        // QModelIndexList is another name for QList<QModelIndex>, and signatures written with it
        // need that name registered too.
        register_alias<QList<QModelIndex>>("QModelIndexList");
    });
}

// Writes exactly one byte. The reading operator has to use the same width, or everything after it
// in the stream is read from the wrong place.
QDataStream& operator<<(QDataStream& stream, Orientation value) {
    return stream << qint8(value);
}

QDataStream& operator>>(QDataStream& stream, Orientation& value) {
    qint8 byte = 0;
    stream >> byte;
    // Going through u8 undoes the sign: a value of 200 is written as -56 and comes back as 200. If
    // the read fails, byte is 0 and so is the value.
    value = Orientation(u8(byte));
    return stream;
}

QDataStream& operator<<(QDataStream& stream, GridNetworkMode value) {
    return stream << qint8(value);
}

// Mirrors the one-byte form written above, with the same way back through u8.
QDataStream& operator>>(QDataStream& stream, GridNetworkMode& value) {
    qint8 byte = 0;
    stream >> byte;
    value = GridNetworkMode(u8(byte));
    return stream;
}

Actions::Actions(QObject* parent) : QObject(parent) {
    actions_register_metatypes();
    // The statements belong to this thread's connection, opened here when it is not open yet.
    SchemaContext schema(true);
    if (!schema.isOpen()) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App,
                   "actions: the catalogue is not open on this thread; its statements stay unprepared");
        // The object stays in use after this return: the selection methods below do not touch the
        // three statements.
        return;
    }
    DbConnection& connection = schema.connection();
    m_barcodeInfoStatement.prepare(connection, string_make(SQL_BarcodeInfo));
    m_barcodePhotoStatement.prepare(connection, string_make(SQL_BarcodePhoto));
    m_networkNodesStatement.prepare(connection, string_make(SQL_NetworkNodes));
}

Actions::~Actions() {
    // Also runs after the constructor's early return, so release() has to accept a statement that
    // was never prepared.
    m_barcodeInfoStatement.release();
    m_barcodePhotoStatement.release();
    m_networkNodesStatement.release();
    m_barcodeSelection.clear();
    m_cameraSelection.clear();
    m_nodeSelection.clear();
    m_photoSelection.clear();
}

// Callers fill m_cameraSelection first. With a valid id the node selection is set before either
// signal goes out, so a directly connected slot finds cameras and nodes in step. With an invalid
// id the node selection stays as it was and only the camera signal is sent.
void Actions::followCamera() {
    if (m_cameraSelection.cameraId.isValid()) {
        m_nodeSelection.mode = NODESELECTION_Single;
        m_nodeSelection.nodeId = SchemaContext().findNodeIdByCameraId(m_cameraSelection.cameraId);
        m_nodeSelection.nodeIds.clear();
        emit nodeSelectionChanged();
    }
    emit cameraSelectionChanged();
}

// Changes the leading camera but keeps the mode and group, and leaves the node selection alone.
// Any other mode, such as Multiple, goes through selectCamera, which drops the list, switches to
// Single and also moves the node selection.
void Actions::setPrimaryCamera(CameraId cameraId) {
    switch (m_cameraSelection.mode) {
    case CAMERASELECTION_Single:
    case CAMERASELECTION_Group:
    case CAMERASELECTION_All:
        m_cameraSelection.cameraId = cameraId;
        emit cameraSelectionChanged();
        return;
    default:
        selectCamera(cameraId);
        return;
    }
}

void Actions::selectBarcode(BarcodeId barcodeId) {
    m_barcodeSelection.mode = BARCODESELECTION_Single;
    m_barcodeSelection.barcodeId = barcodeId;
    m_barcodeSelection.barcodeIds.clear();
    // Emitted last because directly connected slots run inside the emit and read the selection. It
    // is sent even when the same barcode is chosen again.
    emit barcodeSelectionChanged();
}

void Actions::selectBarcodeList(const QModelIndexList& selection) {
    select_list(m_barcodeSelection, &BarcodeSelection::barcodeId, &BarcodeSelection::barcodeIds,
                &BarcodeSelection::mode, BARCODESELECTION_Single, BARCODESELECTION_Single,
                BARCODESELECTION_Multiple, selection, &BarcodeGridModel::idFromIndex);
    emit barcodeSelectionChanged();
}

void Actions::selectCamera(CameraId cameraId) {
    m_cameraSelection.mode = CAMERASELECTION_Single;
    m_cameraSelection.cameraId = cameraId;
    m_cameraSelection.cameraIds.clear();
    m_cameraSelection.group = String();
    followCamera();
}

// The mode alone stands for the whole set, so cameraIds stays empty. The id passed in is the
// leading camera, whose node followCamera selects.
void Actions::selectAllCameras(CameraId cameraId) {
    m_cameraSelection.mode = CAMERASELECTION_All;
    m_cameraSelection.cameraId = cameraId;
    m_cameraSelection.cameraIds.clear();
    m_cameraSelection.group = String();
    followCamera();
}

// Group mode is described by its name, not by a list of ids, so cameraIds is empty here too.
void Actions::selectCameraGroup(const string_t& group, CameraId cameraId) {
    m_cameraSelection.mode = CAMERASELECTION_Group;
    m_cameraSelection.cameraId = cameraId;
    m_cameraSelection.cameraIds.clear();
    m_cameraSelection.group = String(group);
    followCamera();
}

void Actions::selectCameraList(const QModelIndexList& selection) {
    // Clearing the cameras leaves the node selection as it was, just as followCamera does for an
    // invalid id.
    if (selection.isEmpty()) {
        m_cameraSelection.mode = CAMERASELECTION_Single;
        m_cameraSelection.cameraId = CameraId();
        m_cameraSelection.cameraIds.clear();
        m_cameraSelection.group = String();
        emit cameraSelectionChanged();
        return;
    }
    if (selection.size() == 1) {
        selectCamera(CameraGridModel::idFromIndex(selection.front()));
        return;
    }
    m_cameraSelection.mode = CAMERASELECTION_Multiple;
    // Unlike select_list, this takes the first row's id as it is. Rows giving an invalid id, 4 and
    // 5 leave cameraId invalid with {4, 5} in the list, and followCamera then keeps the current
    // node.
    m_cameraSelection.cameraId = CameraGridModel::idFromIndex(selection.front());
    m_cameraSelection.cameraIds.clear();
    m_cameraSelection.group = String();
    for (const QModelIndex& row : selection) {
        const CameraId id = CameraGridModel::idFromIndex(row);
        if (id.isValid()) m_cameraSelection.cameraIds.push_back(id);
    }
    followCamera();
}

// The link between the selections runs one way: choosing a camera moves the node selection, but
// choosing a node leaves the camera selection unchanged.
void Actions::selectNode(NodeId nodeId) {
    m_nodeSelection.mode = NODESELECTION_Single;
    m_nodeSelection.nodeId = nodeId;
    m_nodeSelection.nodeIds.clear();
    emit nodeSelectionChanged();
}

void Actions::selectNodeList(const QModelIndexList& selection) {
    select_list(m_nodeSelection, &NodeSelection::nodeId, &NodeSelection::nodeIds, &NodeSelection::mode,
                NODESELECTION_Single, NODESELECTION_Single, NODESELECTION_Multiple, selection,
                &NodeGridModel::idFromIndex);
    emit nodeSelectionChanged();
}

void Actions::selectPhoto(PhotoId photoId) {
    m_photoSelection.mode = PHOTOSELECTION_Single;
    m_photoSelection.photoId = photoId;
    m_photoSelection.photoIds.clear();
    emit photoSelectionChanged();
}

void Actions::selectPhotoList(const QModelIndexList& selection) {
    // Photos have a None mode of their own, so no rows can be told apart from a single row with an
    // invalid id.
    select_list(m_photoSelection, &PhotoSelection::photoId, &PhotoSelection::photoIds, &PhotoSelection::mode,
                PHOTOSELECTION_None, PHOTOSELECTION_Single, PHOTOSELECTION_Multiple, selection,
                &PhotoGridModel::idFromIndex);
    emit photoSelectionChanged();
}

} // namespace qm
