#pragma once
// The photo backup queue. The queue is the photos table itself (backup_status None, Pending,
// In Progress, Complete, Failed), so it survives restarts. The application's backup thread takes part
// in the grid as its backup node; the grid update hands it one photo saved here at a time as a Backup
// request and records its reply. A photo that lives on another node is backed up by that node: the
// grid asks it to, and follows the photo's announcements from there.
// - Only photos saved here are handed to the backup node and only they count as In Progress here,
//   so another node's announcements never hold this node's queue.
// - Every status written here is announced (PhotoUpdated) under the event rules.
// - Everything runs on the grid's thread.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/grid/grid.h"
#include "qm/schema/selections.h"

namespace qm {

struct gridhandlers_t;

// Queues every photo of a valid selection (an invalid one does nothing).
void grid_backup_photos(grid_t& grid, const PhotoSelection& selection);
void gridtask_backup_photos(grid_t& grid, const PhotoSelection& selection);
// Returns every Pending photo to None and asks the other nodes to do the same with theirs; a photo
// already In Progress goes on.
void grid_cancel_backups(grid_t& grid);
void gridtask_cancel_backups(grid_t& grid);

// Queues one photo (id > 0). Only a photo on a local disk whose status is None or Failed is queued:
// one saved here becomes Pending; one saved on another node is asked of that node (Backup with its
// selection and key only) and becomes Pending here; one whose owner is unknown or this node becomes
// Failed.
void grid_queue_backup(grid_t& grid, PhotoId photo);
// Writes the photo's backup status and announces the photo (with `broadcast`).
void grid_set_backup_status(grid_t& grid, PhotoId photo, BackupStatus status, bool broadcast);
// CancelBackup to every other node, then every Pending photo back to None ("cancelled %zu pending
// photo backup").
void grid_cancel_pending_backups(grid_t& grid);
// Once per grid update: when a backup node is there and no photo saved here is In Progress, the first
// Pending photo saved here goes to the backup node with its file, name and the backup options and
// becomes In Progress. A refused send leaves it Pending for the next update.
void grid_backup_step(grid_t& grid);
// The backup node's reply for a photo (id > 0): Failed for a nack, else Complete; announced.
void grid_backup_finished(grid_t& grid, PhotoId photo, gridnode_t& node, const msg_t* reply);
// At grid open: photos saved here left In Progress by an earlier run (their reply was lost with it)
// return to Pending, so the queue goes on.
void grid_backup_resume(grid_t& grid);

// Fills the Backup request and reply and the CancelBackup request slots of a handler table.
void grid_add_backup_handlers(gridhandlers_t& table);

} // namespace qm
