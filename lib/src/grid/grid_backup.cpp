#include "qm/grid/gridbackup.h"

namespace qm {

void grid_backup_step(grid_t&) {}

void grid_queue_backup(grid_t&, PhotoId) {}

} // namespace qm
