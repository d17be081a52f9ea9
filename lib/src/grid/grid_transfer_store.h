#pragma once
// Storing the bytes of a photo transfer off the grid's thread. Private to the grid library.
// - A store belongs to one transfer entry and is made, fed, asked and ended on the grid's thread
//   only; its own worker thread writes the queued chunks, in order, into the transfer's temporary
//   file and, once told that no more will come, flushes and syncs it, gives it a free name in the
//   folder (camera_name_photo_file: never replacing a file) and syncs every folder from the file's up
//   to the download folder (a file whose folders cannot be synced is deleted and the save fails). The
//   worker reports through the store and never touches the entry.
// - Chunks are written straight to the file descriptor (through the file hooks), in order.
// - Chunks are copied when queued (into pooled memory for large ones, so a stream of chunks does not
//   pay for fresh pages), or handed over without a copy: a vector given whole, or a hold on the
//   received message they came in, given up once written.
// - The file handle is lent to the worker from gridstore_start until gridstore_end: the grid thread
//   does not use it meanwhile. gridstore_end drops what still waits, lets a running write or sync
//   finish, joins the worker and frees the store, so the caller may then close and delete the files.

#include "qm/core/base.h"
#include "qm/core/msgsocket.h"

#include <cstdio>
#include <string>
#include <vector>

namespace qm {

struct gridtransferstore_t;
struct file_t;

enum GridStoreResult : u32 {
    GRIDSTORE_Pending = 0,     // writing, or waiting for chunks or the finish
    GRIDSTORE_Stored = 1,      // every chunk written, synced and the file under its name
    GRIDSTORE_WriteFailed = 2, // a chunk could not be written whole (see gridstore_write_error)
    GRIDSTORE_SaveFailed = 3,  // the flush, sync or naming failed (the temporary file stays)
};

// Opens a new temporary file "<path>.<uuid>.tmp" beside a photo's path for the bytes of its transfer
// (its folder must exist); `temp` gets its path. False (logged by the file layer) when it cannot be
// made.
bool gridstore_open_temporary(const char* path, file_t& file, std::string& temp);

// Queues a copy of `size` bytes (made when `store` is null); false when out of memory.
bool gridstore_add_copy(gridtransferstore_t*& store, const u8* bytes, u64 size);
// Queues the bytes without a copy (the vector is emptied).
bool gridstore_add_owned(gridtransferstore_t*& store, std::vector<u8>& bytes);
// Queues the held bytes without a copy: the hold is taken over and emptied; false (the hold still
// the caller's) when out of memory.
bool gridstore_add_kept(gridtransferstore_t*& store, msgkept_t& kept);
// Starts the worker on the queued and later chunks, writing them into `fp` (open for writing at its
// start, the file `part_path`) and, at the finish, giving that file the name `name` in `folder`, or
// its first free "<stem>_<n>". False (logged by the thread layer) when the thread cannot be started;
// the store then stays as it was.
bool gridstore_start(gridtransferstore_t* store, FILE* fp, const char* part_path, const char* folder,
                     const char* name);
bool gridstore_is_started(const gridtransferstore_t* store);
// No more chunks: the worker finishes the file after the last queued one.
void gridstore_finish(gridtransferstore_t* store);
bool gridstore_is_finishing(const gridtransferstore_t* store);
// Bytes queued or being written.
u64 gridstore_num_waiting(gridtransferstore_t* store);
GridStoreResult gridstore_result(gridtransferstore_t* store);
// The result (Pending for null) and, with GRIDSTORE_Stored, the name (relative to the folder) and
// the path the file took, read together.
GridStoreResult gridstore_saved_as(gridtransferstore_t* store, std::string& name, std::string& path);
// After GRIDSTORE_WriteFailed: the bytes written and asked for by the failed write and its error.
void gridstore_write_error(gridtransferstore_t* store, u64& written, u64& expected, std::string& error);

// A request for the next chunk owed to the other node until the queue shrinks (grid thread only).
void gridstore_set_request_owed(gridtransferstore_t* store, bool owed);
bool gridstore_request_owed(const gridtransferstore_t* store);

// Waits for the worker of a finishing store to write what is queued and store the file, and joins
// it: the result is then final. Nothing for a store not started or not finishing.
void gridstore_wait(gridtransferstore_t* store);

// Ends the store (see above) and nulls the pointer; nothing for null. With `stored_path`, the path
// the file took when the worker had stored it by the time it was joined (else empty).
void gridstore_end(gridtransferstore_t*& store, std::string* stored_path = nullptr);

// The pool of chunk memory, shared with the serving of chunks (which reads them into it).
struct sendbuffers_t;
sendbuffers_t* gridstore_pool();

// Frees the pooled chunk memory once no chunk was queued for half a minute or more (looked at no more
// than every 30 seconds, however often called).
void gridstore_trim_pool();

} // namespace qm
