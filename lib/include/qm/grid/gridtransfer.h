#pragma once
// Photo transfer between nodes, as the grid update drives it. Runs on the grid's thread.

#include "qm/grid/grid.h"

namespace qm {

// One pass over the transfer table: starts, continues and finishes photo transfers.
void gridtransfer_update(grid_t& grid);
// Returns the node's running transfers to the queue (the node went away).
void gridtransfer_reset_node(grid_t& grid, gridnode_t& node);

} // namespace qm
