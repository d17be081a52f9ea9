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

// Presents the photos table as grid cells: one joined query yields a photo's values, readRow turns
// them into a Row, and the cache holds that row under the photo's id. Rows arrive singly through
// loadRow or in bulk through fillCache and fillCachedRows, which share fillFrom. Display, editing
// values, icons and sorting all work from these rows. A rating edit is passed to the grid actions
// and leaves the cache alone, while change notices from the camera and node tables are mapped back
// to photo ids. Cells are read by column number, so the headers, the select list and the column
// enum must keep one order.
const char* const kPhotoHeaders[PHOTOGRIDCOLUMN_Count] = {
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
// One bound JSON text carries a list of whatever length, so a single prepared statement serves
// every batch size.
const char* const kWhereIds = "WHERE p.id IN (SELECT value FROM json_each(?))";
// Notices name a camera row by its id, but photos refer to it by camera_id, hence the join.
const char* const kSelectPhotosByMetadata = "SELECT p.id FROM photos p "
                                            "INNER JOIN camera_metadata cm ON p.camera_id = cm.camera_id "
                                            "WHERE cm.id = ?";
// Photos store the node's id itself, so no join is needed here.
const char* const kSelectByNode = "SELECT id FROM photos WHERE node_id = ?";

// The text of a column that is not NULL, read in place; ok false for NULL or a failed read. NULL
// reads as an empty text and converts to nothing, so only an empty text asks for the column's type.
Result<std::string_view> read_view(const DbOperation& operation, int column) {
    const Result<std::string_view> text = operation.getText(column);
    if (!text.ok || !text.value.empty()) return text;
    const Result<bool> null = operation.isNull(column);
    // A type check that fails is treated like NULL: the caller keeps its default for the cell.
    if (!null.ok || null.value) return Result<std::string_view>::failed();
    return text;
}

// The length goes along with the pointer, so the conversion does not depend on a closing zero
// byte.
QString to_text(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// The result owns its characters, unlike the view from read_view, and may be kept after the
// statement moves on.
Result<QString> read_photo_text(const DbOperation& operation, int column) {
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

// The shown text of a file size in bytes.
QString filesize_text(long long bytes) {
    // 1048576 is 1024 * 1024, so 1572864 bytes read "1.50 MB".
    return QString::number(double(bytes) / 1048576.0, 'f', 2) + QStringLiteral(" MB");
}

// The sort key of a date text "YYYY-MM-DD HH:MM:SS": its 14 digits as one number, so two such texts
// order as their keys do (the separators stand at the same places); -1 for any other text.
s64 date_sort_key(std::string_view text) {
    // A '0' stands for any digit; every other character must match exactly.
    static constexpr char kShape[] = "0000-00-00 00:00:00";
    // sizeof counts the closing zero as well: 20 - 1 leaves the 19 characters of the text.
    if (text.size() != sizeof(kShape) - 1) return -1;
    s64 key = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (kShape[i] == '0') {
            if (c < '0' || c > '9') return -1;
            // "2024-03-05 14:07:09" builds up to 20240305140709. Only the shape is checked, not
            // whether month or hour exist.
            key = key * 10 + (c - '0');
        } else if (c != kShape[i]) {
            return -1;
        }
    }
    return key;
}

} // namespace

// Shares converted texts among the rows of one bulk read. QString copies share their data, so a
// thousand photos of one camera hold its name once. A single-row read passes no pool.
struct PhotoGridModel::TextPool {
    // With is_transparent here and std::equal_to<> in the map, find takes a string_view directly
    // and builds no std::string for a text already known.
    struct Hash {
        using is_transparent = void;
        // The standard gives a string and a view of the same characters equal hashes, which this
        // lookup relies on.
        size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>()(bytes); }
    };
    struct Entry {
        QString text;
        // The place or backup state the text names, once asked for (-1 before).
        s32 location = -1;
        // Separate from location because the map is keyed by the bytes alone: a text met in both
        // columns has one entry but may stand for a different code in each.
        s32 backup = -1;
    };
    // The entry of the column's text in the previous row: runs of one value skip the lookup.
    struct Last {
        // A copy, since the view it came from belongs to a row the statement has already left.
        std::string bytes;
        Entry* entry = nullptr;
    };

    // The entry of the text (entries keep their address until the pool ends).
    Entry& entry(int column, std::string_view bytes) {
        Last& last = lasts[column];
        // The null test comes first: before the first row the stored bytes are empty and would
        // otherwise match an empty text with no entry behind it.
        if (last.entry != nullptr && std::string_view(last.bytes) == bytes) return *last.entry;
        auto found = texts.find(bytes);
        if (found == texts.end()) found = texts.emplace(std::string(bytes), Entry{to_text(bytes)}).first;
        last.bytes.assign(bytes.data(), bytes.size());
        last.entry = &found->second;
        return found->second;
    }
    // The column's text of the current row, NULL failing as read_photo_text does.
    Result<QString> read(const DbOperation& operation, int column) {
        const Result<std::string_view> bytes = read_view(operation, column);
        if (!bytes.ok) return Result<QString>::failed();
        return Result<QString>(entry(column, bytes.value).text);
    }
    // The shown file size. Sizes that round to the same hundredth of a megabyte share one text; a
    // size halfway between two hundredths is formatted on its own.
    QString filesize(long long bytes) {
        // Below 2^50 the product with 100 stays under 2^57 and cannot overflow. Negative and
        // larger sizes skip the sharing.
        if (bytes < 0 || bytes >= (1LL << 50)) return filesize_text(bytes);
        const long long scaled = bytes * 100;
        constexpr long long kHalf = 1LL << 19;
        // The low 20 bits of scaled are the fraction of a hundredth. 131072 bytes are exactly
        // 0.125 MB, giving 12.5 hundredths; there the integer rounding below and the text
        // formatting might choose different neighbours.
        if ((scaled & ((1LL << 20) - 1)) == kHalf) return filesize_text(bytes);
        // Adding half and shifting rounds to the nearest: 1600000 bytes are 152.59 hundredths,
        // which gives 153 and the text "1.53 MB".
        const long long hundredths = (scaled + kHalf) >> 20;
        auto found = filesizes.find(hundredths);
        if (found == filesizes.end()) found = filesizes.emplace(hundredths, filesize_text(bytes)).first;
        return found->second;
    }

    std::unordered_map<std::string, Entry, Hash, std::equal_to<>> texts;
    std::unordered_map<long long, QString> filesizes;
    // One slot per column, because adjacent columns of a row hold different texts and would keep
    // evicting each other from a single slot.
    Last lasts[PHOTOGRIDCOLUMN_Count];
};

namespace {

// Hidden outranks the place: a hidden photo gets its own icon wherever it is stored. A place
// without a case gets an empty variant, meaning no icon.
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

// Pending and in progress look the same; a status without a case has no icon.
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

// The base constructor has read the id list by now, but no cells. Those are read on first use or
// by the next reload.
PhotoGridModel::PhotoGridModel(QObject* parent)
    : SqliteModel(SCHEMATABLE_photos, PHOTOGRIDCOLUMN_Count, parent) {
    SchemaContext schema;
    // With a closed schema the statements stay unprepared; loadRow, fillCache and fillCachedRows
    // test for that and read nothing.
    if (schema.isOpen()) {
        m_selectRow.prepare(schema.connection(), String((std::string(kSelectRows) + kWhereId).c_str()));
        m_selectAll.prepare(schema.connection(), String(kSelectRows));
        m_selectSome.prepare(schema.connection(), String((std::string(kSelectRows) + kWhereIds).c_str()));
        m_selectByMetadata.prepare(schema.connection(), String(kSelectPhotosByMetadata));
        m_selectByNode.prepare(schema.connection(), String(kSelectByNode));
    }
    // The base already listens for photos. Camera and node names come in through joins, so their
    // tables must be followed too or the cells would go stale.
    schema.radio().addListener(this, SCHEMATABLE_camera_metadata);
    schema.radio().addListener(this, SCHEMATABLE_nodes);
    // A node's row gives only its name; the catalogue rewrites it with the node's state.
    followShownColumnsOnly(SCHEMATABLE_nodes, "name");
}

// Releases the statements prepared by this class; the base destructor runs afterwards and releases
// the id query and the held node values.
PhotoGridModel::~PhotoGridModel() {
    m_selectRow.release();
    m_selectAll.release();
    m_selectSome.release();
    m_selectByMetadata.release();
    m_selectByNode.release();
    m_cache.clear();
}

// Expects row.id to be set. The defaults go in before anything can fail, so an unprepared
// statement, a failed bind or a photo that no longer exists still leaves valid cells.
void PhotoGridModel::loadRow(Row& row) const {
    startRow(row);
    if (!m_selectRow.isPrepared()) return;
    DbOperation operation(m_selectRow);
    if (!operation.bindInt64(1, row.id)) return;
    const Result<DbOperation::State> step = operation.step();
    if (!step.ok || step.value != DbOperation::RowReady) return;
    readRow(operation, row, nullptr);
}

// Steps through a query that has the kSelectRows columns and caches each accepted photo. An error
// ends the loop just as the last row does, and the rows stored up to then stay.
void PhotoGridModel::fillFrom(DbOperation& operation, bool listedOnly) {
    TextPool pool;
    for (;;) {
        const Result<DbOperation::State> step = operation.step();
        if (!step.ok || step.value != DbOperation::RowReady) return;
        const Result<long long> id = operation.getInt64(kIdColumn);
        // Ids of 0 and below share one cache row: they are left to the query of their first use.
        if (!id.ok || id.value <= 0 || (listedOnly && !isListed(id.value))) continue;
        // The same two steps as in loadRow, so a photo gets the same cells whether it is read
        // alone or in bulk.
        m_cache.row(id.value, [&](Row& row) {
            startRow(row);
            readRow(operation, row, &pool);
        });
    }
}

// The base calls this in reload after reading the ids, so rowCount() is already the new count. The
// query covers the whole table, hence the filter for listed photos.
void PhotoGridModel::fillCache() {
    if (!m_selectAll.isPrepared()) return;
    m_cache.reserve(size_t(rowCount()));
    DbOperation operation(m_selectAll);
    fillFrom(operation, true);
}

void PhotoGridModel::fillCachedRows(const std::vector<s64>& ids) {
    if (ids.empty()) return;
    // For one id the single-row statement does, without building a list or a pool.
    if (ids.size() == 1) {
        cachedRow(ids.front());
        return;
    }
    if (!m_selectSome.isPrepared()) return;
    std::string list = "[";
    for (const s64 id : ids) {
        // A size above 1 means an id already follows the bracket: ids 4 and 9 give "[4,9]".
        if (list.size() > 1) list += ',';
        list += std::to_string(id);
    }
    list += ']';
    DbOperation operation(m_selectSome);
    if (!operation.bindString(1, String(list.c_str()))) return;
    // No filter for listed ids: dbInserted calls this before it appends the new ids, and a filter
    // would skip them all.
    fillFrom(operation, false);
}

// Sets what a cell keeps when its column is NULL or cannot be read. The types match those readRow
// stores, so a column never mixes numbers with empty texts.
void PhotoGridModel::startRow(Row& row) {
    for (u32 column = 0; column < PHOTOGRIDCOLUMN_Count; ++column)
        row.cells[column] = QString();
    row.cells[PHOTOGRIDCOLUMN_Batch] = qlonglong(0);
    row.cells[PHOTOGRIDCOLUMN_SessionNum] = qlonglong(0);
    row.cells[PHOTOGRIDCOLUMN_Rating] = 0u;
    row.cells[PHOTOGRIDCOLUMN_Hidden] = false;
    row.cells[PHOTOGRIDCOLUMN_IsImage] = false;
    row.cells[PHOTOGRIDCOLUMN_IsSaved] = false;
    // A key of -1 means there is no usable date; textLessThan then compares the texts.
    row.capturedKey = -1;
    row.addedKey = -1;
}

// Fills the row from the statement's current result row. Columns that are NULL or fail are passed
// over, so startRow must have run before. With a null pool each text is converted separately.
void PhotoGridModel::readRow(const DbOperation& operation, Row& row, TextPool* pool) {
    auto text = [&](u32 column) {
        return pool ? pool->read(operation, int(column)) : read_photo_text(operation, int(column));
    };
    const Result<std::string_view> location = read_view(operation, PHOTOGRIDCOLUMN_Location);
    if (location.ok) {
        // Only a pointer is handed over here, and an empty view may not have one, so a literal
        // stands in for it.
        auto code = [&] {
            return PhotoLocation_from_string(
                string_make(location.value.empty() ? "" : location.value.data()));
        };
        if (pool) {
            TextPool::Entry& entry = pool->entry(PHOTOGRIDCOLUMN_Location, location.value);
            // The code is worked out when the entry is first used for a location; later rows with
            // that text take the stored number.
            if (entry.location < 0) entry.location = s32(code());
            row.cells[PHOTOGRIDCOLUMN_Location] = entry.text;
            row.location = PhotoLocation(entry.location);
        } else {
            row.cells[PHOTOGRIDCOLUMN_Location] = to_text(location.value);
            row.location = code();
        }
    }
    // The names: shown only when the computed name is set, the photo's own name before it.
    const Result<std::string_view> name = read_view(operation, 1);
    const Result<std::string_view> computed = read_view(operation, 2);
    // With a computed name "A_01", a photo named "Portrait" shows "Portrait" and one with an empty
    // or NULL name shows "A_01". A NULL computed name leaves both cells empty.
    if (computed.ok) {
        const QString shown = to_text(name.ok && !name.value.empty() ? name.value : computed.value);
        row.cells[PHOTOGRIDCOLUMN_Name] = shown;
        row.cells[PHOTOGRIDCOLUMN_NameAndLocation] = shown;
    }
    // Size is width || 'x' || height, as in "6000x4000". SQL makes the whole text NULL if either
    // number is, and the cell stays empty.
    for (const u32 column :
         {PHOTOGRIDCOLUMN_Camera, PHOTOGRIDCOLUMN_Node, PHOTOGRIDCOLUMN_SessionName, PHOTOGRIDCOLUMN_Size,
          PHOTOGRIDCOLUMN_Format, PHOTOGRIDCOLUMN_Aperture, PHOTOGRIDCOLUMN_ShutterSpeed, PHOTOGRIDCOLUMN_ISO,
          PHOTOGRIDCOLUMN_FocalLength}) {
        const Result<QString> shown = text(column);
        if (shown.ok) row.cells[column] = shown.value;
    }
    const Result<std::string_view> captured = read_view(operation, PHOTOGRIDCOLUMN_Captured);
    if (captured.ok) {
        row.cells[PHOTOGRIDCOLUMN_Captured] =
            pool ? pool->entry(PHOTOGRIDCOLUMN_Captured, captured.value).text : to_text(captured.value);
        // Cell and key come from the same text, so the order by key fits what is shown.
        row.capturedKey = date_sort_key(captured.value);
    }
    // Converted directly, without an entry in the pool; the barcode below is handled the same way.
    const Result<std::string_view> added = read_view(operation, PHOTOGRIDCOLUMN_Added);
    if (added.ok) {
        row.cells[PHOTOGRIDCOLUMN_Added] = to_text(added.value);
        row.addedKey = date_sort_key(added.value);
    }
    const Result<QString> barcode = read_photo_text(operation, PHOTOGRIDCOLUMN_Barcode);
    if (barcode.ok) row.cells[PHOTOGRIDCOLUMN_Barcode] = barcode.value;
    for (const u32 column : {PHOTOGRIDCOLUMN_Batch, PHOTOGRIDCOLUMN_SessionNum}) {
        const Result<long long> number = read_int64(operation, int(column));
        if (number.ok) row.cells[column] = qlonglong(number.value);
    }
    // A stored 0 shows "0.00 MB", while NULL leaves the cell empty.
    const Result<long long> bytes = read_int64(operation, PHOTOGRIDCOLUMN_Filesize);
    if (bytes.ok)
        row.cells[PHOTOGRIDCOLUMN_Filesize] = pool ? pool->filesize(bytes.value) : filesize_text(bytes.value);
    const Result<std::string_view> backup = read_view(operation, PHOTOGRIDCOLUMN_Backup);
    if (backup.ok) {
        auto code = [&] {
            return BackupStatus_from_string(string_make(backup.value.empty() ? "" : backup.value.data()));
        };
        if (pool) {
            TextPool::Entry& entry = pool->entry(PHOTOGRIDCOLUMN_Backup, backup.value);
            if (entry.backup < 0) entry.backup = s32(code());
            row.cells[PHOTOGRIDCOLUMN_Backup] = entry.text;
            row.backupStatus = BackupStatus(entry.backup);
        } else {
            row.cells[PHOTOGRIDCOLUMN_Backup] = to_text(backup.value);
            row.backupStatus = code();
        }
    }
    const Result<long long> rating = read_int64(operation, PHOTOGRIDCOLUMN_Rating);
    // Stored unsigned like the default 0u; data reads it back with toUInt.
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
        const Row& row = rowAt(index.row());
        // An unrated photo shows an empty cell, while the edit role still returns 0 for the
        // editor.
        if (column == PHOTOGRIDCOLUMN_Rating && row.cells[column].toUInt() == 0) return QString();
        return row.cells[column];
    }
    case Qt::EditRole:
        return rowAt(index.row()).cells[column];
    case Qt::DecorationRole: {
        // The column is tested before rowAt, so asking for the icon of another column does not
        // cause a photo to be read.
        if (column != PHOTOGRIDCOLUMN_Location && column != PHOTOGRIDCOLUMN_NameAndLocation &&
            column != PHOTOGRIDCOLUMN_Backup)
            return QVariant();
        const Row& row = rowAt(index.row());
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

// Accepts only a rating for a listed row of this very model. An index from a proxy is refused,
// because its row number would mean another photo here.
bool PhotoGridModel::setData(const QModelIndex& index, const QVariant& value, int role) {
    if (role != Qt::EditRole || index.column() != int(PHOTOGRIDCOLUMN_Rating) || index.model() != this ||
        index.row() < 0 || index.row() >= rowCount())
        return false;
    const s64 id = rowId(index.row());
    if (id <= 0) return false;
    // 7 becomes 5 and -2 becomes 0; a value that is not a number converts to 0, which clears the
    // rating.
    const int rating = std::clamp(value.toInt(), 0, 5);
    PhotoSelection selection;
    selection.mode = PHOTOSELECTION_Single;
    selection.photoId = PhotoId(id);
    // No cell is changed and no signal sent here. dbUpdated drops, rereads and announces the row
    // when the notice for this photo arrives.
    model_grid_actions().set_photo_rating(AppContext().grid(), selection, rating);
    return true;
}

QVariant PhotoGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    // QT_TR_NOOP only marks the header texts for translation; tr looks them up at each call, in
    // the language then in use.
    return columnHeader(section, orientation, role, [&] { return tr(kPhotoHeaders[section]); });
}

// Has to agree with setData: marking another column editable would open an editor whose value is
// refused.
Qt::ItemFlags PhotoGridModel::flags(const QModelIndex& index) const {
    Qt::ItemFlags result = QAbstractTableModel::flags(index);
    if (index.model() && index.row() >= 0 && index.column() == int(PHOTOGRIDCOLUMN_Rating))
        result |= Qt::ItemIsEditable;
    return result;
}

PhotoId PhotoGridModel::idFromIndex(const QModelIndex& index) {
    return indexId<SCHEMATABLE_photos>(index);
}

// Gives the cached cell without copying the variant. Ratings return nullptr because data shows 0
// as an empty text, which the stored cell does not. The pointer must not be kept past clearCache
// or dropCachedRows.
const QVariant* PhotoGridModel::displayValue(const QModelIndex& index) const {
    if (index.model() != this || !isCell(index) || index.column() == int(PHOTOGRIDCOLUMN_Rating))
        return nullptr;
    return &rowAt(index.row()).cells[index.column()];
}

// Orders two cells without copying their texts. When handled stays false the returned value means
// nothing and the caller must compare in its own way.
bool PhotoGridModel::textLessThan(const QModelIndex& left, const QModelIndex& right, Qt::CaseSensitivity cs,
                                  bool localeAware, bool& handled) const {
    handled = false;
    const int column = left.column();
    if (left.model() != this || right.model() != this || !isCell(left) || !isCell(right) ||
        column == int(PHOTOGRIDCOLUMN_Rating) || right.column() == int(PHOTOGRIDCOLUMN_Rating))
        return false;
    // Cached rows keep their address while others are read.
    const Row& l = rowAt(left.row());
    const Row& r = rowAt(right.row());
    const QVariant& a = l.cells[column];
    const QVariant& b = r.cells[right.column()];
    // Numbers and flags are left to the caller. Passing this test is also what allows the casts to
    // QString below.
    if (a.typeId() != QMetaType::QString || b.typeId() != QMetaType::QString) return false;
    handled = true;
    if (!localeAware && column == right.column() &&
        (column == int(PHOTOGRIDCOLUMN_Added) || column == int(PHOTOGRIDCOLUMN_Captured))) {
        const bool added = column == int(PHOTOGRIDCOLUMN_Added);
        const s64 lk = added ? l.addedKey : l.capturedKey;
        const s64 rk = added ? r.addedKey : r.capturedKey;
        // Comparing two numbers replaces a comparison of 19 characters and gives the same order.
        // If either date has no key, the texts decide.
        if (lk >= 0 && rk >= 0) return lk < rk;
    }
    const QString& x = *static_cast<const QString*>(a.constData());
    const QString& y = *static_cast<const QString*>(b.constData());
    return localeAware ? x.localeAwareCompare(y) < 0 : x.compare(y, cs) < 0;
}

void PhotoGridModel::clearCache() {
    m_cache.clear();
}

// The base calls this before it announces a change, so the views' next request reads fresh values.
void PhotoGridModel::dropCachedRows(const std::vector<s64>& ids) {
    m_cache.drop(ids);
}

std::vector<s64> PhotoGridModel::mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) {
    std::vector<s64> own;
    if (table == SCHEMATABLE_camera_metadata)
        model_collect_ids(m_selectByMetadata, ids, own);
    else if (table == SCHEMATABLE_nodes)
        model_collect_ids(m_selectByNode, ids, own);
    // A table without a mapping gives an empty list, for which the base refreshes nothing.
    return own;
}

} // namespace qm
