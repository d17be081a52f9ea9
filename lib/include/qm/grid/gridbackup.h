#pragma once
// The photo backup queue, as the grid update drives it. Runs on the grid's thread.

#include "qm/grid/grid.h"

namespace qm {

// Hands the next pending photo to the backup node when none is in progress.
void grid_backup_step(grid_t& grid);
// Queues one photo for backup.
void grid_queue_backup(grid_t& grid, PhotoId photo);

} // namespace qm
