// Photo transfer between nodes: the pass over the transfer table, the serving of chunks on the node
// that holds a photo, the receiving of chunks on the node that asked, the completion and the reset of
// a node's transfers.

#include "qm/grid/gridtransfer.h"

#include "grid_common.h"
#include "grid_transfer_store.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/camera/photonaming.h"
#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/path.h"
#include "qm/core/sendbuffers.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridphoto.h"
#include "qm/grid/gridtask.h"
#include "qm/schema/schema_context.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

namespace {

const String& photo_name(const PhotoRecord& photo) {
    return string_not_empty(photo.name) ? photo.name : photo.computed_name;
}

// The photo's local name and path in the download folder, from its computed name made safe; with
// `create_folders` its missing folders are made. No file is made: a transfer's file takes a free
// name only once it is whole. False (logged by the naming) when the name is refused.
bool local_path(const grid_t& grid, const PhotoRecord& photo, bool create_folders, String& name,
                String& path) {
    const String safe = grid_safe_photo_name(photo.computed_name);
    if (string_is_empty(safe)) return false;
    FilepathScope joined;
    String made;
    if (!camera_make_photo_path(grid.options.download_path, safe, empty_string(), create_folders, made,
                                joined))
        return false;
    name = made;
    path = joined.path;
    return true;
}

// "<stem>_<n><ext>" of a name relative to the download folder (its folders kept).
String suffixed_name(const string_t& name, u32 n) {
    std::string text(string_cstr(name), string_length(name));
    const size_t slash = text.find_last_of('/');
    size_t dot = text.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1)
        dot = text.size();
    const std::string out = text.substr(0, dot) + "_" + std::to_string(n) + text.substr(dot);
    return String(out.c_str(), out.size());
}

// Marks the photo saved under the local name and path and writes its row.
bool write_saved(PhotoRecord& photo, const string_t& name, const string_t& path) {
    photo.is_saved = true;
    photo.name = name;
    photo.filename = path;
    const SchemaContext schema;
    DbTransaction transaction = schema.beginTransaction();
    if (!schema.insertPhoto(transaction, photo).isValid() || !transaction.commit()) return false;
    camera_photo_file_recorded(path);
    return true;
}

bool hash_of(const string_t& path, String& hash) {
    return camera_compute_photo_hash(hash, path);
}

// Whether `path` is `meant` or one of its variants "<stem>_<n>" (the extension kept).
bool is_numbered_variant(std::string_view meant, std::string_view path) {
    if (path == meant) return true;
    const size_t slash = meant.rfind('/');
    size_t dot = meant.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot <= slash + 1))
        dot = meant.size();
    const std::string_view stem = meant.substr(0, dot);
    const std::string_view ext = meant.substr(dot);
    if (path.size() <= stem.size() + 1 + ext.size() || path.substr(0, stem.size()) != stem ||
        path[stem.size()] != '_' || path.substr(path.size() - ext.size()) != ext)
        return false;
    const std::string_view number = path.substr(stem.size() + 1, path.size() - stem.size() - 1 - ext.size());
    return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the file is another photo's: saved as it, or stored by its transfer (whose writer may
// have given it its name before the row says so, or be giving it one of its names right now). Two photos of
// the same bytes and name (two cameras delivering one picture) each keep a file of their own, so deleting one
// never takes the other's.
bool belongs_to_another_photo(const grid_t& grid, const PhotoRecord& photo, const string_t& path) {
    for (const auto& item : grid.transfers) {
        const gridtransfer_t& entry = *static_cast<const gridtransfer_t*>(item.second);
        if (item.first == photo.id.value || !gridstore_is_finishing(entry.store)) continue;
        const std::string_view file(string_cstr(path), string_length(path));
        std::string name, stored;
        switch (gridstore_saved_as(entry.store, name, stored)) {
        case GRIDSTORE_Stored:
            if (stored == file) return true;
            break;
        case GRIDSTORE_Pending:
            if (is_numbered_variant(std::string_view(string_cstr(entry.path), string_length(entry.path)),
                                    file))
                return true;
            break;
        default:
            break;
        }
    }
    // A file this computer's camera or a transfer has just named, whose row is not written yet.
    if (camera_photo_file_unrecorded(path)) return true;
    const PhotoId owner = SchemaContext().findSavedPhotoIdByFilename(path);
    return owner.isValid() && owner != photo.id;
}

// The photo's name relative to the download folder with "_<n>" added (none for 0), and its path;
// false when the naming refuses it.
bool numbered_path(const grid_t& grid, const String& name, u32 n, String& numberedName, String& path) {
    FilepathScope joined;
    if (!camera_make_photo_path(grid.options.download_path, n == 0 ? name : suffixed_name(name, n),
                                empty_string(), false, numberedName, joined))
        return false;
    path = joined.path;
    return true;
}

// A file that is not an image is known by its size; one that is another photo's is not this one's.
bool is_media_copy(const grid_t& grid, const PhotoRecord& photo, const fileinfo_t& info,
                   const string_t& path) {
    return info.exists && !info.is_dir && info.size == photo.num_bytes &&
           !belongs_to_another_photo(grid, photo, path);
}

enum NumberedCopy { NUMBERED_Found, NUMBERED_Free, NUMBERED_NoName };

// Looks through the "<stem>_<n>" names of `name` in order for a file that `is_copy` (its file
// information and path) takes as the photo's copy, up to the first free name: Found (its name and
// path in `found_name` and `found_path`), Free, or NoName when a name cannot be made.
template <typename IsCopy>
NumberedCopy find_numbered_copy(const grid_t& grid, const String& name, const IsCopy& is_copy,
                                String& found_name, String& found_path) {
    fileinfo_t info;
    for (u32 n = 1;; ++n) {
        if (!numbered_path(grid, name, n, found_name, found_path)) return NUMBERED_NoName;
        filesys_query(info, found_path);
        if (!info.exists) return NUMBERED_Free;
        if (is_copy(info, found_path)) return NUMBERED_Found;
    }
}

// A photo whose file is here already (from an earlier transfer or copied by hand) is marked saved
// without a transfer: an image by its hash, other files by size, under its name or, as a transfer
// names a file whose name is taken, under "<stem>_<n>". A file that is another photo's is never
// taken as this one's copy, whatever it holds: deleting this photo's file would take the other's.
void find_local_copy(grid_t& grid, PhotoRecord& photo) {
    String name, path;
    if (!local_path(grid, photo, false, name, path)) return;
    fileinfo_t info;
    filesys_query(info, path);
    if (!info.exists || info.is_dir) return;
    if (!photo.is_image) {
        if (is_media_copy(grid, photo, info, path)) {
            if (write_saved(photo, name, path))
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "media already transferred: %s",
                           loggable(name).c_str());
            return;
        }
        String candidateName, candidatePath;
        const auto copy = [&](const fileinfo_t& found, const String& at) {
            return is_media_copy(grid, photo, found, at);
        };
        if (find_numbered_copy(grid, name, copy, candidateName, candidatePath) == NUMBERED_Found &&
            write_saved(photo, candidateName, candidatePath)) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "media already transferred: %s",
                       loggable(candidateName).c_str());
            gridtask_photo_updated(grid, photo.id, false);
        }
        return;
    }
    String hash;
    if (!hash_of(path, hash)) return;
    const bool sameBytes = string_eq(hash, photo.hash);
    if (sameBytes && !belongs_to_another_photo(grid, photo, path)) {
        if (write_saved(photo, name, path))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "photo already transferred: %s",
                       loggable(name).c_str());
        return;
    }
    String candidateName, candidatePath;
    const auto copy = [&](const fileinfo_t& found, const String& at) {
        String other;
        return !found.is_dir && hash_of(at, other) && string_eq(other, photo.hash) &&
               !belongs_to_another_photo(grid, photo, at);
    };
    switch (find_numbered_copy(grid, name, copy, candidateName, candidatePath)) {
    case NUMBERED_Found:
        if (write_saved(photo, candidateName, candidatePath)) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "photo already transferred (with new suffix): %s",
                       loggable(candidateName).c_str());
            gridtask_photo_updated(grid, photo.id, false);
        }
        break;
    case NUMBERED_Free:
        // A file of the same bytes that is another photo's is no conflict: nothing to warn of.
        if (!sameBytes)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "photo exists locally but with different hash: %s - %s vs %s", loggable(name).c_str(),
                       loggable(photo.hash).c_str(), loggable(hash).c_str());
        break;
    case NUMBERED_NoName:
        break;
    }
}

// Sends TransferPhoto for the chunk at `offset` (its low 32 bits travel) to the node.
bool send_chunk_request(grid_t& grid, gridnode_t* node, const PhotoRecord& photo, gridtransfer_t& entry) {
    if (!node) return false;
    const u64 offset = entry.received;
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    const bool sent = grid_msg_begin(grid, grid.builder, CAMMSG_TransferPhoto) &&
                      msgbuilder_add_str(grid.builder, CAMFIELD_PhotoSelection, k_single) &&
                      msgbuilder_add_str(grid.builder, CAMFIELD_PhotoKey, photo.uuid) &&
                      msgbuilder_add_u32(grid.builder, GRIDFIELD_TransferOffset, u32(offset)) &&
                      msgbuilder_add_u32(grid.builder, GRIDFIELD_TransferSize, grid.options.transfer_size) &&
                      grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request) &&
                      gridtask_send_request(grid, node, request);
    // The send gave the request its sequence number; its answer repeats it.
    entry.awaiting = sent;
    if (sent) entry.request_seq = msg_seq_num(request);
    msgbuilder_unlock(grid.builder);
    return sent;
}

// Opens the temporary file beside the photo's name that its bytes go into; the file takes a free
// name when it is whole (the writer's).
bool open_target_file(grid_t& grid, const PhotoRecord& photo, gridtransfer_t& entry) {
    if (!local_path(grid, photo, true, entry.name, entry.path)) return false;
    entry.computed_name = photo.computed_name;
    entry.folder = grid.options.download_path;
    std::string temp;
    if (!gridstore_open_temporary(string_cstr(entry.path), entry.file, temp)) return false;
    entry.part_path = String(temp.c_str(), temp.size());
    return true;
}

// Starts the transfer of a queued photo that is on its node's disk.
void start_transfer(grid_t& grid, const PhotoRecord& photo, gridnode_t* node, gridtransfer_t& entry) {
    gridtransfer_discard(entry);
    timer_start(entry.stopwatch, 0, TimeUnit::Infinite);
    entry.state = GRIDTRANSFER_Active;
    entry.received = 0;
    entry.node = photo.node_id;
    entry.to_file = !photo.is_image || photo.num_bytes > GRIDTRANSFER_MemoryLimit;
    entry.rating = photo.rating;
    const bool begun = (!entry.to_file || open_target_file(grid, photo, entry)) &&
                       send_chunk_request(grid, node, photo, entry);
    if (!begun) {
        entry.state = GRIDTRANSFER_Idle;
        gridtransfer_discard(entry);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to begin photo network transfer for: %s",
                   loggable(photo.computed_name).c_str());
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "initiated photo network transfer for: %s",
               loggable(photo.computed_name).c_str());
}

// A queued entry's turn in the pass: its photo found here already, left Idle, or started.
void examine_queued(grid_t& grid, const SchemaContext& schema, PhotoRecord& photo, gridtransfer_t& entry) {
    if (!photo.isValid()) {
        entry.state = GRIDTRANSFER_Idle;
        return;
    }
    if (!photo.is_saved) find_local_copy(grid, photo);
    if (photo.is_saved || !photo.node_id.isValid() || grid_is_local_node_id(grid, photo.node_id)) {
        entry.state = GRIDTRANSFER_Idle;
        return;
    }
    gridnode_t* node = grid_node_by_id(grid, photo.node_id);
    if (photo.location != PHOTOLOCATION_LocalDisk || !node ||
        schema.getNode(photo.node_id).status != GRIDNODESTATUS_Ready) {
        entry.state = GRIDTRANSFER_Idle;
        return;
    }
    // Offsets travel as 32-bit numbers: such a file could never arrive whole.
    if (photo.num_bytes > GRIDTRANSFER_MaxBytes) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "photo too large for a network transfer: %s (%llu bytes)",
                   loggable(photo.computed_name).c_str(), (unsigned long long)photo.num_bytes);
        entry.state = GRIDTRANSFER_Idle;
        return;
    }
    start_transfer(grid, photo, node, entry);
}

void record_stored(grid_t& grid, gridtransfer_t& entry);

void fail_transfer(const PhotoRecord& photo, gridtransfer_t& entry) {
    entry.state = GRIDTRANSFER_Idle;
    gridtransfer_discard(entry);
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "photo transfer failed for: %s",
               loggable(photo.computed_name).c_str());
}

// The most bytes of a file transfer that may wait to be written while the next chunk is asked for;
// beyond it the request waits for the writer.
u64 max_waiting(const grid_t& grid) {
    return 2 * u64(grid.options.transfer_size);
}

// Every byte of the entry is here and being stored: it no longer depends on its node.
bool is_storing(const gridtransfer_t& entry) {
    return gridstore_is_finishing(entry.store);
}

// Queues a received chunk for the entry's writer: kept in the message it arrived in when the network
// layer lets it be kept, copied otherwise.
bool queue_received(gridtransfer_t& entry, const msg_t* reply, const buffer_t& bytes) {
    msgkept_t kept = msg_keep_received(reply, buffer_ptr(bytes), buffer_num_bytes(bytes));
    if (!kept.bytes) return gridstore_add_copy(entry.store, buffer_ptr(bytes), buffer_num_bytes(bytes));
    if (gridstore_add_kept(entry.store, kept)) return true;
    msgkept_release(kept);
    return false;
}

// Queues a chunk of a file transfer for its writer, started with the first chunk.
bool store_chunk(gridtransfer_t& entry, const msg_t* reply, const buffer_t& bytes) {
    if (!queue_received(entry, reply, bytes)) return false;
    return gridstore_is_started(entry.store) ||
           gridstore_start(entry.store, file_handle(entry.file), string_cstr(entry.part_path),
                           string_cstr(entry.folder), string_cstr(entry.name));
}

// A chunk of a photo's file read for serving. It is read with the system's copy into memory used
// before (pooled for a large chunk), not through a fresh mapping of the file, whose first touch of
// every page costs a fault (a heavy one on a virtual machine).
struct servedchunk_t {
    buffer_t bytes{};
    sendbuffer_t* lent = nullptr;
    void* pooled = nullptr;
    u8* small = nullptr;

    servedchunk_t() { buffer_init(bytes); }
    ~servedchunk_t() {
        buffer_term(bytes);
        if (lent) sendbuffers_give_back(pooled, lent);
        std::free(small);
    }
    servedchunk_t(const servedchunk_t&) = delete;
    servedchunk_t& operator=(const servedchunk_t&) = delete;

    // Reads `count` bytes at `start`; false when the file gives fewer (it shrank), fails, or no
    // memory can be had for them.
    bool read(int fd, u64 start, u64 count) {
        u8* into = nullptr;
        lent = sendbuffers_lend(gridstore_pool(), count, &pooled);
        if (lent) {
            into = static_cast<u8*>(pooled);
        } else {
            small = static_cast<u8*>(std::malloc(count > 0 ? size_t(count) : 1));
            if (!small) {
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "no memory for a photo chunk of %llu bytes",
                           (unsigned long long)count);
                return false;
            }
            into = small;
        }
        for (u64 done = 0; done < count;) {
            const ssize_t n = ::pread(fd, into + done, size_t(count - done), off_t(start + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += u64(n);
        }
        buffer_reference(bytes, into, count);
        return true;
    }
};

// A photo's file as one node is being served it: opened for the transfer's chunk at offset 0 and
// held until the transfer's end is answered, so that every chunk of the transfer is read from that
// one version of the file, whatever is saved under its name meanwhile (a rating saves a new file
// over it).
struct gridserved_t {
    NodeId node;
    PhotoId photo;
    file_t file{};
    ~gridserved_t() { file_close(file); }
};

const gridserved_t& served_at(const grid_t& grid, size_t i) {
    return *static_cast<const gridserved_t*>(grid.served[i]);
}

size_t served_index(const grid_t& grid, NodeId node, PhotoId photo) {
    for (size_t i = 0; i < grid.served.size(); ++i) {
        if (served_at(grid, i).node == node && served_at(grid, i).photo == photo) return i;
    }
    return grid.served.size();
}

// Closes the held file at index i.
void drop_served(grid_t& grid, size_t i) {
    memory_free(grid.served[i]);
    grid.served.erase(grid.served.begin() + std::ptrdiff_t(i));
}

gridserved_t* find_served(grid_t& grid, NodeId node, PhotoId photo) {
    const size_t i = served_index(grid, node, photo);
    return i < grid.served.size() ? static_cast<gridserved_t*>(grid.served[i]) : nullptr;
}

void release_served(grid_t& grid, NodeId node, PhotoId photo) {
    const size_t i = served_index(grid, node, photo);
    if (i < grid.served.size()) drop_served(grid, i);
}

// Opens the photo's file for a transfer to the node that begins at offset 0 (an earlier one of the
// same photo ends); the node's oldest held file goes when it holds the most. Null when the file does
// not open (logged by the file layer) or no memory can be had.
gridserved_t* hold_served(grid_t& grid, NodeId node, PhotoId photo, const string_t& filename) {
    release_served(grid, node, photo);
    if (!node.isValid()) return nullptr;
    size_t count = 0;
    for (size_t i = 0; i < grid.served.size(); ++i)
        count += served_at(grid, i).node == node ? 1 : 0;
    for (size_t i = 0; count >= GRIDTRANSFER_MaxServedPerNode && i < grid.served.size();) {
        if (served_at(grid, i).node != node) {
            ++i;
            continue;
        }
        drop_served(grid, i);
        --count;
    }
    gridserved_t* held = memory_new<gridserved_t>(make_tag("srv"), 0);
    if (!held) return nullptr;
    held->node = node;
    held->photo = photo;
    if (!file_open(held->file, filename, FILEFLAG_Read)) {
        memory_free(held);
        return nullptr;
    }
    grid.served.push_back(held);
    return held;
}

// The file the chunk at `offset` is read from: the version held for the node's transfer of the
// photo (opened anew at offset 0), else the file as it is now, opened into `file`. Null when it does
// not open.
const file_t* chunk_source(grid_t& grid, NodeId node, PhotoId photo, u32 offset, const string_t& filename,
                           file_t& file) {
    const gridserved_t* held =
        offset == 0 ? hold_served(grid, node, photo, filename) : find_served(grid, node, photo);
    if (held) return &held->file;
    return file_open(file, filename, FILEFLAG_Read) ? &file : nullptr;
}

void send_nack_with_empty_chunk(grid_t& grid, const msg_t* request) {
    const msgdata_t* data = msg_data(request);
    string_t key{};
    if (data) msgdata_find_str_ref(data, nullptr, CAMFIELD_PhotoKey, key);
    buffer_t empty{};
    buffer_init(empty);
    msgbuilder_lock(grid.builder);
    msg_t* reply = nullptr;
    const bool built = grid_msg_begin(grid, grid.builder, CAMMSG_TransferPhoto) &&
                       msgbuilder_add_str(grid.builder, CAMFIELD_PhotoSelection, k_single) &&
                       msgbuilder_add_str(grid.builder, CAMFIELD_PhotoKey, key) &&
                       msgbuilder_add_u32(grid.builder, GRIDFIELD_TransferOffset, 0) &&
                       msgbuilder_add_raw(grid.builder, GRIDFIELD_TransferData, empty) &&
                       grid_msg_end(grid, grid.builder, MSGTYPE_Reply, &reply);
    if (built) grid_send_nack(grid, request, reply);
    msgbuilder_unlock(grid.builder);
    buffer_term(empty);
    if (!built) grid_send_nack(grid, request, nullptr);
}

// ---- handlers ----

bool read_single_photo(grid_t& grid, const msg_t* msg, PhotoId& photo) {
    PhotoSelection selection;
    const msgdata_t* data = msg_data(msg);
    if (!data || !grid_read_photo_selection(grid, data, selection) || selection.mode != PHOTOSELECTION_Single)
        return false;
    photo = selection.photoId;
    return true;
}

void handle_transfer_request(grid_t& grid, gridnode_t& node, const msg_t* request, gridtask_t* task) {
    PhotoId photo;
    if (!read_single_photo(grid, request, photo)) {
        grid_task_release(grid, task, false);
        return;
    }
    gridtransfer_serve_request(grid, photo, node, request, task);
}

void handle_transfer_reply(grid_t& grid, gridnode_t& node, const msg_t* reply) {
    PhotoId photo;
    if (read_single_photo(grid, reply, photo)) gridtransfer_receive_reply(grid, photo, node, reply);
}

} // namespace

// ---- the pass ----

void gridtransfer_update(grid_t& grid) {
    gridstats_t& stats = grid.stats;
    stats.transfers_total = u32(grid.transfers.size());
    stats.transfers_active = 0;
    if (grid.transfers.empty()) {
        stats.transfer_progress = 0;
        gridstore_trim_pool();
        return;
    }
    const u32 limit = grid.options.max_transfers;
    const SchemaContext schema;
    // The active transfers first: those still receiving count against the limit, those only being
    // stored against a limit of their own (the memory they hold); writers that reported are recorded
    // after the pass, and requests owed to a writer that caught up are sent.
    u32 receiving = 0;
    u32 storing = 0;
    std::vector<PhotoId> stored;
    for (auto& item : grid.transfers) {
        gridtransfer_t& entry = *static_cast<gridtransfer_t*>(item.second);
        if (entry.state != GRIDTRANSFER_Active) continue;
        if (entry.store && gridstore_result(entry.store) != GRIDSTORE_Pending) stored.push_back(entry.photo);
        if (is_storing(entry)) {
            ++storing;
            continue;
        }
        ++receiving;
        if (gridstore_request_owed(entry.store) && gridstore_num_waiting(entry.store) < max_waiting(grid)) {
            const PhotoRecord photo = schema.getPhoto(entry.photo);
            gridstore_set_request_owed(entry.store, false);
            if (!send_chunk_request(grid, grid_node_by_id(grid, entry.node), photo, entry))
                fail_transfer(photo, entry);
        }
    }
    u32 examined = 0;
    u32 finished = 0;
    u64 done = 0;
    u64 total = 0;
    for (auto& item : grid.transfers) {
        gridtransfer_t& entry = *static_cast<gridtransfer_t*>(item.second);
        PhotoRecord photo = schema.getPhoto(entry.photo);
        switch (entry.state) {
        case GRIDTRANSFER_Queued:
            if (examined < limit && receiving < limit && storing < limit) {
                ++examined;
                examine_queued(grid, schema, photo, entry);
                if (entry.state == GRIDTRANSFER_Active) {
                    ++receiving;
                    ++stats.transfers_active;
                }
            }
            break;
        case GRIDTRANSFER_Active:
            ++stats.transfers_active;
            done += entry.received;
            break;
        default:
            ++finished;
            done += photo.num_bytes;
            break;
        }
        total += photo.num_bytes;
    }
    if (finished == stats.transfers_total) {
        log_print(LOGLEVEL_Info, LOGCATEGORY_Network, "photo transfer complete");
        for (auto& item : grid.transfers)
            memory_free(item.second);
        grid.transfers.clear();
        stats.transfers_total = 0;
        stats.transfers_active = 0;
        stats.transfer_progress = 0;
        return;
    }
    const double percent = total > 0 ? double(done) / double(total) * 100.0 : 0.0;
    stats.transfer_progress = u32(std::min(percent, 100.0));
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network, "photo transfer progress: %d%%",
               int(stats.transfer_progress));
    // Recording a photo may queue others (its follow-ups), so the table is looked up afresh.
    for (const PhotoId id : stored) {
        gridtransfer_t* entry = gridtask_transfer_entry(grid, id, false);
        if (entry && entry->state == GRIDTRANSFER_Active && entry->store) record_stored(grid, *entry);
    }
}

// ---- serving ----

void gridtransfer_serve_request(grid_t& grid, PhotoId photo, gridnode_t& node, const msg_t* request,
                                gridtask_t* task) {
    // The request is answered here, with the chunk: no other part of it is awaited.
    if (!task_decr(task, false)) return;
    const PhotoRecord record = SchemaContext().getPhoto(photo);
    const msgdata_t* data = msg_data(request);
    u32 offset = 0;
    u32 size = 0;
    FileScope file;
    const file_t* from = nullptr;
    servedchunk_t chunk;
    u64 start = 0;
    bool ok = false;
    // What a request that cannot be served is logged with: once a minute per peer and kind.
    bool tell = true;
    if (!record.is_saved) {
        tell = grid_may_warn(grid, &node, LOGCATEGORY_Network,
                             "transfer requests for photos that are not downloaded");
        if (tell)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "transfer request for photo that is not downloaded: %s",
                       loggable(record.computed_name).c_str());
    } else if (!data || !msgdata_find_u32(data, nullptr, GRIDFIELD_TransferOffset, offset) ||
               !msgdata_find_u32(data, nullptr, GRIDFIELD_TransferSize, size)) {
        tell = grid_may_warn(grid, &node, LOGCATEGORY_Network, "transfer requests without offset or size");
    } else if (!(from = chunk_source(grid, node.nodeId, photo, offset, record.filename, file))) {
        tell =
            grid_may_warn(grid, &node, LOGCATEGORY_Network, "transfer requests for unreadable photo files");
        if (tell)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to load photo contents from: %s",
                       loggable(record.filename).c_str());
    } else {
        const u64 length = from->size;
        // No chunk above what one message carries: a larger size is another node's mistake.
        if (size > GRIDTRANSFER_MaxChunkBytes &&
            grid_may_warn(grid, &node, LOGCATEGORY_Network,
                          "transfer requests above the largest transfer size"))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "photo transfer request from %s for %u bytes, above the largest transfer size %u",
                       loggable(node.address).c_str(), size, GRIDTRANSFER_MaxChunkBytes);
        start = offset;
        if (start > length) {
            if (grid_may_warn(grid, &node, LOGCATEGORY_Network, "transfer requests past the end of the file"))
                log_print(LOGLEVEL_Warning, LOGCATEGORY_Network,
                          "photo transfer offset clamped to file size");
            start = length;
        }
        // Never more than this node asks for itself in one chunk: the receiver takes shorter chunks.
        const u64 count = std::min<u64>(
            {u64(size), u64(grid.options.transfer_size), u64(GRIDTRANSFER_MaxChunkBytes), length - start});
        ok = chunk.read(::fileno(from->fp), start, count);
        if (!ok) {
            tell = grid_may_warn(grid, &node, LOGCATEGORY_Network,
                                 "transfer requests for unreadable photo files");
            if (tell)
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to load photo contents from: %s",
                           loggable(record.filename).c_str());
        }
        // The end of the version held for the transfer, answered with no bytes: the transfer asks
        // for nothing more of it (a node whose record gave another size asks up to this point).
        if (start == length) release_served(grid, node.nodeId, photo);
    }
    if (!ok) {
        if (tell)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to handle photo transfer request: %s",
                       loggable(photo_name(record)).c_str());
        release_served(grid, node.nodeId, photo);
        send_nack_with_empty_chunk(grid, request);
        return;
    }
    file_close(file);
    msgbuilder_lock(grid.builder);
    msg_t* reply = nullptr;
    const bool sent = grid_msg_begin(grid, grid.builder, CAMMSG_TransferPhoto) &&
                      msgbuilder_add_str(grid.builder, CAMFIELD_PhotoSelection, k_single) &&
                      msgbuilder_add_str(grid.builder, CAMFIELD_PhotoKey, record.uuid) &&
                      msgbuilder_add_u32(grid.builder, GRIDFIELD_TransferOffset, u32(start)) &&
                      msgbuilder_add_raw(grid.builder, GRIDFIELD_TransferData, chunk.bytes) &&
                      grid_msg_end(grid, grid.builder, MSGTYPE_Reply, &reply) &&
                      grid_send_ack(grid, request, reply);
    msgbuilder_unlock(grid.builder);
    if (!sent) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to respond to photo transfer request: %s",
                   loggable(photo_name(record)).c_str());
        grid_send_nack(grid, request, nullptr);
    }
}

// ---- receiving ----

void gridtransfer_receive_reply(grid_t& grid, PhotoId photo, gridnode_t& node, const msg_t* reply) {
    gridtransfer_t* entry = gridtask_transfer_entry(grid, photo, false);
    if (!entry) return;
    // The answer to the request the transfer waits for, from the node that holds the photo: the
    // same sequence number. Any other reply answers a request of an earlier start, or of a transfer
    // of the photo that ended since (cancelled, failed, its table entry gone), or is no answer.
    const bool answer =
        node.nodeId == entry->node && entry->awaiting && msg_seq_num(reply) == entry->request_seq;
    if (answer) entry->awaiting = false;
    if (entry->state == GRIDTRANSFER_Complete) return;
    if (entry->state != GRIDTRANSFER_Active) {
        log_print(LOGLEVEL_Verbose, LOGCATEGORY_Network,
                  "ignoring photo transfer reply for cancelled transfer");
        return;
    }
    // Only the node that holds the photo answers for it, and once every byte is here (the photo is
    // being stored) the answer to the follow-up request changes nothing.
    if (node.nodeId != entry->node || is_storing(*entry)) return;
    if (!answer) {
        log_print(LOGLEVEL_Verbose, LOGCATEGORY_Network,
                  "ignoring photo transfer reply to an earlier request");
        return;
    }
    const PhotoRecord record = SchemaContext().getPhoto(photo);
    const msgdata_t* data = msg_data(reply);
    u32 offset = 0;
    buffer_t bytes{};
    if (!data || !msgdata_find_u32(data, nullptr, GRIDFIELD_TransferOffset, offset) ||
        !msgdata_find_raw_ref(data, nullptr, GRIDFIELD_TransferData, bytes)) {
        fail_transfer(record, *entry);
        return;
    }
    // The whole offset: past 4 GiB the request carried a wrapped one, and what comes back is not
    // the next chunk.
    if (u64(offset) != entry->received) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "photo transfer offset mismatch: %llu vs %u",
                   (unsigned long long)entry->received, offset);
        fail_transfer(record, *entry);
        return;
    }
    const u64 n = buffer_num_bytes(bytes);
    buffer_t none{};
    buffer_init(none);
    if (n == 0) {
        // The file ended before the size its record gives: what arrived is the photo.
        if (entry->received == 0)
            fail_transfer(record, *entry);
        else
            gridtransfer_complete(grid, record, *entry, none);
        return;
    }
    if (n > grid.options.transfer_size) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "photo transfer chunk larger than asked for: %llu (asked %u)", (unsigned long long)n,
                   grid.options.transfer_size);
        fail_transfer(record, *entry);
        return;
    }
    if (entry->received + n > GRIDTRANSFER_MaxBytes) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "photo transfer exceeds %llu bytes",
                   (unsigned long long)GRIDTRANSFER_MaxBytes);
        fail_transfer(record, *entry);
        return;
    }
    // A file may have grown a little since it was announced (a rating written into it), never by
    // more than the margin: an owner that keeps sending cannot fill this node's disk.
    if (entry->received + n > record.num_bytes + GRIDTRANSFER_SizeMargin) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "photo transfer exceeds its size: %llu (expected %llu)",
                   (unsigned long long)(entry->received + n), (unsigned long long)record.num_bytes);
        fail_transfer(record, *entry);
        return;
    }
    if (!entry->to_file && entry->received + n > GRIDTRANSFER_MemoryLimit) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "photo transfer exceeds %llu bytes in memory",
                   (unsigned long long)GRIDTRANSFER_MemoryLimit);
        fail_transfer(record, *entry);
        return;
    }
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network, "received transfer of %zu bytes for photo: %s",
               size_t(n), loggable(record.computed_name).c_str());
    entry->received += n;
    // The recorded size reached by a chunk shorter than asked for is the file's end. A chunk as long
    // as asked for may end on a boundary of a file that grew since it was announced (a rating written
    // into it): the empty answer to the next request ends the transfer then.
    const bool last = entry->received == record.num_bytes && n < grid.options.transfer_size;
    // The next chunk is asked for first, so the other node reads it while this one is stored; a file
    // transfer whose writer is behind asks once the writer has caught up.
    const bool owe = entry->to_file && !last && gridstore_num_waiting(entry->store) + n > max_waiting(grid);
    if (!owe && !send_chunk_request(grid, &node, record, *entry)) {
        fail_transfer(record, *entry);
        return;
    }
    // A file transfer's chunks are written as they come; a photo held in memory waits in its
    // writer's queue until its last byte is here, as its temporary file is made only then.
    const bool queued =
        entry->to_file ? store_chunk(*entry, reply, bytes) : queue_received(*entry, reply, bytes);
    if (!queued) {
        fail_transfer(record, *entry);
        return;
    }
    if (entry->to_file) gridstore_set_request_owed(entry->store, owe);
    if (last) gridtransfer_complete(grid, record, *entry, none);
}

// ---- completion ----

void gridtransfer_complete(grid_t& grid, const PhotoRecord& photo, gridtransfer_t& entry,
                           const buffer_t& bytes) {
    timer_stop(entry.stopwatch);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "photo transfer complete for photo: %s",
               loggable(photo.computed_name).c_str());
    bool begun = false;
    if (entry.to_file) {
        begun = entry.store != nullptr && gridstore_is_started(entry.store);
    } else {
        // The bytes given here, or those held in the entry, follow what the writer already holds.
        bool queued = true;
        if (buffer_num_bytes(bytes) > 0)
            queued = gridstore_add_copy(entry.store, buffer_ptr(bytes), buffer_num_bytes(bytes));
        else if (!entry.data.empty())
            queued = gridstore_add_owned(entry.store, entry.data);
        begun = queued && entry.store != nullptr && open_target_file(grid, photo, entry) &&
                gridstore_start(entry.store, file_handle(entry.file), string_cstr(entry.part_path),
                                string_cstr(entry.folder), string_cstr(entry.name));
    }
    if (!begun) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to save locally: %s",
                   loggable(entry.path).c_str());
        entry.state = GRIDTRANSFER_Idle;
        gridtransfer_discard(entry);
        return;
    }
    gridstore_finish(entry.store);
}

namespace {

// Ends a transfer whose writer has reported: the photo recorded as saved here, or the transfer
// failed with nothing of it left.
void record_stored(grid_t& grid, gridtransfer_t& entry) {
    const GridStoreResult result = gridstore_result(entry.store);
    u64 written = 0, expected = 0;
    std::string error;
    gridstore_write_error(entry.store, written, expected, error);
    std::string storedName, storedPath;
    if (gridstore_saved_as(entry.store, storedName, storedPath) == GRIDSTORE_Stored) {
        // The file is whole under the name it took, and the transfer's: its temporary file is gone.
        entry.name = String(storedName.c_str(), storedName.size());
        entry.path = String(storedPath.c_str(), storedPath.size());
        string_clear(entry.part_path);
    }
    gridstore_end(entry.store);
    file_close(entry.file);
    const PhotoRecord photo = SchemaContext().getPhoto(entry.photo);
    if (result == GRIDSTORE_WriteFailed) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "file size write mismatch: %llu (expected %llu) - %s",
                   (unsigned long long)written, (unsigned long long)expected, error.c_str());
        if (entry.to_file) {
            fail_transfer(photo, entry);
            return;
        }
    }
    const String path = entry.path;
    fileinfo_t info;
    if (result == GRIDSTORE_Stored) filesys_query(info, path);
    if (result != GRIDSTORE_Stored || !info.exists || info.is_dir || !photo.isValid()) {
        if (photo.isValid())
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to save locally: %s",
                       loggable(path).c_str());
        // A file stored for a photo that is gone meanwhile is nobody's.
        if (result == GRIDSTORE_Stored && !photo.isValid()) {
            filesys_delete(path);
            camera_photo_file_recorded(path);
        }
        entry.state = GRIDTRANSFER_Idle;
        gridtransfer_discard(entry);
        return;
    }
    // A photo deleted while its writer ran is not saved here: the file it took goes again.
    if (photo.location == PHOTOLOCATION_Deleted) {
        filesys_delete(path);
        camera_photo_file_recorded(path);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "photo deleted during its transfer, not saved: %s",
                   loggable(photo.computed_name).c_str());
        entry.state = GRIDTRANSFER_Idle;
        gridtransfer_discard(entry);
        return;
    }
    // The file is whole under its name: nothing of it is the transfer's to delete any more.
    const String name = entry.name;
    string_clear(entry.path);
    string_clear(entry.part_path);

    const SchemaContext schema;
    const f32 megabytes = f32(info.size) / f32(1u << 20);
    const f32 milliseconds = timer_elapsed_float(entry.stopwatch, TimeUnit::Milliseconds);
    // A transfer timed at 0 ms has no measurable rate (and never an infinite one).
    f32 rate = milliseconds > 0.0f ? megabytes / (milliseconds / 1000.0f) : 0.0f;
    if (!std::isfinite(rate)) rate = 0.0f;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network,
               "network transfer rate: %.2f mbytes in %.2f ms (%.2f mbytes/sec)", double(megabytes),
               double(milliseconds), double(rate));
    if (photo.node_id.isValid()) {
        DbTransaction transaction = schema.beginTransaction();
        if (schema.updateNodeTransferRate(transaction, photo.node_id, rate).isValid()) transaction.commit();
    }

    PhotoRecord row = photo;
    if (info.size != row.num_bytes) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "photo transfer size mismatch: %llu (expected %llu)", (unsigned long long)info.size,
                   (unsigned long long)row.num_bytes);
        row.num_bytes = info.size;
    }
    entry.state = GRIDTRANSFER_Complete;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "photo saved locally as: %s", loggable(path).c_str());
    const bool written_row = write_saved(row, name, path);
    entry.data.clear();
    entry.data.shrink_to_fit();
    // Rated since the transfer began, once too late to start it over (its writer was storing the
    // file) or by a word the transfer does not follow (its node's announcement): the file takes the
    // rating its row now holds, as a saved photo's file does at a rating.
    if (written_row && row.rating != entry.rating)
        gridtask_write_rating_into_file(grid, row.id, path, row.rating);
    if (written_row) gridtask_photo_saved(grid, row.id);
    gridtask_photo_updated(grid, row.id, false);
    // Renamed since its file's name was chosen (while its bytes arrived or its writer stored them):
    // the file takes the name now in force, as a saved photo's does at a rename.
    if (written_row && string_ne(row.computed_name, entry.computed_name))
        gridtask_rename_photo(grid, row.id, row.computed_name);
}

} // namespace

// ---- reset and discard ----

void gridtransfer_reset_node(grid_t& grid, gridnode_t& node) {
    if (!node.nodeId.isValid()) return;
    // The files held for the node's transfers: it asks for none of their chunks any more.
    for (size_t i = grid.served.size(); i-- > 0;) {
        if (served_at(grid, i).node == node.nodeId) drop_served(grid, i);
    }
    const SchemaContext schema;
    int count = 0;
    for (auto& item : grid.transfers) {
        gridtransfer_t& entry = *static_cast<gridtransfer_t*>(item.second);
        if (entry.state != GRIDTRANSFER_Active || entry.node != node.nodeId || is_storing(entry)) continue;
        entry.state = GRIDTRANSFER_Queued;
        gridtransfer_discard(entry);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "reset pending transfer for photo: %s",
                   loggable(schema.getPhoto(entry.photo).computed_name).c_str());
        ++count;
    }
    if (count > 0)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "interrupted %d pending photo transfers", count);
}

void gridtransfer_restart(grid_t& grid, PhotoId photo) {
    gridtransfer_t* entry = gridtask_transfer_entry(grid, photo, false);
    if (!entry || entry->state != GRIDTRANSFER_Active || is_storing(*entry)) return;
    entry->state = GRIDTRANSFER_Queued;
    gridtransfer_discard(*entry);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "restarting photo transfer after its file changed: %s",
               loggable(SchemaContext().getPhoto(photo).computed_name).c_str());
}

void gridtransfer_stop_deleted(grid_t& grid, PhotoId photo) {
    gridtransfer_t* entry = gridtask_transfer_entry(grid, photo, false);
    if (!entry || entry->state == GRIDTRANSFER_Complete || entry->state == GRIDTRANSFER_Idle) return;
    if (entry->state == GRIDTRANSFER_Active && is_storing(*entry)) return;
    entry->state = GRIDTRANSFER_Idle;
    gridtransfer_discard(*entry);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "cancelled transfer of deleted photo: %s",
               loggable(SchemaContext().getPhoto(photo).computed_name).c_str());
}

void gridtransfer_discard(gridtransfer_t& entry) {
    gridstore_end(entry.store);
    file_close(entry.file);
    // Only the temporary file is the transfer's: the name it was meant to take may be another's.
    if (string_not_empty(entry.part_path)) filesys_delete(entry.part_path);
    string_clear(entry.part_path);
    string_clear(entry.path);
    string_clear(entry.name);
    string_clear(entry.computed_name);
    string_clear(entry.folder);
    entry.data.clear();
    entry.data.shrink_to_fit();
    entry.received = 0;
    // No answer is this transfer's any more: a new start asks anew.
    entry.awaiting = false;
}

void gridtransfer_cancel(gridtransfer_t& entry) {
    // The writer is stopped first: one told to finish may have named the file meanwhile.
    std::string stored;
    gridstore_end(entry.store, &stored);
    if (!stored.empty()) {
        const String path(stored.c_str(), stored.size());
        filesys_delete(path);
        camera_photo_file_recorded(path);
    }
    gridtransfer_discard(entry);
}

void gridtransfer_close(grid_t& grid) {
    std::vector<PhotoId> storing;
    for (auto& item : grid.transfers) {
        const gridtransfer_t& entry = *static_cast<gridtransfer_t*>(item.second);
        if (entry.state == GRIDTRANSFER_Active && is_storing(entry)) storing.push_back(entry.photo);
    }
    // Recording a photo may queue others (its follow-ups), so the table is looked up afresh.
    for (const PhotoId id : storing) {
        gridtransfer_t* entry = gridtask_transfer_entry(grid, id, false);
        if (!entry || entry->state != GRIDTRANSFER_Active || !entry->store) continue;
        gridstore_wait(entry->store);
        record_stored(grid, *entry);
    }
    // Freeing an entry discards it (its writer ended, its temporary file deleted).
    for (auto& item : grid.transfers)
        memory_free(item.second);
    grid.transfers.clear();
}

void grid_add_transfer_handlers(gridhandlers_t& table) {
    const s32 slot = grid_handler_index(CAMMSG_TransferPhoto);
    table.request[slot] = handle_transfer_request;
    table.reply[slot] = handle_transfer_reply;
}

} // namespace qm
