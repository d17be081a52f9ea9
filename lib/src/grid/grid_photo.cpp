#include "qm/grid/gridphoto.h"

#include "qm/camera/camerafields.h"
#include "qm/camera/photonaming.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/vcard.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridbackup.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/grid/gridtask.h"
#include "qm/schema/schema_context.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace qm {

namespace {

// Reads one field of an announcement and stores it in the row when it differs; true when stored.
struct photosync_t {
    const msgdata_t* data;

    bool text(u16 field, String& column) const {
        string_t value{};
        if (!msgdata_find_str_ref(data, nullptr, field, value) || string_eq(value, column)) return false;
        column = value;
        return true;
    }
    bool flag(u16 field, bool& column) const {
        bool value = false;
        if (!msgdata_find_bool(data, nullptr, field, value) || value == column) return false;
        column = value;
        return true;
    }
    bool number(u16 field, u32& column) const {
        u32 value = 0;
        if (!msgdata_find_u32(data, nullptr, field, value) || value == column) return false;
        column = value;
        return true;
    }
    bool number(u16 field, u64& column) const {
        u64 value = 0;
        if (!msgdata_find_u64(data, nullptr, field, value) || value == column) return false;
        column = value;
        return true;
    }
    bool number(u16 field, s32& column) const {
        u32 value = 0;
        if (!msgdata_find_u32(data, nullptr, field, value) || s32(value) == column) return false;
        column = s32(value);
        return true;
    }
    // A NaN on either side counts as a change.
    bool edge(u16 field, f32& column) const {
        f32 value = 0;
        if (!msgdata_find_f32(data, nullptr, field, value)) return false;
        if (!std::isnan(value) && !std::isnan(column) && value == column) return false;
        column = value;
        return true;
    }
    // A name the type does not know leaves the column.
    template <typename E> bool name(u16 field, E& column, E (*from)(const string_t&), E unknown) const {
        string_t value{};
        if (!msgdata_find_str_ref(data, nullptr, field, value)) return false;
        const E decoded = from(value);
        if (decoded == unknown || decoded == column) return false;
        column = decoded;
        return true;
    }
};

// The backup status of an announcement: "None" never replaces a backup that is running, done or
// failed here (a failed backup stays shown as Failed until the backup queue tries it again), and
// replaces a waiting one only when the photo's own node says so (it cancelled the backup while this
// node was away); an unknown name leaves the column. "Pending" from another node (one that asked the
// owner for the backup) never replaces a backup that is running, done or failed here: its word and
// the owner's come by different connections in no fixed order, so it may be older than the owner's
// last, which no one repeats; a retry shows once the owner announces it.
bool merge_backup_status(const photosync_t& sync, BackupStatus& column, bool from_owner) {
    BackupStatus status = column;
    if (!sync.name(CAMFIELD_PhotoBackupStatus, status, BackupStatus_from_string, BACKUPSTATUS_Count))
        return false;
    const bool begun =
        column == BACKUPSTATUS_InProgress || column == BACKUPSTATUS_Complete || column == BACKUPSTATUS_Failed;
    if (status == BACKUPSTATUS_None && (begun || (column == BACKUPSTATUS_Pending && !from_owner)))
        return false;
    if (status == BACKUPSTATUS_Pending && begun && !from_owner) return false;
    column = status;
    return true;
}

// The fields of the announcement that every node takes; true when any changed. `held` keeps the
// location, computed name and backup status of a photo saved here: only this node says where its
// file lies, and only its own backup queue says how the photo's backup stands (a peer that asked for
// the backup announces it Pending while it runs here).
bool merge_fields(const photosync_t& sync, PhotoRecord& row, bool held, bool from_owner) {
    bool changed = false;
    changed |= sync.text(CAMFIELD_CameraKey, row.owner);
    changed |= sync.text(CAMFIELD_PhotoOriginalName, row.original_name);
    changed |= sync.text(CAMFIELD_PhotoOriginalPath, row.original_path);
    if (!held) changed |= sync.text(CAMFIELD_PhotoComputedName, row.computed_name);
    changed |= sync.text(CAMFIELD_PhotoSessionName, row.session_name);
    changed |= sync.text(CAMFIELD_PhotoDateCaptured, row.date_captured);
    changed |= sync.text(CAMFIELD_PhotoOrigin, row.origin);
    changed |= sync.text(CAMFIELD_PhotoAperture, row.aperture);
    changed |= sync.text(CAMFIELD_PhotoShutterSpeed, row.shutter_speed);
    changed |= sync.text(CAMFIELD_PhotoISO, row.iso);
    changed |= sync.text(CAMFIELD_PhotoFocalLength, row.focal_length);
    changed |= sync.text(CAMFIELD_PhotoPersistentID, row.persistent_id);
    changed |= sync.text(CAMFIELD_PhotoHash, row.hash);
    changed |= sync.text(CAMFIELD_PhotoBarcode, row.barcode_info);
    changed |= sync.text(CAMFIELD_PhotoBarcodeFormat, row.barcode_format);
    changed |= sync.number(CAMFIELD_PhotoStorageID, row.storage_id);
    changed |= sync.number(CAMFIELD_PhotoWidth, row.width);
    changed |= sync.number(CAMFIELD_PhotoHeight, row.height);
    changed |= sync.number(CAMFIELD_PhotoFilesize, row.num_bytes);
    changed |= sync.flag(CAMFIELD_PhotoIsImage, row.is_image);
    changed |= sync.flag(CAMFIELD_PhotoIsHidden, row.is_hidden);
    changed |= sync.flag(CAMFIELD_PhotoIsScanned, row.is_scanned);
    changed |= sync.number(CAMFIELD_PhotoSequenceNum, row.sequence_num);
    changed |= sync.number(CAMFIELD_PhotoBatchNum, row.batch_num);
    changed |= sync.number(CAMFIELD_PhotoSessionNum, row.session_num);
    changed |= sync.number(CAMFIELD_PhotoRating, row.rating);

    f32 left = row.barcode_location.left(), top = row.barcode_location.top();
    f32 right = row.barcode_location.right(), bottom = row.barcode_location.bottom();
    const bool edges = sync.edge(CAMFIELD_PhotoBarcodeLocationLeft, left) |
                       sync.edge(CAMFIELD_PhotoBarcodeLocationTop, top) |
                       sync.edge(CAMFIELD_PhotoBarcodeLocationRight, right) |
                       sync.edge(CAMFIELD_PhotoBarcodeLocationBottom, bottom);
    if (edges) row.barcode_location.set(left, top, right, bottom);
    changed |= edges;

    changed |= sync.name(CAMFIELD_PhotoFormat, row.format, ImageFormat_from_string, IMAGEFORMAT_Unknown);
    changed |=
        sync.name(CAMFIELD_PhotoOrientation, row.orientation, Orientation_from_string, ORIENTATION_Count);
    if (!held)
        changed |=
            sync.name(CAMFIELD_PhotoLocation, row.location, PhotoLocation_from_string, PHOTOLOCATION_Count);
    if (!held) changed |= merge_backup_status(sync, row.backup_status, from_owner);
    return changed;
}

// The node of the photo: NodeKey when present (the grid's own address is the local node), else the
// local node for the camera thread's events, else the node of the photo's camera (none keeps it).
// Another node's word never makes a photo this node's that was not, and never moves one saved here.
NodeId photo_node(const grid_t& grid, const SchemaContext& schema, const msgdata_t* data,
                  const gridnode_t* source, const PhotoRecord& row) {
    const bool fromPeer = source && source->is_network;
    const bool wasLocal = grid_is_local_node_id(grid, row.node_id);
    if (fromPeer && wasLocal && row.is_saved) return row.node_id;
    string_t key{};
    if (msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodeKey, key)) {
        const NodeId named = grid_node_id_by_address(grid, key);
        if (fromPeer && !wasLocal && grid_is_local_node_id(grid, named)) return row.node_id;
        return named;
    }
    if (source && source->is_local) return grid_local_node_id(grid);
    const NodeId owner = schema.findNodeIdByCameraId(row.camera_id);
    return owner.isValid() ? owner : row.node_id;
}

// The session barcode and the vCard it may carry (most barcodes are plain text: no vCard).
void set_session_barcode(gridoptions_t& options, const string_t& barcode) {
    string_copy(options.barcode, barcode);
    vcard_term(options.vcard);
    vcard_init(options.vcard);
    static const char prefix[] = "BEGIN:VCARD";
    if (string_length(barcode) >= sizeof(prefix) - 1 &&
        std::memcmp(string_cstr(barcode), prefix, sizeof(prefix) - 1) == 0)
        vcard_parse(options.vcard, barcode);
}

// Queues the photo's transfer when the transfer mode takes it (gridtask_check_transfer takes only
// photos of other nodes that are not here yet).
void check_transfer(grid_t& grid, const PhotoRecord& row) {
    const BackupMode transfer = grid.options.transfer_mode;
    if (transfer == BACKUPMODE_All || (transfer == BACKUPMODE_JPEG && row.format == IMAGEFORMAT_JPEG))
        gridtask_check_transfer(grid, row.id);
}

// The camera thread saved a photo deleted here while it downloaded it: the file goes when the photo
// was deleted with its files, and the camera is asked again to delete its copy.
void settle_deleted_download(grid_t& grid, const PhotoRecord& row) {
    if (row.location != PHOTOLOCATION_Deleted || string_is_empty(row.filename)) return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo deleted while it was downloaded: %s",
               loggable(row.filename).c_str());
    if (grid.files_to_delete.erase(row.id.value) > 0 && filesys_exists(row.filename) &&
        filesys_delete(row.filename)) {
        camera_photo_file_recorded(row.filename);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "file deleted: %s", loggable(row.filename).c_str());
    }
    PhotoSelection single;
    single.mode = PHOTOSELECTION_Single;
    single.photoId = row.id;
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    if (grid_build_delete_request(grid, single, false, &request))
        gridtask_send_request(grid, grid.local_node, request);
    msgbuilder_unlock(grid.builder);
}

// The counter after `number`, at most GRID_MAX_COUNTER: it never wraps to 0.
u32 next_counter(u32 number) {
    return number >= GRID_MAX_COUNTER ? GRID_MAX_COUNTER : number + 1;
}

void raise_counter(u32& counter, u32 number) {
    const u32 next = next_counter(number);
    if (next > counter) counter = next;
}

} // namespace

PhotoId grid_record_photo(grid_t& grid, const string_t& key, gridnode_t* source, const msgdata_t* data) {
    QM_ASSERT_AS(string_not_empty(key), "string_not_empty(uuid)");
    if (string_is_empty(key) || !data) return PhotoId();
    const SchemaContext schema;
    PhotoRecord row = schema.findPhotoByUuid(key);
    const bool isNew = !row.id.isValid();
    if (isNew) {
        QM_ASSERT_AS(string_is_empty(row.uuid), "string_is_empty(photoRecord.uuid)");
        row.uuid = key;
    }
    const photosync_t sync{data};
    bool identityChanged = false;

    string_t cameraKey{};
    if (msgdata_find_str_ref(data, nullptr, CAMFIELD_CameraKey, cameraKey)) {
        const CameraId camera = schema.findCameraIdByUuid(cameraKey);
        if (camera != row.camera_id) {
            row.camera_id = camera;
            identityChanged = true;
        }
    }
    const NodeId node = photo_node(grid, schema, data, source, row);
    if (node != row.node_id) {
        row.node_id = node;
        identityChanged = true;
    }
    const bool isLocal = grid.local_node && row.node_id.isValid() && row.node_id == grid_local_node_id(grid);
    // Only this computer's camera thread says where a photo of this node lies on its disk.
    const bool fromCameraThread = source && source->is_local;
    const bool fromPeer = source && source->is_network;
    const bool held = fromPeer && isLocal && row.is_saved;
    const bool fromOwner = fromPeer && row.node_id.isValid() && row.node_id == source->nodeId;
    // A photo deleted here stays deleted whatever the camera thread, busy with its download when
    // the Delete came, reports of it afterwards.
    const bool deleted = !isNew && row.location == PHOTOLOCATION_Deleted;

    bool changed = merge_fields(sync, row, held, fromOwner);
    if (isLocal && fromCameraThread) {
        changed |= sync.text(CAMFIELD_PhotoName, row.name);
        changed |= sync.text(CAMFIELD_PhotoFilename, row.filename);
    }
    // A name given here that the camera thread has not taken yet: kept until the photo is saved,
    // then its file is renamed to it (below).
    String nameToApply;
    if (!isNew && !deleted && isLocal && fromCameraThread) {
        const auto pending = grid.names_to_apply.find(row.id.value);
        if (pending != grid.names_to_apply.end()) {
            if (string_eq(row.computed_name, pending->second)) {
                grid.names_to_apply.erase(pending);
            } else if (row.location == PHOTOLOCATION_LocalDisk && string_not_empty(row.filename)) {
                // Waits on until the row that names the photo saved is written.
                nameToApply = pending->second;
            } else {
                changed |= string_ne(row.computed_name, pending->second);
                string_copy(row.computed_name, pending->second);
            }
        }
    }
    if (deleted && row.location != PHOTOLOCATION_Deleted) {
        row.location = PHOTOLOCATION_Deleted;
        row.is_saved = false;
        if (isLocal && fromCameraThread) settle_deleted_download(grid, row);
    }
    bool newlySaved = false;
    if (changed && row.location == PHOTOLOCATION_LocalDisk && isLocal && fromCameraThread && !row.is_saved) {
        row.is_saved = true;
        newlySaved = true;
    }
    if (!changed && !isNew && !identityChanged) {
        // An unchanged announcement (the Synchronise of a node that came back) still queues a photo
        // whose transfer was given up while its node was away.
        check_transfer(grid, row);
        if (string_not_empty(nameToApply)) {
            grid.names_to_apply.erase(row.id.value);
            gridtask_rename_photo(grid, row.id, nameToApply);
        }
        return row.id;
    }
    // A location the table does not know is never written: a new row starts on the camera.
    if (row.location >= PHOTOLOCATION_Count) row.location = PHOTOLOCATION_Camera;

    QM_ASSERT_AS(string_not_empty(row.uuid), "string_not_empty(photoRecord.uuid)");
    // The saved photo takes the waiting name in the very write that records it saved: no row written
    // names it as the camera thread had it, and before the write the file under the new name is the
    // whole copy a download after a restart takes as its own.
    const String savedAs = row.filename;
    String movedFrom;
    if (string_not_empty(nameToApply)) grid_name_photo_row(grid, row, nameToApply, movedFrom);
    PhotoId written;
    {
        // The transaction ends here: the steps that follow (the backup queue among them) write rows of
        // their own.
        DbTransaction transaction = schema.beginTransaction();
        written = schema.insertPhoto(transaction, row);
        // The database layer logs a failed write; a row that is not stored is neither counted nor
        // announced. Its file goes back where the camera thread saved it, and the name waits on.
        if (!written.isValid() || !transaction.commit()) {
            if (string_not_empty(movedFrom)) grid_put_back_photo_file(row.filename, movedFrom);
            return PhotoId();
        }
    }
    // The camera thread's file is the catalogue's to answer for from now on.
    if (row.is_saved && isLocal && fromCameraThread) camera_photo_file_recorded(savedAs);
    QM_ASSERT_AS(!row.id.isValid() || row.id == written,
                 "photoRecord.id.isValid() == false || photoRecord.id == photoId");
    row.id = written;
    if (isNew) {
        raise_counter(grid.sequence_num, row.sequence_num);
        raise_counter(grid.batch_num, row.batch_num);
        const std::vector<gridobserver_t*> observers = grid.observers;
        for (gridobserver_t* observer : observers) {
            if (observer && observer->on_photo_taken) observer->on_photo_taken(observer->user_data, row.id);
        }
    }
    if (string_not_empty(nameToApply)) {
        grid.names_to_apply.erase(row.id.value);
        gridtask_send_photo_name(grid, row);
    }
    if (newlySaved) gridtask_photo_saved(grid, row.id);
    check_transfer(grid, row);
    gridtask_photo_updated(grid, row.id, true);
    return row.id;
}

void gridtask_photo_saved(grid_t& grid, PhotoId photo) {
    QM_ASSERT_AS(photo.isValid(), "photoId.isValid()");
    if (!photo.isValid()) return;
    const PhotoRecord row = SchemaContext().getPhoto(photo);
    grid.free_space_dirty = true;
    QM_ASSERT_AS(row.is_saved, "photoRecord.is_saved");
    if (!row.id.isValid()) return;
    if (row.is_scanned) {
        if (string_not_empty(row.barcode_info) && string_ne(row.barcode_info, grid.options.barcode)) {
            set_session_barcode(grid.options, row.barcode_info);
            gridtask_options_updated(grid, true);
        }
        if (grid.options.reset_sequence_num_on_edit) grid.sequence_num = next_counter(row.sequence_num);
        if (grid.options.reset_batch_num_on_edit) grid.batch_num = next_counter(row.batch_num);
    }
    if (grid.options.auto_backup) grid_queue_backup(grid, photo);
    const std::vector<gridobserver_t*> observers = grid.observers;
    for (gridobserver_t* observer : observers) {
        if (observer && observer->on_photo_saved) observer->on_photo_saved(observer->user_data, photo);
    }
}

} // namespace qm
