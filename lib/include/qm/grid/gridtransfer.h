#pragma once
// Photo transfer between nodes: the operator's node pulls the files of photos that other nodes
// downloaded, in chunks asked for with TransferPhoto requests and answered by the node that holds the
// file. The transfer table (grid_t::transfers, entries gridtransfer_t of gridphotoactions.h) is
// filled by gridtask_check_transfer; the pass started by the grid update works through it. Everything
// runs on the grid's thread except the writing of received bytes: each transfer's writer thread does
// that, so the grid keeps answering and asking while a large write or sync runs.
// - One request per active transfer is in flight; the next chunk is asked for as soon as one arrives
//   (for a file transfer whose writer is more than two chunks behind, once it has caught up).
// - Photos up to GRIDTRANSFER_MemoryLimit bytes are assembled in memory and saved in one write;
//   larger photos and files that are not images are written chunk by chunk. Either way the bytes go
//   into a temporary file "<name>.<uuid>.tmp" beside the photo's name, which is synced and then
//   takes a free name (the name or "<stem>_<n>", never replacing a file) at completion, the folder
//   synced after: no file under a photo's name is ever empty or partial, and no other copy of the
//   photo is kept. A failed, reset or cancelled transfer leaves nothing behind.
// - Once every byte of a photo is here the entry stays Active while its writer stores it, without
//   counting against networkMaxTransfers and untouched by a reset of its node; the pass after the
//   writer is done records the photo (Complete) or fails it (Idle).
// - Names come from the photo's computed name, made safe as a name from another node is, so a photo
//   never lands outside the download folder.
// - Peer bytes are bounded: a chunk larger than the size asked for, at another offset than the
//   bytes received so far (all 64 bits), or one that takes a transfer past its record's size plus
//   GRIDTRANSFER_SizeMargin, past GRIDTRANSFER_MaxBytes or (held in memory) past
//   GRIDTRANSFER_MemoryLimit, fails the transfer. The serving node reads at most its own
//   networkTransferSize for one request.
// - The serving node reads every chunk of one transfer from the version of the file the transfer
//   began with (held open from the request at offset 0 until its end is answered), so a file saved
//   anew under the photo's name meanwhile never mixes into it: chunks carry no version of their own.

#include "qm/core/msg.h"
#include "qm/grid/grid.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/schema/records.h"

namespace qm {

// A photo above this many bytes is received straight into its file.
constexpr u64 GRIDTRANSFER_MemoryLimit = 104857600;
// The most bytes a transfer can move: offsets travel as 32-bit numbers. A larger photo is not
// started (one Warning, left Idle), and a chunk past this fails its transfer.
constexpr u64 GRIDTRANSFER_MaxBytes = 0xFFFFFFFFull;
// The most bytes one chunk may carry, and so the largest networkTransferSize (95 MiB): a TransferData
// field holds at most MSGDATA_MAX_BYTES, and the reply needs room beside it for its other fields.
constexpr u32 GRIDTRANSFER_MaxChunkBytes = 95u << 20;
static_assert(GRIDTRANSFER_MaxChunkBytes + (256u << 10) <= MSGDATA_MAX_BYTES,
              "a chunk of the largest transfer size fits in one message with its other fields");
// The most photo files held open for the transfers of one other node (see
// gridtransfer_serve_request): a transfer begun beyond them lets go of that node's oldest.
constexpr size_t GRIDTRANSFER_MaxServedPerNode = 16;
// How far a file may grow past the size its record gave (metadata written into it after it was
// announced): a chunk beyond fails the transfer.
constexpr u64 GRIDTRANSFER_SizeMargin = 16u << 20;

// One pass over the transfer table: starts queued transfers (at most `max_transfers` queued entries
// examined, and none started once that many are receiving or that many are being stored), marks
// photos whose file is here already as saved, counts the progress into the grid's statistics and,
// when every entry is Idle or Complete, logs "photo transfer complete" and empties the table. Then
// records the photos whose writers finished since the previous pass, and asks for chunks owed to
// writers that caught up.
void gridtransfer_update(grid_t& grid);

// Serves one TransferPhoto request of `node` for a photo saved here: drops the dispatcher's
// reference on the task and answers the request with the chunk at its offset (clamped to the file's
// length; at most this node's networkTransferSize bytes), or with a nack carrying an empty chunk at
// offset 0 when the photo is not saved here, the request lacks its offset or size, or the file does
// not load or no memory can be had for the chunk. A request at offset 0 opens the file and holds it
// for the node's transfer of the photo until its end is answered (the empty chunk at its length, or
// a failure), the node goes away or begins that transfer again: the chunks after it are read from
// that one version of the file, so a file saved anew under the photo's name meanwhile (a rating
// written into it) never mixes into a transfer. A request at another offset with nothing held reads
// the file as it is.
void gridtransfer_serve_request(grid_t& grid, PhotoId photo, gridnode_t& node, const msg_t* request,
                                gridtask_t* task);

// Takes one chunk of a reply from `node` for the photo: handed to the writer (without a copy when
// the network layer lets the received message be kept; a photo held in memory waits in the
// writer's queue for its last byte), the next chunk asked for, and the transfer completed at its
// recorded size when the chunk that reaches it is shorter than asked for (one as long as asked for
// may end on a chunk boundary of a file that grew since it was announced), else at an empty chunk
// after some bytes. Replies for entries that are not Active or are being stored, from another node
// than the one that holds the photo, or that do not repeat the sequence number of the one request
// the transfer waits for (answers to a request of an earlier start, or of a transfer of the photo
// cancelled or failed since, whose entry may be gone), are ignored.
void gridtransfer_receive_reply(grid_t& grid, PhotoId photo, gridnode_t& node, const msg_t* reply);

// Every byte of a transfer is here: the writer is told to finish the file (sync, then give it a free
// name, never replacing a file), or to write what it holds of a photo received in memory, then
// `bytes` (when not empty) or else the entry's data, into a temporary file finished the same way.
// When the writer is done, the pass logs the rate and stores it as the owning node's transfer rate
// and marks the photo row saved with the local name and path; a rating the row took since the
// transfer began (too late to start it over) is then written into the file. A save that fails
// ("failed to save locally: %s") leaves the entry Idle and the photo not saved.
void gridtransfer_complete(grid_t& grid, const PhotoRecord& photo, gridtransfer_t& entry,
                           const buffer_t& bytes);

// Returns the node's active transfers to the queue (the node went away or started a new session):
// their data and partial files are dropped, and the files held open for its own transfers are let go.
void gridtransfer_reset_node(grid_t& grid, gridnode_t& node);

// A photo deleted here stops being fetched: a transfer still receiving goes Idle, its data and
// temporary file dropped (replies still on their way are ignored); one being stored is settled when
// its writer reports, its file then removed instead of recorded.
void gridtransfer_stop_deleted(grid_t& grid, PhotoId photo);

// The photo's file changed on the node that holds it (a rating written into it): a transfer still
// receiving starts over, so that every byte comes from one version of the file; the answers to its
// earlier requests are dropped.
void gridtransfer_restart(grid_t& grid, PhotoId photo);

// Closes and deletes the entry's temporary file (never a file under a photo's name) and clears its
// data. The entry's state is left as it is.
void gridtransfer_discard(gridtransfer_t& entry);

// Gives the entry's transfer up for good (the operator cancelled the transfers): as
// gridtransfer_discard, and a file its writer had already given the photo's name before it was
// stopped goes too, since no row will name it.
void gridtransfer_cancel(gridtransfer_t& entry);

// Ends every transfer as the grid closes: a photo whose every byte is here waits for its writer and
// is recorded as saved (or failed) as a pass would record it, so a photo fetched whole before the
// program ends is both on disk and in the catalogue; the others end as a discarded transfer does,
// their temporary files deleted. The table is empty afterwards.
void gridtransfer_close(grid_t& grid);

// The TransferPhoto handlers of the grid's handler table.
void grid_add_transfer_handlers(gridhandlers_t& table);

} // namespace qm
