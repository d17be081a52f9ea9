#pragma once
// The grid's route functions and announcements that the grid object itself calls: the camera and
// node announcements that raise the statistics flags, the periodic ping, the warnings sent to the
// observers, node renaming and removal, and the cancelling of photo transfers. All run on the
// grid's thread.

#include "qm/core/base.h"
#include "qm/grid/grid.h"
#include "qm/schema/selections.h"

namespace qm {

// A camera changed: raises the camera and node statistics flags; with broadcast, announces it.
// `mask` holds CAMERAUPDATEFLAG_* bits; the two property masks say which settings' values and
// ranges changed. The id must be valid (reported otherwise, and nothing happens).
void gridtask_camera_updated(grid_t& grid, CameraId camera, u32 mask, u32 values_changed, u32 ranges_changed,
                             bool broadcast);
// A node changed: raises the camera and node statistics flags; with broadcast, announces it.
void gridtask_node_updated(grid_t& grid, NodeId node, bool broadcast);
// A photo row changed: with broadcast, announces it.
void gridtask_photo_updated(grid_t& grid, PhotoId photo, bool broadcast);
// Asks one node for its catalogue: logs "synchronising node: %s" and sends Synchronise; the node is
// marked waiting until the reply comes (a nack leaves it waiting until it reconnects). Raises the
// camera and node statistics flags; sends nothing to the local node. The node must not be waiting
// already (reported, and nothing is sent).
void gridtask_synchronise_node(grid_t& grid, gridnode_t* node);
// Asks the selected nodes for the tail of their current log file; each reply is stored in the data
// folder as "<app id>_log_<address>_<name>.txt". An invalid selection sends nothing.
void grid_transfer_log(grid_t& grid, const NodeSelection& selection);
void gridtask_transfer_log(grid_t& grid, const NodeSelection& selection);
// Publishes a text to the external API's relay (and, when not served from a network node, to the
// network nodes) as RelayCustomText.
void gridtask_relay_custom_text(grid_t& grid, const string_t& text);
// Requests the transfer of a photo of another node that is not saved here.
void gridtask_check_transfer(grid_t& grid, PhotoId photo);
// The route functions of the node requests other nodes send: rename a node, set the network mode of
// the selected nodes, and purge the selected nodes' download folders and photos tables.
void gridtask_rename_node(grid_t& grid, NodeId node, const string_t& name);
void gridtask_set_network_mode(grid_t& grid, const NodeSelection& selection, GridNetworkMode mode);
void gridtask_clean_nodes(grid_t& grid, const NodeSelection& selection);
// The shared options changed: the free space is measured again, the options go to the nodes and,
// with `observers`, every observer's options callback is called.
void gridtask_send_options(grid_t& grid, bool observers);
// Sends NetworkPing with the current time to every node.
void gridtask_ping(grid_t& grid);
// Calls every observer's warnings callback with the record.
void gridtask_warnings_updated(grid_t& grid, const gridwarnings_t& warnings);
// Renames a node (its row; for the local node also the options' application name) and tells every
// node. Nothing for an id below 1.
void grid_rename_node(grid_t& grid, NodeId node, const string_t& name);
// Removes the selected nodes from the grid and the catalogue; with `send`, tells every node first.
void gridtask_remove_nodes(grid_t& grid, const NodeSelection& selection, bool send);
// Stops every photo transfer between nodes.
void gridtask_cancel_transfers(grid_t& grid);

} // namespace qm
