// The options taken over from the grid's master node, and the photo folder history.

#include "qm/app/app_options.h"

#include "qm/camera/cameraoptions.h"
#include "qm/grid/grid.h"
#include "qm/image/exif.h"

namespace qm {

void Options::assignFrom(const gridoptions_t& r) {
    folder_set(photoPath, r.download_path);
    folder_set(fallbackPath, r.fallback_path);
    folder_set(backupPath, r.backup_path);

    string_copy(filenameExpression, r.filename_expression);
    string_copy(applicationName, r.application_name);
    string_copy(sessionName, r.session_name);
    string_copy(uniqueTag, r.unique_tag);
    string_copy(barcode, r.barcode);
    string_copy(barcodeCameraFilter, r.barcode_camera_filter);
    string_copy(defaultStorage, r.default_storage);
    string_copy(defaultFocusMode, r.default_focus_mode);
    string_copy(defaultControlMode, r.default_control_mode);
    defaultLiveviewFPS = s32(r.default_liveview_fps);
    defaultVideoFPS = s32(r.default_video_fps);
    networkLiveviewConsumer = r.liveview_consumer;

    autoConnect = r.auto_connect;
    autoSynchroniseTime = r.auto_synchronise_time;
    autoImport = r.auto_import;
    autoScanBarcode = r.auto_scan_barcode;
    filterBarcodeScanning = r.filter_barcode_scanning;
    addMetadataToPhotos = r.add_metadata;

    const u32 fields = exif_field_count();
    for (u32 field = 0; field < fields; ++field)
        if (String* mapping = metadataMapping(field))
            keyvalue_list_get(r.photo_metadata_fields, exif_field_name(field), *mapping);

    autoBackup = r.auto_backup;
    overwriteBackup = r.overwrite_backup;
    resetSequenceNumOnEdit = r.reset_sequence_num_on_edit;
    resetBatchNumOnEdit = r.reset_batch_num_on_edit;
    allowSpacesInFilename = r.allow_spaces_in_filename;
    networkMaxTransfers = s32(r.max_transfers);
    networkTransferSize = s32(r.transfer_size);
    networkTransferMode = r.transfer_mode;
    networkMode = r.network_mode;
    sessionNum = s32(r.session_num);
    nodeTimeout = s32(r.node_timeout);

    version.advance();
}

void Options::addPhotoPathHistory(const string_t& path) {
    if (string_is_empty(path)) return;
    Stringarray history;
    stringarray_append(history, path);
    for (u64 i = 0;
         i < stringarray_size(photoPathHistory) && stringarray_size(history) < OPTIONS_PhotoPathHistoryMax;
         ++i) {
        const string_t& entry = stringarray_get(photoPathHistory, i);
        if (string_ne(entry, path)) stringarray_append(history, entry);
    }
    stringarray_copy(photoPathHistory, history);
}

} // namespace qm
