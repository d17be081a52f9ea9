#include "qm/grid/gridnode.h"

#include "qm/core/array.h"
#include "qm/core/string.h"
#include "qm/grid/gridmsg.h"

namespace qm {

// ---- life cycle ----

void gridnode_init(gridnode_t& obj) {
    obj = gridnode_t{};
    string_init(obj.address);
    string_init(obj.endpoint);
    array_init(obj.pending_requests);
    timer_init(obj.reconnect_timer);
    timer_init(obj.reply_timer);
    msgsocket_init(obj.socket);
}

void gridnode_term(gridnode_t& obj) {
    string_term(obj.address);
    string_term(obj.endpoint);
    array_term(obj.pending_requests);
    timer_term(obj.reconnect_timer);
    timer_term(obj.reply_timer);
    if (msgsocket_is_attached(obj.socket)) msgsocket_detach(obj.socket);
    msgsocket_term(obj.socket);
    obj.grid = nullptr;
}

// ---- queries ----

const string_t& gridnode_address(const gridnode_t& obj) {
    return obj.is_local && obj.grid ? obj.grid->local_address : obj.address;
}

const string_t& gridnode_endpoint(const gridnode_t& obj) {
    return obj.is_local && obj.grid ? obj.grid->local_endpoint : obj.endpoint;
}

bool gridnode_is_local(const gridnode_t& obj) {
    return obj.is_local;
}

bool gridnode_is_timed_out(gridnode_t&) {
    return false;
}

bool gridnode_should_reconnect(gridnode_t&) {
    return false;
}

// ---- changes ----

void gridnode_set_relay(gridnode_t& obj) {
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

void gridnode_set_manual(gridnode_t&) {}

void gridnode_connect(gridnode_t&, const string_t&, u32, msgsocket_send_fn, gridnode_close_fn, void*) {}

void gridnode_disconnect(gridnode_t&) {}

void gridnode_reconnect(gridnode_t&) {}

void gridnode_reset_session(gridnode_t&) {}

void gridnode_lose_cameras(gridnode_t&) {}

void gridnode_check_sync(gridnode_t&, u32) {}

// ---- messages ----

void gridnode_handle_message(gridnode_t& obj, const msg_t* msg) {
    QM_ASSERT_AS(obj.grid != nullptr, "obj.grid != nullptr");
    if (!obj.grid || !msg) return;
    obj.bytes_received += msg_num_bytes(msg);
    grid_dispatch(*obj.grid, obj, msg);
}

} // namespace qm
