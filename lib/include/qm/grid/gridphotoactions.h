#pragma once
// The grid actions on photos and barcodes: renaming photos and naming them again from the template,
// storing barcode scan results and barcode records, hiding, rating, deleting and rolling back photos,
// hiding and deleting barcodes, and queueing photo transfers from other nodes. Most change the local
// rows first and then tell the other nodes with one request, so that every node's catalogue follows;
// every photo change ends with the photo's update step. All of it runs on the grid's thread.

#include "qm/core/base.h"
#include "qm/core/file.h"
#include "qm/core/string.h"
#include "qm/core/time.h"
#include "qm/grid/grid.h"
#include "qm/image/geometry.h"
#include "qm/schema/selections.h"

#include <vector>

namespace qm {

class PhotoRecord;

// The state of one photo transfer between nodes.
enum GridTransferState : u32 {
    GRIDTRANSFER_Idle = 0,
    GRIDTRANSFER_Queued = 1,
    GRIDTRANSFER_Active = 2,
    GRIDTRANSFER_Complete = 3,
};

struct gridtransferstore_t;

// One entry of the grid's transfer table (a tagged block "trf" keyed by photo id, ended through
// gridtransfer_discard by its release function); the transfer engine (gridtransfer.h) fills it as
// it pulls the file.
struct gridtransfer_t {
    PhotoId photo;
    GridTransferState state = GRIDTRANSFER_Idle;
    NodeId node;          // the node that holds the file
    u64 received = 0;     // bytes received so far; also the offset of the next chunk
    // The sequence number of the chunk request whose answer the transfer waits for, while
    // `awaiting`: a reply is taken only when it repeats that number, so the answer to a request of
    // an earlier start, or of a transfer of the photo that was cancelled or failed since, is never
    // taken for this one's.
    u32 request_seq = 0;
    bool awaiting = false;
    std::vector<u8> data; // bytes of a photo held in memory given to gridtransfer_complete to store
    timer_t stopwatch{};  // runs from the start of the transfer to its completion
    bool to_file = false; // the chunks go straight into `part_path`
    file_t file{};        // `part_path`, open for writing while to_file is set
    String folder;        // the download folder the file goes into
    String name;          // the local name (relative to `folder`): meant, then the one the file took
    String computed_name; // the photo's computed name that `name` was made from
    String path;          // the local path of `name` (no file of the transfer's until it is stored)
    String part_path;     // the temporary file beside `path` that the bytes are written into
    // The photo's rating when the transfer began: the one the fetched file carries.
    s32 rating = 0;
    // The writer of the received bytes, on a thread of its own while it runs; null when none.
    gridtransferstore_t* store = nullptr;
};

// ---- photos ----

// Renames a photo (id > 0, else nothing): its computed name, and for a photo saved here its file in
// the download folder (never over another file: "<name>_<n>" when the name is taken). Every node is
// told with RenamePhoto, then the photo is announced. A name that equals the current one does
// nothing. A name from another node keeps "/" only between ordinary folder elements; "." and ".."
// elements, "\" and control characters are replaced, and the file must stay inside the download folder.
void grid_rename_photo(grid_t& grid, PhotoId photo, const string_t& name);
void gridtask_rename_photo(grid_t& grid, PhotoId photo, const string_t& name);
// Gives a row read from the catalogue a new name before it is written: its computed name, and for a
// saved row its file moved in the download folder as a rename moves it; `moved_from` is then where
// the file was. Once the row is written, gridtask_send_photo_name tells every node; when the write
// fails, grid_put_back_photo_file moves the file back where the row still names it.
void grid_name_photo_row(grid_t& grid, PhotoRecord& record, const string_t& name, String& moved_from);
void grid_put_back_photo_file(const string_t& moved, const string_t& original);
void gridtask_send_photo_name(grid_t& grid, const PhotoRecord& record);
// Names the selected photos again from the naming template; each changed one is renamed.
void grid_recompute_photo_names(grid_t& grid, const PhotoSelection& selection);
void grid_recompute_photo_name(grid_t& grid, PhotoId photo);
// Stores a barcode scan result of a photo, names it again and announces it.
void grid_set_photo_barcode(grid_t& grid, PhotoId photo, bool found, const string_t& text,
                            const string_t& format, const Rect2& location, bool reset_sequence,
                            bool reset_batch);
// Stores a typed (camera id < 1, origin "APP") or live view ("LIVEVIEW") barcode; nothing for an
// empty text. False when nothing was stored.
bool grid_create_barcode_record(grid_t& grid, CameraId camera, const string_t& text, const string_t& format,
                                const Rect2& location);
// Hides or shows the selected photos on this node only, in one transaction (all or nothing).
void grid_set_photos_hidden(grid_t& grid, const PhotoSelection& selection, bool hidden);
// Rates the selected photos (above 5 counts as 5): the row, the file of a photo saved here (whose
// row then takes the rewritten file's hash and size), then SetPhotoRating to the network nodes and
// the photo's announcement.
void grid_set_photo_rating(grid_t& grid, const PhotoSelection& selection, s32 rating);
void gridtask_set_photo_rating(grid_t& grid, PhotoId photo, s32 rating);
// Writes the rating into the photo's file saved here at `filename`, once every row written so far is
// committed (a crash in between never leaves the file rated otherwise than its row), and gives the
// row the rewritten file's hash and size. False when the commit fails: the file is left as it was. A
// file that cannot take the rating is left as it was too (logged by the metadata layer).
bool gridtask_write_rating_into_file(grid_t& grid, PhotoId photo, const string_t& filename, s32 rating);
// Tells every node to delete the selected photos, then marks them Deleted here and, with
// `delete_files`, removes their files.
void grid_delete_photos(grid_t& grid, const PhotoSelection& selection, bool delete_files);
void gridtask_delete_photos(grid_t& grid, const PhotoSelection& selection, bool delete_files);
// Builds the Delete request of the selection with its delete-files flag in the grid's builder, which
// the caller holds locked until the request is sent; false when it cannot be built.
bool grid_build_delete_request(grid_t& grid, const PhotoSelection& selection, bool delete_files,
                               msg_t** request);
// Deletes the photo of a Single selection and every later photo not already deleted, with their
// files, and sets the next sequence and batch numbers back to that photo's.
void grid_rollback_photos(grid_t& grid, const PhotoSelection& selection);
void gridtask_rollback(grid_t& grid, const PhotoSelection& selection);

// ---- barcodes ----

void grid_set_barcodes_hidden(grid_t& grid, const BarcodeSelection& selection, bool hidden);
void grid_delete_barcodes(grid_t& grid, const BarcodeSelection& selection);

// ---- transfers ----

// Queues the transfer of every selected photo of another node that is neither deleted nor saved here.
void grid_check_transfers(grid_t& grid, const PhotoSelection& selection);
void gridtask_check_transfers(grid_t& grid, const PhotoSelection& selection);
// The transfer entry of a photo: found, or with `create` made Idle; none for ids below 1.
gridtransfer_t* gridtask_transfer_entry(grid_t& grid, PhotoId photo, bool create);
// A photo name that may have come from another node, made safe to join to the download folder: "/"
// stays only between ordinary elements (empty elements and a leading "/" go), "." and ".."
// elements become "_", and "\" and control characters become "_".
String grid_safe_photo_name(const string_t& name);

} // namespace qm
