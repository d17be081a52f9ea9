#pragma once
// The grid's camera and photo records in message form: cameras described to other nodes from this
// node's catalogue rows, camera descriptions received (from the local camera thread or another node)
// taken into the catalogue, and photos rows described as PhotoInfo fields. The forms, field order
// and update-mask groups are those of camera_write and photo_write (qm/camera/camera.h). Runs on the
// grid's thread; the caller holds the grid's builder for the writers.

#include "qm/core/base.h"
#include "qm/grid/grid.h"
#include "qm/schema/records.h"

namespace qm {

// Adds the fields of the camera row `camera` to the object the builder has open: CameraSelection
// "Single" and CameraKey, then every group of `mask` (Metadata from camera_metadata first), then the
// property array for the settings of values | ranges (ranges only for `ranges`). False at the first
// field the builder refuses.
bool grid_write_camera(grid_t& grid, CameraId camera, msgbuilder_t& builder, u32 mask, u32 values,
                       u32 ranges);
// Takes a received camera description into the catalogue: every field present that differs from the
// rows is stored and marks its group; the camera's node follows NodeKey (or the local node for the
// local camera thread's events); a camera that is Absent or Lost has no node. While this computer's
// camera thread has the camera connected (its row names the local node and is neither Lost, Absent
// nor Disconnected), a network node's description changes neither its node nor its status; once it
// is lost here the node that describes it takes it over. When anything changed
// the rows are written in one transaction and, once committed, the camera is announced and its photos
// still on the camera follow it to its node. Peer texts reach the catalogue only as bound parameters.
void grid_apply_camera(grid_t& grid, const string_t& key, gridnode_t* sender, const msgdata_t* data);
// Adds the photo row's fields as photo_write adds those of a photo record. False at the first field
// the builder refuses.
bool grid_write_photo(grid_t& grid, msgbuilder_t& builder, const PhotoRecord& photo);

} // namespace qm
