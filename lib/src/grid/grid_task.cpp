#include "qm/grid/gridtask.h"

namespace qm {

void gridtask_camera_updated(grid_t& grid, CameraId camera, u32, u32, u32, bool) {
    QM_ASSERT_AS(camera.isValid(), "cameraId.isValid()");
    if (!camera.isValid()) return;
    grid.camera_stats_dirty = true;
    grid.node_stats_dirty = true;
}

void gridtask_node_updated(grid_t& grid, NodeId node, bool) {
    QM_ASSERT_AS(node.isValid(), "nodeId.isValid()");
    if (!node.isValid()) return;
    grid.camera_stats_dirty = true;
    grid.node_stats_dirty = true;
}

void gridtask_photo_updated(grid_t&, PhotoId photo, bool) {
    QM_ASSERT_AS(photo.isValid(), "photoId.isValid()");
}

void gridtask_synchronise_node(grid_t& grid, gridnode_t* node) {
    QM_ASSERT(node != nullptr);
    if (!node) return;
    QM_ASSERT_AS(node->sync_pending == false, "node->sync_pending == false");
    grid.camera_stats_dirty = true;
    grid.node_stats_dirty = true;
}

void gridtask_ping(grid_t&) {}

void gridtask_warnings_updated(grid_t& grid, const gridwarnings_t& warnings) {
    // A callback may add or remove observers: the list is walked as it stood.
    const std::vector<gridobserver_t*> observers = grid.observers;
    for (gridobserver_t* observer : observers) {
        if (observer && observer->on_warnings_updated)
            observer->on_warnings_updated(observer->user_data, warnings);
    }
}

void grid_rename_node(grid_t&, NodeId, const string_t&) {}

void gridtask_remove_nodes(grid_t&, const NodeSelection&, bool) {}

void gridtask_cancel_transfers(grid_t&) {}

} // namespace qm
