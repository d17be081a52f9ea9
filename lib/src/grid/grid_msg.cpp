/*
 * Carries grid messages from arrival to answer. An incoming message is matched to a node by its
 * sender, passed through that node and then handed to the handler for its type and id. A request
 * gets a task that holds a copy of its header and counts outstanding work; each reply that comes
 * back settles one share, and the last share sends the ack or nack. Header-only answers share one
 * builder in the grid, so its lock is held from building to sending. The selection functions
 * translate between the text keys used in messages and the row ids used locally, and they refuse a
 * selection that names nothing known.
 */
#include "qm/grid/gridmsg.h"

#include "grid_common.h"

#include "qm/camera/camerafields.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/msgnames.h"
#include "qm/core/stringarray.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridtransfer.h"
#include "qm/schema/schema_context.h"

#include <cstring>

namespace qm {

namespace {

// The live task of a mapping, or null; a mapping from a reply is outside input, so an unknown one
// is no broken invariant.
gridtask_t* find_task(const grid_t& grid, u32 mapping) {
    // The search relies on a sorted task array; an unsorted one counts as "not found" rather than
    // risking a wrong hit. Mapping 0 stands for no task and is turned away before the search.
    u64 index = 0;
    if (mapping == 0 || !grid.tasks.tasks.is_sorted || !array_find(grid.tasks.tasks, mapping, &index))
        return nullptr;
    return array_get(grid.tasks.tasks, index);
}

// Builds a reply holding only the header fields in the grid's locked builder; null on failure.
msg_t* build_header_reply(grid_t& grid, u16 msg_id) {
    // The caller must hold the lock of grid.builder and keep it until the reply has been sent,
    // because the next message built there replaces this one.
    msg_t* reply = nullptr;
    if (!grid_msg_begin(grid, grid.builder, msg_id) ||
        !grid_msg_end(grid, grid.builder, MSGTYPE_Reply, &reply))
        return nullptr;
    return reply;
}

// The node is published in grid.handler_eventnode only for the length of the handler call. An
// index of -1 or an empty table slot returns false before any grid state is touched.
bool dispatch_event(grid_t& grid, gridnode_t& node, const msg_t* msg, s32 index) {
    QM_ASSERT_AS(grid.handler_eventnode == nullptr, "obj.handler_eventnode == nullptr");
    const gridevent_fn handler = index >= 0 ? grid.handlers->event[index] : nullptr;
    if (!handler) return false;
    gridnode_t* const saved = grid.handler_eventnode;
    grid.handler_eventnode = &node;
    handler(grid, node, msg);
    grid.handler_eventnode = saved;
    return true;
}

// Creates the task first, then runs the handler with it; the handler or later replies finish the
// task, and finishing it sends the answer. grid.task and grid.handler_requestnode are set only
// while the handler runs and are put back afterwards.
bool dispatch_request(grid_t& grid, gridnode_t& node, const msg_t* msg, s32 index) {
    QM_ASSERT_AS(grid.task == nullptr, "obj.task == nullptr");
    gridtask_t* task = grid.new_task ? grid.new_task(grid) : nullptr;
    if (!task) {
        // The sender waits for exactly one reply: it gets a nack rather than nothing.
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to create GRID task for request: %s",
                   string_cstr(msg_id_name(msg_id(msg))));
        grid_send_nack(grid, msg, nullptr);
        return false;
    }
    QM_ASSERT_AS(grid.handler_requestnode == nullptr, "obj.handler_requestnode == nullptr");
    gridnode_t* const savedNode = grid.handler_requestnode;
    gridtask_t* const savedTask = grid.task;
    grid.handler_requestnode = &node;
    // The header must be in the task before the handler runs: the handler may finish the task at
    // once, and grid_complete_task then answers from this copy. Only the header is copied, so the
    // message's data is not available through the task later on.
    std::memcpy(task_obj(task), msg, sizeof(msg_t));
    grid.task = task;

    const gridrequest_fn handler = index >= 0 ? grid.handlers->request[index] : nullptr;
    if (handler) {
        handler(grid, node, msg, task);
    } else {
        if (grid_may_warn(grid, &node, LOGCATEGORY_Camera, "requests without a GRID handler"))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "no GRID handler for request: %s (%u)",
                       string_cstr(msg_id_name(msg_id(msg))), unsigned(msg_id(msg)));
        // Nobody will work on this task, so it is released as failed, which lets the sender
        // receive a nack instead of waiting.
        grid_task_release(grid, task, false);
    }

    grid.handler_requestnode = savedNode;
    // The handler may already have finished the task or may have left it waiting for replies, so
    // this call is made in both cases and the task is not touched here afterwards.
    tasktracker_discard(grid.tasks, task);
    grid.task = savedTask;
    return handler != nullptr;
}

// A reply's user id is the mapping of the task that sent the request, and that is how it finds its
// way back. The result is true even without a handler, since settling the task is a use of the
// reply in itself.
bool dispatch_reply(grid_t& grid, gridnode_t& node, const msg_t* msg, s32 index, bool settle) {
    QM_ASSERT_AS(grid.handler_replynode == nullptr, "obj.handler_replynode == nullptr");
    gridnode_t* const saved = grid.handler_replynode;
    grid.handler_replynode = &node;
    const gridreply_fn handler = index >= 0 ? grid.handlers->reply[index] : nullptr;
    if (handler) handler(grid, node, msg);
    // Settling comes after the handler because the last share sends the task's answer; the handler
    // still works on an open task. A nack counts as a failed share.
    if (settle) grid_settle_task(grid, msg_user_id(msg), msg_is_nack(msg));
    grid.handler_replynode = saved;
    return true;
}

// The keys of a selection's Multiple list: every key that maps to a row id above 0, in order. The
// keys are read in place and an empty one names no row, so what a peer's list costs here stays
// within its bytes (a list of empty keys is one zero byte each).
template <typename Id, typename Lookup>
bool read_keys(const msgdata_t* data, u16 field, std::vector<Id>& ids, Lookup lookup) {
    // The ids are appended to what the caller passes in, so the caller clears the list first.
    const void* bytes = nullptr;
    u64 count = 0;
    if (msgdata_find_astr_packed(data, nullptr, field, &bytes, &count)) {
        stringarray_each_packed(bytes, count, [&](const string_t& key) {
            if (string_is_empty(key)) return;
            const Id id = lookup(key);
            if (id.isValid()) ids.push_back(id);
        });
    }
    // Unknown keys are dropped silently: of three keys with one unknown, two ids remain and the
    // result is true. A missing field and a list without a single known key both give false. A key
    // sent twice is added twice.
    return !ids.empty();
}

// Writes the keys of the ids as one list, skipping ids without a key.
template <typename Id, typename KeyOf>
bool write_keys(msgbuilder_t& builder, u16 field, const std::vector<Id>& ids, KeyOf keyOf) {
    // After the first failed append nothing more is added, but the loop runs on to the release of
    // the array, which every path reaches. Success does not mean that each id was written, as
    // those without a key are left out.
    stringarray_t keys{};
    stringarray_init(keys);
    bool ok = true;
    for (const Id& id : ids) {
        const String key = keyOf(id);
        if (string_not_empty(key)) ok = ok && stringarray_append(keys, key);
    }
    ok = ok && msgbuilder_add_astr(builder, field, keys);
    stringarray_term(keys);
    return ok;
}

} // namespace

// ---- handlers ----

const gridhandlers_t& grid_default_handlers() {
    // Built once, on the first call, and kept for the life of the program, so a grid may hold a
    // pointer to it.
    static const gridhandlers_t table = [] {
        gridhandlers_t t{};
        grid_add_camera_handlers(t);
        grid_add_node_handlers(t);
        grid_add_transfer_handlers(t);
        return t;
    }();
    return table;
}

// Turns a message id into a slot of the handler tables: GRID_FIRST_MSG_ID gives 0 and the last
// accepted id gives GRID_NUM_MSG_IDS - 1. Other ids give -1, which the dispatch functions treat as
// having no handler.
s32 grid_handler_index(u16 msg_id) {
    if (msg_id < GRID_FIRST_MSG_ID || msg_id >= GRID_FIRST_MSG_ID + GRID_NUM_MSG_IDS) return -1;
    return s32(msg_id - GRID_FIRST_MSG_ID);
}

// ---- building and answering ----

bool grid_msg_begin(grid_t& grid, msgbuilder_t& builder, u16 msg_id) {
    // Opens the message as an object and leaves it open, so the caller can add its own fields
    // before grid_msg_end.
    if (!msgbuilder_begin(builder, msg_id, MSGDATATYPE_Object)) return false;
    // A grid without a local address sends no network fields at all, and that is a success.
    if (string_is_empty(grid.local_address)) return true;
    QM_ASSERT_AS(string_not_empty(grid.local_endpoint), "string_not_empty(obj.local_endpoint)");
    return msgbuilder_add_str(builder, GRIDFIELD_NetworkAddress, grid.local_address) &&
           msgbuilder_add_str(builder, GRIDFIELD_NetworkEndpoint, grid.local_endpoint) &&
           msgbuilder_add_str(builder, GRIDFIELD_NetworkMode,
                              GridNetworkMode_to_string(grid.options.network_mode)) &&
           msgbuilder_add_str(builder, GRIDFIELD_NetworkVersion, context_version());
}

bool grid_msg_end(grid_t&, msgbuilder_t& builder, MsgType type, msg_t** out) {
    QM_ASSERT(out != nullptr);
    // A builder that reports success but hands out no message counts as a failure too, because the
    // type is written into the message on the next line.
    if (!out || !msgbuilder_end(builder, out) || !*out) return false;
    (*out)->msg_type = type;
    return true;
}

bool grid_send_ack(grid_t& grid, const msg_t* request, msg_t* reply) {
    return msgnode_send_ack(grid.msgnode, request, reply);
}

bool grid_send_nack(grid_t& grid, const msg_t* request, msg_t* reply) {
    QM_ASSERT(request != nullptr);
    if (!request) return false;
    // A reply built by the caller goes out as it is, without using the grid's builder or its lock.
    if (reply) return msgnode_send_nack(grid.msgnode, request, reply);
    msgbuilder_lock(grid.builder);
    msg_t* built = build_header_reply(grid, msg_id(request));
    const bool sent = msgnode_send_nack(grid.msgnode, request, built);
    msgbuilder_unlock(grid.builder);
    return sent;
}

// Sends a finished task's answer to the request kept in the task: an ack when the result is good,
// otherwise a nack. An ack that cannot be built or sent also falls through to the nack, so the
// sender still has a chance of an answer.
void grid_complete_task(grid_t& grid, gridtask_t* task) {
    QM_ASSERT(task != nullptr);
    if (!task) return;
    const msg_t* request = task_obj(task);
    if (task_result(task)) {
        msgbuilder_lock(grid.builder);
        msg_t* reply = build_header_reply(grid, msg_id(request));
        const bool sent = reply && msgnode_send_ack(grid.msgnode, request, reply);
        // Unlocked before the fallback below, as grid_send_nack takes the same lock itself.
        msgbuilder_unlock(grid.builder);
        if (sent) return;
    }
    grid_send_nack(grid, request, nullptr);
}

// Gives back one share of the task; the flag is turned round because task_decr asks whether the
// share failed. When that was the last share, the answer goes out within this call. The task is
// not discarded here, unlike in grid_settle_task.
void grid_task_release(grid_t& grid, gridtask_t* task, bool ok) {
    QM_ASSERT(task != nullptr);
    if (!task) return;
    if (task_decr(task, !ok)) grid_complete_task(grid, task);
}

gridtask_t* grid_new_task(grid_t& grid) {
    return tasktracker_new(grid.tasks);
}

// ---- receiving ----

void grid_handle_message(msgnode_t&, const msg_t* msg, void* userctx) {
    QM_ASSERT(userctx != nullptr);
    if (!userctx || !msg) return;
    grid_t& grid = *static_cast<grid_t*>(userctx);
    const u32 source = msg_src(msg);
    for (gridnode_t* node : grid.nodes) {
        // A disconnected node has dst_id 0, so the first test keeps a message with source 0 from
        // matching it.
        if (node->dst_id != 0 && node->dst_id == source) {
            gridnode_handle_message(*node, msg);
            return;
        }
    }
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "dropping GRID message from unknown sender %u: %s",
               unsigned(source), string_cstr(msg_id_name(msg_id(msg))));
}

// Takes one share off the task named by a reply's user id, or by a request that will never be
// answered. With num_pending at 1 and failed set, the count reaches 0 and the nack is sent here.
// An unknown mapping is ignored, so a late reply does no harm to other tasks.
void grid_settle_task(grid_t& grid, u32 mapping, bool failed) {
    gridtask_t* task = find_task(grid, mapping);
    if (!task) return;
    QM_ASSERT_AS(task->num_pending > 0, "task->num_pending > 0");
    // The count is tested before it is lowered, so a surplus reply cannot take it below 0 or
    // answer the request twice.
    if (task->num_pending > 0 && task_decr(task, failed)) grid_complete_task(grid, task);
    tasktracker_discard(grid.tasks, task);
}

// The form that lets a reply settle its task in every case; gridnode_handle_message uses the
// longer one to leave ping replies out.
bool grid_dispatch(grid_t& grid, gridnode_t& node, const msg_t* msg) {
    return grid_dispatch_message(grid, node, msg, true);
}

bool grid_dispatch_message(grid_t& grid, gridnode_t& node, const msg_t* msg, bool settle) {
    QM_ASSERT(msg != nullptr);
    if (!msg) return false;
    QM_ASSERT(grid.handlers != nullptr);
    // The dispatch functions index this table without a null test, so a grid without its own table
    // gets the default one here.
    if (!grid.handlers) grid.handlers = &grid_default_handlers();
    const s32 index = grid_handler_index(msg_id(msg));
    switch (msg_type(msg)) {
    case MSGTYPE_Event:
        return dispatch_event(grid, node, msg, index);
    case MSGTYPE_Request:
        return dispatch_request(grid, node, msg, index);
    case MSGTYPE_Reply:
        return dispatch_reply(grid, node, msg, index, settle);
    default:
        QM_ASSERT_FAIL("false");
        return false;
    }
}

// ---- selections ----

bool grid_read_camera_selection(grid_t&, const msgdata_t* data, CameraSelection& out) {
    // Each case sets the mode only once its keys are resolved, so a false result leaves the
    // selection cleared rather than half filled.
    out.clear();
    string_t text{};
    if (!data || !msgdata_find_str_ref(data, nullptr, CAMFIELD_CameraSelection, text)) return false;
    const SchemaContext schema;
    switch (CameraSelectionMode_from_string(text)) {
    case CAMERASELECTION_All:
        out.mode = CAMERASELECTION_All;
        return true;
    case CAMERASELECTION_Single: {
        if (!msgdata_find_str_ref(data, nullptr, CAMFIELD_CameraKey, text)) return false;
        const CameraId id = schema.findCameraIdByUuid(text);
        if (!id.isValid()) return false;
        out.mode = CAMERASELECTION_Single;
        out.cameraId = id;
        return true;
    }
    case CAMERASELECTION_Group:
        // The group name is taken without a lookup, so a group that has no cameras still passes
        // here.
        if (!msgdata_find_str_ref(data, nullptr, CAMFIELD_CameraGroup, text)) return false;
        out.mode = CAMERASELECTION_Group;
        out.group = text;
        return true;
    case CAMERASELECTION_Multiple:
        if (!read_keys(data, CAMFIELD_CameraKeys, out.cameraIds,
                       [&](const string_t& key) { return schema.findCameraIdByUuid(key); })) {
            out.clear();
            return false;
        }
        out.mode = CAMERASELECTION_Multiple;
        return true;
    default:
        return false;
    }
}

bool grid_read_node_selection(grid_t& grid, const msgdata_t* data, NodeSelection& out) {
    out.clear();
    if (!data) return false;
    string_t text{};
    // Without a selection field the mode stays Single, so a message holding just a node key is
    // read as that one node. Camera and photo selections have no such default.
    NodeSelectionMode mode = NODESELECTION_Single;
    if (msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodeSelection, text))
        mode = NodeSelectionMode_from_string(text);
    switch (mode) {
    case NODESELECTION_All:
        out.mode = NODESELECTION_All;
        return true;
    case NODESELECTION_Single: {
        if (!msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodeKey, text)) return false;
        // Nodes are keyed by network address, which the grid resolves, not by a uuid looked up in
        // the schema.
        const NodeId id = grid_node_id_by_address(grid, text);
        if (!id.isValid()) return false;
        out.mode = NODESELECTION_Single;
        out.nodeId = id;
        return true;
    }
    case NODESELECTION_Multiple:
        if (!read_keys(data, GRIDFIELD_NodeKeys, out.nodeIds,
                       [&](const string_t& key) { return grid_node_id_by_address(grid, key); })) {
            out.clear();
            return false;
        }
        out.mode = NODESELECTION_Multiple;
        return true;
    default:
        return false;
    }
}

// Follows the camera selection: the mode field is required, and keys that name no stored photo are
// not accepted as a selection.
bool grid_read_photo_selection(grid_t&, const msgdata_t* data, PhotoSelection& out) {
    out.clear();
    string_t text{};
    if (!data || !msgdata_find_str_ref(data, nullptr, CAMFIELD_PhotoSelection, text)) return false;
    const SchemaContext schema;
    switch (PhotoSelectionMode_from_string(text)) {
    case PHOTOSELECTION_All:
        out.mode = PHOTOSELECTION_All;
        return true;
    case PHOTOSELECTION_Single: {
        if (!msgdata_find_str_ref(data, nullptr, CAMFIELD_PhotoKey, text)) return false;
        const PhotoId id = schema.findPhotoIdByUuid(text);
        if (!id.isValid()) return false;
        out.mode = PHOTOSELECTION_Single;
        out.photoId = id;
        return true;
    }
    case PHOTOSELECTION_Multiple:
        if (!read_keys(data, CAMFIELD_PhotoKeys, out.photoIds,
                       [&](const string_t& key) { return schema.findPhotoIdByUuid(key); })) {
            out.clear();
            return false;
        }
        out.mode = PHOTOSELECTION_Multiple;
        return true;
    default:
        return false;
    }
}

bool grid_write_camera_selection(grid_t&, msgbuilder_t& builder, const CameraSelection& selection) {
    // Checked before anything is written. A later failure, such as a Single camera without a key,
    // leaves the mode field in the builder, so the caller must give up the message on false.
    if (selection.mode == CAMERASELECTION_None || selection.mode >= CAMERASELECTION_Count) return false;
    if (!msgbuilder_add_str(builder, CAMFIELD_CameraSelection, CameraSelectionMode_to_string(selection.mode)))
        return false;
    const SchemaContext schema;
    switch (selection.mode) {
    case CAMERASELECTION_Single: {
        const String key = schema.getCameraKeyById(selection.cameraId);
        return string_not_empty(key) && msgbuilder_add_str(builder, CAMFIELD_CameraKey, key);
    }
    case CAMERASELECTION_Group:
        return msgbuilder_add_str(builder, CAMFIELD_CameraGroup, selection.group);
    case CAMERASELECTION_Multiple:
        // Cameras without a key are skipped; if none is left, the reading side refuses the
        // selection.
        return write_keys(builder, CAMFIELD_CameraKeys, selection.cameraIds,
                          [&](CameraId id) { return schema.getCameraKeyById(id); });
    default:
        return true;
    }
}

bool grid_write_node_selection(grid_t& grid, msgbuilder_t& builder, const NodeSelection& selection) {
    if (selection.mode == NODESELECTION_None || selection.mode >= NODESELECTION_Count) return false;
    if (!msgbuilder_add_str(builder, GRIDFIELD_NodeSelection, NodeSelectionMode_to_string(selection.mode)))
        return false;
    switch (selection.mode) {
    case NODESELECTION_Single: {
        const String key = grid_node_address_by_id(grid, selection.nodeId);
        return string_not_empty(key) && msgbuilder_add_str(builder, GRIDFIELD_NodeKey, key);
    }
    case NODESELECTION_Multiple:
        return write_keys(builder, GRIDFIELD_NodeKeys, selection.nodeIds,
                          [&](NodeId id) { return grid_node_address_by_id(grid, id); });
    // All needs no keys: the mode field already written is the whole selection.
    default:
        return true;
    }
}

bool grid_write_photo_selection(grid_t&, msgbuilder_t& builder, const PhotoSelection& selection) {
    if (selection.mode == PHOTOSELECTION_None || selection.mode >= PHOTOSELECTION_Count) return false;
    if (!msgbuilder_add_str(builder, CAMFIELD_PhotoSelection, PhotoSelectionMode_to_string(selection.mode)))
        return false;
    const SchemaContext schema;
    switch (selection.mode) {
    case PHOTOSELECTION_Single: {
        // The uuid written here is what grid_read_photo_selection looks up, so both ends agree on
        // a photo although their row ids differ.
        const String key = schema.getPhotoUuidById(selection.photoId);
        return string_not_empty(key) && msgbuilder_add_str(builder, CAMFIELD_PhotoKey, key);
    }
    case PHOTOSELECTION_Multiple:
        return write_keys(builder, CAMFIELD_PhotoKeys, selection.photoIds,
                          [&](PhotoId id) { return schema.getPhotoUuidById(id); });
    default:
        return true;
    }
}

} // namespace qm
