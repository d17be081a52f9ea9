// The camera table model: the cells of one camera read with two lookups (the camera, then its settings
// at the first look at one of them) and cached by id.

#include "qm/app/gui/model/model_cameragrid.h"

#include "app/gui/gui_shared.h"

#include "app/gui/model/model_support.h"
#include "qm/app/app_context.h"
#include "qm/app/gui/gui_application.h"
#include "qm/app/gui/model/model_gridactions.h"
#include "qm/camera/camera.h"
#include "qm/core/string.h"
#include "qm/grid/grid.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/selections.h"

#include <iterator>
#include <string>
#include <string_view>

namespace qm {

namespace {

// Feeds the camera table and passes edits on to the grid. A row is read in two steps and cached by
// id: loadRow reads the camera's own cells, and rowWithSettings adds the settings when data or
// flags first needs one. Changes in metadata, nodes, models and properties are mapped by
// mapToOwnIds to the cameras that show them. Edits go out through the grid actions and do not
// write the cached cells. The setting columns form one unbroken range, in the order of
// kColumnProperties, on which the conversions between column and property rest.
const char* const kCameraHeaders[CAMERAGRIDCOLUMN_Count] = {
    QT_TR_NOOP("Status"),      QT_TR_NOOP("Name"),        QT_TR_NOOP("Group"),
    QT_TR_NOOP("Node"),        QT_TR_NOOP("Make"),        QT_TR_NOOP("Model"),
    QT_TR_NOOP("Serial"),      QT_TR_NOOP("Power"),       QT_TR_NOOP("USB Rate"),
    QT_TR_NOOP("Batch"),       QT_TR_NOOP("Live View"),   QT_TR_NOOP("Aperture"),
    QT_TR_NOOP("Shutter"),     QT_TR_NOOP("ISO"),         QT_TR_NOOP("Exp +/-"),
    QT_TR_NOOP("Quality"),     QT_TR_NOOP("Program"),     QT_TR_NOOP("Metering"),
    QT_TR_NOOP("WB"),          QT_TR_NOOP("Colour Temp"), QT_TR_NOOP("Focus"),
    QT_TR_NOOP("Drive"),       QT_TR_NOOP("Storage"),     QT_TR_NOOP("MLU"),
    QT_TR_NOOP("Pixel Shift"), QT_TR_NOOP("Control"),     QT_TR_NOOP("Power Zoom"),
    QT_TR_NOOP("Cards"),       QT_TR_NOOP("Clock"),       QT_TR_NOOP("Trigger Index"),
    QT_TR_NOOP("Orientation"),
};

// The settings of columns 11 to 25, in column order.
const CameraPropertyType kColumnProperties[] = {
    CAMERAPROPERTYTYPE_Aperture,     CAMERAPROPERTYTYPE_ShutterSpeed,   CAMERAPROPERTYTYPE_ISO,
    CAMERAPROPERTYTYPE_Exposure,     CAMERAPROPERTYTYPE_Quality,        CAMERAPROPERTYTYPE_ProgramMode,
    CAMERAPROPERTYTYPE_MeteringMode, CAMERAPROPERTYTYPE_WhiteBalance,   CAMERAPROPERTYTYPE_ColourTemperature,
    CAMERAPROPERTYTYPE_FocusMode,    CAMERAPROPERTYTYPE_DriveMode,      CAMERAPROPERTYTYPE_Storage,
    CAMERAPROPERTYTYPE_MirrorLockup, CAMERAPROPERTYTYPE_PixelShiftMode, CAMERAPROPERTYTYPE_ControlMode,
};

// The column of a setting (the inverse of kColumnProperties); -1 for none.
int setting_column(CameraPropertyType property) {
    // ISO stands at index 2, so its column is 11 + 2 = 13.
    for (size_t i = 0; i < std::size(kColumnProperties); ++i)
        if (kColumnProperties[i] == property) return int(CAMERAGRIDCOLUMN_Aperture + i);
    return -1;
}

QString read_camera_text(const DbOperation& operation, int column) {
    const Result<std::string_view> text = operation.getText(column);
    // A field that cannot be read shows as an empty cell rather than failing the row.
    if (!text.ok) return QString();
    return QString::fromUtf8(text.value.data(), qsizetype(text.value.size()));
}

// Lost and Error share one icon; a status outside the list gets none.
QVariant camera_status_icon(CameraStatus status) {
    switch (status) {
    case CAMERASTATUS_Absent:
        return model_icon(":/icons/v4/network-status-offline.svg");
    case CAMERASTATUS_Lost:
    case CAMERASTATUS_Error:
        return model_icon(":/icons/v4/status-busy.svg");
    case CAMERASTATUS_Disconnected:
        return model_icon(":/icons/v4/status-offline.svg");
    case CAMERASTATUS_Ready:
        return model_icon(":/icons/v4/status.svg");
    case CAMERASTATUS_Busy:
        return model_icon(":/icons/v4/status-away.svg");
    default:
        return QVariant();
    }
}

} // namespace

// The Count value means "not a setting" and callers test for it with a less-than comparison.
// Column 13 gives kColumnProperties[2], ISO, while column 0, the status, gives Count.
CameraPropertyType cameragrid_column_property(u32 column) {
    if (column < CAMERAGRIDCOLUMN_Aperture || column > CAMERAGRIDCOLUMN_ControlMode)
        return CAMERAPROPERTYTYPE_Count;
    return kColumnProperties[column - CAMERAGRIDCOLUMN_Aperture];
}

// Four columns have a warning of their own. The setting columns use a block of flags that starts
// at GRIDWARNING_Property and is indexed by the property value, not by the column. The result is
// an index into the grid's flags, or -1 for a column that has no warning, which must be tested
// before indexing.
s32 cameragrid_column_warning(u32 column) {
    switch (column) {
    case CAMERAGRIDCOLUMN_Status:
        return GRIDWARNING_CameraLost;
    case CAMERAGRIDCOLUMN_Power:
        return GRIDWARNING_LowBattery;
    case CAMERAGRIDCOLUMN_Batch:
        return GRIDWARNING_BatchNumMismatch;
    case CAMERAGRIDCOLUMN_Liveview:
        return GRIDWARNING_LiveviewMismatch;
    default: {
        const CameraPropertyType property = cameragrid_column_property(column);
        return property < CAMERAPROPERTYTYPE_Count ? s32(u32(GRIDWARNING_Property) + u32(property)) : -1;
    }
    }
}

CameraGridModel::CameraGridModel(QObject* parent)
    : SqliteModel(SCHEMATABLE_cameras, CAMERAGRIDCOLUMN_Count, parent) {
    GUIApplication* gui = AppContext().gui();
    SchemaContext schema;
    // With the catalogue closed nothing is prepared, and the read functions then leave the default
    // cells in place.
    if (schema.isOpen()) {
        DbConnection& connection = schema.connection();
        m_selectRow.prepare(connection, String(kRowQuery));
        m_selectSettings.prepare(connection, String(kSettingsQuery));
        m_selectByMetadata.prepare(connection, String("SELECT camera_id FROM camera_metadata WHERE id = ?"));
        m_selectByNode.prepare(connection, String("SELECT id FROM cameras WHERE node_id = ?"));
        m_selectByModel.prepare(connection, String("SELECT id FROM cameras WHERE camera_model_id = ?"));
        m_selectByProperty.prepare(connection,
                                   String("SELECT camera_id FROM camera_properties WHERE id = ?"));
    }
    // Each of these tables supplies cells of a camera row, so a change there must reach the
    // cameras that show it; mapToOwnIds has a case for each.
    for (const SchemaTable table : {SCHEMATABLE_camera_metadata, SCHEMATABLE_nodes, SCHEMATABLE_camera_models,
                                    SCHEMATABLE_camera_properties})
        schema.radio().addListener(this, table);
    // A node's row gives only its name, a model's its make and model; the catalogue rewrites both
    // with the same names (a node's state, every camera that describes itself).
    followShownColumnsOnly(SCHEMATABLE_nodes, "name");
    followShownColumnsOnly(SCHEMATABLE_camera_models, "make, model");
    if (gui) connect(gui, &GUIApplication::warningsUpdated, this, &CameraGridModel::warningsUpdated);
}

CameraGridModel::~CameraGridModel() {
    for (DbStatement* statement : {&m_selectRow, &m_selectSettings, &m_selectByMetadata, &m_selectByNode,
                                   &m_selectByModel, &m_selectByProperty})
        statement->release();
    m_cache.clear();
}

// Each cell gets a default first, so a camera that cannot be read still has a complete row. The
// count and index columns start as the number 0, which keeps their values numeric for sorting and
// editing. If readCamera fails, settingsPending is false and no settings query follows for that
// row.
void CameraGridModel::loadRow(Row& row) const {
    for (u32 column = 0; column < CAMERAGRIDCOLUMN_Count; ++column)
        row.cells[column] = QString();
    for (const u32 column : {CAMERAGRIDCOLUMN_Batch, CAMERAGRIDCOLUMN_PowerZoom, CAMERAGRIDCOLUMN_NumCards,
                             CAMERAGRIDCOLUMN_TriggerIndex})
        row.cells[column] = 0;
    // The settings are read at the first look at one of them (rowWithSettings): the filters and
    // sorts that read every changed row look at the camera's own cells only.
    row.settingsPending = readCamera(row);
}

const CameraGridModel::Row& CameraGridModel::rowWithSettings(s64 id) const {
    const Row& row = cachedRow(id);
    if (row.settingsPending) {
        // The cache holds its rows as they are; only the reading is lazy.
        Row& loading = const_cast<Row&>(row);
        // Cleared before the reading, so a failed query is not repeated at each look at the row;
        // the next attempt comes when the row is loaded anew.
        loading.settingsPending = false;
        // After the camera's cells: a setting is writeable only while the camera is connected.
        readSettings(loading);
    }
    return row;
}

// The numbers passed to the get functions are positions in the result of kRowQuery, not grid
// columns, so the query and this function must change together. Returns false when there is no
// row, and the caller then skips the settings. Once the row is found it returns true, even if
// single fields could not be read: those keep the defaults from loadRow.
bool CameraGridModel::readCamera(Row& row) const {
    if (!m_selectRow.isPrepared()) return false;
    DbOperation operation(m_selectRow);
    if (!operation.bindInt64(1, row.id)) return false;
    const Result<DbOperation::State> step = operation.step();
    if (!step.ok || step.value != DbOperation::RowReady) return false;

    const Result<String> status = operation.getString(0);
    if (status.ok) {
        // Kept as an enum beside the text, since the status icon and the writeable test in
        // readSettings need it.
        row.status = CameraStatus_from_string(status.value);
        row.cells[CAMERAGRIDCOLUMN_Status] = QString::fromUtf8(string_cstr(status.value));
    }
    row.cells[CAMERAGRIDCOLUMN_Serial] = read_camera_text(operation, 1);
    const Result<int> batch = operation.getInt(2);
    if (batch.ok) row.cells[CAMERAGRIDCOLUMN_Batch] = batch.value;
    const Result<float> rate = operation.getFloat(3);
    // A rate of 0 or less leaves the cell blank instead of showing a speed; 38.5 shows as "38.50
    // MB/s".
    if (rate.ok && rate.value > 0.0f)
        row.cells[CAMERAGRIDCOLUMN_UsbRate] = QString::asprintf("%.2f MB/s", double(rate.value));
    const Result<String> source = operation.getString(4);
    const Result<int> battery = operation.getInt(5);
    // The power source and the level make one text together, so the cell stays blank unless both
    // could be read.
    if (source.ok && battery.ok) {
        // As the camera controls show it: "A/C", the level on battery (0 % included), "Unknown"
        // until the camera reports its power.
        String power;
        camera_format_battery(power, camerabattery_t{PowerSource_from_string(source.value), battery.value});
        row.cells[CAMERAGRIDCOLUMN_Power] = QString::fromUtf8(string_cstr(power));
    }
    const Result<long long> offset = operation.getInt64(6);
    if (offset.ok) row.cells[CAMERAGRIDCOLUMN_Clock] = model_format_clock(offset.value);
    const Result<bool> liveview = operation.getBool(7);
    if (liveview.ok)
        row.cells[CAMERAGRIDCOLUMN_Liveview] = liveview.value ? QStringLiteral("Yes") : QStringLiteral("No");
    const Result<int> zoom = operation.getInt(8);
    if (zoom.ok) row.cells[CAMERAGRIDCOLUMN_PowerZoom] = zoom.value;
    const Result<int> cards = operation.getInt(9);
    if (cards.ok) row.cells[CAMERAGRIDCOLUMN_NumCards] = cards.value;
    const Result<int> trigger = operation.getInt(10);
    if (trigger.ok) row.cells[CAMERAGRIDCOLUMN_TriggerIndex] = trigger.value;
    row.cells[CAMERAGRIDCOLUMN_Orientation] = read_camera_text(operation, 11);
    row.cells[CAMERAGRIDCOLUMN_Name] = read_camera_text(operation, 12);
    row.cells[CAMERAGRIDCOLUMN_Group] = read_camera_text(operation, 13);
    row.cells[CAMERAGRIDCOLUMN_Node] = read_camera_text(operation, 14);
    row.cells[CAMERAGRIDCOLUMN_Make] = read_camera_text(operation, 15);
    row.cells[CAMERAGRIDCOLUMN_Model] = read_camera_text(operation, 16);
    return true;
}

// Goes through the camera's setting rows, one for each type, and files every known one under its
// column. Only cells that have a row are written; the others keep the empty text from loadRow.
void CameraGridModel::readSettings(Row& row) const {
    // A setting the camera has no row for shows nothing and is not writeable.
    if (!m_selectSettings.isPrepared()) return;
    DbOperation settings(m_selectSettings);
    if (!settings.bindInt64(1, row.id)) return;
    for (;;) {
        const Result<DbOperation::State> next = settings.step();
        // The end of the rows and a failed step both end the loop; settings read up to then are
        // kept.
        if (!next.ok || next.value != DbOperation::RowReady) break;
        const Result<String> type = settings.getString(0);
        if (!type.ok) continue;
        const CameraPropertyType property = CameraPropertyType_from_string(type.value);
        const int column = setting_column(property);
        // The catalogue may hold settings that the table has no column for; they are passed over.
        if (column < 0) continue;
        row.cells[column] = read_camera_text(settings, 1);
        const Result<bool> writeable = settings.getBool(2);
        // Indexed by property, unlike the cells. All three conditions must hold, so a setting of a
        // lost camera is not writeable even if its row says it is, and a flag that cannot be read
        // counts as no.
        row.writeable[property] = is_connected(row.status) && writeable.ok && writeable.value;
    }
}

QVariant CameraGridModel::data(const QModelIndex& index, int role) const {
    if (!isCell(index)) return QVariant();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        // Only the setting columns go through rowWithSettings. Sending the others there too would
        // run the settings query for each row that a sort or filter looks at.
        if (cameragrid_column_property(u32(index.column())) < CAMERAPROPERTYTYPE_Count)
            return rowWithSettings(rowId(index.row())).cells[index.column()];
        return cachedRow(rowId(index.row())).cells[index.column()];
    case Qt::DecorationRole:
        if (index.column() != CAMERAGRIDCOLUMN_Status) return QVariant();
        return camera_status_icon(cachedRow(rowId(index.row())).status);
    case Qt::TextAlignmentRole:
        return kCellAlignment;
    case Qt::UserRole:
        return gui_id_variant<SCHEMATABLE_cameras>(rowId(index.row()));
    default:
        // The model has no roles above UserRole, so a request for one is a programming error, not
        // an empty cell.
        if (role > Qt::UserRole) QM_ASSERT_FAIL("false");
        return QVariant();
    }
}

// Turns an edited cell into a command to the grid. The cached row is not changed here, so the cell
// shows the old value until the row is dropped and read again. True means that a command was
// handed over; what the command achieved is not looked at.
bool CameraGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (!isCell(index)) return false;
    if (role > Qt::UserRole) {
        QM_ASSERT_FAIL("false");
        return false;
    }
    if (role != Qt::EditRole) return false;
    const u32 column = u32(index.column());
    const QString text = value.toString();
    // An empty name, group, node name or setting is refused, so a group cannot be cleared by
    // emptying its cell. For the trigger index empty text is allowed and means 0.
    if (column != CAMERAGRIDCOLUMN_TriggerIndex && text.isEmpty()) return false;

    AppContext app;
    SchemaContext schema;
    const s64 id = rowId(index.row());
    CameraSelection selection;
    selection.mode = CAMERASELECTION_Single;
    selection.cameraId = CameraId::normalised(id);
    const String textValue(text.toUtf8().constData());
    const modelgridactions_t& actions = model_grid_actions();
    const CameraPropertyType property = cameragrid_column_property(column);
    if (column == CAMERAGRIDCOLUMN_Name) {
        actions.rename_camera(app.grid(), selection.cameraId, textValue);
    } else if (column == CAMERAGRIDCOLUMN_Group) {
        actions.set_camera_group(app.grid(), selection, textValue);
    } else if (column == CAMERAGRIDCOLUMN_Node) {
        // The name belongs to the node the camera is on, so the edit shows for the other cameras
        // of that node as well.
        actions.rename_node(app.grid(), schema.findNodeIdByCameraId(selection.cameraId), textValue);
    } else if (property < CAMERAPROPERTYTYPE_Count) {
        // Whether the setting is writeable is not tested again here; flags keeps views from
        // opening an editor on one that is not.
        actions.set_property(app.grid(), selection, u32(property), textValue);
    } else if (column == CAMERAGRIDCOLUMN_TriggerIndex) {
        bool ok = false;
        // Text that is not a whole number counts as 0: " 12 " gives 12, while "abc" and empty text
        // give 0.
        const int number = text.trimmed().toInt(&ok);
        actions.set_camera_trigger_index(app.grid(), selection, ok ? number : 0);
    } else {
        // Columns such as Serial or Make have no command and are read-only.
        return false;
    }
    // The empty role list tells the views that any role of the cell may have changed.
    emit dataChanged(index, index, {});
    return true;
}

// Adds a warning icon and its tooltip to the header of a column whose warning flag is set. Other
// roles, and columns without a raised warning, fall through to the plain header below, as does a
// section out of range, which must not reach the flags.
QVariant CameraGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if ((role == Qt::DecorationRole || role == Qt::ToolTipRole) && orientation == Qt::Horizontal &&
        section >= 0 && section < int(CAMERAGRIDCOLUMN_Count)) {
        const s32 flag = cameragrid_column_warning(u32(section));
        // The test for -1 comes first, because the value is used as an array index right after it.
        if (flag >= 0 && grid_warnings(AppContext().grid()).flags[flag] != 0) {
            if (role == Qt::DecorationRole) return model_icon(":/icons/v4/exclamation.svg");
            // What the warning icon warns of.
            switch (flag) {
            case GRIDWARNING_LowBattery:
                return tr("A connected camera runs on battery below 10 %");
            case GRIDWARNING_CameraLost:
                return tr("A camera is lost");
            case GRIDWARNING_BatchNumMismatch:
                return tr("Connected cameras differ in batch number");
            case GRIDWARNING_LiveviewMismatch:
                return tr("Connected cameras differ in live view on/off");
            default:
                // What remains are the setting columns, whose header completes the sentence:
                // column 13 gives "Connected cameras differ in ISO".
                return tr("Connected cameras differ in %1").arg(tr(kCameraHeaders[section]));
            }
        }
    }
    return columnHeader(section, orientation, role, [&] { return tr(kCameraHeaders[section]); });
}

Qt::ItemFlags CameraGridModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags result = QAbstractTableModel::flags(index);
    // The row is checked before rowId is asked for it, as an index may outlive the row it was made
    // for.
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return result;
    // Name, group, node and trigger index can be edited even while the camera is away, since they
    // do not depend on its settings.
    const u32 column = u32(index.column());
    if (column == CAMERAGRIDCOLUMN_Name || column == CAMERAGRIDCOLUMN_Group ||
        column == CAMERAGRIDCOLUMN_Node || column == CAMERAGRIDCOLUMN_TriggerIndex)
        return result | Qt::ItemIsEditable;
    const CameraPropertyType property = cameragrid_column_property(column);
    // Asking for the flags of a setting column triggers the lazy settings query for that row, as
    // the writeable marks are read together with the values.
    if (property < CAMERAPROPERTYTYPE_Count && rowWithSettings(rowId(index.row())).writeable[property])
        result |= Qt::ItemIsEditable;
    return result;
}

CameraId CameraGridModel::idFromIndex(const QModelIndex& index) {
    return indexId<SCHEMATABLE_cameras>(index);
}

void CameraGridModel::warningsUpdated() {
    // Status is the first column with a warning and Control the last, so this range covers them
    // all, along with some columns between them that have none.
    emit headerDataChanged(Qt::Horizontal, CAMERAGRIDCOLUMN_Status, CAMERAGRIDCOLUMN_ControlMode);
}

void CameraGridModel::clearCache() {
    m_cache.clear();
}

void CameraGridModel::dropCachedRows(const std::vector<s64>& ids) {
    // A dropped row is read anew at the next look at it, the camera's cells at once and its
    // settings again only on demand.
    m_cache.drop(ids);
}

// Translates changed ids of a related table into the ids of the cameras whose rows show that data.
// A change to node 3 that carries cameras 8 and 9 gives 8 and 9. Metadata and property rows each
// name one camera, while a node or model may stand for many. A table without a case gives an empty
// list, so a newly listened table needs a query and a case here.
std::vector<s64> CameraGridModel::mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) {
    std::vector<s64> own;
    switch (table) {
    case SCHEMATABLE_camera_metadata:
        model_collect_ids(m_selectByMetadata, ids, own);
        break;
    case SCHEMATABLE_nodes:
        model_collect_ids(m_selectByNode, ids, own);
        break;
    case SCHEMATABLE_camera_models:
        model_collect_ids(m_selectByModel, ids, own);
        break;
    case SCHEMATABLE_camera_properties:
        model_collect_ids(m_selectByProperty, ids, own);
        break;
    default:
        break;
    }
    return own;
}

} // namespace qm
