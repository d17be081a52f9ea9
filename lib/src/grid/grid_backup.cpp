#include "qm/grid/gridbackup.h"

namespace qm {

void grid_backup_step(grid_t&) {}

} // namespace qm
