// Synchronise: a node that has just connected (or reconnected, or whose counter moved) asks another
// for its catalogue and takes it in. The asked node answers with its nodes, its options (with paths
// only for a request that does not ask for its own part; without them and only from a Master when
// it does), its cameras and its photos; the asking node applies the reply field by field, in order,
// as it would apply the announcements that carry the same descriptions.
// - The reply is one message: a row (or the options) that would take it past the grid's limit, or
//   that the builder refuses, is left out and counted; the reply says how many in one Warning, and
//   the rest of the catalogue is still sent.

#include "grid_handlers_node.h"

#include "qm/camera/camera.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/camera/cameraoptions.h"
#include "qm/core/log.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridcamera.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridtask.h"
#include "qm/schema/schema_context.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace qm {

namespace {

constexpr u32 k_every_setting = (1u << CAMERA_NUM_PROPERTIES) - 1;

// Room kept for the fields that may follow any row: the nodes of the lists still to open.
constexpr u32 k_reply_tail = 64;

// The reply being written: its limit and the rows left out of it.
struct reply_t {
    msgbuilder_t& b;
    u32 limit;
    u32 num_left_out = 0;
    const char* first_kind = nullptr; // "node", "options", "camera", "photo"
    s64 first_id = 0;
};

// The bytes of the reply's fields so far: the message after its header and root node.
u32 fields_bytes(const msgbuilder_t& b) {
    const u32 bytes = msgbuilder_message_bytes(b);
    const u32 head = u32(sizeof(msg_t) + sizeof(msgdata_t));
    return bytes > head ? bytes - head : 0;
}

// Writes one row with `write`. A row the builder refuses, or after which the reply's fields and the
// room kept for what follows would pass the limit, is taken out again and counted.
template <typename Write> void write_row(reply_t& reply, const char* kind, s64 id, Write write) {
    const msgbuildermark_t mark = msgbuilder_mark(reply.b);
    if (write() && u64(fields_bytes(reply.b)) + k_reply_tail <= reply.limit) return;
    msgbuilder_rewind(reply.b, mark);
    if (reply.num_left_out++ == 0) {
        reply.first_kind = kind;
        reply.first_id = id;
    }
}

bool write_nodes(grid_t& grid, reply_t& reply, const SchemaContext& schema) {
    msgbuilder_t& b = reply.b;
    if (!msgbuilder_begin(b, GRIDFIELD_NodeInfo, MSGDATATYPE_Array)) return false;
    for (const auto& [id, status] : schema.findNodeIdsWithStatus()) {
        (void)status;
        // A row without a node of this grid has nothing to describe it with.
        if (!grid_node_by_id(grid, id)) continue;
        write_row(reply, "node", id.value, [&, node = id] {
            return msgbuilder_begin(b, GRIDFIELD_NodeInfo, MSGDATATYPE_Object) &&
                   gridnode_write_info(grid, b, node, grid_is_local_node_id(grid, node)) &&
                   msgbuilder_end(b, nullptr);
        });
    }
    return msgbuilder_end(b, nullptr);
}

bool write_options(grid_t& grid, msgbuilder_t& b, bool with_paths) {
    return msgbuilder_begin(b, CAMFIELD_OptionsInfo, MSGDATATYPE_Object) &&
           cameraoptions_write(grid.options, b, with_paths) && msgbuilder_end(b, nullptr);
}

bool write_camera(grid_t& grid, msgbuilder_t& b, CameraId camera, bool local, u32 mask) {
    const bool settings = (mask & (CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange)) != 0;
    if (mask & CAMERAUPDATEFLAG_Status) mask |= CAMERAUPDATEFLAG_Metadata;
    return msgbuilder_begin(b, CAMFIELD_CameraInfo, MSGDATATYPE_Object) &&
           grid_write_camera(grid, camera, b, mask, settings ? k_every_setting : 0,
                             settings ? k_every_setting : 0) &&
           (!local || msgbuilder_add_str(b, GRIDFIELD_NodeKey, grid.local_address)) &&
           msgbuilder_end(b, nullptr);
}

bool write_photo(grid_t& grid, msgbuilder_t& b, const PhotoRecord& photo) {
    const bool local = grid_is_local_node_id(grid, photo.node_id) && string_not_empty(grid.local_address);
    return msgbuilder_begin(b, CAMFIELD_PhotoInfo, MSGDATATYPE_Object) && grid_write_photo(grid, b, photo) &&
           (!local || msgbuilder_add_str(b, GRIDFIELD_NodeKey, grid.local_address)) &&
           msgbuilder_end(b, nullptr);
}

bool write_photos(grid_t& grid, reply_t& reply, const SchemaContext& schema,
                  const std::vector<std::pair<PhotoId, PhotoLocation>>& photos) {
    if (!msgbuilder_begin(reply.b, CAMFIELD_PhotoInfo, MSGDATATYPE_Array)) return false;
    for (const auto& [id, location] : photos) {
        if (location == PHOTOLOCATION_Deleted) continue;
        const PhotoRecord photo = schema.getPhoto(id);
        if (!photo.id.isValid()) continue;
        write_row(reply, "photo", id.value, [&] { return write_photo(grid, reply.b, photo); });
    }
    return msgbuilder_end(reply.b, nullptr);
}

// The reply's fields after the counter: nodes, options, cameras and photos.
bool write_state(grid_t& grid, reply_t& reply, bool sync_local) {
    msgbuilder_t& b = reply.b;
    const SchemaContext schema;
    if (!write_nodes(grid, reply, schema)) return false;
    if (sync_local) {
        if (grid.options.network_mode == GRIDNETWORKMODE_Master)
            write_row(reply, "options", 0, [&] { return write_options(grid, b, false); });
        if (!msgbuilder_begin(b, CAMFIELD_CameraInfo, MSGDATATYPE_Array)) return false;
        for (const auto& [camera, owner] : schema.findCameraIdsWithNodeId()) {
            const bool local = grid_is_local_node_id(grid, owner) && string_not_empty(grid.local_address);
            const u32 mask = grid_is_local_node_id(grid, owner)
                                 ? ~0u
                                 : u32(CAMERAUPDATEFLAG_Metadata | CAMERAUPDATEFLAG_Identity);
            write_row(reply, "camera", camera.value,
                      [&, id = camera] { return write_camera(grid, b, id, local, mask); });
        }
        if (!msgbuilder_end(b, nullptr)) return false;
        if (!grid.local_node) return true;
        return write_photos(grid, reply, schema,
                            schema.findPhotoIdsWithLocationByNodeId(grid_local_node_id(grid)));
    }
    write_row(reply, "options", 0, [&] { return write_options(grid, b, true); });
    if (!msgbuilder_begin(b, CAMFIELD_CameraInfo, MSGDATATYPE_Array)) return false;
    for (const auto& [camera, status] : schema.findCameraIdsWithStatus()) {
        if (status == CAMERASTATUS_Absent) continue;
        const bool local = grid_is_local_node_id(grid, schema.findNodeIdByCameraId(camera)) &&
                           string_not_empty(grid.local_address);
        write_row(reply, "camera", camera.value,
                  [&, id = camera] { return write_camera(grid, b, id, local, ~0u); });
    }
    if (!msgbuilder_end(b, nullptr)) return false;
    return write_photos(grid, reply, schema, schema.findPhotoIdsWithLocation());
}

bool apply_one(grid_t& grid, gridnode_t& node, const msgdata_t* data, u16 field) {
    if (msgdata_type(data) != MSGDATATYPE_Object) return false;
    switch (field) {
    case CAMFIELD_CameraInfo:
        return grid_take_camera_info(grid, node, data);
    case CAMFIELD_OptionsInfo: {
        const GridNetworkMode mode =
            node.is_network ? SchemaContext().getNode(node.nodeId).network_mode : GRIDNETWORKMODE_Master;
        return grid_take_options(grid, node, data, mode);
    }
    case CAMFIELD_PhotoInfo:
        return grid_take_photo_info(grid, node, data);
    case GRIDFIELD_NodeInfo:
        return grid_take_node_info(grid, node, data);
    default:
        return false;
    }
}

} // namespace

void gridtask_synchronise_node(grid_t& grid, gridnode_t* node) {
    QM_ASSERT(node != nullptr);
    if (!node) return;
    QM_ASSERT_AS(node->sync_pending == false, "node->sync_pending == false");
    if (node->sync_pending) return;
    grid.camera_stats_dirty = true;
    grid.node_stats_dirty = true;
    if (node->is_local) return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "synchronising node: %s",
               string_cstr(gridnode_address(*node)));
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    if (grid_msg_begin(grid, grid.builder, CAMMSG_Synchronise) &&
        msgbuilder_add_bool(grid.builder, GRIDFIELD_NodeSyncLocal, true) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request) &&
        gridtask_send_request(grid, node, request))
        node->sync_pending = true;
    msgbuilder_unlock(grid.builder);
}

void grid_handle_synchronise(grid_t& grid, gridnode_t& node, const msg_t* request, gridtask_t* task) {
    bool syncLocal = false;
    if (const msgdata_t* data = msg_data(request))
        msgdata_find_bool(data, nullptr, GRIDFIELD_NodeSyncLocal, syncLocal);
    node.num_connections++;
    if (!task_decr(task, false)) return;
    msgbuilder_lock(grid.builder);
    msg_t* reply = nullptr;
    reply_t state{grid.builder, std::min(grid.sync_reply_limit, GRID_SYNC_MAX_REPLY_BYTES)};
    const bool built = grid_msg_begin(grid, grid.builder, CAMMSG_Synchronise) &&
                       msgbuilder_add_u32(grid.builder, GRIDFIELD_NodeSyncVersion, node.num_connections) &&
                       write_state(grid, state, syncLocal) &&
                       grid_msg_end(grid, grid.builder, MSGTYPE_Reply, &reply);
    if (built) grid_send_ack(grid, request, reply);
    msgbuilder_unlock(grid.builder);
    if (state.num_left_out > 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "Synchronise reply leaves out %u rows that do not fit in one message (the first: %s %lld)",
                   state.num_left_out, state.first_kind, (long long)state.first_id);
    if (!built) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to build Synchronise reply");
        grid_send_nack(grid, request, nullptr);
    }
}

void grid_handle_synchronise_reply(grid_t& grid, gridnode_t& node, const msg_t* reply) {
    const msgdata_t* data = msg_data(reply);
    if (!data || msg_is_nack(reply)) return;
    u32 version = 0;
    if (msgdata_find_u32(data, nullptr, GRIDFIELD_NodeSyncVersion, version)) {
        node.sync_version = version;
        node.sync_pending = false;
        grid.node_stats_dirty = true;
    }
    for (const msgdata_t* child = msgdata_next_child(data, nullptr); child;
         child = msgdata_next_child(data, child))
        grid_apply_synced(grid, node, child);
}

bool grid_apply_synced(grid_t& grid, gridnode_t& node, const msgdata_t* data) {
    QM_ASSERT(data != nullptr);
    if (!data) return false;
    const u16 field = msgdata_field(data);
    if (msgdata_type(data) != MSGDATATYPE_Array) return apply_one(grid, node, data, field);
    // A list's rows are written in one batch: a thousand cameras, each with its settings, cost a
    // few commits instead of one each; the tables hear of the rows once they are committed.
    SchemaContext schema(false);
    std::optional<DbBatch> batch;
    if (schema.isOpen()) batch.emplace(schema.connection());
    bool any = false;
    for (const msgdata_t* child = msgdata_next_child(data, nullptr); child;
         child = msgdata_next_child(data, child))
        any = apply_one(grid, node, child, msgdata_field(child)) || any;
    return any;
}

} // namespace qm
