#pragma once
// The grid's photo records: every photo any camera of the grid takes becomes one row of the photos
// table on every node that hears of it. An announcement (PhotoUpdated from the local camera thread
// or another node, or a photo of a Synchronise reply) is merged into the row of its key, and the
// steps that follow run once per change: observers, the follow-up of a photo newly saved here, the
// transfer request and the announcement to the other nodes. Runs on the grid's thread.
// - The key is the row's uuid on every node; the row id is this catalogue's own.
// - A photo's name, filename and its step to saved come only from this computer's camera thread:
//   another node never makes a path of this node a saved photo.
// - Another node's announcement never makes a photo this node's that was not, and never moves, hides
//   or renames a photo saved here (its node, location and computed name stay); a photo still on a
//   camera follows its camera's node.

#include "qm/core/base.h"
#include "qm/grid/grid.h"

namespace qm {

// Merges one announcement of the photo `key` into its row: every field present that differs is
// taken (name and filename only for a photo of the local node announced by the local node), the
// row is written in one transaction and, when anything changed, the photo is announced. `source` is
// the node whose event is being served (the local node for the camera thread's events; none is
// treated as another node). A backup status "None" replaces Pending only when it comes from the
// photo's own network node. A new row raises the next sequence and batch numbers to at least its
// own + 1 (at most GRID_MAX_COUNTER) and is reported to every observer. Returns the row id; -1 when
// the key is empty or the row could not be written (then nothing follows). Peer texts reach the
// catalogue only as bound parameters.
PhotoId grid_record_photo(grid_t& grid, const string_t& key, gridnode_t* source, const msgdata_t* data);

// The follow-up of a photo that has just become saved on this node: the free space is measured
// again; a scanned photo's differing barcode becomes the session barcode (observers told) and the
// reset options set the counters from the photo outright; with AutoBackup the photo is queued for
// backup; every observer hears of it. The row must be saved (reported otherwise).
void gridtask_photo_saved(grid_t& grid, PhotoId photo);

} // namespace qm
