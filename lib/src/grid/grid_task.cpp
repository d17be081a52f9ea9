/*
 * Announces changed cameras, nodes and photos to the other nodes as events, sends the network ping
 * and hands warnings to the observers. The three announcements drop an invalid id first, then do
 * their local work (statistics flags or a photo's barcode row), and only then ask whether to
 * broadcast. Messages are written in the grid's one shared builder, which stays locked from the
 * first field until the message is sent. The building steps are chained, so a step that fails
 * sends nothing and still reaches the unlock.
 */
#include "qm/grid/gridtask.h"

#include "qm/camera/camera.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/msg.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridcamera.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnode.h"
#include "qm/schema/schema_context.h"

namespace qm {

namespace {

// Adds the local node's key when `owner` is the local node.
bool add_local_key(grid_t& grid, NodeId owner) {
    // Having no key to add counts as success: the callers chain this with the other building
    // steps, and false would drop the whole event.
    if (!grid_is_local_node_id(grid, owner) || string_is_empty(grid.local_address)) return true;
    return msgbuilder_add_str(grid.builder, GRIDFIELD_NodeKey, grid.local_address);
}

// The barcode row of a scanned photo that carries a barcode text but has none yet.
void create_photo_barcode(const SchemaContext& schema, const PhotoRecord& photo) {
    // The lookup keeps repeated updates of one photo from inserting a barcode row each time.
    if (!photo.is_scanned || string_is_empty(photo.barcode_info) ||
        schema.findBarcodeIdByPhotoId(photo.id).isValid())
        return;
    BarcodeRecord barcode;
    string_set_uuid(barcode.uuid);
    barcode.info = photo.barcode_info;
    barcode.format = photo.barcode_format;
    barcode.origin = "PHOTO";
    barcode.location = photo.barcode_location;
    barcode.photo_id = photo.id;
    barcode.camera_id = photo.camera_id;
    DbTransaction transaction = schema.beginTransaction();
    const BarcodeId id = schema.insertBarcode(transaction, barcode);
    // The commit is tried only after a valid insert, and a failure of either ends in the same
    // warning.
    if (id.isValid() && transaction.commit()) {
        const String& name = string_not_empty(photo.computed_name) ? photo.computed_name : photo.filename;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "created barcode record for photo: %s",
                   loggable(name).c_str());
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed to insert barcode into database");
    }
}

} // namespace

void gridtask_camera_updated(grid_t& grid, CameraId camera, u32 mask, u32 values_changed, u32 ranges_changed,
                             bool broadcast) {
    QM_ASSERT_AS(camera.isValid(), "cameraId.isValid()");
    if (!camera.isValid()) return;
    // The flags are raised before the broadcast test, so a change that is not announced still
    // marks the statistics.
    grid.camera_stats_dirty = true;
    grid.node_stats_dirty = true;
    if (!broadcast || !gridtask_may_broadcast(grid)) return;
    // A status change carries the metadata with it, as in the synchronise reply: a mask of Status
    // alone is sent as Status and Metadata.
    if (mask & CAMERAUPDATEFLAG_Status) mask |= CAMERAUPDATEFLAG_Metadata;
    const NodeId owner = SchemaContext().findNodeIdByCameraId(camera);
    msgbuilder_lock(grid.builder);
    msg_t* event = nullptr;
    if (grid_msg_begin(grid, grid.builder, CAMMSG_CameraUpdated) &&
        grid_write_camera(grid, camera, grid.builder, mask, values_changed, ranges_changed) &&
        add_local_key(grid, owner) && grid_msg_end(grid, grid.builder, MSGTYPE_Event, &event))
        gridtask_send_event(grid, event);
    msgbuilder_unlock(grid.builder);
}

void gridtask_node_updated(grid_t& grid, NodeId node, bool broadcast) {
    QM_ASSERT_AS(node.isValid(), "nodeId.isValid()");
    if (!node.isValid()) return;
    grid.camera_stats_dirty = true;
    grid.node_stats_dirty = true;
    if (!broadcast || !gridtask_may_broadcast(grid)) return;
    // A row of the catalogue this grid holds no node for (written by another session, say) is not
    // announced, as the synchronise reply leaves it out: a peer would take the announcement for a
    // node to connect to. A rename of it has reached the network in its own message.
    if (!grid_node_by_id(grid, node)) return;
    msgbuilder_lock(grid.builder);
    msg_t* event = nullptr;
    if (grid_msg_begin(grid, grid.builder, CAMMSG_NodeUpdated) &&
        gridnode_write_info(grid, grid.builder, node, true) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Event, &event))
        gridtask_send_event(grid, event);
    msgbuilder_unlock(grid.builder);
}

void gridtask_photo_updated(grid_t& grid, PhotoId photo, bool broadcast) {
    QM_ASSERT_AS(photo.isValid(), "photoId.isValid()");
    if (!photo.isValid()) return;
    const SchemaContext schema;
    const PhotoRecord record = schema.getPhoto(photo);
    // The photo's row may be gone by now; without it there is nothing to describe.
    if (!record.id.isValid()) return;
    // This comes before the broadcast test, so a photo just received by transfer, which is updated
    // with broadcast false, gets its barcode row too.
    create_photo_barcode(schema, record);
    if (!broadcast || !gridtask_may_broadcast(grid)) return;
    msgbuilder_lock(grid.builder);
    msg_t* event = nullptr;
    if (grid_msg_begin(grid, grid.builder, CAMMSG_PhotoUpdated) &&
        grid_write_photo(grid, grid.builder, record) && add_local_key(grid, record.node_id) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Event, &event))
        gridtask_send_event(grid, event);
    msgbuilder_unlock(grid.builder);
}

void gridtask_ping(grid_t& grid) {
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    if (grid_msg_begin(grid, grid.builder, GRIDMSG_NetworkPing) &&
        msgbuilder_add_s64(grid.builder, GRIDFIELD_NetworkTimestamp, time_now_us()) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request)) {
        // The flag can be set only here, as grid_msg_end is what fills in the request pointer, and
        // it must be set before the send.
        request->flags |= MSGFLAG_Untracked;
        gridtask_send_to_all(grid, request);
    }
    msgbuilder_unlock(grid.builder);
}

void gridtask_warnings_updated(grid_t& grid, const gridwarnings_t& warnings) {
    // A callback may add or remove observers: the list is walked as it stood.
    const std::vector<gridobserver_t*> observers = grid.observers;
    // An observer added by a callback is not in this copy, so it first hears of the next warnings.
    for (gridobserver_t* observer : observers) {
        if (observer && observer->on_warnings_updated)
            observer->on_warnings_updated(observer->user_data, warnings);
    }
}

} // namespace qm
