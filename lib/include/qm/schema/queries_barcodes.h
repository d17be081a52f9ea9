#pragma once
// Queries on the table barcodes: one row per barcode recorded from a photo, the application or the
// live view, keyed by its uuid. InsertBarcode binds ?1 uuid, ?2 info, ?3 format, ?4 the display
// text computed from info (never the record's display_text), ?5 origin, ?6 .. ?9 the location's
// edges, ?10 camera id and ?11 photo id; is_hidden and date_added take the schema's defaults. It
// has no conflict clause: a stored uuid, or an origin outside 'PHOTO', 'APP', 'LIVEVIEW', fails.

#include "qm/schema/queries_common.h"
#include "qm/schema/records.h"

namespace qm {

// The barcode read step: the fourteen columns id .. camera_id of one row.
Result<BarcodeRecord> read_barcode(const DbOperation& operation);

// The display text stored for a new barcode: the info text itself, or, for a vCard, "VCARD"
// followed by ", <value>" for each property but VERSION, in card order, until the text is longer
// than 50 bytes (the last value is appended whole).
String barcode_display_text(const string_t& info);

QM_RECORD_QUERY(GetBarcode, IdKeyOperation<SCHEMATABLE_barcodes>, BarcodeRecord, read_barcode);
QM_ID_QUERY(FindBarcodeIdByPhotoId, IdKeyOperation<SCHEMATABLE_photos>, SCHEMATABLE_barcodes);
QM_ID_QUERY(FindPhotoIdByBarcodeId, IdKeyOperation<SCHEMATABLE_barcodes>, SCHEMATABLE_photos);

QM_QUERY_STATEMENT(InsertBarcode);
class InsertBarcodeOperation : public DbOperation {
public:
    explicit InsertBarcodeOperation(InsertBarcodeStatement& statement) : DbOperation(statement) {}
    bool bind(const BarcodeRecord& record);
};

} // namespace qm
