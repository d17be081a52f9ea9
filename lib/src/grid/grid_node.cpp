/*
 * Follows one grid node, local or remote, through connecting, exchanging messages and
 * disconnecting, and keeps its database row in step. Connecting gives the node a dst_id by which
 * incoming messages find it, and marks a network node Pending until its first accepted reply makes
 * it Ready. Replies are checked against the node's pending requests before they are dispatched to
 * the grid's handlers. Disconnecting fails whatever is still pending, closes the socket and marks
 * the node's cameras as lost. A node must be initialised and given its grid before it can connect,
 * and the timers tell the caller when it has timed out or may be tried again.
 */
#include "qm/grid/gridnode.h"

#include "qm/camera/camera.h"
#include "qm/core/array.h"
#include "qm/core/context.h"
#include "qm/core/log.h"
#include "qm/core/msgnames.h"
#include "qm/core/string.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridmsg.h"
#include "qm/grid/gridtask.h"
#include "qm/grid/gridtransfer.h"
#include "qm/schema/schema_context.h"

namespace qm {

namespace {

// The reconnect timer runs this long after a connect or a disconnect, and
// gridnode_should_reconnect says no until it has run out.
constexpr s64 k_reconnect_seconds = 5;

// Stores the row in a transaction of its own and returns the commit's result, so that callers can
// hold back an announcement of something not stored.
bool write_row(const SchemaContext& schema, const NodeRecord& row) {
    DbTransaction transaction = schema.beginTransaction();
    schema.updateNode(transaction, row);
    return transaction.commit();
}

// Answers the requests still waiting for the node: each waiting task takes the answer as a failure
// (the node will not answer any more), and the grid's message node gets a nack on the socket's behalf
// so its own record of the request is cleared.
void discard_pending(gridnode_t& obj) {
    const u64 count = array_size(obj.pending_requests);
    if (count == 0) return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "discarding %zu pending GRID request(s)", size_t(count));
    // The headers are copied and the list is emptied before any answer goes out: a nack or a
    // settled task can run code that reaches this list again, and the loop must not depend on it.
    std::vector<msg_t> pending(begin(obj.pending_requests), end(obj.pending_requests));
    array_clear(obj.pending_requests);
    for (const msg_t& header : pending) {
        msg_send_nack(obj.socket, &header);
        if (obj.grid) grid_settle_task(*obj.grid, msg_user_id(&header), true);
    }
}

void end_socket(gridnode_t& obj) {
    // An unattached socket ends it here, so gridnode_term can follow gridnode_disconnect without
    // undoing anything twice.
    if (!msgsocket_is_attached(obj.socket)) return;
    if (obj.grid) {
        msgsocket_unsubscribe(obj.socket, msgnode_id(obj.grid->networkevent));
        msgsocket_unsubscribe(obj.socket, msgnode_id(obj.grid->lvevent));
    }
    msgsocket_detach(obj.socket);
    msgnode_set_name(msgsocket_id(obj.socket), empty_string());
}

} // namespace

// ---- life cycle ----

void gridnode_init(gridnode_t& obj) {
    // The assignment has to come first, since it would overwrite what the init calls set up. It
    // also resets grid and nodeId, so these are set after this call.
    obj = gridnode_t{};
    string_init(obj.address);
    string_init(obj.endpoint);
    array_init(obj.pending_requests);
    timer_init(obj.reconnect_timer);
    timer_init(obj.reply_timer);
    msgsocket_init(obj.socket);
}

void gridnode_term(gridnode_t& obj) {
    // Needs obj.grid to unsubscribe, which is why the pointer is cleared last. Pending requests
    // are not answered and the close callback is not called here; gridnode_disconnect does both.
    end_socket(obj);
    string_term(obj.address);
    string_term(obj.endpoint);
    array_term(obj.pending_requests);
    timer_term(obj.reconnect_timer);
    timer_term(obj.reply_timer);
    msgsocket_term(obj.socket);
    obj.grid = nullptr;
}

// ---- queries ----

const string_t& gridnode_address(const gridnode_t& obj) {
    // The local node reads its address from the grid, so a change there shows at once. The
    // reference points at the live string, not at a copy.
    return obj.is_local && obj.grid ? obj.grid->local_address : obj.address;
}

const string_t& gridnode_endpoint(const gridnode_t& obj) {
    return obj.is_local && obj.grid ? obj.grid->local_endpoint : obj.endpoint;
}

bool gridnode_is_local(const gridnode_t& obj) {
    return obj.is_local;
}

void gridnode_row_values(gridnode_t& obj, GridNodeStatus& status, GridNetworkMode& network_mode) {
    // The stamp is taken before the row is read: a commit landing between the two moves the next
    // stamp, so the row is read again then.
    const DbStamp stamp = grid_catalogue_stamp();
    // The kept values are stale when the catalogue stamp has moved on or when the node now has
    // another row id. Otherwise no row is read, which matters because this runs for each message
    // of a network node.
    if (!stamp.same(obj.row_stamp) || obj.row_id != obj.nodeId) {
        const NodeRecord row = SchemaContext().getNode(obj.nodeId);
        obj.row_id = obj.nodeId;
        obj.row_status = row.status;
        obj.row_network_mode = row.network_mode;
        obj.row_stamp = stamp;
    }
    status = obj.row_status;
    network_mode = obj.row_network_mode;
}

// The reply timer is started by a connect, a session reset and each accepted reply. With a
// node_timeout of 10, a peer whose last reply came at second 4 counts as timed out after second
// 14, unless its row is already Disconnected.
bool gridnode_is_timed_out(gridnode_t& obj) {
    if (!obj.is_network) return false;
    const NodeRecord row = SchemaContext().getNode(obj.nodeId);
    return row.status != GRIDNODESTATUS_Disconnected && !timer_is_running(obj.reply_timer);
}

bool gridnode_should_reconnect(gridnode_t& obj) {
    if (!obj.is_network || !obj.grid) return false;
    const NodeRecord row = SchemaContext().getNode(obj.nodeId);
    // All three must hold: the row says Disconnected, the wait since the last attempt is over, and
    // the network modes allow the connection.
    return row.status == GRIDNODESTATUS_Disconnected && !timer_is_running(obj.reconnect_timer) &&
           grid_mode_is_compatible(*obj.grid, row.network_mode);
}

// ---- changes ----

void gridnode_set_relay(gridnode_t& obj) {
    // The role is kept in two places, a flag on the node and a pointer in the grid.
    // gridnode_disconnect clears the pointer.
    QM_ASSERT_AS(obj.grid != nullptr, "obj.grid != nullptr");
    if (!obj.grid) return;
    QM_ASSERT_AS(obj.grid->relay_node == nullptr, "obj.grid->relay_node == nullptr");
    obj.is_relay = true;
    obj.grid->relay_node = &obj;
}

void gridnode_set_backup(gridnode_t& obj) {
    QM_ASSERT_AS(obj.grid != nullptr, "obj.grid != nullptr");
    if (!obj.grid) return;
    QM_ASSERT_AS(obj.grid->backup_node == nullptr, "obj.grid->backup_node == nullptr");
    obj.is_backup = true;
    obj.grid->backup_node = &obj;
}

void gridnode_set_manual(gridnode_t& obj) {
    QM_ASSERT_AS(obj.is_network, "obj.is_network");
    QM_ASSERT_AS(obj.nodeId.isValid(), "obj.nodeId.isValid()");
    if (!obj.nodeId.isValid()) return;
    const SchemaContext schema;
    NodeRecord row = schema.getNode(obj.nodeId);
    // A node that is already manual, or whose row is gone, causes no write. This function only
    // ever sets the flag.
    if (!row.id.isValid() || row.is_manual) return;
    row.is_manual = true;
    write_row(schema, row);
}

// A socket owner makes this a network node, which must pass dst 0 because its id comes from its
// own socket below. A node without an owner must bring a nonzero dst. Everything left over from
// the last connection is reset before the new one is set up.
void gridnode_connect(gridnode_t& obj, const string_t& endpoint, u32 dst, msgsocket_send_fn send,
                      gridnode_close_fn close, void* socket_owner) {
    QM_ASSERT_AS(obj.grid != nullptr, "obj.grid != nullptr");
    if (!obj.grid) return;
    grid_t& grid = *obj.grid;
    obj.is_network = socket_owner != nullptr;
    obj.sync_pending = false;
    // With version 0, the next gridnode_check_sync that brings another version starts a
    // synchronisation, so a reconnected node is brought up to date.
    obj.sync_version = 0;
    obj.num_connections++;
    obj.bytes_received = 0;
    obj.bytes_sent = 0;
    obj.ping = 0;
    string_copy(obj.endpoint, endpoint);
    // Both timers are stopped for every node; only a network node starts them again below.
    timer_stop(obj.reconnect_timer);
    timer_stop(obj.reply_timer);
    obj.close = close;
    obj.socket_owner = socket_owner;
    obj.dst_id = dst;
    obj.session = 0;
    QM_ASSERT_AS(obj.dst_id != 0 || obj.is_network, "obj.dst_id != 0 || obj.is_network");

    if (obj.is_local && obj.dst_id != 0) msgnode_subscribe(grid.msgnode, obj.dst_id);

    const SchemaContext schema;
    NodeRecord row = schema.getNode(obj.nodeId);
    const bool hasRow = obj.nodeId.isValid() && row.id.isValid();
    if (obj.is_network) {
        // The socket through which messages leave for the peer; what it receives comes back through
        // msgsocket_forward with the socket as sender.
        QM_ASSERT_AS(obj.dst_id == 0, "obj.dst_id == 0");
        msgnode_set_name(msgsocket_id(obj.socket), endpoint);
        // A socket still attached from before keeps its attachment instead of being attached
        // twice.
        if (!msgsocket_is_attached(obj.socket)) msgsocket_attach(obj.socket, send, &obj);
        msgsocket_subscribe(obj.socket, msgnode_id(grid.networkevent));
        // Messages forwarded from the peer carry the socket's id as sender, and
        // grid_handle_message compares that with dst_id to find this node.
        obj.dst_id = msgsocket_id(obj.socket);
        QM_ASSERT_AS(obj.dst_id != 0, "obj.dst_id != 0");
        // Only live view consumers join this event. A later change of the flag is followed in
        // grid_apply_node_info.
        if (hasRow && row.is_liveview_consumer) msgsocket_subscribe(obj.socket, msgnode_id(grid.lvevent));
        timer_start(obj.reconnect_timer, k_reconnect_seconds, TimeUnit::Seconds);
        timer_start(obj.reply_timer, s64(grid.options.node_timeout), TimeUnit::Seconds);
    }
    if (hasRow) {
        // A network node still has to prove itself with a reply; any other node is Ready at once.
        row.status = obj.is_network ? GRIDNODESTATUS_Pending : GRIDNODESTATUS_Ready;
        row.mps_in = 0.0f;
        row.mps_out = 0.0f;
        // Where the peer was reached: a later run dials it there before it announces itself.
        if (obj.is_network) row.endpoint = endpoint;
        if (write_row(schema, row)) gridtask_node_updated(grid, obj.nodeId, false);
    }
    // The ping round goes out once the row is Pending, so it reaches this node too: its answer makes
    // the node Ready without waiting for the next round.
    if (obj.is_network) gridtask_ping(grid);
}

// The order matters: requests are failed while the socket still exists, the close callback runs
// while socket_owner is still set, and the fields are cleared only after their last use.
// is_network stays as it is, so gridnode_should_reconnect can pick the node up later.
void gridnode_disconnect(gridnode_t& obj) {
    QM_ASSERT_AS(obj.grid != nullptr, "obj.grid != nullptr");
    if (!obj.grid) return;
    grid_t& grid = *obj.grid;
    discard_pending(obj);
    gridtransfer_reset_node(grid, obj);
    if (obj.close) obj.close(obj);
    if (obj.is_local && obj.dst_id != 0) msgnode_unsubscribe(grid.msgnode, obj.dst_id);
    if (obj.is_network) end_socket(obj);

    const SchemaContext schema;
    NodeRecord row = schema.getNode(obj.nodeId);
    if (obj.nodeId.isValid() && row.id.isValid()) {
        if (obj.is_network) {
            if (row.status == GRIDNODESTATUS_Pending) {
                // Still Pending means that the attempt never got an answer. The first two failures
                // raise the count to 1 and 2; the third finds 2 and turns connection logging off.
                // A reply to a Pending node resets both.
                if (obj.num_failed_connects >= 2) obj.log_connections = false;
                obj.num_failed_connects++;
            }
            if (grid_mode_is_compatible(grid, row.network_mode))
                timer_start(obj.reconnect_timer, k_reconnect_seconds, TimeUnit::Seconds);
            else
                timer_stop(obj.reconnect_timer);
        }
        row.status = GRIDNODESTATUS_Disconnected;
        row.mps_in = 0.0f;
        row.mps_out = 0.0f;
        // Nothing is announced at this point; gridnode_lose_cameras at the end does so, after the
        // cameras have been updated too.
        write_row(schema, row);
    }

    obj.bytes_received = 0;
    obj.bytes_sent = 0;
    obj.ping = 0;
    obj.close = nullptr;
    obj.socket_owner = nullptr;
    // Cleared after the unsubscribe above, which needs it. From now on grid_handle_message no
    // longer matches messages to this node.
    obj.dst_id = 0;
    obj.session = 0;
    // The grid may have given the role to another node, so the pointer is cleared only if it still
    // names this one.
    if (grid.relay_node == &obj) grid.relay_node = nullptr;
    if (grid.backup_node == &obj) grid.backup_node = nullptr;
    gridnode_lose_cameras(obj);
}

void gridnode_reconnect(gridnode_t& obj) {
    // Only takes the connection down. The timer started there lets gridnode_should_reconnect turn
    // true once the wait is over.
    if (obj.is_network) gridnode_disconnect(obj);
}

// Starts over without dropping the connection: requests of the old session are failed and
// transfers are reset, while the socket and the row's status stay.
void gridnode_reset_session(gridnode_t& obj) {
    QM_ASSERT_AS(obj.grid != nullptr, "obj.grid != nullptr");
    if (!obj.grid) return;
    discard_pending(obj);
    gridtransfer_reset_node(*obj.grid, obj);
    // The new session's first message is an answer of the peer: it gets the whole node timeout,
    // not what was left of the old session's.
    if (obj.is_network) timer_start(obj.reply_timer, s64(obj.grid->options.node_timeout), TimeUnit::Seconds);
}

void gridnode_lose_cameras(gridnode_t& obj) {
    if (!obj.grid || !obj.nodeId.isValid()) return;
    grid_t& grid = *obj.grid;
    const SchemaContext schema;
    // The ids are collected before the loop, so clearing node_id on one camera does not disturb
    // the search for the others. Each camera has its own transaction, and a failed commit does not
    // hold back the rest.
    for (CameraId id : schema.findCameraIdsByNodeId(obj.nodeId)) {
        CameraRecord camera = schema.getCamera(id);
        QM_ASSERT_AS(camera.node_id == obj.nodeId, "cameraRecord.node_id == obj.nodeId");
        // The camera may have been removed since the ids were collected; without this test the
        // upsert would work on an empty record.
        if (!camera.id.isValid()) continue;
        camera.node_id = NodeId();
        camera.status = CAMERASTATUS_Lost;
        DbTransaction transaction = schema.beginTransaction();
        schema.upsertCamera(transaction, camera);
        // A camera is announced only when its new state is stored.
        if (transaction.commit()) gridtask_camera_updated(grid, id, CAMERAUPDATEFLAG_Status, 0, 0, false);
    }
    gridtask_node_updated(grid, obj.nodeId, false);
}

void gridnode_check_sync(gridnode_t& obj, u32 sync_version) {
    // Versions are compared only for being different, so a lower one also starts a
    // synchronisation. While one is pending, no second is started.
    if (!obj.grid || obj.sync_pending || sync_version == obj.sync_version) return;
    gridtask_synchronise_node(*obj.grid, &obj);
}

// ---- messages ----

void gridnode_handle_message(gridnode_t& obj, const msg_t* msg) {
    QM_ASSERT_AS(obj.grid != nullptr, "obj.grid != nullptr");
    if (!obj.grid || !msg) return;
    grid_t& grid = *obj.grid;
    const bool isReply = msg_type(msg) == MSGTYPE_Reply;

    // A reply counts only when it answers a request that went to this node: the same message id,
    // sequence number and user id as one of the node's pending requests (a network node's replies
    // are outside input, whatever flags they carry). Pings are never recorded: their replies count
    // for the node's state and round trip, and settle nothing.
    if (isReply) {
        bool matched = false;
        for (u64 i = 0; i < array_size(obj.pending_requests); ++i) {
            const msg_t& header = array_get(obj.pending_requests, i);
            if (msg_seq_num(&header) != msg_seq_num(msg) || msg_id(&header) != msg_id(msg) ||
                msg_user_id(&header) != msg_user_id(msg))
                continue;
            // One reply uses up one pending request, so a repeated reply from a network node finds
            // no match and is ignored. The entry is removed before dispatch, so a disconnect
            // during the handler cannot fail the same request again.
            array_remove(obj.pending_requests, i, 1);
            matched = true;
            break;
        }
        if (obj.is_network && !matched && msg_id(msg) != GRIDMSG_NetworkPing) {
            log_printf(
                LOGLEVEL_Verbose, LOGCATEGORY_Network,
                "ignoring GRID reply from %s that answers no request of this node: %s (seq %u, user %u)",
                string_cstr(obj.address), string_cstr(msg_id_name(msg_id(msg))), unsigned(msg_seq_num(msg)),
                unsigned(msg_user_id(msg)));
            // Leaving here, before the reply timer is restarted below, means that a stray reply
            // does not keep a silent node from timing out.
            return;
        }
    }
    // False in one case only: a network node's reply to a ping. Events and requests get true,
    // which has no effect on them.
    const bool settle = !isReply || !obj.is_network || msg_id(msg) != GRIDMSG_NetworkPing;

    if (obj.is_network && obj.nodeId.isValid()) {
        // The row's values as kept: the row itself is read only to be written.
        GridNodeStatus status = GRIDNODESTATUS_Disconnected;
        GridNetworkMode networkMode = GRIDNETWORKMODE_P2P;
        gridnode_row_values(obj, status, networkMode);
        bool changed = false;
        const msgdata_t* data = msg_data(msg);
        string_t modeName{};
        if (data && msgdata_find_str_ref(data, nullptr, GRIDFIELD_NetworkMode, modeName)) {
            const GridNetworkMode mode = GridNetworkMode_from_string(modeName);
            // The mode is taken from any message of the peer, not just from replies. An unknown
            // name is ignored and the stored mode stays.
            if (GridNetworkMode_is_valid(mode) && mode != networkMode) {
                networkMode = mode;
                changed = true;
            }
        }
        if (isReply) {
            // The first accepted reply completes the connection. A row with another status, such
            // as Disconnected, is not raised to Ready by a reply.
            if (status == GRIDNODESTATUS_Pending) {
                status = GRIDNODESTATUS_Ready;
                obj.log_connections = true;
                obj.num_failed_connects = 0;
                changed = true;
            }
            // Only replies buy more time; events and requests from the peer do not.
            timer_start(obj.reply_timer, s64(grid.options.node_timeout), TimeUnit::Seconds);
        }
        if (changed) {
            const SchemaContext schema;
            // Read afresh so that just the status and the mode are changed, and columns that were
            // stored by others in the meantime are kept.
            NodeRecord row = schema.getNode(obj.nodeId);
            row.status = status;
            row.network_mode = networkMode;
            if (row.id.isValid() && write_row(schema, row)) gridtask_node_updated(grid, obj.nodeId, false);
        }
    }

    // Counted before the dispatch, because a handler may disconnect the node, which sets the
    // counter to 0.
    obj.bytes_received += msg_num_bytes(msg);
    grid_dispatch_message(grid, obj, msg, settle);
}

// ---- node information ----

bool gridnode_write_info(grid_t& grid, msgbuilder_t& builder, NodeId node, bool full) {
    gridnode_t* gnode = grid_node_by_id(grid, node);
    QM_ASSERT_AS(gnode != nullptr, "gnode != nullptr");
    // A node unknown to the grid adds nothing. On a later failure some fields are already in the
    // builder, so the message must not be sent.
    if (!gnode) return false;
    const NodeRecord row = SchemaContext().getNode(node);
    static const string_t single = QM_STATIC_STRING("Single");
    if (!msgbuilder_add_str(builder, GRIDFIELD_NodeSelection, single) ||
        !msgbuilder_add_str(builder, GRIDFIELD_NodeKey, gridnode_address(*gnode)) ||
        !msgbuilder_add_str(builder, GRIDFIELD_NodeEndpoint, gridnode_endpoint(*gnode)))
        return false;
    // An invalid stored mode is left out and the rest is still written.
    if (GridNetworkMode_is_valid(row.network_mode) &&
        !msgbuilder_add_str(builder, GRIDFIELD_NodeNetworkMode, GridNetworkMode_to_string(row.network_mode)))
        return false;
    if (!full) return true;
    if (!msgbuilder_add_str(builder, GRIDFIELD_NodeName, row.name) ||
        !msgbuilder_add_str(builder, GRIDFIELD_NodeVersion, row.version) ||
        !msgbuilder_add_bool(builder, GRIDFIELD_NodeIsLiveviewConsumer, row.is_liveview_consumer))
        return false;
    // Clock, up time, platform, disk and memory are given only for this computer, never passed on
    // for another node.
    if (!gnode->is_local) return true;
    // One reading of the clock serves both fields, so they fit together: with init_ms 1000 and now
    // 5000, the up time sent is 4000.
    const s64 now = time_now_ms();
    return msgbuilder_add_s64(builder, GRIDFIELD_NodeDateTime, now) &&
           msgbuilder_add_s64(builder, GRIDFIELD_NodeUpTime, now - row.init_ms) &&
           msgbuilder_add_str(builder, GRIDFIELD_NodePlatform, row.platform) &&
           msgbuilder_add_u64(builder, GRIDFIELD_NodeDiskSpace, row.disk_space) &&
           msgbuilder_add_u64(builder, GRIDFIELD_NodeMemoryUsage, row.mem_usage);
}

// Merges received information into the node found for the key. Fields that are missing leave their
// columns alone, and all changes are gathered in one row that is written once at the end. The node
// is returned even if nothing was applied; null means an empty key or no node.
gridnode_t* grid_apply_node_info(grid_t& grid, const string_t& key, const msgdata_t* data,
                                 const gridnode_t* sender) {
    QM_ASSERT_AS(string_not_empty(key), "string_not_empty(nodeKey)");
    if (string_is_empty(key)) return nullptr;
    gridnode_t* node = grid_network_node(grid, key, true);
    if (!node) return nullptr;
    if (!data || !node->nodeId.isValid()) return node;
    const SchemaContext schema;
    NodeRecord row = schema.getNode(node->nodeId);
    if (!row.id.isValid()) return node;

    bool changed = false, optionsChanged = false, endpointChanged = false;
    string_t text{};
    if (msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodeName, text) && string_ne(text, row.name)) {
        row.name = text;
        changed = true;
        if (node->is_local) {
            // The local node's name is also the grid's application name, so the options change
            // with the row.
            string_copy(grid.options.application_name, text);
            optionsChanged = true;
        }
    }
    // Another computer's word moves no endpoint: a peer's own endpoint is taken from the peer itself,
    // or from anyone while none is known, and only on the node's own address.
    const bool fromPeer = sender && sender->is_network;
    // If peer A reports an endpoint for node B, it counts only while B's is still empty, and the
    // test below then requires it to lie on B's own address. Information that did not come from a
    // network node passes both tests.
    const bool mayMove = !fromPeer || string_is_empty(node->endpoint) || string_eq(sender->address, key);
    // Whether this node talks to a connected peer (its network mode, whether it is sent live view)
    // follows that peer's own word: another computer's changes only the row of a node not connected.
    const bool ownWord = !fromPeer || string_eq(sender->address, key) || node->is_local ||
                         row.status == GRIDNODESTATUS_Disconnected;
    if (!node->is_local && mayMove && msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodeEndpoint, text) &&
        string_ne(text, node->endpoint) && (!fromPeer || grid_is_node_endpoint(text, key))) {
        string_copy(node->endpoint, text);
        row.endpoint = text;
        endpointChanged = true;
    }
    if (msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodeVersion, text) && string_ne(text, row.version)) {
        row.version = text;
        changed = true;
    }
    if (msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodePlatform, text) && string_ne(text, row.platform)) {
        row.platform = text;
        changed = true;
    }
    if (ownWord && msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodeNetworkMode, text)) {
        const GridNetworkMode mode = GridNetworkMode_from_string(text);
        if (GridNetworkMode_is_valid(mode) && mode != row.network_mode) {
            row.network_mode = mode;
            changed = true;
            if (node->is_local) {
                grid.options.network_mode = mode;
                optionsChanged = true;
            }
        }
    }
    bool consumer = false;
    if (ownWord && msgdata_find_bool(data, nullptr, GRIDFIELD_NodeIsLiveviewConsumer, consumer) &&
        consumer != row.is_liveview_consumer) {
        row.is_liveview_consumer = consumer;
        changed = true;
        // An attached socket follows the new flag at once. For an unconnected node the stored flag
        // is enough, as gridnode_connect reads it.
        if (node->is_network && msgsocket_is_attached(node->socket)) {
            if (consumer)
                msgsocket_subscribe(node->socket, msgnode_id(grid.lvevent));
            else
                msgsocket_unsubscribe(node->socket, msgnode_id(grid.lvevent));
        }
    }
    u64 number = 0;
    if (msgdata_find_u64(data, nullptr, GRIDFIELD_NodeDiskSpace, number) && number != row.disk_space) {
        row.disk_space = number;
        changed = true;
    }
    if (msgdata_find_u64(data, nullptr, GRIDFIELD_NodeMemoryUsage, number) && number != row.mem_usage) {
        row.mem_usage = number;
        changed = true;
    }
    // A clock or up time so far off that the difference does not fit leaves its column.
    const s64 now = time_now_ms();
    s64 value = 0, difference = 0;
    // With now at 10000 and a peer clock of 9400 the offset is 600, so a positive value means that
    // the peer's clock is behind.
    if (msgdata_find_s64(data, nullptr, GRIDFIELD_NodeDateTime, value) &&
        !__builtin_sub_overflow(now, value, &difference) && difference != row.offset_from_localtime_ms) {
        row.offset_from_localtime_ms = difference;
        changed = true;
    }
    // Up time becomes a start time on this computer's clock: 10000 less an up time of 4000 gives
    // 6000. The peer's clock setting therefore plays no part in it.
    if (msgdata_find_s64(data, nullptr, GRIDFIELD_NodeUpTime, value) &&
        !__builtin_sub_overflow(now, value, &difference) && difference != row.init_ms) {
        row.init_ms = difference;
        changed = true;
    }

    if (endpointChanged) {
        // The network layer connects it again at the new endpoint.
        QM_ASSERT_AS(node->is_network, "obj.is_network");
        QM_ASSERT_AS(node->is_local == false, "obj.is_local == false");
        gridnode_disconnect(*node);
        // gridnode_disconnect has stored these values in its own copy of the row. This copy was
        // read earlier and would bring the old status back when it is written below, so it is
        // brought into line. The new endpoint is only in this copy.
        row.status = GRIDNODESTATUS_Disconnected;
        row.mps_in = row.mps_out = 0.0f;
        changed = true;
    }
    if (changed && write_row(schema, row)) gridtask_node_updated(grid, node->nodeId, true);
    // Name and mode changes of the local node are sent together in one round, whether or not the
    // row could be stored.
    if (optionsChanged) gridtask_send_options(grid, true);
    return node;
}

} // namespace qm
