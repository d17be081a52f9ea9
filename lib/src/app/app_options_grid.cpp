// The options taken over from the grid's master node, and the photo folder history.

#include "qm/app/app_options.h"

#include "qm/app/app_context.h"
#include "qm/grid/gridactions.h"

#include "qm/camera/cameraoptions.h"
#include "qm/core/log.h"
#include "qm/grid/grid.h"
#include "qm/image/exif.h"

#include <algorithm>
#include <limits>

namespace qm {

namespace {

// An option number as a record's unsigned field: below zero is 0.
u32 unsigned_of(s32 value) {
    // A plain cast would turn -1 into 4294967295.
    return value < 0 ? 0u : u32(value);
}

// A record's unsigned field as an option number: one above INT32_MAX is not taken.
void take_unsigned(s32& option, u32 value) {
    // For a larger value, such as 2147483648, the option keeps what it had instead of turning
    // negative.
    if (value <= u32(std::numeric_limits<s32>::max())) option = s32(value);
}

} // namespace

// Clamps in 64 bits and narrows afterwards, so low and high must fit an s32 and low must not
// exceed high. With the range 1 to 999, 5000 gives 999 and a warning; key and from serve only that
// message.
s32 Options::keepInRange(const char* key, s64 value, s64 low, s64 high, const char* from) {
    const s64 kept = std::clamp(value, low, high);
    if (kept != value)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "option %s out of range in %s: %lld, using %lld", key,
                   from, static_cast<long long>(value), static_cast<long long>(kept));
    return s32(kept);
}

// Fills a record that the caller owns and has to release with cameraoptions_free, as apply does.
void Options::makeGridOptions(gridoptions_t& r) const {
    // Has to come first: the record arrives uninitialised, and the copies below write into its
    // strings.
    cameraoptions_init(r);
    r.auto_connect = autoConnect;
    r.auto_synchronise_time = autoSynchroniseTime;
    r.auto_import = autoImport;
    r.auto_scan_barcode = autoScanBarcode;
    r.restrict_barcode_format = restrictBarcodeFormat;
    r.filter_barcode_scanning = filterBarcodeScanning;
    string_copy(r.barcode_format, barcodeFormat);
    r.add_metadata = addMetadataToPhotos;
    r.auto_backup = autoBackup;
    r.overwrite_backup = overwriteBackup;
    r.reset_sequence_num_on_edit = resetSequenceNumOnEdit;
    r.reset_batch_num_on_edit = resetBatchNumOnEdit;
    r.allow_spaces_in_filename = allowSpacesInFilename;
    r.session_num = unsigned_of(sessionNum);
    // Clamped here as well, because keep_in_range only sees values that stand in the file; a
    // nodeTimeout set in another way may lie outside the limits.
    r.node_timeout = u32(std::clamp<s32>(nodeTimeout, OPTIONS_NodeTimeoutMin, OPTIONS_NodeTimeoutMax));
    r.default_liveview_fps = unsigned_of(defaultLiveviewFPS);
    r.default_video_fps = unsigned_of(defaultVideoFPS);
    string_copy(r.download_path, folder_string(photoPath));
    string_copy(r.fallback_path, folder_string(fallbackPath));
    string_copy(r.backup_path, folder_string(backupPath));
    string_copy(r.filename_expression, filenameExpression);
    string_copy(r.application_name, applicationName);
    string_copy(r.session_name, sessionName);
    string_copy(r.unique_tag, uniqueTag);
    string_copy(r.barcode, barcode);
    string_copy(r.barcode_camera_filter, barcodeCameraFilter);
    string_copy(r.default_storage, defaultStorage);
    string_copy(r.default_focus_mode, defaultFocusMode);
    string_copy(r.default_control_mode, defaultControlMode);

    // Emptied first so that the list holds just the mappings set below. Fields for which
    // metadataMapping gives nullptr have no option and are left out.
    string_clear(r.photo_metadata_fields);
    const u32 fields = exif_field_count();
    for (u32 field = 0; field < fields; ++field)
        if (const String* mapping = metadataMapping(field))
            keyvalue_list_set(r.photo_metadata_fields, exif_field_name(field), *mapping);

    r.liveview_consumer = networkLiveviewConsumer;
    r.transfer_size = unsigned_of(networkTransferSize);
    r.max_transfers = unsigned_of(networkMaxTransfers);
    r.network_mode = networkMode;
    r.transfer_mode = networkTransferMode;
}

void Options::apply() {
    transportBackendConfig.setValue(transportBackend);
    // The grid hands the options to the camera thread and the other nodes.
    if (gblCtx) {
        gridoptions_t record;
        makeGridOptions(record);
        grid_set_options(gblCtx->grid, record);
        cameraoptions_free(record);
    }
    version.advance();
}

// The reverse direction of makeGridOptions. It changes only the members and does not call
// grid_set_options, so options received from the master are not sent back into the grid from here,
// nor are they saved here.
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
    take_unsigned(defaultLiveviewFPS, r.default_liveview_fps);
    take_unsigned(defaultVideoFPS, r.default_video_fps);
    networkLiveviewConsumer = r.liveview_consumer;

    autoConnect = r.auto_connect;
    autoSynchroniseTime = r.auto_synchronise_time;
    autoImport = r.auto_import;
    autoScanBarcode = r.auto_scan_barcode;
    filterBarcodeScanning = r.filter_barcode_scanning;
    addMetadataToPhotos = r.add_metadata;

    const u32 fields = exif_field_count();
    // Matches mappings by field name and not by position in the list, using the same names under
    // which makeGridOptions stored them.
    for (u32 field = 0; field < fields; ++field)
        if (String* mapping = metadataMapping(field))
            keyvalue_list_get(r.photo_metadata_fields, exif_field_name(field), *mapping);

    autoBackup = r.auto_backup;
    overwriteBackup = r.overwrite_backup;
    resetSequenceNumOnEdit = r.reset_sequence_num_on_edit;
    resetBatchNumOnEdit = r.reset_batch_num_on_edit;
    allowSpacesInFilename = r.allow_spaces_in_filename;
    take_unsigned(networkMaxTransfers, r.max_transfers);
    take_unsigned(networkTransferSize, r.transfer_size);
    networkTransferMode = r.transfer_mode;
    networkMode = r.network_mode;
    take_unsigned(sessionNum, r.session_num);
    // Widened to s64 before clamping, so an unsigned 4000000000 stays a large number and becomes
    // the maximum; as an s32 it would be negative and end up at the minimum.
    nodeTimeout = keepInRange("nodeTimeout", s64(r.node_timeout), OPTIONS_NodeTimeoutMin,
                              OPTIONS_NodeTimeoutMax, "the grid's options");

    version.advance();
}

// Keeps the newest folder first and each folder once: adding B to A, B, C gives B, A, C. An empty
// path is ignored.
void Options::addPhotoPathHistory(const string_t& path) {
    if (string_is_empty(path)) return;
    // Built apart from photoPathHistory because path may refer to one of its entries; changing the
    // list in place could alter the text still being compared.
    Stringarray history;
    stringarray_append(history, path);
    // The size is tested before each append, so once the limit is reached the oldest entries at
    // the end are the ones that drop out.
    for (u64 i = 0;
         i < stringarray_size(photoPathHistory) && stringarray_size(history) < OPTIONS_PhotoPathHistoryMax;
         ++i) {
        const string_t& entry = stringarray_get(photoPathHistory, i);
        if (string_ne(entry, path)) stringarray_append(history, entry);
    }
    stringarray_copy(photoPathHistory, history);
}

} // namespace qm
