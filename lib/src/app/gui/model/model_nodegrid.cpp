// The node table model: the cells of one node read with one query, formatted and cached by id.

#include "qm/app/gui/model/model_nodegrid.h"

#include "app/gui/model/model_support.h"
#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_gridactions.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/grid/grid.h"
#include "qm/schema/schema_context.h"

#include <unordered_set>

namespace qm {

namespace {

// Turns node rows of the catalogue into table cells. data() asks for the cached row of a node id;
// loadRow fills such a row with one query, formatting the values and keeping the status enum aside
// for the icon. Changes to cameras and photos come in as ids, which mapToOwnIds turns into the ids
// of the nodes whose counts they affect. Edits leave through the grid actions table instead of
// being written here. The header texts follow the order of the NODEGRIDCOLUMN values, since a
// section number indexes them.
const char* const kNodeHeaders[NODEGRIDCOLUMN_Count] = {
    QT_TR_NOOP("Status"),    QT_TR_NOOP("Name"),      QT_TR_NOOP("Address"),    QT_TR_NOOP("Mode"),
    QT_TR_NOOP("Cameras"),   QT_TR_NOOP("Connected"), QT_TR_NOOP("Photos"),     QT_TR_NOOP("TX Rate"),
    QT_TR_NOOP("Bandwidth"), QT_TR_NOOP("Latency"),   QT_TR_NOOP("Disk Space"), QT_TR_NOOP("Memory Usage"),
    QT_TR_NOOP("Version"),   QT_TR_NOOP("Platform"),  QT_TR_NOOP("Clock"),      QT_TR_NOOP("Up Time"),
};

// The result columns of the row query.
enum : int {
    // The order must be that of the SELECT list in kSelectNodeRow: the connected count is result
    // column 4 there, while the camera and photo counts come last as 15 and 16.
    QUERY_Status,
    QUERY_Name,
    QUERY_Address,
    QUERY_NetworkMode,
    QUERY_Connected,
    QUERY_TransferRate,
    QUERY_MpsIn,
    QUERY_MpsOut,
    QUERY_Ping,
    QUERY_DiskSpace,
    QUERY_MemUsage,
    QUERY_Version,
    QUERY_Platform,
    QUERY_Offset,
    QUERY_InitMs,
    QUERY_Cameras,
    QUERY_Photos,
};

// A camera counts as connected when its status is Ready, Busy or Error: a node with three cameras,
// one of them in another status, gives 3 cameras and 2 connected. The counts are subqueries, so a
// node without cameras or photos still gives a row, with zeros.
const char* const kSelectNodeRow =
    "SELECT n.status, n.name, n.address, n.network_mode,"
    " (SELECT COUNT(*) FROM cameras c WHERE c.node_id = n.id AND c.status IN ('Ready', 'Busy', 'Error'))"
    " AS num_connected,"
    " n.transfer_rate, n.mps_in, n.mps_out, n.ping, n.disk_space, n.mem_usage, n.version, n.platform,"
    " n.offset_from_localtime_ms, n.init_ms,"
    " (SELECT COUNT(*) FROM cameras c WHERE c.node_id = n.id) AS num_cameras,"
    " (SELECT COUNT(*) FROM photos p WHERE p.node_id = n.id) AS num_photos"
    " FROM nodes n WHERE n.id = ?";
const char* const kSelectByCamera = "SELECT node_id FROM cameras WHERE id = ?";
const char* const kSelectNodeByPhoto = "SELECT node_id FROM photos WHERE id = ?";

// Whether the column holds a value (not NULL) that can be read.
bool has_value(const DbOperation& operation, int column) {
    // A failed check counts as no value, so callers leave the cell at its default.
    const Result<bool> null = operation.isNull(column);
    return null.ok && !null.value;
}

QVariant node_status_icon(GridNodeStatus status) {
    switch (status) {
    case GRIDNODESTATUS_Disconnected:
        return model_icon(":/icons/v4/network.svg");
    case GRIDNODESTATUS_Ready:
        return model_icon(":/icons/v4/status.svg");
    case GRIDNODESTATUS_Error:
        return model_icon(":/icons/v4/status-busy.svg");
    case GRIDNODESTATUS_Pending:
    case GRIDNODESTATUS_Busy:
        return model_icon(":/icons/v4/status-away.svg");
    default:
        return QVariant();
    }
}

} // namespace

NodeGridModel::NodeGridModel(QObject* parent) : SqliteModel(SCHEMATABLE_nodes, NODEGRIDCOLUMN_Count, parent) {
    GUIApplication* gui = AppContext().gui(); // asserted by the accessor
    SchemaContext schema;
    if (schema.isOpen()) {
        // Without an open catalogue the statements stay unprepared, and loadRow then leaves its
        // defaults in place.
        DbConnection& connection = schema.connection();
        m_selectRow.prepare(connection, String(kSelectNodeRow));
        m_selectByCamera.prepare(connection, String(kSelectByCamera));
        m_selectByPhoto.prepare(connection, String(kSelectNodeByPhoto));
    }
    // Camera and photo changes matter because a node's row holds counts over both tables.
    for (const SchemaTable table : {SCHEMATABLE_cameras, SCHEMATABLE_photos})
        schema.radio().addListener(this, table);
    if (gui) connect(gui, &GUIApplication::warningsUpdated, this, &NodeGridModel::warningsUpdated);
}

NodeGridModel::~NodeGridModel() {
    for (DbStatement* statement : {&m_selectRow, &m_selectByCamera, &m_selectByPhoto})
        statement->release();
    m_cache.clear();
}

// Needs row.id set by the caller. Every cell gets a default first, so each early return below
// leaves a complete row: blank texts, zero counts and the Disconnected status.
void NodeGridModel::loadRow(Row& row) const {
    row.status = GRIDNODESTATUS_Disconnected;
    for (u32 column = 0; column < NODEGRIDCOLUMN_Count; ++column)
        row.cells[column] = QString();
    // Counts are ints and not text, so they compare as numbers: 9 sorts before 10.
    for (const u32 column : {NODEGRIDCOLUMN_Cameras, NODEGRIDCOLUMN_Connected, NODEGRIDCOLUMN_Photos})
        row.cells[column] = 0;

    if (!m_selectRow.isPrepared()) return;
    DbOperation operation(m_selectRow);
    if (!operation.bindInt64(1, row.id)) return;
    const Result<DbOperation::State> step = operation.step();
    if (!step.ok || step.value != DbOperation::RowReady) return;

    const auto text = [&](u32 column, int queryColumn) {
        if (!has_value(operation, queryColumn)) return;
        const Result<std::string_view> value = operation.getText(queryColumn);
        if (value.ok)
            row.cells[column] = QString::fromUtf8(value.value.data(), qsizetype(value.value.size()));
    };
    // No NULL test is needed, as COUNT gives 0 and not NULL when nothing matches.
    const auto count = [&](u32 column, int queryColumn) {
        const Result<int> value = operation.getInt(queryColumn);
        if (value.ok) row.cells[column] = value.value;
    };

    if (has_value(operation, QUERY_Status)) {
        const Result<String> status = operation.getString(QUERY_Status);
        if (status.ok) {
            // The enum picks the icon, while the cell shows the stored text as it is.
            row.status = GridNodeStatus_from_string(status.value);
            row.cells[NODEGRIDCOLUMN_Status] = QString::fromUtf8(string_cstr(status.value));
        }
    }
    text(NODEGRIDCOLUMN_Name, QUERY_Name);
    text(NODEGRIDCOLUMN_Address, QUERY_Address);
    text(NODEGRIDCOLUMN_Mode, QUERY_NetworkMode);
    count(NODEGRIDCOLUMN_Cameras, QUERY_Cameras);
    count(NODEGRIDCOLUMN_Connected, QUERY_Connected);
    count(NODEGRIDCOLUMN_Photos, QUERY_Photos);

    if (has_value(operation, QUERY_TransferRate)) {
        const Result<float> rate = operation.getFloat(QUERY_TransferRate);
        if (rate.ok) row.cells[NODEGRIDCOLUMN_TxRate] = QString::asprintf("%.2f MB/s", double(rate.value));
    }
    // The sum needs both directions: 1.25 in and 0.50 out give "1.75 MB/s", but with one of them
    // NULL the cell stays blank.
    if (has_value(operation, QUERY_MpsIn) && has_value(operation, QUERY_MpsOut)) {
        const Result<float> in = operation.getFloat(QUERY_MpsIn);
        const Result<float> out = operation.getFloat(QUERY_MpsOut);
        if (in.ok && out.ok)
            row.cells[NODEGRIDCOLUMN_Bandwidth] =
                QString::asprintf("%.2f MB/s", double(in.value + out.value));
    }
    if (has_value(operation, QUERY_Ping)) {
        const Result<int> ping = operation.getInt(QUERY_Ping);
        if (ping.ok) row.cells[NODEGRIDCOLUMN_Latency] = QString::asprintf("%d ms", ping.value);
    }
    // Bytes are divided by 1024 cubed, so 1610612736 gives "1.50 GB".
    if (has_value(operation, QUERY_DiskSpace)) {
        const Result<long long> disk = operation.getInt64(QUERY_DiskSpace);
        if (disk.ok)
            row.cells[NODEGRIDCOLUMN_DiskSpace] =
                QString::asprintf("%.2f GB", double(disk.value) / 1073741824.0);
    }
    // Memory is divided by 1024 squared instead, so 52428800 gives "50.00 MB".
    if (has_value(operation, QUERY_MemUsage)) {
        const Result<long long> memory = operation.getInt64(QUERY_MemUsage);
        if (memory.ok)
            row.cells[NODEGRIDCOLUMN_MemoryUsage] =
                QString::asprintf("%.2f MB", double(memory.value) / 1048576.0);
    }
    text(NODEGRIDCOLUMN_Version, QUERY_Version);
    text(NODEGRIDCOLUMN_Platform, QUERY_Platform);
    if (has_value(operation, QUERY_Offset)) {
        const Result<long long> offset = operation.getInt64(QUERY_Offset);
        if (offset.ok) row.cells[NODEGRIDCOLUMN_Clock] = model_format_clock(offset.value);
    }
    if (has_value(operation, QUERY_InitMs)) {
        const Result<long long> init = operation.getInt64(QUERY_InitMs);
        // A start time of 0 counts as not set. The duration is taken from the clock at load time,
        // so a cached row keeps it until it is loaded again.
        if (init.ok && init.value != 0) {
            String upTime;
            time_format_duration(time_now_ms() - init.value, TimeUnit::Milliseconds, upTime);
            row.cells[NODEGRIDCOLUMN_UpTime] = QString::fromUtf8(string_cstr(upTime));
        }
    }
}

QVariant NodeGridModel::data(const QModelIndex& index, int role) const {
    if (!isCell(index)) return QVariant();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return cachedRow(rowId(index.row())).cells[index.column()];
    case Qt::DecorationRole:
        if (index.column() != NODEGRIDCOLUMN_Status) return QVariant();
        return node_status_icon(cachedRow(rowId(index.row())).status);
    case Qt::TextAlignmentRole:
        return kCellAlignment;
    case Qt::UserRole:
        return gui_id_variant<SCHEMATABLE_nodes>(rowId(index.row()));
    default:
        return QVariant();
    }
}

// Accepts only a non-empty text for the Name column. The rename is handed to the grid action and
// the cached row is left alone here, so true means that the request was passed on, not that the
// name has changed.
bool NodeGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!isCell(index) || role != Qt::EditRole) return false;
    const QString text = value.toString();
    if (text.isEmpty()) return false;
    const String name(text.toUtf8().constData());
    if (index.column() != NODEGRIDCOLUMN_Name) return false;
    model_grid_actions().rename_node(AppContext().grid(), NodeId::normalised(rowId(index.row())), name);
    emit dataChanged(index, index, {});
    return true;
}

QVariant NodeGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // While the version warning is set, the Version header gets an icon and a tooltip; with no
    // warning these roles go to columnHeader like the others.
    if ((role == Qt::DecorationRole || role == Qt::ToolTipRole) && orientation == Qt::Horizontal &&
        section == NODEGRIDCOLUMN_Version &&
        grid_warnings(AppContext().grid()).flags[GRIDWARNING_NodeVersion] != 0)
        return role == Qt::DecorationRole ? model_icon(":/icons/v4/exclamation.svg")
                                          : QVariant(tr("A ready network node runs another program version"));
    return columnHeader(section, orientation, role, [&] { return tr(kNodeHeaders[section]); });
}

Qt::ItemFlags NodeGridModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags result = QAbstractTableModel::flags(index);
    if (!isCell(index)) return result;
    // Must agree with setData, which takes edits in this column alone.
    if (index.column() == NODEGRIDCOLUMN_Name) result |= Qt::ItemIsEditable;
    return result;
}

NodeId NodeGridModel::idFromIndex(const QModelIndex& index) {
    return indexId<SCHEMATABLE_nodes>(index);
}

// Only the Version header depends on a warning, so that one section is announced.
void NodeGridModel::warningsUpdated() {
    emit headerDataChanged(Qt::Horizontal, NODEGRIDCOLUMN_Version, NODEGRIDCOLUMN_Version);
}

void NodeGridModel::clearCache() {
    m_cache.clear();
}

void NodeGridModel::dropCachedRows(const std::vector<s64>& ids) {
    m_cache.drop(ids);
}

// Tells which node rows a change in another table affects, by running the matching lookup for the
// changed ids; a table that is not handled gives an empty list.
std::vector<s64> NodeGridModel::mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) {
    std::vector<s64> found;
    switch (table) {
    case SCHEMATABLE_cameras:
        model_collect_ids(m_selectByCamera, ids, found);
        break;
    case SCHEMATABLE_photos:
        model_collect_ids(m_selectByPhoto, ids, found);
        break;
    default:
        return found;
    }
    // Each node once; a NULL node id reads as 0 and names no node.
    std::unordered_set<s64> seen;
    // With found holding 7, 0, 7 and 3, the result is 7 and 3, in the order found.
    std::vector<s64> own;
    for (const s64 id : found)
        if (id > 0 && seen.insert(id).second) own.push_back(id);
    return own;
}

} // namespace qm
