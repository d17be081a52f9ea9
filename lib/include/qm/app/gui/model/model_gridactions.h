#pragma once
// The grid actions through which the table models' edits reach the grid: an edit never writes the
// catalogue itself, it starts one of these and the change comes back as a change notice. The table
// holds the real qm::grid_* actions unless a test put its own in place. GUI thread.

#include "qm/core/base.h"
#include "qm/core/string.h"
#include "qm/grid/grid.h"
#include "qm/schema/recordid.h"
#include "qm/schema/selections.h"

namespace qm {

struct modelgridactions_t {
    void (*rename_camera)(grid_t& grid, CameraId camera, const string_t& name);
    void (*set_camera_group)(grid_t& grid, const CameraSelection& selection, const string_t& group);
    void (*rename_node)(grid_t& grid, NodeId node, const string_t& name);
    void (*set_property)(grid_t& grid, const CameraSelection& selection, u32 property, const string_t& value);
    void (*set_camera_trigger_index)(grid_t& grid, const CameraSelection& selection, s32 index);
    void (*set_photo_rating)(grid_t& grid, const PhotoSelection& selection, s32 rating);
};

// The actions in force.
const modelgridactions_t& model_grid_actions();
// Puts a table in place of the real actions (the caller keeps it alive); null restores the real ones.
void model_set_grid_actions(const modelgridactions_t* actions);

} // namespace qm
