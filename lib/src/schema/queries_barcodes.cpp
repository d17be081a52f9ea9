// Queries on barcodes: the barcode column list, the display text of a new barcode and the SQL texts.

#include "qm/schema/queries_barcodes.h"

#include "qm/core/vcard.h"

namespace qm {

namespace {

using BarcodeRow = BarcodeRecord;

// Every column of barcodes in the order GetBarcode selects them.
const ColumnSpec<BarcodeRow> k_barcodeColumns[] = {
    QM_COLUMN_ID(BarcodeRow, id),           QM_COLUMN_TEXT(BarcodeRow, uuid),
    QM_COLUMN_BOOL(BarcodeRow, is_hidden),  QM_COLUMN_TEXT(BarcodeRow, info),
    QM_COLUMN_TEXT(BarcodeRow, format),     QM_COLUMN_TEXT(BarcodeRow, display_text),
    QM_COLUMN_TEXT(BarcodeRow, date_added), QM_COLUMN_TEXT(BarcodeRow, origin),
    QM_COLUMN_RECT(BarcodeRow, location),   QM_COLUMN_ID(BarcodeRow, photo_id),
    QM_COLUMN_ID(BarcodeRow, camera_id),
};

// The text is built on the first call and kept in a static, so the c_str() pointer handed to
// GetBarcode stays valid between calls.
const std::string& barcode_get_sql() {
    static const std::string text = "SELECT " + [] {
        const std::vector<std::string> names = column_names(k_barcodeColumns);
        return sql_join_columns(names, 0, names.size());
    }() + " FROM barcodes WHERE id = ?1";
    return text;
}

// A display text is cut off once it is longer than this many bytes.
constexpr u64 k_displayTextLimit = 50;

} // namespace

Result<BarcodeRecord> read_barcode(const DbOperation& operation) {
    return read_columns(operation, k_barcodeColumns);
}

// Text that does not parse as a vCard comes back unchanged and at full length. A card with VERSION
// 3.0, N Doe and TEL 123 becomes "VCARD, Doe, 123".
String barcode_display_text(const string_t& info) {
    String text(info);
    VcardScope card;
    if (!vcard_parse(card, info)) return text;
    text = "VCARD";
    const string_t version = string_make("VERSION");
    // Names and values are read in pairs, so the shorter array bounds the index.
    const u64 count = std::min(stringarray_size(card.names), stringarray_size(card.values));
    for (u64 i = 0; i < count; ++i) {
        if (string_eq(stringarray_get(card.names, i), version)) continue;
        string_append_cstr(text, ", ");
        string_append(text, stringarray_get(card.values, i));
        // The check follows the append, so values stay whole: 45 bytes plus ", " and a 10-byte
        // value give 57, and then the loop ends.
        if (string_length(text) > k_displayTextLimit) break;
    }
    return text;
}

// Parameter numbers follow InsertBarcode's column list, not k_barcodeColumns: the camera comes
// before the photo here. The rectangle takes ?6 to ?9, which is why the camera is ?10. The display
// text is derived from info, and record.display_text is not used.
bool InsertBarcodeOperation::bind(const BarcodeRecord& record) {
    return bindString(1, record.uuid) && bindString(2, record.info) && bindString(3, record.format) &&
           bindString(4, barcode_display_text(record.info)) && bindString(5, record.origin) &&
           bind_rect(*this, 6, record.location) && bindInt64(10, record.camera_id.value) &&
           bindInt64(11, record.photo_id.value);
}

QM_QUERY_SQL(GetBarcode, barcode_get_sql().c_str())
QM_QUERY_SQL(FindBarcodeIdByPhotoId, "SELECT id FROM barcodes WHERE photo_id = ?1")
QM_QUERY_SQL(FindPhotoIdByBarcodeId, "SELECT photo_id FROM barcodes WHERE id = ?1")
QM_QUERY_SQL(InsertBarcode, "INSERT INTO barcodes (uuid, info, format, display_text, origin, location_left, "
                            "location_top, location_right, location_bottom, camera_id, photo_id) VALUES (?1, "
                            "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) RETURNING id")

} // namespace qm
