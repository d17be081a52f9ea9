// The grid actions of the table models' edits.

#include "qm/app/gui/model/model_gridactions.h"

#include "qm/grid/gridactions.h"
#include "qm/grid/gridnodeactions.h"
#include "qm/grid/gridphotoactions.h"
#include "qm/grid/gridtask.h"

namespace qm {

namespace {

// Holds the table of grid functions that model edits call through model_grid_actions(), and lets
// another table take its place.
const modelgridactions_t kRealActions = {
    &grid_rename_camera, &grid_set_camera_group,         &grid_rename_node,
    &grid_set_property,  &grid_set_camera_trigger_index, &grid_set_photo_rating,
};

const modelgridactions_t* s_actions = &kRealActions;

} // namespace

const modelgridactions_t& model_grid_actions() {
    return *s_actions;
}

void model_set_grid_actions(const modelgridactions_t* actions) {
    // The pointer is kept, not a copy, so the caller's table must outlive its use; null restores
    // the real functions.
    s_actions = actions ? actions : &kRealActions;
}

} // namespace qm
