#include "qm/grid/gridtransfer.h"

namespace qm {

void gridtransfer_update(grid_t&) {}

void gridtransfer_reset_node(grid_t&, gridnode_t&) {}

} // namespace qm
