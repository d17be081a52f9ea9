// The handlers of the node messages: the ping between nodes, the options pushed by a Master, the
// node requests (rename, remove, network mode, clean) and the six announcements (events). Peer texts
// reach the catalogue only as bound parameters and are never written to a log line here.
// - A request without data, with a selection that does not decode or without a required value is
//   refused: its sender gets a nack. An unknown network mode name is acknowledged and ignored.
// - An event without its selection or key changes nothing.

#include "grid_handlers_node.h"

#include "grid_common.h"
#include "qm/camera/cameramessages.h"
#include "qm/camera/camerafields.h"
#include "qm/camera/cameraoptions.h"
#include "qm/core/buffer.h"
#include "qm/core/log.h"
#include "qm/core/msgnames.h"
#include "qm/core/stringarray.h"
#include "qm/grid/gridactions.h"
#include "qm/grid/gridcamera.h"
#include "qm/grid/gridfields.h"
#include "qm/grid/gridliveview.h"
#include "qm/grid/gridnode.h"
#include "qm/grid/gridphoto.h"
#include "qm/grid/gridtask.h"
#include "qm/schema/schema_context.h"

namespace qm {

namespace {

// The field of the first text among the object's fields, at any depth (a list's texts each), that is
// longer than GRID_MAX_TEXT_BYTES; 0 when there is none.
u16 description_long_text_field(const msgdata_t* data) {
    for (const msgdata_t* child = msgdata_next_child(data, nullptr); child;
         child = msgdata_next_child(data, child)) {
        const MsgDataType type = msgdata_type(child);
        if (type == MSGDATATYPE_Object || type == MSGDATATYPE_Array) {
            if (const u16 field = description_long_text_field(child)) return field;
        } else if (type == MSGDATATYPE_Str && msgdata_num_bytes(child) > GRID_MAX_TEXT_BYTES + 1) {
            return msgdata_field(child);
        } else if (type == MSGDATATYPE_AStr && msgdata_num_bytes(child) > GRID_MAX_TEXT_BYTES) {
            buffer_t packed{};
            bool tooLong = false;
            if (msgdata_get_raw(child, packed))
                stringarray_each_packed(buffer_ptr(packed), buffer_num_bytes(packed),
                                        [&](const string_t& text) {
                                            tooLong = tooLong || string_length(text) > GRID_MAX_TEXT_BYTES;
                                        });
            buffer_term(packed);
            if (tooLong) return msgdata_field(child);
        }
    }
    return 0;
}

// Whether a description holds a text longer than the catalogue takes: then it is refused whole, with
// a Warning (for another computer's, once a minute with a count of the rest).
bool has_long_text(grid_t& grid, const gridnode_t& sender, const msgdata_t* data, const char* what) {
    const u16 field = description_long_text_field(data);
    if (field == 0) return false;
    if (grid_may_warn(grid, &sender, LOGCATEGORY_Network, "refused GRID descriptions"))
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "GRID %s from %s refused: %s is longer than %u bytes", what,
                   loggable(gridnode_address(sender)).c_str(), string_cstr(msg_field_name(field)),
                   GRID_MAX_TEXT_BYTES);
    return true;
}

bool is_single(const msgdata_t* data, u16 field) {
    string_t mode{};
    return msgdata_find_str_ref(data, nullptr, field, mode) && string_eq(mode, k_single);
}

// The sender's network mode from the message header; 3 (not a mode) when absent.
GridNetworkMode header_mode(const msg_t* msg) {
    string_t name{};
    const msgdata_t* data = msg_data(msg);
    if (!data || !msgdata_find_str_ref(data, nullptr, GRIDFIELD_NetworkMode, name)) return GridNetworkMode(3);
    return GridNetworkMode_from_string(name);
}

// ---- requests ----

void handle_ping(grid_t& grid, gridnode_t& node, const msg_t* request, gridtask_t* task) {
    const msgdata_t* data = msg_data(request);
    s64 stamp = 0;
    if (!data || !msgdata_find_s64(data, nullptr, GRIDFIELD_NetworkTimestamp, stamp)) {
        grid_task_release(grid, task, false);
        return;
    }
    if (!task_decr(task, false)) return;
    msgbuilder_lock(grid.builder);
    msg_t* reply = nullptr;
    const bool built = grid_msg_begin(grid, grid.builder, GRIDMSG_NetworkPing) &&
                       msgbuilder_add_s64(grid.builder, GRIDFIELD_NetworkTimestamp, stamp) &&
                       msgbuilder_add_u32(grid.builder, GRIDFIELD_NodeSyncVersion, node.num_connections) &&
                       grid_msg_end(grid, grid.builder, MSGTYPE_Reply, &reply);
    if (built) {
        reply->flags |= MSGFLAG_Untracked;
        grid_send_ack(grid, request, reply);
    }
    msgbuilder_unlock(grid.builder);
    if (!built) grid_send_nack(grid, request, nullptr);
}

void handle_set_options(grid_t& grid, gridnode_t& node, const msg_t* request, gridtask_t* task) {
    const msgdata_t* data = msg_data(request);
    if (data) grid_take_options(grid, node, data, header_mode(request));
    grid_task_release(grid, task, data != nullptr);
}

void handle_rename_node(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    const msgdata_t* data = msg_data(request);
    NodeSelection selection;
    string_t name{};
    bool ok = data && grid_read_node_selection(grid, data, selection) &&
              selection.mode == NODESELECTION_Single &&
              msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodeName, name);
    if (ok && string_length(name) > GRID_MAX_TEXT_BYTES) {
        refuse(grid, request, "the name is too long");
        ok = false;
    }
    if (ok) gridtask_rename_node(grid, selection.nodeId, name);
    grid_task_release(grid, task, ok);
}

void handle_remove_node(grid_t& grid, gridnode_t& node, const msg_t* request, gridtask_t* task) {
    NodeSelection selection;
    const bool ok = msg_data(request) && grid_read_node_selection(grid, msg_data(request), selection);
    // A network node that sent it has told every node already: removed here only. A program of this
    // computer (the API, a script) told no one: the network hears it from here, as from the
    // operator's own action.
    if (ok) gridtask_remove_nodes(grid, selection, !node.is_network);
    grid_task_release(grid, task, ok);
}

void handle_set_network_mode(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    const msgdata_t* data = msg_data(request);
    NodeSelection selection;
    string_t name{};
    const bool ok = data && grid_read_node_selection(grid, data, selection) &&
                    msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodeNetworkMode, name);
    if (ok) {
        const GridNetworkMode mode = GridNetworkMode_from_string(name);
        if (GridNetworkMode_is_valid(mode)) gridtask_set_network_mode(grid, selection, mode);
    }
    grid_task_release(grid, task, ok);
}

void handle_clean_node(grid_t& grid, gridnode_t&, const msg_t* request, gridtask_t* task) {
    NodeSelection selection;
    const bool ok = msg_data(request) && grid_read_node_selection(grid, msg_data(request), selection);
    if (ok) gridtask_clean_nodes(grid, selection);
    grid_task_release(grid, task, ok);
}

// ---- replies ----

void handle_ping_reply(grid_t& grid, gridnode_t& node, const msg_t* reply) {
    const msgdata_t* data = msg_data(reply);
    s64 stamp = 0;
    if (!data || !msgdata_find_s64(data, nullptr, GRIDFIELD_NetworkTimestamp, stamp)) return;
    // The stamp is this node's own clock, echoed: a stamp from the future (the clock was set back)
    // gives 0.
    // A stamp so far off that the difference does not fit is no measure: the ping stays.
    s64 elapsed = 0;
    if (!__builtin_sub_overflow(time_now_us(), stamp, &elapsed)) {
        const s64 ms = elapsed > 0 ? elapsed / 1000 : 0;
        node.ping = ms > s64(0xFFFFFFFFu) ? 0xFFFFFFFFu : u32(ms);
    }
    u32 version = 0;
    if (msgdata_find_u32(data, nullptr, GRIDFIELD_NodeSyncVersion, version))
        gridnode_check_sync(node, version);
    (void)grid;
}

// ---- events ----

void handle_camera_updated(grid_t& grid, gridnode_t& node, const msg_t* event) {
    grid_take_camera_info(grid, node, msg_data(event));
}

void handle_node_updated(grid_t& grid, gridnode_t& node, const msg_t* event) {
    grid_take_node_info(grid, node, msg_data(event));
}

void handle_photo_updated(grid_t& grid, gridnode_t& node, const msg_t* event) {
    grid_take_photo_info(grid, node, msg_data(event));
}

void handle_relay_custom_text(grid_t& grid, gridnode_t&, const msg_t* event) {
    const msgdata_t* data = msg_data(event);
    string_t text{};
    if (data && msgdata_find_str_ref(data, nullptr, GRIDFIELD_CustomText, text))
        gridtask_relay_custom_text(grid, text);
}

// Another node's options announcement is for the external API and the user interface of the nodes
// that show it; it changes nothing here.
void handle_options_updated(grid_t&, gridnode_t&, const msg_t*) {}

} // namespace

// ---- shared by the events and the Synchronise reply ----

bool grid_take_camera_info(grid_t& grid, gridnode_t& node, const msgdata_t* data) {
    string_t key{};
    if (!data || !is_single(data, CAMFIELD_CameraSelection) ||
        !msgdata_find_str_ref(data, nullptr, CAMFIELD_CameraKey, key) || string_is_empty(key) ||
        has_long_text(grid, node, data, "camera information"))
        return false;
    grid_apply_camera(grid, key, &node, data);
    return true;
}

bool grid_take_node_info(grid_t& grid, gridnode_t& node, const msgdata_t* data) {
    string_t key{};
    if (!data || !is_single(data, GRIDFIELD_NodeSelection) ||
        !msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodeKey, key) || string_is_empty(key))
        return false;
    if (node.is_network) {
        // Another computer does not describe this one: its name and mode are this node's own options.
        // Peers describe this node in every Synchronise reply, so that is no fault to warn about.
        if (string_not_empty(grid.local_address) && string_eq(key, grid.local_address)) return false;
        // A peer names nodes by their IPv4 address; any other key ("local", a host name) is refused.
        if (!grid_is_node_address(key)) {
            if (grid.refused_info_senders.insert(String(node.address)).second)
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                           "GRID node information from %s refused: the node key is no IPv4 address",
                           string_cstr(node.address));
            return false;
        }
    }
    if (has_long_text(grid, node, data, "node information")) return false;
    string_t modeName{};
    bool accepted = false;
    if (msgdata_find_str_ref(data, nullptr, GRIDFIELD_NodeNetworkMode, modeName)) {
        const GridNetworkMode mode = GridNetworkMode_from_string(modeName);
        accepted = GridNetworkMode_is_valid(mode) && grid_mode_is_compatible(grid, mode);
    }
    if (!accepted && !SchemaContext().findNodeIdByAddress(key).isValid()) return false;
    return grid_apply_node_info(grid, key, data, &node) != nullptr;
}

bool grid_take_photo_info(grid_t& grid, gridnode_t& node, const msgdata_t* data) {
    string_t key{};
    if (!data || !is_single(data, CAMFIELD_PhotoSelection) ||
        !msgdata_find_str_ref(data, nullptr, CAMFIELD_PhotoKey, key) || string_is_empty(key) ||
        has_long_text(grid, node, data, "photo information"))
        return false;
    grid_record_photo(grid, key, &node, data);
    return true;
}

bool grid_take_options(grid_t& grid, gridnode_t& node, const msgdata_t* data, GridNetworkMode sender_mode) {
    if (!data) return false;
    gridoptions_t& options = grid.options;
    if (!node.is_network) {
        if (cameraoptions_read(options, data)) gridtask_send_options(grid, true);
        return true;
    }
    // Another computer's options count only when it is the Master, and its folders and name never
    // become this node's.
    if (sender_mode != GRIDNETWORKMODE_Master) return true;
    struct ownfield_t {
        string_t cameraoptions_t::*member;
        u16 field;
    };
    static const ownfield_t own[] = {{&cameraoptions_t::download_path, CAMFIELD_DownloadPath},
                                     {&cameraoptions_t::fallback_path, CAMFIELD_FallbackPath},
                                     {&cameraoptions_t::backup_path, CAMFIELD_BackupPath},
                                     {&cameraoptions_t::application_name, CAMFIELD_ApplicationName}};
    cameraoptions_t incoming{};
    cameraoptions_init(incoming);
    bool changed = false;
    if (cameraoptions_copy(incoming, options)) {
        // The four fields read as unchanged, so only a change elsewhere counts; then they are ours again.
        for (const ownfield_t& f : own) {
            string_t value{};
            if (msgdata_find_str_ref(data, nullptr, f.field, value)) string_copy(incoming.*f.member, value);
        }
        changed = cameraoptions_read(incoming, data);
        for (const ownfield_t& f : own)
            string_copy(incoming.*f.member, options.*f.member);
        if (changed) changed = cameraoptions_copy(options, incoming);
    }
    cameraoptions_free(incoming);
    if (changed) gridtask_send_options(grid, true);
    return true;
}

bool grid_send_header_reply(grid_t& grid, const msg_t* request, bool ack) {
    if (!ack) return grid_send_nack(grid, request, nullptr);
    msgbuilder_lock(grid.builder);
    msg_t* reply = nullptr;
    const bool sent = grid_msg_begin(grid, grid.builder, msg_id(request)) &&
                      grid_msg_end(grid, grid.builder, MSGTYPE_Reply, &reply) &&
                      grid_send_ack(grid, request, reply);
    msgbuilder_unlock(grid.builder);
    return sent || grid_send_nack(grid, request, nullptr);
}

// ---- route functions ----

void gridtask_relay_custom_text(grid_t& grid, const string_t& text) {
    if (!gridtask_may_broadcast(grid)) return;
    msgbuilder_lock(grid.builder);
    msg_t* event = nullptr;
    if (grid_msg_begin(grid, grid.builder, CAMMSG_RelayCustomText) &&
        msgbuilder_add_str(grid.builder, GRIDFIELD_CustomText, text) &&
        grid_msg_end(grid, grid.builder, MSGTYPE_Event, &event))
        gridtask_send_event(grid, event);
    msgbuilder_unlock(grid.builder);
}

// ---- the table ----

void grid_add_node_handlers(gridhandlers_t& table) {
    const auto request = [&table](u16 id, gridrequest_fn fn) { table.request[grid_handler_index(id)] = fn; };
    const auto reply = [&table](u16 id, gridreply_fn fn) { table.reply[grid_handler_index(id)] = fn; };
    const auto event = [&table](u16 id, gridevent_fn fn) { table.event[grid_handler_index(id)] = fn; };
    request(GRIDMSG_NetworkPing, handle_ping);
    request(CAMMSG_SetOptions, handle_set_options);
    request(CAMMSG_RenameNode, handle_rename_node);
    request(CAMMSG_Synchronise, grid_handle_synchronise);
    request(CAMMSG_RemoveNode, handle_remove_node);
    request(CAMMSG_SetNetworkMode, handle_set_network_mode);
    request(CAMMSG_CleanNode, handle_clean_node);
    request(CAMMSG_TransferLog, grid_handle_transfer_log);
    reply(GRIDMSG_NetworkPing, handle_ping_reply);
    reply(CAMMSG_Synchronise, grid_handle_synchronise_reply);
    reply(CAMMSG_TransferLog, grid_handle_transfer_log_reply);
    event(CAMMSG_CameraUpdated, handle_camera_updated);
    event(CAMMSG_NodeUpdated, handle_node_updated);
    event(CAMMSG_PhotoUpdated, handle_photo_updated);
    event(CAMMSG_RelayCustomText, handle_relay_custom_text);
    event(CAMMSG_OptionsUpdated, handle_options_updated);
    // LiveviewUpdated, beside the live view relay.
    grid_add_liveview_handlers(table);
}

} // namespace qm
