#pragma once
// The backup thread ("qm backup"): copies one saved photo into the backup folder per Backup request
// of the grid's backup queue.
// - Each request gets one reply. Whenever the request's PhotoKey can be read, the reply (ack or
//   nack) carries PhotoSelection "Single" and that PhotoKey, so the grid can settle the photo and
//   copy the next one; a request without a readable PhotoKey gets a nack without fields.
// - The destination is the backup folder joined with the photo's computed name, which may hold
//   sub-folders but never leaves the folder: an empty or absolute name, a ".." element (also with
//   "\" read as "/") or a control character is refused.
// - A copy is written to a temporary sibling, synced and then renamed into place: with overwrite
//   it replaces an existing file whole; without, it never replaces a file, not even one that
//   appeared while the copy was written. Folders the backup makes are synced into their parents
//   before the reply; when one cannot be, the copy and the folders made are taken back and the
//   backup fails.

#include "qm/core/base.h"
#include "qm/core/msg.h"
#include "qm/core/msgnode.h"

#include <string>

namespace qm {

// The thread's state.
struct backupthread_t {
    msgbuilder_t builder{};
};

// The outcome of one copy.
enum BackupCopyResult : u8 {
    BACKUPCOPY_Copied = 0,
    BACKUPCOPY_Exists = 1, // overwrite was off and the destination exists (nothing written)
    BACKUPCOPY_Failed = 2, // logged with the system's reason; an existing destination is untouched
};

// The thread body; its argument is a workerargs_t holding the node.
void backupthread_main(void* arg);
// The node's handler: copies and answers each Backup request at once.
void backupthread_handle_message(msgnode_t& node, const msg_t* msg, void* userctx);

// The full path of `name` inside `folder` (both as given; "\" in the name is kept). False, with
// `out` empty, for a name that is empty, absolute, holds a ".." element (also with "\" read as
// "/") or a control character, or whose joined path does not lie inside the folder.
bool backup_destination(const string_t& folder, const string_t& name, std::string& out);
// Copies `from` to `to` through a synced temporary sibling in the destination's folder (which must
// exist), writing, syncing and renaming through the file layer's hooks (filehooks.h).
BackupCopyResult backup_copy_file(const char* from, const char* to, bool overwrite);

} // namespace qm
