// Photo transfer between nodes: the pass over the transfer table, the serving of chunks on the node
// that holds a photo, the receiving of chunks on the node that asked, the completion and the reset of
// a node's transfers.

#include "qm/grid/gridtransfer.h"

#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/camera/photonaming.h"
#include "qm/core/buffer.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/filedata.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "qm/core/path.h"
#include "qm/core/resource.h"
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
#include <cstring>
#include <string>

namespace qm {

namespace {

const string_t k_single = QM_STATIC_STRING("Single");

const String& photo_name(const PhotoRecord& photo) {
    return string_not_empty(photo.name) ? photo.name : photo.computed_name;
}

// The photo's local name and path in the download folder, from its computed name made safe; with
// `claim` a free name is claimed (an empty file made exclusively). False (logged by the naming) when
// the name is refused or cannot be claimed.
bool local_path(const grid_t& grid, const PhotoRecord& photo, bool claim, String& name, String& path) {
    const String safe = grid_safe_photo_name(photo.computed_name);
    if (string_is_empty(safe)) return false;
    FilepathScope joined;
    String claimed;
    if (!camera_make_photo_path(grid.options.download_path, safe, empty_string(), claim, claimed, joined))
        return false;
    name = claimed;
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
    return schema.insertPhoto(transaction, photo).isValid() && transaction.commit();
}

bool hash_of(const string_t& path, String& hash) {
    return camera_compute_photo_hash(hash, path);
}

// A photo whose file is here already (from an earlier transfer or copied by hand) is marked saved
// without a transfer: an image by its hash (also under "<stem>_<n>" names), other files by size.
void find_local_copy(grid_t& grid, PhotoRecord& photo) {
    String name, path;
    if (!local_path(grid, photo, false, name, path)) return;
    fileinfo_t info;
    filesys_query(info, path);
    if (!info.exists || info.is_dir) return;
    if (!photo.is_image) {
        if (info.size == photo.num_bytes && write_saved(photo, name, path))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "media already transferred: %s",
                       string_cstr(name));
        return;
    }
    String hash;
    if (!hash_of(path, hash)) return;
    if (string_eq(hash, photo.hash)) {
        if (write_saved(photo, name, path))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "photo already transferred: %s",
                       string_cstr(name));
        return;
    }
    for (u32 n = 1;; ++n) {
        const String candidate = suffixed_name(name, n);
        String candidateName, candidatePath;
        FilepathScope joined;
        if (!camera_make_photo_path(grid.options.download_path, candidate, empty_string(), false,
                                    candidateName, joined))
            return;
        candidatePath = joined.path;
        filesys_query(info, candidatePath);
        if (!info.exists) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "photo exists locally but with different hash: %s - %s vs %s", string_cstr(name),
                       string_cstr(photo.hash), string_cstr(hash));
            return;
        }
        String other;
        if (info.is_dir || !hash_of(candidatePath, other) || !string_eq(other, photo.hash)) continue;
        if (write_saved(photo, candidateName, candidatePath)) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "photo already transferred (with new suffix): %s",
                       string_cstr(candidateName));
            gridtask_photo_updated(grid, photo.id, false);
        }
        return;
    }
}

// Sends TransferPhoto for the chunk at `offset` (its low 32 bits travel) to the node.
bool send_chunk_request(grid_t& grid, gridnode_t* node, const PhotoRecord& photo, u64 offset) {
    if (!node) return false;
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    const bool sent = grid_msg_begin(grid, grid.builder, CAMMSG_TransferPhoto) &&
                      msgbuilder_add_str(grid.builder, CAMFIELD_PhotoSelection, k_single) &&
                      msgbuilder_add_str(grid.builder, CAMFIELD_PhotoKey, photo.uuid) &&
                      msgbuilder_add_u32(grid.builder, GRIDFIELD_TransferOffset, u32(offset)) &&
                      msgbuilder_add_u32(grid.builder, GRIDFIELD_TransferSize, grid.options.transfer_size) &&
                      grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request) &&
                      gridtask_send_request(grid, node, request);
    msgbuilder_unlock(grid.builder);
    return sent;
}

// Claims the photo's name and opens the temporary sibling its chunks go into.
bool open_target_file(grid_t& grid, const PhotoRecord& photo, gridtransfer_t& entry) {
    if (!local_path(grid, photo, true, entry.name, entry.path)) return false;
    string_format(entry.part_path, "%s.part", string_cstr(entry.path));
    return file_open(entry.file, entry.part_path, FILEFLAG_Write | FILEFLAG_CreateFolders);
}

// Starts the transfer of a queued photo that is on its node's disk.
void start_transfer(grid_t& grid, const PhotoRecord& photo, gridnode_t* node, gridtransfer_t& entry) {
    gridtransfer_discard(entry);
    timer_start(entry.stopwatch, 0, TimeUnit::Infinite);
    entry.state = GRIDTRANSFER_Active;
    entry.received = 0;
    entry.node = photo.node_id;
    entry.to_file = !photo.is_image || photo.num_bytes > GRIDTRANSFER_MemoryLimit;
    const bool begun =
        (!entry.to_file || open_target_file(grid, photo, entry)) && send_chunk_request(grid, node, photo, 0);
    if (!begun) {
        entry.state = GRIDTRANSFER_Idle;
        gridtransfer_discard(entry);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to begin photo network transfer for: %s",
                   string_cstr(photo.computed_name));
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "initiated photo network transfer for: %s",
               string_cstr(photo.computed_name));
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
    start_transfer(grid, photo, node, entry);
}

void fail_transfer(const PhotoRecord& photo, gridtransfer_t& entry) {
    entry.state = GRIDTRANSFER_Idle;
    gridtransfer_discard(entry);
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "photo transfer failed for: %s",
               string_cstr(photo.computed_name));
}

// Flushes and syncs the temporary file, closes it and renames it over the claimed name, then syncs
// the folder.
bool finish_target_file(gridtransfer_t& entry) {
    FILE* fp = file_handle(entry.file);
    bool ok = fp && std::fflush(fp) == 0 && filehooks().fsync(::fileno(fp)) == 0;
    file_close(entry.file);
    ok = ok && filesys_rename(entry.part_path, entry.path);
    if (!ok) return false;
    FilepathScope path;
    filepath_set(path, entry.path);
    const int dir = ::open(string_cstr(filepath_folder(path)), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        filehooks().fsync(dir);
        ::close(dir);
    }
    string_clear(entry.part_path);
    return true;
}

// Writes one chunk into the temporary file.
bool write_chunk(gridtransfer_t& entry, const buffer_t& bytes) {
    const u64 n = buffer_num_bytes(bytes);
    const size_t written = std::fwrite(buffer_ptr(bytes), 1, size_t(n), file_handle(entry.file));
    if (written == n) return true;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "file size write mismatch: %llu (expected %llu) - %s",
               (unsigned long long)written, (unsigned long long)n, std::strerror(errno));
    return false;
}

// Saves a photo held in memory the way a file transfer ends: its name claimed, the bytes written
// into the temporary sibling, synced and renamed over the claim. Nothing else keeps a copy.
bool save_whole_file(grid_t& grid, const PhotoRecord& photo, gridtransfer_t& entry, const buffer_t& bytes) {
    return open_target_file(grid, photo, entry) && write_chunk(entry, bytes) && finish_target_file(entry);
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
        return;
    }
    const u32 limit = grid.options.max_transfers;
    const SchemaContext schema;
    u32 examined = 0;
    u32 finished = 0;
    u64 done = 0;
    u64 total = 0;
    for (auto& item : grid.transfers) {
        gridtransfer_t& entry = *static_cast<gridtransfer_t*>(item.second);
        PhotoRecord photo = schema.getPhoto(entry.photo);
        switch (entry.state) {
        case GRIDTRANSFER_Queued:
            if (examined < limit && stats.transfers_active < limit) {
                ++examined;
                examine_queued(grid, schema, photo, entry);
                if (entry.state == GRIDTRANSFER_Active) ++stats.transfers_active;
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
}

// ---- serving ----

void gridtransfer_serve_request(grid_t& grid, PhotoId photo, gridnode_t&, const msg_t* request,
                                gridtask_t* task) {
    // The request is answered here, with the chunk: no other part of it is awaited.
    if (!task_decr(task, false)) return;
    const PhotoRecord record = SchemaContext().getPhoto(photo);
    const msgdata_t* data = msg_data(request);
    u32 offset = 0;
    u32 size = 0;
    FileresourceScope file;
    bool ok = false;
    if (!record.is_saved) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "transfer request for photo that is not downloaded: %s",
                   string_cstr(record.computed_name));
    } else if (!data || !msgdata_find_u32(data, nullptr, GRIDFIELD_TransferOffset, offset) ||
               !msgdata_find_u32(data, nullptr, GRIDFIELD_TransferSize, size)) {
    } else if (!fileresource_load(file, record.filename)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to load photo contents from: %s",
                   string_cstr(record.filename));
    } else {
        ok = true;
    }
    if (!ok) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to handle photo transfer request: %s",
                   string_cstr(photo_name(record)));
        resource_handle_release(file);
        send_nack_with_empty_chunk(grid, request);
        return;
    }
    const buffer_t& content = fileresource_data(file)->buffer;
    const u64 length = buffer_num_bytes(content);
    u64 start = offset;
    if (start > length) {
        log_print(LOGLEVEL_Warning, LOGCATEGORY_Network, "photo transfer offset clamped to file size");
        start = length;
    }
    const u64 count = std::min<u64>(size, length - start);
    buffer_t chunk{};
    buffer_init_reference(chunk, buffer_ptr(content) + start, count);
    msgbuilder_lock(grid.builder);
    msg_t* reply = nullptr;
    const bool sent = grid_msg_begin(grid, grid.builder, CAMMSG_TransferPhoto) &&
                      msgbuilder_add_str(grid.builder, CAMFIELD_PhotoSelection, k_single) &&
                      msgbuilder_add_str(grid.builder, CAMFIELD_PhotoKey, record.uuid) &&
                      msgbuilder_add_u32(grid.builder, GRIDFIELD_TransferOffset, u32(start)) &&
                      msgbuilder_add_raw(grid.builder, GRIDFIELD_TransferData, chunk) &&
                      grid_msg_end(grid, grid.builder, MSGTYPE_Reply, &reply) &&
                      grid_send_ack(grid, request, reply);
    msgbuilder_unlock(grid.builder);
    buffer_term(chunk);
    if (!sent) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to respond to photo transfer request: %s",
                   string_cstr(photo_name(record)));
        grid_send_nack(grid, request, nullptr);
    }
}

// ---- receiving ----

void gridtransfer_receive_reply(grid_t& grid, PhotoId photo, gridnode_t& node, const msg_t* reply) {
    gridtransfer_t* entry = gridtask_transfer_entry(grid, photo, false);
    if (!entry || entry->state == GRIDTRANSFER_Complete) return;
    if (entry->state != GRIDTRANSFER_Active) {
        log_print(LOGLEVEL_Verbose, LOGCATEGORY_Network,
                  "ignoring photo transfer reply for cancelled transfer");
        return;
    }
    // Only the node that holds the photo answers for it.
    if (node.nodeId != entry->node) return;
    const PhotoRecord record = SchemaContext().getPhoto(photo);
    const msgdata_t* data = msg_data(reply);
    u32 offset = 0;
    buffer_t bytes{};
    if (!data || !msgdata_find_u32(data, nullptr, GRIDFIELD_TransferOffset, offset) ||
        !msgdata_find_raw_ref(data, nullptr, GRIDFIELD_TransferData, bytes)) {
        fail_transfer(record, *entry);
        return;
    }
    if (offset != u32(entry->received)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "photo transfer offset mismatch: %u vs %u",
                   u32(entry->received), offset);
        fail_transfer(record, *entry);
        return;
    }
    const u64 n = buffer_num_bytes(bytes);
    if (n == 0) {
        if (entry->received == 0) {
            fail_transfer(record, *entry);
            return;
        }
        buffer_t kept{};
        buffer_init_reference(kept, entry->data.data(), entry->data.size());
        gridtransfer_complete(grid, record, *entry, kept);
        buffer_term(kept);
        return;
    }
    if (n > grid.options.transfer_size) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "photo transfer chunk larger than asked for: %llu (asked %u)", (unsigned long long)n,
                   grid.options.transfer_size);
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
               size_t(n), string_cstr(record.computed_name));
    const bool whole = !entry->to_file && offset == 0 && n == record.num_bytes;
    entry->received += n;
    // The next chunk is asked for first, so the other node reads it while this one is stored.
    if (!send_chunk_request(grid, &node, record, entry->received)) {
        fail_transfer(record, *entry);
        return;
    }
    if (entry->to_file) {
        if (!write_chunk(*entry, bytes)) {
            fail_transfer(record, *entry);
            return;
        }
        if (entry->received == record.num_bytes) {
            buffer_t none{};
            buffer_init(none);
            gridtransfer_complete(grid, record, *entry, none);
            buffer_term(none);
        }
        return;
    }
    if (whole) {
        gridtransfer_complete(grid, record, *entry, bytes);
        return;
    }
    if (entry->data.capacity() < record.num_bytes) entry->data.reserve(size_t(record.num_bytes));
    entry->data.insert(entry->data.end(), buffer_ptr(bytes), buffer_ptr(bytes) + n);
    if (entry->received == record.num_bytes) {
        buffer_t kept{};
        buffer_init_reference(kept, entry->data.data(), entry->data.size());
        gridtransfer_complete(grid, record, *entry, kept);
        buffer_term(kept);
    }
}

// ---- completion ----

void gridtransfer_complete(grid_t& grid, const PhotoRecord& photo, gridtransfer_t& entry,
                           const buffer_t& bytes) {
    timer_stop(entry.stopwatch);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "photo transfer complete for photo: %s",
               string_cstr(photo.computed_name));
    String name, path;
    bool saved = false;
    if (entry.to_file) {
        name = entry.name;
        path = entry.path;
        saved = finish_target_file(entry);
    } else {
        saved = save_whole_file(grid, photo, entry, bytes);
        name = entry.name;
        path = entry.path;
    }
    fileinfo_t info;
    if (saved) filesys_query(info, path);
    if (!saved || !info.exists || info.is_dir) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to save locally: %s", string_cstr(path));
        entry.state = GRIDTRANSFER_Idle;
        gridtransfer_discard(entry);
        if (saved) filesys_delete(path);
        return;
    }
    // The file is whole under its name: nothing of it is the transfer's to delete any more.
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
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "photo saved locally as: %s", string_cstr(path));
    const bool written = write_saved(row, name, path);
    entry.data.clear();
    entry.data.shrink_to_fit();
    if (written) gridtask_photo_saved(grid, row.id);
    gridtask_photo_updated(grid, row.id, false);
}

// ---- reset and discard ----

void gridtransfer_reset_node(grid_t& grid, gridnode_t& node) {
    if (!node.nodeId.isValid()) return;
    const SchemaContext schema;
    int count = 0;
    for (auto& item : grid.transfers) {
        gridtransfer_t& entry = *static_cast<gridtransfer_t*>(item.second);
        if (entry.state != GRIDTRANSFER_Active || entry.node != node.nodeId) continue;
        entry.state = GRIDTRANSFER_Queued;
        gridtransfer_discard(entry);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "reset pending transfer for photo: %s",
                   string_cstr(schema.getPhoto(entry.photo).computed_name));
        ++count;
    }
    if (count > 0)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "interrupted %d pending photo transfers", count);
}

void gridtransfer_discard(gridtransfer_t& entry) {
    file_close(entry.file);
    if (string_not_empty(entry.part_path)) filesys_delete(entry.part_path);
    if (string_not_empty(entry.path)) filesys_delete(entry.path);
    string_clear(entry.part_path);
    string_clear(entry.path);
    string_clear(entry.name);
    entry.data.clear();
    entry.data.shrink_to_fit();
    entry.received = 0;
}

void grid_add_transfer_handlers(gridhandlers_t& table) {
    const s32 slot = grid_handler_index(CAMMSG_TransferPhoto);
    table.request[slot] = handle_transfer_request;
    table.reply[slot] = handle_transfer_reply;
}

} // namespace qm
