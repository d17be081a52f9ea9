#include "qm/grid/gridmsg.h"

namespace qm {

void grid_add_node_handlers(gridhandlers_t&) {}

} // namespace qm
