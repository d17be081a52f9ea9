// The barcode commands: activating a barcode (its text becomes the session's current barcode),
// viewing the photo it was read from, hiding and deleting.

#include "qm/app/app_context.h"
#include "qm/app/gui/gui_actions.h"
#include "qm/app/gui/model/model_barcodegrid.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridphotoactions.h"

#include <cstring>

namespace qm {

namespace {

// A temporary selection of every barcode.
BarcodeSelection all_barcodes() {
    BarcodeSelection selection;
    selection.mode = BARCODESELECTION_All;
    return selection;
}

// Requires the id as well as the mode, since a selection can be in single mode and still name no
// barcode. Commands that look up one row test this first.
bool single_barcode(const BarcodeSelection& selection) {
    return selection.mode == BARCODESELECTION_Single && selection.barcodeId.isValid();
}

} // namespace

// Makes the activated row the current selection and then runs barcodeActivate, which takes its
// barcode from m_barcodeSelection and not from an argument. An index without a valid id returns
// early and leaves the earlier selection in place.
void Actions::barcodeActivateIndex(const QModelIndex& index) {
    const BarcodeId barcodeId = BarcodeGridModel::idFromIndex(index);
    if (!barcodeId.isValid()) return;
    selectBarcode(barcodeId);
    barcodeActivate();
}

void Actions::barcodeActivate() {
    if (!single_barcode(m_barcodeSelection)) return;
    // Stays empty when the statement is not prepared, the bind fails, no row comes back or the
    // text cannot be read, so the single length test below covers all of these, as well as a
    // barcode stored with empty text.
    String text;
    if (m_barcodeInfoStatement.isPrepared()) {
        DbOperation operation(m_barcodeInfoStatement);
        if (operation.bindInt64(1, m_barcodeSelection.barcodeId.value)) {
            const Result<DbOperation::State> step = operation.step();
            if (step.ok && step.value == DbOperation::RowReady) {
                const Result<String> info = operation.getString(0);
                if (info.ok) text = info.value;
            }
        }
    }
    if (!text.length) return;
    AppContext context;
    Options& options = context.options();
    // The text is set before apply() runs, and the counters are reset only after it.
    options.barcode = text;
    options.apply();
    // Each counter has its own option, so a new barcode may restart the sequence number at 1, the
    // batch number at 1, both or neither.
    if (options.resetSequenceNumOnEdit) grid_set_sequence_num(context.grid(), 1);
    if (options.resetBatchNumOnEdit) grid_set_batch_num(context.grid(), 1);
}

// Fetches what it needs about the photo in one query, by barcode id, and hands the photo on only
// if it can be shown. The flags start as false and the id as default, so a failed query ends in
// the same silent return as an unsuitable photo.
void Actions::barcodeView() {
    if (!single_barcode(m_barcodeSelection)) return;
    PhotoId photoId;
    String name;
    bool isImage = false;
    bool isSaved = false;
    bool onLocalDisk = false;
    if (m_barcodePhotoStatement.isPrepared()) {
        DbOperation operation(m_barcodePhotoStatement);
        if (operation.bindInt64(1, m_barcodeSelection.barcodeId.value)) {
            const Result<DbOperation::State> step = operation.step();
            if (step.ok && step.value == DbOperation::RowReady) {
                const Result<long long> id = operation.getInt64(0);
                // Only a positive id is accepted; zero or a negative number leaves photoId as it
                // was constructed.
                if (id.ok && id.value > 0) photoId = PhotoId(id.value);
                const Result<String> photoName = operation.getString(1);
                if (photoName.ok) name = photoName.value;
                const Result<bool> image = operation.getBool(2);
                isImage = image.ok && image.value;
                const Result<std::string_view> location = operation.getText(3);
                // The location arrives as text here and must match exactly, including case and the
                // space.
                onLocalDisk = location.ok && location.value == "Local Disk";
                const Result<bool> saved = operation.getBool(4);
                isSaved = saved.ok && saved.value;
            }
        }
    }
    if (!isSaved || !photoId.isValid() || !isImage || !onLocalDisk) return;
    // The name serves only the log line, so a failed read of it does not stop the view; a null
    // pointer is replaced because %s needs a string.
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "viewing barcode photo: %s", name.cstr ? name.cstr : "");
    emitViewPhoto(photoId);
}

void Actions::barcodeHide() {
    grid_set_barcodes_hidden(AppContext().grid(), m_barcodeSelection, true);
}

void Actions::barcodeUnhide() {
    grid_set_barcodes_hidden(AppContext().grid(), m_barcodeSelection, false);
}

void Actions::barcodeHideAll() {
    grid_set_barcodes_hidden(AppContext().grid(), all_barcodes(), true);
}

void Actions::barcodeUnhideAll() {
    grid_set_barcodes_hidden(AppContext().grid(), all_barcodes(), false);
}

void Actions::barcodeDelete() {
    grid_delete_barcodes(AppContext().grid(), m_barcodeSelection);
}

void Actions::barcodeDeleteAll() {
    grid_delete_barcodes(AppContext().grid(), all_barcodes());
}

} // namespace qm
