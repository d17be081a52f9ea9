// The grid actions on photos and barcodes, and the photo transfer table.

#include "qm/grid/gridphotoactions.h"

#include "grid_common.h"

#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/camera/photonaming.h"
#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/memory.h"
#include "qm/core/path.h"
#include "qm/core/vcard.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridtask.h"
#include "qm/grid/gridtransfer.h"
#include "qm/image/exif.h"
#include "qm/schema/schema_context.h"

#include <cstring>
#include <string>

namespace qm {

namespace {

// A name that may have come from another node, made safe to join to the download folder: "/"
// stays only between ordinary elements (empty elements and a leading "/" go), "." and ".."
// elements become "_", and "\" and control characters become "_".
std::string safe_photo_name(const string_t& name) {
    // Splits on "/" and rebuilds the name element by element. For example "/a//../b\c" becomes
    // "a/_/b_c": the leading and the doubled slash add nothing, ".." turns into "_", and the
    // backslash is replaced inside its element. A name made of slashes alone gives an empty
    // result, which grid_name_photo_row has to handle.
    std::string in;
    string_to_stdstring(name, in);
    std::string out;
    std::string element;
    // Closes the current element. The separator is written before an element and never after one,
    // and empty elements return early, so the result can't start or end with "/" or hold two in a
    // row.
    auto flush = [&]() {
        if (element.empty()) return;
        if (element == "." || element == "..") element = "_";
        if (!out.empty()) out += '/';
        out += element;
        element.clear();
    };
    for (const char c : in) {
        if (c == '/') {
            flush();
            continue;
        }
        // The cast matters where plain char is signed: bytes of 0x80 and above, as in UTF-8 text,
        // would be negative there, compare below 0x20 and be replaced by "_".
        const unsigned char u = static_cast<unsigned char>(c);
        element += (c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
    }
    // The last element has no "/" behind it to close it, so without this call the file name itself
    // would be lost.
    flush();
    return out;
}

// The extension of a file's name, with its dot ("" without one).
String extension_of(const string_t& filename) {
    std::string text;
    string_to_stdstring(filename, text);
    // A dot counts only after the last slash. In "a.b/c" the dot is at 1 and the slash at 3, so
    // there is no extension; "a/b.tar.gz" gives ".gz".
    const size_t slash = text.find_last_of('/');
    const size_t dot = text.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return String();
    return String(text.c_str() + dot, text.size() - dot);
}

// Prefers name, which a rename sets together with the file's path, and falls back to computed_name
// while name is empty. The result refers into the record, so it must not outlive it.
const String& current_name(const PhotoRecord& photo) {
    return string_not_empty(photo.name) ? photo.name : photo.computed_name;
}

// The session barcode's vCard (most barcodes are plain text: no vCard).
void parse_vcard(vcard_t& vcard, const string_t& text) {
    // The match is exact and case-sensitive. sizeof counts the terminating null, hence the "- 1",
    // and the length is tested first so that memcmp can't read past a shorter text. Without the
    // prefix the vCard stays as the caller passed it.
    static const char prefix[] = "BEGIN:VCARD";
    if (string_length(text) >= sizeof(prefix) - 1 &&
        std::memcmp(string_cstr(text), prefix, sizeof(prefix) - 1) == 0)
        vcard_parse(vcard, text);
}

} // namespace

// Sends RenamePhoto for the photo's key to every node (the camera thread only for a photo of this node).
// A saved photo of this node also carries its file's name and path, which the camera thread takes:
// the file it would otherwise replace at a reshoot is no longer where it was.
void gridtask_send_photo_name(grid_t& grid, const PhotoRecord& photo) {
    // All four conditions must hold for the name and path to go along. Otherwise both fields are
    // left out, and the chain below counts that omission as success.
    const bool savedHere = photo.is_saved && grid_is_local_node_id(grid, photo.node_id) &&
                           string_not_empty(photo.name) && string_not_empty(photo.filename);
    // grid.builder is shared by the functions here that build messages, so the lock covers both
    // building and sending. Nothing between here and the unlock may return early. A field that
    // can't be added ends the chain, and then no request is sent.
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    if (grid_msg_begin(grid, grid.builder, CAMMSG_RenamePhoto) &&
        msgbuilder_add_str(grid.builder, CAMFIELD_PhotoSelection, k_single) &&
        msgbuilder_add_str(grid.builder, CAMFIELD_PhotoKey, photo.uuid) &&
        msgbuilder_add_str(grid.builder, CAMFIELD_PhotoComputedName, photo.computed_name) &&
        (!savedHere || (msgbuilder_add_str(grid.builder, CAMFIELD_PhotoName, photo.name) &&
                        msgbuilder_add_str(grid.builder, CAMFIELD_PhotoFilename, photo.filename))) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request))
        gridtask_send_photo_request_to_all(grid, photo.id, request);
    msgbuilder_unlock(grid.builder);
}

namespace {

// Writes one flag of one row with a grid statement (?1 value, ?2 id) inside the transaction.
bool write_flag(DbTransaction& transaction, DbStatement& statement, bool value, s64 id) {
    // The parameter positions are fixed here, so a statement passed in must take the flag first
    // and the id second, as the hidden statements for photos and barcodes do.
    DbOperation operation(statement);
    return operation.bindBool(1, value) && operation.bindInt64(2, id) && transaction.execute(operation);
}

// Writes is_hidden of every id in one transaction; the first failure rolls all back.
template <typename Id> void write_hidden(DbStatement& statement, const std::vector<Id>& ids, bool hidden) {
    // With no ids there is nothing to write, so no transaction is opened.
    if (ids.empty()) return;
    DbTransaction transaction = SchemaContext().beginTransaction();
    for (const Id& id : ids) {
        if (!write_flag(transaction, statement, hidden, id.value)) return;
    }
    transaction.commit();
}

// Set as the free hook of a transfer entry by gridtask_transfer_entry, so it runs when memory_free
// is called on the block. The entry was built with placement new, so its destructor has to be
// called by hand; the block itself is not released here.
void free_transfer(void* ptr, void*) {
    gridtransfer_t* entry = static_cast<gridtransfer_t*>(ptr);
    gridtransfer_discard(*entry);
    entry->~gridtransfer_t();
}

// The row of a photo whose saved file was rewritten takes the file's size and, for an image, its
// hash: the row describes the file that other nodes fetch and know again by its hash.
void record_file_facts(grid_t& grid, const SchemaContext& schema, PhotoId photo) {
    // Called after a rating was written into the file. It reloads the row and the whole file, and
    // gives up without a change when the statement isn't prepared, the row is gone or names no
    // file, or the file can't be read.
    DbStatement& statement = grid.statements[GRIDSQL_PhotoFileFacts];
    const PhotoRecord row = schema.getPhoto(photo);
    if (!statement.isPrepared() || !row.isValid() || string_is_empty(row.filename)) return;
    BufferScope bytes;
    if (!file_load_buffer(row.filename, bytes, nullptr)) return;
    // Starts from the stored hash, so for a file that is no image the comparison below finds the
    // hash equal and the size alone decides whether the row is written.
    String hash(row.hash);
    if (row.is_image) camera_hash_photo_buffer(hash, row.computed_name, bytes);
    // Neither hash nor size changed, so the write is spared.
    if (string_eq(hash, row.hash) && row.num_bytes == buffer_num_bytes(bytes)) return;
    bool committed = false;
    {
        // The nested blocks set the order: the operation ends before the commit, and the
        // transaction ends before the outcome is handled. A failed bind or execute leaves written
        // false, and commit is then not tried. Rename, barcode and rating writes follow the same
        // pattern.
        DbTransaction transaction = schema.beginTransaction();
        bool written = false;
        {
            DbOperation operation(statement);
            written = operation.bindString(1, hash) && operation.bindUInt64(2, buffer_num_bytes(bytes)) &&
                      operation.bindInt64(3, photo.value) && transaction.execute(operation);
        }
        committed = written && transaction.commit();
    }
    if (!committed)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed to record photo file after rating: %s",
                   loggable(row.filename).c_str());
}

} // namespace

// Moves a renamed photo's file back to the path its row still names (never over a file there), and
// syncs both folders.
void grid_put_back_photo_file(const string_t& moved, const string_t& original) {
    // Zero means the move succeeded. After a failure no folder is synced, since nothing moved.
    if (filesys_move_exclusive(string_cstr(moved), string_cstr(original)) != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to rename photo: %s", string_cstr(original));
        return;
    }
    // A move changes the entries of two folders, the one the file left and the one it returned to,
    // so both are synced. The list holds addresses because an initializer list can't hold
    // references.
    for (const string_t* file : {&moved, &original}) {
        FilepathScope path;
        filepath_set(path, *file);
        camera_sync_photo_folders(path, empty_string(), false);
    }
}

// ---- photos ----

void gridtask_rename_photo(grid_t& grid, PhotoId photo, const string_t& name) {
    // The order is: move the file, commit the row, then tell the other nodes. A commit that fails
    // can therefore still be undone by moving the file back, and no node hears of a name the row
    // doesn't hold.
    QM_ASSERT_AS(photo.isValid(), "photoId.isValid()");
    if (!photo.isValid()) return;
    const SchemaContext schema;
    PhotoRecord record = schema.getPhoto(photo);
    if (!record.isValid()) return;
    // A photo that already goes by this name needs no file move, no write and no message.
    if (string_eq(current_name(record), name)) return;
    String movedFrom; // where the file was before this rename moved it
    // Changes the record in memory and the file on disk, but not the row. The statement below
    // stores the three fields it may have changed.
    grid_name_photo_row(grid, record, name, movedFrom);
    DbStatement& statement = grid.statements[GRIDSQL_PhotoRename];
    bool committed = false;
    {
        DbTransaction transaction = schema.beginTransaction();
        bool written = false;
        {
            DbOperation operation(statement);
            written = operation.bindString(1, record.computed_name) && operation.bindString(2, record.name) &&
                      operation.bindString(3, record.filename) && operation.bindInt64(4, photo.value) &&
                      transaction.execute(operation);
        }
        committed = written && transaction.commit();
    }
    if (!committed) {
        // The row still names the file where it was: the file goes back there.
        if (string_not_empty(movedFrom)) grid_put_back_photo_file(record.filename, movedFrom);
        return;
    }
    // A photo of this node still on its way: the camera thread may be too busy downloading it to
    // take the name now.
    if (!record.is_saved && grid_is_local_node_id(grid, record.node_id))
        grid.names_to_apply[photo.value] = record.computed_name;
    // Sent from the updated record, so a saved photo of this node carries its new file name and
    // path.
    gridtask_send_photo_name(grid, record);
    gridtask_photo_updated(grid, photo, true);
}

// Leaves the row to the caller, who must either store the changed record or use moved_from to put
// the file back. moved_from is filled only when the file's path really changed. If the file can't
// be renamed, computed_name still takes the new name, while name and filename go on describing the
// file where it is.
void grid_name_photo_row(grid_t& grid, PhotoRecord& record, const string_t& name, String& moved_from) {
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "renaming photo to: %s", loggable(name).c_str());
    const String safe = grid_safe_photo_name(name);
    string_copy(record.computed_name, safe);
    // A photo without a saved file gets the new computed_name and nothing else, as there is no
    // file to move.
    if (!record.is_saved || string_is_empty(record.filename)) return;
    String fileName;
    FilepathScope path;
    // A name such as "//" has no elements left once made safe. The file then keeps its old name,
    // because there is nothing to call it.
    if (string_is_empty(safe)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to rename photo: %s", loggable(name).c_str());
    } else if (camera_rename_photo(grid.options.download_path, safe, extension_of(record.filename), true,
                                   record.filename, fileName, path)) {
        // Must come before filename is overwritten below, as this is the last place that knows the
        // old path. When the path is unchanged, moved_from stays empty and the caller has nothing
        // to undo.
        if (!string_eq(record.filename, filepath_string(path))) string_copy(moved_from, record.filename);
        string_copy(record.name, fileName);
        string_copy(record.filename, filepath_string(path));
    }
}

void grid_rename_photo(grid_t& grid, PhotoId photo, const string_t& name) {
    // An invalid id is dropped quietly here, so it doesn't reach the assertion in
    // gridtask_rename_photo.
    if (!photo.isValid()) return;
    gridtask_rename_photo(grid, photo, name);
}

void grid_recompute_photo_name(grid_t& grid, PhotoId photo) {
    if (!photo.isValid()) return;
    // Works from the stored row, not from values passed in, so whoever changes the barcode,
    // sequence or batch has to commit first. The row's parts are expanded with the filename
    // expression, and the photo is renamed if the result differs from the stored computed name.
    DbStatement& statement = grid.statements[GRIDSQL_PhotoNameParts];
    if (!statement.isPrepared()) return;
    String barcode, original, filename, computed, serial, cameraName, group, nodeName;
    u32 sequence = 0;
    u32 batch = 0;
    {
        // The block ends this read before the rename below starts its own transaction. The values
        // are declared outside it so that they outlive the operation.
        DbOperation operation(statement);
        if (!operation.bindInt64(1, photo.value)) return;
        const Result<DbOperation::State> step = operation.step();
        // Covers both a failed step and a photo for which the statement returns no row; the name
        // stays as it is.
        if (!step.ok || step.value != DbOperation::RowReady) return;
        barcode = operation.getString(0).value;
        original = operation.getString(1).value;
        filename = operation.getString(2).value;
        sequence = operation.getUInt(3).value;
        batch = operation.getUInt(4).value;
        computed = operation.getString(5).value;
        serial = operation.getString(6).value;
        cameraName = operation.getString(7).value;
        group = operation.getString(8).value;
        nodeName = operation.getString(9).value;
    }
    const cameraoptions_t& options = grid.options;
    // The photo's own values win, and the session's options fill the gaps: a photo without a node
    // name uses the application name, and one without a barcode uses the session barcode, which
    // may also supply the vCard.
    const string_t& appName = string_not_empty(nodeName) ? nodeName : options.application_name;
    const string_t& code = string_not_empty(barcode) ? barcode : options.barcode;
    VcardScope vcard;
    parse_vcard(vcard, code);
    String expanded;
    camera_expand_filename(expanded, options.filename_expression, appName, options.session_name,
                           options.unique_tag, code, cameraName, serial, group, original,
                           extension_of(filename), options.session_num, sequence, batch, vcard,
                           options.allow_spaces_in_filename);
    // An unchanged name stops here, so recomputing a large selection renames and announces just
    // the photos whose name differs.
    if (!string_eq(expanded, computed)) gridtask_rename_photo(grid, photo, expanded);
}

void grid_recompute_photo_names(grid_t& grid, const PhotoSelection& selection) {
    if (!selection.isValid()) return;
    // The ids are collected before the first rename changes a row. Each photo then commits on its
    // own, so one that fails doesn't undo or stop the others.
    std::vector<PhotoId> ids;
    grid_photo_ids(grid, selection, ids);
    for (const PhotoId id : ids)
        grid_recompute_photo_name(grid, id);
}

void grid_set_photo_barcode(grid_t& grid, PhotoId photo, bool found, const string_t& text,
                            const string_t& format, const Rect2& location, bool reset_sequence,
                            bool reset_batch) {
    DbStatement& statement = grid.statements[GRIDSQL_PhotoBarcode];
    if (!photo.isValid() || !statement.isPrepared()) return;
    const SchemaContext schema;
    const PhotoRecord record = schema.getPhoto(photo);
    if (!record.isValid()) return;
    // Asked separately from the text on the row: if the text matches but no barcode record belongs
    // to the photo, the write below still goes ahead.
    const bool hasBarcode = schema.findBarcodeIdByPhotoId(photo).isValid();
    // Skips a repeated scan with the same outcome. A photo not yet scanned passes this test even
    // when no barcode was found, so that its first scan is stored too.
    if (record.is_scanned) {
        if (found && string_eq(record.barcode_info, text) && hasBarcode) return;
        if (!found && string_is_empty(record.barcode_info)) return;
    }
    // Without a barcode the area is zeroed, and text and format are bound as empty strings, so
    // nothing of an earlier barcode is written back.
    const Rect2 area = found ? location : Rect2::fromEdges(0.0f, 0.0f, 0.0f, 0.0f);
    // The numbers restart at 1 only if a barcode was found and the matching reset was asked for.
    // With sequence 57, batch 3 and reset_sequence alone, the photo gets sequence 1 and keeps
    // batch 3; with nothing found it keeps 57 and 3.
    const u32 sequence = found && reset_sequence ? 1U : record.sequence_num;
    const u32 batch = found && reset_batch ? 1U : record.batch_num;
    bool committed = false;
    {
        DbTransaction transaction = schema.beginTransaction();
        bool written = false;
        {
            DbOperation operation(statement);
            written = operation.bindString(1, found ? text : empty_string()) &&
                      operation.bindString(2, found ? format : empty_string()) &&
                      operation.bindFloat(3, area.left()) && operation.bindFloat(4, area.top()) &&
                      operation.bindFloat(5, area.right()) && operation.bindFloat(6, area.bottom()) &&
                      operation.bindBool(7, true) && operation.bindUInt(8, sequence) &&
                      operation.bindUInt(9, batch) && operation.bindInt64(10, photo.value) &&
                      transaction.execute(operation);
        }
        committed = written && transaction.commit();
    }
    if (!committed) return;
    // Has to follow the commit, since it reads barcode, sequence and batch back from the row. The
    // update after it is sent whether or not the name changed.
    grid_recompute_photo_name(grid, photo);
    gridtask_photo_updated(grid, photo, true);
}

bool grid_create_barcode_record(grid_t&, CameraId camera, const string_t& text, const string_t& format,
                                const Rect2& location) {
    // Stores a barcode that belongs to no photo. Empty text is refused before anything is written,
    // and false also reports a failed insert or commit.
    if (string_is_empty(text)) return false;
    BarcodeRecord barcode;
    string_set_uuid(barcode.uuid);
    barcode.info = text;
    barcode.format = format;
    // A valid camera id marks the barcode as read from that camera's live view; without one it
    // counts as coming from the app.
    barcode.origin = camera.isValid() ? "LIVEVIEW" : "APP";
    barcode.location = location;
    barcode.photo_id = PhotoId();
    barcode.camera_id = camera;
    const SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    const BarcodeId id = schema.insertBarcode(transaction, barcode);
    // An invalid id means the insert failed, and commit is then skipped.
    if (!id.isValid() || !transaction.commit()) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed to insert barcode into database");
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "created barcode record: %s", loggable(text).c_str());
    return true;
}

void grid_set_photos_hidden(grid_t& grid, const PhotoSelection& selection, bool hidden) {
    DbStatement& statement = grid.statements[GRIDSQL_PhotoHidden];
    if (!statement.isPrepared() || !selection.isValid()) return;
    std::vector<PhotoId> ids;
    grid_photo_ids(grid, selection, ids);
    // All the selected photos change together or none do.
    write_hidden(statement, ids, hidden);
}

void gridtask_set_photo_rating(grid_t& grid, PhotoId photo, s32 rating) {
    DbStatement& statement = grid.statements[GRIDSQL_PhotoRating];
    if (!photo.isValid() || !statement.isPrepared()) return;
    // Clamped to 0 to 5 before the comparison below, so a rating of 9 for a photo that already has
    // 5 counts as no change. It also makes the later casts to u32 harmless for negative input.
    if (rating > 5) rating = 5;
    if (rating < 0) rating = 0;
    const SchemaContext schema;
    const PhotoRecord record = schema.getPhoto(photo);
    if (!record.isValid() || record.rating == rating) return;
    bool committed = false;
    {
        DbTransaction transaction = schema.beginTransaction();
        bool written = false;
        {
            DbOperation operation(statement);
            written = operation.bindInt(1, rating) && operation.bindInt64(2, photo.value) &&
                      transaction.execute(operation);
        }
        committed = written && transaction.commit();
    }
    if (!committed) return;
    // The row is committed before the file is touched. A false result means the pending database
    // writes could not be committed, and then neither the nodes nor the transfer are told of the
    // rating.
    if (record.is_saved && string_not_empty(record.filename) &&
        !gridtask_write_rating_into_file(grid, photo, record.filename, rating))
        return;
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    if (grid_msg_begin(grid, grid.builder, CAMMSG_SetPhotoRating) &&
        msgbuilder_add_str(grid.builder, CAMFIELD_PhotoSelection, k_single) &&
        msgbuilder_add_str(grid.builder, CAMFIELD_PhotoKey, record.uuid) &&
        msgbuilder_add_u32(grid.builder, CAMFIELD_PhotoRating, u32(rating)) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request))
        gridtask_send_to_all(grid, request);
    msgbuilder_unlock(grid.builder);
    // The rating is written into the photo's file where it is saved: a transfer of it starts over.
    gridtransfer_restart(grid, photo);
    gridtask_photo_updated(grid, photo, true);
}

bool gridtask_write_rating_into_file(grid_t& grid, PhotoId photo, const string_t& filename, s32 rating) {
    const SchemaContext schema;
    // The file is changed only after commitWrites succeeds; the transaction's own commit is not
    // taken as enough. The return value reports this step alone: a file that couldn't take the
    // rating still gives true, and its stored size and hash are then left as they were.
    if (!schema.connection().commitWrites()) return false;
    if (exif_write_rating_file(filename, u32(rating))) record_file_facts(grid, schema, photo);
    return true;
}

void grid_set_photo_rating(grid_t& grid, const PhotoSelection& selection, s32 rating) {
    if (!selection.isValid()) return;
    std::vector<PhotoId> ids;
    grid_photo_ids(grid, selection, ids);
    for (const PhotoId id : ids)
        gridtask_set_photo_rating(grid, id, rating);
}

bool grid_build_delete_request(grid_t& grid, const PhotoSelection& selection, bool delete_files,
                               msg_t** request) {
    // The caller must hold the builder lock, as gridtask_delete_photos does, and may use the
    // request only when this returns true.
    return grid_msg_begin(grid, grid.builder, CAMMSG_Delete) &&
           grid_write_photo_selection(grid, grid.builder, selection) &&
           msgbuilder_add_bool(grid.builder, GRIDFIELD_DeleteFiles, delete_files) &&
           grid_msg_end(grid, grid.builder, MSGTYPE_Request, request);
}

void gridtask_delete_photos(grid_t& grid, const PhotoSelection& selection, bool delete_files) {
    if (delete_files) grid.free_space_dirty = true;
    // The request goes out before any row is marked here, so the local outcome doesn't decide
    // whether the other nodes are asked to delete.
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    if (grid_build_delete_request(grid, selection, delete_files, &request))
        gridtask_send_photo_request_to_all(
            grid, selection.mode == PHOTOSELECTION_Single ? selection.photoId : PhotoId(), request);
    msgbuilder_unlock(grid.builder);

    // The selection is resolved to ids once, before the loop changes the locations of the rows.
    std::vector<PhotoId> ids;
    grid_photo_ids(grid, selection, ids);
    const SchemaContext schema;
    // The rows first: a file goes only once no committed row names it as saved any more, so that a
    // crash or a failed commit never leaves a saved row whose file is gone.
    std::vector<String> files;
    for (const PhotoId id : ids) {
        QM_ASSERT_AS(id.isValid(), "photoId.isValid()");
        if (!id.isValid()) continue;
        const PhotoRecord record = schema.getPhoto(id);
        // A photo already marked as deleted is passed over, so its file isn't queued a second
        // time.
        if (!record.isValid() || record.location == PHOTOLOCATION_Deleted) continue;
        bool marked = false;
        {
            // Each photo has its own transaction: a failure is logged, that photo keeps its file
            // and its transfer, and the loop goes on with the next one.
            DbTransaction transaction = schema.beginTransaction();
            marked = schema.updatePhotoLocation(transaction, id, PHOTOLOCATION_Deleted, false).isValid() &&
                     transaction.commit();
        }
        if (!marked) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to delete photo: %s",
                       loggable(string_not_empty(record.filename) ? record.filename : record.name).c_str());
            continue;
        }
        // Reached only once the row is marked, so a photo whose deletion failed keeps its
        // transfer.
        gridtransfer_stop_deleted(grid, id);
        // A deleted photo is never saved here as itself: no name waits for it any more.
        grid.names_to_apply.erase(id.value);
        // A photo of this node still downloading: the file its camera saves next goes too.
        if (delete_files && !record.is_saved && grid_is_local_node_id(grid, record.node_id))
            grid.files_to_delete.insert(id.value);
        if (delete_files && string_not_empty(record.filename)) files.emplace_back(record.filename);
    }
    if (!files.empty()) {
        // One commitWrites covers all the rows marked above. If it fails, or the schema isn't
        // open, all the collected files are kept and each is logged as not deleted.
        const bool committed = schema.isOpen() && schema.connection().commitWrites();
        for (const String& file : files) {
            if (!committed)
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to delete photo: %s",
                           loggable(file).c_str());
            else if (filesys_exists(file) && filesys_delete(file))
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "file deleted: %s", loggable(file).c_str());
        }
    }
    // Runs over all valid ids, including those skipped or failed above, and after the files were
    // handled, so listeners see the final state.
    for (const PhotoId id : ids) {
        if (id.isValid()) gridtask_photo_updated(grid, id, false);
    }
}

void grid_delete_photos(grid_t& grid, const PhotoSelection& selection, bool delete_files) {
    if (!selection.isValid()) return;
    // The work runs on a copy, so changes to the caller's selection while photos are being deleted
    // can't affect it.
    const PhotoSelection copy = selection;
    gridtask_delete_photos(grid, copy, delete_files);
}

void gridtask_rollback(grid_t& grid, const PhotoSelection& selection) {
    QM_ASSERT_AS(selection.mode == PHOTOSELECTION_Single, "selection.mode == PHOTOSELECTION_Single");
    QM_ASSERT_AS(selection.photoId.isValid(), "selection.photoId.isValid()");
    if (selection.mode != PHOTOSELECTION_Single || !selection.photoId.isValid()) return;
    // Read before the deletion, because the record supplies the sequence and batch numbers that
    // the grid goes back to. If the grid stands at sequence 12 and this photo has 9, the photo and
    // the later ones go and the grid is set to 9.
    const PhotoRecord record = SchemaContext().getPhoto(selection.photoId);
    if (!record.isValid()) return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "ROLLBACK: %s", loggable(current_name(record)).c_str());
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo sequence number reset from %u to: %u",
               unsigned(grid.sequence_num), unsigned(record.sequence_num));
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo batch number reset from %u to: %u",
               unsigned(grid.batch_num), unsigned(record.batch_num));
    PhotoSelection later;
    later.mode = PHOTOSELECTION_Multiple;
    // The chosen photo is part of what gets deleted, and the statement adds the ids that follow
    // it. If the statement isn't prepared or a step fails, the deletion covers the ids gathered so
    // far.
    later.photoIds.push_back(record.id);
    DbStatement& statement = grid.statements[GRIDSQL_PhotoIdsAfter];
    if (statement.isPrepared()) {
        DbOperation operation(statement);
        if (operation.bindInt64(1, record.id.value)) {
            for (;;) {
                const Result<DbOperation::State> step = operation.step();
                if (!step.ok || step.value != DbOperation::RowReady) break;
                const PhotoId id(operation.getInt64(0).value);
                if (id.isValid()) later.photoIds.push_back(id);
            }
        }
    }
    // Rolling back always deletes the files too, and this happens before the two counters are set
    // back.
    gridtask_delete_photos(grid, later, true);
    gridtask_set_sequence_num(grid, record.sequence_num);
    gridtask_set_batch_num(grid, record.batch_num);
}

void grid_rollback_photos(grid_t& grid, const PhotoSelection& selection) {
    // Filters out what gridtask_rollback asserts against: the selection must name exactly one
    // valid photo.
    if (selection.mode != PHOTOSELECTION_Single || !selection.photoId.isValid()) return;
    const PhotoSelection copy = selection;
    gridtask_rollback(grid, copy);
}

// ---- barcodes ----

void grid_set_barcodes_hidden(grid_t& grid, const BarcodeSelection& selection, bool hidden) {
    DbStatement& statement = grid.statements[GRIDSQL_BarcodeHidden];
    if (!statement.isPrepared() || !selection.isValid()) return;
    std::vector<BarcodeId> ids;
    grid_barcode_ids(selection, ids);
    write_hidden(statement, ids, hidden);
}

void grid_delete_barcodes(grid_t& grid, const BarcodeSelection& selection) {
    DbStatement& statement = grid.statements[GRIDSQL_DeleteBarcode];
    if (!statement.isPrepared() || !selection.isValid()) return;
    std::vector<BarcodeId> ids;
    grid_barcode_ids(selection, ids);
    if (ids.empty()) return;
    // One transaction for the whole selection: leaving the loop early skips the commit, so a
    // single failure keeps all the barcodes.
    DbTransaction transaction = SchemaContext().beginTransaction();
    for (const BarcodeId id : ids) {
        DbOperation operation(statement);
        if (!operation.bindInt64(1, id.value) || !transaction.execute(operation)) return;
    }
    transaction.commit();
}

// ---- transfers ----

String grid_safe_photo_name(const string_t& name) {
    // Copying through c_str() cuts nothing off, as safe_photo_name has already turned any null
    // byte into "_".
    return String(safe_photo_name(name).c_str());
}

// Finds the entry for a photo and, if create is set, adds one. Null means an invalid id, no entry
// without create, or no memory. The table owns the entry, so the pointer is valid only until
// gridtask_cancel_transfers frees it.
gridtransfer_t* gridtask_transfer_entry(grid_t& grid, PhotoId photo, bool create) {
    if (!photo.isValid()) return nullptr;
    const auto found = grid.transfers.find(photo.value);
    if (found != grid.transfers.end()) return static_cast<gridtransfer_t*>(found->second);
    if (!create) return nullptr;
    void* block = memory_alloc(sizeof(gridtransfer_t), alignof(gridtransfer_t), make_tag("trf"), 0);
    if (!block) return nullptr;
    gridtransfer_t* entry = new (block) gridtransfer_t();
    // Ties the destructor to the block, so that memory_free alone is enough to clean up an entry
    // even though the table stores it as a plain void pointer.
    memory_set_atfree(block, free_transfer, nullptr);
    entry->photo = photo;
    grid.transfers.emplace(photo.value, block);
    return entry;
}

void gridtask_check_transfer(grid_t& grid, PhotoId photo) {
    if (!photo.isValid()) return;
    const SchemaContext schema;
    gridnode_t* node = grid_node_by_id(grid, schema.findNodeIdByPhotoId(photo));
    // A photo of this node needs no transfer, and without a known node there is nowhere to fetch
    // it from.
    if (!node || node == grid.local_node) return;
    const PhotoRecord record = schema.getPhoto(photo);
    if (!record.isValid() || record.location == PHOTOLOCATION_Deleted || record.is_saved) return;
    // The entry is created only after the tests above, so local, deleted and already saved photos
    // never get one from here.
    gridtransfer_t* entry = gridtask_transfer_entry(grid, photo, true);
    // Only an idle entry is queued. Checking the same photo again therefore doesn't disturb a
    // transfer that is queued, under way or complete.
    if (!entry || entry->state != GRIDTRANSFER_Idle) return;
    entry->state = GRIDTRANSFER_Queued;
    entry->node = node->nodeId;
    gridtask_photo_updated(grid, photo, false);
}

void gridtask_check_transfers(grid_t& grid, const PhotoSelection& selection) {
    std::vector<PhotoId> ids;
    grid_photo_ids(grid, selection, ids);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "checking for transfer: %zu photos", ids.size());
    for (const PhotoId id : ids)
        gridtask_check_transfer(grid, id);
}

void grid_check_transfers(grid_t& grid, const PhotoSelection& selection) {
    if (!selection.isValid()) return;
    const PhotoSelection copy = selection;
    gridtask_check_transfers(grid, copy);
}

void gridtask_cancel_transfers(grid_t& grid) {
    if (grid.transfers.empty()) return;
    const SchemaContext schema;
    size_t cancelled = 0;
    // The first pass stops the unfinished transfers and counts them; the entries stay in the table
    // until the second pass, so the table doesn't change while it is walked.
    for (auto& item : grid.transfers) {
        gridtransfer_t* entry = static_cast<gridtransfer_t*>(item.second);
        if (entry->state == GRIDTRANSFER_Complete) continue;
        entry->state = GRIDTRANSFER_Idle;
        gridtransfer_cancel(*entry);
        const PhotoRecord record = schema.getPhoto(entry->photo);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "cancelled pending transfer for photo: %s",
                   loggable(record.computed_name).c_str());
        ++cancelled;
    }
    // The photos already saved here were not cancelled: only the others count.
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "cancelled %zu pending photo transfers", cancelled);
    // Frees the complete entries as well as the cancelled ones. Each memory_free runs
    // free_transfer, and the table is cleared straight after, so it keeps no pointer to a freed
    // block.
    for (auto& item : grid.transfers)
        memory_free(item.second);
    grid.transfers.clear();
}

} // namespace qm
