// The barcode table model: the cells of one barcode read with one query and cached by id.

#include "qm/app/gui/model/model_barcodegrid.h"

#include "app/gui/model/model_support.h"
#include "qm/core/string.h"
#include "qm/schema/schema_context.h"

namespace qm {

namespace {

// Feeds the barcode table from the catalogue: one query reads the cells of a barcode, and the row
// is cached by id until it is dropped. Cells also show photo and camera names, so the model
// listens to those tables too, and mapToOwnIds turns their changed ids into the barcode ids whose
// rows are affected. The statements are prepared once in the constructor and released in the
// destructor. The headers, the selected fields and the column enum share one order and must change
// together.
const char* const kBarcodeHeaders[BARCODEGRIDCOLUMN_Count] = {
    QT_TR_NOOP("Origin"), QT_TR_NOOP("Photo"), QT_TR_NOOP("Camera"), QT_TR_NOOP("Added"),
    QT_TR_NOOP("Format"), QT_TR_NOOP("Info"),  QT_TR_NOOP("Hidden"),
};

// The number behind each field is its grid column, which loadRow uses directly as the result
// index. The left joins keep a barcode without a photo or camera row; its name cells are then
// empty.
const char* const kSelectBarcodeRow = "SELECT b.origin, -- 0\n"
                                      "       p.name, -- 1\n"
                                      "       cm.name, -- 2\n"
                                      "       b.date_added, -- 3\n"
                                      "       b.format, -- 4\n"
                                      "       b.display_text, -- 5\n"
                                      "       b.is_hidden -- 6\n"
                                      "FROM barcodes b\n"
                                      "LEFT JOIN photos p ON b.photo_id = p.id\n"
                                      "LEFT JOIN camera_metadata cm ON b.camera_id = cm.camera_id\n"
                                      "WHERE b.id = ? -- BarcodeId\n";
const char* const kSelectBarcodesByPhoto = "SELECT id FROM barcodes WHERE photo_id = ?";
// A metadata row belongs to a camera, so its id is first turned into the camera id that barcodes
// refer to.
const char* const kSelectBarcodesByMetadata =
    "SELECT id FROM barcodes WHERE camera_id IN (SELECT camera_id FROM camera_metadata WHERE id = ?)";

} // namespace

BarcodeGridModel::BarcodeGridModel(QObject* parent)
    : SqliteModel(SCHEMATABLE_barcodes, BARCODEGRIDCOLUMN_Count, parent) {
    SchemaContext schema;
    // With the catalogue closed the statements stay unprepared and loadRow leaves the rows blank.
    if (schema.isOpen()) {
        DbConnection& connection = schema.connection();
        m_selectRow.prepare(connection, String(kSelectBarcodeRow));
        m_selectByPhoto.prepare(connection, String(kSelectBarcodesByPhoto));
        m_selectByMetadata.prepare(connection, String(kSelectBarcodesByMetadata));
    }
    for (const SchemaTable table : {SCHEMATABLE_photos, SCHEMATABLE_camera_metadata})
        schema.radio().addListener(this, table);
}

BarcodeGridModel::~BarcodeGridModel() {
    for (DbStatement* statement : {&m_selectRow, &m_selectByPhoto, &m_selectByMetadata})
        statement->release();
    m_cache.clear();
}

// The cells get their empty values first, so each early return below leaves a complete row with
// blank texts and Hidden false. A field that cannot be read keeps that value while the others are
// still filled.
void BarcodeGridModel::loadRow(Row& row) const {
    for (u32 column = 0; column < BARCODEGRIDCOLUMN_Hidden; ++column)
        row.cells[column] = QString();
    row.cells[BARCODEGRIDCOLUMN_Hidden] = false;

    if (!m_selectRow.isPrepared()) return;
    DbOperation operation(m_selectRow);
    if (!operation.bindInt64(1, row.id)) return;
    const Result<DbOperation::State> step = operation.step();
    if (!step.ok || step.value != DbOperation::RowReady) return;

    for (u32 column = 0; column < BARCODEGRIDCOLUMN_Hidden; ++column) {
        const Result<std::string_view> text = operation.getText(int(column));
        if (text.ok) row.cells[column] = QString::fromUtf8(text.value.data(), qsizetype(text.value.size()));
    }
    const Result<bool> hidden = operation.getBool(BARCODEGRIDCOLUMN_Hidden);
    if (hidden.ok) row.cells[BARCODEGRIDCOLUMN_Hidden] = hidden.value;
}

QVariant BarcodeGridModel::data(const QModelIndex& index, int role) const {
    if (!isCell(index)) return QVariant();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        // Editors get the same value as the display, taken from the cache.
        return cachedRow(rowId(index.row())).cells[index.column()];
    case Qt::TextAlignmentRole:
        return kCellAlignment;
    // The barcode id is the same for each column of the row.
    case Qt::UserRole:
        return gui_id_variant<SCHEMATABLE_barcodes>(rowId(index.row()));
    default:
        return QVariant();
    }
}

QVariant BarcodeGridModel::headerData(int section, Qt::Orientation orientation, int role) const {
    return columnHeader(section, orientation, role, [&] { return tr(kBarcodeHeaders[section]); });
}

BarcodeId BarcodeGridModel::idFromIndex(const QModelIndex& index) {
    return indexId<SCHEMATABLE_barcodes>(index);
}

void BarcodeGridModel::clearCache() {
    m_cache.clear();
}

void BarcodeGridModel::dropCachedRows(const std::vector<s64>& ids) {
    m_cache.drop(ids);
}

std::vector<s64> BarcodeGridModel::mapToOwnIds(SchemaTable table, const std::vector<s64>& ids) {
    std::vector<s64> own;
    // If photo 7 with barcodes 21 and 22 is renamed, the result is 21 and 22, the rows that show
    // its name. Tables other than the two listened to give no ids.
    switch (table) {
    case SCHEMATABLE_photos:
        model_collect_ids(m_selectByPhoto, ids, own);
        break;
    case SCHEMATABLE_camera_metadata:
        model_collect_ids(m_selectByMetadata, ids, own);
        break;
    default:
        break;
    }
    return own;
}

} // namespace qm
