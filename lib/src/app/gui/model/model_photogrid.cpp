// The photo table model: the cells of one photo read with one query and cached by id.

#include "qm/app/gui/model/model_photogrid.h"

#include "app/gui/model/model_support.h"
#include "qm/app/app_context.h"
#include "qm/app/gui/model/model_gridactions.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"
#include "qm/schema/selections.h"

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm {

namespace {

const char* const kHeaders[PHOTOGRIDCOLUMN_Count] = {
    QT_TR_NOOP("Location"),
    QT_TR_NOOP("Name"),
    QT_TR_NOOP("Name and location"),
    QT_TR_NOOP("Camera"),
    QT_TR_NOOP("Node"),
    QT_TR_NOOP("Batch"),
    QT_TR_NOOP("Session Number"),
    QT_TR_NOOP("Session Name"),
    QT_TR_NOOP("Size"),
    QT_TR_NOOP("Format"),
    QT_TR_NOOP("Aperture"),
    QT_TR_NOOP("Shutter Speed"),
    QT_TR_NOOP("ISO"),
    QT_TR_NOOP("Focal Length"),
    QT_TR_NOOP("Filesize"),
    QT_TR_NOOP("Captured"),
    QT_TR_NOOP("Added"),
    QT_TR_NOOP("Barcode"),
    QT_TR_NOOP("Backup"),
    QT_TR_NOOP("Rating"),
    QT_TR_NOOP("Hidden"),
    QT_TR_NOOP("Is Image"),
    QT_TR_NOOP("Is Saved"),
};

// The cells of photos in column order, then the photo's id.
const char* const kSelectRows =
    "SELECT p.location, p.name, p.computed_name, cm.name, n.name, p.batch_num, p.session_num, "
    "p.session_name, p.width || 'x' || p.height, p.format, p.aperture, p.shutter_speed, p.iso, "
    "p.focal_length, p.num_bytes, p.date_captured, p.date_added, p.barcode_info, p.backup_status, "
    "p.rating, p.is_hidden, p.is_image, p.is_saved, p.id "
    "FROM photos p "
    "LEFT JOIN camera_metadata cm ON p.camera_id = cm.camera_id "
    "LEFT JOIN nodes n ON p.node_id = n.id ";
constexpr int kIdColumn = PHOTOGRIDCOLUMN_Count;
// One photo; the photos of a JSON array of ids.
const char* const kWhereId = "WHERE p.id = ?";
const char* const kWhereIds = "WHERE p.id IN (SELECT value FROM json_each(?))";
const char* const kSelectByMetadata = "SELECT p.id FROM photos p "
                                      "INNER JOIN camera_metadata cm ON p.camera_id = cm.camera_id "
                                      "WHERE cm.id = ?";
const char* const kSelectByNode = "SELECT id FROM photos WHERE node_id = ?";

// The text of a column that is not NULL, read in place; ok false for NULL or a failed read. NULL
// reads as an empty text and converts to nothing, so only an empty text asks for the column's type.
Result<std::string_view> read_view(const DbOperation& operation, int column) {
    const Result<std::string_view> text = operation.getText(column);
    if (!text.ok || !text.value.empty()) return text;
    const Result<bool> null = operation.isNull(column);
    if (!null.ok || null.value) return Result<std::string_view>::failed();
    return text;
}

QString to_text(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

Result<QString> read_text(const DbOperation& operation, int column) {
    const Result<std::string_view> text = read_view(operation, column);
    if (!text.ok) return Result<QString>::failed();
    return Result<QString>(to_text(text.value));
}

// A number or flag that is not NULL; NULL reads as 0 or false, so only those ask for the type.
Result<long long> read_int64(const DbOperation& operation, int column) {
    const Result<long long> number = operation.getInt64(column);
    if (!number.ok || number.value != 0) return number;
    const Result<bool> null = operation.isNull(column);
    if (!null.ok || null.value) return Result<long long>::failed();
    return number;
}

Result<bool> read_bool(const DbOperation& operation, int column) {
    const Result<bool> flag = operation.getBool(column);
    if (!flag.ok || flag.value) return flag;
    const Result<bool> null = operation.isNull(column);
    if (!null.ok || null.value) return Result<bool>::failed();
    return flag;
}

} // namespace

struct PhotoGridModel::TextPool {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>()(bytes); }
    };
    // The column's text of the current row, NULL failing as read_text does.
    Result<QString> read(const DbOperation& operation, int column) {
        const Result<std::string_view> bytes = read_view(operation, column);
        if (!bytes.ok) return Result<QString>::failed();
        auto found = texts.find(bytes.value);
        if (found == texts.end()) found = texts.emplace(std::string(bytes.value), to_text(bytes.value)).first;
        return Result<QString>(found->second);
    }
    std::unordered_map<std::string, QString, Hash, std::equal_to<>> texts;
};

namespace {

QVariant location_icon(PhotoLocation location, bool hidden) {
    if (hidden) return model_icon(":/icons/v4/location_4.svg");
    switch (location) {
    case PHOTOLOCATION_Orphaned:
    case PHOTOLOCATION_Deleted:
        return model_icon(":/icons/v4/location_3.svg");
    case PHOTOLOCATION_Camera:
        return model_icon(":/icons/v4/location_2.svg");
    case PHOTOLOCATION_LocalDisk:
        return model_icon(":/icons/v4/location_1.svg");
    default:
        return QVariant();
    }
}

QVariant backup_icon(BackupStatus status) {
    switch (status) {
    case BACKUPSTATUS_None:
        return model_icon(":/icons/v4/status-offline.svg");
    case BACKUPSTATUS_Pending:
    case BACKUPSTATUS_InProgress:
        return model_icon(":/icons/v4/status-away.svg");
    case BACKUPSTATUS_Complete:
        return model_icon(":/icons/v4/status.svg");
    case BACKUPSTATUS_Failed:
        return model_icon(":/icons/v4/status-busy.svg");
    default:
        return QVariant();
    }
}

} // namespace

PhotoGridModel::PhotoGridModel(QObject* parent)
    : SqliteModel(SCHEMATABLE_photos, PHOTOGRIDCOLUMN_Count, parent) {
    SchemaContext schema;
    if (schema.isOpen()) {
        m_selectRow.prepare(schema.connection(), String((std::string(kSelectRows) + kWhereId).c_str()));
        m_selectAll.prepare(schema.connection(), String(kSelectRows));
        m_selectSome.prepare(schema.connection(), String((std::string(kSelectRows) + kWhereIds).c_str()));
        m_selectByMetadata.prepare(schema.connection(), String(kSelectByMetadata));
        m_selectByNode.prepare(schema.connection(), String(kSelectByNode));
    }
    schema.radio().addListener(this, SCHEMATABLE_camera_metadata);
    schema.radio().addListener(this, SCHEMATABLE_nodes);
}

PhotoGridModel::~PhotoGridModel() {
    m_selectRow.release();
    m_selectAll.release();
    m_selectSome.release();
    m_selectByMetadata.release();
    m_selectByNode.release();
    m_cache.clear();
}

void PhotoGridModel::loadRow(Row& row) const {
    startRow(row);
    if (!m_selectRow.isPrepared()) return;
    DbOperation operation(m_selectRow);
    if (!operation.bindInt64(1, row.id)) return;
    const Result<DbOperation::State> step = operation.step();
    if (!step.ok || step.value != DbOperation::RowReady) return;
    readRow(operation, row, nullptr);
}

void PhotoGridModel::fillFrom(DbOperation& operation, bool listedOnly) {
    TextPool pool;
    for (;;) {
        const Result<DbOperation::State> step = operation.step();
        if (!step.ok || step.value != DbOperation::RowReady) return;
        const Result<long long> id = operation.getInt64(kIdColumn);
        // Ids of 0 and below share one cache row: they are left to the query of their first use.
        if (!id.ok || id.value <= 0 || (listedOnly && !isListed(id.value))) continue;
        m_cache.row(id.value, [&](Row& row) {
            startRow(row);
            readRow(operation, row, &pool);
        });
    }
}

void PhotoGridModel::fillCache() {
    if (!m_selectAll.isPrepared()) return;
    m_cache.reserve(size_t(rowCount()));
    DbOperation operation(m_selectAll);
    fillFrom(operation, true);
}

void PhotoGridModel::fillCachedRows(const std::vector<s64>& ids) {
    if (ids.empty()) return;
    if (ids.size() == 1) {
        cachedRow(ids.front());
        return;
    }
    if (!m_selectSome.isPrepared()) return;
    std::string list = "[";
    for (const s64 id : ids) {
        if (list.size() > 1) list += ',';
        list += std::to_string(id);
    }
    list += ']';
    DbOperation operation(m_selectSome);
    if (!operation.bindString(1, String(list.c_str()))) return;
    fillFrom(operation, false);
}

void PhotoGridModel::startRow(Row& row) {
    for (u32 column = 0; column < PHOTOGRIDCOLUMN_Count; ++column)
        row.cells[column] = QString();
    row.cells[PHOTOGRIDCOLUMN_Batch] = qlonglong(0);
    row.cells[PHOTOGRIDCOLUMN_SessionNum] = qlonglong(0);
    row.cells[PHOTOGRIDCOLUMN_Rating] = 0u;
    row.cells[PHOTOGRIDCOLUMN_Hidden] = false;
    row.cells[PHOTOGRIDCOLUMN_IsImage] = false;
    row.cells[PHOTOGRIDCOLUMN_IsSaved] = false;
}

void PhotoGridModel::readRow(const DbOperation& operation, Row& row, TextPool* pool) {
    auto text = [&](u32 column) {
        return pool ? pool->read(operation, int(column)) : read_text(operation, int(column));
    };
    const Result<std::string_view> location = read_view(operation, PHOTOGRIDCOLUMN_Location);
    if (location.ok) {
        row.cells[PHOTOGRIDCOLUMN_Location] = text(PHOTOGRIDCOLUMN_Location).value;
        row.location =
            PhotoLocation_from_string(string_make(location.value.empty() ? "" : location.value.data()));
    }
    // The names: shown only when the computed name is set, the photo's own name before it.
    const Result<QString> name = read_text(operation, 1);
    const Result<QString> computed = read_text(operation, 2);
    if (computed.ok) {
        const QString shown = name.ok && !name.value.isEmpty() ? name.value : computed.value;
        row.cells[PHOTOGRIDCOLUMN_Name] = shown;
        row.cells[PHOTOGRIDCOLUMN_NameAndLocation] = shown;
    }
    for (const u32 column :
         {PHOTOGRIDCOLUMN_Camera, PHOTOGRIDCOLUMN_Node, PHOTOGRIDCOLUMN_SessionName, PHOTOGRIDCOLUMN_Size,
          PHOTOGRIDCOLUMN_Format, PHOTOGRIDCOLUMN_Aperture, PHOTOGRIDCOLUMN_ShutterSpeed, PHOTOGRIDCOLUMN_ISO,
          PHOTOGRIDCOLUMN_FocalLength, PHOTOGRIDCOLUMN_Captured}) {
        const Result<QString> shown = text(column);
        if (shown.ok) row.cells[column] = shown.value;
    }
    for (const u32 column : {PHOTOGRIDCOLUMN_Added, PHOTOGRIDCOLUMN_Barcode}) {
        const Result<QString> shown = read_text(operation, int(column));
        if (shown.ok) row.cells[column] = shown.value;
    }
    for (const u32 column : {PHOTOGRIDCOLUMN_Batch, PHOTOGRIDCOLUMN_SessionNum}) {
        const Result<long long> number = read_int64(operation, int(column));
        if (number.ok) row.cells[column] = qlonglong(number.value);
    }
    const Result<long long> bytes = read_int64(operation, PHOTOGRIDCOLUMN_Filesize);
    if (bytes.ok)
        row.cells[PHOTOGRIDCOLUMN_Filesize] =
            QString::number(double(bytes.value) / 1048576.0, 'f', 2) + QStringLiteral(" MB");
    const Result<std::string_view> backup = read_view(operation, PHOTOGRIDCOLUMN_Backup);
    if (backup.ok) {
        row.cells[PHOTOGRIDCOLUMN_Backup] = text(PHOTOGRIDCOLUMN_Backup).value;
        row.backupStatus =
            BackupStatus_from_string(string_make(backup.value.empty() ? "" : backup.value.data()));
    }
    const Result<long long> rating = read_int64(operation, PHOTOGRIDCOLUMN_Rating);
    if (rating.ok) row.cells[PHOTOGRIDCOLUMN_Rating] = uint(rating.value);
    for (const u32 column : {PHOTOGRIDCOLUMN_Hidden, PHOTOGRIDCOLUMN_IsImage, PHOTOGRIDCOLUMN_IsSaved}) {
        const Result<bool> flag = read_bool(operation, int(column));
        if (flag.ok) row.cells[column] = flag.value;
    }
}

QVariant PhotoGridModel::data(const QModelIndex& index, int role) const {
    if (!isCell(index)) return QVariant();
    const int column = index.column();
    switch (role) {
    case Qt::DisplayRole: {
        const Row& row = cachedRow(rowId(index.row()));
        if (column == PHOTOGRIDCOLUMN_Rating && row.cells[column].toUInt() == 0) return QString();
        return row.cells[column];
    }
    case Qt::EditRole:
        return cachedRow(rowId(index.row())).cells[column];
    case Qt::DecorationRole: {
        if (column != PHOTOGRIDCOLUMN_Location && column != PHOTOGRIDCOLUMN_NameAndLocation &&
            column != PHOTOGRIDCOLUMN_Backup)
            return QVariant();
        const Row& row = cachedRow(rowId(index.row()));
        if (column == PHOTOGRIDCOLUMN_Backup) return backup_icon(row.backupStatus);
        return location_icon(row.location, row.cells[PHOTOGRIDCOLUMN_Hidden].toBool());
    }
    case Qt::TextAlignmentRole:
        return kCellAlignment;
    case Qt::UserRole:
        return gui_id_variant<SCHEMATABLE_photos>(rowId(index.row()));
    default:
        return QVariant();
    }
}

bool PhotoGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || index.column() != int(PHOTOGRIDCOLUMN_Rating) || index.model() != this ||
        index.row() < 0 || index.row() >= rowCount())
        return false;
    const s64 id = rowId(index.row());
    if (id <= 0) return false;
    const int rating = std::clamp(value.toInt(), 0, 5);
    PhotoSelection selection;
    selection.mode = PHOTOSELECTION_Single;
    selection.photoId = PhotoId(id);
    model_grid_actions().set_photo_rating(AppContext().grid(), selection, rating);
    return true;
}

QVariant PhotoGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    return columnHeader(section, orientation, role, [&] { return tr(kHeaders[section]); });
}

Qt::ItemFlags PhotoGridModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags result = QAbstractTableModel::flags(index);
    if (index.model() && index.row() >= 0 && index.column() == int(PHOTOGRIDCOLUMN_Rating))
        result |= Qt::ItemIsEditable;
    return result;
}

PhotoId PhotoGridModel::idFromIndex(const QModelIndex& index) {
    return indexId<SCHEMATABLE_photos>(index);
}

const QVariant* PhotoGridModel::displayValue(const QModelIndex& index) const {
    if (index.model() != this || !isCell(index) || index.column() == int(PHOTOGRIDCOLUMN_Rating))
        return nullptr;
    return &cachedRow(rowId(index.row())).cells[index.column()];
}

void PhotoGridModel::clearCache() {
    m_cache.clear();
}

void PhotoGridModel::dropCachedRows(const std::vector<s64>& ids) {
    m_cache.drop(ids);
}

std::vector<s64> PhotoGridModel::mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) {
    std::vector<s64> own;
    if (table == SCHEMATABLE_camera_metadata)
        model_collect_ids(m_selectByMetadata, ids, own);
    else if (table == SCHEMATABLE_nodes)
        model_collect_ids(m_selectByNode, ids, own);
    return own;
}

} // namespace qm
