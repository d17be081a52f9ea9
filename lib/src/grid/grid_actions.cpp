/*
 * Turns camera, photo and option actions into messages and decides which nodes of the grid receive
 * them. The grid_ entry points check and copy a selection, then call a gridtask_ function, which
 * builds the request in the shared grid.builder under its lock and hands it to a routing function.
 * Request routes end in gridtask_send_request, where the rules about who may get what are applied
 * node by node. The handler_ fields of the grid say on whose behalf the current work runs, which
 * keeps messages from bouncing back to the network. Counters and options are stored in the grid
 * first and sent afterwards.
 */
#include "qm/grid/gridactions.h"

#include "grid_common.h"

#include "qm/camera/camerafields.h"
#include "qm/camera/cameramessages.h"
#include "qm/core/context.h"
#include "qm/core/file.h"
#include "qm/core/log.h"
#include "qm/core/logtext.h"
#include "qm/core/msgnode.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridtask.h"
#include "qm/grid/gridtransfer.h"
#include "qm/schema/schema_context.h"

#include <algorithm>

namespace qm {

namespace {

// A null node counts as not networked, so the handler fields can be passed in even when no message
// is being handled.
bool is_network_node(const gridnode_t* node) {
    return node && node->is_network;
}

// The messages the local camera thread never gets: they change only catalogue rows, which this
// node has already written itself, or they are meant for other computers.
bool local_node_refuses(u16 id) {
    switch (id) {
    case GRIDMSG_NetworkPing:
    case CAMMSG_RenameCamera:
    case CAMMSG_RenameNode:
    case CAMMSG_RemoveNode:
    case CAMMSG_SetCameraGroup:
    case CAMMSG_SetCameraOrientation:
    case CAMMSG_SetCameraTriggerIndex:
    case CAMMSG_SetNetworkMode:
    case CAMMSG_TransferLog:
    case CAMMSG_GetCamera:
    case CAMMSG_SetPhotoRating:
        return true;
    // Ids not listed reach the local camera thread by default, so a new message that it must not
    // get has to be added to the cases above.
    default:
        return false;
    }
}

// How a built camera request is routed.
enum class Route { ByCamera, All };

// The fields a camera request carries after its selection; false at the first refused field.
using payload_fn = bool (*)(msgbuilder_t& builder, const void* values);

// Builds one camera request (header, selection when given, payload) in the locked builder and
// routes it. A failed build sends nothing.
void send_camera_request(grid_t& grid, u16 id, const CameraSelection* selection, Route route,
                         payload_fn payload, const void* values) {
    // The lock covers the routing as well as the build, because the request comes out of the
    // shared builder and is still read while it is being sent.
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    // The chain stops at the first step that fails, and its order is the order of the fields in
    // the message. A null selection or payload counts as a step that succeeded.
    const bool built = grid_msg_begin(grid, grid.builder, id) &&
                       (!selection || grid_write_camera_selection(grid, grid.builder, *selection)) &&
                       (!payload || payload(grid.builder, values)) &&
                       grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request);
    if (built) {
        // Routing by camera needs a selection to look up the owner, so a request without one goes
        // to all nodes whatever the route says.
        if (route == Route::All || !selection)
            gridtask_send_to_all(grid, request);
        else
            gridtask_send_by_camera(grid, *selection, request);
    }
    msgbuilder_unlock(grid.builder);
}

// The untyped pointer must point to a bool; nothing checks this, so a payload function and the
// values passed with it have to be changed together.
bool add_enable(msgbuilder_t& builder, const void* values) {
    return msgbuilder_add_bool(builder, GRIDFIELD_Enable, *static_cast<const bool*>(values));
}

// Passing the address of a parameter works because the payload function runs before
// send_camera_request returns.
void send_enable(grid_t& grid, u16 id, const CameraSelection& selection, bool enable) {
    send_camera_request(grid, id, &selection, Route::ByCamera, add_enable, &enable);
}

void send_plain(grid_t& grid, u16 id, const CameraSelection& selection) {
    send_camera_request(grid, id, &selection, Route::ByCamera, nullptr, nullptr);
}

// Returns a reference because callers keep the address of the result until their request is built.
// A number outside the enum gives empty_string() and does not stop the request.
const string_t& property_name(u32 property) {
    return CameraPropertyType_is_valid(property) ? CameraPropertyType_to_string(CameraPropertyType(property))
                                                 : empty_string();
}

String camera_name(CameraId camera) {
    return SchemaContext().findCameraMetadataByCameraId(camera).name;
}

// The aligning of batch numbers before a trigger of all cameras that this node itself started.
void align_batches(grid_t& grid, const CameraSelection& selection) {
    // A set handler_requestnode means the trigger came from another node, so the numbers are left
    // alone. The sync may itself send SetBatchNum through the shared builder, so callers run it
    // before they start on their own request.
    if (!grid.handler_requestnode && selection.mode == CAMERASELECTION_All) gridtask_sync_batch_num(grid);
}

bool copy_options(gridoptions_t& dst, const gridoptions_t& src) {
    // When this copy fails, the grid-specific fields below keep their old values.
    if (!cameraoptions_copy(dst, src)) return false;
    dst.liveview_consumer = src.liveview_consumer;
    // A size of 0 becomes 1, and one above GRIDTRANSFER_MaxChunkBytes becomes that limit. The
    // warning below appears only when the value was changed.
    dst.transfer_size = std::clamp<u32>(src.transfer_size, 1, GRIDTRANSFER_MaxChunkBytes);
    if (dst.transfer_size != src.transfer_size)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "networkTransferSize out of range: %u, using %u",
                   src.transfer_size, dst.transfer_size);
    dst.max_transfers = src.max_transfers;
    dst.network_mode = src.network_mode;
    dst.transfer_mode = src.transfer_mode;
    return true;
}

// Builds SetOptions (with or without the four path fields) and routes it.
void send_options(grid_t& grid, bool with_paths, gridnode_t* only) {
    // With a node given, the request goes to that node alone; with null it is offered to all
    // nodes, and gridtask_send_request then drops it for network nodes unless this node is the
    // master.
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    if (grid_msg_begin(grid, grid.builder, CAMMSG_SetOptions) &&
        cameraoptions_write(grid.options, grid.builder, with_paths) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request)) {
        if (only)
            gridtask_send_request(grid, only, request);
        else
            gridtask_send_to_all(grid, request);
    }
    msgbuilder_unlock(grid.builder);
}

} // namespace

// ---- selections ----

void grid_camera_ids(const grid_t&, const CameraSelection& selection, std::vector<CameraId>& ids) {
    // The output is cleared before the selection is read, so ids must not be the selection's own
    // cameraIds. Clearing also means that a mode without a case leaves an empty list.
    ids.clear();
    switch (selection.mode) {
    case CAMERASELECTION_Single:
        ids.push_back(selection.cameraId);
        return;
    // Group and All are resolved against the catalogue at the time of the call, while Multiple
    // below is copied as it stands, duplicates included.
    case CAMERASELECTION_Group:
        ids = SchemaContext().findCameraIdsByGroup(selection.group);
        return;
    case CAMERASELECTION_Multiple:
        ids = selection.cameraIds;
        return;
    case CAMERASELECTION_All:
        ids = SchemaContext().findRecordIds<SCHEMATABLE_cameras>();
        return;
    default:
        QM_ASSERT_FAIL("selection.mode != CAMERASELECTION_None");
        return;
    }
}

void grid_photo_ids(const grid_t&, const PhotoSelection& selection, std::vector<PhotoId>& ids) {
    // As with the camera ids, the output must not be the selection's own list, because it is
    // emptied first.
    ids.clear();
    switch (selection.mode) {
    case PHOTOSELECTION_Single:
        ids.push_back(selection.photoId);
        return;
    case PHOTOSELECTION_Multiple:
        ids = selection.photoIds;
        return;
    case PHOTOSELECTION_All:
        ids = SchemaContext().findRecordIds<SCHEMATABLE_photos>();
        return;
    default:
        QM_ASSERT_FAIL("selection.mode != PHOTOSELECTION_None");
        return;
    }
}

void grid_barcode_ids(const BarcodeSelection& selection, std::vector<BarcodeId>& ids) {
    // Leftovers from an earlier use of the vector are dropped even when the mode has no case
    // below.
    ids.clear();
    switch (selection.mode) {
    case BARCODESELECTION_Single:
        ids.push_back(selection.barcodeId);
        return;
    case BARCODESELECTION_Multiple:
        ids = selection.barcodeIds;
        return;
    case BARCODESELECTION_All:
        ids = SchemaContext().findRecordIds<SCHEMATABLE_barcodes>();
        return;
    default:
        QM_ASSERT_FAIL("selection.mode != BARCODESELECTION_None");
        return;
    }
}

// ---- sending ----

bool gridtask_send_request(grid_t& grid, gridnode_t* node, msg_t* request) {
    QM_ASSERT(node != nullptr);
    QM_ASSERT(request != nullptr);
    // Repeats the assertions as a plain refusal, so null input sends nothing even where execution
    // goes on after an assertion.
    if (!node || !request) return false;
    QM_ASSERT_AS(msg_type(request) == MSGTYPE_Request, "msg_type(request) == MSGTYPE_Request");
    const u16 id = msg_id(request);
    // Relay nodes get no requests through here; gridtask_send_event serves the relay by its own
    // channel.
    if (node->is_relay) return false;
    // While a request from another node is being handled, it is not echoed to its sender, nor
    // passed from one network node to another. If network node A asks for a shoot of all cameras,
    // the local node gets it, but neither A nor network node B does, so requests cannot circle
    // between computers.
    if (const gridnode_t* requester = grid.handler_requestnode) {
        if (requester == node) return false;
        if (requester->is_network && node->is_network) return false;
    }
    // Only a master pushes its options to other computers; in the other network modes each
    // SetOptions stays off the network.
    if (id == CAMMSG_SetOptions && node->is_network && grid.options.network_mode != GRIDNETWORKMODE_Master)
        return false;
    // A backup node takes Backup requests and nothing else, so broadcasts of camera actions pass
    // it by.
    if (node->is_backup && id != CAMMSG_Backup) return false;
    if (node->is_local && local_node_refuses(id)) return false;
    if (node->is_network) {
        // Starting from Disconnected means that the request is refused if the call below leaves
        // the status unset.
        GridNodeStatus status = GRIDNODESTATUS_Disconnected;
        GridNetworkMode mode = GRIDNETWORKMODE_P2P;
        gridnode_row_values(*node, status, mode);
        // A pending node can only be pinged, a ready one gets any request that passed the rules
        // above, and any other status gets nothing.
        if (status == GRIDNODESTATUS_Pending) {
            if (id != GRIDMSG_NetworkPing) return false;
        } else if (status != GRIDNODESTATUS_Ready) {
            return false;
        }
    }
    if (node->is_local) {
        // The camera thread reads the catalogue on its own connection when it takes a request (a
        // Shoot of a group reads the cameras' groups and trigger order): what this thread wrote
        // before asking is committed first, also inside a batch.
        SchemaContext schema(false);
        // If the schema is not open, the commit is skipped and the request is still sent.
        if (schema.isOpen()) schema.connection().commitBatchNow();
    }
    // The request carries the mapping of the current task, or 0 when it is sent outside a task.
    const u32 user_id = grid.task ? grid.task->mapping : 0;
    // The bookkeeping below comes after a successful send, so a request that never left is neither
    // counted in the task nor listed as pending.
    if (!msgnode_send_request(grid.msgnode, node->dst_id, user_id, request)) return false;
    // Counted once per node reached: a broadcast that three nodes accept raises the task's count
    // by three.
    if (grid.task) task_incr(grid.task);
    // Pings are left out of the pending list, so the list holds only requests that ask the network
    // node for real work.
    if (node->is_network && id != GRIDMSG_NetworkPing) array_append(node->pending_requests, *request);
    return true;
}

// Tells callers whether an event is worth building. A relay node settles it first, even for work
// that came from the network; otherwise such work is not announced again, and without network
// nodes there is nobody to tell.
bool gridtask_may_broadcast(const grid_t& grid) {
    if (grid.relay_node) return true;
    if (is_network_node(grid.handler_requestnode) || is_network_node(grid.handler_replynode) ||
        is_network_node(grid.handler_eventnode))
        return false;
    return grid.num_network_nodes > 0;
}

void gridtask_send_event(grid_t& grid, msg_t* event) {
    QM_ASSERT(event != nullptr);
    if (!event) return;
    QM_ASSERT_AS(msg_type(event) == MSGTYPE_Event, "msg_type(event) == MSGTYPE_Event");
    // All three handlers are checked because an event can arise while a request, a reply or an
    // event from a network node is being processed. In those cases it is kept off both network
    // channels.
    const bool fromNetwork = is_network_node(grid.handler_eventnode) ||
                             is_network_node(grid.handler_requestnode) ||
                             is_network_node(grid.handler_replynode);
    if (!fromNetwork) {
        // Live view updates have a channel of their own, apart from the other events.
        if (msg_id(event) == CAMMSG_LiveviewUpdated)
            msgnode_send_event(grid.lvevent, event);
        else
            msgnode_send_event(grid.networkevent, event);
    }
    // The relay gets the event in either case, including when it came from the network.
    msgnode_send_event(grid.relayevent, event);
}

void gridtask_send_to_all(grid_t& grid, msg_t* request) {
    // A send never changes the node list, but a copy keeps the walk safe from any later change.
    const std::vector<gridnode_t*> nodes = grid.nodes;
    // The result is ignored on purpose of the walk: a node that refuses the request does not keep
    // the later ones from getting it.
    for (gridnode_t* node : nodes)
        gridtask_send_request(grid, node, request);
}

void gridtask_send_photo_request_to_all(grid_t& grid, PhotoId photo, msg_t* request) {
    // An invalid photo id, or one whose node is not found, gives no owner, and the request then
    // goes to all nodes.
    const gridnode_t* owner =
        photo.isValid() ? grid_node_by_id(grid, SchemaContext().findNodeIdByPhotoId(photo)) : nullptr;
    const bool ofNetworkNode = owner && owner->is_network;
    const std::vector<gridnode_t*> nodes = grid.nodes;
    for (gridnode_t* node : nodes) {
        // When the photo belongs to a network node, only the local node is left out; the other
        // network nodes are still offered the request, not just the owner.
        if (!(ofNetworkNode && node->is_local)) gridtask_send_request(grid, node, request);
    }
}

// A selection that can span several nodes is broadcast, since the selection itself travels in the
// message. A single camera is looked up in the catalogue, and only its owner is asked; if no such
// node is in the grid, nothing is sent.
void gridtask_send_by_camera(grid_t& grid, const CameraSelection& selection, msg_t* request) {
    switch (selection.mode) {
    case CAMERASELECTION_Group:
    case CAMERASELECTION_Multiple:
    case CAMERASELECTION_All:
        gridtask_send_to_all(grid, request);
        return;
    case CAMERASELECTION_Single: {
        const NodeId owner = SchemaContext().findNodeIdByCameraId(selection.cameraId);
        if (gridnode_t* node = grid_node_by_id(grid, owner)) gridtask_send_request(grid, node, request);
        return;
    }
    default:
        return;
    }
}

// Follows the camera routing, with the owner found through the photo. A single photo without a
// known node ends silently, as no caller is told about it.
void gridtask_send_by_photo(grid_t& grid, const PhotoSelection& selection, msg_t* request) {
    switch (selection.mode) {
    case PHOTOSELECTION_Multiple:
    case PHOTOSELECTION_All:
        gridtask_send_to_all(grid, request);
        return;
    case PHOTOSELECTION_Single: {
        const NodeId owner = SchemaContext().findNodeIdByPhotoId(selection.photoId);
        if (gridnode_t* node = grid_node_by_id(grid, owner)) gridtask_send_request(grid, node, request);
        return;
    }
    default:
        return;
    }
}

void gridtask_send_by_node(grid_t& grid, const NodeSelection& selection, msg_t* request) {
    switch (selection.mode) {
    case NODESELECTION_All:
        gridtask_send_to_all(grid, request);
        return;
    case NODESELECTION_Multiple:
        // Ids without a node in the grid are skipped. An id listed twice is sent the request
        // twice, because the list is not reduced first.
        for (NodeId id : selection.nodeIds) {
            if (gridnode_t* node = grid_node_by_id(grid, id)) gridtask_send_request(grid, node, request);
        }
        return;
    case NODESELECTION_Single:
        if (gridnode_t* node = grid_node_by_id(grid, selection.nodeId))
            gridtask_send_request(grid, node, request);
        return;
    default:
        return;
    }
}

// ---- route functions of the camera actions ----

void gridtask_detect_cameras(grid_t& grid) {
    send_camera_request(grid, CAMMSG_DetectCameras, nullptr, Route::All, nullptr, nullptr);
}

void gridtask_connect(grid_t& grid, const CameraSelection& selection) {
    send_plain(grid, CAMMSG_Connect, selection);
}

void gridtask_disconnect(grid_t& grid, const CameraSelection& selection) {
    send_plain(grid, CAMMSG_Disconnect, selection);
}

void gridtask_shoot(grid_t& grid, const CameraSelection& selection, s64 bulb_timer_ms,
                    const string_t& origin) {
    // Must come before the Shoot request, so that any new batch number is sent ahead of the shots
    // that should use it.
    align_batches(grid, selection);
    // The values travel through one untyped pointer, because payload_fn is a plain function
    // pointer and a lambda converts to it only without captures. The struct lives on this stack
    // frame, which outlasts the call.
    struct Values {
        s64 bulb;
        const string_t* origin;
    } values{bulb_timer_ms, &origin};
    send_camera_request(
        grid, CAMMSG_Shoot, &selection, Route::ByCamera,
        [](msgbuilder_t& b, const void* v) {
            const Values& values = *static_cast<const Values*>(v);
            return msgbuilder_add_s64(b, GRIDFIELD_BulbTimer, values.bulb) &&
                   msgbuilder_add_str(b, CAMFIELD_PhotoOrigin, *values.origin);
        },
        &values);
}

void gridtask_set_shutter_button(grid_t& grid, const CameraSelection& selection, ShutterButton button) {
    // Keeps the address of the name rather than a copy. Since the address of this pointer is then
    // passed on, the payload function has to dereference twice.
    const string_t* name = &ShutterButton_to_string(button);
    send_camera_request(
        grid, CAMMSG_SetShutterButton, &selection, Route::ByCamera,
        [](msgbuilder_t& b, const void* v) {
            return msgbuilder_add_str(b, CAMFIELD_CameraShutterButton,
                                      **static_cast<const string_t* const*>(v));
        },
        &name);
}

void gridtask_power_zoom_position(grid_t& grid, const CameraSelection& selection, s32 position) {
    send_camera_request(
        grid, CAMMSG_PowerZoomPosition, &selection, Route::ByCamera,
        [](msgbuilder_t& b, const void* v) {
            return msgbuilder_add_s32(b, CAMFIELD_CameraPowerZoomPosition, *static_cast<const s32*>(v));
        },
        &position);
}

void gridtask_power_zoom_direction(grid_t& grid, const CameraSelection& selection, ZoomStep step) {
    const string_t* name = &ZoomStep_to_string(step);
    send_camera_request(
        grid, CAMMSG_PowerZoomDirection, &selection, Route::ByCamera,
        [](msgbuilder_t& b, const void* v) {
            return msgbuilder_add_str(b, CAMFIELD_CameraPowerZoomDirection,
                                      **static_cast<const string_t* const*>(v));
        },
        &name);
}

void gridtask_power_zoom_stop(grid_t& grid, const CameraSelection& selection) {
    send_plain(grid, CAMMSG_PowerZoomStop, selection);
}

void gridtask_autofocus(grid_t& grid, const CameraSelection& selection) {
    send_plain(grid, CAMMSG_Autofocus, selection);
}

void gridtask_identify(grid_t& grid, const CameraSelection& selection) {
    send_plain(grid, CAMMSG_Identify, selection);
}

void gridtask_liveview_focus(grid_t& grid, const CameraSelection& selection, FocusStep step) {
    const string_t* name = &FocusStep_to_string(step);
    send_camera_request(
        grid, CAMMSG_LiveviewFocus, &selection, Route::ByCamera,
        [](msgbuilder_t& b, const void* v) {
            return msgbuilder_add_str(b, CAMFIELD_CameraLiveviewFocusStep,
                                      **static_cast<const string_t* const*>(v));
        },
        &name);
}

void gridtask_liveview_position(grid_t& grid, const CameraSelection& selection, s32 x, s32 y) {
    // The array turns into a pointer to its first element, so it is passed without an address
    // operator and read back by index, x at 0 and y at 1.
    const s32 values[2] = {x, y};
    send_camera_request(
        grid, CAMMSG_LiveviewPosition, &selection, Route::ByCamera,
        [](msgbuilder_t& b, const void* v) {
            const s32* xy = static_cast<const s32*>(v);
            return msgbuilder_add_s32(b, CAMFIELD_CameraLiveviewPositionX, xy[0]) &&
                   msgbuilder_add_s32(b, CAMFIELD_CameraLiveviewPositionY, xy[1]);
        },
        values);
}

void gridtask_liveview_fps(grid_t& grid, const CameraSelection& selection, s32 fps, s32 video_fps) {
    const s32 values[2] = {fps, video_fps};
    send_camera_request(
        grid, CAMMSG_LiveviewFPS, &selection, Route::ByCamera,
        [](msgbuilder_t& b, const void* v) {
            const s32* rates = static_cast<const s32*>(v);
            // A negative rate leaves its field out, while 0 is sent as a value. With fps 15 and
            // video_fps -1 the request holds only the live view rate; with both negative it holds
            // just the selection.
            return (rates[0] < 0 || msgbuilder_add_s32(b, CAMFIELD_CameraLiveviewFPS, rates[0])) &&
                   (rates[1] < 0 || msgbuilder_add_s32(b, CAMFIELD_CameraLiveviewVideoFPS, rates[1]));
        },
        values);
}

void gridtask_enable_liveview(grid_t& grid, const CameraSelection& selection, bool enable) {
    send_enable(grid, CAMMSG_EnableLiveview, selection, enable);
}

void gridtask_enable_liveview_zoom(grid_t& grid, const CameraSelection& selection, bool enable) {
    send_enable(grid, CAMMSG_EnableLiveviewZoom, selection, enable);
}

void gridtask_enable_liveview_dof(grid_t& grid, const CameraSelection& selection, bool enable) {
    send_enable(grid, CAMMSG_EnableLiveviewDOF, selection, enable);
}

void gridtask_enable_video(grid_t& grid, const CameraSelection& selection, bool enable) {
    send_enable(grid, CAMMSG_EnableVideo, selection, enable);
}

void gridtask_set_property(grid_t& grid, const CameraSelection& selection, u32 property,
                           const string_t& value) {
    // Holds two addresses in a fixed order, type name then value; the payload function reads them
    // by index, so both places must agree.
    const string_t* values[2] = {&property_name(property), &value};
    send_camera_request(
        grid, CAMMSG_SetProperty, &selection, Route::ByCamera,
        [](msgbuilder_t& b, const void* v) {
            const string_t* const* texts = static_cast<const string_t* const*>(v);
            return msgbuilder_add_str(b, CAMFIELD_CameraPropertyType, *texts[0]) &&
                   msgbuilder_add_str(b, CAMFIELD_CameraPropertyValue, *texts[1]);
        },
        values);
}

void gridtask_increment_property(grid_t& grid, const CameraSelection& selection, u32 property, s32 step) {
    struct Values {
        const string_t* name;
        s32 step;
    } values{&property_name(property), step};
    send_camera_request(
        grid, CAMMSG_IncrementProperty, &selection, Route::ByCamera,
        [](msgbuilder_t& b, const void* v) {
            const Values& values = *static_cast<const Values*>(v);
            return msgbuilder_add_str(b, CAMFIELD_CameraPropertyType, *values.name) &&
                   msgbuilder_add_s32(b, CAMFIELD_CameraPropertyStep, values.step);
        },
        &values);
}

void gridtask_format_cards(grid_t& grid, const CameraSelection& selection) {
    send_plain(grid, CAMMSG_Format, selection);
}

void gridtask_import_photos(grid_t& grid, const CameraSelection& selection) {
    send_plain(grid, CAMMSG_ImportPhotos, selection);
}

// The offset is signed and already in milliseconds here; grid_sync_clocks does the conversion from
// other units.
void gridtask_sync_clocks(grid_t& grid, const CameraSelection& selection, s64 offset_ms) {
    send_camera_request(
        grid, CAMMSG_SyncClocks, &selection, Route::ByCamera,
        [](msgbuilder_t& b, const void* v) {
            return msgbuilder_add_s64(b, CAMFIELD_CameraDateTimeOffset, *static_cast<const s64*>(v));
        },
        &offset_ms);
}

void gridtask_check_clocks(grid_t& grid, const CameraSelection& selection) {
    send_plain(grid, CAMMSG_CheckClocks, selection);
}

// Shared by the engage, release and cancel requests, so the three write the latch index in the
// same field and type.
static bool add_latch_index(msgbuilder_t& b, const void* v) {
    return msgbuilder_add_s32(b, CAMFIELD_CameraLatchIndex, *static_cast<const s32*>(v));
}

void gridtask_engage_latch(grid_t& grid, const CameraSelection& selection, s32 index) {
    // Engaging is the step that names the cameras, so the batch numbers are aligned here and not
    // at release.
    align_batches(grid, selection);
    send_camera_request(grid, CAMMSG_EngageLatch, &selection, Route::ByCamera, add_latch_index, &index);
}

// Carries no selection: all nodes are told the index, which is what links the release to an
// earlier engage.
void gridtask_release_latch(grid_t& grid, s32 index) {
    send_camera_request(grid, CAMMSG_ReleaseLatch, nullptr, Route::All, add_latch_index, &index);
}

void gridtask_cancel_latch(grid_t& grid, s32 index) {
    send_camera_request(grid, CAMMSG_CancelLatch, nullptr, Route::All, add_latch_index, &index);
}

void gridtask_engage_trigger(grid_t& grid, const CameraSelection& selection) {
    align_batches(grid, selection);
    send_plain(grid, CAMMSG_EngageTrigger, selection);
}

// Like a latch release, this goes to all nodes without a selection; the cameras were named when
// the trigger was engaged.
void gridtask_release_trigger(grid_t& grid, s32 interval) {
    send_camera_request(
        grid, CAMMSG_ReleaseTrigger, nullptr, Route::All,
        [](msgbuilder_t& b, const void* v) {
            return msgbuilder_add_s32(b, CAMFIELD_CameraTriggerInterval, *static_cast<const s32*>(v));
        },
        &interval);
}

void gridtask_cancel_trigger(grid_t& grid) {
    send_camera_request(grid, CAMMSG_CancelTrigger, nullptr, Route::All, nullptr, nullptr);
}

// ---- camera actions ----

void grid_detect_cameras(grid_t& grid) {
    gridtask_detect_cameras(grid);
}

// Expects variables named grid and selection in the function that uses it, and returns from that
// function when the selection is invalid. The route works on a copy, so a change to the caller's
// object during the call cannot alter what is sent. __VA_OPT__ adds the comma only when there are
// further arguments.
#define QM_GRID_CAMERA_ACTION(action, route, ...)                                                            \
    do {                                                                                                     \
        if (!selection.isValid()) return;                                                                    \
        const CameraSelection copy = selection;                                                              \
        route(grid, copy __VA_OPT__(, ) __VA_ARGS__);                                                        \
    } while (false)

void grid_connect(grid_t& grid, const CameraSelection& selection) {
    QM_GRID_CAMERA_ACTION(connect, gridtask_connect);
}

void grid_disconnect(grid_t& grid, const CameraSelection& selection) {
    QM_GRID_CAMERA_ACTION(disconnect, gridtask_disconnect);
}

void grid_shoot(grid_t& grid, const CameraSelection& selection) {
    // Written out instead of using the macro, because the log lines need the checked copy before
    // the request is sent.
    if (!selection.isValid()) return;
    const CameraSelection copy = selection;
    if (copy.mode == CAMERASELECTION_Single)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "SHOOT: %s", loggable(camera_name(copy.cameraId)).c_str());
    else
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "SHOOT: multiple cameras");
    // Static, so the string is made once and its address stays valid while the payload function
    // reads it.
    static const string_t origin = QM_STATIC_STRING("ui");
    gridtask_shoot(grid, copy, grid.bulb_timer_ms, origin);
}

void grid_set_shutter_button(grid_t& grid, const CameraSelection& selection, ShutterButton button) {
    QM_GRID_CAMERA_ACTION(shutter, gridtask_set_shutter_button, button);
}

void grid_power_zoom_position(grid_t& grid, const CameraSelection& selection, s32 position) {
    QM_GRID_CAMERA_ACTION(zoom, gridtask_power_zoom_position, position);
}

void grid_power_zoom_direction(grid_t& grid, const CameraSelection& selection, ZoomStep step) {
    QM_GRID_CAMERA_ACTION(zoom, gridtask_power_zoom_direction, step);
}

void grid_power_zoom_stop(grid_t& grid, const CameraSelection& selection) {
    QM_GRID_CAMERA_ACTION(zoom, gridtask_power_zoom_stop);
}

void grid_autofocus(grid_t& grid, const CameraSelection& selection) {
    QM_GRID_CAMERA_ACTION(autofocus, gridtask_autofocus);
}

void grid_identify(grid_t& grid, const CameraSelection& selection) {
    if (!selection.isValid()) return;
    const CameraSelection copy = selection;
    // Only a single selection has one camera name to log; for other modes the request goes out
    // without a log line.
    if (copy.mode == CAMERASELECTION_Single)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "identifying camera: %s",
                   loggable(camera_name(copy.cameraId)).c_str());
    gridtask_identify(grid, copy);
}

void grid_liveview_focus(grid_t& grid, const CameraSelection& selection, FocusStep step) {
    QM_GRID_CAMERA_ACTION(focus, gridtask_liveview_focus, step);
}

void grid_liveview_position(grid_t& grid, const CameraSelection& selection, s32 x, s32 y) {
    QM_GRID_CAMERA_ACTION(position, gridtask_liveview_position, x, y);
}

// Passing a negative number for one rate changes only the other, since gridtask_liveview_fps then
// omits that field.
void grid_set_liveview_fps(grid_t& grid, const CameraSelection& selection, s32 fps, s32 video_fps) {
    QM_GRID_CAMERA_ACTION(fps, gridtask_liveview_fps, fps, video_fps);
}

void grid_enable_liveview(grid_t& grid, const CameraSelection& selection, bool enable) {
    QM_GRID_CAMERA_ACTION(liveview, gridtask_enable_liveview, enable);
}

void grid_enable_liveview_zoom(grid_t& grid, const CameraSelection& selection, bool enable) {
    QM_GRID_CAMERA_ACTION(liveview, gridtask_enable_liveview_zoom, enable);
}

void grid_enable_liveview_dof(grid_t& grid, const CameraSelection& selection, bool enable) {
    QM_GRID_CAMERA_ACTION(liveview, gridtask_enable_liveview_dof, enable);
}

void grid_enable_video(grid_t& grid, const CameraSelection& selection, bool enable) {
    QM_GRID_CAMERA_ACTION(video, gridtask_enable_video, enable);
}

void grid_set_property(grid_t& grid, const CameraSelection& selection, u32 property, const string_t& value) {
    QM_GRID_CAMERA_ACTION(property, gridtask_set_property, property, value);
}

void grid_increment_property(grid_t& grid, const CameraSelection& selection, u32 property, s32 step) {
    QM_GRID_CAMERA_ACTION(property, gridtask_increment_property, property, step);
}

void grid_format_card(grid_t& grid, const CameraSelection& selection) {
    QM_GRID_CAMERA_ACTION(format, gridtask_format_cards);
}

void grid_import_photos(grid_t& grid, const CameraSelection& selection) {
    QM_GRID_CAMERA_ACTION(import, gridtask_import_photos);
}

void grid_sync_clocks(grid_t& grid, const CameraSelection& selection, s64 offset, TimeUnit unit) {
    // The conversion happens here so that the request has one unit whatever the caller used: an
    // offset of 2 seconds is sent as 2000.
    QM_GRID_CAMERA_ACTION(clocks, gridtask_sync_clocks, time_convert(offset, unit, TimeUnit::Milliseconds));
}

void grid_check_clocks(grid_t& grid, const CameraSelection& selection) {
    QM_GRID_CAMERA_ACTION(clocks, gridtask_check_clocks);
}

void grid_engage_latch(grid_t& grid, const CameraSelection& selection, s32 index) {
    QM_GRID_CAMERA_ACTION(latch, gridtask_engage_latch, index);
}

void grid_release_latch(grid_t& grid, s32 index) {
    gridtask_release_latch(grid, index);
}

void grid_engage_trigger(grid_t& grid, const CameraSelection& selection) {
    QM_GRID_CAMERA_ACTION(trigger, gridtask_engage_trigger);
}

void grid_release_trigger(grid_t& grid, s32 interval) {
    gridtask_release_trigger(grid, interval);
}

void grid_cancel_trigger(grid_t& grid) {
    gridtask_cancel_trigger(grid);
}

#undef QM_GRID_CAMERA_ACTION

// Sends nothing by itself. The value is kept in milliseconds and goes out with each later
// grid_shoot until it is set again.
void grid_set_bulb_timer(grid_t& grid, s64 value, TimeUnit unit) {
    grid.bulb_timer_ms = time_convert(value, unit, TimeUnit::Milliseconds);
}

// ---- photo downloads and reshoots ----

namespace {

// Builds one photo request (header, selection) in the locked builder and routes it by photo.
void send_photo_request(grid_t& grid, u16 id, const PhotoSelection& selection) {
    // Works like send_camera_request, with the lock held until the request has been routed, but
    // photo requests have no payload after the selection.
    msgbuilder_lock(grid.builder);
    msg_t* request = nullptr;
    if (grid_msg_begin(grid, grid.builder, id) && grid_write_photo_selection(grid, grid.builder, selection) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Request, &request))
        gridtask_send_by_photo(grid, selection, request);
    msgbuilder_unlock(grid.builder);
}

} // namespace

void gridtask_download(grid_t& grid, const PhotoSelection& selection) {
    send_photo_request(grid, CAMMSG_Download, selection);
}

void gridtask_reshoot(grid_t& grid, const PhotoSelection& selection) {
    send_photo_request(grid, CAMMSG_Reshoot, selection);
}

void grid_download(grid_t& grid, const PhotoSelection& selection) {
    if (!selection.isValid()) return;
    const PhotoSelection copy = selection;
    gridtask_download(grid, copy);
}

void grid_reshoot(grid_t& grid, const PhotoSelection& selection) {
    if (!selection.isValid()) return;
    const PhotoSelection copy = selection;
    gridtask_reshoot(grid, copy);
}

// ---- counters ----

namespace {

// A next sequence or batch number the options can keep; one above it is refused (logged, for a
// network node's request once a minute).
bool counter_in_range(grid_t& grid, const char* what, u32 number) {
    // The limit itself is still accepted; only a number above it is refused.
    if (number <= GRID_MAX_COUNTER) return true;
    if (grid_may_warn(grid, grid.handler_requestnode, LOGCATEGORY_Camera,
                      "GRID counter numbers out of range"))
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "photo %s number out of range: %u", what,
                   unsigned(number));
    return false;
}

} // namespace

bool gridtask_set_sequence_num(grid_t& grid, u32 number) {
    // The range check comes first, so a refused number changes neither the stored counter nor any
    // node.
    if (!counter_in_range(grid, "sequence", number)) return false;
    grid.sequence_num = number;
    send_camera_request(
        grid, CAMMSG_SetSequenceNum, nullptr, Route::All,
        [](msgbuilder_t& b, const void* v) {
            return msgbuilder_add_u32(b, CAMFIELD_PhotoSequenceNum, *static_cast<const u32*>(v));
        },
        &number);
    // True means that the number was in range and is stored here; it does not say that any node
    // received it.
    return true;
}

// Also called by gridtask_sync_batch_num, so a number read from the catalogue passes the same
// range check as one given by a user.
bool gridtask_set_batch_num(grid_t& grid, u32 number) {
    if (!counter_in_range(grid, "batch", number)) return false;
    grid.batch_num = number;
    send_camera_request(
        grid, CAMMSG_SetBatchNum, nullptr, Route::All,
        [](msgbuilder_t& b, const void* v) {
            return msgbuilder_add_u32(b, CAMFIELD_PhotoBatchNum, *static_cast<const u32*>(v));
        },
        &number);
    return true;
}

bool grid_set_sequence_num(grid_t& grid, u32 number) {
    return gridtask_set_sequence_num(grid, number);
}

bool grid_set_batch_num(grid_t& grid, u32 number) {
    return gridtask_set_batch_num(grid, number);
}

// Brings differing batch numbers up to the highest one. If the query returns low 4, high 7 and
// count 2, then 7 is stored and sent to all nodes; with low and high both 7, nothing is sent.
void gridtask_sync_batch_num(grid_t& grid) {
    DbStatement& range = grid.statements[GRIDSQL_BatchRange];
    if (!range.isPrepared()) return;
    // The stamp is taken before the range is read, so a commit between the two moves the next one.
    const DbStamp stamp = grid_catalogue_stamp();
    // An unchanged stamp means that an earlier read of this catalogue state needed no alignment,
    // so the query is skipped.
    if (stamp.same(grid.batch_stamp)) return;
    bool read = false;
    u32 low = 0;
    u32 high = 0;
    u32 count = 0;
    {
        // The block ends the operation before gridtask_set_batch_num is called, whose request to
        // the local node can commit the current batch.
        DbOperation operation(range);
        const Result<DbOperation::State> step = operation.step();
        if (step.ok && step.value == DbOperation::RowReady) {
            const Result<unsigned int> a = operation.getUInt(0);
            const Result<unsigned int> b = operation.getUInt(1);
            const Result<unsigned int> c = operation.getUInt(2);
            // One unreadable column spoils the whole read, and the three numbers are then not
            // used.
            read = a.ok && b.ok && c.ok;
            low = a.value;
            high = b.value;
            count = c.value;
        }
    }
    // A count of 0 means there is nothing to align. After a change the stamp is deliberately left
    // as it was, so the next call reads the range again and confirms that the numbers now agree.
    if (read && count > 0 && low != high) {
        gridtask_set_batch_num(grid, high);
        return;
    }
    // The stamp is kept only after a good read that found nothing to do. A failed read resets it,
    // so that this state of the catalogue is not recorded as checked.
    grid.batch_stamp = read ? stamp : DbStamp{};
}

void grid_sync_batch_num(grid_t& grid) {
    gridtask_sync_batch_num(grid);
}

// ---- options ----

bool grid_set_options(grid_t& grid, const gridoptions_t& options) {
    // Has to run before copy_options, which overwrites the old path that this comparison needs.
    if (!string_eq(options.download_path, grid.options.download_path)) {
        const u64 space = filesys_free_space(options.download_path);
        // A result of 0 is logged as unknown space. Otherwise bytes are divided by 2 to the power
        // 30, so 5368709120 bytes appear as 5.00 GB.
        if (space == 0)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "download folder updated (free space unknown): %s",
                       string_cstr(options.download_path));
        else
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "download folder updated (%.2f GB free): %s",
                       double(space) / double(u64(1) << 30), string_cstr(options.download_path));
    }
    // A failed copy ends the call before the node row is touched or anything is sent.
    if (!copy_options(grid.options, options)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to copy GRID options");
        return false;
    }
    if (gridnode_t* local = grid.local_node) {
        const SchemaContext schema;
        // The whole row is read and three fields are replaced, so the update writes the other
        // columns back unchanged. If the row is missing, this step is skipped and the options are
        // still sent.
        NodeRecord row = schema.getNode(local->nodeId);
        if (row.id.isValid()) {
            row.name = String(grid.options.application_name);
            row.network_mode = grid.options.network_mode;
            row.is_liveview_consumer = grid.options.liveview_consumer;
            DbTransaction transaction = schema.beginTransaction();
            schema.updateNode(transaction, row);
            // The node update is announced only after the commit succeeded, so nobody is told of
            // values that the catalogue does not hold.
            if (transaction.commit()) gridtask_node_updated(grid, local->nodeId, true);
        }
    }
    // Sends the stored copy, with the transfer size already clamped. Passing false skips the local
    // observer callbacks, but other nodes may still get the OptionsUpdated event.
    gridtask_send_options(grid, false);
    return true;
}

void gridtask_send_options(grid_t& grid, bool observers) {
    grid.free_space_dirty = true;
    // The four path fields go only to the local node; network nodes get a second message without
    // them. The two are built one after the other, as each send_options call takes and releases
    // the builder lock.
    if (grid.local_node) send_options(grid, true, grid.local_node);
    if (grid.num_network_nodes > 0) send_options(grid, false, nullptr);
    gridtask_options_updated(grid, observers);
}

void gridtask_options_updated(grid_t& grid, bool observers) {
    if (observers) {
        // Walking a copy lets a callback add or remove observers without upsetting the loop. An
        // observer removed that way may still be called in this round, so its memory must stay
        // valid until the loop ends.
        const std::vector<gridobserver_t*> list = grid.observers;
        for (gridobserver_t* observer : list) {
            if (observer && observer->on_options_updated)
                observer->on_options_updated(observer->user_data, grid.options);
        }
    }
    // The event names the local node as its source, so it cannot be built without one. Checking
    // for listeners here also saves building an event that would go nowhere.
    if (!grid.local_node || !gridtask_may_broadcast(grid)) return;
    msgbuilder_lock(grid.builder);
    msg_t* event = nullptr;
    NodeSelection local;
    local.mode = NODESELECTION_Single;
    local.nodeId = grid.local_node->nodeId;
    // Unlike the SetOptions request to network nodes, this event includes the path fields. If any
    // field is refused, nothing is sent, and the builder is still unlocked below.
    if (grid_msg_begin(grid, grid.builder, CAMMSG_OptionsUpdated) &&
        grid_write_node_selection(grid, grid.builder, local) &&
        msgbuilder_add_str(grid.builder, GRIDFIELD_NodeEndpoint, grid.local_endpoint) &&
        msgbuilder_add_str(grid.builder, GRIDFIELD_NodeNetworkMode,
                           GridNetworkMode_to_string(grid.options.network_mode)) &&
        cameraoptions_write(grid.options, grid.builder, true) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Event, &event))
        gridtask_send_event(grid, event);
    msgbuilder_unlock(grid.builder);
}

} // namespace qm
