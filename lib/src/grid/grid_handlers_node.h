#pragma once
// The handlers of the node messages, split by concern over grid_handlers_node.cpp (ping, options,
// node requests, events), grid_sync.cpp (Synchronise) and grid_log.cpp (TransferLog). Private to the
// grid library.

#include "qm/grid/gridmsg.h"

namespace qm {

void grid_handle_synchronise(grid_t& grid, gridnode_t& node, const msg_t* request, gridtask_t* task);
void grid_handle_synchronise_reply(grid_t& grid, gridnode_t& node, const msg_t* reply);
void grid_handle_transfer_log(grid_t& grid, gridnode_t& node, const msg_t* request, gridtask_t* task);
void grid_handle_transfer_log_reply(grid_t& grid, gridnode_t& node, const msg_t* reply);

// Shared by the events and the Synchronise reply: one camera, node or photo description, and the
// options of another node (taken only from a Master network node, never with the four path and name
// fields). True when the description named what it describes.
bool grid_take_camera_info(grid_t& grid, gridnode_t& node, const msgdata_t* data);
bool grid_take_node_info(grid_t& grid, gridnode_t& node, const msgdata_t* data);
bool grid_take_photo_info(grid_t& grid, gridnode_t& node, const msgdata_t* data);
bool grid_take_options(grid_t& grid, gridnode_t& node, const msgdata_t* data, GridNetworkMode sender_mode);

// A reply of the header fields only, sent as an ack or a nack (the builder is locked here).
bool grid_send_header_reply(grid_t& grid, const msg_t* request, bool ack);

} // namespace qm
