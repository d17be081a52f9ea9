// The photo backup queue: queuing photos, handing the next one saved here to the backup node once
// per grid update, recording the backup node's replies, cancelling what is still Pending, and the
// Backup and CancelBackup handlers.

#include "qm/grid/gridbackup.h"

#include "grid_common.h"

#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/log.h"
#include "qm/core/msg.h"
#include "qm/core/msgnames.h"
#include "qm/core/string.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridtask.h"
#include "qm/schema/schema_context.h"

#include <vector>

namespace qm {

namespace {

const string_t k_all = QM_STATIC_STRING("All");
const string_t k_resume_sql = QM_STATIC_STRING(
    "UPDATE photos SET backup_status = 'Pending' WHERE backup_status = 'In Progress' AND is_saved = 1");

struct sendresult_t {
    bool built = false;
    bool sent = false;
};

// Builds Backup for the photo (its selection and key; with `with_file` also its file, its name and
// the backup options) and sends it to the node.
sendresult_t send_backup(grid_t& grid, gridnode_t* node, const PhotoRecord& photo, bool with_file) {
    sendresult_t result;
    msgbuilder_t& b = grid.builder;
    msgbuilder_lock(b);
    msg_t* request = nullptr;
    result.built =
        grid_msg_begin(grid, b, CAMMSG_Backup) && msgbuilder_add_str(b, CAMFIELD_PhotoSelection, k_single) &&
        msgbuilder_add_str(b, CAMFIELD_PhotoKey, photo.uuid) &&
        (!with_file || (msgbuilder_add_str(b, CAMFIELD_PhotoFilename, photo.filename) &&
                        msgbuilder_add_str(b, CAMFIELD_PhotoComputedName, photo.computed_name) &&
                        msgbuilder_add_str(b, CAMFIELD_BackupPath, grid.options.backup_path) &&
                        msgbuilder_add_bool(b, CAMFIELD_OverwriteBackup, grid.options.overwrite_backup))) &&
        grid_msg_end(grid, b, MSGTYPE_Request, &request);
    if (result.built) result.sent = gridtask_send_request(grid, node, request);
    msgbuilder_unlock(b);
    return result;
}

bool read_mode(const msgdata_t* data, const string_t& mode) {
    string_t text{};
    return data && msgdata_find_str_ref(data, nullptr, CAMFIELD_PhotoSelection, text) &&
           string_eq(text, mode);
}

// Another node asks this node to back up one of its photos; file fields it may carry are not used
// here: this node backs up its own files from its own rows.
void handle_backup(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    const msgdata_t* data = msg_data(request);
    PhotoSelection selection;
    bool ok = false;
    if (!data)
        refuse(grid, request, "no data");
    else if (!read_mode(data, k_single))
        refuse(grid, request, "the selection is not Single");
    else if (!grid_read_photo_selection(grid, data, selection) || !selection.isValid())
        refuse(grid, request, "no usable photo selection");
    else
        ok = true;
    if (ok) {
        // A node that backs up only when asked needs its backup service running to do so.
        const std::vector<gridobserver_t*> observers = grid.observers;
        for (gridobserver_t* observer : observers) {
            if (observer && observer->on_backup_requested) observer->on_backup_requested(observer->user_data);
        }
        gridtask_backup_photos(grid, selection);
    }
    grid_task_release(grid, task, ok);
}

void handle_cancel_backup(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    const bool ok = read_mode(msg_data(request), k_all);
    if (ok)
        gridtask_cancel_backups(grid);
    else
        refuse(grid, request, "the selection is not All");
    grid_task_release(grid, task, ok);
}

// Only the backup node was handed a photo to copy, so only its replies record a result; a reply of
// another node to the Backup it was asked for carries no result (that node announces its own).
void handle_backup_reply(grid_t& grid, gridnode_t& node, const msg_t* reply) {
    if (!node.is_backup) return;
    const msgdata_t* data = msg_data(reply);
    PhotoSelection selection;
    if (!read_mode(data, k_single) || !grid_read_photo_selection(grid, data, selection) ||
        !selection.photoId.isValid())
        return;
    grid_backup_finished(grid, selection.photoId, node, reply);
}

} // namespace

// ---- actions ----

void grid_backup_photos(grid_t& grid, const PhotoSelection& selection) {
    if (!selection.isValid()) return;
    gridtask_backup_photos(grid, selection);
}

void gridtask_backup_photos(grid_t& grid, const PhotoSelection& selection) {
    std::vector<PhotoId> ids;
    grid_photo_ids(grid, selection, ids);
    for (PhotoId id : ids) {
        if (id.isValid()) grid_queue_backup(grid, id);
    }
}

void grid_cancel_backups(grid_t& grid) {
    gridtask_cancel_backups(grid);
}

void gridtask_cancel_backups(grid_t& grid) {
    grid_cancel_pending_backups(grid);
}

// ---- the queue ----

void grid_queue_backup(grid_t& grid, PhotoId photo) {
    QM_ASSERT_AS(photo.isValid(), "photoId.isValid()");
    if (!photo.isValid()) return;
    const PhotoRecord record = SchemaContext().getPhoto(photo);
    if (!record.isValid() || record.location != PHOTOLOCATION_LocalDisk) return;
    if (record.backup_status != BACKUPSTATUS_None && record.backup_status != BACKUPSTATUS_Failed) return;
    BackupStatus status = BACKUPSTATUS_Failed;
    if (record.is_saved) {
        status = BACKUPSTATUS_Pending;
    } else {
        // The node that owns the photo backs it up; its reply is not waited for here.
        gridnode_t* owner = grid_node_by_id(grid, record.node_id);
        if (owner && owner != grid.local_node && send_backup(grid, owner, record, false).built)
            status = BACKUPSTATUS_Pending;
    }
    grid_set_backup_status(grid, photo, status, true);
}

void grid_set_backup_status(grid_t& grid, PhotoId photo, BackupStatus status, bool broadcast) {
    QM_ASSERT_AS(photo.isValid(), "photoId.isValid()");
    if (!photo.isValid()) return;
    DbStatement& statement = grid.statements[GRIDSQL_PhotoBackupStatus];
    if (statement.isPrepared()) {
        const SchemaContext schema;
        DbTransaction transaction = schema.beginTransaction();
        bool written = false;
        {
            DbOperation operation(statement);
            written = operation.bindString(1, BackupStatus_to_string(status)) &&
                      operation.bindInt64(2, photo.value) && transaction.execute(operation);
        }
        if (written) transaction.commit();
    }
    gridtask_photo_updated(grid, photo, broadcast);
}

void grid_cancel_pending_backups(grid_t& grid) {
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    if (grid_msg_begin(grid, grid.builder, CAMMSG_CancelBackup) &&
        msgbuilder_add_str(grid.builder, CAMFIELD_PhotoSelection, k_all) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request)) {
        const std::vector<gridnode_t*> nodes = grid.nodes;
        for (gridnode_t* node : nodes) {
            if (node != grid.local_node) gridtask_send_request(grid, node, request);
        }
    }
    msgbuilder_unlock(grid.builder);

    DbStatement& pending = grid.statements[GRIDSQL_PendingBackups];
    if (!pending.isPrepared()) return;
    ArrayScope<PhotoId> ids;
    {
        DbOperation operation(pending);
        for (;;) {
            const Result<DbOperation::State> step = operation.step();
            if (!step.ok || step.value != DbOperation::RowReady) break;
            const Result<PhotoId> id = db_read_id<SCHEMATABLE_photos>(operation, 0);
            if (id.ok && id.value.isValid()) array_append(ids, id.value);
        }
    }
    if (array_is_empty(ids)) return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "cancelled %zu pending photo backup",
               size_t(array_size(ids)));
    for (PhotoId id : ids)
        grid_set_backup_status(grid, id, BACKUPSTATUS_None, true);
}

void grid_backup_step(grid_t& grid) {
    gridnode_t* backup = grid.backup_node;
    DbStatement& next = grid.statements[GRIDSQL_NextBackup];
    if (!backup || !next.isPrepared()) return;
    PhotoId id;
    {
        DbOperation operation(next);
        const Result<DbOperation::State> step = operation.step();
        if (step.ok && step.value == DbOperation::RowReady) {
            const Result<PhotoId> row = db_read_id<SCHEMATABLE_photos>(operation, 0);
            if (row.ok) id = row.value;
        }
    }
    if (!id.isValid()) return;
    const PhotoRecord record = SchemaContext().getPhoto(id);
    if (!record.isValid()) return;
    // Refused: the photo stays Pending and the next update tries again.
    if (send_backup(grid, backup, record, record.is_saved).sent)
        grid_set_backup_status(grid, id, BACKUPSTATUS_InProgress, true);
}

void grid_backup_finished(grid_t& grid, PhotoId photo, gridnode_t&, const msg_t* reply) {
    QM_ASSERT_AS(photo.isValid(), "photoId.isValid()");
    if (!photo.isValid() || !reply) return;
    // The result is announced so that every other node sees it too.
    grid_set_backup_status(grid, photo, msg_is_nack(reply) ? BACKUPSTATUS_Failed : BACKUPSTATUS_Complete,
                           true);
}

void grid_backup_resume(grid_t& grid) {
    (void)grid;
    SchemaContext schema;
    if (schema.isOpen()) schema.connection().execute(k_resume_sql);
}

void grid_add_backup_handlers(gridhandlers_t& table) {
    table.request[grid_handler_index(CAMMSG_Backup)] = handle_backup;
    table.request[grid_handler_index(CAMMSG_CancelBackup)] = handle_cancel_backup;
    table.reply[grid_handler_index(CAMMSG_Backup)] = handle_backup_reply;
}

} // namespace qm
