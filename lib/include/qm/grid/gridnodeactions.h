#pragma once
// The grid actions on camera names and metadata and on the capture nodes. Each action checks its
// selection or id (an invalid one changes and sends nothing), copies it and hands it to its route
// function, which the request handlers also call when another node sends the request. The route
// functions of node renames, network mode, removal and cleaning are declared in gridtask.h. All of
// it runs on the grid's thread.

#include "qm/core/base.h"
#include "qm/core/enums.h"
#include "qm/grid/grid.h"
#include "qm/schema/selections.h"

namespace qm {

// Renames a camera (camera_metadata.name), tells every other node with RenameCamera and announces
// the camera. Nothing for an id below 1.
void grid_rename_camera(grid_t& grid, CameraId camera, const string_t& name);
void gridtask_rename_camera(grid_t& grid, CameraId camera, const string_t& name);
// Write the group name, orientation (by its name) or trigger index of every selected camera of this
// catalogue in one transaction, send the selection itself (each node resolves it in its own
// catalogue) and announce every camera.
void grid_set_camera_group(grid_t& grid, const CameraSelection& selection, const string_t& group);
void gridtask_set_camera_group(grid_t& grid, const CameraSelection& selection, const string_t& group);
void grid_set_camera_orientation(grid_t& grid, const CameraSelection& selection, Orientation orientation);
void gridtask_set_camera_orientation(grid_t& grid, const CameraSelection& selection, Orientation orientation);
void grid_set_camera_trigger_index(grid_t& grid, const CameraSelection& selection, s32 index);
void gridtask_set_camera_trigger_index(grid_t& grid, const CameraSelection& selection, s32 index);

// Sets the network mode of the selected nodes; for this node also the options, which go out again.
void grid_set_network_mode(grid_t& grid, const NodeSelection& selection, GridNetworkMode mode);
// Tells every node, then removes the selected network nodes (disconnected first when connected) and
// their rows; the cameras and photos that named them keep no node. This node's own row stays. A
// node removed while its own message is dispatched is freed by grid_free_removed_nodes.
void grid_remove_nodes(grid_t& grid, const NodeSelection& selection);
// Frees the nodes removed while their own message was dispatched (the grid update and the grid's
// end call it).
void grid_free_removed_nodes(grid_t& grid);
// Sends CleanNode to the selected nodes; when this node is selected its saved photo files are
// removed from the download folder (other files stay); the photos table is emptied in any case.
void grid_clean_node(grid_t& grid, const NodeSelection& selection);

} // namespace qm
